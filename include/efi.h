// Firmware tables, protocols and constants of the UEFI interface as the boot
// stub sees them. Every service slot is present, in table order, so offsets
// match the firmware's; the services the stub calls have full types, the
// others are plain pointers.
//
// 64-bit fields inside records carry alignas(8): the 32-bit x86 host aligns
// uint64_t to 4 bytes in records, the Arm target to 8, and the firmware's
// layout is the latter.
#pragma once

#include <stddef.h>
#include <stdint.h>

using UINTN = uintptr_t;
using INTN = intptr_t;
using UINT8 = uint8_t;
using UINT16 = uint16_t;
using UINT32 = uint32_t;
using UINT64 = uint64_t;
using INT32 = int32_t;
using BOOLEAN = uint8_t;
using CHAR8 = char;
using CHAR16 = char16_t;

using EFI_STATUS = UINTN;
using EFI_HANDLE = void *;
using EFI_EVENT = void *;
using EFI_TPL = UINTN;
using EFI_PHYSICAL_ADDRESS = uint64_t;
using EFI_VIRTUAL_ADDRESS = uint64_t;

// ---------------------------------------------------------------- statuses

#define EFI_ERROR_BIT (static_cast<EFI_STATUS>(1) << (sizeof(EFI_STATUS) * 8 - 1))
#define EFI_ERR(n) (EFI_ERROR_BIT | static_cast<EFI_STATUS>(n))
#define EFI_ERROR(status) (((status) & EFI_ERROR_BIT) != 0)

constexpr EFI_STATUS EFI_SUCCESS = 0;
constexpr EFI_STATUS EFI_LOAD_ERROR = EFI_ERR(1);
constexpr EFI_STATUS EFI_INVALID_PARAMETER = EFI_ERR(2);
constexpr EFI_STATUS EFI_UNSUPPORTED = EFI_ERR(3);
constexpr EFI_STATUS EFI_BAD_BUFFER_SIZE = EFI_ERR(4);
constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = EFI_ERR(5);
constexpr EFI_STATUS EFI_NOT_READY = EFI_ERR(6);
constexpr EFI_STATUS EFI_DEVICE_ERROR = EFI_ERR(7);
constexpr EFI_STATUS EFI_WRITE_PROTECTED = EFI_ERR(8);
constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = EFI_ERR(9);
constexpr EFI_STATUS EFI_VOLUME_CORRUPTED = EFI_ERR(10);
constexpr EFI_STATUS EFI_VOLUME_FULL = EFI_ERR(11);
constexpr EFI_STATUS EFI_NO_MEDIA = EFI_ERR(12);
constexpr EFI_STATUS EFI_MEDIA_CHANGED = EFI_ERR(13);
constexpr EFI_STATUS EFI_NOT_FOUND = EFI_ERR(14);
constexpr EFI_STATUS EFI_ACCESS_DENIED = EFI_ERR(15);
constexpr EFI_STATUS EFI_NO_RESPONSE = EFI_ERR(16);
constexpr EFI_STATUS EFI_NO_MAPPING = EFI_ERR(17);
constexpr EFI_STATUS EFI_TIMEOUT = EFI_ERR(18);
constexpr EFI_STATUS EFI_NOT_STARTED = EFI_ERR(19);
constexpr EFI_STATUS EFI_ALREADY_STARTED = EFI_ERR(20);
constexpr EFI_STATUS EFI_ABORTED = EFI_ERR(21);
constexpr EFI_STATUS EFI_PROTOCOL_ERROR = EFI_ERR(24);
constexpr EFI_STATUS EFI_INCOMPATIBLE_VERSION = EFI_ERR(25);
constexpr EFI_STATUS EFI_SECURITY_VIOLATION = EFI_ERR(26);
constexpr EFI_STATUS EFI_CRC_ERROR = EFI_ERR(27);
constexpr EFI_STATUS EFI_END_OF_MEDIA = EFI_ERR(28);
constexpr EFI_STATUS EFI_END_OF_FILE = EFI_ERR(31);

// ---------------------------------------------------------------- GUIDs

struct EFI_GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};

#define EFI_GUID_INIT(a, b, c, d0, d1, d2, d3, d4, d5, d6, d7) \
    { a, b, c, { d0, d1, d2, d3, d4, d5, d6, d7 } }

// Firmware protocols and tables.
constexpr EFI_GUID EFI_LOADED_IMAGE_PROTOCOL_GUID =
    EFI_GUID_INIT(0x5b1b31a1, 0x9562, 0x11d2, 0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b);
constexpr EFI_GUID EFI_DEVICE_PATH_PROTOCOL_GUID =
    EFI_GUID_INIT(0x09576e91, 0x6d3f, 0x11d2, 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b);
constexpr EFI_GUID EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID =
    EFI_GUID_INIT(0x9042a9de, 0x23dc, 0x4a38, 0x96, 0xfb, 0x7a, 0xde, 0xd0, 0x80, 0x51, 0x6a);
constexpr EFI_GUID EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID =
    EFI_GUID_INIT(0x964e5b22, 0x6459, 0x11d2, 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b);
