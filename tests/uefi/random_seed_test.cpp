// The seed table from every combination of RNG protocol, "RandomSeed"
// variable and earlier table; seed memory zeroed before it is freed; the
// variable deleted once used.

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim_firmware.h"
#include "sim_rng.h"
#include "uefi/console.h"
#include "uefi/globals.h"
#include "uefi/random_seed.h"

namespace {

// Runs refresh_seed_table and rng_bytes against simulated firmware and checks the installed seed
// table, the console lines, the returned status and what happens to each memory block. A new table
// is the RNG output, the variable's bytes and a short enough earlier table joined in that order,
// and it needs at least one of the first two. Bench hooks FreePool so that freed blocks can be
// inspected for leftover seed bytes, while other hooks make GetVariable misreport sizes. The hooks
// keep the real service in a global, which has to be saved before the hook is installed and is put
// back afterwards.
const std::u16string SEED_NAME = u"RandomSeed";
// Used for a failed pool allocation. WARN_NONE covers the other failures, a failed table install
// among them, and WARN_RETAIN follows either one when an earlier table exists.
const std::string WARN_ALLOC = "EFI stub: WARNING: Failed to allocate memory for RNG seed.";
const std::string WARN_NONE =
    "EFI stub: WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable";
const std::string WARN_RETAIN = "EFI stub: WARNING: Retaining bootloader-supplied seed only";

// Every FreePool's block as it was at the moment of the free.
std::map<uint32_t, std::vector<uint8_t>> g_freed;
// The real FreePool, which the recording hook forwards to. It is a global because a boot service
// is a plain function pointer with no room for state.
EFI_STATUS (*g_free_pool)(void *) = nullptr;

EFI_STATUS recording_free_pool(void *p) {
    auto &pools = sim::active().pools_left();
    // The pool ledger is keyed by 32-bit address, so the pointer is narrowed to match.
    auto it = pools.find(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)));
    // A pointer the ledger does not know is passed on unrecorded, which avoids reading memory of
    // unknown size.
    if (it != pools.end()) {
        const uint8_t *b = static_cast<const uint8_t *>(p);
        // The copy has to be taken before the real free; afterwards the contents may no longer be
        // read.
        g_freed[it->first] = std::vector<uint8_t>(b, b + it->second.size);
    }
    return g_free_pool(p);
}

// A GetVariable that reports more bytes than the buffer it was given.
EFI_STATUS (*g_get_variable)(const CHAR16 *, const EFI_GUID *, uint32_t *, UINTN *, void *) = nullptr;
EFI_STATUS lying_get_variable(const CHAR16 *name, const EFI_GUID *vendor, uint32_t *attr, UINTN *size,
                              void *data) {
    EFI_STATUS st = g_get_variable(name, vendor, attr, size, data);
    // The probe passes a null data pointer and stays honest. Only a successful read is inflated: a
    // 16-byte variable is reported as 80 bytes.
    if (st == EFI_SUCCESS && data) *size += 64;
    return st;
}

// Unlike a bench that demands empty pools, this one leaves pool counts to each test, because an
// installed table rightly stays allocated after the call.
struct Bench {
    Bench() {
        firmware_systab = fw.systab();
        log_threshold = LOG_THRESHOLD_DEFAULT;
        // The record is global and outlives each Bench, so blocks from the previous scope must be
        // dropped here.
        g_freed.clear();
        // Saved before the replacement. In the other order the hook would forward to itself
        // without end.
        g_free_pool = fw.systab()->BootServices->FreePool;
        fw.systab()->BootServices->FreePool = recording_free_pool;
    }
    ~Bench() {
        fw.systab()->BootServices->FreePool = g_free_pool;
        EXPECT_TRUE(fw.violations.empty()) << fw.ledger_text();
        EXPECT_TRUE(fw.pool_overruns().empty());
    }

