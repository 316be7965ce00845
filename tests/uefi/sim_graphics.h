// Simulated graphics outputs for the stub's host tests.
//
//   sim::Gop out(fw, {modes...}, current, console_out);
//                       one output on a new handle with EFI_GRAPHICS_OUTPUT_
//                       PROTOCOL (and EFI_CONSOLE_OUT_DEVICE_GUID when asked).
//   out.queries, out.sets   the mode numbers QueryMode / SetMode were given.
//   out.query_fail[n] = st  QueryMode(n) answers st.
//   out.set_status          what SetMode answers (no switch unless success).
//   out.fail_query_call(k)  the k-th QueryMode call (1-based) fails.
//   out.info_bytes[n] = b   QueryMode(n) answers only the first b bytes of
//                       the mode information (a pool block of b bytes,
//                       SizeOfInfo b).
// QueryMode returns its information in firmware pool (AllocatePool), so the
// pool ledger shows an unfreed copy.
#pragma once

#include <map>
#include <vector>

#include "sim_firmware.h"

namespace sim {

struct GopMode {
    uint32_t width;
    uint32_t height;
    uint32_t format;
    EFI_PIXEL_BITMASK masks = {0, 0, 0, 0};
    uint32_t stride = 0;  // PixelsPerScanLine; 0 = width
};

class Gop {
  public:
    Gop(Firmware &fw, std::vector<GopMode> modes, uint32_t current, bool console_out = false,
        uint64_t frame_buffer = 0x40000000);
    ~Gop();
    Gop(const Gop &) = delete;
    Gop &operator=(const Gop &) = delete;

    EFI_GRAPHICS_OUTPUT_PROTOCOL proto{};
    EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode{};
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info{};
    EFI_HANDLE handle;
    std::vector<GopMode> modes;

    std::vector<uint32_t> queries;
    std::vector<uint32_t> sets;
    std::map<uint32_t, EFI_STATUS> query_fail;
    std::map<uint32_t, uint32_t> info_bytes;
    EFI_STATUS set_status = EFI_SUCCESS;
    uint32_t fail_query_at = 0;

    void fail_query_call(uint32_t k) { fail_query_at = k; }
    void select(uint32_t n);  // makes mode n current (as SetMode does)
    static EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info_of(const GopMode &m);
};

}  // namespace sim
