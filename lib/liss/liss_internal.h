/* Private helpers of the miniSEED reader: byte readers that never assume alignment. */
#ifndef LISS_INTERNAL_H
#define LISS_INTERNAL_H

#include <string.h>
#include "stdtypes.h"

/* Library-private names live in their own namespace, so that they never meet a program's
 * own names at link time; the sources and tests of the library use them unqualified. */
namespace liss_internal {

/* 16 and 32 bits as they lie in memory (host order). */
static inline UINT16 HostUINT16(const UINT8 *src)
{
    UINT16 value;
    memcpy(&value, src, sizeof value);
    return value;
}

static inline UINT32 HostUINT32(const UINT8 *src)
{
    UINT32 value;
    memcpy(&value, src, sizeof value);
    return value;
}

static inline UINT16 ReverseUINT16(UINT16 value)
{
    return (UINT16) ((value >> 8) | (value << 8));
}

static inline UINT32 ReverseUINT32(UINT32 value)
{
    return (value >> 24) | ((value >> 8) & 0x0000FF00u) | ((value << 8) & 0x00FF0000u) | (value << 24);
}

/* A 32-bit word in a stated order: big-endian when `big` is true, else little-endian. */
static inline UINT32 WordUINT32(const UINT8 *src, bool big)
{
    if (big)
        return ((UINT32) src[0] << 24) | ((UINT32) src[1] << 16) | ((UINT32) src[2] << 8) | src[3];
    return ((UINT32) src[3] << 24) | ((UINT32) src[2] << 16) | ((UINT32) src[1] << 8) | src[0];
}

/* A 16-bit half word in a stated order. */
static inline UINT16 HalfUINT16(const UINT8 *src, bool big)
{
    return big ? (UINT16) ((src[0] << 8) | src[1]) : (UINT16) ((src[1] << 8) | src[0]);
}

/* Steim 1 decoding that also reports the number of samples stored, so the record reader can
 * tell a run shorter than the header's count. Same results as lissDecompressSteim1. */
int Steim1Decode(INT32 *dest, INT32 destlen, const UINT8 *src, INT32 srclen, UINT32 order, INT32 *stored);

} // namespace liss_internal

using namespace liss_internal;

#endif /* LISS_INTERNAL_H */
