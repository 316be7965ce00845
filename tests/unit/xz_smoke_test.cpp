// A quick check of the decoder's entry as the image uses it: one embedded
// stream of the carried kind (CRC-32, ARM branch filter + LZMA2) with its
// size word behind it, the exact-size rule for the output, and the heap's
// refusal of blocks that would wrap around the address space.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "xz_unpack.h"

namespace {

// Eight A32 words (three of them BL) three times, then some text.
std::vector<uint8_t> smoke_plain()
{
  const uint32_t words[] = {0xe92d4010, 0xeb000010, 0xe1a00000, 0xeb0000ff,
                            0xe8bd8010, 0xe3a00001, 0xebfffff0, 0xe12fff1e};
  std::vector<uint8_t> plain;
  for (int r = 0; r < 3; r++)
    for (uint32_t w : words)
      for (int i = 0; i < 4; i++)
        plain.push_back(uint8_t(w >> (8 * i)));
  const std::string text = "kovra smoke kovra smoke ";
  plain.insert(plain.end(), text.begin(), text.end());
  return plain;
}

// The plain bytes above as one .xz stream, followed by their size word.
const uint8_t kSmokePayload[] = {
    0xfd, 0x37, 0x7a, 0x58, 0x5a, 0x00, 0x00, 0x01, 0x69, 0x22, 0xde, 0x36,
    0x02, 0x01, 0x07, 0x00, 0x21, 0x01, 0x16, 0x00, 0xa3, 0xf4, 0xa1, 0x99,
    0xe0, 0x00, 0x77, 0x00, 0x43, 0x5d, 0x00, 0x08, 0x11, 0x05, 0xad, 0x24,
    0xf8, 0x99, 0x89, 0x72, 0xa3, 0x0b, 0x6e, 0xaa, 0xb8, 0xda, 0x24, 0x6f,
    0xdd, 0x43, 0x7b, 0x86, 0x4f, 0x1e, 0x4e, 0xce, 0xcf, 0x41, 0xda, 0xd6,
    0xad, 0x1d, 0x20, 0x98, 0x35, 0x02, 0x77, 0xf8, 0x44, 0x8f, 0x50, 0xd3,
    0xaf, 0x3d, 0xd4, 0x4f, 0x70, 0x6c, 0x47, 0xb2, 0xf0, 0x9d, 0x0e, 0x3e,
    0xd7, 0x67, 0x1a, 0x2c, 0x11, 0xdd, 0xb2, 0x0b, 0xec, 0x21, 0x80, 0x68,
    0xe2, 0x00, 0x00, 0x00, 0x19, 0xce, 0x40, 0xad, 0x00, 0x01, 0x5b, 0x78,
    0xba, 0xc8, 0x17, 0x27, 0x90, 0x42, 0x99, 0x0d, 0x01, 0x00, 0x00, 0x00,
    0x00, 0x01, 0x59, 0x5a,
    0x78, 0x00, 0x00, 0x00,
};

alignas(8) uint8_t g_heap[DECOMP_HEAP_SIZE];
int g_calls;
std::string g_message;

void record(const char *message)
{
  g_calls++;
  g_message = message;
}

void fresh_heap()
{
  heap_base = reinterpret_cast<addr_t>(g_heap);
  heap_limit = heap_base + DECOMP_HEAP_SIZE;
  heap_cursor = 0;
  heap_live_count = 0;
}

// Unpacks into a buffer of output_size bytes followed by guard bytes.
int unpack(size_t output_size, std::vector<uint8_t> &out)
{
  constexpr size_t kGuard = 64;
  out.assign(output_size + kGuard, 0x5A);
  fresh_heap();
  g_calls = 0;
  g_message.clear();
  int rc = boot_unpack_xz(kSmokePayload, sizeof kSmokePayload, out.data(), output_size, record);
  for (size_t i = output_size; i < out.size(); i++)
    EXPECT_EQ(out[i], 0x5A) << "written past output_size at " << i;
  out.resize(output_size);
  EXPECT_EQ(heap_live_count, addr_t(0));
  EXPECT_EQ(heap_cursor, heap_base);
  return rc;
}

TEST(XzSmoke, UnpacksTheCarriedForm)
{
  const std::vector<uint8_t> plain = smoke_plain();
  ASSERT_EQ(plain.size(), 0x78u);
  std::vector<uint8_t> out;
  EXPECT_EQ(unpack(plain.size(), out), 0);
  EXPECT_EQ(g_calls, 0);
  EXPECT_EQ(out, plain);
}

TEST(XzSmoke, OutputSizeMustBeExact)
{
  const size_t size = smoke_plain().size();
  for (size_t output_size : {size_t(0), size_t(1), size - 4, size - 1, size + 1, size + 4096}) {
    SCOPED_TRACE(output_size);
    std::vector<uint8_t> out;
    EXPECT_EQ(unpack(output_size, out), -1);
    EXPECT_EQ(g_calls, 1);
    EXPECT_EQ(g_message, "XZ-compressed data is corrupt");
  }
}

TEST(XzSmoke, HeapRefusesBlocksThatWouldWrap)
{
  const addr_t top = ~addr_t(0);
  struct Case {
    addr_t base, limit, cursor;
    int32_t size;
  } cases[] = {
      // No limit: the block would run past the top of the address space.
      {top - 63, 0, 0, 64},
      {top - 63, 0, 0, INT32_MAX},
      // The round-up to 8 itself would wrap.
      {top - 3, 0, 0, 0},
      // A cursor close to the limit and a size that wraps p + size.
      {top - 4095, top - 15, top - 31, INT32_MAX},
  };
  for (const Case &c : cases) {
    heap_base = c.base;
    heap_limit = c.limit;
    heap_cursor = c.cursor;
    heap_live_count = 0;
    EXPECT_EQ(boot_heap_alloc(c.size), nullptr) << std::hex << c.base << " " << c.size;
    EXPECT_EQ(heap_live_count, addr_t(0));
  }
  // What still fits right below the top is handed out, aligned up.
  heap_base = top - 66;
  heap_limit = 0;
  heap_cursor = 0;
  EXPECT_EQ(reinterpret_cast<addr_t>(boot_heap_alloc(63)), top - 63);
  EXPECT_EQ(heap_cursor, top);
  boot_heap_release(nullptr);
}

}  // namespace
