/* The traces one sample at a time: the pictures the plotter drew before its one-pass
 * drawing, kept as the measure of that drawing. */
#include "trace_reference.h"

#include <algorithm>
#include <cmath>

namespace reftrace {

namespace {

#if defined(__SIZEOF_FLOAT128__)
using Wide = __float128;
#else
using Wide = long double;
#endif

const INT64 kTopBound = 1 << 16;

size_t SampleCount(const DataBlock &block)
{
    if (block.ncounts <= 0)
        return 0;
    return std::min((size_t)block.ncounts, block.fData.size());
}

REAL32 Velocity(REAL32 count)
{
    if (calib > 0 && calper > 0) {
        REAL32 product = count * calib;
        return (REAL32)((REAL64)product * 2.0 * pi / (REAL64)calper);
    }
    return count;
}

int Row(REAL64 begtime, REAL64 t)
{
    if (t < begtime || t > begtime + 86400)
        return -1;
    REAL64 lo = begtime;
    for (int i = 0; i < 24; i++) {
        REAL64 hi = lo + 3600;
        if (lo <= t && t < hi)
            return i;
        lo = hi;
    }
    return -1;
}

int TraceY(REAL32 fy, int c)
{
    const INT64 ddy = (INT64)cliplevel * nTraceSize;
    REAL64 f = std::clamp((REAL64)fy, -0x1p62, 0x1p62);
    INT64 iy = std::clamp((INT64)f, c - ddy, c + ddy);
    iy = std::max(iy, (INT64)xMid[23] - nTraceSize);
    return (int)std::min(iy, kTopBound);
}

} // namespace

REAL32 Average(REAL64 begtime)
{
    Wide sum = 0;
    UINT64 n = 0;
    const REAL64 end = begtime + 3600;
    for (const DataBlock &block : DataArray) {
        REAL64 tt = block.tbeg;
        const size_t count = SampleCount(block);
        for (size_t j = 0; j < count; j++) {
            tt += block.sint;
            if (!(tt >= begtime))
                continue;
            if (tt > end)
                break;
            REAL32 a = Velocity(block.fData[j]);
            if (!std::isfinite(a))
                continue;
            sum += (Wide)a;
            n++;
        }
        if (tt > end)
            break;
    }
    if (n == 0)
        return 0.0f;
    return (REAL32)(sum / (Wide)n);
}

void Draw(REAL64 begtime, pngwriter &paint, int xw1, int xw2)
{
    REAL64 t1 = begtime;
    REAL64 t2 = t1 + 3600;
    REAL32 amid = Average(t1);
    int k = 0;
    REAL64 ttold = -1.0;
    int xold = -1, yma = 0, ymi = 0;

    for (const DataBlock &block : DataArray) {
        REAL64 tt = block.tbeg;
        if (std::fabs(ttold - tt) > 2.0 * (REAL64)block.sint)
            xold = -1;
        ttold = BlockEndTime(block);

        const size_t count = SampleCount(block);
        for (size_t j = 0; j < count; j++) {
            tt += block.sint;
            if (!(tt >= t1))
                continue;
            if (tt > t2) {
                int r = Row(begtime, tt);
                if (r < 0)
                    break;
                k = r;
                t1 = begtime + 3600.0 * r;
                t2 = t1 + 3600;
                xold = -1;
                amid = Average(t1);
            }
            const REAL32 a = Velocity(block.fData[j]);
            const int c = xMid[k];
            const int ix = (int)((REAL64)(xw2 - xw1) * (tt - t1) / (t2 - t1) + xw1);
            const REAL32 fy = (a - amid) * ratio + (REAL32)c;
            if (std::isnan(fy))
                continue;
            const int iy = TraceY(fy, c);

            if (xold < 0) {
                xold = ix;
                yma = ymi = iy;
            } else if (ix == xold) {
                yma = std::max(yma, iy);
                ymi = std::min(ymi, iy);
            } else {
                paint.line(xold, yma, ix, iy, 0, 0, 0);
                paint.line(xold, yma, xold, ymi, 0, 0, 0);
                xold = ix;
                yma = ymi = iy;
            }
        }
        if (xold >= 0)
            paint.line(xold, yma, xold, ymi, 0, 0, 0);
    }
}

} // namespace reftrace
