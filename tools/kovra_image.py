"""Checking a linked boot image (used by tools/mkimage).

The image is linked at 0, so file offset, link address and PE relative
address are one number. check_image() takes the flat file, the ELF it was
made from, the .xz stream and the figures mkimage put in, and returns the
list of broken layout rules (empty when the image is sound). `elf` is a
kovra_elf.Elf.
"""

import struct

import kovra_elf

HEADER_PAGE_SIZE = 0x1000
TEXT_START = 0x1000
DATA_FILE_SIZE = 0x200
PE_FILE_ALIGNMENT = 0x200
STARTUP_STACK_SIZE = 0x1000
DECOMP_HEAP_SIZE = 0x10000
KERNEL_LOAD_OFFSET = 0x8000

MZ_INSTRUCTION = 0xE2255A4D      # eor r5, r5, #0x4d000: bytes "MZ" 25 e2
A32_MOV_R0_R0 = 0xE1A00000
A32_HINT_NOP = 0xE320F000
BOOT_IMAGE_MAGIC = 0x016F2818
BYTE_ORDER_PROBE = 0x04030201
EXT_TABLE_MARKER = 0x45454545
PE_HEADER_OFFSET = 0x40
EXT_TABLE_MAGIC = b"KQSZ"
EXT_ENTRY_WORDS = 6

PE_MACHINE_ARM_MIXED = 0x01C2
PE_SUBSYSTEM_EFI_APPLICATION = 10

# Symbols whose link addresses the global offset table may hold.
GOT_SYMBOLS = (
    "payload_end", "heap_cursor", "payload_start", "heap_live_count",
    "crc32_lookup", "heap_limit", "halt_with_message", "decomp_output_base",
    "boot_machine_type", "heap_base",
)
# The device-tree library reads the stack guard through a slot of its own.
GOT_SYMBOLS_FDT = ("__stack_chk_guard",)

# Fixed fields of the header page: (offset, struct format, value, name).
FIXED_HEADER_FIELDS = (
    (0x00, "<I", MZ_INSTRUCTION, "entry instruction 1 (MZ)"),
    (0x04, "<I", MZ_INSTRUCTION, "entry instruction 2 (MZ)"),
) + tuple(
    (0x08 + 4 * i, "<I", A32_MOV_R0_R0, "no-op %d" % (i + 1)) for i in range(6)
) + (
    (0x24, "<I", BOOT_IMAGE_MAGIC, "boot-image magic"),
    (0x28, "<I", 0, "image start address"),
    (0x30, "4s", b"\x01\x02\x03\x04", "byte-order probe"),
    (0x34, "<I", EXT_TABLE_MARKER, "extension-table marker"),
    (0x3C, "<I", PE_HEADER_OFFSET, "PE header offset"),
    (0x40, "4s", b"PE\0\0", "PE signature"),
    (0x44, "<H", PE_MACHINE_ARM_MIXED, "COFF Machine"),
    (0x46, "<H", 2, "COFF NumberOfSections"),
    (0x48, "<I", 0, "COFF TimeDateStamp"),
    (0x4C, "<I", 0, "COFF PointerToSymbolTable"),
    (0x50, "<I", 0, "COFF NumberOfSymbols"),
    (0x54, "<H", 0x90, "COFF SizeOfOptionalHeader"),
    (0x56, "<H", 0x0306, "COFF Characteristics"),
    (0x58, "<H", 0x010B, "PE32 Magic"),
    (0x5A, "<BB", (2, 20), "linker version"),
    (0x64, "<I", 0, "SizeOfUninitializedData"),
    (0x6C, "<I", TEXT_START, "BaseOfCode"),
    (0x74, "<I", 0, "ImageBase"),
    (0x78, "<I", 0x1000, "SectionAlignment"),
    (0x7C, "<I", PE_FILE_ALIGNMENT, "FileAlignment"),
    (0x80, "<HH", (0, 0), "operating-system version"),
    (0x84, "<HH", (3, 0), "image version"),
    (0x88, "<HH", (0, 0), "subsystem version"),
    (0x8C, "<I", 0, "Win32VersionValue"),
    (0x94, "<I", TEXT_START, "SizeOfHeaders"),
    (0x98, "<I", 0, "CheckSum"),
    (0x9C, "<H", PE_SUBSYSTEM_EFI_APPLICATION, "Subsystem"),
    (0x9E, "<H", 0, "DllCharacteristics"),
    (0xA0, "16s", bytes(16), "stack and heap sizes"),
    (0xB0, "<I", 0, "LoaderFlags"),
    (0xB4, "<I", 6, "NumberOfRvaAndSizes"),
    (0xB8, "48s", bytes(48), "data directories"),
    (0xE8, "8s", b".text\0\0\0", ".text section name"),
    (0xF4, "<I", TEXT_START, ".text VirtualAddress"),
    (0xFC, "<I", TEXT_START, ".text PointerToRawData"),
    (0x100, "12s", bytes(12), ".text relocations and line numbers"),
    (0x10C, "<I", 0x60000020, ".text Characteristics"),
    (0x110, "8s", b".data\0\0\0", ".data section name"),
    (0x120, "<I", DATA_FILE_SIZE, ".data SizeOfRawData"),
    (0x128, "12s", bytes(12), ".data relocations and line numbers"),
    (0x134, "<I", 0xC0000040, ".data Characteristics"),
    (0x138, "<II", (A32_HINT_NOP, A32_HINT_NOP), "NOPs at 0x138"),
)


