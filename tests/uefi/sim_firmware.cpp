// Simulated UEFI firmware: typed boot and runtime services over host memory,
// with ledgers, a recording console and fault injection (see the header).
#include "sim_firmware.h"

#include <sys/mman.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sim {

namespace {

Firmware *g_active = nullptr;

constexpr uint32_t POOL_GUARD_BYTES = 4096;
constexpr uint8_t POOL_GUARD = 0xfd;

// Under AddressSanitizer (the fuzzers) a pool block's guard bytes are
// poisoned, so any access past the block's end is reported where it happens.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SIM_POOL_POISON 1
#endif
#endif
#ifdef SIM_POOL_POISON
extern "C" void __asan_poison_memory_region(void const volatile *addr, size_t size);
extern "C" void __asan_unpoison_memory_region(void const volatile *addr, size_t size);
void poison_guard(const void *g) { __asan_poison_memory_region(g, POOL_GUARD_BYTES); }
void unpoison_guard(const void *g) { __asan_unpoison_memory_region(g, POOL_GUARD_BYTES); }
#else
void poison_guard(const void *) {}
void unpoison_guard(const void *) {}
#endif

constexpr uint32_t WAIT_FOR_KEY_MAGIC = 0x4b455921;
constexpr uint32_t TIMER_MAGIC = 0x54494d52;

struct Event {
    uint32_t magic;
    uint32_t type;
    uint64_t period_100ns = 0;
    bool armed = false;
    bool signalled = false;
};

struct Mapping {
    void *addr;
    size_t bytes;
};

bool guid_eq(const EFI_GUID &a, const EFI_GUID &b) { return memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

const char *svc_name(Svc s) {
    switch (s) {
    case Svc::AllocatePages: return "AllocatePages";
    case Svc::FreePages: return "FreePages";
    case Svc::GetMemoryMap: return "GetMemoryMap";
    case Svc::AllocatePool: return "AllocatePool";
    case Svc::FreePool: return "FreePool";
    case Svc::CreateEvent: return "CreateEvent";
    case Svc::SetTimer: return "SetTimer";
    case Svc::WaitForEvent: return "WaitForEvent";
    case Svc::SignalEvent: return "SignalEvent";
    case Svc::CloseEvent: return "CloseEvent";
    case Svc::CheckEvent: return "CheckEvent";
    case Svc::HandleProtocol: return "HandleProtocol";
    case Svc::LocateHandle: return "LocateHandle";
    case Svc::LocateProtocol: return "LocateProtocol";
    case Svc::LocateHandleBuffer: return "LocateHandleBuffer";
    case Svc::OpenProtocol: return "OpenProtocol";
    case Svc::CloseProtocol: return "CloseProtocol";
    case Svc::InstallConfigurationTable: return "InstallConfigurationTable";
    case Svc::ExitBootServices: return "ExitBootServices";
    case Svc::Stall: return "Stall";
    case Svc::CalculateCrc32: return "CalculateCrc32";
    case Svc::GetVariable: return "GetVariable";
    case Svc::SetVariable: return "SetVariable";
    case Svc::GetNextVariableName: return "GetNextVariableName";
    case Svc::SetVirtualAddressMap: return "SetVirtualAddressMap";
    case Svc::ConvertPointer: return "ConvertPointer";
    case Svc::OutputString: return "OutputString";
    case Svc::ClearScreen: return "ClearScreen";
    case Svc::ReadKeyStroke: return "ReadKeyStroke";
    case Svc::LocateDevicePath: return "LocateDevicePath";
    case Svc::Protocol: return "Protocol";
    case Svc::Count: break;
    }
    return "?";
}

struct Firmware::Impl {
    std::vector<Mapping> mappings;
    std::vector<Event *> events;
    Event wait_for_key{WAIT_FOR_KEY_MAGIC, EVT_NOTIFY_WAIT};
    // Faults: global call number -> status; per service: n-th call -> status.
    std::map<uint32_t, EFI_STATUS> global_faults;
    std::map<std::pair<int, uint32_t>, EFI_STATUS> service_faults;
    std::map<std::pair<std::string, uint32_t>, EFI_STATUS> protocol_faults;
    std::map<std::string, uint32_t> per_member;
    uint32_t per_service[static_cast<int>(Svc::Count)] = {};
    // Handles: a handle is the address of one of these bytes.
    std::vector<uint8_t *> handles;
    std::vector<std::pair<EFI_HANDLE, std::pair<EFI_GUID, void *>>> protocols;
    std::vector<char16_t *> var_name_scratch;
};

Firmware &active() {
    if (!g_active) {
        fprintf(stderr, "sim: no active firmware\n");
        abort();
    }
    return *g_active;
}

namespace {

// Counts the call, records it, and answers an injected fault (non-zero) or 0.
EFI_STATUS enter(Svc s, bool boot_service = true) {
    Firmware &fw = active();
    fw.calls.push_back(s);
    uint32_t k = fw.call_count();
    uint32_t n = ++fw.impl_->per_service[static_cast<int>(s)];
    if (fw.on_call) fw.on_call(s, k);
    if (boot_service && fw.boot_services_exited)
        fw.violations.push_back(std::string("boot service ") + svc_name(s) +
                                " called after ExitBootServices");
    auto g = fw.impl_->global_faults.find(k);
    if (g != fw.impl_->global_faults.end()) return g->second;
    auto p = fw.impl_->service_faults.find({static_cast<int>(s), n});
    if (p != fw.impl_->service_faults.end()) return p->second;
    return EFI_SUCCESS;
}

std::string hex(uint64_t v) {
    char b[32];
    snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(v));
    return b;
}

// Carves [addr, addr + pages) out of a conventional descriptor as type.
void carve(std::vector<Region> &map, size_t i, uint64_t addr, uint64_t pages, uint32_t type) {
    Region r = map[i];
    std::vector<Region> parts;
    if (addr > r.start) parts.push_back({r.type, r.start, (addr - r.start) / PAGE, r.attr});
    parts.push_back({type, addr, pages, r.attr});
    uint64_t end = addr + pages * PAGE;
    if (end < r.end()) parts.push_back({r.type, end, (r.end() - end) / PAGE, r.attr});
    map.erase(map.begin() + i);
    map.insert(map.begin() + i, parts.begin(), parts.end());
}

// Merges neighbours in map order that are contiguous with equal type and
// attributes (as a firmware does after a free).
void coalesce(std::vector<Region> &map) {
    for (size_t i = 0; i + 1 < map.size();) {
        Region &a = map[i];
        Region &b = map[i + 1];
        if (a.type == b.type && a.attr == b.attr && a.end() == b.start &&
            a.type == EfiConventionalMemory) {
            a.pages += b.pages;
            map.erase(map.begin() + i + 1);
        } else {
            ++i;
        }
    }
}

// Index of the conventional descriptor holding [addr, addr + pages), or -1.
int find_free(const std::vector<Region> &map, uint64_t addr, uint64_t pages) {
    for (size_t i = 0; i < map.size(); ++i) {
        const Region &r = map[i];
        if (r.type != EfiConventionalMemory) continue;
        if (addr >= r.start && pages <= r.pages && addr - r.start <= (r.pages - pages) * PAGE)
            return static_cast<int>(i);
    }
    return -1;
}

// Highest page-aligned start of pages pages ending at or below limit (the
// last byte allowed), in conventional memory; false when none.
bool find_highest(const std::vector<Region> &map, uint64_t pages, uint64_t limit, uint64_t &out) {
    bool found = false;
    for (const Region &r : map) {
        if (r.type != EfiConventionalMemory || r.pages < pages) continue;
        uint64_t top = r.end();  // exclusive
        if (limit != UINT64_MAX && top > limit + 1) top = (limit + 1) & ~(PAGE - 1);
        if (top < r.start || (top - r.start) / PAGE < pages) continue;
        uint64_t start = top - pages * PAGE;
        if (!found || start > out) {
            out = start;
            found = true;
        }
    }
    return found;
}

EFI_STATUS allocate_at(Firmware &fw, uint64_t addr, uint64_t pages, uint32_t type, bool ledger) {
    int i = find_free(fw.map_mut(), addr, pages);
    if (i < 0) return EFI_NOT_FOUND;
    carve(fw.map_mut(), static_cast<size_t>(i), addr, pages, type);
    if (ledger) fw.pages_mut()[addr] = {pages, type};
    fw.bump_key();
    return EFI_SUCCESS;
}

// ---------------------------------------------------------------- boot services

EFI_TPL sim_raise_tpl(EFI_TPL t) { return t; }
void sim_restore_tpl(EFI_TPL) {}

EFI_STATUS sim_allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE mem, UINTN pages,
                              EFI_PHYSICAL_ADDRESS *memory) {
    Firmware &fw = active();
    PageCall call{type, mem, static_cast<uint32_t>(pages), memory ? *memory : 0, 0, 0};
    EFI_STATUS st = enter(Svc::AllocatePages);
    if (st == EFI_SUCCESS) {
        if (!memory || mem >= EfiMaxMemoryType || mem == EfiConventionalMemory || pages == 0) {
            st = EFI_INVALID_PARAMETER;
        } else {
            uint64_t addr = 0;
            switch (type) {
            case AllocateAnyPages:
                st = find_highest(fw.map_mut(), pages, 0xFFFFFFFFull, addr) ? EFI_SUCCESS
                                                                             : EFI_OUT_OF_RESOURCES;
                break;
            case AllocateMaxAddress:
                st = find_highest(fw.map_mut(), pages, *memory, addr) ? EFI_SUCCESS
                                                                       : EFI_OUT_OF_RESOURCES;
                break;
            case AllocateAddress:
                addr = *memory;
                st = (addr & (PAGE - 1)) ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
                if (st == EFI_SUCCESS && find_free(fw.map_mut(), addr, pages) < 0) st = EFI_NOT_FOUND;
                break;
            default:
                st = EFI_INVALID_PARAMETER;
            }
            if (st == EFI_SUCCESS) st = allocate_at(fw, addr, pages, mem, true);
            if (st == EFI_SUCCESS) *memory = addr;
            call.address_out = addr;
        }
    }
    call.status = st;
    fw.page_calls.push_back(call);
    return st;
}

EFI_STATUS sim_free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
    Firmware &fw = active();
    EFI_STATUS st = enter(Svc::FreePages);
    if (st == EFI_SUCCESS) {
        // Every page freed must lie in one of the stub's page allocations.
        auto &led = fw.pages_mut();
        uint64_t end = memory + static_cast<uint64_t>(pages) * PAGE;
        bool ok = pages != 0 && (memory & (PAGE - 1)) == 0;
        uint64_t at = memory;
        while (ok && at < end) {
            auto it = led.upper_bound(at);
            if (it == led.begin()) {
                ok = false;
                break;
            }
            --it;
            uint64_t a_end = it->first + it->second.pages * PAGE;
            if (at >= a_end) {
                ok = false;
                break;
            }
            at = a_end;
        }
        if (!ok) {
            fw.violations.push_back("FreePages(" + hex(memory) + ", " + std::to_string(pages) +
                                    ") matches no allocation");
            st = EFI_NOT_FOUND;
        } else {
            // Split the ledger entries and give the range back to the map.
            at = memory;
            while (at < end) {
                auto it = std::prev(led.upper_bound(at));
                uint64_t a_start = it->first;
                PageAlloc a = it->second;
                uint64_t a_end = a_start + a.pages * PAGE;
                led.erase(it);
                if (a_start < at) led[a_start] = {(at - a_start) / PAGE, a.type};
                uint64_t cut = std::min(a_end, end);
                if (cut < a_end) led[cut] = {(a_end - cut) / PAGE, a.type};
                at = cut;
            }
            auto &map = fw.map_mut();
            for (at = memory; at < end;) {
                size_t i = 0;
                for (; i < map.size(); ++i)
                    if (at >= map[i].start && at < map[i].end()) break;
                if (i == map.size()) break;
                uint64_t cut = std::min(map[i].end(), end);
                carve(map, i, at, (cut - at) / PAGE, EfiConventionalMemory);
                at = cut;
            }
            coalesce(map);
            fw.bump_key();
        }
    }
    fw.free_calls.push_back({memory, static_cast<uint32_t>(pages), st});
    return st;
}

