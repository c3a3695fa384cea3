/* The peer's handshake as the server side receives it (ruveServerHandshake): the parameter
 * list is decoded only within the received payload, and a handshake is either taken (the
 * handle then names the peer by its pid) or refused with an error number.
 *
 * Input: the handshake payload; it is sent inside a well-formed frame of type 1 unless the
 * first byte is 0xFF, in which case the rest is sent as the raw byte stream.
 *
 * The handshake may shrink the socket's send buffer before the reply goes out, so the
 * socket is a TCP pair (see fuzz_common.h). */
#include <stdint.h>
#include <string.h>

#include <vector>

#include "fuzz_ruve.h"
#include "util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<UINT8> stream;
    if (size > 0 && data[0] == 0xFF) {
        stream.assign(data + 1, data + size);
    } else {
        if (size > RUVE_HANDSHAKE_BUFLEN + 16) return 0;
        stream.resize(RUVE_PREAMBLE_LEN + size + RUVE_SIGPRE_LEN);
        UINT8 *ptr = stream.data();
        ptr += utilPackBytes(ptr, (const UINT8 *) RUVE_TAG, 4);
        ptr += utilPackUINT32(ptr, 0);
        ptr += utilPackUINT32(ptr, RUVE_TYPE_HANDSHAKE);
        ptr += utilPackUINT32(ptr, (UINT32) size);
        if (size > 0) ptr += utilPackBytes(ptr, data, (int) size);
        ptr += utilPackUINT32(ptr, 0);
        utilPackUINT32(ptr, 0);
    }

    fuzz::FedSocket sock(stream.data(), stream.size(), fuzz::FedSocket::TCP);
    RUVE *ruve = fuzz::HandleOn(sock.Release());
    errno = 0;
    BOOL ok = ruveServerHandshake(ruve);
    if (ok) {
        FUZZ_CHECK(strncmp(ruve->peer.ident, "pid", 3) == 0 && strchr(ruve->peer.ident, '?') == NULL,
                   "identity %s after a handshake", ruve->peer.ident);
        FUZZ_CHECK(size >= 4 || (size > 0 && data[0] == 0xFF), "handshake of %zu bytes taken", size);
    } else {
        FUZZ_CHECK(errno != 0, "refused handshake without an error number");
    }
    ruveClose(ruve);
    return 0;
}
