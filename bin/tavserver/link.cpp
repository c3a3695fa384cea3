#include "link.h"

#include <errno.h>
#include <math.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>

#include "clock.h"
#include "util.h"

namespace {

constexpr int kStopCheckMs = 200;
/* How long a refused client's unread bytes are drained before the close. */
constexpr int kDrainMs = 200;
/* How often a streaming session looks whether its client makes room for what it is sent. */
constexpr double kWatchMs = 100;

}  // namespace

Arrival Link::WaitForFrame(double deadline)
{
    for (;;) {
        if (Stopping()) return Arrival::Stopped;
        int whole = ruveFrameBuffered(ruve_, TAVSERVER_MAX_CLIENT_PAYLOAD, NULL);
        if (whole > 0) return Arrival::Ready;
        if (whole < 0) {
            if (errno == EPROTO || errno == EBADMSG) return Arrival::Illegal;
            return errno == ECONNRESET ? Arrival::Closed : Arrival::Error;
        }
        double remain = deadline - MonoMs();
        if (remain <= 0) return Arrival::Timeout;
        /* What has come is in the handle's buffer: the socket shows only what follows. */
        struct pollfd pfd = {ruve_->sd, POLLIN, 0};
        if (poll(&pfd, 1, (int) std::min<double>(remain + 1, kStopCheckMs)) < 0 && errno != EINTR) {
            return Arrival::Error;
        }
    }
}

Arrival Link::Receive(double deadline, RUVE_FRAME *frame)
{
    Arrival a = WaitForFrame(deadline);
    if (a != Arrival::Ready) return a;
    return ruveRecvFrame(ruve_, frame, buf_, sizeof(buf_)) ? Arrival::Ready : Arrival::Error;
}

BOOL Link::ClientSpoke()
{
    UINT32 have = 0;
    return ruveFrameBuffered(ruve_, TAVSERVER_MAX_CLIENT_PAYLOAD, &have) != 0 || have > 0;
}

BOOL Link::WaitForClient(int ms)
{
    if (ClientSpoke()) return TRUE;
    struct pollfd pfd = {ruve_->sd, POLLIN, 0};
    return poll(&pfd, 1, ms) > 0;
}

VOID Link::NoteSend()
{
    last_send_ = MonoMs();
}

VOID Link::NoteWaiting(BOOL waiting)
{
    if (slot_ == NULL) return;
    if (!waiting) {
        slot_->waiting_since.store(0.0);
    } else if (slot_->waiting_since.load() == 0.0) {
        slot_->waiting_since.store(MonoMs());
    }
}

BOOL Link::NotReading()
{
    if (ruve_ == NULL) return FALSE;
    double now = MonoMs();
    if (now - watched_at_ < kWatchMs) return FALSE;
    watched_at_ = now;
    double stalled = watch_.StalledMs(ruve_->sd, now);
    if (slot_ != NULL) slot_->unread_since.store(stalled > 0.0 ? now - stalled : 0.0);
    if (stalled < (double) ruveGetTimeoutInterval(ruve_)) return FALSE;
    logioMsg(ctx_.lp, LOG_INFO, "%s: not reading: %lld bytes have waited %.1f s for room: dropped", Peer(),
             (long long) watch_.Waiting(), stalled / 1000.0);
    /* A reset: a close would leave what waits queued for a client that takes nothing. */
    struct linger reset = {1, 0};
    setsockopt(ruve_->sd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    Close();
    return TRUE;
}

BOOL Link::SendPieces(const std::vector<UINT8> &bytes, UINT32 chunk, UINT32 pause_ms)
{
    if (chunk == 0) chunk = (UINT32) bytes.size();
    for (size_t sent = 0; sent < bytes.size(); sent += chunk) {
        if (sent > 0) utilDelayMsec(pause_ms);
        if (Stopping()) return FALSE;
        UINT32 want = (UINT32) std::min<size_t>(chunk, bytes.size() - sent);
        if (!ruveSendPrepared(ruve_, bytes.data() + sent, want)) return FALSE;
    }
    NoteSend();
    return TRUE;
}

BOOL Link::SendWithTag(const char *tag, UINT32 type, const UINT8 *data, UINT32 len)
{
    if (ruve_ == NULL) return FALSE;
    std::vector<UINT8> bytes((size_t) len + RUVE_FRAME_OVERHEAD);
    if (ruvePrepareFrame(ruve_, type, data, len, bytes.data(), (UINT32) bytes.size()) == 0) return FALSE;
    memcpy(bytes.data(), tag, 4);
    return SendPieces(bytes, 0, 0);
}

VOID Link::Trickle(UINT32 chunk, UINT32 pause_ms)
{
    trickle_ = TRUE;
    chunk_ = chunk;
    pause_ms_ = pause_ms;
}

BOOL Link::Send(UINT32 type, const UINT8 *data, UINT32 len, BOOL more)
{
    if (ruve_ == NULL) return FALSE;
    if (trickle_) {
        std::vector<UINT8> bytes((size_t) len + RUVE_FRAME_OVERHEAD);
        if (ruvePrepareFrame(ruve_, type, data, len, bytes.data(), (UINT32) bytes.size()) == 0) return FALSE;
        return SendPieces(bytes, chunk_, pause_ms_);
    }
    RUVE_FRAME frame;
    memset(&frame, 0, sizeof(frame));
    frame.payload.type = type;
    frame.payload.len = len;
    frame.payload.data = const_cast<UINT8 *>(data);
    slot_->sending_since.store(MonoMs());
    BOOL ok = ruveSendFrameMore(ruve_, &frame, more);
    slot_->sending_since.store(0.0);
    NoteSend();
    return ok;
}

VOID Link::Push()
{
    if (ruve_ != NULL) ruvePush(ruve_);
}

BOOL Link::SendUINT32(UINT32 type, UINT32 value)
{
    UINT8 four[4];
    utilPackUINT32(four, value);
    return Send(type, four, 4);
}

/* Whatever the client sent that was not read is read and dropped for a moment after the
 * alert: closing over unread bytes resets the connection, and the reset can destroy the
 * alert before the client has read it. */
VOID Link::Refuse(UINT32 cause, const char *why)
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

VOID Link::Close()
{
    if (ruve_ == NULL) return;
    slot_->Set(-1);
    ruve_ = ruveClose(ruve_);
}
