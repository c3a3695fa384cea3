/* A SeedLink (version 3) client that keeps a feed of data records going: it connects, says
 * HELLO, selects its streams (multi-station mode with STATION, SELECT, DATA and END, or
 * uni-station mode when the server offers only that), hands every good record to a store
 * function and keeps the last sequence number of each station in a state file, so that a
 * restart of either side resumes where the feed stopped. A lost connection is made again
 * after a pause that grows from pause_min_ms to pause_max_ms; while the server is silent a
 * keep-alive (INFO ID) goes out; every wait is bounded.
 *
 * What the server sends is checked before it is stored: garbage, an ERROR answer, a record
 * of a stream not selected, a record that is not a whole 512-byte data record, a sequence
 * number that goes back, a connection that stalls inside a packet. Each kind of refusal is
 * logged once per connection, naming what was refused; nothing refused reaches the store. */
#ifndef SEEDLINK_H
#define SEEDLINK_H

#include <stddef.h>

#include "logio.h"
#include "stdtypes.h"

#define SEEDLINK_DEFAULT_PORT 18000
#define SEEDLINK_RECLEN 512          /* bytes of the record a data packet carries */
#define SEEDLINK_HEADER_LEN 8        /* "SL" and six hexadecimal digits */
#define SEEDLINK_SEQ_MODULUS 0x1000000u
#define SEEDLINK_STATE_NAME ".seedlink-state"

/* One stream selector NET.STA.LOC.CHA: location and channel may hold ? (one character) and
 * * (any run); a blank location is "". Codes are kept in upper case. */
typedef struct {
    char net[3];
    char sta[6];
    char loc[3];
    char chn[4];
} SEEDLINK_SELECTOR;

/* Bounds of the feed, milliseconds. */
typedef struct {
    UINT32 connect_ms;     /* a connection attempt */
    UINT32 answer_ms;      /* an answer to a command */
    UINT32 keepalive_ms;   /* silence after which a keep-alive goes out */
    UINT32 idle_ms;        /* silence after which the connection is given up */
    UINT32 stall_ms;       /* the rest of a packet once it has begun */
    UINT32 pause_min_ms;   /* pause before the first reconnection, doubled after each */
    UINT32 pause_max_ms;   /* failure up to this */
    UINT32 state_ms;       /* the state file is written at most this often while records come */
} SEEDLINK_PARAMS;

#define SEEDLINK_DEFAULT_PARAMS {10000, 30000, 30000, 120000, 30000, 1000, 60000, 1000}

/* A record that passed the checks. `data` is the record, SEEDLINK_RECLEN bytes; it is valid
 * during the store call only. */
typedef struct {
    SEEDLINK_SELECTOR name;  /* the record's codes (no wildcards) */
    UINT32 seqno;
    REAL64 start;            /* time of the first sample, seconds since 1970 */
    REAL64 end;              /* time just after the last sample */
    INT32 nsamp;
    const UINT8 *data;
} SEEDLINK_RECORD;

/* Stores a record; FALSE when it could not be (the feed then reconnects and asks again from
 * the last record stored, so nothing is lost). Called from the thread of seedlinkRun. */
typedef BOOL (*SEEDLINK_STORE)(void *arg, const SEEDLINK_RECORD *record);

typedef struct {
    UINT64 connections;      /* handshakes completed */
    UINT64 stored;           /* records the store took */
    UINT64 repeated;         /* records skipped as already held (the resume point) */
    UINT64 refused;          /* records and answers refused */
} SEEDLINK_STATS;

typedef struct seedlink SEEDLINK;

/* Parses "NET.STA.LOC.CHA[,NET.STA.LOC.CHA...]" (a blank location as "--" or nothing) into
 * at most `max` selectors; returns how many, or -1 with a reason in `why` (and errno
 * EINVAL) when the list is empty, too long or a selector is malformed. */
int seedlinkParseStreams(const char *text, SEEDLINK_SELECTOR *out, int max, char *why,
                         size_t whylen);

/* TRUE when a record of these codes is one the selector asks for. */
BOOL seedlinkSelectorMatch(const SEEDLINK_SELECTOR *sel, const char *net, const char *sta,
                           const char *loc, const char *chn);

/* A feed from host:port of the streams `streams`, its state kept in `state_path` (read
 * here). NULL with a reason in `why` (errno EINVAL: bad streams or port; otherwise the
 * state file's failure) when it cannot be made. `params` may be NULL for the defaults;
 * `lp` NULL logs to the standard output. */
SEEDLINK *seedlinkCreate(const char *host, int port, const char *streams,
                         const char *state_path, const SEEDLINK_PARAMS *params, LOGIO *lp,
                         char *why, size_t whylen);

/* Runs the feed until seedlinkStop; records go to `store`. Returns when stopped (within a
 * fifth of a second of the call), with the state file written. */
VOID seedlinkRun(SEEDLINK *sl, SEEDLINK_STORE store, void *arg);

/* Asks seedlinkRun to return; safe from any thread and from a signal handler. */
VOID seedlinkStop(SEEDLINK *sl);

/* Counts so far; safe from any thread. */
VOID seedlinkStats(SEEDLINK *sl, SEEDLINK_STATS *stats);

/* Frees the feed (not while seedlinkRun runs); returns NULL. */
SEEDLINK *seedlinkClose(SEEDLINK *sl);

#endif /* SEEDLINK_H */
