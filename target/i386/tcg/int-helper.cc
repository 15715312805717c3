// Integer helpers.  A divide error is raised before any register changes,
// at the instruction of the helper call.
#include "util/osdep.h"
#include "util/error.h"
#include "util/host-facts.h"
#include "util/log.h"
#include "target/i386/tcg/cc-helper.h"
#include "target/i386/tcg/excp-helper.h"
#include "target/i386/tcg/int-helper.h"
#include "target/i386/tcg/linear-seam.h"
#include "target/i386/tcg/mmu-helper.h"
#include "target/i386/tcg/helper-proto.h"

namespace
{

// Carries out integer, decimal-adjust, bit-manipulation, random, bound-check and CRC instructions
// whose results or faults need more than inline code. Operands come as arguments or from
// env->regs, and results go back through the small register setters or the return value. Helpers
// that change flags store them through set_flags, and those that read them first ask
// cpu_cc_compute_all. Faulting helpers take GETPC() themselves and hand it down, so the inner
// routines can raise the exception at the calling instruction. The MPX loads and stores first find
// a table entry through a directory lookup, which may itself raise #BR.
[[noreturn]] void divide_error(CPUX86State *env, uintptr_t retaddr)
{
    raise_exception_ra(env, EXCP00_DIVZ, retaddr);
}

// Replaces the low byte only; the upper 24 bits of EAX stay, as a byte write requires.
void set_al(CPUX86State *env, uint32_t al)
{
    env->regs[R_EAX] = (env->regs[R_EAX] & ~0xffu) | (al & 0xff);
}

void set_ax(CPUX86State *env, uint32_t ax)
{
    env->regs[R_EAX] = (env->regs[R_EAX] & ~0xffffu) | (ax & 0xffff);
}

void set_dx(CPUX86State *env, uint32_t dx)
{
    env->regs[R_EDX] = (env->regs[R_EDX] & ~0xffffu) | (dx & 0xffff);
}

// Stores finished flag bits and marks them as such with CC_OP_EFLAGS, so a later reader takes
// cc_src as the flags themselves instead of deriving them from an earlier operation. Every
// arithmetic flag not in FLAGS ends up clear.
void set_flags(CPUX86State *env, uint32_t flags)
{
    env->cc_src = flags & CC_MASK;
    env->cc_op = CC_OP_EFLAGS;
}

// CC_P means an even number of one bits. Zero gives P and Z, 0x80 has one bit and gives S alone,
// and 0x81 gives P and S.
uint32_t pzs_of_byte(uint32_t al)
{
    al &= 0xff;
    return (__builtin_popcount(al) & 1 ? 0 : CC_P) | (al == 0 ? CC_Z : 0) | (al & 0x80 ? CC_S : 0);
}

} // namespace

void target_i386_helper_divb_AL(CPUX86State *env, target_ulong t0)
{
    uint32_t num = env->regs[R_EAX] & 0xffff, den = t0 & 0xff;
    // The zero test must come first, as it guards the division after it. A quotient above 0xff
    // does not fit AL and is a divide error too, not a truncation.
    if (den == 0 || num / den > 0xff) {
        divide_error(env, GETPC());
    }
    // Quotient in AL, remainder in AH: AX 0x1234 divided by 0x20 gives 0x91 and 0x14, so AX
    // becomes 0x1491.
    set_ax(env, (num / den) | ((num % den) << 8));
}

void target_i386_helper_idivb_AL(CPUX86State *env, target_ulong t0)
{
    // Widening to 32 bits lets -32768 / -1 be computed as 32768 without overflow; the range test
    // below then rejects it.
    int32_t num = int16_t(env->regs[R_EAX]), den = int8_t(t0);
    if (den == 0) {
        divide_error(env, GETPC());
    }
    int32_t q = num / den;
    if (q != int8_t(q)) {
        divide_error(env, GETPC());
    }
    // C++ division truncates toward zero and the remainder takes the dividend's sign, as IDIV
    // does. -7 / 2 gives -3 and -1, so AX becomes 0xfffd. The masks stop the sign bits of AL's
    // part spilling into AH.
    set_ax(env, (uint32_t(q) & 0xff) | ((uint32_t(num % den) & 0xff) << 8));
}

