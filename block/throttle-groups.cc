// Throttle groups: members (backends with I/O limits and "throttle" filter
// nodes) share one set of leaky buckets.  When requests must wait, the
// group hands the right to proceed round-robin among the members with
// queued requests, per direction, with at most one armed timer per group
// and direction.  The bucket arithmetic is the throttling core's.
#include "util/osdep.h"
#include "block/throttle-groups.h"
#include "accel/dummy-cpus.h"
#include "system/bzl.h"
#include "util/aio.h"
#include "util/atomic.h"
#include "util/error.h"
#include "util/lockable.h"
#include "util/module.h"
#include "zapi/visitor.h"
#include "zapi/zapi-visit-block-core.h"
#include "zom/object.h"
#include "zom/object_interfaces.h"

// One set of limits and the members that share it. A member's throttle_state points at the ts
// inside this struct, and group_of gets from there back to the group, so ts has to stay embedded.
// The group lives as long as a member or the object tree holds a reference.
typedef struct ThrottleGroup {
    Object parent_obj = {};
    bool is_initialized = false;
    char *name = nullptr;
    // Guards the fields below and the members' pending counts and queues.
    ZuvoMutex lock = {};
    ThrottleState ts = {};
    ZLIST_HEAD(, ThrottleGroupMember) head = {};
    // The member that last had the turn in each direction; the round-robin search starts behind
    // it. An entry is null exactly while the group has no members.
    ThrottleGroupMember *tokens[THROTTLE_MAX] = {};
    // True while some member's timer is armed for the direction or a restart that will clear the
    // flag is on its way. Until then, requests wait without the buckets being asked.
    bool any_timer_armed[THROTTLE_MAX] = {};
    ZUVOClockType clock_type = ZUVO_CLOCK_REALTIME;
    // Linked into throttle_groups only while is_initialized is true.
    ZTAILQ_ENTRY(ThrottleGroup) list = {};
} ThrottleGroup;

DECLARE_INSTANCE_CHECKER(ThrottleGroup, THROTTLE_GROUP, TYPE_THROTTLE_GROUP)

// The completed groups; main thread.
static ZTAILQ_HEAD(, ThrottleGroup) throttle_groups = ZTAILQ_HEAD_INITIALIZER(throttle_groups);

static ThrottleGroup *group_of(ThrottleState *ts)
{
    return container_of(ts, ThrottleGroup, ts);
}

static ThrottleGroup *throttle_group_by_name(const char *name)
{
    ThrottleGroup *tg;
    ZTAILQ_FOREACH(tg, &throttle_groups, list) {
        if (!g_strcmp0(name, tg->name)) {
            return tg;
        }
    }
    return nullptr;
}

bool throttle_group_exists(const char *name)
{
    assert(zuvo_in_main_thread());
    return throttle_group_by_name(name) != nullptr;
}

static void throttle_group_obj_complete(UserCreatable *obj, Error **errp);

// A reference on the group NAME, made and completed when missing.
static ThrottleState *throttle_group_incref(const char *name)
{
    // An existing group gains a reference. For a new one, the reference from object_new passes to
    // the caller, so such a group disappears with its last member. Completing it cannot fail on a
    // duplicate name because the lookup has just missed.
    ThrottleGroup *tg = throttle_group_by_name(name);
    if (tg) {
        object_ref(OBJECT(tg));
    } else {
        tg = THROTTLE_GROUP(object_new(TYPE_THROTTLE_GROUP));
        tg->name = g_strdup(name);
        throttle_group_obj_complete(USER_CREATABLE(tg), &error_abort);
    }
    return &tg->ts;
}

// Dropping the last reference finalizes the group, which takes it off the list and destroys its
// lock.
static void throttle_group_unref(ThrottleState *ts)
{
    object_unref(OBJECT(group_of(ts)));
}

const char *throttle_group_get_name(ThrottleGroupMember *tgm)
{
    return group_of(tgm->throttle_state)->name;
}

// ---- Turns ----

// The member after TGM in the group's list, the first after the last.
static ThrottleGroupMember *throttle_group_next_tgm(ThrottleGroupMember *tgm)
{
    // A lone member is its own successor. throttle_group_unregister_tgm recognizes the last member
    // by that.
    ThrottleGroup *tg = group_of(tgm->throttle_state);
    ThrottleGroupMember *next = ZLIST_NEXT(tgm, round_robin);
    return next ? next : ZLIST_FIRST(&tg->head);
}

