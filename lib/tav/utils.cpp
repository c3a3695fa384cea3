/* Stream names, specifiers and sample rates; sample decompression of time-series packets. */
#include <errno.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <new>

#include "liss.h"
#include "heli_internal.h"
#include "tav.h"
#include "tav_internal.h"

/* ---------------------------------------------------------------------------------------
 * Stream names
 * ------------------------------------------------------------------------------------- */

static const char BLANK_LOC[] = "  ";
static const char NAME_SEPARATORS[] = ".,:;/\\";
static const char DEFAULT_STREAM_SPEC[] = "*.*.*";
static const char DEFAULT_SITE_SPEC[] = "*";

VOID tavStaChnLocToStreamName(const char *sta, const char *chn, const char *loc,
                              TAV_STREAM_NAME *name)
{
    if (sta == NULL || chn == NULL || name == NULL) return;

    TavCopyText(name->sta, sta, sizeof(name->sta) - 1);
    if (loc != NULL && strcmp(loc, BLANK_LOC) != 0) {
        TavCopyText(name->chn, chn, sizeof(name->chn) - 1);
        TavCopyText(name->loc, loc, sizeof(name->loc) - 1);
        snprintf(name->chnloc, sizeof(name->chnloc), "%s%s", name->chn, name->loc);
        return;
    }
    /* No location: a five-character channel holds channel and location together. */
    if (strlen(chn) == 5) {
        TavCopyText(name->chn, chn, 3);
        TavCopyText(name->loc, chn + 3, 2);
    } else {
        TavCopyText(name->chn, chn, sizeof(name->chn) - 1);
        strcpy(name->loc, BLANK_LOC);
    }
    TavCopyText(name->chnloc, chn, sizeof(name->chnloc) - 1);
}

BOOL tavStringToStreamName(const char *string, TAV_STREAM_NAME *stream)
{
    if (string == NULL || stream == NULL) {
        errno = EINVAL;
        return FALSE;
    }
    char *copy = strdup(string);
    if (copy == NULL) return FALSE;
    char *part[4] = {NULL, NULL, NULL, NULL};
    int nparts = utilParse(copy, part, NAME_SEPARATORS, 3, 0);
    if (nparts < 2) {
        free(copy);
        return FALSE;
    }
    TavCopyText(stream->sta, part[0], sizeof(stream->sta) - 1);
    TavCopyText(stream->chn, part[1], sizeof(stream->chn) - 1);
    if (nparts == 3) {
        TavCopyText(stream->loc, part[2], sizeof(stream->loc) - 1);
    } else {
        strcpy(stream->loc, BLANK_LOC);
    }
    free(copy);
    return TRUE;
}

/* Destroys both lists keeping the errno of the failure that made us give up. */
static LNKLST *DropLists(LNKLST *a, LNKLST *b)
{
    heli::ErrnoGuard keep;
    listDestroy(a);
    listDestroy(b);
    return NULL;
}

LNKLST *tavExpandStreamNameSpecifier(const char *StreamSpec)
{
    if (StreamSpec == NULL) StreamSpec = DEFAULT_STREAM_SPEC;

    LNKLST *result = listCreate();
    if (result == NULL) return NULL;
    LNKLST *tokens = utilStringTokenList(StreamSpec, "+", 0);
    if (tokens == NULL) return DropLists(result, NULL);

    for (LNKLST_NODE *node = listFirstNode(tokens); node != NULL; node = listNextNode(node)) {
        TAV_STREAM_NAME name;
        memset(&name, 0, sizeof(name));
        if (!tavStringToStreamName((const char *) node->payload, &name)) {
            errno = EINVAL;
            return DropLists(result, tokens);
        }
        if (!listAppend(result, &name, sizeof(name))) return DropLists(result, tokens);
    }
    if (!listSetArrayView(result)) return DropLists(result, tokens);
    listDestroy(tokens);
    return result;
}

LNKLST *tavExpandSeqnoSiteSpecifier(const char *SiteSpec)
{
    if (SiteSpec == NULL) SiteSpec = DEFAULT_SITE_SPEC;

    LNKLST *tokens = utilStringTokenList(SiteSpec, "+", 0);
    if (tokens == NULL) return NULL;
    if (!listSetArrayView(tokens)) return DropLists(tokens, NULL);
    return tokens;
}

static int CompareWildStrings(const char *a, const char *b, BOOL wild)
{
    if (wild && (strcmp(a, "*") == 0 || strcmp(b, "*") == 0)) return 0;
    return strcmp(a, b);
}

static int CompareWildNames(const TAV_STREAM_NAME *a, const TAV_STREAM_NAME *b, BOOL wild)
{
    int result = CompareWildStrings(a->sta, b->sta, wild);
    if (result != 0) return result;
    result = CompareWildStrings(a->chn, b->chn, wild);
    if (result != 0) return result;
    return CompareWildStrings(a->loc, b->loc, wild);
}

int tavStreamNameCompare(const TAV_STREAM_NAME *a, const TAV_STREAM_NAME *b)
{
    return CompareWildNames(a, b, FALSE);
}

int tavStreamNameCompareWild(const TAV_STREAM_NAME *a, const TAV_STREAM_NAME *b)
{
    return CompareWildNames(a, b, TRUE);
}

BOOL tavStreamNameMatch(const TAV_STREAM_NAME *a, const TAV_STREAM_NAME *b)
{
    return tavStreamNameCompare(a, b) == 0 ? TRUE : FALSE;
}

int tavSiteNameCompareWild(const char *a, const char *b)
{
    return CompareWildStrings(a, b, TRUE);
}

/* ---------------------------------------------------------------------------------------
 * Sample rates
 * ------------------------------------------------------------------------------------- */

REAL64 tavSrateToSint(const TAV_SRATE *srate)
{
    REAL64 f = (REAL64) srate->factor;
    REAL64 m = (REAL64) srate->multiplier;

    if (f > 0.0 && m > 0.0) return (1.0 / f) * m;
    if (f > 0.0 && m < 0.0) return -m / f;
    if (f < 0.0 && m > 0.0) return -f / m;
    return f / m;
}

/* The low 16 bits of an integral value of any size (0 for infinities and not-a-number). */
static INT16 Low16Bits(REAL64 integral)
{
    if (!isfinite(integral)) return 0;
    REAL64 rest = fmod(integral, 65536.0); /* exact, within (-65536, 65536) */
    return (INT16) (UINT16) (INT32) rest;
}

TAV_SRATE *tavSintToSrate(REAL64 sint, TAV_SRATE *srate)
{
    if (srate == NULL) {
        errno = EINVAL;
        return NULL;
    }
    srate->value = 1.0 / sint;
    if (sint >= 1.0) {
        srate->factor = Low16Bits(-trunc(sint));
    } else {
        srate->factor = Low16Bits(nearbyint(1.0 / sint)); /* halves to even */
    }
    srate->multiplier = 1;
    return srate;
}

/* ---------------------------------------------------------------------------------------
 * Stream names of native packets
 * ------------------------------------------------------------------------------------- */

/* The logger formats' own decoders are not part of this library: without them these
 * families have no name. */
static TAV_STREAM_NAME *GetZunStreamName(TAV_STREAM_NAME *, const TAV_RAW_PACKET *, ZUN *)
{
    errno = ENOTSUP;
    return NULL;
}

static TAV_STREAM_NAME *GetZun10StreamName(TAV_STREAM_NAME *, const TAV_RAW_PACKET *)
{
    errno = ENOTSUP;
    return NULL;
}

/* miniSEED records: decoded header only and only within the payload's used bytes. The
 * record counts when the decoder accepts it as a data record (channel not "LOG", non-zero
 * rate factor and multiplier, positive sample count, a blockette 1000 with a non-zero
 * encoding); station, channel and location are lowered, chnloc loses trailing blanks.
 * Any other record gives null with EINVAL. */