    // An earlier loader's table in firmware pool, installed.
    seed_table *install_earlier(uint32_t length, uint8_t fill) {
        void *p = nullptr;
        // Four bytes for the length word, then the seed bytes. This goes through the real service
        // and so counts as an AllocatePool call, which matters to tests that fail the nth one.
        EXPECT_EQ(fw.systab()->BootServices->AllocatePool(EfiACPIReclaimMemory, 4 + length, &p),
                  EFI_SUCCESS);
        auto *t = static_cast<seed_table *>(p);
        t->seed_length = length;
        memset(t->bytes, fill, length);
        fw.install_table(KOVRA_SEED_TABLE_GUID, t);
        return t;
    }

    // Null when no table is installed under the GUID, which several tests compare against
    // directly.
    const seed_table *installed() const {
        return static_cast<const seed_table *>(fw.table(KOVRA_SEED_TABLE_GUID));
    }

    sim::Firmware fw;
};

// Counting bytes as the simulated RNG produces them: rng_output(1, 32) is 1 to 32. The cast wraps
// past 255.
std::vector<uint8_t> rng_output(uint8_t first, uint32_t n) {
    std::vector<uint8_t> v;
    for (uint32_t i = 0; i < n; ++i) v.push_back(static_cast<uint8_t>(first + i));
    return v;
}

