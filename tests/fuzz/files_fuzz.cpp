// libFuzzer harness over file loading: fetch_initrd, or load_option_files
// with "dtb=", on simulated file systems, device-path text and LoadFile2
// whose answers come from the input: the load options, file names, contents
// and reported sizes, short and empty reads, converted device paths (node
// types, File Path texts, short node lengths), the LoadFile2 size probe and
// load, null protocol interfaces and one failing service or protocol call.
//
// Input (fields in this order, each read as FuzzInput gives it):
//   flags u8: bit 0 device-path text protocol, bit 1 LoadFile2 initrd,
//     bit 2 second volume, bit 3 image device without a file system,
//     bit 4 "dtb=" files instead of the initrd, bits 5-7 a null interface
//     for the file system, LoadFile2, device-path text protocol
//   fault u8 (0: none; else the call number), fault kind u8, fault status u8
//   LoadFile2: probe u8 (bit 0 status, bit 1 size), probe status u8, probe
//     size u64, load status u8, loaded size flag u8 + u64, data length u16
//   files: count u8 (at most 4), each: volume u8, name length u8 + UTF-16
//     units, data length u16, reported size flag u8 + u64, chunk u16,
//     zero read u8
//   paths: count u8 (at most 3), each: text length u8 + units, node count
//     u8 (at most 4), each node: type u8, subtype u8, payload length u8,
//     payload, short length u8 (bit 7 set: the length field is its low two
//     bits)
//   load options: the rest, as UTF-16 bytes
//
// Checked: no service misuse, no pool overrun, every file handle closed,
// every converted path freed; what is left is exactly the result: the
// initrd pages and their 8-byte record, or the "dtb=" buffer, or nothing.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "fuzz_input.h"
#include "sim_files.h"
#include "sim_firmware.h"
#include "sim_tcg2.h"
#include "uefi/file_loading.h"
#include "uefi/globals.h"

namespace {

constexpr uint32_t kRam = 0x80000000;
constexpr uint32_t kRamBytes = 32u << 20;

const EFI_STATUS kStatuses[] = {EFI_SUCCESS,          EFI_NOT_FOUND,     EFI_UNSUPPORTED, EFI_DEVICE_ERROR,
                                EFI_BUFFER_TOO_SMALL, EFI_OUT_OF_RESOURCES, EFI_LOAD_ERROR, EFI_INVALID_PARAMETER};

EFI_STATUS status_of(uint8_t b) { return kStatuses[b % (sizeof kStatuses / sizeof kStatuses[0])]; }

// A failing FreePool keeps its block: not among the faults.
const sim::Svc kServices[] = {sim::Svc::AllocatePages, sim::Svc::AllocatePool, sim::Svc::HandleProtocol,
                              sim::Svc::LocateProtocol, sim::Svc::LocateDevicePath,
                              sim::Svc::InstallConfigurationTable};
const char *const kMembers[] = {"OpenVolume", "Open", "Read", "GetInfo", "ConvertTextToDevicePath", "LoadFile"};

std::u16string units(FuzzInput &in, size_t n) {
  std::u16string s;
  for (size_t i = 0; i < n && in.left(); ++i) s.push_back(char16_t(in.u16()));
  return s;
}

sim::Bytes data_of(size_t n, uint8_t seed) {
  sim::Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 13);
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzInput in(data, size);
  const uint8_t flags = in.u8();
  const uint8_t fault_at = in.u8();
  const uint8_t fault_kind = in.u8();
  const uint8_t fault_status = in.u8();

  sim::Firmware fw;
  firmware_systab = fw.systab();
  log_threshold = LOG_THRESHOLD_DEFAULT;
  skip_initrd = 0;
  path_text_protocol = nullptr;
  fw.add_ram(kRam, kRamBytes);

  sim::Volume own(fw);
  fw.loaded_image()->DeviceHandle = (flags & 8) ? fw.new_handle() : own.handle;
  std::unique_ptr<sim::Volume> disk;
  if (flags & 4) disk = std::make_unique<sim::Volume>(fw, nullptr, sim::Bytes{0x01, 0x04, 20, 0, 1, 2,  3,  4,
                                                                                5,    6,    7,  8, 9, 10, 11, 12,
                                                                                13,   14,   15, 16, 0x7f, 0xff, 4, 0});
  std::unique_ptr<sim::PathText> text;
  if (flags & 1) text = std::make_unique<sim::PathText>(fw);

