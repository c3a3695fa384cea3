/* ratio=auto: the vertical scale from the samples themselves.
 *
 * Each line asks for a scale: its noise about its straight line (the median absolute
 * deviation, as a standard deviation) drawn as a fixed share of the trace spacing, unless
 * all it draws (a drift or tide too) would then pass a share of the spacing.  The median
 * of the lines' asks is the window's scale, so lines with an earthquake or a glitch do not
 * move it, and the counts per trace are rounded to a 1-2-5 step.  Only samples
 * before the start of the clock's hour count, so the scale stays the same through the hour
 * and does not flicker from run to run; a window with nothing before that hour uses all it
 * has. */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "display.h"
#include "words.h"

BOOL bAutoRatio = FALSE;
REAL64 autoCountsPerTrace = 0;
bool autoScaleSettled = false;
bool autoRatioChosen = false;

namespace {

/* Samples of a line taken for its spread, at most; more are taken at a stride. */
const size_t kSamplesPerLine = 20000;
/* Fewer than these give no spread. */
const size_t kFewestSamples = 16;

REAL64 Median(std::vector<REAL64> &v)
{
    const size_t mid = (v.size() - 1) / 2;
    std::nth_element(v.begin(), v.begin() + (long)mid, v.end());
    return v[mid];
}

/* The standard deviation a median absolute deviation stands for, in normal noise. */
REAL64 RobustSpread(std::vector<REAL64> &v)
{
    const REAL64 centre = Median(v);
    for (REAL64 &x : v)
        x = std::fabs(x - centre);
    return 1.4826 * Median(v);
}

/* The value below which `share` of v lies. */
REAL64 Quantile(std::vector<REAL64> &v, REAL64 share)
{
    const size_t k = (size_t)(share * (REAL64)(v.size() - 1));
    std::nth_element(v.begin(), v.begin() + (long)k, v.end());
    return v[k];
}

/* Counts per trace one line asks for: its noise (the spread about its straight line) a
 * fixed share of the spacing, and all it draws (its trend too, as the line is drawn with
 * only its mean taken off) within a share of the spacing. */
REAL64 LineCounts(std::vector<REAL64> &values)
{
    const size_t n = values.size();
    /* Least squares over the sample index, which stands for time on the line's grid. */
    REAL64 sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (size_t i = 0; i < n; i++) {
        const REAL64 x = (REAL64)i;
        sx += x;
        sy += values[i];
        sxx += x * x;
        sxy += x * values[i];
    }
    const REAL64 d = (REAL64)n * sxx - sx * sx;
    const REAL64 slope = d != 0 ? ((REAL64)n * sxy - sx * sy) / d : 0;
    const REAL64 cut = (sy - slope * sx) / (REAL64)n;
    std::vector<REAL64> residual(n);
    for (size_t i = 0; i < n; i++)
        residual[i] = values[i] - (cut + slope * (REAL64)i);
    const REAL64 noise = RobustSpread(residual);
    const REAL64 extent = Quantile(values, 0.98) - Quantile(values, 0.02);
    return std::max(kAutoSpacingsPerSpread * noise, extent / kAutoExtentShare);
}

/* The converted samples of [from, to) in each line, sampled at a stride. */
std::vector<std::vector<REAL64>> LineSamples(const std::vector<DataBlock> &store, REAL64 begtime,
                                             REAL64 to)
{
    const int rows = shape.Rows();
    const REAL64 span = shape.RowSeconds();
    std::vector<std::vector<REAL64>> lines((size_t)rows);
    for (const DataBlock &b : store) {
        const size_t n = UsableSamples(b);
        if (n == 0 || !(b.sint > 0))
            continue;
        const size_t stride =
            std::max<size_t>(1, (size_t)(span / (REAL64)b.sint / (REAL64)kSamplesPerLine));
        /* On a grid of the stride from the window's start, the same however the samples
         * are cut into blocks. */
        const REAL64 first = std::floor((b.tbeg - begtime) / (REAL64)b.sint + 0.5);
        if (!std::isfinite(first) || std::fabs(first) > 1e15)
            continue;
        const long long s = (long long)stride;
        const long long skip = ((-(long long)first) % s + s) % s;
        for (size_t i = (size_t)skip; i < n; i += stride) {
            const REAL64 t = b.tbeg + (REAL64)i * (REAL64)b.sint;
            if (t < begtime || t >= to || !std::isfinite(b.fData[i]))
                continue;
            const int row = (int)((t - begtime) / span);
            if (row >= 0 && row < rows)
                lines[(size_t)row].push_back((REAL64)GetVelocity(b.fData[i]));
        }
    }
    return lines;
}

/* The median of what the lines of [begtime, to) ask for; 0 when no line has samples. */
REAL64 OrdinaryCounts(const std::vector<DataBlock> &store, REAL64 begtime, REAL64 to)
{
    std::vector<REAL64> counts;
    for (std::vector<REAL64> &line : LineSamples(store, begtime, to)) {
        if (line.size() < kFewestSamples)
            continue;
        const REAL64 c = LineCounts(line);
        if (c > 0 && std::isfinite(c))
            counts.push_back(c);
    }
    return counts.empty() ? 0 : Median(counts);
}

} // namespace

REAL64 RoundTo125(REAL64 x)
{
    if (!(x > 0) || !std::isfinite(x))
        return 0;
    const REAL64 decade = std::pow(10.0, std::floor(std::log10(x)));
    const REAL64 steps[] = {1, 2, 5, 10};
    REAL64 best = decade;
    for (REAL64 s : steps) {
        /* Nearest on a logarithmic scale. */
        if (std::fabs(std::log(s * decade / x)) < std::fabs(std::log(best / x)))
            best = s * decade;
    }
    return best;
}

namespace {

REAL64 ClockHourStart(REAL64 endtime)
{
    return std::floor(endtime / 3600.0) * 3600.0;
}

template <class T>
UINT64 BitsOf(T v)
{
    UINT64 b = 0;
    std::memcpy(&b, &v, sizeof v < sizeof b ? sizeof v : sizeof b);
    return b;
}

} // namespace

UINT64 AutoScaleKey(const std::vector<DataBlock> &store, REAL64 begtime, REAL64 endtime)
{
    const REAL64 hourStart = ClockHourStart(endtime);
    UINT64 h = HashMix(HashMix(HashMix(meanWords, BitsOf(begtime)), BitsOf(hourStart)),
                       BitsOf(nTraceSize));
    const std::vector<UINT64> checks = StoreChecks(store);
    for (size_t i = 0; i < store.size(); i++) {
        const DataBlock &b = store[i];
        /* Later blocks give no sample before the hour: LineSamples times them from tbeg. */
        if (!(b.tbeg < hourStart))
            continue;
        h = HashBlock(h, b, checks[i]);
    }
    return h == 0 ? 1 : h;
}

void ChooseAutoRatio(const std::vector<DataBlock> &store, REAL64 begtime, REAL64 endtime)
{
    const REAL64 hourStart = ClockHourStart(endtime);
    REAL64 wanted = OrdinaryCounts(store, begtime, hourStart);
    autoScaleSettled = wanted != 0;
    if (wanted == 0)
        wanted = OrdinaryCounts(store, begtime, endtime + 1e-3);
    autoCountsPerTrace = 0;
    if (wanted == 0)
        return;   /* nothing to measure: the default scale stays */
    const REAL64 counts = RoundTo125(wanted);
    if (!(counts > 0) || counts > 1e30)
        return;
    autoCountsPerTrace = counts;
    ratio = (REAL32)((REAL64)nTraceSize / counts);
}