void target_i386_helper_divw_AX(CPUX86State *env, target_ulong t0)
{
    // The dividend is DX:AX and is copied out first, so writing AX below cannot disturb the
    // remainder.
    uint32_t num = ((env->regs[R_EDX] & 0xffff) << 16) | (env->regs[R_EAX] & 0xffff);
    uint32_t den = t0 & 0xffff;
    if (den == 0 || num / den > 0xffff) {
        divide_error(env, GETPC());
    }
    set_ax(env, num / den);
    set_dx(env, num % den);
}

void target_i386_helper_idivw_AX(CPUX86State *env, target_ulong t0)
{
    int32_t num = int32_t(((env->regs[R_EDX] & 0xffff) << 16) | (env->regs[R_EAX] & 0xffff));
    int32_t den = int16_t(t0);
    // INT32_MIN / -1 overflows int32_t, which is undefined in C++ and traps on x86 hosts, so it
    // has to be caught before dividing. Other quotients that are too large are caught afterwards
    // by the int16_t round trip.
    if (den == 0 || (num == INT32_MIN && den == -1)) {
        divide_error(env, GETPC());
    }
    int32_t q = num / den;
    if (q != int16_t(q)) {
        divide_error(env, GETPC());
    }
    set_ax(env, uint32_t(q));
    set_dx(env, uint32_t(num % den));
}

void target_i386_helper_divl_EAX(CPUX86State *env, target_ulong t0)
{
    // EDX is widened before the shift; shifting a 32-bit value by 32 would be undefined.
    uint64_t num = (uint64_t(env->regs[R_EDX]) << 32) | env->regs[R_EAX];
    uint64_t den = t0;
    if (den == 0 || num / den > 0xffffffffu) {
        divide_error(env, GETPC());
    }
    env->regs[R_EAX] = uint32_t(num / den);
    env->regs[R_EDX] = uint32_t(num % den);
}

void target_i386_helper_idivl_EAX(CPUX86State *env, target_ulong t0)
{
    int64_t num = int64_t((uint64_t(env->regs[R_EDX]) << 32) | env->regs[R_EAX]);
    int64_t den = int32_t(t0);
    // The same guard as in the 16-bit form, one size up: this quotient would be 2^63, which
    // int64_t cannot hold.
    if (den == 0 || (num == INT64_MIN && den == -1)) {
        divide_error(env, GETPC());
    }
    int64_t q = num / den;
    if (q != int32_t(q)) {
        divide_error(env, GETPC());
    }
    env->regs[R_EAX] = uint32_t(q);
    env->regs[R_EDX] = uint32_t(num % den);
}

// BASE is the divisor and must not be zero. AL 0x3f (63) with base 10 gives 6 in the high byte and
// 3 in the low one, 0x0603.
target_ulong target_i386_helper_aam(target_ulong al, target_ulong base)
{
    al &= 0xff;
    return ((al / base) << 8) | (al % base);
}

// The reverse of AAM: 0x0603 with base 10 gives 3 + 6 * 10 = 63, or 0x3f. The sum wraps at 8 bits.
target_ulong target_i386_helper_aad(target_ulong ax, target_ulong base)
{
    uint32_t al = ax & 0xff, ah = (ax >> 8) & 0xff;
    return (al + ah * base) & 0xff;
}

