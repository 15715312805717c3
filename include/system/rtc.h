// The reference wall-clock time behind the emulated real-time clock, as the
// "-rtc" option sets it up: its base (UTC, local time or a given start) and
// the clock it advances with.
#pragma once

#include "util/osdep.h"
#include "util/timer.h"

#include <time.h>

typedef struct ZuvoOpts ZuvoOpts;

// The clock the reference time follows (the host clock by default).
extern ZUVOClockType rtc_clock;

// Applies the "rtc" option set; a bad value ends the process with status 1.
void configure_rtc(ZuvoOpts *opts);
// The reference time plus OFFSET seconds, broken down.
void zuvo_get_timedate(struct tm *tm, time_t offset);
// Seconds between TM and the reference time read on the host clock.
int64_t zuvo_timedate_diff(struct tm *tm);