static TAV_STREAM_NAME *GetMseedStreamName(TAV_STREAM_NAME *name, const TAV_RAW_PACKET *raw)
{
    if (raw->payload == NULL) {
        errno = EINVAL;
        return NULL;
    }
    /* The decoder reads no further than one record, so a longer payload is as good as
     * INT32_MAX bytes. */
    INT32 len = raw->hdr.len.used > (UINT32) INT32_MAX ? INT32_MAX : (INT32) raw->hdr.len.used;
    std::unique_ptr<LISS_PKT> pkt(new (std::nothrow) LISS_PKT);
    if (!pkt) {
        errno = ENOMEM;
        return NULL;
    }
    if (lissUnpackMiniSeedBounded(pkt.get(), raw->payload, len, 0) != LISS_OK) {
        errno = EINVAL;
        return NULL;
    }
    const LISS_FSDH *fsdh = &pkt->fsdh;
    TavCopyText(name->sta, fsdh->staid, sizeof(name->sta) - 1);
    TavCopyText(name->chn, fsdh->chnid, sizeof(name->chn) - 1);
    TavCopyText(name->loc, fsdh->locid, sizeof(name->loc) - 1);
    util_lcase(name->sta);
    util_lcase(name->chn);
    util_lcase(name->loc);
    snprintf(name->chnloc, sizeof(name->chnloc), "%s%s", name->chn, name->loc);
    utilTrimString(name->chnloc);
    return name;
}

TAV_STREAM_NAME *tavRawPacketStreamName(TAV_STREAM_NAME *name, const TAV_RAW_PACKET *raw,
                                        ZUN *zun)
{
    if (name == NULL || raw == NULL) {
        errno = EINVAL;
        return NULL;
    }
    switch (raw->hdr.desc.type) {
      case TAV_TYPE_ZUN8:
      case TAV_TYPE_ZUN6:
      case TAV_TYPE_ZUN7:
      case TAV_TYPE_ZUN9:
      case TAV_TYPE_ZUN5:
        if (zun == NULL || raw->payload == NULL || raw->hdr.len.used < 2) return NULL;
        if (raw->payload[0] != 0x44 || raw->payload[1] != 0xBB) return NULL;
        return GetZunStreamName(name, raw, zun);
      case TAV_TYPE_ZUN10:
        return GetZun10StreamName(name, raw);
      case TAV_TYPE_MSEED:
        return GetMseedStreamName(name, raw);
      default:
        return NULL;
    }
}

/* ---------------------------------------------------------------------------------------
 * Decompression
 * ------------------------------------------------------------------------------------- */

#define ZUN_LOGGER_HDRLEN_SHORT 60 /* format versions 5 to 8 */
#define ZUN_LOGGER_HDRLEN_LONG  64 /* format versions 9 and 10 */
#define ZUN_LOGGER_OUTPUT_HDR   64 /* room kept for the header in the expanded packet */
#define ZUN10_FORMAT_OFFSET     56 /* data-format byte of a version 10 packet header */
#define ZUN10_NOT_PLAIN_INT32   0x33 /* bits 0, 1, 4, 5: logger compression, other types */

/* Makes sure that ts owns at least amount bytes. Grows only; a buffer the record does not
 * own (nalloc 0) is never reallocated. */
static BOOL CheckAllocation(TAV_GENERIC_TS *ts, UINT32 amount)
{
    if (ts == NULL) {
        errno = EINVAL;
        return FALSE;
    }
    if (ts->nalloc >= amount && ts->data != NULL) return TRUE;

    VOID *owned = ts->nalloc != 0 ? ts->data : NULL;
    VOID *grown = realloc(owned, amount != 0 ? amount : 1);
    if (grown == NULL) return FALSE;
    ts->data = grown;
    ts->nalloc = amount != 0 ? amount : 1;
    return TRUE;
}

/* Output size of nsamp 32-bit samples behind `extra` header bytes; FALSE (EINVAL) when it
 * does not fit in 32 bits. */
static BOOL OutputSize(UINT32 nsamp, UINT32 extra, UINT32 *size)
{
    UINT64 total = (UINT64) nsamp * 4 + extra;
    if (total > 0xFFFFFFFFu) {
        errno = EINVAL;
        return FALSE;
    }
    *size = (UINT32) total;
    return TRUE;
}

static BOOL CheckZunArgs(const TAV_GENERIC_TS *src, const TAV_GENERIC_TS *dest)
{
    if (src == NULL || dest == NULL || src == dest) {
        errno = EINVAL;
        return FALSE;
    }
    if (src->hdr.desc.comp != TAV_COMP_ZUN) {
        errno = ENOTSUP;
        return FALSE;
    }
    if (src->data == NULL && src->hdr.nbytes != 0) {
        errno = EINVAL;
        return FALSE;
    }
    return TRUE;
}

/* Every ZUN value takes at least one byte, so a header that claims more samples than coded
 * bytes is refused before the output buffer grows for it. */
static BOOL EnoughCodedBytes(const TAV_GENERIC_TS *src, UINT32 skip)
{
    if (src->hdr.nsamp > src->hdr.nbytes - skip) {
        errno = EINVAL;
        return FALSE;
    }
    return TRUE;
}

/* Expands nsamp samples from the nbytes that src carries into dest's buffer at `at`. */
static BOOL ExpandInto(TAV_GENERIC_TS *dest, UINT32 at, const TAV_GENERIC_TS *src, UINT32 skip)
{
    const UINT8 *in = (const UINT8 *) src->data + skip;
    INT32 *out = (INT32 *) ((UINT8 *) dest->data + at);
    return utilZunExpandINT32Bounded(out, src->hdr.nsamp, in, src->hdr.nbytes - skip, NULL);
}

static BOOL DecompressINT32(TAV_GENERIC_TS *src, TAV_GENERIC_TS *dest)
{
    if (!CheckZunArgs(src, dest)) return FALSE;

    UINT32 newlen;
    if (!OutputSize(src->hdr.nsamp, 0, &newlen)) return FALSE;
    if (!EnoughCodedBytes(src, 0)) return FALSE;
    if (!CheckAllocation(dest, newlen)) return FALSE;
    if (!ExpandInto(dest, 0, src, 0)) return FALSE;

    dest->hdr = src->hdr;
    dest->hdr.nbytes = newlen;
    dest->hdr.desc.comp = TAV_COMP_NONE;
    dest->hdr.desc.order = TAV_ORDER_HOST;
    return TRUE;
}

/* Shared by the logger packet formats: the logger's header of hdrlen bytes is copied, the
 * ZUN-coded samples behind it are expanded (host order) behind it. */
static BOOL DecompressZunINT32(TAV_GENERIC_TS *src, TAV_GENERIC_TS *dest, UINT32 newlen,
                               UINT32 hdrlen)
{
    if (src == NULL || dest == NULL || src == dest || src->data == NULL) {
        errno = EINVAL;
        return FALSE;
    }
    if (src->hdr.nbytes < hdrlen || newlen < hdrlen) {
        errno = EINVAL;
        return FALSE;
    }
    if (!EnoughCodedBytes(src, hdrlen)) return FALSE;
    if (!CheckAllocation(dest, newlen)) return FALSE;

    UINT8 *out = (UINT8 *) dest->data;
    memcpy(out, src->data, hdrlen);
    if (!ExpandInto(dest, hdrlen, src, hdrlen)) return FALSE;
    /* A short header leaves bytes at the end of the output; clear them rather than hand
     * out what the previous packet left there. */
    UINT32 written = hdrlen + src->hdr.nsamp * 4;
    if (written < newlen) memset(out + written, 0, newlen - written);

    dest->hdr = src->hdr;
    dest->hdr.nbytes = newlen;
    dest->hdr.desc.comp = TAV_COMP_NONE;
    dest->hdr.desc.order = TAV_ORDER_HOST;
    return TRUE;
}

