"""Boots an image on the UEFI road under qemu-system-arm: the 32-bit Arm UEFI
firmware (AAVMF32, two pflash images) or U-Boot's own UEFI (`bootefi`).

Used by tools/qemu-boot --road uefi and the UEFI boot tests.

  edk2   -M virt -cpu cortex-a15, the firmware's code and a private copy of
         its variable store as pflash, the image as -kernel, the options
         through -append (the firmware hands them over as load options).
  uboot  U-Boot as -bios on -M virt; the image on a FAT disk; the runner
         types "load", "setenv bootargs ..." (U-Boot's load options), then
         "bootefi". With dcache_off, QEMU also runs its gdb stub and, at
         U-Boot's prompt, one gdb batch clears the data-cache bit of the
         firmware's control register (SCTLR, HSCTLR in HYP) before "bootefi".

Files for the stub: an initrd goes to edk2 as -initrd (LoadFile2); under
U-Boot, or when edk2 boots from its disk, it goes onto the FAT disk and
" initrd=initrd.img" joins the load options. A device tree always goes onto
the disk with " dtb=board.dtb". With a device tree or further disk files,
edk2 boots the image from its disk through the firmware's shell
(startup.nsh, after the shell's 5 s countdown: keys typed on the serial
console do not cut it short here), so that the image's own volume serves
the names. A TPM is an
swtpm process (bounded, stopped with QEMU) behind tpm-tis-device.

The kernel's semihosting output goes to a file of its own; the serial console
carries the firmware's and the stub's lines, then the kernel's. A boot ends
when QEMU exits (the test kernel stops it), when the firmware shows that it
has control again after the image returned (edk2's boot manager moves on,
U-Boot prints the application's status and its prompt), when a watcher
(--console, --expect) is done, or at the timeout. A live console passes the
user's keys on to the guest once the image has been started.

When AAVMF32 stalls before it starts the image (its console holds nothing
but its banner for FIRMWARE_STALL_SECONDS while QEMU burns
FIRMWARE_STALL_CPU_SECONDS of processor time, and the kernel has written
nothing), the boot is started once more within the same timeout; a boot in
which anything past the banner appeared is never started again. A firmware
that is merely starved of processor time on a loaded machine shows the same
console (its banner, then some 0.6 s of work before the stub's first line
stretched to tens of seconds) but uses little processor time meanwhile: it
is left to go on.
"""
import os
import re
import shlex
import shutil
import subprocess
import sys
import time

import qemu_console
import qemu_ktest
import qemu_proc
import qemu_runner

QEMU = "qemu-system-arm"
EDK2_CODE = "/usr/share/AAVMF/AAVMF32_CODE.fd"
EDK2_VARS = "/usr/share/AAVMF/AAVMF32_VARS.fd"
FIRMWARES = ("edk2", "uboot")
STUB_PREFIX = "EFI stub: "
DEFAULT_MEMORY = 1024            # MiB

EDK2_BANNER = b"UEFI firmware (version"
FIRMWARE_STALL_SECONDS = 10      # edk2 prints more within a second of its banner
FIRMWARE_STALL_CPU_SECONDS = 3   # of QEMU's time meanwhile: five times what that takes

# The firmware has control again after the image returned.
EDK2_BACK = (b"BdsDxe: failed to load", b"BdsDxe: loading Boot", b"Shell> ")
UBOOT_BACK = re.compile(rb"## Application failed, r = (\d+)|## Application terminated, r = (\d+)")

_ANSI = re.compile(r"\x1b\[[0-9;=?]*[A-Za-z]|\x1b[78]")

EXIT_GOOD, EXIT_BAD, EXIT_USAGE, EXIT_NO_REPORT, EXIT_TIMEOUT = (
    qemu_runner.EXIT_GOOD, qemu_runner.EXIT_BAD, qemu_runner.EXIT_USAGE,
    qemu_runner.EXIT_NO_REPORT, qemu_runner.EXIT_TIMEOUT)
EXIT_RETURNED = qemu_runner.EXIT_RETURNED     # the image gave control back to the firmware


