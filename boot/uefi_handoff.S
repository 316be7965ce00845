/*
 * UEFI hand-off entry: the boot stub's last call, after ExitBootServices.
 * Takes the processor as the firmware left it, settles mode and MMU state
 * into one the start-up path handles, and joins the plain road at
 * fix_got_and_zero_bss (no memory picker, no overlap test: the stub placed
 * the output clear of the image).
 *
 * This entry closes the stretch that runs while caches go off (cache
 * dispatcher and table, disable and clean routines, launch); the link puts
 * it last there, and it cleans the whole stretch before anything else.
 * Runs on the firmware's stack until it sets its own; nothing before that
 * uses the stack.
 *
 * Outside HYP the start-up goes on in the firmware's mode, except System
 * mode: that mode has no SPSR for boot_mode_record, so the entry moves to
 * Supervisor mode with the same masks.
 */
#include "asm/func.h"
#include "asm/cp15.h"
#include "asm/startup.h"

#define HSCTLR_TE	(1 << 30)	/* HYP exceptions in T32 state */
#define CTLR_M		1		/* MMU enable, SCTLR and HSCTLR */

	.syntax	unified
	.arm

	.section .text.boot_tail.4_uefi, "ax", %progbits

/*
 * uefi_handoff_entry(output, devtree, devtree_size); never returns.
 * Sets r4 = output value, r7 = machine type (all ones), r8 = devtree, sp =
 * the image's stack top, boot_mode_record; r5 carries the tree's size
 * across the cache calls (they keep r4-r8).
 */
FUNC uefi_handoff_entry
	mov	r4, r0				@ output, caches_off_flag clear
	mov	r8, r1				@ device tree
	mov	r5, r2				@ its size

	load_run_address r0, __boot_tail_start
	adr	r1, uefi_handoff_end
	bl	caches_clean_range		@ this stretch reaches memory

	mrs	r0, cpsr
	and	r1, r0, #MODE_MASK
	cmp	r1, #MODE_SYS			@ System mode has no SPSR to hold the
	biceq	r2, r0, #MODE_MASK		@ record: go on in Supervisor mode,
	orreq	r2, r2, #MODE_SVC		@ same masks
	msreq	cpsr_c, r2
	msr	spsr_cxsf, r0			@ boot_mode_record: the entry status
	cmp	r1, #MODE_HYP
	bne	3f

	read_hsctlr r1
	tst	r1, #CTLR_M
	beq	1f
	/* HYP with its MMU on: stay in HYP under the firmware's translation. */
	bic	r1, r1, #HSCTLR_TE
	write_hsctlr r1
	load_run_address r1, kernel_entry_hyp_vectors
	write_hvbar r1
	isb_arch
	b	4f

	/* HYP, MMU off: the stub, then Supervisor as boot_start leaves HYP. */
1:	bl	hyp_stub_setup			@ r3, r12 only
	mrs	r0, cpsr
	bic	r1, r0, #MODE_MASK
	orr	r1, r1, #(MODE_SVC | PSR_I | PSR_F)
	orr	r1, r1, #PSR_A
	msr	spsr_cxsf, r1			@ SPSR_hyp
	adr	r0, 2f
	msr_elr_hyp r0
	eret_insn
2:	mov	r0, #MODE_HYP
	msr	spsr_cxsf, r0			@ boot_mode_record: entered in HYP
	orr	r4, r4, #CACHES_OFF_FLAG
	b	4f

	/* Not HYP: the firmware's mode and masks; caches by its MMU state. */
3:	read_sctlr r1
	tst	r1, #CTLR_M
	orreq	r4, r4, #CACHES_OFF_FLAG

4:	mov	r0, r8
	add	r1, r8, r5
	bl	caches_clean_range		@ the whole tree (skipped with the flag)

	adr	r0, .Lstack_top
	ldr	r1, [r0]
	add	sp, r0, r1			@ the image's stack top
	mvn	r7, #0				@ no machine type
	b	fix_got_and_zero_bss

.Lstack_top:
	.word	__stack_top - .Lstack_top
FUNC_END uefi_handoff_entry

	.global	uefi_handoff_end
uefi_handoff_end:
