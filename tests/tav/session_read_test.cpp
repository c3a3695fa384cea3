/* Time-series reading over loopback without reconnections: whole requests, skipped frames,
 * refused packets, the break flag, and how each packet moves its request entry. */
#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>

#include "session_server.h"
#include "tav_internal.h"

using namespace session_test;

namespace {

TAV_DATA_REQUEST *Request(const char *spec, REAL64 beg, REAL64 end, UINT32 policy)
{
    TAV_DATA_REQUEST *req = tavAllocSimpleDataRequest(beg, end, spec);
    tavSetDatreqCompress(req, TAV_COMP_ZUN);
    tavSetDatreqPolicy(req, policy);
    return req;
}

TAV *Initiate(int port, TAV_DATA_REQUEST *req, LOGIO *lp = nullptr, BOOL decompress = TRUE)
{
    TAV_PARAM par = Params(port, lp);
    par.decompress = decompress;
    TAV *tav = tavInitiateDataRequest("127.0.0.1", &par, req);
    tavFreeDataRequest(req);
    return tav;
}

/* Sends frames after acknowledging whatever was asked. */
Server::Script Scripted(std::function<void(RUVE *, const ReceivedRequest &)> body)
{
    return [body](RUVE *ruve, int) {
        ReceivedRequest req = ReadRequest(ruve);
        SendAck(ruve, req, req.twind);
        body(ruve, req);
    };
}

} // namespace

/* Two streams, compressed and not: every sample arrives once and in order, the session
 * holds the expansion, and "request complete" ends the read with the connection closed. */
TEST(SessionRead, WholeRequest)
{
    for (UINT8 comp : {(UINT8) TAV_COMP_ZUN, (UINT8) TAV_COMP_NONE}) {
        StreamService svc;
        svc.per_packet = 25;
        svc.comp = comp;
        Server server([&](RUVE *ruve, int c) { svc(ruve, c); });
        svc.server = &server;

        TAV *tav = Initiate(server.port(),
                            Request("pfo.bhz.00+anmo.bhz.00", kT0, kT0 + 9.95, TAV_POLICY_MIN_GAP));
        ASSERT_NE(tav, nullptr);
        ASSERT_EQ(tav->datreq.nreq, 2u);
        Watchdog dog(tav, 10000);
        ReadResult r = ReadAll(tav);
        EXPECT_EQ(r.status, TAV_READ_COMPLETE);
        EXPECT_EQ(r.packets, 16);
        EXPECT_EQ(r.samples["pfo"], Series(0, 199));
        EXPECT_EQ(r.samples["anmo"], Series(0, 199));
        EXPECT_EQ(tav->ruve, nullptr);
        for (UINT32 i = 0; i < 2; i++) {
            EXPECT_EQ(tav->datreq.req.twind[i].status, TAV_REQUEST_COMPLETE);
            EXPECT_DOUBLE_EQ(tav->datreq.req.twind[i].beg, kT0 + 10.0);
        }
        EXPECT_EQ(server.connections(), 1);
        tavClose(tav);
    }
}

/* Without decompression the packet handed out is ts1 as received, pointing into the
 * receive buffer, with the wire's compression. */
TEST(SessionRead, DecompressOffHandsOutWirePacket)
{
    StreamService svc;
    Server server([&](RUVE *ruve, int c) { svc(ruve, c); });
    svc.server = &server;
    TAV *tav = Initiate(server.port(), Request("pfo.bhz.00", kT0, kT0 + 1, TAV_POLICY_MIN_GAP),
                        nullptr, FALSE);
    ASSERT_NE(tav, nullptr);
    int status;
    TAV_GENERIC_TS *ts = tavReadGenericTS(tav, &status);
    ASSERT_NE(ts, nullptr);
    EXPECT_EQ(status, TAV_READ_OK);
    EXPECT_EQ(ts, tav->ts1);
    EXPECT_EQ(ts->hdr.desc.comp, TAV_COMP_ZUN);
    EXPECT_EQ(ts->nalloc, 0u);
    EXPECT_EQ((UINT8 *) ts->data, tav->buf + TAV_PACKED_GENERIC_TSHDR_LEN);
    tavClose(tav);
}

