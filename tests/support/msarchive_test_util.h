/* What the tests of the miniSEED archive and of the programs that read it share: temporary
 * folders, files of records packed by libmseed, SDS day files, and the archive's messages. */
#ifndef MSARCHIVE_TEST_UTIL_H
#define MSARCHIVE_TEST_UTIL_H

#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "liss_test_util.h"
#include "msarchive.h"
#include "stdtypes.h"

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

inline const MseedStreamId kAnmo{"ANMO", "BHZ", "00"};
inline constexpr REAL64 kDay = 86400.0;

/* ROOT/YEAR/NET/STA/CHAN.D/NET.STA.LOC.CHAN.D.YEAR.DAY of the day that holds `t`. */
inline std::string DayFilePath(const std::string &root, const char *net, REAL64 t)
{
    const time_t secs = (time_t) floor(t);
    struct tm tm;
    gmtime_r(&secs, &tm);
    char path[512];
    snprintf(path, sizeof path, "%s/%04d/%s/ANMO/BHZ.D/%s.ANMO.00.BHZ.D.%04d.%03d", root.c_str(),
             tm.tm_year + 1900, net, net, tm.tm_year + 1900, tm.tm_yday + 1);
    return path;
}

inline void AppendBytes(const std::string &path, const UINT8 *data, size_t len)
{
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    FILE *fp = fopen(path.c_str(), "ab");
    ASSERT_NE(fp, nullptr) << path;
    if (len > 0) {
        ASSERT_EQ(fwrite(data, 1, len, fp), len);
    }
    fclose(fp);
}

inline std::vector<INT32> Joined(const std::vector<MseedRun> &runs)
{
    std::vector<INT32> all;
    for (const MseedRun &run : runs)
        all.insert(all.end(), run.samples.begin(), run.samples.end());
    return all;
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

/* Each record goes to the day file of its own start time, as SDS writers file them. */
inline void FileByDay(const std::string &root, const char *net, const std::vector<Record> &records)
{
    for (const Record &rec : records) {
        MSRecord *msr = NULL;
        std::vector<INT32> samples;
        ASSERT_TRUE(liss_test::UnpackWithLibmseed(rec, &samples, &msr));
        const REAL64 start = (REAL64) msr_starttime(msr) / HPTMODULUS;
        msr_free(&msr);
        AppendBytes(DayFilePath(root, net, start), rec.data(), rec.size());
    }
}

/* A file of two streams of 500 samples each: PFO LHZ with a blank location first, then
 * the one that `anmo` packs. */
inline void WritePfoAndAnmo(const std::string &path, const liss_test::PackOptions &anmo)
{
    const std::vector<INT32> series = Series(500);
    liss_test::PackOptions opt = Options(DE_STEIM2, true);
    opt.station = "PFO";
    opt.channel = "LHZ";
    opt.location = "";
    std::vector<Record> records = Pack(series, 0, 500, opt);
    Concat(&records, Pack(series, 0, 500, anmo));
    WriteFile(path, records);
}

#endif /* HAVE_LIBMSEED */

} // namespace mseed_test

#endif /* MSARCHIVE_TEST_UTIL_H */
