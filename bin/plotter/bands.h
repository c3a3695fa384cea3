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

/* "<cachePath>.bands"; empty when cachePath is. */
std::string BandFilePath(const std::string &cachePath);
/* The records of the band file; all empty when it is missing, unreadable, too large or
 * not a band file. */
BandRecords ReadBandFile(const std::string &path);
/* Writes the band file beside path and renames it into place; false after a message on
 * the standard error stream. */
bool WriteBandFile(const std::string &path, const BandRecords &records);

#endif /* PLOTTER_BANDS_H */
