// run_payload_decompression over a real payload laid out as in the image: the
// .xz stream from payload_start, then the unpacked size as a little-endian
// word (at an odd address here), then payload_end. The halt is replaced by
// one that throws, so a failed unpack comes back to the test with its
// message.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "../dt/dt_test_support.h"
#include "boot.h"
#include "xz_unpack.h"

#define PAYLOAD_AREA 4096
#define STR2(x) #x
#define STR(x) STR2(x)

// Writable here so that each test can lay out its own payload.
asm(".data\n"
    ".balign 16\n"
    ".byte 0\n"
    ".globl payload_start\n"
    "payload_start:\n"
    ".space " STR(PAYLOAD_AREA) "\n"
    ".globl payload_end\n"
    "payload_end:\n"
    ".text\n");

namespace {

struct Halted {
    std::string message;
};

}  // namespace

extern "C" void halt_with_message(const char *message) {
    throw Halted{message};
}

namespace {

using dttest::Bytes;

const char *const kCorrupt = "XZ-compressed data is corrupt";

// Makes a stream (CRC-32 check, ARM branch converter + LZMA2, like the image's
// payload) of exactly PAYLOAD_AREA - 4 bytes: compressible text followed by
// just enough random bytes. Python's lzma serves as the encoder only.
const char *const kMakeStream = R"(
import lzma, random, sys
target, out = int(sys.argv[1]), sys.argv[2]
text = b"".join(b"Uncompressing line %d of the payload\n" % (i % 53) for i in range(700))
tail = random.Random(7).randbytes(target)
filters = [{"id": lzma.FILTER_ARM}, {"id": lzma.FILTER_LZMA2, "preset": 6}]
def xz(data):
    return lzma.compress(data, format=lzma.FORMAT_XZ, check=lzma.CHECK_CRC32, filters=filters)
first = max(0, target - len(xz(text)) - 64)
for n in range(first, first + 512):
    data = text + tail[:n]
    stream = xz(data)
    if len(stream) == target:
        assert lzma.decompress(stream) == data
        open(out, "wb").write(len(stream).to_bytes(4, "little") + stream + data)
        sys.exit(0)
sys.exit(1)
)";

struct Payload {
    Bytes stream;
    Bytes plain;
};

const Payload &payload() {
    static const Payload p = [] {
        Payload made;
        std::string out = dttest::fresh_path(".bin");
        int rc = dttest::run({KOVRA_PYTHON, "-c", kMakeStream, std::to_string(PAYLOAD_AREA - 4), out});
        if (rc != 0) {
            ADD_FAILURE() << "stream maker failed (" << rc << ")";
            return made;
        }
        Bytes all = dttest::read_file(out);
        size_t n = all[0] | all[1] << 8 | all[2] << 16 | size_t(all[3]) << 24;
        made.stream.assign(all.begin() + 4, all.begin() + 4 + n);
        made.plain.assign(all.begin() + 4 + n, all.end());
        return made;
    }();
    return p;
}

uint8_t *area() {
    return const_cast<uint8_t *>(payload_start);
}

// Lays out stream and size word between payload_start and payload_end.
void place(const Bytes &stream, uint32_t size_word) {
    ASSERT_EQ(reinterpret_cast<addr_t>(payload_end) - reinterpret_cast<addr_t>(payload_start), addr_t(PAYLOAD_AREA));
    ASSERT_EQ(stream.size(), size_t(PAYLOAD_AREA - 4));
    std::memcpy(area(), stream.data(), stream.size());
    for (int i = 0; i < 4; ++i)
        area()[PAYLOAD_AREA - 4 + i] = uint8_t(size_word >> (8 * i));
}

