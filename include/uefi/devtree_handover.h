// Device-tree hand-over and the exit from boot services: the tree for the
// kernel rebuilt with its /chosen facts, the final memory map published, the
// runtime services given virtual addresses, and the jump into the start-up.
#pragma once

#include "efi.h"
#include "uefi/memory.h"

#pragma GCC visibility push(hidden)

constexpr uint32_t NEW_DEVTREE_BYTES = 0x200000;
constexpr uint64_t RUNTIME_WINDOW_BASE = 0x20000000;

// Passed to the exit callback. virt_capacity bounds the writes into virt_map;
// virt_complete is clear when the runtime descriptors of the final map did
// not fit it (the published map is then one to one and no virtual map is set);
// virt_warned once the callback has said so.
struct handover_context {
    memmap_snapshot *snapshot;
    uint8_t *virt_map;
    uint32_t virt_count;
    void *devtree;
    uint32_t virt_capacity;
    uint8_t virt_complete;
    uint8_t virt_warned;
};

using final_map_callback = EFI_STATUS (*)(memmap_snapshot *snapshot, handover_context *context);

// Last step of the boot sequence: does not return when the hand-over
// succeeds; otherwise the status (its own allocations given back).
EFI_STATUS devtree_handover(EFI_HANDLE image_handle, EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                            uint32_t image_addr, const char *cmdline);

// The firmware's tree when its header is valid (size = its total size).
void *devtree_from_firmware(uint32_t *size);

// Pool for the runtime virtual map: the probed map size with room for
// MAP_SPARE_SLOTS more descriptors, like a snapshot. The descriptor size and
// version given to SetVirtualAddressMap are the final snapshot's.
EFI_STATUS alloc_runtime_map(void **buffer, uint32_t *capacity);

// Gives each runtime descriptor its virtual start (in the descriptors) and
// copies it to map, at most map_capacity bytes. Returns false, with every
// runtime descriptor one to one and count 0, when they do not all fit; with
// skip_virtual_map set, every runtime descriptor is one to one and nothing
// is copied (true).
bool assign_runtime_addresses(uint8_t *descriptors, uint32_t map_bytes, uint32_t entry_size, uint8_t *map,
                              uint32_t map_capacity, uint32_t *count);

// Run between the last GetMemoryMap and ExitBootServices: no allocation and
// no boot service, so the map key stays valid.
EFI_STATUS final_map_hook(memmap_snapshot *snapshot, handover_context *context);

// Publishes the final snapshot, runs callback on it and leaves boot
// services, with exactly one refresh and retry when the key went stale.
EFI_STATUS leave_boot_services(EFI_HANDLE image_handle, handover_context *context, final_map_callback callback);

uint32_t load_be32(const void *pointer);

#pragma GCC visibility pop

// The start-up's entry for the UEFI road (never returns).
extern "C" [[noreturn]] __attribute__((visibility("hidden"))) void uefi_handoff_entry(uint32_t output, uint32_t devtree,
                                                                                      uint32_t devtree_size);
