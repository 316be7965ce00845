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

// GetVariable that succeeds for one variable with a reported size of the
// test's choosing (the data written is the variable's own, at most one byte).
struct SizeLie {
    static inline decltype(EFI_RUNTIME_SERVICES::GetVariable) real = nullptr;
    static inline std::u16string name;
    static inline UINTN reported = 0;
    static EFI_STATUS get(const CHAR16 *n, const EFI_GUID *vendor, uint32_t *attributes, UINTN *size,
                          void *data) {
        EFI_STATUS st = real(n, vendor, attributes, size, data);
        if (st == EFI_SUCCESS && name == n) *size = reported;
        return st;
    }
};

TEST(SecureBootFaults, SuccessWithAnySizeButOneIsAFailedRead) {
    // Each variable holds the byte that would turn Secure Boot off; the lie
    // about its size must make it count as unread.
    struct F {
        const char16_t *variable;
        UINTN reported;
        int want;
        const char *message;
    } cases[] = {
        {u"SecureBoot", 0, SECBOOT_UNKNOWN, UNKNOWN},  {u"SecureBoot", 2, SECBOOT_UNKNOWN, UNKNOWN},
        {u"SecureBoot", 0x100, SECBOOT_UNKNOWN, UNKNOWN}, {u"SetupMode", 0, SECBOOT_ON, ON},
        {u"SetupMode", 2, SECBOOT_ON, ON},             {u"MokSBStateRT", 0, SECBOOT_ON, ON},
        {u"MokSBStateRT", 4, SECBOOT_ON, ON},          {u"SetupMode", 1, SECBOOT_OFF, ""},
    };
    for (const F &f : cases) {
        SCOPED_TRACE(sim::utf16_to_utf8(f.variable) + " " + std::to_string(f.reported));
        sim::Firmware fw;
        firmware_systab = fw.systab();
        log_threshold = LOG_THRESHOLD_DEFAULT;
        std::u16string name(f.variable);
        fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, NV, {name == u"SecureBoot" ? uint8_t(0) : uint8_t(1)});
        fw.set_variable(u"SetupMode", EFI_GLOBAL_VARIABLE, NV, {name == u"SetupMode" ? uint8_t(1) : uint8_t(0)});
        if (name == u"MokSBStateRT")
            fw.set_variable(u"MokSBStateRT", MOK_VARIABLE_VENDOR_GUID, VOLATILE, {1});
        SizeLie::real = fw.systab()->RuntimeServices->GetVariable;
        SizeLie::name = name;
        SizeLie::reported = f.reported;
        fw.systab()->RuntimeServices->GetVariable = SizeLie::get;
        EXPECT_EQ(query_secure_boot(), f.want);
        std::vector<std::string> want;
        if (*f.message) want.push_back(f.message);
        EXPECT_EQ(fw.console_lines(), want);
    }
}

}  // namespace
