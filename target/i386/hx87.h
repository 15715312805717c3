// The host-x87 fast path: this thread's x87 unit bound to one guest CPU,
// the gate in front of every host operation, the operand classes the fast
// paths share and the host instructions themselves.
//
// Host exception flags accumulate in the host status word and are folded
// into the owner's fpus only where the guest status word can be observed
// (FNSTSW, FLDCW, FWAIT, the state saves and the exec exit).  Anything that
// replaces a CPU's x87 status from outside the arithmetic helpers moves
// x86_hx87_epoch on, which makes every binding stale and its flags dropped.
#pragma once

#include "util/osdep.h"
#include "target/i386/cpu.h"
#include "target/i386/fpu-seam.h"

struct HostX87 {
    CPUX86State *owner = nullptr; // whose control word is loaded, whose flags pend
    uint32_t epoch = 0;           // x86_hx87_epoch when the binding was made
    uint16_t cw = 0;              // control word last loaded with FLDCW
    bool sw_dirty = false;        // live: host flags of owner may be unfolded
};

inline thread_local HostX87 hx87;

// Every fast path (x87 and SSE) is off; set once before main from
// "XPZUVO_NO_HX87".
extern bool hx87_off;

// The XPZUVO_NO_HX87 rule: present, whatever its value, means off.
bool hx87_off_from_env(const char *value);

void hx87_prepare_slow(CPUX86State *env, uint16_t want, uint32_t ep);

// Host control word for guest FCW: its precision and rounding control,
// every exception masked.
static inline uint16_t hx87_wanted_cw(uint16_t fpuc)
{
    return (fpuc & 0x0F00) | 0x003F;
}

// --- Host x87 instructions -------------------------------------------------

static inline uint16_t hx87_host_sw(void)
{
    uint16_t sw;
    asm volatile("fnstsw %0" : "=m"(sw));
    return sw;
}

static inline void hx87_host_ldcw(uint16_t cw)
{
    asm volatile("fldcw %0" : : "m"(cw));
}

static inline void hx87_host_clex(void)
{
    asm volatile("fnclex");
}

enum HX87Op : uint8_t { HX87_ADD, HX87_MUL, HX87_SUB, HX87_SUBR, HX87_DIV, HX87_DIVR };

// The value FSTP m80 left in R, read field by field: the store is an
// 8-byte and a 2-byte part, each of which a load of the same size takes
// from the store buffer, while a 16-byte copy of R waits for both to
// reach the cache.
static inline floatx80 hx87_stored(const floatx80 &r)
{
    floatx80 v;
    v.low = r.low;
    v.high = r.high;
    return v;
}

// *R = *A OP *B on the host unit at the loaded control word, loaded from
// and stored to where the operands live (R may be A or B): an 80-bit load
// takes the 80-bit store of the previous operation from the store buffer,
// a copy through other widths does not.  The register forms are spelled
// as bytes so that no assembler operand-order convention can swap the
// reversed operations: DE C1 faddp, DE C9 fmulp, DE E9 fsubp (ST1 - ST0),
// DE F9 fdivp (ST1 / ST0), each ST1 := ST1 op ST0 and pop.
static inline void hx87_host_arith_to(HX87Op op, floatx80 *r, const floatx80 *a, const floatx80 *b)
{
    if (op == HX87_SUBR || op == HX87_DIVR) {
        const floatx80 *t = a;
        a = b;
        b = t;
    }
    switch (op) {
    case HX87_ADD:
        asm volatile("fldt %1\n\tfldt %2\n\t.byte 0xde, 0xc1\n\tfstpt %0"
                     : "=m"(*r)
                     : "m"(*a), "m"(*b));
        break;
    case HX87_MUL:
        asm volatile("fldt %1\n\tfldt %2\n\t.byte 0xde, 0xc9\n\tfstpt %0"
                     : "=m"(*r)
                     : "m"(*a), "m"(*b));
        break;
    case HX87_SUB:
    case HX87_SUBR:
        asm volatile("fldt %1\n\tfldt %2\n\t.byte 0xde, 0xe9\n\tfstpt %0"
                     : "=m"(*r)
                     : "m"(*a), "m"(*b));
        break;
    case HX87_DIV:
    case HX87_DIVR:
        asm volatile("fldt %1\n\tfldt %2\n\t.byte 0xde, 0xf9\n\tfstpt %0"
                     : "=m"(*r)
                     : "m"(*a), "m"(*b));
        break;
    }
}

static inline floatx80 hx87_host_arith(HX87Op op, floatx80 a, floatx80 b)
{
    floatx80 r;
    hx87_host_arith_to(op, &r, &a, &b);
    return hx87_stored(r);
}

// *A = *A OP M for a 32- or 64-bit memory operand, converted exactly by
// the host.  The memory forms have no operand-order ambiguity.
#define HX87_MEM_OP(insn, a, m)                                                                    \
    asm volatile("fldt %0\n\t" insn " %1\n\tfstpt %0" : "+m"(*a) : "m"(m))

static inline void hx87_host_arith_m32_to(HX87Op op, floatx80 *a, uint32_t m)
{
    switch (op) {
    case HX87_ADD:
        HX87_MEM_OP("fadds", a, m);
        break;
    case HX87_MUL:
        HX87_MEM_OP("fmuls", a, m);
        break;
    case HX87_SUB:
        HX87_MEM_OP("fsubs", a, m);
        break;
    case HX87_SUBR:
        HX87_MEM_OP("fsubrs", a, m);
        break;
    case HX87_DIV:
        HX87_MEM_OP("fdivs", a, m);
        break;
    case HX87_DIVR:
        HX87_MEM_OP("fdivrs", a, m);
        break;
    }
}