constexpr EFI_GUID EFI_FILE_INFO_ID =
    EFI_GUID_INIT(0x09576e92, 0x6d3f, 0x11d2, 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b);
constexpr EFI_GUID EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID =
    EFI_GUID_INIT(0x05c99a21, 0xc70f, 0x4ad2, 0x8a, 0x5f, 0x35, 0xdf, 0x33, 0x43, 0xf5, 0x1e);
constexpr EFI_GUID EFI_LOAD_FILE2_PROTOCOL_GUID =
    EFI_GUID_INIT(0x4006c0c1, 0xfcb3, 0x403e, 0x99, 0x6d, 0x4a, 0x6c, 0x87, 0x24, 0xe0, 0x6d);
constexpr EFI_GUID EFI_RNG_PROTOCOL_GUID =
    EFI_GUID_INIT(0x3152bca5, 0xeade, 0x433d, 0x86, 0x2e, 0xc0, 0x1c, 0xdc, 0x29, 0x1f, 0x44);
constexpr EFI_GUID EFI_RNG_ALGORITHM_RAW =
    EFI_GUID_INIT(0xe43176d7, 0xb6e8, 0x4827, 0xb7, 0x84, 0x7f, 0xfd, 0xc4, 0xb6, 0x85, 0x61);
constexpr EFI_GUID EFI_TCG2_PROTOCOL_GUID =
    EFI_GUID_INIT(0x607f766c, 0x7455, 0x42be, 0x93, 0x0b, 0xe4, 0xd7, 0x6d, 0xb2, 0x72, 0x0f);
constexpr EFI_GUID EFI_TCG2_FINAL_EVENTS_TABLE_GUID =
    EFI_GUID_INIT(0x1e2ed096, 0x30e2, 0x4254, 0xbd, 0x89, 0x86, 0x3b, 0xbe, 0xf8, 0x23, 0x25);
constexpr EFI_GUID EFI_PCI_IO_PROTOCOL_GUID =
    EFI_GUID_INIT(0x4cf5b200, 0x68b8, 0x4ca5, 0x9e, 0xec, 0xb2, 0x3e, 0x3f, 0x50, 0x02, 0x9a);
constexpr EFI_GUID EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID =
    EFI_GUID_INIT(0xf4560cf6, 0x40ec, 0x4b4a, 0xa1, 0x92, 0xbf, 0x1d, 0x57, 0xd0, 0xb1, 0x89);
constexpr EFI_GUID EFI_CONSOLE_OUT_DEVICE_GUID =
    EFI_GUID_INIT(0xd3b36f2c, 0xd551, 0x11d4, 0x9a, 0x46, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d);
constexpr EFI_GUID EFI_DTB_TABLE_GUID =
    EFI_GUID_INIT(0xb1b621d5, 0xf19c, 0x41a5, 0x83, 0x0b, 0xd9, 0x15, 0x2c, 0x69, 0xaa, 0xe0);
constexpr EFI_GUID EFI_RT_PROPERTIES_TABLE_GUID =
    EFI_GUID_INIT(0xeb66918a, 0x7eef, 0x402a, 0x84, 0x2e, 0x93, 0x1d, 0x21, 0xc3, 0x8a, 0xe9);

// Variable vendors.
constexpr EFI_GUID EFI_GLOBAL_VARIABLE =
    EFI_GUID_INIT(0x8be4df61, 0x93ca, 0x11d2, 0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c);
constexpr EFI_GUID MOK_VARIABLE_VENDOR_GUID =
    EFI_GUID_INIT(0x605dab50, 0xe046, 0x4300, 0xab, 0xb6, 0x3d, 0xd8, 0x10, 0xdd, 0x8b, 0x23);

// Tables this image installs for the kernel, and the initrd media path.
constexpr EFI_GUID KOVRA_EFI_INITRD_MEDIA_GUID =
    EFI_GUID_INIT(0x5568e427, 0x68fc, 0x4f3d, 0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68);
constexpr EFI_GUID KOVRA_MEMMAP_TABLE_GUID =
    EFI_GUID_INIT(0x800f683f, 0xd08b, 0x423a, 0xa2, 0x93, 0x96, 0x5c, 0x3c, 0x6f, 0xe2, 0xb4);
constexpr EFI_GUID KOVRA_CPU_MODE_TABLE_GUID =
    EFI_GUID_INIT(0xef79e4aa, 0x3c3d, 0x4989, 0xb9, 0x02, 0x07, 0xa9, 0x43, 0xe5, 0x50, 0xd2);
constexpr EFI_GUID KOVRA_DISPLAY_TABLE_GUID =
    EFI_GUID_INIT(0xe03fc20a, 0x85dc, 0x406e, 0xb9, 0x0e, 0x4a, 0xb5, 0x02, 0x37, 0x1d, 0x95);
constexpr EFI_GUID KOVRA_SEED_TABLE_GUID =
    EFI_GUID_INIT(0x1ce1e5bc, 0x7ceb, 0x42f2, 0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b);
