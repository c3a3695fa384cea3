/* Butterworth filters for the traces: the design, the causal run over a segment, and the
 * store as it is drawn (filtered in time order, restarted after breaks, detrended).
 *
 * The design is done in double precision: a corner of 0.01 Hz at 100 sps puts the poles
 * within 1e-3 of z = 1, where single-precision coefficients already shift the corner by a
 * few hundredths of a dB. */
#include <algorithm>
#include <cctype>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numeric>
#include <strings.h>
#include <sys/mman.h>

#include "display.h"

namespace {

using Complex = std::complex<REAL64>;
const int kOrder = 4;

/* Poles of the analog low-pass prototype with its corner at 1 rad/s. */
std::vector<Complex> PrototypePoles()
{
    std::vector<Complex> poles;
    for (int k = 0; k < kOrder; k++)
        poles.push_back(std::polar(1.0, pi * (2.0 * k + kOrder + 1) / (2.0 * kOrder)));
    return poles;
}

/* The analog corner that the bilinear transform s = (z - 1) / (z + 1) maps onto f. */
REAL64 Prewarp(REAL64 f, REAL64 rate)
{
    return std::tan(pi * f / rate);
}

/* Second-order sections from the digital poles of positive imaginary part (each with its
 * conjugate), numerator (1 + n1 z^-1 + n2 z^-2), the gain spread over the sections. */
std::vector<Biquad> Sections(const std::vector<Complex> &poles, REAL64 n1, REAL64 n2,
                             REAL64 gain)
{
    std::vector<Biquad> out;
    for (const Complex &p : poles) {
        if (p.imag() <= 0)
            continue;
        out.push_back({1.0, n1, n2, -2.0 * p.real(), std::norm(p)});
    }
    if (out.empty())
        return out;
    const REAL64 each = std::pow(gain, 1.0 / (REAL64)out.size());
    for (Biquad &s : out) {
        s.b0 *= each;
        s.b1 *= each;
        s.b2 *= each;
    }
    return out;
}

bool CornerValid(REAL64 f, REAL64 rate)
{
    return std::isfinite(f) && f > 0 && f < rate / 2;
}

} // namespace

std::vector<Biquad> DesignButterworth(const FilterSpec &spec, REAL64 rate)
{
    if (!(rate > 0) || !std::isfinite(rate) || !CornerValid(spec.f1, rate))
        return {};
    const bool band = spec.kind == FilterKind::kBandPass;
    if (band && (!CornerValid(spec.f2, rate) || !(spec.f2 > spec.f1)))
        return {};

    /* Analog poles of the wanted filter and the numerator its zeros make after the
     * transform: zeros at s = infinity become z = -1, zeros at s = 0 become z = 1. */
    std::vector<Complex> analog;
    REAL64 n1 = 0, n2 = 0;
    const REAL64 w1 = Prewarp(spec.f1, rate);
    switch (spec.kind) {
    case FilterKind::kLowPass:
        for (const Complex &p : PrototypePoles())
            analog.push_back(p * w1);
        n1 = 2, n2 = 1;
        break;
    case FilterKind::kHighPass:
        for (const Complex &p : PrototypePoles())
            analog.push_back(w1 / p);
        n1 = -2, n2 = 1;
        break;
    case FilterKind::kBandPass: {
        const REAL64 w2 = Prewarp(spec.f2, rate);
        const REAL64 width = w2 - w1;
        const REAL64 centre2 = w1 * w2;
        for (const Complex &p : PrototypePoles()) {
            const Complex half = p * width / 2.0;
            const Complex root = std::sqrt(half * half - centre2);
            analog.push_back(half + root);
            analog.push_back(half - root);
        }
        n1 = 0, n2 = -1;
        break;
    }
    default:
        return {};
    }

    /* Bilinear transform of each pole; the gain makes the pass band 0 dB. */
    std::vector<Complex> digital;
    for (const Complex &p : analog)
        digital.push_back((1.0 + p) / (1.0 - p));
    std::vector<Biquad> sections = Sections(digital, n1, n2, 1.0);
    REAL64 passband = 0;   /* low-pass: zero frequency */
    if (spec.kind == FilterKind::kHighPass)
        passband = rate / 2;
    else if (band)   /* the geometric centre of the prewarped corners */
        passband = std::atan(std::sqrt(w1 * Prewarp(spec.f2, rate))) * rate / pi;
    const REAL64 g = SectionsGain(sections, rate, passband);
    if (!(g > 0) || !std::isfinite(g))
        return {};
    return Sections(digital, n1, n2, 1.0 / g);
}

