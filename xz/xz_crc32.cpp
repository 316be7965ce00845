// CRC-32 of the .xz format: reflected polynomial 0xEDB88320, initial value
// and final exclusive-or all ones, one table look-up per byte.

#include "xz_internal.h"

extern "C" {
KOVRA_GOT_VISIBLE uint32_t crc32_lookup[256];
}

namespace {
constexpr uint32_t CRC32_POLY = 0xEDB88320;
}

void crc32_build_table(void)
{
  for (uint32_t n = 0; n < 256; n++) {
    uint32_t c = n;
    for (int k = 0; k < 8; k++)
      c = (c >> 1) ^ ((c & 1) ? CRC32_POLY : 0);
    crc32_lookup[n] = c;
  }
}

namespace {

// Long runs are split into CRC_LANES equal stretches whose CRCs are
// computed side by side, so that the look-ups of one stretch do not wait
// for those of the others, and then joined. Below this size one chain.
constexpr addr_t CRC_LANES = 4;
constexpr addr_t CRC_LANE_MIN = 256;

// a * b modulo the CRC polynomial, both in the reflected representation
// (bit 31 holds x^0).
uint32_t crc32_multiply(uint32_t a, uint32_t b)
{
  uint32_t product = 0;
  for (uint32_t m = 0x80000000; m != 0 && a != 0; m >>= 1) {
    if (a & m) {
      product ^= b;
      a ^= m;
    }
    b = (b >> 1) ^ ((b & 1) ? CRC32_POLY : 0);
  }
  return product;
}

// x^(8 * bytes) modulo the polynomial: what running the CRC register over
// that many zero bytes multiplies it by.
uint32_t crc32_zero_bytes_factor(addr_t bytes)
{
  uint32_t factor = 0x80000000;       // 1
  uint32_t square = 0x80000000 >> 8;  // x^8
  for (; bytes != 0; bytes >>= 1) {
    if (bytes & 1)
      factor = crc32_multiply(factor, square);
    square = crc32_multiply(square, square);
  }
  return factor;
}

}  // namespace

uint32_t crc32_update(uint32_t crc, const uint8_t *bytes, addr_t count)
{
  if (count == 0)
    return crc;
  const uint32_t *table = crc32_lookup;
  uint32_t c = ~crc;
  const addr_t lane = count / CRC_LANES;
  if (lane >= CRC_LANE_MIN) {
    // The register is linear: running it from c over A then B gives
    // (its value after A) * x^(8 |B|) XOR (B's register run from 0).
    const uint8_t *p = bytes;
    uint32_t c1 = 0, c2 = 0, c3 = 0;
    for (const uint8_t *end = bytes + lane; p != end; p++) {
      c = table[(c ^ p[0]) & 0xFF] ^ (c >> 8);
      c1 = table[(c1 ^ p[lane]) & 0xFF] ^ (c1 >> 8);
      c2 = table[(c2 ^ p[2 * lane]) & 0xFF] ^ (c2 >> 8);
      c3 = table[(c3 ^ p[3 * lane]) & 0xFF] ^ (c3 >> 8);
    }
    const uint32_t shift = crc32_zero_bytes_factor(lane);
    c = crc32_multiply(c, shift) ^ c1;
    c = crc32_multiply(c, shift) ^ c2;
    c = crc32_multiply(c, shift) ^ c3;
    bytes += CRC_LANES * lane;
    count -= CRC_LANES * lane;
  }
  for (const uint8_t *end = bytes + count; bytes != end; bytes++)
    c = table[(c ^ *bytes) & 0xFF] ^ (c >> 8);
  return ~c;
}

namespace {

// An instruction word: aligned where the core needs it (checked before).
#if XZ_TARGET_FORMS
typedef uint32_t __attribute__((may_alias)) branch_word;
#else
typedef uint32_t __attribute__((may_alias, aligned(1))) branch_word;
#endif

// Converts the word at p (block offset `at`) if it is a BL and adds its
// four bytes, as converted, to the CRC register c.
inline __attribute__((always_inline)) uint32_t crc32_branch_word(const uint32_t *table, uint32_t c,
                                                                 uint8_t *p, uint32_t at)
{
  XZ_ASSERT(!XZ_TARGET_FORMS || (reinterpret_cast<uintptr_t>(p) & 3) == 0);
  uint32_t w = *reinterpret_cast<branch_word *>(p);
  if ((w >> 24) == ARM_BL_ALWAYS) {
    w = arm_branch_decode_word(w, at);
    *reinterpret_cast<branch_word *>(p) = w;
  }
  c ^= w;
  c = table[c & 0xFF] ^ (c >> 8);
  c = table[c & 0xFF] ^ (c >> 8);
  c = table[c & 0xFF] ^ (c >> 8);
  return table[c & 0xFF] ^ (c >> 8);
}

}  // namespace

#if !XZ_TARGET_FORMS && defined(__x86_64__)
#include <immintrin.h>

namespace {

#define XZ_CLMUL __attribute__((target("pclmul,sse4.1")))

// Converts the BLs among the four words at p (block offset `at`); returns
// the 16 bytes as converted.
XZ_CLMUL inline __attribute__((always_inline)) __m128i branch_block16(uint8_t *p, uint32_t at)
{
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
  const __m128i bl = _mm_cmpeq_epi32(_mm_srli_epi32(v, 24), _mm_set1_epi32(ARM_BL_ALWAYS));
  if (__builtin_expect(_mm_movemask_ps(_mm_castsi128_ps(bl)) == 0, 1))
    return v;
  for (uint32_t i = 0; i < 16; i += 4) {
    branch_word *w = reinterpret_cast<branch_word *>(p + i);
    if ((*w >> 24) == ARM_BL_ALWAYS)
      *w = arm_branch_decode_word(*w, at + i);
  }
  return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

// x * x^(8 * distance) folded onto the block that lies `distance` bytes
// on, the constants' low half multiplying x's low half.
XZ_CLMUL inline __attribute__((always_inline)) __m128i crc_fold(__m128i x, __m128i k, __m128i next)
{
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)),
                       next);
}

