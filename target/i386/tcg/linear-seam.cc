// Guest-linear accesses with paging off (see the header).
#include "util/osdep.h"
#include "target/i386/cpu-arch.h"
#include "target/i386/tcg/linear-seam.h"

static hwaddr linear_to_phys(CPUX86State *env, target_ulong addr)
{
    if (env->cr[0] & CR0_PG_MASK) {
        fprintf(stderr, "x86 linear access at 0x%08x: paged translation is not built yet\n", addr);
        abort();
    }
    return hwaddr(addr & uint32_t(env->a20_mask));
}

uint32_t x86_linear_lduw(CPUX86State *env, target_ulong addr)
{
    return x86_lduw_phys(env_archcpu(env), linear_to_phys(env, addr));
}

uint32_t x86_linear_ldl(CPUX86State *env, target_ulong addr)
{
    return x86_ldl_phys(env_archcpu(env), linear_to_phys(env, addr));
}

void x86_linear_stw(CPUX86State *env, target_ulong addr, uint32_t val)
{
    x86_stw_phys(env_archcpu(env), linear_to_phys(env, addr), val);
}

void x86_linear_stl(CPUX86State *env, target_ulong addr, uint32_t val)
{
    x86_stl_phys(env_archcpu(env), linear_to_phys(env, addr), val);
}
