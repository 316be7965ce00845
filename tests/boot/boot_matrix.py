#!/usr/bin/python3
"""Boot matrix: the image around the test kernel on emulated boards.

  boot_matrix.py --list                       names of the cases
  boot_matrix.py make-images --kernel K --out DIR --target-dir T
  boot_matrix.py run CASE --images DIR        boot one case and check the report
  boot_matrix.py harness --kernel K           checks of the test kernel and qemu-boot

Each case boots one image through tools/qemu-boot's runner and checks what
the kernel was entered with: r0 = 0, r1 = the machine type the loader passed,
r2 unchanged and its target intact, Supervisor mode with IRQ and FIQ masked
(or HYP with HSCTLR M and C clear), SCTLR M and C clear, the kernel at memory
start + 0x8000 and every byte of it as built.
"""
import argparse
import os
import subprocess
import sys
import tempfile

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(TOP, "tools"))
import kovra_elf  # noqa: E402
import qemu_ktest  # noqa: E402
import qemu_runner  # noqa: E402

ARCHES = ("armv7-a", "armv5te", "armv4")
BOOT_TIMEOUT = 60.0
# First word of the boot-tag list QEMU writes (ATAG_CORE, 5 words), read big-endian.
ATAG_CORE_FIRST_WORD = 0x05000000
UBOOT_MACHINE_TYPE = 0   # U-Boot's arch_number on this board
UBOOT_KERNEL_ADDR = 0x40400000   # its kernel_addr_r
# cpu_cache_ops_table rows: value, mask, then one instruction per slot.
ROW_SIZE, SLOT_ENABLE, SLOT_DISABLE, SLOT_CLEAN = 20, 8, 12, 16
RELOC_CLEARANCE = 0x900


class Case:
    def __init__(self, name, arch, machine, cpu, row, hyp=False, loader="qemu", memory=None, note=""):
        self.name = name
        self.arch = arch
        self.machine = machine
        self.cpu = cpu
        self.row = row          # row of the per-processor table the core's MIDR selects
        self.hyp = hyp
        self.loader = loader
        self.memory = memory
        self.note = note


def _midr(name, arch, cpu, midr, row, note):
    return Case(name, arch, "integratorcp", "%s,midr=0x%08x" % (cpu, midr), row,
                note="stand-in: %s reporting MIDR 0x%08x (%s)" % (cpu, midr, note))


CASES = [
    # ARMv7-A image.
    Case("virt-a15", "armv7-a", "virt", "cortex-a15", 17),
    Case("virt-a15-hyp", "armv7-a", "virt", "cortex-a15", 17, hyp=True),
    Case("virt-a7", "armv7-a", "virt", "cortex-a7", 17),
    Case("vexpress-a9", "armv7-a", "vexpress-a9", "cortex-a9", 17),
    Case("uboot-virt", "armv7-a", "virt", "cortex-a15", 17, loader="uboot"),
    Case("uboot-virt-hyp", "armv7-a", "virt", "cortex-a15", 17, hyp=True, loader="uboot"),
    # ARMv5TE image.
    Case("versatilepb-arm926", "armv5te", "versatilepb", "arm926", 5),
    Case("integratorcp-arm946", "armv5te", "integratorcp", "arm946", 4),
    Case("integratorcp-arm1026", "armv5te", "integratorcp", "arm1026", 15),
    Case("integratorcp-arm1136", "armv5te", "integratorcp", "arm1136", 16),
    Case("integratorcp-arm1176", "armv5te", "integratorcp", "arm1176", 17),
    Case("integratorcp-pxa255", "armv5te", "integratorcp", "pxa255", 14),
    # ARMv4 image.
    Case("integratorcp-ti925t", "armv4", "integratorcp", "ti925t", 13),
    Case("integratorcp-sa1110", "armv4", "integratorcp", "sa1110", 8),
    Case("integratorcp-sa1100", "armv4", "integratorcp", "sa1100", 7),
    # Rows no QEMU model reports on its own: dispatch reached through a changed
    # MIDR; the routines then run on the stand-in core's system registers.
    _midr("midr-row0", "armv4", "arm926", 0x41560600, 0, "implementer 0x41, part 0x060"),
    _midr("midr-row1", "armv4", "arm926", 0x41007100, 1, "implementer 0x41, part 0x710"),
    _midr("midr-row2", "armv4", "ti925t", 0x41807200, 2, "implementer 0x41, variant 8, part 0x720"),
    _midr("midr-row3", "armv4", "arm946", 0x41007400, 3, "protection unit, part 0x740"),
    _midr("midr-row6", "armv4", "arm926", 0x41127100, 6, "part 0x710, architecture 2"),
    _midr("midr-row9", "armv5te", "arm926", 0x56056900, 9, "implementer 0x56, part 0x690"),
    _midr("midr-row10", "armv5te", "arm926", 0x56158000, 10, "implementer 0x56, variant 1, part 0x800"),
    _midr("midr-row11", "armv5te", "arm926", 0x56251311, 11, "implementer 0x56, architecture 5"),
    _midr("midr-row12", "armv4", "arm926", 0x66015261, 12, "implementer 0x66, part 0x526"),
    _midr("midr-row18", "armv5te", "arm926", 0x12345678, 18, "no row of its own"),
]
CASES_BY_NAME = {c.name: c for c in CASES}


