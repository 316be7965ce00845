// What a kernel started on the UEFI road finds, checked against itself:
//
//   KTEST uefi chosen systab=... mmap-start=... mmap-size=... desc-size=... desc-ver=... memrsv=N
//   KTEST uefi bootargs len=... text=...                 (only with "bootargs")
//   KTEST uefi systab sig=ok|bad tables=N cfg=... cfg-phys=... rt=... rt-sig=ok|bad vmap=...
//   KTEST uefi table guid=... name=... at=...             (one per configuration table)
//   KTEST uefi mmap table=ok|bad|missing capacity=... descs=N runtime=N kernel=... tree=... snapshot=...
//   KTEST uefi rt phys=... virt=... pages=... expect=... ok|bad   (one per runtime descriptor)
//   KTEST uefi memreserve table=ok|bad|missing
//   KTEST uefi cpumode table=ok|missing entry-cpsr=... entry-sctlr=... exit-cpsr=... exit-sctlr=... match=ok|bad
//   KTEST uefi verdict result=ok|bad failed=name,...
//
// The tree at r2 is walked here (no library); pointers of the system table
// are translated through the published map's virtual starts when the
// runtime services were given a virtual map. Only the stack is written.

#include "peek.h"
#include "report.h"
#include "report_devices.h"
#include "report_files.h"

// The compiler clears records with memset; the kernel links no library.
extern "C" void *memset(void *dst, int c, size_t n)
{
    uint8_t *d = static_cast<uint8_t *>(dst);
    for (size_t i = 0; i < n; i++)
        d[i] = uint8_t(c);
    return dst;
}

