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

/* void harness_flush_v7(start, end, output_value) */
FUNC harness_flush_v7
	push	{r4-r11, lr}
	mov	r4, r2
	read_midr r9
	bl	cpu_cache_flush_v7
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
	.space	0x4000
	.global	harness_stack_top
harness_stack_top:
