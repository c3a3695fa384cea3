/* The listener. Limits, so that clients that misbehave cannot shut out the rest: at most
 * --max-clients sessions in all, --max-per-address of one client address, and of those at
 * most --max-pending-per-address that are slow to send their whole request (a client that
 * connects and sends nothing, or sends slowly, holds such a place for the idle time-out at
 * most). A newcomer past a limit is told "too many active connections" at once. */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <list>
#include <memory>
#include <thread>
#include <vector>

#include "server.h"

#include "clock.h"
#include "refusals.h"
#include "session.h"
#include "util.h"

namespace {

constexpr int kAcceptPollMs = 200;
/* After a stop, sessions get this long to send their goodbye before their sockets are cut. */
constexpr int kGoodbyeMs = 2000;
/* A client still in its handshake or request after this long counts against the pending
 * limit of its address: a well-behaved one is through in a few round trips, so a burst of
 * them from one host is never refused for it. */
constexpr double kSlowPendingMs = 1000;

struct Session {
    SocketSlot slot;
    std::atomic<bool> finished{false};
    in_addr_t addr = 0;  /* the client's address, network order */
    double started = 0;  /* MonoMs() at the accept */
    std::thread thread;
};

}  // namespace

struct Server::Impl {
    const ServerOptions &opts;
    const DataSource &source;
    const ServerClock &clock;
    LOGIO *lp;
    int listener = -1;
    int port = 0;
    std::atomic<UINT32> data_connections{0};
    std::list<std::unique_ptr<Session>> sessions;
    Refusals refusals;

    Impl(const ServerOptions &o, const DataSource &s, const ServerClock &c, LOGIO *l)
        : opts(o), source(s), clock(c), lp(l), refusals(l) {}

    VOID Reap()
    {
        for (auto it = sessions.begin(); it != sessions.end();) {
            if ((*it)->finished.load()) {
                (*it)->thread.join();
                it = sessions.erase(it);
            } else {
                ++it;
            }
        }
    }

    /* Why a newcomer from `addr` cannot be served now, or null when it can. */
    const char *NoPlaceFor(in_addr_t addr) const
    {
        size_t same = 0, pending = 0;
        double now = MonoMs();
        for (const auto &s : sessions) {
            if (s->addr != addr) continue;
            ++same;
            if (!s->slot.admitted.load() && now - s->started >= kSlowPendingMs) ++pending;
        }
        if (sessions.size() >= opts.max_clients) return "no free place";
        if (same >= opts.max_per_address) return "too many connections from one address";
        if (pending >= opts.max_pending_per_address) return "too many unfinished requests from one address";
        return NULL;
    }

    VOID Start(int sd, in_addr_t addr, const std::atomic<bool> &stop)
    {
        auto session = std::make_unique<Session>();
        session->addr = addr;
        session->started = MonoMs();
        Session *raw = session.get();
        ServerContext ctx = {&opts, &source, &clock, lp, &stop, &data_connections};
        int debug = opts.debug ? 1 : 0;
        try {
            raw->thread = std::thread([ctx, sd, raw, debug]() {
                RUVE *ruve = ruveOpenAccepted(sd, NULL, ctx.lp, debug);
                if (ruve == NULL) {
                    logioMsg(ctx.lp, LOG_INFO, "ruveOpenAccepted: %s", strerror(errno));
                } else {
                    raw->slot.Set(ruve->sd);
                    ServeConnection(ctx, ruve, &raw->slot);
                }
                raw->finished.store(true);
            });
        } catch (const std::exception &) {
            logioMsg(lp, LOG_INFO, "cannot start a session thread");
            close(sd);
            return;
        }
        sessions.push_back(std::move(session));
    }

    /* Accepts one client, if one is waiting, and serves or refuses it. */
    VOID AcceptOne(const std::atomic<bool> &stop)
    {
        struct sockaddr_in peer;
        socklen_t peer_len = sizeof(peer);
        memset(&peer, 0, sizeof(peer));
        int sd = accept4(listener, (struct sockaddr *) &peer, &peer_len, SOCK_CLOEXEC);
        if (sd < 0) {
            /* Out of descriptors and the like: pause rather than spin. */
            if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED) utilDelayMsec(50);
            return;
        }
        Reap();
        const char *refusal = NoPlaceFor(peer.sin_addr.s_addr);
        if (refusal != NULL) {
            refusals.Refuse(sd, peer, refusal);
        } else {
            Start(sd, peer.sin_addr.s_addr, stop);
        }
    }

    VOID StopSessions()
    {
        for (int waited = 0; waited < kGoodbyeMs; waited += 50) {
            Reap();
            if (sessions.empty()) return;
            utilDelayMsec(50);
        }
        for (auto &s : sessions) s->slot.CutOff();
        for (auto &s : sessions) s->thread.join();
        sessions.clear();
    }
};

Server::Server(const ServerOptions &opts, const DataSource &source, const ServerClock &clock,
               LOGIO *lp)
    : impl_(std::make_unique<Impl>(opts, source, clock, lp))
{
}

Server::~Server()
{
    impl_->StopSessions();
    utilCloseSocket(impl_->listener);
}

BOOL Server::Listen(std::string *error)
{
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons((UINT16) impl_->opts.port);
    if (inet_pton(AF_INET, impl_->opts.address.c_str(), &addr.sin_addr) != 1) {
        *error = "not an IPv4 address: " + impl_->opts.address;
        errno = EINVAL;
        return FALSE;
    }
    int sd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sd < 0) {
        *error = std::string("socket: ") + strerror(errno);
        return FALSE;
    }
    int one = 1;
    setsockopt(sd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (bind(sd, (struct sockaddr *) &addr, sizeof(addr)) != 0 || listen(sd, 64) != 0) {
        int saved = errno;
        *error = "cannot listen on " + impl_->opts.address + ":" +
                 std::to_string(impl_->opts.port) + ": " + strerror(saved);
        close(sd);
        errno = saved;
        return FALSE;
    }
    socklen_t len = sizeof(addr);
    getsockname(sd, (struct sockaddr *) &addr, &len);
    impl_->port = ntohs(addr.sin_port);
    impl_->listener = sd;
    return TRUE;
}

std::string Server::BoundAddress() const
{
    return impl_->opts.address + ":" + std::to_string(impl_->port);
}

int Server::BoundPort() const
{
    return impl_->port;
}

VOID Server::Run(const std::atomic<bool> &stop)
{
    std::vector<struct pollfd> pfds;
    while (!stop.load()) {
        impl_->Reap();
        pfds.assign(1, {impl_->listener, POLLIN, 0});
        impl_->refusals.AddPolls(&pfds);
        int rc = poll(pfds.data(), pfds.size(), impl_->refusals.NextDueMs(kAcceptPollMs));
        impl_->refusals.Service(pfds, 1);
        if (rc > 0 && (pfds[0].revents & POLLIN)) impl_->AcceptOne(stop);
    }
    logioMsg(impl_->lp, LOG_INFO, "stopping: %lu sessions open",
             (unsigned long) impl_->sessions.size());
    impl_->StopSessions();
}
