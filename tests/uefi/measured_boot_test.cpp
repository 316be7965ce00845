// Tagged measurements and the event-log copy against the simulated TCG2
// protocol: the event bytes of both rows, every failure with its message,
// both log formats, the final-events sum, and hostile logs that must not be
// sized past what the firmware's records bound, nor read past 4 GiB (records
// placed at the top of the address space; a read there faults).
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "sim_firmware.h"
#include "sim_tcg2.h"
#include "uefi/globals.h"
#include "uefi/measured_boot.h"

namespace {

using sim::Bytes;

// Digest lengths in bytes. A crypto-agile event built from this list has a 12-byte header, digests
// of 2 + 20 and 2 + 32 bytes and a 4-byte EventSize, so one with n data bytes takes 72 + n in all:
// 77 for the 5-byte final events used below.
const sim::Algorithms ALGS = {{sim::TPM_ALG_SHA1, 20}, {sim::TPM_ALG_SHA256, 32}};

// Goes through memcpy because the fields read this way sit in byte buffers, where a direct
// uint32_t load could be misaligned.
uint32_t get32(const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

// Takes an explicit length so that a terminating NUL counted by the caller is kept, as the
// measured event texts need.
Bytes text_bytes(const char *s, size_t n) { return Bytes(s, s + n); }

// Gives each test its own simulated firmware. The loops inside one test share it, so its call
// counts, console text and installed tables carry over from case to case unless the case cleans up
// or compares against earlier values.
class Measured : public ::testing::Test {
  protected:
    sim::Firmware fw;

    // The functions under test take no system table argument; they reach the firmware through this
    // global, which must point at the current fixture's instance before the first call.
    void SetUp() override {
        firmware_systab = fw.systab();
        log_threshold = LOG_THRESHOLD_DEFAULT;
    }
    void TearDown() override {
        // Runs after every test of the fixture, so even a test that expects no table or no message
        // also fails on a recorded firmware violation or a write past the end of a pool
        // allocation.
        EXPECT_TRUE(fw.violations.empty()) << fw.ledger_text();
        EXPECT_TRUE(fw.pool_overruns().empty());
    }
    // The installed event-log table: (log_bytes, final_bytes, format, log).
    struct Table {
        // final_bytes is only a length. The final events themselves are not copied into this
        // table, whose allocation is sized from log_bytes alone.
        uint32_t log_bytes, final_bytes;
        uint8_t format;
        Bytes log;
        // The three bytes after the log: the header takes 9 bytes (4 + 4 + 1) but the allocation
        // is log_bytes + 12.
        Bytes tail;
    };
    // Returns false when no table is installed. Otherwise it copies the fields out, so they stay
    // valid after drop_tables(), and checks that the table is the only pool allocation left, with
    // the expected size and memory type. A test that leaves an earlier table allocated would
    // therefore fail here.
    bool table(Table *t) {
        auto *p = static_cast<const uint8_t *>(fw.table(KOVRA_EVENT_LOG_TABLE_GUID));
        if (!p) return false;
        t->log_bytes = get32(p);
        t->final_bytes = get32(p + 4);
        t->format = p[8];
        t->log.assign(p + 9, p + 9 + t->log_bytes);
        t->tail.assign(p + 9 + t->log_bytes, p + 12 + t->log_bytes);
        EXPECT_EQ(fw.pools_left().size(), 1u);
        EXPECT_EQ(fw.pools_left().begin()->second.size, t->log_bytes + 12);
        EXPECT_EQ(fw.pools_left().begin()->second.type, uint32_t(EfiACPIReclaimMemory));
        return true;
    }
    // Frees the installed event-log table and removes both tables, for the
    // next case of a loop.
    void drop_tables() {
        // The final-events table points at the test's own buffer, so it is only unregistered, not
        // freed. Leaving it registered would let the next case read a buffer that has gone out of
        // scope.
        fw.remove_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID);
        // The pool must be freed while the table is still registered, since its address is looked
        // up through the GUID.
        fw.systab()->BootServices->FreePool(fw.table(KOVRA_EVENT_LOG_TABLE_GUID));
        fw.remove_table(KOVRA_EVENT_LOG_TABLE_GUID);
    }
};

// ---------------------------------------------------------------- measure_tagged_data

struct Row {
    // The row number passed to measure_tagged_data; tag and text are what that row must put into
    // the event. text_len counts the terminating NUL, so "Kovra initrd" is 12 + 1 = 13.
    uint32_t index;
    uint32_t tag;
    const char *text;
    uint32_t text_len;
};

class MeasureRow : public Measured, public ::testing::WithParamInterface<Row> {};

// Builds the expected event field by field and compares it whole, so a change in packing, field
// order or text length shows up, not just a wrong value.
TEST_P(MeasureRow, EventBytesAndHashedData) {
    const Row r = GetParam();
    sim::Tcg2 tpm(fw);
    // Has zero bytes in the middle and an odd length, so treating the data as a string or as
    // 16-bit units would change what is measured.
    const uint8_t data[] = {'a', 0, 'b', 0, 0, 0, 0x7f};
    EXPECT_EQ(measure_tagged_data(data, sizeof data, r.index), EFI_SUCCESS);
    ASSERT_EQ(tpm.measured.size(), 1u);
    const auto &m = tpm.measured[0];
    EXPECT_EQ(m.flags, 0u);
    EXPECT_EQ(m.data, Bytes(data, data + sizeof data));

    Bytes want;
    // Total event size: 4 for this field, 14 for the header, 4 for the tag, 4 for the text length,
    // then the text. Row 0 gives 26 + 13 = 39 and row 1 gives 26 + 26 = 52.
    sim::put32(want, 26 + r.text_len);
    // The header's own size: this 4-byte field, a 2-byte version, a 4-byte PCR index (9) and a
    // 4-byte event type (6).
    sim::put32(want, 14);
    sim::put16(want, 1);
    sim::put32(want, 9);
    sim::put32(want, 6);
    sim::put32(want, r.tag);
    sim::put32(want, r.text_len);
    Bytes text = text_bytes(r.text, r.text_len);
    want.insert(want.end(), text.begin(), text.end());
    EXPECT_EQ(m.event, want);
    EXPECT_TRUE(fw.pools_left().empty()) << fw.ledger_text();
    EXPECT_EQ(fw.console_utf8(), "");
}

INSTANTIATE_TEST_SUITE_P(Rows, MeasureRow,
                         ::testing::Values(Row{0, 0x8F3B22EC, "Kovra initrd", 13},
                                           Row{1, 0x8F3B22ED, "LOADED_IMAGE::LoadOptions", 26}));

// Pins the total as a plain number, independent of the sum in the row test. The measured data is
// the UTF-16 text with its terminator, 6 units or 12 bytes.
TEST_F(Measured, LoadOptionsEventIs52Bytes) {
    sim::Tcg2 tpm(fw);
    const char16_t opts[] = u"quiet";
    EXPECT_EQ(measure_tagged_data(opts, sizeof opts, MEASURE_LOAD_OPTIONS), EFI_SUCCESS);
    ASSERT_EQ(tpm.measured.size(), 1u);
    EXPECT_EQ(tpm.measured[0].event.size(), 52u);
    EXPECT_EQ(tpm.measured[0].data.size(), sizeof opts);
}

// No sim::Tcg2 is created, so the protocol lookup finds nothing. Both entry points must give up
// before allocating anything, and a machine without a TPM must boot without a warning.
TEST_F(Measured, NoProtocolIsQuiet) {
    const uint8_t data[4] = {};
    EXPECT_EQ(measure_tagged_data(data, 4, MEASURE_INITRD), EFI_UNSUPPORTED);
    copy_event_log_table();
    EXPECT_EQ(fw.table(KOVRA_EVENT_LOG_TABLE_GUID), nullptr);
    EXPECT_TRUE(fw.pools_left().empty());
    EXPECT_EQ(fw.console_utf8(), "");
    EXPECT_EQ(fw.calls_of(sim::Svc::AllocatePool), 0u);
}

// The protocol exists here but its lookup fails. The caller sees EFI_UNSUPPORTED rather than the
// lookup's own status, as if there were no TPM.
TEST_F(Measured, LocateFailingIsQuiet) {
    sim::Tcg2 tpm(fw);
    fw.fail_service(sim::Svc::LocateProtocol, 1, EFI_DEVICE_ERROR);
    const uint8_t data[4] = {};
    EXPECT_EQ(measure_tagged_data(data, 4, MEASURE_INITRD), EFI_UNSUPPORTED);
    EXPECT_TRUE(tpm.measured.empty());
    EXPECT_EQ(fw.console_utf8(), "");
}

// Covers a failure before the protocol call and one from it. The first must leave nothing
// measured; in the second the simulator still records the attempt, and the event buffer must be
// freed on that error path too.
TEST_F(Measured, FailuresWarnWithIndexAndStatus) {
    sim::Tcg2 tpm(fw);
    const uint8_t data[4] = {};
    fw.fail_service(sim::Svc::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(measure_tagged_data(data, 4, MEASURE_LOAD_OPTIONS), EFI_OUT_OF_RESOURCES);
    EXPECT_TRUE(tpm.measured.empty());
    tpm.hash_status = EFI_DEVICE_ERROR;
    EXPECT_EQ(measure_tagged_data(data, 4, MEASURE_INITRD), EFI_DEVICE_ERROR);
    EXPECT_EQ(tpm.measured.size(), 1u);
    EXPECT_TRUE(fw.pools_left().empty()) << "event not freed: " << fw.ledger_text();
    // Lines appear in call order, so event 1 comes first. The statuses are 32-bit EFI error codes
    // with the top bit set: 0x80000009 is out of resources and 0x80000007 is a device error.
    EXPECT_EQ(fw.console_lines(),
              (std::vector<std::string>{"EFI stub: WARNING: Failed to measure data for event 1: 0x80000009",
                                        "EFI stub: WARNING: Failed to measure data for event 0: 0x80000007"}));
}

// Index 2 is the first past the two rows and 0xffffffff is the largest value. Both must be refused
// before any allocation, and without a message.
TEST_F(Measured, IndexPastTheTableIsRefused) {
    sim::Tcg2 tpm(fw);
    const uint8_t data[4] = {};
    for (uint32_t index : {2u, 0xffffffffu})
        EXPECT_EQ(measure_tagged_data(data, sizeof data, index), EFI_INVALID_PARAMETER) << index;
    EXPECT_TRUE(tpm.measured.empty());
    EXPECT_EQ(fw.calls_of(sim::Svc::AllocatePool), 0u);
    EXPECT_EQ(fw.console_utf8(), "");
}

// ---------------------------------------------------------------- copy_event_log_table

Bytes concat(const std::vector<Bytes> &parts, std::vector<size_t> *offsets = nullptr) {
    Bytes b;
    for (auto &p : parts) {
        if (offsets) offsets->push_back(b.size());
        b.insert(b.end(), p.begin(), p.end());
    }
    return b;
}

// The log's length is worked out as the offset of the last entry plus that entry's size, here 72 +
// 34 = 106 bytes, so the copy must match the whole buffer.
TEST_F(Measured, CryptoAgileLogCopiedWithFinalEvents) {
    sim::Tcg2 tpm(fw);
    std::vector<size_t> at;
    Bytes log = concat({sim::spec_id_event(ALGS), sim::pcr_event2(0, 8, ALGS, Bytes(7, 1)),
                        sim::pcr_event2(9, 6, ALGS, Bytes(34, 2))},
                       &at);
    // The fields are: offered, the log bytes, and the offset of the last entry. A last offset of
    // -1, used in later tests, yields a log of 0 bytes.
    tpm.log[2] = {true, log, int64_t(at[2])};
    // A format 1 log is offered as well, to show that format 2 wins: the expected calls contain a
    // single GetEventLog.
    tpm.log[1] = {true, Bytes(64, 0), 0};
    // Three final events, the second with an algorithm the log's Spec ID event lacks.
    Bytes e1 = sim::pcr_event2(9, 6, ALGS, Bytes(5, 3));
    // Algorithm 0x0012 has no entry in the Spec ID event, so this event's digest length is unknown
    // and summing stops. Only e1 counts, 77 bytes, although e3 after it is well formed.
    Bytes e2 = sim::pcr_event2(9, 6, {{0x0012, 20}, {sim::TPM_ALG_SHA256, 32}}, Bytes(5, 3));
    Bytes e3 = sim::pcr_event2(9, 6, ALGS, Bytes(5, 3));
    Bytes finals = sim::final_events_table({e1, e2, e3}, 3);
    fw.install_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, finals.data());

    copy_event_log_table();
    Table t;
    ASSERT_TRUE(table(&t));
    EXPECT_EQ(t.format, 2);
    EXPECT_EQ(t.log_bytes, log.size());
    EXPECT_EQ(t.log, log);
    EXPECT_EQ(t.final_bytes, e1.size());
    EXPECT_EQ(t.tail, Bytes(3, 0));
    EXPECT_EQ(fw.protocol_calls, (std::vector<std::string>{"GetEventLog"}));
    EXPECT_EQ(fw.console_utf8(), "");
}

// The count is used as a signed 32-bit number: 0xffffffff becomes -1 and gives no events, while
// 0x100000002 keeps its low half and gives 2 events, 2 * 77 = 154 bytes.
TEST_F(Measured, FinalEventCounts) {
    // (count, events that size): negative or zero counts give 0.
    struct Case {
        uint64_t count;
        uint32_t want_events;
    } cases[] = {{0, 0}, {2, 2}, {3, 3}, {0xffffffff, 0}, {0x100000002ull, 2}};
    Bytes e = sim::pcr_event2(9, 6, ALGS, Bytes(5, 3));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.count);
        sim::Tcg2 tpm(fw);
        Bytes log = sim::spec_id_event(ALGS);
        tpm.log[2] = {true, log, -1};
        Bytes finals = sim::final_events_table({e, e, e}, c.count);
        fw.install_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, finals.data());
        copy_event_log_table();
        Table t;
        ASSERT_TRUE(table(&t));
        EXPECT_EQ(t.log_bytes, 0u);
        EXPECT_EQ(t.final_bytes, c.want_events * e.size());
        drop_tables();
    }
}

