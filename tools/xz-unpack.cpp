// Host driver of the payload decoder.
//
//   xz-unpack IN OUT        unpacks a payload as the image carries it (one .xz
//                           stream followed by its little-endian u32 unpacked
//                           size) into OUT
//   xz-unpack --from-image IMAGE OUT
//                           the same with the payload an image carries, found
//                           through its header word 0x38 and the KQSZ entry of
//                           its extension table (the size word), and the
//                           stream's own footer and index (its start)
//   xz-unpack --bench N IN  decodes it N times and prints the best output rate
//
// The decoder gets what the unpack entry gives it: a DECOMP_HEAP_SIZE heap,
// the whole file (size word included) as input and an output buffer of
// exactly the unpacked size. The stream magic and length are checked before
// that buffer is allocated (never cleared: the decoder writes all of it). A
// decoder failure or a failed allocation prints one line and exits 1; usage
// errors exit 2.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "xz_unpack.h"

namespace {

alignas(8) uint8_t g_heap[DECOMP_HEAP_SIZE];

void print_message(const char *message)
{
  std::fprintf(stderr, "%s\n", message);
}

constexpr const char USAGE[] =
    "usage: xz-unpack IN OUT\n"
    "       xz-unpack --from-image IMAGE OUT\n"
    "       xz-unpack --bench N IN\n";

int usage()
{
  std::fprintf(stderr, "usage: xz-unpack IN OUT, --from-image IMAGE OUT or --bench N IN (--help tells more)\n");
  return 2;
}

int help()
{
  std::printf("%s\n"
              "Unpacks the payload of a boot image as the image's own decoder does.\n"
              "IN is the payload as the image carries it: one .xz stream directly\n"
              "followed by the unpacked size as a little-endian 32-bit word (a plain\n"
              ".xz file lacks that word). The unpacked bytes go to OUT.\n"
              "  --from-image   take the payload out of IMAGE (made by tools/mkimage),\n"
              "                 so OUT is the kernel that IMAGE carries\n"
              "  --bench N      decode IN N times and print the best output rate\n"
              "Exit status: 0 done, 1 failure (one line on standard error), 2 usage.\n",
              USAGE);
  return 0;
}

// The whole file, read into one buffer sized from the file where it can
// be, grown as it fills otherwise (pipes).
bool read_file(const char *path, std::vector<uint8_t> &data)
{
  std::FILE *f = std::fopen(path, "rb");
  if (!f) {
    std::perror(path);
    return false;
  }
  constexpr size_t SLACK = 1 << 12;
  long end = -1;
  if (std::fseek(f, 0, SEEK_END) == 0) {
    end = std::ftell(f);
    std::rewind(f);
  }
  data.resize(end > 0 ? size_t(end) + SLACK : 1 << 16);
  size_t have = 0;
  for (;;) {
    if (data.size() - have < SLACK)
      data.resize(2 * data.size());
    const size_t n = std::fread(data.data() + have, 1, data.size() - have, f);
    if (n == 0)
      break;
    have += n;
  }
  data.resize(have);
  bool ok = !std::ferror(f);
  std::fclose(f);
  if (!ok)
    std::perror(path);
  return ok;
}

bool write_file(const char *path, const uint8_t *data, size_t size)
{
  std::FILE *f = std::fopen(path, "wb");
  if (!f) {
    std::perror(path);
    return false;
  }
  bool ok = std::fwrite(data, 1, size, f) == size;
  ok = std::fclose(f) == 0 && ok;
  if (!ok)
    std::perror(path);
  return ok;
}

// The unpacked size from the four bytes after the stream.
bool payload_size(const char *path, const std::vector<uint8_t> &payload, addr_t &size)
{
  if (payload.size() < 4) {
    std::fprintf(stderr, "%s: too short for a payload size word\n", path);
    return false;
  }
  const uint8_t *w = payload.data() + payload.size() - 4;
  size = addr_t(w[0]) | addr_t(w[1]) << 8 | addr_t(w[2]) << 16 | addr_t(w[3]) << 24;
  return true;
}

// The decoder's own wording for the two faults found before it runs.
constexpr const char NOT_XZ_MESSAGE[] = "Input is not in the XZ format (wrong magic bytes)";
constexpr const char CORRUPT_MESSAGE[] = "XZ-compressed data is corrupt";
constexpr uint8_t XZ_MAGIC[6] = {0xFD, '7', 'z', 'X', 'Z', 0x00};
// Stream header, empty index and stream footer: the shortest .xz stream.
constexpr size_t XZ_SHORTEST_STREAM = 12 + 8 + 12;

// Whether the bytes before the size word can be an .xz stream at all, so
// that a wrong file costs no output buffer of the size its last word says.
bool looks_like_stream(const std::vector<uint8_t> &payload)
{
  if (payload.size() < sizeof XZ_MAGIC + 4 || std::memcmp(payload.data(), XZ_MAGIC, sizeof XZ_MAGIC) != 0) {
    print_message(NOT_XZ_MESSAGE);
    return false;
  }
  if (payload.size() < XZ_SHORTEST_STREAM + 4) {
    print_message(CORRUPT_MESSAGE);
    return false;
  }
  return true;
}

// The output buffer, left uninitialised; null (after one line) when the
// allocation fails.
struct output_buffer {
  std::unique_ptr<uint8_t[]> bytes;
  addr_t size = 0;
  uint8_t *data() const { return bytes.get(); }
};

bool allocate_output(addr_t size, output_buffer &out)
{
  out.bytes.reset(new (std::nothrow) uint8_t[size]);
  out.size = size;
  if (!out.bytes) {
    std::fprintf(stderr, "xz-unpack: cannot allocate %lu bytes for the unpacked output\n",
                 static_cast<unsigned long>(size));
    return false;
  }
  return true;
}

// The image layout that leads to the payload (image/header.S,
// image/extension_table.S).
constexpr size_t IMAGE_HEADER_SIZE = 0x40;
constexpr size_t BOOT_IMAGE_MAGIC_AT = 0x24;
constexpr uint32_t BOOT_IMAGE_MAGIC = 0x016F2818;
constexpr size_t EXT_TABLE_MARKER_AT = 0x34;
constexpr uint32_t EXT_TABLE_MARKER = 0x45454545;
constexpr uint8_t EXT_TABLE_MAGIC[4] = {'K', 'Q', 'S', 'Z'};
constexpr int EXT_TABLE_ENTRIES_READ = 64;
constexpr size_t XZ_HEADER_SIZE = 12, XZ_FOOTER_SIZE = 12;

uint32_t le32(const uint8_t *p)
{
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// One variable-length integer of the stream index, ending before end.
bool read_vli(const uint8_t *data, size_t &pos, size_t end, uint64_t &value)
{
  value = 0;
  for (int i = 0; i < 9 && pos < end; i++) {
    const uint8_t byte = data[pos++];
    value |= uint64_t(byte & 0x7F) << (7 * i);
    if (!(byte & 0x80))
      return true;
  }
  return false;
}

// Where the .xz stream that ends at `end` starts: its footer gives the
// index size, the index the padded size of every block.
bool stream_start(const std::vector<uint8_t> &image, size_t end, size_t &start)
{
  if (end < XZ_HEADER_SIZE + XZ_FOOTER_SIZE + 8)
    return false;
  const uint8_t *data = image.data();
  const size_t footer = end - XZ_FOOTER_SIZE;
  if (data[end - 2] != 'Y' || data[end - 1] != 'Z')
    return false;
  const uint64_t index_size = (uint64_t(le32(data + footer + 4)) + 1) * 4;
  if (index_size > footer - XZ_HEADER_SIZE)
    return false;
  const size_t index = footer - size_t(index_size);
  size_t pos = index + 1;
  uint64_t records, blocks = 0;
  if (data[index] != 0 || !read_vli(data, pos, footer, records))
    return false;
  for (uint64_t i = 0; i < records; i++) {
    uint64_t unpadded, uncompressed;
    if (!read_vli(data, pos, footer, unpadded) || !read_vli(data, pos, footer, uncompressed))
      return false;
    blocks += (unpadded + 3) & ~uint64_t(3);
    if (unpadded > index || blocks > index)
      return false;
  }
  if (blocks + XZ_HEADER_SIZE > index)
    return false;
  start = index - size_t(blocks) - XZ_HEADER_SIZE;
  return std::memcmp(data + start, XZ_MAGIC, sizeof XZ_MAGIC) == 0;
}

// The payload of an image: from the stream's first byte to the end of the
// size word.
bool image_payload(const char *path, const std::vector<uint8_t> &image, std::vector<uint8_t> &payload)
{
  if (image.size() < IMAGE_HEADER_SIZE || le32(image.data() + BOOT_IMAGE_MAGIC_AT) != BOOT_IMAGE_MAGIC) {
    std::fprintf(stderr, "xz-unpack: %s is not a boot image (no magic 0x%08x at 0x%zx)\n", path,
                 unsigned(BOOT_IMAGE_MAGIC), BOOT_IMAGE_MAGIC_AT);
    return false;
  }
  size_t table = le32(image.data() + EXT_TABLE_MARKER_AT + 4);
  bool found = false;
  if (le32(image.data() + EXT_TABLE_MARKER_AT) == EXT_TABLE_MARKER) {
    for (int i = 0; i < EXT_TABLE_ENTRIES_READ && table <= image.size() - 12; i++) {
      const uint32_t words = le32(image.data() + table);
      if (words < 2)
        break;
      if (words >= 3 && std::memcmp(image.data() + table + 4, EXT_TABLE_MAGIC, 4) == 0) {
        found = true;
        break;
      }
      table += 4 * size_t(words);
    }
  }
  if (!found) {
    std::fprintf(stderr, "xz-unpack: %s has no KQSZ entry in an extension table: not an image made by mkimage\n",
                 path);
    return false;
  }
  const size_t size_word = le32(image.data() + table + 8);
  size_t start;
  if (size_word > image.size() - 4 || !stream_start(image, size_word, start)) {
    std::fprintf(stderr, "xz-unpack: %s: no .xz stream ends at the size word offset 0x%zx\n", path, size_word);
    return false;
  }
  payload.assign(image.begin() + start, image.begin() + size_word + 4);
  return true;
}

int unpack_once(const std::vector<uint8_t> &payload, output_buffer &out)
{
  // As after the start-up's BSS clearing and the unpack entry's stores.
  heap_base = reinterpret_cast<addr_t>(g_heap);
  heap_limit = reinterpret_cast<addr_t>(g_heap + DECOMP_HEAP_SIZE);
  heap_cursor = 0;
  heap_live_count = 0;
  return boot_unpack_xz(payload.data(), payload.size(), out.data(), out.size, print_message);
}

}  // namespace

int main(int argc, char **argv)
{
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0))
    return help();
  if (argc == 4 && std::strcmp(argv[1], "--bench") == 0) {
    char *end;
    long runs = std::strtol(argv[2], &end, 10);
    if (*argv[2] == '\0' || *end != '\0' || runs < 1)
      return usage();
    std::vector<uint8_t> payload;
    addr_t size;
    output_buffer out;
    if (!read_file(argv[3], payload) || !payload_size(argv[3], payload, size) ||
        !looks_like_stream(payload) || !allocate_output(size, out))
      return 1;
    double best = 0;
    for (long i = 0; i < runs; i++) {
      auto t0 = std::chrono::steady_clock::now();
      if (unpack_once(payload, out) != 0)
        return 1;
      std::chrono::duration<double> dt = std::chrono::steady_clock::now() - t0;
      if (i == 0 || dt.count() < best)
        best = dt.count();
    }
    std::printf("best %.1f MB/s\n", best > 0 ? double(size) / best / 1e6 : 0.0);
    return 0;
  }
  const bool from_image = argc == 4 && std::strcmp(argv[1], "--from-image") == 0;
  if (from_image || (argc == 3 && argv[1][0] != '-')) {
    const char *in = argv[from_image ? 2 : 1], *out_path = argv[from_image ? 3 : 2];
    std::vector<uint8_t> payload;
    addr_t size;
    output_buffer out;
    if (!read_file(in, payload))
      return 1;
    if (from_image) {
      std::vector<uint8_t> image;
      image.swap(payload);
      if (!image_payload(in, image, payload))
        return 1;
    }
    if (!payload_size(in, payload, size) || !looks_like_stream(payload) || !allocate_output(size, out))
      return 1;
    if (unpack_once(payload, out) != 0)
      return 1;
    return write_file(out_path, out.data(), out.size) ? 0 : 1;
  }
  return usage();
}