REAL64 SectionsGain(const std::vector<Biquad> &sections, REAL64 rate, REAL64 f)
{
    const Complex z1 = std::polar(1.0, -2.0 * pi * f / rate);   /* z^-1 */
    const Complex z2 = z1 * z1;
    Complex h = 1.0;
    for (const Biquad &s : sections)
        h *= (s.b0 + s.b1 * z1 + s.b2 * z2) / (1.0 + s.a1 * z1 + s.a2 * z2);
    return std::abs(h);
}

namespace {

/* The sections in direct form II with their state carried from call to call.  Of the
 * forms this one has the shortest chain from one sample to the next (a multiply and a
 * subtraction per section), and double precision keeps its large inner values exact
 * enough for poles close to z = 1.  The numerators of a Butterworth design are fixed
 * shapes, (1, 2, 1), (1, -2, 1) or (1, 0, -1) times a gain: the sections run with unit
 * numerators and the gains are applied once at the end. */
class SectionChain {
public:
    explicit SectionChain(const std::vector<Biquad> &sections) : n_(sections.size())
    {
        for (const Biquad &s : sections) {
            a1_.push_back(s.a1);
            a2_.push_back(s.a2);
            gain_ *= s.b0;
        }
        w1_.assign(n_, 0.0);
        w2_.assign(n_, 0.0);
        if (!sections.empty()) {
            const REAL64 n1 = sections[0].b1 / sections[0].b0;
            const REAL64 n2 = sections[0].b2 / sections[0].b0;
            shape_ = n1 == 2 && n2 == 1     ? kLow
                     : n1 == -2 && n2 == 1  ? kHigh
                     : n1 == 0 && n2 == -1 ? kBand
                                            : kOther;
        }
    }
    void Restart() { primed_ = false; }
    /* out may be in. */
    void Run(const REAL32 *in, REAL32 *out, size_t n)
    {
        size_t i = 0;
        while (i < n) {
            /* A damaged sample is not drawn; the filter starts again after it. */
            if (!std::isfinite(in[i])) {
                out[i] = NAN;
                primed_ = false;
                i++;
                continue;
            }
            if (!primed_)
                Prime(in[i]);
            if (n_ == 2 && shape_ == kLow)
                i += RunSpan<2, kLow>(in + i, out + i, n - i);
            else if (n_ == 2 && shape_ == kHigh)
                i += RunSpan<2, kHigh>(in + i, out + i, n - i);
            else if (n_ == 4 && shape_ == kBand)
                i += RunSpan<4, kBand>(in + i, out + i, n - i);
            else
                return;
        }
    }

private:
    enum Shape { kLow, kHigh, kBand, kOther };

    /* The state in which a constant input v has always been. */
    void Prime(REAL64 v)
    {
        const REAL64 numeratorSum = shape_ == kLow ? 4.0 : 0.0;
        for (size_t k = 0; k < n_; k++) {
            const REAL64 w = v / (1.0 + a1_[k] + a2_[k]);
            w1_[k] = w2_[k] = w;
            v = numeratorSum * w;
        }
        primed_ = true;
    }

    /* Filters up to the first damaged sample; returns the number of samples done.  With
     * fused multiply-adds the chain from one sample to the next is one instruction per
     * section instead of two. */
    template <size_t N, Shape S>
    size_t RunSpan(const REAL32 *in, REAL32 *out, size_t n)
    {
#if defined(__x86_64__) && defined(__GNUC__)
        static const bool fused = __builtin_cpu_supports("fma");
        if (fused)
            return RunFused<N, S>(in, out, n);
#endif
        return Span<N, S, false>(in, out, n);
    }

#if defined(__x86_64__) && defined(__GNUC__)
    template <size_t N, Shape S>
    __attribute__((target("fma"))) size_t RunFused(const REAL32 *in, REAL32 *out, size_t n)
    {
        return Span<N, S, true>(in, out, n);
    }
#endif

