/* Request exchange over loopback: the frames a request goes out as, and how each kind of
 * reply ends up in the session. */
#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "session_server.h"
#include "tav_internal.h"

using namespace session_test;

namespace {

// Only the station and the window vary; channel bhz and location 00 are fixed, and the rest of the
// entry starts zeroed, so packing it reads no indeterminate field.
TAV_TWIND_REQUEST Entry(const char *sta, REAL64 beg, REAL64 end)
{
    TAV_TWIND_REQUEST entry{};
    entry.name = Name(sta, "bhz", "00");
    entry.beg = beg;
    entry.end = end;
    return entry;
}

/* A reply frame for a scripted acknowledgment. */
struct ReplyFrame {
    UINT32 type;
    // Sent exactly as it stands, so a test can make it shorter than its type calls for.
    std::vector<UINT8> payload;
};

ReplyFrame U32(UINT32 type, UINT32 value)
{
    ReplyFrame f{type, std::vector<UINT8>(4)};
    utilPackUINT32(f.payload.data(), value);
    return f;
}

// Encodes through the library's own packer, with the buffer sized to the full packed length first
// because the packer gets only a pointer.
ReplyFrame Twind(const TAV_TWIND_REQUEST &entry)
{
    ReplyFrame f{TAV_RUVE_REQ_TWIND, std::vector<UINT8>(TAV_PACKED_TWIND_REQUEST_LEN)};
    tavPackTwindRequest(f.payload.data(), &entry);
    return f;
}

// Only the site is filled in and the rest stays zero: the tests use this frame for its kind, not
// for its values.
ReplyFrame Seqno()
{
    TAV_SEQNO_REQUEST entry{};
    strcpy(entry.site, "pfo");
    ReplyFrame f{TAV_RUVE_REQ_SEQNO, std::vector<UINT8>(TAV_PACKED_SEQNO_REQUEST_LEN)};
    tavPackSeqnoRequest(f.payload.data(), &entry);
    return f;
}

/* Runs one exchange against a server that records the request and answers with `reply`. */
struct Exchange {
    ReceivedRequest received;
    BOOL result = FALSE;
    // Starts as a pattern that no test expects, so an error the call never wrote cannot pass for a
    // real code or for zero.
    UINT32 error = 0xDEADBEEF;
    int err = 0;
    // Copy of the session's request that outlives the session. Its `req.twind` is a separate heap
    // block, or null without entries, and the test has to free it.
    TAV_DATA_REQUEST datreq{};
};

// Opens a session to a scripted server, sends `request` and returns what both sides saw. `ex` is
// declared before `server` because the handler writes into it by reference. The reply goes out
// only after the request is recorded, so `received` is filled by the time the client has read an
// answer.
Exchange RunExchange(TAV_DATA_REQUEST *request, const std::vector<ReplyFrame> &reply)
{
    Exchange ex;
    Server server([&](RUVE *ruve, int) {
        ex.received = ReadRequest(ruve);
        for (const ReplyFrame &f : reply) {
            SendBytes(ruve, f.type, f.payload.data(), (UINT32) f.payload.size());
        }
        DrainUntilClosed(ruve, &server, 3000);
    });
    TAV *tav = tavOpen("127.0.0.1", server.port(), nullptr, nullptr, 0);
    EXPECT_NE(tav, nullptr);
    // A fatal gtest assertion needs a function returning void, so the failure is recorded above
    // and the untouched result is returned by hand.
    if (tav == nullptr) return ex;
    ex.result = tavSendDataRequest(tav, request, &ex.error);
    // Taken at once, before the allocation and the close below can change errno.
    ex.err = errno;
    /* Keep a copy of the session's request for the checks. */
    ex.datreq = tav->datreq;
    // The struct assignment copied only pointers, which still lead into the session that is about
    // to be closed. The entries therefore get a block of their own; a null array stays null, which
    // EndMarkerOnlyLeavesInitialValues checks.
    size_t n = tav->datreq.nreq;
    if (tav->datreq.req.twind != nullptr) {
        ex.datreq.req.twind = (TAV_TWIND_REQUEST *) malloc(n * sizeof(TAV_TWIND_REQUEST));
        memcpy(ex.datreq.req.twind, tav->datreq.req.twind, n * sizeof(TAV_TWIND_REQUEST));
    }
    // The other members that would still refer to the session's memory are emptied rather than
    // copied, as no test looks at them.
    ex.datreq.req.seqno = nullptr;
    listInit(&ex.datreq.slist);
    tavClose(tav);
    return ex;
}

// One window entry, 60 long, for a single stream. The "+" of the selector is not part of the name:
// the server receives station "pfo". Format and compression arrive there as 1 and 2. The caller
// frees the request with tavFreeDataRequest.
TAV_DATA_REQUEST *PlotterRequest()
{
    TAV_DATA_REQUEST *req = tavAllocSimpleDataRequest(kT0, kT0 + 60, "+pfo.bhz.00");
    tavSetDatreqFormat(req, TAV_FORMAT_GENERIC);
    tavSetDatreqCompress(req, TAV_COMP_ZUN);
    return req;
}

// The scalar part of an acknowledgment, without entries or end marker, which each test appends
// itself. Compression 2 differs from the session's initial 5, so a check for 2 shows that the
// reply was taken over.
std::vector<ReplyFrame> ScalarReply()
{
    return {U32(TAV_RUVE_REQ_FORMAT, 1), U32(TAV_RUVE_REQ_COMPRESS, 2),
            U32(TAV_RUVE_REQ_POLICY, 2)};
}

} // namespace

