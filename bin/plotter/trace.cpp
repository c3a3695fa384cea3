/* The traces: each line of the window (an hour by default) on its own row, mean taken off, scaled, clipped, and
 * reduced to one vertical stroke per pixel column.
 *
 * A sample's time is the block's start plus the interval added once per sample, in double.
 * While those additions stay within one binary exponent of the clock each of them adds the
 * same rounded step, so the time of sample m has a closed form and the samples of a pixel
 * column, of an hour, are found by searching instead of by walking.  A column is then drawn
 * from three of its samples: the first, the lowest and the highest (a sample's height grows
 * or falls with its value, so the others change nothing).  Blocks and settings where the
 * closed form does not hold are drawn one sample at a time, as are columns holding samples
 * that do not make a height. */
#include <algorithm>
#include <atomic>
#include <bit>
#include <cfloat>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <cstring>
#include <functional>
#include <thread>
#include <unordered_map>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "display.h"
#include "plotter.h"
#include "pngwriter.h"

namespace {

#if defined(__SIZEOF_FLOAT128__)
using Wide = __float128;
#else
using Wide = long double;
#endif

/* The samples of a block, oldest first. */
const REAL32 *Samples(const DataBlock &block)
{
    return block.fData.data();
}

bool Calibrated()
{
    return calib > 0 && calper > 0;
}

/* ---------------------------------------------------------------------------------------
 * Sample times. */

/* The clock's resolution u at the binary exponent e and the interval s rounded to it:
 * the same for every block of one interval within one exponent, so worked out once for a
 * run of such blocks. */
struct ClockStep {
    int e = INT_MIN;
    REAL64 s = NAN;
    bool usable = false;    /* s is a whole number of steps, not halfway between two */
    REAL64 u = 0, step = 0, next = 0;   /* next: 2^(e + 1) */

    void Set(int exponent, REAL64 interval)
    {
        e = exponent;
        s = interval;
        u = std::ldexp(1.0, e - 52);
        next = std::ldexp(1.0, e + 1);
        const REAL64 q = s / u;
        usable = q < 0x1p52 && q - std::floor(q) != 0.5;
        const REAL64 k = usable ? std::nearbyint(q) : 0;
        usable = usable && k >= 1;
        step = k * u;
    }
};

/* ilogb of a positive finite t, from its bits when it is a normal number. */
int Exponent(REAL64 t)
{
    const int field = (int)((std::bit_cast<std::uint64_t>(t) >> 52) & 0x7FF);
    return field != 0 ? field - 1023 : std::ilogb(t);
}

/* The time after m intervals from the block start, tbeg + m * step exactly, where step is
 * the interval rounded to the clock's resolution at tbeg. */
class BlockClock {
public:
    /* False when the additions would not all round alike: no usable start or interval, an
     * interval halfway between two clock steps, or a block reaching the next exponent.
     * `last` holds the step of the block before, and takes this one's. */
    bool Set(const DataBlock &block, size_t n, ClockStep &last)
    {
        const REAL64 t0 = block.tbeg;
        const REAL64 s = block.sint;
        if (!(t0 > 0) || !std::isfinite(t0) || !(s > 0) || !std::isfinite(s))
            return false;
        const int e = Exponent(t0);
        if (e != last.e || s != last.s)
            last.Set(e, s);
        if (!last.usable)
            return false;
        const REAL64 u = last.u, step = last.step;
        if (!(t0 + ((REAL64)n + 1) * (step + u) + s + 4 * u < last.next))
            return false;
        t0_ = t0;
        step_ = step;
        return true;
    }
    REAL64 At(size_t m) const { return t0_ + (REAL64)m * step_; }
    REAL64 Step() const { return step_; }

private:
    REAL64 t0_ = 0, step_ = 0;
};

/* Smallest m in [lo, hi) with pred(m), hi when there is none; pred goes false, then true. */
template <class Pred>
size_t FirstTrue(size_t lo, size_t hi, Pred pred)
{
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        if (pred(mid))
            hi = mid;
        else
            lo = mid + 1;
    }
    return lo;
}

/* One block of the store as the fast paths see it; sample i lies at clock.At(i + 1). */
struct BlockView {
    const DataBlock *block;
    BlockClock clock;
    UINT32 n;            /* UsableSamples: a block's count is an INT32 */
    bool timed;          /* clock holds */

    const REAL32 *samples() const { return Samples(*block); }

