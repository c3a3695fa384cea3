/* A SeedLink (version 3) server for the tests, on loopback: it holds the packets of its
 * stations in order of their sequence numbers (a test adds them as they would arrive) and
 * serves one client at a time: HELLO, STATION, SELECT (LLCCC.T or CCC.T, with ?), DATA
 * [n [time]] (from packet n on; without n from the next packet added), END, INFO (one
 * SLINFO packet), BYE. Multi-station mode, or uni-station mode (an old version in HELLO,
 * ERROR to STATION, DATA starts the stream of every station). Stopping it is a crash seen
 * from the client: connections are cut; Start again on the same port to bring it back with
 * the packets it held.
 *
 * Faults: Answer() replaces the answer to a command word; Transform() replaces the bytes of
 * each packet sent (and may leave the server silent after them, a stall). */
#ifndef HELI_TEST_SEEDLINK_DOUBLE_H
#define HELI_TEST_SEEDLINK_DOUBLE_H

#include <stdint.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "loopback.h"

namespace heli_test {

class SeedLinkDouble {
public:
    struct Out {
        std::vector<uint8_t> bytes;
        bool then_silent = false;   /* send nothing more on this connection */
    };
    /* packet index on this connection (from 0), the 520 bytes that would go out. */
    using Transform = std::function<Out(int index, const std::vector<uint8_t> &packet)>;

    explicit SeedLinkDouble(bool multi = true);
    ~SeedLinkDouble();
    SeedLinkDouble(const SeedLinkDouble &) = delete;
    SeedLinkDouble &operator=(const SeedLinkDouble &) = delete;

    /* Listens on `port` (0: a free one); false when it cannot. */
    bool Start(int port = 0);
    /* Cuts every connection and stops listening; the packets are kept. */
    void Stop();
    int Port() const { return port_; }

    /* A packet of the station NET.STA with this sequence number and 512-byte record. */
    void Add(const std::string &net, const std::string &sta, uint32_t seqno,
             const std::vector<uint8_t> &record);
    /* Packets with a sequence number below `seqno` are no longer held (a ring buffer). */
    void Forget(const std::string &net, const std::string &sta, uint32_t seqno);

    void Answer(const std::string &word, const std::string &answer);
    void SetTransform(Transform transform);

    /* Every command line received, over all connections. */
    std::vector<std::string> Commands() const;
    int Connections() const;

private:
    struct Packet {
        uint32_t seqno;
        std::vector<uint8_t> record;
    };
    struct Selection {
        std::string key;                 /* NET.STA; "" in uni-station mode: all */
        std::vector<std::string> patterns;
        bool from_given = false;
        uint32_t from = 0;
        size_t next = 0;                 /* index into the station's packets */
    };
    void Serve(int fd);
    bool Handshake(int fd, std::vector<Selection> *selections, std::string *pending);
    bool Stream(int fd, std::vector<Selection> *selections, std::string *pending);
    std::string AnswerTo(const std::string &word, const std::string &normal);
    static size_t FirstFrom(const std::vector<Packet> &list, uint32_t n);
    static bool Selected(const Selection &s, const std::vector<uint8_t> &record);

    bool multi_;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::unique_ptr<LoopbackServer> server_;
    mutable std::mutex mutex_;
    std::map<std::string, std::vector<Packet>> packets_;
    std::map<std::string, std::string> answers_;
    Transform transform_;
    std::vector<std::string> commands_;
    int connections_ = 0;
};

}  // namespace heli_test

#endif /* HELI_TEST_SEEDLINK_DOUBLE_H */
