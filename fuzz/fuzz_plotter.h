/* The plotter's picture and frame for the targets that draw: made once, since the frame
 * only fixes the trace centres, and restored after every ResetSettings. */
#ifndef FUZZ_PLOTTER_H
#define FUZZ_PLOTTER_H

#include <string.h>

#include "fuzz_common.h"
#include "plotter.h"
#include "pngwriter.h"

namespace fuzz {

/* Start of the plot window of the fuzz runs: an hour boundary (2023-11-14 22:00 UTC). */
const REAL64 kWindowStart = 1699999200.0;

struct Frame {
    pngwriter paint{nMaxX, nMaxY, 1.0, (TempDir() + "/never-written.png").c_str()};
    int xw1 = 0, xw2 = 0, yw1 = 0, yw2 = 0;
    INT32 mid[24] = {};
    INT32 ruller = 0;
    Frame()
    {
        drawAxes(kWindowStart, paint, xw1, xw2, yw1, yw2, nMaxY);
        memcpy(mid, xMid.data(), sizeof mid);
        ruller = nTimeRuller;
    }
};

inline Frame &TheFrame()
{
    static Frame frame;
    return frame;
}

/* Settings back to their defaults, with the frame's trace centres. */
inline void ResetPlotter()
{
    Frame &frame = TheFrame();
    ResetSettings();
    helperThreads = 0;   /* the draws are small: threads would cost more than they do */
    xMid.assign(frame.mid, frame.mid + 24);
    nTimeRuller = frame.ruller;
}

inline void DrawStore()
{
    Frame &frame = TheFrame();
    draw(kWindowStart, frame.paint, frame.xw1, frame.xw2, frame.yw1, frame.yw2, nMaxY);
}

} // namespace fuzz

#endif /* FUZZ_PLOTTER_H */
