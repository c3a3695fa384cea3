/* Wire encoding of the data service's records: big-endian numbers, fixed-width text fields,
 * no padding between fields. */
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "tav.h"
#include "tav_internal.h"

// Widths on the wire, without a terminator. Buffers that receive an unpacked field need one byte
// more. Changing a width changes the offset of every field packed after it, so both peers must
// agree on it.
#define STA_WIDTH  7
#define CHN_WIDTH  3
#define LOC_WIDTH  2
#define SITE_WIDTH 7
#define INST_TYPE_WIDTH 7

/* A text field of `width` bytes: the value, then zeros (no terminator at full width). */
static int PackText(UINT8 *start, const char *text, int width)
{
    // Looks at no more than width bytes, so the text needs no terminator within them and a longer
    // value is cut instead of running into the next field. At width 7, "ABCDEFGHI" is stored as
    // "ABCDEFG", and "ABCD" as four letters and three zeros.
    size_t n = strnlen(text, (size_t) width);
    memset(start, 0, (size_t) width);
    memcpy(start, text, n);
    return width;
}

/* Copies a text field of `width` bytes and terminates it after them (width + 1 bytes). */
static int UnpackText(const UINT8 *start, char *text, int width)
{
    memcpy(text, start, (size_t) width);
    text[width] = 0;
    return width;
}

// Packs to 7 + 3 + 2 = 12 bytes. Like the other packers here, it trusts start to have enough room
// and returns the bytes written, which is how the larger records chain their parts.
int tavPackStreamName(UINT8 *start, const TAV_STREAM_NAME *src)
{
    UINT8 *ptr = start;
    ptr += PackText(ptr, src->sta, STA_WIDTH);
    ptr += PackText(ptr, src->chn, CHN_WIDTH);
    ptr += PackText(ptr, src->loc, LOC_WIDTH);
    return (int) (ptr - start);
}

int tavUnpackStreamName(UINT8 *start, TAV_STREAM_NAME *dest)
{
    // Each part is first terminated in a local buffer one byte wider than its field, since a
    // full-width value carries no terminator on the wire. tavStaChnLocToStreamName then fills dest
    // from ordinary strings.
    char sta[STA_WIDTH + 1], chn[CHN_WIDTH + 1], loc[LOC_WIDTH + 1];
    const UINT8 *ptr = start;
    ptr += UnpackText(ptr, sta, STA_WIDTH);
    ptr += UnpackText(ptr, chn, CHN_WIDTH);
    ptr += UnpackText(ptr, loc, LOC_WIDTH);
    tavStaChnLocToStreamName(sta, chn, loc, dest);
    return (int) (ptr - start);
}

// Takes 12 bytes: a 4-byte signature, then the 8-byte counter.
int tavPackSeqno(UINT8 *start, const TAV_SEQNO *src)
{
    UINT8 *ptr = start;
    ptr += utilPackUINT32(ptr, src->signature);
    ptr += utilPackUINT64(ptr, src->counter);
    return (int) (ptr - start);
}

int tavUnpackSeqno(UINT8 *start, TAV_SEQNO *dest)
{
    const UINT8 *ptr = start;
    ptr += utilUnpackUINT32(ptr, &dest->signature);
    ptr += utilUnpackUINT64(ptr, &dest->counter);
    return (int) (ptr - start);
}

// Two signed 16-bit numbers, 4 bytes in all; the signs must survive the trip, hence INT16 and not
// UINT16.
int tavPackSrate(UINT8 *start, const TAV_SRATE *src)
{
    UINT8 *ptr = start;
    ptr += utilPackINT16(ptr, src->factor);
    ptr += utilPackINT16(ptr, src->multiplier);
    return (int) (ptr - start);
}

int tavUnpackSrate(UINT8 *start, TAV_SRATE *dest)
{
    const UINT8 *ptr = start;
    ptr += utilUnpackINT16(ptr, &dest->factor);
    ptr += utilUnpackINT16(ptr, &dest->multiplier);
    return (int) (ptr - start);
}

// Takes 10 bytes, 8 for the value and 2 for the status. The struct in memory may be padded to a
// larger size, so sizeof must not be used to step over a packed time stamp.
int tavPackTstamp(UINT8 *start, const TAV_TSTAMP *src)
{
    UINT8 *ptr = start;
    ptr += utilPackREAL64(ptr, src->value);
    ptr += utilPackUINT16(ptr, src->status);
    return (int) (ptr - start);
}

