// A thread-safe meter of work done against the estimated total.
#pragma once

#include "util/osdep.h"
#include "util/thread.h"

typedef struct ProgressMeter {
    uint64_t current = 0;
    uint64_t total = 0;
    ZuvoMutex lock = {};
} ProgressMeter;

void progress_init(ProgressMeter *pm);
void progress_destroy(ProgressMeter *pm);
void progress_get_snapshot(ProgressMeter *pm, uint64_t *current, uint64_t *total);
// current += DONE
void progress_work_done(ProgressMeter *pm, uint64_t done);
// total = current + REMAINING
void progress_set_remaining(ProgressMeter *pm, uint64_t remaining);
// total += DELTA
void progress_increase_remaining(ProgressMeter *pm, uint64_t delta);