def align_up(value, alignment):
    return (value + alignment - 1) & ~(alignment - 1)


def check_image(image, elf, stream, kernel_size, bss_size, with_fdt):
    """Returns the broken rules as a list of one-line messages."""
    problems = []

    def need(condition, message):
        if not condition:
            problems.append(message)
        return condition

    needed = ("boot_start", "firmware_entry", "image_extension_table", "payload_start",
              "payload_size_word", "payload_end", "__text_start", "__text_end",
              "__rodata_start", "__data_start", "__got_start", "__got_end", "__loaded_end",
              "__bss_start", "__bss_end", "__stack_top", "__heap_end")
    missing = [n for n in needed if n not in elf.symbols]
    if missing:
        return ["symbols missing from the ELF: " + ", ".join(missing)]
    sym = elf.symbols
    file_size = len(image)
    if not need(file_size >= HEADER_PAGE_SIZE + DATA_FILE_SIZE, "file too short (%d bytes)" % file_size):
        return problems
    word = lambda at: struct.unpack_from("<I", image, at)[0]

    # Header page.
    for offset, fmt, value, name in FIXED_HEADER_FIELDS:
        got = struct.unpack_from(fmt, image, offset)
        got = got[0] if len(got) == 1 else got
        need(got == value, "header 0x%02x (%s) is %r, expected %r" % (offset, name, got, value))
    target = kovra_elf.a32_branch_target(word(0x20), 0x20)
    need(target == TEXT_START, "word 0x20 (0x%08x) is no branch to 0x1000" % word(0x20))
    need(word(0x2C) == file_size, "header 0x2c = 0x%x, file size 0x%x" % (word(0x2C), file_size))
    need(word(0x38) == sym["image_extension_table"],
         "header 0x38 = 0x%x, image_extension_table at 0x%x" % (word(0x38), sym["image_extension_table"]))
    need(image[0x140:HEADER_PAGE_SIZE] == bytes(HEADER_PAGE_SIZE - 0x140), "header page not zero from 0x140")

    # .text: start-up code, read-only data, payload.
    text_start, text_end = sym["__text_start"], sym["__text_end"]
    need(text_start == TEXT_START, ".text starts at 0x%x" % text_start)
    need(sym["boot_start"] == TEXT_START, "boot_start at 0x%x, not 0x1000" % sym["boot_start"])
    need(text_end % 0x1000 == 0, ".text ends at 0x%x, not on a 4 KiB boundary" % text_end)
    need(sym["firmware_entry"] % 4 == 0 and text_start <= sym["firmware_entry"] < text_end,
         "firmware_entry at 0x%x is no A32 routine in .text" % sym["firmware_entry"])

    table = sym["image_extension_table"]
    need(table == sym["__rodata_start"],
         "image_extension_table (0x%x) is not the first read-only item (0x%x)" % (table, sym["__rodata_start"]))
    if need(table % 4 == 0 and table + 28 <= file_size, "image_extension_table at 0x%x misplaced" % table):
        entry = struct.unpack_from("<I4s5I", image, table)
        expected = (EXT_ENTRY_WORDS, EXT_TABLE_MAGIC, sym["payload_size_word"], bss_size,
                    KERNEL_LOAD_OFFSET, DECOMP_HEAP_SIZE, 0)
        need(entry == expected, "extension table is %r, expected %r" % (entry, expected))

    start, size_word, end = sym["payload_start"], sym["payload_size_word"], sym["payload_end"]
    need(image[start:start + len(stream)] == stream, "payload at 0x%x is not the .xz stream" % start)
    need(size_word == start + len(stream),
         "payload_size_word at 0x%x, stream ends at 0x%x" % (size_word, start + len(stream)))
    size_bytes = image[size_word:size_word + 4]
    unpacked = size_bytes[0] | size_bytes[1] << 8 | size_bytes[2] << 16 | size_bytes[3] << 24 \
        if len(size_bytes) == 4 else None
    need(unpacked == kernel_size, "payload_size_word holds %r, kernel size %d" % (unpacked, kernel_size))
    need(end == size_word + 4, "payload_end at 0x%x, size word at 0x%x" % (end, size_word))
    need(end <= text_end and image[end:text_end] == bytes(text_end - end),
         ".text not zero-filled from the payload end 0x%x to 0x%x" % (end, text_end))

    # .data page and the global offset table.
    data_start, loaded_end = sym["__data_start"], sym["__loaded_end"]
    need(data_start == text_end, ".data at 0x%x, .text ends at 0x%x" % (data_start, text_end))
    need(sym["__got_start"] == data_start, "GOT at 0x%x, not at the .data start" % sym["__got_start"])
    need(loaded_end - data_start == DATA_FILE_SIZE,
         ".data file part is 0x%x bytes, not 0x200" % (loaded_end - data_start))
    need(loaded_end == file_size, "file is 0x%x bytes, loaded bytes end at 0x%x" % (file_size, loaded_end))
    allowed = GOT_SYMBOLS + (GOT_SYMBOLS_FDT if with_fdt else ())
    by_address = {}
    for name in allowed:
        if name in sym:
            by_address.setdefault(sym[name], name)
    got_start, got_end = sym["__got_start"], sym["__got_end"]
    seen = set()
    if need((got_end - got_start) % 4 == 0 and got_start <= got_end <= min(loaded_end, file_size),
            "GOT [0x%x, 0x%x) not inside the file's .data" % (got_start, got_end)):
        for slot in range(got_start, got_end, 4):
            value = word(slot)
            name = by_address.get(value)
            if need(name is not None, "GOT slot at 0x%x holds 0x%x (%s), no expected symbol"
                    % (slot, value, elf.names_at(value))):
                need(name not in seen, "GOT holds %s twice" % name)
                seen.add(name)

    # Run-time areas after the file.
    bss_start, bss_end = sym["__bss_start"], sym["__bss_end"]
    need(bss_start == loaded_end, "BSS at 0x%x, not at the end of the file 0x%x" % (bss_start, loaded_end))
    need(bss_end >= bss_start, "BSS ends before it starts")
    need(sym["__stack_top"] == align_up(bss_end + STARTUP_STACK_SIZE, 8),
         "stack top is not BSS end + 0x1000, 8-byte aligned")
    need(sym["__heap_end"] == sym["__stack_top"] + DECOMP_HEAP_SIZE, "heap end is not stack top + 0x10000")
    loadable = sorted(s["name"] for s in elf.allocated_sections())
    need(loadable == [".bss", ".data", ".head", ".text"], "unexpected allocated sections %s" % loadable)
    bss = elf.section(".bss")
    need(bss is not None and bss["type"] == kovra_elf.SHT_NOBITS, ".bss takes file space")

    # Link-dependent PE figures.
    data_virtual = align_up(sym["__heap_end"] - data_start, PE_FILE_ALIGNMENT)
    for offset, value, name in (
        (0x5C, text_end - text_start, "SizeOfCode"),
        (0x60, data_virtual, "SizeOfInitializedData"),
        (0x68, sym["firmware_entry"], "AddressOfEntryPoint"),
        (0x70, data_start, "BaseOfData"),
        (0x90, data_start + data_virtual, "SizeOfImage"),
        (0xF0, text_end - text_start, ".text VirtualSize"),
        (0xF8, text_end - text_start, ".text SizeOfRawData"),
        (0x118, data_virtual, ".data VirtualSize"),
        (0x11C, data_start, ".data VirtualAddress"),
        (0x124, data_start, ".data PointerToRawData"),
    ):
        need(word(offset) == value, "PE %s (0x%x) is 0x%x, expected 0x%x" % (name, offset, word(offset), value))

    problems += check_pe(image, sym)
    return problems


