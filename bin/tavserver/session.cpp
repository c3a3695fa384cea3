/* One client connection: the handshake, report requests, the data request and its
 * acknowledgment, then the packet stream with heartbeats, ended by "request complete".
 * Clients are not trusted: every frame they send is waited for with a deadline and checked
 * against a small payload limit before the transport reads it. */
#include <errno.h>
#include <math.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "tavserver.h"
#include "util.h"

namespace {

/* Frames of a client: preamble, payload, signature preamble and the longest signature. */
constexpr size_t kPeekLen = RUVE_PREAMBLE_LEN + TAVSERVER_MAX_CLIENT_PAYLOAD + RUVE_SIGPRE_LEN +
                            RUVE_MAXSIGLEN;
constexpr int kStopCheckMs = 200;
/* How long a client gets to finish a frame it started while packets flow. */
constexpr int kStrayFrameMs = 1000;
/* How long a refused client's unread bytes are drained before the close. */
constexpr int kDrainMs = 200;
/* Bounds of the write time-out a client may announce in its handshake. */
constexpr UINT32 kMinWriteTimeo = 1000;
constexpr UINT32 kMaxWriteTimeo = 120000;

double MonoMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double) ts.tv_sec * 1000.0 + (double) ts.tv_nsec / 1e6;
}

VOID SleepMs(double ms)
{
    if (ms <= 0) return;
    struct timespec ts;
    ts.tv_sec = (time_t) (ms / 1000.0);
    ts.tv_nsec = (long) ((ms - (double) ts.tv_sec * 1000.0) * 1e6);
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

enum class Arrival { Ready, Timeout, Closed, Illegal, Stopped, Error };

class Connection {
public:
    Connection(const ServerContext &ctx, RUVE *ruve, SocketSlot *slot)
        : ctx_(ctx), ruve_(ruve), slot_(slot) {}
    ~Connection() { Close(); }

    VOID Run();
    VOID TurnAway()
    {
        if (Handshake()) Refuse(RUVE_CAUSE_BUSY, "no free place");
    }

private:
    /* transport */
    Arrival WaitForFrame(double deadline);
    Arrival Receive(double deadline, RUVE_FRAME *frame);
    BOOL Send(UINT32 type, const UINT8 *data, UINT32 len);
    BOOL SendUINT32(UINT32 type, UINT32 value);
    BOOL WriteRaw(const char *tag, UINT32 type, const UINT8 *data, UINT32 len, UINT32 chunk,
                  UINT32 pause_ms);
    VOID Refuse(UINT32 cause, const char *why);
    VOID Close();
    BOOL Stopping() const { return ctx_.stop->load(); }
    const char *Peer() const { return ruvePeerIdent(ruve_); }

    /* phases */
    BOOL Handshake();
    BOOL ReadRequest(ReceivedRequest *req);
    BOOL AnswerReport(UINT32 type, UINT32 maxdur);
    BOOL Acknowledge(const RequestPlan &plan);
    VOID Stream(RequestPlan *plan);
    BOOL SendPacket(PlannedEntry *entry, UINT32 n, const PacketFormat &format);
    BOOL ApplyFault(const std::vector<UINT8> &packet);
    BOOL ClientSpoke();
    VOID WaitForClientToLeave(UINT32 limit_ms);

    const ServerContext &ctx_;
    RUVE *ruve_;
    SocketSlot *slot_;
    UINT8 buf_[TAVSERVER_MAX_CLIENT_PAYLOAD];
    BOOL faulty_ = FALSE;
    BOOL trickle_ = FALSE;
    UINT32 packets_ = 0;
    double last_send_ = 0.0;
    std::vector<INT32> samples_;
    std::vector<UINT8> payload_;
};

/* ---- transport ---- */

UINT32 Unpack32(const UINT8 *p)
{
    UINT32 v;
    utilUnpackUINT32(p, &v);
    return v;
}

/* Waits until a whole frame is buffered in the socket, so that the transport's read never
 * blocks on a client that stops half way; refuses a frame whose tag or lengths are wrong
 * as soon as its preamble is in. */
Arrival Connection::WaitForFrame(double deadline)
{
    UINT8 peek[kPeekLen];
    for (;;) {
        if (Stopping()) return Arrival::Stopped;
        double remain = deadline - MonoMs();
        if (remain <= 0) return Arrival::Timeout;
        struct pollfd pfd = {ruve_->sd, POLLIN, 0};
        int rc = poll(&pfd, 1, (int) std::min<double>(remain + 1, kStopCheckMs));
        if (rc < 0) {
            if (errno == EINTR) continue;
            return Arrival::Error;
        }
        if (rc == 0) continue;
        ssize_t n = recv(ruve_->sd, peek, sizeof(peek), MSG_PEEK | MSG_DONTWAIT);
        if (n == 0) return Arrival::Closed;
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            return errno == ECONNRESET ? Arrival::Closed : Arrival::Error;
        }
        size_t have = (size_t) n;
        if (memcmp(peek, RUVE_TAG, std::min<size_t>(have, 4)) != 0) return Arrival::Illegal;
        if (have >= RUVE_PREAMBLE_LEN) {
            UINT32 len = Unpack32(peek + 12);
            if (len > TAVSERVER_MAX_CLIENT_PAYLOAD) return Arrival::Illegal;
            size_t sigpre = RUVE_PREAMBLE_LEN + len;
            if (have >= sigpre + RUVE_SIGPRE_LEN) {
                UINT32 siglen = Unpack32(peek + sigpre + 4);
                if (siglen > RUVE_MAXSIGLEN) return Arrival::Illegal;
                if (have >= sigpre + RUVE_SIGPRE_LEN + siglen) return Arrival::Ready;
            }
        }
        /* Part of a frame is in: poll would report it at once, so pause before looking
         * again. */
        SleepMs(5);
    }
}

