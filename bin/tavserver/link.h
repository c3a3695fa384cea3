/* The frames of one client connection as the server sees them: every frame the client sends
 * is waited for with a deadline and checked against a small payload limit before it is read,
 * so that a client that stops half way never blocks a session; frames go out whole, or in
 * pieces while a trickle fault is on. */
#ifndef TAVSERVER_LINK_H
#define TAVSERVER_LINK_H

#include <vector>

#include "read_watch.h"
#include "ruve.h"
#include "session.h"

/* Largest payload the server accepts from a client: every frame a client sends is small. */
#define TAVSERVER_MAX_CLIENT_PAYLOAD 64

enum class Arrival { Ready, Timeout, Closed, Illegal, Stopped, Error };

class Link {
public:
    Link(const ServerContext &ctx, RUVE *ruve, SocketSlot *slot)
        : ctx_(ctx), ruve_(ruve), slot_(slot) {}
    ~Link() { Close(); }
    Link(const Link &) = delete;
    Link &operator=(const Link &) = delete;

    /* Waits until a whole frame has arrived (or the deadline, on the monotonic clock in ms,
     * passes) and reads it; its payload lies in Payload(). */
    Arrival Receive(double deadline, RUVE_FRAME *frame);
    /* Waits until a whole frame has arrived, without reading it. */
    Arrival WaitForFrame(double deadline);
    /* Something has come from the client (a frame, part of one, or its leaving). */
    BOOL ClientSpoke();
    /* Waits at most `ms` for the client to send something; TRUE when it did. */
    BOOL WaitForClient(int ms);

    /* Sends a frame; with `more` another follows at once and the two may leave together
     * (Push sends a frame so held back when none follows after all). */
    BOOL Send(UINT32 type, const UINT8 *data, UINT32 len, BOOL more = FALSE);
    VOID Push();
    BOOL SendUINT32(UINT32 type, UINT32 value);
    /* Writes the frame with `tag` in place of the transport's own (the frame is otherwise
     * well formed); the transport itself never writes a wrong tag. */
    BOOL SendWithTag(const char *tag, UINT32 type, const UINT8 *data, UINT32 len);
    /* From now on every frame goes out in pieces of `chunk` bytes, `pause_ms` apart. */
    VOID Trickle(UINT32 chunk, UINT32 pause_ms);

    /* Sends the alert with the cause and closes, logging `why`. */
    VOID Refuse(UINT32 cause, const char *why);
    VOID Close();
    BOOL Open() const { return ruve_ != NULL; }
    BOOL Stopping() const { return ctx_.stop->load(); }
    RUVE *Handle() const { return ruve_; }
    const char *Peer() const { return ruvePeerIdent(ruve_); }
    const UINT8 *Payload() const { return buf_; }
    /* When the last frame left (monotonic ms). */
    double LastSend() const { return last_send_; }
    VOID NoteSend();
    /* Whether nothing but heartbeats is due now (the listener may give the place of a client
     * that only waits to a newcomer). */
    VOID NoteWaiting(BOOL waiting);
    /* Whether bytes sent have waited the write time-out for the client to make room for
     * them (heartbeats too, which never fill a socket buffer by themselves): then it is
     * dropped with a log line naming it, and TRUE. Looks at the socket at most every
     * kWatchMs; the listener sees from the slot when that began. */
    BOOL NotReading();

private:
    BOOL SendPieces(const std::vector<UINT8> &bytes, UINT32 chunk, UINT32 pause_ms);

    const ServerContext &ctx_;
    RUVE *ruve_;
    SocketSlot *slot_;
    UINT8 buf_[TAVSERVER_MAX_CLIENT_PAYLOAD];
    double last_send_ = 0.0;
    ReadWatch watch_;
    double watched_at_ = 0.0;
    BOOL trickle_ = FALSE;
    UINT32 chunk_ = 0;
    UINT32 pause_ms_ = 0;
};

#endif /* TAVSERVER_LINK_H */