    REAL64 Time(size_t i) const { return clock.At(i + 1); }
    /* First sample at or after t, n if none; most blocks lie wholly after it. */
    size_t FirstFrom(REAL64 t) const
    {
        if (n == 0 || Time(0) >= t)
            return 0;
        return FirstTrue(1, n, [&](size_t i) { return Time(i) >= t; });
    }
    /* First sample from `from` on that lies after t, n if none; most blocks end before. */
    size_t FirstAfter(size_t from, REAL64 t) const
    {
        if (from >= n || Time(n - 1) <= t)
            return n;
        return FirstTrue(from, n - 1, [&](size_t i) { return Time(i) > t; });
    }
};

std::vector<BlockView> ViewStore()
{
    std::vector<BlockView> views;
    views.reserve(DataArray.size());
    ClockStep last;
    for (const DataBlock &block : DataArray) {
        BlockView v{&block, {}, (UINT32)UsableSamples(block), false};
        v.timed = v.clock.Set(block, v.n, last);
        views.push_back(v);
    }
    return views;
}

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

/* ---------------------------------------------------------------------------------------
 * Hour means. */

/* The sum of an hour's samples, added one after the other in binary128, which is slow in
 * software.  While every partial sum is exact in a narrower type it is exact in binary128
 * too, so the sum starts in a 64-bit integer (whole counts below 2^31, at most 2^32 of
 * them), moves to a double at the first other value, with the rounding error of each
 * addition checked (TwoSum), and to binary128 only at the first addition that a double
 * cannot hold exactly. */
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

