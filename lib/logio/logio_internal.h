/* Private to the logging library: reading a destination spec. */
#ifndef LOGIO_INTERNAL_H
#define LOGIO_INTERNAL_H

#include "stdtypes.h"

/* Library-private names live in their own namespace, so that they never meet a program's
 * own names at link time; the sources and tests of the library use them unqualified. */
namespace logio_internal {

/* TRUE when the destination names the system logger ("syslog" or "syslogd", any case, then one
 * character skipped and the facility name). `facility` receives the facility (LOG_USER for
 * an empty name) or -1 for a name that is not in the table. */
BOOL SyslogSpec(const char *spec, int *facility);

} // namespace logio_internal

using namespace logio_internal;

#endif /* LOGIO_INTERNAL_H */
