#!/usr/bin/python3
"""Emulator boots through the stage-0 loader: placements, entry modes,
device trees at r2 and the halt on a corrupt payload.

  cases.py --list                 names of the cases (one ctest entry each)
  cases.py --prepare WORK         builds the images the cases boot
  cases.py --run NAME WORK        runs one case; exit status 0 = pass
"""

import pathlib
import re
import struct
import subprocess
import sys
import time

sys.dont_write_bytecode = True
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "support"))
import boot_cases  # noqa: E402
import maint_trace  # noqa: E402
import s0boot  # noqa: E402
from s0boot import (MODE_HYP, MODE_SVC, MODE_USR, SCTLR_C, SCTLR_I, SCTLR_M, Failure,  # noqa: E402
                    Image, Run, check, check_kernel, compile_tree, corrupt_copy, hit_script,
                    probes)

HERE = pathlib.Path(__file__).resolve().parent
MKIMAGE = s0boot.REPO / "tools" / "mkimage"
PYTHON = "/usr/bin/python3"

R0 = 0xDEADBEEF          # ignored by the image; the kernel must see 0
R1 = 0x12345678          # machine type, passed through
TREE_AT = 0x9F000000     # where the virt cases put their device trees
BANK_AT_88 = """/dts-v1/;
/ { #address-cells = <1>; #size-cells = <1>;
    memory@88000000 { device_type = "memory"; reg = <0x88000000 0x10000000>; };
};
"""

BANK_AT_80 = """/dts-v1/;
/ { #address-cells = <1>; #size-cells = <1>;
    memory@80000000 { device_type = "memory"; reg = <0x80000000 0x1c000000>; };
};
"""

CORRUPT_SPOTS = ("data", "check", "footer")
CORRUPT_MESSAGE = "XZ-compressed data is corrupt"


def image_paths(root):
    root = pathlib.Path(root)
    return {"armv7-a": root / "kovra-armv7-a.img", "armv5te": root / "kovra-armv5te.img",
            "armv4": root / "kovra-armv4.img", "big": root / "kovra-big.img"}


def images(case_dir):
    """The prepared images, seen from a case's own directory."""
    return image_paths(pathlib.Path(case_dir).parent)


def prepare(work):
    """Builds the images in a scratch directory and moves them in one by one,
    so that a boot that is still running from an earlier prepare never reads
    a half-written file (the bytes are the same each time)."""
    boot_cases.prepare_into(work, build_images)


def build_images(scratch):
    kernel = s0boot.TARGET_DIR / "test-kernel.bin"
    builds = []
    for arch, path in image_paths(scratch).items():
        # "big": the 262 MiB zero-padded kernel, ARMv7 image
        source = s0boot.TARGET_DIR / "test-kernel-zero256.bin" if arch == "big" else kernel
        builds.append(subprocess.Popen(
            [PYTHON, str(MKIMAGE), "--kernel", str(source), "--output", str(path),
             "--arch", "armv7-a" if arch == "big" else arch,
             "--target-dir", str(s0boot.TARGET_DIR)]))
    for b in builds:
        check(b.wait() == 0, "mkimage failed")
    base = Image(image_paths(scratch)["armv7-a"])
    for spot in CORRUPT_SPOTS:
        corrupt_copy(base, scratch / f"corrupt-{spot}.img", spot)


# ---------------------------------------------------------------------------
# Placements and entry modes: where the image lies decides whether caches go
# on at once or wait, and whether the image copies itself above the output.
# gdb watches `fix_got_and_zero_bss` at the original and at the predicted copy:
# the address it is reached at shows the copy, SCTLR.C there shows the caches.

def place_case(load, mode=MODE_SVC, tree=None, hyp=False, board="virt", arch="armv7-a", r1=R1):
    """load: an address, or a function of the image giving one."""
    return dict(load=load, mode=mode, tree=tree, hyp=hyp, board=board, arch=arch, r1=r1)


def edge(sym, const, extra, output=0x88008000):
    """An image placed so that `output` lies `extra` bytes past the point
    `sym` + `const` of its own layout."""
    def load(img):
        return output - (img.sym(sym) + const) - extra
    return load


def kernel_end_at_fix_got(delta):
    """Image above the output such that the unpacked kernel ends `delta`
    bytes below the run address of fix_got_and_zero_bss."""
    def load(img):
        output = 0x80008000
        end = output + img.unpacked_size
        return ((end - img.sym("fix_got_and_zero_bss") + 3) & ~3) + delta
    return load


PLACEMENTS = {
    # start from the PC (128 MiB granule): the worked figures, moved into virt's RAM
    "above_kernel": place_case(0x82000000),
    "at_output": place_case(0x80008000),
    "at_memory_start": place_case(0x80000000),
    "low_in_ram": place_case(0x40200000),       # QEMU keeps its tree at 0x40000000-0x40100000
    "word_aligned_only": place_case(0x80008004),
    "granule_top": place_case(0x87F00000),
    # image above the output, the kernel ending at / past fix_got_and_zero_bss
    "kernel_ends_at_fix_got": place_case(kernel_end_at_fix_got(0)),
    "kernel_ends_past_fix_got": place_case(kernel_end_at_fix_got(-4)),
    # output above the image, memory start 0x88000000 from a tree
    "heap_end_edge": place_case(edge("__stack_top", 0x14000, 0), tree=BANK_AT_88),
    "heap_end_edge_minus_4": place_case(edge("__stack_top", 0x14000, -4), tree=BANK_AT_88),
    "cache_bound_edge": place_case(edge("__bss_end", 0x103FF8, 0), tree=BANK_AT_88),
    "cache_bound_edge_minus_4": place_case(edge("__bss_end", 0x103FF8, -4), tree=BANK_AT_88),
    # entry modes
    "user_above_kernel": place_case(0x82000000, mode=MODE_USR),
    "user_at_output": place_case(0x80008000, mode=MODE_USR),
    "svc_on_hyp_core": place_case(0x80008000, hyp=True),
    "hyp_above_kernel": place_case(0x82000000, mode=MODE_HYP),
    "hyp_at_output": place_case(0x80008000, mode=MODE_HYP),
    "hyp_at_memory_start": place_case(0x80000000, mode=MODE_HYP),
    "hyp_32_byte_aligned": place_case(0x80008020, mode=MODE_HYP),
    # other privileged modes, entered with IRQ and FIQ unmasked and a tree at r2
    "fiq_at_output": place_case(0x88008000, mode=0x11, tree=BANK_AT_88),
    "fiq_below_output": place_case(0x82000000, mode=0x11, tree=BANK_AT_88),
    "irq_below_output": place_case(0x82000000, mode=0x12, tree=BANK_AT_88),
    "abort_at_output": place_case(0x88008000, mode=0x17, tree=BANK_AT_88),
    "undefined_below_output": place_case(0x82000000, mode=0x1B, tree=BANK_AT_88),
    "system_at_output": place_case(0x88008000, mode=0x1F, tree=BANK_AT_88),
    # the 262 MiB kernel: at the output the copy would leave the cacheable
    # window (execute-never on ARMv7) if the caches went on at once
    "big_at_output": place_case(0x80008000, arch="big"),
    "big_far_above": place_case(0xA0000000, tree=BANK_AT_80, arch="big"),
    # ARMv5 board with RAM at 0
    "versatile_copy": place_case(0x00100000, board="versatile", arch="armv5te", r1=0x183),
}


