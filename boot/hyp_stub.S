/*
 * HYP stub: puts the hypervisor controls into a neutral state and serves two
 * hypercalls from Supervisor mode (set HVBAR, jump in HYP mode), so that the
 * start-up can work in Supervisor mode and still enter the kernel in HYP
 * mode. Uses no memory and no stack.
 */
#include "asm/func.h"
#include "asm/cp15.h"
#include "asm/startup.h"

	.syntax	unified
	.arm

	.section .text.boot_restart.2_hyp, "ax", %progbits

/* Acts only in HYP mode. Changes r3 and r12 only (and lr through the call). */
FUNC hyp_stub_setup
	mrs	r3, cpsr
	and	r3, r3, #MODE_MASK
	cmp	r3, #MODE_HYP
	bne	9f

	adr	r3, hyp_stub_vector_table
	write_hvbar r3
	mov	r3, #0
	write_hcr r3				@ no traps to HYP
	write_hcptr r3				@ no coprocessor traps
	write_hstr r3				@ no system-register traps
	write_hsctlr r3				@ HYP MMU, caches, alignment off; A32
	read_hdcr r3
	and	r3, r3, #0x1f			@ keep HPMN only
	write_hdcr r3

	read_sctlr r3
	orr	r3, r3, #(1 << 5)		@ CP15BEN
	bic	r3, r3, #((1 << 7) | (1 << 8))
	bic	r3, r3, #((1 << 19) | (1 << 20))	@ WXN, UWXN
	write_sctlr r3

	read_midr r3
	write_vpidr r3
	read_mpidr r3
	write_vmpidr r3

	read_id_pfr1 r3
	tst	r3, #0xf0000000			@ GIC system-register interface?
	beq	9f
	read_icc_hsre r3
	orr	r3, r3, #0x9			@ SRE, Enable
	write_icc_hsre r3
	isb_arch
	read_icc_hsre r3
	tst	r3, #1
	beq	9f
	mov	r3, #0
	write_ich_hcr r3
9:	ret
FUNC_END hyp_stub_setup

/* HVBAR takes only 32-byte-aligned addresses. */
	.balign	32
OBJECT hyp_stub_vector_table, 32
	b	.				@ not used
	b	.				@ undefined instruction in HYP
	b	.				@ hypervisor call from HYP
	b	.				@ prefetch abort in HYP
	b	.				@ data abort in HYP
	b	hyp_stub_call_handler		@ hypervisor trap
	b	.				@ IRQ
	b	.				@ FIQ
OBJECT_END hyp_stub_vector_table

/* r0 = operation, r1 = argument; the syndrome is not read. */
LOCAL_FUNC hyp_stub_call_handler
	cmp	r0, #HYP_OP_VECTOR_BASE
	bne	1f
	write_hvbar r1
	mov	r0, #0
	eret_insn
1:	cmp	r0, #HYP_OP_JUMP
	bne	2f
	jump	r1				@ stays in HYP mode
2:	ldr	r0, .Lbad_call
	eret_insn
.Lbad_call:
	.word	HYP_STUB_BAD_CALL
FUNC_END hyp_stub_call_handler

/* r0 = address: HVBAR = r0. Returns the stub's r0 (0). */
FUNC hyp_request_vector_base
	mov	r1, r0
	mov	r0, #HYP_OP_VECTOR_BASE
	hvc0
	ret
FUNC_END hyp_request_vector_base

/* r0 = address: continue there in HYP mode. */
FUNC hyp_request_jump
	mov	r1, r0
	mov	r0, #HYP_OP_JUMP
	hvc0
	ret
FUNC_END hyp_request_jump
