// Helpers shared by the decoder's GoogleTest suites: streams made at test
// time by tests/xz/xzgen.py, and a call of boot_unpack_xz with input and
// output placed against inaccessible pages, a fresh 64 KiB heap and a
// recording error callback.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "../support/host_run.h"
#include "xz_unpack.h"

namespace xztest {

using testsupport::Bytes;

inline constexpr const char *kNoMemory = "XZ decompressor ran out of memory";
inline constexpr const char *kNotXz = "Input is not in the XZ format (wrong magic bytes)";
inline constexpr const char *kUnsupported =
    "Input was encoded with settings that are not supported by this XZ decoder";
inline constexpr const char *kCorrupt = "XZ-compressed data is corrupt";
inline constexpr const char *kBug = "Bug in the XZ decompressor";

struct Stream {
  Bytes xz;     // the stream (plus whatever the description appends)
  Bytes plain;  // what it unpacks to
};

using testsupport::read_file;
using testsupport::temp_dir;

// Runs the generator on a JSON spec (see tests/xz/xzgen.py).
inline Stream generate(const std::string &spec) {
  static int counter = 0;
  std::string out = temp_dir() + "/stream" + std::to_string(counter++);
  int rc = testsupport::run({KOVRA_PYTHON, std::string(KOVRA_TOP) + "/tests/xz/xzgen.py", spec, out});
  Stream s;
  if (rc != 0) {
    ADD_FAILURE() << "stream generator failed (" << rc << ") for " << spec;
    return s;
  }
  Bytes frame = read_file(out);
  unlink(out.c_str());
  auto take = [&](size_t &at) {
    uint64_t n = 0;
    for (int i = 0; i < 8; i++) n |= uint64_t(frame.at(at + i)) << (8 * i);
    at += 8;
    Bytes part(frame.begin() + at, frame.begin() + at + n);
    at += n;
    return part;
  };
  size_t at = 0;
  s.xz = take(at);
  s.plain = take(at);
  return s;
}

// Memory whose first byte past `size` lies on an inaccessible page, so a read
// or write beyond the end faults at once.
class GuardedBuffer {
 public:
  explicit GuardedBuffer(size_t size) : size_(size) {
    long page = sysconf(_SC_PAGESIZE);
    size_t data_pages = (size + page - 1) / page;
    map_len_ = (data_pages + 1) * page;
    void *m = mmap(nullptr, map_len_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) abort();
    map_ = static_cast<uint8_t *>(m);
    mprotect(map_ + data_pages * page, page, PROT_NONE);
    data_ = map_ + data_pages * page - size;
  }
  ~GuardedBuffer() { munmap(map_, map_len_); }
  GuardedBuffer(const GuardedBuffer &) = delete;
  GuardedBuffer &operator=(const GuardedBuffer &) = delete;
  uint8_t *data() { return data_; }
  size_t size() const { return size_; }

 private:
  uint8_t *map_;
  size_t map_len_;
  uint8_t *data_;
  size_t size_;
};

inline int g_callback_calls;
inline std::string g_callback_message;

extern "C" inline void record_error(const char *message) {
  g_callback_calls++;
  g_callback_message = message;
}

inline constexpr size_t kHeapSize = 0x10000;
alignas(64) inline uint8_t g_heap[kHeapSize];

// Sets the heap words as the unpack entry does before a decode.
inline void reset_heap(size_t size = kHeapSize, size_t offset = 0) {
  heap_base = reinterpret_cast<addr_t>(g_heap + offset);
  heap_limit = reinterpret_cast<addr_t>(g_heap + offset + size);
  heap_cursor = 0;
  heap_live_count = 0;
}

struct Result {
  int rc = 0;
  int calls = 0;
  std::string message;  // empty when the callback was not called
  Bytes out;            // the whole output buffer after the call
};

// One boot_unpack_xz call over `in`, with an output buffer of exactly
// `output_size` bytes (filled with `fill` first), on the heap as it stands.
inline Result unpack_on_current_heap(const Bytes &in, size_t output_size, uint8_t fill = 0xA5) {
  GuardedBuffer input(in.size());
  if (!in.empty()) memcpy(input.data(), in.data(), in.size());
  GuardedBuffer output(output_size);
  memset(output.data(), fill, output_size);
  g_callback_calls = 0;
  g_callback_message.clear();
  Result r;
  r.rc = boot_unpack_xz(input.data(), in.size(), output.data(), output_size, record_error);
  r.calls = g_callback_calls;
  r.message = g_callback_message;
  r.out.assign(output.data(), output.data() + output_size);
  return r;
}

// The same on a fresh 64 KiB heap; every record must be given back.
inline Result unpack(const Bytes &in, size_t output_size, uint8_t fill = 0xA5) {
  reset_heap();
  Result r = unpack_on_current_heap(in, output_size, fill);
  EXPECT_EQ(heap_live_count, decltype(heap_live_count)(0)) << "heap records left live";
  return r;
}

inline Result unpack(const Stream &s) { return unpack(s.xz, s.plain.size()); }

// Checks a success: result 0, no callback, output equal to `plain`.
inline void expect_ok(const Result &r, const Bytes &plain) {
  EXPECT_EQ(r.rc, 0) << "message: " << r.message;
  EXPECT_EQ(r.calls, 0);
  EXPECT_TRUE(r.out == plain) << "unpacked bytes differ";
}

// Checks a failure: result -1 and exactly one callback with `message`.
inline void expect_fail(const Result &r, const char *message) {
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.calls, 1);
  EXPECT_EQ(r.message, message);
}

// A generated stream unpacked: with `message`, that failure; without, its bytes.
inline void expect_stream_result(const Stream &s, const char *message) {
  ASSERT_FALSE(s.xz.empty());
  Result r = unpack(s);
  if (message)
    expect_fail(r, message);
  else
    expect_ok(r, s.plain);
}

}  // namespace xztest
