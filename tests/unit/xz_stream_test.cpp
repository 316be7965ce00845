// boot_unpack_xz over whole .xz streams: the carried kind from real
// encoders, the container variants the decoder takes, and every refused or
// damaged kind with the exact message it must give.

#include "../xz/xz_test_support.h"

#include <string>

using namespace xztest;

namespace {

// One row of the tables below. The fields are bare pointers to string literals, which live for the
// whole program, so rows can be copied freely into the test parameters.
struct Case {
  const char *name;
  const char *spec;     // generator spec (tests/xz/xzgen.py)
  const char *message;  // nullptr: must decode to the described bytes
};

// GoogleTest puts this name at the end of the test's full name, as in
// Encoded/StreamCase.GivesItsResult/xz_one_byte. It accepts only letters, digits and underscores
// there, and a name may occur once per instantiation, so every new row must keep to that.
std::string case_name(const testing::TestParamInfo<Case> &info) { return info.param.name; }

// Holds no state of its own: both tables, encoder output and hand-described containers, are
// instantiated on this one fixture and run through the single body below.
class StreamCase : public testing::TestWithParam<Case> {};

// Turns the row's spec into a stream and checks its outcome against the row's message, where a
// null message stands for success.
TEST_P(StreamCase, GivesItsResult) {
  const Case &c = GetParam();
  std::string spec = c.spec;
  // Inserts the key right behind the opening brace, so {"blocks":[]} becomes
  // {"verify":true,"blocks":[]}. A spec must therefore start with the brace itself, without
  // leading space, and hold at least one member, or the inserted comma would make invalid JSON.
  // Rows that expect a failure go without the key, since their streams are damaged or outside the
  // subset on purpose.
  if (!c.message) spec.insert(1, R"("verify":true,)");
  expect_stream_result(generate(spec), c.message);
}

// ------------------------------------------------------------- encoders

// The carried kind as the xz tool writes it: CRC-32 check, ARM + LZMA2, one
// block, the size word behind the stream. Several windows and literal or
// position settings.
#define XZ_CARRIED(opts, data) \
  R"({"encoder":"xz","size_word":true,"data":)" data \
  R"(,"xz_args":["--format=xz","--check=crc32","--arm","--lzma2=)" opts R"("]})"
// These data descriptions are macros because the specs are built by joining adjacent string
// literals at compile time, which a const char * could not take part in. The fixed seed gives
// every row that uses one the same description of its input.
#define A32_200K R"({"kind":"arm","size":200000,"seed":11})"
#define A32_1M R"({"kind":"arm","size":1000000,"seed":12})"
// 3000000 bytes exceed the 2097152 that one LZMA chunk can unpack to, so at least two chunks are
// needed.
#define TEXT_3M R"({"kind":"text","size":3000000,"seed":13})"

// The dictionaries run from 4 KiB, far below the 200000-byte input, to 32 MiB, far above it. A
// block size of 30000 gives seven blocks, the last of 20000 bytes. The block list gives blocks of
// 1, 2, 3 and 40000 bytes and, through its final 0, one with the remaining 159994, so the later
// blocks start at output offsets 1, 3, 6 and 40006. The refused rows are well-formed files with a
// setting the decoder does not take, hence kUnsupported; the .lzma format lacks the .xz magic
// altogether, hence kNotXz.
const Case kEncoded[] = {
    {"xz_preset6_dict8MiB", XZ_CARRIED("preset=6,dict=8MiB", A32_1M), nullptr},
    {"xz_dict4KiB", XZ_CARRIED("preset=6,dict=4KiB", A32_200K), nullptr},
    {"xz_dict64KiB_lc0_lp0_pb0", XZ_CARRIED("dict=64KiB,lc=0,lp=0,pb=0", A32_200K), nullptr},
    {"xz_dict1MiB_lc4_pb4", XZ_CARRIED("dict=1MiB,lc=4,lp=0,pb=4", A32_200K), nullptr},
    {"xz_lc0_lp4", XZ_CARRIED("dict=96KiB,lc=0,lp=4,pb=2", A32_200K), nullptr},
    {"xz_lc1_lp2_pb3", XZ_CARRIED("dict=3MiB,lc=1,lp=2,pb=3", A32_200K), nullptr},
    {"xz_dict32MiB_preset9e", XZ_CARRIED("preset=9e,dict=32MiB", A32_200K), nullptr},
    {"xz_fast_mode", XZ_CARRIED("preset=0,mode=fast,mf=hc4", A32_1M), nullptr},
    // Several LZMA2 chunks: more than 2 MiB unpacked per chunk limit.
    {"xz_text_3MiB", XZ_CARRIED("preset=6", TEXT_3M), nullptr},
    // Incompressible data: stored chunks, alone and between LZMA chunks.
    {"xz_random_stored", XZ_CARRIED("preset=6", R"({"kind":"random","size":150000,"seed":14})"), nullptr},
    {"xz_mixed_stored_lzma",
     XZ_CARRIED("preset=6",
                R"({"kind":"concat","parts":[{"kind":"text","size":90000},{"kind":"random","size":90000},)"
                R"({"kind":"arm","size":90000},{"kind":"random","size":70000,"seed":3},{"kind":"zeros","size":5000}]})"),
     nullptr},
    {"xz_empty_input", XZ_CARRIED("preset=6", R"({"kind":"zeros","size":0})"), nullptr},
    {"xz_one_byte", XZ_CARRIED("preset=6", R"({"kind":"hex","hex":"eb"})"), nullptr},
    // Many blocks; with threads the tool writes both sizes into each header.
    {"xz_blocks_no_sizes",
     R"({"encoder":"xz","data":)" A32_200K R"(,"xz_args":["--check=crc32","--arm","--lzma2=preset=1","--block-size=30000"]})",
     nullptr},
    {"xz_blocks_with_sizes",
     R"({"encoder":"xz","data":)" A32_200K R"(,"xz_args":["-T4","--check=crc32","--arm","--lzma2=preset=1","--block-size=30000"]})",
     nullptr},
    {"xz_block_list",
     R"({"encoder":"xz","data":)" A32_200K R"(,"xz_args":["--check=crc32","--arm","--lzma2=preset=2","--block-list=1,2,3,40000,0"]})",
     nullptr},
    // Check none and LZMA2 without the branch filter are in the accepted subset.
    {"xz_check_none", R"({"encoder":"xz","data":)" A32_200K R"(,"xz_args":["--check=none","--arm","--lzma2=preset=6"]})",
     nullptr},
    {"xz_lzma2_alone", R"({"encoder":"xz","data":)" A32_200K R"(,"xz_args":["--check=crc32","--lzma2=preset=6"]})",
     nullptr},
    {"lzma_module_arm_lzma2",
     R"({"encoder":"lzma","check":1,"data":)" A32_200K R"(,"filters":[{"id":"arm"},{"id":"lzma2","preset":6,"dict_size":8388608}]})",
     nullptr},
    {"lzma_module_lc2_lp1_pb1",
     R"({"encoder":"lzma","check":1,"data":)" A32_200K R"(,"filters":[{"id":"arm"},{"id":"lzma2","lc":2,"lp":1,"pb":1}]})",
     nullptr},

    // Settings outside the subset, as real encoders write them.
    {"xz_check_crc64", R"({"encoder":"xz","data":)" A32_200K R"(,"xz_args":["--check=crc64","--arm","--lzma2=preset=6"]})",
     kUnsupported},
    {"xz_check_sha256", R"({"encoder":"xz","data":)" A32_200K R"(,"xz_args":["--check=sha256","--arm","--lzma2=preset=6"]})",
     kUnsupported},
    {"xz_x86_filter", R"({"encoder":"xz","data":)" A32_200K R"(,"xz_args":["--check=crc32","--x86","--lzma2=preset=6"]})",
     kUnsupported},
    {"xz_delta_filter",
     R"({"encoder":"xz","data":)" A32_200K R"(,"xz_args":["--check=crc32","--delta=dist=4","--lzma2=preset=6"]})",
     kUnsupported},
    {"xz_arm_start_offset",
     R"({"encoder":"xz","data":)" A32_200K R"(,"xz_args":["--check=crc32","--arm=start=16","--lzma2=preset=6"]})",
     kUnsupported},
    {"xz_armthumb_filter",
     R"({"encoder":"xz","data":)" A32_200K R"(,"xz_args":["--check=crc32","--armthumb","--lzma2=preset=6"]})",
     kUnsupported},
    {"xz_arm_then_x86",
     R"({"encoder":"xz","data":)" A32_200K R"(,"xz_args":["--check=crc32","--x86","--arm","--lzma2=preset=6"]})",
     kUnsupported},
    {"xz_legacy_lzma_format",
     R"({"encoder":"xz","data":)" A32_200K R"(,"xz_args":["--format=lzma","--lzma1=preset=6"]})", kNotXz},
};

// ValuesIn copies the rows, and each becomes a test of its own, so one failing setting does not
// hide the results of the others.
INSTANTIATE_TEST_SUITE_P(Encoded, StreamCase, testing::ValuesIn(kEncoded), case_name);

// ------------------------------------------------------ container variants

#define TEXT R"({"kind":"text","size":3000,"seed":5})"
// Used where a row adds keys of its own to the block object, such as sizes or a wrong check; a row
// that needs a plain block takes BLOCK_ARM instead.
#define A32 R"({"kind":"arm","size":20000,"seed":2})"
// A complete block object, closing brace included, for use as an element of a "blocks" array. It
// names no filters, so the generator's default chain applies, which is ARM plus LZMA2, as the
// by-value ARM tests in xz_lzma2_test.cpp show.
#define BLOCK_ARM R"({"data":)" A32 R"(})"
// Has the same default chain as BLOCK_ARM, so the text also passes through the ARM filter. Rows
// that want LZMA2 alone have to write out their filters.
#define BLOCK_TEXT R"({"data":)" TEXT R"(})"

// The messages also fix the order of the tests: a bad header CRC-32 wins over a CRC-64 check id,
// so crc64_header_bad_crc is corrupt where check_crc64 is unsupported. A block header of 1024
// bytes is the most its size byte can express, (255 + 1) * 4. In dictionary_byte_missing the 8
// header bytes are size, flags, 21 01 and the CRC-32, which leaves no room for the dictionary
// byte. The varint 80 00 is an overlong zero and is refused. In index_records_same_sums the deltas
// +100 and -100, and -7 and +7, cancel out.
const Case kContainer[] = {
    {"zero_blocks", R"({"blocks":[]})", nullptr},
    {"zero_blocks_check_none", R"({"check":0,"blocks":[]})", nullptr},
    {"one_block", R"({"blocks":[)" BLOCK_ARM R"(]})", nullptr},
    {"sizes_compressed", R"({"blocks":[{"data":)" A32 R"(,"sizes":"compressed"}]})", nullptr},
    {"sizes_uncompressed", R"({"blocks":[{"data":)" A32 R"(,"sizes":"uncompressed"}]})", nullptr},
    {"sizes_both", R"({"blocks":[{"data":)" A32 R"(,"sizes":"both"}]})", nullptr},
    {"three_blocks_mixed_sizes_and_chains",
     R"({"blocks":[{"data":)" A32 R"(,"sizes":"both"},{"data":)" TEXT
     R"(,"filters":[{"id":"lzma2"}]},{"data":{"kind":"arm","size":777,"seed":8},"sizes":"compressed"}]})",
     nullptr},
    {"empty_block", R"({"blocks":[{"raw_hex":"00"},)" BLOCK_TEXT R"(]})", nullptr},
    {"check_none_blocks", R"({"check":0,"blocks":[)" BLOCK_ARM "," BLOCK_TEXT R"(]})", nullptr},
    {"largest_block_header", R"({"blocks":[{"data":)" TEXT R"(,"header_size":1024,"sizes":"both"}]})", nullptr},
    {"dictionary_byte_39", R"({"blocks":[{"data":)" TEXT R"(,"filters":[{"id":"arm"},{"id":"lzma2","dict_byte":39}]}]})",
     nullptr},
    {"stream_padding_after", R"({"blocks":[)" BLOCK_ARM R"(],"after_hex":"0000000000000000"})", nullptr},
    {"garbage_after", R"({"blocks":[)" BLOCK_ARM R"(],"after_hex":"deadbeef0102"})", nullptr},
    {"second_stream_after",
     R"({"blocks":[)" BLOCK_TEXT
     R"(],"after_hex":"fd377a585a0000016922de36000000001cdf44219042990d010000000001595a"})",
     nullptr},
    {"size_word_after", R"({"blocks":[)" BLOCK_ARM R"(],"size_word":true})", nullptr},

    // Stream header.
    {"wrong_magic", R"({"magic_hex":"fd377a585a01","blocks":[]})", kNotXz},
    {"wrong_magic_first_byte", R"({"magic_hex":"00377a585a00","blocks":[]})", kNotXz},
    {"stream_flags_crc", R"({"header_crc_xor":1,"blocks":[)" BLOCK_TEXT R"(]})", kCorrupt},
    {"crc64_header_bad_crc", R"({"check":4,"header_crc_xor":256,"blocks":[]})", kCorrupt},
    {"check_crc64", R"({"check":4,"blocks":[)" BLOCK_TEXT R"(]})", kUnsupported},
    {"check_sha256", R"({"check":10,"blocks":[)" BLOCK_TEXT R"(]})", kUnsupported},
    {"check_id_2", R"({"check":2,"blocks":[)" BLOCK_TEXT R"(]})", kUnsupported},
    {"check_id_15", R"({"check":15,"blocks":[]})", kUnsupported},
    {"check_id_16", R"({"stream_flags_hex":"0010","blocks":[]})", kUnsupported},
    {"stream_flags_byte0", R"({"stream_flags_hex":"0101","blocks":[]})", kUnsupported},

    // Block header: options outside the subset.
    {"branch_filter_alone", R"({"blocks":[{"raw_hex":"00","filters_hex":"0700","flags":0}]})", kUnsupported},
    {"arm_with_start_offset",
     R"({"blocks":[{"data":)" TEXT R"(,"filters":[{"id":"arm"},{"id":"lzma2"}],"filters_hex":"07041000000021011a"}]})",
     kUnsupported},
    {"x86_branch_id", R"({"blocks":[{"data":)" TEXT R"(,"filters":[{"id":"x86"},{"id":"lzma2"}]}]})", kUnsupported},
    {"powerpc_branch_id",
     R"({"blocks":[{"data":)" TEXT R"(,"filters":[{"id":"arm"},{"id":"lzma2"}],"filters_hex":"050021011a"}]})",
     kUnsupported},
    {"arm64_branch_id",
     R"({"blocks":[{"data":)" TEXT R"(,"filters":[{"id":"arm"},{"id":"lzma2"}],"filters_hex":"0a0021011a"}]})",
     kUnsupported},
    {"delta_filter", R"({"blocks":[{"data":)" TEXT R"(,"filters":[{"id":"delta","dist":2},{"id":"lzma2"}]}]})",
     kUnsupported},
    {"branch_id_two_byte_varint",
     R"({"blocks":[{"data":)" TEXT R"(,"filters":[{"id":"arm"},{"id":"lzma2"}],"filters_hex":"87000021011a"}]})",
     kUnsupported},
    {"three_filters_flag", R"({"blocks":[{"data":)" TEXT R"(,"flags_or":2}]})", kUnsupported},
    {"reserved_flag_bit", R"({"blocks":[{"data":)" TEXT R"(,"flags_or":32}]})", kUnsupported},
    {"lzma2_props_size_2",
     R"({"blocks":[{"data":)" TEXT R"(,"filters":[{"id":"lzma2"}],"filters_hex":"21021a00"}]})", kUnsupported},
    {"last_filter_not_lzma2",
     R"({"blocks":[{"data":)" TEXT R"(,"filters":[{"id":"lzma2"}],"filters_hex":"22011a"}]})", kUnsupported},
    {"dictionary_byte_40", R"({"blocks":[{"data":)" TEXT R"(,"filters":[{"id":"arm"},{"id":"lzma2","dict_byte":40}]}]})",
     kUnsupported},
    {"header_padding_nonzero",
     R"({"blocks":[{"data":)" TEXT R"(,"header_size":16,"header_padding_hex":"0001000000"}]})", kUnsupported},
    // The header CRC-32 is tested before the flags.
    {"header_crc_before_flags", R"({"blocks":[{"data":)" TEXT R"(,"flags_or":32,"header_crc_xor":1}]})", kCorrupt},

    // Block header: damage.
    {"block_header_crc", R"({"blocks":[{"data":)" TEXT R"(,"header_crc_xor":16777216}]})", kCorrupt},
    {"lzma2_filter_flags_missing",
     R"({"blocks":[{"data":)" TEXT R"(,"filters":[{"id":"arm"},{"id":"lzma2"}],"filters_hex":"0700"}]})", kCorrupt},
    {"dictionary_byte_missing",
     R"({"blocks":[{"data":)" TEXT R"(,"filters":[{"id":"lzma2"}],"filters_hex":"2101","header_size":8}]})", kCorrupt},
    {"size_varint_into_crc",
     R"({"blocks":[{"data":)" TEXT R"(,"sizes":"compressed","compressed_hex":"8080","filters_hex":"","header_size":8}]})",
     kCorrupt},
    {"size_varint_zero_end", R"({"blocks":[{"data":)" TEXT R"(,"sizes":"compressed","compressed_hex":"8000"}]})",
     kCorrupt},
    {"size_varint_ten_bytes",
     R"({"blocks":[{"data":)" TEXT R"(,"sizes":"uncompressed","uncompressed_hex":"ffffffffffffffffff01"}]})",
     kCorrupt},
    {"compressed_size_one_less", R"({"blocks":[{"data":)" A32 R"(,"sizes":"compressed","compressed_delta":-1}]})",
     kCorrupt},
    {"compressed_size_one_more", R"({"blocks":[{"data":)" A32 R"(,"sizes":"compressed","compressed_delta":1}]})",
     kCorrupt},
    {"uncompressed_size_one_less",
     R"({"blocks":[{"data":)" A32 R"(,"sizes":"uncompressed","uncompressed_delta":-1}]})", kCorrupt},
    {"uncompressed_size_one_more",
     R"({"blocks":[{"data":)" A32 R"(,"sizes":"uncompressed","uncompressed_delta":1}]})", kCorrupt},
    {"block_padding_nonzero", R"({"blocks":[{"lzma2_script":[{"stored":"x"}],"padding_xor":1}]})",
     kCorrupt},
    {"block_check_wrong", R"({"blocks":[{"data":)" A32 R"(,"check_xor":128}]})", kCorrupt},
    {"second_block_check_wrong", R"({"blocks":[)" BLOCK_TEXT R"(,{"data":)" A32 R"(,"check_xor":1}]})", kCorrupt},

    // Index.
    {"index_count_more", R"({"blocks":[)" BLOCK_TEXT R"(],"index":{"count_delta":1}})", kCorrupt},
    {"index_count_less", R"({"blocks":[)" BLOCK_TEXT "," BLOCK_TEXT R"(],"index":{"count_delta":-1}})", kCorrupt},
    {"index_records_for_zero_blocks", R"({"blocks":[],"index":{"count_hex":"01","records":[[12,0]]}})", kCorrupt},
    {"index_count_varint_80_00", R"({"blocks":[],"index":{"count_hex":"8000","records":[]}})", kCorrupt},
    {"index_unpadded_off", R"({"blocks":[{"data":)" TEXT R"(,"index_unpadded_delta":4}]})", kCorrupt},
    {"index_uncompressed_off", R"({"blocks":[{"data":)" TEXT R"(,"index_uncompressed_delta":-1}]})", kCorrupt},
    // Equal sums in another order: only the chained CRC tells them apart.
    {"index_records_same_sums",
     R"({"blocks":[{"data":)" TEXT R"(,"index_unpadded_delta":100,"index_uncompressed_delta":-7},)"
     R"({"data":)" A32 R"(,"index_unpadded_delta":-100,"index_uncompressed_delta":7}]})",
     kCorrupt},
    {"index_padding_nonzero", R"({"blocks":[)" BLOCK_TEXT R"(],"index":{"padding_xor":1}})", kCorrupt},
    {"index_crc_wrong", R"({"blocks":[)" BLOCK_TEXT R"(],"index":{"crc_xor":1}})", kCorrupt},

    // Footer.
    {"footer_magic", R"({"blocks":[)" BLOCK_TEXT R"(],"footer":{"magic_hex":"595b"}})", kCorrupt},
    {"footer_crc", R"({"blocks":[)" BLOCK_TEXT R"(],"footer":{"crc_xor":1}})", kCorrupt},
    {"footer_backward_size_more", R"({"blocks":[)" BLOCK_TEXT R"(],"footer":{"backward_delta":1}})", kCorrupt},
    {"footer_backward_size_less", R"({"blocks":[)" BLOCK_TEXT "," BLOCK_TEXT R"(],"footer":{"backward_delta":-1}})",
     kCorrupt},
    {"footer_flags_differ", R"({"blocks":[)" BLOCK_TEXT R"(],"footer":{"flags_hex":"0000"}})", kCorrupt},
    {"footer_flags_byte0", R"({"blocks":[)" BLOCK_TEXT R"(],"footer":{"flags_hex":"0101"}})", kCorrupt},
    {"footer_flags_check_none_header", R"({"check":0,"blocks":[],"footer":{"flags_hex":"0001"}})", kCorrupt},
};

// The prefix keeps this table's tests apart from the Encoded ones, so a row name has to be unique
// only within its own table.
INSTANTIATE_TEST_SUITE_P(Container, StreamCase, testing::ValuesIn(kContainer), case_name);

// ---------------------------------------------------------- whole-stream

Stream small_carried() {
  // Asks for no size word, unlike XZ_CARRIED, so the last byte of the result is the last byte of
  // the footer. The truncation and bit-flip tests depend on that: with four bytes behind the
  // footer, a prefix that lost only those would still decode, and a flip in them would go
  // unnoticed.
  return generate(R"({"encoder":"xz","data":{"kind":"arm","size":3000,"seed":21},)"
                  R"("xz_args":["--format=xz","--check=crc32","--arm","--lzma2=preset=6,dict=8MiB"]})");
}

// Input shorter than the 12-byte stream header is judged by its length before its magic is looked
// at.
TEST(StreamInput, ShortInputIsCorruptNotForeign) {
  // One byte short of a stream header, and with a wrong magic as well, so the message tells which
  // of the two was tested first.
  Bytes eleven = {'n', 'o', 't', ' ', 'x', 'z', ' ', 'd', 'a', 't', 'a'};
  expect_fail(unpack(eleven, 16), kCorrupt);
  expect_fail(unpack(Bytes{}, 16), kCorrupt);
  Bytes twelve = eleven;
  // The twelfth byte completes a header's length. The same wrong magic now counts, and the message
  // changes from kCorrupt to kNotXz.
  twelve.push_back('!');
  expect_fail(unpack(twelve, 16), kNotXz);
}

// Every prefix of a stream is a truncated stream.
TEST(StreamInput, EveryTruncationIsCorrupt) {
  // The whole stream is decoded once before the loop, as a decoder that refused everything would
  // otherwise pass.
  Stream s = small_carried();
  ASSERT_GT(s.xz.size(), 100u);
  expect_ok(unpack(s), s.plain);
  // Runs from the empty input to the stream without its last byte; the full length is left out
  // because it must decode.
  for (size_t n = 0; n < s.xz.size(); n++) {
    // An exact-size copy, so the bytes cut off are not lying behind the input where a decoder
    // reading too far could still find them.
    Bytes cut(s.xz.begin(), s.xz.begin() + n);
    Result r = unpack(cut, s.plain.size());
    // The assertions end the test at the first prefix that goes wrong, instead of repeating the
    // failure for the hundreds that follow.
    ASSERT_EQ(r.rc, -1) << "prefix of " << n << " of " << s.xz.size() << " bytes decoded";
    ASSERT_EQ(r.calls, 1);
    // Holds for prefixes shorter than the magic too: a cut inside the first 6 bytes is corrupt,
    // not foreign.
    ASSERT_EQ(r.message, kCorrupt) << "prefix of " << n << " bytes";
  }
}

// Any single flipped bit is found: in the magic as a foreign input, anywhere
// else as corruption (every field is covered by a CRC-32 or a check).
// The one exception is the first range-coder init byte of an LZMA chunk,
// which is shifted out of the code word unseen.
TEST(StreamInput, EveryBitFlipIsRefused) {
  Stream s = small_carried();
  // One block: its 12-byte header at 12 (size byte 2), then the chunk
  // header at 24 (control with new properties, four size bytes, the
  // properties byte) and the five init bytes from 30.
  ASSERT_EQ(s.xz[12], 0x02);
  // The fixed offsets below hold only for this layout. A size byte of 2 means a header of (2 + 1)
  // * 4 = 12 bytes, which puts the first chunk at 12 + 12 = 24. A control byte of 0xE0 or more
  // marks an LZMA chunk with a window reset and new properties; a stored chunk would have a
  // shorter header and no init bytes.
  ASSERT_GE(s.xz[24], 0xE0);
  // 24 + 1 control byte + 4 size bytes + 1 properties byte. Five init bytes are shifted into a
  // 32-bit code word, so the first one drops out at the top. No CRC covers the packed bytes
  // themselves, only the unpacked data, which stays the same.
  const size_t unseen = 30;
  for (size_t i = 0; i < s.xz.size(); i++) {
    for (int bit = 0; bit < 8; bit++) {
      // A new copy for each flip, so that every input differs from the good stream in exactly one
      // bit.
      Bytes bad = s.xz;
      bad[i] ^= uint8_t(1u << bit);
      Result r = unpack(bad, s.plain.size());
      // The exception is tested, not skipped: all eight flips of this byte must still give the
      // full plain data.
      if (i == unseen) {
        expect_ok(r, s.plain);
        continue;
      }
      ASSERT_EQ(r.rc, -1) << "flip of bit " << bit << " of byte " << i << " decoded";
      ASSERT_EQ(r.calls, 1);
      // Flips in the stream flags or the block header must give kCorrupt although some of them
      // spell an unsupported option, so the header CRC-32s have to be tested before the options.
      // Flipping bit 1 of byte 12 turns 0x02 into 0x00, the index marker, and the block is then
      // read as an index.
      ASSERT_EQ(r.message, i < 6 ? kNotXz : kCorrupt) << "flip of bit " << bit << " of byte " << i;
    }
  }
}

// The output size is exact: a stream that would write past it, or that ends
// short of it, is corrupt, and nothing lands past the end of the buffer
// (the output ends on an inaccessible page).
TEST(StreamOutput, SizeMustMatchExactly) {
  // The size word that XZ_CARRIED adds plays no part here: the limit is the size passed to unpack,
  // and the same stream is used for every size below.
  Stream s = generate(XZ_CARRIED("preset=6", A32_200K));
  const size_t n = s.plain.size();
  expect_ok(unpack(s.xz, n), s.plain);
  // Size 0 has no room for even the first byte, while n - 1 lacks room only for the very last one,
  // so the limit is met both at the start and at the end of decoding.
  for (size_t size : {size_t(0), size_t(1), n / 2, n - 4097, n - 1}) {
    SCOPED_TRACE(size);
    Result r = unpack(s.xz, size);
    expect_fail(r, kCorrupt);
  }
  // Here the stream itself is intact and everything fits; the only thing wrong is that the output
  // is not filled.
  for (size_t size : {n + 1, n + 4096, n * 2}) {
    SCOPED_TRACE(size);
    Result r = unpack(s.xz, size);
    expect_fail(r, kCorrupt);
    // A shortage can show only once the data has run out, so all n plain bytes are already in
    // place when the decode fails. The bytes behind them are not compared.
    EXPECT_TRUE(std::equal(s.plain.begin(), s.plain.end(), r.out.begin()));
  }
}

// Covers the exact-size rule where no LZMA symbols are decoded: data carried as is, and no data at
// all.
TEST(StreamOutput, StoredAndEmptyStreamsRespectTheSize) {
  // 5000 bytes fit in one stored chunk, which can hold up to 65536, so a size of 4999 is exceeded
  // within a single chunk by a single byte.
  Stream stored = generate(R"({"blocks":[{"lzma2_script":[{"stored":{"kind":"random","size":5000}}]}]})");
  expect_ok(unpack(stored), stored.plain);
  expect_fail(unpack(stored.xz, 4999), kCorrupt);
  expect_fail(unpack(stored.xz, 5001), kCorrupt);
  Stream empty = generate(R"({"blocks":[]})");
  // A stream without blocks is valid and unpacks to nothing, so 0 is its exact size, and asking
  // for one byte makes it corrupt.
  expect_ok(unpack(empty.xz, 0), {});
  expect_fail(unpack(empty.xz, 1), kCorrupt);
}

// Nothing behind the footer is read: the stream is followed directly by an
// inaccessible page once the trailing bytes are cut away, and trailing bytes
// of any value do not change the result.
TEST(StreamInput, NothingAfterTheFooterIsRead) {
  Stream s = generate(XZ_CARRIED("preset=6", A32_200K));
  // Drops the 4-byte size word that XZ_CARRIED asks for, leaving the footer's magic as the last
  // bytes. With a spec that has no size word this would cut into the footer instead.
  Bytes bare(s.xz.begin(), s.xz.end() - 4);
  expect_ok(unpack(bare, s.plain.size()), s.plain);
  Bytes trailing = bare;
  // Appends the values 0xFF down to 0xC0. None is zero, so they cannot pass for stream padding.
  for (int i = 0; i < 64; i++) trailing.push_back(uint8_t(0xFF - i));
  expect_ok(unpack(trailing, s.plain.size()), s.plain);
}

// A second decode in the same process starts afresh.
TEST(StreamInput, RepeatedDecodesAgree) {
  // The two streams differ in shape, one block against two and an encoder's output against a
  // described container, so state left over from one would not suit the other.
  Stream a = small_carried();
  Stream b = generate(R"({"blocks":[)" BLOCK_TEXT "," BLOCK_ARM R"(]})");
  for (int i = 0; i < 3; i++) {
    expect_ok(unpack(a), a.plain);
    // The cut removes the 12-byte footer and 8 bytes of the index, so the damage lies behind the
    // block's data. The next decode must not be affected by whatever the failed one left in the
    // globals.
    expect_fail(unpack(Bytes(a.xz.begin(), a.xz.end() - 20), a.plain.size()), kCorrupt);
    expect_ok(unpack(b), b.plain);
  }
}

}  // namespace
