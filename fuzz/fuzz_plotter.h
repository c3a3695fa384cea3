/* The plotter's picture and frame for the targets that draw, as a run makes them: a
 * picture of the shape's size, the shape applied, the axes drawn (which fix the trace
 * centres, one for each line). The frame of the default shape is made once; that of
 * another shape (words such as minutes= or height=) when it is first drawn, and kept
 * while the inputs ask for it. */
#ifndef FUZZ_PLOTTER_H
#define FUZZ_PLOTTER_H

#include <string.h>

#include <memory>
#include <vector>

#include "fuzz_common.h"
#include "plotter.h"
#include "pngwriter.h"

namespace fuzz {

/* Start of the plot window of the fuzz runs: an hour boundary (2023-11-14 22:00 UTC). */
const REAL64 kWindowStart = 1699999200.0;

/* Pictures above this many pixels are not drawn (a frame of 8000 x 8000 would cost
 * hundreds of megabytes for every input that asks for one). */
const INT64 kMaxFramePixels = 2000 * 2000;

/* A frame for the current shape. */
struct Frame {
    INT32 width = shape.width, height = shape.height, hours = shape.hours, minutes = shape.minutes;
    pngwriter paint{shape.width, shape.height, 1.0, (TempDir() + "/never-written.png").c_str()};
    int xw1 = 0, xw2 = 0, yw1 = 0, yw2 = 0;
    std::vector<INT32> mid;
    INT32 ruller = 0;
    INT32 traceSize = 0;
    Frame()
    {
        ApplyShape();
        drawAxes(kWindowStart, paint, xw1, xw2, yw1, yw2, shape.height);
        mid = xMid;
        ruller = nTimeRuller;
        traceSize = nTraceSize;
    }
    bool FitsShape() const
    {
        return width == shape.width && height == shape.height && hours == shape.hours && minutes == shape.minutes;
    }
    /* The globals a run's drawAxes leaves, as this frame's drawing left them. */
    void Restore() const
    {
        xMid = mid;
        nTimeRuller = ruller;
        nTraceSize = traceSize;
    }
};

inline Frame &TheFrame()
{
    static Frame frame;
    return frame;
}

/* Settings back to their defaults, with the default frame's trace centres. */
inline void ResetPlotter()
{
    Frame &frame = TheFrame();
    ResetSettings();
    helperThreads = 0;   /* the draws are small: threads would cost more than they do */
    frame.Restore();
}

/* The frame of the current shape; NULL for a picture too large to draw here. */
inline Frame *FrameOfShape()
{
    if (TheFrame().FitsShape()) return &TheFrame();
    static std::unique_ptr<Frame> shaped;
    if (shaped == nullptr || !shaped->FitsShape()) {
        shaped.reset();
        if ((INT64) shape.width * shape.height > kMaxFramePixels) return NULL;
        shaped = std::make_unique<Frame>();
    }
    return shaped.get();
}

inline void DrawStore()
{
    Frame *frame = FrameOfShape();
    if (frame == NULL) return;
    frame->Restore();
    draw(kWindowStart, frame->paint, frame->xw1, frame->xw2, frame->yw1, frame->yw2, shape.height);
}

} // namespace fuzz

#endif /* FUZZ_PLOTTER_H */
