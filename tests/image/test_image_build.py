#!/usr/bin/python3
"""Images built by mkimage from the target build's libraries, one architecture
per run: header page, PE headers (read back with pefile), extension table,
payload and size word, global offset table, run-time areas, code order and
reproducibility.

  test_image_build.py --arch ARCH --target-dir DIR [--xz-unpack TOOL] [unittest options]

Exits 77 (skipped) when DIR holds no target build for ARCH.
"""

import argparse
import lzma
import pathlib
import re
import subprocess
import sys
import tempfile
import unittest

import image_testlib as lib
import pefile

ARCH = None
TARGET_DIR = None
XZ_UNPACK = None

# Unpacked sizes, each with the BSS size its image announces.
KERNELS = (
    (1, 0),
    (4099, 233084),
    (300007, 0xFFFFFFFF),
)
GOT_SYMBOLS = {
    "payload_end", "heap_cursor", "payload_start", "heap_live_count", "crc32_lookup",
    "heap_limit", "halt_with_message", "decomp_output_base", "boot_machine_type", "heap_base",
}


class ImageBuild(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="image-test-")
        work = pathlib.Path(cls.tmp.name)
        cls.images = []
        for index, (size, bss_size) in enumerate(KERNELS):
            kernel_path = work / ("kernel-%d.bin" % index)
            kernel = lib.make_kernel(kernel_path, size, seed=index)
            out = work / ("image-%d" % index)
            result = lib.mkimage("--kernel", kernel_path, "--output", out, "--arch", ARCH,
                                 "--target-dir", TARGET_DIR, "--bss-size", bss_size)
            if result.returncode != 0:
                raise AssertionError("mkimage failed for a %d-byte kernel:\n%s" % (size, result.stderr))
            cls.images.append({
                "kernel": kernel, "kernel_path": kernel_path, "bss_size": bss_size,
                "path": out, "data": out.read_bytes(), "sym": lib.symbols(str(out) + ".elf"),
            })

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_entry_instructions_leave_registers_alone(self):
        for image in self.images:
            with self.subTest(kernel_size=len(image["kernel"])):
                data = image["data"]
                listing = subprocess.run(
                    ["arm-none-eabi-objdump", "-D", "-b", "binary", "-marm", "--stop-address=0x24",
                     str(image["path"])], capture_output=True, text=True, check=True).stdout
                code = [re.sub(r"\s+", " ", m.group(2).split("@")[0]).strip()
                        for m in re.finditer(r"^\s*([0-9a-f]+):\s+[0-9a-f]{8}\s+(.*)$", listing, re.M)]
                self.assertEqual(code, ["eor r5, r5, #315392"] * 2 + ["nop"] * 6 + ["b 0x1000"])
                self.assertEqual(data[0:2], b"MZ")
                # The same word twice, no S bit: r5 ^ 0x4d000 ^ 0x4d000 = r5, flags untouched.
                self.assertEqual(data[0:4], data[4:8])
                self.assertEqual(lib.word(data, 0) & (1 << 20), 0)

    def test_boot_image_header(self):
        for image in self.images:
            with self.subTest(kernel_size=len(image["kernel"])):
                data = image["data"]
                sym = image["sym"]
                self.assertEqual(lib.word(data, 0x24), 0x016F2818)
                self.assertEqual(lib.word(data, 0x28), 0)
                self.assertEqual(lib.word(data, 0x2C), len(data))
                self.assertEqual(data[0x30:0x34], bytes([1, 2, 3, 4]))
                self.assertEqual(lib.word(data, 0x34), 0x45454545)
                self.assertEqual(lib.word(data, 0x38), sym["image_extension_table"].value)
                self.assertEqual(lib.word(data, 0x3C), 0x40)
                self.assertEqual(data[0x40:0x44], b"PE\0\0")
                self.assertEqual(data[0x138:0x140], bytes.fromhex("00f020e3") * 2)
                self.assertEqual(data[0x140:0x1000], bytes(0x1000 - 0x140))

    def test_pe_headers(self):
        for image in self.images:
            with self.subTest(kernel_size=len(image["kernel"])):
                data = image["data"]
                sym = image["sym"]
                pe = pefile.PE(data=data)
                fh, oh = pe.FILE_HEADER, pe.OPTIONAL_HEADER
                text, data_section = pe.sections
                data_start = sym["__data_start"].value
                data_virtual = -(-(sym["__heap_end"].value - data_start) // 0x200) * 0x200
                self.assertEqual((fh.Machine, fh.NumberOfSections, fh.TimeDateStamp, fh.PointerToSymbolTable,
                                  fh.NumberOfSymbols, fh.SizeOfOptionalHeader, fh.Characteristics),
                                 (0x1C2, 2, 0, 0, 0, 0x90, 0x0306))
                self.assertEqual((oh.Magic, oh.MajorLinkerVersion, oh.MinorLinkerVersion), (0x10B, 2, 20))
                self.assertEqual((oh.SizeOfCode, oh.SizeOfInitializedData, oh.SizeOfUninitializedData),
                                 (data_start - 0x1000, data_virtual, 0))
                self.assertEqual(oh.AddressOfEntryPoint, sym["firmware_entry"].value)
                self.assertEqual((oh.BaseOfCode, oh.BaseOfData, oh.ImageBase), (0x1000, data_start, 0))
                self.assertEqual((oh.SectionAlignment, oh.FileAlignment), (0x1000, 0x200))
                self.assertEqual((oh.MajorImageVersion, oh.MinorImageVersion, oh.MajorOperatingSystemVersion,
                                  oh.MajorSubsystemVersion, oh.Reserved1), (3, 0, 0, 0, 0))
                self.assertEqual((oh.SizeOfImage, oh.SizeOfHeaders, oh.CheckSum), (data_start + data_virtual, 0x1000, 0))
                self.assertEqual((oh.Subsystem, oh.DllCharacteristics, oh.LoaderFlags), (10, 0, 0))
                self.assertEqual((oh.SizeOfStackReserve, oh.SizeOfStackCommit, oh.SizeOfHeapReserve,
                                  oh.SizeOfHeapCommit), (0, 0, 0, 0))
                self.assertEqual(oh.NumberOfRvaAndSizes, 6)
                self.assertEqual([(d.VirtualAddress, d.Size) for d in oh.DATA_DIRECTORY], [(0, 0)] * 6)

                self.assertEqual(text.Name, b".text\0\0\0")
                self.assertEqual((text.VirtualAddress, text.Misc_VirtualSize, text.SizeOfRawData,
                                  text.PointerToRawData, text.Characteristics),
                                 (0x1000, data_start - 0x1000, data_start - 0x1000, 0x1000, 0x60000020))
                self.assertEqual(data_section.Name, b".data\0\0\0")
                self.assertEqual((data_section.VirtualAddress, data_section.Misc_VirtualSize,
                                  data_section.SizeOfRawData, data_section.PointerToRawData,
                                  data_section.Characteristics),
                                 (data_start, data_virtual, 0x200, data_start, 0xC0000040))
                for section in pe.sections:
                    self.assertEqual((section.PointerToRelocations, section.PointerToLinenumbers,
                                      section.NumberOfRelocations, section.NumberOfLinenumbers), (0, 0, 0, 0))
                self.assertEqual(oh.SizeOfHeaders, text.VirtualAddress)
                # A firmware load reserves BSS, stack and heap with the image.
                self.assertLess(sym["__heap_end"].value - 1, oh.SizeOfImage)

    def test_extension_table(self):
        for image in self.images:
            with self.subTest(kernel_size=len(image["kernel"])):
                data = image["data"]
                sym = image["sym"]
                table = lib.word(data, 0x38)
                self.assertEqual(lib.word(data, table), 6)
                self.assertEqual(data[table + 4:table + 8], b"KQSZ")
                self.assertEqual(lib.word(data, table + 8), sym["payload_size_word"].value)
                self.assertEqual(lib.word(data, table + 12), image["bss_size"])
                self.assertEqual(lib.word(data, table + 16), 0x8000)
                self.assertEqual(lib.word(data, table + 20), 0x10000)
                self.assertEqual(lib.word(data, table + 24), 0, "table not ended by a zero word")

    def test_payload_and_size_word(self):
        for image in self.images:
            with self.subTest(kernel_size=len(image["kernel"])):
                data = image["data"]
                sym = image["sym"]
                start, size_word, end = (sym[n].value for n in ("payload_start", "payload_size_word", "payload_end"))
                stream = data[start:size_word]
                self.assertEqual(stream[:6], b"\xfd7zXZ\0")
                self.assertEqual(stream[6:8], b"\0\x01", "check type is not CRC-32")
                self.assertEqual(stream[-2:], b"YZ")
                self.assertEqual(lzma.decompress(stream, format=lzma.FORMAT_XZ), image["kernel"])
                block_header = stream[12:12 + (stream[12] + 1) * 4]
                self.assertEqual(block_header[1] & 3, 1, "filter chain is not two filters")
                self.assertEqual(block_header[2:4], b"\x07\x00", "first filter is not the ARM branch converter")
                self.assertEqual(lib.bytewise_u32(data, size_word), len(image["kernel"]))
                self.assertEqual(end, size_word + 4)
                text_end = sym["__text_end"].value
                self.assertEqual(data[end:text_end], bytes(text_end - end))

    def test_xz_unpack_takes_the_kernel_back_out(self):
        if not XZ_UNPACK:
            self.skipTest("no --xz-unpack")
        for image in self.images:
            with self.subTest(kernel_size=len(image["kernel"])):
                out = pathlib.Path(str(image["path"]) + ".kernel")
                r = subprocess.run([XZ_UNPACK, "--from-image", str(image["path"]), str(out)],
                                   capture_output=True, text=True, timeout=120)
                self.assertEqual((r.returncode, r.stderr), (0, ""))
                self.assertEqual(out.read_bytes(), image["kernel"])

    def test_global_offset_table(self):
        expected = GOT_SYMBOLS | ({"__stack_chk_guard"} if ARCH != "armv4" else set())
        for image in self.images:
            with self.subTest(kernel_size=len(image["kernel"])):
                data = image["data"]
                sym = image["sym"]
                names_at = {}
                for name, symbol in sym.items():
                    names_at.setdefault(symbol.value, set()).add(name)
                got_start, got_end = sym["__got_start"].value, sym["__got_end"].value
                self.assertEqual(got_start, sym["__data_start"].value)
                slots = [lib.word(data, at) for at in range(got_start, got_end, 4)]
                names = [names_at.get(value, set()) & expected for value in slots]
                self.assertTrue(all(len(n) == 1 for n in names),
                                "slots that hold no expected symbol: %s" % [hex(v) for v, n in zip(slots, names) if not n])
                self.assertEqual(sorted(n.pop() for n in names), sorted(expected))

    def test_run_time_areas(self):
        for image in self.images:
            with self.subTest(kernel_size=len(image["kernel"])):
                data = image["data"]
                sym = image["sym"]
                value = lambda name: sym[name].value
                self.assertEqual(value("__data_start") % 0x1000, 0)
                self.assertEqual(value("__loaded_end"), value("__data_start") + 0x200)
                self.assertEqual(value("__loaded_end"), len(data))
                self.assertEqual(value("__bss_start"), len(data))
                self.assertEqual(value("__stack_top"), value("__bss_end") + 0x1000)
                self.assertEqual(value("__heap_end"), value("__stack_top") + 0x10000)
                for name in ("crc32_lookup", "heap_base", "heap_limit", "heap_cursor", "heap_live_count",
                             "decomp_output_base", "boot_machine_type"):
                    self.assertTrue(value("__bss_start") <= value(name) < value("__bss_end"), name)
                # Nothing else lives in BSS: the UEFI stub runs before it is
                # cleared, so its variables are in the data page, with their
                # initial values in the file.
                in_bss = {n for n, s in sym.items() if s.kind == "OBJECT"
                          and value("__bss_start") <= s.value < value("__bss_end")}
                self.assertEqual(in_bss, {"crc32_lookup", "heap_base", "heap_limit", "heap_cursor",
                                          "heap_live_count", "decomp_output_base", "boot_machine_type"})
                if "firmware_systab" in sym:
                    for name in ("firmware_systab", "log_threshold", "skip_virtual_map", "cpu_mode_slot"):
                        self.assertTrue(value("__got_end") <= value(name) < value("__loaded_end"), name)
                    self.assertEqual(lib.word(data, value("log_threshold")), 7)
                    self.assertEqual(lib.word(data, value("firmware_systab")), 0)

    def test_code_and_read_only_data_order(self):
        for image in self.images:
            with self.subTest(kernel_size=len(image["kernel"])):
                sym = image["sym"]
                value = lambda name: sym[name].value
                self.assertEqual(value("boot_start"), 0x1000)
                routines = {n: s for n, s in sym.items() if s.kind == "FUNC" and s.value >= 0x1000}
                # Only the first stretch of the start-up path lies below relocation_restart.
                below = sorted(n for n, s in routines.items()
                               if s.value < value("relocation_restart") and s.bind == "GLOBAL")
                self.assertEqual(below, ["boot_start", "pick_output_address"])
                # Read-only data starts with the table, directly after the last routine.
                table = value("image_extension_table")
                code_end = max(s.value + s.size for s in routines.values())
                self.assertEqual(table, (code_end + 3) & ~3)
                self.assertLess(table, value("payload_start"))

    def test_stretch_that_runs_while_caches_go_off(self):
        # Dispatcher and table first, then the disable and clean routines, the
        # kernel's HYP vectors, the launch, and the UEFI hand-off entry last,
        # which cleans [cpu_cache_dispatch, uefi_handoff_end) as one range.
        sym = self.images[0]["sym"]
        value = lambda name: sym[name].value
        start, end = value("cpu_cache_dispatch"), value("uefi_handoff_end")
        inside = sorted((s.value, n) for n, s in sym.items()
                        if s.kind in ("FUNC", "OBJECT") and start <= s.value < end)
        names = [n for _, n in inside]
        self.assertEqual(names[:2], ["cpu_cache_dispatch", "cpu_cache_ops_table"])
        self.assertEqual(names[-4:], ["kernel_entry_hyp_vectors", "launch_kernel_image",
                                      "hyp_mmu_off_and_launch", "uefi_handoff_entry"])
        middle = set(names[2:-4])
        self.assertTrue({"caches_disable", "caches_clean_range", "cpu_caches_off_v7",
                         "cpu_cache_flush_v7"} <= middle, middle)
        for name in middle - {"caches_disable", "caches_clean_range"}:
            self.assertTrue(name.startswith(("cpu_caches_off_", "cpu_cache_flush_")), name)
        self.assertEqual(value("uefi_handoff_entry") + sym["uefi_handoff_entry"].size, end)
        # Nothing of the stretch lies outside it.
        for name in ("caches_enable", "cpu_caches_on_v7", "fix_got_and_zero_bss", "hyp_stub_setup"):
            self.assertFalse(start <= value(name) < end, name)

    def test_same_inputs_give_identical_files(self):
        image = self.images[1]
        with tempfile.TemporaryDirectory(prefix="image-again-") as other:
            again = pathlib.Path(other) / "a-different-name.img"
            data = lib.build_image(self, image["kernel_path"], again, "--arch", ARCH, "--target-dir", TARGET_DIR,
                                   "--bss-size", image["bss_size"])
            self.assertEqual(data, image["data"])
            self.assertEqual(pathlib.Path(str(again) + ".elf").read_bytes(),
                             pathlib.Path(str(image["path"]) + ".elf").read_bytes())
            self.assertNotIn(b"image-test-", data)
            self.assertNotIn(b"mkimage-", data)


def main():
    global ARCH, TARGET_DIR, XZ_UNPACK
    parser = argparse.ArgumentParser()
    parser.add_argument("--arch", required=True, choices=("armv7-a", "armv5te", "armv4"))
    parser.add_argument("--target-dir", required=True)
    parser.add_argument("--xz-unpack")
    args, rest = parser.parse_known_args()
    ARCH, TARGET_DIR, XZ_UNPACK = args.arch, args.target_dir, args.xz_unpack
    target = pathlib.Path(TARGET_DIR)
    for needed in (target / "kovra-target.env", target / ("libkovra-%s.a" % ARCH)):
        if not needed.is_file():
            print("skipped: no target build (%s missing)" % needed)
            return lib.SKIP
    program = unittest.main(argv=[sys.argv[0]] + rest, exit=False)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
