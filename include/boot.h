// Compiled half of the start-up path: the device-tree memory picker, the
// unpack entry and the fatal halt.
//
// Register interface for the start-up assembly (plain AAPCS calls, A32):
//
//   dt_pick_memory_start   r0 = default memory start, r1 = boot-parameter
//                          pointer (r2 at entry; may be 0 or anything).
//                          Returns the memory start in r0. Uses only the
//                          stack (sp 8-byte aligned, a few hundred bytes) and
//                          PC-relative constants: callable before the GOT is
//                          fixed and BSS is cleared, MMU off. The device-tree
//                          library it calls reads __stack_chk_guard through
//                          its GOT slot, so that slot must already hold the
//                          guard's run address. Clobbers r0-r3, r12, lr, flags.
//
//   run_payload_decompression
//                          r0 = output address, r1 = heap start, r2 = heap end,
//                          r3 = machine type. Needs the fixed GOT and cleared
//                          BSS. Returns r0 = 0 after a complete unpack; never
//                          returns otherwise. Clobbers r0-r3, r12, lr, flags.
//
// r4-r11 and sp are preserved by both.
#pragma once

#include "boot_types.h"

// The memory start chosen from the device tree is rounded up to this.
inline constexpr uint32_t MEM_START_GRANULE = 0x200000;

extern "C" {

// Lowest usable start of a memory bank in the device tree at tree, rounded up
// to MEM_START_GRANULE; default_start when tree is no usable device tree.
uint32_t dt_pick_memory_start(uint32_t default_start, const void *tree);
// First cell of a root-node property; 1 when the root or the property is
// missing or shorter than one cell.
uint32_t dt_root_cell_count(const void *tree, const char *name);
// One big-endian cell when count <= 1, else two cells high first; read byte by
// byte, so cells may lie at any alignment.
uint64_t dt_read_cells(const void *cells, uint32_t count);

// Character output of the start-up and the decoder: walks the text and drops
// it.
void boot_putstr(const char *text);

// The one fatal stop: drops the message and spins. Its address is the
// decoder's error callback, taken from its GOT slot.
[[noreturn]] KOVRA_GOT_VISIBLE void halt_with_message(const char *message);
[[noreturn]] void report_division_by_zero(void);
// Called by fortified length checks in linked code; name is not used.
[[noreturn]] void report_buffer_overflow(const char *name);

// Unpacks the payload to output with the decompressor heap [heap_start,
// heap_end); returns 0, and returns only after a complete unpack.
int run_payload_decompression(addr_t output, addr_t heap_start, addr_t heap_end, addr_t machine_type);

// Words written by run_payload_decompression and read by nothing (BSS).
KOVRA_GOT_VISIBLE extern addr_t decomp_output_base;
KOVRA_GOT_VISIBLE extern addr_t boot_machine_type;

// Linker symbols of the image: the first byte of the .xz stream, and the
// address just past payload_size_word (the unpacked size, little-endian,
// unaligned) that follows the stream.
KOVRA_GOT_VISIBLE extern const uint8_t payload_start[];
KOVRA_GOT_VISIBLE extern const uint8_t payload_end[];

}  // extern "C"
