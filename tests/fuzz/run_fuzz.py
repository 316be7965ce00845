#!/usr/bin/python3
"""Runs a fuzzer for a bounded time on a seed corpus made in a private
temporary directory, so that runs in parallel never share files. Inputs that
fail are kept in ARTIFACT_DIR.

Usage: run_fuzz.py FUZZER ARTIFACT_DIR [SECONDS] [--seeds KIND]
  xz: the decoder's streams (make_seeds.py)
  dt: the device-tree fixtures of tests/dt, compiled with dtc
  handover: those fixtures and two trees whose header passes but whose
      whole does not, each behind the switch bytes of handover_fuzz.cpp
      (from the table; from a "dtb=" file, padded and exact; empty
      command line)
  cmdline, eventlog, files, graphics: the UEFI stub's fuzzers (stub_seeds.py)"""

import argparse
import glob
import os
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import make_seeds  # noqa: E402
import stub_seeds  # noqa: E402


def write_dt_seeds(out):
    sources = sorted(glob.glob(os.path.join(HERE, "..", "dt", "*.dts")))
    for src in sources:
        name = os.path.splitext(os.path.basename(src))[0]
        subprocess.run(["dtc", "-q", "-I", "dts", "-O", "dtb", "-o", os.path.join(out, name), src],
                       check=True)
    return len(sources)


def fdt_header(total, off_struct, off_strings, off_rsvmap, size_struct):
    return struct.pack(">10I", 0xd00dfeed, total, off_struct, off_strings, off_rsvmap, 0x11, 0x10, 0, 0,
                       size_struct)


# A header alone (40 bytes, every block at its end); 56 bytes whose one
# reservation entry is also the structure block (an empty root node) with
# no terminator inside the tree; an empty tree labelled version 15.
HOSTILE_TREES = {
    "header-only": fdt_header(40, 40, 40, 40, 0),
    "unterminated-reservations": fdt_header(56, 40, 56, 40, 16) + struct.pack(">4I", 1, 0, 2, 9),
    "version-15": (struct.pack(">10I", 0xd00dfeed, 72, 56, 72, 40, 15, 2, 0, 0, 16) + bytes(16)
                   + struct.pack(">4I", 1, 0, 2, 9)),
}
HANDOVER_SWITCHES = (0, 1, 5, 2)


def write_handover_seeds(out):
    with tempfile.TemporaryDirectory(prefix="dtb.") as dtbs:
        write_dt_seeds(dtbs)
        trees = dict(HOSTILE_TREES)
        for name in os.listdir(dtbs):
            with open(os.path.join(dtbs, name), "rb") as f:
                trees[name] = f.read()
    for name, tree in sorted(trees.items()):
        for switches in HANDOVER_SWITCHES:
            with open(os.path.join(out, "%s-%d" % (name, switches)), "wb") as f:
                f.write(bytes([switches]) + tree)
    return len(trees) * len(HANDOVER_SWITCHES)


SEED_WRITERS = {"xz": make_seeds.write_seeds, "dt": write_dt_seeds, "handover": write_handover_seeds}
for _kind in stub_seeds.SEEDERS:
    SEED_WRITERS[_kind] = lambda out, kind=_kind: stub_seeds.write_seeds(kind, out)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("fuzzer")
    p.add_argument("artifacts")
    p.add_argument("seconds", nargs="?", default="60")
    p.add_argument("--seeds", choices=sorted(SEED_WRITERS), default="xz")
    a = p.parse_args()
    os.makedirs(a.artifacts, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="fuzz.") as tmp:
        corpus = os.path.join(tmp, "corpus")
        os.makedirs(corpus)
        count = SEED_WRITERS[a.seeds](corpus)
        print("%d seeds" % count, flush=True)
        prefix = os.path.join(a.artifacts, "run%d-" % os.getpid())
        r = subprocess.run([a.fuzzer, corpus, "-max_total_time=" + a.seconds, "-timeout=10",
                            "-max_len=16384", "-rss_limit_mb=4096", "-print_final_stats=1",
                            "-artifact_prefix=" + prefix])
    return r.returncode


if __name__ == "__main__":
    sys.exit(main())
