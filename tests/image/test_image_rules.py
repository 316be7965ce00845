#!/usr/bin/python3
"""mkimage against stand-in libraries (fixture_lib.S), so that it runs without
the target build and can reach layouts and faults the real libraries do not
show: payload_size_word at every alignment, broken layout rules in a linked
image, link faults, and the tool's input and usage errors.
"""

import os
import pathlib
import struct
import subprocess
import tempfile
import unittest

import image_testlib as lib
import kovra_elf
import kovra_image

FIXTURE = pathlib.Path(__file__).resolve().parent / "fixture_lib.S"
LIBGCC = subprocess.run(["arm-none-eabi-gcc", "-marm", "-print-libgcc-file-name"],
                        capture_output=True, text=True, check=True).stdout.strip()


def fixture_target(directory, arch, *defines):
    """A target directory whose libkovra-ARCH.a is the fixture, assembled with defines."""
    directory = pathlib.Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    obj = directory / "fixture.o"
    subprocess.run(["arm-none-eabi-gcc", "-march=" + arch, "-marm", "-c", str(FIXTURE), "-o", str(obj)]
                   + ["-D" + d for d in defines], check=True)
    library = directory / ("libkovra-%s.a" % arch)
    library.unlink(missing_ok=True)
    subprocess.run(["arm-none-eabi-ar", "rcs", str(library), str(obj)], check=True)
    subprocess.run(["arm-none-eabi-ar", "rcs", str(directory / "libfdt.a")], check=True)  # empty archive
    (directory / "kovra-target.env").write_text(
        "KOVRA_LIBGCC=%s\nKOVRA_LIBFDT=%s\nKOVRA_LIBDIR=%s\n" % (LIBGCC, directory / "libfdt.a", directory))
    return directory


class Fixture(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="image-rules-")
        cls.work = pathlib.Path(cls.tmp.name)
        cls.kernel_path = cls.work / "kernel.bin"
        cls.kernel = lib.make_kernel(cls.kernel_path, 10007, seed=7)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()


class SizeWordAlignment(Fixture):
    def test_size_word_at_every_alignment(self):
        # An .xz stream is always a multiple of 4 bytes long, so only the
        # read-only data in front of the payload moves the size word.
        cases = (  # (arch, read-only padding, BSS size announced)
            ("armv4", 0, 0), ("armv4", 1, 1), ("armv4", 2, 233084), ("armv4", 3, 0xFFFFFFFF),
            ("armv7-a", 1, 0x1000),
        )
        alignments = set()
        for arch, pad, bss_size in cases:
            with self.subTest(arch=arch, pad=pad):
                target = fixture_target(self.work / ("pad%d-%s" % (pad, arch)), arch, "RODATA_PAD=%d" % pad)
                out = target / "image"
                data = lib.build_image(self, self.kernel_path, out, "--arch", arch, "--target-dir", target,
                                       "--bss-size", bss_size)
                sym = lib.symbols(str(out) + ".elf")
                size_word = sym["payload_size_word"].value
                alignments.add(size_word % 4)
                self.assertEqual(lib.bytewise_u32(data, size_word), len(self.kernel))
                table = lib.word(data, 0x38)
                self.assertEqual(lib.word(data, table + 8), size_word)
                self.assertEqual(lib.word(data, table + 12), bss_size)
                self.assertEqual(sym["payload_start"].value, table + 28 + pad)
        self.assertEqual(alignments, {0, 1, 2, 3})


