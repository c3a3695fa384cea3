/* Data-service client library: stream names and sample rates, data requests, the wire
 * encoding of the protocol's records, text renderings, sample decompression, the client
 * session, the request exchange, time-series reading and the metadata reports. */
#ifndef TAV_H
#define TAV_H

#include <stdio.h>
#include "platform.h"
#include "stdtypes.h"
#include "list.h"
#include "logio.h"
#include "ruve.h"
#include "util.h"

/* ---- records: names, requests, wire encoding, renderings, decompression: begin ---- */

/* ---------------------------------------------------------------------------------------
 * Protocol constants
 * ------------------------------------------------------------------------------------- */

/* Payload types of the data service (the transport's own are 0, 100, 101, 102). */
#define TAV_RUVE_REQ_SOH       1001 /* empty: ask for the state-of-health report */
#define TAV_RUVE_REQ_CNF       1002 /* empty: ask for the stream configuration report */
#define TAV_RUVE_REQ_WFDISC    1003 /* UINT32 maxdur: ask for the wfdisc report */
#define TAV_RUVE_REQ_FORMAT    1004 /* UINT32 request format */
#define TAV_RUVE_REQ_COMPRESS  1005 /* UINT32 request compression */
#define TAV_RUVE_REQ_POLICY    1006 /* UINT32 request policy */
#define TAV_RUVE_REQ_TWIND     1007 /* one time-window entry, 28 bytes */
#define TAV_RUVE_STREAM_SOH    1009 /* one stream state-of-health record, 48 bytes */
#define TAV_RUVE_WFDISC        1010 /* one wfdisc text line, exactly 283 characters */
#define TAV_RUVE_STREAM_CNF    1011 /* one stream configuration record, 55 bytes */
#define TAV_RUVE_GENERIC_TS    1012 /* 64-byte packet header and nbytes of data */
#define TAV_RUVE_REQ_SEQNO     1014 /* one sequence-number entry, 31 bytes */
#define TAV_RUVE_REQ_OPTIONS   1015 /* UINT32 request options, sent only when non-zero */
#define TAV_RUVE_REQ_SLIST     1016 /* one stream name of the stream list, 12 bytes */

#define TAV_WFDISC_LINE_LEN    283

/* Packed (wire) lengths of the records. */
#define TAV_PACKED_STREAM_NAME_LEN    12
#define TAV_PACKED_SEQNO_LEN          12
#define TAV_PACKED_SRATE_LEN           4
#define TAV_PACKED_TSTAMP_LEN         10
#define TAV_PACKED_DATA_DESC_LEN       4
#define TAV_PACKED_CD_STATUS_LEN      16
#define TAV_PACKED_COORDS_LEN         16
#define TAV_PACKED_INST_LEN           23
#define TAV_PACKED_TWIND_REQUEST_LEN  28
#define TAV_PACKED_SEQNO_REQUEST_LEN  31
#define TAV_PACKED_STREAM_SOH_LEN     48
#define TAV_PACKED_STREAM_CNF_LEN     55
#define TAV_PACKED_GENERIC_TSHDR_LEN  64

/* Special time values, compared for exact equality. */
#define TAV_UNDEFINED_TIME (-1.0)
#define TAV_OLDEST_TIME    (-2.0)
#define TAV_NEWEST_TIME    (-3.0)
#define TAV_KEEPUP_TIME    (-4.0)

/* Request types. */
#define TAV_REQUEST_TYPE_UNDEF 0
#define TAV_REQUEST_TYPE_SEQNO 1
#define TAV_REQUEST_TYPE_TWIND 2

/* Resume policies. */
#define TAV_POLICY_UNDEF     0
#define TAV_POLICY_NONE      1
#define TAV_POLICY_MIN_GAP   2
#define TAV_POLICY_MIN_DELAY 3

/* Data formats. */
#define TAV_FORMAT_UNDEF   0
#define TAV_FORMAT_GENERIC 1
#define TAV_FORMAT_NATIVE  2

/* Compression codes (request and datum description). */
#define TAV_COMP_UNDEF  0
#define TAV_COMP_NONE   1
#define TAV_COMP_ZUN    2
#define TAV_COMP_STEIM1 3
#define TAV_COMP_STEIM2 4
#define TAV_COMP_GZIP   5

/* Entry status once the server has acknowledged a request. */
#define TAV_REQUEST_COMPLETE   1
#define TAV_REQUEST_INCOMPLETE 2

