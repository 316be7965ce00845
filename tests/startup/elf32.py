"""Just enough ELF32 little-endian reading for the start-up tests: symbols
and the bytes at a link address."""

import struct


class Elf32:
    def __init__(self, data):
        self.data = data
        if data[:4] != b"\x7fELF" or data[4] != 1 or data[5] != 1:
            raise ValueError("not a little-endian ELF32 file")
        shoff, = struct.unpack_from("<I", data, 0x20)
        shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x2E)
        self.sections = []
        for i in range(shnum):
            f = struct.unpack_from("<IIIIIIIIII", data, shoff + i * shentsize)
            self.sections.append(dict(name_off=f[0], type=f[1], flags=f[2], addr=f[3],
                                      offset=f[4], size=f[5], link=f[6], entsize=f[9]))
        names = self.sections[shstrndx]
        for s in self.sections:
            s["name"] = self._str(names, s["name_off"])
        self.symbols = {}
        self.sizes = {}
        for s in self.sections:
            if s["type"] != 2:          # SHT_SYMTAB
                continue
            strtab = self.sections[s["link"]]
            for off in range(s["offset"], s["offset"] + s["size"], 16):
                name_off, value, size, info, _, shndx = struct.unpack_from("<IIIBBH", data, off)
                name = self._str(strtab, name_off)
                if name and shndx != 0 and not name.startswith("$"):
                    self.symbols.setdefault(name, value)
                    self.sizes.setdefault(name, size)

    def _str(self, section, off):
        start = section["offset"] + off
        return self.data[start:self.data.index(b"\0", start)].decode()

    def read(self, addr, size):
        for s in self.sections:
            if s["flags"] & 2 and s["type"] == 1 and s["addr"] <= addr and addr + size <= s["addr"] + s["size"]:
                off = s["offset"] + addr - s["addr"]
                return self.data[off:off + size]
        raise KeyError("no loaded bytes at 0x%x" % addr)

    def word(self, addr):
        return struct.unpack("<I", self.read(addr, 4))[0]

    def name_at(self, addr):
        for name, value in self.symbols.items():
            if value == addr and self.sizes.get(name, 0) != 0:
                return name
        return None
