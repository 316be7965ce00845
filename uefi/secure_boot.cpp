// Secure Boot state from the firmware variables "SecureBoot", "SetupMode"
// and a volatile "MokSBStateRT".

#include "uefi/secure_boot.h"

#include "uefi/console.h"
#include "uefi/globals.h"

namespace {

// One byte of a variable; a longer variable fails with EFI_BUFFER_TOO_SMALL.
// A success that reports any size but one byte is a failed read too. The
// value is written only by a read that succeeded.
EFI_STATUS read_byte_variable(const CHAR16 *name, const EFI_GUID *vendor, uint32_t *attributes,
                              uint8_t *value)
{
    uint8_t byte = 0;
    UINTN size = 1;
    EFI_STATUS status = runtime_services()->GetVariable(name, vendor, attributes, &size, &byte);
    if (status != EFI_SUCCESS)
        return status;
    if (size != 1)
        return EFI_BAD_BUFFER_SIZE;
    *value = byte;
    return EFI_SUCCESS;
}

}  // namespace

int query_secure_boot()
{
    uint8_t secure_boot = 0;
    EFI_STATUS status = read_byte_variable(u"SecureBoot", &EFI_GLOBAL_VARIABLE, nullptr, &secure_boot);
    if (status == EFI_NOT_FOUND)
        return SECBOOT_OFF;
    if (status != EFI_SUCCESS) {
        stub_printf(STUB_ERR "ERROR: Could not determine UEFI Secure Boot status.\n");
        return SECBOOT_UNKNOWN;
    }

    uint8_t setup_mode = 0;
    read_byte_variable(u"SetupMode", &EFI_GLOBAL_VARIABLE, nullptr, &setup_mode);
    if (secure_boot == 0 || setup_mode == 1)
        return SECBOOT_OFF;

    uint8_t mok_state = 0;
    uint32_t attributes = 0;
    if (read_byte_variable(u"MokSBStateRT", &MOK_VARIABLE_VENDOR_GUID, &attributes, &mok_state) ==
            EFI_SUCCESS &&
        !(attributes & EFI_VARIABLE_NON_VOLATILE) && mok_state == 1)
        return SECBOOT_OFF;

    stub_printf(STUB_INFO "UEFI Secure Boot is enabled.\n");
    return SECBOOT_ON;
}
