// Stand-in until the PCI pass exists: no bridge is touched and no memory
// attribute is changed.

#include "uefi/pci_dma.h"

void stop_pci_bridge_dma() {}

void protect_image_regions(uint32_t /*base*/, uint32_t /*image_size*/, uint32_t /*code_size*/) {}
