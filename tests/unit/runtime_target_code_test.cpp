// The runtime as the target build compiled it: no routine became a call to
// itself or to another helper (memmove's forward case aside), nothing goes
// through the GOT, and every access to the caller's memory is a single byte.
#include <gtest/gtest.h>

#include "../dt/target_code.h"

namespace {

TEST(RuntimeTargetCode, CallsNothingAndUsesNoGot) {
    int checked = 0;
    for (const char *arch : targetcode::kArches) {
        if (!targetcode::have_library(arch))
            continue;
        for (const char *member : {"string.cpp.obj", "char_class.cpp.obj"}) {
            std::string obj = targetcode::extract(arch, member);
            ASSERT_FALSE(obj.empty()) << arch << " " << member;
            bool forward_call = false;
            for (const auto &r : targetcode::relocations(obj)) {
                bool memmove_to_memcpy = r.section == ".text.memmove" && r.symbol == "memcpy" &&
                                         (r.type == "R_ARM_JUMP24" || r.type == "R_ARM_CALL");
                EXPECT_TRUE(memmove_to_memcpy)
                    << arch << " " << member << ": " << r.type << " " << r.symbol << " in " << r.section;
                forward_call |= memmove_to_memcpy;
            }
            EXPECT_EQ(forward_call, std::string(member) == "string.cpp.obj") << arch << " " << member;
            for (const auto &[name, size] : targetcode::sections(obj)) {
                bool data = name.rfind(".data", 0) == 0 || name.rfind(".bss", 0) == 0;
                EXPECT_FALSE(data && size != 0) << arch << " " << member << " has " << name;
                if (name.find("char_class_table") != std::string::npos)
                    EXPECT_EQ(name, ".rodata.char_class_table") << arch;
            }
        }
        ++checked;
    }
    if (checked == 0)
        GTEST_SKIP() << "no target libraries in " << KOVRA_TARGET_DIR;
}

TEST(RuntimeTargetCode, EveryMemoryAccessIsOneByte) {
    int checked = 0;
    for (const char *arch : targetcode::kArches) {
        if (!targetcode::have_library(arch))
            continue;
        std::string obj = targetcode::extract(arch, "string.cpp.obj");
        ASSERT_FALSE(obj.empty()) << arch;
        int byte_accesses = 0;
        for (const auto &i : targetcode::instructions(obj)) {
            const std::string &m = i.mnemonic;
            bool load_store = m.rfind("ldr", 0) == 0 || m.rfind("str", 0) == 0 || m.rfind("ldm", 0) == 0 ||
                              m.rfind("stm", 0) == 0 || m.rfind("vld", 0) == 0 || m.rfind("vst", 0) == 0;
            if (!load_store)
                continue;  // push and pop only touch the stack
            bool single_byte = m.rfind("ldrb", 0) == 0 || m.rfind("strb", 0) == 0;
            EXPECT_TRUE(single_byte) << arch << " " << i.function << ": " << i.text;
            ++byte_accesses;
        }
        EXPECT_GT(byte_accesses, 20) << arch;
        ++checked;
    }
    if (checked == 0)
        GTEST_SKIP() << "no target libraries in " << KOVRA_TARGET_DIR;
}

}  // namespace
