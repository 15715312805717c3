// The host instructions behind the back end's x86 unit ops, as inline
// assembly: the immediate forms are instantiated for every byte.
#include "tcg-interp/host-units.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <immintrin.h>
#include <utility>

namespace
{

using V = __m128i;

// memcpy lets the callers pass byte arrays of any alignment.
V load(const uint8_t *p)
{
    V v;
    memcpy(&v, p, 16);
    return v;
}

void store(uint8_t *p, V v)
{
    memcpy(p, &v, 16);
}

// CF, ZF, SF and OF at their EFLAGS positions.
uint32_t flags_of(uint8_t cf, uint8_t zf, uint8_t sf, uint8_t of)
{
    // Each input is 0 or 1 as setcc leaves it. CF, SF and OF set together give 0x881; ZF alone
    // gives 0x40.
    return uint32_t(cf) | uint32_t(zf) << 6 | uint32_t(sf) << 7 | uint32_t(of) << 11;
}

template <int N> void aeskeygen(const HostUnitArgs &in, HostUnitResult *out)
{
    V a = load(in.a), r;
    // The "i" constraint needs a compile-time constant, which is why N is a template argument.
    // Operands are in AT&T order, with the destination last.
    __asm__("vaeskeygenassist %[n], %[a], %[r]" : [r] "=x"(r) : [a] "x"(a), [n] "i"(N));
    store(out->r, r);
}

template <int N> void pclmul(const HostUnitArgs &in, HostUnitResult *out)
{
    V a = load(in.a), b = load(in.b), r;
    // Bit 0 of N picks the quadword of a and bit 4 that of b: 0x10 multiplies the low half of a by
    // the high half of b.
    __asm__("vpclmulqdq %[n], %[b], %[a], %[r]" : [r] "=x"(r) : [a] "x"(a), [b] "x"(b), [n] "i"(N));
    store(out->r, r);
}

template <int N> void sha1rnds4(const HostUnitArgs &in, HostUnitResult *out)
{
    V a = load(in.a), b = load(in.b);
    // This instruction has no three-operand form and overwrites its first source, so a is both
    // input and result.
    __asm__("sha1rnds4 %[n], %[b], %[a]" : [a] "+x"(a) : [b] "x"(b), [n] "i"(N));
    store(out->r, a);
}

template <int N> void pcmpistri(const HostUnitArgs &in, HostUnitResult *out)
{
    V a = load(in.a), b = load(in.b);
    uint32_t c;
    uint8_t cf, zf, sf, of;
    // The flags are captured in the same asm statement as the compare, since the compiler may
    // change them between two statements. ZF reports a terminator in b and SF one in a. The index
    // always lands in ECX, hence the fixed "c" output.
    __asm__("vpcmpistri %[n], %[b], %[a]\n setc %[cf]\n setz %[zf]\n sets %[sf]\n seto %[of]"
            : "=c"(c), [cf] "=q"(cf), [zf] "=q"(zf), [sf] "=q"(sf), [of] "=q"(of)
            : [a] "x"(a), [b] "x"(b), [n] "i"(N)
            : "cc");
    out->ecx = c;
    out->flags = flags_of(cf, zf, sf, of);
}

template <int N> void pcmpestri(const HostUnitArgs &in, HostUnitResult *out)
{
    V a = load(in.a), b = load(in.b);
    uint32_t c;
    uint8_t cf, zf, sf, of;
    // Unlike pcmpistri, the lengths are explicit: EAX counts the elements of a and EDX those of b,
    // so both are pinned to those registers.
    __asm__("vpcmpestri %[n], %[b], %[a]\n setc %[cf]\n setz %[zf]\n sets %[sf]\n seto %[of]"
            : "=c"(c), [cf] "=q"(cf), [zf] "=q"(zf), [sf] "=q"(sf), [of] "=q"(of)
            : [a] "x"(a), [b] "x"(b), [n] "i"(N), "a"(in.eax), "d"(in.edx)
            : "cc");
    out->ecx = c;
    out->flags = flags_of(cf, zf, sf, of);
}

template <int N> void palignr(const HostUnitArgs &in, HostUnitResult *out)
{
    V a = load(in.a), b = load(in.b), r;
    // Shifts the 32 bytes a:b, with a on top, right by N bytes. N = 4 gives bytes 4 to 15 of b
    // followed by bytes 0 to 3 of a; 16 gives a itself, and 32 or more gives zero.
    __asm__("vpalignr %[n], %[b], %[a], %[r]" : [r] "=x"(r) : [a] "x"(a), [b] "x"(b), [n] "i"(N));
    store(out->r, r);
}

using Fn = void (*)(const HostUnitArgs &, HostUnitResult *);

#define IMM_TABLE(name)                                                                            \
    template <size_t... I> constexpr std::array<Fn, 256> name##_table(std::index_sequence<I...>)   \
    {                                                                                              \
        return {&name<int(I)>...};                                                                 \
    }                                                                                              \
    constexpr std::array<Fn, 256> name##_fns = name##_table(std::make_index_sequence<256>());
IMM_TABLE(aeskeygen)
IMM_TABLE(pclmul)
IMM_TABLE(pcmpistri)
IMM_TABLE(pcmpestri)
IMM_TABLE(palignr)
#undef IMM_TABLE

} // namespace

