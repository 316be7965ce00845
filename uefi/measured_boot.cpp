// Tagged measurements into PCR 9 and the copy of the firmware's event log
// for the kernel.
//
// Every size read from the firmware's log is bounded before it is used: an
// event that reaches past the end of the address space, a last entry before
// the first, a digest list that does not match the log's Spec ID event's table, or
// a total that passes 32 bits is not sized, and nothing is copied for it.

#include "uefi/measured_boot.h"

#include "runtime.h"
#include "uefi/console.h"
#include "uefi/globals.h"

namespace {

struct measure_event_row {
    uint32_t pcr;
    uint32_t tag_id;
    uint32_t text_len;  // text bytes, NUL included
    char text[52];
};
static_assert(sizeof(measure_event_row) == 64);

constexpr uint32_t MEASURE_PCR = 9;
constexpr uint32_t INITRD_TAG_ID = 0x8F3B22EC;
constexpr uint32_t LOAD_OPTIONS_TAG_ID = 0x8F3B22ED;
constexpr uint32_t MEASURE_ROWS = 2;

const measure_event_row measure_event_table[MEASURE_ROWS] = {
    {MEASURE_PCR, INITRD_TAG_ID, 13, "Kovra initrd"},
    {MEASURE_PCR, LOAD_OPTIONS_TAG_ID, 26, "LOADED_IMAGE::LoadOptions"},
};

constexpr uint32_t EV_NO_ACTION = 3;
constexpr uint32_t EV_EVENT_TAG = 6;
constexpr uint32_t TCG2_EVENT_HEADER_BYTES = 14;
constexpr uint32_t TAGGED_EVENT_OFFSET = 4 + TCG2_EVENT_HEADER_BYTES;  // Size + header
constexpr uint32_t TAGGED_DATA_OFFSET = TAGGED_EVENT_OFFSET + 8;       // id + data size

// TCG_PCR_EVENT: PCRIndex, EventType, 20-byte digest, EventSize, data.
constexpr uint32_t PCR_EVENT_HEADER_BYTES = 32;
constexpr uint32_t PCR_EVENT_SIZE_OFFSET = 28;
// TCG_EfiSpecIDEventStruct inside the first event of a crypto-agile log.
constexpr uint32_t SPEC_ID_SIGNATURE_OFFSET = 32;
constexpr uint32_t SPEC_ID_ALGORITHMS_OFFSET = 56;
constexpr uint32_t SPEC_ID_SIZES_OFFSET = 60;
constexpr char SPEC_ID_SIGNATURE[16] = "Spec ID Event03";
// More hash algorithms than a TPM defines: the table is not believed.
constexpr uint32_t SPEC_ID_MAX_ALGORITHMS = 64;
// TCG_PCR_EVENT2: PCRIndex, EventType, digest count, digests, EventSize, data.
constexpr uint32_t PCR_EVENT2_DIGESTS_OFFSET = 12;
constexpr uint32_t FINAL_EVENTS_COUNT_OFFSET = 8;
constexpr uint32_t FINAL_EVENTS_FIRST_OFFSET = 16;

constexpr uint32_t EVENT_LOG_TABLE_HEADER = 9;
constexpr uint32_t EVENT_LOG_TABLE_EXTRA = 12;  // header and three zero bytes

constexpr uint64_t ADDRESS_SPACE_END = 0x100000000ull;

const uint8_t *at(uint64_t address) { return reinterpret_cast<const uint8_t *>(static_cast<addr_t>(address)); }

uint32_t read_u32(uint64_t address)
{
    uint32_t v;
    KOVRA_RT(memcpy)(&v, at(address), 4);
    return v;
}

uint16_t read_u16(uint64_t address)
{
    uint16_t v;
    KOVRA_RT(memcpy)(&v, at(address), 2);
    return v;
}

// True when [address, address + bytes) lies inside the 32-bit address space.
bool readable(uint64_t address, uint64_t bytes) { return address + bytes <= ADDRESS_SPACE_END; }

EFI_TCG2_PROTOCOL *locate_tcg2()
{
    void *interface = nullptr;
    if (boot_services()->LocateProtocol(&EFI_TCG2_PROTOCOL_GUID, nullptr, &interface) != EFI_SUCCESS)
        return nullptr;
    return static_cast<EFI_TCG2_PROTOCOL *>(interface);
}

// The first event of a crypto-agile log, as far as sizing needs it: the
// count of algorithms and the address of its (algorithmId, digestSize) table,
// each entry of which lies inside the event, and the event inside the log
// (before limit, when the log has a later entry).
struct spec_id_view {
    uint32_t algorithms;
    uint64_t sizes;
};

bool read_spec_id(uint64_t first, uint64_t limit, spec_id_view *view)
{
    if (!readable(first, SPEC_ID_SIZES_OFFSET))
        return false;
    if (read_u32(first) != 0 || read_u32(first + 4) != EV_NO_ACTION)
        return false;
    for (uint32_t i = 8; i < PCR_EVENT_SIZE_OFFSET; ++i)
        if (*at(first + i) != 0)
            return false;
    if (KOVRA_RT(memcmp)(at(first + SPEC_ID_SIGNATURE_OFFSET), SPEC_ID_SIGNATURE, 16) != 0)
        return false;
    uint32_t algorithms = read_u32(first + SPEC_ID_ALGORITHMS_OFFSET);
    uint64_t event_end = first + PCR_EVENT_HEADER_BYTES + read_u32(first + PCR_EVENT_SIZE_OFFSET);
    uint64_t sizes_end = first + SPEC_ID_SIZES_OFFSET + 4ull * algorithms;
    if (algorithms == 0 || algorithms > SPEC_ID_MAX_ALGORITHMS || sizes_end > event_end ||
        (limit > first && event_end > limit) || !readable(first, sizes_end - first))
        return false;
    view->algorithms = algorithms;
    view->sizes = first + SPEC_ID_SIZES_OFFSET;
    return true;
}

// Bytes of the crypto-agile event at event, or 0 when it cannot be sized;
// first and last are the log's first and last entries.
uint32_t tcg2_event_size(uint64_t event, uint64_t first, uint64_t last)
{
    spec_id_view id_event;
    if (!read_spec_id(first, last, &id_event))
        return 0;
    if (!readable(event, PCR_EVENT2_DIGESTS_OFFSET) || read_u32(event + 8) != id_event.algorithms)
        return 0;
    uint64_t offset = PCR_EVENT2_DIGESTS_OFFSET;
    for (uint32_t d = 0; d < id_event.algorithms; ++d) {
        if (!readable(event + offset, 2))
            return 0;
        uint16_t algorithm = read_u16(event + offset);
        uint32_t i = 0;
        while (i < id_event.algorithms && read_u16(id_event.sizes + 4ull * i) != algorithm)
            ++i;
        if (i == id_event.algorithms)
            return 0;
        offset += 2 + read_u16(id_event.sizes + 4ull * i + 2);
    }
    if (!readable(event + offset, 4))
        return 0;
    uint32_t event_size = read_u32(event + offset);
    if (event_size == 0 && read_u32(event + 4) == 0)
        return 0;
    uint64_t bytes = offset + 4 + event_size;
    if (bytes > 0xffffffffu || !readable(event, bytes))
        return 0;
    return static_cast<uint32_t>(bytes);
}

// Bytes of the events in the final-events table, up to the first that
// cannot be sized (or that would take the sum past 32 bits).
uint32_t final_events_bytes(uint64_t first, uint64_t last)
{
    const void *table = find_config_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID);
    if (table == nullptr)
        return 0;
    uint64_t base = reinterpret_cast<addr_t>(table);
    if (!readable(base, FINAL_EVENTS_FIRST_OFFSET))
        return 0;
    int32_t count = static_cast<int32_t>(read_u32(base + FINAL_EVENTS_COUNT_OFFSET));
    uint64_t event = base + FINAL_EVENTS_FIRST_OFFSET;
    // Each event ends inside the address space, so the sum cannot wrap.
    uint32_t sum = 0;
    for (int32_t i = 0; i < count; ++i) {
        uint32_t size = tcg2_event_size(event, first, last);
        if (size == 0)
            break;
        sum += size;
        event += size;
    }
    return sum;
}

}  // namespace

