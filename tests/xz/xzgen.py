#!/usr/bin/python3
"""Test-stream generator for the .xz decoder tests.

Usage: xzgen.py SPEC_JSON [OUT]

SPEC_JSON describes one stream (see the keys below). The result is written to
OUT (or standard output) as a frame: u64 LE stream length, the stream bytes,
u64 LE unpacked length, the unpacked bytes the stream stands for.

Encoders (key "encoder"):
  "xz"     the xz tool, with "xz_args" (a list of options), stdin -> stdout
  "lzma"   Python's lzma module, FORMAT_XZ, with "check" and "filters"
  "build"  our own container writer around raw LZMA2 (from Python's lzma in
           FORMAT_RAW, or from a chunk script coded by the small LZMA coder
           below), with knobs that damage one field while every other CRC
           stays right, so that one specific check is what fires.
The xz tool and the lzma module are used only as black-box encoders and
oracles.

"verify": true checks with Python's lzma module that the stream (before
anything appended) decodes to its bytes. "after_hex": hex bytes appended to
the stream; "size_word": true appends the unpacked size as a little-endian
u32 (the payload's size word).
"""

import binascii
import hashlib
import json
import lzma
import os
import random
import struct
import subprocess
import sys

MAGIC = bytes.fromhex("fd377a585a00")
FOOTER_MAGIC = b"YZ"


def crc32(b, start=0):
    return binascii.crc32(b, start) & 0xFFFFFFFF


def crc64(b):
    poly = 0xC96C5795D7870F42
    table = []
    for n in range(256):
        c = n
        for _ in range(8):
            c = (c >> 1) ^ (poly if c & 1 else 0)
        table.append(c)
    c = 0xFFFFFFFFFFFFFFFF
    for x in b:
        c = table[(c ^ x) & 0xFF] ^ (c >> 8)
    return c ^ 0xFFFFFFFFFFFFFFFF


def varint(v):
    out = bytearray()
    while v >= 0x80:
        out.append((v & 0x7F) | 0x80)
        v >>= 7
    out.append(v)
    return bytes(out)


