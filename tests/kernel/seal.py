#!/usr/bin/python3
"""Stores the test kernel's checksum in its trailer word.

Turns the linked ELF into the raw kernel, computes the CRC-32 of every byte
but the last four, writes it little-endian into those four bytes, and puts
the same trailer into a copy of the ELF, so both files carry a good checksum.
"""
import argparse
import os
import struct
import subprocess
import sys
import tempfile
import zlib


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--objcopy", required=True)
    p.add_argument("--elf", required=True, help="linked kernel, trailer still zero")
    p.add_argument("--out-elf", required=True)
    p.add_argument("--out-bin", required=True)
    args = p.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        raw = os.path.join(tmp, "kernel.bin")
        subprocess.run([args.objcopy, "-O", "binary", args.elf, raw], check=True)
        with open(raw, "rb") as f:
            data = bytearray(f.read())
        if len(data) < 8 or len(data) % 4 or data[-4:] != b"\0\0\0\0":
            sys.exit("seal: %s does not end in an empty trailer word" % args.elf)
        trailer = struct.pack("<I", zlib.crc32(data[:-4]))
        data[-4:] = trailer
        trailer_file = os.path.join(tmp, "trailer.bin")
        with open(trailer_file, "wb") as f:
            f.write(trailer)
        subprocess.run([args.objcopy, "--update-section", ".trailer=" + trailer_file,
                        args.elf, args.out_elf], check=True)
        with open(args.out_bin + ".tmp", "wb") as f:
            f.write(data)
        os.replace(args.out_bin + ".tmp", args.out_bin)


if __name__ == "__main__":
    main()
