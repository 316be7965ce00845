#!/usr/bin/python3
"""Follows the start-up path of a linked image through its branches.

  boot_paths.py --target-dir DIR [--only NAME ...]

For each scenario an image is built from the test kernel, placed at a chosen
address with QEMU's generic loader and entered at byte 0 by a debugger that
sets pc, r1 and r2. Breakpoints on the start-up routines, in the image and
where its copy will be, record the order in which they are reached (self-copy
or not, caches switched on early or late); at the unpack call BSS must be
zero with the bytes behind it untouched, and at the kernel's first
instruction the registers, mode, control registers, every global-offset-table
slot and the page table are checked. Then the test kernel runs and must
report a good checksum.
"""

import argparse
import os
import pathlib
import re
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
TOP = HERE.parent.parent
sys.path.insert(0, str(TOP / "tools"))
import kovra_elf  # noqa: E402
import qemu_proc  # noqa: E402

MACHINE_TYPE = 0x12345678
RELOC_CLEARANCE = 0x900
PATTERN = 0xA5A5A5A5

DTS = """/dts-v1/;
/ {
    #address-cells = <1>;
    #size-cells = <1>;
    chosen { kovra,usable-memory-range = <0x40200000 0x01000000>; };
    memory@40000000 { device_type = "memory"; reg = <0x40000000 0x10000000>; };
};
"""

# -M virt keeps its own device tree in the first megabyte of RAM when no
# kernel is given, so the virt images sit in the next 128 MiB block.
# name: arch, machine, cpu, load address, device tree address (or 0),
#       expected output, self-copy, caches switched on early, HYP entry
SCENARIOS = {
    "far_above": ("armv7-a", "virt", "cortex-a15", 0x4A000000, 0, 0x48008000, False, True, False),
    "at_output": ("armv7-a", "virt", "cortex-a15", 0x48008000, 0, 0x48008000, True, True, False),
    "below_output": ("armv7-a", "virt", "cortex-a15", 0x48000000, 0, 0x48008000, True, False, False),
    "deferred_no_copy": ("armv7-a", "virt", "cortex-a15", 0x40150000, 0x44000000, 0x40208000,
                         False, False, False),
    "hyp_at_output": ("armv7-a", "virt,virtualization=on", "cortex-a15", 0x48008000, 0, 0x48008000,
                      True, True, True),
    "hyp_below_output": ("armv7-a", "virt,virtualization=on", "cortex-a15", 0x48000000, 0, 0x48008000,
                         True, False, True),
    "v5te_at_zero": ("armv5te", "versatilepb", "arm926", 0x0, 0, 0x8000, True, False, False),
    "v4_at_output": ("armv4", "integratorcp", "ti925t", 0x8000, 0, 0x8000, True, True, False),
}

WATCHED = ("relocation_restart", "caches_enable", "fix_got_and_zero_bss", "run_payload_decompression")


def build_image(arch, work, target_dir):
    kernel = pathlib.Path(target_dir) / "test-kernel.bin"
    out = pathlib.Path(work) / ("image-%s.img" % arch)
    if not out.exists():
        subprocess.run([str(TOP / "tools" / "mkimage"), "--kernel", str(kernel), "--output", str(out),
                        "--arch", arch, "--target-dir", str(target_dir)], check=True, stdout=subprocess.DEVNULL)
    return out, kovra_elf.Elf(pathlib.Path(str(out) + ".elf").read_bytes()), kernel.stat().st_size


class Expect:
    def __init__(self, name, elf, load, output, size, copied):
        self.name, self.elf, self.load, self.output = name, elf, load, output
        sym = elf.symbols
        self.src = (load + sym["relocation_restart"]) & ~0x1F
        self.dest = (output + size + RELOC_CLEARANCE) & ~0xFF
        self.copied = copied
        # displacement of the image that finally runs
        self.disp = self.dest - self.src + load if copied else load

    def orig(self, s):
        return self.load + self.elf.symbols[s]

    def copy(self, s):
        return self.dest - self.src + self.orig(s)

    def run(self, s):
        return self.disp + self.elf.symbols[s]

    def where(self, addr):
        """(routine, 'orig'|'copy') that contains a run address, or None."""
        for kind, base in (("orig", self.load), ("copy", self.load + self.dest - self.src)):
            link = addr - base
            for name, value in self.elf.symbols.items():
                size = self.elf.sizes.get(name, 0)
                if size and value <= link < value + size:
                    return name, kind
        return None


