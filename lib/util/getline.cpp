/* Reading the next meaningful line of a text file: comments cut, trailing blanks removed,
 * empty lines skipped. */
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "util.h"

namespace {

bool TrailingBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

void CutComment(char *line, char comment)
{
    if (comment == 0) return;
    char *mark = strchr(line, comment);
    if (mark != NULL) *mark = 0;
}

void TrimEnd(char *line)
{
    size_t len = strlen(line);
    while (len > 0 && TrailingBlank(line[len - 1])) line[--len] = 0;
}

} // namespace

int utilGetLine(FILE *fp, char *buffer, int buflen, char comment, int *lineno)
{
    /* fgets is given buflen - 1 bytes, so 2 or less could never read a character. */
    if (fp == NULL || buffer == NULL || buflen <= 2) {
        errno = EINVAL;
        return -1;
    }
    clearerr(fp);
    for (;;) {
        buffer[0] = 0;
        if (fgets(buffer, buflen - 1, fp) == NULL) {
            buffer[0] = 0;
            return ferror(fp) ? -1 : 1;
        }
        if (lineno != NULL) ++*lineno;
        CutComment(buffer, comment);
        TrimEnd(buffer);
        if (buffer[0] != 0) return 0;
    }
}

int util_getline(FILE *fp, char *buffer, int buflen, char comment, int *lineno)
{
    return utilGetLine(fp, buffer, buflen, comment, lineno);
}
