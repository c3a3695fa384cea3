/* A data request to a server on loopback, as the tests and benchmarks of the data server
 * make it: one window of the streams `spec`, ZUN-compressed, no retries. */
#ifndef TAV_REQUEST_H
#define TAV_REQUEST_H

#include "stdtypes.h"
#include "tav.h"

namespace heli_test {

/* The session of the request, its acknowledgment read; null when it could not be made. */
inline TAV *RequestWindow(int port, REAL64 beg, REAL64 end, const char *spec)
{
    TAV_DATA_REQUEST *req = tavAllocSimpleDataRequest(beg, end, spec);
    if (req == NULL)
        return NULL;
    tavSetDatreqCompress(req, TAV_COMP_ZUN);
    TAV_PARAM par;
    tavInitDefaultPar(&par);
    tavSetServerPort(&par, port);
    tavSetRetryFlag(&par, FALSE);
    TAV *tav = tavInitiateDataRequest("127.0.0.1", &par, req);
    tavFreeDataRequest(req);
    return tav;
}

} // namespace heli_test

#endif /* TAV_REQUEST_H */
