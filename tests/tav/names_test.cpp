// Stream names, specifiers, comparisons and sample rates.
#include <errno.h>
#include <math.h>
#include <string.h>

#include <gtest/gtest.h>

#include "tav.h"

namespace {

// Tests how text becomes stream and site names, how names are composed and compared, and how
// sample rates convert to intervals and back. Most tests run a table of inputs through one call,
// with SCOPED_TRACE or a streamed value naming the failing row. This helper builds names by plain
// copying with an empty chnloc, so its arguments must fit their fields. Lists returned by the
// specifier calls belong to the caller and end in listDestroy.
TAV_STREAM_NAME Name(const char *sta, const char *chn, const char *loc)
{
    TAV_STREAM_NAME name;
    memset(&name, 0, sizeof(name));
    strcpy(name.sta, sta);
    strcpy(name.chn, chn);
    strcpy(name.loc, loc);
    return name;
}

// One row of the table below. The three name fields describe the first entry of the list only;
// count covers the rest.
struct SpecCase {
    const char *spec;
    int count;            // -1: the expansion fails
    const char *sta, *chn, *loc;
};

// Separators, leading "+", cut fields and the failures that spoil a whole specifier.
TEST(StreamSpecifier, ExpandsOrFailsAsAWhole)
{
    // Runs of separators count as one, leading ones are skipped, and a fourth field is dropped.
    // Without a location the name gets two blanks; without a channel it fails and takes its valid
    // neighbours with it. An empty text gives an empty list, not a failure.
    const SpecCase cases[] = {
        {"+pfo.bhz.00", 1, "pfo", "bhz", "00"},
        {"pfo/bhz/00", 1, "pfo", "bhz", "00"},
        {"pfo:bhz:00", 1, "pfo", "bhz", "00"},
        {"pfo..bhz..00", 1, "pfo", "bhz", "00"},
        {".pfo;bhz,00\\", 1, "pfo", "bhz", "00"},
        {"pfo.bhz", 1, "pfo", "bhz", "  "},
        {"a.b.c.d", 1, "a", "b", "c"},
        {"station1.bhzx.001", 1, "station", "bhz", "00"},
        {"pfo.bhz.00+pfo.bhn.00+pfo.bhe.00", 3, "pfo", "bhz", "00"},
        {"++pfo.bhz.00++", 1, "pfo", "bhz", "00"},
        {"", 0, nullptr, nullptr, nullptr},
        {"pfo", -1, nullptr, nullptr, nullptr},
        {"pfo.bhz.00+xyz", -1, nullptr, nullptr, nullptr},
    };
    for (const SpecCase &c : cases) {
        SCOPED_TRACE(c.spec);
        LNKLST *list = tavExpandStreamNameSpecifier(c.spec);
        if (c.count < 0) {
            // There is no list to destroy on failure, so the row ends here.
            EXPECT_EQ(list, nullptr);
            continue;
        }
        ASSERT_NE(list, nullptr);
        ASSERT_EQ(list->count, (UINT32) c.count);
        if (c.count > 0) {
            ASSERT_NE(list->array, nullptr);
            const TAV_STREAM_NAME *first = (const TAV_STREAM_NAME *) list->array[0];
            EXPECT_STREQ(first->sta, c.sta);
            EXPECT_STREQ(first->chn, c.chn);
            EXPECT_STREQ(first->loc, c.loc);
            EXPECT_STREQ(first->chnloc, "");  // parsed names carry no chnloc
        }
        listDestroy(list);
    }
}

TEST(StreamSpecifier, KeepsOrderAndDefaultsToWildcards)
{
    LNKLST *list = tavExpandStreamNameSpecifier("pfo.bhz.00+pfo.bhn.00+pfo.bhe.00");
    ASSERT_NE(list, nullptr);
    const char *expected[] = {"bhz", "bhn", "bhe"};
    for (int i = 0; i < 3; i++) {
        EXPECT_STREQ(((const TAV_STREAM_NAME *) list->array[i])->chn, expected[i]);
    }
    listDestroy(list);

    // Null and empty text differ: null means every stream and gives one wildcard entry, while ""
    // gives a list of none.
    list = tavExpandStreamNameSpecifier(NULL);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->count, 1u);
    const TAV_STREAM_NAME *wild = (const TAV_STREAM_NAME *) list->array[0];
    EXPECT_STREQ(wild->sta, "*");
    EXPECT_STREQ(wild->chn, "*");
    EXPECT_STREQ(wild->loc, "*");
    listDestroy(list);
}

