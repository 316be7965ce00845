/*
 * Caches and MMU through the per-processor table: the three entry points,
 * the dispatcher and cpu_cache_ops_table, the enable routines with the flat
 * section map, and the disable routines. The clean routines of the table's
 * third slot are in cache_clean.S.
 *
 * Register use: the output value in r4 (caches_enable reads the address
 * from it, the clean routines its CACHES_OFF_FLAG); r4-r8 and sp are kept;
 * r0-r3, r9-r12 and lr may change. No stack, no memory but the page table.
 */
#include "asm/func.h"
#include "asm/cp15.h"
#include "asm/startup.h"

	.syntax	unified
	.arm

/* ------------------------------------------------------------------------
 * Enable side: runs with the MMU off, before or after the self-copy.
 */
	.section .text.boot_restart.1_cache, "ax", %progbits

/* r4 = output address, flag clear. */
FUNC caches_enable
	mov	r3, #CACHE_SLOT_ENABLE
	b	cpu_cache_dispatch
FUNC_END caches_enable

/* ARMv4/v5/v6 MMU cores (also the tail of cpu_caches_on_v6mmu). */
FUNC cpu_caches_on_v4mmu
	mov	r11, lr
	mov	r0, r4
	mov	r1, #CACHE_FLAGS_V4
	bl	build_section_page_table
	mov	r10, r0				@ table base
	mov	r0, #0
	drain_write_buffer r0
	tlb_invalidate_all r0
	read_sctlr r0
	orr	r0, r0, #0x5000			@ I, RR
	orr	r0, r0, #0x0030			@ bits 4, 5
	mov	r1, r10
	bl	mmu_enable_common
	mov	r0, #0
	tlb_invalidate_all r0
	ret	r11
FUNC_END cpu_caches_on_v4mmu

FUNC cpu_caches_on_v6mmu
	read_sctlr r0
	bic	r0, r0, #0x2			@ alignment checking off
	orr	r0, r0, #0x400000		@ U: unaligned-access model
	write_sctlr r0
	b	cpu_caches_on_v4mmu
FUNC_END cpu_caches_on_v6mmu

FUNC cpu_caches_on_impl66
	mov	r11, lr
	mov	r0, r4
	mov	r1, #CACHE_FLAGS_V4
	bl	build_section_page_table
	mov	r10, r0
	mov	r0, #0
	idcache_invalidate_all r0
	drain_write_buffer r0
	tlb_invalidate_all r0
	read_sctlr r0
	orr	r0, r0, #0x1000			@ I
	mov	r1, r10
	bl	mmu_enable_common
	mov	r0, #0
	tlb_invalidate_all r0
	ret	r11
FUNC_END cpu_caches_on_impl66

/* CPUID-scheme cores; without a VMSA only the caches go on. */
FUNC cpu_caches_on_v7
	mov	r11, lr
	read_sctlr r0
	tst	r0, #(1 << 5)			@ CP15BEN: cp15 barriers usable?
	bne	1f
	orr	r0, r0, #(1 << 5)
	write_sctlr r0
	isb_arch
1:	read_id_mmfr0 r9
	ands	r9, r9, #0xf			@ non-zero: VMSA
	beq	2f
	mov	r0, r4
	mov	r1, #CACHE_FLAGS_V7
	bl	build_section_page_table	@ keeps r9
	mov	r10, r0
2:	mov	r0, #0
	dsb_cp15 r0
	cmp	r9, #0
	beq	3f
	tlb_invalidate_all r0
3:	read_sctlr r1
	bic	r1, r1, #(1 << 28)		@ TRE
	bic	r1, r1, #(1 << 1)		@ A
	orr	r1, r1, #0x3c			@ C, bits 3, 4, CP15BEN
	orr	r1, r1, #0x5000			@ I, RR
	orr	r1, r1, #0x400000		@ U
	cmp	r9, #0
	beq	4f
	orr	r1, r1, #1			@ M
	write_ttbr0 r10
	mvn	r2, #2				@ domain 0 client, 1-15 manager
	write_dacr r2
	read_ttbcr r2
	bic	r2, r2, #0x80000000		@ EAE: short descriptors
	bic	r2, r2, #0x17			@ PD0, N: every walk through TTBR0
	write_ttbcr r2
4:	dsb_cp15 r0				@ the TLB invalidate is complete
	isb_cp15 r0
	write_sctlr r1
	read_sctlr r1
	isb_cp15 r0
	ret	r11
FUNC_END cpu_caches_on_v7

