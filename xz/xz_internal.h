// Records and routines shared by the layers of the .xz decoder: container,
// branch stage, LZMA2 chunk decoder and the LZMA symbol loop.
#pragma once

#include "runtime.h"
#include "xz_unpack.h"

// Checks of the input-margin reasoning; compiled into host builds only.
#if defined(KOVRA_HOST)
#define XZ_ASSERT(cond)                    \
  do {                                     \
    if (!(cond)) __builtin_trap();         \
  } while (0)
#else
#define XZ_ASSERT(cond) \
  do {                  \
  } while (0)
#endif

#pragma GCC visibility push(hidden)

// Forms for the image's cores: without unaligned access (the target library
// is built with -mno-unaligned-access, since the decoder may run with the
// MMU off), word accesses must be aligned; on these in-order cores the
// instruction count decides, so loops keep one dependency chain where
// out-of-order hosts are given several, and bits are decoded as selects
// (conditional execution). KOVRA_XZ_TARGET_FORMS selects them on the host,
// for its tests.
#if defined(KOVRA_XZ_TARGET_FORMS) || (defined(__arm__) && !defined(__ARM_FEATURE_UNALIGNED))
#define XZ_TARGET_FORMS 1
#else
#define XZ_TARGET_FORMS 0
#endif

// On the target, a routine whose branches are kept rather than turned into
// conditionally executed instructions, which cost one each even when
// skipped (GCC only).
#if XZ_TARGET_FORMS && !defined(__clang__)
#define XZ_PREFER_BRANCHES __attribute__((optimize("no-if-conversion2")))
#else
#define XZ_PREFER_BRANCHES
#endif

inline constexpr uint32_t XZD_MODE_ONE_SHOT = 0;

inline constexpr addr_t XZ_HEADER_BUFFER_SIZE = 1024;
inline constexpr addr_t XZ_STREAM_HEADER_SIZE = 12;
inline constexpr addr_t BRANCH_STAGE_BUFFER_SIZE = 16;
inline constexpr uint32_t BRANCH_FILTER_ARM = 0x07;
inline constexpr uint8_t FILTER_ID_LZMA2 = 0x21;
inline constexpr uint8_t LZMA2_PROPS_SIZE = 0x01;
inline constexpr uint32_t LZMA2_DICT_BYTE_MAX = 39;

// The symbol loop starts a symbol only while at least this many input bytes
// lie at or after its read position: one symbol and the normalisation after
// the loop read at most this many (see lzma_decode_symbols).
inline constexpr addr_t LZMA2_INPUT_MARGIN = 21;
// The end of the input is decoded from this buffer: at most two margins of
// packed bytes, followed by room for one margin of over-read.
inline constexpr addr_t LZMA2_BUFFER_SIZE = 3 * LZMA2_INPUT_MARGIN;
inline constexpr addr_t LZMA2_STASH_INTAKE = 2 * LZMA2_INPUT_MARGIN;

// ------------------------------------------------------------------ LZMA

// Probability groups of lzma_prob_model, as offsets into one array.
inline constexpr uint32_t LZMA_STATES = 12;
inline constexpr uint32_t LZMA_POS_STATES_MAX = 16;
inline constexpr uint32_t LZMA_LEN_LOW_BITS = 3;
inline constexpr uint32_t LZMA_LEN_HIGH_BITS = 8;
inline constexpr uint32_t LZMA_LEN_CHOICE = 0;
inline constexpr uint32_t LZMA_LEN_CHOICE2 = 1;
inline constexpr uint32_t LZMA_LEN_LOW = 2;
inline constexpr uint32_t LZMA_LEN_MID = LZMA_LEN_LOW + (LZMA_POS_STATES_MAX << LZMA_LEN_LOW_BITS);
inline constexpr uint32_t LZMA_LEN_HIGH = LZMA_LEN_MID + (LZMA_POS_STATES_MAX << LZMA_LEN_LOW_BITS);
inline constexpr uint32_t LZMA_LEN_MODEL_SIZE = LZMA_LEN_HIGH + (1u << LZMA_LEN_HIGH_BITS);

inline constexpr uint32_t LZMA_PROB_IS_MATCH = 0;
inline constexpr uint32_t LZMA_PROB_IS_REP = LZMA_PROB_IS_MATCH + LZMA_STATES * LZMA_POS_STATES_MAX;
inline constexpr uint32_t LZMA_PROB_IS_REP0 = LZMA_PROB_IS_REP + LZMA_STATES;
inline constexpr uint32_t LZMA_PROB_IS_REP1 = LZMA_PROB_IS_REP0 + LZMA_STATES;
inline constexpr uint32_t LZMA_PROB_IS_REP2 = LZMA_PROB_IS_REP1 + LZMA_STATES;
inline constexpr uint32_t LZMA_PROB_IS_REP0_LONG = LZMA_PROB_IS_REP2 + LZMA_STATES;
inline constexpr uint32_t LZMA_PROB_DIST_SLOT =
    LZMA_PROB_IS_REP0_LONG + LZMA_STATES * LZMA_POS_STATES_MAX;
inline constexpr uint32_t LZMA_PROB_DIST_SPECIAL = LZMA_PROB_DIST_SLOT + 4 * 64;
inline constexpr uint32_t LZMA_PROB_ALIGN = LZMA_PROB_DIST_SPECIAL + 114;
inline constexpr uint32_t LZMA_PROB_MATCH_LEN = LZMA_PROB_ALIGN + 16;
inline constexpr uint32_t LZMA_PROB_REP_LEN = LZMA_PROB_MATCH_LEN + LZMA_LEN_MODEL_SIZE;
inline constexpr uint32_t LZMA_PROB_LITERAL = LZMA_PROB_REP_LEN + LZMA_LEN_MODEL_SIZE;
inline constexpr uint32_t LZMA_LITERAL_CODER_SIZE = 0x300;
inline constexpr uint32_t LZMA_PROB_COUNT = LZMA_PROB_LITERAL + 16 * LZMA_LITERAL_CODER_SIZE;
static_assert(LZMA_PROB_COUNT == 14134);

inline constexpr uint32_t LZMA_PROB_INIT = 1024;

struct lzma_prob_model {
  uint16_t probs[LZMA_PROB_COUNT];
};

struct range_coder_state {
  uint32_t range;
  uint32_t code;
  uint32_t init_left;    // init bytes of the current chunk still to read
  const uint8_t *src;    // the span's input or the stash
  addr_t src_pos;
  addr_t src_limit;      // no new symbol starts once src_pos exceeds this
};

// In one-shot decoding the window is the output buffer from the position of
// the last window reset on; it never wraps and filled equals pos.
struct lz_window {
  uint8_t *base;
  addr_t flushed;
  addr_t pos;
  addr_t filled;
  addr_t limit;
  addr_t end;
  uint32_t declared_size;
  uint32_t size_limit;   // window-allocating modes only
  uint32_t allocated;    // window-allocating modes only
  uint32_t mode;
};

enum lzma2_chunk_state : uint32_t {
  L2_AT_CONTROL = 0,
  L2_AT_UNPACKED_HI = 1,
  L2_AT_UNPACKED_LO = 2,
  L2_AT_PACKED_HI = 3,
  L2_AT_PACKED_LO = 4,
  L2_AT_PROPS = 5,
  L2_AT_RANGE_INIT = 6,
  L2_IN_LZMA = 7,
  L2_IN_STORED = 8,
};

struct lzma2_chunk_decoder {
  range_coder_state rc;
  lz_window window;
  uint32_t chunk_state;
  uint32_t state_after_sizes;
  uint32_t unpacked_left;
  uint32_t packed_left;
  uint8_t window_reset_pending;
  uint8_t props_pending;
  uint32_t rep0, rep1, rep2, rep3;
  uint32_t lzma_state;
  uint32_t pending_len;
  uint32_t lc;
  uint32_t lp_mask;
  uint32_t pb_mask;
  lzma_prob_model probs;
  uint32_t stash_used;
  uint8_t stash[LZMA2_BUFFER_SIZE];
};

bool lzma2_block_reset(lzma2_chunk_decoder *dec, uint32_t dictionary_byte);
xz_status lzma2_decode_chunks(lzma2_chunk_decoder *dec, xz_io_span *span);
bool lzma_decode_symbols(lzma2_chunk_decoder *dec);

