#!/usr/bin/env python3
"""Generates the key tables of the input-barrier client from Debian data.

  X.org keyboard-driver key code -> Linux key code: the default section of
      xkb-data's keycodes/xfree86 joined with keycodes/evdev on key names
      (Linux code = evdev code - 8).
  X11 keysym -> Linux key code: the keysyms of the US layout over the pc105
      base (symbols/pc, symbols/us and what they include), first level first.
  X11 keysym names: X11/keysymdef.h of x11proto-dev, Latin-1 first.

usage: barrier-keymaps.py XKB_DIR KEYSYMDEF_H OUTPUT.cc
"""
import re
import sys


def strip_comments(text):
    return re.sub(r'//[^\n]*', '', text)


def sections(text):
    """Yields (flags, name, body) of each top-level section of an xkb file."""
    text = strip_comments(text)
    pos = 0
    head = re.compile(r'((?:\w+\s+)*)xkb_\w+\s+"([^"]+)"\s*\{')
    while True:
        m = head.search(text, pos)
        if not m:
            return
        depth, i = 1, m.end()
        while depth and i < len(text):
            depth += {'{': 1, '}': -1}.get(text[i], 0)
            i += 1
        yield m.group(1).split(), m.group(2), text[m.end():i - 1]
        pos = i


def find_section(xkb, kind, spec):
    fname, _, sec = spec.partition('(')
    sec = sec.rstrip(')')
    with open(f'{xkb}/{kind}/{fname}') as f:
        all_sections = list(sections(f.read()))
    for flags, name, body in all_sections:
        if (sec and name == sec) or (not sec and 'default' in flags):
            return body
    if not sec:
        return all_sections[0][2]
    raise SystemExit(f'{kind}/{spec}: no such section')


def include_specs(line):
    # "a(b)+c(d)" or "a(b)|c": each part is one include.
    return [p for p in re.split(r'[+|]', line) if p]


def keycodes(xkb, spec):
    """Key name -> code of a keycodes section, includes and aliases resolved."""
    codes, aliases = {}, {}
    body = find_section(xkb, 'keycodes', spec)
    pattern = r'include\s+"([^"]+)"|alias\s+<(\w+)>\s*=\s*<(\w+)>|<(\w+)>\s*=\s*(\d+)'
    for m in re.finditer(pattern, body):
        if m.group(1):
            for inc in include_specs(m.group(1)):
                c, a = keycodes(xkb, inc)
                codes.update(c)
                aliases.update(a)
        elif m.group(2):
            aliases[m.group(2)] = m.group(3)
        else:
            codes[m.group(4)] = int(m.group(5))
    return codes, aliases


def symbols(xkb, spec, out):
    """Appends (key name, level, keysym name) of a symbols section to OUT."""
    body = find_section(xkb, 'symbols', spec)
    for m in re.finditer(r'include\s+"([^"]+)"|key\s+<(\w+)>\s*\{(.*?)\}\s*;', body, re.S):
        if m.group(1):
            for inc in include_specs(m.group(1)):
                symbols(xkb, inc, out)
            continue
        # Drop the group and level subscripts: symbols[Group1], actions[1].
        groups = re.findall(r'\[([^\]]*)\]', re.sub(r'\w+\[\w+\]', '', m.group(3)))
        # The first bracket list is the first group (symbols[Group1] or bare).
        if not groups:
            continue
        syms = [s.strip() for s in groups[0].split(',')]
        for level, sym in enumerate(syms):
            out.append((m.group(2), level, sym))


def keysymdef(path):
    """(name, value) of every keysym definition, in file order."""
    result = []
    section = None
    with open(path) as f:
        for line in f:
            m = re.match(r'#ifdef XK_(\w+)', line)
            if m:
                section = m.group(1)
            m = re.match(r'#define XK_(\w+)\s+0x([0-9a-fA-F]+)', line)
            if m:
                result.append((section, m.group(1), int(m.group(2), 16)))
    return result


# Sections whose names a keyboard layout file may use, Latin-1 first.
NAME_SECTIONS = ['LATIN1', 'LATIN2', 'LATIN3', 'LATIN4', 'LATIN8', 'LATIN9', 'MISCELLANY',
                 'XKB_KEYS', 'CURRENCY']


def main():
    xkb, keysymdef_h, output = sys.argv[1:4]
    defs = keysymdef(keysymdef_h)
    value_of = {}
    for _, name, value in defs:
        value_of.setdefault(name, value)

    evdev, evdev_alias = keycodes(xkb, 'evdev')
    aliases_file = keycodes(xkb, 'aliases(qwerty)')[1]

    def evdev_code(name):
        for _ in range(4):
            if name in evdev:
                return evdev[name]
            name = evdev_alias.get(name) or aliases_file.get(name)
            if not name:
                return None
        return None

    xf86, xf86_alias = keycodes(xkb, 'xfree86')
    xorgkbd = [0] * 134
    for name, code in xf86.items():
        e = evdev_code(name)
        if e is not None and 8 <= e and code < len(xorgkbd):
            xorgkbd[code] = e - 8

    entries = []
    symbols(xkb, 'pc', entries)
    symbols(xkb, 'us', entries)
    x11 = {}
    for level in range(8):
        for key, lv, sym in entries:
            if lv != level:
                continue
            if sym.startswith('0x'):
                value = int(sym, 16)
            elif re.match(r'U[0-9A-Fa-f]{4,}$', sym):
                value = int(sym[1:], 16)
                value = value if value < 0x100 else 0x1000000 + value
            else:
                value = value_of.get(sym)
            e = evdev_code(key)
            if value is None or e is None or e < 8 or value >= 0x10000:
                continue
            x11.setdefault(value, e - 8)

    names = []
    for sec in NAME_SECTIONS:
        names += [(n, v) for s, n, v in defs if s == sec]

    with open(output, 'w') as f:
        f.write('// Generated by scripts/barrier-keymaps.py from xkb-data and x11proto-dev.\n')
        f.write('#include "ui/input-barrier.h"\n\n')
        f.write('const std::array<uint16_t, ZUVO_INPUT_MAP_XORGKBD_LEN> '
                'zuvo_input_map_xorgkbd_to_linux = {{\n')
        for i in range(0, len(xorgkbd), 12):
            f.write('    ' + ', '.join(str(v) for v in xorgkbd[i:i + 12]) + ',\n')
        f.write('}};\n\n')
        f.write('const ZuvoKeysymLinux zuvo_input_map_x11_to_linux[] = {\n')
        for k in sorted(x11):
            f.write(f'    {{0x{k:04x}, {x11[k]}}},\n')
        f.write('};\n')
        f.write('const size_t zuvo_input_map_x11_to_linux_len = '
                'sizeof(zuvo_input_map_x11_to_linux) / sizeof(zuvo_input_map_x11_to_linux[0]);\n\n')
        f.write('const name2keysym_t barrier_keysym_names[] = {\n')
        for n, v in names:
            f.write(f'    {{"{n}", 0x{v:x}}},\n')
        f.write('    {nullptr, 0},\n};\n')
        f.write(f'const size_t barrier_keysym_names_len = {len(names)};\n')


main()
