"""Command marshallers, their trace events, the registration table and the
event emitters."""
from .common import c_name, c_string
from .gen_types import generated, include_line
from .schema import Builtin, Command, Event, Object


def trace_group(mod, prefix):
    return c_name('%szapi_commands_%s' % (prefix, mod.name))


def module_commands(schema, mod):
    return [c for c in schema.commands
            if c.module == mod.name and c.gen and c.code and not c.excluded]


def generated_commands(schema):
    """The registration rows: modules in order, commands in definition order."""
    return [c for c in schema.built_commands() if c.gen and c.code]


def module_events(schema, mod):
    return [e for e in schema.events if e.module == mod.name and e.code and not e.excluded]


def params(ent, with_errp):
    """Handler or emitter parameters: boxed record, or one per member."""
    out = []
    if ent.arg_type is not None:
        if ent.boxed:
            out.append('%s *arg' % ent.arg_type.c_name())
        else:
            for m in ent.arg_type.all_members():
                if m.needs_flag():
                    out.append('bool has_%s' % m.c_name())
                pt = m.type.c_param_type()
                out.append('%s%s%s' % (pt, '' if pt.endswith('*') else ' ', m.c_name()))
    if with_errp:
        out.append('Error **errp')
    return ', '.join(out) if out else 'void'


def ret_c_type(cmd):
    return cmd.ret_type.c_type() if cmd.ret_type else 'void'


def handler_decl(cmd):
    rt = ret_c_type(cmd)
    return '%s%szmp_%s(%s)' % (rt, '' if rt.endswith('*') else ' ', cmd.c_name(),
                               params(cmd, True))


def trace_events_text(schema, mod):
    lines = []
    for c in module_commands(schema, mod):
        lines.append('zmp_enter_%s(const char *json) "%%s"' % c.c_name())
        lines.append('zmp_exit_%s(const char *result, bool succeeded) "%%s %%d"' % c.c_name())
    return '\n'.join(lines) + '\n'


def gen_commands_header(schema, mod, prefix):
    out = generated(header=True)
    out(include_line('types', mod, prefix))
    out()
    out('typedef struct ZDict ZDict;')
    out('typedef struct ZObject ZObject;')
    out()
    for c in module_commands(schema, mod):
        out(handler_decl(c) + ';')
        out('void zmp_marshal_%s(ZDict *args, ZObject **ret, Error **errp);' % c.c_name())
    return out.text()


def sensitive_members(arg):
    """The sensitive members an argument object carries at its top level:
    its own and its base's, and those of every branch of a union."""
    if arg is None:
        return []
    found = [m for m in arg.all_members() if m.sensitive]
    for _value, _branch, obj in arg.variants:
        found += [m for m in obj.all_members() if m.sensitive]
    names = set()
    return [m for m in found if not (m.name in names or names.add(m.name))]


