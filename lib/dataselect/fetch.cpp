/* One query over HTTP with libcurl, bounded and tried again after failures of the server
 * or the network. */
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <curl/curl.h>

#include <mutex>
#include <string>
#include <vector>

#include "dataselect.h"
#include "util.h"

namespace {

constexpr long kMaxRedirects = 3;
constexpr UINT32 kSliceMs = 100;

void InitOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool CodeOk(const char *code, size_t most, bool may_be_empty)
{
    size_t n = strlen(code);
    if (n > most || (n == 0 && !may_be_empty)) return false;
    for (size_t i = 0; i < n; ++i) {
        if (!isalnum((unsigned char) code[i])) return false;
    }
    return true;
}

std::string IsoTime(REAL64 t)
{
    time_t secs = (time_t) t;
    double frac = t - (double) secs;
    if (frac < 0) {
        secs -= 1;
        frac += 1.0;
    }
    long micros = (long) (frac * 1e6 + 0.5);
    if (micros >= 1000000) {
        secs += 1;
        micros -= 1000000;
    }
    struct tm tm;
    gmtime_r(&secs, &tm);
    char buf[64];
    snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06ld", tm.tm_year + 1900, tm.tm_mon + 1,
             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
    return buf;
}

struct Transfer {
    std::vector<UINT8> body;
    UINT64 max_bytes = 0;
    bool too_big = false;
    DATASELECT_CANCEL cancel = NULL;
    void *arg = NULL;
    bool cancelled = false;
};

size_t OnBody(char *data, size_t size, size_t n, void *user)
{
    Transfer *t = static_cast<Transfer *>(user);
    size_t bytes = size * n;
    if (t->body.size() + bytes > t->max_bytes) {
        t->too_big = true;
        return 0;   /* ends the transfer */
    }
    t->body.insert(t->body.end(), (UINT8 *) data, (UINT8 *) data + bytes);
    return bytes;
}

int OnProgress(void *user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    Transfer *t = static_cast<Transfer *>(user);
    if (t->cancel != NULL && t->cancel(t->arg)) {
        t->cancelled = true;
        return 1;
    }
    return 0;
}

/* Runs the transfer, looking at the cancel function at least every kSliceMs (the progress
 * function alone may be called only once a second while nothing arrives). */
CURLcode Perform(CURL *curl, Transfer *t)
{
    CURLM *multi = curl_multi_init();
    if (multi == NULL) return CURLE_OUT_OF_MEMORY;
    curl_multi_add_handle(multi, curl);
    CURLcode rc = CURLE_OK;
    for (int running = 1; running;) {
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            rc = CURLE_FAILED_INIT;
            break;
        }
        if (!running) break;
        if (t->cancel != NULL && t->cancel(t->arg)) {
            t->cancelled = true;
            rc = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        curl_multi_poll(multi, NULL, 0, (int) kSliceMs, NULL);
    }
    int left = 0;
    while (CURLMsg *msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
    }
    curl_multi_remove_handle(multi, curl);
    curl_multi_cleanup(multi);
    return rc;
}

void Say(DATASELECT_RESULT *out, const std::string &why)
{
    snprintf(out->why, sizeof out->why, "%s", why.c_str());
}

/* One try. DATASELECT_FAILED with `retry` set when another try may do better. */
int Try(const std::string &address, const DATASELECT_QUERY *query, const DATASELECT_PARAMS &p,
        Transfer *t, DATASELECT_RESULT *out, bool *retry)
{
    *retry = false;
    CURL *curl = curl_easy_init();
    if (curl == NULL) {
        Say(out, "cannot start an HTTP transfer");
        return DATASELECT_FAILED;
    }
    t->body.clear();
    t->too_big = false;
    curl_easy_setopt(curl, CURLOPT_URL, address.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, (long) p.connect_ms);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, (long) p.transfer_ms);
    /* A body that brings less than a byte a second for stall_ms is cut off. */
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, (long) ((p.stall_ms + 999) / 1000));
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, (curl_off_t) p.max_bytes);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, t);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, t);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "tavserver-dataselect");
    CURLcode rc = Perform(curl, t);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    out->status = (int) status;

    if (t->cancelled) {
        Say(out, "cancelled");
        return DATASELECT_CANCELLED;
    }
    if (t->too_big || rc == CURLE_FILESIZE_EXCEEDED) {
        Say(out, "answer larger than " + std::to_string(p.max_bytes) + " bytes");
        return DATASELECT_REFUSED;
    }
    if (rc == CURLE_OPERATION_TIMEDOUT && status == 200) {
        /* A service that trickles is not asked again at once: the caller's next request will. */
        Say(out, "body too slow: cut off after " + std::to_string(t->body.size()) + " bytes");
        return DATASELECT_FAILED;
    }
    if (rc != CURLE_OK) {
        Say(out, std::string("no answer: ") + curl_easy_strerror(rc));
        *retry = true;
        return DATASELECT_FAILED;
    }
    if (status == 204 || status == 404) return DATASELECT_NODATA;
    if (status != 200) {
        Say(out, "HTTP status " + std::to_string(status));
        *retry = status >= 500;
        return DATASELECT_FAILED;
    }
    int outcome = dataselectCheckBody(t->body.data(), t->body.size(), query, out);
    out->status = (int) status;
    return outcome;
}

