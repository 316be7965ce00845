// Stand-in until the variables are read: the state is unknown, which the
// hand-over treats like Secure Boot on (no "dtb=" file replaces the tree).

#include "uefi/secure_boot.h"

int query_secure_boot() { return SECBOOT_UNKNOWN; }
