// Entry of the test kernel. Entered like a kernel: A32, MMU off, r0-r2 from
// whoever started it, in Supervisor or HYP mode, at any 4-byte aligned
// address. Nothing here is linked absolutely: everything is PC-relative.

#define MODE_MASK   0x1f
#define MODE_HYP    0x1a
#define STACK_GAP   0x4000      // stack top this far past the kernel's last byte

    .syntax unified
    .arm

    .section .text.entry, "ax", %progbits
    .global ktest_entry
    .type ktest_entry, %function
ktest_entry:
    mrs     r3, cpsr                    // entry status, before anything changes it
    adr     r6, ktest_entry             // load address: where this instruction sits
    mrc     p15, 0, r4, c1, c0, 0       // SCTLR
    mov     r5, #0
    and     r7, r3, #MODE_MASK
    cmp     r7, #MODE_HYP
    mrceq   p15, 4, r5, c1, c0, 0       // HSCTLR, only readable in HYP mode
    ldr     r7, kernel_size
    add     sp, r6, r7
    add     sp, sp, #STACK_GAP
    bic     sp, sp, #7
    // struct entry_state { r0, r1, r2, cpsr, sctlr, hsctlr, load, size }
    stmfd   sp!, {r0-r7}
    mov     r0, sp
    bl      ktest_main
1:  b       1b
    .size ktest_entry, . - ktest_entry

kernel_size:
    .word   kernel_end - ktest_entry

// uint32_t semihost_call(uint32_t op, uint32_t arg): one semihosting request.
// SVC 0x123456 is honoured in Supervisor and in HYP mode alike.
    .section .text.semihost_call, "ax", %progbits
    .global semihost_call
    .type semihost_call, %function
semihost_call:
    stmfd   sp!, {lr}
    svc     0x123456
    ldmfd   sp!, {pc}
    .size semihost_call, . - semihost_call
