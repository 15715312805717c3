// Leaky-bucket throttling.  Every request fills the byte and operation
// buckets of its direction and of the total; the buckets leak at their
// sustained rate.  A request waits while a bucket holds more than its
// allowance: a tenth of a second at the sustained rate, or, with a burst
// rate, burst_length seconds at that rate, with the burst bucket holding
// the burst rate itself to a tenth of a second's worth at a time.
#include "util/osdep.h"
#include "util/throttle.h"
#include "util/aio.h"
#include "util/error.h"
#include "util/host-utils.h"

// Buckets charged with the byte count and with the operation count, and
// the buckets checked for a wait, per direction.
static const BucketType bucket_types_size[THROTTLE_MAX][2] = {
    {THROTTLE_BPS_TOTAL, THROTTLE_BPS_READ},
    {THROTTLE_BPS_TOTAL, THROTTLE_BPS_WRITE},
};
// Rows are indexed by direction, read first and then write, as in the two neighbouring tables. The
// total comes first in each row, so throttle_account can walk this table and bucket_types_size
// with one index.
static const BucketType bucket_types_units[THROTTLE_MAX][2] = {
    {THROTTLE_OPS_TOTAL, THROTTLE_OPS_READ},
    {THROTTLE_OPS_TOTAL, THROTTLE_OPS_WRITE},
};
// Each row lists the same four buckets that throttle_account charges for that direction. A bucket
// charged there but left out here would fill up without ever delaying a request.
static const BucketType to_check[THROTTLE_MAX][4] = {
    {THROTTLE_BPS_TOTAL, THROTTLE_OPS_TOTAL, THROTTLE_BPS_READ, THROTTLE_OPS_READ},
    {THROTTLE_BPS_TOTAL, THROTTLE_OPS_TOTAL, THROTTLE_BPS_WRITE, THROTTLE_OPS_WRITE},
};

// Lowers the level by what the sustained rate lets through in delta_ns. At avg 1000, 50 ms leaks
// 50 units, so a level of 120 drops to 70 and a level of 30 drops to 0.
void throttle_leak_bucket(LeakyBucket *bkt, int64_t delta_ns)
{
    double leak = (double)bkt->avg * (double)delta_ns / NANOSECONDS_PER_SECOND;
    // The floor at zero keeps idle time from building up as credit beyond the normal allowance.
    bkt->level = MAX(bkt->level - leak, 0);

    // The burst level drains at the burst rate, not the sustained one. throttle_account fills it
    // under the same condition, so the two tests must stay alike.
    if (bkt->burst_length > 1) {
        leak = (double)bkt->max * (double)delta_ns / NANOSECONDS_PER_SECOND;
        bkt->burst_level = MAX(bkt->burst_level - leak, 0);
    }
}

static void throttle_do_leak(ThrottleState *ts, int64_t now)
{
    int64_t delta_ns = now - ts->previous_leak;
    // The reference moves even when the clock stood still or went backwards. Such a call leaks
    // nothing, and the next interval is measured from the newest reading.
    ts->previous_leak = now;
    if (delta_ns <= 0) {
        return;
    }
    for (int i = 0; i < BUCKETS_COUNT; i++) {
        throttle_leak_bucket(&ts->cfg.buckets[i], delta_ns);
    }
}

// Nanoseconds for EXTRA units to leak at LIMIT per second.
static int64_t throttle_do_compute_wait(double limit, double extra)
{
    // With 50 units in excess and a limit of 1000 per second this gives 50,000,000 ns. The limit
    // must not be zero; both calls in throttle_compute_wait rule that out beforehand.
    double wait = extra * NANOSECONDS_PER_SECOND;
    wait /= limit;
    return (int64_t)wait;
}

// Returns how long the bucket needs to leak back to its allowance, or 0 if it is already there.
// With avg 1000, no burst rate and a level of 150, the allowance is 100 and the excess of 50 takes
// 50 ms.
int64_t throttle_compute_wait(LeakyBucket *bkt)
{
    // A zero rate means no limit. Leaving here also keeps avg from becoming a zero divisor below.
    if (!bkt->avg) {
        return 0;
    }

    double bucket_size;
    double burst_bucket_size;
    if (!bkt->max) {
        // A tenth of a second of burst is always allowed.
        bucket_size = (double)bkt->avg / 10;
        burst_bucket_size = 0;
    } else {
        // With max 2000 and burst_length 3 the main bucket may hold 6000 units, while the burst
        // bucket may hold only 200, a tenth of a second at the burst rate.
        bucket_size = (double)bkt->max * bkt->burst_length;
        burst_bucket_size = (double)bkt->max / 10;
    }

    double extra = bkt->level - bucket_size;
    if (extra > 0) {
        // The excess is divided by avg even when a burst rate is set, because the main bucket
        // leaks at the sustained rate.
        return throttle_do_compute_wait(bkt->avg, extra);
    }

    // Within the burst allowance the burst rate still caps the rate.
    if (bkt->burst_length > 1) {
        // throttle_is_valid refuses a burst length above 1 without a burst rate, so a
        // configuration that passed it holds to this. The rate is also the divisor in the wait
        // below.
        assert(bkt->max > 0);
        extra = bkt->burst_level - burst_bucket_size;
        if (extra > 0) {
            return throttle_do_compute_wait(bkt->max, extra);
        }
    }
    return 0;
}

