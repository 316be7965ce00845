// The device-tree hand-over and the exit from boot services against the
// simulated firmware: the tree handed to the kernel, the published map, the
// runtime virtual map, the ExitBootServices retry and every failure row.
#include <gtest/gtest.h>
#include <libfdt.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "sim_files.h"
#include "sim_firmware.h"
#include "uefi/cpu_mode.h"
#include "uefi/cpu_regs.h"
#include "uefi/devtree_handover.h"
#include "uefi/file_loading.h"
#include "uefi/globals.h"
#include "uefi/secure_boot.h"

namespace {

using sim::PAGE;
// Drives devtree_handover on a sim::Firmware to one of its two ends and checks what is left
// behind. The tree builders supply sound and broken trees, Handover sets the globals and a memory
// map with three runtime regions, and run returns a BootResult for a jump to the kernel or a
// returned status. After a success expect_kept_for_kernel goes through the remaining pages and
// pools, after a failure expect_failed does. Faults and map changes are often tied to the nth call
// of a firmware service, so such tests depend on the order in which the hand-over calls the
// firmware.
constexpr uint32_t IMAGE_ADDR = 0x80208000;

// A tree with a memory node, optional /chosen "bootargs", reservations and
// a blob property of blob bytes (to reach a given total size).
std::vector<uint8_t> make_tree(const std::string &bootargs, int reservations, uint32_t blob_bytes = 0) {
    // The tree is built with 64 KiB to spare, since libfdt needs free space to insert into;
    // packing and the resize at the end take it off again.
    std::vector<uint8_t> t(64 * 1024 + blob_bytes);
    EXPECT_EQ(fdt_create_empty_tree(t.data(), int(t.size())), 0);
    // This offset stays good through the inserts below, which land behind the root's start. That
    // of mem would be moved by the blob, so reg is set first.
    int root = fdt_path_offset(t.data(), "/");
    fdt32_t one = cpu_to_fdt32(1);
    // There is no #size-cells in these trees, so finding one in the result shows that an empty
    // tree was generated instead.
    EXPECT_EQ(fdt_setprop(t.data(), root, "#address-cells", &one, 4), 0);
    int mem = fdt_add_subnode(t.data(), root, "memory@80000000");
    fdt32_t reg[2] = {cpu_to_fdt32(0x80000000), cpu_to_fdt32(0x10000000)};
    EXPECT_EQ(fdt_setprop(t.data(), mem, "reg", reg, sizeof reg), 0);
    if (blob_bytes) {
        std::vector<uint8_t> blob(blob_bytes, 0x42);
        EXPECT_EQ(fdt_setprop(t.data(), root, "blob", blob.data(), int(blob.size())), 0);
    }
    if (!bootargs.empty()) {
        int chosen = fdt_add_subnode(t.data(), root, "chosen");
        EXPECT_EQ(fdt_setprop_string(t.data(), chosen, "bootargs", bootargs.c_str()), 0);
    }
    for (int i = 0; i < reservations; ++i) EXPECT_EQ(fdt_add_mem_rsv(t.data(), 0x90000000ull + i * 0x1000, 0x1000), 0);
    // fdt_totalsize gives the buffer's size until the tree is packed, so the resize has to come
    // after this.
    EXPECT_EQ(fdt_pack(t.data()), 0);
    t.resize(fdt_totalsize(t.data()));
    return t;
}

// Trees that pass fdt_check_header and still send the library outside them.
// A header alone: 40 bytes, every block at its end.
std::vector<uint8_t> header_only_tree() {
    // Zero-filled, so the sizes of the structure and strings blocks are 0 and the offsets of 40
    // pass as lying at the end of the tree.
    std::vector<uint8_t> t(40);
    fdt_set_magic(t.data(), FDT_MAGIC);
    fdt_set_totalsize(t.data(), 40);
    fdt_set_off_dt_struct(t.data(), 40);
    fdt_set_off_dt_strings(t.data(), 40);
    fdt_set_off_mem_rsvmap(t.data(), 40);
    fdt_set_version(t.data(), 0x11);
    fdt_set_last_comp_version(t.data(), 0x10);
    return t;
}

// 56 bytes: one reservation entry whose bytes are also a sound structure
// block (an empty root node), and no terminator inside the tree.
std::vector<uint8_t> unterminated_reservations_tree() {
    std::vector<uint8_t> t = header_only_tree();
    // Read as a reservation these 16 bytes are address 0x100000000 and size 0x200000009. A list
    // ends at an entry of size 0, so a reader goes on to offset 56, the end of the tree.
    const fdt32_t root[4] = {cpu_to_fdt32(FDT_BEGIN_NODE), 0, cpu_to_fdt32(FDT_END_NODE), cpu_to_fdt32(FDT_END)};
    t.resize(56);
    // The structure and reservation offsets are both still 40 from header_only_tree, which makes
    // the two blocks share these bytes.
    memcpy(t.data() + 40, root, sizeof root);
    fdt_set_totalsize(t.data(), 56);
    fdt_set_off_dt_strings(t.data(), 56);
    fdt_set_size_dt_struct(t.data(), 16);
    return t;
}

// A sound empty tree (72 bytes) labelled version 15: the library cannot
// open it, and its full-tree check faults on it.
std::vector<uint8_t> version_15_tree() {
    std::vector<uint8_t> t(4096);
    EXPECT_EQ(fdt_create_empty_tree(t.data(), int(t.size())), 0);
    EXPECT_EQ(fdt_pack(t.data()), 0);
    t.resize(fdt_totalsize(t.data()));
    // Relabelled last, as fdt_pack refuses a tree below version 17.
    fdt_set_version(t.data(), 15);
    fdt_set_last_comp_version(t.data(), 2);
    return t;
}

// The tree handed over ends with its strings block: packed, not the 2 MiB
// it was built in.
void expect_packed(const void *tree) {
    EXPECT_EQ(fdt_totalsize(tree), fdt_off_dt_strings(tree) + fdt_size_dt_strings(tree));
    EXPECT_LT(fdt_totalsize(tree), 0x10000u);
}

// Puts the value together byte by byte from the most significant one, because property data in a
// tree is guaranteed no more than four-byte alignment.
uint64_t be64(const void *p) {
    const uint8_t *b = static_cast<const uint8_t *>(p);
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | b[i];
    return v;
}

struct Rt {
    uint64_t phys;
    uint64_t pages;
};

// Holds one simulated boot. TearDown checks after each test, whether the boot succeeded or not,
// that the firmware recorded no violation, no pool was overrun and no file was left open.
class Handover : public ::testing::Test {
  protected:
    sim::Firmware fw;
    sim::Volume vol{fw};  // the image's volume, for "dtb=" files
    cpu_mode_record record{};
    // The configuration table points into this vector. A test that replaces the tree has to
    // install the table again, as the storage may have moved.
    std::vector<uint8_t> fw_tree;
    std::string cmdline = "console=ttyAMA0 root=/dev/vda";

