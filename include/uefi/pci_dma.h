// Bus-master stop for PCI bridges and image memory attributes.
#pragma once

#include "efi.h"

#pragma GCC visibility push(hidden)

void stop_pci_bridge_dma();
void protect_image_regions(uint32_t base, uint32_t image_size, uint32_t code_size);

#pragma GCC visibility pop
