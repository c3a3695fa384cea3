/* The 24 hour traces: each hour on its own row, mean taken off, scaled, clipped, and
 * reduced to one vertical stroke per pixel column. */
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "plotter.h"
#include "pngwriter.h"

namespace {

#if defined(__SIZEOF_FLOAT128__)
using Wide = __float128;
#else
using Wide = long double;
#endif

/* The sum of an hour's samples, added one after the other in binary128, which is slow in
 * software.  While every partial sum is exact in a narrower type it is exact in binary128
 * too, so the sum starts in a 64-bit integer (whole counts below 2^31, at most 2^32 of
 * them), moves to a double at the first other value, with the rounding error of each
 * addition checked (TwoSum), and to binary128 only at the first addition that a double
 * cannot hold exactly.  Counts never leave the integer, most calibrated hours never leave
 * the double. */
class HourSum {
public:
    void Add(REAL32 a)
    {
        if (mode_ == kInteger) {
            if (std::fabs(a) < 2147483648.0f && a == (REAL32)(INT32)a) {
                whole_ += (INT32)a;
                return;
            }
            if (whole_ > kDoubleExact || whole_ < -kDoubleExact) {
                sum_ = (Wide)whole_;
                mode_ = kWide;
            } else {
                exact_ = (REAL64)whole_;
                mode_ = kDouble;
            }
        }
        if (mode_ == kDouble) {
            const REAL64 y = a;
            const REAL64 s = exact_ + y;
            const REAL64 yPart = s - exact_;
            const REAL64 error = (exact_ - (s - yPart)) + (y - yPart);
            if (error == 0) {
                exact_ = s;
                return;
            }
            sum_ = (Wide)exact_;
            mode_ = kWide;
        }
        sum_ += (Wide)a;
    }
    Wide Total() const
    {
        switch (mode_) {
        case kInteger: return (Wide)whole_;
        case kDouble: return (Wide)exact_;
        default: return sum_;
        }
    }

private:
    static constexpr INT64 kDoubleExact = 1LL << 53;
    enum Mode { kInteger, kDouble, kWide };
    Mode mode_ = kInteger;
    INT64 whole_ = 0;
    REAL64 exact_ = 0;
    Wide sum_ = 0;
};

/* Highest y a stroke may reach: far above the picture, yet short enough that a line
 * towards it stays cheap to draw. */
const INT64 kTopBound = 1 << 16;

/* True when every sample of the block lies before t, judged with room for the rounding
 * of adding sint once per sample, so that skipping it changes nothing. */
bool WhollyBefore(const DataBlock &block, REAL64 t)
{
    const REAL64 n = (REAL64)block.ncounts;
    const REAL64 span = n * (REAL64)block.sint;
    const REAL64 latest = std::fmax(block.tbeg, block.tbeg + span) + std::fabs((REAL64)block.sint);
    const REAL64 slack = (n + 1.0) * (std::fabs(block.tbeg) + std::fabs(span)) * 0x1p-52 + 1e-6;
    return latest + slack < t;
}

size_t SampleCount(const DataBlock &block)
{
    if (block.ncounts <= 0)
        return 0;
    return std::min((size_t)block.ncounts, block.fData.size());
}

/* The y of a converted sample in row centre c, truncated and clipped. */
int TraceY(REAL32 fy, int c)
{
    const INT64 ddy = (INT64)cliplevel * nTraceSize;
    const INT64 hi = c + ddy;
    const INT64 lo = c - ddy;
    /* Out of range of the integers the bounds live in: the clip decides anyway. */
    REAL64 f = fy;
    if (f > 0x1p62)
        f = 0x1p62;
    else if (f < -0x1p62)
        f = -0x1p62;
    INT64 iy = (INT64)f;
    if (iy > hi)
        iy = hi;
    else if (iy < lo)
        iy = lo;
    const INT64 bottom = (INT64)xMid[23] - nTraceSize;
    if (iy < bottom)
        iy = bottom;
    if (iy > kTopBound)
        iy = kTopBound;
    return (int)iy;
}

} // namespace

REAL32 GetVelocity(REAL32 count)
{
    if (calib > 0 && calper > 0) {
        REAL32 product = count * calib;
        return (REAL32)((REAL64)product * 2.0 * pi / (REAL64)calper);
    }
    return count;
}

int findNwindow(REAL64 begtime, REAL64 t)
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

REAL32 findAverage(REAL64 begtime)
{
    HourSum sum;
    UINT64 n = 0;
    const REAL64 end = begtime + 3600;
    for (const DataBlock &block : DataArray) {
        if (WhollyBefore(block, begtime))
            continue;
        REAL64 tt = block.tbeg;
        const REAL64 sint = block.sint;
        const size_t count = SampleCount(block);
        for (size_t j = 0; j < count; j++) {
            tt += sint;
            if (!(tt >= begtime))   /* before the hour, or no time at all, as in draw */
                continue;
            if (tt > end)
                break;
            REAL32 a = GetVelocity(block.fData[j]);
            /* Damaged samples (not a number, infinite) would spoil the whole hour. */
            if (!std::isfinite(a))
                continue;
            sum.Add(a);
            n++;
        }
        if (tt > end)
            break;
    }
    if (n == 0)
        return 0.0f;
    return (REAL32)(sum.Total() / (Wide)n);
}

void draw(REAL64 begtime, pngwriter &paint, int xw1, int xw2, int, int, int)
{
    REAL64 t1 = begtime;
    REAL64 t2 = t1 + 3600;
    REAL32 amid = findAverage(t1);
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
            if (!(tt >= t1))   /* before the row, or no time at all */
                continue;
            if (tt > t2) {
                int r = findNwindow(begtime, tt);
                if (r < 0)
                    break;
                k = r;
                t1 = begtime + 3600.0 * r;
                t2 = t1 + 3600;
                xold = -1;
                amid = findAverage(t1);
            }
            const REAL32 a = GetVelocity(block.fData[j]);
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
                if (iy > yma)
                    yma = iy;
                if (iy < ymi)
                    ymi = iy;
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
