// Unpack entry, called by the start-up once the global offset table is fixed
// and BSS is cleared. Everything here is reached through GOT slots: the
// payload bounds, the heap words, the words below and halt_with_message.
#include "boot.h"
#include "xz_unpack.h"

addr_t decomp_output_base;
addr_t boot_machine_type;

namespace {

// The unpacked size stands in the four bytes before end, at any alignment:
// read byte by byte.
addr_t read_payload_size_word(addr_t end) {
    const uint8_t *p = reinterpret_cast<const uint8_t *>(end - 4);
    return addr_t(p[0]) | addr_t(p[1]) << 8 | addr_t(p[2]) << 16 | addr_t(p[3]) << 24;
}

// Stores kept in program order.
void store_word(addr_t &word, addr_t value) {
    *static_cast<volatile addr_t *>(&word) = value;
}

}  // namespace

extern "C" int run_payload_decompression(addr_t output, addr_t heap_start, addr_t heap_end,
                                         addr_t machine_type) {
    store_word(decomp_output_base, output);
    store_word(heap_base, heap_start);
    store_word(heap_limit, heap_end);
    store_word(boot_machine_type, machine_type);

    boot_putstr("Uncompressing Kovra...");
    // The input covers the stream and the size word behind it; the decoder
    // stops at the stream footer. Output is bounded by the size word.
    addr_t end = reinterpret_cast<addr_t>(payload_end);
    addr_t input_size = end - reinterpret_cast<addr_t>(payload_start);
    addr_t unpacked_size = read_payload_size_word(end);
    int result = boot_unpack_xz(payload_start, input_size, reinterpret_cast<uint8_t *>(output), unpacked_size,
                                halt_with_message);
    if (result != 0)
        halt_with_message("decompressor returned an error");
    boot_putstr(" done, booting the kernel.\n");
    return 0;
}
