#!/usr/bin/python3
"""A peer of the "dbus-vmstate" back end, on Debian's Python with Gio.

  dbus_vmstate_peer.py ADDRESS ID [--size N] [--save-error] [--load-error]
                       [--save-type SIG]

Queues for "org.zuvo.VMState1" on the bus at ADDRESS and serves
"/org/zuvo/VMState1": property "Id" is ID; "Save" answers the peer's
counter as decimal text, or with --size N bytes of a pattern that starts
with the counter; "Load" takes the counter back from such bytes.
--save-error and --load-error answer those calls with an error;
--save-type SIG ("(s)" or "()") answers "Save" with a reply of that
signature instead of bytes.  Lines printed: "READY" once queued, then
"SAVE n SHA256" and "LOAD n SHA256 COUNTER" per call (the state's length
and digest).  Lines read: "set N" (answers "SET N") and "get" (answers
"COUNTER N"); the peer leaves when its standard input closes."""
import hashlib
import sys

from gi.repository import Gio, GLib

XML = """<node><interface name="org.zuvo.VMState1">
<property name="Id" type="s" access="read"/>
<method name="Save">%s</method>
<method name="Load"><arg type="ay" name="data" direction="in"/></method>
</interface></node>"""


def out(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


class Peer:
    def __init__(self, address, ident, opts):
        self.ident = ident
        self.opts = opts
        self.counter = 0
        self.conn = Gio.DBusConnection.new_for_address_sync(
            address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT |
            Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
        # GIO checks replies against the description: a mistyped one needs
        # a description that says so.
        sig = opts.get("--save-type", "(ay)")[1:-1]
        out_arg = f'<arg type="{sig}" name="data" direction="out"/>' if sig else ""
        node = Gio.DBusNodeInfo.new_for_xml(XML % out_arg)
        self.conn.register_object("/org/zuvo/VMState1", node.interfaces[0], self.method_call,
                                  self.get_property, None)
        r = self.conn.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                "org.freedesktop.DBus", "RequestName",
                                GLib.Variant("(su)", ("org.zuvo.VMState1", 0)), None,
                                Gio.DBusCallFlags.NONE, -1, None)
        # 1: primary owner, 2: queued behind another peer.
        assert r.unpack()[0] in (1, 2), r.unpack()

    def get_property(self, conn, sender, path, iface, name):
        return GLib.Variant("s", self.ident)

    def state(self):
        text = str(self.counter).encode()
        size = int(self.opts.get("--size", len(text)))
        body = text + b"|" if size > len(text) else text
        pattern = bytes((i * 7 + 3) & 0xff for i in range(256))
        fill = size - len(body)
        return (body + pattern * (fill // 256 + 1))[:size]

    def method_call(self, conn, sender, path, iface, method, params, invocation):
        if method == "Save":
            if "--save-error" in self.opts:
                out("SAVE refused")
                invocation.return_dbus_error("org.zuvo.Test.Failed", "the peer refuses Save")
                return
            if "--save-type" in self.opts:
                sig = self.opts["--save-type"]
                out(f"SAVE as {sig}")
                value = {"(s)": ("(s)", ("text",)), "()": ("()", ())}[sig]
                invocation.return_value(GLib.Variant(*value))
                return
            data = self.state()
            out(f"SAVE {len(data)} {hashlib.sha256(data).hexdigest()}")
            invocation.return_value(GLib.Variant("(ay)", (data,)))
        elif method == "Load":
            data = params.get_child_value(0).get_data_as_bytes().get_data()
            digest = hashlib.sha256(data).hexdigest()
            if "--load-error" in self.opts:
                out(f"LOAD {len(data)} {digest} refused")
                invocation.return_dbus_error("org.zuvo.Test.Failed", "the peer refuses Load")
                return
            self.counter = int(data.split(b"|", 1)[0].decode())
            out(f"LOAD {len(data)} {digest} {self.counter}")
            invocation.return_value(None)

    def stdin_ready(self, channel, cond):
        line = channel.readline()
        if not line:
            self.loop.quit()
            return False
        words = line.split()
        if words[0] == "set":
            self.counter = int(words[1])
            out(f"SET {self.counter}")
        elif words[0] == "get":
            out(f"COUNTER {self.counter}")
        return True

    def run(self):
        self.loop = GLib.MainLoop()
        channel = GLib.IOChannel.unix_new(sys.stdin.fileno())
        GLib.io_add_watch(channel, GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP,
                          self.stdin_ready)
        out("READY")
        self.loop.run()


def main():
    address, ident = sys.argv[1], sys.argv[2]
    rest = sys.argv[3:]
    opts = {}
    while rest:
        key = rest.pop(0)
        opts[key] = rest.pop(0) if key in ("--size", "--save-type") else True
    Peer(address, ident, opts).run()


if __name__ == "__main__":
    main()
