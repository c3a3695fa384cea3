/* Fetching new samples from the data server into the store: one time-window request for
 * the plotted stream, then one block per time-series packet until the request is
 * complete.  A packet is taken only for the stream asked, with a usable time and sample
 * interval, and only for its samples inside the time asked for; the run's deadline bounds
 * the whole exchange. */
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "fetch.h"
#include "plotter.h"
#include "tav.h"
#include "words.h"

namespace {

template <typename T>
void ConvertSamples(const VOID *data, DataBlock &block)
{
    const unsigned char *bytes = (const unsigned char *)data;
    for (INT32 i = 0; i < block.ncounts; i++) {
        T value;
        memcpy(&value, bytes + (size_t)i * sizeof(T), sizeof(T));
        block.fData[(size_t)i] = (REAL32)value;
    }
}

/* Bytes per sample of the datum types whose values the plotter reads; 0 for the rest. */
size_t DatumSize(int type)
{
    switch (type) {
    case TAV_TYPE_INT8: return 1;
    case TAV_TYPE_INT16: return 2;
    case TAV_TYPE_INT32: return 4;
    case TAV_TYPE_INT64: return 8;
    case TAV_TYPE_REAL32: return 4;
    case TAV_TYPE_REAL64: return 8;
    default: return 0;
    }
}

} // namespace

bool HasUsableTime(const TAV_GENERIC_TS *ts)
{
    return std::isfinite(ts->hdr.tofs.value) && std::isfinite(tavSrateToSint(&ts->hdr.srate));
}

DataBlock PacketToBlock(const TAV_GENERIC_TS *ts)
{
    const TAV_GENERIC_TSHDR &hdr = ts->hdr;
    const size_t size = DatumSize(hdr.desc.type);
    const size_t nbytes = ts->data != nullptr ? hdr.nbytes : 0;
    UINT64 n = hdr.nsamp;
    if (size > 0) {
        /* Never read past the samples the packet holds. */
        if (n > nbytes / size)
            n = nbytes / size;
    } else if (n > 8 * (UINT64)nbytes) {
        /* No values to take; a count beyond the bits of the packet is not believed. */
        n = 8 * (UINT64)nbytes;
    }
    if (n > 0x7FFFFFFF)
        n = 0x7FFFFFFF;

    DataBlock block = MakeDataBlock((REAL32)tavSrateToSint(&hdr.srate), hdr.tofs.value, (INT32)n);
    switch (hdr.desc.type) {
    case TAV_TYPE_INT8: ConvertSamples<INT8>(ts->data, block); break;
    case TAV_TYPE_INT16: ConvertSamples<INT16>(ts->data, block); break;
    case TAV_TYPE_INT32: ConvertSamples<INT32>(ts->data, block); break;
    case TAV_TYPE_INT64: ConvertSamples<INT64>(ts->data, block); break;
    case TAV_TYPE_REAL32: ConvertSamples<REAL32>(ts->data, block); break;
    case TAV_TYPE_REAL64: ConvertSamples<REAL64>(ts->data, block); break;
    default: break;   /* packed or unknown: zeros */
    }
    return block;
}

TAV_DATA_REQUEST *BuildDataRequest(int format, int compress, REAL64 begtime, REAL64 endtime,
                                   const char *StreamSpec)
{
    TAV_DATA_REQUEST *request = tavAllocSimpleDataRequest(begtime, endtime, StreamSpec);
    if (request == nullptr) {
        fprintf(stderr, "tavAllocSimpleDataRequest: %s\n", strerror(errno));
        exit(1);
    }
    tavSetDatreqFormat(request, (UINT32)format);
    tavSetDatreqCompress(request, (UINT32)compress);
    return request;
}

namespace {

/* True when field a of a stream name is b, ignoring letter case, or either is "*". */
bool FieldMatches(const char *a, const char *b)
{
    return strcmp(a, "*") == 0 || strcmp(b, "*") == 0 || strcasecmp(a, b) == 0;
}

bool NameMatches(const TAV_STREAM_NAME &a, const TAV_STREAM_NAME &b)
{
    return FieldMatches(a.sta, b.sta) && FieldMatches(a.chn, b.chn) && FieldMatches(a.loc, b.loc);
}

bool SameName(const TAV_STREAM_NAME &a, const TAV_STREAM_NAME &b)
{
    return strcasecmp(a.sta, b.sta) == 0 && strcasecmp(a.chn, b.chn) == 0 &&
           strcasecmp(a.loc, b.loc) == 0;
}

std::string NameText(const TAV_STREAM_NAME &name)
{
    return std::string(name.sta) + "." + name.chn + "." + name.loc;
}

const char *const kRefusalText[] = {
    "another stream than the one asked for",
    "its start time is not a usable time",
    "its sample interval is out of range",
    "its sample interval does not fit the stream's other packets",
    "it lies before the time asked for",
    "it lies after the run's clock",
};

} // namespace

