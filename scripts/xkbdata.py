"""Readers of Debian's xkb-data and x11proto-dev files, shared by the key
table and keyboard layout generators: xkb sections with their includes,
keycodes with aliases, symbols by level, and the X11 keysym definitions."""
import re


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
    """Appends (key name, level, keysym name) of a symbols section to OUT;
    a key definition that gives its key type is preceded by (key name, -1,
    None)."""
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
        if 'type' in m.group(3):
            # A key with its own type starts afresh: level -1 says so.
            out.append((m.group(2), -1, None))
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


def evdev_resolver(xkb):
    """A function from an xkb key name (aliases followed) to its evdev key
    code, or None."""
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
    return evdev_code
