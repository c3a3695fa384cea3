/* Support library: binary packing and byte order, hex dumps, ZUN compression of samples,
 * time conversions and formatting, interval timers, sockets, host names and text helpers. */
#ifndef UTIL_H
#define UTIL_H

#include <netinet/in.h>
#include <stdio.h>
#include <stddef.h>
#include "platform.h"
#include "stdtypes.h"
#include "list.h"

/* ---- packing, byte order, hex dumps, ZUN compression: begin ---- */

/* Packing. Every number goes on the wire big-endian (most significant byte first); reals
 * travel as their IEEE 754 bit patterns. `ptr` is the buffer position, at any byte address.
 * Each returns the number of buffer bytes written or consumed, so callers advance by adding
 * the results. No null or room checks: the caller guarantees the space. */
int utilPackBytes(UINT8 *ptr, const UINT8 *string, int length);
int utilUnpackBytes(const UINT8 *ptr, UINT8 *string, int length);
int utilPackUINT16(UINT8 *ptr, UINT16 value);
int utilUnpackUINT16(const UINT8 *ptr, UINT16 *out);
int utilPackINT16(UINT8 *ptr, INT16 value);
int utilUnpackINT16(const UINT8 *ptr, INT16 *out);
int utilPackUINT32(UINT8 *ptr, UINT32 value);
int utilUnpackUINT32(const UINT8 *ptr, UINT32 *out);
int utilPackINT32(UINT8 *ptr, INT32 value);
int utilUnpackINT32(const UINT8 *ptr, INT32 *out);
int utilPackUINT64(UINT8 *ptr, UINT64 value);
int utilUnpackUINT64(const UINT8 *ptr, UINT64 *out);
int utilPackINT64(UINT8 *ptr, INT64 value);
int utilUnpackINT64(const UINT8 *ptr, INT64 *out);
int utilPackREAL32(UINT8 *ptr, REAL32 value);
int utilUnpackREAL32(const UINT8 *ptr, REAL32 *out);
int utilPackREAL64(UINT8 *ptr, REAL64 value);
int utilUnpackREAL64(const UINT8 *ptr, REAL64 *out);

/* In-place byte reversal of `count` elements of an array at `input`, which need not be
 * aligned. A `count` of zero or less does nothing. */
VOID utilSwapUINT16(VOID *input, long count);
VOID utilSwapUINT32(VOID *input, long count);
VOID utilSwapUINT64(VOID *input, long count);

/* Host byte order: the bytes 76 54 32 10 read back as one 32-bit integer. */
#define UTIL_ORDER_BIG_ENDIAN    0x76543210UL
#define UTIL_ORDER_LITTLE_ENDIAN 0x10325476UL
unsigned long util_order(VOID);

/* Writes `count` bytes as lines of 16: "%08x" offset, " %02x" per byte, " | ", then the
 * bytes as characters ('.' for unprintable ones). A `count` of 0 or less writes nothing. */
VOID utilPrintHexDump(FILE *fp, const UINT8 *ptr, long count);

/* ZUN compression: the first sample as is, every later one as its wrapping difference from
 * the one before, each coded in 1 to 5 bytes (sign in bit 0, magnitude 6 bits then 7 bits
 * per byte, bit 7 set when another byte follows). */

/* Room the compressor may need for `nsamp` 32-bit samples. */
#define UTIL_ZUN_MAX_BYTES(nsamp) ((size_t) (nsamp) * 5)

/* Codes `nsamp` samples into `dest` (room for UTIL_ZUN_MAX_BYTES(nsamp)); returns the bytes
 * written, or 0xFFFFFFFF when a value is -2147483648 (first sample or wrapped difference). */
UINT32 utilZunCompressINT32(UINT8 *dest, const INT32 *src, UINT32 nsamp);

/* Expands `nsamp` samples (host byte order) into `dest`; returns the last sample, 0 when
 * `nsamp` is 0. Trusts `src` to hold them all: for received data use the bounded form. */
INT32 utilZunExpandINT32(INT32 *dest, const UINT8 *src, UINT32 nsamp);

/* Bounded expansion from a buffer of `srclen` bytes: decodes `nsamp` samples exactly as
 * utilZunExpandINT32 does but never reads past src[srclen - 1]. Returns TRUE when all
 * `nsamp` samples were written; `consumed` (may be null) receives the bytes read.
 * Fails with FALSE and errno EINVAL when `dest` or `src` is null (with `nsamp` not 0), when
 * the input runs out before `nsamp` values, or when a value is longer than five bytes;
 * `consumed` then holds the offset where decoding stopped and `dest` may be partly written.
 * Trailing bytes beyond the `nsamp` values are left alone and do not fail the call. */
