/* detrend=on: the straight line fitted to each hour's samples (least squares) is taken off
 * them, so a drifting broadband trace stays on its centre line. */
#include <algorithm>
#include <cmath>

#include "display.h"

namespace {

/* Sums of a least-squares line through (x, y), x the seconds from the middle of the hour. */
struct LineFit {
    REAL64 n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
    void Add(REAL64 x, REAL64 y)
    {
        n += 1;
        sx += x;
        sy += y;
        sxx += x * x;
        sxy += x * y;
    }
    /* Offset and slope; a flat line through the mean when the slope is undefined. */
    void Solve(REAL64 *a, REAL64 *b) const
    {
        *a = *b = 0;
        if (n == 0)
            return;
        const REAL64 d = n * sxx - sx * sx;
        if (n < 2 || !(std::fabs(d) > 0)) {
            *a = sy / n;
            return;
        }
        *b = (n * sxy - sx * sy) / d;
        *a = (sy - *b * sx) / n;
    }
};

/* The row a sample time belongs to as the traces draw it: an hour holds the samples after
 * its start up to and including its end (the first hour also its start); -1 outside. */
int HourOf(REAL64 begtime, REAL64 t)
{
    if (!(t >= begtime) || t > begtime + 86400)
        return -1;
    int h = (int)std::floor((t - begtime) / 3600);
    if (h > 0 && t <= begtime + 3600.0 * h)
        h--;
    return std::min(h, 23);
}

/* Calls f(hour, seconds from the hour's middle, sample) for each sample of the store with
 * its time as the traces compute it. */
template <typename F>
void ForEachSample(std::vector<DataBlock> &store, REAL64 begtime, F f)
{
    for (DataBlock &block : store) {
        REAL64 tt = block.tbeg;
        const size_t n = block.ncounts <= 0 ? 0 : std::min((size_t)block.ncounts, block.fData.size());
        for (size_t j = 0; j < n; j++) {
            tt += block.sint;
            const int h = HourOf(begtime, tt);
            if (h < 0 || !std::isfinite(block.fData[j]))
                continue;
            f(h, tt - (begtime + 3600.0 * h + 1800.0), block.fData[j]);
        }
    }
}

} // namespace

void DetrendHours(std::vector<DataBlock> &store, REAL64 begtime)
{
    LineFit fits[24];
    ForEachSample(store, begtime, [&](int h, REAL64 x, REAL32 &y) { fits[h].Add(x, y); });
    REAL64 a[24], b[24];
    for (int h = 0; h < 24; h++)
        fits[h].Solve(&a[h], &b[h]);
    ForEachSample(store, begtime,
                  [&](int h, REAL64 x, REAL32 &y) { y = (REAL32)(y - (a[h] + b[h] * x)); });
}
