/* Reading lines with comments (utilGetLine) from an in-memory file: every call ends, the
 * line fits the buffer without trailing blanks or the comment character, the counter only
 * grows, and the file is read to its end in a bounded number of calls.
 *
 * Input: 1 byte buffer length, 1 byte comment character (0 for none), then the file. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#include "fuzz_common.h"
#include "util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3) return 0;
    int buflen = data[0];
    char comment = (char) data[1];
    std::vector<char> file(data + 2, data + size);
    FILE *fp = fmemopen(file.data(), file.size(), "r");
    if (fp == NULL) return 0;

    std::vector<char> buffer(buflen > 0 ? (size_t) buflen : 1);   /* exactly sized */
    int lineno = 0;
    int calls = 0;
    for (;;) {
        int before = lineno;
        int rc = utilGetLine(fp, buffer.data(), buflen, comment, &lineno);
        if (buflen <= 2) {
            FUZZ_CHECK(rc == -1 && errno == EINVAL, "buflen %d gives %d", buflen, rc);
            break;
        }
        FUZZ_CHECK(rc == 0 || rc == 1, "result %d", rc);
        size_t len = strnlen(buffer.data(), buffer.size());
        FUZZ_CHECK(len < buffer.size(), "line not terminated in the buffer");
        FUZZ_CHECK(lineno >= before, "line counter went back");
        if (rc == 1) {
            FUZZ_CHECK(len == 0, "text at end of file");
            break;
        }
        FUZZ_CHECK(len > 0, "empty line returned");
        char lastc = buffer[len - 1];
        FUZZ_CHECK(lastc != ' ' && lastc != '\n', "trailing blank kept");
        FUZZ_CHECK(comment == 0 || memchr(buffer.data(), comment, len) == NULL, "comment kept");
        /* Each call takes at least one byte of the file. */
        FUZZ_CHECK(++calls <= (int) file.size(), "%d calls for %zu bytes", calls, file.size());
    }
    FUZZ_CHECK(lineno <= (int) file.size(), "%d lines counted in %zu bytes", lineno, file.size());
    fclose(fp);
    return 0;
}
