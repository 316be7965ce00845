// Stand-in until file loading exists: no file is ever found, so there is no
// "dtb=" tree and no initial RAM disk.

#include "uefi/file_loading.h"

#include "uefi/globals.h"

KOVRA_STUB_DATA EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *path_text_protocol = nullptr;

void adjust_load_options(const CHAR16 ** /*options*/, uint32_t * /*options_bytes*/) {}

EFI_STATUS load_option_files(EFI_LOADED_IMAGE_PROTOCOL * /*image*/, const CHAR16 * /*key*/,
                             uint32_t /*key_bytes*/, uint32_t /*soft_limit*/,
                             uint32_t /*hard_limit*/, uint32_t *out_addr, uint32_t *out_size)
{
    if (out_addr == nullptr || out_size == nullptr)
        return EFI_INVALID_PARAMETER;
    *out_addr = 0;
    *out_size = 0;
    return EFI_NOT_READY;
}

EFI_STATUS fetch_initrd(EFI_LOADED_IMAGE_PROTOCOL * /*image*/, uint32_t /*soft_limit*/,
                        uint32_t /*hard_limit*/)
{
    return EFI_SUCCESS;
}
