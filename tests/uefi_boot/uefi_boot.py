#!/usr/bin/python3
"""The image on the UEFI road under real firmware: AAVMF32 (-kernel, -append)
and U-Boot's bootefi, each boot bounded by a timeout.

  uefi_boot.py --list                  names of the cases (one ctest entry each)
  uefi_boot.py --prepare DIR           builds the images the cases boot
  uefi_boot.py --run NAME DIR          boots one case; exit status 0 = pass

Every boot that reaches the kernel is checked against the kernel entry
contract of the UEFI road (r0 = 0, r1 = all ones, r2 = the rebuilt tree, MMU
and data cache off, HYP exactly when the stub left boot services in HYP,
otherwise the firmware's mode and masks) and against the UEFI facts the test
kernel checked itself (verdict of its "KTEST uefi" lines).
"""
import os
import pathlib
import subprocess
import sys

sys.dont_write_bytecode = True
REPO = pathlib.Path(__file__).resolve().parent.parent.parent
sys.path.insert(0, str(REPO / "tools"))
sys.path.insert(0, str(REPO / "tests" / "support"))
import boot_cases  # noqa: E402
import qemu_uefi  # noqa: E402

TARGET_DIR = pathlib.Path(os.environ.get("KOVRA_TARGET_DIR", REPO / "build" / "target"))
MKIMAGE = REPO / "tools" / "mkimage"
PYTHON = "/usr/bin/python3"
TIMEOUT = 60.0

MODE_SVC, MODE_HYP = 0x13, 0x1A
SCTLR_M, SCTLR_C = 0x1, 0x4
UEFI_KERNEL_ROOM = 0x2000000 - 0x5000   # kept for the unpacked kernel and its BSS

# An over-long command line: words of 9 bytes, so its 1023-byte prefix ends
# inside a word and the stub cuts it at the blank before.
LONG_LINE = " ".join("word%04d" % i for i in range(130))


class Failure(AssertionError):
    pass


def check(ok, message):
    if not ok:
        raise Failure(message)


def image_paths(root):
    root = pathlib.Path(root)
    return {"normal": root / "kovra-uefi.img", "fits": root / "kovra-uefi-fits.img",
            "too_large": root / "kovra-uefi-too-large.img"}


def build_images(scratch):
    kernel = TARGET_DIR / "test-kernel.bin"
    # Kernel and BSS filling the kept region exactly, and one byte more.
    bss = {"normal": 0, "fits": UEFI_KERNEL_ROOM - kernel.stat().st_size}
    bss["too_large"] = bss["fits"] + 1
    for kind, path in image_paths(scratch).items():
        extra = ["--bss-size", str(bss[kind])]
        subprocess.run([PYTHON, str(MKIMAGE), "--kernel", str(kernel), "--output", str(path),
                        "--target-dir", str(TARGET_DIR)] + extra, check=True)
    (scratch / "initrd.bin").write_bytes(bytes(range(256)) * 64)


def prepare(work):
    boot_cases.prepare_into(work, build_images)


def boot(work, name, firmware, append=None, hyp=False, image="normal", extra=(), dcache_off=False):
    req = qemu_uefi.Request(str(image_paths(pathlib.Path(work).parent)[image]), firmware=firmware,
                            append=append, hyp=hyp, timeout=TIMEOUT, extra=extra, dcache_off=dcache_off)
    res = qemu_uefi.run(req)
    log = pathlib.Path(work) / "boot.txt"
    log.write_text("status %s\n--- console\n%s\n--- semihosting\n%s\n--- qemu\n%s\n" % (
        res.status, res.console, res.semihosting, res.stderr))
    return res


def describe(res):
    return "status %s; stub lines:\n  %s\nkernel:\n%s\nconsole tail:\n%s" % (
        res.status, "\n  ".join(res.stub), res.semihosting.strip(),
        "\n".join(res.console.strip().splitlines()[-15:]))


