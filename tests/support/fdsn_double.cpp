#include "fdsn_double.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace heli_test {

namespace {

bool SendAll(int fd, const void *data, size_t len)
{
    const char *p = static_cast<const char *>(data);
    while (len > 0) {
        ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        len -= (size_t) n;
    }
    return true;
}

/* The request head, read within a second. */
bool ReadHead(int fd, std::string *head)
{
    for (int waited = 0; waited < 1000 && head->find("\r\n\r\n") == std::string::npos;) {
        struct pollfd pfd = {fd, POLLIN, 0};
        int rc = poll(&pfd, 1, 20);
        if (rc <= 0) {
            waited += 20;
            continue;
        }
        char buf[1024];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        head->append(buf, (size_t) n);
        if (head->size() > 16384) return false;
    }
    return head->find("\r\n\r\n") != std::string::npos;
}

std::string Param(const std::string &query, const std::string &name)
{
    size_t at = 0;
    while (at < query.size()) {
        size_t end = query.find('&', at);
        if (end == std::string::npos) end = query.size();
        std::string pair = query.substr(at, end - at);
        if (pair.compare(0, name.size() + 1, name + "=") == 0) return pair.substr(name.size() + 1);
        at = end + 1;
    }
    return "";
}

double ParseTime(const std::string &text)
{
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    double sec = 0;
    if (sscanf(text.c_str(), "%d-%d-%dT%d:%d:%lf", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
               &tm.tm_min, &sec) != 6)
        return -1;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return (double) timegm(&tm) + sec;
}

void Answer(int fd, int status, const char *reason, const std::string &type, const std::string &body,
            bool length = true)
{
    char head[256];
    int n = snprintf(head, sizeof head, "HTTP/1.1 %d %s\r\nContent-Type: %s\r\n", status, reason, type.c_str());
    std::string text(head, (size_t) n);
    if (length) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    text += "Connection: close\r\n\r\n";
    text += body;
    SendAll(fd, text.data(), text.size());
}

}  // namespace

FdsnDouble::FdsnDouble()
{
    /* The clients under test, and the servers the test starts, reach the double directly
     * even where the environment names a proxy for the machine's HTTP traffic. */
    static const bool direct = setenv("no_proxy", "127.0.0.1", 1) == 0;
    (void)direct;
    listener_ = ListenLoopback(0, 0, 64);
    if (listener_ < 0) return;
    port_ = BoundPort(listener_);
    acceptor_ = std::thread([this] { Accept(); });
}

FdsnDouble::~FdsnDouble()
{
    stopping_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    for (std::thread &t : handlers_) t.join();
    if (listener_ >= 0) close(listener_);
}

void FdsnDouble::Accept()
{
    while (!stopping_) {
        int fd = AcceptWithin(listener_, 20);
        if (fd >= 0) handlers_.emplace_back([this, fd] { Serve(fd); });
    }
}

std::string FdsnDouble::Url() const
{
    return "http://127.0.0.1:" + std::to_string(Port()) + "/fdsnws/dataselect/1/query";
}

void FdsnDouble::Add(const std::string &stream, const std::vector<uint8_t> &record, double start, double end)
{
    std::lock_guard<std::mutex> lock(mutex_);
    records_[stream].push_back({record, start, end});
}

void FdsnDouble::SetFault(Fault fault, int count, int status, int slow_ms)
{
    std::lock_guard<std::mutex> lock(mutex_);
    fault_ = fault;
    fault_count_ = count;
    fault_status_ = status;
    slow_ms_ = slow_ms;
}

std::vector<std::string> FdsnDouble::Queries() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return queries_;
}

void FdsnDouble::Serve(int fd)
{
    std::string head;
    if (!ReadHead(fd, &head)) {
        close(fd);
        return;
    }
    std::string line = head.substr(0, head.find("\r\n"));
    size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    std::string target = sp1 == std::string::npos ? "" : line.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t q = target.find('?');
    std::string path = target.substr(0, q), query = q == std::string::npos ? "" : target.substr(q + 1);
    if (line.compare(0, 4, "GET ") != 0 || path != "/fdsnws/dataselect/1/query") {
        Answer(fd, 400, "Bad Request", "text/plain", "bad request\n");
        close(fd);
        return;
    }
    std::string loc = Param(query, "loc");
    if (loc == "--") loc = "";
    std::string stream = Param(query, "net") + "." + Param(query, "sta") + "." + loc + "." + Param(query, "cha");
    double t0 = ParseTime(Param(query, "starttime")), t1 = ParseTime(Param(query, "endtime"));

    Fault fault;
    int status, slow;
    std::string body;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queries_.push_back(query);
        fault = fault_;
        status = fault_status_;
        slow = slow_ms_;
        if (fault_ != Fault::None && fault_count_ > 0 && --fault_count_ == 0) fault_ = Fault::None;
        for (const auto &[name, list] : records_) {
            bool match = name == stream;
            if (!match && stream.compare(0, 2, "*.") == 0)
                match = name.substr(name.find('.')) == stream.substr(1);
            if (fault == Fault::OtherStream) match = !match && body.empty();
            if (!match) continue;
            for (const Held &h : list) {
                bool take = fault == Fault::OtherStream     ? body.empty()
                            : fault == Fault::OutsideWindow ? h.end < t0
                                                            : h.end > t0 && h.start < t1;
                if (take) body.append(h.record.begin(), h.record.end());
            }
        }
    }
    switch (fault) {
      case Fault::Status:
        Answer(fd, status, "Error", "text/plain", "Error " + std::to_string(status) + ": the service failed\n");
        break;
      case Fault::Html:
        Answer(fd, 200, "OK", "text/html", "<!DOCTYPE html><html><body><h1>Maintenance</h1>" + std::string(600, ' ') + "</body></html>\n");
        break;
      case Fault::CutBody:
        if (body.size() > 700) body.resize(body.size() - 300);
        Answer(fd, 200, "OK", "application/vnd.fdsn.mseed", body, false);
        break;
      case Fault::SlowBody: {
        std::string text = "HTTP/1.1 200 OK\r\nContent-Type: application/vnd.fdsn.mseed\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
        SendAll(fd, text.data(), text.size());
        for (size_t i = 0; i < body.size() && !stopping_; ++i) {
            if (!SendAll(fd, &body[i], 1)) break;
            for (int w = 0; w < slow && !stopping_; w += 20)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        break;
      }
      default:
        if (body.empty())
            Answer(fd, 204, "No Content", "text/plain", "");
        else
            Answer(fd, 200, "OK", "application/vnd.fdsn.mseed", body);
    }
    close(fd);
}

}  // namespace heli_test
