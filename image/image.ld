/*
 * Link description of the boot image. Linked at address 0: file offset, link
 * address and PE relative address are the same number for every byte.
 *
 *   0x0000  header page (header.S)
 *   0x1000  .text: start-up path, other code, read-only data (extension
 *           table first), payload and its size word, zero fill to 4 KiB
 *   .data   global offset table, initialised data; 0x200 bytes in the file
 *   then, at run time only: BSS, start-up stack, decompressor heap
 *
 * tools/mkimage links with this script and checks the result.
 */

OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(image_entry_stub)
/* Part of every image, whether or not the stub's code refers to it yet. */
EXTERN(uefi_handoff_entry)

STARTUP_STACK_SIZE = 0x1000;
DECOMP_HEAP_SIZE = 0x10000;
DATA_FILE_SIZE = 0x200;

PHDRS
{
    image_code PT_LOAD FLAGS(5);
    image_data PT_LOAD FLAGS(6);
}

SECTIONS
{
    .head 0 :
    {
        KEEP(*(.head))
    } :image_code
    ASSERT(SIZEOF(.head) == 0x1000, "header page must be exactly 0x1000 bytes")

    .text 0x1000 :
    {
        __text_start = .;
        KEEP(*(.text.boot_start))
        KEEP(*(SORT_BY_NAME(.text.boot_restart*)))
        /* The stretch that runs while caches go off, the UEFI hand-off
         * entry last: that entry cleans it as one range. */
        __boot_tail_start = .;
        KEEP(*(SORT_BY_NAME(.text.boot_tail*)))
        __boot_tail_end = .;
        *(.text .text.*)
        *(.glue_7 .glue_7t .vfp11_veneer .v4_bx .iplt)

        . = ALIGN(4);
        __rodata_start = .;
        KEEP(*(.rodata.image_extension_table))
        *(.rodata .rodata.*)

        KEEP(*(.payload))

        . = ALIGN(0x1000);
        __text_end = .;
    } :image_code
    ASSERT(boot_start == 0x1000, "boot_start must be the first byte of .text")
    ASSERT(image_extension_table == __rodata_start,
           "image_extension_table must be the first item of the read-only data")
    ASSERT(payload_end == payload_size_word + 4, "payload_size_word must be 4 bytes")
    /* Images without the UEFI hand-off (the stand-in libraries of the image
     * tests) skip these two. */
    ASSERT((DEFINED(uefi_handoff_end) ? uefi_handoff_end : __boot_tail_end) == __boot_tail_end,
           "uefi_handoff_entry must close the stretch that runs while caches go off")
    ASSERT((DEFINED(uefi_handoff_end) ? cpu_cache_dispatch : __boot_tail_start) == __boot_tail_start,
           "the cache dispatcher must open the stretch that runs while caches go off")

    .data :
    {
        __data_start = .;
        __got_start = .;
        *(.got)
        __got_end = .;
        /* The three reserved words of .got.plt (where the linker puts
         * _GLOBAL_OFFSET_TABLE_) are no slots: nothing reads them and the
         * start-up's fix-up leaves them alone. */
        *(.got.plt .igot.plt)
        *(.data .data.*)
        __data_used_end = .;
        . = MAX(., __data_start + DATA_FILE_SIZE);
        __loaded_end = .;
    } :image_data
    ASSERT(__data_used_end - __data_start <= DATA_FILE_SIZE, ".data does not fit its 0x200-byte file part")

    .bss __loaded_end (NOLOAD) :
    {
        __bss_start = .;
        *(.bss .bss.* COMMON)
        __bss_end = .;
    } :image_data
    ASSERT(__bss_start == __loaded_end, "BSS must start at the end of the file")

    /* The stack pointer must start 8-byte aligned, whatever BSS holds. */
    __stack_top = ALIGN(__bss_end + STARTUP_STACK_SIZE, 8);
    __heap_end = __stack_top + DECOMP_HEAP_SIZE;

    /* PE/COFF figures that header.S takes from here. */
    __pe_text_size = __text_end - __text_start;
    __pe_data_file_size = __loaded_end - __data_start;
    __pe_data_virtual_size = ALIGN(__heap_end - __data_start, 0x200);
    __pe_image_size = __data_start + __pe_data_virtual_size;

    /* Not part of any image; an empty .rel.dyn vanishes. */
    .rel.dyn : { *(.rel.dyn .rel.iplt .rel.got) }
    ASSERT(SIZEOF(.rel.dyn) == 0, "the image must need no relocation records")

    /DISCARD/ :
    {
        *(.ARM.exidx .ARM.exidx.* .ARM.extab .ARM.extab.*)
        *(.comment .note .note.*)
        *(.interp .dynamic .dynsym .dynstr .hash .gnu.hash)
    }

    /* Kept in the ELF only (no SHF_ALLOC): never part of the image file. */
    .ARM.attributes 0 : { KEEP(*(.ARM.attributes)) }
    .debug_info 0 : { *(.debug_info) }
    .debug_abbrev 0 : { *(.debug_abbrev) }
    .debug_line 0 : { *(.debug_line) }
    .debug_line_str 0 : { *(.debug_line_str) }
    .debug_str 0 : { *(.debug_str) }
    .debug_str_offsets 0 : { *(.debug_str_offsets) }
    .debug_aranges 0 : { *(.debug_aranges) }
    .debug_ranges 0 : { *(.debug_ranges) }
    .debug_rnglists 0 : { *(.debug_rnglists) }
    .debug_loc 0 : { *(.debug_loc) }
    .debug_loclists 0 : { *(.debug_loclists) }
    .debug_addr 0 : { *(.debug_addr) }
    .debug_frame 0 : { *(.debug_frame) }
    .debug_macro 0 : { *(.debug_macro) }
}
