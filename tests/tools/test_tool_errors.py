#!/usr/bin/python3
"""The tools' error cases and warnings, each with its one line and exit
status: mkimage against stand-in libraries (no target build needed),
qemu-boot up to the point where QEMU would start, and the scripts run from a
copy of the tree that setup has not prepared.
"""

import io
import os
import pathlib
import re
import shutil
import stat
import subprocess
import sys
import tempfile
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
             0, "warning: %s is an ELF file, not a raw binary" % self.elf_kernel),
            ("mkimage: already-wrapped input",
             mk + ["--kernel", self.v4_image, "--output", self.work / "w.img"] + v4_args,
             0, "warning: %s is already a boot image" % self.v4_image),
            ("mkimage: raw input", mk + ["--kernel", k, "--output", self.work / "r.img"] + v4_args, 0, None),
            ("mkimage: python3 without the PE module",
             [PYTHON, "-S", lib.MKIMAGE, "--kernel", k, "--output", self.work / "s.img"] + v4_args,
             1, "the Python module pefile is missing"),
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
        for what, command, status, words in cases:
            with self.subTest(what):
                before = k.read_bytes()
                r = run(command)
                self.assertEqual(r.returncode, status, r.stderr)
                if words is None:
                    self.assertEqual(r.stderr, "")
                else:
                    self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
                    self.assertIn(words, r.stderr)
                self.assertEqual(k.read_bytes(), before)
        self.assertFalse((self.work / "s.img").exists())
        self.assertFalse(pathlib.Path(str(self.work) + ".elf").exists())
        self.assertFalse((self.scripts_tree / "build").exists())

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
        for kernel in (self.elf_kernel, self.v4_image):
            with self.subTest(kernel.name):
                out = self.work / (kernel.name + ".wrapped")
                lib.build_image(self, kernel, out, "--arch", "armv4", "--target-dir", self.v4)
                self.assertTrue(pathlib.Path(str(out) + ".elf").exists())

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
                if warned:
                    self.assertIn("needs 0x%x bytes" % (size + bss), lines[0])

    def test_summary_figures(self):
        r = self.mkimage(self.kernel_path, self.work / "sum.img", "--bss-size", 0x1000)
        self.assertEqual(r.returncode, 0, r.stderr)
        sym = lib.symbols(str(self.work / "sum.img") + ".elf")
        end = 0x8000 + len(self.kernel)
        copy_start = (end + 0x900) & ~0xFF
        copy_end = copy_start + sym["__heap_end"].value - (sym["relocation_restart"].value & ~0x1F) + 0x1F
        lines = r.stdout.splitlines()
        self.assertIn("  kernel       RAM start + 0x8000 to + 0x%x: %d bytes unpacked + 4096 bytes BSS"
                      % (end + 0x1000, len(self.kernel)), lines)
        self.assertIn("  self-copy    RAM start + 0x%x to + 0x%x, when the image lies where the kernel goes"
                      % (copy_start, copy_end), lines)
        least = max(end + 0x1000, copy_end)
        self.assertIn("  least RAM    %d MiB (0x%x bytes from the RAM start) on the plain road"
                      % (-(-least // (1 << 20)), least), lines)

    def test_failed_build_keeps_the_old_output(self):
        broken = fixture_target(self.work / "undefined", "armv4", "RODATA_PAD=0", "UNDEFINED")
        out = self.work / "kept.img"
        out.write_bytes(b"old image")
        pathlib.Path(str(out) + ".elf").write_bytes(b"old elf")
        r = lib.mkimage("--kernel", self.kernel_path, "--output", out, "--arch", "armv4", "--target-dir", broken)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(out.read_bytes(), b"old image")
        self.assertEqual(pathlib.Path(str(out) + ".elf").read_bytes(), b"old elf")

    def test_output_replaced_whole(self):
        directory = self.work / "replaced"
        directory.mkdir()
        out = directory / "k.img"
        out.write_bytes(b"old image")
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
