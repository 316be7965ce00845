// Stopping PCI DMA before boot services end (drivers off the devices behind
// bridges, bus mastering off on the bridges), and the image's memory
// attributes.

#include "uefi/pci_dma.h"

#include "uefi/console.h"
#include "uefi/globals.h"

namespace {

EFI_STATUS read_config_word(EFI_PCI_IO_PROTOCOL *pci, uint32_t offset, uint16_t *word)
{
    return pci->Pci.Read(pci, EfiPciIoWidthUint16, offset, 1, word);
}

EFI_PCI_IO_PROTOCOL *pci_io_of(EFI_HANDLE handle)
{
    void *iface = nullptr;
    if (boot_services()->HandleProtocol(handle, &EFI_PCI_IO_PROTOCOL_GUID, &iface) != EFI_SUCCESS)
        return nullptr;
    return static_cast<EFI_PCI_IO_PROTOCOL *>(iface);
}

// Disconnects every driver of a device that is neither on bus 0 nor a VGA
// display controller.
void disconnect_device(EFI_HANDLE handle)
{
    EFI_PCI_IO_PROTOCOL *pci = pci_io_of(handle);
    if (pci == nullptr)
        return;
    UINTN segment, bus, device, function;
    if (pci->GetLocation(pci, &segment, &bus, &device, &function) != EFI_SUCCESS || bus == 0)
        return;
    uint16_t class_word;
    if (read_config_word(pci, PCI_CLASS_WORD_OFFSET, &class_word) != EFI_SUCCESS ||
        class_word == PCI_CLASS_VGA_DISPLAY)
        return;
    boot_services()->DisconnectController(handle, nullptr, nullptr);
}

void stop_bridge_bus_master(EFI_HANDLE handle)
{
    EFI_PCI_IO_PROTOCOL *pci = pci_io_of(handle);
    if (pci == nullptr)
        return;
    uint16_t class_word, command;
    if (read_config_word(pci, PCI_CLASS_WORD_OFFSET, &class_word) != EFI_SUCCESS ||
        class_word != PCI_CLASS_P2P_BRIDGE)
        return;
    if (read_config_word(pci, PCI_COMMAND_OFFSET, &command) != EFI_SUCCESS ||
        !(command & PCI_CMD_BUS_MASTER))
        return;
    command = static_cast<uint16_t>(command & ~PCI_CMD_BUS_MASTER);
    if (pci->Pci.Write(pci, EfiPciIoWidthUint16, PCI_COMMAND_OFFSET, 1, &command) != EFI_SUCCESS)
        stub_printf(STUB_ERR "ERROR: Failed to disable PCI busmastering\n");
}

}  // namespace

void stop_pci_bridge_dma()
{
    EFI_BOOT_SERVICES *bs = boot_services();
    UINTN size = 0;
    EFI_STATUS status = bs->LocateHandle(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &size, nullptr);
    if (status == EFI_SUCCESS || status == EFI_NOT_FOUND)
        return;
    if (status != EFI_BUFFER_TOO_SMALL) {
        stub_printf(STUB_ERR "ERROR: Failed to locate PCI I/O handles'\n");
        return;
    }
    void *buffer = nullptr;
    if (bs->AllocatePool(EfiLoaderData, size, &buffer) != EFI_SUCCESS) {
        stub_printf(STUB_ERR "ERROR: Failed to allocate memory for 'pci_handle'\n");
        return;
    }
    EFI_HANDLE *handles = static_cast<EFI_HANDLE *>(buffer);
    UINTN filled = size;
    if (bs->LocateHandle(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &filled, handles) !=
        EFI_SUCCESS) {
        stub_printf(STUB_ERR "ERROR: Failed to locate PCI I/O handles'\n");
        bs->FreePool(buffer);
        return;
    }
    // Never walk past the buffer, whatever size the firmware reports.
    UINTN count = (filled < size ? filled : size) / sizeof(EFI_HANDLE);
    for (UINTN i = 0; i < count; ++i)
        disconnect_device(handles[i]);
    for (UINTN i = 0; i < count; ++i)
        stop_bridge_bus_master(handles[i]);
    bs->FreePool(buffer);
}

void protect_image_regions(uint32_t base, uint32_t image_size, uint32_t code_size)
{
    void *iface = nullptr;
    if (boot_services()->LocateProtocol(&EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, nullptr, &iface) !=
            EFI_SUCCESS ||
        iface == nullptr)
        return;
    auto *attr = static_cast<EFI_MEMORY_ATTRIBUTE_PROTOCOL *>(iface);
    // A code region larger than the image would make the data length wrap.
    if (code_size > image_size)
        code_size = image_size;

    uint64_t attributes = 0;
    EFI_STATUS status = attr->GetMemoryAttributes(attr, base, image_size, &attributes);
    if (status != EFI_SUCCESS) {
        stub_printf(STUB_WARN "WARNING: Failed to retrieve memory attributes for image region: 0x%lx\n",
                    static_cast<uint32_t>(status));
        return;
    }
    if (attr->SetMemoryAttributes(attr, base, code_size, EFI_MEMORY_RO) != EFI_SUCCESS) {
        stub_printf(STUB_WARN "WARNING: Failed to remap code region read-only\n");
        return;
    }
    if (attributes & EFI_MEMORY_XP) {
        if (attr->ClearMemoryAttributes(attr, base, code_size, EFI_MEMORY_XP) != EFI_SUCCESS)
            stub_printf(STUB_WARN "WARNING: Failed to remap code region executable\n");
        return;
    }
    if (code_size == image_size)
        return;
    if (attr->SetMemoryAttributes(attr, static_cast<uint64_t>(base) + code_size,
                                  image_size - code_size, EFI_MEMORY_XP) != EFI_SUCCESS)
        stub_printf(STUB_WARN "WARNING: Failed to remap data region non-executable\n");
}
