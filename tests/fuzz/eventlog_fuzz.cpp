// libFuzzer harness over copy_event_log_table: a TCG2 protocol on the
// simulated firmware serves a hostile event log in either format, with a
// hostile last entry and, optionally, a final-events table.
//
// Input: a flags byte (bit 0 offer format 2, bit 1 offer format 1, bit 2
// build a crypto-agile log with a final-events table, bit 3 answer the last
// entry as is, bit 4 raise the location past 4 GiB, bit 5 fail GetEventLog's
// first call, bit 6 fail the pool allocation), the last entry's offset (u32;
// 0xffffffff: last entry 0), then either the raw bytes of the log or (bit 2)
// the algorithms of its Spec ID event (count u8, then id u16 and digest size
// u8 each), the final events (count u8, then PCR u32, type u32, a digest
// choice u8 and data length u8 + data each), NumberOfEvents (u64) and the
// raw bytes that follow the log's Spec ID event.
//
// The firmware's memory is a fixed region: the log at its start, then the
// final-events table, zeros after them, inaccessible pages after its end. Pool requests larger than half
// the region fail, as a firmware with that much memory would. The stub
// trusts the sizes the firmware's events give (it can only keep them inside
// the address space), so the final events are built with the digest sizes
// their Spec ID event declares (or with digests it does not list, or with
// fewer or more digests than it counts); a read that follows a declared size
// into the inaccessible pages past the region ends the run without a
// finding. Every other fault is one.
//
// Checked: an installed table is one pool block of log_bytes + 12 bytes,
// the log copied byte for byte behind its 9-byte header, the three bytes
// after it zero, final_bytes 0 for format 1; nothing else is left in pool.

#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_input.h"
#include "sim_firmware.h"
#include "sim_tcg2.h"
#include "uefi/globals.h"
#include "uefi/measured_boot.h"

namespace {

constexpr size_t kRegionBytes = 16u << 20;
constexpr size_t kGuardBytes = 64u << 20;

uint8_t *region = nullptr;
size_t dirty = 0;  // bytes of the region written by the last input
sigjmp_buf walk_escape;
volatile sig_atomic_t in_walk = 0;
struct sigaction chained;

void on_segv(int sig, siginfo_t *info, void *context) {
  uintptr_t at = reinterpret_cast<uintptr_t>(info->si_addr);
  const uintptr_t end = reinterpret_cast<uintptr_t>(region) + kRegionBytes;
  if (in_walk && at >= end && at < end + kGuardBytes) {
    in_walk = 0;
    siglongjmp(walk_escape, 1);
  }
  sigaction(SIGSEGV, &chained, nullptr);
  if (chained.sa_flags & SA_SIGINFO)
    chained.sa_sigaction(sig, info, context);
  else if (chained.sa_handler != SIG_DFL && chained.sa_handler != SIG_IGN)
    chained.sa_handler(sig);
  else
    abort();
}

void set_up_once() {
  if (region != nullptr) return;
  void *p = mmap(nullptr, kRegionBytes + kGuardBytes, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) abort();
  region = static_cast<uint8_t *>(p);
  if (mprotect(region + kRegionBytes, kGuardBytes, PROT_NONE) != 0) abort();
  struct sigaction sa = {};
  sa.sa_sigaction = on_segv;
  sa.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGSEGV, &sa, &chained);
}

decltype(EFI_BOOT_SERVICES::AllocatePool) real_allocate_pool = nullptr;

