#!/usr/bin/env python3
"""Writes the block layer's coroutine wrappers.

Reads the block headers for declarations marked with one of the wrapper
marks and writes one C++ source with, for each:

  co_wrapper[_mixed][_bdrv_rdlock] NAME(...)
      a blocking NAME that runs the coroutine function (NAME with "_co_"
      after its prefix) in a new coroutine and polls until it finished; the
      mixed kind calls the coroutine function directly when the caller is a
      coroutine, the plain kind asserts that it is not; with _bdrv_rdlock
      the coroutine takes the graph read lock around the call.
  no_co_wrapper[_bdrv_rdlock|_bdrv_wrlock] NAME(...)
      a coroutine function NAME that runs the main-loop function (NAME
      without its "_co_") in a one-shot bottom half of the main loop, with
      the main loop's read lock or the drained write lock around it, and
      yields until it ran.

Usage: block-coroutine-wrapper.py OUTPUT HEADER...
"""

import re
import sys

MARK_RE = re.compile(
    r'(?P<ret>[A-Za-z_][\w\s\*]*?)\s+'
    r'(?P<mark>(?:no_)?co_wrapper(?:_mixed)?(?:_bdrv_rdlock|_bdrv_wrlock)?)\s+'
    r'(?P<name>\w+)\s*\((?P<args>[^;{]*?)\)\s*;', re.S)


class Arg:
    def __init__(self, text):
        text = ' '.join(text.split())
        m = re.match(r'(?P<type>.*?[\s\*])(?P<name>\w+)$', text)
        if not m:
            raise ValueError('cannot split argument %r' % text)
        self.type = m.group('type').strip()
        self.name = m.group('name')

    def decl(self):
        sep = '' if self.type.endswith('*') else ' '
        return self.type + sep + self.name


class Decl:
    def __init__(self, m, path):
        self.mark = m.group('mark')
        self.name = m.group('name')
        ret = ' '.join(m.group('ret').replace('coroutine_fn', ' ').split())
        self.ret = ret
        args = m.group('args').strip()
        self.args = [] if args in ('', 'void') else [Arg(a) for a in args.split(',')]
        self.bounce = self.mark.startswith('no_')
        self.mixed = '_mixed' in self.mark
        self.rdlock = self.mark.endswith('_bdrv_rdlock')
        self.wrlock = self.mark.endswith('_bdrv_wrlock')
        if self.bounce and self.mixed:
            raise ValueError('%s: %s cannot be mixed' % (path, self.name))
        if not self.bounce and self.wrlock:
            raise ValueError('%s: %s: a blocking wrapper takes no write lock' % (path, self.name))
        prefix, sep, rest = self.name.partition('_')
        if self.bounce:
            if not rest.startswith('co_'):
                raise ValueError('%s: bounce %s has no _co_' % (path, self.name))
            self.target = prefix + '_' + rest[3:]
        else:
            self.target = prefix + '_co_' + rest
        self.struct = ''.join(p[:1].upper() + p[1:] for p in self.name.split('_'))
        self.void = self.ret == 'void'

    def params(self):
        return ', '.join(a.decl() for a in self.args) or 'void'

    def call_args(self, via=''):
        return ', '.join(via + a.name for a in self.args)


def record(d, head):
    out = ['typedef struct %s {' % d.struct, '    %s;' % head]
    if not d.void:
        out.append('    %s ret = {};' % d.ret if not d.ret.endswith('*')
                   else '    %s ret = nullptr;' % d.ret)
    for a in d.args:
        out.append('    %s;' % a.decl())
    out.append('} %s;' % d.struct)
    return out


def fill(d, var):
    return ['    %s.%s = %s;' % (var, a.name, a.name) for a in d.args]


