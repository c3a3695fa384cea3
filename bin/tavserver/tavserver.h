/* The whole data server for the tests and tools that drive its parts: every server source
 * has a header of its own, and this one includes them all. */
#ifndef TAVSERVER_H
#define TAVSERVER_H

#include "clock.h"
#include "options.h"
#include "packet.h"
#include "plan.h"
#include "reports.h"
#include "server.h"
#include "session.h"
#include "source.h"

#endif /* TAVSERVER_H */
