/* Function and data begin/end macros for the start-up assembly. */
#pragma once

#ifdef __ASSEMBLER__

/* A global A32 routine: symbol type, 4-byte alignment, size at FUNC_END. */
.macro FUNC name
	.global \name
	.type \name, %function
	.balign 4
\name:
.endm

/* A routine that only its own file calls. */
.macro LOCAL_FUNC name
	.type \name, %function
	.balign 4
\name:
.endm

.macro FUNC_END name
	.size \name, . - \name
.endm

/* A global object (table, word list) placed among the code. */
.macro OBJECT name, align=4
	.global \name
	.type \name, %object
	.balign \align
\name:
.endm

.macro OBJECT_END name
	.size \name, . - \name
.endm

/* Plain return to the caller. ARMv4 has no BX: return with a move to pc. */
.macro ret reg=lr
#if __ARM_ARCH >= 5 || defined(__ARM_ARCH_4T__)
	bx	\reg
#else
	mov	pc, \reg
#endif
.endm

/* Jump to an address in a register without linking (never a Thumb target). */
.macro jump reg
	mov	pc, \reg
.endm

/*
 * Load the run address of SYM, which may lie in another section or file,
 * into REG through a PC-relative word placed right behind the code.
 */
.macro load_run_address reg, sym
	ldr	\reg, .Lrel_word\@
.Lrel_pc\@:
	add	\reg, pc, \reg
	b	.Lrel_done\@
.Lrel_word\@:
	.word	\sym - (.Lrel_pc\@ + 8)
.Lrel_done\@:
.endm

/* Set SYM to the number of the core register named REG (r0 ... r12, lr). */
.macro regnum sym, reg
	.set	\sym, -1
	.irp	n, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12
	.ifc	\reg, r\n
	.set	\sym, \n
	.endif
	.endr
	.ifc	\reg, lr
	.set	\sym, 14
	.endif
	.if	\sym < 0
	.error	"regnum: not a core register"
	.endif
.endm

#endif /* __ASSEMBLER__ */
