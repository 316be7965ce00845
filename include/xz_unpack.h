// The payload decoder: one-shot .xz unpacking into the kernel's output
// region, its bump heap and its CRC-32 table.
//
// The decoder accepts one .xz stream with check none or CRC-32 and the
// filter chain LZMA2 or ARM branch converter + LZMA2. The whole input and
// an output buffer of exactly the unpacked size are handed over in one call.
#pragma once

#include "boot_types.h"

// The heap that the unpack entry hands to the decoder, directly above the
// start-up stack.
inline constexpr addr_t DECOMP_HEAP_SIZE = 0x10000;
// Every heap block starts at a multiple of this.
inline constexpr addr_t BOOT_HEAP_ALIGN = 8;

// Decoder statuses, shared by every layer of the decoder. The values are
// fixed: the driver picks its message by them.
enum xz_status : uint32_t {
  XZD_CONTINUE = 0,             // more input or output space needed
  XZD_DONE = 1,                 // end reached
  XZD_CHECK_UNSUPPORTED = 2,    // never produced
  XZD_NO_MEMORY = 3,            // the decoder's records could not be had
  XZD_MEMORY_LIMIT = 4,         // never produced
  XZD_NOT_XZ = 5,               // not the .xz stream magic
  XZD_OPTIONS_UNSUPPORTED = 6,  // valid but outside the accepted subset
  XZD_CORRUPT = 7,              // corrupt or truncated data
  XZD_STALLED = 8,              // no progress although input remains
};

// How every layer sees its input and output. Each layer advances the two
// positions by what it consumed and produced; nothing is ever read at or
// past input + input_size or written at or past output + output_size.
struct xz_io_span {
  const uint8_t *input;
  addr_t input_pos;
  addr_t input_size;
  uint8_t *output;
  addr_t output_pos;
  addr_t output_size;
};

extern "C" {

// Heap words (BSS, reached through global-offset-table slots). The unpack
// entry writes heap_base and heap_limit (0: no limit); the heap owns the
// other two, which start at 0.
extern KOVRA_GOT_VISIBLE addr_t heap_base;
extern KOVRA_GOT_VISIBLE addr_t heap_limit;
extern KOVRA_GOT_VISIBLE addr_t heap_cursor;
extern KOVRA_GOT_VISIBLE addr_t heap_live_count;

// CRC-32 remainders of the 256 byte values (reflected polynomial
// 0xEDB88320), filled by crc32_build_table at every decode.
extern KOVRA_GOT_VISIBLE uint32_t crc32_lookup[256];

// A block of at least size bytes, aligned to BOOT_HEAP_ALIGN and ending
// strictly below heap_limit, or null (negative size, or no room). Blocks
// are not cleared.
void *boot_heap_alloc(int32_t size);
// Undoes one successful allocation; the block itself is not looked at. The
// release that brings the live count to 0 rewinds the heap to heap_base.
void boot_heap_release(void *block);

void crc32_build_table(void);
// CRC-32 of count bytes continued from crc (0 for a fresh CRC).
uint32_t crc32_update(uint32_t crc, const uint8_t *bytes, addr_t count);

// Unpacks the .xz stream at input into output. input_size may exceed the
// stream: bytes after its footer are never read. output_size is the exact
// unpacked size expected: a stream that would write more, or that ends
// having written fewer bytes, is corrupt. Returns 0, or -1 after calling
// error_callback once with one of the decoder's fixed messages.
int boot_unpack_xz(const uint8_t *input, addr_t input_size, uint8_t *output, addr_t output_size,
                   void (*error_callback)(const char *message));

}  // extern "C"
