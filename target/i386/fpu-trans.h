// F2XM1, FYL2X, FYL2XP1 and FPATAN: the reduction tables and the 128-bit
// pieces their algorithms share.
#pragma once

#include "util/osdep.h"
#include "fpu/softfloat.h"
#include "target/i386/cpu.h"

// t near (n - 32) / 32, 2^t and 2^t - 1, each to full extended precision.
struct F2xm1Row {
    floatx80 t, exp2, exp2m1;
};

// arctan(n / 8) as high + low.
struct FpatanRow {
    floatx80 high, low;
};

extern const FpatanRow fpatan_table[9];

// A0:A1 shifted right by COUNT, every bit shifted out ORed into bit 0.
void shift128RightJamming(uint64_t a0, uint64_t a1, int count, uint64_t *z0, uint64_t *z1);

// An estimate of (A0:A1) / B for B with bit 63 set, never below the true
// quotient (and at most 2 above it); all ones when B <= A0.
uint64_t estimateDiv128To64(uint64_t a0, uint64_t a1, uint64_t b);

// log2(1 + ARG) as a 128-bit significand SIG0:SIG1 with the extended bias
// in *EXP; its sign is ARG's.  ARG is not zero and 1 + ARG lies in
// [sqrt(2)/2, sqrt(2)].
void helper_fyl2x_common(CPUX86State *env, int32_t *exp, uint64_t *sig0, uint64_t *sig1,
                         floatx80 arg);
