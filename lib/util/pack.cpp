/* Big-endian packing and unpacking of the wire's numeric types. Values are moved byte by
 * byte so that the buffer position may be any address. */
#include <string.h>
#include "util.h"

namespace {

template <typename T>
int PackBigEndian(UINT8 *ptr, T value)
{
    for (size_t i = 0; i < sizeof(T); i++) {
        ptr[i] = (UINT8) (value >> (8 * (sizeof(T) - 1 - i)));
    }
    return (int) sizeof(T);
}

template <typename T>
int UnpackBigEndian(const UINT8 *ptr, T *out)
{
    T value = 0;
    for (size_t i = 0; i < sizeof(T); i++) {
        value = (T) ((value << 8) | ptr[i]);
    }
    *out = value;
    return (int) sizeof(T);
}

} // namespace

int utilPackBytes(UINT8 *ptr, const UINT8 *string, int length)
{
    if (length <= 0) return 0;
    memcpy(ptr, string, (size_t) length);
    return length;
}

int utilUnpackBytes(const UINT8 *ptr, UINT8 *string, int length)
{
    if (length <= 0) return 0;
    memcpy(string, ptr, (size_t) length);
    return length;
}

int utilPackUINT16(UINT8 *ptr, UINT16 value) { return PackBigEndian(ptr, value); }
int utilUnpackUINT16(const UINT8 *ptr, UINT16 *out) { return UnpackBigEndian(ptr, out); }
int utilPackUINT32(UINT8 *ptr, UINT32 value) { return PackBigEndian(ptr, value); }
int utilUnpackUINT32(const UINT8 *ptr, UINT32 *out) { return UnpackBigEndian(ptr, out); }
int utilPackUINT64(UINT8 *ptr, UINT64 value) { return PackBigEndian(ptr, value); }
int utilUnpackUINT64(const UINT8 *ptr, UINT64 *out) { return UnpackBigEndian(ptr, out); }

/* Signed values travel as the two's-complement bits of their unsigned twins. */
int utilPackINT16(UINT8 *ptr, INT16 value) { return utilPackUINT16(ptr, (UINT16) value); }
int utilPackINT32(UINT8 *ptr, INT32 value) { return utilPackUINT32(ptr, (UINT32) value); }
int utilPackINT64(UINT8 *ptr, INT64 value) { return utilPackUINT64(ptr, (UINT64) value); }

int utilUnpackINT16(const UINT8 *ptr, INT16 *out)
{
    UINT16 bits;
    int used = utilUnpackUINT16(ptr, &bits);
    *out = (INT16) bits;
    return used;
}

int utilUnpackINT32(const UINT8 *ptr, INT32 *out)
{
    UINT32 bits;
    int used = utilUnpackUINT32(ptr, &bits);
    *out = (INT32) bits;
    return used;
}

int utilUnpackINT64(const UINT8 *ptr, INT64 *out)
{
    UINT64 bits;
    int used = utilUnpackUINT64(ptr, &bits);
    *out = (INT64) bits;
    return used;
}

int utilPackREAL32(UINT8 *ptr, REAL32 value)
{
    UINT32 bits;
    memcpy(&bits, &value, sizeof(bits));
    return utilPackUINT32(ptr, bits);
}

int utilUnpackREAL32(const UINT8 *ptr, REAL32 *out)
{
    UINT32 bits;
    int used = utilUnpackUINT32(ptr, &bits);
    memcpy(out, &bits, sizeof(bits));
    return used;
}

int utilPackREAL64(UINT8 *ptr, REAL64 value)
{
    UINT64 bits;
    memcpy(&bits, &value, sizeof(bits));
    return utilPackUINT64(ptr, bits);
}

int utilUnpackREAL64(const UINT8 *ptr, REAL64 *out)
{
    UINT64 bits;
    int used = utilUnpackUINT64(ptr, &bits);
    memcpy(out, &bits, sizeof(bits));
    return used;
}
