/* The traces drawn the straightforward way, one sample after the other: each sample's time
 * by adding the interval once more, its column and height computed on their own, and the
 * hour mean summed in order in binary128.  The plotter's own drawing must leave exactly the
 * same pixels and means; the golden tests compare the two over a table of stores. */
#ifndef TRACE_REFERENCE_H
#define TRACE_REFERENCE_H

#include "plotter.h"
#include "pngwriter.h"

namespace reftrace {

/* The mean findAverage must return for the hour starting at begtime. */
REAL32 Average(REAL64 begtime);
/* The strokes draw must leave for the store. */
void Draw(REAL64 begtime, pngwriter &paint, int xw1, int xw2);

} // namespace reftrace

#endif /* TRACE_REFERENCE_H */
