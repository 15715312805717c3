#!/usr/bin/env python3
"""The input commands of the real program on the PC machine: query-mice
names the PS/2 mouse as the current one, send-key takes key names and
refuses others, and input-send-event needs a running machine."""
import json
import subprocess
import sys
import tempfile

PROG = sys.argv[1]


def zmp(commands, extra=()):
    lines = [json.dumps({"execute": "zmp_capabilities"})]
    lines += [json.dumps(c) for c in commands] + [json.dumps({"execute": "quit"})]
    with tempfile.TemporaryDirectory() as d:
        p = subprocess.run([PROG, "-M", "pc", "-nodefaults", "-display", "none", "-zmp", "stdio",
                            *extra], cwd=d, input="\n".join(lines) + "\n",
                           capture_output=True, text=True, timeout=60)
    replies = [json.loads(l) for l in p.stdout.splitlines() if l.strip()]
    return [r for r in replies if "return" in r or "error" in r][1:-1]


def main():
    failures = []
    key_a = {"type": "key", "data": {"key": {"type": "zcode", "data": "a"}, "down": True}}
    r = zmp([{"execute": "query-mice"},
             {"execute": "send-key", "arguments": {"keys": [{"type": "zcode", "data": "ctrl"},
                                                            {"type": "number", "data": 0x53}]}},
             {"execute": "send-key", "arguments": {"keys": [{"type": "zcode", "data": "f25"}]}},
             {"execute": "input-send-event", "arguments": {"events": [key_a]}},
             {"execute": "input-send-event",
              "arguments": {"device": "nosuch", "events": [key_a]}}], ["-S"])
    expect = [
        {"return": [{"name": "ZUVO PS/2 Mouse", "index": r[0].get("return", [{}])[0].get("index"),
                     "current": True, "absolute": False}]},
        {"return": {}},
        {"error": {"class": "GenericError",
                   "desc": "Parameter 'data' does not accept value 'f25'"}},
        {"error": {"class": "GenericError", "desc": "VM not running"}},
        {"error": {"class": "DeviceNotFound", "desc": "Device 'nosuch' not found"}},
    ]
    if r != expect:
        failures.append(f"stopped machine: {r!r}")
    # A running machine takes the event.
    r = zmp([{"execute": "input-send-event", "arguments": {"events": [key_a]}}])
    if r != [{"return": {}}]:
        failures.append(f"running machine: {r!r}")
    for f in failures:
        print("FAIL", f)
    print(f"{2 - len(failures)}/2 passed")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
