// LZMA2 chunks, LZMA decoding and the ARM branch converter, reached through
// boot_unpack_xz with blocks whose LZMA2 data is written chunk by chunk by
// the test coder in tests/xz/xzgen.py.

#include "../xz/xz_test_support.h"

#include <string>

using namespace xztest;

namespace {

struct Case {
  const char *name;
  const char *filters;  // block filter chain (generator syntax)
  const char *script;   // LZMA2 chunk script
  const char *message;  // nullptr: must decode to the script's bytes
};

std::string case_name(const testing::TestParamInfo<Case> &info) { return info.param.name; }

std::string block_spec(const char *filters, const char *script, bool verify) {
  return std::string(R"({"verify":)") + (verify ? "true" : "false") + R"(,"blocks":[{"filters":)" + filters +
         R"(,"lzma2_script":)" + script + "}]}";
}

class ChunkCase : public testing::TestWithParam<Case> {};

TEST_P(ChunkCase, GivesItsResult) {
  const Case &c = GetParam();
  expect_stream_result(generate(block_spec(c.filters, c.script, !c.message)), c.message);
}

#define L2 R"([{"id":"lzma2"}])"
#define L2_DICT0 R"([{"id":"lzma2","dict_byte":0}])"
#define L2_DICT1 R"([{"id":"lzma2","dict_byte":1}])"
#define L2_BIG R"([{"id":"lzma2","dict_size":4194304}])"
#define RANDOM_5000 R"({"stored":{"kind":"random","size":5000,"seed":7}})"
#define RANDOM_7000 R"({"stored":{"kind":"random","size":7000,"seed":7}})"

const Case kChunks[] = {
    {"end_marker_only", L2, "[]", nullptr},
    // The block's first chunk must reset the window.
    {"first_stored_with_reset", L2, R"([{"stored":"hello"}])", nullptr},
    {"first_lzma_with_reset", L2, R"([{"ops":[["text","hello"]]}])", nullptr},
    {"first_stored_without_reset", L2, R"([{"stored":"hello","control":2}])", kCorrupt},
    {"first_lzma_0x80", L2, R"([{"control":128,"ops":[["text","hello"]]}])", kCorrupt},
    {"first_lzma_0xa0", L2, R"([{"control":160,"ops":[["text","hello"]]}])", kCorrupt},
    {"first_lzma_0xc0", L2, R"([{"control":192,"ops":[["text","hello"]]}])", kCorrupt},
    // After a stored window reset an LZMA chunk must bring properties.
    {"stored_reset_then_0x80", L2, R"([{"stored":"abc"},{"control":128,"ops":[["text","d"]]}])", kCorrupt},
    {"stored_reset_then_0xa0", L2, R"([{"stored":"abc"},{"control":160,"ops":[["text","d"]]}])", kCorrupt},
    {"stored_reset_then_0xc0", L2, R"([{"stored":"abc"},{"control":192,"ops":[["text","d"],["match",3,4]]}])",
     nullptr},
    {"invalid_control_0x03", L2, R"([{"stored":"a"},{"raw":"03"}])", kCorrupt},
    {"invalid_control_0x40", L2, R"([{"stored":"a"},{"raw":"400000"}])", kCorrupt},
    {"invalid_control_0x7f", L2, R"([{"stored":"a"},{"raw":"7f0000"}])", kCorrupt},
    {"stored_without_reset_later", L2, R"([{"stored":"ab"},{"stored":"cd","control":2}])", nullptr},
    // History and LZMA state carry across chunks until a reset.
    {"match_into_stored_history", L2,
     R"([{"ops":[["text","xyz"]]},{"stored":"hello","control":2},{"control":128,"ops":[["match",7,8]]}])", nullptr},
    {"rep0_survives_chunk", L2,
     R"([{"ops":[["text","abcdef"],["match",5,3]]},{"control":128,"ops":[["rep0",4],["text","g"],["rep0",1]]}])",
     nullptr},
    {"state_reset_chunk", L2,
     R"([{"ops":[["text","abcdef"],["match",5,3]]},{"control":160,"ops":[["text","z"],["match",2,2]]}])", nullptr},
    {"new_properties_mid_block", L2,
     R"([{"props":93,"ops":[["text","abcabc"],["match",2,7]]},{"control":192,"props":36,"ops":[["text","lp4"],["match",3,9]]},)"
     R"({"control":192,"props":184,"ops":[["text","pb4lc4"],["rep0",2]]}])",
     nullptr},
    {"window_reset_mid_block", L2,
     R"([{"ops":[["text","first window"]]},{"control":224,"ops":[["text","second"],["match",5,3]]}])", nullptr},
    {"match_across_window_reset", L2,
     R"([{"ops":[["text","first window"]]},{"control":224,"ops":[["text","ab"],["match",5,3]]}])", kCorrupt},

    // Properties byte: pb * 45 + lp * 9 + lc, lc + lp at most 4.
    {"props_lc3_lp0_pb2", L2, R"([{"props":93,"ops":[["text","props 0x5d"],["match",1,6]]}])", nullptr},
    {"props_lc0_lp4", L2, R"([{"props":36,"ops":[["text","props 36"],["match",1,6]]}])", nullptr},
    {"props_lc4_lp0_pb4", L2, R"([{"props":184,"ops":[["text","props 184"],["match",1,6]]}])", nullptr},
    {"props_lc4_lp1", L2, R"([{"props":13,"ops":[],"unpacked_size":1}])", kCorrupt},
    {"props_224", L2, R"([{"props":224,"ops":[],"unpacked_size":1}])", kCorrupt},
    {"props_225", L2, R"([{"props":225,"ops":[],"unpacked_size":1}])", kCorrupt},

    // Chunk sizes.
    {"packed_size_4", L2, R"([{"ops":[["text","a"]],"packed_size":4}])", kCorrupt},
    {"packed_size_one_less", L2, R"([{"ops":[["text","packed size"],["match",3,30]],"packed_delta":-1}])", kCorrupt},
    {"packed_size_one_more", L2, R"([{"ops":[["text","packed size"],["match",3,30]],"packed_delta":1}])", kCorrupt},
    {"unpacked_size_one_less", L2, R"([{"ops":[["text","unpacked size"],["match",3,30]],"unpacked_delta":-1}])",
     kCorrupt},
    {"unpacked_size_one_more", L2, R"([{"ops":[["text","unpacked size"],["match",3,30]],"unpacked_delta":1}])",
     kCorrupt},
    {"range_code_left_over", L2, R"([{"ops":[["text","final byte"],["match",4,20]],"xor_last":1}])", kCorrupt},
    {"stored_size_ffff", L2, R"([{"stored":{"kind":"random","size":65536,"seed":2}}])", nullptr},
    {"lzma_unpacked_2MiB", L2,
     R"([{"ops":[["lit",97],["repeat",7681,["match",0,273]],["match",0,238]]}])", nullptr},

    // Distances: below the history and below the declared window.
    {"distance_below_history", L2, R"([{"ops":[["text","abc"],["match",2,4]]}])", nullptr},
    {"distance_equals_history", L2, R"([{"ops":[["text","abc"],["match",3,4]]}])", kCorrupt},
    {"distance_far_beyond_history", L2, R"([{"ops":[["text","abc"],["match",70000,4]]}])", kCorrupt},
    {"first_symbol_a_match", L2, R"([{"ops":[["match",0,2]]}])", kCorrupt},
    {"first_symbol_a_short_rep", L2, R"([{"ops":[["rep0",1]]}])", kCorrupt},
    {"repeat_of_one_byte", L2, R"([{"ops":[["lit",97],["match",0,5]]}])", nullptr},
    {"dict4KiB_distance_4095", L2_DICT0, "[" RANDOM_5000 R"(,{"control":192,"ops":[["match",4095,10]]}])", nullptr},
    {"dict4KiB_distance_4096", L2_DICT0, "[" RANDOM_5000 R"(,{"control":192,"ops":[["match",4096,10]]}])", kCorrupt},
    {"dict6KiB_distance_6143", L2_DICT1, "[" RANDOM_7000 R"(,{"control":192,"ops":[["match",6143,3]]}])", nullptr},
    {"dict6KiB_distance_6144", L2_DICT1, "[" RANDOM_7000 R"(,{"control":192,"ops":[["match",6144,3]]}])", kCorrupt},
    // Every length band and distance-slot kind, literals after matches.
    {"lengths_and_slots", L2_BIG,
     R"([{"stored":{"kind":"random","size":70000,"seed":5}},{"control":192,"ops":[)"
     R"(["match",0,2],["lit",1],["match",1,3],["match",2,4],["lit",200],["match",3,5],["match",4,9],)"
     R"(["match",5,10],["match",7,17],["lit",0],["match",8,18],["match",12,100],["match",16,273],)"
     R"(["rep0",1],["match",31,2],["match",47,3],["rep0",20],["match",64,11],["match",127,4],)"
     R"(["match",128,6],["lit",255],["match",300,2],["match",1000,30],["match",4097,7],)"
     R"(["match",65535,8],["match",65536,260],["match",69999,2],["text","end"]]}])",
     nullptr},

    // ARM branch filter: converted once per block, from the block's start,
    // 4-byte groups only, BL with condition "always" only.
    {"arm_mixed_groups", R"([{"id":"arm"},{"id":"lzma2"}])",
     R"([{"stored":{"kind":"hex","hex":"000000eb100400ea1004000b0000100400eb0000aa"}}])", nullptr},
    {"arm_lzma_chunks", R"([{"id":"arm"},{"id":"lzma2"}])",
     R"([{"ops":[["lits","000000eb"],["match",3,40],["lits","123456eb"]]},{"stored":"xyz","control":2},)"
     R"({"control":128,"ops":[["lits","ffffffeb"],["match",7,33]]}])",
     nullptr},
};

INSTANTIATE_TEST_SUITE_P(Chunks, ChunkCase, testing::ValuesIn(kChunks), case_name);

// ------------------------------------- matched literals and match copies

std::string op(const char *kind, int a, int b = -1) {
  return std::string("[\"") + kind + "\"," + std::to_string(a) + (b >= 0 ? "," + std::to_string(b) : "") + "]";
}

std::string lzma_block(const std::string &ops) {
  return block_spec(L2_BIG, ("[{\"ops\":[" + ops + "]}]").c_str(), true);
}

TEST(MatchedLiteral, DiffersFromTheMatchByteAtAnyBitOrNone) {
  // Each literal follows a match that leaves the match byte (rep0 + 1
  // back) at m; it equals m with bit k flipped, or m itself: the bits after
  // the first differing one are plain-literal bits, down to a difference in
  // the last bit only.
  std::string ops;
  for (int m : {0x61, 0x00, 0xFF, 0x96}) {
    for (int k = -1; k < 8; k++) {
      if (!ops.empty()) ops += ",";
      ops += op("lit", m) + "," + op("lit", 'b') + "," + op("lit", 'c') + "," + op("lit", 'd') + "," +
             op("match", 3, 4) + "," + op("lit", k < 0 ? m : m ^ (1 << k));
    }
  }
  expect_stream_result(generate(lzma_block(ops)), nullptr);
}

TEST(MatchCopy, DistancesAroundTheWordSizes) {
  // Matches 1, 2, 3, 4, 7, 8, 9 and 12 bytes back, with lengths on both
  // sides of the copy's thresholds (bytes, words, repeated periods); the
  // literal after each shifts the next copy's alignment.
  std::string ops = R"(["text","0123456789abcdefghijklmnopqrstuv"])";
  for (int back : {1, 2, 3, 4, 7, 8, 9, 12})
    for (int len : {2, 3, 7, 8, 9, 15, 16, 17, 31, 32, 33, 40, 64, 100, 273})
      ops += "," + op("match", back - 1, len) + "," + op("lit", 'x');
  expect_stream_result(generate(lzma_block(ops)), nullptr);
}

TEST(MatchCopy, EndsExactlyAtTheOutputEnd) {
  // The output lies against an inaccessible page: a copy that writes a
  // byte past its end faults; one that stops short leaves bytes unequal.
  for (int back : {1, 3, 4, 7, 8, 9})
    for (int len : {2, 8, 9, 15, 17, 33}) {
      SCOPED_TRACE("back " + std::to_string(back) + " length " + std::to_string(len));
      for (int lead : {16, 19}) {
        std::string ops = R"(["text","0123456789abcdefghij"])";
        ops.replace(ops.find("0123456789abcdefghij") + lead, 20 - lead, "");
        expect_stream_result(generate(lzma_block(ops + "," + op("match", back - 1, len))), nullptr);
      }
    }
}

TEST(ArmBranch, ConvertsAndChecksBlocksOfEverySize) {
  // The conversion and the CRC-32 run in one sweep: blocks whose size
  // leaves whole stretches, spare words and spare bytes, at even and odd
  // output offsets; the check covers the converted bytes.
  Stream s = generate(
      R"({"blocks":[{"data":{"kind":"arm","size":16389,"seed":3}},{"data":{"kind":"arm","size":4099,"seed":4}},)"
      R"({"data":{"kind":"arm","size":1030,"seed":5}},{"data":{"kind":"arm","size":70001,"seed":6}}]})");
  expect_ok(unpack(s), s.plain);
}

TEST(ArmBranch, BlocksAroundTheWideCrcStrides) {
  // Sizes at and around the wide CRC's 64-byte stride and 16-byte folds
  // (no full stride after the first, spare folds, spare words and bytes).
  std::string blocks;
  int seed = 10;
  for (int size : {63, 64, 65, 79, 80, 83, 127, 128, 129, 143, 191, 192, 257})
    blocks += std::string(blocks.empty() ? "" : ",") + R"({"data":{"kind":"arm","size":)" + std::to_string(size) +
              R"(,"seed":)" + std::to_string(seed++) + "}}";
  Stream s = generate(R"({"blocks":[)" + blocks + "]}");
  expect_ok(unpack(s), s.plain);
}

// ------------------------------------------------ ARM converter, by value

Bytes hex(const std::string &h) {
  Bytes b;
  for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(uint8_t(std::stoi(h.substr(i, 2), nullptr, 16)));
  return b;
}

// Unpacks one stored chunk of `stored` through the ARM filter.
Bytes through_arm(const std::string &stored_hex, int blocks = 1) {
  std::string block = R"({"filters":[{"id":"arm"},{"id":"lzma2"}],"lzma2_script":[{"stored":{"kind":"hex","hex":")" +
                      stored_hex + R"("}}]})";
  std::string spec = R"({"blocks":[)" + block;
  for (int i = 1; i < blocks; i++) spec += "," + block;
  spec += "]}";
  Stream s = generate(spec);
  Result r = unpack(s.xz, stored_hex.size() / 2 * blocks);
  EXPECT_EQ(r.rc, 0) << r.message;
  return r.out;
}

