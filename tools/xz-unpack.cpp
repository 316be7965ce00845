// Host driver of the payload decoder.
//
//   xz-unpack IN OUT        unpacks a payload as the image carries it (one .xz
//                           stream followed by its little-endian u32 unpacked
//                           size) into OUT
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

int usage()
{
  std::fprintf(stderr, "usage: xz-unpack IN OUT\n       xz-unpack --bench N IN\n");
  return 2;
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
  if (argc == 3 && argv[1][0] != '-') {
    std::vector<uint8_t> payload;
    addr_t size;
    output_buffer out;
    if (!read_file(argv[1], payload) || !payload_size(argv[1], payload, size) ||
        !looks_like_stream(payload) || !allocate_output(size, out))
      return 1;
    if (unpack_once(payload, out) != 0)
      return 1;
    return write_file(argv[2], out.data(), out.size) ? 0 : 1;
  }
  return usage();
}