static bool tgm_has_pending_reqs(ThrottleGroupMember *tgm, ThrottleDirection direction)
{
    return tgm->pending_reqs[direction];
}

// Whose turn it is after TGM: TGM itself when it is drained, else the
// first member from the token on with pending requests, else TGM.
static ThrottleGroupMember *next_throttle_token(ThrottleGroupMember *tgm,
                                                ThrottleDirection direction)
{
    ThrottleGroup *tg = group_of(tgm->throttle_state);
    // A member being drained has to get its requests finished, so it does not queue up behind the
    // others for a turn.
    if (tgm_has_pending_reqs(tgm, direction) && zatomic_read(&tgm->io_limits_disabled)) {
        return tgm;
    }
    ThrottleGroupMember *start = tg->tokens[direction];
    ThrottleGroupMember *token = start;
    // The search starts behind the token holder and looks at the holder last. With members A, B
    // and C, the token at A and requests queued at A and C, B is passed over and C gets the turn;
    // A's comes on a later round.
    do {
        token = throttle_group_next_tgm(token);
    } while (token != start && !tgm_has_pending_reqs(token, direction));
    // Nobody has a request queued. The turn falls to tgm, whose request may just be arriving and
    // not be counted yet.
    if (token == start && !tgm_has_pending_reqs(token, direction)) {
        token = tgm;
    }
    assert(token == tgm || tgm_has_pending_reqs(token, direction));
    return token;
}

// Whether TGM's next request must wait; arms its timer when so.
static bool throttle_group_schedule_timer(ThrottleGroupMember *tgm, ThrottleDirection direction)
{
    ThrottleState *ts = tgm->throttle_state;
    ThrottleGroup *tg = group_of(ts);
    // Tested before the armed flag, so a drained member is not held up by another member's timer.
    if (zatomic_read(&tgm->io_limits_disabled)) {
        return false;
    }
    // The request waits although its own timer is not armed: when the armed one fires, the turn is
    // passed on from there.
    if (tg->any_timer_armed[direction]) {
        return true;
    }
    bool must_wait = throttle_schedule_timer(ts, &tgm->throttle_timers, direction);
    if (must_wait) {
        // Token and flag change together with the arming, under the group lock, which keeps it to
        // one armed timer per direction.
        tg->tokens[direction] = tgm;
        tg->any_timer_armed[direction] = true;
    }
    return must_wait;
}

// Passes the turn on once a request has been accounted, or when a restart or a detach leaves a
// direction without one. The caller holds the group lock. It ends with nothing to do, with a timer
// armed for later, with a request of tgm woken, or with a timer set to fire at once.
static void coroutine_fn schedule_next_request(ThrottleGroupMember *tgm,
                                               ThrottleDirection direction)
{
    ThrottleGroup *tg = group_of(tgm->throttle_state);
    ThrottleGroupMember *token = next_throttle_token(tgm, direction);
    if (!tgm_has_pending_reqs(token, direction)) {
        return;
    }
    if (throttle_group_schedule_timer(token, direction)) {
        return;
    }
    // The current member goes first when it has a request waiting.
    if (token == tgm && zuvo_in_coroutine() &&
        !zuvo_co_queue_empty(&tgm->throttled_reqs[direction])) {
        // Waking directly is possible when the turn is tgm's own and this runs in a coroutine. No
        // timer is armed then; the woken request schedules the next one itself.
        zuvo_co_queue_next(&tgm->throttled_reqs[direction]);
        tg->tokens[direction] = tgm;
        return;
    }
    int64_t now = zuvo_clock_get_ns(tg->clock_type);
    // The token's member may run in another thread, so its queue is not touched from here. A timer
    // set to the current time makes its own context do the restart.
    timer_mod(token->throttle_timers.timers[direction], now);
    tg->any_timer_armed[direction] = true;
    tg->tokens[direction] = token;
}

