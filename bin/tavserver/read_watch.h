/* Whether a client reads what it is sent, as its system tells it: bytes written that lie
 * beyond the receive window the client advertises wait for it to read, and that window's
 * right edge moves on only when it does. */
#ifndef TAVSERVER_READ_WATCH_H
#define TAVSERVER_READ_WATCH_H

#include "stdtypes.h"

/* What the system knows of the peer of a TCP socket. */
struct PeerWindow {
    INT64 waiting;   /* bytes written that lie beyond the peer's receive window (<= 0: none) */
    UINT64 edge;     /* where that window ends, in bytes of the stream */
};

/* FALSE when the system does not tell (not a TCP socket, or a kernel without the window in
 * its connection report). */
BOOL PeerWindowOf(int sd, PeerWindow *out);

/* Follows one connection: how long bytes have waited beyond the peer's window without the
 * window moving on. A client that reads, however slowly, moves the edge each time it makes
 * room; one that does not leaves it where it is. */
class ReadWatch {
public:
    /* Looks at the socket now (monotonic ms); the time bytes have waited so, 0 when none
     * wait or the system does not tell. */
    double StalledMs(int sd, double now);
    /* Bytes waiting as of the last look. */
    INT64 Waiting() const { return waiting_; }

private:
    double since_ = 0.0;   /* when bytes began to wait at this edge; 0: none wait */
    UINT64 edge_ = 0;
    INT64 waiting_ = 0;
};

#endif /* TAVSERVER_READ_WATCH_H */
