/* miniSEED reader: the fixed section of the data header, blockette 1000, and the samples of
 * 16- and 32-bit integer records and of Steim 1 and Steim 2 compression. Records of either
 * byte order are accepted; the header's order is recognised from its start time. */
#ifndef LISS_H
#define LISS_H

#include "stdtypes.h"

/* Samples one record can be decoded into. */
#define LISS_MAXSAMP 8192

/* Record lengths accepted, as powers of two (blockette 1000 `length`). */
#define LISS_MIN_RECLEN_EXP 7
#define LISS_MAX_RECLEN_EXP 20
#define LISS_MIN_RECLEN (1 << LISS_MIN_RECLEN_EXP)
#define LISS_MAX_RECLEN (1 << LISS_MAX_RECLEN_EXP)

/* Bytes of the fixed section of the data header. */
#define LISS_FSDH_LEN 48

/* Bit of `flags`: decode the samples, not only the header. */
#define LISS_DECOMP 0x00000001

/* Data encodings of blockette 1000 that are decoded. */
#define LISS_INT16  1
#define LISS_INT32  3
#define LISS_STEIM1 10
#define LISS_STEIM2 11

/* Results of lissUnpackMiniSeed and of the Steim decoders. */
#define LISS_OK              1   /* decoded (header only when LISS_DECOMP is clear) */
#define LISS_EFORMAT        -1   /* data encoding not supported */
#define LISS_ENOTDATA       -2   /* "LOG" channel, a rate factor or multiplier of 0, no samples */
#define LISS_ENOB1000       -3   /* no blockette 1000 in the chain (also: the chain leaves the
                                  * readable part of the record or does not move forward) */
#define LISS_EB1000         -4   /* blockette 1000 unreadable (not wholly inside the record,
                                  * record length out of range) or its encoding is 0 */
#define LISS_ES1OVERFLOW    -5   /* Steim 1: more samples than the output holds */
#define LISS_ES1NIBBLE      -6   /* Steim 1: invalid nibble code (kept for callers; a 2-bit
                                  * code is always valid in Steim 1, so it is not returned) */
#define LISS_ES2NIBBLE      -7   /* Steim 2: invalid nibble code (likewise not returned: the
                                  * invalid layouts of codes 2 and 3 give LISS_ES2DNIB) */
#define LISS_ES2DNIB        -9   /* Steim 2: invalid bit layout (dnib) for the nibble code */
#define LISS_ES2OVERFLOW   -10   /* Steim 2: more samples than the output holds */
#define LISS_ES2COUNT      -11   /* Steim 2: sample count differs from nsamp */
#define LISS_ES2RIC        -12   /* Steim 2: last sample differs from the reverse integration
                                  * constant */
#define LISS_EBOD          -13   /* beginning of data before the end of the fixed header or not
                                  * before the end of the record */
#define LISS_ENSAMP        -14   /* nsamp above LISS_MAXSAMP, or the data bytes hold fewer than
                                  * nsamp samples (no whole Steim frame, a short Steim 1 run) */
#define LISS_ESHORT        -15   /* lissUnpackMiniSeedBounded: the buffer is shorter than the
                                  * fixed header or than the record's length */

/* The fixed section of the data header, decoded. Text fields are NUL-terminated. */
typedef struct {
    long seqno;       /* sequence number */
    char staid[6];    /* station code, trailing blanks removed */
    char locid[3];    /* location code, blanks kept */
    char chnid[4];    /* channel code, trailing blanks removed */
    char netid[3];    /* network code, trailing blanks removed */
    double start;     /* start time, seconds since 1970-01-01 UTC */
    short nsamp;      /* number of samples */
    short srfact;     /* sample rate factor */
    short srmult;     /* sample rate multiplier */
    char active;      /* activity flags */
    char ioclck;      /* I/O and clock flags */
    char qual;        /* data quality flags */
    char more;        /* number of blockettes that follow */
    long tcorr;       /* time correction */
    short bod;        /* offset of the beginning of data */
    short first;      /* offset of the first blockette */
    UINT32 order;     /* 1: header in the host's byte order, 0: in the reverse order */
    int swap;         /* true when the numeric fields were reversed while decoding */
} LISS_FSDH;

