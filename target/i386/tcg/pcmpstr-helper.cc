// The SSE4.2 packed string compares PCMPESTRI, PCMPESTRM, PCMPISTRI and
// PCMPISTRM: the valid lengths (explicit in EAX and EDX, or up to the first
// zero element), one comparison under the control byte's aggregation and
// polarity that also sets the flags, and the index (ECX) or mask (XMM0)
// output.  D is the first operand, S the second; neither is written.
#include "target/i386/tcg/pcmpstr-helper.h"

#include "target/i386/tcg/helper-proto.h"

namespace
{

int count(uint32_t ctrl)
{
    return (ctrl & 1) ? 8 : 16;
}

int elem(const ZMMReg *r, uint32_t ctrl, int i)
{
    switch (ctrl & 3) {
    case 0:
        return r->ZMM_B(i);
    case 1:
        return r->ZMM_W(i);
    case 2:
        return int8_t(r->ZMM_B(i));
    default:
        return int16_t(r->ZMM_W(i));
    }
}

// A signed length register: K when beyond +-K, else its absolute value
// (range-checked first, so INT_MIN never reaches the negation).
int explicit_length(uint32_t reg, uint32_t ctrl)
{
    int k = count(ctrl);
    int32_t x = int32_t(reg);
    if (x > k || x < -k) {
        return k;
    }
    return x < 0 ? -x : x;
}

int implicit_length(const ZMMReg *r, uint32_t ctrl)
{
    int k = count(ctrl);
    for (int i = 0; i < k; i++) {
        if (elem(r, ctrl, i) == 0) {
            return i;
        }
    }
    return k;
}

} // namespace

uint32_t pcmpxstrx(CPUX86State *env, const ZMMReg *d, const ZMMReg *s, uint8_t ctrl, int valids,
                   int validd)
{
    const int k = count(ctrl), u = k - 1;
    uint32_t flags = (valids < k ? CC_Z : 0) | (validd < k ? CC_S : 0);
    uint32_t r = 0;
    // The elements read once, as the signedness and size make them.
    int de[16] = {}, se[16] = {};
    for (int i = 0; i < k; i++) {
        de[i] = elem(d, ctrl, i);
        se[i] = elem(s, ctrl, i);
    }
    switch ((ctrl >> 2) & 3) {
    case 0: // equal any: per needle element, the text elements it equals
        for (int i = 0; i < validd; i++) {
            uint32_t m = 0;
            for (int j = 0; j < 16; j++) {
                m |= uint32_t(de[i] == se[j]) << j;
            }
            r |= m;
        }
        r &= (1u << valids) - 1;
        break;
    case 1: // ranges: pairs (d[0], d[1]), (d[2], d[3]) ...
        for (int i = 1; i <= validd - 1; i += 2) {
            uint32_t m = 0;
            for (int j = 0; j < 16; j++) {
                m |= uint32_t(de[i - 1] <= se[j] && se[j] <= de[i]) << j;
            }
            r |= m;
        }
        r &= (1u << valids) - 1;
        break;
    case 2: { // equal each
        int lo = valids < validd ? valids : validd, hi = valids < validd ? validd : valids;
        for (int j = 0; j < lo; j++) {
            if (de[j] == se[j]) {
                r |= 1u << j;
            }
        }
        for (int j = hi; j <= u; j++) {
            r |= 1u << j;
        }
        break;
    }
    default: // equal ordered
        if (validd == 0) {
            r = (1u << k) - 1;
        } else if (valids == k) {
            for (int j = u; j >= 0; j--) {
                int last = validd - 1 < u - j ? validd - 1 : u - j;
                bool match = true;
                for (int m = 0; m <= last && match; m++) {
                    match = de[m] == se[j + m];
                }
                r |= uint32_t(match) << j;
            }
        } else {
            for (int j = 0; j <= valids - validd; j++) {
                bool match = true;
                for (int m = 0; m < validd && match; m++) {
                    match = de[m] == se[j + m];
                }
                r |= uint32_t(match) << j;
            }
        }
        break;
    }
    switch ((ctrl >> 4) & 3) {
    case 1:
        r ^= (1u << k) - 1;
        break;
    case 3:
        r ^= (1u << valids) - 1;
        break;
    default:
        break;
    }
    if (r) {
        flags |= CC_C | ((r & 1) ? CC_O : 0);
    }
    env->cc_src = flags;
    env->cc_op = CC_OP_EFLAGS;
    return r;
}

namespace
{

void put_index(CPUX86State *env, uint32_t r, uint32_t ctrl)
{
    if (!r) {
        env->regs[R_ECX] = count(ctrl);
    } else if (ctrl & 0x40) {
        env->regs[R_ECX] = 31 - __builtin_clz(r);
    } else {
        env->regs[R_ECX] = __builtin_ctz(r);
    }
}

// Bytes 0-15 of XMM0; the upper lanes of the slot are left alone.
void put_mask(CPUX86State *env, uint32_t r, uint32_t ctrl)
{
    ZMMReg *x = &env->xmm_regs[0];
    if (ctrl & 0x40) {
        for (int i = 0; i < count(ctrl); i++) {
            if (ctrl & 1) {
                x->ZMM_W(i) = (r >> i & 1) ? 0xffff : 0;
            } else {
                x->ZMM_B(i) = (r >> i & 1) ? 0xff : 0;
            }
        }
    } else {
        x->ZMM_Q(0) = r;
        x->ZMM_Q(1) = 0;
    }
}

} // namespace

void target_i386_helper_pcmpestri_xmm(CPUX86State *env, ZMMReg *d, ZMMReg *s, uint32_t ctrl)
{
    uint32_t r = pcmpxstrx(env, d, s, uint8_t(ctrl), explicit_length(env->regs[R_EDX], ctrl),
                           explicit_length(env->regs[R_EAX], ctrl));
    put_index(env, r, ctrl);
}

void target_i386_helper_pcmpestrm_xmm(CPUX86State *env, ZMMReg *d, ZMMReg *s, uint32_t ctrl)
{
    uint32_t r = pcmpxstrx(env, d, s, uint8_t(ctrl), explicit_length(env->regs[R_EDX], ctrl),
                           explicit_length(env->regs[R_EAX], ctrl));
    put_mask(env, r, ctrl);
}

void target_i386_helper_pcmpistri_xmm(CPUX86State *env, ZMMReg *d, ZMMReg *s, uint32_t ctrl)
{
    uint32_t r =
        pcmpxstrx(env, d, s, uint8_t(ctrl), implicit_length(s, ctrl), implicit_length(d, ctrl));
    put_index(env, r, ctrl);
}

void target_i386_helper_pcmpistrm_xmm(CPUX86State *env, ZMMReg *d, ZMMReg *s, uint32_t ctrl)
{
    uint32_t r =
        pcmpxstrx(env, d, s, uint8_t(ctrl), implicit_length(s, ctrl), implicit_length(d, ctrl));
    put_mask(env, r, ctrl);
}
