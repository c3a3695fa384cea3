/* Command line of the data server. */
#include <errno.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "options.h"
#include "source.h"
#include "seedlink.h"
#include "util.h"

namespace {

/* The options that take a value, so that an unknown one last on the line is named as such. */
const char *const kValueOptions[] = {
    "--address", "--port", "--rate", "--streams", "--span", "--now", "--packet", "--heartbeat",
    "--flush", "--max-clients", "--max-per-address", "--max-pending-per-address",
    "--max-connect-rate", "--write-timeout", "--max-entries", "--idle-timeout", "--fault",
    "--fault-connections", "--mseed", "--sds", "--network", "--seedlink", "--seedlink-streams",
    "--seedlink-state", "--fdsn", "--fdsn-wait", "--log"};

bool TakesValue(const std::string &name)
{
    for (const char *option : kValueOptions)
        if (name == option)
            return true;
    return false;
}

const char kUsage[] =
    "usage: tavserver [options]\n"
    "  --address ADDR          listen on this IPv4 address (default 127.0.0.1)\n"
    "  --port N                listen on this port, 0 for any free one (default 39136)\n"
    "  --rate R                samples per second of the streams (default 40)\n"
    "  --streams SPEC          streams that \"*\" expands to, joined by \"+\"\n"
    "                          (default syn.bhz.00+syn.bhn.00+syn.bhe.00)\n"
    "  --span SECONDS          length of the disk loop (default 2592000, 30 days)\n"
    "  --now TIME              start the clock at TIME (seconds since 1970 or\n"
    "                          yyyy:ddd-hh:mm:ss) instead of the wall clock\n"
    "  --packet N              samples per packet (default 1000)\n"
    "  --heartbeat MS          heartbeat after MS with nothing sent (default 10000)\n"
    "  --flush MS              real time: longest wait of a part packet (default 1000)\n"
    "  --max-clients N         clients served at once (default 64)\n"
    "  --max-per-address N     clients served at once from one address (default 32)\n"
    "  --max-pending-per-address N\n"
    "                          connections of one address waiting for their handshake\n"
    "                          (default 8); past it a newcomer takes the place of the\n"
    "                          one waiting longest\n"
    "  --max-connect-rate N    connections of one address a second; those past it are\n"
    "                          refused unless their handshake comes within 100 ms\n"
    "                          (default 100)\n"
    "  --max-entries N         entries of one request (default 256)\n"
    "  --idle-timeout MS       time allowed for the handshake and a request (default 10000)\n"
    "  --write-timeout MS      longest a frame may take to leave: a client that does not\n"
    "                          read is dropped after this (default 30000)\n"
    "  --fault SPEC            inject a fault on the first data connections:\n"
    "                          alert:CAUSE:K  close:K  malformed:K  badtag:K\n"
    "                          stall:K[:MS]  trickle:K[:MS[:BYTES]]  (K packets first)\n"
    "  --fault-connections N   connections that get the fault (default 1)\n"
    "  --mseed PATH            serve the miniSEED files of PATH (a file or a folder,\n"
    "                          searched recursively; may be repeated) in place of the\n"
    "                          synthetic streams\n"
    "  --sds ROOT              serve the miniSEED day files of the SDS tree at ROOT\n"
    "                          (YEAR/NET/STA/CHAN.TYPE/NET.STA.LOC.CHAN.TYPE.YEAR.DAY),\n"
    "                          read as requests ask for them and as they grow\n"
    "  --network NET           with --sds: serve network NET only (for stations of two\n"
    "                          networks with one code)\n"
    "  --seedlink HOST[:PORT]  with --sds: write the records of a SeedLink server (port\n"
    "                          18000 unless given) into ROOT as they arrive, and serve them\n"
    "  --seedlink-streams LIST the streams of the feed, NET.STA.LOC.CHA joined by \",\"\n"
    "                          (? and * in location and channel; a blank location as --\n"
    "                          or nothing)\n"
    "  --seedlink-state FILE   where the feed keeps the last sequence number of each\n"
    "                          station (default ROOT/.seedlink-state)\n"
    "  --fdsn URL              with --sds: fetch what ROOT lacks of a requested window from\n"
    "                          this FDSN dataselect query address, write it into ROOT,\n"
    "                          then serve\n"
    "  --fdsn-wait MS          longest a request waits for its fetches (default 20000);\n"
    "                          what comes later is there for the next request\n"
    "  --log SPEC              log destination (default stderr)\n"
    "  --debug                 log debug messages too\n"
    "  --help                  this text\n"
    "  --version               the program's version\n";

/* Whole decimal number within [lo, hi]. */
BOOL ParseUnsigned(const char *text, unsigned long lo, unsigned long hi, UINT32 *out)
{
    if (text == NULL || *text == '\0' || *text == '-' || *text == '+') return FALSE;
    char *end = NULL;
    errno = 0;
    unsigned long value = strtoul(text, &end, 10);
    if (errno != 0 || *end != '\0' || value < lo || value > hi) return FALSE;
    *out = (UINT32) value;
    return TRUE;
}

BOOL ParseReal(const char *text, double *out)
{
    if (text == NULL || *text == '\0') return FALSE;
    char *end = NULL;
    errno = 0;
    double value = strtod(text, &end);
    if (errno != 0 || *end != '\0' || !isfinite(value)) return FALSE;
    *out = value;
    return TRUE;
}

std::vector<std::string> SplitColons(const char *text)
{
    std::vector<std::string> parts;
    std::string part;
    for (const char *c = text; *c; ++c) {
        if (*c == ':') {
            parts.push_back(part);
            part.clear();
        } else {
            part += *c;
        }
    }
    parts.push_back(part);
    return parts;
}

/* HOST, HOST:PORT or [ADDRESS]:PORT. */
BOOL ParseHostPort(const std::string &text, std::string *host, int *port)
{
    std::string h = text, p;
    if (!text.empty() && text[0] == '[') {
        size_t close = text.find(']');
        if (close == std::string::npos) return FALSE;
        h = text.substr(1, close - 1);
        if (close + 1 < text.size()) {
            if (text[close + 1] != ':') return FALSE;
            p = text.substr(close + 2);
        }
    } else if (text.find(':') != std::string::npos) {
        size_t colon = text.rfind(':');
        h = text.substr(0, colon);
        p = text.substr(colon + 1);
        if (h.find(':') != std::string::npos) return FALSE;
    }
    UINT32 n = SEEDLINK_DEFAULT_PORT;
    if (h.empty() || (text.back() == ':') || (!p.empty() && !ParseUnsigned(p.c_str(), 1, 65535, &n)))
        return FALSE;
    *host = h;
    *port = (int) n;
    return TRUE;
}

BOOL ParseTime(const char *text, double *out)
{
    if (ParseReal(text, out)) return *out >= 0.0;
    double value = utilAttodt(text);
    if (value < 0.0) return FALSE;
    *out = value;
    return TRUE;
}

}  // namespace

