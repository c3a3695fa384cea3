/* Helpers of the site program's tests: scratch folders, a stand-in plotter script, a
 * configuration writer and checks of the written site (links, pictures). */
#ifndef HELISITE_TEST_UTIL_H
#define HELISITE_TEST_UTIL_H

#include <gtest/gtest.h>
#include <png.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "helisite.h"
#include "png_read.h"

namespace sitetest {

namespace fs = std::filesystem;

class ScratchDir {
public:
    ScratchDir()
    {
        char tmpl[] = "/tmp/helisite_test.XXXXXX";
        const char *made = mkdtemp(tmpl);
        if (made == nullptr)
            throw std::runtime_error("mkdtemp failed");
        path_ = made;
    }
    ~ScratchDir()
    {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    std::string operator/(const std::string &name) const { return (path_ / name).string(); }
    const fs::path &path() const { return path_; }

private:
    fs::path path_;
};

inline void WriteText(const std::string &path, const std::string &text, bool executable = false)
{
    std::ofstream(path, std::ios::binary) << text;
    if (executable)
        chmod(path.c_str(), 0755);
}

inline std::string ReadText(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

/* A small gray RGB picture, as the plotter's pictures are. */
inline void WritePng(const std::string &path, int w, int h)
{
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, f);
    png_set_IHDR(png, info, (png_uint_32)w, (png_uint_32)h, 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    std::vector<png_byte> row((size_t)w * 3, 200);
    for (int y = 0; y < h; y++)
        png_write_row(png, row.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    fclose(f);
}

/* Decodes the whole file; its width and height, or 0 x 0 when it does not decode. */
inline std::pair<unsigned, unsigned> DecodePng(const std::string &path)
{
    heli_test::PngPixels png = heli_test::ReadPng(path);
    return png.pixels.empty() ? std::make_pair(0u, 0u) : std::make_pair(png.width, png.height);
}

/* A stand-in for the plotter, a shell script: draws a copy of a fixture picture, and by
 * the station code: BAD fails with exit status 3, WORDS with the usage status 255, CRASH
 * dies of SIGSEGV, NOPIC ends well without a picture, GONE draws and says it reached no
 * server (5), NOSUCH draws and names an unknown stream (6), SLOW hangs (deaf to SIGTERM).  Each run appends
 * its words to WORK/runs.log.  With check=on it only refuses ratio=abc. */
inline std::string FakePlotter(const ScratchDir &dir)
{
    std::string pic = dir / "fixture.png", thumb = dir / "fixture-thumb.png";
    WritePng(pic, 100, 60);
    WritePng(thumb, 20, 12);
    std::string script = dir / "fake-helicorder";
    WriteText(script,
              "#!/bin/sh\n"
              "case \" $* \" in *' check=on '*)\n"
              "  case \" $* \" in *' ratio=abc '*) echo 'helicorder: ratio=abc: not a number' >&2;"
              "    echo 'Usage: helicorder parameters'; exit 255;; esac; exit 0;; esac\n"
              "echo \"$@\" >> runs.log\n"
              "for w in \"$@\"; do case \"$w\" in\n"
              "  file=*) f=${w#file=};; thumbnail=*) t=${w#thumbnail=};; sta=*) s=${w#sta=};;\n"
              "  cache=*) c=${w#cache=};;\n"
              "esac; done\n"
              "case \"$s\" in\n"
              "  BAD) echo 'cannot reach the data server' >&2; exit 3;;\n"
              "  WORDS) echo 'Usage: helicorder parameters'; exit 255;;\n"
              "  VALUE) echo 'bad value for filter='; echo 'Usage: helicorder parameters'; exit 255;;\n"
              "  CRASH) kill -SEGV $$;;\n"
              "  NOPIC) exit 0;;\n"
              "  NOCACHE) cp '" + pic + "' \"$f\"; cp '" + thumb + "' \"$t\"; exit 3;;\n"
              "  LOCKED) exit 4;;\n"
              "  GONE) cp '" + pic + "' \"$f\"; cp '" + thumb + "' \"$t\"; exit 5;;\n"
              "  NOSUCH) cp '" + pic + "' \"$f\"; cp '" + thumb + "' \"$t\";\n"
              "    echo 'helicorder: stream NOSUCH.BHZ. unknown to the server' >&2; exit 6;;\n"
              "  SLOW) trap '' TERM; echo $$ > SLOW.pid; exec sleep 30;;\n"
              "esac\n"
              "cp '" + pic + "' \"$f\" && cp '" + thumb + "' \"$t\"\n",
              true);
    return script;
}

/* A configuration: the settings lines, then one channel line per entry. */
inline std::string ConfigText(const std::string &settings, const std::vector<std::string> &channels)
{
    std::string text = settings;
    for (const std::string &c : channels)
        text += "channel " + c + "\n";
    return text;
}

inline helisite::Config MustParse(const std::string &text, const std::string &base,
                                  const std::string &name = "site.conf")
{
    helisite::Config cfg;
    std::string error;
    EXPECT_TRUE(helisite::ParseConfig(text, base, &cfg, &error, name)) << error;
    return cfg;
}

/* Checks every page of the site: each href and src resolves to a file of the site, each
 * picture decodes.  Returns the pages checked. */
inline int CheckSiteLinks(const std::string &site)
{
    int pages = 0;
    for (const fs::directory_entry &e : fs::directory_iterator(site)) {
        if (e.path().extension() != ".html")
            continue;
        pages++;
        std::string html = ReadText(e.path().string());
        for (const std::string kind : {"href", "src"}) {
            std::string lead = " " + kind + "=\"";
            for (size_t at = html.find(lead); at != std::string::npos; at = html.find(lead, at + 1)) {
                size_t from = at + lead.size(), to = html.find('"', from);
                std::string target = to == std::string::npos ? "" : html.substr(from, to - from);
                EXPECT_EQ(target.find("://"), std::string::npos) << e.path() << ": " << target;
                EXPECT_EQ(target.rfind('/', 0), std::string::npos) << e.path() << ": absolute link " << target;
                fs::path file = fs::path(site) / target;
                EXPECT_TRUE(fs::is_regular_file(file)) << e.path() << " links to missing " << target;
                if (kind == "src" || file.extension() == ".png") {
                    EXPECT_GT(DecodePng(file.string()).first, 0u) << target << " does not decode";
                }
            }
        }
    }
    return pages;
}

/* A listening loopback TCP socket that never accepts (the kernel completes the
 * connections); its port, the socket in *fd. */
inline int ListenLoopback(int *fd)
{
    *fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (*fd < 0 || bind(*fd, (struct sockaddr *)&a, sizeof a) != 0 || listen(*fd, 64) != 0 ||
        getsockname(*fd, (struct sockaddr *)&a, &len) != 0)
        return -1;
    return ntohs(a.sin_port);
}

inline int CountOf(const std::string &text, const std::string &what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

} // namespace sitetest

#endif /* HELISITE_TEST_UTIL_H */
