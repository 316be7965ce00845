// The PCI DMA stop's two passes over a topology of bridges and devices, its
// failure lines, and the image memory attributes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim_firmware.h"
#include "sim_pci.h"
#include "uefi/console.h"
#include "uefi/globals.h"
#include "uefi/pci_dma.h"

namespace {

// Drives stop_pci_bridge_dma and protect_image_regions against simulated firmware, then compares
// the calls the simulators recorded and the console text with expected lists. The PCI cases build
// a Bench, add devices in the order the handle list will show them, optionally arm a fault, and
// make a single call to the code under test. The attribute cases use a bare sim::Firmware with a
// MemoryAttributes object on it and compare the exact sequence of get, set and clear calls. Both
// groups reach the firmware through the global firmware_systab, so it has to be pointed at the
// current simulator before each call.
const std::string ERR_LOCATE = "EFI stub: ERROR: Failed to locate PCI I/O handles'";
const std::string ERR_ALLOC = "EFI stub: ERROR: Failed to allocate memory for 'pci_handle'";
const std::string ERR_WRITE = "EFI stub: ERROR: Failed to disable PCI busmastering";

// PCI class words: base class in the high byte, subclass in the low byte. HOST_BRIDGE and BRIDGE
// share base class 06, so a check of the high byte alone would confuse them.
constexpr uint16_t HOST_BRIDGE = 0x0600, BRIDGE = 0x0604, VGA = 0x0300, NIC = 0x0200,
                   STORAGE = 0x0106;

// One simulated machine per scope. The destructor body runs while fw and pci are still alive, so
// the closing checks for violations, leaked pools and overruns apply to every test that declares a
// Bench, including those that inject failures.
struct Bench {
    Bench() {
        firmware_systab = fw.systab();
        log_threshold = LOG_THRESHOLD_DEFAULT;
    }
    ~Bench() {
        EXPECT_TRUE(fw.violations.empty()) << fw.ledger_text();
        // The streamed message is evaluated only when the expectation fails, so front() is not
        // reached on an empty list.
        EXPECT_TRUE(pci.violations.empty()) << pci.violations.front();
        EXPECT_TRUE(fw.pools_left().empty()) << fw.ledger_text();
        EXPECT_TRUE(fw.pool_overruns().empty());
    }
    sim::Firmware fw;
    // Built from fw, so it has to stay declared after it: members are constructed in declaration
    // order and destroyed in reverse.
    sim::PciBus pci{fw};
};

TEST(PciDma, TwoPassesOverBridgesAndDevices) {
    Bench b;
    // Arguments are bus, class word and initial command word. The returned references are read
    // after later add calls, so the bus must keep its devices at fixed addresses.
    auto &host = b.pci.add(0, HOST_BRIDGE, 0x0006);
    auto &root_bridge = b.pci.add(0, BRIDGE, 0x0007);
    auto &vga0 = b.pci.add(0, VGA, 0x0007);
    auto &nic0 = b.pci.add(0, NIC, 0x0006);
    auto &bridge1 = b.pci.add(1, BRIDGE, 0x0007);
    auto &nic1 = b.pci.add(1, NIC, 0x0006);
    auto &vga1 = b.pci.add(1, VGA, 0x0007);
    auto &bridge2 = b.pci.add(2, BRIDGE, 0x0003);  // bus mastering already off
    auto &disk2 = b.pci.add(2, STORAGE, 0x0004);
    // Baseline taken after setup, so that the difference further down counts just the allocations
    // made by stop_pci_bridge_dma.
    uint32_t pools_before = b.fw.calls_of(sim::Svc::AllocatePool);

    stop_pci_bridge_dma();

    // First pass: every device off bus 0 that is not VGA, in list order.
    EXPECT_EQ(b.pci.disconnected,
              (std::vector<EFI_HANDLE>{bridge1.handle, nic1.handle, bridge2.handle, disk2.handle}));
    // Four of these are spared because they sit on bus 0. vga1 is on bus 1 and is spared by its
    // class alone.
    for (auto *d : {&host, &root_bridge, &vga0, &nic0, &vga1}) EXPECT_EQ(d->disconnects, 0u);
    // Second pass: bridges on any bus lose bus mastering; only that bit.
    EXPECT_EQ(root_bridge.writes, std::vector<uint16_t>{0x0003});
    // Bus mastering is bit 2 of the command word: 0x0007 with 0x0004 cleared is 0x0003, leaving
    // the I/O and memory decode bits as they were.
    EXPECT_EQ(bridge1.writes, std::vector<uint16_t>{0x0003});
    // Its command word 0x0003 already lacks bit 2, so there is nothing to change and no write is
    // issued.
    EXPECT_TRUE(bridge2.writes.empty());
    for (auto *d : {&host, &vga0, &nic0, &nic1, &vga1, &disk2}) EXPECT_TRUE(d->writes.empty());
    // Disconnected in the first pass, yet still a bus master afterwards: the second pass clears
    // the bit on bridges, not on endpoints.
    EXPECT_EQ(nic1.command & PCI_CMD_BUS_MASTER, PCI_CMD_BUS_MASTER);
    // Non-bridges are never asked for their command word.
    for (uint32_t off : nic1.config_reads) EXPECT_EQ(off, PCI_CLASS_WORD_OFFSET);
    EXPECT_EQ(b.fw.console_utf8(), "");
    // A single handle buffer serves both passes; the list is not fetched again between them.
    EXPECT_EQ(b.fw.calls_of(sim::Svc::AllocatePool) - pools_before, 1u);
    // The passes do not interleave: every disconnect comes before any write.
    std::string order;
    for (auto &e : b.pci.events) order += e.first;
    // Four disconnects, then the writes to root_bridge and bridge1. bridge2 adds no w because its
    // bit was already clear.
    EXPECT_EQ(order, "ddddww");
}

// The size probe is the one LocateHandle call. Its answer that nothing was found ends the work
// before any buffer is allocated, and is not reported as an error.
TEST(PciDma, NoHandlesPrintsNothing) {
    Bench b;
    stop_pci_bridge_dma();
    EXPECT_EQ(b.fw.console_utf8(), "");
    EXPECT_EQ(b.fw.calls_of(sim::Svc::AllocatePool), 0u);
    EXPECT_EQ(b.fw.calls_of(sim::Svc::LocateHandle), 1u);
}

// LocateHandle is called twice, first to learn the size and then to fill the buffer, so nth picks
// the stage that fails. EFI_NOT_FOUND from the probe is the one quiet failure in this table. In
// the last row the buffer already exists, and the Bench destructor checks that it was still freed.
TEST(PciDma, HandleListFailures) {
    struct Case {
        sim::Svc svc;
        uint32_t nth;
        EFI_STATUS status;
        std::vector<std::string> lines;
    } cases[] = {
        {sim::Svc::LocateHandle, 1, EFI_DEVICE_ERROR, {ERR_LOCATE}},
        {sim::Svc::LocateHandle, 1, EFI_NOT_FOUND, {}},
        {sim::Svc::AllocatePool, 1, EFI_OUT_OF_RESOURCES, {ERR_ALLOC}},
        {sim::Svc::LocateHandle, 2, EFI_DEVICE_ERROR, {ERR_LOCATE}},
    };
    for (auto &c : cases) {
        // A new Bench per row restarts the call counts, which nth depends on.
        Bench b;
        auto &bridge = b.pci.add(1, BRIDGE, 0x0007);
        b.fw.fail_service(c.svc, c.nth, c.status);
        stop_pci_bridge_dma();
        EXPECT_EQ(b.fw.console_lines(), c.lines) << sim::svc_name(c.svc) << c.nth;
        EXPECT_TRUE(b.pci.disconnected.empty()) << sim::svc_name(c.svc) << c.nth;
        EXPECT_TRUE(bridge.writes.empty()) << sim::svc_name(c.svc) << c.nth;
    }
}

// A size probe with no buffer normally answers EFI_BUFFER_TOO_SMALL. This one reports success and
// leaves the size untouched, so the caller has learned of no handles to fetch.
EFI_STATUS probe_answers_success(EFI_LOCATE_SEARCH_TYPE, const EFI_GUID *, void *, UINTN *, EFI_HANDLE *) {
    return EFI_SUCCESS;
}

TEST(PciDma, ProbeAnsweringSuccessEndsQuietly) {
    Bench b;
    auto &bridge = b.pci.add(1, BRIDGE, 0x0007);
    auto saved = b.fw.systab()->BootServices->LocateHandle;
    b.fw.systab()->BootServices->LocateHandle = probe_answers_success;
    stop_pci_bridge_dma();
    b.fw.systab()->BootServices->LocateHandle = saved;
    EXPECT_EQ(b.fw.console_utf8(), "");
    EXPECT_EQ(b.fw.calls_of(sim::Svc::AllocatePool), 0u);
    EXPECT_TRUE(bridge.writes.empty());
}

// The passes read a device independently, so a fault in one does not carry over to the other.
// Without faults, each bus 1 bridge here would get one disconnect and one write of 0x0003; each
// fault removes just the step that needed the failed read.
TEST(PciDma, DeviceFaultsPassTheDeviceOverInThatPassOnly) {
    Bench b;
    auto &class_fails_first = b.pci.add(1, BRIDGE, 0x0007);
    // The number is which class read fails: 1 falls in the first pass, 2 in the second.
    class_fails_first.fail_class_read = {1};
    auto &class_fails_second = b.pci.add(1, BRIDGE, 0x0007);
    class_fails_second.fail_class_read = {2};
    auto &no_location = b.pci.add(1, BRIDGE, 0x0007);
    // The first pass needs the bus number to decide on a disconnect. The second treats bridges on
    // any bus alike, so this fault does not stop its write.
    no_location.location_status = EFI_DEVICE_ERROR;
    auto &no_command = b.pci.add(1, BRIDGE, 0x0007);
    // The command word is read in the second pass alone, so the disconnect still happens.
    no_command.command_read_status = EFI_DEVICE_ERROR;
    auto &write_fails = b.pci.add(0, BRIDGE, 0x0005);
    write_fails.write_status = EFI_DEVICE_ERROR;
    // Added last, hence visited after write_fails. Its write shows that a failed write does not
    // end the loop.
    auto &after = b.pci.add(0, BRIDGE, 0x0004);
    b.pci.disconnect_status = EFI_DEVICE_ERROR;  // not looked at

    stop_pci_bridge_dma();

    EXPECT_EQ(class_fails_first.disconnects, 0u);
    EXPECT_EQ(class_fails_first.writes, std::vector<uint16_t>{0x0003});
    EXPECT_EQ(class_fails_second.disconnects, 1u);
    EXPECT_TRUE(class_fails_second.writes.empty());
    EXPECT_EQ(no_location.disconnects, 0u);
    EXPECT_EQ(no_location.writes, std::vector<uint16_t>{0x0003});
    EXPECT_EQ(no_command.disconnects, 1u);
    EXPECT_TRUE(no_command.writes.empty());
    // The simulator records the attempted value even though the write reports an error: 0x0005
    // without bit 2 is 0x0001.
    EXPECT_EQ(write_fails.writes, std::vector<uint16_t>{0x0001});
    EXPECT_EQ(after.writes, std::vector<uint16_t>{0x0000});
    // One line for the failed write. The failed class, location and command reads and the failing
    // disconnects print nothing.
    EXPECT_EQ(b.fw.console_lines(), std::vector<std::string>{ERR_WRITE});
}

TEST(PciDma, HandleWithoutTheProtocolIsPassedOver) {
    Bench b;
    auto &first = b.pci.add(1, BRIDGE, 0x0007);
    auto &second = b.pci.add(1, BRIDGE, 0x0007);
    // HandleProtocol calls: pass 1 first, second; pass 2 first, second.
    b.fw.fail_service(sim::Svc::HandleProtocol, 1, EFI_UNSUPPORTED);
    // The fourth call is the second device in the second pass, so each device loses a different
    // pass and keeps the other.
    b.fw.fail_service(sim::Svc::HandleProtocol, 4, EFI_UNSUPPORTED);
    stop_pci_bridge_dma();
    EXPECT_EQ(first.disconnects, 0u);
    EXPECT_EQ(first.writes, std::vector<uint16_t>{0x0003});
    EXPECT_EQ(second.disconnects, 1u);
    EXPECT_TRUE(second.writes.empty());
}

// The count of handles to walk has to be bounded by what was allocated, not by the size the
// firmware hands back. The excesses run from a single byte, less than a whole handle, to a value
// near the top of the 32-bit range.
TEST(PciDma, OverstatedHandleListIsWalkedOnlyAsFarAsTheBuffer) {
    // The filling LocateHandle succeeds with more bytes than the buffer holds.
    for (uint32_t over : {1u, 8u, 4096u, 0xfffffff0u}) {
        Bench b;
        auto &bridge = b.pci.add(1, BRIDGE, 0x0007);
        auto &nic = b.pci.add(1, NIC, 0x0006);
        b.fw.locate_handle_overstate = over;
        stop_pci_bridge_dma();
        EXPECT_EQ(b.fw.calls_of(sim::Svc::HandleProtocol), 4u) << over;  // two passes, two handles
        EXPECT_EQ(b.pci.disconnected, (std::vector<EFI_HANDLE>{bridge.handle, nic.handle})) << over;
        EXPECT_EQ(bridge.writes, std::vector<uint16_t>{0x0003}) << over;
        EXPECT_EQ(b.fw.console_utf8(), "") << over;
    }
}

TEST(PciDma, HandleListThatGrewSinceTheProbeIsRefused) {
    Bench b;
    auto &bridge = b.pci.add(1, BRIDGE, 0x0007);
    // A device appears while the list's buffer is allocated.
    b.fw.on_call = [&](sim::Svc svc, uint32_t) {
        // The size check limits this to one extra device. The buffer was sized for one handle and
        // two now exist, so the filling LocateHandle cannot succeed and nothing is walked.
        if (svc == sim::Svc::AllocatePool && b.pci.devices.size() == 1) b.pci.add(1, NIC, 0x0006);
    };
    stop_pci_bridge_dma();
    b.fw.on_call = nullptr;
    EXPECT_EQ(b.fw.console_lines(), std::vector<std::string>{ERR_LOCATE});
    EXPECT_TRUE(b.pci.disconnected.empty());
    EXPECT_TRUE(bridge.writes.empty());
}

// HandleProtocol answering success with no interface for one device.
EFI_HANDLE null_interface_handle = nullptr;
// Kept in globals because a boot service is a plain function pointer, which cannot carry captured
// state.
decltype(EFI_BOOT_SERVICES::HandleProtocol) saved_handle_protocol = nullptr;

EFI_STATUS handle_protocol_null_for_one(EFI_HANDLE handle, const EFI_GUID *protocol, void **iface) {
    // The real service runs first, so its own bookkeeping and status stay intact; the interface is
    // then blanked for the chosen handle on success only.
    EFI_STATUS st = saved_handle_protocol(handle, protocol, iface);
    if (st == EFI_SUCCESS && handle == null_interface_handle) *iface = nullptr;
    return st;
}

TEST(PciDma, NullInterfaceIsPassedOverInBothPasses) {
    Bench b;
    auto &hollow = b.pci.add(1, BRIDGE, 0x0007);
    auto &bridge = b.pci.add(1, BRIDGE, 0x0007);
    // The handle and the saved pointer must both be set before the hook goes in, since the hook
    // reads them on its first call.
    null_interface_handle = hollow.handle;
    saved_handle_protocol = b.fw.systab()->BootServices->HandleProtocol;
    b.fw.systab()->BootServices->HandleProtocol = handle_protocol_null_for_one;
    stop_pci_bridge_dma();
    b.fw.systab()->BootServices->HandleProtocol = saved_handle_protocol;
    EXPECT_EQ(b.pci.disconnected, std::vector<EFI_HANDLE>{bridge.handle});
    EXPECT_TRUE(hollow.writes.empty());
    EXPECT_EQ(bridge.writes, std::vector<uint16_t>{0x0003});
    EXPECT_EQ(b.fw.console_utf8(), "");
}

// ---------------------------------------------------------------- memory attributes

struct AttrWant {
    // Calls in the exact order expected, up to and including the one that fails; a failure ends
    // the sequence.
    std::vector<sim::MemoryAttributeCall> calls;
    std::vector<std::string> lines;
};

bool same(const sim::MemoryAttributeCall &a, const sim::MemoryAttributeCall &b) {
    return a.op == b.op && a.base == b.base && a.length == b.length && a.attributes == b.attributes;
}

// With these numbers the code region is 0x80200000 to 0x80212000 and the data region the remaining
// 0x1e000 bytes. Code is made read-only first, before execution rights are touched.
TEST(ImageAttributes, Table) {
    const uint32_t base = 0x80200000, size = 0x30000, code = 0x12000;
    const sim::MemoryAttributeCall get{"get", base, size, 0};
    const sim::MemoryAttributeCall set_ro{"set", base, code, EFI_MEMORY_RO};
    const sim::MemoryAttributeCall clear_xp{"clear", base, code, EFI_MEMORY_XP};
    const sim::MemoryAttributeCall set_xp{"set", base + code, size - code, EFI_MEMORY_XP};
    struct Case {
        const char *name;
        // What the get reports for the whole image. If XP is present, data is already
        // non-executable and code needs it cleared; if absent, code can already run and data needs
        // it set. So a row has a clear or a second set, not both.
        uint64_t attributes;
        int fail;  // 0 none, 1 get, 2 first set, 3 clear, 4 second set
        AttrWant want;
    } cases[] = {
        {"region with XP", EFI_MEMORY_XP | EFI_MEMORY_WB, 0, {{get, set_ro, clear_xp}, {}}},
        {"region without XP", EFI_MEMORY_WB, 0, {{get, set_ro, set_xp}, {}}},
        {"get fails", EFI_MEMORY_XP, 1,
         {{get}, {"EFI stub: WARNING: Failed to retrieve memory attributes for image region: 0x80000007"}}},
        {"read-only fails", EFI_MEMORY_XP, 2,
         {{get, set_ro}, {"EFI stub: WARNING: Failed to remap code region read-only"}}},
        {"clear fails", EFI_MEMORY_XP, 3,
         {{get, set_ro, clear_xp}, {"EFI stub: WARNING: Failed to remap code region executable"}}},
        {"data XP fails", 0, 4,
         {{get, set_ro, set_xp}, {"EFI stub: WARNING: Failed to remap data region non-executable"}}},
    };
    for (auto &c : cases) {
        sim::Firmware fw;
        firmware_systab = fw.systab();
        sim::MemoryAttributes ma(fw);
        ma.attributes = c.attributes;
        // EFI_DEVICE_ERROR is 7 with the top bit of a 32-bit status set, which is the 0x80000007
        // at the end of the expected warning.
        if (c.fail == 1) ma.get_status = EFI_DEVICE_ERROR;
        if (c.fail == 2 || c.fail == 4) {
            ma.set_status = EFI_ACCESS_DENIED;
            // Both set failures share one status; the ordinal picks the read-only call on code or
            // the later XP call on data.
            ma.set_fail_at = c.fail == 2 ? 1 : 2;
        }
        if (c.fail == 3) ma.clear_status = EFI_UNSUPPORTED;
        protect_image_regions(base, size, code);
        // Must be an ASSERT: the loop below indexes both lists with the same i.
        ASSERT_EQ(ma.calls.size(), c.want.calls.size()) << c.name;
        for (size_t i = 0; i < ma.calls.size(); ++i)
            EXPECT_TRUE(same(ma.calls[i], c.want.calls[i]))
                << c.name << " call " << i << ": " << ma.calls[i].op << " " << std::hex
                << ma.calls[i].base << "+" << ma.calls[i].length << " " << ma.calls[i].attributes;
        EXPECT_EQ(fw.console_lines(), c.want.lines) << c.name;
    }
}

TEST(ImageAttributes, NoProtocolAndOversizedCodeRegion) {
    {
        sim::Firmware fw;
        firmware_systab = fw.systab();
        // No MemoryAttributes object exists on this firmware, so the single lookup finds nothing
        // and the call returns without a warning.
        protect_image_regions(0x80200000, 0x30000, 0x12000);
        EXPECT_EQ(fw.console_utf8(), "");
        EXPECT_EQ(fw.calls_of(sim::Svc::LocateProtocol), 1u);
    }
    {
        // A code region larger than the image never makes the data length wrap.
        sim::Firmware fw;
        firmware_systab = fw.systab();
        sim::MemoryAttributes ma(fw);
        // Here size minus code would be 0x10000 - 0x20000, which in 32 bits wraps to 0xffff0000.
        // Each recorded range must instead stay inside the image, which ends at 0x80210000.
        protect_image_regions(0x80200000, 0x10000, 0x20000);
        for (auto &c : ma.calls) {
            EXPECT_LE(c.length, 0x10000u) << c.op;
            EXPECT_LE(c.base + c.length, 0x80210000u) << c.op;
        }
        EXPECT_EQ(fw.console_utf8(), "");
    }
    // A code region that is the whole image leaves no data region: no
    // zero-length call.
    for (uint32_t code : {0x10000u, 0x20000u}) {
        sim::Firmware fw;
        firmware_systab = fw.systab();
        sim::MemoryAttributes ma(fw);
        protect_image_regions(0x80200000, 0x10000, code);
        // The get and the read-only set. A code size of 0x20000 is cut to the image's 0x10000, so
        // both sizes give the same calls.
        ASSERT_EQ(ma.calls.size(), 2u) << std::hex << code;
        EXPECT_TRUE(same(ma.calls[1], {"set", 0x80200000, 0x10000, EFI_MEMORY_RO})) << std::hex << code;
        EXPECT_EQ(fw.console_utf8(), "");
    }
}

// Success with a null interface must be treated like a failed lookup; using the pointer would
// dereference null.
EFI_STATUS locate_protocol_null(const EFI_GUID *, void *, void **iface) {
    *iface = nullptr;
    return EFI_SUCCESS;
}

TEST(ImageAttributes, NullProtocolInterfaceIsNoProtocol) {
    sim::Firmware fw;
    firmware_systab = fw.systab();
    fw.systab()->BootServices->LocateProtocol = locate_protocol_null;
    protect_image_regions(0x80200000, 0x30000, 0x12000);
    EXPECT_EQ(fw.console_utf8(), "");
}

}  // namespace