void write_descriptor(uint8_t *dst, const Region &r, uint32_t size) {
    EFI_MEMORY_DESCRIPTOR d{};
    d.Type = r.type;
    d.PhysicalStart = r.start;
    d.VirtualStart = r.virt;
    d.NumberOfPages = r.pages;
    d.Attribute = r.attr;
    memcpy(dst, &d, sizeof d);
    if (size > sizeof d) memset(dst + sizeof d, DESC_TAIL_BYTE, size - sizeof d);
}

EFI_STATUS sim_get_memory_map(UINTN *map_size, EFI_MEMORY_DESCRIPTOR *map, UINTN *map_key,
                              UINTN *descriptor_size, uint32_t *descriptor_version) {
    Firmware &fw = active();
    EFI_STATUS st = enter(Svc::GetMemoryMap);
    if (st != EFI_SUCCESS) return st;
    if (!map_size) return EFI_INVALID_PARAMETER;
    const auto &regions = fw.descriptors();
    uint32_t need = static_cast<uint32_t>(regions.size()) * fw.descriptor_size;
    if (descriptor_size) *descriptor_size = fw.descriptor_size;
    if (descriptor_version) *descriptor_version = fw.descriptor_version;
    if (*map_size < need) {
        *map_size = need;
        return EFI_BUFFER_TOO_SMALL;
    }
    if (!map || !map_key || !descriptor_size || !descriptor_version) return EFI_INVALID_PARAMETER;
    uint8_t *out = reinterpret_cast<uint8_t *>(map);
    for (const Region &r : regions) {
        write_descriptor(out, r, fw.descriptor_size);
        out += fw.descriptor_size;
    }
    *map_size = need;
    *map_key = fw.map_key();
    return EFI_SUCCESS;
}

bool guard_intact(uint32_t addr, const PoolAlloc &a) {
    const uint8_t *g = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(addr)) + a.size;
    unpoison_guard(g);
    bool intact = true;
    for (uint32_t i = 0; i < POOL_GUARD_BYTES; ++i)
        if (g[i] != POOL_GUARD) intact = false;
    poison_guard(g);
    return intact;
}

EFI_STATUS sim_allocate_pool(EFI_MEMORY_TYPE type, UINTN size, void **buffer) {
    Firmware &fw = active();
    EFI_STATUS st = enter(Svc::AllocatePool);
    if (st != EFI_SUCCESS) return st;
    if (!buffer || type >= EfiMaxMemoryType || type == EfiConventionalMemory)
        return EFI_INVALID_PARAMETER;
    // Pool is host heap memory, filled with a pattern (the firmware does not
    // zero it), 8-byte aligned.
    void *p = nullptr;
    // The guard must not make a size near 4 GiB wrap to a small block.
    if (size > SIZE_MAX - POOL_GUARD_BYTES) return EFI_OUT_OF_RESOURCES;
    if (posix_memalign(&p, 8, size + POOL_GUARD_BYTES) != 0) return EFI_OUT_OF_RESOURCES;
    memset(p, 0xa5, size);
    memset(static_cast<uint8_t *>(p) + size, POOL_GUARD, POOL_GUARD_BYTES);
    poison_guard(static_cast<uint8_t *>(p) + size);
    fw.pools_mut()[static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p))] = {
        static_cast<uint32_t>(size), type};
    fw.bump_key();
    *buffer = p;
    return EFI_SUCCESS;
}

EFI_STATUS sim_free_pool(void *buffer) {
    Firmware &fw = active();
    EFI_STATUS st = enter(Svc::FreePool);
    if (st != EFI_SUCCESS) return st;
    auto it = fw.pools_mut().find(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(buffer)));
    if (it == fw.pools_mut().end()) {
        fw.violations.push_back("FreePool(" + hex(reinterpret_cast<uintptr_t>(buffer)) +
                                ") matches no allocation");
        return EFI_INVALID_PARAMETER;
    }
    if (!guard_intact(it->first, it->second))
        fw.violations.push_back("pool block " + hex(it->first) + " written past its end");
    memset(buffer, 0x5a, it->second.size);
    free(buffer);
    fw.pools_mut().erase(it);
    fw.bump_key();
    return EFI_SUCCESS;
}

Event *as_event(EFI_EVENT e) {
    Firmware &fw = active();
    if (e == &fw.impl_->wait_for_key) return &fw.impl_->wait_for_key;
    for (Event *ev : fw.impl_->events)
        if (ev == e) return ev;
    return nullptr;
}

EFI_STATUS sim_create_event(uint32_t type, EFI_TPL, EFI_EVENT_NOTIFY, void *, EFI_EVENT *event) {
    Firmware &fw = active();
    EFI_STATUS st = enter(Svc::CreateEvent);
    if (st != EFI_SUCCESS) return st;
    if (!event) return EFI_INVALID_PARAMETER;
    Event *ev = new Event{TIMER_MAGIC, type};
    fw.impl_->events.push_back(ev);
    *event = ev;
    return EFI_SUCCESS;
}

EFI_STATUS sim_set_timer(EFI_EVENT event, EFI_TIMER_DELAY type, uint64_t trigger) {
    EFI_STATUS st = enter(Svc::SetTimer);
    if (st != EFI_SUCCESS) return st;
    Event *ev = as_event(event);
    if (!ev || ev->magic != TIMER_MAGIC) return EFI_INVALID_PARAMETER;
    ev->armed = type != TimerCancel;
    ev->period_100ns = trigger;
    ev->signalled = false;
    return EFI_SUCCESS;
}

EFI_STATUS sim_wait_for_event(UINTN count, EFI_EVENT *events, UINTN *index) {
    Firmware &fw = active();
    EFI_STATUS st = enter(Svc::WaitForEvent);
    if (st != EFI_SUCCESS) return st;
    if (!count || !events || !index) return EFI_INVALID_PARAMETER;
    for (UINTN i = 0; i < count; ++i) {
        Event *ev = as_event(events[i]);
        if (!ev) return EFI_INVALID_PARAMETER;
        if (ev->magic == WAIT_FOR_KEY_MAGIC && !fw.keys.empty()) {
            *index = i;
            return EFI_SUCCESS;
        }
    }
    for (UINTN i = 0; i < count; ++i) {
        Event *ev = as_event(events[i]);
        if (ev->magic == TIMER_MAGIC && ev->armed) {
            fw.now_100ns += ev->period_100ns;
            *index = i;
            return EFI_SUCCESS;
        }
    }
    fw.violations.push_back("WaitForEvent would wait forever");
    return EFI_UNSUPPORTED;
}