def check_size(check_id):
    if check_id == 0:
        return 0
    return 4 << ((check_id - 1) // 3)


def check_value(check_id, data):
    if check_id == 0:
        return b""
    if check_id == 1:
        return struct.pack("<I", crc32(data))
    if check_id == 4:
        return struct.pack("<Q", crc64(data))
    if check_id == 10:
        return hashlib.sha256(data).digest()
    # Reserved ids: any bytes of the right size.
    return bytes(check_size(check_id))


def dict_byte(size):
    for d in range(40):
        if ((2 + (d & 1)) << (d // 2 + 11)) >= size:
            return d
    raise ValueError("dictionary too large")


# ---------------------------------------------------------------- test data

def a32_code(size, seed):
    """Synthetic A32 code: common instruction shapes, many BL calls."""
    rng = random.Random(seed)
    shapes = [0xE92D4010, 0xE8BD8010, 0xE1A00000, 0xE3A00000, 0xE5900000,
              0xE5801000, 0xE2800001, 0xE3500000, 0x0A000000, 0x1A000000,
              0xE12FFF1E, 0xE59F0000, 0xE0800001, 0xE1500001]
    targets = [rng.randrange(0, 1 << 18) for _ in range(64)]
    out = bytearray()
    while len(out) < size:
        r = rng.random()
        if r < 0.2:
            # BL to one of a few functions: relative offsets differ by place.
            off = (targets[rng.randrange(len(targets))] - len(out) // 4) & 0xFFFFFF
            word = 0xEB000000 | off
        elif r < 0.9:
            word = shapes[rng.randrange(len(shapes))] | rng.randrange(16) << 12 | rng.randrange(4)
        else:
            word = rng.getrandbits(32)
        out += struct.pack("<I", word)
    return bytes(out[:size])


def make_data(spec):
    if spec is None:
        return b""
    if isinstance(spec, str):
        return spec.encode()
    kind = spec.get("kind", "hex")
    size = spec.get("size", 0)
    seed = spec.get("seed", 1)
    if kind == "hex":
        return bytes.fromhex(spec["hex"])
    if kind == "text":
        words = ["boot", "image", "kernel", "memory", "stream", "block", "index",
                 "window", "range", "coder", "literal", "match", "\n", "the", "of"]
        rng = random.Random(seed)
        out = bytearray()
        while len(out) < size:
            out += words[rng.randrange(len(words))].encode() + b" "
        return bytes(out[:size])
    if kind == "random":
        return random.Random(seed).randbytes(size)
    if kind == "zeros":
        return bytes(size)
    if kind == "arm":
        return a32_code(size, seed)
    if kind == "concat":
        return b"".join(make_data(p) for p in spec["parts"])
    raise ValueError("unknown data kind " + kind)


# ------------------------------------------------------- ARM branch converter

def arm_decode(buf):
    """Decode direction of the ARM branch filter, position base 0."""
    b = bytearray(buf)
    i = 0
    while i + 4 <= len(b):
        if b[i + 3] == 0xEB:
            v = b[i] | b[i + 1] << 8 | b[i + 2] << 16
            t = ((v << 2) - (i + 8)) & 0xFFFFFFFF
            t >>= 2
            b[i], b[i + 1], b[i + 2] = t & 0xFF, (t >> 8) & 0xFF, (t >> 16) & 0xFF
        i += 4
    return bytes(b)


# ------------------------------------------------- a small LZMA chunk coder
# Encodes an explicit list of operations (literals, matches, repeats) so that
# the tests can reach decoder paths no real encoder takes (bad distances,
# bad properties, short packed sizes). Valid output is checked against
# Python's lzma module by the builder's self test.

class RangeEncoder:
    def __init__(self):
        self.low = 0
        self.range = 0xFFFFFFFF
        self.cache = 0
        self.cache_size = 1
        self.out = bytearray()

    def shift_low(self):
        if self.low < 0xFF000000 or self.low >= 1 << 32:
            carry = self.low >> 32
            temp = self.cache
            while True:
                self.out.append((temp + carry) & 0xFF)
                temp = 0xFF
                self.cache_size -= 1
                if self.cache_size == 0:
                    break
            self.cache = (self.low >> 24) & 0xFF
        self.cache_size += 1
        self.low = (self.low & 0x00FFFFFF) << 8

    def bit(self, probs, i, bit):
        p = probs[i]
        bound = (self.range >> 11) * p
        if bit == 0:
            self.range = bound
            probs[i] = p + ((2048 - p) >> 5)
        else:
            self.low += bound
            self.range -= bound
            probs[i] = p - (p >> 5)
        while self.range < 1 << 24:
            self.range = (self.range << 8) & 0xFFFFFFFF
            self.shift_low()

    def direct(self, value, count):
        for k in range(count - 1, -1, -1):
            self.range >>= 1
            if (value >> k) & 1:
                self.low += self.range
            while self.range < 1 << 24:
                self.range = (self.range << 8) & 0xFFFFFFFF
                self.shift_low()

    def tree(self, probs, base, bits, value):
        m = 1
        for k in range(bits - 1, -1, -1):
            b = (value >> k) & 1
            self.bit(probs, base + m, b)
            m = (m << 1) | b

    def reverse_tree(self, probs, base, bits, value):
        m = 1
        for _ in range(bits):
            b = value & 1
            value >>= 1
            self.bit(probs, base + m, b)
            m = (m << 1) | b

    def finish(self):
        for _ in range(5):
            self.shift_low()
        return bytes(self.out)


class LzmaModel:
    def __init__(self, lc, lp, pb):
        self.lc, self.lp, self.pb = lc, lp, pb
        self.reset()

    def reset(self):
        self.state = 0
        self.reps = [0, 0, 0, 0]
        self.is_match = [1024] * (12 * 16)
        self.is_rep = [1024] * 12
        self.is_rep0 = [1024] * 12
        self.is_rep1 = [1024] * 12
        self.is_rep2 = [1024] * 12
        self.is_rep0_long = [1024] * (12 * 16)
        self.dist_slot = [1024] * (4 * 64)
        self.dist_special = [1024] * 115
        self.align = [1024] * 17
        self.match_len = self.new_len()
        self.rep_len = self.new_len()
        self.literal = [1024] * (0x300 * 16)

    @staticmethod
    def new_len():
        return {"choice": [1024, 1024], "low": [1024] * (16 * 8), "mid": [1024] * (16 * 8),
                "high": [1024] * 256}


class Lzma2Writer:
    """Chunk script -> LZMA2 bytes and the bytes they decode to (before any
    branch conversion)."""

    def __init__(self):
        self.out = bytearray()        # LZMA2 data
        self.plain = bytearray()      # decoded bytes of the whole block
        self.win_start = 0            # index in plain of the last window reset
        self.model = None

    def encode_len(self, rc, lm, length, ps):
        l = length - 2
        if l < 8:
            rc.bit(lm["choice"], 0, 0)
            rc.tree(lm["low"], ps * 8 - 1, 3, l)
        elif l < 16:
            rc.bit(lm["choice"], 0, 1)
            rc.bit(lm["choice"], 1, 0)
            rc.tree(lm["mid"], ps * 8 - 1, 3, l - 8)
        else:
            rc.bit(lm["choice"], 0, 1)
            rc.bit(lm["choice"], 1, 1)
            rc.tree(lm["high"], -1, 8, l - 16)

    def copy(self, dist, length):
        plain = self.plain
        if length > dist + 1 and len(plain) - dist - 1 >= self.win_start:
            # Overlapping copy: the last dist + 1 bytes repeat.
            period = plain[len(plain) - dist - 1:]
            reps = (length + len(period) - 1) // len(period)
            plain += (period * reps)[:length]
            return
        for _ in range(length):
            src = len(plain) - dist - 1
            plain.append(plain[src] if src >= self.win_start else 0)

    def lzma_chunk(self, rc, ops):
        m = self.model
        start = len(self.plain)
        for op in ops:
            kind = op[0]
            if kind == "text":
                seq = [("lit", c) for c in op[1].encode()]
            elif kind == "repeat":
                seq = [op[2]] * op[1]
            elif kind == "lits":
                seq = [("lit", c) for c in bytes.fromhex(op[1])]
            else:
                seq = [op]
            for op in seq:
                kind = op[0]
                pos = len(self.plain) - self.win_start
                ps = pos & ((1 << m.pb) - 1)
                st = m.state
                if kind == "lit":
                    rc.bit(m.is_match, st * 16 + ps, 0)
                    prev = self.plain[-1] if pos else 0
                    coder = ((pos & ((1 << m.lp) - 1)) << m.lc) + (prev >> (8 - m.lc))
                    base = coder * 0x300
                    sym = op[1]
                    if st >= 7:
                        src = len(self.plain) - m.reps[0] - 1
                        match_byte = self.plain[src] if src >= self.win_start else 0
                        offset = 0x100
                        s = 1
                        for k in range(7, -1, -1):
                            b = (sym >> k) & 1
                            match_byte <<= 1
                            mbit = match_byte & offset
                            rc.bit(m.literal, base + offset + mbit + s, b)
                            s = (s << 1) | b
                            offset &= mbit if b else (~mbit & 0xFFFFFFFF)
                    else:
                        rc.tree(m.literal, base, 8, sym)
                    self.plain.append(sym)
                    m.state = 0 if st < 4 else (st - 3 if st < 10 else st - 6)
                elif kind == "match":
                    dist, length = op[1], op[2]
                    rc.bit(m.is_match, st * 16 + ps, 1)
                    rc.bit(m.is_rep, st, 0)
                    self.encode_len(rc, m.match_len, length, ps)
                    len_state = min(length, 5) - 2
                    if dist < 4:
                        slot = dist
                    else:
                        n = dist.bit_length() - 1
                        slot = 2 * n + ((dist >> (n - 1)) & 1)
                    rc.tree(m.dist_slot, len_state * 64 - 1, 6, slot)
                    if slot >= 4:
                        footer = (slot >> 1) - 1
                        base = (2 | (slot & 1)) << footer
                        red = dist - base
                        if slot < 14:
                            rc.reverse_tree(m.dist_special, base - slot - 1, footer, red)
                        else:
                            rc.direct(red >> 4, footer - 4)
                            rc.reverse_tree(m.align, 0, 4, red & 15)
                    m.reps = [dist] + m.reps[:3]
                    m.state = 7 if st < 7 else 10
                    self.copy(dist, length)
                elif kind == "rep0":
                    length = op[1]
                    rc.bit(m.is_match, st * 16 + ps, 1)
                    rc.bit(m.is_rep, st, 1)
                    rc.bit(m.is_rep0, st, 0)
                    if length == 1:
                        rc.bit(m.is_rep0_long, st * 16 + ps, 0)
                        m.state = 9 if st < 7 else 11
                    else:
                        rc.bit(m.is_rep0_long, st * 16 + ps, 1)
                        self.encode_len(rc, m.rep_len, length, ps)
                        m.state = 8 if st < 7 else 11
                    self.copy(m.reps[0], length)
                else:
                    raise ValueError("unknown op " + kind)
        return len(self.plain) - start

    def chunk(self, c):
        if "raw" in c:
            self.out += bytes.fromhex(c["raw"])
            return
        if c.get("end"):
            self.out.append(0)
            return
        if "stored" in c:
            data = make_data(c["stored"])
            control = c.get("control", 1)
            if control == 1:
                self.win_start = len(self.plain)
            if "packed_size" in c:
                self.out += bytes([control]) + struct.pack(">H", c["packed_size"] - 1) + data
            else:
                # Longer data goes into further stored chunks.
                for at in range(0, len(data), 65536):
                    part = data[at:at + 65536]
                    self.out += bytes([control if at == 0 else 2]) + struct.pack(">H", len(part) - 1) + part
            self.plain += data
            return
        control = c.get("control", 0xE0)
        props = c.get("props", 0x5D)
        if control >= 0xE0:
            self.win_start = len(self.plain)
        if control >= 0xC0:
            pb, rest = divmod(props, 45)
            lp, lc = divmod(rest, 9)
            self.model = LzmaModel(lc, lp, pb)
        elif self.model is None:
            self.model = LzmaModel(3, 0, 2)
        elif control >= 0xA0:
            self.model.reset()
        rc = RangeEncoder()
        produced = self.lzma_chunk(rc, c["ops"])
        packed = rc.finish()
        if "packed_bytes" in c:
            packed = bytes.fromhex(c["packed_bytes"])
        if "xor_last" in c:
            packed = packed[:-1] + bytes([packed[-1] ^ c["xor_last"]])
        unpacked = c.get("unpacked_size", produced) + c.get("unpacked_delta", 0)
        psize = c.get("packed_size", len(packed)) + c.get("packed_delta", 0)
        u = unpacked - 1
        self.out.append((control & 0xE0) | (u >> 16))
        self.out += struct.pack(">HH", u & 0xFFFF, psize - 1)
        if control >= 0xC0:
            self.out.append(props)
        self.out += packed[:c.get("truncate", len(packed))]


def lzma2_script(script):
    w = Lzma2Writer()
    for c in script:
        w.chunk(c)
    if not script or not (script[-1].get("end") or script[-1].get("no_end") or "raw" in script[-1]):
        w.out.append(0)
    return bytes(w.out), bytes(w.plain)


# ---------------------------------------------------------- container writer

def lzma_filter(f):
    if f["id"] == "arm":
        return {"id": lzma.FILTER_ARM}
    if f["id"] == "x86":
        return {"id": lzma.FILTER_X86}
    if f["id"] == "delta":
        return {"id": lzma.FILTER_DELTA, "dist": f.get("dist", 1)}
    if f["id"] == "lzma2":
        out = {"id": lzma.FILTER_LZMA2}
        if "preset" in f:
            out["preset"] = f["preset"]
        for k in ("dict_size", "lc", "lp", "pb", "mode", "nice_len", "mf", "depth"):
            if k in f:
                out[k] = f[k]
        out.setdefault("dict_size", 1 << 20)
        return out
    raise ValueError("unknown filter " + f["id"])


def filter_flags(f):
    if f["id"] == "arm":
        return bytes([0x07, 0x00])
    if f["id"] == "x86":
        return bytes([0x04, 0x00])
    if f["id"] == "delta":
        return bytes([0x03, 0x01, f.get("dist", 1) - 1])
    if f["id"] == "lzma2":
        return bytes([0x21, 0x01, f.get("dict_byte", dict_byte(f.get("dict_size", 1 << 20)))])
    raise ValueError("unknown filter " + f["id"])


def build_block(b, check_id):
    filters = b.get("filters", [{"id": "arm"}, {"id": "lzma2"}])
    if "lzma2_script" in b:
        comp, lz_plain = lzma2_script(b["lzma2_script"])
        plain = arm_decode(lz_plain) if any(f["id"] == "arm" for f in filters) else lz_plain
    elif "raw_hex" in b:
        comp = bytes.fromhex(b["raw_hex"])
        plain = bytes.fromhex(b.get("plain_hex", ""))
    else:
        plain = make_data(b.get("data"))
        comp = lzma.compress(plain, format=lzma.FORMAT_RAW,
                             filters=[lzma_filter(f) for f in filters])

    fl = b"".join(filter_flags(f) for f in filters)
    if "filters_hex" in b:
        fl = bytes.fromhex(b["filters_hex"])
    sizes = b.get("sizes", "none")
    flags = (len(filters) - 1) & 3
    fields = b""
    if sizes in ("compressed", "both"):
        flags |= 0x40
        fields += bytes.fromhex(b["compressed_hex"]) if "compressed_hex" in b else \
            varint(len(comp) + b.get("compressed_delta", 0))
    if sizes in ("uncompressed", "both"):
        flags |= 0x80
        fields += bytes.fromhex(b["uncompressed_hex"]) if "uncompressed_hex" in b else \
            varint(len(plain) + b.get("uncompressed_delta", 0))
    flags |= b.get("flags_or", 0)
    if "flags" in b:
        flags = b["flags"]
    body = bytes([flags]) + fields + fl
    size = b.get("header_size", (len(body) + 1 + 4 + 3) & ~3)
    pad_len = size - 4 - 1 - len(body)
    pad = bytes.fromhex(b["header_padding_hex"]) if "header_padding_hex" in b else bytes(pad_len)
    assert len(pad) == pad_len, "header padding does not fit"
    head = bytes([b.get("size_byte", size // 4 - 1)]) + body + pad
    hcrc = crc32(head) ^ b.get("header_crc_xor", 0)
    head += struct.pack("<I", hcrc)

    padding = bytes((-len(comp)) % 4)
    if "padding_hex" in b:
        padding = bytes.fromhex(b["padding_hex"])
    if "padding_xor" in b:
        assert padding, "block has no padding to damage"
        padding = bytes([padding[0] ^ b["padding_xor"]]) + padding[1:]
    check = bytearray(check_value(check_id, plain))
    if check and b.get("check_xor"):
        check[0] ^= b["check_xor"]
    unpadded = len(head) + len(comp) + len(check)
    blob = head + comp + padding + bytes(check)
    record = (unpadded + b.get("index_unpadded_delta", 0),
              len(plain) + b.get("index_uncompressed_delta", 0))
    return blob, plain, record


def build_stream(s):
    check_id = s.get("check", 1)
    flags = bytes.fromhex(s["stream_flags_hex"]) if "stream_flags_hex" in s else bytes([0, check_id])
    magic = bytes.fromhex(s["magic_hex"]) if "magic_hex" in s else MAGIC
    out = bytearray(magic + flags + struct.pack("<I", crc32(flags) ^ s.get("header_crc_xor", 0)))
    plain = bytearray()
    records = []
    for b in s.get("blocks", []):
        blob, p, rec = build_block(b, check_id)
        out += blob
        plain += p
        records.append(rec)

    ix = s.get("index", {})
    index = bytearray(b"\x00")
    index += bytes.fromhex(ix["count_hex"]) if "count_hex" in ix else \
        varint(len(records) + ix.get("count_delta", 0))
    for unp, unc in ix.get("records", records):
        index += varint(unp) + varint(unc)
    if "extra_hex" in ix:
        index += bytes.fromhex(ix["extra_hex"])
    pad = bytes((-len(index)) % 4)
    if "padding_hex" in ix:
        pad = bytes.fromhex(ix["padding_hex"])
    if "padding_xor" in ix:
        assert pad, "index has no padding to damage"
        pad = pad[:-1] + bytes([pad[-1] ^ ix["padding_xor"]])
    index += pad
    index += struct.pack("<I", crc32(index) ^ ix.get("crc_xor", 0))
    out += index

    ft = s.get("footer", {})
    backward = len(index) // 4 - 1 + ft.get("backward_delta", 0)
    fflags = bytes.fromhex(ft["flags_hex"]) if "flags_hex" in ft else flags
    tail = struct.pack("<I", backward & 0xFFFFFFFF) + fflags
    fmagic = bytes.fromhex(ft["magic_hex"]) if "magic_hex" in ft else FOOTER_MAGIC
    out += struct.pack("<I", crc32(tail) ^ ft.get("crc_xor", 0)) + tail + fmagic
    return bytes(out), bytes(plain)


def generate(spec):
    enc = spec.get("encoder", "build")
    if enc == "xz":
        plain = make_data(spec.get("data"))
        r = subprocess.run(["xz", "-c", "-T1"] + spec.get("xz_args", []), input=plain,
                           stdout=subprocess.PIPE, check=True)
        stream = r.stdout
    elif enc == "lzma":
        plain = make_data(spec.get("data"))
        filters = [lzma_filter(f) for f in spec.get("filters", [{"id": "arm"}, {"id": "lzma2"}])]
        stream = lzma.compress(plain, format=lzma.FORMAT_XZ, check=spec.get("check", lzma.CHECK_CRC32),
                               filters=filters)
    elif enc == "build":
        stream, plain = build_stream(spec)
    else:
        raise ValueError("unknown encoder " + enc)
    if spec.get("verify"):
        # The stream is meant to be valid: Python's lzma must agree.
        d = lzma.LZMADecompressor(format=lzma.FORMAT_XZ)
        got = d.decompress(stream)
        if not d.eof or got != plain:
            raise SystemExit("xzgen: lzma module does not decode this stream to its bytes")
    if "after_hex" in spec:
        stream += bytes.fromhex(spec["after_hex"])
    if spec.get("size_word"):
        stream += struct.pack("<I", len(plain))
    return stream, plain


def main():
    spec = json.loads(sys.argv[1])
    stream, plain = generate(spec)
    frame = struct.pack("<Q", len(stream)) + stream + struct.pack("<Q", len(plain)) + plain
    if len(sys.argv) > 2:
        tmp = sys.argv[2] + ".tmp%d" % os.getpid()
        with open(tmp, "wb") as f:
            f.write(frame)
        os.replace(tmp, sys.argv[2])
    else:
        sys.stdout.buffer.write(frame)


if __name__ == "__main__":
    main()
