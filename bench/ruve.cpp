/* Frame throughput of the transport over loopback: one client handle sends frames of a given
 * payload size to a receiving server thread. Each iteration is a batch of frames followed by
 * an end marker that the receiver acknowledges, so the figures cover delivery, not only
 * filling the socket buffers. */
#include <string.h>

#include <vector>

#include <benchmark/benchmark.h>

#include "loopback.h"
#include "ruve.h"

namespace {

const UINT32 BUFLEN = 32768;
const int BATCH = 256;   /* frames per iteration */

/* Accepts one connection, runs the server handshake and receives frames until the client
 * goes away, acknowledging every end marker. */
void Receive(int fd)
{
    RUVE *srv = ruveOpenAccepted(fd, NULL, NULL, 0);
    if (srv == NULL) return;
    if (ruveServerHandshake(srv)) {
        std::vector<UINT8> buf(BUFLEN);
        RUVE_FRAME frame;
        while (ruveRecvFrame(srv, &frame, buf.data(), BUFLEN)) {
            if (frame.payload.type == RUVE_TYPE_NULL && !ruveSendEmptyMessage(srv, RUVE_TYPE_NULL)) break;
        }
    }
    ruveClose(srv);
}

void BM_SendFrames(benchmark::State &state)
{
    const UINT32 len = (UINT32) state.range(0);
    heli_test::LoopbackServer receiver([](int fd, int) { Receive(fd); }, 1);
    RUVE *ruve = ruveOpen("127.0.0.1", receiver.Port(), NULL, NULL, 0);
    if (ruve == NULL) {
        state.SkipWithError("cannot connect to the receiver");
        return;
    }
    std::vector<UINT8> payload(len, 0x5a);
    std::vector<UINT8> buf(BUFLEN);
    RUVE_FRAME frame;
    for (auto _ : state) {
        for (int i = 0; i < BATCH; ++i) {
            memset(&frame, 0, sizeof(frame));
            frame.payload.type = 1000;
            frame.payload.len = len;
            frame.payload.data = payload.data();
            if (!ruveSendFrame(ruve, &frame)) {
                state.SkipWithError("send failed");
                break;
            }
        }
        RUVE_FRAME ack;
        if (!ruveSendEmptyMessage(ruve, RUVE_TYPE_NULL) || !ruveRecvFrame(ruve, &ack, buf.data(), BUFLEN)) {
            state.SkipWithError("end marker not acknowledged");
            break;
        }
    }
    const int64_t frames = (int64_t) state.iterations() * BATCH;
    /* items: frames; bytes: payload bytes (the wire carries 24 more per frame). */
    state.SetItemsProcessed(frames);
    state.SetBytesProcessed(frames * (int64_t) len);
    ruveClose(ruve);
}

} // namespace

BENCHMARK(BM_SendFrames)->Arg(100)->Arg(32768)->UseRealTime();

BENCHMARK_MAIN();
