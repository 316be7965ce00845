// File loading from the load options and the initial RAM disk against the
// simulated file systems, device-path text and LoadFile2: the names taken
// from the options, the buffer growth, every failure point with every handle
// closed and every buffer freed, and the initrd record of both roads.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sim_files.h"
#include "sim_firmware.h"
#include "sim_tcg2.h"
#include "uefi/file_loading.h"
#include "uefi/globals.h"

namespace {

using sim::Bytes;
using sim::PAGE;
// This one region backs the addresses that memory() reads. It ends at 0x82000000, so a ceiling of
// 0x81000000 cuts it in half, while ceilings such as 0x90000000 leave all of it usable.
constexpr uint32_t RAM = 0x80000000;
constexpr uint32_t RAM_BYTES = 32 << 20;

// The step of 7 alone would repeat every 256 bytes, so a block copied to the wrong multiple of 256
// could go unseen. Adding i >> 8 shifts each block by one: with seed 1, b[0] is 1, b[1] is 8 and
// b[256] is 2. Different seeds keep the contents of two files apart.
Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 7 + (i >> 8));
    return b;
}

// Reads the process's own memory at the simulated physical address, so addr must lie in a backed
// region with n readable bytes. The result is a copy and stays valid after the pages are freed.
Bytes memory(uint32_t addr, uint32_t n) {
    const uint8_t *p = reinterpret_cast<const uint8_t *>(uintptr_t(addr));
    return Bytes(p, p + n);
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes b;
    for (auto &p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
}

// Base of the tests here. The volume "own" stands on the device the image was loaded from, which
// is where a plain name is looked up, and each test ends with the checks in TearDown.
class Files : public ::testing::Test {
  protected:
    sim::Firmware fw;
    sim::Volume own{fw};
    // Both outputs start with a value no load produces, so a test can tell "left untouched" (still
    // 0xdeadbeef) from "set to zero".
    uint32_t addr = 0xdeadbeef;
    uint32_t size = 0xdeadbeef;

    void SetUp() override {
        firmware_systab = fw.systab();
        log_threshold = LOG_THRESHOLD_DEFAULT;
        skip_initrd = 0;
        // The loader keeps the protocol it once located in this global. Without the reset a test
        // could call through a pointer into the simulator objects of an earlier test.
        path_text_protocol = nullptr;
        fw.add_ram(RAM, RAM_BYTES);
        // Names that resolve to no other device are opened through this handle, so "own" must be
        // the image's device before any load.
        fw.loaded_image()->DeviceHandle = own.handle;
    }
    void TearDown() override {
        // The message is evaluated only when the expectation fails, so violations[0] is not
        // touched while the list is empty.
        EXPECT_TRUE(fw.violations.empty()) << fw.violations[0];
        EXPECT_TRUE(fw.pool_overruns().empty());
        EXPECT_EQ(own.open_handles(), 0);
        path_text_protocol = nullptr;
    }
    // Sets the options and runs the loader with the fixture's two outputs. The default limits
    // cover the whole 32-bit range, so a test that passes none puts no practical ceiling on the
    // buffer.
    EFI_STATUS load(const std::u16string &options, uint32_t soft = 0xffffffff, uint32_t hard = 0xffffffff) {
        fw.set_load_options(options);
        // 14 is the key's length in bytes, not in characters: "initrd=" has 7 units of 2 bytes,
        // and its NUL is not counted.
        return load_option_files(fw.loaded_image(), u"initrd=", 14, soft, hard, &addr, &size);
    }
    // Only the loaded buffer (if any) may be left.
    void expect_only_buffer(uint32_t bytes) {
        // Pool memory is a working aid of the loader, so none may remain, whether or not a buffer
        // was returned.
        EXPECT_TRUE(fw.pools_left().empty()) << fw.ledger_text();
        if (bytes == 0) {
            EXPECT_TRUE(fw.pages_left().empty()) << fw.ledger_text();
            return;
        }
        // begin() may be dereferenced only once the map is known to hold an entry. A failing
        // ASSERT leaves this helper, not the calling test.
        ASSERT_EQ(fw.pages_left().size(), 1u) << fw.ledger_text();
        EXPECT_EQ(fw.pages_left().begin()->first, addr);
        // Rounds up to whole pages: 4100 bytes give (4100 + 4095) / 4096 = 2, and 100 bytes give
        // 1.
        EXPECT_EQ(fw.pages_left().begin()->second.pages, (bytes + PAGE - 1) / PAGE);
        EXPECT_EQ(fw.pages_left().begin()->second.type, uint32_t(EfiLoaderData));
    }
};

// ---------------------------------------------------------------- names from the options

struct NameCase {
    const char *name;
    std::u16string options;
    // Serves twice: the test creates a file under each of these names, then expects exactly these
    // names to be opened, in this order.
    std::vector<std::u16string> opened;
};

class OptionNames : public Files, public ::testing::WithParamInterface<NameCase> {};

TEST_P(OptionNames, OpensEachNamedFileInOrder) {
    const NameCase &c = GetParam();
    Bytes want;
    uint8_t seed = 1;
    for (auto &n : c.opened) {
        // Length and seed both change from file to file (101 bytes, then 102), so swapped, dropped
        // or repeated contents would not match the expected concatenation.
        own.files[n] = {pattern(100 + seed, seed)};
        Bytes &d = own.files[n].data;
        want.insert(want.end(), d.begin(), d.end());
        ++seed;
    }
    // Options that name no file give EFI_NOT_READY, which a caller can tell apart from a file that
    // was named but could not be loaded.
    EXPECT_EQ(load(c.options), c.opened.empty() ? EFI_NOT_READY : EFI_SUCCESS) << fw.console_utf8();
    EXPECT_EQ(own.opened, c.opened);
    // With no file named, the size must have been overwritten with 0, and the address likewise;
    // the starting values would fail here.
    EXPECT_EQ(size, want.size());
    // The buffer is read back only when a file was expected, because an address of 0 has nothing
    // behind it.
    if (c.opened.empty()) EXPECT_EQ(addr, 0u);
    else EXPECT_EQ(memory(addr, size), want);
    expect_only_buffer(size);
    EXPECT_EQ(fw.console_utf8(), "");
}

// Longer than the 255 units taken for one name, so the loader has to cut it.
const std::u16string LONG_NAME(300, u'n');

// "AfterANul" passes the length 14 (5 + 1 + 8 units) because a plain literal would end at the
// inner NUL; the search must go on past it. In the long-name row the first 255 of 300 units become
// the name, and the search resumes in the 45 left over, where it meets the next key with no space
// before it. The slash rows show leading separators dropped and inner slashes turned into
// backslashes.
INSTANTIATE_TEST_SUITE_P(
    Cases, OptionNames,
    ::testing::Values(
        NameCase{"TwoFiles", u"initrd=a initrd=b", {u"a", u"b"}},
        NameCase{"NoKey", u"root=/dev/vda quiet", {}},
        NameCase{"Empty", u"", {}},
        NameCase{"KeyInsideAWord", u"xinitrd=a", {u"a"}},
        NameCase{"AfterANul", std::u16string(u"quiet\0initrd=a", 14), {u"a"}},
        NameCase{"Slashes", u"initrd=//boot/x.img", {u"boot\\x.img"}},
        NameCase{"BackslashesSkipped", u"initrd=\\/\\a\\b", {u"a\\b"}},
        NameCase{"EndsAtLineFeed", u"initrd=a\ninitrd=b", {u"a", u"b"}},
        NameCase{"TabAndReturnKept", u"initrd=a\tb initrd=c\rd", {u"a\tb", u"c\rd"}},
        NameCase{"QuotesKept", u"initrd=\"a\"", {u"\"a\""}},
        NameCase{"LongNameCutAndRestSearched", u"initrd=" + LONG_NAME + u"initrd=z",
                 {std::u16string(255, u'n'), u"z"}}),
    [](const ::testing::TestParamInfo<NameCase> &i) { return std::string(i.param.name); });

// A key counts only when at least one unit follows it. The 13 units "quiet initrd=" fill exactly
// 26 bytes with no NUL after them, so a search reading on for a name would leave the options.
TEST_F(Files, KeyAtTheVeryEndIsNotFound) {
    const char16_t text[] = u"quiet initrd=";
    Bytes b(reinterpret_cast<const uint8_t *>(text), reinterpret_cast<const uint8_t *>(text) + 26);
    fw.set_load_options_bytes(b);
    EXPECT_EQ(load_option_files(fw.loaded_image(), u"initrd=", 14, ~0u, ~0u, &addr, &size), EFI_NOT_READY);
    // The outputs are set to zero as for options without the key, although the key's text is
    // present.
    EXPECT_EQ(addr, 0u);
    EXPECT_EQ(size, 0u);
    EXPECT_TRUE(own.opened.empty());
}

TEST_F(Files, OddOptionSizeIgnoresTheLastByte) {
    // "initrd=ab" without its NUL and with one stray byte: b is the last unit.
    const char16_t text[] = u"initrd=ab";
    // 18 bytes are the 9 units of "initrd=ab"; leaving out the NUL makes the size alone decide
    // where the name ends.
    Bytes b(reinterpret_cast<const uint8_t *>(text), reinterpret_cast<const uint8_t *>(text) + 18);
    // The size is now 19, which holds 9 whole units and half of a tenth. Rounding up would add a
    // unit made partly of bytes outside the options, and rounding down too far would lose the "b".
    b.push_back('c');
    fw.set_load_options_bytes(b);
    own.files[u"ab"] = {pattern(5, 1)};
    EXPECT_EQ(load_option_files(fw.loaded_image(), u"initrd=", 14, ~0u, ~0u, &addr, &size), EFI_SUCCESS);
    EXPECT_EQ(own.opened, std::vector<std::u16string>{u"ab"});
}

TEST_F(Files, NullOutputsRefusedBeforeAnything) {
    fw.set_load_options(u"initrd=a");
    // Each output is passed as null in turn, since a test of only one pointer would let the other
    // through.
    EXPECT_EQ(load_option_files(fw.loaded_image(), u"initrd=", 14, ~0u, ~0u, nullptr, &size), EFI_INVALID_PARAMETER);
    EXPECT_EQ(load_option_files(fw.loaded_image(), u"initrd=", 14, ~0u, ~0u, &addr, nullptr), EFI_INVALID_PARAMETER);
    // Refused before any service is used, so there is nothing to free or close on this path.
    EXPECT_EQ(fw.call_count(), 0u);
}

// A total of zero bytes is reported just like options that name no file, even though both files
// exist and are opened.
TEST_F(Files, EmptyFilesAllocateNothing) {
    own.files[u"a"] = {};
    own.files[u"b"] = {};
    EXPECT_EQ(load(u"initrd=a initrd=b"), EFI_NOT_READY);
    EXPECT_EQ(addr, 0u);
    EXPECT_EQ(size, 0u);
    // No allocation is even attempted, so the caller gets no zero-page buffer that it would have
    // to free.
    EXPECT_TRUE(fw.page_calls.empty());
    EXPECT_EQ(own.opened.size(), 2u);
}

TEST_F(Files, BufferGrowsOnlyWithItsPageCount) {
    // Running totals are 100, 3100, 4100 and 4100 bytes, which need 1, 1, 2 and 2 pages. Only "c"
    // crosses a page boundary, and the empty "d" must change nothing.
    Bytes a = pattern(100, 1), b = pattern(3000, 2), c = pattern(1000, 3), d = pattern(0, 4);
    own.files[u"a"] = {a};
    own.files[u"b"] = {b};
    own.files[u"c"] = {c};
    own.files[u"d"] = {d};
    EXPECT_EQ(load(u"initrd=a initrd=b initrd=c initrd=d"), EFI_SUCCESS);
    ASSERT_EQ(fw.page_calls.size(), 2u);
    EXPECT_EQ(fw.page_calls[0].pages, 1u);
    EXPECT_EQ(fw.page_calls[1].pages, 2u);
    // Growing means allocating the larger buffer, copying what was read so far and freeing the old
    // one. The free must name the address and page count of the first allocation.
    ASSERT_EQ(fw.free_calls.size(), 1u);
    EXPECT_EQ(fw.free_calls[0].address, fw.page_calls[0].address_out);
    EXPECT_EQ(fw.free_calls[0].pages, 1u);
    EXPECT_EQ(size, 4100u);
    // The bytes of "a" and "b" were read into the first buffer, so finding them here proves the
    // copy into the second one.
    EXPECT_EQ(memory(addr, size), cat({a, b, c}));
    expect_only_buffer(4100);
}

TEST_F(Files, ShortReadsAreRepeatedForTheRest) {
    own.files[u"a"] = {pattern(10000, 5)};
    // At most 3000 bytes come back per call, so 10000 bytes take reads of 3000, 3000, 3000 and
    // 1000, the 4 counted below. Each read must continue at the place where the last one ended.
    own.files[u"a"].chunk = 3000;
    EXPECT_EQ(load(u"initrd=a"), EFI_SUCCESS);
    EXPECT_EQ(memory(addr, size), own.files[u"a"].data);
    EXPECT_EQ(fw.protocol_calls_of("Read"), 4u);
}

TEST_F(Files, SoftLimitTriedFirst) {
    own.files[u"a"] = {pattern(100, 1)};
    // Makes the attempt under the soft limit run out of memory. That is the one status after which
    // this test and the next show a different outcome: here the hard limit is tried.
    fw.fail_service(sim::Svc::AllocatePages, 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(load(u"initrd=a", 0x90000000, 0xa0000000), EFI_SUCCESS);
    ASSERT_EQ(fw.page_calls.size(), 2u);
    // Limits are exclusive, while the firmware takes the highest address that may be used, so
    // 0x90000000 is passed as 0x8fffffff and 0xa0000000 as 0x9fffffff.
    EXPECT_EQ(fw.page_calls[0].address_in, 0x8fffffffu);
    EXPECT_EQ(fw.page_calls[1].address_in, 0x9fffffffu);
    expect_only_buffer(100);
}

// A device error is not cured by a higher ceiling, so it ends the load with its own status, and
// the hard limit is not tried.
TEST_F(Files, SoftFailureOtherThanOutOfResourcesIsFinal) {
    own.files[u"a"] = {pattern(100, 1)};
    fw.fail_service(sim::Svc::AllocatePages, 1, EFI_DEVICE_ERROR);
    EXPECT_EQ(load(u"initrd=a", 0x90000000, 0xa0000000), EFI_DEVICE_ERROR);
    EXPECT_EQ(fw.page_calls.size(), 1u);
    EXPECT_EQ(fw.console_lines(), std::vector<std::string>{"EFI stub: ERROR: Failed to allocate memory for files"});
}

// ---------------------------------------------------------------- failures

struct Failure {
    const char *name;
    // Runs after the three files exist and before the load, so a row can inject a service failure
    // or alter or erase "b".
    std::function<void(sim::Firmware &, sim::Volume &)> arrange;
    EFI_STATUS status;
    std::vector<std::string> lines;
};

class LoadFailure : public Files, public ::testing::WithParamInterface<Failure> {};

// The first file loads, the second fails at one point: everything is given
// back, every handle closed, the outputs untouched, the third never tried.
TEST_P(LoadFailure, FreesAndClosesEverything) {
    const Failure &f = GetParam();
    // "a" needs one page and "a" with "b" 9000 bytes, thus three. The second file therefore forces
    // a second allocation, which the AllocatePages row needs in order to fail on "b".
    own.files[u"a"] = {pattern(4000, 1)};
    own.files[u"b"] = {pattern(5000, 2)};
    own.files[u"c"] = {pattern(10, 3)};
    f.arrange(fw, own);
    EXPECT_EQ(load(u"initrd=a initrd=b initrd=c"), f.status);
    EXPECT_EQ(fw.console_lines(), f.lines);
    // A caller must not take a freed buffer for a result, so after a failure both outputs still
    // hold their starting values instead of the address used for "a".
    EXPECT_EQ(addr, 0xdeadbeefu);
    EXPECT_EQ(size, 0xdeadbeefu);
    // The pages that already held "a" have to be given back as well, since no output tells the
    // caller about them.
    EXPECT_TRUE(fw.pages_left().empty()) << fw.ledger_text();
    EXPECT_TRUE(fw.pools_left().empty()) << fw.ledger_text();
    // The search through the options ends at the first file that fails.
    EXPECT_EQ(std::count(own.opened.begin(), own.opened.end(), u"c"), 0);
}

const std::string E = "EFI stub: ERROR: ";

// An ordinal of 2 means the call made for "b", as "a" has used up the first. Sizes are reported,
// not real: 0x100000000 would look like an empty file if cut to 32 bits and 0x200001000 like one
// page, while 4000 + 0xfffff800 passes 32 bits only as a sum.
INSTANTIATE_TEST_SUITE_P(
    Points, LoadFailure,
    ::testing::Values(
        Failure{"OpenVolume", [](sim::Firmware &fw, sim::Volume &) { fw.fail_protocol("OpenVolume", 2, EFI_DEVICE_ERROR); },
                EFI_DEVICE_ERROR, {E + "Failed to open volume"}},
        Failure{"HandleProtocol",
                [](sim::Firmware &fw, sim::Volume &) { fw.fail_service(sim::Svc::HandleProtocol, 2, EFI_DEVICE_ERROR); },
                EFI_DEVICE_ERROR, {E + "Failed to handle fs_proto"}},
        Failure{"Open", [](sim::Firmware &, sim::Volume &v) { v.files.erase(u"b"); }, EFI_NOT_FOUND,
                {E + "Failed to open file: b"}},
        Failure{"GetInfo", [](sim::Firmware &fw, sim::Volume &) { fw.fail_protocol("GetInfo", 2, EFI_DEVICE_ERROR); },
                EFI_DEVICE_ERROR, {E + "Failed to get file info"}},
        Failure{"AllocatePages",
                [](sim::Firmware &fw, sim::Volume &) { fw.fail_service(sim::Svc::AllocatePages, 2, EFI_OUT_OF_RESOURCES); },
                EFI_OUT_OF_RESOURCES, {E + "Failed to allocate memory for files"}},
        Failure{"Read", [](sim::Firmware &fw, sim::Volume &) { fw.fail_protocol("Read", 2, EFI_DEVICE_ERROR); },
                EFI_DEVICE_ERROR, {E + "Failed to read file"}},
        Failure{"ReadDeliversNothing", [](sim::Firmware &, sim::Volume &v) { v.files[u"b"].chunk = 1000; v.files[u"b"].zero_read = 3; },
                EFI_LOAD_ERROR, {E + "Failed to read file"}},
        Failure{"ReadDeliversNothingAtOnce", [](sim::Firmware &, sim::Volume &v) { v.files[u"b"].zero_read = 1; },
                EFI_LOAD_ERROR, {E + "Failed to read file"}},
        Failure{"FileOf4GiB", [](sim::Firmware &, sim::Volume &v) { v.files[u"b"].reported_size = 0x100000000ull; },
                EFI_OUT_OF_RESOURCES, {E + "Failed to allocate memory for files"}},
        Failure{"FileSizeAbove32Bits", [](sim::Firmware &, sim::Volume &v) { v.files[u"b"].reported_size = 0x200001000ull; },
                EFI_OUT_OF_RESOURCES, {E + "Failed to allocate memory for files"}},
        Failure{"TotalPasses32Bits", [](sim::Firmware &, sim::Volume &v) { v.files[u"b"].reported_size = 0xfffff800u; },
                EFI_OUT_OF_RESOURCES, {E + "Failed to allocate memory for files"}}),
    [](const ::testing::TestParamInfo<Failure> &i) { return std::string(i.param.name); });

TEST_F(Files, SizesPast32BitsRefusedBeforeAllocating) {
    // After a (4000 bytes, one page): b of 4 GiB, above 32 bits, a total
    // that passes 32 bits, and one whose page rounding would.
    for (uint64_t b_size : {0x100000000ull, 0x200001000ull, 0xfffff800ull, 0xfffff001ull - 4000}) {
        SCOPED_TRACE(b_size);
        // The same firmware object serves each size, so the records of the previous round are
        // dropped before counting.
        fw.page_calls.clear();
        fw.console.clear();
        own.files[u"a"] = {pattern(4000, 1)};
        // The content is only 10 bytes; the loader must decide by the size the file reports,
        // before reading anything.
        own.files[u"b"] = {pattern(10, 2), b_size};
        EXPECT_EQ(load(u"initrd=a initrd=b"), EFI_OUT_OF_RESOURCES);
        // The single call is the page for "a". None may be made for "b", not even one that would
        // fail.
        EXPECT_EQ(fw.page_calls.size(), 1u);
        EXPECT_EQ(fw.console_lines(), std::vector<std::string>{E + "Failed to allocate memory for files"});
        EXPECT_TRUE(fw.pages_left().empty());
    }
}

TEST_F(Files, NoFileSystemOnTheImageDevice) {
    // A fresh handle carries no protocols, so asking it for a file system fails, though the volume
    // "own" still exists on another handle.
    fw.loaded_image()->DeviceHandle = fw.new_handle();
    EXPECT_EQ(load(u"initrd=a"), EFI_UNSUPPORTED);
    EXPECT_EQ(fw.console_lines(), std::vector<std::string>{E + "Failed to handle fs_proto"});
}

// ---------------------------------------------------------------- device-path text

class PathFiles : public Files {
  protected:
    sim::PathText text{fw};
    // Must be declared before "disk": members are built in the order of declaration, and the
    // volume takes this path in its constructor.
    Bytes disk_path = cat({sim::hardware_node(1), sim::end_node()});
    sim::Volume disk{fw, nullptr, disk_path};
    void TearDown() override {
        // The base checks run first; the hidden base version would not be called by itself, and
        // "own" would then go unchecked.
        Files::TearDown();
        EXPECT_EQ(disk.open_handles(), 0);
        // Every converted path was freed.
        EXPECT_TRUE(fw.pools_left().empty()) << fw.ledger_text();
    }
};

TEST_F(PathFiles, NameResolvedToAnotherVolume) {
    // The leading hardware node matches the path of "disk", which selects the volume; the File
    // Path node that remains supplies the name to open.
    text.paths[u"disk1:x"] = cat({sim::hardware_node(1), sim::file_path_node(u"\\dir/x"), sim::end_node()});
    disk.files[u"dir\\x"] = {pattern(50, 9)};
    EXPECT_EQ(load(u"initrd=disk1:x"), EFI_SUCCESS);
    // Slashes in the node text become backslashes too, but its leading backslash stays, unlike one
    // in a name taken from the options.
    EXPECT_EQ(disk.opened, std::vector<std::u16string>{u"\\dir\\x"});
    EXPECT_TRUE(own.opened.empty());
    EXPECT_EQ(memory(addr, size), disk.files[u"dir\\x"].data);
    EXPECT_EQ(text.converted, std::vector<std::u16string>{u"disk1:x"});
    expect_only_buffer(50);
}

TEST_F(PathFiles, PlainNamesFallBackToTheImageVolume) {
    own.files[u"a"] = {pattern(50, 9)};
    own.files[u"b"] = {pattern(50, 8)};
    EXPECT_EQ(load(u"initrd=a initrd=b"), EFI_SUCCESS);
    // The conversion is tried for each name on its own, since one list of files may mix device
    // paths and plain names.
    EXPECT_EQ(text.converted.size(), 2u);
    EXPECT_EQ(fw.calls_of(sim::Svc::LocateProtocol), 1u) << "the protocol is kept once found";
    expect_only_buffer(100);
}

TEST_F(PathFiles, NodeTextCutAt255Units) {
    // The file does not exist on the disk, so the load fails. What counts is the name asked for:
    // 255 of the 300 units, the same cut as for names from the options.
    std::u16string long_text(300, u'q');
    text.paths[u"disk1:x"] = cat({sim::hardware_node(1), sim::file_path_node(long_text), sim::end_node()});
    EXPECT_EQ(load(u"initrd=disk1:x"), EFI_NOT_FOUND);
    EXPECT_EQ(disk.opened, std::vector<std::u16string>{std::u16string(255, u'q')});
}

TEST_F(PathFiles, UnusableRemainingNode) {
    // (remaining nodes, warning): no File Path node, or one too short to hold
    // its own header. The image's volume is not tried.
    struct Case {
        // Placed straight after the hardware node. In the row {4, 4, 2, 0} the type and subtype
        // are those of a File Path node, but its length field is 2, less than the 4 bytes of a
        // node header, so there is no text to read.
        Bytes rest;
        const char *warning;
    } cases[] = {
        {sim::end_node(), "EFI stub: WARNING: Unexpected device path node type: (7f, ff)"},
        {cat({sim::vendor_media_node(KOVRA_EFI_INITRD_MEDIA_GUID), sim::end_node()}),
         "EFI stub: WARNING: Unexpected device path node type: (4, 3)"},
        {cat({Bytes{4, 4, 2, 0}, sim::end_node()}), "EFI stub: WARNING: Unexpected device path node type: (4, 4)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.warning);
        fw.console.clear();
        text.paths[u"disk1:"] = cat({sim::hardware_node(1), c.rest});
        // A file under the plain name exists on the image's volume, so an empty list of opened
        // files shows that the fallback was not taken, rather than that it found nothing.
        own.files[u"disk1:"] = {pattern(10, 1)};
        EXPECT_EQ(load(u"initrd=disk1:"), EFI_LOAD_ERROR);
        EXPECT_EQ(fw.console_lines(), std::vector<std::string>{c.warning});
        EXPECT_TRUE(own.opened.empty());
        EXPECT_TRUE(fw.pages_left().empty());
    }
}

TEST_F(PathFiles, OpenVolumeNotFoundUsesTheImageVolumeWithTheNodeText) {
    text.paths[u"disk1:x"] = cat({sim::hardware_node(1), sim::file_path_node(u"y"), sim::end_node()});
    own.files[u"y"] = {pattern(10, 1)};
    // The first OpenVolume is the one on "disk". Its EFI_NOT_FOUND sends the loader to the image's
    // volume, but with the name "y" from the node, not the full text "disk1:x". The error line
    // appears although the load succeeds.
    fw.fail_protocol("OpenVolume", 1, EFI_NOT_FOUND);
    EXPECT_EQ(load(u"initrd=disk1:x"), EFI_SUCCESS);
    EXPECT_EQ(own.opened, std::vector<std::u16string>{u"y"});
    EXPECT_EQ(fw.console_lines(), std::vector<std::string>{E + "Failed to open volume"});
}

TEST_F(PathFiles, ConversionFailingUsesTheImageVolume) {
    own.files[u"a"] = {pattern(10, 1)};
    // A failed conversion is treated like a name that is not a device path: the plain name is
    // opened on the image's volume.
    fw.fail_protocol("ConvertTextToDevicePath", 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(load(u"initrd=a"), EFI_SUCCESS);
    EXPECT_EQ(own.opened, std::vector<std::u16string>{u"a"});
}

TEST_F(Files, NoPathTextProtocolUsesTheImageVolume) {
    // An empty decoy under the unconverted name. Opening "a/b" as written would find it and end in
    // EFI_NOT_READY instead of success, so the separator must be changed on this road as well.
    own.files[u"a/b"] = {};
    own.files[u"a\\b"] = {pattern(10, 1)};
    EXPECT_EQ(load(u"initrd=a/b"), EFI_SUCCESS);
    EXPECT_EQ(own.opened, std::vector<std::u16string>{u"a\\b"});
    EXPECT_EQ(path_text_protocol, nullptr);
}

TEST_F(PathFiles, NullInterfacesCountAsAbsentProtocols) {
    // A firmware that answers success with a null interface: the protocol
    // is not there. (nulled protocol, want, console, opened on the image's
    // volume)
    struct Case {
        const char *name;
        EFI_GUID nulled;
        EFI_STATUS want;
        std::vector<std::string> console;
        std::vector<std::u16string> own_opened;
    } cases[] = {
        {"path text", EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, EFI_SUCCESS, {}, {u"disk1:x"}},
        {"file system", EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, EFI_UNSUPPORTED, {E + "Failed to handle fs_proto"}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fw.console.clear();
        own.opened.clear();
        disk.opened.clear();
        // Cleared per row so that the loader has to ask for the protocol again while its interface
        // is nulled, instead of using a pointer kept from before.
        path_text_protocol = nullptr;
        text.paths[u"disk1:x"] = cat({sim::hardware_node(1), sim::file_path_node(u"x"), sim::end_node()});
        disk.files[u"x"] = {pattern(20, 2)};
        // The raw text is also a file name on the image's volume. With no path text protocol it is
        // opened as a plain name; with a null file system it must stay unopened.
        own.files[u"disk1:x"] = {pattern(10, 1)};
        fw.null_interfaces = {c.nulled};
        EXPECT_EQ(load(u"initrd=disk1:x"), c.want);
        // Ends the nulling before the checks and the next row, so it covers the load alone.
        fw.null_interfaces.clear();
        EXPECT_EQ(fw.console_lines(), c.console);
        EXPECT_EQ(own.opened, c.own_opened);
        EXPECT_TRUE(disk.opened.empty());
        if (c.want == EFI_SUCCESS) {
            // The null interface must not be kept as though the protocol had been found.
            EXPECT_EQ(path_text_protocol, nullptr);
            EXPECT_EQ(memory(addr, size), own.files[u"disk1:x"].data);
            // The 10 bytes took one page. It is freed here so that the check below can ask for no
            // pages in both rows.
            fw.systab()->BootServices->FreePages(addr, 1);
        }
        EXPECT_TRUE(fw.pages_left().empty()) << fw.ledger_text();
    }
}

// ---------------------------------------------------------------- fetch_initrd

class Initrd : public Files {
  protected:
    // Halfway through the simulated RAM, so a buffer placed above the ceiling is possible and
    // would be caught by recorded().
    static constexpr uint32_t HARD = 0x81000000;
    EFI_STATUS fetch(const std::u16string &options = u"") {
        fw.set_load_options(options);
        // The soft limit lies above the hard one here, so it is the hard limit that has to hold
        // the buffer down.
        return fetch_initrd(fw.loaded_image(), 0xffffffff, HARD);
    }
    // The installed record, checked against the only pages left.
    Bytes recorded() {
        // The record is two 32-bit words, the address and the size in bytes, which is why the
        // block checked below is 8 bytes long.
        auto *rec = static_cast<const uint32_t *>(fw.table(KOVRA_EFI_INITRD_MEDIA_GUID));
        // An empty result makes the caller's comparison fail without reading through a null table.
        if (!rec) return {};
        // EXPECT is used because ASSERT needs a function that returns void.
        EXPECT_EQ(fw.pools_left().size(), 1u);
        EXPECT_EQ(fw.pools_left().begin()->second.size, 8u);
        EXPECT_EQ(fw.pools_left().begin()->second.type, uint32_t(EfiLoaderData));
        EXPECT_EQ(fw.pages_left().size(), 1u);
        EXPECT_EQ(fw.pages_left().begin()->first, rec[0]);
        // The end is the first byte after the data, so it may be at most HARD + 1. The sum is
        // taken in 64 bits so that a large size cannot wrap round and pass.
        EXPECT_LE(uint64_t(rec[0]) + rec[1], uint64_t(HARD) + 1);
        return memory(rec[0], rec[1]);
    }
    void expect_nothing_left() {
        EXPECT_EQ(fw.table(KOVRA_EFI_INITRD_MEDIA_GUID), nullptr);
        EXPECT_TRUE(fw.pages_left().empty()) << fw.ledger_text();
        EXPECT_TRUE(fw.pools_left().empty()) << fw.ledger_text();
    }
};

const std::string LF2_LOADED = "EFI stub: Loaded initrd from KOVRA_EFI_INITRD_MEDIA_GUID device path";
const std::string MEASURED = "EFI stub: Measured initrd data into PCR 9";

TEST_F(Initrd, LoadFile2MeasuredAndRecorded) {
    sim::InitrdMedia media(fw, pattern(12345, 3));
    sim::Tcg2 tpm(fw);
    // A usable file is named in the options as well, so the test shows that LoadFile2 comes first
    // and not merely that it works.
    own.files[u"a"] = {pattern(10, 1)};
    EXPECT_EQ(fetch(u"initrd=a"), EFI_SUCCESS);
    EXPECT_EQ(recorded(), media.data);
    EXPECT_EQ(media.bad_arguments, 0u);
    EXPECT_TRUE(own.opened.empty()) << "initrd= files are not read when LoadFile2 serves";
    ASSERT_EQ(tpm.measured.size(), 1u);
    // The measured bytes are the whole initrd as delivered, the same data the record points to.
    EXPECT_EQ(tpm.measured[0].data, media.data);
    EXPECT_EQ(tpm.measured[0].event.size(), 39u);
    EXPECT_EQ(fw.console_lines(), (std::vector<std::string>{LF2_LOADED, MEASURED}));
}

TEST_F(Initrd, LoadFile2WithoutTpm) {
    sim::InitrdMedia media(fw, pattern(100, 3));
    EXPECT_EQ(fetch(), EFI_SUCCESS);
    EXPECT_EQ(recorded(), media.data);
    EXPECT_EQ(fw.console_lines(), std::vector<std::string>{LF2_LOADED});
}

TEST_F(Initrd, LoadFile2MeasurementFailingStillLoads) {
    sim::InitrdMedia media(fw, pattern(100, 3));
    sim::Tcg2 tpm(fw);
    // Measuring is not a condition for loading: its failure turns into a warning, and the data is
    // still recorded. The 0x80000007 in that line is EFI_DEVICE_ERROR as a 32-bit status, with the
    // top bit marking an error.
    tpm.hash_status = EFI_DEVICE_ERROR;
    EXPECT_EQ(fetch(), EFI_SUCCESS);
    EXPECT_EQ(recorded(), media.data);
    EXPECT_EQ(fw.console_lines(),
              (std::vector<std::string>{LF2_LOADED, "EFI stub: WARNING: Failed to measure data for event 0: 0x80000007"}));
}

struct MediaCase {
    const char *name;
    std::function<void(sim::InitrdMedia &)> arrange;
};

class MediaFailure : public Initrd, public ::testing::WithParamInterface<MediaCase> {};

TEST_P(MediaFailure, LoadErrorAndNothingKept) {
    sim::InitrdMedia media(fw, pattern(5000, 3));
    GetParam().arrange(media);
    own.files[u"a"] = {pattern(10, 1)};
    // Once LoadFile2 is found, each bad answer ends in EFI_LOAD_ERROR, even where the protocol
    // itself returned EFI_DEVICE_ERROR. The file "a" is there but not used as a replacement.
    EXPECT_EQ(fetch(u"initrd=a"), EFI_LOAD_ERROR);
    EXPECT_EQ(fw.console_lines(), std::vector<std::string>{E + "Failed to load initrd: 0x80000001"});
    EXPECT_TRUE(own.opened.empty());
    expect_nothing_left();
}

// The first call only asks for the size and is expected to fail with "buffer too small", so plain
// success is refused too. Rounding 0xfffff001 up to pages gives 0x100000000, which is 0 in 32
// bits. In the last row 4999 bytes arrive where 5000 were announced, and a short initrd must not
// be recorded.
INSTANTIATE_TEST_SUITE_P(
    Answers, MediaFailure,
    ::testing::Values(MediaCase{"ProbeSucceeds", [](sim::InitrdMedia &m) { m.probe_status = EFI_SUCCESS; }},
                      MediaCase{"ProbeFails", [](sim::InitrdMedia &m) { m.probe_status = EFI_DEVICE_ERROR; }},
                      MediaCase{"ProbeSizeZero", [](sim::InitrdMedia &m) { m.probe_size = 0; }},
                      MediaCase{"ProbeSizeWrapsPages", [](sim::InitrdMedia &m) { m.probe_size = 0xfffff001u; }},
                      MediaCase{"LoadFails", [](sim::InitrdMedia &m) { m.load_status = EFI_DEVICE_ERROR; }},
                      MediaCase{"LoadShort", [](sim::InitrdMedia &m) { m.loaded_size = 4999; }}),
    [](const ::testing::TestParamInfo<MediaCase> &i) { return std::string(i.param.name); });

TEST_F(Initrd, FilesWhenLoadFile2IsNotServed) {
    sim::Tcg2 tpm(fw);
    own.files[u"a"] = {pattern(3000, 1)};
    own.files[u"b"] = {pattern(3000, 2)};
    EXPECT_EQ(fetch(u"initrd=a initrd=b"), EFI_SUCCESS);
    EXPECT_EQ(recorded(), cat({own.files[u"a"].data, own.files[u"b"].data}));
    // A TPM is present, yet files read from the options are not measured by this code; only the
    // LoadFile2 road does that.
    EXPECT_TRUE(tpm.measured.empty());
    EXPECT_EQ(fw.console_lines(), std::vector<std::string>{"EFI stub: Loaded initrd from command line option"});
    // The last allocation is the one that holds both files. Its ceiling is 0x80ffffff although the
    // soft limit is 0xffffffff, so the hard limit wins when it is the lower one.
    EXPECT_EQ(fw.page_calls.back().address_in, HARD - 1);
}

TEST_F(Initrd, LoadFile2WithANullInterfaceFallsBackToFiles) {
    sim::InitrdMedia media(fw, pattern(100, 3));
    own.files[u"a"] = {pattern(30, 1)};
    // The device path is found but yields no usable interface, which counts as "not served" rather
    // than as a LoadFile2 failure, so the files get their turn.
    fw.null_interfaces = {EFI_LOAD_FILE2_PROTOCOL_GUID};
    EXPECT_EQ(fetch(u"initrd=a"), EFI_SUCCESS);
    EXPECT_EQ(recorded(), own.files[u"a"].data);
    EXPECT_EQ(fw.protocol_calls_of("LoadFile"), 0u);
    EXPECT_EQ(fw.console_lines(), std::vector<std::string>{"EFI stub: Loaded initrd from command line option"});
}

TEST_F(Initrd, LoadFile2PagesNotFoundFallsBackToFiles) {
    sim::InitrdMedia media(fw, pattern(100, 3));
    own.files[u"a"] = {pattern(30, 1)};
    // The first allocation is the buffer for LoadFile2. The fallback depends on the status alone,
    // so EFI_NOT_FOUND leads to the files even when it comes from the allocator.
    fw.fail_service(sim::Svc::AllocatePages, 1, EFI_NOT_FOUND);
    EXPECT_EQ(fetch(u"initrd=a"), EFI_SUCCESS);
    EXPECT_EQ(recorded(), own.files[u"a"].data);
}

TEST_F(Initrd, NothingAskedFor) {
    // The loader's EFI_NOT_READY must not reach the caller: booting without an initrd is a normal
    // case and prints nothing.
    EXPECT_EQ(fetch(u"quiet"), EFI_SUCCESS);
    expect_nothing_left();
    EXPECT_EQ(fw.console_utf8(), "");
}

TEST_F(Initrd, SkipInitrdTriesNeitherRoad) {
    // Both sources are ready to deliver, so an idle firmware shows that the flag is looked at
    // before either of them.
    sim::InitrdMedia media(fw, pattern(100, 3));
    own.files[u"a"] = {pattern(30, 1)};
    skip_initrd = 1;
    EXPECT_EQ(fetch(u"initrd=a"), EFI_SUCCESS);
    skip_initrd = 0;
    EXPECT_EQ(fw.call_count(), 0u);
    expect_nothing_left();
}

TEST_F(Initrd, FileFailuresReported) {
    // No file system on the image's device: the loader's own message only.
    fw.loaded_image()->DeviceHandle = fw.new_handle();
    // The loader's EFI_UNSUPPORTED is turned into success here, so a device without a file system
    // does not stop the boot.
    EXPECT_EQ(fetch(u"initrd=a"), EFI_SUCCESS);
    EXPECT_EQ(fw.console_lines(), std::vector<std::string>{E + "Failed to handle fs_proto"});
    // A missing file: the loader's message, then the initrd's.
    fw.console.clear();
    fw.loaded_image()->DeviceHandle = own.handle;
    // A file that was asked for and is missing is passed on as an error, unlike the case above.
    EXPECT_EQ(fetch(u"initrd=a"), EFI_NOT_FOUND);
    EXPECT_EQ(fw.console_lines(), (std::vector<std::string>{E + "Failed to open file: a", E + "Failed to load initrd: 0x8000000e"}));
    expect_nothing_left();
}

TEST_F(Initrd, LocateDevicePathOtherFailureIsFinal) {
    own.files[u"a"] = {pattern(30, 1)};
    // Only a "not found" answer opens the way to the files. Any other failure, here a device
    // error, is returned although "a" could be loaded.
    fw.fail_service(sim::Svc::LocateDevicePath, 1, EFI_DEVICE_ERROR);
    EXPECT_EQ(fetch(u"initrd=a"), EFI_DEVICE_ERROR);
    EXPECT_TRUE(own.opened.empty());
    EXPECT_EQ(fw.console_lines(), std::vector<std::string>{E + "Failed to load initrd: 0x80000007"});
}

TEST_F(Initrd, RecordFailuresGiveEverythingBack) {
    // The record is made after the data is loaded. A failing pool call leaves the pages to free,
    // and a failing table install leaves the record as well.
    for (sim::Svc failing : {sim::Svc::AllocatePool, sim::Svc::InstallConfigurationTable}) {
        SCOPED_TRACE(sim::svc_name(failing));
        sim::InitrdMedia media(fw, pattern(100, 3));
        fw.console.clear();
        // Calls are counted over the life of the firmware object, so the call to fail is the next
        // one after those of the previous round.
        fw.fail_service(failing, fw.calls_of(failing) + 1, EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(fetch(), EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(fw.console_lines(), (std::vector<std::string>{LF2_LOADED, E + "Failed to load initrd: 0x80000009"}));
        expect_nothing_left();
    }
}

}  // namespace