BOOL utilZunExpandINT32Bounded(INT32 *dest, UINT32 nsamp, const UINT8 *src, UINT32 srclen, UINT32 *consumed);

/* The older names over `long`: the same code as the INT32 pair. util_lcomp returns the
 * bytes written or -1 when a value cannot be coded (outside the 32-bit range, or
 * -2147483648); util_ldcmp returns the last sample (0 when `nsamp` is 0 or less). */
long util_lcomp(UINT8 *dest, const long *src, long nsamp);
long util_ldcmp(long *dest, const UINT8 *src, long nsamp);

/* The 16-bit forms: differences wrap at 16 bits, a value takes at most three bytes and
 * -32768 cannot be coded (util_scomp returns -1). util_sdcmp returns the last sample. */
long util_scomp(UINT8 *dest, const short *src, long nsamp);
short util_sdcmp(short *dest, const UINT8 *src, long nsamp);

/* ---- packing, byte order, hex dumps, ZUN compression: end ---- */

/* ---- time, timers, sockets, host names, text helpers: begin ---- */

/* Times are seconds since 1970-01-01 00:00:00 UTC as REAL64 (a "dtime"), without leap
 * seconds. Text results are at most 25 characters: a caller's buffer holds 26 bytes. A null
 * buffer means a static buffer of the function's own (not safe from two threads at once). */

/* Broken-down UTC time used by util_etoh and util_htoe. */
struct date_time {
    REAL64 epoch;    /* seconds since 1970-01-01 UTC */
    INT32 date;      /* yyyyddd */
    int year;        /* four-digit year */
    int month;       /* 1 to 12 */
    char mname[4];   /* "Jan" to "Dec" */
    int day;         /* day of the month */
    int doy;         /* day of the year, 1 for 1 January */
    int hour;        /* 0 to 23 */
    int minute;      /* 0 to 59 */
    REAL32 second;   /* seconds within the minute, with fraction */
};

/* Interval timer: start and interval in nanoseconds, guarded by its own mutex. */
typedef struct {
    MUTEX mutex;
    UINT64 tstamp;
    UINT64 interval;
} UTIL_TIMER;

/* Conversions. None fails; out-of-range days or months give an unspecified but bounded
 * result (the month walk stops at December). */
VOID utilTsplit(REAL64 dtime, int *yr, int *da, int *hr, int *mn, int *sc, int *ms);
/* -1.0 with EINVAL for a year whose yyyyddd form does not fit 32 bits (beyond 2147483). */
REAL64 utilYdhmsmtod(int yr, int da, int hr, int mn, int sc, int ms);
VOID utilJdtomd(int year, int day, int *m_no, int *m_day);
long utilYmdtojd(int year, int mo, int da);
long utilToday(void);                      /* yyyyddd, local time zone */
VOID util_etoh(struct date_time *dt);       /* all fields from epoch */
VOID util_htoe(struct date_time *dt);       /* epoch from date, hour, minute, second */

/* Formatting by code (0-9, 14, 15; +1000 counts from 1999-01-01). An unsupported code gives
 * the fixed text "<UNSUPPORTED FORMAT CODE>" instead of the buffer. */
char *utilDttostr(REAL64 dtime, int code, char *buf);
char *utilLttostr(long ltime, int code, char *buf);
/* value in ns since 1970; code +100 means whole seconds; 0x7FFFFFFFFFFFFFFF is undefined
 * and gives the code's blank text. */
char *utilTimeString(UINT64 value, int code, char *buf, size_t buflen);

/* Older entry points of the same behaviour. */
VOID util_tsplit(REAL64 dtime, int *yr, int *da, int *hr, int *mn, int *sc, int *ms);
REAL64 util_ydhmsmtod(int yr, int da, int hr, int mn, int sc, int ms);
int util_jdtomd(int year, int day, int *m_no, int *m_day);   /* returns 0 */
long util_ymdtojd(int year, int mo, int da);
long util_today(void);
char *util_dttostr(REAL64 dtime, int code);   /* static 26-byte buffer */
char *util_lttostr(long ltime, int code);     /* static 26-byte buffer */

/* Time keeping. utilDelayMsec sleeps the whole interval, resuming after signals. */
VOID utilDelayMsec(UINT32 interval);
UINT64 utilTimeStamp(void);                 /* now, ns since 1970 */
UINT64 utilMonotonicMsec(void);             /* a clock that never steps, ms */
/* msec, cut to what is left before deadline (a utilMonotonicMsec time; 0 when past it).
 * A deadline of 0 means none: msec comes back as it is. */
