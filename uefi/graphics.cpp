// The "video=efifb:" request, the choice of graphics output and mode, the
// mode list, and the screen record for the kernel.

#include "uefi/graphics.h"

#include "runtime.h"
#include "uefi/cmdline.h"
#include "uefi/console.h"
#include "uefi/globals.h"

KOVRA_STUB_DATA display_request_t display_request = {};

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Past the token's end (NUL, or a ',' which is consumed), or null when the
// token goes on.
const char *token_end(const char *p)
{
    if (*p == 0)
        return p;
    if (*p == ',')
        return p + 1;
    return nullptr;
}

const char *take_mode_token(const char *p)
{
    if (!begins_with(p, "mode="))
        return nullptr;
    const char *end;
    uint32_t n = static_cast<uint32_t>(parse_u64_base(p + 5, &end, 0));
    const char *next = token_end(end);
    if (next != nullptr) {
        display_request.kind = DISPLAY_REQ_MODE;
        display_request.mode_or_width = n;
    }
    return next;
}

const char *take_resolution_token(const char *p)
{
    if (!is_digit(*p))
        return nullptr;
    const char *end;
    uint32_t width = static_cast<uint32_t>(parse_u64_base(p, &end, 10));
    if (end[0] != 'x' || !is_digit(end[1]))
        return nullptr;
    uint32_t height = static_cast<uint32_t>(parse_u64_base(end + 1, &end, 10));
    int32_t format = DISPLAY_FORMAT_ANY;
    uint8_t depth = 0;
    if (*end == '-') {
        ++end;
        if (begins_with(end, "rgb")) {
            format = PixelRedGreenBlueReserved8BitPerColor;
            end += 3;
        } else if (begins_with(end, "bgr")) {
            format = PixelBlueGreenRedReserved8BitPerColor;
            end += 3;
        } else if (is_digit(*end)) {
            depth = static_cast<uint8_t>(parse_u64_base(end, &end, 10));
        } else {
            return nullptr;
        }
    }
    const char *next = token_end(end);
    if (next != nullptr) {
        display_request.kind = DISPLAY_REQ_RESOLUTION;
        display_request.mode_or_width = width;
        display_request.height = height;
        display_request.pixel_format = format;
        display_request.depth = depth;
    }
    return next;
}

const char *take_word_token(const char *p, const char *word, uint32_t kind)
{
    if (!begins_with(p, word))
        return nullptr;
    const char *next = token_end(p + KOVRA_RT(strlen)(word));
    if (next != nullptr)
        display_request.kind = kind;
    return next;
}

bool usable(uint32_t pixel_format) { return static_cast<int32_t>(pixel_format) <= static_cast<int32_t>(PixelBitMask); }

// What the stub needs of one mode, read from QueryMode's pool copy.
struct mode_facts {
    uint32_t width;
    uint32_t height;
    uint32_t format;
    uint8_t depth;
};

mode_facts facts_of(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info)
{
    return {info->HorizontalResolution, info->VerticalResolution, info->PixelFormat,
            format_depth(info->PixelFormat, info->PixelInformation)};
}

EFI_STATUS query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop, uint32_t n, mode_facts *out)
{
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info = nullptr;
    UINTN info_size = 0;
    EFI_STATUS status = gop->QueryMode(gop, n, &info_size, &info);
    // An answer too short to hold the mode information makes the mode unusable.
    if (status == EFI_SUCCESS && info != nullptr && info_size >= sizeof *info)
        *out = facts_of(info);
    else if (status == EFI_SUCCESS)
        status = EFI_DEVICE_ERROR;
    if (info != nullptr)
        boot_services()->FreePool(info);
    return status;
}

bool mode_matches(const mode_facts &m)
{
    const display_request_t &r = display_request;
    return m.width == r.mode_or_width && m.height == r.height &&
           (r.pixel_format < 0 || static_cast<int32_t>(m.format) == r.pixel_format) &&
           (r.depth == 0 || m.depth == r.depth);
}

