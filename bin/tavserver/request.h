/* The request phase of a connection: report requests, each answered at once, until a whole
 * data request has come in. Each frame type a client may send has one rule in a table. */
#ifndef TAVSERVER_REQUEST_H
#define TAVSERVER_REQUEST_H

#include <stddef.h>

#include "link.h"
#include "plan.h"
#include "session.h"

class RequestReader {
public:
    RequestReader(const ServerContext &ctx, Link *link) : ctx_(ctx), link_(link) {}

    /* Reads until the end of a data request: TRUE with the request, FALSE when the
     * connection has been closed (refused, gone, or no request by `deadline`; each answered
     * report gives the next request a fresh idle time). */
    BOOL Read(double deadline, ReceivedRequest *req);

    enum class Step { Next, Report, Done, Gone };
    struct Rule;

private:
    VOID Restart();
    Step Take(const Rule &rule, UINT32 type, const UINT8 *data, UINT32 len);
    Step Report(UINT32 type, UINT32 value);
    Step Setting(const Rule &rule, UINT32 value);
    Step TimeWindow(const UINT8 *data, UINT32 len);
    Step SequenceNumber(const UINT8 *data, UINT32 len);
    Step StreamName(const UINT8 *data, UINT32 len);
    Step Alert();
    Step Refused(UINT32 cause, const char *why);
    BOOL AnswerReport(UINT32 type, UINT32 maxdur);

    const ServerContext &ctx_;
    Link *link_;
    ReceivedRequest *req_ = NULL;
    size_t frames_ = 0;
    size_t names_ = 0;
    BOOL started_ = FALSE;
};

#endif /* TAVSERVER_REQUEST_H */