  // LoadFile2.
  const uint8_t probe = in.u8();
  const uint8_t probe_status = in.u8();
  const uint64_t probe_size = in.u64();
  const uint8_t load_status = in.u8();
  const bool loaded_set = in.flag();
  const uint64_t loaded_size = in.u64();
  const uint16_t media_bytes = in.u16();
  std::unique_ptr<sim::InitrdMedia> media;
  if (flags & 2) {
    media = std::make_unique<sim::InitrdMedia>(fw, data_of(media_bytes % 20000, 7));
    if (probe & 1) media->probe_status = status_of(probe_status);
    if (probe & 2) media->probe_size = probe_size;
    media->load_status = (load_status & 0x80) ? status_of(load_status) : EFI_SUCCESS;
    if (loaded_set) media->loaded_size = loaded_size;
  }

  // Files.
  const uint8_t file_count = in.u8() % 5;
  for (uint8_t i = 0; i < file_count; ++i) {
    const uint8_t where = in.u8();
    std::u16string name = units(in, in.u8());
    sim::SimFile f;
    f.data = data_of(in.u16() % 12000, uint8_t(i));
    if (in.flag())
      f.reported_size = in.u64();
    else
      in.u64();
    f.chunk = in.u16();
    f.zero_read = in.u8();
    sim::Volume &v = (where & 1) && disk ? *disk : own;
    v.files[name] = f;
  }

  // Converted device paths.
  const uint8_t path_count = in.u8() % 4;
  for (uint8_t i = 0; i < path_count; ++i) {
    std::u16string t = units(in, in.u8());
    sim::Bytes path;
    const uint8_t nodes = in.u8() % 5;
    for (uint8_t n = 0; n < nodes; ++n) {
      const uint8_t type = in.u8();
      const uint8_t subtype = in.u8();
      sim::Bytes payload = in.bytes(in.u8());
      const uint8_t short_length = in.u8();
      uint32_t length = (short_length & 0x80) ? (short_length & 3) : uint32_t(4 + payload.size());
      // An end node ends the path early, as the firmware's walk sees it.
      path.insert(path.end(), {type, subtype, uint8_t(length), uint8_t(length >> 8)});
      path.insert(path.end(), payload.begin(), payload.end());
    }
    sim::Bytes e = sim::end_node();
    path.insert(path.end(), e.begin(), e.end());
    if (text) text->paths[t] = path;
  }

  fw.set_load_options_bytes(in.rest());

  if (flags & 32) fw.null_interfaces.push_back(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID);
  if (flags & 64) fw.null_interfaces.push_back(EFI_LOAD_FILE2_PROTOCOL_GUID);
  if (flags & 128) fw.null_interfaces.push_back(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID);
  if (fault_at != 0) {
    if (fault_kind & 0x80)
      fw.fail_protocol(kMembers[fault_kind % (sizeof kMembers / sizeof kMembers[0])], fault_at % 8 + 1,
                       status_of(fault_status));
    else
      fw.fail_service(kServices[fault_kind % (sizeof kServices / sizeof kServices[0])], fault_at % 8 + 1,
                      status_of(fault_status));
  }

  uint32_t addr = 0xdeadbeef, bytes = 0xdeadbeef;
  EFI_STATUS st;
  if (flags & 16)
    st = load_option_files(fw.loaded_image(), u"dtb=", 8, 0xffffffff, 0xffffffff, &addr, &bytes);
  else
    st = fetch_initrd(fw.loaded_image(), 0xffffffff, kRam + kRamBytes / 2);

  if (!fw.violations.empty() || !fw.pool_overruns().empty()) abort();
  if (own.open_handles() != 0 || (disk && disk->open_handles() != 0)) abort();
  const auto &pages = fw.pages_left();
  const auto &pools = fw.pools_left();
  if (flags & 16) {
    if (!pools.empty()) abort();
    if (st == EFI_SUCCESS) {
      if (bytes == 0 || pages.size() != 1 || pages.begin()->first != addr ||
          pages.begin()->second.pages != (uint64_t(bytes) + 4095) / 4096)
        abort();
    } else {
      if (!pages.empty()) abort();
      if (st == EFI_NOT_READY && (addr != 0 || bytes != 0)) abort();
    }
  } else {
    const auto *record = static_cast<const uint32_t *>(fw.table(KOVRA_EFI_INITRD_MEDIA_GUID));
    if (record != nullptr) {
      if (st != EFI_SUCCESS || pools.size() != 1 || pools.begin()->second.size != 8 || pages.size() != 1 ||
          pages.begin()->first != record[0] || record[1] == 0 ||
          pages.begin()->second.pages != (uint64_t(record[1]) + 4095) / 4096 ||
          uint64_t(record[0]) + record[1] > uint64_t(kRam) + kRamBytes / 2)
        abort();
    } else if (!pools.empty() || !pages.empty()) {
      abort();
    }
  }
  path_text_protocol = nullptr;
  return 0;
}
