// The local-APIC state the CPU's "info lapic" dump reads.  The APIC device
// model owns this record; until it exists the record holds only the fields
// the dump prints, and no APIC of this kind is ever created.
#pragma once

#include "util/osdep.h"

#define APIC_LVT_NB 6
#define APIC_LVT_TIMER 0
#define APIC_LVT_THERMAL 1
#define APIC_LVT_PERFORM 2
#define APIC_LVT_LINT0 3
#define APIC_LVT_LINT1 4
#define APIC_LVT_ERROR 5

typedef struct APICCommonState {
    uint8_t arb_id = 0;
    uint8_t tpr = 0;
    uint32_t spurious_vec = 0;
    uint8_t log_dest = 0;
    uint8_t dest_mode = 0;
    uint32_t isr[8] = {};
    uint32_t tmr[8] = {};
    uint32_t irr[8] = {};
    uint32_t lvt[APIC_LVT_NB] = {};
    uint32_t esr = 0;
    uint32_t icr[2] = {};
    uint32_t divide_conf = 0;
    uint32_t initial_count = 0;
} APICCommonState;