def image_path(images, arch):
    return os.path.join(images, "kovra-%s.img" % arch)


class Checker:
    def __init__(self, title):
        self.title = title
        self.failures = []

    def expect(self, ok, what):
        if not ok:
            self.failures.append(what)

    def equal(self, name, got, want):
        self.expect(got == want, "%s = %s, expected %s" % (name, _hex(got), _hex(want)))

    def finish(self):
        if self.failures:
            print("FAIL %s" % self.title)
            for f in self.failures:
                print("  - " + f)
            return 1
        print("PASS %s" % self.title)
        return 0


def _hex(v):
    return "0x%08x" % v if isinstance(v, int) and not isinstance(v, bool) else repr(v)


def _show(result):
    if result.report is not None:
        print(result.report["line"])
    if result.error:
        print("error: " + result.error)
    if result.status == qemu_runner.EXIT_GOOD:
        return
    for label, text in (("semihosting", result.semihosting if result.report is None else ""),
                        ("serial", result.serial), ("qemu", result.stderr)):
        if text.strip():
            print("--- %s:\n%s" % (label, "\n".join(text.rstrip().splitlines()[-25:])))


def check_entry(chk, result, case, board, memory):
    """The kernel entry contract, as the report shows it."""
    rep = result.report
    chk.equal("status", result.status, qemu_runner.EXIT_GOOD)
    if rep is None:
        chk.expect(False, "no report from the kernel")
        return
    chk.expect(rep["done"], "report not followed by 'KTEST done'")
    chk.expect(rep["checksum"], "checksum bad: the unpacked kernel differs from the built one")
    chk.equal("r0", rep["r0"], 0)
    if case.loader == "uboot":
        chk.equal("r1", rep["r1"], UBOOT_MACHINE_TYPE)
        chk.equal("r2", rep["r2"], result.uboot_fdt_address())
    else:
        chk.equal("r1", rep["r1"], board.machine_type)
        chk.equal("r2", rep["r2"], board.boot_params(memory))
    want_magic = qemu_ktest.FDT_MAGIC if (board.dtb or case.loader == "uboot") else ATAG_CORE_FIRST_WORD
    chk.equal("first word at r2 (big-endian)", rep["dtmagic"], want_magic)
    mode = rep["cpsr"] & 0x1F
    if case.hyp:
        chk.equal("mode", mode, qemu_ktest.MODE_HYP)
        hsctlr = rep["hsctlr"]
        chk.expect(hsctlr is not None and not hsctlr & (qemu_ktest.SCTLR_M | qemu_ktest.SCTLR_C),
                   "HSCTLR %s: M or C set" % _hex(hsctlr))
    else:
        chk.equal("mode", mode, qemu_ktest.MODE_SVC)
        chk.expect(rep["cpsr"] & qemu_ktest.PSR_I, "IRQ not masked (cpsr %s)" % _hex(rep["cpsr"]))
        chk.expect(rep["cpsr"] & qemu_ktest.PSR_F, "FIQ not masked (cpsr %s)" % _hex(rep["cpsr"]))
    chk.expect(not rep["sctlr"] & (qemu_ktest.SCTLR_M | qemu_ktest.SCTLR_C),
               "SCTLR %s: MMU or data cache left on" % _hex(rep["sctlr"]))
    chk.equal("load", rep["load"], board.ram_base + qemu_ktest.KERNEL_LOAD_OFFSET)


