#include "ruve_test_support.h"

namespace ruvetest {

TestServer::TestServer(Script script, int connections, int port, int rcvbuf)
    : server(std::move(script), connections, port, rcvbuf)
{
    if (!server.ok()) ADD_FAILURE() << "test server cannot listen: " << strerror(errno);
}

bool WriteAll(int fd, const Bytes &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        struct pollfd pfd = {fd, POLLOUT, 0};
        if (poll(&pfd, 1, (int) SERVER_TIMEO_MSEC) <= 0) return false;
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) return false;
        done += (size_t) n;
    }
    return true;
}

bool ReadExactly(int fd, Bytes &out, size_t n, int msec)
{
    out.assign(n, 0);
    size_t done = 0;
    while (done < n) {
        struct pollfd pfd = {fd, POLLIN, 0};
        if (poll(&pfd, 1, msec) <= 0) return false;
        ssize_t got = read(fd, out.data() + done, n - done);
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (got <= 0) return false;
        done += (size_t) got;
    }
    return true;
}

void WaitForClose(int fd, int msec)
{
    auto start = std::chrono::steady_clock::now();
    UINT8 scratch[4096];
    while (ElapsedMsec(start) < msec) {
        struct pollfd pfd = {fd, POLLIN, 0};
        if (poll(&pfd, 1, 20) <= 0) continue;
        ssize_t got = read(fd, scratch, sizeof(scratch));
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) return;
    }
}

void PutUINT32(Bytes &out, UINT32 value)
{
    out.push_back((UINT8) (value >> 24));
    out.push_back((UINT8) (value >> 16));
    out.push_back((UINT8) (value >> 8));
    out.push_back((UINT8) value);
}

Bytes FrameBytes(UINT32 seqno, UINT32 type, const Bytes &payload, UINT32 sigid, const Bytes &sig)
{
    Bytes out = {'R', 'U', 'V', 'E'};
    PutUINT32(out, seqno);
    PutUINT32(out, type);
    PutUINT32(out, (UINT32) payload.size());
    out.insert(out.end(), payload.begin(), payload.end());
    PutUINT32(out, sigid);
    PutUINT32(out, (UINT32) sig.size());
    out.insert(out.end(), sig.begin(), sig.end());
    return out;
}

Bytes U32(UINT32 value)
{
    Bytes out;
    PutUINT32(out, value);
    return out;
}

Bytes HandshakePayload(const std::vector<Param> &params, long count)
{
    Bytes out;
    PutUINT32(out, count < 0 ? (UINT32) params.size() : (UINT32) count);
    for (const auto &param : params) {
        PutUINT32(out, param.type);
        PutUINT32(out, (UINT32) param.value.size());
        out.insert(out.end(), param.value.begin(), param.value.end());
    }
    return out;
}

Bytes ShortHandshake(UINT32 pid, UINT32 timeo)
{
    return HandshakePayload({{RUVE_HSPARAM_PID, U32(pid)},
                             {RUVE_HSPARAM_TIMEO, U32(timeo)},
                             {RUVE_HSPARAM_SNDBUF, U32(0)},
                             {RUVE_HSPARAM_RCVBUF, U32(0)}});
}

RUVE *ServerAcceptWithReply(int fd, const Bytes &payload, UINT32 type)
{
    RUVE *srv = ruveOpenAccepted(fd, NULL, LogCapture::Instance().Quiet(), 0);
    if (srv == NULL) return NULL;
    srv->attr.at_timeo = SERVER_TIMEO_MSEC;

    UINT8 buf[RUVE_HANDSHAKE_BUFLEN];
    RUVE_FRAME frame;
    if (!ruveRecvFrame(srv, &frame, buf, sizeof(buf))) return ruveClose(srv);

    Bytes copy = payload;
    memset(&frame, 0, sizeof(frame));
    frame.payload.type = type;
    frame.payload.len = (UINT32) copy.size();
    frame.payload.data = copy.empty() ? NULL : copy.data();
    if (!ruveSendFrame(srv, &frame)) return ruveClose(srv);
    return srv;
}

RUVE_ATTR TestAttr(UINT32 maxerr)
{
    RUVE_ATTR attr = RUVE_DEFAULT_ATTR;
    attr.at_maxerr = maxerr;
    attr.at_wait = 50;
    return attr;
}

RUVE *ConnectClient(int port, const RUVE_ATTR &attr)
{
    RUVE *ruve = ruveOpen("127.0.0.1", port, &attr, LogCapture::Instance().Collecting(), 0);
    if (ruve == NULL) ADD_FAILURE() << "connect to test server failed: " << strerror(errno);
    return ruve;
}

long ElapsedMsec(std::chrono::steady_clock::time_point start)
{
    return (long) std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
        .count();
}

} // namespace ruvetest
