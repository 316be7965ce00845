// Simulated TCG2 protocol and event-log builders for the stub's host tests.
//
//   sim::Tcg2 tpm(fw);        EFI_TCG2_PROTOCOL on a new handle.
//   tpm.log[f]                the log GetEventLog(f) serves (f = 1 or 2):
//                             offered, its bytes (location = their address),
//                             last_offset (-1: last entry 0); raw_location /
//                             raw_last, when set, are answered instead.
//   tpm.measured              every HashLogExtendEvent: flags, the bytes it
//                             was asked to hash, the event bytes.
//   Member calls go through sim::protocol_call ("GetEventLog",
//   "HashLogExtendEvent"): fw.fail_protocol injects faults.
// Builders: spec_id_event(algs), pcr_event2(pcr, type, algs, data),
// pcr_event(pcr, type, data), final_events_table(events).
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "sim_firmware.h"

namespace sim {

using Bytes = std::vector<uint8_t>;
using Algorithms = std::vector<std::pair<uint16_t, uint16_t>>;  // (algorithmId, digestSize)

inline constexpr uint16_t TPM_ALG_SHA1 = 0x0004;
inline constexpr uint16_t TPM_ALG_SHA256 = 0x000b;

struct TcgLog {
    bool offered = false;
    Bytes bytes;
    int64_t last_offset = -1;
    bool raw = false;
    uint64_t raw_location = 0;
    uint64_t raw_last = 0;
};

struct Measurement {
    uint64_t flags;
    Bytes data;
    Bytes event;
};

class Tcg2 {
  public:
    explicit Tcg2(Firmware &fw);
    ~Tcg2();
    Tcg2(const Tcg2 &) = delete;
    Tcg2 &operator=(const Tcg2 &) = delete;

    EFI_TCG2_PROTOCOL proto{};
    EFI_HANDLE handle;
    TcgLog log[3];
    std::vector<Measurement> measured;
    EFI_STATUS hash_status = EFI_SUCCESS;
};

void put32(Bytes &b, uint32_t v);
void put16(Bytes &b, uint16_t v);
Bytes spec_id_event(const Algorithms &algs);
Bytes pcr_event(uint32_t pcr, uint32_t type, const Bytes &data);
Bytes pcr_event2(uint32_t pcr, uint32_t type, const Algorithms &algs, const Bytes &data);
Bytes final_events_table(const std::vector<Bytes> &events, uint64_t count);

}  // namespace sim
