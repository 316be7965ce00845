// The "video=efifb:" grammar, the choice of graphics output and mode, the
// mode list with its key wait, and the screen record's bytes, on simulated
// graphics outputs.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "sim_firmware.h"
#include "sim_graphics.h"
#include "uefi/cmdline.h"
#include "uefi/console.h"
#include "uefi/globals.h"
#include "uefi/graphics.h"

namespace {

using sim::GopMode;

// Red takes bits 11 to 15, green 5 to 10 and blue 0 to 4, with no reserved bits, so a PixelBitMask
// mode with these masks has depth 16.
constexpr EFI_PIXEL_BITMASK RGB565 = {0xf800, 0x07e0, 0x001f, 0};

// One simulated firmware with the stub pointed at it, and the caller's steps.
struct Bench {
    // The system table pointer, log threshold and display request are globals that outlive a test.
    // Resetting them here means a request must be parsed after the Bench is built, or it is wiped.
    Bench() {
        firmware_systab = fw.systab();
        log_threshold = LOG_THRESHOLD_DEFAULT;
        display_request = {};
    }
    // These checks run after the test body and after the sim::Gop locals in it are gone, so a test
    // need not repeat them. They are EXPECTs because gtest's fatal assertions cannot be used in a
    // destructor.
    ~Bench() {
        EXPECT_TRUE(fw.violations.empty()) << fw.ledger_text();
        EXPECT_TRUE(fw.pool_overruns().empty());
    }

    // Probe, record, setup. Returns setup_display's status (or the probe's
    // when it finds nothing).
    EFI_STATUS run() {
        // A null buffer of size 0 asks only for the size: EFI_BUFFER_TOO_SMALL is the answer that
        // means outputs exist, and bytes then holds the room their handles need. Any other status
        // ends the run with record still null.
        UINTN bytes = 0;
        EFI_STATUS st = fw.systab()->BootServices->LocateHandle(
            ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &bytes, nullptr);
        if (st != EFI_BUFFER_TOO_SMALL) return st;
        // The record is allocated before setup_display takes pool for its handle list, so it is
        // the first AllocatePool call of a run. Tests that inject a fault by call number depend on
        // this order.
        record = alloc_display_record();
        EXPECT_NE(record, nullptr);
        return setup_display(record, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, static_cast<uint32_t>(bytes));
    }

    // Only the installed record is left in pool.
    void expect_only_record_left() {
        // This has to be fatal: the next lines dereference begin(), which is not valid on an empty
        // ledger.
        ASSERT_EQ(fw.pools_left().size(), 1u) << fw.ledger_text();
        // The ledger is keyed by 32-bit address, so the record's pointer is narrowed before the
        // comparison. Since record is what gets compared, a test must have set it, through run()
        // or directly, before calling this.
        EXPECT_EQ(fw.pools_left().begin()->first,
                  static_cast<uint32_t>(reinterpret_cast<uintptr_t>(record)));
        EXPECT_EQ(fw.pools_left().begin()->second.type, EfiACPIReclaimMemory);
        EXPECT_EQ(fw.table(KOVRA_DISPLAY_TABLE_GUID), record);
    }

    // Keeps the console order and drops lines without "ERROR", so a test can compare errors alone
    // even when a mode list was printed too.
    std::vector<std::string> error_lines() const {
        std::vector<std::string> out;
        for (auto &l : fw.console_lines())
            if (l.find("ERROR") != std::string::npos) out.push_back(l);
        return out;
    }