// crc32_update_arm_branch with carry-less multiplies: four 16-byte
// remainders are folded over 64-byte strides, then into one, whose CRC the
// table gives. size is at least 64.
XZ_CLMUL uint32_t crc32_update_arm_branch_clmul(uint32_t crc, uint8_t *bytes, addr_t size,
                                                uint32_t position)
{
  // x^544, x^480 and x^160, x^96 modulo the polynomial, reflected.
  const __m128i k512 = _mm_set_epi64x(0x1c6e41596, 0x154442bd4);
  const __m128i k128 = _mm_set_epi64x(0x0ccaa009e, 0x1751997d0);
  __m128i x0 = _mm_xor_si128(branch_block16(bytes, position), _mm_cvtsi32_si128(int(~crc)));
  __m128i x1 = branch_block16(bytes + 16, position + 16);
  __m128i x2 = branch_block16(bytes + 32, position + 32);
  __m128i x3 = branch_block16(bytes + 48, position + 48);
  addr_t done = 64;
  for (; size - done >= 64; done += 64) {
    uint8_t *p = bytes + done;
    const uint32_t at = position + uint32_t(done);
    x0 = crc_fold(x0, k512, branch_block16(p, at));
    x1 = crc_fold(x1, k512, branch_block16(p + 16, at + 16));
    x2 = crc_fold(x2, k512, branch_block16(p + 32, at + 32));
    x3 = crc_fold(x3, k512, branch_block16(p + 48, at + 48));
  }
  x0 = crc_fold(x0, k128, x1);
  x0 = crc_fold(x0, k128, x2);
  x0 = crc_fold(x0, k128, x3);
  for (; size - done >= 16; done += 16)
    x0 = crc_fold(x0, k128, branch_block16(bytes + done, position + uint32_t(done)));
  alignas(16) uint8_t rest[16];
  _mm_store_si128(reinterpret_cast<__m128i *>(rest), x0);
  const uint32_t *table = crc32_lookup;
  uint32_t c = 0;
  for (uint32_t i = 0; i < 16; i++)
    c = table[(c ^ rest[i]) & 0xFF] ^ (c >> 8);
  const addr_t words_end = size & ~addr_t(3);
  for (; done < words_end; done += 4)
    c = crc32_branch_word(table, c, bytes + done, position + uint32_t(done));
  for (; done < size; done++)
    c = table[(c ^ bytes[done]) & 0xFF] ^ (c >> 8);
  return ~c;
}

}  // namespace
#endif

// Most words are not BLs: a branch around their conversion costs one
// instruction on the target, executing it conditionally five.
XZ_PREFER_BRANCHES
uint32_t crc32_update_arm_branch(uint32_t crc, uint8_t *bytes, addr_t size, uint32_t position)
{
#if XZ_TARGET_FORMS
  // Word loads need aligned words; otherwise the two passes.
  if (reinterpret_cast<uintptr_t>(bytes) & 3) {
    arm_branch_decode_at(bytes, size, position);
    return crc32_update(crc, bytes, size);
  }
#endif
#if !XZ_TARGET_FORMS && defined(__x86_64__)
  if (size >= 64 && __builtin_cpu_supports("pclmul"))
    return crc32_update_arm_branch_clmul(crc, bytes, size, position);
#endif
  const uint32_t *table = crc32_lookup;
  const addr_t words = size / 4;
  uint32_t c = ~crc;
  addr_t done = 0;
#if XZ_TARGET_FORMS
  for (; done < words * 4; done += 4)
    c = crc32_branch_word(table, c, bytes + done, position + uint32_t(done));
#else
  // CRC_LANES stretches of whole words side by side, joined as in
  // crc32_update.
  const addr_t lane = words / CRC_LANES * 4;
  if (lane >= CRC_LANE_MIN) {
    uint32_t c1 = 0, c2 = 0, c3 = 0;
    for (addr_t i = 0; i < lane; i += 4) {
      uint8_t *p = bytes + i;
      const uint32_t at = position + uint32_t(i);
      c = crc32_branch_word(table, c, p, at);
      c1 = crc32_branch_word(table, c1, p + lane, at + uint32_t(lane));
      c2 = crc32_branch_word(table, c2, p + 2 * lane, at + uint32_t(2 * lane));
      c3 = crc32_branch_word(table, c3, p + 3 * lane, at + uint32_t(3 * lane));
    }
    const uint32_t shift = crc32_zero_bytes_factor(lane);
    c = crc32_multiply(c, shift) ^ c1;
    c = crc32_multiply(c, shift) ^ c2;
    c = crc32_multiply(c, shift) ^ c3;
    done = CRC_LANES * lane;
  }
  for (; done < words * 4; done += 4)
    c = crc32_branch_word(table, c, bytes + done, position + uint32_t(done));
#endif
  // The last size mod 4 bytes are never converted.
  for (; done < size; done++)
    c = table[(c ^ bytes[done]) & 0xFF] ^ (c >> 8);
  return ~c;
}
