// Bump heap for the decoder's three records: no free list, only a count of
// live blocks; the release that ends the last one rewinds the heap.

#include "xz_internal.h"

extern "C" {
KOVRA_GOT_VISIBLE addr_t heap_base;
KOVRA_GOT_VISIBLE addr_t heap_limit;
KOVRA_GOT_VISIBLE addr_t heap_cursor;
KOVRA_GOT_VISIBLE addr_t heap_live_count;
}

void *boot_heap_alloc(int32_t size)
{
  if (size < 0)
    return nullptr;
  addr_t start = heap_cursor ? heap_cursor : heap_base;
  // Highest address a block may end at; a limit of 0 makes it the top of
  // the address space. Both tests below are written so that neither the
  // round-up nor p + size can wrap past it.
  addr_t last = heap_limit - 1;
  if (start > addr_t(0) - BOOT_HEAP_ALIGN)
    return nullptr;
  addr_t p = (start + (BOOT_HEAP_ALIGN - 1)) & ~(BOOT_HEAP_ALIGN - 1);
  if (p > last || addr_t(size) > last - p)
    return nullptr;
  heap_cursor = p + addr_t(size);
  heap_live_count++;
  return reinterpret_cast<void *>(p);
}

void boot_heap_release(void *)
{
  heap_live_count--;
  if (heap_live_count == 0)
    heap_cursor = heap_base;
}
