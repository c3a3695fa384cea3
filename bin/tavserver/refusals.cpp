#include "refusals.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdlib.h>
#include <math.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "clock.h"
#include "ruve.h"
#include "util.h"

namespace {

/* How long a refused client has to read the answer and leave. */
constexpr int kLingerMs = 1000;
/* Sockets that linger at once; past them a refused socket is closed right after the answer. */
constexpr size_t kMaxLingering = 256;
/* Reads of one lingering socket per pass, so that a client that keeps sending cannot hold
 * the accepting thread. */
constexpr int kReadsPerPass = 16;

}  // namespace

Refusals::Refusals(LOGIO *lp) : lp_(lp)
{
    /* The answer is the same for every client: the first two frames of a connection. */
    RUVE *scratch = (RUVE *) calloc(1, sizeof(RUVE));
    if (scratch == NULL) return;
    ruveInitHandle(scratch, NULL, 0, NULL, lp, 0);
    UINT8 frame[RUVE_HANDSHAKE_BUFLEN + RUVE_FRAME_OVERHEAD];
    UINT32 len = ruvePrepareHandshake(scratch, frame, sizeof(frame));
    answer_.assign(frame, frame + len);
    UINT8 cause[4];
    utilPackUINT32(cause, RUVE_CAUSE_BUSY);
    len = ruvePrepareFrame(scratch, RUVE_TYPE_ALERT, cause, sizeof(cause), frame, sizeof(frame));
    answer_.insert(answer_.end(), frame, frame + len);
    ruveClose(scratch);
}

Refusals::~Refusals()
{
    for (const Lingering &l : lingering_) close(l.sd);
}

VOID Refusals::Refuse(int sd, const struct sockaddr_in &peer, const char *why)
{
    char addr[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &peer.sin_addr, addr, sizeof(addr));
    if (why != NULL) logioMsg(lp_, LOG_INFO, "%s: %s: sending \"%s\"", addr, why, ruveAlertString(RUVE_CAUSE_BUSY));
    /* A fresh socket's buffer takes the few bytes at once. */
    ssize_t n = send(sd, answer_.data(), answer_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n != (ssize_t) answer_.size() || lingering_.size() >= kMaxLingering) {
        close(sd);
        return;
    }
    shutdown(sd, SHUT_WR);
    lingering_.push_back({sd, MonoMs() + kLingerMs});
}

VOID Refusals::AddPolls(std::vector<struct pollfd> *pfds) const
{
    for (const Lingering &l : lingering_) pfds->push_back({l.sd, POLLIN, 0});
}

VOID Refusals::Service(const std::vector<struct pollfd> &pfds, size_t first)
{
    double now = MonoMs();
    auto done = [now](const Lingering &l, const struct pollfd *pfd) {
        if (now >= l.deadline) return true;
        if (pfd == NULL || pfd->revents == 0) return false;
        UINT8 scratch[4096];
        for (int reads = 0; reads < kReadsPerPass; ++reads) {
            ssize_t n = recv(l.sd, scratch, sizeof(scratch), MSG_DONTWAIT);
            if (n > 0) continue;
            return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
        }
        return false;
    };
    /* The waits line up with the sockets as they were before this pass. */
    std::vector<Lingering> kept;
    kept.reserve(lingering_.size());
    for (size_t i = 0; i < lingering_.size(); ++i) {
        const struct pollfd *pfd = first + i < pfds.size() && pfds[first + i].fd == lingering_[i].sd
                                       ? &pfds[first + i] : NULL;
        if (done(lingering_[i], pfd)) {
            close(lingering_[i].sd);
        } else {
            kept.push_back(lingering_[i]);
        }
    }
    lingering_.swap(kept);
}

int Refusals::NextDueMs(int most) const
{
    double now = MonoMs();
    double next = most;
    for (const Lingering &l : lingering_) next = std::min(next, l.deadline - now);
    return next < 0 ? 0 : (int) ceil(next);
}