uint32_t choose_requested_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop)
{
    EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *mode = gop->Mode;
    uint32_t current = mode->Mode;
    uint32_t n = display_request.mode_or_width;
    if (n == current)
        return current;
    if (n >= mode->MaxMode) {
        stub_printf(STUB_ERR "ERROR: Requested mode is invalid\n");
        return current;
    }
    mode_facts m;
    if (query_mode(gop, n, &m) != EFI_SUCCESS) {
        stub_printf(STUB_ERR "ERROR: Couldn't get mode information\n");
        return current;
    }
    if (!usable(m.format)) {
        stub_printf(STUB_ERR "ERROR: Invalid PixelFormat\n");
        return current;
    }
    return n;
}

uint32_t choose_resolution(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop)
{
    EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *mode = gop->Mode;
    uint32_t current = mode->Mode;
    if (mode_matches(facts_of(mode->Info)))
        return current;
    for (uint32_t i = 0; i < mode->MaxMode; ++i) {
        mode_facts m;
        if (i == current || query_mode(gop, i, &m) != EFI_SUCCESS || !usable(m.format))
            continue;
        if (mode_matches(m))
            return i;
    }
    stub_printf(STUB_ERR "ERROR: Couldn't find requested mode\n");
    return current;
}

uint32_t choose_largest(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop)
{
    EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *mode = gop->Mode;
    uint32_t best = mode->Mode;
    mode_facts cur = facts_of(mode->Info);
    uint32_t best_area = cur.width * cur.height;
    uint8_t best_depth = cur.depth;
    for (uint32_t i = 0; i < mode->MaxMode; ++i) {
        mode_facts m;
        if (i == mode->Mode || query_mode(gop, i, &m) != EFI_SUCCESS || !usable(m.format))
            continue;
        uint32_t area = m.width * m.height;
        if (area < best_area)
            continue;
        if (m.depth > best_depth || area > best_area) {
            best = i;
            best_area = area;
            best_depth = m.depth;
        }
    }
    return best;
}

const char *format_name(uint32_t format)
{
    switch (format) {
    case PixelRedGreenBlueReserved8BitPerColor: return "rgb";
    case PixelBlueGreenRedReserved8BitPerColor: return "bgr";
    case PixelBitMask: return "";
    case PixelBltOnly: return "blt";
    default: return "xxx";
    }
}

void list_modes(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop)
{
    EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *mode = gop->Mode;
    stub_printf("Available graphics modes are 0-%u\n", mode->MaxMode - 1);
    console_put_utf8("  * = current mode\n  - = unusable mode\n");
    for (uint32_t i = 0; i < mode->MaxMode; ++i) {
        mode_facts m;
        if (query_mode(gop, i, &m) != EFI_SUCCESS)
            continue;
        unsigned bits = m.format == PixelBitMask ? m.depth : 0;
        stub_printf("Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n", i, i == mode->Mode ? '*' : ' ',
                    static_cast<int32_t>(m.format) >= static_cast<int32_t>(PixelBltOnly) ? '-' : ' ',
                    m.width, m.height, format_name(m.format), bits);
    }
    console_put_utf8("\nPress any key to continue (or wait 10 seconds)\n");
    EFI_INPUT_KEY key;
    EFI_STATUS status = await_keystroke(MODE_LIST_WAIT_US, &key);
    if (status != EFI_SUCCESS && status != EFI_TIMEOUT) {
        stub_printf(STUB_ERR "ERROR: Unable to read key, continuing in 10 seconds\n");
        boot_services()->Stall(MODE_LIST_WAIT_US);
    }
}

// Little-endian store into the packed record (one routine instead of the
// byte stores each unaligned field would need).
__attribute__((noinline)) void store_le(display_record *record, uint32_t offset, uint32_t value,
                                        uint32_t bytes)
{
    uint8_t *p = reinterpret_cast<uint8_t *>(record) + offset;
    for (uint32_t i = 0; i < bytes; ++i)
        p[i] = static_cast<uint8_t>(value >> (8 * i));
}

