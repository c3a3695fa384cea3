/* Result codes and the record limits, on fixture records edited byte by byte. Every record
 * is decoded from a buffer of exactly its size, so a read past it shows under the address
 * sanitizer. */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <set>

#include "liss.h"
#include "liss_test_util.h"

using namespace liss_test;

namespace {

/* Offsets in every fixture: fixed header, blockette 1000 at 48. */
constexpr size_t kChannel = 15, kNsamp = 30, kSrfact = 32, kSrmult = 34, kBod = 44, kFirst = 46;
// The blockette takes bytes 48 to 55. The edits below reach its type at +0, the next offset at +2,
// the encoding at +4 and the length exponent at +6.
constexpr size_t kB1000 = 48;

// One row of the table: a good fixture, the change that spoils it (or leaves it valid), and the
// result each reader must give. The two results differ where the blockette lies at or across a
// limit that depends on whether the buffer's size is known.
struct Edit {
    const char *what;
    const char *file;
    // `big` is the record's own order. Multi-byte values must be written in it, or the edit would
    // test a damaged number instead of the one named.
    std::function<void(Record &, bool big)> edit;
    int expected;          /* lissUnpackMiniSeed with LISS_DECOMP */
    int expected_bounded;  /* lissUnpackMiniSeedBounded over the record's 512 bytes */
};

// Decodes one record with either reader and returns the result, checking on the way what must hold
// whatever the result is: the status in the packet repeats the return value, and a data pointer,
// once set, describes bytes inside the copy.
int Decode(const Record &rec, UINT32 flags, bool bounded)
{
    auto pkt = std::make_unique<LISS_PKT>();
    /* An exact copy on the heap, so that the sanitizer sees a read past the record. */
    std::unique_ptr<UINT8[]> copy(new UINT8[rec.size()]);
    memcpy(copy.get(), rec.data(), rec.size());
    const int result = bounded ? lissUnpackMiniSeedBounded(pkt.get(), copy.get(), (INT32) rec.size(), flags)
                               : lissUnpackMiniSeed(pkt.get(), copy.get(), flags);
    EXPECT_EQ(pkt->status, result);
    // A record refused early may leave no data pointer, so the range is checked only when there is
    // one.
    if (pkt->bod != NULL) {
        EXPECT_GE(pkt->bod, copy.get() + LISS_FSDH_LEN);
        EXPECT_GT(pkt->srclen, 0);
        // The end may equal the end of the buffer, since it is one past the last data byte.
        EXPECT_LE(pkt->bod + pkt->srclen, copy.get() + rec.size());
    }
    return result;
}

/* Sets the nibble code of word `w` of the first data frame (at bod 64) of a Steim record. */
void SetNibble(Record &rec, bool big, int w, UINT32 code)
{
    // The first word of a frame holds sixteen two-bit codes, the code of word 0 in the top two
    // bits.
    UINT32 control = Get32(rec, 64, big);
    // The old code is cleared before the new one is set, because OR alone would merge them: 1 with
    // 2 would give 3. For word 3 the shift is 24, so the mask clears bits 24 and 25.
    control &= ~(3u << (30 - 2 * w));
    control |= code << (30 - 2 * w);
    Put32(rec, 64, control, big);
}

// The table is built once and its rows are applied to fresh records. Integer data begin at byte
// 56, leaving 456 bytes: 228 samples of two bytes or 114 of four, and one more must be refused.
// Steim data begin at 64. In the dnib rows, word 3 starts at 64 + 12 and its two dnib bits top its
// most significant byte, which comes first in a big-endian record and fourth in a little-endian
// one; `& 0x3F` makes them 0 and `| 0xC0` makes them 3.
const std::vector<Edit> &Edits()
{
    static const std::vector<Edit> kEdits = {
        {"unchanged", "steim2_be.mseed", [](Record &, bool) {}, LISS_OK, LISS_OK},
        /* Not a data record: caught before the blockettes are read (the chain is broken). */
        {"channel log", "steim2_be.mseed",
         [](Record &r, bool big) { memcpy(&r[kChannel], "log", 3); Put16(r, kFirst, 0xFFF0, big); },
         LISS_ENOTDATA, LISS_ENOTDATA},
        {"channel LOG", "int32_le.mseed", [](Record &r, bool) { memcpy(&r[kChannel], "LOG", 3); },
         LISS_ENOTDATA, LISS_ENOTDATA},
        {"channel LOX is data", "int32_le.mseed", [](Record &r, bool) { memcpy(&r[kChannel], "LOX", 3); },
         LISS_OK, LISS_OK},
        {"rate factor 0", "steim1_le.mseed", [](Record &r, bool big) { Put16(r, kSrfact, 0, big); },
         LISS_ENOTDATA, LISS_ENOTDATA},
        {"rate multiplier 0", "steim1_be.mseed", [](Record &r, bool big) { Put16(r, kSrmult, 0, big); },
         LISS_ENOTDATA, LISS_ENOTDATA},
        {"no samples", "int16_be.mseed", [](Record &r, bool big) { Put16(r, kNsamp, 0, big); },
         LISS_ENOTDATA, LISS_ENOTDATA},
        {"negative count", "int16_le.mseed", [](Record &r, bool big) { Put16(r, kNsamp, 0x8000, big); },
         LISS_ENOTDATA, LISS_ENOTDATA},
        /* Blockette chain. */
        {"no blockettes", "steim2_le.mseed", [](Record &r, bool big) { Put16(r, kFirst, 0, big); },
         LISS_ENOB1000, LISS_ENOB1000},
        {"blockette 1001 only", "steim2_be.mseed", [](Record &r, bool big) { Put16(r, kB1000, 1001, big); },
         LISS_ENOB1000, LISS_ENOB1000},
        {"chain points at itself", "steim2_be.mseed",
         [](Record &r, bool big) { Put16(r, kB1000, 100, big); Put16(r, kB1000 + 2, kB1000, big); },
         LISS_ENOB1000, LISS_ENOB1000},
        {"chain points back", "steim1_le.mseed",
         [](Record &r, bool big) {
             // Two blockettes of type 100 point at each other, 56 to 48 and 48 to 56. A reader
             // that follows offsets without requiring progress would never return.
             Put16(r, kFirst, 56, big);
             Put16(r, 56, 100, big);
             Put16(r, 58, 48, big);
             Put16(r, kB1000, 100, big);
             Put16(r, kB1000 + 2, 56, big);
         },
         LISS_ENOB1000, LISS_ENOB1000},
        {"first blockette inside the fixed header", "steim2_be.mseed",
         [](Record &r, bool big) { Put16(r, kFirst, 20, big); }, LISS_ENOB1000, LISS_ENOB1000},
        {"first blockette past the record", "steim2_le.mseed",
         [](Record &r, bool big) { Put16(r, kFirst, 0xFFF0, big); }, LISS_ENOB1000, LISS_ENOB1000},
        {"next blockette past the record", "int32_be.mseed",
         [](Record &r, bool big) { Put16(r, kB1000, 100, big); Put16(r, kB1000 + 2, 5000, big); },
         LISS_ENOB1000, LISS_ENOB1000},
        /* Blockette 1000 beyond the first 128 bytes: only the bounded reader may look there. */
        {"blockette 1000 at 200", "int32_be.mseed",
         [](Record &r, bool big) {
             // The blockette is copied whole to 200 and the header pointed at it. The copy ends at
             // 208, so data starting at 256 do not overlap it.
             memcpy(&r[200], &r[kB1000], 8);
             Put16(r, kFirst, 200, big);
             Put16(r, kBod, 256, big);
             // 64 samples of four bytes fill the 256 bytes from 256 to the record's end exactly;
             // the fixture's own count could exceed what is left.
             Put16(r, kNsamp, 64, big);
         },
         LISS_ENOB1000, LISS_OK},
        {"blockette 1000 across byte 128", "int32_be.mseed",
         [](Record &r, bool big) {
             // The copy covers bytes 124 to 131. Type and next offset lie below 128 but the other
             // fields do not, so the reader without a size finds the blockette and cannot read all
             // of it. That is LISS_EB1000, where a blockette wholly beyond the limit gives
             // LISS_ENOB1000.
             memcpy(&r[124], &r[kB1000], 8);
             Put16(r, kFirst, 124, big);
             Put16(r, kBod, 256, big);
             Put16(r, kNsamp, 64, big);
         },
         LISS_EB1000, LISS_OK},
        {"blockette 1000 across the record's end", "int32_le.mseed",
         [](Record &r, bool big) { Put16(r, kFirst, 508, big); Put16(r, 508, 1000, big); },
         LISS_ENOB1000, LISS_EB1000},
        /* Blockette 1000 fields. */
        {"encoding 0", "steim2_le.mseed", [](Record &r, bool) { r[kB1000 + 4] = 0; }, LISS_EB1000, LISS_EB1000},
        {"encoding IEEE float", "int32_be.mseed", [](Record &r, bool) { r[kB1000 + 4] = 4; }, LISS_EFORMAT,
         LISS_EFORMAT},
        {"encoding 30", "steim1_be.mseed", [](Record &r, bool) { r[kB1000 + 4] = 30; }, LISS_EFORMAT,
         LISS_EFORMAT},
        {"record length 2^6", "steim2_be.mseed", [](Record &r, bool) { r[kB1000 + 6] = 6; }, LISS_EB1000,
         LISS_EB1000},
        {"record length 2^31", "steim2_be.mseed", [](Record &r, bool) { r[kB1000 + 6] = 31; }, LISS_EB1000,
         LISS_EB1000},
        /* Beginning of data. */
        {"bod 0", "steim2_be.mseed", [](Record &r, bool big) { Put16(r, kBod, 0, big); }, LISS_EBOD, LISS_EBOD},
        {"bod inside the fixed header", "int16_be.mseed", [](Record &r, bool big) { Put16(r, kBod, 40, big); },
         LISS_EBOD, LISS_EBOD},
        {"bod at the record's end", "int32_le.mseed", [](Record &r, bool big) { Put16(r, kBod, 512, big); },
         LISS_EBOD, LISS_EBOD},
        {"bod past the record", "steim1_le.mseed", [](Record &r, bool big) { Put16(r, kBod, 0xFFFF, big); },
         LISS_EBOD, LISS_EBOD},
        {"Steim data shorter than a frame", "steim2_le.mseed",
         [](Record &r, bool big) { Put16(r, kBod, 512 - 60, big); }, LISS_ENSAMP, LISS_ENSAMP},
        /* Sample counts against the data bytes and the output. */
        {"int16 samples past the record", "int16_be.mseed",
         [](Record &r, bool big) { Put16(r, kNsamp, (512 - 56) / 2 + 1, big); }, LISS_ENSAMP, LISS_ENSAMP},
        {"int16 samples filling the record", "int16_le.mseed",
         [](Record &r, bool big) { Put16(r, kNsamp, (512 - 56) / 2, big); }, LISS_OK, LISS_OK},
        {"int32 samples past the record", "int32_le.mseed",
         [](Record &r, bool big) { Put16(r, kNsamp, (512 - 56) / 4 + 1, big); }, LISS_ENSAMP, LISS_ENSAMP},
        {"int32 nsamp above 8192", "int32_be.mseed", [](Record &r, bool big) { Put16(r, kNsamp, 8193, big); },
         LISS_ENSAMP, LISS_ENSAMP},
        {"Steim 1 nsamp above the samples held", "steim1_be.mseed",
         [](Record &r, bool big) { Put16(r, kNsamp, Get16(r, kNsamp, big) + 1, big); }, LISS_ENSAMP, LISS_ENSAMP},
        {"Steim 1 nsamp above 8192", "steim1_le.mseed", [](Record &r, bool big) { Put16(r, kNsamp, 20000, big); },
         LISS_ENSAMP, LISS_ENSAMP},
        {"Steim 1 nsamp below the samples held", "steim1_le.mseed",
         [](Record &r, bool big) { Put16(r, kNsamp, Get16(r, kNsamp, big) - 1, big); }, LISS_OK, LISS_OK},
        {"Steim 2 count above the samples held", "steim2_be.mseed",
         [](Record &r, bool big) { Put16(r, kNsamp, Get16(r, kNsamp, big) + 1, big); }, LISS_ES2COUNT,
         LISS_ES2COUNT},
        {"Steim 2 count below the samples held", "steim2_le.mseed",
         [](Record &r, bool big) { Put16(r, kNsamp, Get16(r, kNsamp, big) - 1, big); }, LISS_ES2COUNT,
         LISS_ES2COUNT},
        {"Steim 2 wrong reverse integration constant", "steim2_be.mseed",
         [](Record &r, bool big) { Put32(r, 64 + 8, Get32(r, 64 + 8, big) + 1, big); }, LISS_ES2RIC, LISS_ES2RIC},
        {"Steim 2 code 2 with dnib 0", "steim2_le.mseed",
         [](Record &r, bool big) { SetNibble(r, big, 3, 2); r[64 + 12 + (big ? 0 : 3)] &= 0x3F; }, LISS_ES2DNIB,
         LISS_ES2DNIB},
        {"Steim 2 code 3 with dnib 3", "steim2_be.mseed",
         [](Record &r, bool big) { SetNibble(r, big, 5, 3); r[64 + 20 + (big ? 0 : 3)] |= 0xC0; }, LISS_ES2DNIB,
         LISS_ES2DNIB},
    };
    return kEdits;
}

} // namespace

