// Who hears the software TLB's flush requests until the TLB exists.
#pragma once

#include "util/osdep.h"
#include "exec/vaddr.h"

typedef struct CPUState CPUState;

typedef struct TLBSeamObserver {
    void (*flush)(CPUState *cpu) = nullptr;
    void (*flush_page)(CPUState *cpu, vaddr addr) = nullptr;
    void (*flush_by_mmuidx)(CPUState *cpu, uint16_t idxmap) = nullptr;
    void (*flush_by_mmuidx_nonglobal)(CPUState *cpu, uint16_t idxmap) = nullptr;
} TLBSeamObserver;

// Null stops the observation.
void tlb_seam_set_observer(const TLBSeamObserver *observer);
