// Firmware console output, the levelled log printer, the bounded formatter
// and the keystroke wait of the UEFI stub. Nothing here allocates memory.
#pragma once

#include <stdarg.h>

#include "efi.h"

// Level markers: the byte 0x01 and a level digit, at the start of a message.
#define STUB_ERR "\001" "3"
#define STUB_WARN "\001" "4"
#define STUB_INFO "\001" "6"
#define STUB_DEBUG "\001" "7"
#define STUB_CONT "\001" "c"

#pragma GCC visibility push(hidden)

constexpr uint32_t LOG_LINE_BYTES = 256;
constexpr uint32_t CONSOLE_CHUNK_UNITS = 130;

// Prints a message whose level is below log_threshold (or that has none),
// levelled ones after "EFI stub: ". Returns 0 when suppressed, the formatted
// length (0-255), or -1 when the line was cut and "[Message truncated]\n"
// followed it.
int stub_printf(const char *format, ...);

// Conversions c d i o p s u x X with flags "-+ #0", width, precision ('*'
// too) and the qualifiers hh h l ll ("l" is 32 bits); %ls and %lc take
// UTF-16 and write UTF-8. Stores at most size bytes, NUL-terminated when size
// is not 0, and returns the length the whole output has.
int format_into(char *buffer, uint32_t size, const char *format, ...);
int format_into_va(char *buffer, uint32_t size, const char *format, va_list args);

// UTF-8 to UCS-2 (surrogate pairs above U+FFFF, LF sent as CR LF), written
// in chunks through ConOut.
void console_put_utf8(const char *text);
EFI_STATUS console_put_ucs2(const CHAR16 *text);

// Waits for one key on ConIn, at most timeout_us microseconds: 0 with the
// key, EFI_TIMEOUT, or the failing service's status.
EFI_STATUS await_keystroke(uint32_t timeout_us, EFI_INPUT_KEY *key);

#pragma GCC visibility pop