// Takes the longest of the four waits, not their sum: the buckets leak at the same time, so once
// the slowest is within its allowance the others are too.
static int64_t throttle_compute_wait_for(ThrottleState *ts, ThrottleDirection direction)
{
    int64_t max_wait = 0;
    for (BucketType index : to_check[direction]) {
        int64_t wait = throttle_compute_wait(&ts->cfg.buckets[index]);
        max_wait = MAX(max_wait, wait);
    }
    return max_wait;
}

void throttle_init(ThrottleState *ts)
{
    *ts = {};
    throttle_config_init(&ts->cfg);
}

void throttle_config_init(ThrottleConfig *cfg)
{
    *cfg = ThrottleConfig();
    for (LeakyBucket &b : cfg->buckets) {
        // A length of 1 leaves the burst bucket out of use. Zero would be refused by
        // throttle_is_valid, so a cleared structure alone is not a valid configuration.
        b.burst_length = 1;
    }
}

// Creates a timer only for a direction that has a callback. Existing timer pointers are
// overwritten, so a move to another context needs throttle_timers_detach_aio_context first.
void throttle_timers_attach_aio_context(ThrottleTimers *tt, AioContext *new_context)
{
    for (int i = 0; i < THROTTLE_MAX; i++) {
        if (tt->timer_cb[i]) {
            tt->timers[i] = timer_new_full(&new_context->tlg, tt->clock_type, SCALE_NS, 0,
                                           tt->timer_cb[i], tt->timer_opaque);
        }
    }
}

void throttle_timers_init(ThrottleTimers *tt, AioContext *aio_context, ZUVOClockType clock_type,
                          ZUVOTimerCB *read_timer_cb, ZUVOTimerCB *write_timer_cb,
                          void *timer_opaque)
{
    assert(read_timer_cb || write_timer_cb);
    *tt = {};
    tt->clock_type = clock_type;
    tt->timer_cb[THROTTLE_READ] = read_timer_cb;
    tt->timer_cb[THROTTLE_WRITE] = write_timer_cb;
    tt->timer_opaque = timer_opaque;
    // Must come last, as it reads the clock type, callbacks and opaque pointer stored above.
    throttle_timers_attach_aio_context(tt, aio_context);
}

// The callbacks, clock type and opaque pointer are kept, so a later attach can build the same
// timers in another context.
void throttle_timers_detach_aio_context(ThrottleTimers *tt)
{
    for (int i = 0; i < THROTTLE_MAX; i++) {
        timer_free(tt->timers[i]);
        tt->timers[i] = nullptr;
    }
}

void throttle_timers_destroy(ThrottleTimers *tt)
{
    throttle_timers_detach_aio_context(tt);
}

// Looks at the timers and not the callbacks, so the answer is false between a detach and the next
// attach.
bool throttle_timers_are_initialized(ThrottleTimers *tt)
{
    return tt->timers[THROTTLE_READ] || tt->timers[THROTTLE_WRITE];
}

bool throttle_enabled(ThrottleConfig *cfg)
{
    for (const LeakyBucket &b : cfg->buckets) {
        // Only the sustained rate counts, since throttle_compute_wait ignores a bucket without
        // one.
        if (b.avg > 0) {
            return true;
        }
    }
    return false;
}

