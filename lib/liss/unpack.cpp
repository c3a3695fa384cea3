/* miniSEED records: the fixed section of the data header, the blockette chain, blockette
 * 1000 and the samples. */
#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "liss.h"
#include "liss_internal.h"
#include "util.h"

namespace {

constexpr INT16 kB1000Type = 1000;
constexpr INT32 kBlocketteHead = 4; /* type and offset of the next blockette */
constexpr INT32 kB1000Len = 8;

/* Copies a code of `width` bytes as NUL-terminated text. */
void CopyCode(char *dest, const UINT8 *src, int width)
{
    // `dest` needs width + 1 bytes: six for the five of the station code.
    memcpy(dest, src, (size_t) width);
    dest[width] = 0;
}

bool IsLogChannel(const char *chnid)
{
    // The tests stop at the first mismatch, a NUL included, so a shorter code is not read past its
    // end.
    return toupper((unsigned char) chnid[0]) == 'L' && toupper((unsigned char) chnid[1]) == 'O' &&
           toupper((unsigned char) chnid[2]) == 'G' && chnid[3] == 0;
}

/* Follows the chain from the header's first blockette to blockette 1000 and returns its
 * offset, or 0 when the chain ends without it. Every blockette head read lies inside the
 * first `window` bytes, and each must follow the one before, so a chain that points back
 * ends. */
INT32 FindB1000(const UINT8 *src, const LISS_FSDH *fsdh, INT32 window)
{
    // The header keeps this offset as a signed short; the cast brings 32768 to 65535 back from the
    // negative values.
    INT32 offset = (UINT16) fsdh->first;
    // One less than the header's length, so a blockette directly after the header passes and one
    // inside it does not.
    INT32 previous = LISS_FSDH_LEN - 1;
    while (offset > previous && offset + kBlocketteHead <= window) {
        INT32 next;
        if (lissTypeAndOffset(src + offset, &next, fsdh->swap) == kB1000Type)
            return offset;
        previous = offset;
        offset = next;
    }
    return 0;
}

int DecodeInt16(LISS_PKT *pkt)
{
    const INT32 nsamp = pkt->fsdh.nsamp;
    // nsamp is positive here (Unpack refuses the rest) and comes from a short, so the product
    // cannot overflow.
    if (nsamp * 2 > pkt->srclen)
        return LISS_ENSAMP;
    for (INT32 i = 0; i < nsamp; i++) {
        UINT16 value = HostUINT16(pkt->bod + 2 * i);
        // Plain integers follow the header's order; the Steim decoders get pkt->order from
        // blockette 1000 instead.
        if (pkt->fsdh.swap)
            value = ReverseUINT16(value);
        pkt->data[i] = (INT16) value;
    }
    return LISS_OK;
}

int DecodeInt32(LISS_PKT *pkt)
{
    const INT32 nsamp = pkt->fsdh.nsamp;
    if (nsamp * 4 > pkt->srclen)
        return LISS_ENSAMP;
    // Copied first and swapped in `data`, because the record itself is const and its samples may
    // lie unaligned.
    memcpy(pkt->data, pkt->bod, (size_t) nsamp * 4);
    if (pkt->fsdh.swap)
        utilSwapUINT32(pkt->data, nsamp);
    return LISS_OK;
}

int DecodeSamples(LISS_PKT *pkt)
{
    const INT32 nsamp = pkt->fsdh.nsamp;
    // The integer decoders take no destination length, so this test alone keeps them inside
    // `data`.
    if (nsamp > LISS_MAXSAMP)
        return LISS_ENSAMP;
    switch (pkt->b1000.format) {
    case LISS_INT16:
        return DecodeInt16(pkt);
    case LISS_INT32:
        return DecodeInt32(pkt);
    case LISS_STEIM1: {
        /* Steim 1 carries no count check of its own; a run shorter than nsamp would leave
         * stale values in data, so it is refused here. */
        INT32 stored;
        int result = Steim1Decode(pkt->data, LISS_MAXSAMP, pkt->bod, pkt->srclen, pkt->order, &stored);
        if (result == LISS_OK && stored < nsamp)
            result = LISS_ENSAMP;
        return result;
    }
    case LISS_STEIM2:
        // Unlike Steim 1, this decoder compares its own count with nsamp and fails with
        // LISS_ES2COUNT on any difference.
        return lissDecompressSteim2(pkt->data, LISS_MAXSAMP, pkt->bod, pkt->srclen, pkt->order, nsamp);
    default:
        return LISS_EFORMAT;
    }
}

/* The record reader. Before blockette 1000 gives the record's length, nothing beyond the
 * first `window` bytes is read; the record must then fit in `avail` bytes. */
int Unpack(LISS_PKT *pkt, const UINT8 *src, INT32 window, INT32 avail, UINT32 flags)
{
    // Cleared first, so a record refused before its data is located leaves no pointer or length
    // from the previous one.
    pkt->srclen = 0;
    pkt->bod = NULL;
    pkt->flags = flags;
    if (avail < LISS_FSDH_LEN) {
        memset(&pkt->fsdh, 0, sizeof pkt->fsdh);
        return LISS_ESHORT;
    }
    lissUnpackFSDH(&pkt->fsdh, src);
    const LISS_FSDH *fsdh = &pkt->fsdh;

    if (IsLogChannel(fsdh->chnid) || fsdh->srfact == 0 || fsdh->srmult == 0 || fsdh->nsamp <= 0)
        return LISS_ENOTDATA;

    const INT32 b1000 = FindB1000(src, fsdh, window);
    if (b1000 == 0)
        return LISS_ENOB1000;
    // FindB1000 made sure of the 4-byte head only; format, order and length lie in the 4 bytes
    // after it.
    if (b1000 + kB1000Len > window)
        return LISS_EB1000;
    if (!lissUnpackB1000(&pkt->b1000, src + b1000))
        return LISS_EB1000;

    const int exponent = pkt->b1000.length;
    // Checked before the shift below, which a negative or large exponent would make undefined.
    if (exponent < LISS_MIN_RECLEN_EXP || exponent > LISS_MAX_RECLEN_EXP)
        return LISS_EB1000;
    const INT32 reclen = (INT32) 1 << exponent;
    // The archive's Scan takes LISS_ESHORT as a record that may still be being written, so keep it
    // apart from the codes for damage.
    if (reclen > avail)
        return LISS_ESHORT;
    // The window can be longer than the record: in a 4096-byte window a blockette found at 600 is
    // outside a 512-byte record.
    if (b1000 + kB1000Len > reclen)
        return LISS_EB1000;

    const INT32 bod = (UINT16) fsdh->bod;
    if (bod < LISS_FSDH_LEN || bod >= reclen)
        return LISS_EBOD;

    // With a 4096-byte record and data at 64 this is 4032 bytes, or 63 Steim frames. Scan adds the
    // data offset back to get the record's length.
    pkt->srclen = reclen - bod;
    pkt->order = pkt->b1000.order != 0 ? 1 : 0;
    // Points into the caller's buffer, which must outlive any use of pkt->bod.
    pkt->bod = src + bod;

    // Format 0 is refused even when no samples are wanted; other unknown formats fail only in
    // DecodeSamples.
    if (pkt->b1000.format == 0)
        return LISS_EB1000;
    if (!(flags & LISS_DECOMP))
        return LISS_OK;
    return DecodeSamples(pkt);
}

} // namespace

