// LZMA2 chunk parser and the LZMA range decoder and symbol loop. One-shot
// only: the output buffer is the window, so decoded bytes land in their
// final place and matches copy from earlier output.

#include "xz_internal.h"

namespace {

constexpr uint32_t RC_TOP = 1u << 24;
constexpr uint32_t RC_PROB_BITS = 11;
constexpr uint32_t RC_PROB_ONE = 1u << RC_PROB_BITS;
constexpr uint32_t RC_MOVE_BITS = 5;
// The largest probability a bit-0 update can reach: (2048 - p) >> 5 is 0
// from here on. Used by the masked update.
constexpr uint32_t RC_PROB_CEILING = RC_PROB_ONE - ((1u << RC_MOVE_BITS) - 1);
constexpr uint32_t RC_INIT_BYTES = 5;

constexpr uint32_t LZMA_LIT_STATES = 7;  // states 0-6 follow a literal
constexpr uint32_t LZMA_MATCH_LEN_MIN = 2;
constexpr uint32_t LZMA_DIST_SLOT_BITS = 6;
constexpr uint32_t LZMA_DIST_MODEL_END = 14;  // first slot with direct bits
constexpr uint32_t LZMA_ALIGN_BITS = 4;
constexpr uint32_t LZMA2_PROPS_MAX = 224;     // (pb 4, lp 4, lc 8)

#define XZ_INLINE inline __attribute__((always_inline))

// Bit-tree loops unrolled on the host (GCC); on the target the rolled
// loops keep the code small.
#if !XZ_TARGET_FORMS && defined(__GNUC__) && !defined(__clang__)
#define XZ_UNROLL _Pragma("GCC unroll 8")
#else
#define XZ_UNROLL
#endif

// Match copies: 8-byte words at any alignment where unaligned access is
// allowed, else aligned 4-byte words.
#if !XZ_TARGET_FORMS
typedef uint64_t __attribute__((may_alias, aligned(1))) unaligned_u64;
#endif

// The range decoder while the symbol loop runs: kept in registers.
struct rc_regs {
  uint32_t range;
  uint32_t code;
  const uint8_t *in;
};

XZ_INLINE void rc_normalize(rc_regs &rc)
{
  if (rc.range < RC_TOP) {
    rc.range <<= 8;
    rc.code = (rc.code << 8) | *rc.in++;
  }
}

// One bit whose value steers control flow.
XZ_INLINE uint32_t rc_bit(rc_regs &rc, uint16_t *p)
{
  rc_normalize(rc);
  uint32_t prob = *p;
  uint32_t bound = (rc.range >> RC_PROB_BITS) * prob;
  if (rc.code < bound) {
    rc.range = bound;
    *p = uint16_t(prob + ((RC_PROB_ONE - prob) >> RC_MOVE_BITS));
    return 0;
  }
  rc.range -= bound;
  rc.code -= bound;
  *p = uint16_t(prob - (prob >> RC_MOVE_BITS));
  return 1;
}

// One bit that only steers a tree index, decoded without branches.
#if XZ_TARGET_FORMS
// As selects, which A32 compiles to conditional execution.
XZ_INLINE uint32_t rc_bit_free(rc_regs &rc, uint16_t *p)
{
  rc_normalize(rc);
  uint32_t prob = *p;
  uint32_t bound = (rc.range >> RC_PROB_BITS) * prob;
  uint32_t bit = rc.code >= bound;
  uint32_t zero_prob = prob + ((RC_PROB_ONE - prob) >> RC_MOVE_BITS);
  uint32_t one_prob = prob - (prob >> RC_MOVE_BITS);
  uint32_t one_range = rc.range - bound;
  uint32_t one_code = rc.code - bound;
  rc.range = bit ? one_range : bound;
  rc.code = bit ? one_code : rc.code;
  uint32_t next = bit ? one_prob : zero_prob;
  *p = uint16_t(next);
  return bit;
}

#else
// With masks, so that the host compiler keeps it free of branches: bit 1
// moves p towards 0, bit 0 towards RC_PROB_CEILING; for p at or below the
// ceiling, p - ((p - ceiling) >> 5) with an arithmetic shift is exactly
// p + ((2048 - p) >> 5).
XZ_INLINE uint32_t rc_bit_free(rc_regs &rc, uint16_t *p)
{
  rc_normalize(rc);
  uint32_t prob = *p;
  uint32_t bound = (rc.range >> RC_PROB_BITS) * prob;
  uint32_t bit = rc.code >= bound;
  uint32_t mask = 0u - bit;
  rc.range = bit ? rc.range - bound : bound;
  rc.code -= bound & mask;
  int32_t toward = int32_t(prob) - int32_t(RC_PROB_CEILING & ~mask);
  *p = uint16_t(int32_t(prob) - (toward >> RC_MOVE_BITS));
  return bit;
}
#endif

// A bit tree of n bits, most significant bit first.
XZ_INLINE uint32_t rc_tree(rc_regs &rc, uint16_t *probs, uint32_t bits)
{
  uint32_t m = 1;
  XZ_UNROLL
  for (uint32_t i = 0; i < bits; i++)
    m = (m << 1) | rc_bit_free(rc, probs + m);
  return m - (1u << bits);
}

// A bit tree of n bits, least significant bit first.
XZ_INLINE uint32_t rc_reverse_tree(rc_regs &rc, uint16_t *probs, uint32_t bits)
{
  uint32_t m = 1;
  uint32_t value = 0;
  XZ_UNROLL
  for (uint32_t i = 0; i < bits; i++) {
    uint32_t b = rc_bit_free(rc, probs + m);
    m = (m << 1) | b;
    value |= b << i;
  }
  return value;
}

// Bits of fixed probability one half, most significant first.
XZ_INLINE uint32_t rc_direct(rc_regs &rc, uint32_t bits)
{
  uint32_t value = 0;
  do {
    rc_normalize(rc);
    rc.range >>= 1;
    rc.code -= rc.range;
    uint32_t zero = 0u - (rc.code >> 31);  // all ones when the bit is 0
    rc.code += rc.range & zero;
    value = (value << 1) + (zero + 1);
  } while (--bits);
  return value;
}

XZ_INLINE uint32_t lzma_decode_length_regs(rc_regs &rc, uint16_t *model, uint32_t pos_state)
{
  if (!rc_bit(rc, model + LZMA_LEN_CHOICE))
    return LZMA_MATCH_LEN_MIN +
           rc_tree(rc, model + LZMA_LEN_LOW + (pos_state << LZMA_LEN_LOW_BITS), LZMA_LEN_LOW_BITS);
  if (!rc_bit(rc, model + LZMA_LEN_CHOICE2))
    return LZMA_MATCH_LEN_MIN + (1u << LZMA_LEN_LOW_BITS) +
           rc_tree(rc, model + LZMA_LEN_MID + (pos_state << LZMA_LEN_LOW_BITS), LZMA_LEN_LOW_BITS);
  return LZMA_MATCH_LEN_MIN + (2u << LZMA_LEN_LOW_BITS) +
         rc_tree(rc, model + LZMA_LEN_HIGH, LZMA_LEN_HIGH_BITS);
}

// Copies n bytes from distance + 1 back, as a byte-by-byte ascending copy
// would: a distance below the length repeats the last distance + 1 bytes.
// Writes exactly [dst, dst + n).
#if XZ_TARGET_FORMS
XZ_INLINE void copy_match_bytes(uint8_t *dst, uint32_t distance, addr_t n)
{
  typedef uint32_t __attribute__((may_alias)) word;
  addr_t step = addr_t(distance) + 1;
  if (n >= 32 && (step & 3) != 0 && step < 8) {
    // The bytes repeat with period step, so also with any multiple of it:
    // copy up to the first multiple of 4 (at most 28 - 7 bytes) byte by
    // byte, then by words.
    addr_t period = step;
    while (period & 3)
      period += step;
    for (addr_t i = step; i < period; i++, n--, dst++)
      *dst = *(dst - step);
    step = period;
  }
  if (n >= 8 && (step & 3) == 0) {
    // Source and destination share their alignment: bytes up to a word
    // boundary, then words (each reads bytes at least 4 behind its own,
    // all final already), then the last bytes.
    while (reinterpret_cast<uintptr_t>(dst) & 3) {
      *dst = *(dst - step);
      dst++;
      n--;
    }
    word *d = reinterpret_cast<word *>(dst);
    const word *src = reinterpret_cast<const word *>(dst - step);
    XZ_ASSERT(((reinterpret_cast<uintptr_t>(d) | reinterpret_cast<uintptr_t>(src)) & 3) == 0);
    for (; n >= 8; n -= 8, d += 2, src += 2) {
      d[0] = src[0];
      d[1] = src[1];
    }
    if (n >= 4) {
      *d++ = *src;
      n -= 4;
    }
    dst = reinterpret_cast<uint8_t *>(d);
    if (n == 0)
      return;
  }
  const uint8_t *src = dst - step;
  do {
    *dst++ = *src++;
  } while (--n);
}
#else
XZ_INLINE void copy_match_bytes(uint8_t *dst, uint32_t distance, addr_t n)
{
  addr_t step = addr_t(distance) + 1;
  if (n < 8 || (step < 8 && n < 32)) {
    const uint8_t *src = dst - step;
    do {
      *dst++ = *src++;
    } while (--n);
    return;
  }
  uint8_t *const end = dst + n;
  if (step < 8) {
    // The bytes repeat with period step, so also with any multiple of it.
    // Copy period - step bytes one at a time; from there on a word read
    // period bytes back lies within the source and what is written.
    addr_t period = step;
    while (period < 8)
      period += step;
    for (addr_t i = step; i < period; i++, dst++)
      *dst = *(dst - step);
    step = period;
  }
  // Each 8-byte word reads only bytes at least 8 behind its own, all final
  // already. The last word may overlap the one before it; it rewrites those
  // bytes with the values they already hold.
  const uint8_t *src = dst - step;
  do {
    *reinterpret_cast<unaligned_u64 *>(dst) = *reinterpret_cast<const unaligned_u64 *>(src);
    dst += 8;
    src += 8;
  } while (end - dst >= 8);
  if (dst != end)
    *reinterpret_cast<unaligned_u64 *>(end - 8) =
        *reinterpret_cast<const unaligned_u64 *>(end - 8 - step);
}
#endif

void rc_reset(range_coder_state *rc)
{
  rc->range = 0xFFFFFFFF;
  rc->code = 0;
  rc->init_left = RC_INIT_BYTES;
}

void lzma_state_reset(lzma2_chunk_decoder *dec)
{
  dec->lzma_state = 0;
  dec->rep0 = dec->rep1 = dec->rep2 = dec->rep3 = 0;
  dec->pending_len = 0;
  uint16_t *p = dec->probs.probs;
  for (uint32_t i = 0; i < LZMA_PROB_COUNT; i++)
    p[i] = LZMA_PROB_INIT;
  rc_reset(&dec->rc);
}

void lzma2_window_reset(lzma2_chunk_decoder *dec, const xz_io_span *span)
{
  lz_window &w = dec->window;
  w.base = span->output + span->output_pos;
  w.end = span->output_size - span->output_pos;
  w.flushed = 0;
  w.pos = 0;
  w.limit = 0;
  w.filled = 0;
  dec->window_reset_pending = 0;
  dec->props_pending = 1;
}

}  // namespace

