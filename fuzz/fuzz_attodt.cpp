/* Time text read back into seconds (utilAttodt): any text gives one of the documented
 * failure values or a time from 1970 on, and a time it gives renders in every format code.
 *
 * Input: the text. */
#include <math.h>
#include <stdint.h>

#include <string>

#include "fuzz_common.h"
#include "util.h"

static const int kFormatCodes[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 14, 15, 1000, 1009, 16, -1};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text((const char *) data, size);   /* NUL-terminated copy; may hold NULs */
    errno = 0;
    REAL64 t = utilAttodt(text.c_str());
    if (t == -1.0 || t == -2.0) {
        FUZZ_CHECK(errno == EINVAL, "failure %g without EINVAL", t);
        return 0;
    }
    FUZZ_CHECK(isfinite(t) && t >= 0.0, "time %g", t);
    FUZZ_CHECK(util_attodt(text.c_str()) == t, "the two names disagree");

    char buf[26];
    for (int code : kFormatCodes) {
        const char *s = utilDttostr(t, code, buf);
        FUZZ_CHECK(s != NULL && strlen(s) <= 25, "code %d gives %s", code, s ? s : "(null)");
    }
    return 0;
}
