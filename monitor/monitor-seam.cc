// The runtime library's view of the monitor until the monitor proper is
// built: the dispatcher binds the requesting monitor to the coroutine that
// runs a command, so the current monitor is real; but no human-monitor type
// exists yet, so every bound monitor is a JSON monitor, human-monitor output
// has no destination, and no monitor holds passed descriptors or descriptor
// sets.  The monitor replaces this file in place.
#include "util/osdep.h"
#include "monitor/monitor.h"
#include "util/coroutine.h"
#include "util/error.h"
#include "util/thread.h"

// Which monitor's command each coroutine is running.  Outside coroutines the
// thread's leader coroutine stands for the thread.
namespace {
// Statically initialised: bindings may be made and read from any thread at
// any time, also before start-up constructors have run.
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

Monitor *monitor_cur(void)
{
    Coroutine *self = zuvo_coroutine_self();
    zuvo_mutex_lock(&monitor_lock);
    Monitor *mon = coroutine_mon
                       ? static_cast<Monitor *>(g_hash_table_lookup(coroutine_mon, self))
                       : nullptr;
    zuvo_mutex_unlock(&monitor_lock);
    return mon;
}

MonitorHMP *monitor_cur_hmp(void)
{
    // The human-monitor type ("monitor-hmp") is not registered yet, so the
    // current monitor, if any, is a JSON monitor.
    return nullptr;
}

int monitor_hmp_vprintf(MonitorHMP *mon, const char *fmt, va_list ap)
{
    (void)fmt;
    (void)ap;
    // No human monitor can exist yet, so MON is always null here.
    assert(!mon);
    return -1;
}

int monitor_hmp_printf(MonitorHMP *mon, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int ret = monitor_hmp_vprintf(mon, fmt, ap);
    va_end(ap);
    return ret;
}

bool hmp_handle_error(MonitorHMP *mon, Error *err)
{
    if (!err) {
        return false;
    }
    monitor_hmp_printf(mon, "Error: %s\n", error_get_pretty(err));
    error_free(err);
    return true;
}

int monitor_get_fd(Monitor *mon, const char *fdname, Error **errp)
{
    (void)mon;
    // No monitor has been passed any descriptor.
    error_setg(errp, "File descriptor named '%s' has not been found", fdname);
    return -1;
}

void monitor_fdset_dup_fd_remove(int dup_fd)
{
    // No descriptor sets exist, so no set knows the descriptor.
    (void)dup_fd;
}
