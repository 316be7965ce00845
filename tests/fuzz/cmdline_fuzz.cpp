// libFuzzer harness over the command line: the load options the firmware
// hands over (any bytes, any size) go through convert_load_options and
// parse_boot_options on the simulated firmware, with or without a TPM to
// measure them, and an optional pool failure. The number and list helpers
// then read the converted line.
//
// Input: a flags byte (bit 0 TPM, bit 1 fail the k-th AllocatePool with k
// from the next byte), then the load-options bytes. The options lie in a
// heap block of exactly their size, so AddressSanitizer sees a read of one
// byte past LoadOptionsSize.
//
// Checked: the line is NUL-terminated within size_out bytes, at most
// CMDLINE_LIMIT; parsing succeeds unless the pool failed; every pool block
// but the line is given back and none is overrun.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_input.h"
#include "sim_firmware.h"
#include "sim_tcg2.h"
#include "stub_fixture.h"
#include "uefi/cmdline.h"
#include "uefi/globals.h"
#include "uefi/graphics.h"

namespace {

// The helpers that read numbers and lists, each from every start position
// of the line: none may read past its NUL or report an end outside it.
void read_numbers(const char *line, size_t len) {
  for (size_t i = 0; i <= len; ++i) {
    const char *p = line + i;
    for (int base : {0, 8, 10, 16}) {
      const char *end = nullptr;
      parse_u64_base(p, &end, base);
      if (end < p || end > line + len) abort();
      parse_s32_base(p, &end, base);
      if (end < p || end > line + len) abort();
    }
    const char *end = nullptr;
    parse_size_suffix(p, &end);
    if (end < p || end > line + len) abort();
    int32_t ints[9];
    const char *stop = take_int_list(p, 9, ints);
    if (stop < p || stop > line + len || ints[0] < 0 || ints[0] > 8) abort();
    take_int_list(p, 0, ints);
    list_has_word(p, "nochunk");
    // Needles of a few bytes: the tail of the line.
    if (len - i <= 8 && KOVRA_RT(strstr)(line, p) == nullptr) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzInput in(data, size);
  const uint8_t flags = in.u8();
  const uint8_t failing_pool = in.u8();
  std::vector<uint8_t> options = in.rest();

  sim::Firmware fw;
  firmware_systab = fw.systab();
  stub_fixture::reset_options();
  display_request = {};
  fw.set_load_options_bytes(options);
  sim::Tcg2 *tpm = (flags & 1) ? new sim::Tcg2(fw) : nullptr;
  if (flags & 2) fw.fail_service(sim::Svc::AllocatePool, failing_pool % 4 + 1, EFI_OUT_OF_RESOURCES);

  uint32_t line_size = 0xdeadbeef;
  char *line = convert_load_options(fw.loaded_image(), &line_size);
  if (line != nullptr) {
    size_t len = strnlen(line, line_size);
    // An unpaired high surrogate that ends the counted text is counted but
    // left out, so the line may be shorter than size_out says.
    if (len + 1 > line_size || line_size > CMDLINE_LIMIT) abort();
    EFI_STATUS st = parse_boot_options(line);
    if (st != EFI_SUCCESS && !(flags & 2)) abort();
    if (log_threshold != LOG_THRESHOLD_DEFAULT && log_threshold != LOG_THRESHOLD_QUIET &&
        log_threshold != LOG_THRESHOLD_DEBUG)
      abort();
    read_numbers(line, len);
    // Only the line is left in pool.
    if (fw.pools_left().size() != 1) abort();
    fw.systab()->BootServices->FreePool(line);
  } else if (!(flags & 2)) {
    abort();
  }
  if (!fw.pools_left().empty() || !fw.pool_overruns().empty() || !fw.violations.empty()) abort();
  delete tpm;
  return 0;
}
