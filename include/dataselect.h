/* A client of FDSN dataselect web services: one GET of the query address with net, sta, loc,
 * cha, starttime and endtime, and the check of the answer as miniSEED records of that stream
 * and window before anything of it is used. Every fetch is bounded: the connection, the
 * whole answer, a body that stops flowing, its size; failures of the server or the network
 * are tried again a few times after a pause; a cancel function ends it at once.
 *
 * 204 and 404 mean the service holds no data of the query. An answer is taken whole or not
 * at all: a status other than 200, 204 and 404, a body cut inside a record, anything that is
 * not a sound miniSEED data record (an HTML page), a record of another stream or network, or
 * one wholly outside the window refuses the answer, with the reason. */
#ifndef DATASELECT_H
#define DATASELECT_H

#include <stddef.h>

#include "stdtypes.h"

/* One query: codes without wildcards (net "" for any network; loc "" for a blank one) and
 * the window, seconds since 1970. */
typedef struct {
    char net[3];
    char sta[6];
    char loc[3];
    char chn[4];
    REAL64 start;
    REAL64 end;
} DATASELECT_QUERY;

typedef struct {
    UINT32 connect_ms;       /* making the connection */
    UINT32 transfer_ms;      /* the whole answer of one try */
    UINT32 stall_ms;         /* a body that brings nothing for this long is cut off */
    UINT64 max_bytes;        /* the largest answer taken */
    UINT32 tries;            /* tries of a query the server or the network failed */
    UINT32 retry_pause_ms;   /* pause before the next try */
} DATASELECT_PARAMS;

#define DATASELECT_DEFAULT_PARAMS {10000, 120000, 15000, 64u << 20, 3, 2000}

/* Outcomes of dataselectFetch. */
#define DATASELECT_DATA       0   /* the answer holds records, all of them checked */
#define DATASELECT_NODATA     1   /* the service holds none (204, 404, an empty 200) */
#define DATASELECT_REFUSED   -1   /* the answer was bad: nothing of it is given */
#define DATASELECT_FAILED    -2   /* no answer: network, time-out, a 4xx or 5xx status */
#define DATASELECT_CANCELLED -3

/* One record of a checked answer. */
typedef struct {
    size_t offset;           /* into body */
    UINT32 len;
    REAL64 start;            /* first sample */
    REAL64 end;              /* just after the last sample */
    INT32 nsamp;
} DATASELECT_RECORD;

typedef struct {
    int status;              /* HTTP status of the last try; 0 when none came */
    UINT8 *body;             /* the answer (DATASELECT_DATA only) */
    size_t len;
    DATASELECT_RECORD *records;
    size_t nrecords;
    char net[3];             /* the network of the records */
    char why[512];           /* what went wrong, one line; empty on success */
} DATASELECT_RESULT;

/* TRUE when the fetch should end now; called often while it waits. */
typedef BOOL (*DATASELECT_CANCEL)(void *arg);

/* Fetches the query from the service at `url` (its query address, http or https). Returns
 * one of the outcomes above with `out` filled; free it with dataselectFreeResult. `params`
 * NULL for the defaults; `cancel` may be NULL. */
int dataselectFetch(const char *url, const DATASELECT_QUERY *query, const DATASELECT_PARAMS *params,
                    DATASELECT_CANCEL cancel, void *arg, DATASELECT_RESULT *out);

/* The GET address of a query (for messages and tests); "" when the query is malformed. */
size_t dataselectQueryUrl(const char *url, const DATASELECT_QUERY *query, char *buf, size_t buflen);

/* Checks `len` bytes as the records of an answer to `query`: DATASELECT_DATA with the
 * records listed in `out` (body not copied: out->body stays NULL), DATASELECT_NODATA when
 * empty, DATASELECT_REFUSED with the reason. */
int dataselectCheckBody(const UINT8 *body, size_t len, const DATASELECT_QUERY *query,
                        DATASELECT_RESULT *out);

VOID dataselectFreeResult(DATASELECT_RESULT *result);

#endif /* DATASELECT_H */
