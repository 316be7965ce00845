#!/usr/bin/python3
"""Checks the image libraries of the target build:

  * no Thumb code in any of them (no $t mapping symbols, no odd function
    addresses);
  * libkovra-armv4.a: no BX, BLX or BXJ, and no instruction of a later
    architecture (nothing in the unconditional space, no mnemonic that
    ARMv4 lacks, no hint-space NOP);
  * only relocations that a position-independent image linked at 0 can
    carry: calls and branches, GOT and GOT-relative forms, PC-relative words
    and V4BX markers; no R_ARM_ABS32 (or any other absolute form) in code or
    data, except the start-up's link-time words (the link addresses in
    startup_layout_words, which the start-up shifts by the load displacement
    itself). Debug sections are not checked. Objects built from image/ (the
    header page, which holds absolute link-time words by design) are skipped.

Usage: check_target_libs.py TARGET_DIR [TOP]
Prints every finding and exits 1 when there is one.
"""

import os
import re
import subprocess
import sys

ARCHES = ("armv7-a", "armv5te", "armv4")

ALLOWED_RELOCS = {
    "R_ARM_NONE", "R_ARM_CALL", "R_ARM_JUMP24", "R_ARM_GOT_BREL", "R_ARM_GOT32",
    "R_ARM_GOTOFF32", "R_ARM_GOTOFF", "R_ARM_BASE_PREL", "R_ARM_GOTPC", "R_ARM_REL32",
    "R_ARM_PREL31", "R_ARM_V4BX",
}

# Mnemonics (without condition or flag suffixes) that ARMv4 does not have.
ABOVE_V4 = {
    # ARMv5 / v5TE / v5TEJ
    "blx", "bxj", "clz", "bkpt", "ldrd", "strd", "pld", "pli", "qadd", "qsub", "qdadd", "qdsub",
    "smlabb", "smlabt", "smlatb", "smlatt", "smlawb", "smlawt", "smlalbb", "smlalbt", "smlaltb",
    "smlaltt", "smulbb", "smulbt", "smultb", "smultt", "smulwb", "smulwt", "mcrr", "mrrc",
    "cdp2", "mcr2", "mrc2", "ldc2", "stc2", "ldc2l", "stc2l", "mcrr2", "mrrc2",
    # ARMv6 / v6K / v6T2
    "rev", "rev16", "revsh", "sxtb", "sxth", "sxtb16", "sxtab", "sxtah", "sxtab16", "uxtb", "uxth",
    "uxtb16", "uxtab", "uxtah", "uxtab16", "ldrex", "strex", "ldrexb", "strexb", "ldrexh",
    "strexh", "ldrexd", "strexd", "clrex", "cps", "cpsie", "cpsid", "srs", "srsia", "srsdb",
    "srsda", "srsib", "rfe", "rfeia", "rfedb", "rfeda", "rfeib", "sel", "pkhbt", "pkhtb", "ssat",
    "usat", "ssat16", "usat16", "setend", "sev", "wfe", "wfi", "yield", "umaal", "usad8", "usada8",
    "smlad", "smladx", "smlsd", "smlsdx", "smlald", "smlaldx", "smlsld", "smlsldx", "smuad",
    "smuadx", "smusd", "smusdx", "smmla", "smmlar", "smmls", "smmlsr", "smmul", "smmulr",
    "sadd16", "sadd8", "ssub16", "ssub8", "sasx", "ssax", "uadd16", "uadd8", "usub16", "usub8",
    "uasx", "usax", "qadd16", "qadd8", "qsub16", "qsub8", "qasx", "qsax", "uqadd16", "uqadd8",
    "uqsub16", "uqsub8", "uqasx", "uqsax", "shadd16", "shadd8", "shsub16", "shsub8", "shasx",
    "shsax", "uhadd16", "uhadd8", "uhsub16", "uhsub8", "uhasx", "uhsax", "ldrht", "ldrsht",
    "ldrsbt", "strht", "movw", "movt", "bfi", "bfc", "ubfx", "sbfx", "rbit", "mls",
    # ARMv7 and later
    "dmb", "dsb", "isb", "sdiv", "udiv", "dbg", "eret", "hvc", "smc", "smi", "ldaex", "stlex",
    "lda", "stl", "sevl", "crc32b", "crc32h", "crc32w",
}

