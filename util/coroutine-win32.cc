// The coroutine back end on fibers: each coroutine runs on its own fiber
// with a 1 MiB stack; a thread's first use converts it to a fiber, which the
// thread's leader record stands for.
#include "util/osdep.h"
#include "util/coroutine.h"
#include "util/coroutine_int.h"
#include "util/notify.h"
#include "util/thread.h"
#include "compat/win32/win32.h"

namespace {

struct CoroutineWin32 {
    Coroutine base = {};
    void *fiber = nullptr;
    CoroutineAction action = COROUTINE_YIELD;
};

static_assert(std::is_standard_layout_v<CoroutineWin32>);

constexpr size_t COROUTINE_STACK_SIZE = 0x100000;

thread_local CoroutineWin32 leader;
thread_local Coroutine *current;
// Set when this file converted the thread, which it then undoes at exit.
thread_local bool leader_converted;
thread_local Notifier leader_cleanup_notifier;

CoroutineWin32 *to_win32(Coroutine *co)
{
    return container_of(co, CoroutineWin32, base);
}

// Runs entry after entry: a pooled coroutine is reused by entering it again.
void coroutine_trampoline(void *co_)
{
    Coroutine *co = static_cast<Coroutine *>(co_);
    for (;;) {
        co->entry(co->entry_arg);
        zuvo_coroutine_switch(co, co->caller, COROUTINE_TERMINATE);
    }
}

// Thread exit: the thread's own fiber record would outlive the thread.  A
// thread normally ends on its own fiber (a coroutine always switches back to
// its caller), where converting back is possible; one that ends from inside
// a coroutine keeps everything as it is.
void leader_cleanup(Notifier *, void *)
{
    if (current != &leader.base) {
        return;
    }
    if (leader_converted) {
        ConvertFiberToThread();
        leader_converted = false;
    }
    leader.fiber = nullptr;
    current = nullptr;
}

} // namespace

CoroutineAction zuvo_coroutine_switch(Coroutine *from_, Coroutine *to_, CoroutineAction action)
{
    CoroutineWin32 *from = to_win32(from_);
    CoroutineWin32 *to = to_win32(to_);

    current = to_;
    to->action = action;
    SwitchToFiber(to->fiber);
    return from->action;
}

Coroutine *zuvo_coroutine_new(void)
{
    CoroutineWin32 *co = g_new0(CoroutineWin32, 1);
    *co = CoroutineWin32{};
    co->fiber = CreateFiber(COROUTINE_STACK_SIZE, coroutine_trampoline, &co->base);
    if (!co->fiber) {
        fprintf(stderr, "zuvo_coroutine_new: cannot create a fiber\n");
        abort();
    }
    return &co->base;
}

void zuvo_coroutine_delete(Coroutine *co_)
{
    CoroutineWin32 *co = to_win32(co_);
    DeleteFiber(co->fiber);
    g_free(co);
}

Coroutine *zuvo_coroutine_self(void)
{
    if (!current) {
        current = &leader.base;
        leader.fiber = ConvertThreadToFiber(nullptr);
        leader_converted = leader.fiber != nullptr;
        if (!leader.fiber) {
            // Somebody converted this thread already.
            leader.fiber = GetCurrentFiber();
        }
        if (!leader_cleanup_notifier.notify) {
            leader_cleanup_notifier.notify = leader_cleanup;
            zuvo_thread_atexit_add(&leader_cleanup_notifier);
        }
    }
    return current;
}

bool zuvo_in_coroutine(void)
{
    return current && current->caller;
}
