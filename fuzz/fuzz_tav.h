/* A client session built without a network, for the targets that feed the data-service
 * library with received frames: the handle's layout is public, and tavOpen would connect. */
#ifndef FUZZ_TAV_H
#define FUZZ_TAV_H

#include <stdlib.h>
#include <string.h>

#include <vector>

#include "fuzz_ruve.h"
#include "tav.h"
#include "util.h"

namespace fuzz {

/* A session as tavOpen leaves it, over the transport handle `ruve` (owned from here on;
 * release the session with tavClose). */
inline TAV *SessionOn(RUVE *ruve)
{
    TAV *tav = (TAV *) calloc(1, sizeof(TAV));
    if (tav == NULL) abort();
    tav->lp = QuietLog();
    tav->debug = 1;
    tavInitDataRequest(&tav->datreq);
    tavInitIncoming(&tav->incoming);
    tav->port = 39136;
    tav->attr = RUVE_DEFAULT_ATTR;
    tav->decompress = TRUE;
    tav->ts1 = tavCreateGenericTS();
    tav->ts2 = tavCreateGenericTS();
    tav->server = strdup("fuzz.peer");
    tav->ruve = ruve;
    if (tav->ts1 == NULL || tav->ts2 == NULL || tav->server == NULL) abort();
    return tav;
}

/* Turns the fuzz input into well-formed frames, so that the fuzzer works on what the frames
 * carry rather than on the framing, which fuzz_frame covers. Each record of the input is
 * 2 bytes payload type, 1 byte payload length n (0xFF: the length is in the 2 bytes that
 * follow), n bytes payload (cut at the end of the input); each becomes one frame with an
 * empty signature. */
inline std::vector<UINT8> FramesFromRecords(const uint8_t *data, size_t size)
{
    std::vector<UINT8> stream;
    size_t pos = 0;
    UINT32 seqno = 0;
    while (pos + 3 <= size) {
        UINT32 type = ((UINT32) data[pos] << 8) | data[pos + 1];
        size_t len = data[pos + 2];
        pos += 3;
        if (len == 0xFF) {
            if (pos + 2 > size) break;
            len = ((size_t) data[pos] << 8) | data[pos + 1];
            pos += 2;
        }
        if (len > size - pos) len = size - pos;
        size_t at = stream.size();
        stream.resize(at + RUVE_PREAMBLE_LEN + len + RUVE_SIGPRE_LEN);
        UINT8 *ptr = stream.data() + at;
        ptr += utilPackBytes(ptr, (const UINT8 *) RUVE_TAG, 4);
        ptr += utilPackUINT32(ptr, seqno++);
        ptr += utilPackUINT32(ptr, type);
        ptr += utilPackUINT32(ptr, (UINT32) len);
        if (len > 0) ptr += utilPackBytes(ptr, data + pos, (int) len);
        ptr += utilPackUINT32(ptr, 0);
        utilPackUINT32(ptr, 0);
        pos += len;
    }
    return stream;
}

} // namespace fuzz

#endif /* FUZZ_TAV_H */