# The start-up's link-time words: link addresses by design (the image is linked
# at 0 and the start-up adds the load displacement to them before use).
LINK_TIME_WORDS = {
    "boot_start.S.obj": {"startup_layout_words", "__bss_start", "__bss_end", "__got_start", "__got_end"},
}

# Every library carries all rows of the per-processor table, so the ARMv4 one
# holds ARMv7 and HYP routines too. These only run on cores that have the
# instructions (reached through the table's ARMv7 row or from HYP mode), and
# only these ARMv7 instructions may appear in them. The UEFI hand-off entry
# runs only under UEFI firmware, which needs an ARMv7 core.
LATER_CORE_ROUTINES = {
    "boot_start", "decompress_and_launch", "hyp_stub_setup", "hyp_stub_call_handler",
    "hyp_request_vector_base", "hyp_request_jump", "cpu_caches_on_v7", "cpu_caches_off_v7",
    "cpu_cache_flush_v7", "hyp_mmu_off_and_launch", "uefi_handoff_entry",
}
LATER_CORE_MNEMONICS = {"eret", "hvc", "isb", "dsb"}

CONDITIONS = ("eq", "ne", "cs", "hs", "cc", "lo", "mi", "pl", "vs", "vc", "hi", "ls", "ge",
              "lt", "gt", "le", "al")


def run(args):
    return subprocess.run(args, check=True, stdout=subprocess.PIPE, text=True,
                          errors="replace").stdout


def tool(name):
    return "arm-none-eabi-" + name


def mnemonic_roots(m):
    """The mnemonic with an optional condition and/or flag suffix removed,
    in every way the suffixes could be read."""
    m = m.lower().split(".")[0]
    out = {m}
    for c in CONDITIONS:
        if m.endswith(c) and len(m) > len(c):
            out.add(m[:-len(c)])
    for x in list(out):
        if x.endswith("s") and len(x) > 1:
            out.add(x[:-1])
        for c in CONDITIONS:
            if c in x[1:]:
                # ARM UAL puts the condition before some size suffixes (ldrexbeq / ldreqb).
                out.add(x.replace(c, "", 1))
    return out


def image_members(top):
    names = set()
    image_dir = os.path.join(top, "image")
    if os.path.isdir(image_dir):
        for f in os.listdir(image_dir):
            names.add(f + ".obj")
            names.add(f + ".o")
    return names


def split_archive_output(text, marker):
    """Yields (member, lines) for objdump/readelf output over an archive."""
    member, lines = None, []
    for line in text.splitlines():
        m = marker.match(line)
        if m:
            if member is not None:
                yield member, lines
            member, lines = m.group(1), []
        elif member is not None:
            lines.append(line)
    if member is not None:
        yield member, lines


