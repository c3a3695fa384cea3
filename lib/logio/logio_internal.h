/* Private to the logging library: reading a destination spec. */
#ifndef LOGIO_INTERNAL_H
#define LOGIO_INTERNAL_H

#include "stdtypes.h"

/* TRUE when the destination names the system logger ("syslog" or "syslogd", any case, then one
 * character skipped and the facility name). `facility` receives the facility (LOG_USER for
 * an empty name) or -1 for a name that is not in the table. */
BOOL SyslogSpec(const char *spec, int *facility);

#endif /* LOGIO_INTERNAL_H */
