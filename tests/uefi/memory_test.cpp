// Memory-map snapshots, page helpers and the kernel placement against the
// simulated firmware.
#include <gtest/gtest.h>

#include <cstring>

#include "sim_firmware.h"
#include "uefi/globals.h"
#include "uefi/memory.h"

namespace {

using sim::PAGE;

void attach(sim::Firmware &fw, int32_t threshold = LOG_THRESHOLD_DEFAULT) {
    firmware_systab = fw.systab();
    log_threshold = threshold;
}

class Memory : public ::testing::Test {
  protected:
    sim::Firmware fw;
    void SetUp() override { attach(fw); }
    void TearDown() override { EXPECT_TRUE(fw.violations.empty()) << fw.ledger_text(); }
};

// ---------------------------------------------------------------- snapshots

TEST_F(Memory, SnapshotHasSpareRoomAndCarriesWideDescriptors) {
    fw.descriptor_size = 48;
    fw.add_ram(0x80000000, 16 * PAGE);
    fw.add_ram(0x90000000, 16 * PAGE, EfiRuntimeServicesData, EFI_MEMORY_RUNTIME, false);
    memmap_snapshot *s = nullptr;
    ASSERT_EQ(take_memory_map(&s, false), EFI_SUCCESS);
    EXPECT_EQ(s->capacity, 2 * 48 + MAP_SPARE_SLOTS * 48);
    EXPECT_EQ(s->map_bytes, 2u * 48);
    EXPECT_EQ(s->entry_size, 48u);
    EXPECT_EQ(s->entry_version, 1u);
    EXPECT_EQ(s->key, fw.map_key());
    const uint8_t *d = snapshot_descriptors(s);
    EXPECT_EQ(d[48 + 47], sim::DESC_TAIL_BYTE);
    EFI_MEMORY_DESCRIPTOR second;
    memcpy(&second, d + 48, sizeof second);
    EXPECT_EQ(second.PhysicalStart, 0x90000000u);
    ASSERT_EQ(fw.pools_left().size(), 1u);
    EXPECT_EQ(fw.pools_left().begin()->second.type, uint32_t(EfiLoaderData));
    EXPECT_EQ(fw.pools_left().begin()->second.size, 24 + s->capacity);
    EXPECT_EQ(fw.table(KOVRA_MEMMAP_TABLE_GUID), nullptr);
    EXPECT_EQ(fw.systab()->BootServices->FreePool(s), EFI_SUCCESS);
}

TEST_F(Memory, PublishedSnapshotIsInstalledBeforeItIsFilled) {
    fw.add_ram(0x80000000, 16 * PAGE);
    memmap_snapshot *s = nullptr;
    ASSERT_EQ(take_memory_map(&s, true), EFI_SUCCESS);
    EXPECT_EQ(fw.table(KOVRA_MEMMAP_TABLE_GUID), s);
    // The install changed the map; the snapshot's key is the one after it.
    EXPECT_EQ(s->key, fw.map_key());
    EXPECT_EQ(fw.pools_left().at(uint32_t(uintptr_t(s))).type, uint32_t(EfiACPIReclaimMemory));
    auto calls = fw.calls;
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[2], sim::Svc::InstallConfigurationTable);
    EXPECT_EQ(calls[3], sim::Svc::GetMemoryMap);
}

struct SnapshotFault {
    const char *name;
    bool install;
    sim::Svc svc;
    uint32_t nth;
    EFI_STATUS injected;
    EFI_STATUS expected;
};

void PrintTo(const SnapshotFault &c, std::ostream *os) { *os << c.name; }

class SnapshotFaults : public Memory, public ::testing::WithParamInterface<SnapshotFault> {};

TEST_P(SnapshotFaults, LeaveNothingBehind) {
    const SnapshotFault &c = GetParam();
    fw.add_ram(0x80000000, 16 * PAGE);
    fw.fail_service(c.svc, c.nth, c.injected);
    memmap_snapshot *s = reinterpret_cast<memmap_snapshot *>(1);
    EXPECT_EQ(take_memory_map(&s, c.install), c.expected);
    EXPECT_EQ(s, reinterpret_cast<memmap_snapshot *>(1));
    EXPECT_TRUE(fw.pools_left().empty()) << fw.ledger_text();
    EXPECT_TRUE(fw.tables().empty());
    EXPECT_TRUE(fw.console.empty());
}

