// Multi-word unsigned arithmetic under the unpacked fractions: 128-bit words
// (the fraction of 128-bit parts, the double width of 64-bit parts) and the
// 256-bit double width of 128-bit parts.  Everything is exact; right shifts
// "with jamming" OR every bit shifted out into bit 0.
#pragma once

#include <stdint.h>

typedef unsigned __int128 u128;

struct U256 {
    u128 hi = 0;
    u128 lo = 0;
};

static inline int clz_u64(uint64_t v)
{
    return v ? __builtin_clzll(v) : 64;
}
static inline int clz_u128(u128 v)
{
    uint64_t hi = (uint64_t)(v >> 64);
    return hi ? __builtin_clzll(hi) : 64 + clz_u64((uint64_t)v);
}

// Leading-zero count of a fraction word of either width.
static inline int frac_clz(uint64_t v)
{
    return clz_u64(v);
}
static inline int frac_clz(u128 v)
{
    return clz_u128(v);
}

template <class T> static inline T shr_jam(T x, int c)
{
    constexpr int B = sizeof(T) * 8;
    if (c <= 0) {
        return x;
    }
    if (c >= B) {
        return x != 0;
    }
    return (x >> c) | ((x & ((T(1) << c) - 1)) != 0);
}

// 128 / 64 -> 64 with remainder; the caller guarantees n >> 64 < d.
static inline uint64_t div128by64(u128 n, uint64_t d, uint64_t *rem)
{
    uint64_t q, r;
    uint64_t hi = (uint64_t)(n >> 64), lo = (uint64_t)n;
    asm("divq %4" : "=a"(q), "=d"(r) : "a"(lo), "d"(hi), "rm"(d));
    *rem = r;
    return q;
}

// Double-width operations, u128 for 64-bit fractions.
static inline u128 wmul(uint64_t a, uint64_t b)
{
    return (u128)a * b;
}
static inline uint64_t whi(u128 w)
{
    return (uint64_t)(w >> 64);
}
static inline uint64_t wlo(u128 w)
{
    return (uint64_t)w;
}
static inline u128 wmake(uint64_t hi, uint64_t lo)
{
    return ((u128)hi << 64) | lo;
}
static inline int wclz(u128 w)
{
    return clz_u128(w);
}
static inline u128 wshl(u128 w, int c)
{
    return c >= 128 ? 0 : w << c;
}
static inline u128 wshr_jam(u128 w, int c)
{
    return shr_jam(w, c);
}
static inline bool wlt(u128 a, u128 b)
{
    return a < b;
}
static inline bool wnz(u128 a)
{
    return a != 0;
}
static inline u128 wadd(u128 a, u128 b, bool *carry)
{
    u128 r = a + b;
    *carry = r < a;
    return r;
}
static inline u128 wsub(u128 a, u128 b)
{
    return a - b;
}
static inline u128 wneg(u128 a)
{
    return -a;
}
static inline u128 wor_top(u128 w)
{
    return w | (u128(1) << 127);
}
// The top word with the bottom word folded into its bit 0.
static inline uint64_t wtrunc_jam(u128 w)
{
    return whi(w) | (wlo(w) != 0);
}

