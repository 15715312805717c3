// Deferred calls: a thread batches work (one I/O submission for many
// requests) by postponing calls to the end of its outermost deferral section.
#include "util/osdep.h"
#include "util/defer-call.h"
#include "util/notify.h"
#include "util/thread.h"

namespace {

struct DeferredCall {
    void (*fn)(void *) = nullptr;
    void *opaque = nullptr;
};

struct DeferCallThreadState {
    unsigned nesting_level = 0;
    GArray *deferred_call_array = nullptr;  // of DeferredCall, created on first use
};

constinit thread_local DeferCallThreadState defer_call_thread_state;
constinit thread_local Notifier defer_call_atexit_notifier;

DeferCallThreadState *defer_call_get_thread_state(void) { return &defer_call_thread_state; }

void defer_call_atexit_notifier_cb(Notifier *, void *)
{
    DeferCallThreadState *thread_state = defer_call_get_thread_state();
    g_clear_pointer(&thread_state->deferred_call_array, g_array_unref);
}

} // namespace

void defer_call(void (*fn)(void *), void *opaque)
{
    DeferCallThreadState *thread_state = defer_call_get_thread_state();

    if (thread_state->nesting_level == 0) {
        fn(opaque);
        return;
    }

    GArray *array = thread_state->deferred_call_array;
    if (!array) {
        array = g_array_new(FALSE, FALSE, sizeof(DeferredCall));
        thread_state->deferred_call_array = array;
        defer_call_atexit_notifier.notify = defer_call_atexit_notifier_cb;
        zuvo_thread_atexit_add(&defer_call_atexit_notifier);
    }

    // A linear search: sections hold few distinct calls.
    for (guint i = 0; i < array->len; i++) {
        DeferredCall *call = &g_array_index(array, DeferredCall, i);
        if (call->fn == fn && call->opaque == opaque) {
            return;
        }
    }
    DeferredCall new_call = {.fn = fn, .opaque = opaque};
    g_array_append_val(array, new_call);
}

void defer_call_begin(void)
{
    DeferCallThreadState *thread_state = defer_call_get_thread_state();
    assert(thread_state->nesting_level < 0xffffffffU);
    thread_state->nesting_level++;
}

void defer_call_end(void)
{
    DeferCallThreadState *thread_state = defer_call_get_thread_state();
    assert(thread_state->nesting_level > 0);

    if (--thread_state->nesting_level > 0) {
        return;
    }
    GArray *array = thread_state->deferred_call_array;
    if (!array) {
        return;
    }
    // Calls these make to defer_call run at once: the section has ended.
    for (guint i = 0; i < array->len; i++) {
        DeferredCall call = g_array_index(array, DeferredCall, i);
        call.fn(call.opaque);
    }
    g_array_set_size(array, 0);
}
