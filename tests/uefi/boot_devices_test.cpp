// A whole UEFI boot through firmware_entry on a firmware with a graphics
// output, an RNG and a PCI bridge with a device behind it, asked for a mode
// switch and the PCI DMA stop; then the same boot with the k-th firmware call
// failing, for every k. Graphics and the seed never end the boot; a failed
// boot withdraws the screen record; no working buffer is ever left behind.
#include <gtest/gtest.h>
#include <libfdt.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "sim_firmware.h"
#include "sim_graphics.h"
#include "sim_pci.h"
#include "sim_rng.h"
#include "stub_fixture.h"
#include "uefi/cpu_mode.h"
#include "uefi/cpu_regs.h"
#include "uefi/firmware_entry.h"
#include "uefi/globals.h"
#include "uefi/graphics.h"
#include "uefi/pci_dma.h"
#include "uefi/random_seed.h"

namespace {

using stub_fixture::reset_stub_state;
using sim::PAGE;
constexpr uint64_t MiB = 1 << 20;
const char OPTIONS[] = "video=efifb:1024x768 efi=disable_early_pci_dma";

struct DeviceBoot {
    explicit DeviceBoot(uint32_t k) {
        reset_stub_state();
        fw.add_ram(0x40000000, 64 * MiB, EfiConventionalMemory, EFI_MEMORY_WB, false);
        fw.add_ram(0x44000000, 2 * MiB, EfiRuntimeServicesCode, EFI_MEMORY_RUNTIME | EFI_MEMORY_WB, false);
        fw.add_ram(0x80000000, 8 * MiB);
        tree.resize(4096);
        fdt_create_empty_tree(tree.data(), int(tree.size()));
        fw.install_table(EFI_DTB_TABLE_GUID, tree.data());
        fw.set_load_options(sim::utf8_to_utf16(OPTIONS));
        gop.emplace(fw, std::vector<sim::GopMode>{{800, 600, PixelBlueGreenRedReserved8BitPerColor},
                                                  {1024, 768, PixelBlueGreenRedReserved8BitPerColor}},
                    0, true, 0x50000000);
        rng.emplace(fw);
        pci.emplace(fw);
        bridge = &pci->add(0, PCI_CLASS_P2P_BRIDGE, 0x0007);
        device = &pci->add(1, 0x0200, 0x0006);
        fw.exit_boot_services_hook = [this] {
            if (writes_at_exit < 0) writes_at_exit = int(bridge->writes.size());
        };
        if (k) fw.fail_at_call(k, EFI_DEVICE_ERROR);
    }
    ~DeviceBoot() {
        pci.reset();
        rng.reset();
        gop.reset();
        reset_stub_state();
    }

    sim::BootResult boot() {
        return sim::run_boot([&] { return firmware_entry(fw.image_handle(), fw.systab()); });
    }

