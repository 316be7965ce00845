// The PE entry point, the load-option fetch and the boot sequence against
// the simulated firmware: every failure row with its message lines and
// status, what stays allocated, and the CPU-mode record.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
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

constexpr uint64_t MiB = 1024 * 1024;
constexpr uint32_t KERNEL_RAM = 0x40000000;  // unbacked: the kernel region goes here
constexpr uint32_t WORK_RAM = 0x80000000;    // backed: the new tree and other pages

using stub_fixture::reset_stub_state;
using stub_fixture::INITIAL_REGS;

// The second region has only 8 MiB, too little for the 32 MiB the kernel needs, so the kernel can
// go only to KERNEL_RAM. Tests that check addresses rely on this.
void standard_ram(sim::Firmware &f)
{
    f.add_ram(KERNEL_RAM, 64 * MiB, EfiConventionalMemory, EFI_MEMORY_WB, false);
    f.add_ram(WORK_RAM, 8 * MiB);
}

// A boot that succeeds hands control to the kernel instead of returning, so the result says first
// whether it handed off. The status is of use only when it did not.
sim::BootResult boot(sim::Firmware &f)
{
    return sim::run_boot([&] { return firmware_entry(f.image_handle(), f.systab()); });
}

class Entry : public ::testing::Test {
  protected:
    sim::Firmware fw;

    void SetUp() override
    {
        // The stub keeps its state in globals, so it is reset before each test and again in
        // TearDown; otherwise CPU registers or option flags changed by one test would reach the
        // next.
        reset_stub_state();
        standard_ram(fw);
        fw.set_load_options(u"");
    }
    void TearDown() override
    {
        EXPECT_TRUE(fw.violations.empty()) << fw.ledger_text();
        reset_stub_state();
    }

    // The member hides the free function of the same name, so the call needs the leading ::.
    sim::BootResult boot() { return ::boot(fw); }

    std::vector<std::string> lines() { return fw.console_lines(); }

    // Pool blocks left, by size.
    std::vector<uint32_t> pool_sizes()
    {
        std::vector<uint32_t> v;
        for (auto &p : fw.pools_left())
            v.push_back(p.second.size);
        return v;
    }
    // The ledger is keyed by 32-bit address, so the host pointer is narrowed before the lookup.
    bool pool_left(const void *p) { return fw.pools_left().count(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p))) != 0; }

    // Counts the frees that match both the start and the full length of the kernel region, 8192
    // pages of 4 KiB, or 32 MiB. Callers want exactly 1: 0 would be a leak and 2 a double free.
    uint32_t reserve_pages_freed()
    {
        uint32_t n = 0;
        for (auto &f : fw.free_calls)
            if (f.address == KERNEL_RAM + KERNEL_BASE_LEEWAY && f.pages == 8192)
                ++n;
        return n;
    }
};

const char BOOTING[] = "EFI stub: Booting Kovra Kernel...";
const char ENTERING_SVC_EN[] = "EFI stub: Entering in SVC mode with MMU enabled";

