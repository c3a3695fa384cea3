/* What the tests of the miniSEED archive share: temporary folders, files of records packed
 * by libmseed, and the archive's messages. */
#ifndef TAVSERVER_MSEED_TEST_UTIL_H
#define TAVSERVER_MSEED_TEST_UTIL_H

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "liss_test_util.h"
#include "stdtypes.h"
#include "stream_name.h"
#include "tav.h"
#include "tavserver.h"
#include "watchdog.h"

namespace mseed_test {

using liss_test::Record;

/* A folder of its own for each test, removed afterwards. */
class TempDir {
public:
    TempDir()
    {
        std::string pattern = testing::TempDir() + "mseed_archive_XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back(0);
        if (mkdtemp(buf.data()) != NULL)
            path_ = buf.data();
    }
    ~TempDir()
    {
        std::error_code ec;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ec);
    }
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline void WriteFile(const std::string &path, const std::vector<Record> &records)
{
    FILE *fp = fopen(path.c_str(), "wb");
    ASSERT_NE(fp, nullptr) << path;
    for (const Record &rec : records)
        ASSERT_EQ(fwrite(rec.data(), 1, rec.size(), fp), rec.size());
    fclose(fp);
}

inline void WriteText(const std::string &path, const char *text)
{
    FILE *fp = fopen(path.c_str(), "wb");
    ASSERT_NE(fp, nullptr) << path;
    fputs(text, fp);
    fclose(fp);
}

/* The archive's messages, collected in a temporary stream. */
class Messages {
public:
    Messages() : fp_(tmpfile()) {}
    ~Messages()
    {
        if (fp_ != NULL)
            fclose(fp_);
    }
    FILE *stream() { return fp_; }
    std::string Text()
    {
        std::string text;
        fflush(fp_);
        rewind(fp_);
        char buf[512];
        size_t got;
        while ((got = fread(buf, 1, sizeof buf, fp_)) > 0)
            text.append(buf, got);
        return text;
    }

private:
    FILE *fp_;
};

inline void Concat(std::vector<Record> *to, const std::vector<Record> &from)
{
    to->insert(to->end(), from.begin(), from.end());
}

constexpr REAL64 kStart = 1797840000.0; /* 2026-12-21 00:00:00 */
constexpr REAL64 kRate = 40.0;
constexpr REAL64 kSint = 1.0 / kRate;

inline std::vector<INT32> Series(size_t n)
{
    return liss_test::DesignedSeries(n, 1 << 20, 3);
}

inline std::vector<INT32> Slice(const std::vector<INT32> &v, size_t from, size_t to)
{
    return std::vector<INT32>(v.begin() + (long) from, v.begin() + (long) to);
}

using heli_test::Name;

/* A data server on a free loopback port, serving `source` until the test ends. */
class LoopbackServer {
public:
    LoopbackServer(const DataSource &source, double now) : clock_(now)
    {
        opts_.port = 0;
        opts_.fixed_now = TRUE;
        opts_.now = now;
        opts_.heartbeat_ms = 200;
        server_ = std::make_unique<Server>(opts_, source, clock_, nullptr);
        std::string error;
        if (server_->Listen(&error))
            thread_ = std::thread([this] { server_->Run(stop_); });
    }
    ~LoopbackServer()
    {
        stop_.store(true);
        if (thread_.joinable())
            thread_.join();
    }
    int Port() const { return thread_.joinable() ? server_->BoundPort() : -1; }

private:
    ServerOptions opts_;
    ServerClock clock_;
    std::unique_ptr<Server> server_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

/* Reads a session to its end, handing each packet to `take`; a watchdog sets the break flag
 * after `limit` seconds so a server that never completes cannot hold the test. The last
 * read status. */
template <typename Take>
int ReadPackets(TAV *tav, double limit, Take take)
{
    heli_test::Watchdog watchdog((int) (limit * 1000), [tav] { tavSetFlag(tav, 1); });
    int status = -1;
    for (;;) {
        TAV_GENERIC_TS *ts = tavReadGenericTS(tav, &status);
        if (ts == NULL || status != TAV_READ_OK)
            break;
        take(*ts);
    }
    return status;
}

#ifdef HAVE_LIBMSEED

/* Records of samples [from, to) of `series`, the first sample at kStart + from / kRate plus
 * `shift` seconds. */
inline std::vector<Record> Pack(const std::vector<INT32> &series, size_t from, size_t to,
                         liss_test::PackOptions opt = {}, REAL64 shift = 0.0)
{
    opt.start = kStart + (REAL64) from * kSint + shift;
    return liss_test::PackWithLibmseed(Slice(series, from, to), opt);
}

inline liss_test::PackOptions Options(int encoding, bool big, int reclen = 512)
{
    liss_test::PackOptions opt;
    opt.encoding = encoding;
    opt.big = big;
    opt.reclen = reclen;
    opt.rate = kRate;
    return opt;
}


#endif /* HAVE_LIBMSEED */

} // namespace mseed_test

#endif /* TAVSERVER_MSEED_TEST_UTIL_H */
