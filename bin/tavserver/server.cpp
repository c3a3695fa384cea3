/* The listener. Limits, so that clients that misbehave cannot shut out the rest: at most
 * --max-clients sessions in all, --max-per-address of one client address, and of those at
 * most --max-pending-per-address that are slow to send their whole request (a client that
 * connects and sends nothing, or sends slowly, holds such a place for the idle time-out at
 * most). Where a limit is reached, a newcomer takes the place of a client that is slow with
 * its request or has not read for a while; when there is none, it is told "too many active
 * connections" at once. */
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
/* A client whose frame has not left for this long is not reading. */
constexpr double kStuckMs = 2000;

struct Session {
    SocketSlot slot;
    std::atomic<bool> finished{false};
    in_addr_t addr = 0;  /* the client's address, network order */
    double started = 0;  /* MonoMs() at the accept */
    BOOL evicted = FALSE;  /* cut off to make room; no longer counted */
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

    /* Still in its handshake or request after kSlowPendingMs. */
    static BOOL SlowPending(const Session &s, double now)
    {
        return !s.slot.admitted.load() && now - s.started >= kSlowPendingMs;
    }

    /* Not reading: its frame has been going out for kStuckMs. */
    static BOOL Stuck(const Session &s, double now)
    {
        double since = s.slot.sending_since.load();
        return since > 0 && now - since >= kStuckMs;
    }

    enum class Limit { None, Clients, PerAddress, Pending };

    /* The limit a newcomer from `addr` would pass. */
    Limit LimitFor(in_addr_t addr) const
    {
        size_t all = 0, same = 0, pending = 0;
        double now = MonoMs();
        for (const auto &s : sessions) {
            if (s->evicted) continue;
            ++all;
            if (s->addr != addr) continue;
            ++same;
            if (SlowPending(*s, now)) ++pending;
        }
        if (all >= opts.max_clients) return Limit::Clients;
        if (same >= opts.max_per_address) return Limit::PerAddress;
        if (pending >= opts.max_pending_per_address) return Limit::Pending;
        return Limit::None;
    }

    /* The session that gives up its place when a newcomer from `addr` meets `limit`: one
     * that is slow with its request or does not read (for the pending limit only the
     * former), of that address unless the server as a whole is full; the longest at it
     * first. Null when there is none. */
    Session *PlaceToFree(Limit limit, in_addr_t addr) const
    {
        double now = MonoMs();
        Session *victim = NULL;
        double longest = 0;
        for (const auto &s : sessions) {
            if (s->evicted || (limit != Limit::Clients && s->addr != addr)) continue;
            double since = 0;
            if (SlowPending(*s, now)) {
                since = s->started;
            } else if (limit != Limit::Pending && Stuck(*s, now)) {
                since = s->slot.sending_since.load();
            } else {
                continue;
            }
            if (victim == NULL || since < longest) {
                victim = s.get();
                longest = since;
            }
        }
        return victim;
    }

    /* Makes room for a newcomer from `addr` where clients that misbehave hold it; the reason
     * it still cannot be served, or null when it can. */
    const char *MakeRoomFor(in_addr_t addr)
    {
        for (;;) {
            Limit limit = LimitFor(addr);
            if (limit == Limit::None) return NULL;
            Session *victim = PlaceToFree(limit, addr);
            if (victim == NULL) {
                switch (limit) {
                  case Limit::Clients: return "no free place";
                  case Limit::PerAddress: return "too many connections from one address";
                  default: return "too many unfinished requests from one address";
                }
            }
            char text[INET_ADDRSTRLEN] = "?";
            struct in_addr in = {victim->addr};
            inet_ntop(AF_INET, &in, text, sizeof(text));
            logioMsg(lp, LOG_INFO, "%s: %s: cut off for a newcomer", text,
                     SlowPending(*victim, MonoMs()) ? "slow to send its request" : "not reading");
            victim->evicted = TRUE;
            victim->slot.CutOff();
        }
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
        const char *refusal = MakeRoomFor(peer.sin_addr.s_addr);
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
    /* A long queue: a burst of connections waits to be accepted (and served or refused at
     * once), not for the clients' connection retries. */
    if (bind(sd, (struct sockaddr *) &addr, sizeof(addr)) != 0 || listen(sd, SOMAXCONN) != 0) {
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
    impl_->source.Stop();
    impl_->StopSessions();
}
