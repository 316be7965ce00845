#!/usr/bin/python3
"""Seed inputs for the UEFI stub's fuzzers (cmdline_fuzz, eventlog_fuzz,
files_fuzz, graphics_fuzz), in the input layouts their sources describe."""

import hashlib
import os
import struct


def u8(v):
    return struct.pack("<B", v & 0xff)


def u16(v):
    return struct.pack("<H", v & 0xffff)


def u32(v):
    return struct.pack("<I", v & 0xffffffff)


def u64(v):
    return struct.pack("<Q", v & 0xffffffffffffffff)


def utf16(text):
    return text.encode("utf-16-le")


# ---------------------------------------------------------------- command line

LINES = [
    "",
    "quiet splash\nmore",
    "nokaslr quiet noinitrd efi=nochunk,novamap,debug,disable_early_pci_dma -- quiet",
    'x="a b" "quoted param"=value "k=\\"v w\\"" video=efifb:1024x768-rgb,mode=2,auto,list',
    "video=efifb:800x600-16 video=efifb:mode=0x10 video efi efi=no_disable_early_pci_dma",
    "a " * 600,
    "b" * 1100,
    "\u00e9\u20ac\U0001f600 \u00a0tab\there",
]


def cmdline_seeds():
    seeds = []
    for flags in (0, 1):
        for line in LINES:
            seeds.append(u8(flags) + u8(0) + utf16(line) + b"\0\0")
    seeds.append(u8(2) + u8(1) + utf16("quiet"))
    seeds.append(u8(3) + u8(0) + utf16("efi=debug"))
    # Unpaired and split surrogates, an odd last byte.
    seeds.append(u8(0) + u8(0) + b"a\0\x3d\xd8b\0\x00\xdc\x3d\xd8")
    seeds.append(u8(0) + u8(0) + b"a\0b\0c")
    return seeds


# ---------------------------------------------------------------- event log

def pcr_event(pcr, type_, data):
    return u32(pcr) + u32(type_) + bytes([0 if type_ == 3 else 0x11]) * 20 + u32(len(data)) + data


def spec_id_data(algs):
    d = b"Spec ID Event03\0" + u32(0) + bytes([0, 2, 0, 2]) + u32(len(algs))
    for alg, size in algs:
        d += u16(alg) + u16(size)
    return d + b"\0"


def pcr_event2(pcr, type_, algs, data):
    b = u32(pcr) + u32(type_) + u32(len(algs))
    for alg, size in algs:
        b += u16(alg) + bytes([0x30]) * size
    return b + u32(len(data)) + data


SHA1, SHA256 = 0x0004, 0x000b


def eventlog_seeds():
    seeds = []
    algs = [(SHA1, 20), (SHA256, 32)]
    # Format 1: three events, the last entry at the third.
    events = [pcr_event(0, 8, b"boot"), pcr_event(7, 0x80000001, b"x" * 40), pcr_event(4, 13, b"")]
    log1 = b"".join(events)
    seeds.append(u8(2) + u32(len(events[0]) + len(events[1])) + log1)
    seeds.append(u8(2) + u32(0xffffffff) + log1)
    # Format 2, raw: Spec ID event, two crypto-agile events.
    first = pcr_event(0, 3, spec_id_data(algs))
    e1 = pcr_event2(0, 8, algs, b"data")
    e2 = pcr_event2(7, 13, algs, b"more data")
    log2 = first + e1 + e2
    seeds.append(u8(3) + u32(len(first) + len(e1)) + log2)
    seeds.append(u8(1 | 8) + u32(len(first)) + log2)
    seeds.append(u8(1 | 16) + u32(len(first)) + log2)
    seeds.append(u8(1 | 32 | 2) + u32(len(first)) + log2)
    # Structured: a Spec ID event's algorithms, final events, raw rest.
    spec = u8(len(algs)) + b"".join(u16(a) + u8(s) for a, s in algs)
    finals = u8(3)
    for pcr, type_, choice, data in ((0, 8, 0, b"f1"), (1, 13, 1, b"f2"), (2, 6, 0, b"f3" * 10)):
        finals += u32(pcr) + u32(type_) + u8(choice) + u8(len(data)) + data
    for count in (3, 1, 0xffffffff, 1 << 40):
        seeds.append(u8(1 | 4) + u32(0) + spec + finals + u64(count) + e1 + e2)
    seeds.append(u8(1 | 4) + u32(len(first)) + spec + finals + u64(2) + e1)
    return seeds


# ---------------------------------------------------------------- file loading

def files_input(flags, options, files, paths=(), media=(0, 0, 0, 0, 0, 0, 0), fault=(0, 0, 0)):
    b = u8(flags) + u8(fault[0]) + u8(fault[1]) + u8(fault[2])
    probe, probe_status, probe_size, load_status, loaded_set, loaded_size, media_bytes = media
    b += u8(probe) + u8(probe_status) + u64(probe_size) + u8(load_status) + u8(loaded_set) + u64(loaded_size)
    b += u16(media_bytes)
    b += u8(len(files))
    for where, name, size, reported, chunk, zero_read in files:
        b += u8(where) + u8(len(name)) + utf16(name) + u16(size)
        b += (u8(1) + u64(reported)) if reported is not None else (u8(0) + u64(0))
        b += u16(chunk) + u8(zero_read)
    b += u8(len(paths))
    for text, nodes in paths:
        b += u8(len(text)) + utf16(text) + u8(len(nodes))
        for type_, subtype, payload, short in nodes:
            b += u8(type_) + u8(subtype) + u8(len(payload)) + payload + u8(short)
    return b + utf16(options)


