// Files named on the command line ("initrd=", "dtb=") and the initial RAM disk.
#pragma once

#include "efi.h"

#pragma GCC visibility push(hidden)

struct EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL;
extern EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *path_text_protocol;

// Loads the files named after key (UTF-16, key_bytes bytes) into one page
// buffer: EFI_SUCCESS with the buffer, EFI_NOT_READY when nothing was loaded
// (outputs null and 0), EFI_INVALID_PARAMETER for a null output.
EFI_STATUS load_option_files(EFI_LOADED_IMAGE_PROTOCOL *image, const CHAR16 *key,
                             uint32_t key_bytes, uint32_t soft_limit, uint32_t hard_limit,
                             uint32_t *out_addr, uint32_t *out_size);
void adjust_load_options(const CHAR16 **options, uint32_t *options_bytes);

// Loads and records the initial RAM disk; EFI_SUCCESS also when none is asked for.
EFI_STATUS fetch_initrd(EFI_LOADED_IMAGE_PROTOCOL *image, uint32_t soft_limit, uint32_t hard_limit);

#pragma GCC visibility pop