    // Simulated outputs hold on to this firmware, so they must be destroyed first. Tests get that
    // by declaring them as locals after the Bench, or in the body of a fixture test.
    sim::Firmware fw;
    display_record *record = nullptr;
};

// gtest builds a new fixture for each TEST_F but not for each row of a table, so the table tests
// use plain TEST and create a Bench inside their loop. Those sit in a separate suite because gtest
// does not allow TEST and TEST_F to share a suite name.
class Graphics : public ::testing::Test, public Bench {};

// ---------------------------------------------------------------- grammar

struct Want {
    // One field serves two kinds of request: "mode=7" stores the mode number 7 in mode_or_width,
    // while "1024x768" stores the width 1024 there and 768 in height.
    uint32_t kind, mode_or_width, height;
    // -1 accepts any pixel format; 0 and 1 are rgb and bgr, the same values as the UEFI pixel
    // format enumeration.
    int32_t format;
    // 0 accepts any depth. The field has 8 bits, so "-256" is stored as 0 and asks for no
    // particular depth.
    uint8_t depth;
};

// Items are split at commas, and one that does not parse leaves the request as it was. One that
// does parse overwrites its own fields only: "1024x768-16,mode=3" first gives 1024, 768, -1, 16,
// then the mode item changes the kind and the first field, leaving 3, 768, -1, 16.
TEST(DisplayGrammar, Table) {
    const uint32_t N = DISPLAY_REQ_NONE, M = DISPLAY_REQ_MODE, R = DISPLAY_REQ_RESOLUTION,
                   A = DISPLAY_REQ_AUTO, L = DISPLAY_REQ_LIST;
    // Mode numbers follow C prefixes: 0x10 is 16, 010 is 8 and 08 is rejected, and 4294967297 is
    // 2^32 + 1, which keeps its low 32 bits, 1. Resolutions and depths are decimal, so 010x08 is
    // 10 by 8, and a bare "0x10" reads as width 0, height 10.
    struct Case {
        const char *text;
        Want want;
    } cases[] = {
        {"", {N, 0, 0, 0, 0}},
        {",,,", {N, 0, 0, 0, 0}},
        {"mode=", {M, 0, 0, 0, 0}},
        {"mode=7", {M, 7, 0, 0, 0}},
        {"mode=0x10", {M, 16, 0, 0, 0}},
        {"mode=010", {M, 8, 0, 0, 0}},
        {"mode=08", {N, 0, 0, 0, 0}},
        {"mode=0x", {N, 0, 0, 0, 0}},
        {"mode=4294967297", {M, 1, 0, 0, 0}},
        {"mode=3x", {N, 0, 0, 0, 0}},
        {"0x10", {R, 0, 10, -1, 0}},
        {"1024x768", {R, 1024, 768, -1, 0}},
        {"1024x768-rgb", {R, 1024, 768, 0, 0}},
        {"1024x768-bgr", {R, 1024, 768, 1, 0}},
        {"1024x768-16", {R, 1024, 768, -1, 16}},
        {"1024x768-256", {R, 1024, 768, -1, 0}},
        {"1024x768-010", {R, 1024, 768, -1, 10}},
        {"1024x768-0x10", {N, 0, 0, 0, 0}},
        {"010x08", {R, 10, 8, -1, 0}},
        {"1024x768-", {N, 0, 0, 0, 0}},
        {"1024x768-rgbx", {N, 0, 0, 0, 0}},
        {"1024x768-RGB", {N, 0, 0, 0, 0}},
        {"1024x768-16x", {N, 0, 0, 0, 0}},
        {"1024X768", {N, 0, 0, 0, 0}},
        {"1024x", {N, 0, 0, 0, 0}},
        {"1024x-768", {N, 0, 0, 0, 0}},
        {"x768", {N, 0, 0, 0, 0}},
        {"1024x768x", {N, 0, 0, 0, 0}},
        {"MODE=1", {N, 0, 0, 0, 0}},
        {"Auto", {N, 0, 0, 0, 0}},
        {"LIST", {N, 0, 0, 0, 0}},
        {"autox", {N, 0, 0, 0, 0}},
        {" auto", {N, 0, 0, 0, 0}},
        {"auto", {A, 0, 0, 0, 0}},
        {"list", {L, 0, 0, 0, 0}},
        {"mode=2,bogus,auto", {A, 2, 0, 0, 0}},
        {"auto,1024x768", {R, 1024, 768, -1, 0}},
        {"1024x768-16,mode=3", {M, 3, 768, -1, 16}},
        {"1024x768,list,", {L, 1024, 768, -1, 0}},
        {"mode=1,,list", {L, 1, 0, 0, 0}},
        {"list,mode=08", {L, 0, 0, 0, 0}},
        {"bogus,800x600-bgr", {R, 800, 600, 1, 0}},
    };
    for (auto &c : cases) {
        // Parsing builds on what the request already holds, so without this reset a row would
        // inherit the last one's fields: the rejected "1024x768-0x10" would still show the
        // resolution and depth 10 of the row before it.
        display_request = {};
        parse_display_request(c.text);
        const display_request_t &r = display_request;
        EXPECT_EQ(r.kind, c.want.kind) << c.text;
        EXPECT_EQ(r.mode_or_width, c.want.mode_or_width) << c.text;
        EXPECT_EQ(r.height, c.want.height) << c.text;
        EXPECT_EQ(r.pixel_format, c.want.format) << c.text;
        EXPECT_EQ(r.depth, c.want.depth) << c.text;
    }
}

TEST_F(Graphics, VideoOptionsReachTheGrammarInOrder) {
    // A second "video" continues from the first; values without "efifb:"
    // never reach it.
    char line[] = "video=efifb:1024x768-bgr video=vesafb:list video=efifb:mode=5 video";
    ASSERT_EQ(parse_boot_options(line), EFI_SUCCESS);
    EXPECT_EQ(display_request.kind, DISPLAY_REQ_MODE);
    EXPECT_EQ(display_request.mode_or_width, 5u);
    // "mode=5" replaces the kind and the first field but not the height or the pixel format, so
    // 768 and bgr still being here shows that the first option was parsed and that the later one
    // continued from it.
    EXPECT_EQ(display_request.height, 768u);
    EXPECT_EQ(display_request.pixel_format, 1);
}

// ---------------------------------------------------------------- depth and masks

TEST(DisplayMasks, DepthAndPositions) {
    // The size runs from the lowest set bit to the highest, gaps included: 0x00ff00ff spans bits 0
    // to 23 and gives 24 although only 16 bits are set, and 0x00900000 has bits 20 and 23 and
    // gives shift 20, size 4. A zero mask gives 0 for both.
    struct Case {
        uint32_t mask;
        uint8_t shift, size;
    } masks[] = {
        {0, 0, 0}, {1, 0, 1}, {0xf800, 11, 5}, {0x07e0, 5, 6}, {0x001f, 0, 5},
        {0x80000000u, 31, 1}, {0xffffffffu, 0, 32}, {0x00ff00ffu, 0, 24}, {0x00900000u, 20, 4},
    };
    for (auto &c : masks) {
        // Neither expected value is ever 0xee, so a result left unwritten, for instance on the
        // zero mask, shows up as a mismatch.
        uint8_t shift = 0xee, size = 0xee;
        mask_position_size(c.mask, &shift, &size);
        EXPECT_EQ(shift, c.shift) << std::hex << c.mask;
        EXPECT_EQ(size, c.size) << std::hex << c.mask;
    }
    EXPECT_EQ(format_depth(PixelBitMask, RGB565), 16);
    EXPECT_EQ(format_depth(PixelBitMask, {0, 0, 0, 0}), 0);
    EXPECT_EQ(format_depth(PixelBitMask, {0xff0000, 0xff00, 0xff, 0xff000000u}), 32);
    // Depth spans the masks taken together and is not the sum of the colour sizes: 0xff0000 and
    // 0xff add up to 16 bits but reach from bit 0 to bit 23.
    EXPECT_EQ(format_depth(PixelBitMask, {0xff0000, 0, 0xff, 0}), 24);  // the hole counts
    EXPECT_EQ(format_depth(PixelBitMask, {0x3ff00000, 0xffc00, 0x3ff, 0}), 30);
    // Masks are ignored for every other format.
    EXPECT_EQ(format_depth(PixelRedGreenBlueReserved8BitPerColor, RGB565), 32);
    // A blt-only mode has no linear frame buffer and still reports 32, so depth says nothing about
    // whether a mode is usable.
    EXPECT_EQ(format_depth(PixelBltOnly, {0, 0, 0, 0}), 32);
}

// ---------------------------------------------------------------- record bytes

struct RecordWant {
    // These are the values after narrowing to the record's 16-bit fields, so a row with a larger
    // mode has to give the low 16 bits itself.
    uint16_t width, height, bpp;
    uint64_t base;
    // This is bytes per scan line, not pixels: 832 pixels at 32 bits make 3328.
    uint16_t line;
    uint8_t layout[8];  // red size/shift, green, blue, reserved
};

// Builds the expected record by byte offset, without using display_record, so a field that moves
// or changes size makes the comparison fail. Bytes not set here stay zero, which also requires
// setup_display to leave the rest of the record zero.
std::array<uint8_t, 64> record_bytes(const RecordWant &w) {
    std::array<uint8_t, 64> b{};
    // Values are stored low byte first, one byte at a time, which also works for offsets such as
    // 0x36 that are not a multiple of 4.
    auto put16 = [&](int o, uint16_t v) { b[o] = v & 0xff; b[o + 1] = v >> 8; };
    auto put32 = [&](int o, uint32_t v) { for (int i = 0; i < 4; ++i) b[o + i] = (v >> (8 * i)) & 0xff; };
    b[0x0f] = 0x70;
    put16(0x12, w.width);
    put16(0x14, w.height);
    put16(0x16, w.bpp);
    put32(0x18, static_cast<uint32_t>(w.base));
    // The product uses the narrowed fields. In the "wide" row 16400 * 4 = 65600 keeps 64 and
    // height 65537 keeps 1, so the expected size is 64 bytes.
    put32(0x1c, static_cast<uint32_t>(w.line) * w.height);
    put16(0x24, w.line);
    for (int i = 0; i < 8; ++i) b[0x26 + i] = w.layout[i];
    put16(0x32, 1);
    // Bit 0 is set in a filled record, and bit 1 is added when the base needs more than 32 bits.
    // For 0x1234000000 the value is 3, with 0x34000000 in the low half and 0x12 in the high half.
    put32(0x36, (w.base >> 32) ? 3 : 1);
    put32(0x3a, static_cast<uint32_t>(w.base >> 32));
    return b;
}

TEST(GraphicsCases, RecordBytesForEachPixelFormat) {
    struct Case {
        const char *name;
        // The last member is the number of pixels per scan line. Rows that omit it get the width,
        // so the 1024-pixel bgr mode has lines of 4096 bytes. Where it is wider than the mode, the
        // record's line length must follow it: 101 pixels of 12 bits are 1212 bits, rounded down
        // to 151 bytes.
        GopMode mode;
        uint64_t base;
        RecordWant want;
    } cases[] = {
        {"rgb", {800, 600, PixelRedGreenBlueReserved8BitPerColor, {}, 832}, 0x40000000,
         {800, 600, 32, 0x40000000, 832 * 4, {8, 0, 8, 8, 8, 16, 8, 24}}},
        {"bgr", {1024, 768, PixelBlueGreenRedReserved8BitPerColor}, 0x10000000,
         {1024, 768, 32, 0x10000000, 4096, {8, 16, 8, 8, 8, 0, 8, 24}}},
        {"bitmask 565", {640, 480, PixelBitMask, RGB565, 648}, 0x20000000,
         {640, 480, 16, 0x20000000, 648 * 2, {5, 11, 6, 5, 5, 0, 0, 0}}},
        {"bitmask 10:10:10 with reserved", {320, 200, PixelBitMask,
                                            {0x3ff00000, 0xffc00, 0x3ff, 0xc0000000u}},
         0x20000000, {320, 200, 32, 0x20000000, 1280, {10, 20, 10, 10, 10, 0, 2, 30}}},
        {"bitmask 12 bits", {100, 10, PixelBitMask, {0xf00, 0xf0, 0xf, 0}, 101}, 0x1000,
         {100, 10, 12, 0x1000, (101 * 12) >> 3, {4, 8, 4, 4, 4, 0, 0, 0}}},
        // A negative format counts as usable and takes the bgr layout.
        {"format -1", {640, 480, 0xffffffffu}, 0x30000000,
         {640, 480, 32, 0x30000000, 2560, {8, 16, 8, 8, 8, 0, 8, 24}}},
        {"above 4 GiB", {800, 600, PixelRedGreenBlueReserved8BitPerColor}, 0x1234000000ull,
         {800, 600, 32, 0x1234000000ull, 3200, {8, 0, 8, 8, 8, 16, 8, 24}}},
        // 16-bit fields keep the low bits; buffer_bytes uses the 16-bit ones.
        {"wide", {70000, 65537, PixelRedGreenBlueReserved8BitPerColor, {}, 16400}, 0x1000,
         {70000 & 0xffff, 1, 32, 0x1000, static_cast<uint16_t>(16400 * 4), {8, 0, 8, 8, 8, 16, 8, 24}}},
    };
    for (auto &c : cases) {
        Bench b;
        sim::Firmware &local = b.fw;
        {
            // The inner scope ends the output's life before the Bench that owns its firmware.
            sim::Gop out(local, {c.mode}, 0, false, c.base);
            UINTN bytes = 0;
            local.systab()->BootServices->LocateHandle(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID,
                                                       nullptr, &bytes, nullptr);
            display_record *rec = alloc_display_record();
            ASSERT_NE(rec, nullptr);
            ASSERT_EQ(setup_display(rec, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, bytes), EFI_SUCCESS);
            std::array<uint8_t, 64> got;
            memcpy(got.data(), rec, 64);
            EXPECT_EQ(got, record_bytes(c.want)) << c.name;
            EXPECT_EQ(local.pools_left().size(), 1u) << c.name << " " << local.ledger_text();
            EXPECT_TRUE(local.violations.empty()) << c.name;
        }
    }
}

// ---------------------------------------------------------------- output choice

TEST_F(Graphics, ConsoleOutputWinsOverTheFirstUsableOne) {
    // The three outputs differ in size and base address, so the record shows which one was chosen.
    // The second wins: a console output beats an earlier usable one, and the walk does not go on
    // to prefer the later console output.
    sim::Gop first(fw, {{800, 600, PixelRedGreenBlueReserved8BitPerColor}}, 0, false, 0x10000000);
    sim::Gop second(fw, {{640, 480, PixelRedGreenBlueReserved8BitPerColor}}, 0, true, 0x20000000);
    sim::Gop third(fw, {{320, 200, PixelRedGreenBlueReserved8BitPerColor}}, 0, true, 0x30000000);
    ASSERT_EQ(run(), EFI_SUCCESS);
    EXPECT_EQ(record->width, 640);
    EXPECT_EQ(record->base_low, 0x20000000u);
    expect_only_record_left();
}

TEST_F(Graphics, FirstUsableOutputWithoutConsoleMarker) {
    // The blt-only output is passed over, and of the two usable ones left the earlier is kept,
    // since neither is marked as console.
    sim::Gop blt(fw, {{800, 600, PixelBltOnly}}, 0, false, 0x10000000);
    sim::Gop first(fw, {{640, 480, PixelBitMask, RGB565}}, 0, false, 0x20000000);
    sim::Gop second(fw, {{320, 200, PixelRedGreenBlueReserved8BitPerColor}}, 0, false, 0x30000000);
    ASSERT_EQ(run(), EFI_SUCCESS);
    EXPECT_EQ(record->base_low, 0x20000000u);
    expect_only_record_left();
}

TEST_F(Graphics, BltOnlyCurrentModeIsNeverUsedEvenAsConsole) {
    // It offers a usable mode 1, but its current mode decides.
    sim::Gop blt(fw, {{800, 600, PixelBltOnly}, {800, 600, PixelRedGreenBlueReserved8BitPerColor}}, 0,
                 true, 0x10000000);
    // Format 7 lies past the formats UEFI defines and makes the mode unusable, unlike 0xffffffff,
    // which reads as -1 and counts as usable in the record test above.
    sim::Gop odd(fw, {{800, 600, 7}}, 0, true, 0x20000000);
    EXPECT_EQ(run(), EFI_NOT_FOUND);
    display_record *rec = record;
    // No query and no mode set means the output was rejected before any mode was considered.
    EXPECT_TRUE(blt.queries.empty());
    EXPECT_TRUE(blt.sets.empty());
    // Nothing filled; the caller withdraws the record.
    std::array<uint8_t, 64> zero{};
    EXPECT_EQ(memcmp(rec, zero.data(), 64), 0);
    // Freeing also removes the configuration table entry, so no table is left pointing at released
    // pool.
    free_display_record(rec);
    EXPECT_TRUE(fw.pools_left().empty()) << fw.ledger_text();
    EXPECT_EQ(fw.table(KOVRA_DISPLAY_TABLE_GUID), nullptr);
    EXPECT_EQ(fw.console_utf8(), "");
}

TEST_F(Graphics, OutputWhoseProtocolCannotBeHadIsPassedOver) {
    sim::Gop first(fw, {{800, 600, PixelRedGreenBlueReserved8BitPerColor}}, 0, true, 0x10000000);
    sim::Gop second(fw, {{640, 480, PixelRedGreenBlueReserved8BitPerColor}}, 0, false, 0x20000000);
    // The walk's first HandleProtocol (for the first output) fails.
    fw.fail_service(sim::Svc::HandleProtocol, 1, EFI_UNSUPPORTED);
    // One failed HandleProtocol does not end the walk. The first output is the console one, yet
    // the record comes from the second, with success as the status.
    ASSERT_EQ(run(), EFI_SUCCESS);
    EXPECT_EQ(record->base_low, 0x20000000u);
    expect_only_record_left();
}

TEST(GraphicsCases, HandleListFailuresReturnTheirStatusAndFreeTheList) {
    for (int which = 0; which < 2; ++which) {
        Bench b;
        sim::Firmware &local = b.fw;
        sim::Gop out(local, {{800, 600, PixelRedGreenBlueReserved8BitPerColor}}, 0, true);
        UINTN bytes = 0;
        local.systab()->BootServices->LocateHandle(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID,
                                                   nullptr, &bytes, nullptr);
        display_record *rec = alloc_display_record();
        ASSERT_NE(rec, nullptr);
        // Calls are counted from the start of the firmware's life. The record was AllocatePool
        // call 1 and the probe LocateHandle call 1, so call 2 of either is made by setup_display:
        // the list's buffer in the first pass, the filling of that list in the second.
        if (which == 0)
            local.fail_service(sim::Svc::AllocatePool, 2, EFI_OUT_OF_RESOURCES);
        else
            local.fail_service(sim::Svc::LocateHandle, 2, EFI_NO_MEDIA);
        EXPECT_EQ(setup_display(rec, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, bytes),
                  which == 0 ? EFI_OUT_OF_RESOURCES : EFI_NO_MEDIA);
        // The one block left is the record: setup_display frees its own list on failure but leaves
        // the record to its caller.
        EXPECT_EQ(local.pools_left().size(), 1u) << local.ledger_text();
        // EXPECT_EQ takes its arguments by reference, so the braces hand it a plain uint32_t copy
        // in place of the record's field. Zero here means the record was not marked as filled.
        EXPECT_EQ(uint32_t{rec->capabilities}, 0u);
        free_display_record(rec);
        EXPECT_TRUE(local.pools_left().empty());
        EXPECT_TRUE(local.tables().empty());
        EXPECT_TRUE(local.violations.empty());
        EXPECT_EQ(local.console_utf8(), "");
    }
}

TEST_F(Graphics, HandleListThatGrewSinceTheProbeFails) {
    sim::Gop a(fw, {{800, 600, PixelBltOnly}}, 0, true);
    sim::Gop b(fw, {{640, 480, PixelRedGreenBlueReserved8BitPerColor}}, 0, true, 0x20000000);
    display_record *rec = alloc_display_record();
    ASSERT_NE(rec, nullptr);
    // Only room for the first handle, which is unusable.
    EXPECT_EQ(setup_display(rec, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, sizeof(EFI_HANDLE)),
              EFI_BUFFER_TOO_SMALL);
    EXPECT_TRUE(fw.pool_overruns().empty());
    free_display_record(rec);
    EXPECT_TRUE(fw.pools_left().empty());
}

TEST_F(Graphics, RecordAllocationAndInstallFailures) {
    fw.fail_service(sim::Svc::AllocatePool, 1);
    EXPECT_EQ(alloc_display_record(), nullptr);
    // The attempt above failed before it reached the install, so this targets the first install
    // call. The pool block already taken by then must be freed by alloc_display_record itself, as
    // the caller gets only a null pointer.
    fw.fail_service(sim::Svc::InstallConfigurationTable, 1);
    EXPECT_EQ(alloc_display_record(), nullptr);
    EXPECT_TRUE(fw.pools_left().empty()) << fw.ledger_text();
    EXPECT_TRUE(fw.tables().empty());
    display_record *rec = alloc_display_record();
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(fw.table(KOVRA_DISPLAY_TABLE_GUID), rec);
    // AllocatePool does not promise cleared memory, so the zeros have to come from
    // alloc_display_record.
    std::array<uint8_t, 64> zero{};
    EXPECT_EQ(memcmp(rec, zero.data(), 64), 0);
    free_display_record(rec);
    // A null record is accepted and does nothing.
    free_display_record(nullptr);
    EXPECT_TRUE(fw.pools_left().empty());
    EXPECT_TRUE(fw.tables().empty());
    EXPECT_EQ(fw.console_utf8(), "");
}

// ---------------------------------------------------------------- mode choice

const std::vector<GopMode> MODES = {
    {1024, 768, PixelRedGreenBlueReserved8BitPerColor},  // 0
    {1280, 1024, PixelBitMask, RGB565},                  // 1: depth 16
    {1280, 1024, PixelRedGreenBlueReserved8BitPerColor}, // 2: depth 32
    {800, 600, PixelBltOnly},                            // 3
    {800, 600, PixelBlueGreenRedReserved8BitPerColor},   // 4
    {800, 600, PixelRedGreenBlueReserved8BitPerColor},   // 5
    {640, 480, PixelBitMask, RGB565},                    // 6
};

TEST(GraphicsCases, ModeChoiceTable) {
    struct Case {
        const char *request;
        // This mode is described by the output's own mode data, which is why the loop below can
        // demand that it is never passed to QueryMode.
        uint32_t current;
        // Maps a mode number to the status QueryMode returns for it. A search skips such a mode:
        // "auto" without mode 2 settles for mode 1, which has the same area at depth 16.
        std::map<uint32_t, EFI_STATUS> query_fail;
        int set;  // the mode SetMode gets, or -1 for none
        const char *error;
        // True where the answer needs no QueryMode: there is no request, the current mode already
        // meets it, or the number is out of range, such as 7 when the modes are 0 to 6.
        bool no_query;
    } cases[] = {
        {"", 0, {}, -1, nullptr, true},
        {"mode=0", 0, {}, -1, nullptr, true},
        {"mode=2", 0, {}, 2, nullptr, false},
        {"mode=7", 0, {}, -1, "ERROR: Requested mode is invalid", true},
        {"mode=4294967295", 0, {}, -1, "ERROR: Requested mode is invalid", true},
        {"mode=4", 0, {{4, EFI_DEVICE_ERROR}}, -1, "ERROR: Couldn't get mode information", false},
        {"mode=3", 0, {}, -1, "ERROR: Invalid PixelFormat", false},
        {"1024x768", 0, {}, -1, nullptr, true},
        {"1024x768-rgb", 0, {}, -1, nullptr, true},
        {"1024x768-32", 0, {}, -1, nullptr, true},
        {"1024x768-bgr", 0, {}, -1, "ERROR: Couldn't find requested mode", false},
        {"1280x1024", 0, {}, 1, nullptr, false},
        {"1280x1024-32", 0, {}, 2, nullptr, false},
        {"1280x1024-rgb", 0, {}, 2, nullptr, false},
        {"1280x1024", 0, {{1, EFI_DEVICE_ERROR}}, 2, nullptr, false},
        {"800x600", 0, {}, 4, nullptr, false},       // 3 is unusable
        {"800x600-rgb", 0, {}, 5, nullptr, false},
        {"800x600-bgr", 5, {}, 4, nullptr, false},
        {"640x480-16", 0, {}, 6, nullptr, false},
        {"640x480-24", 0, {}, -1, "ERROR: Couldn't find requested mode", false},
        {"640x480-256", 0, {}, 6, nullptr, false},  // depth 0: any
        {"auto", 0, {}, 2, nullptr, false},
        {"auto", 0, {{2, EFI_DEVICE_ERROR}}, 1, nullptr, false},
        {"auto", 2, {}, -1, nullptr, false},  // equal modes keep the current
        {"auto", 6, {}, 2, nullptr, false},
    };
    for (auto &c : cases) {
        Bench b;
        sim::Firmware &local = b.fw;
        display_request = {};
        parse_display_request(c.request);
        sim::Gop out(local, MODES, c.current, true);
        out.query_fail = c.query_fail;
        UINTN bytes = 0;
        local.systab()->BootServices->LocateHandle(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID,
                                                   nullptr, &bytes, nullptr);
        display_record *rec = alloc_display_record();
        // A request that cannot be met is reported on the console but is not a failure. Setup
        // still succeeds, and the record describes the mode that stayed in force.
        ASSERT_EQ(setup_display(rec, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, bytes), EFI_SUCCESS)
            << c.request;
        std::string desc = std::string(c.request) + " from " + std::to_string(c.current);
        if (c.set < 0)
            EXPECT_TRUE(out.sets.empty()) << desc;
        else
            EXPECT_EQ(out.sets, std::vector<uint32_t>{static_cast<uint32_t>(c.set)}) << desc;
        // SetMode succeeds in this table, so the mode in force is the requested one, or the
        // current one when nothing was set.
        uint32_t now = c.set < 0 ? c.current : static_cast<uint32_t>(c.set);
        EXPECT_EQ(rec->width, MODES[now].width) << desc;
        EXPECT_EQ(rec->height, MODES[now].height) << desc;
        EXPECT_EQ(uint32_t{rec->capabilities}, DISPLAY_CAP_FILLED) << desc;
        if (c.no_query) {
            EXPECT_TRUE(out.queries.empty()) << desc;
        }
        for (uint32_t q : out.queries) EXPECT_NE(q, c.current) << desc << ": queried the current mode";
        std::string console = local.console_utf8();
        if (c.error)
            EXPECT_EQ(console, std::string("EFI stub: ") + c.error + "\r\n") << desc;
        else
            EXPECT_EQ(console, "") << desc;
        // Every QueryMode copy was freed; only the record is left.
        EXPECT_EQ(local.pools_left().size(), 1u) << desc << " " << local.ledger_text();
        EXPECT_TRUE(local.violations.empty()) << desc;
    }
}

TEST(GraphicsCases, ShortModeInformationMakesTheModeUnusable) {
    // Mode 1 would win every request, but QueryMode answers only the first
    // 20 bytes of its information (up to the red mask): nothing past them
    // may be read, so the mode is never chosen nor listed. A full-size
    // answer is the control.
    const std::vector<GopMode> modes = {{640, 480, PixelRedGreenBlueReserved8BitPerColor},
                                        {1920, 1080, PixelBitMask, {0xff0000, 0xff00, 0xff, 0}}};
    const std::string NOT_FOUND = "EFI stub: ERROR: Couldn't find requested mode";
    struct Case {
        const char *request;
        // The full mode information is 36 bytes: four 4-byte fields up to the format, four masks,
        // and the pixels per scan line. 35 is therefore the largest answer that is still too
        // short, and 36 the smallest that is accepted.
        uint32_t answer_bytes;
        int set;
        std::vector<std::string> errors;
    } cases[] = {
        {"auto", 20, -1, {}},
        {"auto", 35, -1, {}},
        {"auto", 36, 1, {}},
        {"1920x1080", 20, -1, {NOT_FOUND}},
        {"1920x1080-24", 36, 1, {}},
        {"mode=1", 20, -1, {"EFI stub: ERROR: Couldn't get mode information"}},
        {"mode=1", 36, 1, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.request) + " " + std::to_string(c.answer_bytes));
        Bench b;
        parse_display_request(c.request);
        sim::Gop out(b.fw, modes, 0, true);
        out.info_bytes[1] = c.answer_bytes;
        ASSERT_EQ(b.run(), EFI_SUCCESS);
        if (c.set < 0)
            EXPECT_TRUE(out.sets.empty());
        else
            EXPECT_EQ(out.sets, std::vector<uint32_t>{uint32_t(c.set)});
        EXPECT_EQ(b.error_lines(), c.errors);
        b.expect_only_record_left();
    }
    // The list leaves the mode out.
    Bench b;
    parse_display_request("list");
    sim::Gop out(b.fw, modes, 0, true);
    out.info_bytes[1] = 20;
    // A key already waiting ends the list's pause at once.
    b.fw.keys.push_back({0, u'a'});
    ASSERT_EQ(b.run(), EFI_SUCCESS);
    auto lines = b.fw.console_lines();
    // rfind with position 0 matches only at the start of a line, so this counts mode entries and
    // passes over the heading, which mentions modes later in its text.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string &l) { return l.rfind("Mode ", 0) == 0; }), 1);
    EXPECT_EQ(lines[3], "Mode   0 * : Resolution 640x480-rgb");
}