EFI_STATUS sim_signal_event(EFI_EVENT event) {
    EFI_STATUS st = enter(Svc::SignalEvent);
    if (st != EFI_SUCCESS) return st;
    Event *ev = as_event(event);
    if (!ev) return EFI_INVALID_PARAMETER;
    ev->signalled = true;
    return EFI_SUCCESS;
}

EFI_STATUS sim_close_event(EFI_EVENT event) {
    Firmware &fw = active();
    EFI_STATUS st = enter(Svc::CloseEvent);
    if (st != EFI_SUCCESS) return st;
    auto &evs = fw.impl_->events;
    auto it = std::find(evs.begin(), evs.end(), static_cast<Event *>(event));
    if (it == evs.end()) {
        fw.violations.push_back("CloseEvent of an unknown event");
        return EFI_INVALID_PARAMETER;
    }
    delete *it;
    evs.erase(it);
    return EFI_SUCCESS;
}

EFI_STATUS sim_check_event(EFI_EVENT event) {
    Firmware &fw = active();
    EFI_STATUS st = enter(Svc::CheckEvent);
    if (st != EFI_SUCCESS) return st;
    Event *ev = as_event(event);
    if (!ev) return EFI_INVALID_PARAMETER;
    if (ev->magic == WAIT_FOR_KEY_MAGIC) return fw.keys.empty() ? EFI_NOT_READY : EFI_SUCCESS;
    return ev->signalled ? EFI_SUCCESS : EFI_NOT_READY;
}

bool null_interface(const EFI_GUID &g) {
    for (const EFI_GUID &n : active().null_interfaces)
        if (guid_eq(n, g)) return true;
    return false;
}

void *find_protocol(EFI_HANDLE h, const EFI_GUID &g) {
    for (auto &p : active().impl_->protocols)
        if (p.first == h && guid_eq(p.second.first, g)) return p.second.second;
    return nullptr;
}

EFI_STATUS sim_handle_protocol(EFI_HANDLE handle, const EFI_GUID *protocol, void **iface) {
    EFI_STATUS st = enter(Svc::HandleProtocol);
    if (st != EFI_SUCCESS) return st;
    if (!protocol || !iface) return EFI_INVALID_PARAMETER;
    void *p = find_protocol(handle, *protocol);
    if (!p) return EFI_UNSUPPORTED;
    *iface = null_interface(*protocol) ? nullptr : p;
    return EFI_SUCCESS;
}

std::vector<EFI_HANDLE> handles_with(const EFI_GUID *protocol) {
    std::vector<EFI_HANDLE> out;
    for (auto &p : active().impl_->protocols)
        if ((!protocol || guid_eq(p.second.first, *protocol)) &&
            std::find(out.begin(), out.end(), p.first) == out.end())
            out.push_back(p.first);
    return out;
}

EFI_STATUS sim_locate_handle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol, void *,
                             UINTN *size, EFI_HANDLE *buffer) {
    EFI_STATUS st = enter(Svc::LocateHandle);
    if (st != EFI_SUCCESS) return st;
    if (!size || (type == ByProtocol && !protocol) || type == ByRegisterNotify)
        return EFI_INVALID_PARAMETER;
    auto hs = handles_with(type == ByProtocol ? protocol : nullptr);
    if (hs.empty()) return EFI_NOT_FOUND;
    UINTN need = hs.size() * sizeof(EFI_HANDLE);
    if (*size < need) {
        *size = need;
        return EFI_BUFFER_TOO_SMALL;
    }
    if (!buffer) return EFI_INVALID_PARAMETER;
    memcpy(buffer, hs.data(), need);
    *size = need + active().locate_handle_overstate;
    return EFI_SUCCESS;
}

EFI_STATUS sim_locate_handle_buffer(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol, void *,
                                    UINTN *count, EFI_HANDLE **buffer) {
    Firmware &fw = active();
    EFI_STATUS st = enter(Svc::LocateHandleBuffer);
    if (st != EFI_SUCCESS) return st;
    if (!count || !buffer || (type == ByProtocol && !protocol)) return EFI_INVALID_PARAMETER;
    auto hs = handles_with(type == ByProtocol ? protocol : nullptr);
    if (hs.empty()) return EFI_NOT_FOUND;
    // The caller frees the list with FreePool: it is a pool allocation.
    void *p = nullptr;
    size_t bytes = hs.size() * sizeof(EFI_HANDLE);
    if (posix_memalign(&p, 8, bytes + POOL_GUARD_BYTES) != 0) return EFI_OUT_OF_RESOURCES;
    memcpy(p, hs.data(), bytes);
    memset(static_cast<uint8_t *>(p) + bytes, POOL_GUARD, POOL_GUARD_BYTES);
    poison_guard(static_cast<uint8_t *>(p) + bytes);
    fw.pools_mut()[static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p))] = {
        static_cast<uint32_t>(hs.size() * sizeof(EFI_HANDLE)), EfiBootServicesData};
    fw.bump_key();
    *count = hs.size();
    *buffer = static_cast<EFI_HANDLE *>(p);
    return EFI_SUCCESS;
}

EFI_STATUS sim_locate_protocol(const EFI_GUID *protocol, void *, void **iface) {
    EFI_STATUS st = enter(Svc::LocateProtocol);
    if (st != EFI_SUCCESS) return st;
    if (!protocol || !iface) return EFI_INVALID_PARAMETER;
    for (auto &p : active().impl_->protocols)
        if (guid_eq(p.second.first, *protocol)) {
            *iface = null_interface(*protocol) ? nullptr : p.second.second;
            return EFI_SUCCESS;
        }
    *iface = nullptr;
    return EFI_NOT_FOUND;
}

