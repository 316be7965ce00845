// PE entry point of the image. Stand-in until the UEFI boot stub exists: it
// tells the firmware that this image cannot boot under it.

#include <stdint.h>

namespace {
constexpr uint32_t EFI_UNSUPPORTED = 0x80000003u;
}

extern "C" uint32_t firmware_entry(void * /*image_handle*/, void * /*system_table*/)
{
    return EFI_UNSUPPORTED;
}
