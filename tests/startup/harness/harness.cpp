// Bare-metal checks of the start-up's page-table fill and the ARMv7
// by-address clean, run on an emulated core. Results go out through
// semihosting; the exit status is 0 only when every check passed.
#include <stddef.h>
#include <stdint.h>

extern "C" {
uint32_t semihost_call(uint32_t op, const void *arg);
uint32_t harness_build_table(uint32_t routine, uint32_t output, uint32_t flags);
int harness_flush_v7(uint32_t start, uint32_t end, uint32_t output_value);
void harness_case_mark(uint32_t n);
uint32_t harness_table_routine();
int harness_main();
#if HARNESS_HYP
void hyp_stub_setup();
int hyp_setup_keeps_r0_r2();
void harness_leave_hyp();
uint32_t harness_hvc(uint32_t op, uint32_t arg, uint32_t *r1_after);
void harness_jump_landing();
extern const uint32_t harness_hyp_vectors[8];
extern const uint32_t hyp_stub_vector_table[8];
extern uint32_t harness_jump_cpsr;
#endif
}

namespace {

constexpr uint32_t kSysWrite0 = 0x04;
constexpr uint32_t kExitOk = 0x20026;
constexpr uint32_t kExitFail = 0x20024;

int passed, failed;

void put(const char *s) { semihost_call(kSysWrite0, s); }

void put_hex(uint32_t v) {
    char buf[11] = {'0', 'x'};
    for (int i = 0; i < 8; ++i) buf[2 + i] = "0123456789abcdef"[(v >> (28 - 4 * i)) & 0xf];
    buf[10] = 0;
    put(buf);
}

void put_dec(uint32_t v) {
    char buf[12];
    int n = 11;
    buf[n] = 0;
    do { buf[--n] = char('0' + v % 10); v /= 10; } while (v);
    put(buf + n);
}

void result(bool ok, const char *name) {
    put(ok ? "ok   " : "FAIL ");
    put(name);
    put("\n");
    (ok ? passed : failed)++;
}

volatile uint32_t *at(uint32_t addr) { return reinterpret_cast<volatile uint32_t *>(addr); }

struct Range { uint32_t first, last; };  // sections, inclusive

// Runs the fill and checks every entry: sections inside one of the ranges
// must be cacheable (base | 0xc00 | flags), all others uncached (base | 0xc12);
// the word just past the table must be left alone.
[[maybe_unused]] void check_table(const char *name, uint32_t routine, uint32_t output, uint32_t flags,
                 const Range *cached, size_t ranges) {
    const uint32_t table = (output - 0x4000) & ~0x3fffu;
    for (uint32_t i = 0; i < 4096; ++i) *at(table + 4 * i) = 0xdeadbeef;
    const uint32_t sentinel_addr = table + 0x4000;
    const uint32_t sentinel = 0x5e471e11;
    *at(sentinel_addr) = sentinel;

    bool ok = true;
    const uint32_t base = harness_build_table(routine, output, flags);
    if (base != table) {
        put("  table base "); put_hex(base); put(", expected "); put_hex(table); put("\n");
        ok = false;
    }
    int shown = 0;
    for (uint32_t i = 0; i < 4096; ++i) {
        bool in = false;
        for (size_t r = 0; r < ranges; ++r) in |= cached[r].first <= i && i <= cached[r].last;
        const uint32_t want = (i << 20) | (in ? 0xc00 | flags : 0xc12);
        const uint32_t got = *at(table + 4 * i);
        if (got != want) {
            if (shown++ < 4) {
                put("  entry "); put_hex(i); put(" = "); put_hex(got); put(", expected "); put_hex(want); put("\n");
            }
            ok = false;
        }
    }
    if (*at(sentinel_addr) != sentinel) {
        put("  word past the table overwritten: "); put_hex(*at(sentinel_addr)); put("\n");
        ok = false;
    }
    result(ok, name);
}

uint32_t code_mb() { return harness_table_routine() >> 20; }

#if HARNESS_VIRT || HARNESS_HYP
uint32_t read_sctlr() {
    uint32_t v;
    asm volatile("mrc p15, 0, %0, c1, c0, 0" : "=r"(v));
    return v;
}

void write_sctlr(uint32_t v) { asm volatile("mcr p15, 0, %0, c1, c0, 0" : : "r"(v)); }
#endif

#if HARNESS_HYP
#define SYSREG(name, op1, crn, crm, op2)                                                   \
    uint32_t read_##name() {                                                               \
        uint32_t v;                                                                        \
        asm volatile("mrc p15, " #op1 ", %0, " #crn ", " #crm ", " #op2 : "=r"(v));      \
        return v;                                                                          \
    }                                                                                      \
    [[maybe_unused]] void write_##name(uint32_t v) {                                       \
        asm volatile("mcr p15, " #op1 ", %0, " #crn ", " #crm ", " #op2 : : "r"(v));     \
    }
SYSREG(midr, 0, c0, c0, 0)
SYSREG(mpidr, 0, c0, c0, 5)
SYSREG(id_pfr1, 0, c0, c1, 1)
SYSREG(hsctlr, 4, c1, c0, 0)
SYSREG(hcr, 4, c1, c1, 0)
SYSREG(hdcr, 4, c1, c1, 1)
SYSREG(hstr, 4, c1, c1, 3)
SYSREG(hvbar, 4, c12, c0, 0)
SYSREG(vpidr, 4, c0, c0, 0)
SYSREG(vmpidr, 4, c0, c0, 5)
SYSREG(icc_hsre, 4, c12, c9, 5)
SYSREG(ich_hcr, 4, c12, c11, 0)

uint32_t mode() {
    uint32_t v;
    asm volatile("mrs %0, cpsr" : "=r"(v));
    return v & 0x1f;
}

uint32_t addr_of(const void *p) { return reinterpret_cast<uint32_t>(p); }

void hyp_checks() {
    if (mode() != 0x1a) {
        result(false, "hyp: harness entered in HYP mode");
        return;
    }
    // state for the stub to reset
    write_hsctlr(read_hsctlr() | (1u << 2) | (1u << 12));
    write_hcr(1u << 13);
    write_hstr(1u << 0);
    write_hdcr(read_hdcr() | (1u << 8));
    write_sctlr((read_sctlr() & ~(1u << 5)) | (1u << 7));
    const bool gic_sysregs = (read_id_pfr1() >> 28) != 0;

    result(hyp_setup_keeps_r0_r2() == 1, "hyp: setup keeps r0-r2");
    result(read_hsctlr() == 0, "hyp: HSCTLR reads 0");
    result(read_hvbar() == addr_of(hyp_stub_vector_table), "hyp: HVBAR = stub table");
    result(read_hcr() == 0 && read_hstr() == 0, "hyp: HCR and HSTR cleared");
    result((read_hdcr() & ~0x1fu) == 0, "hyp: HDCR keeps HPMN only");
    const uint32_t sctlr = read_sctlr();
    result((sctlr & (1u << 5)) && !(sctlr & ((1u << 7) | (1u << 8) | (1u << 19) | (1u << 20))),
           "hyp: SCTLR CP15BEN set, bits 7, 8, WXN, UWXN clear");
    result(read_vpidr() == read_midr() && read_vmpidr() == read_mpidr(), "hyp: VPIDR, VMPIDR = MIDR, MPIDR");
    if (gic_sysregs)
        result((read_icc_hsre() & 1) && read_ich_hcr() == 0, "hyp: GIC system registers: SRE on, ICH_HCR 0");

    harness_leave_hyp();
    result(mode() == 0x13, "svc: left HYP for Supervisor mode");
    write_sctlr(read_sctlr() & ~(1u << 5));
    hyp_stub_setup();
    result((read_sctlr() & (1u << 5)) == 0, "svc: setup outside HYP changes nothing");

    uint32_t r1 = 0;
    result(harness_hvc(2, 0x1234, &r1) == 0x0badca11, "svc: unknown hypercall returns 0x0badca11");
    harness_jump_cpsr = 0;
    result(harness_hvc(1, addr_of(reinterpret_cast<const void *>(&harness_jump_landing)), &r1) == 0x55 &&
               (harness_jump_cpsr & 0x1f) == 0x1a,
           "svc: jump hypercall continues at the target in HYP mode");
    const uint32_t a = addr_of(harness_hyp_vectors);
    const uint32_t r0 = harness_hvc(0, a, &r1);
    result(r0 == 0 && r1 == a, "svc: vector-base hypercall returns r0 = 0, r1 = address");
    result(harness_hvc(7, 0, &r1) == 0x77, "svc: the next hypercall arrives at the new HVBAR + 0x14");
}

#endif

#if HARNESS_VIRT
// Copies the (position-independent) fill routine to the last megabyte.
uint32_t routine_in_last_megabyte() {
    constexpr uint32_t kPlace = 0xfff80000;
    const uint32_t src = harness_table_routine();
    for (uint32_t off = 0; off < 0x100; off += 4) *at(kPlace + off) = *at(src + off);
    return kPlace;  // caches are off and not modelled: no maintenance needed
}

struct CleanCase { uint32_t start, end, output_value; };

// Line addresses each case must clean are checked by a debugger that
// watches the line operation between the marks; here they only have to end.
const CleanCase kCleanCases[] = {
    {0x80008000, 0x80008001, 0x80008000},  // one line
    {0x80008040, 0x80008040, 0x80008000},  // empty
    {0x7fffffc0, 0x80000040, 0x80008000},  // two lines across 2 GiB
    {0x00000000, 0x00000000, 0x80008000},  // empty at 0: must not wrap round
    {0x80008100, 0x80008000, 0x80008000},  // reversed
    {0xffffff80, 0xffffffff, 0x80008000},  // the top two lines, then stop
    {0x80008000, 0x80009000, 0x80008001},  // caches off: no data-cache work
};
#endif

}  // namespace

