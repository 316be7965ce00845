/*
 * Start-up path of the plain boot road: entry at 0x1000, mode settling,
 * output choice, self-copy, global-offset-table fix-up, BSS clearing, unpack
 * and the jump towards the kernel.
 *
 * Nothing here may use an absolute address before fix_got_and_zero_bss has
 * run: working values live in registers (asm/startup.h lists them) and the
 * image's own addresses come from startup_layout_words, which hold link-time
 * differences or link addresses corrected by the load displacement.
 *
 * Stack guard of the device-tree library. The prebuilt library is built with
 * stack protection: it loads __stack_chk_guard through its global-offset-table
 * slot, and it runs inside dt_pick_memory_start before the table is fixed up.
 * stack_guard_slot_fix therefore writes the guard word's run address into
 * that slot before the picker is called, and again after every fix-up (the
 * fix-up adds the displacement to all slots, this one included, and a
 * self-copy carries the slot as the first copy wrote it). The UEFI road calls
 * it at its entry too. Builds without the library have no such slot.
 */
#include "asm/func.h"
#include "asm/cp15.h"
#include "asm/startup.h"

	.syntax	unified
	.arm

	.section .text.boot_start, "ax", %progbits

/*
 * Reached from the branch at image offset 0x20; must be the first code.
 * Until the processor is in Supervisor mode the entry values stay in r5-r7:
 * FIQ mode banks r8-r12, so values kept there before the mode switch would
 * be lost with it.
 */
FUNC boot_start
	mrs	r6, cpsr			@ entry status
	bl	hyp_stub_setup			@ acts only in HYP mode; keeps r0-r2
	mov	r7, r1				@ machine type
	mov	r5, r2				@ boot-parameter pointer

	mrs	r0, cpsr
	tst	r0, #3				@ mode bits 1:0 both zero: User mode
	bne	1f
	mov	r0, #SEMIHOST_OP_ENTER_SVC
	svc	#SEMIHOST_SVC			@ outcome not checked
1:
	mrs	r0, cpsr
	bic	r1, r0, #MODE_MASK
	orr	r1, r1, #(MODE_SVC | PSR_I | PSR_F)
	and	r0, r0, #MODE_MASK
	cmp	r0, #MODE_HYP
	bne	2f
	orr	r1, r1, #PSR_A			@ leave HYP through ERET
	msr	spsr_cxsf, r1			@ SPSR_hyp: the current mode's own
	adr	r0, 3f
	msr_elr_hyp r0
	eret_insn
2:
	msr	cpsr_c, r1			@ mode, T, F, I; A stays
3:
	msr	spsr_cxsf, r6			@ boot_mode_record
	mov	r8, r5				@ boot-parameter pointer, for good
	b	pick_output_address
FUNC_END boot_start

/*
 * Chooses the output address (r4) and whether caches go on now, then goes on
 * to relocation_restart. Runs before the fix-up: the picker gets a stack at
 * the stack top and must use nothing but it and PC-relative data.
 */