// A format 1 event has a 32-byte header, its EventSize in the last 4 bytes. The first event takes
// 32 + 3 = 35 bytes, so the log is 35 + 32 + 40 = 107.
TEST_F(Measured, Format1LogWhenFormat2Missing) {
    sim::Tcg2 tpm(fw);
    std::vector<size_t> at;
    Bytes log = concat({sim::pcr_event(0, 8, Bytes(3, 1)), sim::pcr_event(9, 13, Bytes(40, 2))}, &at);
    tpm.log[1] = {true, log, int64_t(at[1])};
    Bytes finals = sim::final_events_table({sim::pcr_event2(9, 6, ALGS, Bytes(5, 3))}, 1);
    fw.install_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, finals.data());
    copy_event_log_table();
    Table t;
    ASSERT_TRUE(table(&t));
    EXPECT_EQ(t.format, 1);
    EXPECT_EQ(t.log_bytes, at[1] + 32 + 40);
    EXPECT_EQ(t.log, log);
    // A final-events table is installed and holds a valid event, yet the sum stays 0: final events
    // are counted only alongside a format 2 log.
    EXPECT_EQ(t.final_bytes, 0u);
}

// The format 2 query reports a location of 0, which must be treated like a missing log, so that
// format 1 is still tried.
TEST_F(Measured, Format2LocationZeroFallsBackToFormat1) {
    sim::Tcg2 tpm(fw);
    tpm.log[2].offered = true;
    tpm.log[2].raw = true;  // location 0
    Bytes log = sim::pcr_event(0, 8, Bytes(3, 1));
    tpm.log[1] = {true, log, 0};
    copy_event_log_table();
    Table t;
    ASSERT_TRUE(table(&t));
    EXPECT_EQ(t.format, 1);
    EXPECT_EQ(t.log, log);
}

