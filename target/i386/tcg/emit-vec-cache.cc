// The per-block XMM register cache: a run of qualifying legacy SSE integer
// instructions (those the host runs as the instruction of the same name
// too), the float arithmetic, the whole-register moves between XMM registers
// and AES rounds on XMM0-7 keeps those registers in host vector
// temporaries, loading each at most once and storing the written ones once,
// when the run ends (a non-qualifying instruction, an exception, the block end).
// At most five registers are cached at a time.
//
// What the cache relies on:
// - No qualifying instruction can raise a guest exception or leave the
//   block: none has a memory operand, and the float ops' slow paths call
//   helpers that only record MXCSR flags.  So a fault or an interrupt (taken
//   only between blocks) always finds the CPU state as the reference shape
//   has it: every instruction that may fault is non-qualifying and stores
//   the dirty registers before its own code.
// - Only bytes 0-15 of a register are cached.  A VEX.128 move's clearing of
//   bits 128-255 is the driver's store to the CPU state, which no flush
//   overwrites (a flush stores 16 bytes).
// - Nothing reads a cached register from the CPU state inside a run: every
//   other reader is a non-qualifying instruction, which flushes first.
#include <cassert>
#include <cstddef>

#include "target/i386/hx87.h"
#include "target/i386/tcg/emit-vec.h"
#include "target/i386/tcg/emit.h"
#include "tcg/tcg-internal.h"

bool x86_xmm_cache_disabled;