/* Datum types. Codes up to 10 are plain sample arrays, 11 and up whole packets. */
#define TAV_TYPE_UNDEF   0
#define TAV_TYPE_INT8    1
#define TAV_TYPE_INT16   2
#define TAV_TYPE_INT32   3
#define TAV_TYPE_INT64   4
#define TAV_TYPE_REAL32  5
#define TAV_TYPE_REAL64  6
#define TAV_TYPE_ZUN8   11
#define TAV_TYPE_ZUN10  12
#define TAV_TYPE_ZUN6   13
#define TAV_TYPE_ZUN7   14
#define TAV_TYPE_ZUN9   15
#define TAV_TYPE_ZUN5   16
#define TAV_TYPE_QDPLUS 17
#define TAV_TYPE_MSEED  18
#define TAV_TYPE_LAST_PLAIN 10

/* Byte order of samples (TAV_DATA_DESC.order): 1 is big-endian (network) order, any other
 * value little-endian. After tavDecompressGenericTS the samples of plain types are in host
 * order and `order` says which that is. */
#define TAV_ORDER_BIG_ENDIAN    1
#define TAV_ORDER_LITTLE_ENDIAN 2
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
#define TAV_ORDER_HOST TAV_ORDER_BIG_ENDIAN
#else
#define TAV_ORDER_HOST TAV_ORDER_LITTLE_ENDIAN
#endif

/* ---------------------------------------------------------------------------------------
 * Records
 * ------------------------------------------------------------------------------------- */

/* Station, channel, location; 21 bytes. loc is two blanks when the stream has none;
 * chnloc (channel and location run together) is empty in names parsed from a specifier. */
typedef struct {
    char sta[8];
    char chn[4];
    char loc[3];
    char chnloc[6];
} TAV_STREAM_NAME;

/* Sample rate: factor and multiplier travel; value (samples per second) does not. */
typedef struct {
    INT16 factor;
    INT16 multiplier;
    REAL64 value;
} TAV_SRATE;

typedef struct {
    REAL64 value;   /* seconds since 1970-01-01 00:00:00 UTC */
    UINT16 status;
} TAV_TSTAMP;

typedef struct {
    UINT8 comp;     /* TAV_COMP_... */
    UINT8 type;     /* TAV_TYPE_... */
    UINT8 order;    /* TAV_ORDER_... */
    UINT8 size;     /* carried unchanged */
} TAV_DATA_DESC;

typedef struct {
    UINT8 data;
    UINT8 security;
    UINT8 misc;
    UINT8 voltage;
    REAL64 sync;
    UINT32 diff;
} TAV_CD_STATUS;

typedef struct {
    REAL32 lat;
    REAL32 lon;
    REAL32 elev;
    REAL32 depth;
} TAV_COORDS;

typedef struct {
    REAL32 calib;
    REAL32 calper;
    REAL32 hang;
    REAL32 vang;
    char type[8];
} TAV_INST;

typedef struct {
    UINT32 signature;
    UINT64 counter;
} TAV_SEQNO;

/* Special sequence numbers. */
inline constexpr TAV_SEQNO TAV_UNDEFINED_SEQNO   = {0x00000000u, 0};
inline constexpr TAV_SEQNO TAV_OLDEST_SEQNO      = {0xFFFFFFFFu, 0};
inline constexpr TAV_SEQNO TAV_NEWEST_SEQNO      = {0xFFFFFFFEu, 0};
inline constexpr TAV_SEQNO TAV_KEEPUP_SEQNO      = {0xFFFFFFFDu, 0};
inline constexpr TAV_SEQNO TAV_NEVER_SEQNO       = {0xFFFFFFFDu, 0};
inline constexpr TAV_SEQNO TAV_LARGEST_SEQNO     = {0xFFFFFFF0u, 0xFFFFFFFFu};
inline constexpr TAV_SEQNO TAV_DEFAULT_BEG_SEQNO = {0xFFFFFFFEu, 0};
inline constexpr TAV_SEQNO TAV_DEFAULT_END_SEQNO = {0xFFFFFFFDu, 0};

/* One time-window entry; status has meaning only once the server acknowledged it. */
typedef struct {
    TAV_STREAM_NAME name;
    REAL64 beg;
    REAL64 end;
    int status;
} TAV_TWIND_REQUEST;

