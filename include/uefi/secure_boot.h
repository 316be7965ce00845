// Secure Boot state, as the firmware variables tell it.
#pragma once

#include "efi.h"

#pragma GCC visibility push(hidden)

constexpr int SECBOOT_UNKNOWN = 1;
constexpr int SECBOOT_OFF = 2;
constexpr int SECBOOT_ON = 3;

int query_secure_boot();

#pragma GCC visibility pop
