#include "loopback.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

namespace heli_test {

namespace {

struct sockaddr_in LoopbackAddress(int port)
{
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons((uint16_t) port);
    return addr;
}

/* poll that resumes after a signal (libFuzzer's alarm interrupts calls once a second). */
int PollOne(int fd, short events, int msec)
{
    struct pollfd pfd = {fd, events, 0};
    int rc;
    while ((rc = poll(&pfd, 1, msec)) < 0 && errno == EINTR) {
    }
    return rc;
}

/* Finishes a connect that a signal interrupted: waits until it is done and reports how it
 * ended; 0 when connected. */
int FinishConnect(int fd)
{
    if (PollOne(fd, POLLOUT, 10000) <= 0)
        return ETIMEDOUT;
    int error = 0;
    socklen_t len = sizeof error;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
    return error;
}

} // namespace

int ListenLoopback(int port, int rcvbuf, int backlog)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (rcvbuf > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    struct sockaddr_in addr = LoopbackAddress(port);
    if (bind(fd, (struct sockaddr *) &addr, sizeof addr) != 0 || listen(fd, backlog) != 0) {
        int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

int BoundPort(int fd)
{
    struct sockaddr_in addr;
    socklen_t len = sizeof addr;
    if (getsockname(fd, (struct sockaddr *) &addr, &len) != 0)
        return -1;
    return ntohs(addr.sin_port);
}

int FreePort()
{
    int fd = ListenLoopback();
    int port = BoundPort(fd);
    if (fd >= 0)
        close(fd);
    return port;
}

int AcceptWithin(int listener, int msec)
{
    if (PollOne(listener, POLLIN, msec) <= 0)
        return -1;
    int fd;
    while ((fd = accept4(listener, NULL, NULL, SOCK_CLOEXEC)) < 0 && errno == EINTR) {
    }
    return fd;
}

bool LoopbackPair(int sv[2], bool reset_on_close)
{
    static std::mutex mutex;
    static int listener = -1;
    std::lock_guard<std::mutex> lock(mutex);
    if (listener < 0 && (listener = ListenLoopback()) < 0)
        return false;
    struct sockaddr_in addr = LoopbackAddress(BoundPort(listener));
    int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client < 0)
        return false;
    if (connect(client, (struct sockaddr *) &addr, sizeof addr) != 0) {
        int error = errno == EINTR ? FinishConnect(client) : errno;
        if (error != 0) {
            close(client);
            errno = error;
            return false;
        }
    }
    int server = AcceptWithin(listener, 10000);
    if (server < 0) {
        int error = errno;
        close(client);
        errno = error != 0 ? error : ETIMEDOUT;
        return false;
    }
    if (reset_on_close) {
        struct linger reset = {1, 0};
        setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        setsockopt(server, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    sv[0] = client;
    sv[1] = server;
    return true;
}

LoopbackServer::LoopbackServer(Handler handler, int limit, int port, int rcvbuf)
    : handler_(std::move(handler))
{
    listener_ = ListenLoopback(port, rcvbuf);
    if (listener_ < 0)
        return;
    port_ = BoundPort(listener_);
    thread_ = std::thread([this, limit] { Run(limit); });
}

LoopbackServer::~LoopbackServer()
{
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    if (listener_ >= 0)
        close(listener_);
}

void LoopbackServer::Run(int limit)
{
    for (int index = 0; (limit == 0 || index < limit) && !stop_;) {
        int fd = AcceptWithin(listener_, 20);
        if (fd < 0)
            continue;
        accepted_++;
        handler_(fd, index++);
    }
}

} // namespace heli_test
