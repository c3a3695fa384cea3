/* The listener. Limits, so that clients that misbehave cannot shut out the rest: at most
 * --max-clients sessions in all and --max-per-address of one client address. A connection
 * gets a session thread only once its handshake is in; until then it waits in the lobby
 * (lobby.h), where an address holds --max-pending-per-address places. Connections of one
 * address beyond --max-connect-rate a second take no such place: they are refused unless
 * their handshake comes within kHastyGraceMs. Where a session limit is reached, a newcomer takes the place
 * of the session that has waited longest for its request to come in; a session whose request
 * is in is never displaced by one whose request is not: when it does not read, or has had
 * nothing but heartbeats for a while, a newcomer may run on trial beside it and take its
 * place once its own request is in. Otherwise the newcomer is told "too many active
 * connections" at once. */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "server.h"

#include "clock.h"
#include "lobby.h"
#include "refusals.h"
#include "session.h"
#include "util.h"

namespace {

constexpr int kAcceptPollMs = 200;
/* After a stop, sessions get this long to send their goodbye before their sockets are cut:
 * short, so that the server ends within a second even when clients do not read. */
constexpr int kGoodbyeMs = 500;
/* A client whose frame has not left, or has not made room for what it was sent, for this
 * long is not reading. */
constexpr double kStuckMs = 2000;
/* A client that has had nothing but heartbeats for this long waits on data to come. */
constexpr double kWaitingMs = 2000;
/* Newcomers that may run on trial beside full places, in all and of one address. */
constexpr size_t kMaxOnTrial = 8;
constexpr size_t kMaxOnTrialPerAddress = 4;
/* Connections accepted in one pass before the lobby and the refusals are looked at again. */
constexpr int kAcceptsPerPass = 64;
/* A connection past the rate of its address is refused unless its handshake comes within
 * this long (it may be on its way at the accept); past kMaxHasty of them the one waiting
 * longest goes first. */
constexpr UINT32 kHastyGraceMs = 100;
constexpr size_t kMaxHasty = 256;

struct Session {
    SocketSlot slot;
    std::atomic<bool> finished{false};
    in_addr_t addr = 0;  /* the client's address, network order */
    double started = 0;  /* MonoMs() at the accept */
    BOOL evicted = FALSE;  /* cut off to make room; no longer counted */
    BOOL on_trial = FALSE;  /* beyond a limit until its request is in */
    std::thread thread;
};

/* Connections of one address in the current second. */
struct ConnectCount {
    double since = 0;
    UINT32 count = 0;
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
    /* The sessions, shared with the session threads that claim a place after a trial. */
    std::mutex mutex;
    std::list<std::unique_ptr<Session>> sessions;
    Refusals refusals;
    ThrottledLog cut_log, idle_log, rate_log, refuse_log;
    /* Connections waiting for their handshake, and those among them past the rate. */
    Lobby lobby, hasty;
    std::unordered_map<in_addr_t, ConnectCount> connects;

    Impl(const ServerOptions &o, const DataSource &s, const ServerClock &c, LOGIO *l)
        : opts(o), source(s), clock(c), lp(l), refusals(l), cut_log(l, LOG_INFO), idle_log(l, LOG_INFO),
          rate_log(l, LOG_INFO), refuse_log(l, LOG_INFO),
          lobby(l, o.max_pending_per_address, std::max<size_t>(64, 2 * (size_t) o.max_clients), o.idle_ms,
                [this](const Lobby::Entry &e, BOOL timed_out) { DropWaiting(e, timed_out); }),
          hasty(l, (UINT32) kMaxHasty, kMaxHasty, kHastyGraceMs,
                [this](const Lobby::Entry &e, BOOL) { RefuseHasty(e); }) {}

    VOID DropWaiting(const Lobby::Entry &e, BOOL timed_out)
    {
        std::string who = "pid?@" + DottedAddress(e.peer.sin_addr.s_addr);
        if (timed_out) {
            idle_log.Say(who + ": no handshake (timed out)");
        } else {
            cut_log.Say(who + ": no handshake (cut off for a newcomer)");
        }
        close(e.sd);
    }

    VOID RefuseHasty(const Lobby::Entry &e)
    {
        rate_log.Say(DottedAddress(e.peer.sin_addr.s_addr) + ": connecting more than " +
                     std::to_string(opts.max_connect_rate) + " times a second: refused");
        refusals.Refuse(e.sd, e.peer, NULL);
    }

    /* Joins the sessions that have ended; the caller holds the mutex. */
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

    /* The earlier of two times where 0 stands for none. */
    static double Earliest(double a, double b)
    {
        if (a <= 0) return b;
        return b <= 0 ? a : std::min(a, b);
    }

