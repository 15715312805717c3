// System helpers: CR4 values with reserved or unoffered bits refused with
// #GP(0) before anything changes; the privilege and ECX checks of RDTSC,
// RDPMC, MONITOR, MWAIT and the PKRU pair; HLT and MWAIT halting; CR8; INTO.
#include "util/osdep.h"
#include "target/i386/tcg/excp-helper.h"
#include "target/i386/tcg/misc-helper.h"
#include "target-i386/x86-ram-fixture.h"

#include "target-i386-tcg/helper-loop.h"

#include <cstring>
#include <functional>

namespace
{

class WriteCr : public X86RamTest
{
};

TEST_F(WriteCr, Cr4ReservedAndUnofferedBitsAreRefused)
{
    struct {
        const char *what;
        uint32_t value;
        uint32_t offer_7_0_ebx; // extra CPUID.7.0:EBX bits offered
        bool refused;
    } cases[] = {
        {"PSE and PAE", CR4_PSE_MASK | CR4_PAE_MASK, 0, false},
        {"VMXE is always reserved", CR4_VMXE_MASK, 0, true},
        {"bit 31", 0x80000000u, 0, true},
        {"SMEP not offered", CR4_SMEP_MASK, 0, true},
        {"SMEP offered", CR4_SMEP_MASK, 1u << 7, false},
        {"PKE not offered", CR4_PKE_MASK, 0, true},
        {"CET offered by neither word", CR4_CET_MASK, 0, true},
        {"LA57 not offered", CR4_LA57_MASK, 0, true},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.what);
        env->cr[4] = CR4_PSE_MASK;
        uint64_t saved_ebx = env->features[FEAT_7_0_EBX];
        env->features[FEAT_7_0_EBX] |= t.offer_7_0_ebx;
        env->old_exception = -1;
        cpu->parent_obj.exception_index = -1;
        env->error_code = -1;
        bool raised = run_helper(cpu.get(), [&] { target_i386_helper_write_crN(env, 4, t.value); });
        EXPECT_EQ(raised, t.refused);
        if (t.refused) {
            EXPECT_EQ(cpu->parent_obj.exception_index, EXCP0D_GPF);
            EXPECT_EQ(env->error_code, 0);
            EXPECT_EQ(env->cr[4], uint32_t(CR4_PSE_MASK));
        } else {
            EXPECT_EQ(env->cr[4], t.value);
        }
        env->features[FEAT_7_0_EBX] = saved_ebx;
    }
}

TEST_F(WriteCr, Cr4ReservedMaskFollowsTheFeatureWords)
{
    env->features[FEAT_XSAVE] = 0;
    EXPECT_TRUE(cr4_reserved_bits(env) & CR4_OSXSAVE_MASK);
    env->features[FEAT_XSAVE] = 1;
    EXPECT_FALSE(cr4_reserved_bits(env) & CR4_OSXSAVE_MASK);
    env->features[FEAT_7_0_EDX] |= CPUID_7_0_EDX_CET_IBT;
    EXPECT_FALSE(cr4_reserved_bits(env) & CR4_CET_MASK);
    EXPECT_EQ(cr4_reserved_bits(env) & 0xee08e000u, 0xee08e000u);
}

TEST_F(WriteCr, Cr0AndCr3GoToTheCpuModel)
{
    EXPECT_FALSE(
        run_helper(cpu.get(), [&] { target_i386_helper_write_crN(env, 0, CR0_PE_MASK | 0x10); }));
    EXPECT_TRUE(env->hflags & HF_PE_MASK);
    EXPECT_FALSE(run_helper(cpu.get(), [&] { target_i386_helper_write_crN(env, 3, 0x5000); }));
    EXPECT_EQ(env->cr[3], 0x5000u);
}

struct SysCase {
    const char *what;
    int cpl;
    uint32_t cr4, ecx;
    std::function<void(CPUX86State *)> fn;
    int want_exc; // -1: returns
};