std::vector<uint8_t> pattern(uint32_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    // Steps of 7 modulo 256, so a seed of 0x41 gives 0x41, 0x48, 0x4f. The stride keeps variable
    // bytes distinguishable from the RNG's run of consecutive values.
    for (uint32_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
    return v;
}

// The from offset skips a length word or a used part of the table. An offset at or past the end
// yields true, as for an earlier table with no seed bytes.
bool all_zero(const std::vector<uint8_t> &v, size_t from = 0) {
    for (size_t i = from; i < v.size(); ++i)
        if (v[i]) return false;
    return true;
}

// Fails refuses both algorithms. RawFailsHard fails RAW with an error other than EFI_UNSUPPORTED,
// which must not lead to a second attempt.
enum class RngKind { None, Raw, DefaultOnly, Fails, RawFailsHard };
// ReadFails and DeleteFails both hold a 16-byte variable; they differ in whether the second
// GetVariable or the first SetVariable goes wrong.
enum class VarKind { None, Ok16, Ok64, ReadFails, DeleteFails };

const char *rng_name(RngKind k) {
    // With no default label, a compiler can warn when a new enumerator is left without a name.
    switch (k) {
    case RngKind::None: return "no rng";
    case RngKind::Raw: return "rng raw";
    case RngKind::DefaultOnly: return "rng default only";
    case RngKind::Fails: return "rng fails";
    case RngKind::RawFailsHard: return "rng raw error";
    }
    return "?";
}

const char *var_name(VarKind k) {
    switch (k) {
    case VarKind::None: return "no variable";
    case VarKind::Ok16: return "variable 16";
    case VarKind::Ok64: return "variable 64";
    case VarKind::ReadFails: return "variable read fails";
    case VarKind::DeleteFails: return "variable delete fails";
    }
    return "?";
}

// Covers 5 RNG kinds, 5 variable kinds and 5 earlier tables, 125 runs in all. Expected results are
// computed from three facts: whether the RNG delivered, whether the variable was used, and whether
// the earlier table is carried over.
TEST(RandomSeed, EveryCombinationOfSources) {
    const RngKind rngs[] = {RngKind::None, RngKind::Raw, RngKind::DefaultOnly, RngKind::Fails,
                            RngKind::RawFailsHard};
    const VarKind vars[] = {VarKind::None, VarKind::Ok16, VarKind::Ok64, VarKind::ReadFails,
                            VarKind::DeleteFails};
    // Minus one means no earlier table. 0 is a present but empty one, 512 the longest that is
    // still carried over, and 600 is past that limit.
    const int earliers[] = {-1, 0, 8, 512, 600};
    for (RngKind rk : rngs)
        for (VarKind vk : vars)
            for (int el : earliers) {
                std::string desc = std::string(rng_name(rk)) + ", " + var_name(vk) + ", earlier " +
                                   std::to_string(el);
                Bench b;
                // Stays empty for RngKind::None, so no RNG protocol is set up. Declared after the
                // Bench, it is destroyed before the firmware it was built on.
                std::optional<sim::Rng> rng;
                if (rk != RngKind::None) {
                    rng.emplace(b.fw);
                    // Makes a failing RNG leave 32 bytes of junk in the caller's buffer, which the
                    // slack check further down would expose.
                    rng->junk_bytes = 32;
                    if (rk == RngKind::DefaultOnly) rng->raw_status = EFI_UNSUPPORTED;
                    if (rk == RngKind::Fails) {
                        rng->raw_status = EFI_UNSUPPORTED;
                        rng->default_status = EFI_NOT_READY;
                    }
                    if (rk == RngKind::RawFailsHard) rng->raw_status = EFI_DEVICE_ERROR;
                }
                uint32_t var_size = vk == VarKind::None ? 0 : vk == VarKind::Ok64 ? 64 : 16;
                std::vector<uint8_t> var_bytes = pattern(var_size, 0x41);
                if (var_size) b.fw.set_variable(SEED_NAME, KOVRA_SEED_TABLE_GUID, 7, var_bytes);
                // The first GetVariable call asks for the size; the second reads the bytes, and
                // that is the one failed here.
                if (vk == VarKind::ReadFails) b.fw.fail_service(sim::Svc::GetVariable, 2, EFI_DEVICE_ERROR);
                if (vk == VarKind::DeleteFails) b.fw.fail_service(sim::Svc::SetVariable, 1, EFI_WRITE_PROTECTED);
                seed_table *earlier = el >= 0 ? b.install_earlier(static_cast<uint32_t>(el), 0xe5) : nullptr;
                // Kept as a number because the block may be freed by the call below, after which
                // the pointer must not be followed.
                uint32_t earlier_addr = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(earlier));

                EFI_STATUS st = refresh_seed_table();

                bool fresh = rk == RngKind::Raw || rk == RngKind::DefaultOnly;
                // DeleteFails does not count as used: bytes that were read but whose variable
                // could not be deleted are left out of the table.
                bool var_used = vk == VarKind::Ok16 || vk == VarKind::Ok64;
                // Depends on the length alone. A carried table still does not cause a refresh
                // unless the RNG or the variable delivers too.
                bool carried = el >= 0 && el <= 512;
                std::vector<std::string> lines = b.fw.console_lines();

                // The RNG: RAW first, the default only after EFI_UNSUPPORTED.
                if (rng) {
                    std::vector<bool> algos;
                    for (auto &c : rng->calls) {
                        algos.push_back(c.raw);
                        EXPECT_EQ(c.length, 32u) << desc;
                    }
                    std::vector<bool> want = {true};
                    // The default algorithm is tried in the DefaultOnly and Fails cases, where RAW
                    // answered EFI_UNSUPPORTED.
                    if (rk != RngKind::Raw && rk != RngKind::RawFailsHard) want.push_back(false);
                    EXPECT_EQ(algos, want) << desc;
                }
                // The variable is gone exactly when its bytes were used.
                if (var_size) {
                    EXPECT_EQ(b.fw.variable(SEED_NAME, KOVRA_SEED_TABLE_GUID) == nullptr, var_used) << desc;
                }

                // With neither source present the call has nothing to do: no warning, no
                // allocation left behind, and the earlier table stays installed.
                if (!rng && !var_size) {
                    EXPECT_EQ(st, EFI_NOT_FOUND) << desc;
                    EXPECT_TRUE(lines.empty()) << desc;
                    EXPECT_EQ(b.installed(), earlier) << desc;
                    EXPECT_EQ(b.fw.pools_left().size(), earlier ? 1u : 0u) << desc;
                    continue;
                }
                // A source existed but gave nothing usable. The earlier table must come through
                // with its length, bytes and installation unchanged, whatever its size.
                if (!fresh && !var_used) {
                    std::vector<std::string> want = {WARN_NONE};
                    if (earlier) want.push_back(WARN_RETAIN);
                    EXPECT_EQ(lines, want) << desc;
                    EXPECT_TRUE(EFI_ERROR(st)) << desc;
                    EXPECT_EQ(b.installed(), earlier) << desc;
                    if (earlier) {
                        EXPECT_EQ(earlier->seed_length, static_cast<uint32_t>(el)) << desc;
                        EXPECT_EQ(std::vector<uint8_t>(earlier->bytes, earlier->bytes + el),
                                  std::vector<uint8_t>(el, 0xe5)) << desc;
                    }
                    // The one block freed was the new table, zeroed.
                    ASSERT_EQ(g_freed.size(), 1u) << desc;
                    EXPECT_TRUE(all_zero(g_freed.begin()->second)) << desc;
                    EXPECT_EQ(b.fw.pools_left().size(), earlier ? 1u : 0u) << desc;
                    continue;
                }

                EXPECT_EQ(st, EFI_SUCCESS) << desc;
                EXPECT_TRUE(lines.empty()) << desc;
                const seed_table *t = b.installed();
                ASSERT_NE(t, nullptr) << desc;
                // The result is a new block even when the earlier bytes are carried; the old table
                // is not extended in place.
                ASSERT_NE(t, earlier) << desc;
                // Order matters: RNG, then variable, then earlier. For a raw RNG, a 16-byte
                // variable and an earlier table of 8, the seed is 32 + 16 + 8 = 56 bytes.
                std::vector<uint8_t> want;
                if (fresh) want = rng_output(1, 32);
                if (var_used) want.insert(want.end(), var_bytes.begin(), var_bytes.end());
                if (carried) want.insert(want.end(), el, 0xe5);
                ASSERT_EQ(t->seed_length, want.size()) << desc;
                EXPECT_EQ(std::vector<uint8_t>(t->bytes, t->bytes + t->seed_length), want) << desc;
                // Sized for every source that might have delivered.
                uint32_t t_addr = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(t));
                ASSERT_EQ(b.fw.pools_left().count(t_addr), 1u) << desc;
                uint32_t size = b.fw.pools_left().at(t_addr).size;
                // Counts sources that were present, not those that delivered. A hard RAW failure
                // with a 16-byte variable and no earlier table gives 4 + 32 + 16 = 52 bytes for a
                // 16-byte seed; the 600-byte table adds nothing.
                EXPECT_EQ(size, 4 + (rng ? 32u : 0u) + var_size + (carried ? el : 0)) << desc;
                EXPECT_EQ(b.fw.pools_left().at(t_addr).type, EfiACPIReclaimMemory) << desc;
                // Slack past the table holds no seed material.
                std::vector<uint8_t> whole(reinterpret_cast<const uint8_t *>(t),
                                           reinterpret_cast<const uint8_t *>(t) + size);
                // Checks from the end of the seed to the end of the block, where junk from a
                // failed RNG or an unused variable could remain.
                EXPECT_TRUE(all_zero(whole, 4 + t->seed_length)) << desc;
                // One entry under the GUID.
                int entries = 0;
                for (auto &e : b.fw.tables())
                    if (!memcmp(&e.VendorGuid, &KOVRA_SEED_TABLE_GUID, 16)) ++entries;
                EXPECT_EQ(entries, 1) << desc;
                if (earlier && carried) {
                    // Retired: its seed bytes zeroed (not its length), then freed.
                    EXPECT_EQ(b.fw.pools_left().count(earlier_addr), 0u) << desc;
                    ASSERT_EQ(g_freed.count(earlier_addr), 1u) << desc;
                    const auto &old = g_freed[earlier_addr];
                    uint32_t len;
                    // Copied out rather than read through a cast pointer, since a byte vector
                    // promises no uint32_t object there.
                    memcpy(&len, old.data(), 4);
                    EXPECT_EQ(len, static_cast<uint32_t>(el)) << desc;
                    EXPECT_TRUE(all_zero(old, 4)) << desc;
                    EXPECT_EQ(b.fw.pools_left().size(), 1u) << desc;
                } else if (earlier) {
                    // Too long to carry: replaced, neither zeroed nor freed.
                    EXPECT_EQ(b.fw.pools_left().count(earlier_addr), 1u) << desc;
                    EXPECT_EQ(earlier->bytes[0], 0xe5) << desc;
                    // Indexing by el - 1 is valid because 600 is the one length that reaches this
                    // branch.
                    EXPECT_EQ(earlier->bytes[el - 1], 0xe5) << desc;
                    EXPECT_TRUE(g_freed.empty()) << desc;
                } else {
                    EXPECT_EQ(b.fw.pools_left().size(), 1u) << desc;
                    EXPECT_TRUE(g_freed.empty()) << desc;
                }
            }
}