    /* The sections as a pipeline: in each step section k takes what section k - 1 made in
     * the step before, so that the sections of one step do not wait for each other and the
     * only chains are each section's own recurrence.  Every section does the same arithmetic
     * on the same inputs as when the samples go through the sections one by one. */
    template <size_t N, Shape S, bool Fused>
    struct Pipeline {
        REAL64 a1[N], a2[N];
        REAL64 w1[N], w2[N];   /* the inner values one and two samples back */
        REAL64 pending[N];     /* the input waiting for section k, made by section k - 1 */

        /* One step of sections lo..hi-1, section 0 taking x; returns what the last section
         * made.  Swapped: w2 holds the newer inner values and w1 the older.  The new value
         * replaces the older one, so the two arrays change roles with every step: two
         * steps, the second swapped, move no values around. */
        template <bool Swapped>
        __attribute__((always_inline)) inline REAL64 Step(REAL64 x, size_t lo, size_t hi)
        {
            REAL64 *newer = Swapped ? w2 : w1;
            REAL64 *older = Swapped ? w1 : w2;
            REAL64 last = 0;
            /* From the last section back, each taking its input before the section
             * before it replaces it; unrolled, so that the state stays in registers. */
#pragma GCC unroll 4
            for (size_t j = 0; j < N; j++) {
                const size_t k = N - 1 - j;
                if (k < lo || k >= hi)
                    continue;
                const REAL64 v = k == 0 ? x : pending[k];
                const REAL64 w = Fused ? std::fma(-a1[k], newer[k],
                                                  std::fma(-a2[k], older[k], v))
                                       : (v - a2[k] * older[k]) - a1[k] * newer[k];
                REAL64 y;
                if (S == kLow)
                    y = (w + older[k]) + 2.0 * newer[k];
                else if (S == kHigh)
                    y = (w + older[k]) - 2.0 * newer[k];
                else
                    y = w - older[k];
                older[k] = w;
                if (k + 1 < N)
                    pending[k + 1] = y;
                else
                    last = y;
            }
            return last;
        }

        /* A step that leaves w1 the newer values. */
        __attribute__((always_inline)) inline REAL64 SingleStep(REAL64 x, size_t lo, size_t hi)
        {
            const REAL64 y = Step<false>(x, lo, hi);
            for (size_t k = lo; k < hi; k++)
                std::swap(w1[k], w2[k]);
            return y;
        }
    };

    template <size_t N, Shape S, bool Fused>
    __attribute__((always_inline)) inline size_t Span(const REAL32 *in, REAL32 *out, size_t n)
    {
        Pipeline<N, S, Fused> p;
        for (size_t k = 0; k < N; k++) {
            p.a1[k] = a1_[k];
            p.a2[k] = a2_[k];
            p.w1[k] = w1_[k];
            p.w2[k] = w2_[k];
            p.pending[k] = 0;
        }
        const REAL64 gain = gain_;
        const size_t lag = N - 1;   /* steps from a sample's entry to its output */
        /* Filling: in step t sample t enters and the sections up to t have work. */
        size_t t = 0;
        for (; t < lag && t < n && std::isfinite(in[t]); t++)
            p.SingleStep(in[t], 0, t + 1);
        if (t == lag) {
            for (; t + 3 < n; t += 4) {
                /* Four floats add up to a finite double only when all four are finite:
                 * one test for four samples keeps the loop short. */
                const REAL64 x0 = in[t], x1 = in[t + 1], x2 = in[t + 2], x3 = in[t + 3];
                if (!std::isfinite((x0 + x1) + (x2 + x3)))
                    break;
                out[t - lag] = (REAL32)(gain * p.template Step<false>(x0, 0, N));
                out[t + 1 - lag] = (REAL32)(gain * p.template Step<true>(x1, 0, N));
                out[t + 2 - lag] = (REAL32)(gain * p.template Step<false>(x2, 0, N));
                out[t + 3 - lag] = (REAL32)(gain * p.template Step<true>(x3, 0, N));
            }
            for (; t < n && std::isfinite(in[t]); t++)
                out[t - lag] = (REAL32)(gain * p.SingleStep(in[t], 0, N));
        }
        /* Draining: the samples entered go on through the later sections. */
        const size_t entered = t;
        for (; t < entered + lag; t++) {
            const size_t hi = std::min(N, t + 1);
            const REAL64 y = p.SingleStep(0, t - entered + 1, hi);
            if (hi == N)
                out[t - lag] = (REAL32)(gain * y);
        }
        for (size_t k = 0; k < N; k++) {
            w1_[k] = p.w1[k];
            w2_[k] = p.w2[k];
        }
        return entered;
    }

