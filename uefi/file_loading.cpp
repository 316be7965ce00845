// Files named in the load options ("initrd=", "dtb=") loaded back to back
// into one page buffer, and the initial RAM disk from LoadFile2 or those
// files, recorded for the kernel.
//
// Sizes stay inside 32 bits: a file of 4 GiB or more, or files that together
// would pass the last page below 4 GiB, are refused before any allocation.

#include "uefi/file_loading.h"

#include "runtime.h"
#include "uefi/console.h"
#include "uefi/globals.h"
#include "uefi/measured_boot.h"
#include "uefi/memory.h"

KOVRA_STUB_DATA EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *path_text_protocol = nullptr;

namespace {

constexpr uint32_t FILE_NAME_UNITS = 256;
constexpr uint32_t NAME_MAX_UNITS = FILE_NAME_UNITS - 1;
constexpr uint32_t DEVICE_PATH_HEADER = 4;
// The largest byte count whose page rounding stays below 4 GiB.
constexpr uint32_t MAX_LOAD_BYTES = 0xfffff000;

// EFI_FILE_INFO with room for the name; first the name buffer, then
// GetInfo's output.
struct file_info_record {
    EFI_FILE_INFO info;
    CHAR16 name[FILE_NAME_UNITS];
};
static_assert(sizeof(file_info_record) == 592);

// Vendor media node with KOVRA_EFI_INITRD_MEDIA_GUID, then the end node.
const uint8_t initrd_media_path[24] = {
    MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, 20, 0,
    0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f, 0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68,
    END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0,
};

uint32_t pages_bytes(uint32_t bytes) { return (bytes + EFI_PAGE_SIZE - 1) & ~(EFI_PAGE_SIZE - 1); }

void close_file(EFI_FILE_PROTOCOL *file) { file->Close(file); }

// Resolves the name as a device-path text: the root of the volume it names,
// with the name buffer holding the text of the path's File Path node.
// EFI_NOT_FOUND or EFI_UNSUPPORTED when the text names no file system.
EFI_STATUS open_named_volume(CHAR16 *name, EFI_FILE_PROTOCOL **root)
{
    EFI_BOOT_SERVICES *bs = boot_services();
    if (path_text_protocol == nullptr) {
        void *interface = nullptr;
        if (bs->LocateProtocol(&EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, nullptr, &interface) != EFI_SUCCESS ||
            interface == nullptr)
            return EFI_UNSUPPORTED;
        path_text_protocol = static_cast<EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *>(interface);
    }

    EFI_DEVICE_PATH_PROTOCOL *converted = path_text_protocol->ConvertTextToDevicePath(name);
    if (converted == nullptr)
        return EFI_NOT_FOUND;

    EFI_STATUS status = EFI_NOT_FOUND;
    EFI_DEVICE_PATH_PROTOCOL *rest = converted;
    EFI_HANDLE handle = nullptr;
    void *interface = nullptr;
    if (bs->LocateDevicePath(&EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &rest, &handle) == EFI_SUCCESS &&
        bs->HandleProtocol(handle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &interface) == EFI_SUCCESS &&
        interface != nullptr) {
        uint32_t node_bytes = rest->Length[0] | static_cast<uint32_t>(rest->Length[1]) << 8;
        if (rest->Type != MEDIA_DEVICE_PATH || rest->SubType != MEDIA_FILEPATH_DP ||
            node_bytes < DEVICE_PATH_HEADER) {
            stub_printf(STUB_WARN "WARNING: Unexpected device path node type: (%x, %x)\n", rest->Type,
                        rest->SubType);
            status = EFI_LOAD_ERROR;
        } else {
            uint32_t units = (node_bytes - DEVICE_PATH_HEADER) / 2;
            if (units > NAME_MAX_UNITS)
                units = NAME_MAX_UNITS;
            KOVRA_RT(memcpy)(name, reinterpret_cast<const uint8_t *>(rest) + DEVICE_PATH_HEADER, units * 2);
            name[units] = 0;
            auto *fs = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(interface);
            status = fs->OpenVolume(fs, root);
            if (status != EFI_SUCCESS)
                stub_printf(STUB_ERR "ERROR: Failed to open volume\n");
        }
    }
    bs->FreePool(converted);
    return status;
}

// The root of the volume the image was loaded from.
EFI_STATUS open_image_volume(EFI_LOADED_IMAGE_PROTOCOL *image, EFI_FILE_PROTOCOL **root)
{
    void *interface = nullptr;
    EFI_STATUS status =
        boot_services()->HandleProtocol(image->DeviceHandle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &interface);
    // A null interface is no file system.
    if (status == EFI_SUCCESS && interface == nullptr)
        status = EFI_UNSUPPORTED;
    if (status != EFI_SUCCESS) {
        stub_printf(STUB_ERR "ERROR: Failed to handle fs_proto\n");
        return status;
    }
    auto *fs = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(interface);
    status = fs->OpenVolume(fs, root);
    if (status != EFI_SUCCESS)
        stub_printf(STUB_ERR "ERROR: Failed to open volume\n");
    return status;
}

EFI_STATUS alloc_files_buffer(uint32_t bytes, uint32_t *address, uint32_t soft_limit, uint32_t hard_limit)
{
    if (soft_limit < hard_limit) {
        EFI_STATUS status = alloc_pages_below(bytes, address, soft_limit);
        if (status != EFI_OUT_OF_RESOURCES)
            return status;
    }
    return alloc_pages_below(bytes, address, hard_limit);
}

// Reads size bytes to buffer: every Read asks for all that is missing. A
// Read that delivers nothing, or more than it was asked for, fails.
EFI_STATUS read_whole(EFI_FILE_PROTOCOL *file, uint8_t *buffer, uint32_t size)
{
    uint32_t done = 0;
    while (done < size) {
        UINTN count = size - done;
        EFI_STATUS status = file->Read(file, &count, buffer + done);
        if (status != EFI_SUCCESS)
            return status;
        if (count == 0 || count > size - done)
            return EFI_LOAD_ERROR;
        done += static_cast<uint32_t>(count);
    }
    return EFI_SUCCESS;
}

// The LoadFile2 road: EFI_NOT_FOUND when no handle serves the initrd path.
EFI_STATUS load_initrd_media(uint32_t hard_limit, uint32_t *out_addr, uint32_t *out_size)
{
    EFI_BOOT_SERVICES *bs = boot_services();
    auto *path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<uint8_t *>(initrd_media_path));
    EFI_HANDLE handle = nullptr;
    EFI_STATUS status = bs->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, &path, &handle);
    if (status != EFI_SUCCESS)
        return status;
    void *interface = nullptr;
    status = bs->HandleProtocol(handle, &EFI_LOAD_FILE2_PROTOCOL_GUID, &interface);
    if (status != EFI_SUCCESS)
        return status;
    // A null interface serves nothing: the path counts as not served.
    if (interface == nullptr)
        return EFI_NOT_FOUND;
    auto *load_file = static_cast<EFI_LOAD_FILE2_PROTOCOL *>(interface);

    UINTN size = 0;
    if (load_file->LoadFile(load_file, path, 0, &size, nullptr) != EFI_BUFFER_TOO_SMALL)
        return EFI_LOAD_ERROR;
    // An empty answer or one whose pages would pass 4 GiB holds no initrd.
    if (size == 0 || size > MAX_LOAD_BYTES)
        return EFI_LOAD_ERROR;
    uint32_t bytes = static_cast<uint32_t>(size);
    uint32_t address = 0;
    status = alloc_pages_below(bytes, &address, hard_limit);
    if (status != EFI_SUCCESS)
        return status;
    UINTN loaded = size;
    status = load_file->LoadFile(load_file, path, 0, &loaded,
                                 reinterpret_cast<void *>(static_cast<addr_t>(address)));
    if (status != EFI_SUCCESS || loaded != size) {
        free_pages_sized(bytes, address);
        return EFI_LOAD_ERROR;
    }

    stub_printf(STUB_INFO "Loaded initrd from KOVRA_EFI_INITRD_MEDIA_GUID device path\n");
    if (measure_tagged_data(reinterpret_cast<const void *>(static_cast<addr_t>(address)), bytes,
                            MEASURE_INITRD) == EFI_SUCCESS)
        stub_printf(STUB_INFO "Measured initrd data into PCR 9\n");
    *out_addr = address;
    *out_size = bytes;
    return EFI_SUCCESS;
}

