// The picker and the halt path as the target build compiled them. They may run
// before the start-up has fixed the global offset table (the halt through the
// device-tree library's stack check), so they must reach everything
// PC-relatively: no GOT slot, no absolute address, no data of their own.
#include <gtest/gtest.h>

#include "../dt/target_code.h"

namespace {

TEST(DtPickTargetCode, PreFixupCodeIsPcRelative) {
    const std::set<std::string> allowed = {"R_ARM_CALL", "R_ARM_JUMP24", "R_ARM_REL32"};
    int checked = 0;
    for (const char *arch : targetcode::kArches) {
        if (!targetcode::have_library(arch))
            continue;
        for (const char *member : {"dt_pick.cpp.obj", "halt.cpp.obj", "stack_protector.cpp.obj"}) {
            std::string obj = targetcode::extract(arch, member);
            ASSERT_FALSE(obj.empty()) << arch << " " << member;
            for (const auto &r : targetcode::relocations(obj))
                EXPECT_TRUE(allowed.count(r.type))
                    << arch << " " << member << ": " << r.type << " " << r.symbol << " in " << r.section;
        }
        std::string picker = targetcode::extract(arch, "dt_pick.cpp.obj");
        for (const auto &[name, size] : targetcode::sections(picker)) {
            bool data = name.rfind(".data", 0) == 0 || name.rfind(".bss", 0) == 0;
            EXPECT_FALSE(data && size != 0) << arch << " dt_pick has " << name;
        }
        ++checked;
    }
    if (checked == 0)
        GTEST_SKIP() << "no target libraries in " << KOVRA_TARGET_DIR;
}

TEST(DtPickTargetCode, LibraryOnlyWhereTheImageLinksIt) {
    // armv4 images link no device-tree library: its picker keeps the guess.
    for (const char *arch : targetcode::kArches) {
        if (!targetcode::have_library(arch))
            continue;
        std::set<std::string> called;
        for (const auto &r : targetcode::relocations(targetcode::extract(arch, "dt_pick.cpp.obj")))
            if (r.type == "R_ARM_CALL" || r.type == "R_ARM_JUMP24")
                called.insert(r.symbol);
        if (std::string(arch) == "armv4") {
            EXPECT_TRUE(called.empty()) << arch;
        } else {
            EXPECT_TRUE(called.count("fdt_path_offset")) << arch;
            EXPECT_TRUE(called.count("fdt_next_node")) << arch;
            EXPECT_TRUE(called.count("strcmp")) << arch;
        }
    }
}

}  // namespace
