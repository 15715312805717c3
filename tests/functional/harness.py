"""What the whole-program tests share: the list of failed checks, a client
of the JSON management monitor on a UNIX socket, the end of a started
program, and the runner of a list of tests in one temporary folder."""
import json
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

# A machine with no board and no devices, for the monitor and object tests.
MACHINE = ["-machine", "none", "-nodefaults", "-display", "none", "-m", "32M"]

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, flush=True)


def desc(r):
    """The error text of reply R, or None."""
    return r.get("error", {}).get("desc")


class Client:
    """A JSON monitor client on the UNIX socket PATH.  The program may still be
    starting, so connecting is retried for up to 30 s, and fails with the
    last refusal after that; TIMEOUT bounds each read after that."""

    def __init__(self, path, timeout=60):
        self.sock = socket.socket(socket.AF_UNIX)
        self.sock.settimeout(timeout)
        deadline = time.monotonic() + 30
        while True:
            try:
                self.sock.connect(path)
                break
            except OSError as e:
                if time.monotonic() >= deadline:
                    self.sock.close()
                    raise ConnectionError("cannot connect to %s: %s" % (path, e)) from e
                time.sleep(0.025)
        self.buf = b""

    def line(self):
        while b"\n" not in self.buf:
            data = self.sock.recv(65536)
            if not data:
                raise EOFError("connection closed")
            self.buf += data
        line, self.buf = self.buf.split(b"\n", 1)
        return line + b"\n"

    def reply(self):
        """The next line that is not an event."""
        while True:
            msg = json.loads(self.line())
            if "event" not in msg:
                return msg

    def send(self, data):
        if isinstance(data, (dict, list)):
            data = json.dumps(data)
        if isinstance(data, str):
            data = data.encode()
        self.sock.sendall(data)

    def cmd(self, execute, args=None, **extra):
        req = {"execute": execute}
        if args is not None:
            req["arguments"] = args
        req.update(extra)
        self.send(req)
        return self.reply()

    def negotiate(self, caps=None):
        greeting = json.loads(self.line())
        assert "ZMP" in greeting, greeting
        args = {"enable": caps} if caps else None
        r = self.cmd("zmp_capabilities", args)
        assert r == {"return": {}}, r
        return greeting

    def hmp(self, line):
        """What the human monitor prints for LINE (with plain newlines), or the
        error reply."""
        r = self.cmd("human-monitor-command", {"command-line": line})
        return r["return"].replace("\r\n", "\n") if "return" in r else r

    def close(self):
        self.sock.close()


def stop(p):
    """Ends the program started as P (SIGTERM, then SIGKILL after 30 s) and
    collects what is left of its output."""
    if p.poll() is None:
        p.send_signal(signal.SIGTERM)
    try:
        p.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        p.kill()
        p.communicate()


def run_tests(prefix, tests):
    """Runs each of TESTS with one temporary folder (named from PREFIX) and
    exits with status 1 when any check failed.  A test that raises (a hang, a
    closed connection) fails and the next one still runs."""
    tmp = tempfile.mkdtemp(prefix=prefix)
    failed = []
    try:
        for t in tests:
            print("--", t.__name__, flush=True)
            before = len(failures)
            try:
                t(tmp)
            except Exception as e:
                check(False, "%s raised %r" % (t.__name__, e))
            if len(failures) > before:
                failed.append(t.__name__)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    summary = "%d passed, %d failed" % (len(tests) - len(failed), len(failed))
    print(summary + (": " + ", ".join(failed) if failed else ""), flush=True)
    sys.exit(1 if failures else 0)
