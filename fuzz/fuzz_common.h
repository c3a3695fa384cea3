/* Helpers shared by the fuzz targets: a logging handle that swallows every message, a
 * private temporary directory, and a socket pair whose far end has already sent the fuzz
 * input and then shut its sending side, so that a reader sees the bytes followed by end of
 * stream and never waits for more. */
#ifndef FUZZ_COMMON_H
#define FUZZ_COMMON_H

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "logio.h"
#include "loopback.h"

namespace fuzz {

/* Formats every message (so that its format and arguments are exercised) and drops it;
 * with FUZZ_LOG set in the environment (to replay one input), prints it instead. */
inline VOID DiscardMessage(char *) {}
inline VOID PrintMessage(char *msg) { fprintf(stderr, "log: %s\n", msg); }

/* A logging handle at LOG_DEBUG whose messages go nowhere (see DiscardMessage). */
inline LOGIO *QuietLog()
{
    static LOGIO lp;
    static bool ready = false;
    if (!ready) {
        logioInit(&lp, NULL, getenv("FUZZ_LOG") != NULL ? PrintMessage : DiscardMessage, "fuzz");
        logioSetThreshold(&lp, LOG_DEBUG);
        ready = true;
    }
    return &lp;
}

/* A directory of this process's own under $TMPDIR, made once. Without TMPDIR it goes to
 * /dev/shm where that can be written (files in memory: a target that writes and renames a
 * file for every input runs five times faster there than on a disk), else to /tmp. */
inline const std::string &TempDir()
{
    static std::string dir;
    if (dir.empty()) {
        const char *base = getenv("TMPDIR");
        if (base == NULL || base[0] == 0) base = access("/dev/shm", W_OK | X_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string templ = std::string(base) + "/heli-fuzz-XXXXXX";
        char *made = mkdtemp(&templ[0]);
        if (made == NULL) {
            perror("mkdtemp");
            abort();
        }
        dir = made;
        atexit([] { rmdir(dir.c_str()); });   /* left alone when a crash kept files in it */
    }
    return dir;
}

/* Writes `data` to the file at `path` (created or truncated). */
inline void WriteFile(const std::string &path, const uint8_t *data, size_t size)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        perror(path.c_str());
        abort();
    }
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, data + done, size - done);
        if (n <= 0) {
            perror("write");
            abort();
        }
        done += (size_t) n;
    }
    close(fd);
}

/* A connected pair of TCP sockets over loopback that reset on close, so that thousands of
 * pairs a second leave no TIME_WAIT behind. */
inline void LoopbackPair(int sv[2])
{
    if (!heli_test::LoopbackPair(sv, true)) {
        perror("loopback pair");
        abort();
    }
}

/* A connected stream socket pair: `reader` is handed to the code under test; `writer` has
 * sent the input (as much as the socket buffers hold, at most `limit` bytes) and shut down
 * its sending side. The writer stays open, so replies sent by the code under test are
 * accepted and simply never read. Both ends close with the object.
 *
 * A local socket pair is the cheapest; code that sends a reply with a send buffer size the
 * input chose needs the TCP pair, where the peer's receive buffer takes the reply however
 * small the sender's buffer is (a local socket would block the sender until the peer
 * reads). */
class FedSocket {
public:
    enum Kind { LOCAL, TCP };

    /* With `hangup` FALSE the writer keeps its sending side open (see HangUp). */
    FedSocket(const uint8_t *data, size_t size, Kind kind = LOCAL, bool hangup = true, size_t limit = 1 << 20)
    {
        int sv[2];
        if (kind == TCP) {
            LoopbackPair(sv);
        } else if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
            perror("socketpair");
            abort();
        }
        reader_ = sv[0];
        writer_ = sv[1];
        int bufsize = 1 << 20;
        setsockopt(writer_, SOL_SOCKET, SO_SNDBUF, &bufsize, sizeof bufsize);
        fcntl(writer_, F_SETFL, O_NONBLOCK);
        size_t want = size < limit ? size : limit;
        size_t done = 0;
        while (done < want) {
            ssize_t n = send(writer_, data + done, want - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += (size_t) n;
        }
        sent_ = done;
        if (hangup) HangUp();
    }
    /* Ends the stream the reader sees; the writer still takes replies. */
    void HangUp() { shutdown(writer_, SHUT_WR); }
    ~FedSocket()
    {
        if (reader_ >= 0) close(reader_);
        close(writer_);
    }
    FedSocket(const FedSocket &) = delete;
    FedSocket &operator=(const FedSocket &) = delete;

    /* The reading end; after Release the caller owns it. */
    int reader() const { return reader_; }
    int Release()
    {
        int fd = reader_;
        reader_ = -1;
        return fd;
    }
    size_t sent() const { return sent_; }
    int writer() const { return writer_; }

private:
    int reader_ = -1;
    int writer_ = -1;
    size_t sent_ = 0;
};

/* The standard error the process started with, taken before libFuzzer's -close_fd_mask
 * sends what the code under test prints there to /dev/null. */
inline const int kReportFd = dup(STDERR_FILENO);

/* Stops the run with a message when a property the code promises does not hold; libFuzzer
 * records the input as a crash. */
#define FUZZ_CHECK(cond, ...)                                                                   \
    do {                                                                                        \
        if (!(cond)) {                                                                          \
            int report_fd_ = fuzz::kReportFd >= 0 ? fuzz::kReportFd : STDERR_FILENO;            \
            dprintf(report_fd_, "fuzz check failed at %s:%d: %s: ", __FILE__, __LINE__, #cond); \
            dprintf(report_fd_, __VA_ARGS__);                                                   \
            dprintf(report_fd_, "\n");                                                          \
            abort();                                                                            \
        }                                                                                       \
    } while (0)

} // namespace fuzz

#endif /* FUZZ_COMMON_H */
