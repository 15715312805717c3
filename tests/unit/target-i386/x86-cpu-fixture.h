// Creating, configuring and realizing x86 CPUs in tests.
#pragma once

#include "util/osdep.h"
#include "util/error.h"
#include "util/module.h"
#include "target/i386/cpu.h"
#include "target/i386/cpu-arch.h"
#include "target/i386/tcg/system/tcg-cpu.h"
#include "zom/object.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct X86CPUDeleter {
    void operator()(X86CPU *cpu) const
    {
        CPUState *cs;
        CPU_FOREACH(cs)
        {
            if (cs == &cpu->parent_obj) {
                x86_cpu_unrealizefn(cpu);
                break;
            }
        }
        x86_cpu_finalize(cpu);
        delete cpu;
    }
};
using X86CPUPtr = std::unique_ptr<X86CPU, X86CPUDeleter>;

typedef std::vector<std::pair<std::string, std::string>> PropList;

// The JIT's per-CPU hooks bound to every x86 CPU class, as attaching the
// accelerator at machine init binds them (no VME on model CPUs, the XSAVE
// offsets); also the plain class record XCC, when given.
inline void x86_test_bind_jit_cpu_hooks(X86CPUClass *xcc = nullptr)
{
    module_call_init(MODULE_INIT_ZOM);
    ObjectClass *acc = object_class_by_name(TYPE_TCG_ACCEL_I386_CPU);
    ASSERT_NE(acc, nullptr);
    if (xcc) {
        xcc->parent_class.accel_cpu = reinterpret_cast<AccelCPUClass *>(acc);
    }
    object_class_foreach(
        [](ObjectClass *k, void *opaque) {
            reinterpret_cast<CPUClass *>(k)->accel_cpu = static_cast<AccelCPUClass *>(opaque);
        },
        "i386-cpu", false, acc);
}

// A CPU of MODEL with apic-id 0 and PROPS applied, not yet realized.
inline X86CPUPtr x86_test_cpu_new(const char *model, const PropList &props = {})
{
    // Realize registers a system-reset callback, an object of the model.
    module_call_init(MODULE_INIT_ZOM);
    // The CPU is set up as with the JIT accelerator attached.
    tcg_allowed = true;
    X86CPUClass *xcc = x86_cpu_class_by_name(model);
    EXPECT_NE(xcc, nullptr) << model;
    x86_test_bind_jit_cpu_hooks(xcc);
    X86CPUPtr cpu(new X86CPU());
    x86_cpu_instance_init(cpu.get(), xcc);
    x86_cpu_parse_prop(cpu.get(), "apic-id", "0", &error_abort);
    for (const auto &p : props) {
        x86_cpu_parse_prop(cpu.get(), p.first.c_str(), p.second.c_str(), &error_abort);
    }
    return cpu;
}

// Realized, or a failed test with the realize error.
inline X86CPUPtr x86_test_cpu(const char *model, const PropList &props = {})
{
    X86CPUPtr cpu = x86_test_cpu_new(model, props);
    Error *err = nullptr;
    if (!x86_cpu_realizefn(cpu.get(), &err)) {
        ADD_FAILURE() << "realize failed: " << error_get_pretty(err);
        error_free(err);
    }
    return cpu;
}

struct CpuidRegs {
    uint32_t eax, ebx, ecx, edx;
    bool operator==(const CpuidRegs &) const = default;
};

inline CpuidRegs x86_test_cpuid(X86CPU *cpu, uint32_t leaf, uint32_t subleaf = 0)
{
    CpuidRegs r;
    cpu_x86_cpuid(&cpu->env, leaf, subleaf, &r.eax, &r.ebx, &r.ecx, &r.edx);
    return r;
}

inline std::ostream &operator<<(std::ostream &os, const CpuidRegs &r)
{
    char buf[80];
    snprintf(buf, sizeof(buf), "{%08x %08x %08x %08x}", r.eax, r.ebx, r.ecx, r.edx);
    return os << buf;
}