EFI_STATUS sim_open_protocol(EFI_HANDLE handle, const EFI_GUID *protocol, void **iface, EFI_HANDLE,
                             EFI_HANDLE, uint32_t) {
    EFI_STATUS st = enter(Svc::OpenProtocol);
    if (st != EFI_SUCCESS) return st;
    if (!protocol) return EFI_INVALID_PARAMETER;
    void *p = find_protocol(handle, *protocol);
    if (!p) return EFI_UNSUPPORTED;
    if (iface) *iface = p;
    return EFI_SUCCESS;
}

EFI_STATUS sim_close_protocol(EFI_HANDLE handle, const EFI_GUID *protocol, EFI_HANDLE, EFI_HANDLE) {
    EFI_STATUS st = enter(Svc::CloseProtocol);
    if (st != EFI_SUCCESS) return st;
    if (!protocol || !find_protocol(handle, *protocol)) return EFI_NOT_FOUND;
    return EFI_SUCCESS;
}

// Bytes of a device path before its end node (at most 64 KiB walked).
size_t device_path_prefix_bytes(const uint8_t *p) {
    size_t off = 0;
    while (off < 65536) {
        if (p[off] == END_DEVICE_PATH_TYPE) return off;
        size_t len = p[off + 2] | (p[off + 3] << 8);
        if (len < 4) return off;
        off += len;
    }
    return off;
}

EFI_STATUS sim_locate_device_path(const EFI_GUID *protocol, EFI_DEVICE_PATH_PROTOCOL **path,
                                  EFI_HANDLE *device) {
    EFI_STATUS st = enter(Svc::LocateDevicePath);
    if (st != EFI_SUCCESS) return st;
    if (!protocol || !path || !*path) return EFI_INVALID_PARAMETER;
    const uint8_t *want = reinterpret_cast<const uint8_t *>(*path);
    size_t want_bytes = device_path_prefix_bytes(want);
    EFI_HANDLE best = nullptr;
    size_t best_bytes = 0;
    for (EFI_HANDLE h : handles_with(protocol)) {
        auto *dp = static_cast<const uint8_t *>(find_protocol(h, EFI_DEVICE_PATH_PROTOCOL_GUID));
        if (!dp) continue;
        size_t n = device_path_prefix_bytes(dp);
        if (n > want_bytes || memcmp(dp, want, n) != 0) continue;
        // The prefix must end at a node boundary of the wanted path.
        size_t off = 0;
        while (off < n) off += want[off + 2] | (want[off + 3] << 8);
        if (off != n) continue;
        if (!best || n > best_bytes) {
            best = h;
            best_bytes = n;
        }
    }
    if (!best) return EFI_NOT_FOUND;
    if (!device) return EFI_INVALID_PARAMETER;
    *device = best;
    *path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<uint8_t *>(want + best_bytes));
    return EFI_SUCCESS;
}

EFI_STATUS sim_install_configuration_table(const EFI_GUID *guid, void *table) {
    Firmware &fw = active();
    EFI_STATUS st = enter(Svc::InstallConfigurationTable);
    if (st != EFI_SUCCESS) return st;
    if (!guid) return EFI_INVALID_PARAMETER;
    auto &t = fw.tables_mut();
    auto it = std::find_if(t.begin(), t.end(),
                           [&](const EFI_CONFIGURATION_TABLE &e) { return guid_eq(e.VendorGuid, *guid); });
    if (it != t.end()) {
        if (table)
            it->VendorTable = table;
        else
            t.erase(it);
    } else {
        if (!table) return EFI_NOT_FOUND;
        t.push_back({*guid, table});
    }
    fw.sync_tables();
    // The firmware keeps its table array in pool: installing changes the map.
    fw.bump_key();
    return EFI_SUCCESS;
}

EFI_STATUS sim_exit_boot_services(EFI_HANDLE image, UINTN key) {
    Firmware &fw = active();
    EFI_STATUS st = enter(Svc::ExitBootServices);
    fw.exit_keys.push_back(static_cast<uint32_t>(key));
    if (st != EFI_SUCCESS) return st;
    if (fw.exit_boot_services_hook) fw.exit_boot_services_hook();
    if (image != fw.image_handle()) return EFI_INVALID_PARAMETER;
    if (key != fw.map_key()) return EFI_INVALID_PARAMETER;
    fw.boot_services_exited = true;
    return EFI_SUCCESS;
}

EFI_STATUS sim_stall(UINTN us) {
    Firmware &fw = active();
    EFI_STATUS st = enter(Svc::Stall);
    if (st != EFI_SUCCESS) return st;
    fw.stalled_us += us;
    fw.now_100ns += static_cast<uint64_t>(us) * 10;
    return EFI_SUCCESS;
}

EFI_STATUS sim_calculate_crc32(const void *data, UINTN size, uint32_t *crc) {
    EFI_STATUS st = enter(Svc::CalculateCrc32);
    if (st != EFI_SUCCESS) return st;
    if (!data || !crc || !size) return EFI_INVALID_PARAMETER;
    uint32_t c = 0xffffffffu;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    for (UINTN i = 0; i < size; ++i) {
        c ^= p[i];
        for (int b = 0; b < 8; ++b) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1)));
    }
    *crc = ~c;
    return EFI_SUCCESS;
}

void sim_copy_mem(void *d, const void *s, UINTN n) { memmove(d, s, n); }
void sim_set_mem(void *b, UINTN n, uint8_t v) { memset(b, v, n); }

// ---------------------------------------------------------------- runtime services

std::string var_key(const EFI_GUID &g) { return std::string(reinterpret_cast<const char *>(&g), 16); }

EFI_STATUS sim_get_variable(const CHAR16 *name, const EFI_GUID *vendor, uint32_t *attributes,
                            UINTN *size, void *data) {
    Firmware &fw = active();
    EFI_STATUS st = enter(Svc::GetVariable, false);
    if (st != EFI_SUCCESS) return st;
    if (!name || !vendor || !size) return EFI_INVALID_PARAMETER;
    auto it = fw.variables.find({std::u16string(name), var_key(*vendor)});
    if (it == fw.variables.end()) return EFI_NOT_FOUND;
    const Variable &v = it->second;
    if (*size < v.data.size()) {
        *size = v.data.size();
        return EFI_BUFFER_TOO_SMALL;
    }
    if (!data && !v.data.empty()) return EFI_INVALID_PARAMETER;
    if (!v.data.empty()) memcpy(data, v.data.data(), v.data.size());
    *size = v.data.size();
    if (attributes) *attributes = v.attributes;
    return EFI_SUCCESS;
}

