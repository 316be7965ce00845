// Reading what the stub and the firmware left in memory, by physical address,
// and finding a configuration table by GUID. Only the stack is written.
#pragma once

#include <stdint.h>

#include "report.h"

namespace ktest {

inline uint8_t byte_at(uint32_t addr) { return *reinterpret_cast<const volatile uint8_t *>(uintptr_t(addr)); }
inline uint32_t le16(uint32_t addr) { return uint32_t(byte_at(addr)) | uint32_t(byte_at(addr + 1)) << 8; }
inline uint32_t le32(uint32_t addr) { return le16(addr) | le16(addr + 2) << 16; }

struct guid_bytes {
    uint32_t d1;
    uint16_t d2, d3;
    uint8_t d4[8];
};

inline bool guid_is(uint32_t addr, const guid_bytes &g)
{
    if (le32(addr) != g.d1 || le16(addr + 4) != g.d2 || le16(addr + 6) != g.d3)
        return false;
    for (uint32_t i = 0; i < 8; i++)
        if (byte_at(addr + 8 + i) != g.d4[i])
            return false;
    return true;
}

// The table's address in the configuration table at CFG_PHYS (TABLES
// entries of 20 bytes), 0 when it is not there.
inline uint32_t find_table(uint32_t cfg_phys, uint32_t tables, const guid_bytes &g)
{
    for (uint32_t i = 0; i < tables && i < 64; i++)
        if (guid_is(cfg_phys + i * 20, g))
            return le32(cfg_phys + i * 20 + 16);
    return 0;
}

// Puts HEAD ("KTEST uefi NAME table=") on L and finds the table; a missing
// one ends the line with "missing", prints it and gives 0.
template <uint32_t N>
uint32_t table_line(line<N> &l, const char *head, uint32_t cfg_phys, uint32_t tables, const guid_bytes &g)
{
    const uint32_t at = find_table(cfg_phys, tables, g);
    l.put(head);
    if (at == 0) {
        l.put("missing\n");
        l.emit();
    }
    return at;
}

// Plain CRC-32 (reflected, as zlib computes it), table on the stack.
inline uint32_t crc32(const uint8_t *p, uint32_t n)
{
    uint32_t table[256];
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i;
        for (int k = 0; k < 8; k++)
            c = (c & 1) ? (c >> 1) ^ 0xedb88320 : c >> 1;
        table[i] = c;
    }
    uint32_t crc = 0xffffffff;
    for (uint32_t i = 0; i < n; i++)
        crc = table[(crc ^ p[i]) & 0xff] ^ (crc >> 8);
    return ~crc;
}

} // namespace ktest
