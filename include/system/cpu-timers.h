// The guest clocks kept by run control: the virtual real-time clock (host
// time counted only while CPU ticks are enabled) and the virtual clock, plus
// the notify function of the main loop's timer lists.
#pragma once

#include "util/osdep.h"
#include "util/timer.h"

int64_t cpu_get_clock(void);
int64_t cpus_get_virtual_clock(void);
void cpus_set_virtual_clock(int64_t new_time);
// Start and stop counting host time into the virtual clocks.
void cpu_enable_ticks(void);
void cpu_disable_ticks(void);
void zuvo_timer_notify_cb(void *opaque, ZUVOClockType type);
