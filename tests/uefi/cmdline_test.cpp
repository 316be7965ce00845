// Load options to command line, the option parser and the text and number
// helpers, on the simulated firmware.

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "sim_firmware.h"
#include "stub_fixture.h"
#include "uefi/cmdline.h"
#include "uefi/globals.h"
#include "uefi/graphics.h"

namespace {

using stub_fixture::reset_options;

class Cmdline : public ::testing::Test {
  protected:
    sim::Firmware fw;
    void SetUp() override
    {
        firmware_systab = fw.systab();
        reset_options();
    }
    void TearDown() override { reset_options(); }

    // Converts, checks the size word and the pool ledger, frees the line.
    std::string convert(uint32_t *size = nullptr)
    {
        uint32_t n = 0xdead;
        char *line = convert_load_options(fw.loaded_image(), &n);
        EXPECT_NE(nullptr, line);
        if (line == nullptr)
            return "<null>";
        std::string s(line);
        EXPECT_LE(s.size() + 1, n);
        EXPECT_EQ(1u, fw.pools_left().size());
        if (size)
            *size = n;
        boot_services()->FreePool(line);
        return s;
    }
};

TEST_F(Cmdline, ConversionTable)
{
    struct {
        std::u16string in;
        std::string out;
        uint32_t size = 0;  // 0: out.size() + 1
    } cases[] = {
        {u"", ""},
        {u"quiet splash", "quiet splash"},
        {u"quiet splash\nmore text", "quiet splash"},
        {std::u16string(u"quiet\0more", 10), "quiet"},
        {u"\u00e9", "\xc3\xa9"},
        {u"\u07ff\u0800", "\xdf\xbf\xe0\xa0\x80"},
        {u"\u20ac", "\xe2\x82\xac"},
        {u"\U0001F600", "\xf0\x9f\x98\x80"},
        {{0xdc00, u'x'}, "\xef\xbf\xbd" "x"},
        {{0xd800, u'x'}, "\xef\xbf\xbd" "x"},
        // A high surrogate before the NUL counts 3 but is left out when written:
        // the buffer is a little larger than the line, as the count says.
        {{u'a', 0xd800}, "a", 5},
        {u"root=\"a b\" ro", "root=\"a b\" ro"},
    };
    for (auto &c : cases) {
        fw.set_load_options(c.in);
        // set_load_options adds a NUL unit; the walk stops there or earlier.
        uint32_t size = 0;
        EXPECT_EQ(c.out, convert(&size)) << sim::utf16_to_utf8(c.in);
        EXPECT_EQ(c.size ? c.size : c.out.size() + 1, size) << sim::utf16_to_utf8(c.in);
    }
    // The last-unit rule is about the byte size, not a terminator.
    std::vector<uint8_t> bytes = {'a', 0, 0x00, 0xd8};
    fw.set_load_options_bytes(bytes);
    uint32_t size = 0;
    EXPECT_EQ("a", convert(&size));
    EXPECT_EQ(2u, size);
    EXPECT_EQ("", fw.console_utf8());
}

TEST_F(Cmdline, EmptyOrNullOptionsGiveTheEmptyLine)
{
    uint32_t size;
    fw.loaded_image()->LoadOptions = nullptr;
    fw.loaded_image()->LoadOptionsSize = 40;
    EXPECT_EQ("", convert(&size));
    EXPECT_EQ(1u, size);
    fw.set_load_options_bytes({'x'});  // no whole unit
    EXPECT_EQ("", convert(&size));
    EXPECT_EQ(1u, size);
    EXPECT_EQ("", fw.console_utf8());
}

TEST_F(Cmdline, LengthLimitCutsBeforeTheLastBlankOutsideQuotes)
{
    std::u16string ok(1023, u'a');
    fw.set_load_options(ok);
    EXPECT_EQ(std::string(1023, 'a'), convert());
    EXPECT_EQ("", fw.console_utf8());

    // 1024 bytes or more: cut before the last unquoted blank in the first 1023.
    std::u16string line = std::u16string(500, u'a') + u" " + std::u16string(400, u'b') + u" " +
                          std::u16string(200, u'c');
    fw.set_load_options(line);
    EXPECT_EQ(std::string(500, 'a') + " " + std::string(400, 'b'), convert());
    EXPECT_EQ("EFI stub: ERROR: Command line is too long: truncated to 901 bytes\r\n",
              fw.console_utf8());

    fw.console.clear();
    fw.set_load_options(std::u16string(1100, u'x'));
    EXPECT_EQ("", convert());
    EXPECT_EQ("EFI stub: ERROR: Command line is too long: truncated to 0 bytes\r\n",
              fw.console_utf8());

    // Exactly at the limit with a multi-byte character: 1022 + 2 = 1024.
    fw.console.clear();
    fw.set_load_options(u"a " + std::u16string(1020, u'b') + u"\u00e9");
    EXPECT_EQ("a", convert());

    // Blanks inside quotes are no cut points.
    fw.console.clear();
    fw.set_load_options(u"k=v x=\"" + std::u16string(600, u'q') + u" " +
                        std::u16string(600, u'r') + u"\"");
    EXPECT_EQ("k=v", convert());
}

// UTF-16 units at the very end of a readable page: one unit too far faults.
struct GuardedBytes {
    uint8_t *base = nullptr;
    long page = sysconf(_SC_PAGESIZE);
    size_t n;
    explicit GuardedBytes(const std::vector<uint8_t> &bytes) : n(bytes.size())
    {
        base = static_cast<uint8_t *>(
            mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        mprotect(base + page, page, PROT_NONE);
        memcpy(data(), bytes.data(), n);
    }
    ~GuardedBytes() { munmap(base, 2 * page); }
    uint8_t *data() { return base + page - n; }
};

TEST_F(Cmdline, NeverReadsPastLoadOptionsSize)
{
    struct {
        std::vector<uint8_t> bytes;  // no terminator unit
        std::string out;
    } cases[] = {
        {{'a', 0, 'b', 0}, "ab"},
        {{'a', 0, 'b', 0, 'c'}, "ab"},  // odd size: the last byte is not a unit
        {{'a', 0, 0x3d, 0xd8}, "a"},     // ends in a high surrogate
        {{'a', 0, 0x3d, 0xd8, 0x00}, "a"},
        {{0x3d, 0xd8, 0x00, 0xde}, "\xf0\x9f\x98\x80"},
        {{0xac, 0x20, 0x3d}, "\xe2\x82\xac"},
    };
    for (auto &c : cases) {
        // The last byte of the options is the last readable byte (an odd
        // size leaves the units unaligned, which x86 reads fine).
        GuardedBytes g(c.bytes);
        fw.loaded_image()->LoadOptions = g.data();
        fw.loaded_image()->LoadOptionsSize = static_cast<uint32_t>(c.bytes.size());
        EXPECT_EQ(c.out, convert()) << c.bytes.size();
    }
}

TEST_F(Cmdline, NoPoolGivesNull)
{
    fw.set_load_options(u"quiet");
    fw.fail_service(sim::Svc::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
    uint32_t size = 77;
    EXPECT_EQ(nullptr, convert_load_options(fw.loaded_image(), &size));
    EXPECT_EQ(77u, size);
    EXPECT_TRUE(fw.pools_left().empty());
}

struct OptionState {
    int32_t threshold = 7;
    uint8_t nokaslr = 1, noinitrd = 0, nochunk = 0, novamap = 0, soft_off = 0, pci = 0;
    bool operator==(const OptionState &) const = default;
};

OptionState current()
{
    return {log_threshold, nokaslr_flag, skip_initrd, nochunk_flag,
            skip_virtual_map, soft_reserve_off, stop_pci_dma};
}

std::ostream &operator<<(std::ostream &o, const OptionState &s)
{
    return o << "threshold " << s.threshold << " nokaslr " << int(s.nokaslr) << " noinitrd "
             << int(s.noinitrd) << " nochunk " << int(s.nochunk) << " novamap " << int(s.novamap)
             << " soft_off " << int(s.soft_off) << " pci " << int(s.pci);
}

TEST_F(Cmdline, OptionTable)
{
    auto with = [](auto f) {
        OptionState s;
        f(s);
        return s;
    };
    struct {
        const char *line;
        OptionState want;
    } cases[] = {
        {"", {}},
        {"   ", {}},
        {"quiet", with([](auto &s) { s.threshold = 4; })},
        {"quiet efi=debug", with([](auto &s) { s.threshold = 10; })},
        {"efi=debug quiet", with([](auto &s) { s.threshold = 4; })},
        {"efi=disable_early_pci_dma,no_disable_early_pci_dma", {}},
        {"efi=no_disable_early_pci_dma,disable_early_pci_dma", {}},
        {"efi=disable_early_pci_dma", with([](auto &s) { s.pci = 1; })},
        {"efi=disable_early_pci_dma efi=debug", with([](auto &s) { s.pci = 1, s.threshold = 10; })},
        {"efi=novamap efi=nochunk", with([](auto &s) { s.novamap = 1, s.nochunk = 1; })},
        {"efi=nochunk efi=novamap", with([](auto &s) { s.novamap = 1; })},
        {"efi=debugx", {}},
        {"efi=xdebug", {}},
        {"efi=", {}},
        {"efi", {}},
        {"efi quiet", with([](auto &s) { s.threshold = 4; })},
        {"video", {}},
        {"-- quiet", {}},
        {"--=1 quiet", with([](auto &s) { s.threshold = 4; })},
        {"QUIET", {}},
        {"\"quiet\"", with([](auto &s) { s.threshold = 4; })},
        {"noinitrd=0", with([](auto &s) { s.noinitrd = 1; })},
        {"nokaslr", {}},
        {"root=/dev/x quiet\tnoinitrd", with([](auto &s) { s.threshold = 4, s.noinitrd = 1; })},
        {"efi=\"novamap,debug\"", with([](auto &s) { s.novamap = 1, s.threshold = 10; })},
        {"xquiet quietx efi=novamap,", with([](auto &s) { s.novamap = 1; })},
        {"\xa0quiet", with([](auto &s) { s.threshold = 4; })},
    };
    for (auto &c : cases) {
        reset_options();
        soft_reserve_off = 1;
        EXPECT_EQ(EFI_SUCCESS, parse_boot_options(c.line)) << c.line;
        OptionState want = c.want;
        // Every "efi" with a value clears soft_reserve_off.
        want.soft_off = strstr(c.line, "efi=") ? 0 : 1;
        EXPECT_EQ(want, current()) << c.line;
        EXPECT_TRUE(fw.pools_left().empty()) << c.line;
    }
    EXPECT_EQ(EFI_SUCCESS, parse_boot_options(nullptr));
    EXPECT_EQ("", fw.console_utf8());
}

TEST_F(Cmdline, ParserLeavesTheLineAloneAndLooksAt1023Bytes)
{
    std::string line = std::string(1018, 'x') + " quiet";  // its 't' is byte 1023
    std::string before = line;
    EXPECT_EQ(EFI_SUCCESS, parse_boot_options(line.c_str()));
    EXPECT_EQ(before, line);
    EXPECT_EQ(7, log_threshold);  // the copy holds "quie"

    line = std::string(1017, 'x') + " quiet";  // ends at byte 1023
    EXPECT_EQ(EFI_SUCCESS, parse_boot_options(line.c_str()));
    EXPECT_EQ(4, log_threshold);
}

TEST_F(Cmdline, ParserPoolFailure)
{
    fw.fail_service(sim::Svc::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(EFI_OUT_OF_RESOURCES, parse_boot_options("quiet"));
    EXPECT_EQ(7, log_threshold);
}

TEST(SplitNextParam, Table)
{
    struct {
        std::string in;
        const char *param;
        const char *value;  // null: none
        std::string rest;
    } cases[] = {
        {"name=\"a b\" more", "name", "a b", "more"},
        {"\"name=a b\" more", "name", "a b", "more"},
        {"=x rest", "=x", nullptr, "rest"},
        {"=a=b", "=a", "b", ""},
        {"a\"b c", "a\"b c", nullptr, ""},  // unmatched quote runs to the end
        {"k=v=w  \t next", "k", "v=w", "next"},
        {"a\"b c\"d e", "a\"b c\"d", nullptr, "e"},
        {"\"\" x", "", nullptr, "x"},
        {"k=\"\" x", "k", "", "x"},
        {"k=\" x", "k", " x", ""},
        {"x\xa0y", "x", nullptr, "y"},
        {"x\xc2\xa0y", "x\xc2", nullptr, "y"},  // U+00A0's second byte is a blank
        {"x\xd0\xa0y", "x\xd0", nullptr, "y"},  // so is U+0420's
        {"plain", "plain", nullptr, ""},
    };
    for (auto &c : cases) {
        std::vector<char> buf(c.in.begin(), c.in.end());
        buf.push_back(0);
        char *param = nullptr;
        char *value = reinterpret_cast<char *>(1);
        char *rest = split_next_param(buf.data(), &param, &value);
        EXPECT_STREQ(c.param, param) << c.in;
        if (c.value == nullptr)
            EXPECT_EQ(nullptr, value) << c.in;
        else
            EXPECT_STREQ(c.value, value) << c.in;
        EXPECT_EQ(c.rest, std::string(rest)) << c.in;
    }
}

TEST(TextHelpers, ListHasWordStrstrStrncmp)
{
    EXPECT_EQ(1, list_has_word("a,debug,b", "debug"));
    EXPECT_EQ(1, list_has_word("debug", "debug"));
    EXPECT_EQ(0, list_has_word("debugx", "debug"));
    EXPECT_EQ(0, list_has_word("xdebug", "debug"));
    EXPECT_EQ(0, list_has_word("", "debug"));
    EXPECT_EQ(1, list_has_word(",,debug,", "debug"));
    EXPECT_EQ(0, list_has_word("deb", "debug"));

    const char *line = "root=x xdtb=a dtb=b";
    EXPECT_EQ(line + 8, KOVRA_RT(strstr)(line, "dtb="));
    EXPECT_EQ(line, KOVRA_RT(strstr)(line, ""));
    EXPECT_EQ(nullptr, KOVRA_RT(strstr)("dtb", "dtb="));
    EXPECT_EQ(nullptr, KOVRA_RT(strstr)("", "a"));
    const char *tail = "abcab";
    EXPECT_EQ(tail + 3, KOVRA_RT(strstr)(tail + 1, "ab"));

    EXPECT_EQ(0, KOVRA_RT(strncmp)("abc", "abd", 2));
    EXPECT_EQ(-1, KOVRA_RT(strncmp)("abc", "abd", 3));
    EXPECT_EQ(1, KOVRA_RT(strncmp)("abd", "abc", 3));
    EXPECT_EQ(1, KOVRA_RT(strncmp)("\xff", "a", 1));  // unsigned bytes
    EXPECT_EQ(0, KOVRA_RT(strncmp)("ab", "ab", 10));
    EXPECT_EQ(-1, KOVRA_RT(strncmp)("ab", "abc", 10));
    EXPECT_EQ(0, KOVRA_RT(strncmp)("x", "y", 0));

    EXPECT_EQ(1, begins_with("efifb:list", "efifb:"));
    EXPECT_EQ(0, begins_with("efifb", "efifb:"));
}

TEST(NumberHelpers, ParseU64Base)
{
    struct {
        const char *in;
        int base;
        uint64_t value;
        size_t end;
    } cases[] = {
        {"0x1f", 0, 31, 4},   {"0x", 0, 0, 1},      {"010", 0, 8, 3},     {"09", 0, 0, 1},
        {"12abc", 0, 12, 2},  {"0x", 16, 0, 2},     {" 5", 0, 0, 0},      {"+5", 0, 0, 0},
        {"0XaBg", 0, 0xab, 4}, {"ff", 16, 255, 2},  {"0x0x1", 16, 0, 3},  {"19", 8, 1, 1},
        {"", 10, 0, 0},       {"0xg", 0, 0, 1},     {"1234", 10, 1234, 4},
        {"18446744073709551617", 10, 1, 20},  // modulo 2^64
    };
    for (auto &c : cases) {
        const char *end = nullptr;
        EXPECT_EQ(c.value, parse_u64_base(c.in, &end, c.base)) << c.in;
        EXPECT_EQ(c.end, static_cast<size_t>(end - c.in)) << c.in;
    }
    EXPECT_EQ(-5, parse_s32_base("-5", nullptr, 0));
    EXPECT_EQ(-16, parse_s32_base("-0x10", nullptr, 0));
    EXPECT_EQ(1, parse_s32_base("0x100000001", nullptr, 0));
}

TEST(NumberHelpers, TakeIntOptionAndList)
{
    const char *p = "5,6";
    int32_t v = 99;
    EXPECT_EQ(OPT_RESULT_COMMA, take_int_option(&p, &v));
    EXPECT_EQ(5, v);
    EXPECT_STREQ("6", p);
    p = "5-9";
    EXPECT_EQ(OPT_RESULT_RANGE, take_int_option(&p, &v));
    EXPECT_EQ(5, v);
    EXPECT_STREQ("-9", p);
    p = "-5";
    EXPECT_EQ(OPT_RESULT_END, take_int_option(&p, &v));
    EXPECT_EQ(-5, v);
    p = "x";
    EXPECT_EQ(OPT_RESULT_NONE, take_int_option(&p, &v));
    EXPECT_EQ(0, v);
    p = "-x";
    EXPECT_EQ(OPT_RESULT_NONE, take_int_option(&p, &v));
    EXPECT_STREQ("x", p);
    p = "";
    v = 42;
    EXPECT_EQ(OPT_RESULT_NONE, take_int_option(&p, &v));
    EXPECT_EQ(42, v);
    p = nullptr;
    EXPECT_EQ(OPT_RESULT_NONE, take_int_option(&p, &v));

    struct {
        const char *in;
        int32_t n;
        std::vector<int32_t> values;
        int32_t count;
        size_t stop;
    } lists[] = {
        {"1,3-5,9", 10, {1, 3, 4, 5, 9}, 5, 7},
        {"5-5,7", 10, {5, 7}, 2, 5},
        {"5-3,7", 10, {}, 0, 2},
        {"1,2,3,4,5", 3, {1, 2}, 2, 4},
        {"1-100", 4, {1, 2, 3}, 3, 2},
        {"1,x", 10, {1}, 1, 2},
        {"", 10, {}, 0, 0},
        {"0x10,-2", 10, {16, -2}, 2, 7},
    };
    for (auto &c : lists) {
        std::vector<int32_t> ints(12, 0x5a5a5a5a);
        const char *stop = take_int_list(c.in, c.n, ints.data());
        EXPECT_EQ(c.count, ints[0]) << c.in;
        for (size_t i = 0; i < c.values.size(); ++i)
            EXPECT_EQ(c.values[i], ints[i + 1]) << c.in << " #" << i;
        EXPECT_EQ(0x5a5a5a5a, ints[c.n > 0 ? c.n : 1]) << c.in << ": no slot past n - 1";
        EXPECT_EQ(c.stop, static_cast<size_t>(stop - c.in)) << c.in;
    }
    int32_t count_only = -1;
    take_int_list("1,3-5,9", 0, &count_only);
    EXPECT_EQ(5, count_only);
}

TEST(NumberHelpers, SizeSuffix)
{
    const char *end;
    EXPECT_EQ(4096u, parse_size_suffix("4k", &end));
    EXPECT_EQ('\0', *end);
    EXPECT_EQ(1ull << 31, parse_size_suffix("2G", &end));
    EXPECT_EQ('\0', *end);
    EXPECT_EQ(4u, parse_size_suffix("4x", &end));
    EXPECT_EQ('x', *end);
    EXPECT_EQ(3ull << 20, parse_size_suffix("3Mb", &end));
    EXPECT_EQ('b', *end);
    EXPECT_EQ(1ull << 60, parse_size_suffix("1e", nullptr));
    EXPECT_EQ(0u, parse_size_suffix("16E", nullptr));  // shifted out
    EXPECT_EQ(0x1eull, parse_size_suffix("0x1e", nullptr));
}

TEST(NumberHelpers, SoftReserveActive)
{
    soft_reserve_off = 0;
    EXPECT_EQ(1, soft_reserve_active());
    soft_reserve_off = 1;
    EXPECT_EQ(0, soft_reserve_active());
    soft_reserve_off = 0;
}

}  // namespace
