// libFuzzer harness over the graphics setup: a "video=efifb:" option text
// and simulated graphics outputs whose mode tables come from the input go
// through parse_display_request, alloc_display_record and setup_display.
//
// Input: the option text's length u8 and bytes (any bytes; the text is the
// part before a NUL), a flags byte (bit 0 a null GOP interface, bit 1 the
// second output drops its mode record, bit 2 SetMode fails), the number of
// outputs u8 (at most 3), and for each: console marker u8, frame-buffer base
// u64, the current mode u8, MaxMode override u8 (0: the table's size), the
// number of modes u8 (at most 8) and for each mode: width, height, pixel
// format, the four masks, PixelsPerScanLine (u32 each), the QueryMode answer
// size u8 (0: the whole structure) and a QueryMode failure u8.
//
// Checked: no service misuse or pool overrun; every QueryMode copy is given
// back; a recorded screen is one of the outputs' modes with a nonzero kind.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_input.h"
#include "sim_firmware.h"
#include "sim_graphics.h"
#include "uefi/globals.h"
#include "uefi/graphics.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzInput in(data, size);
  std::vector<uint8_t> text_bytes = in.bytes(in.u8());
  // The text in a block of exactly its size, NUL included.
  size_t text_len = 0;
  while (text_len < text_bytes.size() && text_bytes[text_len] != 0) ++text_len;
  std::unique_ptr<char[]> text(new char[text_len + 1]);
  if (text_len) memcpy(text.get(), text_bytes.data(), text_len);
  text[text_len] = 0;
  const uint8_t flags = in.u8();

  sim::Firmware fw;
  firmware_systab = fw.systab();
  log_threshold = LOG_THRESHOLD_DEFAULT;
  display_request = {};
  parse_display_request(text.get());

  std::vector<std::unique_ptr<sim::Gop>> outputs;
  for (uint8_t n = in.u8() % 4; n > 0; --n) {
    const bool console = in.flag();
    const uint64_t fb = in.u64();
    const uint8_t current = in.u8();
    const uint8_t max_mode = in.u8();
    std::vector<sim::GopMode> modes;
    std::map<uint32_t, uint32_t> short_answers;
    std::map<uint32_t, EFI_STATUS> failures;
    for (uint8_t m = in.u8() % 9; m > 0; --m) {
      sim::GopMode mode;
      mode.width = in.u32();
      mode.height = in.u32();
      mode.format = in.u32();
      mode.masks = {in.u32(), in.u32(), in.u32(), in.u32()};
      mode.stride = in.u32();
      const uint32_t index = uint32_t(modes.size());
      if (uint8_t answer = in.u8()) short_answers[index] = answer % 40;
      if (in.u8() & 1) failures[index] = EFI_DEVICE_ERROR;
      modes.push_back(mode);
    }
    auto gop = std::make_unique<sim::Gop>(fw, modes, current % 10, console, fb);
    gop->info_bytes = short_answers;
    gop->query_fail = failures;
    if (max_mode) gop->mode.MaxMode = max_mode;
    if (flags & 4) gop->set_status = EFI_DEVICE_ERROR;
    outputs.push_back(std::move(gop));
  }
  if (outputs.size() > 1 && (flags & 2)) outputs[1]->proto.Mode = nullptr;
  if (flags & 1) fw.null_interfaces.push_back(EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID);
  fw.keys.push_back({0, u'k'});

  UINTN bytes = 0;
  EFI_STATUS probe = fw.systab()->BootServices->LocateHandle(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID,
                                                             nullptr, &bytes, nullptr);
  if (probe == EFI_BUFFER_TOO_SMALL) {
    display_record *record = alloc_display_record();
    if (record == nullptr) abort();
    EFI_STATUS st = setup_display(record, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, static_cast<uint32_t>(bytes));
    if (fw.pools_left().size() != 1) abort();
    if (st == EFI_SUCCESS) {
      if (record->display_kind != DISPLAY_KIND_FIRMWARE_FB) abort();
      bool found = false;
      for (auto &g : outputs)
        if (g->proto.Mode && g->info.HorizontalResolution % 0x10000 == record->width &&
            g->info.VerticalResolution % 0x10000 == record->height)
          found = true;
      if (!found) abort();
    } else {
      free_display_record(record);
    }
  }
  if (!fw.violations.empty() || !fw.pool_overruns().empty()) abort();
  return 0;
}