/* One sequence-number entry. */
typedef struct {
    char site[8];
    TAV_SEQNO beg;
    TAV_SEQNO end;
    int status;
} TAV_SEQNO_REQUEST;

/* A data request. The request owns both entry arrays and the nodes of slist. */
typedef struct {
    UINT32 type;
    UINT32 policy;
    UINT32 format;
    UINT32 compress;
    UINT32 options;
    LNKLST slist;          /* TAV_STREAM_NAME records, sent with sequence-number requests */
    UINT32 nreq;
    struct {
        TAV_TWIND_REQUEST *twind;
        TAV_SEQNO_REQUEST *seqno;
    } req;
} TAV_DATA_REQUEST;

typedef struct {
    TAV_STREAM_NAME name;
    TAV_TSTAMP tofs;
    TAV_TSTAMP tols;
    REAL64 tslw;
    UINT32 nseg;
    UINT32 nrec;
} TAV_STREAM_SOH;

typedef struct {
    TAV_STREAM_NAME name;
    TAV_SRATE srate;
    TAV_COORDS coords;
    TAV_INST inst;
} TAV_STREAM_CNF;

/* Time-series packet header in memory (the wire puts nbytes before desc). */
typedef struct {
    TAV_STREAM_NAME name;
    TAV_SRATE srate;
    TAV_TSTAMP tofs;
    TAV_TSTAMP tols;
    TAV_CD_STATUS status;
    UINT32 nsamp;
    TAV_DATA_DESC desc;
    UINT32 nbytes;
} TAV_GENERIC_TSHDR;

/* One packet: data holds nbytes of samples; nalloc is the size of the buffer the record
 * owns at data, 0 when data points into memory it does not own. */
typedef struct {
    TAV_GENERIC_TSHDR hdr;
    VOID *data;
    UINT32 nalloc;
    BOOL precious;         /* TRUE: tavDestroyGenericTS leaves the record alone */
} TAV_GENERIC_TS;

typedef struct {
    char site[8];
    TAV_SEQNO seqno;
    TAV_DATA_DESC desc;
    UINT32 status;
    struct {
        UINT32 payload;
        UINT32 used;
        UINT32 native;
    } len;
} TAV_RAW_HEADER;

typedef struct {
    TAV_RAW_HEADER hdr;
    UINT8 *payload;
} TAV_RAW_PACKET;

/* Decoder handle of the native logger formats; its decoders are not part of this library. */
typedef struct ZUN ZUN;

/* ---------------------------------------------------------------------------------------
 * Stream names and sample rates
 * ------------------------------------------------------------------------------------- */

/* Composes name from its parts (loc may be null); a null sta, chn or name does nothing. */
VOID tavStaChnLocToStreamName(const char *sta, const char *chn, const char *loc,
                              TAV_STREAM_NAME *name);
/* Parses one name such as pfo.bhz.00 (separators ".,:;/\"); FALSE (EINVAL for null
 * arguments) when it has fewer than two parts. chnloc is not touched. */
BOOL tavStringToStreamName(const char *string, TAV_STREAM_NAME *stream);
/* Names joined by "+" (null: "*.*.*") as a list of TAV_STREAM_NAME with its array view
 * built; null when any name does not parse or memory runs out. Caller destroys it. */
LNKLST *tavExpandStreamNameSpecifier(const char *StreamSpec);
/* Site names joined by "+" (null: "*") as a list of strings with its array view built. */
LNKLST *tavExpandSeqnoSiteSpecifier(const char *SiteSpec);
/* Exact comparison by station, channel, location; the Wild forms treat "*" as any. */
int tavStreamNameCompare(const TAV_STREAM_NAME *a, const TAV_STREAM_NAME *b);
int tavStreamNameCompareWild(const TAV_STREAM_NAME *a, const TAV_STREAM_NAME *b);
BOOL tavStreamNameMatch(const TAV_STREAM_NAME *a, const TAV_STREAM_NAME *b);
int tavSiteNameCompareWild(const char *a, const char *b);
/* Sample interval in seconds from factor and multiplier (no error for zeros). */
REAL64 tavSrateToSint(const TAV_SRATE *srate);
/* Fills srate from a sample interval; null with EINVAL for a null srate. */
TAV_SRATE *tavSintToSrate(REAL64 sint, TAV_SRATE *srate);
/* Stream name of a native packet; null with EINVAL for null arguments, null for packet
 * families this library cannot decode. */
