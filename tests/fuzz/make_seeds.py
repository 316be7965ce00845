#!/usr/bin/python3
"""Writes the fuzzer's seed corpus into a directory: streams of the
kinds the decoder takes and refuses, each prefixed with its unpacked size
(u32 LE), and every prefix of a small carried stream."""

import hashlib
import os
import shutil
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "xz"))
import xzgen  # noqa: E402

ARM = {"kind": "arm", "size": 6000, "seed": 1}
TEXT = {"kind": "text", "size": 4000, "seed": 2}
CARRIED = ["--format=xz", "--check=crc32", "--arm", "--lzma2=preset=6,dict=8MiB"]

SPECS = [
    {"encoder": "xz", "data": ARM, "xz_args": CARRIED},
    {"encoder": "xz", "data": TEXT, "xz_args": ["--check=crc32", "--arm", "--lzma2=lc=0,lp=2,pb=0"]},
    {"encoder": "xz", "data": {"kind": "random", "size": 3000}, "xz_args": CARRIED},
    {"encoder": "xz", "data": ARM, "xz_args": ["-T2", "--check=crc32", "--arm", "--lzma2=preset=1",
                                               "--block-size=1500"]},
    {"encoder": "xz", "data": TEXT, "xz_args": ["--check=none", "--lzma2=preset=6"]},
    {"encoder": "xz", "data": TEXT, "xz_args": ["--check=crc64", "--arm", "--lzma2=preset=6"]},
    {"encoder": "xz", "data": TEXT, "xz_args": ["--check=crc32", "--x86", "--lzma2=preset=6"]},
    {"blocks": []},
    {"blocks": [{"data": TEXT, "sizes": "both"}, {"data": ARM, "filters": [{"id": "lzma2"}]}]},
    {"blocks": [{"data": TEXT, "header_size": 1024}]},
    {"blocks": [{"filters": [{"id": "lzma2", "dict_byte": 0}], "lzma2_script": [
        {"stored": {"kind": "random", "size": 5000}},
        {"control": 0xC0, "props": 36, "ops": [["match", 4095, 10], ["text", "lit"], ["rep0", 1],
                                               ["match", 1000, 273]]},
        {"control": 0x80, "ops": [["rep0", 5]]}]}]},
    {"blocks": [{"lzma2_script": [{"stored": {"kind": "hex", "hex": "000000eb100400eb"}}]}]},
]


def write_seeds(out):
    seeds = []
    for spec in SPECS:
        stream, plain = xzgen.generate(spec)
        seeds.append(struct.pack("<I", len(plain)) + stream + struct.pack("<I", len(plain)))
    # Every truncation of the first stream: the ends of the input.
    stream, plain = xzgen.generate(dict(SPECS[0]))
    for n in range(len(stream)):
        seeds.append(struct.pack("<I", len(plain)) + stream[:n])
    for s in seeds:
        with open(os.path.join(out, hashlib.sha1(s).hexdigest()), "wb") as f:
            f.write(s)
    return len(seeds)


def main():
    out = sys.argv[1]
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    print("%d seeds in %s" % (write_seeds(out), out))


if __name__ == "__main__":
    main()
