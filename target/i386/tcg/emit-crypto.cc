// The instructions whose whole computation is a helper: the AES rounds,
// AESIMC and AESKEYGENASSIST, the SHA-1 and SHA-256 instructions, PCLMULQDQ,
// the SSE4.2 packed string compares and the AMD 3DNow! instructions.  Each
// hands the helper pointers to its operands' places in the CPU state (the
// register, or the scratch register a memory operand was loaded into) and
// the immediate as a constant.
#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include "target/i386/tcg/emit.h"
#include "target/i386/tcg/excp-helper.h"
#include "target/i386/tcg/emit-vec.h"
#include "target/i386/tcg/helper-gen.h"
#include "target/i386/tcg/translate.h"
#include "tcg/tcg-op-gvec.h"
#include "tcg/tcg-op-vec.h"
#include "tcg/tcg-op.h"

namespace
{

TCGv_ptr ptr(const X86DecodedInsn *d, int opn)
{
    return x86_env_ptr(x86_vec_ofs(d, opn));
}

TCGv_i32 imm8(const X86DecodedInsn *d)
{
    return tcg_constant_i32(int32_t(d->immediate & 0xff));
}

// The decoder admits the 128-bit-only forms with VEX.L = 0 alone; anything
// else is a broken table, not a guest error.
void require_128(const DisasContext *s, const char *what)
{
    if (s->vex_l) {
        fprintf(stderr, "x86 translator: %s decoded with VEX.L = 1\n", what);
        abort();
    }
}

using AesRound = void (*)(TCGv_ptr, TCGv_ptr, TCGv_ptr, TCGv_ptr);

// The 128-bit forms run inline on the host's own unit where it has one
// (the back end answers by its CPUID): the operands are loaded from their
// places in the CPU state into host vector registers, the host instruction
// runs, and the result is stored back.  The helpers remain for the rest.
bool host_has(TCGOpcode opc)
{
    return x86_host_unit(opc);
}

TCGv_vec ld_xmm(int ofs)
{
    TCGv_vec v = tcg_temp_new_vec(TCG_TYPE_V128);
    tcg_gen_op3(INDEX_op_ld_vec, TCG_TYPE_V128, tcgv_vec_arg(v), tcgv_ptr_arg(tcg_env), ofs);
    return v;
}

TCGv_vec ld_op(const X86DecodedInsn *d, int opn)
{
    return ld_xmm(x86_vec_ofs(d, opn));
}

void st_op(const X86DecodedInsn *d, int opn, TCGv_vec v)
{
    tcg_gen_op3(INDEX_op_st_vec, TCG_TYPE_V128, tcgv_vec_arg(v), tcgv_ptr_arg(tcg_env),
                x86_vec_ofs(d, opn));
}

// Operand 0 = OPC(operand 1, operand 2[, imm8]), or of the source alone.
void gen_host_binary(const X86DecodedInsn *d, TCGOpcode opc)
{
    TCGv_vec r = tcg_temp_new_vec(TCG_TYPE_V128);
    TCGv_vec a = ld_op(d, 1), b = ld_op(d, 2);
    vec_gen_3(opc, TCG_TYPE_V128, 0, tcgv_vec_arg(r), tcgv_vec_arg(a), tcgv_vec_arg(b));
    st_op(d, 0, r);
}

void gen_host_binary_imm(const X86DecodedInsn *d, TCGOpcode opc)
{
    TCGv_vec r = tcg_temp_new_vec(TCG_TYPE_V128);
    TCGv_vec a = ld_op(d, 1), b = ld_op(d, 2);
    vec_gen_4(opc, TCG_TYPE_V128, 0, tcgv_vec_arg(r), tcgv_vec_arg(a), tcgv_vec_arg(b),
              d->immediate & 0xff);
    st_op(d, 0, r);
}

void gen_host_unary(const X86DecodedInsn *d, TCGOpcode opc, int src, bool with_imm)
{
    TCGv_vec r = tcg_temp_new_vec(TCG_TYPE_V128);
    TCGv_vec a = ld_op(d, src);
    if (with_imm) {
        vec_gen_3(opc, TCG_TYPE_V128, 0, tcgv_vec_arg(r), tcgv_vec_arg(a), d->immediate & 0xff);
    } else {
        vec_gen_2(opc, TCG_TYPE_V128, 0, tcgv_vec_arg(r), tcgv_vec_arg(a));
    }
    st_op(d, 0, r);
}

// The legacy form's first source is the destination, the VEX form's is
// VEX.vvvv; VEX.L = 1 (VAES) works on both 128-bit lanes.
void gen_aes_round(DisasContext *s, X86DecodedInsn *d, TCGOpcode opc, AesRound xmm, AesRound ymm)
{
    if (!(s->prefix & PFX_DATA) && !(s->prefix & PFX_VEX)) {
        fprintf(stderr, "x86 translator: AES round without the 66 prefix\n");
        abort();
    }
    if (s->xmm_cache_insn) {
        // A legacy register form in a run of cached XMM registers (only
        // where the host unit runs it).
        TCGv_vec a = xmm_cache_get(s, d->op[1].n), b = xmm_cache_get(s, d->op[2].n);
        TCGv_vec r = xmm_cache_get(s, d->op[0].n);
        vec_gen_3(opc, TCG_TYPE_V128, 0, tcgv_vec_arg(r), tcgv_vec_arg(a), tcgv_vec_arg(b));
        xmm_cache_mark_dirty(d->op[0].n, s);
        return;
    }
    if (!s->vex_l && host_has(opc)) {
        gen_host_binary(d, opc);
        return;
    }
    (s->vex_l ? ymm : xmm)(tcg_env, ptr(d, 0), ptr(d, 1), ptr(d, 2));
}

using StringCompare = void (*)(TCGv_ptr, TCGv_ptr, TCGv_ptr, TCGv_i32);

// PCMPISTRI and PCMPESTRI on the host's unit: the index goes to ECX and
// CF, ZF, SF and OF (PF and AF clear) to cc_src, known as CC_OP_EFLAGS.
void gen_host_string_index(DisasContext *s, X86DecodedInsn *d, bool explicit_lengths)
{
    require_128(s, "a packed string compare");
    TCGv_i32 index = tcg_temp_new_i32(), flags = tcg_temp_new_i32();
    TCGv_vec a = ld_op(d, 1), b = ld_op(d, 2);
    TCGArg imm = d->immediate & 0xff;
    if (explicit_lengths) {
        tcg_gen_op7(INDEX_op_x86_pcmpestri_vec, TCG_TYPE_V128, tcgv_i32_arg(index),
                    tcgv_i32_arg(flags), tcgv_vec_arg(a), tcgv_vec_arg(b),
                    tcgv_i32_arg(cpu_regs[R_EAX]), tcgv_i32_arg(cpu_regs[R_EDX]), imm);
    } else {
        tcg_gen_op5(INDEX_op_x86_pcmpistri_vec, TCG_TYPE_V128, tcgv_i32_arg(index),
                    tcgv_i32_arg(flags), tcgv_vec_arg(a), tcgv_vec_arg(b), imm);
    }
    // Unlike the helpers, nothing here writes cc_op in the CPU state.
    set_cc_op(s, CC_OP_EFLAGS, true);
    tcg_gen_mov_i32(cpu_regs[R_ECX], index);
    tcg_gen_mov_i32(cpu_cc_src, flags);
}

// The helper reads EAX and EDX, writes ECX or XMM0 and the flags itself
// (a call that may write the general registers); the flags are known as
// CC_OP_EFLAGS afterwards and already in the CPU state.
void gen_string_compare(DisasContext *s, X86DecodedInsn *d, StringCompare f, bool mask)
{
    require_128(s, "a packed string compare");
    gen_update_cc_op(s);
    f(tcg_env, ptr(d, 1), ptr(d, 2), imm8(d));
    set_cc_op(s, CC_OP_EFLAGS, false);
    if (mask && (s->prefix & PFX_VEX)) {
        // XMM0 is an implicit destination: VEX.128 clears its upper lane.
        tcg_gen_gvec_dup_imm(MO_64, int(offsetof(CPUX86State, xmm_regs[0].ZMM_X(1))), 16, 16, 0);
    }
}

} // namespace

bool x86_host_units_disabled;

bool x86_host_unit(TCGOpcode opc)
{
    return !x86_host_units_disabled && tcg_op_supported(opc, TCG_TYPE_V128, 0);
}

void gen_VAESENC(DisasContext *s, X86DecodedInsn *d)
{
    gen_aes_round(s, d, INDEX_op_x86_aesenc_vec, gen_helper_aesenc_xmm, gen_helper_aesenc_ymm);
}
void gen_VAESENCLAST(DisasContext *s, X86DecodedInsn *d)
{
    gen_aes_round(s, d, INDEX_op_x86_aesenclast_vec, gen_helper_aesenclast_xmm,
                  gen_helper_aesenclast_ymm);
}
void gen_VAESDEC(DisasContext *s, X86DecodedInsn *d)
{
    gen_aes_round(s, d, INDEX_op_x86_aesdec_vec, gen_helper_aesdec_xmm, gen_helper_aesdec_ymm);
}
void gen_VAESDECLAST(DisasContext *s, X86DecodedInsn *d)
{
    gen_aes_round(s, d, INDEX_op_x86_aesdeclast_vec, gen_helper_aesdeclast_xmm,
                  gen_helper_aesdeclast_ymm);
}

void gen_VAESIMC(DisasContext *s, X86DecodedInsn *d)
{
    require_128(s, "AESIMC");
    if (host_has(INDEX_op_x86_aesimc_vec)) {
        gen_host_unary(d, INDEX_op_x86_aesimc_vec, 2, false);
        return;
    }
    gen_helper_aesimc_xmm(tcg_env, ptr(d, 0), ptr(d, 2));
}

