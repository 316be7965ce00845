/*
 * Kernel launch: the last routines of the stretch that runs while caches
 * are switched off. Entered with r4 = output address (flag clear), r7 =
 * machine type, r8 = boot-parameter pointer.
 */
#include "asm/func.h"
#include "asm/cp15.h"
#include "asm/startup.h"

	.syntax	unified
	.arm

	.section .text.boot_tail.3_launch, "ax", %progbits

/* HYP vectors in force when the kernel is entered in HYP mode. */
	.balign	32
OBJECT kernel_entry_hyp_vectors, 32
	b	.				@ not used
	b	.				@ undefined instruction in HYP
	b	hyp_mmu_off_and_launch		@ hypervisor call from HYP
	b	.				@ prefetch abort in HYP
	b	.				@ data abort in HYP
	b	launch_kernel_image		@ hypervisor trap: HVC from SVC
	b	.				@ IRQ
	b	.				@ FIQ
OBJECT_END kernel_entry_hyp_vectors

FUNC launch_kernel_image
	mov	r0, #0
	mov	r1, r7
	mov	r2, r8
	jump	r4
FUNC_END launch_kernel_image

FUNC hyp_mmu_off_and_launch
	read_hsctlr r0
	bic	r0, r0, #0x5			@ M, C
	write_hsctlr r0
	isb_arch
	b	launch_kernel_image
FUNC_END hyp_mmu_off_and_launch

/* The UEFI hand-off entry closes the stretch after this label. */
	.global	boot_tail_end
boot_tail_end:
