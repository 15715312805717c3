// Control-register writes.  The translator declares this helper as one that
// may fault, so the restart on a refusal is exact.
#include "util/osdep.h"
#include "target/i386/cpu-arch.h"
#include "target/i386/tcg/excp-helper.h"
#include "target/i386/tcg/misc-helper.h"
#include "target/i386/tcg/system/svm-helper.h"

namespace
{

// A CR4 bit and the feature words that offer it (either one suffices).
struct Cr4Feature {
    uint32_t cr4_bit;
    FeatureWord w1;
    uint32_t bit1;
    FeatureWord w2;
    uint32_t bit2;
};

constexpr Cr4Feature cr4_features[] = {
    {CR4_SMEP_MASK, FEAT_7_0_EBX, 1u << 7, FEAT_7_0_EBX, 1u << 7},
    {CR4_SMAP_MASK, FEAT_7_0_EBX, CPUID_7_0_EBX_SMAP, FEAT_7_0_EBX, CPUID_7_0_EBX_SMAP},
    {CR4_FSGSBASE_MASK, FEAT_7_0_EBX, 1u << 0, FEAT_7_0_EBX, 1u << 0},
    {CR4_PKE_MASK, FEAT_7_0_ECX, CPUID_7_0_ECX_PKU, FEAT_7_0_ECX, CPUID_7_0_ECX_PKU},
    {CR4_LA57_MASK, FEAT_7_0_ECX, CPUID_7_0_ECX_LA57, FEAT_7_0_ECX, CPUID_7_0_ECX_LA57},
    {CR4_UMIP_MASK, FEAT_7_0_ECX, CPUID_7_0_ECX_UMIP, FEAT_7_0_ECX, CPUID_7_0_ECX_UMIP},
    {CR4_PKS_MASK, FEAT_7_0_ECX, CPUID_7_0_ECX_PKS, FEAT_7_0_ECX, CPUID_7_0_ECX_PKS},
    {CR4_LAM_SUP_MASK, FEAT_7_1_EAX, CPUID_7_1_EAX_LAM, FEAT_7_1_EAX, CPUID_7_1_EAX_LAM},
    {CR4_CET_MASK, FEAT_7_0_ECX, CPUID_7_0_ECX_CET_SHSTK, FEAT_7_0_EDX, CPUID_7_0_EDX_CET_IBT},
};

constexpr uint32_t kCr4AlwaysReserved = 0xee08e000;

} // namespace

uint32_t cr4_reserved_bits(const CPUX86State *env)
{
    uint32_t reserved = kCr4AlwaysReserved;
    if (env->features[FEAT_XSAVE] == 0) {
        reserved |= CR4_OSXSAVE_MASK;
    }
    for (const Cr4Feature &f : cr4_features) {
        if (!(env->features[f.w1] & f.bit1) && !(env->features[f.w2] & f.bit2)) {
            reserved |= f.cr4_bit;
        }
    }
    return reserved;
}

void target_i386_helper_write_crN(CPUX86State *env, int reg, target_ulong t0)
{
    switch (reg) {
    case 0:
        // The selective CR0-write intercept exists only in guest mode.
        if ((env->hflags & HF_GUEST_MASK) && ((env->cr[0] ^ t0) & ~(CR0_TS_MASK | 0x2u))) {
            cpu_vmexit(env, 0x65, 0, GETPC());
        }
        cpu_x86_update_cr0(env, t0);
        break;
    case 3:
        // EFER.LMA is never set on this 32-bit CPU: every value is accepted.
        cpu_x86_update_cr3_nonglobal(env, t0);
        break;
    case 4:
        if (t0 & cr4_reserved_bits(env)) {
            raise_exception_ra(env, EXCP0D_GPF, GETPC());
        }
        cpu_x86_update_cr4(env, t0);
        break;
    default:
        // MOV to CR8 needs the local APIC; the translator sends no other.
        fprintf(stderr, "write_crN: CR%d is not handled (CR8 needs the local APIC)\n", reg);
        abort();
    }
}
