// Firmware memory helpers and the kernel placement of the UEFI stub.
//
// Page counts come from byte sizes without 32-bit wraps (a size near 4 GiB
// is 0x100000 pages, not 0), and region arithmetic is 64-bit: descriptors
// may describe memory above 4 GiB, which the stub cannot address and never
// allocates.

#include "uefi/memory.h"

#include "runtime.h"
#include "uefi/console.h"
#include "uefi/globals.h"

extern "C" {
// Linker symbols of the image, declared hidden so they are reached
// PC-relatively: the address just past payload_size_word (the unpacked size,
// little-endian, any alignment) and the extension table (word 3: the payload
// BSS size).
__attribute__((visibility("hidden"))) extern const uint8_t payload_end[];
__attribute__((visibility("hidden"))) extern const uint32_t image_extension_table[];
}

namespace {

constexpr uint64_t FOUR_GIB = 0x100000000ull;
constexpr uint32_t EXT_BSS_SIZE_WORD = 3;

uint32_t pages_for(uint32_t size) { return size / EFI_PAGE_SIZE + (size % EFI_PAGE_SIZE != 0); }

// End of a descriptor's region, saturated instead of wrapping.
uint64_t region_end(const EFI_MEMORY_DESCRIPTOR *d) {
    if (d->NumberOfPages > (UINT64_MAX - d->PhysicalStart) / EFI_PAGE_SIZE) return UINT64_MAX;
    return d->PhysicalStart + d->NumberOfPages * EFI_PAGE_SIZE;
}

}  // namespace

EFI_STATUS fill_memory_map(memmap_snapshot *snapshot) {
    UINTN map_bytes = snapshot->capacity;
    UINTN key = 0;
    UINTN entry_size = 0;
    uint32_t entry_version = 0;
    snapshot->map_bytes = snapshot->capacity;
    EFI_STATUS status = boot_services()->GetMemoryMap(
        &map_bytes, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(snapshot_descriptors(snapshot)), &key,
        &entry_size, &entry_version);
    snapshot->map_bytes = static_cast<uint32_t>(map_bytes);
    snapshot->key = static_cast<uint32_t>(key);
    snapshot->entry_size = static_cast<uint32_t>(entry_size);
    snapshot->entry_version = entry_version;
    if (status != EFI_SUCCESS) return status;
    // A stride below the descriptor, or more bytes than the room, would make
    // every walk of the map read wrongly or past the block; one that is not
    // a multiple of 8 leaves the 64-bit fields misaligned.
    if (entry_size < sizeof(EFI_MEMORY_DESCRIPTOR) || entry_size % 8 != 0 || map_bytes > snapshot->capacity)
        return EFI_LOAD_ERROR;
    return EFI_SUCCESS;
}

EFI_STATUS probe_map_room(uint64_t *room, UINTN *entry_size, uint32_t *entry_version) {
    UINTN bytes = 0;
    UINTN key = 0;
    *entry_size = 0;
    *entry_version = 0;
    if (boot_services()->GetMemoryMap(&bytes, nullptr, &key, entry_size, entry_version) != EFI_BUFFER_TOO_SMALL)
        return EFI_LOAD_ERROR;
    *room = uint64_t(bytes) + uint64_t(MAP_SPARE_SLOTS) * *entry_size;
    return EFI_SUCCESS;
}

