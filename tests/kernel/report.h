// Report lines of the test kernel, written through semihosting. Everything
// lives on the stack: the kernel has no writable data.
#pragma once

#include <stddef.h>
#include <stdint.h>

extern "C" uint32_t semihost_call(uint32_t op, uint32_t arg);

namespace ktest {

constexpr uint32_t SYS_WRITE0 = 0x04;

template <uint32_t N>
struct line {
    char text[N];
    uint32_t len = 0;

    void put_char(char c)
    {
        if (len < N - 1)
            text[len++] = c;
    }
    void put(const char *s)
    {
        while (*s)
            put_char(*s++);
    }
    void put_n(const char *s, uint32_t n)
    {
        for (uint32_t i = 0; i < n; i++)
            put_char(s[i]);
    }
    void put_hex(uint32_t v)
    {
        put("0x");
        for (int shift = 28; shift >= 0; shift -= 4)
            put_char("0123456789abcdef"[(v >> shift) & 0xf]);
    }
    void put_hex64(uint64_t v)
    {
        if (v >> 32) {
            put_hex(uint32_t(v >> 32));
            for (int shift = 28; shift >= 0; shift -= 4)
                put_char("0123456789abcdef"[(uint32_t(v) >> shift) & 0xf]);
        } else {
            put_hex(uint32_t(v));
        }
    }
    void field(const char *name, uint32_t v)
    {
        put(name);
        put_hex(v);
    }
    void emit()
    {
        text[len] = 0;
        semihost_call(SYS_WRITE0, uint32_t(reinterpret_cast<uintptr_t>(text)));
        len = 0;
    }
};

} // namespace ktest

// The UEFI facts of a kernel started on the UEFI road (uefi_facts.cpp):
// prints "KTEST uefi ..." lines when the tree at r2 carries the stub's
// /chosen properties; false when a fact is inconsistent.
bool report_uefi_facts(uint32_t r2, uint32_t cpsr, uint32_t load, uint32_t size);
