#!/usr/bin/env python3
"""Tests of the schema generator's naming rules and schema checks."""
import json
import os
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
sys.path.insert(0, os.path.join(ROOT, 'scripts'))

from zapi import gen_commands, gen_introspect, main as zmain  # noqa: E402
from zapi.common import c_member, c_name, camel_to_upper  # noqa: E402
from zapi.schema import Schema, SchemaError  # noqa: E402

FIXTURE = os.path.join(ROOT, 'tests', 'unit', 'zapi', 'schema', 'test-schema.json')


class Naming(unittest.TestCase):
    def test_enumerator_prefixes(self):
        for name, prefix in [('OnOffAuto', 'ON_OFF_AUTO'), ('OffAutoPCIBAR', 'OFF_AUTO_PCIBAR'),
                             ('PCIELinkSpeed', 'PCIE_LINK_SPEED'), ('JSONType', 'JSON_TYPE'),
                             ('ZType', 'ZTYPE'), ('ZMPCapability', 'ZMP_CAPABILITY'),
                             ('S390CrashReason', 'S390_CRASH_REASON'),
                             ('ZapiErrorClass', 'ZAPI_ERROR_CLASS')]:
            self.assertEqual(camel_to_upper(name), prefix, name)

    def test_code_names(self):
        self.assertEqual(c_name('query-version'), 'query_version')
        self.assertEqual(c_member('hyper-v'), 'hyper_v')
        for word in ('case', 'class', 'default', 'enum', 'errno', 'namespace', 'restrict',
                     'static', 'template', 'typename', 'unix', 'volatile'):
            self.assertEqual(c_member(word), 'z_' + word)


def load(entries, others=None):
    """A schema of module m.json holding ENTRIES; OTHERS names more module files."""
    with tempfile.TemporaryDirectory() as d:
        for name, content in [('m.json', entries)] + list((others or {}).items()):
            with open(os.path.join(d, name), 'w') as f:
                json.dump(content, f)
        return Schema(os.path.join(d, 'm.json'))


def literal(schema):
    return {d['name']: d for d in (gen_introspect.entity_dict(schema, e)
                                    for e in schema.literal_entities())}