const char *ServerUsage()
{
    return kUsage;
}

BOOL ParseFaultSpec(const char *text, FaultSpec *fault)
{
    if (text == NULL || fault == NULL) return FALSE;
    std::vector<std::string> p = SplitColons(text);
    FaultSpec f;
    const std::string &kind = p[0];
    auto number = [&](size_t i, unsigned long lo, unsigned long hi, UINT32 *out) {
        return i < p.size() && ParseUnsigned(p[i].c_str(), lo, hi, out);
    };

    if (kind == "alert") {
        f.kind = FaultKind::Alert;
        if (p.size() != 3 || !number(1, 0, 0xFFFFFFFFul, &f.cause) ||
            !number(2, 0, 0xFFFFFFFFul, &f.after)) {
            return FALSE;
        }
    } else if (kind == "close" || kind == "malformed" || kind == "badtag") {
        f.kind = kind == "close" ? FaultKind::Close
                 : kind == "malformed" ? FaultKind::Malformed : FaultKind::BadTag;
        if (p.size() != 2 || !number(1, 0, 0xFFFFFFFFul, &f.after)) return FALSE;
    } else if (kind == "stall") {
        f.kind = FaultKind::Stall;
        if (p.size() < 2 || p.size() > 3 || !number(1, 0, 0xFFFFFFFFul, &f.after)) return FALSE;
        if (p.size() == 3 && !number(2, 0, 86400000ul, &f.stall_ms)) return FALSE;
    } else if (kind == "trickle") {
        f.kind = FaultKind::Trickle;
        if (p.size() < 2 || p.size() > 4 || !number(1, 0, 0xFFFFFFFFul, &f.after)) return FALSE;
        if (p.size() >= 3 && !number(2, 0, 60000ul, &f.pause_ms)) return FALSE;
        if (p.size() == 4 && !number(3, 1, 65536ul, &f.chunk)) return FALSE;
    } else {
        return FALSE;
    }
    *fault = f;
    return TRUE;
}