    void SetUp() override {
        // The code under test works on globals, which outlive a test; they are set here so that
        // the order of the tests does not matter.
        firmware_systab = fw.systab();
        log_threshold = LOG_THRESHOLD_DEFAULT;
        skip_virtual_map = 0;
        stop_pci_dma = 0;
        cpu_mode_slot = &record;
        host_cpu_regs.cpsr = 0x600001d3;
        host_cpu_regs.sctlr = 0x30c51879;
        path_text_protocol = nullptr;
        fw.loaded_image()->DeviceHandle = vol.handle;
        // More than the descriptor record itself takes, so code that steps by the size of the
        // record instead of the reported one goes astray.
        fw.descriptor_size = 48;
        // Runtime regions of the worked figures, then RAM.
        add_runtime({0x40000000, 512});
        // Boot-services memory between two runtime regions, which the virtual map has to pass over
        // without using up addresses.
        fw.add_ram(0x40200000, 16 * PAGE, EfiBootServicesCode, EFI_MEMORY_WB, false);
        add_runtime({0x40210000, 16});
        add_runtime({0x4041f000, 1});
        fw.add_ram(0x80000000, 64 << 20);
        fw_tree = make_tree("firmware args", 3);
        fw.install_table(EFI_DTB_TABLE_GUID, fw_tree.data());
    }
    void TearDown() override {
        EXPECT_TRUE(fw.violations.empty()) << fw.ledger_text();
        EXPECT_TRUE(fw.pool_overruns().empty());
        EXPECT_EQ(vol.open_handles(), 0);
        cpu_mode_slot = nullptr;
        skip_virtual_map = 0;
        path_text_protocol = nullptr;
    }

    // "dtb=" files named in the load options, loaded from the image's volume.
    void dtb_file(const std::vector<uint8_t> &bytes) {
        vol.files[u"board.dtb"] = {bytes, std::nullopt};
        // The option stands in the load options, which name the file to load, and in cmdline,
        // which ends up in bootargs.
        fw.set_load_options(u"console=ttyAMA0 dtb=board.dtb");
        cmdline = "console=ttyAMA0 dtb=board.dtb";
    }

    // Off: no "SecureBoot" variable. On: SecureBoot 1, SetupMode 0.
    // Unknown: the variable cannot be read.
    void set_secure_boot(int state) {
        if (state == SECBOOT_ON) {
            fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, 6, {1});
            fw.set_variable(u"SetupMode", EFI_GLOBAL_VARIABLE, 6, {0});
        } else if (state == SECBOOT_UNKNOWN) {
            fw.fail_service(sim::Svc::GetVariable, 1, EFI_DEVICE_ERROR);
        }
    }

    void add_runtime(Rt r) {
        fw.add_ram(r.phys, r.pages * PAGE, EfiRuntimeServicesData, EFI_MEMORY_RUNTIME | EFI_MEMORY_WB, false);
    }

    sim::BootResult run() {
        // run_boot reports both ends in one result: handed_off with the tree and output address,
        // or the status that devtree_handover returned.
        return sim::run_boot([&] {
            return devtree_handover(fw.image_handle(), fw.loaded_image(), IMAGE_ADDR, cmdline.c_str());
        });
    }

    memmap_snapshot *published() {
        return static_cast<memmap_snapshot *>(fw.table(KOVRA_MEMMAP_TABLE_GUID));
    }

    std::vector<EFI_MEMORY_DESCRIPTOR> runtime_descriptors(const uint8_t *d, uint32_t bytes, uint32_t stride) {
        std::vector<EFI_MEMORY_DESCRIPTOR> out;
        // Steps by the stride the firmware gave, not by the record's size, and leaves out a
        // partial entry at the end: 144 bytes at 48 give three.
        for (uint32_t off = 0; off + stride <= bytes; off += stride) {
            EFI_MEMORY_DESCRIPTOR e;
            memcpy(&e, d + off, sizeof e);
            if (e.Attribute & EFI_MEMORY_RUNTIME) out.push_back(e);
        }
        return out;
    }

    std::string chosen_string(const void *tree, const char *name) {
        int node = fdt_path_offset(tree, "/chosen");
        int len = 0;
        const char *p = static_cast<const char *>(fdt_getprop(tree, node, name, &len));
        // The length includes the string's NUL, which is why callers compare with a NUL appended.
        // A missing node or property gives the placeholder text.
        return p ? std::string(p, len) : std::string("<none>");
    }

    // Only what the kernel keeps: the new tree (2 MiB of pages), the published
    // snapshot (ACPI reclaim pool) and, unless skipped, the runtime map.
    void expect_kept_for_kernel(const sim::BootResult &r, bool with_virt_map) {
        ASSERT_EQ(fw.pages_left().size(), 1u) << fw.ledger_text();
        EXPECT_EQ(fw.pages_left().begin()->first, r.devtree);
        EXPECT_EQ(fw.pages_left().begin()->second.pages, 512u);
        memmap_snapshot *snap = published();
        ASSERT_NE(snap, nullptr);
        // The lookup throws when the snapshot is not a live pool, so a table entry that points to
        // freed memory fails here too.
        EXPECT_EQ(fw.pools_left().at(uint32_t(uintptr_t(snap))).type, uint32_t(EfiACPIReclaimMemory));
        // The second pool is the buffer of the runtime map, which stays allocated even when the
        // map was not given to the firmware.
        EXPECT_EQ(fw.pools_left().size(), with_virt_map ? 2u : 1u) << fw.ledger_text();
        for (auto &p : fw.pools_left()) {
            if (p.first != uint32_t(uintptr_t(snap))) {
                EXPECT_EQ(p.second.type, uint32_t(EfiLoaderData));
            }
        }
    }

