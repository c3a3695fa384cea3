/* Hex dumps of byte strings, 16 bytes a line, for traffic logs and list dumps. */
#include <string.h>
#include "util.h"

namespace {

const long BytesPerLine = 16;

/* Builds one line: offset, hex columns (blank-filled to 16), " | ", the characters. */
VOID FormatLine(char *line, size_t size, long offset, const UINT8 *bytes, long n)
{
    size_t pos = (size_t) snprintf(line, size, "%08lx", (unsigned long) offset);
    for (long i = 0; i < BytesPerLine; i++) {
        if (i < n) {
            pos += (size_t) snprintf(line + pos, size - pos, " %02x", bytes[i]);
        } else {
            pos += (size_t) snprintf(line + pos, size - pos, "   ");
        }
    }
    pos += (size_t) snprintf(line + pos, size - pos, " | ");
    for (long i = 0; i < n; i++) {
        line[pos++] = (bytes[i] >= 0x20 && bytes[i] <= 0x7E) ? (char) bytes[i] : '.';
    }
    line[pos] = '\0';
}

} // namespace

VOID utilPrintHexDump(FILE *fp, const UINT8 *ptr, long count)
{
    if (fp == NULL || ptr == NULL) return;
    /* 16+ offset digits, 16 * 3 hex columns, " | ", 16 characters, terminator. */
    char line[32 + BytesPerLine * 3 + 3 + BytesPerLine + 1];
    for (long offset = 0; offset < count; offset += BytesPerLine) {
        long n = count - offset < BytesPerLine ? count - offset : BytesPerLine;
        FormatLine(line, sizeof(line), offset, ptr + offset, n);
        fprintf(fp, "%s\n", line);
    }
}
