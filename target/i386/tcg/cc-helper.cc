// Lazy condition codes.  Translated code records the kind of the last
// flag-setting operation in cc_op and its operands in cc_dst, cc_src and
// cc_src2; the flags are derived here only when something reads them.
#include "util/osdep.h"
#include "exec/memop.h"
#include "target/i386/tcg/cc-helper.h"
#include "target/i386/tcg/helper-proto.h"

namespace
{

// Operand-size traits of the byte, word and long members of a group.
template <int N> struct Width {
    // The 32-bit case is separate because shifting a 32-bit one by 32 is undefined. For N = 8 the
    // members are 0xff, 0x80 and 7.
    static constexpr uint32_t mask = N == 32 ? 0xffffffffu : (1u << N) - 1;
    static constexpr uint32_t sign = 1u << (N - 1);
    static constexpr int shift = N - 1;
};

// PF looks at the low byte alone and is set for an even count of ones: 3 sets it, 1 does not, 0
// does.
inline uint32_t parity_flag(uint32_t v)
{
    return __builtin_popcount(v & 0xff) & 1 ? 0 : CC_P;
}

// PF, ZF and SF of a result.
template <int N> inline uint32_t pzs(uint32_t dst)
{
    // Bits above the operand size are ignored, so callers need not extend dst: as a byte, 0x100
    // gives ZF.
    uint32_t f = parity_flag(dst);
    f |= (dst & Width<N>::mask) == 0 ? CC_Z : 0;
    f |= dst & Width<N>::sign ? CC_S : 0;
    return f;
}

// CF, AF and OF of a carry or borrow vector.
template <int N> inline uint32_t cao(uint32_t v)
{
    // Bit i of v is the carry or borrow out of bit i. OF is set when the carries out of the top
    // two bits differ. Byte 0x7f + 1 gives v = 0x7f: CF clear, AF and OF set.
    uint32_t f = (v >> Width<N>::shift) & 1;                         // CF
    f |= (v << 1) & CC_A;                                            // AF, bit 3
    f |= (((v >> Width<N>::shift) ^ (v >> (N - 2))) & 1) ? CC_O : 0; // OF
    return f;
}

// Where x and y agree, the carry out equals them; where they differ, there is a carry exactly when
// the sum bit is 0.
inline uint32_t carry_vector(uint32_t r, uint32_t x, uint32_t y)
{
    return ((r ^ y) & (y ^ x)) ^ x;
}

// For r = x - y: where x and y agree, the borrow passes through and shows in r; where they differ,
// it is y's bit.
inline uint32_t borrow_vector(uint32_t r, uint32_t x, uint32_t y)
{
    return (r & ~(x ^ y)) | (y & (x ^ y));
}

template <int N> uint32_t all_mul(uint32_t dst, uint32_t src)
{
    return pzs<N>(dst) | (src != 0 ? CC_C | CC_O : 0);
}

// The first operand is not kept but recovered as dst - src. Byte 0x7f + 1 arrives as dst 0x80, src
// 1 and gives SF, AF and OF.
template <int N> uint32_t all_add(uint32_t dst, uint32_t src)
{
    return pzs<N>(dst) | cao<N>(carry_vector(dst, dst - src, src));
}

template <int N> uint32_t all_adc(uint32_t dst, uint32_t src, uint32_t src2)
{
    return pzs<N>(dst) | cao<N>(carry_vector(dst, dst - src - src2, src));
}

// dst is the difference and src the subtrahend, so dst + src is the minuend. Byte 3 - 5 arrives as
// dst 0xfe, src 5 and gives CF, AF and SF.
template <int N> uint32_t all_sub(uint32_t dst, uint32_t src)
{
    return pzs<N>(dst) | cao<N>(borrow_vector(dst, dst + src, src));
}

template <int N> uint32_t all_sbb(uint32_t dst, uint32_t src, uint32_t src2)
{
    return pzs<N>(dst) | cao<N>(borrow_vector(dst, dst + src + src2, src));
}

template <int N> uint32_t all_logic(uint32_t dst)
{
    return pzs<N>(dst);
}

// INC keeps CF, so src carries the earlier one. A zero low nibble means a carry out of bit 3 (0x0f
// to 0x10); OF marks byte 0x7f to 0x80.
template <int N> uint32_t all_inc(uint32_t dst, uint32_t src)
{
    uint32_t r = dst & Width<N>::mask;
    return pzs<N>(dst) | (src & CC_C) | ((r & 0xf) == 0 ? CC_A : 0) |
           (r == Width<N>::sign ? CC_O : 0);
}

// The mirror of all_inc: low nibble 0xf means a borrow, and OF marks byte 0x80 to 0x7f.
template <int N> uint32_t all_dec(uint32_t dst, uint32_t src)
{
    uint32_t r = dst & Width<N>::mask;
    return pzs<N>(dst) | (src & CC_C) | ((r & 0xf) == 0xf ? CC_A : 0) |
           (r == Width<N>::sign - 1 ? CC_O : 0);
}

// CF is the top bit of src, and OF is set when src and dst differ there: byte src 0x40 with dst
// 0x80 gives OF without CF.
template <int N> uint32_t all_shl(uint32_t dst, uint32_t src)
{
    return pzs<N>(dst) | ((src >> Width<N>::shift) & 1) |
           (((dst ^ src) >> Width<N>::shift) & 1 ? CC_O : 0);
}

template <int N> uint32_t all_sar(uint32_t dst, uint32_t src)
{
    return pzs<N>(dst) | (src & 1) | (((dst ^ src) >> Width<N>::shift) & 1 ? CC_O : 0);
}

template <int N> uint32_t all_bmilg(uint32_t dst, uint32_t src)
{
    return pzs<N>(dst) | ((src & Width<N>::mask) == 0 ? CC_C : 0);
}

template <int N> uint32_t all_blsi(uint32_t dst, uint32_t src)
{
    return pzs<N>(dst) | ((src & Width<N>::mask) != 0 ? CC_C : 0);
}

// The flags come from separate values: ZF from dst, CF, AF and OF from the carry vector in src, SF
// and PF from src2.
template <int N> uint32_t all_ccmp(uint32_t dst, uint32_t src, uint32_t src2)
{
    return cao<N>(src) | parity_flag(src2) | (src2 & Width<N>::sign ? CC_S : 0) |
           ((dst & Width<N>::mask) == 0 ? CC_Z : 0);
}

// dst is 0 or -1. Zero gives PF and ZF; -1 gives CF, PF, AF and SF, the XOR turning ZF off and PF
// on.
uint32_t all_sbb_self(uint32_t dst)
{
    return (dst & (CC_Z | CC_A | CC_C | CC_S)) ^ (CC_P | CC_Z);
}

// A sum that wrapped is below either operand: byte 0xff + 2 leaves 1, and 1 < 2.
template <int N> uint32_t c_add(uint32_t dst, uint32_t src)
{
    return (dst & Width<N>::mask) < (src & Width<N>::mask);
}

template <int N> uint32_t c_adc(uint32_t dst, uint32_t src, uint32_t src2)
{
    // The sum is 64 bits wide so that src 0xffffffff plus a carry in does not wrap to 0 and lose
    // the carry.
    return uint64_t(dst & Width<N>::mask) < uint64_t(src & Width<N>::mask) + src2;
}

template <int N> uint32_t c_sub(uint32_t dst, uint32_t src)
{
    return ((dst + src) & Width<N>::mask) < (src & Width<N>::mask);
}

template <int N> uint32_t c_sbb(uint32_t dst, uint32_t src, uint32_t src2)
{
    return uint64_t((dst + src + src2) & Width<N>::mask) < uint64_t(src & Width<N>::mask) + src2;
}

} // namespace

