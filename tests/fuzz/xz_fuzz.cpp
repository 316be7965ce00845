// libFuzzer harness over boot_unpack_xz. An input is a little-endian u32
// output size (taken modulo 4 MiB) followed by the bytes handed to the
// decoder. Input, output and heap each lie in a buffer of exactly their size,
// so AddressSanitizer sees any access outside them.
//
// Besides memory safety it checks the driver's contract: the result is 0 or
// -1, the callback runs exactly once on failure and never on success, its
// text is one of the five messages, and the heap is given back.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "xz_unpack.h"

namespace {

const char *const kMessages[] = {
    "XZ decompressor ran out of memory",
    "Input is not in the XZ format (wrong magic bytes)",
    "Input was encoded with settings that are not supported by this XZ decoder",
    "XZ-compressed data is corrupt",
    "Bug in the XZ decompressor",
};

int callback_calls;
const char *callback_message;

void record(const char *message) {
  callback_calls++;
  callback_message = message;
}

bool known_message(const char *message) {
  for (const char *m : kMessages)
    if (strcmp(m, message) == 0) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 4) return -1;
  uint32_t word = uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16 | uint32_t(data[3]) << 24;
  size_t output_size = word % (4u << 20);
  size_t input_size = size - 4;

  uint8_t *input = static_cast<uint8_t *>(malloc(input_size ? input_size : 1));
  memcpy(input, data + 4, input_size);
  uint8_t *output = static_cast<uint8_t *>(malloc(output_size ? output_size : 1));
  uint8_t *heap = static_cast<uint8_t *>(malloc(DECOMP_HEAP_SIZE));

  heap_base = reinterpret_cast<addr_t>(heap);
  heap_limit = heap_base + DECOMP_HEAP_SIZE;
  heap_cursor = 0;
  heap_live_count = 0;
  callback_calls = 0;
  callback_message = nullptr;

  int rc = boot_unpack_xz(input, input_size, output, output_size, record);

  if (rc != 0 && rc != -1) abort();
  if (rc == 0 && callback_calls != 0) abort();
  if (rc == -1 && callback_calls != 1) abort();
  if (callback_calls && !known_message(callback_message)) abort();
  if (heap_live_count != 0) abort();

  free(heap);
  free(output);
  free(input);
  return 0;
}
