/* Box-filter scaling of the picture. */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <type_traits>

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
    *this = scaled_k(k, filename_.c_str());
}

pngwriter pngwriter::scaled_k(double k, const char *filename) const
{
    return scaled_k(k, filename, pngwriter(), {});
}

pngwriter pngwriter::scaled_k(double k, const char *filename, const pngwriter &previous,
                              const std::vector<char> &changed) const
{
    const double newWidth = std::ceil(k * width_);
    const double newHeight = std::ceil(k * height_);
    if (!(k > 0) || !(newWidth * newHeight <= kMaxScaledPixels)) {
        std::fprintf(stderr, "pngwriter::scale_k: cannot scale %dx%d by %g\n", width_,
                     height_, k);
        pngwriter same(*this);
        same.pngwriter_rename(filename);
        return same;
    }
    const int w = static_cast<int>(newWidth);
    const int h = static_cast<int>(newHeight);
    const auto across = BoxTaps(width_, w, k);
    const auto down = BoxTaps(height_, h, k);

    /* Along the rows first, into floats, then down the columns; one channel when the
     * picture is grey, as the three would come out alike.  Every new value is its taps
     * added in order; several rows (and, down the columns, a whole row) are added at once
     * so that the additions do not wait for each other. */
    const bool grey = grey_ || std::all_of(pixels_.begin(), pixels_.end(), [](const Rgb &p) {
        return p.r == p.g && p.g == p.b;
    });
    const int channels = grey ? 1 : 3;
    auto channel = [this](size_t i, int c) -> float {
        if (grey_)
            return levels_[i];
        const Rgb &p = pixels_[i];
        return c == 0 ? p.r : c == 1 ? p.g : p.b;
    };
    /* The new rows to work out: all, unless `previous` gives those whose footprint holds
     * no changed row; and the old rows they are made from. */
    const bool reuse = previous.width_ == w && previous.height_ == h && previous.grey_ == grey &&
                       changed.size() == static_cast<size_t>(height_);
    std::vector<char> fresh(static_cast<size_t>(h), 1);
    std::vector<char> used(static_cast<size_t>(height_), reuse ? 0 : 1);
    for (int y = 0; reuse && y < h; y++) {
        fresh[y] = std::any_of(down[y].begin(), down[y].end(),
                               [&](const Tap &t) { return changed[t.src] != 0; });
        if (fresh[y])
            for (const Tap &t : down[y])
                used[t.src] = 1;
    }
    const size_t rowFloats = static_cast<size_t>(w) * channels;
    std::vector<float> rows(rowFloats * height_);
    auto acrossRows = [&](auto rowsAtOnce, int y) {
        constexpr int n = decltype(rowsAtOnce)::value;
        const size_t src = static_cast<size_t>(y) * width_;
        float *out = &rows[static_cast<size_t>(y) * rowFloats];
        for (int x = 0; x < w; x++) {
            for (int c = 0; c < channels; c++) {
                float sum[n] = {};
                for (const Tap &t : across[x])
                    for (int q = 0; q < n; q++)
                        sum[q] += t.weight * channel(src + static_cast<size_t>(q) * width_ + t.src, c);
                for (int q = 0; q < n; q++)
                    out[q * rowFloats + static_cast<size_t>(x) * channels + c] = sum[q];
            }
        }
    };
    for (int row = 0; row < height_;) {
        if (!used[row]) {
            row++;
        } else if (row + 4 <= height_ && used[row + 1] && used[row + 2] && used[row + 3]) {
            acrossRows(std::integral_constant<int, 4>{}, row);
            row += 4;
        } else {
            acrossRows(std::integral_constant<int, 1>{}, row++);
        }
    }
    auto toColour = [](float v) {
        return static_cast<unsigned short>(ClampColour(static_cast<int>(std::lround(v))));
    };
    pngwriter out;
    out.grey_ = grey;
    out.levels_.assign(grey ? static_cast<size_t>(w) * h : 0, 0);
    out.pixels_.assign(grey ? 0 : static_cast<size_t>(w) * h, Rgb{});
    std::vector<float> sum(rowFloats);
    for (int y = 0; y < h; y++) {
        const size_t at = static_cast<size_t>(y) * w;
        if (!fresh[y]) {
            if (grey)
                std::copy_n(&previous.levels_[at], w, &out.levels_[at]);
            else
                std::copy_n(&previous.pixels_[at], w, &out.pixels_[at]);
            continue;
        }
        std::fill(sum.begin(), sum.end(), 0.0f);
        for (const Tap &t : down[y]) {
            const float *in = &rows[static_cast<size_t>(t.src) * rowFloats];
            for (size_t i = 0; i < rowFloats; i++)
                sum[i] += t.weight * in[i];
        }
        for (int x = 0; x < w; x++) {
            const float *v = &sum[static_cast<size_t>(x) * channels];
            if (grey)
                out.levels_[at + x] = toColour(v[0]);
            else
                out.pixels_[at + x] = Rgb{toColour(v[0]), toColour(v[1]), toColour(v[2])};
        }
    }
    out.width_ = w;
    out.height_ = h;
    out.compression_ = compression_;
    out.bandRows_ = bandRows_;
    out.filename_ = filename ? filename : "";
    return out;
}
