/* A data-service stream name from its codes, for the tests and fuzz targets. */
#ifndef HELI_TEST_STREAM_NAME_H
#define HELI_TEST_STREAM_NAME_H

#include "tav.h"

namespace heli_test {

/* The stream name of station, channel and location codes, every unused byte zero. */
inline TAV_STREAM_NAME Name(const char *sta, const char *chn, const char *loc)
{
    TAV_STREAM_NAME name{};
    tavStaChnLocToStreamName(sta, chn, loc, &name);
    return name;
}

} // namespace heli_test

#endif /* HELI_TEST_STREAM_NAME_H */