def check_kernel(res, mode, firmware_mmu=True):
    """The kernel entry contract of the UEFI road and the kernel's own verdict.
    FIRMWARE_MMU: the state the firmware leaves for the hand-off entry (both
    firmwares here run with their MMU on, HYP or not; the MMU-off states are
    reached only through the stage-0 loader)."""
    rep, uefi = res.report, res.uefi
    check(rep is not None and rep["done"], "no kernel report; " + describe(res))
    check(res.status == qemu_uefi.EXIT_GOOD, "boot not good; " + describe(res))
    check(rep["checksum"], "the unpacked kernel is damaged")
    check((rep["r0"], rep["r1"]) == (0, 0xFFFFFFFF), "r0/r1 = %#x/%#x" % (rep["r0"], rep["r1"]))
    check(rep["dtmagic"] == 0xD00DFEED, "r2 %#x is no device tree" % rep["r2"])
    check(rep["sctlr"] & (SCTLR_M | SCTLR_C) == 0, "SCTLR %#x: MMU or data cache on" % rep["sctlr"])
    check(rep["cpsr"] & 0x1F == mode, "kernel entered in mode %#x, expected %#x" % (rep["cpsr"] & 0x1F, mode))
    if mode == MODE_HYP:
        check(rep["hsctlr"] & (SCTLR_M | SCTLR_C) == 0, "HSCTLR %#x: HYP MMU or cache on" % rep["hsctlr"])
    check(rep["load"] % 0x200000 == 0x8000, "kernel at %#x: not a 2 MiB base + 0x8000" % rep["load"])
    check(uefi is not None, "the kernel found no UEFI facts in the tree at r2")
    check(uefi["verdict"] is True, "the kernel's UEFI checks failed: %s; %s" % (uefi["failed"], describe(res)))
    cpu = uefi["fields"]["cpumode"]
    exit_cpsr = int(cpu["exit-cpsr"], 16)
    check(exit_cpsr & 0x1F == mode, "the stub left boot services in mode %#x" % (exit_cpsr & 0x1F))
    exit_ctl = int(cpu["exit-sctlr"], 16)
    check(bool(exit_ctl & SCTLR_M) == firmware_mmu,
          "hand-off entered with %s control %#x: not the state this case stands for"
          % ("HSCTLR" if mode == MODE_HYP else "SCTLR", exit_ctl))
    return rep, uefi


def stub_has(res, line):
    return qemu_uefi.STUB_PREFIX + line in res.stub


def expect_stub_lines(res, lines):
    got = [l[len(qemu_uefi.STUB_PREFIX):] for l in res.stub]
    check(got == lines, "stub printed %r, expected %r" % (got, lines))


DEFAULT_LINES_EDK2 = ["Booting Kovra Kernel...", "Entering in SVC mode with MMU enabled",
                      "Using DTB from configuration table", "Exiting boot services..."]


def case_edk2_plain(work):
    res = boot(work, "edk2_plain", "edk2")
    check_kernel(res, MODE_SVC)
    expect_stub_lines(res, DEFAULT_LINES_EDK2)
    check(res.uefi["fields"]["systab"]["vmap"] == "virtual", "no virtual map under AAVMF32")


def case_edk2_quiet(work):
    res = boot(work, "edk2_quiet", "edk2", append="quiet")
    check_kernel(res, MODE_SVC)
    expect_stub_lines(res, [])
    check(res.uefi["bootargs"] == "quiet", "bootargs %r" % res.uefi["bootargs"])


def case_edk2_novamap(work):
    res = boot(work, "edk2_novamap", "edk2", append="efi=novamap")
    _, uefi = check_kernel(res, MODE_SVC)
    systab = uefi["fields"]["systab"]
    check(systab["vmap"] == "identity", "vmap %s with efi=novamap" % systab["vmap"])
    check(systab["cfg"] == systab["cfg-phys"], "configuration-table pointer moved without a virtual map")
    check(uefi["runtime"] and all(r["virt"] == r["phys"] for r in uefi["runtime"]),
          "runtime descriptors not one to one")