Arrival Connection::Receive(double deadline, RUVE_FRAME *frame)
{
    Arrival a = WaitForFrame(deadline);
    if (a != Arrival::Ready) return a;
    return ruveRecvFrame(ruve_, frame, buf_, sizeof(buf_)) ? Arrival::Ready : Arrival::Error;
}

/* A frame written by hand, for the trickle and the wrong tag: the transport only ever
 * writes whole, well-formed frames. */
BOOL Connection::WriteRaw(const char *tag, UINT32 type, const UINT8 *data, UINT32 len,
                          UINT32 chunk, UINT32 pause_ms)
{
    std::vector<UINT8> bytes(RUVE_PREAMBLE_LEN + (size_t) len + RUVE_SIGPRE_LEN, 0);
    MUTEX_LOCK(&ruve_->mutex);
    UINT32 seqno = ruve_->seqno++;
    UINT32 timeo = ruve_->attr.at_timeo;
    MUTEX_UNLOCK(&ruve_->mutex);
    UINT8 *p = bytes.data();
    p += utilPackBytes(p, (const UINT8 *) tag, 4);
    p += utilPackUINT32(p, seqno);
    p += utilPackUINT32(p, type);
    p += utilPackUINT32(p, len);
    if (len > 0) memcpy(p, data, len);

    size_t sent = 0;
    if (chunk == 0) chunk = (UINT32) bytes.size();
    while (sent < bytes.size()) {
        if (sent > 0) SleepMs(pause_ms);
        if (Stopping()) return FALSE;
        struct pollfd pfd = {ruve_->sd, POLLOUT, 0};
        int rc = poll(&pfd, 1, (int) timeo);
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) return FALSE;
        size_t want = std::min<size_t>(chunk, bytes.size() - sent);
        ssize_t n = send(ruve_->sd, bytes.data() + sent, want, MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) return FALSE;
        sent += (size_t) n;
    }
    last_send_ = MonoMs();
    return TRUE;
}

BOOL Connection::Send(UINT32 type, const UINT8 *data, UINT32 len)
{
    if (ruve_ == NULL) return FALSE;
    if (trickle_) {
        return WriteRaw(RUVE_TAG, type, data, len, ctx_.opts->fault.chunk,
                        ctx_.opts->fault.pause_ms);
    }
    RUVE_FRAME frame;
    memset(&frame, 0, sizeof(frame));
    frame.payload.type = type;
    frame.payload.len = len;
    frame.payload.data = const_cast<UINT8 *>(data);
    BOOL ok = ruveSendFrame(ruve_, &frame);
    last_send_ = MonoMs();
    return ok;
}