TEST_F(Entry, SuccessfulBootHandsOffWithTheKernelRegionAndTablesKept)
{
    fw.set_load_options(u"console=ttyAMA0 root=/dev/vda");
    sim::BootResult r = boot();
    ASSERT_TRUE(r.handed_off) << fw.console_utf8();
    // Control passes to a fixed offset above the base of the RAM region, not to the start of the
    // allocated pages.
    EXPECT_EQ(KERNEL_RAM + KERNEL_LOAD_OFFSET, r.output);

    auto l = lines();
    ASSERT_GE(l.size(), 2u);
    EXPECT_EQ(BOOTING, l[0]);
    EXPECT_EQ(ENTERING_SVC_EN, l[1]);

    // Kept for the kernel: the 32 MiB region (nothing of the first 0x3000
    // bytes), the CPU-mode record and the empty reservation list.
    auto &pages = fw.pages_left();
    ASSERT_TRUE(pages.count(KERNEL_RAM + KERNEL_BASE_LEEWAY)) << fw.ledger_text();
    EXPECT_EQ(8192u, pages.at(KERNEL_RAM + KERNEL_BASE_LEEWAY).pages);
    // The pages kept begin above the RAM base, so the base address itself must not appear as an
    // allocation.
    EXPECT_FALSE(pages.count(KERNEL_RAM));

    auto *cpu = static_cast<cpu_mode_record *>(fw.table(KOVRA_CPU_MODE_TABLE_GUID));
    ASSERT_NE(nullptr, cpu);
    EXPECT_TRUE(pool_left(cpu));
    EXPECT_EQ(INITIAL_REGS.cpsr, cpu->entry_cpsr);
    EXPECT_EQ(INITIAL_REGS.sctlr, cpu->entry_sctlr);
    // The simulated registers do not change during the boot, so the mode recorded on exit equals
    // the one on entry.
    EXPECT_EQ(INITIAL_REGS.cpsr, cpu->exit_cpsr);

    auto *res = static_cast<reservation_list *>(fw.table(KOVRA_RESERVATION_TABLE_GUID));
    ASSERT_NE(nullptr, res);
    EXPECT_TRUE(pool_left(res));
    // Zero capacity, zero used and no successor make an empty list, yet it is installed so that
    // the kernel finds its head.
    EXPECT_EQ(0, res->list_capacity);
    EXPECT_EQ(0, res->list_used);
    EXPECT_EQ(0u, res->next_list);
    // This firmware has no graphics output, so no screen record may be published.
    EXPECT_EQ(nullptr, fw.table(KOVRA_DISPLAY_TABLE_GUID));

    // The command line stays allocated (the tree's "bootargs" came from it).
    bool line_kept = false;
    // sizeof counts the closing NUL, as the block does. The size is compared first, so strcmp
    // looks only at blocks long enough for the whole text.
    for (auto &p : fw.pools_left())
        if (p.second.size == sizeof("console=ttyAMA0 root=/dev/vda") &&
            strcmp(reinterpret_cast<const char *>(static_cast<uintptr_t>(p.first)),
                   "console=ttyAMA0 root=/dev/vda") == 0)
            line_kept = true;
    EXPECT_TRUE(line_kept) << fw.ledger_text();
}

TEST(EntryRows, WrongSignatureReturnsInvalidParameterSilently)
{
    // "IBI SYST" with one bit changed in its low, then its high word.
    for (uint64_t flip : {0x1ull, 0x100000000ull, 0x8000000000000000ull}) {
        sim::Firmware f;
        reset_stub_state();
        standard_ram(f);
        f.systab()->Hdr.Signature ^= flip;
        // Cleared so that the check below proves the entry point stored the table pointer itself,
        // which it does even for a table it then refuses.
        firmware_systab = nullptr;
        sim::BootResult r = boot(f);
        EXPECT_FALSE(r.handed_off);
        EXPECT_EQ(EFI_INVALID_PARAMETER, r.status);
        EXPECT_EQ(f.systab(), firmware_systab);
        // A table with a wrong signature cannot be relied on for services, so none is called, not
        // even to print a message.
        EXPECT_EQ(0u, f.call_count());
        EXPECT_EQ("", f.console_utf8());
    }
    reset_stub_state();
}

