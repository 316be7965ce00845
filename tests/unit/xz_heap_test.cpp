// The decompressor's bump heap, alone and as the decoder uses it through
// boot_unpack_xz: limits, rewinding, exhaustion and the live count.

#include "../xz/xz_test_support.h"

#include <random>

using namespace xztest;

namespace {

addr_t addr(const void *p) { return reinterpret_cast<addr_t>(p); }

void set_heap(addr_t base, addr_t limit) {
  heap_base = base;
  heap_limit = limit;
  heap_cursor = 0;
  heap_live_count = 0;
}

TEST(Heap, BlocksAreAlignedInOrderAndCounted) {
  set_heap(addr(g_heap) + 3, addr(g_heap) + kHeapSize);
  void *a = boot_heap_alloc(10);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(addr(a), addr(g_heap) + 8);  // the first multiple of 8 at or above the base
  void *b = boot_heap_alloc(1);
  void *c = boot_heap_alloc(0);  // a live allocation all the same
  ASSERT_NE(b, nullptr);
  ASSERT_NE(c, nullptr);
  for (void *p : {a, b, c}) EXPECT_EQ(addr(p) % BOOT_HEAP_ALIGN, 0u);
  EXPECT_GE(addr(b), addr(a) + 10);
  EXPECT_LT(addr(b), addr(a) + 10 + BOOT_HEAP_ALIGN);
  EXPECT_GE(addr(c), addr(b) + 1);
  EXPECT_EQ(heap_live_count, 3u);
}

TEST(Heap, LastReleaseRewinds) {
  set_heap(addr(g_heap), addr(g_heap) + kHeapSize);
  void *first = boot_heap_alloc(100);
  boot_heap_alloc(200);
  boot_heap_alloc(300);
  // Releases never look at the block: any order, any pointer.
  boot_heap_release(nullptr);
  boot_heap_release(first);
  EXPECT_EQ(heap_live_count, 1u);
  EXPECT_NE(heap_cursor, heap_base);
  boot_heap_release(first);
  EXPECT_EQ(heap_live_count, 0u);
  EXPECT_EQ(heap_cursor, heap_base);
  EXPECT_EQ(boot_heap_alloc(8), first);
}

TEST(Heap, NegativeSizesAreRefused) {
  set_heap(addr(g_heap), addr(g_heap) + kHeapSize);
  ASSERT_NE(boot_heap_alloc(16), nullptr);
  addr_t cursor = heap_cursor;
  for (int32_t size : {-1, -8, INT32_MIN}) {
    EXPECT_EQ(boot_heap_alloc(size), nullptr) << size;
    EXPECT_EQ(heap_cursor, cursor);
    EXPECT_EQ(heap_live_count, 1u);
  }
}

TEST(Heap, BlocksEndStrictlyBelowTheLimit) {
  set_heap(addr(g_heap), addr(g_heap) + 64);
  EXPECT_EQ(boot_heap_alloc(64), nullptr);
  EXPECT_EQ(heap_live_count, 0u);
  EXPECT_EQ(boot_heap_alloc(63), g_heap);
  EXPECT_EQ(boot_heap_alloc(1), nullptr);
  EXPECT_EQ(heap_live_count, 1u);
}

TEST(Heap, ZeroLimitMeansNoLimit) {
  set_heap(addr(g_heap), 0);
  EXPECT_EQ(boot_heap_alloc(INT32_MAX), g_heap);  // never touched
  EXPECT_EQ(heap_live_count, 1u);
}

// A block whose end would wrap past the top of the address space is
// refused, not handed out because the wrapped end looks small.
TEST(Heap, EndAddressDoesNotWrap) {
  const addr_t top = ~addr_t(0);
  set_heap(top - 0xFFF, top - 0xF);
  EXPECT_EQ(boot_heap_alloc(INT32_MAX), nullptr);
  EXPECT_EQ(boot_heap_alloc(0x7FFFF000), nullptr);
  EXPECT_EQ(heap_live_count, 0u);
  EXPECT_EQ(addr(boot_heap_alloc(0x100)), top - 0xFFF);  // fits: address only, never touched
}

// ------------------------------------------------------ through the decoder

Stream test_stream() {
  return generate(R"({"blocks":[{"data":{"kind":"arm","size":30000,"seed":4},"sizes":"both"},)"
                  R"({"data":{"kind":"text","size":9000,"seed":5},"filters":[{"id":"lzma2"}]}]})");
}

TEST(DecoderHeap, TooSmallHeapRunsOutOfMemory) {
  Stream s = test_stream();
  for (size_t size : {size_t(0), size_t(1), size_t(1024), size_t(8192)}) {
    SCOPED_TRACE(size);
    reset_heap(size);
    Result r = unpack_on_current_heap(s.xz, s.plain.size());
    expect_fail(r, kNoMemory);
    EXPECT_EQ(heap_live_count, 0u);
  }
}

// Every heap size either holds the three records or gives the out-of-memory
// message, never anything else; no record leaks when a later one fails, and
// no record reaches past heap_limit (the heap ends on an inaccessible page).
TEST(DecoderHeap, EveryHeapSizeSucceedsOrRunsOutOfMemory) {
  Stream s = test_stream();
  bool fitted = false;
  size_t smallest = 0;
  for (size_t size = 0; size <= 40000; size += 8) {
    GuardedBuffer heap(size);
    heap_base = addr(heap.data());
    heap_limit = heap_base + size;
    heap_cursor = 0;
    heap_live_count = 0;
    Result r = unpack_on_current_heap(s.xz, s.plain.size());
    ASSERT_EQ(heap_live_count, 0u) << "heap of " << size;
    if (r.rc == 0) {
      ASSERT_TRUE(r.out == s.plain) << "heap of " << size;
      if (!fitted) smallest = size;
      fitted = true;
      continue;
    }
    ASSERT_FALSE(fitted) << "heap of " << size << " fails after " << smallest << " sufficed";
    ASSERT_EQ(r.calls, 1);
    ASSERT_EQ(r.message, kNoMemory) << "heap of " << size;
  }
  ASSERT_TRUE(fitted);
  EXPECT_LT(smallest, size_t(DECOMP_HEAP_SIZE) / 2) << "records take " << smallest << " bytes";
}

// The heap is never cleared: whatever it held before must not matter.
TEST(DecoderHeap, OldHeapContentsDoNotMatter) {
  Stream s = test_stream();
  std::mt19937 rng(7);
  for (int round = 0; round < 4; round++) {
    for (auto &b : g_heap) b = round == 0 ? 0x00 : round == 1 ? 0xFF : round == 2 ? 0xA5 : uint8_t(rng());
    expect_ok(unpack(s), s.plain);
  }
}

TEST(DecoderHeap, LiveCountIsRestoredAndHeapRewound) {
  Stream s = test_stream();
  reset_heap();
  void *outside = boot_heap_alloc(40);  // somebody else's block
  ASSERT_NE(outside, nullptr);
  addr_t cursor = heap_cursor;
  expect_ok(unpack_on_current_heap(s.xz, s.plain.size()), s.plain);
  EXPECT_EQ(heap_live_count, 1u);
  expect_fail(unpack_on_current_heap(Bytes(s.xz.begin(), s.xz.end() - 1), s.plain.size()), kCorrupt);
  EXPECT_EQ(heap_live_count, 1u);
  EXPECT_GE(heap_cursor, cursor);

  // With nothing else live, each decode leaves the heap rewound.
  reset_heap();
  for (int i = 0; i < 3; i++) {
    expect_ok(unpack_on_current_heap(s.xz, s.plain.size()), s.plain);
    EXPECT_EQ(heap_live_count, 0u);
    EXPECT_EQ(heap_cursor, heap_base);
  }
}

TEST(DecoderHeap, NoLimitHeap) {
  Stream s = test_stream();
  reset_heap();
  heap_limit = 0;
  expect_ok(unpack_on_current_heap(s.xz, s.plain.size()), s.plain);
  EXPECT_EQ(heap_live_count, 0u);
}

}  // namespace
