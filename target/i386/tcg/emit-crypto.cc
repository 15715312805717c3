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

// The legacy form's first source is the destination, the VEX form's is
// VEX.vvvv; VEX.L = 1 (VAES) works on both 128-bit lanes.
void gen_aes_round(DisasContext *s, X86DecodedInsn *d, AesRound xmm, AesRound ymm)
{
    if (!(s->prefix & PFX_DATA) && !(s->prefix & PFX_VEX)) {
        fprintf(stderr, "x86 translator: AES round without the 66 prefix\n");
        abort();
    }
    (s->vex_l ? ymm : xmm)(tcg_env, ptr(d, 0), ptr(d, 1), ptr(d, 2));
}

using StringCompare = void (*)(TCGv_ptr, TCGv_ptr, TCGv_ptr, TCGv_i32);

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

void gen_VAESENC(DisasContext *s, X86DecodedInsn *d)
{
    gen_aes_round(s, d, gen_helper_aesenc_xmm, gen_helper_aesenc_ymm);
}
void gen_VAESENCLAST(DisasContext *s, X86DecodedInsn *d)
{
    gen_aes_round(s, d, gen_helper_aesenclast_xmm, gen_helper_aesenclast_ymm);
}
void gen_VAESDEC(DisasContext *s, X86DecodedInsn *d)
{
    gen_aes_round(s, d, gen_helper_aesdec_xmm, gen_helper_aesdec_ymm);
}
void gen_VAESDECLAST(DisasContext *s, X86DecodedInsn *d)
{
    gen_aes_round(s, d, gen_helper_aesdeclast_xmm, gen_helper_aesdeclast_ymm);
}

void gen_VAESIMC(DisasContext *s, X86DecodedInsn *d)
{
    require_128(s, "AESIMC");
    gen_helper_aesimc_xmm(tcg_env, ptr(d, 0), ptr(d, 2));
}

void gen_VAESKEYGEN(DisasContext *s, X86DecodedInsn *d)
{
    require_128(s, "AESKEYGENASSIST");
    gen_helper_aeskeygenassist_xmm(tcg_env, ptr(d, 0), ptr(d, 1), imm8(d));
}

void gen_PCLMULQDQ(DisasContext *s, X86DecodedInsn *d)
{
    require_128(s, "PCLMULQDQ");
    gen_helper_pclmulqdq_xmm(tcg_env, ptr(d, 0), ptr(d, 1), ptr(d, 2), imm8(d));
}

// SHA1RNDS4: the round function is imm8 & 3; destination, destination as
// the first source, second source.
void gen_SHA1RNDS4(DisasContext *, X86DecodedInsn *d)
{
    static void (*const rounds[4])(TCGv_ptr, TCGv_ptr,
                                   TCGv_ptr) = {gen_helper_sha1rnds4_f0, gen_helper_sha1rnds4_f1,
                                                gen_helper_sha1rnds4_f2, gen_helper_sha1rnds4_f3};
    rounds[d->immediate & 3](ptr(d, 0), ptr(d, 0), ptr(d, 1));
}

#define SHA3(name, helper)                                                                         \
    void gen_##name(DisasContext *, X86DecodedInsn *d)                                             \
    {                                                                                              \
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
    TCGv_i32 wk0 = tcg_temp_new_i32(), wk1 = tcg_temp_new_i32();
    tcg_gen_ld_i32(wk0, tcg_env, int(offsetof(CPUX86State, xmm_regs[0].ZMM_L(0))));
    tcg_gen_ld_i32(wk1, tcg_env, int(offsetof(CPUX86State, xmm_regs[0].ZMM_L(1))));
    gen_helper_sha256rnds2(ptr(d, 0), ptr(d, 1), ptr(d, 2), wk0, wk1);
}

void gen_PCMPESTRI(DisasContext *s, X86DecodedInsn *d)
{
    gen_string_compare(s, d, gen_helper_pcmpestri_xmm, false);
}
void gen_PCMPESTRM(DisasContext *s, X86DecodedInsn *d)
{
    gen_string_compare(s, d, gen_helper_pcmpestrm_xmm, true);
}
void gen_PCMPISTRI(DisasContext *s, X86DecodedInsn *d)
{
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