// Both queries are made, then the copy stops before allocating. This differs from an empty log,
// where a location is given and a table is still installed.
TEST_F(Measured, LocationZeroInBothFormatsGivesNoTable) {
    sim::Tcg2 tpm(fw);
    for (int format : {1, 2}) {
        tpm.log[format].offered = true;
        tpm.log[format].raw = true;  // location 0, last entry 0
    }
    copy_event_log_table();
    EXPECT_EQ(fw.table(KOVRA_EVENT_LOG_TABLE_GUID), nullptr);
    EXPECT_EQ(fw.calls_of(sim::Svc::AllocatePool), 0u);
    EXPECT_EQ(fw.protocol_calls, (std::vector<std::string>{"GetEventLog", "GetEventLog"}));
}

// With a location but no last entry the log counts as empty. The table is still installed, holding
// just the 12 fixed bytes.
TEST_F(Measured, EmptyLogGivesTwelveByteTable) {
    sim::Tcg2 tpm(fw);
    tpm.log[2] = {true, sim::spec_id_event(ALGS), -1};
    copy_event_log_table();
    Table t;
    ASSERT_TRUE(table(&t));
    EXPECT_EQ(t.log_bytes, 0u);
    EXPECT_EQ(t.final_bytes, 0u);
    EXPECT_EQ(t.format, 2);
}

