// The guest atomic helpers, from one list: every member by operation, size
// letter and byte order, in the helper form that generated code of a
// parallel block calls and the memory form that takes the host return
// address.  The emitter stubs, helper records and tables of the atomic op
// emission are built from the same list.
#pragma once

#include "util/osdep.h"
#include "exec/int128.h"
#include "exec/memop.h"
#include "exec/vaddr.h"

// XC (NAME, SUFFIX, SIZE, BSWAP, TYPE) for compare-and-exchange members,
// XO (...) for the others: NAME the operation, SUFFIX the size letter with
// the byte order, SIZE the MemOp size, BSWAP 1 for big-endian, TYPE the
// C type of values and results.
#define ATOMIC_SIZES_Q(X, NAME)                                                                    \
    X(NAME, b, MO_8, 0, uint32_t)                                                                  \
    X(NAME, w_le, MO_16, 0, uint32_t)                                                              \
    X(NAME, w_be, MO_16, 1, uint32_t)                                                              \
    X(NAME, l_le, MO_32, 0, uint32_t)                                                              \
    X(NAME, l_be, MO_32, 1, uint32_t)                                                              \
    X(NAME, q_le, MO_64, 0, uint64_t)                                                              \
    X(NAME, q_be, MO_64, 1, uint64_t)
#define ATOMIC_SIZES_O(X, NAME)                                                                    \
    ATOMIC_SIZES_Q(X, NAME)                                                                        \
    X(NAME, o_le, MO_128, 0, Int128)                                                               \
    X(NAME, o_be, MO_128, 1, Int128)

#define ATOMIC_HELPER_LIST(XC, XO)                                                                 \
    ATOMIC_SIZES_O(XC, cmpxchg)                                                                    \
    ATOMIC_SIZES_O(XO, xchg)                                                                       \
    ATOMIC_SIZES_O(XO, fetch_and)                                                                  \
    ATOMIC_SIZES_O(XO, fetch_or)                                                                   \
    ATOMIC_SIZES_Q(XO, fetch_add)                                                                  \
    ATOMIC_SIZES_Q(XO, fetch_xor)                                                                  \
    ATOMIC_SIZES_Q(XO, fetch_smin)                                                                 \
    ATOMIC_SIZES_Q(XO, fetch_umin)                                                                 \
    ATOMIC_SIZES_Q(XO, fetch_smax)                                                                 \
    ATOMIC_SIZES_Q(XO, fetch_umax)                                                                 \
    ATOMIC_SIZES_Q(XO, fetch_rsub)                                                                 \
    ATOMIC_SIZES_Q(XO, add_fetch)                                                                  \
    ATOMIC_SIZES_Q(XO, and_fetch)                                                                  \
    ATOMIC_SIZES_Q(XO, or_fetch)                                                                   \
    ATOMIC_SIZES_Q(XO, xor_fetch)                                                                  \
    ATOMIC_SIZES_Q(XO, smin_fetch)                                                                 \
    ATOMIC_SIZES_Q(XO, umin_fetch)                                                                 \
    ATOMIC_SIZES_Q(XO, smax_fetch)                                                                 \
    ATOMIC_SIZES_Q(XO, umax_fetch)

#define ATOMIC_DECL_CX(NAME, SUF, SIZE, BSW, T)                                                    \
    T helper_atomic_##NAME##SUF(void *env, uint64_t addr, T oldv, T newv, uint32_t oi);            \
    T cpu_atomic_##NAME##SUF##_mmu(void *env, vaddr addr, T cmpv, T newv, MemOpIdx oi,             \
                                   uintptr_t retaddr);
#define ATOMIC_DECL_OP(NAME, SUF, SIZE, BSW, T)                                                    \
    T helper_atomic_##NAME##SUF(void *env, uint64_t addr, T val, uint32_t oi);                     \
    T cpu_atomic_##NAME##SUF##_mmu(void *env, vaddr addr, T val, MemOpIdx oi, uintptr_t retaddr);
ATOMIC_HELPER_LIST(ATOMIC_DECL_CX, ATOMIC_DECL_OP)
#undef ATOMIC_DECL_CX
#undef ATOMIC_DECL_OP
