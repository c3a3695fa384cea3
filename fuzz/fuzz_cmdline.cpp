/* The plotter's command line (ParseCmd): any words are taken or refused without harm, an
 * accepted line has station, channel, picture and server, and its stream specifier expands
 * or is refused. The numeric settings it gives are then used to draw a small store, as a
 * run would.
 *
 * Input: the words after the program name, separated by NUL bytes. */
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "fuzz_plotter.h"
#include "list.h"
#include "tav.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<std::string> words{"helicorder"};
    size_t start = 0;
    for (size_t i = 0; i <= size; i++) {
        if (i == size || data[i] == 0) {
            words.emplace_back((const char *) data + start, (const char *) data + i);
            start = i + 1;
        }
    }
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);

    fuzz::ResetPlotter();
    bool ok = ParseCmd((int) words.size(), argv.data());
    if (!ok) return 0;
    FUZZ_CHECK(!qsta.empty() && !qchan.empty() && !qFileName.empty() && !qserver.empty(), "accepted line incomplete");

    std::string spec = BuildStreamSpec();
    LNKLST *list = tavExpandStreamNameSpecifier(spec.c_str());
    if (list != NULL) listDestroy(list);
    TAV_DATA_REQUEST *req = tavAllocSimpleDataRequest(fuzz::kWindowStart, fuzz::kWindowStart + 86400.0, spec.c_str());
    if (req != NULL) tavFreeDataRequest(req);

    /* Two short blocks, one with extreme samples, drawn with the settings just read. */
    DataBlock a = MakeDataBlock(1.0f, fuzz::kWindowStart + 10.0, 600);
    for (INT32 i = 0; i < a.ncounts; i++) a.fData[(size_t) i] = (REAL32) ((i % 50) - 25) * 1000.0f;
    DataBlock b = MakeDataBlock(0.5f, fuzz::kWindowStart + 3600.0 * 5, 16);
    const REAL32 extremes[] = {3.4e38f, -3.4e38f, 1e-38f, 0.0f, 2147483648.0f, -2147483904.0f, 1e10f, -1e10f};
    for (INT32 i = 0; i < b.ncounts; i++) b.fData[(size_t) i] = extremes[i % 8];
    DataArray.push_back(a);
    DataArray.push_back(b);
    fuzz::DrawStore();
    return 0;
}