TEST(LissResults, EachConditionGivesItsResult)
{
    for (const Edit &e : Edits()) {
        SCOPED_TRACE(std::string(e.what) + " (" + e.file + ")");
        // Read anew for each row, so that one edit never carries over into the next.
        Record rec = ReadFile(FixturePath(e.file));
        ASSERT_EQ(rec.size(), 512u);
        // The fixture's name is the source of its byte order here; a fixture without "_be" in its
        // name is taken as little-endian.
        const bool big = std::string(e.file).find("_be") != std::string::npos;
        e.edit(rec, big);
        EXPECT_EQ(Decode(rec, LISS_DECOMP, false), e.expected);
        EXPECT_EQ(Decode(rec, LISS_DECOMP, true), e.expected_bounded);
    }
}

/* Header-only decoding checks the header and the record limits but not the samples. */
TEST(LissResults, HeaderOnlyStopsBeforeTheSamples)
{
    Record rec = ReadFile(FixturePath("steim2_be.mseed"));
    ASSERT_EQ(rec.size(), 512u);
    // The third word of the first frame is the reverse integration constant, the value the last
    // sample must have. With LISS_DECOMP this same edit gives LISS_ES2RIC, so LISS_OK below shows
    // that no samples were decoded.
    Put32(rec, 64 + 8, Get32(rec, 64 + 8, true) + 1, true); /* wrong constant */
    EXPECT_EQ(Decode(rec, 0, false), LISS_OK);
    // Byte 600 is past the 512-byte record: the start of data is checked even when nothing is
    // decoded from it.
    Put16(rec, kBod, 600, true);
    EXPECT_EQ(Decode(rec, 0, false), LISS_EBOD);
}

