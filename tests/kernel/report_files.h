// What the UEFI stub left the kernel about files and measurements
// (report_files.cpp):
//
//   KTEST uefi initrd table=ok|missing start=... len=... crc=...
//   KTEST uefi eventlog table=ok|missing format=... size=... final=... events=... walk=ok|bad
//         options-tag=yes|no
//   KTEST uefi final-events table=ok|missing count=... walk=ok|bad initrd-tag=yes|no
//
// crc is the CRC-32 (as zlib computes it) of the initrd bytes. The tags are
// the PCR 9 tagged events of the load options (in the copied log) and of a
// LoadFile2 initrd (logged later, so in the firmware's final-events table).
#pragma once

#include <stdint.h>

void report_uefi_files(uint32_t cfg_phys, uint32_t tables);
