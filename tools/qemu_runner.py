"""Runs one image under qemu-system-arm on the plain boot-loader road.

Used by tools/qemu-boot and the boot tests. With QEMU's own loader the image
is passed with -kernel (a command line with -append); with U-Boot it goes
onto a FAT disk and the runner types "load", "setenv bootargs" and "bootz"
at U-Boot's serial prompt. The kernel's semihosting
output always goes to a file of its own, apart from the serial console.
"""
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time

import qemu_console
import qemu_ktest
import qemu_proc

QEMU = "qemu-system-arm"
UBOOT_BIOS = "/usr/lib/u-boot/qemu_arm/u-boot.bin"
UBOOT_PROMPT = b"=> "
UBOOT_IMAGE_NAME = "kovra.img"
UBOOT_DTB_NAME = "board.dtb"
UBOOT_DTB_ADDRESS = 0x48000000   # this U-Boot defines no fdt_addr_r
GDB_HIT = "QEMU-BOOT-HIT "
UBOOT_LINE_MAX = 900             # bootargs text that fits U-Boot's console line

EXIT_GOOD, EXIT_BAD, EXIT_USAGE, EXIT_NO_REPORT, EXIT_TIMEOUT = 0, 1, 2, 3, 124
EXIT_RETURNED = 4                # UEFI road: the image gave control back to the firmware
EXIT_INTERRUPTED = 130

NO_REPORT_HINT = ("qemu-boot: without --console or --expect qemu-boot waits for the bundled test kernel's"
                  " report; for a kernel of your own use --console or --expect TEXT")


class UsageError(Exception):
    pass


class UbootError(Exception):
    pass


def parse_memory(text):
    """-m size in MiB from "256", "256M" or "1G"."""
    t = str(text).strip().upper()
    scale = 1
    if t.endswith("G"):
        scale, t = 1024, t[:-1]
    elif t.endswith("M"):
        t = t[:-1]
    if not t.isdigit() or int(t) == 0:
        raise UsageError("bad memory size %r (use e.g. 128M or 1G)" % text)
    return int(t) * scale


def uboot_bootargs_problem(text):
    """Why TEXT cannot be typed into U-Boot's bootargs, or None."""
    if "'" in text or "\n" in text:
        return "U-Boot's bootargs cannot hold a quote or a newline here"
    if len(text) > UBOOT_LINE_MAX:
        return "U-Boot's console takes no line this long"
    return None


class Request:
    """What to boot and how; the fields mirror the options of tools/qemu-boot."""

    def __init__(self, image, machine="virt", cpu=None, hyp=False, dtb=None, loader="qemu",
                 timeout=60.0, memory=None, extra=(), breakpoints=(), watch=None, append=None):
        self.image = image
        self.machine = machine
        self.cpu = cpu
        self.hyp = hyp
        self.dtb = dtb
        self.loader = loader
        self.timeout = timeout
        self.memory = memory
        self.extra = list(extra)
        self.breakpoints = list(breakpoints)   # code addresses; Result.hits tells which ran
        self.watch = watch      # a qemu_console.Watcher: sees the output as it comes
        self.append = append    # the kernel command line (/chosen bootargs); None: none


