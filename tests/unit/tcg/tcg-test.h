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
    // The region fields of the thread's context that tests point elsewhere.
    void *saved_highwater;
    EmitBuffer();
    ~EmitBuffer();
    void reset() { s->code_ptr = buf; }
    size_t size() const { return s->code_ptr - buf; }
    std::vector<std::string> decode() const { return tcg_test_decode(buf, size()); }
    std::string one() const;
};

#include "exec/tlb-common.h"

// The CPU state the tests' translated code runs on: the TLB's descriptors
// (the slow-path ones hold the probe slots) in front of env, as the engine
// keeps them, then 32 64-bit registers.
struct alignas(64) FakeCPU {
    CPUTLBDesc desc[NB_MMU_MODES];
    CPUTLBDescFast tlb[NB_MMU_MODES];
    uint8_t gap[64];
    uint64_t regs[32];
    uint8_t scratch[256];
};
// MMU index k at env - 16 * (k + 5): index 21 lowest.
static_assert(offsetof(FakeCPU, regs) - offsetof(FakeCPU, tlb[21]) == 16 * 5);
static_assert(offsetof(FakeCPU, regs) - offsetof(FakeCPU, tlb[0]) == 16 * 26);

static inline void *fake_env(FakeCPU *c)
{
    return c->regs;
}

// Globals over FakeCPU::regs: r0..r15 as 64-bit, e0..e15 as the low 32 bits
// of r16..r31.  Created once per test process.
extern TCGv_i64 tcg_test_r[16];
extern TCGv_i32 tcg_test_e[16];

// Generates code for the current op list (ICOUNT guest instructions) into
// a fresh block; the code size or the negative result of tcg_gen_code.
int tcg_test_gen(TranslationBlock **ptb, int icount = 1);
// Generates and runs the block on CPU; the exit value.
uintptr_t tcg_test_run(FakeCPU *cpu, int icount = 1);

// The op list of the current context as its dump text.
std::string tcg_test_dump_ops(bool prefs = false);

// Arguments for building ops: the test globals and interned constants.
inline TCGArg R(int i)
{
    return tcgv_i64_arg(tcg_test_r[i]);
}
inline TCGArg E(int i)
{
    return tcgv_i32_arg(tcg_test_e[i]);
}
inline TCGArg C64(int64_t v)
{
    return tcgv_i64_arg(tcg_constant_i64(v));
}
inline TCGArg C32(int32_t v)
{
    return tcgv_i32_arg(tcg_constant_i32(v));
}
