// Stand-in until measured boot exists: it behaves as on firmware without the
// TCG2 protocol (nothing measured, no event log copied, no message).

#include "uefi/measured_boot.h"

EFI_STATUS measure_tagged_data(const void * /*data*/, uint32_t /*size*/, uint32_t /*index*/)
{
    return EFI_UNSUPPORTED;
}

void copy_event_log_table() {}
