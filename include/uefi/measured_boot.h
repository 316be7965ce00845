// Measurements into PCR 9 and the copy of the firmware's event log.
#pragma once

#include "efi.h"

#pragma GCC visibility push(hidden)

constexpr uint32_t MEASURE_INITRD = 0;
constexpr uint32_t MEASURE_LOAD_OPTIONS = 1;

EFI_STATUS measure_tagged_data(const void *data, uint32_t size, uint32_t index);
void copy_event_log_table();

#pragma GCC visibility pop
