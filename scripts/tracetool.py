#!/usr/bin/env python3
"""Turns an area's trace-events declarations into its event group.

Declaration lines look like

    # comment
    event_name(int cpu, uint64_t pc) "cpu=%d pc=0x%" PRIx64

An optional leading "disable" keyword is accepted and ignored (every event
starts disabled).  The header gets one extern TraceEvent and state flag per
event and an inline trace_NAME() that tests, in order, the enabled count, the
event's flag and the LOG_TRACE bit before it formats anything (relaxed
atomic loads: another thread may switch the event at any time); the source
defines the records, the group array and its start-up registration.
"""
import argparse
import re
import sys

DECL = re.compile(r'^(?:disable\s+)?(?P<name>\w+)\((?P<args>[^)]*)\)\s*(?P<fmt>".*)?$')


class Event:
    def __init__(self, name, args, fmt, lineno):
        self.name = name
        self.args = args
        self.fmt = fmt
        self.lineno = lineno

    @property
    def upper(self):
        return self.name.upper()

    def arg_names(self):
        names = []
        for a in self.args:
            m = re.search(r'(\w+)\s*$', a)
            names.append(m.group(1))
        return names


def parse(path):
    events = []
    seen = set()
    with open(path, encoding='utf-8') as f:
        for lineno, raw in enumerate(f, 1):
            line = raw.strip()
            if not line or line.startswith('#'):
                continue
            m = DECL.match(line)
            if not m:
                sys.exit('%s:%d: cannot parse trace event: %s' % (path, lineno, line))
            name = m.group('name')
            if name in seen:
                sys.exit('%s:%d: duplicate trace event %s' % (path, lineno, name))
            seen.add(name)
            args = [a.strip() for a in m.group('args').split(',') if a.strip()]
            if args == ['void']:
                args = []
            fmt = m.group('fmt') or '""'
            events.append(Event(name, args, fmt, lineno))
    return events


def write_header(group, events, out):
    lines = [
        '// Generated from trace-events by scripts/tracetool.py; do not edit.',
        '#pragma once',
        '',
        '#include "util/osdep.h"',
        '#include "trace/control.h"',
        '#include "util/atomic.h"',
        '#include "util/log.h"',
        '',
    ]
    for e in events:
        lines.append('extern TraceEvent _TRACE_%s_EVENT;' % e.upper)
        lines.append('extern uint8_t _TRACE_%s_DSTATE;' % e.upper)
    lines.append('')
    for e in events:
        params = ', '.join(e.args) if e.args else 'void'
        call_args = ''.join(', ' + n for n in e.arg_names())
        lines += [
            '#define TRACE_%s_ENABLED 1' % e.upper,
            'static inline bool trace_event_get_state_%s(void)' % e.name,
            '{',
            '    return zatomic_read(&trace_events_enabled_count) && zatomic_read(&_TRACE_%s_DSTATE);'
            % e.upper,
            '}',
            'static inline void trace_%s(%s)' % (e.name, params),
            '{',
            '    if (zatomic_read(&trace_events_enabled_count) && zatomic_read(&_TRACE_%s_DSTATE) &&'
            % e.upper,
            '        (zuvo_loglevel & LOG_TRACE)) {',
            '        zuvo_log("%s " %s "\\n"%s);' % (e.name, e.fmt, call_args),
            '    }',
            '}',
            '',
        ]
    out.write('\n'.join(lines))


def write_source(group, events, out):
    lines = [
        '// Generated from trace-events by scripts/tracetool.py; do not edit.',
        '#include "util/osdep.h"',
        '#include "util/module.h"',
        '#include "trace/trace-%s.h"' % group,
        '',
    ]
    for e in events:
        lines.append('uint8_t _TRACE_%s_DSTATE;' % e.upper)
        lines.append('TraceEvent _TRACE_%s_EVENT = { "%s", &_TRACE_%s_DSTATE };'
                     % (e.upper, e.name, e.upper))
    lines.append('')
    lines.append('static TraceEvent *%s_trace_events[] = {' % group)
    for e in events:
        lines.append('    &_TRACE_%s_EVENT,' % e.upper)
    lines.append('    nullptr,')
    lines.append('};')
    lines += [
        '',
        'static void trace_%s_register_events(void)' % group,
        '{',
        '    trace_event_register_group(%s_trace_events);' % group,
        '}',
        'trace_init(trace_%s_register_events)' % group,
        '',
    ]
    out.write('\n'.join(lines))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--group', required=True)
    ap.add_argument('--header', required=True)
    ap.add_argument('--source', required=True)
    ap.add_argument('events')
    args = ap.parse_args()
    events = parse(args.events)
    if not events:
        sys.exit('%s: a trace group may not be empty' % args.events)
    with open(args.header, 'w', encoding='utf-8') as h:
        write_header(args.group, events, h)
    with open(args.source, 'w', encoding='utf-8') as c:
        write_source(args.group, events, c)


if __name__ == '__main__':
    main()
