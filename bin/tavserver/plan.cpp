/* From a received request to the streams and sample ranges the server will send. */
#include <math.h>
#include <string.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "plan.h"

namespace {

BOOL IsWild(const TAV_STREAM_NAME &name)
{
    return strcmp(name.sta, "*") == 0 || strcmp(name.chn, "*") == 0 || strcmp(name.loc, "*") == 0;
}

BOOL AlreadyPlanned(const RequestPlan &plan, const TAV_STREAM_NAME &name)
{
    for (const PlannedEntry &e : plan.entries) {
        if (tavStreamNameMatch(&e.name, &name)) return TRUE;
    }
    return FALSE;
}

/* First sample to send: the ends of the disk loop for the special values, otherwise the
 * first sample from the time on as the reader places its samples (StreamReader::
 * FirstIndexFrom), never before the oldest held. */
INT64 ResolveBegin(REAL64 beg, const SampleRange &held, StreamReader *reader)
{
    if (beg == TAV_OLDEST_TIME) return held.first;
    if (beg == TAV_NEWEST_TIME || beg == TAV_KEEPUP_TIME) return held.last;
    INT64 first = reader->FirstIndexFrom(beg);
    return first < held.first ? held.first : first;
}

/* Last sample to send; an end in the future is streamed as the data arrive. */
INT64 ResolveEnd(REAL64 end, const SampleRange &held, double rate)
{
    if (end == TAV_OLDEST_TIME) return held.first;
    if (end == TAV_NEWEST_TIME) return held.last;
    return LastIndexAtOrBefore(end, rate);
}

BOOL PlanEntry(const TAV_TWIND_REQUEST &req, const TAV_STREAM_NAME &name,
               const DataSource &source, double now, PlannedEntry *out)
{
    std::unique_ptr<StreamReader> reader = source.Open(name);
    if (!reader) return FALSE;
    double rate = reader->Rate();
    TAV_SRATE srate;
    if (!(rate > 0.0) || !RateToSrate(rate, &srate)) return FALSE;

    SampleRange held = reader->Available(now);
    out->name = name;
    out->rate = rate;
    out->srate = srate;
    out->next = ResolveBegin(req.beg, held, reader.get());
    out->keepup = req.end == TAV_KEEPUP_TIME;
    out->last = out->keepup ? std::numeric_limits<INT64>::max() : ResolveEnd(req.end, held, rate);
    out->ack_beg = IndexTime(out->next, rate);
    out->ack_end = out->keepup ? TAV_KEEPUP_TIME : IndexTime(out->last, rate);
    out->reader = std::move(reader);
    return TRUE;
}

/* A time that cannot be placed on the sample grid, or one so far out that its index does
 * not fit. */
BOOL BadTime(REAL64 t)
{
    return !isfinite(t) || fabs(t) > 1e12;
}

}  // namespace

PlanResult PlanRequest(const ReceivedRequest &req, const DataSource &source, double now,
                       size_t max_entries, RequestPlan *plan)
{
    plan->entries.clear();
    plan->format = TAV_FORMAT_GENERIC;
    plan->policy = req.policy;
    plan->compress = req.compress == TAV_COMP_ZUN ? TAV_COMP_ZUN : TAV_COMP_NONE;
    plan->options = plan->compress == TAV_COMP_NONE ? (req.options & TAVSERVER_OPT_KNOWN) : 0;

    if (req.type == TAV_REQUEST_TYPE_SEQNO || req.nseqno > 0) return PlanResult::Unsupported;
    if (req.twind.size() > max_entries) return PlanResult::TooMany;
    for (const TAV_TWIND_REQUEST &entry : req.twind) {
        if (BadTime(entry.beg) || BadTime(entry.end)) return PlanResult::BadValue;
    }

    std::vector<TAV_STREAM_NAME> known;
    BOOL listed = FALSE;
    for (const TAV_TWIND_REQUEST &entry : req.twind) {
        std::vector<TAV_STREAM_NAME> names;
        if (IsWild(entry.name)) {
            if (!listed) {
                known = source.Streams();
                listed = TRUE;
            }
            for (const TAV_STREAM_NAME &k : known) {
                if (tavStreamNameCompareWild(&entry.name, &k) == 0) names.push_back(k);
            }
        } else {
            names.push_back(entry.name);
        }
        for (const TAV_STREAM_NAME &name : names) {
            if (AlreadyPlanned(*plan, name)) continue;
            if (plan->entries.size() >= max_entries) return PlanResult::TooMany;
            PlannedEntry planned;
            if (entry.beg >= 0.0) {
                double end = entry.end < 0.0 ? now : std::min(entry.end, now);
                if (end > entry.beg) source.Prepare(name, entry.beg, end);
            }
            if (PlanEntry(entry, name, source, now, &planned)) {
                plan->entries.push_back(std::move(planned));
            }
        }
    }
    return PlanResult::Ok;
}