// Crypto-agile logs whose last event cannot be sized: it is left out.
struct Unsized {
    const char *name;
    // Changes the Spec ID event, the last event or both before they are joined. It may replace
    // them with events of other lengths.
    std::function<void(Bytes &first, Bytes &last)> spoil;
};

class LastEventUnsized : public Measured, public ::testing::WithParamInterface<Unsized> {};

// When the last event's size can't be established, the copy ends where that event begins. The
// earlier events are kept and the table is still installed.
TEST_P(LastEventUnsized, LeftOut) {
    sim::Tcg2 tpm(fw);
    Bytes first = sim::spec_id_event(ALGS);
    Bytes middle = sim::pcr_event2(0, 8, ALGS, Bytes(7, 1));
    Bytes last = sim::pcr_event2(9, 6, ALGS, Bytes(34, 2));
    GetParam().spoil(first, last);
    // The offsets are taken after spoiling, so at[2] is right even when the first event has grown.
    std::vector<size_t> at;
    Bytes log = concat({first, middle, last}, &at);
    tpm.log[2] = {true, log, int64_t(at[2])};
    Bytes finals = sim::final_events_table({sim::pcr_event2(9, 6, ALGS, Bytes(5, 3))}, 1);
    fw.install_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, finals.data());
    copy_event_log_table();
    Table t;
    ASSERT_TRUE(table(&t));
    EXPECT_EQ(t.log_bytes, at[2]);
    EXPECT_EQ(t.log, Bytes(log.begin(), log.begin() + at[2]));
}

// Overwrites a 32-bit field at a byte offset in the host's byte order; memcpy allows any
// alignment. The field must lie wholly inside the buffer, as no bound is checked.
void set32(Bytes &b, size_t off, uint32_t v) { memcpy(&b[off], &v, 4); }

