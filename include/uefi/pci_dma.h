// Bus-master stop for PCI bridges and image memory attributes.
#pragma once

#include "efi.h"

#pragma GCC visibility push(hidden)

constexpr uint32_t PCI_COMMAND_OFFSET = 0x04;
constexpr uint32_t PCI_CLASS_WORD_OFFSET = 0x0a;
constexpr uint16_t PCI_CLASS_VGA_DISPLAY = 0x0300;
constexpr uint16_t PCI_CLASS_P2P_BRIDGE = 0x0604;
constexpr uint16_t PCI_CMD_BUS_MASTER = 0x0004;

// First pass: drivers off every device not on bus 0 and not VGA; second
// pass: bus mastering off on every PCI-to-PCI bridge. Never stops the boot.
void stop_pci_bridge_dma();
// Code region read-only (and executable), the rest of the image
// non-executable, through the memory-attribute protocol when there is one.
void protect_image_regions(uint32_t base, uint32_t image_size, uint32_t code_size);

#pragma GCC visibility pop
