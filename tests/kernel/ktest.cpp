// Test kernel body: checks its own bytes, reports what it was entered with
// on one semihosting line and stops the emulator with the verdict.
//
//   KTEST r0=0x... r1=0x... r2=0x... cpsr=0x... sctlr=0x... hsctlr=0x...|-
//         load=0x... dtmagic=0x...|- checksum=ok|bad
//   KTEST counter=cntvct|sys24mhz hi=0x... lo=0x...   (when the core has one)
//   KTEST uefi ...     (started on the UEFI road: uefi_facts.cpp)
//   KTEST done

#include <stddef.h>
#include <stdint.h>

#include "peek.h"
#include "report.h"

// Filled by ktest_entry, in this order, on the stack.
struct entry_state {
    uint32_t r0, r1, r2;
    uint32_t cpsr;
    uint32_t sctlr;
    uint32_t hsctlr;   // 0 unless entered in HYP mode
    uint32_t load;     // address of the first byte
    uint32_t size;     // bytes, the checksum trailer included
    uint32_t counter_lo, counter_hi;  // read at the first instructions
    uint32_t counter_kind;            // COUNTER_*
};

extern "C" [[noreturn]] void ktest_main(const entry_state *state);

namespace {

constexpr uint32_t SYS_EXIT = 0x18;
constexpr uint32_t ADP_STOPPED_APPLICATION_EXIT = 0x20026;
constexpr uint32_t ADP_STOPPED_RUNTIME_ERROR_UNKNOWN = 0x20023;

constexpr uint32_t MODE_MASK = 0x1f;
constexpr uint32_t MODE_HYP = 0x1a;
constexpr uint32_t COUNTER_CNTVCT = 1;
constexpr uint32_t COUNTER_SYS24 = 2;

uint32_t byte_swap(uint32_t v)
{
    return v >> 24 | (v >> 8 & 0xff00) | (v << 8 & 0xff0000) | v << 24;
}

} // namespace

extern "C" [[noreturn]] void ktest_main(const entry_state *state)
{
    const uint8_t *self = reinterpret_cast<const uint8_t *>(uintptr_t(state->load));
    const uint32_t body = state->size - 4;
    const bool checksum_ok = ktest::crc32(self, body) == ktest::le32(state->load + body);

    ktest::line<192> line;
    line.put("KTEST");
    line.field(" r0=", state->r0);
    line.field(" r1=", state->r1);
    line.field(" r2=", state->r2);
    line.field(" cpsr=", state->cpsr);
    line.field(" sctlr=", state->sctlr);
    if ((state->cpsr & MODE_MASK) == MODE_HYP)
        line.field(" hsctlr=", state->hsctlr);
    else
        line.put(" hsctlr=-");
    line.field(" load=", state->load);
    if (state->r2 != 0 && (state->r2 & 3) == 0) {
        // Big-endian view of the first word, as device-tree headers are stored.
        uint32_t first = *reinterpret_cast<const volatile uint32_t *>(uintptr_t(state->r2));
        line.field(" dtmagic=", byte_swap(first));
    } else {
        line.put(" dtmagic=-");
    }
    line.put(checksum_ok ? " checksum=ok\n" : " checksum=bad\n");
    line.emit();
    if (state->counter_kind == COUNTER_CNTVCT || state->counter_kind == COUNTER_SYS24) {
        line.put(state->counter_kind == COUNTER_CNTVCT ? "KTEST counter=cntvct" : "KTEST counter=sys24mhz");
        line.field(" hi=", state->counter_hi);
        line.field(" lo=", state->counter_lo);
        line.put("\n");
        line.emit();
    }
    const bool uefi_ok = report_uefi_facts(state->r2, state->cpsr, state->load, state->size);
    line.put("KTEST done\n");
    line.emit();

    const bool good = checksum_ok && uefi_ok;
    semihost_call(SYS_EXIT, good ? ADP_STOPPED_APPLICATION_EXIT : ADP_STOPPED_RUNTIME_ERROR_UNKNOWN);
    for (;;) {
    }
}
