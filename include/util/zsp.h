// Synchronisation profiler: while enabled, the swappable lock entry points
// are timing wrappers that charge every wait to its call site (lock object,
// source file, line and lock kind); a report sums and sorts the call sites.
#pragma once

#include "util/osdep.h"

typedef enum ZSPSortBy {
    ZSP_SORT_BY_TOTAL_WAIT_TIME = 0,
    ZSP_SORT_BY_AVG_WAIT_TIME = 1,
} ZSPSortBy;

void zsp_enable(void);
void zsp_disable(void);
bool zsp_is_enabled(void);

// Prints at most MAX rows through zuvo_printf, largest wait first.  With
// CALLSITE_COALESCE, call sites that differ only by lock object share a row.
void zsp_report(size_t max, ZSPSortBy sort_by, bool callsite_coalesce);

// Makes the current totals the zero point of later reports.
void zsp_reset(void);
