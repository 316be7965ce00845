#!/usr/bin/python3
"""Writes the test kernel's filler: SIZE bytes that look like A32 code.

The bytes come from the cross toolchain's own A32 libraries: first the
executable sections of their members (real code, full of BL instructions for
the branch converter), then raw archive bytes until SIZE is reached. The
result depends only on the installed libraries, so every build makes the same
file.
"""
import argparse
import struct
import sys

SHF_EXECINSTR = 0x4
SHT_PROGBITS = 1


def archive_members(data):
    """Yields the bodies of the members of an ar archive."""
    if not data.startswith(b"!<arch>\n"):
        raise ValueError("not an ar archive")
    pos = 8
    while pos + 60 <= len(data):
        header = data[pos:pos + 60]
        size = int(header[48:58].decode().strip())
        body = data[pos + 60:pos + 60 + size]
        pos += 60 + size + (size & 1)
        yield body


def code_sections(elf):
    """Returns the executable PROGBITS sections of a 32-bit LE ELF object."""
    if elf[:4] != b"\x7fELF" or elf[4] != 1 or elf[5] != 1:
        return []
    shoff, = struct.unpack_from("<I", elf, 0x20)
    shentsize, shnum = struct.unpack_from("<HH", elf, 0x2e)
    out = []
    for i in range(shnum):
        base = shoff + i * shentsize
        _, sh_type, flags, _, offset, size = struct.unpack_from("<IIIIII", elf, base)
        if sh_type == SHT_PROGBITS and flags & SHF_EXECINSTR and size:
            out.append(elf[offset:offset + size])
    return out


def build(size, archives):
    out = bytearray()
    raw = []
    for path in archives:
        with open(path, "rb") as f:
            data = f.read()
        raw.append(data)
        for member in archive_members(data):
            for code in code_sections(member):
                out += code
                if len(out) >= size:
                    return bytes(out[:size])
    while len(out) < size:
        for data in raw:
            out += data
            if len(out) >= size:
                break
    return bytes(out[:size])


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--size", type=lambda s: int(s, 0), required=True)
    p.add_argument("--output", required=True)
    p.add_argument("archives", nargs="+")
    args = p.parse_args()
    if args.size % 4:
        sys.exit("make_pad: size must be a multiple of 4")
    data = build(args.size, args.archives)
    with open(args.output, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main()
