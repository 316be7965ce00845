"""Just enough little-endian ELF32 reading for the tools and tests: sections,
symbols, the bytes at a link address and the architecture in the build
attributes; and the target of an A32 branch."""

import collections
import pathlib
import struct

SHT_PROGBITS, SHT_SYMTAB, SHT_NOBITS = 1, 2, 8
SHF_ALLOC = 2
KINDS = {0: "NOTYPE", 1: "OBJECT", 2: "FUNC", 3: "SECTION", 4: "FILE"}
BINDS = {0: "LOCAL", 1: "GLOBAL", 2: "WEAK"}

Symbol = collections.namedtuple("Symbol", "value size kind bind")


class ElfError(ValueError):
    pass


class Elf:
    """Sections as dicts; `entries` maps each defined symbol's name to a Symbol,
    `symbols` and `sizes` to its value and size. Mapping symbols ($a, $d),
    section and file symbols are left out; a global or weak symbol wins over a
    local one of the same name."""

    SHT_NOBITS = SHT_NOBITS

    def __init__(self, data):
        self.data = data
        if data[:6] != b"\x7fELF\x01\x01":
            raise ElfError("not a little-endian ELF32 file")
        (shoff,) = struct.unpack_from("<I", data, 0x20)
        shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x2E)
        self.sections = []
        for i in range(shnum):
            f = struct.unpack_from("<IIIIIIIIII", data, shoff + i * shentsize)
            self.sections.append(dict(name_off=f[0], type=f[1], flags=f[2], addr=f[3],
                                      offset=f[4], size=f[5], link=f[6], entsize=f[9]))
        names = self.sections[shstrndx]
        for s in self.sections:
            s["name"] = self._str(names, s["name_off"])
        self.entries = {}
        for s in self.sections:
            if s["type"] != SHT_SYMTAB:
                continue
            strtab = self.sections[s["link"]]
            for off in range(s["offset"], s["offset"] + s["size"], 16):
                name_off, value, size, info, _, shndx = struct.unpack_from("<IIIBBH", data, off)
                kind, bind = KINDS.get(info & 0xF, "OTHER"), BINDS.get(info >> 4, "OTHER")
                name = self._str(strtab, name_off)
                if not name or shndx == 0 or name.startswith("$") or kind in ("SECTION", "FILE"):
                    continue
                if name not in self.entries or bind != "LOCAL":
                    self.entries[name] = Symbol(value, size, kind, bind)
        self.symbols = {n: s.value for n, s in self.entries.items()}
        self.sizes = {n: s.size for n, s in self.entries.items()}

    @classmethod
    def from_file(cls, path):
        return cls(pathlib.Path(path).read_bytes())

    def _str(self, section, off):
        start = section["offset"] + off
        return self.data[start:self.data.index(b"\0", start)].decode()

    def section(self, name):
        return next((s for s in self.sections if s["name"] == name), None)

    def allocated_sections(self):
        return [s for s in self.sections if s["flags"] & SHF_ALLOC]

    def read(self, addr, size):
        for s in self.sections:
            if s["flags"] & SHF_ALLOC and s["type"] == SHT_PROGBITS \
                    and s["addr"] <= addr and addr + size <= s["addr"] + s["size"]:
                off = s["offset"] + addr - s["addr"]
                return self.data[off:off + size]
        raise KeyError("no loaded bytes at 0x%x" % addr)

    def word(self, addr):
        return struct.unpack("<I", self.read(addr, 4))[0]

    def name_at(self, addr):
        """The first sized symbol at addr (a routine or object), or None."""
        for name, value in self.symbols.items():
            if value == addr and self.sizes[name] != 0:
                return name
        return None

    def names_at(self, addr):
        """All symbols at addr, sorted, as one string for messages."""
        return ", ".join(sorted(n for n, v in self.symbols.items() if v == addr)) or "no symbol"


# Tag_CPU_arch values of the Arm build attributes.
CPU_ARCH_NAMES = {
    0: "pre-ARMv4", 1: "ARMv4", 2: "ARMv4T", 3: "ARMv5T", 4: "ARMv5TE", 5: "ARMv5TEJ", 6: "ARMv6",
    7: "ARMv6KZ", 8: "ARMv6T2", 9: "ARMv6K", 10: "ARMv7", 11: "ARMv6-M", 12: "ARMv6S-M",
    13: "ARMv7E-M", 14: "ARMv8",
}
TAG_FILE, TAG_CPU_RAW_NAME, TAG_CPU_NAME, TAG_CPU_ARCH = 1, 4, 5, 6


def _uleb128(data, at):
    value = shift = 0
    while True:
        byte = data[at]
        at += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if not byte & 0x80:
            return value, at


def cpu_arch(elf):
    """Tag_CPU_arch of the file-wide "aeabi" build attributes, or None."""
    s = elf.section(".ARM.attributes")
    if s is None:
        return None
    data = elf.data[s["offset"]:s["offset"] + s["size"]]
    try:
        if data[:1] != b"A":
            return None
        at = 1
        while at + 4 <= len(data):
            (length,) = struct.unpack_from("<I", data, at)
            end = at + length
            name_end = data.index(b"\0", at + 4)
            vendor, sub = data[at + 4:name_end], name_end + 1
            while vendor == b"aeabi" and sub + 5 <= end:
                tag = data[sub]
                (size,) = struct.unpack_from("<I", data, sub + 1)
                if tag == TAG_FILE:
                    pos = sub + 5
                    while pos < sub + size:
                        attr, pos = _uleb128(data, pos)
                        if attr in (TAG_CPU_RAW_NAME, TAG_CPU_NAME):
                            pos = data.index(b"\0", pos) + 1
                        elif attr == TAG_CPU_ARCH:
                            return _uleb128(data, pos)[0]
                        else:
                            pos = _uleb128(data, pos)[1]
                sub += max(size, 5)
            at = end if length else len(data)
    except (IndexError, ValueError, struct.error):
        return None
    return None


def a32_branch_target(word, address):
    """Target of an unconditional A32 B at address, or None for another instruction."""
    if word >> 24 != 0xEA:
        return None
    offset = word & 0xFFFFFF
    if offset & 0x800000:
        offset -= 0x1000000
    return (address + 8 + 4 * offset) & 0xFFFFFFFF