    size_t n_;
    Shape shape_ = kOther;
    REAL64 gain_ = 1.0;
    std::vector<REAL64> a1_, a2_;
    /* The inner values one and two samples back, kept apart: stored side by side the
     * compiler packs them into vector registers, which lengthens the chain. */
    std::vector<REAL64> w1_, w2_;
    bool primed_ = false;
};

/* The designs for the sample intervals met in the store, with one message for an interval
 * the filter cannot be made for. */
class Designs {
public:
    explicit Designs(const FilterSpec &spec) : spec_(spec) {}
    SectionChain *For(REAL32 sint)
    {
        for (Entry &e : entries_)
            if (e.sint == sint)
                return e.chain.get();
        std::vector<Biquad> sections;
        const REAL64 rate = sint > 0 && std::isfinite(sint) ? 1.0 / (REAL64)sint : 0;
        if (rate > 0 && !CornersBuildWell(spec_, rate)) {
            fprintf(stderr, "helicorder: filter %s refused at %g samples per second: a corner "
                            "below %g of the sample rate cannot be drawn well in double "
                            "precision; those samples are drawn unfiltered\n",
                    DescribeFilter(spec_).c_str(), rate, kMinCornerShare);
        } else {
            if (rate > 0)
                sections = DesignButterworth(spec_, rate);
            if (sections.empty())
                fprintf(stderr, "helicorder: filter %s cannot be made for a sample interval of "
                                "%g s; those samples are drawn unfiltered\n",
                        DescribeFilter(spec_).c_str(), (double)sint);
        }
        if (sections.empty())
            filterRefused = true;
        entries_.push_back({sint, sections.empty()
                                      ? nullptr
                                      : std::make_unique<SectionChain>(sections)});
        return entries_.back().chain.get();
    }

private:
    struct Entry {
        REAL32 sint;
        std::unique_ptr<SectionChain> chain;
    };
    FilterSpec spec_;
    std::vector<Entry> entries_;
};

/* A fresh buffer of n samples (contents undefined).  A day at 100 sps is 34.6 MB: in
 * small pages its first writes cost as much as filtering it, a fault for every 4 KiB (and
 * putting them in place beforehand in one call saves nothing).  So a large buffer is mapped
 * on huge-page boundaries and asks for huge pages: 17 faults for a day.  Where the system
 * gives none, it is a plain mapping. */
std::shared_ptr<REAL32> NewSampleBuffer(size_t n)
{
    const size_t huge = (size_t)2 << 20;
    const size_t bytes = n * sizeof(REAL32);
    if (bytes < huge)
        return std::shared_ptr<REAL32>(new REAL32[std::max<size_t>(n, 1)],
                                       std::default_delete<REAL32[]>());
    const size_t length = (bytes + huge - 1) / huge * huge;
    void *map = mmap(nullptr, length + huge, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED)
        return std::shared_ptr<REAL32>(new REAL32[n], std::default_delete<REAL32[]>());
    /* Of the mapping only the aligned part is kept. */
    char *const base = static_cast<char *>(map);
    char *const start = base + (huge - (uintptr_t)base % huge) % huge;
    if (start > base)
        munmap(base, (size_t)(start - base));
    if (base + length + huge > start + length)
        munmap(start + length, (size_t)(base + length + huge - (start + length)));
#ifdef MADV_HUGEPAGE
    madvise(start, length, MADV_HUGEPAGE);
#endif
    return std::shared_ptr<REAL32>(reinterpret_cast<REAL32 *>(start),
                                   [length](REAL32 *p) { munmap(p, length); });
}

/* A store of the same blocks whose samples lie in one new buffer of their own (blocks of
 * the store share their samples with the cache's buffer, so a copy of a block is no copy of
 * its samples).  The samples are copied when asked, else left undefined for the caller. */
std::vector<DataBlock> SeparateStore(const std::vector<DataBlock> &store, bool copySamples)
{
    size_t total = 0;
    for (const DataBlock &block : store)
        total += block.fData.size();
    std::shared_ptr<REAL32> buffer = NewSampleBuffer(total);
    std::vector<DataBlock> view(store.size());
    size_t at = 0;
    for (size_t i = 0; i < store.size(); i++) {
        const DataBlock &block = store[i];
        DataBlock &out = view[i];
        out.sint = block.sint;
        out.tbeg = block.tbeg;
        out.ncounts = block.ncounts;
        const size_t n = block.fData.size();
        if (n == 0)
            continue;
        out.fData = SampleView(buffer, buffer.get() + at, n);
        if (copySamples)
            std::copy(block.fData.begin(), block.fData.end(), out.fData.begin());
        at += n;
    }
    return view;
}

/* The store filtered in time order; a block that does not follow on from the one before
 * (a break or overlap of more than two sample intervals, another interval) starts the
 * filter again.  The samples are filtered straight into the copy. */
std::vector<DataBlock> FilteredCopy(const std::vector<DataBlock> &store, const FilterSpec &spec)
{
    std::vector<size_t> order(store.size());
    std::iota(order.begin(), order.end(), (size_t)0);
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return store[a].tbeg < store[b].tbeg; });
    std::vector<DataBlock> view = SeparateStore(store, false);
    Designs designs(spec);
    const DataBlock *prev = nullptr;
    for (size_t i : order) {
        const DataBlock &block = store[i];
        DataBlock &out = view[i];
        SectionChain *chain = designs.For(block.sint);
        size_t n = 0;
        if (chain != nullptr) {
            const bool follows = prev != nullptr && prev->sint == block.sint &&
                                 std::fabs(block.tbeg - BlockEndTime(*prev)) <=
                                     2.0 * (REAL64)block.sint;
            if (!follows)
                chain->Restart();
            n = UsableSamples(block);
            chain->Run(block.fData.data(), out.fData.data(), n);
        }
        /* What is not filtered is drawn as it is. */
        std::copy(block.fData.begin() + (std::ptrdiff_t)n, block.fData.end(),
                  out.fData.begin() + (std::ptrdiff_t)n);
        prev = chain != nullptr ? &block : nullptr;
    }
    return view;
}

} // namespace