TEST(GraphicsCases, AutoPrefersAreaThenDepthAndNeverASmallerArea) {
    // For the last row, 65536 * 65537 is 2^32 + 65536, which keeps 65536 in 32 bits. That is less
    // than 1024 * 768 = 786432, so the mode loses to the current one.
    struct Case {
        std::vector<GopMode> modes;
        uint32_t current;
        int want;
    } cases[] = {
        // Area first: the second is taken for its area, the third for its depth.
        {{{1024, 768, 0}, {1280, 1024, PixelBitMask, RGB565}, {1280, 1024, 0}}, 0, 2},
        // A smaller area never wins, even with a greater depth.
        {{{1024, 768, PixelBitMask, RGB565}, {800, 600, 0}}, 0, -1},
        // A larger area wins even with a smaller depth.
        {{{800, 600, 0}, {1024, 768, PixelBitMask, RGB565}}, 0, 1},
        // Equal modes: the lower number wins.
        {{{640, 480, 0}, {800, 600, 1}, {800, 600, 0}}, 0, 1},
        // Area is a 32-bit product.
        {{{1024, 768, 0}, {65536, 65537, 0}}, 0, -1},
    };
    for (auto &c : cases) {
        Bench b;
        sim::Firmware &local = b.fw;
        display_request = {};
        parse_display_request("auto");
        sim::Gop out(local, c.modes, c.current, true);
        // There is exactly one output, so the size of one handle stands in for the probe.
        UINTN bytes = sizeof(EFI_HANDLE);
        display_record *rec = alloc_display_record();
        ASSERT_EQ(setup_display(rec, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, bytes), EFI_SUCCESS);
        if (c.want < 0)
            EXPECT_TRUE(out.sets.empty());
        else
            EXPECT_EQ(out.sets, std::vector<uint32_t>{static_cast<uint32_t>(c.want)});
    }
}