INSTANTIATE_TEST_SUITE_P(
    Cases, LastEventUnsized,
    ::testing::Values(
        Unsized{"FirstNotPcr0", [](Bytes &f, Bytes &) { set32(f, 0, 1); }},
        Unsized{"FirstNotNoAction", [](Bytes &f, Bytes &) { set32(f, 4, 4); }},
        Unsized{"FirstDigestNotZero", [](Bytes &f, Bytes &) { f[27] = 1; }},
        Unsized{"WrongSignature", [](Bytes &f, Bytes &) { f[32 + 14] = '2'; }},
        Unsized{"SignatureWithoutNul", [](Bytes &f, Bytes &) { f[32 + 15] = '4'; }},
        Unsized{"NoAlgorithms", [](Bytes &f, Bytes &) { set32(f, 56, 0); }},
        Unsized{"NoAlgorithmsAndNoDigests",
                [](Bytes &f, Bytes &l) {
                    // With no algorithms listed and no digests carried, the two counts agree at 0.
                    // The case shows that a zero count must be refused in itself, not merely when
                    // the counts differ.
                    f = sim::spec_id_event({});
                    l = sim::pcr_event2(9, 6, {}, Bytes(34, 2));
                }},
        // Its Spec ID event's size takes it 4 bytes into the last entry.
        Unsized{"SpecIdEventRunsIntoTheLastEntry",
                [](Bytes &f, Bytes &) {
                    uint32_t middle = uint32_t(sim::pcr_event2(0, 8, ALGS, Bytes(7, 1)).size());
                    // Offset 28 is the first event's EventSize. Adding the middle event's length
                    // plus 4 moves the claimed end of the Spec ID event just inside the last
                    // entry.
                    set32(f, 28, get32(&f[28]) + middle + 4);
                }},
        Unsized{"DigestCountDiffers", [](Bytes &, Bytes &l) { set32(l, 8, 1); }},
        Unsized{"AlgorithmNotListed", [](Bytes &, Bytes &l) { l[12] = 0x12; }},
        Unsized{"EmptyEvent", [](Bytes &, Bytes &l) { set32(l, 4, 0); set32(l, l.size() - 34 - 4, 0); }},
        // Hostile: more algorithms than the log's Spec ID event holds entries for,
        // or than any TPM has; an EventSize that runs past the address space.
        // The table's last entry lies past the log's Spec ID event's own size.
        Unsized{"AlgorithmsBeyondSpecEvent",
                [](Bytes &f, Bytes &l) {
                    sim::Algorithms three = ALGS;
                    // The extra digest is 0 bytes long, so the last event would be easy to size if
                    // the third entry were believed.
                    three.push_back({0x0100, 0});
                    f = sim::spec_id_event(three);
                    // Takes 5 bytes off EventSize, which cuts the third 4-byte algorithm entry out
                    // of the event while its algorithm count still says 3.
                    set32(f, 28, get32(&f[28]) - 5);
                    l = sim::pcr_event2(9, 6, three, Bytes(34, 2));
                }},
        Unsized{"AlgorithmsBeyondAnyTpm",
                [](Bytes &f, Bytes &l) {
                    sim::Algorithms many;
                    // One more than the 64 algorithms that LastEventIncludedAtTheBounds expects to
                    // be accepted.
                    for (uint16_t i = 0; i < 65; ++i) many.push_back({uint16_t(0x100 + i), 0});
                    f = sim::spec_id_event(many);
                    l = sim::pcr_event2(9, 6, many, Bytes(34, 2));
                }},
        Unsized{"EventSizePastAddressSpace", [](Bytes &, Bytes &l) { set32(l, l.size() - 34 - 4, 0xfffffff0); }},
        // 0xfffffff0 bytes in all: a 32-bit size whose end lies past 4 GiB.
        Unsized{"EventEndPastAddressSpace",
                [](Bytes &, Bytes &l) { set32(l, l.size() - 34 - 4, 0xfffffff0 - uint32_t(l.size() - 34)); }}),
    [](const ::testing::TestParamInfo<Unsized> &i) { return std::string(i.param.name); });