TEST(ArmBranch, ConvertsCallsToRelativeTargets) {
  // BL at offset 0 to absolute 0: relative -8.
  EXPECT_EQ(through_arm("000000eb"), hex("feffffeb"));
  // BL at 0x1000 to absolute 0x1040: relative 0x38 bytes.
  std::string at_0x1000(0x1000 * 2, '0');
  Bytes out = through_arm(at_0x1000 + "100400eb");
  EXPECT_EQ(Bytes(out.begin() + 0x1000, out.end()), hex("0e0000eb"));
  // B, conditional BL and unaligned groups stay; a 3-byte tail stays.
  EXPECT_EQ(through_arm("100400ea1004000b"), hex("100400ea1004000b"));
  EXPECT_EQ(through_arm("0000100400eb0000"), hex("0000100400eb0000"));
  EXPECT_EQ(through_arm("000000eb0000eb"), hex("feffffeb0000eb"));
  EXPECT_EQ(through_arm("0000eb"), hex("0000eb"));
}

TEST(ArmBranch, EachBlockCountsFromItsOwnStart) {
  Bytes out = through_arm("00000000000000eb", 2);
  EXPECT_EQ(out, hex("00000000fdffffeb" "00000000fdffffeb"));

  // A second block that starts at an odd output offset: its groups are
  // counted from its own first byte, not from the output's alignment.
  Stream s = generate(
      R"({"blocks":[{"lzma2_script":[{"stored":{"kind":"hex","hex":"000000eb0000eb"}}]},)"
      R"({"lzma2_script":[{"stored":{"kind":"hex","hex":"000000eb100400eb0000eb"}}]}]})");
  Result r = unpack(s);
  expect_ok(r, s.plain);
  EXPECT_EQ(r.out, hex("feffffeb0000eb" "feffffeb0d0400eb0000eb"));
}