// Failures before the kernel region exists: status and message, and only the
// command line (when it was made) left behind.
TEST(EntryRows, EarlyFailureRows)
{
    struct Row {
        const char *name;
        std::u16string options;
        sim::Svc svc;
        // Which call of the service fails. With empty options the pool calls are the conversion,
        // the default line and then the empty line; with "quiet" the second call already belongs
        // to the given line.
        uint32_t nth;
        // The injected status and the returned one are kept apart because a failed conversion
        // gives EFI_OUT_OF_RESOURCES whatever the pool call said, while a failed parse passes its
        // status on.
        EFI_STATUS fault;
        EFI_STATUS status;
        std::vector<std::string> console;
        // Zero in each row: where the parse fails after a successful conversion, the converted
        // line has to be freed too.
        size_t pools_left;
    } rows[] = {
        {"loaded image", u"", sim::Svc::HandleProtocol, 1, EFI_UNSUPPORTED, EFI_UNSUPPORTED,
         {"EFI stub: ERROR: Failed to get loaded image protocol"}, 0},
        {"conversion pool", u"quiet", sim::Svc::AllocatePool, 1, EFI_OUT_OF_RESOURCES,
         EFI_OUT_OF_RESOURCES, {"EFI stub: ERROR: getting command line via LOADED_IMAGE_PROTOCOL"}, 0},
        {"conversion pool, other status", u"", sim::Svc::AllocatePool, 1, EFI_DEVICE_ERROR,
         EFI_OUT_OF_RESOURCES, {"EFI stub: ERROR: getting command line via LOADED_IMAGE_PROTOCOL"}, 0},
        {"default line parse", u"", sim::Svc::AllocatePool, 2, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR,
         {"EFI stub: ERROR: Failed to parse options"}, 0},
        {"empty line parse", u"", sim::Svc::AllocatePool, 3, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR,
         {"EFI stub: ERROR: Failed to parse options"}, 0},
        {"line parse", u"quiet", sim::Svc::AllocatePool, 2, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR,
         {"EFI stub: ERROR: Failed to parse options"}, 0},
    };
    for (const Row &row : rows) {
        sim::Firmware f;
        reset_stub_state();
        f.add_ram(KERNEL_RAM, 64 * MiB, EfiConventionalMemory, EFI_MEMORY_WB, false);
        f.set_load_options(row.options);
        f.fail_service(row.svc, row.nth, row.fault);
        sim::BootResult r = boot(f);
        EXPECT_FALSE(r.handed_off) << row.name;
        EXPECT_EQ(row.status, r.status) << row.name;
        EXPECT_EQ(row.console, f.console_lines()) << row.name;
        EXPECT_EQ(row.pools_left, f.pools_left().size()) << row.name << ": " << f.ledger_text();
        EXPECT_TRUE(f.pages_left().empty()) << row.name;
        EXPECT_TRUE(f.violations.empty()) << row.name << ": " << f.ledger_text();
        // These failures come before the kernel is placed, so no pages may have been requested
        // yet.
        EXPECT_EQ(0u, f.calls_of(sim::Svc::AllocatePages)) << row.name;
    }
}

TEST(EntryRows, PlacementFailureKeepsOnlyTheCommandLine)
{
    sim::Firmware f;
    reset_stub_state();
    // 16 MiB is half of what the kernel region needs, so placement cannot succeed wherever it
    // looks.
    f.add_ram(KERNEL_RAM, 16 * MiB, EfiConventionalMemory, EFI_MEMORY_WB, false);
    f.set_load_options(u"x");
    sim::BootResult r = boot(f);
    EXPECT_FALSE(r.handed_off);
    EXPECT_NE(EFI_SUCCESS, r.status);
    auto l = f.console_lines();
    ASSERT_GE(l.size(), 2u);
    EXPECT_EQ(BOOTING, l.front());
    EXPECT_EQ("EFI stub: ERROR: Failed to relocate kernel", l.back());
    EXPECT_TRUE(f.pages_left().empty());
    // The one block left is the command line "x" with its NUL, 2 bytes. The lambda is called on
    // the spot to turn the ledger into a list of sizes.
    EXPECT_EQ(std::vector<uint32_t>{2}, [&] {
        std::vector<uint32_t> v;
        for (auto &p : f.pools_left())
            v.push_back(p.second.size);
        return v;
    }()) << f.ledger_text();
    EXPECT_EQ(0u, f.calls_of(sim::Svc::LocateHandle));  // the boot sequence never ran
}

TEST_F(Entry, QuietSuppressesInformationButNotErrors)
{
    fw.set_load_options(u"quiet");
    // The low four bits are 4, one below the 5 that the CPU check accepts. That failure gives this
    // test an error line, which must come through while the two informational lines are held back.
    host_cpu_regs.id_mmfr0 = 0x10201104;
    sim::BootResult r = boot();
    EXPECT_FALSE(r.handed_off);
    EXPECT_EQ(EFI_UNSUPPORTED, r.status);
    EXPECT_EQ(std::vector<std::string>{"EFI stub: ERROR: This LPAE kernel is not supported by your CPU"},
              lines());
}

TEST_F(Entry, CpuCheckFailureFreesTheKernelRegionButNotTheCommandLine)
{
    host_cpu_regs.id_mmfr0 = 0x4;
    sim::BootResult r = boot();
    EXPECT_FALSE(r.handed_off);
    EXPECT_EQ(EFI_UNSUPPORTED, r.status);
    EXPECT_EQ((std::vector<std::string>{BOOTING, ENTERING_SVC_EN,
                                        "EFI stub: ERROR: This LPAE kernel is not supported by your CPU"}),
              lines());
    EXPECT_TRUE(fw.pages_left().empty()) << fw.ledger_text();
    // Only one owner may free the region on the way out, so the matching free is counted rather
    // than just checking that nothing is left.
    EXPECT_EQ(1u, reserve_pages_freed());
    for (auto &f : fw.free_calls)
        EXPECT_NE(0u, f.pages);  // nothing is freed for the zero-sized image region
    EXPECT_EQ(std::vector<uint32_t>{1}, pool_sizes()) << fw.ledger_text();  // the empty line
    // The CPU is checked before its record is published, so a refused CPU leaves no table behind.
    EXPECT_EQ(nullptr, fw.table(KOVRA_CPU_MODE_TABLE_GUID));
    EXPECT_EQ(0u, fw.calls_of(sim::Svc::LocateHandle));
}

