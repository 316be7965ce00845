// Byte-wise memory and string helpers. Built with -ffreestanding -fno-builtin
// -fno-tree-loop-distribute-patterns on the target, so no loop here becomes
// a call to one of these routines (the pragma repeats that for any other
// build that compiles this file).
#include "runtime.h"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("no-tree-loop-distribute-patterns")
#endif

extern "C" {

void *KOVRA_RT(memcpy)(void *dst, const void *src, size_t n) {
    uint8_t *d = static_cast<uint8_t *>(dst);
    const uint8_t *s = static_cast<const uint8_t *>(src);
    for (size_t groups = n >> 3; groups != 0; --groups) {
        d[0] = s[0];
        d[1] = s[1];
        d[2] = s[2];
        d[3] = s[3];
        d[4] = s[4];
        d[5] = s[5];
        d[6] = s[6];
        d[7] = s[7];
        d += 8;
        s += 8;
    }
    if (n & 4) {
        d[0] = s[0];
        d[1] = s[1];
        d[2] = s[2];
        d[3] = s[3];
        d += 4;
        s += 4;
    }
    if (n & 2) {
        d[0] = s[0];
        d[1] = s[1];
        d += 2;
        s += 2;
    }
    if (n & 1)
        d[0] = s[0];
    return dst;
}

void *KOVRA_RT(memmove)(void *dst, const void *src, size_t n) {
    uint8_t *d = static_cast<uint8_t *>(dst);
    const uint8_t *s = static_cast<const uint8_t *>(src);
    addr_t da = reinterpret_cast<addr_t>(d);
    addr_t sa = reinterpret_cast<addr_t>(s);
    if (da == sa)
        return dst;
    if (da < sa)
        return KOVRA_RT(memcpy)(dst, src, n);
    d += n;
    const uint8_t *p = s + n;
    while (p != s)
        *--d = *--p;
    return dst;
}

void *KOVRA_RT(memset)(void *s, int c, size_t n) {
    uint8_t *p = static_cast<uint8_t *>(s);
    uint8_t *end = p + n;
    uint8_t v = static_cast<uint8_t>(c);
    while (p != end)
        *p++ = v;
    return s;
}

size_t KOVRA_RT(strlen)(const char *s) {
    const char *p = s;
    while (*p != '\0')
        ++p;
    return static_cast<size_t>(p - s);
}

size_t KOVRA_RT(strnlen)(const char *s, size_t maxlen) {
    const char *p = s;
    const char *end = s + maxlen;
    while (p != end && *p != '\0')
        ++p;
    return static_cast<size_t>(p - s);
}

// Walks by a count, so a range that ends at the top of the address space
// (a + n wrapping to 0) still compares every byte.
int KOVRA_RT(memcmp)(const void *a, const void *b, size_t n) {
    const uint8_t *pa = static_cast<const uint8_t *>(a);
    const uint8_t *pb = static_cast<const uint8_t *>(b);
    for (; n != 0; --n, ++pa, ++pb) {
        if (*pa != *pb)
            return int(*pa) - int(*pb);
    }
    return 0;
}

int KOVRA_RT(strcmp)(const char *a, const char *b) {
    const uint8_t *pa = reinterpret_cast<const uint8_t *>(a);
    const uint8_t *pb = reinterpret_cast<const uint8_t *>(b);
    for (;; ++pa, ++pb) {
        if (*pa != *pb)
            return int(*pa) - int(*pb);
        if (*pa == 0)
            return 0;
    }
}

void *KOVRA_RT(memchr)(const void *s, int c, size_t n) {
    const uint8_t *p = static_cast<const uint8_t *>(s);
    const uint8_t *end = p + n;
    uint8_t v = static_cast<uint8_t>(c);
    for (; p != end; ++p) {
        if (*p == v)
            return const_cast<uint8_t *>(p);
    }
    return nullptr;
}

char *KOVRA_RT(strchr)(const char *s, int c) {
    const uint8_t *p = reinterpret_cast<const uint8_t *>(s);
    uint8_t v = static_cast<uint8_t>(c);
    for (;; ++p) {
        if (*p == v)
            return reinterpret_cast<char *>(const_cast<uint8_t *>(p));
        if (*p == 0)
            return nullptr;
    }
}

char *KOVRA_RT(strrchr)(const char *s, int c) {
    const uint8_t *p = reinterpret_cast<const uint8_t *>(s);
    uint8_t v = static_cast<uint8_t>(c);
    const uint8_t *last = nullptr;
    for (;; ++p) {
        if (*p == v)
            last = p;
        if (*p == 0)
            return reinterpret_cast<char *>(const_cast<uint8_t *>(last));
    }
}

}  // extern "C"
