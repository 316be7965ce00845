#!/usr/bin/python3
"""qemu-boot --expect and --console with a kernel of the tests' own
(serial_kernel.S) wrapped by mkimage with the target build's libraries, on
the plain road (class Watch) and on both roads with both loaders and both
firmwares, --append reaching /chosen bootargs (class Roads); and the device
tree that the warning of qemu-boot says the kernel reaches (class Tree).

Usage: test_qemu_watch.py --target-dir DIR [CLASS...]   (exit 77 when that build is missing)
"""

import argparse
import os
import pathlib
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.dont_write_bytecode = True
TOP = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(TOP / "tests" / "image"))
import image_testlib as lib  # noqa: E402

PYTHON = "/usr/bin/python3"
QEMU_BOOT = TOP / "tools" / "qemu-boot"
SERIAL_KERNEL = TOP / "tests" / "tools" / "serial_kernel.S"
TARGET_DIR = None
SERIAL_LINE = "serial line from the tests' kernel"
SEMIHOSTING_LINE = "semihosting line from the tests' kernel"
# Long enough never to be reached when a test passes.
LONG = "60"


def build_kernel(work, name, *defines, mkimage_args=()):
    obj = work / (name + ".o")
    raw = work / (name + ".bin")
    subprocess.run(["arm-none-eabi-gcc", "-march=armv7-a", "-marm", "-c", str(SERIAL_KERNEL), "-o", str(obj),
                    '-DMESSAGE="%s\\r\\n"' % SERIAL_LINE] + ["-D" + d for d in defines], check=True)
    subprocess.run(["arm-none-eabi-objcopy", "-O", "binary", str(obj), str(raw)], check=True)
    image = work / (name + ".img")
    r = lib.mkimage("--kernel", raw, "--output", image, "--target-dir", TARGET_DIR, *mkimage_args)
    assert r.returncode == 0, r.stderr
    return image


def qemu_boot(*args, limit=120):
    return subprocess.run([PYTHON, str(QEMU_BOOT)] + [str(a) for a in args],
                          capture_output=True, text=True, timeout=limit)


def interrupt_live_console(test, image, options=(), env=None, after=None):
    """Boots IMAGE with --console, waits for the kernel's serial line while
    the guest still runs, then ^C: status 130. after() runs before the
    emulator is killed, if it is still there."""
    proc = subprocess.Popen([PYTHON, str(QEMU_BOOT), str(image), "--console", "--timeout", LONG] + list(options),
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, start_new_session=True, env=env)
    try:
        seen = []
        for line in proc.stdout:
            seen.append(line)
            if SERIAL_LINE in line:
                break
        test.assertIn(SERIAL_LINE, "".join(seen))
        test.assertIsNone(proc.poll())
        os.killpg(proc.pid, signal.SIGINT)
        test.assertEqual(proc.wait(timeout=30), 130)
        if after:
            after()
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
        proc.stdout.close()
        proc.stderr.close()


class Watch(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="qemu-watch-")
        work = pathlib.Path(cls.tmp.name)
        cls.waits = build_kernel(work, "waits")
        cls.exits = build_kernel(work, "exits", "EXIT_QEMU",
                                 'SEMIHOSTING_MESSAGE="%s\\n"' % SEMIHOSTING_LINE)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_expect(self):
        cases = (  # (what, image, options, exit status, words on stdout or stderr)
            ("on the serial console of a kernel that never ends", self.waits,
             ["--expect", "line from the tests", "--timeout", LONG], 0,
             "'line from the tests' appeared on the serial console"),
            ("on the semihosting output", self.exits, ["--expect", SEMIHOSTING_LINE, "--timeout", LONG], 0,
             "appeared on the semihosting output"),
            ("through U-Boot", self.waits, ["--loader", "uboot", "--expect", SERIAL_LINE, "--timeout", LONG], 0,
             "appeared on the serial console"),
            ("absent, the kernel never ends", self.waits, ["--expect", "absent", "--timeout", "3"], 124,
             "timed out after 3 s without 'absent'"),
            ("absent, the kernel ends QEMU", self.exits, ["--expect", "absent", "--timeout", LONG], 3,
             "QEMU exited with 0 before 'absent' appeared"),
        )
        for what, image, options, status, words in cases:
            with self.subTest(what):
                # Well short of the 60 s --timeout: the text must end the boot.
                r = qemu_boot(image, *options, limit=45)
                self.assertEqual(r.returncode, status, r.stdout + r.stderr)
                self.assertIn(words, r.stdout + r.stderr)
                if status:
                    self.assertIn(SERIAL_LINE, r.stderr)    # what the console showed

    def test_console_until_the_guest_exits(self):
        r = qemu_boot(self.exits, "--console", "--timeout", LONG)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(SERIAL_LINE + "\n", r.stdout)
        self.assertIn(SEMIHOSTING_LINE + "\n", r.stdout)

    def test_console_is_live(self):
        """The line shows while the guest still runs; ^C then ends the boot."""
        interrupt_live_console(self, self.waits)


