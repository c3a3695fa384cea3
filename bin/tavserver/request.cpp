#include "request.h"

#include <string.h>

#include <algorithm>

#include "clock.h"
#include "reports.h"
#include "util.h"

namespace {

enum class Kind { Report, Setting, TimeWindow, SequenceNumber, StreamName, End, Heartbeat, Alert };

}  // namespace

struct RequestReader::Rule {
    UINT32 type;
    Kind kind;
    BOOL scalar;                        /* the payload starts with a UINT32 value */
    UINT32 ReceivedRequest::*setting;   /* where a Setting's value goes */
};

namespace {

using Rule = RequestReader::Rule;

const Rule kRules[] = {
    {TAV_RUVE_REQ_SOH, Kind::Report, FALSE, nullptr},
    {TAV_RUVE_REQ_CNF, Kind::Report, FALSE, nullptr},
    {TAV_RUVE_REQ_WFDISC, Kind::Report, TRUE, nullptr},
    {TAV_RUVE_REQ_FORMAT, Kind::Setting, TRUE, &ReceivedRequest::format},
    {TAV_RUVE_REQ_COMPRESS, Kind::Setting, TRUE, &ReceivedRequest::compress},
    {TAV_RUVE_REQ_POLICY, Kind::Setting, TRUE, &ReceivedRequest::policy},
    {TAV_RUVE_REQ_OPTIONS, Kind::Setting, TRUE, &ReceivedRequest::options},
    {TAV_RUVE_REQ_TWIND, Kind::TimeWindow, FALSE, nullptr},
    {TAV_RUVE_REQ_SEQNO, Kind::SequenceNumber, FALSE, nullptr},
    {TAV_RUVE_REQ_SLIST, Kind::StreamName, FALSE, nullptr},
    {RUVE_TYPE_NULL, Kind::End, FALSE, nullptr},
    {RUVE_TYPE_HEARTBEAT, Kind::Heartbeat, FALSE, nullptr},
    {RUVE_TYPE_ALERT, Kind::Alert, FALSE, nullptr},
};

const Rule *RuleFor(UINT32 type)
{
    for (const Rule &r : kRules) {
        if (r.type == type) return &r;
    }
    return nullptr;
}

}  // namespace

VOID RequestReader::Restart()
{
    *req_ = ReceivedRequest();
    frames_ = 0;
    names_ = 0;
    started_ = FALSE;
}

BOOL RequestReader::Read(double deadline, ReceivedRequest *req)
{
    req_ = req;
    Restart();
    const size_t max_frames = 2 * (size_t) ctx_.opts->max_entries + 16;
    for (;;) {
        RUVE_FRAME frame;
        switch (link_->Receive(deadline, &frame)) {
          case Arrival::Ready: break;
          case Arrival::Illegal: link_->Refuse(RUVE_CAUSE_ILLEGAL, "bad frame"); return FALSE;
          case Arrival::Stopped: link_->Refuse(RUVE_CAUSE_SHUTDOWN, "stopping"); return FALSE;
          case Arrival::Timeout:
            logioMsg(ctx_.lp, LOG_INFO, "%s: no request in time", link_->Peer());
            link_->Close();
            return FALSE;
          default: link_->Close(); return FALSE;
        }
        if (++frames_ > max_frames) {
            link_->Refuse(RUVE_CAUSE_REFUSED, "request too long");
            return FALSE;
        }
        const Rule *rule = RuleFor(frame.payload.type);
        if (rule == nullptr) {
            link_->Refuse(RUVE_CAUSE_ILLEGAL, "frame type not expected from a client");
            return FALSE;
        }
        switch (Take(*rule, frame.payload.type, link_->Payload(), frame.payload.len)) {
          case Step::Next: break;
          case Step::Report:   /* a fresh request may follow */
            Restart();
            deadline = MonoMs() + ctx_.opts->idle_ms;
            break;
          case Step::Done: return TRUE;
          case Step::Gone: return FALSE;
        }
    }
}

RequestReader::Step RequestReader::Take(const Rule &rule, UINT32 type, const UINT8 *data, UINT32 len)
{
    UINT32 value = 0;
    if (rule.scalar) {
        if (len < 4) return Refused(RUVE_CAUSE_UNEXPECTED, "short request frame");
        utilUnpackUINT32(data, &value);
    }
    if (rule.kind != Kind::Report && rule.kind != Kind::Heartbeat) started_ = TRUE;
    switch (rule.kind) {
      case Kind::Report: return Report(type, value);
      case Kind::Setting: return Setting(rule, value);
      case Kind::TimeWindow: return TimeWindow(data, len);
      case Kind::SequenceNumber: return SequenceNumber(data, len);
      case Kind::StreamName: return StreamName(data, len);
      case Kind::End: return Step::Done;
      case Kind::Heartbeat: return Step::Next;
      case Kind::Alert: return Alert();
    }
    return Step::Next;
}