TEST_F(WriteCr, SystemInstructionChecks)
{
    const SysCase cases[] = {
        {"RDTSC at CPL 3 with TSD", 3, CR4_TSD_MASK, 0, target_i386_helper_rdtsc, EXCP0D_GPF},
        {"RDTSC at CPL 3 without TSD", 3, 0, 0, target_i386_helper_rdtsc, -1},
        {"RDTSC at CPL 0 with TSD", 0, CR4_TSD_MASK, 0, target_i386_helper_rdtsc, -1},
        {"RDPMC at CPL 0", 0, 0, 0, target_i386_helper_rdpmc, EXCP06_ILLOP},
        {"RDPMC at CPL 3 without PCE", 3, 0, 0, target_i386_helper_rdpmc, EXCP0D_GPF},
        {"RDPMC at CPL 3 with PCE", 3, CR4_PCE_MASK, 0, target_i386_helper_rdpmc, EXCP06_ILLOP},
        {"MONITOR with ECX 1", 0, 0, 1, [](CPUX86State *e) { target_i386_helper_monitor(e, 0); },
         EXCP0D_GPF},
        {"MONITOR with ECX 0", 0, 0, 0, [](CPUX86State *e) { target_i386_helper_monitor(e, 0); },
         -1},
        {"MWAIT with ECX 1", 0, 0, 1, [](CPUX86State *e) { target_i386_helper_mwait(e, 3); },
         EXCP0D_GPF},
        {"MWAIT alone halts", 0, 0, 0, [](CPUX86State *e) { target_i386_helper_mwait(e, 3); },
         EXCP_HLT},
        {"HLT", 0, 0, 0, target_i386_helper_hlt, EXCP_HLT},
        {"PAUSE leaves the loop", 0, 0, 0, target_i386_helper_pause, EXCP_INTERRUPT},
        {"RDPKRU without PKE", 0, 0, 0, [](CPUX86State *e) { target_i386_helper_rdpkru(e, 0); },
         EXCP06_ILLOP},
        {"RDPKRU with ECX 1", 0, CR4_PKE_MASK, 0,
         [](CPUX86State *e) { target_i386_helper_rdpkru(e, 1); }, EXCP0D_GPF},
        {"WRPKRU with EDX 1", 0, CR4_PKE_MASK, 0,
         [](CPUX86State *e) { target_i386_helper_wrpkru(e, 0, 1ULL << 32); }, EXCP0D_GPF},
        {"WRPKRU without PKE", 0, 0, 0, [](CPUX86State *e) { target_i386_helper_wrpkru(e, 0, 1); },
         EXCP06_ILLOP},
        {"WRPKRU", 0, CR4_PKE_MASK, 0, [](CPUX86State *e) { target_i386_helper_wrpkru(e, 0, 5); },
         -1},
        {"CR4 gate closed", 0, 0, 0,
         [](CPUX86State *e) { target_i386_helper_cr4_testbit(e, CR4_FSGSBASE_MASK); },
         EXCP06_ILLOP},
        {"CR4 gate open", 0, CR4_FSGSBASE_MASK, 0,
         [](CPUX86State *e) { target_i386_helper_cr4_testbit(e, CR4_FSGSBASE_MASK); }, -1},
    };
    for (const SysCase &c : cases) {
        SCOPED_TRACE(c.what);
        env->hflags = (env->hflags & ~uint32_t(HF_CPL_MASK)) | uint32_t(c.cpl);
        env->cr[4] = c.cr4;
        env->regs[R_ECX] = c.ecx;
        env->eip = 0x1000;
        env->pkru = 0;
        cpu->parent_obj.halted = 0;
        auto [exc, err] = raised_by(cpu.get(), [&] { c.fn(env); });
        EXPECT_EQ(exc, c.want_exc);
        EXPECT_EQ(err, 0);
        EXPECT_EQ(bool(cpu->parent_obj.halted), c.want_exc == EXCP_HLT);
        if (c.want_exc == EXCP0D_GPF || c.want_exc == EXCP06_ILLOP) {
            EXPECT_EQ(env->eip, 0x1000u) << "nothing changes on a fault";
            EXPECT_EQ(env->pkru, 0u);
        }
    }
    EXPECT_EQ(env->pkru, 0u);
}

TEST_F(WriteCr, MwaitHaltsAtTheNextInstruction)
{
    env->regs[R_ECX] = 0;
    env->eip = 0x1000;
    env->hflags |= HF_INHIBIT_IRQ_MASK;
    env->eflags |= RF_MASK;
    EXPECT_EQ(raised_by(cpu.get(), [&] { target_i386_helper_mwait(env, 3); }).first, EXCP_HLT);
    EXPECT_EQ(env->eip, 0x1003u);
    EXPECT_FALSE(env->hflags & HF_INHIBIT_IRQ_MASK);
    EXPECT_FALSE(env->eflags & RF_MASK);
}

TEST_F(WriteCr, Cr8SetsTheVirtualTpr)
{
    env->int_ctl = 0;
    target_i386_helper_write_crN(env, 8, 0x1f);
    EXPECT_EQ(env->int_ctl & 0xf, 0xfu);
    // A pending virtual interrupt above the new priority is requested.
    env->int_ctl = 0x100 | (0x5 << 16);
    target_i386_helper_write_crN(env, 8, 0x3);
    EXPECT_TRUE(cpu->parent_obj.interrupt_request & CPU_INTERRUPT_VIRQ);
    target_i386_helper_write_crN(env, 8, 0x9);
    EXPECT_FALSE(cpu->parent_obj.interrupt_request & CPU_INTERRUPT_VIRQ);
    env->hflags2 |= HF2_VINTR_MASK;
    EXPECT_EQ(target_i386_helper_read_cr8(env), 0x9u);
    env->hflags2 &= ~HF2_VINTR_MASK;
}

TEST_F(WriteCr, IntoAndCpuid)
{
    cpu->eflags_in_tcg = true;
    env->eip = 0x2000;
    env->cc_op = CC_OP_EFLAGS;
    env->cc_src = 0;
    EXPECT_EQ(raised_by(cpu.get(), [&] { target_i386_helper_into(env, 1); }).first, -1);
    env->cc_src = CC_O;
    EXPECT_EQ(raised_by(cpu.get(), [&] { target_i386_helper_into(env, 1); }).first, EXCP04_INTO);
    EXPECT_EQ(env->exception_is_int, 1);
    EXPECT_EQ(env->exception_next_eip, 0x2001u);

    env->regs[R_EAX] = 0;
    env->regs[R_ECX] = 0;
    target_i386_helper_cpuid(env);
    char vendor[13] = {};
    memcpy(vendor, &env->regs[R_EBX], 4);
    memcpy(vendor + 4, &env->regs[R_EDX], 4);
    memcpy(vendor + 8, &env->regs[R_ECX], 4);
    EXPECT_STREQ(vendor, "GenuineIntel");
    env->tsc_aux = 0x1234567890ULL;
    EXPECT_EQ(target_i386_helper_rdpid(env), 0x34567890u);
}

} // namespace