/* Blockette 1000. */
typedef struct {
    short next;       /* offset of the next blockette */
    char format;      /* data encoding */
    char order;       /* word order: 1 big-endian, 0 little-endian */
    char length;      /* record length as a power of two */
} LISS_B1000;

/* One decoded record. `bod` points into the caller's record and is valid while it is. */
typedef struct {
    LISS_FSDH fsdh;
    LISS_B1000 b1000;
    UINT32 order;                 /* 1 when blockette 1000's word order is not 0, else 0 */
    INT32 data[LISS_MAXSAMP];     /* the decoded samples */
    INT32 srclen;                 /* data bytes: record length minus bod */
    const UINT8 *bod;             /* first data byte in the caller's record */
    int status;                   /* the result of the last lissUnpackMiniSeed */
    UINT32 flags;                 /* the caller's flags */
} LISS_PKT;

/* Decodes one record at `src`, which must hold the whole record as its blockette 1000 states
 * it (at least LISS_MIN_RECLEN bytes); blockette 1000 must lie in the first LISS_MIN_RECLEN
 * bytes, since nothing tells the record's length before it is found. With LISS_DECOMP in
 * `flags` the samples go into pkt->data (nsamp of them). Returns a LISS_ result, also kept in
 * pkt->status. */
int lissUnpackMiniSeed(LISS_PKT *pkt, const UINT8 *src, UINT32 flags);

/* As lissUnpackMiniSeed for a buffer of `len` bytes: nothing outside them is read, blockettes
 * may lie anywhere in the record, and a record longer than the buffer gives LISS_ESHORT. */
int lissUnpackMiniSeedBounded(LISS_PKT *pkt, const UINT8 *src, INT32 len, UINT32 flags);

/* Decodes the 48-byte fixed header at `src`. */
void lissUnpackFSDH(LISS_FSDH *dest, const UINT8 *src);

/* Decodes the 8-byte blockette 1000 at `src`, in whichever byte order gives type 1000.
 * Returns FALSE with errno EINVAL when the type is not 1000 in either order. */
BOOL lissUnpackB1000(LISS_B1000 *dest, const UINT8 *src);

/* Returns the type of the blockette at `src` and stores the offset of the next one (0 to
 * 65535) in `next_ptr`; both are reversed when `swap` is true. */
INT16 lissTypeAndOffset(const UINT8 *src, INT32 *next_ptr, BOOL swap);

/* Converts the 10-byte time structure at `src` to seconds since 1970 and stores in `order`
 * 1 when it is in the host's byte order, 0 when in the reverse order. */
REAL64 lissSeedTimeToEpoch(const UINT8 *src, UINT32 *order);

/* Writes the 10-byte time structure of `dtime` to `output`, in the host's order when `order`
 * is 1, else in the reverse order. Returns `output`. */
UINT8 *lissEpochTimeToSeed(UINT8 *output, REAL64 dtime, UINT32 order);

/* Sample interval in seconds from the rate factor and multiplier; 0.0 when either is 0. */
REAL64 lissSint(const LISS_FSDH *fsdh);

/* Steim 1 and Steim 2: decode the `srclen` data bytes at `src` (64-byte frames, big-endian
 * words when `order` is 1, little-endian otherwise) into at most `destlen` samples at `dest`.
 * `count` is the expected number of samples (checked by Steim 2 only). Return LISS_OK or a
 * negative LISS_ result: LISS_ENSAMP when `srclen` holds no whole frame, the overflow result
 * of the encoding when `destlen` is below 1 or the samples do not fit. Nothing outside
 * src[0, srclen) or dest[0, destlen) is touched; after a failure `dest` holds no usable
 * samples. */
int lissDecompressSteim1(INT32 *dest, INT32 destlen, const UINT8 *src, INT32 srclen,
                         UINT32 order, INT32 count);
int lissDecompressSteim2(INT32 *dest, INT32 destlen, const UINT8 *src, INT32 srclen,
                         UINT32 order, INT32 count);

#endif /* LISS_H */
