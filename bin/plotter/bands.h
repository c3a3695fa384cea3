/* The band file a run keeps beside its cache: the picture's and the thumbnail's compressed
 * bands (see bands.cpp). */
#ifndef PLOTTER_BANDS_H
#define PLOTTER_BANDS_H

#include <string>
#include <vector>

#include "plotter.h"

struct BandRecords {
    std::vector<unsigned char> picture;     /* pngwriter::close_banded records */
    std::vector<unsigned char> thumbnail;
    std::vector<KeptMean> means;            /* the row means of the picture */
};

/* Writes the bytes beside path and renames them into place; false after a message on the
 * standard error stream naming `what` and the file. */
bool WriteBeside(const std::string &path, const std::vector<unsigned char> &file,
                 const char *what);

/* "<cachePath>.bands"; empty when cachePath is. */
std::string BandFilePath(const std::string &cachePath);
/* The records of the band file; all empty when it is missing, unreadable, too large or
 * not a band file. */
BandRecords ReadBandFile(const std::string &path);
/* Writes the band file beside path and renames it into place; false after a message on
 * the standard error stream. */
bool WriteBandFile(const std::string &path, const BandRecords &records);

/* The picture a run drew, kept beside its cache ("<cache>.pixels") with what it was drawn
 * from, so that the next run draws again only the lines whose keys changed (and those
 * whose strokes reach their rows) and takes every other row of pixels from it.  When every
 * stroke is black the picture is kept as it was before its last line, its events and its
 * label were drawn (`layered`): the next run takes it, draws the lines of the others that
 * changed, then the last line and what lies over it. */
struct KeptPicture {
    int width = 0, height = 0;
    bool grey = true;       /* pixels two bytes each, else six (pngwriter::pixel_bytes) */
    bool font = false;      /* the texts were drawn */
    bool layered = false;   /* without the last line, the events and the label */
    UINT64 words = 0;       /* meanWords of the run */
    REAL64 begtime = 0;
    UINT64 scaleKey = 0;    /* ratio=auto: AutoScaleKey of the scale below, 0 for none */
    REAL64 scaleCounts = 0; /* its autoCountsPerTrace */
    REAL32 scaleRatio = 0;  /* and the ratio it set */
    UINT32 pictureRecord = 0; /* the band record written with it (its check value), 0 none */
    std::vector<UINT64> keys;           /* LineKeys of each line */
    std::vector<unsigned char> pixels;
    /* Layered: the rows drawn to over the kept pixels (one entry a row, top row first). */
    std::vector<char> drawnOver;
    /* The thumbnail made from the whole picture (pngwriter::pixel_bytes); none when
     * thumbWidth is 0. */
    int thumbWidth = 0, thumbHeight = 0;
    bool thumbGrey = true;
    std::vector<unsigned char> thumb;
};

/* "<cachePath>.pixels"; empty when cachePath is. */
std::string PixelFilePath(const std::string &cachePath);
/* False when the file is missing, unreadable, too large or not whole. */
bool ReadPixelFile(const std::string &path, KeptPicture &picture);
/* Written beside path and renamed into place; false after a message on the standard
 * error stream. */
bool WritePixelFile(const std::string &path, const KeptPicture &picture);
/* Rewrites in place only the rows `changed` marks (one entry a row, top row first), the
 * rows drawn over, the thumbnail, the keys and the head, when the file at path is one of
 * the same size and kind; false when it is not or a write failed (the file is then marked
 * unusable). */
bool UpdatePixelFile(const std::string &path, const KeptPicture &picture,
                     const std::vector<char> &changed);

#endif /* PLOTTER_BANDS_H */
