"""The introspection literal: one constant literal tree describing every
command, event and type of the schema."""
from .common import Out, c_name, c_string
from .gen_types import generated
from .schema import (Alternate, Array, Builtin, Command, Enum, Event, Object,
                     BUILTIN_MODULE)


def features(schema, ent, d):
    # Declared features that the build leaves out still leave an empty list.
    if ent.features or ent.declared_features:
        d['features'] = list(ent.features)


def entity_dict(schema, e):
    empty = str(schema.types['z_empty'].number)
    if isinstance(e, Builtin):
        return {'json-type': e.json_type, 'meta-type': 'builtin', 'name': e.shown_name()}
    if isinstance(e, Array):
        return {'element-type': e.element.shown_name(), 'meta-type': 'array',
                'name': e.shown_name()}
    if isinstance(e, Enum):
        members = []
        for v in e.values:
            md = {'name': v.name}
            if v.features:
                md['features'] = list(v.features)
            members.append(md)
        return {'members': members, 'meta-type': 'enum', 'name': e.shown_name(),
                'values': [v.name for v in e.values]}
    if isinstance(e, Object):
        d = {'members': [], 'meta-type': 'object', 'name': e.shown_name()}
        features(schema, e, d)
        for m in e.all_members():
            md = {'name': m.name, 'type': m.type.shown_name()}
            if m.optional:
                md['default'] = None
            if m.features:
                md['features'] = list(m.features)
            d['members'].append(md)
        if e.is_union():
            d['tag'] = e.tag
            variants = []
            declared = set()
            for value, _, b in e.variants:
                variants.append({'case': value, 'type': b.shown_name()})
                declared.add(value)
            for v in e.tag_member().type.values:
                if v.name not in declared:
                    variants.append({'case': v.name, 'type': empty})
            d['variants'] = variants
        return d
    if isinstance(e, Alternate):
        return {'members': [{'type': m.type.shown_name()} for m in e.branches],
                'meta-type': 'alternate', 'name': e.shown_name()}
    if isinstance(e, Command):
        d = {'arg-type': e.arg_type.shown_name() if e.arg_type else empty,
             'meta-type': 'command', 'name': e.name,
             'ret-type': e.ret_type.shown_name() if e.ret_type else empty}
        if 'ZCO_ALLOW_OOB' in e.options:
            d['allow-oob'] = True
        features(schema, e, d)
        return d
    if isinstance(e, Event):
        d = {'arg-type': e.arg_type.shown_name() if e.arg_type else empty,
             'meta-type': 'event', 'name': e.name}
        features(schema, e, d)
        return d
    raise AssertionError(e)


class LitWriter:
    """Writes nested literal values as named constant arrays, innermost first."""

    def __init__(self, prefix):
        self.out = Out()
        self.count = 0
        self.prefix = prefix

    def value(self, v):
        if v is None:
            return 'ZLIT_ZNULL'
        if isinstance(v, bool):
            return 'ZLIT_ZBOOL(%s)' % ('true' if v else 'false')
        if isinstance(v, str):
            return 'ZLIT_ZSTR(%s)' % c_string(v)
        if isinstance(v, list):
            items = [self.value(x) for x in v]
            name = self.array('ZLitObject', items + ['ZLIT_END'])
            return 'ZLIT_ZLIST(%s)' % name
        if isinstance(v, dict):
            items = ['{ .key = %s, .value = %s }' % (c_string(k), self.value(v[k]))
                     for k in sorted(v, key=lambda k: k.encode())]
            name = self.array('ZLitDictEntry', items + ['{}'])
            return 'ZLIT_ZDICT(%s)' % name
        raise AssertionError(v)

    def array(self, ctype, items):
        name = '%szmp_schema_%d' % (self.prefix, self.count)
        self.count += 1
        self.out('static const %s %s[] = {' % (ctype, name))
        self.out.indent()
        for i in items:
            self.out(i + ',')
        self.out.dedent()
        self.out('};')
        return name


def gen_header(schema, prefix):
    out = generated(header=True)
    out('#include "zobject/zlit.h"')
    out()
    out('extern const ZLitObject %szmp_schema_zlit;' % c_name(prefix))
    return out.text()


def gen_source(schema, prefix):
    seen = set()
    entries = []
    for e in schema.literal_entities():
        d = entity_dict(schema, e)
        if d['name'] in seen:
            # Every integer type shows as "int"; it is described once.
            continue
        seen.add(d['name'])
        entries.append(d)
    w = LitWriter(c_name(prefix))
    root = w.value(entries)
    out = generated(header=False)
    out('#include "zapi/%szapi-introspect.h"' % prefix)
    out()
    out.lines += w.out.lines
    out()
    out('const ZLitObject %szmp_schema_zlit = %s;' % (c_name(prefix), root))
    return out.text()
