// Minimum, maximum, average and sum of values over a sliding period, kept
// in two windows offset by half a period so that the values read always
// cover between 2/3 and 4/3 of the requested period.
#pragma once

#include "util/osdep.h"
#include "util/timer.h"

typedef struct TimedAverageWindow {
    uint64_t min = UINT64_MAX;
    uint64_t max = 0;
    uint64_t sum = 0;
    uint64_t count = 0;
    int64_t expiration = 0;  // ns
} TimedAverageWindow;

typedef struct TimedAverage {
    uint64_t period = 0;  // ns
    TimedAverageWindow windows[2] = {};
    unsigned current = 0;  // the window values are read from
    ZUVOClockType clock_type = ZUVO_CLOCK_REALTIME;
} TimedAverage;

void timed_average_init(TimedAverage *ta, ZUVOClockType clock_type, uint64_t period);
void timed_average_account(TimedAverage *ta, uint64_t value);
uint64_t timed_average_min(TimedAverage *ta);
uint64_t timed_average_avg(TimedAverage *ta);
uint64_t timed_average_max(TimedAverage *ta);
uint64_t timed_average_sum(TimedAverage *ta, uint64_t *elapsed);
