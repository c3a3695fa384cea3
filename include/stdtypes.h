/* Fixed-width types shared by every library of the system. */
#ifndef STDTYPES_H
#define STDTYPES_H

#include <stdint.h>

typedef int8_t   INT8;
typedef uint8_t  UINT8;
typedef int16_t  INT16;
typedef uint16_t UINT16;
typedef int32_t  INT32;
typedef uint32_t UINT32;
typedef int64_t  INT64;
typedef uint64_t UINT64;
typedef float    REAL32;
typedef double   REAL64;
typedef char     CHAR;
typedef void     VOID;

/* An 8-bit truth value: 0 false, 1 true. */
typedef UINT8 BOOL;
#ifndef TRUE
#define TRUE  1
#endif
#ifndef FALSE
#define FALSE 0
#endif

static_assert(sizeof(REAL32) == 4, "REAL32 must be IEEE 754 single");
static_assert(sizeof(REAL64) == 8, "REAL64 must be IEEE 754 double");

#endif /* STDTYPES_H */