ROADS = (  # (name, options, a line of the firmware's or the stub's that a live console shows)
    ("plain road, QEMU's loader", [], None),
    ("plain road, U-Boot bootz", ["--loader", "uboot"], "=> bootz "),
    ("UEFI road, AAVMF32", ["--road", "uefi"], "EFI stub: Booting Kovra Kernel..."),
    ("UEFI road, U-Boot bootefi", ["--road", "uefi", "--firmware", "uboot"], "EFI stub: Exiting boot services..."),
)
BOOTARGS = "root=/dev/vda console=ttyAMA0 kovra.test=1"
NO_REPORT_HINT = ("qemu-boot: without --console or --expect qemu-boot waits for the bundled test kernel's report;"
                  " for a kernel of your own use --console or --expect TEXT")


class Roads(unittest.TestCase):
    """The tests' kernel on every road: what --console shows, what --expect
    finds, the command line it gets with --append, and the statuses."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="qemu-roads-")
        work = pathlib.Path(cls.tmp.name)
        cls.waits = build_kernel(work, "waits", "PRINT_BOOTARGS")
        cls.exits = build_kernel(work, "exits", "EXIT_QEMU", "PRINT_BOOTARGS",
                                 'SEMIHOSTING_MESSAGE="%s\\n"' % SEMIHOSTING_LINE)
        # More than the UEFI stub keeps for a kernel: it refuses it.
        cls.too_large = build_kernel(work, "too_large", "EXIT_QEMU", mkimage_args=["--bss-size", "0x2000000"])

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_expect_the_command_line(self):
        for road, options, _ in ROADS:
            with self.subTest(road):
                r = qemu_boot(self.waits, *options, "--append", BOOTARGS, "--expect", "bootargs=[%s]" % BOOTARGS,
                              "--timeout", LONG, limit=50)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertIn("appeared on the serial console", r.stdout)

    def test_console_until_the_guest_exits(self):
        for road, options, firmware_line in ROADS:
            with self.subTest(road):
                r = qemu_boot(self.exits, *options, "--console", "--timeout", LONG, limit=50)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                out = r.stdout.replace("\r\n", "\n")
                for line in (SERIAL_LINE, "bootargs: none", SEMIHOSTING_LINE, firmware_line):
                    if line:
                        self.assertIn(line, out)
                self.assertLess(out.index(SERIAL_LINE), out.index(SEMIHOSTING_LINE))
                if firmware_line:
                    self.assertLess(out.index(firmware_line), out.index(SERIAL_LINE))

    def test_statuses(self):
        for road, options, _ in ROADS:
            cases = (  # (what, image, options, exit status, the line on standard error)
                ("absent, the kernel never ends", self.waits, ["--expect", "absent", "--timeout", "8"], 124,
                 "qemu-boot: timed out after 8 s without 'absent'"),
                ("absent, the kernel ends QEMU", self.exits, ["--expect", "absent", "--timeout", LONG], 3,
                 "qemu-boot: QEMU exited with 0 before 'absent' appeared"),
                ("neither --console nor --expect", self.exits, ["--timeout", LONG], 3, NO_REPORT_HINT),
            )
            for what, image, more, status, line in cases:
                with self.subTest(road=road, case=what):
                    r = qemu_boot(image, *options, *more, limit=50)
                    self.assertEqual(r.returncode, status, r.stdout + r.stderr)
                    self.assertIn(line + "\n", r.stderr)
                    self.assertIn(SERIAL_LINE, r.stderr)    # what the console showed

    def test_image_returned_to_the_firmware(self):
        for firmware in ("edk2", "uboot"):
            with self.subTest(firmware):
                r = qemu_boot(self.too_large, "--road", "uefi", "--firmware", firmware, "--expect", SERIAL_LINE,
                              "--timeout", LONG, limit=50)
                self.assertEqual(r.returncode, 4, r.stdout + r.stderr)
                self.assertIn("qemu-boot: the image returned to the firmware", r.stderr)
                self.assertIn("before %r appeared" % SERIAL_LINE, r.stderr)
                self.assertIn("EFI stub: ERROR: Failed to relocate kernel", r.stderr)

    def test_console_is_live(self):
        """The kernel's line shows while the guest still runs; ^C then ends
        the boot and leaves no emulator behind (the runner's files, and so
        every command line it starts, lie under TMPDIR)."""
        for road, options, _ in ROADS:
            with self.subTest(road), tempfile.TemporaryDirectory(prefix="qemu-live-") as tmpdir:
                interrupt_live_console(self, self.waits, options, env=dict(os.environ, TMPDIR=tmpdir),
                                       after=lambda: self.assertEqual(commands_under(tmpdir), []))

    def test_keys_reach_the_stub(self):
        """A key typed at the live console ends the stub's 10 s wait after
        its mode list (AAVMF32: U-Boot offers ramfb no graphics output)."""
        for firmware in ("edk2",):
            with self.subTest(firmware):
                proc = subprocess.Popen([PYTHON, str(QEMU_BOOT), str(self.exits), "--road", "uefi", "--firmware",
                                         firmware, "--display", "--append", "video=efifb:list", "--console",
                                         "--timeout", LONG], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, start_new_session=True)
                try:
                    seen = bytearray()
                    while b"Press any key to continue" not in seen:
                        chunk = proc.stdout.read1(4096)
                        self.assertTrue(chunk, seen.decode(errors="replace"))
                        seen += chunk
                    asked = time.monotonic()
                    proc.stdin.write(b"\r")
                    proc.stdin.flush()
                    rest, _ = proc.communicate(timeout=50)
                    self.assertIn(SERIAL_LINE.encode(), rest)
                    self.assertLess(time.monotonic() - asked, 7, "the stub waited out its 10 s")
                    self.assertEqual(proc.returncode, 0)
                finally:
                    if proc.poll() is None:
                        os.killpg(proc.pid, signal.SIGKILL)
                        proc.wait()


def commands_under(directory):
    """Command lines of running processes that name DIRECTORY."""
    found = []
    for entry in pathlib.Path("/proc").iterdir():
        try:
            words = (entry / "cmdline").read_bytes().split(b"\0")
        except OSError:
            continue
        if any(directory.encode() in w for w in words):
            found.append(b" ".join(words).decode(errors="replace"))
    return found


class Tree(unittest.TestCase):
    """The bundled test kernel on virt with just enough RAM for the image:
    where qemu-boot warns that the kernel reaches QEMU's device tree the
    kernel gets a wiped tree, and with the RAM the warning asks for an
    intact one."""

    def test_warning_matches_the_boot(self):
        with tempfile.TemporaryDirectory(prefix="qemu-tree-") as tmp:
            image = pathlib.Path(tmp) / "ktest.img"
            r = lib.mkimage("--kernel", pathlib.Path(TARGET_DIR) / "test-kernel.bin", "--output", image,
                            "--target-dir", TARGET_DIR)
            self.assertEqual(r.returncode, 0, r.stderr)
            least = int(next(l for l in r.stdout.splitlines() if "least RAM" in l).split("(0x")[1].split()[0], 16)
            enough = -(-2 * least // (1 << 20))         # MiB: the tree at half the RAM lies past the image
            warned = qemu_boot(image, "--memory", "%dM" % (enough - 1), "--timeout", LONG)
            self.assertIn("qemu-boot: warning: the kernel and the image's copy of itself reach RAM start + 0x%x"
                          % least, warned.stderr)
            self.assertIn("give --memory %dM or more" % enough, warned.stderr)
            self.assertIn("boot parameters: not a device tree", warned.stdout)
            intact = qemu_boot(image, "--memory", "%dM" % enough, "--timeout", LONG)
            self.assertEqual(intact.returncode, 0, intact.stdout + intact.stderr)
            self.assertEqual(intact.stderr, "")
            self.assertIn("boot parameters: a device tree (magic 0xd00dfeed)", intact.stdout)


def main():
    global TARGET_DIR
    parser = argparse.ArgumentParser()
    parser.add_argument("--target-dir", required=True)
    args, rest = parser.parse_known_args()
    TARGET_DIR = args.target_dir
    if not (pathlib.Path(TARGET_DIR) / "kovra-target.env").is_file():
        print("target build missing: %s" % TARGET_DIR)
        return lib.SKIP
    program = unittest.main(argv=[sys.argv[0]] + rest, exit=False)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