constexpr EFI_GUID KOVRA_EVENT_LOG_TABLE_GUID =
    EFI_GUID_INIT(0xb7799cb0, 0xeca2, 0x4943, 0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa);
constexpr EFI_GUID KOVRA_RESERVATION_TABLE_GUID =
    EFI_GUID_INIT(0x888eb0c6, 0x8ede, 0x4ff5, 0xa8, 0xf0, 0x9a, 0xee, 0x5c, 0xb9, 0x77, 0xc2);

// ---------------------------------------------------------------- memory

enum EFI_MEMORY_TYPE : uint32_t {
    EfiReservedMemoryType = 0,
    EfiLoaderCode = 1,
    EfiLoaderData = 2,
    EfiBootServicesCode = 3,
    EfiBootServicesData = 4,
    EfiRuntimeServicesCode = 5,
    EfiRuntimeServicesData = 6,
    EfiConventionalMemory = 7,
    EfiUnusableMemory = 8,
    EfiACPIReclaimMemory = 9,
    EfiACPIMemoryNVS = 10,
    EfiMemoryMappedIO = 11,
    EfiMemoryMappedIOPortSpace = 12,
    EfiPalCode = 13,
    EfiPersistentMemory = 14,
    EfiUnacceptedMemoryType = 15,
    EfiMaxMemoryType = 16,
};

enum EFI_ALLOCATE_TYPE : uint32_t {
    AllocateAnyPages = 0,
    AllocateMaxAddress = 1,
    AllocateAddress = 2,
};

constexpr uint64_t EFI_MEMORY_UC = 0x1;
constexpr uint64_t EFI_MEMORY_WC = 0x2;
constexpr uint64_t EFI_MEMORY_WT = 0x4;
constexpr uint64_t EFI_MEMORY_WB = 0x8;
constexpr uint64_t EFI_MEMORY_UCE = 0x10;
constexpr uint64_t EFI_MEMORY_WP = 0x1000;
constexpr uint64_t EFI_MEMORY_RP = 0x2000;
constexpr uint64_t EFI_MEMORY_XP = 0x4000;
constexpr uint64_t EFI_MEMORY_NV = 0x8000;
constexpr uint64_t EFI_MEMORY_MORE_RELIABLE = 0x10000;
constexpr uint64_t EFI_MEMORY_RO = 0x20000;
constexpr uint64_t EFI_MEMORY_SP = 0x40000;
constexpr uint64_t EFI_MEMORY_CPU_CRYPTO = 0x80000;
constexpr uint64_t EFI_MEMORY_HOT_PLUGGABLE = 0x100000;
constexpr uint64_t EFI_MEMORY_RUNTIME = 0x8000000000000000ull;

constexpr uint32_t EFI_MEMORY_DESCRIPTOR_VERSION = 1;
constexpr uint32_t EFI_PAGE_SIZE = 4096;
constexpr uint32_t EFI_PAGE_SHIFT = 12;

struct EFI_MEMORY_DESCRIPTOR {
    uint32_t Type;
    uint32_t Pad;
    alignas(8) EFI_PHYSICAL_ADDRESS PhysicalStart;
    alignas(8) EFI_VIRTUAL_ADDRESS VirtualStart;
    alignas(8) uint64_t NumberOfPages;
    alignas(8) uint64_t Attribute;
};

// ---------------------------------------------------------------- common records

struct EFI_TABLE_HEADER {
    alignas(8) uint64_t Signature;
    uint32_t Revision;
    uint32_t HeaderSize;
    uint32_t CRC32;
    uint32_t Reserved;
};

// "IBI SYST" as a little-endian u64.
constexpr uint64_t EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249ull;
constexpr uint64_t EFI_BOOT_SERVICES_SIGNATURE = 0x56524553544f4f42ull;
constexpr uint64_t EFI_RUNTIME_SERVICES_SIGNATURE = 0x56524553544e5552ull;

struct EFI_CONFIGURATION_TABLE {
    EFI_GUID VendorGuid;
    void *VendorTable;
};

struct EFI_DEVICE_PATH_PROTOCOL {
    uint8_t Type;
    uint8_t SubType;
    uint8_t Length[2];
};

constexpr uint8_t MEDIA_DEVICE_PATH = 0x04;
constexpr uint8_t MEDIA_VENDOR_DP = 0x03;
constexpr uint8_t MEDIA_FILEPATH_DP = 0x04;
constexpr uint8_t END_DEVICE_PATH_TYPE = 0x7f;
constexpr uint8_t END_ENTIRE_DEVICE_PATH_SUBTYPE = 0xff;

struct EFI_INPUT_KEY {
    uint16_t ScanCode;
    CHAR16 UnicodeChar;
};

// Runtime-properties table (read only: RuntimeServicesSupported).
struct EFI_RT_PROPERTIES_TABLE {
    uint16_t Version;
    uint16_t Length;
    uint32_t RuntimeServicesSupported;
};
constexpr uint32_t EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP = 0x0080;
constexpr uint32_t EFI_RT_SUPPORTED_ALL = 0x3fff;

// ---------------------------------------------------------------- events, handles, variables