int harness_main() {
    const uint32_t own = code_mb();
    const uint32_t routine = harness_table_routine();
#if HARNESS_VIRT
    {
        const Range r[] = {{0x800, 0x8ff}, {own, own + 1}};
        check_table("table: output 0x80008000, flags 0x1e", routine, 0x80008000, 0x1e, r, 2);
        check_table("table: output 0x80008000, flags 0x0e", routine, 0x80008000, 0x0e, r, 2);
    }
    {
        const Range r[] = {{0x801, 0x900}, {own, own + 1}};  // window from 0x80040000
        check_table("table: output 0x80048000, window not on a section", routine, 0x80048000, 0x0e, r, 2);
    }
    {
        const Range r[] = {{own, own + 1}};                  // window end wraps: empty
        check_table("table: output 0xf0108000, window wraps", routine, 0xf0108000, 0x0e, r, 1);
    }
    {
        const Range r[] = {{0x800, 0x8ff}, {0xfff, 0xfff}};
        check_table("table: code in the last megabyte", routine_in_last_megabyte(), 0x80008000, 0x1e, r, 2);
    }
    uint32_t n = 0, kept = 0;
    for (const CleanCase &c : kCleanCases) {
        harness_case_mark(++n);
        kept += harness_flush_v7(c.start, c.end, c.output_value) == 1;
    }
    harness_case_mark(0);
    result(kept == n, "clean v7: every range returned with r4-r8 and sp kept");

    write_sctlr(read_sctlr() & ~(1u << 5));
    const bool kept_off = harness_flush_v7(0x80008000, 0x80009000, 0x80008001) == 1;
    result(kept_off && (read_sctlr() & (1u << 5)) != 0,
           "clean v7 with caches off: CP15BEN set again, r4-r8 and sp kept");
#elif HARNESS_HYP
    (void)own;
    (void)routine;
    hyp_checks();
#else
    const Range r[] = {{0x000, 0x0ff}, {own, own + 1}};
    check_table("table: output 0x8000", routine, 0x8000, 0x1e, r, 2);
#endif
    put_dec(passed); put(" passed, "); put_dec(failed); put(" failed\n");
    return failed ? kExitFail : kExitOk;
}
