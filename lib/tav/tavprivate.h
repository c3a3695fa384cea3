/* Helpers shared by the sources of the data-service library. */
#ifndef TAV_PRIVATE_H
#define TAV_PRIVATE_H

#include <string.h>
#include "tav.h"

/* Copies at most `width` characters of src into dest (width + 1 bytes) and terminates it. */
static inline VOID TavCopyText(char *dest, const char *src, size_t width)
{
    size_t n = strnlen(src, width);
    memcpy(dest, src, n);
    dest[n] = 0;
}

/* Datum types whose samples are plain arrays (byte order matters). */
static inline BOOL TavIsPlainType(UINT8 type)
{
    return type >= TAV_TYPE_INT8 && type <= TAV_TYPE_REAL64;
}

#endif /* TAV_PRIVATE_H */