class BrokenRules(Fixture):
    """check_image on a sound image with one rule broken at a time."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        target = fixture_target(cls.work / "good", "armv4", "RODATA_PAD=2")
        out = target / "image"
        result = lib.mkimage("--kernel", cls.kernel_path, "--output", out, "--arch", "armv4",
                             "--target-dir", target)
        assert result.returncode == 0, result.stderr
        cls.image = out.read_bytes()
        cls.elf = kovra_elf.Elf((target / "image.elf").read_bytes())
        sym = cls.elf.symbols
        cls.stream = cls.image[sym["payload_start"]:sym["payload_size_word"]]

    def problems(self, image):
        return kovra_image.check_image(image, self.elf, self.stream, len(self.kernel), 0, with_fdt=False)

    def test_sound_image_passes(self):
        self.assertEqual(self.problems(self.image), [])

    def test_each_broken_rule_is_reported(self):
        sym = self.elf.symbols

        def put_word(offset, value):
            return lambda image: struct.pack_into("<I", image, offset, value)

        def add_word(offset, delta):
            return lambda image: struct.pack_into("<I", image, offset,
                                                  struct.unpack_from("<I", image, offset)[0] + delta)

        def put_bytes(offset, data):
            def change(image):
                image[offset:offset + len(data)] = data
            return change

        cases = (  # (what, change to the image, words expected in a reported problem)
            ("MZ signature", put_bytes(0, b"XZ"), "entry instruction 1"),
            ("second instruction differs", put_word(4, 0xE1A00000), "entry instruction 2"),
            ("a no-op replaced", put_word(0x14, 0xE3A05000), "no-op 4"),
            ("branch misses 0x1000", put_word(0x20, 0xEA0003F7), "no branch to 0x1000"),
            ("branch made conditional", put_word(0x20, 0x0A0003F6), "no branch to 0x1000"),
            ("boot-image magic", add_word(0x24, 1), "boot-image magic"),
            ("image end word", add_word(0x2C, 0x200), "header 0x2c"),
            ("byte-order probe swapped", put_bytes(0x30, bytes([4, 3, 2, 1])), "byte-order probe"),
            ("extension-table offset", add_word(0x38, 4), "header 0x38"),
            ("PE offset", put_word(0x3C, 0x80), "PE header offset"),
            ("machine type", put_bytes(0x44, b"\xc0\x01"), "COFF Machine"),
            ("timestamp", put_word(0x48, 0x5F000000), "TimeDateStamp"),
            ("entry point", add_word(0x68, 4), "AddressOfEntryPoint"),
            ("image too small for the heap", add_word(0x90, -0x1000), "SizeOfImage"),
            ("subsystem", put_bytes(0x9C, b"\x0b\x00"), "Subsystem"),
            ("a relocation directory", put_word(0xB8 + 5 * 8, 0x2000), "data directories"),
            (".data raw pointer != RVA", add_word(0x124, 0x200), "PointerToRawData"),
            ("NOPs at 0x138", put_word(0x13C, 0), "NOPs at 0x138"),
            ("header page fill", put_bytes(0x800, b"\x01"), "not zero from 0x140"),
            ("extension-table magic", put_bytes(sym["image_extension_table"] + 4, b"KQSY"), "extension table"),
            ("extension-table end word", put_word(sym["image_extension_table"] + 24, 1), "extension table"),
            ("payload byte", put_bytes(sym["payload_start"] + 100, b"\0\0"), "not the .xz stream"),
            ("size word", put_bytes(sym["payload_size_word"] + 1, b"\xff"), "payload_size_word holds"),
            ("fill after the payload", put_bytes(sym["payload_end"] + 3, b"\x01"), "zero-filled"),
            ("GOT slot", add_word(sym["__got_start"] + 8, 4), "GOT slot"),
            ("GOT slot duplicated", lambda image: image.__setitem__(
                slice(sym["__got_start"] + 4, sym["__got_start"] + 8),
                image[sym["__got_start"]:sym["__got_start"] + 4]), "twice"),
        )
        for what, change, words in cases:
            with self.subTest(what):
                image = bytearray(self.image)
                change(image)
                problems = self.problems(bytes(image))
                self.assertTrue(any(words in p for p in problems), "%r not in %r" % (words, problems))

    def test_truncated_file(self):
        problems = self.problems(self.image[:-0x200])
        self.assertTrue(any("header 0x2c" in p for p in problems), problems)
        self.assertTrue(any("file is" in p for p in problems), problems)


class StackTop(Fixture):
    def test_stack_top_is_8_byte_aligned_whatever_bss_holds(self):
        for switches, bss_low_bits in (((), 0), (("ODD_BSS",), 4)):
            with self.subTest(switches=switches):
                target = fixture_target(self.work / ("stack%d" % bss_low_bits), "armv4", "RODATA_PAD=0",
                                        *switches)
                out = target / "image"
                result = lib.mkimage("--kernel", self.kernel_path, "--output", out, "--arch", "armv4",
                                     "--target-dir", target)
                self.assertEqual(result.returncode, 0, result.stderr)
                image = out.read_bytes()
                elf = kovra_elf.Elf((target / "image.elf").read_bytes())
                sym = elf.symbols
                self.assertEqual(sym["__bss_end"] % 8, bss_low_bits)
                self.assertEqual(sym["__stack_top"] % 8, 0)
                self.assertEqual(sym["__stack_top"], sym["__bss_end"] + 0x1000 + (8 - bss_low_bits) % 8)
                self.assertEqual(sym["__heap_end"], sym["__stack_top"] + 0x10000)
                stream = image[sym["payload_start"]:sym["payload_size_word"]]

                def problems(elf):
                    return kovra_image.check_image(image, elf, stream, len(self.kernel), 0, with_fdt=False)

                self.assertEqual(problems(elf), [])
                # A stack top 4 bytes off its alignment is reported.
                elf.symbols = dict(sym, __stack_top=sym["__stack_top"] + 4, __heap_end=sym["__heap_end"] + 4)
                self.assertTrue(any("stack top" in p for p in problems(elf)), problems(elf))


class LinkFaults(Fixture):
    def test_faults_stop_the_build(self):
        cases = (  # (fixture switch, words of the message)
            ("EXTRA_GOT", "fixture_extra_word), no expected symbol"),
            ("BIG_DATA", ".data does not fit its 0x200-byte file part"),
            ("UNDEFINED", "link failed: undefined symbols: fixture_missing_routine"),
        )
        for switch, words in cases:
            with self.subTest(switch):
                target = fixture_target(self.work / switch, "armv4", "RODATA_PAD=0", switch)
                out = target / "image"
                result = lib.mkimage("--kernel", self.kernel_path, "--output", out, "--arch", "armv4",
                                     "--target-dir", target)
                self.assertEqual(result.returncode, 1)
                self.assertIn(words, result.stderr)
                self.assertFalse(out.exists())
                self.assertFalse(pathlib.Path(str(out) + ".elf").exists())


class ToolErrors(Fixture):
    def test_input_errors_give_one_line(self):
        target = fixture_target(self.work / "errors", "armv4", "RODATA_PAD=0")
        empty = self.work / "empty.bin"
        empty.write_bytes(b"")
        huge = self.work / "huge.bin"   # sparse: takes no disk space
        with open(huge, "wb") as f:
            f.truncate(1 << 32)
        no_library = self.work / "no-library"
        no_library.mkdir()
        (no_library / "kovra-target.env").write_text(
            "KOVRA_LIBGCC=%s\nKOVRA_LIBFDT=x\nKOVRA_LIBDIR=%s\n" % (LIBGCC, no_library))
        cases = (  # (kernel, target directory, words of the message)
            (self.work / "missing.bin", target, "kernel file not found"),
            (empty, target, "kernel file is empty"),
            (huge, target, "kernel too large"),
            (self.work, target, "kernel is not a regular file"),
            (self.kernel_path, self.work / "nowhere", "target build not found"),
            (self.kernel_path, no_library, "target build incomplete"),
        )
        for kernel, target_dir, words in cases:
            with self.subTest(words):
                out = self.work / "error.img"
                result = lib.mkimage("--kernel", kernel, "--output", out, "--arch", "armv4",
                                     "--target-dir", target_dir)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                self.assertTrue(result.stderr.startswith("mkimage: "), result.stderr)
                self.assertIn(words, result.stderr)
                self.assertFalse(out.exists())
        os.unlink(huge)

    def test_usage_errors(self):
        k = self.kernel_path
        cases = (
            ("--output", "x"),
            ("--kernel", k),
            ("--kernel", k, "--output", "x", "--arch", "armv6"),
            ("--kernel", k, "--output", "x", "--bss-size", "-1"),
            ("--kernel", k, "--output", "x", "--bss-size", "0x100000000"),
            ("--kernel", k, "--output", "x", "--bss-size", "lots"),
            ("--kernel", k, "--output", "x", "--unknown"),
        )
        for args in cases:
            with self.subTest(args=args[2:] or args):
                result = lib.mkimage(*args)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn("usage: mkimage", result.stderr)


class UefiRoom(Fixture):
    def test_warning_when_the_kernel_cannot_fit_the_uefi_region(self):
        # The UEFI road keeps 32 MiB less 0x5000 bytes for the unpacked kernel
        # and its BSS; mkimage still builds a larger one (the plain road can
        # boot it) but says it cannot boot on the UEFI road.
        target = fixture_target(self.work / "room", "armv4", "RODATA_PAD=0")
        room = 0x2000000 - 0x5000
        for bss, warned in ((room - len(self.kernel), False), (room - len(self.kernel) + 1, True)):
            with self.subTest(bss=bss):
                out = self.work / "room.img"
                result = lib.mkimage("--kernel", self.kernel_path, "--output", out, "--arch", "armv4",
                                     "--target-dir", target, "--bss-size", bss)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual("cannot boot on the UEFI road" in result.stdout, warned, result.stdout)
                self.assertIn("code and read-only data before the payload", result.stdout)


if __name__ == "__main__":
    unittest.main()