// ---------------------------------------------------------- branch stage

struct arm_branch_stage {
  uint32_t filter_id;
  uint32_t last_status;
  uint8_t one_shot;
  uint32_t position;
  struct {
    uint8_t *output;
    addr_t output_pos;
    addr_t output_size;
  } saved_output;
  uint32_t converted;
  uint32_t buffered;
  uint8_t buffer[BRANCH_STAGE_BUFFER_SIZE];
};

inline constexpr uint32_t ARM_BL_ALWAYS = 0xEB;
inline constexpr uint32_t ARM_PC_OFFSET = 8;

// One instruction word whose top byte is ARM_BL_ALWAYS, at block offset
// `at` (position base included): the absolute word target back to the
// relative offset. Only the low 24 bits of the shifted difference are kept,
// so the opcode byte above the offset does not disturb them.
inline uint32_t arm_branch_decode_word(uint32_t word, uint32_t at)
{
  const uint32_t t = ((word << 2) - (at + ARM_PC_OFFSET)) >> 2;
  return (t & 0x00FFFFFF) | ARM_BL_ALWAYS << 24;
}

void branch_stage_reset(arm_branch_stage *stage);
// With crc, also adds the bytes the run produced to *crc (CRC-32, as
// crc32_update), after converting them where the run converts.
xz_status branch_stage_run(arm_branch_stage *stage, lzma2_chunk_decoder *lzma2, xz_io_span *span,
                           uint32_t *crc = nullptr);
addr_t arm_branch_decode(const arm_branch_stage *stage, uint8_t *bytes, addr_t size);
// arm_branch_decode with the position base given.
addr_t arm_branch_decode_at(uint8_t *bytes, addr_t size, uint32_t position);
// arm_branch_decode(stage, bytes, size), then crc32_update(crc, bytes,
// size), in one sweep over the bytes; returns the CRC.
uint32_t crc32_update_arm_branch(uint32_t crc, uint8_t *bytes, addr_t size, uint32_t position);

// ------------------------------------------------------------- container

enum xz_container_state : uint32_t {
  XZD_AT_STREAM_HEADER = 0,
  XZD_AT_BLOCK_START = 1,
  XZD_IN_BLOCK_HEADER = 2,
  XZD_IN_BLOCK_DATA = 3,
  XZD_IN_BLOCK_PADDING = 4,
  XZD_IN_BLOCK_CHECK = 5,
  XZD_IN_INDEX = 6,
  XZD_IN_INDEX_PADDING = 7,
  XZD_IN_INDEX_CHECK = 8,
  XZD_IN_STREAM_FOOTER = 9,
};

enum xz_index_field : uint32_t {
  IDX_AT_COUNT = 0,
  IDX_AT_UNPADDED = 1,
  IDX_AT_UNCOMPRESSED = 2,
};

// Summary of a block list, hashed and compared as its 24-byte image.
struct xz_record_hash {
  uint64_t unpadded_sum;
  uint64_t uncompressed_sum;
  uint32_t crc;
  uint32_t zero;
};

struct xz_container_decoder {
  uint32_t state;
  uint32_t bit_pos;
  uint64_t varint_value;
  addr_t input_mark;
  addr_t output_mark;
  uint32_t running_crc;
  uint32_t check_type;
  uint64_t declared_compressed;
  uint64_t declared_uncompressed;
  uint32_t header_size;
  uint64_t block_compressed;
  uint64_t block_uncompressed;
  uint64_t block_count;
  xz_record_hash block_hash;
  uint32_t index_field;
  uint64_t index_size;
  uint64_t index_count;
  xz_record_hash index_hash;
  uint32_t header_fill_pos;
  uint32_t header_fill_size;
  uint8_t header_bytes[XZ_HEADER_BUFFER_SIZE];
  lzma2_chunk_decoder *lzma2;
  arm_branch_stage *branch;
  bool branch_active;
};

xz_container_decoder *xz_decoder_create(void);
void xz_decoder_reset(xz_container_decoder *decoder);
xz_status xz_decoder_step(xz_container_decoder *decoder, xz_io_span *span);

#pragma GCC visibility pop