TAV_STREAM_NAME *tavRawPacketStreamName(TAV_STREAM_NAME *name, const TAV_RAW_PACKET *raw,
                                        ZUN *zun);

/* ---------------------------------------------------------------------------------------
 * Data requests
 * ------------------------------------------------------------------------------------- */

/* Null arguments do nothing. tavFreeDataRequest always returns null. */
VOID tavInitDataRequest(TAV_DATA_REQUEST *req);
VOID tavClearDataRequest(TAV_DATA_REQUEST *req);
TAV_DATA_REQUEST *tavFreeDataRequest(TAV_DATA_REQUEST *datreq);

/* New heap requests owned by the caller; null when the specifier does not expand or
 * memory runs out (everything allocated so far released). */
TAV_DATA_REQUEST *tavAllocSimpleDataRequest(REAL64 beg, REAL64 end, const char *StreamSpec);
TAV_DATA_REQUEST *tavAllocDefaultDataRequest(VOID);
TAV_DATA_REQUEST *tavAllocSimpleSeqnoRequest(const TAV_SEQNO *beg, const TAV_SEQNO *end,
                                             const char *SiteSpec);
TAV_DATA_REQUEST *tavAllocDefaultSeqnoRequest(VOID);

/* Setters ignore a null request; getters return 0 with EINVAL for one. */
VOID tavSetDatreqType(TAV_DATA_REQUEST *datreq, UINT32 value);
VOID tavSetDatreqPolicy(TAV_DATA_REQUEST *datreq, UINT32 value);
VOID tavSetDatreqFormat(TAV_DATA_REQUEST *datreq, UINT32 value);
VOID tavSetDatreqCompress(TAV_DATA_REQUEST *datreq, UINT32 value);
VOID tavSetDatreqOptions(TAV_DATA_REQUEST *datreq, UINT32 value);
UINT32 tavGetDatreqCompress(const TAV_DATA_REQUEST *datreq);
UINT32 tavGetDatreqOptions(const TAV_DATA_REQUEST *datreq);

/* First entry whose name equals target exactly (no wildcards) / whose site equals target;
 * null when none, null with EINVAL for a null argument or entry array. */
TAV_TWIND_REQUEST *tavLocateTwindRequest(const TAV_STREAM_NAME *target,
                                         TAV_DATA_REQUEST *datreq);
TAV_SEQNO_REQUEST *tavLocateSeqnoRequest(const char *target, TAV_DATA_REQUEST *datreq);

/* ---------------------------------------------------------------------------------------
 * Wire encoding. Packers return the bytes written, unpackers the bytes consumed; they
 * trust the position and the room behind it. Received payloads go through the Checked
 * forms below, which know the payload length.
 * ------------------------------------------------------------------------------------- */

int tavPackStreamName(UINT8 *start, const TAV_STREAM_NAME *src);
int tavUnpackStreamName(UINT8 *start, TAV_STREAM_NAME *dest);
int tavPackSeqno(UINT8 *start, const TAV_SEQNO *src);
int tavUnpackSeqno(UINT8 *start, TAV_SEQNO *dest);
int tavPackSrate(UINT8 *start, const TAV_SRATE *src);
int tavUnpackSrate(UINT8 *start, TAV_SRATE *dest);
int tavPackTstamp(UINT8 *start, const TAV_TSTAMP *src);
int tavUnpackTstamp(UINT8 *start, TAV_TSTAMP *dest);
int tavPackDatumDescription(UINT8 *start, const TAV_DATA_DESC *src);
int tavUnpackDatumDescription(UINT8 *start, TAV_DATA_DESC *dest);
int tavPackCdstatus(UINT8 *start, const TAV_CD_STATUS *src);
int tavUnpackCdstatus(UINT8 *start, TAV_CD_STATUS *dest);
int tavPackCoords(UINT8 *start, const TAV_COORDS *src);
int tavUnpackCoords(UINT8 *start, TAV_COORDS *dest);
int tavPackInst(UINT8 *start, const TAV_INST *src);
int tavUnpackInst(UINT8 *start, TAV_INST *dest);
int tavPackTwindRequest(UINT8 *start, const TAV_TWIND_REQUEST *src);
int tavUnpackTwindRequest(UINT8 *start, TAV_TWIND_REQUEST *dest);
int tavPackSeqnoRequest(UINT8 *start, const TAV_SEQNO_REQUEST *src);
int tavUnpackSeqnoRequest(UINT8 *start, TAV_SEQNO_REQUEST *dest);
int tavPackStreamSoh(UINT8 *start, const TAV_STREAM_SOH *src);
int tavUnpackStreamSoh(UINT8 *start, TAV_STREAM_SOH *dest);
int tavPackStreamCnf(UINT8 *start, const TAV_STREAM_CNF *src);
int tavUnpackStreamCnf(UINT8 *start, TAV_STREAM_CNF *dest);
int tavPackGenericTSHDR(UINT8 *start, const TAV_GENERIC_TSHDR *src);
int tavUnpackGenericTSHDR(UINT8 *start, TAV_GENERIC_TSHDR *dest);

