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
