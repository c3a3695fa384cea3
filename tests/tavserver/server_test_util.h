/* Shared by the tavserver tests: a fixed clock, a client read loop that checks every
 * sample against the synthetic source, and a raw client that speaks frames by hand. */
#ifndef SERVER_TEST_UTIL_H
#define SERVER_TEST_UTIL_H

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <math.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "ruve.h"
#include "synth.h"
#include "tav.h"
#include "tavserver_runner.h"
#include "util.h"

namespace server_test {

/* 2025-12-21 12:00:00 UTC: the servers under test start their clock here. */
constexpr double kNow = 1766318400.0;
constexpr double kRate = 40.0;

inline std::string NowArg()
{
    return std::to_string((long long) kNow);
}

inline INT64 IndexOf(double t, double rate)
{
    return (INT64) llround(t * rate);
}

/* Samples of one stream as they arrived, with the index of the first. */
struct Received {
    INT64 first = -1;
    std::vector<INT32> samples;
    std::vector<double> packet_starts;
    UINT8 comp = 0, type = 0;
    bool gap = false;   /* a packet did not start right after the one before */
};

struct ReadResult {
    std::map<std::string, Received> streams;
    std::vector<std::string> order;   /* stream of every packet, in arrival order */
    std::vector<double> tofs;         /* start time of every packet, in arrival order */
    int status = -1;                  /* the status that ended the loop */
    int bad_reads = 0;                /* reads that ended with status 2 and went on */
    int packets = 0;
};

inline std::string NameKey(const TAV_STREAM_NAME &n)
{
    return std::string(n.sta) + "." + n.chn + "." + n.loc;
}

/* Reads until the request completes, a read fails twice in a row, or max_packets have come
 * (0: no limit). A failing read that the session survives (a refused packet) is counted and
 * the loop goes on. */
inline ReadResult ReadAll(TAV *tav, int max_packets = 0)
{
    ReadResult r;
    int failures = 0;
    for (;;) {
        int status = -1;
        TAV_GENERIC_TS *ts = tavReadGenericTS(tav, &status);
        r.status = status;
        if (status == TAV_READ_FAILED && tav->ruve != NULL && failures == 0) {
            ++r.bad_reads;
            ++failures;
            continue;
        }
        if (status != TAV_READ_OK || ts == NULL) break;
        failures = 0;
        double rate = 1.0 / tavSrateToSint(&ts->hdr.srate);
        Received &s = r.streams[NameKey(ts->hdr.name)];
        INT64 first = IndexOf(ts->hdr.tofs.value, rate);
        if (s.first < 0) {
            s.first = first;
        } else if (first != s.first + (INT64) s.samples.size()) {
            s.gap = true;
        }
        s.comp = ts->hdr.desc.comp;
        s.type = ts->hdr.desc.type;
        s.packet_starts.push_back(ts->hdr.tofs.value);
        for (UINT32 i = 0; i < ts->hdr.nsamp; ++i) {
            if (ts->hdr.desc.type == TAV_TYPE_INT16) {
                s.samples.push_back(((const INT16 *) ts->data)[i]);
            } else {
                s.samples.push_back(((const INT32 *) ts->data)[i]);
            }
        }
        r.order.push_back(NameKey(ts->hdr.name));
        r.tofs.push_back(ts->hdr.tofs.value);
        ++r.packets;
        if (max_packets > 0 && r.packets >= max_packets) break;
    }
    return r;
}

/* The samples the synthetic source holds for a stream. */
inline std::vector<INT32> Expected(const char *sta, const char *chn, const char *loc,
                                   double rate, INT64 first, size_t count)
{
    std::vector<INT32> v(count);
    synthFill(synthSeed(sta, chn, loc), rate, first, v.data(), count);
    return v;
}

/* Longest life of a test's session: a read the server never ends fails with ETIMEDOUT then,
 * in place of waiting on its heartbeats until the test is killed. */
constexpr UINT64 kSessionLimitMs = 120000;

inline TAV *Open(int port, TAV_DATA_REQUEST *req)
{
    TAV_PARAM par;
    tavInitDefaultPar(&par);
    tavSetServerPort(&par, port);
    par.attr.at_deadline = utilMonotonicMsec() + kSessionLimitMs;
    return tavInitiateDataRequest("127.0.0.1", &par, req);
}

/* Asks the server on port for one time window of spec and reads it to its end into *out;
 * false when the session could not be opened. */
inline bool ReadWindow(int port, double beg, double end, const char *spec, ReadResult *out)
{
    TAV_DATA_REQUEST *req = tavAllocSimpleDataRequest(beg, end, spec);
    if (req == nullptr) return false;
    TAV *tav = Open(port, req);
    tavFreeDataRequest(req);
    if (tav == nullptr) return false;
    *out = ReadAll(tav);
    tavClose(tav);
    return true;
}

/* ---- a client that writes frames by hand ---- */

inline std::vector<UINT8> Frame(UINT32 type, const std::vector<UINT8> &payload,
                                const char *tag = "RUVE")
{
    std::vector<UINT8> f(16 + payload.size() + 8, 0);
    memcpy(f.data(), tag, 4);
    utilPackUINT32(f.data() + 8, type);
    utilPackUINT32(f.data() + 12, (UINT32) payload.size());
    if (!payload.empty()) memcpy(f.data() + 16, payload.data(), payload.size());
    return f;
}

inline std::vector<UINT8> U32(UINT32 v)
{
    std::vector<UINT8> b(4);
    utilPackUINT32(b.data(), v);
    return b;
}

inline std::vector<UINT8> Twind(const char *spec, double beg, double end)
{
    TAV_TWIND_REQUEST e;
    memset(&e, 0, sizeof(e));
    EXPECT_TRUE(tavStringToStreamName(spec, &e.name));
    e.beg = beg;
    e.end = end;
    std::vector<UINT8> b(TAV_PACKED_TWIND_REQUEST_LEN);
    tavPackTwindRequest(b.data(), &e);
    return b;
}

/* The client half of the handshake, as bytes: pid, time-out, buffers (the server takes the
 * buffer sizes over for its socket). */
inline std::vector<UINT8> ClientHandshakeFrame(UINT32 timeo = 30000, UINT32 sndbuf = 0)
{
    std::vector<UINT8> p(52);
    UINT8 *q = p.data();
    q += utilPackUINT32(q, 4);
    UINT32 values[4] = {4242, timeo, sndbuf, 0};
    for (UINT32 t = 2; t <= 5; ++t) {
        q += utilPackUINT32(q, t);
        q += utilPackUINT32(q, 4);
        q += utilPackUINT32(q, values[t - 2]);
    }
    return Frame(RUVE_TYPE_HANDSHAKE, p);
}

class RawClient {
public:
    ~RawClient()
    {
        if (sd_ >= 0) close(sd_);
    }