/* The frames go out in a fixed order; options travel only when set. */
TEST(SessionExchange, RequestFramesInOrder)
{
    // With options 0 no 1015 frame is sent; with 0x10 it goes between 1005 and 1006. Type 1007
    // carries the window entry, and 0 closes the request.
    struct Case {
        UINT32 options;
        std::vector<UINT32> types;
    } cases[] = {
        {0, {1004, 1005, 1006, 1007, 0}},
        {0x10, {1004, 1005, 1015, 1006, 1007, 0}},
    };
    for (const Case &c : cases) {
        TAV_DATA_REQUEST *req = PlotterRequest();
        tavSetDatreqOptions(req, c.options);
        // A bare end marker is enough of a reply here, since only the outgoing frames are checked.
        Exchange ex = RunExchange(req, {U32(RUVE_TYPE_NULL, 0)});
        EXPECT_EQ(ex.received.types, c.types) << "options " << c.options;
        EXPECT_EQ(ex.received.format, 1u);
        EXPECT_EQ(ex.received.compress, 2u);
        EXPECT_EQ(ex.received.policy, 2u);
        EXPECT_EQ(ex.received.options, c.options);
        ASSERT_EQ(ex.received.twind.size(), 1u);
        EXPECT_STREQ(ex.received.twind[0].name.sta, "pfo");
        EXPECT_EQ(ex.received.twind[0].beg, kT0);
        EXPECT_EQ(ex.received.twind[0].end, kT0 + 60);
        // Null after a reply without entries, which free accepts.
        free(ex.datreq.req.twind);
        tavFreeDataRequest(req);
    }
}

// A request that is only initialised has no entries, so 1007 is missing while the closing 0 still
// goes out. It lives on the stack and is therefore cleared, not freed.
TEST(SessionExchange, UndefinedTypeSendsOnlyScalars)
{
    TAV_DATA_REQUEST req;
    tavInitDataRequest(&req);
    Exchange ex = RunExchange(&req, {U32(RUVE_TYPE_NULL, 0)});
    EXPECT_EQ(ex.received.types, (std::vector<UINT32>{1004, 1005, 1006, 0}));
    tavClearDataRequest(&req);
}

/* The reply becomes the session's request, entries in arrival order, all incomplete;
 * a heartbeat in the middle changes nothing. */
TEST(SessionExchange, ReplyBecomesSessionRequest)
{
    TAV_DATA_REQUEST *req = PlotterRequest();
    std::vector<ReplyFrame> reply = ScalarReply();
    reply.push_back(Twind(Entry("pfo", kT0, kT0 + 60)));
    reply.push_back({RUVE_TYPE_HEARTBEAT, {}});
    // Station and start both differ from the first entry, so swapped or merged entries would show.
    reply.push_back(Twind(Entry("anmo", kT0 + 1, kT0 + 61)));
    reply.push_back(U32(RUVE_TYPE_NULL, 0));
    Exchange ex = RunExchange(req, reply);
    ASSERT_TRUE(ex.result);
    EXPECT_EQ(ex.datreq.type, (UINT32) TAV_REQUEST_TYPE_TWIND);
    EXPECT_EQ(ex.datreq.compress, 2u);
    ASSERT_EQ(ex.datreq.nreq, 2u);
    EXPECT_STREQ(ex.datreq.req.twind[0].name.sta, "pfo");
    EXPECT_STREQ(ex.datreq.req.twind[1].name.sta, "anmo");
    EXPECT_EQ(ex.datreq.req.twind[1].beg, kT0 + 1);
    for (int i = 0; i < 2; i++) EXPECT_EQ(ex.datreq.req.twind[i].status, TAV_REQUEST_INCOMPLETE);
    free(ex.datreq.req.twind);
    tavFreeDataRequest(req);
}