    // Failure: nothing of the hand-over stays but what the Parts keep.
    void expect_failed(const sim::BootResult &r, const std::vector<std::string> &lines,
                       EFI_STATUS status = EFI_LOAD_ERROR, bool snapshot_kept = false) {
        EXPECT_FALSE(r.handed_off);
        EXPECT_EQ(r.status, status);
        EXPECT_EQ(fw.console_lines(), lines);
        EXPECT_TRUE(fw.pages_left().empty()) << fw.ledger_text();
        // Set for failures after ExitBootServices was first called: the snapshot then stays both
        // allocated and installed.
        if (snapshot_kept) {
            ASSERT_NE(published(), nullptr);
            EXPECT_EQ(fw.pools_left().size(), 1u) << fw.ledger_text();
        } else {
            EXPECT_TRUE(fw.pools_left().empty()) << fw.ledger_text();
            EXPECT_EQ(published(), nullptr);
        }
        EXPECT_FALSE(fw.boot_services_exited);
        EXPECT_EQ(fw.table(EFI_DTB_TABLE_GUID), fw_tree.data());
        // Counts on the three reservations SetUp puts in, so a test that swaps the tree and ends
        // here must keep that number.
        EXPECT_EQ(fdt_num_mem_rsv(fw_tree.data()), 3) << "the firmware's tree is not touched";
    }
};

const std::string INFO_FW = "EFI stub: Using DTB from configuration table";
const std::string INFO_EXIT = "EFI stub: Exiting boot services...";
const std::string ERR_FINAL = "EFI stub: ERROR: Failed to update FDT and exit boot services";

// ---------------------------------------------------------------- success

TEST_F(Handover, FirmwareTreeRebuiltMapPublishedRuntimeVirtualised) {
    std::vector<uint8_t> before = fw_tree;
    sim::BootResult r = run();
    ASSERT_TRUE(r.handed_off) << fw.console_utf8();
    EXPECT_EQ(fw.console_lines(), (std::vector<std::string>{INFO_FW, INFO_EXIT}));
    EXPECT_TRUE(fw.boot_services_exited);
    EXPECT_EQ(r.output, IMAGE_ADDR);
    const void *tree = reinterpret_cast<const void *>(uintptr_t(r.devtree));
    ASSERT_EQ(fdt_check_header(tree), 0);
    EXPECT_EQ(r.devtree_size, fdt_totalsize(tree));
    expect_packed(tree);
    EXPECT_EQ(before, fw_tree) << "the firmware's tree is unchanged";

    // Tree: reservations gone, memory node carried over, /chosen facts.
    EXPECT_EQ(fdt_num_mem_rsv(tree), 0);
    EXPECT_GE(fdt_path_offset(tree, "/memory@80000000"), 0);
    EXPECT_EQ(chosen_string(tree, "bootargs"), cmdline + '\0');
    int chosen = fdt_path_offset(tree, "/chosen");
    int len = 0;
    const void *p = fdt_getprop(tree, chosen, "kovra,uefi-system-table", &len);
    ASSERT_EQ(len, 8);
    EXPECT_EQ(be64(p), uintptr_t(fw.systab()));
    memmap_snapshot *snap = published();
    ASSERT_NE(snap, nullptr);
    p = fdt_getprop(tree, chosen, "kovra,uefi-mmap-start", &len);
    ASSERT_EQ(len, 8);
    // The descriptors start 24 bytes into the snapshot, and the kernel is pointed straight at
    // them, not at the snapshot's head.
    EXPECT_EQ(be64(p), uintptr_t(snap) + 24);
    struct {
        const char *name;
        uint32_t value;
    } words[] = {{"kovra,uefi-mmap-size", snap->map_bytes},
                 {"kovra,uefi-mmap-desc-size", 48},
                 {"kovra,uefi-mmap-desc-ver", 1}};
    for (auto &w : words) {
        p = fdt_getprop(tree, chosen, w.name, &len);
        ASSERT_EQ(len, 4) << w.name;
        EXPECT_EQ(fdt32_to_cpu(*static_cast<const fdt32_t *>(p)), w.value) << w.name;
    }
    EXPECT_EQ(snap->map_bytes, fw.descriptors().size() * 48) << "the final map, as the firmware has it";
    ASSERT_EQ(fw.exit_keys.size(), 1u);
    // The key must come from the same fill as the published map, or the kernel would be given a
    // map that the firmware did not confirm.
    EXPECT_EQ(fw.exit_keys[0], snap->key);

    // Runtime virtual map of the worked figures, in the snapshot and in the
    // map given to SetVirtualAddressMap.
    ASSERT_EQ(fw.svam.size(), 1u);
    const sim::SvamCall &call = fw.svam[0];
    EXPECT_EQ(call.map_size, 3u * 48);
    EXPECT_EQ(call.descriptor_size, 48u);
    EXPECT_EQ(call.descriptor_version, 1u);
    auto given = runtime_descriptors(call.descriptors.data(), call.map_size, 48);
    auto kept = runtime_descriptors(snapshot_descriptors(snap), snap->map_bytes, snap->entry_size);
    const uint64_t phys[] = {0x40000000, 0x40210000, 0x4041f000};
    // The window starts at 0x20000000. 512 pages take 0x200000 and 16 pages 0x10000, so the third
    // region's 64 KiB block begins at 0x20210000, and its own offset of 0xf000 gives 0x2021f000.
    const uint64_t virt[] = {0x20000000, 0x20200000, 0x2021f000};
    ASSERT_EQ(given.size(), 3u);
    ASSERT_EQ(kept.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(given[i].PhysicalStart, phys[i]);
        EXPECT_EQ(given[i].VirtualStart, virt[i]);
        EXPECT_EQ(kept[i].VirtualStart, virt[i]);
    }
    EXPECT_EQ(call.descriptors[47], sim::DESC_TAIL_BYTE) << "descriptor bytes past the record carried";
    EXPECT_EQ(record.exit_cpsr, 0x600001d3u);
    expect_kept_for_kernel(r, true);
}

