#!/usr/bin/python3
"""Reads cpu_cache_ops_table out of each architecture's library (linked on
its own at address 0), decodes every slot into the routine it reaches, and
checks which row and which routines a set of main ID values gets, and the
cacheable flags each MMU enable routine builds its page table with."""

import argparse
import pathlib
import subprocess
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tools"))
import kovra_elf  # noqa: E402

ROWS = 19
ROW_SIZE = 20
RETURNS = {0xE12FFF1E: "bx lr", 0xE1A0F00E: "mov pc, lr"}

V4MMU = ("cpu_caches_on_v4mmu", "cpu_caches_off_v4mmu")
# row: (value, mask, enable, disable, clean); None = plain return
EXPECTED_ROWS = [
    (0x41000000, 0xFF00F000, None, None, None),
    (0x41007000, 0xFFF8FE00, None, None, None),
    (0x41807200, 0xFFFFFF00) + V4MMU + (None,),
    (0x41007400, 0xFF00FF00, "cpu_caches_on_v3mpu", "cpu_caches_off_v3mpu", "cpu_cache_flush_v3"),
    (0x41009400, 0xFF00FF00, "cpu_caches_on_v4mpu", "cpu_caches_off_v4mpu", "cpu_cache_flush_v4mpu"),
    (0x41069260, 0xFF0FFFF0) + V4MMU + ("cpu_cache_flush_v5tej",),
    (0x00007000, 0x0000F000, None, None, None),
    (0x4401A100, 0xFFFFFFE0) + V4MMU + ("cpu_cache_flush_v4_reads",),
    (0x6901B110, 0xFFFFFFF0) + V4MMU + ("cpu_cache_flush_v4_reads",),
    (0x56056900, 0xFFFFFF00) + V4MMU + ("cpu_cache_flush_v4_reads",),
    (0x56158000, 0xFFFFF000) + V4MMU + ("cpu_cache_flush_v5tej",),
    (0x56050000, 0xFF0F0000) + V4MMU + ("cpu_cache_flush_v5tej",),
    (0x66015261, 0xFF01FFF1, "cpu_caches_on_impl66", "cpu_caches_off_v4mmu", "cpu_cache_flush_impl66"),
    (0x00020000, 0x000F0000) + V4MMU + ("cpu_cache_flush_v4_reads",),
    (0x00050000, 0x000F0000) + V4MMU + ("cpu_cache_flush_v4_reads",),
    (0x00060000, 0x000F0000) + V4MMU + ("cpu_cache_flush_v5tej",),
    (0x0007B000, 0x000FF000, "cpu_caches_on_v6mmu", "cpu_caches_off_v4mmu", "cpu_cache_flush_v6"),
    (0x000F0000, 0x000F0000, "cpu_caches_on_v7", "cpu_caches_off_v7", "cpu_cache_flush_v7"),
    (0x00000000, 0x00000000, None, None, None),
]

# main ID -> row it must take (first match wins)
MIDR_ROWS = [
    # worked values
    (0x410FC075, 17), (0x4107B364, 16), (0x41129200, 13), (0x41007700, 6),
    (0x41059460, 4), (0x66015261, 12), (0x66015260, 18), (0x00000000, 18),
    (0x41127100, 6),            # row 13 would match too: order matters
    # one value per remaining row
    (0x41560300, 0), (0x41007100, 1), (0x41807200, 2), (0x41007400, 3),
    (0x41069260, 5), (0x4401A110, 7), (0x6901B110, 8), (0x56056920, 9),
    (0x56158100, 10), (0x56250000, 11), (0x56061230, 15),
    # the emulator's cores
    (0x41069265, 5),            # arm926
    (0x41059461, 4),            # arm946
    (0x4106A262, 15),           # arm1026
    (0x4117B363, 16),           # arm1136
    (0x4107B362, 16),           # arm1136-r2
    (0x410FB767, 17),           # arm1176
    (0x410FB022, 17),           # arm11mpcore
    (0x410FC080, 17), (0x410FC090, 17), (0x414FC0F0, 17), (0x411FC153, 17),  # a8, a9, a15, r5
    (0x54029252, 13),           # ti925t
    (0x4401A11B, 7),            # sa1100
    (0x6901B119, 8),            # sa1110
    (0x69052D00, 14),           # pxa255
    (0x69054117, 14),           # pxa270
]


def link_table(target_dir, arch, work):
    lib = pathlib.Path(target_dir) / ("libkovra-%s.a" % arch)
    out = pathlib.Path(work) / ("table-%s.elf" % arch)
    subprocess.run(["arm-none-eabi-ld", "-Ttext=0", "-e", "cpu_cache_ops_table", "-u", "cpu_cache_ops_table",
                    "--no-warn-rwx-segments", "-o", str(out), str(lib)], check=True)
    return kovra_elf.Elf(out.read_bytes())


