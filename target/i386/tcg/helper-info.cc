// The information records and call wrappers of the execution helpers,
// expanded from the one helper list, and the two wrapper tables.
#include "target/i386/tcg/helper-gen.h"

#include "target/i386/tcg/cc-helper.h"
#include "target/i386/tcg/excp-helper.h"
#include "target/i386/tcg/helper-proto.h"
#include "target/i386/tcg/int-helper.h"
#include "target/i386/tcg/misc-helper.h"
#include "target/i386/tcg/seg-helper.h"

// Turns the helper list into code by including helper-expand.h twice with different meanings of
// HELPER_DEF, which that header undefines each time. The first pass gives each helper a record and
// a wrapper that hands the record, the result temp and the argument temps to the call generator.
// The second collects the records' addresses. The tables at the end pick wrappers by compare
// predicate or 3DNow! suffix.
#define HELPER_CODE_void dh_typecode_void
#define HELPER_CODE_env dh_typecode_ptr
#define HELPER_CODE_zmm dh_typecode_ptr
#define HELPER_CODE_mmx dh_typecode_ptr
#define HELPER_CODE_i32 dh_typecode_i32
#define HELPER_CODE_s32 dh_typecode_s32
#define HELPER_CODE_i64 dh_typecode_i64
#define HELPER_CODE_s64 dh_typecode_s64
#define HELPER_CODE(t) HELPER_CODE_##t

// A void helper has no retval parameter, so a null result temp stands in its place.
#define HELPER_RETT_void nullptr
#define HELPER_RETT_i32 tcgv_i32_temp(retval)
#define HELPER_RETT_s32 tcgv_i32_temp(retval)
#define HELPER_RETT_i64 tcgv_i64_temp(retval)
#define HELPER_RETT_s64 tcgv_i64_temp(retval)
#define HELPER_RETT(t) HELPER_RETT_##t

// Overloading picks the conversion from the handle's type, which is why HELPER_ARG can ignore its
// type argument.
static inline TCGTemp *helper_arg(TCGv_i32 v)
{
    return tcgv_i32_temp(v);
}
static inline TCGTemp *helper_arg(TCGv_i64 v)
{
    return tcgv_i64_temp(v);
}
static inline TCGTemp *helper_arg(TCGv_ptr v)
{
    return tcgv_ptr_temp(v);
}

// The helper's address through its own declared type: a definition with
// another signature leaves the name overloaded and fails to compile here.
#define HELPER_RECORD(nm, flags_, ...)                                                             \
    TCGHelperInfo target_i386_helper_info_##nm = {                                                 \
        .func = reinterpret_cast<void *>(&target_i386_helper_##nm),                                \
        .name = #nm,                                                                               \
        .init = 0,                                                                                 \
        .typemask = tcg_typemask(__VA_ARGS__),                                                     \
        .flags = (uint8_t)(flags_),                                                                \
        .nr_in = 0,                                                                                \
        .nr_out = 0,                                                                               \
        .out_kind = 0,                                                                             \
        .in = {},                                                                                  \
    };