EFI_STATUS take_memory_map(memmap_snapshot **snapshot, bool install) {
    EFI_BOOT_SERVICES *bs = boot_services();
    EFI_MEMORY_TYPE pool_type = install ? EfiACPIReclaimMemory : EfiLoaderData;

    uint64_t capacity = 0;
    UINTN entry_size = 0;
    uint32_t entry_version = 0;
    EFI_STATUS status = probe_map_room(&capacity, &entry_size, &entry_version);
    if (status != EFI_SUCCESS) return status;
    if (capacity > UINT32_MAX - sizeof(memmap_snapshot)) return EFI_OUT_OF_RESOURCES;

    void *block = nullptr;
    status = bs->AllocatePool(pool_type, sizeof(memmap_snapshot) + UINTN(capacity), &block);
    if (status != EFI_SUCCESS) return status;
    memmap_snapshot *snap = static_cast<memmap_snapshot *>(block);

    // Installed before it is filled, so the map read below already holds the
    // firmware's change for the table.
    if (install) {
        status = bs->InstallConfigurationTable(&KOVRA_MEMMAP_TABLE_GUID, snap);
        if (status != EFI_SUCCESS) {
            bs->FreePool(snap);
            return status;
        }
    }

    snap->capacity = static_cast<uint32_t>(capacity);
    status = fill_memory_map(snap);
    if (status != EFI_SUCCESS) {
        if (install) bs->InstallConfigurationTable(&KOVRA_MEMMAP_TABLE_GUID, nullptr);
        bs->FreePool(snap);
        return status;
    }
    *snapshot = snap;
    return EFI_SUCCESS;
}

EFI_STATUS alloc_pages_below(uint32_t size, uint32_t *address, uint32_t max) {
    uint32_t pages = pages_for(size);
    // The pages end at or below max + 1. Computed in 64 bits: a max below
    // 0xFFF leaves no page at all (rather than wrapping to no ceiling).
    uint64_t top = (uint64_t(max) + 1) & ~uint64_t(EFI_PAGE_SIZE - 1);
    if (top == 0) return EFI_OUT_OF_RESOURCES;
    EFI_PHYSICAL_ADDRESS addr = top - 1;
    EFI_STATUS status = boot_services()->AllocatePages(AllocateMaxAddress, EfiLoaderData, pages, &addr);
    if (status == EFI_SUCCESS) *address = static_cast<uint32_t>(addr);
    return status;
}

EFI_STATUS free_pages_sized(uint32_t size, uint32_t address) {
    if (size == 0) return EFI_SUCCESS;
    return boot_services()->FreePages(address, pages_for(size));
}

EFI_STATUS alloc_lowest_pages(uint32_t size, uint32_t align, uint32_t *address, uint32_t min) {
    EFI_BOOT_SERVICES *bs = boot_services();
    memmap_snapshot *snap = nullptr;
    EFI_STATUS status = take_memory_map(&snap, false);
    if (status != EFI_SUCCESS) return status;

    uint32_t pages = pages_for(size);
    uint64_t bytes = uint64_t(pages) * EFI_PAGE_SIZE;
    if (align < EFI_PAGE_SIZE) align = EFI_PAGE_SIZE;

    status = EFI_NOT_FOUND;
    const uint8_t *map = snapshot_descriptors(snap);
    for (uint32_t offset = 0; offset < snap->map_bytes && snap->map_bytes - offset >= snap->entry_size;
         offset += snap->entry_size) {
        const auto *d = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR *>(map + offset);
        if (d->Type != EfiConventionalMemory) continue;
        if (d->Attribute & EXCLUDED_MEM_ATTR) continue;
        if (d->NumberOfPages < pages) continue;
        uint64_t start = d->PhysicalStart > min ? d->PhysicalStart : min;
        // Only the part below 4 GiB counts; nothing there is above.
        if (start >= FOUR_GIB) continue;
        start = (start + align - 1) & ~uint64_t(align - 1);
        if (region_end(d) < start + bytes || start + bytes > FOUR_GIB) continue;
        EFI_PHYSICAL_ADDRESS addr = start;
        if (bs->AllocatePages(AllocateAddress, EfiLoaderData, pages, &addr) == EFI_SUCCESS) {
            *address = static_cast<uint32_t>(start);
            status = EFI_SUCCESS;
            break;
        }
    }
    bs->FreePool(snap);
    return status;
}

uint64_t kernel_footprint_bytes() {
    // Through an integer, as the symbol marks the end of the word.
    const uint8_t *p = reinterpret_cast<const uint8_t *>(reinterpret_cast<addr_t>(payload_end) - 4);
    uint32_t unpacked = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    return uint64_t(unpacked) + image_extension_table[EXT_BSS_SIZE_WORD];
}

