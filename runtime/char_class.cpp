// Character classes of the Latin-1 characters, read by the UEFI stub's text
// parsers (blank skipping and number parsing).
#include "runtime.h"

namespace {

constexpr uint8_t N = 0;
constexpr uint8_t U = CC_UPPER;
constexpr uint8_t L = CC_LOWER;
constexpr uint8_t D = CC_DIGIT;
constexpr uint8_t C = CC_CONTROL;
constexpr uint8_t P = CC_PUNCT;
constexpr uint8_t CS = CC_CONTROL | CC_SPACE;
constexpr uint8_t SH = CC_SPACE | CC_HARD_SPACE;
constexpr uint8_t UX = CC_UPPER | CC_HEX_LETTER;
constexpr uint8_t LX = CC_LOWER | CC_HEX_LETTER;

}  // namespace

extern "C" const uint8_t char_class_table[256] = {
    /* 00 */ C,   C,   C,   C,   C,   C,   C,   C,   C,   CS,  CS,  CS,  CS,  CS,  C,   C,
    /* 10 */ C,   C,   C,   C,   C,   C,   C,   C,   C,   C,   C,   C,   C,   C,   C,   C,
    /* 20 */ SH,  P,   P,   P,   P,   P,   P,   P,   P,   P,   P,   P,   P,   P,   P,   P,
    /* 30 */ D,   D,   D,   D,   D,   D,   D,   D,   D,   D,   P,   P,   P,   P,   P,   P,
    /* 40 */ P,   UX,  UX,  UX,  UX,  UX,  UX,  U,   U,   U,   U,   U,   U,   U,   U,   U,
    /* 50 */ U,   U,   U,   U,   U,   U,   U,   U,   U,   U,   U,   P,   P,   P,   P,   P,
    /* 60 */ P,   LX,  LX,  LX,  LX,  LX,  LX,  L,   L,   L,   L,   L,   L,   L,   L,   L,
    /* 70 */ L,   L,   L,   L,   L,   L,   L,   L,   L,   L,   L,   P,   P,   P,   P,   C,
    /* 80 */ N,   N,   N,   N,   N,   N,   N,   N,   N,   N,   N,   N,   N,   N,   N,   N,
    /* 90 */ N,   N,   N,   N,   N,   N,   N,   N,   N,   N,   N,   N,   N,   N,   N,   N,
    /* a0 */ SH,  P,   P,   P,   P,   P,   P,   P,   P,   P,   P,   P,   P,   P,   P,   P,
    /* b0 */ P,   P,   P,   P,   P,   P,   P,   P,   P,   P,   P,   P,   P,   P,   P,   P,
    /* c0 */ U,   U,   U,   U,   U,   U,   U,   U,   U,   U,   U,   U,   U,   U,   U,   U,
    /* d0 */ U,   U,   U,   U,   U,   U,   U,   P,   U,   U,   U,   U,   U,   U,   U,   L,
    /* e0 */ L,   L,   L,   L,   L,   L,   L,   L,   L,   L,   L,   L,   L,   L,   L,   L,
    /* f0 */ L,   L,   L,   L,   L,   L,   L,   P,   L,   L,   L,   L,   L,   L,   L,   L,
};
