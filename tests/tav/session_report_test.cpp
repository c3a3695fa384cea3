/* Metadata reports over loopback: the client's one-call reports against the library's own
 * list senders, skipped frames, refusals, and the one-line renderings. */
#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>

#include "session_server.h"
#include "tav_internal.h"

using namespace session_test;

namespace {

/* Reads the client's report request and answers it with `reply`. */
Server::Script Answer(UINT32 *got_type, UINT32 *got_arg, std::function<void(RUVE *)> reply)
{
    // The lambda copies the two pointers, not what they point to, so the caller's variables must
    // outlive the server; the tests declare them before it. The type and argument are stored
    // before the reply goes out, so a client call that has read the reply can be followed by
    // checks on them.
    return [=](RUVE *ruve, int) {
        UINT8 buf[64];
        RUVE_FRAME frame;
        if (!ruveRecvFrame(ruve, &frame, buf, sizeof(buf))) return;
        *got_type = frame.payload.type;
        // A request with fewer than four payload bytes leaves *got_arg as the caller set it.
        if (frame.payload.len >= 4) utilUnpackUINT32(buf, got_arg);
        reply(ruve);
    };
}

// Only the station, first time and record count vary; the other fields are fixed so that the
// report and rendering tests can compare against the same constants.
TAV_STREAM_SOH Soh(const char *sta, REAL64 tofs, UINT32 nrec)
{
    TAV_STREAM_SOH soh{};
    soh.name = Name(sta, "bhz", "00");
    soh.tofs.value = tofs;
    soh.tols.value = kT0 + 3600;
    soh.tols.status = 7;
    soh.tslw = 93784.5; /* 1 day 2:03:04.5 */
    soh.nseg = 3;
    soh.nrec = nrec;
    return soh;
}

// The coordinates are exact in binary floating point (-116.25, for one), so they can be compared
// with == after the trip. The rate of 40 with multiplier 1 is what the rendering shows as an
// interval of 0.025.
TAV_STREAM_CNF Cnf(const char *sta)
{
    TAV_STREAM_CNF cnf{};
    cnf.name = Name(sta, "bhz", "00");
    cnf.srate.factor = 40;
    cnf.srate.multiplier = 1;
    cnf.coords = {32.5f, -116.25f, 1280.0f, 0.0f};
    cnf.inst = {1.5e-3f, 1.0f, 0.0f, -90.0f, "sts2"};
    return cnf;
}

// The caller owns the list and must pass it to listDestroy. The byte vectors are usually
// temporaries that are gone before the list is sent.
LNKLST *ListOf(const std::vector<std::vector<UINT8>> &records)
{
    LNKLST *list = listCreate();
    for (const auto &r : records) listAppend(list, r.data(), (UINT32) r.size());
    return list;
}

// Copies the record in its in-memory layout, padding included, so T must be trivially copyable.
// This is the form the list senders take, not the packed form of the wire.
template <typename T> std::vector<UINT8> Bytes(const T &record)
{
    const UINT8 *p = (const UINT8 *) &record;
    return std::vector<UINT8>(p, p + sizeof(T));
}

// The differing first character makes a line that arrives shifted compare unequal, which a run of
// one character might hide. len must be at least 1 because s[0] is written.
std::string Line(char fill, size_t len)
{
    std::string s(len, fill);
    s[0] = 'a';
    return s;
}

} // namespace

/* An empty list is an empty report; heartbeats between records are skipped and the
 * records arrive whole. */
TEST(SessionReport, SohReport)
{
    UINT32 type = 0, arg = 0;
    for (bool empty : {true, false}) {
        // Each pass has its own server, destroyed at the end of the pass, so capturing the loop
        // variable by reference holds for as long as the script can run.
        Server server(Answer(&type, &arg, [&](RUVE *ruve) {
            ruveSendEmptyMessage(ruve, RUVE_TYPE_HEARTBEAT);
            LNKLST *list = empty ? ListOf({})
                                 : ListOf({Bytes(Soh("pfo", kT0, 10)), Bytes(Soh("anmo", kT0, 0))});
            EXPECT_TRUE(tavRuveSendStreamSohList(ruve, list));
            listDestroy(list);
        }));
        TAV_PARAM par = Params(server.port());
        TAV_SOH_REPORT *report = tavSoh("127.0.0.1", &par);
        ASSERT_NE(report, nullptr);
        EXPECT_EQ(type, (UINT32) TAV_RUVE_REQ_SOH);
        if (empty) {
            EXPECT_EQ(report->nentry, 0u);
        } else {
            ASSERT_EQ(report->nentry, 2u);
            EXPECT_STREQ(report->entry[0].name.sta, "pfo");
            EXPECT_STREQ(report->entry[1].name.sta, "anmo");
            EXPECT_EQ(report->entry[0].tols.value, kT0 + 3600);
            EXPECT_EQ(report->entry[0].tols.status, 7);
            EXPECT_EQ(report->entry[0].nrec, 10u);
            EXPECT_EQ(report->entry[0].tslw, 93784.5);
        }
        tavFreeSoh(report);
    }
}

