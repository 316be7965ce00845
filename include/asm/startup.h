/*
 * Constants and register conventions of the start-up path, for the assembly
 * and for C++ or test code that needs the same numbers.
 */
#pragma once

#define KERNEL_LOAD_OFFSET	0x8000		/* output = memory start + this */
#define RAM_GUESS_ALIGN_MASK	0xf8000000	/* default start: pc rounded down to 128 MiB */
#define EARLY_CACHE_HEADROOM	0x103ff8	/* early-cache bound: BSS end + this */
#define PAGE_TABLE_ROOM		0x4000		/* 16 KiB first-level table below the output */
#define RELOC_CLEARANCE		0x900		/* self-copy lands this far past the kernel end */
#define DECOMP_HEAP_SIZE	0x10000		/* decompressor heap above the stack top */
#define STARTUP_STACK_SIZE	0x1000
#define CACHEABLE_RAM_WINDOW	0x10000000	/* 256 MiB mapped cacheable around the table */

#define SEMIHOST_SVC		0x123456
#define SEMIHOST_OP_ENTER_SVC	0x17

#define MODE_MASK		0x1f
#define MODE_USR		0x10
#define MODE_SVC		0x13
#define MODE_HYP		0x1a
#define MODE_SYS		0x1f
#define PSR_F			0x40
#define PSR_I			0x80
#define PSR_A			0x100

/* Bit 0 of the output value: caches not switched on yet. */
#define CACHES_OFF_FLAG		1

/* HYP stub calls (r0 = operation, r1 = argument). */
#define HYP_OP_VECTOR_BASE	0
#define HYP_OP_JUMP		1
#define HYP_STUB_BAD_CALL	0x0badca11

/* cpu_cache_ops_table rows: value, mask, then one instruction per job. */
#define CACHE_ROW_VALUE		0
#define CACHE_ROW_MASK		(CACHE_ROW_VALUE + 4)
#define CACHE_SLOT_ENABLE	(CACHE_ROW_MASK + 4)
#define CACHE_SLOT_DISABLE	(CACHE_SLOT_ENABLE + 4)
#define CACHE_SLOT_CLEAN	(CACHE_SLOT_DISABLE + 4)
#define CACHE_ROW_SIZE		(CACHE_SLOT_CLEAN + 4)
#define CACHE_ROW_COUNT		19

/* Page-table section entries. */
#define SECTION_UNCACHED	0xc12		/* AP 0b11, XN/bit 4, section */
#define SECTION_CACHEABLE	0xc00		/* | cacheable flags */
#define SECTION_CODE		0xc04		/* | cacheable flags: running code */
#define CACHE_FLAGS_V4		0x1e		/* B, C, bit 4 */
#define CACHE_FLAGS_V7		0x0e		/* B, C */

/* startup_layout_words: byte offsets of the nine words. */
#define LW_SELF			0		/* link address of the first word */
#define LW_BSS_START		4
#define LW_BSS_END		8
#define LW_GOT_START		12
#define LW_GOT_END		16
#define LW_STACK_TOP		20		/* relative to word 6 */
#define LW_LOADED_END		24		/* relative to word 6 */
#define LW_EARLY_BOUND		28		/* relative to word 8 */
#define LW_SIZE_WORD		32		/* relative to word 9 */

/*
 * Register use of the start-up path. The cache, MMU and HYP routines keep
 * r4-r8 and sp; they may change r0-r3, r9-r12 and lr.
 *   r4  output value (address | CACHES_OFF_FLAG)
 *   r6  load displacement across the self-copy's clean
 *   r7  machine type
 *   r8  boot-parameter pointer
 *   r9  in the cache routines: the MIDR value that cpu_cache_dispatch read
 * boot_start keeps the entry status in r6 and the boot-parameter pointer in
 * r5 until it runs in Supervisor mode (FIQ mode banks r8-r12).
 */