EFI_STATUS place_kernel_region(uint32_t *image_addr, uint32_t *image_size, uint32_t *reserve_addr,
                               uint32_t *reserve_size) {
    // The decoder writes with no bound: a kernel that would pass the end of
    // the kept region is refused before anything is allocated.
    uint64_t footprint = kernel_footprint_bytes();
    if (footprint > KERNEL_ROOM_BYTES) {
        stub_printf(STUB_ERR "ERROR: Kernel needs 0x%llx bytes, the reserved region holds 0x%lx.\n",
                    static_cast<unsigned long long>(footprint), KERNEL_ROOM_BYTES);
        return EFI_LOAD_ERROR;
    }

    uint32_t alloc_base = 0;
    EFI_STATUS status = alloc_lowest_pages(KERNEL_SPAN_BYTES, EFI_PAGE_SIZE, &alloc_base, 0);
    if (status != EFI_SUCCESS) {
        stub_printf(STUB_ERR "ERROR: Unable to allocate memory for uncompressed kernel.\n");
        return status;
    }

    uint32_t low = alloc_base % KERNEL_BASE_ALIGN;
    uint32_t kernel_base;
    if (low <= KERNEL_BASE_LEEWAY) {
        kernel_base = alloc_base - low;
    } else {
        kernel_base = alloc_base - low + KERNEL_BASE_ALIGN;
        stub_printf(STUB_INFO "Free memory starts at 0x%lx, setting kernel_base to 0x%lx\n", alloc_base,
                    kernel_base);
    }
    *reserve_addr = kernel_base + KERNEL_BASE_LEEWAY;
    *reserve_size = KERNEL_RESERVE_BYTES;

    // Give back what the 34 MiB hold beyond the kept region: the head below
    // reserve_addr and the tail after it. The kept region is valid whatever
    // FreePages answers.
    EFI_BOOT_SERVICES *bs = boot_services();
    uint32_t remaining = KERNEL_SPAN_BYTES;
    if (*reserve_addr > alloc_base) {
        bs->FreePages(alloc_base, (*reserve_addr - alloc_base) / EFI_PAGE_SIZE);
        remaining = KERNEL_SPAN_BYTES - (*reserve_addr - alloc_base);
    }
    bs->FreePages(*reserve_addr + KERNEL_RESERVE_BYTES, (remaining - KERNEL_RESERVE_BYTES) / EFI_PAGE_SIZE);

    *image_addr = kernel_base + KERNEL_LOAD_OFFSET;
    *image_size = 0;
    stub_printf(STUB_DEBUG "DEBUG: image addr == 0x%lx, reserve_addr == 0x%lx\n", *image_addr, *reserve_addr);
    return EFI_SUCCESS;
}

EFI_STATUS move_image(uint32_t *address, uint32_t image_size, uint32_t alloc_size, uint32_t preferred,
                      uint32_t align, uint32_t min) {
    if (address == nullptr || image_size == 0 || image_size > alloc_size) return EFI_INVALID_PARAMETER;
    EFI_PHYSICAL_ADDRESS addr = preferred;
    uint32_t moved = preferred;
    EFI_STATUS status = boot_services()->AllocatePages(AllocateAddress, EfiLoaderData, pages_for(alloc_size), &addr);
    if (status != EFI_SUCCESS) {
        status = alloc_lowest_pages(alloc_size, align, &moved, min);
        if (status != EFI_SUCCESS) {
            stub_printf(STUB_ERR "ERROR: Failed to allocate usable memory for kernel.\n");
            return status;
        }
    }
    KOVRA_RT(memcpy)(reinterpret_cast<void *>(static_cast<addr_t>(moved)),
                     reinterpret_cast<const void *>(static_cast<addr_t>(*address)), image_size);
    *address = moved;
    return EFI_SUCCESS;
}
