// Who hears the software TLB's flush requests until the TLB exists.
#pragma once

#include "util/osdep.h"
#include "exec/vaddr.h"

typedef struct CPUState CPUState;

typedef struct TLBSeamObserver {
    void (*flush)(CPUState *cpu) = nullptr;
    void (*flush_page)(CPUState *cpu, vaddr addr) = nullptr;
} TLBSeamObserver;

// Null stops the observation.
void tlb_seam_set_observer(const TLBSeamObserver *observer);
