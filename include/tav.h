/* Data-service client library: stream names and sample rates, data requests, the wire
 * encoding of the protocol's records, text renderings, sample decompression, the client
 * session, the request exchange, time-series reading and the metadata reports. */
#ifndef TAV_H
#define TAV_H

#include "platform.h"
#include "stdtypes.h"
#include "list.h"
#include "util.h"

/* ---- records: names, requests, wire encoding, renderings, decompression: begin ---- */
/* ---- records: names, requests, wire encoding, renderings, decompression: end ---- */

/* ---- session, request exchange, time-series reading, reports: begin ---- */
/* ---- session, request exchange, time-series reading, reports: end ---- */

#endif /* TAV_H */