// AAA (SUBTRACT false) and AAS: AL's low nibble adjusted, AH carried into.
static void ascii_adjust(CPUX86State *env, bool subtract)
{
    uint32_t flags = cpu_cc_compute_all(env);
    uint32_t al = env->regs[R_EAX] & 0xff, ah = (env->regs[R_EAX] >> 8) & 0xff;
    if ((flags & CC_A) || (al & 0xf) > 9) {
        if (subtract) {
            // AH loses one for the adjustment and one more when AL - 6 borrows, which happens for
            // AL below 6. AH must be worked out before AL is overwritten on the next line.
            ah = (ah - 1 - (al < 6 ? 1 : 0)) & 0xff;
            al = (al - 6) & 0x0f;
        } else {
            // AL 0x0b with AH 0 becomes AL 1, AH 1. From 0xfa up, AL + 6 also carries out of the
            // byte, so AH gains 2.
            ah = (ah + 1 + (al > 0xf9 ? 1 : 0)) & 0xff;
            al = (al + 6) & 0x0f;
        }
        flags |= CC_C | CC_A;
    } else {
        // No decimal carry: AL's high nibble is still dropped, and flags other than C and A keep
        // their earlier values.
        al &= 0x0f;
        flags &= ~(CC_C | CC_A);
    }
    set_ax(env, al | (ah << 8));
    set_flags(env, flags);
}

void target_i386_helper_aaa(CPUX86State *env)
{
    ascii_adjust(env, false);
}

void target_i386_helper_aas(CPUX86State *env)
{
    ascii_adjust(env, true);
}

void target_i386_helper_daa(CPUX86State *env)
{
    uint32_t old = cpu_cc_compute_all(env);
    uint32_t al = env->regs[R_EAX] & 0xff, entry = al, flags = 0;
    if ((al & 0xf) > 9 || (old & CC_A)) {
        al = (al + 6) & 0xff;
        flags |= CC_A;
    }
    // Tests the AL from entry, since the first step may have wrapped it. AL 0x9a becomes 0xa0,
    // then 0x00, with A, C, Z and P set.
    if (entry > 0x99 || (old & CC_C)) {
        al = (al + 0x60) & 0xff;
        flags |= CC_C;
    }
    set_al(env, al);
    set_flags(env, flags | pzs_of_byte(al));
}

void target_i386_helper_das(CPUX86State *env)
{
    uint32_t old = cpu_cc_compute_all(env);
    uint32_t al = env->regs[R_EAX] & 0xff, entry = al, flags = 0;
    if ((al & 0xf) > 9 || (old & CC_A)) {
        flags |= CC_A;
        // Subtracting 6 borrows when AL was below 6, and that alone sets the carry. AL 0x05 with A
        // set and C clear ends as 0xff with C set, without the 0x60 step.
        if (entry < 6 || (old & CC_C)) {
            flags |= CC_C;
        }
        al = (al - 6) & 0xff;
    }
    if (entry > 0x99 || (old & CC_C)) {
        al = (al - 0x60) & 0xff;
        flags |= CC_C;
    }
    set_al(env, al);
    set_flags(env, flags | pzs_of_byte(al));
}

// Spreads the low bits of SRC over the set bits of MASK, lowest first. SRC 0b101 with MASK 0b11010
// gives 0b10010. A zero mask gives 0.
target_ulong target_i386_helper_pdep(target_ulong src, target_ulong mask)
{
    uint32_t dest = 0;
    for (int i = 0; mask; i++) {
        // Isolates the lowest set bit of the mask; the step at the end of the loop clears it, so
        // the loop runs once per set bit.
        uint32_t low = mask & -mask;
        if (src & (1u << i)) {
            dest |= low;
        }
        mask &= mask - 1;
    }
    return dest;
}

// The inverse gathering: SRC 0b10010 with MASK 0b11010 packs bits 1, 3 and 4 into 0b101.
target_ulong target_i386_helper_pext(target_ulong src, target_ulong mask)
{
    uint32_t dest = 0;
    for (int i = 0; mask; i++) {
        uint32_t low = mask & -mask;
        if (src & low) {
            dest |= 1u << i;
        }
        mask &= mask - 1;
    }
    return dest;
}

target_ulong target_i386_helper_rdrand(CPUX86State *env)
{
    uint32_t value = 0;
    Error *err = nullptr;
    if (zuvo_guest_getrandom(&value, sizeof(value), &err) < 0) {
        zuvo_log_mask(LOG_UNIMP, "rdrand: Crypto failure: %s", error_get_pretty(err));
        // The error object belongs to this function after the failed call, so it is freed once its
        // text has been logged.
        error_free(err);
        set_flags(env, 0);
        return 0;
    }
    set_flags(env, CC_C);
    return value;
}