def gdb_script(exp, port, hyp, dtb_addr):
    sym = exp.elf.symbols
    bss_start, bss_end = exp.run("__bss_start"), exp.run("__bss_end")
    lines = ["set pagination off", "set confirm off", "target remote 127.0.0.1:%d" % port,
             "set $pc = 0x%x" % exp.load, "set $r1 = 0x%x" % MACHINE_TYPE, "set $r2 = 0x%x" % dtb_addr,
             # BSS of the image that will run: all ones, then a pattern behind it
             "set $a = 0x%x" % bss_start,
             "while $a < 0x%x" % bss_end, "set *(unsigned int *)$a = 0xffffffff", "set $a = $a + 4", "end",
             "set $a = 0x%x" % bss_end,
             "while $a < 0x%x" % (bss_end + 32), "set *(unsigned int *)$a = 0x%x" % PATTERN,
             "set $a = $a + 4", "end"]
    for name in WATCHED:
        for kind, addr in (("orig", exp.orig(name)), ("copy", exp.copy(name))):
            lines += ["break *0x%x" % addr, "commands", "silent",
                      'printf "HIT %s %s lr=0x%%08x\\n", $lr' % (name, kind)]
            if name == "fix_got_and_zero_bss" and hyp:
                lines += ['printf "HVBAR 0x%08x\\n", $VBAR_EL2']
            if name == "run_payload_decompression":
                words = (bss_end + 32 - bss_start) // 4
                lines += ['printf "BSS\\n"', "x/%dwx 0x%x" % (words, bss_start), "set $unpacking = 1"]
            lines += ["continue", "end"]
    got_words = (sym["__got_end"] - sym["__got_start"]) // 4
    table = (exp.output - 0x4000) & ~0x3FFF
    # the output may be where the image was entered: arm it at the unpack call
    lines += ["set $unpacking = 0", "break *0x%x if $unpacking == 1" % exp.output, "commands", "silent",
              'printf "KENTRY r0=0x%08x r1=0x%08x r2=0x%08x cpsr=0x%08x sctlr=0x%08x\\n", '
              "$r0, $r1, $r2, $cpsr, $SCTLR"]
    if hyp:
        lines += ['printf "KHYP hsctlr=0x%08x hvbar=0x%08x\\n", $SCTLR_EL2, $VBAR_EL2']
    lines += ['printf "GOT\\n"', "x/%dwx 0x%x" % (got_words, exp.run("__got_start")),
              'printf "TABLE\\n"', "x/4096wx 0x%x" % table,
              "delete", "continue", "end", "continue"]
    return "\n".join(lines) + "\n"


def parse_words(text, marker, count):
    after = text.split(marker + "\n", 1)[1]
    words = []
    for line in after.splitlines():
        m = re.match(r"^0x[0-9a-f]+(?: <[^>]*>)?:\s+(.*)$", line)
        if not m:
            break
        words += [int(w, 16) for w in m.group(1).split()]
        if len(words) >= count:
            break
    return words[:count]


