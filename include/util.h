/* Support library: binary packing and byte order, hex dumps, ZUN compression of samples,
 * time conversions and formatting, interval timers, sockets, host names and text helpers. */
#ifndef UTIL_H
#define UTIL_H

#include <stdio.h>
#include <stddef.h>
#include "platform.h"
#include "stdtypes.h"

/* ---- packing, byte order, hex dumps, ZUN compression: begin ---- */
/* ---- packing, byte order, hex dumps, ZUN compression: end ---- */

/* ---- time, timers, sockets, host names, text helpers: begin ---- */
/* ---- time, timers, sockets, host names, text helpers: end ---- */

#endif /* UTIL_H */