// ---- BOUND and MPX ----------------------------------------------------------------

namespace
{

[[noreturn]] void raise_bound(CPUX86State *env, uintptr_t ra)
{
    raise_exception_ra(env, EXCP05_BOUND, ra);
}

// Both limits are inclusive. With MPX enabled the status is cleared before raising, because #BR is
// shared: 0 marks BOUND, 1 a failed bound check and an address with bit 1 set a directory entry
// that is not valid.
void bound_check(CPUX86State *env, int32_t v, int32_t low, int32_t high, uintptr_t ra)
{
    if (v < low || v > high) {
        if (env->hflags & HF_MPX_EN_MASK) {
            env->bndcs_regs.sts = 0;
        }
        raise_bound(env, ra);
    }
}

// The configuration in force: the user one at CPL 3, else the MSR.
uint64_t mpx_config(const CPUX86State *env)
{
    return (env->hflags & HF_CPL_MASK) == 3 ? env->bndcs_regs.cfgu : env->msr_bndcfgs;
}

// BASE selects a 4-byte directory entry by its top 20 bits and a 16-byte table entry by bits 2 to
// 11. For 0x00403008 that is directory offset 0x100c and table offset 0x20. Bit 0 of the directory
// entry says whether the table exists.
target_ulong lookup_bte32(CPUX86State *env, uint32_t base, uintptr_t ra)
{
    int mmu_idx = x86_cpu_mmu_index(env);
    target_ulong bde = (uint32_t(mpx_config(env)) & 0xfffff000) + (base >> 12) * 4;
    uint32_t bt = x86_linear_ldl(env, bde, mmu_idx, ra);
    if (!(bt & 1)) {
        env->bndcs_regs.sts = bde | 2;
        raise_bound(env, ra);
    }
    return (bt & ~3u) + ((base >> 2) & 0x3ff) * 16;
}

// The 64-bit layout has 8-byte directory entries picked by BASE from bit 20 up, and 32-byte table
// entries picked by bits 3 to 19. BASE 0x00100018 uses directory offset 8 and table offset 0x60.
target_ulong lookup_bte64(CPUX86State *env, uint64_t base, uintptr_t ra)
{
    int mmu_idx = x86_cpu_mmu_index(env);
    uint64_t bde = ((mpx_config(env) >> 20) << 12) + (base >> 20) * 8;
    uint64_t bt = x86_linear_ldq(env, target_ulong(bde), mmu_idx, ra);
    if (!(bt & 1)) {
        env->bndcs_regs.sts = bde | 2;
        raise_bound(env, ra);
    }
    return target_ulong((bt & ~7ULL) + ((base >> 3) & 0x1ffff) * 32);
}

} // namespace

// Both limits are loaded before the comparison, so a page fault on either comes ahead of #BR.
void target_i386_helper_boundw(CPUX86State *env, target_ulong a0, int v)
{
    uintptr_t ra = GETPC();
    int mmu_idx = x86_cpu_mmu_index(env);
    int32_t low = int16_t(x86_linear_lduw(env, a0, mmu_idx, ra));
    int32_t high = int16_t(x86_linear_lduw(env, a0 + 2, mmu_idx, ra));
    bound_check(env, int16_t(v), low, high, ra);
}

void target_i386_helper_boundl(CPUX86State *env, target_ulong a0, int v)
{
    uintptr_t ra = GETPC();
    int mmu_idx = x86_cpu_mmu_index(env);
    int32_t low = int32_t(x86_linear_ldl(env, a0, mmu_idx, ra));
    int32_t high = int32_t(x86_linear_ldl(env, a0 + 4, mmu_idx, ra));
    bound_check(env, v, low, high, ra);
}

void target_i386_helper_bndck(CPUX86State *env, uint32_t fail)
{
    if (fail) {
        env->bndcs_regs.sts = 1;
        raise_bound(env, GETPC());
    }
}

