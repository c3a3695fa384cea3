/* One client connection from its handshake to its last frame. */
#ifndef TAVSERVER_SESSION_H
#define TAVSERVER_SESSION_H

#include <pthread.h>

#include <atomic>
#include <functional>

#include "clock.h"
#include "logio.h"
#include "options.h"
#include "ruve.h"
#include "source.h"

/* Everything a connection needs; shared by all session threads, read only. */
struct ServerContext {
    const ServerOptions *opts;
    const DataSource *source;
    const ServerClock *clock;
    LOGIO *lp;
    const std::atomic<bool> *stop;
    std::atomic<UINT32> *data_connections;   /* numbers the data requests for the faults */
};

/* What the listener knows of a live session: its socket, so that a stopping server can cut
 * it off (the session clears `sd` under the mutex before it closes the socket), and whether
 * its data request is in (until then the session counts as pending for its address). */
struct SocketSlot {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    int sd = -1;
    BOOL cut = FALSE;                        /* CutOff was called */
    std::atomic<bool> admitted{false};
    std::atomic<double> sending_since{0.0};  /* MonoMs() when the frame going out began; 0: none */
    std::atomic<double> unread_since{0.0};   /* MonoMs() since when sent bytes wait for the client to make room */
    std::atomic<double> waiting_since{0.0};  /* MonoMs() since when nothing but heartbeats were due */
    double accepted = 0.0;                   /* MonoMs() at the accept: the idle time runs from it */
    /* For a session on trial beyond a limit: called once its request is in; FALSE when it
     * found no place and must go. Set before the session starts. */
    std::function<BOOL()> claim;

    /* The session's socket from now on (-1: none, before the session closes it); one set
     * after a CutOff is shut down at once. */
    VOID Set(int socket);
    /* Shuts the socket down, now or when it is set, so that the session's waits end. */
    VOID CutOff();
};

/* Serves one accepted connection to its end: handshake, report requests, a data request
 * with its acknowledgment and packets. `ruve` is closed on return. */
VOID ServeConnection(const ServerContext &ctx, RUVE *ruve, SocketSlot *slot);
#endif /* TAVSERVER_SESSION_H */