void FilterSegment(const std::vector<Biquad> &sections, REAL32 *samples, size_t n)
{
    SectionChain chain(sections);
    chain.Run(samples, samples, n);
}

bool DrawStoreDiffers()
{
    return filterSpec.kind != FilterKind::kNone || bDetrend;
}

bool CornersBuildWell(const FilterSpec &spec, REAL64 rate)
{
    const REAL64 lowest = kMinCornerShare * rate;
    return spec.f1 >= lowest && (spec.kind != FilterKind::kBandPass || spec.f2 >= lowest);
}

bool filterRefused = false;

std::vector<DataBlock> BuildDrawStore(const std::vector<DataBlock> &store, REAL64 begtime,
                                      const std::vector<char> *rows)
{
    filterRefused = false;
    FilterSpec spec = filterSpec;
    if (spec.kind == FilterKind::kAuto) {
        spec = AutoFilter(qchan);
        if (spec.kind == FilterKind::kNone)
            fprintf(stderr, "filter=auto knows no filter for channel %s; drawn unfiltered\n",
                    qchan.c_str());
    }
    if (spec.kind == FilterKind::kNone && bDetrend && rows) {
        std::vector<DataBlock> view = store;   /* sharing the samples */
        for (DataBlock &block : view)
            if (DetrendMayReach(block, begtime, *rows))
                block.fData = std::vector<REAL32>(block.fData.begin(), block.fData.end());
        DetrendHours(view, begtime, rows);
        return view;
    }
    std::vector<DataBlock> view =
        spec.kind != FilterKind::kNone ? FilteredCopy(store, spec) : SeparateStore(store, true);
    if (bDetrend)
        DetrendHours(view, begtime);
    return view;
}