BOOL ParseServerOptions(int argc, char **argv, ServerOptions *opts, std::string *error)
{
    ServerOptions o;
    error->clear();
    for (int i = 1; i < argc; ++i) {
        std::string name = argv[i];
        if (name == "--help" || name == "-h") return FALSE;
        if (name == "--debug") {
            o.debug = TRUE;
            continue;
        }
        if (!TakesValue(name)) {
            *error = "unknown option " + name;
            return FALSE;
        }
        if (i + 1 >= argc) {
            *error = "option " + name + " needs a value";
            return FALSE;
        }
        const char *value = argv[++i];
        UINT32 n = 0;
        BOOL ok = TRUE;
        if (name == "--address") {
            o.address = value;
        } else if (name == "--port") {
            ok = ParseUnsigned(value, 0, 65535, &n);
            o.port = (int) n;
        } else if (name == "--rate") {
            TAV_SRATE srate;
            ok = ParseReal(value, &o.rate) && RateToSrate(o.rate, &srate);
        } else if (name == "--streams") {
            o.streams = value;
        } else if (name == "--span") {
            ok = ParseReal(value, &o.span) && o.span >= 0.0;
        } else if (name == "--now") {
            ok = ParseTime(value, &o.now);
            o.fixed_now = TRUE;
        } else if (name == "--packet") {
            ok = ParseUnsigned(value, 1, 1000000, &o.packet);
        } else if (name == "--heartbeat") {
            ok = ParseUnsigned(value, 10, 3600000, &o.heartbeat_ms);
        } else if (name == "--flush") {
            ok = ParseUnsigned(value, 0, 3600000, &o.flush_ms);
        } else if (name == "--max-clients") {
            ok = ParseUnsigned(value, 1, 10000, &o.max_clients);
        } else if (name == "--max-per-address") {
            ok = ParseUnsigned(value, 1, 10000, &o.max_per_address);
        } else if (name == "--max-pending-per-address") {
            ok = ParseUnsigned(value, 1, 10000, &o.max_pending_per_address);
        } else if (name == "--max-connect-rate") {
            ok = ParseUnsigned(value, 1, 1000000, &o.max_connect_rate);
        } else if (name == "--write-timeout") {
            ok = ParseUnsigned(value, 1000, 3600000, &o.write_timeout_ms);
        } else if (name == "--max-entries") {
            ok = ParseUnsigned(value, 1, 100000, &o.max_entries);
        } else if (name == "--idle-timeout") {
            ok = ParseUnsigned(value, 10, 3600000, &o.idle_ms);
        } else if (name == "--fault") {
            ok = ParseFaultSpec(value, &o.fault);
        } else if (name == "--fault-connections") {
            ok = ParseUnsigned(value, 0, 0xFFFFFFFFul, &o.fault_connections);
        } else if (name == "--mseed") {
            o.mseed.push_back(value);
        } else if (name == "--sds") {
            o.sds = value;
            ok = !o.sds.empty();
        } else if (name == "--network") {
            o.network = value;
            ok = !o.network.empty() && o.network.size() <= 2;
        } else if (name == "--seedlink") {
            ok = ParseHostPort(value, &o.seedlink_host, &o.seedlink_port);
        } else if (name == "--seedlink-streams") {
            o.seedlink_streams = value;
            char why[256];
            std::vector<SEEDLINK_SELECTOR> sel(1000);
            if (seedlinkParseStreams(value, sel.data(), (int) sel.size(), why, sizeof why) < 0) {
                *error = std::string("bad value for --seedlink-streams: ") + why;
                return FALSE;
            }
        } else if (name == "--seedlink-state") {
            o.seedlink_state = value;
            ok = !o.seedlink_state.empty();
        } else if (name == "--fdsn") {
            o.fdsn = value;
            ok = o.fdsn.rfind("http://", 0) == 0 || o.fdsn.rfind("https://", 0) == 0;
        } else if (name == "--fdsn-wait") {
            ok = ParseUnsigned(value, 0, 600000, &o.fdsn_wait_ms);
        } else if (name == "--log") {
            o.log = value;
        } else {
            *error = "unknown option " + name;
            return FALSE;
        }
        if (!ok) {
            *error = "bad value for " + name + ": " + value;
            return FALSE;
        }
    }
    if (!o.sds.empty() && !o.mseed.empty()) {
        *error = "--sds and --mseed exclude each other";
        return FALSE;
    }
    if (!o.network.empty() && o.sds.empty()) {
        *error = "--network needs --sds";
        return FALSE;
    }
    if ((!o.seedlink_host.empty() || !o.fdsn.empty()) && o.sds.empty()) {
        *error = std::string(o.fdsn.empty() ? "--seedlink" : "--fdsn") + " needs --sds ROOT to write into";
        return FALSE;
    }
    if (!o.seedlink_host.empty() && o.seedlink_streams.empty()) {
        *error = "--seedlink needs --seedlink-streams";
        return FALSE;
    }
    if (o.seedlink_host.empty() && (!o.seedlink_streams.empty() || !o.seedlink_state.empty())) {
        *error = "--seedlink-streams and --seedlink-state need --seedlink";
        return FALSE;
    }
    if (!o.seedlink_host.empty() && o.seedlink_state.empty())
        o.seedlink_state = o.sds + "/" + SEEDLINK_STATE_NAME;
    LNKLST *names = tavExpandStreamNameSpecifier(o.streams.c_str());
    if (names == NULL) {
        *error = "bad stream list: " + o.streams;
        return FALSE;
    }
    listDestroy(names);
    *opts = o;
    return TRUE;
}