def run_placement(name, work):
    case = PLACEMENTS[name]
    img = Image(images(work)[case["arch"]])
    load = case["load"](img) if callable(case["load"]) else case["load"]
    check(load % 4 == 0, f"bad test: load address {load:#x}")
    r2, loaders, start = 0, [], load & s0boot.RAM_GUESS_MASK
    if case["tree"]:
        tree = compile_tree(case["tree"], pathlib.Path(work) / "tree.dtb")
        bank = int(re.search(r"memory@([0-9a-f]+)", case["tree"]).group(1), 16)
        r2, loaders, start = TREE_AT, [(tree, TREE_AT)], bank
    output, deferred, disp = img.plan(load, start)
    hyp = case["mode"] == MODE_HYP
    run = Run(work, img.path, load, board=case["board"], mode=case["mode"], r0=R0,
              r1=case["r1"], r2=r2, hyp=case["hyp"], loaders=loaders,
              timeout=60 if case["arch"] == "big" else 30)

    exprs = [("sctlr", "$SCTLR")] + ([("hvbar", "$VBAR_EL2")] if hyp else [])
    at = lambda sym, d: load + img.sym(sym) + d  # noqa: E731
    breaks = [(at("fix_got_and_zero_bss", 0), "fix_got", exprs)]
    if disp:
        breaks.append((at("fix_got_and_zero_bss", disp), "fix_got_copy", exprs))
    breaks.append((at("run_payload_decompression", disp), "unpack", [("sctlr", "$SCTLR")]))
    if hyp:
        breaks.append((at("launch_kernel_image", disp), "launch", [("cpsr", "$cpsr"),
                                                                   ("hvbar", "$VBAR_EL2")]))
    boot, gdb_out = run.debug(hit_script(breaks))
    hits = probes(gdb_out)
    where = [h["hit"] for h in hits if h["hit"].startswith("fix_got")]
    expect = "fix_got_copy" if disp else "fix_got"
    check(where == [expect], f"fix_got_and_zero_bss reached as {where}, expected [{expect}]"
          f" (copy displacement {disp:#x}); gdb:\n{gdb_out}")
    fix = next(h for h in hits if h["hit"] == expect)
    caches_on = int(fix["sctlr"], 16) & SCTLR_C != 0
    check(caches_on != deferred, f"caches {'on' if caches_on else 'off'} at fix-up "
          f"(SCTLR {fix['sctlr']}), expected {'deferred' if deferred else 'on'}")
    # both enable routines these boards reach (ARMv7 with a VMSA, ARMv5 MMU
    # core) switch on the MMU, the data cache and the instruction cache
    unpack = [h for h in hits if h["hit"] == "unpack"]
    check(len(unpack) == 1, f"run_payload_decompression reached {len(unpack)} times")
    want = SCTLR_M | SCTLR_C | SCTLR_I
    check(int(unpack[0]["sctlr"], 16) & want == want,
          f"SCTLR {unpack[0]['sctlr']} during the unpack: MMU, D- or I-cache off")
    if hyp:
        stub = at("hyp_stub_vector_table", disp)
        check(int(fix["hvbar"], 16) == stub,
              f"HVBAR {fix['hvbar']} after the copy, expected the stub at {stub:#x}")
        launch = [h for h in hits if h["hit"] == "launch"]
        check(len(launch) == 1, f"launch_kernel_image reached {len(launch)} times")
        check(int(launch[0]["cpsr"], 16) & 0x1F == MODE_HYP, "launch not in HYP mode")
        vectors = at("kernel_entry_hyp_vectors", disp)
        check(int(launch[0]["hvbar"], 16) == vectors,
              f"HVBAR {launch[0]['hvbar']} at launch, expected {vectors:#x}")
    check_kernel(boot, output, case["r1"], r2, MODE_HYP if hyp else MODE_SVC)
    served = [l for l in boot.text.splitlines() if l.startswith("S0 enter-svc")]
    if case["mode"] == MODE_USR:
        check(len(served) == 1, f"stage-0 served operation 0x17 {len(served)} times")
        words = served[0].split()
        check(int(words[3].split("=")[1], 16) & 0x1F == MODE_USR, served[0])
        svc_at = int(words[5], 16)
        check(load + 0x1000 <= svc_at < load + img.sym("pick_output_address"),
              f"the User-mode request came from {svc_at:#x}, not from boot_start")
    else:
        check(not served, "operation 0x17 requested outside User mode")