    static BOOL Unfinished(const Session &s) { return !s.slot.admitted.load(); }

    /* Its request is in, and it does not read or has had nothing but heartbeats for a while;
     * `since` receives when that began, `why` which of the two it is. */
    static BOOL Displaceable(const Session &s, double now, double *since, const char **why = NULL)
    {
        if (Unfinished(s)) return FALSE;
        double sending = Earliest(s.slot.sending_since.load(), s.slot.unread_since.load());
        double waiting = s.slot.waiting_since.load();
        if (sending > 0 && now - sending >= kStuckMs) {
            *since = sending;
            if (why != NULL) *why = "not reading";
            return TRUE;
        }
        if (waiting > 0 && now - waiting >= kWaitingMs) {
            *since = waiting;
            if (why != NULL) *why = "waiting on data";
            return TRUE;
        }
        return FALSE;
    }

    enum class Limit { None, Clients, PerAddress };

    /* The limit a newcomer from `addr` would pass, `self` not counted. */
    Limit LimitFor(in_addr_t addr, const Session *self = NULL) const
    {
        size_t all = 0, same = 0;
        for (const auto &s : sessions) {
            if (s->evicted || s.get() == self) continue;
            ++all;
            if (s->addr == addr) ++same;
        }
        if (all >= opts.max_clients) return Limit::Clients;
        if (same >= opts.max_per_address) return Limit::PerAddress;
        return Limit::None;
    }

    static BOOL InScope(const Session &s, Limit limit, in_addr_t addr)
    {
        return !s.evicted && (limit == Limit::Clients || s.addr == addr);
    }

    /* The session in the scope of `limit` whose request has been longest in coming. */
    Session *OldestUnfinished(Limit limit, in_addr_t addr, const Session *self) const
    {
        Session *oldest = NULL;
        for (const auto &s : sessions) {
            if (s.get() == self || !InScope(*s, limit, addr) || !Unfinished(*s)) continue;
            if (oldest == NULL || s->started < oldest->started) oldest = s.get();
        }
        return oldest;
    }

    /* The displaceable session in the scope of `limit` that has been so longest. */
    Session *LongestDisplaceable(Limit limit, in_addr_t addr, const Session *self) const
    {
        double now = MonoMs();
        Session *victim = NULL;
        double longest = 0;
        for (const auto &s : sessions) {
            double since = 0;
            if (s.get() == self || !InScope(*s, limit, addr) || !Displaceable(*s, now, &since)) continue;
            if (victim == NULL || since < longest) {
                victim = s.get();
                longest = since;
            }
        }
        return victim;
    }

    BOOL TrialAllowed(in_addr_t addr) const
    {
        size_t all = 0, same = 0;
        for (const auto &s : sessions) {
            if (s->evicted || !s->on_trial) continue;
            ++all;
            if (s->addr == addr) ++same;
        }
        return all < kMaxOnTrial && same < kMaxOnTrialPerAddress;
    }

    VOID Evict(Session *victim, const char *why)
    {
        logioMsg(lp, LOG_INFO, "%s: %s: cut off for a newcomer", DottedAddress(victim->addr).c_str(), why);
        victim->evicted = TRUE;
        victim->slot.CutOff();
    }

    /* A session on trial whose request is in: it keeps its place when there is room, or
     * takes that of a session that does not read or only waits. FALSE: it must go. */
    BOOL Claim(Session *self)
    {
        std::lock_guard<std::mutex> hold(mutex);
        if (!self->on_trial) return TRUE;
        self->on_trial = FALSE;
        Limit limit = LimitFor(self->addr, self);
        if (limit == Limit::None) return TRUE;
        Session *victim = LongestDisplaceable(limit, self->addr, self);
        if (victim == NULL) {
            self->evicted = TRUE;
            return FALSE;
        }
        double since = 0;
        const char *why = "not reading";
        Displaceable(*victim, MonoMs(), &since, &why);
        Evict(victim, why);
        return TRUE;
    }

