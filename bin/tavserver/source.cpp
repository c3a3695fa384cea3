#include "source.h"

#include <math.h>

#include <algorithm>
#include <utility>

#include "synth.h"

namespace {

constexpr double kIndexTolerance = 1e-3;

class SynthReader : public StreamReader {
public:
    SynthReader(const TAV_STREAM_NAME &name, double rate, double span)
        : seed_(synthSeed(name.sta, name.chn, name.loc)), rate_(rate), span_(span) {}

    double Rate() const override { return rate_; }

    SampleRange Available(double now) const override
    {
        return {FirstIndexAtOrAfter(now - span_, rate_), LastIndexAtOrBefore(now, rate_)};
    }

    size_t Fill(INT64 first, INT32 *out, size_t count) override
    {
        synthFill(seed_, rate_, first, out, count);
        return count;
    }

private:
    UINT64 seed_;
    double rate_;
    double span_;
};

}  // namespace

SynthSource::SynthSource(double rate, double span, std::vector<TAV_STREAM_NAME> streams)
    : rate_(rate), span_(span), streams_(std::move(streams))
{
}

std::vector<TAV_STREAM_NAME> SynthSource::Streams() const
{
    return streams_;
}

std::unique_ptr<StreamReader> SynthSource::Open(const TAV_STREAM_NAME &name) const
{
    return std::make_unique<SynthReader>(name, rate_, span_);
}

INT64 FirstIndexAtOrAfter(double time, double rate)
{
    return (INT64) ceil(time * rate - kIndexTolerance);
}

INT64 StreamReader::FirstIndexFrom(double time)
{
    return FirstIndexAtOrAfter(time, Rate());
}

INT64 LastIndexAtOrBefore(double time, double rate)
{
    return (INT64) floor(time * rate + kIndexTolerance);
}

double IndexTime(INT64 index, double rate)
{
    return (double) index / rate;
}

BOOL RateToSrate(double rate, TAV_SRATE *srate)
{
    if (srate == NULL || !isfinite(rate) || rate <= 0.0) return FALSE;
    /* A whole interval of seconds: negative factor. */
    double interval = 1.0 / rate;
    if (interval >= 1.0 && fabs(interval - nearbyint(interval)) < 1e-9 && interval <= 32768.0) {
        srate->factor = (INT16) -(INT32) nearbyint(interval);
        srate->multiplier = 1;
        srate->value = rate;
        return TRUE;
    }
    /* rate = factor / multiplier with both positive and small. */
    for (int m = 1; m <= 1000; ++m) {
        double f = rate * m;
        if (f > 32767.0) break;
        if (f >= 1.0 && fabs(f - nearbyint(f)) < 1e-9 * std::max(1.0, f)) {
            srate->factor = (INT16) nearbyint(f);
            srate->multiplier = (INT16) m;
            srate->value = rate;
            return TRUE;
        }
    }
    return FALSE;
}
