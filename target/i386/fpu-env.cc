// The x87 and vector state in guest memory: the 80-bit and packed-BCD
// operands, the x87 environment and full save images (FSTENV/FLDENV,
// FSAVE/FRSTOR in 16- and 32-bit layouts), and the FXSAVE/XSAVE areas.
// Every image is probed as a whole first, so a fault leaves both memory
// and the FPU untouched.
#include "util/osdep.h"
#include "exec/cputlb.h"
#include "target/i386/cpu-arch.h"
#include "target/i386/fpu-env.h"
#include "target/i386/tcg/access-helper.h"

#define HELPER_RA() uintptr_t(__builtin_return_address(0))

// ---- 80-bit and packed-BCD operands -----------------------------------------

static floatx80 do_fldt(X86Access *ac, target_ulong ptr)
{
    floatx80 v;
    v.low = access_ldq(ac, ptr);
    v.high = access_ldw(ac, ptr + 8);
    return v;
}

static void do_fstt(X86Access *ac, target_ulong ptr, floatx80 v)
{
    access_stq(ac, ptr, v.low);
    access_stw(ac, ptr + 8, v.high);
}

void target_i386_helper_fldt_ST0(CPUX86State *env, uint32_t ptr)
{
    X86Access ac;
    access_prepare(&ac, env, ptr, 10, MMU_DATA_LOAD, HELPER_RA());
    floatx80 v = do_fldt(&ac, ptr);
    target_i386_helper_fpush(env);
    fx_st(env, 0) = v;
}

void target_i386_helper_fstt_ST0(CPUX86State *env, uint32_t ptr)
{
    X86Access ac;
    access_prepare(&ac, env, ptr, 10, MMU_DATA_STORE, HELPER_RA());
    do_fstt(&ac, ptr, fx_st(env, 0));
}

void target_i386_helper_fbld_ST0(CPUX86State *env, uint32_t ptr)
{
    X86Access ac;
    access_prepare(&ac, env, ptr, 10, MMU_DATA_LOAD, HELPER_RA());
    // Nibbles above 9 are not checked: each adds its own value.
    uint64_t val = 0;
    for (int k = 8; k >= 0; k--) {
        uint8_t b = access_ldb(&ac, uint32_t(ptr + k));
        val = val * 100 + (b >> 4) * 10 + (b & 0xF);
    }
    // The conversion's flags stay out of the status word.
    int old = get_float_exception_flags(&env->fp_status);
    floatx80 v = int64_to_floatx80(int64_t(val), &env->fp_status);
    set_float_exception_flags(old, &env->fp_status);
    if (access_ldb(&ac, uint32_t(ptr + 9)) & 0x80) {
        v.high ^= 0x8000;
    }
    target_i386_helper_fpush(env);
    fx_st(env, 0) = v;
}

void target_i386_helper_fbst_ST0(CPUX86State *env, uint32_t ptr)
{
    X86Access ac;
    access_prepare(&ac, env, ptr, 10, MMU_DATA_STORE, HELPER_RA());
    int old = save_exception_flags(env);
    floatx80 st0 = fx_st(env, 0);
    int64_t val = floatx80_to_int64(st0, &env->fp_status);
    constexpr int64_t limit = 1000000000000000000LL;
    if (val >= limit || val <= -limit) {
        // The packed-BCD indefinite.
        set_float_exception_flags(float_flag_invalid, &env->fp_status);
        for (int k = 0; k < 7; k++) {
            access_stb(&ac, uint32_t(ptr + k), 0);
        }
        access_stb(&ac, uint32_t(ptr + 7), 0xC0);
        access_stb(&ac, uint32_t(ptr + 8), 0xFF);
        access_stb(&ac, uint32_t(ptr + 9), 0xFF);
        merge_exception_flags(env, old);
        return;
    }
    // The sign is ST0's: a negative value rounding to 0 stores as -0.
    bool negative = st0.high & 0x8000;
    access_stb(&ac, uint32_t(ptr + 9), negative ? 0x80 : 0x00);
    uint64_t u = negative ? uint64_t(-val) : uint64_t(val);
    for (int k = 0; k < 9; k++) {
        unsigned v = unsigned(u % 100);
        u /= 100;
        access_stb(&ac, uint32_t(ptr + k), uint8_t(((v / 10) << 4) | (v % 10)));
    }
    merge_exception_flags(env, old);
}

