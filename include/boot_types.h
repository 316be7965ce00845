// Types shared by every subsystem of the image and by the host builds.
#pragma once

#include <stddef.h>
#include <stdint.h>

// An address or byte count inside the image's address space: 32 bits on the
// target, pointer width on the host so the same code runs in host tests.
using addr_t = uintptr_t;

// The freestanding runtime provides the C library names on the target. On the
// host the C library owns those names, so ours carry a prefix there.
#if defined(KOVRA_HOST)
#define KOVRA_RT(name) kovra_rt_##name
#else
#define KOVRA_RT(name) name
#endif

// Symbols reached through a global-offset-table slot are given default
// visibility; everything else of the image is hidden and PC-relative.
#define KOVRA_GOT_VISIBLE __attribute__((visibility("default")))
