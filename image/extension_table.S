// image_extension_table: the first item of the read-only data, found by
// outside loaders through header word 0x38. A list of entries, each starting
// with its length in 32-bit words (that word included), ended by a zero word.
// The image itself never reads it.

#include "asm/startup.h"

#define EXT_ENTRY_WORDS         6

        .section .rodata.image_extension_table, "a", %progbits
        .balign 4
        .global image_extension_table
        .type   image_extension_table, %object
image_extension_table:
        .word   EXT_ENTRY_WORDS
        .ascii  "KQSZ"
        .word   payload_size_word       // image offset of the unpacked size
        .word   image_payload_bss_size  // zeroed memory the kernel needs past its end (mkimage --bss-size)
        .word   KERNEL_LOAD_OFFSET
        .word   DECOMP_HEAP_SIZE
        .word   0                       // end of the table
        .size   image_extension_table, . - image_extension_table