TEST(LissResults, BoundedReaderRefusesShortBuffers)
{
    const Record rec = ReadFile(FixturePath("steim1_be.mseed"));
    ASSERT_EQ(rec.size(), 512u);
    // The lengths sit around the limits: 47 is one byte short of the fixed header, 48 has the
    // header but no blockette, 64 has both but no data, and 511 lacks only the last byte.
    for (size_t len : {0, 20, 47, 48, 64, 128, 511}) {
        SCOPED_TRACE(len);
        auto pkt = std::make_unique<LISS_PKT>();
        // For length 0 one byte is still allocated, so that the call gets a real pointer and only
        // the length passed can make it refuse.
        std::unique_ptr<UINT8[]> part(new UINT8[len ? len : 1]);
        memcpy(part.get(), rec.data(), len);
        const int result = lissUnpackMiniSeedBounded(pkt.get(), part.get(), (INT32) len, LISS_DECOMP);
        // Which check fails first depends on where the buffer ends, so any of the three refusals
        // will do.
        EXPECT_TRUE(result == LISS_ESHORT || result == LISS_ENOB1000 || result == LISS_EB1000) << result;
    }
    Record longer = rec;
    // The exponent 10 gives 1024 bytes against a buffer of 512. Only the bounded reader is tried,
    // because the other one has no size to compare the claim with.
    longer[kB1000 + 6] = 10; /* claims 1024 bytes */
    EXPECT_EQ(Decode(longer, LISS_DECOMP, true), LISS_ESHORT);
}

