/* Small string utilities: dotted addresses, padding, trimming and letter case. */
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "util.h"

namespace {

char DotDecimalBuf[23];

} // namespace

char *utilDotDecimalString(UINT32 addr, char *dest)
{
    if (dest == NULL) dest = DotDecimalBuf;
    snprintf(dest, 16, "%d.%d.%d.%d", (int) ((addr >> 24) & 0xFF), (int) ((addr >> 16) & 0xFF),
             (int) ((addr >> 8) & 0xFF), (int) (addr & 0xFF));
    return dest;
}

char *utilPadString(char *input, int maxlen, int padchar)
{
    if (input == NULL || maxlen < 1) return input;
    size_t len = strlen(input);
    size_t want = (size_t) maxlen - 1;
    if (len == (size_t) maxlen) return input;
    if (len < want) memset(input + len, padchar, want - len);
    input[want] = 0;
    return input;
}

char *utilTrimString(char *input)
{
    if (input == NULL) return NULL;
    size_t len = strlen(input);
    while (len > 0 && input[len - 1] == ' ') input[--len] = 0;
    return input;
}

char *util_strpad(char *input, int maxlen, int padchar)
{
    return utilPadString(input, maxlen, padchar);
}

char *util_strtrm(char *input)
{
    return utilTrimString(input);
}

char *util_lcase(char *c)
{
    if (c == NULL) {
        errno = EINVAL;
        return NULL;
    }
    for (char *p = c; *p != 0; ++p) {
        if (*p >= 'A' && *p <= 'Z') *p = (char) (*p - 'A' + 'a');
    }
    return c;
}

char *util_ucase(char *c)
{
    if (c == NULL) {
        errno = EINVAL;
        return NULL;
    }
    for (char *p = c; *p != 0; ++p) {
        if (*p >= 'a' && *p <= 'z') *p = (char) (*p - 'a' + 'A');
    }
    return c;
}