TEST(RandomSeed, StatusOfTheLastFailingStep) {
    {
        Bench b;
        sim::Rng rng(b.fw);
        rng.raw_status = EFI_DEVICE_ERROR;
        EXPECT_EQ(refresh_seed_table(), EFI_DEVICE_ERROR);
    }
    {
        Bench b;
        sim::Rng rng(b.fw);
        rng.raw_status = EFI_DEVICE_ERROR;
        b.fw.set_variable(SEED_NAME, KOVRA_SEED_TABLE_GUID, 7, pattern(8, 1));
        b.fw.fail_service(sim::Svc::SetVariable, 1, EFI_WRITE_PROTECTED);
        // Two steps failed here, the RNG and then the variable's deletion. The later status
        // replaces the earlier one, so the device error is not what comes back.
        EXPECT_EQ(refresh_seed_table(), EFI_WRITE_PROTECTED);
    }
    {
        Bench b;
        b.fw.set_variable(SEED_NAME, KOVRA_SEED_TABLE_GUID, 7, pattern(8, 1));
        b.fw.fail_service(sim::Svc::GetVariable, 2, EFI_DEVICE_ERROR);
        // The size probe succeeded, so the variable counts as a source that failed, not as one
        // that was absent.
        EXPECT_EQ(refresh_seed_table(), EFI_DEVICE_ERROR);
    }
}

