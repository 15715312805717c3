// The AMD SSE4a bit-field instructions EXTRQ and INSERTQ.  Both work on
// XMM registers named by ModRM (register forms only; the decoder refuses a
// memory operand); the field length and bit index come from the two
// immediate bytes, or in the register forms from the source register, read
// by the helper.
#include <cassert>

#include "target/i386/tcg/emit-vec.h"
#include "target/i386/tcg/emit.h"
#include "target/i386/tcg/helper-gen.h"
#include "target/i386/tcg/translate.h"

namespace
{

TCGv_ptr xmm_ptr(const X86DecodedOp *op)
{
    assert(op->unit == X86_OP_SSE && !op->has_ea && op->n >= 0 && op->n < CPU_NB_REGS);
    return x86_env_ptr(x86_xmm_ofs(op->n));
}

// The immediate forms' field: length in the first immediate byte, index in
// the second, each taken modulo 64.
TCGv_i32 field_index(const X86DecodedInsn *d)
{
    return tcg_constant_i32(int32_t((d->immediate >> 8) & 63));
}

TCGv_i32 field_length(const X86DecodedInsn *d)
{
    return tcg_constant_i32(int32_t(d->immediate & 63));
}

} // namespace

void gen_EXTRQ_i(DisasContext *, X86DecodedInsn *d)
{
    gen_helper_extrq_i(tcg_env, xmm_ptr(&d->op[0]), field_index(d), field_length(d));
}

void gen_INSERTQ_i(DisasContext *, X86DecodedInsn *d)
{
    gen_helper_insertq_i(tcg_env, xmm_ptr(&d->op[0]), xmm_ptr(&d->op[1]), field_index(d),
                         field_length(d));
}

void gen_EXTRQ_r(DisasContext *, X86DecodedInsn *d)
{
    gen_helper_extrq_r(tcg_env, xmm_ptr(&d->op[0]), xmm_ptr(&d->op[2]));
}

void gen_INSERTQ_r(DisasContext *, X86DecodedInsn *d)
{
    gen_helper_insertq_r(tcg_env, xmm_ptr(&d->op[0]), xmm_ptr(&d->op[2]));
}
