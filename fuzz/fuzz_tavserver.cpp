/* Our data server's side of a connection (ServeConnection) fed with a client's frames:
 * whatever the client sends, the session ends within its time limits, reads nothing beyond
 * the frames, and leaves nothing allocated. The source is a small synthetic one (one hour
 * at one sample per second). The session runs on the fuzzer's own thread over a socket pair
 * whose far end holds the client's frames and never reads: it is closed for sending either
 * at once (odd first byte: the client has gone when the session reads on) or 100 us into
 * the session (even: packets are streamed, into a send buffer large enough for any
 * reply, to a client that is still there and then sees it go). The hang-up comes from a
 * timer signal, which half a millisecond later also stops a session that still waits on.
 *
 * Input: 1 byte choosing the hang-up, then client frames as records (see fuzz_tav.h):
 * 2 bytes type, 1 byte length, payload; the first is normally the handshake (type 1). */
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

#include <atomic>

#include "fuzz_tav.h"
#include "stream_name.h"
#include "tavserver.h"

namespace {

const double kNow = 1700003600.0;
/* The timer ticks every 100 us: the client hangs up at the first tick, and the session is
 * told the server stops at the fifth. */
const long kTickNs = 100 * 1000;
const int kStopTick = 5;
const int kSendBuffer = 4 << 20;

std::atomic<bool> stop_flag{false};
std::atomic<int> client_fd{-1};
std::atomic<int> ticks{0};

void Tick(int)
{
    int n = ticks.fetch_add(1) + 1;
    int fd = client_fd.load();
    if (n == 1 && fd >= 0) shutdown(fd, SHUT_WR);
    if (n == kStopTick) {
        stop_flag.store(true);
        /* Also ends a write that waits for a reader that will never come. */
        if (fd >= 0) shutdown(fd, SHUT_RDWR);
    }
}

struct Fixture {
    ServerOptions opts;
    SynthSource source{1.0, 3600.0,
                       {heli_test::Name("syn", "bhz", "00"), heli_test::Name("syn", "bhn", "00")}};
    ServerClock clock{kNow};
    std::atomic<UINT32> data_connections{0};
    ServerContext ctx{};
    timer_t timer{};

    Fixture()
    {
        opts.rate = 1.0;
        opts.span = 3600.0;
        opts.packet = 600;
        opts.heartbeat_ms = 1;
        opts.flush_ms = 1;
        opts.idle_ms = 1;
        opts.max_entries = 8;
        opts.write_timeout_ms = 1000;
        ctx.opts = &opts;
        ctx.source = &source;
        ctx.clock = &clock;
        ctx.lp = fuzz::QuietLog();
        ctx.stop = &stop_flag;
        ctx.data_connections = &data_connections;
        /* A real-time signal of its own: libFuzzer keeps SIGALRM and SIGUSR1/2. */
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = Tick;
        sigaction(SIGRTMIN + 1, &sa, NULL);
        struct sigevent ev;
        memset(&ev, 0, sizeof ev);
        ev.sigev_notify = SIGEV_SIGNAL;
        ev.sigev_signo = SIGRTMIN + 1;
        if (timer_create(CLOCK_MONOTONIC, &ev, &timer) != 0) abort();
    }

    /* Ticks every `ns` from now; 0 stops the ticks. */
    void Arm(long ns)
    {
        struct itimerspec when;
        memset(&when, 0, sizeof when);
        when.it_value.tv_nsec = ns;
        when.it_interval.tv_nsec = ns;
        timer_settime(timer, 0, &when, NULL);
    }
};

/* A handle on the session's end of the pair, as ruveOpenAccepted makes one for a client of
 * the loopback address. */
RUVE *AcceptedHandle(int fd)
{
    RUVE *ruve = (RUVE *) malloc(sizeof(RUVE));
    FUZZ_CHECK(ruve != NULL, "no memory for a handle");
    ruveInitHandle(ruve, NULL, 0, NULL, fuzz::QuietLog(), 1);
    ruve->sd = fd;
    snprintf(ruve->peer.addr, sizeof ruve->peer.addr, "127.0.0.1");
    snprintf(ruve->peer.name, sizeof ruve->peer.name, "127.0.0.1");
    snprintf(ruve->peer.ident, sizeof ruve->peer.ident, "pid?@127.0.0.1");
    utilSetNonBlockingSocket(fd);
    ruve->connect = time(NULL);
    return ruve;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Fixture *fixture = new Fixture;
    if (size < 1) return 0;
    bool at_once = data[0] & 1;
    std::vector<UINT8> stream = fuzz::FramesFromRecords(data + 1, size - 1);
    fuzz::FedSocket sock(stream.data(), stream.size(), fuzz::FedSocket::LOCAL, at_once);
    int fd = sock.Release();
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSendBuffer, sizeof kSendBuffer);
    stop_flag.store(false);
    ticks.store(0);
    client_fd.store(sock.writer());
    fixture->Arm(kTickNs);
    SocketSlot slot;
    slot.sd = fd;
    ServeConnection(fixture->ctx, AcceptedHandle(fd), &slot);   /* closes the session's end */
    fixture->Arm(0);
    client_fd.store(-1);
    return 0;
}