class Plan:
    """The QEMU command line and files for one request, checked before QEMU starts."""

    def __init__(self, req, workdir):
        self.req = req
        self.workdir = workdir
        if not os.path.isfile(req.image):
            raise UsageError("no such image: %s" % req.image)
        if req.dtb and not os.path.isfile(req.dtb):
            raise UsageError("no such device tree: %s" % req.dtb)
        if req.loader not in ("qemu", "uboot"):
            raise UsageError("unknown loader %r" % req.loader)
        if req.timeout <= 0:
            raise UsageError("the timeout must be positive")
        if req.loader == "uboot" and req.machine != "virt":
            raise UsageError("the U-Boot loader runs on -M virt only")
        if req.hyp and req.machine != "virt":
            raise UsageError("HYP entry needs -M virt (virtualization=on)")
        if req.loader == "uboot" and req.append is not None:
            problem = uboot_bootargs_problem(req.append)
            if problem:
                raise UsageError(problem + "; use --loader qemu")
        self.board = qemu_ktest.BOARDS.get(req.machine)
        self.machine_arg = req.machine + (",virtualization=on" if req.hyp else "")
        self.cpu = req.cpu or (self.board.cpu if self.board else None)
        if req.memory:
            self.memory = parse_memory(req.memory)
        else:
            self.memory = self.board.memory if self.board else 128
        if self.board and self.memory > self.board.max_memory:
            raise UsageError("%s takes at most %d MiB of RAM" % (req.machine, self.board.max_memory))
        self.semihosting_log = os.path.join(workdir, "semihosting.log")
        self.serial_log = os.path.join(workdir, "serial.log")
        self.disk = os.path.join(workdir, "disk.img")
        self.gdb_socket = os.path.join(workdir, "gdb.sock")

    def command(self):
        r = self.req
        cmd = [QEMU, "-M", self.machine_arg]
        if self.cpu:
            cmd += ["-cpu", self.cpu]
        cmd += ["-m", "%dM" % self.memory, "-nographic", "-nic", "none", "-monitor", "none",
                "-chardev", "file,id=semihosting,path=" + self.semihosting_log,
                "-semihosting-config", "enable=on,target=native,chardev=semihosting"]
        if r.loader == "qemu":
            serial = "stdio" if r.watch else "file:" + self.serial_log
            cmd += ["-serial", serial, "-kernel", os.path.abspath(r.image)]
            if r.dtb:
                cmd += ["-dtb", os.path.abspath(r.dtb)]
            if r.append is not None:
                cmd += ["-append", r.append]
        else:
            cmd += ["-serial", "stdio", "-bios", UBOOT_BIOS,
                    "-drive", "if=none,format=raw,id=disk,file=" + self.disk,
                    "-device", "virtio-blk-device,drive=disk"]
        if r.breakpoints:
            cmd += ["-S", "-chardev", "socket,id=gdb,server=on,wait=off,path=" + self.gdb_socket,
                    "-gdb", "chardev:gdb"]
        return cmd + r.extra

    def gdb_command(self):
        """gdb-multiarch, stopping once at each breakpoint and printing where."""
        cmd = ["gdb-multiarch", "-q", "-batch", "-nx", "-ex", "set pagination off",
               "-ex", "set confirm off", "-ex", "target remote " + self.gdb_socket]
        for addr in self.req.breakpoints:
            cmd += ["-ex", "break *0x%x" % addr]
        for _ in self.req.breakpoints:
            cmd += ["-ex", "continue", "-ex", 'printf "%s0x%%08x\\n", $pc' % GDB_HIT]
        return cmd + ["-ex", "delete", "-ex", "continue"]

    def uboot_commands(self):
        fdt = "${fdtcontroladdr}"
        cmds = ["virtio scan", "load virtio 0 ${kernel_addr_r} " + UBOOT_IMAGE_NAME,
                "printenv kernel_addr_r fdtcontroladdr"]
        if self.req.dtb:
            cmds.append("load virtio 0 0x%08x %s" % (UBOOT_DTB_ADDRESS, UBOOT_DTB_NAME))
            fdt = "0x%08x" % UBOOT_DTB_ADDRESS
        if self.req.append is not None:
            cmds.append("setenv bootargs '%s'" % self.req.append)
        cmds.append("bootz ${kernel_addr_r} - " + fdt)
        return cmds


class Result:
    """The outcome of one boot."""

    def __init__(self, status, report, qemu_status, semihosting, serial, stderr):
        self.status = status            # EXIT_GOOD, EXIT_BAD, EXIT_NO_REPORT or EXIT_TIMEOUT
        self.report = report            # qemu_ktest.parse_report(...) or None
        self.qemu_status = qemu_status  # QEMU's exit status, None when it was killed
        self.semihosting = semihosting
        self.serial = serial
        self.stderr = stderr
        self.error = None               # why U-Boot or a tool failed, if it did
        self.hits = []                  # breakpoints reached, in order
        self.returned = False           # (the plain road has no firmware to return to)

    def uboot_variable(self, name):
        """A U-Boot variable as the console printed it (hex), or None."""
        for line in self.serial.splitlines():
            if line.startswith(name + "="):
                return int(line.split("=", 1)[1].strip(), 16)
        return None

    def uboot_fdt_address(self):
        """The device tree U-Boot hands to the kernel: moved if it says so, else its own."""
        for line in self.serial.splitlines():
            if "Loading Device Tree to" in line:
                return int(line.split("Loading Device Tree to")[1].split(",")[0].strip(), 16)
        if "load virtio 0 0x%08x %s" % (UBOOT_DTB_ADDRESS, UBOOT_DTB_NAME) in self.serial:
            return UBOOT_DTB_ADDRESS
        return self.uboot_variable("fdtcontroladdr")


