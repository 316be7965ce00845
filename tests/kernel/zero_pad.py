#!/usr/bin/python3
"""Writes a large variant of the sealed test kernel: PAD zero bytes put in
before the checksum trailer, the kernel's size word raised by PAD and the
trailer recomputed, so the checksum still proves every byte.

Usage: zero_pad.py --elf test-kernel.elf --bin test-kernel.bin --pad BYTES --output FILE
"""
import argparse
import os
import pathlib
import struct
import sys
import zlib

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tools"))
import kovra_elf  # noqa: E402


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--elf", required=True)
    p.add_argument("--bin", required=True)
    p.add_argument("--pad", type=lambda s: int(s, 0), required=True)
    p.add_argument("--output", required=True)
    a = p.parse_args()
    if a.pad % 4:
        sys.exit("zero_pad: the padding must be a multiple of 4")
    at = kovra_elf.Elf.from_file(a.elf).symbols["kernel_size"]
    data = pathlib.Path(a.bin).read_bytes()
    size = struct.unpack_from("<I", data, at)[0]
    if size != len(data):
        sys.exit("zero_pad: size word %#x does not match the %d-byte kernel" % (size, len(data)))
    body = bytearray(data[:-4])
    struct.pack_into("<I", body, at, size + a.pad)
    crc = zlib.crc32(bytes(a.pad), zlib.crc32(body))
    tmp = a.output + ".tmp"
    with open(tmp, "wb") as f:
        f.write(body)
        f.write(bytes(a.pad))
        f.write(struct.pack("<I", crc))
    os.replace(tmp, a.output)


if __name__ == "__main__":
    main()