TEST(StreamSpecifier, StringToStreamNameRejectsNullAndLeavesChnloc)
{
    TAV_STREAM_NAME name = Name("x", "y", "z");
    // A marker that parsing must not touch: only station, channel and location are written, so a
    // caller that needs chnloc has to see to it separately.
    strcpy(name.chnloc, "keep");
    errno = 0;
    EXPECT_FALSE(tavStringToStreamName(NULL, &name));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_FALSE(tavStringToStreamName("a.b", NULL));
    EXPECT_TRUE(tavStringToStreamName("pfo.bhz.00", &name));
    EXPECT_STREQ(name.chnloc, "keep");
}

TEST(SiteSpecifier, SplitsAtPlusAndDefaultsToWildcard)
{
    // The empty pieces behind the trailing plus signs produce no entries.
    LNKLST *list = tavExpandSeqnoSiteSpecifier("anmo+pfo++");
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->count, 2u);
    EXPECT_STREQ((const char *) list->array[0], "anmo");
    EXPECT_STREQ((const char *) list->array[1], "pfo");
    listDestroy(list);

    list = tavExpandSeqnoSiteSpecifier(NULL);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->count, 1u);
    EXPECT_STREQ((const char *) list->array[0], "*");
    listDestroy(list);
}

// A null loc means that chn carries the location as well, as in "bhz00".
struct ComposeCase {
    const char *sta, *chn, *loc;
    const char *wantChn, *wantLoc, *wantChnloc;
};

TEST(StreamName, ComposesChannelAndLocation)
{
    // Without a separate location, the five characters of "bhz00" split into 3 + 2. Four or six
    // characters leave the location blank, yet chnloc still keeps up to five: "bhzxyz" gives
    // "bhz", "  " and "bhzxy". Blank locations are not appended to chnloc.
    const ComposeCase cases[] = {
        {"pfo", "bhz", "00", "bhz", "00", "bhz00"},
        {"pfo", "bhz", "  ", "bhz", "  ", "bhz"},
        {"pfo", "bhz00", NULL, "bhz", "00", "bhz00"},
        {"pfo", "bhzx", NULL, "bhz", "  ", "bhzx"},
        {"pfo", "bhz", NULL, "bhz", "  ", "bhz"},
        {"pfo", "bhzxyz", NULL, "bhz", "  ", "bhzxy"},
    };
    for (const ComposeCase &c : cases) {
        SCOPED_TRACE(c.chn);
        TAV_STREAM_NAME name;
        // Filled with non-zero bytes, so a field left without its terminator fails the string
        // comparisons.
        memset(&name, 0x55, sizeof(name));
        tavStaChnLocToStreamName(c.sta, c.chn, c.loc, &name);
        EXPECT_STREQ(name.sta, c.sta);
        EXPECT_STREQ(name.chn, c.wantChn);
        EXPECT_STREQ(name.loc, c.wantLoc);
        EXPECT_STREQ(name.chnloc, c.wantChnloc);
    }

    TAV_STREAM_NAME name = Name("keep", "kp", "k");
    // A null channel makes the whole call do nothing; even the valid station is not stored.
    tavStaChnLocToStreamName("longstation", NULL, "00", &name);  // ignored
    EXPECT_STREQ(name.sta, "keep");
    tavStaChnLocToStreamName("longstation", "bhz", "00", &name);
    EXPECT_STREQ(name.sta, "longsta");
}

TEST(StreamName, WildcardsOnlyInTheWildComparison)
{
    TAV_STREAM_NAME wild = Name("*", "bhz", "00");
    TAV_STREAM_NAME pfo = Name("pfo", "bhz", "00");
    // The wildcard works on either side, so the order of arguments does not matter for a match.
    EXPECT_EQ(tavStreamNameCompareWild(&wild, &pfo), 0);
    EXPECT_EQ(tavStreamNameCompareWild(&pfo, &wild), 0);
    EXPECT_NE(tavStreamNameCompare(&wild, &pfo), 0);
    EXPECT_FALSE(tavStreamNameMatch(&wild, &pfo));

    TAV_STREAM_NAME loc10 = Name("pfo", "bhz", "10");
    // The sign gives an order and not just a difference, so the result can serve for sorting; here
    // location "00" comes before "10".
    EXPECT_LT(tavStreamNameCompare(&pfo, &loc10), 0);
    EXPECT_GT(tavStreamNameCompare(&loc10, &pfo), 0);
    TAV_STREAM_NAME other = Name("pfo", "bhz", "00");
    strcpy(other.chnloc, "bhz00");  // chnloc takes no part
    EXPECT_TRUE(tavStreamNameMatch(&pfo, &other));
    TAV_STREAM_NAME upper = Name("PFO", "bhz", "00");
    EXPECT_FALSE(tavStreamNameMatch(&pfo, &upper));

    EXPECT_EQ(tavSiteNameCompareWild("*", "anmo"), 0);
    EXPECT_LT(tavSiteNameCompareWild("anmo", "pfo"), 0);
}

