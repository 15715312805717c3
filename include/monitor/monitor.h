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

// Takes the named descriptor out of MON's store: the caller owns it.
int monitor_get_fd(Monitor *mon, const char *fdname, Error **errp);
// A descriptor number, or (text not starting with a digit) a named one.
int monitor_fd_param(Monitor *mon, const char *fdname, Error **errp);
typedef struct AddfdInfo AddfdInfo;
AddfdInfo *monitor_fdset_add_fd(int fd, bool has_fdset_id, int64_t fdset_id, const char *opaque,
                                Error **errp);
int monitor_fdset_dup_fd_add(int64_t fdset_id, int flags, Error **errp);

// Output: every "\n" leaves as "\r\n" and flushes what is buffered.
typedef struct MonitorOptions MonitorOptions;
typedef struct ZuvoOpts ZuvoOpts;
int monitor_puts(Monitor *mon, const char *str);
void monitor_flush(Monitor *mon);
void monitor_flush_locked(Monitor *mon);

// Input stops while any suspension is outstanding.
void monitor_suspend(Monitor *mon);
void monitor_resume(Monitor *mon);

// Creation: MODE "control" makes a JSON monitor, "readline" a human one.
int monitor_new(MonitorOptions *opts, bool allow_hmp, Error **errp);
int monitor_new_opts(ZuvoOpts *opts, Error **errp);
[[nodiscard]] bool monitor_new_zmp(const char *id, const char *chardev, bool pretty, Error **errp);
// "compat_monitor0", "compat_monitor1", ... in call order.
char *monitor_compat_id(void);

// Start-up creates the JSON dispatcher; cleanup ends it and every monitor.
// An in-band command that will wait long (for a slow peer) calls
// monitor_zmp_release_dispatcher from its coroutine: a new dispatcher then
// serves the other JSON monitors while the caller's own monitor waits for
// the reply.  Outside the dispatcher it does nothing.
void monitor_zmp_release_dispatcher(void);
void monitor_init_globals(void);
void monitor_cleanup(void);
void monitor_fdset_dup_fd_remove(int dup_fd);
