// Console output, log printer, formatter and keystroke wait of the UEFI stub.
// Every buffer is on the stack; the only data is the digit table in .rodata.

#include "uefi/console.h"

#include "runtime.h"
#include "uefi/globals.h"

namespace {

constexpr uint8_t FMT_ZERO_PAD = 0x01;
constexpr uint8_t FMT_SIGNED = 0x02;
constexpr uint8_t FMT_PLUS = 0x04;
constexpr uint8_t FMT_BLANK = 0x08;
constexpr uint8_t FMT_LEFT = 0x10;
constexpr uint8_t FMT_LOWER = 0x20;
constexpr uint8_t FMT_ALT = 0x40;
constexpr uint8_t FMT_WIDE = 0x80;

constexpr int32_t NO_PRECISION_TEXT = 0x7fffffff;
constexpr uint32_t CHUNK_FLUSH_UNITS = 125;
constexpr uint32_t OCTAL_DIGITS_MAX = 22;

const char hex_digits[17] = "0123456789ABCDEF";

enum class qualifier : uint8_t { none, hh, h, l, ll };

// Output position and bounds of one formatting run.
struct sink {
    char *buffer;
    uint32_t size;
    uint32_t pos;

    void byte(char c)
    {
        if (pos < size)
            buffer[pos] = c;
        ++pos;
    }
    void repeat(char c, int32_t n)
    {
        for (; n > 0; --n)
            byte(c);
    }
    // A character of n > 1 bytes is stored only with room for a NUL after it.
    void multibyte(const char *bytes, uint32_t n)
    {
        if (pos + n < size) {
            for (uint32_t i = 0; i < n; ++i)
                buffer[pos + i] = bytes[i];
        } else if (pos < size) {
            buffer[pos] = 0;
        }
        pos += n;
    }
};

bool is_high_surrogate(uint32_t u) { return u >= 0xd800 && u <= 0xdbff; }
bool is_low_surrogate(uint32_t u) { return u >= 0xdc00 && u <= 0xdfff; }

// Width or precision: digits, or '*' taking the next int argument, else 0.
int32_t read_format_count(const char **cursor, va_list *args)
{
    const char *p = *cursor;
    int32_t value = 0;
    if (*p == '*') {
        value = va_arg(*args, int);
        ++p;
    } else {
        while (*p >= '0' && *p <= '9') {
            value = static_cast<int32_t>(static_cast<uint32_t>(value) * 10u +
                                         static_cast<uint32_t>(*p - '0'));
            ++p;
        }
    }
    *cursor = p;
    return value;
}

// Writes value % 10000 as four digits into the four bytes before end and
// returns value / 10000.
uint32_t emit_digit_group(char *end, uint32_t value)
{
    uint32_t group = value % 10000u;
    for (int i = 1; i <= 4; ++i) {
        end[-i] = static_cast<char>('0' + group % 10u);
        group /= 10u;
    }
    return value / 10000u;
}

void emit_four_digits(char *end, uint32_t value) { emit_digit_group(end, value); }

// Decimal digits of a 64-bit value with 32-bit arithmetic only: the value's
// four 16-bit limbs are recombined in base 10000 (2^16 = 6*10^4 + 5536,
// 2^32 = 42*10^8 + 9496*10^4 + 7296, 2^48 = 281*10^12 + 4749*10^8 +
// 7671*10^4 + 656). Writes 20 digits before end.
void decimal_digits(char *end, uint64_t value)
{
    uint32_t d0 = static_cast<uint32_t>(value) & 0xffff;
    uint32_t d1 = static_cast<uint32_t>(value >> 16) & 0xffff;
    uint32_t d2 = static_cast<uint32_t>(value >> 32) & 0xffff;
    uint32_t d3 = static_cast<uint32_t>(value >> 48) & 0xffff;
    uint32_t carry = emit_digit_group(end, 656 * d3 + 7296 * d2 + 5536 * d1 + d0);
    carry = emit_digit_group(end - 4, 7671 * d3 + 9496 * d2 + 6 * d1 + carry);
    carry = emit_digit_group(end - 8, 4749 * d3 + 42 * d2 + carry);
    carry = emit_digit_group(end - 12, 281 * d3 + carry);
    emit_four_digits(end - 16, carry);
}

// Bytes of the UTF-16 text that fit in limit bytes (see wide_write). Reads
// no unit once the limit is reached, and looks past a high surrogate only
// when a pair could still fit, so a bounded source is never overrun.
uint32_t wide_measure(const CHAR16 *text, uint32_t limit)
{
    uint32_t total = 0;
    for (;;) {
        if (total >= limit)
            break;
        uint32_t u = *text;
        if (u == 0)
            break;
        uint32_t n;
        uint32_t units = 1;
        if (u < 0x80) {
            n = 1;
        } else if (u < 0x800) {
            n = 2;
        } else if (is_high_surrogate(u)) {
            if (limit - total <= 3)
                break;
            if (is_low_surrogate(text[1])) {
                n = 4;
                units = 2;
            } else {
                n = 3;
            }
        } else {
            n = 3;
        }
        if (n > limit - total)
            break;
        total += n;
        text += units;
    }
    return total;
}

// Writes the characters of the first bytes bytes of the UTF-16 text as
// UTF-8; unpaired surrogates become U+FFFD.
void wide_write(sink &out, const CHAR16 *text, uint32_t bytes)
{
    uint32_t done = 0;
    while (done < bytes) {
        uint32_t u = *text++;
        char b[4];
        uint32_t n;
        if (u < 0x80) {
            out.byte(static_cast<char>(u));
            ++done;
            continue;
        }
        if (u < 0x800) {
            b[0] = static_cast<char>(0xc0 | (u >> 6));
            b[1] = static_cast<char>(0x80 | (u & 0x3f));
            n = 2;
        } else if (is_high_surrogate(u) && bytes - done >= 4 && is_low_surrogate(*text)) {
            uint32_t cp = 0x10000 + ((u - 0xd800) << 10) + (*text++ - 0xdc00);
            b[0] = static_cast<char>(0xf0 | (cp >> 18));
            b[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
            b[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
            b[3] = static_cast<char>(0x80 | (cp & 0x3f));
            n = 4;
        } else {
            if (is_high_surrogate(u) || is_low_surrogate(u))
                u = 0xfffd;
            b[0] = static_cast<char>(0xe0 | (u >> 12));
            b[1] = static_cast<char>(0x80 | ((u >> 6) & 0x3f));
            b[2] = static_cast<char>(0x80 | (u & 0x3f));
            n = 3;
        }
        out.multibyte(b, n);
        done += n;
    }
}

// Writes a character or string field: padding, then content.
struct text_field {
    const char *bytes = nullptr;   // plain bytes, or
    const CHAR16 *wide = nullptr;  // UTF-16 (FMT_WIDE)
    uint32_t length = 0;           // content bytes
};

void emit_text(sink &out, const text_field &f, uint8_t flags, int32_t width)
{
    int32_t pad = width - static_cast<int32_t>(f.length);
    if (!(flags & FMT_LEFT))
        out.repeat(' ', pad);
    if (flags & FMT_WIDE) {
        wide_write(out, f.wide, f.length);
    } else {
        for (uint32_t i = 0; i < f.length; ++i)
            out.byte(f.bytes[i]);
    }
    if (flags & FMT_LEFT)
        out.repeat(' ', pad);
}

const char null_text[] = "(null)";

}  // namespace

int format_into_va(char *buffer, uint32_t size, const char *format, va_list args_in)
{
    va_list args;
    va_copy(args, args_in);
    sink out{buffer, size, 0};
    const char *p = format;

    while (*p) {
        if (*p != '%') {
            out.byte(*p++);
            continue;
        }
        if (p[1] == '%') {
            out.byte('%');
            p += 2;
            continue;
        }
        ++p;

        uint8_t flags = 0;
        for (;; ++p) {
            if (*p == '-')
                flags |= FMT_LEFT;
            else if (*p == '+')
                flags |= FMT_PLUS;
            else if (*p == ' ')
                flags |= FMT_BLANK;
            else if (*p == '#')
                flags |= FMT_ALT;
            else if (*p == '0')
                flags |= FMT_ZERO_PAD;
            else
                break;
        }

        int32_t width = read_format_count(&p, &args);
        if (width < 0) {
            flags |= FMT_LEFT;
            width = width == INT32_MIN ? INT32_MAX : -width;
        }
        int32_t precision = -1;
        if (*p == '.') {
            ++p;
            precision = read_format_count(&p, &args);
            if (precision < 0)
                precision = -1;
        }
        if ((flags & FMT_LEFT) || precision >= 0)
            flags &= static_cast<uint8_t>(~FMT_ZERO_PAD);

        qualifier qual = qualifier::none;
        if (*p == 'h') {
            qual = qualifier::h;
            if (*++p == 'h') {
                qual = qualifier::hh;
                ++p;
            }
        } else if (*p == 'l') {
            qual = qualifier::l;
            if (*++p == 'l') {
                qual = qualifier::ll;
                ++p;
            }
        }

        char conv = *p;
        uint32_t base = 10;
        switch (conv) {
        case 'c':
        case 's': {
            flags &= FMT_LEFT;
            text_field f;
            char one;
            CHAR16 unit[2];
            if (conv == 'c' && qual == qualifier::l) {
                unit[0] = static_cast<CHAR16>(va_arg(args, int) & 0xffff);
                unit[1] = 0;
                flags |= FMT_WIDE;
                f.wide = unit;
                f.length = wide_measure(unit, precision < 0 ? NO_PRECISION_TEXT : precision);
            } else if (conv == 'c') {
                one = static_cast<char>(va_arg(args, int));
                f.bytes = &one;
                f.length = 1;
            } else {
                uint32_t limit = precision < 0 ? NO_PRECISION_TEXT : precision;
                const void *arg = va_arg(args, const void *);
                if (arg == nullptr) {
                    f.bytes = null_text;
                    f.length = limit >= 6 ? 6 : 0;
                } else if (qual == qualifier::l) {
                    flags |= FMT_WIDE;
                    f.wide = static_cast<const CHAR16 *>(arg);
                    f.length = wide_measure(f.wide, limit);
                } else {
                    f.bytes = static_cast<const char *>(arg);
                    f.length = static_cast<uint32_t>(KOVRA_RT(strnlen)(f.bytes, limit));
                }
            }
            emit_text(out, f, flags, width);
            ++p;
            continue;
        }
        case 'd':
        case 'i':
            flags |= FMT_SIGNED;
            flags &= static_cast<uint8_t>(~FMT_ALT);
            break;
        case 'u':
            flags &= static_cast<uint8_t>(~FMT_ALT);
            break;
        case 'o':
            base = 8;
            break;
        case 'x':
            flags |= FMT_LOWER;
            base = 16;
            break;
        case 'X':
            base = 16;
            break;
        case 'p':
            flags |= FMT_LOWER;
            base = 16;
            if (precision < 0)
                precision = 8;
            break;
        default:
            // Unknown conversion (or the format's end): stop here.
            goto done;
        }

        {
            uint64_t value;
            char sign = 0;
            if (conv == 'p') {
                value = va_arg(args, uint32_t);
            } else if (flags & FMT_SIGNED) {
                int64_t v;
                switch (qual) {
                case qualifier::hh: v = static_cast<int8_t>(va_arg(args, int)); break;
                case qualifier::h: v = static_cast<int16_t>(va_arg(args, int)); break;
                case qualifier::ll: v = va_arg(args, int64_t); break;
                default: v = static_cast<int32_t>(va_arg(args, int32_t)); break;
                }
                if (v < 0) {
                    value = 0 - static_cast<uint64_t>(v);
                    sign = '-';
                } else {
                    value = static_cast<uint64_t>(v);
                    if (flags & FMT_PLUS)
                        sign = '+';
                    else if (flags & FMT_BLANK)
                        sign = ' ';
                }
            } else {
                switch (qual) {
                case qualifier::hh: value = static_cast<uint8_t>(va_arg(args, int)); break;
                case qualifier::h: value = static_cast<uint16_t>(va_arg(args, int)); break;
                case qualifier::ll: value = va_arg(args, uint64_t); break;
                default: value = va_arg(args, uint32_t); break;
                }
            }
            if (sign)
                --width;

            char area[OCTAL_DIGITS_MAX];
            char *end = area + sizeof area;
            char *digits = end;
            if (value != 0) {
                if (base == 10) {
                    decimal_digits(end, value);
                    digits = end - 20;
                    while (*digits == '0')
                        ++digits;
                } else {
                    uint32_t shift = base == 8 ? 3 : 4;
                    uint32_t mask = base - 1;
                    uint8_t lower = (flags & FMT_LOWER) ? 0x20 : 0;
                    for (uint64_t v = value; v != 0; v >>= shift)
                        *--digits = static_cast<char>(hex_digits[v & mask] | lower);
                }
            }
            int32_t ndigits = static_cast<int32_t>(end - digits);

            if (precision < 0)
                precision = 1;
            if (precision < ndigits)
                precision = ndigits;

            const char *prefix = nullptr;
            if (flags & FMT_ALT) {
                if (base == 8) {
                    if (ndigits == precision)
                        ++precision;
                } else if (precision > 0) {
                    prefix = (flags & FMT_LOWER) ? "0x" : "0X";
                    width -= 2;
                }
            }
            if ((flags & FMT_ZERO_PAD) && precision < width)
                precision = width;

            int32_t pad = width - precision;
            if (!(flags & FMT_LEFT))
                out.repeat(' ', pad);
            if (sign)
                out.byte(sign);
            if (prefix) {
                out.byte(prefix[0]);
                out.byte(prefix[1]);
            }
            out.repeat('0', precision - ndigits);
            for (char *d = digits; d < end; ++d)
                out.byte(*d);
            if (flags & FMT_LEFT)
                out.repeat(' ', pad);
        }
        ++p;
    }

done:
    va_end(args);
    if (size != 0)
        buffer[out.pos < size - 1 ? out.pos : size - 1] = 0;
    return static_cast<int>(out.pos);
}

int format_into(char *buffer, uint32_t size, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int n = format_into_va(buffer, size, format, args);
    va_end(args);
    return n;
}

EFI_STATUS console_put_ucs2(const CHAR16 *text)
{
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *out = firmware_systab->ConOut;
    if (out == nullptr)
        return EFI_UNSUPPORTED;
    return out->OutputString(out, text);
}

void console_put_utf8(const char *text)
{
    const uint8_t *p = reinterpret_cast<const uint8_t *>(text);
    if (*p == 0)
        return;
    CHAR16 chunk[CONSOLE_CHUNK_UNITS];
    uint32_t n = 0;
    while (*p) {
        uint32_t b = *p;
        if (b == '\n')
            chunk[n++] = u'\r';

        uint32_t lead = 0;
        while (lead < 8 && (b & (0x80u >> lead)))
            ++lead;
        uint32_t cp = b;
        uint32_t len = 1;
        if (lead >= 2 && lead <= 4) {
            uint32_t v = b & (0x7fu >> lead);
            uint32_t i = 1;
            // A NUL is no continuation byte, so this stops at the terminator.
            for (; i < lead && (p[i] & 0xc0) == 0x80; ++i)
                v = (v << 6) | (p[i] & 0x3f);
            uint32_t shortest = v < 0x80 ? 1 : v < 0x800 ? 2 : v < 0x10000 ? 3 : 4;
            if (i == lead && v < 0x110000 && !(v >= 0xd800 && v <= 0xdfff) && shortest == lead) {
                cp = v;
                len = lead;
            }
        }
        if (cp >= 0x10000) {
            chunk[n++] = static_cast<CHAR16>(0xd7c0 + (cp >> 10));
            chunk[n++] = static_cast<CHAR16>(0xdc00 + (cp & 0x3ff));
        } else {
            chunk[n++] = static_cast<CHAR16>(cp);
        }
        p += len;

        if (n > CHUNK_FLUSH_UNITS || *p == 0) {
            chunk[n] = 0;
            console_put_ucs2(chunk);
            n = 0;
        }
    }
}

int stub_printf(const char *format, ...)
{
    int level = -1;
    bool marker = false;
    if (format[0] == '\001') {
        char c = format[1];
        if (c >= '0' && c <= '7') {
            level = c - '0';
            marker = true;
        } else if (c == 'c') {
            marker = true;
        }
    }
    if (level >= 0 && log_threshold <= level)
        return 0;
    if (level >= 0)
        console_put_utf8("EFI stub: ");
    if (marker)
        format += 2;

    char line[LOG_LINE_BYTES];
    va_list args;
    va_start(args, format);
    int len = format_into_va(line, sizeof line, format, args);
    va_end(args);

    console_put_utf8(line);
    if (len <= static_cast<int>(LOG_LINE_BYTES - 1))
        return len;
    console_put_utf8("[Message truncated]\n");
    return -1;
}

EFI_STATUS await_keystroke(uint32_t timeout_us, EFI_INPUT_KEY *key)
{
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL *in = firmware_systab->ConIn;
    if (in == nullptr)
        return EFI_UNSUPPORTED;
    EFI_BOOT_SERVICES *bs = firmware_systab->BootServices;

    EFI_EVENT timer;
    EFI_STATUS status = bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer);
    if (status != EFI_SUCCESS)
        return status;

    // Trigger time in 100 ns units.
    status = bs->SetTimer(timer, TimerRelative, static_cast<uint64_t>(timeout_us) * 10);
    if (status == EFI_SUCCESS) {
        EFI_EVENT events[2] = {in->WaitForKey, timer};
        UINTN index = 0;
        status = bs->WaitForEvent(2, events, &index);
        if (status == EFI_SUCCESS) {
            if (index == 1)
                status = EFI_TIMEOUT;
            else
                status = in->ReadKeyStroke(in, key);
        }
    }
    bs->CloseEvent(timer);
    return status;
}
