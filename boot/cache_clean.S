/*
 * Clean routines of cpu_cache_ops_table: write dirty data back to memory and
 * invalidate, so that what the start-up wrote is seen by instruction fetches
 * and by a kernel started with caches off. Only the ARMv7 routine uses the
 * range; the others work on the whole cache.
 *
 * Entered from cpu_cache_dispatch with r0 = start, r1 = end (exclusive),
 * r4 = output value (CACHES_OFF_FLAG: no data-cache work), r9 = MIDR.
 * Every routine invalidates the instruction cache, flag or not: it is called
 * after code was moved or written, and the loader may have left it on.
 * They keep r4-r8 and sp and use no stack.
 */
#include "asm/func.h"
#include "asm/cp15.h"
#include "asm/startup.h"

	.syntax	unified
	.arm

	.section .text.boot_tail.2_clean, "ax", %progbits

FUNC cpu_cache_flush_v7
	read_sctlr r2
	tst	r2, #(1 << 5)			@ CP15BEN, whatever the flag
	bne	1f
	orr	r2, r2, #(1 << 5)
	write_sctlr r2
	isb_arch
1:	tst	r4, #CACHES_OFF_FLAG
	bne	4f
	read_id_mmfr1 r2
	tst	r2, #0xf0000			@ whole-cache operations available
	beq	2f
	mov	r2, #0
	dcache_clean_inv_all r2
	b	4f
2:	cmp	r1, r0				@ empty or reversed range: no line
	bls	4f
	read_ctr r2
	mov	r2, r2, lsr #16
	and	r2, r2, #0xf
	mov	r3, #4
	mov	r3, r3, lsl r2			@ smallest data-cache line
	sub	r2, r3, #1
	bic	r0, r0, r2			@ first line
	sub	r1, r1, #1
	bic	r1, r1, r2			@ last line
3:	cmp	r0, r1
	bhi	4f
	dcache_clean_inv_line r0
	adds	r0, r0, r3
	bcc	3b				@ stop past the top of the address space
4:	mov	r2, #0
	dsb_cp15 r2
	icache_invalidate_all r2
	dsb_cp15 r2
	isb_cp15 r2
	ret
FUNC_END cpu_cache_flush_v7

FUNC cpu_cache_flush_v6
	mov	r2, #0
	tst	r4, #CACHES_OFF_FLAG
	bne	1f
	dcache_clean_inv_all r2
1:	icache_invalidate_all r2
	tst	r4, #CACHES_OFF_FLAG
	bne	2f
	ucache_clean_inv_all r2
2:	drain_write_buffer r2
	ret
FUNC_END cpu_cache_flush_v6

FUNC cpu_cache_flush_v5tej
	tst	r4, #CACHES_OFF_FLAG
	bne	2f
1:	dcache_test_clean_inv
	bne	1b				@ until the whole data cache is clean
2:	mov	r2, #0
	icache_invalidate_all r2		@ whatever the flag: code was written
	drain_write_buffer r2
	ret
FUNC_END cpu_cache_flush_v5tej

/*
 * Evicts dirty lines by reading twice the data-cache size from this code
 * on; without a cache type register (CTR reads as MIDR) 64 KiB in 32-byte
 * steps.
 */
FUNC cpu_cache_flush_v4_reads
	tst	r4, #CACHES_OFF_FLAG
	bne	4f
	mov	r2, #0x10000			@ read length
	mov	r3, #32				@ stride
	read_ctr r10
	cmp	r10, r9
	beq	1f
	mov	r11, r10, lsr #18
	and	r11, r11, #7
	mov	r2, #0x400
	mov	r2, r2, lsl r11
	tst	r10, #(1 << 14)
	addne	r2, r2, r2, lsr #1
	mov	r11, r10, lsr #12
	and	r11, r11, #3
	mov	r3, #8
	mov	r3, r3, lsl r11
1:	adr	r10, cpu_cache_flush_v4_reads
	bic	r10, r10, #63
	add	r11, r10, r2
2:	ldr	r12, [r10], r3
	cmp	r10, r11
	bne	2b
	mov	r2, #0
	icache_invalidate_all r2
	dcache_invalidate_all r2
	drain_write_buffer r2
	ret
4:	mov	r2, #0
	icache_invalidate_all r2		@ caches off: still drop stale code
	drain_write_buffer r2
	ret
FUNC_END cpu_cache_flush_v4_reads

/* Clean and invalidate by index: 8 segments, 64 entries each. */
FUNC cpu_cache_flush_v4mpu
	tst	r4, #CACHES_OFF_FLAG
	bne	3f				@ caches off: only the instruction cache
	mov	r2, #7				@ segment
1:	mov	r3, #63				@ index
2:	mov	r10, r3, lsl #26
	orr	r10, r10, r2, lsl #5
	dcache_clean_inv_index r10
	subs	r3, r3, #1
	bpl	2b
	subs	r2, r2, #1
	bpl	1b
3:	mov	r2, #0
	icache_invalidate_all r2
	drain_write_buffer r2
	ret
FUNC_END cpu_cache_flush_v4mpu

FUNC cpu_cache_flush_impl66
	mov	r2, #0
	tst	r4, #CACHES_OFF_FLAG
	bne	1f				@ caches off: only the instruction cache
	dcache_clean_inv_all r2
1:	icache_invalidate_all r2
	drain_write_buffer r2
	ret
FUNC_END cpu_cache_flush_impl66

/*
 * ARMv3: the cache is only invalidated, nothing is written back. It is
 * unified, so it is invalidated whatever the flag: code may have been
 * written through it.
 */
FUNC cpu_cache_flush_v3
	mov	r2, #0
	cache_invalidate_v3 r2
	ret
FUNC_END cpu_cache_flush_v3
