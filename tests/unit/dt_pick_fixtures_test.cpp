// The emulator fixtures of tests/dt: the start each gives as written (a tree
// placed in memory untouched) and after QEMU's -dtb rewrite, which this test
// obtains from QEMU itself (-machine dumpdtb). tests/dt/README.md lists the
// same figures for the boot tests.
#include <gtest/gtest.h>
#include <libfdt.h>

#include <string>
#include <vector>

#include "../dt/dt_test_support.h"
#include "boot.h"

namespace {

using dttest::Bytes;

struct Fixture {
    const char *file;
    const char *machine;
    const char *memory;      // QEMU -m
    uint32_t default_start;  // image in the first 128 MiB of RAM
    uint32_t untouched;      // start from the tree as written
    uint32_t through_dtb;    // start from the tree QEMU hands over with -dtb
};

const Fixture kFixtures[] = {
    {"window-virt.dts", "virt", "1G", 0x40000000, 0x48000000, 0x48000000},
    {"banks-virt.dts", "virt", "1G", 0x40000000, 0x40200000, 0x40000000},
    {"two-cell-virt.dts", "virt", "1G", 0x40000000, 0x46000000, 0x46000000},
    {"two-cell-banks-virt.dts", "virt", "1G", 0x40000000, 0x44000000, 0x40000000},
    {"window-vexpress.dts", "vexpress-a9", "256M", 0x60000000, 0x64000000, 0x64000000},
};

uint32_t pick(uint32_t default_start, const Bytes &dtb) {
    dttest::PlacedTree t(dtb);
    return dt_pick_memory_start(default_start, t.get());
}

// What QEMU hands to the guest for -dtb FILE, or empty when QEMU is missing.
Bytes dumped_by_qemu(const Fixture &f, const Bytes &dtb) {
    std::string in = dttest::fresh_path(".dtb");
    std::string kernel = dttest::fresh_path(".bin");
    std::string out = dttest::fresh_path(".dtb");
    {
        std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char *>(dtb.data()), dtb.size());
        std::ofstream k(kernel, std::ios::binary);
        k << std::string(4096, '\0');
    }
    std::string log = out + ".log";
    int rc = dttest::run({"timeout", "30", "qemu-system-arm", "-M", f.machine, "-m", f.memory, "-nographic", "-nic",
                          "none", "-audiodev", "none,id=snd0", "-kernel", kernel, "-dtb", in, "-machine",
                          "dumpdtb=" + out},
                         log);
    if (rc != 0) {
        ADD_FAILURE() << "qemu-system-arm failed (" << rc << "):\n" << dttest::read_text(log);
        return {};
    }
    return dttest::read_file(out);
}

TEST(DtPickFixtures, StartFromTheTreeAsWritten) {
    for (const Fixture &f : kFixtures) {
        Bytes dtb = dttest::compile_dts_file(dttest::fixture_path(f.file));
        ASSERT_FALSE(dtb.empty()) << f.file;
        EXPECT_EQ(pick(f.default_start, dtb), f.untouched) << f.file;
    }
}

TEST(DtPickFixtures, StartFromTheTreeQemuHandsOverWithDtb) {
    if (!dttest::have_program("qemu-system-arm"))
        GTEST_SKIP() << "no qemu-system-arm";
    for (const Fixture &f : kFixtures) {
        Bytes dtb = dttest::compile_dts_file(dttest::fixture_path(f.file));
        Bytes given = dumped_by_qemu(f, dtb);
        ASSERT_FALSE(given.empty()) << f.file;
        EXPECT_EQ(pick(f.default_start, given), f.through_dtb) << f.file;
    }
}

// The rewrite that the figures above rest on: root memory nodes replaced by
// one node over the board's RAM, /chosen kept.
TEST(DtPickFixtures, QemuReplacesRootMemoryNodesAndKeepsChosen) {
    if (!dttest::have_program("qemu-system-arm"))
        GTEST_SKIP() << "no qemu-system-arm";
    const std::string source =
        "/dts-v1/;\n/ { #address-cells = <1>; #size-cells = <1>;\n"
        "chosen { kovra,usable-memory-range = <0x48000000 0x1000000>; };\n"
        "memory@50000000 { device_type = \"memory\"; reg = <0x50000000 0x100000>; };\n"
        "memory { device_type = \"memory\"; reg = <0x51000000 0x100000>; };\n"
        "ram@60000000 { device_type = \"memory\"; reg = <0x60000000 0x100000>; };\n"
        "soc { #address-cells = <1>; #size-cells = <1>;\n"
        "  memory@70000000 { device_type = \"memory\"; reg = <0x70000000 0x100000>; }; };\n};\n";
    Fixture virt{"", "virt", "1G", 0, 0, 0};
    Bytes given = dumped_by_qemu(virt, dttest::compile_dts(source));
    ASSERT_FALSE(given.empty());
    const void *t = given.data();
    std::vector<std::string> memory_names;
    int node;
    fdt_for_each_subnode(node, t, 0) {
        std::string name = fdt_get_name(t, node, nullptr);
        if (name.rfind("memory", 0) == 0)
            memory_names.push_back(name);
    }
    EXPECT_EQ(memory_names, std::vector<std::string>{"memory@40000000"});
    int mem = fdt_path_offset(t, "/memory@40000000");
    ASSERT_GE(mem, 0);
    int len = 0;
    const uint8_t *reg = static_cast<const uint8_t *>(fdt_getprop(t, mem, "reg", &len));
    ASSERT_EQ(len, 8);
    EXPECT_EQ(dt_read_cells(reg, 1), 0x40000000u);
    EXPECT_EQ(dt_read_cells(reg + 4, 1), 0x40000000u);
    EXPECT_GE(fdt_path_offset(t, "/ram@60000000"), 0);
    EXPECT_GE(fdt_path_offset(t, "/soc/memory@70000000"), 0);
    int chosen = fdt_path_offset(t, "/chosen");
    ASSERT_GE(chosen, 0);
    EXPECT_NE(fdt_getprop(t, chosen, "kovra,usable-memory-range", &len), nullptr);
    EXPECT_EQ(fdt_getprop(t, chosen, "bootargs", &len), nullptr);
}

}  // namespace
