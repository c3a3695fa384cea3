/* Helpers of the miniSEED tests: designed sample series, fixture files, and (with libmseed)
 * an independent encoder and decoder to compare against. */
#ifndef LISS_TEST_UTIL_H
#define LISS_TEST_UTIL_H

#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "liss.h"

#ifdef HAVE_LIBMSEED
#include <libmseed.h>
#endif

namespace liss_test {

using Record = std::vector<UINT8>;

/* A slow wave with small noise, as quiet seismic data are (mostly 8-bit differences). */
inline std::vector<INT32> QuietSeries(size_t n)
{
    std::vector<INT32> out(n);
    UINT32 state = 777;
    for (size_t i = 0; i < n; i++) {
        state = state * 1664525u + 1013904223u;
        out[i] = (INT32) (2000.0 * sin((double) i / 150.0)) + (INT32) (state >> 27) - 16;
    }
    return out;
}

/* A series whose differences walk through every width the Steim encodings have: runs of
 * eight differences of 4, 5, 6, 8, 10, 15, 16, 20 and 29 bits (and some of 31 bits when
 * `wide` is set, which only Steim 1 and the integer encodings can carry), kept well inside
 * `limit` so the values never wrap. Deterministic for a given `seed`. */
inline std::vector<INT32> DesignedSeries(size_t n, INT32 limit, UINT32 seed = 1, bool wide = false)
{
    static const int kWidths[] = {4, 5, 6, 8, 10, 15, 16, 20, 29, 31};
    const size_t nwidths = wide ? 10 : 9;
    std::vector<INT32> out;
    out.reserve(n);
    UINT32 state = seed * 2654435761u + 12345u;
    INT64 value = 0;
    for (size_t i = 0; i < n; i++) {
        state = state * 1664525u + 1013904223u;
        const int bits = kWidths[(i / 8) % nwidths];
        INT64 span = ((INT64) 1 << (bits - 1)) - 1;
        if (span > limit)
            span = limit;
        INT64 diff = (INT64) (state >> 1) % (2 * span + 1) - span;
        if (value + diff > limit || value + diff < -(INT64) limit)
            diff = -diff;
        if (value + diff > limit || value + diff < -(INT64) limit)
            diff = -value;
        value += diff;
        out.push_back((INT32) value);
    }
    return out;
}

/* Fixture records kept under tests/liss/, 512 bytes each, of the series below. */
struct Fixture {
    const char *file;
    int encoding;   /* LISS_INT16, LISS_INT32, LISS_STEIM1, LISS_STEIM2 */
    bool big;       /* big-endian record */
};

inline const std::vector<Fixture> &Fixtures()
{
    static const std::vector<Fixture> kFixtures = {
        {"int16_be.mseed", LISS_INT16, true},   {"int16_le.mseed", LISS_INT16, false},
        {"int32_be.mseed", LISS_INT32, true},   {"int32_le.mseed", LISS_INT32, false},
        {"steim1_be.mseed", LISS_STEIM1, true}, {"steim1_le.mseed", LISS_STEIM1, false},
        {"steim2_be.mseed", LISS_STEIM2, true}, {"steim2_le.mseed", LISS_STEIM2, false},
    };
    return kFixtures;
}

/* The series each fixture was packed from (its first nsamp values). */
inline std::vector<INT32> FixtureSeries(int encoding)
{
    if (encoding == LISS_INT16)
        return DesignedSeries(2000, 32000, 7);
    return DesignedSeries(2000, 1 << 28, 7, encoding != LISS_STEIM2);
}

/* Header values the fixtures were made with. Start 2026-12-21 08:15:42.123 UTC. */
constexpr REAL64 kFixtureStart = 1797840942.123;
constexpr int kFixtureYear = 2026, kFixtureDay = 355, kFixtureHour = 8, kFixtureMinute = 15,
              kFixtureSecond = 42, kFixtureMsec = 123;
constexpr REAL64 kFixtureRate = 40.0;
constexpr int kFixtureSeqno = 4711;

#ifdef HELI_TEST_DATA
inline std::string FixturePath(const char *file)
{
    return std::string(HELI_TEST_DATA) + "/" + file;
}
#endif

inline Record ReadFile(const std::string &path)
{
    Record bytes;
    FILE *fp = fopen(path.c_str(), "rb");
    if (fp == NULL)
        return bytes;
    UINT8 buf[4096];
    size_t got;
    while ((got = fread(buf, 1, sizeof buf, fp)) > 0)
        bytes.insert(bytes.end(), buf, buf + got);
    fclose(fp);
    return bytes;
}

/* Whether this machine stores the high byte first, found without the library. */
inline bool HostIsBig()
{
    const UINT16 one = 1;
    UINT8 first;
    memcpy(&first, &one, 1);
    return first == 0;
}

/* Byte helpers to edit records in a stated order. */
inline void Put16(Record &rec, size_t at, UINT16 value, bool big)
{
    rec[at + (big ? 0 : 1)] = (UINT8) (value >> 8);
    rec[at + (big ? 1 : 0)] = (UINT8) value;
}

inline void Put32(Record &rec, size_t at, UINT32 value, bool big)
{
    for (int k = 0; k < 4; k++)
        rec[at + (big ? k : 3 - k)] = (UINT8) (value >> (24 - 8 * k));
}

inline UINT16 Get16(const Record &rec, size_t at, bool big)
{
    return big ? (UINT16) (rec[at] << 8 | rec[at + 1]) : (UINT16) (rec[at + 1] << 8 | rec[at]);
}

inline UINT32 Get32(const Record &rec, size_t at, bool big)
{
    UINT32 v = 0;
    for (int k = 0; k < 4; k++)
        v = v << 8 | rec[at + (big ? k : 3 - k)];
    return v;
}

#ifdef HAVE_LIBMSEED

struct PackOptions {
    int encoding = DE_STEIM2;
    bool big = true;
    int reclen = 512;
    REAL64 rate = kFixtureRate;
    REAL64 start = kFixtureStart;
    int seqno = 1;
    const char *network = "IU";
    const char *station = "ANMO";
    const char *location = "00";
    const char *channel = "BHZ";
};

inline void CollectRecord(char *record, int reclen, void *handlerdata)
{
    auto *records = static_cast<std::vector<Record> *>(handlerdata);
    records->emplace_back((const UINT8 *) record, (const UINT8 *) record + reclen);
}

/* Packs `samples` with libmseed into as many records as it takes. */
inline std::vector<Record> PackWithLibmseed(const std::vector<INT32> &samples, const PackOptions &opt)
{
    std::vector<Record> records;
    MSRecord *msr = msr_init(NULL);
    if (msr == NULL)
        return records;
    snprintf(msr->network, sizeof msr->network, "%s", opt.network);
    snprintf(msr->station, sizeof msr->station, "%s", opt.station);
    snprintf(msr->location, sizeof msr->location, "%s", opt.location);
    snprintf(msr->channel, sizeof msr->channel, "%s", opt.channel);
    msr->dataquality = 'D';
    msr->sequence_number = opt.seqno;
    msr->starttime = (hptime_t) llround(opt.start * HPTMODULUS);
    msr->samprate = opt.rate;
    msr->reclen = opt.reclen;
    msr->encoding = (int8_t) opt.encoding;
    msr->byteorder = opt.big ? 1 : 0;
    std::vector<INT32> copy(samples);
    msr->datasamples = copy.data();
    msr->numsamples = (int64_t) copy.size();
    msr->sampletype = 'i';
    int64_t packed = 0;
    msr_pack(msr, CollectRecord, &records, &packed, 1, 0);
    msr->datasamples = NULL;
    msr_free(&msr);
    return records;
}

/* Decodes one record with libmseed: its samples, and false when it refuses the record. */
inline bool UnpackWithLibmseed(const Record &record, std::vector<INT32> *samples, MSRecord **header = NULL)
{
    MSRecord *msr = NULL;
    Record copy(record);
    if (msr_unpack((char *) copy.data(), (int) copy.size(), &msr, 1, 0) != MS_NOERROR) {
        msr_free(&msr);
        return false;
    }
    const INT32 *data = static_cast<const INT32 *>(msr->datasamples);
    samples->assign(data, data + msr->numsamples);
    if (header != NULL) {
        msr->record = NULL; /* points into the local copy */
        *header = msr;
    } else {
        msr_free(&msr);
    }
    return true;
}

#endif /* HAVE_LIBMSEED */

} // namespace liss_test

#endif /* LISS_TEST_UTIL_H */
