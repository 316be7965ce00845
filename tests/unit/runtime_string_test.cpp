// Memory and string helpers, run on the host under their prefixed names.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "runtime.h"

namespace {

// A readable page followed by an inaccessible one: bytes placed at the end of
// the first page show that a routine reads no further than it may.
class GuardPage {
public:
    GuardPage() {
        page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        void *m = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        EXPECT_NE(m, MAP_FAILED);
        base_ = static_cast<uint8_t *>(m);
        EXPECT_EQ(mprotect(base_ + page_, page_, PROT_NONE), 0);
    }
    ~GuardPage() { munmap(base_, 2 * page_); }
    // The last n bytes before the guard, filled with fill.
    uint8_t *tail(size_t n, uint8_t fill) {
        uint8_t *p = base_ + page_ - n;
        std::memset(p, fill, n);
        return p;
    }
    void make_read_only() { EXPECT_EQ(mprotect(base_, page_, PROT_READ), 0); }

private:
    size_t page_ = 0;
    uint8_t *base_ = nullptr;
};

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(seed + 37 * i + (i >> 3));
    return v;
}

TEST(RuntimeMemcpy, CopiesEveryLengthExactlyAndReturnsDst) {
    // Lengths around the 8-byte groups and the 4/2/1 tails, at odd offsets.
    for (size_t n = 0; n <= 41; ++n) {
        std::vector<uint8_t> src = pattern(n + 3, 1);
        std::vector<uint8_t> dst(n + 6, 0xEE);
        void *r = KOVRA_RT(memcpy)(dst.data() + 3, src.data() + 1, n);
        EXPECT_EQ(r, dst.data() + 3);
        for (size_t i = 0; i < 3; ++i)
            EXPECT_EQ(dst[i], 0xEE) << "n=" << n;
        EXPECT_EQ(0, std::memcmp(dst.data() + 3, src.data() + 1, n)) << "n=" << n;
        for (size_t i = n + 3; i < dst.size(); ++i)
            EXPECT_EQ(dst[i], 0xEE) << "n=" << n << " wrote past the end";
    }
}

TEST(RuntimeMemcpy, AscendingOrderSmearsWhenSourceIsJustBelowDestination) {
    // Each byte is read just before it is written, in ascending order, so a
    // copy one byte up repeats the first byte: the fixed order callers use.
    uint8_t buf[14] = {7, 1, 2, 3, 4, 5, 6, 8, 9, 10, 11, 12, 13, 14};
    KOVRA_RT(memcpy)(buf + 1, buf, 13);
    for (uint8_t b : buf)
        EXPECT_EQ(b, 7);
}

TEST(RuntimeMemmove, MatchesCopyThroughSeparateBufferForAnyOverlap) {
    for (size_t n : {0u, 1u, 7u, 10u, 13u, 33u}) {
        for (int shift = -9; shift <= 9; ++shift) {
            std::vector<uint8_t> buf = pattern(64, 5);
            std::vector<uint8_t> want = buf;
            const size_t src = 20;
            const size_t dst = static_cast<size_t>(20 + shift);
            std::vector<uint8_t> tmp(want.begin() + src, want.begin() + src + n);
            std::copy(tmp.begin(), tmp.end(), want.begin() + dst);
            void *r = KOVRA_RT(memmove)(buf.data() + dst, buf.data() + src, n);
            EXPECT_EQ(r, buf.data() + dst);
            EXPECT_EQ(buf, want) << "n=" << n << " shift=" << shift;
        }
    }
}

TEST(RuntimeMemmove, SameAddressTouchesNothing) {
    // Read-only memory: a write would fault.
    GuardPage g;
    uint8_t *p = g.tail(16, 0x5A);
    g.make_read_only();
    EXPECT_EQ(KOVRA_RT(memmove)(p, p, 16), p);
}

