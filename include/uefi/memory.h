// Firmware memory helpers of the UEFI stub: memory-map snapshots, page
// allocation under a ceiling or at the lowest fitting place, release by byte
// size, and the placement of the region that receives the unpacked kernel.
#pragma once

#include "efi.h"

#pragma GCC visibility push(hidden)

// The memory map as the stub takes it; published for the kernel under
// KOVRA_MEMMAP_TABLE_GUID, so the layout is fixed. Descriptors follow the
// header and are walked with entry_size as the stride.
struct memmap_snapshot {
    uint32_t map_bytes;      // in: room; out: bytes of descriptors written
    uint32_t entry_size;     // descriptor stride reported by the firmware
    uint32_t entry_version;
    uint32_t key;            // for ExitBootServices
    uint32_t capacity;       // bytes of room for descriptors
    uint32_t reserved;
};
static_assert(sizeof(memmap_snapshot) == 24);

inline uint8_t *snapshot_descriptors(memmap_snapshot *s) { return reinterpret_cast<uint8_t *>(s + 1); }

constexpr uint32_t MAP_SPARE_SLOTS = 32;
constexpr uint64_t EXCLUDED_MEM_ATTR = 0x100000;

constexpr uint32_t KERNEL_SPAN_BYTES = 0x2200000;     // first allocation
constexpr uint32_t KERNEL_RESERVE_BYTES = 0x2000000;  // kept from reserve_addr
constexpr uint32_t KERNEL_BASE_ALIGN = 0x200000;
constexpr uint32_t KERNEL_BASE_LEEWAY = 0x3000;       // reserve_addr - kernel_base
constexpr uint32_t KERNEL_LOAD_OFFSET = 0x8000;       // image_addr - kernel_base
// Room for the unpacked kernel and its BSS from image_addr to the end of the
// kept region.
constexpr uint32_t KERNEL_ROOM_BYTES = KERNEL_RESERVE_BYTES - (KERNEL_LOAD_OFFSET - KERNEL_BASE_LEEWAY);

// Probes GetMemoryMap: ROOM is the bytes the map needs now plus
// MAP_SPARE_SLOTS more descriptors. EFI_LOAD_ERROR when the probe does not
// answer EFI_BUFFER_TOO_SMALL.
EFI_STATUS probe_map_room(uint64_t *room, UINTN *entry_size, uint32_t *entry_version);

// Snapshot with room for MAP_SPARE_SLOTS more descriptors than the probe
// reported; with install, from EfiACPIReclaimMemory pool and installed as a
// configuration table before it is filled. The caller frees it (FreePool).
EFI_STATUS take_memory_map(memmap_snapshot **snapshot, bool install);

// GetMemoryMap into the snapshot's descriptors, all of its room offered;
// sets map_bytes, key, entry_size and entry_version. A stride smaller than a
// descriptor or not a multiple of 8, or more bytes than the room, is refused
// (EFI_LOAD_ERROR).
EFI_STATUS fill_memory_map(memmap_snapshot *snapshot);

// EfiLoaderData pages for size bytes ending at or below max + 1.
EFI_STATUS alloc_pages_below(uint32_t size, uint32_t *address, uint32_t max);
// Frees the pages of a buffer of size bytes (nothing for 0).
EFI_STATUS free_pages_sized(uint32_t size, uint32_t address);
// EfiLoaderData pages at the first place, in map order, of conventional
// memory below 4 GiB that holds size bytes from min on at the alignment.
EFI_STATUS alloc_lowest_pages(uint32_t size, uint32_t align, uint32_t *address, uint32_t min);

// Reserves the kernel region: image_addr for the unpack, the kept region
// [reserve_addr, reserve_addr + reserve_size); image_size is 0.
EFI_STATUS place_kernel_region(uint32_t *image_addr, uint32_t *image_size, uint32_t *reserve_addr,
                               uint32_t *reserve_size);

// Copies an image into a fresh allocation (preferred address, else the
// lowest fitting place); the old pages stay allocated. No step calls it.
EFI_STATUS move_image(uint32_t *address, uint32_t image_size, uint32_t alloc_size, uint32_t preferred,
                      uint32_t align, uint32_t min);

// Bytes the unpacked kernel needs from image_addr on: the unpacked size of
// the payload plus the payload BSS size of the image's extension table.
uint64_t kernel_footprint_bytes();

#pragma GCC visibility pop
