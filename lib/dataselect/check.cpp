/* The check of an answer's body: whole miniSEED data records of the stream and window asked
 * for, nothing else. */
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <memory>
#include <string>
#include <vector>

#include "dataselect.h"
#include "liss.h"

namespace {

/* Sample intervals of seismic data: 10 kHz to one sample in 1000 s. */
constexpr double kLeastInterval = 1e-4;
constexpr double kMostInterval = 1000.0;

std::string Printable(const UINT8 *bytes, size_t n)
{
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        if (bytes[i] >= 0x20 && bytes[i] < 0x7f) {
            out += (char) bytes[i];
        } else {
            char buf[8];
            snprintf(buf, sizeof buf, "\\x%02x", bytes[i]);
            out += buf;
        }
    }
    return out;
}

std::string Trimmed(const char *s)
{
    std::string out(s);
    while (!out.empty() && out.back() == ' ') out.pop_back();
    while (!out.empty() && out.front() == ' ') out.erase(0, 1);
    return out;
}

int Refuse(DATASELECT_RESULT *out, const std::string &why)
{
    snprintf(out->why, sizeof out->why, "%s", why.c_str());
    free(out->records);
    out->records = NULL;
    out->nrecords = 0;
    return DATASELECT_REFUSED;
}

std::string Codes(const char *net, const char *sta, const char *loc, const char *chn)
{
    return std::string(net) + "." + sta + "." + loc + "." + chn;
}

}  // namespace

int dataselectCheckBody(const UINT8 *body, size_t len, const DATASELECT_QUERY *query,
                        DATASELECT_RESULT *out)
{
    out->records = NULL;
    out->nrecords = 0;
    out->why[0] = '\0';
    out->net[0] = '\0';
    if (len == 0) return DATASELECT_NODATA;
    std::vector<DATASELECT_RECORD> records;
    auto pkt = std::make_unique<LISS_PKT>();
    std::string net;
    const std::string want = Codes(query->net[0] ? query->net : "*", query->sta, query->loc, query->chn);
    for (size_t at = 0; at < len;) {
        size_t left = len - at;
        INT32 avail = (INT32) (left > (size_t) LISS_MAX_RECLEN ? LISS_MAX_RECLEN : left);
        int rc = lissUnpackMiniSeedBounded(pkt.get(), body + at, avail, LISS_DECOMP);
        if (rc == LISS_ESHORT && left >= LISS_FSDH_LEN) {
            return Refuse(out, "body cut at byte " + std::to_string(len) + ", inside the record at byte " +
                                   std::to_string(at));
        }
        if (rc != LISS_OK) {
            std::string what = at == 0 ? "not miniSEED: it begins \"" + Printable(body, left < 40 ? left : 40) + "\""
                                       : "a damaged record at byte " + std::to_string(at);
            return Refuse(out, what);
        }
        const LISS_FSDH &h = pkt->fsdh;
        UINT32 reclen = 1u << pkt->b1000.length;
        double sint = lissSint(&h);
        std::string rnet = Trimmed(h.netid), sta = Trimmed(h.staid), loc = Trimmed(h.locid),
                    chn = Trimmed(h.chnid);
        std::string got = Printable((const UINT8 *) Codes(rnet.c_str(), sta.c_str(), loc.c_str(), chn.c_str()).c_str(),
                                    rnet.size() + sta.size() + loc.size() + chn.size() + 3);
        if (!(sint >= kLeastInterval && sint <= kMostInterval) || h.nsamp <= 0)
            return Refuse(out, "a record without samples or a usable sample rate at byte " + std::to_string(at));
        if (strcasecmp(sta.c_str(), query->sta) != 0 || strcasecmp(chn.c_str(), query->chn) != 0 ||
            strcasecmp(loc.c_str(), query->loc) != 0 || (query->net[0] && strcasecmp(rnet.c_str(), query->net) != 0)) {
            return Refuse(out, "a record of " + got + " at byte " + std::to_string(at) + ", not of " + want);
        }
        if (net.empty()) {
            net = rnet;
        } else if (strcasecmp(net.c_str(), rnet.c_str()) != 0) {
            return Refuse(out, "records of two networks, " + net + " and " + got);
        }
        DATASELECT_RECORD r;
        r.offset = at;
        r.len = reclen;
        r.start = h.start;
        r.nsamp = h.nsamp;
        r.end = h.start + h.nsamp * sint;
        if (r.end < query->start - sint || r.start > query->end + sint) {
            char when[96];
            snprintf(when, sizeof when, "%.3f to %.3f, outside %.3f to %.3f", r.start, r.end, query->start, query->end);
            return Refuse(out, "a record of " + got + " from " + when);
        }
        records.push_back(r);
        at += reclen;
    }
    out->records = (DATASELECT_RECORD *) malloc(records.size() * sizeof(DATASELECT_RECORD));
    if (out->records == NULL) return Refuse(out, "out of memory");
    memcpy(out->records, records.data(), records.size() * sizeof(DATASELECT_RECORD));
    out->nrecords = records.size();
    snprintf(out->net, sizeof out->net, "%s", net.c_str());
    return DATASELECT_DATA;
}

VOID dataselectFreeResult(DATASELECT_RESULT *result)
{
    if (result == NULL) return;
    free(result->body);
    free(result->records);
    result->body = NULL;
    result->records = NULL;
    result->len = 0;
    result->nrecords = 0;
}