PacketGate::PacketGate(const TAV_STREAM_NAME *wanted, REAL64 lower, REAL64 upper)
    : lower_(lower), upper_(upper)
{
    if (wanted != nullptr) {
        wanted_ = *wanted;
        haveWanted_ = true;
    }
}

PacketGate::Refusal PacketGate::Judge(const TAV_GENERIC_TS *ts, DataBlock &block)
{
    const TAV_GENERIC_TSHDR &hdr = ts->hdr;
    if (!haveWanted_ || !SameName(hdr.name, wanted_))
        return kOtherStream;
    if (!std::isfinite(hdr.tofs.value))
        return kBadTime;
    const REAL64 sint = tavSrateToSint(&hdr.srate);
    if (!std::isfinite(sint) || sint < kMinSint || sint > kMaxSint)
        return kBadInterval;
    if (sint_ > 0 && std::fabs(sint - sint_) > kSintTolerance * sint_)
        return kIntervalMismatch;

    block = PacketToBlock(ts);
    const REAL64 step = (REAL64)block.sint;
    const REAL64 n = (REAL64)block.ncounts;
    /* Sample j lies at tbeg + j * step; keep those from lower (less half a step, so the
     * sample that falls on it stays) to upper. */
    REAL64 first = std::ceil((lower_ - block.tbeg) / step - 0.5);
    REAL64 last = std::floor((upper_ - block.tbeg) / step);   /* the last one kept */
    if (first < 0)
        first = 0;
    if (last > n - 1)
        last = n - 1;
    if (block.ncounts == 0 || last < first)
        return block.tbeg > upper_ ? kAfterClock : kBeforeWindow;

    const size_t drop = (size_t)first;
    const size_t keep = (size_t)(last - first) + 1;
    block.fData.DropFront(drop);
    block.fData.Shorten(keep);
    block.tbeg += first * step;
    block.ncounts = (INT32)keep;
    sint_ = sint;
    /* The next packet continues after this one's last sample. */
    lower_ = BlockEndTime(block);
    return kTaken;
}

void PacketGate::Report(Refusal why, const TAV_GENERIC_TS *ts)
{
    if (why == kTaken || reported_[why])
        return;
    reported_[why] = true;
    /* A calendar text for times of the calendar's years, the number for the rest. */
    const REAL64 t = ts->hdr.tofs.value;
    char when[128];
    if (std::fabs(t) < 1e11)
        utilDttostr(t, 0, when);
    else
        snprintf(when, sizeof when, "%g s", t);
    fprintf(stderr, "data: packet %s at %s refused: %s\n", NameText(ts->hdr.name).c_str(), when,
            kRefusalText[why]);
}

bool PacketGate::Complete(REAL64 endtime) const
{
    /* Complete once the last sample lies within half an interval of the end or beyond. */
    return sint_ > 0 && lower_ - sint_ + sint_ / 2 >= endtime;
}

BlockBudget::BlockBudget(REAL64 lower, REAL64 upper)
    : first_(DataArray.size()), lower_(lower), upper_(upper)
{
}

size_t BlockBudget::Limit(REAL64 lower, REAL64 upper, REAL32 sint)
{
    /* The samples the window holds at the stream's rate (the gate keeps it one). */
    const REAL64 span = upper > lower ? upper - lower : 0;
    const REAL64 samples = std::min(span / (REAL64)sint, 1e12);
    return (size_t)(samples / kSamplesPerBlock) + kSpareBlocks;
}

void BlockBudget::Add(DataBlock &&block)
{
    if (limit_ == 0)
        limit_ = Limit(lower_, upper_, block.sint);
    if (DataArray.size() - first_ < limit_ || !Continues(block)) {
        DataArray.push_back(std::move(block));
        return;
    }
    DataBlock &last = DataArray.back();
    if (joined_ == nullptr || joinedData_ != last.fData.data()) {
        joined_ = std::make_shared<std::vector<REAL32>>(last.fData.begin(), last.fData.end());
    }
    joined_->insert(joined_->end(), block.fData.begin(), block.fData.end());
    last.ncounts += block.ncounts;
    last.fData = SampleView(joined_, joined_->data(), joined_->size());
    joinedData_ = joined_->data();
}

bool BlockBudget::Continues(const DataBlock &block) const
{
    if (DataArray.size() <= first_)
        return false;
    const DataBlock &last = DataArray.back();
    return last.sint == block.sint && last.ncounts < 0x7FFFFFFF - block.ncounts &&
           std::fabs(block.tbeg - BlockEndTime(last)) <= (REAL64)last.sint / 2;
}