    sim::Firmware fw;
    std::vector<uint8_t> tree;
    std::optional<sim::Gop> gop;
    std::optional<sim::Rng> rng;
    std::optional<sim::PciBus> pci;
    sim::PciDevice *bridge = nullptr;
    sim::PciDevice *device = nullptr;
    int writes_at_exit = -1;
};

bool installed(const sim::Firmware &fw, uint32_t addr) {
    for (auto &t : fw.tables())
        if (uint32_t(uintptr_t(t.VendorTable)) == addr) return true;
    return false;
}

// What a run left of the three services. Returns the first problem or "".
std::string check(DeviceBoot &b, const sim::BootResult &r, bool fault_in_a_free) {
    sim::Firmware &fw = b.fw;
    if (!fw.violations.empty()) return "violation: " + fw.violations[0];
    if (!fw.pool_overruns().empty()) return fw.pool_overruns()[0];
    if (!b.pci->violations.empty()) return "PCI: " + b.pci->violations[0];
    for (auto &p : fw.pools_left()) {
        // QueryMode's copies are freed at once; 64-byte reclaim blocks are
        // screen records, which live only as installed tables.
        if (p.second.type == EfiBootServicesData && !fault_in_a_free) return "mode information leaked";
        if (p.second.type == EfiACPIReclaimMemory && p.second.size == DISPLAY_RECORD_BYTES &&
            !installed(fw, p.first) && !fault_in_a_free)
            return "screen record leaked";
    }
    auto *record = static_cast<const display_record *>(fw.table(KOVRA_DISPLAY_TABLE_GUID));
    auto *seed = static_cast<const seed_table *>(fw.table(KOVRA_SEED_TABLE_GUID));
    if (seed && (seed->seed_length != FRESH_SEED_BYTES || !fw.pools_left().count(uint32_t(uintptr_t(seed)))))
        return "bad seed table";
    if (!r.handed_off) {
        if (record) return "screen record left installed by a failed boot";
        return "";
    }
    if (record) {
        if (!(record->capabilities & DISPLAY_CAP_FILLED)) return "screen record installed unfilled";
        // The new mode, or the old one when the search failed and said so.
        bool said = false;
        for (auto &l : fw.console_lines())
            said = said || l == "EFI stub: ERROR: Couldn't find requested mode";
        if (record->width != (said ? 800 : 1024)) return "screen record of the wrong mode";
        if (said != (b.gop->sets.empty())) return "mode switched after a failed search";
    }
    // The stop ran before the last exit, unless a fault ended it early.
    if (b.writes_at_exit != int(b.bridge->writes.size())) return "bridge written after ExitBootServices";
    return "";
}

TEST(BootDevices, CleanBootSwitchesModeFillsSeedAndStopsBridgeDma) {
    DeviceBoot b(0);
    sim::BootResult r = b.boot();
    ASSERT_TRUE(r.handed_off) << b.fw.console_utf8();
    EXPECT_EQ(check(b, r, false), "");
    EXPECT_EQ(b.gop->sets, std::vector<uint32_t>{1});
    auto *record = static_cast<const display_record *>(b.fw.table(KOVRA_DISPLAY_TABLE_GUID));
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->base_low, 0x50000000u);
    EXPECT_EQ(record->line_bytes, 4096);
    auto *seed = static_cast<const seed_table *>(b.fw.table(KOVRA_SEED_TABLE_GUID));
    ASSERT_NE(seed, nullptr);
    EXPECT_EQ(seed->seed_length, 32u);
    EXPECT_EQ(b.bridge->writes, std::vector<uint16_t>{0x0003});
    EXPECT_EQ(b.writes_at_exit, 1);
    EXPECT_EQ(b.pci->disconnected, std::vector<EFI_HANDLE>{b.device->handle});
    for (auto &l : b.fw.console_lines()) EXPECT_EQ(l.find("ERROR"), std::string::npos) << l;
}

TEST(BootDevices, EveryCallFailing) {
    uint32_t total = 0;
    {
        DeviceBoot clean(0);
        ASSERT_TRUE(clean.boot().handed_off);
        total = clean.fw.call_count();
    }
    uint32_t failed_boots = 0, boots_without_record = 0;
    for (uint32_t k = 1; k <= total; ++k) {
        DeviceBoot b(k);
        sim::BootResult r = b.boot();
        ASSERT_GE(b.fw.call_count(), k);
        sim::Svc svc = b.fw.calls[k - 1];
        bool in_free = svc == sim::Svc::FreePool || svc == sim::Svc::FreePages;
        EXPECT_EQ(check(b, r, in_free), "") << "k=" << k << " " << sim::svc_name(svc) << "\n"
                                            << b.fw.console_utf8() << b.fw.ledger_text();
        if (!r.handed_off) ++failed_boots;
        if (r.handed_off && !b.fw.table(KOVRA_DISPLAY_TABLE_GUID)) ++boots_without_record;
    }
    EXPECT_GT(failed_boots, 10u);
    // Faults in the graphics step lose the record, not the boot.
    EXPECT_GT(boots_without_record, 2u);
}

}  // namespace
