// Simulated RNG protocol (see sim_rng.h).
#include "sim_rng.h"

#include <cstring>

namespace sim {

namespace {

// Serves GetRNG from a predictable byte counter in the Rng object this pointer names, logging each
// supported request before answering its configured status.
Rng *g_rng = nullptr;

EFI_STATUS rng_get(EFI_RNG_PROTOCOL *self, const EFI_GUID *algorithm, UINTN length, uint8_t *value) {
    Rng *r = g_rng;
    if (!r || self != &r->proto || !value) return EFI_INVALID_PARAMETER;
    bool raw = algorithm != nullptr;
    if (raw && memcmp(algorithm, &EFI_RNG_ALGORITHM_RAW, sizeof *algorithm) != 0)
        return EFI_UNSUPPORTED;
    r->calls.push_back({raw, static_cast<uint32_t>(length)});
    EFI_STATUS st = raw ? r->raw_status : r->default_status;
    if (st != EFI_SUCCESS) {
        // The junk is capped at the caller's length, so a large junk_bytes cannot overrun the
        // buffer.
        memset(value, 0xaa, r->junk_bytes < length ? r->junk_bytes : length);
        return st;
    }
    for (UINTN i = 0; i < length; ++i) {
        value[i] = r->next_byte++;
        // After 255 the 8-bit counter wraps to 0, which is skipped: the next byte is 1.
        if (r->next_byte == 0) r->next_byte = 1;
    }
    return EFI_SUCCESS;
}

}  // namespace

Rng::Rng(Firmware &fw) {
    proto.GetRNG = rng_get;
    handle = fw.new_handle();
    fw.install_protocol(handle, EFI_RNG_PROTOCOL_GUID, &proto);
    g_rng = this;
}

Rng::~Rng() { g_rng = nullptr; }

}  // namespace sim