// ---- Environment and save images ------------------------------------------------

static uint16_t fpu_status_word(CPUX86State *env)
{
    return uint16_t((env->fpus & ~0x3800) | ((env->fpstt & 7) << 11));
}

// The 2-bit tag of physical register I: valid 0, zero 1, special 2, empty 3.
static unsigned fpu_tag(CPUX86State *env, int i)
{
    if (env->fptags[i]) {
        return 3;
    }
    floatx80 v = env->fpregs[i].d;
    uint16_t e = v.high & 0x7FFF;
    if (e == 0 && v.low == 0) {
        return 1;
    }
    if (e == 0x7FFF || e == 0 || !(v.low >> 63)) {
        return 2;
    }
    return 0;
}

uint16_t fpu_tag_word(CPUX86State *env)
{
    unsigned tags = 0;
    for (int i = 7; i >= 0; i--) {
        tags = (tags << 2) | fpu_tag(env, i);
    }
    return uint16_t(tags);
}

static void do_fstenv(X86Access *ac, target_ulong ptr, int data32)
{
    CPUX86State *env = ac->env;
    x86_hx87_sync_sw(env);
    const uint32_t fields[7] = {
        env->fpuc, fpu_status_word(env), fpu_tag_word(env), uint32_t(env->fpip),
        env->fpcs, uint32_t(env->fpdp),  env->fpds};
    for (int k = 0; k < 7; k++) {
        if (data32) {
            access_stl(ac, ptr + 4 * k, fields[k]);
        } else {
            access_stw(ac, ptr + 2 * k, uint16_t(fields[k]));
        }
    }
}

static void do_fldenv(X86Access *ac, target_ulong ptr, int data32)
{
    CPUX86State *env = ac->env;
    cpu_set_fpuc(env, access_ldw(ac, ptr));
    uint16_t fpus = access_ldw(ac, ptr + (2 << data32));
    uint16_t ftag = access_ldw(ac, ptr + (4 << data32));
    cpu_set_fpus(env, fpus);
    for (int i = 0; i < 8; i++) {
        env->fptags[i] = ((ftag >> (2 * i)) & 3) == 3;
    }
}

static void do_fsave_regs(X86Access *ac, target_ulong ptr, unsigned stride)
{
    for (int i = 0; i < 8; i++) {
        do_fstt(ac, ptr + stride * i, fx_st(ac->env, i));
    }
}

static void do_frstor_regs(X86Access *ac, target_ulong ptr, unsigned stride)
{
    for (int i = 0; i < 8; i++) {
        fx_st(ac->env, i) = do_fldt(ac, ptr + stride * i);
    }
}

static unsigned env_size(int data32)
{
    return 14u << (data32 ? 1 : 0);
}

void target_i386_helper_fstenv(CPUX86State *env, uint32_t ptr, int data32)
{
    X86Access ac;
    access_prepare(&ac, env, ptr, env_size(data32), MMU_DATA_STORE, HELPER_RA());
    do_fstenv(&ac, ptr, data32 != 0);
}

void target_i386_helper_fldenv(CPUX86State *env, uint32_t ptr, int data32)
{
    X86Access ac;
    access_prepare(&ac, env, ptr, env_size(data32), MMU_DATA_LOAD, HELPER_RA());
    do_fldenv(&ac, ptr, data32 != 0);
}

void target_i386_helper_fsave(CPUX86State *env, uint32_t ptr, int data32)
{
    X86Access ac;
    access_prepare(&ac, env, ptr, env_size(data32) + 80, MMU_DATA_STORE, HELPER_RA());
    do_fstenv(&ac, ptr, data32 != 0);
    do_fsave_regs(&ac, ptr + env_size(data32), 10);
    do_fninit(env);
}

void target_i386_helper_frstor(CPUX86State *env, uint32_t ptr, int data32)
{
    X86Access ac;
    access_prepare(&ac, env, ptr, env_size(data32) + 80, MMU_DATA_LOAD, HELPER_RA());
    do_fldenv(&ac, ptr, data32 != 0);
    do_frstor_regs(&ac, ptr + env_size(data32), 10);
}

// ---- FXSAVE and XSAVE areas ------------------------------------------------------