int tavUnpackTstamp(UINT8 *start, TAV_TSTAMP *dest)
{
    const UINT8 *ptr = start;
    ptr += utilUnpackREAL64(ptr, &dest->value);
    ptr += utilUnpackUINT16(ptr, &dest->status);
    return (int) (ptr - start);
}

int tavPackDatumDescription(UINT8 *start, const TAV_DATA_DESC *src)
{
    start[0] = src->comp;
    start[1] = src->type;
    start[2] = src->order;
    start[3] = src->size;
    // The four single bytes above are all that is written. Callers advance by this constant, so it
    // has to agree with them.
    return TAV_PACKED_DATA_DESC_LEN;
}

int tavUnpackDatumDescription(UINT8 *start, TAV_DATA_DESC *dest)
{
    dest->comp = start[0];
    dest->type = start[1];
    dest->order = start[2];
    dest->size = start[3];
    return TAV_PACKED_DATA_DESC_LEN;
}

// Takes 16 bytes: four status bytes, the 8-byte sync and the 4-byte diff. tavUnpackCdstatus must
// read them in the same order, because nothing on the wire names the fields.
int tavPackCdstatus(UINT8 *start, const TAV_CD_STATUS *src)
{
    UINT8 *ptr = start;
    *ptr++ = src->data;
    *ptr++ = src->security;
    *ptr++ = src->misc;
    *ptr++ = src->voltage;
    ptr += utilPackREAL64(ptr, src->sync);
    ptr += utilPackUINT32(ptr, src->diff);
    return (int) (ptr - start);
}

int tavUnpackCdstatus(UINT8 *start, TAV_CD_STATUS *dest)
{
    const UINT8 *ptr = start;
    dest->data = *ptr++;
    dest->security = *ptr++;
    dest->misc = *ptr++;
    dest->voltage = *ptr++;
    ptr += utilUnpackREAL64(ptr, &dest->sync);
    ptr += utilUnpackUINT32(ptr, &dest->diff);
    return (int) (ptr - start);
}

// Four 32-bit reals, 16 bytes.
int tavPackCoords(UINT8 *start, const TAV_COORDS *src)
{
    UINT8 *ptr = start;
    ptr += utilPackREAL32(ptr, src->lat);
    ptr += utilPackREAL32(ptr, src->lon);
    ptr += utilPackREAL32(ptr, src->elev);
    ptr += utilPackREAL32(ptr, src->depth);
    return (int) (ptr - start);
}

int tavUnpackCoords(UINT8 *start, TAV_COORDS *dest)
{
    const UINT8 *ptr = start;
    ptr += utilUnpackREAL32(ptr, &dest->lat);
    ptr += utilUnpackREAL32(ptr, &dest->lon);
    ptr += utilUnpackREAL32(ptr, &dest->elev);
    ptr += utilUnpackREAL32(ptr, &dest->depth);
    return (int) (ptr - start);
}

// Four 32-bit reals and a 7-byte text, 23 bytes. The odd length leaves whatever follows unaligned,
// so numbers go through the util routines and not through pointer casts.
int tavPackInst(UINT8 *start, const TAV_INST *src)
{
    UINT8 *ptr = start;
    ptr += utilPackREAL32(ptr, src->calib);
    ptr += utilPackREAL32(ptr, src->calper);
    ptr += utilPackREAL32(ptr, src->hang);
    ptr += utilPackREAL32(ptr, src->vang);
    ptr += PackText(ptr, src->type, INST_TYPE_WIDTH);
    return (int) (ptr - start);
}

int tavUnpackInst(UINT8 *start, TAV_INST *dest)
{
    const UINT8 *ptr = start;
    ptr += utilUnpackREAL32(ptr, &dest->calib);
    ptr += utilUnpackREAL32(ptr, &dest->calper);
    ptr += utilUnpackREAL32(ptr, &dest->hang);
    ptr += utilUnpackREAL32(ptr, &dest->vang);
    // Writes 8 bytes into dest->type, the 7 of the field and a terminator.
    ptr += UnpackText(ptr, dest->type, INST_TYPE_WIDTH);
    return (int) (ptr - start);
}

