// The random-seed table for the kernel.
#pragma once

#include "efi.h"

#pragma GCC visibility push(hidden)

EFI_STATUS refresh_seed_table();
EFI_STATUS rng_bytes(uint32_t size, void *buffer);

#pragma GCC visibility pop
