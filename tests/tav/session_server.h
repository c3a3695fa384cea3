/* A small data server for the session tests: it listens on a free loopback port, accepts
 * one connection at a time on its own thread (heli_test::LoopbackServer), runs the server
 * side of the handshake and hands each connection to the test's script. Helpers read a client's data request and
 * write acknowledgments and time-series packets of a deterministic stream. */
#ifndef SESSION_SERVER_H
#define SESSION_SERVER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "loopback.h"
#include "stream_name.h"
#include "tav.h"
#include "util.h"
#include "watchdog.h"

namespace session_test {

/* A request as the server received it: the frame types in order and the decoded values. */
struct ReceivedRequest {
    std::vector<UINT32> types;
    UINT32 format = 0, compress = 0, policy = 0, options = 0;
    std::vector<TAV_TWIND_REQUEST> twind;
    BOOL complete = FALSE; /* the end marker arrived */
};

inline BOOL SendBytes(RUVE *ruve, UINT32 type, const UINT8 *data, UINT32 len)
{
    RUVE_FRAME frame{};
    frame.payload.type = type;
    frame.payload.len = len;
    frame.payload.data = const_cast<UINT8 *>(data);
    return ruveSendFrame(ruve, &frame);
}

/* Reads frames up to and including the end marker. */
inline ReceivedRequest ReadRequest(RUVE *ruve)
{
    ReceivedRequest req;
    std::vector<UINT8> buf(TAV_BUFLEN);
    RUVE_FRAME frame;
    while (ruveRecvFrame(ruve, &frame, buf.data(), (UINT32) buf.size())) {
        req.types.push_back(frame.payload.type);
        UINT32 value = 0;
        if (frame.payload.len >= 4) utilUnpackUINT32(buf.data(), &value);
        switch (frame.payload.type) {
          case RUVE_TYPE_NULL: req.complete = TRUE; return req;
          case TAV_RUVE_REQ_FORMAT: req.format = value; break;
          case TAV_RUVE_REQ_COMPRESS: req.compress = value; break;
          case TAV_RUVE_REQ_POLICY: req.policy = value; break;
          case TAV_RUVE_REQ_OPTIONS: req.options = value; break;
          case TAV_RUVE_REQ_TWIND: {
            TAV_TWIND_REQUEST entry{};
            tavUnpackTwindRequest(buf.data(), &entry);
            req.twind.push_back(entry);
            break;
          }
          default: break;
        }
    }
    return req;
}

/* Acknowledges a request with the given entries (the request's own when none given). */
inline BOOL SendAck(RUVE *ruve, const ReceivedRequest &req,
                    const std::vector<TAV_TWIND_REQUEST> &entries)
{
    if (!ruveSendUINT32(ruve, TAV_RUVE_REQ_FORMAT, req.format)) return FALSE;
    if (!ruveSendUINT32(ruve, TAV_RUVE_REQ_COMPRESS, req.compress)) return FALSE;
    if (!ruveSendUINT32(ruve, TAV_RUVE_REQ_POLICY, req.policy)) return FALSE;
    for (const TAV_TWIND_REQUEST &entry : entries) {
        UINT8 buf[TAV_PACKED_TWIND_REQUEST_LEN];
        tavPackTwindRequest(buf, &entry);
        if (!SendBytes(ruve, TAV_RUVE_REQ_TWIND, buf, sizeof(buf))) return FALSE;
    }
    return ruveSendUINT32(ruve, RUVE_TYPE_NULL, 0);
}

using heli_test::Name;

/* The test stream: sample i lies at kT0 + i / rate and has the value i, so a reader can see
 * every lost or repeated sample. */
constexpr REAL64 kT0 = 1700000000.0;

inline UINT32 FirstIndexAt(REAL64 beg, int rate)
{
    if (beg <= kT0) return 0;
    return (UINT32) std::ceil((beg - kT0) * rate - 1e-6);
}

inline UINT32 LastIndexAt(REAL64 end, int rate) /* inclusive */
{
    return (UINT32) std::floor((end - kT0) * rate + 1e-6);
}

/* Builds a generic time-series payload for samples [first, first + nsamp). */
inline std::vector<UINT8> MakePacket(const TAV_STREAM_NAME &name, int rate, UINT32 first,
                                     UINT32 nsamp, UINT8 comp)
{
    std::vector<INT32> samples(nsamp);
    for (UINT32 i = 0; i < nsamp; i++) samples[i] = (INT32) (first + i);
    std::vector<UINT8> data(nsamp * 5 + 8);
    UINT32 nbytes;
    if (comp == TAV_COMP_ZUN) {
        nbytes = utilZunCompressINT32(data.data(), samples.data(), nsamp);
    } else {
        nbytes = 0;
        for (INT32 v : samples) nbytes += utilPackUINT32(data.data() + nbytes, (UINT32) v);
    }
    TAV_GENERIC_TSHDR hdr{};
    hdr.name = name;
    hdr.srate.factor = (INT16) rate;
    hdr.srate.multiplier = 1;
    hdr.tofs.value = kT0 + (REAL64) first / rate;
    hdr.tols.value = kT0 + (REAL64) (first + nsamp - 1) / rate;
    hdr.nsamp = nsamp;
    hdr.nbytes = nbytes;
    hdr.desc.comp = comp;
    hdr.desc.type = TAV_TYPE_INT32;
    hdr.desc.order = TAV_ORDER_BIG_ENDIAN;
    hdr.desc.size = 4;
    std::vector<UINT8> payload(TAV_PACKED_GENERIC_TSHDR_LEN + nbytes);
    tavPackGenericTSHDR(payload.data(), &hdr);
    memcpy(payload.data() + TAV_PACKED_GENERIC_TSHDR_LEN, data.data(), nbytes);
    return payload;
}

inline BOOL SendPacket(RUVE *ruve, const std::vector<UINT8> &payload)
{
    return SendBytes(ruve, TAV_RUVE_GENERIC_TS, payload.data(), (UINT32) payload.size());
}

/* Sends a handshake of our own announcing `timeo` ms, after reading the client's: the
 * client then waits only that long for every frame. */
inline BOOL ShortTimeoutHandshake(RUVE *ruve, UINT32 timeo)
{
    UINT8 buf[RUVE_HANDSHAKE_BUFLEN];
    RUVE_FRAME frame;
    if (!ruveRecvFrame(ruve, &frame, buf, sizeof(buf))) return FALSE;
    UINT8 *p = buf;
    p += utilPackUINT32(p, 4);
    const UINT32 params[4][2] = {{RUVE_HSPARAM_PID, (UINT32) getpid()},
                                 {RUVE_HSPARAM_TIMEO, timeo},
                                 {RUVE_HSPARAM_SNDBUF, 0},
                                 {RUVE_HSPARAM_RCVBUF, 0}};
    for (const auto &param : params) {
        p += utilPackUINT32(p, param[0]);
        p += utilPackUINT32(p, 4);
        p += utilPackUINT32(p, param[1]);
    }
    return SendBytes(ruve, RUVE_TYPE_HANDSHAKE, buf, (UINT32) (p - buf));
}

/* Writes raw bytes past the framing, for frames the transport would never build. */
inline BOOL SendRaw(RUVE *ruve, const std::vector<UINT8> &bytes)
{
    return send(ruve->sd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == (ssize_t) bytes.size();
}

/* The server: Script gets each accepted, handshaken connection and its number (0, 1, ...);
 * the connection is closed when it returns. A handshake timeo of 0 uses the library's
 * server handshake, any other value ShortTimeoutHandshake. */
class Server {
  public:
    using Script = std::function<void(RUVE *ruve, int connection)>;

    explicit Server(Script script, UINT32 handshake_timeo = 0)
        : script_(std::move(script)), timeo_(handshake_timeo),
          loop_([this](int sd, int) { Serve(sd); })
    {
    }

    int port() const { return loop_.Port(); }
    int connections() const { return connections_; }
    bool stopping() const { return loop_.Stopping(); }

  private:
    void Serve(int sd)
    {
        RUVE *ruve = ruveOpenAccepted(sd, nullptr, nullptr, 0);
        if (ruve == nullptr) return;
        BOOL shaken = timeo_ ? ShortTimeoutHandshake(ruve, timeo_) : ruveServerHandshake(ruve);
        int number = connections_++;
        if (shaken) script_(ruve, number);
        ruveClose(ruve);
    }

    Script script_;
    UINT32 timeo_;
    std::atomic<int> connections_{0};
    heli_test::LoopbackServer loop_; /* last: its thread ends before the members it uses */
};

/* Waits for the client's next frame or the server's end, whichever comes first: keeps a
 * script from closing before the client has read what was sent. */
inline void DrainUntilClosed(RUVE *ruve, const Server *server, int max_ms = 10000)
{
    UINT8 buf[64];
    for (int waited = 0; waited < max_ms && !server->stopping(); waited += 50) {
        pollfd pfd{ruve->sd, POLLIN, 0};
        if (poll(&pfd, 1, 50) > 0 && recv(ruve->sd, buf, sizeof(buf), 0) <= 0) return;
    }
}

/* A scripted data service: acknowledges each request with its own entries, then streams
 * every entry in turn, and ends with "request complete". A fault may end a connection
 * after a number of packets. Every request received is kept. */
struct Fault {
    /* ACK_ALERT answers the request with an alert in place of the acknowledgment. */
    enum Kind { NONE, ALERT, CLOSE, STALL, WRONG_TAG, ACK_ALERT } kind = NONE;
    int after = 0;      /* packets sent on the connection before the fault */
    UINT32 cause = 0;   /* for ALERT */
};

class StreamService {
  public:
    int rate = 20;
    UINT32 per_packet = 10;
    UINT8 comp = TAV_COMP_ZUN;
    UINT32 newest_index = 0;  /* where a start of TAV_NEWEST_TIME begins */
    UINT32 keepup_last = 0;   /* last index sent for an end of TAV_KEEPUP_TIME */
    std::vector<Fault> faults; /* by connection number; NONE beyond */
    const Server *server = nullptr;

    void operator()(RUVE *ruve, int connection)
    {
        ReceivedRequest req = ReadRequest(ruve);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(req);
        }
        Fault fault = connection < (int) faults.size() ? faults[connection] : Fault{};
        if (fault.kind == Fault::ACK_ALERT) {
            ruveSendUINT32(ruve, RUVE_TYPE_ALERT, fault.cause);
            DrainUntilClosed(ruve, server);
            return;
        }
        if (!req.complete || !SendAck(ruve, req, req.twind)) return;
        int sent = 0;
        for (const TAV_TWIND_REQUEST &entry : req.twind) {
            UINT32 first = entry.beg == TAV_NEWEST_TIME ? newest_index : FirstIndexAt(entry.beg, rate);
            UINT32 last = entry.end == TAV_KEEPUP_TIME ? keepup_last : LastIndexAt(entry.end, rate);
            for (UINT32 i = first; i <= last; i += per_packet) {
                if (fault.kind != Fault::NONE && sent == fault.after) {
                    Inject(ruve, fault);
                    return;
                }
                UINT32 n = std::min(per_packet, last - i + 1);
                if (!SendPacket(ruve, MakePacket(entry.name, rate, i, n, comp))) return;
                sent++;
            }
        }
        ruveSendUINT32(ruve, RUVE_TYPE_ALERT, RUVE_CAUSE_COMPLETE);
        DrainUntilClosed(ruve, server);
    }

    std::vector<ReceivedRequest> requests()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

  private:
    void Inject(RUVE *ruve, const Fault &fault)
    {
        switch (fault.kind) {
          case Fault::ALERT:
            ruveSendUINT32(ruve, RUVE_TYPE_ALERT, fault.cause);
            return;
          case Fault::CLOSE:
            return;
          case Fault::STALL:
            DrainUntilClosed(ruve, server);
            return;
          case Fault::WRONG_TAG: {
            std::vector<UINT8> bytes(24, 0);
            memcpy(bytes.data(), "EVUR", 4);
            SendRaw(ruve, bytes);
            DrainUntilClosed(ruve, server);
            return;
          }
          default:
            return;
        }
    }

    std::mutex mutex_;
    std::vector<ReceivedRequest> requests_;
};

/* Reads a whole request; returns the samples per station and the final status. */
struct ReadResult {
    std::map<std::string, std::vector<INT32>> samples;
    int status = -1;
    int packets = 0;
};

inline ReadResult ReadAll(TAV *tav)
{
    ReadResult result;
    TAV_GENERIC_TS *ts;
    while ((ts = tavReadGenericTS(tav, &result.status)) != nullptr) {
        std::vector<INT32> &dest = result.samples[ts->hdr.name.sta];
        const INT32 *data = (const INT32 *) ts->data;
        dest.insert(dest.end(), data, data + ts->hdr.nsamp);
        result.packets++;
    }
    return result;
}

/* The samples first..last, each once, in order. */
inline std::vector<INT32> Series(INT32 first, INT32 last)
{
    std::vector<INT32> v;
    for (INT32 i = first; i <= last; i++) v.push_back(i);
    return v;
}

/* The test's view of the collected log: made at the start of a test, it empties the
 * collection; lp() is the handle whose messages are kept. */
class LogCapture {
  public:
    LogCapture() { heli_test::LogCapture::Instance().Clear(); }
    LOGIO *lp() { return heli_test::LogCapture::Instance().Collecting(); }
    static std::vector<std::string> Lines() { return heli_test::LogCapture::Instance().Lines(); }
    static bool Contains(const std::string &text) { return heli_test::LogCapture::Instance().Has(text); }
};

/* Parameters that reach the test server on its port without trying twice. */
inline TAV_PARAM Params(int port, LOGIO *lp = nullptr)
{
    TAV_PARAM par;
    tavInitDefaultPar(&par);
    tavSetServerPort(&par, port);
    tavSetLog(&par, lp);
    return par;
}

/* Sets the break flag of a session after a bound, so a test that goes wrong cannot hang. */
class Watchdog : public heli_test::Watchdog {
  public:
    Watchdog(TAV *tav, int ms) : heli_test::Watchdog(ms, [tav] { tavSetFlag(tav, 1); }) {}
};

} // namespace session_test

#endif /* SESSION_SERVER_H */