BOOL Connection::SendUINT32(UINT32 type, UINT32 value)
{
    UINT8 four[4];
    utilPackUINT32(four, value);
    return Send(type, four, 4);
}

/* Sends the alert and closes. Whatever the client sent that was not read is read and
 * dropped for a moment first: closing over unread bytes resets the connection, and the
 * reset can destroy the alert before the client has read it. */
VOID Connection::Refuse(UINT32 cause, const char *why)
{
    logioMsg(ctx_.lp, LOG_INFO, "%s: %s: sending \"%s\"", Peer(), why, ruveAlertString(cause));
    if (ruve_ != NULL && SendUINT32(RUVE_TYPE_ALERT, cause)) {
        shutdown(ruve_->sd, SHUT_WR);
        double deadline = MonoMs() + kDrainMs;
        UINT8 scratch[4096];
        for (double left = kDrainMs; left > 0; left = deadline - MonoMs()) {
            struct pollfd pfd = {ruve_->sd, POLLIN, 0};
            if (poll(&pfd, 1, (int) ceil(left)) <= 0) break;
            if (recv(ruve_->sd, scratch, sizeof(scratch), MSG_DONTWAIT) <= 0) break;
        }
    }
    Close();
}

VOID Connection::Close()
{
    if (ruve_ == NULL) return;
    pthread_mutex_lock(&slot_->mutex);
    slot_->sd = -1;
    pthread_mutex_unlock(&slot_->mutex);
    ruve_ = ruveClose(ruve_);
}

/* ---- handshake and request ---- */

BOOL Connection::Handshake()
{
    double deadline = MonoMs() + ctx_.opts->idle_ms;
    Arrival a = WaitForFrame(deadline);
    if (a == Arrival::Illegal) {
        Refuse(RUVE_CAUSE_ILLEGAL, "bad handshake frame");
        return FALSE;
    }
    if (a != Arrival::Ready) {
        logioMsg(ctx_.lp, LOG_INFO, "%s: no handshake (%s)", Peer(),
                 a == Arrival::Timeout ? "timed out" : "connection lost");
        return FALSE;
    }
    if (!ruveServerHandshake(ruve_)) {
        Refuse(RUVE_CAUSE_ILLEGAL, "handshake failed");
        return FALSE;
    }
    /* The client's time-out becomes ours: keep it within sane bounds so that a client can
     * neither make every write fail at once nor hold a thread for ever. */
    MUTEX_LOCK(&ruve_->mutex);
    ruve_->attr.at_timeo = std::clamp(ruve_->attr.at_timeo, kMinWriteTimeo, kMaxWriteTimeo);
    MUTEX_UNLOCK(&ruve_->mutex);
    return TRUE;
}

/* Reads report requests (answering each) until a whole data request has come in: TRUE
 * with the request, FALSE when the connection has been closed. */