// ----------------------------------------------------------------- CRC-32

TEST(Crc32, TableAndUpdate) {
  Stream s = generate(R"({"blocks":[]})");
  expect_ok(unpack(s.xz, 0), {});  // every decode builds the table
  EXPECT_EQ(crc32_lookup[0], 0u);
  EXPECT_EQ(crc32_lookup[1], 0x77073096u);
  EXPECT_EQ(crc32_lookup[128], 0xEDB88320u);
  EXPECT_EQ(crc32_lookup[255], 0x2D02EF8Du);

  const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  // The table drives the textbook byte-wise loop to the known check value.
  uint32_t c = 0xFFFFFFFFu;
  for (uint8_t b : digits) c = crc32_lookup[(c ^ b) & 0xFF] ^ (c >> 8);
  EXPECT_EQ(~c, 0xCBF43926u);

  EXPECT_EQ(crc32_update(0, digits, 9), 0xCBF43926u);
  EXPECT_EQ(crc32_update(crc32_update(0, digits, 4), digits + 4, 5), 0xCBF43926u);
  EXPECT_EQ(crc32_update(0x12345678u, digits, 0), 0x12345678u);
  EXPECT_EQ(crc32_update(0, nullptr, 0), 0u);
}

TEST(Crc32, TableIsRebuiltOnEveryDecode) {
  for (auto &e : crc32_lookup) e = 0xDEADBEEF;
  crc32_build_table();
  EXPECT_EQ(crc32_lookup[1], 0x77073096u);
  for (auto &e : crc32_lookup) e = 0;
  Stream s = generate(R"({"blocks":[{"data":"some text to check"}]})");
  expect_ok(unpack(s), s.plain);
}

}  // namespace
