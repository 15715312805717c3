// Tests that run host x87 instructions restore the host control word and
// this thread's binding, so no later test computes at a guest's precision.
#pragma once

#include "target/i386/fpu-helper.h"

#include <cstdio>
#include <memory>
#include <string>

struct HostFpGuard {
    uint16_t cw;
    uint32_t mxcsr;
    HostFpGuard()
    {
        asm volatile("fnstcw %0" : "=m"(cw));
        asm volatile("stmxcsr %0" : "=m"(mxcsr));
        hx87 = HostX87{};
    }
    ~HostFpGuard()
    {
        asm volatile("fnclex");
        asm volatile("fldcw %0" : : "m"(cw));
        asm volatile("ldmxcsr %0" : : "m"(mxcsr));
        hx87 = HostX87{};
    }
};

// A CPU state as reset leaves its x87 part (the state is large: heap).
inline std::unique_ptr<CPUX86State> fpu_test_env()
{
    auto env = std::make_unique<CPUX86State>();
    cpu_init_fp_statuses(env.get());
    do_fninit(env.get());
    env->mxcsr = 0x1F80;
    update_mxcsr_status(env.get());
    return env;
}

static inline floatx80 fx(uint16_t se, uint64_t m)
{
    return make_floatx80(se, m);
}

// A vector register's 64 bytes in hex, the highest first.
inline std::string zmm_hex(const ZMMReg &r)
{
    std::string out;
    char buf[4];
    for (int i = 63; i >= 0; i--) {
        snprintf(buf, sizeof(buf), "%02x", r.ZMM_B(i));
        out += buf;
    }
    return out;
}
