// The 128- and 256-bit integer helpers that run the host's instruction
// against their generic bodies (the host paths switched off): every byte of
// the register, with the destination apart from the sources and aliased
// to each, over random registers with the saturation edges mixed in and,
// for the shifts, counts around the element widths; and that the host ran
// exactly when its paths are on.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "target-i386-fpu/fp-guard.h"
#include "target/i386/tcg/helper-proto.h"
#include "target/i386/vec-fp-helper.h"

namespace
{

typedef void (*Vec3)(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *);

struct IntForm {
    const char *name;
    Vec3 xmm, ymm;
    bool shift; // the count is the low 64 bits of the second source
};

#define F(n)                                                                                       \
    {                                                                                              \
#n, target_i386_helper_##n##_xmm, target_i386_helper_##n##_ymm, false                      \
    }
#define S(n)                                                                                       \
    {                                                                                              \
#n, target_i386_helper_##n##_xmm, target_i386_helper_##n##_ymm, true                       \
    }
const IntForm kForms[] = {
    F(punpcklbw), F(punpcklwd),  F(punpckldq), F(punpcklqdq), F(punpckhbw), F(punpckhwd),
    F(punpckhdq), F(punpckhqdq), F(packsswb),  F(packssdw),   F(packuswb),  F(packusdw),
    F(pavgb),     F(pavgw),      F(pmulhw),    F(pmulhuw),    F(pmaddwd),   F(pmuludq),
    F(psadbw),    S(psllw),      S(pslld),     S(psllq),      S(psrlw),     S(psrld),
    S(psrlq),     S(psraw),      S(psrad),     F(pshufb),     F(phaddw),    F(phsubw),
    F(phaddsw),   F(phsubsw),    F(phaddd),    F(phsubd),     F(pmaddubsw), F(pmulhrsw),
    F(psignb),    F(psignw),     F(psignd),    F(pmuldq),
};
#undef F
#undef S

ZMMReg edgy(std::mt19937_64 &rng)
{
    static const uint32_t words[] = {0x0000,     0x0001,     0x007F,    0x0080, 0x00FF,
                                     0x7FFF,     0x8000,     0x8001,    0xFF80, 0xFFFF,
                                     0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
    ZMMReg r;
    for (auto &q : r._q_ZMMReg) {
        q = rng();
    }
    for (int i = 0; i < 16; i++) {
        if (rng() % 3 == 0) {
            uint32_t w = words[rng() % (sizeof(words) / sizeof(words[0]))];
            if (w > 0xFFFF) {
                r.ZMM_L(i) = w;
            } else {
                r.ZMM_W(2 * i + rng() % 2) = uint16_t(w);
            }
        }
    }
    return r;
}

enum Alias { APART, D_IS_V, D_IS_S };

ZMMReg run(Vec3 fn, bool off, const ZMMReg &v, const ZMMReg &s, const ZMMReg &d0, Alias alias,
           bool *host)
{
    auto env = fpu_test_env();
    ZMMReg regs[3] = {d0, v, s};
    ZMMReg *d = alias == APART ? &regs[0] : alias == D_IS_V ? &regs[1] : &regs[2];
    bool was = hx87_off;
    hx87_off = off;
    uint64_t before = sse_fast_count;
    fn(env.get(), d, &regs[1], &regs[2]);
    *host = sse_fast_count != before;
    hx87_off = was;
    return *d;
}

TEST(IntFastVsSlow, EveryHostFormMatchesItsGenericBody)
{
    HostFpGuard guard;
    std::mt19937_64 rng(243);
    for (const IntForm &f : kForms) {
        for (int i = 0; i < 400; i++) {
            ZMMReg v = edgy(rng), s = edgy(rng), d0 = edgy(rng);
            if (f.shift && i % 4 != 0) {
                s.ZMM_Q(0) = rng() % 70; // below, at and above every element width
            }
            for (Vec3 fn : {f.xmm, f.ymm}) {
                for (Alias alias : {APART, D_IS_V, D_IS_S}) {
                    bool soft_host, fast_host;
                    ZMMReg soft = run(fn, true, v, s, d0, alias, &soft_host);
                    ZMMReg fast = run(fn, hx87_off, v, s, d0, alias, &fast_host);
                    std::string what = std::string(f.name) + (fn == f.xmm ? "_xmm" : "_ymm") +
                                       " case " + std::to_string(i) + " alias " +
                                       std::to_string(int(alias));
                    ASSERT_EQ(zmm_hex(fast), zmm_hex(soft)) << what;
                    ASSERT_FALSE(soft_host) << what;
                    ASSERT_EQ(fast_host, !hx87_off) << what;
                }
            }
        }
    }
}

} // namespace