TEST_F(Entry, HandOverFailureReturnsItsStatusAndFreesTheKernelRegionLast)
{
    // GetMemoryMap: the placement's probe and fill, then the hand-over's probe.
    fw.fail_service(sim::Svc::GetMemoryMap, 3, EFI_DEVICE_ERROR);
    sim::BootResult r = boot();
    EXPECT_FALSE(r.handed_off);
    // The injected device error does not come through: a failed hand-over is reported as
    // EFI_LOAD_ERROR.
    EXPECT_EQ(EFI_LOAD_ERROR, r.status) << fw.console_utf8();
    EXPECT_TRUE(fw.pages_left().empty()) << fw.ledger_text();
    ASSERT_FALSE(fw.free_calls.empty());
    // The kernel region goes last, after whatever the boot sequence allocated on top of it has
    // been cleaned up.
    EXPECT_EQ(KERNEL_RAM + KERNEL_BASE_LEEWAY, fw.free_calls.back().address);
    EXPECT_EQ(8192u, fw.free_calls.back().pages);
    // Tables installed by the sequence stay installed.
    EXPECT_NE(nullptr, fw.table(KOVRA_CPU_MODE_TABLE_GUID));
    EXPECT_NE(nullptr, fw.table(KOVRA_RESERVATION_TABLE_GUID));
}

// One graphics output in a usable mode, the console's.
struct OneScreen {
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info{0, 640, 480, PixelRedGreenBlueReserved8BitPerColor, {}, 640};
    // The frame buffer size follows from the mode: 640 pixels per line, 480 lines and 4 bytes per
    // pixel, 1228800 bytes.
    EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode{1, 0, &info, sizeof info, 0x10000000, 640 * 480 * 4};
    EFI_GRAPHICS_OUTPUT_PROTOCOL gop{};
    static int console_marker;
    explicit OneScreen(sim::Firmware &f)
    {
        gop.Mode = &mode;
        EFI_HANDLE h = f.new_handle();
        f.install_protocol(h, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &gop);
        // Put on the same handle as the graphics output, which marks that output as the console's.
        // Only the marker's address matters; its value is not used here.
        f.install_protocol(h, EFI_CONSOLE_OUT_DEVICE_GUID, &console_marker);
    }
};
int OneScreen::console_marker;

// Finds a block by size when no table points to it. The callers pass 64 for the screen record and
// expect 0 once it has been freed.
size_t pools_of_size(sim::Firmware &f, uint32_t size)
{
    size_t n = 0;
    for (auto &p : f.pools_left())
        n += p.second.size == size;
    return n;
}

TEST_F(Entry, ScreenRecordKeptOnSuccess)
{
    OneScreen screen(fw);
    sim::BootResult r = boot();
    // The screen is optional, but when it is set up its record must outlive the stub, since the
    // kernel reads it through the table.
    ASSERT_TRUE(r.handed_off) << fw.console_utf8();
    void *rec = fw.table(KOVRA_DISPLAY_TABLE_GUID);
    ASSERT_NE(nullptr, rec);
    EXPECT_TRUE(pool_left(rec));
}

TEST_F(Entry, FailedScreenSetupFreesTheRecordAndTheBootGoesOn)
{
    OneScreen screen(fw);
    // HandleProtocol: the loaded image, then the graphics output in the setup.
    fw.fail_service(sim::Svc::HandleProtocol, 2, EFI_UNSUPPORTED);
    sim::BootResult r = boot();
    ASSERT_TRUE(r.handed_off) << fw.console_utf8();
    // A failed setup must not publish a half-filled record. The boot still hands off, as the
    // assertion above requires.
    EXPECT_EQ(nullptr, fw.table(KOVRA_DISPLAY_TABLE_GUID));
    EXPECT_EQ(0u, pools_of_size(fw, 64)) << fw.ledger_text();
}

