/* Fills an SDS tree with a stream that ends now, for the whole-run benchmark against a
 * current archive (bench/single_runs.sh with SDS=ROOT):
 *   bench_sds_fill ROOT [HOURS [RATE]]      (defaults 2 hours at 100 samples per second)
 * writes XX.SDS1.00.BHZ, 512-byte Steim 2 records, its last sample a second ago. */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "liss_test_util.h"
#include "msarchive.h"

int main(int argc, char **argv)
{
#ifdef HAVE_LIBMSEED
    if (argc < 2) {
        fprintf(stderr, "usage: bench_sds_fill ROOT [HOURS [RATE]]\n");
        return 2;
    }
    const double hours = argc > 2 ? atof(argv[2]) : 2.0;
    const double rate = argc > 3 ? atof(argv[3]) : 100.0;
    if (!(hours > 0 && hours <= 48 && rate > 0 && rate <= 1000)) {
        fprintf(stderr, "bench_sds_fill: HOURS 0 to 48, RATE 0 to 1000\n");
        return 2;
    }
    const size_t n = (size_t)(hours * 3600 * rate);
    liss_test::PackOptions opt;
    opt.rate = rate;
    opt.start = (double)time(nullptr) - 1.0 - (double)n / rate;
    opt.network = "XX";
    opt.station = "SDS1";
    opt.location = "00";
    opt.channel = "BHZ";
    const auto records = liss_test::PackWithLibmseed(liss_test::DesignedSeries(n, 1 << 20, 7), opt);
    MSARCHIVE_SDS_WRITER *writer = msarchiveSdsOpen(argv[1]);
    if (!writer) {
        perror(argv[1]);
        return 1;
    }
    size_t written = 0;
    for (const auto &rec : records)
        written += msarchiveSdsWrite(writer, rec.data(), rec.size(), NULL) == MSARCHIVE_WRITTEN;
    msarchiveSdsClose(writer);
    printf("%zu of %zu records written\n", written, records.size());
    return written == records.size() ? 0 : 1;
#else
    (void)argc;
    (void)argv;
    fprintf(stderr, "bench_sds_fill: built without libmseed\n");
    return 1;
#endif
}