EFI_STATUS sim_get_next_variable_name(UINTN *name_size, CHAR16 *name, EFI_GUID *vendor) {
    Firmware &fw = active();
    EFI_STATUS st = enter(Svc::GetNextVariableName, false);
    if (st != EFI_SUCCESS) return st;
    if (!name_size || !name || !vendor) return EFI_INVALID_PARAMETER;
    auto it = fw.variables.begin();
    if (name[0] != 0) {
        it = fw.variables.find({std::u16string(name), var_key(*vendor)});
        if (it == fw.variables.end()) return EFI_INVALID_PARAMETER;
        ++it;
    }
    if (it == fw.variables.end()) return EFI_NOT_FOUND;
    UINTN need = (it->first.first.size() + 1) * 2;
    if (*name_size < need) {
        *name_size = need;
        return EFI_BUFFER_TOO_SMALL;
    }
    memcpy(name, it->first.first.c_str(), need);
    memcpy(vendor, it->first.second.data(), 16);
    *name_size = need;
    return EFI_SUCCESS;
}

EFI_STATUS sim_set_variable(const CHAR16 *name, const EFI_GUID *vendor, uint32_t attributes,
                            UINTN size, const void *data) {
    Firmware &fw = active();
    EFI_STATUS st = enter(Svc::SetVariable, false);
    if (st != EFI_SUCCESS) return st;
    if (!name || !name[0] || !vendor) return EFI_INVALID_PARAMETER;
    auto key = std::make_pair(std::u16string(name), var_key(*vendor));
    if (size == 0 || attributes == 0) {
        if (!fw.variables.erase(key)) return EFI_NOT_FOUND;
        return EFI_SUCCESS;
    }
    if (!data) return EFI_INVALID_PARAMETER;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    fw.variables[key] = {attributes, std::vector<uint8_t>(p, p + size)};
    return EFI_SUCCESS;
}

EFI_STATUS sim_set_virtual_address_map(UINTN map_size, UINTN desc_size, uint32_t version,
                                       EFI_MEMORY_DESCRIPTOR *map) {
    Firmware &fw = active();
    EFI_STATUS st = enter(Svc::SetVirtualAddressMap, false);
    SvamCall call{static_cast<uint32_t>(map_size), static_cast<uint32_t>(desc_size), version, {}};
    if (map && map_size) {
        const uint8_t *p = reinterpret_cast<const uint8_t *>(map);
        call.descriptors.assign(p, p + map_size);
    }
    fw.svam.push_back(call);
    if (!fw.boot_services_exited) fw.violations.push_back("SetVirtualAddressMap before ExitBootServices");
    if (st != EFI_SUCCESS) return st;
    return fw.svam_status;
}

EFI_STATUS sim_convert_pointer(UINTN, void **address) {
    EFI_STATUS st = enter(Svc::ConvertPointer, false);
    if (st != EFI_SUCCESS) return st;
    return address ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

// ---------------------------------------------------------------- console

EFI_STATUS sim_output_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *text) {
    Firmware &fw = active();
    EFI_STATUS st = enter(Svc::OutputString, false);
    if (st != EFI_SUCCESS) return st;
    if (fw.boot_services_exited) fw.violations.push_back("console output after ExitBootServices");
    if (!text) return EFI_INVALID_PARAMETER;
    fw.console += text;
    return fw.output_status;
}

EFI_STATUS sim_conout_reset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, BOOLEAN) { return EFI_SUCCESS; }
EFI_STATUS sim_test_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *) { return EFI_SUCCESS; }
EFI_STATUS sim_clear_screen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *) { return enter(Svc::ClearScreen, false); }

EFI_STATUS sim_conin_reset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, BOOLEAN) { return EFI_SUCCESS; }

EFI_STATUS sim_read_key_stroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, EFI_INPUT_KEY *key) {
    Firmware &fw = active();
    EFI_STATUS st = enter(Svc::ReadKeyStroke, false);
    if (st != EFI_SUCCESS) return st;
    if (!key) return EFI_INVALID_PARAMETER;
    if (fw.keys.empty()) return EFI_NOT_READY;
    key->ScanCode = fw.keys.front().scan;
    key->UnicodeChar = fw.keys.front().ch;
    fw.keys.erase(fw.keys.begin());
    return EFI_SUCCESS;
}

}  // namespace

// ---------------------------------------------------------------- Firmware

