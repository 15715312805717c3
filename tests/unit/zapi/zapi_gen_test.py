#!/usr/bin/env python3
"""Tests of the schema generator's naming rules and schema checks."""
import json
import os
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
sys.path.insert(0, os.path.join(ROOT, 'scripts'))

from zapi.common import c_member, c_name, camel_to_upper  # noqa: E402
from zapi.schema import Schema, SchemaError  # noqa: E402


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


def load(entries):
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, 'm.json')
        with open(path, 'w') as f:
            json.dump(entries, f)
        return Schema(path)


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
        ]
        for entries in bad:
            with self.assertRaises(SchemaError, msg=entries):
                load(entries)

    def test_numbering_and_features(self):
        s = load([{'enum': 'E', 'data': [{'name': 'a', 'features': ['x-feat', 'deprecated']}]},
                  {'command': 'c', 'data': {'l': ['S']}, 'features': ['unstable', 'y']},
                  {'struct': 'S', 'data': {}}])
        self.assertEqual(s.types['E'].number, 32)
        self.assertEqual(s.types['SList'].number, 33)          # created at its first use
        self.assertEqual(s.types['z_obj_c_arg'].number, 34)    # just before its command
        self.assertEqual(s.types['S'].number, 36)
        self.assertEqual(s.feature_mask(['deprecated', 'x-feat']), 5)
        self.assertEqual(s.feature_mask(['y']), 8)

    def test_main_schema_anchors(self):
        s = Schema(os.path.join(ROOT, 'zapi', 'schema', 'zapi-schema.json'))
        self.assertEqual(s.types['ZapiErrorClass'].number, 32)
        self.assertEqual(s.types['OnOffAuto'].number, 34)
        self.assertEqual(s.types['UfsFaultInjectMode'].number, 46)
        self.assertEqual(s.types['PCIELinkSpeed'].const('2_5'), 'PCIE_LINK_SPEED_2_5')


if __name__ == '__main__':
    unittest.main()