UINT32 utilMsecLeft(UINT64 deadline, UINT32 msec);
VOID utilInitTimer(UTIL_TIMER *timer);      /* creates the mutex, starts with interval 0 */
VOID utilStartTimer(UTIL_TIMER *timer, UINT64 interval);
VOID utilResetTimer(UTIL_TIMER *timer);
UINT64 utilElapsedTime(UTIL_TIMER *timer);
BOOL utilTimerExpired(UTIL_TIMER *timer);

/* Sockets and host names (IPv4). utilSetHostAddr: FALSE with ENOENT when the host cannot
 * be resolved; a null host gives INADDR_ANY; a numeric address, "localhost" (and names under
 * it: the loopback) and names under "invalid" (never found) are answered without the
 * resolver. The peer functions give null when the buffer is too short (utilPeerAddr 16,
 * utilPeerName/util_peer 1024 bytes) or getpeername fails. utilPeerName and util_peer give
 * the peer's host name when the reverse lookup answers within UTIL_PEER_NAME_WAIT_MSEC, its
 * numeric address otherwise: for log lines, never on a connection's path. */
#define UTIL_PEER_NAME_WAIT_MSEC 500
BOOL utilSetHostAddr(struct sockaddr_in *in_addr, const char *host, int port);
VOID utilSetNonBlockingSocket(int sd);
int utilCloseSocket(int sd);               /* closes unless -1; always returns -1 */
char *utilPeerAddr(int sd, char *buf, size_t buflen);
char *utilPeerName(int sd, char *buf, size_t buflen);
int utilPeerPort(int sd);                  /* host order, -1 on failure */
char *util_peer(int sd, char *buf, size_t buflen);

/* Files. */
BOOL utilCheckStat(const char *path, int mode);
BOOL utilDeleteFile(const char *path);

/* Splitting text in place at any of the delimiters; tokens point into input. With a quote
 * character, blanks between pairs of quotes do not split. Returns the token count, or -1
 * with EINVAL when max_tokens is below 1. */
int utilParse(char *input, char **argv, const char *delimiters, int max_tokens, char quote);
int util_parse(char *input, char **argv, const char *delimiters, int max_tokens, char quote);
int util_sparse(char *input, char **argv, const char *delimiters, int max_tokens);
/* The tokens as a new list of NUL-terminated copies; input unchanged; null on failure. */
LNKLST *utilStringTokenList(const char *input, const char *delimiters, char quote);

/* Time text "yyyy:ddd-hh:mm:ss.mmm" (any of "-/.:(),;" separating, trailing fields
 * optional) or "present" to a dtime: -1.0 with EINVAL for no field, -2.0 with EINVAL for a
 * field out of range. */
REAL64 utilAttodt(const char *string);
REAL64 util_attodt(const char *string);

/* Next non-empty line, comment cut and trailing blanks removed: 0 with the line, 1 at end of
 * file, -1 on a read error or bad arguments (EINVAL; buflen must be above 2). */
int utilGetLine(FILE *fp, char *buffer, int buflen, char comment, int *lineno);
int util_getline(FILE *fp, char *buffer, int buflen, char comment, int *lineno);

/* String utilities. util_lcase/util_ucase give null with EINVAL for a null text. */
char *utilDotDecimalString(UINT32 addr, char *dest);   /* host-order address */
char *utilPadString(char *input, int maxlen, int padchar);
char *utilTrimString(char *input);
char *util_strpad(char *input, int maxlen, int padchar);
char *util_strtrm(char *input);
char *util_lcase(char *c);
char *util_ucase(char *c);
const char *utilBoolToString(BOOL value);
const char *utilProcessPriorityToString(int priority);
const char *utilThreadPriorityToString(int priority);
int utilStringToProcessPriority(const char *string, BOOL *status);
int utilStringToThreadPriority(const char *string, BOOL *status);

/* The project's version, as the build names it ("0.1.0", "0.1.0+git.1a2b3c4"). */
const char *utilVersion(void);
/* When argv[1] is "--version": prints "PROGRAM VERSION" on the standard output and returns
 * TRUE (the program then ends with status 0); FALSE otherwise. */
BOOL utilVersionAsked(int argc, char **argv, const char *program);
/* ---- time, timers, sockets, host names, text helpers: end ---- */

#endif /* UTIL_H */
