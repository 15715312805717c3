"""The schema model: modules of definitions read from JSON files.

A module file is a JSON array of entries, each an object with one kind key:

  {"include": "common.json"}
  {"enum": "OnOffAuto", "data": ["auto", {"name": "x", "features": ["deprecated"]}],
   "prefix": "OPTIONAL_PREFIX", "features": [...]}
  {"struct": "T", "base": "B", "data": {"member": TYPE, "*optional": TYPE,
                                        "m": {"type": TYPE, "optional": true,
                                              "features": [...]}}}
  {"union": "U", "base": "B" or {members}, "discriminator": "member",
   "data": {"value": "BranchStruct", ...}}
  {"alternate": "A", "data": {"branch": TYPE, ...}}
  {"command": "name", "data": "T" or {members}, "boxed": true, "returns": TYPE,
   "allow-oob": true, "allow-preconfig": true, "coroutine": true,
   "features": [...]}
  {"event": "NAME", "data": "T" or {members}, "boxed": true, "features": [...]}

  {"reserve": COUNT}   COUNT numbers of definitions this system never
                       builds: they are numbered like excluded definitions
                       and yield nothing.

Any definition, a member in its object form, an enumeration value in its
object form and a feature in its object form ({"name": "f", "if": COND}) may
carry "if": COND, where COND is a build condition name, {"not": COND},
{"all": [COND, ...]} or {"any": [COND, ...]}.  An excluded definition still
takes its number but yields no code and no introspection entry (an excluded
event keeps its ZAPIEvent enumerator); an excluded member, value or feature
is absent everywhere.  "code": false on a definition keeps its introspection
entry but generates nothing for it.

TYPE is a type name or a one-element array [TYPE] for a list.  A member of
a command's arguments, of a struct or of a union's base may carry "sensitive": true; the enter
trace of a command taking it (directly, or boxed in a struct or a union
branch) then shows "<redacted>" in its place.
"""
import json
import os
import sys

from .common import c_name, c_member, camel_to_upper

BUILTINS = [
    # json name, C type, json-type, visitor suffix, pointer
    ('str', 'char *', 'string', 'str', True),
    ('number', 'double', 'number', 'number', False),
    ('int', 'int64_t', 'int', 'int', False),
    ('int8', 'int8_t', 'int', 'int8', False),
    ('int16', 'int16_t', 'int', 'int16', False),
    ('int32', 'int32_t', 'int', 'int32', False),
    ('int64', 'int64_t', 'int', 'int64', False),
    ('uint8', 'uint8_t', 'int', 'uint8', False),
    ('uint16', 'uint16_t', 'int', 'uint16', False),
    ('uint32', 'uint32_t', 'int', 'uint32', False),
    ('uint64', 'uint64_t', 'int', 'uint64', False),
    ('size', 'uint64_t', 'int', 'size', False),
    ('bool', 'bool', 'boolean', 'bool', False),
    ('any', 'ZObject *', 'value', 'any', True),
    ('null', 'ZNull *', 'null', 'null', True),
]

BUILTIN_MODULE = './builtin'

# The build conditions the schema may name, and whether this build has each.
BUILD_CONDITIONS = {
    'CONFIG_SPICE': False,
    'CONFIG_VNC': False,
    'CONFIG_SGX': False,
    'CONFIG_REPLAY': False,
    'CONFIG_SECRET_KEYRING': False,
    # The host file driver's reopen between read-only and read-write as its
    # users come and go is a behaviour of the POSIX build this system has not.
    'CONFIG_POSIX': False,
    'TARGET_I386': True,
    'TARGET_S390X': False,
    'TARGET_ARM': False,
}
EMPTY_OBJECT = 'z_empty'


class SchemaError(Exception):
    pass


class Entity:
    meta = None

    def __init__(self, name, module, info):
        self.name = name
        self.module = module
        self.info = info
        self.number = None
        self.features = []
        self.excluded = False
        self.code = True
        self.declared_features = False

    def mask(self, schema):
        return schema.feature_mask(self.features)

    def special_mask(self, schema):
        return self.mask(schema) & 3


