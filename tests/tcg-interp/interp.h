// A reference interpreter of the code generator's IR: runs a context's op
// list on a CPU state in memory, one op at a time, with the ops' defined
// meaning.  The oracle against which generated host code is compared.
#pragma once

#include <functional>

#include "tcg/tcg.h"

struct TcgInterpMemory {
    // Guest memory accesses (zuvo_ld/zuvo_st): the value, zero-extended.
    std::function<uint64_t(uint64_t addr, MemOpIdx oi)> load;
    std::function<void(uint64_t addr, uint64_t val, MemOpIdx oi)> store;
};

// Runs the op list of S on ENV (the address the env temporary holds);
// returns the exit_tb value.  Temporaries start as zero; a read of a
// temporary that was never written in the block aborts the test run with
// a message, so that random blocks stay well defined.
uintptr_t tcg_interp_run(TCGContext *s, void *env, const TcgInterpMemory *mem = nullptr);
