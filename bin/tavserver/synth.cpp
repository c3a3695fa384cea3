#include "synth.h"

#include <math.h>

#include <algorithm>
#include <initializer_list>

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kDay = 86400.0;

/* Sizes span a local micro-event to a large regional one that clips the trace. */
constexpr SYNTH_EVENT kEvents[] = {
    {2 * 3600.0 + 17 * 60.0, 6000.0, 4.0, 25.0},
    {7 * 3600.0 + 42 * 60.0 + 30.0, 18000.0, 1.5, 100.0},
    {11 * 3600.0 + 5 * 60.0, 3000.0, 6.0, 15.0},
    {15 * 3600.0 + 33 * 60.0 + 20.0, 60000.0, 0.8, 150.0},
    {20 * 3600.0 + 51 * 60.0, 15000.0, 2.5, 60.0},
};

inline __attribute__((always_inline)) UINT64 SplitMix(UINT64 x)
{
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

/* Roughly Gaussian, mean 0 and deviation 1: the sum of four uniform 16-bit draws. */
inline __attribute__((always_inline)) double White(UINT64 seed, INT64 index)
{
    UINT64 h = SplitMix(seed ^ SplitMix((UINT64)index));
    double sum = 0.0;
    for (int i = 0; i < 4; ++i, h >>= 16) sum += (double)(h & 0xFFFF);
    return (sum - 4 * 32767.5) / (37837.0);
}

/* White() by a multiplication in place of the division: off by an ulp at most, which the
 * fast fill's guard covers. */
inline __attribute__((always_inline)) double WhiteFast(UINT64 seed, INT64 index)
{
    UINT64 h = SplitMix(seed ^ SplitMix((UINT64)index));
    double sum = 0.0;
    for (int i = 0; i < 4; ++i, h >>= 16) sum += (double)(h & 0xFFFF);
    return (sum - 4 * 32767.5) * (1.0 / 37837.0);
}

/* White noise smoothed by a short triangular filter, so it looks like ground noise rather
 * than static. */
double Smoothed(UINT64 seed, INT64 index)
{
    return (White(seed, index - 2) + 2 * White(seed, index - 1) + 3 * White(seed, index) +
            2 * White(seed, index + 1) + White(seed, index + 2)) / 4.36;
}

/* Cultural noise: quiet at night, busiest in the afternoon. */
double DailyRhythm(double secondOfDay)
{
    double s = sin(kTwoPi * (secondOfDay - 6 * 3600.0) / kDay);
    return 1.0 + 1.5 * (s > 0 ? s : 0.0);
}

double Event(const SYNTH_EVENT &ev, double since, double stationDelay, UINT64 seed, INT64 index)
{
    double p = since - stationDelay;
    if (p < 0 || p > ev.decay * 8) return 0.0;
    double s = p - 0.7 * stationDelay - 5.0;   /* S arrives after P, later at farther stations */
    double value = 0.25 * ev.amplitude * (1 - exp(-p / 2.0)) * exp(-p / (ev.decay * 0.5)) *
                   sin(kTwoPi * ev.frequency * 1.6 * p);
    if (s > 0) {
        double envelope = (1 - exp(-s / 3.0)) * exp(-s / ev.decay);
        value += ev.amplitude * envelope *
                 (0.7 * sin(kTwoPi * ev.frequency * s) + 0.3 * Smoothed(seed ^ 0x5EED, index));
    }
    return value;
}

}  // namespace

UINT64 synthSeed(const char *sta, const char *chn, const char *loc)
{
    UINT64 h = 1469598103934665603ull;
    for (const char *part : {sta, chn, loc}) {
        for (const char *c = part ? part : ""; *c; ++c) h = (h ^ (UINT8)*c) * 1099511628211ull;
        h = (h ^ '.') * 1099511628211ull;
    }
    return SplitMix(h);
}

namespace {

/* The sample at `index`, given the smoothed noise value there. */
INT32 SampleWithNoise(UINT64 seed, double srate, INT64 index, double noise)
{
    double t = (double)index / srate;
    double secondOfDay = fmod(t, kDay);
    if (secondOfDay < 0) secondOfDay += kDay;
    double phase1 = (double)(seed & 0xFFFF) / 65536.0 * kTwoPi;
    double phase2 = (double)((seed >> 16) & 0xFFFF) / 65536.0 * kTwoPi;
    double stationDelay = (double)((seed >> 32) % 90);

    double microseism = 150.0 * sin(kTwoPi * 0.14 * secondOfDay + phase1) +
                        90.0 * sin(kTwoPi * 0.19 * secondOfDay + phase2);
    double value = microseism + 70.0 * DailyRhythm(floor(secondOfDay)) * noise;
    for (const SYNTH_EVENT &ev : kEvents) {
        double since = secondOfDay - ev.origin;
        if (since >= 0) value += Event(ev, since, stationDelay, seed, index);
    }
    if (value > 2147483647.0) value = 2147483647.0;
    if (value < -2147483648.0) value = -2147483648.0;
    return (INT32)lrint(value);
}

}  // namespace