def check_pe(image, sym):
    """The PE headers as a PE reader sees them."""
    import pefile

    problems = []
    try:
        pe = pefile.PE(data=bytes(image), fast_load=True)
    except pefile.PEFormatError as err:
        return ["PE reader rejects the image: %s" % err]
    fh, oh = pe.FILE_HEADER, pe.OPTIONAL_HEADER
    checks = [
        (fh.Machine == PE_MACHINE_ARM_MIXED, "machine 0x%x" % fh.Machine),
        (oh.Subsystem == PE_SUBSYSTEM_EFI_APPLICATION, "subsystem %d" % oh.Subsystem),
        (len(pe.sections) == 2, "%d sections" % len(pe.sections)),
        (all(d.VirtualAddress == 0 and d.Size == 0 for d in oh.DATA_DIRECTORY), "a data directory is set"),
        (all(s.PointerToRawData == s.VirtualAddress for s in pe.sections), "PointerToRawData != VirtualAddress"),
        (all(s.PointerToRawData + s.SizeOfRawData <= len(image) for s in pe.sections), "section past end of file"),
        (len(pe.sections) > 0 and oh.SizeOfHeaders == pe.sections[0].VirtualAddress,
         "SizeOfHeaders 0x%x is not the .text RVA" % oh.SizeOfHeaders),
        (oh.SizeOfImage >= sym["__heap_end"],
         "SizeOfImage 0x%x does not cover the heap end 0x%x" % (oh.SizeOfImage, sym["__heap_end"])),
        (oh.AddressOfEntryPoint == sym["firmware_entry"],
         "entry point 0x%x, firmware_entry at 0x%x" % (oh.AddressOfEntryPoint, sym["firmware_entry"])),
    ]
    problems += ["PE reader: " + message for ok, message in checks if not ok]
    return problems