INSTANTIATE_TEST_SUITE_P(
    All, SnapshotFaults,
    ::testing::Values(
        SnapshotFault{"probe", false, sim::Svc::GetMemoryMap, 1, EFI_DEVICE_ERROR, EFI_LOAD_ERROR},
        SnapshotFault{"probe_published", true, sim::Svc::GetMemoryMap, 1, EFI_INVALID_PARAMETER,
                      EFI_LOAD_ERROR},
        SnapshotFault{"pool", true, sim::Svc::AllocatePool, 1, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES},
        SnapshotFault{"install", true, sim::Svc::InstallConfigurationTable, 1, EFI_OUT_OF_RESOURCES,
                      EFI_OUT_OF_RESOURCES},
        SnapshotFault{"fill", false, sim::Svc::GetMemoryMap, 2, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR},
        SnapshotFault{"fill_published", true, sim::Svc::GetMemoryMap, 2, EFI_DEVICE_ERROR,
                      EFI_DEVICE_ERROR}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Memory, ProbeThatDoesNotAskForRoomFails) {
    // An empty map: the probe with size 0 is not too small.
    memmap_snapshot *s = nullptr;
    EXPECT_EQ(take_memory_map(&s, false), EFI_LOAD_ERROR);
    EXPECT_TRUE(fw.pools_left().empty());
    EXPECT_EQ(fw.calls_of(sim::Svc::AllocatePool), 0u);
}

TEST_F(Memory, DescriptorStrideBelowTheRecordOrUnalignedIsRefused) {
    // A stride of 24 bytes would make every walk misread; one that is not a
    // multiple of 8 (0x2c) leaves the 64-bit fields of every other
    // descriptor misaligned.
    fw.add_ram(0x80000000, 16 * PAGE);
    fw.add_ram(0x90000000, 16 * PAGE);
    const struct {
        uint32_t stride;
        bool taken;
    } rows[] = {{40, true}, {48, true}, {0x2c, false}, {52, false}, {41, false}, {24, false}, {32, false}};
    for (const auto &row : rows) {
        for (bool install : {false, true}) {
            SCOPED_TRACE(testing::Message() << "stride " << row.stride << (install ? " published" : ""));
            fw.descriptor_size = row.stride;
            memmap_snapshot *s = nullptr;
            EFI_STATUS st = take_memory_map(&s, install);
            if (row.taken) {
                ASSERT_EQ(st, EFI_SUCCESS);
                EXPECT_EQ(s->entry_size, row.stride);
                if (install) fw.systab()->BootServices->InstallConfigurationTable(&KOVRA_MEMMAP_TABLE_GUID, nullptr);
                EXPECT_EQ(fw.systab()->BootServices->FreePool(s), EFI_SUCCESS);
            } else {
                EXPECT_EQ(st, EFI_LOAD_ERROR);
                EXPECT_EQ(s, nullptr);
            }
            EXPECT_TRUE(fw.pools_left().empty());
            EXPECT_TRUE(fw.tables().empty());
        }
    }
}

// ---------------------------------------------------------------- page helpers

struct BelowCase {
    uint32_t size;
    uint32_t max;
    uint32_t pages;      // asked of the firmware (0: no call)
    uint64_t ceiling;    // passed as the highest address
    EFI_STATUS status;
};

TEST_F(Memory, AllocPagesBelowPageCountsAndCeilings) {
    fw.add_ram(0x00010000, 16 * PAGE);
    const BelowCase cases[] = {
        {1, 0x12345, 1, 0x11fff, EFI_SUCCESS},
        {0x1001, 0xffffffff, 2, 0xffffffff, EFI_SUCCESS},
        {0x1000, 0x12fff, 1, 0x12fff, EFI_SUCCESS},
        // A size near 4 GiB is 0x100000 pages, not a wrapped 0.
        {0xffffffff, 0xffffffff, 0x100000, 0xffffffff, EFI_OUT_OF_RESOURCES},
        {0xfffff001, 0xffffffff, 0x100000, 0xffffffff, EFI_OUT_OF_RESOURCES},
        // A max below 0xFFF leaves no room at all, rather than no ceiling.
        {1, 0xffe, 0, 0, EFI_OUT_OF_RESOURCES},
        {1, 0, 0, 0, EFI_OUT_OF_RESOURCES},
        // Room only below the RAM: the firmware refuses.
        {1, 0xffff, 1, 0xffff, EFI_OUT_OF_RESOURCES},
    };
    for (const BelowCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "size " << std::hex << c.size << " max " << c.max);
        fw.page_calls.clear();
        uint32_t addr = 0xdeadbeef;
        EXPECT_EQ(alloc_pages_below(c.size, &addr, c.max), c.status);
        if (c.pages == 0) {
            EXPECT_TRUE(fw.page_calls.empty());
        } else {
            ASSERT_EQ(fw.page_calls.size(), 1u);
            EXPECT_EQ(fw.page_calls[0].alloc_type, uint32_t(AllocateMaxAddress));
            EXPECT_EQ(fw.page_calls[0].mem_type, uint32_t(EfiLoaderData));
            EXPECT_EQ(fw.page_calls[0].pages, c.pages);
            EXPECT_EQ(fw.page_calls[0].address_in, c.ceiling);
        }
        if (c.status == EFI_SUCCESS) {
            EXPECT_EQ(addr, fw.page_calls[0].address_out);
            EXPECT_LE(uint64_t(addr) + c.pages * PAGE, uint64_t(c.max) + 1);
            EXPECT_EQ(free_pages_sized(c.size, addr), EFI_SUCCESS);
        } else {
            EXPECT_EQ(addr, 0xdeadbeefu);
        }
    }
    EXPECT_TRUE(fw.pages_left().empty()) << fw.ledger_text();
}