// An empty reply is still a success. The values checked are the session's own starting ones, not
// the caller's: the request asked for compression 2, yet the session holds 5, so nothing of the
// request is carried over unless the server acknowledges it.
TEST(SessionExchange, EndMarkerOnlyLeavesInitialValues)
{
    TAV_DATA_REQUEST *req = PlotterRequest();
    Exchange ex = RunExchange(req, {U32(RUVE_TYPE_NULL, 0)});
    ASSERT_TRUE(ex.result);
    EXPECT_EQ(ex.datreq.type, 0u);
    EXPECT_EQ(ex.datreq.policy, 2u);
    EXPECT_EQ(ex.datreq.format, 1u);
    EXPECT_EQ(ex.datreq.compress, 5u);
    EXPECT_EQ(ex.datreq.nreq, 0u);
    EXPECT_EQ(ex.datreq.req.twind, nullptr);
    tavFreeDataRequest(req);
}

/* An alert ends the reply like the end marker and leaves its cause in the error. */
TEST(SessionExchange, AlertEndsReplyWithCause)
{
    TAV_DATA_REQUEST *req = PlotterRequest();
    std::vector<ReplyFrame> reply = ScalarReply();
    reply.push_back(Twind(Entry("pfo", kT0, kT0 + 60)));
    // No end marker follows, so the alert alone has to end the reply. The call still returns true,
    // and a caller learns of the alert only from the error code.
    reply.push_back(U32(RUVE_TYPE_ALERT, RUVE_CAUSE_SHUTDOWN));
    Exchange ex = RunExchange(req, reply);
    EXPECT_TRUE(ex.result);
    EXPECT_EQ(ex.error, (UINT32) RUVE_CAUSE_SHUTDOWN);
    ASSERT_EQ(ex.datreq.nreq, 1u);
    EXPECT_EQ(ex.datreq.req.twind[0].status, TAV_REQUEST_INCOMPLETE);
    free(ex.datreq.req.twind);
    tavFreeDataRequest(req);
}

/* Replies the client refuses: mixed entry kinds, a packet in place of an entry, and entry
 * or scalar frames too short for what they claim to hold. */
TEST(SessionExchange, ProtocolErrorsEndExchange)
{
    ReplyFrame short_twind = Twind(Entry("pfo", kT0, kT0 + 60));
    // Keeps the type and the first 27 bytes and cuts off the end of the entry.
    short_twind.payload.resize(27);
    ReplyFrame short_scalar{TAV_RUVE_REQ_POLICY, {0, 0}};
    // Each tail goes between valid scalars and an end marker. A frame of the wrong kind gives
    // EPROTO, one with too few bytes EBADMSG.
    struct Case {
        const char *what;
        std::vector<ReplyFrame> tail;
        int err;
    } cases[] = {
        {"seqno after twind", {Twind(Entry("pfo", kT0, kT0 + 60)), Seqno()}, EPROTO},
        {"packet in reply", {{TAV_RUVE_GENERIC_TS, std::vector<UINT8>(64)}}, EPROTO},
        {"27-byte twind", {short_twind}, EBADMSG},
        {"2-byte policy", {short_scalar}, EBADMSG},
    };
    for (const Case &c : cases) {
        LogCapture log;
        TAV_DATA_REQUEST *req = PlotterRequest();
        std::vector<ReplyFrame> reply = ScalarReply();
        reply.insert(reply.end(), c.tail.begin(), c.tail.end());
        // With the end marker in place, a client that wrongly accepted the bad frame would finish
        // successfully and fail the checks, not wait for more.
        reply.push_back(U32(RUVE_TYPE_NULL, 0));

        Exchange ex;
        // RunExchange opens its session without a log, so the exchange is written out here to
        // capture the messages.
        Server server([&](RUVE *ruve, int) {
            ReadRequest(ruve);
            for (const ReplyFrame &f : reply) {
                SendBytes(ruve, f.type, f.payload.data(), (UINT32) f.payload.size());
            }
        });
        TAV *tav = tavOpen("127.0.0.1", server.port(), nullptr, log.lp(), 0);
        ASSERT_NE(tav, nullptr);
        ex.result = tavSendDataRequest(tav, req, &ex.error);
        ex.err = errno;
        EXPECT_FALSE(ex.result) << c.what;
        EXPECT_EQ(ex.error, (UINT32) TAV_EXCHANGE_PROTOCOL) << c.what;
        EXPECT_EQ(ex.err, c.err) << c.what;
        tavClose(tav);
        tavFreeDataRequest(req);
        if (c.tail[0].type == TAV_RUVE_GENERIC_TS) {
            EXPECT_TRUE(LogCapture::Contains(
                "tavSendDataRequest:ReceiveDataRequestAcknowledgment: unexpected type 1012 "
                "frame received"));
        }
    }
}

