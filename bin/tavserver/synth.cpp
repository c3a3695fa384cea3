#include "synth.h"

#include <math.h>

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

UINT64 SplitMix(UINT64 x)
{
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

/* Roughly Gaussian, mean 0 and deviation 1: the sum of four uniform 16-bit draws. */
double White(UINT64 seed, INT64 index)
{
    UINT64 h = SplitMix(seed ^ SplitMix((UINT64)index));
    double sum = 0.0;
    for (int i = 0; i < 4; ++i, h >>= 16) sum += (double)(h & 0xFFFF);
    return (sum - 4 * 32767.5) / (37837.0);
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

void synthFill(UINT64 seed, double srate, INT64 first, INT32 *out, size_t count)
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

const SYNTH_EVENT *synthEvents(size_t *count)
{
    if (count) *count = sizeof(kEvents) / sizeof(kEvents[0]);
    return kEvents;
}