TEST_F(Memory, FreePagesSizedFreesWhatWasAllocated) {
    fw.add_ram(0x80000000, 64 * PAGE);
    EXPECT_EQ(free_pages_sized(0, 0x80000000), EFI_SUCCESS);
    EXPECT_EQ(fw.call_count(), 0u);
    for (uint32_t size : {1u, 0x1000u, 0x1001u, 0x2fffu}) {
        uint32_t addr = 0;
        ASSERT_EQ(alloc_pages_below(size, &addr, 0xffffffff), EFI_SUCCESS);
        EXPECT_EQ(free_pages_sized(size, addr), EFI_SUCCESS);
        EXPECT_EQ(fw.free_calls.back().pages, (size + 4095) / 4096);
    }
    EXPECT_TRUE(fw.pages_left().empty());
    // Near 4 GiB the count does not wrap to 0.
    EXPECT_EQ(free_pages_sized(0xffffffff, 0x80000000), EFI_NOT_FOUND);
    EXPECT_EQ(fw.free_calls.back().pages, 0x100000u);
    fw.violations.clear();
}

struct LowestCase {
    const char *name;
    std::vector<sim::Region> map;  // backed only when below 4 GiB and small
    uint32_t size;
    uint32_t align;
    uint32_t min;
    EFI_STATUS status;
    uint32_t address;
    uint32_t pages;  // of the allocation made
};

void PrintTo(const LowestCase &c, std::ostream *os) { *os << c.name; }

class LowestPages : public Memory, public ::testing::WithParamInterface<LowestCase> {};

constexpr uint64_t MiB = 1 << 20;

TEST_P(LowestPages, FirstFitInMapOrderBelow4GiB) {
    const LowestCase &c = GetParam();
    for (const sim::Region &r : c.map) fw.add_ram(r.start, r.pages * PAGE, r.type, r.attr, false);
    uint32_t addr = 0xdeadbeef;
    EXPECT_EQ(alloc_lowest_pages(c.size, c.align, &addr, c.min), c.status);
    EXPECT_TRUE(fw.pools_left().empty()) << "snapshot freed";
    if (c.status == EFI_SUCCESS) {
        EXPECT_EQ(addr, c.address);
        ASSERT_EQ(fw.pages_left().size(), 1u);
        EXPECT_EQ(fw.pages_left().begin()->first, c.address);
        EXPECT_EQ(fw.pages_left().begin()->second.pages, c.pages);
        EXPECT_EQ(fw.pages_left().begin()->second.type, uint32_t(EfiLoaderData));
    } else {
        EXPECT_EQ(addr, 0xdeadbeefu);
        EXPECT_TRUE(fw.pages_left().empty());
    }
    for (const sim::PageCall &p : fw.page_calls) {
        EXPECT_LT(p.address_in, 0x100000000ull) << "asked above 4 GiB";
        EXPECT_NE(p.pages, 0u);
    }
}

