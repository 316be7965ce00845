// ARM branch converter (decode direction) and the branch stage through
// which the container decodes a block whose chain starts with it.

#include "xz_internal.h"

namespace {
constexpr uint8_t ARM_BL_ALWAYS = 0xEB;
constexpr uint32_t ARM_PC_OFFSET = 8;
// A little-endian instruction word at any alignment (byte accesses where
// the architecture needs them).
typedef uint32_t __attribute__((may_alias, aligned(1))) unaligned_u32;
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "instruction words are read in place");
}

void branch_stage_reset(arm_branch_stage *stage)
{
  stage->filter_id = BRANCH_FILTER_ARM;
  stage->last_status = XZD_CONTINUE;
  stage->position = 0;
  stage->converted = 0;
  stage->buffered = 0;
}

// Turns the absolute word targets of BL instructions back into the
// relative offsets that the encoder replaced.
addr_t arm_branch_decode(const arm_branch_stage *stage, uint8_t *bytes, addr_t size)
{
  if (size < 4)
    return 0;
  const addr_t words = size & ~addr_t(3);
  const uint32_t start = stage->position + ARM_PC_OFFSET;
  for (addr_t i = 0; i < words; i += 4) {
    uint8_t *w = bytes + i;
    if (w[3] != ARM_BL_ALWAYS)
      continue;
    // Only the low 24 bits of the shifted difference are kept, so the
    // opcode byte above the offset does not disturb them.
    uint32_t x = *reinterpret_cast<unaligned_u32 *>(w);
    uint32_t t = ((x << 2) - (start + uint32_t(i))) >> 2;
    *reinterpret_cast<unaligned_u32 *>(w) = (t & 0x00FFFFFF) | uint32_t(ARM_BL_ALWAYS) << 24;
  }
  return words;
}

xz_status branch_stage_run(arm_branch_stage *stage, lzma2_chunk_decoder *lzma2, xz_io_span *span)
{
  // One-shot decoding never buffers: converted and buffered stay 0, and the
  // block is converted in place once its LZMA2 data has ended.
  const addr_t out_start = span->output_pos;
  xz_status status = lzma2_decode_chunks(lzma2, span);
  stage->last_status = status;
  if (status == XZD_DONE) {
    if (stage->filter_id == BRANCH_FILTER_ARM)
      stage->position += uint32_t(
          arm_branch_decode(stage, span->output + out_start, span->output_pos - out_start));
    return XZD_DONE;
  }
  return status;
}
