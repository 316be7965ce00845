// The stub's formatter (against a table and against the host's snprintf),
// its UTF-8 console writer and the levelled printer, on the simulated
// firmware's console.

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "sim_firmware.h"
#include "uefi/console.h"
#include "uefi/globals.h"

namespace {

// Checks the stub's text output from the bottom up. The first tests hand format_into plain host
// buffers, where fmt returns the text and fmt_bytes the raw bytes, preset to 0xee so that
// untouched ones show. The later tests go through a sim::Firmware: console_put_utf8, then
// stub_printf, which formats and prints, then await_keystroke. That code finds its firmware
// through the global firmware_systab, so a test has to set it before the first call. log_threshold
// is global too and is put back around the Console tests.
template <typename... A>
std::string fmt(const char *format, A... args)
{
    char buf[512];
    int n = format_into(buf, sizeof buf, format, args...);
    // The count can equal strlen just while the text fits in buf and holds no NUL. That is why a
    // zero given to %c has a test of its own, while %lc with 0 can sit in the table: it stores
    // nothing and counts 0.
    EXPECT_EQ(static_cast<size_t>(n), strlen(buf)) << format;
    return std::string(buf);
}

// Raw bytes of a bounded format run, the whole buffer, to see what was stored.
template <typename... A>
std::vector<uint8_t> fmt_bytes(uint32_t size, int *ret, const char *format, A... args)
{
    // Eight bytes more than the formatter is told about; they must still read 0xee afterwards.
    // With size 0 they are also what makes the first byte readable.
    std::vector<uint8_t> buf(size + 8, 0xee);
    *ret = format_into(reinterpret_cast<char *>(buf.data()), size, format, args...);
    for (size_t i = size; i < buf.size(); ++i)
        EXPECT_EQ(0xee, buf[i]) << format << ": stored past size at " << i;
    return buf;
}

struct Case {
    std::string expect;
    std::string got;
};

TEST(Formatter, Table)
{
    // Three bytes in UTF-8. The precision of %ls counts output bytes and a character is not split,
    // so %.2ls prints nothing of it.
    const char16_t euro[] = u"\u20ac";
    const char16_t lone_low[] = {0xdc00, 0};
    const char16_t pair[] = u"\U0001F600";
    // A high surrogate with no low one after it becomes U+FFFD, three bytes. With %.3ls the result
    // is still empty, because a high surrogate is taken up just when the four bytes of a full pair
    // are left.
    const char16_t high_then_a[] = {0xd83d, u'a', 0};
    const char16_t mixed[] = u"a\u00e9\u20ac";
    // The replacement text (null) has six bytes and is printed whole or not at all: %.5s gives
    // nothing, %.6s gives it.
    const char *null_s = nullptr;
    const char16_t *null_ls = nullptr;
    // Arguments are cut to the width the conversion names, so %hd of 0x18000 keeps 0x8000 and
    // prints -32768, and %lc of 0x10041 prints A. A negative * width aligns left and a negative *
    // precision counts as none. A precision switches off zero padding, so %05.3d of 7 is two
    // blanks and 007. A conversion that is not supported, such as %zu, %n or a lone %, ends the
    // output there.
    Case cases[] = {
        {"  -42", fmt("%5d", -42)},
        {"-42  |", fmt("%-5d|", -42)},
        {"-0042", fmt("%05d", -42)},
        {"+42", fmt("%+d", 42)},
        {" 42", fmt("% d", 42)},
        {"+42", fmt("% +d", 42)},
        {"0", fmt("%d", 0)},
        {"", fmt("%.0d", 0)},
        {"", fmt("%.0hhu", 0)},
        {"24", fmt("%.0hhu", 24)},
        {"ff", fmt("%x", 255)},
        {"FF", fmt("%X", 255)},
        {"0xff", fmt("%#x", 255)},
        {"0XFF", fmt("%#X", 255)},
        {"0x0", fmt("%#x", 0)},
        {"", fmt("%#.0x", 0)},
        {"010", fmt("%#o", 8)},
        {"0", fmt("%#o", 0)},
        {"0001", fmt("%#.4o", 1)},
        {"00001234", fmt("%p", 0x1234)},
        {"00001234", fmt("%lp", 0x1234)},
        {"0x00001234", fmt("%#p", 0x1234)},
        {"1234", fmt("%.0p", 0x1234)},
        {"255", fmt("%hhu", 0x1ff)},
        {"-1", fmt("%hhd", 0xff)},
        {"-32768", fmt("%hd", 0x18000)},
        {"65535", fmt("%hu", 0x1ffff)},
        {"18446744073709551615", fmt("%llu", ~0ull)},
        {"-9223372036854775808", fmt("%lld", INT64_MIN)},
        {"-2147483648", fmt("%d", INT32_MIN)},
        {"4294967295", fmt("%u", 0xffffffffu)},
        {"4294967295", fmt("%lu", 0xffffffffu)},
        {"1777777777777777777777", fmt("%llo", ~0ull)},
        {"0x00ff", fmt("%#06x", 255)},
        {"  0x00ff", fmt("%#8.4x", 255)},
        {"ff  |", fmt("%-4x|", 255)},
        {"   7", fmt("%*d", 4, 7)},
        {"7   |", fmt("%*d|", -4, 7)},
        {"007", fmt("%.*d", 3, 7)},
        {"7", fmt("%.*d", -3, 7)},
        {"  007", fmt("%05.3d", 7)},
        {"7   ", fmt("%0-4d", 7)},
        {"(null)", fmt("%s", null_s)},
        {"", fmt("%.5s", null_s)},
        {"(null)", fmt("%.6s", null_s)},
        {"(null)", fmt("%ls", null_ls)},
        {"abc", fmt("%.3s", "abcdef")},
        {"   ab", fmt("%5s", "ab")},
        {"ab   |", fmt("%-5s|", "ab")},
        {"   ab", fmt("%05s", "ab")},
        {"x", fmt("%c", 'x')},
        {"  x", fmt("%3c", 'x')},
        {"x", fmt("%.0c", 'x')},
        {"\xe2\x82\xac", fmt("%ls", euro)},
        {"", fmt("%.2ls", euro)},
        {"\xef\xbf\xbd", fmt("%ls", lone_low)},
        {"\xf0\x9f\x98\x80", fmt("%ls", pair)},
        {"", fmt("%.3ls", pair)},
        {"\xef\xbf\xbd" "a", fmt("%ls", high_then_a)},
        {"", fmt("%.3ls", high_then_a)},
        {"a\xc3\xa9", fmt("%.4ls", mixed)},
        {"  a\xc3\xa9\xe2\x82\xac", fmt("%8ls", mixed)},
        {"\xe2\x82\xac", fmt("%lc", 0x20ac)},
        {"\xef\xbf\xbd", fmt("%lc", 0xd800)},
        {"", fmt("%lc", 0)},
        {"A", fmt("%lc", 0x10041)},
        {"100%", fmt("100%%")},
        {"a", fmt("a%zu", static_cast<size_t>(5))},
        {"b", fmt("b%5%")},
        {"c", fmt("c%n", nullptr)},
        {"d", fmt("d%f", 1.0)},
        {"e", fmt("e%")},
        {"12 ab 0x3", fmt("%d %s %#x", 12, "ab", 3)},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.expect, c.got);
}

TEST(Formatter, NulFromPercentCIsStoredAndCounted)
{
    int ret;
    auto b = fmt_bytes(8, &ret, "a%cb", 0);
    EXPECT_EQ(3, ret);
    EXPECT_EQ((std::vector<uint8_t>{'a', 0, 'b', 0}), std::vector<uint8_t>(b.begin(), b.begin() + 4));
}

// The return value is the length the full text would have, whatever was stored: 5 for hello even
// with size 0.
TEST(Formatter, BoundsNeverPassSize)
{
    int ret;
    auto b = fmt_bytes(0, &ret, "hello");
    EXPECT_EQ(5, ret);
    EXPECT_EQ(0xee, b[0]);  // size 0 stores nothing

    b = fmt_bytes(1, &ret, "hello");
    EXPECT_EQ(5, ret);
    EXPECT_EQ(0, b[0]);
    EXPECT_EQ(0xee, b[1]);

    b = fmt_bytes(4, &ret, "%d", 123456);
    EXPECT_EQ(6, ret);
    EXPECT_EQ((std::vector<uint8_t>{'1', '2', '3', 0, 0xee}), std::vector<uint8_t>(b.begin(), b.begin() + 5));

    // A wide character is cut whole, with room for the NUL.
    const char16_t euro[] = u"\u20ac";
    // The character would need indexes 2 to 4 and size is 4, so none of its bytes is stored: a NUL
    // marks the cut at index 2 and another ends the buffer at index 3.
    b = fmt_bytes(4, &ret, "ab%ls", euro);
    EXPECT_EQ(5, ret);
    EXPECT_EQ((std::vector<uint8_t>{'a', 'b', 0, 0, 0xee}), std::vector<uint8_t>(b.begin(), b.begin() + 5));
    b = fmt_bytes(6, &ret, "ab%ls", euro);
    EXPECT_EQ(5, ret);
    EXPECT_EQ((std::vector<uint8_t>{'a', 'b', 0xe2, 0x82, 0xac, 0, 0xee}),
              std::vector<uint8_t>(b.begin(), b.begin() + 7));
    // The last NUL goes to index 4 while index 3 keeps its 0xee. The z is counted but not stored,
    // so no text follows the cut.
    b = fmt_bytes(5, &ret, "ab%lsz", euro);
    EXPECT_EQ(6, ret);
    EXPECT_EQ((std::vector<uint8_t>{'a', 'b', 0, 0xee, 0, 0xee}),
              std::vector<uint8_t>(b.begin(), b.begin() + 6));
}

// UTF-16 units placed at the very end of a readable page, an inaccessible
// page after them: reading one unit too far faults.
struct GuardedUnits {
    uint8_t *base = nullptr;
    long page = sysconf(_SC_PAGESIZE);
    explicit GuardedUnits(const std::u16string &units)
    {
        base = static_cast<uint8_t *>(
            mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        mprotect(base + page, page, PROT_NONE);
        // Puts the last unit right against the closed page: two units in a 4096-byte page start at
        // offset 4092.
        memcpy(at(units.size()), units.data(), units.size() * 2);
    }
    ~GuardedUnits() { munmap(base, 2 * page); }
    char16_t *at(size_t n) { return reinterpret_cast<char16_t *>(base + page - 2 * n); }
};

// A bounded UTF-16 source (no terminator) is read only as far as the
// precision allows, also when its last unit is a high surrogate.
TEST(Formatter, WideSourceReadOnlyWithinPrecision)
{
    GuardedUnits ab(u"ab");
    char buf[16];
    EXPECT_EQ(2, format_into(buf, sizeof buf, "%.*ls", 2, ab.at(2)));
    EXPECT_STREQ("ab", buf);

    GuardedUnits high({u'a', char16_t(0xd83d)});
    // After the a, precision 4 leaves three bytes, too few for a pair, so the surrogate is dropped
    // without a look at the unit behind it, which would lie in the closed page. The count stays 1.
    for (int precision = 0; precision <= 4; ++precision) {
        int n = format_into(buf, sizeof buf, "%.*ls", precision, high.at(2));
        EXPECT_EQ(precision == 0 ? 0 : 1, n) << precision;
    }
}

// The formatter against the host's snprintf on random values of every
// conversion both agree on.
TEST(Formatter, AgreesWithSnprintfOnRandomValues)
{
    std::mt19937_64 rng(20270101);
    const char *flag_sets[] = {"", "-", "+", " ", "#", "0", "-+", "+0", " 0", "#0", "-#", "+ #0"};
    const char *convs[] = {"d", "i", "u", "o", "x", "X", "hhd", "hd", "hhu", "hu", "hhx", "hx",
                           "lld", "llu", "llo", "llx", "llX", "c", "s", "ld", "lu", "lx"};
    const char *texts[] = {"", "a", "hello", "a longer piece of text"};
    int compared = 0;
    for (int iter = 0; iter < 20000; ++iter) {
        const char *conv = convs[rng() % (sizeof convs / sizeof *convs)];
        std::string spec = "%";
        spec += flag_sets[rng() % (sizeof flag_sets / sizeof *flag_sets)];
        if (rng() % 2)
            spec += std::to_string(rng() % 30);
        if (rng() % 2)
            spec += "." + std::to_string(rng() % 25);
        spec += conv;
        std::string format = "<" + spec + ">";
        char mine[128];
        char want[128];
        int n_mine;
        int n_want;
        char last = conv[strlen(conv) - 1];
        // The argument's size has to match the conversion, since a variable argument list is read
        // by the size the format names: 64 bits for ll, 32 otherwise.
        bool is_ll = strncmp(conv, "ll", 2) == 0;
        // V of the conversion's width (BITS), often shifted down or small.
        auto compare_number = [&](auto v, uint32_t bits) {
            if (rng() % 4 == 0)
                v >>= rng() % bits;
            if (rng() % 8 == 0)
                v = rng() % 3;
            // Ours keeps the "0x" prefix for 0 where C drops it.
            if ((last == 'x' || last == 'X') && spec.find('#') != std::string::npos)
                v |= 1;
            n_mine = format_into(mine, sizeof mine, format.c_str(), v);
            n_want = snprintf(want, sizeof want, format.c_str(), v);
        };
        if (last == 'c') {
            // Only '-' is defined for %c in C, and no precision.
            std::string f2 = format;
            // This also takes zeros out of the numbers, turning a width of 20 into 2. The
            // comparison still holds because both functions get f2.
            for (char fl : std::string("+ #0"))
                f2.erase(std::remove(f2.begin(), f2.end(), fl), f2.end());
            if (f2.find('.') != std::string::npos)
                continue;
            int v = static_cast<int>(rng() % 95 + 32);
            n_mine = format_into(mine, sizeof mine, f2.c_str(), v);
            n_want = snprintf(want, sizeof want, f2.c_str(), v);
        } else if (last == 's') {
            std::string f2 = format;
            for (char fl : std::string("+ #0"))
                f2.erase(std::remove(f2.begin(), f2.end(), fl), f2.end());
            const char *t = texts[rng() % 4];
            n_mine = format_into(mine, sizeof mine, f2.c_str(), t);
            n_want = snprintf(want, sizeof want, f2.c_str(), t);
        } else if (is_ll) {
            compare_number(uint64_t(rng()), 64);
        } else {
            compare_number(static_cast<uint32_t>(rng()), 32);
        }
        ASSERT_EQ(std::string(want), std::string(mine)) << format;
        ASSERT_EQ(n_want, n_mine) << format;
        ++compared;
    }
    // Guards against a test that passes by comparing next to nothing. About one round in 44 is
    // skipped, %c with a precision, so some 19500 should remain.
    EXPECT_GT(compared, 15000);
}

TEST(Formatter, PointerMatchesSnprintfOfZeroPaddedHex)
{
    std::mt19937 rng(7);
    for (int i = 0; i < 2000; ++i) {
        uint32_t v = rng();
        char mine[32];
        char want[32];
        format_into(mine, sizeof mine, "%p", v);
        snprintf(want, sizeof want, "%08x", v);
        ASSERT_STREQ(want, mine);
    }
}

// ---------------------------------------------------------------- console

class Console : public ::testing::Test {
  protected:
    sim::Firmware fw;
    void SetUp() override
    {
        // Without this the global could still point into the firmware of an earlier test, which is
        // gone by then.
        firmware_systab = fw.systab();
        log_threshold = LOG_THRESHOLD_DEFAULT;
    }
    void TearDown() override { log_threshold = LOG_THRESHOLD_DEFAULT; }
};

// Records every OutputString call on its own, to see the chunking.
std::vector<std::u16string> *g_writes;
// A plain function pointer has no room for state, hence g_writes. The text is copied, so the
// record does not depend on the caller's buffer.
EFI_STATUS record_output(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *text)
{
    g_writes->push_back(std::u16string(text));
    return EFI_SUCCESS;
}

// Puts a recorder in place of the simulated console, so fw.console gets no text here and writes
// holds it call by call.
class ConsoleChunks : public Console {
  protected:
    std::vector<std::u16string> writes;
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL out{};
    void SetUp() override
    {
        Console::SetUp();
        g_writes = &writes;
        out.OutputString = record_output;
        fw.systab()->ConOut = &out;
    }
};

TEST_F(ConsoleChunks, ChunkSizesAndPairsNeverSplit)
{
    // A write goes out once it holds 126 units, so 300 become 126, 126 and 48.
    console_put_utf8(std::string(300, 'a').c_str());
    ASSERT_EQ(3u, writes.size());
    EXPECT_EQ(126u, writes[0].size());
    EXPECT_EQ(126u, writes[1].size());
    EXPECT_EQ(48u, writes[2].size());

    writes.clear();
    // The newline grows to CR LF at units 125 and 126. The two stay together, which makes this
    // write 127 units long.
    console_put_utf8((std::string(125, 'a') + "\n" + std::string(10, 'b')).c_str());
    ASSERT_EQ(2u, writes.size());
    EXPECT_EQ(127u, writes[0].size());
    EXPECT_EQ(u"\r\n", writes[0].substr(125));
    EXPECT_EQ(10u, writes[1].size());

    // A surrogate pair that arrives at unit 125 stays in one write.
    writes.clear();
    console_put_utf8((std::string(125, 'a') + "\xf0\x9f\x98\x80" + "z").c_str());
    ASSERT_EQ(2u, writes.size());
    EXPECT_EQ(127u, writes[0].size());
    EXPECT_EQ(u"\U0001F600", writes[0].substr(125));
    EXPECT_EQ(u"z", writes[1]);

    writes.clear();
    console_put_utf8("");
    EXPECT_TRUE(writes.empty());
}

TEST_F(ConsoleChunks, Utf8Decoding)
{
    // A byte that does not start a valid sequence is passed on as the unit of the same value, and
    // decoding goes on with the next byte: the cut-off e2 82 gives two units. A newline gets a CR
    // in front even where one is there already.
    struct {
        std::string in;
        std::u16string out;
    } cases[] = {
        {"a\nb", u"a\r\nb"},
        {"\r\n", u"\r\r\n"},
        {"\xc0\x80", {0xc0, 0x80}},
        {"\xed\xa0\x80", {0xed, 0xa0, 0x80}},
        {"\xf0\x9f\x98\x80", {0xd83d, 0xde00}},
        {"\xe2\x82", {0xe2, 0x82}},
        {"\xc3\xa9", {0xe9}},
        {"\xe2\x82\xac", {0x20ac}},
        {"\xe0\x80\xaf", {0xe0, 0x80, 0xaf}},       // overlong 3-byte
        {"\xf4\x90\x80\x80", {0xf4, 0x90, 0x80, 0x80}},  // above U+10FFFF
        {"\xf4\x8f\xbf\xbf", {0xdbff, 0xdfff}},
        {"\x80x", {0x80, u'x'}},
        {"\xfe\xff", {0xfe, 0xff}},
        {"\xc3x", {0xc3, u'x'}},
    };
    for (auto &c : cases) {
        writes.clear();
        console_put_utf8(c.in.c_str());
        std::u16string all;
        for (auto &w : writes)
            all += w;
        EXPECT_EQ(c.out, all) << c.in;
    }
}

TEST_F(Console, LevelsAndPrefixes)
{
    // A levelled message is printed when its digit is below the threshold: 0 passes at 7 and is
    // dropped at 0. Text without a level, or with STUB_CONT, ignores the threshold. 8 and 9 are no
    // levels, so the marker byte is printed as text. The return value counts the message alone:
    // info and its newline give 5, without the prefix and the added CR, and a dropped message
    // gives 0.
    struct {
        int32_t threshold;
        const char *msg;
        const char *console;
        int ret;
    } cases[] = {
        {7, STUB_DEBUG "DEBUG: d\n", "", 0},
        {7, STUB_INFO "info\n", "EFI stub: info\r\n", 5},
        {7, STUB_WARN "WARNING: w\n", "EFI stub: WARNING: w\r\n", 11},
        {7, "plain\n", "plain\r\n", 6},
        {4, STUB_WARN "WARNING: w\n", "", 0},
        {4, STUB_ERR "ERROR: e\n", "EFI stub: ERROR: e\r\n", 9},
        {4, STUB_INFO "info\n", "", 0},
        {10, STUB_DEBUG "DEBUG: d\n", "EFI stub: DEBUG: d\r\n", 9},
        {7, "\001" "0" "zero\n", "EFI stub: zero\r\n", 5},
        {0, "\001" "0" "zero\n", "", 0},
        {-5, "plain\n", "plain\r\n", 6},
        {0, STUB_CONT "more\n", "more\r\n", 5},
        {7, "\001" "8" "x\n", "\001" "8x\r\n", 4},
        {7, "\001" "9" "x\n", "\001" "9x\r\n", 4},
    };
    for (auto &c : cases) {
        fw.console.clear();
        log_threshold = c.threshold;
        EXPECT_EQ(c.ret, stub_printf(c.msg)) << c.msg + 1;
        EXPECT_EQ(c.console, fw.console_utf8()) << c.msg + 1;
    }
    // The printer takes no memory from the firmware: console writes only.
    for (sim::Svc s : fw.calls)
        EXPECT_EQ(sim::Svc::OutputString, s) << sim::svc_name(s);
}

TEST_F(Console, TruncationAtTheLineLimit)
{
    std::string exact(255, 'x');
    // The limit is 255 bytes of message; the prefix does not count towards it.
    EXPECT_EQ(255, stub_printf(STUB_INFO "%s", exact.c_str()));
    EXPECT_EQ("EFI stub: " + exact, fw.console_utf8());

    fw.console.clear();
    std::string over(256, 'y');
    EXPECT_EQ(-1, stub_printf(STUB_INFO "%s", over.c_str()));
    EXPECT_EQ("EFI stub: " + over.substr(0, 255) + "[Message truncated]\r\n", fw.console_utf8());

    // A cut never leaves half a UTF-8 character of wide text.
    fw.console.clear();
    std::u16string euros(100, u'\u20ac');
    // One byte for the a leaves 254, room for 84 characters of three bytes; the 85th would bring
    // the total to 256.
    EXPECT_EQ(-1, stub_printf("a%ls", euros.c_str()));
    EXPECT_EQ("a" + sim::utf16_to_utf8(euros.substr(0, 84)) + "[Message truncated]\r\n",
              fw.console_utf8());
}

TEST_F(Console, Utf16OutputOfWideArguments)
{
    // Eight bytes of UTF-8: four, one, two and one. The console gets six units, because the pair
    // takes two and a CR is added.
    EXPECT_EQ(8, stub_printf("%ls|%lc\n", u"\U0001F600", 0xe9));
    EXPECT_EQ((std::u16string{0xd83d, 0xde00, u'|', 0xe9, u'\r', u'\n'}), fw.console);
}

TEST_F(Console, AwaitKeystroke)
{
    EFI_INPUT_KEY key{};
    // With no key queued the wait ends by the timer. The argument is in microseconds: 10000000
    // moves the clock by ten times as many units of 100 ns.
    EXPECT_EQ(EFI_TIMEOUT, await_keystroke(10000000, &key));
    EXPECT_EQ(100000000u, fw.now_100ns);

    fw.keys.push_back({0, u'q'});
    EXPECT_EQ(EFI_SUCCESS, await_keystroke(10000000, &key));
    EXPECT_EQ(u'q', key.UnicodeChar);

}

// The timer event is closed on every path after it was made.
TEST(AwaitKeystroke, FailuresCloseTheTimer)
{
    EFI_INPUT_KEY key{};
    for (sim::Svc failing : {sim::Svc::SetTimer, sim::Svc::WaitForEvent, sim::Svc::ReadKeyStroke}) {
        sim::Firmware fw;
        firmware_systab = fw.systab();
        // A waiting key lets the wait succeed, without which ReadKeyStroke would not be reached.
        fw.keys.push_back({0, u'k'});
        fw.fail_service(failing, 1, EFI_DEVICE_ERROR);
        EXPECT_EQ(EFI_DEVICE_ERROR, await_keystroke(1000, &key)) << sim::svc_name(failing);
        EXPECT_EQ(1u, fw.calls_of(sim::Svc::CloseEvent)) << sim::svc_name(failing);
    }
    sim::Firmware fw;
    firmware_systab = fw.systab();
    // No event was made, so there is nothing to close.
    fw.fail_service(sim::Svc::CreateEvent, 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(EFI_OUT_OF_RESOURCES, await_keystroke(1000, &key));
    EXPECT_EQ(0u, fw.calls_of(sim::Svc::CloseEvent));
}

TEST_F(Console, AwaitKeystrokeWithoutConIn)
{
    fw.systab()->ConIn = nullptr;
    EFI_INPUT_KEY key{};
    EXPECT_EQ(EFI_UNSUPPORTED, await_keystroke(10000000, &key));
    EXPECT_EQ(0u, fw.call_count());
}

}  // namespace