// 256-bit double width for 128-bit fractions.
static inline U256 wmul(u128 a, u128 b)
{
    uint64_t a1 = (uint64_t)(a >> 64), a0 = (uint64_t)a;
    uint64_t b1 = (uint64_t)(b >> 64), b0 = (uint64_t)b;
    u128 p00 = (u128)a0 * b0, p01 = (u128)a0 * b1, p10 = (u128)a1 * b0, p11 = (u128)a1 * b1;
    u128 mid = (p00 >> 64) + (uint64_t)p01 + (uint64_t)p10;
    U256 r;
    r.lo = (mid << 64) | (uint64_t)p00;
    r.hi = p11 + (p01 >> 64) + (p10 >> 64) + (mid >> 64);
    return r;
}
static inline u128 whi(const U256 &w)
{
    return w.hi;
}
static inline u128 wlo(const U256 &w)
{
    return w.lo;
}
static inline U256 wmake(u128 hi, u128 lo)
{
    U256 r;
    r.hi = hi;
    r.lo = lo;
    return r;
}
static inline int wclz(const U256 &w)
{
    return w.hi ? clz_u128(w.hi) : 128 + clz_u128(w.lo);
}
static inline U256 wshl(const U256 &w, int c)
{
    if (c == 0) {
        return w;
    }
    if (c >= 256) {
        return U256{};
    }
    if (c >= 128) {
        return wmake(w.lo << (c - 128), 0);
    }
    return wmake((w.hi << c) | (w.lo >> (128 - c)), w.lo << c);
}
static inline U256 wshr_jam(const U256 &w, int c)
{
    if (c <= 0) {
        return w;
    }
    if (c >= 256) {
        return wmake(0, (u128)((w.hi | w.lo) != 0));
    }
    if (c >= 128) {
        u128 lost = (c == 128 ? 0 : (w.hi & ((u128(1) << (c - 128)) - 1))) | w.lo;
        return wmake(0, (c == 128 ? w.hi : (w.hi >> (c - 128))) | (u128)(lost != 0));
    }
    u128 lost = w.lo & ((u128(1) << c) - 1);
    return wmake(w.hi >> c, (w.lo >> c) | (w.hi << (128 - c)) | (lost != 0));
}
static inline bool wlt(const U256 &a, const U256 &b)
{
    return a.hi < b.hi || (a.hi == b.hi && a.lo < b.lo);
}
static inline bool wnz(const U256 &a)
{
    return (a.hi | a.lo) != 0;
}
static inline U256 wadd(const U256 &a, const U256 &b, bool *carry)
{
    U256 r;
    r.lo = a.lo + b.lo;
    u128 c = r.lo < a.lo;
    r.hi = a.hi + b.hi;
    bool c1 = r.hi < a.hi;
    r.hi += c;
    *carry = c1 || (r.hi < c);
    return r;
}
static inline U256 wsub(const U256 &a, const U256 &b)
{
    U256 r;
    r.lo = a.lo - b.lo;
    r.hi = a.hi - b.hi - (a.lo < b.lo);
    return r;
}
static inline U256 wneg(const U256 &a)
{
    return wsub(U256{}, a);
}
static inline U256 wor_top(U256 w)
{
    w.hi |= u128(1) << 127;
    return w;
}
static inline u128 wtrunc_jam(const U256 &w)
{
    return w.hi | (w.lo != 0);
}

// One 64-bit quotient digit of (r * 2^64 + w) / d for a normalised 128-bit d
// and r < d: a 128-by-64 estimate on the top words, corrected downwards while
// the partial remainder is negative.
static inline uint64_t div_digit128(u128 *r, uint64_t w, u128 d)
{
    uint64_t d_hi = (uint64_t)(d >> 64), d_lo = (uint64_t)d;
    uint64_t r_hi = (uint64_t)(*r >> 64);
    uint64_t qhat;
    if (r_hi >= d_hi) {
        qhat = ~UINT64_C(0);
    } else {
        uint64_t unused;
        qhat = div128by64(*r, d_hi, &unused);
    }
    u128 t1 = (u128)qhat * d_lo;
    u128 mid = (u128)qhat * d_hi + (uint64_t)(t1 >> 64);
    uint64_t p_lo = (uint64_t)t1;
    uint64_t lo = w - p_lo;
    __int128 top = (__int128)(*r - mid) - (w < p_lo);
    while (top < 0) {
        qhat--;
        uint64_t nlo = lo + d_lo;
        top += (__int128)d_hi + (nlo < lo);
        lo = nlo;
    }
    *r = ((u128)top << 64) | lo;
    return qhat;
}

// 256 / 128 -> 128 with remainder, for a normalised d and n.hi < d.
static inline u128 div256by128(const U256 &n, u128 d, u128 *rem)
{
    u128 r = n.hi;
    uint64_t q1 = div_digit128(&r, (uint64_t)(n.lo >> 64), d);
    uint64_t q0 = div_digit128(&r, (uint64_t)n.lo, d);
    *rem = r;
    return ((u128)q1 << 64) | q0;
}
