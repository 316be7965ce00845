// Stand-ins for the image's linker symbols that the stub reads: the
// extension table (word 3: payload BSS size) and payload_end, just past the
// unpacked-size word, which stands at an odd address as it may in the image.
#include <cstdint>

#include "sim_firmware.h"

asm(".data\n"
    ".balign 4\n"
    ".globl image_extension_table\n"
    "image_extension_table:\n"
    ".long 6, 0x5a53514b, 0, 0x38e7c, 0x8000, 0x10000, 0\n"
    ".byte 0xee\n"
    "sim_payload_size_word:\n"
    ".byte 0x54, 0xaa, 0x89, 0x01\n"
    ".globl payload_end\n"
    "payload_end:\n"
    ".byte 0xee, 0xee, 0xee\n"
    ".previous\n");

extern "C" uint8_t payload_end[];
extern "C" uint32_t image_extension_table[];

namespace sim {

void set_payload(uint32_t unpacked_size, uint32_t bss_size) {
    uint8_t *word = reinterpret_cast<uint8_t *>(reinterpret_cast<uintptr_t>(payload_end) - 4);
    for (int i = 0; i < 4; ++i) word[i] = static_cast<uint8_t>(unpacked_size >> (8 * i));
    image_extension_table[3] = bss_size;
}

}  // namespace sim
