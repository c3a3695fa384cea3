/* Inside the SeedLink client: the stream state kept per station, the checks of what the
 * server sends, and the state file. */
#ifndef SEEDLINK_INTERNAL_H
#define SEEDLINK_INTERNAL_H

#include <stddef.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "seedlink.h"

namespace sl {

/* "NET.STA" of a station, the key of its position. */
std::string StationKey(const char *net, const char *sta);

/* Where the feed stands for one station: the last sequence number stored and the start of
 * that record (for the server's begin time, and to tell a renumbered server from a repeat). */
struct Position {
    UINT32 seqno = 0;
    REAL64 start = 0.0;
    REAL64 end = 0.0;      /* just after the last sample of the newest record stored */
};
using Positions = std::map<std::string, Position>;

/* Reads the state file: a missing file is an empty state. FALSE with the file, the line and
 * the reason in `why` when it cannot be read or a line is malformed. */
bool ReadState(const std::string &path, Positions *out, std::string *why);
/* Writes it beside itself and renames it into place. FALSE with errno set. */
bool WriteState(const std::string &path, const Positions &positions);

/* What the first line of the HELLO answer says the server offers. */
struct Hello {
    bool multi = false;    /* STATION (multi-station mode) is offered */
    std::string id;        /* the line, printable characters only */
};
/* Parses "SeedLink vMAJOR.MINOR ..." (multi-station mode from version 2.5 on); FALSE when
 * the line does not name the protocol. */
bool ParseHello(const char *line, size_t len, Hello *out);

/* The SELECT pattern (LLCCC.D) that asks the server for at least what `sel` matches: ? kept,
 * a * widened to ?s, a location with a * or an empty one left out (the exact match is made
 * here, on each record). */
std::string SelectPattern(const SEEDLINK_SELECTOR &sel);

enum class Verdict {
    Take,          /* a record to store */
    Repeat,        /* the record the feed resumed from, already stored */
    NotData,       /* a log, timing or other record without samples: skipped */
    Garbage,       /* not a packet: the connection cannot be trusted further */
    BadRecord,     /* a damaged record, or one of another length than 512 bytes */
    NotSelected,   /* a record of a stream not asked for */
    GoesBack,      /* a sequence number before the last one stored, of older data */
};

/* The checks of one data packet (header and record) against the selectors and the position
 * of its station. On Take, `rec` describes the record (its data point into `packet`) and
 * `what` is empty; otherwise `what` says what was refused. `renumbered` is set when the
 * sequence went back but the record is newer than every one stored (a server whose numbers
 * started again). `jump` is set when the number is not the one after the last. */
struct Checked {
    Verdict verdict = Verdict::Garbage;
    SEEDLINK_RECORD rec{};
    std::string what;
    bool renumbered = false;
    bool jump = false;
};
Checked CheckPacket(const UINT8 *packet, const std::vector<SEEDLINK_SELECTOR> &selectors,
                    const Positions &positions);

/* TRUE when the 8 header bytes begin an info packet ("SLINFO"). */
bool IsInfoHeader(const UINT8 *header);

}  // namespace sl

#endif /* SEEDLINK_INTERNAL_H */