/* The mean of the line from begtime, one sample after the other. */
REAL32 SequentialAverage(REAL64 begtime)
{
    HourSum sum;
    UINT64 n = 0;
    const REAL64 end = begtime + shape.RowSeconds();
    for (const DataBlock &block : DataArray) {
        if (WhollyBefore(block, begtime))
            continue;
        REAL64 tt = block.tbeg;
        const REAL64 sint = block.sint;
        const size_t count = UsableSamples(block);
        for (size_t j = 0; j < count; j++) {
            tt += sint;
            if (!(tt >= begtime))   /* before the hour, or no time at all, as in draw */
                continue;
            if (tt > end)
                break;
            REAL32 a = GetVelocity(Samples(block)[j]);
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

struct Span {
    const REAL32 *p;
    size_t n;
};

/* Count, largest magnitude and smallest non-zero magnitude of the finite values, and their
 * sum: each chunk of `chunk` values summed in double, the chunk totals in binary128.
 * Whether those double sums were exact is judged afterwards, from the extents. */
struct Extent {
    UINT64 n = 0;
    REAL32 largest = 0;
    REAL32 smallest = INFINITY;
    Wide sum = 0;
};

#if defined(__SSE2__)
/* Four samples at a time.  minps and maxps keep their second operand when the first is
 * not a number, as the comparisons of the portable loop do. */
class Accumulator {
public:
    void Add(const REAL32 *p, size_t n)
    {
        size_t i = 0;
        __m128i count = _mm_setzero_si128();
        for (; i + 4 <= n; i += 4) {
            const __m128 v = _mm_loadu_ps(p + i);
            const __m128 a = _mm_andnot_ps(sign_, v);
            const __m128 finite = _mm_cmple_ps(a, max_);
            count = _mm_sub_epi32(count, _mm_castps_si128(finite));
            hi_ = _mm_max_ps(_mm_and_ps(finite, a), hi_);
            const __m128 nonzero = _mm_and_ps(finite, _mm_cmpgt_ps(a, _mm_setzero_ps()));
            lo_ = _mm_min_ps(_mm_or_ps(_mm_and_ps(nonzero, a), _mm_andnot_ps(nonzero, inf_)), lo_);
            const __m128 kept = _mm_and_ps(finite, v);
            acc_[0] = _mm_add_pd(acc_[0], _mm_cvtps_pd(kept));
            acc_[1] = _mm_add_pd(acc_[1], _mm_cvtps_pd(_mm_movehl_ps(kept, kept)));
        }
        alignas(16) UINT32 lanes[4];
        _mm_store_si128((__m128i *)lanes, count);
        n_ += (UINT64)lanes[0] + lanes[1] + lanes[2] + lanes[3];
        for (; i < n; i++) {
            const REAL32 a = std::fabs(p[i]);
            if (!(a <= FLT_MAX))
                continue;
            n_++;
            hi_ = _mm_max_ps(_mm_set1_ps(a), hi_);
            if (a > 0)
                lo_ = _mm_min_ps(_mm_set1_ps(a), lo_);
            acc_[0] = _mm_add_sd(acc_[0], _mm_set_sd(p[i]));
        }
    }
    REAL64 TakeSum()
    {
        alignas(16) REAL64 d[4];
        _mm_store_pd(d, acc_[0]);
        _mm_store_pd(d + 2, acc_[1]);
        acc_[0] = acc_[1] = _mm_setzero_pd();
        return (d[0] + d[1]) + (d[2] + d[3]);
    }
    void Finish(Extent &e) const
    {
        alignas(16) REAL32 h[4], l[4];
        _mm_store_ps(h, hi_);
        _mm_store_ps(l, lo_);
        e.n = n_;
        e.largest = std::max(std::max(h[0], h[1]), std::max(h[2], h[3]));
        e.smallest = std::min(std::min(l[0], l[1]), std::min(l[2], l[3]));
    }

private:
    const __m128 sign_ = _mm_set1_ps(-0.0f), max_ = _mm_set1_ps(FLT_MAX);
    const __m128 inf_ = _mm_set1_ps(INFINITY);
    __m128 hi_ = _mm_setzero_ps(), lo_ = _mm_set1_ps(INFINITY);
    __m128d acc_[2] = {_mm_setzero_pd(), _mm_setzero_pd()};
    UINT64 n_ = 0;
};
#else
class Accumulator {
public:
    void Add(const REAL32 *p, size_t n)
    {
        for (size_t i = 0; i < n; i++) {
            const REAL32 a = std::fabs(p[i]);
            if (!(a <= FLT_MAX))
                continue;
            n_++;
            hi_ = std::max(hi_, a);
            if (a > 0)
                lo_ = std::min(lo_, a);
            sum_ += p[i];
        }
    }
    REAL64 TakeSum()
    {
        const REAL64 s = sum_;
        sum_ = 0;
        return s;
    }
    void Finish(Extent &e) const
    {
        e.n = n_;
        e.largest = hi_;
        e.smallest = lo_;
    }

private:
    REAL32 hi_ = 0, lo_ = INFINITY;
    REAL64 sum_ = 0;
    UINT64 n_ = 0;
};
#endif

Extent MeasureAndSum(const std::vector<Span> &spans, size_t chunk)
{
    Extent e;
    Accumulator acc;
    size_t inChunk = 0;
    for (const Span &span : spans) {
        for (size_t i = 0; i < span.n;) {
            const size_t take = std::min(span.n - i, chunk - inChunk);
            acc.Add(span.p + i, take);
            i += take;
            inChunk += take;
            if (inChunk == chunk) {
                e.sum += (Wide)acc.TakeSum();
                inChunk = 0;
            }
        }
    }
    e.sum += (Wide)acc.TakeSum();
    acc.Finish(e);
    return e;
}

/* The mean of the finite values of spans, as the binary128 sum in order divided by their
 * number; false when that sum may round somewhere, so only the ordered sum gives it.
 * Every value is a multiple of 2^low (the unit in the last place of the smallest), and
 * every partial sum of k values at most k * largest: below 2^(53 + low) a double holds it
 * exactly, below 2^(113 + low) binary128 does, whatever the order of the additions. */
bool SpanMean(const std::vector<Span> &spans, REAL32 *mean)
{
    constexpr size_t kChunk = 4096;
    Extent e = MeasureAndSum(spans, kChunk);
    if (e.n == 0 || e.largest == 0) {
        *mean = 0.0f;
        return true;
    }
    int exponent;
    std::frexp((REAL64)e.smallest, &exponent);
    const int low = std::max(exponent - 24, -149);
    if (!((REAL64)e.n * (REAL64)e.largest < std::ldexp(1.0, 112 + low)))
        return false;
    const REAL64 chunk = std::floor(std::ldexp(1.0, 52 + low) / (REAL64)e.largest);
    if (chunk < (REAL64)kChunk) {   /* the chunks were too long: again in shorter ones */
        if (!(chunk >= 256))
            return false;
        e = MeasureAndSum(spans, (size_t)chunk);
    }
    *mean = (REAL32)(e.sum / (Wide)e.n);
    return true;
}

/* GetVelocity of n samples, four at a time where the processor allows. */
void ConvertSamples(const REAL32 *p, size_t n, REAL32 *out)
{
    size_t i = 0;
#if defined(__SSE2__)
    if (Calibrated()) {
        const __m128 factor = _mm_set1_ps(calib);
        const __m128d two = _mm_set1_pd(2.0), turn = _mm_set1_pd(pi);
        const __m128d period = _mm_set1_pd((REAL64)calper);
        auto convert = [&](__m128d product) {
            return _mm_cvtpd_ps(_mm_div_pd(_mm_mul_pd(_mm_mul_pd(product, two), turn), period));
        };
        for (; i + 4 <= n; i += 4) {
            const __m128 product = _mm_mul_ps(_mm_loadu_ps(p + i), factor);
            const __m128 low = convert(_mm_cvtps_pd(product));
            const __m128 high = convert(_mm_cvtps_pd(_mm_movehl_ps(product, product)));
            _mm_storeu_ps(out + i, _mm_movelh_ps(low, high));
        }
    }
#endif
    for (; i < n; i++)
        out[i] = GetVelocity(p[i]);
}

/* Means of the hours, each as SequentialAverage gives it. */
class HourMeans {
public:
    explicit HourMeans(const std::vector<BlockView> &views) : views_(views) {}

    /* The mean of the hour from begtime.  Reads the store only: hours may be taken on
     * several threads at once. */
    REAL32 Mean(REAL64 begtime) const
    {
        std::vector<Span> spans;
        std::vector<REAL32> converted;
        if (!Collect(begtime, spans))
            return SequentialAverage(begtime);
        if (Calibrated())
            Convert(spans, converted);
        REAL32 mean;
        return SpanMean(spans, &mean) ? mean : SequentialAverage(begtime);
    }

private:
    /* The samples of the hour in order: of every block up to the first one that reaches
     * past the hour, those between its start and end, both included.  False when a block
     * that may count has no closed-form clock. */
    bool Collect(REAL64 begtime, std::vector<Span> &spans) const
    {
        const REAL64 end = begtime + shape.RowSeconds();
        for (const BlockView &v : views_) {
            if (v.n == 0) {
                if (v.block->tbeg > end)   /* a block past the hour ends it, even empty */
                    break;
                continue;
            }
            if (!v.timed) {
                if (WhollyBefore(*v.block, begtime))
                    continue;
                return false;
            }
            if (v.Time(v.n - 1) < begtime)
                continue;
            const size_t from = v.FirstFrom(begtime);
            const size_t to = v.FirstAfter(from, end);
            if (to > from)
                spans.push_back({v.samples() + from, to - from});
            if (to < v.n)
                break;
        }
        return true;
    }

    /* Replaces the spans by the converted samples, kept in `converted`. */
    static void Convert(std::vector<Span> &spans, std::vector<REAL32> &converted)
    {
        size_t total = 0;
        for (const Span &s : spans)
            total += s.n;
        converted.resize(total);
        REAL32 *out = converted.data();
        for (const Span &s : spans) {
            ConvertSamples(s.p, s.n, out);
            out += s.n;
        }
        spans.assign(1, Span{converted.data(), total});
    }

    const std::vector<BlockView> &views_;
};

/* ---------------------------------------------------------------------------------------
 * Keys of the kept means. */

bool LineDrawn(int r)
{
    return linesToDraw.empty() || ((size_t)r < linesToDraw.size() && linesToDraw[(size_t)r]);
}

UINT64 Mix(UINT64 h, UINT64 v)
{
    h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
    h ^= h >> 31;
    h *= 0xBF58476D1CE4E5B9ull;
    return h ^ (h >> 29);
}

/* Marks a block keyed by some of its samples, not by their check value. */
constexpr UINT64 kSampledBlock = 0x73616d706c6564ull;

template <class T>
UINT64 Bits(T v)
{
    UINT64 b = 0;
    std::memcpy(&b, &v, sizeof v < sizeof b ? sizeof v : sizeof b);
    return b;
}

/* Rows a block ends: the walks of the means and of the strokes go through the store in
 * order, and at the first block whose samples all lie after a row's end they move on to
 * later rows and never come back.  A row ends this much before such a block starts, at
 * least (far more than the rounding of the times). */
constexpr REAL64 kRowEndSlack = 1e-3;

/* What a block adds to the keys: its header and the check value of its samples where the
 * run has one without reading them (StoreChecks), else its first, middle and last samples
 * (a filtered copy's blocks).  The check value covers the number of samples it was made
 * of. */
UINT64 BlockWord(const DataBlock &block, UINT64 check)
{
    if (check == 0) {
        const size_t n = UsableSamples(block);
        const REAL32 *samples = Samples(block);
        check = Mix(kSampledBlock, n);
        if (n > 0)
            check = Mix(Mix(Mix(check, Bits(samples[0])), Bits(samples[n / 2])),
                        Bits(samples[n - 1]));
    }
    return Bits(block.tbeg) ^ std::rotl(Bits(block.sint) | (UINT64)(UINT32)block.ncounts << 32, 29) ^
           std::rotl(check, 47);
}

/* The key of each row's mean and strokes: the hash of the store up to the block that ends
 * the row (that one included), or of all of it when none does yet; a run that only
 * appended blocks keeps the keys of the rows that ended before them. */
std::vector<UINT64> RowKeys(const std::vector<DataBlock> &store, REAL64 begtime, int rows)
{
    const REAL64 span = shape.RowSeconds();
    std::vector<size_t> reach((size_t)rows, store.size());   /* blocks row r needs */
    int ended = 0;   /* rows 0..ended-1 have met the block that ends them */
    for (size_t i = 0; i < store.size() && ended < rows; i++) {
        const DataBlock &block = store[i];
        const REAL64 sint = block.sint;
        if (UsableSamples(block) == 0 || !(sint > 0) || !std::isfinite(sint))
            continue;   /* no sample, or none whose time surely follows the start */
        while (ended < rows && begtime + span * ended + span + kRowEndSlack < block.tbeg)
            reach[(size_t)ended++] = i + 1;
    }
    /* The hash of the first reach[r] blocks, for the rows in order (reach only grows). */
    const std::vector<UINT64> checks = StoreChecks(store);
    std::vector<UINT64> keys((size_t)rows);
    UINT64 h = Mix(meanWords, Bits(begtime));
    size_t hashed = 0;
    for (int r = 0; r < rows; r++) {
        for (; hashed < reach[(size_t)r]; hashed++)
            h = Mix(h, BlockWord(store[hashed], checks[hashed]));
        keys[(size_t)r] = Mix(Mix(h, Bits(begtime + span * r)), Bits(span));
    }
    return keys;
}

/* The means of the window's rows, worked out in row order by a few threads while the rows
 * are drawn, so that a row's samples are still in the processor's cache when it is drawn.
 * Without threads the rows are worked out as they are asked for. */
class RowMeans {
public:
    RowMeans(const std::vector<BlockView> &views, REAL64 begtime)
        : hours_(views), begtime_(begtime), rows_(shape.Rows()), means_((size_t)rows_),
          ready_((size_t)rows_, 0)
    {
        if (meanWords != 0) {
            keys_ = lineKeys.size() == (size_t)rows_ ? lineKeys : RowKeys(DataArray, begtime, rows_);
            for (const KeptMean &k : keptMeans)
                kept_.emplace(k.key, k.mean);
        }
        /* The drawing thread works out a row itself when it needs it first: helpers pay
         * only when there are more rows to work out than that one. */
        const unsigned helpers = RowsToWorkOut() > 1 ? helperThreads : 0;
        for (unsigned i = 0; i < helpers; i++) {
            try {
                threads_.emplace_back([this] {
                    for (int r; (r = next_++) < rows_;)
                        Compute(r);
                });
            } catch (const std::system_error &) {
                break;
            }
        }
    }
    ~RowMeans()
    {
        next_ = rows_;   /* rows not begun are not needed any more */
        for (std::thread &t : threads_)
            t.join();
        if (meanWords != 0) {
            drawnMeans.clear();
            for (int r = 0; r < rows_; r++)
                if (ready_[(size_t)r])
                    drawnMeans.push_back({keys_[(size_t)r], means_[(size_t)r]});
        }
    }
    RowMeans(const RowMeans &) = delete;
    RowMeans &operator=(const RowMeans &) = delete;

    REAL32 Get(int r)
    {
        for (;;) {
            int unclaimed = next_;
            if (unclaimed <= r) {   /* nobody works on row r yet: work on the next row */
                if (next_.compare_exchange_weak(unclaimed, unclaimed + 1))
                    Compute(unclaimed);
                continue;
            }
            std::unique_lock<std::mutex> lock(mutex_);
            done_.wait(lock, [&] { return ready_[r]; });
            return means_[r];
        }
    }

private:
    /* Rows whose mean is drawn with and not kept: the ones Compute reads the store for. */
    int RowsToWorkOut() const
    {
        int n = 0;
        for (int r = 0; r < rows_; r++)
            n += LineDrawn(r) && (keys_.empty() || !kept_.contains(keys_[(size_t)r]));
        return n;
    }

    void Compute(int r)
    {
        const auto kept = keys_.empty() ? kept_.end() : kept_.find(keys_[(size_t)r]);
        const bool drawn = LineDrawn(r);
        if (!drawn && kept == kept_.end())
            return;   /* not needed: its mean is not worked out */
        const REAL32 mean =
            kept != kept_.end() ? kept->second : hours_.Mean(begtime_ + shape.RowSeconds() * r);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            means_[r] = mean;
            ready_[r] = true;
        }
        done_.notify_all();
    }

    const HourMeans hours_;
    const REAL64 begtime_;
    const int rows_;
    std::atomic<int> next_{0};
    std::mutex mutex_;
    std::condition_variable done_;
    std::vector<REAL32> means_;
    std::vector<char> ready_;
    std::vector<UINT64> keys_;                    /* of each row, when means are kept */
    std::unordered_map<UINT64, REAL32> kept_;     /* the previous run's, by key */
    std::vector<std::thread> threads_;
};

/* ---------------------------------------------------------------------------------------
 * Strokes. */

/* Highest y a stroke may reach: far above the picture, yet short enough that a line
 * towards it stays cheap to draw. */
const INT64 kTopBound = 1 << 16;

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
    const INT64 bottom = (INT64)xMid.back() - nTraceSize;
    if (iy < bottom)
        iy = bottom;
    if (iy > kTopBound)
        iy = kTopBound;
    return (int)iy;
}

/* Lowest and highest of the values that are numbers; false when there is none. */
bool ValueRange(const REAL32 *p, size_t n, REAL32 *lowest, REAL32 *highest)
{
    size_t i = 0;
    while (i < n && std::isnan(p[i]))
        i++;
    if (i == n)
        return false;
    REAL32 lo = p[i], hi = p[i];
#if defined(__SSE2__)
    __m128 vlo = _mm_set1_ps(lo), vhi = vlo, vlo2 = vlo, vhi2 = vlo;
    for (; i + 8 <= n; i += 8) {
        const __m128 v = _mm_loadu_ps(p + i), v2 = _mm_loadu_ps(p + i + 4);
        vlo = _mm_min_ps(v, vlo);
        vhi = _mm_max_ps(v, vhi);
        vlo2 = _mm_min_ps(v2, vlo2);
        vhi2 = _mm_max_ps(v2, vhi2);
    }
    vlo = _mm_min_ps(vlo, vlo2);
    vhi = _mm_max_ps(vhi, vhi2);
    alignas(16) REAL32 l[4], h[4];
    _mm_store_ps(l, vlo);
    _mm_store_ps(h, vhi);
    lo = std::min(std::min(l[0], l[1]), std::min(l[2], l[3]));
    hi = std::max(std::max(h[0], h[1]), std::max(h[2], h[3]));
#endif
    for (; i < n; i++) {
        lo = p[i] < lo ? p[i] : lo;
        hi = p[i] > hi ? p[i] : hi;
    }
    *lowest = lo;
    *highest = hi;
    return true;
}

/* The traces of one draw call: the row being drawn and the column being gathered. */
class Tracer {
public:
    Tracer(REAL64 begtime, pngwriter &paint, int xw1, int xw2)
        : begtime_(begtime), paint_(paint), xw1_(xw1), xw2_(xw2), views_(ViewStore()),
          means_(views_, begtime)
    {
        const REAL64 last = begtime + shape.WindowSeconds() + 3600;
        fastDay_ = begtime > 0 && std::isfinite(last) && std::ilogb(begtime) == std::ilogb(last) &&
                   (!Calibrated() || (std::isfinite(calib) && std::isfinite(calper)));
    }

    /* The store, block after block, drawing the lines of `pass` among linesToDraw.  The
     * walk through the rows is the same whichever lines a pass draws, and each row starts
     * afresh, so the passes together draw each line's strokes as one pass of all does. */
    void Draw(TracePass pass)
    {
        pass_ = pass;
        t1_ = begtime_;
        t2_ = t1_ + shape.RowSeconds();
        k_ = 0;
        ttold_ = -1.0;
        xold_ = -1;
        clipped_ = false;
        drawn_ = Drawn(0);
        amid_ = drawn_ ? means_.Get(0) : 0;
        for (const BlockView &v : views_)
            Block(v);
    }

private:
    bool Drawn(int r) const
    {
        if (!LineDrawn(r))
            return false;
        const bool last = r == shape.Rows() - 1;
        return pass_ == TracePass::kAll || (pass_ == TracePass::kLast) == last;
    }

    void Block(const BlockView &v)
    {
        const DataBlock &block = *v.block;
        if (std::fabs(ttold_ - block.tbeg) > 2.0 * (REAL64)block.sint)
            xold_ = -1;
        ttold_ = BlockEndTime(block);

        if (fastDay_ && v.timed)
            TimedBlock(v);
        else
            WalkedBlock(v);
        if (xold_ >= 0)
            Stroke(xold_, yma_, xold_, ymi_, clipped_);
    }

    /* In the row's colour, or the clip colour where the stroke touches a clipped column
     * (black unless colours are asked for). */
    void Stroke(int x1, int y1, int x2, int y2, bool clipped)
    {
        const Colour c = StrokeColour(t1_, clipped);
        paint_.line(x1, y1, x2, y2, c.r, c.g, c.b);
    }

    bool Clipped(int iy) const
    {
        const INT64 ddy = (INT64)cliplevel * nTraceSize;
        return iy >= xMid[k_] + ddy || iy <= xMid[k_] - ddy;
    }

    /* One sample at column ix, height iy: widens the column, or ends it with its stroke
     * and one joining it to the new column. */
    void Put(int ix, int iy)
    {
        const bool clipped = Clipped(iy);
        if (xold_ < 0) {
            xold_ = ix;
            yma_ = ymi_ = iy;
            clipped_ = clipped;
        } else if (ix == xold_) {
            yma_ = std::max(yma_, iy);
            ymi_ = std::min(ymi_, iy);
            clipped_ = clipped_ || clipped;
        } else {
            Stroke(xold_, yma_, ix, iy, clipped_ || clipped);
            Stroke(xold_, yma_, xold_, ymi_, clipped_);
            xold_ = ix;
            yma_ = ymi_ = iy;
            clipped_ = clipped;
        }
    }

    void EnterRow(int r)
    {
        k_ = r;
        t1_ = begtime_ + shape.RowSeconds() * r;
        t2_ = t1_ + shape.RowSeconds();
        xold_ = -1;
        drawn_ = Drawn(r);
        amid_ = drawn_ ? means_.Get(r) : 0;
    }

    int Column(REAL64 tt) const
    {
        return (int)((REAL64)(xw2_ - xw1_) * (tt - t1_) / (t2_ - t1_) + xw1_);
    }

    REAL32 Height(REAL32 count) const
    {
        return (GetVelocity(count) - amid_) * ratio + (REAL32)xMid[k_];
    }

    /* One sample at a time, the time by adding the interval. */
    void WalkedBlock(const BlockView &v)
    {
        REAL64 tt = v.block->tbeg;
        for (size_t j = 0; j < v.n; j++) {
            tt += v.block->sint;
            if (!(tt >= t1_))   /* before the row, or no time at all */
                continue;
            if (tt > t2_) {
                int r = findNwindow(begtime_, tt);
                if (r < 0)
                    break;
                EnterRow(r);
            }
            if (drawn_)
                PutSamples(Column(tt), v.samples() + j, 1);
        }
    }

    void PutSamples(int ix, const REAL32 *p, size_t n)
    {
        for (size_t j = 0; j < n; j++) {
            const REAL32 fy = Height(p[j]);
            if (!std::isnan(fy))
                Put(ix, TraceY(fy, xMid[k_]));
        }
    }

    /* The block's samples by row, each row's by column.  The window lies within one exponent
     * of the clock, so a row's start is where findNwindow puts it and every sample after a
     * row change lies inside the new row. */
    void TimedBlock(const BlockView &v)
    {
        size_t i = v.FirstFrom(t1_);
        while (i < v.n) {
            const size_t e = v.FirstAfter(i, t2_);
            if (drawn_)
                Columns(v, i, e);
            if (e == v.n)
                return;
            const int r = findNwindow(begtime_, v.Time(e));
            if (r < 0)
                return;
            EnterRow(r);
            i = e;
        }
    }

    /* Where column x + 1 starts, in samples of the block, is about first + x * perColumn. */
    struct ColumnGuess {
        REAL64 first, perColumn;
    };

    void Columns(const BlockView &v, size_t from, size_t to)
    {
        const REAL64 w = (REAL64)(xw2_ - xw1_);
        const REAL64 perColumn = (t2_ - t1_) / w / v.clock.Step();
        const ColumnGuess guess{(t1_ - v.Time(0)) / v.clock.Step() + (1 - xw1_) * perColumn,
                                w > 0 ? perColumn : NAN};
        size_t j = from;
        while (j < to) {
            const int x = Column(v.Time(j));
            const size_t next = NextColumn(v, j, to, x, guess);
            PutColumn(x, v.samples() + j, next - j);
            j = next;
        }
    }

    /* First sample after j, before `to`, outside column x; `to` if none.  The search
     * starts where the next column's left edge falls. */
    size_t NextColumn(const BlockView &v, size_t j, size_t to, int x, ColumnGuess g) const
    {
        auto outside = [&](size_t m) { return Column(v.Time(m)) != x; };
        size_t guess = j + 1;
        const REAL64 m = std::ceil(g.first + x * g.perColumn);
        if (m > (REAL64)(j + 1))   /* false too when there is no guess */
            guess = m < (REAL64)to ? (size_t)m : to;
        size_t lo, hi;
        if (guess == to || outside(guess)) {
            if (guess == j + 1 || !outside(guess - 1))
                return guess;
            lo = j + 1;
            hi = guess - 1;
        } else {
            if (guess + 1 == to || outside(guess + 1))
                return guess + 1;
            lo = guess + 2;
            hi = std::min(to, guess + 4);
            while (hi < to && !outside(hi)) {
                lo = hi + 1;
                hi = std::min(to, hi + (hi - j));
            }
        }
        return FirstTrue(lo, hi, outside);
    }

    /* The samples of one column: its first sample, then its lowest and highest leave the
     * same column as all of them. */
    void PutColumn(int x, const REAL32 *p, size_t n)
    {
        size_t f = 0;
        while (f < n && std::isnan(p[f]))
            f++;
        REAL32 lowest, highest;
        if (!ValueRange(p + f, n - f, &lowest, &highest))
            return;
        const REAL32 first = Height(p[f]), low = Height(lowest), high = Height(highest);
        if (std::isnan(first) || std::isnan(low) || std::isnan(high)) {
            PutSamples(x, p + f, n - f);
            return;
        }
        const int c = xMid[k_];
        Put(x, TraceY(first, c));
        Put(x, TraceY(low, c));
        Put(x, TraceY(high, c));
    }

    const REAL64 begtime_;
    pngwriter &paint_;
    const int xw1_, xw2_;
    const std::vector<BlockView> views_;
    RowMeans means_;   /* of each row, as findAverage gives it */
    bool fastDay_ = false;
    TracePass pass_ = TracePass::kAll;

    REAL64 t1_, t2_;
    bool drawn_ = true;   /* the row k_ is one of linesToDraw */
    REAL32 amid_;
    int k_ = 0;
    REAL64 ttold_ = -1.0;
    int xold_ = -1, yma_ = 0, ymi_ = 0;
    bool clipped_ = false;   /* a sample of column xold_ reached the clip level */
};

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
    const int rows = shape.Rows();
    const REAL64 span = shape.RowSeconds();
    if (t < begtime || t > begtime + shape.WindowSeconds())
        return -1;
    REAL64 lo = begtime;
    for (int i = 0; i < rows; i++) {
        REAL64 hi = lo + span;
        if (lo <= t && t < hi)
            return i;
        lo = hi;
    }
    return -1;
}