void lissUnpackFSDH(LISS_FSDH *dest, const UINT8 *src)
{
    char seqno[7];
    CopyCode(seqno, src, 6);
    // Base 10 is stated because leading zeros would mean octal in base 0: "000010" is 10.
    dest->seqno = strtol(seqno, NULL, 10);

    CopyCode(dest->staid, src + 8, 5);
    CopyCode(dest->locid, src + 13, 2);
    CopyCode(dest->chnid, src + 15, 3);
    CopyCode(dest->netid, src + 18, 2);
    utilTrimString(dest->staid);
    utilTrimString(dest->chnid);
    utilTrimString(dest->netid);

    // Must come before the numeric fields: the plausibility of the year and day is what tells the
    // byte order they are read in.
    dest->start = lissSeedTimeToEpoch(src + 20, &dest->order);
    dest->swap = dest->order != 1;

    UINT16 nsamp = HostUINT16(src + 30);
    UINT16 srfact = HostUINT16(src + 32);
    UINT16 srmult = HostUINT16(src + 34);
    UINT32 tcorr = HostUINT32(src + 40);
    UINT16 bod = HostUINT16(src + 44);
    UINT16 first = HostUINT16(src + 46);
    if (dest->swap) {
        nsamp = ReverseUINT16(nsamp);
        srfact = ReverseUINT16(srfact);
        srmult = ReverseUINT16(srmult);
        tcorr = ReverseUINT32(tcorr);
        bod = ReverseUINT16(bod);
        first = ReverseUINT16(first);
    }
    dest->nsamp = (short) nsamp;
    dest->srfact = (short) srfact;
    dest->srmult = (short) srmult;
    dest->active = (char) src[36];
    dest->ioclck = (char) src[37];
    dest->qual = (char) src[38];
    dest->more = (char) src[39];
    dest->tcorr = (INT32) tcorr;
    dest->bod = (short) bod;
    dest->first = (short) first;
}

