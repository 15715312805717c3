// The execution engine's per-vCPU words that translated code reaches at a
// negative offset from the architecture state.  Until the engine exists the
// record holds the instruction-count decrementer and the I/O flag only; the
// software TLB joins it with the engine.
#pragma once

#include "util/osdep.h"

typedef union IcountDecr {
    uint32_t u32;
    struct {
        uint16_t low;
        uint16_t high;
    } u16;
} IcountDecr;

typedef struct alignas(16) CPUNegativeOffsetState {
    IcountDecr icount_decr = {};
    bool can_do_io = false;
    // Memory callbacks armed for the current instruction, or null.
    void *plugin_mem_cbs = nullptr;
    // The value of the last instrumented access (its halves for 16 bytes).
    uint64_t plugin_mem_value_low = 0;
    uint64_t plugin_mem_value_high = 0;
} CPUNegativeOffsetState;
