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
//
// Inputs whose structure block the installed device-tree library cannot walk
// are skipped: a property length of -12 to -9 makes its tag step return the
// offset it was given, and every lookup then loops forever (the picker would
// hang in the library on such a tree; that is the library's fault and is not
// what this harness looks for).

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <libfdt.h>

#include "boot.h"

namespace {

constexpr uint32_t kDefaults[] = {0x40000000, 0xf8000000};
constexpr size_t kHeaderSize = 40;

uint32_t be32(const uint8_t *p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

void put_be32(uint8_t *p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// Whether each step of the library's walk over the structure block moves
// forward until its end (a walk that cannot go on ends it too).
bool walk_advances(const void *tree) {
  if (fdt_check_header(tree) != 0) return true;  // the picker refuses it
  int offset = 0;
  for (;;) {
    int next = 0;
    const uint32_t tag = fdt_next_tag(tree, offset, &next);
    if (tag == FDT_END || next < 0) return true;
    if (next <= offset) return false;
    offset = next;
  }
}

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

  const bool usable = walk_advances(tree);
  for (uint32_t def : kDefaults) {
    if (!usable) break;
    const uint32_t start = dt_pick_memory_start(def, tree);
    if (start != def && start % MEM_START_GRANULE != 0) abort();
    if (dt_pick_memory_start(def, tree) != start) abort();
  }
  munmap(map, body + 2 * page);
  return usable ? 0 : -1;
}
