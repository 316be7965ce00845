"""Boots an image under qemu-system-arm through the stage-0 loader.

The stage-0 (stage0.S) is the -kernel ELF; the image, its parameter block and
any device tree are placed with -device loader at the addresses a test
chooses. Semihosting output goes to a file of its own so that QEMU's messages
never mix with the kernel's report. A boot can also run under gdb-multiarch
against QEMU's gdb stub: breakpoints at run addresses taken from IMAGE.elf.
"""

import contextlib
import os
import pathlib
import re
import shutil
import struct
import subprocess
import sys
import time

REPO = pathlib.Path(__file__).resolve().parent.parent.parent
sys.path.insert(0, str(REPO / "tools"))
import kovra_elf  # noqa: E402
import qemu_proc  # noqa: E402

TARGET_DIR = pathlib.Path(os.environ.get("KOVRA_TARGET_DIR", REPO / "build" / "target"))
QEMU = "qemu-system-arm"

KERNEL_LOAD_OFFSET = 0x8000
DECOMP_HEAP_SIZE = 0x10000
TABLE_ROOM = 0x4000
EARLY_CACHE_HEADROOM = 0x103FF8
RELOC_CLEARANCE = 0x900
RAM_GUESS_MASK = 0xF8000000
CACHEABLE_RAM_WINDOW = 0x10000000

MODE_USR, MODE_SVC, MODE_HYP = 0x10, 0x13, 0x1A
PSR_I, PSR_F = 0x80, 0x40
SCTLR_M, SCTLR_C, SCTLR_I = 0x1, 0x4, 0x1000

PARAMS_MAGIC = 0x42503053


class Board:
    def __init__(self, machine, cpu, memory, stage0, base):
        self.machine = machine
        self.cpu = cpu
        self.memory = memory
        self.stage0 = stage0
        self.params = base + 0x10000   # s0_params in stage0.ld


BOARDS = {
    "virt": Board("virt", "cortex-a15", "2G", "stage0-virt.elf", 0xBF000000),
    "vexpress": Board("vexpress-a9", "cortex-a9", "256M", "stage0-vexpress.elf", 0x6F000000),
    "versatile": Board("versatilepb", "arm926", "128M", "stage0-versatile.elf", 0x07000000),
}


class Failure(AssertionError):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


class Image:
    """A built image: flat file, its ELF and the figures the start-up uses."""

    def __init__(self, path):
        self.path = pathlib.Path(path)
        self.elf = pathlib.Path(str(path) + ".elf")
        self.data = self.path.read_bytes()
        elf = kovra_elf.Elf.from_file(self.elf)
        self.symbols, self.sizes = elf.symbols, elf.sizes
        size_at = self.sym("payload_end") - 4
        self.unpacked_size = struct.unpack_from("<I", self.data, size_at)[0]

    def sym(self, name):
        check(name in self.symbols, f"{self.elf.name} has no symbol {name}")
        return self.symbols[name]

    def plan(self, load, start):
        """What the start-up must do for an image at `load` that picks `start`:
        output, caches deferred, the copy's displacement (0 = no copy)."""
        output = start + KERNEL_LOAD_OFFSET
        probe = load + self.sym("pick_output_address")
        bound = load + self.sym("__bss_end") + EARLY_CACHE_HEADROOM
        deferred = probe < output < bound
        stack_top = load + self.sym("__stack_top")
        if output >= stack_top + DECOMP_HEAP_SIZE + TABLE_ROOM:
            displacement = 0
        elif output + self.unpacked_size <= load + self.sym("fix_got_and_zero_bss"):
            displacement = 0
        else:
            dest = (output + self.unpacked_size + RELOC_CLEARANCE) & ~0xFF
            source = (load + self.sym("relocation_restart")) & ~0x1F
            displacement = dest - source
            # caches also wait when the copy, up to its heap end, would leave
            # the cacheable window of the table built for the output
            window_end = ((output - TABLE_ROOM) & ~0x3FFFF) + CACHEABLE_RAM_WINDOW
            if stack_top + DECOMP_HEAP_SIZE + displacement > window_end:
                deferred = True
        return output, deferred, displacement


