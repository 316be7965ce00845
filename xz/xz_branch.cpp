// ARM branch converter (decode direction) and the branch stage through
// which the container decodes a block whose chain starts with it.

#include "xz_internal.h"

namespace {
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
addr_t arm_branch_decode_at(uint8_t *bytes, addr_t size, uint32_t position)
{
  const addr_t words = size & ~addr_t(3);
  for (addr_t i = 0; i < words; i += 4) {
    uint8_t *w = bytes + i;
    if (w[3] != ARM_BL_ALWAYS)
      continue;
    uint32_t x = *reinterpret_cast<unaligned_u32 *>(w);
    *reinterpret_cast<unaligned_u32 *>(w) = arm_branch_decode_word(x, position + uint32_t(i));
  }
  return words;
}

addr_t arm_branch_decode(const arm_branch_stage *stage, uint8_t *bytes, addr_t size)
{
  if (size < 4)
    return 0;
  return arm_branch_decode_at(bytes, size, stage->position);
}

xz_status branch_stage_run(arm_branch_stage *stage, lzma2_chunk_decoder *lzma2, xz_io_span *span,
                           uint32_t *crc)
{
  // One-shot decoding never buffers: converted and buffered stay 0, and the
  // block is converted in place once its LZMA2 data has ended.
  const addr_t out_start = span->output_pos;
  xz_status status = lzma2_decode_chunks(lzma2, span);
  stage->last_status = status;
  uint8_t *const out = span->output + out_start;
  const addr_t produced = span->output_pos - out_start;
  if (status == XZD_DONE && stage->filter_id == BRANCH_FILTER_ARM) {
    if (crc)
      *crc = crc32_update_arm_branch(*crc, out, produced, stage->position);
    else
      arm_branch_decode(stage, out, produced);
    stage->position += uint32_t(produced & ~addr_t(3));
    return XZD_DONE;
  }
  if (crc)
    *crc = crc32_update(*crc, out, produced);
  return status;
}