INT32 synthSample(UINT64 seed, double srate, INT64 index)
{
    if (srate <= 0) return 0;
    return SampleWithNoise(seed, srate, index, Smoothed(seed, index));
}

void synthFillReference(UINT64 seed, double srate, INT64 first, INT32 *out, size_t count)
{
    if (srate <= 0) {
        for (size_t i = 0; i < count; ++i) out[i] = 0;
        return;
    }
    /* Slide the five-point noise window along instead of drawing every value five times. */
    double w[5];
    for (int k = 0; k < 5; ++k) w[k] = White(seed, first - 2 + k);
    for (size_t i = 0; i < count; ++i) {
        double noise = (w[0] + 2 * w[1] + 3 * w[2] + 2 * w[3] + w[4]) / 4.36;
        out[i] = SampleWithNoise(seed, srate, first + (INT64)i, noise);
        w[0] = w[1]; w[1] = w[2]; w[2] = w[3]; w[3] = w[4];
        w[4] = White(seed, first + (INT64)i + 3);
    }
}

namespace {

/* The fast fill gives the reference's integers. Its sines and exponentials (the microseism
 * waves, the earthquakes' codas) come from rotations and decays started exact once per run
 * of samples and corrected to each sample's own time, and the noise is scaled by
 * multiplications: together off by far less than kTieGuard counts (below 1e-7 today, 1e-5
 * near kFastUntil), and a value that close to a rounding tie is computed again by the
 * reference formula. The time, the second of the day, the daily rhythm and where each coda
 * starts and ends are evaluated exactly as there. */
constexpr double kTieGuard = 1e-3;
/* Samples per rotation run, so that the rotation's own rounding stays negligible. */
constexpr size_t kRunLength = 512;
/* Beyond this time (s, the year 2286) the reference formula is used: the rounding of the
 * time grows with it, and with it the error of the stepped values (its square). */
constexpr double kFastUntil = 1e10;

/* sin(w x + phase) along samples whose x grows by h from one to the next: exact at the
 * first, then turned on by a rotation and corrected to each sample's own x. */
struct SineSteps {
    double w, phase, h, cstep, sstep;
    double x0, s, c;

    VOID Init(double w_, double phase_, double h_)
    {
        w = w_;
        phase = phase_;
        h = h_;
        cstep = cos(w * h);
        sstep = sin(w * h);
    }
    VOID Start(double x)
    {
        x0 = x;
        s = sin(w * x + phase);
        c = cos(w * x + phase);
    }
    /* The value at sample j after the start, whose exact x is given. */
    double Next(double j, double x)
    {
        double v = s + c * (w * (x - (x0 + j * h)));
        double ns = s * cstep + c * sstep;
        c = c * cstep - s * sstep;
        s = ns;
        return v;
    }
};

/* exp(-x * rate) the same way. */
struct DecaySteps {
    double rate, h, factor;
    double x0, e;

    VOID Init(double rate_, double h_)
    {
        rate = rate_;
        h = h_;
        factor = exp(-rate * h);
    }
    VOID Start(double x)
    {
        x0 = x;
        e = exp(-x * rate);
    }
    double Next(double j, double x)
    {
        double v = e * (1.0 - rate * (x - (x0 + j * h)));
        e *= factor;
        return v;
    }
};

/* One phase of an earthquake (P or S) along a run: the envelope (1 - exp(-x * rise)) *
 * exp(-x * fall) and its sine, stepped from the first sample of the run it reaches; the
 * times rising, it stays on from there until the coda ends. */
class CodaPhase {
public:
    VOID Init(double rise, double fall, double w, double h)
    {
        rise_.Init(rise, h);
        fall_.Init(fall, h);
        wave_.Init(w, 0.0, h);
        on_ = FALSE;
    }
    BOOL On() const { return on_; }

    /* The envelope at sample `index`, whose exact x is given, and the sine in *sine. */
    double Envelope(double x, INT64 index, double *sine)
    {
        if (!on_) {
            on_ = TRUE;
            start_ = index;
            rise_.Start(x);
            fall_.Start(x);
            wave_.Start(x);
        }
        double j = (double)(index - start_);
        *sine = wave_.Next(j, x);
        return (1 - rise_.Next(j, x)) * fall_.Next(j, x);
    }

private:
    DecaySteps rise_, fall_;
    SineSteps wave_;
    BOOL on_ = FALSE;
    INT64 start_ = 0;
};

/* One earthquake over a run of samples: Event() with every sine and exponential stepped. */
class Coda {
public:
    VOID Init(const SYNTH_EVENT &ev, double stationDelay, UINT64 seed, double h)
    {
        ev_ = &ev;
        delay_ = stationDelay;
        seed_ = seed ^ 0x5EED;
        p_.Init(1.0 / 2.0, 1.0 / (ev.decay * 0.5), kTwoPi * ev.frequency * 1.6, h);
        s_.Init(1.0 / 3.0, 1.0 / ev.decay, kTwoPi * ev.frequency, h);
    }

