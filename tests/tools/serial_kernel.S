// A kernel of the tool tests' own: writes MESSAGE to the PL011 UART of
// QEMU's virt board, SEMIHOSTING_MESSAGE (if defined) to the semihosting
// output, then either ends QEMU through semihosting (EXIT_QEMU) or waits
// forever. Raw A32 code, position independent, entered at byte 0.
        .syntax unified
        .arm
        .section .text
        .global _start
_start:
        adr     r1, message
        ldr     r2, =0x09000000         // virt UART data register
1:      ldrb    r0, [r1], #1
        cmp     r0, #0
        strne   r0, [r2]
        bne     1b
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
        .ltorg
message:
        .asciz  MESSAGE
#ifdef SEMIHOSTING_MESSAGE
semihosting_message:
        .asciz  SEMIHOSTING_MESSAGE
#endif