EFI_STATUS measure_tagged_data(const void *data, uint32_t size, uint32_t index)
{
    EFI_TCG2_PROTOCOL *tcg2 = locate_tcg2();
    if (tcg2 == nullptr)
        return EFI_UNSUPPORTED;
    if (index >= MEASURE_ROWS)
        return EFI_INVALID_PARAMETER;

    const measure_event_row &row = measure_event_table[index];
    uint32_t event_bytes = TAGGED_DATA_OFFSET + row.text_len;
    void *event = nullptr;
    EFI_STATUS status = boot_services()->AllocatePool(EfiLoaderData, event_bytes, &event);
    if (status == EFI_SUCCESS) {
        uint8_t *e = static_cast<uint8_t *>(event);
        const uint32_t header_bytes = TCG2_EVENT_HEADER_BYTES;
        const uint16_t header_version = 1;
        const uint32_t event_type = EV_EVENT_TAG;
        KOVRA_RT(memcpy)(e, &event_bytes, 4);
        KOVRA_RT(memcpy)(e + 4, &header_bytes, 4);
        KOVRA_RT(memcpy)(e + 8, &header_version, 2);
        KOVRA_RT(memcpy)(e + 10, &row.pcr, 4);
        KOVRA_RT(memcpy)(e + 14, &event_type, 4);
        KOVRA_RT(memcpy)(e + TAGGED_EVENT_OFFSET, &row.tag_id, 4);
        KOVRA_RT(memcpy)(e + TAGGED_EVENT_OFFSET + 4, &row.text_len, 4);
        KOVRA_RT(memcpy)(e + TAGGED_DATA_OFFSET, row.text, row.text_len);
        status = tcg2->HashLogExtendEvent(tcg2, 0, reinterpret_cast<addr_t>(data), size,
                                          static_cast<EFI_TCG2_EVENT *>(event));
        boot_services()->FreePool(event);
    }
    if (status != EFI_SUCCESS)
        stub_printf(STUB_WARN "WARNING: Failed to measure data for event %d: 0x%lx\n",
                    static_cast<int>(index), static_cast<uint32_t>(status));
    return status;
}

