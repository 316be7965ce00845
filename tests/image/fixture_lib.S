// Stand-in for the image libraries in the layout tests: the symbols the
// image needs, nothing that runs. Switches:
//   RODATA_PAD=N   N bytes of byte-aligned read-only data after the
//                  extension table, which moves the payload (and so
//                  payload_size_word) to any alignment
//   EXTRA_GOT      a global-offset-table slot for a symbol the image must not have
//   BIG_DATA       more initialised data than the 0x200-byte data page holds
//   UNDEFINED      a call to a routine that nothing defines
//   ODD_BSS        a BSS size that is not a multiple of 8

        .arm
        .syntax unified

        .section .text.boot_start, "ax", %progbits
        .global boot_start
boot_start:
        b       relocation_restart

        .section .text.boot_restart, "ax", %progbits
        .global relocation_restart
relocation_restart:
        b       .

        .section .text.boot_tail, "ax", %progbits
        .global fix_got_and_zero_bss
fix_got_and_zero_bss:
        b       .

        .text
        .global firmware_entry, halt_with_message
firmware_entry:
        mov     r0, #0x80000000
        orr     r0, r0, #3
        mov     pc, lr
halt_with_message:
#ifdef UNDEFINED
        bl      fixture_missing_routine
#endif
        b       .
got_references:
        .word   payload_end(GOT), heap_cursor(GOT), payload_start(GOT), heap_live_count(GOT)
        .word   crc32_lookup(GOT), heap_limit(GOT), halt_with_message(GOT), decomp_output_base(GOT)
        .word   boot_machine_type(GOT), heap_base(GOT)
#ifdef EXTRA_GOT
        .word   fixture_extra_word(GOT)
#endif

#if RODATA_PAD > 0
        .section .rodata.fixture_pad, "a", %progbits
        .balign 1
        .fill   RODATA_PAD, 1, 0x5a
#endif

        .data
        .global fixture_extra_word
fixture_extra_word:
        .word   1
#ifdef BIG_DATA
        .fill   0x200, 1, 0xa5
#endif

        .bss
        .balign 4
        .global heap_limit, heap_base, decomp_output_base, boot_machine_type
        .global crc32_lookup, heap_live_count, heap_cursor
heap_limit:             .space 4
heap_base:              .space 4
decomp_output_base:     .space 4
boot_machine_type:      .space 4
crc32_lookup:           .space 1024
heap_live_count:        .space 4
heap_cursor:            .space 4
#ifdef ODD_BSS
                        .space 4
#endif
