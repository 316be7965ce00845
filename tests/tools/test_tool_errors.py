#!/usr/bin/python3
"""The tools' error cases and warnings, each with its one line and exit
status: mkimage against stand-in libraries (no target build needed),
xz-unpack (build/host/xz-unpack, or $KOVRA_XZ_UNPACK), qemu-boot up to the
point where QEMU would start, and the scripts run from a copy of the tree
that setup has not prepared.
"""

import bz2
import gzip
import io
import lzma
import os
import pathlib
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import types
import unittest
from unittest import mock

sys.dont_write_bytecode = True
TOP = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(TOP / "tests" / "image"))
import image_testlib as lib  # noqa: E402
from test_image_rules import fixture_target  # noqa: E402

PYTHON = "/usr/bin/python3"
QEMU_BOOT = TOP / "tools" / "qemu-boot"
SERIAL_KERNEL = TOP / "tests" / "tools" / "serial_kernel.S"
UEFI_ROOM = 0x2000000 - 0x5000
UEFI_WARNING = "such a kernel cannot boot on the UEFI road"
XZ_UNPACK = os.environ.get("KOVRA_XZ_UNPACK", str(TOP / "build" / "host" / "xz-unpack"))
FORCE_HINT = "; --force wraps it as it is"


MIB = 1 << 20


def least_ram(mkimage_run):
    """The "least RAM" figure (bytes) of mkimage's summary."""
    line = next(l for l in mkimage_run.stdout.splitlines() if "least RAM" in l)
    return int(re.search(r"0x([0-9a-f]+) bytes", line).group(1), 16)


def run(command, cwd=None):
    return subprocess.run([str(c) for c in command], capture_output=True, text=True, timeout=240, cwd=cwd)


def load_tool(name, path):
    """A tool's source as a module (its main does not run)."""
    sys.path.insert(0, str(TOP / "tools"))
    module = types.ModuleType(name)
    module.__file__ = str(path)
    exec(compile(pathlib.Path(path).read_text(), str(path), "exec"), module.__dict__)
    return module


def load_mkimage():
    return load_tool("mkimage_tool", lib.MKIMAGE)


