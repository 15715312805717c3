// The "intctrl" interface: interrupt controllers that count interrupts per
// input and describe their state for the monitor.
#pragma once

#include "util/osdep.h"
#include "zom/object.h"

#define TYPE_INTERRUPT_STATS_PROVIDER "intctrl"

typedef struct InterruptStatsProvider InterruptStatsProvider;

typedef struct InterruptStatsProviderClass {
    InterfaceClass parent = {};
    // Hands out the per-input counts (owned by the controller) and their number.
    bool (*get_statistics)(InterruptStatsProvider *obj, uint64_t **irq_counts,
                           unsigned int *nb_irqs) = nullptr;
    // Appends a description of the controller's state.
    void (*print_info)(InterruptStatsProvider *obj, GString *buf) = nullptr;
} InterruptStatsProviderClass;

DECLARE_CLASS_CHECKERS(InterruptStatsProviderClass, INTERRUPT_STATS_PROVIDER,
                       TYPE_INTERRUPT_STATS_PROVIDER)
