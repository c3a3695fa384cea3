// Text renderings of codes, records and whole requests.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "tav.h"

namespace {

// Lets unique_ptr release a request through tavFreeDataRequest, so it is freed even when a failed
// ASSERT returns from the test early.
struct RequestDeleter {
    void operator()(TAV_DATA_REQUEST *req) const { tavFreeDataRequest(req); }
};
using Request = std::unique_ptr<TAV_DATA_REQUEST, RequestDeleter>;

// Hands `print` an in-memory stream and returns what it wrote, so the FILE-based printers can be
// compared as strings. The stream is closed here, so `print` must leave it open.
template <typename Print>
std::string Capture(Print print)
{
    char *text = NULL;
    size_t size = 0;
    FILE *fp = open_memstream(&text, &size);
    print(fp);
    // open_memstream brings `text` and `size` up to date only on a flush or close, so the string
    // must be built after this. The buffer is then ours to free.
    fclose(fp);
    std::string out(text, size);
    free(text);
    return out;
}

TEST(CodeNames, TablesAndUnknownCodes)
{
    // Codes on both sides of a table are tried: compress code 5 is the last name, while 6 and -1
    // must give "UNKNOWN".
    EXPECT_STREQ(tavReqStatusString(1), "complete");
    EXPECT_STREQ(tavReqStatusString(2), "incomplete");
    EXPECT_STREQ(tavReqStatusString(0), "UNKNOWN");
    EXPECT_STREQ(tavFormatString(2), "native");
    EXPECT_STREQ(tavFormatString(3), "UNKNOWN");
    EXPECT_STREQ(tavCompressString(2), "zuncmp");
    EXPECT_STREQ(tavCompressString(5), "gzip");
    EXPECT_STREQ(tavCompressString(6), "UNKNOWN");
    EXPECT_STREQ(tavCompressString(-1), "UNKNOWN");
    EXPECT_STREQ(tavRequestTypeString(1), "sequence number");
    EXPECT_STREQ(tavRequestTypeString(2), "time window");
    EXPECT_STREQ(tavPolicyString(3), "minimal delay");
    EXPECT_STREQ(tavPolicyString(9), "UNKNOWN");

    // The position is the code, so order matters: 11 is "zun8  " and 12 is "zun10 ". Names are
    // padded to six characters. Codes 7 to 10 and 19 have no name, and the loop bound must match
    // the table's length.
    const char *types[] = {"undef ", "int8  ", "int16 ", "int32 ", "int64 ", "real32",
                           "real64", "??????", "??????", "??????", "??????", "zun8  ",
                           "zun10 ", "zun6  ", "zun7  ", "zun9  ", "zun5  ", "qdplus",
                           "mseed ", "??????"};
    for (int code = 0; code < 20; code++) {
        EXPECT_STREQ(tavDatumTypeString(code), types[code]) << code;
    }
}

TEST(CodeNames, CssDatatype)
{
    // With comp 1, order picks the letter for integers (type 3 gives "s4" for order 1, "i4" for
    // order 2), while types 5 and 6 give "t4" and "t8" under each order tried. Types 1 and 4, and
    // the rows with another comp, have no code and give " -".
    struct { UINT8 comp, type, order; const char *want; } cases[] = {
        {1, 2, 1, "s2"}, {1, 3, 1, "s4"}, {1, 5, 1, "t4"}, {1, 6, 1, "t8"},
        {1, 2, 2, "i2"}, {1, 3, 2, "i4"}, {1, 5, 0, "t4"}, {1, 6, 2, "t8"},
        {1, 1, 1, " -"}, {1, 4, 1, " -"}, {2, 3, 1, " -"}, {0, 3, 1, " -"},
    };
    for (const auto &c : cases) {
        // The size stays 4 even in the rows that expect "s2" or "t8", so the digit has to come
        // from the type.
        TAV_DATA_DESC desc = {c.comp, c.type, c.order, 4};
        EXPECT_STREQ(tavDatatypeString(&desc), c.want);
    }
    EXPECT_STREQ(tavDatatypeString(NULL), " -");
}

TEST(Renderings, StreamNames)
{
    char buf[TAV_STREAM_NAME_STRING_SIZE];
    TAV_STREAM_NAME unpacked;
    memset(&unpacked, 0, sizeof(unpacked));
    tavStaChnLocToStreamName("pfo", "bhz", "00", &unpacked);
    EXPECT_STREQ(tavStreamNameString(&unpacked, buf), "pfo:bhz00");

    TAV_STREAM_NAME parsed;
    memset(&parsed, 0, sizeof(parsed));
    ASSERT_TRUE(tavStringToStreamName("pfo.bhz.00", &parsed));
    EXPECT_STREQ(tavStreamNameString(&parsed, buf), " pfo.bhz.00");
    // `parsed` still holds location "00" from the call before; the three blanks expected here show
    // that parsing without a location clears it.
    ASSERT_TRUE(tavStringToStreamName("pfo.bhz", &parsed));
    EXPECT_STREQ(tavStreamNameString(&parsed, buf), " pfo.bhz   ");

    TAV_STREAM_NAME full;
    memset(&full, 0, sizeof(full));
    tavStaChnLocToStreamName("station", "bhz", "00", &full);
    EXPECT_STREQ(tavStreamNameString(&full, NULL), "station:bhz00");
    // This compares pointers, not text: with a NULL buffer both calls return the same storage, so
    // a later call overwrites an earlier result. Copy the text before rendering a second name that
    // way.
    EXPECT_EQ(tavStreamNameString(&full, NULL), tavStreamNameString(&unpacked, NULL));
}

TEST(Renderings, TimesAndSequenceNumbers)
{
    char buf[TAV_REQUEST_TIME_STRING_SIZE];
    // -2, -3 and -4 are markers rather than times, and their texts have the same 21 characters as
    // a date. -1.0 is not a marker and is rendered as an ordinary time, one second before 1970.
    EXPECT_STREQ(tavRequestTimeString(-2.0, buf), "<  beg of disk loop >");
    EXPECT_STREQ(tavRequestTimeString(-3.0, buf), "<  end of disk loop >");
    EXPECT_STREQ(tavRequestTimeString(-4.0, buf), "<       forever     >");
    EXPECT_STREQ(tavRequestTimeString(0.0, buf), "1970:001-00:00:00.000");
    char date[64];
    EXPECT_STREQ(tavRequestTimeString(-1.0, buf), utilDttostr(-1.0, 0, date));
    EXPECT_EQ(strlen(buf), 21u);

    // 86400.5 is one day and half a second, hence day 002 and .500.
    TAV_TSTAMP tstamp = {86400.5, 0x12};
    EXPECT_STREQ(tavTstampString(&tstamp, NULL), "1970:002-00:00:00.500 0x0012");

    char sbuf[TAV_SEQNO_STRING_SIZE];
    // The counter is printed as two 32-bit halves. For the four special signatures the text
    // replaces it altogether, so the 7 must not show.
    struct { UINT32 sig; UINT64 counter; const char *want; } cases[] = {
        {0x12345678u, 0x00000001ABCDEF02ull, "12345678 00000001 abcdef02"},
        {0xFFFFFFFFu, 7, "[    beg of disk loop    ]"},
        {0xFFFFFFFEu, 7, "[    end of disk loop    ]"},
        {0xFFFFFFFDu, 7, "[        forever         ]"},
        {0x00000000u, 7, "[    undefined seqno     ]"},
    };
    for (const auto &c : cases) {
        TAV_SEQNO seqno = {c.sig, c.counter};
        EXPECT_STREQ(tavSeqnoString(&seqno, sbuf), c.want);
    }
    TAV_SEQNO seqno = {1, 2};
    EXPECT_STREQ(tavSeqnoString(&seqno, NULL), "00000001 00000000 00000002");
}

TEST(Renderings, DescriptionsAndHeaders)
{
    char buf[TAV_DESC_STRING_SIZE];
    TAV_DATA_DESC zun = {2, 3, 1, 4};
    EXPECT_STREQ(tavDescString(&zun, buf), "zuncmp:int32 :nbo");
    // No byte order follows the name here, although the order field is set to 1.
    TAV_DATA_DESC logger = {1, 12, 1, 0};
    EXPECT_STREQ(tavDescString(&logger, buf), "uncompressed:zun10 ");
    TAV_DATA_DESC little = {1, 6, 2, 8};
    EXPECT_STREQ(tavDescString(&little, buf), "uncompressed:real64:obn");

    TAV_GENERIC_TSHDR hdr;
    memset(&hdr, 0, sizeof(hdr));
    tavStaChnLocToStreamName("pfo", "bhz", "00", &hdr.name);
    // The 0.025 in the expected line is the sample interval, 1 / (40 * 1). The end time is printed
    // as given: 400 samples from 0 would end at 9.975, not 10.
    hdr.srate = {40, 1, 0.0};
    hdr.tofs = {0.0, 0};
    hdr.tols = {10.0, 0};
    hdr.nsamp = 400;
    hdr.nbytes = 1600;
    hdr.desc = {1, 3, 2, 4};
    EXPECT_STREQ(tavGenericTsHdrString(&hdr, NULL),
                 "pfo:bhz00 1970:001-00:00:00.000 0x0000 1970:001-00:00:10.000 0x0000"
                 "  0.025 400 1600 uncompressed:int32 :obn");
}

TEST(Renderings, RawHeaders)
{
    char buf[TAV_RAW_HEADER_STRING_SIZE];
    TAV_RAW_PACKET raw;
    memset(&raw, 0, sizeof(raw));
    strcpy(raw.hdr.site, "anmo");
    raw.hdr.seqno = {0x12345678u, 5};
    raw.hdr.desc = {2, 11, 1, 0};
    // The 70% is the space saved: 1 - 300 / 1000.
    raw.hdr.len.used = 300;
    raw.hdr.len.native = 1000;
    EXPECT_STREQ(tavRawPacketString(&raw, buf),
                 " anmo 12345678 00000000 00000005 zuncmp:zun8     300  1000 70%");
    // Marked uncompressed, the line must carry no percentage, though the two lengths still differ.
    raw.hdr.desc.comp = 1;
    EXPECT_STREQ(tavRawHeaderString(&raw.hdr, buf),
                 " anmo 12345678 00000000 00000005 uncompressed:zun8     300  1000");
}

TEST(Renderings, RequestEntries)
{
    char buf[TAV_TWIND_REQUEST_STRING_SIZE];
    Request req(tavAllocSimpleDataRequest(-3.0, -4.0, "pfo.bhz.00"));
    ASSERT_NE(req, nullptr);
    EXPECT_STREQ(tavTwindRequestString(&req->req.twind[0], buf),
                 "'pfo'.'bhz'.'00' <  end of disk loop > <       forever     >");
    // The time-window printer adds no newline, whereas the sequence-number printer below ends its
    // line and separates the fields with commas.
    EXPECT_EQ(Capture([&](FILE *fp) { tavPrintTwindReq(fp, &req->req.twind[0]); }),
              "'pfo'.'bhz'.'00' <  end of disk loop > <       forever     >");
    EXPECT_EQ(Capture([](FILE *fp) { tavPrintReqTime(fp, 0.0); }), " 1970:001-00:00:00.000");

    Request seq(tavAllocDefaultSeqnoRequest());
    ASSERT_NE(seq, nullptr);
    EXPECT_STREQ(tavSeqnoRequestString(&seq->req.seqno[0], buf),
                 "* [    end of disk loop    ] [        forever         ]");
    EXPECT_EQ(Capture([&](FILE *fp) { tavPrintSeqnoReq(fp, &seq->req.seqno[0]); }),
              "*, [    end of disk loop    ], [        forever         ]\n");
}

// Compared as a whole, so any change of spacing, defaults or line order in the dump fails the
// test.
const char DEFAULT_DUMP[] =
    "*** beg TAV_DATA_REQUEST ***\n"
    "       type = 2 (time window)\n"
    "     policy = 2 (minimal gap)\n"
    "     format = 1 (generic)\n"
    "   compress = 5 (gzip)\n"
    "    options = 0x00000000u\n"
    "       nreq = 1\n"
    "   1: '*'.'*'.'*' <  end of disk loop > <       forever     >\n"
    "*** end TAV_DATA_REQUEST ***\n";

TEST(Renderings, PrintDatreq)
{
    Request req(tavAllocDefaultDataRequest());
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(Capture([&](FILE *fp) { tavPrintDatreq(fp, req.get()); }), DEFAULT_DUMP);

    tavSetDatreqFormat(req.get(), TAV_FORMAT_GENERIC);
    tavSetDatreqCompress(req.get(), TAV_COMP_ZUN);
    std::string dump = Capture([&](FILE *fp) { tavPrintDatreq(fp, req.get()); });
    EXPECT_NE(dump.find("     format = 1 (generic)\n"), std::string::npos);
    EXPECT_NE(dump.find("   compress = 2 (zuncmp)\n"), std::string::npos);

    Request seq(tavAllocDefaultSeqnoRequest());
    ASSERT_NE(seq, nullptr);
    dump = Capture([&](FILE *fp) { tavPrintDatreq(fp, seq.get()); });
    EXPECT_NE(dump.find("       type = 1 (sequence number)\n"), std::string::npos);
    EXPECT_NE(dump.find("     format = 2 (native)\n"), std::string::npos);
    // The entry brings its own newline, which leaves a blank line before the end marker.
    EXPECT_NE(dump.find("   1: *, [    end of disk loop    ], [        forever         ]\n\n"
                        "*** end"),
              std::string::npos);
}

TEST(Renderings, LogDatreqOneMessagePerLine)
{
    heli_test::LogCapture &log = heli_test::LogCapture::Instance();
    Request req(tavAllocDefaultDataRequest());
    ASSERT_NE(req, nullptr);
    // The collection is shared by the whole process, so messages left from earlier would upset the
    // count of nine.
    log.Clear();
    tavLogDatreq(log.Collecting(), LOG_INFO, req.get());
    const std::vector<std::string> logged = log.Lines();
    // An ASSERT, because the checks below index up to logged[8].
    ASSERT_EQ(logged.size(), 9u);
    EXPECT_EQ(logged[0], "*** beg TAV_DATA_REQUEST ***");
    EXPECT_EQ(logged[1], "       type = 2 (time window)");
    EXPECT_EQ(logged[5], "    options = 0x00000000");
    // rfind from position 0 tests for a prefix; whatever follows on the line is left open.
    EXPECT_EQ(logged[6].rfind("       nreq = 1", 0), 0u);
    EXPECT_EQ(logged[7], "   1: '*'.'*'.'*' <  end of disk loop > <       forever     >");
    EXPECT_EQ(logged[8], "*** end TAV_DATA_REQUEST ***");
}

}  // namespace
