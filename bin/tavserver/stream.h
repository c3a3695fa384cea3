/* The packet stream of an accepted data request: packets of every entry in time order,
 * real time for entries that reach into the future, heartbeats while nothing is due, and
 * "request complete" at the end. */
#ifndef TAVSERVER_STREAM_H
#define TAVSERVER_STREAM_H

#include <vector>

#include "fault.h"
#include "link.h"
#include "packet.h"
#include "plan.h"
#include "session.h"

class Streamer {
public:
    Streamer(const ServerContext &ctx, Link *link, FaultInjector *faults)
        : ctx_(ctx), link_(link), faults_(faults) {}

    /* Streams the plan to its end, the client's leaving or the server's stop; the
     * connection is closed on return. */
    VOID Run(RequestPlan *plan);

private:
    BOOL SendPacket(PlannedEntry *entry, UINT32 n, const PacketFormat &format, BOOL more);
    BOOL ClientSpoke();

    const ServerContext &ctx_;
    Link *link_;
    FaultInjector *faults_;
    UINT32 packets_ = 0;
    BOOL held_ = FALSE;   /* the last packet went with `more` */
    std::vector<INT32> samples_;
    std::vector<UINT8> payload_;
};

#endif /* TAVSERVER_STREAM_H */
