// The image's PE entry point and the fixed sequence of the UEFI boot.
#pragma once

#include "efi.h"

#pragma GCC visibility push(hidden)

// Empty memory-reservation list installed for the kernel.
struct reservation_list {
    int32_t list_capacity;
    int32_t list_used;
    alignas(8) uint64_t next_list;
};
static_assert(sizeof(reservation_list) == 16);

// Highest address the initial RAM disk may reach: 512 MiB past the kernel
// output's 4 MiB block, held at the top of the address space, not wrapped.
uint32_t initrd_hard_limit(uint32_t image_addr);

// Converts the load options into the command line (*cmdline, pool) and
// applies the stub's options.
EFI_STATUS fetch_load_options(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, char **cmdline);

// CPU check, graphics, event log, initrd, seed, runtime properties,
// reservation table, then the hand-over; returns only when the boot failed.
EFI_STATUS boot_sequence(EFI_HANDLE image_handle, EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                         uint32_t image_addr, const char *cmdline);

#pragma GCC visibility pop

// Returns only when the boot failed.
extern "C" EFI_STATUS firmware_entry(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE *system_table);
