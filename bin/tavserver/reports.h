/* The three reports on the streams of the source: state of health, configuration and
 * wfdisc lines. They cover the streams a wildcard expands to. */
#ifndef TAVSERVER_REPORTS_H
#define TAVSERVER_REPORTS_H

#include "list.h"
#include "source.h"
#include "stdtypes.h"
#include "tav.h"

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

#endif /* TAVSERVER_REPORTS_H */