TEST_F(Entry, HandOverFailureRemovesTheScreenRecordThenFreesTheKernelRegion)
{
    OneScreen screen(fw);
    fw.fail_service(sim::Svc::GetMemoryMap, 3, EFI_DEVICE_ERROR);
    sim::BootResult r = boot();
    EXPECT_FALSE(r.handed_off);
    EXPECT_EQ(nullptr, fw.table(KOVRA_DISPLAY_TABLE_GUID));
    EXPECT_EQ(0u, pools_of_size(fw, 64)) << fw.ledger_text();
    EXPECT_TRUE(fw.pages_left().empty()) << fw.ledger_text();
    // The last three services: table removed, record freed, region freed.
    ASSERT_GE(fw.calls.size(), 3u);
    std::vector<sim::Svc> tail(fw.calls.end() - 3, fw.calls.end());
    // The order matters: the table entry goes before the block it points to, so the firmware at no
    // time publishes freed memory.
    EXPECT_EQ((std::vector<sim::Svc>{sim::Svc::InstallConfigurationTable, sim::Svc::FreePool,
                                     sim::Svc::FreePages}),
              tail);
}

TEST(EntryRows, ReservationTableFailuresOnlyWarn)
{
    // Pool calls: conversion, default line, line, the placement's map
    // snapshot, CPU-mode record, reservation.
    {
        sim::Firmware f;
        reset_stub_state();
        standard_ram(f);
        f.set_load_options(u"");
        // The sixth pool call is the reservation list. The CPU-mode record is the fifth, so its
        // table must be present while the reservation table is missing.
        f.fail_service(sim::Svc::AllocatePool, 6, EFI_OUT_OF_RESOURCES);
        sim::BootResult r = boot(f);
        EXPECT_TRUE(r.handed_off) << f.console_utf8();
        auto l = f.console_lines();
        // The line is searched for instead of compared by position, because a boot that goes on
        // prints other lines around it.
        EXPECT_NE(l.end(), std::find(l.begin(), l.end(), "EFI stub: ERROR: Failed to allocate memreserve entry!"));
        EXPECT_EQ(nullptr, f.table(KOVRA_RESERVATION_TABLE_GUID));
        EXPECT_NE(nullptr, f.table(KOVRA_CPU_MODE_TABLE_GUID));
        EXPECT_TRUE(f.violations.empty()) << f.ledger_text();
    }
    {
        sim::Firmware f;
        reset_stub_state();
        standard_ram(f);
        f.set_load_options(u"");
        // Installs: CPU-mode record, then the reservation list.
        f.fail_service(sim::Svc::InstallConfigurationTable, 2, EFI_OUT_OF_RESOURCES);
        sim::BootResult r = boot(f);
        EXPECT_TRUE(r.handed_off);
        auto l = f.console_lines();
        EXPECT_NE(l.end(),
                  std::find(l.begin(), l.end(), "EFI stub: ERROR: Failed to install memreserve config table!"));
        EXPECT_EQ(nullptr, f.table(KOVRA_RESERVATION_TABLE_GUID));
        // The record stays allocated: a 16-byte pool block besides the CPU-mode record.
        int sixteen = 0;
        for (auto &p : f.pools_left())
            sixteen += p.second.size == 16;
        // Both records are 16 bytes long, so two blocks are expected. Unlike the screen record,
        // the reservation list is not freed when its table cannot be installed.
        EXPECT_EQ(2, sixteen) << f.ledger_text();
        EXPECT_TRUE(f.violations.empty()) << f.ledger_text();
    }
}

