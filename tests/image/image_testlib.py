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
import kovra_elf  # noqa: E402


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


def symbols(elf_path):
    """name -> kovra_elf.Symbol (value, size, kind, bind) of an ELF; global
    symbols win over local ones of the same name."""
    return kovra_elf.Elf.from_file(elf_path).entries


def word(data, offset):
    return struct.unpack_from("<I", data, offset)[0]


def bytewise_u32(data, offset):
    """A little-endian word read one byte at a time, at any alignment."""
    return data[offset] | data[offset + 1] << 8 | data[offset + 2] << 16 | data[offset + 3] << 24
