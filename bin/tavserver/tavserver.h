/* The data server: its settings and command line, the plan it makes of a client's request,
 * the time-series packets it builds, the reports it answers and the listener that serves
 * each client on a thread of its own. */
#ifndef TAVSERVER_H
#define TAVSERVER_H

#include <stddef.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "logio.h"
#include "ruve.h"
#include "source.h"
#include "stdtypes.h"
#include "tav.h"

#define TAVSERVER_DEFAULT_ADDRESS "127.0.0.1"
#define TAVSERVER_DEFAULT_STREAMS "syn.bhz.00+syn.bhn.00+syn.bhe.00"

/* Option bits a request may carry (TAV_RUVE_REQ_OPTIONS); the acknowledgment echoes the
 * bits the server honours. They shape uncompressed packets only. */
#define TAVSERVER_OPT_INT16         0x1  /* 16-bit samples, clipped to their range */
#define TAVSERVER_OPT_LITTLE_ENDIAN 0x2  /* samples in little-endian order */
#define TAVSERVER_OPT_KNOWN         (TAVSERVER_OPT_INT16 | TAVSERVER_OPT_LITTLE_ENDIAN)

/* Largest payload the server accepts from a client: every frame a client sends is small. */
#define TAVSERVER_MAX_CLIENT_PAYLOAD 64

/* ---- settings ---- */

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
    UINT32 max_entries = 256;                /* per request, before and after expansion */
    UINT32 idle_ms = 10000;                  /* handshake and request must arrive within */
    FaultSpec fault;
    UINT32 fault_connections = 1;            /* the first N data connections get the fault */
    std::vector<std::string> mseed;   /* miniSEED files and folders served in place of the synthetic streams */
    std::string sds;                  /* or an SDS tree, */
    std::string network;              /* of this network only when set */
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

/* The server's clock: the wall clock, or one that starts at a fixed time and runs on. */
class ServerClock {
public:
    ServerClock();
    explicit ServerClock(double start);
    double Now() const;

private:
    double offset_;
};

/* ---- requests ---- */

/* A data request as received from a client. */
struct ReceivedRequest {
    UINT32 format = TAV_FORMAT_GENERIC;
    UINT32 compress = TAV_COMP_NONE;
    UINT32 policy = TAV_POLICY_MIN_GAP;
    UINT32 options = 0;
    UINT32 type = TAV_REQUEST_TYPE_UNDEF;
    std::vector<TAV_TWIND_REQUEST> twind;
    size_t nseqno = 0;
};

/* One stream of an accepted request: the samples next..last (last is INT64_MAX while the
 * request keeps up for ever). */
struct PlannedEntry {
    TAV_STREAM_NAME name{};
    std::unique_ptr<StreamReader> reader;
    double rate = 0.0;
    TAV_SRATE srate{};
    INT64 next = 0;
    INT64 last = 0;
    BOOL keepup = FALSE;
    BOOL done = FALSE;      /* the source had no more samples to give */
    REAL64 ack_beg = 0.0;   /* the times the acknowledgment reports */
    REAL64 ack_end = 0.0;
};

struct RequestPlan {
    UINT32 format = TAV_FORMAT_GENERIC;
    UINT32 compress = TAV_COMP_NONE;   /* as used: ZUN or none */
    UINT32 policy = TAV_POLICY_MIN_GAP;
    UINT32 options = 0;                /* the honoured bits */
    std::vector<PlannedEntry> entries;
};

enum class PlanResult {
    Ok,
    TooMany,      /* more entries than allowed, before or after expansion */
    Unsupported,  /* sequence-number requests */
    BadValue,     /* a time that is not a number */
};

/* Expands wildcards against the source's streams (streams it does not hold are left out,
 * a stream named twice is served once) and resolves the special times at `now`: oldest and
 * newest are the ends of the disk loop, the start is the first sample at or after it, the
 * end the last sample at or before it, and TAV_KEEPUP_TIME keeps the entry open. */
PlanResult PlanRequest(const ReceivedRequest &req, const DataSource &source, double now,
                       size_t max_entries, RequestPlan *plan);

/* ---- packets ---- */

struct PacketFormat {
    UINT8 comp = TAV_COMP_NONE;         /* TAV_COMP_ZUN or TAV_COMP_NONE */
    UINT8 type = TAV_TYPE_INT32;        /* TAV_TYPE_INT32 or TAV_TYPE_INT16 */
    UINT8 order = TAV_ORDER_BIG_ENDIAN;
};

PacketFormat PacketFormatFor(const RequestPlan &plan);
/* Most samples one packet of this format can carry and still fit the client's buffer. */
UINT32 MaxPacketSamples(const PacketFormat &format);
/* Fills `out` with the payload of one TAV_RUVE_GENERIC_TS frame holding the n samples
 * from index `first` (n is cut to MaxPacketSamples), `shift` seconds after their grid
 * times (StreamReader::TimeShift). ZUN falls back to uncompressed for a packet whose values
 * cannot be coded. */
VOID BuildPacket(const TAV_STREAM_NAME &name, const TAV_SRATE &srate, double rate, INT64 first,
                 const INT32 *samples, UINT32 n, PacketFormat format, std::vector<UINT8> *out,
                 double shift = 0.0);

/* ---- reports ---- */

/* Lists for the report senders of the tav library; null when memory runs out. */
LNKLST *BuildSohList(const DataSource &source, double now, UINT32 packet);
LNKLST *BuildCnfList(const DataSource &source);
/* One line per stream and stretch of at most maxdur seconds (maxdur <= 0: one stretch for
 * the whole loop); the stretches grow when the lines would pass a fixed bound. */
LNKLST *BuildWfdiscList(const DataSource &source, double now, int maxdur);
/* The fixed-width wfdisc text line of one stretch (exactly TAV_WFDISC_LINE_LEN characters
 * plus the terminator in `line`). */
VOID FormatWfdiscLine(const TAV_STREAM_NAME &name, double rate, INT64 first, INT64 nsamp,
                      long wfid, char line[TAV_WFDISC_LINE_LEN + 1]);

/* ---- serving ---- */

/* Everything a connection needs; shared by all session threads, read only. */
struct ServerContext {
    const ServerOptions *opts;
    const DataSource *source;
    const ServerClock *clock;
    LOGIO *lp;
    const std::atomic<bool> *stop;
    std::atomic<UINT32> *data_connections;   /* numbers the data requests for the faults */
};

/* The socket of a live session, so that a stopping server can cut it off. The session
 * clears `sd` under the mutex before it closes the socket. */
struct SocketSlot {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    int sd = -1;
};

/* Serves one accepted connection to its end: handshake, report requests, a data request
 * with its acknowledgment and packets. `ruve` is closed on return. */
VOID ServeConnection(const ServerContext &ctx, RUVE *ruve, SocketSlot *slot);
/* Runs the handshake and answers with "too many active connections"; `ruve` is closed on
 * return. */
VOID TurnAwayConnection(const ServerContext &ctx, RUVE *ruve, SocketSlot *slot);

class Server {
public:
    Server(const ServerOptions &opts, const DataSource &source, const ServerClock &clock,
           LOGIO *lp);
    ~Server();
    /* Binds and listens; FALSE with errno and a message in `error`. */
    BOOL Listen(std::string *error);
    /* The address and port bound, as "ADDR:PORT". */
    std::string BoundAddress() const;
    int BoundPort() const;
    /* Accepts clients until `stop` becomes true, then tells the sessions, waits a little
     * for them to say goodbye, cuts off the rest and joins every thread. */
    VOID Run(const std::atomic<bool> &stop);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

#endif /* TAVSERVER_H */