TEST(SampleRate, FactorAndMultiplierToInterval)
{
    // A positive factor counts samples per second, a negative one seconds per sample: 40 gives 1 /
    // 40 = 0.025 and -10 gives 10. The row with 20 and 2 expects 0.1, the interval of 10 samples
    // per second.
    struct { INT16 f, m; REAL64 sint; } cases[] = {
        {40, 1, 0.025}, {-10, 1, 10.0}, {1, -10, 10.0}, {-10, -1, 10.0}, {20, 2, 0.1},
    };
    for (const auto &c : cases) {
        TAV_SRATE srate = {c.f, c.m, 0.0};
        EXPECT_DOUBLE_EQ(tavSrateToSint(&srate), c.sint) << c.f << "/" << c.m;
    }
    // A zero factor gives 0, but a zero multiplier gives infinity, so a caller that divides by or
    // adds up the interval must look out for both.
    TAV_SRATE zero = {0, 1, 0.0};
    EXPECT_EQ(tavSrateToSint(&zero), 0.0);
    TAV_SRATE nomult = {40, 0, 0.0};
    EXPECT_TRUE(isinf(tavSrateToSint(&nomult)));
}

TEST(SampleRate, IntervalToFactor)
{
    // Below one second the factor is the rounded rate; from one second on it is the negated,
    // rounded interval. 2.5 s becomes -2, as halves go to the even number, while value keeps the
    // exact 1 / 2.5 = 0.4.
    struct { REAL64 sint; INT16 factor; REAL64 value; } cases[] = {
        {0.025, 40, 40.0}, {1.0, -1, 1.0}, {60.0, -60, 1.0 / 60.0}, {2.5, -2, 0.4},
        {0.01, 100, 100.0},
    };
    for (const auto &c : cases) {
        TAV_SRATE srate = {0, 0, 0.0};
        ASSERT_EQ(tavSintToSrate(c.sint, &srate), &srate);
        EXPECT_EQ(srate.factor, c.factor) << c.sint;
        EXPECT_EQ(srate.multiplier, 1);
        EXPECT_NEAR(srate.value, c.value, 1e-9);
    }
    TAV_SRATE half = {0, 0, 0.0};
    tavSintToSrate(1.0 / 2.5, &half);  // 2.5 per second: the half goes to the even 2
    EXPECT_EQ(half.factor, 2);
    TAV_SRATE big = {0, 0, 0.0};
    tavSintToSrate(40000.0, &big);  // -40000 keeps its low 16 bits
    // 65536 - 40000 = 25536, which fits INT16 as a positive number: the sign is lost, so such long
    // intervals do not survive the conversion.
    EXPECT_EQ(big.factor, (INT16) (UINT16) (-40000 & 0xFFFF));
    errno = 0;
    EXPECT_EQ(tavSintToSrate(1.0, NULL), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

TEST(RawPacketName, NoNameWithoutADecoder)
{
    UINT8 payload[] = {0x44, 0xBB, 0, 0};
    TAV_RAW_PACKET raw;
    memset(&raw, 0, sizeof(raw));
    raw.payload = payload;
    raw.hdr.len.used = sizeof(payload);
    TAV_STREAM_NAME name;

    errno = 0;
    EXPECT_EQ(tavRawPacketStreamName(NULL, &raw, NULL), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(tavRawPacketStreamName(&name, NULL, NULL), nullptr);

    // Plain samples and packet formats alike give null when the third argument is null.
    for (UINT8 type : {TAV_TYPE_QDPLUS, TAV_TYPE_ZUN8, TAV_TYPE_ZUN10, TAV_TYPE_INT32}) {
        raw.hdr.desc.type = type;
        EXPECT_EQ(tavRawPacketStreamName(&name, &raw, NULL), nullptr) << (int) type;
    }
}

}  // namespace
