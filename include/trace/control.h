// Trace-event records and their registry.  Each area's generated group
// defines one TraceEvent and one state flag per event.
#pragma once

#include "util/osdep.h"
#include "util/atomic.h"

typedef struct TraceEvent {
    const char *name;
    uint8_t *dstate;
} TraceEvent;

typedef struct TraceEventIter {
    size_t event;
    size_t group;
    size_t group_id;
    const char *pattern;
} TraceEventIter;

// Number of events whose state flag is 1; a zero count short-cuts every trace point.
extern int32_t trace_events_enabled_count;

void trace_event_register_group(TraceEvent **events);

void trace_event_iter_init_all(TraceEventIter *iter);
void trace_event_iter_init_pattern(TraceEventIter *iter, const char *pattern);
void trace_event_iter_init_group(TraceEventIter *iter, size_t group_id);
TraceEvent *trace_event_iter_next(TraceEventIter *iter);

TraceEvent *trace_event_name(const char *name);
static inline const char *trace_event_get_name(TraceEvent *ev) { return ev->name; }
static inline bool trace_event_get_state_dynamic(TraceEvent *ev)
{
    return zatomic_read(&trace_events_enabled_count) && zatomic_read(ev->dstate);
}
void trace_event_set_state_dynamic(TraceEvent *ev, bool state);

// The file named by the last "file" key of "-trace" (owned), or null.
extern char *trace_opts_file;

void trace_enable_events(const char *line_buf);
void trace_list_events(FILE *f);
void trace_init_events(const char *fname);
void trace_opt_parse(const char *optarg);
bool trace_init_backends(void);
void trace_init_file(void);
