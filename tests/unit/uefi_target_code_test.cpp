// The UEFI boot stub and the hand-off entry as the target build compiled
// them. The stub runs before the start-up fixes the global offset table, on
// the firmware's stack, wherever the firmware loaded the image, and BSS is
// cleared only after it: so no GOT slot, no absolute address, no BSS
// variable, no static constructor, and no call into code that needs any of
// these (the decoder, the unpack entry).
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <map>

#include "../dt/target_code.h"

namespace {

// Members of the library built from uefi/ (plus the hand-off entry).
std::vector<std::string> stub_members() {
    std::vector<std::string> out = {"uefi_handoff.S.obj"};
    std::string dir = std::string(KOVRA_TOP) + "/uefi";
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n.size() > 4 && (n.compare(n.size() - 4, 4, ".cpp") == 0 || n.compare(n.size() - 2, 2, ".S") == 0))
                out.push_back(n + ".obj");
        }
        closedir(d);
    }
    return out;
}

// Symbols an object defines (any binding).
std::set<std::string> defined_symbols(const std::string &object) {
    std::set<std::string> out;
    const std::regex def(R"(^[0-9a-f]+\s+[TtDdRrBbWw]\s+(\S+)$)");
    for (const std::string &l : targetcode::output_lines({"arm-none-eabi-nm", object})) {
        std::smatch m;
        if (std::regex_search(l, m, def))
            out.insert(m[1]);
    }
    return out;
}

// What stub code may call (branch to) outside itself: the byte-wise runtime, the
// device-tree library, the start-up's guard fix and hand-off pieces (all
// PC-relative and GOT-free before the fix-up) and the compiler's arithmetic.
bool allowed_outside(const std::string &sym) {
    static const std::set<std::string> named = {
        "memcpy", "memmove", "memset", "memcmp", "memchr", "strlen", "strnlen", "strcmp", "strchr", "strrchr",
        "stack_guard_slot_fix", "uefi_handoff_entry", "caches_clean_range", "hyp_stub_setup",
        "fix_got_and_zero_bss",
    };
    return named.count(sym) || sym.rfind("fdt_", 0) == 0 || sym.rfind("__aeabi_", 0) == 0 ||
           sym.rfind("__gnu_", 0) == 0;
}

TEST(UefiTargetCode, PcRelativeOnlyNoGotNoBss) {
    const std::set<std::string> allowed = {"R_ARM_CALL", "R_ARM_JUMP24", "R_ARM_REL32", "R_ARM_PREL31"};
    int checked = 0;
    for (const char *arch : targetcode::kArches) {
        if (!targetcode::have_library(arch))
            continue;
        std::set<std::string> defined_by_stub;
        std::map<std::string, std::set<std::string>> needs;
        unsigned long data_bytes = 0;
        for (const std::string &member : stub_members()) {
            std::string obj = targetcode::extract(arch, member);
            ASSERT_TRUE(!obj.empty() && access(obj.c_str(), R_OK) == 0)
                << arch << " " << member << " is not in the library (stale target build?)";
            for (const auto &r : targetcode::relocations(obj)) {
                EXPECT_TRUE(allowed.count(r.type))
                    << arch << " " << member << ": " << r.type << " " << r.symbol << " in " << r.section;
                if (r.type == "R_ARM_CALL" || r.type == "R_ARM_JUMP24")
                    needs[member].insert(r.symbol);
            }
            for (const auto &[name, size] : targetcode::sections(obj)) {
                bool bss = name.rfind(".bss", 0) == 0 || name == "COMMON";
                bool ctor = name.find("init_array") != std::string::npos || name.find(".ctors") != std::string::npos;
                EXPECT_FALSE(bss && size != 0) << arch << " " << member << " keeps a variable in " << name;
                EXPECT_FALSE(ctor && size != 0) << arch << " " << member << " has a static constructor";
                EXPECT_EQ(name.rfind(".data.rel", 0), std::string::npos) << arch << " " << member << ": " << name;
                if (name.rfind(".data", 0) == 0)
                    data_bytes += size;
            }
            for (const std::string &sym : defined_symbols(obj))
                defined_by_stub.insert(sym);
        }
        for (const auto &[member, called] : needs)
            for (const std::string &sym : called)
                EXPECT_TRUE(defined_by_stub.count(sym) || allowed_outside(sym))
                    << arch << " " << member << " calls " << sym << ", which may need the fixed-up GOT";
        // The data page holds 0x200 file bytes; the GOT takes 44 of them.
        EXPECT_LE(data_bytes, 0x200u - 44u) << arch;
        ++checked;
    }
    if (checked == 0)
        GTEST_SKIP() << "no target libraries in " << KOVRA_TARGET_DIR;
}

TEST(UefiTargetCode, HandoffEntryReachesTheStartupPcRelatively) {
    // The entry's only words: the distance to the stack top, and the
    // distances load_run_address forms; its jumps are plain branches.
    for (const char *arch : targetcode::kArches) {
        if (!targetcode::have_library(arch))
            continue;
        std::set<std::string> branched, words;
        for (const auto &r : targetcode::relocations(targetcode::extract(arch, "uefi_handoff.S.obj"))) {
            if (r.type == "R_ARM_REL32")
                words.insert(r.symbol);
            else
                branched.insert(r.symbol);
        }
        EXPECT_EQ(words, (std::set<std::string>{"__boot_tail_start", "__stack_top", "kernel_entry_hyp_vectors"}))
            << arch;
        EXPECT_EQ(branched, (std::set<std::string>{"caches_clean_range", "hyp_stub_setup", "fix_got_and_zero_bss"}))
            << arch;
    }
}

}  // namespace
