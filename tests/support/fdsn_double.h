/* An FDSN dataselect service for the tests, on loopback: GET /fdsnws/dataselect/1/query
 * with net, sta, loc, cha, starttime and endtime answers the records it holds of that
 * stream that overlap the window (200, miniSEED), or 204 when it holds none; one request
 * per connection, each in a thread of its own. A fault, when set, shapes the next answers instead: a status, an HTML
 * page, a body cut inside a record, a slow body, records of another stream, records
 * outside the window. */
#ifndef HELI_TEST_FDSN_DOUBLE_H
#define HELI_TEST_FDSN_DOUBLE_H

#include <stdint.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"

namespace heli_test {

class FdsnDouble {
public:
    enum class Fault { None, Status, Html, CutBody, SlowBody, OtherStream, OutsideWindow };

    FdsnDouble();
    ~FdsnDouble();
    FdsnDouble(const FdsnDouble &) = delete;
    FdsnDouble &operator=(const FdsnDouble &) = delete;

    bool ok() const { return listener_ >= 0; }
    int Port() const { return port_; }
    /* The query address, http://127.0.0.1:PORT/fdsnws/dataselect/1/query. */
    std::string Url() const;

    /* A record of NET.STA.LOC.CHA (blank location as ""), with its time span. */
    void Add(const std::string &stream, const std::vector<uint8_t> &record, double start, double end);
    /* The next `count` answers (0: all) follow the fault; `status` for Fault::Status,
     * `slow_ms` the pause between bytes of a slow body. */
    void SetFault(Fault fault, int count = 0, int status = 500, int slow_ms = 200);

    /* Query strings received, in order. */
    std::vector<std::string> Queries() const;

private:
    struct Held {
        std::vector<uint8_t> record;
        double start, end;
    };
    void Serve(int fd);
    void Accept();

    mutable std::mutex mutex_;
    std::map<std::string, std::vector<Held>> records_;
    std::vector<std::string> queries_;
    Fault fault_ = Fault::None;
    int fault_count_ = 0;
    int fault_status_ = 500;
    int slow_ms_ = 200;
    std::atomic<bool> stopping_{false};
    int listener_ = -1;
    int port_ = -1;
    std::thread acceptor_;
    std::vector<std::thread> handlers_;   /* one per connection, joined at the end */
};

}  // namespace heli_test

#endif /* HELI_TEST_FDSN_DOUBLE_H */
