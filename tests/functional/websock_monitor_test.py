#!/usr/bin/env python3
"""The JSON monitor on a WebSocket character device, driven by Debian's
python3-websockets: the greeting, negotiation and queries in binary
messages, one request sent in fragments with a ping and a pong between
them, and a second client after the first has gone, which must get a new
greeting and a new session.  A control monitor on a UNIX socket tells the
port the device listens on."""
import asyncio
import json
import os
import re
import signal
import subprocess
import sys

DEBIAN_PYTHON = "/usr/bin/python3"
try:
    import websockets
except ImportError:
    # Debian's python3-websockets belongs to Debian's own interpreter.
    if os.path.realpath(sys.executable) != os.path.realpath(DEBIAN_PYTHON):
        os.execv(DEBIAN_PYTHON, [DEBIAN_PYTHON] + sys.argv)
    raise

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import MACHINE, Client, check, desc, run_tests  # noqa: E402

PROG = sys.argv[1]
TIMEOUT = 30


class Session:
    """One WebSocket client of the monitor: JSON lines out of the binary
    messages the monitor sends, however it cuts them."""

    def __init__(self, ws):
        self.ws = ws
        self.buf = b""

    async def line(self):
        while b"\r\n" not in self.buf:
            data = await asyncio.wait_for(self.ws.recv(), TIMEOUT)
            if not isinstance(data, bytes):
                raise AssertionError("a text message from the monitor: %r" % data)
            self.buf += data
        line, self.buf = self.buf.split(b"\r\n", 1)
        return json.loads(line)

    async def reply(self):
        """The next message that is not an event."""
        while True:
            r = await self.line()
            if "event" not in r:
                return r

    async def cmd(self, execute, **extra):
        await self.ws.send(json.dumps(dict(execute=execute, **extra)).encode())
        return await self.reply()


async def first_client(url):
    async with websockets.connect(url, subprotocols=["binary"], compression=None,
                                  open_timeout=TIMEOUT) as ws:
        s = Session(ws)
        greeting = await s.line()
        check("ZMP" in greeting and greeting["ZMP"]["version"]["zuvo"]["major"] == 11,
              "the greeting: %s" % greeting)
        r = await s.cmd("zmp_capabilities")
        check(r == {"return": {}}, "negotiation over the WebSocket: %s" % r)
        r = await s.cmd("query-version", id=1)
        check(r.get("id") == 1 and r["return"]["zuvo"]["major"] == 11, "query-version: %s" % r)
        r = await s.cmd("query-status", id=2)
        check(r.get("id") == 2 and "status" in r.get("return", {}), "query-status: %s" % r)

        # A control frame between the fragments of a message leaves the
        # message whole.
        async def fragments():
            yield b'{"execute": '
            await ws.ping(b"between")
            yield b'"query-name", '
            await ws.pong(b"unasked")
            yield b'"id": 3}'

        await ws.send(fragments())
        r = await s.reply()
        check(r == {"id": 3, "return": {}}, "a fragmented request around a ping: %s" % r)
        pong = await ws.ping(b"still there")
        await asyncio.wait_for(pong, TIMEOUT)


async def second_client(url):
    async with websockets.connect(url, compression=None, open_timeout=TIMEOUT) as ws:
        s = Session(ws)
        greeting = await s.line()
        check("ZMP" in greeting, "a new greeting for the second client: %s" % greeting)
        # A new session: negotiation comes first again.
        r = await s.cmd("query-version", id=4)
        check(desc(r) == "Expecting capabilities negotiation with 'zmp_capabilities'",
              "a command before negotiation: %s" % r)
        r = await s.cmd("zmp_capabilities")
        check(r == {"return": {}}, "the second negotiation: %s" % r)
        r = await s.cmd("query-version", id=5)
        check(r.get("id") == 5 and "return" in r, "query-version again: %s" % r)


def websocket_port(ctl):
    r = ctl.cmd("query-chardev")
    for c in r["return"]:
        if c["label"] == "w":
            m = re.fullmatch(r"disconnected:websocket:127\.0\.0\.1:(\d+),server=on",
                             c["filename"])
            if m:
                return int(m.group(1))
            raise AssertionError("the WebSocket device: %s" % c)
    raise AssertionError("no WebSocket device: %s" % r)


def test_monitor_over_websocket(tmp):
    path = os.path.join(tmp, "ctl.sock")
    proc = subprocess.Popen(
        [PROG] + MACHINE +
        ["-zmp", "unix:%s,server=on,wait=off" % path,
         "-chardev", "socket,id=w,host=127.0.0.1,port=0,server=on,wait=off,websocket=on",
         "-object", "monitor-zmp,id=m,chardev=w"],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    try:
        ctl = Client(path)
        ctl.negotiate()
        url = "ws://127.0.0.1:%d/" % websocket_port(ctl)
        asyncio.run(first_client(url))
        asyncio.run(second_client(url))
        # The device went back to listening after each client.
        check(websocket_port(ctl) > 0, "listening again")
        ctl.close()
    finally:
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
        try:
            status = proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            status = proc.wait()
    check(status == 0, "the program ended with status %s" % status)


if __name__ == "__main__":
    run_tests("zuvo-websock-monitor-", [test_monitor_over_websocket])