/* Header into dest, dest->data pointed at the byte after the header (not copied);
 * returns 64 plus nbytes. */
int tavUnpackGenericTS(UINT8 *start, TAV_GENERIC_TS *dest);
/* Tagged raw packet: returns the bytes written. */
int tavPackRawPacket(UINT8 *start, const TAV_RAW_PACKET *src);
int tavBuildPackRawPacket(UINT8 *start, const TAV_RAW_HEADER *hdr, const UINT8 *data);
VOID tavUnpackRawPacket(UINT8 *start, TAV_RAW_PACKET *dest);

/* Checked entry points for received payloads of `len` bytes. Each returns FALSE with
 * EBADMSG (EINVAL for a null pointer) and leaves dest untouched when the payload is
 * shorter than the record's layout; trailing bytes are ignored. */
BOOL tavUnpackStreamNameChecked(UINT8 *start, UINT32 len, TAV_STREAM_NAME *dest);
BOOL tavUnpackTwindRequestChecked(UINT8 *start, UINT32 len, TAV_TWIND_REQUEST *dest);
BOOL tavUnpackSeqnoRequestChecked(UINT8 *start, UINT32 len, TAV_SEQNO_REQUEST *dest);
BOOL tavUnpackStreamSohChecked(UINT8 *start, UINT32 len, TAV_STREAM_SOH *dest);
BOOL tavUnpackStreamCnfChecked(UINT8 *start, UINT32 len, TAV_STREAM_CNF *dest);
/* Also refuses a packet whose nbytes of data run past the payload (len < 64 + nbytes). */
BOOL tavUnpackGenericTSChecked(UINT8 *start, UINT32 len, TAV_GENERIC_TS *dest);
/* Also refuses a field that runs past the payload, a missing end marker, a negative
 * length and a payload field shorter than len.used. Without a payload field, payload is
 * null. */
BOOL tavUnpackRawPacketChecked(UINT8 *start, UINT32 len, TAV_RAW_PACKET *dest);

/* Packet records. tavCreateGenericTS: null when memory runs out. tavInitGenericTS: FALSE
 * with EINVAL for null. tavDestroyGenericTS returns null, or ts itself when precious. */
TAV_GENERIC_TS *tavCreateGenericTS(VOID);
BOOL tavInitGenericTS(TAV_GENERIC_TS *ts);
VOID tavInitGenericTSHDR(TAV_GENERIC_TSHDR *src);
TAV_GENERIC_TS *tavDestroyGenericTS(TAV_GENERIC_TS *ts);

/* ---------------------------------------------------------------------------------------
 * Sample decompression
 * ------------------------------------------------------------------------------------- */

/* Returns the packet to use: src (uncompressed; samples of plain types brought into host
 * order in place) or dest (expanded into dest's own buffer, which only grows and is
 * reused; expanded samples are in host order and desc.order is TAV_ORDER_HOST, logger
 * packets included). Null with errno: EINVAL for null records or src == dest, an unknown
 * plain type, too few bytes for nsamp samples (uncompressed or coded), a coded value
 * longer than five bytes or an output size beyond 32 bits; ENOTSUP for compressions and
 * types not handled; the allocator's on memory exhaustion (dest unchanged). Reads only the
 * packet's nbytes. */
TAV_GENERIC_TS *tavDecompressGenericTS(TAV_GENERIC_TS *src, TAV_GENERIC_TS *dest);

/* ---------------------------------------------------------------------------------------
 * Text renderings. Functions marked "static" use a buffer of their own when given null
 * (overwritten by the next call); the others need a caller's buffer of at least the size
 * named here. Output never exceeds that size.
 * ------------------------------------------------------------------------------------- */