def make_fat_disk(plan):
    """A FAT file system, no partition table, holding the image (and dtb)."""
    size = max(16 * qemu_ktest.MiB, 2 * os.path.getsize(plan.req.image) + 4 * qemu_ktest.MiB)
    with open(plan.disk, "wb") as f:
        f.truncate(size)

    def run(*cmd):
        subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    run("mformat", "-i", plan.disk, "::")
    run("mcopy", "-i", plan.disk, plan.req.image, "::" + UBOOT_IMAGE_NAME)
    if plan.req.dtb:
        run("mcopy", "-i", plan.disk, plan.req.dtb, "::" + UBOOT_DTB_NAME)


def _start(cmd, timeout, interactive, watch=None):
    # timeout(1) ends QEMU even if this process dies; run_plan stops it first.
    pipe = subprocess.PIPE if interactive else subprocess.DEVNULL
    stdin, stdout = pipe, pipe
    if watch is not None and not interactive:
        # The serial console comes to the watcher; a live console also
        # takes the user's keys.
        stdin = None if watch.console else subprocess.DEVNULL
        stdout = subprocess.PIPE
    return qemu_proc.start(cmd, int(timeout + 2), stdin=stdin, stdout=stdout, stderr=subprocess.PIPE)


class _Seen(Exception):
    """The watcher found its text."""


