/* The feed: connections to the server one after the other, the handshake of each, and the
 * packets that follow. Every wait is cut into slices of kSliceMs so that a stop is seen at
 * once; every wait has a bound of its own (SEEDLINK_PARAMS). */
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "heli_internal.h"
#include "seedlink_internal.h"
#include "util.h"

namespace {

constexpr int kSliceMs = 100;
constexpr size_t kMaxLine = 512;
constexpr int kMaxSelectors = 1000;
constexpr size_t kPacketLen = SEEDLINK_HEADER_LEN + SEEDLINK_RECLEN;

UINT64 NowMs()
{
    return utilMonotonicMsec();
}

std::string Printable(const std::string &s)
{
    std::string out;
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7f) {
            out += (char) c;
        } else {
            char buf[8];
            snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
    }
    return out;
}

/* Seconds since 1970 as the begin time of DATA: YYYY,MM,DD,hh,mm,ss. */
std::string BeginTime(REAL64 t)
{
    time_t secs = (time_t) t;
    struct tm tm;
    gmtime_r(&secs, &tm);
    char buf[64];
    snprintf(buf, sizeof buf, "%04d,%02d,%02d,%02d,%02d,%02d", tm.tm_year + 1900, tm.tm_mon + 1,
             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

enum class Wait { Ready, Timeout, Stopped, Closed };

}  // namespace

struct seedlink {
    std::string host;
    int port = SEEDLINK_DEFAULT_PORT;
    std::vector<SEEDLINK_SELECTOR> selectors;
    std::string state_path;
    SEEDLINK_PARAMS params = SEEDLINK_DEFAULT_PARAMS;
    LOGIO *lp = NULL;
    std::atomic<bool> stop{false};
    std::atomic<UINT64> connections{0}, stored{0}, repeated{0}, refused{0};
    sl::Positions positions;
    bool dirty = false;
    UINT64 written_ms = 0;
    bool state_failed = false;
    bool failing = false;          /* the last connection stored nothing */
};

namespace {

/* One connection to the server. */
class Connection {
public:
    Connection(SEEDLINK *sl, SEEDLINK_STORE store, void *arg) : sl_(sl), store_(store), arg_(arg) {}
    /* Connects, shakes hands and reads packets until the connection ends; TRUE when a record
     * was stored (the pause before the next connection starts again from its least). */
    bool Run();

private:
    bool Connect();
    bool Handshake();
    bool HandshakeMulti();
    bool HandshakeUni();
    bool Command(const std::string &cmd, std::string *answer);
    bool Send(const std::string &cmd);
    Wait Fill(size_t need, UINT64 deadline);
    Wait ReadLine(UINT64 deadline, std::string *line);
    bool Stream();
    bool TakePacket(const UINT8 *packet);
    std::string DataCommand(const std::string &key) const;
    void Refuse(const std::string &kind, const std::string &what);
    void Note(const std::string &kind, const std::string &what);
    void Consume(size_t n) { in_.erase(in_.begin(), in_.begin() + (long) n); }

    SEEDLINK *sl_;
    SEEDLINK_STORE store_;
    void *arg_;
    heli::Fd fd_;
    std::vector<UINT8> in_;
    UINT64 last_rx_ = 0;
    std::set<std::string> said_;   /* kinds of message logged on this connection */
    bool multi_ = false;
    bool took_ = false;
    UINT64 stored_ = 0, refused_ = 0;
};

void Connection::Refuse(const std::string &kind, const std::string &what)
{
    ++sl_->refused;
    ++refused_;
    if (said_.insert(kind).second)
        logioMsg(sl_->lp, LOG_INFO, "seedlink %s:%d: refused %s", sl_->host.c_str(), sl_->port,
                 what.c_str());
}

void Connection::Note(const std::string &kind, const std::string &what)
{
    if (said_.insert(kind).second)
        logioMsg(sl_->lp, LOG_INFO, "seedlink %s:%d: %s", sl_->host.c_str(), sl_->port, what.c_str());
}

bool Connection::Connect()
{
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *res = NULL;
    std::string port = std::to_string(sl_->port);
    int rc = getaddrinfo(sl_->host.c_str(), port.c_str(), &hints, &res);
    if (rc != 0) {
        errno = ENOENT;
        return false;
    }
    bool ok = false;
    for (struct addrinfo *ai = res; ai != NULL && !ok && !sl_->stop.load(); ai = ai->ai_next) {
        fd_.Reset(socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!fd_.ok()) continue;
        if (connect(fd_.get(), ai->ai_addr, ai->ai_addrlen) == 0) {
            ok = true;
            break;
        }
        if (errno != EINPROGRESS) continue;
        UINT64 deadline = NowMs() + sl_->params.connect_ms;
        while (!sl_->stop.load() && NowMs() < deadline) {
            struct pollfd pfd = {fd_.get(), POLLOUT, 0};
            int n = poll(&pfd, 1, kSliceMs);
            if (n < 0 && errno != EINTR) break;
            if (n <= 0) continue;
            int err = 0;
            socklen_t len = sizeof err;
            getsockopt(fd_.get(), SOL_SOCKET, SO_ERROR, &err, &len);
            ok = err == 0;
            errno = err;
            break;
        }
        if (!ok && errno == 0) errno = ETIMEDOUT;
    }
    freeaddrinfo(res);
    if (ok) {
        int one = 1;
        setsockopt(fd_.get(), SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
        setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    return ok;
}

bool Connection::Send(const std::string &cmd)
{
    std::string line = cmd + "\r\n";
    size_t done = 0;
    UINT64 deadline = NowMs() + sl_->params.answer_ms;
    while (done < line.size()) {
        ssize_t n = send(fd_.get(), line.data() + done, line.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += (size_t) n;
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
        if (sl_->stop.load() || NowMs() >= deadline) return false;
        struct pollfd pfd = {fd_.get(), POLLOUT, 0};
        poll(&pfd, 1, kSliceMs);
    }
    return true;
}

/* Reads until `need` bytes are buffered or the deadline passes. */
Wait Connection::Fill(size_t need, UINT64 deadline)
{
    while (in_.size() < need) {
        if (sl_->stop.load()) return Wait::Stopped;
        UINT64 now = NowMs();
        if (now >= deadline) return Wait::Timeout;
        struct pollfd pfd = {fd_.get(), POLLIN, 0};
        int n = poll(&pfd, 1, (int) std::min<UINT64>(kSliceMs, deadline - now));
        if (n < 0 && errno != EINTR) return Wait::Closed;
        if (n <= 0) continue;
        UINT8 buf[4096];
        ssize_t got = recv(fd_.get(), buf, sizeof buf, 0);
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (got <= 0) return Wait::Closed;
        in_.insert(in_.end(), buf, buf + got);
        last_rx_ = NowMs();
    }
    return Wait::Ready;
}

Wait Connection::ReadLine(UINT64 deadline, std::string *line)
{
    for (;;) {
        auto nl = std::find(in_.begin(), in_.end(), (UINT8) '\n');
        if (nl != in_.end()) {
            line->assign(in_.begin(), nl);
            Consume((size_t) (nl - in_.begin()) + 1);
            if (!line->empty() && line->back() == '\r') line->pop_back();
            return Wait::Ready;
        }
        if (in_.size() > kMaxLine) {
            line->assign(in_.begin(), in_.begin() + 64);
            return Wait::Closed;
        }
        Wait w = Fill(in_.size() + 1, deadline);
        if (w != Wait::Ready) return w;
    }
}

/* Sends a command and reads its one-line answer; FALSE when none came. */
bool Connection::Command(const std::string &cmd, std::string *answer)
{
    if (!Send(cmd)) {
        Note("send", "cannot send " + cmd + ": " + strerror(errno));
        return false;
    }
    Wait w = ReadLine(NowMs() + sl_->params.answer_ms, answer);
    if (w == Wait::Ready) return true;
    if (w == Wait::Timeout) Note("answer", "no answer to " + cmd);
    if (w == Wait::Closed) Note("answer", "connection lost waiting for the answer to " + cmd);
    return false;
}

std::string Connection::DataCommand(const std::string &key) const
{
    auto at = sl_->positions.find(key);
    if (at == sl_->positions.end()) return "DATA";
    char seq[16];
    snprintf(seq, sizeof seq, "%06X", at->second.seqno);
    return std::string("DATA ") + seq + " " + BeginTime(at->second.start);
}

bool Connection::HandshakeMulti()
{
    /* The stations in the order the selectors name them, each with its patterns. */
    std::vector<std::pair<std::string, std::vector<std::string>>> stations;
    for (const SEEDLINK_SELECTOR &s : sl_->selectors) {
        std::string key = sl::StationKey(s.net, s.sta);
        auto it = std::find_if(stations.begin(), stations.end(),
                               [&](const auto &p) { return p.first == key; });
        if (it == stations.end()) {
            stations.push_back({key, {}});
            it = stations.end() - 1;
        }
        std::string pat = sl::SelectPattern(s);
        if (std::find(it->second.begin(), it->second.end(), pat) == it->second.end())
            it->second.push_back(pat);
    }
    int accepted = 0;
    for (const auto &[key, patterns] : stations) {
        size_t dot = key.find('.');
        std::string answer;
        std::string cmd = "STATION " + key.substr(dot + 1) + " " + key.substr(0, dot);
        if (!Command(cmd, &answer)) return false;
        if (answer != "OK") {
            Refuse("station " + key, "station " + key + ": the server answered \"" +
                                         Printable(answer) + "\" to " + cmd);
            continue;
        }
        for (const std::string &pat : patterns) {
            if (!Command("SELECT " + pat, &answer)) return false;
            if (answer != "OK")
                Refuse("select " + key + pat, "selector " + pat + " of " + key +
                                                  ": the server answered \"" + Printable(answer) + "\"");
        }
        std::string data = DataCommand(key);
        if (!Command(data, &answer)) return false;
        if (answer != "OK") {
            Refuse("data " + key, "station " + key + ": the server answered \"" +
                                      Printable(answer) + "\" to " + data);
            continue;
        }
        ++accepted;
    }
    if (accepted == 0) {
        Note("none", "the server accepted none of the stations");
        return false;
    }
    return Send("END");
}

bool Connection::HandshakeUni()
{
    std::vector<std::string> patterns;
    for (const SEEDLINK_SELECTOR &s : sl_->selectors) {
        std::string pat = sl::SelectPattern(s);
        if (std::find(patterns.begin(), patterns.end(), pat) == patterns.end())
            patterns.push_back(pat);
    }
    for (const std::string &pat : patterns) {
        std::string answer;
        if (!Command("SELECT " + pat, &answer)) return false;
        if (answer != "OK")
            Refuse("select " + pat, "selector " + pat + ": the server answered \"" +
                                        Printable(answer) + "\"");
    }
    /* One station, so one position: the newest of those kept. */
    std::string key;
    REAL64 newest = -1.0;
    for (const SEEDLINK_SELECTOR &s : sl_->selectors) {
        auto at = sl_->positions.find(sl::StationKey(s.net, s.sta));
        if (at != sl_->positions.end() && at->second.end > newest) {
            newest = at->second.end;
            key = at->first;
        }
    }
    return Send(key.empty() ? "DATA" : DataCommand(key));
}

bool Connection::Handshake()
{
    std::string first, second;
    if (!Send("HELLO")) return false;
    UINT64 deadline = NowMs() + sl_->params.answer_ms;
    if (ReadLine(deadline, &first) != Wait::Ready || ReadLine(deadline, &second) != Wait::Ready) {
        Refuse("hello", "the answer to HELLO: \"" + Printable(first) + "\" is not two lines");
        return false;
    }
    sl::Hello hello;
    if (!sl::ParseHello(first.data(), first.size(), &hello)) {
        Refuse("hello", "the answer to HELLO: \"" + Printable(first) + "\" names no SeedLink server");
        return false;
    }
    multi_ = hello.multi;
    logioMsg(sl_->lp, LOG_DEBUG, "seedlink %s:%d: %s (%s mode)", sl_->host.c_str(), sl_->port,
             hello.id.c_str(), multi_ ? "multi-station" : "uni-station");
    return multi_ ? HandshakeMulti() : HandshakeUni();
}

void WriteStateIfDue(SEEDLINK *sl, bool now)
{
    if (!sl->dirty) return;
    UINT64 t = NowMs();
    if (!now && t - sl->written_ms < sl->params.state_ms) return;
    sl->written_ms = t;
    if (sl::WriteState(sl->state_path, sl->positions)) {
        sl->dirty = false;
        sl->state_failed = false;
    } else if (!sl->state_failed) {
        sl->state_failed = true;
        logioMsg(sl->lp, LOG_ERR, "seedlink: cannot write the state file %s: %s",
                 sl->state_path.c_str(), strerror(errno));
    }
}

bool Connection::TakePacket(const UINT8 *packet)
{
    sl::Checked c = sl::CheckPacket(packet, sl_->selectors, sl_->positions);
    switch (c.verdict) {
      case sl::Verdict::Take: break;
      case sl::Verdict::Repeat: ++sl_->repeated; return true;
      case sl::Verdict::NotData:
        logioMsg(sl_->lp, LOG_DEBUG, "seedlink: skipped %s", c.what.c_str());
        return true;
      case sl::Verdict::Garbage: Refuse("garbage", c.what); return false;
      case sl::Verdict::BadRecord: Refuse("bad record", c.what); return true;
      case sl::Verdict::NotSelected: Refuse("not selected", c.what); return true;
      case sl::Verdict::GoesBack: Refuse("goes back", c.what); return true;
    }
    const SEEDLINK_RECORD &r = c.rec;
    std::string key = sl::StationKey(r.name.net, r.name.sta);
    char seq[16];
    snprintf(seq, sizeof seq, "%06X", r.seqno);
    if (c.renumbered) Note("renumbered " + key, "sequence numbers of " + key + " started again at " + seq);
    if (c.jump) Note("jump " + key, "sequence numbers of " + key + " jump to " + seq +
                                        " (records between were not sent)");
    if (!store_(arg_, &r)) {
        Note("store", std::string("record ") + seq + " of " + key + " could not be stored");
        /* Without a position the next connection would start with new records only: take
         * the one before this as the position, so that this one is asked for again. */
        if (sl_->positions.count(key) == 0)
            sl_->positions[key] = {(r.seqno - 1) & (SEEDLINK_SEQ_MODULUS - 1), r.start - 1e-6, r.start};
        return false;
    }
    sl::Position &p = sl_->positions[key];
    p.seqno = r.seqno;
    p.start = r.start;
    p.end = std::max(p.end, r.end);
    sl_->dirty = true;
    ++sl_->stored;
    ++stored_;
    took_ = true;
    WriteStateIfDue(sl_, false);
    return true;
}

/* Packets until the connection ends or fails. */
bool Connection::Stream()
{
    UINT64 keepalive_sent = 0;
    bool first = true;
    for (;;) {
        /* The first byte of the next packet, keeping the link alive while the server is
         * quiet. */
        while (in_.empty()) {
            UINT64 now = NowMs();
            if (now - last_rx_ >= sl_->params.idle_ms) {
                Note("idle", "nothing from the server for " +
                                 std::to_string(sl_->params.idle_ms / 1000) + " s");
                return false;
            }
            if (now - last_rx_ >= sl_->params.keepalive_ms &&
                now - keepalive_sent >= sl_->params.keepalive_ms) {
                if (!Send("INFO ID")) return false;
                keepalive_sent = now;
            }
            UINT64 beat = std::max(last_rx_, keepalive_sent) + sl_->params.keepalive_ms;
            Wait w = Fill(1, std::min({last_rx_ + sl_->params.idle_ms, beat, now + kSliceMs * 5}));
            if (w == Wait::Stopped) return false;
            if (w == Wait::Closed) {
                Note("closed", "the server closed the connection");
                return false;
            }
        }
        UINT64 rest = NowMs() + sl_->params.stall_ms;
        if (in_[0] == 'E' || (in_[0] == 'O' && first)) {
            std::string line;
            Wait w = ReadLine(rest, &line);
            if (w == Wait::Ready && line == "OK") continue;
            if (w == Wait::Ready && line.rfind("ERROR", 0) == 0) {
                Refuse("error", "the stream: the server answered \"" + Printable(line) + "\"");
                return false;
            }
            if (w == Wait::Ready && line == "END") {
                Note("end", "the server ended the stream");
                return false;
            }
            if (w == Wait::Stopped) return false;
            if (line.rfind("END", 0) == 0 && w == Wait::Closed) {
                Note("end", "the server ended the stream");
                return false;
            }
            Refuse("garbage", "bytes \"" + Printable(line.substr(0, 32)) + "\" where a packet was due");
            return false;
        }
        Wait w = Fill(kPacketLen, rest);
        if (w != Wait::Ready) {
            if (w == Wait::Stopped) return false;
            if (in_.size() >= SEEDLINK_HEADER_LEN && in_[0] == 'S' && in_[1] == 'L' &&
                !sl::IsInfoHeader(in_.data()) && w == Wait::Timeout) {
                Refuse("stall", "a packet cut off: " + std::to_string(in_.size()) + " of " +
                                    std::to_string(kPacketLen) + " bytes, then nothing for " +
                                    std::to_string(sl_->params.stall_ms / 1000) + " s");
            } else if (w == Wait::Timeout) {
                Refuse("stall", "a packet cut off after " + std::to_string(in_.size()) + " bytes");
            } else {
                Note("closed", "the server closed the connection inside a packet (" +
                                   std::to_string(in_.size()) + " bytes)");
            }
            return false;
        }
        first = false;
        if (sl::IsInfoHeader(in_.data())) {
            Consume(kPacketLen);
            continue;
        }
        if (!TakePacket(in_.data())) return false;
        Consume(kPacketLen);
    }
}

bool Connection::Run()
{
    if (!Connect()) {
        /* Said once per outage: the pauses between attempts grow to a minute. */
        if (!sl_->failing)
            logioMsg(sl_->lp, LOG_INFO, "seedlink %s:%d: cannot connect: %s", sl_->host.c_str(),
                     sl_->port, errno == ENOENT ? "host name not resolved" : strerror(errno));
        return false;
    }
    last_rx_ = NowMs();
    if (!Handshake()) return false;
    ++sl_->connections;
    logioMsg(sl_->lp, LOG_INFO, "seedlink %s:%d: connected, %s mode", sl_->host.c_str(),
             sl_->port, multi_ ? "multi-station" : "uni-station");
    last_rx_ = NowMs();
    Stream();
    if (!sl_->stop.load()) Send("BYE");
    WriteStateIfDue(sl_, true);
    logioMsg(sl_->lp, LOG_INFO, "seedlink %s:%d: connection ended, %llu records stored, %llu refused",
             sl_->host.c_str(), sl_->port, (unsigned long long) stored_, (unsigned long long) refused_);
    return took_;
}

void Copy(char *why, size_t whylen, const std::string &text)
{
    if (why != NULL && whylen > 0) snprintf(why, whylen, "%s", text.c_str());
}

}  // namespace

SEEDLINK *seedlinkCreate(const char *host, int port, const char *streams, const char *state_path,
                         const SEEDLINK_PARAMS *params, LOGIO *lp, char *why, size_t whylen)
{
    if (host == NULL || *host == '\0' || port < 1 || port > 65535 || state_path == NULL ||
        *state_path == '\0') {
        Copy(why, whylen, "a host, a port from 1 to 65535 and a state file are needed");
        errno = EINVAL;
        return NULL;
    }
    std::vector<SEEDLINK_SELECTOR> selectors(kMaxSelectors);
    int n = seedlinkParseStreams(streams, selectors.data(), kMaxSelectors, why, whylen);
    if (n < 0) return NULL;
    selectors.resize((size_t) n);
    auto sl = std::make_unique<seedlink>();
    std::string reason;
    if (!sl::ReadState(state_path, &sl->positions, &reason)) {
        Copy(why, whylen, reason);
        errno = EIO;
        return NULL;
    }
    sl->host = host;
    sl->port = port;
    sl->selectors = std::move(selectors);
    sl->state_path = state_path;
    if (params != NULL) sl->params = *params;
    sl->lp = lp;
    return sl.release();
}

VOID seedlinkRun(SEEDLINK *sl, SEEDLINK_STORE store, void *arg)
{
    if (sl == NULL || store == NULL) return;
    UINT32 pause = sl->params.pause_min_ms;
    bool &failing = sl->failing;
    while (!sl->stop.load()) {
        Connection connection(sl, store, arg);
        bool took = connection.Run();
        if (sl->stop.load()) break;
        if (took) {
            pause = sl->params.pause_min_ms;
            failing = false;
        }
        if (!failing) {
            logioMsg(sl->lp, LOG_INFO, "seedlink %s:%d: connecting again in %.1f s (pauses grow to %.0f s)",
                     sl->host.c_str(), sl->port, pause / 1000.0, sl->params.pause_max_ms / 1000.0);
        }
        failing = !took;
        UINT64 until = NowMs() + pause;
        while (!sl->stop.load() && NowMs() < until) {
            struct timespec ts = {0, kSliceMs * 1000000L};
            nanosleep(&ts, NULL);
        }
        pause = std::min(sl->params.pause_max_ms, std::max<UINT32>(1, pause) * 2);
    }
    WriteStateIfDue(sl, true);
}

VOID seedlinkStop(SEEDLINK *sl)
{
    if (sl != NULL) sl->stop.store(true);
}

VOID seedlinkStats(SEEDLINK *sl, SEEDLINK_STATS *stats)
{
    if (sl == NULL || stats == NULL) return;
    stats->connections = sl->connections.load();
    stats->stored = sl->stored.load();
    stats->repeated = sl->repeated.load();
    stats->refused = sl->refused.load();
}

SEEDLINK *seedlinkClose(SEEDLINK *sl)
{
    if (sl != NULL) {
        WriteStateIfDue(sl, true);
        delete sl;
    }
    return NULL;
}