TEST(RandomSeed, AllocationAndInstallFailures) {
    for (bool with_earlier : {false, true})
        for (sim::Svc svc : {sim::Svc::AllocatePool, sim::Svc::InstallConfigurationTable}) {
            Bench b;
            sim::Rng rng(b.fw);
            b.fw.set_variable(SEED_NAME, KOVRA_SEED_TABLE_GUID, 7, pattern(16, 3));
            seed_table *earlier = with_earlier ? b.install_earlier(8, 0x77) : nullptr;
            // install_earlier has already used up the first AllocatePool call, so the table's own
            // allocation is the second when an earlier table exists.
            uint32_t nth = svc == sim::Svc::AllocatePool ? (with_earlier ? 2 : 1) : 1;
            b.fw.fail_service(svc, nth, EFI_OUT_OF_RESOURCES);
            EXPECT_EQ(refresh_seed_table(), EFI_OUT_OF_RESOURCES);
            // A failed install gets the general warning, not one of its own.
            std::vector<std::string> want = {svc == sim::Svc::AllocatePool ? WARN_ALLOC : WARN_NONE};
            if (with_earlier) want.push_back(WARN_RETAIN);
            EXPECT_EQ(b.fw.console_lines(), want);
            EXPECT_EQ(b.installed(), earlier);
            if (earlier) {
                EXPECT_EQ(earlier->bytes[7], 0x77);
            }
            // The new block is gone in both failure cases; what may remain is the earlier table,
            // still installed.
            EXPECT_EQ(b.fw.pools_left().size(), with_earlier ? 1u : 0u) << b.fw.ledger_text();
            if (svc == sim::Svc::InstallConfigurationTable) {
                ASSERT_EQ(g_freed.size(), 1u);
                EXPECT_TRUE(all_zero(g_freed.begin()->second));
                // Its bytes were used: the variable was read and deleted first.
                EXPECT_EQ(b.fw.variable(SEED_NAME, KOVRA_SEED_TABLE_GUID), nullptr);
            } else {
                // The allocation comes before the variable is read and deleted, so when it fails
                // the stored seed is kept for a later attempt.
                EXPECT_NE(b.fw.variable(SEED_NAME, KOVRA_SEED_TABLE_GUID), nullptr);
            }
        }
}

TEST(RandomSeed, QuietSourcesPrintNothingEvenWithAnEarlierTable) {
    Bench b;
    seed_table *earlier = b.install_earlier(8, 0x11);
    EXPECT_EQ(refresh_seed_table(), EFI_NOT_FOUND);
    // WARN_RETAIN accompanies another warning. Having nothing to refresh from is not a failure, so
    // the retained table is not mentioned.
    EXPECT_EQ(b.fw.console_utf8(), "");
    EXPECT_EQ(b.installed(), earlier);
    EXPECT_TRUE(g_freed.empty());
}

TEST(RandomSeed, VariableThatChangesOrOverstatesItsSizeIsNotUsed) {
    for (int mode = 0; mode < 2; ++mode) {
        Bench b;
        b.fw.set_variable(SEED_NAME, KOVRA_SEED_TABLE_GUID, 7, pattern(16, 9));
        if (mode == 0) {
            // Grows between the probe and the read.
            b.fw.on_call = [&](sim::Svc s, uint32_t) {
                // The count already includes the call in progress, so 2 means the read itself. The
                // variable grows from 16 to 48 bytes just before the firmware looks at it.
                if (s == sim::Svc::GetVariable && b.fw.calls_of(sim::Svc::GetVariable) == 2)
                    b.fw.set_variable(SEED_NAME, KOVRA_SEED_TABLE_GUID, 7, pattern(48, 9));
            };
        } else {
            g_get_variable = b.fw.systab()->RuntimeServices->GetVariable;
            b.fw.systab()->RuntimeServices->GetVariable = lying_get_variable;
        }
        // When the variable grew, the firmware refuses the read. When the size is inflated, the
        // read claims success with 80 bytes for a 16-byte buffer, and the code has to turn that
        // into the same error.
        EXPECT_EQ(refresh_seed_table(), EFI_BUFFER_TOO_SMALL) << mode;
        EXPECT_EQ(b.fw.console_lines(), std::vector<std::string>{WARN_NONE});
        EXPECT_EQ(b.installed(), nullptr);
        // Bytes that were not used must leave the variable in place.
        EXPECT_NE(b.fw.variable(SEED_NAME, KOVRA_SEED_TABLE_GUID), nullptr);
        ASSERT_EQ(g_freed.size(), 1u);
        EXPECT_TRUE(all_zero(g_freed.begin()->second));
        EXPECT_TRUE(b.fw.pools_left().empty());
        if (mode == 1) b.fw.systab()->RuntimeServices->GetVariable = g_get_variable;
    }
}

// A probe that reports an enormous variable.
EFI_STATUS huge_probe_get_variable(const CHAR16 *name, const EFI_GUID *vendor, uint32_t *attr,
                                   UINTN *size, void *data) {
    EFI_STATUS st = g_get_variable(name, vendor, attr, size, data);
    // A null data pointer marks the size probe, so the read itself would still get a true answer.
    if (!data) *size = 0xfffffff0u;
    return st;
}

std::vector<uint32_t> g_pool_sizes;
EFI_STATUS (*g_allocate_pool)(EFI_MEMORY_TYPE, UINTN, void **) = nullptr;
EFI_STATUS sizing_allocate_pool(EFI_MEMORY_TYPE type, UINTN size, void **out) {
    // Recorded before forwarding, so a request the firmware refuses is still seen.
    g_pool_sizes.push_back(static_cast<uint32_t>(size));
    return g_allocate_pool(type, size, out);
}

