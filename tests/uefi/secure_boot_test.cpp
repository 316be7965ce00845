// The Secure Boot decision over the three variables, with the message each
// outcome prints and the variables each one reads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim_firmware.h"
#include "uefi/globals.h"
#include "uefi/secure_boot.h"

namespace {

using V = std::vector<uint8_t>;

struct Case {
    const char *name;
    V secure_boot;  // empty: absent
    V setup_mode;
    V mok;
    uint32_t mok_attributes;
    int want;
    const char *message;  // "" for none
    uint32_t reads;       // GetVariable calls
};

constexpr uint32_t NV = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr uint32_t VOLATILE = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
const char ON[] = "EFI stub: UEFI Secure Boot is enabled.";
const char UNKNOWN[] = "EFI stub: ERROR: Could not determine UEFI Secure Boot status.";

class SecureBoot : public ::testing::TestWithParam<Case> {
  protected:
    sim::Firmware fw;
    void SetUp() override {
        firmware_systab = fw.systab();
        log_threshold = LOG_THRESHOLD_DEFAULT;
    }
};

TEST_P(SecureBoot, Decision) {
    const Case &c = GetParam();
    if (!c.secure_boot.empty()) fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, NV, c.secure_boot);
    if (!c.setup_mode.empty()) fw.set_variable(u"SetupMode", EFI_GLOBAL_VARIABLE, NV, c.setup_mode);
    if (!c.mok.empty()) fw.set_variable(u"MokSBStateRT", MOK_VARIABLE_VENDOR_GUID, c.mok_attributes, c.mok);
    EXPECT_EQ(query_secure_boot(), c.want);
    std::vector<std::string> want;
    if (*c.message) want.push_back(c.message);
    EXPECT_EQ(fw.console_lines(), want);
    EXPECT_EQ(fw.calls_of(sim::Svc::GetVariable), c.reads);
    EXPECT_TRUE(fw.pools_left().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, SecureBoot,
    ::testing::Values(Case{"NoSecureBootVariable", {}, {1}, {1}, VOLATILE, SECBOOT_OFF, "", 1},
                      Case{"SecureBootTwoBytes", {1, 0}, {}, {}, 0, SECBOOT_UNKNOWN, UNKNOWN, 1},
                      Case{"SecureBootZero", {0}, {}, {}, 0, SECBOOT_OFF, "", 2},
                      Case{"SetupMode", {1}, {1}, {}, 0, SECBOOT_OFF, "", 2},
                      Case{"SetupModeTwoIsNotSetup", {1}, {2}, {}, 0, SECBOOT_ON, ON, 3},
                      Case{"OnWithoutMok", {2}, {0}, {}, 0, SECBOOT_ON, ON, 3},
                      Case{"SetupModeUnreadable", {1}, {1, 1}, {}, 0, SECBOOT_ON, ON, 3},
                      Case{"MokNonVolatile", {1}, {0}, {1}, NV, SECBOOT_ON, ON, 3},
                      Case{"MokVolatileOne", {1}, {0}, {1}, VOLATILE, SECBOOT_OFF, "", 3},
                      Case{"MokVolatileZero", {1}, {0}, {0}, VOLATILE, SECBOOT_ON, ON, 3},
                      Case{"MokTwoBytes", {1}, {0}, {1, 0}, VOLATILE, SECBOOT_ON, ON, 3}),
    [](const ::testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

TEST(SecureBootFaults, ReadFailures) {
    // SecureBoot unreadable: unknown. SetupMode or MokSBStateRT unreadable:
    // as if absent.
    struct F {
        uint32_t failing_read;
        int want;
        const char *message;
    } cases[] = {{1, SECBOOT_UNKNOWN, UNKNOWN}, {2, SECBOOT_OFF, ""}, {3, SECBOOT_ON, ON}};
    for (const F &f : cases) {
        SCOPED_TRACE(f.failing_read);
        sim::Firmware fw;
        firmware_systab = fw.systab();
        log_threshold = LOG_THRESHOLD_DEFAULT;
        fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, NV, {1});
        fw.set_variable(u"SetupMode", EFI_GLOBAL_VARIABLE, NV, {1});
        fw.set_variable(u"MokSBStateRT", MOK_VARIABLE_VENDOR_GUID, VOLATILE, {1});
        if (f.failing_read == 3) fw.set_variable(u"SetupMode", EFI_GLOBAL_VARIABLE, NV, {0});
        fw.fail_service(sim::Svc::GetVariable, f.failing_read, EFI_DEVICE_ERROR);
        EXPECT_EQ(query_secure_boot(), f.want);
        std::vector<std::string> want;
        if (*f.message) want.push_back(f.message);
        EXPECT_EQ(fw.console_lines(), want);
    }
}

}  // namespace
