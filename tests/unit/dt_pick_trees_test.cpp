// dt_pick_memory_start over device trees compiled with dtc at test time.
#include <gtest/gtest.h>
#include <libfdt.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "../dt/dt_test_support.h"
#include "boot.h"

namespace {

using dttest::Bytes;
using dttest::compile_dts;
using dttest::PlacedTree;

// A root node with the given cell counts around body.
std::string tree(int ac, int sc, const std::string &body) {
    // The counts come ahead of body because dtc wants a node's properties before its subnodes.
    // They are not checked here, so a test can also ask for counts such as 0 or 3.
    return "/dts-v1/;\n/ {\n#address-cells = <" + std::to_string(ac) + ">;\n#size-cells = <" + std::to_string(sc) +
           ">;\n" + body + "\n};\n";
}

std::string memory_node(const std::string &name, const std::string &reg) {
    // reg is pasted in as cell text, so it must match the counts given to tree(): with (2, 2),
    // "0x0 0x44000000 0x0 0x1000000" is one entry, while with (1, 1) the same text would be two.
    return name + " { device_type = \"memory\"; reg = <" + reg + ">; };\n";
}

std::string window(const std::string &range) {
    return "chosen { kovra,usable-memory-range = <" + range + ">; };\n";
}

uint32_t pick(uint32_t default_start, const Bytes &dtb) {
    PlacedTree t(dtb);
    return dt_pick_memory_start(default_start, t.get());
}

// One tree with the start it must give. Where a bank decides the start, want is already rounded up
// to a multiple of 0x200000: a bank at 0x40100000 gives 0x40200000, and one at 0x40200000 stays as
// it is.
struct Case {
    const char *what;
    std::string source;
    uint32_t default_start;
    uint32_t want;
};

void run_cases(const std::vector<Case> &cases) {
    for (const Case &c : cases) {
        Bytes dtb = compile_dts(c.source);
        // A fatal assertion in a helper leaves only the helper: a source that does not compile
        // skips the remaining cases here, but the calling test goes on. A wrong start below is
        // reported and the loop continues.
        ASSERT_FALSE(dtb.empty()) << c.what;
        EXPECT_EQ(pick(c.default_start, dtb), c.want) << c.what << std::hex << " (default 0x" << c.default_start
                                                       << ", want 0x" << c.want << ")";
    }
}

// Without a window, a default inside any bank is returned as it is; otherwise the lowest bank
// start, rounded up, is used. Bank ends are exclusive: 0x40000000 + 0x08000000 = 0x48000000, so a
// default of 0x48000000 is outside and the bank's start wins. Rounding 0xffe00001 up would give
// 0x100000000, which no longer fits 32 bits, so the default stays. In the partial-entry case the
// leftover cell 0x30000000 would be the lowest start if it were taken for a bank.
TEST(DtPickBanks, LowestBankOrDefaultWhenDefaultLiesInABank) {
    run_cases({
        {"default inside the only bank", tree(1, 1, memory_node("memory@80000000", "0x80000000 0x20000000")),
         0x80000000, 0x80000000},
        {"default outside two banks: lowest rounded up",
         tree(1, 1,
              memory_node("memory@60000000", "0x60000000 0x10000000") +
                  memory_node("memory@40100000", "0x40100000 0x100000")),
         0x08000000, 0x40200000},
        {"several banks in one reg list",
         tree(1, 1, memory_node("memory", "0x60000000 0x100000 0x40100000 0x100000 0x50000000 0x100000")), 0x08000000,
         0x40200000},
        {"default inside a higher bank wins over a lower bank",
         tree(1, 1,
              memory_node("memory@40000000", "0x40000000 0x1000000") +
                  memory_node("memory@80000000", "0x80000000 0x1000000")),
         0x80000000, 0x80000000},
        {"bank end is exclusive", tree(1, 1, memory_node("memory", "0x40000000 0x08000000")), 0x48000000,
         0x40000000},
        {"a bank at 0", tree(1, 1, memory_node("memory@0", "0x0 0x1000000")), 0x80000000, 0},
        {"aligned start is kept", tree(1, 1, memory_node("memory", "0x40200000 0x1000000")), 0x08000000,
         0x40200000},
        {"lowest of exactly 0xffe00000", tree(1, 1, memory_node("memory", "0xffe00000 0x100000")), 0x08000000,
         0xffe00000},
        {"lowest above 0xffe00000 has no granule above it: default",
         tree(1, 1, memory_node("memory", "0xffe00001 0x1000")), 0x08000000, 0x08000000},
        {"zero-size banks are skipped",
         tree(1, 1, memory_node("memory", "0x10000000 0x0 0x40100000 0x1000")), 0x08000000, 0x40200000},
        {"only zero-size banks: default", tree(1, 1, memory_node("memory", "0x10000000 0x0")), 0x08000000,
         0x08000000},
        {"memory nodes below the root count",
         tree(1, 1, "soc { #address-cells = <1>; #size-cells = <1>;\n" +
                        memory_node("memory@41100000", "0x41100000 0x1000000") + "};"),
         0x08000000, 0x41200000},
        {"trailing partial entry is ignored", tree(1, 1, memory_node("memory", "0x40100000 0x1000 0x30000000")),
         0x08000000, 0x40200000},
        {"no memory node: default", tree(1, 1, "chosen { };"), 0x08000000, 0x08000000},
        {"a root node alone: default", "/dts-v1/;\n/ { };\n", 0x08000000, 0x08000000},
    });
}

// In the first case reg alone would give 0x40000000, so 0x50200000 shows that the other property
// was used. In the second, falling back to reg would again give 0x40000000; the expected
// 0x60000000 comes from the other node and shows that a short property removes its node
// altogether.
TEST(DtPickBanks, UsableMemoryReplacesRegAndMustBeLongEnough) {
    run_cases({
        {"kovra,usable-memory used instead of reg",
         tree(1, 1,
              "memory { device_type = \"memory\"; reg = <0x40000000 0x40000000>;\n"
              "kovra,usable-memory = <0x50100000 0x1000000>; };"),
         0x08000000, 0x50200000},
        {"short kovra,usable-memory makes the node count for nothing, reg or not",
         tree(1, 1,
              "memory { device_type = \"memory\"; reg = <0x40000000 0x40000000>;\n"
              "kovra,usable-memory = <0x50100000>; };" +
                  memory_node("memory@60000000", "0x60000000 0x1000")),
         0x08000000, 0x60000000},
        {"reg shorter than one entry", tree(1, 1, "memory { device_type = \"memory\"; reg = <0x40000000>; };"),
         0x08000000, 0x08000000},
        {"empty reg", tree(1, 1, "memory { device_type = \"memory\"; reg; };"), 0x08000000, 0x08000000},
        {"no reg at all", tree(1, 1, "memory { device_type = \"memory\"; };"), 0x08000000, 0x08000000},
    });
}

TEST(DtPickBanks, OnlyNodesWhoseDeviceTypeIsExactlyMemory) {
    // This bank lies above the node under test. If that node counts, its 0x40100000 is the lowest
    // start and gives 0x40200000; if it is ignored, this bank gives 0x60000000. The two outcomes
    // therefore cannot be confused.
    const std::string other = memory_node("memory@60000000", "0x60000000 0x1000");
    run_cases({
        {"reg without device_type", tree(1, 1, "ram { reg = <0x40100000 0x1000>; };" + other), 0x08000000,
         0x60000000},
        {"device_type that only begins with memory",
         tree(1, 1, "ram { device_type = \"memoryx\"; reg = <0x40100000 0x1000>; };" + other), 0x08000000,
         0x60000000},
        {"device_type that is a prefix of memory",
         tree(1, 1, "ram { device_type = \"memor\"; reg = <0x40100000 0x1000>; };" + other), 0x08000000,
         0x60000000},
        // Six bytes with no NUL: the property padding after them holds zeros,
        // so a plain string compare would take this node for memory.
        {"device_type without its NUL",
         tree(1, 1, "ram { device_type = [6d 65 6d 6f 72 79]; reg = <0x40100000 0x1000>; };" + other), 0x08000000,
         0x60000000},
        {"empty device_type", tree(1, 1, "ram { device_type; reg = <0x40100000 0x1000>; };" + other), 0x08000000,
         0x60000000},
        {"any node name with device_type memory",
         tree(1, 1, "ram { device_type = \"memory\"; reg = <0x40100000 0x1000>; };" + other), 0x08000000,
         0x40200000},
        {"a string list whose first string is memory",
         tree(1, 1, "ram { device_type = \"memory\", \"extra\"; reg = <0x40100000 0x1000>; };" + other), 0x08000000,
         0x40200000},
    });
}

// With a window, the start is the lowest address that lies in both the window and a bank, even
// when the default is inside a bank. For the case with several banks, the window 0x48000000 to
// 0x68000000 meets the first bank from 0x48000000 and the second from 0x60000000, so 0x48000000
// wins. A window that meets no bank gives the default, not the lowest bank. A range too short for
// one pair counts as no window, so the plain bank rule applies.
TEST(DtPickWindow, LowestOverlapWithTheUsableWindow) {
    run_cases({
        {"window inside a bank beats the default in the bank",
         tree(1, 1, window("0x88000000 0x04000000") + memory_node("memory", "0x80000000 0x20000000")), 0x80000000,
         0x88000000},
        {"bank starting inside the window",
         tree(1, 1, window("0x40000000 0x10000000") + memory_node("memory", "0x44100000 0x1000000")), 0x40000000,
         0x44200000},
        {"lowest overlap of several banks",
         tree(1, 1,
              window("0x48000000 0x20000000") + memory_node("memory@40000000", "0x40000000 0x09000000") +
                  memory_node("memory@60000000", "0x60000000 0x1000000")),
         0x40000000, 0x48000000},
        {"window of size 0: default",
         tree(1, 1, window("0x48000000 0x0") + memory_node("memory", "0x40000000 0x40000000")), 0x40000000,
         0x40000000},
        {"window that overlaps no bank: default",
         tree(1, 1, window("0x90000000 0x1000000") + memory_node("memory", "0x40000000 0x40000000")), 0x40000000,
         0x40000000},
        {"window touching a bank's end does not overlap it",
         tree(1, 1, window("0x80000000 0x1000000") + memory_node("memory", "0x40000000 0x40000000")), 0x40000000,
         0x40000000},
        {"only the first pair of the range is the window",
         tree(1, 1,
              window("0x48000000 0x1000000 0x40000000 0x1000000") + memory_node("memory", "0x40000000 0x40000000")),
         0x40000000, 0x48000000},
        {"range shorter than one pair: no window",
         tree(1, 1, window("0x48000000") + memory_node("memory", "0x40100000 0x40000000")), 0x08000000,
         0x40200000},
        {"window with no memory node: default", tree(1, 1, window("0x48000000 0x1000000")), 0x40000000,
         0x40000000},
    });
}

// A two-cell value is the high cell times 2^32 plus the low cell. In the first case the bank
// starts at 0x100000000; dropping the high cell would turn it into a bank at 0 and give 0 instead
// of 0x44000000. The two counts also apply separately: with 1-cell addresses and 2-cell sizes,
// "0x40100000 0x0 0x1000" is one entry with size 0x1000.
TEST(DtPickTwoCells, HighHalvesAndSixtyFourBitEnds) {
    run_cases({
        {"bank above 4 GiB is skipped",
         tree(2, 2,
              memory_node("memory@100000000", "0x1 0x0 0x0 0x10000000") +
                  memory_node("memory@44000000", "0x0 0x44000000 0x0 0x1000000")),
         0x40000000, 0x44000000},
        {"window above 4 GiB: default",
         tree(2, 2, window("0x1 0x0 0x0 0x1000000") + memory_node("memory", "0x0 0x40100000 0x0 0x1000000")),
         0x08000000, 0x08000000},
        {"2-cell window", tree(2, 2, window("0x0 0x46000000 0x0 0x2000000") +
                                         memory_node("memory", "0x0 0x44000000 0x0 0x3c000000")),
         0x40000000, 0x46000000},
        // End 0x1_1000_0000: a 32-bit end would miss the default and the window.
        {"bank reaching past 4 GiB keeps its full end (default inside)",
         tree(2, 2, memory_node("memory", "0x0 0xf0000000 0x0 0x20000000")), 0xf8000000, 0xf8000000},
        {"bank reaching past 4 GiB keeps its full end (window)",
         tree(2, 2, window("0x0 0xff000000 0x0 0x2000000") + memory_node("memory", "0x0 0xf0000000 0x0 0x20000000")),
         0x08000000, 0xff000000},
        {"size with a high cell", tree(2, 2, memory_node("memory", "0x0 0xc0000000 0x1 0x0")), 0xd0000000,
         0xd0000000},
        {"1-cell addresses, 2-cell sizes", tree(1, 2, memory_node("memory", "0x40100000 0x0 0x1000")), 0x08000000,
         0x40200000},
        {"2-cell addresses, 1-cell sizes", tree(2, 1, memory_node("memory", "0x0 0x40100000 0x1000")), 0x08000000,
         0x40200000},
    });
}

// A wrapped end would fall below its own start and leave the range empty. For the window,
// 0x48000000 + 0xffffffffffffffff would wrap to 0x47ffffff, no overlap would be found, and the
// answer would be the default 0x40000000 instead of 0x48000000.
TEST(DtPickTwoCells, EndsSaturateInsteadOfWrapping) {
    run_cases({
        // 0x40000000 + 0xffffffff_ffffffff wraps to 0x3fffffff in 64 bits.
        {"huge bank still holds the default",
         tree(2, 2, memory_node("memory", "0x0 0x40000000 0xffffffff 0xffffffff")), 0x50000000, 0x50000000},
        {"huge window still overlaps",
         tree(2, 2, window("0x0 0x48000000 0xffffffff 0xffffffff") +
                        memory_node("memory", "0x0 0x40000000 0x0 0x40000000")),
         0x40000000, 0x48000000},
    });
}

TEST(DtPickCellCounts, CountsOutsideOneToTwoGiveTheDefault) {
    // Six cells are enough for a whole entry even with a count of 3 (3 + 1 = 4 cells), so the
    // default cannot come from a reg that is too short. Reading them with counts of 1 would give
    // 0x40200000, which shows that a bad count is not quietly replaced by 1.
    const std::string banks = "memory { device_type = \"memory\"; reg = <0x40100000 0x1000 0x0 0x0 0x0 0x0>; };";
    run_cases({
        {"#address-cells 3", tree(3, 1, banks), 0x08000000, 0x08000000},
        {"#size-cells 3", tree(1, 3, banks), 0x08000000, 0x08000000},
        {"#address-cells 0", tree(0, 1, banks), 0x08000000, 0x08000000},
        {"#size-cells 0", tree(1, 0, banks), 0x08000000, 0x08000000},
        {"both 0", tree(0, 0, banks), 0x08000000, 0x08000000},
        {"missing counts are 1",
         "/dts-v1/;\n/ { memory { device_type = \"memory\"; reg = <0x40100000 0x1000>; }; };\n", 0x08000000,
         0x40200000},
        {"a 2-byte #size-cells counts as 1",
         "/dts-v1/;\n/ { #address-cells = <1>; #size-cells = /bits/ 16 <2>;\n"
         "memory { device_type = \"memory\"; reg = <0x40100000 0x1000>; }; };\n",
         0x08000000, 0x40200000},
    });
    // The count helper itself: 1 for a missing or short property.
    Bytes dtb = compile_dts("/dts-v1/;\n/ { #address-cells = <2>; #size-cells = /bits/ 16 <2>; };\n");
    PlacedTree t(dtb);
    // The one full-sized property here holds 2, a value that the fallback of 1 could not produce.
    EXPECT_EQ(dt_root_cell_count(t.get(), "#address-cells"), 2u);
    EXPECT_EQ(dt_root_cell_count(t.get(), "#size-cells"), 1u);
    EXPECT_EQ(dt_root_cell_count(t.get(), "#interrupt-cells"), 1u);
}

TEST(DtPickInput, AnythingButAnAlignedDeviceTreeGivesTheDefault) {
    const Bytes good = compile_dts(tree(1, 1, memory_node("memory", "0x40100000 0x1000")));
    // The untouched tree must give something other than the default; otherwise the checks below
    // would pass without any input being refused.
    ASSERT_EQ(pick(0x08000000, good), 0x40200000u);

    EXPECT_EQ(dt_pick_memory_start(0x08000000, nullptr), 0x08000000u);

    // A boot-tag list (core tag), not a device tree.
    const uint32_t tags[] = {5, 0x54410001, 0, 0x1000, 0, 0, 0};
    EXPECT_EQ(dt_pick_memory_start(0x08000000, tags), 0x08000000u);

    // Right magic, header the library refuses (version 0): lookups fail.
    Bytes bad_version = good;
    // Bytes 20 to 23 are the header's big-endian version field. The magic in bytes 0 to 3 is left
    // alone, so the tree is not turned away for its first word.
    bad_version[20] = bad_version[21] = bad_version[22] = bad_version[23] = 0;
    EXPECT_EQ(pick(0x08000000, bad_version), 0x08000000u);

    // A good tree at an address that is not a multiple of 4 is not read.
    for (size_t off : {1u, 2u, 3u}) {
        PlacedTree t(good, off);
        EXPECT_EQ(dt_pick_memory_start(0x08000000, t.get()), 0x08000000u) << "offset " << off;
    }
    // ... not even its first word: here it points into an inaccessible page.
    long page = sysconf(_SC_PAGESIZE);
    // A mapping starts on a page boundary, so m + 2 is no multiple of 4. Loading the first word
    // there would kill the test process, so the picker has to check the alignment before it looks
    // at the magic.
    void *m = mmap(nullptr, page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(m, MAP_FAILED);
    EXPECT_EQ(dt_pick_memory_start(0x08000000, static_cast<uint8_t *>(m) + 2), 0x08000000u);
    munmap(m, page);
}

// A property whose length makes the library's tag step stand still (-12 to
// -9): every walk over the tree would loop; the picker gives the default.
TEST(DtPickInput, PropertyLengthThatStallsTheTagWalkGivesTheDefault) {
    const Bytes good = compile_dts(tree(1, 1, memory_node("memory", "0x40100000 0x1000")));
    ASSERT_EQ(pick(0x08000000, good), 0x40200000u);
    PlacedTree probe(good);
    int offset = 0, next = 0, prop = -1;
    // Steps from tag to tag until the first property. fdt_next_tag returns the tag at offset and
    // stores the following tag's offset in next; prop stays -1 if the end comes first, which the
    // assertion below catches.
    while (prop < 0 && fdt_next_tag(probe.get(), offset, &next) != FDT_END) {
        if (fdt_next_tag(probe.get(), offset, &next) == FDT_PROP)
            prop = offset;
        offset = next;
    }
    ASSERT_GE(prop, 0);
    // Tag offsets count from the structure block, while bad is indexed from the start of the tree,
    // so the block's offset is added. The 4 steps over the property tag to the length field behind
    // it.
    const size_t len_at = fdt_off_dt_struct(probe.get()) + prop + 4;
    // As signed 32-bit numbers these are -12, -11 and -9. Each round starts from a fresh copy of
    // the good tree and overwrites only the length, highest byte first as the format stores it: ff
    // ff ff f4 in the first round.
    for (uint32_t len : {0xfffffff4u, 0xfffffff5u, 0xfffffff7u}) {
        Bytes bad = good;
        for (int i = 0; i < 4; ++i)
            bad[len_at + i] = uint8_t(len >> (24 - 8 * i));
        EXPECT_EQ(pick(0x08000000, bad), 0x08000000u) << std::hex << "length 0x" << len;
    }
}

// A header whose blocks reach past its total size (here the structure block
// claims 0x4b0 bytes of a 152-byte tree): the library's lookups would read
// past the tree's end, so the picker takes it for no tree. The tree ends at
// an inaccessible page, so any such read faults.
TEST(DtPickInput, HeaderWhoseBlocksLeaveTheTreeGivesTheDefault) {
    static const uint8_t tree_bytes[] = {
        0xd0, 0x0d, 0xfe, 0xed, 0x00, 0x00, 0x00, 0x98, 0x00, 0x00, 0x00, 0x38, 0x00, 0x00, 0x00, 0xe8,
        0x00, 0x00, 0x00, 0x28, 0x00, 0x00, 0x00, 0x11, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x50, 0x00, 0x00, 0x04, 0xb0, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x63, 0x68, 0x6f, 0x73,
        0x65, 0x6e, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x10, 0x00, 0x59, 0x01, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x6d, 0x65, 0x6d, 0x6f, 0x72, 0x79, 0x40, 0x31,
        0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03,
        0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x40, 0x6d, 0x65, 0x6d, 0x6f, 0x72, 0x79, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x03, 0xff, 0xff, 0xff, 0xf5};
    const long page = sysconf(_SC_PAGESIZE);
    // Both pages start out inaccessible and only the first is opened below, so the second stays as
    // a guard directly behind the tree.
    uint8_t *m = static_cast<uint8_t *>(mmap(nullptr, 2 * page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(m, MAP_FAILED);
    ASSERT_EQ(mprotect(m, page, PROT_READ | PROT_WRITE), 0);
    // The tree's last byte is the last byte of the first page. Its size of 152 is a multiple of 4,
    // so the address is aligned too (3944 into a 4096-byte page). A misaligned tree would give the
    // default for that reason alone and the test would prove nothing about the header.
    uint8_t *at = m + page - sizeof tree_bytes;
    memcpy(at, tree_bytes, sizeof tree_bytes);
    // Made read-only once the copy is in place, so a write to the tree by the picker would fault
    // as well.
    ASSERT_EQ(mprotect(m, page, PROT_READ), 0);
    EXPECT_EQ(dt_pick_memory_start(0x08000000, at), 0x08000000u);
    munmap(m, 2 * page);
}

TEST(DtPickCells, ReadsOneOrTwoBigEndianCellsAtAnyAlignment) {
    // The leading 0xee puts the value at an odd distance from the array's start and would show up
    // in the result if a read began one byte early.
    const uint8_t bytes[] = {0xee, 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0};
    // A count of 0 reads one cell just like 1, and 3 reads two just like 2. The function thus
    // takes either 4 or 8 bytes, and the eight bytes after 0xee are enough for every call here.
    EXPECT_EQ(dt_read_cells(bytes + 1, 0), 0x12345678u);
    EXPECT_EQ(dt_read_cells(bytes + 1, 1), 0x12345678u);
    EXPECT_EQ(dt_read_cells(bytes + 1, 2), 0x123456789abcdef0u);
    EXPECT_EQ(dt_read_cells(bytes + 1, 3), 0x123456789abcdef0u);
}

}  // namespace