// The sizes are 4 + 32 + 0xfffffff0, which wraps in 32 bits to 0x14. A block of 20 bytes would
// then be far too small for the claimed contents, so the sum must stop at 0xffffffff and let the
// allocation fail.
TEST(RandomSeed, SizeSumSaturatesInsteadOfWrapping) {
    Bench b;
    sim::Rng rng(b.fw);
    b.fw.set_variable(SEED_NAME, KOVRA_SEED_TABLE_GUID, 7, pattern(16, 1));
    g_get_variable = b.fw.systab()->RuntimeServices->GetVariable;
    b.fw.systab()->RuntimeServices->GetVariable = huge_probe_get_variable;
    g_allocate_pool = b.fw.systab()->BootServices->AllocatePool;
    b.fw.systab()->BootServices->AllocatePool = sizing_allocate_pool;
    // Cleared right before the call so that the list holds the refresh's own requests and nothing
    // from setup.
    g_pool_sizes.clear();
    EFI_STATUS st = refresh_seed_table();
    // Both services are restored before any check runs or the Bench is torn down.
    b.fw.systab()->RuntimeServices->GetVariable = g_get_variable;
    b.fw.systab()->BootServices->AllocatePool = g_allocate_pool;
    EXPECT_EQ(g_pool_sizes, std::vector<uint32_t>{0xffffffffu});
    EXPECT_TRUE(EFI_ERROR(st));
    EXPECT_EQ(b.fw.console_lines(), std::vector<std::string>{WARN_ALLOC});
    EXPECT_EQ(b.installed(), nullptr);
}

TEST(RandomSeed, PartialRngOutputIsNotLeftInTheTable) {
    Bench b;
    sim::Rng rng(b.fw);
    rng.raw_status = EFI_DEVICE_ERROR;
    rng.junk_bytes = 32;
    b.fw.set_variable(SEED_NAME, KOVRA_SEED_TABLE_GUID, 7, pattern(16, 5));
    // The hard RNG failure does not fail the refresh as a whole, because the variable still
    // supplies a seed.
    ASSERT_EQ(refresh_seed_table(), EFI_SUCCESS);
    const seed_table *t = b.installed();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->seed_length, 16u);
    EXPECT_EQ(std::vector<uint8_t>(t->bytes, t->bytes + 16), pattern(16, 5));
    // The allocation had room for the RNG's 32 bytes; none of the junk remains.
    std::vector<uint8_t> whole(reinterpret_cast<const uint8_t *>(t), reinterpret_cast<const uint8_t *>(t) + 52);
    // The table uses 4 + 16 = 20 bytes of a 52-byte block, so the check covers the last 32.
    EXPECT_TRUE(all_zero(whole, 20));
}

TEST(RandomSeed, RngBytesUsesTheDefaultAlgorithm) {
    Bench b;
    uint8_t buf[8] = {};
    // No RNG exists yet at this point; the simulator is created on the next line, so one Bench
    // shows both outcomes.
    EXPECT_EQ(rng_bytes(8, buf), EFI_NOT_FOUND);
    sim::Rng rng(b.fw);
    EXPECT_EQ(rng_bytes(8, buf), EFI_SUCCESS);
    ASSERT_EQ(rng.calls.size(), 1u);
    // Unlike refresh_seed_table, which asks for RAW first, this helper goes straight to the
    // default algorithm.
    EXPECT_FALSE(rng.calls[0].raw);
    EXPECT_EQ(rng.calls[0].length, 8u);
    // The simulated output counts up from 1, so the eighth byte is 8 when the whole buffer was
    // filled.
    EXPECT_EQ(buf[7], 8);
    rng.default_status = EFI_NOT_READY;
    // The protocol's error status is handed back unchanged.
    EXPECT_EQ(rng_bytes(8, buf), EFI_NOT_READY);
    EXPECT_TRUE(b.fw.pools_left().empty());
}

}  // namespace