/* Heartbeats and frames the reader does not handle are logged and skipped. */
TEST(SessionRead, HeartbeatsAndOtherFramesSkipped)
{
    Server server(Scripted([](RUVE *ruve, const ReceivedRequest &req) {
        for (int i = 0; i < 3; i++) ruveSendEmptyMessage(ruve, RUVE_TYPE_HEARTBEAT);
        ruveSendEmptyMessage(ruve, RUVE_TYPE_NULL);
        ruveSendEmptyMessage(ruve, RUVE_TYPE_UNSUPPORTED);
        SendPacket(ruve, MakePacket(req.twind[0].name, 20, 0, 10, TAV_COMP_ZUN));
        ruveSendEmptyMessage(ruve, RUVE_TYPE_HEARTBEAT);
        ruveSendUINT32(ruve, RUVE_TYPE_ALERT, RUVE_CAUSE_COMPLETE);
    }));
    LogCapture log;
    TAV *tav = Initiate(server.port(), Request("pfo.bhz.00", kT0, kT0 + 0.45, TAV_POLICY_MIN_GAP),
                        log.lp());
    ASSERT_NE(tav, nullptr);
    Watchdog dog(tav, 10000);
    ReadResult r = ReadAll(tav);
    EXPECT_EQ(r.status, TAV_READ_COMPLETE);
    EXPECT_EQ(r.samples["pfo"], Series(0, 9));
    EXPECT_EQ(tav->ruve, nullptr);
    int heartbeats = 0;
    for (const std::string &line : LogCapture::Lines()) {
        if (line.rfind("tavReadGenericTS: ", 0) == 0 && line.size() > 10 &&
            line.compare(line.size() - 11, 11, ": heartbeat") == 0) {
            heartbeats++;
        }
    }
    EXPECT_EQ(heartbeats, 4);
    EXPECT_TRUE(LogCapture::Contains(": frame type 0 ignored"));
    EXPECT_TRUE(LogCapture::Contains(": frame type 102 ignored"));
    EXPECT_TRUE(LogCapture::Contains(": request complete"));
    tavClose(tav);
}

/* Packets that break their frame's limits end that read with status 2; the connection
 * stays up and the next read returns the next packet. A refused header does not move the
 * request; a packet whose samples cannot be expanded has already moved it. */
