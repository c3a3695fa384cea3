#include "lobby.h"

#include <arpa/inet.h>
#include <errno.h>
#include <math.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "clock.h"
#include "link.h"
#include "ruve.h"

namespace {

/* The longest first frame a client may send: a handshake of the largest payload the server
 * takes, with the longest signature. */
constexpr size_t kFirstFrameMax = RUVE_FRAME_OVERHEAD + TAVSERVER_MAX_CLIENT_PAYLOAD + RUVE_MAXSIGLEN;

VOID SetLowWater(int sd, int bytes)
{
    setsockopt(sd, SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof(bytes));
}

}  // namespace

std::string DottedAddress(in_addr_t addr)
{
    char text[INET_ADDRSTRLEN] = "?";
    struct in_addr in = {addr};
    inet_ntop(AF_INET, &in, text, sizeof(text));
    return text;
}

VOID ThrottledLog::Say(const std::string &text)
{
    double now = MonoMs();
    if (now < next_) {
        ++left_out_;
        return;
    }
    if (left_out_ > 0) {
        logioMsg(lp_, level_, "%s (and %lu more like it)", text.c_str(), (unsigned long) left_out_);
    } else {
        logioMsg(lp_, level_, "%s", text.c_str());
    }
    left_out_ = 0;
    next_ = now + 1000.0;
}

FirstFrame LookAtFirstFrame(int sd)
{
    UINT8 bytes[kFirstFrameMax];
    ssize_t n = recv(sd, bytes, sizeof(bytes), MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return FirstFrame::Gone;
    if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? FirstFrame::Waiting
                                                                                  : FirstFrame::Gone;
    if (ruveFrameComplete(bytes, (UINT32) n, TAVSERVER_MAX_CLIENT_PAYLOAD) != 0) return FirstFrame::Ready;
    SetLowWater(sd, (int) n + 1);
    return FirstFrame::Waiting;
}

VOID ReleaseFirstFrameWatch(int sd)
{
    SetLowWater(sd, 1);
}

Lobby::~Lobby()
{
    for (const Entry &e : entries_) close(e.sd);
}

VOID Lobby::CutOldest(in_addr_t addr, BOOL same_address)
{
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (same_address && it->peer.sin_addr.s_addr != addr) continue;
        Entry cut = *it;
        entries_.erase(it);
        drop_(cut, FALSE);
        return;
    }
}

VOID Lobby::Enter(const Entry &entry)
{
    in_addr_t addr = entry.peer.sin_addr.s_addr;
    size_t same = (size_t) std::count_if(entries_.begin(), entries_.end(),
                                         [addr](const Entry &e) { return e.peer.sin_addr.s_addr == addr; });
    if (same >= per_address_) {
        CutOldest(addr, TRUE);
    } else if (entries_.size() >= total_) {
        CutOldest(addr, FALSE);
    }
    entries_.push_back(entry);
}

VOID Lobby::AddPolls(std::vector<struct pollfd> *pfds) const
{
    for (const Entry &e : entries_) pfds->push_back({e.sd, (short) (POLLIN | POLLRDHUP), 0});
}

VOID Lobby::Service(const std::vector<struct pollfd> &pfds, size_t first,
                    const std::function<void(const Entry &)> &ready)
{
    double now = MonoMs();
    std::deque<Entry> kept;
    std::vector<Entry> promoted;
    /* The waits line up with the entries as they were before this pass. */
    for (size_t i = 0; i < entries_.size(); ++i) {
        const Entry &e = entries_[i];
        const struct pollfd *pfd = first + i < pfds.size() && pfds[first + i].fd == e.sd ? &pfds[first + i] : NULL;
        if (pfd != NULL && pfd->revents != 0) {
            FirstFrame state = LookAtFirstFrame(e.sd);
            if (state == FirstFrame::Ready) {
                promoted.push_back(e);
                continue;
            }
            if (state == FirstFrame::Gone || (pfd->revents & (POLLRDHUP | POLLHUP | POLLERR))) {
                logioMsg(lp_, LOG_DEBUG, "pid?@%s: no handshake (connection lost)", DottedAddress(e.peer.sin_addr.s_addr).c_str());
                close(e.sd);
                continue;
            }
        }
        if (now - e.accepted >= wait_ms_) {
            drop_(e, TRUE);
            continue;
        }
        kept.push_back(e);
    }
    entries_.swap(kept);
    for (const Entry &e : promoted) ready(e);
}

int Lobby::NextDueMs(int most) const
{
    if (entries_.empty()) return most;
    double left = entries_.front().accepted + wait_ms_ - MonoMs();
    return (int) std::clamp(ceil(left), 0.0, (double) most);
}