namespace {

using ktest::guid_bytes;
using ktest::guid_is;
using ktest::le32;

constexpr uint32_t FDT_MAGIC = 0xd00dfeed;
constexpr uint32_t FDT_BEGIN_NODE = 1, FDT_END_NODE = 2, FDT_PROP = 3, FDT_NOP = 4, FDT_END = 9;
constexpr uint32_t MODE_MASK = 0x1f, MODE_SVC = 0x13, MODE_HYP = 0x1a, MODE_SYS = 0x1f;
constexpr uint32_t PSR_IF = 0xc0;
constexpr uint64_t SYSTAB_SIGNATURE = 0x5453595320494249ull;   // "IBI SYST"
constexpr uint64_t RUNTIME_SIGNATURE = 0x56524553544e5552ull;  // "RUNTSERV"
constexpr uint64_t MEMORY_RUNTIME = 1ull << 63;
constexpr uint32_t LOADER_DATA = 2, ACPI_RECLAIM = 9;
constexpr uint64_t RUNTIME_WINDOW = 0x20000000;
constexpr uint64_t ALL_ONES = ~0ull;

uint32_t be32(const uint8_t *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

uint64_t le64(uint32_t addr)
{
    return uint64_t(le32(addr)) | uint64_t(le32(addr + 4)) << 32;
}

bool same(const char *a, const char *b)
{
    while (*a && *a == *b) {
        a++;
        b++;
    }
    return *a == *b;
}

// A property value of /chosen.
struct prop {
    const uint8_t *value = nullptr;
    uint32_t len = 0;
    bool found = false;
};

struct chosen {
    prop bootargs, systab, mmap_start, mmap_size, desc_size, desc_ver;
    uint32_t memrsv = 0;     // entries in the reservation block
    bool tree = false;       // a well-formed tree with /chosen
};

prop *slot_for(chosen &c, const char *name)
{
    if (same(name, "bootargs"))
        return &c.bootargs;
    if (same(name, "kovra,uefi-system-table"))
        return &c.systab;
    if (same(name, "kovra,uefi-mmap-start"))
        return &c.mmap_start;
    if (same(name, "kovra,uefi-mmap-size"))
        return &c.mmap_size;
    if (same(name, "kovra,uefi-mmap-desc-size"))
        return &c.desc_size;
    if (same(name, "kovra,uefi-mmap-desc-ver"))
        return &c.desc_ver;
    return nullptr;
}

// Walks the structure block once; every offset is checked against the sizes
// in the header before it is used.
void read_chosen(uint32_t r2, chosen &out)
{
    if (r2 == 0 || (r2 & 3))
        return;
    const uint8_t *t = reinterpret_cast<const uint8_t *>(uintptr_t(r2));
    if (be32(t) != FDT_MAGIC)
        return;
    const uint32_t total = be32(t + 4), off_struct = be32(t + 8), off_strings = be32(t + 12);
    const uint32_t off_rsv = be32(t + 16), size_strings = be32(t + 32), size_struct = be32(t + 36);
    if (off_struct > total || size_struct > total - off_struct || off_strings > total ||
        size_strings > total - off_strings || off_rsv > total - 16)
        return;
    for (uint32_t at = off_rsv; at + 16 <= total; at += 16) {
        if (be32(t + at) == 0 && be32(t + at + 4) == 0 && be32(t + at + 8) == 0 && be32(t + at + 12) == 0)
            break;
        out.memrsv++;
    }
    const uint8_t *s = t + off_struct;
    uint32_t pos = 0, depth = 0;
    bool in_chosen = false;
    while (pos + 4 <= size_struct) {
        const uint32_t token = be32(s + pos);
        pos += 4;
        if (token == FDT_BEGIN_NODE) {
            const char *name = reinterpret_cast<const char *>(s + pos);
            uint32_t n = 0;
            while (pos + n < size_struct && s[pos + n])
                n++;
            if (pos + n >= size_struct)
                return;
            depth++;
            if (depth == 2 && same(name, "chosen")) {
                in_chosen = true;
                out.tree = true;
            }
            pos = (pos + n + 1 + 3) & ~3u;
        } else if (token == FDT_END_NODE) {
            if (depth == 2)
                in_chosen = false;
            if (depth == 0)
                return;
            depth--;
        } else if (token == FDT_PROP) {
            if (pos + 8 > size_struct)
                return;
            const uint32_t len = be32(s + pos), nameoff = be32(s + pos + 4);
            pos += 8;
            if (len > size_struct - pos || nameoff >= size_strings)
                return;
            if (in_chosen && depth == 2) {
                const char *name = reinterpret_cast<const char *>(t + off_strings + nameoff);
                if (prop *p = slot_for(out, name)) {
                    p->value = s + pos;
                    p->len = len;
                    p->found = true;
                }
            }
            pos = (pos + len + 3) & ~3u;
        } else if (token == FDT_END) {
            return;
        } else if (token != FDT_NOP) {
            return;
        }
    }
}

uint64_t prop_u64(const prop &p)
{
    return uint64_t(be32(p.value)) << 32 | be32(p.value + 4);
}

// The published memory map, walked with its own descriptor size.
struct memmap {
    uint32_t start = 0, size = 0, stride = 0;
    // No division: the kernel links no arithmetic support.
    uint32_t count() const
    {
        uint32_t n = 0;
        for (uint32_t off = 0; stride && off + stride <= size; off += stride)
            n++;
        return n;
    }
    uint32_t at(uint32_t i) const { return start + i * stride; }
    static uint32_t type(uint32_t d) { return le32(d); }
    static uint64_t phys(uint32_t d) { return le64(d + 8); }
    static uint64_t virt(uint32_t d) { return le64(d + 16); }
    static uint64_t pages(uint32_t d) { return le64(d + 24); }
    static uint64_t attr(uint32_t d) { return le64(d + 32); }
    static bool runtime(uint32_t d) { return attr(d) & MEMORY_RUNTIME; }

    // A region of TYPE that holds [addr, addr + len).
    bool covered(uint32_t addr, uint32_t len, uint32_t want) const
    {
        for (uint32_t i = 0; i < count(); i++) {
            const uint32_t d = at(i);
            const uint64_t lo = phys(d), hi = lo + (pages(d) << 12);
            if (type(d) == want && lo <= addr && uint64_t(addr) + len <= hi)
                return true;
        }
        return false;
    }

    // Physical address of a pointer the firmware handed out after it was
    // given the virtual map: the runtime region whose virtual range holds it.
    uint32_t to_phys(uint32_t p, bool virtual_map) const
    {
        if (!virtual_map)
            return p;
        for (uint32_t i = 0; i < count(); i++) {
            const uint32_t d = at(i);
            if (!runtime(d))
                continue;
            const uint64_t v = virt(d), n = pages(d) << 12;
            if (v <= p && p < v + n)
                return uint32_t(phys(d) + (p - v));
        }
        return p;
    }
};

constexpr guid_bytes MEMMAP_GUID = {0x800f683f, 0xd08b, 0x423a, {0xa2, 0x93, 0x96, 0x5c, 0x3c, 0x6f, 0xe2, 0xb4}};
constexpr guid_bytes RESERVATION_GUID = {0x888eb0c6, 0x8ede, 0x4ff5, {0xa8, 0xf0, 0x9a, 0xee, 0x5c, 0xb9, 0x77, 0xc2}};
constexpr guid_bytes CPU_MODE_GUID = {0xef79e4aa, 0x3c3d, 0x4989, {0xb9, 0x02, 0x07, 0xa9, 0x43, 0xe5, 0x50, 0xd2}};
constexpr guid_bytes DTB_GUID = {0xb1b621d5, 0xf19c, 0x41a5, {0x83, 0x0b, 0xd9, 0x15, 0x2c, 0x69, 0xaa, 0xe0}};

template <uint32_t N>
void put_guid(ktest::line<N> &l, uint32_t addr)
{
    const uint8_t *p = reinterpret_cast<const uint8_t *>(uintptr_t(addr));
    const char *hex = "0123456789abcdef";
    // Canonical text order: the first three fields are little-endian.
    for (int i = 0; i < 16; i++) {
        const int at = i < 4 ? 3 - i : i < 6 ? 9 - i : i < 8 ? 13 - i : i;
        if (i == 4 || i == 6 || i == 8 || i == 10)
            l.put_char('-');
        l.put_char(hex[p[at] >> 4]);
        l.put_char(hex[p[at] & 0xf]);
    }
}

struct verdict {
    ktest::line<256> failed;
    bool ok = true;
    void check(bool good, const char *name)
    {
        if (good)
            return;
        if (!ok)
            failed.put_char(',');
        failed.put(name);
        ok = false;
    }
};

// The virtual starts the stub gives runtime regions: from 0x20000000 upwards
// in map order, 2 MiB-aligned for 2 MiB-aligned regions of 2 MiB or more,
// else 64 KiB-aligned, keeping the offset within 64 KiB.
uint64_t next_virtual(uint64_t &cursor, uint64_t phys, uint64_t pages)
{
    const uint64_t span = (pages << 12) + (phys & 0xffff);
    const uint64_t align = (span >= 0x200000 && (phys & 0x1fffff) == 0) ? 0x200000 : 0x10000;
    cursor = (cursor + align - 1) & ~(align - 1);
    const uint64_t v = cursor + (phys & 0xffff);
    cursor += span;
    return v;
}

} // namespace

bool report_uefi_facts(uint32_t r2, uint32_t cpsr, uint32_t load, uint32_t size)
{
    chosen c;
    read_chosen(r2, c);
    if (!c.tree || !c.systab.found)
        return true;   // not the UEFI road

    verdict v;
    ktest::line<256> l;
    const bool props_ok = c.systab.len == 8 && c.mmap_start.found && c.mmap_start.len == 8 &&
                          c.mmap_size.found && c.mmap_size.len == 4 && c.desc_size.found &&
                          c.desc_size.len == 4 && c.desc_ver.found && c.desc_ver.len == 4;
    v.check(props_ok, "chosen-properties");
    if (!props_ok) {
        l.put("KTEST uefi chosen properties=bad\n");
        l.emit();
        l.put("KTEST uefi verdict result=bad failed=chosen-properties\n");
        l.emit();
        return false;
    }
    const uint64_t systab64 = prop_u64(c.systab), start64 = prop_u64(c.mmap_start);
    memmap map;
    map.start = uint32_t(start64);
    map.size = be32(c.mmap_size.value);
    map.stride = be32(c.desc_size.value);
    const uint32_t desc_ver = be32(c.desc_ver.value);
    const uint32_t systab = uint32_t(systab64);

    l.put("KTEST uefi chosen");
    l.put(" systab=");
    l.put_hex64(systab64);
    l.put(" mmap-start=");
    l.put_hex64(start64);
    l.field(" mmap-size=", map.size);
    l.field(" desc-size=", map.stride);
    l.field(" desc-ver=", desc_ver);
    l.field(" memrsv=", c.memrsv);
    l.put("\n");
    l.emit();
    v.check(systab64 >> 32 == 0 && start64 >> 32 == 0, "chosen-above-4g");
    v.check(c.memrsv == 0, "memrsv-not-empty");
    v.check(map.stride >= 40 && (map.stride & 7) == 0 && map.size != 0 &&
                map.count() * map.stride == map.size,
            "mmap-shape");
    if (!v.ok) {
        l.put("KTEST uefi verdict result=bad failed=");
        l.put_n(v.failed.text, v.failed.len);
        l.put("\n");
        l.emit();
        return false;
    }

    if (c.bootargs.found) {
        // The value is a NUL-terminated string; printed as it stands.
        ktest::line<1280> b;
        uint32_t n = 0;
        while (n < c.bootargs.len && c.bootargs.value[n])
            n++;
        v.check(n + 1 == c.bootargs.len, "bootargs-nul");
        b.put("KTEST uefi bootargs len=");
        b.put_hex(n);
        b.put(" text=");
        b.put_n(reinterpret_cast<const char *>(c.bootargs.value), n);
        b.put("\n");
        b.emit();
    }

    // Runtime descriptors: the virtual map's state and each virtual start.
    uint32_t runtime = 0, identity = 0, failed = 0;
    for (uint32_t i = 0; i < map.count(); i++) {
        const uint32_t d = map.at(i);
        if (!memmap::runtime(d))
            continue;
        runtime++;
        if (memmap::virt(d) == memmap::phys(d))
            identity++;
        if (memmap::virt(d) == ALL_ONES)
            failed++;
    }
    const char *vmap = runtime == 0 ? "none" : identity == runtime ? "identity"
                                     : failed == runtime ? "failed" : "virtual";
    const bool virtual_map = identity != runtime && failed != runtime;

    // System table (physical) and what it points to (virtual once mapped).
    const bool sig_ok = le64(systab) == SYSTAB_SIGNATURE;
    v.check(sig_ok, "systab-signature");
    const uint32_t tables = sig_ok ? le32(systab + 64) : 0;
    const uint32_t cfg = sig_ok ? le32(systab + 68) : 0;
    const uint32_t rt = sig_ok ? le32(systab + 56) : 0;
    const uint32_t cfg_phys = map.to_phys(cfg, virtual_map);
    const uint32_t rt_phys = map.to_phys(rt, virtual_map);
    const bool rt_ok = sig_ok && le64(rt_phys) == RUNTIME_SIGNATURE;
    v.check(rt_ok, "runtime-services-signature");
    v.check(tables < 64, "table-count");
    l.put("KTEST uefi systab sig=");
    l.put(sig_ok ? "ok" : "bad");
    l.field(" tables=", tables);
    l.field(" cfg=", cfg);
    l.field(" cfg-phys=", cfg_phys);
    l.field(" rt=", rt);
    l.put(rt_ok ? " rt-sig=ok vmap=" : " rt-sig=bad vmap=");
    l.put(vmap);
    l.put("\n");
    l.emit();

    uint32_t memmap_at = 0, reservation_at = 0, cpu_mode_at = 0;
    for (uint32_t i = 0; i < tables && i < 64; i++) {
        const uint32_t e = cfg_phys + i * 20;
        const uint32_t at = le32(e + 16);
        const char *name = "other";
        if (guid_is(e, MEMMAP_GUID)) {
            name = "memmap";
            memmap_at = at;
        } else if (guid_is(e, RESERVATION_GUID)) {
            name = "memreserve";
            reservation_at = at;
        } else if (guid_is(e, CPU_MODE_GUID)) {
            name = "cpumode";
            cpu_mode_at = at;
        } else if (guid_is(e, DTB_GUID)) {
            name = "dtb";
        }
        l.put("KTEST uefi table guid=");
        put_guid(l, e);
        l.put(" name=");
        l.put(name);
        l.field(" at=", at);
        l.put("\n");
        l.emit();
    }

    report_uefi_devices(cfg_phys, tables, r2);
    report_uefi_files(cfg_phys, tables);

    // The memory-map table is the snapshot the properties describe.
    bool table_ok = false;
    if (memmap_at) {
        table_ok = memmap_at + 24 == map.start && le32(memmap_at) == map.size &&
                   le32(memmap_at + 4) == map.stride && le32(memmap_at + 8) == desc_ver &&
                   le32(memmap_at) <= le32(memmap_at + 16);
    }
    v.check(memmap_at != 0, "memmap-table-missing");
    v.check(memmap_at == 0 || table_ok, "memmap-table-differs");
    const bool kernel_kept = map.covered(load, size, LOADER_DATA);
    const bool tree_kept = map.covered(r2, be32(reinterpret_cast<const uint8_t *>(uintptr_t(r2)) + 4), LOADER_DATA);
    const bool snapshot_kept = memmap_at && map.covered(memmap_at, 24 + map.size, ACPI_RECLAIM);
    v.check(kernel_kept, "kernel-not-loader-data");
    v.check(tree_kept, "tree-not-loader-data");
    v.check(snapshot_kept, "snapshot-not-acpi-reclaim");
    l.put("KTEST uefi mmap table=");
    l.put(memmap_at == 0 ? "missing" : table_ok ? "ok" : "bad");
    l.field(" capacity=", memmap_at ? le32(memmap_at + 16) : 0);
    l.field(" descs=", map.count());
    l.field(" runtime=", runtime);
    l.put(kernel_kept ? " kernel=loader-data" : " kernel=bad");
    l.put(tree_kept ? " tree=loader-data" : " tree=bad");
    l.put(snapshot_kept ? " snapshot=acpi-reclaim\n" : " snapshot=bad\n");
    l.emit();

    uint64_t cursor = RUNTIME_WINDOW;
    bool rt_all_ok = true;
    for (uint32_t i = 0; i < map.count(); i++) {
        const uint32_t d = map.at(i);
        if (!memmap::runtime(d))
            continue;
        const uint64_t phys = memmap::phys(d), virt = memmap::virt(d), pages = memmap::pages(d);
        uint64_t expect = next_virtual(cursor, phys, pages);
        if (!virtual_map)
            expect = failed == runtime ? ALL_ONES : phys;
        const bool good = virt == expect;
        rt_all_ok = rt_all_ok && good;
        l.put("KTEST uefi rt phys=");
        l.put_hex64(phys);
        l.put(" virt=");
        l.put_hex64(virt);
        l.put(" pages=");
        l.put_hex64(pages);
        l.put(" expect=");
        l.put_hex64(expect);
        l.put(good ? " ok\n" : " bad\n");
        l.emit();
    }
    v.check(rt_all_ok, "runtime-virtual-starts");

    // The memory-reservation table: an empty list.
    bool rsv_ok = false;
    if (reservation_at)
        rsv_ok = le32(reservation_at) == 0 && le32(reservation_at + 4) == 0 && le64(reservation_at + 8) == 0;
    v.check(rsv_ok, "memreserve-table");
    l.put("KTEST uefi memreserve table=");
    l.put(reservation_at == 0 ? "missing\n" : rsv_ok ? "ok\n" : "bad\n");
    l.emit();

    // The CPU-mode record against the mode the kernel was entered in: HYP
    // exactly when the stub left boot services in HYP; otherwise the mode and
    // the IRQ/FIQ masks the firmware left.
    l.put("KTEST uefi cpumode table=");
    if (cpu_mode_at) {
        const uint32_t entry_cpsr = le32(cpu_mode_at), entry_ctl = le32(cpu_mode_at + 4);
        const uint32_t exit_cpsr = le32(cpu_mode_at + 8), exit_ctl = le32(cpu_mode_at + 12);
        const bool exit_hyp = (exit_cpsr & MODE_MASK) == MODE_HYP;
        const bool kernel_hyp = (cpsr & MODE_MASK) == MODE_HYP;
        bool match = exit_hyp == kernel_hyp && ((entry_cpsr & MODE_MASK) == MODE_HYP) == exit_hyp;
        // System mode has no SPSR for the start-up's record: it goes on in
        // Supervisor mode.
        uint32_t exit_mode = exit_cpsr & MODE_MASK;
        if (exit_mode == MODE_SYS)
            exit_mode = MODE_SVC;
        if (!exit_hyp)
            match = match && (cpsr & MODE_MASK) == exit_mode && (cpsr & PSR_IF) == (exit_cpsr & PSR_IF);
        v.check(match, "cpu-mode");
        l.put("ok");
        l.field(" entry-cpsr=", entry_cpsr);
        l.field(" entry-sctlr=", entry_ctl);
        l.field(" exit-cpsr=", exit_cpsr);
        l.field(" exit-sctlr=", exit_ctl);
        l.put(match ? " match=ok\n" : " match=bad\n");
    } else {
        v.check(false, "cpumode-table-missing");
        l.put("missing\n");
    }
    l.emit();

    l.put("KTEST uefi verdict result=");
    l.put(v.ok ? "ok" : "bad failed=");
    l.put_n(v.failed.text, v.failed.len);
    l.put("\n");
    l.emit();
    return v.ok;
}