namespace
{

constexpr int kMaxCached = 5;

// The prefixes a qualifying form carries (of PFX_DATA, PFX_VEX, PFX_EVEX).
enum Prefix : uint8_t {
    P66,    // 66 alone
    NO_VEX, // VEX and EVEX clear, 66 either way (PSHUFHW, PSHUFLW: F3, F2)
    NONE,   // none of the three (SHUFPS)
    ANY,    // any but EVEX, VEX.128 included (the moves)
};

// A qualifying emitter: its host operation, element size, how many leading
// operands must be XMM registers, and its prefix rule.
struct Qualifying {
    X86GenFunc gen;
    TCGOpcode opc;
    unsigned vece;
    int nops;
    Prefix prefix = P66;
    // Writes no XMM register (COMIS, UCOMIS): operands 1 .. NOPS-1 are
    // the registers.
    bool reads_only = false;
    // A move: operands 0 and 2 are the registers (operand 1 is absent).
    bool move = false;
};

const Qualifying qualifying[] = {
    {gen_PADDB, INDEX_op_add_vec, MO_8, 3},
    {gen_PADDW, INDEX_op_add_vec, MO_16, 3},
    {gen_PADDD, INDEX_op_add_vec, MO_32, 3},
    {gen_PADDQ, INDEX_op_add_vec, MO_64, 3},
    {gen_PSUBB, INDEX_op_sub_vec, MO_8, 3},
    {gen_PSUBW, INDEX_op_sub_vec, MO_16, 3},
    {gen_PSUBD, INDEX_op_sub_vec, MO_32, 3},
    {gen_PSUBQ, INDEX_op_sub_vec, MO_64, 3},
    {gen_PADDSB, INDEX_op_ssadd_vec, MO_8, 3},
    {gen_PADDSW, INDEX_op_ssadd_vec, MO_16, 3},
    {gen_PADDUSB, INDEX_op_usadd_vec, MO_8, 3},
    {gen_PADDUSW, INDEX_op_usadd_vec, MO_16, 3},
    {gen_PSUBSB, INDEX_op_sssub_vec, MO_8, 3},
    {gen_PSUBSW, INDEX_op_sssub_vec, MO_16, 3},
    {gen_PSUBUSB, INDEX_op_ussub_vec, MO_8, 3},
    {gen_PSUBUSW, INDEX_op_ussub_vec, MO_16, 3},
    {gen_PAND, INDEX_op_and_vec, MO_64, 3},
    {gen_POR, INDEX_op_or_vec, MO_64, 3},
    {gen_PXOR, INDEX_op_xor_vec, MO_64, 3},
    {gen_PCMPEQB, INDEX_op_cmp_vec, MO_8, 3},
    {gen_PCMPEQW, INDEX_op_cmp_vec, MO_16, 3},
    {gen_PCMPEQD, INDEX_op_cmp_vec, MO_32, 3},
    {gen_PCMPEQQ, INDEX_op_cmp_vec, MO_64, 3},
    {gen_PCMPGTB, INDEX_op_cmp_vec, MO_8, 3},
    {gen_PCMPGTW, INDEX_op_cmp_vec, MO_16, 3},
    {gen_PCMPGTD, INDEX_op_cmp_vec, MO_32, 3},
    {gen_PCMPGTQ, INDEX_op_cmp_vec, MO_64, 3},
    {gen_PMAXSB, INDEX_op_smax_vec, MO_8, 3},
    {gen_PMAXSW, INDEX_op_smax_vec, MO_16, 3},
    {gen_PMAXSD, INDEX_op_smax_vec, MO_32, 3},
    {gen_PMAXUB, INDEX_op_umax_vec, MO_8, 3},
    {gen_PMAXUW, INDEX_op_umax_vec, MO_16, 3},
    {gen_PMAXUD, INDEX_op_umax_vec, MO_32, 3},
    {gen_PMINSB, INDEX_op_smin_vec, MO_8, 3},
    {gen_PMINSW, INDEX_op_smin_vec, MO_16, 3},
    {gen_PMINSD, INDEX_op_smin_vec, MO_32, 3},
    {gen_PMINUB, INDEX_op_umin_vec, MO_8, 3},
    {gen_PMINUW, INDEX_op_umin_vec, MO_16, 3},
    {gen_PMINUD, INDEX_op_umin_vec, MO_32, 3},
    {gen_PMULLW, INDEX_op_mul_vec, MO_16, 3},
    {gen_PMULLD, INDEX_op_mul_vec, MO_32, 3},
    {gen_PSRLD_i, INDEX_op_shri_vec, MO_32, 2},
    {gen_PUNPCKLBW, INDEX_op_x86_punpckl_vec, MO_8, 3},
    {gen_PUNPCKLWD, INDEX_op_x86_punpckl_vec, MO_16, 3},
    {gen_PUNPCKLDQ, INDEX_op_x86_punpckl_vec, MO_32, 3},
    {gen_PUNPCKLQDQ, INDEX_op_x86_punpckl_vec, MO_64, 3},
    {gen_PUNPCKHBW, INDEX_op_x86_punpckh_vec, MO_8, 3},
    {gen_PUNPCKHWD, INDEX_op_x86_punpckh_vec, MO_16, 3},
    {gen_PUNPCKHDQ, INDEX_op_x86_punpckh_vec, MO_32, 3},
    {gen_PUNPCKHQDQ, INDEX_op_x86_punpckh_vec, MO_64, 3},
    {gen_PACKSSWB, INDEX_op_x86_packss_vec, MO_8, 3},
    {gen_PACKSSDW, INDEX_op_x86_packss_vec, MO_16, 3},
    {gen_PACKUSWB, INDEX_op_x86_packus_vec, MO_8, 3},
    {gen_PSHUFD, INDEX_op_x86_pshufd_vec, MO_8, 2},
    {gen_PSHUFHW, INDEX_op_x86_pshufhw_vec, MO_8, 2, NO_VEX},
    {gen_PSHUFLW, INDEX_op_x86_pshuflw_vec, MO_8, 2, NO_VEX},
    {gen_VSHUF, INDEX_op_x86_shufps_vec, MO_32, 3, NONE},
    // The forms that are the host instruction of the same name.
    {gen_PAVGB, INDEX_op_x86_intop_vec, MO_8, 3},
    {gen_PAVGW, INDEX_op_x86_intop_vec, MO_8, 3},
    {gen_PMULHW, INDEX_op_x86_intop_vec, MO_8, 3},
    {gen_PMULHUW, INDEX_op_x86_intop_vec, MO_8, 3},
    {gen_PMADDWD, INDEX_op_x86_intop_vec, MO_8, 3},
    {gen_PMULUDQ, INDEX_op_x86_intop_vec, MO_8, 3},
    {gen_PSADBW, INDEX_op_x86_intop_vec, MO_8, 3},
    {gen_PSLLW_r, INDEX_op_x86_intop_vec, MO_8, 3},
    {gen_PSLLD_r, INDEX_op_x86_intop_vec, MO_8, 3},
    {gen_PSLLQ_r, INDEX_op_x86_intop_vec, MO_8, 3},
    {gen_PSRLW_r, INDEX_op_x86_intop_vec, MO_8, 3},
    {gen_PSRLD_r, INDEX_op_x86_intop_vec, MO_8, 3},
    {gen_PSRLQ_r, INDEX_op_x86_intop_vec, MO_8, 3},
    {gen_PSRAW_r, INDEX_op_x86_intop_vec, MO_8, 3},
    {gen_PSRAD_r, INDEX_op_x86_intop_vec, MO_8, 3},
    {gen_PSHUFB, INDEX_op_x86_intop_vec, MO_8, 3},
    {gen_PHADDW, INDEX_op_x86_intop_vec, MO_8, 3},
    {gen_PHADDD, INDEX_op_x86_intop_vec, MO_8, 3},
    {gen_PHADDSW, INDEX_op_x86_intop_vec, MO_8, 3},
    {gen_PHSUBW, INDEX_op_x86_intop_vec, MO_8, 3},
    {gen_PHSUBD, INDEX_op_x86_intop_vec, MO_8, 3},
    {gen_PHSUBSW, INDEX_op_x86_intop_vec, MO_8, 3},
    {gen_PMADDUBSW, INDEX_op_x86_intop_vec, MO_8, 3},
    {gen_PMULHRSW, INDEX_op_x86_intop_vec, MO_8, 3},
    {gen_PSIGNB, INDEX_op_x86_intop_vec, MO_8, 3},
    {gen_PSIGNW, INDEX_op_x86_intop_vec, MO_8, 3},
    {gen_PSIGND, INDEX_op_x86_intop_vec, MO_8, 3},
    {gen_PMULDQ, INDEX_op_x86_intop_vec, MO_8, 3},
    {gen_PALIGNR, INDEX_op_x86_intop_vec, MO_8, 3},
    // The float arithmetic with the host instruction where it gives the
    // guest's result (its own check), every prefix form.
    {gen_VADD, INDEX_op_x86_fpop_vec, MO_8, 3, NO_VEX},
    {gen_VSUB, INDEX_op_x86_fpop_vec, MO_8, 3, NO_VEX},
    {gen_VMUL, INDEX_op_x86_fpop_vec, MO_8, 3, NO_VEX},
    {gen_VDIV, INDEX_op_x86_fpop_vec, MO_8, 3, NO_VEX},
    {gen_VSQRT, INDEX_op_x86_fpop_vec, MO_8, 3, NO_VEX}, // the scalar forms (two sources)
    {gen_VMIN, INDEX_op_x86_fpop_vec, MO_8, 3, NO_VEX},
    {gen_VMAX, INDEX_op_x86_fpop_vec, MO_8, 3, NO_VEX},
    {gen_VCMP, INDEX_op_x86_fpop_vec, MO_8, 3, NO_VEX},
    {gen_VCOMI, INDEX_op_x86_fpop_vec, MO_8, 3, NO_VEX, true},
    {gen_VUCOMI, INDEX_op_x86_fpop_vec, MO_8, 3, NO_VEX, true},
    // MOVAPS, MOVAPD, MOVUPS, MOVUPD, MOVDQA, MOVDQU between two registers,
    // both directions of each, legacy and VEX.128: one host register copy.
    {gen_MOVDQ, INDEX_op_mov_vec, MO_64, 3, ANY, false, true},
    // The AES rounds on a host with the unit (the back end says whether).
    {gen_VAESENC, INDEX_op_x86_aesenc_vec, MO_8, 3},
    {gen_VAESENCLAST, INDEX_op_x86_aesenclast_vec, MO_8, 3},
    {gen_VAESDEC, INDEX_op_x86_aesdec_vec, MO_8, 3},
    {gen_VAESDECLAST, INDEX_op_x86_aesdeclast_vec, MO_8, 3},
};

bool prefix_holds(Prefix rule, uint32_t prefix)
{
    uint32_t p = prefix & (PFX_DATA | PFX_VEX | PFX_EVEX);
    switch (rule) {
    case P66:
        return p == PFX_DATA;
    case NO_VEX:
        return !(p & (PFX_VEX | PFX_EVEX));
    case NONE:
        return p == 0;
    case ANY:
        return !(p & PFX_EVEX);
    }
    return false;
}

// Whether the back end emits OPC on 128-bit vectors.  Its own x86 operations
// are answered by their operand constraints, the generic ones by
// tcg_can_emit_vec_op (an expansion counts).
bool host_emits(TCGOpcode opc, unsigned vece)
{
    if (opc == INDEX_op_mov_vec) {
        return true; // the cache's own need, asked for every form
    }
    if (opc >= INDEX_op_x86_aesenc_vec && opc <= INDEX_op_x86_sha256rnds2_vec) {
        return x86_host_unit(opc);
    }
    if (opc > INDEX_op_last_generic) {
        return tcg_op_supported(opc, TCG_TYPE_V128, 0);
    }
    return tcg_can_emit_vec_op(opc, TCG_TYPE_V128, vece) != 0;
}

const Qualifying *find_qualifying(X86GenFunc gen)
{
    for (const Qualifying &q : qualifying) {
        if (q.gen == gen) {
            return &q;
        }
    }
    return nullptr;
}

// An operand the cache can hold: an XMM register below 8, not in memory.
bool cacheable_xmm(const X86DecodedOp *op)
{
    return op->unit == X86_OP_SSE && !op->has_ea && op->n >= 0 && op->n < 8;
}

// Operands FIRST .. NOPS-1 are XMM registers below 8, none in memory.
bool xmm_cache_reg_operands(const X86DecodedInsn *d, int first, int nops)
{
    for (int i = first; i < nops; i++) {
        if (!cacheable_xmm(&d->op[i])) {
            return false;
        }
    }
    return true;
}

bool qualifies(const DisasContext *s, const X86DecodedInsn *d, uint32_t *needed)
{
    // Every qualifying form but COMIS and UCOMIS writes an XMM register:
    // the other instructions (most of them) are out before the table is
    // searched.
    bool compare = d->e.gen == gen_VCOMI || d->e.gen == gen_VUCOMI;
    if (x86_xmm_cache_disabled || (!compare && !cacheable_xmm(&d->op[0])) ||
        !tcg_op_supported(INDEX_op_mov_vec, TCG_TYPE_V128, 0)) {
        return false;
    }
    const Qualifying *q = find_qualifying(d->e.gen);
    if (!q || !prefix_holds(q->prefix, s->prefix) || !host_emits(q->opc, q->vece)) {
        return false;
    }
    if (q->move) {
        // The 32-byte moves and the MMX forms of the same emitter are out.
        if (s->vex_l || !cacheable_xmm(&d->op[2])) {
            return false;
        }
    } else if (!xmm_cache_reg_operands(d, q->reads_only ? 1 : 0, q->nops)) {
        return false;
    }
    // With the host paths off these call their helpers, which read the
    // CPU state.
    if ((q->opc == INDEX_op_x86_intop_vec || q->opc == INDEX_op_x86_fpop_vec) && hx87_off) {
        return false;
    }
    uint32_t regs = s->xmm_cache_valid;
    for (int i = 0; i < 3; i++) {
        if (cacheable_xmm(&d->op[i])) {
            regs |= 1u << d->op[i].n;
        }
    }
    *needed = regs;
    return true;
}

} // namespace

