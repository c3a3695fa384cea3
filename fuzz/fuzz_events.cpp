/* The plotter's reader of FDSN event text files: any bytes are read as lines without harm;
 * every line is taken or refused with a reason, and an event taken has a finite time, a
 * magnitude of at most 20 either way and a region of printable bytes.
 *
 * Input: the file's contents. */
#include <stdint.h>

#include <cmath>
#include <string>

#include "display.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text((const char *) data, size);
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        Event e;
        std::string reason;
        if (ParseEventLine(line, &e, &reason)) {
            FUZZ_CHECK(std::isfinite(e.time), "event time not finite");
            FUZZ_CHECK(!e.hasMagnitude || std::fabs(e.magnitude) <= 20.0f, "magnitude out of range");
            for (char c : e.region)
                FUZZ_CHECK((unsigned char) c >= 0x20 && c != 0x7f, "control byte kept in a region");
        } else {
            FUZZ_CHECK(!reason.empty(), "line refused without a reason");
        }
    }
    return 0;
}
