// Small pieces the emitter files share.
#pragma once

#include "target/i386/tcg/ops.h"
#include "target/i386/tcg/translate.h"

// The kind of family BASE for operand size OT.
static inline CCOp cc_kind(CCOp base, MemOp ot)
{
    return (CCOp)((int)base + (int)ot);
}

// The flag inputs and kind an emitter leaves for the driver.
static inline void set_cc(X86DecodedInsn *d, int op, TCGv dst, TCGv src = nullptr,
                          TCGv src2 = nullptr)
{
    d->cc_op = (int8_t)op;
    d->cc_dst = dst;
    d->cc_src = src;
    d->cc_src2 = src2;
}

// Store a pending kind and the current instruction's eip before a helper
// that may fault or read them.
static inline void gen_sync(DisasContext *s)
{
    gen_update_cc_op(s);
    gen_update_eip_cur(s);
}

static inline bool protected_mode(const DisasContext *s)
{
    return (s->flags & HF_PE_MASK) && !(s->flags & HF_VM_MASK);
}

static inline int insn_len(const DisasContext *s)
{
    return (int)(s->pc - (target_ulong)s->base.pc_next);
}

// Emits FAST (the form for kind LIKELY) behind a test that the run-time
// kind is LIKELY, and SLOW (the form for any kind) for the other kinds;
// without a likely kind, SLOW alone.
template <typename Fast, typename Slow>
static void gen_split_on_likely(CCOp likely, Fast fast, Slow slow)
{
    if (likely == CC_OP_DYNAMIC) {
        slow();
        return;
    }
    TCGLabel *other = gen_new_label(), *done = gen_new_label();
    x86_gen_brcond(TCG_COND_NE, cpu_cc_op, tcg_constant_i32(likely), other);
    fast();
    tcg_gen_br(done);
    gen_set_label(other);
    slow();
    gen_set_label(done);
}
