/* Wire byte order of the pack primitives, byte reversal of arrays and the hex dump layout. */
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "util.h"

namespace {

typedef std::vector<UINT8> Bytes;

/* Packs at an odd address inside a larger buffer so a word store through a cast pointer or
 * an overrun past the value's bytes would show. */
template <typename Fn>
Bytes PackAtOddAddress(Fn pack, int *used)
{
    UINT8 buffer[32];
    memset(buffer, 0xAA, sizeof(buffer));
    *used = pack(buffer + 1);
    // The byte before the value must keep its fill, and so must the first byte after it. For an
    // eight-byte value that is buffer[9]. The second check also fails if pack reports fewer bytes
    // than it wrote, unless the extra byte happens to be 0xAA.
    EXPECT_EQ(buffer[0], 0xAA);
    EXPECT_EQ(buffer[1 + *used], 0xAA);
    return Bytes(buffer + 1, buffer + 1 + *used);
}

// The function pointer type works because the lambdas in the table capture nothing. A lambda with
// a capture would not convert to it.
struct PackCase {
    const char *name;
    int (*pack)(UINT8 *);
    Bytes expected;
};

TEST(Pack, GoldenBytesBigEndianOnAnyHost)
{
    // The values make a wrong order visible: 258 is 1 * 256 + 2, so its low bytes are 01 02 and a
    // little-endian store would give 02 01. -2 shows the sign bits filling the upper bytes, and
    // INT64_MIN sets just the top bit of the first byte. The reals are their IEEE 754 patterns,
    // 0x3F800000 for 1.0f and 0xC008000000000000 for -3.0.
    const PackCase cases[] = {
        {"UINT16 258", [](UINT8 *p) { return utilPackUINT16(p, 258); }, {0x01, 0x02}},
        {"INT16 -2", [](UINT8 *p) { return utilPackINT16(p, -2); }, {0xFF, 0xFE}},
        {"UINT32 258", [](UINT8 *p) { return utilPackUINT32(p, 258); }, {0x00, 0x00, 0x01, 0x02}},
        {"INT32 -2", [](UINT8 *p) { return utilPackINT32(p, -2); }, {0xFF, 0xFF, 0xFF, 0xFE}},
        {"UINT64 258", [](UINT8 *p) { return utilPackUINT64(p, 258); }, {0, 0, 0, 0, 0, 0, 0x01, 0x02}},
        {"INT64 min", [](UINT8 *p) { return utilPackINT64(p, INT64_MIN); }, {0x80, 0, 0, 0, 0, 0, 0, 0}},
        {"UINT64 mixed", [](UINT8 *p) { return utilPackUINT64(p, 0x0102030405060708ULL); },
         {1, 2, 3, 4, 5, 6, 7, 8}},
        {"REAL32 1.0", [](UINT8 *p) { return utilPackREAL32(p, 1.0f); }, {0x3F, 0x80, 0x00, 0x00}},
        {"REAL64 -3.0", [](UINT8 *p) { return utilPackREAL64(p, -3.0); }, {0xC0, 0x08, 0, 0, 0, 0, 0, 0}},
    };
    for (const PackCase &c : cases) {
        // The trace adds the case name to failures reported inside PackAtOddAddress too, where the
        // case is otherwise unknown.
        SCOPED_TRACE(c.name);
        int used = 0;
        Bytes got = PackAtOddAddress(c.pack, &used);
        EXPECT_EQ(used, (int) c.expected.size());
        EXPECT_EQ(got, c.expected);
    }
}

TEST(Pack, UnpackReadsBigEndianFromOddAddress)
{
    // Each read starts at the same 0xFF and takes as many bytes as its type is wide. The first
    // two, FF FE, are -2 as INT16 and 0xFFFE as UINT16, which also shows that the signed and
    // unsigned versions read the same bits.
    const UINT8 buffer[] = {0x00, 0xFF, 0xFE, 0xFD, 0xFC, 0xFB, 0xFA, 0xF9, 0xF8};
    const UINT8 *odd = buffer + 1;

    INT16 i16;
    UINT16 u16;
    EXPECT_EQ(utilUnpackINT16(odd, &i16), 2);
    EXPECT_EQ(i16, -2);
    EXPECT_EQ(utilUnpackUINT16(odd, &u16), 2);
    EXPECT_EQ(u16, 0xFFFE);

    INT32 i32;
    UINT32 u32;
    EXPECT_EQ(utilUnpackINT32(odd, &i32), 4);
    EXPECT_EQ(i32, (INT32) 0xFFFEFDFC);
    EXPECT_EQ(utilUnpackUINT32(odd, &u32), 4);
    EXPECT_EQ(u32, 0xFFFEFDFCu);

    INT64 i64;
    UINT64 u64;
    EXPECT_EQ(utilUnpackINT64(odd, &i64), 8);
    EXPECT_EQ(i64, (INT64) 0xFFFEFDFCFBFAF9F8ULL);
    EXPECT_EQ(utilUnpackUINT64(odd, &u64), 8);
    EXPECT_EQ(u64, 0xFFFEFDFCFBFAF9F8ULL);
}

TEST(Pack, RealsRoundTripTheirBitPatterns)
{
    // The values include negative zero, the largest float and the smallest subnormal. -0.0f ==
    // 0.0f holds in C++, so a lost sign bit would pass a plain comparison; memcmp catches it.
    const REAL32 floats[] = {1.0f, -0.0f, 3.4028235e38f, 1.4e-45f, -123.456f};
    for (REAL32 value : floats) {
        UINT8 buffer[4];
        REAL32 back;
        utilPackREAL32(buffer, value);
        EXPECT_EQ(utilUnpackREAL32(buffer, &back), 4);
        EXPECT_EQ(memcmp(&back, &value, sizeof(value)), 0) << value;
    }
    const REAL64 doubles[] = {-3.0, 1.0e300, -0.0, 4.9e-324, 1.6e9 + 0.123};
    for (REAL64 value : doubles) {
        UINT8 buffer[8];
        REAL64 back;
        utilPackREAL64(buffer, value);
        EXPECT_EQ(utilUnpackREAL64(buffer, &back), 8);
        EXPECT_EQ(memcmp(&back, &value, sizeof(value)), 0) << value;
    }
}

TEST(Pack, BytesCopyUnchangedAndZeroLengthCopiesNothing)
{
    // The zero byte in the middle would end a string copy early, so the test proves that the
    // length alone decides how much is copied.
    const UINT8 text[] = {'a', 0x00, 0xFF, 'z'};
    UINT8 buffer[8];
    memset(buffer, 0xAA, sizeof(buffer));
    EXPECT_EQ(utilPackBytes(buffer + 1, text, 4), 4);
    EXPECT_EQ(memcmp(buffer + 1, text, 4), 0);
    // Four bytes from index 1 end at index 4, so index 5 is the first that must keep its fill.
    EXPECT_EQ(buffer[5], 0xAA);

    UINT8 out[4] = {0};
    EXPECT_EQ(utilUnpackBytes(buffer + 1, out, 4), 4);
    EXPECT_EQ(memcmp(out, text, 4), 0);

    UINT8 untouched[2] = {0x55, 0x55};
    EXPECT_EQ(utilPackBytes(untouched, text, 0), 0);
    EXPECT_EQ(utilUnpackBytes(text, untouched, 0), 0);
    EXPECT_EQ(untouched[0], 0x55);
    EXPECT_EQ(untouched[1], 0x55);
}

TEST(Swap, ReversesEachElementAndTwiceRestores)
{
    /* One byte of offset so the arrays are misaligned. */
    UINT8 buffer[1 + 16];
    UINT8 *data = buffer + 1;
    const UINT8 original[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

    memcpy(data, original, 16);
    // The second argument counts elements, not bytes. Two UINT16 cover four bytes, so 5 and 6 keep
    // their places, just as 9 and 10 do after two UINT32.
    utilSwapUINT16(data, 2);
    EXPECT_EQ(Bytes(data, data + 6), (Bytes{2, 1, 4, 3, 5, 6}));

    memcpy(data, original, 16);
    utilSwapUINT32(data, 2);
    EXPECT_EQ(Bytes(data, data + 10), (Bytes{4, 3, 2, 1, 8, 7, 6, 5, 9, 10}));
    // Reversing the bytes of an element is its own inverse, so one call serves for both directions
    // between host and wire order.
    utilSwapUINT32(data, 2);
    EXPECT_EQ(memcmp(data, original, 16), 0);

    memcpy(data, original, 16);
    utilSwapUINT64(data, 2);
    EXPECT_EQ(Bytes(data, data + 16), (Bytes{8, 7, 6, 5, 4, 3, 2, 1, 16, 15, 14, 13, 12, 11, 10, 9}));
    utilSwapUINT64(data, 2);
    EXPECT_EQ(memcmp(data, original, 16), 0);

    memcpy(data, original, 16);
    // A zero or negative count changes nothing. A loop that tested for "not equal to zero" would
    // run away on the -1.
    utilSwapUINT16(data, 0);
    utilSwapUINT32(data, -1);
    utilSwapUINT64(data, 0);
    EXPECT_EQ(memcmp(data, original, 16), 0);
}

TEST(Swap, HostOrderIsOneOfTheTwoConstants)
{
    unsigned long order = util_order();
    UINT16 probe = 1;
    // The byte at the lowest address of the value 1 is 1 on a little-endian host and 0 on a
    // big-endian one. This gives the test an answer that does not depend on util_order.
    bool little = *(const UINT8 *) &probe == 1;
    EXPECT_EQ(order, little ? UTIL_ORDER_LITTLE_ENDIAN : UTIL_ORDER_BIG_ENDIAN);
}

std::string HexDump(const UINT8 *bytes, long count)
{
    char *text = NULL;
    size_t size = 0;
    FILE *fp = open_memstream(&text, &size);
    utilPrintHexDump(fp, bytes, count);
    // Closing flushes the stream and settles text and size, so it has to come before the string is
    // built. The string takes a copy, after which the buffer can be freed.
    fclose(fp);
    std::string result(text, size);
    free(text);
    return result;
}

TEST(HexDump, FullAndPartialLinesKeepTheColumns)
{
    UINT8 bytes[20];
    // Counting up from 0x40 gives "@", "A", "B" and so on, one different character per column.
    // Three of them are then replaced: NUL and DEL must print as dots, while a blank prints as
    // itself.
    for (int i = 0; i < 20; i++) bytes[i] = (UINT8) (0x40 + i);
    bytes[1] = 0x00;
    bytes[2] = 0x7F;
    bytes[3] = 0x20;

    // Twenty bytes make one full line of 16 and a second one at offset 0x10 with four. The 12
    // missing columns are filled with 36 spaces to keep the bar in place.
    std::string expected =
        "00000000 40 00 7f 20 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f | @.. DEFGHIJKLMNO\n"
        "00000010 50 51 52 53" + std::string(12 * 3, ' ') + " | PQRS\n";
    EXPECT_EQ(HexDump(bytes, 20), expected);
    EXPECT_EQ(HexDump(bytes, 0), "");
}

TEST(HexDump, HighBytesAreNotPrintable)
{
    // 0x7E is the last printable ASCII character and appears as "~". The two bytes with the top
    // bit set must become dots.
    const UINT8 bytes[] = {0x80, 0xFF, 0x7E};
    EXPECT_EQ(HexDump(bytes, 3), "00000000 80 ff 7e" + std::string(13 * 3, ' ') + " | ..~\n");
}

} // namespace
