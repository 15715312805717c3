// The host side of a guest atomic operation on the guest bytes at a host
// pointer: one locked instruction or a compare-and-swap loop at the access
// width, in the access's byte order.  The atomic helpers wrap it with the
// soft MMU's lookup and the plug-in report; the tests call it directly.
#pragma once

#include "util/osdep.h"
#include "exec/int128.h"

namespace atomic_core
{

enum class Op { cmpxchg, xchg, add, and_, or_, xor_, smin, umin, smax, umax };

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
        return (U)__sync_val_compare_and_swap((__int128 *)p, (__int128)expect, (__int128)desired);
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
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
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

} // namespace atomic_core
