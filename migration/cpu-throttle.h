// The CPU throttle: every vCPU sleeps a share of each 10 ms slice while a
// migration cannot keep up with the guest's writes (auto-converge), and a
// timer re-syncs the dirty bitmap when the migration iteration stalls.
#pragma once

#include <stdint.h>

// Creates both timers (once, with the migration object).
void cpu_throttle_init(void);
// Sets the sleep share to NEW_THROTTLE_PCT percent, clamped to 1..99; an
// idle throttle starts at once.
void cpu_throttle_set(int new_throttle_pct);
// Ends throttling (the sleeps end after their current one) and the
// re-sync timer.
void cpu_throttle_stop(void);
bool cpu_throttle_active(void);
int cpu_throttle_get_percentage(void);
// Starts or stops the stall re-sync timer.
void cpu_throttle_dirty_sync_timer(bool enable);

// The sleep of one throttled slice at PCT percent, in ns, and the period
// after which the next sleep is queued.
int64_t cpu_throttle_sleep_ns(int pct);
int64_t cpu_throttle_period_ns(int pct);