FUNC cpu_caches_on_v4mpu
	mov	r0, #0x3f			@ region 7: base 0, 4 GiB, enabled
	mpu_write_dregion7 r0
	mpu_write_iregion7 r0
	mov	r0, #0x80			@ region 7 cacheable, bufferable
	mpu_write_dcacheable r0
	mpu_write_icacheable r0
	mpu_write_bufferable r0
	mov	r0, #0xc000			@ region 7 full access
	mpu_write_dperm r0
	mpu_write_iperm r0
	mov	r0, #0
	drain_write_buffer r0
	icache_invalidate_all r0
	dcache_invalidate_all r0
	read_sctlr r0
	orr	r0, r0, #0x1000			@ I
	orr	r0, r0, #0x002d			@ protection unit, D, bits 3, 5
	write_sctlr r0
	mov	r0, #0
	icache_invalidate_all r0
	dcache_invalidate_all r0
	ret
FUNC_END cpu_caches_on_v4mpu

FUNC cpu_caches_on_v3mpu
	mov	r0, #0x3f			@ region 7: base 0, 4 GiB, enabled
	mpu_write_dregion7 r0
	mov	r0, #0x80			@ region 7 cacheable, write buffer
	mpu_write_dcacheable r0
	mpu_write_bufferable r0
	mov	r0, #0xc000			@ region 7 full access
	mpu_write_dperm r0
	mov	r0, #0
	cache_invalidate_v3 r0
	read_sctlr r0
	orr	r0, r0, #0xd			@ protection unit, cache, write buffer
	write_sctlr r0
	mov	r0, #0
	cache_invalidate_v3 r0
	ret
FUNC_END cpu_caches_on_v3mpu

/*
 * r0 = output address, r1 = cacheable flags; returns r0 = table base.
 * A flat map of 4096 sections: the 256 MiB window from the table base
 * (rounded down to 256 KiB) cacheable, the rest uncached, and the megabyte
 * of this code and the next one cacheable. Changes r1-r3, r10, r12.
 */
FUNC build_section_page_table
	sub	r0, r0, #PAGE_TABLE_ROOM
	mov	r0, r0, lsr #14
	mov	r0, r0, lsl #14			@ table base
	mov	r2, r0, lsr #18
	mov	r2, r2, lsl #18			@ window start
	add	r3, r2, #CACHEABLE_RAM_WINDOW	@ window end, may wrap
	orr	r1, r1, #SECTION_CACHEABLE
	mov	r10, #0				@ section base
1:	cmp	r10, r2
	blo	2f
	cmp	r10, r3
	orrlo	r12, r10, r1
	blo	3f
2:	orr	r12, r10, #(SECTION_UNCACHED & 0xf00)
	orr	r12, r12, #(SECTION_UNCACHED & 0xff)
