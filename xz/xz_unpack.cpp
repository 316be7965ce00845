// The single entry into the payload decoder: one-shot decode of the whole
// stream into the output, with every failure turned into a fixed message.

#include "xz_internal.h"

namespace {

const char *xz_status_message(xz_status status)
{
  switch (status) {
  case XZD_NO_MEMORY:
    return "XZ decompressor ran out of memory";
  case XZD_NOT_XZ:
    return "Input is not in the XZ format (wrong magic bytes)";
  case XZD_OPTIONS_UNSUPPORTED:
    return "Input was encoded with settings that are not supported by this XZ decoder";
  case XZD_CORRUPT:
  case XZD_STALLED:
    return "XZ-compressed data is corrupt";
  default:
    return "Bug in the XZ decompressor";
  }
}

}  // namespace

int boot_unpack_xz(const uint8_t *input, addr_t input_size, uint8_t *output, addr_t output_size,
                   void (*error_callback)(const char *message))
{
  crc32_build_table();
  xz_container_decoder *decoder = xz_decoder_create();
  if (!decoder) {
    error_callback(xz_status_message(XZD_NO_MEMORY));
    return -1;
  }

  xz_io_span span;
  span.input = input;
  span.input_pos = 0;
  span.input_size = input_size;
  span.output = output;
  span.output_pos = 0;
  span.output_size = output_size;

  xz_status status = xz_decoder_step(decoder, &span);
  // A stream that would write past output_size stops with the output full
  // and is corrupt (XZD_STALLED or XZD_CORRUPT); so is one that ends short.
  if (status == XZD_DONE && span.output_pos != output_size)
    status = XZD_CORRUPT;

  arm_branch_stage *branch = decoder->branch;
  lzma2_chunk_decoder *lzma2 = decoder->lzma2;
  boot_heap_release(decoder);
  boot_heap_release(branch);
  boot_heap_release(lzma2);

  if (status == XZD_DONE)
    return 0;
  error_callback(xz_status_message(status));
  return -1;
}
