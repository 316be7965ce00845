// Stand-in until the seed step exists: no RNG protocol and no seed variable
// are looked for, and no seed table is installed.

#include "uefi/random_seed.h"

EFI_STATUS refresh_seed_table() { return EFI_NOT_FOUND; }

EFI_STATUS rng_bytes(uint32_t /*size*/, void * /*buffer*/) { return EFI_NOT_FOUND; }
