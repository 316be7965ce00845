// Entry of the test kernel. Entered like a kernel: A32, MMU off, r0-r2 from
// whoever started it, in Supervisor or HYP mode, at any 4-byte aligned
// address. Nothing here is linked absolutely: everything is PC-relative.

#define MODE_MASK   0x1f
#define MODE_HYP    0x1a
#define STACK_GAP   0x4000      // stack top this far past the kernel's last byte
#define MIDR_ARCH_MASK  0x000f0000
#define MIDR_ARCH_CPUID 0x000f0000  // ARMv7 and later: feature registers hold the rest
#define PFR1_GENTIMER   0x000f0000
#define COUNTER_NONE    0
#define COUNTER_CNTVCT  1           // generic timer, virtual count
#define COUNTER_SYS24   2           // Versatile system controller, 24 MHz counter
#define SYS_24MHZ       0x1000005c
#define MACH_VERSATILE_PB 0x183
#define MACH_VERSATILE_AB 0x25e

    .syntax unified
    .arm

    .section .text.entry, "ax", %progbits
    .global ktest_entry
    .type ktest_entry, %function
ktest_entry:
    // A counter first, for benchmarks under a deterministic emulator clock:
    // r8:r9 = count (low, high), r10 = which counter (COUNTER_*).
    mrc     p15, 0, r8, c0, c0, 0       // MIDR
    and     r9, r8, #MIDR_ARCH_MASK
    cmp     r9, #MIDR_ARCH_CPUID
    bne     2f
    mrc     p15, 0, r9, c0, c1, 1       // ID_PFR1
    tst     r9, #PFR1_GENTIMER
    beq     3f
    .arch   armv7-a
    mrrc    p15, 1, r8, r9, c14         // CNTVCT
    .arch   armv4
    mov     r10, #COUNTER_CNTVCT
    b       4f
2:  ldr     r9, =MACH_VERSATILE_PB
    cmp     r1, r9
    ldrne   r9, =MACH_VERSATILE_AB
    cmpne   r1, r9
    bne     3f
    ldr     r8, =SYS_24MHZ
    ldr     r8, [r8]
    mov     r9, #0
    mov     r10, #COUNTER_SYS24
    b       4f
3:  mov     r8, #0
    mov     r9, #0
    mov     r10, #COUNTER_NONE
4:  mrs     r3, cpsr                    // entry status, before anything changes it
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
    // struct entry_state { r0, r1, r2, cpsr, sctlr, hsctlr, load, size,
    //                      counter_lo, counter_hi, counter_kind }
    stmfd   sp!, {r0-r10}
    mov     r0, sp
    bl      ktest_main
1:  b       1b
    .ltorg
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
