// The processor registers the UEFI stub reads, as inline accessors. On the
// host they read host_cpu_regs, which tests set.
#pragma once

#include <stdint.h>

constexpr uint32_t CPSR_MODE_MASK = 0x1f;
constexpr uint32_t CPSR_MODE_HYP = 0x1a;
constexpr uint32_t SCTLR_M = 0x1;

#if defined(KOVRA_HOST)

struct host_cpu_regs_t {
    uint32_t cpsr;
    uint32_t sctlr;
    uint32_t hsctlr;
    uint32_t id_mmfr0;
};
extern host_cpu_regs_t host_cpu_regs;

inline uint32_t read_cpsr() { return host_cpu_regs.cpsr; }
inline uint32_t read_sctlr() { return host_cpu_regs.sctlr; }
inline uint32_t read_hsctlr() { return host_cpu_regs.hsctlr; }
inline uint32_t read_id_mmfr0() { return host_cpu_regs.id_mmfr0; }

#else

inline uint32_t read_cpsr()
{
    uint32_t v;
    __asm__ volatile("mrs %0, cpsr" : "=r"(v));
    return v;
}
inline uint32_t read_sctlr()
{
    uint32_t v;
    __asm__ volatile("mrc p15, 0, %0, c1, c0, 0" : "=r"(v));
    return v;
}
// HYP mode only.
inline uint32_t read_hsctlr()
{
    uint32_t v;
    __asm__ volatile("mrc p15, 4, %0, c1, c0, 0" : "=r"(v));
    return v;
}
inline uint32_t read_id_mmfr0()
{
    uint32_t v;
    __asm__ volatile("mrc p15, 0, %0, c0, c1, 4" : "=r"(v));
    return v;
}

#endif
