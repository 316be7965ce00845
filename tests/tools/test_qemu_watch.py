#!/usr/bin/python3
"""qemu-boot --expect and --console with a kernel of the tests' own
(serial_kernel.S) wrapped by mkimage with the target build's libraries.

Usage: test_qemu_watch.py --target-dir DIR   (exit 77 when that build is missing)
"""

import argparse
import os
import pathlib
import signal
import subprocess
import sys
import tempfile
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


def build_kernel(work, name, *defines):
    obj = work / (name + ".o")
    raw = work / (name + ".bin")
    subprocess.run(["arm-none-eabi-gcc", "-march=armv7-a", "-marm", "-c", str(SERIAL_KERNEL), "-o", str(obj),
                    '-DMESSAGE="%s\\r\\n"' % SERIAL_LINE] + ["-D" + d for d in defines], check=True)
    subprocess.run(["arm-none-eabi-objcopy", "-O", "binary", str(obj), str(raw)], check=True)
    image = work / (name + ".img")
    r = lib.mkimage("--kernel", raw, "--output", image, "--target-dir", TARGET_DIR)
    assert r.returncode == 0, r.stderr
    return image


def qemu_boot(*args, limit=120):
    return subprocess.run([PYTHON, str(QEMU_BOOT)] + [str(a) for a in args],
                          capture_output=True, text=True, timeout=limit)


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
        proc = subprocess.Popen([PYTHON, str(QEMU_BOOT), str(self.waits), "--console", "--timeout", LONG],
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True, start_new_session=True)
        try:
            seen = []
            for line in proc.stdout:
                seen.append(line)
                if SERIAL_LINE in line:
                    break
            self.assertIn(SERIAL_LINE, "".join(seen))
            self.assertIsNone(proc.poll())
            os.killpg(proc.pid, signal.SIGINT)
            self.assertEqual(proc.wait(timeout=30), 130)
        finally:
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
            proc.stdout.close()
            proc.stderr.close()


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