#define SET_FIELD(field, value) \
    store_le(record, offsetof(display_record, field), (value), sizeof(record->field))

void fill_record(display_record *record, const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *mode)
{
    const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info = mode->Info;
    uint32_t base_high = static_cast<uint32_t>(mode->FrameBufferBase >> 32);
    SET_FIELD(display_kind, DISPLAY_KIND_FIRMWARE_FB);
    SET_FIELD(width, info->HorizontalResolution);
    SET_FIELD(height, info->VerticalResolution);
    SET_FIELD(base_low, static_cast<uint32_t>(mode->FrameBufferBase));
    SET_FIELD(base_high, base_high);
    SET_FIELD(fixed_one, 1);

    // Sizes and shifts of red, green, blue and reserved, in record order.
    uint8_t layout[8];
    uint32_t bits;
    uint32_t line;
    if (info->PixelFormat == PixelBitMask) {
        const EFI_PIXEL_BITMASK &m = info->PixelInformation;
        const uint32_t masks[4] = {m.RedMask, m.GreenMask, m.BlueMask, m.ReservedMask};
        bits = 0;
        for (uint32_t i = 0; i < 4; ++i) {
            mask_position_size(masks[i], &layout[2 * i + 1], &layout[2 * i]);
            bits += layout[2 * i];
        }
        line = (info->PixelsPerScanLine * bits) >> 3;
    } else {
        bool rgb = info->PixelFormat == PixelRedGreenBlueReserved8BitPerColor;
        layout[0] = layout[2] = layout[4] = layout[6] = 8;
        layout[1] = rgb ? 0 : 16;
        layout[3] = 8;
        layout[5] = rgb ? 16 : 0;
        layout[7] = 24;
        bits = 32;
        line = info->PixelsPerScanLine * 4;
    }
    KOVRA_RT(memcpy)(&record->red_size, layout, sizeof layout);
    SET_FIELD(bits_per_pixel, bits);
    SET_FIELD(line_bytes, line);
    SET_FIELD(buffer_bytes, (line & 0xffff) * (info->VerticalResolution & 0xffff));
    SET_FIELD(capabilities, DISPLAY_CAP_FILLED | (base_high != 0 ? DISPLAY_CAP_BASE_HIGH : 0));
}

}  // namespace

void parse_display_request(const char *text)
{
    const char *p = text;
    while (*p != 0) {
        const char *next = take_mode_token(p);
        if (next == nullptr)
            next = take_resolution_token(p);
        if (next == nullptr)
            next = take_word_token(p, "auto", DISPLAY_REQ_AUTO);
        if (next == nullptr)
            next = take_word_token(p, "list", DISPLAY_REQ_LIST);
        if (next == nullptr) {
            next = p;
            while (*next != 0 && *next != ',')
                ++next;
            if (*next == ',')
                ++next;
        }
        p = next;
    }
}

int begins_with(const char *s, const char *prefix)
{
    return KOVRA_RT(strncmp)(s, prefix, static_cast<uint32_t>(KOVRA_RT(strlen)(prefix))) == 0;
}

void mask_position_size(uint32_t mask, uint8_t *shift_out, uint8_t *size_out)
{
    if (mask == 0) {
        *shift_out = 0;
        *size_out = 0;
        return;
    }
    uint32_t low = 0;
    while (!(mask & (1u << low)))
        ++low;
    uint32_t high = 31;
    while (!(mask & (1u << high)))
        --high;
    *shift_out = static_cast<uint8_t>(low);
    *size_out = static_cast<uint8_t>(high - low + 1);
}

uint8_t format_depth(uint32_t pixel_format, EFI_PIXEL_BITMASK masks)
{
    if (pixel_format != PixelBitMask)
        return 32;
    uint8_t shift, size;
    mask_position_size(masks.RedMask | masks.GreenMask | masks.BlueMask | masks.ReservedMask, &shift,
                       &size);
    return size;
}