TEST(SessionRead, MalformedPacketsRefusedSessionStays)
{
    Server server(Scripted([](RUVE *ruve, const ReceivedRequest &req) {
        const TAV_STREAM_NAME &name = req.twind[0].name;
        SendPacket(ruve, MakePacket(name, 20, 0, 10, TAV_COMP_ZUN));

        std::vector<UINT8> beyond = MakePacket(name, 20, 10, 10, TAV_COMP_ZUN);
        utilPackUINT32(beyond.data() + 56, (UINT32) beyond.size()); /* nbytes past the end */
        SendPacket(ruve, beyond);
        SendPacket(ruve, MakePacket(name, 20, 10, 10, TAV_COMP_ZUN));

        std::vector<UINT8> overread = MakePacket(name, 20, 20, 10, TAV_COMP_ZUN);
        utilPackUINT32(overread.data() + 52, 5000); /* more samples than the bytes hold */
        SendPacket(ruve, overread);
        SendPacket(ruve, MakePacket(name, 20, 5020, 10, TAV_COMP_ZUN));

        std::vector<UINT8> stub(40, 0); /* shorter than a header */
        SendPacket(ruve, stub);
        std::vector<UINT8> raw = MakePacket(name, 20, 5030, 10, TAV_COMP_NONE);
        utilPackUINT32(raw.data() + 52, 11); /* 11 samples in 40 bytes */
        SendPacket(ruve, raw);
        SendPacket(ruve, MakePacket(name, 20, 5030, 10, TAV_COMP_NONE));
        ruveSendUINT32(ruve, RUVE_TYPE_ALERT, RUVE_CAUSE_COMPLETE);
    }));
    TAV *tav = Initiate(server.port(), Request("pfo.bhz.00", kT0, kT0 + 1000, TAV_POLICY_MIN_GAP));
    ASSERT_NE(tav, nullptr);
    Watchdog dog(tav, 10000);

    struct Step {
        int status;
        int err;           /* for status 2 */
        INT32 first;       /* first sample for status 0 */
        REAL64 beg_after;  /* the entry's start after the read */
    } steps[] = {
        {TAV_READ_OK, 0, 0, kT0 + 0.5},
        {TAV_READ_FAILED, EBADMSG, 0, kT0 + 0.5},
        {TAV_READ_OK, 0, 10, kT0 + 1.0},
        {TAV_READ_FAILED, EINVAL, 0, kT0 + 1.5},
        {TAV_READ_OK, 0, 5020, kT0 + 251.5},
        {TAV_READ_FAILED, EBADMSG, 0, kT0 + 251.5},
        {TAV_READ_FAILED, EINVAL, 0, kT0 + 252.0},
        {TAV_READ_OK, 0, 5030, kT0 + 252.0},
        {TAV_READ_COMPLETE, 0, 0, kT0 + 252.0},
    };
    for (size_t i = 0; i < sizeof(steps) / sizeof(steps[0]); i++) {
        const Step &s = steps[i];
        int status = -1;
        errno = 0;
        TAV_GENERIC_TS *ts = tavReadGenericTS(tav, &status);
        int err = errno;
        EXPECT_EQ(status, s.status) << "step " << i;
        EXPECT_DOUBLE_EQ(tav->datreq.req.twind[0].beg, s.beg_after) << "step " << i;
        if (s.status == TAV_READ_OK) {
            ASSERT_NE(ts, nullptr) << "step " << i;
            EXPECT_EQ(((INT32 *) ts->data)[0], s.first) << "step " << i;
            EXPECT_EQ(((INT32 *) ts->data)[9], s.first + 9) << "step " << i;
        } else {
            EXPECT_EQ(ts, nullptr) << "step " << i;
        }
        if (s.status == TAV_READ_FAILED) {
            EXPECT_EQ(err, s.err) << "step " << i;
            EXPECT_NE(tav->ruve, nullptr) << "step " << i;
        }
    }
    EXPECT_EQ(server.connections(), 1);
    tavClose(tav);
}

/* Mangled packets (random header fields, cut payloads) never take the reader past its
 * frame: every read gives a packet or status 2, and the session stays on one connection.
 * Run under a sanitizer this guards the whole path down to the decompression. */
TEST(SessionRead, MangledPacketsNeverBreakTheSession)
{
    const int kPackets = 300;
    Server server(Scripted([&](RUVE *ruve, const ReceivedRequest &req) {
        UINT32 seed = 12345;
        auto next = [&seed] { return seed = seed * 1103515245u + 12345u, seed >> 8; };
        for (int i = 0; i < kPackets; i++) {
            std::vector<UINT8> p = MakePacket(req.twind[0].name, 20, i * 10, 10,
                                              i % 2 ? TAV_COMP_ZUN : TAV_COMP_NONE);
            for (int k = next() % 4; k > 0; k--) p[next() % p.size()] = (UINT8) next();
            if (next() % 3 == 0) utilPackUINT32(p.data() + 52, next() % 400);       /* nsamp */
            if (next() % 3 == 0) p[60 + next() % 3] = (UINT8) (next() % 20);        /* desc */
            if (next() % 4 == 0) p.resize(next() % p.size());
            SendPacket(ruve, p);
        }
        ruveSendUINT32(ruve, RUVE_TYPE_ALERT, RUVE_CAUSE_COMPLETE);
    }));
    TAV *tav = Initiate(server.port(), Request("pfo.bhz.00", kT0, TAV_KEEPUP_TIME, TAV_POLICY_MIN_GAP));
    ASSERT_NE(tav, nullptr);
    Watchdog dog(tav, 20000);
    int status = 0, reads = 0, good = 0;
    while (reads < kPackets) {
        TAV_GENERIC_TS *ts = tavReadGenericTS(tav, &status);
        reads++;
        if (status == TAV_READ_OK) {
            ASSERT_NE(ts, nullptr);
            good++;
        } else {
            ASSERT_EQ(status, TAV_READ_FAILED) << "read " << reads;
            ASSERT_NE(tav->ruve, nullptr) << "read " << reads;
        }
    }
    EXPECT_GT(good, 0);
    EXPECT_GT(reads - good, 0);
    EXPECT_EQ(tavReadGenericTS(tav, &status), nullptr);
    EXPECT_EQ(status, TAV_READ_COMPLETE);
    EXPECT_EQ(server.connections(), 1);
    tavClose(tav);
}