#define XO_MXCSR 24
#define XO_MXCSR_MASK 28
#define XO_ST 32
#define XO_XMM 160
#define XO_XSTATE_BV 512
#define XO_XCOMP_BV 520
#define XO_HEADER_RESERVED 528
#define XO_YMMH 576
#define XO_BNDREGS 960
#define XO_BNDCSR 1024
#define XO_PKRU 2688
#define XSTATE_PKRU_MASK (1ULL << 9)

// Only 32-bit code runs on this CPU: the areas hold eight XMM registers.
static int nb_xmm_regs(CPUX86State *env)
{
    assert(!(env->hflags & HF_CS64_MASK) && "64-bit code on a 32-bit CPU");
    return 8;
}

static void do_xsave_fpu(X86Access *ac, target_ulong ptr)
{
    CPUX86State *env = ac->env;
    x86_hx87_sync_sw(env);
    uint8_t tag_byte = 0;
    for (int i = 0; i < 8; i++) {
        tag_byte |= uint8_t(!env->fptags[i] << i);
    }
    access_stw(ac, ptr, env->fpuc);
    access_stw(ac, ptr + 2, fpu_status_word(env));
    access_stw(ac, ptr + 4, tag_byte);
    // FOP and the instruction and data pointers are saved as 0.
    access_stw(ac, ptr + 6, 0);
    access_stq(ac, ptr + 8, 0);
    access_stq(ac, ptr + 16, 0);
    for (int i = 0; i < 8; i++) {
        target_ulong p = ptr + XO_ST + 16 * i;
        do_fstt(ac, p, fx_st(env, i));
        access_stw(ac, p + 10, 0);
        access_stl(ac, p + 12, 0);
    }
}

static void do_xrstor_fpu(X86Access *ac, target_ulong ptr)
{
    CPUX86State *env = ac->env;
    uint16_t fpuc = access_ldw(ac, ptr);
    uint16_t fpus = access_ldw(ac, ptr + 2);
    uint8_t tag_byte = access_ldb(ac, ptr + 4);
    cpu_set_fpuc(env, fpuc);
    cpu_set_fpus(env, fpus);
    for (int i = 0; i < 8; i++) {
        env->fptags[i] = !((tag_byte >> i) & 1);
    }
    for (int i = 0; i < 8; i++) {
        fx_st(env, i) = do_fldt(ac, ptr + XO_ST + 16 * i);
    }
}

static void do_xsave_mxcsr(X86Access *ac, target_ulong ptr)
{
    CPUX86State *env = ac->env;
    update_mxcsr_from_sse_status(env);
    access_stl(ac, ptr + XO_MXCSR, env->mxcsr);
    access_stl(ac, ptr + XO_MXCSR_MASK, MXCSR_MASK_SUPPORTED);
}

static void do_xrstor_mxcsr(X86Access *ac, target_ulong ptr)
{
    CPUX86State *env = ac->env;
    env->mxcsr = access_ldl(ac, ptr + XO_MXCSR);
    update_mxcsr_status(env);
}

static void do_xsave_sse(X86Access *ac, target_ulong ptr)
{
    CPUX86State *env = ac->env;
    for (int i = 0, n = nb_xmm_regs(env); i < n; i++) {
        access_stq(ac, ptr + XO_XMM + 16 * i, env->xmm_regs[i].ZMM_Q(0));
        access_stq(ac, ptr + XO_XMM + 16 * i + 8, env->xmm_regs[i].ZMM_Q(1));
    }
}

static void do_xrstor_sse(X86Access *ac, target_ulong ptr)
{
    CPUX86State *env = ac->env;
    for (int i = 0, n = nb_xmm_regs(env); i < n; i++) {
        env->xmm_regs[i].ZMM_Q(0) = access_ldq(ac, ptr + XO_XMM + 16 * i);
        env->xmm_regs[i].ZMM_Q(1) = access_ldq(ac, ptr + XO_XMM + 16 * i + 8);
    }
}

// Fast FXSAVE (EFER.FFXSR) needs long mode, which this CPU never enters.
#define MSR_EFER_FFXSR (1 << 14)
static bool fast_fxsave(CPUX86State *env)
{
    return (env->efer & MSR_EFER_FFXSR) && !(env->hflags & HF_CPL_MASK) &&
           (env->hflags & HF_LMA_MASK);
}

