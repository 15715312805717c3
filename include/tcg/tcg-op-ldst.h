// Guest memory and guest atomic operations as the translator emits them:
// the canonical MemOp, the barrier the guest's memory order needs, byte
// swaps the host cannot fold, 128-bit and vector accesses, plug-in memory
// notifications, and the serial and parallel forms of atomic operations.
#pragma once

#include "tcg/tcg.h"
#include "tcg/helper-info.h"
// The access kinds of a plug-in memory notification (zuvo_plugin_mem_rw).
#include "plugins/zuvo-plugin.h"

// The access descriptor as the ops carry it (IS64: the value is 64 bits
// wide; ST: a store).  Impossible sizes are programming errors.
MemOp tcg_canonicalize_memop(MemOp op, bool is64, bool st);

// Byte-swaps SRC into DST by MEMOP's size (16, 32 or 64 bits).
void tcg_gen_bswap(TCGType type, TCGTemp *dst, TCGTemp *src, int flags, MemOp memop);

// Reports the access to memory plug-ins; COPY_ADDR (may be null) is a
// 64-bit copy of the address made before the access and is released.
void plugin_gen_mem_callbacks(TCGv_i64 copy_addr, TCGTemp *orig_addr, MemOpIdx oi, int rw);

// Loads and stores of 8 to 64 bits (VAL_TYPE I32 or I64), 128 bits and
// host vectors.  ADDR_TYPE is the caller's view of the address type; the
// context's addr_type decides.
void tcg_gen_zuvo_ld_chk(TCGType val_type, TCGTemp *val, TCGTemp *addr, TCGArg idx, MemOp memop,
                         TCGType addr_type);
void tcg_gen_zuvo_st_chk(TCGType val_type, TCGTemp *val, TCGTemp *addr, TCGArg idx, MemOp memop,
                         TCGType addr_type);
void tcg_gen_zuvo_ld_chk_i128(TCGv_i128 val, TCGTemp *addr, TCGArg idx, MemOp memop,
                              TCGType addr_type);
void tcg_gen_zuvo_st_chk_i128(TCGv_i128 val, TCGTemp *addr, TCGArg idx, MemOp memop,
                              TCGType addr_type);
void tcg_gen_zuvo_ld_chk_v128(TCGv_vec val, TCGTemp *addr, TCGArg idx, MemOp memop,
                              TCGType addr_type);
void tcg_gen_zuvo_st_chk_v128(TCGv_vec val, TCGTemp *addr, TCGArg idx, MemOp memop,
                              TCGType addr_type);

// The workers behind them, also used by the serial atomic expansions.
void tcg_gen_zuvo_ld_int(TCGType type, TCGTemp *val, TCGTemp *addr, TCGArg idx, MemOp memop);
void tcg_gen_zuvo_st_int(TCGType type, TCGTemp *val, TCGTemp *addr, TCGArg idx, MemOp memop);
void tcg_gen_zuvo_ld_i128_int(TCGv_i128 val, TCGTemp *addr, TCGArg idx, MemOp memop);
void tcg_gen_zuvo_st_i128_int(TCGv_i128 val, TCGTemp *addr, TCGArg idx, MemOp memop);

// Atomic read-modify-write operations: a helper call, or a load, operation
// and store where tcg_atomic_ops_are_plain says so.  RET gets the old value
// (fetch_*, xchg, cmpxchg) or the new one (*_fetch), extended as MEMOP says.
bool tcg_atomic_ops_are_plain(void);
void tcg_gen_atomic_cmpxchg_chk(TCGType val_type, TCGTemp *retv, TCGTemp *addr, TCGTemp *cmpv,
                                TCGTemp *newv, TCGArg idx, MemOp memop, TCGType addr_type);
void tcg_gen_nonatomic_cmpxchg_chk(TCGType val_type, TCGTemp *retv, TCGTemp *addr, TCGTemp *cmpv,
                                   TCGTemp *newv, TCGArg idx, MemOp memop, TCGType addr_type);
void tcg_gen_atomic_cmpxchg_chk_i128(TCGv_i128 retv, TCGTemp *addr, TCGv_i128 cmpv, TCGv_i128 newv,
                                     TCGArg idx, MemOp memop, TCGType addr_type);
void tcg_gen_nonatomic_cmpxchg_chk_i128(TCGv_i128 retv, TCGTemp *addr, TCGv_i128 cmpv,
                                        TCGv_i128 newv, TCGArg idx, MemOp memop, TCGType addr_type);

// The exchange and fetch operations, from one list: NAME, whether it
// returns the new value, and whether a 128-bit form exists.
#define TCG_ATOMIC_RMW_LIST(X)                                                                     \
    X(xchg, false, true)                                                                           \
    X(fetch_add, false, false)                                                                     \
    X(fetch_and, false, true)                                                                      \
    X(fetch_or, false, true)                                                                       \
    X(fetch_xor, false, false)                                                                     \
    X(fetch_smin, false, false)                                                                    \
    X(fetch_umin, false, false)                                                                    \
    X(fetch_smax, false, false)                                                                    \
    X(fetch_umax, false, false)                                                                    \
    X(fetch_rsub, false, false)                                                                    \
    X(add_fetch, true, false)                                                                      \
    X(and_fetch, true, false)                                                                      \
    X(or_fetch, true, false)                                                                       \
    X(xor_fetch, true, false)                                                                      \
    X(smin_fetch, true, false)                                                                     \
    X(umin_fetch, true, false)                                                                     \
    X(smax_fetch, true, false)                                                                     \
    X(umax_fetch, true, false)