    double Value(double since, INT64 index)
    {
        double p = since - delay_;
        if (p < 0 || p > ev_->decay * 8) return 0.0;
        double sine;
        double value = 0.25 * ev_->amplitude * p_.Envelope(p, index, &sine) * sine;
        double s = p - 0.7 * delay_ - 5.0;
        if (s > 0) {
            if (!s_.On()) {
                for (int k = 0; k < 5; ++k) w_[k] = WhiteFast(seed_, index - 2 + k);
            }
            double noise = (w_[0] + 2 * w_[1] + 3 * w_[2] + 2 * w_[3] + w_[4]) * (1.0 / 4.36);
            w_[0] = w_[1]; w_[1] = w_[2]; w_[2] = w_[3]; w_[3] = w_[4];
            w_[4] = WhiteFast(seed_, index + 3);
            double envelope = s_.Envelope(s, index, &sine);
            value += ev_->amplitude * envelope * (0.7 * sine + 0.3 * noise);
        }
        return value;
    }

private:
    const SYNTH_EVENT *ev_ = nullptr;
    double delay_ = 0;
    UINT64 seed_ = 0;
    CodaPhase p_, s_;
    double w_[5];
};

}  // namespace

void synthFill(UINT64 seed, double srate, INT64 first, INT32 *out, size_t count)
{
    double t0 = srate > 0 ? (double)first / srate : 0.0;
    double tn = srate > 0 ? (double)(first + (INT64)count) / srate : 0.0;
    /* The second of the day comes from one subtraction, exact from the first day on. */
    if (!(srate > 0) || !(t0 >= kDay) || !(tn < kFastUntil)) {
        synthFillReference(seed, srate, first, out, count);
        return;
    }
    const double phase1 = (double)(seed & 0xFFFF) / 65536.0 * kTwoPi;
    const double phase2 = (double)((seed >> 16) & 0xFFFF) / 65536.0 * kTwoPi;
    const double stationDelay = (double)((seed >> 32) % 90);
    SineSteps waves[2];
    waves[0].Init(kTwoPi * 0.14, phase1, 1.0 / srate);
    waves[1].Init(kTwoPi * 0.19, phase2, 1.0 / srate);
    Coda codas[sizeof(kEvents) / sizeof(kEvents[0])];

    double w[5];
    for (int k = 0; k < 5; ++k) w[k] = WhiteFast(seed, first - 2 + k);
    double rhythmSecond = -1.0, rhythm = 0.0;
    size_t i = 0;
    while (i < count) {
        /* A run: within one day and at most kRunLength samples. */
        INT64 index = first + (INT64)i;
        double t = (double)index / srate;
        double dayStart = floor(t / kDay) * kDay;
        while (dayStart > t) dayStart -= kDay;
        while (t - dayStart >= kDay) dayStart += kDay;
        for (SineSteps &wave : waves) wave.Start(t - dayStart);
        size_t end = std::min(count, i + kRunLength);
        /* Outside its coda an event adds exactly 0: leave out those the run cannot reach. */
        const double runFrom = t - dayStart;
        const double runTo = runFrom + (double)(end - i) / srate + 1.0;
        const SYNTH_EVENT *active[sizeof(kEvents) / sizeof(kEvents[0])];
        size_t nactive = 0;
        for (const SYNTH_EVENT &ev : kEvents) {
            if (runTo >= ev.origin + stationDelay && runFrom <= ev.origin + stationDelay + ev.decay * 8 + 1.0) {
                codas[nactive].Init(ev, stationDelay, seed, 1.0 / srate);
                active[nactive++] = &ev;
            }
        }
        for (size_t j = 0; i < end; ++i, ++j) {
            index = first + (INT64)i;
            t = (double)index / srate;
            double secondOfDay = t - dayStart;
            if (secondOfDay >= kDay) break;   /* the next day starts a new run */
            double noise = (w[0] + 2 * w[1] + 3 * w[2] + 2 * w[3] + w[4]) * (1.0 / 4.36);
            w[0] = w[1]; w[1] = w[2]; w[2] = w[3]; w[3] = w[4];
            w[4] = WhiteFast(seed, index + 3);

            double microseism = 150.0 * waves[0].Next((double)j, secondOfDay) +
                                90.0 * waves[1].Next((double)j, secondOfDay);
            double second = (double)(INT64)secondOfDay;   /* floor: it is not negative */
            if (second != rhythmSecond) {
                rhythmSecond = second;
                rhythm = DailyRhythm(second);
            }
            double value = microseism + 70.0 * rhythm * noise;
            for (size_t e = 0; e < nactive; ++e) {
                double since = secondOfDay - active[e]->origin;
                if (since >= 0) value += codas[e].Value(since, index);
            }
            /* The nearest integer; away from a tie every way of rounding finds the same. */
            INT64 nearest = (INT64)(value >= 0 ? value + 0.5 : value - 0.5);
            if (0.5 - fabs(value - (double)nearest) < kTieGuard || fabs(value) > 1e9) {
                out[i] = synthSample(seed, srate, index);
            } else {
                out[i] = (INT32)nearest;
            }
        }
    }
}

const SYNTH_EVENT *synthEvents(size_t *count)
{
    if (count) *count = sizeof(kEvents) / sizeof(kEvents[0]);
    return kEvents;
}
