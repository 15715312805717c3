// The information records and call wrappers of the execution helpers, from
// the one helper list, and the wrapper pointer types that emitters sharing
// one body receive.  A wrapper appends exactly one call of its helper.
#pragma once

#include <array>

#include "tcg/helper-info.h"
#include "tcg/tcg-op.h"

#define HELPER_TCGV_env TCGv_ptr
#define HELPER_TCGV_zmm TCGv_ptr
#define HELPER_TCGV_mmx TCGv_ptr
#define HELPER_TCGV_i32 TCGv_i32
#define HELPER_TCGV_s32 TCGv_i32
#define HELPER_TCGV_i64 TCGv_i64
#define HELPER_TCGV_s64 TCGv_i64
#define HELPER_TCGV(t) HELPER_TCGV_##t

// The result parameter that comes first, when there is a result.
#define HELPER_RETP_void
#define HELPER_RETP_i32 TCGv_i32 retval,
#define HELPER_RETP_s32 TCGv_i32 retval,
#define HELPER_RETP_i64 TCGv_i64 retval,
#define HELPER_RETP_s64 TCGv_i64 retval,
#define HELPER_RETP(t) HELPER_RETP_##t

#define TCG_CALL_NO_RWG_SE (TCG_CALL_NO_RWG | TCG_CALL_NO_SE)
#define TCG_CALL_NO_WG_NORETURN (TCG_CALL_NO_WG | TCG_CALL_NO_RETURN)

#define HELPER_DEF(name, flags, ret, n, ...)                                                       \
    extern TCGHelperInfo target_i386_helper_info_##name;                                           \
    void gen_helper_##name(HELPER_RETP(ret) HELPER_MAP_##n(HELPER_TCGV, __VA_ARGS__));
#include "target/i386/tcg/helper-expand.h"

// Every record, in list order (for the tests and the debugger).
extern TCGHelperInfo *const x86_helper_infos[];
extern const size_t x86_helper_info_count;

// 3DNow! PAVGUSB: the MMX unsigned byte average, destination as first source.
void gen_helper_pavgusb(TCGv_ptr env, TCGv_ptr reg_a, TCGv_ptr reg_b);

// Wrapper pointer types: e env, p register pointer, i 32-bit value, t
// target-long value; the result letter 0 none, i 32-bit, l 64-bit.
typedef void (*SSEFunc_i_ep)(TCGv_i32 val, TCGv_ptr env, TCGv_ptr reg);
typedef void (*SSEFunc_l_ep)(TCGv_i64 val, TCGv_ptr env, TCGv_ptr reg);
typedef void (*SSEFunc_0_epp)(TCGv_ptr env, TCGv_ptr reg_a, TCGv_ptr reg_b);
typedef void (*SSEFunc_0_eppp)(TCGv_ptr env, TCGv_ptr reg_a, TCGv_ptr reg_b, TCGv_ptr reg_c);
typedef void (*SSEFunc_0_epppp)(TCGv_ptr env, TCGv_ptr a, TCGv_ptr b, TCGv_ptr c, TCGv_ptr d);
typedef void (*SSEFunc_0_eppi)(TCGv_ptr env, TCGv_ptr reg_a, TCGv_ptr reg_b, TCGv_i32 val);
typedef void (*SSEFunc_0_epppi)(TCGv_ptr env, TCGv_ptr reg_a, TCGv_ptr reg_b, TCGv_ptr reg_c,
                                TCGv_i32 val);
typedef void (*SSEFunc_0_ppi)(TCGv_ptr reg_a, TCGv_ptr reg_b, TCGv_i32 val);
typedef void (*SSEFunc_0_pppi)(TCGv_ptr reg_a, TCGv_ptr reg_b, TCGv_ptr reg_c, TCGv_i32 val);
typedef void (*SSEFunc_0_eppt)(TCGv_ptr env, TCGv_ptr reg_a, TCGv_ptr reg_b, TCGv_i32 val);
typedef void (*SSEFunc_0_eppptit)(TCGv_ptr env, TCGv_ptr d, TCGv_ptr v, TCGv_ptr s, TCGv_i32 a,
                                  TCGv_i32 b, TCGv_i32 c);
typedef void (*SSEFunc_0_eppppi)(TCGv_ptr env, TCGv_ptr a, TCGv_ptr b, TCGv_ptr c, TCGv_ptr d,
                                 TCGv_i32 e);
typedef void (*SSEFunc_0_eppppii)(TCGv_ptr env, TCGv_ptr a, TCGv_ptr b, TCGv_ptr c, TCGv_ptr d,
                                  TCGv_i32 e, TCGv_i32 f);

// The compare wrappers by predicate 0-31: ps, pd (16 bytes), ss, sd, then
// ps, pd (32 bytes); and the 3DNow! wrappers by suffix byte (empty: #UD).
extern const SSEFunc_0_eppp gen_helper_cmp_funcs[32][6];
extern const std::array<SSEFunc_0_epp, 192> fns_3dnow;
