// Load options to UTF-8 command line, the stub's option parser, and its text
// and number helpers.

#include "uefi/cmdline.h"

#include "runtime.h"
#include "uefi/console.h"
#include "uefi/globals.h"
#include "uefi/graphics.h"
#include "uefi/measured_boot.h"

namespace {

bool is_blank(char c) { return (char_class_table[static_cast<uint8_t>(c)] & CC_SPACE) != 0; }

bool is_high_surrogate(uint32_t u) { return u >= 0xd800 && u <= 0xdbff; }
bool is_low_surrogate(uint32_t u) { return u >= 0xdc00 && u <= 0xdfff; }

// Value of a digit byte in any base up to 16, or 16 for a non-digit.
uint32_t digit_value(uint8_t c)
{
    uint8_t cls = char_class_table[c];
    if (cls & CC_DIGIT)
        return c - '0';
    if (cls & CC_HEX_LETTER)
        return (c | 0x20) - 'a' + 10;
    return 16;
}

bool same(const char *a, const char *b) { return KOVRA_RT(strcmp)(a, b) == 0; }

// UTF-8 bytes of the load options up to the first NUL or LF unit, cut before
// the last blank outside quotes when the line would reach CMDLINE_LIMIT.
// Reads only the units that lie wholly within the byte size.
int32_t count_cmdline_bytes(const CHAR16 *options, uint32_t option_bytes)
{
    uint32_t units = option_bytes / 2;
    if (options == nullptr || units == 0)
        return 0;
    int32_t count = 0;
    int32_t safe = 0;
    bool in_quotes = false;
    for (uint32_t i = 0; i < units;) {
        uint32_t u = options[i];
        if (u < 0x80) {
            if (u == 0 || u == '\n')
                break;
            if (u == '"')
                in_quotes = !in_quotes;
            else if (!in_quotes && is_blank(static_cast<char>(u)))
                safe = count;
            count += 1;
            i += 1;
        } else if (u < 0x800) {
            count += 2;
            i += 1;
        } else if (is_high_surrogate(u)) {
            if (i + 1 >= units) {
                i += 1;  // a last high surrogate is left out
            } else if (is_low_surrogate(options[i + 1])) {
                count += 4;
                i += 2;
            } else {
                count += 3;
                i += 1;
            }
        } else {
            count += 3;
            i += 1;
        }
        if (count >= static_cast<int32_t>(CMDLINE_LIMIT)) {
            count = safe;
            stub_printf(STUB_ERR "ERROR: Command line is too long: truncated to %d bytes\n", count);
            break;
        }
    }
    return count;
}

void apply_efi_option(const char *list)
{
    nochunk_flag = list_has_word(list, "nochunk") ? 1 : 0;
    if (list_has_word(list, "novamap"))
        skip_virtual_map = 1;
    soft_reserve_off = 0;
    if (list_has_word(list, "disable_early_pci_dma"))
        stop_pci_dma = 1;
    if (list_has_word(list, "no_disable_early_pci_dma"))
        stop_pci_dma = 0;
    if (list_has_word(list, "debug"))
        log_threshold = LOG_THRESHOLD_DEBUG;
}

}  // namespace

char *convert_load_options(EFI_LOADED_IMAGE_PROTOCOL *image, uint32_t *size_out)
{
    uint32_t option_bytes = image->LoadOptionsSize;
    const CHAR16 *options = static_cast<const CHAR16 *>(image->LoadOptions);

    if (option_bytes != 0 && options != nullptr)
        measure_tagged_data(options, option_bytes, MEASURE_LOAD_OPTIONS);

    int32_t count = count_cmdline_bytes(options, option_bytes);

    void *line = nullptr;
    if (boot_services()->AllocatePool(EfiLoaderData, static_cast<UINTN>(count) + 1, &line) !=
        EFI_SUCCESS)
        return nullptr;
    format_into(static_cast<char *>(line), static_cast<uint32_t>(count) + 1, "%.*ls", count,
                options);
    *size_out = static_cast<uint32_t>(count) + 1;
    return static_cast<char *>(line);
}

EFI_STATUS parse_boot_options(const char *line)
{
    if (line == nullptr)
        return EFI_SUCCESS;

    EFI_BOOT_SERVICES *bs = boot_services();
    size_t len = KOVRA_RT(strnlen)(line, OPTION_COPY_LIMIT);
    void *buffer = nullptr;
    EFI_STATUS status = bs->AllocatePool(EfiLoaderData, len + 1, &buffer);
    if (status != EFI_SUCCESS)
        return status;
    char *copy = static_cast<char *>(buffer);
    KOVRA_RT(memcpy)(copy, line, len);
    copy[len] = 0;

    char *text = skip_blanks(copy);
    while (*text) {
        char *param;
        char *value;
        text = split_next_param(text, &param, &value);
        if (same(param, "--")) {
            if (value == nullptr)
                break;
        } else if (same(param, "nokaslr")) {
            nokaslr_flag = 1;
        } else if (same(param, "quiet")) {
            log_threshold = LOG_THRESHOLD_QUIET;
        } else if (same(param, "noinitrd")) {
            skip_initrd = 1;
        } else if (same(param, "efi")) {
            if (value != nullptr)
                apply_efi_option(value);
        } else if (same(param, "video")) {
            if (value != nullptr && begins_with(value, "efifb:"))
                parse_display_request(value + 6);
        }
    }

    bs->FreePool(copy);
    return EFI_SUCCESS;
}

char *split_next_param(char *text, char **param_out, char **value_out)
{
    bool in_quotes = false;
    bool quoted_start = false;
    char *p = text;
    if (*p == '"') {
        ++p;
        in_quotes = true;
        quoted_start = true;
    }
    char *start = p;
    char *equals = nullptr;
    for (; *p; ++p) {
        if (!in_quotes && is_blank(*p))
            break;
        if (*p == '"')
            in_quotes = !in_quotes;
        else if (*p == '=' && equals == nullptr && p != start)
            equals = p;
    }
    char *end = p;

    *param_out = start;
    *value_out = nullptr;
    if (equals != nullptr) {
        *equals = 0;
        char *value = equals + 1;
        if (*value == '"') {
            ++value;
            if (end[-1] == '"')
                end[-1] = 0;
        }
        *value_out = value;
    }
    if (quoted_start && end > start && end[-1] == '"')
        end[-1] = 0;

    char *rest = end;
    if (*end) {
        *end = 0;
        rest = end + 1;
    }
    return skip_blanks(rest);
}

int list_has_word(const char *list, const char *word)
{
    uint32_t n = static_cast<uint32_t>(KOVRA_RT(strlen)(word));
    const char *item = list;
    for (;;) {
        if (KOVRA_RT(strncmp)(item, word, n) == 0 && (item[n] == ',' || item[n] == 0))
            return 1;
        while (*item && *item != ',')
            ++item;
        if (*item == 0)
            return 0;
        ++item;
    }
}

char *skip_blanks(const char *text)
{
    while (is_blank(*text))
        ++text;
    return const_cast<char *>(text);
}

extern "C" char *KOVRA_RT(strstr)(const char *haystack, const char *needle)
{
    size_t n = KOVRA_RT(strlen)(needle);
    if (n == 0)
        return const_cast<char *>(haystack);
    size_t h = KOVRA_RT(strlen)(haystack);
    for (size_t i = 0; i + n <= h; ++i) {
        if (KOVRA_RT(memcmp)(haystack + i, needle, n) == 0)
            return const_cast<char *>(haystack + i);
    }
    return nullptr;
}

extern "C" int KOVRA_RT(strncmp)(const char *a, const char *b, uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i) {
        uint8_t ca = static_cast<uint8_t>(a[i]);
        uint8_t cb = static_cast<uint8_t>(b[i]);
        if (ca != cb)
            return ca < cb ? -1 : 1;
        if (ca == 0)
            return 0;
    }
    return 0;
}

