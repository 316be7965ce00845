"""Cache and TLB maintenance of a boot, as the debugger sees it executed.

Every coprocessor-15 cache, TLB and barrier operation and every SCTLR write
of the start-up code (boot_start up to boot_tail_end), in the image and in
its copy, gets a breakpoint that names the operation; the ARMv7 by-address
loop is recorded once per call with its range instead of once per line.
The expected traces are built from the routines' steps.
"""

# (opc1, CRn, CRm, opc2) of MCR operations -> name
MCR_OPS = {
    (0, 7, 10, 4): "dsb", (0, 7, 5, 4): "isb", (0, 7, 5, 0): "ic_inv", (0, 7, 5, 6): "bp_inv",
    (0, 7, 6, 0): "dc_inv", (0, 7, 7, 0): "idc_inv", (0, 7, 14, 0): "dc_clean_inv",
    (0, 7, 14, 2): "dc_clean_inv_index", (0, 7, 15, 0): "uc_clean_inv", (0, 7, 0, 0): "v3_inv",
    (0, 8, 7, 0): "tlb_inv", (0, 1, 0, 0): "sctlr",
}
MRC_OPS = {(0, 7, 14, 3): "dc_test_clean"}
ARCH_OPS = {0xF57FF04F: "dsb", 0xF57FF06F: "isb"}
LINE_OP = (0, 7, 14, 1)
SUB_R1_1 = 0xE2411001           # sub r1, r1, #1: the v7 loop's last line, once per call
SCTLR_BITS = (("M", 0x1), ("C", 0x4), ("I", 0x1000))


def decode(word):
    """(kind, name, register) of one A32 word, or None."""
    if word in ARCH_OPS:
        return "op", ARCH_OPS[word], None
    if word >> 28 != 0xE or word & 0x0F000010 != 0x0E000010 or (word >> 8) & 0xF != 15:
        return None
    key = ((word >> 21) & 7, (word >> 16) & 0xF, word & 0xF, (word >> 5) & 7)
    rt = (word >> 12) & 0xF
    if word & (1 << 20):
        return ("op", MRC_OPS[key], None) if key in MRC_OPS else None
    if key == LINE_OP:
        return "line", None, rt
    return ("op", MCR_OPS[key], rt) if key in MCR_OPS else None


def breakpoints(img, load, disp):
    """hit_script breakpoints for the start-up code of `img` at `load` and,
    when disp is not 0, in its copy."""
    start, end = img.sym("boot_start"), img.sym("boot_tail_end")
    data = img.data
    found, lines = [], 0
    for at in range(start, end, 4):
        word = int.from_bytes(data[at:at + 4], "little")
        d = decode(word)
        if d is None:
            continue
        kind, name, rt = d
        if kind == "line":
            lines += 1
            continue
        exprs = [("v", f"$r{rt}")] if name == "sctlr" else []
        found.append((at, name, exprs))
    flush, size = img.sym("cpu_cache_flush_v7"), img.sizes["cpu_cache_flush_v7"]
    marks = [a for a in range(flush, flush + size, 4)
             if int.from_bytes(data[a:a + 4], "little") == SUB_R1_1]
    assert lines == 1 and len(marks) == 1, "the ARMv7 clean has no single line loop"
    found.append((marks[0], "lines", [("lo", "$r0"), ("hi", "$r1")]))
    out = []
    for base in ([load, load + disp] if disp else [load]):
        out += [(base + at, name, exprs) for at, name, exprs in found]
    return out