constexpr uint32_t EVT_TIMER = 0x80000000u;
constexpr uint32_t EVT_RUNTIME = 0x40000000u;
constexpr uint32_t EVT_NOTIFY_WAIT = 0x00000100u;
constexpr uint32_t EVT_NOTIFY_SIGNAL = 0x00000200u;
constexpr uint32_t EVT_SIGNAL_EXIT_BOOT_SERVICES = 0x00000201u;
constexpr uint32_t EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE = 0x60000202u;

constexpr EFI_TPL TPL_APPLICATION = 4;
constexpr EFI_TPL TPL_CALLBACK = 8;
constexpr EFI_TPL TPL_NOTIFY = 16;
constexpr EFI_TPL TPL_HIGH_LEVEL = 31;

enum EFI_TIMER_DELAY : uint32_t {
    TimerCancel = 0,
    TimerPeriodic = 1,
    TimerRelative = 2,
};

enum EFI_LOCATE_SEARCH_TYPE : uint32_t {
    AllHandles = 0,
    ByRegisterNotify = 1,
    ByProtocol = 2,
};

enum EFI_INTERFACE_TYPE : uint32_t {
    EFI_NATIVE_INTERFACE = 0,
};

enum EFI_RESET_TYPE : uint32_t {
    EfiResetCold = 0,
    EfiResetWarm = 1,
    EfiResetShutdown = 2,
    EfiResetPlatformSpecific = 3,
};

constexpr uint32_t EFI_VARIABLE_NON_VOLATILE = 0x1;
constexpr uint32_t EFI_VARIABLE_BOOTSERVICE_ACCESS = 0x2;
constexpr uint32_t EFI_VARIABLE_RUNTIME_ACCESS = 0x4;

using EFI_EVENT_NOTIFY = void (*)(EFI_EVENT event, void *context);

// ---------------------------------------------------------------- console protocols

struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL;
struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL;

struct SIMPLE_TEXT_OUTPUT_MODE {
    INT32 MaxMode;
    INT32 Mode;
    INT32 Attribute;
    INT32 CursorColumn;
    INT32 CursorRow;
    BOOLEAN CursorVisible;
};

struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
    EFI_STATUS (*Reset)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, BOOLEAN extended);
    EFI_STATUS (*OutputString)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, const CHAR16 *text);
    EFI_STATUS (*TestString)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, const CHAR16 *text);
    EFI_STATUS (*QueryMode)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, UINTN mode, UINTN *columns,
                            UINTN *rows);
    EFI_STATUS (*SetMode)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, UINTN mode);
    EFI_STATUS (*SetAttribute)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, UINTN attribute);
    EFI_STATUS (*ClearScreen)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self);
    EFI_STATUS (*SetCursorPosition)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, UINTN column, UINTN row);
    EFI_STATUS (*EnableCursor)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, BOOLEAN visible);
    SIMPLE_TEXT_OUTPUT_MODE *Mode;
};

struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL {
    EFI_STATUS (*Reset)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *self, BOOLEAN extended);
    EFI_STATUS (*ReadKeyStroke)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *self, EFI_INPUT_KEY *key);
    EFI_EVENT WaitForKey;
};

// ---------------------------------------------------------------- boot services

struct EFI_BOOT_SERVICES {
    EFI_TABLE_HEADER Hdr;

    EFI_TPL (*RaiseTPL)(EFI_TPL new_tpl);
    void (*RestoreTPL)(EFI_TPL old_tpl);

    EFI_STATUS (*AllocatePages)(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                                EFI_PHYSICAL_ADDRESS *memory);
    EFI_STATUS (*FreePages)(EFI_PHYSICAL_ADDRESS memory, UINTN pages);
    EFI_STATUS (*GetMemoryMap)(UINTN *map_size, EFI_MEMORY_DESCRIPTOR *map, UINTN *map_key,
                               UINTN *descriptor_size, uint32_t *descriptor_version);
    EFI_STATUS (*AllocatePool)(EFI_MEMORY_TYPE pool_type, UINTN size, void **buffer);
    EFI_STATUS (*FreePool)(void *buffer);

    EFI_STATUS (*CreateEvent)(uint32_t type, EFI_TPL notify_tpl, EFI_EVENT_NOTIFY notify,
                              void *context, EFI_EVENT *event);
    EFI_STATUS (*SetTimer)(EFI_EVENT event, EFI_TIMER_DELAY type, uint64_t trigger_time);
    EFI_STATUS (*WaitForEvent)(UINTN count, EFI_EVENT *events, UINTN *index);
    EFI_STATUS (*SignalEvent)(EFI_EVENT event);
    EFI_STATUS (*CloseEvent)(EFI_EVENT event);
    EFI_STATUS (*CheckEvent)(EFI_EVENT event);