// A request passes through here before its I/O and returns once it may proceed, with its bytes
// accounted. The turn is then passed on, so each request that leaves sets the next one going.
void coroutine_fn throttle_group_co_io_limits_intercept(ThrottleGroupMember *tgm, int64_t bytes,
                                                        ThrottleDirection direction)
{
    assert(bytes >= 0);
    assert(direction < THROTTLE_MAX);
    ThrottleState *ts = tgm->throttle_state;
    ThrottleGroup *tg = group_of(ts);
    // Lets the wait below release the group lock while the request is queued and take it again on
    // waking, so the other members can go on meanwhile.
    ZuvoLockable lock = zuvo_make_lockable(&tg->lock);

    zuvo_mutex_lock(&tg->lock);
    ThrottleGroupMember *token = next_throttle_token(tgm, direction);
    bool must_wait = throttle_group_schedule_timer(token, direction);
    // A member with queued requests keeps their order.
    if (must_wait || tgm->pending_reqs[direction]) {
        // The count covers the time from before the wait until the request runs again. A request
        // that has been woken but has not resumed still counts, so a new arrival lines up behind
        // it.
        tgm->pending_reqs[direction]++;
        zuvo_co_queue_wait_impl(&tgm->throttled_reqs[direction], &lock, (CoQueueWaitFlags)0);
        tgm->pending_reqs[direction]--;
    }
    // Accounting comes first, so that the waiting time worked out for the next request includes
    // these bytes.
    throttle_account(ts, direction, bytes);
    schedule_next_request(tgm, direction);
    zuvo_mutex_unlock(&tg->lock);
}

// ---- Restarts ----

typedef struct RestartData {
    ThrottleGroupMember *tgm;
    ThrottleDirection direction;
    // Whether this restart is the one that has to clear any_timer_armed for its direction.
    bool reset_timer_armed;
} RestartData;

// Runs in the member's context after a timer has fired or a restart was asked for. It wakes one
// queued request or, with none queued, looks for another member to go next.
static void coroutine_fn throttle_group_restart_queue_entry(void *opaque)
{
    RestartData *data = static_cast<RestartData *>(opaque);
    ThrottleGroupMember *tgm = data->tgm;
    ThrottleGroup *tg = group_of(tgm->throttle_state);
    ThrottleDirection direction = data->direction;

    zuvo_mutex_lock(&tg->lock);
    if (data->reset_timer_armed) {
        tg->any_timer_armed[direction] = false;
    }
    // A woken request passes the turn on at the end of throttle_group_co_io_limits_intercept. With
    // an empty queue nobody would do so, and the other members could be left waiting.
    if (!zuvo_co_queue_next(&tgm->throttled_reqs[direction])) {
        schedule_next_request(tgm, direction);
    }
    zuvo_mutex_unlock(&tg->lock);

    g_free(data);
    // The count falls only after the last use of the member: once it is zero,
    // throttle_group_unregister_tgm may go ahead. The kick makes that waiter look at the count
    // again.
    zatomic_dec(&tgm->restart_pending);
    aio_wait_kick();
}

static void throttle_group_restart_queue(ThrottleGroupMember *tgm, ThrottleDirection direction,
                                         bool reset)
{
    // A reset restart comes from the member's expired or deleted timer.
    // Its timer may be armed again by then: a request of another member,
    // in another thread, arms a drained member's timer to fire at once.
    RestartData *rd = g_new0(RestartData, 1);
    rd->tgm = tgm;
    rd->direction = direction;
    rd->reset_timer_armed = reset;
    // Counted before the coroutine is entered, so an unregistration cannot miss a restart that has
    // not run yet.
    zatomic_inc(&tgm->restart_pending);
    Coroutine *co = zuvo_coroutine_create(throttle_group_restart_queue_entry, rd);
    aio_co_enter(tgm->aio_context, co);
}

// The member's timers fire in its own context's thread: looking at them
// and deleting them happens there too.
static void throttle_group_restart_tgm_here(ThrottleGroupMember *tgm)
{
    ThrottleGroup *tg = group_of(tgm->throttle_state);
    for (int i = 0; i < THROTTLE_MAX; i++) {
        ThrottleDirection dir = (ThrottleDirection)i;
        ZUVOTimer *t = tgm->throttle_timers.timers[dir];
        bool reset;
        zuvo_mutex_lock(&tg->lock);
        if (timer_pending(t)) {
            // Its turn comes now instead of at the timer.
            timer_del(t);
            reset = true;
        } else if (!tg->any_timer_armed[dir]) {
            // No timer is armed in the group, so this restart claims the flag itself and keeps
            // other members from arming one until its coroutine has run and cleared it. If the
            // flag is already held for another member's timer, it is left alone and reset stays
            // false.
            tg->any_timer_armed[dir] = true;
            reset = true;
        } else {
            reset = false;
        }
        // The lock is released first because the restart coroutine takes it itself and may be
        // entered right away.
        zuvo_mutex_unlock(&tg->lock);
        throttle_group_restart_queue(tgm, dir, reset);
    }
}

