"""The test kernel's report line and what the emulated boards pass to a kernel.

Shared by tools/qemu-boot and the boot tests. The kernel prints

  KTEST r0=0x... r1=0x... r2=0x... cpsr=0x... sctlr=0x... hsctlr=0x...|-
        load=0x... dtmagic=0x...|- checksum=ok|bad
  KTEST done

on one line each; `parse_report` turns the first into a dict.
"""
import re

import kovra_image

KERNEL_LOAD_OFFSET = kovra_image.KERNEL_LOAD_OFFSET
FDT_MAGIC = 0xD00DFEED

MODE_NAMES = {
    0x10: "User", 0x11: "FIQ", 0x12: "IRQ", 0x13: "Supervisor", 0x16: "Monitor",
    0x17: "Abort", 0x1A: "HYP", 0x1B: "Undefined", 0x1F: "System",
}
MODE_SVC = 0x13
MODE_HYP = 0x1A
PSR_A, PSR_I, PSR_F = 0x100, 0x80, 0x40
SCTLR_M, SCTLR_C, SCTLR_I = 0x1, 0x4, 0x1000

MiB = 1024 * 1024
BOOT_IMAGE_MAGIC = kovra_image.BOOT_IMAGE_MAGIC
QEMU_LOADER_OFFSET = 0x10000     # QEMU's loader puts a raw image at RAM base + this


def plain_road_needs(elf):
    """What the image linked as ELF needs from the RAM start on the plain
    road, as mkimage's summary gives it: (kernel end with its BSS, end of the
    image's copy of itself, least RAM in bytes)."""
    sym = elf.symbols
    kernel_size = elf.word(sym["payload_size_word"])
    bss_size = elf.word(sym["image_extension_table"] + 12)
    kernel_end = KERNEL_LOAD_OFFSET + kernel_size + bss_size
    span = kovra_image.self_copy_span(sym, kernel_size)
    copy_end = span[1] if span else kernel_end
    return kernel_end, copy_end, max(kernel_end, copy_end)


class Board:
    """What QEMU's own loader does on one machine."""

    def __init__(self, name, ram_base, machine_type, cpu, memory, max_memory, dtb):
        self.name = name
        self.ram_base = ram_base
        self.machine_type = machine_type
        self.cpu = cpu              # QEMU's default core for the board
        self.memory = memory        # default -m, in MiB
        self.max_memory = max_memory
        self.dtb = dtb              # QEMU makes a device tree (else a boot-tag list)

    def boot_params(self, memory_mib):
        """r2 as QEMU's loader passes it with no -dtb."""
        if self.dtb:
            return self.ram_base + dtb_offset(memory_mib)
        return self.ram_base + 0x100


