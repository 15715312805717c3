// Management commands "trace-event-get-state" and "trace-event-set-state":
// reading and switching trace events by name or glob pattern.
#include "util/osdep.h"
#include "trace/control.h"
#include "util/error.h"
#include "util/error-report.h"
#include "zapi/zapi-commands-trace.h"

static bool trace_name_is_pattern(const char *name)
{
    return strchr(name, '*') != nullptr;
}

// A plain name must name an event; a pattern may match nothing.
static bool check_event_name(const char *name, Error **errp)
{
    if (!trace_name_is_pattern(name) && !trace_event_name(name)) {
        error_setg(errp, "unknown event \"%s\"", name);
        return false;
    }
    return true;
}

TraceEventInfoList *zmp_trace_event_get_state(const char *name, Error **errp)
{
    TraceEventInfoList *events = nullptr;
    TraceEventIter iter;
    TraceEvent *ev;

    if (!check_event_name(name, errp)) {
        return nullptr;
    }
    trace_event_iter_init_pattern(&iter, name);
    while ((ev = trace_event_iter_next(&iter)) != nullptr) {
        TraceEventInfo *value = g_new0(TraceEventInfo, 1);
        value->name = g_strdup(trace_event_get_name(ev));
        value->state = trace_event_get_state_dynamic(ev) ? TRACE_EVENT_STATE_ENABLED
                                                         : TRACE_EVENT_STATE_DISABLED;
        // prepending gives the reverse of the iteration order
        TraceEventInfoList *node = g_new0(TraceEventInfoList, 1);
        node->value = value;
        node->next = events;
        events = node;
    }
    return events;
}

void zmp_trace_event_set_state(const char *name, bool enable, bool has_ignore_unavailable,
                               bool ignore_unavailable, Error **errp)
{
    TraceEventIter iter;
    TraceEvent *ev;

    if (has_ignore_unavailable && ignore_unavailable) {
        warn_report_once("the 'ignore-unavailable' property is deprecated and has no effect");
    }
    if (!check_event_name(name, errp)) {
        return;
    }
    trace_event_iter_init_pattern(&iter, name);
    while ((ev = trace_event_iter_next(&iter)) != nullptr) {
        trace_event_set_state_dynamic(ev, enable);
    }
}
