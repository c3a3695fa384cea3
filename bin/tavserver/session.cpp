/* One client connection: the handshake, the request phase, the acknowledgment of the data
 * request and its packet stream. Clients are not trusted: the handshake and the request
 * must be in within one idle time from the start, every frame is checked before it is
 * read (link.h), and a frame must leave within the write time-out. */
#include "session.h"

#include <string.h>
#include <sys/socket.h>

#include <algorithm>

#include "clock.h"
#include "fault.h"
#include "heli_internal.h"
#include "link.h"
#include "plan.h"
#include "request.h"
#include "stream.h"

namespace {

/* Lower bound of the write time-out a client may announce in its handshake. */
constexpr UINT32 kMinWriteTimeo = 1000;

class Connection {
public:
    Connection(const ServerContext &ctx, RUVE *ruve, SocketSlot *slot)
        : ctx_(ctx), link_(ctx, ruve, slot), slot_(slot), faults_(ctx, &link_),
          start_(slot->accepted > 0 ? slot->accepted : MonoMs()) {}

    VOID Run();

private:
    BOOL Handshake(double deadline);
    BOOL Acknowledge(const RequestPlan &plan);
    BOOL Plan(const ReceivedRequest &req, RequestPlan *plan);

    const ServerContext &ctx_;
    Link link_;
    SocketSlot *slot_;
    FaultInjector faults_;
    double start_;
};

BOOL Connection::Handshake(double deadline)
{
    Arrival a = link_.WaitForFrame(deadline);
    if (a == Arrival::Illegal) {
        link_.Refuse(RUVE_CAUSE_ILLEGAL, "bad handshake frame");
        return FALSE;
    }
    if (a != Arrival::Ready) {
        logioMsg(ctx_.lp, LOG_INFO, "%s: no handshake (%s)", link_.Peer(),
                 a == Arrival::Timeout ? "timed out" : "connection lost");
        return FALSE;
    }
    RUVE *ruve = link_.Handle();
    if (!ruveServerHandshake(ruve)) {
        link_.Refuse(RUVE_CAUSE_ILLEGAL, "handshake failed");
        return FALSE;
    }
    /* The client's time-out becomes ours: keep it within bounds so that a client can
     * neither make every write fail at once nor hold a thread for long by not reading. */
    UINT32 most = std::max(kMinWriteTimeo, ctx_.opts->write_timeout_ms);
    heli::MutexLock lock(&ruve->mutex);
    ruve->attr.at_timeo = std::clamp(ruve->attr.at_timeo, kMinWriteTimeo, most);
    return TRUE;
}

BOOL Connection::Acknowledge(const RequestPlan &plan)
{
    if (!link_.SendUINT32(TAV_RUVE_REQ_FORMAT, plan.format)) return FALSE;
    if (!link_.SendUINT32(TAV_RUVE_REQ_COMPRESS, plan.compress)) return FALSE;
    if (plan.options != 0 && !link_.SendUINT32(TAV_RUVE_REQ_OPTIONS, plan.options)) return FALSE;
    if (!link_.SendUINT32(TAV_RUVE_REQ_POLICY, plan.policy)) return FALSE;
    for (const PlannedEntry &e : plan.entries) {
        TAV_TWIND_REQUEST entry;
        memset(&entry, 0, sizeof(entry));
        entry.name = e.name;
        entry.beg = e.ack_beg;
        entry.end = e.ack_end;
        UINT8 packed[TAV_PACKED_TWIND_REQUEST_LEN];
        int len = tavPackTwindRequest(packed, &entry);
        if (!link_.Send(TAV_RUVE_REQ_TWIND, packed, (UINT32) len)) return FALSE;
    }
    return link_.SendUINT32(RUVE_TYPE_NULL, 0);
}

BOOL Connection::Plan(const ReceivedRequest &req, RequestPlan *plan)
{
    switch (PlanRequest(req, *ctx_.source, ctx_.clock->Now(), ctx_.opts->max_entries, plan)) {
      case PlanResult::Ok: break;
      case PlanResult::TooMany: link_.Refuse(RUVE_CAUSE_REFUSED, "request expands too far"); return FALSE;
      case PlanResult::Unsupported: link_.Refuse(RUVE_CAUSE_REFUSED, "sequence-number request"); return FALSE;
      case PlanResult::BadValue: link_.Refuse(RUVE_CAUSE_UNEXPECTED, "bad time in request"); return FALSE;
    }
    logioMsg(ctx_.lp, LOG_INFO, "%s: request of %lu entries, %lu streams", link_.Peer(),
             (unsigned long) req.twind.size(), (unsigned long) plan->entries.size());
    for (const TAV_TWIND_REQUEST &e : req.twind) {
        char name[TAV_STREAM_NAME_STRING_SIZE];
        logioMsg(ctx_.lp, LOG_DEBUG, "%s: asked for %s from %.6f to %.6f", link_.Peer(),
                 tavStreamNameString(&e.name, name), e.beg, e.end);
    }
    for (const PlannedEntry &e : plan->entries) {
        char name[TAV_STREAM_NAME_STRING_SIZE];
        logioMsg(ctx_.lp, LOG_DEBUG, "%s: serving %s from %.6f to %.6f", link_.Peer(),
                 tavStreamNameString(&e.name, name), e.ack_beg, e.ack_end);
    }
    return TRUE;
}

VOID Connection::Run()
{
    logioMsg(ctx_.lp, LOG_INFO, "%s: connected", link_.Peer());
    /* One idle time for the handshake and the request together. */
    double deadline = start_ + ctx_.opts->idle_ms;
    if (!Handshake(deadline)) return;

    ReceivedRequest req;
    RequestReader reader(ctx_, &link_);
    if (!reader.Read(deadline, &req)) return;
    slot_->admitted.store(true);
    if (slot_->claim && !slot_->claim()) {
        link_.Refuse(RUVE_CAUSE_BUSY, "no free place");
        return;
    }

    RequestPlan plan;
    if (!Plan(req, &plan)) return;
    if (!Acknowledge(plan)) {
        logioMsg(ctx_.lp, LOG_INFO, "%s: acknowledgment failed: %s", link_.Peer(), strerror(errno));
        return;
    }
    faults_.Arm(++*ctx_.data_connections);
    Streamer streamer(ctx_, &link_, &faults_);
    streamer.Run(&plan);
}

}  // namespace

VOID SocketSlot::Set(int socket)
{
    heli::MutexLock lock(&mutex);
    sd = socket;
    if (cut && sd >= 0) shutdown(sd, SHUT_RDWR);
}

VOID SocketSlot::CutOff()
{
    heli::MutexLock lock(&mutex);
    cut = TRUE;
    if (sd >= 0) shutdown(sd, SHUT_RDWR);
}

VOID ServeConnection(const ServerContext &ctx, RUVE *ruve, SocketSlot *slot)
{
    if (ruve == NULL) return;
    Connection connection(ctx, ruve, slot);
    connection.Run();
}