// The runtime-properties table decides SetVirtualAddressMap unless "novamap"
// already did.
TEST(EntryRows, RuntimePropertiesTable)
{
    struct {
        const char *name;
        bool table;
        // Bit 7 (0x80) stands for SetVirtualAddressMap. The value 0x3f7f is 0x3fff with just that
        // bit cleared, so the row shows that no other bit decides.
        uint32_t supported;
        std::u16string options;
        bool svam;
    } cases[] = {
        {"no table", false, 0, u"", true},
        {"bit 7 set", true, 0x0080, u"", true},
        {"bit 7 clear", true, 0x3f7f, u"", false},
        {"bit 7 set, novamap", true, 0x3fff, u"efi=novamap", false},
    };
    for (auto &c : cases) {
        sim::Firmware f;
        reset_stub_state();
        f.add_ram(KERNEL_RAM, 64 * MiB, EfiConventionalMemory, EFI_MEMORY_WB, false);
        // Runtime memory gives SetVirtualAddressMap something to map. It takes the place of the
        // usual work RAM, so the backed pages move up by 8 MiB.
        f.add_ram(0x80000000, 8 * MiB, EfiRuntimeServicesData, EFI_MEMORY_RUNTIME | EFI_MEMORY_WB, false);
        f.add_ram(WORK_RAM + 8 * MiB, 8 * MiB);
        f.set_load_options(c.options);
        // Version 1 and a length of 8 bytes, the full table. The object is local and the firmware
        // keeps its address, so it must live until the boot ends.
        EFI_RT_PROPERTIES_TABLE props{1, 8, c.supported};
        if (c.table)
            f.install_table(EFI_RT_PROPERTIES_TABLE_GUID, &props);
        sim::BootResult r = boot(f);
        ASSERT_TRUE(r.handed_off) << c.name << f.console_utf8();
        EXPECT_EQ(c.svam, !f.svam.empty()) << c.name;
        // The skip flag is the exact opposite of the call: it is 1 after "novamap" or a cleared
        // bit, and 0 otherwise, including when no table exists.
        EXPECT_EQ(c.svam ? 0 : 1, skip_virtual_map) << c.name;
    }
}

// The values fit this rule: round the address down to 4 MiB, add 512 MiB and cap the result.
// 0x407fffff becomes 0x40400000, then 0x60400000. 0xe0008000 would give 0x100000000, which in 32
// bits is 0 and would leave no room at all, so 0xffffffff is returned.
TEST(InitrdHardLimit, HeldBelowTheTopOfTheAddressSpace)
{
    EXPECT_EQ(0x60000000u, initrd_hard_limit(0x40008000));
    EXPECT_EQ(0x60400000u, initrd_hard_limit(0x407fffff));
    EXPECT_EQ(0xffc00000u, initrd_hard_limit(0xdfc08000));
    EXPECT_EQ(0xffffffffu, initrd_hard_limit(0xe0008000));
    EXPECT_EQ(0xffffffffu, initrd_hard_limit(0xfff08000));
}

// ---------------------------------------------------------------- CPU mode

class CpuMode : public ::testing::Test {
  protected:
    sim::Firmware fw;
    void SetUp() override
    {
        reset_stub_state();
        // These tests call the CPU functions directly, and the entry point, which would normally
        // store the table, does not run.
        firmware_systab = fw.systab();
    }
    void TearDown() override
    {
        EXPECT_TRUE(fw.violations.empty()) << fw.ledger_text();
        reset_stub_state();
    }
};

