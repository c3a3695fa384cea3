/* In-place byte reversal of sample arrays, and the host's byte order. Elements are moved
 * through byte copies so the arrays need not be aligned. */
#include <string.h>
#include "util.h"

VOID utilSwapUINT16(VOID *input, long count)
{
    UINT8 *bytes = (UINT8 *) input;
    for (long i = 0; i < count; i++, bytes += 2) {
        UINT8 first = bytes[0];
        bytes[0] = bytes[1];
        bytes[1] = first;
    }
}

/* Bytes within each half first, then the halves: 01 02 03 04 -> 02 01 04 03 -> 04 03 02 01. */
VOID utilSwapUINT32(VOID *input, long count)
{
    if (count <= 0) return;
    utilSwapUINT16(input, count * 2);
    UINT8 *bytes = (UINT8 *) input;
    for (long i = 0; i < count; i++, bytes += 4) {
        UINT8 half[2];
        memcpy(half, bytes, 2);
        memcpy(bytes, bytes + 2, 2);
        memcpy(bytes + 2, half, 2);
    }
}

VOID utilSwapUINT64(VOID *input, long count)
{
    if (count <= 0) return;
    utilSwapUINT32(input, count * 2);
    UINT8 *bytes = (UINT8 *) input;
    for (long i = 0; i < count; i++, bytes += 8) {
        UINT8 word[4];
        memcpy(word, bytes, 4);
        memcpy(bytes, bytes + 4, 4);
        memcpy(bytes + 4, word, 4);
    }
}

unsigned long util_order(VOID)
{
    const UINT8 pattern[4] = {0x76, 0x54, 0x32, 0x10};
    UINT32 word;
    memcpy(&word, pattern, sizeof(word));
    return (unsigned long) word;
}