def dispatch_points(case, image, board, kernel_size):
    """Run addresses of the table slots the start-up must reach for CASE's row.

    The image runs at the loader's address until it copies itself above the
    output (the output, RAM base + 0x8000, lies below it and the kernel is
    larger than the gap), so enable and the clean of the copy run in the
    original, disable in the copy: reaching that address also shows the copy
    went where it should.
    """
    syms = kovra_elf.Elf.from_file(image + ".elf").symbols
    load = UBOOT_KERNEL_ADDR if case.loader == "uboot" else board.ram_base + qemu_ktest.QEMU_LOADER_OFFSET
    output = board.ram_base + qemu_ktest.KERNEL_LOAD_OFFSET
    row = load + syms["cpu_cache_ops_table"] + ROW_SIZE * case.row
    dest = (output + kernel_size + RELOC_CLEARANCE) & ~0xFF
    displacement = dest - ((load + syms["relocation_restart"]) & ~0x1F)
    return [("enable slot of row %d" % case.row, row + SLOT_ENABLE),
            ("clean slot of row %d, cleaning the copy" % case.row, row + SLOT_CLEAN),
            ("disable slot of row %d in the copy at 0x%08x" % (case.row, dest), row + SLOT_DISABLE + displacement)]


def run_case(case, images, timeout, kernel):
    board = qemu_ktest.BOARDS[case.machine]
    memory = qemu_runner.parse_memory(case.memory) if case.memory else board.memory
    image = image_path(images, case.arch)
    title = "%s: %s image on %s%s, cpu %s, %s, row %d" % (
        case.name, case.arch, case.machine, " (HYP)" if case.hyp else "", case.cpu,
        "U-Boot bootz" if case.loader == "uboot" else "QEMU loader", case.row)
    if not os.path.isfile(image):
        print("FAIL %s\n  - no image %s (the boot.images fixture makes it)" % (title, image))
        return 1
    points = dispatch_points(case, image, board, os.path.getsize(kernel))
    req = qemu_runner.Request(image, machine=case.machine, cpu=case.cpu, hyp=case.hyp,
                              loader=case.loader, timeout=timeout, memory="%dM" % memory,
                              breakpoints=[addr for _, addr in points])
    result = qemu_runner.run(req)
    _show(result)
    if case.note:
        print(case.note)
    chk = Checker(title)
    check_entry(chk, result, case, board, memory)
    for what, addr in points:
        reached = addr in result.hits
        print("%s %s (0x%08x)" % ("reached" if reached else "NOT reached", what, addr))
        chk.expect(reached, "%s at 0x%08x not reached" % (what, addr))
    return chk.finish()


def make_images(kernel, out, target_dir):
    os.makedirs(out, exist_ok=True)
    mkimage = os.path.join(TOP, "tools", "mkimage")
    for arch in ARCHES:
        dest = image_path(out, arch)
        cmd = ["/usr/bin/python3", mkimage, "--kernel", kernel, "--output", dest, "--arch", arch,
               "--target-dir", target_dir]
        print("+ " + " ".join(cmd))
        sys.stdout.flush()
        if subprocess.run(cmd).returncode != 0:
            print("mkimage failed for %s" % arch)
            return 1
    return 0