3:	str	r12, [r0, r10, lsr #18]
	adds	r10, r10, #0x100000
	bcc	1b

	orr	r1, r1, #(SECTION_CODE & ~SECTION_CACHEABLE)	@ r1 = SECTION_CODE | flags
	mov	r2, pc
	mov	r2, r2, lsr #20			@ megabyte of this code
	orr	r12, r1, r2, lsl #20
	str	r12, [r0, r2, lsl #2]
	add	r2, r2, #1
	cmp	r2, #4096			@ no next megabyte at the top
	orrlo	r12, r1, r2, lsl #20
	strlo	r12, [r0, r2, lsl #2]
	ret
FUNC_END build_section_page_table

/*
 * r0 = control value, r1 = table base: MMU, caches and write buffer on for
 * the ARMv4-v6 MMU cores. The control write stands at a 32-byte boundary
 * and the return waits for the read-back.
 */
FUNC mmu_enable_common
	orr	r0, r0, #0xd			@ M, C, W
	write_ttbr0 r1
	mvn	r1, #0				@ all domains manager
	write_dacr r1
	b	1f
	.balign	32
1:	write_sctlr r0
	read_sctlr r0
	sub	pc, lr, r0, lsr #32		@ r0 >> 32 is 0
FUNC_END mmu_enable_common


/* ------------------------------------------------------------------------
 * The stretch that runs while caches go off: dispatcher, table, disable and
 * clean entry points, disable routines.
 */
	.section .text.boot_tail.1_cache, "ax", %progbits

/*
 * r3 = slot offset. Finds the first row whose value matches MIDR under its
 * mask and runs that row's instruction in the slot, which returns to the
 * caller of the entry point. Leaves MIDR in r9; keeps r0-r2 for the routine.
 */
FUNC cpu_cache_dispatch
	read_midr r9
	adr	r12, cpu_cache_ops_table
1:	ldr	r10, [r12, #CACHE_ROW_VALUE]
	ldr	r11, [r12, #CACHE_ROW_MASK]
	eor	r10, r10, r9
	tst	r10, r11
	addne	r12, r12, #CACHE_ROW_SIZE
	bne	1b
	add	r12, r12, r3
	jump	r12
FUNC_END cpu_cache_dispatch

/* One slot: a branch to the routine, or a plain return for "none". */
.macro cache_slot routine
	.ifc	\routine, none
	ret
	.else
	b	\routine
	.endif
.endm

.macro cache_row value, mask, enable, disable, clean
	.word	\value
	.word	\mask
	cache_slot \enable
	cache_slot \disable
	cache_slot \clean
.endm

OBJECT cpu_cache_ops_table
	/*        value       mask        enable                disable               clean */
	cache_row 0x41000000, 0xff00f000, none,                 none,                 none
	cache_row 0x41007000, 0xfff8fe00, none,                 none,                 none
	cache_row 0x41807200, 0xffffff00, cpu_caches_on_v4mmu,  cpu_caches_off_v4mmu, none
	cache_row 0x41007400, 0xff00ff00, cpu_caches_on_v3mpu,  cpu_caches_off_v3mpu, cpu_cache_flush_v3
	cache_row 0x41009400, 0xff00ff00, cpu_caches_on_v4mpu,  cpu_caches_off_v4mpu, cpu_cache_flush_v4mpu
	cache_row 0x41069260, 0xff0ffff0, cpu_caches_on_v4mmu,  cpu_caches_off_v4mmu, cpu_cache_flush_v5tej
	cache_row 0x00007000, 0x0000f000, none,                 none,                 none
	cache_row 0x4401a100, 0xffffffe0, cpu_caches_on_v4mmu,  cpu_caches_off_v4mmu, cpu_cache_flush_v4_reads
	cache_row 0x6901b110, 0xfffffff0, cpu_caches_on_v4mmu,  cpu_caches_off_v4mmu, cpu_cache_flush_v4_reads
	cache_row 0x56056900, 0xffffff00, cpu_caches_on_v4mmu,  cpu_caches_off_v4mmu, cpu_cache_flush_v4_reads
	cache_row 0x56158000, 0xfffff000, cpu_caches_on_v4mmu,  cpu_caches_off_v4mmu, cpu_cache_flush_v5tej
	cache_row 0x56050000, 0xff0f0000, cpu_caches_on_v4mmu,  cpu_caches_off_v4mmu, cpu_cache_flush_v5tej
	cache_row 0x66015261, 0xff01fff1, cpu_caches_on_impl66, cpu_caches_off_v4mmu, cpu_cache_flush_impl66
	cache_row 0x00020000, 0x000f0000, cpu_caches_on_v4mmu,  cpu_caches_off_v4mmu, cpu_cache_flush_v4_reads
	cache_row 0x00050000, 0x000f0000, cpu_caches_on_v4mmu,  cpu_caches_off_v4mmu, cpu_cache_flush_v4_reads
	cache_row 0x00060000, 0x000f0000, cpu_caches_on_v4mmu,  cpu_caches_off_v4mmu, cpu_cache_flush_v5tej
	cache_row 0x0007b000, 0x000ff000, cpu_caches_on_v6mmu,  cpu_caches_off_v4mmu, cpu_cache_flush_v6
	cache_row 0x000f0000, 0x000f0000, cpu_caches_on_v7,     cpu_caches_off_v7,    cpu_cache_flush_v7
	cache_row 0x00000000, 0x00000000, none,                 none,                 none
OBJECT_END cpu_cache_ops_table

	.if	. - cpu_cache_ops_table != CACHE_ROW_COUNT * CACHE_ROW_SIZE
	.error	"cpu_cache_ops_table: wrong row count or size"
	.endif

FUNC caches_disable
	mov	r3, #CACHE_SLOT_DISABLE
	b	cpu_cache_dispatch
FUNC_END caches_disable

/* r0 = start, r1 = end (exclusive); r4 carries CACHES_OFF_FLAG. */
FUNC caches_clean_range
	mov	r3, #CACHE_SLOT_CLEAN
	b	cpu_cache_dispatch
FUNC_END caches_clean_range

/*
 * Disable routines: control register first, then maintenance. They clean
 * nothing (callers clean first) and leave the instruction cache on.
 */
FUNC cpu_caches_off_v4mmu
	read_sctlr r0
	bic	r0, r0, #0xd			@ M, C, W
	write_sctlr r0
	mov	r0, #0
	idcache_invalidate_all r0
	tlb_invalidate_all r0
	ret
FUNC_END cpu_caches_off_v4mmu

FUNC cpu_caches_off_v7
	read_sctlr r0
	bic	r0, r0, #0x5			@ M, C
	write_sctlr r0
	mov	r0, #0
	tlb_invalidate_all r0
	bp_invalidate_all r0
	dsb_cp15 r0
	isb_cp15 r0
	ret
FUNC_END cpu_caches_off_v7

FUNC cpu_caches_off_v4mpu
	read_sctlr r0
	bic	r0, r0, #0xd
	write_sctlr r0
	mov	r0, #0
	drain_write_buffer r0
	dcache_invalidate_all r0
	icache_invalidate_all r0
	ret
FUNC_END cpu_caches_off_v4mpu

FUNC cpu_caches_off_v3mpu
	read_sctlr r0
	bic	r0, r0, #0xd
	write_sctlr r0
	mov	r0, #0
	cache_invalidate_v3 r0
	ret
FUNC_END cpu_caches_off_v3mpu
