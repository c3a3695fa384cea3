#include "seedlink_double.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace heli_test {

namespace {

constexpr int kSliceMs = 10;

bool SendAll(int fd, const void *data, size_t len)
{
    const char *p = static_cast<const char *>(data);
    while (len > 0) {
        ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            struct pollfd pfd = {fd, POLLOUT, 0};
            poll(&pfd, 1, kSliceMs);
            continue;
        }
        if (n <= 0) return false;
        p += n;
        len -= (size_t) n;
    }
    return true;
}

bool SendLine(int fd, const std::string &line)
{
    std::string text = line + "\r\n";
    return SendAll(fd, text.data(), text.size());
}

/* Reads what is there within `msec`: false when the client has gone. */
bool ReadSome(int fd, std::string *pending, int msec)
{
    struct pollfd pfd = {fd, POLLIN, 0};
    int rc = poll(&pfd, 1, msec);
    if (rc < 0) return errno == EINTR;
    if (rc == 0) return true;
    char buf[512];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending->append(buf, (size_t) n);
    return true;
}

/* The next command line of `pending` (CR, LF or both end it; empty lines are skipped). */
bool NextLine(std::string *pending, std::string *line)
{
    for (;;) {
        size_t end = pending->find_first_of("\r\n");
        if (end == std::string::npos) return false;
        *line = pending->substr(0, end);
        pending->erase(0, end + 1);
        if (!line->empty()) return true;
    }
}

std::string Field(const std::vector<uint8_t> &record, size_t at, size_t len)
{
    std::string s(record.begin() + (long) at, record.begin() + (long) (at + len));
    return s;
}

bool PatternMatch(const std::string &pattern, const std::string &text)
{
    if (pattern.size() != text.size()) return false;
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '?' && pattern[i] != text[i]) return false;
    }
    return true;
}

std::string Word(const std::string &line, size_t n)
{
    size_t at = 0;
    for (size_t i = 0;; ++i) {
        while (at < line.size() && line[at] == ' ') ++at;
        size_t end = line.find(' ', at);
        if (end == std::string::npos) end = line.size();
        if (i == n) return line.substr(at, end - at);
        if (end >= line.size()) return "";
        at = end;
    }
}

std::vector<uint8_t> InfoPacket()
{
    std::vector<uint8_t> packet(520, ' ');
    memcpy(packet.data(), "SLINFO  ", 8);
    return packet;
}

}  // namespace

/* Packet n, or the first after n in the 24-bit order when n is no longer held. */
size_t SeedLinkDouble::FirstFrom(const std::vector<Packet> &list, uint32_t n)
{
    for (size_t i = 0; i < list.size(); ++i) {
        if (list[i].seqno == n) return i;
    }
    for (size_t i = 0; i < list.size(); ++i) {
        uint32_t ahead = (list[i].seqno - n) & 0xFFFFFF;
        if (ahead > 0 && ahead < 0x800000) return i;
    }
    return list.size();
}

SeedLinkDouble::SeedLinkDouble(bool multi) : multi_(multi) {}

SeedLinkDouble::~SeedLinkDouble()
{
    Stop();
}

bool SeedLinkDouble::Start(int port)
{
    Stop();
    stopping_ = false;
    server_ = std::make_unique<LoopbackServer>([this](int fd, int) { Serve(fd); }, 0, port);
    if (!server_->ok()) {
        server_.reset();
        return false;
    }
    port_ = server_->Port();
    return true;
}

void SeedLinkDouble::Stop()
{
    stopping_ = true;
    server_.reset();
}

void SeedLinkDouble::Add(const std::string &net, const std::string &sta, uint32_t seqno,
                         const std::vector<uint8_t> &record)
{
    std::lock_guard<std::mutex> lock(mutex_);
    packets_[net + "." + sta].push_back({seqno, record});
}

void SeedLinkDouble::Forget(const std::string &net, const std::string &sta, uint32_t seqno)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto &list = packets_[net + "." + sta];
    list.erase(std::remove_if(list.begin(), list.end(),
                              [seqno](const Packet &p) { return p.seqno < seqno; }),
               list.end());
}

void SeedLinkDouble::Answer(const std::string &word, const std::string &answer)
{
    std::lock_guard<std::mutex> lock(mutex_);
    answers_[word] = answer;
}

void SeedLinkDouble::SetTransform(Transform transform)
{
    std::lock_guard<std::mutex> lock(mutex_);
    transform_ = std::move(transform);
}

std::vector<std::string> SeedLinkDouble::Commands() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_;
}

int SeedLinkDouble::Connections() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_;
}

std::string SeedLinkDouble::AnswerTo(const std::string &word, const std::string &normal)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = answers_.find(word);
    return it == answers_.end() ? normal : it->second;
}

bool SeedLinkDouble::Selected(const Selection &s, const std::vector<uint8_t> &record)
{
    if (s.patterns.empty()) return true;
    std::string loc = Field(record, 13, 2), chn = Field(record, 15, 3);
    for (const std::string &full : s.patterns) {
        std::string p = full.substr(0, full.find('.'));
        if (p.size() == 5 && PatternMatch(p.substr(0, 2), loc) && PatternMatch(p.substr(2), chn))
            return true;
        if (p.size() == 3 && PatternMatch(p, chn)) return true;
    }
    return false;
}