def check(name, exp, out, report, hyp, early, machine_has_mmu_table):
    problems = []
    hits = re.findall(r"^HIT (\S+) (\S+) lr=(0x[0-9a-f]+)$", out, re.M)
    seq = [(h[0], h[1]) for h in hits]
    want = []
    if early:
        want.append(("caches_enable", "orig"))
    want.append(("relocation_restart", "orig"))
    final = "copy" if exp.copied else "orig"
    if exp.copied:
        want.append(("relocation_restart", "copy"))
    want.append(("fix_got_and_zero_bss", final))
    if not early:
        want.append(("caches_enable", final))
    want.append(("run_payload_decompression", final))
    if seq != want:
        problems.append("path %s, expected %s" % (seq, want))
    for h in hits:
        if h[0] == "caches_enable":
            caller = exp.where(int(h[2], 16) - 4)
            need = ("pick_output_address", "orig") if early else ("decompress_and_launch", final)
            if caller != need:
                problems.append("caches_enable called from %s, expected %s" % (caller, need))

    sym = exp.elf.symbols
    bss_words = (sym["__bss_end"] - sym["__bss_start"]) // 4
    if "BSS\n" in out:
        words = parse_words(out, "BSS", bss_words + 8)
        if any(words[:bss_words]):
            problems.append("BSS not zero at the unpack call")
        if words[bss_words:] != [PATTERN] * 8:
            problems.append("bytes behind BSS written: %s" % [hex(w) for w in words[bss_words:]])
    else:
        problems.append("unpack call not reached")

    m = re.search(r"^KENTRY r0=(\S+) r1=(\S+) r2=(\S+) cpsr=(\S+) sctlr=(\S+)$", out, re.M)
    if not m:
        return problems + ["kernel entry not reached"]
    r0, r1, r2, cpsr, sctlr = (int(v, 16) for v in m.groups())
    if (r0, r1, r2) != (0, MACHINE_TYPE, exp.dtb):
        problems.append("entry registers r0-r2 = %#x %#x %#x" % (r0, r1, r2))
    mode = cpsr & 0x1F
    if mode != (0x1A if hyp else 0x13) or cpsr & 0xC0 != 0xC0:
        problems.append("entered with cpsr %#x" % cpsr)
    if sctlr & 0x5:
        problems.append("MMU or data cache still on (SCTLR %#x)" % sctlr)
    if hyp:
        hm = re.search(r"^KHYP hsctlr=(\S+) hvbar=(\S+)$", out, re.M)
        hsctlr, hvbar = int(hm.group(1), 16), int(hm.group(2), 16)
        if hsctlr & 0x5:
            problems.append("HYP MMU or cache on (HSCTLR %#x)" % hsctlr)
        if hvbar != exp.run("kernel_entry_hyp_vectors"):
            problems.append("HVBAR %#x at kernel entry, expected kernel_entry_hyp_vectors %#x"
                            % (hvbar, exp.run("kernel_entry_hyp_vectors")))
        fm = re.search(r"^HVBAR (\S+)$", out, re.M)
        if exp.copied and (not fm or int(fm.group(1), 16) != exp.run("hyp_stub_vector_table")):
            problems.append("after the self-copy HVBAR is %s, expected the copy's stub table %#x"
                            % (fm and fm.group(1), exp.run("hyp_stub_vector_table")))

    got_start, got_end = sym["__got_start"], sym["__got_end"]
    got = parse_words(out, "GOT", (got_end - got_start) // 4)
    for i, value in enumerate(got):
        link = exp.elf.word(got_start + 4 * i)
        if value != link + exp.disp:
            problems.append("GOT slot %d (%s) = %#x, expected %#x"
                            % (i, exp.elf.name_at(link), value, link + exp.disp))

    if machine_has_mmu_table:
        table = parse_words(out, "TABLE", 4096)
        code_mb = exp.run("build_section_page_table") >> 20
        out_mb = exp.output >> 20
        for mb in (code_mb, out_mb):
            if table[mb] & 0xFFF0000F != (mb << 20) | 0xE:
                problems.append("page table entry %#x = %#x, not a cacheable section" % (mb, table[mb]))

    if not report or "checksum=ok" not in report:
        problems.append("test kernel report: %r" % report)
    return problems


def run_scenario(name, target_dir, work):
    arch, machine, cpu, load, dtb_addr, output, copied, early, hyp = SCENARIOS[name]
    image, elf, size = build_image(arch, work, target_dir)
    exp = Expect(name, elf, load, output, size, copied)
    exp.dtb = dtb_addr
    port = qemu_proc.free_port()
    log = pathlib.Path(work) / ("%s.semihosting" % name)
    script = pathlib.Path(work) / ("%s.gdb" % name)
    script.write_text(gdb_script(exp, port, hyp, dtb_addr))
    cmd = ["qemu-system-arm", "-M", machine, "-cpu", cpu, "-m", "512M" if machine.startswith("virt") else "128M",
           "-nographic", "-nic", "none", "-monitor", "none", "-serial", "none",
           "-chardev", "file,id=sh,path=%s" % log,
           "-semihosting-config", "enable=on,target=native,chardev=sh",
           "-device", "loader,file=%s,addr=0x%x,force-raw=on" % (image, load),
           "-gdb", "tcp:127.0.0.1:%d" % port, "-S"]
    if dtb_addr:
        dtb = pathlib.Path(work) / "window.dtb"
        if not dtb.exists():
            subprocess.run(["dtc", "-I", "dts", "-O", "dtb", "-o", str(dtb), "-"], input=DTS.encode(),
                           check=True)
        cmd += ["-device", "loader,file=%s,addr=0x%x,force-raw=on" % (dtb, dtb_addr)]
    qemu = qemu_proc.start(cmd, 60, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        gdb = qemu_proc.run_gdb(script, 50)
    finally:
        qemu_proc.stop(qemu, grace=20)
    report = None
    if log.exists():
        report = next((l for l in log.read_text(errors="replace").splitlines() if l.startswith("KTEST")), None)
    problems = check(name, exp, gdb.stdout, report, hyp, early, machine_has_mmu_table=arch == "armv7-a")
    if problems and os.environ.get("STARTUP_DEBUG"):
        print(gdb.stdout[:4000], gdb.stderr[-2000:], qemu.stderr.read().decode(errors="replace")[-2000:])
    return problems


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--target-dir", required=True)
    p.add_argument("--only", nargs="*")
    a = p.parse_args()
    names = a.only or list(SCENARIOS)
    failed = 0
    with tempfile.TemporaryDirectory() as work:
        for name in names:
            problems = run_scenario(name, a.target_dir, work)
            failed += bool(problems)
            print("%s %s" % ("ok  " if not problems else "FAIL", name))
            for pr in problems:
                print("     " + pr)
    print("%d passed, %d failed" % (len(names) - failed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
