// The stub's globals as the image file holds them, and the configuration-table
// lookup.

#include <gtest/gtest.h>

#include "sim_firmware.h"
#include "uefi/cpu_mode.h"
#include "uefi/file_loading.h"
#include "uefi/globals.h"
#include "uefi/graphics.h"

namespace {

// Run before any test of this process changes them.
TEST(StubGlobals, InitialValues)
{
    EXPECT_EQ(nullptr, firmware_systab);
    EXPECT_EQ(7, log_threshold);
    EXPECT_EQ(1, nokaslr_flag);
    EXPECT_EQ(0, skip_initrd);
    EXPECT_EQ(0, nochunk_flag);
    EXPECT_EQ(0, skip_virtual_map);
    EXPECT_EQ(0, soft_reserve_off);
    EXPECT_EQ(0, stop_pci_dma);
    EXPECT_EQ(nullptr, cpu_mode_slot);
    EXPECT_EQ(nullptr, path_text_protocol);
    EXPECT_EQ(DISPLAY_REQ_NONE, display_request.kind);
}

TEST(StubGlobals, FindConfigTable)
{
    sim::Firmware fw;
    firmware_systab = fw.systab();
    EXPECT_EQ(nullptr, find_config_table(KOVRA_SEED_TABLE_GUID));

    int a, b, c;
    fw.install_table(EFI_DTB_TABLE_GUID, &a);
    fw.install_table(KOVRA_SEED_TABLE_GUID, &b);
    EXPECT_EQ(&a, find_config_table(EFI_DTB_TABLE_GUID));
    EXPECT_EQ(&b, find_config_table(KOVRA_SEED_TABLE_GUID));
    EXPECT_EQ(nullptr, find_config_table(KOVRA_MEMMAP_TABLE_GUID));

    // A GUID that differs only in its last byte is another GUID.
    EFI_GUID near = KOVRA_SEED_TABLE_GUID;
    near.Data4[7] ^= 1;
    EXPECT_EQ(nullptr, find_config_table(near));

    // A table listing a GUID twice (written directly, as a firmware might):
    // the first entry wins.
    EFI_CONFIGURATION_TABLE twice[3] = {
        {KOVRA_MEMMAP_TABLE_GUID, &a}, {KOVRA_SEED_TABLE_GUID, &b}, {KOVRA_SEED_TABLE_GUID, &c}};
    EFI_SYSTEM_TABLE st = *fw.systab();
    st.NumberOfTableEntries = 3;
    st.ConfigurationTable = twice;
    firmware_systab = &st;
    EXPECT_EQ(&b, find_config_table(KOVRA_SEED_TABLE_GUID));
    st.NumberOfTableEntries = 1;  // only the entries counted are searched
    EXPECT_EQ(nullptr, find_config_table(KOVRA_SEED_TABLE_GUID));
    st.NumberOfTableEntries = 0;
    EXPECT_EQ(nullptr, find_config_table(KOVRA_MEMMAP_TABLE_GUID));
    firmware_systab = nullptr;
}

}  // namespace
