/*
 * Executes the guest's MXCSR loads, MMX tag changes and XCR0 accesses on env. Helpers that can
 * fault do so before writing any state, and take the return address in their own frame so the
 * fault lands on the right guest instruction. XSETBV relies on x86_xcr0_settable, which the
 * loading of a saved CPU shares.
 */
#include "util/osdep.h"
#include "target/i386/cpu-arch.h"
#include "target/i386/mxcsr-xcr0.h"

// XGETBV with ECX = 1 (CPUID 0xD sub-leaf 1 EAX bit 2).
#define CPUID_XSAVE_XGETBV1 (1U << 2)

void target_i386_helper_ldmxcsr(CPUX86State *env, uint32_t val)
{
    // Setting a bit outside MXCSR_MASK is #GP(0), before anything changes.
    if (val & ~MXCSR_MASK_SUPPORTED) {
        raise_exception_ra(env, EXCP0D_GPF, uintptr_t(__builtin_return_address(0)));
    }
    env->mxcsr = val;
    // The softfloat status is derived from MXCSR, so it must follow each store.
    update_mxcsr_status(env);
}

void target_i386_helper_update_mxcsr(CPUX86State *env)
{
    update_mxcsr_from_sse_status(env);
}

void target_i386_helper_enter_mmx(CPUX86State *env)
{
    env->fpstt = 0;
    for (auto &t : env->fptags) {
        t = 0;
    }
}

void target_i386_helper_emms(CPUX86State *env)
{
    // A tag of 1 means empty, 0 in use.
    for (auto &t : env->fptags) {
        t = 1;
    }
}

static uint64_t x86_xinuse(CPUX86State *env)
{
    uint64_t inuse = ~0ULL;
    // Only the bounds registers are tracked; other components count as in use.
    if (!(env->hflags & HF_MPX_IU_MASK)) {
        inuse &= ~XSTATE_BNDREGS_MASK;
    }
    return inuse;
}

uint64_t target_i386_helper_xgetbv(CPUX86State *env, uint32_t ecx)
{
    uintptr_t ra = uintptr_t(__builtin_return_address(0));
    if (!(env->cr[4] & CR4_OSXSAVE_MASK)) {
        raise_exception_ra(env, EXCP06_ILLOP, ra);
    }
    switch (ecx) {
    case 0:
        return env->xcr0;
    case 1:
        if (env->features[FEAT_XSAVE] & CPUID_XSAVE_XGETBV1) {
            return env->xcr0 & x86_xinuse(env);
        }
        break;
    }
    raise_exception_ra(env, EXCP0D_GPF, ra);
}

bool x86_xcr0_settable(CPUX86State *env, uint64_t mask)
{
    uint32_t eax, ebx, ecx_out, edx;
    cpu_x86_cpuid(env, 0xD, 0, &eax, &ebx, &ecx_out, &edx);
    uint64_t supported = (uint64_t(edx) << 32) | eax;
    // x87 is mandatory, YMM needs SSE, and both MPX bits go together: 0x7 can pass, 0x5 cannot.
    return (mask & XSTATE_FP_MASK) && !((mask & XSTATE_YMM_MASK) && !(mask & XSTATE_SSE_MASK)) &&
           !(mask & ~supported) && !(mask & XSTATE_BNDREGS_MASK) == !(mask & XSTATE_BNDCSR_MASK);
}

void target_i386_helper_xsetbv(CPUX86State *env, uint32_t ecx, uint64_t mask)
{
    uintptr_t ra = uintptr_t(__builtin_return_address(0));
    if (!(env->cr[4] & CR4_OSXSAVE_MASK)) {
        raise_exception_ra(env, EXCP06_ILLOP, ra);
    }
    if (ecx != 0 || !x86_xcr0_settable(env, mask)) {
        raise_exception_ra(env, EXCP0D_GPF, ra);
    }
    env->xcr0 = mask;
    // These hidden flags depend on XCR0, so they are refreshed after the store.
    cpu_sync_bndcs_hflags(env);
    cpu_sync_avx_hflag(env);
    cpu_sync_apx_hflag(env);
}