class Type(Entity):
    implicit = False

    def c_name(self):
        return c_name(self.name)

    def c_type(self):
        return c_name(self.name) + ' *'

    def c_param_type(self):
        return self.c_type()

    def is_pointer(self):
        return True

    def visit_fn(self):
        return 'visit_type_' + self.c_name()

    def shown_name(self):
        return str(self.number)

    def ztype(self):
        return None


class Builtin(Type):
    meta = 'builtin'

    def __init__(self, name, ctype, json_type, visit, pointer):
        super().__init__(name, BUILTIN_MODULE, 'builtin')
        self.ctype = ctype
        self.json_type = json_type
        self.visit = visit
        self.pointer = pointer

    def c_type(self):
        return self.ctype

    def c_param_type(self):
        return 'const char *' if self.name == 'str' else self.ctype

    def is_pointer(self):
        return self.pointer

    def visit_fn(self):
        return 'visit_type_' + self.visit

    def shown_name(self):
        return self.json_type if self.json_type == 'int' else self.name

    def ztype(self):
        return {'string': 'ZTYPE_ZSTRING', 'number': 'ZTYPE_ZNUM', 'int': 'ZTYPE_ZNUM',
                'boolean': 'ZTYPE_ZBOOL', 'null': 'ZTYPE_ZNULL', 'value': None}[self.json_type]


class EnumValue:
    def __init__(self, name, features):
        self.name = name
        self.features = features


class Enum(Type):
    meta = 'enum'

    def __init__(self, name, module, info, values, prefix=None, gen=True):
        super().__init__(name, module, info)
        self.values = values
        self.prefix = prefix or camel_to_upper(name)
        self.gen = gen

    def c_type(self):
        return c_name(self.name)

    def is_pointer(self):
        return False

    def ztype(self):
        return 'ZTYPE_ZSTRING'

    def const(self, value):
        return self.prefix + '_' + c_name(value).upper()


class Array(Type):
    meta = 'array'

    def __init__(self, element_name, module, info):
        super().__init__(element_name + 'List', module, info)
        self.element_name = element_name
        self.element = None

    def shown_name(self):
        return '[' + self.element.shown_name() + ']'

    def ztype(self):
        return 'ZTYPE_ZLIST'


class Member:
    def __init__(self, name, type_ref, optional, features, sensitive, info):
        self.name = name
        self.type_ref = type_ref
        self.type = None
        self.optional = optional
        self.features = features
        self.sensitive = sensitive
        self.info = info

    def c_name(self):
        return c_member(self.name)

    def needs_flag(self):
        return self.optional and (not self.type.is_pointer() or isinstance(self.type, Array))


class Object(Type):
    meta = 'object'

    def __init__(self, name, module, info, members, base_ref=None, implicit=False):
        super().__init__(name, module, info)
        self.members = members
        self.base_ref = base_ref
        self.base = None
        self.implicit = implicit
        self.tag = None          # discriminator member name (unions)
        self.variants = []       # (value, branch type name, branch Object)

    def all_members(self):
        own = list(self.members)
        if self.base:
            return self.base.all_members() + own
        return own

    def is_union(self):
        return self.tag is not None

    def tag_member(self):
        for m in self.all_members():
            if m.name == self.tag:
                return m
        raise SchemaError('%s: union %s has no member %s' % (self.info, self.name, self.tag))

    def ztype(self):
        return 'ZTYPE_ZDICT'

    def is_empty(self):
        return not self.all_members() and not self.variants


class Alternate(Type):
    meta = 'alternate'

    def __init__(self, name, module, info, branches):
        super().__init__(name, module, info)
        self.branches = branches   # list of Member (name, type)


class Command(Entity):
    meta = 'command'

    def __init__(self, name, module, info, arg_type, boxed, ret_ref, options, features,
                 gen=True):
        super().__init__(name, module, info)
        # False: the handler takes the whole argument dictionary and is
        # registered by hand; no marshaller is generated.
        self.gen = gen
        self.arg_type = arg_type
        self.boxed = boxed
        self.ret_ref = ret_ref
        self.ret_type = None
        self.options = options
        self.features = features

    def c_name(self):
        return c_name(self.name)


class Event(Entity):
    meta = 'event'

    def __init__(self, name, module, info, arg_type, boxed, features):
        super().__init__(name, module, info)
        self.arg_type = arg_type
        self.boxed = boxed
        self.features = features