namespace {

/* A corner in Hz at text: a finite number above 0; *end after it. */
bool Corner(const char *text, REAL64 *f, const char **end, std::string *why)
{
    char *stop = nullptr;
    *f = strtod(text, &stop);
    *end = stop;
    if (*stop == ',') {
        *why = "a corner is not a number (write the decimal point as \".\")";
        return false;
    }
    if (stop == text || !std::isfinite(*f)) {
        *why = "a corner is not a number";
        return false;
    }
    if (!(*f > 0)) {
        *why = "corners must be above 0 Hz";
        return false;
    }
    return true;
}

} // namespace

bool ParseFilter(const char *text, FilterSpec *spec, std::string *why)
{
    std::string reason = "expected hp:F, lp:F, bp:F1:F2 in Hz with F1 < F2, or auto";
    std::string &out = why != nullptr ? *why : reason;
    out = reason;
    FilterSpec s;
    if (strcasecmp(text, "auto") == 0) {
        s.kind = FilterKind::kAuto;
        *spec = s;
        return true;
    }
    if (strncasecmp(text, "hp:", 3) == 0)
        s.kind = FilterKind::kHighPass;
    else if (strncasecmp(text, "lp:", 3) == 0)
        s.kind = FilterKind::kLowPass;
    else if (strncasecmp(text, "bp:", 3) == 0)
        s.kind = FilterKind::kBandPass;
    else
        return false;
    const char *end = nullptr;
    if (!Corner(text + 3, &s.f1, &end, &out))
        return false;
    if (s.kind == FilterKind::kBandPass) {
        if (*end != ':') {
            out = "a band-pass takes two corners, bp:F1:F2";
            return false;
        }
        if (!Corner(end + 1, &s.f2, &end, &out))
            return false;
        if (!(s.f2 > s.f1)) {
            out = "corners out of order (bp:F1:F2 with F1 < F2)";
            return false;
        }
    }
    if (*end != '\0')
        return false;
    *spec = s;
    return true;
}

FilterSpec AutoFilter(const std::string &chan)
{
    struct Band {
        const char *codes;
        FilterKind kind;
        REAL64 f1, f2;
    };
    /* By the band code: short-period and high-rate channels lose the microseism and the
     * drift below 0.5 Hz; broadband channels keep the band of local and regional quakes;
     * long-period channels the surface waves; the slowest channels only their trend. */
    static const Band kBands[] = {
        {"FGDCES", FilterKind::kHighPass, 0.5, 0},
        {"HB", FilterKind::kBandPass, 1.0, 5.0},
        {"M", FilterKind::kBandPass, 0.02, 0.2},
        {"L", FilterKind::kBandPass, 0.004, 0.05},
        {"V", FilterKind::kLowPass, 0.004, 0},
        {"UR", FilterKind::kLowPass, 0.0004, 0},
    };
    FilterSpec spec;
    if (chan.empty())
        return spec;
    const char band = (char)toupper((unsigned char)chan[0]);
    for (const Band &b : kBands) {
        if (strchr(b.codes, band) != nullptr) {
            spec.kind = b.kind;
            spec.f1 = b.f1;
            spec.f2 = b.f2;
            break;
        }
    }
    return spec;
}

std::string DescribeFilter(const FilterSpec &spec)
{
    char text[96];
    switch (spec.kind) {
    case FilterKind::kHighPass: snprintf(text, sizeof text, "hp %g Hz", spec.f1); break;
    case FilterKind::kLowPass: snprintf(text, sizeof text, "lp %g Hz", spec.f1); break;
    case FilterKind::kBandPass:
        snprintf(text, sizeof text, "bp %g-%g Hz", spec.f1, spec.f2);
        break;
    case FilterKind::kAuto: return DescribeFilter(AutoFilter(qchan));
    default: return "";
    }
    return text;
}
