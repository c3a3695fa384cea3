/* The listener: accepts clients, serves each on a thread of its own within the limits,
 * turns away the rest with "too many active connections", and stops cleanly. */
#ifndef TAVSERVER_SERVER_H
#define TAVSERVER_SERVER_H

#include <atomic>
#include <memory>
#include <string>

#include "clock.h"
#include "logio.h"
#include "options.h"
#include "source.h"

class Server {
public:
    Server(const ServerOptions &opts, const DataSource &source, const ServerClock &clock,
           LOGIO *lp);
    ~Server();
    /* Binds and listens; FALSE with errno and a message in `error`. */
    BOOL Listen(std::string *error);
    /* The address and port bound, as "ADDR:PORT". */
    std::string BoundAddress() const;
    int BoundPort() const;
    /* Accepts clients until `stop` becomes true, then tells the sessions, waits a little
     * for them to say goodbye, cuts off the rest and joins every thread. */
    VOID Run(const std::atomic<bool> &stop);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

#endif /* TAVSERVER_SERVER_H */
