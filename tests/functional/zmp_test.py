#!/usr/bin/env python3
"""The JSON management monitor of the real program, driven over UNIX sockets
by python3 clients (and socat for one byte-exact exchange): the greeting,
negotiation, the request checks in order, errors that leave the session
going, the reader's limits, events, out-of-band requests, disconnects,
close-action delete, many monitors with many clients, no secret in the trace
log, quit with status 0, the service commands of the schema (through the
human monitor too), and the introspection reply read with jq under the
compatibility policies.  ZMP_TEST_SCALE raises the client counts."""
import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import MACHINE, Client, check, desc, run_tests  # noqa: E402
from unix_listener import wait_listening  # noqa: E402

PROG = sys.argv[1]
SCALE = int(os.environ.get("ZMP_TEST_SCALE", "1"))
GREETING = (b'{"ZMP": {"version": {"zuvo": {"micro": 90, "minor": 1, "major": 11}, '
            b'"package": ""}, "capabilities": ["oob"]}}\r\n')


class Program:
    def __init__(self, tmp, extra, stderr=None):
        self.proc = subprocess.Popen([PROG] + MACHINE + extra, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL,
                                     stderr=stderr or subprocess.DEVNULL)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            return self.proc.wait()


def errors_until(c, data, id_):
    """Sends DATA, then a query with ID_; the error replies that come first."""
    c.send(data)
    c.send({"execute": "query-version", "id": id_})
    errors = []
    while True:
        r = c.reply()
        if r.get("id") == id_ and "return" in r:
            return errors
        errors.append(r)


def test_session(tmp):
    path = os.path.join(tmp, "m.sock")
    prog = Program(tmp, ["-zmp", "unix:%s,server=on,wait=off" % path])
    try:
        c = Client(path)
        check(c.line() == GREETING, "the greeting, byte for byte")
        r = c.cmd("query-version", id=1)
        check(r == {"id": 1, "error": {"class": "CommandNotFound", "desc":
                    "Expecting capabilities negotiation with 'zmp_capabilities'"}},
              "a command before negotiation: %s" % r)
        r = c.cmd("zmp_capabilities", {"enable": ["oob", "nosuch"]})
        check("error" in r, "an unknown capability is refused: %s" % r)
        check(c.cmd("zmp_capabilities") == {"return": {}}, "negotiation")
        r = c.cmd("zmp_capabilities")
        check(r["error"] == {"class": "CommandNotFound", "desc":
                             "Capabilities negotiation is already complete, command ignored"},
              "a second negotiation: %s" % r)

        # The request checks in order, each with its text; the session goes on.
        table = [
            ('[1, 2]', "ZMP input must be a JSON object"),
            ('"text"', "ZMP input must be a JSON object"),
            ('{"execute": 1}', "ZMP input member 'execute' must be a string"),
            ('{"execute": "query-version", "arguments": []}',
             "ZMP input member 'arguments' must be an object"),
            ('{"execute": "query-version", "foo": 1}', "ZMP input member 'foo' is unexpected"),
            ('{"exec-oob": "query-version"}', "ZMP input member 'exec-oob' is unexpected"),
            ('{"execute": "query-version", "exec-oob": "query-version"}',
             "ZMP input member 'exec-oob' is unexpected"),
            ('{"arguments": {}}', "ZMP input lacks member 'execute'"),
            ('{"execute": "no-such-command"}', "The command no-such-command has not been found"),
            ('{"execute": "query-version", "arguments": {"x": 1}}',
             "Parameter 'x' is unexpected"),
        ]
        for text, want in table:
            c.send(text)
            r = c.reply()
            check(desc(r) == want, "%s -> %s" % (text, r))
            check(c.cmd("query-version", id="next")["id"] == "next", "after " + text)

        # Lexical errors and stray brackets: errors without id, then the next
        # request is answered.
        for text in ['{"execute": "query-version", "id": 1 @}', '}', '{"a": tru}']:
            errors = errors_until(c, text + "\n", "next")
            check(errors and all("id" not in e for e in errors), "%s -> %s" % (text, errors))

        check(c.cmd("query-name") == {"return": {}}, "query-name without -name")
        r = c.cmd("query-command-line-options", {"option": "machine"})
        check(len(r["return"]) == 1 and r["return"][0]["parameters"][0]["name"] == "type",
              "machine options start with type: %s" % str(r)[:200])
        r = c.cmd("query-command-line-options", {"option": "nope"})
        check(desc(r) == "invalid option name: nope", "unknown option group: %s" % r)
        r = c.cmd("query-command-line-options")
        groups = [e["option"] for e in r["return"]]
        check(groups[0] == "machine" and "chardev" in groups and "mon" in groups,
              "every group: %s" % groups)
        r = c.cmd("add_client", {"protocol": "x", "fdname": "nofd"})
        check(desc(r) == "File descriptor named 'nofd' has not been found",
              "add_client without a descriptor: %s" % r)

        # Events: STOP and RESUME reach the negotiated client.
        for command, event in (("stop", "STOP"), ("cont", "RESUME")):
            c.send({"execute": command})
            got = [json.loads(c.line()), json.loads(c.line())]
            check({"return": {}} in got, "%s replies: %s" % (command, got))
            check([m.get("event") for m in got if "event" in m] == [event],
                  "%s sends %s once: %s" % (command, event, got))

        # A partial request and a disconnect; the next peer negotiates again.
        c.send('{"execute": "query-ver')
        c.close()
        c = Client(path)
        check(c.line() == GREETING, "a fresh greeting after a disconnect")
        r = c.cmd("query-status", id=2)
        check(r["error"]["class"] == "CommandNotFound", "negotiation again: %s" % r)
        check(c.cmd("zmp_capabilities") == {"return": {}}, "negotiated again")
        r = c.cmd("query-commands")
        names = [e["name"] for e in r["return"]]
        check("query-version" in names and "chardev-add" in names, "query-commands")
        r = c.cmd("query-zmp-schema")
        check(any(e.get("name") == "query-version" and e.get("meta-type") == "command"
                  for e in r.get("return", [])), "query-zmp-schema lists query-version")

        # Out-of-band: allowed on a socket device, refused for an ordinary command.
        c.close()
        c = Client(path)
        c.negotiate(["oob"])
        c.send({"exec-oob": "query-version", "id": "o"})
        r = c.reply()
        check(desc(r) == "The command query-version does not support OOB", "oob: %s" % r)
        c.send({"execute": "query-version", "exec-oob": "query-version"})
        r = c.reply()
        check(desc(r) in ("ZMP input member 'exec-oob' clashes with 'execute'",
                          "ZMP input member 'execute' clashes with 'exec-oob'"),
              "clash: %s" % r)
        c.send({"exec-oob": "query-yank", "id": "y"})
        r = c.reply()
        check(r.get("id") == "y" and "return" in r, "an out-of-band command runs: %s" % r)

        r = c.cmd("quit")
        check(r == {"return": {}}, "quit replies: %s" % r)
        check(prog.proc.wait(timeout=5) == 0, "quit ends the process with status 0")
    finally:
        prog.stop()


