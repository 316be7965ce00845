// CPU-mode record for the kernel and the LPAE check.

#include "uefi/cpu_mode.h"

#include "uefi/console.h"
#include "uefi/cpu_regs.h"
#include "uefi/globals.h"

#if defined(KOVRA_HOST)
// A Cortex-A15 in Supervisor mode with its MMU on, until a test says otherwise.
host_cpu_regs_t host_cpu_regs = {0x1d3, 0x00c50879, 0x30c50830, 0x10201105};
#endif

KOVRA_STUB_DATA cpu_mode_record *cpu_mode_slot = nullptr;

namespace {

// The VMSA-support field of ID_MMFR0 (bits 3:0), taken as a signed number:
// 5 and above (up to 7) is the long-descriptor format.
constexpr int32_t VMSA_LPAE = 5;

uint32_t control_register(uint32_t cpsr)
{
    return (cpsr & CPSR_MODE_MASK) == CPSR_MODE_HYP ? read_hsctlr() : read_sctlr();
}

}  // namespace

EFI_STATUS check_cpu_mode()
{
    uint32_t cpsr = read_cpsr();
    bool hyp = (cpsr & CPSR_MODE_MASK) == CPSR_MODE_HYP;
    uint32_t control = control_register(cpsr);
    stub_printf(STUB_INFO "Entering in %s mode with MMU %sabled\n", hyp ? "HYP" : "SVC",
                (control & SCTLR_M) ? "en" : "dis");

    EFI_BOOT_SERVICES *bs = boot_services();
    void *record = nullptr;
    EFI_STATUS status = bs->AllocatePool(EfiLoaderData, sizeof(cpu_mode_record), &record);
    if (status != EFI_SUCCESS) {
        stub_printf(STUB_ERR "ERROR: allocate_pool() failed\n");
        return status;
    }
    cpu_mode_slot = static_cast<cpu_mode_record *>(record);
    cpu_mode_slot->entry_cpsr = cpsr;
    cpu_mode_slot->entry_sctlr = control;

    status = bs->InstallConfigurationTable(&KOVRA_CPU_MODE_TABLE_GUID, record);
    if (status != EFI_SUCCESS) {
        stub_printf(STUB_ERR "ERROR: install_configuration_table() failed\n");
        bs->FreePool(record);
        return status;
    }

    int32_t vmsa = static_cast<int32_t>(read_id_mmfr0() << 28) >> 28;
    if (vmsa < VMSA_LPAE) {
        stub_printf(STUB_ERR "ERROR: This LPAE kernel is not supported by your CPU\n");
        bs->InstallConfigurationTable(&KOVRA_CPU_MODE_TABLE_GUID, nullptr);
        bs->FreePool(record);
        return EFI_UNSUPPORTED;
    }
    return EFI_SUCCESS;
}

void record_exit_cpu_mode()
{
    uint32_t cpsr = read_cpsr();
    cpu_mode_slot->exit_cpsr = cpsr;
    cpu_mode_slot->exit_sctlr = control_register(cpsr);
}