UsageError = qemu_runner.UsageError


class Request:
    """What to boot and how; the fields mirror tools/qemu-boot --road uefi."""

    def __init__(self, image, firmware="edk2", append=None, hyp=False, timeout=60.0,
                 memory=None, dcache_off=False, extra=()):
        self.image = image
        self.firmware = firmware
        self.append = append            # load options; None: none given
        self.hyp = hyp
        self.timeout = timeout
        self.memory = memory
        self.dcache_off = dcache_off    # U-Boot: SCTLR.C (HSCTLR.C) cleared before bootefi
        self.dtb = None                 # nothing but the image goes onto U-Boot's disk
        self.extra = list(extra)
        self.rng = False                # a virtio RNG (the firmware's RNG protocol)
        self.display = False            # ramfb (a graphics output)
        self.answers = []               # (console bytes, text typed once they appear)
        self.initrd = None              # initrd file (see the module text)
        self.disk_files = []            # further files onto the boot disk, named as they are
        self.tpm = False                # swtpm behind tpm-tis-device (TCG2)
        self.watch = None               # a qemu_console.Watcher: sees the output as it comes


class Plan:
    def __init__(self, req, workdir):
        self.req = req
        self.workdir = workdir
        if not os.path.isfile(req.image):
            raise UsageError("no such image: %s" % req.image)
        if req.firmware not in FIRMWARES:
            raise UsageError("unknown firmware %r (edk2 or uboot)" % req.firmware)
        if req.timeout <= 0:
            raise UsageError("the timeout must be positive")
        if req.hyp and req.firmware == "edk2":
            raise UsageError("the 32-bit UEFI firmware does not start in HYP mode on this QEMU; "
                             "use --firmware uboot for HYP entry")
        if req.dcache_off and req.firmware != "uboot":
            raise UsageError("--dcache-off needs --firmware uboot")
        if req.firmware == "uboot" and req.append is not None:
            problem = qemu_runner.uboot_bootargs_problem(req.append)
            if problem:
                raise UsageError(problem + "; use --firmware edk2")
        self.memory = qemu_runner.parse_memory(req.memory) if req.memory else DEFAULT_MEMORY
        if self.memory > 2048:
            raise UsageError("virt takes at most 2048 MiB of RAM here")
        self.machine_arg = "virt" + (",virtualization=on" if req.hyp else "")
        self.semihosting_log = os.path.join(workdir, "semihosting.log")
        self.vars = os.path.join(workdir, "vars.fd")
        self.disk = os.path.join(workdir, "disk.img")
        # edk2 boots from its disk through the shell when the names need the
        # image's own volume.
        self.shell = req.firmware == "edk2" and bool(req.dtb or req.disk_files)
        self.initrd_on_disk = req.initrd is not None and (req.firmware == "uboot" or self.shell)
        self.gdb_port = None            # set by run_plan for dcache_off
        self.control_cleared = None     # (before, after) of the gdb batch
        self.gdb_script = os.path.join(workdir, "dcache.gdb")
        self.tpm_dir = os.path.join(workdir, "tpm")
        self.tpm_socket = os.path.join(workdir, "tpm.ctrl")
        for f in [req.initrd, req.dtb] + list(req.disk_files):
            if f is not None and not os.path.isfile(f):
                raise UsageError("no such file: %s" % f)
        for f in req.disk_files:
            if os.path.basename(f) in (qemu_runner.UBOOT_IMAGE_NAME, qemu_runner.UBOOT_DTB_NAME,
                                       INITRD_NAME, SHELL_IMAGE_NAME, "startup.nsh"):
                raise UsageError("disk file %s: the runner uses that name" % f)

    def load_options(self):
        """The load options the image gets: --append and the file keys."""
        words = [] if self.req.append is None else [self.req.append]
        if self.req.dtb:
            words.append("dtb=" + qemu_runner.UBOOT_DTB_NAME)
        if self.initrd_on_disk:
            words.append("initrd=" + INITRD_NAME)
        return " ".join(words) if words else self.req.append

    def command(self):
        r = self.req
        cmd = [QEMU, "-M", self.machine_arg, "-cpu", "cortex-a15", "-m", "%dM" % self.memory,
               "-nographic", "-nic", "none", "-monitor", "none", "-serial", "stdio",
               "-chardev", "file,id=semihosting,path=" + self.semihosting_log,
               "-semihosting-config", "enable=on,target=native,chardev=semihosting"]
        if r.firmware == "edk2" and self.shell:
            cmd += ["-drive", "if=pflash,format=raw,readonly=on,file=" + EDK2_CODE,
                    "-drive", "if=pflash,format=raw,file=" + self.vars,
                    "-drive", "if=none,format=raw,id=disk,file=" + self.disk,
                    "-device", "virtio-blk-device,drive=disk"]
        elif r.firmware == "edk2":
            cmd += ["-drive", "if=pflash,format=raw,readonly=on,file=" + EDK2_CODE,
                    "-drive", "if=pflash,format=raw,file=" + self.vars,
                    "-kernel", os.path.abspath(r.image)]
            if r.append is not None:
                cmd += ["-append", r.append]
            if r.initrd is not None:
                cmd += ["-initrd", os.path.abspath(r.initrd)]
        else:
            cmd += ["-bios", qemu_runner.UBOOT_BIOS,
                    "-drive", "if=none,format=raw,id=disk,file=" + self.disk,
                    "-device", "virtio-blk-device,drive=disk"]
        if r.tpm:
            cmd += ["-chardev", "socket,id=tpmctrl,path=" + self.tpm_socket,
                    "-tpmdev", "emulator,id=tpm,chardev=tpmctrl", "-device", "tpm-tis-device,tpmdev=tpm"]
        if r.dcache_off:
            cmd += ["-gdb", "tcp:127.0.0.1:%s" % (self.gdb_port or "PORT")]
        return cmd + device_args(r) + r.extra

    def uboot_commands(self):
        cmds = ["virtio scan", "load virtio 0 ${kernel_addr_r} " + qemu_runner.UBOOT_IMAGE_NAME]
        if self.load_options() is not None:
            cmds.append("setenv bootargs '%s'" % self.load_options())
        else:
            cmds.append("env delete -f bootargs")
        cmds.append("bootefi ${kernel_addr_r} ${fdtcontroladdr}")
        return cmds


