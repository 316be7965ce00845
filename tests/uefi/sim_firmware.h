// Simulated UEFI firmware for the stub's host tests (32-bit host build).
//
// API
//   sim::Firmware fw;             one at a time; its constructor makes it the
//                                 active firmware, its destructor unmaps RAM.
//   fw.systab(), fw.image_handle(), fw.loaded_image()
//                                 tables for firmware_entry / the stub globals.
// Memory
//   fw.add_ram(start, bytes, type = EfiConventionalMemory, attr = EFI_MEMORY_WB,
//              backed = true)     appends one descriptor to the map (map order =
//                                 call order); backed ranges are real host memory
//                                 at exactly those addresses (mmap, fixed), so
//                                 the stub can write them. Unbacked ranges (e.g.
//                                 above 4 GiB) exist only in the descriptors.
//   fw.descriptor_size = 48       stride GetMemoryMap reports (>= 40; the bytes
//                                 past 40 carry DESC_TAIL_BYTE).
//   fw.descriptor_version = 1
//   fw.map_key()                  changes on every page or pool allocation/free.
//   fw.descriptors()              the current map (sim::Region list).
//   fw.pages_left(), fw.pools_left()
//                                 what the stub has allocated and not freed.
//   fw.page_calls, fw.free_calls  every AllocatePages / FreePages with its args.
//   fw.violations                 frees that match no allocation (wrong size,
//                                 wrong address, double free), boot services
//                                 called after ExitBootServices, ... Tests expect
//                                 it empty.
// Configuration tables, variables, protocols
//   fw.install_table(guid, ptr), fw.remove_table(guid), fw.table(guid) -> ptr
//                                 or null, fw.tables()
//   fw.set_variable(name, guid, attributes, bytes), fw.variable(name, guid)
//   fw.install_protocol(handle, guid, iface), fw.new_handle()
//   fw.set_load_options(u"text") / set_load_options_bytes(bytes)
//   fw.locate_handle_overstate    bytes a filling LocateHandle adds to the size
//                                 it reports on success, past what it wrote
//                                 (0: the size it wrote).
// Console
//   fw.console_utf8()             everything OutputString received, as UTF-8
//                                 (CR LF kept as sent); fw.console_lines() splits
//                                 at LF and drops the CRs.
//   fw.keys                       scripted ConIn keys (ReadKeyStroke pops them;
//                                 WaitForEvent reports WaitForKey when one is
//                                 queued, else the first timer event, advancing
//                                 fw.now_100ns by its period); fw.stalled_us.
// Exit and runtime
//   fw.exit_boot_services_hook    run at each ExitBootServices call before the
//                                 key is checked (e.g. fw.add_ram(...) or an
//                                 allocation through fw.firmware_allocate()).
//   fw.boot_services_exited
//   fw.svam                       SetVirtualAddressMap calls: size, descriptor
//                                 size and version, copy of the descriptors;
//                                 fw.svam_status is what it returns.
// Faults
//   fw.fail_at_call(k, status)    the k-th service call (1-based, counted across
//                                 all services) returns status without effect.
//   fw.fail_service(Svc::X, n, status)
//                                 the n-th call of service X does so.
//   fw.null_interfaces            GUIDs for which HandleProtocol and
//                                 LocateProtocol succeed with a null interface
//                                 wherever the protocol is installed.
//   fw.calls                      the services called, in order (Svc values);
//                                 fw.call_count().
//   fw.on_call(svc, k)            run at every service call (k = its global
//                                 number) before faults: change the map etc.
//   fw.pool_overruns()            pool blocks whose guard bytes past the end
//                                 were written (checked also at FreePool).
// Protocols of the tests (tests/uefi/sim_<concern>.cpp)
//   sim::protocol_call("Read")    called first by each member function of such
//                                 a protocol: counts it as a service call
//                                 (Svc::Protocol, name kept in
//                                 fw.protocol_calls) and answers an injected
//                                 fault or 0, like the firmware's own services.
//   fw.fail_protocol("Read", n, status)
//                                 the n-th call of that member does so.
//   fw.firmware_pool(bytes)       a pool block the firmware hands to the stub
//                                 (e.g. a converted device path): in the pool
//                                 ledger, freed by the stub with FreePool.
//   LocateDevicePath              matches the EFI_DEVICE_PATH_PROTOCOL
//                                 interfaces installed on handles that also
//                                 carry the protocol (longest node prefix).
// Image
//   sim::set_payload(unpacked, bss)  the unpacked-size word and the extension
//                                 table's payload BSS size the stub reads; each
//                                 Firmware starts with the carried figures
//                                 (PAYLOAD_UNPACKED_DEFAULT, PAYLOAD_BSS_DEFAULT).
// Hand-off
//   sim::run_boot([&] { return firmware_entry(h, st); }) runs the stub with
//   the uefi_handoff_entry test double armed; the result says whether the
//   stub handed off (and with which arguments) or returned a status.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "efi.h"

