// Which monitor's command each coroutine is running: the binding the
// dispatcher makes around every handler call.  Outside coroutines the
// thread's leader coroutine stands for the thread.  The monitor proper
// replaces this file in place.
#include "util/osdep.h"
#include "zapi/zmp-dispatch.h"
#include "util/thread.h"

namespace {
// Statically initialised: bindings may be made from any thread at any time.
constinit ZuvoMutex monitor_lock = {.lock = SRWLOCK_INIT, .initialized = true};
GHashTable *coroutine_mon; // Coroutine * -> Monitor *
} // namespace

Monitor *monitor_set_cur(Coroutine *co, Monitor *mon)
{
    zuvo_mutex_lock(&monitor_lock);
    if (!coroutine_mon) {
        coroutine_mon = g_hash_table_new(NULL, NULL);
    }
    Monitor *old = static_cast<Monitor *>(g_hash_table_lookup(coroutine_mon, co));
    if (mon) {
        g_hash_table_replace(coroutine_mon, co, mon);
    } else {
        g_hash_table_remove(coroutine_mon, co);
    }
    zuvo_mutex_unlock(&monitor_lock);
    return old;
}
