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

/* The fast fill gives the reference's integers. The two microseism waves come from a rotation
 * started from one exact sine per run of samples and corrected to each sample's own
 * argument, and the noise is scaled by multiplications: together off by far less than
 * kTieGuard counts (below 1e-8 today, 2e-6 near kFastUntil), and a value that close to a
 * rounding tie is computed again by the reference formula. The time, the second of the
 * day, the daily rhythm and the earthquakes are evaluated exactly as there. */
constexpr double kTieGuard = 1e-3;
/* Samples per rotation run, so that the rotation's own rounding stays negligible. */
constexpr size_t kRunLength = 512;
/* Beyond this time (s) the reference formula is used: the guard was judged up to here. */
constexpr double kFastUntil = 1e12;

/* One microseism wave: amplitude * sin(omega * secondOfDay + phase), written as in the
 * reference so that the exact argument of each sample is known. */
struct Wave {
    double amplitude;
    double omega;   /* kTwoPi * frequency, as the reference multiplies it */
    double phase;
    double step, cstep, sstep;   /* argument step per sample and its cosine and sine */
    double x0, s, c;             /* the run's first argument; sine and cosine of the current */

    double Argument(double secondOfDay) const { return omega * secondOfDay + phase; }

    VOID Start(double secondOfDay)
    {
        x0 = Argument(secondOfDay);
        s = sin(x0);
        c = cos(x0);
    }

    /* amplitude * sin of the sample `j` of the run, whose exact argument is x. */
    double Value(size_t j, double x)
    {
        double d = x - (x0 + (double)j * step);
        double v = amplitude * (s + c * d);
        double ns = s * cstep + c * sstep;
        c = c * cstep - s * sstep;
        s = ns;
        return v;
    }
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
    Wave waves[2] = {{150.0, kTwoPi * 0.14, phase1, 0, 0, 0, 0, 0, 0},
                     {90.0, kTwoPi * 0.19, phase2, 0, 0, 0, 0, 0, 0}};
    for (Wave &wave : waves) {
        wave.step = wave.omega / srate;
        wave.cstep = cos(wave.step);
        wave.sstep = sin(wave.step);
    }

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
        for (Wave &wave : waves) wave.Start(t - dayStart);
        size_t end = std::min(count, i + kRunLength);
        /* Outside its coda an event adds exactly 0: leave out those the run cannot reach. */
        const double runFrom = t - dayStart;
        const double runTo = runFrom + (double)(end - i) / srate + 1.0;
        const SYNTH_EVENT *active[sizeof(kEvents) / sizeof(kEvents[0])];
        size_t nactive = 0;
        for (const SYNTH_EVENT &ev : kEvents) {
            if (runTo >= ev.origin + stationDelay && runFrom <= ev.origin + stationDelay + ev.decay * 8 + 1.0) {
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

            double microseism = waves[0].Value(j, waves[0].Argument(secondOfDay)) +
                                waves[1].Value(j, waves[1].Argument(secondOfDay));
            double second = (double)(INT64)secondOfDay;   /* floor: it is not negative */
            if (second != rhythmSecond) {
                rhythmSecond = second;
                rhythm = DailyRhythm(second);
            }
            double value = microseism + 70.0 * rhythm * noise;
            for (size_t e = 0; e < nactive; ++e) {
                double since = secondOfDay - active[e]->origin;
                if (since >= 0) value += Event(*active[e], since, stationDelay, seed, index);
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