namespace sim {

enum class Svc : int {
    AllocatePages,
    FreePages,
    GetMemoryMap,
    AllocatePool,
    FreePool,
    CreateEvent,
    SetTimer,
    WaitForEvent,
    SignalEvent,
    CloseEvent,
    CheckEvent,
    HandleProtocol,
    LocateHandle,
    LocateProtocol,
    LocateHandleBuffer,
    OpenProtocol,
    CloseProtocol,
    InstallConfigurationTable,
    ExitBootServices,
    Stall,
    CalculateCrc32,
    GetVariable,
    SetVariable,
    GetNextVariableName,
    SetVirtualAddressMap,
    ConvertPointer,
    OutputString,
    ClearScreen,
    ReadKeyStroke,
    LocateDevicePath,
    Protocol,  // a member of a protocol of the tests' own (see protocol_call)
    Count
};

const char *svc_name(Svc s);

inline constexpr uint8_t DESC_TAIL_BYTE = 0x5c;
inline constexpr uint64_t PAGE = 4096;

struct Region {
    uint32_t type;
    uint64_t start;
    uint64_t pages;
    uint64_t attr;
    uint64_t virt = 0;
    uint64_t end() const { return start + pages * PAGE; }
};

struct PageAlloc {
    uint64_t pages;
    uint32_t type;
};

struct PoolAlloc {
    uint32_t size;
    uint32_t type;
};

struct PageCall {
    uint32_t alloc_type;  // EFI_ALLOCATE_TYPE
    uint32_t mem_type;
    uint32_t pages;
    uint64_t address_in;
    EFI_STATUS status;
    uint64_t address_out;
};

struct FreeCall {
    uint64_t address;
    uint32_t pages;
    EFI_STATUS status;
};

struct SvamCall {
    uint32_t map_size;
    uint32_t descriptor_size;
    uint32_t descriptor_version;
    std::vector<uint8_t> descriptors;
};

struct Key {
    uint16_t scan;
    char16_t ch;
};

struct Variable {
    uint32_t attributes;
    std::vector<uint8_t> data;
};

class Firmware {
  public:
    Firmware();
    ~Firmware();
    Firmware(const Firmware &) = delete;
    Firmware &operator=(const Firmware &) = delete;

    EFI_SYSTEM_TABLE *systab() { return &st_; }
    EFI_HANDLE image_handle() { return image_handle_; }
    EFI_LOADED_IMAGE_PROTOCOL *loaded_image() { return &loaded_image_; }

    // Memory map.
    void add_ram(uint64_t start, uint64_t bytes, uint32_t type = EfiConventionalMemory,
                 uint64_t attr = EFI_MEMORY_WB, bool backed = true);
    const std::vector<Region> &descriptors() const { return map_; }
    uint32_t map_key() const { return key_; }
    // An allocation by the firmware itself (not in the stub's ledger): changes
    // the map and its key. Returns the address or 0.
    uint64_t firmware_allocate(uint64_t pages, uint32_t type = EfiBootServicesData);
    uint32_t descriptor_size = 48;
    uint32_t descriptor_version = 1;

    // Ledgers of what the stub allocated and has not freed.
    const std::map<uint64_t, PageAlloc> &pages_left() const { return pages_; }
    const std::map<uint32_t, PoolAlloc> &pools_left() const { return pools_; }
    std::vector<PageCall> page_calls;
    std::vector<FreeCall> free_calls;
    std::vector<std::string> violations;

    // Configuration tables.
    void install_table(const EFI_GUID &guid, void *table);
    void remove_table(const EFI_GUID &guid);
    void *table(const EFI_GUID &guid) const;
    std::vector<EFI_CONFIGURATION_TABLE> tables() const { return tables_; }

    // Variables.
    void set_variable(const std::u16string &name, const EFI_GUID &guid, uint32_t attributes,
                      const std::vector<uint8_t> &data);
    const Variable *variable(const std::u16string &name, const EFI_GUID &guid) const;
    std::map<std::pair<std::u16string, std::string>, Variable> variables;

