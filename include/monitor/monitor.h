// The monitor as the runtime library sees it: which monitor's command is
// running on this coroutine (bound by the dispatcher around each handler
// call), and output to a human monitor.
#pragma once

#include "util/osdep.h"

typedef struct Monitor Monitor;
typedef struct MonitorHMP MonitorHMP;
typedef struct Error Error;
typedef struct Coroutine Coroutine;

// The monitor whose command the caller is executing (looked up by the
// calling coroutine, or the thread's leader coroutine outside coroutines),
// or null.
Monitor *monitor_cur(void);
// Binds MON to CO (replacing any binding), or removes CO's binding when MON
// is null; returns the monitor bound before.
Monitor *monitor_set_cur(Coroutine *co, Monitor *mon);
// The current monitor when it is a human monitor ("monitor-hmp"), else null.
MonitorHMP *monitor_cur_hmp(void);

int monitor_hmp_vprintf(MonitorHMP *mon, const char *fmt, va_list ap) G_GNUC_PRINTF_CHECK(2, 0);
int monitor_hmp_printf(MonitorHMP *mon, const char *fmt, ...) G_GNUC_PRINTF_CHECK(2, 3);

// With an error: prints "Error: " and its message on MON, frees it, true.
bool hmp_handle_error(MonitorHMP *mon, Error *err);

int monitor_get_fd(Monitor *mon, const char *fdname, Error **errp);
void monitor_fdset_dup_fd_remove(int dup_fd);
