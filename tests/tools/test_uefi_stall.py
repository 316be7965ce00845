#!/usr/bin/python3
"""The UEFI runner's one retry when AAVMF32 stalls before it starts the
image, without the emulator: a stand-in qemu-system-arm on PATH plays the
firmware (its banner and then nothing while it spins or idles, the stub's
first line, the kernel's semihosting output, a good boot) once per start,
and the runner's decision is checked against what each start showed.
"""

import contextlib
import io
import os
import pathlib
import stat
import sys
import tempfile
import time
import unittest
from unittest import mock

sys.dont_write_bytecode = True
TOP = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(TOP / "tools"))
import qemu_proc  # noqa: E402
import qemu_uefi  # noqa: E402

BANNER = b"UEFI firmware (version  built at 13:10:49 on Nov  5 2024)\r\n"
REPORT = ("KTEST r0=0x00000000 r1=0xffffffff r2=0x48000000 cpsr=0x600001d3 sctlr=0x00c50078 hsctlr=-"
          " load=0x40208000 dtmagic=0xd00dfeed checksum=ok\nKTEST done\n")

# One start of the stand-in: what its console and semihosting output show,
# then it exits (0), spins, or (a play ending in "-idle") sleeps, as a
# firmware starved of processor time looks. Starts are numbered in the file
# $FAKE_QEMU_STARTS.
FAKE_QEMU = r'''#!/usr/bin/python3
import os, sys, time
starts = os.environ["FAKE_QEMU_STARTS"]
with open(starts, "a") as f:
    f.write("start\n")
n = len(open(starts).read().splitlines())
plays = os.environ["FAKE_QEMU_PLAYS"].split(",")
play = plays[min(n, len(plays)) - 1]
idle = play.endswith("-idle")
play = play[:-len("-idle")] if idle else play
semihosting = next(a.split("path=", 1)[1] for a in sys.argv if a.startswith("file,id=semihosting,"))
out = sys.stdout.buffer
def say(data):
    out.write(data)
    out.flush()
banner = %r
if play != "silent":
    say(banner)
if play in ("stub", "boots"):
    say(b"\x1b[2J\x1b[01;01HEFI stub: Booting Kovra Kernel...\r\n")
if play in ("semihosting", "boots"):
    with open(semihosting, "w") as f:
        f.write(%r if play == "boots" else "KTEST")
if play == "boots":
    sys.exit(0)
if idle:
    time.sleep(600)
while True:
    pass
''' % (BANNER, REPORT)


class Stall(unittest.TestCase):
    def test_stalled_or_not(self):
        stall, busy = qemu_uefi.FIRMWARE_STALL_SECONDS, qemu_uefi.FIRMWARE_STALL_CPU_SECONDS
        cases = (  # (console bytes, semihosting bytes, seconds without output, QEMU's seconds, stalled)
            (b"", 0, stall, busy, True),
            (BANNER, 0, stall, busy, True),
            (b"\r\n" + BANNER + b"\r\n", 0, stall, busy, True),
            (BANNER, 0, stall - 0.1, busy, False),
            (BANNER, 0, stall, busy - 0.1, False),      # starved, not stalled
            (BANNER, 0, stall, None, False),
            (BANNER.rstrip(), 0, stall, busy, True),
            (BANNER + b"BdsDxe: loading Boot0002", 0, stall, busy, False),
            (BANNER + b"\x1b[2J", 0, stall, busy, False),     # -kernel: the screen cleared for the image
            (BANNER + b"EFI stub: Booting Kovra Kernel...", 0, stall, busy, False),
            (BANNER, 5, stall, busy, False),
            (b"EFI stub: Booting Kovra Kernel...", 0, stall, busy, False),
            (b"U-Boot 2023.01", 0, stall, busy, False),
        )
        for console, semihosting, quiet, cpu, stalled in cases:
            with self.subTest(console=console, semihosting=semihosting, quiet=quiet, cpu=cpu):
                self.assertEqual(qemu_uefi.firmware_stalled(console, semihosting, quiet, cpu), stalled)


class Retry(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="uefi-stall-")
        work = pathlib.Path(cls.tmp.name)
        fake = work / "bin" / qemu_uefi.QEMU
        fake.parent.mkdir()
        fake.write_text(FAKE_QEMU)
        fake.chmod(fake.stat().st_mode | stat.S_IXUSR)
        cls.image = work / "kovra.img"
        cls.image.write_bytes(b"\0" * 4096)
        cls.starts = work / "starts"
        cls.env = dict(qemu_proc.ENV, PATH="%s:%s" % (fake.parent, os.environ["PATH"]))

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def boot(self, plays, timeout, firmware="edk2"):
        """(result, starts of the stand-in, standard error, seconds taken)."""
        if self.starts.exists():
            self.starts.unlink()
        env = dict(self.env, FAKE_QEMU_PLAYS=",".join(plays), FAKE_QEMU_STARTS=str(self.starts))
        err = io.StringIO()
        began = time.monotonic()
        with mock.patch.object(qemu_proc, "ENV", env), \
                mock.patch.object(qemu_uefi, "FIRMWARE_STALL_SECONDS", 1), \
                mock.patch.object(qemu_uefi, "FIRMWARE_STALL_CPU_SECONDS", 0.5), \
                contextlib.redirect_stderr(err):
            res = qemu_uefi.run(qemu_uefi.Request(str(self.image), firmware=firmware, timeout=timeout))
        starts = len(self.starts.read_text().splitlines()) if self.starts.exists() else 0
        return res, starts, err.getvalue(), time.monotonic() - began

    def test_retry_decisions(self):
        said = ("qemu-boot: the firmware stalled before it started the image (its console held only its"
                " banner while QEMU ran 0.5 s); booting once more\n")
        cases = (  # (what each start shows, timeout, starts, exit status, retried)
            (["banner", "boots"], 20, 2, qemu_uefi.EXIT_GOOD, True),
            (["silent", "boots"], 20, 2, qemu_uefi.EXIT_GOOD, True),
            (["banner", "banner"], 6, 2, qemu_uefi.EXIT_TIMEOUT, True),       # once only
            (["banner-idle", "boots"], 4, 1, qemu_uefi.EXIT_TIMEOUT, False),   # starved: left to go on
            (["silent-idle", "boots"], 4, 1, qemu_uefi.EXIT_TIMEOUT, False),
            (["stub", "boots"], 4, 1, qemu_uefi.EXIT_TIMEOUT, False),          # the stub printed
            (["semihosting", "boots"], 4, 1, qemu_uefi.EXIT_TIMEOUT, False),   # the kernel ran
            (["boots"], 20, 1, qemu_uefi.EXIT_GOOD, False),
        )
        for plays, timeout, starts, status, retried in cases:
            with self.subTest(plays=plays):
                res, started, err, took = self.boot(plays, timeout)
                self.assertEqual((started, res.status, res.retried), (starts, status, retried), res.console)
                self.assertEqual(err, said if retried else "")
                # Both starts within the one timeout.
                self.assertLess(took, timeout + 3)
                if status == qemu_uefi.EXIT_GOOD:
                    self.assertIsNotNone(res.report)
                    self.assertEqual(res.console.count("EFI stub: Booting Kovra Kernel..."), 1)

    def test_uboot_is_never_retried(self):
        res, started, err, _ = self.boot(["banner", "boots"], 4, firmware="uboot")
        self.assertEqual((started, res.status, res.retried, err), (1, qemu_uefi.EXIT_TIMEOUT, False, ""))


if __name__ == "__main__":
    unittest.main()
