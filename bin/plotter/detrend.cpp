/* detrend=on: the straight line fitted to each line's samples (least squares) is taken off
 * them, so a drifting broadband trace stays on its centre line.  "Hour" below is one line
 * of the picture: an hour with the default shape. */
#include <algorithm>
#include <cmath>
#include <vector>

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
    const REAL64 span = shape.RowSeconds();
    if (!(t >= begtime) || t > begtime + shape.WindowSeconds())
        return -1;
    int h = (int)std::floor((t - begtime) / span);
    if (h > 0 && t <= begtime + span * h)
        h--;
    return std::min(h, shape.Rows() - 1);
}

/* The hour of t with its bounds (lo, hi] and middle; hour -1 (and an empty span) outside
 * the window. */
void Locate(REAL64 begtime, REAL64 t, int *hour, REAL64 *lo, REAL64 *hi, REAL64 *mid)
{
    const int h = HourOf(begtime, t);
    *hour = h;
    *lo = 0, *hi = -1, *mid = 0;
    if (h >= 0) {
        const REAL64 span = shape.RowSeconds();
        *lo = h == 0 ? std::nextafter(begtime, -INFINITY) : begtime + span * h;
        *hi = begtime + span * (h + 1);
        *mid = begtime + span * h + span / 2;
    }
}

/* The rows a block's samples may lie in: from..to, all rows when its times are no
 * numbers.  Its samples lie after its start and up to n intervals later, give or take the
 * rounding of adding the interval once per sample (and a millisecond more). */
void BlockRows(const DataBlock &block, REAL64 begtime, int rows, int *from, int *to)
{
    const REAL64 span = shape.RowSeconds();
    const REAL64 sint = block.sint;
    *from = 0;
    *to = rows - 1;
    if (!(sint > 0) || !std::isfinite(sint) || !std::isfinite(block.tbeg))
        return;
    const REAL64 n = (REAL64)UsableSamples(block);
    const REAL64 end = block.tbeg + n * sint;
    const REAL64 slack = (n + 1) * (std::fabs(block.tbeg) + std::fabs(end)) * 0x1p-52 + 1e-3;
    const REAL64 first = std::floor((block.tbeg - slack - begtime) / span);
    const REAL64 last = std::floor((end + slack - begtime) / span);
    *from = first < 0 ? 0 : first >= rows ? rows : (int)first;
    *to = last < 0 ? -1 : last >= rows ? rows - 1 : (int)last;
}

} // namespace

bool DetrendMayReach(const DataBlock &block, REAL64 begtime, const std::vector<char> &rows)
{
    int from, to;
    BlockRows(block, begtime, (int)rows.size(), &from, &to);
    for (int r = from; r <= to; r++)
        if (rows[(size_t)r])
            return true;
    return false;
}

std::vector<UINT64> DetrendKeys(const std::vector<DataBlock> &store, REAL64 begtime)
{
    const int rows = shape.Rows();
    std::vector<UINT64> keys((size_t)rows, 0x64657472656e64ull);
    const std::vector<UINT64> checks = StoreChecks(store);
    for (size_t i = 0; i < store.size(); i++) {
        const UINT64 h = HashBlock(0, store[i], checks[i]);
        int from, to;
        BlockRows(store[i], begtime, rows, &from, &to);
        for (int r = from; r <= to; r++)
            keys[(size_t)r] = HashMix(keys[(size_t)r], h);
    }
    return keys;
}

/* The sample times are those the traces compute (tbeg plus sint, added once per sample),
 * so that each sample is fitted with the hour it is drawn in. */
void DetrendHours(std::vector<DataBlock> &store, REAL64 begtime, const std::vector<char> *only)
{
    /* Everything of the sample loops lives in locals, so that it stays in registers. */
    const int rows = shape.Rows();
    std::vector<LineFit> fits((size_t)rows);
    auto skipped = [&](int hour) { return only && hour >= 0 && !(*only)[(size_t)hour]; };
    for (const DataBlock &block : store) {
        if (only && !DetrendMayReach(block, begtime, *only))
            continue;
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
                if (skipped(hour))
                    hour = -1;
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

    std::vector<REAL64> a((size_t)rows), b((size_t)rows);
    for (int h = 0; h < rows; h++)
        fits[h].Solve(&a[h], &b[h]);
    for (DataBlock &block : store) {
        if (only && !DetrendMayReach(block, begtime, *only))
            continue;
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
                if (skipped(hour))
                    hour = -1;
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
