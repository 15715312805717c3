// Shared set-up of the vector emission and expansion tests: a CPU state
// with four 256-byte vector operands behind the test registers, a block
// run both on the host and in the IR interpreter, capability answers
// forced per op, and the op list in short form.
#pragma once

#include <cstddef>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tcg-interp/interp.h"
#include "tcg-test.h"
#include "tcg/tcg-op-gvec.h"
#include "util/cpuinfo.h"

// Room for a 256-byte maximum size, guard bytes after it.
constexpr uint32_t GVEC_SLOT = 512;

struct GvecCPU {
    FakeCPU cpu;
    alignas(64) uint8_t v[4][GVEC_SLOT];
};
static_assert(std::is_standard_layout_v<GvecCPU>);

// The CPU-state offset of byte I of operand slot K.
inline uint32_t vofs(int k, uint32_t i = 0)
{
    return offsetof(GvecCPU, v) + GVEC_SLOT * k + i - offsetof(FakeCPU, regs);
}

// Forced capability answers: op -> answer (1, -1 or 0), for every type and
// element size; ops not listed get the back end's answer.  ALL_ZERO turns
// every vector op off.
struct ForceCaps {
    std::map<TCGOpcode, int> answers;
    bool all_zero = false;
    // Only these types see the forced answers (empty: all).
    std::vector<TCGType> types;
    ForceCaps();
    ~ForceCaps();
};

// The AVX-512 bits of cpuinfo forced on or off for the lifetime.
struct ForceAvx512 {
    unsigned saved;
    explicit ForceAvx512(bool on);
    ~ForceAvx512();
};

// The op list as "name" per op (vector ops as "name.v128" with their type
// when asked), without the instruction start.
std::vector<std::string> gvec_ops(bool with_type = false);
// Whether the op list holds a back-end-specific op the interpreter lacks.
bool gvec_ops_need_host(void);

// Runs the current op list (which must end in an exit) on a copy of CPU
// in the interpreter, when it can, and as host code on CPU; false with a
// message in *why when the two disagree or generation failed.
bool gvec_run_both(GvecCPU *cpu, std::string *why);