TEST_F(Graphics, FailedSetModeFillsTheRecordFromTheModeTheOutputReports) {
    parse_display_request("mode=2");
    sim::Gop out(fw, MODES, 0, true);
    out.set_status = EFI_DEVICE_ERROR;
    ASSERT_EQ(run(), EFI_SUCCESS);
    EXPECT_EQ(out.sets, std::vector<uint32_t>{2});
    EXPECT_EQ(error_lines(), std::vector<std::string>{"EFI stub: ERROR: Failed to set requested mode"});
    // The width is that of mode 0, not the 1280 of the requested mode 2: after a failed SetMode
    // the record must match what the output still shows.
    EXPECT_EQ(record->width, 1024);
    EXPECT_EQ(uint32_t{record->capabilities}, DISPLAY_CAP_FILLED);
    expect_only_record_left();
}

// ---------------------------------------------------------------- mode list

TEST_F(Graphics, ModeListPrintsAtEveryThresholdAndWaitsForAKey) {
    // The text after the size depends on the format: rgb, bgr or blt by name, the depth for bit
    // masks (nothing when the masks are all zero), and xxx for others. The "-" mark is separate
    // from it: format 9 is unusable and gets one, while 0xfffffffe, -2 as a signed value, prints
    // xxx without a mark.
    std::vector<GopMode> modes = {
        {1024, 768, PixelRedGreenBlueReserved8BitPerColor},
        {800, 600, PixelBlueGreenRedReserved8BitPerColor},
        {640, 480, PixelBitMask, RGB565},
        {320, 200, PixelBltOnly},
        {320, 240, 9},
        {999, 999, 0},
        {16, 16, PixelBitMask, {0, 0, 0, 0}},
        {1600, 1200, 0xfffffffeu},
    };
    log_threshold = LOG_THRESHOLD_QUIET;
    parse_display_request("list");
    sim::Gop out(fw, modes, 1, true);
    // A mode whose query fails is left out of the list without an error line, and the numbering is
    // not closed up: 4 is followed by 6.
    out.query_fail[5] = EFI_DEVICE_ERROR;
    fw.keys.push_back({0, u'a'});
    ASSERT_EQ(run(), EFI_SUCCESS);
    std::vector<std::string> want = {
        "Available graphics modes are 0-7",
        "  * = current mode",
        "  - = unusable mode",
        "Mode   0   : Resolution 1024x768-rgb",
        "Mode   1 * : Resolution 800x600-bgr",
        "Mode   2   : Resolution 640x480-16",
        "Mode   3  -: Resolution 320x200-blt",
        "Mode   4  -: Resolution 320x240-xxx",
        "Mode   6   : Resolution 16x16-",
        "Mode   7   : Resolution 1600x1200-xxx",
        "",
        "Press any key to continue (or wait 10 seconds)",
    };
    EXPECT_EQ(fw.console_lines(), want);
    EXPECT_TRUE(fw.keys.empty());  // the key was read
    // The wait ended through the key, without falling back to a stall.
    EXPECT_EQ(fw.stalled_us, 0u);
    EXPECT_TRUE(out.sets.empty());
    // Listing changes no mode: the record holds mode 1, which was current at the start.
    EXPECT_EQ(record->width, 800);
    expect_only_record_left();
}