TEST_F(Handover, RuntimeAddressesWorkedFigures) {
    // The worked figures, then regions whose offset within 64 KiB counts in
    // their span, and 2 MiB-aligned regions of 2 MiB on 2 MiB boundaries.
    // The cursor restarts on every call.
    struct {
        // With the cursor at 0x20220000 the fourth region keeps its offset 0xf000 and gets
        // 0x2022f000; offset plus two pages is 0x11000, so the cursor moves to 0x20231000. The
        // next region is rounded up to 64 KiB, 0x20240000. The 2 MiB region after it goes to the
        // next 2 MiB boundary, 0x20400000.
        uint64_t phys, pages, virt;
    } rows[] = {{0x40000000, 512, 0x20000000},
                {0x40210000, 16, 0x20200000},
                {0x4041f000, 1, 0x2021f000},  // cursor 0x20220000
                {0x4043f000, 2, 0x2022f000},  // cursor 0x20231000
                {0x40500000, 1, 0x20240000},
                {0x60000000, 512, 0x20400000},
                {0x60401000, 1, 0x20601000},
                {0x70000000, 0x200, 0x20800000}};
    constexpr uint32_t ROWS = sizeof rows / sizeof rows[0];
    // One slot more than the rows, for the region without EFI_MEMORY_RUNTIME put in between.
    std::vector<uint8_t> descs(ROWS * 48 + 48);
    uint32_t bytes = 0;
    for (auto &row : rows) {
        EFI_MEMORY_DESCRIPTOR d{};
        d.Type = EfiRuntimeServicesCode;
        d.PhysicalStart = row.phys;
        d.NumberOfPages = row.pages;
        d.Attribute = EFI_MEMORY_RUNTIME;
        memcpy(descs.data() + bytes, &d, sizeof d);
        bytes += 48;
        if (row.phys == 0x4041f000) {  // a non-runtime region in between is not counted
            d.Attribute = EFI_MEMORY_WB;
            d.PhysicalStart = 0x50000000;
            memcpy(descs.data() + bytes, &d, sizeof d);
            bytes += 48;
        }
    }
    // The second round works on the same descriptors as the first and must get the same addresses
    // again.
    for (int round = 0; round < 2; ++round) {
        std::vector<uint8_t> map(descs.size());
        uint32_t count = 99;
        ASSERT_TRUE(assign_runtime_addresses(descs.data(), bytes, 48, map.data(), uint32_t(map.size()), &count));
        ASSERT_EQ(count, ROWS);
        for (size_t i = 0; i < ROWS; ++i) {
            EFI_MEMORY_DESCRIPTOR d;
            memcpy(&d, map.data() + i * 48, sizeof d);
            EXPECT_EQ(d.PhysicalStart, rows[i].phys);
            EXPECT_EQ(d.VirtualStart, rows[i].virt) << std::hex << rows[i].phys;
        }
    }
    // Room for one less: nothing is written past the buffer; all one to one.
    std::vector<uint8_t> small(ROWS * 48, 0xee);
    uint32_t count = 99;
    // One entry lacks room. The count must then be 0, not the number that would have fitted, and
    // descs must read one to one whatever the rounds above left in it.
    EXPECT_FALSE(assign_runtime_addresses(descs.data(), bytes, 48, small.data(), (ROWS - 1) * 48, &count));
    EXPECT_EQ(count, 0u);
    for (size_t i = (ROWS - 1) * 48; i < small.size(); ++i) ASSERT_EQ(small[i], 0xee);
    for (auto &d : runtime_descriptors(descs.data(), bytes, 48)) EXPECT_EQ(d.VirtualStart, d.PhysicalStart);
}

TEST_F(Handover, SkipVirtualMapPublishesOneToOne) {
    skip_virtual_map = 1;
    sim::BootResult r = run();
    ASSERT_TRUE(r.handed_off) << fw.console_utf8();
    EXPECT_TRUE(fw.svam.empty());
    memmap_snapshot *snap = published();
    auto kept = runtime_descriptors(snapshot_descriptors(snap), snap->map_bytes, snap->entry_size);
    ASSERT_EQ(kept.size(), 3u);
    for (auto &d : kept) EXPECT_EQ(d.VirtualStart, d.PhysicalStart);
    // The probe and the fill of the final snapshot remain; a run with the runtime map makes one
    // more call before them.
    EXPECT_EQ(fw.calls_of(sim::Svc::GetMemoryMap), 2u) << "no runtime-map probe";
    expect_kept_for_kernel(r, false);
}

// A refusal by the firmware does not stop the boot. The published map then carries all ones as the
// virtual address of the runtime regions, instead of addresses the firmware did not take over.
TEST_F(Handover, FailedSetVirtualAddressMapMarksRuntimeDescriptors) {
    fw.svam_status = EFI_UNSUPPORTED;
    sim::BootResult r = run();
    ASSERT_TRUE(r.handed_off);
    memmap_snapshot *snap = published();
    auto kept = runtime_descriptors(snapshot_descriptors(snap), snap->map_bytes, snap->entry_size);
    ASSERT_EQ(kept.size(), 3u);
    for (auto &d : kept) EXPECT_EQ(d.VirtualStart, ~0ull);
    expect_kept_for_kernel(r, true);
}

class HandoverTooManyRuntime : public Handover, public ::testing::WithParamInterface<bool> {};

