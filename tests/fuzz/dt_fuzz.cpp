// libFuzzer harness over dt_pick_memory_start: the input is whatever a
// loader passes at r2. The picker gets the pointer only, so the input is
// put in read-only pages that end at an inaccessible page, with another one
// in front: a read past either end of the tree or any write faults, also
// inside the (uninstrumented) device-tree library. The header's total size
// is lowered to the input's size where it claims more, so the tree is the
// whole buffer and nothing outside it.
//
// It asserts only the rules of the result: the default start, or a start on
// the memory-start granule; the same answer for the same tree.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_input.h"
#include "boot.h"

namespace {

constexpr uint32_t kDefaults[] = {0x40000000, 0xf8000000};
constexpr size_t kHeaderSize = 40;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // A multiple of 8 bytes, so that the tree starts 8-byte aligned and still
  // ends right at the guard page; at least a header's worth (shorter inputs
  // are zero-padded: a tree is never smaller than its header).
  const size_t len = size < kHeaderSize ? kHeaderSize : size & ~size_t(7);
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  const size_t body = (len + page - 1) / page * page;
  uint8_t *map = static_cast<uint8_t *>(
      mmap(nullptr, body + 2 * page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (map == MAP_FAILED) abort();
  uint8_t *tree = map + page + body - len;
  if (mprotect(map + page, body, PROT_READ | PROT_WRITE) != 0) abort();
  memset(tree, 0, len);
  memcpy(tree, data, size < len ? size : len);
  if (be32(tree + 4) > len) put_be32(tree + 4, uint32_t(len));
  if (mprotect(map + page, body, PROT_READ) != 0) abort();

  for (uint32_t def : kDefaults) {
    const uint32_t start = dt_pick_memory_start(def, tree);
    if (start != def && start % MEM_START_GRANULE != 0) abort();
    if (dt_pick_memory_start(def, tree) != start) abort();
  }
  munmap(map, body + 2 * page);
  return 0;
}
