// The human monitor's side of the monitor until it is built: no
// human-monitor type exists yet, so every bound monitor is a JSON monitor
// and human-monitor output has no destination.  The human monitor replaces
// this file in place.
#include "util/osdep.h"
#include "monitor/monitor.h"
#include "util/error.h"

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
