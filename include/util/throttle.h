// Leaky-bucket I/O throttling: bytes and operations per second, in total
// or per direction, with optional bursts; the timers that wake throttled
// requests; conversion from and to the management schema's limits.
#pragma once

#include "util/osdep.h"
#include "util/timer.h"
#include "zapi/zapi-types-block-core.h"

struct Error;
typedef struct AioContext AioContext;

// The largest accepted rate or burst rate.
#define THROTTLE_VALUE_MAX 1000000000000000LL

typedef enum BucketType {
    THROTTLE_BPS_TOTAL = 0,
    THROTTLE_BPS_READ = 1,
    THROTTLE_BPS_WRITE = 2,
    THROTTLE_OPS_TOTAL = 3,
    THROTTLE_OPS_READ = 4,
    THROTTLE_OPS_WRITE = 5,
    BUCKETS_COUNT = 6,
} BucketType;

typedef enum ThrottleDirection {
    THROTTLE_READ = 0,
    THROTTLE_WRITE = 1,
    THROTTLE_MAX = 2,
} ThrottleDirection;

typedef struct LeakyBucket {
    uint64_t avg = 0;          // sustained rate per second; 0 = no limit
    uint64_t max = 0;          // burst rate; 0 = none
    double level = 0;          // accounted and not yet leaked
    double burst_level = 0;    // the same for the burst bucket
    uint64_t burst_length = 0; // seconds, at least 1
} LeakyBucket;

typedef struct ThrottleConfig {
    LeakyBucket buckets[BUCKETS_COUNT] = {};
    // Operations above op_size bytes count as size / op_size operations.
    uint64_t op_size = 0;
} ThrottleConfig;

typedef struct ThrottleState {
    ThrottleConfig cfg = {};
    int64_t previous_leak = 0;  // ns
} ThrottleState;

typedef struct ThrottleTimers {
    ZUVOTimer *timers[THROTTLE_MAX] = {};
    ZUVOClockType clock_type = ZUVO_CLOCK_REALTIME;
    ZUVOTimerCB *timer_cb[THROTTLE_MAX] = {};
    void *timer_opaque = nullptr;
} ThrottleTimers;

void throttle_leak_bucket(LeakyBucket *bkt, int64_t delta_ns);
int64_t throttle_compute_wait(LeakyBucket *bkt);

void throttle_init(ThrottleState *ts);
void throttle_timers_init(ThrottleTimers *tt, AioContext *aio_context, ZUVOClockType clock_type,
                          ZUVOTimerCB *read_timer_cb, ZUVOTimerCB *write_timer_cb,
                          void *timer_opaque);
void throttle_timers_destroy(ThrottleTimers *tt);
void throttle_timers_detach_aio_context(ThrottleTimers *tt);
void throttle_timers_attach_aio_context(ThrottleTimers *tt, AioContext *new_context);
bool throttle_timers_are_initialized(ThrottleTimers *tt);

bool throttle_enabled(ThrottleConfig *cfg);
[[nodiscard]] bool throttle_is_valid(ThrottleConfig *cfg, struct Error **errp);
void throttle_config(ThrottleState *ts, ZUVOClockType clock_type, ThrottleConfig *cfg);
void throttle_get_config(ThrottleState *ts, ThrottleConfig *cfg);
void throttle_config_init(ThrottleConfig *cfg);

// True when the request must wait; the direction's timer is then armed.
bool throttle_schedule_timer(ThrottleState *ts, ThrottleTimers *tt, ThrottleDirection direction);
void throttle_account(ThrottleState *ts, ThrottleDirection direction, uint64_t size);

void throttle_limits_to_config(ThrottleLimits *arg, ThrottleConfig *cfg, struct Error **errp);
void throttle_config_to_limits(ThrottleConfig *cfg, ThrottleLimits *var);

// Validity of a block-size device property: 0 (not set) or a power of two
// from 512 to 2 MiB.
bool check_block_size(const char *name, int64_t value, struct Error **errp);
