// Helpers of the device-tree picker tests: device trees compiled from source
// with dtc at test time, and the shared program runner.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "../support/host_run.h"

namespace dttest {

using testsupport::Bytes;
using testsupport::read_file;
using testsupport::run;
using testsupport::temp_dir;

inline bool have_program(const std::string &name) {
    return run({"sh", "-c", "command -v " + name + " >/dev/null"}) == 0;
}

inline std::string read_text(const std::string &path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

inline std::string fresh_path(const std::string &suffix) {
    static int counter = 0;
    return temp_dir() + "/t" + std::to_string(counter++) + suffix;
}

// dtc on a source file; an empty result (and a test failure) when dtc fails.
inline Bytes compile_dts_file(const std::string &dts_path) {
    std::string out = fresh_path(".dtb");
    std::string log = out + ".log";
    // -q: some trees are malformed on purpose.
    int rc = run({"dtc", "-q", "-I", "dts", "-O", "dtb", "-o", out, dts_path}, log);
    if (rc != 0) {
        ADD_FAILURE() << "dtc failed on " << dts_path << ":\n" << read_text(log);
        return {};
    }
    return read_file(out);
}

inline Bytes compile_dts(const std::string &source) {
    std::string path = fresh_path(".dts");
    std::ofstream(path) << source;
    return compile_dts_file(path);
}

inline std::string fixture_path(const std::string &name) {
    return std::string(KOVRA_TOP) + "/tests/dt/" + name;
}

// A tree copied into 8-byte-aligned storage with `offset` bytes before it.
class PlacedTree {
public:
    PlacedTree(const Bytes &tree, size_t offset = 0) : store_((tree.size() + offset + 7) / 8 + 1) {
        uint8_t *base = reinterpret_cast<uint8_t *>(store_.data());
        std::copy(tree.begin(), tree.end(), base + offset);
        at_ = base + offset;
    }
    const void *get() const { return at_; }

private:
    std::vector<uint64_t> store_;
    const uint8_t *at_;
};

}  // namespace dttest
