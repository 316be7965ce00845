// Simulated graphics outputs (see sim_graphics.h).
#include "sim_graphics.h"

#include <algorithm>
#include <cstring>

namespace sim {

namespace {

// Answers QueryMode and SetMode for the simulated outputs and records what was asked. The protocol
// functions receive only a protocol pointer, so the constructor enters each Gop in this list,
// output_of finds it again by the address of its proto member, and the destructor takes it out.
// Both the constructor and SetMode go through select to keep the current mode and its information
// in step.
std::vector<Gop *> g_outputs;
// Only its address matters: it gives the console-out GUID a non-null interface.
uint8_t g_console_marker;

Gop *output_of(EFI_GRAPHICS_OUTPUT_PROTOCOL *self) {
    for (Gop *g : g_outputs)
        if (&g->proto == self) return g;
    return nullptr;
}

EFI_STATUS gop_query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *self, uint32_t n, UINTN *size,
                          EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **info) {
    Gop *g = output_of(self);
    if (!g || !size || !info) return EFI_INVALID_PARAMETER;
    g->queries.push_back(n);
    // The call was recorded just above, so the count is at least 1 here and the default of 0 never
    // matches.
    if (g->fail_query_at == g->queries.size()) return EFI_DEVICE_ERROR;
    auto f = g->query_fail.find(n);
    if (f != g->query_fail.end()) return f->second;
    if (n >= g->modes.size()) return EFI_INVALID_PARAMETER;
    auto copy = Gop::info_of(g->modes[n]);
    auto short_answer = g->info_bytes.find(n);
    // Capped at the full structure, so the copy below never reads past it.
    uint32_t bytes = short_answer != g->info_bytes.end() ? std::min<uint32_t>(short_answer->second, sizeof copy)
                                                         : uint32_t(sizeof copy);
    void *p = nullptr;
    // Goes through the public service, so it counts as a call, can be failed by injection and
    // leaves a block the caller must free.
    EFI_STATUS st = active().systab()->BootServices->AllocatePool(EfiBootServicesData, bytes, &p);
    if (st != EFI_SUCCESS) return st;
    memcpy(p, &copy, bytes);
    *size = bytes;
    *info = static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *>(p);
    return EFI_SUCCESS;
}

EFI_STATUS gop_set_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *self, uint32_t n) {
    Gop *g = output_of(self);
    if (!g) return EFI_INVALID_PARAMETER;
    // Recorded before the checks, so refused attempts show up too.
    g->sets.push_back(n);
    if (g->set_status != EFI_SUCCESS) return g->set_status;
    if (n >= g->modes.size()) return EFI_UNSUPPORTED;
    g->select(n);
    return EFI_SUCCESS;
}

}  // namespace

EFI_GRAPHICS_OUTPUT_MODE_INFORMATION Gop::info_of(const GopMode &m) {
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION i{};
    i.HorizontalResolution = m.width;
    i.VerticalResolution = m.height;
    i.PixelFormat = m.format;
    i.PixelInformation = m.masks;
    // A width of 1366 with stride 0 reports 1366 pixels per line; a stride of 1376 reports 1376.
    i.PixelsPerScanLine = m.stride ? m.stride : m.width;
    return i;
}

Gop::Gop(Firmware &fw, std::vector<GopMode> ms, uint32_t current, bool console_out,
         uint64_t frame_buffer)
    : modes(std::move(ms)) {
    proto.QueryMode = gop_query_mode;
    proto.SetMode = gop_set_mode;
    proto.Mode = &mode;
    mode.MaxMode = static_cast<uint32_t>(modes.size());
    mode.Info = &info;
    mode.SizeOfInfo = sizeof info;
    mode.FrameBufferBase = frame_buffer;
    select(current);
    handle = fw.new_handle();
    fw.install_protocol(handle, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &proto);
    if (console_out) fw.install_protocol(handle, EFI_CONSOLE_OUT_DEVICE_GUID, &g_console_marker);
    g_outputs.push_back(this);
}

Gop::~Gop() { g_outputs.erase(std::find(g_outputs.begin(), g_outputs.end(), this)); }

void Gop::select(uint32_t n) {
    mode.Mode = n;
    // For a number past the list only mode.Mode changes; the information and buffer size stay as
    // they were.
    if (n < modes.size()) {
        info = info_of(modes[n]);
        // Four bytes per pixel whatever the format, over the stride rather than the width: 1024 x
        // 768 gives 3145728.
        mode.FrameBufferSize = info.PixelsPerScanLine * info.VerticalResolution * 4;
    }
}

}  // namespace sim