def run_fiq_from_debugger(work):
    """The 262 MiB kernel's image placed by QEMU's loader and entered by the
    debugger in FIQ mode (CPSR 0x1d1, IRQ and FIQ masked as a loader would
    leave them) with r2 at a tree, the two banks of r8-r12 holding different
    values. The tree's bank puts the output at the image, so the image copies
    itself past the cacheable window with the caches deferred."""
    img = Image(images(work)["big"])
    tree_text = BANK_AT_80.replace("80000000 {", "84000000 {").replace(
        "<0x80000000 0x1c000000>", "<0x84000000 0x30000000>")
    tree = compile_tree(tree_text, pathlib.Path(work) / "tree.dtb")
    load = 0x84008000
    output, deferred, disp = img.plan(load, 0x84000000)
    check(deferred and disp, "bad test: layout")
    enter = "\n".join(
        [f"set $r{n} = 0x5a5a5a1a" for n in range(8, 13)] + ["set $cpsr = 0x1d1"]
        + [f"set $r{n} = {0xf1f1f100 + n:#x}" for n in range(8, 13)]
        + [f"set $r0 = {R0:#x}", f"set $r1 = {R1:#x}", f"set $r2 = {TREE_AT:#x}",
           f"set $pc = {load:#x}"]) + "\n"
    script = enter + hit_script([(load + img.sym("run_payload_decompression") + disp, "unpack",
                                  [("sctlr", "$SCTLR"), ("cpsr", "$cpsr"), ("r8", "$r8")])])
    run = Run(work, img.path, load, r0=R0, r1=R1, r2=TREE_AT, loaders=[(tree, TREE_AT)],
              timeout=60)
    boot, gdb_out = run.debug(script)
    hits = probes(gdb_out)
    check(len(hits) == 1, f"run_payload_decompression reached {len(hits)} times in the copy;"
          f" gdb:\n{gdb_out}")
    check(int(hits[0]["cpsr"], 16) & 0x1F == MODE_SVC, f"unpack in CPSR {hits[0]['cpsr']}")
    check(int(hits[0]["r8"], 16) == TREE_AT, f"r8 = {hits[0]['r8']} during the unpack,"
          f" expected the boot-parameter pointer {TREE_AT:#x}")
    want = SCTLR_M | SCTLR_C | SCTLR_I
    check(int(hits[0]["sctlr"], 16) & want == want, f"SCTLR {hits[0]['sctlr']} during the unpack")
    check_kernel(boot, output, R1, TREE_AT)
    check("S0 entry" not in boot.text, "the stage-0 ran: the debugger's entry did not take")


def run_displacement_zero(work):
    """Image at address 0 (versatilepb: RAM at 0), output far above from a
    tree: no copy, displacement 0, the global offset table as stored."""
    img = Image(images(work)["armv5te"])
    tree_at = 0x06000000
    tree = compile_tree("""/dts-v1/;
/ { #address-cells = <1>; #size-cells = <1>;
    memory@1000000 { device_type = "memory"; reg = <0x01000000 0x05000000>; };
};
""", pathlib.Path(work) / "tree.dtb")
    output, deferred, disp = img.plan(0, 0x01000000)
    check(disp == 0 and not deferred, "bad test: layout")
    got, got_end = img.sym("__got_start"), img.sym("__got_end")
    stored = list(struct.unpack_from(f"<{(got_end - got) // 4}I", img.data, got))
    check(stored, "no global offset table")
    words = [(f"w{i}", f"*(unsigned int *){got + 4 * i:#x}") for i in range(len(stored))]
    script = hit_script([(img.sym("decompress_and_launch"), "unpack", words)])
    run = Run(work, img.path, 0, board="versatile", r0=R0, r1=0x183, r2=tree_at,
              loaders=[(tree, tree_at)])
    boot, gdb_out = run.debug(script)
    hits = probes(gdb_out)
    check(len(hits) == 1, f"decompress_and_launch reached {len(hits)} times at link address;"
          f" gdb:\n{gdb_out}")
    seen = [int(hits[0][f"w{i}"], 16) for i in range(len(stored))]
    check(seen == stored, "global offset table changed with displacement 0: "
          + ", ".join(f"{a:#x}->{b:#x}" for a, b in zip(stored, seen) if a != b))
    check_kernel(boot, output, 0x183, tree_at)


# ---------------------------------------------------------------------------
# Cache and TLB maintenance from entry to the kernel, against the steps of
# the routines the cores' rows name: an ARMv7 boot with early caches and a
# self-copy, and one boot per other clean routine with deferred caches.

def fmt_trace(t):
    def one(x):
        if isinstance(x, str):
            return x
        if len(x) == 2:
            return f"{x[0]} x{x[1]}"
        return f"{x[0]} {x[1]:#010x}..{x[2]:#010x}"
    return "\n  ".join(one(x) for x in t)


def run_trace(name, work):
    if name == "v7_at_output":
        # early caches, self-copy: clean of the copy, of the image, of the kernel
        img, board, load, r1 = Image(images(work)["armv7-a"]), "virt", 0x80008000, R1
        output, deferred, disp = img.plan(load, 0x80000000)
        check(disp and not deferred, "bad test: layout")
        source = (load + img.sym("relocation_restart")) & ~0x1F
        stack_top = load + img.sym("__stack_top") + disp
        c = maint_trace
        want = (c.V7_ENABLE + c.v7_clean(source + disp, stack_top)
                + c.v7_clean(load + disp, stack_top + s0boot.DECOMP_HEAP_SIZE)
                + c.v7_clean(output, output + img.unpacked_size) + c.V7_DISABLE)
        cpu = None
    else:
        # caches deferred, self-copy: the copy's clean runs with caches off
        arch, cpu = maint_trace.LOW_BOOTS[name][:2]
        img, board, load, r1 = Image(images(work)[arch]), "versatile", 0, 0x183
        output, deferred, disp = img.plan(load, 0)
        check(disp and deferred, "bad test: layout")
        want = maint_trace.low_boot_trace(name)
    run = Run(work, img.path, load, board=board, r0=R0, r1=r1, cpu=cpu, timeout=60)
    boot, gdb_out = run.debug(hit_script(maint_trace.breakpoints(img, load, disp)))
    got = maint_trace.trace(probes(gdb_out))
    check(got == want, f"maintenance trace\n  {fmt_trace(got)}\nexpected\n  {fmt_trace(want)}")
    check_kernel(boot, output, r1, 0)


# ---------------------------------------------------------------------------
# Device trees at r2 (placed by the stage-0's loader, so QEMU leaves them as
# they are) and through QEMU's -dtb. The image sits at 0x90000000, so the
# start guessed from the PC is 0x90000000.

