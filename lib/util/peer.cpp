/* IPv4 socket helpers: host name resolution, non-blocking mode, closing, and naming the
 * peer of a connected socket. A numeric host never goes to the resolver, and a reverse
 * lookup never waits longer than UTIL_PEER_NAME_WAIT_MSEC: a resolver that does not answer
 * costs a caller that bound, not the resolver's own time-outs. */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util.h"

namespace {

const size_t WorkAreaStart = 1024;
const size_t WorkAreaMax = 65536;
const char PeerFailed[] = "<util_getpeer failed>";
/* Reverse lookups left running after their caller stopped waiting; past this many, callers
 * get the numeric address at once rather than another thread stuck in the resolver. */
const int MaxLookupsInFlight = 4;
std::atomic<int> lookups_in_flight{0};

/* Runs one reentrant resolver call with a work area that starts at 1024 bytes and grows
 * while the resolver reports it too small, so a host with many addresses still resolves.
 * Returns the entry (living in `entry` and `work`) or null. */
template <typename Lookup>
struct hostent *Resolve(Lookup lookup, struct hostent *entry, std::vector<char> &work)
{
    for (size_t size = WorkAreaStart; size <= WorkAreaMax; size *= 2) {
        work.assign(size, 0);
        struct hostent *result = NULL;
        int herr = 0;
        int rc = lookup(entry, work.data(), work.size(), &result, &herr);
        if (rc == ERANGE) continue;
        return (rc == 0) ? result : NULL;
    }
    return NULL;
}

struct hostent *ByName(const char *host, struct hostent *entry, std::vector<char> &work)
{
    return Resolve([host](struct hostent *e, char *buf, size_t len, struct hostent **res, int *herr) {
        return gethostbyname_r(host, e, buf, len, res, herr);
    }, entry, work);
}

struct hostent *ByAddr(const struct in_addr *addr, struct hostent *entry, std::vector<char> &work)
{
    return Resolve([addr](struct hostent *e, char *buf, size_t len, struct hostent **res, int *herr) {
        return gethostbyaddr_r(addr, sizeof *addr, AF_INET, e, buf, len, res, herr);
    }, entry, work);
}

/* `host` is `domain` or a name under it, in any case, with or without the final dot. */
bool InSpecialDomain(const char *host, const char *domain)
{
    std::string name(host);
    if (!name.empty() && name.back() == '.') name.pop_back();
    size_t dlen = strlen(domain);
    if (name.size() < dlen || strcasecmp(name.c_str() + name.size() - dlen, domain) != 0) return false;
    return name.size() == dlen || name[name.size() - dlen - 1] == '.';
}

bool PeerOf(int sd, struct sockaddr_in *peer)
{
    socklen_t len = sizeof *peer;
    memset(peer, 0, sizeof *peer);
    if (getpeername(sd, (struct sockaddr *) peer, &len) != 0) return false;
    return peer->sin_family == AF_INET;
}

/* One reverse lookup, shared between the thread that runs it and the caller that waits for
 * it: whichever lets go last frees it. */
struct Lookup {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    std::string name;
};

VOID RunLookup(std::shared_ptr<Lookup> lookup, struct in_addr addr)
{
    /* The resolver's work area is this thread's own, apart from the text handed back. */
    struct hostent entry;
    std::vector<char> work;
    struct hostent *found = ByAddr(&addr, &entry, work);
    std::string name = (found != NULL && found->h_name != NULL) ? found->h_name : "";
    {
        std::lock_guard<std::mutex> hold(lookup->mutex);
        lookup->name = name;
        lookup->done = true;
    }
    lookup->done_cv.notify_all();
    lookups_in_flight.fetch_sub(1);
}

/* The host name of `addr` if the resolver gives one within `msec`, otherwise empty. The lookup
 * runs on a thread of its own, which the caller leaves behind when the time is up. */
std::string NameWithin(struct in_addr addr, UINT32 msec)
{
    if (lookups_in_flight.fetch_add(1) >= MaxLookupsInFlight) {
        lookups_in_flight.fetch_sub(1);
        return "";
    }
    auto lookup = std::make_shared<Lookup>();
    try {
        std::thread(RunLookup, lookup, addr).detach();
    } catch (const std::exception &) {
        lookups_in_flight.fetch_sub(1);
        return "";
    }
    std::unique_lock<std::mutex> hold(lookup->mutex);
    lookup->done_cv.wait_for(hold, std::chrono::milliseconds(msec), [&] { return lookup->done; });
    return lookup->done ? lookup->name : "";
}

} // namespace

BOOL utilSetHostAddr(struct sockaddr_in *in_addr, const char *host, int port)
{
    memset(in_addr, 0, sizeof *in_addr);
    in_addr->sin_family = AF_INET;
    in_addr->sin_port = htons((UINT16) port);
    if (host == NULL) {
        in_addr->sin_addr.s_addr = htonl(INADDR_ANY);
        return TRUE;
    }
    /* An address written as numbers needs no resolver, and neither do the names set aside
     * for the loopback and for names that never resolve (RFC 6761). */
    if (inet_aton(host, &in_addr->sin_addr) != 0) return TRUE;
    if (InSpecialDomain(host, "localhost")) {
        in_addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return TRUE;
    }
    if (InSpecialDomain(host, "invalid")) {
        errno = ENOENT;
        return FALSE;
    }

    struct hostent entry;
    std::vector<char> work;
    struct hostent *found = ByName(host, &entry, work);
    if (found == NULL || found->h_addrtype != AF_INET || found->h_length != sizeof(struct in_addr)
        || found->h_addr_list == NULL || found->h_addr_list[0] == NULL) {
        errno = ENOENT;
        return FALSE;
    }
    memcpy(&in_addr->sin_addr, found->h_addr_list[0], sizeof(struct in_addr));
    return TRUE;
}

VOID utilSetNonBlockingSocket(int sd)
{
    fcntl(sd, F_SETFL, O_NONBLOCK);
}

int utilCloseSocket(int sd)
{
    if (sd != -1) close(sd);
    return -1;
}

char *utilPeerAddr(int sd, char *buf, size_t buflen)
{
    struct sockaddr_in peer;
    if (buf == NULL || buflen < INET_ADDRSTRLEN || !PeerOf(sd, &peer)) return NULL;
    if (inet_ntop(AF_INET, &peer.sin_addr, buf, (socklen_t) buflen) == NULL) return NULL;
    return buf;
}

char *utilPeerName(int sd, char *buf, size_t buflen)
{
    struct sockaddr_in peer;
    if (buf == NULL || buflen < 1024 || !PeerOf(sd, &peer)) return NULL;
    std::string name = NameWithin(peer.sin_addr, UTIL_PEER_NAME_WAIT_MSEC);
    if (!name.empty()) {
        snprintf(buf, buflen, "%s", name.c_str());
    } else if (inet_ntop(AF_INET, &peer.sin_addr, buf, (socklen_t) buflen) == NULL) {
        return NULL;
    }
    return buf;
}

int utilPeerPort(int sd)
{
    struct sockaddr_in peer;
    if (!PeerOf(sd, &peer)) return -1;
    return ntohs(peer.sin_port);
}

char *util_peer(int sd, char *buf, size_t buflen)
{
    if (buf == NULL || buflen < sizeof PeerFailed) return NULL;
    snprintf(buf, buflen, "%s", PeerFailed);
    return utilPeerName(sd, buf, buflen);
}