def files_seeds():
    two = [(0, "a", 100, None, 0, 0), (0, "b", 3000, None, 0, 0)]
    disk_node = (1, 4, bytes(range(1, 17)), 0)
    seeds = [
        files_input(0, "initrd=a initrd=b", two),
        files_input(16, "dtb=a dtb=//b", two),
        files_input(0, "initrd=a", [(0, "a", 5000, None, 700, 0)]),
        files_input(0, "initrd=a", [(0, "a", 5000, None, 0, 2)]),
        files_input(0, "initrd=a initrd=b", [(0, "a", 10, 1 << 33, 0, 0), (0, "b", 10, 0xfffff000, 0, 0)]),
        files_input(2, "initrd=a", two, media=(0, 0, 0, 0, 0, 0, 9000)),
        files_input(2, "initrd=a", two, media=(1, 0, 0, 0, 0, 0, 100)),
        files_input(2, "initrd=a", two, media=(2, 0, 0xfffff001, 0x80 | 3, 1, 50, 100)),
        files_input(2 | 64, "initrd=a", two, media=(0, 0, 0, 0, 0, 0, 100)),
        files_input(8, "initrd=a", two),
        files_input(32, "initrd=a", two),
        files_input(0, "initrd=a", two, fault=(1, 0, 5)),
        files_input(0, "initrd=b", two, fault=(2, 0x80 | 2, 3)),
    ]
    file_node = (4, 4, utf16("\\dir/x") + b"\0\0", 0)
    disk_files = [(1, "dir\\x", 600, None, 0, 0), (0, "disk1:x", 30, None, 0, 0)]
    seeds += [
        files_input(1 | 4, "initrd=disk1:x", disk_files, paths=[("disk1:x", [disk_node, file_node])]),
        files_input(1 | 4, "initrd=disk1:x", disk_files, paths=[("disk1:x", [disk_node])]),
        files_input(1 | 4, "initrd=disk1:x", disk_files, paths=[("disk1:x", [disk_node, (4, 4, b"", 0x82)])]),
        files_input(1 | 4 | 128, "initrd=disk1:x", disk_files, paths=[("disk1:x", [disk_node, file_node])]),
        files_input(1 | 4 | 32, "initrd=disk1:x", disk_files, paths=[("disk1:x", [disk_node, file_node])]),
        files_input(1 | 4, "initrd=disk1:x", disk_files, paths=[("disk1:x", [disk_node, (4, 4, b"q\0" * 120, 0)])],
                    fault=(1, 0x80 | 0, 1)),
    ]
    return seeds


# ---------------------------------------------------------------- graphics

def gop(console, modes, current=0, max_mode=0, fb=0x40000000):
    b = u8(console) + u64(fb) + u8(current) + u8(max_mode) + u8(len(modes))
    for w, h, fmt, masks, stride, answer, fail in modes:
        b += u32(w) + u32(h) + u32(fmt) + b"".join(u32(m) for m in masks) + u32(stride)
        b += u8(answer) + u8(fail)
    return b


def graphics_input(text, flags, outputs):
    return u8(len(text)) + text.encode() + u8(flags) + u8(len(outputs)) + b"".join(outputs)


def graphics_seeds():
    z = (0, 0, 0, 0)
    rgb565 = (0xf800, 0x07e0, 0x001f, 0)
    modes = [(1024, 768, 0, z, 0, 0, 0), (1280, 1024, 3, z, 0, 0, 0), (1280, 1024, 1, z, 1300, 0, 0),
             (800, 600, 2, rgb565, 0, 20, 0), (640, 480, 2, rgb565, 0, 0, 1), (320, 200, 4, z, 0, 0, 0)]
    seeds = []
    for text in ("", "auto", "list", "mode=2", "mode=7", "1280x1024-32", "800x600-16", "640x480-rgb,auto",
                 "1024x768-bgr,list"):
        seeds.append(graphics_input(text, 0, [gop(1, modes)]))
    seeds.append(graphics_input("auto", 0, [gop(0, modes[:2], 1), gop(1, modes, 3)]))
    seeds.append(graphics_input("auto", 2, [gop(0, modes), gop(1, modes)]))
    seeds.append(graphics_input("list", 4, [gop(1, modes, 9, 12, 1 << 33)]))
    seeds.append(graphics_input("mode=1", 1, [gop(1, modes)]))
    return seeds


SEEDERS = {
    "cmdline": cmdline_seeds,
    "eventlog": eventlog_seeds,
    "files": files_seeds,
    "graphics": graphics_seeds,
}


def write_seeds(kind, out):
    seeds = SEEDERS[kind]()
    for s in seeds:
        with open(os.path.join(out, hashlib.sha1(s).hexdigest()), "wb") as f:
            f.write(s)
    return len(seeds)