// Installs the initrd record; on failure gives back the record and the pages.
EFI_STATUS record_initrd(uint32_t address, uint32_t size)
{
    EFI_BOOT_SERVICES *bs = boot_services();
    void *record = nullptr;
    EFI_STATUS status = bs->AllocatePool(EfiLoaderData, 2 * sizeof(uint32_t), &record);
    if (status != EFI_SUCCESS) {
        free_pages_sized(size, address);
        return status;
    }
    uint32_t *words = static_cast<uint32_t *>(record);
    words[0] = address;
    words[1] = size;
    status = bs->InstallConfigurationTable(&KOVRA_EFI_INITRD_MEDIA_GUID, record);
    if (status != EFI_SUCCESS) {
        bs->FreePool(record);
        free_pages_sized(size, address);
    }
    return status;
}

}  // namespace

void adjust_load_options(const CHAR16 ** /*options*/, uint32_t * /*options_bytes*/) {}

EFI_STATUS load_option_files(EFI_LOADED_IMAGE_PROTOCOL *image, const CHAR16 *key, uint32_t key_bytes,
                             uint32_t soft_limit, uint32_t hard_limit, uint32_t *out_addr, uint32_t *out_size)
{
    if (out_addr == nullptr || out_size == nullptr)
        return EFI_INVALID_PARAMETER;

    const CHAR16 *options = static_cast<const CHAR16 *>(image->LoadOptions);
    uint32_t options_bytes = image->LoadOptionsSize;
    adjust_load_options(&options, &options_bytes);
    const uint32_t units = options != nullptr ? options_bytes / 2 : 0;
    const uint32_t key_units = key_bytes / 2;

    uint32_t total = 0;
    uint32_t buffer = 0;
    EFI_STATUS status = EFI_SUCCESS;
    file_info_record record;
    uint32_t pos = 0;

    for (;;) {
        // The next key in the window.
        while (pos + key_units < units && KOVRA_RT(memcmp)(options + pos, key, key_bytes) != 0)
            ++pos;
        if (pos + key_units >= units)
            break;
        pos += key_units;

        while (pos < units && (options[pos] == u'\\' || options[pos] == u'/'))
            ++pos;
        uint32_t length = 0;
        while (length < NAME_MAX_UNITS && pos < units) {
            CHAR16 c = options[pos++];
            if (c == 0 || c == u' ' || c == u'\n')
                break;
            record.name[length++] = c;
        }
        record.name[length] = 0;

        EFI_FILE_PROTOCOL *root = nullptr;
        status = open_named_volume(record.name, &root);
        if (status == EFI_NOT_FOUND || status == EFI_UNSUPPORTED)
            status = open_image_volume(image, &root);
        if (status != EFI_SUCCESS)
            goto fail;

        for (CHAR16 *c = record.name; *c != 0; ++c)
            if (*c == u'/')
                *c = u'\\';

        EFI_FILE_PROTOCOL *file = nullptr;
        status = root->Open(root, &file, record.name, EFI_FILE_MODE_READ, 0);
        if (status != EFI_SUCCESS) {
            stub_printf(STUB_ERR "ERROR: Failed to open file: %ls\n", record.name);
            close_file(root);
            goto fail;
        }

        UINTN info_bytes = sizeof record;
        status = file->GetInfo(file, &EFI_FILE_INFO_ID, &info_bytes, &record);
        if (status != EFI_SUCCESS) {
            stub_printf(STUB_ERR "ERROR: Failed to get file info\n");
            close_file(file);
            close_file(root);
            goto fail;
        }

        uint64_t grown = static_cast<uint64_t>(total) + record.info.FileSize;
        if (grown > MAX_LOAD_BYTES) {
            // The files cannot lie in 32-bit address space together.
            stub_printf(STUB_ERR "ERROR: Failed to allocate memory for files\n");
            close_file(file);
            close_file(root);
            status = EFI_OUT_OF_RESOURCES;
            goto fail;
        }
        uint32_t size = static_cast<uint32_t>(record.info.FileSize);
        uint32_t new_total = static_cast<uint32_t>(grown);

        if (pages_bytes(new_total) > pages_bytes(total)) {
            uint32_t grown_buffer = 0;
            status = alloc_files_buffer(new_total, &grown_buffer, soft_limit, hard_limit);
            if (status != EFI_SUCCESS) {
                stub_printf(STUB_ERR "ERROR: Failed to allocate memory for files\n");
                close_file(file);
                close_file(root);
                goto fail;
            }
            if (buffer != 0) {
                KOVRA_RT(memcpy)(reinterpret_cast<void *>(static_cast<addr_t>(grown_buffer)),
                                 reinterpret_cast<const void *>(static_cast<addr_t>(buffer)), total);
                free_pages_sized(total, buffer);
            }
            buffer = grown_buffer;
        }

        status = read_whole(file, reinterpret_cast<uint8_t *>(static_cast<addr_t>(buffer)) + total, size);
        if (status != EFI_SUCCESS) {
            stub_printf(STUB_ERR "ERROR: Failed to read file\n");
            close_file(file);
            close_file(root);
            total = new_total;
            goto fail;
        }
        total = new_total;

        close_file(file);
        close_file(root);
    }

    *out_addr = buffer;
    *out_size = total;
    return total > 0 ? EFI_SUCCESS : EFI_NOT_READY;

fail:
    free_pages_sized(total, buffer);
    return status;
}

EFI_STATUS fetch_initrd(EFI_LOADED_IMAGE_PROTOCOL *image, uint32_t soft_limit, uint32_t hard_limit)
{
    if (skip_initrd)
        return EFI_SUCCESS;

    uint32_t address = 0;
    uint32_t size = 0;
    EFI_STATUS status = load_initrd_media(hard_limit, &address, &size);
    if (status == EFI_NOT_FOUND) {
        status = load_option_files(image, u"initrd=", 14, soft_limit, hard_limit, &address, &size);
        if (status == EFI_NOT_READY || status == EFI_UNSUPPORTED)
            return EFI_SUCCESS;
        if (status == EFI_SUCCESS)
            stub_printf(STUB_INFO "Loaded initrd from command line option\n");
    }
    if (status == EFI_SUCCESS)
        status = record_initrd(address, size);
    if (status != EFI_SUCCESS)
        stub_printf(STUB_ERR "ERROR: Failed to load initrd: 0x%lx\n", static_cast<uint32_t>(status));
    return status;
}