#define TAV_STREAM_NAME_STRING_SIZE    15
#define TAV_TSTAMP_STRING_SIZE        128
#define TAV_DESC_STRING_SIZE           32
#define TAV_GENERIC_TSHDR_STRING_SIZE 128
#define TAV_RAW_HEADER_STRING_SIZE    128
#define TAV_SEQNO_STRING_SIZE          27
#define TAV_TWIND_REQUEST_STRING_SIZE 128
#define TAV_SEQNO_REQUEST_STRING_SIZE 128
#define TAV_REQUEST_TIME_STRING_SIZE   64

const char *tavReqStatusString(int code);
const char *tavFormatString(int code);
const char *tavCompressString(int code);
const char *tavRequestTypeString(int code);
const char *tavPolicyString(int code);
const char *tavDatumTypeString(int code);
const char *tavDatatypeString(const TAV_DATA_DESC *desc);

char *tavStreamNameString(const TAV_STREAM_NAME *stream, char *string);     /* static */
char *tavTstampString(const TAV_TSTAMP *tstamp, char *buf);                 /* static */
char *tavDescString(const TAV_DATA_DESC *desc, char *buf);
char *tavGenericTsHdrString(const TAV_GENERIC_TSHDR *hdr, char *buf);       /* static */
char *tavRawHeaderString(const TAV_RAW_HEADER *hdr, char *buf);
char *tavRawPacketString(const TAV_RAW_PACKET *raw, char *buf);
char *tavSeqnoString(const TAV_SEQNO *seqno, char *buf);                    /* static */
char *tavTwindRequestString(const TAV_TWIND_REQUEST *req, char *buf);
char *tavSeqnoRequestString(const TAV_SEQNO_REQUEST *req, char *buf);
char *tavRequestTimeString(REAL64 value, char *buf);

VOID tavPrintReqTime(FILE *fp, REAL64 value);
VOID tavPrintTwindReq(FILE *fp, const TAV_TWIND_REQUEST *req);
VOID tavPrintSeqnoReq(FILE *fp, const TAV_SEQNO_REQUEST *req);
VOID tavPrintDatreq(FILE *fp, const TAV_DATA_REQUEST *datreq);
VOID tavLogDatreq(LOGIO *lp, int level, const TAV_DATA_REQUEST *datreq);

/* ---- records: names, requests, wire encoding, renderings, decompression: end ---- */

/* ---- session, request exchange, time-series reading, reports: begin ---- */

#define TAV_DEFAULT_PORT         39136 /* server port of a default parameter block */
#define TAV_BUFLEN               32768 /* session receive buffer: the largest payload read */
#define TAV_RECONNECT_DELAY_MSEC 5000  /* pause of the read loop before it reconnects */
#define TAV_SOH_BUFLEN           144   /* receive buffers of the report readers */
#define TAV_CNF_BUFLEN           160
#define TAV_WFDISC_BUFLEN        568

/* Result codes of the request exchange (tavSendDataRequest's error output); an alert that
 * ends a reply leaves its own cause code there instead. */
#define TAV_EXCHANGE_OK          0
#define TAV_EXCHANGE_TRANSPORT   3  /* sending the request or receiving the reply failed */
#define TAV_EXCHANGE_APPEND      4  /* a received entry could not be stored */
#define TAV_EXCHANGE_PROTOCOL    10 /* unexpected payload type, or entries of both kinds */
#define TAV_EXCHANGE_INTERNAL    99 /* null handle or request, or copying the entries failed */

/* Status of tavReadGenericTS. */
#define TAV_READ_OK       0 /* a packet */
#define TAV_READ_COMPLETE 1 /* the server sent "request complete" */
#define TAV_READ_FAILED   2 /* null session, no reconnection possible, or a bad packet */
#define TAV_READ_BREAK    3 /* the session's break flag is set */

/* Connection parameters of a session. */
typedef struct {
    int port;          /* server TCP port */
    RUVE_ATTR attr;    /* transport attributes */
    int debug;         /* transport debug level */
    LOGIO *lp;         /* logging handle, or NULL */
    LOGIO logio;       /* handle set up by tavStartLogging */
    BOOL decompress;   /* expand packets before handing them out */
} TAV_PARAM;

/* Staging area for the records of a request acknowledgment. */
typedef struct {
    UINT32 type;         /* payload type of the staged records, 0 when empty */
    LNKLST list;         /* staged records */
    SEMAPHORE semaphore; /* created with count 0; nothing in the client posts to it */
} TAV_INCOMING;

