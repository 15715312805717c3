// The host side of a guest atomic operation on the guest bytes at a host
// pointer: one locked instruction or a compare-and-swap loop at the access
// width, in the access's byte order.  The atomic helpers wrap it with the
// soft MMU's lookup and the plug-in report; the tests call it directly.
#pragma once

#include "util/osdep.h"
#include "exec/int128.h"

namespace atomic_core
{

// rsub: the operand minus the old value (a negation with 0).
enum class Op { cmpxchg, xchg, add, and_, or_, xor_, smin, umin, smax, umax, rsub };

template <unsigned Size> struct HostType;
template <> struct HostType<1> {
    using U = uint8_t;
    using S = int8_t;
};
template <> struct HostType<2> {
    using U = uint16_t;
    using S = int16_t;
};
template <> struct HostType<4> {
    using U = uint32_t;
    using S = int32_t;
};
template <> struct HostType<8> {
    using U = uint64_t;
    using S = int64_t;
};
template <> struct HostType<16> {
    using U = unsigned __int128;
    using S = __int128;
};

template <typename U> static inline U swap(U v)
{
    if constexpr (sizeof(U) == 1) {
        return v;
    } else if constexpr (sizeof(U) == 2) {
        return __builtin_bswap16(v);
    } else if constexpr (sizeof(U) == 4) {
        return __builtin_bswap32(v);
    } else if constexpr (sizeof(U) == 8) {
        return __builtin_bswap64(v);
    } else {
        // Reversing 16 bytes exchanges the halves and swaps each.
        return ((U)__builtin_bswap64((uint64_t)v) << 64) | __builtin_bswap64((uint64_t)(v >> 64));
    }
}

template <typename U, bool BE> static inline U to_guest(U v)
{
    return BE ? swap(v) : v;
}

// The first value a loop starts from.  Other agents write these bytes at
// the same time, so the read is atomic too (relaxed: the loop's swap
// checks it); 16 bytes are read as two 8-byte halves, and a torn value
// only costs one more round.
template <typename U> static inline U read_first(U *p)
{
    if constexpr (sizeof(U) == 16) {
        uint64_t *w = (uint64_t *)p;
        uint64_t lo = __atomic_load_n(&w[0], __ATOMIC_RELAXED);
        uint64_t hi = __atomic_load_n(&w[1], __ATOMIC_RELAXED);
        return ((U)hi << 64) | lo;
    } else {
        return __atomic_load_n(p, __ATOMIC_RELAXED);
    }
}

// One locked compare-and-exchange: the value seen (equal to EXPECT when
// the swap happened).
template <typename U> static inline U cas(U *p, U expect, U desired)
{
    if constexpr (sizeof(U) == 16) {
        // The instruction itself: a sanitizer's emulation of 16-byte
        // atomics takes a lock and is not atomic against generated code.
        uint64_t lo = (uint64_t)expect, hi = (uint64_t)(expect >> 64);
        asm volatile("lock cmpxchg16b %2"
                     : "+a"(lo), "+d"(hi), "+m"(*(__int128 *)p)
                     : "b"((uint64_t)desired), "c"((uint64_t)(desired >> 64))
                     : "memory", "cc");
        return ((U)hi << 64) | lo;
    } else {
        __atomic_compare_exchange_n(p, &expect, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
        return expect;
    }
}

// The new guest value of OP on the old guest value and the operand; the
// minimum and maximum compare at the access width.
template <Op O, unsigned Size>
static inline typename HostType<Size>::U apply(typename HostType<Size>::U old,
                                               typename HostType<Size>::U val)
{
    using U = typename HostType<Size>::U;
    using S = typename HostType<Size>::S;
    switch (O) {
    case Op::xchg:
        return val;
    case Op::add:
        return (U)(old + val);
    case Op::and_:
        return old & val;
    case Op::or_:
        return old | val;
    case Op::xor_:
        return old ^ val;
    case Op::smin:
        return (S)old < (S)val ? old : val;
    case Op::umin:
        return old < val ? old : val;
    case Op::smax:
        return (S)old > (S)val ? old : val;
    case Op::umax:
        return old > val ? old : val;
    case Op::rsub:
        return (U)(val - old);
    case Op::cmpxchg:
        break;
    }
    __builtin_unreachable();
}

// OP (not cmpxchg) on the Size guest bytes at HADDR with operand VAL (guest
// order, cut to the width); returns the old guest value, and the new one
// through NEWV.
template <Op O, unsigned Size, bool BE>
static inline typename HostType<Size>::U rmw(void *haddr, typename HostType<Size>::U val,
                                             typename HostType<Size>::U *newv)
{
    using U = typename HostType<Size>::U;
    U *p = (U *)haddr;

    if constexpr (Size <= 8 && O == Op::xchg) {
        U old = to_guest<U, BE>(__atomic_exchange_n(p, to_guest<U, BE>(val), __ATOMIC_SEQ_CST));
        *newv = val;
        return old;
    } else if constexpr (Size <= 8 && O == Op::add && !BE) {
        U old = __atomic_fetch_add(p, val, __ATOMIC_SEQ_CST);
        *newv = (U)(old + val);
        return old;
    } else if constexpr (O == Op::xchg || O == Op::and_ || O == Op::or_ || O == Op::xor_) {
        // These commute with the byte swap: the loop works in memory order.
        U mval = to_guest<U, BE>(val);
        U cmp = read_first(p);
        for (;;) {
            U next = apply<O, Size>(cmp, mval);
            U seen = cas(p, cmp, next);
            if (seen == cmp) {
                *newv = to_guest<U, BE>(next);
                return to_guest<U, BE>(cmp);
            }
            cmp = seen;
        }
    } else {
        // Each round takes the memory value to guest order and back.
        asm volatile("mfence" : : : "memory");
        U cmp = read_first(p);
        for (;;) {
            U old = to_guest<U, BE>(cmp);
            U next = apply<O, Size>(old, val);
            U seen = cas(p, cmp, to_guest<U, BE>(next));
            if (seen == cmp) {
                *newv = next;
                return old;
            }
            cmp = seen;
        }
    }
}

// Compare-and-exchange of the Size guest bytes at HADDR: the old guest value.
template <unsigned Size, bool BE>
static inline typename HostType<Size>::U cmpxchg(void *haddr, typename HostType<Size>::U cmpv,
                                                 typename HostType<Size>::U newv)
{
    using U = typename HostType<Size>::U;
    return to_guest<U, BE>(cas((U *)haddr, to_guest<U, BE>(cmpv), to_guest<U, BE>(newv)));
}

// A whole member on host bytes: the result in the helper's type (old or
// new value; the 8- and 16-bit signed minimum and maximum sign-extend it,
// the others zero-extend it), and the old value through OLD for the
// plug-in report.
template <Op O, bool New, unsigned Size, bool BE, typename T>
static inline T member(void *haddr, T val, typename HostType<Size>::U *old)
{
    using U = typename HostType<Size>::U;
    using S = typename HostType<Size>::S;
    U nv;
    *old = rmw<O, Size, BE>(haddr, (U)val, &nv);
    U res = New ? nv : *old;
    if constexpr (O == Op::smin || O == Op::smax) {
        return (T)(S)res;
    }
    return (T)res;
}

template <unsigned Size, bool BE, typename T>
static inline T member_cmpxchg(void *haddr, T cmpv, T newv, typename HostType<Size>::U *old)
{
    using U = typename HostType<Size>::U;
    *old = cmpxchg<Size, BE>(haddr, (U)cmpv, (U)newv);
    return (T)*old;
}

} // namespace atomic_core

// The operation and result of each exchange and fetch member of the list.
#define ATOMIC_CORE_OP_xchg atomic_core::Op::xchg, false
#define ATOMIC_CORE_OP_fetch_add atomic_core::Op::add, false
#define ATOMIC_CORE_OP_fetch_and atomic_core::Op::and_, false
#define ATOMIC_CORE_OP_fetch_or atomic_core::Op::or_, false
#define ATOMIC_CORE_OP_fetch_xor atomic_core::Op::xor_, false
#define ATOMIC_CORE_OP_fetch_smin atomic_core::Op::smin, false
#define ATOMIC_CORE_OP_fetch_umin atomic_core::Op::umin, false
#define ATOMIC_CORE_OP_fetch_smax atomic_core::Op::smax, false
#define ATOMIC_CORE_OP_fetch_umax atomic_core::Op::umax, false
#define ATOMIC_CORE_OP_fetch_rsub atomic_core::Op::rsub, false
#define ATOMIC_CORE_OP_add_fetch atomic_core::Op::add, true
#define ATOMIC_CORE_OP_and_fetch atomic_core::Op::and_, true
#define ATOMIC_CORE_OP_or_fetch atomic_core::Op::or_, true
#define ATOMIC_CORE_OP_xor_fetch atomic_core::Op::xor_, true
#define ATOMIC_CORE_OP_smin_fetch atomic_core::Op::smin, true
#define ATOMIC_CORE_OP_umin_fetch atomic_core::Op::umin, true
#define ATOMIC_CORE_OP_smax_fetch atomic_core::Op::smax, true
#define ATOMIC_CORE_OP_umax_fetch atomic_core::Op::umax, true
