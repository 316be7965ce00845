// The seed table, the screen record and the bus-master bits of the PCI
// devices, as the kernel finds them (see report_devices.h).

#include "report_devices.h"

#include "peek.h"
#include "report.h"

namespace {

using ktest::byte_at;
using ktest::find_table;
using ktest::guid_bytes;
using ktest::le16;
using ktest::le32;

constexpr uint32_t FDT_BEGIN_NODE = 1, FDT_END_NODE = 2, FDT_PROP = 3, FDT_NOP = 4, FDT_END = 9;
constexpr uint32_t SEED_LIMIT = 0x10000;   // longer than any seed the stub makes
// Capacity of the bus list in report_pci. Once eight buses are listed, further bridges are still
// printed but the buses behind them are not scanned.
constexpr uint32_t PCI_BUS_LIMIT = 8;

// guid_is compares d1 to d3 as little-endian numbers and d4 byte by byte, so the first three are
// written here as values and the last eight bytes in memory order.
constexpr guid_bytes SEED_GUID = {0x1ce1e5bc, 0x7ceb, 0x42f2, {0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b}};
constexpr guid_bytes DISPLAY_GUID = {0xe03fc20a, 0x85dc, 0x406e, {0xb9, 0x0e, 0x4a, 0xb5, 0x02, 0x37, 0x1d, 0x95}};

// Device-tree cells are big-endian. Building the value from single bytes also works at unaligned
// addresses.
uint32_t be32(uint32_t addr)
{
    return uint32_t(byte_at(addr)) << 24 | uint32_t(byte_at(addr + 1)) << 16 |
           uint32_t(byte_at(addr + 2)) << 8 | byte_at(addr + 3);
}

// The table is a 32-bit length followed by the seed bytes. The bytes themselves stay out of the
// report, which tells just whether one of them is nonzero.
void report_seed(uint32_t cfg_phys, uint32_t tables)
{
    ktest::line<128> l;
    const uint32_t at = ktest::table_line(l, "KTEST uefi seed table=", cfg_phys, tables, SEED_GUID);
    if (at == 0)
        return;
    const uint32_t len = le32(at);
    bool nonzero = false;
    // SEED_LIMIT ends the scan when the length is damaged, while the line still shows the raw
    // length. A length of 0 gives nonzero=no.
    for (uint32_t i = 0; i < len && i < SEED_LIMIT; i++)
        nonzero = nonzero || byte_at(at + 4 + i) != 0;
    l.put("ok");
    l.field(" len=", len);
    l.put(nonzero ? " nonzero=yes\n" : " nonzero=no\n");
    l.emit();
}

// Prints two neighbouring bytes, size then shift: 8 and 16 come out as 0x00000008/0x00000010.
template <uint32_t N>
void put_colour(ktest::line<N> &l, const char *name, uint32_t at)
{
    l.put(name);
    l.put_hex(byte_at(at));
    l.put_char('/');
    l.put_hex(byte_at(at + 1));
}

void report_screen(uint32_t cfg_phys, uint32_t tables)
{
    ktest::line<512> l;
    const uint32_t at = ktest::table_line(l, "KTEST uefi screen table=", cfg_phys, tables, DISPLAY_GUID);
    if (at == 0)
        return;
    l.put("ok");
    l.field(" kind=", byte_at(at + 0x0f));
    l.field(" width=", le16(at + 0x12));
    l.field(" height=", le16(at + 0x14));
    l.field(" bpp=", le16(at + 0x16));
    l.field(" base=", le32(at + 0x18));
    // High half of the base address, stored apart from the low half at 0x18. The offset is not a
    // multiple of four, which le32 allows because it reads bytes.
    l.field(" base-high=", le32(at + 0x3a));
    l.field(" size=", le32(at + 0x1c));
    l.field(" line=", le16(at + 0x24));
    put_colour(l, " red=", at + 0x26);
    put_colour(l, " green=", at + 0x28);
    put_colour(l, " blue=", at + 0x2a);
    put_colour(l, " reserved=", at + 0x2c);
    l.field(" fixed-one=", le16(at + 0x32));
    l.field(" caps=", le32(at + 0x36));
    // Bytes the record does not name are zero.
    bool clear = true;
    for (uint32_t i = 0; i < 64; i++) {
        // These ranges are the bytes of the fields printed above; 0x24 to 0x2d, for one, is the
        // line length and four colour pairs. A field added above needs its bytes added here, or a
        // nonzero value in it gives padding=bad.
        const bool named = i == 0x0f || (i >= 0x12 && i < 0x20) || (i >= 0x24 && i < 0x2e) ||
                           (i >= 0x32 && i < 0x34) || (i >= 0x36 && i < 0x3e);
        clear = clear && (named || byte_at(at + i) == 0);
    }
    l.put(clear ? " padding=zero\n" : " padding=bad\n");
    l.emit();
}

// Compares whole strings, so a longer name with the same start does not match. With
// "pci-host-cam-generic" first, the match fails at j = 9, the skip stops at the NUL at 20, and the
// next try starts at i = 21.
bool names_ecam(uint32_t data, uint32_t len)
{
    // "compatible" is a list of NUL-terminated strings.
    const char want[] = "pci-host-ecam-generic";
    uint32_t i = 0;
    while (i < len) {
        uint32_t j = 0;
        while (i + j < len && byte_at(data + i + j) == uint8_t(want[j]) && want[j] != 0)
            j++;
        if (want[j] == 0 && i + j < len && byte_at(data + i + j) == 0)
            return true;
        while (i < len && byte_at(data + i) != 0)
            i++;
        i++;
    }
    return false;
}

// Both strings must end together: "reg" against "reg-names" agrees for three characters, then
// fails because the tree's name goes on.
bool prop_is(uint32_t strings, uint32_t nameoff, const char *name)
{
    uint32_t a = strings + nameoff;
    while (*name && byte_at(a) == uint8_t(*name)) {
        a++;
        name++;
    }
    return *name == 0 && byte_at(a) == 0;
}

// The ECAM window of the tree's generic PCI host bridge (two address cells),
// or 0.
uint32_t find_ecam(uint32_t r2)
{
    if (r2 == 0 || be32(r2) != 0xd00dfeed)
        return 0;
    const uint32_t total = be32(r2 + 4);
    const uint32_t end = r2 + total;
    uint32_t p = r2 + be32(r2 + 8);
    const uint32_t strings = r2 + be32(r2 + 12);
    bool ecam_node = false;
    uint32_t reg = 0, reg_len = 0;
    while (p + 4 <= end) {
        const uint32_t token = be32(p);
        p += 4;
        if (token == FDT_BEGIN_NODE) {
            while (p < end && byte_at(p) != 0)
                p++;
            // p stands on the name's NUL, so this is the first 4-byte boundary after it: offset 5
            // gives 8, offset 8 gives 12. It rounds the address itself, so it relies on the 4-byte
            // aligned r2 that read_chosen insists on.
            p = (p + 4) & ~3u;
            // Forget the previous node, so that its "reg" is not paired with this node's
            // "compatible". reg_len may stay, as it is read just when reg is set.
            ecam_node = false;
            reg = 0;
        } else if (token == FDT_PROP) {
            const uint32_t len = be32(p), nameoff = be32(p + 4);
            const uint32_t data = p + 8;
            if (prop_is(strings, nameoff, "compatible") && names_ecam(data, len))
                ecam_node = true;
            if (prop_is(strings, nameoff, "reg")) {
                reg = data;
                reg_len = len;
            }
            // Tested after every property because the two may come in either order. The first two
            // cells are the high and low address halves; a window above 4 GiB gives 0, since
            // 32-bit pointers cannot reach it.
            if (ecam_node && reg && reg_len >= 8)
                return be32(reg) == 0 ? be32(reg + 4) : 0;
            p = (data + len + 3) & ~3u;
        } else if (token == FDT_END_NODE || token == FDT_NOP) {
            continue;
        } else {
            break;   // FDT_END or damage
        }
    }
    return 0;
}

// Each function has 4 KiB of configuration space: bus 1, device 2, function 0, offset 0x18 lies at
// ecam + 0x110018. Offsets are multiples of four; callers shift narrower fields out of the word.
uint32_t config_word(uint32_t ecam, uint32_t bus, uint32_t dev, uint32_t fn, uint32_t off)
{
    const uint32_t a = ecam + (bus << 20 | dev << 15 | fn << 12 | off);
    return *reinterpret_cast<const volatile uint32_t *>(uintptr_t(a));
}

void report_pci(uint32_t r2)
{
    ktest::line<192> l;
    const uint32_t ecam = find_ecam(r2);
    // Buses to scan, each with whether a bridge leads to it.
    uint32_t buses[PCI_BUS_LIMIT] = {0};
    uint32_t nbuses = 1, devices = 0;
    // The list starts with bus 0 and grows while it is scanned, so buses behind nested bridges are
    // reached too. Without an ECAM window the loop is skipped and devices stays 0.
    for (uint32_t b = 0; ecam && b < nbuses; b++) {
        const uint32_t bus = buses[b];
        for (uint32_t dev = 0; dev < 32; dev++) {
            for (uint32_t fn = 0; fn < 8; fn++) {
                const uint32_t id = config_word(ecam, bus, dev, fn, 0);
                if ((id & 0xffff) == 0xffff) {
                    // A vendor ID of 0xffff means nothing answers. Without function 0 the device
                    // is absent; a gap at a higher function says nothing about the ones after it.
                    if (fn == 0)
                        break;
                    continue;
                }
                const uint32_t cmd = config_word(ecam, bus, dev, fn, 4) & 0xffff;
                const uint32_t cls = config_word(ecam, bus, dev, fn, 8) >> 16;
                const uint32_t hdr = (config_word(ecam, bus, dev, fn, 0x0c) >> 16) & 0xff;
                devices++;
                l.put("KTEST uefi pci-dev");
                l.field(" bus=", bus);
                l.field(" dev=", dev);
                l.field(" fn=", fn);
                l.field(" class=", cls);
                l.field(" cmd=", cmd);
                l.put(cmd & 4 ? " master=on" : " master=off");
                l.put(bus ? " behind=bridge\n" : " behind=root\n");
                l.emit();
                if (cls == 0x0604 && nbuses < PCI_BUS_LIMIT) {
                    // Byte 0x19 of a bridge's header, the number of the bus directly behind it.
                    const uint32_t secondary = (config_word(ecam, bus, dev, fn, 0x18) >> 8) & 0xff;
                    bool known = false;
                    for (uint32_t i = 0; i < nbuses; i++)
                        known = known || buses[i] == secondary;
                    // Zero means no bus number was assigned. Skipping listed buses keeps each from
                    // being scanned twice and the scan from going round in circles.
                    if (secondary && !known)
                        buses[nbuses++] = secondary;
                }
                if (fn == 0 && !(hdr & 0x80))
                    break;   // single-function device
            }
        }
    }
    l.put("KTEST uefi pci ecam=");
    if (ecam)
        l.put_hex(ecam);
    else
        l.put("none");
    l.field(" devices=", devices);
    l.put("\n");
    l.emit();
}

} // namespace

void report_uefi_devices(uint32_t cfg_phys, uint32_t tables, uint32_t r2)
{
    report_seed(cfg_phys, tables);
    report_screen(cfg_phys, tables);
    report_pci(r2);
}