BOOL Connection::ReadRequest(ReceivedRequest *req)
{
    const size_t max_entries = ctx_.opts->max_entries;
    const size_t max_frames = 2 * max_entries + 16;
    for (;;) {
        *req = ReceivedRequest();
        size_t frames = 0, names = 0;
        BOOL started = FALSE;
        double deadline = MonoMs() + ctx_.opts->idle_ms;
        for (;;) {
            RUVE_FRAME frame;
            Arrival a = Receive(deadline, &frame);
            switch (a) {
              case Arrival::Ready: break;
              case Arrival::Illegal: Refuse(RUVE_CAUSE_ILLEGAL, "bad frame"); return FALSE;
              case Arrival::Stopped: Refuse(RUVE_CAUSE_SHUTDOWN, "stopping"); return FALSE;
              case Arrival::Timeout:
                logioMsg(ctx_.lp, LOG_INFO, "%s: no request in time", Peer());
                Close();
                return FALSE;
              default: Close(); return FALSE;
            }
            if (++frames > max_frames) {
                Refuse(RUVE_CAUSE_REFUSED, "request too long");
                return FALSE;
            }
            UINT32 type = frame.payload.type;
            UINT32 len = frame.payload.len;
            UINT32 value = 0;
            BOOL scalar = type == TAV_RUVE_REQ_FORMAT || type == TAV_RUVE_REQ_COMPRESS ||
                          type == TAV_RUVE_REQ_POLICY || type == TAV_RUVE_REQ_OPTIONS ||
                          type == TAV_RUVE_REQ_WFDISC;
            if (scalar) {
                if (len < 4) {
                    Refuse(RUVE_CAUSE_UNEXPECTED, "short request frame");
                    return FALSE;
                }
                utilUnpackUINT32(buf_, &value);
            }
            switch (type) {
              case TAV_RUVE_REQ_SOH:
              case TAV_RUVE_REQ_CNF:
              case TAV_RUVE_REQ_WFDISC:
                if (started) {
                    Refuse(RUVE_CAUSE_UNEXPECTED, "report request inside a data request");
                    return FALSE;
                }
                if (!AnswerReport(type, value)) {
                    Close();
                    return FALSE;
                }
                break;
              case TAV_RUVE_REQ_FORMAT: req->format = value; break;
              case TAV_RUVE_REQ_COMPRESS: req->compress = value; break;
              case TAV_RUVE_REQ_POLICY: req->policy = value; break;
              case TAV_RUVE_REQ_OPTIONS: req->options = value; break;
              case TAV_RUVE_REQ_TWIND: {
                TAV_TWIND_REQUEST entry;
                memset(&entry, 0, sizeof(entry));
                if (req->nseqno > 0 || !tavUnpackTwindRequestChecked(buf_, len, &entry)) {
                    Refuse(RUVE_CAUSE_UNEXPECTED, "bad time-window entry");
                    return FALSE;
                }
                if (req->twind.size() >= max_entries) {
                    Refuse(RUVE_CAUSE_REFUSED, "too many entries");
                    return FALSE;
                }
                req->twind.push_back(entry);
                req->type = TAV_REQUEST_TYPE_TWIND;
                break;
              }
              case TAV_RUVE_REQ_SEQNO: {
                TAV_SEQNO_REQUEST entry;
                if (!req->twind.empty() || !tavUnpackSeqnoRequestChecked(buf_, len, &entry)) {
                    Refuse(RUVE_CAUSE_UNEXPECTED, "bad sequence-number entry");
                    return FALSE;
                }
                if (++req->nseqno > max_entries) {
                    Refuse(RUVE_CAUSE_REFUSED, "too many entries");
                    return FALSE;
                }
                req->type = TAV_REQUEST_TYPE_SEQNO;
                break;
              }
              case TAV_RUVE_REQ_SLIST: {
                TAV_STREAM_NAME name;
                if (!tavUnpackStreamNameChecked(buf_, len, &name)) {
                    Refuse(RUVE_CAUSE_UNEXPECTED, "bad stream name");
                    return FALSE;
                }
                if (++names > max_entries) {
                    Refuse(RUVE_CAUSE_REFUSED, "too many stream names");
                    return FALSE;
                }
                break;
              }
              case RUVE_TYPE_NULL:
                return TRUE;
              case RUVE_TYPE_HEARTBEAT:
                break;
              case RUVE_TYPE_ALERT:
                logioMsg(ctx_.lp, LOG_INFO, "%s: client sent an alert", Peer());
                Close();
                return FALSE;
              default:
                Refuse(RUVE_CAUSE_ILLEGAL, "frame type not expected from a client");
                return FALSE;
            }
            if (type == TAV_RUVE_REQ_SOH || type == TAV_RUVE_REQ_CNF ||
                type == TAV_RUVE_REQ_WFDISC) {
                break;   /* a fresh request may follow */
            }
            if (type != RUVE_TYPE_HEARTBEAT) started = TRUE;
        }
    }
}

