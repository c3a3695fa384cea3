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

/* Follows the hour of sample times that mostly stay in the same hour, (lo, hi]. */
class HourCursor {
public:
    explicit HourCursor(REAL64 begtime) : begtime_(begtime) {}
    /* Moves to the hour of t when it has left the current one; true when it did. */
    bool Follow(REAL64 t)
    {
        if (t > lo_ && t <= hi_)
            return false;
        hour = HourOf(begtime_, t);
        lo_ = 0, hi_ = -1;
        if (hour >= 0) {
            lo_ = hour == 0 ? std::nextafter(begtime_, -INFINITY) : begtime_ + 3600.0 * hour;
            hi_ = begtime_ + 3600.0 * (hour + 1);
            mid = begtime_ + 3600.0 * hour + 1800.0;
        }
        return true;
    }
    int hour = -1;
    REAL64 mid = 0;

private:
    REAL64 begtime_;
    REAL64 lo_ = 0, hi_ = -1;
};

size_t Samples(const DataBlock &block)
{
    return block.ncounts <= 0 ? 0 : std::min((size_t)block.ncounts, block.fData.size());
}

} // namespace

/* The sample times are those the traces compute (tbeg plus sint, added once per sample),
 * so that each sample is fitted with the hour it is drawn in. */
void DetrendHours(std::vector<DataBlock> &store, REAL64 begtime)
{
    LineFit fits[24];
    for (const DataBlock &block : store) {
        HourCursor cursor(begtime);
        LineFit run;   /* the samples since the hour last changed, summed in registers */
        int runHour = -1;
        REAL64 tt = block.tbeg;
        const REAL64 sint = block.sint;
        const REAL32 *data = block.fData.data();
        const size_t n = Samples(block);
        for (size_t j = 0; j < n; j++) {
            tt += sint;
            if (cursor.Follow(tt)) {
                if (runHour >= 0)
                    fits[runHour].Merge(run);
                run = LineFit();
                runHour = cursor.hour;
            }
            const REAL64 y = data[j];
            if (runHour < 0 || !std::isfinite(y))
                continue;
            const REAL64 x = tt - cursor.mid;
            run.n += 1;
            run.sx += x;
            run.sy += y;
            run.sxx += x * x;
            run.sxy += x * y;
        }
        if (runHour >= 0)
            fits[runHour].Merge(run);
    }

    REAL64 a[24], b[24];
    for (int h = 0; h < 24; h++)
        fits[h].Solve(&a[h], &b[h]);
    for (DataBlock &block : store) {
        HourCursor cursor(begtime);
        REAL64 tt = block.tbeg;
        const REAL64 sint = block.sint;
        REAL32 *data = block.fData.data();
        const size_t n = Samples(block);
        for (size_t j = 0; j < n; j++) {
            tt += sint;
            cursor.Follow(tt);
            const int h = cursor.hour;
            if (h >= 0)
                data[j] = (REAL32)(data[j] - (a[h] + b[h] * (tt - cursor.mid)));
        }
    }
}
