// Clocks: a clock object carries a period between devices; children follow
// a source scaled by its multiplier and divider; devices declare named
// clock ports.
#pragma once

#include "util/osdep.h"
#include "util/queue.h"
#include "zom/object.h"

typedef struct DeviceState DeviceState;
typedef struct VMStateDescription VMStateDescription;

#define TYPE_CLOCK "clock"

typedef enum ClockEvent {
    ClockUpdate = 1,
    ClockPreUpdate = 2,
} ClockEvent;

typedef void ClockCallback(void *opaque, ClockEvent event);

// Periods are in units of 2^-32 ns.
#define CLOCK_PERIOD_1SEC (1000000000llu << 32)
#define CLOCK_PERIOD_FROM_HZ(hz) (((hz) != 0) ? CLOCK_PERIOD_1SEC / (hz) : 0u)
#define CLOCK_PERIOD_TO_HZ(per) (((per) != 0) ? CLOCK_PERIOD_1SEC / (per) : 0u)

typedef struct Clock Clock;
struct Clock {
    Object parent_obj = {};
    uint64_t period = 0;
    char *canonical_path = nullptr;
    ClockCallback *callback = nullptr;
    void *callback_opaque = nullptr;
    unsigned int callback_events = 0;
    uint32_t multiplier = 0;
    uint32_t divider = 0;
    Clock *source = nullptr;
    ZLIST_HEAD(, Clock) children = {};
    ZLIST_ENTRY(Clock) sibling = {};
};
DECLARE_INSTANCE_CHECKER(Clock, CLOCK, TYPE_CLOCK)

extern const VMStateDescription vmstate_clock;

Clock *clock_new(Object *parent, const char *name);
void clock_setup_canonical_path(Clock *clk);
void clock_set_callback(Clock *clk, ClockCallback *cb, void *opaque, unsigned int events);
void clock_clear_callback(Clock *clk);
// False when the period is unchanged; does not propagate.
bool clock_set(Clock *clk, uint64_t period);
void clock_propagate(Clock *clk);
void clock_set_source(Clock *clk, Clock *src);
bool clock_set_mul_div(Clock *clk, uint32_t multiplier, uint32_t divider);
char *clock_display_freq(Clock *clk);

static inline uint64_t clock_get(const Clock *clk)
{
    return clk->period;
}
static inline unsigned clock_get_hz(const Clock *clk)
{
    return (unsigned)CLOCK_PERIOD_TO_HZ(clock_get(clk));
}
static inline bool clock_has_source(const Clock *clk)
{
    return clk->source != nullptr;
}

typedef struct ClockPortInitElem {
    const char *name = nullptr;
    bool is_output = false;
    ClockCallback *callback = nullptr;
    unsigned int callback_events = 0;
    size_t offset = 0;
} ClockPortInitElem;

Clock *zdev_init_clock_out(DeviceState *dev, const char *name);
Clock *zdev_init_clock_in(DeviceState *dev, const char *name, ClockCallback *callback, void *opaque,
                          unsigned int events);
void zdev_init_clocks(DeviceState *dev, const ClockPortInitElem *clocks);
Clock *zdev_get_clock_in(DeviceState *dev, const char *name);
Clock *zdev_get_clock_out(DeviceState *dev, const char *name);
Clock *zdev_alias_clock(DeviceState *dev, const char *name, DeviceState *alias_dev,
                        const char *alias_name);
void zdev_connect_clock_in(DeviceState *dev, const char *name, Clock *source);
// Used by device finalisation.
void zdev_finalize_clocklist(DeviceState *dev);
