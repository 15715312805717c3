"""Command-line driver of the schema generator."""
import argparse
import os
import sys

from . import gen_commands, gen_introspect, gen_types, gen_visit, schema as zschema
from .schema import BUILTIN_MODULE

SCRIPTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, SCRIPTS)
import tracetool  # noqa: E402


def outputs(schema, prefix, builtins):
    """(relative path, producer) for every file of this schema."""
    files = []
    mods = schema.user_modules()
    b = schema.modules[0]
    if builtins:
        files += [
            ('zapi/zapi-builtin-types.h', lambda: gen_types.gen_header(schema, b, prefix)),
            ('zapi/zapi-builtin-types.cc', lambda: gen_types.gen_source(schema, b, prefix)),
            ('zapi/zapi-builtin-visit.h', lambda: gen_visit.gen_header(schema, b, prefix)),
            ('zapi/zapi-builtin-visit.cc', lambda: gen_visit.gen_source(schema, b, prefix)),
        ]
    for m in mods:
        def add(kind, ext, fn, m=m):
            files.append(('zapi/%szapi-%s-%s.%s' % (prefix, kind, m.name, ext),
                          lambda: fn(schema, m, prefix)))
        add('types', 'h', gen_types.gen_header)
        add('types', 'cc', gen_types.gen_source)
        add('visit', 'h', gen_visit.gen_header)
        add('visit', 'cc', gen_visit.gen_source)
        if gen_commands.module_commands(schema, m):
            add('commands', 'h', gen_commands.gen_commands_header)
            add('commands', 'cc', gen_commands.gen_commands_source)
            group = gen_commands.trace_group(m, prefix)
            files.append(('trace/trace-%s.h' % group, ('trace-h', group, m)))
            files.append(('trace/trace-%s.cc' % group, ('trace-c', group, m)))
        if gen_commands.module_events(schema, m):
            add('events', 'h', gen_commands.gen_events_header)
            add('events', 'cc', gen_commands.gen_events_source)
    files += [
        ('zapi/%szapi-init-commands.h' % prefix, lambda: gen_commands.gen_init_header(schema, prefix)),
        ('zapi/%szapi-init-commands.cc' % prefix, lambda: gen_commands.gen_init_source(schema, prefix)),
        ('zapi/%szapi-events.h' % prefix, lambda: gen_commands.gen_event_enum_header(schema, prefix)),
        ('zapi/%szapi-introspect.h' % prefix, lambda: gen_introspect.gen_header(schema, prefix)),
        ('zapi/%szapi-introspect.cc' % prefix, lambda: gen_introspect.gen_source(schema, prefix)),
        ('zapi/%szapi-types.h' % prefix, lambda: umbrella(schema, prefix, 'types', builtins)),
        ('zapi/%szapi-visit.h' % prefix, lambda: umbrella(schema, prefix, 'visit', builtins)),
    ]
    return files


def umbrella(schema, prefix, kind, builtins):
    out = gen_types.generated(header=True)
    out('#include "zapi/zapi-builtin-%s.h"' % kind)
    for m in schema.user_modules():
        out(gen_types.include_line(kind, m, prefix))
    return out.text()


def trace_text(kind, group, mod, schema):
    import io
    import tempfile
    with tempfile.NamedTemporaryFile('w', suffix='.trace-events', delete=False) as f:
        f.write(gen_commands.trace_events_text(schema, mod))
        path = f.name
    try:
        events = tracetool.parse(path)
    finally:
        os.unlink(path)
    buf = io.StringIO()
    if kind == 'trace-h':
        tracetool.write_header(group, events, buf)
    else:
        tracetool.write_source(group, events, buf)
    return buf.getvalue()


def write_if_changed(path, text):
    """Leaves an unchanged file alone so that its dependants do not rebuild."""
    try:
        with open(path, encoding='utf-8') as f:
            if f.read() == text:
                return
    except OSError:
        pass
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp = path + '.tmp'
    with open(tmp, 'w', encoding='utf-8') as f:
        f.write(text)
    os.replace(tmp, path)


def main(argv=None):
    ap = argparse.ArgumentParser(description='Generate code from the management schema.')
    ap.add_argument('--output-dir', '-o', required=True,
                    help='directory that receives zapi/ and trace/')
    ap.add_argument('--prefix', default='', help='prefix of file and C names')
    ap.add_argument('--builtins', action='store_true', help='also write the built-in module')
    ap.add_argument('--list-outputs', action='store_true',
                    help='print the files this schema produces and the schema files read')
    ap.add_argument('--stamp', help='touch this file when done')
    ap.add_argument('schema')
    args = ap.parse_args(argv)
    schema = zschema.load(args.schema)
    files = outputs(schema, args.prefix, args.builtins)
    if args.list_outputs:
        for rel, _ in files:
            print('OUTPUT ' + os.path.join(args.output_dir, rel))
        for f in schema.files:
            print('INPUT ' + f)
        return 0
    # Every text is made before any file is written: a failure leaves the
    # previous output whole.
    texts = []
    for rel, producer in files:
        if isinstance(producer, tuple):
            texts.append((rel, trace_text(producer[0], producer[1], producer[2], schema)))
        else:
            texts.append((rel, producer()))
    for rel, text in texts:
        write_if_changed(os.path.join(args.output_dir, rel), text)
    if args.stamp:
        with open(args.stamp, 'w', encoding='utf-8'):
            pass
    return 0
