// Device-tree memory picker of the plain road.
//
// Runs before the global offset table is fixed and before BSS is cleared,
// with the MMU off: everything lives in registers and on the stack, the
// strings below are reached PC-relatively, and the tree is only read.
#include "boot.h"
#include "runtime.h"

#if KOVRA_HAVE_FDT
#include <libfdt.h>
#endif

extern "C" uint64_t dt_read_cells(const void *cells, uint32_t count) {
    const uint8_t *p = static_cast<const uint8_t *>(cells);
    uint64_t value = 0;
    unsigned bytes = count >= 2 ? 8 : 4;
    for (unsigned i = 0; i < bytes; ++i)
        value = (value << 8) | p[i];
    return value;
}

#if KOVRA_HAVE_FDT

namespace {

constexpr uint32_t NO_BANK = 0xFFFFFFFF;
// Highest start that still rounds up to a granule inside 32 bits.
constexpr uint32_t HIGHEST_ROUNDABLE_START = 0u - MEM_START_GRANULE;

uint32_t cell_at(const uint8_t *cells, uint32_t index) {
    return static_cast<uint32_t>(dt_read_cells(cells + 4 * index, 1));
}

// base + size, held at the top of the 64-bit range instead of wrapping.
uint64_t saturating_end(uint32_t base, uint64_t size) {
    uint64_t end = base + size;
    return end < size ? ~uint64_t(0) : end;
}

// Only a value holding "memory" and its NUL inside the property counts.
bool is_memory_node(const void *tree, int node) {
    int len = 0;
    const char *type = static_cast<const char *>(fdt_getprop(tree, node, "device_type", &len));
    if (type == nullptr || len <= 0)
        return false;
    size_t bound = static_cast<size_t>(len);
    if (KOVRA_RT(strnlen)(type, bound) == bound)
        return false;
    return KOVRA_RT(strcmp)(type, "memory") == 0;
}

// The library's tag step does not check that it moves forward: a property
// length of -12 to -9 makes it return the offset it was given, and every
// walk over such a tree (node and property lookups, fdt_next_node) would
// loop for ever. One pass over the structure block finds such a tree; it
// reads what those walks would read.
bool walk_moves_on(const void *tree) {
    int offset = 0;
    for (;;) {
        int next = 0;
        uint32_t tag = fdt_next_tag(tree, offset, &next);
        if (tag == FDT_END || next < 0)
            return true;
        if (next <= offset)
            return false;
        offset = next;
    }
}

}  // namespace

extern "C" uint32_t dt_root_cell_count(const void *tree, const char *name) {
    int root = fdt_path_offset(tree, "/");
    if (root < 0)
        return 1;
    int len = 0;
    const void *value = fdt_getprop(tree, root, name, &len);
    if (value == nullptr || len < 4)
        return 1;
    return static_cast<uint32_t>(dt_read_cells(value, 1));
}

extern "C" uint32_t dt_pick_memory_start(uint32_t default_start, const void *tree) {
    // A misaligned pointer is no device tree; reading through it with the MMU
    // off would fault.
    addr_t where = reinterpret_cast<addr_t>(tree);
    if (where == 0 || (where & 3) != 0)
        return default_start;
    const uint8_t *magic = static_cast<const uint8_t *>(tree);
    if (magic[0] != 0xd0 || magic[1] != 0x0d || magic[2] != 0xfe || magic[3] != 0xed)
        return default_start;
    // A header whose blocks do not lie inside its total size would send the
    // library's lookups past the tree.
    if (fdt_check_header(tree) != 0 || !walk_moves_on(tree))
        return default_start;

    // An entry needs an address cell and a size cell.
    uint32_t ac = dt_root_cell_count(tree, "#address-cells");
    uint32_t sc = dt_root_cell_count(tree, "#size-cells");
    if (ac == 0 || sc == 0 || ac > 2 || sc > 2)
        return default_start;
    uint32_t entry_cells = ac + sc;
    int entry_bytes = static_cast<int>(4 * entry_cells);

    bool have_window = false;
    uint32_t window_base = 0;
    uint64_t window_end = 0;
    int chosen = fdt_path_offset(tree, "/chosen");
    if (chosen >= 0) {
        int len = 0;
        const uint8_t *range =
            static_cast<const uint8_t *>(fdt_getprop(tree, chosen, "kovra,usable-memory-range", &len));
        if (range != nullptr && len >= entry_bytes) {
            uint64_t size = dt_read_cells(range + 4 * ac, sc);
            if (size == 0)
                return default_start;
            if (ac == 2 && cell_at(range, 0) != 0)
                return default_start;
            window_base = cell_at(range, ac - 1);
            window_end = saturating_end(window_base, size);
            have_window = true;
        }
    }

    int node = fdt_next_node(tree, -1, nullptr);
    if (node < 0)
        return default_start;
    uint32_t lowest = NO_BANK;
    for (; node >= 0; node = fdt_next_node(tree, node, nullptr)) {
        if (!is_memory_node(tree, node))
            continue;
        int len = 0;
        const void *list = fdt_getprop(tree, node, "kovra,usable-memory", &len);
        if (list == nullptr)
            list = fdt_getprop(tree, node, "reg", &len);
        if (list == nullptr || len < 0)
            continue;
        uint32_t cells_left = static_cast<uint32_t>(len) / 4;
        for (const uint8_t *entry = static_cast<const uint8_t *>(list); cells_left >= entry_cells;
             entry += 4 * entry_cells, cells_left -= entry_cells) {
            uint64_t size = dt_read_cells(entry + 4 * ac, sc);
            if (size == 0 || (ac == 2 && cell_at(entry, 0) != 0))
                continue;
            uint32_t base = cell_at(entry, ac - 1);
            uint64_t end = saturating_end(base, size);
            if (have_window) {
                uint32_t start = base > window_base ? base : window_base;
                uint64_t limit = end < window_end ? end : window_end;
                if (start < limit && start < lowest)
                    lowest = start;
            } else {
                if (base <= default_start && default_start < end)
                    return default_start;
                if (base < lowest)
                    lowest = base;
            }
        }
    }

    // Nothing usable, or a start that has no granule boundary above it.
    if (lowest > HIGHEST_ROUNDABLE_START)
        return default_start;
    return ((lowest - 1) | (MEM_START_GRANULE - 1)) + 1;
}

#else  // !KOVRA_HAVE_FDT

// Images without the device-tree library keep the guessed start.
extern "C" uint32_t dt_pick_memory_start(uint32_t default_start, const void *) {
    return default_start;
}

#endif