INT16 lissTypeAndOffset(const UINT8 *src, INT32 *next_ptr, BOOL swap)
{
    UINT16 type = HostUINT16(src);
    UINT16 next = HostUINT16(src + 2);
    if (swap) {
        type = ReverseUINT16(type);
        next = ReverseUINT16(next);
    }
    *next_ptr = next;
    return (INT16) type;
}

BOOL lissUnpackB1000(LISS_B1000 *dest, const UINT8 *src)
{
    INT32 next;
    BOOL swap = FALSE;
    // Finds the order from the type itself, without the header's: 1000 is 0x03E8, and reversed it
    // reads as 0xE803, or -6141. `dest` is untouched on failure.
    if (lissTypeAndOffset(src, &next, swap) != kB1000Type) {
        swap = TRUE;
        if (lissTypeAndOffset(src, &next, swap) != kB1000Type) {
            errno = EINVAL;
            return FALSE;
        }
    }
    dest->next = (short) next;
    dest->format = (char) src[4];
    dest->order = (char) src[5];
    dest->length = (char) src[6];
    return TRUE;
}

REAL64 lissSint(const LISS_FSDH *fsdh)
{
    // A positive value multiplies the rate and a negative one divides it: 20 and 1 give 0.05 s, 1
    // and -10 give 10 s, -10 and -2 give 20 s. A zero in either gives 0.
    const REAL64 f = fsdh->srfact;
    const REAL64 m = fsdh->srmult;
    if (f > 0 && m > 0)
        return 1.0 / (f * m);
    if (f > 0 && m < 0)
        return -m / f;
    if (f < 0 && m > 0)
        return -f / m;
    if (f < 0 && m < 0)
        return f * m;
    return 0.0;
}

int lissUnpackMiniSeed(LISS_PKT *pkt, const UINT8 *src, UINT32 flags)
{
    // No length is passed in, so the caller must provide at least LISS_MIN_RECLEN readable bytes
    // and the whole record that blockette 1000 announces.
    pkt->status = Unpack(pkt, src, LISS_MIN_RECLEN, LISS_MAX_RECLEN, flags);
    return pkt->status;
}

int lissUnpackMiniSeedBounded(LISS_PKT *pkt, const UINT8 *src, INT32 len, UINT32 flags)
{
    const INT32 window = len < LISS_MAX_RECLEN ? len : LISS_MAX_RECLEN;
    pkt->status = Unpack(pkt, src, window, len, flags);
    return pkt->status;
}