class _Console:
    """U-Boot's serial console on QEMU's stdin and stdout."""

    def __init__(self, proc, deadline, watch=None):
        self.proc = proc
        self.deadline = deadline
        self.watch = watch
        self.seen = bytearray()
        self.pending = bytearray()

    def wait_for(self, *patterns):
        """Reads until one of PATTERNS; returns (text up to it, its index), index None at EOF."""
        while True:
            for i, pat in enumerate(patterns):
                at = self.pending.find(pat)
                if at >= 0:
                    text = bytes(self.pending[:at + len(pat)])
                    del self.pending[:at + len(pat)]
                    return text, i
            left = self.deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError
            data = self.read_watched(min(left, 0.2))
            if data is None:
                return bytes(self.pending), None
            self.pending += data
            if self.watch and self.watch.done:
                raise _Seen

    def read_watched(self, wait):
        """read_some, the bytes also added to SEEN and given to the watcher
        with the semihosting output in the order the guest wrote them."""
        if not self.watch:
            data = self.read_some(wait)
            if data:
                self.seen += data
            return data
        select.select([self.proc.stdout], [], [], wait)
        # Semihosting bytes read now were written after every serial byte
        # that is in the pipe by now: drain the pipe first.
        semihosting = self.watch.fetch_semihosting()
        data, closed = qemu_console.drain(self.proc.stdout.fileno(), 0)
        self.seen += data
        self.watch.serial(data)
        self.watch.take_semihosting(semihosting)
        if closed:
            self.watch.poll()   # what the kernel wrote just before it ended QEMU
        return data if data or not closed else None

    def read_some(self, wait):
        """Console bytes within WAIT seconds (b"" for none), None at EOF."""
        ready, _, _ = select.select([self.proc.stdout], [], [], wait)
        if not ready:
            return b""
        data = os.read(self.proc.stdout.fileno(), 4096)
        return data if data else None

    def send(self, text):
        self.send_bytes(text.encode())

    def send_bytes(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()


def uboot_type_commands(con, commands, last, failed, before_last=None):
    """Stops U-Boot's autoboot and types COMMANDS at its prompt, each checked
    with FAILED(command, text), up to and including the one that starts with
    LAST (BEFORE_LAST runs just before that one is typed)."""
    _, hit = con.wait_for(b"Hit any key to stop autoboot", UBOOT_PROMPT)
    if hit is None:
        raise UbootError("U-Boot stopped before its prompt")
    con.send("\n")
    if hit == 0:
        con.wait_for(UBOOT_PROMPT)
    for cmd in commands:
        if cmd.startswith(last):
            if before_last:
                before_last()
            con.send(cmd + "\n")
            return
        con.send(cmd + "\n")
        text, hit = con.wait_for(UBOOT_PROMPT)
        if hit is None or failed(cmd, text):
            raise UbootError("%r failed:\n%s" % (cmd, text.decode(errors="replace").strip()))


def _drive_uboot(plan, con):
    uboot_type_commands(con, plan.uboot_commands(), "bootz",
                        lambda cmd, text: b"rror" in text or b"not found" in text)
    # U-Boot prints its hand-off, then the image runs and the kernel ends QEMU
    # through semihosting. Read on to EOF so the pipe never fills.
    text, hit = con.wait_for(b"Starting kernel", b"Bad magic", b"rror")
    if hit is not None and hit > 0:
        raise UbootError("bootz refused the image: %s" % text.decode(errors="replace").strip().splitlines()[-1])
    con.wait_for(b"\0never\0")


def _start_gdb(plan, deadline):
    if not plan.req.breakpoints:
        return None
    while not os.path.exists(plan.gdb_socket):
        if time.monotonic() > deadline:
            return None
        time.sleep(0.02)
    return qemu_proc.start(plan.gdb_command(), int(plan.req.timeout + 2),
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)


def _finish_gdb(gdb, deadline):
    if gdb is None:
        return []
    try:
        out, _ = gdb.communicate(timeout=max(0.5, deadline - time.monotonic() + 1))
    except subprocess.TimeoutExpired:
        qemu_proc.stop(gdb)
        out = gdb.stdout.read()
    hits = []
    for line in out.decode(errors="replace").splitlines():
        if line.startswith(GDB_HIT):
            hits.append(int(line[len(GDB_HIT):], 16))
    return hits


def _read(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode(errors="replace")
    except FileNotFoundError:
        return ""


def run_plan(plan):
    cmd = plan.command()
    timeout = plan.req.timeout
    deadline = time.monotonic() + timeout
    error = None
    serial = b""
    watch = plan.req.watch
    if watch:
        watch.start(plan.semihosting_log)
    if plan.req.loader == "uboot":
        make_fat_disk(plan)
        proc = _start(cmd, timeout, interactive=True)
        gdb = _start_gdb(plan, deadline)
        con = _Console(proc, deadline, watch)
        try:
            _drive_uboot(plan, con)
        except TimeoutError:
            pass
        except _Seen:
            qemu_proc.stop(proc)
        except UbootError as e:
            error = "U-Boot: %s" % e
            qemu_proc.stop(proc)
        except BaseException:   # ^C while watching: no QEMU left behind
            qemu_proc.stop(proc)
            raise
        serial = bytes(con.seen)
        try:
            proc.stdin.close()
        except BrokenPipeError:
            pass
    else:
        proc = _start(cmd, timeout, interactive=False, watch=watch)
        gdb = _start_gdb(plan, deadline)
        if watch:
            try:
                serial = qemu_console.pump(proc, watch, deadline)
            except BaseException:   # ^C at a live console: no QEMU left behind
                qemu_proc.stop(proc)
                raise
            if watch.done:
                qemu_proc.stop(proc)
    try:
        qemu_status = proc.wait(timeout=max(0.1, deadline - time.monotonic()))
    except subprocess.TimeoutExpired:
        qemu_status = None
    timed_out = qemu_status is None or qemu_status in (124, 137)   # timeout(1) fired
    qemu_proc.stop(proc)
    stderr = proc.stderr.read().decode(errors="replace")
    proc.stderr.close()
    if proc.stdout:
        proc.stdout.close()
    hits = _finish_gdb(gdb, deadline)
    if plan.req.loader == "qemu" and not watch:
        serial = _read(plan.serial_log).encode()
    semihosting = _read(plan.semihosting_log)
    report = qemu_ktest.parse_report(semihosting)
    status = boot_status(error, timed_out, report, qemu_status)
    if status == EXIT_TIMEOUT:
        qemu_status = None
    result = Result(status, report, qemu_status, semihosting, serial.decode(errors="replace"), stderr)
    result.error = error
    result.hits = hits
    return result


def boot_status(error, timed_out, report, qemu_status):
    """The exit status of a boot: ERROR is why a tool or U-Boot failed (or
    None), REPORT the kernel's parsed report (or None), QEMU_STATUS QEMU's."""
    if error is not None:
        return EXIT_NO_REPORT
    if timed_out:
        return EXIT_TIMEOUT
    if report is None:
        return EXIT_NO_REPORT
    if report["checksum"] and qemu_status == 0:
        return EXIT_GOOD
    return EXIT_BAD


def run_in_workdir(req, prefix, make_plan, run_plan, failed_result):
    """run_plan(make_plan(REQ, DIR)) in a new temporary DIR, removed after.
    A helper tool that fails gives failed_result() with its error set."""
    workdir = tempfile.mkdtemp(prefix=prefix)
    try:
        plan = make_plan(req, workdir)
        try:
            return run_plan(plan)
        except subprocess.CalledProcessError as e:
            result = failed_result()
            result.error = "%s failed: %s" % (e.cmd[0], (e.stderr or b"").decode(errors="replace").strip())
            return result
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


def run(req):
    """Boots REQ and returns a Result; raises UsageError for a request that cannot run."""
    return run_in_workdir(req, "qemu-boot-", Plan, run_plan,
                          lambda: Result(EXIT_NO_REPORT, None, None, "", "", ""))


def tail(text, lines=20):
    return "\n".join(text.rstrip().splitlines()[-lines:])


def missing_report(result):
    """Whether a boot in the default mode ended without the test kernel's
    report for want of that kernel: QEMU ended or the time ran out, and no
    tool, loader or firmware failed first."""
    return (result.report is None and result.error is None and not result.returned
            and result.status in (EXIT_NO_REPORT, EXIT_TIMEOUT))


def watched_status(result, watch):
    """The exit status of a boot with --console or --expect (WATCH)."""
    if watch.expect and watch.done:
        return EXIT_GOOD
    if result.status in (EXIT_TIMEOUT, EXIT_RETURNED) or result.error:
        return result.status
    if watch.expect:
        return EXIT_NO_REPORT
    if result.report is not None:
        return result.status
    return EXIT_GOOD if result.qemu_status == 0 else EXIT_NO_REPORT


def show_watched(result, watch, status, timeout, show_report, err):
    """What a watched boot ends with: the report (SHOW_REPORT()) if the test
    kernel ran, one line on how it ended, and what the emulator left when
    that was not a success."""
    sys.stdout.flush()
    if result.report is not None and not watch.expect:
        show_report()
        return
    expect = watch.expect.decode(errors="replace") if watch.expect else None
    if watch.done:
        print("qemu-boot: %r appeared on the %s after %.1f s" % (expect, watch.where, watch.found_after))
        return
    before = " before %r appeared" % expect if expect else ""
    if result.error:
        print("qemu-boot: %s" % result.error, file=err)
    elif status == EXIT_TIMEOUT:
        print("qemu-boot: timed out after %g s%s" % (timeout, " without %r" % expect if expect else ""),
              file=err)
    elif result.returned:
        code = "" if getattr(result, "return_status", None) is None else " with status 0x%x" % result.return_status
        print("qemu-boot: the image returned to the firmware%s%s" % (code, before), file=err)
    elif expect:
        print("qemu-boot: QEMU exited with %s%s" % (result.qemu_status, before), file=err)
    elif status != EXIT_GOOD:
        print("qemu-boot: QEMU exited with %s" % result.qemu_status, file=err)
    if status != EXIT_GOOD and not watch.console:
        if result.semihosting.strip():
            print("--- semihosting output:\n" + tail(result.semihosting), file=err)
        if result.serial.strip():
            print("--- serial console (last lines):\n" + tail(result.serial), file=err)
    if status != EXIT_GOOD and result.stderr.strip():
        print("--- QEMU:\n" + tail(result.stderr), file=err)
