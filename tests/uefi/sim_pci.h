// Simulated PCI devices and memory-attribute protocol for the stub's host
// tests.
//
//   sim::PciBus pci(fw);    installs DisconnectController into the boot
//                           services (it records the handle and answers
//                           pci.disconnect_status) and removes it again.
//   auto &d = pci.add(bus, class_word, command);
//                           a device on a new handle with EFI_PCI_IO_PROTOCOL.
//   d.disconnects           DisconnectController calls for its handle.
//   d.writes                command words written (offset 4, 16 bits).
//   d.config_reads          every Pci.Read as (offset).
//   pci.events              disconnects and writes of all devices, in order.
//   Faults: d.location_status; d.fail_class_read (set of 1-based class-word
//   read numbers that fail); d.command_read_status; d.write_status.
//
//   sim::MemoryAttributes ma(fw);   EFI_MEMORY_ATTRIBUTE_PROTOCOL, found by
//                           LocateProtocol; ma.attributes is what
//                           GetMemoryAttributes reports; ma.calls lists
//                           every call; ma.get_status / set_status /
//                           clear_status (set_status_at: the n-th Set call).
#pragma once

#include <deque>
#include <set>
#include <string>
#include <vector>

#include "sim_firmware.h"

namespace sim {

struct PciDevice {
    EFI_PCI_IO_PROTOCOL proto{};
    EFI_HANDLE handle = nullptr;
    uint32_t bus = 0;
    uint16_t class_word = 0;
    uint16_t command = 0;

    EFI_STATUS location_status = EFI_SUCCESS;
    std::set<uint32_t> fail_class_read;
    EFI_STATUS command_read_status = EFI_SUCCESS;
    EFI_STATUS write_status = EFI_SUCCESS;

    uint32_t class_reads = 0;
    std::vector<uint32_t> config_reads;
    std::vector<uint16_t> writes;
    uint32_t disconnects = 0;
};

class PciBus {
  public:
    explicit PciBus(Firmware &fw);
    ~PciBus();
    PciBus(const PciBus &) = delete;
    PciBus &operator=(const PciBus &) = delete;

    PciDevice &add(uint32_t bus, uint16_t class_word, uint16_t command);
    PciDevice *device_of(EFI_PCI_IO_PROTOCOL *self);
    PciDevice *device_at(EFI_HANDLE handle);

    std::deque<PciDevice> devices;  // stable addresses
    std::vector<EFI_HANDLE> disconnected;
    // Disconnects ('d') and command-word writes ('w') in the order they came.
    std::vector<std::pair<char, EFI_HANDLE>> events;
    EFI_STATUS disconnect_status = EFI_SUCCESS;
    // Problems seen (bad widths, counts, offsets, unknown handles).
    std::vector<std::string> violations;

  private:
    Firmware &fw_;
};

struct MemoryAttributeCall {
    std::string op;  // "get", "set", "clear"
    uint64_t base;
    uint64_t length;
    uint64_t attributes;
};

class MemoryAttributes {
  public:
    explicit MemoryAttributes(Firmware &fw);
    ~MemoryAttributes();
    MemoryAttributes(const MemoryAttributes &) = delete;
    MemoryAttributes &operator=(const MemoryAttributes &) = delete;

    EFI_MEMORY_ATTRIBUTE_PROTOCOL proto{};
    uint64_t attributes = 0;
    EFI_STATUS get_status = EFI_SUCCESS;
    EFI_STATUS set_status = EFI_SUCCESS;
    uint32_t set_fail_at = 0;  // the n-th Set call answers set_status (0: every one)
    EFI_STATUS clear_status = EFI_SUCCESS;
    std::vector<MemoryAttributeCall> calls;
    uint32_t set_calls = 0;
};

}  // namespace sim