TEST_P(HandoverTooManyRuntime, NeverWrittenPastTheMapAndSaidOnce) {
    // 40 runtime regions appear between the runtime-map probe (first
    // GetMemoryMap) and the final snapshot: more than the map's spare room.
    // With a stale key once, the callback runs twice: still one warning,
    // printed before boot services are gone.
    const bool stale_once = GetParam();
    // The second GetMemoryMap is the snapshot's probe. The buffer for the runtime map was sized
    // before it, from a map with just the three runtime regions of SetUp.
    fw.on_call = [&](sim::Svc s, uint32_t) {
        if (s == sim::Svc::GetMemoryMap && fw.calls_of(sim::Svc::GetMemoryMap) == 2)
            for (int i = 0; i < 40; ++i) add_runtime({0xa0000000ull + i * 0x10000ull, 1});
    };
    int exits = 0;
    fw.exit_boot_services_hook = [&] {
        // Changes the memory map as the exit is tried, so the key from the snapshot no longer
        // fits. exits is raised on the first pass, which lets the second exit succeed.
        if (stale_once && exits++ == 0) fw.firmware_allocate(1);
    };
    sim::BootResult r = run();
    ASSERT_TRUE(r.handed_off) << fw.console_utf8();
    EXPECT_EQ(fw.exit_keys.size(), stale_once ? 2u : 1u);
    EXPECT_EQ(fw.console_lines(),
              (std::vector<std::string>{INFO_FW, INFO_EXIT,
                                        "EFI stub: WARNING: Too many runtime regions for the virtual map, "
                                        "runtime services stay at their physical addresses"}));
    EXPECT_TRUE(fw.svam.empty()) << "an incomplete virtual map is not given to the firmware";
    memmap_snapshot *snap = published();
    auto kept = runtime_descriptors(snapshot_descriptors(snap), snap->map_bytes, snap->entry_size);
    // The three regions of SetUp and the 40 added; none keeps a window address from the attempt
    // that ran out of room.
    ASSERT_EQ(kept.size(), 43u);
    for (auto &d : kept) EXPECT_EQ(d.VirtualStart, d.PhysicalStart);
    EXPECT_TRUE(fw.pool_overruns().empty());
    expect_kept_for_kernel(r, true);
}

INSTANTIATE_TEST_SUITE_P(ExitOnceOrRetried, HandoverTooManyRuntime, ::testing::Bool());

// Twenty late regions and the three of SetUp fit the buffer, so here the full map of 23 goes to
// the firmware.
TEST_F(Handover, RuntimeRegionsWithinTheSpareRoomAreAllMapped) {
    fw.on_call = [&](sim::Svc s, uint32_t) {
        if (s == sim::Svc::GetMemoryMap && fw.calls_of(sim::Svc::GetMemoryMap) == 2)
            for (int i = 0; i < 20; ++i) add_runtime({0xa0000000ull + i * 0x10000ull, 1});
    };
    fw.descriptor_size = 40;
    sim::BootResult r = run();
    ASSERT_TRUE(r.handed_off) << fw.console_utf8();
    ASSERT_EQ(fw.svam.size(), 1u);
    EXPECT_EQ(fw.svam[0].map_size, 23u * 40);
    EXPECT_EQ(fw.svam[0].descriptor_size, 40u);
    EXPECT_TRUE(fw.pool_overruns().empty());
}

TEST_F(Handover, SetVirtualAddressMapGetsTheFinalSnapshotsDescriptorSize) {
    // The firmware reports 40-byte descriptors when probed, 48 later.
    fw.descriptor_size = 40;
    // The buffer is sized while the firmware reports 40; from the second call on it reports 48.
    // Stepping by the older size would make 120 bytes out of three regions instead of 144.
    fw.on_call = [&](sim::Svc s, uint32_t) {
        if (s == sim::Svc::GetMemoryMap && fw.calls_of(sim::Svc::GetMemoryMap) == 2) fw.descriptor_size = 48;
    };
    sim::BootResult r = run();
    ASSERT_TRUE(r.handed_off) << fw.console_utf8();
    ASSERT_EQ(fw.svam.size(), 1u);
    EXPECT_EQ(fw.svam[0].descriptor_size, 48u);
    EXPECT_EQ(fw.svam[0].map_size, 3u * 48);
    auto given = runtime_descriptors(fw.svam[0].descriptors.data(), fw.svam[0].map_size, 48);
    ASSERT_EQ(given.size(), 3u);
    EXPECT_EQ(given[2].VirtualStart, 0x2021f000u);
}

TEST_F(Handover, EmptyTreeWhenNoneIsGiven) {
    fw.remove_table(EFI_DTB_TABLE_GUID);
    sim::BootResult r = run();
    ASSERT_TRUE(r.handed_off);
    EXPECT_EQ(fw.console_lines(), (std::vector<std::string>{"EFI stub: Generating empty DTB", INFO_EXIT}));
    const void *tree = reinterpret_cast<const void *>(uintptr_t(r.devtree));
    expect_packed(tree);
    int len = 0;
    // Two cells for both, so addresses and sizes are 64 bits wide in the generated tree.
    for (const char *cells : {"#address-cells", "#size-cells"}) {
        const void *p = fdt_getprop(tree, 0, cells, &len);
        ASSERT_EQ(len, 4);
        EXPECT_EQ(fdt32_to_cpu(*static_cast<const fdt32_t *>(p)), 2u);
    }
    EXPECT_EQ(chosen_string(tree, "bootargs"), cmdline + '\0');
    int chosen = fdt_path_offset(tree, "/chosen");
    // There was no /chosen to begin with, so the hand-over has to add the node as well as the
    // properties.
    for (const char *name : {"kovra,uefi-system-table", "kovra,uefi-mmap-start", "kovra,uefi-mmap-size",
                             "kovra,uefi-mmap-desc-size", "kovra,uefi-mmap-desc-ver"})
        EXPECT_NE(fdt_getprop(tree, chosen, name, &len), nullptr) << name;
    expect_kept_for_kernel(r, true);
}

std::vector<uint8_t> bad_magic_tree() {
    std::vector<uint8_t> t = make_tree("firmware args", 3);
    t[0] ^= 0xff;
    return t;
}

// Holds the builder, not the bytes, so the tree is made inside the test and the builder's EXPECT
// lines count there.
struct BadTree {
    const char *name;
    std::vector<uint8_t> (*make)();
};

void PrintTo(const BadTree &t, std::ostream *os) { *os << t.name; }

class HandoverBadFirmwareTree : public Handover, public ::testing::WithParamInterface<BadTree> {};