TEST(CpuModeRows, EntryModeLineAndRecord)
{
    struct {
        // The low five bits of cpsr give the mode: 0x1a is HYP, and 0x13 and 0x1f are both
        // reported as SVC. In HYP mode hsctlr is used, otherwise sctlr, and bit 0 says whether the
        // MMU is on. The first three rows give the two registers opposite values in bit 0, so
        // reading the wrong one changes the line.
        uint32_t cpsr, sctlr, hsctlr, mmfr0;
        const char *line;
        EFI_STATUS status;
        // Compared only in rows that succeed, as a refused CPU gets no record.
        uint32_t recorded_control;
    } cases[] = {
        {0x1da, 0x00c50878, 0x30c5187d, 0x10201105, "EFI stub: Entering in HYP mode with MMU enabled",
         EFI_SUCCESS, 0x30c5187d},
        {0x1da, 0x00c50879, 0x30c51878, 0x10201105, "EFI stub: Entering in HYP mode with MMU disabled",
         EFI_SUCCESS, 0x30c51878},
        {0x1d3, 0x00c50878, 0x30c5187d, 0x10201105, "EFI stub: Entering in SVC mode with MMU disabled",
         EFI_SUCCESS, 0x00c50878},
        {0x1df, 0x00c50879, 0, 0x00000005, "EFI stub: Entering in SVC mode with MMU enabled", EFI_SUCCESS,
         0x00c50879},
        {0x1d3, 0x1, 0, 0x7, "EFI stub: Entering in SVC mode with MMU enabled", EFI_SUCCESS, 1},
        {0x1d3, 0x1, 0, 0x10201104, "EFI stub: Entering in SVC mode with MMU enabled", EFI_UNSUPPORTED, 1},
        {0x1d3, 0x1, 0, 0xf, "EFI stub: Entering in SVC mode with MMU enabled", EFI_UNSUPPORTED, 1},
        {0x1d3, 0x1, 0, 0x8, "EFI stub: Entering in SVC mode with MMU enabled", EFI_UNSUPPORTED, 1},
        {0x1d3, 0x1, 0, 0x0, "EFI stub: Entering in SVC mode with MMU enabled", EFI_UNSUPPORTED, 1},
    };
    // In mmfr0 only the low four bits count: 5 and 7 pass, 4 and 0 are too low. 8 and 0xf are
    // refused as well, which fits a signed field where they mean -8 and -1.
    for (auto &c : cases) {
        sim::Firmware f;
        firmware_systab = f.systab();
        host_cpu_regs = {c.cpsr, c.sctlr, c.hsctlr, c.mmfr0};
        EXPECT_EQ(c.status, check_cpu_mode()) << c.line;
        // The mode line is printed before the CPU is judged, so rows that fail have it too,
        // followed by the error.
        std::vector<std::string> want = {c.line};
        if (c.status != EFI_SUCCESS)
            want.push_back("EFI stub: ERROR: This LPAE kernel is not supported by your CPU");
        EXPECT_EQ(want, f.console_lines());
        auto *rec = static_cast<cpu_mode_record *>(f.table(KOVRA_CPU_MODE_TABLE_GUID));
        if (c.status == EFI_SUCCESS) {
            ASSERT_NE(nullptr, rec) << c.line;
            // The stub's own pointer and the published table must be the same block, because the
            // exit half is written later through that pointer.
            EXPECT_EQ(rec, cpu_mode_slot);
            EXPECT_EQ(c.cpsr, rec->entry_cpsr);
            EXPECT_EQ(c.recorded_control, rec->entry_sctlr);
            EXPECT_EQ(1u, f.pools_left().size());
            // The exit half follows the mode at that moment.
            host_cpu_regs = {0x1da, 0x11, 0x22, 0};
            // Taken again from the registers, not copied from the entry half: HYP mode records
            // hsctlr (0x22), and the SVC call below overwrites it with sctlr (0x11).
            record_exit_cpu_mode();
            EXPECT_EQ(0x1dau, rec->exit_cpsr);
            EXPECT_EQ(0x22u, rec->exit_sctlr);
            host_cpu_regs = {0x1d3, 0x11, 0x22, 0};
            record_exit_cpu_mode();
            EXPECT_EQ(0x1d3u, rec->exit_cpsr);
            EXPECT_EQ(0x11u, rec->exit_sctlr);
        } else {
            EXPECT_EQ(nullptr, rec);
            // A refused CPU leaves no pool block either, so the caller has nothing to clean up.
            EXPECT_TRUE(f.pools_left().empty());
        }
        EXPECT_TRUE(f.violations.empty()) << f.ledger_text();
    }
    reset_stub_state();
}

TEST_F(CpuMode, PoolAndInstallFailures)
{
    fw.fail_service(sim::Svc::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(EFI_OUT_OF_RESOURCES, check_cpu_mode());
    EXPECT_EQ((std::vector<std::string>{ENTERING_SVC_EN, "EFI stub: ERROR: allocate_pool() failed"}),
              fw.console_lines());
    EXPECT_TRUE(fw.pools_left().empty());
    // Without a block there is nothing to publish. This also means that the next install is still
    // call number 1, which the second half relies on.
    EXPECT_EQ(0u, fw.calls_of(sim::Svc::InstallConfigurationTable));

    fw.console.clear();
    fw.fail_service(sim::Svc::InstallConfigurationTable, 1, EFI_INVALID_PARAMETER);
    EXPECT_EQ(EFI_INVALID_PARAMETER, check_cpu_mode());
    EXPECT_EQ((std::vector<std::string>{ENTERING_SVC_EN, "EFI stub: ERROR: install_configuration_table() failed"}),
              fw.console_lines());
    // When the install fails the record is freed again, since no table would lead anyone to it.
    EXPECT_TRUE(fw.pools_left().empty());
    EXPECT_EQ(nullptr, fw.table(KOVRA_CPU_MODE_TABLE_GUID));
}

}  // namespace