void copy_event_log_table()
{
    EFI_TCG2_PROTOCOL *tcg2 = locate_tcg2();
    if (tcg2 == nullptr)
        return;

    uint8_t format = EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
    EFI_PHYSICAL_ADDRESS location = 0;
    EFI_PHYSICAL_ADDRESS last = 0;
    BOOLEAN truncated = 0;
    if (tcg2->GetEventLog(tcg2, format, &location, &last, &truncated) != EFI_SUCCESS || location == 0) {
        format = EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2;
        location = 0;
        last = 0;
        if (tcg2->GetEventLog(tcg2, format, &location, &last, &truncated) != EFI_SUCCESS ||
            location == 0)
            return;
    }
    // A log the stub cannot address is not copied.
    if (location >= ADDRESS_SPACE_END || last >= ADDRESS_SPACE_END || (last != 0 && last < location))
        return;

    uint64_t log_bytes = 0;
    if (last != 0) {
        log_bytes = last - location;
        if (format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2) {
            if (!readable(last, PCR_EVENT_HEADER_BYTES))
                return;
            log_bytes += PCR_EVENT_HEADER_BYTES + static_cast<uint64_t>(read_u32(last + PCR_EVENT_SIZE_OFFSET));
        } else {
            log_bytes += tcg2_event_size(last, location, last);
        }
    }
    if (!readable(location, log_bytes) || log_bytes > 0xffffffffu - EVENT_LOG_TABLE_EXTRA)
        return;

    void *table = nullptr;
    UINTN table_bytes = static_cast<UINTN>(log_bytes) + EVENT_LOG_TABLE_EXTRA;
    if (boot_services()->AllocatePool(EfiACPIReclaimMemory, table_bytes, &table) != EFI_SUCCESS) {
        stub_printf(STUB_ERR "ERROR: Unable to allocate memory for event log\n");
        return;
    }

    uint32_t final_bytes = 0;
    if (format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_2)
        final_bytes = final_events_bytes(location, last);

    uint8_t *t = static_cast<uint8_t *>(table);
    uint32_t copied = static_cast<uint32_t>(log_bytes);
    KOVRA_RT(memset)(t, 0, table_bytes);
    KOVRA_RT(memcpy)(t, &copied, 4);
    KOVRA_RT(memcpy)(t + 4, &final_bytes, 4);
    t[8] = format;
    KOVRA_RT(memcpy)(t + EVENT_LOG_TABLE_HEADER, at(location), copied);

    if (boot_services()->InstallConfigurationTable(&KOVRA_EVENT_LOG_TABLE_GUID, table) != EFI_SUCCESS)
        boot_services()->FreePool(table);
}
