/* The three reports on the streams of the source: state of health, configuration and
 * wfdisc lines. They cover the streams a wildcard expands to. */
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <memory>

#include "synth.h"
#include "reports.h"
#include "source.h"
#include "util.h"

namespace {

/* Report lists stay small whatever maxdur a client sends. */
constexpr size_t kMaxWfdiscLines = 2000;

struct ListDeleter {
    void operator()(LNKLST *list) const { listDestroy(list); }
};
using ListPtr = std::unique_ptr<LNKLST, ListDeleter>;

INT64 Count(const SampleRange &r)
{
    return r.last >= r.first ? r.last - r.first + 1 : 0;
}

/* Orientation from the last letter of the channel: vertical, north or east. */
VOID Orientation(const char *chn, REAL32 *hang, REAL32 *vang)
{
    size_t len = strlen(chn);
    char c = len > 0 ? chn[len - 1] : 'z';
    *hang = (c == 'e' || c == 'E') ? 90.0f : 0.0f;
    *vang = (c == 'z' || c == 'Z') ? 0.0f : 90.0f;
}

/* A fixed place for each station, the same for all its channels. */
TAV_COORDS StationCoords(const char *sta)
{
    UINT64 seed = synthSeed(sta, NULL, NULL);
    TAV_COORDS c;
    c.lat = (REAL32) ((double) (seed & 0xFFFF) / 65535.0 * 120.0 - 60.0);
    c.lon = (REAL32) ((double) ((seed >> 16) & 0xFFFF) / 65535.0 * 360.0 - 180.0);
    c.elev = (REAL32) ((double) ((seed >> 32) & 0xFFFF) / 65535.0 * 3000.0);
    c.depth = 0.0f;
    return c;
}

}  // namespace

LNKLST *BuildSohList(const DataSource &source, double now, UINT32 packet)
{
    ListPtr list(listCreate());
    if (!list) return NULL;
    if (packet == 0) packet = 1;
    for (const TAV_STREAM_NAME &name : source.Streams()) {
        std::unique_ptr<StreamReader> reader = source.Open(name);
        if (!reader) continue;
        double rate = reader->Rate();
        SampleRange held = reader->Available(now);
        TAV_STREAM_SOH soh;
        memset(&soh, 0, sizeof(soh));
        soh.name = name;
        INT64 n = Count(held);
        if (n > 0) {
            soh.tofs.value = IndexTime(held.first, rate);
            soh.tols.value = IndexTime(held.last, rate);
            soh.tslw = now - soh.tols.value;
            soh.nseg = 1;
            soh.nrec = (UINT32) std::min<INT64>((n + packet - 1) / packet, 0xFFFFFFFFll);
        } else {
            soh.tofs.value = TAV_UNDEFINED_TIME;
            soh.tols.value = TAV_UNDEFINED_TIME;
        }
        if (!listAppend(list.get(), &soh, sizeof(soh))) return NULL;
    }
    return list.release();
}

LNKLST *BuildCnfList(const DataSource &source)
{
    ListPtr list(listCreate());
    if (!list) return NULL;
    for (const TAV_STREAM_NAME &name : source.Streams()) {
        std::unique_ptr<StreamReader> reader = source.Open(name);
        if (!reader) continue;
        TAV_STREAM_CNF cnf;
        memset(&cnf, 0, sizeof(cnf));
        cnf.name = name;
        if (!RateToSrate(reader->Rate(), &cnf.srate)) continue;
        cnf.coords = StationCoords(name.sta);
        cnf.inst.calib = 1.0f;
        cnf.inst.calper = 1.0f;
        Orientation(name.chn, &cnf.inst.hang, &cnf.inst.vang);
        snprintf(cnf.inst.type, sizeof(cnf.inst.type), "synth");
        if (!listAppend(list.get(), &cnf, sizeof(cnf))) return NULL;
    }
    return list.release();
}

VOID FormatWfdiscLine(const TAV_STREAM_NAME &name, double rate, INT64 first, INT64 nsamp,
                      long wfid, char line[TAV_WFDISC_LINE_LEN + 1])
{
    char chan[16], dfile[40], text[512];
    snprintf(chan, sizeof(chan), "%s%s", name.chn, strcmp(name.loc, "  ") == 0 ? "" : name.loc);
    snprintf(dfile, sizeof(dfile), "%s.%s.w", name.sta, chan);
    double beg = IndexTime(first, rate);
    double end = IndexTime(first + (nsamp > 0 ? nsamp - 1 : 0), rate);
    int yr, da, hr, mn, sc, ms;
    utilTsplit(beg, &yr, &da, &hr, &mn, &sc, &ms);
    snprintf(text, sizeof(text),
             "%-6.6s %-8.8s %17.5f %8ld %8ld %8ld %17.5f %8ld %11.7f %16.6f %16.6f %-6.6s "
             "%-1.1s %-2.2s %-1.1s %-64.64s %-32.32s %10ld %8ld %-17.17s",
             name.sta, chan, beg, wfid, -1L, (long) yr * 1000 + da, end, (long) nsamp, rate,
             1.0, 1.0, "synth", "o", "s4", "-", "-", dfile, 0L, -1L, "-");
    /* Keep the fixed width even if a value outgrew its column. */
    size_t len = strlen(text);
    if (len < TAV_WFDISC_LINE_LEN) memset(text + len, ' ', TAV_WFDISC_LINE_LEN - len);
    memcpy(line, text, TAV_WFDISC_LINE_LEN);
    line[TAV_WFDISC_LINE_LEN] = '\0';
}

LNKLST *BuildWfdiscList(const DataSource &source, double now, int maxdur)
{
    ListPtr list(listCreate());
    if (!list) return NULL;
    std::vector<TAV_STREAM_NAME> streams = source.Streams();
    if (streams.empty()) return list.release();
    size_t per_stream = std::max<size_t>(1, kMaxWfdiscLines / streams.size());
    long wfid = 1;
    for (const TAV_STREAM_NAME &name : streams) {
        std::unique_ptr<StreamReader> reader = source.Open(name);
        if (!reader) continue;
        double rate = reader->Rate();
        SampleRange held = reader->Available(now);
        INT64 n = Count(held);
        if (n == 0) continue;
        INT64 stretch = maxdur > 0 ? std::max<INT64>(1, (INT64) floor(maxdur * rate)) : n;
        INT64 lines = (n + stretch - 1) / stretch;
        if ((size_t) lines > per_stream) stretch = (n + (INT64) per_stream - 1) / (INT64) per_stream;
        for (INT64 first = held.first; first <= held.last; first += stretch) {
            INT64 count = std::min<INT64>(stretch, held.last - first + 1);
            char line[TAV_WFDISC_LINE_LEN + 1];
            FormatWfdiscLine(name, rate, first, count, wfid++, line);
            if (!listAppend(list.get(), line, sizeof(line))) return NULL;
        }
    }
    return list.release();
}