static void throttle_group_restart_tgm_bh(void *opaque)
{
    throttle_group_restart_tgm_here(static_cast<ThrottleGroupMember *>(opaque));
}

// Does nothing for a member that is in no group. From another thread, the work is sent to the
// member's home thread and waited for.
void throttle_group_restart_tgm(ThrottleGroupMember *tgm)
{
    if (!tgm->throttle_state) {
        return;
    }
    AioContext *ctx = tgm->aio_context;
    if (ctx && !in_aio_context_home_thread(ctx)) {
        aio_wait_bh_oneshot(ctx, throttle_group_restart_tgm_bh, tgm);
    } else {
        throttle_group_restart_tgm_here(tgm);
    }
}

static void timer_cb(ThrottleGroupMember *tgm, ThrottleDirection direction)
{
    throttle_group_restart_queue(tgm, direction, true);
}

static void read_timer_cb(void *opaque)
{
    timer_cb(static_cast<ThrottleGroupMember *>(opaque), THROTTLE_READ);
}

static void write_timer_cb(void *opaque)
{
    timer_cb(static_cast<ThrottleGroupMember *>(opaque), THROTTLE_WRITE);
}

// ---- Configuration ----

void throttle_group_config(ThrottleGroupMember *tgm, ThrottleConfig *cfg)
{
    ThrottleState *ts = tgm->throttle_state;
    ThrottleGroup *tg = group_of(ts);
    zuvo_mutex_lock(&tg->lock);
    throttle_config(ts, tg->clock_type, cfg);
    zuvo_mutex_unlock(&tg->lock);
    // Follows after the unlock because the restart takes the group lock. Requests waiting under
    // the old limits are then judged by the new ones instead of sitting out the old timer.
    throttle_group_restart_tgm(tgm);
}

void throttle_group_get_config(ThrottleGroupMember *tgm, ThrottleConfig *cfg)
{
    ThrottleState *ts = tgm->throttle_state;
    ThrottleGroup *tg = group_of(ts);
    zuvo_mutex_lock(&tg->lock);
    throttle_get_config(ts, cfg);
    zuvo_mutex_unlock(&tg->lock);
}

// ---- Membership ----

void throttle_group_register_tgm(ThrottleGroupMember *tgm, const char *groupname, AioContext *ctx)
{
    ThrottleState *ts = throttle_group_incref(groupname);
    ThrottleGroup *tg = group_of(ts);

    tgm->aio_context = ctx;
    zatomic_set(&tgm->restart_pending, 0);

    zuvo_mutex_lock(&tg->lock);
    for (int i = 0; i < THROTTLE_MAX; i++) {
        // The first member receives the token in both directions, since the search in
        // next_throttle_token needs a member to start from.
        if (!tg->tokens[i]) {
            tg->tokens[i] = tgm;
        }
        zuvo_co_queue_init(&tgm->throttled_reqs[i]);
        tgm->pending_reqs[i] = 0;
    }
    ZLIST_INSERT_HEAD(&tg->head, tgm, round_robin);
    throttle_timers_init(&tgm->throttle_timers, tgm->aio_context, tg->clock_type, read_timer_cb,
                         write_timer_cb, tgm);
    // Other members' threads reach this one through the list: under the lock.
    tgm->throttle_state = ts;
    zuvo_mutex_unlock(&tg->lock);
}

