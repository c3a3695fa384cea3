/* The checks of a data packet before its record may be stored. */
#include <stdio.h>
#include <string.h>

#include <memory>
#include <string>

#include "liss.h"
#include "seedlink_internal.h"

namespace sl {
namespace {

/* Sample intervals of seismic data: 10 kHz to one sample in 1000 s. */
constexpr double kLeastInterval = 1e-4;
constexpr double kMostInterval = 1000.0;

int HexDigit(UINT8 c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool ParseSeqno(const UINT8 *header, UINT32 *seqno)
{
    if (header[0] != 'S' || header[1] != 'L') return false;
    UINT32 value = 0;
    for (int i = 2; i < SEEDLINK_HEADER_LEN; ++i) {
        int d = HexDigit(header[i]);
        if (d < 0) return false;
        value = value << 4 | (UINT32) d;
    }
    *seqno = value;
    return true;
}

std::string Printable(const UINT8 *bytes, size_t n)
{
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        char buf[8];
        if (bytes[i] >= 0x20 && bytes[i] < 0x7f && bytes[i] != '\\') {
            out += (char) bytes[i];
        } else {
            snprintf(buf, sizeof buf, "\\x%02x", bytes[i]);
            out += buf;
        }
    }
    return out;
}

std::string CodesOf(const LISS_FSDH &h)
{
    std::string loc = h.locid;
    while (!loc.empty() && loc.back() == ' ') loc.pop_back();
    while (!loc.empty() && loc.front() == ' ') loc.erase(0, 1);
    std::string codes = std::string(h.netid) + "." + h.staid + "." + loc + "." + h.chnid;
    return Printable((const UINT8 *) codes.data(), codes.size());
}

void Copy(char *dst, size_t size, const char *src)
{
    size_t n = 0;
    while (*src == ' ') ++src;
    while (src[n] != '\0' && src[n] != ' ' && n + 1 < size) {
        dst[n] = src[n];
        ++n;
    }
    dst[n] = '\0';
}

}  // namespace

bool IsInfoHeader(const UINT8 *header)
{
    return memcmp(header, "SLINFO", 6) == 0;
}

Checked CheckPacket(const UINT8 *packet, const std::vector<SEEDLINK_SELECTOR> &selectors,
                    const Positions &positions)
{
    Checked c;
    UINT32 seqno = 0;
    if (!ParseSeqno(packet, &seqno)) {
        c.verdict = Verdict::Garbage;
        c.what = "bytes \"" + Printable(packet, SEEDLINK_HEADER_LEN) + "\" where a packet header was due";
        return c;
    }
    const UINT8 *data = packet + SEEDLINK_HEADER_LEN;
    auto pkt = std::make_unique<LISS_PKT>();
    int rc = lissUnpackMiniSeedBounded(pkt.get(), data, SEEDLINK_RECLEN, LISS_DECOMP);
    const LISS_FSDH &h = pkt->fsdh;
    char seq[16];
    snprintf(seq, sizeof seq, "%06X", seqno);
    if (rc == LISS_ENOTDATA) {
        c.verdict = Verdict::NotData;
        c.what = std::string("record ") + seq + " has no samples";
        return c;
    }
    if (rc == LISS_ESHORT || (rc == LISS_OK && pkt->b1000.length != 9)) {
        c.verdict = Verdict::BadRecord;
        c.what = std::string("record ") + seq + " of " + CodesOf(h) + ": " +
                 std::to_string(1L << (pkt->b1000.length & 31)) + " bytes, not 512";
        return c;
    }
    double sint = lissSint(&h);
    if (rc != LISS_OK || !(sint >= kLeastInterval && sint <= kMostInterval) || h.nsamp <= 0) {
        c.verdict = Verdict::BadRecord;
        c.what = std::string("record ") + seq + ": damaged (decoder result " + std::to_string(rc) + ")";
        return c;
    }

    SEEDLINK_RECORD &r = c.rec;
    Copy(r.name.net, sizeof r.name.net, h.netid);
    Copy(r.name.sta, sizeof r.name.sta, h.staid);
    Copy(r.name.loc, sizeof r.name.loc, h.locid);
    Copy(r.name.chn, sizeof r.name.chn, h.chnid);
    bool selected = false;
    for (const SEEDLINK_SELECTOR &s : selectors) {
        if (seedlinkSelectorMatch(&s, r.name.net, r.name.sta, r.name.loc, r.name.chn)) {
            selected = true;
            break;
        }
    }
    if (!selected) {
        c.verdict = Verdict::NotSelected;
        c.what = std::string("record ") + seq + " of " + CodesOf(h) + ", a stream not selected";
        return c;
    }
    r.seqno = seqno;
    r.start = h.start;
    r.nsamp = h.nsamp;
    r.end = h.start + h.nsamp * lissSint(&h);
    r.data = data;

    auto at = positions.find(StationKey(r.name.net, r.name.sta));
    if (at != positions.end()) {
        const Position &p = at->second;
        UINT32 ahead = (seqno - p.seqno) & (SEEDLINK_SEQ_MODULUS - 1);
        REAL64 tol = 0.5 * lissSint(&h);
        if (ahead == 0 && r.start <= p.start + tol) {
            c.verdict = Verdict::Repeat;
            c.what = std::string("record ") + seq + " again";
            return c;
        }
        if (ahead == 0 || ahead >= SEEDLINK_SEQ_MODULUS / 2) {
            if (r.start < p.end - tol) {
                char last[16];
                snprintf(last, sizeof last, "%06X", p.seqno);
                c.verdict = Verdict::GoesBack;
                c.what = std::string("record ") + seq + " of " + CodesOf(h) +
                         ": sequence goes back from " + last;
                return c;
            }
            c.renumbered = true;
        } else {
            c.jump = ahead != 1;
        }
    }
    c.verdict = Verdict::Take;
    return c;
}

}  // namespace sl