// Takes 28 bytes: the 12-byte stream name and two 8-byte times.
int tavPackTwindRequest(UINT8 *start, const TAV_TWIND_REQUEST *src)
{
    UINT8 *ptr = start;
    ptr += tavPackStreamName(ptr, &src->name);
    ptr += utilPackREAL64(ptr, src->beg);
    ptr += utilPackREAL64(ptr, src->end);
    return (int) (ptr - start);
}

int tavUnpackTwindRequest(UINT8 *start, TAV_TWIND_REQUEST *dest)
{
    UINT8 *ptr = start;
    ptr += tavUnpackStreamName(ptr, &dest->name);
    ptr += utilUnpackREAL64(ptr, &dest->beg);
    ptr += utilUnpackREAL64(ptr, &dest->end);
    return (int) (ptr - start);
}

// Takes 31 bytes: a 7-byte site and two 12-byte sequence numbers.
int tavPackSeqnoRequest(UINT8 *start, const TAV_SEQNO_REQUEST *src)
{
    UINT8 *ptr = start;
    ptr += PackText(ptr, src->site, SITE_WIDTH);
    ptr += tavPackSeqno(ptr, &src->beg);
    ptr += tavPackSeqno(ptr, &src->end);
    return (int) (ptr - start);
}

int tavUnpackSeqnoRequest(UINT8 *start, TAV_SEQNO_REQUEST *dest)
{
    UINT8 *ptr = start;
    ptr += UnpackText(ptr, dest->site, SITE_WIDTH);
    ptr += tavUnpackSeqno(ptr, &dest->beg);
    ptr += tavUnpackSeqno(ptr, &dest->end);
    return (int) (ptr - start);
}

// Takes 48 bytes: 12 for the name, 10 for each time stamp, 8 for tslw and 4 for each count.
int tavPackStreamSoh(UINT8 *start, const TAV_STREAM_SOH *src)
{
    UINT8 *ptr = start;
    ptr += tavPackStreamName(ptr, &src->name);
    ptr += tavPackTstamp(ptr, &src->tofs);
    ptr += tavPackTstamp(ptr, &src->tols);
    ptr += utilPackREAL64(ptr, src->tslw);
    ptr += utilPackUINT32(ptr, src->nseg);
    ptr += utilPackUINT32(ptr, src->nrec);
    return (int) (ptr - start);
}

int tavUnpackStreamSoh(UINT8 *start, TAV_STREAM_SOH *dest)
{
    UINT8 *ptr = start;
    ptr += tavUnpackStreamName(ptr, &dest->name);
    ptr += tavUnpackTstamp(ptr, &dest->tofs);
    ptr += tavUnpackTstamp(ptr, &dest->tols);
    ptr += utilUnpackREAL64(ptr, &dest->tslw);
    ptr += utilUnpackUINT32(ptr, &dest->nseg);
    ptr += utilUnpackUINT32(ptr, &dest->nrec);
    return (int) (ptr - start);
}

// Takes 55 bytes: name 12, sample rate 4, coordinates 16, instrument 23.
int tavPackStreamCnf(UINT8 *start, const TAV_STREAM_CNF *src)
{
    UINT8 *ptr = start;
    ptr += tavPackStreamName(ptr, &src->name);
    ptr += tavPackSrate(ptr, &src->srate);
    ptr += tavPackCoords(ptr, &src->coords);
    ptr += tavPackInst(ptr, &src->inst);
    return (int) (ptr - start);
}

int tavUnpackStreamCnf(UINT8 *start, TAV_STREAM_CNF *dest)
{
    UINT8 *ptr = start;
    ptr += tavUnpackStreamName(ptr, &dest->name);
    ptr += tavUnpackSrate(ptr, &dest->srate);
    ptr += tavUnpackCoords(ptr, &dest->coords);
    ptr += tavUnpackInst(ptr, &dest->inst);
    return (int) (ptr - start);
}

/* The wire order puts nbytes before desc. */
int tavPackGenericTSHDR(UINT8 *start, const TAV_GENERIC_TSHDR *src)
{
    // The parts add up to 12 + 4 + 10 + 10 + 16 + 4 + 4 + 4 = 64 bytes, and the sample data
    // follows directly after them.
    UINT8 *ptr = start;
    ptr += tavPackStreamName(ptr, &src->name);
    ptr += tavPackSrate(ptr, &src->srate);
    ptr += tavPackTstamp(ptr, &src->tofs);
    ptr += tavPackTstamp(ptr, &src->tols);
    ptr += tavPackCdstatus(ptr, &src->status);
    ptr += utilPackUINT32(ptr, src->nsamp);
    ptr += utilPackUINT32(ptr, src->nbytes);
    ptr += tavPackDatumDescription(ptr, &src->desc);
    return (int) (ptr - start);
}

