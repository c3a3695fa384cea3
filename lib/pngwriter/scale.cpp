/* Box-filter scaling of the picture. */
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "pngwriter.h"
#include "pngwriter_internal.h"

using pngw::ClampColour;

namespace {

/* The largest picture scale_k makes, in pixels (1.5 GB of samples). */
constexpr double kMaxScaledPixels = 268435456.0;

/* For each new pixel along one axis, the old pixels under its footprint
 * [i / k, (i + 1) / k) and the share of the footprint each covers. */

struct Tap {
    int src;
    float weight;
};

std::vector<std::vector<Tap>> BoxTaps(int srcSize, int dstSize, double k)
{
    std::vector<std::vector<Tap>> taps(static_cast<size_t>(dstSize));
    for (int i = 0; i < dstSize; i++) {
        double lo = std::min(i / k, static_cast<double>(srcSize));
        double hi = std::min((i + 1) / k, static_cast<double>(srcSize));
        if (hi - lo < 1e-9) {   /* footprint past the old edge: repeat the last pixel */
            taps[i].push_back({std::min(srcSize - 1, static_cast<int>(lo)), 1.0f});
            continue;
        }
        int first = static_cast<int>(std::floor(lo));
        int last = std::min(srcSize - 1, static_cast<int>(std::ceil(hi)) - 1);
        for (int s = first; s <= last; s++) {
            double share = std::min(hi, s + 1.0) - std::max(lo, static_cast<double>(s));
            if (share > 0)
                taps[i].push_back({s, static_cast<float>(share / (hi - lo))});
        }
    }
    return taps;
}

} // namespace

void pngwriter::scale_k(double k)
{
    const double newWidth = std::ceil(k * width_);
    const double newHeight = std::ceil(k * height_);
    if (!(k > 0) || !(newWidth * newHeight <= kMaxScaledPixels)) {
        std::fprintf(stderr, "pngwriter::scale_k: cannot scale %dx%d by %g\n", width_,
                     height_, k);
        return;
    }
    const int w = static_cast<int>(newWidth);
    const int h = static_cast<int>(newHeight);
    const auto across = BoxTaps(width_, w, k);
    const auto down = BoxTaps(height_, h, k);

    /* Along the rows first, into floats, then down the columns; one channel when the
     * picture is grey, as the three would come out alike. */
    const bool grey = std::all_of(pixels_.begin(), pixels_.end(),
                                  [](const Rgb &p) { return p.r == p.g && p.g == p.b; });
    const int channels = grey ? 1 : 3;
    std::vector<float> rows(static_cast<size_t>(w) * height_ * channels);
    for (int y = 0; y < height_; y++) {
        const Rgb *src = &pixels_[static_cast<size_t>(y) * width_];
        float *out = &rows[static_cast<size_t>(y) * w * channels];
        for (int x = 0; x < w; x++, out += channels) {
            float r = 0, g = 0, b = 0;
            for (const Tap &t : across[x]) {
                r += t.weight * src[t.src].r;
                if (!grey) {
                    g += t.weight * src[t.src].g;
                    b += t.weight * src[t.src].b;
                }
            }
            out[0] = r;
            if (!grey) {
                out[1] = g;
                out[2] = b;
            }
        }
    }
    auto toColour = [](float v) {
        return static_cast<unsigned short>(ClampColour(static_cast<int>(std::lround(v))));
    };
    std::vector<Rgb> scaled(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
            float r = 0, g = 0, b = 0;
            for (const Tap &t : down[y]) {
                const float *in = &rows[(static_cast<size_t>(t.src) * w + x) * channels];
                r += t.weight * in[0];
                if (!grey) {
                    g += t.weight * in[1];
                    b += t.weight * in[2];
                }
            }
            const unsigned short red = toColour(r);
            scaled[static_cast<size_t>(y) * w + x] =
                grey ? Rgb{red, red, red} : Rgb{red, toColour(g), toColour(b)};
        }
    }
    pixels_ = std::move(scaled);
    width_ = w;
    height_ = h;
}
