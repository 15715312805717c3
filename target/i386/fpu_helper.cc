// The x87 register stack, control and status words, and the PC's legacy
// error reporting: an unmasked exception pending at FWAIT raises #MF, or
// with CR0.NE clear the FERR line that a write to port 0xF0 acknowledges
// (IGNNE).
#include "util/osdep.h"
#include "accel/tcg/cpu-work.h"
#include "system/bzl.h"
#include "target/i386/fpu-helper.h"

#include <cstdio>
#include <cstdlib>

static zuvo_irq ferr_irq;

void merge_exception_flags(CPUX86State *env, int old_flags)
{
    int f = get_float_exception_flags(&env->fp_status);
    set_float_exception_flags(old_flags | f, &env->fp_status);
    env->fpus |= (f & 1) | ((f << 1) & 0x3C) | ((f >> 13) & 2);
    if (env->fpus & ~env->fpuc & 0x3F) {
        env->fpus |= FPUS_SE | FPUS_B;
    }
}

void do_fninit(CPUX86State *env)
{
    env->fpus = 0;
    x86_hx87_flags_changed();
    env->fpstt = 0;
    env->fpcs = 0;
    env->fpds = 0;
    cpu_set_fpuc(env, 0x037F);
    env->fpip = 0;
    env->fpdp = 0;
    for (int i = 0; i < 8; i++) {
        env->fptags[i] = 1;
    }
}

void x86_register_ferr_irq(zuvo_irq irq)
{
    ferr_irq = irq;
}

static CPUX86State *first_cpu_env(void)
{
    CPUState *cs = cpus_queue_first();
    return cs ? &X86_CPU(cs)->env : nullptr;
}

void fpu_check_raise_ferr_irq(CPUX86State *env)
{
    if (ferr_irq && !(env->hflags2 & HF2_IGNNE_MASK)) {
        bzl_lock_impl(__FILE__, __LINE__);
        zuvo_set_irq(ferr_irq, 1);
        bzl_unlock();
    }
}

void cpu_set_ignne(void)
{
    if (!bzl_locked()) {
        fprintf(stderr, "%s:%d: cpu_set_ignne: assertion failed: bzl_locked()\n", __FILE__,
                __LINE__);
        abort();
    }
    CPUX86State *env = first_cpu_env();
    if (env) {
        env->hflags2 |= HF2_IGNNE_MASK;
    }
    zuvo_set_irq(ferr_irq, 0);
}

void cpu_clear_ignne(void)
{
    CPUX86State *env = first_cpu_env();
    if (env) {
        env->hflags2 &= ~HF2_IGNNE_MASK;
    }
}

void target_i386_helper_fpush(CPUX86State *env)
{
    env->fpstt = (env->fpstt - 1) & 7;
    env->fptags[env->fpstt] = 0;
}

void target_i386_helper_fpop(CPUX86State *env)
{
    env->fptags[env->fpstt & 7] = 1;
    env->fpstt = (env->fpstt + 1) & 7;
}

void target_i386_helper_fdecstp(CPUX86State *env)
{
    env->fpstt = (env->fpstt - 1) & 7;
    env->fpus &= ~0x4700;
}

void target_i386_helper_fincstp(CPUX86State *env)
{
    env->fpstt = (env->fpstt + 1) & 7;
    env->fpus &= ~0x4700;
}

void target_i386_helper_ffree_STN(CPUX86State *env, int i)
{
    env->fptags[(env->fpstt + i) & 7] = 1;
}

uint32_t target_i386_helper_fnstsw(CPUX86State *env)
{
    x86_hx87_peek_sw(env);
    return (env->fpus & ~0x3800) | ((env->fpstt & 7) << 11);
}

uint32_t target_i386_helper_fnstcw(CPUX86State *env)
{
    return env->fpuc;
}

void target_i386_helper_fldcw(CPUX86State *env, uint32_t val)
{
    x86_hx87_sync_sw(env);
    cpu_set_fpuc(env, uint16_t(val));
}

void target_i386_helper_fclex(CPUX86State *env)
{
    env->fpus &= 0x7F00;
    x86_hx87_flags_changed();
}

void target_i386_helper_fninit(CPUX86State *env)
{
    do_fninit(env);
}

__attribute__((noinline)) void target_i386_helper_fwait(CPUX86State *env)
{
    x86_hx87_sync_sw(env);
    if (env->fpus & FPUS_SE) {
        fpu_raise_exception(env, uintptr_t(__builtin_return_address(0)));
    }
}