    EFI_STATUS (*InstallProtocolInterface)(EFI_HANDLE *handle, const EFI_GUID *protocol,
                                           EFI_INTERFACE_TYPE type, void *interface);
    EFI_STATUS (*ReinstallProtocolInterface)(EFI_HANDLE handle, const EFI_GUID *protocol,
                                             void *old_interface, void *new_interface);
    EFI_STATUS (*UninstallProtocolInterface)(EFI_HANDLE handle, const EFI_GUID *protocol,
                                             void *interface);
    EFI_STATUS (*HandleProtocol)(EFI_HANDLE handle, const EFI_GUID *protocol, void **interface);
    void *Reserved;
    EFI_STATUS (*RegisterProtocolNotify)(const EFI_GUID *protocol, EFI_EVENT event,
                                         void **registration);
    EFI_STATUS (*LocateHandle)(EFI_LOCATE_SEARCH_TYPE search_type, const EFI_GUID *protocol,
                               void *search_key, UINTN *buffer_size, EFI_HANDLE *buffer);
    EFI_STATUS (*LocateDevicePath)(const EFI_GUID *protocol, EFI_DEVICE_PATH_PROTOCOL **path,
                                   EFI_HANDLE *device);
    EFI_STATUS (*InstallConfigurationTable)(const EFI_GUID *guid, void *table);

    EFI_STATUS (*LoadImage)(BOOLEAN boot_policy, EFI_HANDLE parent, EFI_DEVICE_PATH_PROTOCOL *path,
                            void *source, UINTN source_size, EFI_HANDLE *image);
    EFI_STATUS (*StartImage)(EFI_HANDLE image, UINTN *exit_data_size, CHAR16 **exit_data);
    EFI_STATUS (*Exit)(EFI_HANDLE image, EFI_STATUS status, UINTN exit_data_size,
                       CHAR16 *exit_data);
    EFI_STATUS (*UnloadImage)(EFI_HANDLE image);
    EFI_STATUS (*ExitBootServices)(EFI_HANDLE image, UINTN map_key);

    EFI_STATUS (*GetNextMonotonicCount)(uint64_t *count);
    EFI_STATUS (*Stall)(UINTN microseconds);
    EFI_STATUS (*SetWatchdogTimer)(UINTN timeout, uint64_t code, UINTN data_size,
                                   CHAR16 *data);

    EFI_STATUS (*ConnectController)(EFI_HANDLE controller, EFI_HANDLE *driver,
                                    EFI_DEVICE_PATH_PROTOCOL *remaining, BOOLEAN recursive);
    EFI_STATUS (*DisconnectController)(EFI_HANDLE controller, EFI_HANDLE driver, EFI_HANDLE child);

    EFI_STATUS (*OpenProtocol)(EFI_HANDLE handle, const EFI_GUID *protocol, void **interface,
                               EFI_HANDLE agent, EFI_HANDLE controller, uint32_t attributes);
    EFI_STATUS (*CloseProtocol)(EFI_HANDLE handle, const EFI_GUID *protocol, EFI_HANDLE agent,
                                EFI_HANDLE controller);
    void *OpenProtocolInformation;

    EFI_STATUS (*ProtocolsPerHandle)(EFI_HANDLE handle, EFI_GUID ***protocols, UINTN *count);
    EFI_STATUS (*LocateHandleBuffer)(EFI_LOCATE_SEARCH_TYPE search_type, const EFI_GUID *protocol,
                                     void *search_key, UINTN *count, EFI_HANDLE **buffer);
    EFI_STATUS (*LocateProtocol)(const EFI_GUID *protocol, void *registration, void **interface);
    void *InstallMultipleProtocolInterfaces;
    void *UninstallMultipleProtocolInterfaces;

    EFI_STATUS (*CalculateCrc32)(const void *data, UINTN size, uint32_t *crc);
    void (*CopyMem)(void *destination, const void *source, UINTN length);
    void (*SetMem)(void *buffer, UINTN size, uint8_t value);
    EFI_STATUS (*CreateEventEx)(uint32_t type, EFI_TPL notify_tpl, EFI_EVENT_NOTIFY notify,
                                const void *context, const EFI_GUID *group, EFI_EVENT *event);
};

// ---------------------------------------------------------------- runtime services

struct EFI_RUNTIME_SERVICES {
    EFI_TABLE_HEADER Hdr;

    void *GetTime;
    void *SetTime;
    void *GetWakeupTime;
    void *SetWakeupTime;

    EFI_STATUS (*SetVirtualAddressMap)(UINTN map_size, UINTN descriptor_size,
                                       uint32_t descriptor_version, EFI_MEMORY_DESCRIPTOR *map);
    EFI_STATUS (*ConvertPointer)(UINTN debug_disposition, void **address);

    EFI_STATUS (*GetVariable)(const CHAR16 *name, const EFI_GUID *vendor, uint32_t *attributes,
                              UINTN *data_size, void *data);
    EFI_STATUS (*GetNextVariableName)(UINTN *name_size, CHAR16 *name, EFI_GUID *vendor);
    EFI_STATUS (*SetVariable)(const CHAR16 *name, const EFI_GUID *vendor, uint32_t attributes,
                              UINTN data_size, const void *data);

    EFI_STATUS (*GetNextHighMonotonicCount)(uint32_t *high_count);
    void (*ResetSystem)(EFI_RESET_TYPE type, EFI_STATUS status, UINTN data_size, const void *data);

