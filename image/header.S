// Header page of the boot image, bytes 0x0000-0x0fff.
//
// Read three ways: a plain boot loader executes it from byte 0 and falls
// through to the branch into boot_start; it may read the boot-image header
// words at 0x24-0x3c; UEFI firmware reads "MZ", the PE offset at 0x3c and the
// PE/COFF headers from 0x40. Values that depend on the link come from
// symbols that image.ld defines (the image is linked at 0, so they are
// offsets and relative addresses at once).

#define BOOT_IMAGE_MAGIC        0x016f2818
#define BYTE_ORDER_PROBE        0x04030201
#define EXT_TABLE_MARKER        0x45454545
#define PE_HEADER_OFFSET        0x40

#define PE_MACHINE_ARM_MIXED    0x01c2
#define PE_SECTION_COUNT        2
#define PE_OPTIONAL_HEADER_SIZE 0x90
// Executable image, line numbers stripped, 32-bit machine, debug information stripped.
#define PE_IMAGE_CHARACTERISTICS 0x0306
#define PE32_MAGIC              0x010b
#define PE_LINKER_MAJOR         2
#define PE_LINKER_MINOR         20
#define PE_SECTION_ALIGNMENT    0x1000
#define PE_FILE_ALIGNMENT       0x200
#define PE_IMAGE_VERSION_MAJOR  3
#define PE_SUBSYSTEM_EFI_APPLICATION 10
#define PE_DIRECTORY_COUNT      6
#define PE_TEXT_CHARACTERISTICS 0x60000020   // code, execute, read
#define PE_DATA_CHARACTERISTICS 0xc0000040   // initialised data, read, write

// ARMv6K/ARMv7 hint NOP, stored as data: the header page is assembled for
// every architecture and these two words are never executed.
#define A32_HINT_NOP            0xe320f000

        .section .head, "ax", %progbits
        .arm
        .syntax unified

        .global image_entry_stub
        .type   image_entry_stub, %function
image_entry_stub:
        // Bytes 4d 5a ("MZ") 25 e2. The pair cancels itself: r5 and the
        // flags (no S bit) are as they were.
        eor     r5, r5, #0x4d000
        eor     r5, r5, #0x4d000
        .rept   6
        mov     r0, r0
        .endr
        b       boot_start
        .size   image_entry_stub, . - image_entry_stub

// Boot-image header (0x24-0x3c); 0x3c doubles as the DOS header's e_lfanew.
        .word   BOOT_IMAGE_MAGIC
        .word   0                       // linked for address 0: load anywhere
        .word   __loaded_end            // end of the loaded bytes = file size
        .word   BYTE_ORDER_PROBE
        .word   EXT_TABLE_MARKER
        .word   image_extension_table
        .word   PE_HEADER_OFFSET

// PE signature and COFF file header.
        .org    PE_HEADER_OFFSET
pe_signature:
        .ascii  "PE\0\0"
        .short  PE_MACHINE_ARM_MIXED
        .short  PE_SECTION_COUNT
        .word   0                       // TimeDateStamp
        .word   0                       // PointerToSymbolTable
        .word   0                       // NumberOfSymbols
        .short  PE_OPTIONAL_HEADER_SIZE
        .short  PE_IMAGE_CHARACTERISTICS

// PE32 optional header.
pe_optional_header:
        .short  PE32_MAGIC
        .byte   PE_LINKER_MAJOR, PE_LINKER_MINOR
        .word   __pe_text_size          // SizeOfCode
        .word   __pe_data_virtual_size  // SizeOfInitializedData
        .word   0                       // SizeOfUninitializedData
        .word   firmware_entry          // AddressOfEntryPoint
        .word   __text_start            // BaseOfCode
        .word   __data_start            // BaseOfData
        .word   0                       // ImageBase
        .word   PE_SECTION_ALIGNMENT
        .word   PE_FILE_ALIGNMENT
        .short  0, 0                    // operating-system version
        .short  PE_IMAGE_VERSION_MAJOR, 0
        .short  0, 0                    // subsystem version
        .word   0                       // Win32VersionValue
        .word   __pe_image_size         // SizeOfImage
        .word   __text_start            // SizeOfHeaders: the header page
        .word   0                       // CheckSum
        .short  PE_SUBSYSTEM_EFI_APPLICATION
        .short  0                       // DllCharacteristics
        .word   0, 0, 0, 0              // stack and heap reserve and commit
        .word   0                       // LoaderFlags
        .word   PE_DIRECTORY_COUNT
        .rept   PE_DIRECTORY_COUNT      // export, import, resource, exception,
        .word   0, 0                    // certificate, base relocation: none
        .endr
        .if     . - pe_optional_header != PE_OPTIONAL_HEADER_SIZE
        .error  "PE32 optional header has the wrong size"
        .endif

// Section table: two 40-byte entries, file offset = relative address.
        .ascii  ".text\0\0\0"
        .word   __pe_text_size          // VirtualSize
        .word   __text_start            // VirtualAddress
        .word   __pe_text_size          // SizeOfRawData
        .word   __text_start            // PointerToRawData
        .word   0, 0                    // relocations, line numbers
        .short  0, 0
        .word   PE_TEXT_CHARACTERISTICS

        .ascii  ".data\0\0\0"
        .word   __pe_data_virtual_size  // up to the heap end, 0x200 multiple
        .word   __data_start
        .word   __pe_data_file_size
        .word   __data_start
        .word   0, 0
        .short  0, 0
        .word   PE_DATA_CHARACTERISTICS

        .if     . - pe_signature != 0x138 - PE_HEADER_OFFSET
        .error  "section table must end at 0x138"
        .endif
        .word   A32_HINT_NOP, A32_HINT_NOP

        .org    0x1000                  // zero fill to the start of .text
