// A whole UEFI boot with a TPM, a LoadFile2 initrd and a "dtb=" tree on the
// image's volume, with the k-th firmware call failing (protocol members
// included), for every k until the boot runs past its last call. Each run
// must close every file handle, free every converted device path and every
// measurement event, keep the initrd exactly when its record is installed,
// and either hand off or fail with an error line.
#include <gtest/gtest.h>
#include <libfdt.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "sim_files.h"
#include "sim_firmware.h"
#include "sim_tcg2.h"
#include "stub_fixture.h"
#include "uefi/cpu_mode.h"
#include "uefi/cpu_regs.h"
#include "uefi/file_loading.h"
#include "uefi/firmware_entry.h"
#include "uefi/globals.h"

namespace {

using stub_fixture::reset_stub_state;
using sim::Bytes;
using sim::PAGE;
constexpr uint64_t MiB = 1 << 20;
const char CMDLINE[] = "console=ttyAMA0 dtb=\\boot/board.dtb";
const sim::Algorithms ALGS = {{sim::TPM_ALG_SHA256, 32}};
constexpr uint32_t INITRD_BYTES = 5 * 4096 + 17;

Bytes board_tree() {
    Bytes t(2048);
    fdt_create_empty_tree(t.data(), int(t.size()));
    fdt_setprop_string(t.data(), 0, "model", "board from dtb=");
    fdt_pack(t.data());
    t.resize(fdt_totalsize(t.data()));
    return t;
}

struct Boot {
    sim::Firmware fw;
    sim::Volume volume{fw};
    sim::PathText text{fw};
    sim::InitrdMedia media{fw, Bytes(INITRD_BYTES, 0x5a)};
    sim::Tcg2 tpm{fw};
    Bytes log;