void SeedLinkDouble::Serve(int fd)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++connections_;
    }
    std::vector<Selection> selections;
    std::string pending;
    if (Handshake(fd, &selections, &pending)) Stream(fd, &selections, &pending);
    close(fd);
}

bool SeedLinkDouble::Handshake(int fd, std::vector<Selection> *selections, std::string *pending)
{
    Selection uni;
    Selection *current = multi_ ? nullptr : &uni;
    while (!stopping_) {
        std::string line;
        if (!NextLine(pending, &line)) {
            if (!ReadSome(fd, pending, kSliceMs)) return false;
            continue;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            commands_.push_back(line);
        }
        std::string word = Word(line, 0);
        for (char &c : word) c = (char) toupper((unsigned char) c);
        if (word == "HELLO") {
            std::string id = multi_ ? "SeedLink v3.1 (test double) :: SLPROTO:3.1" : "SeedLink v2.0 (test double)";
            if (!SendLine(fd, AnswerTo("HELLO", id)) || !SendLine(fd, "loopback test double")) return false;
        } else if (word == "STATION") {
            std::string answer = AnswerTo("STATION", multi_ ? "OK" : "ERROR");
            if (!SendLine(fd, answer)) return false;
            if (answer == "OK") {
                selections->push_back(Selection{Word(line, 2) + "." + Word(line, 1), {}, false, 0, 0});
                current = &selections->back();
            }
        } else if (word == "SELECT") {
            std::string answer = AnswerTo("SELECT", current != nullptr ? "OK" : "ERROR");
            if (answer == "OK" && current != nullptr) current->patterns.push_back(Word(line, 1));
            if (!SendLine(fd, answer)) return false;
        } else if (word == "DATA") {
            std::string n = Word(line, 1);
            std::string answer = AnswerTo("DATA", current != nullptr ? "OK" : "ERROR");
            if (current != nullptr && answer == "OK") {
                current->from_given = !n.empty();
                current->from = (uint32_t) strtoul(n.c_str(), nullptr, 16);
            }
            if (!multi_) {
                if (answer != "OK") return SendLine(fd, answer) && false;
                selections->push_back(uni);
                return true;
            }
            if (!SendLine(fd, answer)) return false;
            if (answer != "OK" && !selections->empty() && current == &selections->back())
                selections->pop_back();
            current = nullptr;
        } else if (word == "END") {
            return multi_;
        } else if (word == "BYE") {
            return false;
        } else if (word == "INFO") {
            std::vector<uint8_t> info = InfoPacket();
            if (!SendAll(fd, info.data(), info.size())) return false;
        } else {
            if (!SendLine(fd, "ERROR")) return false;
        }
    }
    return false;
}

bool SeedLinkDouble::Stream(int fd, std::vector<Selection> *selections, std::string *pending)
{
    /* Where each selection starts: at its packet n, or after the packets held now. */
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (Selection &s : *selections) {
            if (s.key.empty()) continue;
            const std::vector<Packet> &list = packets_[s.key];
            s.next = s.from_given ? FirstFrom(list, s.from) : list.size();
        }
    }
    /* Uni-station: every station the server holds, as one; stations that appear later
     * are new, so they start with their first packet. */
    Selection all;
    bool uni = !multi_ && !selections->empty();
    if (uni) {
        all = selections->front();
        selections->clear();
    }
    bool first_pass = true;
    int index = 0;
    bool silent = false;
    while (!stopping_) {
        if (uni) {
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto &[key, list] : packets_) {
                bool known = false;
                for (const Selection &s : *selections) known |= s.key == key;
                if (known) continue;
                Selection s = all;
                s.key = key;
                s.next = !first_pass ? 0 : all.from_given ? FirstFrom(list, all.from) : list.size();
                selections->push_back(s);
            }
            first_pass = false;
        }
        bool sent = false;
        for (Selection &s : *selections) {
            std::vector<uint8_t> packet;
            Transform transform;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                const std::vector<Packet> &list = packets_[s.key];
                while (s.next < list.size() && !Selected(s, list[s.next].record)) ++s.next;
                if (s.next >= list.size()) continue;
                char header[16];
                snprintf(header, sizeof header, "SL%06X", list[s.next].seqno & 0xFFFFFF);
                packet.assign(header, header + 8);
                packet.insert(packet.end(), list[s.next].record.begin(), list[s.next].record.end());
                ++s.next;
                transform = transform_;
            }
            if (silent) continue;
            Out out{packet, false};
            if (transform) out = transform(index, packet);
            ++index;
            if (!SendAll(fd, out.bytes.data(), out.bytes.size())) return false;
            silent = out.then_silent;
            sent = true;
        }
        if (sent) continue;
        if (!ReadSome(fd, pending, kSliceMs)) return false;
        std::string line;
        while (NextLine(pending, &line)) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                commands_.push_back(line);
            }
            if (line.rfind("BYE", 0) == 0) return false;
            if (line.rfind("INFO", 0) == 0 && !silent) {
                std::vector<uint8_t> info = InfoPacket();
                if (!SendAll(fd, info.data(), info.size())) return false;
            }
        }
    }
    return false;
}

}  // namespace heli_test