RequestReader::Step RequestReader::Refused(UINT32 cause, const char *why)
{
    link_->Refuse(cause, why);
    return Step::Gone;
}

RequestReader::Step RequestReader::Report(UINT32 type, UINT32 value)
{
    if (started_) return Refused(RUVE_CAUSE_UNEXPECTED, "report request inside a data request");
    if (!AnswerReport(type, value)) {
        link_->Close();
        return Step::Gone;
    }
    return Step::Report;
}

RequestReader::Step RequestReader::Setting(const Rule &rule, UINT32 value)
{
    req_->*rule.setting = value;
    return Step::Next;
}

RequestReader::Step RequestReader::TimeWindow(const UINT8 *data, UINT32 len)
{
    TAV_TWIND_REQUEST entry;
    memset(&entry, 0, sizeof(entry));
    if (req_->nseqno > 0 || !tavUnpackTwindRequestChecked(const_cast<UINT8 *>(data), len, &entry)) {
        return Refused(RUVE_CAUSE_UNEXPECTED, "bad time-window entry");
    }
    if (req_->twind.size() >= ctx_.opts->max_entries) return Refused(RUVE_CAUSE_REFUSED, "too many entries");
    req_->twind.push_back(entry);
    req_->type = TAV_REQUEST_TYPE_TWIND;
    return Step::Next;
}

RequestReader::Step RequestReader::SequenceNumber(const UINT8 *data, UINT32 len)
{
    TAV_SEQNO_REQUEST entry;
    if (!req_->twind.empty() || !tavUnpackSeqnoRequestChecked(const_cast<UINT8 *>(data), len, &entry)) {
        return Refused(RUVE_CAUSE_UNEXPECTED, "bad sequence-number entry");
    }
    if (++req_->nseqno > ctx_.opts->max_entries) return Refused(RUVE_CAUSE_REFUSED, "too many entries");
    req_->type = TAV_REQUEST_TYPE_SEQNO;
    return Step::Next;
}

RequestReader::Step RequestReader::StreamName(const UINT8 *data, UINT32 len)
{
    TAV_STREAM_NAME name;
    if (!tavUnpackStreamNameChecked(const_cast<UINT8 *>(data), len, &name)) {
        return Refused(RUVE_CAUSE_UNEXPECTED, "bad stream name");
    }
    if (++names_ > ctx_.opts->max_entries) return Refused(RUVE_CAUSE_REFUSED, "too many stream names");
    return Step::Next;
}

RequestReader::Step RequestReader::Alert()
{
    logioMsg(ctx_.lp, LOG_INFO, "%s: client sent an alert", link_->Peer());
    link_->Close();
    return Step::Gone;
}

BOOL RequestReader::AnswerReport(UINT32 type, UINT32 maxdur)
{
    double now = ctx_.clock->Now();
    RUVE *ruve = link_->Handle();
    LNKLST *list = NULL;
    BOOL ok = FALSE;
    switch (type) {
      case TAV_RUVE_REQ_SOH:
        list = BuildSohList(*ctx_.source, now, ctx_.opts->packet);
        ok = list != NULL && tavRuveSendStreamSohList(ruve, list);
        break;
      case TAV_RUVE_REQ_CNF:
        list = BuildCnfList(*ctx_.source);
        ok = list != NULL && tavRuveSendStreamCnfList(ruve, list);
        break;
      default:
        list = BuildWfdiscList(*ctx_.source, now, (int) std::min<UINT32>(maxdur, 0x7FFFFFFF));
        ok = list != NULL && tavRuveSendWfdiscList(ruve, list);
        break;
    }
    if (list == NULL) link_->SendUINT32(RUVE_TYPE_ALERT, RUVE_CAUSE_FAULT);
    logioMsg(ctx_.lp, LOG_DEBUG, "%s: report %lu: %lu records%s", link_->Peer(), (unsigned long) type,
             (unsigned long) (list ? list->count : 0), ok ? "" : " (failed)");
    listDestroy(list);
    link_->NoteSend();
    return ok;
}