// lz_window_copy_match as the symbol loop needs it: length by reference,
// keeping what did not fit below limit.
static XZ_INLINE addr_t lz_window_copy_match(uint8_t *base, addr_t pos, addr_t limit,
                                             uint32_t &length, uint32_t distance)
{
  addr_t n = limit - pos;
  if (length < n)
    n = length;
  length -= uint32_t(n);
  XZ_ASSERT(n >= 1 && distance < pos);
  copy_match_bytes(base + pos, distance, n);
  return pos + n;
}

bool lzma2_block_reset(lzma2_chunk_decoder *dec, uint32_t dictionary_byte)
{
  if (dictionary_byte > LZMA2_DICT_BYTE_MAX)
    return false;
  dec->window.declared_size = (2 + (dictionary_byte & 1)) << (dictionary_byte / 2 + 11);
  dec->chunk_state = L2_AT_CONTROL;
  dec->window_reset_pending = 1;
  dec->stash_used = 0;
  return true;
}

// The symbol loop.
//
// Input bound (the one place where it is reasoned about): the loop starts a
// symbol only while src_pos <= src_limit and tests nothing inside one. Only
// a normalisation reads a byte, when range < 2^24, multiplying range by
// 2^8. A modelled bit shrinks range by at most 2048/31 (log2 < 6.05; the
// probabilities stay within 31..2017), a direct bit by 2. The longest
// symbol, a match from distance slot 62 or 63, has 22 modelled and 26 direct
// bits: at most 159.1 bits of shrinking. Range is above 2^24 / 66 > 2^17.9
// before the symbol's first read and below 2^32 after its last, so the
// symbol and the normalisation after the loop read fewer than
// (32 - 17.9 + 159.1) / 8 < 22 bytes: at most LZMA2_INPUT_MARGIN, the last
// at src_limit + 20.
// Branches rather than conditional execution on the target: here they
// cost fewer instructions than the skipped conditional ones they replace.
XZ_PREFER_BRANCHES
bool lzma_decode_symbols(lzma2_chunk_decoder *dec)
{
  lz_window &w = dec->window;
  uint8_t *const base = w.base;
  const addr_t limit = w.limit;
  addr_t pos = w.pos;
  XZ_ASSERT(pos <= limit && limit <= w.end);

  uint32_t rep0 = dec->rep0;
  if (pos < limit && dec->pending_len > 0)
    pos = lz_window_copy_match(base, pos, limit, dec->pending_len, rep0);

  uint32_t rep1 = dec->rep1, rep2 = dec->rep2, rep3 = dec->rep3;
  uint32_t state = dec->lzma_state;
  uint32_t pending = dec->pending_len;
  uint16_t *const probs = dec->probs.probs;
  const uint32_t lc = dec->lc;
  const uint32_t lp_mask = dec->lp_mask;
  const uint32_t pb_mask = dec->pb_mask;
  const uint32_t declared = w.declared_size;

  rc_regs rc{dec->rc.range, dec->rc.code, dec->rc.src + dec->rc.src_pos};
  const uint8_t *const in_limit = dec->rc.src + dec->rc.src_limit;
  bool ok = true;

  while (pos < limit && rc.in <= in_limit) {
    const uint32_t pos_state = uint32_t(pos) & pb_mask;

    if (!rc_bit(rc, probs + LZMA_PROB_IS_MATCH + (state << 4) + pos_state)) {
      // Literal.
      uint32_t prev = pos ? base[pos - 1] : 0;
      uint16_t *lit = probs + LZMA_PROB_LITERAL +
                      LZMA_LITERAL_CODER_SIZE * (((uint32_t(pos) & lp_mask) << lc) + (prev >> (8 - lc)));
      uint32_t sym = 1;
      if (state < LZMA_LIT_STATES) {
        do
          sym = (sym << 1) | rc_bit_free(rc, lit + sym);
        while (sym < 0x100);
        state = state < 4 ? 0 : state - 3;
      } else {
        // Matched literal: the byte rep0 + 1 back selects the probabilities
        // of each bit until a decoded bit differs from it; the rest of the
        // byte is then decoded as a plain literal.
        uint32_t match = base[pos - rep0 - 1];
        do {
          match <<= 1;
          const uint32_t match_bit = match & 0x100;
          const uint32_t b = rc_bit_free(rc, lit + 0x100 + match_bit + sym);
          sym = (sym << 1) | b;
          if (b != (match_bit >> 8)) {
            while (sym < 0x100)
              sym = (sym << 1) | rc_bit_free(rc, lit + sym);
            break;
          }
        } while (sym < 0x100);
        state = state < 10 ? state - 3 : state - 6;
      }
      base[pos++] = uint8_t(sym);
      continue;
    }

    uint32_t len;
    if (!rc_bit(rc, probs + LZMA_PROB_IS_REP + state)) {
      // Match: a new distance.
      len = lzma_decode_length_regs(rc, probs + LZMA_PROB_MATCH_LEN, pos_state);
      uint32_t len_class = len < 6 ? len - 2 : 3;
      uint32_t slot = rc_tree(rc, probs + LZMA_PROB_DIST_SLOT + (len_class << LZMA_DIST_SLOT_BITS),
                              LZMA_DIST_SLOT_BITS);
      uint32_t dist = slot;
      if (slot >= 4) {
        uint32_t bits = (slot >> 1) - 1;
        dist = (2 | (slot & 1)) << bits;
        if (slot < LZMA_DIST_MODEL_END) {
          dist += rc_reverse_tree(rc, probs + LZMA_PROB_DIST_SPECIAL + dist - slot - 1, bits);
        } else {
          dist += rc_direct(rc, bits - LZMA_ALIGN_BITS) << LZMA_ALIGN_BITS;
          dist += rc_reverse_tree(rc, probs + LZMA_PROB_ALIGN, LZMA_ALIGN_BITS);
        }
      }
      rep3 = rep2;
      rep2 = rep1;
      rep1 = rep0;
      rep0 = dist;
      state = state < LZMA_LIT_STATES ? 7 : 10;
    } else if (!rc_bit(rc, probs + LZMA_PROB_IS_REP0 + state)) {
      if (!rc_bit(rc, probs + LZMA_PROB_IS_REP0_LONG + (state << 4) + pos_state)) {
        // Short repeat: one byte from rep0.
        state = state < LZMA_LIT_STATES ? 9 : 11;
        len = 1;
        goto copy;
      }
      len = lzma_decode_length_regs(rc, probs + LZMA_PROB_REP_LEN, pos_state);
      state = state < LZMA_LIT_STATES ? 8 : 11;
    } else {
      uint32_t dist;
      if (!rc_bit(rc, probs + LZMA_PROB_IS_REP1 + state)) {
        dist = rep1;
      } else {
        if (!rc_bit(rc, probs + LZMA_PROB_IS_REP2 + state)) {
          dist = rep2;
        } else {
          dist = rep3;
          rep3 = rep2;
        }
        rep2 = rep1;
      }
      rep1 = rep0;
      rep0 = dist;
      len = lzma_decode_length_regs(rc, probs + LZMA_PROB_REP_LEN, pos_state);
      state = state < LZMA_LIT_STATES ? 8 : 11;
    }
  copy:
    // One shot: the window never wraps and filled equals pos, so the
    // history test is against pos; it also keeps every source byte at or
    // after the window base.
    if (rep0 >= pos || rep0 >= declared) {
      ok = false;
      break;
    }
    pending = len;
    pos = lz_window_copy_match(base, pos, limit, pending, rep0);
  }

  if (ok)
    rc_normalize(rc);
  XZ_ASSERT(addr_t(rc.in - dec->rc.src) <= dec->rc.src_limit + LZMA2_INPUT_MARGIN);

  dec->rc.range = rc.range;
  dec->rc.code = rc.code;
  dec->rc.src_pos = addr_t(rc.in - dec->rc.src);
  dec->rep0 = rep0;
  dec->rep1 = rep1;
  dec->rep2 = rep2;
  dec->rep3 = rep3;
  dec->lzma_state = state;
  dec->pending_len = pending;
  w.pos = pos;
  if (w.filled < pos)
    w.filled = pos;
  return ok;
}

