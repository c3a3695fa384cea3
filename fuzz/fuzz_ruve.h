/* A transport handle over the reading end of a fed socket, for the targets that receive
 * frames: quiet logging with every routine message formatted, a traffic log that goes to
 * /dev/null (so the dumps of every frame part run), and a short time-out. */
#ifndef FUZZ_RUVE_H
#define FUZZ_RUVE_H

#include <stdlib.h>

#include "fuzz_common.h"
#include "ruve.h"

namespace fuzz {

/* Milliseconds a receive waits; the fed socket ends in end of stream, so the wait only
 * matters when the code under test would wait for bytes that were never sent. */
const UINT32 kShortTimeout = 200;

/* The handle owns `sd` from here on; release it with ruveClose. Without `traffic_log` no
 * frame is dumped (the dumps cost more than the code the target is about). */
inline RUVE *HandleOn(int sd, bool traffic_log = true)
{
    RUVE_ATTR attr = RUVE_DEFAULT_ATTR;
    static char devnull[] = "/dev/null";
    if (traffic_log) attr.at_dbgpath = devnull;
    RUVE *ruve = (RUVE *) malloc(sizeof(RUVE));
    if (ruve == NULL) abort();
    ruveInitHandle(ruve, "fuzz.peer", 39136, &attr, QuietLog(), 1);
    ruve->attr.at_timeo = kShortTimeout;   /* below the floor that ruveInitHandle applies */
    ruve->sd = sd;
    return ruve;
}

} // namespace fuzz

#endif /* FUZZ_RUVE_H */
