/* gaps=shade: the columns of each hour trace that fall in a break of the recording (more
 * than two sample intervals between two blocks) are shaded lightly, so a gap is not taken
 * for a quiet hour.  Only white pixels are shaded: the minute lines stay. */
#include <algorithm>
#include <bit>
#include <cmath>

#include "display.h"
#include "pngwriter.h"

namespace {

const int kShade = 0xEB * 257;

struct Span {
    REAL64 from, to;   /* no sample strictly between */
};

/* The breaks between blocks of the store in time order. */
std::vector<Span> Breaks(const std::vector<DataBlock> &store)
{
    std::vector<const DataBlock *> blocks;
    for (const DataBlock &b : store)
        if (b.ncounts > 0 && b.sint > 0 && std::isfinite(b.sint) && std::isfinite(b.tbeg))
            blocks.push_back(&b);
    std::stable_sort(blocks.begin(), blocks.end(),
                     [](const DataBlock *a, const DataBlock *b) { return a->tbeg < b->tbeg; });
    std::vector<Span> breaks;
    REAL64 lastEnd = -INFINITY;
    for (const DataBlock *b : blocks) {
        /* Sample j of a block lies at tbeg + (j + 1) sint. */
        if (lastEnd > -INFINITY && b->tbeg - lastEnd > 2.0 * (REAL64)b->sint)
            breaks.push_back({lastEnd, b->tbeg + (REAL64)b->sint});
        lastEnd = std::max(lastEnd, BlockEndTime(*b));
    }
    return breaks;
}

void ShadeColumns(pngwriter &paint, int x1, int x2, int row)
{
    const int top = xMid[row] + nTraceSize / 2;
    const int bottom = xMid[row] - (nTraceSize - 1) / 2;   /* as ShadeRows says */
    for (int x = x1; x <= x2; x++)
        for (int y = bottom; y <= top; y++)
            if (paint.read(x, y, 1) == 65535 && paint.read(x, y, 2) == 65535 &&
                paint.read(x, y, 3) == 65535)
                paint.plot(x, y, kShade, kShade, kShade);
}

} // namespace

std::vector<UINT64> ShadeKeys(REAL64 begtime)
{
    const REAL64 span = shape.RowSeconds();
    std::vector<UINT64> keys((size_t)shape.Rows());
    for (int row = 0; row < shape.Rows(); row++)
        keys[(size_t)row] = HashMix(HashMix(0x736861646573ull, (UINT64)row), std::bit_cast<UINT64>(begtime));
    for (const Span &gap : Breaks(DataArray)) {
        for (int row = 0; row < shape.Rows(); row++) {
            const REAL64 t1 = begtime + span * row, t2 = t1 + span;
            if (!(std::max(gap.from, t1) < std::min(gap.to, t2)))
                continue;
            UINT64 &key = keys[(size_t)row];
            key = HashMix(HashMix(key, std::bit_cast<UINT64>(gap.from)),
                          std::bit_cast<UINT64>(gap.to));
        }
    }
    return keys;
}

void ShadeRows(int row, int &top, int &bottom)
{
    top = shape.height - (xMid[(size_t)row] + nTraceSize / 2);
    bottom = shape.height - (xMid[(size_t)row] - (nTraceSize - 1) / 2);
}

void ShadeGaps(REAL64 begtime, pngwriter &paint, int xw1, int xw2)
{
    const REAL64 width = (REAL64)(xw2 - xw1);
    const REAL64 span = shape.RowSeconds();
    for (const Span &gap : Breaks(DataArray)) {
        for (int row = 0; row < shape.Rows(); row++) {
            const REAL64 t1 = begtime + span * row, t2 = t1 + span;
            const REAL64 from = std::max(gap.from, t1), to = std::min(gap.to, t2);
            if (!(from < to))
                continue;
            /* The columns strictly between the last sample before and the first after. */
            const int x1 = (int)(width * (from - t1) / span + xw1) + (from == gap.from ? 1 : 0);
            const int x2 = (int)(width * (to - t1) / span + xw1) - (to == gap.to ? 1 : 0);
            ShadeColumns(paint, std::max(x1, xw1 + 1), std::min(x2, xw2 - 1), row);
        }
    }
}