// Stops at the first broken rule, sets errp and returns false; cfg is not changed.
bool throttle_is_valid(ThrottleConfig *cfg, Error **errp)
{
    const LeakyBucket *b = cfg->buckets;
    // A total excludes a read or write value of the same kind, but read and write may be set
    // together. A total of 1000 with a read rate of 500 is refused; read 500 with write 500
    // passes.
    bool bps_flag = b[THROTTLE_BPS_TOTAL].avg &&
                    (b[THROTTLE_BPS_READ].avg || b[THROTTLE_BPS_WRITE].avg);
    bool ops_flag = b[THROTTLE_OPS_TOTAL].avg &&
                    (b[THROTTLE_OPS_READ].avg || b[THROTTLE_OPS_WRITE].avg);
    bool bps_max_flag = b[THROTTLE_BPS_TOTAL].max &&
                        (b[THROTTLE_BPS_READ].max || b[THROTTLE_BPS_WRITE].max);
    bool ops_max_flag = b[THROTTLE_OPS_TOTAL].max &&
                        (b[THROTTLE_OPS_READ].max || b[THROTTLE_OPS_WRITE].max);

    if (bps_flag || ops_flag || bps_max_flag || ops_max_flag) {
        error_setg(errp, "bps/iops/max total values and read/write values cannot be used at the "
                         "same time");
        return false;
    }

    // op_size only changes how many units an operation adds to the operation buckets, so it needs
    // a rate on one of them.
    if (cfg->op_size && !b[THROTTLE_OPS_TOTAL].avg && !b[THROTTLE_OPS_READ].avg &&
        !b[THROTTLE_OPS_WRITE].avg) {
        error_setg(errp, "iops size requires an iops value to be set");
        return false;
    }

    for (int i = 0; i < BUCKETS_COUNT; i++) {
        const LeakyBucket *bkt = &b[i];
        if (bkt->avg > THROTTLE_VALUE_MAX || bkt->max > THROTTLE_VALUE_MAX) {
            error_setg(errp, "bps/iops/max values must be within [0, %lld]", THROTTLE_VALUE_MAX);
            return false;
        }
        if (!bkt->burst_length) {
            error_setg(errp, "the burst length cannot be 0");
            return false;
        }
        if (bkt->burst_length > 1 && !bkt->max) {
            error_setg(errp, "burst length set without burst rate");
            return false;
        }
        // Dividing avoids overflow in max * burst_length, and testing max first avoids a zero
        // divisor. If the limit were 1000 and max 300, the quotient would be 3: length 3 passes
        // and length 4 is refused.
        if (bkt->max && bkt->burst_length > THROTTLE_VALUE_MAX / bkt->max) {
            error_setg(errp, "burst length too high for this burst rate");
            return false;
        }
        if (bkt->max && !bkt->avg) {
            error_setg(errp, "bps_max/iops_max require corresponding bps/iops values");
            return false;
        }
        if (bkt->max && bkt->max < bkt->avg) {
            error_setg(errp, "bps_max/iops_max cannot be lower than bps/iops");
            return false;
        }
    }
    return true;
}

// Copies the configuration without validating it, so callers need throttle_is_valid beforehand.
void throttle_config(ThrottleState *ts, ZUVOClockType clock_type, ThrottleConfig *cfg)
{
    ts->cfg = *cfg;
    // The buckets start empty.
    for (LeakyBucket &b : ts->cfg.buckets) {
        b.level = 0;
        b.burst_level = 0;
    }
    // Leaking starts from now. The clock must be the one the timers use, because
    // throttle_schedule_timer subtracts this value from a reading of theirs.
    ts->previous_leak = zuvo_clock_get_ns(clock_type);
}

void throttle_get_config(ThrottleState *ts, ThrottleConfig *cfg)
{
    *cfg = ts->cfg;
}

// Returns true if the request must wait. Nothing is charged here; that is left to
// throttle_account.
bool throttle_schedule_timer(ThrottleState *ts, ThrottleTimers *tt, ThrottleDirection direction)
{
    assert(direction >= THROTTLE_READ && direction < THROTTLE_MAX);
    assert(throttle_timers_are_initialized(tt));
    ZUVOTimer *timer = tt->timers[direction];
    // The check above is met by a timer for either direction, while this one needs the timer for
    // the requested direction.
    assert(timer);

    int64_t now = zuvo_clock_get_ns(tt->clock_type);
    // The leak has to come before the wait is computed, or the time since the last call would be
    // missing and the wait too long.
    throttle_do_leak(ts, now);
    int64_t wait = throttle_compute_wait_for(ts, direction);
    if (!wait) {
        return false;
    }
    // Already armed: the request waits for that wake-up.
    if (timer_pending(timer)) {
        return true;
    }
    // The timer takes an absolute deadline, hence the same reading of now that the leak used.
    timer_mod(timer, now + wait);
    return true;
}

// Charges the full size whatever the levels are. One large request can push a bucket far over its
// allowance, and the requests after it wait for that to leak.
void throttle_account(ThrottleState *ts, ThrottleDirection direction, uint64_t size)
{
    assert(direction >= THROTTLE_READ && direction < THROTTLE_MAX);

    // An operation larger than op_size counts as several.
    double units = 1.0;
    if (ts->cfg.op_size && size > ts->cfg.op_size) {
        // The count may be fractional: with op_size 4096, a request of 6144 bytes costs 1.5 units,
        // and one of 1024 bytes still costs 1.
        units = (double)size / ts->cfg.op_size;
    }

    for (int i = 0; i < 2; i++) {
        LeakyBucket *bkt = &ts->cfg.buckets[bucket_types_size[direction][i]];
        bkt->level += size;
        if (bkt->burst_length > 1) {
            bkt->burst_level += size;
        }

        bkt = &ts->cfg.buckets[bucket_types_units[direction][i]];
        bkt->level += units;
        if (bkt->burst_length > 1) {
            bkt->burst_level += units;
        }
    }
}

