/* HARNESS_BASE is given with --defsym. */
ENTRY(harness_entry)
SECTIONS
{
    . = HARNESS_BASE;
    .text : { KEEP(*(.text.harness_entry)) *(.text .text.*) *(.rodata .rodata.*) }
    .data : { *(.data .data.*) *(.got .got.plt) }
    .bss : { *(.bss .bss.* COMMON) }
    /DISCARD/ : { *(.ARM.exidx .ARM.exidx.*) }
}