def case_edk2_debug(work):
    res = boot(work, "edk2_debug", "edk2", append="efi=debug")
    _, uefi = check_kernel(res, MODE_SVC)
    debug = [l for l in res.stub if l.startswith(qemu_uefi.STUB_PREFIX + "DEBUG: ")]
    check(debug, "no DEBUG line with efi=debug; " + describe(res))
    check(uefi["fields"]["systab"]["vmap"] == "virtual", "no virtual map")


def case_edk2_bootargs_set_by_stub(work):
    # QEMU writes -append into the firmware's own tree; -initrd adds
    # " initrd=initrd" to the load options only, so only the stub can have
    # put that into /chosen "bootargs".
    initrd = pathlib.Path(work).parent / "initrd.bin"
    res = boot(work, "edk2_initrd", "edk2", append="root=/dev/ram0", extra=["-initrd", str(initrd)])
    _, uefi = check_kernel(res, MODE_SVC)
    check(uefi["bootargs"] == "root=/dev/ram0 initrd=initrd", "bootargs %r" % uefi["bootargs"])


def case_edk2_long_cmdline(work):
    res = boot(work, "edk2_long", "edk2", append=LONG_LINE)
    _, uefi = check_kernel(res, MODE_SVC)
    cut = LONG_LINE[:1023].rindex(" ")
    check(uefi["bootargs"] == LONG_LINE[:cut],
          "bootargs of %d bytes, expected the first %d" % (len(uefi["bootargs"] or ""), cut))
    check(stub_has(res, "ERROR: Command line is too long: truncated to %d bytes" % cut),
          "no truncation message for %d bytes; %s" % (cut, describe(res)))


def case_edk2_fits_exactly(work):
    res = boot(work, "edk2_fits", "edk2", image="fits")
    check_kernel(res, MODE_SVC)


def case_edk2_too_large(work):
    res = boot(work, "edk2_too_large", "edk2", image="too_large")
    check(res.report is None and "KTEST" not in res.semihosting, "the kernel ran: " + res.semihosting)
    errors = [l for l in res.stub if "ERROR: " in l]
    check(errors and errors[-1] == qemu_uefi.STUB_PREFIX + "ERROR: Failed to relocate kernel",
          "no placement error; " + describe(res))
    check(res.returned and res.status == qemu_uefi.EXIT_RETURNED,
          "the firmware did not get control back; " + describe(res))


def case_uboot_svc(work):
    res = boot(work, "uboot_svc", "uboot", append="console=ttyAMA0 efi=debug")
    _, uefi = check_kernel(res, MODE_SVC)
    check(uefi["bootargs"] == "console=ttyAMA0 efi=debug", "bootargs %r" % uefi["bootargs"])
    check(stub_has(res, "Entering in SVC mode with MMU enabled"), describe(res))


def case_uboot_hyp(work):
    res = boot(work, "uboot_hyp", "uboot", append="quiet", hyp=True)
    _, uefi = check_kernel(res, MODE_HYP)
    cpu = uefi["fields"]["cpumode"]
    check(int(cpu["entry-sctlr"], 16) & 1, "U-Boot left the HYP MMU off (HSCTLR %s)" % cpu["entry-sctlr"])
    expect_stub_lines(res, [])


def uboot_dcache_off(hyp):
    """U-Boot with its data-cache bit cleared through gdb at its prompt: the
    stub records that control value (HSCTLR in HYP) with the MMU still on,
    and the kernel boots with its checks passed."""
    def case(work):
        res = boot(work, "uboot_dcache_off", "uboot", hyp=hyp, dcache_off=True)
        name = "HSCTLR" if hyp else "SCTLR"
        check(res.control_cleared is not None, "no gdb step (%s); %s" % (res.error, describe(res)))
        before, after = res.control_cleared
        check(before & SCTLR_C and after == before & ~SCTLR_C,
              "gdb: %s %#x -> %#x, not just C cleared" % (name, before, after))
        _, uefi = check_kernel(res, MODE_HYP if hyp else MODE_SVC)
        cpu = uefi["fields"]["cpumode"]
        for key in ("entry-sctlr", "exit-sctlr"):
            ctl = int(cpu[key], 16)
            check(ctl & (SCTLR_M | SCTLR_C) == SCTLR_M,
                  "%s %#x (%s): not MMU on with the data cache off" % (key, ctl, name))
        check(int(cpu["entry-sctlr"], 16) == after,
              "the stub recorded %s, gdb left %#x" % (cpu["entry-sctlr"], after))
    return case


