/* ZUN compression: a byte-oriented first-difference code for integer series.
 *
 * Each coded value is sign and magnitude: the first byte carries the sign in bit 0 and the
 * lowest 6 bits of the magnitude in bits 6..1; every further byte carries 7 more bits in
 * bits 6..0. Bit 7 of a byte is set when another byte of the same value follows. The first
 * sample is coded as is, every later one as its wrapping difference from the one before. */
#include <errno.h>
#include <limits.h>
#include "util.h"

namespace {

/* A 32-bit magnitude needs at most 6 + 4 * 7 bits. */
const int MaxValueBytes = 5;

/* Writes one value from its sign and magnitude; returns the bytes written. */
int EncodeValue(UINT8 *dest, bool negative, UINT32 magnitude)
{
    int n = 0;
    dest[n++] = (UINT8) (((magnitude & 0x3F) << 1) | (negative ? 1 : 0));
    magnitude >>= 6;
    while (magnitude != 0) {
        dest[n - 1] |= 0x80;
        dest[n++] = (UINT8) (magnitude & 0x7F);
        magnitude >>= 7;
    }
    return n;
}

/* Codes one 32-bit value; 0 for -2147483648, whose magnitude has no sign-magnitude form. */
int EncodeINT32(UINT8 *dest, INT32 value)
{
    if (value == INT32_MIN) return 0;
    return value < 0 ? EncodeValue(dest, true, (UINT32) -value) : EncodeValue(dest, false, (UINT32) value);
}

/* The value of a decoded sign (bit 0 of the first byte) and magnitude; 01 gives 0. */
INT32 SignedValue(UINT8 first, UINT32 magnitude)
{
    return (INT32) ((first & 1) ? (UINT32) 0 - magnitude : magnitude);
}

/* Decodes one value from trusted input; returns the position after it. Bits beyond the
 * 32-bit range (not produced by the encoder) are dropped. */
const UINT8 *DecodeValue(const UINT8 *src, INT32 *value)
{
    UINT8 first = *src++;
    UINT32 magnitude = (first >> 1) & 0x3F;
    UINT8 last = first;
    for (int shift = 6; last & 0x80; shift = shift < 32 ? shift + 7 : shift) {
        last = *src++;
        if (shift < 32) magnitude |= (UINT32) (last & 0x7F) << shift;
    }
    *value = SignedValue(first, magnitude);
    return src;
}

/* Decodes one value from src[*pos] on, never reading src[srclen] or beyond. FALSE when the
 * input runs out or the value goes on past five bytes; *pos is left at the failing value. */
inline bool DecodeValueBounded(const UINT8 *src, UINT32 srclen, UINT32 *pos, INT32 *value)
{
    UINT32 at = *pos;
    if (at >= srclen) return false;
    /* Stop at five bytes or at the end of the input, whichever comes first. */
    UINT32 limit = srclen - at < (UINT32) MaxValueBytes ? srclen : at + MaxValueBytes;
    UINT8 first = src[at++];
    UINT32 magnitude = (first >> 1) & 0x3F;
    UINT8 last = first;
    for (int shift = 6; last & 0x80; shift += 7) {
        if (at == limit) return false;
        last = src[at++];
        magnitude |= (UINT32) (last & 0x7F) << shift; /* shift stays below 32: 6, 13, 20, 27 */
    }
    *value = SignedValue(first, magnitude);
    *pos = at;
    return true;
}

INT32 WrappingAdd(INT32 a, INT32 b)
{
    return (INT32) ((UINT32) a + (UINT32) b);
}

INT32 WrappingSub(INT32 a, INT32 b)
{
    return (INT32) ((UINT32) a - (UINT32) b);
}

} // namespace

UINT32 utilZunCompressINT32(UINT8 *dest, const INT32 *src, UINT32 nsamp)
{
    UINT32 nbytes = 0;
    for (UINT32 i = 0; i < nsamp; i++) {
        INT32 value = i == 0 ? src[0] : WrappingSub(src[i], src[i - 1]);
        int n = EncodeINT32(dest + nbytes, value);
        if (n == 0) return 0xFFFFFFFF;
        nbytes += (UINT32) n;
    }
    return nbytes;
}

/* Undoes the first differences of nsamp values into dest; returns the last sample. */
template <typename Sample, typename Count>
static INT32 ExpandDifferences(Sample *dest, const UINT8 *src, Count nsamp)
{
    INT32 sample = 0;
    for (Count i = 0; i < nsamp; i++) {
        INT32 value;
        src = DecodeValue(src, &value);
        sample = i == 0 ? value : WrappingAdd(sample, value);
        dest[i] = sample;
    }
    return sample;
}

INT32 utilZunExpandINT32(INT32 *dest, const UINT8 *src, UINT32 nsamp)
{
    return ExpandDifferences(dest, src, nsamp);
}

BOOL utilZunExpandINT32Bounded(INT32 *dest, UINT32 nsamp, const UINT8 *src, UINT32 srclen, UINT32 *consumed)
{
    UINT32 pos = 0;
    if (consumed != NULL) *consumed = 0;
    if (nsamp == 0) return TRUE;
    if (dest == NULL || src == NULL) {
        errno = EINVAL;
        return FALSE;
    }
    INT32 sample = 0;
    for (UINT32 i = 0; i < nsamp; i++) {
        INT32 value;
        if (!DecodeValueBounded(src, srclen, &pos, &value)) {
            if (consumed != NULL) *consumed = pos;
            errno = EINVAL;
            return FALSE;
        }
        sample = i == 0 ? value : WrappingAdd(sample, value);
        dest[i] = sample;
    }
    if (consumed != NULL) *consumed = pos;
    return TRUE;
}

long util_lcomp(UINT8 *dest, const long *src, long nsamp)
{
    long nbytes = 0;
    for (long i = 0; i < nsamp; i++) {
        if (src[i] < INT32_MIN || src[i] > INT32_MAX) return -1;
        INT32 value = i == 0 ? (INT32) src[0] : WrappingSub((INT32) src[i], (INT32) src[i - 1]);
        int n = EncodeINT32(dest + nbytes, value);
        if (n == 0) return -1;
        nbytes += n;
    }
    return nbytes;
}

long util_ldcmp(long *dest, const UINT8 *src, long nsamp)
{
    return ExpandDifferences(dest, src, nsamp);
}

long util_scomp(UINT8 *dest, const short *src, long nsamp)
{
    long nbytes = 0;
    for (long i = 0; i < nsamp; i++) {
        INT16 value = i == 0 ? (INT16) src[0] : (INT16) (UINT16) ((UINT16) src[i] - (UINT16) src[i - 1]);
        if (value == INT16_MIN) return -1;
        bool negative = value < 0;
        nbytes += EncodeValue(dest + nbytes, negative, (UINT32) (negative ? -value : value));
    }
    return nbytes;
}

short util_sdcmp(short *dest, const UINT8 *src, long nsamp)
{
    INT16 sample = 0;
    for (long i = 0; i < nsamp; i++) {
        INT32 value;
        src = DecodeValue(src, &value);
        sample = i == 0 ? (INT16) value : (INT16) (UINT16) ((UINT16) sample + (UINT16) value);
        dest[i] = sample;
    }
    return sample;
}
