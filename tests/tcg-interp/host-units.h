// The back end's x86 ops on the host's AES, carry-less multiply, SHA and
// string-compare units and its named integer instructions, for the
// interpreter: each op means exactly the host
// instruction it names, so the instruction itself gives its meaning.  Only
// ops the back end offered (on a host with the unit) reach these.
#pragma once

#include <cstdint>

#include "tcg/tcg.h"

// Whether OPC is one of these ops.
bool tcg_interp_is_host_unit(TCGOpcode opc);

struct HostUnitArgs {
    uint8_t a[16], b[16], c[16]; // the vector inputs in order
    uint32_t eax, edx;           // PCMPESTRI's lengths
    unsigned imm;
};

struct HostUnitResult {
    uint8_t r[16];
    uint32_t ecx, flags; // PCMPxSTRI: the index and CF, ZF, SF, OF
};

HostUnitResult tcg_interp_host_unit(TCGOpcode opc, const HostUnitArgs &in);

// x86_intop_vec: the instruction the constant names on A and B.
void tcg_interp_intop(unsigned which, const uint8_t *a, const uint8_t *b, uint8_t *r);