    void *UpdateCapsule;
    void *QueryCapsuleCapabilities;
    EFI_STATUS (*QueryVariableInfo)(uint32_t attributes, uint64_t *max_storage,
                                    uint64_t *remaining_storage, uint64_t *max_variable_size);
};

// ---------------------------------------------------------------- system table

struct EFI_SYSTEM_TABLE {
    EFI_TABLE_HEADER Hdr;
    CHAR16 *FirmwareVendor;
    uint32_t FirmwareRevision;
    EFI_HANDLE ConsoleInHandle;
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL *ConIn;
    EFI_HANDLE ConsoleOutHandle;
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut;
    EFI_HANDLE StandardErrorHandle;
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *StdErr;
    EFI_RUNTIME_SERVICES *RuntimeServices;
    EFI_BOOT_SERVICES *BootServices;
    UINTN NumberOfTableEntries;
    EFI_CONFIGURATION_TABLE *ConfigurationTable;
};

// ---------------------------------------------------------------- loaded image

struct EFI_LOADED_IMAGE_PROTOCOL {
    uint32_t Revision;
    EFI_HANDLE ParentHandle;
    EFI_SYSTEM_TABLE *SystemTable;
    EFI_HANDLE DeviceHandle;
    EFI_DEVICE_PATH_PROTOCOL *FilePath;
    void *Reserved;
    uint32_t LoadOptionsSize;
    void *LoadOptions;
    void *ImageBase;
    alignas(8) uint64_t ImageSize;
    EFI_MEMORY_TYPE ImageCodeType;
    EFI_MEMORY_TYPE ImageDataType;
    EFI_STATUS (*Unload)(EFI_HANDLE image);
};

// ---------------------------------------------------------------- layout checks

static_assert(sizeof(EFI_GUID) == 16);
static_assert(sizeof(EFI_TABLE_HEADER) == 24);
static_assert(sizeof(EFI_MEMORY_DESCRIPTOR) == 40);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, PhysicalStart) == 8);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, Attribute) == 32);
static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4);
static_assert(sizeof(EFI_INPUT_KEY) == 4);
static_assert(sizeof(EFI_RT_PROPERTIES_TABLE) == 8);

#if UINTPTR_MAX == 0xffffffff
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 20);
static_assert(sizeof(EFI_SYSTEM_TABLE) == 72);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConIn) == 36);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConOut) == 44);
static_assert(offsetof(EFI_SYSTEM_TABLE, RuntimeServices) == 56);
static_assert(offsetof(EFI_SYSTEM_TABLE, BootServices) == 60);
static_assert(offsetof(EFI_SYSTEM_TABLE, NumberOfTableEntries) == 64);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConfigurationTable) == 68);

static_assert(offsetof(EFI_BOOT_SERVICES, RaiseTPL) == 24);
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePages) == 32);
static_assert(offsetof(EFI_BOOT_SERVICES, GetMemoryMap) == 40);
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePool) == 44);
static_assert(offsetof(EFI_BOOT_SERVICES, FreePool) == 48);
static_assert(offsetof(EFI_BOOT_SERVICES, CreateEvent) == 52);
static_assert(offsetof(EFI_BOOT_SERVICES, CloseEvent) == 68);
static_assert(offsetof(EFI_BOOT_SERVICES, HandleProtocol) == 88);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateHandle) == 100);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateDevicePath) == 104);
static_assert(offsetof(EFI_BOOT_SERVICES, InstallConfigurationTable) == 108);
static_assert(offsetof(EFI_BOOT_SERVICES, ExitBootServices) == 128);
static_assert(offsetof(EFI_BOOT_SERVICES, Stall) == 136);
static_assert(offsetof(EFI_BOOT_SERVICES, OpenProtocol) == 152);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateHandleBuffer) == 168);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateProtocol) == 172);
static_assert(offsetof(EFI_BOOT_SERVICES, CalculateCrc32) == 184);
static_assert(offsetof(EFI_BOOT_SERVICES, CreateEventEx) == 196);
static_assert(sizeof(EFI_BOOT_SERVICES) == 200);

static_assert(offsetof(EFI_RUNTIME_SERVICES, GetTime) == 24);
static_assert(offsetof(EFI_RUNTIME_SERVICES, SetVirtualAddressMap) == 40);
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetVariable) == 48);
static_assert(offsetof(EFI_RUNTIME_SERVICES, SetVariable) == 56);
static_assert(offsetof(EFI_RUNTIME_SERVICES, ResetSystem) == 64);
static_assert(sizeof(EFI_RUNTIME_SERVICES) == 80);

static_assert(sizeof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL) == 40);
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, OutputString) == 4);
static_assert(sizeof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL) == 12);
static_assert(offsetof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL, WaitForKey) == 8);

static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, DeviceHandle) == 12);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, FilePath) == 16);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptionsSize) == 24);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptions) == 28);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageBase) == 32);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageSize) == 40);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageCodeType) == 48);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, Unload) == 56);
static_assert(sizeof(EFI_LOADED_IMAGE_PROTOCOL) == 64);
#endif

