/* One run of the plotter: window, frame, cache, fetch, traces, pictures. */
#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <system_error>
#include <thread>
#include <fcntl.h>
#include <unistd.h>

#include "bands.h"
#include "display.h"
#include "heli_internal.h"
#include "plotter.h"
#include "pngwriter.h"
#include "safefile.h"
#include "util.h"
#include "words.h"

void ComputeWindow(time_t ltime, REAL64 *begtime, REAL64 *endtime)
{
    if (bEndTime) {
        *begtime = WindowStartEndingAt(endTime, shape.Rows(), shape.RowSeconds());
        *endtime = endTime;
        return;
    }
    *begtime = WindowStartAt((REAL64)ltime, shape.Rows(), shape.RowSeconds());
    *endtime = (REAL64)ltime;
}

namespace {

/* True when the file holds a PNG signature and ends with a whole IEND chunk: written to
 * the end, not cut by a full disk. */
bool WholePng(int fd)
{
    static const unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    static const unsigned char kEnd[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
    struct stat st;
    if (::fstat(fd, &st) != 0 || st.st_size < (off_t)(sizeof kSignature + sizeof kEnd))
        return false;
    unsigned char head[8], tail[12];
    return ::pread(fd, head, sizeof head, 0) == (ssize_t)sizeof head &&
           ::pread(fd, tail, sizeof tail, st.st_size - (off_t)sizeof tail) == (ssize_t)sizeof tail &&
           memcmp(head, kSignature, sizeof head) == 0 && memcmp(tail, kEnd, sizeof tail) == 0;
}

/* Writes the picture beside `name` and renames it into place, so a reader sees the old
 * picture or the new one whole, and a write that fails leaves the old one.  With `bands`
 * the picture is written band-wise: the record in it, of the picture written before, lends
 * the bands that did not change, and is replaced by this picture's (emptied on failure). */
bool WritePicture(pngwriter &paint, const std::string &name,
                  std::vector<unsigned char> *bands = nullptr,
                  const std::vector<char> *same = nullptr)
{
    FileTarget target;
    std::string why;
    if (!ResolveTarget(name, target, why)) {
        fprintf(stderr, "helicorder: picture %s refused: %s\n", name.c_str(), why.c_str());
        if (bands)
            bands->clear();
        return false;
    }
    std::string temp;
    heli::Fd fd(CreateTemporary(target.path, target.exists ? &target.st : nullptr, temp));
    if (!fd.ok()) {
        fprintf(stderr, "helicorder: cannot write %s: %s\n", temp.c_str(), strerror(errno));
        if (bands)
            bands->clear();
        return false;
    }
    paint.pngwriter_rename(temp.c_str());
    if (bands) {
        std::vector<unsigned char> next;
        paint.close_banded(*bands, next, nullptr, same);
        *bands = std::move(next);
    } else {
        paint.close();
    }
    bool whole = WholePng(fd.get());
    fd.Close();
    if (!whole) {
        ::unlink(temp.c_str());
        fprintf(stderr, "helicorder: picture %s not written; the previous one is kept\n",
                name.c_str());
        return false;
    }
    if (::rename(temp.c_str(), target.path.c_str()) != 0) {
        fprintf(stderr, "helicorder: cannot replace %s: %s\n", target.path.c_str(),
                strerror(errno));
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

/* The thumbnail a run made before, and the rows of the picture that may differ from the
 * one it was made from (one entry a row); `kept` receives this run's thumbnail. */
struct ThumbRows {
    pngwriter previous;
    std::vector<char> changed;   /* empty: the previous one does not count */
    KeptPicture *kept = nullptr;
};

bool WriteThumbnail(const pngwriter &paint, std::vector<unsigned char> *bands, ThumbRows &rows)
{
    pngwriter thumb = paint.scaled_k(shape.thumbscale, sThumbnail.c_str(), rows.previous,
                                     rows.changed);
    if (rows.kept) {
        rows.kept->thumbWidth = thumb.getwidth();
        rows.kept->thumbHeight = thumb.getheight();
        rows.kept->thumbGrey = thumb.is_grey();
        rows.kept->thumb = thumb.pixel_bytes();
    }
    return WritePicture(thumb, sThumbnail, bands);
}

/* True when the two pictures may be written at the same time: their temporary files
 * (the target's name with the process number) can never be the same file. */
bool SeparateTargets(const std::string &a, const std::string &b)
{
    FileTarget ta, tb;
    std::string why;
    if (!ResolveTarget(a, ta, why) || !ResolveTarget(b, tb, why))
        return false;
    return BaseOf(ta.path) != BaseOf(tb.path);
}

/* Writes the picture and, when asked for, its thumbnail, band-wise when there is a band
 * file (bandPath not empty), which is then written anew.  The thumbnail is scaled and
 * written on a second thread while the picture is compressed; both only read the
 * picture's pixels, and the thumbnail is made without copying the picture. */
bool WritePictures(pngwriter &paint, const std::string &bandPath, BandRecords &bands,
                   ThumbRows &thumbRows, const std::vector<char> *same, bool *bandsKept)
{
    std::vector<unsigned char> *pictureBands = bandPath.empty() ? nullptr : &bands.picture;
    std::vector<unsigned char> *thumbBands = bandPath.empty() ? nullptr : &bands.thumbnail;
    if (sThumbnail.empty())
        bands.thumbnail.clear();

    bool written = true, thumbWritten = true;
    if (sThumbnail.empty()) {
        written = WritePicture(paint, qFileName, pictureBands, same);
    } else {
        std::jthread helper;
        if (SeparateTargets(qFileName, sThumbnail)) {
            try {
                helper = std::jthread([&paint, &thumbWritten, thumbBands, &thumbRows] {
                    thumbWritten = WriteThumbnail(paint, thumbBands, thumbRows);
                });
            } catch (const std::system_error &) {
                /* No thread to be had: one after the other. */
            }
        }
        written = WritePicture(paint, qFileName, pictureBands, same);
        if (helper.joinable())
            helper.join();
        else
            thumbWritten = WriteThumbnail(paint, thumbBands, thumbRows);
    }
    bands.means = drawnMeans;
    *bandsKept = !bandPath.empty() && (!bands.picture.empty() || !bands.thumbnail.empty()) &&
                 WriteBandFile(bandPath, bands);
    return written && thumbWritten;
}

/* Fetches what the store lacks of the window: everything after its last sample, and with
 * end= (a past window, from a cache that may have moved on) or a window reaching further
 * back than any run of the cache kept (`covered`: its first run with more hours) also what
 * lies before its first one. */
FetchResult FetchMissing(REAL64 begtime, REAL64 endtime, REAL64 covered)
{
    const std::string spec = BuildStreamSpec();
    FetchResult result;
    auto fetch = [&](REAL64 from, REAL64 to) {
        const FetchResult one = data(qserver.c_str(), from, to, spec.c_str());
        result.reached = result.reached || one.reached;
        result.unknownStream = result.unknownStream || one.unknownStream;
    };
    /* Taken before the head is fetched, which appends to the store. */
    REAL64 from = GetLastCountTime();
    if (from < 0)
        from = begtime;
    const bool head = bEndTime || begtime < covered;
    if (head && !DataArray.empty()) {
        const DataBlock &first =
            *std::min_element(DataArray.begin(), DataArray.end(),
                              [](const DataBlock &a, const DataBlock &b) { return a.tbeg < b.tbeg; });
        /* Up to half an interval before the first cached sample, so it is not fetched twice. */
        const REAL64 before = first.tbeg - (REAL64)first.sint / 2;
        if (before > begtime)
            fetch(begtime, before);
    }
    fetch(from, endtime);
    if (head)
        std::stable_sort(DataArray.begin(), DataArray.end(),
                         [](const DataBlock &a, const DataBlock &b) { return a.tbeg < b.tbeg; });
    return result;
}

/* Every stroke is black: a pixel a stroke covers is black whichever line drew it and in
 * whatever order, so the picture kept without its last line takes that line drawn anew. */
bool StrokesOfOneColour()
{
    return !ColoursOn();
}

/* True when the picture can be drawn from the one kept beside the cache and the lines that
 * changed: the words draw nothing that depends on every line (a filtered copy).  Events
 * and the label, drawn over the traces, are drawn anew over a picture kept without them
 * (strokes of one colour); ratio=auto keeps its scale through the clock's hour and keys
 * the lines by it; the shaded gaps of each line have keys of their own. */
bool DrawnByLines()
{
    const bool over = !eventsFile.empty() || bLabel;
    /* detrend= alone fits each line by itself: keyed by the blocks that may reach it (not
     * with ratio=auto, whose scale comes from every detrended line). */
    const bool detrendAlone = bDetrend && filterSpec.kind == FilterKind::kNone && !bAutoRatio;
    return (!DrawStoreDiffers() || detrendAlone) && cliplevel > 0 &&
           (!over || StrokesOfOneColour());
}

/* The keys a kept picture holds: each line's, then with gaps=shade each line's shading's. */
size_t KeptKeys()
{
    return (size_t)shape.Rows() * (bShadeGaps ? 2 : 1);
}

bool KeptPictureFits(const KeptPicture &kept, REAL64 begtime, bool haveFont, bool layered)
{
    return kept.width == shape.width && kept.height == shape.height && kept.words == meanWords &&
           kept.words != 0 && kept.begtime == begtime && kept.font == haveFont &&
           kept.layered == layered && kept.keys.size() == KeptKeys();
}

/* ratio=auto for a run drawn by lines: the scale kept with the picture while it stands for
 * the same samples, else chosen anew (and kept when it came from finished hours alone). */
void ChooseScale(const KeptPicture &kept, bool keptFits, REAL64 begtime, REAL64 endtime,
                 KeptPicture &next)
{
    const UINT64 key = AutoScaleKey(DataArray, begtime, endtime);
    if (keptFits && kept.scaleKey == key) {
        ratio = kept.scaleRatio;
        autoCountsPerTrace = kept.scaleCounts;
    } else {
        ChooseAutoRatio(DataArray, begtime, endtime);
    }
    autoRatioChosen = true;
    next.scaleKey = keptFits && kept.scaleKey == key ? key : autoScaleSettled ? key : 0;
    next.scaleRatio = ratio;
    next.scaleCounts = autoCountsPerTrace;
}

/* The picture's rows (top row first) that line r's strokes may reach. */
void LineRows(int r, int &top, int &bottom)
{
    const INT64 ddy = (INT64)cliplevel * nTraceSize;
    const INT64 hi = std::min<INT64>((INT64)xMid[(size_t)r] + ddy, shape.height);
    const INT64 lo = std::max<INT64>((INT64)xMid[(size_t)r] - ddy, 1);
    top = (int)(shape.height - hi);
    bottom = (int)(shape.height - lo);   /* top > bottom when none */
}

/* Sets linesToDraw to the lines whose keys changed since the kept picture and those whose
 * strokes reach the rows of one of them; returns the rows none of them reaches (one entry
 * a row, top row first), which the kept picture gives.  A picture kept without its last
 * line (`layered`) has that line drawn anew each run, whatever its key. */
std::vector<char> PlanLines(const KeptPicture &kept, const std::vector<UINT64> &keys,
                            bool layered)
{
    std::vector<char> dirty((size_t)shape.height, 0);
    const int rows = shape.Rows();
    const int keptLines = layered ? rows - 1 : rows;
    auto mark = [&dirty](int top, int bottom) {
        for (int y = std::max(top, 0); y <= bottom && y < (int)dirty.size(); y++)
            dirty[(size_t)y] = 1;
    };
    int top, bottom;
    for (int r = 0; r < keptLines; r++) {
        if (keys[(size_t)r] == kept.keys[(size_t)r])
            continue;
        LineRows(r, top, bottom);
        mark(top, bottom);
    }
    /* Shading lies under every line: where it changed, the lines over it are drawn again. */
    for (size_t r = (size_t)rows; r < keys.size(); r++) {
        if (keys[r] == kept.keys[r])
            continue;
        ShadeRows((int)(r - (size_t)rows), top, bottom);
        mark(top, bottom);
    }
    linesToDraw.assign((size_t)rows, 0);
    for (int r = 0; r < keptLines; r++) {
        LineRows(r, top, bottom);
        for (int y = top; y <= bottom && !linesToDraw[(size_t)r]; y++)
            linesToDraw[(size_t)r] = dirty[(size_t)y];
    }
    if (layered)
        linesToDraw[(size_t)rows - 1] = 1;
    std::vector<char> keep((size_t)shape.height);
    for (size_t y = 0; y < keep.size(); y++)
        keep[y] = !dirty[y];
    return keep;
}

/* The rows of this run's picture that may differ from the one the kept picture's run made:
 * those not taken from the kept picture, and in a layered one those drawn over it in
 * either run.  Empty when that run's marks are missing. */
std::vector<char> ChangedRows(const KeptPicture &kept, const std::vector<char> &keptRows,
                              const std::vector<char> &drawnOver)
{
    const size_t height = keptRows.size();
    const bool layered = kept.layered;
    if (layered && (kept.drawnOver.size() != height || drawnOver.size() != height))
        return {};
    std::vector<char> changed(height);
    for (size_t y = 0; y < height; y++)
        changed[y] = !keptRows[y] || (layered && (kept.drawnOver[y] || drawnOver[y]));
    return changed;
}

/* Sets next's pixels to the picture's.  With the rows the kept picture gave (`keptRows`)
 * its pixels are taken over and only the other rows copied in; returns the rows of those
 * whose pixels changed, which are all a rewrite of the picture file needs. */
std::vector<char> KeepPixels(const pngwriter &paint, const std::vector<char> *keptRows,
                             KeptPicture &kept, KeptPicture &next)
{
    next.grey = paint.is_grey();
    const size_t rows = (size_t)paint.getheight();
    const size_t rowBytes = (size_t)paint.getwidth() * (next.grey ? 2 : 6);
    if (!keptRows || kept.grey != next.grey || kept.pixels.size() != rows * rowBytes) {
        next.pixels = paint.pixel_bytes();
        return std::vector<char>(rows, 1);
    }
    std::vector<char> changed(rows, 0);
    for (size_t y = 0; y < rows; y++) {
        if ((*keptRows)[y])
            continue;
        unsigned char *row = kept.pixels.data() + y * rowBytes;
        const void *drawn = paint.row_data((int)y);
        changed[y] = memcmp(row, drawn, rowBytes) != 0;
        if (changed[y])
            memcpy(row, drawn, rowBytes);
    }
    next.pixels = std::move(kept.pixels);
    return changed;
}

/* The check value that ends a band record (0 for none): which record it is. */
UINT32 RecordId(const std::vector<unsigned char> &record)
{
    if (record.size() < 4)
        return 0;
    const unsigned char *p = record.data() + record.size() - 4;
    return (UINT32)p[0] | (UINT32)p[1] << 8 | (UINT32)p[2] << 16 | (UINT32)p[3] << 24;
}

/* The kept thumbnail as a picture. */
pngwriter KeptThumbnail(const KeptPicture &kept)
{
    pngwriter thumb(kept.thumbWidth, kept.thumbHeight, 1.0, "");
    const std::vector<char> all((size_t)kept.thumbHeight, 1);
    if (!thumb.put_rows(kept.thumbGrey, kept.thumb.data(), kept.thumb.size(), all))
        return pngwriter();
    return thumb;
}

} // namespace

int RunHelicorder(int argc, char **argv, time_t ltime)
{
    if (utilVersionAsked(argc, argv, "helicorder"))
        return kExitDone;
    if (!ParseCmd(argc, argv)) {
        Usage(argc > 0 ? argv[0] : nullptr);
        return kExitUsage;
    }
    if (!EndTimeIsPast(ltime)) {
        Usage(argc > 0 ? argv[0] : nullptr);
        return kExitUsage;
    }
    if (bCheckOnly)
        return RunCheck();
    runDeadline = runTimeout > 0 ? utilMonotonicMsec() + (UINT64)(runTimeout * 1000.0) : 0;

    /* Another run of the same cache is under way: it draws the same picture. */
    if (OpenCache() == kCacheBusy) {
        fprintf(stderr, "helicorder: cache %s is in use by another run; nothing done\n",
                cacheFileName.c_str());
        return kExitBusy;
    }

    ApplyShape();
    const std::string bandPath = BandFilePath(LockedCachePath());
    pngwriter paint(shape.width, shape.height, 1.0, qFileName.c_str());
    paint.setcompressionlevel(9);

    REAL64 begtime, endtime;
    ComputeWindow(ltime, &begtime, &endtime);

    const bool haveFont = FindFace();
    int xw1, xw2, yw1, yw2;
    drawAxes(begtime, paint, xw1, xw2, yw1, yw2, shape.height);

    /* With the picture of the same window and words kept, only changed lines are drawn:
     * the cache's pages are then read as needed, not all mapped ahead. */
    meanWords = bandPath.empty() ? 0 : HashWords(argc, argv);
    const std::string pixelPath = PixelFilePath(LockedCachePath());
    const bool byLines = !bandPath.empty() && DrawnByLines();
    const bool layered = byLines && StrokesOfOneColour();
    KeptPicture kept;
    const bool keptFits = byLines && ReadPixelFile(pixelPath, kept) &&
                          KeptPictureFits(kept, begtime, haveFont, layered);
    cachePrefault = !keptFits;
    LoadCache();
    cachePrefault = true;
    /* Runs of other shapes may share the cache: what their windows hold stays. */
    const REAL64 covered = KeptFrom(INFINITY, ltime);
    RemoveOldData(std::min(begtime, covered));   /* KeptFrom(begtime, ltime) */
    RemoveFutureData(endtime + SampleSlack());
    const FetchResult fetched = FetchMissing(begtime, endtime, covered);
    bool cacheSaved = SaveCache();

    /* With a band file the means of rows that did not change are taken from it. */
    BandRecords bands;
    if (!bandPath.empty())
        bands = ReadBandFile(bandPath);
    keptMeans = std::move(bands.means);
    drawnMeans.clear();
    KeptPicture next;   /* what this run keeps for the next */
    if (byLines && bAutoRatio)
        ChooseScale(kept, keptFits, begtime, endtime, next);
    std::vector<UINT64> keys = byLines ? LineKeys(begtime) : std::vector<UINT64>();
    if (byLines && bAutoRatio)   /* the lines are drawn at the scale: it is part of them */
        for (UINT64 &key : keys)
            key = HashMix(key, (UINT64)std::bit_cast<UINT32>(ratio));
    if (byLines && bDetrend) {
        const std::vector<UINT64> fits = DetrendKeys(DataArray, begtime);
        for (size_t r = 0; r < keys.size(); r++)
            keys[r] = HashMix(keys[r], fits[r]);
    }
    lineKeys = keys;
    if (byLines && bShadeGaps) {
        const std::vector<UINT64> shading = ShadeKeys(begtime);
        keys.insert(keys.end(), shading.begin(), shading.end());
    }
    std::vector<char> keptRows;
    if (keptFits)
        keptRows = PlanLines(kept, keys, layered);
    /* The kept rows go in before the last line is drawn over them (layered), or after all;
     * what is drawn after them is marked. */
    std::vector<char> rewritten;   /* rows of the picture file to write back */
    auto takeKeptRows = [&] {
        if (keptFits)   /* the sizes were checked when the file was read */
            paint.put_rows(kept.grey, kept.pixels.data(), kept.pixels.size(), keptRows);
        if (byLines)
            rewritten = KeepPixels(paint, keptFits ? &keptRows : nullptr, kept, next);
        if (layered)
            paint.track_rows();
    };
    const std::function<void()> beforeLastLine = takeKeptRows;
    DrawPicture(begtime, endtime, paint, xw1, xw2, yw1, yw2, ltime,
                layered ? &beforeLastLine : nullptr);
    if (!layered)
        takeKeptRows();
    next.drawnOver = paint.touched_rows();
    linesToDraw.clear();
    lineKeys.clear();
    ThumbRows thumbRows;
    if (byLines) {
        thumbRows.kept = &next;
        if (keptFits)
            thumbRows.changed = ChangedRows(kept, keptRows, next.drawnOver);
        if (!thumbRows.changed.empty() && kept.thumbWidth > 0)
            thumbRows.previous = KeptThumbnail(kept);
    }
    /* Rows that cannot have changed are known to be those the band record was made of
     * when the picture file names that record. */
    std::vector<char> same;
    if (!thumbRows.changed.empty() && kept.pictureRecord != 0 &&
        RecordId(bands.picture) == kept.pictureRecord)
        for (char c : thumbRows.changed)
            same.push_back(!c);
    bool bandsKept = false;
    bool pictures = WritePictures(paint, bandPath, bands, thumbRows,
                                  same.empty() ? nullptr : &same, &bandsKept);
    next.pictureRecord = bandsKept ? RecordId(bands.picture) : 0;
    if (!coverageFile.empty() &&
        !WriteCoverage(begtime, endtime, CoveredSeconds(DataArray, begtime, endtime)))
        pictures = false;
    if (byLines) {
        next.width = shape.width;
        next.height = shape.height;
        next.font = haveFont;
        next.layered = layered;
        next.words = meanWords;
        next.begtime = begtime;
        next.keys = keys;
        if (!keptFits || !UpdatePixelFile(pixelPath, next, rewritten))
            WritePixelFile(pixelPath, next);
    }
    meanWords = 0;
    keptMeans.clear();
    fflush(stdout);
    if (!fetched.reached)
        fprintf(stderr, "helicorder: server %s, port %d not reached during the run; %s\n",
                qserver.c_str(), port,
                cacheFileName.empty() ? "there is no cache: the picture holds no data"
                : DataArray.empty()   ? "the cache holds no data: the picture holds no data"
                                      : "the picture is drawn from the cache");
    if (!pictures)
        return kExitPicture;
    if (!cacheSaved)
        return kExitCache;
    if (!fetched.reached)
        return kExitUnreachable;
    if (fetched.unknownStream)
        return kExitUnknownStream;
    return haveFont ? kExitDone : kExitNoFont;
}