    // Protocols and handles.
    EFI_HANDLE new_handle();
    void install_protocol(EFI_HANDLE handle, const EFI_GUID &guid, void *iface);
    void set_load_options(const std::u16string &text);  // with its NUL
    void set_load_options_bytes(const std::vector<uint8_t> &bytes);
    uint32_t locate_handle_overstate = 0;

    // Console.
    std::u16string console;
    std::string console_utf8() const;
    std::vector<std::string> console_lines() const;
    std::vector<Key> keys;
    uint64_t now_100ns = 0;
    uint64_t stalled_us = 0;
    EFI_STATUS output_status = EFI_SUCCESS;

    // Exit and runtime.
    std::function<void()> exit_boot_services_hook;
    bool boot_services_exited = false;
    std::vector<uint32_t> exit_keys;  // the key of every ExitBootServices call
    std::vector<SvamCall> svam;
    EFI_STATUS svam_status = EFI_SUCCESS;

    // Faults.
    void fail_at_call(uint32_t k, EFI_STATUS status = EFI_DEVICE_ERROR);
    void fail_service(Svc s, uint32_t n, EFI_STATUS status = EFI_DEVICE_ERROR);
    std::vector<EFI_GUID> null_interfaces;
    std::vector<Svc> calls;
    std::function<void(Svc, uint32_t)> on_call;
    std::vector<std::string> pool_overruns() const;
    uint32_t call_count() const { return static_cast<uint32_t>(calls.size()); }
    uint32_t calls_of(Svc s) const;
    void fail_protocol(const std::string &member, uint32_t n, EFI_STATUS status = EFI_DEVICE_ERROR);
    std::vector<std::string> protocol_calls;
    uint32_t protocol_calls_of(const std::string &member) const;
    void *firmware_pool(uint32_t bytes, uint32_t type = EfiBootServicesData);
    // A one-line summary of both ledgers, for assertion messages.
    std::string ledger_text() const;

    // Used by the service functions (sim_firmware.cpp).
    struct Impl;
    Impl *impl_;

  private:
    friend struct Impl;
    EFI_SYSTEM_TABLE st_{};
    EFI_BOOT_SERVICES bs_{};
    EFI_RUNTIME_SERVICES rs_{};
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL conout_{};
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL conin_{};
    SIMPLE_TEXT_OUTPUT_MODE conout_mode_{};
    EFI_LOADED_IMAGE_PROTOCOL loaded_image_{};
    EFI_HANDLE image_handle_ = nullptr;
    std::vector<Region> map_;
    uint32_t key_ = 0x1000;
    std::map<uint64_t, PageAlloc> pages_;
    std::map<uint32_t, PoolAlloc> pools_;
    std::vector<EFI_CONFIGURATION_TABLE> tables_;
    std::vector<uint8_t> load_options_;

  public:
    // Internal helpers of the service functions.
    void bump_key() { ++key_; }
    std::vector<Region> &map_mut() { return map_; }
    std::map<uint64_t, PageAlloc> &pages_mut() { return pages_; }
    std::map<uint32_t, PoolAlloc> &pools_mut() { return pools_; }
    std::vector<EFI_CONFIGURATION_TABLE> &tables_mut() { return tables_; }
    void sync_tables();
};

// The active firmware (set by the constructor), for the service functions.
Firmware &active();

// Entry of every member function of a test protocol (see the API above).
EFI_STATUS protocol_call(const char *member);

std::string utf16_to_utf8(const std::u16string &s);
std::u16string utf8_to_utf16(const std::string &s);
std::string guid_text(const EFI_GUID &g);

inline constexpr uint32_t PAYLOAD_UNPACKED_DEFAULT = 0x0189aa54;
inline constexpr uint32_t PAYLOAD_BSS_DEFAULT = 0x00038e7c;
void set_payload(uint32_t unpacked_size, uint32_t bss_size);

// Result of running the stub up to its hand-off.
struct BootResult {
    bool handed_off = false;
    EFI_STATUS status = 0;  // when it returned
    uint32_t output = 0;    // hand-off arguments
    uint32_t devtree = 0;
    uint32_t devtree_size = 0;
};

// Runs fn (which calls into the stub) with the uefi_handoff_entry double
// armed: the double records its arguments and jumps back here.
BootResult run_boot(const std::function<EFI_STATUS()> &fn);

}  // namespace sim
