// Stage-0 loader for the emulator boots: a tiny monitor that enters a boot
// image the way a plain boot loader would, with the registers and the mode
// that the test asks for in its parameter block.
//
// Parameter block (little-endian words at s0_params, placed by the test):
//   +0x00 magic "S0PB"   +0x04 image address   +0x08 r0   +0x0c r1
//   +0x10 r2             +0x14 entry mode (0x13 Supervisor, 0x10 User, 0x1a HYP,
//                        or 0x11 FIQ, 0x12 IRQ, 0x17 Abort, 0x1b Undefined, 0x1f System)
//   +0x18 0, or the offset in the image of the UEFI hand-off entry to call
//         instead of byte 0 (r0-r2 as given: output, tree, tree size; entry
//         mode 0x13, 0x1f or 0x1a)
//   +0x1c bit 0: switch the MMU of the entry mode on first, with a flat map
//         and caches on, as firmware leaves it (Supervisor: short
//         descriptors; HYP: long descriptors, HTTBR)
//
// Entered at byte 0, the other privileged modes get IRQ and FIQ unmasked, and
// the registers r8-r12 that FIQ mode banks hold different values in the two
// banks (the common bank's r9 reads as a HYP-mode status), so an image that
// keeps values there across its mode switch loses them visibly.
//
// User-mode entry: the loader installs its own vectors and serves
// semihosting operation 0x17 (SVC 0x123456 from User mode) by returning to
// the caller in Supervisor mode; every other exception it reports and exits.
// Only the User and HYP paths use ARMv7 instructions, so the same code runs
// on ARMv5 boards for Supervisor entry.

        .syntax unified
        .arm
        .arch armv7-a
        .arch_extension virt
        .arch_extension sec

        .equ PB_MAGIC, 0x42503053
        .equ PB_IMAGE, 0x04
        .equ PB_R0, 0x08
        .equ PB_R1, 0x0c
        .equ PB_R2, 0x10
        .equ PB_MODE, 0x14
        .equ PB_HANDOFF, 0x18
        .equ PB_FLAGS, 0x1c
        .equ PB_FLAG_MMU, 1

        .equ MODE_MASK, 0x1f
        .equ MODE_USR, 0x10
        .equ MODE_SVC, 0x13
        .equ MODE_HYP, 0x1a
        .equ PSR_AIF, 0x1c0
        .equ MODE_FIQ, 0x11
        .equ MODE_IRQ, 0x12
        .equ MODE_ABT, 0x17
        .equ MODE_UND, 0x1b
        .equ MODE_SYS, 0x1f
        .equ BANK_COMMON, 0x5a5a5a1a    // mode field reads as HYP
        .equ BANK_FIQ, 0xf1f1f100

        .equ SH_WRITE0, 0x04
        .equ SH_ENTER_SVC, 0x17
        .equ SH_EXIT_EXTENDED, 0x20
        .equ SH_SVC, 0x123456
        .equ ADP_APPLICATION_EXIT, 0x20026
        .equ S0_EXIT_FAULT, 3           // exit code of every stage-0 failure

        .macro semihost op
        mov     r0, #\op
        svc     #SH_SVC
        .endm

        .section .text.entry, "ax"
        .global s0_start