class Module:
    def __init__(self, name, path):
        self.name = name
        self.path = path
        self.includes = []   # Module objects directly included

    def c_name(self):
        return c_name(self.name)


class Schema:
    def __init__(self, path, conditions=None):
        self.conditions = dict(BUILD_CONDITIONS)
        self.conditions.update(conditions or {})
        self._cur_excluded, self._cur_code = False, True
        self.entities = []       # creation order
        self.types = {}
        self.modules = []        # order of first inclusion
        self.module_by_path = {}
        self.features = ['deprecated', 'unstable']
        self.files = []
        self.commands = []
        self.events = []
        self._builtin_module = Module(BUILTIN_MODULE, None)
        self.modules.append(self._builtin_module)
        for b in BUILTINS:
            t = Builtin(*b)
            self._add(t)
            arr = Array(t.name, BUILTIN_MODULE, 'builtin')
            arr.element = t
            self._add(arr)
        empty = Object(EMPTY_OBJECT, BUILTIN_MODULE, 'builtin', [], implicit=True)
        self._add(empty)
        ztype = Enum('ZType', BUILTIN_MODULE, 'builtin',
                     [EnumValue(v, []) for v in
                      ('none', 'znull', 'znum', 'zstring', 'zdict', 'zlist', 'zbool')])
        self._add(ztype)
        self._read_file(os.path.abspath(path), None)
        self._resolve()

    # --- reading ---------------------------------------------------------
    def _add(self, ent):
        ent.number = len(self.entities)
        self.entities.append(ent)
        if isinstance(ent, Type):
            if ent.name in self.types:
                raise SchemaError('%s: type %s defined twice' % (ent.info, ent.name))
            self.types[ent.name] = ent
        else:
            kind = 'command' if isinstance(ent, Command) else 'event'
            seen = self.commands if isinstance(ent, Command) else self.events
            if any(o.name == ent.name for o in seen):
                raise SchemaError('%s: %s %s defined twice' % (ent.info, kind, ent.name))
            seen.append(ent)

    def _read_file(self, path, parent):
        if path in self.module_by_path:
            mod = self.module_by_path[path]
            if parent:
                parent.includes.append(mod)
            return
        name = os.path.splitext(os.path.basename(path))[0]
        mod = Module(name, path)
        self.module_by_path[path] = mod
        self.modules.append(mod)
        self.files.append(path)
        if parent:
            parent.includes.append(mod)
        try:
            with open(path, encoding='utf-8') as f:
                entries = json.load(f)
        except (OSError, ValueError) as e:
            raise SchemaError('%s: %s' % (path, e))
        if not isinstance(entries, list):
            raise SchemaError('%s: a module is a JSON array of entries' % path)
        for i, entry in enumerate(entries):
            info = '%s: entry %d' % (os.path.basename(path), i + 1)
            if not isinstance(entry, dict):
                raise SchemaError('%s: not an object' % info)
            for kind in ('enum', 'struct', 'union', 'alternate', 'command', 'event'):
                if isinstance(entry.get(kind), str):
                    info += ' (%s %s)' % (kind, entry[kind])
                    break
            if 'include' in entry:
                self._read_file(os.path.join(os.path.dirname(path), entry['include']), mod)
                continue
            if 'reserve' in entry:
                self._reserve(mod, entry, info)
                continue
            self._read_entry(mod, entry, info)

    def _cond(self, cond, info):
        """Whether this build has COND; refuses a condition no build knows."""
        if cond is None:
            return True
        if isinstance(cond, str):
            if cond not in self.conditions:
                raise SchemaError('%s: unknown build condition %s' % (info, cond))
            return self.conditions[cond]
        if isinstance(cond, dict) and len(cond) == 1:
            (op, arg), = cond.items()
            if op == 'not':
                return not self._cond(arg, info)
            if op in ('all', 'any') and isinstance(arg, list) and arg:
                results = [self._cond(c, info) for c in arg]
                return all(results) if op == 'all' else any(results)
        raise SchemaError('%s: bad build condition %r' % (info, cond))

    def _note_features(self, feats, info):
        """The names of the features this build has; every one takes a bit."""
        if not isinstance(feats, list):
            raise SchemaError('%s: features must be an array' % info)
        out = []
        for f in feats:
            cond = None
            if isinstance(f, dict):
                cond = f.get('if')
                f = f.get('name')
            if not isinstance(f, str):
                raise SchemaError('%s: a feature is a name' % info)
            if f not in self.features:
                self.features.append(f)
            if self._cond(cond, info):
                out.append(f)
        return out

    def _reserve(self, mod, entry, info):
        """Numbers of definitions that no build of this system has: taken
        like those of excluded definitions, with no code and no entry."""
        count = entry['reserve']
        if set(entry) != {'reserve'} or not isinstance(count, int) or isinstance(count, bool) \
                or count < 1:
            raise SchemaError('%s: a reserve entry is {"reserve": COUNT}, COUNT at least 1' % info)
        for _ in range(count):
            ent = Object('z_reserved_%d' % len(self.entities), mod.name, info, [], implicit=True)
            ent.excluded, ent.code = True, False
            self._add(ent)

    def _type_ref(self, ref, mod, info):
        """Names the type; creates an array type at its first reference."""
        if isinstance(ref, list):
            if len(ref) != 1 or not isinstance(ref[0], str):
                raise SchemaError('%s: an array type is [TYPE]' % info)
            name = ref[0] + 'List'
            if name not in self.types:
                arr = Array(ref[0], None, info)
                arr.excluded, arr.code = self._cur_excluded, self._cur_code
                self._add(arr)
            else:
                arr = self.types[name]
                if isinstance(arr, Array):
                    # Built as soon as anything built refers to it.
                    arr.excluded = arr.excluded and self._cur_excluded
                    arr.code = arr.code or (self._cur_code and not self._cur_excluded)
            return name
        if not isinstance(ref, str):
            raise SchemaError('%s: bad type reference %r' % (info, ref))
        return ref

    def _members(self, data, mod, info, allow_sensitive=False):
        if not isinstance(data, dict):
            raise SchemaError('%s: members must be an object' % info)
        out = []
        for key, val in data.items():
            optional = key.startswith('*')
            name = key[1:] if optional else key
            feats = []
            sensitive = False
            if isinstance(val, dict):
                if not self._cond(val.get('if'), '%s member %s' % (info, name)):
                    continue
                optional = optional or bool(val.get('optional', False))
                feats = self._note_features(val.get('features', []), info)
                sensitive = bool(val.get('sensitive', False))
                if sensitive and not allow_sensitive:
                    raise SchemaError('%s: only command arguments and struct members can be sensitive'
                                      % info)
                val = val.get('type')
            out.append(Member(name, self._type_ref(val, mod, info), optional, feats,
                              sensitive, info))
        return out

    def _implicit(self, name, data, mod, info, allow_sensitive=False):
        members = self._members(data, mod, info, allow_sensitive)
        return Object(name, mod.name, info, members, implicit=True)

    def _read_entry(self, mod, e, info):
        first = len(self.entities)
        excluded = not self._cond(e.get('if'), info)
        code = bool(e.get('code', True))
        self._cur_excluded, self._cur_code = excluded, code
        feats = self._note_features(e.get('features', []), info)
        self._read_definition(mod, e, info, feats)
        for ent in self.entities[first:]:
            # An array type created here belongs to its element, not to this entry.
            if not isinstance(ent, Array):
                ent.excluded = excluded
                ent.code = code
                if not getattr(ent, 'implicit', False):
                    ent.declared_features = bool(e.get('features'))

    def _read_definition(self, mod, e, info, feats):
        if 'enum' in e:
            values = []
            for v in e['data']:
                if isinstance(v, dict):
                    feats_v = self._note_features(v.get('features', []), info)
                    if self._cond(v.get('if'), '%s value %s' % (info, v.get('name'))):
                        values.append(EnumValue(v['name'], feats_v))
                else:
                    values.append(EnumValue(v, []))
            t = Enum(e['enum'], mod.name, info, values, e.get('prefix'), e.get('gen', True))
            t.features = feats
            self._add(t)
        elif 'struct' in e:
            base = e.get('base')
            members = self._members(e.get('data', {}), mod, info, True)
            t = Object(e['struct'], mod.name, info, members,
                       self._type_ref(base, mod, info) if base else None)
            t.features = feats
            self._add(t)
            # A list type nothing in the schema refers to yet, for C callers.
            if e.get('list'):
                self._type_ref([e['struct']], mod, info)
        elif 'union' in e:
            name = e['union']
            base = e.get('base')
            base_ref = None
            if isinstance(base, dict):
                b = self._implicit('z_obj_%s_base' % name, base, mod, info, True)
                self._add(b)
                base_ref = b.name
            elif base:
                base_ref = base
            else:
                raise SchemaError('%s: union %s needs a base' % (info, name))
            t = Object(name, mod.name, info, [], base_ref)
            t.tag = e.get('discriminator')
            if not t.tag:
                raise SchemaError('%s: union %s needs a discriminator' % (info, name))
            for value, branch in e.get('data', {}).items():
                if isinstance(branch, dict):
                    if not self._cond(branch.get('if'), '%s branch %s' % (info, value)):
                        continue
                    branch = branch.get('type')
                if not isinstance(branch, str):
                    raise SchemaError('%s: union branches name struct types' % info)
                t.variants.append([value, branch, None])
            t.features = feats
            self._add(t)
        elif 'alternate' in e:
            branches = self._members(e['data'], mod, info)
            t = Alternate(e['alternate'], mod.name, info, branches)
            t.features = feats
            self._add(t)
        elif 'command' in e:
            name = e['command']
            data = e.get('data')
            arg_type = None
            if isinstance(data, dict):
                arg_type = self._implicit('z_obj_%s_arg' % c_name(name), data, mod, info, True)
                self._add(arg_type)
            elif data:
                arg_type = data
            ret = e.get('returns')
            ret_ref = self._type_ref(ret, mod, info) if ret is not None else None
            options = []
            if e.get('allow-oob'):
                options.append('ZCO_ALLOW_OOB')
            if e.get('allow-preconfig'):
                options.append('ZCO_ALLOW_PRECONFIG')
            if e.get('coroutine'):
                options.append('ZCO_COROUTINE')
            if 'ZCO_ALLOW_OOB' in options and 'ZCO_COROUTINE' in options:
                raise SchemaError('%s: a command cannot be both out-of-band and coroutine'
                                  % info)
            c = Command(name, mod.name, info, arg_type, bool(e.get('boxed')), ret_ref,
                        options, feats, e.get('gen', True))
            self._add(c)
        elif 'event' in e:
            name = e['event']
            data = e.get('data')
            arg_type = None
            if isinstance(data, dict):
                arg_type = self._implicit('z_obj_%s_arg' % c_name(name), data, mod, info)
                self._add(arg_type)
            elif data:
                arg_type = data
            ev = Event(name, mod.name, info, arg_type, bool(e.get('boxed')), feats)
            self._add(ev)
        else:
            raise SchemaError('%s: unknown kind of entry %s' % (info, list(e)))

    # --- resolution -------------------------------------------------------
    def lookup(self, name, info):
        t = self.types.get(name)
        if not t:
            raise SchemaError('%s: unknown type %s' % (info, name))
        return t

    def _use(self, name, info, user):
        """The type NAME as USER refers to it: what is built may name only what is built."""
        t = self.lookup(name, info)
        if t.excluded and not user.excluded:
            raise SchemaError('%s: %s refers to %s, which this build leaves out' %
                              (info, user.name, name))
        if not t.code and user.code and not user.excluded:
            raise SchemaError('%s: %s refers to %s, which has no code' % (info, user.name, name))
        return t

    def _resolve(self):
        for ent in self.entities:
            if isinstance(ent, Array) and ent.element is None:
                ent.element = self._use(ent.element_name, ent.info, ent)
        for ent in self.entities:
            if isinstance(ent, Array) and ent.module is None:
                ent.module = ent.element.module
        for ent in self.entities:
            if ent.excluded:
                # Nothing is generated from it; its references need not resolve.
                continue
            if isinstance(ent, Object):
                for m in ent.members:
                    m.type = self._use(m.type_ref, m.info, ent)
                if ent.base_ref:
                    ent.base = self._use(ent.base_ref, ent.info, ent)
                    if not isinstance(ent.base, Object) or ent.base.is_union():
                        raise SchemaError('%s: base of %s must be a struct' %
                                          (ent.info, ent.name))
            elif isinstance(ent, Alternate):
                for m in ent.branches:
                    m.type = self._use(m.type_ref, m.info, ent)
            elif isinstance(ent, Command):
                if isinstance(ent.arg_type, str):
                    ent.arg_type = self._use(ent.arg_type, ent.info, ent)
                if ent.ret_ref:
                    ent.ret_type = self._use(ent.ret_ref, ent.info, ent)
            elif isinstance(ent, Event):
                if isinstance(ent.arg_type, str):
                    ent.arg_type = self._use(ent.arg_type, ent.info, ent)
        for ent in self.entities:
            if ent.excluded:
                continue
            if isinstance(ent, Object) and ent.is_union():
                tag = ent.tag_member()
                if not isinstance(tag.type, Enum) or tag.optional:
                    raise SchemaError('%s: discriminator of %s must be a mandatory enum' %
                                      (ent.info, ent.name))
                values = [v.name for v in tag.type.values]
                for var in ent.variants:
                    if var[0] not in values:
                        raise SchemaError('%s: %s is no value of %s' %
                                          (ent.info, var[0], tag.type.name))
                    var[2] = self._use(var[1], ent.info, ent)
                    # A branch may itself be a union (its own tag stands
                    # beside the outer one in the same object).
                    if not isinstance(var[2], Object):
                        raise SchemaError('%s: branch %s must be a struct' %
                                          (ent.info, var[0]))
            elif isinstance(ent, Alternate):
                seen = {}
                for m in ent.branches:
                    if m.optional:
                        raise SchemaError('%s: alternate branches are not optional' % m.info)
                    zt = m.type.ztype()
                    if zt is None:
                        raise SchemaError('%s: alternate branch of type %s' %
                                          (m.info, m.type.name))
                    if zt in seen:
                        raise SchemaError('%s: branches %s and %s of %s are ambiguous' %
                                          (m.info, seen[zt], m.name, ent.name))
                    seen[zt] = m.name
            elif isinstance(ent, (Command, Event)):
                if ent.arg_type is not None:
                    if not isinstance(ent.arg_type, Object):
                        raise SchemaError('%s: arguments of %s must be a struct' %
                                          (ent.info, ent.name))
                    if ent.arg_type.is_union() and not ent.boxed:
                        raise SchemaError('%s: union arguments of %s must be boxed' %
                                          (ent.info, ent.name))

    # Features with users keep fixed bits; every other feature takes the
    # next bit left free, in the order features first appear.
    SPECIAL_FEATURE_BITS = {'deprecated': 0, 'unstable': 1, 'allow-write-only-overlay': 2,
                            'allowed-by-guest': 5, 'savevm-monitor-nodes': 9}

    def feature_bit(self, feature):
        if feature in self.SPECIAL_FEATURE_BITS:
            return self.SPECIAL_FEATURE_BITS[feature]
        taken = set(self.SPECIAL_FEATURE_BITS.values())
        bit = 0
        for f in self.features:
            if f in self.SPECIAL_FEATURE_BITS:
                continue
            while bit in taken:
                bit += 1
            if f == feature:
                return bit
            taken.add(bit)
        raise SchemaError('feature %s is not declared' % feature)

    def feature_mask(self, feats):
        mask = 0
        for f in feats:
            mask |= 1 << self.feature_bit(f)
        return mask

    def module_entities(self, mod_name):
        """The entities of a module that generate code, in creation order."""
        return [e for e in self.entities
                if e.module == mod_name and not e.excluded and e.code]

    def user_modules(self):
        return [m for m in self.modules if m.name != BUILTIN_MODULE and self.module_entities(m.name)]

    def grouped(self, entities):
        """ENTITIES grouped by module (modules in order of first inclusion),
        creation order inside a module."""
        rank = {m.name: i for i, m in enumerate(self.modules)}
        return sorted(entities, key=lambda e: (rank[e.module], e.number))

    def literal_entities(self):
        """The entities the introspection literal describes, in its order."""
        return self.grouped([e for e in self.entities if not e.excluded])

    def built_commands(self):
        return self.grouped([c for c in self.commands if not c.excluded])

    def event_numbering(self):
        """Every event with its ZAPIEvent value; excluded events keep theirs."""
        return list(enumerate(self.grouped(self.events)))


def load(path, conditions=None):
    try:
        return Schema(path, conditions)
    except SchemaError as e:
        sys.exit('zapi-gen: %s' % e)