/* A server that never ends its reply, with heartbeats or with entries, cannot hold the
 * client or grow its memory without bound. */
TEST(SessionExchange, EndlessReplyIsCutOff)
{
    // Heartbeats come about every 20 ms, well inside the 100 ms time-out, so the limit must cover
    // the whole reply and not just the gap between frames. For entries the time-out is 5000 ms,
    // leaving room for the limit on their number to strike first.
    struct Case {
        const char *what;
        ReplyFrame frame;
        UINT32 timeo;   /* the time-out the server announces, ms */
        int err;
    } cases[] = {
        {"heartbeats for ever", {RUVE_TYPE_HEARTBEAT, {}}, 100, ETIMEDOUT},
        {"entries for ever", Twind(Entry("pfo", kT0, kT0 + 60)), 5000, E2BIG},
    };
    for (const Case &c : cases) {
        LogCapture log;
        std::atomic<bool> done{false};
        Server server([&](RUVE *ruve, int) {
            ReadRequest(ruve);
            // Ends when the test sets `done` or when a send fails because the client has gone.
            while (!done && SendBytes(ruve, c.frame.type, c.frame.payload.data(),
                                      (UINT32) c.frame.payload.size())) {
                // Only heartbeats are paced; entries are sent as fast as possible to reach the
                // limit soon.
                if (c.frame.type == RUVE_TYPE_HEARTBEAT) usleep(20000);
            }
        }, c.timeo);
        TAV *tav = tavOpen("127.0.0.1", server.port(), nullptr, log.lp(), 0);
        ASSERT_NE(tav, nullptr);
        TAV_DATA_REQUEST *req = PlotterRequest();
        UINT32 error = 0;
        EXPECT_FALSE(tavSendDataRequest(tav, req, &error)) << c.what;
        EXPECT_EQ(errno, c.err) << c.what;
        done = true;
        tavClose(tav);
        tavFreeDataRequest(req);
    }
}

// The first entry staged fixes the kind. A window entry after a sequence entry is refused with 10
// and leaves the count at 1, while a null staging area gives 99 with EINVAL.
TEST(SessionExchange, StagingRefusesOtherKind)
{
    TAV_INCOMING incoming;
    ASSERT_TRUE(tavInitIncoming(&incoming));
    ReplyFrame seqno = Seqno();
    ReplyFrame twind = Twind(Entry("pfo", kT0, kT0 + 60));
    RUVE_FRAME frame{};
    // The frame only points at the bytes of `seqno`, which must stay alive during the append.
    frame.payload = {seqno.type, (UINT32) seqno.payload.size(), seqno.payload.data()};
    EXPECT_EQ(tavAppendSeqnoReq(&incoming, &frame), 0u);
    frame.payload = {twind.type, (UINT32) twind.payload.size(), twind.payload.data()};
    EXPECT_EQ(tavAppendTwindReq(&incoming, &frame), 10u);
    EXPECT_EQ(incoming.list.count, 1u);
    EXPECT_EQ(tavAppendTwindReq(nullptr, &frame), 99u);
    EXPECT_EQ(errno, EINVAL);
    tavResetIncoming(&incoming);
    EXPECT_EQ(incoming.list.count, 0u);
    EXPECT_EQ(incoming.type, 0u);
    // Resetting empties the staging area but keeps it usable, so list and semaphore are released
    // separately.
    listDestroy(&incoming.list);
    semDestroy(&incoming.semaphore);
}

