#!/usr/bin/env python3
"""The generated keyboard layout files against the X server's own keymap:
for each layout, Xvfb set to it with setxkbmap, its keymap dumped with
xkbcomp, every line of the file (keysym, key number, modifiers) found on
the dumped key of that number at the level its modifiers name, and every
keysym of the dumped keys' first four levels found in the file.

Arguments: the program (unused), the source directory and the directory
of the generated files ("keymaps/" of the build tree)."""
import os
import re
import subprocess
import sys
import tempfile

from harness import AssetError, need_tool, run_rows

SOURCE = sys.argv[2]
KEYMAPS = sys.argv[3]

# File name -> setxkbmap layout and variant.
LAYOUTS = {
    "de": ("de", ""), "de-ch": ("ch", "de"), "fr": ("fr", ""), "fr-be": ("be", ""),
    "fr-ch": ("ch", "fr"), "en-gb": ("gb", ""), "es": ("es", ""), "it": ("it", ""),
    "pt": ("pt", ""), "pt-br": ("br", ""), "nl": ("nl", ""), "da": ("dk", ""),
    "sv": ("se", ""), "no": ("no", ""), "fi": ("fi", ""), "pl": ("pl", ""),
}
LEVELS = {(): 0, ("shift",): 1, ("altgr",): 2, ("shift", "altgr"): 3}
KEYSYMDEF = "/usr/include/X11/keysymdef.h"


def keysym_meanings():
    """Keysym name -> what it types: the Unicode character its definition
    names, else its value; so that "Ooblique" and "Oslash", or "U2248" and
    "approxeq", are the same."""
    if not os.path.exists(KEYSYMDEF):
        raise AssetError(f"{KEYSYMDEF} is missing (x11proto-dev)")
    meaning = {}
    with open(KEYSYMDEF) as f:
        for line in f:
            m = re.match(r'#define XK_(\w+)\s+0x([0-9a-fA-F]+)(?:\s*/\*.*?U\+([0-9A-Fa-f]+))?', line)
            if m:
                meaning.setdefault(m.group(1), ("U", int(m.group(3), 16)) if m.group(3)
                                   else ("K", int(m.group(2), 16)))
    return meaning


MEANINGS = None


def meaning(name):
    global MEANINGS
    if MEANINGS is None:
        MEANINGS = keysym_meanings()
    m = re.match(r'(?:U|0x0*100)([0-9A-Fa-f]{4,})$', name)
    if m:
        return ("U", int(m.group(1), 16))
    return MEANINGS.get(name, ("name", name))


def key_numbers():
    """Linux key code -> key number, from the rows of the landed key table."""
    table = {}
    with open(os.path.join(SOURCE, "ui", "input-keymap.cc")) as f:
        text = f.read()
    for m in re.finditer(r'\{(\d+), (0x[0-9a-f]+|0), [^,]+, [^,]+, Z_KEY_CODE_\w+, \d+(, true)?\}',
                         text):
        if m.group(3):
            continue
        lnx, set1 = int(m.group(1)), int(m.group(2), 16)
        nr = set1 if set1 < 0x80 else (0x80 | set1 & 0x7f) if set1 >> 8 == 0xe0 else 0
        if nr:
            table.setdefault(lnx, nr)
    return table


def dump(layout, variant, d):
    """The X server's keymap for LAYOUT: key number -> its first group's
    keysym names by level."""
    need_tool("Xvfb", "xvfb")
    need_tool("setxkbmap", "x11-xkb-utils")
    need_tool("xkbcomp", "x11-xkb-utils")
    r, w = os.pipe()
    # The server keeps the layout only while it does not reset, which it
    # would do when setxkbmap disconnects.
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-noreset", "-nolisten", "tcp", "-screen", "0",
                             "320x200x24"], pass_fds=(w,), stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    os.close(w)
    try:
        with os.fdopen(r) as fh:
            disp = ":" + fh.readline().strip()
        if disp == ":":
            raise AssetError("Xvfb did not start")
        args = ["setxkbmap", "-display", disp, "-layout", layout]
        if variant:
            args += ["-variant", variant]
        subprocess.run(args, check=True, timeout=30)
        out = os.path.join(d, "keymap.xkb")
        subprocess.run(["xkbcomp", "-xkb", disp, out], check=True, timeout=30,
                       stderr=subprocess.DEVNULL)
        with open(out) as fh:
            text = fh.read()
    finally:
        xvfb.terminate()
        xvfb.wait()
    codes = dict((n, int(c)) for n, c in re.findall(r'<(\w+)>\s*=\s*(\d+)\s*;', text))
    for a, b in re.findall(r'alias\s+<(\w+)>\s*=\s*<(\w+)>\s*;', text):
        if b in codes:
            codes.setdefault(a, codes[b])
    numbers = key_numbers()
    keys = {}
    sym_part = text[text.index("xkb_symbols"):]
    for name, body in re.findall(r'key\s+<(\w+)>\s*\{(.*?)\}\s*;', sym_part, re.S):
        body = re.sub(r'\w+\[\w+\]\s*=', '', body)
        groups = re.findall(r'\[([^\]]*)\]', body)
        if not groups or name not in codes:
            continue
        nr = numbers.get(codes[name] - 8)
        if nr:
            keys.setdefault(nr, []).append([s.strip() for s in groups[0].split(",")])
    return keys


def check_layout(name):
    def row(tmp):
        path = os.path.join(KEYMAPS, name)
        if not os.path.exists(path):
            raise AssertionError(f"no generated layout {path}")
        layout, variant = LAYOUTS[name]
        with tempfile.TemporaryDirectory(dir=tmp) as d:
            keys = dump(layout, variant, d)
        bad = []
        count = 0
        with open(path) as fh:
            for line in fh:
                if line.startswith("#") or not line.strip():
                    continue
                words = line.split()
                sym, nr, mods = words[0], int(words[1], 16), tuple(words[2:])
                level = LEVELS.get(mods)
                found = level is not None and any(
                    level < len(levels) and meaning(levels[level]) == meaning(sym)
                    for levels in keys.get(nr, []))
                if not found:
                    bad.append(f"{line.strip()} (the server has {keys.get(nr)})")
                count += 1
        # And the other way: every keysym of the server's keys 1-4 levels
        # is in the file, unless its four codes are taken already.
        lines = {}
        with open(path) as fh:
            for line in fh:
                if not line.startswith("#") and line.strip():
                    words = line.split()
                    lines.setdefault(meaning(words[0]), set()).add(
                        (int(words[1], 16), LEVELS.get(tuple(words[2:]))))
        for nr, defs in keys.items():
            for levels in defs:
                for level, sym in enumerate(levels[:4]):
                    if sym in ("NoSymbol", "VoidSymbol") or sym.startswith("0x"):
                        continue
                    have = lines.get(meaning(sym), set())
                    if (nr, level) not in have and len(have) < 4:
                        bad.append(f"missing {sym} 0x{nr:02x} at level {level + 1}")
        if bad or count < 100:
            raise AssertionError(f"{name}: {len(bad)} of {count} lines disagree: " +
                                 "; ".join(bad[:10]))
        return f"{count} lines"
    return row


if __name__ == "__main__":
    sys.exit(run_rows([(n, check_layout(n)) for n in LAYOUTS], prefix="zuvo-keymaps-"))
