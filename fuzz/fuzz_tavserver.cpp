/* Our data server's side of a connection (ServeConnection) fed with a client's frames:
 * whatever the client sends, the session ends within its time limits, reads nothing beyond
 * the frames, and leaves nothing allocated. The source is a small synthetic one (one hour
 * at one sample per second), so that every reply fits the socket buffers of a peer that
 * never reads.
 *
 * The client sends its frames, reads everything the server sends, and by the first input
 * byte closes its sending side either at once (odd) or 10 ms later (even), so that the
 * server also streams packets to a client that is still there and then sees it go.
 *
 * Input: 1 byte choosing the hang-up, then client frames as records (see fuzz_tav.h):
 * 2 bytes type, 1 byte length, payload; the first is normally the handshake (type 1). */
#include <stdint.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <poll.h>

#include "fuzz_tav.h"
#include "stream_name.h"
#include "tavserver.h"

namespace {

const double kNow = 1700003600.0;

struct Fixture {
    ServerOptions opts;
    SynthSource source{1.0, 3600.0,
                       {heli_test::Name("syn", "bhz", "00"), heli_test::Name("syn", "bhn", "00")}};
    ServerClock clock{kNow};
    std::atomic<bool> stop{false};
    std::atomic<UINT32> data_connections{0};
    ServerContext ctx{};

    Fixture()
    {
        opts.rate = 1.0;
        opts.span = 3600.0;
        opts.packet = 600;
        opts.heartbeat_ms = 50;
        opts.flush_ms = 20;
        opts.idle_ms = 10;
        opts.max_entries = 8;
        ctx.opts = &opts;
        ctx.source = &source;
        ctx.clock = &clock;
        ctx.lp = fuzz::QuietLog();
        ctx.stop = &stop;
        ctx.data_connections = &data_connections;
    }
};

/* The client's side after its frames went out: reads whatever the server sends (so that no
 * reply, however long, waits for a reader) and hangs up after `hangup_ms`, then reads on
 * until the server closes. Runs on a thread of its own while the session runs on the
 * fuzzer's thread. */
void ClientSide(fuzz::FedSocket *sock, int fd, int hangup_ms)
{
    auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(hangup_ms);
    bool hung_up = hangup_ms == 0;
    UINT8 buf[65536];
    for (;;) {
        int wait = 50;
        if (!hung_up) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                sock->HangUp();
                hung_up = true;
            } else {
                wait = (int) left.count();
            }
        }
        struct pollfd pfd = {fd, POLLIN, 0};
        int rc = poll(&pfd, 1, wait);
        if (rc < 0 && errno != EINTR) return;
        if (rc <= 0) continue;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Fixture *fixture = new Fixture;
    if (size < 1) return 0;
    bool at_once = data[0] & 1;
    std::vector<UINT8> stream = fuzz::FramesFromRecords(data + 1, size - 1);
    fuzz::FedSocket sock(stream.data(), stream.size(), fuzz::FedSocket::TCP, at_once);
    std::thread client(ClientSide, &sock, sock.writer(), at_once ? 0 : 10);
    RUVE *ruve = ruveOpenAccepted(sock.Release(), NULL, fuzz::QuietLog(), 1);
    FUZZ_CHECK(ruve != NULL, "ruveOpenAccepted failed");
    SocketSlot slot;
    slot.sd = ruve->sd;
    ServeConnection(fixture->ctx, ruve, &slot);   /* closes the server's end */
    client.join();
    return 0;
}