def test_limits(tmp):
    path = os.path.join(tmp, "l.sock")
    prog = Program(tmp, ["-zmp", "unix:%s,server=on,wait=off" % path])
    try:
        c = Client(path, timeout=120)
        c.negotiate()
        cases = [
            # 65 MiB of message text in strings of 1 MiB each.
            (b"[" + (b'"' + b"a" * (1 << 20) + b'",') * 65 + b'"z"]', "JSON token size limit"),
            (b"[" * 1025 + b"]" * 1025, "JSON nesting depth limit"),
            (b"[" + b"1," * 2097152 + b"1]", "JSON token count limit"),
        ]
        for data, want in cases:
            errors = errors_until(c, data, "after")
            check(errors and want in (desc(errors[0]) or "") and "id" not in errors[0],
                  "%s: %s" % (want, errors[:3]))
    finally:
        prog.stop()


def test_close_action_and_many(tmp):
    ctl = os.path.join(tmp, "ctl.sock")
    gone = os.path.join(tmp, "gone.sock")
    prog = Program(tmp, ["-zmp", "unix:%s,server=on,wait=off" % ctl,
                         "-chardev", "socket,id=cg,path=%s,server=on,wait=off" % gone,
                         "-object", "monitor-zmp,id=mg,chardev=cg,close-action=delete"])
    try:
        c = Client(ctl)
        c.negotiate()
        d = Client(gone)
        d.negotiate()
        d.close()
        deleted = False
        for _ in range(200):
            labels = [e["label"] for e in c.cmd("query-chardev")["return"]]
            if "cg" not in labels:
                deleted = True
                break
            time.sleep(0.05)
        check(deleted, "close-action delete removes the device")
        r = c.cmd("object-del", {"id": "mg"})
        check("error" in r, "and the monitor: %s" % r)

        # Many monitors made at run time, many concurrent clients.
        monitors = 16 * SCALE
        requests = 50 * SCALE
        paths = []
        for i in range(monitors):
            p = os.path.join(tmp, "many%d.sock" % i)
            r = c.cmd("chardev-add", {"id": "mc%d" % i, "backend": {"type": "socket", "data": {
                "addr": {"type": "unix", "data": {"path": p}}, "server": True,
                "wait": False}}})
            check(r == {"return": {}}, "chardev-add %d: %s" % (i, r))
            r = c.cmd("object-add", {"zom-type": "monitor-zmp", "id": "mm%d" % i,
                                     "chardev": "mc%d" % i})
            check(r == {"return": {}}, "object-add %d: %s" % (i, r))
            paths.append(p)
        results = [None] * monitors

        def run(i):
            cl = Client(paths[i], timeout=120)
            cl.negotiate()
            for n in range(requests):
                cl.send({"execute": "query-name", "id": n})
            got = [cl.reply().get("id") for _ in range(requests)]
            results[i] = got
            cl.close()

        threads = [threading.Thread(target=run, args=(i,)) for i in range(monitors)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(300)
        for i, got in enumerate(results):
            check(got == list(range(requests)), "client %d got every reply once, in order" % i)

        # Connect and disconnect cycles on one monitor.
        for n in range(100 * SCALE):
            cl = Client(paths[0])
            check(cl.line() == GREETING, "greeting on cycle %d" % n)
            cl.close()
        check(c.cmd("query-name", id="alive")["id"] == "alive", "still answering")
    finally:
        prog.stop()


def test_secrets_stay_out_of_the_log(tmp):
    """With every trace point on, no way of creating a secret writes it into
    the log: "-object", object-add, the human monitor's object_add typed on
    a human monitor and sent with human-monitor-command."""
    path = os.path.join(tmp, "s.sock")
    hmp = os.path.join(tmp, "s-hmp.sock")
    log = os.path.join(tmp, "trace.log")
    prog = Program(tmp, ["-zmp", "unix:%s,server=on,wait=off" % path,
                         "-monitor", "unix:%s,server=on,wait=off" % hmp,
                         "-object", "secret,id=cl,data=cmdline-secret",
                         "-trace", "enable=*", "-D", log])
    try:
        c = Client(path)
        c.negotiate()
        c.cmd("object-add", {"zom-type": "secret", "id": "pw", "data": "hunter2-secret"})
        # A key the schema does not define is refused, and the request's
        # secret stays out of the log all the same.
        r = c.cmd("object-add", {"type": "secret", "id": "q", "data": "misspelt-secret"})
        check("error" in r, "object-add without zom-type: %s" % r)
        c.cmd("set_password", {"protocol": "vnc", "password": "other-secret"})
        r = c.cmd("human-monitor-command", {"command-line": "object_add secret,id=x,data=third"})
        check(r == {"return": ""}, "object_add through human-monitor-command: %s" % r)
        check(wait_listening(hmp, prog.proc), "the human monitor listens")
        h = socket.socket(socket.AF_UNIX)
        h.settimeout(60)
        h.connect(hmp)

        def until_prompt():
            got = b""
            while not got.endswith(b"(zuvo) "):
                data = h.recv(65536)
                if not data:
                    raise EOFError("the human monitor closed: %r" % got)
                got += data
            return got
        until_prompt()
        h.sendall(b"object_add secret,id=y,data=typed-secret\r")
        got = until_prompt()
        check(b"Error" not in got, "object_add on the human monitor: %r" % got)
        h.close()
        r = c.cmd("zom-list", {"path": "/objects"})
        names = [p["name"] for p in r.get("return", [])]
        check(all(n in names for n in ("cl", "pw", "x", "y")), "the secrets exist: %s" % names)
        c.cmd("quit")
        prog.proc.wait(timeout=30)
    finally:
        prog.stop()
    text = open(log).read() if os.path.exists(log) else ""
    for line in ("handle_zmp_command", "handle_hmp_command", "zmp_enter_human_monitor_command",
                 "zmp_enter_object_add"):
        check(line in text, "the trace has %s lines" % line)
    for secret in ("cmdline-secret", "hunter2-secret", "misspelt-secret", "other-secret",
                   "data=third", "typed-secret"):
        check(secret not in text, "%s stays out of the log" % secret)


def read_exactly(stream, n, timeout=60):
    """N bytes from STREAM (or fewer when it ends or the time runs out)."""
    import select
    data = b""
    end = time.time() + timeout
    fd = stream.fileno()
    while len(data) < n and time.time() < end:
        ready, _, _ = select.select([fd], [], [], max(0.0, end - time.time()))
        if not ready:
            break
        chunk = os.read(fd, n - len(data))
        if not chunk:
            break
        data += chunk
    return data


def test_wire_peers(tmp):
    """socat speaks a scripted exchange compared byte for byte; jq checks the
    schema; a device that cannot move its watches offers no "oob"."""
    path = os.path.join(tmp, "w.sock")
    prog = Program(tmp, ["-zmp", "unix:%s,server=on,wait=off" % path])
    try:
        check(wait_listening(path, prog.proc), "the monitor socket listens")
        script = (b'{"execute": "zmp_capabilities"}\n'
                  b'{"execute": "query-name", "id": 1}\n'
                  b'{"execute": "nosuch", "id": "x"}\n'
                  b'{"execute": "human-monitor-command", "arguments": '
                  b'{"command-line": "info version"}, "id": 2}\n'
                  b'[1]\n')
        expected = (GREETING +
                    b'{"return": {}}\r\n'
                    b'{"return": {}, "id": 1}\r\n'
                    b'{"id": "x", "error": {"class": "CommandNotFound", "desc": '
                    b'"The command nosuch has not been found"}}\r\n'
                    b'{"return": "11.1.90\\r\\n", "id": 2}\r\n'
                    b'{"error": {"class": "GenericError", "desc": '
                    b'"ZMP input must be a JSON object"}}\r\n')
        socat = subprocess.Popen(["socat", "-", "UNIX-CONNECT:" + path], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE)
        socat.stdin.write(script)
        socat.stdin.flush()
        got = read_exactly(socat.stdout, len(expected))
        got += read_exactly(socat.stdout, 1, timeout=0.3)
        check(got == expected, "socat exchange, byte for byte: %r" % got)
        socat.stdin.close()
        socat.wait(timeout=30)

        c = Client(path)
        c.negotiate()
        schema = c.cmd("query-zmp-schema")
        c.close()
        with open(os.path.join(tmp, "schema.json"), "w") as f:
            json.dump(schema, f)
        checks = [
            # Every type a command or event names is described.
            '[.return[].name] as $n | [.return[] | select(."meta-type" == "command") | '
            '."arg-type", ."ret-type"] | all(. as $t | $n | index([$t]) != null)',
            '[.return[] | select(."meta-type" == "event") | ."arg-type"] as $a | '
            '[.return[].name] as $n | $a | all(. as $t | $n | index([$t]) != null)',
            # human-monitor-command: a line and an optional CPU in, a string out.
            '.return as $s | ($s[] | select(.name == "human-monitor-command")) as $c | '
            '($s[] | select(.name == $c."arg-type") | [.members[] | [.name, .type, '
            '(has("default"))]]) == [["command-line", "str", false], ["cpu-index", "int", true]] '
            'and $c."ret-type" == "str" and $c.features == ["savevm-monitor-nodes"]',
            # Names are unique.
            '[.return[].name] | length == (unique | length)',
        ]
        for expr in checks:
            r = subprocess.run(["jq", "-e", expr, os.path.join(tmp, "schema.json")],
                               capture_output=True, text=True, timeout=60)
            check(r.returncode == 0, "jq %s: %s %s" % (expr, r.stdout.strip(), r.stderr.strip()))
    finally:
        prog.stop()

    # Standard input and output cannot move their watches to the monitor's
    # I/O thread: no "oob" offered, and asking for it is refused.
    p = subprocess.Popen([PROG] + MACHINE + ["-zmp", "stdio"], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        p.stdin.write(b'{"execute": "zmp_capabilities", "arguments": {"enable": ["oob"]}}\n'
                      b'{"execute": "zmp_capabilities"}\n{"execute": "query-name"}\n')
        p.stdin.flush()
        lines = [json.loads(p.stdout.readline()) for _ in range(4)]
        check(lines[0]["ZMP"]["capabilities"] == [], "stdio greeting: %s" % lines[0])
        check(desc(lines[1]) == "Capability oob not available", "oob refused: %s" % lines[1])
        check(lines[2] == {"return": {}} and lines[3] == {"return": {}}, "stdio: %s" % lines)
    finally:
        p.kill()
        p.wait()


def hmp(c, line):
    """The text the human monitor prints for LINE."""
    r = c.cmd("human-monitor-command", {"command-line": line})
    return r.get("return", "") if "return" in r else "error: %s" % desc(r)


def test_block_job_and_export_commands(tmp):
    path = os.path.join(tmp, "b.sock")
    prog = Program(tmp, ["-zmp", "unix:%s,server=on,wait=off" % path])
    try:
        c = Client(path)
        c.negotiate()
        r = c.cmd("block-job-pause", {"device": "j0"})
        check(r.get("error") == {"class": "DeviceNotActive", "desc": "Block job 'j0' not found"},
              "block-job-pause of no job: %s" % r)
        check(c.cmd("query-block-exports") == {"return": []}, "no exports")
        check(hmp(c, "block_job_pause j0") == "Error: Block job 'j0' not found\r\n",
              "the human monitor's block_job_pause: %r" % hmp(c, "block_job_pause j0"))
        r = c.cmd("nbd-server-stop")
        check(desc(r) == "NBD server not running", "nbd-server-stop: %s" % r)
        check(hmp(c, "nbd_server_stop") == "Error: NBD server not running\r\n",
              "the human monitor's nbd_server_stop: %r" % hmp(c, "nbd_server_stop"))
        c.cmd("quit")
        prog.proc.wait(timeout=5)
    finally:
        prog.stop()


def test_schema_and_service_commands(tmp):
    path = os.path.join(tmp, "s.sock")
    prog = Program(tmp, ["-zmp", "unix:%s,server=on,wait=off" % path,
                         "-object", "cryptodev-backend-builtin,id=cd0"])
    try:
        c = Client(path)
        c.negotiate(["oob"])
        names = [e["name"] for e in c.cmd("query-commands")["return"]]
        check(names[0] == "device_add" and names[-1] == "query-status",
              "query-commands from device_add to query-status: %s ... %s" % (names[:2], names[-2:]))
        check(len(names) == len(set(names)), "no command listed twice")

        # Out-of-band: migrate-pause reaches its handler, query-status may not.
        c.send({"exec-oob": "migrate-pause", "id": "p"})
        r = c.reply()
        check(r.get("id") == "p" and "does not support OOB" not in (desc(r) or ""),
              "migrate-pause out of band reaches its marshaller: %s" % r)
        c.send({"exec-oob": "query-status", "id": "q"})
        r = c.reply()
        check(desc(r) == "The command query-status does not support OOB", "query-status oob: %s" % r)

        # The service commands, each with its answer.
        cases = [
            ("query-sgx", None, "SGX support is not compiled in"),
            ("query-sgx-capabilities", None, "SGX support is not compiled in"),
            ("query-sgx-capabilities", {"x": 1}, "Parameter 'x' is unexpected"),
            ("dumpdtb", {"filename": os.path.join(tmp, "fdt.dtb")},
             "This machine doesn't have an FDT"),
            ("x-colo-lost-heartbeat", None, "VM is not in COLO mode"),
            ("replay-break", {"icount": 5}, "setting the breakpoint is allowed only in play mode"),
            ("replay-break", {"icount": "5"}, "Invalid parameter type for 'icount', expected: integer"),
            ("replay-delete-break", None, "replay breakpoints are allowed only in play mode"),
            ("replay-seek", {"icount": 5}, "replay must be enabled to seek"),
            ("set-numa-node", {"type": "node", "nodeid": 0},
             "The command is permitted only before the machine has been created"),
            ("set-numa-node", {"type": "dist", "src": 0, "dst": 1, "val": 256},
             "Parameter 'val' expects uint8_t"),
            ("set-numa-node", {"type": "dist", "src": 70000, "dst": 1, "val": 20},
             "Parameter 'src' expects uint16_t"),
            ("set-numa-node", {"type": "hmat-cache", "node-id": -1, "size": 1, "level": 1,
                               "associativity": "none", "policy": "none", "line": 8},
             "Parameter 'node-id' expects uint32_t"),
            ("query-firmware-log", None, "firmware log buffer not found"),
            ("query-firmware-log", {"max-size": 2 * 1024 * 1024},
             "parameter 'max-size' exceeds 1MiB"),
            ("dump-guest-memory", {"paging": False, "protocol": "file:" + os.path.join(tmp, "core"),
                                   "format": "kdump-lzo"},
             "kdump-lzo is not available now"),
            ("dump-guest-memory", {"paging": False, "protocol": "file:" + os.path.join(tmp, "core"),
                                   "format": "win-dmp"},
             "x86-64 Windows guest dump not built-in"),
            ("dump-guest-memory", {"paging": False, "protocol": "nowhere"},
             "parameter 'protocol' must start with 'file:' or 'fd:'"),
            ("dump-guest-memory", {"paging": True, "protocol": "file:x", "format": "kdump-zlib"},
             "kdump-compressed format doesn't support paging or filter"),
            ("dump-guest-memory", {"paging": False, "protocol": "file:x", "begin": 0},
             "Parameter 'length' is missing"),
            ("dump-guest-memory", {"protocol": "file:x"}, "Parameter 'paging' is missing"),
            ("calc-dirty-rate", {"calc-time": 49, "calc-time-unit": "millisecond"},
             "Calculation time is out of range [50ms, 60000ms]."),
            ("calc-dirty-rate", {"calc-time": 1, "mode": "dirty-bitmap", "sample-pages": 512},
             "sample-pages is used only in page-sampling mode"),
            ("calc-dirty-rate", {"calc-time": 0}, "Calculation time is out of range [50ms, 60000ms]."),
            ("calc-dirty-rate", {"calc-time": 2 ** 62},
             "Calculation time is out of range [50ms, 60000ms]."),
            ("calc-dirty-rate", {"calc-time": "1"},
             "Invalid parameter type for 'calc-time', expected: integer"),
            ("calc-dirty-rate", {"calc-time": 1, "sample-pages": 64},
             "sample-pages is out of range[128, 16384]."),
            ("calc-dirty-rate", {"calc-time": 1, "mode": "dirty-ring"},
             "mode dirty-ring is not enabled, use other method instead."),
            ("query-rocker", {"name": "sw0"}, "rocker sw0 not found"),
            ("query-rocker-of-dpa-groups", {"name": "sw0", "type": 256},
             "Parameter 'type' expects uint8_t"),
            ("query-rocker-of-dpa-flows", {"name": "sw0", "tbl-id": 1}, "rocker sw0 not found"),
        ]
        for command, args, want in cases:
            r = c.cmd(command, args)
            check(desc(r) == want, "%s %s -> %s" % (command, args, r))
        check(not os.path.exists(os.path.join(tmp, "fdt.dtb")), "dumpdtb writes no file")
        check(not os.path.exists(os.path.join(tmp, "core")), "no dump file is made")

        answers = [
            ("query-colo-status", None, {"mode": "none", "last-mode": "none", "reason": "none"}),
            ("query-dump", None, {"status": "none", "completed": 0, "total": 0}),
            ("query-dump-guest-memory-capability", None,
             {"formats": ["elf", "kdump-zlib", "kdump-raw-zlib"]}),
            ("x-query-numa", None, {"human-readable-text": "0 nodes\n"}),
        ]
        for command, args, want in answers:
            r = c.cmd(command, args)
            check(r.get("return") == want, "%s -> %s" % (command, r))
        r = c.cmd("query-replay")
        check(r.get("return", {}).get("mode") == "none" and "filename" not in r["return"],
              "query-replay without record/replay: %s" % r)
        r = c.cmd("query-dirty-rate", {"calc-time-unit": "millisecond"})
        check(r.get("return", {}).get("status") == "unstarted" and
              r["return"].get("calc-time-unit") == "millisecond" and "dirty-rate" not in r["return"],
              "query-dirty-rate before any measurement: %s" % r)
        r = c.cmd("x-query-jit")
        check(r.get("return", {}).get("human-readable-text", "").startswith(
            "Accelerator settings:\none-insn-per-tb: off\n\nTranslation buffer state:\n"),
            "x-query-jit with the JIT: %s" % r)

        # Statistics: the cryptodev provider only.
        r = c.cmd("query-stats-schemas")
        schemas = r.get("return", [])
        check(len(schemas) == 1 and schemas[0]["provider"] == "cryptodev" and
              len(schemas[0]["stats"]) == 12 and schemas[0]["stats"][0]["name"] == "asym-verify-bytes"
              and all(v["type"] == "cumulative" and v["exponent"] == 0 for v in schemas[0]["stats"]),
              "query-stats-schemas: %s" % str(r)[:300])
        r = c.cmd("query-stats-schemas", {"provider": "kvm"})
        check(r == {"return": []}, "no kvm provider: %s" % r)
        r = c.cmd("query-stats", {"target": "cryptodev"})
        res = r.get("return", [])
        check(len(res) == 1 and res[0]["zom-path"] == "/objects/cd0" and
              res[0]["stats"] and all(s["value"] == 0 for s in res[0]["stats"]),
              "query-stats cryptodev: %s" % str(r)[:300])
        check(c.cmd("query-stats", {"target": "vm"}) == {"return": []}, "nothing for vm")
        r = c.cmd("query-stats", {"target": "vm", "vcpus": []})
        check(desc(r) == "Parameter 'vcpus' is unexpected", "vcpus only for vcpu: %s" % r)
        r = c.cmd("query-stats", {"target": "cryptodev",
                                  "providers": [{"provider": "cryptodev", "names": []}]})
        check(r == {"return": []}, "an empty name list selects nothing: %s" % r)
        r = c.cmd("query-stats", {"target": "cryptodev", "providers": [{"provider": "nosuch"}]})
        check("error" in r, "an unknown provider is refused: %s" % r)
        r = c.cmd("query-stats", {"target": "cryptodev",
                                  "providers": [{"provider": "kvm"}, {"provider": "cryptodev"}]})
        check([x["zom-path"] for x in r.get("return", [])] == ["/objects/cd0"],
              "a request for a provider that is not there: %s" % r)

        # The same answers through the human monitor.
        lines = [
            ("info sgx", "SGX is not available in this ZUVO"),
            ("info dump", "Status: none"),
            ("info replay", "Record/replay is not active"),
            ("info numa", "0 nodes"),
            ("replay_break 5", "setting the breakpoint is allowed only in play mode"),
            ("replay_delete_break", "replay breakpoints are allowed only in play mode"),
            ("replay_seek 5", "replay must be enabled to seek"),
            ("x_colo_lost_heartbeat", "VM is not in COLO mode"),
            ("dumpdtb %s" % os.path.join(tmp, "fdt.dtb"), "This machine doesn't have an FDT"),
            ("info firmware-log", "firmware log buffer not found"),
            ("dump-guest-memory -s %s" % os.path.join(tmp, "core"),
             "kdump-snappy is not available now"),
            ("dump-guest-memory -z -l %s" % os.path.join(tmp, "core"),
             "only one of '-z|-l|-s|-w' can be set"),
            ("calc_dirty_rate 0", "Incorrect period length specified!"),
            ("calc_dirty_rate -r -b 1", "Either dirty ring or dirty bitmap can be specified!"),
            ("info dirty_rate", "Status: unstarted\r\nStart Time: 0 (ms)\r\nSample Pages: 0 (per GB)"
             "\r\nPeriod: 0 (sec)\r\nMode: page-sampling\r\nDirty rate: (not ready)\r\n"),
            # The first measurement starts; a second one while it runs is refused.
            ("calc_dirty_rate 1", "Starting dirty rate measurement with period 1 seconds\r\n"
             "[Please use 'info dirty_rate' to check results]\r\n"),
            ("calc_dirty_rate 1", "the dirty rate is already being measured."),
            ("info dirty_rate", "Status: measuring\r\n"),
            ("info dirty_rate", "Sample Pages: 512 (per GB)\r\nPeriod: 1 (sec)\r\n"
             "Mode: page-sampling\r\nDirty rate: (not ready)\r\n"),
            ("info rocker sw0", "rocker sw0 not found"),
            ("info rocker-ports sw0", "rocker sw0 not found"),
            ("info rocker-of-dpa-groups sw0 256", "Parameter 'type' expects uint8_t"),
            ("info jit", "Accelerator settings:\r\none-insn-per-tb: off\r\n\r\n"
             "Translation buffer state:\r\n"),
            ("info stats cryptodev",
             "provider: cryptodev\r\n    sym-decrypt-bytes (cumulative): 0\r\n"),
            ("info stats cryptodev * cryptodev", "    sym-encrypt-ops (cumulative): 0\r\n"),
            ("info stats vm", ""),
            ("info stats nowhere", "invalid stats target nowhere"),
            ("info stats vm * nobody", "invalid stats provider nobody"),
        ]
        for line, want in lines:
            out = hmp(c, line)
            check(want in out, "%s -> %r" % (line, out))
        check(not os.path.exists(os.path.join(tmp, "core")), "no dump file from the monitor")
        c.cmd("quit")
        prog.proc.wait(timeout=5)
    finally:
        prog.stop()


def test_jit_report_needs_the_jit(tmp):
    path = os.path.join(tmp, "j.sock")
    prog = Program(tmp, ["-zmp", "unix:%s,server=on,wait=off" % path, "-accel", "ztest"])
    try:
        c = Client(path)
        c.negotiate()
        want = "JIT information is only available with accel=tcg"
        r = c.cmd("x-query-jit")
        check(desc(r) == want, "x-query-jit without the JIT: %s" % r)
        out = hmp(c, "info jit")
        check(want in out, "info jit without the JIT: %r" % out)
        c.cmd("quit")
        prog.proc.wait(timeout=5)
    finally:
        prog.stop()


def zmp_schema_reply(tmp, name, extra):
    path = os.path.join(tmp, name)
    prog = Program(tmp, ["-zmp", "unix:%s,server=on,wait=off" % path] + extra)
    try:
        c = Client(path)
        c.negotiate()
        raw = json.dumps(c.cmd("query-zmp-schema"))
        kvm = c.cmd("query-kvm")
        c.cmd("quit")
        prog.proc.wait(timeout=5)
        return raw, kvm
    finally:
        prog.stop()


def jq(expr, text):
    out = subprocess.run(["jq", "-c", expr], input=text.encode(), stdout=subprocess.PIPE,
                         check=True).stdout
    return json.loads(out)


def test_introspection(tmp):
    raw, kvm = zmp_schema_reply(tmp, "i.sock", [])
    check("return" in kvm, "query-kvm runs under the default policy: %s" % kvm)
    hist = jq('.return | group_by(."meta-type") | map({(.[0]."meta-type"): length}) | add', raw)
    total = jq('.return | length', raw)
    check(total == sum(hist.values()), "histogram adds up: %s" % hist)
    check(hist == {"builtin": 6, "array": 116, "enum": 183, "object": 702, "alternate": 7,
                   "command": 231, "event": 50}, "entries by kind: %s" % hist)
    # The block node union: every driver's branch in declared order, and the
    # host file branch with its empty features list.
    opts = jq('.return[] | select(."meta-type" == "object" and .tag == "driver" and '
              '(.members | map(.name) | index("node-name")))', raw)
    cases = [v["case"] for v in opts["variants"]]
    check(cases[:5] == ["blkdebug", "blklogwrites", "blkverify", "blkreplay", "bochs"] and
          len(cases) == 41 and "30" not in [v["type"] for v in opts["variants"]],
          "BlockdevOptions variants: %s" % cases)
    file_type = opts["variants"][cases.index("file")]["type"]
    check(jq('.return[] | select(.name == "%s") | .features' % file_type, raw) == [],
          "the host file branch lists no features")
    check(hist.get("command") == jq('[.return[] | select(."meta-type" == "command")] | length', raw),
          "commands counted")
    first = jq('.return[0]', raw)
    check(first == {"name": "str", "meta-type": "builtin", "json-type": "string"},
          "the first entry is str: %s" % first)
    status = jq('.return[] | select(.name == "query-status")', raw)
    check(status.get("arg-type") == "30", "query-status takes the empty object: %s" % status)
    ret = jq('.return[] | select(.name == "%s")' % status.get("ret-type"), raw)
    check([m["name"] for m in ret.get("members", [])] == ["running", "status"],
          "query-status returns StatusInfo: %s" % ret)
    check(jq('.return[] | select(.name == "migrate-pause") | ."allow-oob"', raw) is True,
          "migrate-pause allows OOB")
    check(jq('[.return[] | select(."allow-oob")] | map(.name) | sort', raw) ==
          ["migrate-pause", "migrate-recover", "query-yank", "yank"], "the four OOB commands")
    check(jq('.return[] | select(.name == "query-kvm") | .features', raw) == ["deprecated"],
          "query-kvm is deprecated")
    ztype = jq('.return[] | select(.name == "31")', raw)
    check(ztype.get("values") == ["none", "znull", "znum", "zstring", "zdict", "zlist", "zbool"],
          "ZType is 31: %s" % ztype)
    cmds = jq('[.return[] | select(."meta-type" == "command") | .name]', raw)
    check(cmds.count("device_add") == 1 and "query-stats" in cmds and "dump-guest-memory" in cmds,
          "the new commands are described")
    events = jq('[.return[] | select(."meta-type" == "event") | .name]', raw)
    check("SPICE_CONNECTED" not in events and "VFIO_MIGRATION" in events and
          "DUMP_COMPLETED" in events, "events: %s" % events)

    # Deprecated output hidden: query-kvm gone, no enumeration lists values.
    raw, kvm = zmp_schema_reply(tmp, "h.sock", ["-compat", "deprecated-output=hide"])
    check(jq('[.return[] | select(.name == "query-kvm")] | length', raw) == 0,
          "query-kvm hidden")
    check(jq('[.return[] | select(."meta-type" == "enum" and has("values"))] | length', raw) == 0,
          "no enumeration carries values")
    check(jq('[.return[] | select(."meta-type" == "enum")] | length', raw) > 0, "enums remain")
    # Deprecated input refused: query-kvm as if it did not exist.
    raw, kvm = zmp_schema_reply(tmp, "r.sock", ["-compat", "deprecated-input=reject"])
    check(kvm.get("error") == {"class": "CommandNotFound",
                               "desc": "Deprecated command query-kvm disabled by policy"},
          "query-kvm refused by policy: %s" % kvm)


def main():
    run_tests("zmp-test-", [test_session, test_limits, test_close_action_and_many,
                            test_secrets_stay_out_of_the_log, test_wire_peers,
                            test_schema_and_service_commands, test_block_job_and_export_commands,
                            test_jit_report_needs_the_jit,
                            test_introspection])


if __name__ == "__main__":
    main()