// Last events at the bounds of what is believed: they are sized.
TEST_F(Measured, LastEventIncludedAtTheBounds) {
    sim::Algorithms many;
    for (uint16_t i = 0; i < 64; ++i) many.push_back({uint16_t(0x100 + i), 1});
    struct Case {
        const char *name;
        std::vector<Bytes> events;  // the last is the log's last entry
    } cases[] = {
        // Its Spec ID event ends exactly where the last entry begins.
        {"last entry right after its Spec ID event",
         {sim::spec_id_event(ALGS), sim::pcr_event2(9, 6, ALGS, Bytes(34, 2))}},
        {"64 algorithms", {sim::spec_id_event(many), sim::pcr_event2(9, 6, many, Bytes(3, 2))}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sim::Tcg2 tpm(fw);
        std::vector<size_t> at;
        Bytes log = concat(c.events, &at);
        tpm.log[2] = {true, log, int64_t(at.back())};
        copy_event_log_table();
        Table t;
        ASSERT_TRUE(table(&t));
        EXPECT_EQ(t.log_bytes, log.size());
        EXPECT_EQ(t.log, log);
        drop_tables();
    }
}

// Logs that cannot be sized at all: no table, nothing read beyond them.
TEST_F(Measured, HostileLocationsGiveNoTable) {
    struct Case {
        const char *name;
        int format;
        uint64_t location, last;  // offsets into the log unless absolute
        bool absolute;
    } cases[] = {
        {"last before first", 2, 64, 0, false},
        {"location above 4 GiB", 2, 0x100000000ull, 0, true},
        {"last above 4 GiB", 1, 0, 0x100000040ull, true},
        {"last at 4 GiB", 2, 0, 0x100000000ull, true},
        {"format-1 last entry ending past 4 GiB", 1, 0, 0xfffffff0ull, true},
        // Read as a format-1 event there, it would size to a few dozen bytes.
        {"format-1 last entry a few bytes before the location", 1, 4, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sim::Tcg2 tpm(fw);
        Bytes log = concat({sim::spec_id_event(ALGS), sim::pcr_event2(9, 6, ALGS, Bytes(8, 1))});
        uint64_t base = reinterpret_cast<uintptr_t>(log.data());
        sim::TcgLog &l = tpm.log[c.format];
        l.offered = true;
        l.raw = true;
        // An absolute case with location 0 still points at the real log, so only its last entry is
        // out of range. A relative offset is added to the buffer's address instead.
        l.raw_location = c.absolute && c.location ? c.location : base + c.location;
        l.raw_last = c.absolute ? c.last : base + c.last;
        copy_event_log_table();
        EXPECT_EQ(fw.table(KOVRA_EVENT_LOG_TABLE_GUID), nullptr);
        EXPECT_TRUE(fw.pools_left().empty());
        EXPECT_EQ(fw.calls_of(sim::Svc::AllocatePool), 0u);
        EXPECT_EQ(fw.console_utf8(), "");
    }
}

// The log's end stays below 4 GiB in both cases (8 + 0xfffffff4 is 0xfffffffc), so only the table
// size decides. 0xfffffff3 + 12 is 0xffffffff, which is requested and fails with a message;
// 0xfffffff4 + 12 would wrap to 0 and must be refused silently before any request.
TEST_F(Measured, Format1TableSizeAtTheTopOf32Bits) {
    // A log at address 8 (never read while sizing) whose size plus the
    // table's 12 bytes is the largest 32-bit size, or one more.
    struct Case {
        uint32_t log_bytes;
        bool asked;
    } cases[] = {{0xfffffff3u, true}, {0xfffffff4u, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.log_bytes);
        sim::Tcg2 tpm(fw);
        Bytes last = sim::pcr_event(9, 13, Bytes(4, 2));
        uint32_t at_last = uint32_t(reinterpret_cast<uintptr_t>(last.data()));
        // Solves for the EventSize that gives the wanted log length: the distance from address 8
        // to the last entry, plus its 32-byte header, plus EventSize.
        set32(last, 28, c.log_bytes - (at_last - 8) - 32);
        sim::TcgLog &l = tpm.log[1];
        l.offered = true;
        l.raw = true;
        l.raw_location = 8;
        l.raw_last = at_last;
        // Calls and console lines accumulate over the loop, so each case is judged by the
        // difference from these starting values.
        uint32_t pools_before = fw.calls_of(sim::Svc::AllocatePool);
        size_t lines_before = fw.console_lines().size();
        copy_event_log_table();
        EXPECT_EQ(fw.table(KOVRA_EVENT_LOG_TABLE_GUID), nullptr);
        EXPECT_EQ(fw.calls_of(sim::Svc::AllocatePool) - pools_before, c.asked ? 1u : 0u);
        auto lines = fw.console_lines();
        EXPECT_EQ(std::vector<std::string>(lines.begin() + lines_before, lines.end()),
                  c.asked ? std::vector<std::string>{"EFI stub: ERROR: Unable to allocate memory for event log"}
                          : std::vector<std::string>{});
    }
}

TEST_F(Measured, Format1SizesPastTheAddressSpaceGiveNoTable) {
    // A size that wraps 32 bits, and one that fits 32 bits but runs the log
    // past the end of the address space.
    for (uint32_t log_bytes : {0u, 0xffffff00u}) {
        SCOPED_TRACE(log_bytes);
        sim::Tcg2 tpm(fw);
        std::vector<size_t> at;
        Bytes log = concat({sim::pcr_event(0, 8, Bytes(3, 1)), sim::pcr_event(9, 13, Bytes(4, 2))}, &at);
        // For 0 the EventSize is 0xffffffe0, and adding the 32-byte header gives 2^32, which wraps
        // to an event size of 0. Otherwise EventSize is chosen so that the log is 0xffffff00 bytes
        // long, a valid 32-bit number that runs past 4 GiB from the buffer's address.
        set32(log, at[1] + 28, log_bytes ? log_bytes - uint32_t(at[1]) - 32 : 0xffffffe0);
        tpm.log[1] = {true, log, int64_t(at[1])};
        copy_event_log_table();
        EXPECT_EQ(fw.table(KOVRA_EVENT_LOG_TABLE_GUID), nullptr);
        EXPECT_EQ(fw.calls_of(sim::Svc::AllocatePool), 0u);
        EXPECT_EQ(fw.console_utf8(), "");
    }
}

// The second event's size, 0xfffffff0 + 72, does not fit in 32 bits. The sum keeps what was
// counted before it, and the third event is not counted because its position is unknown.
TEST_F(Measured, FinalEventsStopBeforeTheSumWraps) {
    sim::Tcg2 tpm(fw);
    tpm.log[2] = {true, sim::spec_id_event(ALGS), -1};
    Bytes e = sim::pcr_event2(9, 6, ALGS, Bytes(5, 3));
    Bytes big = sim::pcr_event2(9, 6, ALGS, Bytes(5, 3));
    set32(big, big.size() - 5 - 4, 0xfffffff0);
    Bytes finals = sim::final_events_table({e, big, e}, 3);
    fw.install_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, finals.data());
    copy_event_log_table();
    Table t;
    ASSERT_TRUE(table(&t));
    EXPECT_EQ(t.final_bytes, e.size());
}

TEST_F(Measured, FinalEventsEndInsideTheAddressSpace) {
    // Three final events; the second's EventSize takes its end to or past
    // 4 GiB, or makes the sum wrap. The third is never reached.
    Bytes e = sim::pcr_event2(9, 6, ALGS, Bytes(5, 3));
    const uint32_t s1 = uint32_t(e.size());
    // Offset of EventSize within an event: it comes right before the 5 data bytes, so 77 - 5 - 4 =
    // 68.
    const uint32_t size_field = s1 - 5 - 4;
    struct Case {
        const char *name;
        // Returned as 64 bits, since values such as 0x100000000 - at must be computed without
        // losing the upper half.
        std::function<uint64_t(uint64_t at)> bytes;  // the second event's bytes, from its address
        bool counted;
    } cases[] = {
        {"ends at 4 GiB", [](uint64_t at) { return 0x100000000ull - at; }, true},
        {"ends a byte past 4 GiB", [](uint64_t at) { return 0x100000001ull - at; }, false},
        {"sum would wrap to 8", [=](uint64_t) { return 0x100000000ull - s1 + 8; }, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sim::Tcg2 tpm(fw);
        tpm.log[2] = {true, sim::spec_id_event(ALGS), -1};
        Bytes finals = sim::final_events_table({e, e, e}, 3);
        // The final-events table starts with a 16-byte header, so the second event's address is 16
        // + s1 bytes into the buffer.
        uint64_t second = reinterpret_cast<uintptr_t>(finals.data()) + 16 + s1;
        uint64_t bytes = c.bytes(second);
        // Turns the wanted total into an EventSize by removing the 68 bytes before the field and
        // the 4 of the field itself.
        set32(finals, 16 + s1 + size_field, uint32_t(bytes - size_field - 4));
        fw.install_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, finals.data());
        copy_event_log_table();
        Table t;
        ASSERT_TRUE(table(&t));
        // An end exactly at 4 GiB is allowed, because the last byte is still addressable. The
        // third event would then begin at 4 GiB and adds nothing.
        EXPECT_EQ(t.final_bytes, c.counted ? s1 + bytes : s1);
        drop_tables();
    }
}

// A page mapped within 64 KiB of the top of the address space, where a
// field that follows a large digest lies past 4 GiB; null when every
// candidate page is taken.
struct HighPage {
    uint8_t *page = nullptr;
    HighPage() {
        // Tries page addresses downwards and keeps the first free one. Even the lowest,
        // 0xffff0000, is high enough: its page ends at 0xffff1000, and a 0xffff-byte digest
        // starting there ends at 0x100000fff.
        for (uint32_t a = 0xffffd000u; a >= 0xffff0000u && !page; a -= 0x1000) {
            void *want = reinterpret_cast<void *>(uintptr_t(a));
            void *p = mmap(want, 0x1000, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
            // A kernel that doesn't know MAP_FIXED_NOREPLACE treats the address as a hint and may
            // map elsewhere; such a mapping is released and the search goes on.
            if (p == want)
                page = static_cast<uint8_t *>(p);
            else if (p != MAP_FAILED)
                munmap(p, 0x1000);
        }
    }
    ~HighPage() {
        if (page) munmap(page, 0x1000);
    }
};

// Places the event so that the page ends right where the digest begins. A reader that computes the
// next field's address in 32 bits would wrap round to low memory and fault or read unrelated
// bytes.
TEST_F(Measured, FinalEventFieldsPastTheAddressSpaceAreNotRead) {
    HighPage high;
    if (!high.page) GTEST_SKIP() << "no free page below 4 GiB";
    const sim::Algorithms small = {{sim::TPM_ALG_SHA1, 20}};
    const sim::Algorithms wide = {{sim::TPM_ALG_SHA1, 0xffff}};
    const sim::Algorithms wide_two = {{sim::TPM_ALG_SHA1, 0xffff}, {sim::TPM_ALG_SHA256, 32}};
    struct Case {
        const char *name;
        sim::Algorithms algs;
        // 14 is the 12-byte event header plus the first digest's 2-byte algorithm ID. 0 stands for
        // the whole event.
        size_t written;  // bytes of the event that lie at the end of the page
        bool sized;
    } cases[] = {
        {"whole event on the page", small, 0, true},
        // The page holds the event up to its first digest's algorithm.
        {"EventSize past 4 GiB", wide, 14, false},
        {"second digest's algorithm past 4 GiB", wide_two, 14, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sim::Tcg2 tpm(fw);
        tpm.log[2] = {true, sim::spec_id_event(c.algs), -1};
        Bytes event = sim::pcr_event2(9, 6, c.algs, Bytes(4, 1));
        size_t written = c.written ? c.written : event.size();
        Bytes finals = sim::final_events_table({Bytes(event.begin(), event.begin() + written)}, 1);
        // Aligns the end of the data with the end of the page, so nothing after the written bytes
        // belongs to the mapping.
        uint8_t *where = high.page + 0x1000 - finals.size();
        memcpy(where, finals.data(), finals.size());
        fw.install_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, where);
        copy_event_log_table();
        Table t;
        ASSERT_TRUE(table(&t));
        EXPECT_EQ(t.final_bytes, c.sized ? event.size() : 0u);
        drop_tables();
    }
}

TEST_F(Measured, RecordsEndingPastTheAddressSpaceAreNotRead) {
    // Neither the log's Spec ID event nor the final-events table's header fits
    // below 4 GiB: no final events, and nothing read there.
    Bytes finals = sim::final_events_table({sim::pcr_event2(9, 6, ALGS, Bytes(5, 3))}, 1);
    Bytes log = sim::spec_id_event(ALGS);
    struct Case {
        const char *name;
        uint64_t location;
        void *finals;
    } cases[] = {
        {"log 56 bytes below 4 GiB", 0xffffffc8u, finals.data()},
        {"final-events table 8 bytes below 4 GiB", reinterpret_cast<uintptr_t>(log.data()),
         reinterpret_cast<void *>(uintptr_t(0xfffffff8u))},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sim::Tcg2 tpm(fw);
        sim::TcgLog &l = tpm.log[2];
        l.offered = true;
        l.raw = true;
        l.raw_location = c.location;
        // With no last entry the log is empty, so the table is installed without reading from the
        // log's location.
        l.raw_last = 0;
        fw.install_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, c.finals);
        copy_event_log_table();
        Table t;
        ASSERT_TRUE(table(&t));
        EXPECT_EQ(t.log_bytes, 0u);
        EXPECT_EQ(t.final_bytes, 0u);
        drop_tables();
    }
}

// The two failures differ in what they report: a failed allocation prints an error, while a failed
// install is silent but must free the table it had allocated. The console therefore still holds
// one line at the end.
TEST_F(Measured, AllocationAndInstallFailures) {
    sim::Tcg2 tpm(fw);
    tpm.log[2] = {true, sim::spec_id_event(ALGS), 0};
    fw.fail_service(sim::Svc::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
    copy_event_log_table();
    EXPECT_EQ(fw.table(KOVRA_EVENT_LOG_TABLE_GUID), nullptr);
    EXPECT_EQ(fw.console_lines(), std::vector<std::string>{"EFI stub: ERROR: Unable to allocate memory for event log"});

    fw.fail_service(sim::Svc::InstallConfigurationTable, 1, EFI_OUT_OF_RESOURCES);
    copy_event_log_table();
    EXPECT_EQ(fw.table(KOVRA_EVENT_LOG_TABLE_GUID), nullptr);
    EXPECT_TRUE(fw.pools_left().empty()) << fw.ledger_text();
    EXPECT_EQ(fw.console_lines().size(), 1u);
}

// Usable logs are present in both formats, but the query for each fails. The result is the same as
// having no log, without a message.
TEST_F(Measured, GetEventLogFailingGivesNoTable) {
    sim::Tcg2 tpm(fw);
    tpm.log[2] = {true, sim::spec_id_event(ALGS), 0};
    tpm.log[1] = {true, sim::pcr_event(0, 8, Bytes(3, 1)), 0};
    fw.fail_protocol("GetEventLog", 1, EFI_DEVICE_ERROR);
    fw.fail_protocol("GetEventLog", 2, EFI_DEVICE_ERROR);
    copy_event_log_table();
    EXPECT_EQ(fw.table(KOVRA_EVENT_LOG_TABLE_GUID), nullptr);
    EXPECT_EQ(fw.console_utf8(), "");
}

}  // namespace