/* The break flag stops the read before any frame is taken; cleared, the read goes on with
 * the frame that was waiting. Set from another thread, it ends a heartbeat-only wait. */
TEST(SessionRead, BreakFlag)
{
    std::atomic<bool> done{false};
    Server server(Scripted([&](RUVE *ruve, const ReceivedRequest &req) {
        SendPacket(ruve, MakePacket(req.twind[0].name, 20, 0, 10, TAV_COMP_ZUN));
        while (!done && ruveSendEmptyMessage(ruve, RUVE_TYPE_HEARTBEAT)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }));
    TAV *tav = Initiate(server.port(), Request("pfo.bhz.00", kT0, TAV_KEEPUP_TIME, TAV_POLICY_MIN_GAP));
    ASSERT_NE(tav, nullptr);

    int status = -1;
    tavSetFlag(tav, 1);
    errno = EINVAL;
    EXPECT_EQ(tavReadGenericTS(tav, &status), nullptr);
    EXPECT_EQ(status, TAV_READ_BREAK);
    EXPECT_EQ(errno, 0);

    tavSetFlag(tav, 0);
    TAV_GENERIC_TS *ts = tavReadGenericTS(tav, &status);
    ASSERT_NE(ts, nullptr);
    EXPECT_EQ(((INT32 *) ts->data)[0], 0);

    {
        Watchdog dog(tav, 200);
        EXPECT_EQ(tavReadGenericTS(tav, &status), nullptr);
        EXPECT_EQ(status, TAV_READ_BREAK);
    }
    done = true;
    tavClose(tav);
}

TEST(SessionRead, NullArguments)
{
    int status = -1;
    errno = 0;
    EXPECT_EQ(tavReadGenericTS(nullptr, &status), nullptr);
    EXPECT_EQ(status, TAV_READ_FAILED);
    EXPECT_EQ(errno, EINVAL);

    TAV *tav = (TAV *) calloc(1, sizeof(TAV));
    errno = 0;
    EXPECT_EQ(tavReadGenericTS(tav, nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
    free(tav);
}

/* How one packet moves its entry: the start goes one interval past the last sample (or to
 * the newest data under minimal delay), and the entry completes once no sample within the
 * window can follow. An end of TAV_KEEPUP_TIME never completes. */
TEST(SessionRead, UpdateRequestStartTime)
{
    struct Case {
        UINT32 policy;
        REAL64 end;
        REAL64 tols;      /* offset from kT0, rate 20 */
        REAL64 beg_after; /* offset from kT0, or TAV_NEWEST_TIME */
        int status;
    } cases[] = {
        {TAV_POLICY_MIN_GAP, kT0 + 10, 5.0, 5.05, TAV_REQUEST_INCOMPLETE},
        /* the next sample sits exactly at the end: still wanted */
        {TAV_POLICY_MIN_GAP, kT0 + 10, 9.95, 10.0, TAV_REQUEST_INCOMPLETE},
        {TAV_POLICY_MIN_GAP, kT0 + 10, 10.0, 10.05, TAV_REQUEST_COMPLETE},
        {TAV_POLICY_MIN_GAP, kT0 + 10, 12.0, 12.05, TAV_REQUEST_COMPLETE},
        /* an end between samples: done once the next one lies more than half past it */
        {TAV_POLICY_MIN_GAP, kT0 + 10.01, 9.99, 10.04, TAV_REQUEST_COMPLETE},
        {TAV_POLICY_MIN_GAP, TAV_KEEPUP_TIME, 1e9, 1e9 + 0.05, TAV_REQUEST_INCOMPLETE},
        {TAV_POLICY_NONE, kT0 + 10, 5.0, 5.05, TAV_REQUEST_INCOMPLETE},
        {TAV_POLICY_MIN_DELAY, kT0 + 10, 5.0, TAV_NEWEST_TIME, TAV_REQUEST_INCOMPLETE},
        {TAV_POLICY_MIN_DELAY, kT0 + 10, 10.0, TAV_NEWEST_TIME, TAV_REQUEST_COMPLETE},
        {TAV_POLICY_MIN_DELAY, TAV_KEEPUP_TIME, 10.0, TAV_NEWEST_TIME, TAV_REQUEST_INCOMPLETE},
    };
    TAV *tav = (TAV *) calloc(1, sizeof(TAV));
    for (const Case &c : cases) {
        tavInitDataRequest(&tav->datreq);
        tav->datreq.policy = c.policy;
        tav->datreq.type = TAV_REQUEST_TYPE_TWIND;
        tav->datreq.nreq = 2;
        tav->datreq.req.twind = (TAV_TWIND_REQUEST *) calloc(2, sizeof(TAV_TWIND_REQUEST));
        for (int i = 0; i < 2; i++) {
            tav->datreq.req.twind[i].name = Name(i ? "pfo" : "anmo", "bhz", "00");
            tav->datreq.req.twind[i].beg = kT0;
            tav->datreq.req.twind[i].end = c.end;
            tav->datreq.req.twind[i].status = TAV_REQUEST_INCOMPLETE;
        }
        TAV_GENERIC_TSHDR hdr{};
        hdr.name = Name("pfo", "bhz", "00");
        hdr.srate.factor = 20;
        hdr.srate.multiplier = 1;
        hdr.tols.value = kT0 + c.tols;
        UpdateRequestStartTime(tav, &hdr);
        const TAV_TWIND_REQUEST &e = tav->datreq.req.twind[1];
        REAL64 want = c.beg_after == TAV_NEWEST_TIME ? TAV_NEWEST_TIME : kT0 + c.beg_after;
        EXPECT_NEAR(e.beg, want, 1e-6) << "tols " << c.tols << " policy " << c.policy;
        EXPECT_EQ(e.status, c.status) << "tols " << c.tols << " end " << c.end;
        EXPECT_EQ(tav->datreq.req.twind[0].beg, kT0) << "the other stream is untouched";
        tavClearDataRequest(&tav->datreq);
    }
    free(tav);
}

/* The request after a reconnection holds the incomplete entries only, as they stand. */
TEST(SessionRead, UpdateDataRequestKeepsIncomplete)
{
    TAV_DATA_REQUEST old;
    tavInitDataRequest(&old);
    old.type = TAV_REQUEST_TYPE_TWIND;
    old.policy = TAV_POLICY_MIN_DELAY;
    old.compress = TAV_COMP_ZUN;
    old.options = 0x10;
    old.nreq = 3;
    old.req.twind = (TAV_TWIND_REQUEST *) calloc(3, sizeof(TAV_TWIND_REQUEST));
    const char *stations[] = {"a", "b", "c"};
    for (int i = 0; i < 3; i++) {
        old.req.twind[i].name = Name(stations[i], "bhz", "00");
        old.req.twind[i].beg = kT0 + i;
        old.req.twind[i].end = kT0 + 100;
        old.req.twind[i].status = i == 1 ? TAV_REQUEST_COMPLETE : TAV_REQUEST_INCOMPLETE;
    }
    TAV_DATA_REQUEST fresh;
    ASSERT_TRUE(UpdateDataRequest(&old, &fresh));
    EXPECT_EQ(fresh.type, old.type);
    EXPECT_EQ(fresh.policy, old.policy);
    EXPECT_EQ(fresh.compress, old.compress);
    EXPECT_EQ(fresh.options, 0u);
    ASSERT_EQ(fresh.nreq, 2u);
    EXPECT_STREQ(fresh.req.twind[0].name.sta, "a");
    EXPECT_STREQ(fresh.req.twind[1].name.sta, "c");
    EXPECT_EQ(fresh.req.twind[1].beg, kT0 + 2);
    EXPECT_EQ(fresh.req.twind[1].status, TAV_REQUEST_INCOMPLETE);
    tavClearDataRequest(&fresh);
    tavClearDataRequest(&old);
}
