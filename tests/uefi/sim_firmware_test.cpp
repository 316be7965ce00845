// The simulated firmware itself: ledgers, map keys, faults and RAM backing,
// so that the stub's tests can rely on what it reports.
#include <gtest/gtest.h>

#include <cstring>

#include "sim_firmware.h"

namespace {

// Drives the simulated firmware through its own service tables, then compares the ledgers, map
// key, violations and console with what those calls should have left behind. Each test builds its
// own Firmware, adds RAM where it needs some and calls through systab(), so no ledger or fault
// carries over to the next test. The address below starts the backed range and lies under 4 GiB,
// so a 32-bit host pointer can reach it.
constexpr uint64_t RAM = 0x80000000ull;

TEST(SimFirmware, PagesAreRealMemoryAndLedgerTracksPartialFrees) {
    sim::Firmware fw;
    fw.add_ram(RAM, 64 << 20);
    EFI_BOOT_SERVICES *bs = fw.systab()->BootServices;
    EFI_PHYSICAL_ADDRESS a = RAM + 0x3000;
    ASSERT_EQ(bs->AllocatePages(AllocateAddress, EfiLoaderData, 16, &a), EFI_SUCCESS);
    // Writing all 16 pages through a host pointer works only because add_ram mapped real memory at
    // exactly these addresses.
    memset(reinterpret_cast<void *>(static_cast<uintptr_t>(a)), 0x11, 16 * 4096);
    uint32_t key = fw.map_key();
    // Head and tail given back separately, as a placement does.
    EXPECT_EQ(bs->FreePages(a, 2), EFI_SUCCESS);
    EXPECT_NE(fw.map_key(), key);
    EXPECT_EQ(bs->FreePages(a + 14 * 4096, 2), EFI_SUCCESS);
    ASSERT_EQ(fw.pages_left().size(), 1u);
    // Of the 16 pages from RAM + 0x3000, two went back at each end, so one entry remains, now
    // keyed by RAM + 0x5000 and 12 pages long.
    EXPECT_EQ(fw.pages_left().begin()->first, a + 2 * 4096);
    EXPECT_EQ(fw.pages_left().begin()->second.pages, 12u);
    // A free past the allocation, and a double free, are violations.
    EXPECT_EQ(bs->FreePages(a + 2 * 4096, 13), EFI_NOT_FOUND);
    // This page already went back with the head; both refused frees must leave the 12-page entry
    // as it was.
    EXPECT_EQ(bs->FreePages(a, 1), EFI_NOT_FOUND);
    EXPECT_EQ(fw.violations.size(), 2u);
    EXPECT_EQ(fw.pages_left().begin()->second.pages, 12u);
}

TEST(SimFirmware, MapKeyAndProbe) {
    sim::Firmware fw;
    fw.descriptor_size = 48;
    fw.add_ram(RAM, 1 << 20);
    // Starts at 4 GiB, beyond a 32-bit pointer, so it can exist only as a descriptor.
    fw.add_ram(0x100000000ull, 1ull << 30, EfiConventionalMemory, EFI_MEMORY_WB, false);
    EFI_BOOT_SERVICES *bs = fw.systab()->BootServices;
    UINTN size = 0, key = 0, dsize = 0;
    uint32_t ver = 0;
    EXPECT_EQ(bs->GetMemoryMap(&size, nullptr, &key, &dsize, &ver), EFI_BUFFER_TOO_SMALL);
    // Two descriptors at a stride of 48 bytes.
    EXPECT_EQ(size, 96u);
    EXPECT_EQ(dsize, 48u);
    std::vector<uint8_t> buf(size);
    EXPECT_EQ(bs->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(buf.data()), &key,
                               &dsize, &ver),
              EFI_SUCCESS);
    EXPECT_EQ(key, fw.map_key());
    EFI_MEMORY_DESCRIPTOR d;
    // The second descriptor is found by the reported stride, not by sizeof d; byte 47 is the last
    // tail byte of the first.
    memcpy(&d, buf.data() + 48, sizeof d);
    EXPECT_EQ(d.PhysicalStart, 0x100000000ull);
    EXPECT_EQ(buf[47], sim::DESC_TAIL_BYTE);
    void *p = nullptr;
    ASSERT_EQ(bs->AllocatePool(EfiLoaderData, 10, &p), EFI_SUCCESS);
    EXPECT_NE(fw.map_key(), key);
    // The pool allocation made the key stale, so the exit is refused and boot services stay usable
    // for the frees below. The refusal is not a violation: the single one counted comes from the
    // second FreePool.
    EXPECT_EQ(bs->ExitBootServices(fw.image_handle(), key), EFI_INVALID_PARAMETER);
    EXPECT_EQ(bs->FreePool(p), EFI_SUCCESS);
    EXPECT_EQ(bs->FreePool(p), EFI_INVALID_PARAMETER);
    EXPECT_EQ(fw.violations.size(), 1u);
}