TEST(GraphicsCases, ModeListKeyWaitTimesOutOrFails) {
    for (int fail = 0; fail < 2; ++fail) {
        Bench b;
        sim::Firmware &local = b.fw;
        display_request = {};
        parse_display_request("list");
        sim::Gop out(local, {{640, 480, 0}}, 0, true);
        // Without its timer event the wait cannot be bounded, so the code prints an error and
        // stalls for the whole period. No key is queued, so the other pass runs until the timer
        // expires.
        if (fail) local.fail_service(sim::Svc::CreateEvent, 1, EFI_OUT_OF_RESOURCES);
        display_record *rec = alloc_display_record();
        ASSERT_EQ(setup_display(rec, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, sizeof(EFI_HANDLE)),
                  EFI_SUCCESS);
        auto lines = local.console_lines();
        ASSERT_FALSE(lines.empty());
        if (fail) {
            EXPECT_EQ(lines.back(), "EFI stub: ERROR: Unable to read key, continuing in 10 seconds");
            EXPECT_EQ(local.stalled_us, MODE_LIST_WAIT_US);
        } else {
            EXPECT_EQ(lines.back(), "Press any key to continue (or wait 10 seconds)");
            EXPECT_EQ(local.stalled_us, 0u);
            // The simulated clock counts units of 100 ns, ten to a microsecond, so a wait of 10
            // seconds is 100,000,000 units. The clock moved through the timer, which is why the
            // stall counter stays 0.
            EXPECT_EQ(local.now_100ns, uint64_t{MODE_LIST_WAIT_US} * 10);  // the timer ran out
        }
        EXPECT_EQ(local.pools_left().size(), 1u) << local.ledger_text();
        EXPECT_TRUE(local.violations.empty());
    }
}

// ---------------------------------------------------------------- handle list bounds

TEST(GraphicsCases, OverstatedHandleListIsWalkedOnlyAsFarAsTheBuffer) {
    // The filling LocateHandle succeeds with more bytes than the buffer holds;
    // the only output is no console, so the walk goes to the end of the list.
    for (uint32_t over : {4u, 8u, 4096u, 0xfffffff0u}) {
        Bench b;
        sim::Gop out(b.fw, {{800, 600, PixelRedGreenBlueReserved8BitPerColor}}, 0, false, 0x10000000);
        b.fw.locate_handle_overstate = over;
        // Stored in the Bench, not in a local, because expect_only_record_left compares against
        // it.
        b.record = alloc_display_record();
        ASSERT_NE(b.record, nullptr);
        ASSERT_EQ(setup_display(b.record, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, sizeof(EFI_HANDLE)),
                  EFI_SUCCESS)
            << over;
        // One handle: its output, then its console marker.
        EXPECT_EQ(b.fw.calls_of(sim::Svc::HandleProtocol), 2u) << over;
        EXPECT_EQ(b.record->base_low, 0x10000000u) << over;
        b.expect_only_record_left();
    }
}

}  // namespace
