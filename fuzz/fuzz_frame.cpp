/* Frames as received (ruveRecvFrame): preamble, payload and signature from a socket whose
 * peer sent the fuzz input and closed. Every frame accepted fits the caller's buffer and
 * the signature limit, lengths are taken only from bytes received, and the stream ends in a
 * failure with an error number, never a wait beyond the time-out or a read past a buffer.
 *
 * Input: 2 bytes receive buffer length (big-endian, at most 4095 used), then the byte
 * stream. */
#include <stdint.h>
#include <string.h>

#include <vector>

#include "fuzz_ruve.h"
#include "util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2) return 0;
    UINT32 buflen = (((UINT32) data[0] << 8) | data[1]) & 0x0FFF;
    fuzz::FedSocket sock(data + 2, size - 2);
    RUVE *ruve = fuzz::HandleOn(sock.Release());

    std::vector<UINT8> buf(buflen);   /* exactly sized; data() may be null when empty */
    UINT64 taken = 0;
    RUVE_FRAME frame;
    memset(&frame, 0, sizeof frame);
    for (;;) {
        errno = 0;
        if (!ruveRecvFrame(ruve, &frame, buf.data(), buflen)) {
            FUZZ_CHECK(errno != 0, "failed receive without an error number");
            break;
        }
        FUZZ_CHECK(frame.payload.len <= buflen, "payload %u above buffer %u", frame.payload.len, buflen);
        FUZZ_CHECK(frame.auth.len <= RUVE_MAXSIGLEN, "signature of %u bytes", frame.auth.len);
        taken += RUVE_PREAMBLE_LEN + frame.payload.len + RUVE_SIGPRE_LEN + frame.auth.len;
        FUZZ_CHECK(taken <= sock.sent(), "frames of %llu bytes out of %zu sent", (unsigned long long) taken,
                   sock.sent());
        FUZZ_CHECK(ruveSignatureOK(&frame), "received signature not accepted");
        int cause = ruveAlertCauseCode(&frame);
        if (frame.payload.type == RUVE_TYPE_ALERT && frame.payload.len >= 4) {
            /* Codes above INT32_MAX come back as negative numbers: the bits are kept. */
            UINT32 sent;
            utilUnpackUINT32(frame.payload.data, &sent);
            FUZZ_CHECK((UINT32) cause == sent, "cause %d for code %u", cause, sent);
            const char *text = ruveAlertString(sent);
            FUZZ_CHECK(text != NULL, "no alert text");
        } else {
            FUZZ_CHECK(cause == -1, "cause %d of a frame that is no alert", cause);
        }
    }
    RUVE_STATS stats;
    FUZZ_CHECK(ruveGetRecvStats(ruve, &stats) != NULL, "no statistics");
    FUZZ_CHECK(stats.maxlen <= buflen, "largest payload %u", stats.maxlen);
    ruveClose(ruve);
    return 0;
}