    explicit Boot(uint32_t k) {
        reset_stub_state();
        fw.add_ram(0x40000000, 64 * MiB, EfiConventionalMemory, EFI_MEMORY_WB, false);
        fw.add_ram(0x44000000, 2 * MiB, EfiRuntimeServicesCode, EFI_MEMORY_RUNTIME | EFI_MEMORY_WB, false);
        fw.add_ram(0x50000000, 4 * MiB);  // below the initrd's ceiling
        fw.add_ram(0x80000000, 8 * MiB);
        fw.loaded_image()->DeviceHandle = volume.handle;
        fw.set_load_options(sim::utf8_to_utf16(CMDLINE));
        volume.files[u"boot\\board.dtb"] = {board_tree()};
        log = sim::spec_id_event(ALGS);
        Bytes e = sim::pcr_event2(0, 8, ALGS, Bytes(10, 1));
        size_t last = log.size();
        log.insert(log.end(), e.begin(), e.end());
        tpm.log[2] = {true, log, int64_t(last)};
        if (k) fw.fail_at_call(k, EFI_DEVICE_ERROR);
    }
    ~Boot() { reset_stub_state(); }
};

bool has_line(const sim::Firmware &fw, const std::string &line) {
    for (auto &l : fw.console_lines())
        if (l == line) return true;
    return false;
}

std::string check(Boot &b, const sim::BootResult &r, bool fault_in_a_free) {
    sim::Firmware &fw = b.fw;
    if (!fw.violations.empty()) return "violation: " + fw.violations[0];
    if (!fw.pool_overruns().empty()) return fw.pool_overruns()[0];
    if (b.volume.open_handles() != 0) return "file handle left open";

    std::set<uint32_t> tables;
    for (auto &t : fw.tables()) {
        uint32_t p = uint32_t(uintptr_t(t.VendorTable));
        if (!fw.pools_left().count(p)) return "installed table " + sim::guid_text(t.VendorGuid) + " points to freed memory";
        tables.insert(p);
    }
    for (auto &p : fw.pools_left()) {
        if (tables.count(p.first)) continue;
        if (p.second.type == EfiBootServicesData && !fault_in_a_free) return "converted device path not freed";
        if ((p.second.size == 26 + 13 || p.second.size == 26 + 26) && !fault_in_a_free)
            return "measurement event not freed";
    }

    // The initrd pages stay exactly when the record is installed.
    auto *record = static_cast<const uint32_t *>(fw.table(KOVRA_EFI_INITRD_MEDIA_GUID));
    uint32_t initrd_allocations = 0;
    for (auto &a : fw.pages_left())
        if (a.second.pages == (INITRD_BYTES + PAGE - 1) / PAGE) ++initrd_allocations;
    if (record) {
        if (record[1] != INITRD_BYTES || !fw.pages_left().count(record[0])) return "initrd record without its pages";
        if (memcmp(reinterpret_cast<const void *>(uintptr_t(record[0])), b.media.data.data(), INITRD_BYTES) != 0)
            return "initrd bytes differ";
    } else if (initrd_allocations && !fault_in_a_free) {
        return "initrd pages without a record";
    }

    if (r.handed_off) {
        // The "dtb=" tree is used unless the Secure Boot state could not be read.
        const void *tree = reinterpret_cast<const void *>(uintptr_t(r.devtree));
        const void *model = fdt_getprop(tree, 0, "model", nullptr);
        const bool dtb_kept = model && strcmp(static_cast<const char *>(model), "board from dtb=") == 0;
        if (!dtb_kept && !has_line(fw, "EFI stub: ERROR: Could not determine UEFI Secure Boot status."))
            return "the dtb= tree was not handed over";
        size_t want = 2 + (record ? 1 : 0) + (dtb_kept ? 1 : 0);  // kernel region, tree, initrd, dtb file
        if (!fault_in_a_free && fw.pages_left().size() != want) return "pages on hand-off: " + fw.ledger_text();
        return "";
    }
    if (!EFI_ERROR(r.status)) return "returned without an error status";
    bool error_line = false;
    for (auto &l : fw.console_lines())
        if (l.rfind("EFI stub: ERROR: ", 0) == 0) error_line = true;
    if (!error_line) return "failed without an error line";
    if (!fault_in_a_free && fw.pages_left().size() != (record ? 1u : 0u)) return "pages left: " + fw.ledger_text();
    return "";
}

sim::BootResult run(Boot &b) {
    return sim::run_boot([&] { return firmware_entry(b.fw.image_handle(), b.fw.systab()); });
}

TEST(ServicesBootFaults, EveryCallFailing) {
    uint32_t total = 0;
    {
        Boot clean(0);
        sim::BootResult r = run(clean);
        ASSERT_TRUE(r.handed_off) << clean.fw.console_utf8();
        EXPECT_EQ(check(clean, r, false), "");
        EXPECT_TRUE(has_line(clean.fw, "EFI stub: Measured initrd data into PCR 9")) << clean.fw.console_utf8();
        EXPECT_TRUE(has_line(clean.fw, "EFI stub: Using DTB from command line")) << clean.fw.console_utf8();
        EXPECT_NE(clean.fw.table(KOVRA_EVENT_LOG_TABLE_GUID), nullptr);
        EXPECT_EQ(clean.tpm.measured.size(), 2u);  // the load options, the initrd
        total = clean.fw.call_count();
    }
    ASSERT_GT(total, 40u);
    uint32_t failed = 0;
    for (uint32_t k = 1; k <= total + 1; ++k) {
        Boot b(k);
        sim::BootResult r = run(b);
        bool fired = b.fw.call_count() >= k;
        sim::Svc call = fired ? b.fw.calls[k - 1] : sim::Svc::Count;
        std::string member;
        if (call == sim::Svc::Protocol) {
            // The k-th call's member: count the protocol calls up to it.
            uint32_t n = 0;
            for (uint32_t i = 0; i < k; ++i) n += b.fw.calls[i] == sim::Svc::Protocol;
            member = b.fw.protocol_calls[n - 1];
        }
        bool in_free = call == sim::Svc::FreePages || call == sim::Svc::FreePool;
        std::string problem = check(b, r, in_free);
        if (!fired && !r.handed_off) problem = "boot failed with no fault";
        EXPECT_EQ(problem, "") << "k=" << k << " " << (fired ? sim::svc_name(call) : "(none)") << " " << member << "\n"
                               << b.fw.console_utf8();
        if (!r.handed_off) ++failed;
        if (!fired) break;
    }
    EXPECT_GT(failed, 5u);
}

}  // namespace