def dtb_offset(memory_mib):
    """Where QEMU's loader puts a device tree (its own or -dtb), from the RAM base."""
    return min(memory_mib * MiB // 2, 128 * MiB)


BOARDS = {
    "virt": Board("virt", 0x40000000, 0xFFFFFFFF, "cortex-a15", 256, 2048, True),
    "vexpress-a9": Board("vexpress-a9", 0x60000000, 0x8E0, "cortex-a9", 256, 1024, False),
    "vexpress-a15": Board("vexpress-a15", 0x80000000, 0x8E0, "cortex-a15", 256, 1024, False),
    "versatilepb": Board("versatilepb", 0x00000000, 0x183, "arm926", 128, 256, False),
    "versatileab": Board("versatileab", 0x00000000, 0x25E, "arm926", 128, 256, False),
    "integratorcp": Board("integratorcp", 0x00000000, 0x113, "arm926", 128, 1024, False),
}

_REPORT = re.compile(
    r"^KTEST r0=0x(?P<r0>[0-9a-f]{8}) r1=0x(?P<r1>[0-9a-f]{8}) r2=0x(?P<r2>[0-9a-f]{8})"
    r" cpsr=0x(?P<cpsr>[0-9a-f]{8}) sctlr=0x(?P<sctlr>[0-9a-f]{8})"
    r" hsctlr=(?:0x(?P<hsctlr>[0-9a-f]{8})|-) load=0x(?P<load>[0-9a-f]{8})"
    r" dtmagic=(?:0x(?P<dtmagic>[0-9a-f]{8})|-) checksum=(?P<checksum>ok|bad)$",
    re.MULTILINE)


def parse_report(text):
    """The first report line in TEXT as a dict of ints (None for "-"), or None.

    "checksum" is True when the kernel found its bytes intact; "done" tells
    whether the closing "KTEST done" line followed.
    """
    m = _REPORT.search(text)
    if not m:
        return None
    report = {}
    for key in ("r0", "r1", "r2", "cpsr", "sctlr", "hsctlr", "load", "dtmagic"):
        value = m.group(key)
        report[key] = None if value is None else int(value, 16)
    report["checksum"] = m.group("checksum") == "ok"
    report["line"] = m.group(0)
    report["done"] = "KTEST done" in text[m.end():]
    return report


def mode_name(cpsr):
    return MODE_NAMES.get(cpsr & 0x1F, "mode 0x%02x" % (cpsr & 0x1F))


def _onoff(value, bit):
    return "on" if value & bit else "off"


def describe(report, board=None, image_at=None, image_size=None, kernel_size=None, loader=None):
    """Lines that tell a person what the kernel was entered with.

    With IMAGE_AT (where the loader put the image), IMAGE_SIZE and KERNEL_SIZE
    it also tells whether the unpacked kernel covers the image's first place,
    which the image survives only by copying itself out of the way first.
    LOADER names what started the image when it is not QEMU's own loader.
    """
    cpsr = report["cpsr"]
    masks = ", ".join("%s %s" % (name, "masked" if cpsr & bit else "unmasked")
                      for name, bit in (("IRQ", PSR_I), ("FIQ", PSR_F), ("async abort", PSR_A)))
    lines = ["  mode         %s (cpsr 0x%08x), %s" % (mode_name(cpsr), cpsr, masks)]
    lines.append("  r0           0x%08x%s" % (report["r0"], "" if report["r0"] == 0 else " (should be 0)"))
    r1 = "  r1           0x%08x machine type" % report["r1"]
    if loader is not None:
        r1 += " (as %s passes it)" % loader
    elif board is not None:
        r1 += " (QEMU passes 0x%08x on %s)" % (board.machine_type, board.name)
    lines.append(r1)
    r2 = "  r2           0x%08x boot parameters" % report["r2"]
    magic = report["dtmagic"]
    if magic is None:
        r2 += ", not read (null or unaligned)"
    elif magic == FDT_MAGIC:
        r2 += ": a device tree (magic 0x%08x)" % magic
    else:
        r2 += ": not a device tree (first word 0x%08x, read big-endian)" % magic
    lines.append(r2)
    sctlr = report["sctlr"]
    lines.append("  SCTLR        0x%08x: MMU %s, data cache %s, instruction cache %s"
                 % (sctlr, _onoff(sctlr, SCTLR_M), _onoff(sctlr, SCTLR_C), _onoff(sctlr, SCTLR_I)))
    hsctlr = report["hsctlr"]
    if hsctlr is None:
        lines.append("  HSCTLR       - (not entered in HYP mode)")
    else:
        lines.append("  HSCTLR       0x%08x: HYP MMU %s, HYP data cache %s"
                     % (hsctlr, _onoff(hsctlr, SCTLR_M), _onoff(hsctlr, SCTLR_C)))
    load = "  loaded at    0x%08x" % report["load"]
    if board is not None and report["load"] >= board.ram_base:
        load += " = RAM base 0x%08x + 0x%x" % (board.ram_base, report["load"] - board.ram_base)
    lines.append(load)
    if image_at is not None and image_size and kernel_size:
        line = "  image        put at 0x%08x by the loader, %d bytes; kernel %d bytes" % (
            image_at, image_size, kernel_size)
        start, end = report["load"], report["load"] + kernel_size
        if start < image_at + image_size and image_at < end:
            line += ":\n               the kernel covers the image's first place, so the image copied itself away first"
        lines.append(line)
    lines.append("  checksum     %s" % ("ok: every byte of the kernel is as built" if report["checksum"]
                                      else "BAD: the kernel's bytes differ from the build"))
    return lines
