/* Internal helpers of the framed transport, shared by its source files only. */
#ifndef RUVE_INTERNAL_H
#define RUVE_INTERNAL_H

#include <errno.h>
#include "heli_internal.h"
#include "ruve.h"

/* Library-private names live in their own namespace, so that they never meet a program's
 * own names at link time; the sources and tests of the library use them unqualified. */
namespace ruve_internal {

/* Level of the routine messages of an operation: LOG_INFO with debug set, else LOG_DEBUG. */
int DebugLogLevel(const RUVE *ruve);

/* Result of one readiness wait. */
enum WaitResult { WAIT_READY, WAIT_TIMEOUT, WAIT_FAILED };

/* Waits with poll until sd is readable (or writable) or `msec` milliseconds pass. A failed
 * wait leaves the reason in errno. Works for every descriptor number. */
WaitResult WaitForSocket(int sd, BOOL for_write, UINT32 msec);

/* WaitForSocket on the handle's socket for at most msec, and never past the handle's
 * deadline: once that has passed the wait times out at once. */
WaitResult WaitForHandle(const RUVE *ruve, BOOL for_write, UINT32 msec);

/* Milliseconds left before the handle's deadline, at most msec; msec without a deadline. */
UINT32 TimeLeft(const RUVE_ATTR *attr, UINT32 msec);

/* logioMsg on the handle's logging handle (ruve may be null) that leaves errno unchanged, so
 * that a failure can log and still return its own error number. */
VOID LogMsg(const RUVE *ruve, int level, const char *format, ...) __attribute__((format(printf, 3, 4)));

/* Set-up of every new socket of a handle: an empty read-ahead buffer, keep-alive, no
 * small-segment delay (frames are written whole, see write_to), and the attribute buffer
 * sizes when set. */
VOID SetSocketOptions(RUVE *ruve);

/* Sets the identity to "pid%lu@%s" with the given pid, or "pid?@%s" when known is FALSE. */
VOID SetPeerIdent(RUVE *ruve, BOOL known, UINT32 pid);

using heli::ErrnoGuard;
using heli::MutexLock;

} // namespace ruve_internal

using namespace ruve_internal;

#endif /* RUVE_INTERNAL_H */