class Checks(unittest.TestCase):
    def test_bad_schemas_are_refused(self):
        bad = [
            [{'struct': 'A', 'data': {'x': 'Missing'}}],
            [{'alternate': 'A', 'data': {'a': 'str', 'b': 'str'}}],
            [{'struct': 'B', 'data': {'k': 'str'}},
             {'union': 'U', 'base': 'B', 'discriminator': 'k', 'data': {}}],
            [{'command': 'c', 'allow-oob': True, 'coroutine': True}],
            [{'event': 'EV', 'data': {'p': {'type': 'str', 'sensitive': True}}}],
            [{'enum': 'E', 'data': ['a']}, {'enum': 'E', 'data': ['b']}],
            [{'command': 'c'}, {'command': 'c'}],
            [{'event': 'EV'}, {'event': 'EV'}],
            [{'struct': 'S', 'if': 'CONFIG_NOBODY_HAS_THIS', 'data': {}}],
            [{'struct': 'S', 'data': {'m': {'type': 'int', 'if': {'not': 'CONFIG_NOPE'}}}}],
            [{'enum': 'E', 'data': [{'name': 'a', 'if': {'all': []}}]}],
            # What is built may not name what the build leaves out.
            [{'struct': 'R', 'if': 'CONFIG_SPICE', 'data': {}},
             {'struct': 'S', 'data': {'r': 'R'}}],
            # A union branch whose value the build leaves out.
            [{'enum': 'K', 'data': ['a', {'name': 'b', 'if': 'CONFIG_SPICE'}]},
             {'struct': 'B', 'data': {}},
             {'union': 'U', 'base': {'k': 'K'}, 'discriminator': 'k', 'data': {'b': 'B'}}],
        ]
        for entries in bad:
            with self.assertRaises(SchemaError, msg=entries):
                load(entries)

    def test_messages_name_the_file_and_entry(self):
        cases = [
            ([{'struct': 'A', 'data': {}}, {'struct': 'B', 'data': {'x': 'Missing'}}],
             'm.json: entry 2 (struct B)', 'unknown type Missing'),
            ([{'enum': 'K', 'data': ['a']}, {'struct': 'S', 'data': {}},
              {'union': 'U', 'base': {'k': 'K'}, 'discriminator': 'k', 'data': {'z': 'S'}}],
             'm.json: entry 3 (union U)', 'z is no value of K'),
            ([{'command': 'c', 'if': 'CONFIG_UNHEARD_OF'}],
             'm.json: entry 1 (command c)', 'unknown build condition CONFIG_UNHEARD_OF'),
            ([{'event': 'E'}, {'event': 'E'}], 'm.json: entry 2 (event E)', 'defined twice'),
        ]
        for entries, where, what in cases:
            with self.assertRaises(SchemaError) as cm:
                load(entries)
            self.assertIn(where, str(cm.exception))
            self.assertIn(what, str(cm.exception))

    def test_a_refused_schema_writes_nothing(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, 'm.json')
            with open(path, 'w') as f:
                json.dump([{'struct': 'S', 'data': {'x': 'Missing'}}], f)
            out = os.path.join(d, 'out')
            with self.assertRaises(SystemExit):
                zmain.main(['-o', out, path])
            self.assertFalse(os.path.exists(out))

    def test_numbering_and_features(self):
        s = load([{'enum': 'E', 'data': [{'name': 'a', 'features': ['x-feat', 'deprecated']}]},
                  {'command': 'c', 'data': {'l': ['S']}, 'features': ['unstable', 'y']},
                  {'struct': 'S', 'data': {}}])
        self.assertEqual(s.types['E'].number, 32)
        self.assertEqual(s.types['SList'].number, 33)          # created at its first use
        self.assertEqual(s.types['z_obj_c_arg'].number, 34)    # just before its command
        self.assertEqual(s.types['S'].number, 36)
        # Bits 2, 5 and 9 are held for the features with users; the others
        # take the free bits in order of first use.
        self.assertEqual(s.feature_mask(['deprecated', 'x-feat']), 9)
        self.assertEqual(s.feature_mask(['y']), 16)

    def test_excluded_definitions_take_numbers_without_code_or_entries(self):
        s = load([{'struct': 'Gone', 'if': 'CONFIG_SPICE', 'data': {'l': ['Gone']}},
                  {'command': 'gone-cmd', 'if': 'CONFIG_SPICE', 'data': {'p': 'int'}},
                  {'event': 'GONE', 'if': 'CONFIG_SPICE'},
                  {'struct': 'Kept', 'data': {'a': 'int',
                                              'b': {'type': 'Gone', 'if': 'CONFIG_SPICE'}}},
                  {'enum': 'E', 'data': ['x', {'name': 'y', 'if': 'CONFIG_SPICE'}, 'z']},
                  {'event': 'KEPT'}])
        # GoneList 32 (just before its first user), Gone 33, the command's argument
        # type 34, gone-cmd 35, GONE 36.
        self.assertEqual(s.types['GoneList'].number, 32)
        self.assertEqual(s.types['Gone'].number, 33)
        self.assertEqual(s.types['Kept'].number, 37)
        self.assertEqual(s.types['E'].number, 38)
        self.assertEqual([m.name for m in s.types['Kept'].members], ['a'])
        self.assertEqual([v.name for v in s.types['E'].values], ['x', 'z'])
        m = s.modules[1]
        code = [e.name for e in s.module_entities(m.name)]
        self.assertNotIn('Gone', code)
        self.assertNotIn('GoneList', code)
        self.assertNotIn('z_obj_gone_cmd_arg', code)
        self.assertEqual(gen_commands.generated_commands(s), [])
        self.assertEqual([e.name for e in gen_commands.module_events(s, m)], ['KEPT'])
        lit = literal(s)
        self.assertEqual(sorted(lit), sorted(['str', '[str]', 'number', '[number]', 'int',
                                              '[int]', 'bool', '[bool]', 'any', '[any]',
                                              'null', '[null]', '30', '31', '37', '38',
                                              'KEPT']))
        self.assertEqual([v['name'] for v in lit['38']['members']], ['x', 'z'])
        # An excluded event keeps its enumerator.
        self.assertEqual([(i, e.name) for i, e in s.event_numbering()], [(0, 'GONE'), (1, 'KEPT')])

    def test_reserved_numbers_take_numbers_and_yield_nothing(self):
        s = load([{'struct': 'A', 'data': {}},
                  {'reserve': 3},
                  {'struct': 'B', 'data': {'l': ['A']}}])
        self.assertEqual(s.types['A'].number, 32)
        self.assertEqual(s.types['AList'].number, 36)
        self.assertEqual(s.types['B'].number, 37)
        self.assertEqual([e.name for e in s.module_entities(s.modules[1].name)],
                         ['A', 'AList', 'B'])
        self.assertEqual(sorted(n for n in literal(s) if n[0].isdigit()),
                         ['30', '31', '32', '37'])
        for bad in (0, -1, True, '2', None):
            with self.assertRaises(SchemaError, msg=bad):
                load([{'reserve': bad}])
        with self.assertRaises(SchemaError):
            load([{'reserve': 2, 'if': 'CONFIG_SPICE'}])

    def test_features_all_excluded_leave_an_empty_list(self):
        s = load([{'struct': 'S', 'features': [{'name': 'remote', 'if': 'CONFIG_SPICE'}],
                   'data': {}},
                  {'struct': 'T', 'data': {}},
                  {'struct': 'U', 'features': [{'name': 'remote', 'if': 'CONFIG_SPICE'},
                                               'unstable'], 'data': {}}])
        lit = literal(s)
        self.assertEqual(lit[str(s.types['S'].number)]['features'], [])
        self.assertNotIn('features', lit[str(s.types['T'].number)])
        self.assertEqual(lit[str(s.types['U'].number)]['features'], ['unstable'])
        # The excluded feature still takes its bit.
        self.assertEqual(s.features, ['deprecated', 'unstable', 'remote'])

    def test_union_variants_declared_order_then_the_rest_empty(self):
        s = load([{'enum': 'K', 'data': ['a', 'b', {'name': 'x', 'if': 'CONFIG_SPICE'},
                                         'c', 'd']},
                  {'struct': 'B1', 'data': {'v': 'int'}},
                  {'struct': 'B2', 'data': {}},
                  {'union': 'U', 'base': {'k': 'K'}, 'discriminator': 'k',
                   'data': {'c': 'B1', 'a': 'B2', 'x': {'type': 'B1', 'if': 'CONFIG_SPICE'}}}])
        b1, b2 = str(s.types['B1'].number), str(s.types['B2'].number)
        u = literal(s)[str(s.types['U'].number)]
        self.assertEqual(u['tag'], 'k')
        self.assertEqual(u['variants'], [{'case': 'c', 'type': b1}, {'case': 'a', 'type': b2},
                                         {'case': 'b', 'type': '30'},
                                         {'case': 'd', 'type': '30'}])

    def test_module_grouped_order_with_an_include_at_the_top(self):
        s = load([{'include': 'sub.json'},
                  {'struct': 'Own', 'data': {'l': ['SubThing']}},
                  {'command': 'own-cmd'},
                  {'event': 'OWN'}],
                 {'sub.json': [{'struct': 'SubThing', 'data': {}},
                               {'command': 'sub-cmd'},
                               {'event': 'SUB'}]})
        # The included module's entities are created first ...
        self.assertLess(s.types['SubThing'].number, s.types['Own'].number)
        # ... but the including module is listed first; an array created while
        # reading a later module goes after the rest of its element's module.
        names = [e.name for e in s.literal_entities() if e.module != './builtin']
        self.assertEqual(names, ['Own', 'own-cmd', 'OWN', 'SubThing', 'sub-cmd', 'SUB',
                                 'SubThingList'])
        self.assertEqual([c.name for c in gen_commands.generated_commands(s)],
                         ['own-cmd', 'sub-cmd'])
        self.assertEqual([e.name for _, e in s.event_numbering()], ['OWN', 'SUB'])

    def test_fixture_schema(self):
        s = Schema(FIXTURE)
        self.assertEqual([m.name for m in s.modules[1:]], ['test-schema', 'test-sub'])
        self.assertEqual([(i, e.name) for i, e in s.event_numbering()],
                         [(0, 'TEST_EVENT'), (1, 'TEST_PLAIN'), (2, 'TEST_REMOTE'),
                          (3, 'TEST_LAST'), (4, 'TEST_SUB_EVENT')])
        lit = literal(s)
        self.assertNotIn(str(s.types['TestRemote'].number), lit)
        self.assertNotIn('TEST_REMOTE', lit)
        trimmed = lit[str(s.types['TestTrimmed'].number)]
        self.assertEqual(trimmed['features'], [])
        self.assertEqual([m['name'] for m in trimmed['members']], ['kept'])
        picked = lit[str(s.types['TestPicked'].number)]
        self.assertEqual([v['case'] for v in picked['variants']], ['c', 'a', 'b'])

    def test_main_schema_anchors(self):
        s = Schema(os.path.join(ROOT, 'zapi', 'schema', 'zapi-schema.json'))
        bits = [s.feature_bit(f) for f in s.features]
        self.assertEqual(len(bits), len(set(bits)), 'two features share a bit')
        self.assertEqual(s.feature_mask(['allow-write-only-overlay']), 4)
        self.assertEqual(s.feature_mask(['allowed-by-guest']), 32)
        self.assertEqual(s.feature_mask(['savevm-monitor-nodes']), 512)
        self.assertEqual(s.types['ZapiErrorClass'].number, 32)
        self.assertEqual(s.types['OnOffAuto'].number, 34)
        self.assertEqual(s.types['UfsFaultInjectMode'].number, 46)
        anchors = {'ZCryptoAkCipherOptions': 142, 'DisplayType': 785, 'CompatPolicyInput': 917,
                   'ZMPCapabilityList': 920, 'z_obj_zmp_capabilities_arg': 921,
                   'MonitorOptions': 932, 'SchemaInfoList': 933, 'SchemaMetaType': 935,
                   'z_obj_SchemaInfo_base': 936, 'SchemaInfo': 937, 'SchemaInfoEvent': 953,
                   'VfioMigrationState': 1357, 'z_obj_VFIO_MIGRATION_arg': 1358}
        self.assertEqual({n: s.types[n].number for n in anchors}, anchors)
        self.assertEqual(s.types['PCIELinkSpeed'].const('2_5'), 'PCIE_LINK_SPEED_2_5')


if __name__ == '__main__':
    unittest.main()
