/* Connections that have not sent their first frame yet, held by the listener without a
 * thread: a client gets a session thread only once its handshake is in. An address holds at
 * most `per_address` places here and all addresses `total`; a newcomer where they are full
 * takes the place of the one that has waited longest, whatever its age, so that clients that
 * connect and say nothing, however fast they come back, never keep out one that talks. */
#ifndef TAVSERVER_LOBBY_H
#define TAVSERVER_LOBBY_H

#include <netinet/in.h>
#include <poll.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "logio.h"
#include "stdtypes.h"

/* A message that may come thousands of times a second: written at most once a second, with
 * the number of those left out since. */
class ThrottledLog {
public:
    ThrottledLog(LOGIO *lp, int level) : lp_(lp), level_(level) {}
    VOID Say(const std::string &text);

private:
    LOGIO *lp_;
    int level_;
    double next_ = 0.0;
    UINT32 left_out_ = 0;
};

/* An IPv4 address (network order) as dotted text. */
std::string DottedAddress(in_addr_t addr);

/* What has come of a client's first frame. */
enum class FirstFrame { Ready, Waiting, Gone };

/* Looks at what the socket holds without reading it: Ready once a whole frame is in (or
 * bytes that cannot begin one: the session answers those), Gone when the client has left
 * without one. While Waiting, the socket's low-water mark is set past what is in, so that
 * poll wakes for more and not again for the same bytes. */
FirstFrame LookAtFirstFrame(int sd);

/* Undoes the low-water mark of LookAtFirstFrame, for the session that takes the socket. */
VOID ReleaseFirstFrameWatch(int sd);

class Lobby {
public:
    struct Entry {
        int sd;
        struct sockaddr_in peer;
        double accepted;   /* MonoMs() at the accept */
    };
    /* Takes over a connection the lobby gives up: its time was up (`timed_out`) or a newcomer
     * took its place. */
    using Drop = std::function<void(const Entry &, BOOL timed_out)>;

    /* Connections wait at most `wait_ms` from their accept. */
    Lobby(LOGIO *lp, UINT32 per_address, size_t total, UINT32 wait_ms, Drop drop)
        : lp_(lp), per_address_(per_address), total_(total), wait_ms_(wait_ms), drop_(std::move(drop)) {}
    ~Lobby();
    Lobby(const Lobby &) = delete;
    Lobby &operator=(const Lobby &) = delete;

    /* Takes the socket over, making room where the lobby is full. */
    VOID Enter(const Entry &entry);
    /* Appends a wait for every socket held. */
    VOID AddPolls(std::vector<struct pollfd> *pfds) const;
    /* After the poll (the lobby's waits follow `first` in pfds, as AddPolls put them): hands
     * every client whose first frame is in to `ready` (which takes the socket), closes those
     * that have left and drops those whose wait is over. */
    VOID Service(const std::vector<struct pollfd> &pfds, size_t first,
                 const std::function<void(const Entry &)> &ready);
    /* Milliseconds until the next wait ends, at most `most`. */
    int NextDueMs(int most) const;
    size_t Size() const { return entries_.size(); }

private:
    VOID CutOldest(in_addr_t addr, BOOL same_address);

    LOGIO *lp_;
    UINT32 per_address_;
    size_t total_;
    UINT32 wait_ms_;
    Drop drop_;
    std::deque<Entry> entries_;   /* oldest first */
};

#endif /* TAVSERVER_LOBBY_H */
