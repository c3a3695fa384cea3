/* From a client's data request to the streams and sample ranges the server will send. */
#ifndef TAVSERVER_PLAN_H
#define TAVSERVER_PLAN_H

#include <stddef.h>

#include <memory>
#include <vector>

#include "source.h"
#include "stdtypes.h"
#include "tav.h"

/* Option bits a request may carry (TAV_RUVE_REQ_OPTIONS); the acknowledgment echoes the
 * bits the server honours. They shape uncompressed packets only. */
#define TAVSERVER_OPT_INT16         0x1  /* 16-bit samples, clipped to their range */
#define TAVSERVER_OPT_LITTLE_ENDIAN 0x2  /* samples in little-endian order */
#define TAVSERVER_OPT_KNOWN         (TAVSERVER_OPT_INT16 | TAVSERVER_OPT_LITTLE_ENDIAN)

/* A data request as received from a client. */
struct ReceivedRequest {
    UINT32 format = TAV_FORMAT_GENERIC;
    UINT32 compress = TAV_COMP_NONE;
    UINT32 policy = TAV_POLICY_MIN_GAP;
    UINT32 options = 0;
    UINT32 type = TAV_REQUEST_TYPE_UNDEF;
    std::vector<TAV_TWIND_REQUEST> twind;
    size_t nseqno = 0;
};

/* One stream of an accepted request: the samples next..last (last is INT64_MAX while the
 * request keeps up for ever). */
struct PlannedEntry {
    TAV_STREAM_NAME name{};
    std::unique_ptr<StreamReader> reader;
    double rate = 0.0;
    TAV_SRATE srate{};
    INT64 next = 0;
    INT64 last = 0;
    BOOL keepup = FALSE;
    BOOL done = FALSE;      /* the source had no more samples to give */
    REAL64 ack_beg = 0.0;   /* the times the acknowledgment reports */
    REAL64 ack_end = 0.0;
};

struct RequestPlan {
    UINT32 format = TAV_FORMAT_GENERIC;
    UINT32 compress = TAV_COMP_NONE;   /* as used: ZUN or none */
    UINT32 policy = TAV_POLICY_MIN_GAP;
    UINT32 options = 0;                /* the honoured bits */
    std::vector<PlannedEntry> entries;
};

enum class PlanResult {
    Ok,
    TooMany,      /* more entries than allowed, before or after expansion */
    Unsupported,  /* sequence-number requests */
    BadValue,     /* a time that is not a number */
};

/* Expands wildcards against the source's streams (streams it does not hold are left out,
 * a stream named twice is served once) and resolves the special times at `now`: oldest and
 * newest are the ends of the disk loop, the start is the first sample at or after it, the
 * end the last sample at or before it, and TAV_KEEPUP_TIME keeps the entry open. */
PlanResult PlanRequest(const ReceivedRequest &req, const DataSource &source, double now,
                       size_t max_entries, RequestPlan *plan);

#endif /* TAVSERVER_PLAN_H */
