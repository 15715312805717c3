// Software-TLB flushes by memory-access index, as the CPU models choose them.
#pragma once

#include "util/osdep.h"
#include "exec/cpu-common.h"

// Flushes every entry of the indexes in IDXMAP.
void tlb_flush_by_mmuidx(CPUState *cpu, uint16_t idxmap);
// Flushes the entries of the indexes in IDXMAP that were not filled from a
// global page-table entry; global ones and their jump-cache entries stay.
void tlb_flush_by_mmuidx_nonglobal(CPUState *cpu, uint16_t idxmap);
