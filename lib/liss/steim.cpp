/* Steim 1 and Steim 2 decompression of miniSEED data frames. Each 64-byte frame is sixteen
 * 32-bit words; word 0 holds a 2-bit code per word, the first word's code in its top bits.
 * The first frame's words 1 and 2 hold the first sample and the last one (the reverse
 * integration constant). Sums wrap at 32 bits, as the encoders' differences do. */
#include "liss.h"
#include "liss_internal.h"

namespace {

constexpr INT32 kFrameBytes = 64;
constexpr int kFrameWords = 16;

inline int NibbleCode(UINT32 control, int word)
{
    return (int) ((control >> (30 - 2 * word)) & 0x3);
}

/* Sign-extends the low `bits` bits of `value`. */
inline INT32 SignExtend(UINT32 value, int bits)
{
    const UINT32 sign = 1u << (bits - 1);
    value &= (sign << 1) - 1;
    return (INT32) ((value ^ sign) - sign);
}

inline INT32 WrapAdd(INT32 a, INT32 b)
{
    return (INT32) ((UINT32) a + (UINT32) b);
}

} // namespace

int liss_internal::Steim1Decode(INT32 *dest, INT32 destlen, const UINT8 *src, INT32 srclen, UINT32 order, INT32 *stored)
{
    *stored = 0;
    const bool big = order == 1;
    const INT32 frames = srclen / kFrameBytes;
    if (frames < 1)
        return LISS_ENSAMP;
    if (destlen < 1)
        return LISS_ES1OVERFLOW;

    INT32 value = (INT32) WordUINT32(src + 4, big);
    INT32 n = 0;
    dest[n++] = value;
    bool skip_first = true; /* the first difference refers to the previous record */
    INT32 diff[4];

    for (INT32 f = 0; f < frames; f++) {
        const UINT8 *frame = src + f * kFrameBytes;
        const UINT32 control = WordUINT32(frame, big);
        for (int w = 1; w < kFrameWords; w++) {
            if (n >= destlen) {
                *stored = n;
                return LISS_ES1OVERFLOW;
            }
            const UINT8 *word = frame + 4 * w;
            int count = 0;
            switch (NibbleCode(control, w)) {
            case 0:
                break;
            case 1:
                for (int k = 0; k < 4; k++)
                    diff[k] = (INT8) word[k];
                count = 4;
                break;
            case 2: /* each half in the record's order, the first half first */
                diff[0] = (INT16) HalfUINT16(word, big);
                diff[1] = (INT16) HalfUINT16(word + 2, big);
                count = 2;
                break;
            default:
                diff[0] = (INT32) WordUINT32(word, big);
                count = 1;
                break;
            }
            for (int k = 0; k < count; k++) {
                if (skip_first) {
                    skip_first = false;
                    continue;
                }
                if (n >= destlen) {
                    *stored = n;
                    return LISS_ES1OVERFLOW;
                }
                value = WrapAdd(value, diff[k]);
                dest[n++] = value;
            }
        }
    }
    *stored = n;
    return LISS_OK;
}

int lissDecompressSteim1(INT32 *dest, INT32 destlen, const UINT8 *src, INT32 srclen, UINT32 order, INT32 count)
{
    (void) count; /* Steim 1 records are not checked against the header's count here */
    INT32 stored;
    return Steim1Decode(dest, destlen, src, srclen, order, &stored);
}

namespace {

/* Stores the `count` differences of `bits` bits each held in the low 30 bits of `word`,
 * the most significant group first. */
template <int count, int bits>
inline void ExtractDifferences(INT32 *out, UINT32 word)
{
    for (int k = 0; k < count; k++)
        out[k] = SignExtend(word >> ((count - 1 - k) * bits), bits);
}

/* Decodes one Steim 2 word of code 2 or 3 into `out`, which has room for `room` values (at
 * least 1). Returns the number stored, or -1 for a sub-code the code lacks. With room for
 * seven the differences are stored without per-value checks; otherwise those that do not
 * fit are dropped. */
inline int DecodeSteim2Word(INT32 *out, INT32 room, int code, UINT32 word)
{
    const UINT32 dnib = word >> 30;
    if (room >= 7) {
        if (code == 2) {
            switch (dnib) {
            case 1: ExtractDifferences<1, 30>(out, word); return 1;
            case 2: ExtractDifferences<2, 15>(out, word); return 2;
            case 3: ExtractDifferences<3, 10>(out, word); return 3;
            default: return -1;
            }
        }
        switch (dnib) {
        case 0: ExtractDifferences<5, 6>(out, word); return 5;
        case 1: ExtractDifferences<6, 5>(out, word); return 6;
        case 2: ExtractDifferences<7, 4>(out, word); return 7;
        default: return -1;
        }
    }
    INT32 tmp[7];
    const int stored = DecodeSteim2Word(tmp, 7, code, word);
    if (stored < 0)
        return stored;
    const int kept = stored < room ? stored : (int) room;
    memcpy(out, tmp, sizeof(INT32) * (size_t) kept);
    return kept;
}

} // namespace

int lissDecompressSteim2(INT32 *dest, INT32 destlen, const UINT8 *src, INT32 srclen, UINT32 order, INT32 count)
{
    const bool big = order == 1;
    const INT32 frames = srclen / kFrameBytes;
    if (frames < 1)
        return LISS_ENSAMP;
    if (destlen < 1)
        return LISS_ES2OVERFLOW;

    const INT32 x0 = (INT32) WordUINT32(src + 4, big);
    const INT32 xn = (INT32) WordUINT32(src + 8, big);
    INT32 n = 0;

    for (INT32 f = 0; f < frames; f++) {
        const UINT8 *frame = src + f * kFrameBytes;
        const UINT32 control = WordUINT32(frame, big);
        for (int w = 0; w < kFrameWords; w++) {
            if (n >= destlen)
                return LISS_ES2OVERFLOW;
            const UINT8 *word = frame + 4 * w;
            const int code = NibbleCode(control, w);
            if (code == 0)
                continue;
            if (code == 1) {
                for (int k = 0; k < 4 && n < destlen; k++)
                    dest[n++] = (INT8) word[k];
                continue;
            }
            const int stored = DecodeSteim2Word(dest + n, destlen - n, code, WordUINT32(word, big));
            if (stored < 0)
                return LISS_ES2DNIB;
            n += stored;
        }
    }

    /* The first difference refers to the previous record: the first sample replaces it. */
    dest[0] = x0;
    for (INT32 i = 1; i < n; i++)
        dest[i] = WrapAdd(dest[i], dest[i - 1]);

    if (n != count)
        return LISS_ES2COUNT;
    if (n > 0 && dest[n - 1] != xn)
        return LISS_ES2RIC;
    return LISS_OK;
}
