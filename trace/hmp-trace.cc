// Trace events on the human monitor: switching one event (or a pattern) and
// listing events with their state, and completion of event names.
#include "util/osdep.h"

#include "monitor/hmp.h"
#include "trace/control.h"
#include "util/error-report.h"
#include "util/error.h"
#include "zapi/zapi-commands-trace.h"
#include "zapi/zapi-types-trace.h"
#include "zobject/zdict.h"

void hmp_trace_event(MonitorHMP *, const ZDict *zdict)
{
    Error *err = nullptr;
    zmp_trace_event_set_state(zdict_get_str(zdict, "name"), zdict_get_bool(zdict, "option"), true,
                              true, &err);
    if (err) {
        error_report_err(err);
    }
}

void hmp_info_trace_events(MonitorHMP *mon, const ZDict *zdict)
{
    const char *name = zdict_get_try_str(zdict, "name");
    Error *err = nullptr;
    TraceEventInfoList *events = zmp_trace_event_get_state(name ? name : "*", &err);
    if (err) {
        error_report_err(err);
        return;
    }
    for (TraceEventInfoList *elem = events; elem; elem = elem->next) {
        monitor_hmp_printf(mon, "%s : state %u\n", elem->value->name,
                           elem->value->state == TRACE_EVENT_STATE_ENABLED ? 1 : 0);
    }
    zapi_free_TraceEventInfoList(events);
}

namespace
{

void add_event_names(ReadLineState *rs, const char *str)
{
    readline_set_completion_index(rs, int(strlen(str)));
    g_autofree char *pattern = g_strdup_printf("%s*", str);
    TraceEventIter iter;
    trace_event_iter_init_pattern(&iter, pattern);
    while (TraceEvent *ev = trace_event_iter_next(&iter)) {
        readline_add_completion(rs, trace_event_get_name(ev));
    }
}

} // namespace

void info_trace_events_completion(ReadLineState *rs, int nb_args, const char *str)
{
    if (nb_args == 2) {
        add_event_names(rs, str);
    }
}

void trace_event_completion(ReadLineState *rs, int nb_args, const char *str)
{
    if (nb_args == 2) {
        add_event_names(rs, str);
    } else if (nb_args == 3) {
        readline_set_completion_index(rs, int(strlen(str)));
        readline_add_completion_of(rs, str, "on");
        readline_add_completion_of(rs, str, "off");
    }
}
