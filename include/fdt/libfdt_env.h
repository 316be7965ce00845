// Freestanding environment for the device-tree library's header on the
// target. It stands in for the library's own libfdt_env.h (which pulls in
// the C library headers): the same big-endian cell types and converters,
// and the runtime's memory and string routines in place of <string.h>.
// Only the target build has this directory on its include path.
#ifndef LIBFDT_ENV_H
#define LIBFDT_ENV_H

#if defined(KOVRA_HOST)
#error "the host build uses the device-tree library's own libfdt_env.h"
#endif

#include <limits.h>
#include <stddef.h>
#include <stdint.h>

#include "runtime.h"

#define FDT_FORCE
#define FDT_BITWISE

typedef uint16_t FDT_BITWISE fdt16_t;
typedef uint32_t FDT_BITWISE fdt32_t;
typedef uint64_t FDT_BITWISE fdt64_t;

// Big-endian byte order to the processor's, whatever that is.
#define KOVRA_FDT_BYTE(x, n) ((unsigned long long)((const uint8_t *)&(x))[n])
#define KOVRA_FDT16(x) ((KOVRA_FDT_BYTE(x, 0) << 8) | KOVRA_FDT_BYTE(x, 1))
#define KOVRA_FDT32(x)                                                          \
    ((KOVRA_FDT_BYTE(x, 0) << 24) | (KOVRA_FDT_BYTE(x, 1) << 16) |              \
     (KOVRA_FDT_BYTE(x, 2) << 8) | KOVRA_FDT_BYTE(x, 3))
#define KOVRA_FDT64(x)                                                          \
    ((KOVRA_FDT_BYTE(x, 0) << 56) | (KOVRA_FDT_BYTE(x, 1) << 48) |              \
     (KOVRA_FDT_BYTE(x, 2) << 40) | (KOVRA_FDT_BYTE(x, 3) << 32) |              \
     (KOVRA_FDT_BYTE(x, 4) << 24) | (KOVRA_FDT_BYTE(x, 5) << 16) |              \
     (KOVRA_FDT_BYTE(x, 6) << 8) | KOVRA_FDT_BYTE(x, 7))

static inline uint16_t fdt16_to_cpu(fdt16_t x) { return (FDT_FORCE uint16_t)KOVRA_FDT16(x); }
static inline fdt16_t cpu_to_fdt16(uint16_t x) { return (FDT_FORCE fdt16_t)KOVRA_FDT16(x); }
static inline uint32_t fdt32_to_cpu(fdt32_t x) { return (FDT_FORCE uint32_t)KOVRA_FDT32(x); }
static inline fdt32_t cpu_to_fdt32(uint32_t x) { return (FDT_FORCE fdt32_t)KOVRA_FDT32(x); }
static inline uint64_t fdt64_to_cpu(fdt64_t x) { return (FDT_FORCE uint64_t)KOVRA_FDT64(x); }
static inline fdt64_t cpu_to_fdt64(uint64_t x) { return (FDT_FORCE fdt64_t)KOVRA_FDT64(x); }

#undef KOVRA_FDT64
#undef KOVRA_FDT32
#undef KOVRA_FDT16
#undef KOVRA_FDT_BYTE

#endif  // LIBFDT_ENV_H