// One switch over the kind (a jump table); the quad members, the unused POPCNT
// and SBB_SELF members and the marker are never recorded and give 0.
#define CC_SIZED(G, F, ...)                                                                        \
    case CC_OP_##G##B:                                                                             \
        return F<8>(__VA_ARGS__);                                                                  \
    case CC_OP_##G##W:                                                                             \
        return F<16>(__VA_ARGS__);                                                                 \
    case CC_OP_##G##L:                                                                             \
        return F<32>(__VA_ARGS__);

target_ulong target_i386_helper_cc_compute_all(target_ulong dst, target_ulong src1,
                                               target_ulong src2, int op)
{
    switch (op) {
    case CC_OP_EFLAGS:
        return src1 & CC_MASK;
    case CC_OP_ADCX:
        return (dst | (src1 & ~CC_C)) & CC_MASK;
    case CC_OP_ADOX:
        // src2 holds the new OF as 0 or 1; the shift moves it to the position of CC_O.
        return ((src1 & ~CC_O) | (src2 << 11)) & CC_MASK;
    case CC_OP_ADCOX:
        return ((src1 & ~(CC_O | CC_C)) | dst | (src2 << 11)) & CC_MASK;
        CC_SIZED(MUL, all_mul, dst, src1)
        CC_SIZED(ADD, all_add, dst, src1)
        CC_SIZED(ADC, all_adc, dst, src1, src2)
        CC_SIZED(SUB, all_sub, dst, src1)
        CC_SIZED(SBB, all_sbb, dst, src1, src2)
        CC_SIZED(LOGIC, all_logic, dst)
        CC_SIZED(INC, all_inc, dst, src1)
        CC_SIZED(DEC, all_dec, dst, src1)
        CC_SIZED(SHL, all_shl, dst, src1)
        CC_SIZED(SAR, all_sar, dst, src1)
        CC_SIZED(BMILG, all_bmilg, dst, src1)
        CC_SIZED(BLSI, all_blsi, dst, src1)
        CC_SIZED(CCMP, all_ccmp, dst, src1, src2)
    case CC_OP_POPCNT:
        return dst == 0 ? CC_Z : 0;
    case CC_OP_SBB_SELF:
        return all_sbb_self(dst);
    default:
        return 0;
    }
}