BOOL Connection::AnswerReport(UINT32 type, UINT32 maxdur)
{
    double now = ctx_.clock->Now();
    LNKLST *list = NULL;
    BOOL ok = FALSE;
    switch (type) {
      case TAV_RUVE_REQ_SOH:
        list = BuildSohList(*ctx_.source, now, ctx_.opts->packet);
        ok = list != NULL && tavRuveSendStreamSohList(ruve_, list);
        break;
      case TAV_RUVE_REQ_CNF:
        list = BuildCnfList(*ctx_.source);
        ok = list != NULL && tavRuveSendStreamCnfList(ruve_, list);
        break;
      default:
        list = BuildWfdiscList(*ctx_.source, now, (int) std::min<UINT32>(maxdur, 0x7FFFFFFF));
        ok = list != NULL && tavRuveSendWfdiscList(ruve_, list);
        break;
    }
    if (list == NULL) SendUINT32(RUVE_TYPE_ALERT, RUVE_CAUSE_FAULT);
    logioMsg(ctx_.lp, LOG_DEBUG, "%s: report %lu: %lu records%s", Peer(), (unsigned long) type,
             (unsigned long) (list ? list->count : 0), ok ? "" : " (failed)");
    listDestroy(list);
    last_send_ = MonoMs();
    return ok;
}

BOOL Connection::Acknowledge(const RequestPlan &plan)
{
    if (!SendUINT32(TAV_RUVE_REQ_FORMAT, plan.format)) return FALSE;
    if (!SendUINT32(TAV_RUVE_REQ_COMPRESS, plan.compress)) return FALSE;
    if (plan.options != 0 && !SendUINT32(TAV_RUVE_REQ_OPTIONS, plan.options)) return FALSE;
    if (!SendUINT32(TAV_RUVE_REQ_POLICY, plan.policy)) return FALSE;
    for (const PlannedEntry &e : plan.entries) {
        TAV_TWIND_REQUEST entry;
        memset(&entry, 0, sizeof(entry));
        entry.name = e.name;
        entry.beg = e.ack_beg;
        entry.end = e.ack_end;
        UINT8 packed[TAV_PACKED_TWIND_REQUEST_LEN];
        int len = tavPackTwindRequest(packed, &entry);
        if (!Send(TAV_RUVE_REQ_TWIND, packed, (UINT32) len)) return FALSE;
    }
    return SendUINT32(RUVE_TYPE_NULL, 0);
}

/* ---- the packet stream ---- */

/* Something arrived from the client while packets flow: its leaving, or a frame it had
 * no business sending. FALSE when the connection has been closed. */
BOOL Connection::ClientSpoke()
{
    RUVE_FRAME frame;
    Arrival a = Receive(MonoMs() + kStrayFrameMs, &frame);
    switch (a) {
      case Arrival::Ready:
        if (frame.payload.type == RUVE_TYPE_ALERT) {
            Close();
        } else {
            Refuse(RUVE_CAUSE_UNEXPECTED, "frame received during the stream");
        }
        return FALSE;
      case Arrival::Illegal:
      case Arrival::Timeout:
        Refuse(RUVE_CAUSE_ILLEGAL, "bad frame during the stream");
        return FALSE;
      case Arrival::Stopped:
        Refuse(RUVE_CAUSE_SHUTDOWN, "stopping");
        return FALSE;
      default:
        logioMsg(ctx_.lp, LOG_DEBUG, "%s: client left", Peer());
        Close();
        return FALSE;
    }
}