xz_status lzma2_decode_chunks(lzma2_chunk_decoder *dec, xz_io_span *span)
{
  lz_window &w = dec->window;
  range_coder_state &rc = dec->rc;

  while (span->input_pos < span->input_size || dec->chunk_state == L2_IN_LZMA) {
    switch (dec->chunk_state) {
    case L2_AT_CONTROL: {
      const uint32_t c = span->input[span->input_pos++];
      if (c == 0x00)
        return XZD_DONE;
      if (c == 0x01 || c >= 0xE0)
        lzma2_window_reset(dec, span);
      else if (dec->window_reset_pending)
        return XZD_CORRUPT;
      if (c >= 0x80) {
        if (c >= 0xC0) {
          dec->props_pending = 0;
          dec->state_after_sizes = L2_AT_PROPS;
        } else {
          if (dec->props_pending)
            return XZD_CORRUPT;
          if (c >= 0xA0)
            lzma_state_reset(dec);
          dec->state_after_sizes = L2_AT_RANGE_INIT;
        }
        dec->unpacked_left = (c & 0x1F) << 16;
        dec->chunk_state = L2_AT_UNPACKED_HI;
      } else if (c <= 0x02) {
        dec->state_after_sizes = L2_IN_STORED;
        dec->chunk_state = L2_AT_PACKED_HI;
      } else {
        return XZD_CORRUPT;
      }
      break;
    }

    case L2_AT_UNPACKED_HI:
      dec->unpacked_left += uint32_t(span->input[span->input_pos++]) << 8;
      dec->chunk_state = L2_AT_UNPACKED_LO;
      break;

    case L2_AT_UNPACKED_LO:
      dec->unpacked_left += uint32_t(span->input[span->input_pos++]) + 1;
      dec->chunk_state = L2_AT_PACKED_HI;
      break;

    case L2_AT_PACKED_HI:
      dec->packed_left = uint32_t(span->input[span->input_pos++]) << 8;
      dec->chunk_state = L2_AT_PACKED_LO;
      break;

    case L2_AT_PACKED_LO:
      dec->packed_left += uint32_t(span->input[span->input_pos++]) + 1;
      dec->chunk_state = dec->state_after_sizes;
      break;

    case L2_AT_PROPS: {
      uint32_t p = span->input[span->input_pos++];
      if (p > LZMA2_PROPS_MAX)
        return XZD_CORRUPT;
      uint32_t pb = 0, lp = 0;
      while (p >= 45) {
        p -= 45;
        pb++;
      }
      while (p >= 9) {
        p -= 9;
        lp++;
      }
      if (p + lp > 4)
        return XZD_CORRUPT;
      dec->lc = p;
      dec->lp_mask = (1u << lp) - 1;
      dec->pb_mask = (1u << pb) - 1;
      lzma_state_reset(dec);
      dec->chunk_state = L2_AT_RANGE_INIT;
    }
      [[fallthrough]];

    case L2_AT_RANGE_INIT:
      if (dec->packed_left < RC_INIT_BYTES)
        return XZD_CORRUPT;
      while (rc.init_left > 0) {
        if (span->input_pos == span->input_size)
          return XZD_CONTINUE;
        rc.code = (rc.code << 8) + span->input[span->input_pos++];
        rc.init_left--;
      }
      dec->packed_left -= RC_INIT_BYTES;
      dec->chunk_state = L2_IN_LZMA;
      [[fallthrough]];

    case L2_IN_LZMA: {
      // The output room of this run.
      addr_t room = span->output_size - span->output_pos;
      if (dec->unpacked_left < room)
        room = dec->unpacked_left;
      w.limit = (w.end - w.pos <= room) ? w.end : w.pos + room;

      // Input margin: the symbol loop reads straight from the input only
      // while LZMA2_INPUT_MARGIN bytes lie beyond src_limit; the last
      // packed bytes of the input are decoded from the stash, which holds
      // at most LZMA2_STASH_INTAKE bytes followed by a margin of zeros (or
      // with src_limit a margin below its fill).
      bool decode_more = true;
      if (dec->stash_used > 0 || dec->packed_left == 0) {
        const addr_t used_before = dec->stash_used;
        addr_t take = LZMA2_STASH_INTAKE - used_before;
        if (take > span->input_size - span->input_pos)
          take = span->input_size - span->input_pos;
        if (take > dec->packed_left - used_before)
          take = dec->packed_left - used_before;
        KOVRA_RT(memcpy)(dec->stash + used_before, span->input + span->input_pos, take);
        const addr_t total = used_before + take;
        decode_more = false;
        if (total == dec->packed_left) {
          KOVRA_RT(memset)(dec->stash + total, 0, LZMA2_BUFFER_SIZE - total);
          rc.src_limit = total;
        } else if (total < LZMA2_INPUT_MARGIN) {
          dec->stash_used = uint32_t(total);
          span->input_pos += take;
          goto flush;
        } else {
          rc.src_limit = total - LZMA2_INPUT_MARGIN;
        }
        rc.src = dec->stash;
        rc.src_pos = 0;
        if (!lzma_decode_symbols(dec))
          return XZD_CORRUPT;
        XZ_ASSERT(rc.src_pos <= LZMA2_BUFFER_SIZE);
        if (rc.src_pos > total)
          return XZD_CORRUPT;
        dec->packed_left -= uint32_t(rc.src_pos);
        if (rc.src_pos < used_before) {
          dec->stash_used = uint32_t(used_before - rc.src_pos);
          KOVRA_RT(memmove)(dec->stash, dec->stash + rc.src_pos, dec->stash_used);
          goto flush;
        }
        span->input_pos += rc.src_pos - used_before;
        dec->stash_used = 0;
        decode_more = true;
      }

      if (decode_more && span->input_size - span->input_pos >= LZMA2_INPUT_MARGIN) {
        const addr_t left = span->input_size - span->input_pos;
        rc.src = span->input;
        rc.src_pos = span->input_pos;
        rc.src_limit = left >= addr_t(dec->packed_left) + LZMA2_INPUT_MARGIN
                           ? span->input_pos + dec->packed_left
                           : span->input_size - LZMA2_INPUT_MARGIN;
        if (!lzma_decode_symbols(dec))
          return XZD_CORRUPT;
        XZ_ASSERT(rc.src_pos <= span->input_size);
        const addr_t used = rc.src_pos - span->input_pos;
        if (used > dec->packed_left)
          return XZD_CORRUPT;
        dec->packed_left -= uint32_t(used);
        span->input_pos = rc.src_pos;
      }

      if (span->input_size - span->input_pos < LZMA2_INPUT_MARGIN) {
        addr_t n = span->input_size - span->input_pos;
        if (n > dec->packed_left)
          n = dec->packed_left;
        KOVRA_RT(memcpy)(dec->stash, span->input + span->input_pos, n);
        dec->stash_used = uint32_t(n);
        span->input_pos += n;
      }

    flush: {
      // One-shot: the bytes are in place already.
      const addr_t n = w.pos - w.flushed;
      span->output_pos += n;
      w.flushed = w.pos;
      dec->unpacked_left -= uint32_t(n);
    }
      if (dec->unpacked_left == 0) {
        if (dec->packed_left != 0 || dec->pending_len != 0 || rc.code != 0)
          return XZD_CORRUPT;
        dec->chunk_state = L2_AT_CONTROL;
        rc_reset(&rc);
      } else if (span->output_pos == span->output_size ||
                 (span->input_pos == span->input_size && dec->stash_used < dec->packed_left)) {
        return XZD_CONTINUE;
      }
      break;
    }

    case L2_IN_STORED:
      while (dec->packed_left > 0 && span->input_pos < span->input_size &&
             span->output_pos < span->output_size) {
        addr_t n = w.end - w.pos;
        if (n > span->output_size - span->output_pos)
          n = span->output_size - span->output_pos;
        if (n > dec->packed_left)
          n = dec->packed_left;
        if (n > span->input_size - span->input_pos)
          n = span->input_size - span->input_pos;
        dec->packed_left -= uint32_t(n);
        KOVRA_RT(memmove)(w.base + w.pos, span->input + span->input_pos, n);
        w.pos += n;
        if (w.filled < w.pos)
          w.filled = w.pos;
        w.flushed = w.pos;
        span->output_pos += n;
        span->input_pos += n;
      }
      if (dec->packed_left != 0)
        return XZD_CONTINUE;
      dec->chunk_state = L2_AT_CONTROL;
      break;

    default:
      return XZD_CORRUPT;
    }
  }
  return XZD_CONTINUE;
}
