#!/usr/bin/env python3
"""Every key with a set-1 scan code, sent by the JSON monitor's send-key to
the PS/2 keyboard of the PC machine, reaches the Debian guest's input layer
as its own Linux key code, pressed and released: the guest loads evdev and
runs a reader of /dev/input/event* that prints each key event on the
serial console.  Arguments: the program, the fetch script, the guest
directory and the kit's cache directory."""
import os
import re
import sys

from harness import AssetError, Kit, Row, run_rows

PROG = os.path.abspath(sys.argv[1])
GUESTS = sys.argv[3] if len(sys.argv) > 3 else None
CACHE = sys.argv[4] if len(sys.argv) > 4 else None
HERE = os.path.dirname(os.path.abspath(__file__))
KEYMAP = os.path.join(HERE, "..", "..", "ui", "input-keymap.cc")

ROW = re.compile(r"^\s*\{(\d+), (0x[0-9a-f]+|0), (0x[0-9a-f]+|0), (0x[0-9a-f]+|0), "
                 r"Z_KEY_CODE_(\w+), \d+(, true)?\},")


def key_rows():
    """(ZKeyCode name, Linux code, key number or None) of every key row
    with a set-1 code, from the key table the program is built from.  The
    key number is the set-1 make code, with 0x80 for an E0-prefixed one."""
    keys = []
    with open(KEYMAP) as fh:
        for line in fh:
            m = ROW.match(line)
            if not m or m.group(6) or m.group(5) == "UNMAPPED" or int(m.group(2), 16) == 0:
                continue
            set1 = int(m.group(2), 16)
            number = set1 if set1 < 0x80 else 0x80 | (set1 & 0x7f) if set1 >> 8 == 0xe0 else None
            keys.append((m.group(5).lower(), int(m.group(1)), number))
    if len(keys) < 100:
        raise AssertionError(f"only {len(keys)} keys read from {KEYMAP}")
    return keys


def zkeycode_names(client):
    """The ZKeyCode names the running program's schema lists."""
    schema = client.cmd("query-zmp-schema")
    if "return" not in schema:
        raise AssertionError(f"query-zmp-schema: {schema!r}")
    names = set()
    for entry in schema["return"]:
        if entry.get("meta-type") == "enum" and "unmapped" in entry.get("values", []) and \
                "kp_enter" in entry.get("values", []):
            names.update(entry["values"])
    if not names:
        raise AssertionError("the schema lists no key code enumeration")
    return names


def row_every_key(tmp):
    kit = Kit.from_args(GUESTS, CACHE)
    script = ("evread &\n"
              "wait\n")
    initrd = kit.initramfs("input-keys", modules=["evdev"], programs=["evread"], init=script,
                           shell=False)
    keys = key_rows()
    with Row("input-keys", PROG, tmp) as row:
        m = row.boot(kit.asset("vmlinuz-686"), initrd, zmp=True)
        line = m.wait_for(re.compile(r"ZUVO-EV-(READY|FAILED)[^\n]*"), 300)
        if "READY" not in line or "devices=0" in line:
            raise AssertionError(f"the reader did not start: {line!r}")
        c = m.zmp()
        names = zkeycode_names(c)
        missing = [n for n, _, _ in keys if n not in names]
        if missing:
            raise AssertionError(f"key rows the schema does not list: {missing}")
        # Each key by its name, then each by its number: the keys are queued
        # in order, so the last release ends a pass.
        by_number = [(f"0x{n:02x}", code, n) for _, code, n in keys if n is not None]
        passes = [("name", [(n, code, {"type": "zcode", "data": n}) for n, code, _ in keys]),
                  ("number", [(n, code, {"type": "number", "data": v}) for n, code, v in by_number])]
        for kind, sent in passes:
            start = len(m.out)
            for name, _, value in sent:
                r = c.cmd("send-key", {"keys": [value]})
                if r.get("return") != {}:
                    raise AssertionError(f"send-key {name}: {r!r}")
            m.wait_for(f"type=1 code={sent[-1][1]} value=0", 120)
            got = re.findall(r"ZUVO-EV dev=\"[^\"]*\" type=1 code=(\d+) value=(\d)",
                             m.out[start:].decode(errors="replace"))
            got = [(int(code), int(value)) for code, value in got]
            want = [e for _, code, _ in sent for e in ((code, 1), (code, 0))]
            if got != want:
                seen = set(got)
                lost = [(n, code) for n, code, _ in sent
                        if (code, 1) not in seen or (code, 0) not in seen]
                raise AssertionError(f"keys by {kind}: {len(got)} events for {len(want)} "
                                     f"wanted; keys without a press and a release: {lost}; "
                                     f"events: {got}")
        return f"{len(keys)} keys by name, {len(by_number)} by number"


if __name__ == "__main__":
    sys.exit(run_rows([("every key", row_every_key)], prefix="zuvo-input-"))
