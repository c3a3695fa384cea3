/* The data server's settings, from its command line. */
#ifndef TAVSERVER_OPTIONS_H
#define TAVSERVER_OPTIONS_H

#include <string>
#include <vector>

#include "ruve.h"
#include "stdtypes.h"
#include "tav.h"

#define TAVSERVER_DEFAULT_ADDRESS "127.0.0.1"
#define TAVSERVER_DEFAULT_STREAMS "syn.bhz.00+syn.bhn.00+syn.bhe.00"

enum class FaultKind {
    None,
    Alert,     /* an alert with `cause` after `after` packets, then close */
    Close,     /* an abrupt close after `after` packets */
    Malformed, /* after `after` packets one extra packet whose data run past its frame */
    BadTag,    /* after `after` packets a frame with a wrong tag, then close */
    Stall,     /* after `after` packets silence (no heartbeats) for `stall_ms`, then close */
    Trickle,   /* after `after` packets every frame goes out in `chunk` bytes, `pause_ms` apart */
};

struct FaultSpec {
    FaultKind kind = FaultKind::None;
    UINT32 after = 0;
    UINT32 cause = RUVE_CAUSE_FAULT;
    UINT32 stall_ms = 600000;
    UINT32 pause_ms = 20;
    UINT32 chunk = 512;
};

struct ServerOptions {
    std::string address = TAVSERVER_DEFAULT_ADDRESS;
    int port = TAV_DEFAULT_PORT;             /* 0: any free port */
    double rate = 40.0;                      /* samples per second of the synthetic streams */
    double span = 30 * 86400.0;              /* disk loop length, seconds */
    std::string streams = TAVSERVER_DEFAULT_STREAMS;
    BOOL fixed_now = FALSE;                  /* the clock starts at `now` instead of the */
    double now = 0.0;                        /* wall clock and runs on from there */
    UINT32 packet = 1000;                    /* samples per packet (cut to fit a frame) */
    UINT32 heartbeat_ms = 10000;             /* heartbeat after this long with nothing sent */
    UINT32 flush_ms = 1000;                  /* real time: a part packet waits at most this */
    UINT32 max_clients = 64;
    UINT32 max_per_address = 32;             /* connections of one client address at once */
    UINT32 max_pending_per_address = 8;      /* connections of one address before their handshake */
    UINT32 max_connect_rate = 100;           /* connections of one address a second */
    UINT32 max_entries = 256;                /* per request, before and after expansion */
    UINT32 idle_ms = 10000;                  /* handshake and request must arrive within */
    UINT32 write_timeout_ms = 30000;         /* a frame must leave within (a client that
                                              * does not read is dropped after this) */
    FaultSpec fault;
    UINT32 fault_connections = 1;            /* the first N data connections get the fault */
    std::vector<std::string> mseed;   /* miniSEED files and folders served in place of the synthetic streams */
    std::string sds;                  /* or an SDS tree, */
    std::string network;              /* of this network only when set */
    std::string seedlink_host;        /* a SeedLink feed written into the SDS tree */
    int seedlink_port = 0;
    std::string seedlink_streams;
    std::string seedlink_state;       /* default ROOT/.seedlink-state */
    std::string fdsn;                 /* an FDSN dataselect query address for what the tree lacks */
    UINT32 fdsn_wait_ms = 20000;      /* longest a request waits for its fetches */
    std::string log = "stderr";
    BOOL debug = FALSE;
};

/* Parses the command line (argv[0] is skipped). FALSE with a message in `error`, or with
 * `error` empty when the usage text was asked for. */
BOOL ParseServerOptions(int argc, char **argv, ServerOptions *opts, std::string *error);
/* "tavserver [options]" and one line per option. */
const char *ServerUsage();
/* Parses a fault such as "alert:9:3", "close:5", "stall:2:1500", "trickle:0:10:256". */
BOOL ParseFaultSpec(const char *text, FaultSpec *fault);

#endif /* TAVSERVER_OPTIONS_H */
