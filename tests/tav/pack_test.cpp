// Byte layouts of the protocol records, the tagged raw packet and the checked entry points
// for received payloads.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "stream_name.h"
#include "tav.h"

namespace {

// Pins the wire form of the protocol records by packing known values, comparing the bytes as hex
// text and unpacking them again. Numbers travel big-endian and text fields at fixed width, and
// most pack and unpack calls return the byte count. The checked variants also take the available
// length and must refuse short or inconsistent input with EBADMSG. Unpacked time-series and raw
// packets point into the input buffer, so that buffer must outlive them.
std::string Hex(const UINT8 *bytes, size_t count)
{
    std::string out;
    // Room for a blank, two digits and the terminator.
    char byte[4];
    for (size_t i = 0; i < count; i++) {
        snprintf(byte, sizeof(byte), i == 0 ? "%02x" : " %02x", bytes[i]);
        out += byte;
    }
    return out;
}

// The way back from Hex: blanks are skipped and two digits make a byte, so the text may be grouped
// freely as long as no byte is split.
std::vector<UINT8> Bytes(const std::string &hex)
{
    std::vector<UINT8> out;
    for (size_t i = 0; i < hex.size();) {
        if (hex[i] == ' ') { i++; continue; }
        out.push_back((UINT8) strtoul(hex.substr(i, 2).c_str(), NULL, 16));
        i += 2;
    }
    return out;
}

using heli_test::Name;

// Seven bytes of station padded with zeros, three of channel, two of location: 12 in all. The
// layouts below that begin with a stream name reuse it.
const char PFO_BHZ_00[] = "70 66 6f 00 00 00 00 62 68 7a 30 30";

TEST(PackStreamName, GoldenBytesAndUnpackedForm)
{
    UINT8 buf[32];
    TAV_STREAM_NAME name = Name("pfo", "bhz", "00");
    ASSERT_EQ(tavPackStreamName(buf, &name), 12);
    EXPECT_EQ(Hex(buf, 12), PFO_BHZ_00);

    TAV_STREAM_NAME back;
    // Non-zero filling shows whether the unpacking adds the terminators, which are not part of the
    // packed fields.
    memset(&back, 0x55, sizeof(back));
    EXPECT_EQ(tavUnpackStreamName(buf, &back), 12);
    EXPECT_STREQ(back.sta, "pfo");
    EXPECT_STREQ(back.chn, "bhz");
    EXPECT_STREQ(back.loc, "00");
    EXPECT_STREQ(back.chnloc, "bhz00");

    std::vector<UINT8> blank = Bytes("70 66 6f 00 00 00 00 62 68 7a 20 20");
    EXPECT_EQ(tavUnpackStreamName(blank.data(), &back), 12);
    EXPECT_STREQ(back.loc, "  ");
    // chnloc is not sent but rebuilt from channel and location, with a blank location left out.
    EXPECT_STREQ(back.chnloc, "bhz");

    // A full-width station travels without a terminator, at an odd address too.
    TAV_STREAM_NAME full = Name("station", "bhz", "00");
    ASSERT_EQ(tavPackStreamName(buf + 1, &full), 12);
    EXPECT_EQ(Hex(buf + 1, 7), "73 74 61 74 69 6f 6e");
    // All seven station bytes are in use, so the terminator has to come from the unpacking;
    // without it the text would run on into the next field.
    EXPECT_EQ(tavUnpackStreamName(buf + 1, &back), 12);
    EXPECT_STREQ(back.sta, "station");
}

TEST(PackNumbers, SeqnoSrateTstampDescGoldenBytes)
{
    UINT8 buf[32];
    TAV_SEQNO seqno = {0xFFFFFFFEu, 1};
    ASSERT_EQ(tavPackSeqno(buf, &seqno), 12);
    // A 4-byte signature followed by an 8-byte counter. The second number is 64 bits wide even for
    // small values.
    EXPECT_EQ(Hex(buf, 12), "ff ff ff fe 00 00 00 00 00 00 00 01");
    TAV_SEQNO seqback = {0, 0};
    EXPECT_EQ(tavUnpackSeqno(buf, &seqback), 12);
    EXPECT_EQ(seqback.signature, 0xFFFFFFFEu);
    EXPECT_EQ(seqback.counter, 1u);

    TAV_SRATE srate = {-10, 1, 0.1};
    ASSERT_EQ(tavPackSrate(buf, &srate), 4);
    // -10 as a 16-bit two's complement number is FFF6, followed by the multiplier 1.
    EXPECT_EQ(Hex(buf, 4), "ff f6 00 01");
    TAV_SRATE sback = {0, 0, 123.0};
    EXPECT_EQ(tavUnpackSrate(buf, &sback), 4);
    EXPECT_EQ(sback.factor, -10);
    EXPECT_EQ(sback.multiplier, 1);
    EXPECT_EQ(sback.value, 123.0);  // not on the wire: left as it was

    TAV_TSTAMP tstamp = {-3.0, 0x1234};
    ASSERT_EQ(tavPackTstamp(buf, &tstamp), 10);
    // -3.0 as an IEEE double is C008 followed by zeros; the 2-byte status comes right behind it
    // without padding, hence 10 bytes.
    EXPECT_EQ(Hex(buf, 10), "c0 08 00 00 00 00 00 00 12 34");
    TAV_TSTAMP tback = {0, 0};
    EXPECT_EQ(tavUnpackTstamp(buf, &tback), 10);
    EXPECT_EQ(tback.value, -3.0);
    EXPECT_EQ(tback.status, 0x1234);

    TAV_DATA_DESC desc = {2, 3, 1, 4};
    ASSERT_EQ(tavPackDatumDescription(buf, &desc), 4);
    EXPECT_EQ(Hex(buf, 4), "02 03 01 04");
    TAV_DATA_DESC dback = {0, 0, 0, 0};
    EXPECT_EQ(tavUnpackDatumDescription(buf, &dback), 4);
    EXPECT_EQ(memcmp(&dback, &desc, sizeof(desc)), 0);
}

TEST(PackNumbers, CdstatusCoordsInstGoldenBytes)
{
    UINT8 buf[32];
    // Four single bytes, an 8-byte double and a 4-byte number: 4 + 8 + 4 = 16.
    TAV_CD_STATUS status = {1, 2, 3, 4, 1.0, 0x01020304u};
    ASSERT_EQ(tavPackCdstatus(buf, &status), 16);
    EXPECT_EQ(Hex(buf, 16), "01 02 03 04 3f f0 00 00 00 00 00 00 01 02 03 04");
    TAV_CD_STATUS sback;
    memset(&sback, 0, sizeof(sback));
    EXPECT_EQ(tavUnpackCdstatus(buf, &sback), 16);
    EXPECT_EQ(sback.voltage, 4);
    EXPECT_EQ(sback.sync, 1.0);
    EXPECT_EQ(sback.diff, 0x01020304u);

    // Four different values, so that a swapped pair of coordinates shows in the bytes.
    TAV_COORDS coords = {1.0f, -1.0f, 2.0f, 0.5f};
    ASSERT_EQ(tavPackCoords(buf, &coords), 16);
    EXPECT_EQ(Hex(buf, 16), "3f 80 00 00 bf 80 00 00 40 00 00 00 3f 00 00 00");
    TAV_COORDS cback = {0, 0, 0, 0};
    EXPECT_EQ(tavUnpackCoords(buf, &cback), 16);
    EXPECT_EQ(cback.lon, -1.0f);
    EXPECT_EQ(cback.depth, 0.5f);

    TAV_INST inst = {1.0f, 2.0f, 0.0f, 90.0f, "sts2"};
    // Four 4-byte floats and a 7-byte type text: 16 + 7 = 23. The text is padded with zeros and,
    // like the station, needs no terminator on the wire.
    ASSERT_EQ(tavPackInst(buf, &inst), 23);
    EXPECT_EQ(Hex(buf, 23), "3f 80 00 00 40 00 00 00 00 00 00 00 42 b4 00 00 "
                            "73 74 73 32 00 00 00");
    TAV_INST iback;
    memset(&iback, 0x55, sizeof(iback));
    EXPECT_EQ(tavUnpackInst(buf, &iback), 23);
    EXPECT_EQ(iback.vang, 90.0f);
    EXPECT_STREQ(iback.type, "sts2");
}

TEST(PackRequests, TwindAndSeqnoEntries)
{
    UINT8 buf[64];
    TAV_TWIND_REQUEST twind;
    memset(&twind, 0, sizeof(twind));
    twind.name = Name("pfo", "bhz", "00");
    twind.beg = TAV_NEWEST_TIME;
    twind.end = TAV_KEEPUP_TIME;
    // Set but not sent: 12 bytes of name and two 8-byte times already make up the 28.
    twind.status = TAV_REQUEST_INCOMPLETE;
    ASSERT_EQ(tavPackTwindRequest(buf, &twind), 28);
    EXPECT_EQ(Hex(buf, 12), PFO_BHZ_00);
    EXPECT_EQ(Hex(buf + 12, 16),
              "c0 08 00 00 00 00 00 00 c0 10 00 00 00 00 00 00");
    TAV_TWIND_REQUEST tback;
    memset(&tback, 0, sizeof(tback));
    EXPECT_EQ(tavUnpackTwindRequest(buf, &tback), 28);
    EXPECT_STREQ(tback.name.chnloc, "bhz00");
    // The unpacked bounds are the marker constants again, exactly equal, so a receiver can compare
    // them without a tolerance.
    EXPECT_EQ(tback.beg, -3.0);
    EXPECT_EQ(tback.end, -4.0);

    TAV_SEQNO_REQUEST seqno;
    memset(&seqno, 0, sizeof(seqno));
    strcpy(seqno.site, "anmo");
    seqno.beg = {0xFFFFFFFEu, 0};
    // The two halves of the counter differ, so writing them in the wrong order would show. The
    // entry takes 7 + 12 + 12 = 31 bytes.
    seqno.end = {0x00000102u, 0x0000000300000004ull};
    ASSERT_EQ(tavPackSeqnoRequest(buf, &seqno), 31);
    EXPECT_EQ(Hex(buf, 31), "61 6e 6d 6f 00 00 00 "
                            "ff ff ff fe 00 00 00 00 00 00 00 00 "
                            "00 00 01 02 00 00 00 03 00 00 00 04");
    TAV_SEQNO_REQUEST sback;
    memset(&sback, 0x55, sizeof(sback));
    EXPECT_EQ(tavUnpackSeqnoRequest(buf, &sback), 31);
    EXPECT_STREQ(sback.site, "anmo");
    EXPECT_EQ(sback.end.counter, 0x0000000300000004ull);
}

TEST(PackReports, StreamSohAndCnfLayouts)
{
    UINT8 buf[64];
    TAV_STREAM_SOH soh;
    memset(&soh, 0, sizeof(soh));
    soh.name = Name("pfo", "bhz", "00");
    soh.tofs = {1.0, 1};
    soh.tols = {2.0, 2};
    soh.tslw = -1.0;
    soh.nseg = 3;
    soh.nrec = 0x01020304u;
    // Name 12, two time stamps of 10, an 8-byte double and two 4-byte counts: 12 + 20 + 8 + 8 =
    // 48.
    ASSERT_EQ(tavPackStreamSoh(buf, &soh), 48);
    EXPECT_EQ(Hex(buf, 48), std::string(PFO_BHZ_00) +
              " 3f f0 00 00 00 00 00 00 00 01"
              " 40 00 00 00 00 00 00 00 00 02"
              " bf f0 00 00 00 00 00 00"
              " 00 00 00 03 01 02 03 04");
    TAV_STREAM_SOH sback;
    memset(&sback, 0, sizeof(sback));
    EXPECT_EQ(tavUnpackStreamSoh(buf, &sback), 48);
    EXPECT_EQ(sback.tols.value, 2.0);
    EXPECT_EQ(sback.nrec, 0x01020304u);

    TAV_STREAM_CNF cnf;
    memset(&cnf, 0, sizeof(cnf));
    cnf.name = Name("pfo", "bhz", "00");
    cnf.srate = {40, 1, 0.0};
    cnf.coords = {1.0f, -1.0f, 2.0f, 0.5f};
    cnf.inst = {1.0f, 2.0f, 0.0f, 90.0f, "sts2"};
    // Name 12, rate 4, coordinates 16 and instrument 23 add up to 55. So the coordinates start at
    // offset 16, the instrument at 32 and its type text at 32 + 16 = 48.
    ASSERT_EQ(tavPackStreamCnf(buf, &cnf), 55);
    EXPECT_EQ(Hex(buf + 12, 4), "00 28 00 01");
    EXPECT_EQ(Hex(buf + 16, 4), "3f 80 00 00");
    EXPECT_EQ(Hex(buf + 48, 7), "73 74 73 32 00 00 00");
    TAV_STREAM_CNF cback;
    memset(&cback, 0, sizeof(cback));
    EXPECT_EQ(tavUnpackStreamCnf(buf, &cback), 55);
    EXPECT_EQ(cback.srate.factor, 40);
    EXPECT_EQ(cback.coords.elev, 2.0f);
    EXPECT_STREQ(cback.inst.type, "sts2");
}

// Shared starting header. It announces 6 data bytes, so a complete packet takes 64 + 6 = 70 bytes;
// the length checks below rest on that.
TAV_GENERIC_TSHDR SampleHeader()
{
    TAV_GENERIC_TSHDR hdr;
    memset(&hdr, 0, sizeof(hdr));
    hdr.name = Name("pfo", "bhz", "00");
    hdr.srate = {40, 1, 0.0};
    hdr.tofs = {1.0, 0};
    hdr.tols = {2.0, 0};
    hdr.status = {1, 2, 3, 4, 1.0, 5};
    hdr.nsamp = 0x11223344u;
    hdr.desc = {2, 3, 1, 4};
    hdr.nbytes = 6;
    return hdr;
}

TEST(PackGenericTS, HeaderPutsNbytesBeforeDesc)
{
    UINT8 buf[80];
    TAV_GENERIC_TSHDR hdr = SampleHeader();
    ASSERT_EQ(tavPackGenericTSHDR(buf, &hdr), 64);
    // At offset 52, behind name, rate, two time stamps and status (12 + 4 + 20 + 16), come the
    // sample count, the data length and then the description. Swapping the last two would still
    // give 64 bytes, so only this comparison notices it.
    EXPECT_EQ(Hex(buf + 52, 12), "11 22 33 44 00 00 00 06 02 03 01 04");
    EXPECT_EQ(Hex(buf + 16, 10), "3f f0 00 00 00 00 00 00 00 00");
    EXPECT_EQ(Hex(buf + 36, 4), "01 02 03 04");

    memcpy(buf + 64, "abcdef", 6);
    TAV_GENERIC_TS ts;
    memset(&ts, 0, sizeof(ts));
    EXPECT_EQ(tavUnpackGenericTS(buf, &ts), 70);
    // The data is not copied, and nalloc 0 marks it as borrowed, so the record must not free it.
    EXPECT_EQ(ts.data, buf + 64);
    EXPECT_EQ(ts.nalloc, 0u);
    EXPECT_EQ(ts.hdr.nsamp, 0x11223344u);
    EXPECT_EQ(ts.hdr.nbytes, 6u);
    EXPECT_EQ(ts.hdr.desc.order, 1);
    EXPECT_STREQ(ts.hdr.name.chnloc, "bhz00");
    EXPECT_EQ(ts.hdr.status.diff, 5u);
}

TEST(PackGenericTS, CheckedUnpackRefusesShortPayloads)
{
    UINT8 buf[80];
    TAV_GENERIC_TSHDR hdr = SampleHeader();
    tavPackGenericTSHDR(buf, &hdr);
    TAV_GENERIC_TS ts;
    memset(&ts, 0, sizeof(ts));
    // A marker value that shows whether a refused call wrote to the record.
    ts.hdr.nsamp = 77;

    // Nothing, one byte short of the header, a header without its data, and one byte short of the
    // 70 needed.
    for (UINT32 len : {0u, 63u, 64u, 69u}) {
        errno = 0;
        EXPECT_FALSE(tavUnpackGenericTSChecked(buf, len, &ts)) << len;
        EXPECT_EQ(errno, EBADMSG);
        EXPECT_EQ(ts.hdr.nsamp, 77u);  // untouched
        EXPECT_EQ(ts.data, nullptr);
    }
    EXPECT_TRUE(tavUnpackGenericTSChecked(buf, 70, &ts));
    EXPECT_EQ(ts.data, buf + 64);
    // Surplus bytes behind the packet are accepted; the length is a limit, not an exact size.
    EXPECT_TRUE(tavUnpackGenericTSChecked(buf, 80, &ts));

    // nbytes near the top of the range must not wrap the comparison.
    hdr.nbytes = 0xFFFFFFF0u;
    // 64 + 0xFFFFFFF0 wraps to 48 in 32 bits, which is less than 80, so a check on the plain sum
    // would let the packet through.
    tavPackGenericTSHDR(buf, &hdr);
    EXPECT_FALSE(tavUnpackGenericTSChecked(buf, 80, &ts));
    errno = 0;
    EXPECT_FALSE(tavUnpackGenericTSChecked(NULL, 80, &ts));
    EXPECT_EQ(errno, EINVAL);
}

TEST(PackChecked, RecordsShorterThanTheirLayoutAreRefused)
{
    UINT8 buf[64];
    memset(buf, 0, sizeof(buf));
    // The lambdas capture nothing, so they convert to plain function pointers and give five
    // differently typed calls one signature. Their static records only offer a place to write to;
    // the test looks at the return value and errno.
    struct { const char *what; UINT32 need; BOOL (*call)(UINT8 *, UINT32); } cases[] = {
        {"name", 12, [](UINT8 *b, UINT32 n) { static TAV_STREAM_NAME d; return tavUnpackStreamNameChecked(b, n, &d); }},
        {"twind", 28, [](UINT8 *b, UINT32 n) { static TAV_TWIND_REQUEST d; return tavUnpackTwindRequestChecked(b, n, &d); }},
        {"seqno", 31, [](UINT8 *b, UINT32 n) { static TAV_SEQNO_REQUEST d; return tavUnpackSeqnoRequestChecked(b, n, &d); }},
        {"soh", 48, [](UINT8 *b, UINT32 n) { static TAV_STREAM_SOH d; return tavUnpackStreamSohChecked(b, n, &d); }},
        {"cnf", 55, [](UINT8 *b, UINT32 n) { static TAV_STREAM_CNF d; return tavUnpackStreamCnfChecked(b, n, &d); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        errno = 0;
        // One byte short must fail, while the exact size and a longer buffer pass. The largest
        // call asks for 55 + 5 = 60 bytes, which the 64-byte buffer covers.
        EXPECT_FALSE(c.call(buf, c.need - 1));
        EXPECT_EQ(errno, EBADMSG);
        EXPECT_TRUE(c.call(buf, c.need));
        EXPECT_TRUE(c.call(buf, c.need + 5));
    }
    errno = 0;
    // The length suffices here, so the null target alone causes the refusal, and with EINVAL
    // instead of EBADMSG.
    EXPECT_FALSE(tavUnpackStreamNameChecked(buf, 12, NULL));
    EXPECT_EQ(errno, EINVAL);
}

// The tagged form of a raw packet with status 0 and a three-byte payload.
const char TAGGED_HEADER[] =
    "00 00 00 01 00 00 00 07 61 6e 6d 6f 00 00 00 "
    "00 00 00 02 00 00 00 0c 12 34 56 78 00 00 00 00 00 00 00 05 "
    "00 00 00 03 00 00 00 04 02 0b 01 00 "
    "00 00 00 04 00 00 00 04 00 00 00 03 "
    "00 00 00 05 00 00 00 04 00 00 00 0a";
// Tag 7, length 4, value 5. This field is written only for a non-zero status and then stands just
// before the payload.
const char TAGGED_STATUS[] = "00 00 00 07 00 00 00 04 00 00 00 05";
// Tag 6, length 3 and the bytes of "abc", followed directly by the end marker of four zero bytes;
// the payload is not padded to a multiple of four.
const char TAGGED_PAYLOAD_END[] = "00 00 00 06 00 00 00 03 61 62 63 00 00 00 00";

// Borrows the payload, which has to live as long as the record. The odd 999 in len.payload must
// not appear in the packed bytes: len.used, 3, decides how much is sent.
TAV_RAW_PACKET SampleRaw(UINT8 *payload, UINT32 status)
{
    TAV_RAW_PACKET raw;
    memset(&raw, 0, sizeof(raw));
    strcpy(raw.hdr.site, "anmo");
    raw.hdr.seqno = {0x12345678u, 5};
    raw.hdr.desc = {2, TAV_TYPE_ZUN8, 1, 0};
    raw.hdr.status = status;
    raw.hdr.len.payload = 999;
    raw.hdr.len.used = 3;
    raw.hdr.len.native = 10;
    raw.payload = payload;
    return raw;
}

TEST(PackRawPacket, TaggedFormWithAndWithoutStatus)
{
    UINT8 payload[] = {'a', 'b', 'c'};
    UINT8 buf[128];
    TAV_RAW_PACKET raw = SampleRaw(payload, 0);
    // The header fields take 15 + 20 + 12 + 12 + 12 = 71 bytes, payload and end marker 8 + 3 + 4 =
    // 15, together 86. A status field adds 12, giving the 98 below.
    ASSERT_EQ(tavPackRawPacket(buf, &raw), 86);
    EXPECT_EQ(Hex(buf, 86), std::string(TAGGED_HEADER) + " " + TAGGED_PAYLOAD_END);

    raw.hdr.status = 5;
    // Takes header and payload apart instead of as one record, yet must write the same format.
    ASSERT_EQ(tavBuildPackRawPacket(buf, &raw.hdr, payload), 98);
    EXPECT_EQ(Hex(buf, 98), std::string(TAGGED_HEADER) + " " + TAGGED_STATUS + " " +
                                TAGGED_PAYLOAD_END);

    TAV_RAW_PACKET back;
    memset(&back, 0, sizeof(back));
    back.hdr.len.payload = 42;
    tavUnpackRawPacket(buf, &back);
    EXPECT_STREQ(back.hdr.site, "anmo");
    EXPECT_EQ(back.hdr.seqno.counter, 5u);
    EXPECT_EQ(back.hdr.desc.type, TAV_TYPE_ZUN8);
    EXPECT_EQ(back.hdr.status, 5u);
    EXPECT_EQ(back.hdr.len.used, 3u);
    EXPECT_EQ(back.hdr.len.native, 10u);
    EXPECT_EQ(back.hdr.len.payload, 42u);  // not on the wire
    // The packet ends with 3 payload bytes and a 4-byte marker, so the payload starts 7 bytes
    // before the end, at offset 91.
    EXPECT_EQ(back.payload, buf + 98 - 7);  // points into the input

    TAV_RAW_PACKET checked;
    memset(&checked, 0, sizeof(checked));
    EXPECT_TRUE(tavUnpackRawPacketChecked(buf, 98, &checked));
    EXPECT_STREQ(checked.hdr.site, "anmo");
    EXPECT_EQ(checked.hdr.seqno.signature, 0x12345678u);
    EXPECT_EQ(checked.hdr.status, 5u);
    EXPECT_EQ(checked.hdr.len.used, 3u);
    EXPECT_EQ(checked.hdr.len.native, 10u);
    EXPECT_EQ(checked.payload, back.payload);
}

TEST(PackRawPacket, EndMarkerOnlySetsStatusToZero)
{
    std::vector<UINT8> input = Bytes("00 00 00 00");
    UINT8 payload[1];
    TAV_RAW_PACKET raw = SampleRaw(payload, 9);
    TAV_RAW_PACKET before = raw;
    tavUnpackRawPacket(input.data(), &raw);
    // Packing leaves out a zero status, so a missing field has to be read as 0 and not as the old
    // 9.
    EXPECT_EQ(raw.hdr.status, 0u);
    // Put back so that the comparison of the whole record covers everything except the status:
    // other absent fields keep their old values.
    raw.hdr.status = before.hdr.status;
    EXPECT_EQ(memcmp(&raw, &before, sizeof(raw)), 0);
}

TEST(PackRawPacket, UnknownTagsAreSkippedAndOrderIsFree)
{
    // Payload first, an unknown tag 9 of 5 bytes, two used fields (the later wins), site.
    std::vector<UINT8> input = Bytes(
        "00 00 00 06 00 00 00 02 78 79 "
        "00 00 00 09 00 00 00 05 01 02 03 04 05 "
        "00 00 00 04 00 00 00 04 00 00 00 09 "
        "00 00 00 04 00 00 00 04 00 00 00 02 "
        "00 00 00 01 00 00 00 07 70 66 6f 00 00 00 00 "
        "00 00 00 00");
    TAV_RAW_PACKET raw;
    memset(&raw, 0, sizeof(raw));
    tavUnpackRawPacket(input.data(), &raw);
    // Tag and length take 4 bytes each, so the value of the first field starts at offset 8.
    EXPECT_EQ(raw.payload, input.data() + 8);
    EXPECT_EQ(raw.hdr.len.used, 2u);
    EXPECT_STREQ(raw.hdr.site, "pfo");

    TAV_RAW_PACKET checked;
    memset(&checked, 0, sizeof(checked));
    // The first used field says 9, more than the 2 payload bytes, and the later one corrects it to
    // 2. The limit therefore applies to the final value, after the end marker, and not field by
    // field.
    EXPECT_TRUE(tavUnpackRawPacketChecked(input.data(), (UINT32) input.size(), &checked));
    EXPECT_EQ(checked.hdr.len.used, 2u);
    EXPECT_STREQ(checked.hdr.site, "pfo");
}

TEST(PackRawPacket, CheckedUnpackRefusesBrokenFields)
{
    // Each row breaks one rule. In "value past the payload" the field claims 16 bytes with 7 left;
    // FF FF FF FC is -4 when signed and would move the read position backwards; "used beyond
    // payload" asks for 5 bytes of a 2-byte payload.
    struct { const char *what; const char *hex; } cases[] = {
        {"no end marker", "00 00 00 04 00 00 00 04 00 00 00 02"},
        {"end marker cut", "00 00 00 04 00 00 00 04 00 00 00 02 00 00"},
        {"value past the payload", "00 00 00 06 00 00 00 10 61 62 63 00 00 00 00"},
        {"length cut", "00 00 00 06 00 00"},
        {"negative length", "00 00 00 09 ff ff ff fc 00 00 00 00"},
        {"short seqno field", "00 00 00 02 00 00 00 04 00 00 00 01 00 00 00 00"},
        {"used beyond payload",
         "00 00 00 04 00 00 00 04 00 00 00 05 00 00 00 06 00 00 00 02 61 62 00 00 00 00"},
        {"empty", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<UINT8> input = Bytes(c.hex);
        input.reserve(input.size() + 1);  // a real (non-null) buffer even when empty
        UINT8 payload[1];
        TAV_RAW_PACKET raw = SampleRaw(payload, 9);
        // Compared byte by byte after the refusal: valid fields in front of the broken one must
        // not reach the caller's record either.
        TAV_RAW_PACKET before = raw;
        errno = 0;
        EXPECT_FALSE(tavUnpackRawPacketChecked(input.data(), (UINT32) input.size(), &raw));
        EXPECT_EQ(errno, EBADMSG);
        EXPECT_EQ(memcmp(&raw, &before, sizeof(raw)), 0);  // nothing stored
    }
}

TEST(PackedRecords, LifeCycle)
{
    TAV_GENERIC_TS *ts = tavCreateGenericTS();
    ASSERT_NE(ts, nullptr);
    EXPECT_EQ(ts->data, nullptr);
    EXPECT_EQ(ts->nalloc, 0u);
    EXPECT_FALSE(ts->precious);

    ts->precious = TRUE;
    // A non-null return tells the caller that the record still exists. The flag has to be lowered
    // before the record can really be destroyed.
    EXPECT_EQ(tavDestroyGenericTS(ts), ts);  // left alone
    ts->precious = FALSE;
    ts->data = malloc(16);
    // A buffer with a non-zero nalloc belongs to the record, so the destroy call has to deal with
    // it as well.
    ts->nalloc = 16;
    EXPECT_EQ(tavDestroyGenericTS(ts), nullptr);
    EXPECT_EQ(tavDestroyGenericTS(NULL), nullptr);
    errno = 0;
    EXPECT_FALSE(tavInitGenericTS(NULL));
    EXPECT_EQ(errno, EINVAL);

    TAV_GENERIC_TSHDR hdr = SampleHeader();
    tavInitGenericTSHDR(&hdr);
    // Zeroed as a whole for the memcmp, which compares each byte of the header, including fields
    // that have no check of their own.
    TAV_GENERIC_TSHDR zero;
    memset(&zero, 0, sizeof(zero));
    EXPECT_EQ(memcmp(&hdr, &zero, sizeof(hdr)), 0);
}

}  // namespace