// Parameters and arguments are both numbered from 1, so the wrapper passes them on in list order.
#define HELPER_PARAM(t, i) HELPER_TCGV(t) a##i
#define HELPER_ARG(t, i) helper_arg(a##i)
// An entry returning i32 and taking env and i32 becomes a wrapper with parameters retval, a1 and
// a2 that calls tcg_gen_call2. The result code goes first into the type mask, ahead of the
// argument codes.
#define HELPER_DEF(name, flags, ret, n, ...)                                                       \
    HELPER_RECORD(name, flags, HELPER_CODE(ret), HELPER_MAP_##n(HELPER_CODE, __VA_ARGS__))         \
    void gen_helper_##name(HELPER_RETP(ret) HELPER_MAPI_##n(HELPER_PARAM, __VA_ARGS__))            \
    {                                                                                              \
        tcg_gen_call##n(target_i386_helper_info_##name.func, &target_i386_helper_info_##name,      \
                        HELPER_RETT(ret), HELPER_MAPI_##n(HELPER_ARG, __VA_ARGS__));               \
    }
#include "target/i386/tcg/helper-expand.h"

// This pass needs only the name; the variadic part swallows the rest of each entry.
#define HELPER_DEF(name, ...) &target_i386_helper_info_##name,

TCGHelperInfo *const x86_helper_infos[] = {
#include "target/i386/tcg/helper-expand.h"
};
const size_t x86_helper_info_count = sizeof(x86_helper_infos) / sizeof(x86_helper_infos[0]);

// Adapts the three-source-style MMX wrapper to the two-operand signature that the 3DNow! table
// stores.
void gen_helper_pavgusb(TCGv_ptr env, TCGv_ptr reg_a, TCGv_ptr reg_b)
{
    gen_helper_pavgb_mmx(env, reg_a, reg_a, reg_b);
}

// The column order is part of the interface: for cmplt, column 0 is gen_helper_cmpltps_xmm and
// column 3 is gen_helper_cmpltsd.
#define CMP_ROW(p)                                                                                 \
    {                                                                                              \
        gen_helper_##p##ps_xmm, gen_helper_##p##pd_xmm, gen_helper_##p##ss, gen_helper_##p##sd,    \
            gen_helper_##p##ps_ymm, gen_helper_##p##pd_ymm                                         \
    }

// Position is the predicate, so rows must never be reordered: row 1 is cmplt, and row 17 is its
// quiet form cmpltq.
const SSEFunc_0_eppp gen_helper_cmp_funcs[32][6] = {
    CMP_ROW(cmpeq),   CMP_ROW(cmplt),    CMP_ROW(cmple),     CMP_ROW(cmpunord), CMP_ROW(cmpneq),
    CMP_ROW(cmpnlt),  CMP_ROW(cmpnle),   CMP_ROW(cmpord),    CMP_ROW(cmpequ),   CMP_ROW(cmpnge),
    CMP_ROW(cmpngt),  CMP_ROW(cmpfalse), CMP_ROW(cmpnequ),   CMP_ROW(cmpge),    CMP_ROW(cmpgt),
    CMP_ROW(cmptrue), CMP_ROW(cmpeqs),   CMP_ROW(cmpltq),    CMP_ROW(cmpleq),   CMP_ROW(cmpunords),
    CMP_ROW(cmpneqq), CMP_ROW(cmpnltq),  CMP_ROW(cmpnleq),   CMP_ROW(cmpords),  CMP_ROW(cmpequs),
    CMP_ROW(cmpngeq), CMP_ROW(cmpngtq),  CMP_ROW(cmpfalses), CMP_ROW(cmpnequs), CMP_ROW(cmpgeq),
    CMP_ROW(cmpgtq),  CMP_ROW(cmptrues),
};

// The suffixes whose action is a plain 64-bit copy carry the value 1.
#define FNS_3DNOW_COPY reinterpret_cast<SSEFunc_0_epp>(uintptr_t{1})

// Slots not assigned stay null. The highest suffix, 0xbf, is index 191, the last of the 192;
// larger suffix bytes have no slot, so a user must check the range before indexing.
static std::array<SSEFunc_0_epp, 192> build_fns_3dnow()
{
    std::array<SSEFunc_0_epp, 192> t{};
    t[0x0c] = gen_helper_pi2fw;
    t[0x0d] = gen_helper_pi2fd;
    t[0x1c] = gen_helper_pf2iw;
    t[0x1d] = gen_helper_pf2id;
    t[0x8a] = gen_helper_pfnacc;
    t[0x8e] = gen_helper_pfpnacc;
    t[0x90] = gen_helper_pfcmpge;
    t[0x94] = gen_helper_pfmin;
    t[0x96] = gen_helper_pfrcp;
    t[0x97] = gen_helper_pfrsqrt;
    t[0x9a] = gen_helper_pfsub;
    t[0x9e] = gen_helper_pfadd;
    t[0xa0] = gen_helper_pfcmpgt;
    t[0xa4] = gen_helper_pfmax;
    // This is a marker, not a function: code using the table must compare against it before
    // emitting a call through the entry.
    t[0xa6] = FNS_3DNOW_COPY;
    t[0xa7] = FNS_3DNOW_COPY;
    t[0xaa] = gen_helper_pfsubr;
    t[0xae] = gen_helper_pfacc;
    t[0xb0] = gen_helper_pfcmpeq;
    t[0xb4] = gen_helper_pfmul;
    t[0xb6] = FNS_3DNOW_COPY;
    t[0xb7] = gen_helper_pmulhrw_mmx;
    t[0xbb] = gen_helper_pswapd;
    t[0xbf] = gen_helper_pavgusb;
    return t;
}

// Built by a function call at program start, so a static initializer in another source file cannot
// rely on finding it filled.
const std::array<SSEFunc_0_epp, 192> fns_3dnow = build_fns_3dnow();