TEST(SessionExchange, NullArguments)
{
    TAV_DATA_REQUEST req;
    tavInitDataRequest(&req);
    UINT32 error = 0;
    errno = 0;
    // The error pointer is null as well here, so the call must not write through it; the next call
    // checks the 99 it stores when it can.
    EXPECT_FALSE(tavSendDataRequest(nullptr, &req, nullptr));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_FALSE(tavSendDataRequest(nullptr, &req, &error));
    EXPECT_EQ(error, 99u);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_FALSE(tavRuveSendDataRequest(nullptr, &req));
    EXPECT_EQ(errno, EINVAL);
}

/* With no request of its own the caller gets the default one sent; the server's expansion
 * lands in the session, and freeing the caller's request afterwards changes nothing. */
TEST(SessionExchange, InitiateDataRequest)
{
    ReceivedRequest got;
    Server server([&](RUVE *ruve, int) {
        got = ReadRequest(ruve);
        /* The wildcard expands to two streams; a concrete name is acknowledged as it is. */
        if (strcmp(got.twind.at(0).name.sta, "*") == 0) {
            SendAck(ruve, got, {Entry("pfo", kT0, kT0 + 60), Entry("anmo", kT0, kT0 + 60)});
        } else {
            SendAck(ruve, got, got.twind);
        }
    });
    TAV_PARAM par = Params(server.port());

    TAV *tav = tavInitiateDataRequest("127.0.0.1", &par, nullptr);
    ASSERT_NE(tav, nullptr);
    ASSERT_EQ(got.twind.size(), 1u);
    EXPECT_STREQ(got.twind[0].name.sta, "*");
    EXPECT_STREQ(got.twind[0].name.chn, "*");
    EXPECT_EQ(got.twind[0].beg, TAV_NEWEST_TIME);
    EXPECT_EQ(got.twind[0].end, TAV_KEEPUP_TIME);
    EXPECT_EQ(tav->datreq.nreq, 2u);
    EXPECT_STREQ(tav->datreq.req.twind[1].name.sta, "anmo");
    tav = tavClose(tav);
    EXPECT_EQ(tav, nullptr);

    TAV_DATA_REQUEST *req = PlotterRequest();
    tav = tavInitiateDataRequest("127.0.0.1", &par, req);
    ASSERT_NE(tav, nullptr);
    // Freed before the checks, so a session that shared the caller's entries would be reading
    // released memory.
    req = tavFreeDataRequest(req);
    ASSERT_EQ(tav->datreq.nreq, 1u);
    EXPECT_STREQ(tav->datreq.req.twind[0].name.sta, "pfo");
    EXPECT_EQ(tav->datreq.req.twind[0].end, kT0 + 60);
    tavClose(tav);
}

/* A failed exchange closes the session it opened: null with the cause in errno. */
TEST(SessionExchange, InitiateFailures)
{
    // Names under .invalid are reserved never to resolve, so this fails at the lookup and the port
    // is not reached.
    TAV_PARAM par = Params(39136);
    errno = 0;
    EXPECT_EQ(tavInitiateDataRequest("no-such-host.invalid", &par, nullptr), nullptr);
    EXPECT_EQ(errno, ENOENT);

    Server server([&](RUVE *ruve, int) {
        ReadRequest(ruve);
        // A 1013 frame is no part of an acknowledgment, so the exchange ends as a protocol error.
        ruveSendUINT32(ruve, 1013, 0);
    });
    par = Params(server.port());
    EXPECT_EQ(tavInitiateDataRequest("127.0.0.1", &par, nullptr), nullptr);
    EXPECT_EQ(errno, EPROTO);

    /* A busy server answers with an alert in place of the acknowledgment. */
    Server busy([&](RUVE *ruve, int) {
        ReadRequest(ruve);
        // tavSendDataRequest returns true when an alert ends the reply, so tavInitiateDataRequest
        // has to check the error code too; it reports this cause as ECONNABORTED.
        ruveSendUINT32(ruve, RUVE_TYPE_ALERT, RUVE_CAUSE_BUSY);
    });
    par = Params(busy.port());
    EXPECT_EQ(tavInitiateDataRequest("127.0.0.1", &par, nullptr), nullptr);
    EXPECT_EQ(errno, ECONNABORTED);
}
