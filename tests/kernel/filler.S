// Several MiB of code-like bytes after the kernel's code, so that unpacking
// and self-copying the image have real work to do. Covered by the checksum.
    .section .filler, "a", %progbits
    .balign 4
    .incbin KTEST_FILLER

// The build stores the CRC-32 of every byte before this word here.
    .section .trailer, "a", %progbits
    .balign 4
    .global kernel_trailer
kernel_trailer:
    .word   0