def gen_marshal(out, c, group):
    cn = c.c_name()
    arg = c.arg_type
    out('void zmp_marshal_%s(ZDict *args, ZObject **ret, Error **errp)' % cn)
    out('{')
    out.indent()
    out('Error *err = nullptr;')
    out('bool ok = false;')
    out('Visitor *v;')
    if c.ret_type:
        rt = c.ret_type.c_type()
        init = 'nullptr' if c.ret_type.is_pointer() else '{}'
        out('%s%sretval = %s;' % (rt, '' if rt.endswith('*') else ' ', init))
    if arg is not None:
        out('%s arg = {};' % arg.c_name())
    out()
    out('v = zobject_input_visitor_new_zmp(ZOBJECT(args));')
    out('if (!visit_start_struct(v, nullptr, nullptr, 0, errp)) {')
    out('    goto out;')
    out('}')
    if arg is not None:
        out('if (visit_type_%s_members(v, &arg, errp)) {' % arg.c_name())
        out('    ok = visit_check_struct(v, errp);')
        out('}')
    else:
        out('ok = visit_check_struct(v, errp);')
    out('visit_end_struct(v, nullptr);')
    out('if (!ok) {')
    out('    goto out;')
    out('}')
    out()
    sensitive = sensitive_members(arg)
    out('if (zmp_trace_on(&_TRACE_ZMP_ENTER_%s_DSTATE)) {' % cn.upper())
    out.indent()
    if sensitive:
        out('// Secrets among the arguments never reach the log.')
        out('ZDict *shown = zdict_clone_shallow(args);')
        for m in sensitive:
            out('if (zdict_haskey(shown, %s)) {' % c_string(m.name))
            out('    zdict_put_str(shown, %s, "<redacted>");' % c_string(m.name))
            out('}')
        out('GString *req_json = zobject_to_json(ZOBJECT(shown));')
        out('zobject_unref(shown);')
    else:
        out('GString *req_json = zobject_to_json(ZOBJECT(args));')
    out('trace_zmp_enter_%s(req_json->str);' % cn)
    out('g_string_free(req_json, true);')
    out.dedent()
    out('}')
    out()
    call_args = []
    if arg is not None:
        if c.boxed:
            call_args.append('&arg')
        else:
            for m in arg.all_members():
                if m.needs_flag():
                    call_args.append('arg.has_%s' % m.c_name())
                call_args.append('arg.%s' % m.c_name())
    call_args.append('&err')
    call = 'zmp_%s(%s)' % (cn, ', '.join(call_args))
    out(('retval = %s;' if c.ret_type else '%s;') % call)
    out('if (err) {')
    out('    if (zmp_trace_on(&_TRACE_ZMP_EXIT_%s_DSTATE)) {' % cn.upper())
    out('        trace_zmp_exit_%s(error_get_pretty(err), false);' % cn)
    out('    }')
    out('    error_propagate(errp, err);')
    out('    goto out;')
    out('}')
    out()
    if c.ret_type:
        vf = c.ret_type.visit_fn()
        out('{')
        out.indent()
        out('Visitor *ov = zobject_output_visitor_new_zmp(ret);')
        out('if (%s(ov, "unused", &retval, errp)) {' % vf)
        out('    visit_complete(ov, ret);')
        out('}')
        out('visit_free(ov);')
        out('ov = zapi_dealloc_visitor_new();')
        out('%s(ov, "unused", &retval, nullptr);' % vf)
        out('visit_free(ov);')
        out('if (zmp_trace_on(&_TRACE_ZMP_EXIT_%s_DSTATE)) {' % cn.upper())
        out('    GString *ret_json = zobject_to_json(*ret);')
        out('    trace_zmp_exit_%s(ret_json->str, true);' % cn)
        out('    g_string_free(ret_json, true);')
        out('}')
        out.dedent()
        out('}')
    else:
        out('// No result: the dispatcher answers with an empty object.')
        out('(void)ret;')
        out('if (zmp_trace_on(&_TRACE_ZMP_EXIT_%s_DSTATE)) {' % cn.upper())
        out('    trace_zmp_exit_%s("{}", true);' % cn)
        out('}')
    out.dedent()
    out()
    out('out:')
    out.indent()
    out('visit_free(v);')
    out('v = zapi_dealloc_visitor_new();')
    out('visit_start_struct(v, nullptr, nullptr, 0, nullptr);')
    if arg is not None:
        out('visit_type_%s_members(v, &arg, nullptr);' % arg.c_name())
    out('visit_end_struct(v, nullptr);')
    out('visit_free(v);')
    out.dedent()
    out('}')
    out()


def gen_commands_source(schema, mod, prefix):
    out = generated(header=False)
    out('#include "util/error.h"')
    out('#include "util/log.h"')
    out('#include "zapi/dealloc-visitor.h"')
    out('#include "zapi/zobject-input-visitor.h"')
    out('#include "zapi/zobject-output-visitor.h"')
    out('#include "zobject/zdict.h"')
    out('#include "zobject/json-writer.h"')
    out(include_line('visit', mod, prefix))
    out(include_line('commands', mod, prefix))
    out('#include "trace/trace-%s.h"' % trace_group(mod, prefix))
    out()
    out('// The enter and exit lines cost a JSON conversion: build it only when the')
    out('// line will be written.')
    out('static inline bool zmp_trace_on(const uint8_t *dstate)')
    out('{')
    out('    return trace_events_enabled_count && *dstate && (zuvo_loglevel & LOG_TRACE);')
    out('}')
    out()
    for c in module_commands(schema, mod):
        gen_marshal(out, c, trace_group(mod, prefix))
    return out.text()


def gen_init_header(schema, prefix):
    out = generated(header=True)
    out('#include "zapi/zmp-registry.h"')
    out()
    out('void %szmp_init_marshal(ZmpCommandList *cmds);' % c_name(prefix))
    return out.text()