DT_LOAD = 0x90000000


def dts(body, cells=(1, 1)):
    return (f"/dts-v1/;\n/ {{ #address-cells = <{cells[0]}>; #size-cells = <{cells[1]}>;\n"
            f"{body}\n}};\n")


def mem(reg, name="memory", extra=""):
    return f'  {name}@0 {{ device_type = "memory"; reg = <{reg}>; {extra} }};'


def window(pair):
    return f"  chosen {{ kovra,usable-memory-range = <{pair}>; }};"


def atag_list():
    core = struct.pack("<5I", 5, 0x54410001, 0, 4096, 0)
    memtag = struct.pack("<4I", 4, 0x54410002, 0x01000000, 0x50000000)
    return core + memtag + struct.pack("<2I", 0, 0)


DT_CASES = {
    # name: (dts text or raw bytes at r2, r2's offset from TREE_AT, expected start)
    "banks_below_default": (dts(mem("0x60000000 0x10000000") + "\n"
                                + mem("0x40100000 0x00100000", "memory1")), 0, 0x40200000),
    "default_inside_a_bank": (dts(mem("0x40000000 0x01000000") + "\n"
                                  + mem("0x80000000 0x20000000", "memory1")), 0, DT_LOAD),
    "window": (dts(window("0x88000000 0x04000000") + "\n" + mem("0x80000000 0x20000000")),
               0, 0x88000000),
    "window_rounded_up": (dts(window("0x8a100000 0x00400000") + "\n"
                              + mem("0x80000000 0x20000000")), 0, 0x8A200000),
    "window_outside_banks": (dts(window("0x60000000 0x01000000") + "\n"
                                 + mem("0x80000000 0x20000000")), 0, DT_LOAD),
    "window_size_zero": (dts(window("0x88000000 0") + "\n" + mem("0x40000000 0x20000000")),
                         0, DT_LOAD),
    "usable_memory_over_reg": (dts(mem("0x80000000 0x20000000", extra=
                                       "kovra,usable-memory = <0x48000000 0x01000000>;")),
                               0, 0x48000000),
    "not_memory_nodes": (dts('  ram@50000000 { reg = <0x50000000 0x1000000>; };\n'
                             '  mem@54000000 { device_type = "memory-x"; '
                             'reg = <0x54000000 0x1000000>; };\n'
                             + mem("0x60000000 0x1000000")), 0, 0x60000000),
    "two_cells": (dts(mem("0x1 0x0 0x0 0x40000000") + "\n"
                      + mem("0x0 0x4a300000 0x0 0x00100000", "memory1") + "\n"
                      + mem("0x0 0xb0000000 0x1 0x0", "memory2"), (2, 2)), 0, 0x4A400000),
    "two_cells_window": (dts(window("0x0 0x9c000000 0x0 0x02000000") + "\n"
                             + mem("0x0 0x80000000 0x0 0x40000000"), (2, 2)), 0, 0x9C000000),
    "two_cells_window_above_4g": (dts(window("0x1 0x0 0x0 0x02000000") + "\n"
                                      + mem("0x0 0x40000000 0x0 0x40000000"), (2, 2)),
                                  0, DT_LOAD),
    "three_address_cells": (dts(mem("0x0 0x0 0x40000000 0x1000000"), (3, 1)), 0, DT_LOAD),
    "garbage": (bytes(range(256)) * 16, 0, DT_LOAD),
    "boot_tag_list": (atag_list(), 0, DT_LOAD),
    # a valid tree that says 0x50000000, at an address the library refuses
    "tree_at_4_mod_8": (dts(mem("0x50000000 0x1000000")), 4, DT_LOAD),
    "tree_at_odd_address": (dts(mem("0x50000000 0x1000000")), 1, DT_LOAD),
}

# Trees handed to QEMU with -dtb: QEMU drops the tree's memory nodes and adds
# memory@40000000 (RAM base, RAM size), adds /psci, keeps /chosen; for an ELF
# -kernel the tree lands at the RAM base, 0x40000000.
QEMU_DTB_CASES = {
    "qemu_dtb_window": (dts(window("0x0 0x88000000 0x0 0x04000000") + "\n"
                            + mem("0x0 0x50000000 0x0 0x01000000"), (2, 2)), 0x88000000),
    "qemu_dtb_banks_replaced": (dts(mem("0x0 0x50000000 0x0 0x01000000"), (2, 2)), DT_LOAD),
    "qemu_own_tree": (None, DT_LOAD),
}


# The memory-picker fixtures of tests/dt, with the starts its README table
# gives for the tree as dtc wrote it and for the tree that QEMU's -dtb makes.
FIXTURE_DIR = HERE.parent / "dt"
FIXTURE_BOARDS = {"virt": "virt", "vexpress-a9": "vexpress"}
_FIXTURE_ROW = re.compile(r"^\| (?P<file>[\w-]+\.dts) \| `-M (?P<machine>[\w-]+)[^|]*\|"
                          r" (?P<guess>0x[0-9a-f]+) \| (?P<start>0x[0-9a-f]+) \|"
                          r" (?P<dtb_start>0x[0-9a-f]+) \|", re.M)


def fixtures():
    readme = FIXTURE_DIR / "README.md"
    rows = _FIXTURE_ROW.finditer(readme.read_text()) if readme.exists() else []
    return {m["file"][:-4]: dict(board=FIXTURE_BOARDS[m["machine"]], guess=int(m["guess"], 16),
                                 start=int(m["start"], 16), dtb_start=int(m["dtb_start"], 16))
            for m in rows if m["machine"] in FIXTURE_BOARDS}