def trace(hits):
    """The hits as a list of names: sctlr writes as "sctlr:" and the bits
    M, C, I they set; line loops as ("lines", first, end); a run of the
    test-clean loop as one entry, a run of by-index cleans as
    ("dc_clean_inv_index", count)."""
    out = []
    for h in hits:
        name = h["hit"]
        if name == "sctlr":
            v = int(h["v"], 16)
            name = "sctlr:" + "".join(b for b, m in SCTLR_BITS if v & m)
        elif name == "lines":
            name = ("lines", int(h["lo"], 16), int(h["hi"], 16))
        if name == "dc_test_clean" and out and out[-1] == name:
            continue
        if name == "dc_clean_inv_index":
            if out and isinstance(out[-1], tuple) and out[-1][0] == name:
                out[-1] = (name, out[-1][1] + 1)
                continue
            name = (name, 1)
        out.append(name)
    return out


def v7_clean(lo, hi, line=64):
    return [("lines", lo & ~(line - 1), hi), "dsb", "ic_inv", "dsb", "isb"]


# The routines' steps. A "_OFF" clean is the one made with caches_off_flag set.
V7_ENABLE = ["dsb", "tlb_inv", "dsb", "isb", "sctlr:MCI", "isb"]
V7_DISABLE = ["sctlr:I", "tlb_inv", "bp_inv", "dsb", "isb"]
V4MMU_ENABLE = ["dsb", "tlb_inv", "sctlr:MCI", "tlb_inv"]
V6MMU_ENABLE = ["sctlr:"] + V4MMU_ENABLE
IMPL66_ENABLE = ["idc_inv", "dsb", "tlb_inv", "sctlr:MCI", "tlb_inv"]
V4MPU_ENABLE = ["dsb", "ic_inv", "dc_inv", "sctlr:MCI", "ic_inv", "dc_inv"]
V3MPU_ENABLE = ["v3_inv", "sctlr:MC", "v3_inv"]
V4MMU_DISABLE = ["sctlr:I", "idc_inv", "tlb_inv"]
V4MPU_DISABLE = ["sctlr:I", "dsb", "dc_inv", "ic_inv"]
V3MPU_DISABLE = ["sctlr:", "v3_inv"]
ICACHE_ONLY = ["ic_inv", "dsb"]
CLEANS = {  # row's clean routine: (flag clear, flag set)
    "v5tej": (["dc_test_clean", "ic_inv", "dsb"], ICACHE_ONLY),
    "v6": (["dc_clean_inv", "ic_inv", "uc_clean_inv", "dsb"], ICACHE_ONLY),
    "v4_reads": (["ic_inv", "dc_inv", "dsb"], ICACHE_ONLY),
    "v4mpu": ([("dc_clean_inv_index", 512), "ic_inv", "dsb"], ICACHE_ONLY),
    "impl66": (["dc_clean_inv", "ic_inv", "dsb"], ICACHE_ONLY),
    "v3": (["v3_inv"], ["v3_inv"]),
}

# Boots with RAM at 0, image at 0: caches deferred, self-copy, so the copy is
# cleaned with the flag set, then the image and the kernel with it clear.
# name: (image, cpu, enable, clean, disable)
LOW_BOOTS = {
    "v5_at_zero": ("armv5te", "arm926", V4MMU_ENABLE, "v5tej", V4MMU_DISABLE),
    "v6_at_zero": ("armv5te", "arm1136", V6MMU_ENABLE, "v6", V4MMU_DISABLE),
    "v4_reads_at_zero": ("armv4", "ti925t", V4MMU_ENABLE, "v4_reads", V4MMU_DISABLE),
    "v4mpu_at_zero": ("armv5te", "arm946", V4MPU_ENABLE, "v4mpu", V4MPU_DISABLE),
    "impl66_at_zero": ("armv4", "arm926,midr=0x66015261", IMPL66_ENABLE, "impl66",
                       V4MMU_DISABLE),
    "v3_at_zero": ("armv4", "arm946,midr=0x41007400", V3MPU_ENABLE, "v3", V3MPU_DISABLE),
}


def low_boot_trace(name):
    _, _, enable, clean, disable = LOW_BOOTS[name]
    cleaned, off = CLEANS[clean]
    return off + enable + cleaned + cleaned + disable