// The caller must have finished the member's requests beforehand; the assertions below insist on
// it. Calling this again after the member has left does nothing.
void throttle_group_unregister_tgm(ThrottleGroupMember *tgm)
{
    ThrottleState *ts = tgm->throttle_state;
    if (!ts) {
        return;
    }
    ThrottleGroup *tg = group_of(ts);

    // Restart coroutines still use the member.
    AIO_WAIT_WHILE(tgm->aio_context, zatomic_read(&tgm->restart_pending) > 0);

    zuvo_mutex_lock(&tg->lock);
    for (int i = 0; i < THROTTLE_MAX; i++) {
        assert(tgm->pending_reqs[i] == 0);
        assert(zuvo_co_queue_empty(&tgm->throttled_reqs[i]));
        assert(!timer_pending(tgm->throttle_timers.timers[i]));
        if (tg->tokens[i] == tgm) {
            // The token moves on before the member leaves the list, as its successor is found
            // through its list link. For the last member the successor is itself, and the token
            // becomes null.
            ThrottleGroupMember *next = throttle_group_next_tgm(tgm);
            tg->tokens[i] = next == tgm ? nullptr : next;
        }
    }
    ZLIST_REMOVE(tgm, round_robin);
    throttle_timers_destroy(&tgm->throttle_timers);
    zuvo_mutex_unlock(&tg->lock);

    // Done after the unlock, because this may be the last reference and finalizing the group
    // destroys the lock.
    throttle_group_unref(&tg->ts);
    tgm->throttle_state = nullptr;
}

// Counterpart of throttle_group_detach_aio_context: the timers have to move to the new context,
// since it is there that they fire and restart the queues.
void throttle_group_attach_aio_context(ThrottleGroupMember *tgm, AioContext *new_context)
{
    ThrottleTimers *tt = &tgm->throttle_timers;
    throttle_timers_attach_aio_context(tt, new_context);
    tgm->aio_context = new_context;
}

void throttle_group_detach_aio_context(ThrottleGroupMember *tgm)
{
    ThrottleGroup *tg = group_of(tgm->throttle_state);
    ThrottleTimers *tt = &tgm->throttle_timers;

    // Requests run in the member's context: they must be gone.
    for (int i = 0; i < THROTTLE_MAX; i++) {
        assert(tgm->pending_reqs[i] == 0);
        assert(zuvo_co_queue_empty(&tgm->throttled_reqs[i]));
    }
    zuvo_mutex_lock(&tg->lock);
    for (int i = 0; i < THROTTLE_MAX; i++) {
        if (timer_pending(tt->timers[i])) {
            // Another member takes the turn over.
            tg->any_timer_armed[i] = false;
            // The flag is cleared first, or throttle_group_schedule_timer would just report that a
            // timer is armed. This member has no requests left, so the turn goes to another member
            // that has some, or the direction falls idle.
            schedule_next_request(tgm, (ThrottleDirection)i);
        }
    }
    zuvo_mutex_unlock(&tg->lock);
    throttle_timers_detach_aio_context(tt);
    tgm->aio_context = nullptr;
}

// ---- The group object ----

typedef enum {
    AVG = 0,
    MAX = 1,
    BURST_LENGTH = 2,
    IOPS_SIZE = 3,
} ThrottleParamCategory;

// Ties a property name to one field of one bucket: "x-bps-read-max" is the max field of the
// THROTTLE_BPS_READ bucket. For IOPS_SIZE the type is not looked at, as the value belongs to the
// whole configuration.
typedef struct ThrottleParamInfo {
    const char *name;
    BucketType type;
    ThrottleParamCategory category;
} ThrottleParamInfo;

// Must have static storage: throttle_group_obj_class_init registers the address of each entry as
// the property's opaque pointer.
static const ThrottleParamInfo properties[] = {
    {"x-iops-total", THROTTLE_OPS_TOTAL, AVG},
    {"x-iops-total-max", THROTTLE_OPS_TOTAL, MAX},
    {"x-iops-total-max-length", THROTTLE_OPS_TOTAL, BURST_LENGTH},
    {"x-iops-read", THROTTLE_OPS_READ, AVG},
    {"x-iops-read-max", THROTTLE_OPS_READ, MAX},
    {"x-iops-read-max-length", THROTTLE_OPS_READ, BURST_LENGTH},
    {"x-iops-write", THROTTLE_OPS_WRITE, AVG},
    {"x-iops-write-max", THROTTLE_OPS_WRITE, MAX},
    {"x-iops-write-max-length", THROTTLE_OPS_WRITE, BURST_LENGTH},
    {"x-bps-total", THROTTLE_BPS_TOTAL, AVG},
    {"x-bps-total-max", THROTTLE_BPS_TOTAL, MAX},
    {"x-bps-total-max-length", THROTTLE_BPS_TOTAL, BURST_LENGTH},
    {"x-bps-read", THROTTLE_BPS_READ, AVG},
    {"x-bps-read-max", THROTTLE_BPS_READ, MAX},
    {"x-bps-read-max-length", THROTTLE_BPS_READ, BURST_LENGTH},
    {"x-bps-write", THROTTLE_BPS_WRITE, AVG},
    {"x-bps-write-max", THROTTLE_BPS_WRITE, MAX},
    {"x-bps-write-max-length", THROTTLE_BPS_WRITE, BURST_LENGTH},
    {"x-iops-size", (BucketType)0, IOPS_SIZE},
};

static void throttle_group_obj_init(Object *obj)
{
    ThrottleGroup *tg = THROTTLE_GROUP(obj);
    // The members' timers are created with the same clock, so it is fixed here, before any member
    // can register.
    tg->clock_type = ztest_allowed ? ZUVO_CLOCK_VIRTUAL : ZUVO_CLOCK_REALTIME;
    tg->is_initialized = false;
    zuvo_mutex_init(&tg->lock);
    throttle_init(&tg->ts);
    ZLIST_INIT(&tg->head);
}

// Puts the group into use: names it, checks its limits and adds it to the list. On an error it
// stays off the list with is_initialized false, and finalizing then does not try to remove it.
static void throttle_group_obj_complete(UserCreatable *obj, Error **errp)
{
    ThrottleGroup *tg = THROTTLE_GROUP(obj);
    assert(zuvo_in_main_thread());

    // A group made through the object tree is named by its id there.
    if (!tg->name && OBJECT(obj)->parent) {
        tg->name = g_strdup(object_get_canonical_path_component(OBJECT(obj)));
    }
    assert(tg->name);
    if (throttle_group_exists(tg->name)) {
        error_setg(errp, "A group with this name already exists");
        return;
    }
    ThrottleConfig cfg;
    // The properties were stored one at a time, so only now, with all of them in place, can the
    // limits be checked against each other.
    throttle_get_config(&tg->ts, &cfg);
    if (!throttle_is_valid(&cfg, errp)) {
        return;
    }
    throttle_config(&tg->ts, tg->clock_type, &cfg);
    ZTAILQ_INSERT_TAIL(&throttle_groups, tg, list);
    tg->is_initialized = true;
}

static void throttle_group_obj_finalize(Object *obj)
{
    ThrottleGroup *tg = THROTTLE_GROUP(obj);
    if (tg->is_initialized) {
        ZTAILQ_REMOVE(&throttle_groups, tg, list);
    }
    zuvo_mutex_destroy(&tg->lock);
    g_free(tg->name);
    tg->name = nullptr;
}

static void throttle_group_set(Object *obj, Visitor *v, const char *name, void *opaque,
                               Error **errp)
{
    ThrottleGroup *tg = THROTTLE_GROUP(obj);
    const ThrottleParamInfo *info = static_cast<const ThrottleParamInfo *>(opaque);
    ThrottleConfig *cfg = &tg->ts.cfg;
    int64_t value;

    // The values below go straight into ts.cfg without the lock. That holds only while the group
    // is off the list and no member can have found it.
    if (tg->is_initialized) {
        error_setg(errp, "Property cannot be set after initialization");
        return;
    }
    if (!visit_type_int64(v, name, &value, errp)) {
        return;
    }
    if (value < 0) {
        error_setg(errp, "Property values cannot be negative");
        return;
    }
    switch (info->category) {
    case AVG:
        cfg->buckets[info->type].avg = value;
        break;
    case MAX:
        cfg->buckets[info->type].max = value;
        break;
    case BURST_LENGTH:
        // With a 32-bit unsigned int the largest accepted value is 4294967295; 4294967296 is
        // refused with an error.
        if (value > UINT_MAX) {
            // The message reads as it always did, blank missing.
            error_setg(errp, "%s value must be in therange [0, %u]", info->name, UINT_MAX);
            return;
        }
        cfg->buckets[info->type].burst_length = value;
        break;
    case IOPS_SIZE:
        cfg->op_size = value;
        break;
    }
}

