/* Text renderings of the data service's codes and records. */
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "tav.h"
#include "tav_internal.h"

// Turns codes, times, sequence numbers, packet headers and requests into text for display and
// logs. Small renderers fill caller buffers through Format, and the record renderers build their
// line from these pieces, each held in a local buffer until the final Format copies it. Code names
// come from static tables by way of CodeName, which also answers for codes without a name. Some
// renderers accept a null buffer and then use a static one of their own, whose text lasts until
// the next such call and is shared between threads. The request dumps at the end write the same
// texts to a stream or to a log.
#define DATE_BUFLEN 64 /* room for any date text of utilDttostr */

/* snprintf into a buffer of the documented size: the renderings cut an over-long text
 * rather than write past the caller's buffer. Returns the length written (as snprintf). */
static int Format(char *buf, size_t size, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// The result is the length actually stored, not the length wanted as with snprintf: a 10-character
// text in an 8-byte buffer gives 7. Callers that append rely on this, since buf plus the result is
// then the terminator and lies inside the buffer. A formatting error counts as length 0. The size
// must be at least 1.
static int Format(char *buf, size_t size, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(buf, size, format, ap);
    va_end(ap);
    return n < 0 ? 0 : (n >= (int) size ? (int) size - 1 : n);
}

/* ---------------------------------------------------------------------------------------
 * Code names
 * ------------------------------------------------------------------------------------- */

/* The entry for code, or `other` when code lies outside the table or has no entry. */
static const char *CodeName(const char *const *table, int count, int code, const char *other)
{
    // The range test has to come first, because table[code] may only be read for a valid index.
    // Unsigned codes cast to int by the callers can arrive negative, and they end here as well.
    if (code < 0 || code >= count || table[code] == NULL) return other;
    return table[code];
}

// Works on true arrays only; applied to a pointer parameter it would divide the pointer's size
// instead. That is why each table is counted in the function that defines it.
#define COUNT(table) ((int) (sizeof(table) / sizeof((table)[0])))

const char *tavReqStatusString(int code)
{
    // The position in a table is the code, so entries can't be reordered. Code 0 has no name here
    // and gives "UNKNOWN", whereas the tables below name it "undefined".
    static const char *const names[] = {NULL, "complete", "incomplete"};
    return CodeName(names, COUNT(names), code, "UNKNOWN");
}

const char *tavFormatString(int code)
{
    static const char *const names[] = {"undefined", "generic", "native"};
    return CodeName(names, COUNT(names), code, "UNKNOWN");
}

const char *tavCompressString(int code)
{
    static const char *const names[] = {"undefined", "uncompressed", "zuncmp",
                                        "steim1", "steim2", "gzip"};
    return CodeName(names, COUNT(names), code, "UNKNOWN");
}

const char *tavRequestTypeString(int code)
{
    static const char *const names[] = {"undefined", "sequence number", "time window"};
    return CodeName(names, COUNT(names), code, "UNKNOWN");
}

const char *tavPolicyString(int code)
{
    static const char *const names[] = {"undefined", "none", "minimal gap", "minimal delay"};
    return CodeName(names, COUNT(names), code, "UNKNOWN");
}

const char *tavDatumTypeString(int code)
{
    static const char *const names[] = {
        "undef ", "int8  ", "int16 ", "int32 ", "int64 ", "real32", "real64",
        NULL, NULL, NULL, NULL,
        "zun8  ", "zun10 ", "zun6  ", "zun7  ", "zun9  ", "zun5  ", "qdplus", "mseed "};
    return CodeName(names, COUNT(names), code, "??????");
}

const char *tavDatatypeString(const TAV_DATA_DESC *desc)
{
    // A compressed packet has no plain sample layout to name, so it gets the same two-character
    // placeholder as a type without a code, such as int8 or int64.
    if (desc == NULL || desc->comp != TAV_COMP_NONE) return " -";
    BOOL network = desc->order == TAV_ORDER_BIG_ENDIAN;
    switch (desc->type) {
      case TAV_TYPE_INT16: return network ? "s2" : "i2";
      case TAV_TYPE_INT32: return network ? "s4" : "i4";
      case TAV_TYPE_REAL32: return "t4";
      case TAV_TYPE_REAL64: return "t8";
      default: return " -";
    }
}

/* ---------------------------------------------------------------------------------------
 * Times and sequence numbers
 * ------------------------------------------------------------------------------------- */

/* The text of a special request time, or null for an ordinary (or undefined) time. */
static const char *SpecialTimeText(REAL64 value)
{
    // The special times are marker values, compared exactly; a time merely close to one is printed
    // as a date. The three texts are equally wide, 21 characters.
    if (value == TAV_OLDEST_TIME) return "<  beg of disk loop >";
    if (value == TAV_NEWEST_TIME) return "<  end of disk loop >";
    if (value == TAV_KEEPUP_TIME) return "<       forever     >";
    return NULL;
}

/* The date of a time in format code 0, into a buffer of DATE_BUFLEN bytes. */
static const char *DateText(REAL64 value, char *date)
{
    return utilDttostr(value, 0, date);
}

// Needs a buffer from the caller, of TAV_REQUEST_TIME_STRING_SIZE bytes; there is no static
// fallback as in tavTstampString. The date is rendered only when the time is not a special one.
char *tavRequestTimeString(REAL64 value, char *buf)
{
    char date[DATE_BUFLEN];
    const char *special = SpecialTimeText(value);
    Format(buf, TAV_REQUEST_TIME_STRING_SIZE, "%s",
             special != NULL ? special : DateText(value, date));
    return buf;
}

// The date is followed by the status word in at least four hex digits, so a status of 5 ends the
// text with "0x0005". With a null buf, two calls in one argument list would both return the same
// static text.
char *tavTstampString(const TAV_TSTAMP *tstamp, char *buf)
{
    static char mybuf[TAV_TSTAMP_STRING_SIZE];
    if (buf == NULL) buf = mybuf;
    char date[DATE_BUFLEN];
    Format(buf, TAV_TSTAMP_STRING_SIZE, "%s 0x%04x", DateText(tstamp->value, date),
             (unsigned) tstamp->status);
    return buf;
}

char *tavSeqnoString(const TAV_SEQNO *seqno, char *buf)
{
    static char mybuf[TAV_SEQNO_STRING_SIZE];
    if (buf == NULL) buf = mybuf;
    const char *special = NULL;
    // The signature alone marks a special position; the counter is then ignored. The special texts
    // are 26 characters wide, the same as three groups of eight hex digits with two blanks.
    switch (seqno->signature) {
      case 0xFFFFFFFFu: special = "[    beg of disk loop    ]"; break;
      case 0xFFFFFFFEu: special = "[    end of disk loop    ]"; break;
      case 0xFFFFFFFDu: special = "[        forever         ]"; break;
      case 0x00000000u: special = "[    undefined seqno     ]"; break;
      default: break;
    }
    if (special != NULL) {
        Format(buf, TAV_SEQNO_STRING_SIZE, "%s", special);
    } else {
        // The 64-bit counter is printed as its high and low 32-bit halves, since unsigned long may
        // have only 32 bits. A counter of 0x100000002 appears as "00000001 00000002".
        Format(buf, TAV_SEQNO_STRING_SIZE, "%08lx %08lx %08lx",
                 (unsigned long) seqno->signature,
                 (unsigned long) (seqno->counter >> 32),
                 (unsigned long) (seqno->counter & 0xFFFFFFFFu));
    }
    return buf;
}

/* ---------------------------------------------------------------------------------------
 * Records
 * ------------------------------------------------------------------------------------- */

char *tavStreamNameString(const TAV_STREAM_NAME *stream, char *string)
{
    static char mybuf[TAV_STREAM_NAME_STRING_SIZE];
    if (string == NULL) string = mybuf;
    const size_t size = TAV_STREAM_NAME_STRING_SIZE;

    // A filled chnloc wins over the separate chn and loc. Names made by tavStaChnLocToStreamName
    // have it set, while those from tavExpandStreamNameSpecifier leave it empty and take one of
    // the padded forms below.
    if (stream->chnloc[0] != 0) {
        Format(string, size, "%s:%s", stream->sta, stream->chnloc);
    } else if (stream->loc[0] != 0 && strcmp(stream->loc, "  ") != 0) {
        Format(string, size, "%4s.%3s.%s", stream->sta, stream->chn, stream->loc);
    } else {
        // Three blanks stand in for the dot and a two-character location, so names with and
        // without a location line up: " abc.bhz.00" and " abc.bhz   ".
        Format(string, size, "%4s.%3s   ", stream->sta, stream->chn);
    }
    return string;
}

// An int32 descriptor with compression code 3 in big-endian order gives "steim1:int32 :nbo". The
// buffer must come from the caller.
char *tavDescString(const TAV_DATA_DESC *desc, char *buf)
{
    int n = Format(buf, TAV_DESC_STRING_SIZE, "%s:%s", tavCompressString(desc->comp),
                     tavDatumTypeString(desc->type));
    // Byte order is added only for types up to TAV_TYPE_LAST_PLAIN. The second Format starts on
    // the terminator of the first text and gets only the bytes that remain.
    if (desc->type <= TAV_TYPE_LAST_PLAIN && n >= 0 && n < TAV_DESC_STRING_SIZE) {
        Format(buf + n, (size_t) (TAV_DESC_STRING_SIZE - n), ":%s",
                 desc->order == TAV_ORDER_BIG_ENDIAN ? "nbo" : "obn");
    }
    return buf;
}

char *tavGenericTsHdrString(const TAV_GENERIC_TSHDR *hdr, char *buf)
{
    static char mybuf[TAV_GENERIC_TSHDR_STRING_SIZE];
    if (buf == NULL) buf = mybuf;
    char name[TAV_STREAM_NAME_STRING_SIZE];
    // Start and end times need a buffer each: both are rendered before Format reads either, so a
    // shared one would show the same time twice.
    char tofs[TAV_TSTAMP_STRING_SIZE];
    char tols[TAV_TSTAMP_STRING_SIZE];
    char desc[TAV_DESC_STRING_SIZE];

    // The sample rate is shown as an interval: factor 20 with multiplier 1 prints " 0.050", factor
    // -10 with multiplier 1 prints "10.000".
    Format(buf, TAV_GENERIC_TSHDR_STRING_SIZE, "%s %s %s %6.3lf %3d %4d %s",
             tavStreamNameString(&hdr->name, name), tavTstampString(&hdr->tofs, tofs),
             tavTstampString(&hdr->tols, tols), tavSrateToSint(&hdr->srate),
             (int) hdr->nsamp, (int) hdr->nbytes, tavDescString(&hdr->desc, desc));
    return buf;
}

/* Percentage of the native length saved by compression, cut toward zero. */
static int SpaceSaved(UINT32 used, UINT32 native)
{
    // It is the used share that gets truncated: 250 of 1000 bytes gives 75, and 1 of 3 gives 100 -
    // 33 = 67. Data that grew gives a negative result, 300 of 200 bytes being -50.
    REAL32 ratio = (REAL32) used / (REAL32) native;
    REAL64 percent = (REAL64) ratio * 100.0;
    // Dividing by zero yields infinity, or not-a-number for 0 of 0. The negated form catches both,
    // as comparisons with not-a-number are false; converting such a value to int would be
    // undefined.
    if (!(percent > -2147483648.0 && percent < 2147483647.0)) return 0; /* native 0 */
    return 100 - (int) percent;
}

char *tavRawHeaderString(const TAV_RAW_HEADER *hdr, char *buf)
{
    char seqno[TAV_SEQNO_STRING_SIZE];
    char desc[TAV_DESC_STRING_SIZE];
    int n = Format(buf, TAV_RAW_HEADER_STRING_SIZE, "%5s %s %s %5lu %5lu", hdr->site,
                     tavSeqnoString(&hdr->seqno, seqno), tavDescString(&hdr->desc, desc),
                     (unsigned long) hdr->len.used, (unsigned long) hdr->len.native);
    // The percentage appears for compressed packets only. If the first text filled the buffer, n
    // is the size less one and the append has room for just the terminator.
    if (hdr->desc.comp != TAV_COMP_NONE && n >= 0 && n < TAV_RAW_HEADER_STRING_SIZE) {
        Format(buf + n, (size_t) (TAV_RAW_HEADER_STRING_SIZE - n), " %2d%%",
                 SpaceSaved(hdr->len.used, hdr->len.native));
    }
    return buf;
}

// Renders the header alone; the payload is not read.
char *tavRawPacketString(const TAV_RAW_PACKET *raw, char *buf)
{
    return tavRawHeaderString(&raw->hdr, buf);
}

// The quotes make blank or empty name parts visible, such as a location of two blanks.
char *tavTwindRequestString(const TAV_TWIND_REQUEST *req, char *buf)
{
    char beg[TAV_REQUEST_TIME_STRING_SIZE];
    char end[TAV_REQUEST_TIME_STRING_SIZE];
    Format(buf, TAV_TWIND_REQUEST_STRING_SIZE, "'%s'.'%s'.'%s' %s %s", req->name.sta,
             req->name.chn, req->name.loc, tavRequestTimeString(req->beg, beg),
             tavRequestTimeString(req->end, end));
    return buf;
}

char *tavSeqnoRequestString(const TAV_SEQNO_REQUEST *req, char *buf)
{
    char beg[TAV_SEQNO_STRING_SIZE];
    char end[TAV_SEQNO_STRING_SIZE];
    Format(buf, TAV_SEQNO_REQUEST_STRING_SIZE, "%s %s %s", req->site,
             tavSeqnoString(&req->beg, beg), tavSeqnoString(&req->end, end));
    return buf;
}

/* ---------------------------------------------------------------------------------------
 * Printing and logging a request
 * ------------------------------------------------------------------------------------- */

VOID tavPrintReqTime(FILE *fp, REAL64 value)
{
    char text[TAV_REQUEST_TIME_STRING_SIZE];
    fprintf(fp, " %s", tavRequestTimeString(value, text));
}

// Leaves the line open, so the caller ends it; tavPrintReqTime puts a blank in front of each time.
VOID tavPrintTwindReq(FILE *fp, const TAV_TWIND_REQUEST *req)
{
    fprintf(fp, "'%s'.'%s'.'%s'", req->name.sta, req->name.chn, req->name.loc);
    tavPrintReqTime(fp, req->beg);
    tavPrintReqTime(fp, req->end);
}

VOID tavPrintSeqnoReq(FILE *fp, const TAV_SEQNO_REQUEST *req)
{
    char text[TAV_SEQNO_STRING_SIZE];
    fprintf(fp, "%s, ", req->site);
    // One buffer serves both sequence numbers because the first is printed before the second is
    // rendered. Joining these calls into one fprintf would need two buffers.
    fprintf(fp, "%s, ", tavSeqnoString(&req->beg, text));
    fprintf(fp, "%s\n", tavSeqnoString(&req->end, text));
}

VOID tavPrintDatreq(FILE *fp, const TAV_DATA_REQUEST *datreq)
{
    if (fp == NULL || datreq == NULL) return;
    fprintf(fp, "*** beg TAV_DATA_REQUEST ***\n");
    fprintf(fp, "       type = %lu (%s)\n", (unsigned long) datreq->type,
            tavRequestTypeString((int) datreq->type));
    fprintf(fp, "     policy = %lu (%s)\n", (unsigned long) datreq->policy,
            tavPolicyString((int) datreq->policy));
    fprintf(fp, "     format = %lu (%s)\n", (unsigned long) datreq->format,
            tavFormatString((int) datreq->format));
    fprintf(fp, "   compress = %lu (%s)\n", (unsigned long) datreq->compress,
            tavCompressString((int) datreq->compress));
    fprintf(fp, "    options = 0x%08xu\n", (unsigned) datreq->options);
    fprintf(fp, "       nreq = %lu\n", (unsigned long) datreq->nreq);
    for (UINT32 i = 0; i < datreq->nreq; i++) {
        // The type decides which array of req is read, and that array must hold nreq entries. With
        // another type or a null array only the summary lines are printed.
        if (datreq->type == TAV_REQUEST_TYPE_TWIND && datreq->req.twind != NULL) {
            fprintf(fp, "   %d: ", (int) i + 1);
            tavPrintTwindReq(fp, &datreq->req.twind[i]);
            fprintf(fp, "\n");
        } else if (datreq->type == TAV_REQUEST_TYPE_SEQNO && datreq->req.seqno != NULL) {
            fprintf(fp, "   %d: ", (int) i + 1);
            tavPrintSeqnoReq(fp, &datreq->req.seqno[i]);
            fprintf(fp, "\n");
        }
    }
    fprintf(fp, "*** end TAV_DATA_REQUEST ***\n");
}

VOID tavLogDatreq(LOGIO *lp, int level, const TAV_DATA_REQUEST *datreq)
{
    if (datreq == NULL) return;
    logioMsg(lp, level, "*** beg TAV_DATA_REQUEST ***");
    logioMsg(lp, level, "       type = %lu (%s)", (unsigned long) datreq->type,
             tavRequestTypeString((int) datreq->type));
    logioMsg(lp, level, "     policy = %lu (%s)", (unsigned long) datreq->policy,
             tavPolicyString((int) datreq->policy));
    logioMsg(lp, level, "     format = %lu (%s)", (unsigned long) datreq->format,
             tavFormatString((int) datreq->format));
    logioMsg(lp, level, "   compress = %lu (%s)", (unsigned long) datreq->compress,
             tavCompressString((int) datreq->compress));
    logioMsg(lp, level, "    options = 0x%08x", (unsigned) datreq->options);
    logioMsg(lp, level, "       nreq = %lu\n", (unsigned long) datreq->nreq);
    for (UINT32 i = 0; i < datreq->nreq; i++) {
        // Sized for the longer of the two request texts, since either renderer may fill it.
        char text[TAV_TWIND_REQUEST_STRING_SIZE > TAV_SEQNO_REQUEST_STRING_SIZE
                      ? TAV_TWIND_REQUEST_STRING_SIZE : TAV_SEQNO_REQUEST_STRING_SIZE];
        if (datreq->type == TAV_REQUEST_TYPE_TWIND && datreq->req.twind != NULL) {
            // An entry is rendered to text first so that it reaches the log as a single message;
            // the stream version writes it in pieces.
            logioMsg(lp, level, "   %d: %s", (int) i + 1,
                     tavTwindRequestString(&datreq->req.twind[i], text));
        } else if (datreq->type == TAV_REQUEST_TYPE_SEQNO && datreq->req.seqno != NULL) {
            logioMsg(lp, level, "   %d: %s", (int) i + 1,
                     tavSeqnoRequestString(&datreq->req.seqno[i], text));
        }
    }
    logioMsg(lp, level, "*** end TAV_DATA_REQUEST ***");
}