TEST_P(HandoverBadFirmwareTree, FallsBackToAnEmptyTree) {
    // A bad header, and trees whose header passes but whose whole does not
    // lie within its total size.
    fw_tree = GetParam().make();
    const std::vector<uint8_t> before = fw_tree;
    fw.install_table(EFI_DTB_TABLE_GUID, fw_tree.data());
    sim::BootResult r = run();
    ASSERT_TRUE(r.handed_off) << fw.console_utf8();
    // A bad tree from the firmware is reported and replaced, and the boot goes on.
    EXPECT_EQ(fw.console_lines(),
              (std::vector<std::string>{"EFI stub: ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...",
                                        "EFI stub: Generating empty DTB", INFO_EXIT}));
    const void *tree = reinterpret_cast<const void *>(uintptr_t(r.devtree));
    int len = 0;
    EXPECT_NE(fdt_getprop(tree, 0, "#size-cells", &len), nullptr) << "an empty tree";
    EXPECT_EQ(fw_tree, before) << "the firmware's tree is not touched";
    expect_kept_for_kernel(r, true);
}

INSTANTIATE_TEST_SUITE_P(All, HandoverBadFirmwareTree,
                         ::testing::Values(BadTree{"bad_magic", bad_magic_tree},
                                           BadTree{"header_only", header_only_tree},
                                           BadTree{"unterminated_reservations", unterminated_reservations_tree},
                                           BadTree{"version_15", version_15_tree}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Handover, VersionSixteenTreeIsStillUsed) {
    // The oldest version the library opens (no structure size to rely on).
    fdt_set_version(fw_tree.data(), 16);
    sim::BootResult r = run();
    ASSERT_TRUE(r.handed_off) << fw.console_utf8();
    EXPECT_EQ(fw.console_lines(), (std::vector<std::string>{INFO_FW, INFO_EXIT}));
    const void *tree = reinterpret_cast<const void *>(uintptr_t(r.devtree));
    EXPECT_GE(fdt_path_offset(tree, "/memory@80000000"), 0);
    expect_packed(tree);
    fdt_set_version(fw_tree.data(), 17);
}

TEST_F(Handover, EmptyCommandLineKeepsTheTreesBootargs) {
    // An empty command line must not replace the bootargs that the tree brought along with an
    // empty string.
    cmdline.clear();
    sim::BootResult r = run();
    ASSERT_TRUE(r.handed_off);
    EXPECT_EQ(chosen_string(reinterpret_cast<const void *>(uintptr_t(r.devtree)), "bootargs"),
              std::string("firmware args") + '\0');
}

class HandoverSecureBoot : public Handover, public ::testing::WithParamInterface<int> {};

// An unreadable state is handled like an enabled one: the option is refused in both cases and the
// boot goes on with the firmware's tree.
TEST_P(HandoverSecureBoot, DtbOptionIgnoredUnlessSecureBootIsOff) {
    dtb_file(make_tree("from file", 0));
    set_secure_boot(GetParam());
    sim::BootResult r = run();
    ASSERT_TRUE(r.handed_off);
    EXPECT_TRUE(vol.opened.empty()) << "no file is read";
    std::string state = GetParam() == SECBOOT_ON ? "EFI stub: UEFI Secure Boot is enabled."
                                                 : "EFI stub: ERROR: Could not determine UEFI Secure Boot status.";
    EXPECT_EQ(fw.console_lines(),
              (std::vector<std::string>{state, "EFI stub: ERROR: Ignoring DTB from command line.", INFO_FW, INFO_EXIT}));
}

INSTANTIATE_TEST_SUITE_P(OnOrUnknown, HandoverSecureBoot, ::testing::Values(SECBOOT_ON, SECBOOT_UNKNOWN));

TEST_F(Handover, DtbFileUsedWhenSecureBootIsOff) {
    set_secure_boot(SECBOOT_OFF);
    // Two trees concatenated: the first is used.
    std::vector<uint8_t> file = make_tree("from file", 1);
    std::vector<uint8_t> second = make_tree("second", 0);
    // The file is now longer than the size its first header states; the rest must be ignored, not
    // refused.
    file.insert(file.end(), second.begin(), second.end());
    dtb_file(file);
    sim::BootResult r = run();
    ASSERT_TRUE(r.handed_off) << fw.console_utf8();
    EXPECT_EQ(vol.opened, std::vector<std::u16string>{u"board.dtb"});
    EXPECT_EQ(fw.console_lines(), (std::vector<std::string>{"EFI stub: Using DTB from command line", INFO_EXIT}));
    const void *tree = reinterpret_cast<const void *>(uintptr_t(r.devtree));
    EXPECT_EQ(fdt_num_mem_rsv(tree), 0);
    EXPECT_EQ(chosen_string(tree, "bootargs"), cmdline + '\0');
    EXPECT_EQ(fdt_path_offset(tree, "/memory@80000000") >= 0, true);
    expect_packed(tree);
    // The loaded file stays allocated (the kernel may look at it), with the new tree.
    EXPECT_EQ(fw.pages_left().size(), 2u) << fw.ledger_text();
}

TEST_F(Handover, NoDtbOptionWithSecureBootOffUsesTheFirmwareTree) {
    set_secure_boot(SECBOOT_OFF);
    sim::BootResult r = run();
    ASSERT_TRUE(r.handed_off);
    EXPECT_TRUE(vol.opened.empty());
    EXPECT_EQ(fw.console_lines(), (std::vector<std::string>{INFO_FW, INFO_EXIT}));
    expect_kept_for_kernel(r, true);
}

TEST_F(Handover, FailingCallbackWithdrawsThePublishedSnapshot) {
    handover_context context{};
    int runs = 0;
    // Static, so the lambda can reach the counter without a capture and still convert to a plain
    // function pointer.
    static int *counter;
    counter = &runs;
    EFI_STATUS st = leave_boot_services(fw.image_handle(), &context, [](memmap_snapshot *, handover_context *) {
        ++*counter;
        return EFI_LOAD_ERROR;
    });
    // The snapshot is installed before the callback runs, so a refusal has to take it out of the
    // table and free it as well. The callback's status is returned as it is.
    EXPECT_EQ(st, EFI_LOAD_ERROR);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(published(), nullptr);
    EXPECT_TRUE(fw.pools_left().empty()) << fw.ledger_text();
    EXPECT_EQ(fw.calls_of(sim::Svc::ExitBootServices), 0u);
}

// ---------------------------------------------------------------- the retry

TEST_F(Handover, StaleKeyOnceRefillsTheSameSnapshotAndSucceeds) {
    int exits = 0;
    fw.exit_boot_services_hook = [&] {
        if (exits++ == 0) fw.firmware_allocate(1);  // the map really changes
    };
    sim::BootResult r = run();
    ASSERT_TRUE(r.handed_off) << fw.console_utf8();
    ASSERT_EQ(fw.exit_keys.size(), 2u);
    EXPECT_NE(fw.exit_keys[0], fw.exit_keys[1]);
    memmap_snapshot *snap = published();
    EXPECT_EQ(fw.exit_keys[1], snap->key);
    EXPECT_EQ(snap->map_bytes, fw.descriptors().size() * 48) << "refilled with the changed map";
    // Between the two exits: one GetMemoryMap, no allocation.
    auto &c = fw.calls;
    auto first = std::find(c.begin(), c.end(), sim::Svc::ExitBootServices);
    auto second = std::find(first + 1, c.end(), sim::Svc::ExitBootServices);
    ASSERT_NE(second, c.end());
    // After a failed ExitBootServices the firmware may have shut down part of its services, so the
    // refill must make do with the memory that the snapshot already has.
    EXPECT_EQ(std::vector<sim::Svc>(first + 1, second), std::vector<sim::Svc>{sim::Svc::GetMemoryMap});
    // The callback ran again: the tree and the runtime map are the refilled ones.
    const void *tree = reinterpret_cast<const void *>(uintptr_t(r.devtree));
    int len = 0;
    const void *p = fdt_getprop(tree, fdt_path_offset(tree, "/chosen"), "kovra,uefi-mmap-size", &len);
    // An old size here would mean that the tree still describes the map of the first attempt.
    EXPECT_EQ(fdt32_to_cpu(*static_cast<const fdt32_t *>(p)), snap->map_bytes);
    ASSERT_EQ(fw.svam.size(), 1u);
    EXPECT_EQ(fw.svam[0].map_size, 3u * 48) << "count restarted";
    auto given = runtime_descriptors(fw.svam[0].descriptors.data(), fw.svam[0].map_size, 48);
    EXPECT_EQ(given[0].VirtualStart, 0x20000000u) << "window restarted";
    expect_kept_for_kernel(r, true);
}

TEST_F(Handover, StaleKeyTwiceFails) {
    // The map changes at both exits, so the refreshed key is stale too. There is one retry, not a
    // loop: two exits, then failure.
    fw.exit_boot_services_hook = [&] { fw.firmware_allocate(1); };
    sim::BootResult r = run();
    // The published snapshot stays installed and allocated after a failed exit.
    expect_failed(r, {INFO_FW, INFO_EXIT, "EFI stub: ERROR: Exit boot services failed.", ERR_FINAL}, EFI_LOAD_ERROR, true);
    EXPECT_EQ(fw.exit_keys.size(), 2u);
}

// ---------------------------------------------------------------- failure rows

struct FailRow {
    const char *name;
    sim::Svc svc;
    // Counted from 1 over the whole run, across the different users of a service: GetMemoryMap 1
    // is the runtime map's probe, 2 and 3 are the snapshot's probe and fill.
    uint32_t nth;
    EFI_STATUS injected;
    std::vector<std::string> lines;
    EFI_STATUS status;
    bool snapshot_kept;
};

void PrintTo(const FailRow &r, std::ostream *os) { *os << r.name; }

class HandoverFailures : public Handover, public ::testing::WithParamInterface<FailRow> {};

TEST_P(HandoverFailures, MessagesStatusAndLedger) {
    const FailRow &row = GetParam();
    fw.fail_service(row.svc, row.nth, row.injected);
    // A second exit is tried just when the first one failed with a stale key, so that failure has
    // to be injected as well.
    if (row.svc == sim::Svc::ExitBootServices && row.nth == 2)
        fw.fail_service(sim::Svc::ExitBootServices, 1, EFI_INVALID_PARAMETER);
    sim::BootResult r = run();
    expect_failed(r, row.lines, row.status, row.snapshot_kept);
}

const std::string ERR_MAP = "EFI stub: ERROR: Unable to retrieve UEFI memory map.";
const std::string ERR_EXIT = "EFI stub: ERROR: Exit boot services failed.";

// The expected lines also fix the order of the steps: a failure in the runtime map comes before
// the tree is chosen, so INFO_FW is missing there, and the new tree's pages are requested after
// INFO_EXIT. The failed pool of the runtime map is the one row that passes its own status on; the
// other rows end in EFI_LOAD_ERROR.
INSTANTIATE_TEST_SUITE_P(
    All, HandoverFailures,
    ::testing::Values(
        FailRow{"runtime_map_probe", sim::Svc::GetMemoryMap, 1, EFI_DEVICE_ERROR, {ERR_MAP, ERR_FINAL},
                EFI_LOAD_ERROR, false},
        FailRow{"runtime_map_pool", sim::Svc::AllocatePool, 1, EFI_OUT_OF_RESOURCES, {ERR_MAP, ERR_FINAL},
                EFI_OUT_OF_RESOURCES, false},
        FailRow{"new_tree_pages", sim::Svc::AllocatePages, 1, EFI_OUT_OF_RESOURCES,
                {INFO_FW, INFO_EXIT, "EFI stub: ERROR: Unable to allocate memory for new device tree.", ERR_FINAL},
                EFI_LOAD_ERROR, false},
        FailRow{"snapshot_probe", sim::Svc::GetMemoryMap, 2, EFI_DEVICE_ERROR,
                {INFO_FW, INFO_EXIT, ERR_EXIT, ERR_FINAL}, EFI_LOAD_ERROR, false},
        FailRow{"snapshot_pool", sim::Svc::AllocatePool, 2, EFI_OUT_OF_RESOURCES,
                {INFO_FW, INFO_EXIT, ERR_EXIT, ERR_FINAL}, EFI_LOAD_ERROR, false},
        FailRow{"snapshot_install", sim::Svc::InstallConfigurationTable, 1, EFI_OUT_OF_RESOURCES,
                {INFO_FW, INFO_EXIT, ERR_EXIT, ERR_FINAL}, EFI_LOAD_ERROR, false},
        FailRow{"snapshot_fill", sim::Svc::GetMemoryMap, 3, EFI_DEVICE_ERROR,
                {INFO_FW, INFO_EXIT, ERR_EXIT, ERR_FINAL}, EFI_LOAD_ERROR, false},
        FailRow{"exit_other_error", sim::Svc::ExitBootServices, 1, EFI_DEVICE_ERROR,
                {INFO_FW, INFO_EXIT, ERR_EXIT, ERR_FINAL}, EFI_LOAD_ERROR, true},
        FailRow{"exit_stale_then_other_error", sim::Svc::ExitBootServices, 2, EFI_DEVICE_ERROR,
                {INFO_FW, INFO_EXIT, ERR_EXIT, ERR_FINAL}, EFI_LOAD_ERROR, true}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Handover, RetryRefillFailure) {
    fw.fail_service(sim::Svc::ExitBootServices, 1, EFI_INVALID_PARAMETER);
    // The fourth call is the refill after the stale key; the three before it are one for the
    // runtime map and two for the snapshot.
    fw.fail_service(sim::Svc::GetMemoryMap, 4, EFI_DEVICE_ERROR);
    sim::BootResult r = run();
    expect_failed(r, {INFO_FW, INFO_EXIT, ERR_EXIT, ERR_FINAL}, EFI_LOAD_ERROR, true);
    EXPECT_EQ(fw.calls_of(sim::Svc::GetMemoryMap), 4u);
}

TEST_F(Handover, UnalignedDescriptorStrideEndsBeforeTheExit) {
    // 0x2c-byte descriptors: the final snapshot is refused, so nothing is
    // ever stored into a misaligned descriptor.
    fw.descriptor_size = 0x2c;
    // The second entry would start at offset 44, off the 8-byte boundary that its 64-bit fields
    // need.
    sim::BootResult r = run();
    expect_failed(r, {INFO_FW, INFO_EXIT, ERR_EXIT, ERR_FINAL});
    EXPECT_EQ(fw.calls_of(sim::Svc::ExitBootServices), 0u);
}

TEST_F(Handover, TreesThatDoNotFitTwoMiB) {
    const std::string ERR_BUILD = "EFI stub: ERROR: Unable to construct new device tree.";
    // Larger than the new tree, and one 64 bytes short of it, whose
    // additions overflow it.
    uint32_t overhead = uint32_t(make_tree("firmware args", 3, 8).size()) - 8;
    for (uint32_t total : {0x200008u, 0x200000u - 64}) {
        SCOPED_TRACE(total);
        // expect_failed compares the console's full text, so the lines of the round before must
        // go. A failed run leaves boot services up, which is what allows another run on the same
        // firmware.
        fw.console.clear();
        // The overhead is the size of the same tree without the blob's bytes. A multiple of four
        // keeps padding out of the sum, so the tree ends up within 4 bytes of total.
        fw_tree = make_tree("firmware args", 3, (total - overhead) & ~3u);
        ASSERT_NEAR(double(fw_tree.size()), double(total), 4);
        fw.install_table(EFI_DTB_TABLE_GUID, fw_tree.data());
        sim::BootResult r = run();
        expect_failed(r, {INFO_FW, INFO_EXIT, ERR_BUILD, ERR_FINAL});
    }
}

TEST_F(Handover, LoadedTreeFailures) {
    set_secure_boot(SECBOOT_OFF);
    const std::string ERR_BUILD = "EFI stub: ERROR: Unable to construct new device tree.";
    const std::string INFO_FILE = "EFI stub: Using DTB from command line";
    const std::string ERR_HEADER = "EFI stub: ERROR: Device Tree header not valid!";
    std::vector<uint8_t> bad_magic = make_tree("from file", 0);
    bad_magic[0] = 0;
    std::vector<uint8_t> truncated = make_tree("from file", 0);
    // The header still states the full size, 8 bytes more than the file has.
    truncated.resize(truncated.size() - 8);
    // A sound tree whose header claims fewer bytes than its structure takes.
    std::vector<uint8_t> short_total = make_tree("from file", 0);
    // The total now ends where the strings begin, and setting their size to 0 makes the header
    // agree with itself. It takes a look at the property names, which lie past the end, to find
    // the tree out.
    fdt_set_totalsize(short_total.data(), fdt_off_dt_strings(short_total.data()));
    fdt_set_size_dt_strings(short_total.data(), 0);
    const struct {
        const char *name;
        std::vector<uint8_t> file;
        std::string line;
    } rows[] = {{"bad header", bad_magic, ERR_HEADER},
                {"truncated", truncated, "EFI stub: ERROR: Truncated device tree! foo!"},
                {"header only", header_only_tree(), ERR_HEADER},
                {"unterminated reservations", unterminated_reservations_tree(), ERR_HEADER},
                {"version 15", version_15_tree(), ERR_HEADER},
                {"names outside the strings", short_total, ERR_HEADER}};
    for (auto &row : rows) {
        SCOPED_TRACE(row.name);
        fw.console.clear();
        dtb_file(row.file);
        sim::BootResult r = run();
        // The two INFO lines come first because the file's tree is examined while the new one is
        // built. Unlike a bad tree from the firmware this ends the boot, and the pages of the
        // loaded file are freed.
        expect_failed(r, {INFO_FILE, INFO_EXIT, row.line, ERR_BUILD, ERR_FINAL});
    }
    // The loader fails (after its own message): nothing is left of it either.
    fw.console.clear();
    // The reads of the rounds above are counted already, so the next one is the first of this run.
    fw.fail_protocol("Read", fw.protocol_calls_of("Read") + 1, EFI_DEVICE_ERROR);
    sim::BootResult r = run();
    std::vector<std::string> lines = fw.console_lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()),
              (std::vector<std::string>{"EFI stub: ERROR: Failed to load device tree!", ERR_FINAL}));
    // Given the console's own lines, the text comparison is void here; the status, memory and
    // table checks are what counts.
    expect_failed(r, lines);
}

}  // namespace
