/* One run of the plotter: window, frame, cache, fetch, traces, pictures. */
#include <cstdio>

#include "display.h"
#include "plotter.h"
#include "pngwriter.h"
#include "util.h"

void ComputeWindow(time_t ltime, REAL64 *begtime, REAL64 *endtime)
{
    int yr, da, hr, mn, sc, ms;
    utilTsplit((REAL64)(ltime - 82800), &yr, &da, &hr, &mn, &sc, &ms);
    *begtime = (REAL64)(INT64)utilYdhmsmtod(yr, da, hr, 0, 0, 0);
    *endtime = (REAL64)ltime;
}

static void WriteThumbnail(const pngwriter &paint)
{
    pngwriter paint_thumb(paint);
    paint_thumb.pngwriter_rename(sThumbnail.c_str());
    paint_thumb.scale_k(0.2);
    paint_thumb.close();
}

int RunHelicorder(int argc, char **argv, time_t ltime)
{
    if (!ParseCmd(argc, argv)) {
        Usage(argc > 0 ? argv[0] : nullptr);
        return -1;
    }

    pngwriter paint(nMaxX, nMaxY, 1.0, qFileName.c_str());
    paint.setcompressionlevel(9);

    REAL64 begtime, endtime;
    ComputeWindow(ltime, &begtime, &endtime);

    int xw1, xw2, yw1, yw2;
    drawAxes(begtime, paint, xw1, xw2, yw1, yw2, nMaxY);

    std::string sstr = BuildStreamSpec();

    LoadCache();
    RemoveOldData(begtime);
    REAL64 begtime1 = GetLastCountTime();
    if (begtime1 < 0)
        begtime1 = begtime;

    data(qserver.c_str(), begtime1, endtime, sstr.c_str());
    SaveCache();

    DrawPicture(begtime, endtime, paint, xw1, xw2, yw1, yw2, ltime);
    paint.close();
    if (!sThumbnail.empty())
        WriteThumbnail(paint);
    fflush(stdout);
    return 0;
}