void x86_xmm_cache_flush(DisasContext *s)
{
    if (s->xmm_cache_watch) {
        // Before anything leaves the run: the ops that shared the watch
        // all had cached registers, one of which is still valid here.
        int any = __builtin_ctz(s->xmm_cache_valid);
        x86_gen_fp_watch_end(s->xmm_cache[any]);
        s->xmm_cache_watch = false;
    }
    for (int i = 0; i < 8; i++) {
        if (!(s->xmm_cache_valid & (1u << i))) {
            continue;
        }
        if (s->xmm_cache_dirty & (1u << i)) {
            tcg_gen_op3(INDEX_op_st_vec, TCG_TYPE_V128, tcgv_vec_arg(s->xmm_cache[i]),
                        tcgv_ptr_arg(tcg_env), x86_xmm_ofs(i));
        }
        s->xmm_cache[i] = nullptr;
    }
    s->xmm_cache_valid = s->xmm_cache_dirty = 0;
}

void x86_xmm_cache_qualify(DisasContext *s, X86DecodedInsn *decode)
{
    uint32_t needed = 0;
    s->xmm_cache_insn = qualifies(s, decode, &needed);
    if (!s->xmm_cache_insn || __builtin_popcount(needed) > kMaxCached) {
        x86_xmm_cache_flush(s);
    }
}

TCGv_vec xmm_cache_get(DisasContext *s, int reg)
{
    assert(reg >= 0 && reg < 8);
    if (!(s->xmm_cache_valid & (1u << reg))) {
        TCGv_vec v = tcg_temp_new_vec(TCG_TYPE_V128);
        tcg_gen_op3(INDEX_op_ld_vec, TCG_TYPE_V128, tcgv_vec_arg(v), tcgv_ptr_arg(tcg_env),
                    x86_xmm_ofs(reg));
        s->xmm_cache[reg] = v;
        s->xmm_cache_valid |= 1u << reg;
    }
    return s->xmm_cache[reg];
}

TCGv_vec xmm_cache_def(DisasContext *s, int reg)
{
    assert(reg >= 0 && reg < 8);
    if (!(s->xmm_cache_valid & (1u << reg))) {
        s->xmm_cache[reg] = tcg_temp_new_vec(TCG_TYPE_V128);
        s->xmm_cache_valid |= 1u << reg;
    }
    return s->xmm_cache[reg];
}

void xmm_cache_mark_dirty(int reg, DisasContext *s)
{
    assert(reg >= 0 && reg < 8);
    s->xmm_cache_dirty |= 1u << reg;
}
