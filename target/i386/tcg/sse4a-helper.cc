// The SSE4a bit-field helpers: EXTRQ and INSERTQ on the low quadword of an
// XMM register.  A length of 0 means the whole 64 bits; length and index
// are taken modulo 64.  The upper quadword of the destination is left as
// it was (the processor leaves it undefined), and so is a field that runs
// past bit 63 (length + index above 64, also undefined): the result is the
// shifted and masked value the formulas give.
#include "target/i386/tcg/helper-proto.h"

namespace
{

uint64_t field_mask(uint32_t length)
{
    length &= 63;
    return length ? (uint64_t(1) << length) - 1 : ~uint64_t(0);
}

} // namespace

void target_i386_helper_extrq_i(CPUX86State *, ZMMReg *d, int32_t index, int32_t length)
{
    d->ZMM_Q(0) = (d->ZMM_Q(0) >> (uint32_t(index) & 63)) & field_mask(uint32_t(length));
}

void target_i386_helper_extrq_r(CPUX86State *env, ZMMReg *d, ZMMReg *s)
{
    target_i386_helper_extrq_i(env, d, s->ZMM_B(1), s->ZMM_B(0));
}

void target_i386_helper_insertq_i(CPUX86State *, ZMMReg *d, ZMMReg *s, int32_t index,
                                  int32_t length)
{
    uint32_t shift = uint32_t(index) & 63;
    uint64_t mask = field_mask(uint32_t(length));
    d->ZMM_Q(0) = (d->ZMM_Q(0) & ~(mask << shift)) | ((s->ZMM_Q(0) & mask) << shift);
}

void target_i386_helper_insertq_r(CPUX86State *env, ZMMReg *d, ZMMReg *s)
{
    target_i386_helper_insertq_i(env, d, s, s->ZMM_B(9), s->ZMM_B(8));
}