int tavUnpackGenericTSHDR(UINT8 *start, TAV_GENERIC_TSHDR *dest)
{
    UINT8 *ptr = start;
    ptr += tavUnpackStreamName(ptr, &dest->name);
    ptr += tavUnpackSrate(ptr, &dest->srate);
    ptr += tavUnpackTstamp(ptr, &dest->tofs);
    ptr += tavUnpackTstamp(ptr, &dest->tols);
    ptr += tavUnpackCdstatus(ptr, &dest->status);
    ptr += utilUnpackUINT32(ptr, &dest->nsamp);
    ptr += utilUnpackUINT32(ptr, &dest->nbytes);
    ptr += tavUnpackDatumDescription(ptr, &dest->desc);
    return (int) (ptr - start);
}

/* Points the record at data it does not own, releasing any buffer it owned so that data
 * and nalloc stay consistent. */
static VOID PointAtForeignData(TAV_GENERIC_TS *ts, VOID *data)
{
    // A nonzero nalloc is the mark of ownership. Clearing it below keeps tavDestroyGenericTS from
    // later freeing memory that belongs to someone else.
    if (ts->nalloc != 0) free(ts->data);
    ts->nalloc = 0;
    ts->data = data;
}

// The samples are not copied: dest->data points into start, so the input buffer must outlive the
// record. dest must have been initialised, because its nalloc and data are read to release an
// earlier buffer. nbytes is not compared with the input's length here; tavUnpackGenericTSChecked
// does that.
int tavUnpackGenericTS(UINT8 *start, TAV_GENERIC_TS *dest)
{
    int hdrlen = tavUnpackGenericTSHDR(start, &dest->hdr);
    PointAtForeignData(dest, start + hdrlen);
    return hdrlen + (int) dest->hdr.nbytes;
}

/* ---------------------------------------------------------------------------------------
 * Tagged raw packets: fields of INT32 tag, INT32 length and value, ended by a lone tag 0.
 * ------------------------------------------------------------------------------------- */

#define TAG_END      0
#define TAG_SITE     1
#define TAG_SEQNO    2
#define TAG_DESC     3
#define TAG_USED     4
#define TAG_NATIVE   5
#define TAG_PAYLOAD  6
#define TAG_STATUS   7
#define TAG_HDRLEN   8 /* tag and length in front of each value */

/* Each field packer writes the tag, the value at offset 8, then the value's length back
 * into offset 4, and returns 8 plus the length. */
static int FinishField(UINT8 *start, INT32 tag, int valuelen)
{
    // The value is already in place by now, since the callers run its packer while forming the
    // valuelen argument. That is why the length can be filled in behind it. A site name gives 8 +
    // 7 = 15 bytes, a sequence number 8 + 12 = 20.
    utilPackINT32(start, tag);
    utilPackINT32(start + 4, (INT32) valuelen);
    return TAG_HDRLEN + valuelen;
}

static int packTaggedSiteName(UINT8 *start, const char *site)
{
    return FinishField(start, TAG_SITE, PackText(start + TAG_HDRLEN, site, SITE_WIDTH));
}

static int packTaggedSeqno(UINT8 *start, const TAV_SEQNO *seqno)
{
    return FinishField(start, TAG_SEQNO, tavPackSeqno(start + TAG_HDRLEN, seqno));
}

static int packTaggedDatumDescription(UINT8 *start, const TAV_DATA_DESC *desc)
{
    return FinishField(start, TAG_DESC, tavPackDatumDescription(start + TAG_HDRLEN, desc));
}

static int packTaggedLenUsed(UINT8 *start, UINT32 used)
{
    return FinishField(start, TAG_USED, utilPackUINT32(start + TAG_HDRLEN, used));
}

static int packTaggedLenNative(UINT8 *start, UINT32 native)
{
    return FinishField(start, TAG_NATIVE, utilPackUINT32(start + TAG_HDRLEN, native));
}

static int packTaggedStatus(UINT8 *start, UINT32 status)
{
    return FinishField(start, TAG_STATUS, utilPackUINT32(start + TAG_HDRLEN, status));
}