// ---------------------------------------------------------------- graphics, RNG, PCI I/O, memory attributes
// (added for the graphics step, the seed table, the PCI bridge pass and the
// image memory attributes)

enum : uint32_t {
    PixelRedGreenBlueReserved8BitPerColor = 0,
    PixelBlueGreenRedReserved8BitPerColor = 1,
    PixelBitMask = 2,
    PixelBltOnly = 3,
};

struct EFI_PIXEL_BITMASK {
    uint32_t RedMask;
    uint32_t GreenMask;
    uint32_t BlueMask;
    uint32_t ReservedMask;
};

struct EFI_GRAPHICS_OUTPUT_MODE_INFORMATION {
    uint32_t Version;
    uint32_t HorizontalResolution;
    uint32_t VerticalResolution;
    uint32_t PixelFormat;  // compared as a signed number
    EFI_PIXEL_BITMASK PixelInformation;
    uint32_t PixelsPerScanLine;
};

struct EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE {
    uint32_t MaxMode;
    uint32_t Mode;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *Info;
    UINTN SizeOfInfo;
    alignas(8) EFI_PHYSICAL_ADDRESS FrameBufferBase;
    UINTN FrameBufferSize;
};

struct EFI_GRAPHICS_OUTPUT_PROTOCOL {
    EFI_STATUS (*QueryMode)(EFI_GRAPHICS_OUTPUT_PROTOCOL *self, uint32_t mode, UINTN *size_of_info,
                            EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **info);
    EFI_STATUS (*SetMode)(EFI_GRAPHICS_OUTPUT_PROTOCOL *self, uint32_t mode);
    void *Blt;
    EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *Mode;
};

struct EFI_RNG_PROTOCOL {
    EFI_STATUS (*GetInfo)(EFI_RNG_PROTOCOL *self, UINTN *list_size, EFI_GUID *list);
    // A null algorithm asks for the firmware's default.
    EFI_STATUS (*GetRNG)(EFI_RNG_PROTOCOL *self, const EFI_GUID *algorithm, UINTN length,
                         uint8_t *value);
};

enum EFI_PCI_IO_PROTOCOL_WIDTH : uint32_t {
    EfiPciIoWidthUint8 = 0,
    EfiPciIoWidthUint16 = 1,
    EfiPciIoWidthUint32 = 2,
    EfiPciIoWidthUint64 = 3,
};

struct EFI_PCI_IO_PROTOCOL;

struct EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS {
    EFI_STATUS (*Read)(EFI_PCI_IO_PROTOCOL *self, EFI_PCI_IO_PROTOCOL_WIDTH width, uint32_t offset,
                       UINTN count, void *buffer);
    EFI_STATUS (*Write)(EFI_PCI_IO_PROTOCOL *self, EFI_PCI_IO_PROTOCOL_WIDTH width, uint32_t offset,
                        UINTN count, void *buffer);
};

struct EFI_PCI_IO_PROTOCOL {
    void *PollMem;
    void *PollIo;
    void *MemRead;
    void *MemWrite;
    void *IoRead;
    void *IoWrite;
    EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS Pci;
    void *CopyMem;
    void *Map;
    void *Unmap;
    void *AllocateBuffer;
    void *FreeBuffer;
    void *Flush;
    EFI_STATUS (*GetLocation)(EFI_PCI_IO_PROTOCOL *self, UINTN *segment, UINTN *bus, UINTN *device,
                              UINTN *function);
    void *Attributes;
    void *GetBarAttributes;
    void *SetBarAttributes;
    alignas(8) uint64_t RomSize;
    void *RomImage;
};

struct EFI_MEMORY_ATTRIBUTE_PROTOCOL {
    EFI_STATUS (*GetMemoryAttributes)(EFI_MEMORY_ATTRIBUTE_PROTOCOL *self,
                                      EFI_PHYSICAL_ADDRESS base, uint64_t length,
                                      uint64_t *attributes);
    EFI_STATUS (*SetMemoryAttributes)(EFI_MEMORY_ATTRIBUTE_PROTOCOL *self,
                                      EFI_PHYSICAL_ADDRESS base, uint64_t length,
                                      uint64_t attributes);
    EFI_STATUS (*ClearMemoryAttributes)(EFI_MEMORY_ATTRIBUTE_PROTOCOL *self,
                                        EFI_PHYSICAL_ADDRESS base, uint64_t length,
                                        uint64_t attributes);
};

static_assert(sizeof(EFI_PIXEL_BITMASK) == 16);
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION) == 36);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelsPerScanLine) == 32);
#if UINTPTR_MAX == 0xffffffff
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, Info) == 8);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, FrameBufferBase) == 16);
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE) == 32);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL, Mode) == 12);
static_assert(offsetof(EFI_RNG_PROTOCOL, GetRNG) == 4);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Pci) == 24);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, GetLocation) == 56);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, RomSize) == 72);
static_assert(sizeof(EFI_PCI_IO_PROTOCOL) == 88);
static_assert(offsetof(EFI_MEMORY_ATTRIBUTE_PROTOCOL, ClearMemoryAttributes) == 8);
#endif