def harness(kernel, timeout):
    """The test kernel and the runner, booted raw (QEMU enters it like a kernel)."""
    status = 0
    # Intact kernel: every field as QEMU's loader sets it, the kernel at +0x10000.
    board = qemu_ktest.BOARDS["virt"]
    result = qemu_runner.run(qemu_runner.Request(kernel, timeout=timeout))
    _show(result)
    chk = Checker("raw test kernel on virt")
    rep = result.report
    chk.equal("status", result.status, qemu_runner.EXIT_GOOD)
    if rep is not None:
        chk.equal("r1", rep["r1"], board.machine_type)
        chk.equal("r2", rep["r2"], board.boot_params(board.memory))
        chk.equal("dtmagic", rep["dtmagic"], qemu_ktest.FDT_MAGIC)
        chk.equal("mode", rep["cpsr"] & 0x1F, qemu_ktest.MODE_SVC)
        chk.equal("load", rep["load"], board.ram_base + qemu_ktest.QEMU_LOADER_OFFSET)
        chk.equal("hsctlr", rep["hsctlr"], None)
        chk.expect(rep["done"] and rep["checksum"], "checksum or 'KTEST done' missing")
    status |= chk.finish()

    # HYP entry: HSCTLR is read and reported.
    result = qemu_runner.run(qemu_runner.Request(kernel, hyp=True, timeout=timeout))
    chk = Checker("raw test kernel on virt in HYP mode")
    chk.equal("status", result.status, qemu_runner.EXIT_GOOD)
    chk.expect(result.report is not None and result.report["cpsr"] & 0x1F == qemu_ktest.MODE_HYP
               and result.report["hsctlr"] is not None, "no HYP report: %s" % result.semihosting.strip())
    status |= chk.finish()

    # One flipped byte deep in the filler, one in the trailer: both caught.
    with tempfile.TemporaryDirectory() as tmp:
        with open(kernel, "rb") as f:
            data = f.read()
        for label, offset in (("filler", len(data) // 2 + 1), ("trailer", len(data) - 1)):
            bad = os.path.join(tmp, "bad.bin")
            with open(bad, "wb") as f:
                f.write(data[:offset] + bytes([data[offset] ^ 0x40]) + data[offset + 1:])
            result = qemu_runner.run(qemu_runner.Request(bad, machine="versatilepb", timeout=timeout))
            chk = Checker("corrupted %s byte gives checksum=bad and status 1" % label)
            chk.equal("status", result.status, qemu_runner.EXIT_BAD)
            chk.expect(result.report is not None and not result.report["checksum"], "checksum not bad")
            status |= chk.finish()

    # A core that never runs: killed at the timeout, status 124.
    result = qemu_runner.run(qemu_runner.Request(kernel, timeout=2, extra=["-S"]))
    chk = Checker("stopped core times out with status 124")
    chk.equal("status", result.status, qemu_runner.EXIT_TIMEOUT)
    status |= chk.finish()

    # The U-Boot road refuses a file without the boot-image header cleanly.
    result = qemu_runner.run(qemu_runner.Request(kernel, loader="uboot", timeout=timeout))
    chk = Checker("U-Boot refuses a raw kernel with status 3")
    chk.equal("status", result.status, qemu_runner.EXIT_NO_REPORT)
    chk.expect(result.error and "refused" in result.error, "error: %r" % result.error)
    status |= chk.finish()
    return status


def main(argv):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--list", action="store_true")
    p.add_argument("what", nargs="?", choices=("make-images", "run", "harness"))
    p.add_argument("case", nargs="?")
    p.add_argument("--kernel")
    p.add_argument("--images")
    p.add_argument("--out")
    p.add_argument("--target-dir")
    p.add_argument("--timeout", type=float, default=BOOT_TIMEOUT)
    args = p.parse_args(argv)
    if args.list:
        for c in CASES:
            print(c.name)
        return 0
    if args.what == "make-images":
        return make_images(args.kernel, args.out, args.target_dir)
    if args.what == "harness":
        return harness(args.kernel, args.timeout)
    if args.what == "run":
        if args.case not in CASES_BY_NAME:
            p.error("unknown case %r" % args.case)
        return run_case(CASES_BY_NAME[args.case], args.images, args.timeout, args.kernel)
    p.error("nothing to do")


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
