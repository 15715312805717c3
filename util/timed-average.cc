// Timed averages.  Two windows, each a full period long, expire half a
// period apart; values go into both and are read from the older one.
#include "util/osdep.h"
#include "util/timed-average.h"

static void window_reset(TimedAverageWindow *w)
{
    w->min = UINT64_MAX;
    w->max = 0;
    w->sum = 0;
    w->count = 0;
}

static TimedAverageWindow *current_window(TimedAverage *ta)
{
    return &ta->windows[ta->current];
}

void timed_average_init(TimedAverage *ta, ZUVOClockType clock_type, uint64_t period)
{
    int64_t now = zuvo_clock_get_ns(clock_type);

    // Reads cover half a period to a full one: stretch the period so that
    // the covered time is between 2/3 and 4/3 of what was asked for.
    ta->period = period * 4 / 3;
    ta->clock_type = clock_type;
    window_reset(&ta->windows[0]);
    window_reset(&ta->windows[1]);
    ta->windows[0].expiration = now + ta->period / 2;
    ta->windows[1].expiration = now + ta->period;
    ta->current = 0;
}

// Resets expired windows and selects the one to read; returns now.
static int64_t check_expirations(TimedAverage *ta)
{
    int64_t now = zuvo_clock_get_ns(ta->clock_type);
    assert(ta->period != 0);

    for (unsigned i = 0; i < 2; i++) {
        TimedAverageWindow *w = &ta->windows[i];
        if (w->expiration <= now) {
            int64_t elapsed = (now - w->expiration) % ta->period;
            window_reset(w);
            w->expiration = now + ta->period - elapsed;
        }
    }
    ta->current = ta->windows[0].expiration < ta->windows[1].expiration ? 0 : 1;
    return now;
}

void timed_average_account(TimedAverage *ta, uint64_t value)
{
    check_expirations(ta);
    for (unsigned i = 0; i < 2; i++) {
        TimedAverageWindow *w = &ta->windows[i];
        w->sum += value;
        w->count++;
        w->min = MIN(w->min, value);
        w->max = MAX(w->max, value);
    }
}

uint64_t timed_average_min(TimedAverage *ta)
{
    check_expirations(ta);
    TimedAverageWindow *w = current_window(ta);
    return w->count > 0 ? w->min : 0;
}

uint64_t timed_average_avg(TimedAverage *ta)
{
    check_expirations(ta);
    TimedAverageWindow *w = current_window(ta);
    return w->count > 0 ? w->sum / w->count : 0;
}

uint64_t timed_average_max(TimedAverage *ta)
{
    check_expirations(ta);
    return current_window(ta)->max;
}

uint64_t timed_average_sum(TimedAverage *ta, uint64_t *elapsed)
{
    int64_t now = check_expirations(ta);
    TimedAverageWindow *w = current_window(ta);
    if (elapsed != nullptr) {
        int64_t remaining = w->expiration - now;
        *elapsed = ta->period - remaining;
    }
    return w->sum;
}
