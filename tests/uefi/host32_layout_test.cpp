// The stub's host tests run with the target's 32-bit pointers and sizes.
#include <gtest/gtest.h>

#include <cstdint>

#include "boot_types.h"

TEST(Host32Layout, PointersAndAddressesAre32Bits) {
    EXPECT_EQ(sizeof(void *), 4u);
    EXPECT_EQ(sizeof(addr_t), 4u);
    EXPECT_EQ(sizeof(size_t), 4u);
}
