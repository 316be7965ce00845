// Bare-metal checks of the start-up's page-table fill and the ARMv7
// by-address clean, run on an emulated core. Results go out through
// semihosting; the exit status is 0 only when every check passed.
#include <stddef.h>
#include <stdint.h>

extern "C" {
uint32_t semihost_call(uint32_t op, const void *arg);
uint32_t harness_build_table(uint32_t routine, uint32_t output, uint32_t flags);
void harness_flush_v7(uint32_t start, uint32_t end, uint32_t output_value);
void harness_case_mark(uint32_t n);
uint32_t harness_table_routine();
int harness_main();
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
void check_table(const char *name, uint32_t routine, uint32_t output, uint32_t flags,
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

#if HARNESS_VIRT
uint32_t read_sctlr() {
    uint32_t v;
    asm volatile("mrc p15, 0, %0, c1, c0, 0" : "=r"(v));
    return v;
}

void write_sctlr(uint32_t v) { asm volatile("mcr p15, 0, %0, c1, c0, 0" : : "r"(v)); }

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
    uint32_t n = 0;
    for (const CleanCase &c : kCleanCases) {
        harness_case_mark(++n);
        harness_flush_v7(c.start, c.end, c.output_value);
    }
    harness_case_mark(0);
    result(true, "clean v7: every range returned");

    write_sctlr(read_sctlr() & ~(1u << 5));
    harness_flush_v7(0x80008000, 0x80009000, 0x80008001);
    result((read_sctlr() & (1u << 5)) != 0, "clean v7 with caches off: CP15BEN set again");
#else
    const Range r[] = {{0x000, 0x0ff}, {own, own + 1}};
    check_table("table: output 0x8000", routine, 0x8000, 0x1e, r, 2);
#endif
    put_dec(passed); put(" passed, "); put_dec(failed); put(" failed\n");
    return failed ? kExitFail : kExitOk;
}