/* A client session. Owns everything but lp; a packet handed out by tavReadGenericTS is
 * ts1 or ts2 and stays valid until the next read or tavClose. */
typedef struct {
    char *server;               /* own copy of the server name */
    int port;
    RUVE_ATTR attr;             /* own copy, used for every reconnection */
    LOGIO *lp;                  /* borrowed, may be NULL */
    int debug;
    RUVE *ruve;                 /* live connection, NULL while disconnected */
    UINT8 buf[TAV_BUFLEN];      /* every payload is received here */
    RUVE_FRAME frame;           /* last frame received */
    TAV_DATA_REQUEST datreq;    /* the request as the server acknowledged it */
    TAV_INCOMING incoming;
    TAV_GENERIC_TS *ts1;        /* packet as received, data points into buf */
    TAV_GENERIC_TS *ts2;        /* decompressed packet, owns its buffer */
    BOOL decompress;
    UINT8 flag;                 /* break flag: 1 makes tavReadGenericTS return */
    UINT32 alert;
} TAV;

/* Parameter block. tavInitDefaultPar: FALSE with EINVAL for NULL; tavAllocDefaultParam:
 * NULL when memory runs out; tavGetServerPort: -1 with EINVAL for NULL; the setters ignore
 * a NULL block; tavSetDbgpath: FALSE when the copy fails (EINVAL for NULL); tavStartLogging:
 * FALSE for NULL or when logioInit fails. */
BOOL tavInitDefaultPar(TAV_PARAM *par);
TAV_PARAM *tavAllocDefaultParam(void);
void tavSetServerPort(TAV_PARAM *par, int port);
int tavGetServerPort(TAV_PARAM *par);
void tavSetTimeout(TAV_PARAM *par, int value);
void tavSetTcpBuflen(TAV_PARAM *par, int sndbuf, int rcvbuf);
void tavSetRetryFlag(TAV_PARAM *par, BOOL value);
void tavSetRetryInterval(TAV_PARAM *par, int value);
void tavSetDebugFlag(TAV_PARAM *par, int value);
BOOL tavSetDbgpath(TAV_PARAM *par, const char *value);
BOOL tavSetLog(TAV_PARAM *par, LOGIO *value);
BOOL tavStartLogging(TAV_PARAM *par, const char *spec, LOGIO_FUNC func, const char *pname);

/* Sessions. tavOpen: NULL with the transport's errno when the connection fails, with the
 * allocator's when memory runs out. tavClose and tavFree accept NULL and return NULL. */
