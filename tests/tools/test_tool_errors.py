#!/usr/bin/python3
"""The tools' error cases and warnings, each with its one line and exit
status: mkimage against stand-in libraries (no target build needed),
qemu-boot up to the point where QEMU would start, and the scripts run from a
copy of the tree that setup has not prepared.
"""

import os
import pathlib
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
             [PYTHON, QEMU_BOOT, self.v7_image, "--machine", "versatilepb", "--print-command"], 0,
             "warning: %s is built for ARMv7, core arm926 is ARMv5TEJ: it cannot run there"
             " (build the image with --arch armv5te)" % self.v7_image),
            ("qemu-boot: armv7-a image, ARMv4 core given with properties",
             [PYTHON, QEMU_BOOT, self.v7_image, "--machine", "versatilepb", "--cpu", "sa1100,midr=0x4401a11b",
              "--print-command"], 0, "core sa1100 is ARMv4: it cannot run there (build the image with --arch armv4)"),
            ("qemu-boot: armv7-a image, M-profile core",
             [PYTHON, QEMU_BOOT, self.v7_image, "--cpu", "cortex-m3", "--print-command"], 0,
             "core cortex-m3 runs no A32 code"),
            ("qemu-boot: armv4 image, ARMv5 core",
             [PYTHON, QEMU_BOOT, self.v4_image, "--machine", "versatilepb", "--print-command"], 0, None),
            ("qemu-boot: armv7-a image, ARMv7 core",
             [PYTHON, QEMU_BOOT, self.v7_image, "--print-command"], 0, None),
            ("qemu-boot: empty --expect", [PYTHON, QEMU_BOOT, self.v7_image, "--expect", ""], 2,
             "--expect needs a non-empty TEXT"),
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