TEST(SimFirmware, MaxAddressAllocationStaysBelowCeiling) {
    sim::Firmware fw;
    fw.add_ram(RAM, 4 << 20);
    EFI_BOOT_SERVICES *bs = fw.systab()->BootServices;
    EFI_PHYSICAL_ADDRESS a = RAM + 0x10fff;
    ASSERT_EQ(bs->AllocatePages(AllocateMaxAddress, EfiLoaderData, 2, &a), EFI_SUCCESS);
    // The ceiling is inclusive: two pages from RAM + 0xf000 end exactly at RAM + 0x10fff.
    EXPECT_EQ(a, RAM + 0xf000);
    a = RAM + 0xfff;
    // Only the first page of the range lies under this ceiling, so a request for two must fail.
    EXPECT_EQ(bs->AllocatePages(AllocateMaxAddress, EfiLoaderData, 2, &a), EFI_OUT_OF_RESOURCES);
}

TEST(SimFirmware, FaultsAtGlobalAndPerServiceCalls) {
    sim::Firmware fw;
    fw.add_ram(RAM, 1 << 20);
    EFI_BOOT_SERVICES *bs = fw.systab()->BootServices;
    fw.fail_at_call(2, EFI_OUT_OF_RESOURCES);
    fw.fail_service(sim::Svc::AllocatePool, 3);
    void *p[4] = {};
    EXPECT_EQ(bs->AllocatePool(EfiLoaderData, 8, &p[0]), EFI_SUCCESS);
    EXPECT_EQ(bs->AllocatePool(EfiLoaderData, 8, &p[1]), EFI_OUT_OF_RESOURCES);
    // The call that fail_at_call failed still counts as the second AllocatePool, which makes this
    // the third.
    EXPECT_EQ(bs->AllocatePool(EfiLoaderData, 8, &p[2]), EFI_DEVICE_ERROR);
    EXPECT_EQ(bs->AllocatePool(EfiLoaderData, 8, &p[3]), EFI_SUCCESS);
    EXPECT_EQ(fw.pools_left().size(), 2u);
    EXPECT_EQ(fw.call_count(), 4u);
}

TEST(SimFirmware, ConsoleTablesAndVariables) {
    sim::Firmware fw;
    EFI_SYSTEM_TABLE *st = fw.systab();
    st->ConOut->OutputString(st->ConOut, u"EFI stub: a\r\n\u00e9\U0001F600");
    // The last line counts even without an LF, and the surrogate pair becomes one four-byte
    // sequence.
    EXPECT_EQ(fw.console_lines(), (std::vector<std::string>{"EFI stub: a", "\xc3\xa9\xf0\x9f\x98\x80"}));
    int t1 = 0, t2 = 0;
    EXPECT_EQ(st->BootServices->InstallConfigurationTable(&KOVRA_MEMMAP_TABLE_GUID, &t1), EFI_SUCCESS);
    // A second install under the same GUID replaces the pointer instead of adding an entry.
    EXPECT_EQ(st->BootServices->InstallConfigurationTable(&KOVRA_MEMMAP_TABLE_GUID, &t2), EFI_SUCCESS);
    EXPECT_EQ(st->NumberOfTableEntries, 1u);
    EXPECT_EQ(st->ConfigurationTable[0].VendorTable, &t2);
    EXPECT_EQ(st->BootServices->InstallConfigurationTable(&KOVRA_MEMMAP_TABLE_GUID, nullptr), EFI_SUCCESS);
    EXPECT_EQ(st->NumberOfTableEntries, 0u);
    EXPECT_EQ(st->BootServices->InstallConfigurationTable(&KOVRA_MEMMAP_TABLE_GUID, nullptr), EFI_NOT_FOUND);
    fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, 6, {1});
    uint8_t v = 0;
    UINTN n = 1;
    uint32_t attr = 0;
    EXPECT_EQ(st->RuntimeServices->GetVariable(u"SecureBoot", &EFI_GLOBAL_VARIABLE, &attr, &n, &v), EFI_SUCCESS);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(attr, 6u);
}

TEST(SimFirmware, KeysAndTimers) {
    sim::Firmware fw;
    EFI_SYSTEM_TABLE *st = fw.systab();
    EFI_EVENT timer = nullptr;
    ASSERT_EQ(st->BootServices->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer), EFI_SUCCESS);
    ASSERT_EQ(st->BootServices->SetTimer(timer, TimerRelative, 100000000), EFI_SUCCESS);
    EFI_EVENT evs[2] = {st->ConIn->WaitForKey, timer};
    UINTN index = 9;
    EXPECT_EQ(st->BootServices->WaitForEvent(2, evs, &index), EFI_SUCCESS);
    EXPECT_EQ(index, 1u);
    // With no key queued, the wait moves the simulated clock by the whole timer period, 100000000
    // units of 100 ns or 10 seconds, without real delay.
    EXPECT_EQ(fw.now_100ns, 100000000u);
    fw.keys.push_back({0, u'x'});
    EXPECT_EQ(st->BootServices->WaitForEvent(2, evs, &index), EFI_SUCCESS);
    EXPECT_EQ(index, 0u);
    EFI_INPUT_KEY k{};
    EXPECT_EQ(st->ConIn->ReadKeyStroke(st->ConIn, &k), EFI_SUCCESS);
    EXPECT_EQ(k.UnicodeChar, u'x');
    EXPECT_EQ(st->ConIn->ReadKeyStroke(st->ConIn, &k), EFI_NOT_READY);
    EXPECT_EQ(st->BootServices->CloseEvent(timer), EFI_SUCCESS);
}

}  // namespace