EFI_STATUS bounded_allocate_pool(EFI_MEMORY_TYPE type, UINTN size, void **buffer) {
  if (size > kRegionBytes / 2) return EFI_OUT_OF_RESOURCES;
  return real_allocate_pool(type, size, buffer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  set_up_once();
  FuzzInput in(data, size);
  const uint8_t flags = in.u8();
  const uint32_t last_offset = in.u32();
  std::vector<uint8_t> memory;
  std::vector<uint8_t> final_table;
  if (flags & 4) {
    sim::Algorithms algs;
    for (uint8_t n = in.u8() % 70; n > 0; --n) {
      const uint16_t id = in.u16();
      algs.push_back({id, in.u8()});
    }
    memory = sim::spec_id_event(algs);
    std::vector<sim::Bytes> events;
    for (uint8_t n = in.u8() % 9; n > 0; --n) {
      const uint32_t pcr = in.u32();
      const uint32_t type = in.u32();
      const uint8_t choice = in.u8();
      sim::Bytes data = in.bytes(in.u8());
      // Each listed algorithm with the size its first entry declares; bit 0
      // drops the last one, bit 1 adds one its Spec ID event does not list.
      sim::Algorithms digests;
      for (auto &a : algs) {
        uint16_t declared = a.second;
        for (auto &b : algs)
          if (b.first == a.first) {
            declared = b.second;
            break;
          }
        digests.push_back({a.first, declared});
      }
      if ((choice & 1) && !digests.empty()) digests.pop_back();
      if (choice & 2) {
        uint16_t unlisted = uint16_t(choice >> 4);
        for (bool listed = true; listed;) {
          listed = false;
          for (auto &a : algs) listed = listed || a.first == unlisted;
          if (listed) ++unlisted;
        }
        digests.push_back({unlisted, 4});
      }
      events.push_back(sim::pcr_event2(pcr, type, digests, data));
    }
    final_table = sim::final_events_table(events, in.u64());
  }
  const std::vector<uint8_t> rest = in.rest();
  memory.insert(memory.end(), rest.begin(), rest.end());
  if (memory.size() > kRegionBytes / 4) abort();

  // The final-events table follows the log, with zeros after its events.
  const size_t final_at = (memory.size() + 7) & ~size_t(7);
  memset(region, 0, dirty);
  if (!memory.empty()) memcpy(region, memory.data(), memory.size());
  if (!final_table.empty()) memcpy(region + final_at, final_table.data(), final_table.size());
  dirty = final_at + final_table.size();
  const uint64_t base = reinterpret_cast<uintptr_t>(region);

  sim::Firmware fw;
  firmware_systab = fw.systab();
  log_threshold = LOG_THRESHOLD_DEFAULT;
  real_allocate_pool = fw.systab()->BootServices->AllocatePool;
  fw.systab()->BootServices->AllocatePool = bounded_allocate_pool;

  sim::Tcg2 tpm(fw);
  uint64_t location = base;
  if (flags & 16) location |= 1ull << 32;
  const bool last = last_offset != 0xffffffffu;
  for (int format : {1, 2}) {
    sim::TcgLog &log = tpm.log[format];
    log.offered = (flags & (format == 2 ? 1 : 2)) != 0;
    log.raw = true;
    log.raw_location = location;
    log.raw_last = !last ? 0 : base + ((flags & 8) ? last_offset % kRegionBytes : last_offset % (memory.size() + 1));
  }
  if (flags & 4) fw.install_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, region + final_at);
  if (flags & 32) fw.fail_protocol("GetEventLog", 1, EFI_DEVICE_ERROR);
  if (flags & 64) fw.fail_service(sim::Svc::AllocatePool, 1, EFI_OUT_OF_RESOURCES);

  bool escaped = false;
  if (sigsetjmp(walk_escape, 1) == 0) {
    in_walk = 1;
    copy_event_log_table();
    in_walk = 0;
  } else {
    escaped = true;
  }

  if (!fw.pool_overruns().empty() || !fw.violations.empty()) abort();
  const uint8_t *table = static_cast<const uint8_t *>(fw.table(KOVRA_EVENT_LOG_TABLE_GUID));
  if (escaped) {
    if (table != nullptr) abort();
    return 0;
  }
  if (table == nullptr) {
    if (!fw.pools_left().empty()) abort();
    return 0;
  }
  if (fw.pools_left().size() != 1) abort();
  const sim::PoolAlloc &block = fw.pools_left().begin()->second;
  uint32_t log_bytes, final_bytes;
  memcpy(&log_bytes, table, 4);
  memcpy(&final_bytes, table + 4, 4);
  const uint8_t format = table[8];
  if (block.size != uint64_t(log_bytes) + 12 || block.type != EfiACPIReclaimMemory) abort();
  if (format != 1 && format != 2) abort();
  if (format == 1 && final_bytes != 0) abort();
  const uint8_t *from = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(location));
  if (memcmp(table + 9, from, log_bytes) != 0) abort();
  if (table[9 + log_bytes] || table[10 + log_bytes] || table[11 + log_bytes]) abort();
  return 0;
}
