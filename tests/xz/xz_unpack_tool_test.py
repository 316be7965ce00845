#!/usr/bin/python3
"""Runs the host tool build/host/xz-unpack on payloads made here (one .xz
stream plus its u32 size word) and checks its output file, exit status and
the one-line message on standard error.

Usage: xz_unpack_tool_test.py XZ_UNPACK"""

import os
import re
import resource
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import xzgen  # noqa: E402

CORRUPT = "XZ-compressed data is corrupt"
NOT_XZ = "Input is not in the XZ format (wrong magic bytes)"
UNSUPPORTED = "Input was encoded with settings that are not supported by this XZ decoder"
CARRIED = ["--format=xz", "--check=crc32", "--arm", "--lzma2=preset=6,dict=8MiB"]
ADDRESS_SPACE = 1 << 30     # far below the 4 GiB a size word of 0xffffffff asks for


def limit_address_space():
    resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_SPACE, ADDRESS_SPACE))


def payload(spec):
    stream, plain = xzgen.generate(spec)
    return stream, plain


def main():
    tool = sys.argv[1]
    results = []
    with tempfile.TemporaryDirectory(prefix="xz-unpack-test.") as tmp:
        def run(name, data, args=None, limited=False):
            path = os.path.join(tmp, name + ".in")
            out = os.path.join(tmp, name + ".out")
            with open(path, "wb") as f:
                f.write(data)
            r = subprocess.run([tool] + (args or [path, out]), capture_output=True, timeout=120,
                               preexec_fn=limit_address_space if limited else None)
            got = open(out, "rb").read() if os.path.exists(out) else None
            return r, got

        def check(name, ok, detail=""):
            results.append(ok)
            print("%s %s%s" % ("ok  " if ok else "FAIL", name, (": " + detail) if detail and not ok else ""))

        stream, plain = payload({"encoder": "xz", "data": {"kind": "arm", "size": 600000, "seed": 31},
                                 "xz_args": CARRIED})
        size = struct.pack("<I", len(plain))

        r, got = run("carried", stream + size)
        check("carried payload unpacks", r.returncode == 0 and got == plain and r.stderr == b"",
              "exit %d, stderr %r" % (r.returncode, r.stderr))

        def fails_with(name, data, message, limited=False):
            r, _ = run(name, data, limited=limited)
            check(name, r.returncode == 1 and r.stderr.decode() == message + "\n",
                  "exit %d, stderr %r" % (r.returncode, r.stderr))

        fails_with("size word one less", stream + struct.pack("<I", len(plain) - 1), CORRUPT)
        fails_with("size word one more", stream + struct.pack("<I", len(plain) + 1), CORRUPT)
        fails_with("truncated stream", stream[:len(stream) // 2] + size, CORRUPT)
        fails_with("not an xz stream", b"\x5d\x00\x00\x80\x00" + bytes(20) + size, NOT_XZ)
        # The size word is not believed before the stream is: these must fail
        # on their bytes, not by asking for (and clearing) 4 GiB.
        huge = struct.pack("<I", 0xFFFFFFFF)
        fails_with("23-byte non-stream, size word 0xffffffff", b"\x5d\x00\x00\x80\x00" + bytes(14) + huge,
                   NOT_XZ, limited=True)
        fails_with("magic only, size word 0xffffffff", stream[:20] + huge, CORRUPT, limited=True)
        fails_with("stream, size word 0xffffffff, no memory", stream + huge,
                   "xz-unpack: cannot allocate 4294967295 bytes for the unpacked output", limited=True)
        crc64, p64 = payload({"encoder": "xz", "data": "text", "xz_args": ["--check=crc64"]})
        fails_with("crc64 check", crc64 + struct.pack("<I", len(p64)), UNSUPPORTED)

        empty, _ = payload({"blocks": []})
        r, got = run("zero blocks", empty + struct.pack("<I", 0))
        check("zero-block payload unpacks to nothing", r.returncode == 0 and got == b"",
              "exit %d, stderr %r" % (r.returncode, r.stderr))

        path = os.path.join(tmp, "bench.in")
        with open(path, "wb") as f:
            f.write(stream + size)
        r = subprocess.run([tool, "--bench", "2", path], capture_output=True, text=True, timeout=120)
        check("--bench prints the best rate",
              r.returncode == 0 and re.search(r"\d+(\.\d+)? MB/s", r.stdout) is not None,
              "exit %d, stdout %r" % (r.returncode, r.stdout))

    failed = results.count(False)
    print("%d passed, %d failed" % (len(results) - failed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