// ---------------------------------------------------------------- files, device-path text, LoadFile2, TCG2
// (added for file loading, the initial RAM disk and measured boot)

struct EFI_FILE_PROTOCOL;

constexpr uint64_t EFI_FILE_MODE_READ = 0x1;

struct EFI_TIME {
    uint16_t Year;
    uint8_t Month;
    uint8_t Day;
    uint8_t Hour;
    uint8_t Minute;
    uint8_t Second;
    uint8_t Pad1;
    uint32_t Nanosecond;
    int16_t TimeZone;
    uint8_t Daylight;
    uint8_t Pad2;
};

// Fixed part of EFI_FILE_INFO; FileName (UTF-16, NUL-terminated) follows.
struct EFI_FILE_INFO {
    alignas(8) uint64_t Size;
    alignas(8) uint64_t FileSize;
    alignas(8) uint64_t PhysicalSize;
    EFI_TIME CreateTime;
    EFI_TIME LastAccessTime;
    EFI_TIME ModificationTime;
    alignas(8) uint64_t Attribute;
};

struct EFI_FILE_PROTOCOL {
    alignas(8) uint64_t Revision;
    EFI_STATUS (*Open)(EFI_FILE_PROTOCOL *self, EFI_FILE_PROTOCOL **new_handle, const CHAR16 *name,
                       uint64_t open_mode, uint64_t attributes);
    EFI_STATUS (*Close)(EFI_FILE_PROTOCOL *self);
    void *Delete;
    EFI_STATUS (*Read)(EFI_FILE_PROTOCOL *self, UINTN *buffer_size, void *buffer);
    void *Write;
    void *GetPosition;
    void *SetPosition;
    EFI_STATUS (*GetInfo)(EFI_FILE_PROTOCOL *self, const EFI_GUID *type, UINTN *buffer_size,
                          void *buffer);
    void *SetInfo;
    void *Flush;
};

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL {
    alignas(8) uint64_t Revision;
    EFI_STATUS (*OpenVolume)(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *self, EFI_FILE_PROTOCOL **root);
};

struct EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL {
    EFI_DEVICE_PATH_PROTOCOL *(*ConvertTextToDeviceNode)(const CHAR16 *text);
    EFI_DEVICE_PATH_PROTOCOL *(*ConvertTextToDevicePath)(const CHAR16 *text);
};

struct EFI_LOAD_FILE2_PROTOCOL {
    EFI_STATUS (*LoadFile)(EFI_LOAD_FILE2_PROTOCOL *self, EFI_DEVICE_PATH_PROTOCOL *path,
                           BOOLEAN boot_policy, UINTN *buffer_size, void *buffer);
};

constexpr uint32_t EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 = 0x1;
constexpr uint32_t EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 = 0x2;

// The measurement event: packed, header of 14 bytes, the event data after it.
struct __attribute__((packed)) EFI_TCG2_EVENT_HEADER {
    uint32_t HeaderSize;
    uint16_t HeaderVersion;
    uint32_t PCRIndex;
    uint32_t EventType;
};
struct __attribute__((packed)) EFI_TCG2_EVENT {
    uint32_t Size;
    EFI_TCG2_EVENT_HEADER Header;
    uint8_t Event[];
};

struct EFI_TCG2_PROTOCOL {
    void *GetCapability;
    EFI_STATUS (*GetEventLog)(EFI_TCG2_PROTOCOL *self, uint32_t format,
                              EFI_PHYSICAL_ADDRESS *location, EFI_PHYSICAL_ADDRESS *last_entry,
                              BOOLEAN *truncated);
    EFI_STATUS (*HashLogExtendEvent)(EFI_TCG2_PROTOCOL *self, uint64_t flags,
                                     EFI_PHYSICAL_ADDRESS data, uint64_t data_len,
                                     EFI_TCG2_EVENT *event);
    void *SubmitCommand;
    void *GetActivePcrBanks;
    void *SetActivePcrBanks;
    void *GetResultOfSetActivePcrBanks;
};

static_assert(sizeof(EFI_TIME) == 16);
static_assert(sizeof(EFI_FILE_INFO) == 80);
static_assert(sizeof(EFI_TCG2_EVENT_HEADER) == 14);
static_assert(sizeof(EFI_TCG2_EVENT) == 18);
#if UINTPTR_MAX == 0xffffffff
static_assert(offsetof(EFI_FILE_PROTOCOL, Open) == 8);
static_assert(offsetof(EFI_FILE_PROTOCOL, Read) == 20);
static_assert(offsetof(EFI_FILE_PROTOCOL, GetInfo) == 36);
static_assert(sizeof(EFI_FILE_PROTOCOL) == 48);
static_assert(offsetof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, OpenVolume) == 8);
static_assert(offsetof(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL, ConvertTextToDevicePath) == 4);
static_assert(offsetof(EFI_TCG2_PROTOCOL, HashLogExtendEvent) == 8);
#endif