/* The Steim decoders alone: the output capacity is never exceeded. */
TEST(LissResults, SteimDecodersStopAtTheOutputCapacity)
{
    for (const char *file : {"steim1_be.mseed", "steim1_le.mseed", "steim2_be.mseed", "steim2_le.mseed"}) {
        SCOPED_TRACE(file);
        const Record rec = ReadFile(FixturePath(file));
        ASSERT_EQ(rec.size(), 512u);
        const bool big = std::string(file).find("_be") != std::string::npos;
        const bool steim1 = std::string(file).find("steim1") != std::string::npos;
        const INT32 nsamp = Get16(rec, kNsamp, big);
        const std::vector<INT32> series = FixtureSeries(steim1 ? LISS_STEIM1 : LISS_STEIM2);
        // The count passed to the decoder stays `nsamp` and only the room for the output shrinks.
        // `nsamp - 1` is the closest miss, where just the last sample does not fit.
        for (INT32 destlen : {0, 1, 2, nsamp - 1, nsamp}) {
            // The extra element is a guard with a known pattern. It lies just past the capacity
            // given to the decoder, so a write one sample too far changes it.
            std::vector<INT32> dest((size_t) destlen + 1, 0x7E7E7E7E);
            const auto decode = steim1 ? lissDecompressSteim1 : lissDecompressSteim2;
            // 512 - 64 is 448 bytes, seven frames of 64. The order argument is 1 for big-endian
            // data and 0 for little-endian, whatever the host is.
            const int result = decode(dest.data(), destlen, rec.data() + 64, 512 - 64, big ? 1 : 0, nsamp);
            const int overflow = steim1 ? LISS_ES1OVERFLOW : LISS_ES2OVERFLOW;
            EXPECT_EQ(result, destlen == nsamp ? LISS_OK : overflow) << destlen;
            EXPECT_EQ(dest[(size_t) destlen], 0x7E7E7E7E) << "wrote past " << destlen;
            // Samples are compared only after success; after an overflow the contents of the
            // output are not checked.
            for (INT32 i = 0; i < destlen && result == LISS_OK; i++)
                ASSERT_EQ(dest[(size_t) i], series[(size_t) i]);
        }
        INT32 one;
        // 63 bytes are one short of a frame, so the call is refused with LISS_ENSAMP although a
        // single sample is asked for and there is room for it.
        EXPECT_EQ((steim1 ? lissDecompressSteim1 : lissDecompressSteim2)(&one, 1, rec.data() + 64, 63, 1, 1),
                  LISS_ENSAMP);
    }
}

/* Random damage to every fixture, decoded from buffers of exactly the record's size: each
 * result is one of the table's, and (under the sanitizer) nothing outside is touched. */
TEST(LissResults, DamagedRecordsGiveAResultAndStayInside)
{
    // LISS_OK belongs here too: damage may hit bytes that decoding does not check, or write back
    // the value already there.
    const std::set<int> known = {LISS_OK,          LISS_EFORMAT,   LISS_ENOTDATA,  LISS_ENOB1000,
                                 LISS_EB1000,      LISS_ES1OVERFLOW, LISS_ES2DNIB, LISS_ES2OVERFLOW,
                                 LISS_ES2COUNT,    LISS_ES2RIC,    LISS_EBOD,      LISS_ENSAMP,
                                 LISS_ESHORT};
    // The fixed seed makes a failure repeatable. The generator runs on across rounds and fixtures,
    // so a given round can be reproduced only by making all the draws before it.
    std::mt19937 rng(20261221);
    for (const Fixture &fx : Fixtures()) {
        const Record original = ReadFile(FixturePath(fx.file));
        ASSERT_EQ(original.size(), 512u);
        for (int round = 0; round < 400; round++) {
            Record rec = original;
            const int edits = 1 + (int) (rng() % 6);
            for (int k = 0; k < edits; k++) {
                /* Mostly the header and blockette, sometimes the data. */
                const size_t at = (rng() % 4 != 0) ? 28 + rng() % 36 : rng() % rec.size();
                // About three writes in four land in bytes 28 to 63, which cover the sample count,
                // the rate, both offsets and blockette 1000. Spread evenly over 512 bytes, most
                // edits would miss the fields that steer the decoder.
                rec[at] = (UINT8) rng();
            }
            // The bounded reader goes first because its result decides whether the record may be
            // given to the other one.
            const int b = Decode(rec, LISS_DECOMP, true);
            ASSERT_TRUE(known.count(b)) << fx.file << " round " << round << " result " << b;
            /* The unbounded reader believes the record's own length: give it only records
             * that fit their buffer, as its callers must. */
            if (b == LISS_ESHORT)
                continue;
            const int a = Decode(rec, LISS_DECOMP, false);
            // The two results are not compared with each other, since the readers may rightly
            // differ, as for a blockette beyond byte 128.
            ASSERT_TRUE(known.count(a)) << fx.file << " round " << round << " result " << a;
        }
    }
}
