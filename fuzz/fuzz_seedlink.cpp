/* What a SeedLink server sends: the HELLO line (ParseHello), a stream list (the operator's
 * words, seedlinkParseStreams) and packets one after the other (CheckPacket, with the
 * position of the station moved on by every record taken, as the feed does): nothing
 * outside a packet is read, a record taken is one the selectors ask for with a number the
 * position allows, and a refusal always says what it refused.
 *
 * Input: a flags byte (bit 0: the station starts with a position, the next bits its
 * sequence number), a line ended by '\n', then packets of 520 bytes. */
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "seedlink.h"
#include "seedlink_internal.h"

namespace {

constexpr size_t kPacket = SEEDLINK_HEADER_LEN + SEEDLINK_RECLEN;

const std::vector<SEEDLINK_SELECTOR> &Selectors()
{
    static std::vector<SEEDLINK_SELECTOR> sel = [] {
        std::vector<SEEDLINK_SELECTOR> s(2);
        char why[128];
        if (seedlinkParseStreams("IU.ANMO.00.BH?,XX.FUZ.*.*", s.data(), 2, why, sizeof why) != 2) abort();
        return s;
    }();
    return sel;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    const uint8_t flags = data[0];
    const uint8_t *p = data + 1;
    size_t left = size - 1;
    const uint8_t *nl = (const uint8_t *) memchr(p, '\n', left);
    size_t linelen = nl != NULL ? (size_t) (nl - p) : left;

    sl::Hello hello;
    if (sl::ParseHello((const char *) p, linelen, &hello)) {
        FUZZ_CHECK(hello.id.find("SeedLink v") != std::string::npos, "hello without the protocol");
    }
    FUZZ_CHECK(hello.id.size() <= 200, "hello id of %zu characters", hello.id.size());
    std::string line((const char *) p, linelen);
    SEEDLINK_SELECTOR parsed[4];
    char why[256];
    int n = seedlinkParseStreams(line.c_str(), parsed, 4, why, sizeof why);
    FUZZ_CHECK(n == -1 || (n >= 1 && n <= 4), "%d selectors", n);
    for (int i = 0; i < n; ++i) {
        FUZZ_CHECK(parsed[i].net[0] && parsed[i].sta[0] && parsed[i].chn[0], "empty code");
        std::string pat = sl::SelectPattern(parsed[i]);
        FUZZ_CHECK(pat.size() == 5 || pat.size() == 7, "pattern %s", pat.c_str());
    }

    if (nl == NULL) return 0;
    p = nl + 1;
    left = size - (size_t) (p - data);
    sl::Positions positions;
    if (flags & 1) positions["XX.FUZ"] = {(UINT32) (flags >> 1) * 0x20000u, 1.7e9, 1.7e9 + 10};
    for (; left >= kPacket; p += kPacket, left -= kPacket) {
        std::vector<UINT8> packet(p, p + kPacket);   /* exactly sized */
        sl::Checked c = sl::CheckPacket(packet.data(), Selectors(), positions);
        if (c.verdict != sl::Verdict::Take) {
            FUZZ_CHECK(!c.what.empty(), "refusal %d says nothing", (int) c.verdict);
            continue;
        }
        const SEEDLINK_RECORD &r = c.rec;
        FUZZ_CHECK(r.data == packet.data() + SEEDLINK_HEADER_LEN, "record outside the packet");
        FUZZ_CHECK(r.nsamp > 0 && r.end > r.start, "record of %d samples from %f to %f", r.nsamp, r.start, r.end);
        bool selected = false;
        for (const SEEDLINK_SELECTOR &s : Selectors())
            selected |= seedlinkSelectorMatch(&s, r.name.net, r.name.sta, r.name.loc, r.name.chn) != 0;
        FUZZ_CHECK(selected, "record of %s.%s not selected", r.name.net, r.name.sta);
        sl::Position &pos = positions[sl::StationKey(r.name.net, r.name.sta)];
        pos.seqno = r.seqno;
        pos.start = r.start;
        pos.end = std::max(pos.end, r.end);
    }
    return 0;
}