INITRD_NAME = "initrd.img"
SHELL_IMAGE_NAME = "kovra.efi"
SHELL_BACK = (b"Shell> ", b"FS0:\\> ")


def make_boot_disk(plan):
    """The FAT disk: the image (and tree) as qemu_runner makes it, the
    initrd and further files, and for the shell the image under an .efi name
    and the startup.nsh line that starts it with the load options."""
    qemu_runner.make_fat_disk(plan)

    def copy(src, name):
        subprocess.run(["mcopy", "-i", plan.disk, src, "::" + name], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if plan.initrd_on_disk:
        copy(plan.req.initrd, INITRD_NAME)
    for f in plan.req.disk_files:
        copy(f, os.path.basename(f))
    if plan.shell:
        copy(plan.req.image, SHELL_IMAGE_NAME)
        script = os.path.join(plan.workdir, "startup.nsh")
        with open(script, "w") as f:
            f.write("fs0:\\%s %s\r\n" % (SHELL_IMAGE_NAME, plan.load_options() or ""))
        copy(script, "startup.nsh")


def start_tpm(plan):
    """swtpm for the TCG2 protocol, bounded like QEMU; None without --tpm."""
    if not plan.req.tpm:
        return None
    os.makedirs(plan.tpm_dir, exist_ok=True)
    if os.path.exists(plan.tpm_socket):
        os.remove(plan.tpm_socket)      # an earlier boot's, before a retry
    proc = qemu_proc.start(["swtpm", "socket", "--tpm2", "--tpmstate", "dir=" + plan.tpm_dir,
                            "--ctrl", "type=unixio,path=" + plan.tpm_socket, "--terminate"],
                           int(plan.req.timeout + 5), stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    end = time.monotonic() + 5
    while not os.path.exists(plan.tpm_socket):
        if proc.poll() is not None or time.monotonic() > end:
            qemu_proc.stop(proc)
            raise subprocess.CalledProcessError(proc.returncode or 1, ["swtpm"],
                                                stderr=proc.stderr.read())
        time.sleep(0.02)
    return proc


def device_args(req):
    """QEMU arguments for the devices behind the stub's seed and graphics steps."""
    args = []
    if req.rng:
        args += ["-device", "virtio-rng-device"]
    if req.display:
        args += ["-device", "ramfb"]
    return args


def console_text(raw):
    """Serial bytes as text lines: escape sequences and carriage returns gone."""
    text = raw.decode(errors="replace")
    return _ANSI.sub("", text).replace("\r\n", "\n").replace("\r", "\n")


def stub_lines(console):
    """The boot stub's console lines (each begins "EFI stub: ")."""
    return [line for line in console.splitlines() if line.startswith(STUB_PREFIX)]


class Result:
    def __init__(self):
        self.status = EXIT_NO_REPORT
        self.report = None          # qemu_ktest.parse_report(...)
        self.uefi = None            # parse_uefi_report(...)
        self.qemu_status = None
        self.semihosting = ""
        self.console = ""
        self.stderr = ""
        self.error = None
        self.returned = False       # the firmware got control back
        self.return_status = None   # the status U-Boot printed for the image
        self.control_cleared = None # dcache_off: U-Boot's SCTLR (HSCTLR) before and after gdb
        self.retried = False        # booted a second time after the firmware stalled

    @property
    def stub(self):
        return stub_lines(self.console)

    @property
    def serial(self):
        return self.console


# ---------------------------------------------------------------------------
# The test kernel's UEFI lines: "KTEST uefi KEY ..." after its report line.

def parse_uefi_report(text):
    """The kernel's UEFI lines as a dict, or None when it printed none.

    "verdict" is True when the kernel found every UEFI fact consistent,
    "failed" lists the checks that were not; "fields" holds KEY=VALUE words
    by line kind (e.g. fields["mmap"]["size"]); "runtime" lists one dict per
    runtime descriptor; "tables" one (guid, name, address) per configuration
    table; "bootargs" is the /chosen text or None.
    """
    lines = [l[len("KTEST uefi "):] for l in text.splitlines() if l.startswith("KTEST uefi ")]
    if not lines:
        return None
    out = {"fields": {}, "runtime": [], "tables": [], "bootargs": None, "verdict": None,
           "failed": [], "lines": lines}
    for line in lines:
        kind, _, rest = line.partition(" ")
        if kind == "bootargs":
            m = re.match(r"len=0x([0-9a-f]+) text=(.*)$", rest)
            out["bootargs"] = m.group(2) if m else None
            out["fields"]["bootargs"] = {"len": int(m.group(1), 16) if m else None}
            continue
        fields = dict(w.split("=", 1) for w in rest.split() if "=" in w)
        if kind == "rt":
            out["runtime"].append(fields)
        elif kind == "table":
            out["tables"].append((fields.get("guid"), fields.get("name"), fields.get("at")))
        elif kind == "verdict":
            out["verdict"] = fields.get("result") == "ok"
            failed = fields.get("failed", "")
            out["failed"] = [f for f in failed.split(",") if f]
        else:
            out["fields"][kind] = fields
    return out


# A32 words: mrc p15,OPC1,r0,c1,c0,0; bic r0,r0,#4; mcr p15,OPC1,r0,c1,c0,0.
# QEMU's gdb stub shows SCTLR and HSCTLR (as SCTLR_EL2) but ignores writes to them, so the
# guest runs these three words in place of its own at the PC, which gdb puts
# back afterwards. This trick is for QEMU only: writes through the stub drop
# its translated code, while a real core would need I-cache maintenance first.
CLEAR_C_WORDS = {False: (0xee110f10, 0xe3c00004, 0xee010f10),    # SCTLR (opc1 0)
                 True: (0xee910f10, 0xe3c00004, 0xee810f10)}     # HSCTLR (opc1 4)
GDB_SECONDS = 20
SCTLR_C = 0x4


def clear_c_script(port, hyp):
    """The gdb batch that clears SCTLR.C (HSCTLR.C with HYP) in the stopped
    guest (in A32 state only) and lets it run on, printing the register
    before and after and the PC after the three steps."""
    reg = "$SCTLR_EL2" if hyp else "$SCTLR"
    show = 'printf "ctl %s=0x%%x pc=0x%%x cpsr=0x%%x\\n", ' + reg + ", $pc, $cpsr"
    lines = ["set pagination off", "set confirm off", "set architecture arm",
             "target remote 127.0.0.1:%d" % port, show % "before",
             "if ($cpsr & 0x20) == 0", "set $kv_pc = $pc", "set $kv_r0 = $r0"]
    lines += ["set $kv_w%d = *(unsigned int *)($kv_pc + %d)" % (i, 4 * i) for i in range(3)]
    lines += ["set *(unsigned int *)($kv_pc + %d) = 0x%08x" % (4 * i, w)
              for i, w in enumerate(CLEAR_C_WORDS[hyp])]
    lines += ["stepi", "stepi", "stepi", 'printf "stepped=0x%x\\n", $pc - $kv_pc']
    lines += ["set *(unsigned int *)($kv_pc + %d) = $kv_w%d" % (4 * i, i) for i in range(3)]
    lines += ["set $r0 = $kv_r0", "set $pc = $kv_pc", "end", show % "after", "detach"]
    return "\n".join(lines) + "\n"


_CTL_LINE = re.compile(r"^ctl (before|after)=0x([0-9a-f]+) pc=0x([0-9a-f]+) cpsr=0x([0-9a-f]+)$", re.M)


def clear_dcache_bit(plan, deadline):
    """Runs clear_c_script against the guest; returns the register before
    and after, or raises UbootError when the bit did not clear."""
    with open(plan.gdb_script, "w") as f:
        f.write(clear_c_script(plan.gdb_port, plan.req.hyp))
    res = qemu_proc.run_gdb(plan.gdb_script, int(max(1, min(GDB_SECONDS, deadline - time.monotonic()))))
    out = res.stdout + res.stderr
    seen = {m.group(1): [int(g, 16) for g in m.groups()[1:]] for m in _CTL_LINE.finditer(out)}
    name = "HSCTLR" if plan.req.hyp else "SCTLR"
    if set(seen) != {"before", "after"}:
        raise qemu_runner.UbootError("gdb did not get to %s:\n%s" % (name, out.strip()))
    (before, pc, cpsr), (after, pc_after, _) = seen["before"], seen["after"]
    if cpsr & 0x20:
        raise qemu_runner.UbootError("U-Boot was stopped in Thumb state; the A32 words do not apply")
    if "stepped=0xc" not in out or after & SCTLR_C or pc_after != pc:
        raise qemu_runner.UbootError("%s 0x%x -> 0x%x, not cleared through gdb:\n%s"
                                     % (name, before, after, out.strip()))
    return before, after


def _drive_uboot(plan, con):
    def clear_dcache():
        plan.control_cleared = clear_dcache_bit(plan, con.deadline)

    qemu_runner.uboot_type_commands(
        con, plan.uboot_commands(), "bootefi",
        lambda cmd, text: b"Unknown command" in text or (b"rror" in text and not cmd.startswith("env delete")),
        clear_dcache if plan.req.dcache_off else None)


class _Stalled(Exception):
    """The firmware stopped before it started the image."""


def firmware_stalled(console, semihosting_bytes, quiet_seconds, quiet_cpu_seconds):
    """Whether edk2 has stalled before it loaded anything: for
    FIRMWARE_STALL_SECONDS (QUIET_SECONDS so far), in which QEMU used
    FIRMWARE_STALL_CPU_SECONDS of processor time (QUIET_CPU_SECONDS; None:
    not known), its console has held nothing beyond its banner line, and the
    kernel has written nothing to the semihosting output. After the banner
    the firmware always prints more (its boot manager's lines, or the screen
    it clears for -kernel) before the image runs, so such a boot can safely
    be started again."""
    if quiet_seconds < FIRMWARE_STALL_SECONDS or semihosting_bytes:
        return False
    if quiet_cpu_seconds is None or quiet_cpu_seconds < FIRMWARE_STALL_CPU_SECONDS:
        return False
    text = bytes(console).strip()
    if not text:
        return True
    first, _, rest = text.partition(b"\n")
    return first.startswith(EDK2_BANNER) and not rest.strip()


def _seen_back(plan, seen, start):
    """The firmware's sign that it has control again (see _watch), or None:
    U-Boot's status for the image, -1 for edk2. START: where the console
    bytes since the image was started begin."""
    seen = bytes(seen[start:])
    if plan.req.firmware == "uboot":
        m = UBOOT_BACK.search(seen)
        return int(m.group(1) or m.group(2)) if m else None
    if plan.shell:
        # A prompt after the script's line that started the image.
        started = seen.find(SHELL_IMAGE_NAME.encode())
        return -1 if started >= 0 and any(p in seen[started:] for p in SHELL_BACK) else None
    return -1 if any(p in seen for p in EDK2_BACK) else None   # the firmware starts -kernel before these


def _watch(proc, deadline, plan, watch=None, keys=None, stall_check=False):
    """Reads the console until QEMU ends, the firmware has control back,
    WATCH is done, the deadline passes or (STALL_CHECK) edk2 stalls before
    the image (raises _Stalled). KEYS: a file descriptor whose bytes go on
    to the guest once the image has been started."""
    con = qemu_runner._Console(proc, deadline, watch)
    back = None
    error = None
    answered = set()
    start = 0
    scanned = 0             # console bytes looked at for the firmware's sign
    last_data = time.monotonic()
    cpu_at_last_data = qemu_proc.cpu_seconds(proc) if stall_check else None
    try:
        if plan.req.firmware == "uboot":
            _drive_uboot(plan, con)
            start = scanned = len(con.seen)
        while True:
            if len(con.seen) > scanned:
                back = _seen_back(plan, con.seen, start)
                scanned = len(con.seen)
                if back is not None:
                    break
            for i, (trigger, text) in enumerate(plan.req.answers):
                if i not in answered and trigger in con.seen[start:]:
                    con.send(text)
                    answered.add(i)
            if keys is not None:
                keys = qemu_console.pass_keys(keys, con.send_bytes)
            quiet = time.monotonic() - last_data
            if stall_check and quiet >= FIRMWARE_STALL_SECONDS:
                cpu = qemu_proc.cpu_seconds(proc)
                used = None if cpu is None or cpu_at_last_data is None else cpu - cpu_at_last_data
                if firmware_stalled(con.seen, _size(plan.semihosting_log), quiet, used):
                    raise _Stalled
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError
            data = con.read_watched(min(left, 0.2))
            if data is None:
                break
            if data:
                last_data = time.monotonic()
                if stall_check:
                    cpu_at_last_data = qemu_proc.cpu_seconds(proc)
            if watch and watch.done:
                break
    except TimeoutError:
        pass
    except qemu_runner._Seen:
        pass
    except qemu_runner.UbootError as e:
        error = "U-Boot: %s" % e
    return con, back, error


def _size(path):
    try:
        return os.path.getsize(path)
    except OSError:
        return 0


def _start_qemu(plan, req):
    """QEMU bounded by the run's timeout; with dcache_off, on a free port
    for its gdb stub (a fresh one if QEMU could not take it)."""
    for _ in range(3):
        if req.dcache_off:
            plan.gdb_port = qemu_proc.free_port()
        proc = qemu_proc.start(plan.command(), int(req.timeout + 2), stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if not req.dcache_off:
            return proc
        end = time.monotonic() + 5
        while proc.poll() is None and time.monotonic() < end:
            if qemu_proc.listening(plan.gdb_port):
                return proc
            time.sleep(0.05)
        if proc.poll() is None:
            return proc         # no stub yet: the gdb batch reports it
        qemu_proc.stop(proc)
        for f in (proc.stdin, proc.stdout, proc.stderr):
            f.close()
    raise subprocess.CalledProcessError(1, [QEMU], stderr=b"no gdb stub on a free port")


def run_plan(plan):
    """Boots PLAN; when edk2 stalls before it has started the image, boots
    it once more in the time left, saying so on standard error."""
    deadline = time.monotonic() + plan.req.timeout
    if plan.req.watch:
        plan.req.watch.start(plan.semihosting_log)
    try:
        return _run_once(plan, deadline, stall_check=plan.req.firmware == "edk2")
    except _Stalled:
        print("qemu-boot: the firmware stalled before it started the image (its console held only its banner"
              " while QEMU ran %g s); booting once more" % FIRMWARE_STALL_CPU_SECONDS, file=sys.stderr)
        sys.stderr.flush()
    res = _run_once(plan, deadline, stall_check=False)
    res.retried = True
    return res


def _run_once(plan, deadline, stall_check):
    req = plan.req
    if req.firmware == "edk2":
        shutil.copyfile(EDK2_VARS, plan.vars)
    if req.firmware == "uboot" or plan.shell:
        make_boot_disk(plan)
    tpm = start_tpm(plan)
    proc = None
    try:
        proc = _start_qemu(plan, req)
        with qemu_console.keys_for_guest(req.watch) as keys:
            con, back, error = _watch(proc, deadline, plan, req.watch, keys, stall_check)
    except BaseException:   # a stall, or ^C while watching: no QEMU or swtpm left behind
        for p in (proc, tpm):
            if p is not None:
                qemu_proc.stop(p)
        if proc is not None:
            _close(proc)
        raise
    seen = req.watch is not None and req.watch.done
    if back is not None:
        # Let the firmware print a little more (its prompt or next option).
        end = time.monotonic() + 0.5
        while time.monotonic() < end:
            data = con.read_some(0.1)
            if not data:
                break
            con.seen += data
    try:
        qemu_status = proc.wait(timeout=0.1 if back is not None or error or seen else
                                max(0.1, deadline - time.monotonic()))
    except subprocess.TimeoutExpired:
        qemu_status = None
    timed_out = back is None and error is None and not seen and (qemu_status is None or qemu_status in (124, 137))
    qemu_proc.stop(proc)
    if tpm is not None:
        qemu_proc.stop(tpm, grace=1)
        tpm.stderr.close()
    res = Result()
    res.stderr = proc.stderr.read().decode(errors="replace")
    _close(proc)
    res.console = console_text(bytes(con.seen))
    res.semihosting = qemu_runner._read(plan.semihosting_log)
    res.report = qemu_ktest.parse_report(res.semihosting)
    res.uefi = parse_uefi_report(res.semihosting)
    res.error = error
    res.control_cleared = plan.control_cleared
    res.returned = back is not None
    res.return_status = back if back is not None and back >= 0 else None
    res.qemu_status = None if timed_out or back is not None else qemu_status
    if error is None and res.returned and res.report is None:
        res.status = EXIT_RETURNED
    else:
        res.status = qemu_runner.boot_status(error, timed_out, res.report, qemu_status)
    return res


def _close(proc):
    for f in (proc.stdin, proc.stdout, proc.stderr):
        try:
            f.close()
        except (BrokenPipeError, OSError):
            pass


def run(req):
    """Boots REQ on the UEFI road; returns a Result. Raises UsageError."""
    return qemu_runner.run_in_workdir(req, "qemu-uefi-", Plan, run_plan, Result)


def _tail(text, lines=25):
    return "\n".join(text.rstrip().splitlines()[-lines:])


def options_given(args):
    """Whether tools/qemu-boot was given an option of the UEFI road."""
    return (args.firmware is not None or args.dcache_off
            or args.rng or args.display or args.initrd is not None or args.tpm or args.disk_file)


def main(args, out, err, watch=None):
    """tools/qemu-boot --road uefi: ARGS from its parser, WATCH a
    qemu_console.Watcher for --console or --expect. Returns the exit status."""
    if args.road != "uefi":
        print("qemu-boot: --firmware, --dcache-off, --rng, --display, --initrd, --tpm "
              "and --disk-file need --road uefi", file=err)
        return EXIT_USAGE
    plain_only = [name for name, given in (("--machine", args.machine != "virt"), ("--cpu", args.cpu),
                                           ("--loader", args.loader != "qemu"))
                  if given]
    if plain_only:
        print("qemu-boot: %s: plain road only (the UEFI road runs virt, cortex-a15)"
              % ", ".join(plain_only), file=err)
        return EXIT_USAGE
    req = Request(args.image, firmware=args.firmware or "edk2", append=args.append, hyp=args.hyp,
                  timeout=args.timeout, memory=args.memory, dcache_off=args.dcache_off,
                  extra=args.extra)
    req.rng, req.display = args.rng, args.display
    req.initrd, req.dtb, req.tpm, req.disk_files = args.initrd, args.dtb, args.tpm, list(args.disk_file)
    req.watch = watch
    try:
        plan = Plan(req, "$WORKDIR")
    except UsageError as e:
        print("qemu-boot: %s" % e, file=err)
        return EXIT_USAGE
    if args.print_command:
        print(" ".join(shlex.quote(c) for c in plan.command()), file=out)
        if req.firmware == "uboot":
            for c in plan.uboot_commands():
                if c.startswith("bootefi") and req.dcache_off:
                    print("#   (gdb: %s.C cleared)" % ("HSCTLR" if req.hyp else "SCTLR"), file=out)
                print("#   " + c, file=out)
        return 0
    how = ("U-Boot bootefi" if req.firmware == "uboot" else
           "AAVMF32 (its shell, startup.nsh)" if plan.shell else "AAVMF32 (-kernel, -append)")
    print("qemu-boot: %s on %s, cpu cortex-a15, %d MiB, UEFI road through %s" % (
        os.path.basename(req.image), plan.machine_arg, plan.memory, how), file=out)
    out.flush()
    try:
        res = run(req)
    except KeyboardInterrupt:
        print("\nqemu-boot: interrupted", file=err)
        return qemu_runner.EXIT_INTERRUPTED
    if watch is not None:
        status = qemu_runner.watched_status(res, watch)
        qemu_runner.show_watched(res, watch, status, req.timeout, lambda: show(req, res, out, err, live=True),
                                 err)
        return status
    show(req, res, out, err)
    return res.status


def show(req, res, out, err, live=False):
    """The stub's lines (unless LIVE: a console showed them), the test
    kernel's report and UEFI facts, and how the boot ended."""
    if res.control_cleared is not None:
        print("qemu-boot: gdb cleared U-Boot's %s.C: 0x%08x -> 0x%08x" % (
            ("HSCTLR" if req.hyp else "SCTLR",) + res.control_cleared), file=out)
    if not live:
        for line in res.stub:
            print(line, file=out)
    if res.report is not None:
        print(res.report["line"], file=out)
        for line in qemu_ktest.describe(res.report, loader="the UEFI road"):
            print(line, file=out)
    if res.uefi is not None:
        for line in res.uefi["lines"]:
            print("  uefi         " + line, file=out)
    out.flush()
    if res.error:
        print("qemu-boot: %s" % res.error, file=err)
    elif res.returned and res.report is None:
        extra = "" if res.return_status is None else " with status 0x%x" % res.return_status
        print("qemu-boot: the image returned to the firmware%s" % extra, file=err)
    elif res.status == EXIT_TIMEOUT:
        print("qemu-boot: timed out after %g s" % req.timeout, file=err)
    elif res.report is None:
        print("qemu-boot: QEMU exited with %s and no kernel report" % res.qemu_status, file=err)
    if res.status != EXIT_GOOD:
        if res.console.strip() and not live:
            print("--- serial console (last lines):\n" + _tail(res.console), file=err)
        if res.stderr.strip():
            print("--- QEMU:\n" + _tail(res.stderr), file=err)
    if qemu_runner.missing_report(res) and not live:
        print(qemu_runner.NO_REPORT_HINT, file=err)