UINT64 meanWords = 0;
std::vector<KeptMean> keptMeans;
std::vector<KeptMean> drawnMeans;
std::vector<char> linesToDraw;
std::vector<UINT64> lineKeys;

std::vector<UINT64> LineKeys(REAL64 begtime)
{
    if (meanWords == 0)
        return std::vector<UINT64>((size_t)shape.Rows(), 0);
    return RowKeys(DataArray, begtime, shape.Rows());
}

UINT64 HashWords(int argc, char **argv)
{
    /* Words that say where to fetch and write, not what to draw. */
    static const char *const kNotDrawn[] = {"server=", "port=", "timeout=", "file=",
                                            "thumbnail=", "cache=", "eventwarn=", "coverage="};
    UINT64 h = 0x6d65616e73ull;   /* the layout of the keys, version 1 */
    for (int i = 1; i < argc; i++) {
        bool drawn = std::strcmp(argv[i], "-v") != 0;
        for (const char *prefix : kNotDrawn)
            drawn = drawn && std::strncmp(argv[i], prefix, std::strlen(prefix)) != 0;
        if (!drawn)
            continue;
        for (const char *p = argv[i];; p++) {
            h = Mix(h, (unsigned char)*p);
            if (*p == '\0')
                break;
        }
    }
    return h == 0 ? 1 : h;
}

