// What the UEFI stub left the kernel about devices (report_devices.cpp):
//
//   KTEST uefi seed table=ok|missing len=... nonzero=yes|no
//   KTEST uefi screen table=ok|missing kind=... width=... height=... bpp=... base=... base-high=...
//         size=... line=... red=SIZE/SHIFT green=... blue=... reserved=... fixed-one=... caps=...
//   KTEST uefi pci ecam=...|none devices=N
//   KTEST uefi pci-dev bus=... dev=... fn=... class=... cmd=... master=on|off behind=bridge|root
//
// Only reads: the configuration tables (physical), the tree at r2 and the
// PCI configuration space its ECAM host bridge describes.
#pragma once

#include <stdint.h>

void report_uefi_devices(uint32_t cfg_phys, uint32_t tables, uint32_t r2);