bool tcg_interp_is_host_unit(TCGOpcode opc)
{
    // Relies on the order of the opcode enum: each op between these two counts as a host unit. An
    // op added to the range needs a case in tcg_interp_host_unit, or it aborts there.
    return opc >= INDEX_op_x86_aesenc_vec && opc <= INDEX_op_x86_sha256rnds2_vec;
}

HostUnitResult tcg_interp_host_unit(TCGOpcode opc, const HostUnitArgs &in)
{
    // Zeroed so that fields an op does not produce read as 0: the string compares leave r alone,
    // and the others leave ecx and flags alone.
    HostUnitResult out{};
    V a = load(in.a), b = load(in.b), r;
    switch (opc) {
    case INDEX_op_x86_aesenc_vec:
        __asm__("vaesenc %[b], %[a], %[r]" : [r] "=x"(r) : [a] "x"(a), [b] "x"(b));
        break;
    case INDEX_op_x86_aesenclast_vec:
        __asm__("vaesenclast %[b], %[a], %[r]" : [r] "=x"(r) : [a] "x"(a), [b] "x"(b));
        break;
    case INDEX_op_x86_aesdec_vec:
        __asm__("vaesdec %[b], %[a], %[r]" : [r] "=x"(r) : [a] "x"(a), [b] "x"(b));
        break;
    case INDEX_op_x86_aesdeclast_vec:
        __asm__("vaesdeclast %[b], %[a], %[r]" : [r] "=x"(r) : [a] "x"(a), [b] "x"(b));
        break;
    case INDEX_op_x86_aesimc_vec:
        __asm__("vaesimc %[a], %[r]" : [r] "=x"(r) : [a] "x"(a));
        break;
    case INDEX_op_x86_aeskeygen_vec:
        aeskeygen_fns[in.imm & 0xff](in, &out);
        return out;
    case INDEX_op_x86_pclmulqdq_vec:
        pclmul_fns[in.imm & 0xff](in, &out);
        return out;
    case INDEX_op_x86_pcmpistri_vec:
    // Both variants run the same instruction and get index and flags together; the caller takes
    // the part it needs.
    case INDEX_op_x86_pcmpistri_index_vec:
        pcmpistri_fns[in.imm & 0xff](in, &out);
        return out;
    case INDEX_op_x86_pcmpestri_vec:
    case INDEX_op_x86_pcmpestri_index_vec:
        pcmpestri_fns[in.imm & 0xff](in, &out);
        return out;
    case INDEX_op_x86_sha1rnds4_vec:
        // The instruction uses only the low two bits of its immediate, so four instances are
        // enough: 5 acts as 1.
        switch (in.imm & 3) {
        case 0:
            sha1rnds4<0>(in, &out);
            break;
        case 1:
            sha1rnds4<1>(in, &out);
            break;
        case 2:
            sha1rnds4<2>(in, &out);
            break;
        default:
            sha1rnds4<3>(in, &out);
            break;
        }
        return out;
    case INDEX_op_x86_sha1nexte_vec:
        // The SHA ops overwrite their first operand, so the result is in a and is copied to r for
        // the common store below.
        __asm__("sha1nexte %[b], %[a]" : [a] "+x"(a) : [b] "x"(b));
        r = a;
        break;
    case INDEX_op_x86_sha1msg1_vec:
        __asm__("sha1msg1 %[b], %[a]" : [a] "+x"(a) : [b] "x"(b));
        r = a;
        break;
    case INDEX_op_x86_sha1msg2_vec:
        __asm__("sha1msg2 %[b], %[a]" : [a] "+x"(a) : [b] "x"(b));
        r = a;
        break;
    case INDEX_op_x86_sha256msg1_vec:
        __asm__("sha256msg1 %[b], %[a]" : [a] "+x"(a) : [b] "x"(b));
        r = a;
        break;
    case INDEX_op_x86_sha256msg2_vec:
        __asm__("sha256msg2 %[b], %[a]" : [a] "+x"(a) : [b] "x"(b));
        r = a;
        break;
    case INDEX_op_x86_sha256rnds2_vec: {
        // The instruction reads its third operand from XMM0 implicitly. The register variable and
        // the "Yz" constraint together keep k there.
        register V k __asm__("xmm0") = load(in.c);
        __asm__("sha256rnds2 %[k], %[b], %[a]" : [a] "+x"(a) : [b] "x"(b), [k] "Yz"(k));
        r = a;
        break;
    }
    default:
        fprintf(stderr, "tcg interpreter: not a host-unit op\n");
        abort();
    }
    store(out.r, r);
    return out;
}

