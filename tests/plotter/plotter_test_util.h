/* Helpers shared by the plotter tests: a fresh settings state, scratch directories with or
 * without the font, command lines and pixel checks. */
#ifndef PLOTTER_TEST_UTIL_H
#define PLOTTER_TEST_UTIL_H

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/resource.h>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

#include "plotter.h"
#include "pngwriter.h"
#include "utc_time.h"

namespace plottest {

inline const char *kSystemFont = "/usr/share/fonts/truetype/freefont/FreeSansBold.ttf";

/* A scratch directory that the test runs in, removed afterwards; with the font linked in
 * as ./FreeSansBold.ttf when asked. */
class ScratchDir {
public:
    explicit ScratchDir(bool withFont)
    {
        char tmpl[] = "/tmp/plotter_test.XXXXXX";
        const char *made = mkdtemp(tmpl);
        if (made == nullptr)
            throw std::runtime_error("mkdtemp failed");
        path_ = made;
        old_ = std::filesystem::current_path();
        std::filesystem::current_path(path_);
        if (withFont)
            std::filesystem::create_symlink(kSystemFont, path_ / "FreeSansBold.ttf");
    }
    ~ScratchDir()
    {
        std::error_code ec;
        std::filesystem::current_path(old_, ec);
        std::filesystem::remove_all(path_, ec);
    }
    std::string operator/(const std::string &name) const { return (path_ / name).string(); }
    const std::filesystem::path &path() const { return path_; }

private:
    std::filesystem::path path_;
    std::filesystem::path old_;
};

/* Seconds since the epoch of a UTC calendar time. */
inline time_t Utc(int year, int mon, int day, int hour, int min = 0, int sec = 0)
{
    return UtcTime(year, mon, day, hour, min, sec);
}

inline bool HaveSystemFont()
{
    return std::filesystem::exists(kSystemFont);
}

/* argv for ParseCmd and RunHelicorder; words[0] is the program name. */
class Args {
public:
    explicit Args(std::vector<std::string> words) : words_(std::move(words))
    {
        for (std::string &w : words_)
            ptrs_.push_back(w.data());
        ptrs_.push_back(nullptr);
    }
    int argc() const { return (int)words_.size(); }
    char **argv() { return ptrs_.data(); }

private:
    std::vector<std::string> words_;
    std::vector<char *> ptrs_;
};

/* Starts every test from the defaults with an empty store. */
class PlotterTest : public ::testing::Test {
protected:
    void SetUp() override { ResetSettings(); }
    void TearDown() override { ResetSettings(); }
};

inline bool IsWhite(const pngwriter &p, int x, int y)
{
    return p.read(x, y, 1) == 65535 && p.read(x, y, 2) == 65535 && p.read(x, y, 3) == 65535;
}

inline bool IsBlack(const pngwriter &p, int x, int y)
{
    if (x < 1 || y < 1 || x > p.getwidth() || y > p.getheight())
        return false;
    return p.read(x, y, 1) == 0 && p.read(x, y, 2) == 0 && p.read(x, y, 3) == 0;
}

/* Black pixels of column x, bottom to top. */
inline std::vector<int> BlackInColumn(const pngwriter &p, int x)
{
    std::vector<int> ys;
    for (int y = 1; y <= p.getheight(); y++)
        if (IsBlack(p, x, y))
            ys.push_back(y);
    return ys;
}

/* Black pixels of row y, left to right. */
inline std::vector<int> BlackInRow(const pngwriter &p, int y)
{
    std::vector<int> xs;
    for (int x = 1; x <= p.getwidth(); x++)
        if (IsBlack(p, x, y))
            xs.push_back(x);
    return xs;
}

inline int CountNonWhite(const pngwriter &p)
{
    int n = 0;
    for (int y = 1; y <= p.getheight(); y++)
        for (int x = 1; x <= p.getwidth(); x++)
            if (!IsWhite(p, x, y))
                n++;
    return n;
}

/* Runs body with the files the process writes limited to `bytes`: a write past it fails,
 * as on a full disk. */
inline void WithFileSizeLimit(rlim_t bytes, const std::function<void()> &body)
{
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit small = saved;
    small.rlim_cur = bytes;
    auto oldHandler = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    body();
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, oldHandler);
}

inline std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string &path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), (std::streamsize)bytes.size());
}

} // namespace plottest

#endif /* PLOTTER_TEST_UTIL_H */