uint64_t target_i386_helper_bndldx32(CPUX86State *env, target_ulong base, target_ulong ptr)
{
    uintptr_t ra = GETPC();
    int mmu_idx = x86_cpu_mmu_index(env);
    target_ulong bte = lookup_bte32(env, base, ra);
    uint32_t lb = x86_linear_ldl(env, bte, mmu_idx, ra);
    uint32_t ub = x86_linear_ldl(env, bte + 4, mmu_idx, ra);
    uint32_t pt = x86_linear_ldl(env, bte + 8, mmu_idx, ra);
    // The entry also records the pointer value it was stored for. If the pointer has changed
    // since, the bounds are stale and a zero pair is returned instead.
    if (pt != ptr) {
        lb = ub = 0;
    }
    return (uint64_t(ub) << 32) | lb;
}

uint64_t target_i386_helper_bndldx64(CPUX86State *env, target_ulong base, target_ulong ptr)
{
    uintptr_t ra = GETPC();
    int mmu_idx = x86_cpu_mmu_index(env);
    target_ulong bte = lookup_bte64(env, base, ra);
    uint64_t lb = x86_linear_ldq(env, bte, mmu_idx, ra);
    uint64_t ub = x86_linear_ldq(env, bte + 8, mmu_idx, ra);
    uint64_t pt = x86_linear_ldq(env, bte + 16, mmu_idx, ra);
    if (pt != ptr) {
        lb = ub = 0;
    }
    // Only one 64-bit value can be returned, so the upper bound travels in mmx_t0 and must be
    // picked up before anything else writes there.
    env->mmx_t0.MMX_Q(0) = ub;
    return lb;
}

void target_i386_helper_bndstx32(CPUX86State *env, target_ulong base, target_ulong ptr, uint64_t lb,
                                 uint64_t ub)
{
    uintptr_t ra = GETPC();
    int mmu_idx = x86_cpu_mmu_index(env);
    // The lookup comes first: a directory entry that is not valid raises #BR before any part of
    // the table entry is written.
    target_ulong bte = lookup_bte32(env, base, ra);
    x86_linear_stl(env, bte, uint32_t(lb), mmu_idx, ra);
    x86_linear_stl(env, bte + 4, uint32_t(ub), mmu_idx, ra);
    x86_linear_stl(env, bte + 8, ptr, mmu_idx, ra);
}

void target_i386_helper_bndstx64(CPUX86State *env, target_ulong base, target_ulong ptr, uint64_t lb,
                                 uint64_t ub)
{
    uintptr_t ra = GETPC();
    int mmu_idx = x86_cpu_mmu_index(env);
    target_ulong bte = lookup_bte64(env, base, ra);
    x86_linear_stq(env, bte, lb, mmu_idx, ra);
    x86_linear_stq(env, bte + 8, ub, mmu_idx, ra);
    x86_linear_stq(env, bte + 16, ptr, mmu_idx, ra);
}

void target_i386_helper_bnd_jmp(CPUX86State *env)
{
    // With the preserve bit set the registers survive the branch. Otherwise they are all reset,
    // and the in-use flag is dropped to match.
    if (!(env->hflags2 & HF2_MPX_PR_MASK)) {
        for (BNDReg &r : env->bnd_regs) {
            r = BNDReg{};
        }
        env->hflags &= ~uint32_t(HF_MPX_IU_MASK);
    }
}

// CRC32 of SSE4.2: the Castagnoli polynomial, bit-reflected, over the LEN
// low bits of MSG (8, 16 or 32) as little-endian bytes.
uint32_t target_i386_helper_crc32(uint32_t crc1, uint32_t msg, uint32_t len)
{
    // A shift by 32 would be undefined, so a full-width message skips the mask. No inversion is
    // done before or after the loop; the guest does that itself if it wants it.
    uint32_t crc = crc1 ^ (len < 32 ? msg & ((1u << len) - 1) : msg);
    for (uint32_t i = 0; i < len; i++) {
        crc = (crc >> 1) ^ ((crc & 1) ? 0x82f63b78u : 0);
    }
    return crc;
}