void tcg_interp_intop(unsigned which, const uint8_t *pa, const uint8_t *pb, uint8_t *pr)
{
    // This operation carries its byte shift in bits 16 to 23, so it is matched on the low half
    // before the switch, which compares the whole value. 0x0004020f shifts by 4.
    if ((which & 0xffff) == 0x20f) {
        HostUnitArgs in{};
        memcpy(in.a, pa, 16);
        memcpy(in.b, pb, 16);
        HostUnitResult out{};
        palignr_fns[(which >> 16) & 0xff](in, &out);
        memcpy(pr, out.r, 16);
        return;
    }
    // Both inputs are loaded before the result is stored, so pr may be the same memory as pa or
    // pb.
    V a = load(pa), b = load(pb), r;
    switch (which) {
// The operand order matters for the ops that are not symmetric: a is the data and b the shift
// count or the shuffle control, and vpmaddubsw takes a as unsigned and b as signed bytes.
#define INTOP(code, insn)                                                                          \
    case code:                                                                                     \
        __asm__(insn " %[b], %[a], %[r]" : [r] "=x"(r) : [a] "x"(a), [b] "x"(b));                  \
        break;
        // The shifts take one count from the low 64 bits of b for all elements. A count of 16 or
        // more makes vpsrlw return zero, while vpsraw fills with the sign.
        INTOP(0xd1, "vpsrlw")
        INTOP(0xd2, "vpsrld")
        INTOP(0xd3, "vpsrlq")
        INTOP(0xe0, "vpavgb")
        INTOP(0xe1, "vpsraw")
        INTOP(0xe2, "vpsrad")
        INTOP(0xe3, "vpavgw")
        INTOP(0xe4, "vpmulhuw")
        INTOP(0xe5, "vpmulhw")
        INTOP(0xf1, "vpsllw")
        INTOP(0xf2, "vpslld")
        INTOP(0xf3, "vpsllq")
        INTOP(0xf4, "vpmuludq")
        INTOP(0xf5, "vpmaddwd")
        INTOP(0xf6, "vpsadbw")
        INTOP(0x100, "vpshufb")
        INTOP(0x101, "vphaddw")
        INTOP(0x102, "vphaddd")
        INTOP(0x103, "vphaddsw")
        INTOP(0x104, "vpmaddubsw")
        INTOP(0x105, "vphsubw")
        INTOP(0x106, "vphsubd")
        INTOP(0x107, "vphsubsw")
        INTOP(0x108, "vpsignb")
        INTOP(0x109, "vpsignw")
        INTOP(0x10a, "vpsignd")
        INTOP(0x10b, "vpmulhrsw")
        INTOP(0x128, "vpmuldq")
#undef INTOP
    default:
        // Extra high bits also end here: 0x000100d1 matches no case although 0xd1 does.
        fprintf(stderr, "tcg interpreter: x86_intop_vec names no known instruction\n");
        abort();
    }
    store(pr, r);
}