s0_start:
        mrs     r8, cpsr                // entry status, reported below
        ldr     sp, =s0_stack_top
        ldr     r9, =s0_params
        ldr     r0, [r9]
        ldr     r1, =PB_MAGIC
        cmp     r0, r1
        bne     no_params

        ldr     r0, =t_entry
        bl      put_str
        mov     r0, r8
        bl      put_hex
        ldr     r0, =t_image
        bl      put_str
        ldr     r0, [r9, #PB_IMAGE]
        bl      put_hex
        ldr     r0, =t_regs
        bl      put_str
        ldr     r0, [r9, #PB_R0]
        bl      put_hex
        ldr     r0, =t_space
        bl      put_str
        ldr     r0, [r9, #PB_R1]
        bl      put_hex
        ldr     r0, =t_space
        bl      put_str
        ldr     r0, [r9, #PB_R2]
        bl      put_hex
        ldr     r0, =t_mode
        bl      put_str
        ldr     r0, [r9, #PB_MODE]
        bl      put_hex
        ldr     r0, =t_nl
        bl      put_str

        ldr     r4, [r9, #PB_MODE]
        and     r5, r8, #MODE_MASK
        cmp     r4, #MODE_HYP
        beq     enter_hyp
        cmp     r4, #MODE_SVC
        cmpne   r4, #MODE_USR
        cmpne   r4, #MODE_FIQ
        cmpne   r4, #MODE_IRQ
        cmpne   r4, #MODE_ABT
        cmpne   r4, #MODE_UND
        cmpne   r4, #MODE_SYS
        bne     bad_mode
        cmp     r5, #MODE_HYP
        bne     in_svc
        // Entered in HYP but asked for a lower mode: drop to Supervisor.
        ldr     r0, =PSR_AIF | MODE_SVC
        msr     spsr_cxsf, r0           // SPSR_hyp
        ldr     r0, =in_svc
        msr     ELR_hyp, r0
        eret

in_svc:
        msr     cpsr_c, #0xc0 | MODE_SVC  // Supervisor, IRQ and FIQ masked
        ldr     sp, =s0_stack_top
        cmp     r4, #MODE_USR
        beq     enter_user
        ldr     r0, [r9, #PB_HANDOFF]
        cmp     r0, #0
        bne     enter_handoff
        cmp     r4, #MODE_SVC
        beq     enter_image

// Another privileged mode, IRQ and FIQ unmasked; r8-r12 differ per bank.
        ldr     r3, [r9, #PB_IMAGE]
        ldr     r0, [r9, #PB_R0]
        ldr     r1, [r9, #PB_R1]
        ldr     r2, [r9, #PB_R2]
        ldr     r8, =BANK_COMMON
        mov     r9, r8
        mov     r10, r8
        mov     r11, r8
        mov     r12, r8
        msr     cpsr_c, r4              // the mode; F and I clear
        cmp     r4, #MODE_FIQ
        bxne    r3
        ldr     r8, =BANK_FIQ
        orr     r9, r8, #9
        orr     r10, r8, #10
        orr     r11, r8, #11
        orr     r12, r8, #12
        bx      r3

enter_handoff:
        // UEFI hand-off in Supervisor mode: the masks a firmware may leave
        // (IRQ masked, FIQ not), the MMU as asked.
        msr     cpsr_c, #0x80 | MODE_SVC
        cmp     r4, #MODE_SYS
        msreq   cpsr_c, #0x80 | MODE_SYS  // System mode: no SPSR of its own
        ldr     r0, [r9, #PB_FLAGS]
        tst     r0, #PB_FLAG_MMU
        blne    svc_mmu_on
        b       enter_image

enter_user:
        ldr     r0, =s0_vectors
        mcr     p15, 0, r0, c12, c0, 0  // VBAR
        isb
        ldr     r0, =PSR_AIF | MODE_USR
        msr     spsr_cxsf, r0
        ldr     lr, [r9, #PB_IMAGE]
        ldr     r0, [r9, #PB_R0]
        ldr     r1, [r9, #PB_R1]
        ldr     r2, [r9, #PB_R2]
        movs    pc, lr

enter_hyp:
        cmp     r5, #MODE_HYP
        bne     hyp_unavailable
        ldr     r0, [r9, #PB_HANDOFF]
        cmp     r0, #0
        beq     enter_image
        cpsie   a                       // a firmware may leave aborts unmasked
        ldr     r0, [r9, #PB_FLAGS]
        tst     r0, #PB_FLAG_MMU
        blne    hyp_mmu_on
        // fall through: stay in HYP

enter_image:
        ldr     r3, [r9, #PB_IMAGE]
        ldr     r0, [r9, #PB_HANDOFF]
        add     r3, r3, r0
        ldr     r0, [r9, #PB_R0]
        ldr     r1, [r9, #PB_R1]
        ldr     r2, [r9, #PB_R2]
        bx      r3

// Flat short-descriptor map of 4 GiB in sections: RAM of virt
// (0x40000000-0xbfffffff) normal write-back, the rest strongly ordered and
// execute-never. Then TTBR0, DACR, SCTLR M, C, I.
svc_mmu_on:
        ldr     r0, =s0_sections
        mov     r1, #0
1:      mov     r2, r1, lsl #20
        cmp     r1, #0x400
        blo     2f
        cmp     r1, #0xc00
        bhs     2f
        orr     r2, r2, #0xc00          // AP full access
        orr     r2, r2, #0x00e          // section, C, B: write-back
        b       3f
2:      orr     r2, r2, #0xc00
        orr     r2, r2, #0x012          // section, XN, strongly ordered
3:      str     r2, [r0, r1, lsl #2]
        add     r1, r1, #1
        cmp     r1, #0x1000
        blo     1b
        dsb
        mov     r1, #0
        mcr     p15, 0, r1, c2, c0, 2   // TTBCR: short descriptors, TTBR0 only
        mcr     p15, 0, r0, c2, c0, 0   // TTBR0
        mvn     r1, #0
        mcr     p15, 0, r1, c3, c0, 0   // DACR: all manager
        mcr     p15, 0, r1, c8, c7, 0   // TLBIALL
        dsb
        isb
        mrc     p15, 0, r1, c1, c0, 0
        orr     r1, r1, #0x1000         // I
        orr     r1, r1, #0x5            // M, C
        mcr     p15, 0, r1, c1, c0, 0
        isb
        bx      lr

// Flat long-descriptor map for HYP: four 1 GiB blocks, the two of RAM
// normal write-back (HMAIR0 attribute 0), the others device (attribute 1).
// Then HTCR, HTTBR, HSCTLR M, C, I.
hyp_mmu_on:
        ldr     r0, =s0_hyp_blocks
        mov     r1, #0
1:      mov     r2, r1, lsl #30
        orr     r2, r2, #0x700          // AF, inner shareable
        orr     r2, r2, #0x041          // block, AP[1] (RES1 in HYP)
        cmp     r1, #1
        cmpne   r1, #2
        orrne   r2, r2, #0x4            // AttrIndx 1: device
        mov     r3, #0
        cmp     r1, #1
        cmpne   r1, #2
        orrne   r3, r3, #0x00400000     // XN (bit 54) for device blocks
        add     r12, r0, r1, lsl #3
        strd    r2, r3, [r12]
        add     r1, r1, #1
        cmp     r1, #4
        blo     1b
        dsb
        ldr     r1, =0x000004ff         // attribute 0: normal WB, 1: device nGnRnE
        mcr     p15, 4, r1, c10, c2, 0  // HMAIR0
        ldr     r1, =0x80003500         // T0SZ 0, WB WA inner/outer, inner shareable
        mcr     p15, 4, r1, c2, c0, 2   // HTCR
        mov     r1, #0
        mcrr    p15, 4, r0, r1, c2      // HTTBR
        mcr     p15, 4, r1, c8, c7, 0   // TLBIALLH
        dsb
        isb
        mrc     p15, 4, r1, c1, c0, 0
        orr     r1, r1, #0x1000         // I
        orr     r1, r1, #0x5            // M, C
        orr     r1, r1, #0x40000000     // TE: HYP exceptions in T32, which the entry must undo
        mcr     p15, 4, r1, c1, c0, 0
        isb
        bx      lr

no_params:
        ldr     r0, =t_no_params
        b       fail
bad_mode:
        ldr     r0, =t_bad_mode
        b       fail
hyp_unavailable:
        ldr     r0, =t_no_hyp
        b       fail

// r0 = message; prints it and stops the emulator with S0_EXIT_FAULT.
fail:
        bl      put_str
        ldr     r1, =exit_block
        ldr     r0, =ADP_APPLICATION_EXIT
        mov     r2, #S0_EXIT_FAULT
        stmia   r1, {r0, r2}
        semihost SH_EXIT_EXTENDED
1:      b       1b

// put_str(r0 = NUL-terminated text); changes r0-r3, r12.
put_str:
        mov     r1, r0
        semihost SH_WRITE0
        bx      lr

// put_hex(r0 = value): "0x" and eight hex digits; changes r0-r3, r12.
put_hex:
        ldr     r1, =hex_buf
        mov     r2, #'0'
        strb    r2, [r1], #1
        mov     r2, #'x'
        strb    r2, [r1], #1
        mov     r3, #8
1:      mov     r2, r0, lsr #28
        cmp     r2, #10
        addlo   r2, r2, #'0'
        addhs   r2, r2, #'a' - 10
        strb    r2, [r1], #1
        mov     r0, r0, lsl #4
        subs    r3, r3, #1
        bne     1b
        strb    r3, [r1]
        ldr     r1, =hex_buf
        semihost SH_WRITE0
        bx      lr

// Exception vectors for the User-mode entry (VBAR).
        .balign 32
s0_vectors:
        b       vec_reset
        b       vec_undef
        b       vec_svc
        b       vec_pabt
        b       vec_dabt
        b       vec_unused
        b       vec_irq
        b       vec_fiq

// SVC: only SVC 0x123456 with r0 = 0x17 from User mode is served; it returns
// to the caller in Supervisor mode with every register as it was.
vec_svc:
        push    {r0-r3, r12, lr}
        mrs     r3, spsr
        and     r12, r3, #MODE_MASK
        cmp     r12, #MODE_USR
        bne     svc_unexpected
        ldr     r12, [lr, #-4]
        bic     r12, r12, #0xff000000
        ldr     r1, =SH_SVC
        cmp     r12, r1
        bne     svc_unexpected
        cmp     r0, #SH_ENTER_SVC
        bne     svc_unexpected
        ldr     r0, =t_enter_svc
        bl      put_str
        mrs     r0, spsr
        bl      put_hex
        ldr     r0, =t_at
        bl      put_str
        ldr     r0, [sp, #20]
        sub     r0, r0, #4
        bl      put_hex
        ldr     r0, =t_nl
        bl      put_str
        mrs     r3, spsr
        bic     r3, r3, #MODE_MASK
        orr     r3, r3, #MODE_SVC
        msr     spsr_cxsf, r3
        pop     {r0-r3, r12, lr}
        movs    pc, lr

svc_unexpected:
        ldr     r0, =t_svc
        b       exception

vec_reset:
        ldr     r0, =t_reset
        b       exception
vec_undef:
        ldr     r0, =t_undef
        b       exception
vec_pabt:
        ldr     r0, =t_pabt
        b       exception
vec_dabt:
        ldr     r0, =t_dabt
        b       exception
vec_unused:
        ldr     r0, =t_unused
        b       exception
vec_irq:
        ldr     r0, =t_irq
        b       exception
vec_fiq:
        ldr     r0, =t_fiq
        b       exception

// r0 = name of the exception; reports lr and spsr of the mode taking it.
exception:
        mov     r4, lr
        mrs     r5, spsr
        ldr     sp, =s0_stack_top
        bl      put_str
        ldr     r0, =t_lr
        bl      put_str
        mov     r0, r4
        bl      put_hex
        ldr     r0, =t_spsr
        bl      put_str
        mov     r0, r5
        bl      put_hex
        ldr     r0, =t_nl
        b       fail

        .ltorg

        .section .rodata, "a"
t_entry:        .asciz "S0 entry cpsr="
t_image:        .asciz " image="
t_regs:         .asciz " r0-r2="
t_space:        .asciz " "
t_mode:         .asciz " mode="
t_nl:           .asciz "\n"
t_at:           .asciz " at "
t_lr:           .asciz " lr="
t_spsr:         .asciz " spsr="
t_enter_svc:    .asciz "S0 enter-svc from cpsr="
t_no_params:    .asciz "S0 error: no parameter block\n"
t_bad_mode:     .asciz "S0 error: unknown entry mode\n"
t_no_hyp:       .asciz "S0 error: HYP entry requested but not entered in HYP\n"
t_svc:          .asciz "S0 exception: unexpected SVC"
t_reset:        .asciz "S0 exception: reset"
t_undef:        .asciz "S0 exception: undefined instruction"
t_pabt:         .asciz "S0 exception: prefetch abort"
t_dabt:         .asciz "S0 exception: data abort"
t_unused:       .asciz "S0 exception: unused vector"
t_irq:          .asciz "S0 exception: IRQ"
t_fiq:          .asciz "S0 exception: FIQ"

        .bss
        .balign 16384
s0_sections:    .space 16384
s0_hyp_blocks:  .space 32
        .balign 8
exit_block:     .space 8
hex_buf:        .space 12
        .balign 8
                .space 4096
s0_stack_top:
