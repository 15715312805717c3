#!/usr/bin/env python3
"""The "-dump-vmstate" file of the real program: it exits 0, jq reads the
file, the machine's name heads it, every device class of the board that
has a state description is a member, and indentation is two spaces."""
import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import check, failures  # noqa: E402

PROG = sys.argv[1]


def jq(path, expr):
    r = subprocess.run(["jq", "-r", expr, path], capture_output=True, text=True, timeout=60)
    check(r.returncode == 0, "jq reads the file: %s" % r.stderr)
    return r.stdout.strip()


def main():
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "vmstate.json")
        r = subprocess.run([PROG, "-machine", "pc", "-nodefaults", "-display", "none",
                            "-dump-vmstate", path], capture_output=True, text=True, timeout=120)
        check(r.returncode == 0, "exit status 0, got %d: %s" % (r.returncode, r.stderr))
        check(jq(path, '.vmschkmachine.Name') == "pc-i440fx-11.2", "the machine's name")
        with open(path) as f:
            text = f.read()
        dump = json.loads(text)
        for cls in ["PIIX3", "i440FX", "mc146818rtc", "isa-i8259", "hpet", "i8042", "isa-serial"]:
            check(cls in dump, "%s has a member" % cls)
            if cls in dump:
                check(dump[cls]["Name"] == cls, "%s names itself" % cls)
                check(dump[cls]["Description"]["version_id"] == dump[cls]["version_id"],
                      "%s carries its description's version" % cls)
        hpet = dump.get("hpet", {}).get("Description", {})
        names = [f["field"] for f in hpet.get("Fields", [])]
        check("num_timers must match" not in names, "validation rows are left out")
        check("timer" in names, "the HPET's timers are a field")
        timer = [f for f in hpet.get("Fields", []) if f["field"] == "timer"]
        check(timer and timer[0]["Description"]["name"] == "hpet_timer",
              "a nested description is dumped inside its field")
        check(all(isinstance(s, dict) and "name" in s for s in hpet.get("Subsections", [])),
              "subsections are unnamed description objects")
        lines = text.split("\n")
        check(text.endswith("}\n"), "the text ends with a closing brace and a line break")
        check(all((len(l) - len(l.lstrip(" "))) % 2 == 0 for l in lines),
              "every line is indented by a multiple of two spaces")
        check(lines[1] == '  "vmschkmachine": {', "the first level is two spaces")
    print("%d failed" % len(failures))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