// One schema member group: rate, burst rate and burst length of a bucket.
struct ThrottleLimitsRow {
    BucketType bucket;
    const char *length_name;
    // Pointers to members let one loop serve all the groups. Their order must match the
    // initializers in THROTTLE_LIMITS_ROW.
    bool ThrottleLimits::*has_avg;
    int64_t ThrottleLimits::*avg;
    bool ThrottleLimits::*has_max;
    int64_t ThrottleLimits::*max;
    bool ThrottleLimits::*has_length;
    int64_t ThrottleLimits::*length;
};

// For bps_total, pasting yields has_bps_total, bps_total_max, bps_total_max_length and so on,
// while adjacent string literals join into "bps-total-max-length".
#define THROTTLE_LIMITS_ROW(bucket_, member_, name_)                                       \
    {                                                                                      \
        bucket_, name_ "-max-length", &ThrottleLimits::has_##member_,                      \
            &ThrottleLimits::member_, &ThrottleLimits::has_##member_##_max,                \
            &ThrottleLimits::member_##_max, &ThrottleLimits::has_##member_##_max_length,   \
            &ThrottleLimits::member_##_max_length                                          \
    }

// In the order the burst lengths are checked.
static const ThrottleLimitsRow throttle_limits_rows[] = {
    THROTTLE_LIMITS_ROW(THROTTLE_BPS_TOTAL, bps_total, "bps-total"),
    THROTTLE_LIMITS_ROW(THROTTLE_BPS_READ, bps_read, "bps-read"),
    THROTTLE_LIMITS_ROW(THROTTLE_BPS_WRITE, bps_write, "bps-write"),
    THROTTLE_LIMITS_ROW(THROTTLE_OPS_TOTAL, iops_total, "iops-total"),
    THROTTLE_LIMITS_ROW(THROTTLE_OPS_READ, iops_read, "iops-read"),
    THROTTLE_LIMITS_ROW(THROTTLE_OPS_WRITE, iops_write, "iops-write"),
};

// Members that are not set leave cfg as it was, so it must be initialized beforehand. Failure
// shows only through errp, and by then cfg already holds the new rates.
void throttle_limits_to_config(ThrottleLimits *arg, ThrottleConfig *cfg, Error **errp)
{
    for (const ThrottleLimitsRow &r : throttle_limits_rows) {
        if (arg->*r.has_avg) {
            cfg->buckets[r.bucket].avg = arg->*r.avg;
        }
        if (arg->*r.has_max) {
            cfg->buckets[r.bucket].max = arg->*r.max;
        }
    }
    for (const ThrottleLimitsRow &r : throttle_limits_rows) {
        if (!(arg->*r.has_length)) {
            continue;
        }
        // A signed test: a negative length is left to the validation.
        if (arg->*r.length > UINT_MAX) {
            error_setg(errp, "%s value must be in the range [0, %u]", r.length_name, UINT_MAX);
            return;
        }
        cfg->buckets[r.bucket].burst_length = arg->*r.length;
    }
    if (arg->has_iops_size) {
        cfg->op_size = arg->iops_size;
    }
    (void)throttle_is_valid(cfg, errp);
}

void throttle_config_to_limits(ThrottleConfig *cfg, ThrottleLimits *var)
{
    for (const ThrottleLimitsRow &r : throttle_limits_rows) {
        const LeakyBucket *b = &cfg->buckets[r.bucket];
        var->*r.avg = b->avg;
        var->*r.max = b->max;
        var->*r.length = b->burst_length;
        // Every flag is set, even for zero values, so converting back overwrites each field
        // instead of keeping an old one.
        var->*r.has_avg = true;
        var->*r.has_max = true;
        var->*r.has_length = true;
    }
    var->iops_size = cfg->op_size;
    var->has_iops_size = true;
}

#define MIN_BLOCK_SIZE INT64_C(512)
#define MAX_BLOCK_SIZE (2 * MiB)

bool check_block_size(const char *name, int64_t value, Error **errp)
{
    // 0 means unset.
    if (value == 0) {
        return true;
    }
    // Both bounds are allowed, and the range test keeps negative values from reaching
    // is_power_of_2. 4096 passes, 256 is too small and 1000 is not a power of two.
    if (value < MIN_BLOCK_SIZE || value > MAX_BLOCK_SIZE || !is_power_of_2(value)) {
        error_setg(errp, "parameter %s must be a power of 2 between %lld and %lld", name,
                   (long long)MIN_BLOCK_SIZE, (long long)MAX_BLOCK_SIZE);
        return false;
    }
    return true;
}
