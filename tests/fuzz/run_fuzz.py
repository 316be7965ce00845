#!/usr/bin/python3
"""Runs the decoder fuzzer for a bounded time on a seed corpus made in a
private temporary directory, so that runs in parallel never share files.
Inputs that fail are kept in ARTIFACT_DIR.

Usage: run_fuzz.py FUZZER ARTIFACT_DIR [SECONDS]"""

import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_seeds  # noqa: E402


def main():
    fuzzer, artifacts = sys.argv[1], sys.argv[2]
    seconds = sys.argv[3] if len(sys.argv) > 3 else "60"
    os.makedirs(artifacts, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="xz-fuzz.") as tmp:
        corpus = os.path.join(tmp, "corpus")
        os.makedirs(corpus)
        print("%d seeds" % make_seeds.write_seeds(corpus), flush=True)
        prefix = os.path.join(artifacts, "run%d-" % os.getpid())
        r = subprocess.run([fuzzer, corpus, "-max_total_time=" + seconds, "-timeout=10", "-max_len=16384",
                            "-rss_limit_mb=4096", "-print_final_stats=1", "-artifact_prefix=" + prefix])
    return r.returncode


if __name__ == "__main__":
    sys.exit(main())