Firmware::Firmware() : impl_(new Impl) {
    if (g_active) {
        fprintf(stderr, "sim: two firmwares at once\n");
        abort();
    }
    g_active = this;

    bs_.Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
    bs_.Hdr.HeaderSize = sizeof bs_;
    bs_.RaiseTPL = sim_raise_tpl;
    bs_.RestoreTPL = sim_restore_tpl;
    bs_.AllocatePages = sim_allocate_pages;
    bs_.FreePages = sim_free_pages;
    bs_.GetMemoryMap = sim_get_memory_map;
    bs_.AllocatePool = sim_allocate_pool;
    bs_.FreePool = sim_free_pool;
    bs_.CreateEvent = sim_create_event;
    bs_.SetTimer = sim_set_timer;
    bs_.WaitForEvent = sim_wait_for_event;
    bs_.SignalEvent = sim_signal_event;
    bs_.CloseEvent = sim_close_event;
    bs_.CheckEvent = sim_check_event;
    bs_.HandleProtocol = sim_handle_protocol;
    bs_.LocateHandle = sim_locate_handle;
    bs_.InstallConfigurationTable = sim_install_configuration_table;
    bs_.LocateDevicePath = sim_locate_device_path;
    bs_.ExitBootServices = sim_exit_boot_services;
    bs_.Stall = sim_stall;
    bs_.OpenProtocol = sim_open_protocol;
    bs_.CloseProtocol = sim_close_protocol;
    bs_.LocateHandleBuffer = sim_locate_handle_buffer;
    bs_.LocateProtocol = sim_locate_protocol;
    bs_.CalculateCrc32 = sim_calculate_crc32;
    bs_.CopyMem = sim_copy_mem;
    bs_.SetMem = sim_set_mem;

    rs_.Hdr.Signature = EFI_RUNTIME_SERVICES_SIGNATURE;
    rs_.Hdr.HeaderSize = sizeof rs_;
    rs_.SetVirtualAddressMap = sim_set_virtual_address_map;
    rs_.ConvertPointer = sim_convert_pointer;
    rs_.GetVariable = sim_get_variable;
    rs_.GetNextVariableName = sim_get_next_variable_name;
    rs_.SetVariable = sim_set_variable;

    conout_.Reset = sim_conout_reset;
    conout_.OutputString = sim_output_string;
    conout_.TestString = sim_test_string;
    conout_.ClearScreen = sim_clear_screen;
    conout_.Mode = &conout_mode_;
    conin_.Reset = sim_conin_reset;
    conin_.ReadKeyStroke = sim_read_key_stroke;
    conin_.WaitForKey = &impl_->wait_for_key;

    st_.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
    st_.Hdr.Revision = (2u << 16) | 70u;
    st_.Hdr.HeaderSize = sizeof st_;
    st_.ConIn = &conin_;
    st_.ConOut = &conout_;
    st_.StdErr = &conout_;
    st_.ConsoleInHandle = new_handle();
    st_.ConsoleOutHandle = new_handle();
    st_.StandardErrorHandle = st_.ConsoleOutHandle;
    st_.RuntimeServices = &rs_;
    st_.BootServices = &bs_;
    sync_tables();

    image_handle_ = new_handle();
    loaded_image_.Revision = 0x1000;
    loaded_image_.SystemTable = &st_;
    loaded_image_.ImageCodeType = EfiLoaderCode;
    loaded_image_.ImageDataType = EfiLoaderData;
    install_protocol(image_handle_, EFI_LOADED_IMAGE_PROTOCOL_GUID, &loaded_image_);
    set_load_options(u"");
    set_payload(PAYLOAD_UNPACKED_DEFAULT, PAYLOAD_BSS_DEFAULT);
}

Firmware::~Firmware() {
    for (auto &m : impl_->mappings) munmap(m.addr, m.bytes);
    for (Event *e : impl_->events) delete e;
    for (uint8_t *h : impl_->handles) delete h;
    for (auto &p : pools_) free(reinterpret_cast<void *>(static_cast<uintptr_t>(p.first)));
    delete impl_;
    g_active = nullptr;
}

void Firmware::add_ram(uint64_t start, uint64_t bytes, uint32_t type, uint64_t attr, bool backed) {
    if ((start | bytes) & (PAGE - 1)) {
        fprintf(stderr, "sim: add_ram of an unaligned range\n");
        abort();
    }
    if (backed) {
        if (start + bytes > 0x100000000ull) {
            fprintf(stderr, "sim: backed RAM must lie below 4 GiB\n");
            abort();
        }
        void *want = reinterpret_cast<void *>(static_cast<uintptr_t>(start));
        void *p = mmap(want, bytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE | MAP_NORESERVE, -1, 0);
        if (p != want) {
            fprintf(stderr, "sim: cannot map RAM at 0x%llx (+0x%llx)\n",
                    static_cast<unsigned long long>(start), static_cast<unsigned long long>(bytes));
            if (p != MAP_FAILED) munmap(p, bytes);
            abort();
        }
        impl_->mappings.push_back({p, static_cast<size_t>(bytes)});
    }
    map_.push_back({type, start, bytes / PAGE, attr});
    bump_key();
}

uint64_t Firmware::firmware_allocate(uint64_t pages, uint32_t type) {
    uint64_t addr = 0;
    if (!find_highest(map_, pages, 0xFFFFFFFFull, addr)) return 0;
    return allocate_at(*this, addr, pages, type, false) == EFI_SUCCESS ? addr : 0;
}

void Firmware::sync_tables() {
    st_.NumberOfTableEntries = tables_.size();
    st_.ConfigurationTable = tables_.empty() ? nullptr : tables_.data();
}

void Firmware::install_table(const EFI_GUID &guid, void *t) {
    for (auto &e : tables_)
        if (guid_eq(e.VendorGuid, guid)) {
            e.VendorTable = t;
            return;
        }
    tables_.push_back({guid, t});
    sync_tables();
}

void Firmware::remove_table(const EFI_GUID &guid) {
    tables_.erase(std::remove_if(tables_.begin(), tables_.end(),
                                 [&](const EFI_CONFIGURATION_TABLE &e) { return guid_eq(e.VendorGuid, guid); }),
                  tables_.end());
    sync_tables();
}

void *Firmware::table(const EFI_GUID &guid) const {
    for (auto &e : tables_)
        if (guid_eq(e.VendorGuid, guid)) return e.VendorTable;
    return nullptr;
}

void Firmware::set_variable(const std::u16string &name, const EFI_GUID &guid, uint32_t attributes,
                            const std::vector<uint8_t> &data) {
    variables[{name, var_key(guid)}] = {attributes, data};
}

const Variable *Firmware::variable(const std::u16string &name, const EFI_GUID &guid) const {
    auto it = variables.find({name, var_key(guid)});
    return it == variables.end() ? nullptr : &it->second;
}

EFI_HANDLE Firmware::new_handle() {
    uint8_t *h = new uint8_t(0);
    impl_->handles.push_back(h);
    return h;
}

void Firmware::install_protocol(EFI_HANDLE handle, const EFI_GUID &guid, void *iface) {
    for (auto &p : impl_->protocols)
        if (p.first == handle && guid_eq(p.second.first, guid)) {
            p.second.second = iface;
            return;
        }
    impl_->protocols.push_back({handle, {guid, iface}});
}

void Firmware::set_load_options(const std::u16string &text) {
    std::vector<uint8_t> b((text.size() + 1) * 2);
    memcpy(b.data(), text.c_str(), b.size());
    set_load_options_bytes(b);
}

void Firmware::set_load_options_bytes(const std::vector<uint8_t> &bytes) {
    load_options_ = bytes;
    loaded_image_.LoadOptionsSize = static_cast<uint32_t>(bytes.size());
    loaded_image_.LoadOptions = load_options_.empty() ? nullptr : load_options_.data();
}