TEST(SessionReport, CnfReport)
{
    UINT32 type = 0, arg = 0;
    Server server(Answer(&type, &arg, [&](RUVE *ruve) {
        LNKLST *list = ListOf({Bytes(Cnf("pfo")), Bytes(Cnf("anmo"))});
        EXPECT_TRUE(tavRuveSendStreamCnfList(ruve, list));
        listDestroy(list);
    }));
    TAV_PARAM par = Params(server.port());
    TAV_CNF_REPORT *report = tavCnf("127.0.0.1", &par);
    ASSERT_NE(report, nullptr);
    EXPECT_EQ(type, (UINT32) TAV_RUVE_REQ_CNF);
    ASSERT_EQ(report->nentry, 2u);
    EXPECT_STREQ(report->entry[1].name.sta, "anmo");
    EXPECT_EQ(report->entry[0].srate.factor, 40);
    EXPECT_EQ(report->entry[0].coords.lon, -116.25f);
    EXPECT_STREQ(report->entry[0].inst.type, "sts2");
    tavFreeCnf(report);
}

/* Only frames of exactly 283 bytes are lines: a 282-byte one is skipped. The sender pads a
 * shorter line with blanks and refuses a longer one. maxdur travels unchanged. */
TEST(SessionReport, WfdiscReport)
{
    UINT32 type = 0, arg = 0;
    std::string full = Line('x', TAV_WFDISC_LINE_LEN);
    std::string short_frame = Line('y', TAV_WFDISC_LINE_LEN - 1);
    Server server(Answer(&type, &arg, [&](RUVE *ruve) {
        // Sent as a raw frame because the list sender would pad this line to full width and the
        // skip would go untested.
        SendBytes(ruve, TAV_RUVE_WFDISC, (const UINT8 *) short_frame.data(), (UINT32) short_frame.size());
        SendBytes(ruve, TAV_RUVE_WFDISC, (const UINT8 *) full.data(), (UINT32) full.size());
        const char *brief = "brief line";
        LNKLST *list = listCreate();
        // The length counts the terminating zero: 11 bytes for the 10 characters of text.
        listAppend(list, brief, (UINT32) strlen(brief) + 1);
        EXPECT_TRUE(tavRuveSendWfdiscList(ruve, list));
        listDestroy(list);
    }));
    TAV_PARAM par = Params(server.port());
    TAV_WFDISC_REPORT *report = tavWfdisc("127.0.0.1", &par, 86400);
    ASSERT_NE(report, nullptr);
    EXPECT_EQ(type, (UINT32) TAV_RUVE_REQ_WFDISC);
    EXPECT_EQ(arg, 86400u);
    // Three line frames went out; the one that is a byte short leaves no entry, so the full line
    // comes first and the padded one second.
    ASSERT_EQ(report->nentry, 2u);
    EXPECT_EQ(std::string(report->entry[0]), full);
    std::string padded = "brief line" + std::string(TAV_WFDISC_LINE_LEN - 10, ' ');
    EXPECT_EQ(std::string(report->entry[1]), padded);
    tavFreeWfdisc(report);
    tavFreeWfdisc(nullptr);

    /* A line longer than the fixed width is not sent. */
    Server sink([](RUVE *, int) {});
    // A real connection is needed here: with a null handle, EINVAL could come from the argument
    // check instead of the line length.
    RUVE *ruve = ruveOpen("127.0.0.1", sink.port(), nullptr, nullptr, 0);
    ASSERT_NE(ruve, nullptr);
    std::string too_long = Line('z', TAV_WFDISC_LINE_LEN + 1);
    LNKLST *list = listCreate();
    listAppend(list, too_long.c_str(), (UINT32) too_long.size() + 1);
    errno = 0;
    EXPECT_FALSE(tavRuveSendWfdiscList(ruve, list));
    EXPECT_EQ(errno, EINVAL);
    listDestroy(list);
    ruveClose(ruve);
}

/* Replies that end a report with a null result: an alert, an unsupported request, and a
 * record frame too short for its record. Each report kind is asked; the session is always
 * closed before the call returns. */