#define TCG_ATOMIC_RMW_DECL(NAME, NEW, O)                                                          \
    void tcg_gen_atomic_##NAME##_chk(TCGType val_type, TCGTemp *ret, TCGTemp *addr, TCGTemp *val,  \
                                     TCGArg idx, MemOp memop, TCGType addr_type);
TCG_ATOMIC_RMW_LIST(TCG_ATOMIC_RMW_DECL)
#undef TCG_ATOMIC_RMW_DECL

void tcg_gen_atomic_xchg_chk_i128(TCGv_i128 ret, TCGTemp *addr, TCGv_i128 val, TCGArg idx,
                                  MemOp memop, TCGType addr_type);
void tcg_gen_atomic_fetch_and_chk_i128(TCGv_i128 ret, TCGTemp *addr, TCGv_i128 val, TCGArg idx,
                                       MemOp memop, TCGType addr_type);
void tcg_gen_atomic_fetch_or_chk_i128(TCGv_i128 ret, TCGTemp *addr, TCGv_i128 val, TCGArg idx,
                                      MemOp memop, TCGType addr_type);

// The per-width forms: the value handles of the width, the address
// temporary, the MMU index, the MemOp and the caller's address type.
#define TCG_MEM_WIDTH_DECL(W, V)                                                                   \
    void tcg_gen_zuvo_ld_chk_##W(V val, TCGTemp *addr, TCGArg idx, MemOp memop,                    \
                                 TCGType addr_type);                                               \
    void tcg_gen_zuvo_st_chk_##W(V val, TCGTemp *addr, TCGArg idx, MemOp memop,                    \
                                 TCGType addr_type);                                               \
    void tcg_gen_atomic_cmpxchg_chk_##W(V retv, TCGTemp *addr, V cmpv, V newv, TCGArg idx,         \
                                        MemOp memop, TCGType addr_type);                           \
    void tcg_gen_nonatomic_cmpxchg_chk_##W(V retv, TCGTemp *addr, V cmpv, V newv, TCGArg idx,      \
                                           MemOp memop, TCGType addr_type);
#define TCG_ATOMIC_WIDTH_DECL(W, V, NAME)                                                          \
    void tcg_gen_atomic_##NAME##_chk_##W(V ret, TCGTemp *addr, V val, TCGArg idx, MemOp memop,     \
                                         TCGType addr_type);
#define TCG_ATOMIC_WIDTH_DECL_I32(NAME, NEW, O) TCG_ATOMIC_WIDTH_DECL(i32, TCGv_i32, NAME)
#define TCG_ATOMIC_WIDTH_DECL_I64(NAME, NEW, O) TCG_ATOMIC_WIDTH_DECL(i64, TCGv_i64, NAME)
TCG_MEM_WIDTH_DECL(i32, TCGv_i32)
TCG_MEM_WIDTH_DECL(i64, TCGv_i64)
TCG_ATOMIC_RMW_LIST(TCG_ATOMIC_WIDTH_DECL_I32)
TCG_ATOMIC_RMW_LIST(TCG_ATOMIC_WIDTH_DECL_I64)
#undef TCG_MEM_WIDTH_DECL
#undef TCG_ATOMIC_WIDTH_DECL
#undef TCG_ATOMIC_WIDTH_DECL_I32
#undef TCG_ATOMIC_WIDTH_DECL_I64

// ---- The atomic helpers' emitter stubs and tables ---------------------------------

// One emitter stub per atomic helper: result, env, 64-bit address, the
// operand(s), the MemOpIdx constant.  Handles of all widths pass as
// temporaries so that one table type holds every size.
typedef void (*gen_atomic_op_fn)(TCGTemp *ret, TCGTemp *env, TCGTemp *addr, TCGTemp *val,
                                 TCGTemp *oi);
typedef void (*gen_atomic_cx_fn)(TCGTemp *ret, TCGTemp *env, TCGTemp *addr, TCGTemp *cmpv,
                                 TCGTemp *newv, TCGTemp *oi);

// Indexed by MemOp & (MO_SIZE | MO_BSWAP); empty slots are null.
extern const gen_atomic_cx_fn table_cmpxchg[(MO_SIZE | MO_BSWAP) + 1];
#define TCG_ATOMIC_TABLE_DECL(NAME, NEW, O)                                                        \
    extern const gen_atomic_op_fn table_##NAME[(MO_SIZE | MO_BSWAP) + 1];
TCG_ATOMIC_RMW_LIST(TCG_ATOMIC_TABLE_DECL)
#undef TCG_ATOMIC_TABLE_DECL

#include "exec/atomic-helpers.h"

#define GEN_ATOMIC_DECL_CX(NAME, SUF, SIZE, BSW, T)                                                \
    extern TCGHelperInfo helper_info_atomic_##NAME##SUF;                                           \
    void gen_helper_atomic_##NAME##SUF(TCGTemp *ret, TCGTemp *env, TCGTemp *addr, TCGTemp *cmpv,   \
                                       TCGTemp *newv, TCGTemp *oi);
#define GEN_ATOMIC_DECL_OP(NAME, SUF, SIZE, BSW, T)                                                \
    extern TCGHelperInfo helper_info_atomic_##NAME##SUF;                                           \
    void gen_helper_atomic_##NAME##SUF(TCGTemp *ret, TCGTemp *env, TCGTemp *addr, TCGTemp *val,    \
                                       TCGTemp *oi);
ATOMIC_HELPER_LIST(GEN_ATOMIC_DECL_CX, GEN_ATOMIC_DECL_OP)
#undef GEN_ATOMIC_DECL_CX
#undef GEN_ATOMIC_DECL_OP
