// A kernel of the tool tests' own: writes MESSAGE to the PL011 UART of
// QEMU's virt board, with PRINT_BOOTARGS also the /chosen "bootargs" of the
// device tree at r2 ("bootargs=[TEXT]", or "bootargs: none" when r2 holds
// no tree or the tree no such property), SEMIHOSTING_MESSAGE (if defined) to
// the semihosting output, then either ends QEMU through semihosting
// (EXIT_QEMU) or waits forever. Raw A32 code, position independent, entered
// at byte 0 (directly or by the image on either road), no stack.
        .syntax unified
        .arm
        .section .text
        .global _start
_start:
        mov     r8, r2                  // boot parameters
        ldr     r2, =0x09000000         // virt UART data register
        adr     r1, message
        bl      put_string
#ifdef PRINT_BOOTARGS
        mov     r0, r8
        bl      find_bootargs
        cmp     r0, #0
        adreq   r1, no_bootargs
        beq     1f
        mov     r9, r0
        adr     r1, bootargs_open
        bl      put_string
        mov     r1, r9
        bl      put_string
        adr     r1, bootargs_close
1:      bl      put_string
#endif
#ifdef SEMIHOSTING_MESSAGE
        mov     r0, #0x04               // SYS_WRITE0
        adr     r1, semihosting_message
        svc     0x123456
#endif
#ifdef EXIT_QEMU
        mov     r0, #0x18               // SYS_EXIT
        ldr     r1, =0x20026            // ADP_Stopped_ApplicationExit
        svc     0x123456
#endif
2:      wfi
        b       2b

// Writes the NUL-terminated string at r1 to the UART at r2 (uses r0).
put_string:
        ldrb    r0, [r1], #1
        cmp     r0, #0
        strne   r0, [r2]
        bne     put_string
        bx      lr

#ifdef PRINT_BOOTARGS
// r0 = the value of the "bootargs" property of /chosen in the flattened
// device tree at r0, or 0 (no tree there, or no such property).
// Uses r1, r3-r7, r9-r11.
find_bootargs:
        ldr     r3, [r0]
        rev     r3, r3
        ldr     r4, =0xd00dfeed
        cmp     r3, r4
        movne   r0, #0
        bxne    lr
        ldr     r3, [r0, #8]
        rev     r3, r3
        add     r5, r0, r3              // structure block
        ldr     r3, [r0, #12]
        rev     r3, r3
        add     r6, r0, r3              // strings block
        mov     r7, #0                  // node depth (the root node is 1)
        mov     r9, #0                  // 1 inside /chosen
next_token:
        ldr     r3, [r5], #4
        rev     r3, r3
        cmp     r3, #1                  // FDT_BEGIN_NODE
        beq     begin_node
        cmp     r3, #2                  // FDT_END_NODE
        beq     end_node
        cmp     r3, #3                  // FDT_PROP
        beq     property
        cmp     r3, #4                  // FDT_NOP
        beq     next_token
        mov     r0, #0                  // FDT_END, or not a token
        bx      lr
begin_node:
        add     r7, r7, #1
        cmp     r7, #2
        bne     skip_name
        adr     r4, chosen_name         // "chosen", or "chosen@..."
        mov     r10, r5
1:      ldrb    r3, [r4], #1
        ldrb    r11, [r10], #1
        cmp     r3, #0
        beq     2f
        cmp     r3, r11
        beq     1b
        b       skip_name
2:      cmp     r11, #0
        cmpne   r11, #'@'
        moveq   r9, #1
skip_name:
        ldrb    r3, [r5], #1
        cmp     r3, #0
        bne     skip_name
        add     r5, r5, #3
        bic     r5, r5, #3
        b       next_token
end_node:
        cmp     r7, #2
        moveq   r9, #0
        sub     r7, r7, #1
        b       next_token
property:
        ldr     r1, [r5], #4            // value length
        rev     r1, r1
        ldr     r4, [r5], #4            // name offset
        rev     r4, r4
        mov     r0, r5                  // the value
        add     r5, r5, r1
        add     r5, r5, #3
        bic     r5, r5, #3
        cmp     r9, #1                  // a property of /chosen itself?
        cmpeq   r7, #2
        bne     next_token
        add     r4, r6, r4
        adr     r10, bootargs_name
1:      ldrb    r3, [r4], #1
        ldrb    r11, [r10], #1
        cmp     r3, r11
        bne     next_token
        cmp     r3, #0
        bne     1b
        cmp     r1, #0                  // an empty value holds no NUL
        adreq   r0, empty_string
        bx      lr
#endif
        .ltorg
        .balign 4
message:
        .asciz  MESSAGE
#ifdef PRINT_BOOTARGS
        .balign 4
chosen_name:
        .asciz  "chosen"
        .balign 4
bootargs_name:
        .asciz  "bootargs"
        .balign 4
bootargs_open:
        .asciz  "bootargs=["
        .balign 4
bootargs_close:
        .asciz  "]\r\n"
        .balign 4
no_bootargs:
        .asciz  "bootargs: none\r\n"
empty_string:
        .byte   0
#endif
#ifdef SEMIHOSTING_MESSAGE
        .balign 4
semihosting_message:
        .asciz  SEMIHOSTING_MESSAGE
#endif
