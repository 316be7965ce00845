/* Test kernel: linked at 0, run wherever it was put (PC-relative only). */
ENTRY(ktest_entry)

SECTIONS
{
    . = 0;
    .text : {
        KEEP(*(.text.entry))
        *(.text .text.*)
    }
    .rodata : ALIGN(4) { *(.rodata .rodata.*) }
    .got : ALIGN(4) { *(.got.plt) *(.got) }
    .filler : ALIGN(4) { KEEP(*(.filler)) }
    .trailer : ALIGN(4) { KEEP(*(.trailer)) }
    kernel_end = .;

    /* No writable data: the checksum covers every byte, so nothing may change. */
    .data : { *(.data .data.*) }
    .bss : { *(.bss .bss.* COMMON) }
    ASSERT(SIZEOF(.data) == 0 && SIZEOF(.bss) == 0, "test kernel must not have writable data")

    /DISCARD/ : { *(.ARM.exidx*) *(.ARM.extab*) *(.init_array*) *(.fini_array*) }
}
