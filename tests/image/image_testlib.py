"""Helpers shared by the image tests: running mkimage, reading images."""

import pathlib
import random
import struct
import subprocess
import sys

sys.dont_write_bytecode = True

TOP = pathlib.Path(__file__).resolve().parents[2]
MKIMAGE = TOP / "tools" / "mkimage"
PYTHON = "/usr/bin/python3"
SKIP = 77       # ctest SKIP_RETURN_CODE: the target build is missing

sys.path.insert(0, str(TOP / "tools"))


def make_kernel(path, size, seed):
    """Incompressible bytes, so that the stream length follows the size."""
    data = random.Random(seed).randbytes(size)
    pathlib.Path(path).write_bytes(data)
    return data


def mkimage(*args):
    return subprocess.run([PYTHON, str(MKIMAGE)] + [str(a) for a in args],
                          capture_output=True, text=True, timeout=240)


def build_image(test, kernel, output, *args):
    """Runs mkimage and fails the test with its messages if it fails."""
    result = mkimage("--kernel", kernel, "--output", output, *args)
    test.assertEqual(result.returncode, 0, "mkimage failed:\n" + result.stderr)
    return pathlib.Path(output).read_bytes()


class Symbol:
    def __init__(self, value, size, kind, bind):
        self.value, self.size, self.kind, self.bind = value, size, kind, bind


def symbols(elf_path):
    """Symbols of an ELF (global ones win over local ones of the same name),
    read with the cross toolchain's readelf."""
    out = subprocess.run(["arm-none-eabi-readelf", "-sW", str(elf_path)],
                         capture_output=True, text=True, check=True).stdout
    table = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) != 8 or not parts[0][:-1].isdigit() or parts[3] in ("SECTION", "FILE"):
            continue
        size = int(parts[2], 0) if parts[2].startswith("0x") else int(parts[2])
        symbol = Symbol(int(parts[1], 16), size, parts[3], parts[4])
        if parts[7] not in table or symbol.bind != "LOCAL":
            table[parts[7]] = symbol
    return table


def word(data, offset):
    return struct.unpack_from("<I", data, offset)[0]


def bytewise_u32(data, offset):
    """A little-endian word read one byte at a time, at any alignment."""
    return data[offset] | data[offset + 1] << 8 | data[offset + 2] << 16 | data[offset + 3] << 24
