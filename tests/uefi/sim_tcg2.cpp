// Simulated TCG2 protocol (see sim_tcg2.h).
#include "sim_tcg2.h"

#include <cstring>

namespace sim {

namespace {

// Serves event logs and records measurements for a simulated TPM, and builds the log bytes that
// tests feed to it. The protocol functions reach the live Tcg2 object through this pointer, set by
// its constructor and cleared by its destructor. The builders append little-endian fields to byte
// vectors, and their results can be joined into a log or wrapped in a final-events table.
Tcg2 *g_tcg2 = nullptr;

EFI_STATUS tcg2_get_event_log(EFI_TCG2_PROTOCOL *self, uint32_t format, EFI_PHYSICAL_ADDRESS *location,
                              EFI_PHYSICAL_ADDRESS *last, BOOLEAN *truncated) {
    // Injected faults come first, so they win over the argument checks.
    EFI_STATUS st = protocol_call("GetEventLog");
    if (st != EFI_SUCCESS) return st;
    Tcg2 *t = g_tcg2;
    if (!t || self != &t->proto || !location || !last || !truncated) return EFI_INVALID_PARAMETER;
    // This check also keeps format inside log[3], whose slot 0 is never served.
    if (format != 1 && format != 2) return EFI_INVALID_PARAMETER;
    const TcgLog &l = t->log[format];
    if (!l.offered) return EFI_INVALID_PARAMETER;
    *truncated = 0;
    if (l.raw) {
        *location = l.raw_location;
        *last = l.raw_last;
        return EFI_SUCCESS;
    }
    // This is the vector's own buffer, so growing bytes later may leave the caller with a stale
    // address. An offset of 0 makes last equal location.
    uint64_t base = reinterpret_cast<uintptr_t>(l.bytes.data());
    *location = base;
    *last = l.last_offset < 0 ? 0 : base + static_cast<uint64_t>(l.last_offset);
    return EFI_SUCCESS;
}

EFI_STATUS tcg2_hash_log_extend_event(EFI_TCG2_PROTOCOL *self, uint64_t flags, EFI_PHYSICAL_ADDRESS data,
                                      uint64_t length, EFI_TCG2_EVENT *event) {
    EFI_STATUS st = protocol_call("HashLogExtendEvent");
    if (st != EFI_SUCCESS) return st;
    Tcg2 *t = g_tcg2;
    if (!t || self != &t->proto || !event || (length && !data)) return EFI_INVALID_PARAMETER;
    uint32_t size;
    // The event's first four bytes give its total size, themselves included, and that many bytes
    // are copied below.
    memcpy(&size, event, 4);
    const uint8_t *d = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(data));
    const uint8_t *e = reinterpret_cast<const uint8_t *>(event);
    t->measured.push_back({flags, Bytes(d, d + length), Bytes(e, e + size)});
    // The measurement is kept even when this status is a failure.
    return t->hash_status;
}

}  // namespace

Tcg2::Tcg2(Firmware &fw) {
    proto.GetEventLog = tcg2_get_event_log;
    proto.HashLogExtendEvent = tcg2_hash_log_extend_event;
    handle = fw.new_handle();
    fw.install_protocol(handle, EFI_TCG2_PROTOCOL_GUID, &proto);
    g_tcg2 = this;
}

Tcg2::~Tcg2() { g_tcg2 = nullptr; }

void put32(Bytes &b, uint32_t v) {
    // Lowest byte first: 0x12345678 is appended as 78 56 34 12.
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void put16(Bytes &b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

Bytes pcr_event(uint32_t pcr, uint32_t type, const Bytes &data) {
    Bytes b;
    put32(b, pcr);
    put32(b, type);
    // The digest is filler, not a hash of data.
    b.insert(b.end(), 20, type == 3 ? 0 : 0x11);
    put32(b, static_cast<uint32_t>(data.size()));
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

Bytes spec_id_event(const Algorithms &algs) {
    Bytes d;
    // Fifteen characters and the terminating NUL fill the 16 bytes exactly.
    const char sig[16] = "Spec ID Event03";
    d.insert(d.end(), sig, sig + 16);
    put32(d, 0);              // platformClass
    d.push_back(0);           // specVersionMinor
    d.push_back(2);           // specVersionMajor
    d.push_back(0);           // specErrata
    d.push_back(2);           // uintnSize
    put32(d, static_cast<uint32_t>(algs.size()));
    for (auto &a : algs) {
        put16(d, a.first);
        put16(d, a.second);
    }
    d.push_back(0);  // vendorInfoSize
    return pcr_event(0, 3, d);
}

Bytes pcr_event2(uint32_t pcr, uint32_t type, const Algorithms &algs, const Bytes &data) {
    Bytes b;
    put32(b, pcr);
    put32(b, type);
    put32(b, static_cast<uint32_t>(algs.size()));
    uint8_t fill = 0x30;
    for (auto &a : algs) {
        put16(b, a.first);
        // Each digest gets its own fill byte, 0x30 for the first algorithm and 0x31 for the
        // second, so a mixed-up digest shows.
        b.insert(b.end(), a.second, fill++);
    }
    put32(b, static_cast<uint32_t>(data.size()));
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

Bytes final_events_table(const std::vector<Bytes> &events, uint64_t count) {
    Bytes b;
    put32(b, 1);
    put32(b, 0);
    // The 64-bit count goes out low half first. It is independent of events.size(), so a table can
    // claim more or fewer events than it holds.
    put32(b, static_cast<uint32_t>(count));
    put32(b, static_cast<uint32_t>(count >> 32));
    for (auto &e : events) b.insert(b.end(), e.begin(), e.end());
    return b;
}

}  // namespace sim