    VOID Start(int sd, in_addr_t addr, double accepted, BOOL on_trial, const std::atomic<bool> &stop)
    {
        auto session = std::make_unique<Session>();
        session->addr = addr;
        session->started = accepted;
        session->on_trial = on_trial;
        session->slot.accepted = accepted;
        Session *raw = session.get();
        if (on_trial) raw->slot.claim = [this, raw]() { return Claim(raw); };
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

    /* A client whose handshake is in: served, on trial, or refused. */
    VOID Admit(const Lobby::Entry &e, const std::atomic<bool> &stop)
    {
        ReleaseFirstFrameWatch(e.sd);
        in_addr_t addr = e.peer.sin_addr.s_addr;
        std::lock_guard<std::mutex> hold(mutex);
        Reap();
        for (;;) {
            Limit limit = LimitFor(addr);
            if (limit == Limit::None) {
                Start(e.sd, addr, e.accepted, FALSE, stop);
                return;
            }
            Session *victim = OldestUnfinished(limit, addr, NULL);
            if (victim != NULL) {
                Evict(victim, "slow to send its request");
                continue;
            }
            if (LongestDisplaceable(limit, addr, NULL) != NULL && TrialAllowed(addr)) {
                Start(e.sd, addr, e.accepted, TRUE, stop);
                return;
            }
            const char *why = limit == Limit::Clients ? "no free place" : "too many connections from one address";
            refuse_log.Say(DottedAddress(addr) + ": " + why + ": sending \"" + ruveAlertString(RUVE_CAUSE_BUSY) + "\"");
            refusals.Refuse(e.sd, e.peer, NULL);
            return;
        }
    }

    /* Counts a connection of `addr`; TRUE when it is one too many for this second. */
    BOOL TooFast(in_addr_t addr, double now)
    {
        if (connects.size() > 4096) {
            for (auto it = connects.begin(); it != connects.end();) {
                it = now - it->second.since >= 1000.0 ? connects.erase(it) : std::next(it);
            }
        }
        ConnectCount &c = connects[addr];
        if (now - c.since >= 1000.0) {
            c.since = now;
            c.count = 0;
        }
        return ++c.count > opts.max_connect_rate;
    }

    /* Accepts one client, if one is waiting; FALSE when none was. */
    BOOL AcceptOne(const std::atomic<bool> &stop)
    {
        struct sockaddr_in peer;
        socklen_t peer_len = sizeof(peer);
        memset(&peer, 0, sizeof(peer));
        int sd = accept4(listener, (struct sockaddr *) &peer, &peer_len, SOCK_CLOEXEC);
        if (sd < 0) {
            /* Out of descriptors and the like: pause rather than spin. */
            if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED) {
                utilDelayMsec(50);
            }
            return FALSE;
        }
        double now = MonoMs();
        Lobby::Entry entry = {sd, peer, now};
        BOOL too_fast = TooFast(peer.sin_addr.s_addr, now);
        switch (LookAtFirstFrame(sd)) {
          case FirstFrame::Ready:
            Admit(entry, stop);
            break;
          case FirstFrame::Gone:
            close(sd);
            break;
          case FirstFrame::Waiting:
            if (too_fast) {
                hasty.Enter(entry);
            } else {
                lobby.Enter(entry);
            }
            break;
        }
        return TRUE;
    }

    VOID StopSessions()
    {
        for (int waited = 0; waited < kGoodbyeMs; waited += 50) {
            {
                std::lock_guard<std::mutex> hold(mutex);
                Reap();
                if (sessions.empty()) return;
            }
            utilDelayMsec(50);
        }
        std::list<std::unique_ptr<Session>> left;
        {
            std::lock_guard<std::mutex> hold(mutex);
            for (auto &s : sessions) s->slot.CutOff();
            left.swap(sessions);
        }
        for (auto &s : left) s->thread.join();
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
    /* Non-blocking: the listener accepts what is waiting and goes back to its poll. */
    int sd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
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
        {
            std::lock_guard<std::mutex> hold(impl_->mutex);
            impl_->Reap();
        }
        pfds.assign(1, {impl_->listener, POLLIN, 0});
        impl_->lobby.AddPolls(&pfds);
        size_t hasty_first = pfds.size();
        impl_->hasty.AddPolls(&pfds);
        size_t refusals_first = pfds.size();
        impl_->refusals.AddPolls(&pfds);
        int wait = impl_->hasty.NextDueMs(impl_->lobby.NextDueMs(impl_->refusals.NextDueMs(kAcceptPollMs)));
        int rc = poll(pfds.data(), pfds.size(), wait);
        auto admit = [&](const Lobby::Entry &e) { impl_->Admit(e, stop); };
        impl_->refusals.Service(pfds, refusals_first);
        impl_->hasty.Service(pfds, hasty_first, admit);
        impl_->lobby.Service(pfds, 1, admit);
        if (rc > 0 && (pfds[0].revents & POLLIN)) {
            for (int i = 0; i < kAcceptsPerPass && impl_->AcceptOne(stop); ++i) {}
        }
    }
    size_t open = 0;
    {
        std::lock_guard<std::mutex> hold(impl_->mutex);
        open = impl_->sessions.size();
    }
    logioMsg(impl_->lp, LOG_INFO, "stopping: %lu sessions open", (unsigned long) open);
    impl_->source.Stop();
    impl_->StopSessions();
}
