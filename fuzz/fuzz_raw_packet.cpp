/* A tagged raw packet as received (tavUnpackRawPacketChecked): fields are read only within
 * the payload, an accepted packet's payload field lies inside it and holds len.used bytes,
 * and the packet renders as text.
 *
 * Input: the payload. */
#include <stdint.h>
#include <string.h>

#include <vector>

#include "fuzz_common.h"
#include "tav.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<UINT8> payload(data, data + size);   /* exactly sized, writable */
    TAV_RAW_PACKET raw;
    memset(&raw, 0, sizeof raw);
    errno = 0;
    if (!tavUnpackRawPacketChecked(payload.empty() ? NULL : payload.data(), (UINT32) size, &raw)) {
        FUZZ_CHECK(errno == EBADMSG || errno == EINVAL, "refusal with errno %d", errno);
        return 0;
    }
    const UINT8 *begin = payload.data(), *end = begin + payload.size();
    if (raw.payload != NULL) {
        FUZZ_CHECK(raw.payload >= begin && raw.payload <= end, "payload field outside the packet");
        FUZZ_CHECK(raw.hdr.len.used <= (UINT64) (end - raw.payload), "len.used %u past the packet", raw.hdr.len.used);
    }
    FUZZ_CHECK(memchr(raw.hdr.site, 0, sizeof raw.hdr.site) != NULL, "site not terminated");

    char buf[TAV_RAW_HEADER_STRING_SIZE];
    tavRawHeaderString(&raw.hdr, buf);
    FUZZ_CHECK(strlen(buf) < sizeof buf, "header text too long");
    tavRawPacketString(&raw, buf);
    FUZZ_CHECK(strlen(buf) < sizeof buf, "packet text too long");

    /* Packing what was read and reading it back gives the same header. */
    if (raw.payload != NULL || raw.hdr.len.used == 0) {
        std::vector<UINT8> packed(256 + raw.hdr.len.used);
        int n = tavPackRawPacket(packed.data(), &raw);
        FUZZ_CHECK(n > 0 && (size_t) n <= packed.size(), "packed %d bytes", n);
        TAV_RAW_PACKET back;
        memset(&back, 0, sizeof back);
        FUZZ_CHECK(tavUnpackRawPacketChecked(packed.data(), (UINT32) n, &back), "packed packet refused");
        FUZZ_CHECK(back.hdr.len.used == raw.hdr.len.used && strcmp(back.hdr.site, raw.hdr.site) == 0,
                   "round trip changed the header");
    }
    return 0;
}
