// The stub's system-table pointer, option state and configuration-table lookup.

#include "uefi/globals.h"

#include "runtime.h"

KOVRA_STUB_DATA EFI_SYSTEM_TABLE *firmware_systab = nullptr;

KOVRA_STUB_DATA int32_t log_threshold = LOG_THRESHOLD_DEFAULT;
KOVRA_STUB_DATA uint8_t nokaslr_flag = 1;
KOVRA_STUB_DATA uint8_t skip_initrd = 0;
KOVRA_STUB_DATA uint8_t nochunk_flag = 0;
KOVRA_STUB_DATA uint8_t skip_virtual_map = 0;
KOVRA_STUB_DATA uint8_t soft_reserve_off = 0;
KOVRA_STUB_DATA uint8_t stop_pci_dma = 0;

void *find_config_table(EFI_GUID guid)
{
    const EFI_CONFIGURATION_TABLE *entry = firmware_systab->ConfigurationTable;
    for (UINTN i = 0; i < firmware_systab->NumberOfTableEntries; ++i) {
        if (KOVRA_RT(memcmp)(&entry[i].VendorGuid, &guid, sizeof guid) == 0)
            return entry[i].VendorTable;
    }
    return nullptr;
}