bool Pause(UINT32 ms, DATASELECT_CANCEL cancel, void *arg)
{
    UINT64 until = utilMonotonicMsec() + ms;
    while (utilMonotonicMsec() < until) {
        if (cancel != NULL && cancel(arg)) return false;
        struct timespec ts = {0, (long) kSliceMs * 1000000L};
        nanosleep(&ts, NULL);
    }
    return true;
}

}  // namespace

size_t dataselectQueryUrl(const char *url, const DATASELECT_QUERY *q, char *buf, size_t buflen)
{
    if (buf == NULL || buflen == 0) return 0;
    buf[0] = '\0';
    if (url == NULL || q == NULL || !CodeOk(q->net, 2, true) || !CodeOk(q->sta, 5, false) ||
        !CodeOk(q->loc, 2, true) || !CodeOk(q->chn, 3, false) || !(q->end > q->start) || q->start < 0 ||
        q->end > 1e11) {
        return 0;
    }
    std::string address = url;
    address += address.find('?') == std::string::npos ? "?" : "&";
    address += std::string("net=") + (q->net[0] ? q->net : "*") + "&sta=" + q->sta + "&loc=" +
               (q->loc[0] ? q->loc : "--") + "&cha=" + q->chn + "&starttime=" + IsoTime(q->start) +
               "&endtime=" + IsoTime(q->end);
    if (address.size() + 1 > buflen) return 0;
    memcpy(buf, address.c_str(), address.size() + 1);
    return address.size();
}

int dataselectFetch(const char *url, const DATASELECT_QUERY *query, const DATASELECT_PARAMS *params,
                    DATASELECT_CANCEL cancel, void *arg, DATASELECT_RESULT *out)
{
    memset(out, 0, sizeof(*out));
    DATASELECT_PARAMS p = DATASELECT_DEFAULT_PARAMS;
    if (params != NULL) p = *params;
    char address[4096];
    if (dataselectQueryUrl(url, query, address, sizeof address) == 0) {
        Say(out, "malformed query");
        return DATASELECT_REFUSED;
    }
    InitOnce();
    Transfer t;
    t.max_bytes = p.max_bytes;
    t.cancel = cancel;
    t.arg = arg;
    int outcome = DATASELECT_FAILED;
    for (UINT32 attempt = 0; attempt < (p.tries > 0 ? p.tries : 1); ++attempt) {
        if (attempt > 0 && !Pause(p.retry_pause_ms, cancel, arg)) {
            Say(out, "cancelled");
            return DATASELECT_CANCELLED;
        }
        bool retry = false;
        outcome = Try(address, query, p, &t, out, &retry);
        if (!retry) break;
    }
    if (outcome == DATASELECT_DATA) {
        out->body = (UINT8 *) malloc(t.body.size());
        if (out->body == NULL) {
            dataselectFreeResult(out);
            Say(out, "out of memory");
            return DATASELECT_FAILED;
        }
        memcpy(out->body, t.body.data(), t.body.size());
        out->len = t.body.size();
    }
    return outcome;
}