def corrupt_copy(image, out_path, where):
    """Writes `image` with one byte of its .xz stream inverted.
    where: "data" (middle of the block's compressed data), "check" (first byte
    of the block's CRC-32), "footer" (last byte of the stream footer magic)."""
    start = image.sym("payload_start")
    end = image.sym("payload_end") - 4          # end of the stream
    stream = image.data[start:end]
    check(stream[:6] == b"\xfd7zXZ\x00" and stream[-2:] == b"YZ", "payload is no .xz stream")
    backward = struct.unpack_from("<I", stream, len(stream) - 8)[0]
    index_at = len(stream) - 12 - (backward + 1) * 4
    offsets = {"data": (12 + index_at - 4) // 2, "check": index_at - 4, "footer": len(stream) - 1}
    at = start + offsets[where]
    data = bytearray(image.data)
    data[at] ^= 0xFF
    pathlib.Path(out_path).write_bytes(bytes(data))
    shutil.copyfile(image.elf, str(out_path) + ".elf")
    return at


def compile_tree(dts_text, out_path):
    src = pathlib.Path(str(out_path) + ".dts")
    src.write_text(dts_text)
    subprocess.run(["dtc", "-q", "-I", "dts", "-O", "dtb", "-o", str(out_path), str(src)],
                   check=True)
    return pathlib.Path(out_path)


_REPORT = re.compile(
    r"^KTEST r0=0x(?P<r0>[0-9a-f]{8}) r1=0x(?P<r1>[0-9a-f]{8}) r2=0x(?P<r2>[0-9a-f]{8})"
    r" cpsr=0x(?P<cpsr>[0-9a-f]{8}) sctlr=0x(?P<sctlr>[0-9a-f]{8})"
    r" hsctlr=(?:0x(?P<hsctlr>[0-9a-f]{8})|-) load=0x(?P<load>[0-9a-f]{8})"
    r" dtmagic=(?:0x(?P<dtmagic>[0-9a-f]{8})|-) checksum=(?P<checksum>ok|bad)$", re.M)


class Boot:
    """What one boot showed: semihosting text, QEMU's exit status, the report."""

    def __init__(self, text, status, log):
        self.text = text
        self.status = status
        self.log = log
        m = _REPORT.search(text)
        self.report = None
        if m:
            self.report = {k: (int(v, 16) if v and k != "checksum" else v)
                           for k, v in m.groupdict().items()}

    def describe(self):
        return f"exit status {self.status}, semihosting output:\n{self.text}\nQEMU:\n{self.log}"


class Run:
    """One emulator run: where the image goes and how the stage-0 enters it."""

    def __init__(self, work, image_path, load, board="virt", mode=MODE_SVC, r0=0, r1=0xFFFFFFFF,
                 r2=0, hyp=False, loaders=(), dtb=None, timeout=30, cpu=None, handoff=0, mmu=False):
        self.work = pathlib.Path(work)
        self.work.mkdir(parents=True, exist_ok=True)
        self.board = BOARDS[board]
        self.cpu = cpu or self.board.cpu          # e.g. "arm946,midr=0x41007400"
        self.image_path = pathlib.Path(image_path)
        self.load, self.mode = load, mode
        self.r0, self.r1, self.r2 = r0, r1, r2
        self.hyp = hyp or mode == MODE_HYP
        self.loaders = list(loaders)
        self.dtb = dtb
        self.timeout = timeout
        self.handoff = handoff      # image offset of the UEFI hand-off entry, 0 = byte 0
        self.mmu = mmu              # the stage-0 switches the entry mode's MMU on first
        self.out = self.work / "semihosting.txt"
        self.qemu_log = self.work / "qemu.txt"

    def command(self, gdb_port=None, stopped=False):
        params = self.work / "params.bin"
        params.write_bytes(struct.pack("<8I", PARAMS_MAGIC, self.load, self.r0, self.r1, self.r2,
                                       self.mode, self.handoff, 1 if self.mmu else 0))
        machine = self.board.machine + (",virtualization=on" if self.hyp else "")
        cmd = [QEMU, "-M", machine,
               "-cpu", self.cpu, "-m", self.board.memory,
               "-nographic", "-nic", "none", "-monitor", "none", "-serial", "null",
               "-chardev", f"file,id=sh,path={self.out}",
               "-semihosting-config", "enable=on,target=native,chardev=sh",
               "-kernel", str(TARGET_DIR / self.board.stage0),
               "-device", f"loader,file={self.image_path},addr={self.load:#x},force-raw=on",
               "-device", f"loader,file={params},addr={self.board.params:#x},force-raw=on"]
        for path, addr in self.loaders:
            cmd += ["-device", f"loader,file={path},addr={addr:#x},force-raw=on"]
        if self.dtb:
            cmd += ["-dtb", str(self.dtb)]
        if gdb_port:
            cmd += ["-gdb", f"tcp:127.0.0.1:{gdb_port}"]
        if stopped:
            cmd += ["-S"]
        return cmd

    def _result(self, status):
        text = self.out.read_text(errors="replace") if self.out.exists() else ""
        log = self.qemu_log.read_text(errors="replace") if self.qemu_log.exists() else ""
        return Boot(text, status, log)

    def boot(self):
        with open(self.qemu_log, "w") as log:
            status = subprocess.run(qemu_proc.bounded(self.command(), self.timeout),
                                    stdin=subprocess.DEVNULL, stdout=log,
                                    stderr=subprocess.STDOUT, env=qemu_proc.ENV).returncode
        return self._result(status)

    def _start(self, stopped):
        for _ in range(5):
            port = qemu_proc.free_port()
            log = open(self.qemu_log, "w")
            proc = qemu_proc.start(self.command(port, stopped), self.timeout,
                                   stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
            log.close()
            for _ in range(100):
                if proc.poll() is not None:
                    break
                if qemu_proc.listening(port):
                    return proc, port
                time.sleep(0.05)
            qemu_proc.stop(proc)
        raise Failure("QEMU's gdb stub did not come up:\n" + self.qemu_log.read_text())

    def _gdb(self, port, script):
        path = self.work / "gdb.cmd"
        path.write_text("set pagination off\nset confirm off\nset architecture arm\n"
                        f"target remote 127.0.0.1:{port}\n" + script)
        res = qemu_proc.run_gdb(path, self.timeout)
        with open(self.work / "gdb.txt", "a") as log:
            log.write(res.stdout + res.stderr)
        return res.stdout + res.stderr

    @contextlib.contextmanager
    def running(self, stopped=True):
        """QEMU with its gdb stub, halted at the stage-0's entry when `stopped`;
        yields a function that runs one gdb script against it (a script that
        ends with "detach" lets the guest run on). QEMU is ended afterwards."""
        proc, port = self._start(stopped)
        self.status = None
        try:
            yield lambda script: self._gdb(port, script)
        finally:
            self.status = qemu_proc.stop(proc, grace=0.2)

    def debug(self, script, stopped=True):
        """Runs gdb's `script` against the boot, started halted. Returns the
        boot and gdb's output; lines gdb printed as "@@ ..." are the probes."""
        with self.running(stopped) as gdb:
            out = gdb(script)
        return self._result(self.status), out

    def result(self):
        return self._result(self.status)


def probes(gdb_output):
    """The "@@ key=value ..." lines of a gdb run, as a list of dicts."""
    found = []
    for line in gdb_output.splitlines():
        if line.startswith("@@ "):
            fields = {}
            for item in line[3:].split():
                key, _, value = item.partition("=")
                fields[key] = value
            found.append(fields)
    return found


def hit_script(breaks):
    """gdb script: each (address, tag, [(name, expression)]) breakpoint prints
    "@@ tag pc=... name=..." whenever it is hit and lets the boot go on."""
    lines = []
    for addr, tag, exprs in breaks:
        fmt = f"@@ hit={tag} pc=%#x" + "".join(f" {n}=%#x" for n, _ in exprs) + "\\n"
        args = ", ".join(["$pc"] + [e for _, e in exprs])
        lines += [f"break *{addr:#x}", "commands", "silent", f'printf "{fmt}", {args}',
                  "continue", "end"]
    lines.append("continue")
    return "\n".join(lines) + "\n"


def check_kernel(boot, output, r1, r2, mode=MODE_SVC):
    """The kernel entry contract as the test kernel reports it."""
    rep = boot.report
    check(rep is not None, "the kernel gave no report; " + boot.describe())
    check("KTEST done" in boot.text, "the kernel's report is incomplete; " + boot.describe())
    check(rep["checksum"] == "ok", "the unpacked kernel is damaged (checksum=bad)")
    check(boot.status == 0, f"QEMU exit status {boot.status}; " + boot.describe())
    check(rep["load"] == output, f"kernel at {rep['load']:#010x}, expected {output:#010x}")
    check(rep["r0"] == 0, f"r0 = {rep['r0']:#x}, expected 0")
    check(rep["r1"] == r1, f"r1 = {rep['r1']:#x}, expected {r1:#x}")
    check(rep["r2"] == r2, f"r2 = {rep['r2']:#x}, expected {r2:#x}")
    check(rep["sctlr"] & (SCTLR_M | SCTLR_C) == 0, f"SCTLR {rep['sctlr']:#x}: MMU or D-cache on")
    cpsr_mode = rep["cpsr"] & 0x1F
    check(cpsr_mode == mode, f"kernel entered in mode {cpsr_mode:#x}, expected {mode:#x}")
    if mode == MODE_HYP:
        check(rep["hsctlr"] is not None and rep["hsctlr"] & (SCTLR_M | SCTLR_C) == 0,
              f"HSCTLR {rep['hsctlr']}: HYP MMU or D-cache on")
    else:
        check(rep["cpsr"] & (PSR_I | PSR_F) == PSR_I | PSR_F,
              f"CPSR {rep['cpsr']:#x}: IRQ and FIQ not masked")