// The 16-byte aligned 512-byte area of FXSAVE and FXRSTOR, probed whole.
static void prepare_fx_area(X86Access *ac, CPUX86State *env, uint32_t ptr, MMUAccessType type,
                            uintptr_t ra)
{
    if (ptr & 0xF) {
        raise_exception_ra(env, EXCP0D_GPF, ra);
    }
    access_prepare(ac, env, ptr, 512, type, ra);
}

void target_i386_helper_fxsave(CPUX86State *env, uint32_t ptr)
{
    X86Access ac;
    prepare_fx_area(&ac, env, ptr, MMU_DATA_STORE, HELPER_RA());
    do_xsave_fpu(&ac, ptr);
    if (env->cr[4] & CR4_OSFXSR_MASK) {
        do_xsave_mxcsr(&ac, ptr);
        if (!fast_fxsave(env)) {
            do_xsave_sse(&ac, ptr);
        }
    }
}

void target_i386_helper_fxrstor(CPUX86State *env, uint32_t ptr)
{
    X86Access ac;
    prepare_fx_area(&ac, env, ptr, MMU_DATA_LOAD, HELPER_RA());
    x86_hx87_flags_changed();
    do_xrstor_fpu(&ac, ptr);
    if (env->cr[4] & CR4_OSFXSR_MASK) {
        do_xrstor_mxcsr(&ac, ptr);
        if (!fast_fxsave(env)) {
            do_xrstor_sse(&ac, ptr);
        }
    }
}

static uint64_t xsave_inuse(CPUX86State *env)
{
    uint64_t inuse = ~0ULL;
    if (!(env->hflags & HF_MPX_IU_MASK)) {
        inuse &= ~XSTATE_BNDREGS_MASK;
    }
    return inuse;
}

static void check_xsave_operand(CPUX86State *env, uint32_t ptr, uintptr_t ra)
{
    if (!(env->cr[4] & CR4_OSXSAVE_MASK)) {
        raise_exception_ra(env, EXCP06_ILLOP, ra);
    }
    if (ptr & 0x3F) {
        raise_exception_ra(env, EXCP0D_GPF, ra);
    }
}

static void do_xsave(CPUX86State *env, uint32_t ptr, uint64_t rfbm, uint64_t inuse, uint64_t opt,
                     uintptr_t ra)
{
    check_xsave_operand(env, ptr, ra);
    rfbm &= env->xcr0;
    opt &= rfbm;
    X86Access ac;
    access_prepare(&ac, env, ptr, xsave_area_size(opt, false), MMU_DATA_STORE, ra);
    if (opt & XSTATE_FP_MASK) {
        do_xsave_fpu(&ac, ptr);
    }
    // MXCSR follows the request, not the optimisation.
    if (rfbm & XSTATE_SSE_MASK) {
        do_xsave_mxcsr(&ac, ptr);
    }
    if (opt & XSTATE_SSE_MASK) {
        do_xsave_sse(&ac, ptr);
    }
    if (opt & XSTATE_YMM_MASK) {
        for (int i = 0, n = nb_xmm_regs(env); i < n; i++) {
            access_stq(&ac, ptr + XO_YMMH + 16 * i, env->xmm_regs[i].ZMM_Q(2));
            access_stq(&ac, ptr + XO_YMMH + 16 * i + 8, env->xmm_regs[i].ZMM_Q(3));
        }
    }
    if (opt & XSTATE_BNDREGS_MASK) {
        for (int i = 0; i < 4; i++) {
            access_stq(&ac, ptr + XO_BNDREGS + 16 * i, env->bnd_regs[i].lb);
            access_stq(&ac, ptr + XO_BNDREGS + 16 * i + 8, env->bnd_regs[i].ub);
        }
    }
    if (opt & XSTATE_BNDCSR_MASK) {
        access_stq(&ac, ptr + XO_BNDCSR, env->bndcs_regs.cfgu);
        access_stq(&ac, ptr + XO_BNDCSR + 8, env->bndcs_regs.sts);
    }
    if (opt & XSTATE_PKRU_MASK) {
        access_stq(&ac, ptr + XO_PKRU, env->pkru);
    }
    uint64_t bv = access_ldq(&ac, ptr + XO_XSTATE_BV);
    access_stq(&ac, ptr + XO_XSTATE_BV, (bv & ~rfbm) | (inuse & rfbm));
}

void target_i386_helper_xsave(CPUX86State *env, uint32_t ptr, uint64_t rfbm)
{
    do_xsave(env, ptr, rfbm, xsave_inuse(env), rfbm, HELPER_RA());
}

