/*
 * Bare-metal harness entry and shims: calls the start-up's cache and MMU
 * routines with chosen inputs under their own register conventions, and
 * reports through semihosting.
 */
#include "asm/func.h"
#include "asm/cp15.h"

	.syntax	unified
	.arm
	.section .text.harness_entry, "ax", %progbits

FUNC harness_entry
	ldr	sp, =harness_stack_top
	bl	harness_main
	mov	r1, r0
	mov	r0, #0x18			@ SYS_EXIT
	svc	#0x123456
1:	b	1b
FUNC_END harness_entry

	.text

/* r0 = operation, r1 = argument; returns r0. */
FUNC semihost_call
	svc	#0x123456
	ret
FUNC_END semihost_call

/* uint32_t harness_build_table(fn, output, flags): fn is a copy or the original. */
FUNC harness_build_table
	push	{r4-r11, lr}
	mov	r12, r0
	mov	r0, r1
	mov	r1, r2
	blx	r12
	pop	{r4-r11, pc}
FUNC_END harness_build_table

/*
 * int harness_flush_v7(start, end, output_value): runs the clean with r4 =
 * output value and marks in r5-r8; returns 1 when r4-r8 and sp came back
 * as they went in, else 0.
 */
FUNC harness_flush_v7
	push	{r4-r11, lr}
	ldr	r3, =harness_saved
	str	sp, [r3]
	str	r2, [r3, #4]
	mov	r4, r2
	ldr	r5, =0x55555555
	ldr	r6, =0x66666666
	ldr	r7, =0x77777777
	ldr	r8, =0x88888888
	read_midr r9
	bl	cpu_cache_flush_v7
	ldr	r3, =harness_saved
	ldr	r0, [r3]
	cmp	r0, sp
	ldreq	r0, [r3, #4]
	cmpeq	r0, r4
	ldreq	r0, =0x55555555
	cmpeq	r0, r5
	ldreq	r0, =0x66666666
	cmpeq	r0, r6
	ldreq	r0, =0x77777777
	cmpeq	r0, r7
	ldreq	r0, =0x88888888
	cmpeq	r0, r8
	moveq	r0, #1
	movne	r0, #0
	pop	{r4-r11, pc}
FUNC_END harness_flush_v7

/* Marks the start of clean case N for a debugger watching the line loop. */
FUNC harness_case_mark
	ret
FUNC_END harness_case_mark

/* Address of the original page-table routine (for copying it elsewhere). */
FUNC harness_table_routine
	ldr	r0, =build_section_page_table
	ret
FUNC_END harness_table_routine
	.ltorg

	.bss
	.balign	8
harness_saved:
	.space	8
	.space	0x4000
	.global	harness_stack_top
harness_stack_top:
