// The "video=efifb:" request, the graphics mode and the screen record.
#pragma once

#include "efi.h"

#pragma GCC visibility push(hidden)

constexpr uint32_t DISPLAY_REQ_NONE = 0;
constexpr uint32_t DISPLAY_REQ_MODE = 1;
constexpr uint32_t DISPLAY_REQ_RESOLUTION = 2;
constexpr uint32_t DISPLAY_REQ_AUTO = 3;
constexpr uint32_t DISPLAY_REQ_LIST = 4;
constexpr int32_t DISPLAY_FORMAT_ANY = -1;

struct display_request_t {
    uint32_t kind;
    uint32_t mode_or_width;
    uint32_t height;
    int32_t pixel_format;
    uint8_t depth;
};
extern display_request_t display_request;

// The 64-byte screen record handed to the kernel (fields: see graphics.cpp).
struct display_record {
    uint8_t bytes[64];
};
static_assert(sizeof(display_record) == 64);

constexpr uint32_t DISPLAY_RECORD_BYTES = 64;

void parse_display_request(const char *text);
int begins_with(const char *s, const char *prefix);

// A zeroed record installed under KOVRA_DISPLAY_TABLE_GUID, or null.
display_record *alloc_display_record();
EFI_STATUS setup_display(display_record *record, const EFI_GUID *gop_guid, uint32_t handle_bytes);
// Removes the table and frees the record; nothing for null.
void free_display_record(display_record *record);

#pragma GCC visibility pop
