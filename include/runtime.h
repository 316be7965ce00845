// Freestanding memory and string helpers and the character-class table.
//
// Every image file calls these instead of <string.h>. They keep no state,
// touch no global data and no global-offset-table slot, so they may run
// before the start-up has fixed the table or cleared BSS, with the MMU off.
// Every access is a single byte. On the host the names carry a prefix
// (KOVRA_RT) because the C library owns the plain ones there.
#pragma once

#include "boot_types.h"

#define KOVRA_RT_HIDDEN __attribute__((visibility("hidden")))

extern "C" {

// Copies n bytes in ascending address order, each byte read just before it
// is written; memmove relies on this for a destination below the source.
KOVRA_RT_HIDDEN void *KOVRA_RT(memcpy)(void *dst, const void *src, size_t n);
// Correct for any overlap: forward through memcpy when dst < src, backward
// from the last byte when dst > src, nothing when they are equal.
KOVRA_RT_HIDDEN void *KOVRA_RT(memmove)(void *dst, const void *src, size_t n);
KOVRA_RT_HIDDEN void *KOVRA_RT(memset)(void *s, int c, size_t n);

KOVRA_RT_HIDDEN size_t KOVRA_RT(strlen)(const char *s);
// Reads at most maxlen bytes (none when maxlen is 0).
KOVRA_RT_HIDDEN size_t KOVRA_RT(strnlen)(const char *s, size_t maxlen);

// Comparisons return the difference of the first differing bytes, both taken
// as unsigned (so -255..255), or 0.
KOVRA_RT_HIDDEN int KOVRA_RT(memcmp)(const void *a, const void *b, size_t n);
KOVRA_RT_HIDDEN int KOVRA_RT(strcmp)(const char *a, const char *b);

// Searches compare bytes with the low byte of c; strchr and strrchr include
// the terminating NUL, so c = 0 finds the terminator.
KOVRA_RT_HIDDEN void *KOVRA_RT(memchr)(const void *s, int c, size_t n);
KOVRA_RT_HIDDEN char *KOVRA_RT(strchr)(const char *s, int c);
KOVRA_RT_HIDDEN char *KOVRA_RT(strrchr)(const char *s, int c);

// One flag byte per Latin-1 character, an OR of the CC_* bits below.
// Hidden, so that readers reach it PC-relatively, never through the GOT.
KOVRA_RT_HIDDEN extern const uint8_t char_class_table[256];

}  // extern "C"

inline constexpr uint8_t CC_UPPER = 0x01;
inline constexpr uint8_t CC_LOWER = 0x02;
inline constexpr uint8_t CC_DIGIT = 0x04;
inline constexpr uint8_t CC_CONTROL = 0x08;
inline constexpr uint8_t CC_PUNCT = 0x10;
inline constexpr uint8_t CC_SPACE = 0x20;
inline constexpr uint8_t CC_HEX_LETTER = 0x40;
// Only the two space characters 0x20 and 0xA0.
inline constexpr uint8_t CC_HARD_SPACE = 0x80;
