/*
 * HYP-stub harness shims: leave HYP for Supervisor mode, make hypercalls
 * from Supervisor mode, and a landing place and a vector table of the
 * harness's own to see where a hypercall went.
 */
#include "asm/func.h"
#include "asm/cp15.h"

	.syntax	unified
	.arm
	.text

/* int hyp_setup_keeps_r0_r2(void): 1 when hyp_stub_setup kept r0-r2. */
FUNC hyp_setup_keeps_r0_r2
	push	{r4, lr}
	ldr	r0, =0x1111aaaa
	ldr	r1, =0x2222bbbb
	ldr	r2, =0x3333cccc
	bl	hyp_stub_setup
	ldr	r4, =0x1111aaaa
	cmp	r0, r4
	ldreq	r4, =0x2222bbbb
	cmpeq	r1, r4
	ldreq	r4, =0x3333cccc
	cmpeq	r2, r4
	moveq	r0, #1
	movne	r0, #0
	pop	{r4, pc}
FUNC_END hyp_setup_keeps_r0_r2

/* void harness_leave_hyp(void): returns in Supervisor mode, same stack. */
FUNC harness_leave_hyp
	mov	r0, sp
	.inst	0xe123f300			@ msr SP_svc, r0
	mrs	r0, cpsr
	bic	r0, r0, #0x1f
	orr	r0, r0, #0xd3			@ SVC, I and F masked
	msr	spsr_cxsf, r0
	msr_elr_hyp lr
	eret_insn
FUNC_END harness_leave_hyp

/* uint32_t harness_hvc(op, arg, uint32_t *r1_after) */
FUNC harness_hvc
	push	{r4, lr}
	mov	r4, r2
	hvc0
	str	r1, [r4]
	pop	{r4, pc}
FUNC_END harness_hvc

/* Reached in HYP mode through HYP_OP_JUMP: records the mode and returns
 * to the caller with the return state the stub left in ELR/SPSR_hyp. */
FUNC harness_jump_landing
	mrs	r0, cpsr
	ldr	r1, =harness_jump_cpsr
	str	r0, [r1]
	mov	r0, #0x55
	eret_insn
FUNC_END harness_jump_landing
	.ltorg

	.balign	32
OBJECT harness_hyp_vectors, 32
	.rept	5
	b	.
	.endr
	b	1f				@ hypervisor trap
	b	.
	b	.
1:	mov	r0, #0x77
	eret_insn
OBJECT_END harness_hyp_vectors

	.bss
	.global	harness_jump_cpsr
harness_jump_cpsr:
	.word	0
