// The x86 state layout, the hidden-flag derivation and the EFLAGS split.
#include "util/osdep.h"
#include "target/i386/cpu.h"

#include <gtest/gtest.h>
#include <memory>

namespace
{

struct HflagsCase {
    const char *what;
    uint32_t cr0;
    uint32_t cr4;
    uint64_t efer;
    uint32_t eflags;
    uint32_t cs_flags;
    uint32_t ss_flags;
    uint32_t ds_base, es_base, ss_base, fs_base;
    uint32_t hflags_before;
    uint32_t expected;
};

constexpr uint32_t CODE32 = DESC_P_MASK | DESC_S_MASK | DESC_CS_MASK | DESC_B_MASK;
constexpr uint32_t DATA32 = DESC_P_MASK | DESC_S_MASK | DESC_W_MASK | DESC_B_MASK;

const HflagsCase hflags_cases[] = {
    {"real mode sets ADDSEG whatever the bases", 0x10, 0, 0, 0x2, 0x9b00, 0x9300, 0, 0, 0, 0, 0,
     HF_ADDSEG_MASK},
    {"flat protected mode clears ADDSEG", 0x11, 0, 0, 0x2, CODE32, DATA32, 0, 0, 0, 0, 0,
     HF_PE_MASK | HF_CS32_MASK | HF_SS32_MASK},
    {"FS base does not set ADDSEG", 0x11, 0, 0, 0x2, CODE32, DATA32, 0, 0, 0, 0x1000, 0,
     HF_PE_MASK | HF_CS32_MASK | HF_SS32_MASK},
    {"a DS base sets ADDSEG", 0x11, 0, 0, 0x2, CODE32, DATA32, 0x10, 0, 0, 0, 0,
     HF_PE_MASK | HF_CS32_MASK | HF_SS32_MASK | HF_ADDSEG_MASK},
    {"16-bit CS sets ADDSEG", 0x11, 0, 0, 0x2, CODE32 & ~DESC_B_MASK, DATA32, 0, 0, 0, 0, 0,
     HF_PE_MASK | HF_SS32_MASK | HF_ADDSEG_MASK},
    {"VM sets ADDSEG and VM", 0x11, 0, 0, 0x20002, CODE32, DATA32, 0, 0, 0, 0, 0,
     HF_PE_MASK | HF_CS32_MASK | HF_SS32_MASK | HF_ADDSEG_MASK | HF_VM_MASK},
    {"CPL comes from SS, not CS", 0x11, 0, 0, 0x2, CODE32, DATA32 | (3 << DESC_DPL_SHIFT), 0, 0, 0,
     0, 0, 3 | HF_PE_MASK | HF_CS32_MASK | HF_SS32_MASK},
    {"TF and IOPL from EFLAGS", 0x11, 0, 0, 0x3102, CODE32, DATA32, 0, 0, 0, 0, 0,
     HF_PE_MASK | HF_CS32_MASK | HF_SS32_MASK | HF_TF_MASK | HF_IOPL_MASK},
    {"MP EM TS from CR0", 0x1f, 0, 0, 0x2, CODE32, DATA32, 0, 0, 0, 0, 0,
     HF_PE_MASK | HF_MP_MASK | HF_EM_MASK | HF_TS_MASK | HF_CS32_MASK | HF_SS32_MASK},
    {"OSFXSR from CR4", 0x10, CR4_OSFXSR_MASK, 0, 0x2, 0x9b00, 0x9300, 0, 0, 0, 0, 0,
     HF_ADDSEG_MASK | HF_OSFXSR_MASK},
    {"L without LMA is no long mode", 0x11, 0, 0, 0x2, CODE32 | DESC_L_MASK, DATA32, 0, 0, 0, 0, 0,
     HF_PE_MASK | HF_CS32_MASK | HF_SS32_MASK},
    {"LMA with L gives the 64-bit bits", 0x11, 0, MSR_EFER_LMA, 0x2, DESC_L_MASK | 0x9b00, 0x9300,
     0, 0, 0, 0, 0, HF_PE_MASK | 0xc030},
    {"LMA without L keeps LMA only", 0x11, 0, MSR_EFER_LMA, 0x2, CODE32, DATA32, 0, 0, 0, 0, 0,
     HF_PE_MASK | HF_LMA_MASK | HF_CS32_MASK | HF_SS32_MASK},
    {"kept bits survive, derived ones are recomputed", 0x11, 0, 0, 0x2, CODE32, DATA32, 0, 0, 0, 0,
     0xffffffff, 0xffbd000c | HF_PE_MASK | HF_CS32_MASK | HF_SS32_MASK},
};

TEST(X86State, HiddenFlagsTable)
{
    for (const HflagsCase &c : hflags_cases) {
        auto cpu = std::make_unique<X86CPU>();
        CPUX86State *env = &cpu->env;
        env->cr[0] = c.cr0;
        env->cr[4] = c.cr4;
        env->efer = c.efer;
        env->eflags = c.eflags;
        env->segs[R_CS].flags = c.cs_flags;
        env->segs[R_SS].flags = c.ss_flags;
        env->segs[R_DS].base = c.ds_base;
        env->segs[R_ES].base = c.es_base;
        env->segs[R_SS].base = c.ss_base;
        env->segs[R_FS].base = c.fs_base;
        env->hflags = c.hflags_before;
        x86_update_hflags(env);
        EXPECT_EQ(env->hflags, c.expected) << c.what;
    }
}

TEST(X86State, LayoutBoundaries)
{
    // The INIT-kept stretch holds the x87/SSE state and the first MSR images,
    // and nothing of the general registers or control registers.
    EXPECT_LT(offsetof(CPUX86State, efer), offsetof(CPUX86State, fpstt));
    EXPECT_LT(offsetof(CPUX86State, xmm_regs), offsetof(CPUX86State, system_time_msr));
    EXPECT_LT(offsetof(CPUX86State, smbase), offsetof(CPUX86State, system_time_msr));
    EXPECT_LT(offsetof(CPUX86State, pat), offsetof(CPUX86State, system_time_msr));
    EXPECT_GT(offsetof(CPUX86State, dr), offsetof(CPUX86State, system_time_msr));
    // Reset keeps the model description.
    EXPECT_GT(offsetof(CPUX86State, features), offsetof(CPUX86State, end_reset_fields));
    EXPECT_GT(offsetof(CPUX86State, mce_banks), offsetof(CPUX86State, end_reset_fields));
    EXPECT_EQ(offsetof(X86CPU, env) - offsetof(X86CPU, neg), sizeof(CPUNegativeOffsetState));
}

TEST(X86State, VectorViewsAreLittleEndian)
{
    ZMMReg z = {};
    z.ZMM_Q(0) = 0x0807060504030201ULL;
    z.ZMM_Q(2) = 0x1817161514131211ULL;
    EXPECT_EQ(z.ZMM_B(0), 0x01);
    EXPECT_EQ(z.ZMM_W(1), 0x0403);
    EXPECT_EQ(z.ZMM_L(1), 0x08070605u);
    EXPECT_EQ(z.ZMM_X(1)._q_XMMReg[0], 0x1817161514131211ULL);
    EXPECT_EQ(z.ZMM_Y(0)._q_YMMReg[2], 0x1817161514131211ULL);
    // MMX register i shares storage with the x87 register of the same number.
    FPReg r = {};
    r.mmx.MMX_Q(0) = 0x1122334455667788ULL;
    EXPECT_EQ(r.d.low, 0x1122334455667788ULL);
}

TEST(X86State, EflagsSplitAndRecombine)
{
    const uint32_t values[] = {0x2, 0x2 | CC_MASK, 0x2 | DF_MASK, 0x2 | DF_MASK | CC_C | CC_O,
                               0x3202 | CC_Z};
    tcg_allowed = true; // the split is the JIT's
    for (uint32_t v : values) {
        auto cpu = std::make_unique<X86CPU>();
        CPUX86State *env = &cpu->env;
        env->eflags = v;
        x86_cpu_eflags_enter_tcg(cpu.get());
        EXPECT_EQ(env->eflags & (CC_MASK | DF_MASK), 0u) << std::hex << v;
        EXPECT_EQ(env->cc_src, v & CC_MASK);
        EXPECT_EQ(env->cc_op, (uint32_t)CC_OP_EFLAGS);
        EXPECT_EQ(env->df, (v & DF_MASK) ? -1 : 1);
        // Readers see the whole value while translated code owns the flags.
        EXPECT_EQ(cpu_compute_eflags(env), v);
        env->cc_src = CC_S;
        env->df = -1;
        x86_cpu_eflags_leave_tcg(cpu.get());
        EXPECT_EQ(env->eflags, (v & ~(CC_MASK | DF_MASK)) | CC_S | DF_MASK);
        EXPECT_FALSE(cpu->eflags_in_tcg);
    }
}

} // namespace
