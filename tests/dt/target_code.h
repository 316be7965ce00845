// Reading the target build's objects back: members of the per-architecture
// libraries, their relocations and instructions, through the cross binutils.
#pragma once

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "dt_test_support.h"

namespace targetcode {

inline const char *const kArches[] = {"armv7-a", "armv5te", "armv4"};

inline std::string library(const std::string &arch) {
    return std::string(KOVRA_TARGET_DIR) + "/libkovra-" + arch + ".a";
}

inline bool have_library(const std::string &arch) {
    return access(library(arch).c_str(), R_OK) == 0 && dttest::have_program("arm-none-eabi-objdump");
}

// Extracts one member (e.g. "string.cpp.obj") of an architecture's library;
// empty when it is not there.
inline std::string extract(const std::string &arch, const std::string &member) {
    std::string dir = dttest::fresh_path("." + arch);
    std::string cmd = "mkdir -p '" + dir + "' && cd '" + dir + "' && arm-none-eabi-ar x '" + library(arch) + "' '" +
                      member + "'";
    if (dttest::run({"sh", "-c", cmd}, dir + ".log") != 0)
        return "";
    return dir + "/" + member;
}

inline std::vector<std::string> output_lines(const std::vector<std::string> &argv) {
    std::string out = dttest::fresh_path(".txt");
    EXPECT_EQ(dttest::run(argv, out), 0) << argv[0];
    std::istringstream in(dttest::read_text(out));
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    return lines;
}

struct Reloc {
    std::string section;  // the section the relocation applies to
    std::string type;
    std::string symbol;
};

// Relocations of the object, debug sections left out.
inline std::vector<Reloc> relocations(const std::string &object) {
    std::vector<Reloc> out;
    std::string section;
    const std::regex head(R"(^RELOCATION RECORDS FOR \[(.*)\]:)");
    const std::regex rec(R"(^[0-9a-f]+\s+(R_ARM_\w+)\s+(\S+))");
    for (const std::string &l : output_lines({"arm-none-eabi-objdump", "-r", object})) {
        std::smatch m;
        if (std::regex_search(l, m, head))
            section = m[1];
        else if (std::regex_search(l, m, rec) && section.rfind(".debug", 0) != 0)
            out.push_back({section, m[1], m[2]});
    }
    return out;
}

struct Insn {
    std::string function;
    std::string mnemonic;
    std::string text;
};

inline std::vector<Insn> instructions(const std::string &object) {
    std::vector<Insn> out;
    std::string function;
    const std::regex label(R"(^[0-9a-f]+ <(.*)>:)");
    const std::regex insn(R"(^\s+[0-9a-f]+:\s+[0-9a-f]{8}\s+(\S+)(.*)$)");
    for (const std::string &l : output_lines({"arm-none-eabi-objdump", "-d", object})) {
        std::smatch m;
        if (std::regex_search(l, m, label))
            function = m[1];
        else if (std::regex_search(l, m, insn) && m[1] != ".word")
            out.push_back({function, m[1], l});
    }
    return out;
}

// Names and sizes of the object's allocated sections.
inline std::vector<std::pair<std::string, unsigned long>> sections(const std::string &object) {
    std::vector<std::pair<std::string, unsigned long>> out;
    const std::regex row(R"(^\s+\d+\s+(\S+)\s+([0-9a-f]+)\s)");
    for (const std::string &l : output_lines({"arm-none-eabi-objdump", "-h", object})) {
        std::smatch m;
        if (std::regex_search(l, m, row))
            out.push_back({m[1], std::stoul(m[2], nullptr, 16)});
    }
    return out;
}

}  // namespace targetcode
