// The processor mode the firmware left, recorded for the kernel, and the
// long-descriptor translation check.
#pragma once

#include "efi.h"

#pragma GCC visibility push(hidden)

struct cpu_mode_record {
    uint32_t entry_cpsr;
    uint32_t entry_sctlr;  // HSCTLR when entered in HYP mode
    uint32_t exit_cpsr;
    uint32_t exit_sctlr;
};
static_assert(sizeof(cpu_mode_record) == 16);

extern cpu_mode_record *cpu_mode_slot;

// Reports the entry mode, installs the record and refuses a processor
// without LPAE (EFI_UNSUPPORTED).
EFI_STATUS check_cpu_mode();
// The exit half of the record; only after check_cpu_mode succeeded.
void record_exit_cpu_mode();

#pragma GCC visibility pop