void gen_VAESKEYGEN(DisasContext *s, X86DecodedInsn *d)
{
    require_128(s, "AESKEYGENASSIST");
    if (host_has(INDEX_op_x86_aeskeygen_vec)) {
        gen_host_unary(d, INDEX_op_x86_aeskeygen_vec, 1, true);
        return;
    }
    gen_helper_aeskeygenassist_xmm(tcg_env, ptr(d, 0), ptr(d, 1), imm8(d));
}

void gen_PCLMULQDQ(DisasContext *s, X86DecodedInsn *d)
{
    require_128(s, "PCLMULQDQ");
    if (host_has(INDEX_op_x86_pclmulqdq_vec)) {
        gen_host_binary_imm(d, INDEX_op_x86_pclmulqdq_vec);
        return;
    }
    gen_helper_pclmulqdq_xmm(tcg_env, ptr(d, 0), ptr(d, 1), ptr(d, 2), imm8(d));
}

// SHA1RNDS4: the round function is imm8 & 3; destination, destination as
// the first source, second source.
void gen_SHA1RNDS4(DisasContext *, X86DecodedInsn *d)
{
    static void (*const rounds[4])(TCGv_ptr, TCGv_ptr,
                                   TCGv_ptr) = {gen_helper_sha1rnds4_f0, gen_helper_sha1rnds4_f1,
                                                gen_helper_sha1rnds4_f2, gen_helper_sha1rnds4_f3};
    if (host_has(INDEX_op_x86_sha1rnds4_vec)) {
        TCGv_vec r = tcg_temp_new_vec(TCG_TYPE_V128);
        TCGv_vec a = ld_op(d, 0), b = ld_op(d, 1);
        vec_gen_4(INDEX_op_x86_sha1rnds4_vec, TCG_TYPE_V128, 0, tcgv_vec_arg(r), tcgv_vec_arg(a),
                  tcgv_vec_arg(b), d->immediate & 3);
        st_op(d, 0, r);
        return;
    }
    rounds[d->immediate & 3](ptr(d, 0), ptr(d, 0), ptr(d, 1));
}

