// Helpers of the device-tree picker tests: device trees compiled from source
// with dtc at test time, and a small program runner.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

extern char **environ;

namespace dttest {

using Bytes = std::vector<uint8_t>;

// A private temporary directory for this process, removed at exit.
inline const std::string &temp_dir() {
    static const std::string dir = [] {
        const char *base = getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/dttest.XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data())) {
            perror("mkdtemp");
            abort();
        }
        static std::string keep(buf.data());
        atexit([] { (void)!system(("rm -rf '" + keep + "'").c_str()); });
        return keep;
    }();
    return dir;
}

// Runs argv[0] (searched on PATH) and returns its exit status, or -1.
// Standard output and error go to out_path when it is given.
inline int run(const std::vector<std::string> &argv, const std::string &out_path = "") {
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (!out_path.empty()) {
        posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
    }
    pid_t pid;
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0)
        return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) < 0)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline bool have_program(const std::string &name) {
    return run({"sh", "-c", "command -v " + name + " >/dev/null"}) == 0;
}

inline Bytes read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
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
