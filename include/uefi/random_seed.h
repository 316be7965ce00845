// The random-seed table for the kernel.
#pragma once

#include "efi.h"

#pragma GCC visibility push(hidden)

// Installed under KOVRA_SEED_TABLE_GUID: seed_length, then that many bytes.
struct seed_table {
    uint32_t seed_length;
    uint8_t bytes[];
};

constexpr uint32_t FRESH_SEED_BYTES = 32;
constexpr uint32_t INHERITED_SEED_LIMIT = 512;

// Gathers RNG output, the "RandomSeed" variable (deleted once used) and the
// seed of an earlier table into a new table. EFI_SUCCESS when one was
// installed; no failure here stops the boot.
EFI_STATUS refresh_seed_table();
// Fills buffer from the RNG protocol's default algorithm.
EFI_STATUS rng_bytes(uint32_t size, void *buffer);

#pragma GCC visibility pop