EXT_TABLE_ENTRIES_READ = 64     # more entries than any image carries


def size_word_offset(path):
    """Offset of payload_size_word as the image at `path` records it (the
    boot-image magic at 0x24, the extension-table marker and offset, a KQSZ
    entry in the table), or None when the file is no such image."""
    try:
        with open(path, "rb") as f:
            head = f.read(0x3C)
            if len(head) < 0x3C:
                return None
            magic, = struct.unpack_from("<I", head, 0x24)
            marker, table = struct.unpack_from("<II", head, 0x34)
            if magic != BOOT_IMAGE_MAGIC or marker != EXT_TABLE_MARKER or table % 4:
                return None
            f.seek(table)
            for _ in range(EXT_TABLE_ENTRIES_READ):
                entry = f.read(12)
                if len(entry) < 4:
                    return None
                count, = struct.unpack_from("<I", entry, 0)
                if count < 2 or len(entry) < 8:
                    return None        # the end of the table, or no table
                if entry[4:8] == EXT_TABLE_MAGIC and count >= 3 and len(entry) == 12:
                    return struct.unpack_from("<I", entry, 8)[0]
                table += 4 * count
                f.seek(table)
    except OSError:
        return None
    return None


def unpacked_size(path):
    """The kernel size the image at `path` carries (its payload_size_word),
    or None when the file is no such image."""
    at = size_word_offset(path)
    if at is None:
        return None
    with open(path, "rb") as f:
        f.seek(at)
        word = f.read(4)
    return struct.unpack("<I", word)[0] if len(word) == 4 else None


# The image's copy of itself starts this far past the unpacked kernel (then
# rounded down to 256 bytes).
RELOC_CLEARANCE = 0x900


def self_copy_span(sym, kernel_size):
    """Where the image copies itself, from the RAM start, when it lies where
    the kernel goes: (start, end), or None without the symbols. The copy
    starts at relocation_restart's 32-byte boundary (up to 31 bytes further
    down once loaded) and runs with BSS, stack and heap."""
    if "relocation_restart" not in sym or "__heap_end" not in sym:
        return None
    start = (KERNEL_LOAD_OFFSET + kernel_size + RELOC_CLEARANCE) & ~0xFF
    return start, start + sym["__heap_end"] - (sym["relocation_restart"] & ~0x1F) + 0x1F