    /* Connects to the server on 127.0.0.1, from the loopback address `from` when given (a
     * client of another address, such as "127.0.0.2"), with a receive buffer of `rcvbuf`
     * bytes when given (the system's smallest is a few kilobytes). */
    bool Connect(int port, const char *from = nullptr, int rcvbuf = 0)
    {
        sd_ = socket(AF_INET, SOCK_STREAM, 0);
        if (rcvbuf > 0) setsockopt(sd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
        if (from != nullptr) {
            struct sockaddr_in src;
            memset(&src, 0, sizeof(src));
            src.sin_family = AF_INET;
            if (inet_pton(AF_INET, from, &src.sin_addr) != 1 ||
                bind(sd_, (struct sockaddr *) &src, sizeof(src)) != 0) {
                return false;
            }
        }
        struct sockaddr_in a;
        memset(&a, 0, sizeof(a));
        a.sin_family = AF_INET;
        a.sin_port = htons((UINT16) port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return connect(sd_, (struct sockaddr *) &a, sizeof(a)) == 0;
    }

    bool Write(const std::vector<UINT8> &bytes)
    {
        return send(sd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == (ssize_t) bytes.size();
    }

    /* The client half of the handshake (ClientHandshakeFrame), and the server's answer. */
    bool Handshake(UINT32 timeo = 30000, UINT32 sndbuf = 0)
    {
        if (!Write(ClientHandshakeFrame(timeo, sndbuf))) return false;
        UINT32 type;
        std::vector<UINT8> payload;
        return ReadFrame(&type, &payload, 5000) == 1 && type == RUVE_TYPE_HANDSHAKE;
    }

    /* 1 a frame, 0 the server closed, -1 nothing within timeout_ms or a bad frame. */
    int ReadFrame(UINT32 *type, std::vector<UINT8> *payload, int timeout_ms)
    {
        UINT8 pre[16];
        int r = ReadExact(pre, 16, timeout_ms);
        if (r <= 0) return r;
        if (memcmp(pre, "RUVE", 4) != 0) return -1;
        UINT32 len;
        utilUnpackUINT32(pre + 8, type);
        utilUnpackUINT32(pre + 12, &len);
        if (len > 1 << 20) return -1;
        payload->assign(len, 0);
        if (len > 0 && ReadExact(payload->data(), len, timeout_ms) != 1) return -1;
        UINT8 sig[8];
        if (ReadExact(sig, 8, timeout_ms) != 1) return -1;
        UINT32 siglen;
        utilUnpackUINT32(sig + 4, &siglen);
        std::vector<UINT8> s(siglen);
        if (siglen > 0 && ReadExact(s.data(), siglen, timeout_ms) != 1) return -1;
        return 1;
    }

    /* Reads frames until an alert (its cause) or the end of the connection (-1). Frames of
     * other types are counted in `others`. */
    long AlertCause(int timeout_ms = 5000, int *others = nullptr)
    {
        for (;;) {
            UINT32 type;
            std::vector<UINT8> payload;
            int r = ReadFrame(&type, &payload, timeout_ms);
            if (r != 1) return -1;
            if (type == RUVE_TYPE_ALERT && payload.size() >= 4) {
                UINT32 cause;
                utilUnpackUINT32(payload.data(), &cause);
                return cause;
            }
            if (others) ++*others;
        }
    }

    /* True when the server closes the connection within timeout_ms (after any frames). */
    bool Closed(int timeout_ms = 5000)
    {
        UINT8 b[4096];
        for (int waited = 0; waited < timeout_ms; waited += 20) {
            struct pollfd pfd = {sd_, POLLIN, 0};
            if (poll(&pfd, 1, 20) <= 0) continue;
            ssize_t n = recv(sd_, b, sizeof(b), 0);
            if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
        }
        return false;
    }

    int Fd() const { return sd_; }

private:
    int ReadExact(UINT8 *buf, size_t n, int timeout_ms)
    {
        size_t got = 0;
        while (got < n) {
            struct pollfd pfd = {sd_, POLLIN, 0};
            int rc = poll(&pfd, 1, timeout_ms);
            if (rc <= 0) return -1;
            ssize_t r = recv(sd_, buf + got, n - got, 0);
            if (r == 0) return got == 0 ? 0 : -1;
            if (r < 0) return errno == ECONNRESET && got == 0 ? 0 : -1;
            got += (size_t) r;
        }
        return 1;
    }

    int sd_ = -1;
};

/* A number from the status of a process (memory fields in kB); 0 when unknown. */
inline long StatusKb(pid_t pid, const char *field)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/status", (int) pid);
    FILE *fp = fopen(path, "r");
    if (fp == nullptr) return 0;
    char line[256];
    long kb = 0;
    size_t len = strlen(field);
    while (fgets(line, sizeof line, fp) != nullptr) {
        if (strncmp(line, field, len) == 0 && line[len] == ':') {
            kb = atol(line + len + 1);
            break;
        }
    }
    fclose(fp);
    return kb;
}

/* Waits at most timeout_ms for the server's threads to come down to `most`; the count at
 * the end. */
inline long WaitForThreads(pid_t pid, long most, int timeout_ms)
{
    long threads = StatusKb(pid, "Threads");
    for (int waited = 0; threads > most && waited < timeout_ms; waited += 50) {
        struct timespec ts = {0, 50 * 1000 * 1000};
        nanosleep(&ts, nullptr);
        threads = StatusKb(pid, "Threads");
    }
    return threads;
}

/* Sends a whole time-window request by hand. */
inline bool SendRequest(RawClient *c, const std::vector<std::vector<UINT8>> &entries,
                        UINT32 compress = TAV_COMP_ZUN, UINT32 options = 0)
{
    bool ok = c->Write(Frame(TAV_RUVE_REQ_FORMAT, U32(TAV_FORMAT_GENERIC))) &&
              c->Write(Frame(TAV_RUVE_REQ_COMPRESS, U32(compress)));
    if (options) ok = ok && c->Write(Frame(TAV_RUVE_REQ_OPTIONS, U32(options)));
    ok = ok && c->Write(Frame(TAV_RUVE_REQ_POLICY, U32(TAV_POLICY_MIN_GAP)));
    for (const auto &e : entries) ok = ok && c->Write(Frame(TAV_RUVE_REQ_TWIND, e));
    return ok && c->Write(Frame(RUVE_TYPE_NULL, U32(0)));
}

/* Connects, shakes hands and asks for `spec` in real time from its newest sample on. */
inline bool StartRealTimeStream(RawClient *c, int port, const char *spec)
{
    return c->Connect(port) && c->Handshake() &&
           SendRequest(c, {Twind(spec, TAV_NEWEST_TIME, TAV_KEEPUP_TIME)});
}

}  // namespace server_test

#endif /* SERVER_TEST_UTIL_H */
