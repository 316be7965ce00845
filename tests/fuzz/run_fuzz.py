#!/usr/bin/python3
"""Runs a fuzzer for a bounded time on a seed corpus made in a private
temporary directory, so that runs in parallel never share files. Inputs that
fail are kept in ARTIFACT_DIR.

Usage: run_fuzz.py FUZZER ARTIFACT_DIR [SECONDS] [--seeds KIND]
  xz: the decoder's streams (make_seeds.py)
  dt: the device-tree fixtures of tests/dt, compiled with dtc
  cmdline, eventlog, files, graphics: the UEFI stub's fuzzers (stub_seeds.py)"""

import argparse
import glob
import os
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


def main():
    p = argparse.ArgumentParser()
    p.add_argument("fuzzer")
    p.add_argument("artifacts")
    p.add_argument("seconds", nargs="?", default="60")
    p.add_argument("--seeds", choices=("xz", "dt") + tuple(stub_seeds.SEEDERS), default="xz")
    a = p.parse_args()
    os.makedirs(a.artifacts, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="fuzz.") as tmp:
        corpus = os.path.join(tmp, "corpus")
        os.makedirs(corpus)
        if a.seeds in stub_seeds.SEEDERS:
            count = stub_seeds.write_seeds(a.seeds, corpus)
        else:
            count = (make_seeds.write_seeds if a.seeds == "xz" else write_dt_seeds)(corpus)
        print("%d seeds" % count, flush=True)
        prefix = os.path.join(a.artifacts, "run%d-" % os.getpid())
        r = subprocess.run([a.fuzzer, corpus, "-max_total_time=" + a.seconds, "-timeout=10",
                            "-max_len=16384", "-rss_limit_mb=4096", "-print_final_stats=1",
                            "-artifact_prefix=" + prefix])
    return r.returncode


if __name__ == "__main__":
    sys.exit(main())
