// libFuzzer harness over devtree_handover on the simulated firmware (32-bit
// host build, like the stub's tests): a hostile device tree from a "dtb="
// file or from the firmware's configuration table.
//
// Input: one byte of switches, then the tree.
//   bit 0  the tree is the "dtb=" file (Secure Boot off); else the table's
//   bit 1  empty command line
//   bit 2  the file is the input bytes exactly; else zero-padded to whole
//          pages, so that it ends where the RAM ends, at an inaccessible page
// The table's tree is put in read-only pages that end at an inaccessible
// page (its header's total size lowered to the input's where it claims
// more): a read past the tree or any write to it faults, also inside the
// (uninstrumented) device-tree library.
//
// It asserts the rules of the result: a hand-over with a whole, packed tree
// carrying the /chosen facts, or EFI_LOAD_ERROR with nothing left allocated;
// never a firmware rule broken or a pool overrun.

#include <libfdt.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_input.h"
#include "sim_files.h"
#include "sim_firmware.h"
#include "stub_fixture.h"
#include "uefi/cpu_mode.h"
#include "uefi/devtree_handover.h"
#include "uefi/globals.h"

namespace {

constexpr uint64_t RAM_BASE = 0x80000000;
constexpr uint64_t RAM_BYTES = 8 << 20;
constexpr size_t HEADER_BYTES = 40;
constexpr uint32_t IMAGE_ADDR = 0x80008000;

void need(bool condition, const char *what) {
    if (!condition) {
        fprintf(stderr, "handover_fuzz: %s\n", what);
        abort();
    }
}

// An inaccessible page right after the simulated RAM, kept for the run.
void guard_ram_end(size_t page) {
    static bool done = false;
    if (done) return;
    void *want = reinterpret_cast<void *>(uintptr_t(RAM_BASE + RAM_BYTES));
    void *p = mmap(want, page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    need(p == want, "cannot map the guard page after the RAM");
    done = true;
}

// The table's tree at the end of read-only pages, between two inaccessible
// ones; 8-byte aligned, at least a header long.
struct GuardedTree {
    uint8_t *map = nullptr;
    size_t map_bytes = 0;
    uint8_t *tree = nullptr;

    GuardedTree(const uint8_t *data, size_t size, size_t page) {
        const size_t len = size < HEADER_BYTES ? HEADER_BYTES : size & ~size_t(7);
        const size_t body = (len + page - 1) / page * page;
        map_bytes = body + 2 * page;
        map = static_cast<uint8_t *>(mmap(nullptr, map_bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        need(map != MAP_FAILED, "mmap");
        tree = map + page + body - len;
        need(mprotect(map + page, body, PROT_READ | PROT_WRITE) == 0, "mprotect");
        memset(tree, 0, len);
        memcpy(tree, data, size < len ? size : len);
        if (be32(tree + 4) > len) put_be32(tree + 4, uint32_t(len));
        need(mprotect(map + page, body, PROT_READ) == 0, "mprotect");
    }
    ~GuardedTree() { munmap(map, map_bytes); }
};

void check_handed_tree(const sim::BootResult &r, const std::string &cmdline) {
    const void *tree = reinterpret_cast<const void *>(uintptr_t(r.devtree));
    need(fdt_check_full(tree, r.devtree_size) == 0, "the tree handed over is not whole");
    need(fdt_totalsize(tree) == r.devtree_size, "size handed over is not the tree's");
    need(fdt_totalsize(tree) == fdt_off_dt_strings(tree) + fdt_size_dt_strings(tree), "tree not packed");
    need(fdt_num_mem_rsv(tree) == 0, "reservations left");
    int chosen = fdt_path_offset(tree, "/chosen");
    need(chosen >= 0, "no /chosen");
    int len = 0;
    for (const char *name : {"kovra,uefi-system-table", "kovra,uefi-mmap-start"}) {
        need(fdt_getprop(tree, chosen, name, &len) != nullptr && len == 8, name);
    }
    for (const char *name : {"kovra,uefi-mmap-size", "kovra,uefi-mmap-desc-size", "kovra,uefi-mmap-desc-ver"}) {
        need(fdt_getprop(tree, chosen, name, &len) != nullptr && len == 4, name);
    }
    if (!cmdline.empty()) {
        const char *args = static_cast<const char *>(fdt_getprop(tree, chosen, "bootargs", &len));
        need(args != nullptr && std::string(args, len) == cmdline + '\0', "bootargs");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const uint8_t switches = data[0];
    const bool from_file = switches & 1;
    const bool empty_cmdline = switches & 2;
    const bool exact_file = switches & 4;
    ++data;
    --size;
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    guard_ram_end(page);

    stub_fixture::reset_stub_state();
    cpu_mode_record record{};
    cpu_mode_slot = &record;
    {
        sim::Firmware fw;
        sim::Volume vol{fw};
        firmware_systab = fw.systab();
        fw.loaded_image()->DeviceHandle = vol.handle;
        fw.add_ram(0x40000000, 16 * sim::PAGE, EfiRuntimeServicesData, EFI_MEMORY_RUNTIME | EFI_MEMORY_WB, false);
        fw.add_ram(RAM_BASE, RAM_BYTES);

        std::string cmdline = empty_cmdline ? "" : "console=ttyAMA0";
        GuardedTree *table_tree = nullptr;
        if (from_file) {
            sim::Bytes file(data, data + size);
            if (!exact_file || file.empty()) file.resize(size == 0 ? page : (size + page - 1) / page * page);
            vol.files[u"board.dtb"] = {file, std::nullopt};
            cmdline = empty_cmdline ? "" : "console=ttyAMA0 dtb=board.dtb";
            fw.set_load_options(u"dtb=board.dtb");
        } else {
            table_tree = new GuardedTree(data, size, page);
            fw.install_table(EFI_DTB_TABLE_GUID, table_tree->tree);
        }

        sim::BootResult r = sim::run_boot([&] {
            return devtree_handover(fw.image_handle(), fw.loaded_image(), IMAGE_ADDR, cmdline.c_str());
        });
        if (r.handed_off) {
            check_handed_tree(r, cmdline);
        } else {
            need(r.status == EFI_LOAD_ERROR, "failed with a status other than EFI_LOAD_ERROR");
            need(fw.pages_left().empty() && fw.pools_left().empty(), "a failed hand-over left allocations");
            need(!fw.boot_services_exited, "failed after ExitBootServices");
        }
        need(fw.violations.empty(), "a firmware rule was broken");
        need(fw.pool_overruns().empty(), "a pool block was overrun");
        need(vol.open_handles() == 0, "a file was left open");
        delete table_tree;
    }
    cpu_mode_slot = nullptr;
    return 0;
}