def gen_init_source(schema, prefix):
    out = generated(header=False)
    out('#include "zapi/%szapi-init-commands.h"' % prefix)
    for mod in schema.user_modules():
        if module_commands(schema, mod):
            out(include_line('commands', mod, prefix))
    out()
    out('void %szmp_init_marshal(ZmpCommandList *cmds)' % c_name(prefix))
    out('{')
    out.indent()
    out('ZTAILQ_INIT(cmds);')
    out()
    for c in generated_commands(schema):
        opts = ' | '.join(c.options) if c.options else '0'
        out('zmp_register_command(cmds, %s, zmp_marshal_%s, %s, %d);'
            % (c_string(c.name), c.c_name(), opts, c.mask(schema)))
    out.dedent()
    out('}')
    return out.text()


def event_enum(prefix):
    return c_name(prefix) + 'ZAPIEvent', c_name(prefix).upper() + 'ZAPI_EVENT'


def gen_event_enum_header(schema, prefix):
    name, const = event_enum(prefix)
    out = generated(header=True)
    out('#include "util/osdep.h"')
    out()
    out('typedef struct ZDict ZDict;')
    out()
    out('typedef enum %s {' % name)
    out.indent()
    numbering = schema.event_numbering()
    for i, e in numbering:
        out('%s_%s = %d,' % (const, c_name(e.name), i))
    out('%s__MAX = %d,' % (const, len(numbering)))
    out.dedent()
    out('} %s;' % name)
    out()
    out('// Queues EVENT (a full event dictionary, borrowed) for the monitors.')
    out('void %szapi_event_emit(%s event, ZDict *zmp);' % (c_name(prefix), name))
    return out.text()


def emitter_name(e):
    return 'zapi_event_send_' + c_name(e.name).lower()


def gen_events_header(schema, mod, prefix):
    out = generated(header=True)
    out(include_line('types', mod, prefix))
    out('#include "zapi/%szapi-events.h"' % prefix)
    out()
    for e in module_events(schema, mod):
        out('void %s(%s);' % (emitter_name(e), params(e, False)))
    return out.text()


def gen_events_source(schema, mod, prefix):
    ename, econst = event_enum(prefix)
    out = generated(header=False)
    out('#include "util/error.h"')
    out('#include "zapi/zmp-registry.h"')
    out('#include "zapi/zobject-output-visitor.h"')
    out('#include "zobject/zdict.h"')
    out(include_line('visit', mod, prefix))
    out(include_line('events', mod, prefix))
    out()
    for e in module_events(schema, mod):
        out('void %s(%s)' % (emitter_name(e), params(e, False)))
        out('{')
        out.indent()
        out('ZDict *zmp = zmp_event_build_dict(%s);' % c_string(e.name))
        arg = e.arg_type
        if arg is not None and not arg.is_empty():
            if e.boxed:
                out('%s *param = arg;' % arg.c_name())
            else:
                out('%s param_rec = {};' % arg.c_name())
                out('%s *param = &param_rec;' % arg.c_name())
                for m in arg.all_members():
                    if m.needs_flag():
                        out('param_rec.has_%s = has_%s;' % (m.c_name(), m.c_name()))
                    if m.type.name == 'str':
                        # The emitter only reads the borrowed string.
                        out('param_rec.%s = const_cast<char *>(%s);' % (m.c_name(), m.c_name()))
                    else:
                        out('param_rec.%s = %s;' % (m.c_name(), m.c_name()))
            out('ZObject *obj = nullptr;')
            out('Visitor *v = zobject_output_visitor_new_zmp(&obj);')
            out('visit_start_struct(v, %s, nullptr, 0, &error_abort);' % c_string(e.name))
            out('visit_type_%s_members(v, param, &error_abort);' % arg.c_name())
            out('visit_check_struct(v, &error_abort);')
            out('visit_end_struct(v, nullptr);')
            out('visit_complete(v, &obj);')
            out('ZDict *data = zobject_to(ZDict, obj);')
            out('if (data && zdict_size(data)) {')
            out('    zdict_put_obj(zmp, "data", obj);')
            out('} else {')
            out('    zobject_unref(obj);')
            out('}')
            out('%szapi_event_emit(%s_%s, zmp);' % (c_name(prefix), econst, c_name(e.name)))
            out('visit_free(v);')
        else:
            out('%szapi_event_emit(%s_%s, zmp);' % (c_name(prefix), econst, c_name(e.name)))
        out('zobject_unref(zmp);')
        out.dedent()
        out('}')
        out()
    return out.text()
