/* What the tests of the miniSEED source share besides the archive's fixtures: a data server
 * on loopback and a session read to its end. */
#ifndef TAVSERVER_MSEED_TEST_UTIL_H
#define TAVSERVER_MSEED_TEST_UTIL_H

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "msarchive_test_util.h"
#include "stream_name.h"
#include "tav.h"
#include "tavserver.h"
#include "watchdog.h"

namespace mseed_test {

using heli_test::Name;

/* A data server on a free loopback port, serving `source` until the test ends. */
class LoopbackServer {
public:
    /* `clients` above 0 lets that many clients in at once, from one address too. */
    LoopbackServer(const DataSource &source, double now, UINT32 clients = 0) : clock_(now)
    {
        if (clients > 0) {
            opts_.max_clients = clients;
            opts_.max_per_address = clients;
            opts_.max_pending_per_address = clients;
        }
        opts_.port = 0;
        opts_.fixed_now = TRUE;
        opts_.now = now;
        opts_.heartbeat_ms = 200;
        server_ = std::make_unique<Server>(opts_, source, clock_, nullptr);
        std::string error;
        if (server_->Listen(&error))
            thread_ = std::thread([this] { server_->Run(stop_); });
    }
    ~LoopbackServer()
    {
        stop_.store(true);
        if (thread_.joinable())
            thread_.join();
    }
    int Port() const { return thread_.joinable() ? server_->BoundPort() : -1; }

private:
    ServerOptions opts_;
    ServerClock clock_;
    std::unique_ptr<Server> server_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

/* Reads a session to its end, handing each packet to `take`; a watchdog sets the break flag
 * after `limit` seconds so a server that never completes cannot hold the test. The last
 * read status. */
template <typename Take>
int ReadPackets(TAV *tav, double limit, Take take)
{
    heli_test::Watchdog watchdog((int) (limit * 1000), [tav] { tavSetFlag(tav, 1); });
    int status = -1;
    for (;;) {
        TAV_GENERIC_TS *ts = tavReadGenericTS(tav, &status);
        if (ts == NULL || status != TAV_READ_OK)
            break;
        take(*ts);
    }
    return status;
}

} // namespace mseed_test

#endif /* TAVSERVER_MSEED_TEST_UTIL_H */