def check_library(path, arch, skip):
    findings = []
    notes = []

    # Symbols: Thumb mapping symbols and Thumb function addresses.
    syms = run([tool("readelf"), "-sW", path])
    members = 0
    for member, lines in split_archive_output(syms, re.compile(r"^File: .*\((.*)\)$")):
        if member in skip:
            continue
        members += 1
        for line in lines:
            f = line.split()
            if len(f) < 8 or not f[0].endswith(":"):
                continue
            name = f[7]
            if name == "$t" or name.startswith("$t."):
                findings.append("%s: Thumb mapping symbol %s at %s" % (member, name, f[1]))
            if f[3] == "FUNC" and int(f[1], 16) & 1:
                findings.append("%s: Thumb function %s" % (member, name))
    if members == 0:
        findings.append("no objects in the library")

    # Relocations outside debug sections.
    rels = run([tool("readelf"), "-rW", path])
    seen = {}
    for member, lines in split_archive_output(rels, re.compile(r"^File: .*\((.*)\)$")):
        if member in skip:
            continue
        section = None
        for line in lines:
            m = re.match(r"^Relocation section '([^']*)'", line)
            if m:
                section = m.group(1)
                continue
            f = line.split()
            if section is None or len(f) < 3 or not f[2].startswith("R_ARM_"):
                continue
            target = section.split(".rel", 1)[-1].lstrip("a")
            if target.startswith(".debug") or target.startswith(".ARM.attributes"):
                continue
            rtype = f[2]
            seen[rtype] = seen.get(rtype, 0) + 1
            sym = f[4] if len(f) > 4 else "?"
            if rtype == "R_ARM_ABS32" and sym in LINK_TIME_WORDS.get(member, ()):
                continue
            if rtype not in ALLOWED_RELOCS:
                findings.append("%s: %s in %s at offset 0x%s against %s" %
                                (member, rtype, target, f[0].lstrip("0") or "0", sym))
    notes.append("relocations: " + ", ".join("%s x%d" % kv for kv in sorted(seen.items())))

    # Instructions of the ARMv4 library.
    if arch == "armv4":
        raw = run([tool("objdump"), "-d", path])
        count = 0
        for member, lines in split_archive_output(raw, re.compile(r"^(\S+\.o\S*):\s+file format")):
            if member in skip:
                continue
            routine = None
            for line in lines:
                label = re.match(r"^[0-9a-f]+ <([^>]+)>:$", line)
                if label:
                    if not label.group(1).startswith("$"):
                        routine = label.group(1)
                    continue
                m = re.match(r"^\s*([0-9a-f]+):\s+([0-9a-f]{8})\s+(\S+)\s*(.*)$", line)
                if not m:
                    continue
                word = int(m.group(2), 16)
                mnem = m.group(3)
                roots = mnemonic_roots(mnem)
                where = "%s+0x%s: %s %s" % (member, m.group(1), mnem, m.group(4).split(";")[0].strip())
                # Data inside code ($d regions) is dumped as words, not decoded.
                if mnem.startswith(".") or re.match(r"^[0-9a-f]{8}$", mnem):
                    continue
                count += 1
                if routine in LATER_CORE_ROUTINES and roots & LATER_CORE_MNEMONICS:
                    continue
                if roots & {"bx", "blx", "bxj"}:
                    findings.append("BX/BLX in the ARMv4 library: " + where)
                elif word >> 28 == 0xF:
                    findings.append("unconditional-space instruction (ARMv5+): " + where)
                elif roots & ABOVE_V4:
                    findings.append("instruction above ARMv4: " + where)
                elif mnem.lower().startswith("v") or (word & 0x0FFFFF00) == 0x0320F000:
                    findings.append("instruction above ARMv4: " + where)
        notes.append("%d A32 instructions checked" % count)
        if count == 0:
            findings.append("no instructions found in the ARMv4 library")
    return findings, notes


def main():
    target_dir = sys.argv[1]
    top = sys.argv[2] if len(sys.argv) > 2 else os.path.dirname(os.path.dirname(
        os.path.dirname(os.path.abspath(__file__))))
    skip = image_members(top)
    failed = 0
    for arch in ARCHES:
        path = os.path.join(target_dir, "libkovra-%s.a" % arch)
        if not os.path.exists(path):
            print("FAIL %s: missing (build the target first)" % path)
            failed += 1
            continue
        findings, notes = check_library(path, arch, skip)
        status = "FAIL" if findings else "ok"
        print("%s libkovra-%s.a: %s" % (status, arch, "; ".join(notes)))
        for f in findings:
            print("  " + f)
        failed += bool(findings)
    print("%d passed, %d failed" % (len(ARCHES) - failed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
