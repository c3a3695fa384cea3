/* Faults the server can inject into its packet stream on purpose, so that clients can be
 * tested against a server that misbehaves (--fault). */
#ifndef TAVSERVER_FAULT_H
#define TAVSERVER_FAULT_H

#include <vector>

#include "link.h"
#include "session.h"

class FaultInjector {
public:
    FaultInjector(const ServerContext &ctx, Link *link) : ctx_(ctx), link_(link) {}

    /* Arms the fault for the data connection with this number (from 1) when it is among the
     * first --fault-connections. */
    VOID Arm(UINT32 number);
    /* A fault is still to come on this connection. */
    BOOL Armed() const { return armed_; }
    /* The fault is due in front of the packet that follows the first `packets`. */
    BOOL Due(UINT32 packets) const;
    /* A stall is due: it comes before the next packet is even made. */
    BOOL StallDue(UINT32 packets) const;
    /* Applies the fault once, in front of `packet`; FALSE when the stream ends here. */
    BOOL Apply(const std::vector<UINT8> &packet, UINT32 packets);

private:
    VOID WaitForClientToLeave(UINT32 limit_ms);

    const ServerContext &ctx_;
    Link *link_;
    BOOL armed_ = FALSE;
};

#endif /* TAVSERVER_FAULT_H */