#define SHA3(name, helper)                                                                         \
    void gen_##name(DisasContext *, X86DecodedInsn *d)                                             \
    {                                                                                              \
        if (host_has(INDEX_op_x86_##helper##_vec)) {                                               \
            gen_host_binary(d, INDEX_op_x86_##helper##_vec);                                       \
            return;                                                                                \
        }                                                                                          \
        gen_helper_##helper(ptr(d, 0), ptr(d, 1), ptr(d, 2));                                      \
    }
SHA3(SHA1NEXTE, sha1nexte)
SHA3(SHA1MSG1, sha1msg1)
SHA3(SHA1MSG2, sha1msg2)
SHA3(SHA256MSG1, sha256msg1)
SHA3(SHA256MSG2, sha256msg2)
#undef SHA3

// SHA256RNDS2: the implicit XMM0 contributes its low two dwords only.
void gen_SHA256RNDS2(DisasContext *, X86DecodedInsn *d)
{
    if (host_has(INDEX_op_x86_sha256rnds2_vec)) {
        TCGv_vec r = tcg_temp_new_vec(TCG_TYPE_V128);
        TCGv_vec a = ld_op(d, 1), b = ld_op(d, 2), k = ld_xmm(x86_xmm_ofs(0));
        vec_gen_4(INDEX_op_x86_sha256rnds2_vec, TCG_TYPE_V128, 0, tcgv_vec_arg(r), tcgv_vec_arg(a),
                  tcgv_vec_arg(b), tcgv_vec_arg(k));
        st_op(d, 0, r);
        return;
    }
    TCGv_i32 wk0 = tcg_temp_new_i32(), wk1 = tcg_temp_new_i32();
    tcg_gen_ld_i32(wk0, tcg_env, int(offsetof(CPUX86State, xmm_regs[0].ZMM_L(0))));
    tcg_gen_ld_i32(wk1, tcg_env, int(offsetof(CPUX86State, xmm_regs[0].ZMM_L(1))));
    gen_helper_sha256rnds2(ptr(d, 0), ptr(d, 1), ptr(d, 2), wk0, wk1);
}

void gen_PCMPESTRI(DisasContext *s, X86DecodedInsn *d)
{
    if (host_has(INDEX_op_x86_pcmpestri_vec)) {
        gen_host_string_index(s, d, true);
        return;
    }
    gen_string_compare(s, d, gen_helper_pcmpestri_xmm, false);
}
void gen_PCMPESTRM(DisasContext *s, X86DecodedInsn *d)
{
    gen_string_compare(s, d, gen_helper_pcmpestrm_xmm, true);
}
void gen_PCMPISTRI(DisasContext *s, X86DecodedInsn *d)
{
    if (host_has(INDEX_op_x86_pcmpistri_vec)) {
        gen_host_string_index(s, d, false);
        return;
    }
    gen_string_compare(s, d, gen_helper_pcmpistri_xmm, false);
}
void gen_PCMPISTRM(DisasContext *s, X86DecodedInsn *d)
{
    gen_string_compare(s, d, gen_helper_pcmpistrm_xmm, true);
}

// 3DNow!: the suffix byte picks the operation; an unlisted one is #UD
// whatever CR0 says, then CR0.TS gives #NM and CR0.EM #UD.  Every valid one
// switches the x87 state to MMX use first.
void gen_3dnow(DisasContext *s, X86DecodedInsn *d)
{
    unsigned b = unsigned(d->immediate & 0xff);
    SSEFunc_0_epp fn = b < fns_3dnow.size() ? fns_3dnow[b] : nullptr;
    if (!fn) {
        gen_illegal_opcode(s);
        return;
    }
    if (s->flags & HF_TS_MASK) {
        gen_exception(s, EXCP07_PREX);
        return;
    }
    if (s->flags & HF_EM_MASK) {
        gen_illegal_opcode(s);
        return;
    }
    gen_helper_enter_mmx(tcg_env);
    if (reinterpret_cast<uintptr_t>(fn) == 1) {
        TCGv_i64 v = tcg_temp_new_i64();
        tcg_gen_ld_i64(v, tcg_env, x86_vec_ofs(d, 1));
        tcg_gen_st_i64(v, tcg_env, x86_vec_ofs(d, 0));
        return;
    }
    fn(tcg_env, ptr(d, 0), ptr(d, 1));
}
