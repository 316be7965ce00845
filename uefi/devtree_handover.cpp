// Device-tree hand-over and leaving boot services: the last stretch of the
// UEFI road. The new tree is built in 2 MiB of pages with the /chosen facts,
// the final memory map is published and written into the tree by the exit
// callback, the runtime services get their virtual map, and the start-up
// code takes over through uefi_handoff_entry.

#include "uefi/devtree_handover.h"

#include "runtime.h"
#include "uefi/cmdline.h"
#include "uefi/console.h"
#include "uefi/cpu_mode.h"
#include "uefi/file_loading.h"
#include "uefi/globals.h"
#include "uefi/memory.h"
#include "uefi/pci_dma.h"
#include "uefi/secure_boot.h"

#if KOVRA_HAVE_FDT
#include <libfdt.h>
#endif

namespace {

constexpr uint64_t ALL_ONES_64 = ~0ull;
constexpr uint32_t ALL_ONES_32 = ~0u;
constexpr uint64_t VMAP_LARGE = 0x200000;  // 2 MiB
constexpr uint64_t VMAP_SMALL = 0x10000;   // 64 KiB

EFI_MEMORY_DESCRIPTOR *descriptor_at(uint8_t *descriptors, uint32_t offset) {
    return reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(descriptors + offset);
}

// Offsets of whole descriptors below map_bytes.
bool more(uint32_t offset, uint32_t map_bytes, uint32_t entry_size) {
    return offset < map_bytes && map_bytes - offset >= entry_size;
}

[[maybe_unused]] void store_be32(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

[[maybe_unused]] void store_be64(uint8_t *p, uint64_t v) {
    store_be32(p, uint32_t(v >> 32));
    store_be32(p + 4, uint32_t(v));
}

[[maybe_unused]] void mark_runtime_failed(memmap_snapshot *snap) {
    uint8_t *d = snapshot_descriptors(snap);
    for (uint32_t off = 0; more(off, snap->map_bytes, snap->entry_size); off += snap->entry_size) {
        EFI_MEMORY_DESCRIPTOR *desc = descriptor_at(d, off);
        if (desc->Attribute & EFI_MEMORY_RUNTIME) desc->VirtualStart = ALL_ONES_64;
    }
}

}  // namespace

uint32_t load_be32(const void *pointer) {
    const uint8_t *p = static_cast<const uint8_t *>(pointer);
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

bool assign_runtime_addresses(uint8_t *descriptors, uint32_t map_bytes, uint32_t entry_size, uint8_t *map,
                              uint32_t map_capacity, uint32_t *count) {
    *count = 0;
    // The firmware may have added runtime regions since the buffer was sized:
    // count them first and never write past the buffer.
    uint64_t needed = 0;
    for (uint32_t off = 0; more(off, map_bytes, entry_size); off += entry_size)
        if (descriptor_at(descriptors, off)->Attribute & EFI_MEMORY_RUNTIME) needed += entry_size;
    bool fits = skip_virtual_map || needed <= map_capacity;

    uint64_t cursor = RUNTIME_WINDOW_BASE;
    for (uint32_t off = 0; more(off, map_bytes, entry_size); off += entry_size) {
        EFI_MEMORY_DESCRIPTOR *d = descriptor_at(descriptors, off);
        if (!(d->Attribute & EFI_MEMORY_RUNTIME)) continue;
        d->VirtualStart = d->PhysicalStart;
        if (skip_virtual_map || !fits) continue;
        uint64_t offset_in_64k = d->PhysicalStart % VMAP_SMALL;
        uint64_t span = d->NumberOfPages * EFI_PAGE_SIZE + offset_in_64k;
        uint64_t align = (span >= VMAP_LARGE && d->PhysicalStart % VMAP_LARGE == 0) ? VMAP_LARGE : VMAP_SMALL;
        cursor = (cursor + align - 1) & ~(align - 1);
        d->VirtualStart = cursor + offset_in_64k;
        cursor += span;
        KOVRA_RT(memcpy)(map + *count * entry_size, d, entry_size);
        *count += 1;
    }
    return fits;
}

EFI_STATUS alloc_runtime_map(void **buffer, uint32_t *capacity) {
    uint64_t room = 0;
    UINTN entry_size = 0;
    uint32_t entry_version = 0;
    EFI_STATUS status = probe_map_room(&room, &entry_size, &entry_version);
    if (status != EFI_SUCCESS) return status;
    if (room > UINT32_MAX) return EFI_OUT_OF_RESOURCES;
    status = boot_services()->AllocatePool(EfiLoaderData, UINTN(room), buffer);
    if (status != EFI_SUCCESS) return status;
    *capacity = uint32_t(room);
    return EFI_SUCCESS;
}

EFI_STATUS leave_boot_services(EFI_HANDLE image_handle, handover_context *context, final_map_callback callback) {
    EFI_BOOT_SERVICES *bs = boot_services();
    if (stop_pci_dma) stop_pci_bridge_dma();

    memmap_snapshot *snap = nullptr;
    EFI_STATUS status = take_memory_map(&snap, true);
    if (status != EFI_SUCCESS) return status;

    status = callback(snap, context);
    if (status != EFI_SUCCESS) {
        bs->InstallConfigurationTable(&KOVRA_MEMMAP_TABLE_GUID, nullptr);
        bs->FreePool(snap);
        return status;
    }

    status = bs->ExitBootServices(image_handle, snap->key);
    if (status != EFI_INVALID_PARAMETER) return status;

    // The map changed since it was read: refill the same block (no
    // allocation, which would change it again) and try once more.
    status = fill_memory_map(snap);
    if (status != EFI_SUCCESS) return status;
    status = callback(snap, context);
    if (status != EFI_SUCCESS) return status;
    return bs->ExitBootServices(image_handle, snap->key);
}

#if KOVRA_HAVE_FDT

namespace {

// The whole tree within its first bytes: blocks, structure, names and a
// reservation map that ends inside it. fdt_open_into trusts all of these
// once the header passes, and moves a negative length on a map that runs
// off the end. Versions below 16, which fdt_open_into refuses anyway, are
// refused first: the library's full check reads through a null pointer on
// them.
bool tree_whole(const void *tree, uint32_t bytes) {
    return fdt_version(tree) >= 16 && fdt_check_full(tree, bytes) == 0 && fdt_num_mem_rsv(tree) >= 0;
}

}  // namespace

void *devtree_from_firmware(uint32_t *size) {
    void *tree = find_config_table(EFI_DTB_TABLE_GUID);
    if (tree == nullptr) return nullptr;
    if (fdt_check_header(tree) != 0 || !tree_whole(tree, fdt_totalsize(tree))) {
        stub_printf(STUB_ERR "ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...\n");
        return nullptr;
    }
    *size = fdt_totalsize(tree);
    return tree;
}

EFI_STATUS final_map_hook(memmap_snapshot *snapshot, handover_context *context) {
    context->snapshot = snapshot;
    context->virt_complete = assign_runtime_addresses(snapshot_descriptors(snapshot), snapshot->map_bytes,
                                                      snapshot->entry_size, context->virt_map,
                                                      context->virt_capacity, &context->virt_count);
    // Said now, and once: after ExitBootServices nothing can be printed.
    if (!context->virt_complete && !context->virt_warned) {
        stub_printf(STUB_WARN "WARNING: Too many runtime regions for the virtual map, "
                              "runtime services stay at their physical addresses\n");
        context->virt_warned = 1;
    }
    void *tree = context->devtree;
    int node = fdt_path_offset(tree, "/chosen");
    if (node < 0) return EFI_LOAD_ERROR;

    uint8_t start[8];
    uint8_t word[4];
    store_be64(start, reinterpret_cast<addr_t>(snapshot_descriptors(snapshot)));
    if (fdt_setprop_inplace(tree, node, "kovra,uefi-mmap-start", start, sizeof start) != 0) return EFI_LOAD_ERROR;
    store_be32(word, snapshot->map_bytes);
    if (fdt_setprop_inplace(tree, node, "kovra,uefi-mmap-size", word, sizeof word) != 0) return EFI_LOAD_ERROR;
    store_be32(word, snapshot->entry_size);
    if (fdt_setprop_inplace(tree, node, "kovra,uefi-mmap-desc-size", word, sizeof word) != 0)
        return EFI_LOAD_ERROR;
    store_be32(word, snapshot->entry_version);
    if (fdt_setprop_inplace(tree, node, "kovra,uefi-mmap-desc-ver", word, sizeof word) != 0)
        return EFI_LOAD_ERROR;
    return EFI_SUCCESS;
}

namespace {

// Builds the new tree from the chosen one (or an empty one); false on a
// construction failure, after its message where the step has one.
bool build_new_tree(void *new_tree, const void *tree, uint32_t tree_size, const char *cmdline) {
    if (tree == nullptr) {
        if (fdt_create_empty_tree(new_tree, NEW_DEVTREE_BYTES) != 0) return false;
        uint8_t two[4];
        store_be32(two, 2);
        int root = fdt_path_offset(new_tree, "/");
        fdt_setprop(new_tree, root, "#address-cells", two, sizeof two);
        fdt_setprop(new_tree, root, "#size-cells", two, sizeof two);
    } else {
        if (fdt_check_header(tree) != 0) {
            stub_printf(STUB_ERR "ERROR: Device Tree header not valid!\n");
            return false;
        }
        if (tree_size != 0 && tree_size < fdt_totalsize(tree)) {
            stub_printf(STUB_ERR "ERROR: Truncated device tree! foo!\n");
            return false;
        }
        if (!tree_whole(tree, tree_size)) {
            stub_printf(STUB_ERR "ERROR: Device Tree header not valid!\n");
            return false;
        }
        if (fdt_open_into(tree, new_tree, NEW_DEVTREE_BYTES) != 0) return false;
    }

    for (int i = fdt_num_mem_rsv(new_tree) - 1; i >= 0; --i) fdt_del_mem_rsv(new_tree, i);

    int node = fdt_subnode_offset(new_tree, 0, "chosen");
    if (node < 0) node = fdt_add_subnode(new_tree, 0, "chosen");
    if (node < 0) return false;
    if (cmdline[0] != '\0' &&
        fdt_setprop(new_tree, node, "bootargs", cmdline, int(KOVRA_RT(strlen)(cmdline) + 1)) != 0)
        return false;

    // Offsets move with every insertion: look /chosen up again.
    node = fdt_subnode_offset(new_tree, 0, "chosen");
    uint8_t wide[8];
    uint8_t word[4];
    store_be64(wide, reinterpret_cast<addr_t>(firmware_systab));
    if (fdt_setprop(new_tree, node, "kovra,uefi-system-table", wide, sizeof wide) != 0) return false;
    store_be64(wide, ALL_ONES_64);
    if (fdt_setprop(new_tree, node, "kovra,uefi-mmap-start", wide, sizeof wide) != 0) return false;
    store_be32(word, ALL_ONES_32);
    if (fdt_setprop(new_tree, node, "kovra,uefi-mmap-size", word, sizeof word) != 0) return false;
    if (fdt_setprop(new_tree, node, "kovra,uefi-mmap-desc-size", word, sizeof word) != 0) return false;
    if (fdt_setprop(new_tree, node, "kovra,uefi-mmap-desc-ver", word, sizeof word) != 0) return false;
    fdt_pack(new_tree);
    return true;
}

}  // namespace

EFI_STATUS devtree_handover(EFI_HANDLE image_handle, EFI_LOADED_IMAGE_PROTOCOL *loaded_image, uint32_t image_addr,
                            const char *cmdline) {
    EFI_BOOT_SERVICES *bs = boot_services();
    handover_context context{};

    void *virt_map = nullptr;
    if (!skip_virtual_map) {
        EFI_STATUS status = alloc_runtime_map(&virt_map, &context.virt_capacity);
        if (status != EFI_SUCCESS) {
            stub_printf(STUB_ERR "ERROR: Unable to retrieve UEFI memory map.\n");
            stub_printf(STUB_ERR "ERROR: Failed to update FDT and exit boot services\n");
            return status;
        }
    }

    // The tree: "dtb=" files only while Secure Boot is off.
    uint32_t file_addr = 0;
    uint32_t file_size = 0;
    bool from_files = false;
    const void *tree = nullptr;
    uint32_t tree_size = 0;
    uint32_t new_tree = 0;
    bool have_new_tree = false;
    if (query_secure_boot() == SECBOOT_OFF) {
        EFI_STATUS status = load_option_files(loaded_image, u"dtb=", 8, 0xFFFFFFFF, 0xFFFFFFFF, &file_addr, &file_size);
        if (status == EFI_SUCCESS) {
            from_files = true;
        } else if (status != EFI_NOT_READY) {
            stub_printf(STUB_ERR "ERROR: Failed to load device tree!\n");
            goto fail;
        }
    } else if (KOVRA_RT(strstr)(cmdline, "dtb=") != nullptr) {
        stub_printf(STUB_ERR "ERROR: Ignoring DTB from command line.\n");
    }

    if (from_files) {
        stub_printf(STUB_INFO "Using DTB from command line\n");
        tree = reinterpret_cast<const void *>(static_cast<addr_t>(file_addr));
        tree_size = file_size;
    } else {
        tree = devtree_from_firmware(&tree_size);
        if (tree != nullptr) stub_printf(STUB_INFO "Using DTB from configuration table\n");
    }
    if (tree == nullptr) stub_printf(STUB_INFO "Generating empty DTB\n");
    stub_printf(STUB_INFO "Exiting boot services...\n");

    if (alloc_pages_below(NEW_DEVTREE_BYTES, &new_tree, 0xFFFFFFFF) != EFI_SUCCESS) {
        stub_printf(STUB_ERR "ERROR: Unable to allocate memory for new device tree.\n");
        goto fail;
    }
    have_new_tree = true;

    {
        void *new_devtree = reinterpret_cast<void *>(static_cast<addr_t>(new_tree));
        if (!build_new_tree(new_devtree, tree, tree_size, cmdline)) {
            stub_printf(STUB_ERR "ERROR: Unable to construct new device tree.\n");
            goto fail;
        }

        context.devtree = new_devtree;
        context.virt_map = static_cast<uint8_t *>(virt_map);
        if (leave_boot_services(image_handle, &context, final_map_hook) != EFI_SUCCESS) {
            stub_printf(STUB_ERR "ERROR: Exit boot services failed.\n");
            goto fail;
        }

        // Boot services are gone: nothing can be reported any more. The map
        // given is the final snapshot's, so its descriptor size and version.
        memmap_snapshot *snap = context.snapshot;
        if (!skip_virtual_map && context.virt_complete) {
            EFI_STATUS status = runtime_services()->SetVirtualAddressMap(
                context.virt_count * snap->entry_size, snap->entry_size, snap->entry_version,
                reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(virt_map));
            if (status != EFI_SUCCESS) mark_runtime_failed(snap);
        }

        record_exit_cpu_mode();
        uefi_handoff_entry(image_addr, new_tree, load_be32(static_cast<const uint8_t *>(new_devtree) + 4));
    }

fail:
    if (have_new_tree) free_pages_sized(NEW_DEVTREE_BYTES, new_tree);
    if (from_files) free_pages_sized(file_size, file_addr);
    if (!skip_virtual_map) bs->FreePool(virt_map);
    stub_printf(STUB_ERR "ERROR: Failed to update FDT and exit boot services\n");
    return EFI_LOAD_ERROR;
}

#else  // !KOVRA_HAVE_FDT: the UEFI road needs ARMv7 and the device-tree library.

void *devtree_from_firmware(uint32_t *) { return nullptr; }
EFI_STATUS final_map_hook(memmap_snapshot *, handover_context *) { return EFI_UNSUPPORTED; }
EFI_STATUS devtree_handover(EFI_HANDLE, EFI_LOADED_IMAGE_PROTOCOL *, uint32_t, const char *) { return EFI_UNSUPPORTED; }

#endif
