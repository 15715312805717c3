// What x86_fpop_vec runs: the host's SSE/SSE2 float instruction on
// operands and under a guest state for which it is exactly the guest's
// result, and the translator's helper for every other case.
#pragma once

#include <cstdint>

struct TCGX86FpOp {
    // The 0F-map opcode: 0x51 SQRT, 0x58 ADD, 0x59 MUL, 0x5c SUB, 0x5d MIN,
    // 0x5e DIV, 0x5f MAX, 0xc2 CMP.
    uint8_t opcode;
    // 0 PS, 1 PD, 2 SS, 3 SD.
    uint8_t form;
    // env offsets of the guest's MXCSR and of its sticky exception flags
    // (a 16-bit word, inexact in bit INEXACT_BIT).
    int32_t mxcsr_ofs;
    int32_t flags_ofs;
    uint8_t inexact_bit;
    // The helper computing d = v OP s on 16-byte registers (packed SQRT:
    // d = OP s, its helper taking env, d, s), for the operands the host
    // path turns down.
    void (*helper)(void *env, void *d, void *v, void *s);
    // CMP (0xc2): the predicate, 0-31.
    uint8_t imm = 0;
};
