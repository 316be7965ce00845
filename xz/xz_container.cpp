// The .xz container: stream header, block headers, padding and checks, the
// index and the stream footer, with block data run through the filter chain
// straight into the caller's output.

#include "xz_internal.h"

namespace {

constexpr uint8_t XZ_STREAM_MAGIC[6] = {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00};
constexpr uint8_t XZ_FOOTER_MAGIC_0 = 0x59;
constexpr uint8_t XZ_FOOTER_MAGIC_1 = 0x5A;
constexpr uint32_t XZ_CHECK_CRC32 = 1;
constexpr uint32_t XZ_CHECK_ID_MAX = 15;
constexpr uint32_t XZ_CRC32_SIZE = 4;
constexpr uint8_t BLOCK_FLAG_TWO_FILTERS = 0x01;
constexpr uint8_t BLOCK_FLAGS_UNSUPPORTED = 0x3E;
constexpr uint8_t BLOCK_FLAG_COMPRESSED_SIZE = 0x40;
constexpr uint8_t BLOCK_FLAG_UNCOMPRESSED_SIZE = 0x80;
constexpr uint64_t SIZE_ABSENT = ~uint64_t(0);
constexpr addr_t RECORD_HASH_IMAGE_SIZE = 24;
constexpr uint32_t VARINT_BITS_MAX = 63;

uint32_t get_le32(const uint8_t *p)
{
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void put_le(uint8_t *p, uint64_t v, int bytes)
{
  for (int i = 0; i < bytes; i++)
    p[i] = uint8_t(v >> (8 * i));
}

// Chains the record's CRC over its 24-byte image, which still holds the
// old CRC.
void record_hash_update(xz_record_hash *h)
{
  uint8_t image[RECORD_HASH_IMAGE_SIZE];
  put_le(image, h->unpadded_sum, 8);
  put_le(image + 8, h->uncompressed_sum, 8);
  put_le(image + 16, h->crc, 4);
  put_le(image + 20, h->zero, 4);
  h->crc = crc32_update(h->crc, image, RECORD_HASH_IMAGE_SIZE);
}

bool record_hash_equal(const xz_record_hash &a, const xz_record_hash &b)
{
  return a.unpadded_sum == b.unpadded_sum && a.uncompressed_sum == b.uncompressed_sum &&
         a.crc == b.crc && a.zero == b.zero;
}

void record_hash_clear(xz_record_hash *h)
{
  h->unpadded_sum = 0;
  h->uncompressed_sum = 0;
  h->crc = 0;
  h->zero = 0;
}

// Resumable: a partial integer survives in bit_pos and varint_value.
xz_status xz_read_varint(xz_container_decoder *d, const uint8_t *bytes, addr_t &position,
                         addr_t limit)
{
  if (d->bit_pos == 0)
    d->varint_value = 0;
  while (position < limit) {
    const uint32_t b = bytes[position++];
    d->varint_value |= uint64_t(b & 0x7F) << d->bit_pos;
    if ((b & 0x80) == 0) {
      // Only the one-byte integer 0 may end in a zero byte.
      if (b == 0 && d->bit_pos != 0)
        return XZD_CORRUPT;
      d->bit_pos = 0;
      return XZD_DONE;
    }
    d->bit_pos += 7;
    if (d->bit_pos == VARINT_BITS_MAX)
      return XZD_CORRUPT;
  }
  return XZD_CONTINUE;
}

bool xz_fill_header_buffer(xz_container_decoder *d, xz_io_span *span)
{
  addr_t n = span->input_size - span->input_pos;
  if (n > d->header_fill_size - d->header_fill_pos)
    n = d->header_fill_size - d->header_fill_pos;
  KOVRA_RT(memcpy)(d->header_bytes + d->header_fill_pos, span->input + span->input_pos, n);
  d->header_fill_pos += uint32_t(n);
  span->input_pos += n;
  if (d->header_fill_pos == d->header_fill_size) {
    d->header_fill_pos = 0;
    return true;
  }
  return false;
}

void xz_index_account(xz_container_decoder *d, const xz_io_span *span)
{
  const addr_t used = span->input_pos - d->input_mark;
  d->index_size += used;
  d->running_crc = crc32_update(d->running_crc, span->input + d->input_mark, used);
}

// Compares the next stored CRC-32 bytes with running_crc as they arrive.
xz_status xz_match_crc32(xz_container_decoder *d, xz_io_span *span)
{
  while (d->bit_pos < 32) {
    if (span->input_pos == span->input_size)
      return XZD_CONTINUE;
    if (span->input[span->input_pos++] != ((d->running_crc >> d->bit_pos) & 0xFF))
      return XZD_CORRUPT;
    d->bit_pos += 8;
  }
  d->running_crc = 0;
  d->bit_pos = 0;
  return XZD_DONE;
}

xz_status xz_parse_block_header(xz_container_decoder *d)
{
  const uint8_t *h = d->header_bytes;
  d->header_fill_size -= XZ_CRC32_SIZE;
  const addr_t end = d->header_fill_size;  // end of the fields
  if (crc32_update(0, h, end) != get_le32(h + end))
    return XZD_CORRUPT;

  addr_t p = 2;
  const uint8_t flags = h[1];
  if (flags & BLOCK_FLAGS_UNSUPPORTED)
    return XZD_OPTIONS_UNSUPPORTED;

  d->declared_compressed = SIZE_ABSENT;
  if (flags & BLOCK_FLAG_COMPRESSED_SIZE) {
    if (xz_read_varint(d, h, p, end) != XZD_DONE)
      return XZD_CORRUPT;
    d->declared_compressed = d->varint_value;
  }
  d->declared_uncompressed = SIZE_ABSENT;
  if (flags & BLOCK_FLAG_UNCOMPRESSED_SIZE) {
    if (xz_read_varint(d, h, p, end) != XZD_DONE)
      return XZD_CORRUPT;
    d->declared_uncompressed = d->varint_value;
  }

  d->branch_active = (flags & BLOCK_FLAG_TWO_FILTERS) != 0;
  if (d->branch_active) {
    if (end - p < 2 || h[p++] != BRANCH_FILTER_ARM)
      return XZD_OPTIONS_UNSUPPORTED;
    branch_stage_reset(d->branch);
    if (h[p++] != 0x00)
      return XZD_OPTIONS_UNSUPPORTED;
  }

  if (end - p < 2)
    return XZD_CORRUPT;
  if (h[p++] != FILTER_ID_LZMA2)
    return XZD_OPTIONS_UNSUPPORTED;
  if (h[p++] != LZMA2_PROPS_SIZE)
    return XZD_OPTIONS_UNSUPPORTED;
  if (end - p < 1)
    return XZD_CORRUPT;
  if (!lzma2_block_reset(d->lzma2, h[p++]))
    return XZD_OPTIONS_UNSUPPORTED;
  while (p < end)
    if (h[p++] != 0x00)
      return XZD_OPTIONS_UNSUPPORTED;

  d->header_fill_pos = 0;
  d->block_compressed = 0;
  d->block_uncompressed = 0;
  d->state = XZD_IN_BLOCK_DATA;
  return XZD_DONE;
}

xz_status xz_block_data(xz_container_decoder *d, xz_io_span *span)
{
  d->input_mark = span->input_pos;
  d->output_mark = span->output_pos;
  // The branch stage adds what it produced to the CRC in the sweep that
  // converts it.
  const bool crc32 = d->check_type == XZ_CHECK_CRC32;
  const xz_status status =
      d->branch_active ? branch_stage_run(d->branch, d->lzma2, span, crc32 ? &d->running_crc : nullptr)
                       : lzma2_decode_chunks(d->lzma2, span);
  d->block_compressed += span->input_pos - d->input_mark;
  d->block_uncompressed += span->output_pos - d->output_mark;
  if (d->block_compressed > d->declared_compressed ||
      d->block_uncompressed > d->declared_uncompressed)
    return XZD_CORRUPT;
  if (crc32 && !d->branch_active)
    d->running_crc = crc32_update(d->running_crc, span->output + d->output_mark,
                                  span->output_pos - d->output_mark);
  if (status != XZD_DONE)
    return status;

  if (d->declared_compressed != SIZE_ABSENT && d->declared_compressed != d->block_compressed)
    return XZD_CORRUPT;
  if (d->declared_uncompressed != SIZE_ABSENT && d->declared_uncompressed != d->block_uncompressed)
    return XZD_CORRUPT;
  d->block_hash.unpadded_sum += d->header_size + d->block_compressed +
                                (d->check_type == XZ_CHECK_CRC32 ? XZ_CRC32_SIZE : 0);
  d->block_hash.uncompressed_sum += d->block_uncompressed;
  record_hash_update(&d->block_hash);
  d->block_count++;
  d->state = XZD_IN_BLOCK_PADDING;
  return XZD_DONE;
}

xz_status xz_index(xz_container_decoder *d, xz_io_span *span)
{
  do {
    const xz_status status = xz_read_varint(d, span->input, span->input_pos, span->input_size);
    if (status != XZD_DONE)
      return status;
    switch (d->index_field) {
    case IDX_AT_COUNT:
      d->index_count = d->varint_value;
      if (d->index_count != d->block_count)
        return XZD_CORRUPT;
      d->index_field = IDX_AT_UNPADDED;
      break;
    case IDX_AT_UNPADDED:
      d->index_hash.unpadded_sum += d->varint_value;
      d->index_field = IDX_AT_UNCOMPRESSED;
      break;
    default:
      d->index_hash.uncompressed_sum += d->varint_value;
      record_hash_update(&d->index_hash);
      d->index_count--;
      d->index_field = IDX_AT_UNPADDED;
      break;
    }
  } while (d->index_count != 0);
  d->state = XZD_IN_INDEX_PADDING;
  return XZD_DONE;
}

xz_status xz_stream_footer(xz_container_decoder *d)
{
  const uint8_t *f = d->header_bytes;
  if (f[10] != XZ_FOOTER_MAGIC_0 || f[11] != XZ_FOOTER_MAGIC_1)
    return XZD_CORRUPT;
  if (crc32_update(0, f + 4, 6) != get_le32(f))
    return XZD_CORRUPT;
  // The backward size: the index without its CRC-32, in 4-byte units.
  if (uint64_t(get_le32(f + 4)) != d->index_size / 4)
    return XZD_CORRUPT;
  if (f[8] != 0 || f[9] != d->check_type)
    return XZD_CORRUPT;
  return XZD_DONE;
}

// Runs the states from the stream header to the footer. XZD_CONTINUE means
// the input ended where a state needed a byte.
xz_status xz_run(xz_container_decoder *d, xz_io_span *span)
{
  xz_status status;
  for (;;) {
    switch (d->state) {
    case XZD_AT_STREAM_HEADER: {
      if (!xz_fill_header_buffer(d, span))
        return XZD_CONTINUE;
      d->state = XZD_AT_BLOCK_START;
      const uint8_t *h = d->header_bytes;
      for (int i = 0; i < 6; i++)
        if (h[i] != XZ_STREAM_MAGIC[i])
          return XZD_NOT_XZ;
      if (crc32_update(0, h + 6, 2) != get_le32(h + 8))
        return XZD_CORRUPT;
      if (h[6] != 0 || h[7] > XZ_CHECK_ID_MAX)
        return XZD_OPTIONS_UNSUPPORTED;
      d->check_type = h[7];
      if (d->check_type > XZ_CHECK_CRC32)
        return XZD_OPTIONS_UNSUPPORTED;
      break;
    }

    case XZD_AT_BLOCK_START: {
      if (span->input_pos == span->input_size)
        return XZD_CONTINUE;
      const uint8_t b = span->input[span->input_pos];
      if (b == 0x00) {
        d->input_mark = span->input_pos++;
        d->state = XZD_IN_INDEX;
      } else {
        d->header_size = (uint32_t(b) + 1) * 4;
        d->header_fill_size = d->header_size;
        d->header_fill_pos = 0;
        d->state = XZD_IN_BLOCK_HEADER;
      }
      break;
    }

    case XZD_IN_BLOCK_HEADER:
      if (!xz_fill_header_buffer(d, span))
        return XZD_CONTINUE;
      status = xz_parse_block_header(d);
      if (status != XZD_DONE)
        return status;
      break;

    case XZD_IN_BLOCK_DATA:
      status = xz_block_data(d, span);
      if (status != XZD_DONE)
        return status;
      break;

    case XZD_IN_BLOCK_PADDING:
      while (d->block_compressed & 3) {
        if (span->input_pos == span->input_size)
          return XZD_CONTINUE;
        if (span->input[span->input_pos++] != 0x00)
          return XZD_CORRUPT;
        d->block_compressed++;
      }
      d->state = XZD_IN_BLOCK_CHECK;
      break;

    case XZD_IN_BLOCK_CHECK:
      if (d->check_type == XZ_CHECK_CRC32) {
        status = xz_match_crc32(d, span);
        if (status != XZD_DONE)
          return status;
      }
      d->state = XZD_AT_BLOCK_START;
      break;

    case XZD_IN_INDEX:
      status = xz_index(d, span);
      if (status != XZD_DONE)
        return status;
      break;

    case XZD_IN_INDEX_PADDING:
      while ((d->index_size + (span->input_pos - d->input_mark)) & 3) {
        if (span->input_pos == span->input_size)
          return XZD_CONTINUE;
        if (span->input[span->input_pos++] != 0x00)
          return XZD_CORRUPT;
      }
      xz_index_account(d, span);
      if (!record_hash_equal(d->block_hash, d->index_hash))
        return XZD_CORRUPT;
      d->state = XZD_IN_INDEX_CHECK;
      break;

    case XZD_IN_INDEX_CHECK:
      status = xz_match_crc32(d, span);
      if (status != XZD_DONE)
        return status;
      d->header_fill_size = XZ_STREAM_HEADER_SIZE;
      d->state = XZD_IN_STREAM_FOOTER;
      break;

    case XZD_IN_STREAM_FOOTER:
      if (!xz_fill_header_buffer(d, span))
        return XZD_CONTINUE;
      return xz_stream_footer(d);

    default:
      return XZD_CORRUPT;
    }
  }
}

}  // namespace

xz_container_decoder *xz_decoder_create(void)
{
  auto *d = static_cast<xz_container_decoder *>(boot_heap_alloc(sizeof(xz_container_decoder)));
  if (!d)
    return nullptr;
  auto *branch = static_cast<arm_branch_stage *>(boot_heap_alloc(sizeof(arm_branch_stage)));
  if (!branch) {
    boot_heap_release(d);
    return nullptr;
  }
  auto *lzma2 = static_cast<lzma2_chunk_decoder *>(boot_heap_alloc(sizeof(lzma2_chunk_decoder)));
  if (!lzma2) {
    boot_heap_release(branch);
    boot_heap_release(d);
    return nullptr;
  }
  d->lzma2 = lzma2;
  d->branch = branch;
  branch->one_shot = 1;
  lzma2->window.mode = XZD_MODE_ONE_SHOT;
  lzma2->window.size_limit = 0;
  xz_decoder_reset(d);
  return d;
}

void xz_decoder_reset(xz_container_decoder *d)
{
  d->state = XZD_AT_STREAM_HEADER;
  d->bit_pos = 0;
  d->running_crc = 0;
  d->block_compressed = 0;
  d->block_uncompressed = 0;
  d->block_count = 0;
  record_hash_clear(&d->block_hash);
  d->index_field = IDX_AT_COUNT;
  d->index_size = 0;
  d->index_count = 0;
  record_hash_clear(&d->index_hash);
  d->header_fill_pos = 0;
  d->header_fill_size = XZ_STREAM_HEADER_SIZE;
}

xz_status xz_decoder_step(xz_container_decoder *d, xz_io_span *span)
{
  xz_decoder_reset(d);
  const addr_t input_entry = span->input_pos;
  const addr_t output_entry = span->output_pos;
  d->input_mark = span->input_pos;

  xz_status status = xz_run(d, span);
  if (status == XZD_DONE)
    return status;
  // One shot: all input was there, so running out of it means truncation,
  // and stopping with input left means the stream cannot go on.
  if (status == XZD_CONTINUE)
    status = span->input_pos == span->input_size ? XZD_CORRUPT : XZD_STALLED;
  span->input_pos = input_entry;
  span->output_pos = output_entry;
  return status;
}
