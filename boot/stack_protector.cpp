// Stack protection of the linked device-tree library. The library reads the
// guard word through its global-offset-table slot, which the start-up points
// at this word before the first library call.
#include "boot.h"

#if !defined(KOVRA_HOST)

extern "C" KOVRA_GOT_VISIBLE uintptr_t __stack_chk_guard;
// Fixed: nothing on this road can supply a random value this early. It holds
// NUL, LF and 0xFF so that string copies stop at it.
uintptr_t __stack_chk_guard = 0x000aff0d;

extern "C" [[noreturn]] void __stack_chk_fail(void) {
    halt_with_message("stack protector: corrupted stack");
}

#endif
