// The fatal stop of the start-up and the decoder, and the routines that the
// compiler's support code and linked libraries call when they cannot go on.
#include "boot.h"

// No character output exists on this road: the text is walked and dropped.
extern "C" void boot_putstr(const char *text) {
    for (const char *p = text; *p != '\0'; ++p)
        asm volatile("" : : "r"(*p));
}

namespace {

[[noreturn]] void spin_forever() {
#if defined(KOVRA_TARGET)
    asm volatile("1: b 1b");
    __builtin_unreachable();
#else
    for (;;)
        asm volatile("");
#endif
}

}  // namespace

// The host build lets a test put its own halt in place of this one.
#if defined(KOVRA_HOST)
#define HOST_REPLACEABLE __attribute__((weak))
#else
#define HOST_REPLACEABLE
#endif

// Interrupts and caches are left as they are.
extern "C" HOST_REPLACEABLE void halt_with_message(const char *message) {
    boot_putstr("\n\n");
    boot_putstr(message);
    boot_putstr("\n\n -- System halted");
    spin_forever();
}

extern "C" void report_division_by_zero(void) {
    halt_with_message("Attempting division by 0!");
}

extern "C" void report_buffer_overflow(const char *) {
    halt_with_message("detected buffer overflow");
}

#if !defined(KOVRA_HOST)
// The compiler's division routines call these on a zero divisor.
extern "C" [[noreturn]] int __aeabi_idiv0(int) {
    report_division_by_zero();
}

extern "C" [[noreturn]] long long __aeabi_ldiv0(long long) {
    report_division_by_zero();
}
#endif
