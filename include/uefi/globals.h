// Globals shared by every file of the UEFI stub: the system table, the option
// state, and the configuration-table lookup.
//
// The stub runs before the start-up fixes the global offset table and before
// BSS is cleared, so its globals are hidden (reached PC-relatively) and are
// placed in the file's data page with KOVRA_STUB_DATA, zero-initialised ones
// included.
#pragma once

#include "efi.h"

#define KOVRA_STUB_DATA __attribute__((section(".data.kovra_stub")))

#pragma GCC visibility push(hidden)

extern EFI_SYSTEM_TABLE *firmware_systab;

// Option state: written by parse_boot_options (and skip_virtual_map also by
// boot_sequence), read by the later steps.
extern int32_t log_threshold;      // a message of level L prints when L < log_threshold
extern uint8_t nokaslr_flag;
extern uint8_t skip_initrd;
extern uint8_t nochunk_flag;
extern uint8_t skip_virtual_map;
extern uint8_t soft_reserve_off;
extern uint8_t stop_pci_dma;

constexpr int32_t LOG_THRESHOLD_DEFAULT = 7;
constexpr int32_t LOG_THRESHOLD_QUIET = 4;
constexpr int32_t LOG_THRESHOLD_DEBUG = 10;

// VendorTable of the first configuration-table entry with this GUID, or null.
void *find_config_table(EFI_GUID guid);

inline EFI_BOOT_SERVICES *boot_services() { return firmware_systab->BootServices; }
inline EFI_RUNTIME_SERVICES *runtime_services() { return firmware_systab->RuntimeServices; }

#pragma GCC visibility pop
