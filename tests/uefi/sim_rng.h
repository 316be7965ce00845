// Simulated RNG protocol for the stub's host tests.
//
//   sim::Rng rng(fw);       EFI_RNG_PROTOCOL on a new handle (LocateProtocol
//                           finds it).
//   rng.raw_status          what GetRNG answers for EFI_RNG_ALGORITHM_RAW
//                           (EFI_UNSUPPORTED: a firmware without RAW).
//   rng.default_status      what it answers for the default (null) algorithm.
//   rng.calls               each call: raw or default, and the length.
// A successful call fills the buffer with rng.next_byte, counting up from 1,
// so the bytes are never all zero; a failed call writes rng.junk_bytes bytes
// of 0xAA first (a firmware that fails halfway).
#pragma once

#include <vector>

#include "sim_firmware.h"

namespace sim {

struct RngCall {
    bool raw;
    uint32_t length;
};

class Rng {
  public:
    explicit Rng(Firmware &fw);
    ~Rng();
    Rng(const Rng &) = delete;
    Rng &operator=(const Rng &) = delete;

    EFI_RNG_PROTOCOL proto{};
    EFI_HANDLE handle;
    EFI_STATUS raw_status = EFI_SUCCESS;
    EFI_STATUS default_status = EFI_SUCCESS;
    uint32_t junk_bytes = 0;
    uint8_t next_byte = 1;
    std::vector<RngCall> calls;
};

}  // namespace sim