// Output memory whose end touches an inaccessible page.
class GuardedOutput {
public:
    explicit GuardedOutput(size_t size) {
        size_t page = size_t(sysconf(_SC_PAGESIZE));
        size_t pages = (size + page - 1) / page;
        len_ = (pages + 1) * page;
        map_ = static_cast<uint8_t *>(mmap(nullptr, len_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        EXPECT_NE(map_, MAP_FAILED);
        EXPECT_EQ(mprotect(map_ + pages * page, page, PROT_NONE), 0);
        data_ = map_ + pages * page - size;
    }
    ~GuardedOutput() { munmap(map_, len_); }
    uint8_t *data() const { return data_; }

private:
    uint8_t *map_;
    size_t len_;
    uint8_t *data_;
};

struct Outcome {
    bool returned = false;
    int result = -1;
    std::string halt_message;
};

Outcome run(addr_t output, addr_t heap_start, addr_t heap_end, addr_t machine_type) {
    heap_cursor = 0;  // as left by the start-up's BSS clearing
    heap_live_count = 0;
    Outcome o;
    try {
        o.result = run_payload_decompression(output, heap_start, heap_end, machine_type);
        o.returned = true;
    } catch (const Halted &h) {
        o.halt_message = h.message;
    }
    return o;
}

TEST(UnpackEntry, UnpacksThePayloadAndStoresTheBootWords) {
    const Payload &p = payload();
    ASSERT_FALSE(p.stream.empty());
    // The size word lies at an odd address, as it may in the image.
    ASSERT_EQ(reinterpret_cast<addr_t>(payload_end - 4) & 1, addr_t(1));
    place(p.stream, uint32_t(p.plain.size()));

    GuardedOutput out(p.plain.size());
    std::vector<uint8_t> heap(DECOMP_HEAP_SIZE);
    addr_t heap_start = reinterpret_cast<addr_t>(heap.data());
    addr_t output = reinterpret_cast<addr_t>(out.data());
    Outcome o = run(output, heap_start, heap_start + DECOMP_HEAP_SIZE, 0x8e0);

    ASSERT_TRUE(o.returned) << "halted: " << o.halt_message;
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(0, std::memcmp(out.data(), p.plain.data(), p.plain.size()));
    EXPECT_EQ(decomp_output_base, output);
    EXPECT_EQ(heap_base, heap_start);
    EXPECT_EQ(heap_limit - heap_base, DECOMP_HEAP_SIZE);
    EXPECT_EQ(boot_machine_type, addr_t(0x8e0));
    EXPECT_EQ(heap_live_count, addr_t(0));
}

TEST(UnpackEntry, EveryFailureEndsInTheHaltWithTheDecodersMessage) {
    const Payload &p = payload();
    ASSERT_FALSE(p.stream.empty());
    const uint32_t size = uint32_t(p.plain.size());
    struct Case {
        const char *what;
        size_t flip_at;  // byte of the stream to damage, or SIZE_MAX
        uint32_t size_word;
        addr_t heap_size;
        const char *message;
    };
    const Case cases[] = {
        {"damaged compressed data", p.stream.size() / 2, size, DECOMP_HEAP_SIZE, kCorrupt},
        {"not an .xz stream", 0, size, DECOMP_HEAP_SIZE, "Input is not in the XZ format (wrong magic bytes)"},
        // The size word bounds the output: a stream holding more than it says
        // fails instead of writing past the output region.
        {"size word one short", SIZE_MAX, size - 1, DECOMP_HEAP_SIZE, kCorrupt},
        {"size word one long", SIZE_MAX, size + 1, DECOMP_HEAP_SIZE, kCorrupt},
        {"heap too small", SIZE_MAX, size, 0x400, "XZ decompressor ran out of memory"},
    };
    for (const Case &c : cases) {
        Bytes stream = p.stream;
        if (c.flip_at != SIZE_MAX)
            stream[c.flip_at] ^= 0x55;
        place(stream, c.size_word);
        // Output sized by the size word, with nothing writable behind it.
        GuardedOutput out(c.size_word);
        std::vector<uint8_t> heap(DECOMP_HEAP_SIZE);
        addr_t heap_start = reinterpret_cast<addr_t>(heap.data());
        Outcome o = run(reinterpret_cast<addr_t>(out.data()), heap_start, heap_start + c.heap_size, 0);
        EXPECT_FALSE(o.returned) << c.what;
        EXPECT_EQ(o.halt_message, c.message) << c.what;
        EXPECT_EQ(heap_limit - heap_base, c.heap_size) << c.what;
    }
}

}  // namespace
