#include "fault.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>

#include "clock.h"
#include "packet.h"

namespace {
constexpr int kStopCheckMs = 200;
}  // namespace

VOID FaultInjector::Arm(UINT32 number)
{
    armed_ = ctx_.opts->fault.kind != FaultKind::None && number <= ctx_.opts->fault_connections;
}

BOOL FaultInjector::Due(UINT32 packets) const
{
    return armed_ && packets == ctx_.opts->fault.after;
}

BOOL FaultInjector::StallDue(UINT32 packets) const
{
    return Due(packets) && ctx_.opts->fault.kind == FaultKind::Stall;
}

/* Silence until the client gives up (or the limit passes). */
VOID FaultInjector::WaitForClientToLeave(UINT32 limit_ms)
{
    RUVE *ruve = link_->Handle();
    double deadline = MonoMs() + limit_ms;
    while (!link_->Stopping() && MonoMs() < deadline) {
        struct pollfd pfd = {ruve->sd, POLLIN, 0};
        int rc = poll(&pfd, 1, kStopCheckMs);
        if (rc < 0 && errno != EINTR) break;
        if (rc > 0) {
            UINT8 scratch[256];
            ssize_t n = recv(ruve->sd, scratch, sizeof(scratch), MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
        }
    }
    link_->Close();
}

BOOL FaultInjector::Apply(const std::vector<UINT8> &packet, UINT32 packets)
{
    const FaultSpec &f = ctx_.opts->fault;
    armed_ = FALSE;   /* once per connection */
    logioMsg(ctx_.lp, LOG_INFO, "%s: fault injected after %lu packets", link_->Peer(),
             (unsigned long) packets);
    switch (f.kind) {
      case FaultKind::Alert:
        link_->SendUINT32(RUVE_TYPE_ALERT, f.cause);
        link_->Close();
        return FALSE;
      case FaultKind::Close:
        link_->Close();
        return FALSE;
      case FaultKind::Malformed: {
        /* An extra packet whose header promises more data than its frame carries. */
        std::vector<UINT8> bad(packet);
        SetPacketDataBytes(&bad, PacketDataBytes(bad) + 1000);
        return link_->Send(TAV_RUVE_GENERIC_TS, bad.data(), (UINT32) bad.size());
      }
      case FaultKind::BadTag:
        link_->SendWithTag("RUVX", TAV_RUVE_GENERIC_TS, packet.data(), (UINT32) packet.size());
        link_->Close();
        return FALSE;
      case FaultKind::Stall:
        WaitForClientToLeave(f.stall_ms);
        return FALSE;
      case FaultKind::Trickle:
        link_->Trickle(f.chunk, f.pause_ms);
        return TRUE;
      default:
        return TRUE;
    }
}