static int packTaggedPayload(UINT8 *start, const UINT8 *data, UINT32 used)
{
    // data may be null for an empty payload, and memcpy must not be given a null pointer even for
    // zero bytes. The field itself is still written, with length 0.
    if (used != 0) memcpy(start + TAG_HDRLEN, data, used);
    return FinishField(start, TAG_PAYLOAD, (int) used);
}

// Without a status the fields take 15 + 20 + 12 + 12 + 12 = 71 bytes; a status adds 12.
static int packTaggedRawHeader(UINT8 *start, const TAV_RAW_HEADER *hdr)
{
    UINT8 *ptr = start;
    ptr += packTaggedSiteName(ptr, hdr->site);
    ptr += packTaggedSeqno(ptr, &hdr->seqno);
    ptr += packTaggedDatumDescription(ptr, &hdr->desc);
    ptr += packTaggedLenUsed(ptr, hdr->len.used);
    ptr += packTaggedLenNative(ptr, hdr->len.native);
    // A zero status is left out. The reader gets the same value back, because UnpackTaggedFields
    // clears status before it looks at the fields.
    if (hdr->status != 0) ptr += packTaggedStatus(ptr, hdr->status);
    return (int) (ptr - start);
}

static int TerminateInput(UINT8 *start)
{
    return utilPackINT32(start, TAG_END);
}

// The whole packet takes 71 + 8 + used + 4 bytes, or 12 more with a status. For 100 bytes of
// payload that is 183 or 195, and start must have that much room.
int tavBuildPackRawPacket(UINT8 *start, const TAV_RAW_HEADER *hdr, const UINT8 *data)
{
    UINT8 *ptr = start;
    ptr += packTaggedRawHeader(ptr, hdr);
    ptr += packTaggedPayload(ptr, data, hdr->len.used);
    ptr += TerminateInput(ptr);
    return (int) (ptr - start);
}

int tavPackRawPacket(UINT8 *start, const TAV_RAW_PACKET *src)
{
    return tavBuildPackRawPacket(start, &src->hdr, src->payload);
}

/* Reads the field at pos. `end` bounds the input (null: trusted input). Returns the
 * position of the next field, or null on the end marker or, with a bound, on a field that
 * does not fit (then *bad is TRUE). */
static UINT8 *GetNextField(UINT8 *pos, const UINT8 *end, INT32 *tag, INT32 *len,
                           UINT8 **value, BOOL *bad)
{
    *bad = FALSE;
    // Only the tag is asked for at first, because the end marker has no length behind it and may
    // be the last 4 bytes of the input.
    if (end != NULL && end - pos < 4) {
        *bad = TRUE;
        return NULL;
    }
    utilUnpackINT32(pos, tag);
    if (*tag == TAG_END) return NULL;
    if (end != NULL && end - pos < TAG_HDRLEN) {
        *bad = TRUE;
        return NULL;
    }
    utilUnpackINT32(pos + 4, len);
    *value = pos + TAG_HDRLEN;
    // A negative length would move the position backwards. The room left is found by subtraction,
    // so that no pointer beyond the input is formed first. With 12 bytes left at pos, the value
    // has 4: a length of 4 fits and 5 is refused.
    if (end != NULL && (*len < 0 || end - *value < *len)) {
        *bad = TRUE;
        return NULL;
    }
    return *value + *len;
}

/* Smallest value length of each known tag, so that a short field is not overread. */
static INT32 MinFieldLength(INT32 tag)
{
    // These are minimums, not exact sizes. A longer field is accepted and its extra bytes are
    // passed over, because the position moves by the length in the packet. Payloads and unknown
    // tags may be empty.
    switch (tag) {
      case TAG_SITE: return SITE_WIDTH;
      case TAG_SEQNO: return TAV_PACKED_SEQNO_LEN;
      case TAG_DESC: return TAV_PACKED_DATA_DESC_LEN;
      case TAG_USED:
      case TAG_NATIVE:
      case TAG_STATUS: return 4;
      default: return 0;
    }
}

