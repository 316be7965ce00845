// PE entry point of the image and the boot sequence of the UEFI road.

#include "uefi/firmware_entry.h"

#include "runtime.h"
#include "uefi/cmdline.h"
#include "uefi/console.h"
#include "uefi/cpu_mode.h"
#include "uefi/devtree_handover.h"
#include "uefi/file_loading.h"
#include "uefi/globals.h"
#include "uefi/graphics.h"
#include "uefi/measured_boot.h"
#include "uefi/memory.h"
#include "uefi/random_seed.h"

#if KOVRA_HAVE_FDT

#if defined(KOVRA_HOST)
// The guard word's slot needs no fix-up on the host.
static void stack_guard_slot_fix() {}
#else
// boot/boot_start.S: points libfdt's slot of __stack_chk_guard at the guard.
extern "C" __attribute__((visibility("hidden"))) void stack_guard_slot_fix();
#endif

namespace {

constexpr uint32_t INITRD_SOFT_LIMIT = 0xffffffff;
constexpr uint32_t INITRD_WINDOW_ALIGN = 0x400000;   // 4 MiB
constexpr uint32_t INITRD_WINDOW_BYTES = 0x20000000;  // 512 MiB

const char default_cmdline[] = "";

void install_reservation_table()
{
    EFI_BOOT_SERVICES *bs = boot_services();
    void *record = nullptr;
    if (bs->AllocatePool(EfiLoaderData, sizeof(reservation_list), &record) != EFI_SUCCESS) {
        stub_printf(STUB_ERR "ERROR: Failed to allocate memreserve entry!\n");
        return;
    }
    KOVRA_RT(memset)(record, 0, sizeof(reservation_list));
    if (bs->InstallConfigurationTable(&KOVRA_RESERVATION_TABLE_GUID, record) != EFI_SUCCESS)
        stub_printf(STUB_ERR "ERROR: Failed to install memreserve config table!\n");
}

}  // namespace

uint32_t initrd_hard_limit(uint32_t image_addr)
{
    uint32_t block = image_addr & ~(INITRD_WINDOW_ALIGN - 1);
    if (block > 0xffffffffu - INITRD_WINDOW_BYTES)
        return 0xffffffffu;
    return block + INITRD_WINDOW_BYTES;
}

EFI_STATUS fetch_load_options(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, char **cmdline)
{
    uint32_t size = 0;
    char *line = convert_load_options(loaded_image, &size);
    if (line == nullptr) {
        stub_printf(STUB_ERR "ERROR: getting command line via LOADED_IMAGE_PROTOCOL\n");
        return EFI_OUT_OF_RESOURCES;
    }
    EFI_STATUS status = EFI_SUCCESS;
    if (line[0] == 0)
        status = parse_boot_options(default_cmdline);
    if (status == EFI_SUCCESS && static_cast<int32_t>(size) > 0)
        status = parse_boot_options(line);
    if (status != EFI_SUCCESS) {
        stub_printf(STUB_ERR "ERROR: Failed to parse options\n");
        boot_services()->FreePool(line);
        return status;
    }
    *cmdline = line;
    return EFI_SUCCESS;
}

EFI_STATUS boot_sequence(EFI_HANDLE image_handle, EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                         uint32_t image_addr, const char *cmdline)
{
    EFI_STATUS status = check_cpu_mode();
    if (status != EFI_SUCCESS)
        return status;

    display_record *record = nullptr;
    UINTN handle_bytes = 0;
    if (boot_services()->LocateHandle(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr,
                                      &handle_bytes, nullptr) == EFI_BUFFER_TOO_SMALL) {
        record = alloc_display_record();
        if (record != nullptr &&
            setup_display(record, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID,
                          static_cast<uint32_t>(handle_bytes)) != EFI_SUCCESS) {
            free_display_record(record);
            record = nullptr;
        }
    }

    copy_event_log_table();
    fetch_initrd(loaded_image, INITRD_SOFT_LIMIT, initrd_hard_limit(image_addr));
    refresh_seed_table();

    const auto *properties =
        static_cast<const EFI_RT_PROPERTIES_TABLE *>(find_config_table(EFI_RT_PROPERTIES_TABLE_GUID));
    uint32_t supported = properties ? properties->RuntimeServicesSupported : EFI_RT_SUPPORTED_ALL;
    if (!(supported & EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP))
        skip_virtual_map = 1;

    install_reservation_table();

    status = devtree_handover(image_handle, loaded_image, image_addr, cmdline);
    free_display_record(record);
    return status;
}

extern "C" EFI_STATUS firmware_entry(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE *system_table)
{
    firmware_systab = system_table;
    stack_guard_slot_fix();
    if (system_table == nullptr || system_table->Hdr.Signature != EFI_SYSTEM_TABLE_SIGNATURE)
        return EFI_INVALID_PARAMETER;

    void *interface = nullptr;
    EFI_STATUS status = boot_services()->HandleProtocol(image_handle,
                                                        &EFI_LOADED_IMAGE_PROTOCOL_GUID, &interface);
    if (status != EFI_SUCCESS) {
        stub_printf(STUB_ERR "ERROR: Failed to get loaded image protocol\n");
        return status;
    }
    auto *loaded_image = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(interface);

    char *cmdline = nullptr;
    status = fetch_load_options(loaded_image, &cmdline);
    if (status != EFI_SUCCESS)
        return status;

    stub_printf(STUB_INFO "Booting Kovra Kernel...\n");

    uint32_t image_addr = 0;
    uint32_t image_size = 0;
    uint32_t reserve_addr = 0;
    uint32_t reserve_size = 0;
    status = place_kernel_region(&image_addr, &image_size, &reserve_addr, &reserve_size);
    if (status != EFI_SUCCESS) {
        stub_printf(STUB_ERR "ERROR: Failed to relocate kernel\n");
        return status;
    }

    // Returns only when the boot failed: give the kernel region back. The
    // command line stays allocated.
    status = boot_sequence(image_handle, loaded_image, image_addr, cmdline);
    free_pages_sized(image_size, image_addr);
    free_pages_sized(reserve_size, reserve_addr);
    return status;
}

#else  // !KOVRA_HAVE_FDT

// Builds without the device-tree library (cores the UEFI road does not
// serve) tell the firmware that this image cannot boot under it.
extern "C" EFI_STATUS firmware_entry(EFI_HANDLE /*image_handle*/, EFI_SYSTEM_TABLE * /*system_table*/)
{
    return EFI_UNSUPPORTED;
}

#endif
