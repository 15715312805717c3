// The progress meter: read from the main thread while jobs update it.
#include "util/osdep.h"
#include "block/progress_meter.h"

// Guards a job's done and total counts with one mutex, so that a snapshot shows both as they were
// at the same moment.
void progress_init(ProgressMeter *pm)
{
    zuvo_mutex_init(&pm->lock);
}

void progress_destroy(ProgressMeter *pm)
{
    zuvo_mutex_destroy(&pm->lock);
}

void progress_get_snapshot(ProgressMeter *pm, uint64_t *current, uint64_t *total)
{
    zuvo_mutex_lock(&pm->lock);
    *current = pm->current;
    *total = pm->total;
    zuvo_mutex_unlock(&pm->lock);
}

void progress_work_done(ProgressMeter *pm, uint64_t done)
{
    zuvo_mutex_lock(&pm->lock);
    pm->current += done;
    zuvo_mutex_unlock(&pm->lock);
}

void progress_set_remaining(ProgressMeter *pm, uint64_t remaining)
{
    zuvo_mutex_lock(&pm->lock);
    // Replaces the total instead of adding to it: with current 30 and remaining 70 it becomes 100,
    // whatever it was before.
    pm->total = pm->current + remaining;
    zuvo_mutex_unlock(&pm->lock);
}

void progress_increase_remaining(ProgressMeter *pm, uint64_t delta)
{
    zuvo_mutex_lock(&pm->lock);
    pm->total += delta;
    zuvo_mutex_unlock(&pm->lock);
}
