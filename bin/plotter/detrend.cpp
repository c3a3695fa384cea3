/* detrend=on: the straight line fitted to each hour's samples (least squares) is taken off
 * them, so a drifting broadband trace stays on its centre line. */
#include <algorithm>
#include <cmath>

#include "display.h"

namespace {

/* Sums of a least-squares line through (x, y), x the seconds from the middle of the hour. */
struct LineFit {
    REAL64 n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
    void Merge(const LineFit &o)
    {
        n += o.n;
        sx += o.sx;
        sy += o.sy;
        sxx += o.sxx;
        sxy += o.sxy;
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

/* The hour of t with its bounds (lo, hi] and middle; hour -1 (and an empty span) outside
 * the window. */
void Locate(REAL64 begtime, REAL64 t, int *hour, REAL64 *lo, REAL64 *hi, REAL64 *mid)
{
    const int h = HourOf(begtime, t);
    *hour = h;
    *lo = 0, *hi = -1, *mid = 0;
    if (h >= 0) {
        *lo = h == 0 ? std::nextafter(begtime, -INFINITY) : begtime + 3600.0 * h;
        *hi = begtime + 3600.0 * (h + 1);
        *mid = begtime + 3600.0 * h + 1800.0;
    }
}

} // namespace

/* The sample times are those the traces compute (tbeg plus sint, added once per sample),
 * so that each sample is fitted with the hour it is drawn in. */
void DetrendHours(std::vector<DataBlock> &store, REAL64 begtime)
{
    /* Everything of the sample loops lives in locals, so that it stays in registers. */
    LineFit fits[24];
    for (const DataBlock &block : store) {
        int hour = -1;
        REAL64 lo = 0, hi = -1, mid = 0;
        REAL64 n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;   /* since the hour last changed */
        REAL64 tt = block.tbeg;
        const REAL64 sint = block.sint;
        const REAL32 *data = block.fData.data();
        const size_t count = UsableSamples(block);
        for (size_t j = 0; j < count; j++) {
            tt += sint;
            if (!(tt > lo && tt <= hi)) {
                if (hour >= 0)
                    fits[hour].Merge({n, sx, sy, sxx, sxy});
                n = sx = sy = sxx = sxy = 0;
                Locate(begtime, tt, &hour, &lo, &hi, &mid);
            }
            if (hour < 0)
                continue;
            /* The samples up to the end of the hour; with a positive interval the times
             * only grow, so the start of the hour needs no test. */
            while (true) {
                const REAL64 y = data[j];
                if (std::isfinite(y)) {
                    const REAL64 x = tt - mid;
                    n += 1;
                    sx += x;
                    sy += y;
                    sxx += x * x;
                    sxy += x * y;
                }
                const REAL64 next = tt + sint;
                if (!(sint > 0 && next <= hi && j + 1 < count))
                    break;
                tt = next;
                j++;
            }
        }
        if (hour >= 0)
            fits[hour].Merge({n, sx, sy, sxx, sxy});
    }

    REAL64 a[24], b[24];
    for (int h = 0; h < 24; h++)
        fits[h].Solve(&a[h], &b[h]);
    for (DataBlock &block : store) {
        int hour = -1;
        REAL64 lo = 0, hi = -1, mid = 0, ha = 0, hb = 0;
        REAL64 tt = block.tbeg;
        const REAL64 sint = block.sint;
        REAL32 *data = block.fData.data();
        const size_t count = UsableSamples(block);
        for (size_t j = 0; j < count; j++) {
            tt += sint;
            if (!(tt > lo && tt <= hi)) {
                Locate(begtime, tt, &hour, &lo, &hi, &mid);
                ha = hour >= 0 ? a[hour] : 0;
                hb = hour >= 0 ? b[hour] : 0;
            }
            if (hour < 0)
                continue;
            while (true) {
                data[j] = (REAL32)(data[j] - (ha + hb * (tt - mid)));
                const REAL64 next = tt + sint;
                if (!(sint > 0 && next <= hi && j + 1 < count))
                    break;
                tt = next;
                j++;
            }
        }
    }
}