TEST(SessionReport, Refusals)
{
    struct Reply {
        const char *what;
        std::function<void(RUVE *)> send;
        int err;
    } replies[] = {
        {"alert", [](RUVE *r) { ruveSendUINT32(r, RUVE_TYPE_ALERT, RUVE_CAUSE_REFUSED); },
         ECONNABORTED},
        {"unsupported", [](RUVE *r) { ruveSendEmptyMessage(r, RUVE_TYPE_UNSUPPORTED); }, ENOTSUP},
    };
    for (const Reply &reply : replies) {
        for (int kind = 0; kind < 3; kind++) {
            UINT32 type = 0, arg = 0;
            Server server(Answer(&type, &arg, reply.send));
            TAV_PARAM par = Params(server.port());
            errno = 0;
            // The casts give the three unrelated report pointers one type, which the conditional
            // operator requires. Nothing is freed because each call is expected to return null.
            void *report = kind == 0 ? (void *) tavSoh("127.0.0.1", &par)
                         : kind == 1 ? (void *) tavCnf("127.0.0.1", &par)
                                     : (void *) tavWfdisc("127.0.0.1", &par, 10);
            EXPECT_EQ(report, nullptr) << reply.what << " kind " << kind;
            EXPECT_EQ(errno, reply.err) << reply.what << " kind " << kind;
        }
    }

    UINT32 type = 0, arg = 0;
    Server server(Answer(&type, &arg, [](RUVE *r) {
        // One byte short of a packed record. Unlike a wfdisc line of the wrong length, which is
        // skipped, this fails the whole report with EBADMSG.
        std::vector<UINT8> stub(TAV_PACKED_STREAM_SOH_LEN - 1, 0);
        SendBytes(r, TAV_RUVE_STREAM_SOH, stub.data(), (UINT32) stub.size());
        ruveSendEmptyMessage(r, RUVE_TYPE_NULL);
    }));
    TAV_PARAM par = Params(server.port());
    errno = 0;
    EXPECT_EQ(tavSoh("127.0.0.1", &par), nullptr);
    EXPECT_EQ(errno, EBADMSG);
}

TEST(SessionReport, NullArguments)
{
    // A valid empty list, so the null connection is the only reason left for EINVAL.
    LNKLST list;
    listInit(&list);
    errno = 0;
    EXPECT_FALSE(tavRuveSendStreamSohList(nullptr, &list));
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_FALSE(tavRuveSendStreamCnfList(nullptr, &list));
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(tavRequestWfdisc(nullptr, 1), nullptr);
    EXPECT_EQ(errno, EINVAL);
    tavFreeSoh(nullptr);
    tavFreeCnf(nullptr);
}

/* Unknown times and a stream without records show "n/a" in their columns. */
TEST(SessionReport, Renderings)
{
    // The expected text calls utilDttostr several times in one expression, in no fixed order, so
    // each call gets its own buffer.
    char buf[TAV_REPORT_STRING_LEN], t[64], u[64], v[64];
    TAV_STREAM_SOH soh = Soh("pfo", TAV_UNDEFINED_TIME, 0);
    // The last column is "n/a" although tslw is set to 93784.5, while the last sample time, which
    // is known, is still printed for a stream with no records.
    std::string want = std::string("  pfo bhz  00     3        0") + "           n/a        " + " " +
                       utilDttostr(kT0 + 3600, 0, t) + "      n/a      ";
    EXPECT_EQ(std::string(tavStreamSohString(&soh, buf)), want);

    soh = Soh("pfo", kT0, 12);
    want = std::string("  pfo bhz  00     3       12 ") + utilDttostr(kT0, 0, t) + " " +
           utilDttostr(kT0 + 3600, 0, u) + " " + utilDttostr(93784.5, 8, v);
    EXPECT_EQ(std::string(tavStreamSohString(&soh, buf)), want);

    TAV_STREAM_CNF cnf = Cnf("pfo");
    // The third column is the sample interval, 1/40 = 0.025, not the rate. The four coordinates
    // and four instrument numbers follow in field order.
    const char *cnf_line = "  pfo bhz  00   0.025   32.5000 -116.2500   1280.00      0.00  1.5000e-03"
                           "  1.0000e+00    0.00  -90.00 sts2";
    EXPECT_STREQ(tavStreamCnfString(&cnf, buf), cnf_line);

    /* The print forms add a line end; null arguments write nothing. */
    char out[512] = {0};
    // The stream gets one byte less than the zeroed array, so the text stays terminated however
    // much is written.
    FILE *fp = fmemopen(out, sizeof(out) - 1, "w");
    tavPrintStreamCnf(fp, &cnf);
    tavPrintStreamCnf(fp, nullptr);
    tavPrintStreamSoh(fp, nullptr);
    tavPrintStreamSoh(nullptr, &soh);
    // Closing flushes the buffered text into out, so it must come before the comparison. A single
    // line there also shows that the three calls with a null argument added nothing.
    fclose(fp);
    EXPECT_EQ(std::string(out), std::string(cnf_line) + "\n");
}