static BOOL DecompressZunPacket(TAV_GENERIC_TS *src, TAV_GENERIC_TS *dest, UINT32 hdrlen)
{
    if (!CheckZunArgs(src, dest)) return FALSE;
    UINT32 newlen;
    if (!OutputSize(src->hdr.nsamp, ZUN_LOGGER_OUTPUT_HDR, &newlen)) return FALSE;
    return DecompressZunINT32(src, dest, newlen, hdrlen);
}

static BOOL DecompressZUN5678(TAV_GENERIC_TS *src, TAV_GENERIC_TS *dest)
{
    return DecompressZunPacket(src, dest, ZUN_LOGGER_HDRLEN_SHORT);
}

static BOOL DecompressZUN9(TAV_GENERIC_TS *src, TAV_GENERIC_TS *dest)
{
    return DecompressZunPacket(src, dest, ZUN_LOGGER_HDRLEN_LONG);
}

static BOOL DecompressZUN10(TAV_GENERIC_TS *src, TAV_GENERIC_TS *dest)
{
    if (!CheckZunArgs(src, dest)) return FALSE;
    if (src->hdr.nbytes < ZUN_LOGGER_HDRLEN_LONG) {
        errno = EINVAL;
        return FALSE;
    }
    UINT8 format = ((const UINT8 *) src->data)[ZUN10_FORMAT_OFFSET];
    if ((format & ZUN10_NOT_PLAIN_INT32) != 0) {
        errno = ENOTSUP;
        return FALSE;
    }
    return DecompressZunPacket(src, dest, ZUN_LOGGER_HDRLEN_LONG);
}

/* Brings the samples of an uncompressed packet of a plain type into host order in place.
 * The nsamp samples must lie within the packet's nbytes whatever their order, since the
 * caller reads nsamp samples from the packet. */
static TAV_GENERIC_TS *ToHostOrder(TAV_GENERIC_TS *src)
{
    static const UINT32 SAMPLE_SIZE[] = {0, 1, 2, 4, 8, 4, 8};
    UINT32 size = SAMPLE_SIZE[src->hdr.desc.type];
    UINT64 need = (UINT64) src->hdr.nsamp * size;
    if (need > src->hdr.nbytes || (need != 0 && src->data == NULL)) {
        errno = EINVAL;
        return NULL;
    }
    BOOL big = src->hdr.desc.order == TAV_ORDER_BIG_ENDIAN;
    if (big == (TAV_ORDER_HOST == TAV_ORDER_BIG_ENDIAN)) return src; /* already host order */

    switch (size) {
      case 2: utilSwapUINT16(src->data, (long) src->hdr.nsamp); break;
      case 4: utilSwapUINT32(src->data, (long) src->hdr.nsamp); break;
      case 8: utilSwapUINT64(src->data, (long) src->hdr.nsamp); break;
      default: break;
    }
    src->hdr.desc.order = TAV_ORDER_HOST;
    return src;
}

TAV_GENERIC_TS *tavDecompressGenericTS(TAV_GENERIC_TS *src, TAV_GENERIC_TS *dest)
{
    if (src == NULL || dest == NULL) {
        errno = EINVAL;
        return NULL;
    }
    UINT8 type = src->hdr.desc.type;

    if (src->hdr.desc.comp == TAV_COMP_NONE) {
        if (TavIsPlainType(type)) return ToHostOrder(src);
        if (type >= TAV_TYPE_ZUN8 && type <= TAV_TYPE_MSEED) return src;
        errno = EINVAL;
        return NULL;
    }

    BOOL ok;
    switch (type) {
      case TAV_TYPE_INT32: ok = DecompressINT32(src, dest); break;
      case TAV_TYPE_ZUN8:
      case TAV_TYPE_ZUN6:
      case TAV_TYPE_ZUN7:
      case TAV_TYPE_ZUN5: ok = DecompressZUN5678(src, dest); break;
      case TAV_TYPE_ZUN9: ok = DecompressZUN9(src, dest); break;
      case TAV_TYPE_ZUN10: ok = DecompressZUN10(src, dest); break;
      default:
        errno = ENOTSUP;
        return NULL;
    }
    return ok ? dest : NULL;
}
