// The x87 register stack, control and status words and exception
// reporting as the x87 helpers share them.
#pragma once

#include "util/osdep.h"
#include "fpu/softfloat.h"
#include "hw/core/irq.h"
#include "target/i386/cpu.h"
#include "target/i386/tcg/excp-helper.h"
#include "target/i386/fpu-seam.h"
#include "target/i386/hx87.h"

#define FPUS_IE 0x0001
#define FPUS_DE 0x0002
#define FPUS_ZE 0x0004
#define FPUS_OE 0x0008
#define FPUS_UE 0x0010
#define FPUS_PE 0x0020
#define FPUS_SF 0x0040
#define FPUS_SE 0x0080
#define FPUS_C0 0x0100
#define FPUS_C1 0x0200
#define FPUS_C2 0x0400
#define FPUS_C3 0x4000
#define FPUS_B 0x8000

extern const FloatRoundMode x86_round_mode[4];

static inline floatx80 &fx_st(CPUX86State *env, int i)
{
    return env->fpregs[(env->fpstt + i) & 7].d;
}

// Operand classes by their bits: zeros, NaNs, infinities, the sign, and
// the invalid encodings (a non-zero exponent without the integer bit:
// unnormals, pseudo-infinities, pseudo-NaNs).
static inline bool fx_is_zero(floatx80 a)
{
    return (a.high & 0x7FFF) == 0 && a.low == 0;
}

static inline bool fx_is_nan(floatx80 a)
{
    return (a.high & 0x7FFF) == 0x7FFF && (a.low << 1) != 0;
}

static inline bool fx_is_inf(floatx80 a)
{
    return (a.high & 0x7FFF) == 0x7FFF && (a.low << 1) == 0;
}

static inline bool fx_sign(floatx80 a)
{
    return a.high >> 15;
}

static inline bool fx_invalid_encoding(floatx80 a)
{
    return (a.high & 0x7FFF) != 0 && !(a.low >> 63);
}

// Software x87 flag protocol: save_exception_flags, compute with
// fp_status, merge_exception_flags.
static inline int save_exception_flags(CPUX86State *env)
{
    int old = get_float_exception_flags(&env->fp_status);
    set_float_exception_flags(0, &env->fp_status);
    return old;
}

static inline void fpu_set_exception(CPUX86State *env, int mask)
{
    env->fpus |= mask;
    if (env->fpus & ~env->fpuc & 0x3F) {
        env->fpus |= FPUS_SE | FPUS_B;
    }
}

void merge_exception_flags(CPUX86State *env, int old_flags);

static inline void cpu_set_fpuc(CPUX86State *env, uint16_t fpuc)
{
    env->fpuc = fpuc;
    update_fp_status(env);
}

void cpu_clear_ignne(void);
void cpu_set_ignne(void);
void x86_register_ferr_irq(zuvo_irq irq);
void fpu_check_raise_ferr_irq(CPUX86State *env);

// A status word loaded from memory (TOP taken apart, B from ES).
static inline void cpu_set_fpus(CPUX86State *env, uint16_t fpus)
{
    env->fpstt = (fpus >> 11) & 7;
    env->fpus = fpus & 0x47FF;
    x86_hx87_flags_changed();
    if (env->fpus & FPUS_SE) {
        env->fpus |= FPUS_B;
    } else {
        cpu_clear_ignne();
    }
}

// Delivers a pending unmasked x87 exception: #MF at the waiting instruction
// with CR0.NE, else the FERR line and execution goes on.
static inline void fpu_raise_exception(CPUX86State *env, uintptr_t retaddr)
{
    if (env->cr[0] & CR0_NE_MASK) {
        raise_exception_ra(env, EXCP10_COPR, retaddr);
    }
    fpu_check_raise_ferr_irq(env);
}

void do_fninit(CPUX86State *env);

// Helpers called from translated code.
void target_i386_helper_fpush(CPUX86State *env);
void target_i386_helper_fpop(CPUX86State *env);
void target_i386_helper_fdecstp(CPUX86State *env);
void target_i386_helper_fincstp(CPUX86State *env);
void target_i386_helper_ffree_STN(CPUX86State *env, int i);
uint32_t target_i386_helper_fnstsw(CPUX86State *env);
uint32_t target_i386_helper_fnstcw(CPUX86State *env);
void target_i386_helper_fldcw(CPUX86State *env, uint32_t val);
void target_i386_helper_fclex(CPUX86State *env);
void target_i386_helper_fninit(CPUX86State *env);
void target_i386_helper_fwait(CPUX86State *env);