FUNC pick_output_address
	mov	r0, pc
	and	r0, r0, #RAM_GUESS_ALIGN_MASK	@ default memory start
	load_run_address r5, startup_layout_words
	ldr	r1, [r5, #LW_STACK_TOP]
	add	sp, r5, #LW_STACK_TOP
	add	sp, sp, r1			@ stack top, run address
#if KOVRA_HAVE_FDT
	bl	stack_guard_slot_fix		@ keeps r0-r2
#endif
	mov	r1, r8
	bl	dt_pick_memory_start
	add	r4, r0, #KERNEL_LOAD_OFFSET	@ output value

	ldr	r1, [r5, #LW_EARLY_BOUND]
	add	r1, r1, r5
	add	r1, r1, #LW_EARLY_BOUND		@ run address of BSS end + headroom
	mov	r0, pc				@ the early-cache test point
	cmp	r0, r4
	bhs	1f				@ code at or above the output
	cmp	r4, r1
	blo	2f				@ the table could hit the image
1:
	bl	copy_leaves_cache_window
	cmp	r0, #0
	bne	2f
	bl	caches_enable
	b	relocation_restart
2:
	orr	r4, r4, #CACHES_OFF_FLAG	@ defer
	b	relocation_restart
FUNC_END pick_output_address

/*
 * r0 = 1 when relocation_restart will copy the image and the copy, up to its
 * heap end, would not lie inside the cacheable window of the table that
 * caches_enable builds for the output r4 (sections outside it are
 * execute-never on ARMv7, so the jump into the copy would abort); else 0.
 * Makes the same overlap tests as relocation_restart. Entered with r4, r5 =
 * run address of startup_layout_words and sp = stack top; changes r0-r3,
 * r9-r12.
 */
LOCAL_FUNC copy_leaves_cache_window
	mov	r11, lr
	ldr	r0, [r5, #LW_SIZE_WORD]
	add	r0, r0, r5
	add	r0, r0, #LW_SIZE_WORD		@ payload_size_word, run address
	bl	read_payload_size
	mov	r10, r0				@ unpacked size
	mov	r0, #0
	add	r1, sp, #DECOMP_HEAP_SIZE	@ heap end
	add	r2, r1, #PAGE_TABLE_ROOM
	cmp	r4, r2
	bhs	9f				@ no copy
	add	r2, r4, r10
	load_run_address r3, fix_got_and_zero_bss
	cmp	r2, r3
	bls	9f				@ no copy
	add	r2, r2, #RELOC_CLEARANCE
	bic	r2, r2, #0xff			@ destination
	load_run_address r3, relocation_restart
	bic	r3, r3, #0x1f			@ source start
	sub	r1, r1, r3
	adds	r1, r1, r2			@ the copy's heap end
	bcs	8f
	sub	r3, r4, #PAGE_TABLE_ROOM
	mov	r3, r3, lsr #18
	mov	r3, r3, lsl #18			@ window start, as the table has it
	adds	r3, r3, #CACHEABLE_RAM_WINDOW	@ window end
	bcs	8f				@ wraps: the window is empty
	cmp	r1, r3
	bls	9f
8:	mov	r0, #1
9:	ret	r11
FUNC_END copy_leaves_cache_window


	.section .text.boot_restart.0_start, "ax", %progbits

/*
 * Everything from here on runs also in the image's copy; nothing below this
 * routine runs there. Entered with r4 = output value, r7, r8 as kept.
 */
FUNC relocation_restart
	adr	r5, startup_layout_words
	ldr	r0, [r5, #LW_STACK_TOP]
	add	sp, r5, #LW_STACK_TOP
	add	sp, sp, r0			@ stack top of the image as it runs now
	ldr	r0, [r5, #LW_LOADED_END]
	add	r11, r5, #LW_STACK_TOP
	add	r11, r11, r0			@ end of the loaded bytes
	ldr	r0, [r5, #LW_SIZE_WORD]
	add	r0, r0, r5
	add	r0, r0, #LW_SIZE_WORD		@ payload_size_word, run address
	bl	read_payload_size
	mov	r10, r0				@ unpacked size

	add	r1, sp, #DECOMP_HEAP_SIZE
	add	r1, r1, #PAGE_TABLE_ROOM
	cmp	r4, r1
	bhs	fix_got_and_zero_bss		@ output above heap and table room
	add	r1, r4, r10
	adr	r2, fix_got_and_zero_bss
	cmp	r1, r2
	bls	fix_got_and_zero_bss		@ kernel ends below what still runs

	add	r6, r4, r10
	add	r6, r6, #RELOC_CLEARANCE
	bic	r6, r6, #0xff			@ destination
	adr	r9, relocation_restart
	bic	r9, r9, #0x1f			@ source start

	mrs	r0, spsr
	and	r0, r0, #MODE_MASK
	cmp	r0, #MODE_HYP
	bne	1f
	load_run_address r0, hyp_stub_vector_table
	sub	r0, r0, r9
	add	r0, r0, r6			@ the stub's table in the copy
	bl	hyp_request_vector_base
1:
	sub	r0, r11, r9
	add	r0, r0, #31
	bic	r0, r0, #31			@ length, whole 32-byte steps
	add	r11, r9, r0			@ source end
	add	r6, r6, r0			@ destination end
2:	ldmdb	r11!, {r0-r3, r5, r10, r12, lr}	@ top down: destination lies above
	stmdb	r6!, {r0-r3, r5, r10, r12, lr}
	cmp	r11, r9
	bhi	2b

	sub	r6, r6, r9			@ displacement (r6 = destination here)
	add	r0, r9, r6
	add	r1, sp, r6			@ the copy up to its stack top
	bl	caches_clean_range		@ keeps r6
	adr	r0, relocation_restart
	add	r0, r0, r6
	jump	r0
FUNC_END relocation_restart

/* Link-time words; see the offsets in asm/startup.h. */
OBJECT startup_layout_words
	.word	startup_layout_words
	.word	__bss_start
	.word	__bss_end
	.word	__got_start
	.word	__got_end
.Llw_stack_top:
	.word	__stack_top - .Llw_stack_top
	.word	__loaded_end - .Llw_stack_top
.Llw_early_bound:
	.word	__bss_end + EARLY_CACHE_HEADROOM - .Llw_early_bound
.Llw_size_word:
	.word	payload_size_word - .Llw_size_word
OBJECT_END startup_layout_words

/*
 * Adds the load displacement to every global-offset-table slot and clears
 * BSS. Entered from relocation_restart and from the UEFI hand-off entry with
 * r4, r7, r8 and sp set.
 */
FUNC fix_got_and_zero_bss
	adr	r5, startup_layout_words
	ldr	r0, [r5, #LW_SELF]
	sub	r6, r5, r0			@ displacement
	ldr	r0, [r5, #LW_BSS_START]
	ldr	r1, [r5, #LW_BSS_END]
	add	r0, r0, r6
	add	r1, r1, r6
	cmp	r6, #0
	beq	2f
	ldr	r2, [r5, #LW_GOT_START]
	ldr	r3, [r5, #LW_GOT_END]
	add	r2, r2, r6
	add	r3, r3, r6
1:	cmp	r2, r3
	ldrlo	r12, [r2]
	addlo	r12, r12, r6
	strlo	r12, [r2], #4
	blo	1b
2:
#if KOVRA_HAVE_FDT
	bl	stack_guard_slot_fix		@ the fix-up shifted this slot too
#endif
	mov	r2, #0
3:	add	r3, r0, #4			@ whole words that end inside BSS
	cmp	r3, r1
	strls	r2, [r0], #4
	bls	3b
4:	cmp	r0, r1				@ then any tail bytes
	strblo	r2, [r0], #1
	blo	4b
	b	decompress_and_launch
FUNC_END fix_got_and_zero_bss

#if KOVRA_HAVE_FDT
/*
 * Writes the run address of __stack_chk_guard into its global-offset-table
 * slot. Uses no stack and no register but r3 and r12, so both roads can call
 * it before anything else is set up.
 */
FUNC stack_guard_slot_fix
	ldr	r3, .Lgot_base
.Lgot_pc:
	add	r3, pc, r3			@ _GLOBAL_OFFSET_TABLE_, run address
	ldr	r12, .Lguard_slot
	add	r3, r3, r12			@ the guard's slot
	ldr	r12, .Lguard
.Lguard_pc:
	add	r12, pc, r12			@ __stack_chk_guard, run address
	str	r12, [r3]
	ret
.Lgot_base:
	.word	_GLOBAL_OFFSET_TABLE_ - (.Lgot_pc + 8)
.Lguard_slot:
	.word	__stack_chk_guard(GOT)
.Lguard:
	.word	__stack_chk_guard - (.Lguard_pc + 8)
FUNC_END stack_guard_slot_fix
#endif

/* Unpack, clean, caches off, then into the kernel. */
FUNC decompress_and_launch
	tst	r4, #CACHES_OFF_FLAG
	beq	1f
	bic	r4, r4, #CACHES_OFF_FLAG
	bl	caches_enable
1:
	/*
	 * The kernel may be unpacked over everything below fix_got_and_zero_bss,
	 * startup_layout_words included: take what is needed afterwards now.
	 */
	adr	r0, startup_layout_words
	ldr	r5, [r0, #LW_SIZE_WORD]
	add	r5, r5, r0
	add	r5, r5, #LW_SIZE_WORD		@ payload_size_word, run address
	ldr	r6, [r0, #LW_SELF]
	sub	r6, r0, r6			@ run address of the image's byte 0
	ldr	r1, [r0, #LW_STACK_TOP]
	add	r1, r1, r0
	add	r1, r1, #LW_STACK_TOP		@ heap start = stack top
	add	r2, r1, #DECOMP_HEAP_SIZE
	mov	r10, r2				@ heap end
	mov	r0, r4
	mov	r3, r7
	bl	run_payload_decompression

	/*
	 * The image's own dirty lines (its copy, BSS, stack, heap) must reach
	 * memory too: a kernel that cleans by set/way later would write them
	 * over memory it owns by then. After a self-copy the range starts a
	 * little below the copy, on the kernel's last bytes; cleaning those
	 * twice does no harm.
	 */
	mov	r0, r6
	mov	r1, r10
	bl	caches_clean_range
	mov	r0, r5
	bl	read_payload_size
	add	r1, r4, r0
	mov	r0, r4
	bl	caches_clean_range
	bl	caches_disable

	mrs	r0, spsr
	and	r0, r0, #MODE_MASK
	cmp	r0, #MODE_HYP
	bne	launch_kernel_image
	load_run_address r0, kernel_entry_hyp_vectors
	bl	hyp_request_vector_base		@ from HYP mode itself: never returns
	hvc0					@ arrives at launch_kernel_image in HYP
2:	b	2b
FUNC_END decompress_and_launch

/*
 * r0 = run address of payload_size_word (any alignment); returns the
 * little-endian word in r0. Lies above fix_got_and_zero_bss: it still runs
 * after the kernel has been unpacked over everything below.
 */
LOCAL_FUNC read_payload_size
	ldrb	r1, [r0]
	ldrb	r2, [r0, #1]
	orr	r1, r1, r2, lsl #8
	ldrb	r2, [r0, #2]
	orr	r1, r1, r2, lsl #16
	ldrb	r2, [r0, #3]
	orr	r0, r1, r2, lsl #24
	ret
FUNC_END read_payload_size
