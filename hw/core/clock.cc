// Clock objects and their propagation trees: a child's period is its
// source's period times the source's multiplier over its divider, in
// 128-bit arithmetic, and a change walks only the subtrees it alters.
#include "util/osdep.h"
#include "hw/core/clock.h"
#include "util/module.h"
#include "util/cutils.h"
#include "trace/trace-hw_core.h"

// Links clocks into trees through source and children, and pushes period changes down them.
// Setting a period or a multiplier and divider just stores the values and reports whether they
// changed; the caller then runs clock_propagate to bring the descendants up to date. Connecting a
// source hands the derived period down at once, without callbacks. Callbacks belong to the
// receiving clock and can run both before and after its period is replaced. A clock being
// finalized unlinks its children and itself, so no tree keeps a pointer to it.
Clock *clock_new(Object *parent, const char *name)
{
    Object *obj = object_new(TYPE_CLOCK);
    object_property_add_child(parent, name, obj);
    // The child property holds its own reference, so after this the parent owns the clock and the
    // returned pointer is borrowed.
    object_unref(obj);
    Clock *clk = CLOCK(obj);
    clock_setup_canonical_path(clk);
    return clk;
}

void clock_setup_canonical_path(Clock *clk)
{
    g_free(clk->canonical_path);
    clk->canonical_path = object_get_canonical_path(OBJECT(clk));
}

void clock_set_callback(Clock *clk, ClockCallback *cb, void *opaque, unsigned int events)
{
    // The callback is cleared when the clock is unparented; a clock with no parent would miss that
    // moment.
    assert(OBJECT(clk)->parent);
    clk->callback = cb;
    clk->callback_opaque = opaque;
    clk->callback_events = events;
}

void clock_clear_callback(Clock *clk)
{
    clk->callback = nullptr;
    clk->callback_opaque = nullptr;
    clk->callback_events = 0;
}

bool clock_set(Clock *clk, uint64_t period)
{
    if (clk->period == period) {
        return false;
    }
    trace_clock_set(clk->canonical_path, CLOCK_PERIOD_TO_HZ(clk->period),
                    CLOCK_PERIOD_TO_HZ(period));
    clk->period = period;
    return true;
}

static uint64_t clock_get_child_period(const Clock *clk)
{
    // Truncated to 64 bits, as the product may exceed them.
    unsigned __int128 p = (unsigned __int128)clk->period * clk->multiplier;
    // Period 1000 with multiplier 3 and divider 2 gives 1500; period 10 with 1 over 3 gives 3, the
    // remainder being dropped. The divider is nonzero because it starts at 1 and clock_set_mul_div
    // asserts on 0.
    return (uint64_t)(p / clk->divider);
}

static void clock_call_callback(Clock *clk, ClockEvent event)
{
    if (clk->callback && (clk->callback_events & event)) {
        clk->callback(clk->callback_opaque, event);
    }
}

static void clock_propagate_period(Clock *clk, bool call_callbacks)
{
    uint64_t child_period = clock_get_child_period(clk);
    Clock *child;

    ZLIST_FOREACH(child, &clk->children, sibling)
    {
        // Periods further down derive from this one, so an unchanged child ends the walk here. A
        // child whose own multiplier or divider changed therefore needs its own clock_propagate
        // call.
        if (child->period == child_period) {
            continue;
        }
        if (call_callbacks) {
            // The child still has its old period during this call; in the ClockUpdate call it has
            // the new one, but its own children do not yet.
            clock_call_callback(child, ClockPreUpdate);
        }
        child->period = child_period;
        trace_clock_update(child->canonical_path, clk->canonical_path,
                           CLOCK_PERIOD_TO_HZ(child->period), call_callbacks);
        if (call_callbacks) {
            clock_call_callback(child, ClockUpdate);
        }
        clock_propagate_period(child, call_callbacks);
    }
}

void clock_propagate(Clock *clk)
{
    trace_clock_propagate(clk->canonical_path);
    clock_propagate_period(clk, true);
}

void clock_set_source(Clock *clk, Clock *src)
{
    assert(!clk->source && "!clk->source");
    trace_clock_set_source(clk->canonical_path, src->canonical_path);
    // The ratio used is the source's: period 10 with multiplier 2 over 1 gives 20 here, whatever
    // ratio clk itself has.
    clk->period = clock_get_child_period(src);
    ZLIST_INSERT_HEAD(&src->children, clk, sibling);
    clk->source = src;
    clock_propagate_period(clk, false);
}

bool clock_set_mul_div(Clock *clk, uint32_t multiplier, uint32_t divider)
{
    assert(divider != 0 && "divider != 0");
    if (clk->multiplier == multiplier && clk->divider == divider) {
        return false;
    }
    trace_clock_set_mul_div(clk->canonical_path, clk->multiplier, multiplier, clk->divider,
                            divider);
    clk->multiplier = multiplier;
    clk->divider = divider;
    return true;
}

char *clock_display_freq(Clock *clk)
{
    return freq_to_str(clock_get_hz(clk));
}

static void clock_disconnect(Clock *clk)
{
    // A root clock is on no sibling list; the finalizer calls this without checking.
    if (clk->source == nullptr) {
        return;
    }
    trace_clock_disconnect(clk->canonical_path);
    clk->source = nullptr;
    ZLIST_REMOVE(clk, sibling);
}

static void clock_initfn(Object *obj)
{
    Clock *clk = CLOCK(obj);
    // Object memory starts zeroed, and a divider of 0 would fault in the first division.
    clk->multiplier = 1;
    clk->divider = 1;
    ZLIST_INIT(&clk->children);
}

static void clock_finalizefn(Object *obj)
{
    Clock *clk = CLOCK(obj);
    Clock *child, *next;

    // Children keep their last period and lose their source.
    ZLIST_FOREACH_SAFE(child, &clk->children, sibling, next)
    {
        // This unlinks the child from the list being walked, hence the loop form that fetches next
        // beforehand.
        clock_disconnect(child);
    }
    clock_disconnect(clk);
    g_free(clk->canonical_path);
}

static void clock_unparent(Object *obj)
{
    // References may keep the clock alive after it leaves its parent; later propagation must not
    // call through the old opaque pointer.
    clock_clear_callback(CLOCK(obj));
}

static void clock_class_init(ObjectClass *klass, const void *)
{
    klass->unparent = clock_unparent;
}

static void clock_register_types(void)
{
    static const TypeInfo clock_info = {
        .name = TYPE_CLOCK,
        .parent = TYPE_OBJECT,
        .instance_size = sizeof(Clock),
        .instance_init = clock_initfn,
        .instance_finalize = clock_finalizefn,
        .class_init = clock_class_init,
    };
    type_register_static(&clock_info);
}
type_init(clock_register_types)
