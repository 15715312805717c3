"""Visitors of every generated type."""
from .common import c_string, c_member
from .gen_types import generated, include_line, module_types
from .schema import Array, Alternate, Builtin, Enum, Object, BUILTIN_MODULE


def visit_call(t, name_expr, addr, errp):
    """The call that visits one value of type T at ADDR."""
    return '%s(v, %s, %s, %s)' % (t.visit_fn(), name_expr, addr, errp)


def gen_decls(out, t):
    cn = t.c_name()
    if isinstance(t, Enum):
        out('bool visit_type_%s(Visitor *v, const char *name, %s *obj, Error **errp);' % (cn, cn))
    elif isinstance(t, Object):
        out('bool visit_type_%s_members(Visitor *v, %s *obj, Error **errp);' % (cn, cn))
        if not t.implicit:
            out('bool visit_type_%s(Visitor *v, const char *name, %s **obj, Error **errp);'
                % (cn, cn))
    else:
        out('bool visit_type_%s(Visitor *v, const char *name, %s **obj, Error **errp);'
            % (cn, cn))


def gen_header(schema, mod, prefix):
    out = generated(header=True)
    out('#include "zapi/visitor.h"')
    out(include_line('types', mod, prefix))
    if mod.name != BUILTIN_MODULE:
        out('#include "zapi/zapi-builtin-visit.h"')
        for inc in mod.includes:
            if schema.module_entities(inc.name):
                out(include_line('visit', inc, prefix))
    out()
    for t in module_types(schema, mod):
        if not (isinstance(t, Enum) and not t.gen):
            gen_decls(out, t)
    return out.text()


def gen_enum(out, t):
    cn = t.c_name()
    out('bool visit_type_%s(Visitor *v, const char *name, %s *obj, Error **errp)' % (cn, cn))
    out('{')
    out('    int value = *obj;')
    out('    bool ok = visit_type_enum(v, name, &value, &%s_lookup, errp);' % cn)
    out('    *obj = static_cast<%s>(value);' % cn)
    out('    return ok;')
    out('}')
    out()


def gen_member(schema, out, m):
    """Visits one member of *obj; leaves with false on failure."""
    field = 'obj->%s' % m.c_name()
    jname = c_string(m.name)
    opened = 0
    if m.optional:
        if m.needs_flag():
            out('if (visit_optional(v, %s, &obj->has_%s)) {' % (jname, m.c_name()))
        else:
            out('bool has_%s = !!%s;' % (m.c_name(), field))
            out('if (visit_optional(v, %s, &has_%s)) {' % (jname, m.c_name()))
        out.indent()
        opened += 1
    mask = schema.feature_mask(m.features) & 3
    if mask:
        out('if (visit_policy_reject(v, %s, %d, errp)) {' % (jname, mask))
        out('    return false;')
        out('}')
        out('if (!visit_policy_skip(v, %s, %d)) {' % (jname, mask))
        out.indent()
        opened += 1
    out('if (!%s) {' % visit_call(m.type, jname, '&' + field, 'errp'))
    out('    return false;')
    out('}')
    for _ in range(opened):
        out.dedent()
        out('}')


def gen_members(schema, out, t):
    cn = t.c_name()
    out('bool visit_type_%s_members(Visitor *v, %s *obj, Error **errp)' % (cn, cn))
    out('{')
    out.indent()
    if not t.base and not t.members and not t.is_union():
        out('// Nothing to visit.')
        out('(void)v;')
        out('(void)obj;')
        out('(void)errp;')
    if t.base:
        out('if (!visit_type_%s_members(v, reinterpret_cast<%s *>(obj), errp)) {'
            % (t.base.c_name(), t.base.c_name()))
        out('    return false;')
        out('}')
    for m in t.members:
        gen_member(schema, out, m)
    if t.is_union():
        tag = t.tag_member()
        out('switch (obj->%s) {' % tag.c_name())
        declared = {v[0]: v[2] for v in t.variants}
        for val in tag.type.values:
            out('case %s:' % tag.type.const(val.name))
            b = declared.get(val.name)
            if b is not None and not b.is_empty():
                out('    return visit_type_%s_members(v, &obj->u.%s, errp);'
                    % (b.c_name(), c_member(val.name)))
            else:
                out('    break;')
        out('default:')
        out('    abort();')
        out('}')
    out('return true;')
    out.dedent()
    out('}')
    out()