void target_i386_helper_xsaveopt(CPUX86State *env, uint32_t ptr, uint64_t rfbm)
{
    uint64_t inuse = xsave_inuse(env);
    do_xsave(env, ptr, rfbm, inuse, inuse, HELPER_RA());
}

static void do_xrstor_components(X86Access *ac, target_ulong ptr, uint64_t rfbm, uint64_t bv)
{
    CPUX86State *env = ac->env;
    if (rfbm & XSTATE_FP_MASK) {
        if (bv & XSTATE_FP_MASK) {
            x86_hx87_flags_changed();
            do_xrstor_fpu(ac, ptr);
        } else {
            do_fninit(env);
            for (auto &r : env->fpregs) {
                r = FPReg{};
            }
        }
    }
    if (rfbm & XSTATE_SSE_MASK) {
        do_xrstor_mxcsr(ac, ptr);
        if (bv & XSTATE_SSE_MASK) {
            do_xrstor_sse(ac, ptr);
        } else {
            for (int i = 0, n = nb_xmm_regs(env); i < n; i++) {
                env->xmm_regs[i].ZMM_Q(0) = env->xmm_regs[i].ZMM_Q(1) = 0;
            }
        }
    }
    if (rfbm & XSTATE_YMM_MASK) {
        bool present = bv & XSTATE_YMM_MASK;
        for (int i = 0, n = nb_xmm_regs(env); i < n; i++) {
            env->xmm_regs[i].ZMM_Q(2) = present ? access_ldq(ac, ptr + XO_YMMH + 16 * i) : 0;
            env->xmm_regs[i].ZMM_Q(3) = present ? access_ldq(ac, ptr + XO_YMMH + 16 * i + 8) : 0;
        }
    }
    if (rfbm & XSTATE_BNDREGS_MASK) {
        bool present = bv & XSTATE_BNDREGS_MASK;
        for (int i = 0; i < 4; i++) {
            env->bnd_regs[i].lb = present ? access_ldq(ac, ptr + XO_BNDREGS + 16 * i) : 0;
            env->bnd_regs[i].ub = present ? access_ldq(ac, ptr + XO_BNDREGS + 16 * i + 8) : 0;
        }
        if (present) {
            env->hflags |= HF_MPX_IU_MASK;
        } else {
            env->hflags &= ~HF_MPX_IU_MASK;
        }
    }
    if (rfbm & XSTATE_BNDCSR_MASK) {
        bool present = bv & XSTATE_BNDCSR_MASK;
        env->bndcs_regs.cfgu = present ? access_ldq(ac, ptr + XO_BNDCSR) : 0;
        env->bndcs_regs.sts = present ? access_ldq(ac, ptr + XO_BNDCSR + 8) : 0;
        cpu_sync_bndcs_hflags(env);
    }
    if (rfbm & XSTATE_PKRU_MASK) {
        uint32_t old = env->pkru;
        env->pkru = (bv & XSTATE_PKRU_MASK) ? access_ldl(ac, ptr + XO_PKRU) : 0;
        if (env->pkru != old) {
            tlb_flush(env_cpu(env));
        }
    }
}

void target_i386_helper_xrstor(CPUX86State *env, uint32_t ptr, uint64_t rfbm)
{
    uintptr_t ra = HELPER_RA();
    check_xsave_operand(env, ptr, ra);
    // The header is checked before anything past the legacy area and the
    // header can fault.
    X86Access ac;
    access_prepare(&ac, env, ptr, 576, MMU_DATA_LOAD, ra);
    uint64_t bv = access_ldq(&ac, ptr + XO_XSTATE_BV);
    uint64_t comp = access_ldq(&ac, ptr + XO_XCOMP_BV);
    uint64_t reserved = access_ldq(&ac, ptr + XO_HEADER_RESERVED);
    if (comp || reserved || (bv & ~env->xcr0)) {
        raise_exception_ra(env, EXCP0D_GPF, ra);
    }
    rfbm &= env->xcr0;
    uint32_t size = xsave_area_size(rfbm & bv, false);
    if (size > 576) {
        access_prepare(&ac, env, ptr, size, MMU_DATA_LOAD, ra);
    }
    do_xrstor_components(&ac, ptr, rfbm, bv);
}
