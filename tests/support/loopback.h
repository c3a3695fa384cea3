/* Loopback sockets for the tests, fuzz targets and benchmarks: a listener on 127.0.0.1, a
 * connected pair, and a server thread that accepts connections one after the other and
 * hands each to a handler. Every wait is bounded; interrupted calls are resumed. */
#ifndef HELI_TEST_LOOPBACK_H
#define HELI_TEST_LOOPBACK_H

#include <atomic>
#include <functional>
#include <thread>

namespace heli_test {

/* A listening TCP socket on 127.0.0.1 and `port` (0: any free port), with SO_REUSEADDR and
 * the receive buffer size `rcvbuf` when above 0 (accepted sockets inherit it); -1 with errno
 * set when it cannot be made. */
int ListenLoopback(int port = 0, int rcvbuf = 0, int backlog = 16);

/* The port a socket is bound to, or -1. */
int BoundPort(int fd);

/* A port on which nothing listens (bound, then released at once). */
int FreePort();

/* Waits at most `msec` milliseconds for a connection on `listener` and accepts it; -1 on
 * time-out or failure. */
int AcceptWithin(int listener, int msec);

/* A connected pair of TCP sockets over loopback from one listener made for the process:
 * sv[0] the connecting end, sv[1] the accepted one. With `reset_on_close` both ends reset
 * the connection when closed, so that many pairs a second leave no TIME_WAIT behind. False
 * with errno set on failure. */
bool LoopbackPair(int sv[2], bool reset_on_close = false);

/* A listener on loopback whose thread accepts up to `limit` connections (0: until the
 * server goes) one after the other and runs the handler on each, with the accepted socket
 * (the handler's to close) and its number from 0. The thread looks for the end every
 * 20 ms; the destructor ends it after the running handler returns. */
class LoopbackServer {
public:
    using Handler = std::function<void(int fd, int index)>;

    explicit LoopbackServer(Handler handler, int limit = 0, int port = 0, int rcvbuf = 0);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer &) = delete;
    LoopbackServer &operator=(const LoopbackServer &) = delete;

    /* False when the listener could not be made (errno as the failure left it). */
    bool ok() const { return listener_ >= 0; }
    int Port() const { return port_; }
    int Accepted() const { return accepted_.load(); }
    /* True once the server is going: a handler that waits on its peer should stop. */
    bool Stopping() const { return stop_.load(); }

private:
    void Run(int limit);

    Handler handler_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

} // namespace heli_test

#endif /* HELI_TEST_LOOPBACK_H */