/* Silence until the client gives up (or the limit passes). */
VOID Connection::WaitForClientToLeave(UINT32 limit_ms)
{
    double deadline = MonoMs() + limit_ms;
    while (!Stopping() && MonoMs() < deadline) {
        struct pollfd pfd = {ruve_->sd, POLLIN, 0};
        int rc = poll(&pfd, 1, kStopCheckMs);
        if (rc < 0 && errno != EINTR) break;
        if (rc > 0) {
            UINT8 scratch[256];
            ssize_t n = recv(ruve_->sd, scratch, sizeof(scratch), MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
        }
    }
    Close();
}

/* Applies the connection's fault in front of the packet that would follow the first
 * `after` packets; FALSE when the stream ends here. */
BOOL Connection::ApplyFault(const std::vector<UINT8> &packet)
{
    const FaultSpec &f = ctx_.opts->fault;
    faulty_ = FALSE;   /* once per connection */
    logioMsg(ctx_.lp, LOG_INFO, "%s: fault injected after %lu packets", Peer(),
             (unsigned long) packets_);
    switch (f.kind) {
      case FaultKind::Alert:
        SendUINT32(RUVE_TYPE_ALERT, f.cause);
        Close();
        return FALSE;
      case FaultKind::Close:
        Close();
        return FALSE;
      case FaultKind::Malformed: {
        /* An extra packet whose header promises more data than its frame carries. */
        std::vector<UINT8> bad(packet);
        UINT32 nbytes = Unpack32(bad.data() + 56);
        utilPackUINT32(bad.data() + 56, nbytes + 1000);
        return Send(TAV_RUVE_GENERIC_TS, bad.data(), (UINT32) bad.size());
      }
      case FaultKind::BadTag:
        WriteRaw("RUVX", TAV_RUVE_GENERIC_TS, packet.data(), (UINT32) packet.size(), 0, 0);
        Close();
        return FALSE;
      case FaultKind::Stall:
        WaitForClientToLeave(f.stall_ms);
        return FALSE;
      case FaultKind::Trickle:
        trickle_ = TRUE;
        return TRUE;
      default:
        return TRUE;
    }
}

BOOL Connection::SendPacket(PlannedEntry *entry, UINT32 n, const PacketFormat &format)
{
    size_t filled = std::min<size_t>(entry->reader->Fill(entry->next, samples_.data(), n), n);
    if (filled == 0) {
        /* A gap: go on where the data do, or end the entry when they do not. */
        INT64 next = entry->reader->NextHeld(entry->next);
        if (next > entry->next && next <= entry->last) {
            entry->next = next;
        } else {
            char name[TAV_STREAM_NAME_STRING_SIZE];
            logioMsg(ctx_.lp, LOG_DEBUG, "%s: no more data for %s", Peer(),
                     tavStreamNameString(&entry->name, name));
            entry->done = TRUE;
        }
        return TRUE;
    }
    BuildPacket(entry->name, entry->srate, entry->rate, entry->next, samples_.data(),
                (UINT32) filled, format, &payload_, entry->reader->TimeShift());
    if (faulty_ && packets_ == ctx_.opts->fault.after && !ApplyFault(payload_)) return FALSE;
    if (!Send(TAV_RUVE_GENERIC_TS, payload_.data(), (UINT32) payload_.size())) {
        logioMsg(ctx_.lp, LOG_DEBUG, "%s: send failed: %s", Peer(), strerror(errno));
        Close();
        return FALSE;
    }
    entry->next += (INT64) filled;
    ++packets_;
    return TRUE;
}

VOID Connection::Stream(RequestPlan *plan)
{
    const PacketFormat format = PacketFormatFor(*plan);
    const UINT32 plen = std::max<UINT32>(1, std::min(ctx_.opts->packet, MaxPacketSamples(format)));
    const double flush = ctx_.opts->flush_ms / 1000.0;
    const double heartbeat = ctx_.opts->heartbeat_ms;
    samples_.assign(plen, 0);

    for (;;) {
        if (Stopping()) {
            Refuse(RUVE_CAUSE_SHUTDOWN, "stopping");
            return;
        }
        if (faulty_ && ctx_.opts->fault.kind == FaultKind::Stall &&
            packets_ == ctx_.opts->fault.after) {
            ApplyFault(payload_);
            return;
        }
        double now = ctx_.clock->Now();
        PlannedEntry *best = NULL;
        UINT32 best_n = 0;
        BOOL open = FALSE;
        double wake = std::numeric_limits<double>::infinity();
        for (PlannedEntry &e : plan->entries) {
            if (e.done || e.next > e.last) continue;
            open = TRUE;
            INT64 upto = std::min(e.last, e.reader->Available(now).last);
            INT64 avail = upto - e.next + 1;
            UINT32 n = 0;
            if (avail >= (INT64) plen) {
                n = plen;
            } else if (avail > 0 && (upto == e.last || IndexTime(e.next, e.rate) + flush <= now)) {
                n = (UINT32) avail;
            }
            if (n > 0) {
                if (best == NULL || IndexTime(e.next, e.rate) < IndexTime(best->next, best->rate)) {
                    best = &e;
                    best_n = n;
                }
                continue;
            }
            if (avail <= 0 && !e.keepup && IndexTime(e.last, e.rate) + flush < now) {
                /* The window's end has passed and the source holds nothing more of it: the
                 * data are not coming (a file source that ends early). */
                e.done = TRUE;
                continue;
            }
            double ready = std::min(IndexTime(e.next + plen - 1, e.rate),
                                    IndexTime(e.next, e.rate) + flush);
            if (!e.keepup) ready = std::min(ready, IndexTime(e.last, e.rate));
            /* Data that should be there by now but are not: look again a little later. */
            if (ready <= now) ready = now + kStopCheckMs / 1000.0;
            wake = std::min(wake, ready);
        }
        if (!open) {
            logioMsg(ctx_.lp, LOG_INFO, "%s: request complete, %lu packets", Peer(),
                     (unsigned long) packets_);
            SendUINT32(RUVE_TYPE_ALERT, RUVE_CAUSE_COMPLETE);
            Close();
            return;
        }

        struct pollfd pfd = {ruve_->sd, POLLIN, 0};
        if (best != NULL) {
            if (poll(&pfd, 1, 0) > 0 && !ClientSpoke()) return;
            if (!SendPacket(best, best_n, format)) return;
            continue;
        }

        /* Nothing to send yet: wait for the data, the next heartbeat or the client. */
        double until_data = (wake - now) * 1000.0;
        double until_beat = last_send_ + heartbeat - MonoMs();
        double wait = std::clamp(std::min(until_data, until_beat), 0.0, (double) kStopCheckMs);
        int rc = poll(&pfd, 1, (int) ceil(wait));
        if (rc > 0 && !ClientSpoke()) return;
        if (MonoMs() - last_send_ >= heartbeat && !Send(RUVE_TYPE_HEARTBEAT, NULL, 0)) {
            logioMsg(ctx_.lp, LOG_DEBUG, "%s: heartbeat failed: %s", Peer(), strerror(errno));
            Close();
            return;
        }
    }
}

VOID Connection::Run()
{
    logioMsg(ctx_.lp, LOG_INFO, "%s: connected", Peer());
    if (!Handshake()) return;

    ReceivedRequest req;
    if (!ReadRequest(&req)) return;

    RequestPlan plan;
    switch (PlanRequest(req, *ctx_.source, ctx_.clock->Now(), ctx_.opts->max_entries, &plan)) {
      case PlanResult::Ok: break;
      case PlanResult::TooMany: Refuse(RUVE_CAUSE_REFUSED, "request expands too far"); return;
      case PlanResult::Unsupported: Refuse(RUVE_CAUSE_REFUSED, "sequence-number request"); return;
      case PlanResult::BadValue: Refuse(RUVE_CAUSE_UNEXPECTED, "bad time in request"); return;
    }
    logioMsg(ctx_.lp, LOG_INFO, "%s: request of %lu entries, %lu streams", Peer(),
             (unsigned long) req.twind.size(), (unsigned long) plan.entries.size());
    for (const TAV_TWIND_REQUEST &e : req.twind) {
        char name[TAV_STREAM_NAME_STRING_SIZE];
        logioMsg(ctx_.lp, LOG_DEBUG, "%s: asked for %s from %.6f to %.6f", Peer(),
                 tavStreamNameString(&e.name, name), e.beg, e.end);
    }
    for (const PlannedEntry &e : plan.entries) {
        char name[TAV_STREAM_NAME_STRING_SIZE];
        logioMsg(ctx_.lp, LOG_DEBUG, "%s: serving %s from %.6f to %.6f", Peer(),
                 tavStreamNameString(&e.name, name), e.ack_beg, e.ack_end);
    }
    if (!Acknowledge(plan)) {
        logioMsg(ctx_.lp, LOG_INFO, "%s: acknowledgment failed: %s", Peer(), strerror(errno));
        return;
    }
    UINT32 number = ++*ctx_.data_connections;
    faulty_ = ctx_.opts->fault.kind != FaultKind::None && number <= ctx_.opts->fault_connections;
    Stream(&plan);
}

}  // namespace

VOID ServeConnection(const ServerContext &ctx, RUVE *ruve, SocketSlot *slot)
{
    if (ruve == NULL) return;
    Connection connection(ctx, ruve, slot);
    connection.Run();
}

VOID TurnAwayConnection(const ServerContext &ctx, RUVE *ruve, SocketSlot *slot)
{
    if (ruve == NULL) return;
    Connection connection(ctx, ruve, slot);
    connection.TurnAway();
}
