// The seed table: fresh RNG bytes, the "RandomSeed" variable (read once, then
// deleted) and the seed an earlier loader left. Memory that held seed
// material is zeroed before it is freed.

#include "uefi/random_seed.h"

#include "runtime.h"
#include "uefi/console.h"
#include "uefi/globals.h"

namespace {

constexpr CHAR16 SEED_VARIABLE[] = u"RandomSeed";

uint32_t add_saturating(uint32_t a, uint32_t b) { return a + b < a ? 0xffffffffu : a + b; }

void warn_no_seed(const seed_table *earlier)
{
    if (earlier != nullptr)
        stub_printf(STUB_WARN "WARNING: Retaining bootloader-supplied seed only\n");
}

}  // namespace

EFI_STATUS refresh_seed_table()
{
    EFI_BOOT_SERVICES *bs = boot_services();
    EFI_RUNTIME_SERVICES *rs = runtime_services();

    void *iface = nullptr;
    EFI_STATUS locate = bs->LocateProtocol(&EFI_RNG_PROTOCOL_GUID, nullptr, &iface);
    auto *rng = locate == EFI_SUCCESS ? static_cast<EFI_RNG_PROTOCOL *>(iface) : nullptr;
    if (locate == EFI_SUCCESS && rng == nullptr)
        locate = EFI_NOT_FOUND;

    UINTN variable_size = 0;
    rs->GetVariable(SEED_VARIABLE, &KOVRA_SEED_TABLE_GUID, nullptr, &variable_size, nullptr);
    if (rng == nullptr && variable_size == 0)
        return locate;

    auto *earlier = static_cast<seed_table *>(find_config_table(KOVRA_SEED_TABLE_GUID));
    bool carry = earlier != nullptr && earlier->seed_length <= INHERITED_SEED_LIMIT;
    uint32_t carried = carry ? earlier->seed_length : 0;

    uint32_t size = 4;
    if (rng != nullptr)
        size = add_saturating(size, FRESH_SEED_BYTES);
    size = add_saturating(size, static_cast<uint32_t>(variable_size));
    size = add_saturating(size, carried);

    void *buffer = nullptr;
    EFI_STATUS status = bs->AllocatePool(EfiACPIReclaimMemory, size, &buffer);
    if (status != EFI_SUCCESS) {
        stub_printf(STUB_WARN "WARNING: Failed to allocate memory for RNG seed.\n");
        warn_no_seed(earlier);
        return status;
    }
    // Bytes past the table's end stay zero, whichever sources deliver.
    KOVRA_RT(memset)(buffer, 0, size);
    auto *table = static_cast<seed_table *>(buffer);
    uint32_t length = 0;
    EFI_STATUS last_failure = locate;

    if (rng != nullptr) {
        status = rng->GetRNG(rng, &EFI_RNG_ALGORITHM_RAW, FRESH_SEED_BYTES, table->bytes);
        if (status == EFI_UNSUPPORTED)
            status = rng->GetRNG(rng, nullptr, FRESH_SEED_BYTES, table->bytes);
        if (status == EFI_SUCCESS) {
            length = FRESH_SEED_BYTES;
        } else {
            // A failed call may have written part of its output.
            KOVRA_RT(memset)(table->bytes, 0, FRESH_SEED_BYTES);
            last_failure = status;
        }
    }

    if (variable_size != 0) {
        UINTN read = variable_size;
        status = rs->GetVariable(SEED_VARIABLE, &KOVRA_SEED_TABLE_GUID, nullptr, &read,
                                 table->bytes + length);
        if (status == EFI_SUCCESS && read > variable_size)
            status = EFI_BUFFER_TOO_SMALL;
        if (status == EFI_SUCCESS)
            status = rs->SetVariable(SEED_VARIABLE, &KOVRA_SEED_TABLE_GUID, 0, 0, nullptr);
        if (status == EFI_SUCCESS) {
            length += static_cast<uint32_t>(read);
        } else {
            KOVRA_RT(memset)(table->bytes + length, 0, variable_size);
            last_failure = status;
        }
    }

    if (length == 0) {
        KOVRA_RT(memset)(table, 0, size);
        bs->FreePool(table);
        stub_printf(STUB_WARN "WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\n");
        warn_no_seed(earlier);
        return last_failure;
    }

    if (carry)
        KOVRA_RT(memcpy)(table->bytes + length, earlier->bytes, carried);
    table->seed_length = length + carried;

    status = bs->InstallConfigurationTable(&KOVRA_SEED_TABLE_GUID, table);
    if (status != EFI_SUCCESS) {
        KOVRA_RT(memset)(table, 0, size);
        bs->FreePool(table);
        stub_printf(STUB_WARN "WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\n");
        warn_no_seed(earlier);
        return status;
    }

    if (carry) {
        KOVRA_RT(memset)(earlier->bytes, 0, carried);
        bs->FreePool(earlier);
    }
    return EFI_SUCCESS;
}

EFI_STATUS rng_bytes(uint32_t size, void *buffer)
{
    void *iface = nullptr;
    EFI_STATUS status = boot_services()->LocateProtocol(&EFI_RNG_PROTOCOL_GUID, nullptr, &iface);
    if (status != EFI_SUCCESS)
        return status;
    if (iface == nullptr)
        return EFI_NOT_FOUND;
    auto *rng = static_cast<EFI_RNG_PROTOCOL *>(iface);
    return rng->GetRNG(rng, nullptr, size, static_cast<uint8_t *>(buffer));
}
