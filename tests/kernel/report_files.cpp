// The initrd record and the measured-boot log copy, as the kernel finds them
// (see report_files.h).

#include "report_files.h"

#include "peek.h"
#include "report.h"

namespace {

using ktest::byte_at;
using ktest::find_table;
using ktest::guid_bytes;
using ktest::le16;
using ktest::le32;

// The final-events table holds no digest sizes of its own, so report_event_log needs the event log
// to read it.
constexpr guid_bytes INITRD_GUID = {0x5568e427, 0x68fc, 0x4f3d, {0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68}};
constexpr guid_bytes EVENT_LOG_GUID = {0xb7799cb0, 0xeca2, 0x4943, {0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa}};
constexpr guid_bytes FINAL_EVENTS_GUID = {0x1e2ed096, 0x30e2, 0x4254, {0xbd, 0x89, 0x86, 0x3b, 0xbe, 0xf8, 0x23, 0x25}};

// First word of a tagged event's data. walk pairs each id with a text, and is_tag wants both to
// match.
constexpr uint32_t INITRD_TAG = 0x8f3b22ec;
constexpr uint32_t OPTIONS_TAG = 0x8f3b22ed;
constexpr uint32_t EV_EVENT_TAG = 6;
constexpr uint32_t MAX_ALGORITHMS = 8;
constexpr uint32_t MAX_EVENTS = 4096;
// Upper bound for a single event, 16 MiB; a larger size is taken as damage and ends the walk.
constexpr uint32_t LOG_LIMIT = 0x1000000;

// The record is two words, the start address and the length. An empty initrd gives crc 0.
void report_initrd(uint32_t cfg_phys, uint32_t tables)
{
    ktest::line<128> l;
    const uint32_t at = ktest::table_line(l, "KTEST uefi initrd table=", cfg_phys, tables, INITRD_GUID);
    if (at == 0)
        return;
    const uint32_t start = le32(at), len = le32(at + 4);
    l.put("ok");
    l.field(" start=", start);
    l.field(" len=", len);
    l.field(" crc=", ktest::crc32(reinterpret_cast<const uint8_t *>(uintptr_t(start)), len));
    l.put("\n");
    l.emit();
}

// Digest sizes of the log's Spec ID event (its first event).
struct digests {
    // The arrays are not initialised: entries below count are valid, and then just after
    // read_spec_id has returned true.
    uint32_t count = 0;
    uint16_t alg[MAX_ALGORITHMS];
    uint16_t size[MAX_ALGORITHMS];
};

// The first event has the older layout: a 32-byte header, then data that opens with the signature.
// The 16 bytes compared include its NUL. The algorithm count follows at 56 and pairs of 16-bit id
// and digest size from 60.
bool read_spec_id(uint32_t first, digests *d)
{
    const char sig[] = "Spec ID Event03";
    for (uint32_t i = 0; i < 16; i++)
        if (byte_at(first + 32 + i) != uint8_t(sig[i]))
            return false;
    d->count = le32(first + 56);
    // Checked before the loop below, which would otherwise write past the arrays.
    if (d->count == 0 || d->count > MAX_ALGORITHMS)
        return false;
    for (uint32_t i = 0; i < d->count; i++) {
        d->alg[i] = uint16_t(le16(first + 60 + 4 * i));
        d->size[i] = uint16_t(le16(first + 62 + 4 * i));
    }
    return true;
}

// Bytes of the crypto-agile event at e (0 when it does not match d).
uint32_t event2_bytes(uint32_t e, const digests &d, uint32_t *data)
{
    // Each event carries one digest per algorithm of the log, so another count means e is not at
    // an event.
    if (le32(e + 8) != d.count)
        return 0;
    uint32_t off = 12;
    for (uint32_t i = 0; i < d.count; i++) {
        const uint32_t alg = le16(e + off);
        uint32_t k = 0;
        while (k < d.count && d.alg[k] != alg)
            k++;
        if (k == d.count)
            return 0;
        // A digest is stored without its length, so an unknown algorithm hides where the event
        // ends. With one 32-byte digest, off goes from 12 to 46, the data starts at 50, and 10
        // data bytes make an event of 60.
        off += 2 + d.size[k];
    }
    *data = e + off + 4;
    return off + 4 + le32(e + off);
}

// Whether the event at e is the PCR 9 tag with this id and text.
bool is_tag(uint32_t e, uint32_t data, uint32_t tag, const char *text)
{
    if (le32(e) != 9 || le32(e + 4) != EV_EVENT_TAG || le32(data) != tag)
        return false;
    const uint32_t len = le32(data + 4);
    uint32_t i = 0;
    for (; text[i]; i++)
        if (i >= len || byte_at(data + 8 + i) != uint8_t(text[i]))
            return false;
    // The stored length counts the NUL: a text of 12 characters needs len 13.
    return len == i + 1 && byte_at(data + 8 + i) == 0;
}

// ends_exactly starts out false, so a walk that returns early is reported as walk=bad.
struct walk_result {
    uint32_t events = 0;
    bool ends_exactly = false;
    bool options_tag = false;
    bool initrd_tag = false;
};

// Walks count events (or until end) from e.
walk_result walk(uint32_t e, uint32_t end, uint32_t count, const digests &d)
{
    walk_result w;
    // An end of 0 means that the byte size is unknown and count alone ends the walk.
    while (w.events < count && w.events < MAX_EVENTS && (end == 0 || e < end)) {
        uint32_t data = 0;
        const uint32_t bytes = event2_bytes(e, d, &data);
        // A size of 0 would leave e where it is and repeat the same event.
        if (bytes == 0 || bytes > LOG_LIMIT)
            return w;
        w.options_tag = w.options_tag || is_tag(e, data, OPTIONS_TAG, "LOADED_IMAGE::LoadOptions");
        w.initrd_tag = w.initrd_tag || is_tag(e, data, INITRD_TAG, "Kovra initrd");
        e += bytes;
        w.events++;
    }
    // With an end address, the last event must stop exactly there; running past it or hitting
    // MAX_EVENTS before it counts as bad.
    w.ends_exactly = end == 0 ? w.events == count : e == end;
    return w;
}

void report_event_log(uint32_t cfg_phys, uint32_t tables)
{
    ktest::line<192> l;
    const uint32_t at = find_table(cfg_phys, tables, EVENT_LOG_GUID);
    l.put("KTEST uefi eventlog table=");
    digests d;
    bool have_id_event = false;
    if (at == 0) {
        l.put("missing\n");
    } else {
        const uint32_t size = le32(at), format = byte_at(at + 8);
        l.put("ok");
        l.field(" format=", format);
        l.field(" size=", size);
        l.field(" final=", le32(at + 4));
        // The log follows a 9-byte header, so its words are unaligned and must be read through the
        // byte-wise helpers.
        const uint32_t log = at + 9;
        walk_result w;
        have_id_event = format == 2 && size >= 32 && read_spec_id(log, &d);
        if (have_id_event) {
            // The second event follows the first one's header and data: a data size of 37 puts it
            // at log + 69.
            const uint32_t first = 32 + le32(log + 28);
            w = walk(log + first, log + size, MAX_EVENTS, d);
            // Counts the Spec ID event, which the walk started after.
            w.events++;
        }
        l.field(" events=", w.events);
        l.put(w.ends_exactly ? " walk=ok" : " walk=bad");
        l.put(w.options_tag ? " options-tag=yes\n" : " options-tag=no\n");
    }
    l.emit();

    const uint32_t fin = find_table(cfg_phys, tables, FINAL_EVENTS_GUID);
    l.put("KTEST uefi final-events table=");
    if (fin == 0 || !have_id_event) {
        l.put(fin == 0 ? "missing\n" : "unread\n");
        l.emit();
        return;
    }
    const uint32_t count = le32(fin + 8);
    // The table gives a number of events but no byte size, hence the end of 0. Events start after
    // two 64-bit fields, the second being the count, whose low word is used.
    const walk_result w = walk(fin + 16, 0, count, d);
    l.put("ok");
    l.field(" count=", count);
    l.put(w.ends_exactly ? " walk=ok" : " walk=bad");
    l.put(w.initrd_tag ? " initrd-tag=yes\n" : " initrd-tag=no\n");
    l.emit();
}

} // namespace

void report_uefi_files(uint32_t cfg_phys, uint32_t tables)
{
    report_initrd(cfg_phys, tables);
    report_event_log(cfg_phys, tables);
}
