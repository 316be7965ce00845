// Simulated PCI devices and memory-attribute protocol (see sim_pci.h).
#include "sim_pci.h"

#include <cstring>

namespace sim {

namespace {

// Stands in for PCI firmware and the memory-attribute protocol by putting plain functions into
// protocol tables. Such a function gets just its protocol pointer, so it reaches the simulation
// object through these two pointers, which the constructors set and the destructors clear; one
// object of each class can therefore be served at a time. PCI calls find their device by the
// address of its protocol member, record the request, then answer an injected status or the
// device's state. Requests outside the expected pattern also go into violations for the test to
// check.
PciBus *g_bus = nullptr;
MemoryAttributes *g_attributes = nullptr;

EFI_STATUS pci_read(EFI_PCI_IO_PROTOCOL *self, EFI_PCI_IO_PROTOCOL_WIDTH width, uint32_t offset,
                    UINTN count, void *buffer) {
    // An unknown protocol pointer is refused without a violation; the bus's violations list is
    // used below only once a device has been found.
    PciDevice *d = g_bus ? g_bus->device_of(self) : nullptr;
    if (!d) return EFI_INVALID_PARAMETER;
    if (width != EfiPciIoWidthUint16 || count != 1 || !buffer) {
        g_bus->violations.push_back("config read that is not one 16-bit word");
        return EFI_INVALID_PARAMETER;
    }
    d->config_reads.push_back(offset);
    uint16_t v;
    if (offset == 0x0a) {
        // The counter rises before the lookup, so the set holds 1-based numbers: with {2}, the
        // first read succeeds, the second fails and the third succeeds again.
        if (d->fail_class_read.count(++d->class_reads)) return EFI_DEVICE_ERROR;
        v = d->class_word;
    } else if (offset == 0x04) {
        if (d->command_read_status != EFI_SUCCESS) return d->command_read_status;
        v = d->command;
    } else {
        g_bus->violations.push_back("config read at an unexpected offset");
        return EFI_UNSUPPORTED;
    }
    memcpy(buffer, &v, 2);
    return EFI_SUCCESS;
}

EFI_STATUS pci_write(EFI_PCI_IO_PROTOCOL *self, EFI_PCI_IO_PROTOCOL_WIDTH width, uint32_t offset,
                     UINTN count, void *buffer) {
    PciDevice *d = g_bus ? g_bus->device_of(self) : nullptr;
    if (!d) return EFI_INVALID_PARAMETER;
    if (width != EfiPciIoWidthUint16 || count != 1 || !buffer || offset != 0x04) {
        g_bus->violations.push_back("config write that is not the command word");
        return EFI_INVALID_PARAMETER;
    }
    uint16_t v;
    memcpy(&v, buffer, 2);
    // Recorded before the status check, so a failing write still shows in writes and events, while
    // command keeps its old value for the next read.
    d->writes.push_back(v);
    g_bus->events.push_back({'w', d->handle});
    if (d->write_status != EFI_SUCCESS) return d->write_status;
    d->command = v;
    return EFI_SUCCESS;
}

EFI_STATUS pci_location(EFI_PCI_IO_PROTOCOL *self, UINTN *segment, UINTN *bus, UINTN *device,
                        UINTN *function) {
    PciDevice *d = g_bus ? g_bus->device_of(self) : nullptr;
    if (!d || !segment || !bus || !device || !function) return EFI_INVALID_PARAMETER;
    // An injected failure returns before any of the four outputs is written.
    if (d->location_status != EFI_SUCCESS) return d->location_status;
    *segment = 0;
    *bus = d->bus;
    *device = static_cast<UINTN>(d - &g_bus->devices[0]) & 31;
    *function = 0;
    return EFI_SUCCESS;
}

EFI_STATUS sim_disconnect_controller(EFI_HANDLE controller, EFI_HANDLE driver, EFI_HANDLE child) {
    if (!g_bus) return EFI_UNSUPPORTED;
    if (active().boot_services_exited)
        active().violations.push_back("DisconnectController called after ExitBootServices");
    if (driver || child) g_bus->violations.push_back("DisconnectController of one driver only");
    // The handle is recorded before the lookup, so one that belongs to no device still appears in
    // disconnected and events; only the per-device counter misses it.
    g_bus->disconnected.push_back(controller);
    g_bus->events.push_back({'d', controller});
    PciDevice *d = g_bus->device_at(controller);
    if (!d) {
        g_bus->violations.push_back("DisconnectController of a handle that is no PCI device");
        return EFI_INVALID_PARAMETER;
    }
    ++d->disconnects;
    return g_bus->disconnect_status;
}

EFI_STATUS ma_get(EFI_MEMORY_ATTRIBUTE_PROTOCOL *self, EFI_PHYSICAL_ADDRESS base, uint64_t length,
                  uint64_t *attributes) {
    MemoryAttributes *m = g_attributes;
    if (!m || self != &m->proto || !attributes) return EFI_INVALID_PARAMETER;
    // A get has no attributes argument, so 0 is logged in its place.
    m->calls.push_back({"get", base, length, 0});
    if (m->get_status != EFI_SUCCESS) return m->get_status;
    *attributes = m->attributes;
    return EFI_SUCCESS;
}

EFI_STATUS ma_set(EFI_MEMORY_ATTRIBUTE_PROTOCOL *self, EFI_PHYSICAL_ADDRESS base, uint64_t length,
                  uint64_t attributes) {
    MemoryAttributes *m = g_attributes;
    if (!m || self != &m->proto) return EFI_INVALID_PARAMETER;
    m->calls.push_back({"set", base, length, attributes});
    ++m->set_calls;
    // set_calls already counts this call: with set_fail_at 2, the second Set answers set_status
    // and the others succeed.
    if (m->set_fail_at == 0 || m->set_fail_at == m->set_calls) return m->set_status;
    return EFI_SUCCESS;
}

EFI_STATUS ma_clear(EFI_MEMORY_ATTRIBUTE_PROTOCOL *self, EFI_PHYSICAL_ADDRESS base, uint64_t length,
                    uint64_t attributes) {
    MemoryAttributes *m = g_attributes;
    if (!m || self != &m->proto) return EFI_INVALID_PARAMETER;
    m->calls.push_back({"clear", base, length, attributes});
    return m->clear_status;
}

}  // namespace

PciBus::PciBus(Firmware &fw) : fw_(fw) {
    g_bus = this;
    fw.systab()->BootServices->DisconnectController = sim_disconnect_controller;
}

PciBus::~PciBus() {
    // The entry becomes null rather than its earlier value. The firmware must outlive the bus,
    // because fw_ is a reference.
    fw_.systab()->BootServices->DisconnectController = nullptr;
    g_bus = nullptr;
}

PciDevice &PciBus::add(uint32_t bus, uint16_t class_word, uint16_t command) {
    // Growing a deque at its end keeps references to earlier elements valid. That matters because
    // &d.proto is handed to the firmware and callers keep the returned reference.
    devices.emplace_back();
    PciDevice &d = devices.back();
    d.bus = bus;
    d.class_word = class_word;
    d.command = command;
    d.proto.Pci.Read = pci_read;
    d.proto.Pci.Write = pci_write;
    d.proto.GetLocation = pci_location;
    d.handle = fw_.new_handle();
    fw_.install_protocol(d.handle, EFI_PCI_IO_PROTOCOL_GUID, &d.proto);
    return d;
}

PciDevice *PciBus::device_of(EFI_PCI_IO_PROTOCOL *self) {
    for (auto &d : devices)
        if (&d.proto == self) return &d;
    return nullptr;
}

PciDevice *PciBus::device_at(EFI_HANDLE handle) {
    for (auto &d : devices)
        if (d.handle == handle) return &d;
    return nullptr;
}

MemoryAttributes::MemoryAttributes(Firmware &fw) {
    proto.GetMemoryAttributes = ma_get;
    proto.SetMemoryAttributes = ma_set;
    proto.ClearMemoryAttributes = ma_clear;
    fw.install_protocol(fw.new_handle(), EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, &proto);
    g_attributes = this;
}

MemoryAttributes::~MemoryAttributes() { g_attributes = nullptr; }

}  // namespace sim
