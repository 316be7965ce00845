// A whole UEFI boot through firmware_entry with one firmware call failing:
// the k-th call, for every k from 1 until the boot runs past its last call.
// Each run either hands off with exactly what the kernel keeps, or returns
// an error status with a message and leaves only what a failed boot keeps:
// the command line, and pool blocks that are installed configuration tables.
#include <gtest/gtest.h>
#include <libfdt.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "sim_firmware.h"
#include "stub_fixture.h"
#include "uefi/cpu_mode.h"
#include "uefi/cpu_regs.h"
#include "uefi/firmware_entry.h"
#include "uefi/globals.h"
#include "uefi/memory.h"

namespace {

using stub_fixture::reset_stub_state;
using sim::PAGE;
constexpr uint64_t MiB = 1 << 20;
const char CMDLINE[] = "console=ttyAMA0 root=/dev/vda";
const char CMDLINE_NOVAMAP[] = "console=ttyAMA0 efi=novamap";

std::vector<uint8_t> firmware_tree() {
    std::vector<uint8_t> t(4096);
    fdt_create_empty_tree(t.data(), int(t.size()));
    int chosen = fdt_add_subnode(t.data(), 0, "chosen");
    fdt_setprop_string(t.data(), chosen, "stdout-path", "/pl011@9000000");
    fdt_add_mem_rsv(t.data(), 0x48000000, 0x1000);
    return t;
}

struct Run {
    uint32_t k = 0;
    sim::Svc failed_call{};
    bool fired = false;
    sim::BootResult result;
    std::string problem;  // empty when the run ended as it must
};

class FullBoot {
  public:
    explicit FullBoot(uint32_t k, EFI_STATUS status, const char *options = CMDLINE) : cmdline(options) {
        reset_stub_state();
        fw.descriptor_size = 48;
        fw.add_ram(0x40000000, 64 * MiB, EfiConventionalMemory, EFI_MEMORY_WB, false);
        fw.add_ram(0x44000000, 2 * MiB, EfiRuntimeServicesCode, EFI_MEMORY_RUNTIME | EFI_MEMORY_WB, false);
        fw.add_ram(0x44200000, 64 * PAGE, EfiRuntimeServicesData, EFI_MEMORY_RUNTIME | EFI_MEMORY_WB, false);
        fw.add_ram(0x80000000, 8 * MiB);
        tree = firmware_tree();
        fw.install_table(EFI_DTB_TABLE_GUID, tree.data());
        fw.set_load_options(sim::utf8_to_utf16(options));
        if (k) fw.fail_at_call(k, status);
    }
    ~FullBoot() { reset_stub_state(); }

    sim::BootResult boot() {
        return sim::run_boot([&] { return firmware_entry(fw.image_handle(), fw.systab()); });
    }