TEST(RuntimeMemset, StoresLowByteOfValue) {
    uint8_t buf[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(KOVRA_RT(memset)(buf + 1, 0x1FF, 2), buf + 1);
    const uint8_t want[6] = {1, 0xFF, 0xFF, 4, 5, 6};
    EXPECT_EQ(0, std::memcmp(buf, want, 6));
    EXPECT_EQ(KOVRA_RT(memset)(buf, 0, 0), buf);
    EXPECT_EQ(buf[0], 1);
}

TEST(RuntimeStrlen, CountsBytesBeforeNulAndStrnlenHonoursBound) {
    EXPECT_EQ(KOVRA_RT(strlen)(""), 0u);
    EXPECT_EQ(KOVRA_RT(strlen)("abc\0def"), 3u);
    EXPECT_EQ(KOVRA_RT(strlen)("\xff\x80x"), 3u);
    EXPECT_EQ(KOVRA_RT(strnlen)("abc", 10), 3u);
    EXPECT_EQ(KOVRA_RT(strnlen)("abc", 3), 3u);
    EXPECT_EQ(KOVRA_RT(strnlen)("abc", 2), 2u);
    // A bound of 0 reads nothing at all.
    EXPECT_EQ(KOVRA_RT(strnlen)(nullptr, 0), 0u);
    // Unterminated bytes right before the guard page: at most maxlen read.
    GuardPage g;
    const char *s = reinterpret_cast<const char *>(g.tail(5, 'x'));
    EXPECT_EQ(KOVRA_RT(strnlen)(s, 5), 5u);
}

TEST(RuntimeCompare, DifferenceOfFirstDifferingBytesAsUnsigned) {
    struct Case {
        const char *a;
        const char *b;
        size_t n;
        int want;
    };
    const Case cases[] = {
        {"\x80", "\x01", 1, 127},
        {"\x01", "\x80", 1, -127},
        {"\xff", "\x00", 1, 255},
        {"\x00", "\xff", 1, -255},
        {"abcd", "abce", 4, 'd' - 'e'},
        {"abcd", "abce", 3, 0},
        {"xy", "zz", 0, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(KOVRA_RT(memcmp)(c.a, c.b, c.n), c.want) << c.a << " vs " << c.b << " n=" << c.n;
    EXPECT_EQ(KOVRA_RT(memcmp)(nullptr, nullptr, 0), 0);

    // memcmp stops at the first difference and reads no further than n.
    GuardPage g;
    uint8_t *tail = g.tail(4, 0x11);
    const uint8_t other[8] = {0x11, 0x12, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(KOVRA_RT(memcmp)(tail, other, 8), 0x11 - 0x12);
    EXPECT_EQ(KOVRA_RT(memcmp)(tail, tail, 4), 0);

    EXPECT_EQ(KOVRA_RT(strcmp)("a", "ab"), -98);
    EXPECT_EQ(KOVRA_RT(strcmp)("ab", "a"), 98);
    EXPECT_EQ(KOVRA_RT(strcmp)("memory", "memory"), 0);
    EXPECT_EQ(KOVRA_RT(strcmp)("", ""), 0);
    EXPECT_EQ(KOVRA_RT(strcmp)("\x80", "\x7f"), 1);
    EXPECT_EQ(KOVRA_RT(strcmp)("memory", "memorx"), 'y' - 'x');
}

TEST(RuntimeSearch, FindsBytesByLowByteOfCharacter) {
    const char *s = "/usr/lib/x";
    EXPECT_EQ(KOVRA_RT(strchr)(s, '/'), s);
    EXPECT_EQ(KOVRA_RT(strrchr)(s, '/'), s + 8);
    EXPECT_EQ(KOVRA_RT(strchr)(s, 0), s + 10);
    EXPECT_EQ(KOVRA_RT(strrchr)(s, 0), s + 10);
    EXPECT_EQ(KOVRA_RT(strrchr)(s, 0x100), s + 10);
    EXPECT_EQ(KOVRA_RT(strchr)(s, 'q'), nullptr);
    EXPECT_EQ(KOVRA_RT(strrchr)(s, 'q'), nullptr);
    const char *a = "xAyA";
    EXPECT_EQ(KOVRA_RT(strchr)(a, 0x141), a + 1);
    EXPECT_EQ(KOVRA_RT(strrchr)(a, 0x141), a + 3);
    const char *hi = "a\xe9";
    EXPECT_EQ(KOVRA_RT(strchr)(hi, 0xE9), hi + 1);
    EXPECT_EQ(KOVRA_RT(strchr)(hi, -23), hi + 1);  // (int)(char)0xE9

    const uint8_t bytes[5] = {3, 0, 0x41, 0x41, 9};
    EXPECT_EQ(KOVRA_RT(memchr)(bytes, 0x141, 5), bytes + 2);
    EXPECT_EQ(KOVRA_RT(memchr)(bytes, 0, 5), bytes + 1);
    EXPECT_EQ(KOVRA_RT(memchr)(bytes, 9, 4), nullptr);
    EXPECT_EQ(KOVRA_RT(memchr)(bytes, 3, 0), nullptr);
    EXPECT_EQ(KOVRA_RT(memchr)(nullptr, 3, 0), nullptr);
    GuardPage g;
    uint8_t *tail = g.tail(6, 0x20);
    EXPECT_EQ(KOVRA_RT(memchr)(tail, 0x21, 6), nullptr);
}

TEST(RuntimeCharClass, TableMatchesTheClassRuns) {
    struct Run {
        unsigned first, last;
        uint8_t flags;
    };
    const Run runs[] = {
        {0x00, 0x08, CC_CONTROL},
        {0x09, 0x0D, CC_CONTROL | CC_SPACE},
        {0x0E, 0x1F, CC_CONTROL},
        {0x20, 0x20, CC_SPACE | CC_HARD_SPACE},
        {0x21, 0x2F, CC_PUNCT},
        {0x30, 0x39, CC_DIGIT},
        {0x3A, 0x40, CC_PUNCT},
        {0x41, 0x46, CC_UPPER | CC_HEX_LETTER},
        {0x47, 0x5A, CC_UPPER},
        {0x5B, 0x60, CC_PUNCT},
        {0x61, 0x66, CC_LOWER | CC_HEX_LETTER},
        {0x67, 0x7A, CC_LOWER},
        {0x7B, 0x7E, CC_PUNCT},
        {0x7F, 0x7F, CC_CONTROL},
        {0x80, 0x9F, 0},
        {0xA0, 0xA0, CC_SPACE | CC_HARD_SPACE},
        {0xA1, 0xBF, CC_PUNCT},
        {0xC0, 0xD6, CC_UPPER},
        {0xD7, 0xD7, CC_PUNCT},
        {0xD8, 0xDE, CC_UPPER},
        {0xDF, 0xF6, CC_LOWER},
        {0xF7, 0xF7, CC_PUNCT},
        {0xF8, 0xFF, CC_LOWER},
    };
    unsigned next = 0;
    for (const Run &r : runs) {
        ASSERT_EQ(r.first, next);
        for (unsigned c = r.first; c <= r.last; ++c)
            EXPECT_EQ(char_class_table[c], r.flags) << std::hex << "char 0x" << c;
        next = r.last + 1;
    }
    EXPECT_EQ(next, 256u);

    // The three tests the parsers make.
    EXPECT_EQ(char_class_table[0], CC_CONTROL);
    EXPECT_TRUE(char_class_table[0xA0] & CC_SPACE);
    EXPECT_FALSE(char_class_table['G'] & (CC_DIGIT | CC_HEX_LETTER));
    EXPECT_TRUE(char_class_table['f'] & (CC_DIGIT | CC_HEX_LETTER));
    EXPECT_EQ(CC_UPPER | CC_LOWER | CC_DIGIT | CC_CONTROL | CC_PUNCT | CC_SPACE | CC_HEX_LETTER | CC_HARD_SPACE, 0xFF);
}

}  // namespace
