// The kernel command line from the load options, the stub's own options, and
// the small text and number routines the option parsers share.
#pragma once

#include "boot_types.h"
#include "efi.h"

#pragma GCC visibility push(hidden)

constexpr uint32_t CMDLINE_LIMIT = 1024;
constexpr uint32_t OPTION_COPY_LIMIT = 1023;

constexpr int OPT_RESULT_NONE = 0;
constexpr int OPT_RESULT_END = 1;
constexpr int OPT_RESULT_COMMA = 2;
constexpr int OPT_RESULT_RANGE = 3;

// The load options as a NUL-terminated UTF-8 line in EfiLoaderData pool
// (below CMDLINE_LIMIT bytes; *size_out = length + 1), or null without pool.
char *convert_load_options(EFI_LOADED_IMAGE_PROTOCOL *image, uint32_t *size_out);
// Applies the options the stub obeys; 0 or the failed AllocatePool's status.
EFI_STATUS parse_boot_options(const char *line);

// Splits off the parameter at text (name or name=value, quotes grouping
// blanks) in place; returns the text after it and its blanks.
char *split_next_param(char *text, char **param_out, char **value_out);
int list_has_word(const char *list, const char *word);
char *skip_blanks(const char *text);

uint64_t parse_u64_base(const char *text, const char **end_out, int base);
int32_t parse_s32_base(const char *text, const char **end_out, int base);
int take_int_option(const char **cursor, int32_t *value_out);
const char *take_int_list(const char *text, int32_t n, int32_t *ints);
uint64_t parse_size_suffix(const char *text, const char **end_out);
int soft_reserve_active();

#pragma GCC visibility pop

// C library names: prefixed on the host, where the C library owns them.
extern "C" {
__attribute__((visibility("hidden"))) char *KOVRA_RT(strstr)(const char *haystack, const char *needle);
__attribute__((visibility("hidden"))) int KOVRA_RT(strncmp)(const char *a, const char *b, uint32_t n);
}