def case_uboot_too_large(work):
    res = boot(work, "uboot_too_large", "uboot", image="too_large")
    check(res.report is None, "the kernel ran")
    check(stub_has(res, "ERROR: Failed to relocate kernel"), "no placement error; " + describe(res))
    check(res.returned and res.return_status == 1,
          "U-Boot did not report EFI_LOAD_ERROR back at its prompt; " + describe(res))


def case_qemu_boot_command(work):
    # tools/qemu-boot --road uefi end to end: what it prints and its statuses.
    images = image_paths(pathlib.Path(work).parent)
    tool = [PYTHON, str(REPO / "tools" / "qemu-boot")]

    def qemu_boot(*args):
        return subprocess.run(tool + [str(a) for a in args], capture_output=True, text=True, timeout=200)
    good = qemu_boot(images["normal"], "--road", "uefi", "--append", "efi=debug", "--timeout", TIMEOUT)
    check(good.returncode == 0, "status %d:\n%s%s" % (good.returncode, good.stdout, good.stderr))
    for text in ("EFI stub: Booting Kovra Kernel...", "KTEST r0=0x00000000 r1=0xffffffff",
                 "uefi         verdict result=ok"):
        check(text in good.stdout, "%r not printed:\n%s" % (text, good.stdout))
    back = qemu_boot(images["too_large"], "--road", "uefi", "--firmware", "uboot", "--timeout", TIMEOUT)
    check(back.returncode == qemu_uefi.EXIT_RETURNED, "status %d for a refused kernel" % back.returncode)
    check("EFI stub: ERROR: Failed to relocate kernel" in back.stdout, back.stdout)
    check("returned to the firmware with status 0x1" in back.stderr, back.stderr)
    for args in (("--firmware", "uboot"), ("--road", "uefi", "--hyp"), ("--road", "uefi", "--dtb", "x"),
                 ("--road", "uefi", "--dcache-off")):
        bad = qemu_boot(images["normal"], *args)
        check(bad.returncode == qemu_uefi.EXIT_USAGE and bad.stderr.startswith("qemu-boot: "),
              "%s: status %d, %s" % (args, bad.returncode, bad.stderr))


CASES = {
    "edk2.plain": case_edk2_plain,
    "edk2.quiet": case_edk2_quiet,
    "edk2.novamap": case_edk2_novamap,
    "edk2.debug": case_edk2_debug,
    "edk2.bootargs_set_by_stub": case_edk2_bootargs_set_by_stub,
    "edk2.long_cmdline": case_edk2_long_cmdline,
    "edk2.fits_exactly": case_edk2_fits_exactly,
    "edk2.too_large": case_edk2_too_large,
    "uboot.svc": case_uboot_svc,
    "uboot.hyp": case_uboot_hyp,
    "uboot.too_large": case_uboot_too_large,
    "uboot.svc_dcache_off": uboot_dcache_off(hyp=False),
    "uboot.hyp_dcache_off": uboot_dcache_off(hyp=True),
    "qemu_boot_command": case_qemu_boot_command,
}

import uefi_boot_devices  # noqa: E402
CASES.update(uefi_boot_devices.cases(sys.modules[__name__]))
import uefi_boot_files  # noqa: E402
CASES.update(uefi_boot_files.cases(sys.modules[__name__]))
import uefi_boot_loaders  # noqa: E402
CASES.update(uefi_boot_loaders.cases(sys.modules[__name__]))


if __name__ == "__main__":
    sys.exit(boot_cases.main(CASES, prepare, Failure))
