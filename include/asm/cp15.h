/*
 * Named system-register and maintenance operations for the start-up assembly.
 * Every coprocessor access of the boot code goes through one of these.
 *
 * Operations that carry no value take a register anyway: the older cores want
 * it to hold zero, so callers pass one that does.
 *
 * Instructions missing from the oldest architecture a library is built for
 * (barriers, ERET, HVC, banked-register moves) are emitted as fixed
 * encodings, so every build assembles; each runs only on cores that have it.
 */
#pragma once

#ifdef __ASSEMBLER__
#include "asm/func.h"

/* ---- identification ---- */
.macro read_midr rd
	mrc	p15, 0, \rd, c0, c0, 0
.endm
.macro read_ctr rd
	mrc	p15, 0, \rd, c0, c0, 1
.endm
.macro read_mpidr rd
	mrc	p15, 0, \rd, c0, c0, 5
.endm
.macro read_id_pfr1 rd
	mrc	p15, 0, \rd, c0, c1, 1
.endm
.macro read_id_mmfr0 rd
	mrc	p15, 0, \rd, c0, c1, 4
.endm
.macro read_id_mmfr1 rd
	mrc	p15, 0, \rd, c0, c1, 5
.endm

/* ---- system control, translation ---- */
.macro read_sctlr rd
	mrc	p15, 0, \rd, c1, c0, 0
.endm
.macro write_sctlr rs
	mcr	p15, 0, \rs, c1, c0, 0
.endm
.macro write_ttbr0 rs
	mcr	p15, 0, \rs, c2, c0, 0
.endm
.macro read_ttbcr rd
	mrc	p15, 0, \rd, c2, c0, 2
.endm
.macro write_ttbcr rs
	mcr	p15, 0, \rs, c2, c0, 2
.endm
.macro write_dacr rs
	mcr	p15, 0, \rs, c3, c0, 0
.endm

/* ---- protection unit (ARMv3/v4 protection-unit cores) ---- */
.macro mpu_write_dcacheable rs
	mcr	p15, 0, \rs, c2, c0, 0
.endm
.macro mpu_write_icacheable rs
	mcr	p15, 0, \rs, c2, c0, 1
.endm
.macro mpu_write_bufferable rs
	mcr	p15, 0, \rs, c3, c0, 0
.endm
.macro mpu_write_dperm rs
	mcr	p15, 0, \rs, c5, c0, 0
.endm
.macro mpu_write_iperm rs
	mcr	p15, 0, \rs, c5, c0, 1
.endm
.macro mpu_write_dregion7 rs
	mcr	p15, 0, \rs, c6, c7, 0
.endm
.macro mpu_write_iregion7 rs
	mcr	p15, 0, \rs, c6, c7, 1
.endm

/* ---- cache, branch predictor, TLB maintenance ---- */
.macro cache_invalidate_v3 rz		/* whole cache, ARMv3 */
	mcr	p15, 0, \rz, c7, c0, 0
.endm
.macro icache_invalidate_all rz
	mcr	p15, 0, \rz, c7, c5, 0
.endm
.macro isb_cp15 rz			/* also: flush prefetch buffer */
	mcr	p15, 0, \rz, c7, c5, 4
.endm
.macro bp_invalidate_all rz
	mcr	p15, 0, \rz, c7, c5, 6
.endm
.macro dcache_invalidate_all rz
	mcr	p15, 0, \rz, c7, c6, 0
.endm
.macro idcache_invalidate_all rz
	mcr	p15, 0, \rz, c7, c7, 0
.endm
.macro dsb_cp15 rz			/* also: drain write buffer */
	mcr	p15, 0, \rz, c7, c10, 4
.endm
.macro drain_write_buffer rz
	dsb_cp15 \rz
.endm
.macro dcache_clean_inv_all rz
	mcr	p15, 0, \rz, c7, c14, 0
.endm
.macro dcache_clean_inv_line ra		/* by address */
	mcr	p15, 0, \ra, c7, c14, 1
.endm
.macro dcache_clean_inv_index ri	/* by set/way index */
	mcr	p15, 0, \ri, c7, c14, 2
.endm
/* Test, clean and invalidate: result in the condition flags, Z = clean. */
.macro dcache_test_clean_inv
	mrc	p15, 0, APSR_nzcv, c7, c14, 3
.endm
.macro ucache_clean_inv_all rz
	mcr	p15, 0, \rz, c7, c15, 0
.endm
.macro tlb_invalidate_all rz
	mcr	p15, 0, \rz, c8, c7, 0
.endm

/* ---- HYP-mode registers (virtualization extensions) ---- */
.macro read_hsctlr rd
	mrc	p15, 4, \rd, c1, c0, 0
.endm
.macro write_hsctlr rs
	mcr	p15, 4, \rs, c1, c0, 0
.endm
.macro write_hcr rs
	mcr	p15, 4, \rs, c1, c1, 0
.endm
.macro read_hdcr rd
	mrc	p15, 4, \rd, c1, c1, 1
.endm
.macro write_hdcr rs
	mcr	p15, 4, \rs, c1, c1, 1
.endm
.macro write_hcptr rs
	mcr	p15, 4, \rs, c1, c1, 2
.endm
.macro write_hstr rs
	mcr	p15, 4, \rs, c1, c1, 3
.endm
.macro write_hvbar rs
	mcr	p15, 4, \rs, c12, c0, 0
.endm
.macro write_vpidr rs
	mcr	p15, 4, \rs, c0, c0, 0
.endm
.macro write_vmpidr rs
	mcr	p15, 4, \rs, c0, c0, 5
.endm
/* GIC system-register interface, HYP level */
.macro read_icc_hsre rd
	mrc	p15, 4, \rd, c12, c9, 5
.endm
.macro write_icc_hsre rs
	mcr	p15, 4, \rs, c12, c9, 5
.endm
.macro write_ich_hcr rs
	mcr	p15, 4, \rs, c12, c11, 0
.endm

/*
 * ---- instructions of later architectures ----
 * SPSR_hyp needs no macro: in HYP mode it is the current mode's SPSR, and a
 * banked access to it from there is not allowed.
 */
.macro isb_arch				/* ISB SY, ARMv7 */
	.inst	0xf57ff06f
.endm
.macro dsb_arch				/* DSB SY, ARMv7 */
	.inst	0xf57ff04f
.endm
.macro eret_insn			/* ERET, virtualization extensions */
	.inst	0xe160006e
.endm
.macro hvc0				/* HVC #0 */
	.inst	0xe1400070
.endm
.macro msr_elr_hyp rn			/* MSR ELR_hyp, rn */
	regnum	.Lmsr_reg\@, \rn
	.inst	0xe12ef300 | .Lmsr_reg\@
.endm

#endif /* __ASSEMBLER__ */