def run_fixture(name, through_qemu, work):
    """Image 32 MiB into RAM, so that the start guessed from the PC is the
    table's guess; the tree at 224 MiB into RAM, or at the RAM base (where
    QEMU puts the -dtb tree for an ELF -kernel)."""
    fx = fixtures()[name]
    img = Image(images(work)["armv7-a"])
    load, tree_at = fx["guess"] + 0x2000000, fx["guess"] + 0xE000000
    check(load & s0boot.RAM_GUESS_MASK == fx["guess"], "bad test: guess")
    tree = compile_tree((FIXTURE_DIR / f"{name}.dts").read_text(), pathlib.Path(work) / "fx.dtb")
    if through_qemu:
        r2, start = fx["guess"], fx["dtb_start"]
        run = Run(work, img.path, load, board=fx["board"], r0=R0, r1=R1, r2=r2, dtb=tree)
    else:
        r2, start = tree_at, fx["start"]
        run = Run(work, img.path, load, board=fx["board"], r0=R0, r1=R1, r2=r2,
                  loaders=[(tree, tree_at)])
    boot = run.boot()
    check_kernel(boot, start + s0boot.KERNEL_LOAD_OFFSET, R1, r2)
    check(boot.report["dtmagic"] == 0xD00DFEED, f"no device tree at {r2:#x}")


def tree_bytes(spec, work):
    if isinstance(spec, bytes):
        return spec
    return compile_tree(spec, pathlib.Path(work) / "tree.dtb").read_bytes()


def run_dt(name, work):
    spec, misalign, start = DT_CASES[name]
    img = Image(images(work)["armv7-a"])
    data = tree_bytes(spec, work)
    blob = pathlib.Path(work) / "r2.bin"
    blob.write_bytes(data)
    r2 = TREE_AT + misalign
    run = Run(work, img.path, DT_LOAD, r0=R0, r1=R1, r2=r2, loaders=[(blob, r2)])
    check_kernel(run.boot(), start + s0boot.KERNEL_LOAD_OFFSET, R1, r2)


def run_qemu_dtb(name, work):
    spec, start = QEMU_DTB_CASES[name]
    img = Image(images(work)["armv7-a"])
    dtb = compile_tree(spec, pathlib.Path(work) / "qemu.dtb") if spec else None
    run = Run(work, img.path, DT_LOAD, r0=R0, r1=R1, r2=0x40000000, dtb=dtb)
    boot = run.boot()
    check_kernel(boot, start + s0boot.KERNEL_LOAD_OFFSET, R1, 0x40000000)
    check(boot.report["dtmagic"] == 0xD00DFEED, "no device tree at 0x40000000")


# ---------------------------------------------------------------------------
# A corrupt payload: one inverted byte in the .xz stream. The decoder's
# message must reach halt_with_message, the processor must spin in its loop
# and the kernel must never run.

def halt_range(img, load, disp=0):
    start = load + img.sym("halt_with_message") + disp
    return start, start + max(img.sizes.get("halt_with_message", 0), 4)


def run_corrupt(spot, work):
    img = Image(pathlib.Path(work).parent / f"corrupt-{spot}.img")
    load = 0x82000000
    output, _, disp = img.plan(load, 0x80000000)
    check(disp == 0, "bad test: the image would copy itself")
    lo, hi = halt_range(img, load)
    script = "\n".join([
        f"break *{lo:#x}",
        f"break *{output:#x}",
        "continue",
        'printf "@@ stop pc=%#x\\n", $pc',
        'printf "@@message %s\\n", (char *)$r0',
        "delete",
        "stepi 3000",
        'printf "@@ spin pc=%#x insn=%#x\\n", $pc, *(unsigned int *)$pc',
        "stepi 50",
        'printf "@@ again pc=%#x\\n", $pc',
        "kill",
    ]) + "\n"
    run = Run(work, img.path, load, r0=R0, r1=R1)
    boot, out = run.debug(script)
    stops = [p for p in probes(out) if "pc" in p]
    check(len(stops) == 3, f"gdb did not stop as planned; gdb:\n{out}")
    check(int(stops[0]["pc"], 16) == lo, f"first stop at {stops[0]['pc']} (kernel entry is"
          f" {output:#x}), expected halt_with_message at {lo:#x}")
    messages = [l[len("@@message "):] for l in out.splitlines() if l.startswith("@@message ")]
    check(messages == [CORRUPT_MESSAGE], f"halt message {messages}")
    spin = int(stops[1]["pc"], 16)
    check(lo <= spin < hi, f"after 3000 steps PC {spin:#x} is outside halt_with_message"
          f" [{lo:#x}, {hi:#x})")
    check(int(stops[2]["pc"], 16) == spin, "PC moved on: not a loop to itself")
    check(int(stops[1]["insn"], 16) == 0xEAFFFFFE, f"PC is not on a branch to itself"
          f" ({stops[1]['insn']})")
    check("KTEST" not in boot.text, "the kernel ran:\n" + boot.text)


def run_corrupt_after_copy(work):
    """Free run of a corrupt image that first copies itself; gdb attaches
    every two seconds until the processor spins inside the copy's
    halt_with_message, and the kernel never runs."""
    img = Image(pathlib.Path(work).parent / "corrupt-data.img")
    load = 0x80008000
    _, _, disp = img.plan(load, 0x80000000)
    check(disp != 0, "bad test: no copy")
    lo, hi = halt_range(img, load, disp)
    run = Run(work, img.path, load, r0=R0, r1=R1)
    pcs = []
    with run.running(stopped=False) as gdb:
        for _ in range(10):
            time.sleep(2)
            out = gdb('printf "@@ pc=%#x\\n", $pc\nstepi 20\nprintf "@@ pc=%#x\\n", $pc\n'
                      "detach\n")
            pcs = [int(p["pc"], 16) for p in probes(out)]
            check(len(pcs) == 2, f"gdb did not read the PC; gdb:\n{out}")
            if lo <= pcs[0] < hi:
                break
    check(lo <= pcs[0] < hi and pcs[1] == pcs[0],
          f"PC {pcs[0]:#x} then {pcs[1]:#x}, expected the loop in [{lo:#x}, {hi:#x})")
    check("KTEST" not in run.result().text, "the kernel ran:\n" + run.result().text)


# ---------------------------------------------------------------------------
# The UEFI hand-off entry, called by the stage-0 the way the boot stub calls
# it after ExitBootServices: r0 = output, r1 = tree, r2 = its size, in each
# of the four states a firmware can leave (HYP or not, MMU on or off).

MODE_SYS = 0x1F
HANDOFF_LOAD = 0x82000000          # a firmware-style 4 KiB-aligned load
HANDOFF_OUTPUT = 0x80208000        # 2 MiB-aligned base + 0x8000
HANDOFF_TREE = """/dts-v1/;
/ { #address-cells = <2>; #size-cells = <2>;
    chosen { bootargs = "handoff test"; };
    memory@40000000 { device_type = "memory"; reg = <0x0 0x40000000 0x0 0x80000000>; };
};
"""
MRS_R0_SPSR = 0xE14F0000
SCTLR_TE = 1 << 30

HANDOFF_CASES = {
    # name: (mode, MMU on)
    "svc_mmu_off": (MODE_SVC, False),
    "svc_mmu_on": (MODE_SVC, True),
    "hyp_mmu_off": (MODE_HYP, False),
    "hyp_mmu_on": (MODE_HYP, True),
    # System mode has no SPSR for the record: the entry goes on in Supervisor
    # mode with the firmware's masks
    "sys_mmu_off": (MODE_SYS, False),
}


def record_read_at(img):
    """The instruction after decompress_and_launch reads boot_mode_record
    (mrs r0, spsr): a breakpoint there sees the record in r0."""
    start = img.sym("decompress_and_launch")
    for at in range(start, start + img.sizes["decompress_and_launch"], 4):
        if struct.unpack_from("<I", img.data, at)[0] == MRS_R0_SPSR:
            return at + 4
    raise Failure("decompress_and_launch reads no SPSR")


def run_handoff(name, work):
    mode, mmu = HANDOFF_CASES[name]
    hyp = mode == MODE_HYP
    img = Image(images(work)["armv7-a"])
    tree = compile_tree(HANDOFF_TREE, pathlib.Path(work) / "tree.dtb")
    size = tree.stat().st_size
    load = HANDOFF_LOAD
    check(HANDOFF_OUTPUT + img.unpacked_size < load, "bad test: the kernel would cover the image")
    run = Run(work, img.path, load, mode=mode, r0=HANDOFF_OUTPUT, r1=TREE_AT, r2=size,
              loaders=[(tree, TREE_AT)], handoff=img.sym("uefi_handoff_entry"), mmu=mmu)
    at = lambda sym: load + img.sym(sym)  # noqa: E731
    state = [("cpsr", "$cpsr"), ("sctlr", "$SCTLR")]
    if hyp:
        state += [("hsctlr", "$SCTLR_EL2"), ("hvbar", "$VBAR_EL2")]
    breaks = [(at("uefi_handoff_entry"), "entry", state + [("r0", "$r0"), ("r1", "$r1"), ("r2", "$r2")]),
              (at("fix_got_and_zero_bss"), "fix_got", state + [("r4", "$r4"), ("r7", "$r7"),
                                                               ("r8", "$r8"), ("sp", "$sp")]),
              (at("caches_enable"), "caches_enable", [("r4", "$r4")]),
              (at("caches_clean_range"), "clean", [("r0", "$r0"), ("r1", "$r1"), ("r4", "$r4")]),
              (load + record_read_at(img), "record", [("record", "$r0")]),
              (at("hyp_mmu_off_and_launch"), "hyp_mmu_off", []),
              (at("launch_kernel_image"), "launch", state)]
    boot, gdb_out = run.debug(hit_script(breaks))
    hits = probes(gdb_out)
    seen = lambda tag: [h for h in hits if h["hit"] == tag]  # noqa: E731
    val = lambda h, k: int(h[k], 16)  # noqa: E731
    for tag in ("entry", "fix_got", "record", "launch"):
        check(len(seen(tag)) == 1, f"{tag} reached {len(seen(tag))} times; gdb:\n{gdb_out}")
    entry, fix, launch = seen("entry")[0], seen("fix_got")[0], seen("launch")[0]
    record = val(seen("record")[0], "record")
    entry_ctl = val(entry, "hsctlr" if hyp else "sctlr")
    check((entry_ctl & 1 == 1) == mmu, f"bad test: entry control {entry_ctl:#x}")
    check(val(entry, "cpsr") & 0x1F == mode, f"bad test: entered in {entry['cpsr']}")

    # Working values at the join: output (flag = caches still to go on), machine
    # type all ones, the tree, the image's stack top.
    check(val(fix, "r4") & ~1 == HANDOFF_OUTPUT, f"output value {fix['r4']}")
    check(val(fix, "r4") & 1 == (0 if mmu else 1),
          f"caches_off_flag {val(fix, 'r4') & 1} with the MMU {'on' if mmu else 'off'}")
    check(val(fix, "r7") == 0xFFFFFFFF, f"machine type {fix['r7']}")
    check(val(fix, "r8") == TREE_AT, f"boot parameters {fix['r8']}")
    check(val(fix, "sp") == at("__stack_top"), f"sp {fix['sp']}, stack top {at('__stack_top'):#x}")
    enables = seen("caches_enable")
    check(len(enables) == (0 if mmu else 1),
          f"caches_enable called {len(enables)} times with the firmware's MMU {'on' if mmu else 'off'}")

    # QEMU models no caches: the cleans are checked by their ranges. First
    # the whole stretch with the flag clear, then the tree (the flag as set).
    cleans = [(val(h, "r0"), val(h, "r1"), val(h, "r4") & 1) for h in seen("clean")]
    stretch = (at("cpu_cache_dispatch"), at("uefi_handoff_end"), 0)
    check(cleans[:1] == [stretch], f"first clean {cleans[:1]}, expected the stretch {stretch}")
    check(len(cleans) > 1 and cleans[1][:2] == (TREE_AT, TREE_AT + size),
          f"second clean {cleans[1:2]}, expected the tree [{TREE_AT:#x}, {TREE_AT + size:#x})")

    fix_mode = val(fix, "cpsr") & 0x1F
    if hyp and mmu:
        check(fix_mode == MODE_HYP, f"left HYP mode (cpsr {fix['cpsr']})")
        check(val(fix, "hsctlr") & 1 and not val(fix, "hsctlr") & SCTLR_TE,
              f"HSCTLR {fix['hsctlr']}: MMU must stay on, TE must be clear")
        check(val(fix, "hvbar") == at("kernel_entry_hyp_vectors"), f"HVBAR {fix['hvbar']}")
        check(record & 0x1FF == val(entry, "cpsr") & 0x1FF, f"boot_mode_record {record:#x}")
        check(len(seen("hyp_mmu_off")) == 1, "the kernel was not entered through hyp_mmu_off_and_launch")
    elif hyp:
        check(fix_mode == MODE_SVC and val(fix, "cpsr") & 0x1C0 == 0x1C0,
              f"after leaving HYP: cpsr {fix['cpsr']}, expected Supervisor with A, I, F masked")
        check(record == MODE_HYP, f"boot_mode_record {record:#x}, expected exactly 0x1a")
        check(val(fix, "hvbar") == at("hyp_stub_vector_table"), f"HVBAR {fix['hvbar']}: no HYP stub")
    else:
        runs_in = MODE_SVC if mode == MODE_SYS else mode
        check(val(fix, "cpsr") & 0x1FF == (val(entry, "cpsr") & 0x1E0) | runs_in,
              f"mode or masks changed: {entry['cpsr']} -> {fix['cpsr']}")
        check(record & 0x1FF == val(entry, "cpsr") & 0x1FF, f"boot_mode_record {record:#x}")
        check((val(fix, "sctlr") & 1 == 1) == mmu, f"SCTLR {fix['sctlr']} at the join")
    if hyp:
        check(val(launch, "cpsr") & 0x1F == MODE_HYP, f"launch in cpsr {launch['cpsr']}")
        check(val(launch, "hvbar") == at("kernel_entry_hyp_vectors"), f"HVBAR {launch['hvbar']} at launch")

    rep = boot.report
    check(rep is not None and "KTEST done" in boot.text, "the kernel gave no report; " + boot.describe())
    check(rep["checksum"] == "ok" and boot.status == 0, "kernel damaged; " + boot.describe())
    check(rep["load"] == HANDOFF_OUTPUT, f"kernel at {rep['load']:#x}")
    check((rep["r0"], rep["r1"], rep["r2"]) == (0, 0xFFFFFFFF, TREE_AT),
          f"r0-r2 = {rep['r0']:#x} {rep['r1']:#x} {rep['r2']:#x}")
    check(rep["dtmagic"] == 0xD00DFEED, "no tree at r2")
    check(rep["sctlr"] & (SCTLR_M | SCTLR_C) == 0, f"SCTLR {rep['sctlr']:#x}: MMU or D-cache on")
    check(rep["cpsr"] & 0x1F == (MODE_SVC if mode == MODE_SYS else mode),
          f"kernel in mode {rep['cpsr'] & 0x1F:#x}")
    if hyp:
        check(rep["hsctlr"] & (SCTLR_M | SCTLR_C) == 0, f"HSCTLR {rep['hsctlr']:#x}: HYP MMU or D-cache on")
    else:
        check(rep["cpsr"] & 0x1C0 == val(entry, "cpsr") & 0x1C0,
              f"kernel masks {rep['cpsr']:#x}, the firmware left {entry['cpsr']}")


# ---------------------------------------------------------------------------
# The test kernel's UEFI checks against a made-up UEFI world: the stage-0
# calls the hand-off entry with a tree whose /chosen points at a system
# table, configuration tables and a memory map placed here. The consistent
# world must pass; each broken one must fail exactly the check named.

WORLD = 0x90000000                 # runtime region 1: 2 MiB, virtual 0x20000000
WORLD_RT2 = 0x9040F000             # runtime region 2: one page, virtual 0x2020F000
SNAPSHOT = 0x90400000              # EfiACPIReclaimMemory
DESC_SIZE = 48
GUIDS = {
    "memmap": "800f683f-d08b-423a-a293-965c3c6fe2b4",
    "memreserve": "888eb0c6-8ede-4ff5-a8f0-9aee5cb977c2",
    "cpumode": "ef79e4aa-3c3d-4989-b902-07a943e550d2",
    "dtb": "b1b621d5-f19c-41a5-830b-d9152c69aae0",
}
EFI_LOADER_DATA, EFI_CONVENTIONAL, EFI_ACPI_RECLAIM, EFI_RUNTIME_DATA = 2, 7, 9, 6
EFI_MEMORY_RUNTIME = 1 << 63


def guid_bytes(text):
    import uuid
    return uuid.UUID(text).bytes_le


def world_files(work, img, broken):
    """Files and addresses of the made-up world; BROKEN names one fault."""
    work = pathlib.Path(work)
    kernel_base = HANDOFF_OUTPUT - 0x8000
    rt = [(WORLD, 512, 0x20000000), (WORLD_RT2, 1, 0x2020F000)]
    if broken == "runtime_virtual":
        rt[1] = (WORLD_RT2, 1, 0x20200000)        # the 64 KiB offset dropped
    descs = [(EFI_CONVENTIONAL, 0x40000000, 0x40200000 >> 12 & 0xFFFFF, 0, 0),
             (EFI_CONVENTIONAL if broken == "kernel_region" else EFI_LOADER_DATA,
              kernel_base, 0x2000000 >> 12, 0, 0),
             (EFI_RUNTIME_DATA, rt[0][0], rt[0][1], rt[0][2], EFI_MEMORY_RUNTIME),
             (EFI_ACPI_RECLAIM, SNAPSHOT, 16, 0, 0),
             (EFI_RUNTIME_DATA, rt[1][0], rt[1][1], rt[1][2], EFI_MEMORY_RUNTIME),
             (EFI_LOADER_DATA, TREE_AT, 256, 0, 0),
             (EFI_CONVENTIONAL, 0xA0000000, 0x1000, 0, 0)]
    table = b"".join(struct.pack("<IIQQQQ", t, 0, phys, virt, pages, attr) + bytes(DESC_SIZE - 40)
                     for t, phys, pages, virt, attr in descs)
    snapshot = struct.pack("<6I", len(table), DESC_SIZE, 1, 0x1234, len(table) + 32 * DESC_SIZE, 0) + table

    # Inside runtime region 1: system table at +0, runtime services at
    # +0x1000, configuration tables at +0x2000, reservation list at +0x3000,
    # CPU-mode record at +0x4000. The table pointers of the system table are
    # virtual, the tables' own addresses physical.
    region = bytearray(0x5000)
    signature = b"IBI SYST" if broken != "systab_signature" else b"IBI SYSX"
    region[0:8] = signature
    entries = [("memmap", SNAPSHOT), ("memreserve", WORLD + 0x3000), ("cpumode", WORLD + 0x4000)]
    if broken == "no_cpumode":
        entries = entries[:2]
    struct.pack_into("<III", region, 56, 0x20000000 + 0x1000, 0, 0)
    struct.pack_into("<II", region, 64, len(entries), 0x20000000 + 0x2000)
    region[0x1000:0x1008] = b"RUNTSERV"
    for i, (name, at) in enumerate(entries):
        region[0x2000 + 20 * i:0x2000 + 20 * i + 20] = guid_bytes(GUIDS[name]) + struct.pack("<I", at)
    if broken == "memreserve":
        struct.pack_into("<i", region, 0x3000, 1)
    exit_cpsr = 0x193 if broken != "cpu_mode" else 0x1DA
    struct.pack_into("<4I", region, 0x4000, 0x193, 0x00C50078, exit_cpsr, 0x00C50078)

    mmap_size = len(table) - (DESC_SIZE if broken == "mmap_size" else 0)
    rsv = "/memreserve/ 0x48000000 0x1000;\n" if broken == "memrsv" else ""
    tree = compile_tree(f"""/dts-v1/;
{rsv}/ {{ #address-cells = <2>; #size-cells = <2>;
    chosen {{
        bootargs = "made-up world";
        kovra,uefi-system-table = /bits/ 64 <{WORLD:#x}>;
        kovra,uefi-mmap-start = /bits/ 64 <{SNAPSHOT + 24:#x}>;
        kovra,uefi-mmap-size = <{mmap_size:#x}>;
        kovra,uefi-mmap-desc-size = <{DESC_SIZE}>;
        kovra,uefi-mmap-desc-ver = <1>;
    }};
}};
""", work / "world.dtb")
    (work / "region.bin").write_bytes(bytes(region))
    (work / "snapshot.bin").write_bytes(snapshot)
    return tree, [(tree, TREE_AT), (work / "region.bin", WORLD), (work / "snapshot.bin", SNAPSHOT)]


KERNEL_UEFI_CASES = {
    # name: the check the kernel must fail (None: all pass); a bad system
    # table also hides every table behind it, so only its first failure counts
    "consistent": None,
    "mmap_size": "memmap-table-differs",
    "runtime_virtual": "runtime-virtual-starts",
    "systab_signature": "systab-signature",
    "memreserve": "memreserve-table",
    "cpu_mode": "cpu-mode",
    "kernel_region": "kernel-not-loader-data",
    "no_cpumode": "cpumode-table-missing",
    "memrsv": "memrsv-not-empty",
}


def run_kernel_uefi(name, work):
    sys.path.insert(0, str(s0boot.REPO / "tools"))
    import qemu_uefi
    failing = KERNEL_UEFI_CASES[name]
    img = Image(images(work)["armv7-a"])
    tree, loaders = world_files(work, img, name if failing else None)
    run = Run(work, img.path, HANDOFF_LOAD, mode=MODE_SVC, r0=HANDOFF_OUTPUT, r1=TREE_AT,
              r2=tree.stat().st_size, loaders=loaders, handoff=img.sym("uefi_handoff_entry"))
    boot = run.boot()
    rep = qemu_uefi.parse_uefi_report(boot.text)
    check(boot.report is not None and rep is not None and rep["verdict"] is not None,
          "no UEFI lines from the kernel; " + boot.describe())
    if failing is None:
        check(rep["verdict"] and boot.status == 0, f"the consistent world failed {rep['failed']}")
        check(rep["bootargs"] == "made-up world", f"bootargs {rep['bootargs']!r}")
        check([r["virt"] for r in rep["runtime"]] == ["0x20000000", "0x2020f000"], f"{rep['runtime']}")
        check(rep["fields"]["systab"]["cfg-phys"] == f"{WORLD + 0x2000:#010x}", f"{rep['fields']['systab']}")
    else:
        alone = name != "systab_signature"
        check(rep["verdict"] is False and rep["failed"][:1] == [failing]
              and (len(rep["failed"]) == 1 or not alone),
              f"failed {rep['failed']}, expected [{failing}]{'' if alone else ' first'}")
        check(boot.status != 0, "a failed check still ended the run as good")


CASES = {}
for _n in PLACEMENTS:
    CASES[f"place.{_n}"] = lambda w, n=_n: run_placement(n, w)
CASES["place.displacement_zero"] = run_displacement_zero
CASES["place.big_fiq_from_debugger"] = run_fiq_from_debugger
for _n in ["v7_at_output"] + list(maint_trace.LOW_BOOTS):
    CASES[f"trace.{_n}"] = lambda w, n=_n: run_trace(n, w)
for _n in DT_CASES:
    CASES[f"dt.{_n}"] = lambda w, n=_n: run_dt(n, w)
for _n in QEMU_DTB_CASES:
    CASES[f"dt.{_n}"] = lambda w, n=_n: run_qemu_dtb(n, w)
for _n in fixtures():
    CASES[f"dt.fixture.{_n}"] = lambda w, n=_n: run_fixture(n, False, w)
    CASES[f"dt.fixture.{_n}.qemu_dtb"] = lambda w, n=_n: run_fixture(n, True, w)
for _s in CORRUPT_SPOTS:
    CASES[f"halt.corrupt_{_s}"] = lambda w, s=_s: run_corrupt(s, w)
CASES["halt.corrupt_after_copy"] = run_corrupt_after_copy
for _n in HANDOFF_CASES:
    CASES[f"uefi_handoff.{_n}"] = lambda w, n=_n: run_handoff(n, w)
for _n in KERNEL_UEFI_CASES:
    CASES[f"kernel_uefi.{_n}"] = lambda w, n=_n: run_kernel_uefi(n, w)


if __name__ == "__main__":
    sys.exit(boot_cases.main(CASES, prepare, Failure))
