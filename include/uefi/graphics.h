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

// The 64-byte screen record handed to the kernel; bytes it does not name
// stay zero.
struct __attribute__((packed)) display_record {
    uint8_t zero0[15];
    uint8_t display_kind;
    uint8_t zero1[2];
    uint16_t width;
    uint16_t height;
    uint16_t bits_per_pixel;
    uint32_t base_low;
    uint32_t buffer_bytes;
    uint8_t zero2[4];
    uint16_t line_bytes;
    uint8_t red_size;
    uint8_t red_shift;
    uint8_t green_size;
    uint8_t green_shift;
    uint8_t blue_size;
    uint8_t blue_shift;
    uint8_t reserved_size;
    uint8_t reserved_shift;
    uint8_t zero3[4];
    uint16_t fixed_one;
    uint8_t zero4[2];
    uint32_t capabilities;
    uint32_t base_high;
    uint8_t zero5[2];
};
static_assert(sizeof(display_record) == 64);
static_assert(offsetof(display_record, display_kind) == 0x0f);
static_assert(offsetof(display_record, width) == 0x12);
static_assert(offsetof(display_record, base_low) == 0x18);
static_assert(offsetof(display_record, line_bytes) == 0x24);
static_assert(offsetof(display_record, reserved_shift) == 0x2d);
static_assert(offsetof(display_record, fixed_one) == 0x32);
static_assert(offsetof(display_record, capabilities) == 0x36);
static_assert(offsetof(display_record, base_high) == 0x3a);

constexpr uint8_t DISPLAY_KIND_FIRMWARE_FB = 0x70;
constexpr uint32_t DISPLAY_CAP_FILLED = 0x1;
constexpr uint32_t DISPLAY_CAP_BASE_HIGH = 0x2;
constexpr uint32_t MODE_LIST_WAIT_US = 10000000;

constexpr uint32_t DISPLAY_RECORD_BYTES = 64;

void parse_display_request(const char *text);
int begins_with(const char *s, const char *prefix);
uint8_t format_depth(uint32_t pixel_format, EFI_PIXEL_BITMASK masks);
void mask_position_size(uint32_t mask, uint8_t *shift_out, uint8_t *size_out);

// A zeroed record installed under KOVRA_DISPLAY_TABLE_GUID, or null.
display_record *alloc_display_record();
EFI_STATUS setup_display(display_record *record, const EFI_GUID *gop_guid, uint32_t handle_bytes);
// Removes the table and frees the record; nothing for null.
void free_display_record(display_record *record);

#pragma GCC visibility pop