    std::string cmdline;
    sim::Firmware fw;
    std::vector<uint8_t> tree;
};

// Whether the stub's page allocations cover [addr, addr + pages).
bool kept(const sim::Firmware &fw, uint64_t addr, uint64_t pages) {
    uint64_t end = addr + pages * PAGE;
    for (auto &a : fw.pages_left()) {
        uint64_t a_end = a.first + a.second.pages * PAGE;
        if (a.first <= addr && addr < a_end) addr = a_end;
    }
    return addr >= end;
}

bool is_cmdline(const std::string &line, uint32_t addr, const sim::PoolAlloc &a) {
    return a.type == EfiLoaderData && a.size > line.size() &&
           memcmp(reinterpret_cast<const void *>(uintptr_t(addr)), line.c_str(), line.size() + 1) == 0;
}

// What a run left, against what it may leave. Returns a description of the
// first problem, or "".
bool has_line(const sim::Firmware &fw, const std::string &line) {
    for (auto &l : fw.console_lines())
        if (l == line) return true;
    return false;
}

// The status a failed boot returns: the hand-over's EFI_LOAD_ERROR (or the
// status of its runtime-map pool), the placement's (EFI_LOAD_ERROR from a
// failed map probe, EFI_NOT_FOUND when no pages could be had, or the
// firmware's), else the failing service's own or EFI_OUT_OF_RESOURCES.
bool status_as_the_parts_say(const sim::Firmware &fw, EFI_STATUS status, EFI_STATUS injected) {
    if (has_line(fw, "EFI stub: ERROR: Failed to update FDT and exit boot services"))
        return status == EFI_LOAD_ERROR ||
               (status == injected && has_line(fw, "EFI stub: ERROR: Unable to retrieve UEFI memory map."));
    if (has_line(fw, "EFI stub: ERROR: Failed to relocate kernel"))
        return status == EFI_LOAD_ERROR || status == EFI_NOT_FOUND || status == injected;
    return status == injected || status == EFI_OUT_OF_RESOURCES;
}

std::string check(FullBoot &b, const sim::BootResult &r, bool fault_in_a_free, EFI_STATUS injected) {
    sim::Firmware &fw = b.fw;
    if (!fw.violations.empty()) return "violation: " + fw.violations[0];
    if (!fw.pool_overruns().empty()) return fw.pool_overruns()[0];

    std::set<uint32_t> tables;
    for (auto &t : fw.tables()) {
        uint32_t p = uint32_t(uintptr_t(t.VendorTable));
        if (t.VendorTable == b.tree.data()) continue;
        if (!fw.pools_left().count(p)) return "installed table " + sim::guid_text(t.VendorGuid) + " points to freed memory";
        tables.insert(p);
    }

    // A reservation list whose install failed stays allocated.
    bool unlisted_reservation = false;
    for (auto &l : fw.console_lines())
        if (l == "EFI stub: ERROR: Failed to install memreserve config table!") unlisted_reservation = true;

    uint32_t cmdlines = 0;
    uint32_t others = 0;
    for (auto &p : fw.pools_left()) {
        if (tables.count(p.first)) continue;
        if (is_cmdline(b.cmdline, p.first, p.second)) {
            ++cmdlines;
            continue;
        }
        if (unlisted_reservation && p.second.size == 16 && p.second.type == EfiLoaderData) {
            unlisted_reservation = false;
            continue;
        }
        ++others;
    }

    if (r.handed_off) {
        if (!fw.boot_services_exited) return "handed off under boot services";
        if (r.output != 0x40008000) return "wrong output address";
        // Kept: kernel region and new tree; cmdline; runtime map; tables
        // (CPU-mode record, reservation list, published map).
        const void *tree = reinterpret_cast<const void *>(uintptr_t(r.devtree));
        if (fdt_check_header(tree) != 0 || fdt_totalsize(tree) != r.devtree_size) return "bad tree handed off";
        if (!kept(fw, 0x40003000, 8192)) return "kernel region not kept";
        if (!kept(fw, r.devtree, 512)) return "new tree not kept";
        if (!fw.table(KOVRA_MEMMAP_TABLE_GUID)) return "no published memory map";
        if (!fault_in_a_free && fw.pages_left().size() != 2) return "pages leaked: " + fw.ledger_text();
        uint32_t virt_maps = skip_virtual_map ? 0 : 1;
        if (cmdlines != 1) return "command line not kept";
        if (!fault_in_a_free && others != virt_maps) return "pool leaked: " + fw.ledger_text();
        return "";
    }

    if (!EFI_ERROR(r.status)) return "returned without an error status";
    if (!status_as_the_parts_say(fw, r.status, injected)) return "unexpected status";
    if (fw.boot_services_exited) return "returned after boot services were left";
    bool error_line = false;
    for (auto &l : fw.console_lines())
        if (l.rfind("EFI stub: ERROR: ", 0) == 0) error_line = true;
    if (!error_line) return "failed without an error line";
    if (!fault_in_a_free && !fw.pages_left().empty()) return "pages left after a failed boot: " + fw.ledger_text();
    if (cmdlines > 1) return "two command lines";
    // The command line stays allocated on a failed boot, except when its
    // options could not be parsed.
    if (cmdlines && has_line(fw, "EFI stub: ERROR: Failed to parse options")) return "command line leaked";
    if (!fault_in_a_free && others != 0) return "pool leaked: " + fw.ledger_text();
    return "";
}

std::vector<Run> sweep(EFI_STATUS status, const char *options, uint32_t *calls_of_a_clean_boot) {
    uint32_t total = 0;
    {
        FullBoot clean(0, status, options);
        sim::BootResult r = clean.boot();
        EXPECT_TRUE(r.handed_off) << clean.fw.console_utf8();
        EXPECT_EQ(check(clean, r, false, 0), "");
        total = clean.fw.call_count();
    }
    *calls_of_a_clean_boot = total;
    std::vector<Run> runs;
    for (uint32_t k = 1; k <= total + 1; ++k) {
        FullBoot b(k, status, options);
        Run run;
        run.k = k;
        run.result = b.boot();
        bool fired = b.fw.call_count() >= k;
        run.fired = fired;
        if (fired) run.failed_call = b.fw.calls[k - 1];
        bool in_free = fired && (run.failed_call == sim::Svc::FreePages || run.failed_call == sim::Svc::FreePool);
        run.problem = check(b, run.result, in_free, status);
        if (!fired && !run.result.handed_off) run.problem = "boot failed with no fault";
        runs.push_back(run);
        if (!fired) break;  // ran past its last call: done
    }
    return runs;
}

std::string describe(const std::vector<Run> &runs) {
    std::string s;
    for (const Run &r : runs) {
        char line[200];
        snprintf(line, sizeof line, "k=%u %s -> %s 0x%x %s\n", r.k, r.fired ? sim::svc_name(r.failed_call) : "(none)",
                 r.result.handed_off ? "handed off" : "returned", unsigned(r.result.status), r.problem.c_str());
        s += line;
    }
    return s;
}

void expect_sweep(EFI_STATUS status, const char *options = CMDLINE) {
    uint32_t total = 0;
    std::vector<Run> runs = sweep(status, options, &total);
    ASSERT_GT(total, 20u);
    ASSERT_EQ(runs.size(), total + 1) << describe(runs);
    EXPECT_TRUE(runs.back().result.handed_off);
    uint32_t failed = 0;
    for (const Run &r : runs) {
        EXPECT_EQ(r.problem, "") << "k=" << r.k << " (" << sim::svc_name(r.failed_call) << ")\n" << describe(runs);
        if (!r.result.handed_off) ++failed;
    }
    EXPECT_GT(failed, 10u) << describe(runs);
}

TEST(FullBootFaults, EveryCallFailingWithDeviceError) { expect_sweep(EFI_DEVICE_ERROR); }

// EFI_INVALID_PARAMETER is also the stale-key answer of ExitBootServices:
// a fault there takes the one retry, which succeeds.
TEST(FullBootFaults, EveryCallFailingWithInvalidParameter) { expect_sweep(EFI_INVALID_PARAMETER); }

// Without the virtual map: no runtime-map buffer, no SetVirtualAddressMap.
TEST(FullBootFaults, EveryCallFailingWithoutVirtualMap) { expect_sweep(EFI_DEVICE_ERROR, CMDLINE_NOVAMAP); }

TEST(FullBootFaults, MapThatChangesAtTheFirstExitIsRefilled) {
    FullBoot b(0, 0);
    int exits = 0;
    b.fw.exit_boot_services_hook = [&] {
        if (exits++ == 0) b.fw.firmware_allocate(2);
    };
    sim::BootResult r = b.boot();
    ASSERT_TRUE(r.handed_off) << b.fw.console_utf8();
    EXPECT_EQ(b.fw.exit_keys.size(), 2u);
    EXPECT_EQ(check(b, r, false, 0), "");
    auto *snap = static_cast<memmap_snapshot *>(b.fw.table(KOVRA_MEMMAP_TABLE_GUID));
    ASSERT_NE(snap, nullptr);
    EXPECT_EQ(snap->key, b.fw.map_key());
    EXPECT_EQ(snap->map_bytes, b.fw.descriptors().size() * 48);
}

TEST(FullBootFaults, StatusesOfTheEarlySteps) {
    struct Row {
        sim::Svc svc;
        uint32_t nth;
        EFI_STATUS status;
        const char *line;
    } rows[] = {
        {sim::Svc::HandleProtocol, 1, EFI_DEVICE_ERROR, "EFI stub: ERROR: Failed to get loaded image protocol"},
        {sim::Svc::GetMemoryMap, 1, EFI_LOAD_ERROR, "EFI stub: ERROR: Failed to relocate kernel"},
        {sim::Svc::AllocatePages, 1, EFI_NOT_FOUND, "EFI stub: ERROR: Failed to relocate kernel"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(sim::svc_name(row.svc));
        FullBoot b(0, 0);
        b.fw.fail_service(row.svc, row.nth, EFI_DEVICE_ERROR);
        sim::BootResult r = b.boot();
        EXPECT_FALSE(r.handed_off);
        EXPECT_EQ(r.status, row.status);
        ASSERT_FALSE(b.fw.console_lines().empty());
        EXPECT_EQ(b.fw.console_lines().back(), row.line);
        EXPECT_TRUE(b.fw.pages_left().empty());
    }
}

}  // namespace