uint64_t parse_u64_base(const char *text, const char **end_out, int base)
{
    const char *p = text;
    bool hex_prefix = p[0] == '0' && (p[1] == 'x' || p[1] == 'X');
    if (base == 0) {
        if (hex_prefix && digit_value(static_cast<uint8_t>(p[2])) < 16) {
            base = 16;
            p += 2;
        } else if (p[0] == '0') {
            base = 8;
        } else {
            base = 10;
        }
    } else if (base == 16 && hex_prefix) {
        p += 2;
    }
    uint64_t value = 0;
    for (;;) {
        uint32_t d = digit_value(static_cast<uint8_t>(*p));
        if (d >= static_cast<uint32_t>(base))
            break;
        value = value * static_cast<uint32_t>(base) + d;
        ++p;
    }
    if (end_out != nullptr)
        *end_out = p;
    return value;
}

int32_t parse_s32_base(const char *text, const char **end_out, int base)
{
    bool negative = *text == '-';
    if (negative)
        ++text;
    uint32_t v = static_cast<uint32_t>(parse_u64_base(text, end_out, base));
    return static_cast<int32_t>(negative ? 0u - v : v);
}

int take_int_option(const char **cursor, int32_t *value_out)
{
    const char *p = *cursor;
    if (p == nullptr || *p == 0)
        return OPT_RESULT_NONE;
    bool negative = *p == '-';
    if (negative)
        ++p;
    const char *end;
    uint32_t v = static_cast<uint32_t>(parse_u64_base(p, &end, 0));
    if (value_out != nullptr)
        *value_out = static_cast<int32_t>(negative ? 0u - v : v);
    *cursor = end;
    if (end == p)
        return OPT_RESULT_NONE;
    if (*end == ',') {
        *cursor = end + 1;
        return OPT_RESULT_COMMA;
    }
    if (*end == '-')
        return OPT_RESULT_RANGE;
    return OPT_RESULT_END;
}

const char *take_int_list(const char *text, int32_t n, int32_t *ints)
{
    // Slots ints[1] .. ints[n - 1]; n <= 0 only counts.
    int32_t slots = n > 0 ? n - 1 : 0;
    int32_t count = 0;
    const char *p = text;
    for (;;) {
        if (n > 0 && count >= slots)
            break;
        int32_t value = 0;
        int r = take_int_option(&p, &value);
        if (r == OPT_RESULT_NONE)
            break;
        if (r == OPT_RESULT_RANGE) {
            ++p;  // the dash; the range end is read again as the next element
            int32_t last = parse_s32_base(p, nullptr, 0);
            if (last < value)
                break;
            int64_t span = static_cast<int64_t>(last) - value;
            if (n > 0) {
                // Values past the last slot are neither stored nor counted.
                for (int64_t k = 0; k < span && count < slots; ++k)
                    ints[++count] = static_cast<int32_t>(value + k);
            } else {
                int64_t total = count + span;
                count = total > INT32_MAX ? INT32_MAX : static_cast<int32_t>(total);
            }
            continue;
        }
        if (n > 0)
            ints[count + 1] = value;
        ++count;
        if (r == OPT_RESULT_END)
            break;
    }
    if (ints != nullptr)
        ints[0] = count;
    return p;
}

uint64_t parse_size_suffix(const char *text, const char **end_out)
{
    const char *p;
    uint64_t value = parse_u64_base(text, &p, 0);
    uint32_t shift = 0;
    switch (*p | 0x20) {
    case 'k': shift = 10; break;
    case 'm': shift = 20; break;
    case 'g': shift = 30; break;
    case 't': shift = 40; break;
    case 'p': shift = 50; break;
    case 'e': shift = 60; break;
    default: break;
    }
    if (shift != 0) {
        value <<= shift;
        ++p;
    }
    if (end_out != nullptr)
        *end_out = p;
    return value;
}

int soft_reserve_active() { return soft_reserve_off == 0 ? 1 : 0; }