static VOID StoreField(INT32 tag, UINT8 *value, TAV_RAW_PACKET *dest)
{
    switch (tag) {
      case TAG_SITE: UnpackText(value, dest->hdr.site, SITE_WIDTH); break;
      case TAG_SEQNO: tavUnpackSeqno(value, &dest->hdr.seqno); break;
      case TAG_DESC: tavUnpackDatumDescription(value, &dest->hdr.desc); break;
      case TAG_USED: utilUnpackUINT32(value, &dest->hdr.len.used); break;
      case TAG_NATIVE: utilUnpackUINT32(value, &dest->hdr.len.native); break;
      case TAG_STATUS: utilUnpackUINT32(value, &dest->hdr.status); break;
      // Only the position is kept, so the payload lives as long as the input buffer.
      case TAG_PAYLOAD: dest->payload = value; break;
      default: break; /* unknown tags are skipped by their length */
    }
}

/* Decodes fields until the end marker; with a bound, FALSE on any field that does not fit
 * or is too short for its value. *paylen receives the length of the last payload field. */
static BOOL UnpackTaggedFields(UINT8 *start, const UINT8 *end, TAV_RAW_PACKET *dest,
                               INT32 *paylen)
{
    INT32 tag = 0, len = 0;
    UINT8 *value = NULL;
    BOOL bad = FALSE;

    // Status is the one field reset up front, because a packet may omit it. Other fields whose tag
    // is absent keep what dest held before, and when a tag is repeated the last one wins.
    dest->hdr.status = 0;
    for (UINT8 *pos = start; pos != NULL;) {
        pos = GetNextField(pos, end, &tag, &len, &value, &bad);
        if (bad) return FALSE;
        // Null without bad means that the end marker was reached, which is the normal way out.
        if (pos == NULL) break;
        // Must come before StoreField, which reads a fixed number of bytes whatever the length
        // says. A sequence number field of length 8, for instance, is refused because 12 bytes
        // would be read.
        if (end != NULL && len < MinFieldLength(tag)) return FALSE;
        StoreField(tag, value, dest);
        if (tag == TAG_PAYLOAD) *paylen = len;
    }
    return TRUE;
}

// For input known to be well formed. With a null bound no length is checked, decoding runs until
// an end marker turns up, and UnpackTaggedFields cannot return FALSE, so its result is dropped.
// Payloads of known length go through tavUnpackRawPacketChecked.
VOID tavUnpackRawPacket(UINT8 *start, TAV_RAW_PACKET *dest)
{
    INT32 paylen = 0;
    UnpackTaggedFields(start, NULL, dest, &paylen);
}

/* ---------------------------------------------------------------------------------------
 * Checked entry points for received payloads
 * ------------------------------------------------------------------------------------- */

static BOOL CheckPayload(const UINT8 *start, const VOID *dest, UINT32 len, UINT32 need)
{
    // The two errors keep a wrong call (EINVAL) apart from a short message (EBADMSG). need is a
    // lower limit: a longer payload passes, and the fixed-size decoders ignore what follows their
    // record.
    if (start == NULL || dest == NULL) {
        errno = EINVAL;
        return FALSE;
    }
    if (len < need) {
        errno = EBADMSG;
        return FALSE;
    }
    return TRUE;
}

// The length is checked once, up front; the plain decoder does no checking of its own. The other
// fixed-size records below follow the same pattern, and dest is left alone on failure.
BOOL tavUnpackStreamNameChecked(UINT8 *start, UINT32 len, TAV_STREAM_NAME *dest)
{
    if (!CheckPayload(start, dest, len, TAV_PACKED_STREAM_NAME_LEN)) return FALSE;
    tavUnpackStreamName(start, dest);
    return TRUE;
}

BOOL tavUnpackTwindRequestChecked(UINT8 *start, UINT32 len, TAV_TWIND_REQUEST *dest)
{
    if (!CheckPayload(start, dest, len, TAV_PACKED_TWIND_REQUEST_LEN)) return FALSE;
    tavUnpackTwindRequest(start, dest);
    return TRUE;
}

BOOL tavUnpackSeqnoRequestChecked(UINT8 *start, UINT32 len, TAV_SEQNO_REQUEST *dest)
{
    if (!CheckPayload(start, dest, len, TAV_PACKED_SEQNO_REQUEST_LEN)) return FALSE;
    tavUnpackSeqnoRequest(start, dest);
    return TRUE;
}

BOOL tavUnpackStreamSohChecked(UINT8 *start, UINT32 len, TAV_STREAM_SOH *dest)
{
    if (!CheckPayload(start, dest, len, TAV_PACKED_STREAM_SOH_LEN)) return FALSE;
    tavUnpackStreamSoh(start, dest);
    return TRUE;
}