display_record *alloc_display_record()
{
    EFI_BOOT_SERVICES *bs = boot_services();
    void *record = nullptr;
    if (bs->AllocatePool(EfiACPIReclaimMemory, DISPLAY_RECORD_BYTES, &record) != EFI_SUCCESS)
        return nullptr;
    KOVRA_RT(memset)(record, 0, DISPLAY_RECORD_BYTES);
    if (bs->InstallConfigurationTable(&KOVRA_DISPLAY_TABLE_GUID, record) != EFI_SUCCESS) {
        bs->FreePool(record);
        return nullptr;
    }
    return static_cast<display_record *>(record);
}

EFI_STATUS setup_display(display_record *record, const EFI_GUID *gop_guid, uint32_t handle_bytes)
{
    EFI_BOOT_SERVICES *bs = boot_services();
    void *buffer = nullptr;
    EFI_STATUS status = bs->AllocatePool(EfiLoaderData, handle_bytes, &buffer);
    if (status != EFI_SUCCESS)
        return status;
    EFI_HANDLE *handles = static_cast<EFI_HANDLE *>(buffer);
    UINTN filled = handle_bytes;
    status = bs->LocateHandle(ByProtocol, gop_guid, nullptr, &filled, handles);
    if (status != EFI_SUCCESS) {
        bs->FreePool(buffer);
        return status;
    }
    // Never walk past the buffer, whatever size the firmware reports.
    if (filled > handle_bytes)
        filled = handle_bytes;

    EFI_GRAPHICS_OUTPUT_PROTOCOL *chosen = nullptr;
    EFI_GRAPHICS_OUTPUT_PROTOCOL *first = nullptr;
    for (UINTN i = 0; i < filled / sizeof(EFI_HANDLE); ++i) {
        void *iface = nullptr;
        if (bs->HandleProtocol(handles[i], gop_guid, &iface) != EFI_SUCCESS || iface == nullptr)
            continue;
        auto *gop = static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL *>(iface);
        if (gop->Mode == nullptr || gop->Mode->Info == nullptr || !usable(gop->Mode->Info->PixelFormat))
            continue;
        void *console = nullptr;
        if (bs->HandleProtocol(handles[i], &EFI_CONSOLE_OUT_DEVICE_GUID, &console) == EFI_SUCCESS) {
            chosen = gop;
            break;
        }
        if (first == nullptr)
            first = gop;
    }
    if (chosen == nullptr)
        chosen = first;
    if (chosen == nullptr) {
        bs->FreePool(buffer);
        return EFI_NOT_FOUND;
    }

    EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *mode = chosen->Mode;
    uint32_t kind = display_request.kind;
    if (kind != DISPLAY_REQ_NONE) {
        uint32_t target = mode->Mode;
        if (kind == DISPLAY_REQ_MODE)
            target = choose_requested_mode(chosen);
        else if (kind == DISPLAY_REQ_RESOLUTION)
            target = choose_resolution(chosen);
        else if (kind == DISPLAY_REQ_AUTO)
            target = choose_largest(chosen);
        else if (kind == DISPLAY_REQ_LIST)
            list_modes(chosen);
        if (target != mode->Mode && chosen->SetMode(chosen, target) != EFI_SUCCESS)
            stub_printf(STUB_ERR "ERROR: Failed to set requested mode\n");
    }

    // The output's own record after the switch; a firmware that drops it
    // leaves nothing to describe.
    mode = chosen->Mode;
    if (mode == nullptr || mode->Info == nullptr) {
        bs->FreePool(buffer);
        return EFI_NOT_FOUND;
    }
    fill_record(record, mode);
    bs->FreePool(buffer);
    return EFI_SUCCESS;
}

void free_display_record(display_record *record)
{
    if (record == nullptr)
        return;
    EFI_BOOT_SERVICES *bs = boot_services();
    bs->InstallConfigurationTable(&KOVRA_DISPLAY_TABLE_GUID, nullptr);
    bs->FreePool(record);
}
