/*
 * Points the slow-path load and store helpers at functions that record a test failure, so emitted
 * code passes only if its accesses hit inline.
 */
#include "emit-util.h"

#include "tcg/tcg-ldst.h"

namespace
{

uint64_t trap_ld(void *, uint64_t addr, MemOpIdx oi, uintptr_t)
{
    ADD_FAILURE() << "slow-path load at 0x" << std::hex << addr << " oi " << oi;
    return 0;
}

void trap_st(void *, uint64_t addr, uint64_t, MemOpIdx oi, uintptr_t)
{
    ADD_FAILURE() << "slow-path store at 0x" << std::hex << addr << " oi " << oi;
}

} // namespace

void trap_slow_paths()
{
    // MO_128 is included; the replaced entries stay in place afterwards.
    for (int i = 0; i <= MO_128; i++) {
        zuvo_ld_helpers[i] = (void *)trap_ld;
        zuvo_st_helpers[i] = (void *)trap_st;
    }
}
