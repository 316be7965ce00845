// Screen record allocation and withdrawal. Stand-in for the rest until the
// graphics step exists: the "video" request is not read and no output is
// set up, so the boot goes on without a screen record.

#include "uefi/graphics.h"

#include "runtime.h"
#include "uefi/cmdline.h"
#include "uefi/globals.h"

KOVRA_STUB_DATA display_request_t display_request = {};

void parse_display_request(const char * /*text*/) {}

int begins_with(const char *s, const char *prefix)
{
    return KOVRA_RT(strncmp)(s, prefix, static_cast<uint32_t>(KOVRA_RT(strlen)(prefix))) == 0;
}

display_record *alloc_display_record()
{
    EFI_BOOT_SERVICES *bs = boot_services();
    void *record = nullptr;
    if (bs->AllocatePool(EfiACPIReclaimMemory, DISPLAY_RECORD_BYTES, &record) != EFI_SUCCESS)
        return nullptr;
    KOVRA_RT(memset)(record, 0, DISPLAY_RECORD_BYTES);
    if (bs->InstallConfigurationTable(&KOVRA_DISPLAY_TABLE_GUID, record) != EFI_SUCCESS) {
        bs->FreePool(record);
        return nullptr;
    }
    return static_cast<display_record *>(record);
}

EFI_STATUS setup_display(display_record * /*record*/, const EFI_GUID * /*gop_guid*/,
                         uint32_t /*handle_bytes*/)
{
    return EFI_NOT_FOUND;
}

void free_display_record(display_record *record)
{
    if (record == nullptr)
        return;
    EFI_BOOT_SERVICES *bs = boot_services();
    bs->InstallConfigurationTable(&KOVRA_DISPLAY_TABLE_GUID, nullptr);
    bs->FreePool(record);
}