REAL32 findAverage(REAL64 begtime)
{
    const std::vector<BlockView> views = ViewStore();
    return HourMeans(views).Mean(begtime);
}

void draw(REAL64 begtime, pngwriter &paint, int xw1, int xw2, int, int, int)
{
    Tracer(begtime, paint, xw1, xw2).Draw(TracePass::kAll);
}

void DrawInTwoPasses(REAL64 begtime, pngwriter &paint, int xw1, int xw2,
                     const std::function<void()> &between)
{
    Tracer tracer(begtime, paint, xw1, xw2);
    tracer.Draw(TracePass::kAllButLast);
    between();
    tracer.Draw(TracePass::kLast);
}

UINT64 HashMix(UINT64 h, UINT64 v)
{
    return Mix(h, v);
}

UINT64 HashBlock(UINT64 h, const DataBlock &b, UINT64 check)
{
    const size_t n = UsableSamples(b);
    h = Mix(Mix(Mix(h, Bits(b.tbeg)), Bits(b.sint)), (UINT64)(UINT32)b.ncounts ^ ((UINT64)n << 32));
    /* The samples' check value where the run has one, which reads none of them. */
    if (check != 0)
        return Mix(h, check);
    if (n > 0)
        h = Mix(Mix(Mix(h, Bits(b.fData[0])), Bits(b.fData[n / 2])), Bits(b.fData[n - 1]));
    return h;
}