target_ulong target_i386_helper_cc_compute_c(target_ulong dst, target_ulong src1, target_ulong src2,
                                             int op)
{
    switch (op) {
    case CC_OP_EFLAGS:
    case CC_OP_ADOX:
        return src1 & 1;
    case CC_OP_ADCX:
    case CC_OP_ADCOX:
        return dst;
    case CC_OP_MULB:
    case CC_OP_MULW:
    case CC_OP_MULL:
        return src1 != 0;
    case CC_OP_INCB:
    case CC_OP_INCW:
    case CC_OP_INCL:
    case CC_OP_DECB:
    case CC_OP_DECW:
    case CC_OP_DECL:
        // Returned unmasked, so INC and DEC must record CF in cc_src as exactly 0 or 1.
        return src1;
    case CC_OP_SARB:
    case CC_OP_SARW:
    case CC_OP_SARL:
        return src1 & 1;
    case CC_OP_SHLB:
    case CC_OP_CCMPB:
        return (src1 >> 7) & 1;
    case CC_OP_SHLW:
    case CC_OP_CCMPW:
        return (src1 >> 15) & 1;
    case CC_OP_SHLL:
    case CC_OP_CCMPL:
        return (src1 >> 31) & 1;
        CC_SIZED(ADD, c_add, dst, src1)
        CC_SIZED(ADC, c_adc, dst, src1, src2)
        CC_SIZED(SUB, c_sub, dst, src1)
        CC_SIZED(SBB, c_sbb, dst, src1, src2)
    case CC_OP_BMILGB:
        return (src1 & 0xff) == 0;
    case CC_OP_BMILGW:
        return (src1 & 0xffff) == 0;
    case CC_OP_BMILGL:
        return src1 == 0;
    case CC_OP_BLSIB:
        return (src1 & 0xff) != 0;
    case CC_OP_BLSIW:
        return (src1 & 0xffff) != 0;
    case CC_OP_BLSIL:
        return src1 != 0;
    case CC_OP_SBB_SELF:
        return dst & 1;
    default:
        // LOGIC, POPCNT and the kinds never recorded.
        return 0;
    }
}

#undef CC_SIZED

target_ulong target_i386_helper_cc_compute_nz(target_ulong dst, target_ulong src1, int op)
{
    // These kinds keep ZF as a flag bit in src1, so it is inverted; the others keep a result to
    // test.
    if (op >= CC_OP_EFLAGS && op <= CC_OP_ADCOX) {
        return ~src1 & CC_Z;
    }
    assert(op >= CC_OP_MULB && op <= CC_OP_SBB_SELFQ__);
    // Kinds come in groups of four ordered by size, so the low two bits are the size: 0 byte, 1
    // word, 2 long.
    MemOp size = MemOp(op & 3);
    assert(size <= MO_32);
    // The 64-bit one keeps the shift by 32 defined for longs: it truncates to 0, and subtracting 1
    // gives a full mask.
    return dst & (uint32_t(uint64_t(1) << (8 << size)) - 1);
}

uint32_t cpu_cc_compute_all(const CPUX86State *env)
{
    return target_i386_helper_cc_compute_all(env->cc_dst, env->cc_src, env->cc_src2,
                                             int(env->cc_op));
}

target_ulong target_i386_helper_read_eflags(CPUX86State *env)
{
    uint32_t f = cpu_cc_compute_all(env);
    // The flags are stored together with the new kind, so later readers get the same flags without
    // recomputing them.
    env->cc_src = f;
    env->cc_op = CC_OP_EFLAGS;
    // df is 1 or -1, so masking it yields DF only for -1.
    return f | (env->df & DF_MASK) | (env->eflags & ~(VM_MASK | RF_MASK));
}

void cpu_load_eflags(CPUX86State *env, int eflags, int update_mask)
{
    uint32_t v = uint32_t(eflags), mask = uint32_t(update_mask);
    // cc_dst and cc_src2 can stay stale, because CC_OP_EFLAGS reads cc_src alone.
    env->cc_src = v & CC_MASK;
    env->cc_op = CC_OP_EFLAGS;
    env->df = (v & DF_MASK) ? -1 : 1;
    // Bit 1 of EFLAGS is always 1 on x86, whatever the mask selects.
    env->eflags = (env->eflags & ~mask) | (v & mask) | 0x2;
}

void target_i386_helper_write_eflags(CPUX86State *env, target_ulong t0, uint32_t update_mask)
{
    cpu_load_eflags(env, int(t0), int(update_mask));
}

void target_i386_helper_clts(CPUX86State *env)
{
    // CR0 and hflags each hold TS, so both must change together.
    env->cr[0] &= ~CR0_TS_MASK;
    env->hflags &= ~HF_TS_MASK;
}