namespace {

/* The stream of the acknowledgment whose packets are taken: the first entry that names
 * the stream asked for. */
const TAV_STREAM_NAME *WantedStream(const TAV *tav, const char *StreamSpec)
{
    TAV_STREAM_NAME asked;
    if (!tavStringToStreamName(StreamSpec + (StreamSpec[0] == '+'), &asked))
        return nullptr;
    const TAV_DATA_REQUEST &ack = tav->datreq;
    for (UINT32 i = 0; ack.req.twind != nullptr && i < ack.nreq; i++) {
        if (NameMatches(ack.req.twind[i].name, asked))
            return &ack.req.twind[i].name;
    }
    return nullptr;
}

bool DeadlinePassed()
{
    return runDeadline != 0 && utilMonotonicMsec() >= runDeadline;
}

void ReportDeadline(const char *server, int port, const char *while_)
{
    fprintf(stderr, "data: run time-out of %g s reached while %s server %s, port %d; the "
            "picture is drawn from the samples at hand\n", runTimeout, while_, server, port);
}

} // namespace

FetchResult data(const char *server, REAL64 begtime, REAL64 endtime, const char *StreamSpec)
{
    FetchResult result;
    TAV_PARAM par;
    tavInitDefaultPar(&par);
    par.port = port;
    par.attr.at_deadline = runDeadline;

    TAV_DATA_REQUEST *request =
        BuildDataRequest(TAV_FORMAT_GENERIC, TAV_COMP_ZUN, begtime, endtime, StreamSpec);
    if (bVerbose) {
        fprintf(stderr, "Client side data request\n");
        tavPrintDatreq(stderr, request);
    }

    BOOL reached = FALSE;
    TAV *tav = tavInitiateDataRequestReached(server, &par, request, &reached);
    result.reached = reached;
    if (tav == nullptr) {
        int error = errno;
        if (error == ENOENT) {
            fprintf(stderr, "can't connect to server %s, port %d\n", server, par.port);
        } else if (DeadlinePassed()) {
            fprintf(stderr, "tavInitiateDataRequest: server %s, port %d: %s\n", server,
                    par.port, strerror(error));
            ReportDeadline(server, par.port, "asking");
        } else {
            fprintf(stderr, "tavInitiateDataRequest: server %s, port %d: %s\n", server,
                    par.port, strerror(error));
        }
        tavFreeDataRequest(request);
        return result;
    }
    request = tavFreeDataRequest(request);

    if (bVerbose) {
        fprintf(stderr, "Server expanded data request\n");
        tavPrintDatreq(stderr, &tav->datreq);
    }

    const TAV_STREAM_NAME *wanted = WantedStream(tav, StreamSpec);
    if (wanted == nullptr) {
        /* The server expanded the request to no stream of this name. */
        fprintf(stderr, "helicorder: stream %s.%s.%s unknown to the server\n", qsta.c_str(),
                qchan.c_str(), qlcode.c_str());
        result.unknownStream = true;
        tavClose(tav);
        return result;
    }
    PacketGate gate(wanted, begtime, endtime + SampleSlack());
    BlockBudget store(begtime, endtime + SampleSlack());
    char text[1024];
    int status = TAV_READ_OK;
    TAV_GENERIC_TS *ts;
    bool complete = false;
    while (!complete && (ts = tavReadGenericTS(tav, &status)) != nullptr &&
           status == TAV_READ_OK) {
        if (bVerbose)
            printf("%s", tavGenericTsHdrString(&ts->hdr, text));
        DataBlock block;
        PacketGate::Refusal verdict = gate.Judge(ts, block);
        if (verdict == PacketGate::kAfterClock && bEndTime) {
            /* Past the end of a past window: the server has sent the whole of it (the
             * request's end is inclusive, so a last packet may start right there). */
            complete = true;
        } else if (verdict != PacketGate::kTaken) {
            gate.Report(verdict, ts);
        } else {
            store.Add(std::move(block));
            complete = gate.Complete(endtime);
        }
        if (!complete && DeadlinePassed()) {
            ReportDeadline(server, par.port, "reading from");
            status = TAV_READ_BREAK;
            break;
        }
    }
    if (!complete && status != TAV_READ_COMPLETE && status != TAV_READ_BREAK) {
        int error = errno;
        if (DeadlinePassed()) {
            ReportDeadline(server, par.port, "reading from");
        } else {
            /* A packet or frame that does not hold together is refused with one of these. */
            const bool malformed = error == EINVAL || error == EBADMSG;
            fprintf(stderr, "tavReadGenericTS: server %s, port %d: %s%s\n", server, par.port,
                    malformed ? "a malformed packet or frame was refused: " : "", strerror(error));
        }
    }
    tavClose(tav);
    return result;
}