def gen_absent(out):
    out('if (!*obj) {')
    out('    // Only the deallocation visitor meets an incomplete value.')
    out('    assert(visit_is_dealloc(v));')
    out('    ok = true;')
    out('    goto out_obj;')
    out('}')


def gen_tail(out, kind, cn):
    """Ends the container; a failed input leaves no partial value."""
    out.dedent()
    out('out_obj:')
    out.indent()
    out('visit_end_%s(v, reinterpret_cast<void **>(obj));' % kind)
    out('if (!ok && visit_is_input(v)) {')
    out('    zapi_free_%s(*obj);' % cn)
    out('    *obj = nullptr;')
    out('}')
    out('return ok;')
    out.dedent()
    out('}')
    out()


def gen_head(out, cn, start, decls=()):
    """Opens the visit of a container: DECLS, then START or leave."""
    out('bool visit_type_%s(Visitor *v, const char *name, %s **obj, Error **errp)' % (cn, cn))
    out('{')
    out.indent()
    out('bool ok = false;')
    for d in decls:
        out(d)
    out()
    out('if (!%s) {' % start)
    out('    return false;')
    out('}')


def gen_struct(out, t):
    cn = t.c_name()
    gen_head(out, cn,
             'visit_start_struct(v, name, reinterpret_cast<void **>(obj), sizeof(%s), errp)' % cn)
    gen_absent(out)
    out('if (!visit_type_%s_members(v, *obj, errp)) {' % cn)
    out('    goto out_obj;')
    out('}')
    out('ok = visit_check_struct(v, errp);')
    gen_tail(out, 'struct', cn)


def gen_list(out, t):
    cn = t.c_name()
    gen_head(out, cn,
             'visit_start_list(v, name, reinterpret_cast<GenericList **>(obj), size, errp)',
             ('%s *tail;' % cn, 'size_t size = sizeof(**obj);'))
    out('for (tail = *obj; tail;')
    out('     tail = reinterpret_cast<%s *>(' % cn)
    out('         visit_next_list(v, reinterpret_cast<GenericList *>(tail), size))) {')
    out('    if (!%s) {' % visit_call(t.element, 'nullptr', '&tail->value', 'errp'))
    out('        goto out_obj;')
    out('    }')
    out('}')
    out('ok = visit_check_list(v, errp);')
    gen_tail(out, 'list', cn)


def gen_alternate(out, t):
    cn = t.c_name()
    gen_head(out, cn, 'visit_start_alternate(v, name, reinterpret_cast<GenericAlternate **>(obj),\n'
             '                           sizeof(**obj), errp)')
    gen_absent(out)
    out('switch ((*obj)->type) {')
    for m in t.branches:
        out('case %s:' % m.type.ztype())
        out.indent()
        field = '(*obj)->u.%s' % m.c_name()
        if isinstance(m.type, Object):
            out('ok = visit_start_struct(v, name, nullptr, 0, errp);')
            out('if (ok) {')
            out('    ok = visit_type_%s_members(v, &%s, errp);' % (m.type.c_name(), field))
            out('    if (ok) {')
            out('        ok = visit_check_struct(v, errp);')
            out('    }')
            out('    visit_end_struct(v, nullptr);')
            out('}')
        else:
            out('ok = %s;' % visit_call(m.type, 'name', '&' + field, 'errp'))
        out('break;')
        out.dedent()
    out('case ZTYPE_NONE:')
    out('    abort();')
    out('default:')
    out('    assert(visit_is_input(v));')
    out('    error_setg(errp, "Invalid parameter type for \'%%s\', expected: %s",' % t.name)
    out('               name ? name : "null");')
    out('    // The tag names no branch, so the free function cannot walk it.')
    out('    g_free(*obj);')
    out('    *obj = nullptr;')
    out('}')
    gen_tail(out, 'alternate', cn)


def gen_source(schema, mod, prefix):
    out = generated(header=False)
    out('#include "util/error.h"')
    out(include_line('visit', mod, prefix))
    out()
    for t in module_types(schema, mod):
        if isinstance(t, Enum):
            if t.gen:
                gen_enum(out, t)
        elif isinstance(t, Object):
            gen_members(schema, out, t)
            if not t.implicit:
                gen_struct(out, t)
        elif isinstance(t, Alternate):
            gen_alternate(out, t)
        elif isinstance(t, Array):
            gen_list(out, t)
    return out.text()