static inline void hx87_host_arith_m64_to(HX87Op op, floatx80 *a, uint64_t m)
{
    switch (op) {
    case HX87_ADD:
        HX87_MEM_OP("faddl", a, m);
        break;
    case HX87_MUL:
        HX87_MEM_OP("fmull", a, m);
        break;
    case HX87_SUB:
        HX87_MEM_OP("fsubl", a, m);
        break;
    case HX87_SUBR:
        HX87_MEM_OP("fsubrl", a, m);
        break;
    case HX87_DIV:
        HX87_MEM_OP("fdivl", a, m);
        break;
    case HX87_DIVR:
        HX87_MEM_OP("fdivrl", a, m);
        break;
    }
}

static inline floatx80 hx87_host_sqrt(floatx80 a)
{
    floatx80 r;
    asm volatile("fldt %1\n\tfsqrt\n\tfstpt %0" : "=m"(r) : "m"(a));
    return hx87_stored(r);
}

static inline uint32_t hx87_host_st32(floatx80 a)
{
    uint32_t r;
    asm volatile("fldt %1\n\tfstps %0" : "=m"(r) : "m"(a));
    return r;
}

static inline uint64_t hx87_host_st64(floatx80 a)
{
    uint64_t r;
    asm volatile("fldt %1\n\tfstpl %0" : "=m"(r) : "m"(a));
    return r;
}

// --- The gate ----------------------------------------------------------------

// True with this thread's unit bound to ENV at ENV's wanted control word;
// false, changing nothing, when the fast path may not be used.
static inline bool hx87_prepare(CPUX86State *env)
{
    if (hx87_off) {
        return false;
    }
    uint16_t fpuc = env->fpuc;
    if ((fpuc & 0x3F) != 0x3F || (fpuc & 0x0300) == 0x0100) {
        return false;
    }
    uint16_t want = hx87_wanted_cw(fpuc);
    uint32_t ep = x86_hx87_epoch; // one plain read
    HostX87 &h = hx87;
    if (h.owner != env || h.epoch != ep || h.cw != want || !h.sw_dirty) {
        hx87_prepare_slow(env, want, ep);
    }
    return true;
}

// Host flags into fpus: the six exception bits only, sticky; ES and B when
// one recorded flag is unmasked in ENV's control word.
static inline void hx87_fold(CPUX86State *env, uint16_t host_sw)
{
    env->fpus |= host_sw & 0x3F;
    if (env->fpus & ~env->fpuc & 0x3F) {
        env->fpus |= 0x8080;
    }
}

// FNSTSW's fold: like x86_hx87_sync_sw but a current binding stays live.
static inline void x86_hx87_peek_sw(CPUX86State *env)
{
    HostX87 &h = hx87;
    if (!h.sw_dirty || h.owner != env) {
        return;
    }
    if (h.epoch == x86_hx87_epoch) {
        hx87_fold(env, hx87_host_sw());
    } else {
        h.sw_dirty = false;
    }
}

// --- Operand classes (raw encodings; the sign is never tested) --------------

static inline bool fx_normal(floatx80 v)
{
    uint16_t e = v.high & 0x7FFF;
    return e != 0 && e != 0x7FFF && (v.low >> 63);
}

static inline bool fx_normal_or_zero(floatx80 v)
{
    return fx_normal(v) || ((v.high & 0x7FFF) == 0 && v.low == 0);
}

static inline bool fx_f32_normal(uint32_t i)
{
    uint32_t e = (i >> 23) & 0xFF;
    return e != 0 && e != 0xFF;
}

static inline bool fx_f32_noz(uint32_t i)
{
    return fx_f32_normal(i) || (i << 1) == 0;
}

static inline bool fx_f64_normal(uint64_t i)
{
    uint64_t e = (i >> 52) & 0x7FF;
    return e != 0 && e != 0x7FF;
}

static inline bool fx_f64_noz(uint64_t i)
{
    return fx_f64_normal(i) || (i << 1) == 0;
}

// --- Bit-level loads for normal or zero operands ----------------------------

static inline floatx80 fx_ld32_noz(uint32_t i)
{
    uint16_t sign = (i >> 31) << 15;
    if ((i << 1) == 0) {
        return make_floatx80(sign, 0);
    }
    uint16_t e = (i >> 23) & 0xFF;
    return make_floatx80(sign | (e + 0x3F80), uint64_t(i & 0x7FFFFF) << 40 | 1ULL << 63);
}

static inline floatx80 fx_ld64_noz(uint64_t i)
{
    uint16_t sign = (i >> 63) << 15;
    if ((i << 1) == 0) {
        return make_floatx80(sign, 0);
    }
    uint16_t e = (i >> 52) & 0x7FF;
    return make_floatx80(sign | (e + 0x3C00), ((i << 11) & 0x7FFFFFFFFFFFF800ULL) | 1ULL << 63);
}

static inline floatx80 fx_from_i32(int32_t val)
{
    if (val == 0) {
        return make_floatx80(0, 0);
    }
    uint32_t m = val < 0 ? 0U - uint32_t(val) : uint32_t(val);
    int z = __builtin_clz(m);
    return make_floatx80(uint16_t((val < 0) << 15 | (16414 - z)), uint64_t(m) << (z + 32));
}
