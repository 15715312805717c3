// Shared set-up of the code generator tests: one initialised generator per
// test process, a fresh block per test, and host code decoded by Zydis.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tcg/tcg.h"

// Initialises the generator once (context, code region, prologue) and
// registers this thread; every later call only starts a new block.
void tcg_test_start_block(void);

// Decodes LEN bytes at CODE (executing at the same address) one
// instruction at a time: "mnemonic op,op" with registers by name, memory as
// "mN[base+index*scale+disp]" (disp in signed hex, RIP-relative as the
// absolute address) and immediates as hex truncated to their size.  A byte
// Zydis cannot decode gives "(bad)".
std::vector<std::string> tcg_test_decode(const uint8_t *code, size_t len);
// The decoded length of the first instruction, 0 when undecodable.
size_t tcg_test_insn_length(const uint8_t *code, size_t len);
// The prefix encoding of the first instruction: "legacy", "vex2", "vex3", "evex".
std::string tcg_test_insn_encoding(const uint8_t *code, size_t len);

// A scratch context writing into a private buffer, for encoder tests.
struct EmitBuffer {
    alignas(64) uint8_t buf[4096];
    TCGContext *s;
    EmitBuffer();
    void reset() { s->code_ptr = buf; }
    size_t size() const { return s->code_ptr - buf; }
    std::vector<std::string> decode() const { return tcg_test_decode(buf, size()); }
    std::string one() const;
};