constexpr uint32_t CONV = EfiConventionalMemory;

INSTANTIATE_TEST_SUITE_P(
    All, LowestPages,
    ::testing::Values(
        LowestCase{"first_in_map_order_not_lowest",
                   {{CONV, 0xa0000000, 64 * MiB / PAGE, 0}, {CONV, 0x80000000, 64 * MiB / PAGE, 0}},
                   0x2200000, 4096, 0, EFI_SUCCESS, 0xa0000000, 0x2200},
        LowestCase{"excluded_attribute_never_chosen",
                   {{CONV, 0x80000000, 1024 * MiB / PAGE, EXCLUDED_MEM_ATTR},
                    {CONV, 0xc0000000, 64 * MiB / PAGE, 0}},
                   0x2200000, 4096, 0, EFI_SUCCESS, 0xc0000000, 0x2200},
        LowestCase{"other_types_and_small_regions_skipped",
                   {{EfiBootServicesData, 0x40000000, 64 * MiB / PAGE, 0},
                    {CONV, 0x48000000, 0x21ff, 0},
                    {CONV, 0x50000000, 0x2200, 0}},
                   0x2200000, 4096, 0, EFI_SUCCESS, 0x50000000, 0x2200},
        LowestCase{"below_min_used_from_min_aligned",
                   {{CONV, 0x80000000, 64 * MiB / PAGE, 0}},
                   0x10000, 0x10000, 0x80001001, EFI_SUCCESS, 0x80010000, 16},
        LowestCase{"min_leaves_too_little",
                   {{CONV, 0x80000000, 16, 0}},
                   0x8000, 4096, 0x80009000, EFI_NOT_FOUND, 0, 0},
        LowestCase{"odd_size_and_small_align",
                   {{CONV, 0x80000000, 64 * MiB / PAGE, 0}},
                   0x2200001, 16, 0x80000010, EFI_SUCCESS, 0x80001000, 8705},
        LowestCase{"region_above_4GiB_skipped",
                   {{CONV, 0x100000000ull, 1024 * MiB / PAGE, 0}, {CONV, 0x80000000, 64 * MiB / PAGE, 0}},
                   0x2200000, 4096, 0, EFI_SUCCESS, 0x80000000, 0x2200},
        LowestCase{"straddling_4GiB_uses_the_low_part",
                   {{CONV, 0xfe000000, 64 * MiB / PAGE, 0}},
                   0x1000000, 4096, 0, EFI_SUCCESS, 0xfe000000, 0x1000},
        LowestCase{"straddling_4GiB_low_part_too_small",
                   {{CONV, 0xfe000000, 64 * MiB / PAGE, 0}},
                   0x2200000, 4096, 0, EFI_NOT_FOUND, 0, 0},
        LowestCase{"region_ending_at_4GiB",
                   {{CONV, 0xfde00000, 0x2200, 0}},
                   0x2200000, 4096, 0, EFI_SUCCESS, 0xfde00000, 0x2200},
        LowestCase{"alignment_past_the_top",
                   {{CONV, 0, 16, 0}, {CONV, 0xffff0000, 16, 0}},
                   0x1000, 0x100000, 0xfffff000, EFI_NOT_FOUND, 0, 0},
        LowestCase{"size_near_4GiB_does_not_wrap",
                   {{CONV, 0x80000000, 16, 0}},
                   0xfffff001, 4096, 0, EFI_NOT_FOUND, 0, 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Memory, LowestPagesGoesOnWhenTheFirmwareRefusesAPlace) {
    fw.add_ram(0x80000000, 64 * MiB);
    fw.add_ram(0x90000000, 64 * MiB);
    fw.fail_service(sim::Svc::AllocatePages, 1, EFI_NOT_FOUND);
    uint32_t addr = 0;
    EXPECT_EQ(alloc_lowest_pages(0x100000, 4096, &addr, 0), EFI_SUCCESS);
    EXPECT_EQ(addr, 0x90000000u);
    EXPECT_EQ(fw.page_calls.size(), 2u);
    EXPECT_TRUE(fw.pools_left().empty());
}

// ---------------------------------------------------------------- placement

struct PlaceCase {
    uint32_t alloc_base;
    uint32_t kernel_base;
    std::vector<std::pair<uint64_t, uint32_t>> freed;  // address, pages
    bool info_line;
};

TEST(MemoryPlacement, WorkedFigures) {
    const PlaceCase cases[] = {
        {0x80000000, 0x80000000, {{0x80000000, 3}, {0x82003000, 509}}, false},
        {0x80003000, 0x80000000, {{0x82003000, 512}}, false},
        {0x80004000, 0x80200000, {{0x80004000, 511}, {0x82203000, 1}}, true},
        {0x80001000, 0x80000000, {{0x80001000, 2}, {0x82003000, 510}}, false},
        {0x801ff000, 0x80200000, {{0x801ff000, 4}, {0x82203000, 508}}, true},
    };
    for (const PlaceCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "alloc_base " << std::hex << c.alloc_base);
        sim::Firmware fw;
        attach(fw, LOG_THRESHOLD_DEBUG);
        fw.add_ram(c.alloc_base, 64 * MiB, EfiConventionalMemory, EFI_MEMORY_WB, false);
        uint32_t image_addr = 1, image_size = 1, reserve_addr = 1, reserve_size = 1;
        ASSERT_EQ(place_kernel_region(&image_addr, &image_size, &reserve_addr, &reserve_size), EFI_SUCCESS);
        EXPECT_EQ(image_addr, c.kernel_base + 0x8000);
        EXPECT_EQ(image_size, 0u);
        EXPECT_EQ(reserve_addr, c.kernel_base + 0x3000);
        EXPECT_EQ(reserve_size, 0x2000000u);
        ASSERT_EQ(fw.page_calls.size(), 1u);
        EXPECT_EQ(fw.page_calls[0].address_in, c.alloc_base);
        EXPECT_EQ(fw.page_calls[0].pages, 0x2200u);
        ASSERT_EQ(fw.free_calls.size(), c.freed.size());
        for (size_t i = 0; i < c.freed.size(); ++i) {
            EXPECT_EQ(fw.free_calls[i].address, c.freed[i].first);
            EXPECT_EQ(fw.free_calls[i].pages, c.freed[i].second);
        }
        // Exactly the kept region stays allocated; the snapshot is gone.
        ASSERT_EQ(fw.pages_left().size(), 1u);
        EXPECT_EQ(fw.pages_left().begin()->first, reserve_addr);
        EXPECT_EQ(fw.pages_left().begin()->second.pages, 8192u);
        EXPECT_TRUE(fw.pools_left().empty());
        EXPECT_TRUE(fw.violations.empty());
        char info[128], debug[128];
        snprintf(info, sizeof info, "EFI stub: Free memory starts at 0x%x, setting kernel_base to 0x%x",
                 c.alloc_base, c.kernel_base);
        snprintf(debug, sizeof debug, "EFI stub: DEBUG: image addr == 0x%x, reserve_addr == 0x%x",
                 image_addr, reserve_addr);
        std::vector<std::string> want;
        if (c.info_line) want.push_back(info);
        want.push_back(debug);
        EXPECT_EQ(fw.console_lines(), want);
    }
}

TEST_F(Memory, PlacementFailsCleanlyWithoutRoom) {
    fw.add_ram(0x80000000, 0x21ff * PAGE, EfiConventionalMemory, EFI_MEMORY_WB, false);
    uint32_t w[4] = {7, 7, 7, 7};
    EXPECT_EQ(place_kernel_region(&w[0], &w[1], &w[2], &w[3]), EFI_NOT_FOUND);
    EXPECT_EQ(fw.console_lines(),
              std::vector<std::string>{"EFI stub: ERROR: Unable to allocate memory for uncompressed kernel."});
    EXPECT_TRUE(fw.pages_left().empty());
    EXPECT_TRUE(fw.pools_left().empty());
}

TEST(MemoryPlacement, KernelThatDoesNotFitTheKeptRegionIsRefused) {
    struct Case {
        uint32_t unpacked;
        uint32_t bss;
        bool fits;
    };
    const Case cases[] = {
        {sim::PAYLOAD_UNPACKED_DEFAULT, sim::PAYLOAD_BSS_DEFAULT, true},
        {0x1ffb000 - 0x1000, 0x1000, true},  // ends exactly at the end of the kept region
        {0x1ffb000 - 0x1000, 0x1001, false},
        {0x1ffb001, 0, false},
        {0, 0x1ffb001, false},
        // The sum passes 32 bits: it must not wrap to a small figure.
        {0xffffffff, 0x2000, false},
        {0xfffff000, 0x1000, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.unpacked << " + " << c.bss);
        sim::Firmware fw;
        attach(fw);
        fw.add_ram(0x80000000, 64 * MiB, EfiConventionalMemory, EFI_MEMORY_WB, false);
        sim::set_payload(c.unpacked, c.bss);
        uint32_t w[4] = {};
        EFI_STATUS st = place_kernel_region(&w[0], &w[1], &w[2], &w[3]);
        if (c.fits) {
            EXPECT_EQ(st, EFI_SUCCESS);
            EXPECT_LE(uint64_t(w[0]) + c.unpacked + c.bss, uint64_t(w[2]) + w[3]);
            continue;
        }
        EXPECT_EQ(st, EFI_LOAD_ERROR);
        char line[160];
        snprintf(line, sizeof line,
                 "EFI stub: ERROR: Kernel needs 0x%llx bytes, the reserved region holds 0x1ffb000.",
                 static_cast<unsigned long long>(uint64_t(c.unpacked) + c.bss));
        EXPECT_EQ(fw.console_lines(), std::vector<std::string>{line});
        EXPECT_EQ(fw.call_count(), fw.calls_of(sim::Svc::OutputString)) << "no memory service touched";
        EXPECT_TRUE(fw.pages_left().empty());
        EXPECT_TRUE(fw.violations.empty());
    }
}

// ---------------------------------------------------------------- move_image

TEST_F(Memory, MoveImageCopiesToPreferredOrLowest) {
    fw.add_ram(0x80000000, 4 * MiB);
    fw.add_ram(0x90000000, 4 * MiB);
    uint8_t *old = reinterpret_cast<uint8_t *>(0x80000000u);
    for (int i = 0; i < 5000; ++i) old[i] = uint8_t(i * 7);
    uint32_t addr = 0x80000000;
    EXPECT_EQ(move_image(&addr, 5000, 0x3000, 0x90100000, 4096, 0), EFI_SUCCESS);
    EXPECT_EQ(addr, 0x90100000u);
    EXPECT_EQ(memcmp(old, reinterpret_cast<void *>(0x90100000u), 5000), 0);
    // Preferred place taken: the lowest fitting place from min.
    addr = 0x90100000;
    EXPECT_EQ(move_image(&addr, 5000, 0x3000, 0x90100000, 0x10000, 0x80010000), EFI_SUCCESS);
    EXPECT_EQ(addr, 0x80010000u);
    EXPECT_EQ(memcmp(old, reinterpret_cast<void *>(0x80010000u), 5000), 0);
    EXPECT_EQ(fw.pages_left().size(), 2u) << "old pages are not freed";
    EXPECT_TRUE(fw.pools_left().empty());
}

TEST_F(Memory, MoveImageRefusals) {
    fw.add_ram(0x80000000, 64 * PAGE);
    uint32_t addr = 0x80000000;
    EXPECT_EQ(move_image(nullptr, 1, 1, 0x80000000, 4096, 0), EFI_INVALID_PARAMETER);
    EXPECT_EQ(move_image(&addr, 0, 1, 0x80000000, 4096, 0), EFI_INVALID_PARAMETER);
    EXPECT_EQ(move_image(&addr, 2, 1, 0x80000000, 4096, 0), EFI_INVALID_PARAMETER);
    EXPECT_EQ(fw.call_count(), 0u);
    EXPECT_EQ(move_image(&addr, 1, 65 * PAGE, 0x80000000, 4096, 0), EFI_NOT_FOUND);
    EXPECT_EQ(addr, 0x80000000u);
    EXPECT_EQ(fw.console_lines(),
              std::vector<std::string>{"EFI stub: ERROR: Failed to allocate usable memory for kernel."});
    EXPECT_TRUE(fw.pages_left().empty());
    EXPECT_TRUE(fw.pools_left().empty());
}

}  // namespace
