/* Clients the listener turns away: each hears the server's handshake and "too many active
 * connections" at once, without a thread and without waiting for its handshake, and its
 * socket lingers half-closed a moment so that what it sent meanwhile does not reset the
 * connection before it has read the alert. */
#ifndef TAVSERVER_REFUSALS_H
#define TAVSERVER_REFUSALS_H

#include <netinet/in.h>
#include <poll.h>

#include <vector>

#include "logio.h"
#include "stdtypes.h"

class Refusals {
public:
    explicit Refusals(LOGIO *lp);
    ~Refusals();
    Refusals(const Refusals &) = delete;
    Refusals &operator=(const Refusals &) = delete;

    /* Answers the accepted socket and takes it over; `why` goes to the log (null: the caller
     * logs, as for refusals that come too often to log one by one). */
    VOID Refuse(int sd, const struct sockaddr_in &peer, const char *why);
    /* Appends a read wait for every lingering socket. */
    VOID AddPolls(std::vector<struct pollfd> *pfds) const;
    /* After the poll: drops what the lingering sockets received (their waits follow `first`
     * in pfds, as AddPolls put them) and closes those whose client has left or whose time is
     * up. */
    VOID Service(const std::vector<struct pollfd> &pfds, size_t first);
    /* Milliseconds until the next lingering socket is due, at most `most`. */
    int NextDueMs(int most) const;

private:
    struct Lingering {
        int sd;
        double deadline;
    };
    LOGIO *lp_;
    std::vector<UINT8> answer_;
    std::vector<Lingering> lingering_;
};

#endif /* TAVSERVER_REFUSALS_H */