BOOL tavUnpackStreamCnfChecked(UINT8 *start, UINT32 len, TAV_STREAM_CNF *dest)
{
    if (!CheckPayload(start, dest, len, TAV_PACKED_STREAM_CNF_LEN)) return FALSE;
    tavUnpackStreamCnf(start, dest);
    return TRUE;
}

BOOL tavUnpackGenericTSChecked(UINT8 *start, UINT32 len, TAV_GENERIC_TS *dest)
{
    if (!CheckPayload(start, dest, len, TAV_PACKED_GENERIC_TSHDR_LEN)) return FALSE;
    // Decoding goes into a copy, so a message refused below leaves dest and any buffer it owns as
    // they were.
    TAV_GENERIC_TSHDR hdr = dest->hdr;
    tavUnpackGenericTSHDR(start, &hdr);
    // CheckPayload has made sure that len covers the header, so the subtraction cannot wrap,
    // whereas adding the header length to a huge nbytes could. With a 64-byte header and len 164,
    // an nbytes of 100 passes and 101 is refused.
    if (hdr.nbytes > len - TAV_PACKED_GENERIC_TSHDR_LEN) {
        errno = EBADMSG;
        return FALSE;
    }
    dest->hdr = hdr;
    // Any buffer dest owned is freed only now that the message is accepted. The data then belongs
    // to the received payload and is valid only as long as that is.
    PointAtForeignData(dest, start + TAV_PACKED_GENERIC_TSHDR_LEN);
    return TRUE;
}

BOOL tavUnpackRawPacketChecked(UINT8 *start, UINT32 len, TAV_RAW_PACKET *dest)
{
    // The smallest packet is a lone end marker of 4 bytes.
    if (!CheckPayload(start, dest, len, 4)) return FALSE;
    TAV_RAW_PACKET work = *dest;
    // Cleared so that a pointer left in dest by an earlier packet is not taken for this one's
    // payload. After success, a null payload means that the packet had none.
    work.payload = NULL;
    INT32 paylen = 0;
    if (!UnpackTaggedFields(start, start + len, &work, &paylen)) {
        errno = EBADMSG;
        return FALSE;
    }
    // The header's used count and the payload field's length arrive separately, and readers of the
    // payload rely on used. It may be smaller than the field but not larger: used 500 with a
    // 400-byte field is refused. The cast is sound because GetNextField has turned down negative
    // lengths.
    if (work.payload != NULL && work.hdr.len.used > (UINT32) paylen) {
        errno = EBADMSG;
        return FALSE;
    }
    *dest = work;
    return TRUE;
}

/* ---------------------------------------------------------------------------------------
 * Packet records
 * ------------------------------------------------------------------------------------- */

VOID tavInitGenericTSHDR(TAV_GENERIC_TSHDR *src)
{
    if (src != NULL) memset(src, 0, sizeof(TAV_GENERIC_TSHDR));
}

// Sets only nbytes and the ownership members; the rest of the header keeps its content. It does
// not free data, so it is meant for a record that owns no buffer.
BOOL tavInitGenericTS(TAV_GENERIC_TS *ts)
{
    if (ts == NULL) {
        errno = EINVAL;
        return FALSE;
    }
    ts->hdr.nbytes = 0;
    ts->data = NULL;
    ts->precious = FALSE;
    ts->nalloc = 0;
    return TRUE;
}

TAV_GENERIC_TS *tavCreateGenericTS(VOID)
{
    // Zeroed memory covers the header fields that tavInitGenericTS does not set.
    TAV_GENERIC_TS *ts = (TAV_GENERIC_TS *) calloc(1, sizeof(TAV_GENERIC_TS));
    if (ts == NULL) return NULL;
    tavInitGenericTS(ts);
    return ts;
}

TAV_GENERIC_TS *tavDestroyGenericTS(TAV_GENERIC_TS *ts)
{
    if (ts == NULL) return NULL;
    // A precious record is left untouched and handed back, so a non-null result tells the caller
    // that it still exists.
    if (ts->precious) return ts;
    // Data that the record merely points at has nalloc 0 and is left to its owner.
    if (ts->nalloc != 0 && ts->data != NULL) free(ts->data);
    free(ts);
    return NULL;
}
