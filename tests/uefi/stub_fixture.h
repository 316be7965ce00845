// Puts the UEFI stub's global state back to its start-up values, so every
// test in a host test binary starts from the same stub.
#pragma once

#include "uefi/cpu_mode.h"
#include "uefi/cpu_regs.h"
#include "uefi/file_loading.h"
#include "uefi/globals.h"
#include "uefi/graphics.h"

namespace stub_fixture {

// The register values the host build starts with, copied before any test.
inline const host_cpu_regs_t INITIAL_REGS = host_cpu_regs;

// The option state parse_boot_options writes, at its defaults.
inline void reset_options()
{
    log_threshold = LOG_THRESHOLD_DEFAULT;
    nokaslr_flag = 1;
    skip_initrd = 0;
    nochunk_flag = 0;
    skip_virtual_map = 0;
    soft_reserve_off = 0;
    stop_pci_dma = 0;
}

// The options and everything else a boot leaves set.
inline void reset_stub_state()
{
    reset_options();
    cpu_mode_slot = nullptr;
    display_request = {};
    path_text_protocol = nullptr;
    host_cpu_regs = INITIAL_REGS;
}

}  // namespace stub_fixture