def gen_wrapper(d):
    store = '' if d.void else 's->ret = '
    out = record(d, 'BdrvPollCo poll_state')
    out += ['',
            'static void coroutine_fn %s_entry(void *opaque)' % d.target,
            '{',
            '    %s *s = static_cast<%s *>(opaque);' % (d.struct, d.struct)]
    if d.rdlock:
        out.append('    bdrv_graph_co_rdlock();')
    out.append('    %s%s(%s);' % (store, d.target, d.call_args('s->')))
    if d.rdlock:
        out.append('    bdrv_graph_co_rdunlock();')
    out += ['    s->poll_state.in_progress = false;',
            '    aio_wait_kick();',
            '}',
            '',
            '%s %s(%s)' % (d.ret, d.name, d.params()),
            '{']
    if d.mixed:
        out += ['    if (zuvo_in_coroutine()) {',
                '        %s%s(%s);' % ('' if d.void else 'return ', d.target, d.call_args())]
        if d.void:
            out.append('        return;')
        out.append('    }')
    else:
        out.append('    assert(!zuvo_in_coroutine());')
    out += ['    %s s = {};' % d.struct,
            '    s.poll_state.ctx = zuvo_get_current_aio_context();',
            '    s.poll_state.in_progress = true;']
    out += fill(d, 's')
    out += ['    s.poll_state.co = zuvo_coroutine_create(%s_entry, &s);' % d.target,
            '    bdrv_poll_co(&s.poll_state);']
    if not d.void:
        out.append('    return s.ret;')
    out += ['}', '']
    return out


def gen_bounce(d):
    store = '' if d.void else 's->ret = '
    bh = d.target + '_bh'
    out = record(d, 'Coroutine *co = nullptr')
    out += ['',
            'static void %s(void *opaque)' % bh,
            '{',
            '    %s *s = static_cast<%s *>(opaque);' % (d.struct, d.struct)]
    if d.rdlock:
        out.append('    bdrv_graph_rdlock_main_loop();')
    if d.wrlock:
        out.append('    bdrv_graph_wrlock_drained();')
    out.append('    %s%s(%s);' % (store, d.target, d.call_args('s->')))
    if d.rdlock:
        out.append('    bdrv_graph_rdunlock_main_loop();')
    if d.wrlock:
        out.append('    bdrv_graph_wrunlock();')
    out += ['    aio_co_wake(s->co);',
            '}',
            '',
            '%s coroutine_fn %s(%s)' % (d.ret, d.name, d.params()),
            '{',
            '    assert(zuvo_in_coroutine());',
            '    %s s = {};' % d.struct,
            '    s.co = zuvo_coroutine_self();']
    out += fill(d, 's')
    out += ['    aio_bh_schedule_oneshot_full(zuvo_get_aio_context(), %s, &s, "%s");' % (bh, bh),
            '    zuvo_coroutine_yield();']
    if not d.void:
        out.append('    return s.ret;')
    out += ['}', '']
    return out


def main(argv):
    if len(argv) < 3:
        sys.stderr.write(__doc__)
        return 2
    output, headers = argv[1], argv[2:]
    decls = []
    for path in headers:
        with open(path, encoding='utf-8') as f:
            text = f.read()
        # Comments may mention the marks; only declarations count.
        text = re.sub(r'//[^\n]*', '', text)
        text = re.sub(r'^\s*#[^\n]*', '', text, flags=re.M)
        for m in MARK_RE.finditer(text):
            decls.append(Decl(m, path))
    lines = ['// Generated by scripts/block-coroutine-wrapper.py from the block headers.',
             '// Do not edit: mark a declaration in a header instead.',
             '#include "util/osdep.h"',
             '#include "block/block.h"',
             '#include "block/graph-lock.h"',
             '#include "util/aio.h"',
             '#include "util/coroutine.h"',
             '']
    for path in headers:
        inc = path.split('/include/', 1)[-1]
        if inc != 'block/block.h':
            lines.append('#include "%s"' % inc)
    lines.append('')
    for d in decls:
        lines += gen_bounce(d) if d.bounce else gen_wrapper(d)
    text = '\n'.join(lines)
    with open(output, 'w', encoding='utf-8') as f:
        f.write(text)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