std::string Firmware::console_utf8() const { return utf16_to_utf8(console); }

std::vector<std::string> Firmware::console_lines() const {
    std::vector<std::string> out;
    std::string cur;
    bool open = false;
    for (char c : console_utf8()) {
        if (c == '\r') continue;
        if (c == '\n') {
            out.push_back(cur);
            cur.clear();
            open = false;
        } else {
            cur += c;
            open = true;
        }
    }
    if (open) out.push_back(cur);
    return out;
}

void Firmware::fail_at_call(uint32_t k, EFI_STATUS status) { impl_->global_faults[k] = status; }

void Firmware::fail_service(Svc s, uint32_t n, EFI_STATUS status) {
    impl_->service_faults[{static_cast<int>(s), n}] = status;
}

std::vector<std::string> Firmware::pool_overruns() const {
    std::vector<std::string> out;
    for (auto &p : pools_)
        if (!guard_intact(p.first, p.second))
            out.push_back("pool block " + hex(p.first) + " written past its end");
    return out;
}

uint32_t Firmware::calls_of(Svc s) const { return impl_->per_service[static_cast<int>(s)]; }

void Firmware::fail_protocol(const std::string &member, uint32_t n, EFI_STATUS status) {
    impl_->protocol_faults[{member, n}] = status;
}

uint32_t Firmware::protocol_calls_of(const std::string &member) const {
    auto it = impl_->per_member.find(member);
    return it == impl_->per_member.end() ? 0 : it->second;
}

void *Firmware::firmware_pool(uint32_t bytes, uint32_t type) {
    void *p = nullptr;
    if (posix_memalign(&p, 8, bytes + POOL_GUARD_BYTES) != 0) return nullptr;
    memset(p, 0xa5, bytes);
    memset(static_cast<uint8_t *>(p) + bytes, POOL_GUARD, POOL_GUARD_BYTES);
    poison_guard(static_cast<uint8_t *>(p) + bytes);
    pools_[static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p))] = {bytes, type};
    bump_key();
    return p;
}

EFI_STATUS protocol_call(const char *member) {
    Firmware &fw = active();
    fw.protocol_calls.push_back(member);
    uint32_t n = ++fw.impl_->per_member[member];
    EFI_STATUS st = enter(Svc::Protocol);
    if (st != EFI_SUCCESS) return st;
    auto f = fw.impl_->protocol_faults.find({member, n});
    if (f != fw.impl_->protocol_faults.end()) return f->second;
    return EFI_SUCCESS;
}

std::string Firmware::ledger_text() const {
    std::string s = "pages:";
    for (auto &p : pages_)
        s += " " + hex(p.first) + "+" + std::to_string(p.second.pages) + "p/t" +
             std::to_string(p.second.type);
    s += " pools:";
    for (auto &p : pools_)
        s += " " + hex(p.first) + "+" + std::to_string(p.second.size) + "/t" +
             std::to_string(p.second.type);
    for (auto &v : violations) s += " VIOLATION: " + v;
    return s;
}

// ---------------------------------------------------------------- text helpers

std::string utf16_to_utf8(const std::u16string &s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        uint32_t c = s[i];
        if (c >= 0xd800 && c < 0xdc00 && i + 1 < s.size() && s[i + 1] >= 0xdc00 && s[i + 1] < 0xe000) {
            c = 0x10000 + ((c - 0xd800) << 10) + (s[i + 1] - 0xdc00);
            ++i;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xc0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3f));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xe0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (c & 0x3f));
        } else {
            out += static_cast<char>(0xf0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (c & 0x3f));
        }
    }
    return out;
}

std::u16string utf8_to_utf16(const std::string &s) {
    std::u16string out;
    for (size_t i = 0; i < s.size();) {
        uint8_t b = static_cast<uint8_t>(s[i]);
        uint32_t c;
        size_t n;
        if (b < 0x80) {
            c = b;
            n = 1;
        } else if ((b & 0xe0) == 0xc0) {
            c = b & 0x1f;
            n = 2;
        } else if ((b & 0xf0) == 0xe0) {
            c = b & 0x0f;
            n = 3;
        } else {
            c = b & 0x07;
            n = 4;
        }
        for (size_t k = 1; k < n && i + k < s.size(); ++k) c = (c << 6) | (s[i + k] & 0x3f);
        i += n;
        if (c >= 0x10000) {
            c -= 0x10000;
            out += static_cast<char16_t>(0xd800 + (c >> 10));
            out += static_cast<char16_t>(0xdc00 + (c & 0x3ff));
        } else {
            out += static_cast<char16_t>(c);
        }
    }
    return out;
}

std::string guid_text(const EFI_GUID &g) {
    char b[40];
    snprintf(b, sizeof b, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g.Data1, g.Data2,
             g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5],
             g.Data4[6], g.Data4[7]);
    return b;
}

// ---------------------------------------------------------------- hand-off double

namespace {
jmp_buf g_handoff_jump;
bool g_handoff_armed = false;
BootResult g_handoff_result;
}  // namespace

BootResult run_boot(const std::function<EFI_STATUS()> &fn) {
    g_handoff_result = BootResult{};
    g_handoff_armed = true;
    if (setjmp(g_handoff_jump) == 0) {
        EFI_STATUS st = fn();
        g_handoff_armed = false;
        BootResult r;
        r.status = st;
        return r;
    }
    g_handoff_armed = false;
    return g_handoff_result;
}

}  // namespace sim

// The stub's last call: records its arguments and jumps back into run_boot.
extern "C" [[noreturn]] void uefi_handoff_entry(uint32_t output, uint32_t devtree,
                                                uint32_t devtree_size) {
    if (!sim::g_handoff_armed) {
        fprintf(stderr, "sim: uefi_handoff_entry called outside run_boot\n");
        abort();
    }
    sim::g_handoff_result.handed_off = true;
    sim::g_handoff_result.output = output;
    sim::g_handoff_result.devtree = devtree;
    sim::g_handoff_result.devtree_size = devtree_size;
    longjmp(sim::g_handoff_jump, 1);
}
