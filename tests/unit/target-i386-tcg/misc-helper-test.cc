// Control-register writes: CR4 values with reserved or unoffered bits are
// refused with #GP(0) before anything changes.
#include "util/osdep.h"
#include "target/i386/tcg/excp-helper.h"
#include "target/i386/tcg/misc-helper.h"
#include "target-i386/x86-ram-fixture.h"

#include "target-i386-tcg/helper-loop.h"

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

} // namespace
