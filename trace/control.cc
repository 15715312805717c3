// The trace-event registry: groups registered at start-up, iteration by
// group or glob pattern, switching events while keeping the enabled count,
// the pattern language of the options, and the events file.
#include "util/osdep.h"
#include "trace/control.h"
#include "util/atomic.h"
#include "util/error.h"
#include "util/error-report.h"
#include "util/log.h"
#include "monitor/monitor.h"

typedef struct TraceEventGroup {
    TraceEvent **events = nullptr;
} TraceEventGroup;

static TraceEventGroup *event_groups;
static size_t nevent_groups;

int32_t trace_events_enabled_count;
char *trace_opts_file;

void trace_event_register_group(TraceEvent **events)
{
    event_groups = g_renew(TraceEventGroup, event_groups, nevent_groups + 1);
    event_groups[nevent_groups].events = events;
    nevent_groups++;
}

static bool trace_event_is_pattern(const char *str)
{
    return strchr(str, '*') != nullptr;
}

void trace_event_iter_init_all(TraceEventIter *iter)
{
    iter->event = 0;
    iter->group = 0;
    iter->group_id = (size_t)-1;
    iter->pattern = nullptr;
}

void trace_event_iter_init_pattern(TraceEventIter *iter, const char *pattern)
{
    trace_event_iter_init_all(iter);
    iter->pattern = pattern;
}

void trace_event_iter_init_group(TraceEventIter *iter, size_t group_id)
{
    trace_event_iter_init_all(iter);
    iter->group_id = group_id;
}

TraceEvent *trace_event_iter_next(TraceEventIter *iter)
{
    while (iter->group < nevent_groups) {
        TraceEvent **events = event_groups[iter->group].events;
        if (!events[iter->event]) {
            // Only an empty group gets here; step over it.
            iter->event = 0;
            iter->group++;
            continue;
        }
        TraceEvent *ev = events[iter->event];
        size_t group = iter->group;
        iter->event++;
        if (!events[iter->event]) {
            iter->event = 0;
            iter->group++;
        }
        if (iter->pattern && !g_pattern_match_simple(iter->pattern, trace_event_get_name(ev))) {
            continue;
        }
        if (iter->group_id != (size_t)-1 && iter->group_id != group) {
            continue;
        }
        return ev;
    }
    return nullptr;
}

TraceEvent *trace_event_name(const char *name)
{
    assert(name != ((void *)0));

    TraceEventIter iter;
    TraceEvent *ev;
    trace_event_iter_init_all(&iter);
    while ((ev = trace_event_iter_next(&iter)) != nullptr) {
        if (strcmp(trace_event_get_name(ev), name) == 0) {
            return ev;
        }
    }
    return nullptr;
}

// Switching happens on the main thread only; trace points on other threads
// read the count and the flag without a lock and may see a change late, so
// both are stored whole (relaxed atomics) and never torn.
void trace_event_set_state_dynamic(TraceEvent *ev, bool state)
{
    bool state_pre = zatomic_read(ev->dstate);
    if (state_pre == state) {
        return;
    }
    int32_t count = zatomic_read(&trace_events_enabled_count);
    if (state) {
        zatomic_set(&trace_events_enabled_count, count + 1);
        zatomic_set(ev->dstate, (uint8_t)1);
    } else {
        zatomic_set(&trace_events_enabled_count, count - 1);
        zatomic_set(ev->dstate, (uint8_t)0);
    }
}

void trace_list_events(FILE *f)
{
    TraceEventIter iter;
    TraceEvent *ev;
    trace_event_iter_init_all(&iter);
    while ((ev = trace_event_iter_next(&iter)) != nullptr) {
        fprintf(f, "%s\n", trace_event_get_name(ev));
    }
}

static void do_trace_enable_events(const char *line_buf)
{
    const bool enable = line_buf[0] != '-';
    const char *line_ptr = enable ? line_buf : line_buf + 1;
    const bool is_pattern = trace_event_is_pattern(line_ptr);
    TraceEventIter iter;
    TraceEvent *ev;

    trace_event_iter_init_pattern(&iter, line_ptr);
    while ((ev = trace_event_iter_next(&iter)) != nullptr) {
        trace_event_set_state_dynamic(ev, enable);
        if (!is_pattern) {
            return;
        }
    }
    if (!is_pattern) {
        warn_report("trace event '%s' does not exist", line_ptr);
    }
}

void trace_enable_events(const char *line_buf)
{
    if (strcmp(line_buf, "?") == 0 || strcmp(line_buf, "help") == 0) {
        trace_list_events(stdout);
        if (!monitor_cur()) {
            exit(0);
        }
        return;
    }
    do_trace_enable_events(line_buf);
}

// One whole line of FP, however long, without its line ending ("\n" or
// "\r\n"); false at the end of the file.
static bool read_events_line(FILE *fp, GString *line)
{
    char buf[1024];
    g_string_truncate(line, 0);
    while (fgets(buf, sizeof(buf), fp)) {
        g_string_append(line, buf);
        if (line->len && line->str[line->len - 1] == '\n') {
            break;
        }
    }
    if (line->len == 0) {
        return false;
    }
    if (line->str[line->len - 1] == '\n') {
        g_string_truncate(line, line->len - 1);
        if (line->len && line->str[line->len - 1] == '\r') {
            g_string_truncate(line, line->len - 1);
        }
    }
    return true;
}

void trace_init_events(const char *fname)
{
    if (!fname) {
        return;
    }

    Location loc;
    loc_push_none(&loc);
    loc_set_file(fname, 0);
    FILE *fp = fopen(fname, "r");
    if (!fp) {
        error_report("%s", g_strerror(errno));
        exit(1);
    }

    GString *line = g_string_new(nullptr);
    int line_idx = 0;
    while (read_events_line(fp, line)) {
        loc_set_file(fname, ++line_idx);
        if (line->len == 0 || line->str[0] == '#') {
            continue;
        }
        trace_enable_events(line->str);
    }
    g_string_free(line, true);

    if (fclose(fp) != 0) {
        loc_set_file(fname, 0);
        error_report("%s", g_strerror(errno));
        exit(1);
    }
    loc_pop(&loc);
}

bool trace_init_backends(void)
{
    // The log back end writes through the debug log and needs no set-up.
    return true;
}

void trace_init_file(void)
{
    if (trace_opts_file) {
        zuvo_set_log_filename(trace_opts_file, &error_fatal);
    }
}