static void throttle_group_get(Object *obj, Visitor *v, const char *name, void *opaque,
                               Error **errp)
{
    ThrottleGroup *tg = THROTTLE_GROUP(obj);
    const ThrottleParamInfo *info = static_cast<const ThrottleParamInfo *>(opaque);
    ThrottleConfig cfg;
    int64_t value = 0;

    throttle_get_config(&tg->ts, &cfg);
    switch (info->category) {
    case AVG:
        value = cfg.buckets[info->type].avg;
        break;
    case MAX:
        value = cfg.buckets[info->type].max;
        break;
    case BURST_LENGTH:
        value = cfg.buckets[info->type].burst_length;
        break;
    case IOPS_SIZE:
        value = cfg.op_size;
        break;
    }
    visit_type_int64(v, name, &value, errp);
}

// Unlike the single properties, this also works on a group in use, hence the lock. The given
// limits are laid over a copy of the current configuration, and the group takes the copy over only
// if the conversion raised no error.
static void throttle_group_set_limits(Object *obj, Visitor *v, const char *name, void *,
                                      Error **errp)
{
    ThrottleGroup *tg = THROTTLE_GROUP(obj);
    ThrottleLimits *argp = nullptr;
    Error *local_err = nullptr;

    if (!visit_type_ThrottleLimits(v, name, &argp, errp)) {
        return;
    }
    zuvo_mutex_lock(&tg->lock);
    ThrottleConfig cfg;
    throttle_get_config(&tg->ts, &cfg);
    throttle_limits_to_config(argp, &cfg, &local_err);
    if (!local_err) {
        throttle_config(&tg->ts, tg->clock_type, &cfg);
    }
    zuvo_mutex_unlock(&tg->lock);
    zapi_free_ThrottleLimits(argp);
    error_propagate(errp, local_err);
}

static void throttle_group_get_limits(Object *obj, Visitor *v, const char *name, void *,
                                      Error **errp)
{
    ThrottleGroup *tg = THROTTLE_GROUP(obj);
    ThrottleConfig cfg;
    ThrottleLimits arg = {};
    // The visitor wants a pointer to a pointer; it gets one to the struct on the stack, so nothing
    // has to be freed afterwards. The lock covers only the copying of the configuration.
    ThrottleLimits *argp = &arg;

    zuvo_mutex_lock(&tg->lock);
    throttle_get_config(&tg->ts, &cfg);
    zuvo_mutex_unlock(&tg->lock);
    throttle_config_to_limits(&cfg, argp);
    visit_type_ThrottleLimits(v, name, &argp, errp);
}

static bool throttle_group_prepare_delete(UserCreatable *uc, Error **errp)
{
    ThrottleGroup *tg = THROTTLE_GROUP(uc);
    // The object tree holds one reference and each member another. With a single member the count
    // is 2, and the deletion is refused.
    if (OBJECT(uc)->ref >= 2) {
        g_autofree char *id = g_strdup(object_get_canonical_path_component(OBJECT(uc)));
        error_setg(errp, "Cannot delete throttle group '%s' with active references",
                   id ? id : tg->name);
        return false;
    }
    return true;
}

static void throttle_group_obj_class_init(ObjectClass *klass, const void *)
{
    UserCreatableClass *ucc = USER_CREATABLE_CLASS(klass);
    ucc->complete = throttle_group_obj_complete;
    ucc->prepare_delete = throttle_group_prepare_delete;
    // p has to be a reference: the address passed on is then that of the table entry and not of a
    // loop copy.
    for (const ThrottleParamInfo &p : properties) {
        object_class_property_add(klass, p.name, "int64", nullptr, throttle_group_get,
                                  throttle_group_set, nullptr, (void *)&p);
    }
    object_class_property_add(klass, "limits", "ThrottleLimits", nullptr,
                              throttle_group_get_limits, throttle_group_set_limits, nullptr,
                              nullptr);
}

static void throttle_groups_init(void)
{
    // The interface is what gets the complete and prepare_delete hooks called for objects made by
    // the user; the empty entry ends the list.
    static const InterfaceInfo interfaces[] = {{TYPE_USER_CREATABLE}, {}};
    static const TypeInfo throttle_group_info = {
        .name = TYPE_THROTTLE_GROUP,
        .parent = TYPE_OBJECT,
        .instance_size = sizeof(ThrottleGroup),
        .instance_init = throttle_group_obj_init,
        .instance_finalize = throttle_group_obj_finalize,
        .class_init = throttle_group_obj_class_init,
        .interfaces = interfaces,
    };
    type_register_static(&throttle_group_info);
}

type_init(throttle_groups_init)
