#!/usr/bin/env python3
"""The input commands of the real program on the PC machine: query-mice
names the PS/2 mouse as the current one, send-key takes key names and
refuses others, refuses a hold time that does not fit 32 bits before any key
is queued, and input-send-event needs a running machine."""
import json
import subprocess
import sys
import tempfile

PROG = sys.argv[1]


def zmp(commands, extra=(), stderr=None):
    lines = [json.dumps({"execute": "zmp_capabilities"})]
    lines += [json.dumps(c) for c in commands] + [json.dumps({"execute": "quit"})]
    with tempfile.TemporaryDirectory() as d:
        p = subprocess.run([PROG, "-M", "pc", "-nodefaults", "-display", "none", "-zmp", "stdio",
                            *extra], cwd=d, input="\n".join(lines) + "\n",
                           capture_output=True, text=True, timeout=60)
    if stderr is not None:
        stderr.append(p.stderr)
    replies = [json.loads(l) for l in p.stdout.splitlines() if l.strip()]
    return [r for r in replies if "return" in r or "error" in r][1:-1]


def send_key_a(hold):
    return {"execute": "send-key",
            "arguments": {"keys": [{"type": "zcode", "data": "a"}], "hold-time": hold}}


HOLD_REFUSED = {"error": {"class": "GenericError", "desc": "Parameter 'hold-time' expects a value "
                                                         "between 0 and 4294967295"}}


def hold_times():
    """Hold times that do not fit the queue's 32-bit delay are refused and
    nothing reaches the keyboard; 0 and 100 press the key at once."""
    failures = []
    # The key events the input core hands to the keyboard, in its trace on
    # standard error. The PS/2 keyboard's own trace is no witness here: it
    # drops keys while the firmware has scanning off during its keyboard
    # set-up, which a main loop slowed by a loaded host can meet.
    trace = ["-trace", "input_event_key_zcode", "-trace", "ps2_keyboard_event"]
    err = []
    r = zmp([send_key_a(-1), send_key_a(1 << 32),
             {"execute": "human-monitor-command", "arguments": {"command-line": "sendkey a -1"}}],
            trace, err)
    if r[:2] != [HOLD_REFUSED, HOLD_REFUSED] or "has failed" not in r[2].get("return", ""):
        failures.append(f"out-of-range hold times: {r!r}")
    if "input_event_key_zcode" in err[0] or "ps2_keyboard_event" in err[0]:
        failures.append(f"a refused send-key reached the keyboard: {err[0]!r}")
    for hold in (0, 100):
        err = []
        # Keys reach the keyboard only while the machine runs, and a command
        # on the monitor may come before the machine has started: "cont"
        # after "-S" makes it run before the key is sent.
        r = zmp([{"execute": "cont"}, send_key_a(hold)], ["-S"] + trace, err)
        if r != [{"return": {}}, {"return": {}}] or "key zcode a, down 1" not in err[0]:
            failures.append(f"hold-time {hold}: {r!r}, keyboard saw {err[0]!r}")
    return failures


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
    hold = hold_times()
    failures += hold
    for f in failures:
        print("FAIL", f)
    print(f"{3 - len(failures)}/3 passed" if not hold else f"{len(failures)} failed")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
