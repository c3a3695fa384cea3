/* The plotter's cache file (LoadCache) with any content: the store gets only whole records
 * of the plotted stream, never more samples than the file holds, and whatever it loads
 * survives being saved and loaded again, ageing (RemoveOldData) and drawing.
 *
 * Input: the cache file. Its records are for station ANMO, channel BHZ; an odd-sized input
 * also sets a calibration, so that the samples are converted before drawing. */
#include <math.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include "cache_index.h"
#include "fuzz_plotter.h"

namespace {

bool SameStore(const std::vector<DataBlock> &a, const std::vector<DataBlock> &b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++) {
        if (memcmp(&a[i].sint, &b[i].sint, sizeof a[i].sint) != 0 || memcmp(&a[i].tbeg, &b[i].tbeg, sizeof a[i].tbeg) != 0 ||
            a[i].ncounts != b[i].ncounts || a[i].fData.size() != b[i].fData.size() ||
            (!a[i].fData.empty() &&
             memcmp(a[i].fData.data(), b[i].fData.data(), a[i].fData.size() * sizeof(REAL32)) != 0))
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const std::string path = fuzz::TempDir() + "/cache.bin";
    static const std::string again = fuzz::TempDir() + "/cache-again.bin";
    fuzz::ResetPlotter();
    qsta = "ANMO";
    qchan = "BHZ";
    qlcode = "00";
    if (size & 1) {
        calib = 1.5f;
        calper = 2.0f;
    }
    fuzz::WriteFile(path, data, size);
    cacheFileName = path;
    LoadCache();

    UINT64 samples = 0;
    for (const DataBlock &block : DataArray) {
        FUZZ_CHECK(block.ncounts >= 0 && block.fData.size() == (size_t) block.ncounts, "block of %d counts, %zu held",
                   block.ncounts, block.fData.size());
        FUZZ_CHECK(isfinite(block.sint) && isfinite(block.tbeg), "block times not numbers");
        samples += (UINT64) block.ncounts;
    }
    FUZZ_CHECK(DataArray.size() * sizeof(DATAHEAD) + samples * sizeof(REAL32) <= size,
               "%zu blocks of %llu samples from %zu bytes", DataArray.size(), (unsigned long long) samples, size);

    /* Saved and loaded again, the store is the same. */
    std::vector<DataBlock> loaded = DataArray;
    cacheFileName = again;
    SaveCache();
    DataArray.clear();
    LoadCache();
    FUZZ_CHECK(SameStore(loaded, DataArray), "store changed by a save and load");
    /* The index a save keeps beside the file goes too: every input starts from none. */
    for (const std::string &file : {again, path}) {
        unlink(file.c_str());
        unlink(IndexFilePath(file).c_str());
    }

    RemoveOldData(fuzz::kWindowStart);
    REAL64 last = GetLastCountTime();
    FUZZ_CHECK(DataArray.empty() ? last == -1.0 : !(last < fuzz::kWindowStart), "last time %f", last);
    fuzz::DrawStore();
    return 0;
}
