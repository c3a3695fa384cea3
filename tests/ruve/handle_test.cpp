/* The handle and its attributes, error levels, accessors, statistics, alerts and the traffic
 * log. */
#include <fstream>
#include <sstream>

#include "ruve_test_support.h"

using namespace ruvetest;

namespace {

using HandleTest = LogTest;

// The struct is zeroed before ruveInitHandle fills it, and no connection is made: a handle from
// here still has sd -1. The caller ends it with ruveClose. A NULL attr selects the default
// attributes.
RUVE *NewHandle(const char *server, const RUVE_ATTR *attr)
{
    RUVE *ruve = (RUVE *) calloc(1, sizeof(RUVE));
    ruveInitHandle(ruve, server, 39136, attr, LogCapture::Instance().Collecting(), 0);
    return ruve;
}

std::string PrintAttr(const RUVE_ATTR &attr)
{
    char *text = NULL;
    size_t size = 0;
    // The stream allocates the buffer itself and sets text and size only on a flush or close, so
    // fclose has to come before the string is built. The buffer then belongs to the caller, hence
    // the free.
    FILE *fp = open_memstream(&text, &size);
    ruvePrintAttr(fp, &attr);
    fclose(fp);
    std::string out(text, size);
    free(text);
    return out;
}

// Newlines are dropped, and a file that cannot be opened gives an empty vector rather than an
// error.
std::vector<std::string> ReadLines(const std::string &path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

/* Bytes as the hex columns of a dump line, and as its character column. */
std::string HexColumns(const Bytes &bytes)
{
    std::string out;
    // Room for a space, two hex digits and the terminating NUL; a UINT8 never needs more digits.
    char cell[4];
    for (UINT8 byte : bytes) {
        snprintf(cell, sizeof(cell), " %02x", byte);
        out += cell;
    }
    return out;
}

// Bytes outside 0x20 to 0x7e become a dot, so 00 00 00 34 gives "...4".
std::string Printable(const Bytes &bytes)
{
    std::string out;
    for (UINT8 byte : bytes) out += (byte >= 0x20 && byte <= 0x7e) ? (char) byte : '.';
    return out;
}

/* Header lines begin with a local time stamp "%Y:%j-%H:%M:%S" and ": ". */
const std::string TSTAMP_LEAD = "yyyy:ddd-hh:mm:ss: ";

// A letter in the pattern stands for one digit and every other character must match itself. Only
// the form is checked, not the range of the numbers. A dump line such as "00000000 52" fails at
// index 4, where the pattern wants a colon.
bool HasTimeStamp(const std::string &line)
{
    if (line.size() < TSTAMP_LEAD.size()) return false;
    for (size_t i = 0; i < TSTAMP_LEAD.size(); ++i) {
        char pattern = TSTAMP_LEAD[i];
        bool digit = line[i] >= '0' && line[i] <= '9';
        if (isalpha((unsigned char) pattern) ? !digit : line[i] != pattern) return false;
    }
    return true;
}

} // namespace

/* Guards the 30-second floor of the time-out and the 1023-character cut of the name. */
TEST_F(HandleTest, InitAppliesFloorAndCutsName)
{
    // 29999 and 30000 sit on either side of the floor: the first three values come back as 30000,
    // the last two unchanged.
    for (UINT32 asked : {0u, 5000u, 29999u, 30000u, 45000u}) {
        RUVE_ATTR attr = RUVE_DEFAULT_ATTR;
        attr.at_timeo = asked;
        RUVE *ruve = NewHandle("host", &attr);
        EXPECT_EQ(ruveGetTimeoutInterval(ruve), asked < 30000 ? 30000u : asked) << asked;
        ruveClose(ruve);
    }
    // One character too long on purpose: the first 1023 must be kept whole and the full 1024 must
    // lose just the last, so both handles end up with the same name.
    std::string name(1024, 'n');
    RUVE *ruve = NewHandle(name.substr(0, 1023).c_str(), NULL);
    EXPECT_EQ(std::string(ruve->peer.name), name.substr(0, 1023));
    ruveClose(ruve);
    ruve = NewHandle(name.c_str(), NULL);
    EXPECT_EQ(std::string(ruve->peer.name), name.substr(0, 1023));

    /* A fresh handle: no socket, no identity, defaults, seqno 0, counters zero. */
    EXPECT_EQ(ruve->sd, -1);
    EXPECT_EQ(std::string(ruvePeerIdent(ruve)), "");
    EXPECT_EQ(ruveGetStartTime(ruve), 0);
    EXPECT_EQ(ruveGetMaxError(ruve), (UINT32) RUVE_LEVEL_NONFATAL);
    EXPECT_EQ(ruveGetRetryInterval(ruve), 10000u);
    EXPECT_TRUE(ruveGetRetry(ruve));
    EXPECT_FALSE(ruveGetDisabled(ruve));
    EXPECT_EQ(ruve->seqno, 0u);
    RUVE_STATS stats;
    ASSERT_NE(ruveGetRecvStats(ruve, &stats), nullptr);
    EXPECT_EQ(stats.nframe, 0u);
    // The statistics carry a pointer to the handle's mutex, not a lock of their own, and the
    // caller's copy points there too.
    EXPECT_EQ(stats.mutex, &ruve->mutex);

    /* Closing a handle that never connected logs with the empty identity. */
    EXPECT_EQ(ruveClose(ruve), nullptr);
    EXPECT_TRUE(log.Has(": ruveClose: connection closed"));
    EXPECT_EQ(ruveClose(NULL), nullptr);
    EXPECT_EQ(ruveFree(NULL), nullptr);
}

TEST_F(HandleTest, PrintAttrOfDefaults)
{
    // The comparison is exact, down to the padding before each equals sign. With the defaults no
    // line for the traffic log path is printed.
    EXPECT_EQ(PrintAttr(RUVE_DEFAULT_ATTR),
              "Socket I/O timeout, msecs (at_timeo)  = 30000\n"
              "TCP/IP transmit buffer    (at_sndbuf) = 0\n"
              "TCP/IP receive  buffer    (at_rcvbuf) = 0\n"
              "I/O error tolerance       (at_maxerr) = NON-FATAL\n"
              "Retry flag                (at_retry)  = TRUE\n"
              "Retry interval, msecs     (at_wait)   = 10000\n");
}

TEST_F(HandleTest, ErrorLevelsAndTheirTexts)
{
    // Interrupted calls and network or host trouble count as transient. The other codes tried,
    // error 0 among them, are fatal; no row expects NONE or NONFATAL.
    struct {
        int error;
        int level;
    } levels[] = {{0, RUVE_LEVEL_FATAL},           {EINTR, RUVE_LEVEL_TRANSIENT},
                  {ENETDOWN, RUVE_LEVEL_TRANSIENT}, {ENETUNREACH, RUVE_LEVEL_TRANSIENT},
                  {ENETRESET, RUVE_LEVEL_TRANSIENT}, {ECONNRESET, RUVE_LEVEL_TRANSIENT},
                  {ETIMEDOUT, RUVE_LEVEL_TRANSIENT}, {ECONNREFUSED, RUVE_LEVEL_TRANSIENT},
                  {EHOSTDOWN, RUVE_LEVEL_TRANSIENT}, {EHOSTUNREACH, RUVE_LEVEL_TRANSIENT},
                  {EPROTO, RUVE_LEVEL_FATAL},       {EPIPE, RUVE_LEVEL_FATAL},
                  {ENOTSUP, RUVE_LEVEL_FATAL}};
    for (const auto &entry : levels) EXPECT_EQ(ruveErrorLevel(entry.error), entry.level) << entry.error;

    EXPECT_STREQ(ruveMaxerrString(RUVE_LEVEL_NONE), "NONE");
    EXPECT_STREQ(ruveMaxerrString(RUVE_LEVEL_TRANSIENT), "TRANSIENT");
    EXPECT_STREQ(ruveMaxerrString(RUVE_LEVEL_NONFATAL), "NON-FATAL");
    EXPECT_STREQ(ruveMaxerrString(RUVE_LEVEL_FATAL), "FATAL");
    EXPECT_STREQ(ruveMaxerrString(4), "UNKNOWN?");
    // A missing handle gives the text "NULL", unlike a fresh handle, whose identity is empty.
    EXPECT_STREQ(ruvePeerIdent(NULL), "NULL");
}

TEST_F(HandleTest, AccessorsOnNullHandle)
{
    RUVE_ATTR attr;
    RUVE_STATS stats;
    // The accessor runs while the arguments are evaluated, so errno is already set when the body
    // looks at it. Clearing it at the end makes the next accessor set it anew instead of passing
    // on a leftover EINVAL.
    auto einval = [](auto value, auto expected) {
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(value, expected);
        errno = 0;
    };
    errno = 0;
    // Zero is also what a handle that never connected reports, so only errno tells the two apart.
    // The send and receive time stamps return -1 instead.
    einval(ruveGetStartTime(NULL), (time_t) 0);
    einval(ruveGetSendError(NULL), -1);
    einval(ruveGetSendTstamp(NULL), (time_t) -1);
    einval(ruveGetRecvError(NULL), -1);
    einval(ruveGetRecvStatus(NULL), -1);
    einval(ruveGetRecvTstamp(NULL), (time_t) -1);
    einval(ruveGetDebug(NULL), 0);
    // The unsigned getters signal failure with the largest UINT32, the unsigned form of -1.
    einval(ruveGetTimeoutInterval(NULL), 0xFFFFFFFFu);
    einval(ruveGetRetryInterval(NULL), 0xFFFFFFFFu);
    einval(ruveGetMaxError(NULL), 0xFFFFFFFFu);
    einval(ruveGetRetry(NULL), (BOOL) FALSE);
    einval(ruveGetDisabled(NULL), (BOOL) FALSE);
    einval(ruveGetAttr(NULL, &attr), (RUVE_ATTR *) NULL);
    einval(ruveGetRecvStats(NULL, &stats), (RUVE_STATS *) NULL);
    einval(ruveGetSendStats(NULL, &stats), (RUVE_STATS *) NULL);

    RUVE *ruve = NewHandle("host", NULL);
    // A valid handle with no destination is refused in the same way as a missing handle.
    einval(ruveGetAttr(ruve, NULL), (RUVE_ATTR *) NULL);
    EXPECT_EQ(ruveGetAttr(ruve, &attr), &attr);
    EXPECT_EQ(attr.at_wait, 10000u);
    ruveClose(ruve);
}

/* Guards the statistics arithmetic: mean truncated, min and max, empty payloads counting,
 * and a true standard deviation. */
TEST_F(HandleTest, FrameStatistics)
{
    MUTEX mutex;
    MUTEX_INIT(&mutex);
    // Expected values are truncated, not rounded. For 10, 20, 30 the variance is 1400/3 - 400 =
    // 66.7 and its root 8.16 gives 8; dividing by n - 1 would give 10. For 1, 2 the deviation is
    // 0.5, hence 0; working from the truncated mean 1 would give 1.22 and so 1. In 5, 0 the zero
    // must count as a real minimum.
    struct Case {
        std::vector<UINT32> lens;
        UINT32 avelen, maxlen, minlen, stddev;
        UINT64 sumlen;
    } cases[] = {
        {{10, 20, 30}, 20, 30, 10, 8, 60},
        {{1, 2}, 1, 2, 1, 0, 3},
        {{5, 0}, 2, 5, 0, 2, 5},
        {{7}, 7, 7, 7, 0, 7},
    };
    for (const auto &c : cases) {
        RUVE_STATS stats;
        ruveInitStats(&stats, &mutex);
        for (UINT32 len : c.lens) ruveUpdateFrameStats(&stats, len, FALSE);
        EXPECT_EQ(stats.nframe, c.lens.size());
        EXPECT_EQ(stats.sumlen, c.sumlen);
        EXPECT_EQ(stats.avelen, c.avelen);
        EXPECT_EQ(stats.maxlen, c.maxlen);
        EXPECT_EQ(stats.minlen, c.minlen);
        EXPECT_EQ(stats.stddev, c.stddev);
    }
    RUVE_STATS stats;
    ruveInitStats(&stats, &mutex);
    // The last argument says whether the caller already holds the mutex: FALSE here, TRUE between
    // the lock and unlock below. Both ways add to the same counter, 24 + 100 = 124.
    ruveIncrByteCounter(&stats, 24, FALSE);
    MUTEX_LOCK(&mutex);
    ruveIncrByteCounter(&stats, 100, TRUE);
    MUTEX_UNLOCK(&mutex);
    EXPECT_EQ(stats.nbyte, 124u);
    MUTEX_DESTROY(&mutex);
}

TEST_F(HandleTest, AlertTextsAndCauseCodes)
{
    EXPECT_STREQ(ruveAlertString(0), "no error");
    EXPECT_STREQ(ruveAlertString(2), "request complete");
    // 11 is the last code tried that has its own text; 12 falls back to the number. The largest
    // UINT32 must print unsigned, not as -1.
    EXPECT_STREQ(ruveAlertString(11), "unexpected frame data");
    EXPECT_STREQ(ruveAlertString(12), "alert code 12");
    EXPECT_STREQ(ruveAlertString(4294967295u), "alert code 4294967295");

    // The cause is in network byte order: these bytes mean 2, while a plain little-endian read
    // would give 33554432.
    UINT8 payload[4] = {0, 0, 0, 2};
    RUVE_FRAME frame;
    memset(&frame, 0, sizeof(frame));
    frame.payload.type = RUVE_TYPE_ALERT;
    frame.payload.len = 4;
    frame.payload.data = payload;
    EXPECT_EQ(ruveAlertCauseCode(&frame), 2);

    // Each row spoils one property of the good frame above. The loop sets all three fields every
    // time, so no row inherits a fault from the one before.
    struct {
        const char *name;
        UINT32 type, len;
        UINT8 *data;
    } bad[] = {{"heartbeat", RUVE_TYPE_HEARTBEAT, 4, payload},
               {"no data", RUVE_TYPE_ALERT, 4, NULL},
               {"payload shorter than a cause", RUVE_TYPE_ALERT, 3, payload}};
    for (const auto &b : bad) {
        frame.payload.type = b.type;
        frame.payload.len = b.len;
        frame.payload.data = b.data;
        errno = 0;
        EXPECT_EQ(ruveAlertCauseCode(&frame), -1) << b.name;
        EXPECT_EQ(errno, EINVAL) << b.name;
    }
    errno = 0;
    EXPECT_EQ(ruveAlertCauseCode(NULL), -1);
    EXPECT_EQ(errno, EINVAL);
}

/* Guards the byte and frame counts over a real connection: the handshake is counted in each
 * direction (76 bytes, payload 52) and a received 100-byte payload adds 124 bytes. */
TEST_F(HandleTest, StatisticsCountWireBytes)
{
    TestServer server([](int fd, int) {
        RUVE *srv = ServerAcceptWithReply(fd, ShortHandshake());
        if (srv == NULL) return;
        Bytes payload(100, 'd');
        RUVE_FRAME frame;
        memset(&frame, 0, sizeof(frame));
        frame.payload.type = 2000;
        frame.payload.len = 100;
        frame.payload.data = payload.data();
        ruveSendFrame(srv, &frame);
        // Keeps the server's end open until the client has read its frame and closed.
        WaitForClose(srv->sd);
        ruveClose(srv);
    });
    RUVE *ruve = ConnectClient(server.Port());
    ASSERT_NE(ruve, nullptr);
    RUVE_STATS send, recv;
    ruveGetSendStats(ruve, &send);
    ruveGetRecvStats(ruve, &recv);
    // 76 is a 16-byte preamble, the 52-byte payload and an 8-byte signature preamble. The same 24
    // bytes of overhead turn a 100-byte payload into 124.
    EXPECT_EQ(send.nbyte, 76u);
    EXPECT_EQ(send.nframe, 1u);
    EXPECT_EQ(send.maxlen, 52u);
    EXPECT_EQ(recv.nbyte, 76u);

    UINT8 buf[128];
    RUVE_FRAME frame;
    ASSERT_TRUE(ruveRecvFrame(ruve, &frame, buf, sizeof(buf)));
    // The earlier copy is a snapshot and does not follow the handle, so it has to be fetched
    // again.
    ruveGetRecvStats(ruve, &recv);
    EXPECT_EQ(recv.nbyte, 76u + 124u);
    EXPECT_EQ(recv.nframe, 2u);
    EXPECT_EQ(recv.maxlen, 100u);
    EXPECT_EQ(recv.minlen, 52u);
    // The mean payload, (52 + 100) / 2; that it equals the handshake's 76 wire bytes is a
    // coincidence.
    EXPECT_EQ(recv.avelen, 76u);
    EXPECT_GT(ruveGetStartTime(ruve), 0);
    EXPECT_GT(ruveGetSendTstamp(ruve), 0);
    ruveClose(ruve);
}

/* Guards the traffic log: every part of every frame, handshakes included, gets a
 * time-stamped header line and a hex dump; a refused frame leaves its preamble. */
TEST_F(HandleTest, TrafficLogRecordsEveryFramePart)
{
    // The process id keeps test runs going on side by side from sharing one log file.
    std::string path = ::testing::TempDir() + "ruve_traffic_" + std::to_string(getpid()) + ".log";
    unlink(path.c_str());
    TestServer server([](int fd, int) {
        RUVE *srv = ServerAcceptWithReply(fd, ShortHandshake());
        if (srv == NULL) return;
        // Written as raw bytes, so the test picks the sequence number, 5, which must show up in
        // the last header.
        WriteAll(srv->sd, FrameBytes(5, 2000, Bytes(20, 'x')));
        WaitForClose(srv->sd);
        ruveClose(srv);
    });
    RUVE_ATTR attr = TestAttr();
    attr.at_dbgpath = (char *) path.c_str();
    RUVE *ruve = ConnectClient(server.Port(), attr);
    ASSERT_NE(ruve, nullptr);
    EXPECT_NE(ruve->attr.at_dbgpath, attr.at_dbgpath); /* the handle keeps its own copy */
    EXPECT_TRUE(log.Has("logging traffic to " + path));
    // Smaller than the 20-byte payload on its way, so the frame cannot be delivered.
    UINT8 buf[8];
    RUVE_FRAME frame;
    EXPECT_FALSE(ruveRecvFrame(ruve, &frame, buf, sizeof(buf)));
    // Both names are taken from the handle before it is closed. Handshake lines are logged under
    // the provisional "pid?@" name, since the peer's identity is not yet known; later frames use
    // the full one.
    std::string ident = ruvePeerIdent(ruve);
    std::string provisional = std::string("pid?@") + ruve->peer.name;
    ruveClose(ruve);

    std::vector<std::string> lines = ReadLines(path);
    unlink(path.c_str());
    std::vector<std::string> headers, dumps;
    for (const auto &line : lines) {
        // Headers and dumps are checked as two lists. Order within each is kept, but not which
        // dump followed which header.
        if (HasTimeStamp(line)) {
            headers.push_back(line.substr(TSTAMP_LEAD.size()));
        } else {
            dumps.push_back(line);
        }
    }
    // Eight zero bytes, then 24 spaces for the eight absent columns of three characters each, so
    // that the character column stays aligned.
    std::string sigdump = "00000000" + std::string(" 00") + " 00 00 00 00 00 00 00" + std::string(24, ' ') +
                          " | ........";
    std::vector<std::string> expect_headers = {
        "SEND preamble peer=" + provisional + " seqno=0 type=1 payload len=52",
        "SEND payload (52 bytes)",
        "SEND signature preamble peer=" + provisional + " seqno=0 id=0 len=0",
        "RECV preamble peer=" + provisional + " seqno=0 type=1 payload len=52",
        "RECV payload (52 bytes)",
        "RECV signature preamble peer=" + provisional + " seqno=0 id=0 len=0",
        "RECV preamble peer=" + ident + " seqno=5 type=2000 payload len=20",
    };
    EXPECT_EQ(headers, expect_headers);
    /* Per part: preamble 1 line, 52-byte payload 4 lines, signature preamble 1 line; twice;
     * then the refused frame's preamble. */
    ASSERT_EQ(dumps.size(), 2u * 6u + 1u);
    // The last four bytes are the payload length, 0x34 = 52, and 0x34 is also the character 4 that
    // ends the line.
    EXPECT_EQ(dumps[0], "00000000 52 55 56 45 00 00 00 00 00 00 00 01 00 00 00 34 | RUVE...........4");
    // Four 4-byte words fill this 16-byte line. It holds the sender's process id, so the expected
    // text is built at run time.
    EXPECT_EQ(dumps[1], "00000000" + HexColumns(U32(4)) + HexColumns(U32(RUVE_HSPARAM_PID)) + HexColumns(U32(4)) +
                            HexColumns(U32((UINT32) getpid())) + " | " + Printable(U32(4)) + "...." + "...." +
                            Printable(U32((UINT32) getpid())));
    EXPECT_EQ(dumps[5], sigdump);
    // 07 d0 is type 2000 and 14 is length 20. Nothing follows this line, as the payload was never
    // logged.
    EXPECT_EQ(dumps[12], "00000000 52 55 56 45 00 00 00 05 00 00 07 d0 00 00 00 14 | RUVE............");
}

TEST_F(HandleTest, UnopenableTrafficLogIsIgnored)
{
    RUVE_ATTR attr = RUVE_DEFAULT_ATTR;
    // The missing directory is what makes fopen fail with ENOENT, even in a mode that would create
    // the file.
    attr.at_dbgpath = (char *) "/nonexistent-ruve-dir/traffic.log";
    RUVE *ruve = NewHandle("host", &attr);
    // A log that cannot be opened leaves the handle usable with a NULL stream, and the failure is
    // only reported.
    EXPECT_EQ(ruve->dbgfp, nullptr);
    EXPECT_TRUE(log.Has(std::string("ruveInitHandle: fopen: /nonexistent-ruve-dir/traffic.log: ") + strerror(ENOENT) +
                        " (ignored)"));
    RUVE_FRAME frame;
    memset(&frame, 0, sizeof(frame));
    ruveDumpDataPayload(ruve, &frame, "SEND payload"); /* no log: nothing happens */
    ruveClose(ruve);
}