def decode_slot(elf, addr):
    insn = elf.word(addr)
    if insn in RETURNS:
        return None
    target = kovra_elf.a32_branch_target(insn, addr)
    if target is not None:
        name = elf.name_at(target)
        if name is None:
            raise AssertionError("slot at 0x%x branches to 0x%x, no routine there" % (addr, target))
        return name
    raise AssertionError("slot at 0x%x holds 0x%08x: neither a branch nor a plain return" % (addr, insn))


def check_arch(elf, arch):
    failures = []
    base = elf.symbols["cpu_cache_ops_table"]
    size = elf.sizes["cpu_cache_ops_table"]
    if size != ROWS * ROW_SIZE:
        failures.append("%s: table is %d bytes, not %d" % (arch, size, ROWS * ROW_SIZE))
    rows = []
    for i in range(ROWS):
        at = base + i * ROW_SIZE
        row = (elf.word(at), elf.word(at + 4)) + tuple(decode_slot(elf, at + off) for off in (8, 12, 16))
        rows.append(row)
        if row != EXPECTED_ROWS[i]:
            failures.append("%s: row %d is %s, expected %s" % (arch, i, fmt(row), fmt(EXPECTED_ROWS[i])))
    for midr, want in MIDR_ROWS:
        got = next(i for i, r in enumerate(rows) if (midr ^ r[0]) & r[1] == 0)
        if got != want:
            failures.append("%s: MIDR 0x%08x takes row %d, expected row %d" % (arch, midr, got, want))
    # every routine a row names must be a whole function of the library
    for r in rows:
        for name in r[2:]:
            if name is not None and elf.sizes.get(name, 0) == 0:
                failures.append("%s: %s has no size (not a FUNC ... FUNC_END routine)" % (arch, name))
    return failures + check_flags(elf, arch, rows)


# Cacheable flags each enable routine hands to build_section_page_table
# (None: a protection-unit routine, which builds no table).
TABLE_FLAGS = {
    "cpu_caches_on_v4mmu": 0x1E, "cpu_caches_on_v6mmu": 0x1E, "cpu_caches_on_impl66": 0x1E,
    "cpu_caches_on_v7": 0x0E, "cpu_caches_on_v4mpu": None, "cpu_caches_on_v3mpu": None,
}
MOV_R1_IMM = 0xE3A01000           # mov r1, #imm (mask 0xFFFFF000)


def branch(insn, at):
    """("b" or "bl", target) of an unconditional A32 branch, else None."""
    kind = {0xEA: "b", 0xEB: "bl"}.get(insn >> 24)
    if kind is None:
        return None
    return kind, kovra_elf.a32_branch_target(0xEA000000 | insn & 0xFFFFFF, at)


def table_flags(elf, name, depth=0):
    """The value in r1 at the routine's call of build_section_page_table,
    following a tail branch into another routine; None when it calls none."""
    start, size = elf.symbols[name], elf.sizes[name]
    r1 = None
    for at in range(start, start + size, 4):
        insn = elf.word(at)
        if insn & 0xFFFFF000 == MOV_R1_IMM:
            rot = ((insn >> 8) & 0xF) * 2
            imm = insn & 0xFF
            r1 = ((imm >> rot) | (imm << (32 - rot))) & 0xFFFFFFFF
        b = branch(insn, at)
        if b and b[0] == "bl" and b[1] == elf.symbols["build_section_page_table"]:
            return r1 if r1 is not None else "unknown"
        if b and b[0] == "b" and not start <= b[1] < start + size and depth < 2:
            return table_flags(elf, elf.name_at(b[1]), depth + 1)
    return None


def check_flags(elf, arch, rows):
    failures = []
    for name in sorted({r[2] for r in rows if r[2]}):
        want = TABLE_FLAGS.get(name, "missing")
        got = table_flags(elf, name)
        if got != want:
            show = lambda v: "0x%02x" % v if isinstance(v, int) else str(v)  # noqa: E731
            failures.append("%s: %s builds its table with flags %s, expected %s"
                            % (arch, name, show(got), show(want)))
    return failures


def fmt(row):
    return "(0x%08x, 0x%08x, %s)" % (row[0], row[1], ", ".join(n or "-" for n in row[2:]))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--target-dir", required=True)
    p.add_argument("--arch", action="append", default=None)
    args = p.parse_args()
    failures = []
    arches = args.arch or ["armv7-a", "armv5te", "armv4"]
    with tempfile.TemporaryDirectory() as work:
        for arch in arches:
            elf = link_table(args.target_dir, arch, work)
            failures += check_arch(elf, arch)
    for f in failures:
        print("FAIL " + f)
    checks = len(arches) * (ROWS + len(MIDR_ROWS) + len(TABLE_FLAGS))
    print("cache table: %d arches, %d rows, %d main IDs: %s"
          % (len(arches), ROWS, len(MIDR_ROWS), "ok" if not failures else "%d failures" % len(failures)))
    print("%d passed, %d failed" % (checks - len(failures), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