class Tools(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="tool-errors-")
        cls.work = pathlib.Path(cls.tmp.name)
        cls.kernel_path = cls.work / "kernel.bin"
        cls.kernel = lib.make_kernel(cls.kernel_path, 4099, seed=9)
        cls.v4 = fixture_target(cls.work / "v4", "armv4", "RODATA_PAD=0")
        cls.v7 = fixture_target(cls.work / "v7", "armv7-a", "RODATA_PAD=0")
        cls.v7_image = cls.work / "v7.img"
        cls.v4_image = cls.work / "v4.img"
        for target, arch, image in ((cls.v7, "armv7-a", cls.v7_image), (cls.v4, "armv4", cls.v4_image)):
            r = lib.mkimage("--kernel", cls.kernel_path, "--output", image, "--arch", arch, "--target-dir", target)
            assert r.returncode == 0, r.stderr
        # Images whose least RAM lies past 48 MiB and past 128 MiB.
        cls.big_image, cls.huge_image = cls.work / "big.img", cls.work / "huge.img"
        for image, bss in ((cls.big_image, 0x3000000), (cls.huge_image, 0x8100000)):
            r = lib.mkimage("--kernel", cls.kernel_path, "--output", image, "--bss-size", bss, "--target-dir", cls.v7)
            assert r.returncode == 0, r.stderr
            if image == cls.big_image:
                cls.big_least = least_ram(r)
        cls.big_mib = -(-cls.big_least // MIB)
        # A kernel that ends short of 2 MiB from the RAM start, and an image
        # of 2 MiB too: its copy of itself, above the kernel, ends past 4 MiB.
        copy_kernel = cls.work / "copy-kernel.bin"
        lib.make_kernel(copy_kernel, 2 * MIB - 0x1000 - 0x8000 + 0x33, seed=5)
        cls.copy_image = cls.work / "copy.img"
        r = lib.mkimage("--kernel", copy_kernel, "--output", cls.copy_image, "--target-dir", cls.v7)
        assert r.returncode == 0, r.stderr
        cls.copy_least = least_ram(r)
        cls.dtb = cls.work / "board.dtb"
        subprocess.run(["dtc", "-I", "dts", "-O", "dtb", "-o", str(cls.dtb), str(TOP / "tests" / "dt" / "window-vexpress.dts")],
                       check=True, capture_output=True)
        cls.elf_kernel = cls.work / "kernel.o"
        subprocess.run(["arm-none-eabi-gcc", "-march=armv7-a", "-marm", "-c", '-DMESSAGE="x"', str(SERIAL_KERNEL),
                        "-o", str(cls.elf_kernel)], check=True)
        cls.scripts_tree = cls.work / "fresh-tree"
        shutil.copytree(TOP / "scripts", cls.scripts_tree / "scripts")
        # The kernel packed as users get kernels: real streams where Python
        # writes them, the leading bytes of the format otherwise.
        k = cls.kernel
        cls.packed = {}
        for suffix, data in (("xz", lzma.compress(k)), ("gz", gzip.compress(k)), ("bz2", bz2.compress(k)),
                             ("lzma", lzma.compress(k, format=lzma.FORMAT_ALONE)),
                             ("lz4", b"\x04\x22\x4d\x18" + k), ("zst", b"\x28\xb5\x2f\xfd" + k),
                             ("lzo", b"\x89LZO\x00\r\n\x1a\n" + k)):
            cls.packed[suffix] = cls.work / ("kernel." + suffix)
            cls.packed[suffix].write_bytes(data)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def mkimage(self, kernel, output, *args):
        return lib.mkimage("--kernel", kernel, "--output", output, "--arch", "armv4",
                           "--target-dir", self.v4, *args)

    def test_error_table(self):
        """Each case: the command, its exit status, the words of its one
        line on standard error."""
        k = self.kernel_path
        linked = self.work / "linked.bin"
        if not linked.exists():
            os.link(k, linked)
        symlinked = self.work / "symlinked.bin"
        if not symlinked.exists():
            symlinked.symlink_to(k)
        elf_side = self.work / "beside"
        shutil.copy(k, str(elf_side) + ".elf")
        v4_args = ["--arch", "armv4", "--target-dir", self.v4]
        mk = [PYTHON, lib.MKIMAGE]
        cases = (  # (what, command, exit status, words of the one line, or None for no output)
            ("mkimage: output is the kernel", mk + ["--kernel", k, "--output", k] + v4_args,
             1, "would overwrite the kernel"),
            ("mkimage: output is a hard link of the kernel", mk + ["--kernel", k, "--output", linked] + v4_args,
             1, "would overwrite the kernel"),
            ("mkimage: output is a symbolic link to the kernel",
             mk + ["--kernel", k, "--output", symlinked] + v4_args, 1, "would overwrite the kernel"),
            ("mkimage: the output's ELF is the kernel",
             mk + ["--kernel", str(elf_side) + ".elf", "--output", elf_side] + v4_args,
             1, "would overwrite the kernel"),
            ("mkimage: output is a directory", mk + ["--kernel", k, "--output", self.work] + v4_args,
             1, "--output %s is a directory" % self.work),
            ("mkimage: output in a missing directory",
             mk + ["--kernel", k, "--output", self.work / "nowhere" / "k.img"] + v4_args,
             1, "cannot write %s.elf: No such file or directory" % (self.work / "nowhere" / "k.img")),
            ("mkimage: ELF input", mk + ["--kernel", self.elf_kernel, "--output", self.work / "e.img"] + v4_args,
             1, "%s is an ELF file, not a raw binary: the image would enter its ELF header as code and hang"
                " (make the raw file with: arm-none-eabi-objcopy -O binary %s %s.raw)%s"
                % (self.elf_kernel, self.elf_kernel, self.work / "kernel.o", FORCE_HINT)),
            ("mkimage: input with the boot-image magic",
             mk + ["--kernel", self.v4_image, "--output", self.work / "w.img"] + v4_args,
             0, "warning: %s carries the boot-image magic (0x016f2818 at 0x24): it will be entered at its first"
                " byte like any raw kernel; if it is an image made by mkimage, wrap the raw kernel instead"
                % self.v4_image),
            ("mkimage: raw input", mk + ["--kernel", k, "--output", self.work / "r.img"] + v4_args, 0, None),
            ("mkimage: python3 without the PE module",
             [PYTHON, "-S", lib.MKIMAGE, "--kernel", k, "--output", self.work / "s.img"] + v4_args,
             1, "the Python module pefile is missing"),
        ) + self.mkimage_input_and_output_cases(mk, v4_args) + (
            ("qemu-boot: not an image", [PYTHON, QEMU_BOOT, k], 2, "is not a boot image (no magic 0x016f2818"),
            ("qemu-boot: the image's ELF", [PYTHON, QEMU_BOOT, str(self.v7_image) + ".elf"], 2,
             "is an ELF file, not a boot image"),
            ("qemu-boot: armv7-a image, ARMv5 core",
             [PYTHON, QEMU_BOOT, self.v7_image, "--machine", "versatilepb", "--print-command"], 2,
             "qemu-boot: %s is built for ARMv7, core arm926 is ARMv5TEJ: it cannot run there"
             " (build the image with --arch armv5te); --force boots it anyway" % self.v7_image),
            ("qemu-boot: armv7-a image, ARMv4 core given with properties",
             [PYTHON, QEMU_BOOT, self.v7_image, "--machine", "versatilepb", "--cpu", "sa1100,midr=0x4401a11b",
              "--print-command"], 2, "core sa1100 is ARMv4: it cannot run there (build the image with --arch armv4)"),
            ("qemu-boot: armv7-a image, M-profile core",
             [PYTHON, QEMU_BOOT, self.v7_image, "--cpu", "cortex-m3", "--print-command"], 2,
             "core cortex-m3 runs no A32 code"),
            ("qemu-boot: armv4 image, ARMv5 core",
             [PYTHON, QEMU_BOOT, self.v4_image, "--machine", "versatilepb", "--print-command"], 0, None),
            ("qemu-boot: armv7-a image, ARMv7 core",
             [PYTHON, QEMU_BOOT, self.v7_image, "--print-command"], 0, None),
            ("qemu-boot: empty --expect", [PYTHON, QEMU_BOOT, self.v7_image, "--expect", ""], 2,
             "--expect needs a non-empty TEXT"),
            # qemu-boot: fail fast with the reason (the big and huge images: see setUpClass)
            ("qemu-boot: armv7-a image, ARMv5 core, --force",
             [PYTHON, QEMU_BOOT, self.v7_image, "--machine", "versatilepb", "--force", "--print-command"], 0,
             "qemu-boot: warning: %s is built for ARMv7, core arm926 is ARMv5TEJ: it cannot run there" % self.v7_image),
            ("qemu-boot: --memory a byte short of least RAM",
             [PYTHON, QEMU_BOOT, self.big_image, "--memory", "%dM" % (self.big_mib - 1), "--print-command"], 2,
             "qemu-boot: %s needs %d MiB of RAM (0x%x bytes from the RAM start, its \"least RAM\"), --memory %dM"
             " gives %d MiB: give --memory %dM or more; --force boots it anyway"
             % (self.big_image, self.big_mib, self.big_least, self.big_mib - 1, self.big_mib - 1, self.big_mib)),
            ("qemu-boot: the image's copy of itself past --memory",
             [PYTHON, QEMU_BOOT, self.copy_image, "--memory", "4M", "--print-command"], 2,
             "needs 5 MiB of RAM (0x%x bytes from the RAM start" % self.copy_least),
            ("qemu-boot: the image's copy of itself past the tree",
             [PYTHON, QEMU_BOOT, self.copy_image, "--memory", "8M", "--print-command"], 0,
             "reach RAM start + 0x%x, past the device tree that QEMU's loader puts at RAM start + 0x400000"
             % self.copy_least),
            ("qemu-boot: the board's default RAM short of least RAM",
             [PYTHON, QEMU_BOOT, self.huge_image, "--machine", "versatilepb", "--cpu", "cortex-a9",
              "--print-command"], 2,
             "the board's default is 128 MiB: give --memory"),
            ("qemu-boot: --memory short, --force",
             [PYTHON, QEMU_BOOT, self.big_image, "--memory", "%dM" % (self.big_mib - 1), "--force", "--loader",
              "uboot", "--print-command"], 0, "qemu-boot: warning: %s needs %d MiB" % (self.big_image, self.big_mib)),
            ("qemu-boot: --memory of exactly least RAM, tree at half of it",
             [PYTHON, QEMU_BOOT, self.big_image, "--memory", "%dM" % self.big_mib, "--print-command"], 0,
             "qemu-boot: warning: the kernel and the image's copy of itself reach RAM start + 0x%x, past the device"
             " tree that QEMU's loader puts at RAM start + 0x%x (half the RAM, at most 128 MiB): the kernel would"
             " start with a wiped tree; give --memory %dM or more"
             % (self.big_least, self.big_mib * MIB // 2, -(-2 * self.big_least // MIB))),
            ("qemu-boot: tree just above the copy",
             [PYTHON, QEMU_BOOT, self.big_image, "--memory", "%dM" % -(-2 * self.big_least // MIB),
              "--print-command"], 0, None),
            ("qemu-boot: a given tree is placed the same way",
             [PYTHON, QEMU_BOOT, self.big_image, "--machine", "vexpress-a9", "--memory", "%dM" % self.big_mib,
              "--dtb", self.dtb, "--print-command"], 0, "give --memory %dM or more" % -(-2 * self.big_least // MIB)),
            ("qemu-boot: boot tags, no tree", [PYTHON, QEMU_BOOT, self.big_image, "--machine", "vexpress-a9",
                                               "--memory", "%dM" % self.big_mib, "--print-command"], 0, None),
            ("qemu-boot: kernel past 128 MiB, virt",
             [PYTHON, QEMU_BOOT, self.huge_image, "--memory", "1G", "--print-command"], 0,
             "RAM start + 0x8000000 (half the RAM, at most 128 MiB): the kernel would start with a wiped tree;"
             " use a board that places the tree higher, or --loader uboot with a tree address above the kernel"),
            ("qemu-boot: kernel past 128 MiB, U-Boot", [PYTHON, QEMU_BOOT, self.huge_image, "--memory", "1G",
                                                        "--loader", "uboot", "--print-command"], 0, None),
            ("qemu-boot: kernel past 128 MiB, U-Boot with a tree of one's own",
             [PYTHON, QEMU_BOOT, self.huge_image, "--memory", "1G", "--loader", "uboot", "--dtb", self.dtb,
              "--print-command"], 0, "past the device tree that the runner loads for U-Boot at RAM start + 0x8000000:"
             " the kernel would start with a wiped tree; use --loader uboot without --dtb"),
            ("qemu-boot: the big image, U-Boot with a tree of one's own",
             [PYTHON, QEMU_BOOT, self.big_image, "--memory", "1G", "--loader", "uboot", "--dtb", self.dtb,
              "--print-command"], 0, None),
            ("qemu-boot: --append with a quote for U-Boot",
             [PYTHON, QEMU_BOOT, self.v7_image, "--loader", "uboot", "--append", "a='b'", "--print-command"], 2,
             "qemu-boot: U-Boot's bootargs cannot hold a quote or a newline here; use --loader qemu"),
            ("qemu-boot: --append too long for U-Boot",
             [PYTHON, QEMU_BOOT, self.v7_image, "--loader", "uboot", "--append", "x" * 901, "--print-command"], 2,
             "U-Boot's console takes no line this long; use --loader qemu"),
            ("qemu-boot: --append on the plain road", [PYTHON, QEMU_BOOT, self.v7_image, "--append", "a='b'",
                                                       "--print-command"], 0, None),
            ("build before setup", [self.scripts_tree / "scripts" / "build"], 1,
             "scripts/build: run scripts/setup first (missing third_party/libfdt-armel third_party/libfdt-i386)"),
        )
        for what, command, status, words, *untouched in cases:
            with self.subTest(what):
                kept = [pathlib.Path(p) for p in [k] + (untouched[0] if untouched else [])]
                before = [p.read_bytes() if p.exists() else None for p in kept]
                r = run(command)
                self.assertEqual(r.returncode, status, r.stderr)
                if words is None:
                    self.assertEqual(r.stderr, "")
                else:
                    self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
                    self.assertIn(words, r.stderr)
                self.assertEqual([p.read_bytes() if p.exists() else None for p in kept], before)
        self.assertFalse((self.work / "s.img").exists())
        self.assertFalse(pathlib.Path(str(self.work) + ".elf").exists())
        self.assertFalse((self.scripts_tree / "build").exists())

    def mkimage_input_and_output_cases(self, mk, v4_args):
        """mkimage's refusals of inputs the image could not enter and of
        outputs it did not write, and xz-unpack's usage and image cases
        (rows as in test_error_table, with the files that must stay as they
        were, a file that must not appear counting as one)."""
        k, work = self.kernel_path, self.work
        raw_copy = work / "raw-copy"
        raw_copy.write_bytes(self.kernel)
        user_elf = work / "user.elf"
        shutil.copy(self.elf_kernel, user_elf)
        # Raw kernels that begin like an .lzma header: one branching over a
        # zeroed header (5d 00 00 ea: no such dictionary size), one with an
        # andeq and zeros (a dictionary of 0).
        branch_first, andeq_first = work / "branch-first.bin", work / "andeq-first.bin"
        branch_first.write_bytes(b"\x5d\x00\x00\xea" + bytes(12) + self.kernel)
        andeq_first.write_bytes(b"\x5d\x00\x00\x00" + bytes(12) + self.kernel)
        # andeq r0, r0, sp, asr r0; mov r0, r1; nop: a 16 MiB dictionary, but
        # no .lzma size (neither unknown nor below 1 TiB).
        lzma_like = work / "lzma-like.bin"
        lzma_like.write_bytes(bytes.fromhex("5d000000 0100a0e1 0000a0e1") + self.kernel)
        not_ours = work / "foreign-header.bin"
        not_ours.write_bytes(self.kernel[:0x24] + (0x016F2818).to_bytes(4, "little") + self.kernel[0x28:])
        bad_size_word = work / "bad-size-word.img"
        data = bytearray(self.v4_image.read_bytes())
        table = int.from_bytes(data[0x38:0x3C], "little")
        data[table + 8:table + 12] = (int.from_bytes(data[table + 8:table + 12], "little") - 1).to_bytes(4, "little")
        bad_size_word.write_bytes(bytes(data))
        # The stream's first or last byte damaged: no stream is found.
        sym = lib.symbols(str(self.v4_image) + ".elf")
        damaged = {}
        for end, at in (("first", sym["payload_start"].value), ("last", sym["payload_size_word"].value - 1)):
            data = bytearray(self.v4_image.read_bytes())
            data[at] ^= 0xFF
            damaged[end] = work / ("damaged-%s.img" % end)
            damaged[end].write_bytes(bytes(data))
        damaged["cut"] = work / "cut.img"        # copied half-way: the size word lies past the end
        damaged["cut"].write_bytes(self.v4_image.read_bytes()[:sym["payload_size_word"].value])
        wrong_tag = work / "wrong-tag.img"
        data = bytearray(self.v4_image.read_bytes())
        data[table + 4:table + 8] = b"KQSY"
        wrong_tag.write_bytes(bytes(data))
        fifo = work / "fifo.img"
        if not fifo.exists():
            os.mkfifo(fifo)
        out = work / "x.img"
        packed = self.packed
        cases = (
            ("mkimage: options swapped (the image as kernel, a raw kernel as output)",
             mk + ["--kernel", self.v4_image, "--output", raw_copy] + v4_args,
             1, "mkimage: %s exists and is not an image made by mkimage: name another --output, or add --force to"
                " overwrite it" % raw_copy, [raw_copy, str(raw_copy) + ".elf"]),
            ("mkimage: the output's ELF is a file of the user's",
             mk + ["--kernel", k, "--output", work / "user"] + v4_args,
             1, "mkimage: %s exists and is not an ELF mkimage wrote beside an image" % user_elf,
             [user_elf, work / "user"]),
            ("mkimage: output is a named pipe", mk + ["--kernel", k, "--output", fifo] + v4_args,
             1, "mkimage: %s exists and is not an image made by mkimage" % fifo),
            ("mkimage: ELF input, forced", mk + ["--kernel", self.elf_kernel, "--output", out, "--force"] + v4_args,
             0, "mkimage: warning: %s is an ELF file, not a raw binary" % self.elf_kernel),
            ("mkimage: raw kernel starting with 5d 00 00 ea",
             mk + ["--kernel", branch_first, "--output", out] + v4_args, 0, None),
            ("mkimage: raw kernel starting with 5d 00 00 00 00",
             mk + ["--kernel", andeq_first, "--output", out] + v4_args, 0, None),
            ("mkimage: raw kernel with an .lzma-like dictionary, no .lzma size",
             mk + ["--kernel", lzma_like, "--output", out] + v4_args, 0, None),
        ) + tuple(
            ("mkimage: %s input" % name, mk + ["--kernel", packed[suffix], "--output", work / "p.img"] + v4_args,
             1, "mkimage: %s is %s-compressed: the image would enter the compressed bytes as code"
                " (unpack it with: %s %s > %s)%s"
                % (packed[suffix], name, command, packed[suffix], work / "kernel.raw", FORCE_HINT),
             [work / "p.img"])
            for name, suffix, command in (
                ("xz", "xz", "xz -dc"), ("gzip", "gz", "gzip -dc"), ("bzip2", "bz2", "bzip2 -dc"),
                ("lzma", "lzma", "lzma -dc"), ("lz4", "lz4", "lz4 -dc"), ("zstd", "zst", "zstd -dc"),
                ("lzop", "lzo", "lzop -dc"))
        ) + (
            ("mkimage: gzip input, forced", mk + ["--kernel", packed["gz"], "--output", out, "--force"] + v4_args,
             0, "mkimage: warning: %s is gzip-compressed" % packed["gz"]),
            ("xz-unpack --help", [XZ_UNPACK, "--help"], 0, None),
            ("xz-unpack: no arguments", [XZ_UNPACK], 2, "usage: xz-unpack IN OUT, --from-image IMAGE OUT or"),
            ("xz-unpack --from-image: a raw kernel", [XZ_UNPACK, "--from-image", k, work / "u.out"],
             1, "xz-unpack: %s is not a boot image (no magic 0x016f2818 at 0x24)" % k, [work / "u.out"]),
            ("xz-unpack --from-image: boot-image magic but no table",
             [XZ_UNPACK, "--from-image", not_ours, work / "u.out"],
             1, "xz-unpack: %s has no KQSZ entry in an extension table" % not_ours, [work / "u.out"]),
            ("xz-unpack --from-image: an extension table without the KQSZ entry",
             [XZ_UNPACK, "--from-image", wrong_tag, work / "u.out"],
             1, "xz-unpack: %s has no KQSZ entry in an extension table" % wrong_tag, [work / "u.out"]),
            ("xz-unpack --from-image: size word off by one",
             [XZ_UNPACK, "--from-image", bad_size_word, work / "u.out"],
             1, "xz-unpack: %s: no .xz stream ends at the size word offset" % bad_size_word, [work / "u.out"]),
        ) + tuple(
            ("xz-unpack --from-image: %s" % what,
             [XZ_UNPACK, "--from-image", damaged[end], work / "u.out"],
             1, "xz-unpack: %s: no .xz stream ends at the size word offset" % damaged[end], [work / "u.out"])
            for end, what in (("first", "the stream's first byte damaged"), ("last", "the stream's last byte damaged"),
                              ("cut", "an image cut short"))
        ) + (
            ("xz-unpack --from-image: an image", [XZ_UNPACK, "--from-image", self.v4_image, work / "k.out"], 0, None),
            ("build --image-tools before setup", [self.scripts_tree / "scripts" / "build", "--image-tools"], 1,
             "scripts/build: run scripts/setup first"),
            ("build: unknown option", [self.scripts_tree / "scripts" / "build", "--image"], 2,
             "usage: scripts/build [--image-tools]"),
        )
        return cases

    def test_append_in_the_commands(self):
        text = "root=/dev/vda console=ttyAMA0"
        cases = (  # (options, words printed with --append, printed without it)
            ([], "-append '%s'" % text, "-append"),
            (["--loader", "uboot"], "#   setenv bootargs '%s'\n#   bootz " % text, "setenv bootargs"),
            (["--road", "uefi"], "-append '%s'" % text, "-append"),
            (["--road", "uefi", "--firmware", "uboot"], "#   setenv bootargs '%s'\n#   bootefi " % text,
             "setenv bootargs"),
        )
        for options, given, absent in cases:
            with self.subTest(options=options):
                r = run([PYTHON, QEMU_BOOT, self.v7_image, "--print-command", "--append", text] + options)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn(given, r.stdout)
                r = run([PYTHON, QEMU_BOOT, self.v7_image, "--print-command"] + options)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertNotIn(absent, r.stdout)

    def test_warned_inputs_still_build(self):
        for kernel, args in ((self.elf_kernel, ["--force"]), (self.packed["xz"], ["--force"]), (self.v4_image, [])):
            with self.subTest(kernel.name):
                out = self.work / (kernel.name + ".wrapped")
                lib.build_image(self, kernel, out, "--arch", "armv4", "--target-dir", self.v4, *args)
                self.assertTrue(pathlib.Path(str(out) + ".elf").exists())
                # Wrapped as they are: the image carries the file itself.
                r = run([XZ_UNPACK, "--from-image", out, str(out) + ".kernel"])
                self.assertEqual((r.returncode, r.stderr), (0, ""))
                self.assertEqual(pathlib.Path(str(out) + ".kernel").read_bytes(), kernel.read_bytes())

    def test_overwrites_only_its_own_output(self):
        image, elf = self.v4_image.read_bytes(), pathlib.Path(str(self.v4_image) + ".elf").read_bytes()
        other_image, other_elf = self.v7_image.read_bytes(), pathlib.Path(str(self.v7_image) + ".elf").read_bytes()
        foreign_header = self.kernel[:0x24] + (0x016F2818).to_bytes(4, "little") + self.kernel[0x28:]
        table = int.from_bytes(other_image[0x38:0x3C], "little")
        wrong_tag = other_image[:table + 4] + b"KQSY" + other_image[table + 8:]
        elf_kernel = self.elf_kernel.read_bytes()
        cases = (  # (image there before, ELF there before, --force, exit status)
            (None, None, False, 0),
            (other_image, other_elf, False, 0),
            (other_image, None, False, 0),
            (None, other_elf, False, 0),
            (self.kernel, None, False, 1),
            (foreign_header, None, False, 1),
            (wrong_tag, None, False, 1),
            (other_image, elf_kernel, False, 1),
            (other_image, b"\x7fELF", False, 1),
            (self.kernel, elf_kernel, True, 0),
        )
        for number, (old_image, old_elf, force, status) in enumerate(cases):
            with self.subTest(number=number, force=force):
                directory = self.work / ("overwrite-%d" % number)
                directory.mkdir()
                out, out_elf = directory / "k.img", directory / "k.img.elf"
                for path, data in ((out, old_image), (out_elf, old_elf)):
                    if data is not None:
                        path.write_bytes(data)
                r = self.mkimage(self.kernel_path, out, *(["--force"] if force else []))
                self.assertEqual(r.returncode, status, r.stderr)
                if status == 0:
                    self.assertEqual((out.read_bytes(), out_elf.read_bytes()), (image, elf))
                else:
                    self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
                    self.assertIn("add --force to overwrite it", r.stderr)
                    for path, data in ((out, old_image), (out_elf, old_elf)):
                        self.assertEqual(path.read_bytes() if path.exists() else None, data)

    def test_sizes_as_read(self):
        mkimage = load_mkimage()
        cases = (
            (0, "0 bytes"), (1, "1 byte (0x1)"), (1023, "1023 bytes (0x3ff)"), (1024, "1.0 KiB (0x400)"),
            (4099, "4.0 KiB (0x1003)"), (0xFFFFF, "1024.0 KiB (0xfffff)"), (1 << 20, "1.0 MiB (0x100000)"),
            (30 << 20, "30.0 MiB (0x1e00000)"), (UEFI_ROOM, "31.98 MiB (0x1ffb000)"),
            (0x189AA54, "24.6 MiB (0x189aa54)"), (0xFFFFFFFF, "4096.0 MiB (0xffffffff)"),
        )
        for size, text in cases:
            with self.subTest(size=size):
                self.assertEqual(mkimage.size_text(size), text)

    def test_compressing_line_for_large_kernels(self):
        for size, shown in ((4 * 1024 * 1024 - 1, False), (4 * 1024 * 1024, True)):
            with self.subTest(size=size):
                kernel = self.work / ("zeros-%d.bin" % size)
                kernel.write_bytes(bytes(size))
                r = self.mkimage(kernel, self.work / "zeros.img")
                self.assertEqual(r.returncode, 0, r.stderr)
                first = r.stdout.splitlines()[0]
                self.assertEqual(first.startswith("mkimage: compressing the kernel, "), shown, first)
                if shown:
                    self.assertEqual(first, "mkimage: compressing the kernel, 4.0 MiB (0x400000): this takes a few"
                                            " seconds")

    def test_ctrl_c_while_compressing_keeps_the_old_output(self):
        big = self.work / "big.bin"
        lib.make_kernel(big, 16 << 20, seed=5)
        for group in (False, True):     # SIGINT to mkimage alone, or to all it runs, as a terminal sends it
            with self.subTest(group=group):
                directory = self.work / ("ctrl-c-%d" % group)
                tmpdir = directory / "tmp"
                tmpdir.mkdir(parents=True)
                out, out_elf = directory / "k.img", directory / "k.img.elf"
                shutil.copy(self.v4_image, out)
                shutil.copy(str(self.v4_image) + ".elf", out_elf)
                p = subprocess.Popen([PYTHON, str(lib.MKIMAGE), "--kernel", str(big), "--output", str(out),
                                      "--arch", "armv4", "--target-dir", str(self.v4)],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                     env=dict(os.environ, TMPDIR=str(tmpdir)), start_new_session=True)
                try:
                    line = p.stdout.readline()
                    self.assertTrue(line.startswith("mkimage: compressing the kernel, 16.0 MiB"), line)
                    time.sleep(0.3)
                    if group:
                        os.killpg(p.pid, signal.SIGINT)
                    else:
                        p.send_signal(signal.SIGINT)
                    stdout, stderr = p.communicate(timeout=60)
                finally:
                    if p.poll() is None:
                        p.kill()
                        p.wait()
                self.assertEqual((p.returncode, stdout, stderr),
                                 (130, "", "mkimage: interrupted: nothing written, %s left as it was\n" % out))
                self.assertEqual(out.read_bytes(), self.v4_image.read_bytes())
                self.assertEqual(out_elf.read_bytes(), pathlib.Path(str(self.v4_image) + ".elf").read_bytes())
                self.assertEqual(sorted(f.name for f in directory.iterdir()), ["k.img", "k.img.elf", "tmp"])
                self.assertEqual(list(tmpdir.iterdir()), [])

    def test_xz_unpack_from_image_gives_back_the_kernel(self):
        for image in (self.v4_image, self.v7_image):
            with self.subTest(image.name):
                out = self.work / (image.name + ".kernel")
                r = run([XZ_UNPACK, "--from-image", image, out])
                self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "", ""))
                self.assertEqual(out.read_bytes(), self.kernel)

    def test_uefi_room_warning(self):
        size = len(self.kernel)
        cases = (  # (BSS size, warned)
            (0, False), (UEFI_ROOM - size, False), (UEFI_ROOM - size + 1, True), (0xFFFFFFFF - size, True),
        )
        for bss, warned in cases:
            with self.subTest(bss=hex(bss)):
                out = self.work / "uefi.img"
                r = self.mkimage(self.kernel_path, out, "--bss-size", bss)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertTrue(out.exists())
                lines = [line for line in r.stdout.splitlines() if "UEFI road" in line]
                self.assertEqual(len(lines), 1, r.stdout)
                self.assertEqual(UEFI_WARNING in lines[0], warned, lines[0])
                self.assertIn("need%s " % ("" if warned else "s"), lines[0])
                self.assertIn("(0x%x)" % (size + bss), lines[0])

    def test_summary_figures(self):
        r = self.mkimage(self.kernel_path, self.work / "sum.img", "--bss-size", 0x1000)
        self.assertEqual(r.returncode, 0, r.stderr)
        sym = lib.symbols(str(self.work / "sum.img") + ".elf")
        end = 0x8000 + len(self.kernel)
        copy_start = (end + 0x900) & ~0xFF
        copy_end = copy_start + sym["__heap_end"].value - (sym["relocation_restart"].value & ~0x1F) + 0x1F
        lines = r.stdout.splitlines()
        self.assertIn("  kernel       RAM start + 0x8000 to + 0x%x: 4.0 KiB (0x1003) unpacked + 4.0 KiB (0x1000) BSS"
                      % (end + 0x1000), lines)
        self.assertIn("  self-copy    RAM start + 0x%x to + 0x%x, when the image lies where the kernel goes"
                      % (copy_start, copy_end), lines)
        least = max(end + 0x1000, copy_end)
        self.assertIn("  least RAM    %d MiB (0x%x bytes from the RAM start) on the plain road"
                      % (-(-least // (1 << 20)), least), lines)
        self.assertIn("  UEFI road    fits: needs 8.0 KiB (0x2003) of the 31.98 MiB (0x1ffb000) the stub keeps", lines)
        self.assertIn("mkimage: code and read-only data before the payload: 4.09 KiB (0x%x)"
                      % sym["payload_start"].value, lines)
        self.assertNotIn("goal", r.stdout)
        self.assertNotIn("compressing", r.stdout)

    def test_failed_build_keeps_the_old_output(self):
        broken = fixture_target(self.work / "undefined", "armv4", "RODATA_PAD=0", "UNDEFINED")
        out = self.work / "kept.img"
        old_image, old_elf = self.v7_image.read_bytes(), pathlib.Path(str(self.v7_image) + ".elf").read_bytes()
        out.write_bytes(old_image)
        pathlib.Path(str(out) + ".elf").write_bytes(old_elf)
        r = lib.mkimage("--kernel", self.kernel_path, "--output", out, "--arch", "armv4", "--target-dir", broken)
        self.assertEqual(r.returncode, 1)
        self.assertIn("link failed", r.stderr)
        self.assertEqual(out.read_bytes(), old_image)
        self.assertEqual(pathlib.Path(str(out) + ".elf").read_bytes(), old_elf)

    def test_output_replaced_whole(self):
        directory = self.work / "replaced"
        directory.mkdir()
        out = directory / "k.img"
        shutil.copy(self.v7_image, out)
        old_umask = os.umask(0o027)
        try:
            r = self.mkimage(self.kernel_path, out)
        finally:
            os.umask(old_umask)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(sorted(p.name for p in directory.iterdir()), ["k.img", "k.img.elf"])
        self.assertEqual(out.read_bytes(), self.v4_image.read_bytes())
        for path in (out, pathlib.Path(str(out) + ".elf")):
            self.assertEqual(stat.S_IMODE(path.stat().st_mode), 0o640)

    def test_interrupted_write_leaves_the_old_files(self):
        mkimage = load_mkimage()
        directory = self.work / "interrupted"
        directory.mkdir()
        image, elf = directory / "k.img", directory / "k.img.elf"
        image.write_bytes(b"old image")
        elf.write_bytes(b"old elf")
        calls = []

        def full_disk(fd):
            calls.append(fd)
            if len(calls) == 2:
                raise OSError(28, "No space left on device")
        with mock.patch.object(mkimage.os, "fsync", full_disk):
            with self.assertRaisesRegex(mkimage.Failure, "cannot write .*k.img: No space left on device"):
                mkimage.write_atomically([(str(elf), b"new elf" * 1000), (str(image), b"new image" * 1000)])
        self.assertEqual(image.read_bytes(), b"old image")
        self.assertEqual(elf.read_bytes(), b"old elf")
        self.assertEqual(sorted(p.name for p in directory.iterdir()), ["k.img", "k.img.elf"])

    def test_interrupt_during_the_renames_waits_for_them(self):
        mkimage = load_mkimage()
        directory = self.work / "renames"
        directory.mkdir()
        image, elf = directory / "k.img", directory / "k.img.elf"
        image.write_bytes(b"old image")
        elf.write_bytes(b"old elf")
        replace = os.replace
        written = set()

        def interrupted_replace(src, dst):
            os.kill(os.getpid(), signal.SIGINT)      # a real Ctrl-C, before the first rename
            replace(src, dst)
        with mock.patch.object(mkimage.os, "replace", interrupted_replace):
            with self.assertRaises(KeyboardInterrupt):
                mkimage.write_atomically([(str(elf), b"new elf"), (str(image), b"new image")], written)
        self.assertEqual((image.read_bytes(), elf.read_bytes()), (b"new image", b"new elf"))
        self.assertEqual(written, {str(image), str(elf)})
        self.assertEqual(sorted(p.name for p in directory.iterdir()), ["k.img", "k.img.elf"])

    def test_expect_text_across_reads(self):
        qemu_console = load_tool("qemu_console", TOP / "tools" / "qemu_console.py")
        cases = (  # (serial pieces, semihosting pieces, channel expected or None)
            ([b"boot: ready"], [], "serial console"),
            ([b"bo", b"ot: rea", b"d", b"y"], [], "serial console"),
            ([bytes([c]) for c in b"xxboot: readyxx"], [], "serial console"),
            ([], [b"boot:", b" ready\n"], "semihosting output"),
            ([b"boot: "], [b"ready"], None),        # never across the two outputs
            ([b"boot: read"], [], None),
        )
        for serial, semihosting, where in cases:
            with self.subTest(serial=serial, semihosting=semihosting):
                log = self.work / "semihosting.log"
                log.write_bytes(b"")
                watch = qemu_console.Watcher(expect="boot: ready")
                watch.start(str(log))
                for piece in serial:
                    watch.serial(piece)
                for piece in semihosting:
                    with open(log, "ab") as f:
                        f.write(piece)
                    watch.poll()
                self.assertEqual(watch.where, where)

    def test_live_console_keeps_the_guest_order(self):
        """Serial bytes already in the pipe when the kernel wrote to the
        semihosting output are shown before that output, however many."""
        qemu_runner = load_tool("qemu_runner", TOP / "tools" / "qemu_runner.py")
        qemu_console = sys.modules["qemu_console"]
        for size in (10, 4096, 5000, 60000):
            with self.subTest(size=size):
                log = self.work / "order-semihosting.log"
                log.write_bytes(b"")
                shown = io.BytesIO()
                watch = qemu_console.Watcher(console=True, out=shown)
                watch.start(str(log))
                read_end, write_end = os.pipe()
                serial = b"s" * (size - 1) + b"\n"
                with open(read_end, "rb", buffering=0) as stdout:
                    con = qemu_runner._Console(types.SimpleNamespace(stdout=stdout), 0, watch)
                    os.write(write_end, serial)         # within what the pipe holds
                    log.write_bytes(b"semihosting\n")
                    os.close(write_end)
                    while con.read_watched(0) is not None:
                        pass
                self.assertEqual(shown.getvalue(), serial + b"semihosting\n")
                self.assertEqual(bytes(con.seen), serial)

    def test_every_script_answers_help(self):
        tree = self.work / "help-tree"
        shutil.copytree(TOP / "scripts", tree / "scripts")
        scripts = sorted((tree / "scripts").iterdir())
        self.assertEqual([s.name for s in scripts], ["boot-demo", "build", "setup", "test"])
        for script in scripts:
            for flag in ("--help", "-h"):
                with self.subTest(script=script.name, flag=flag):
                    r = run([script, flag], cwd=tree)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertTrue(r.stdout.startswith("usage: scripts/%s" % script.name), r.stdout)
                    self.assertEqual(r.stderr, "")
        # Nothing was built, unpacked or installed into the copy.
        self.assertEqual([p.name for p in tree.iterdir()], ["scripts"])
        for tool in (lib.MKIMAGE, QEMU_BOOT, TOP / "bench" / "xz-bench"):
            with self.subTest(tool=tool.name):
                r = run([PYTHON, tool, "--help"])
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn("usage: ", r.stdout)


if __name__ == "__main__":
    unittest.main()