TAV *tavOpen(const char *server, int port, RUVE_ATTR *user_attr, LOGIO *lp, int debug);
TAV *tavClose(TAV *tav);
TAV *tavFree(TAV *tav);
void tavLogMsg(TAV *tav, int level, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
void tavLogMsgLevel(TAV *tav, int level);
void tavSetFlag(TAV *tav, UINT8 value);
UINT8 tavGetFlag(TAV *tav);
BOOL tavGetRuveStats(TAV *tav, RUVE_STATS *send, RUVE_STATS *recv);
BOOL tavInitIncoming(TAV_INCOMING *incoming);
void tavResetIncoming(TAV_INCOMING *incoming);

/* Request exchange. tavInitiateDataRequest: an open session whose request the server has
 * acknowledged (its expansion in tav->datreq), or NULL with errno set and nothing left
 * open (ECONNABORTED when an alert came in place of the acknowledgment, EPROTO for a reply
 * of the wrong frames, EBADMSG for a reply frame too short for its record).
 * tavSendDataRequest: FALSE with the code in *error (see TAV_EXCHANGE_*); an alert ends the
 * reply with TRUE and its cause in *error; a NULL error gives EINVAL.
 * tavRuveSendDataRequest: FALSE on the first frame that fails.
 * tavInitiateDataRequestReached: the same, and *reached tells whether a session with the
 * server (connection and handshake) was made at all, so a caller can tell a server never
 * reached from one that refused or failed the request. */
TAV *tavInitiateDataRequest(const char *server, TAV_PARAM *par, TAV_DATA_REQUEST *dreq);
TAV *tavInitiateDataRequestReached(const char *server, TAV_PARAM *par, TAV_DATA_REQUEST *dreq,
                                   BOOL *reached);
BOOL tavSendDataRequest(TAV *tav, TAV_DATA_REQUEST *datreq, UINT32 *error);
BOOL tavRuveSendDataRequest(RUVE *ruve, TAV_DATA_REQUEST *datreq);

/* Time-series reading: the next packet with *status 0, or NULL with *status 1 (request
 * complete), 2 (failure, errno set: EINVAL for a NULL session, the transport's when it
 * cannot reconnect, EBADMSG for a packet that breaks its frame's limits, the decompressor's
 * otherwise) or 3 (break flag, errno 0). A NULL status: NULL with EINVAL.
 * Each packet moves its entry of tav->datreq on: beg to one interval after its last sample
 * (TAV_NEWEST_TIME under TAV_POLICY_MIN_DELAY), and the entry is complete once that last
 * sample lies within half an interval of the entry's end or past it (an end of
 * TAV_KEEPUP_TIME or another special value never completes). A lost connection, a time-out
 * or an alert other than "request complete" closes the connection, waits
 * TAV_RECONNECT_DELAY_MSEC and asks again for the incomplete entries only; the break flag
 * is also tested after each such pause. */
TAV_GENERIC_TS *tavReadGenericTS(TAV *tav, int *status);

/* Metadata reports, owned by the caller. */
typedef struct {
    UINT32 nentry;
    TAV_STREAM_SOH *entry;
} TAV_SOH_REPORT;

typedef struct {
    UINT32 nentry;
    TAV_STREAM_CNF *entry;
} TAV_CNF_REPORT;

typedef struct {
    UINT32 nentry;
    char **entry; /* nentry lines of TAV_WFDISC_LINE_LEN characters, each NUL-terminated */
} TAV_WFDISC_REPORT;

/* One-call reports: open a session, ask, close; NULL with errno set (the transport's,
 * ECONNABORTED on an alert, ENOTSUP when the server does not support it, ETIMEDOUT when no
 * record came within the time-out). The free functions ignore NULL. */
TAV_SOH_REPORT *tavSoh(const char *server, TAV_PARAM *par);
TAV_CNF_REPORT *tavCnf(const char *server, TAV_PARAM *par);
TAV_WFDISC_REPORT *tavWfdisc(const char *server, TAV_PARAM *par, int maxdur);
void tavFreeSoh(TAV_SOH_REPORT *report);
void tavFreeCnf(TAV_CNF_REPORT *report);
void tavFreeWfdisc(TAV_WFDISC_REPORT *report);

/* Steps on an open session: a new list (array view built) of TAV_STREAM_SOH, TAV_STREAM_CNF
 * or wfdisc lines (284 bytes each, NUL-terminated), or NULL with errno set. */
LNKLST *tavRequestSoh(TAV *tav);
LNKLST *tavRequestCnf(TAV *tav);
LNKLST *tavRequestWfdisc(TAV *tav, int maxdur);

/* List receivers (client side) and senders (server side). FALSE with errno set (the
 * receivers as the one-call reports, and EBADMSG for a record frame shorter than its
 * record; wfdisc frames of another length than TAV_WFDISC_LINE_LEN are skipped); the senders
 * give EINVAL for a NULL handle or list, and tavRuveSendWfdiscList also for a line longer
 * than TAV_WFDISC_LINE_LEN (shorter lines are padded with blanks). */
BOOL tavRuveRecvStreamSohList(RUVE *ruve, LNKLST *list);
BOOL tavRuveRecvStreamCnfList(RUVE *ruve, LNKLST *list);
BOOL tavRuveRecvWfdiscList(RUVE *ruve, LNKLST *list);
BOOL tavRuveSendStreamSohList(RUVE *ruve, LNKLST *list);
BOOL tavRuveSendStreamCnfList(RUVE *ruve, LNKLST *list);
BOOL tavRuveSendWfdiscList(RUVE *ruve, LNKLST *list);

/* One-line renderings of report records into buf, which must hold TAV_REPORT_STRING_LEN
 * bytes; the text is cut to fit. */
#define TAV_REPORT_STRING_LEN 256
char *tavStreamSohString(TAV_STREAM_SOH *soh, char *buf);
char *tavStreamCnfString(TAV_STREAM_CNF *cnf, char *buf);
void tavPrintStreamSoh(FILE *fp, TAV_STREAM_SOH *soh);
void tavPrintStreamCnf(FILE *fp, TAV_STREAM_CNF *cnf);

/* ---- session, request exchange, time-series reading, reports: end ---- */

#endif /* TAV_H */
