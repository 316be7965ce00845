/* S0_BASE is given on the link line; the parameter block sits 64 KiB above. */
ENTRY(s0_start)
SECTIONS
{
  . = S0_BASE;
  .text : { *(.text.entry) *(.text*) }
  .rodata : { *(.rodata*) }
  .data : { *(.data*) }
  .bss : { *(.bss*) *(COMMON) }
  s0_params = S0_BASE + 0x10000;
  ASSERT(. <= s0_params, "stage-0 overlaps its parameter block")
  /DISCARD/ : { *(.ARM.attributes) *(.comment) }
}
