#!/usr/bin/python3
"""A viewer of the D-Bus display, on Debian's Python with Gio (python3-gi).

  dbus_viewer.py XML (--bus ADDRESS | --fd FD) [--console N] [--mode MODE] [--map yes]

XML is the interface description (ui/dbus-display1.xml).  The viewer
reaches the emulator on the bus at ADDRESS or on the peer-to-peer
connection whose socket it inherited as FD, makes a socket pair, hands one
end to Console_N's RegisterListener as a descriptor and serves
"/org/zuvo/Display1/Listener" on the other.

MODE "viewer" (the default) rebuilds the frame from Scanout and Update and
prints one line per call ("MSG Scanout 1024 768 4096 0x20020888", "MSG
Update x y w h", "MSG CursorDefine w h", "MSG MouseSet x y on").  With
"--map yes" the listener also offers the shared map: it maps the memory
file of "ScanoutMap" read-only ("MSG ScanoutMap 1024 768 4096 0x20020888")
and copies each "UpdateMap" rectangle from it ("MSG UpdateMap x y w h").  Lines on
standard input:
  dump PATH       writes the frame as "W H STRIDE FORMAT\\n" and its bytes;
                  answers "DUMPED PATH"
  call IFACE METHOD SIGNATURE JSON-ARGS
                  calls a method of Console_N on the emulator's connection;
                  answers "REPLY ..." or "ERROR name: message"
  close           closes the listener connection; answers "CLOSED"
MODE "stall" answers the peer's first call (the property load) and then
never reads again; MODE "mute" never answers the handshake.  Both print
"REGISTER ok" or "REGISTER ERROR ..." when RegisterListener returns.
"READY" comes once the listener is registered (or refused)."""
import json
import mmap
import os
import socket
import struct
import sys
import threading

from gi.repository import Gio, GLib

LISTENER_PATH = "/org/zuvo/Display1/Listener"


def out(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


class Frame:
    def __init__(self):
        self.width = self.height = self.stride = self.format = 0
        self.data = bytearray()

    def scanout(self, w, h, stride, fmt, data):
        self.width, self.height, self.stride, self.format = w, h, stride, fmt
        self.data = bytearray(data)

    def update(self, x, y, w, h, stride, fmt, data):
        bpp = self.stride // self.width if self.width else 4
        for row in range(h):
            dst = (y + row) * self.stride + x * bpp
            self.data[dst:dst + w * bpp] = data[row * stride:row * stride + w * bpp]

    def scanout_map(self, fd, w, h, stride, fmt):
        self.width, self.height, self.stride, self.format = w, h, stride, fmt
        if getattr(self, "map", None):
            self.map.close()
        self.map = mmap.mmap(fd, stride * h, flags=mmap.MAP_SHARED, prot=mmap.PROT_READ)
        self.data = bytearray(self.map[:])

    def update_map(self, x, y, w, h):
        bpp = self.stride // self.width
        for row in range(y, y + h):
            start = row * self.stride + x * bpp
            self.data[start:start + w * bpp] = self.map[start:start + w * bpp]

    def dump(self, path):
        with open(path, "wb") as fh:
            fh.write(b"%d %d %d %d\n" % (self.width, self.height, self.stride, self.format))
            fh.write(self.data)


def error_text(e):
    name = Gio.DBusError.get_remote_error(e)
    Gio.DBusError.strip_remote_error(e)
    return f"{name}: {e.message}"


def bytes_of(params, index):
    return params.get_child_value(index).get_data_as_bytes().get_data()


class Viewer:
    def __init__(self, xml, console, mode, shared_map=False):
        with open(xml) as fh:
            self.node = Gio.DBusNodeInfo.new_for_xml(fh.read())
        self.console = f"/org/zuvo/Display1/Console_{console}"
        self.mode = mode
        self.map = shared_map
        self.frame = Frame()
        self.loop = GLib.MainLoop()
        self.emulator = None
        self.bus_name = None
        self.listener_conn = None

    # ---- The listener ----

    def method_call(self, conn, sender, path, iface, method, params, invocation):
        if iface == "org.freedesktop.DBus.Properties":
            value = GLib.Variant("as", ["org.zuvo.Display1.Listener.Unix.Map"] if self.map
                                 else [])
            if method == "GetAll":
                invocation.return_value(GLib.Variant("(a{sv})", ({"Interfaces": value},)))
            else:
                invocation.return_value(GLib.Variant("(v)", (value,)))
            return
        if method == "Scanout":
            w, h, stride, fmt = (params.get_child_value(i).get_uint32() for i in range(4))
            self.frame.scanout(w, h, stride, fmt, bytes_of(params, 4))
            out(f"MSG Scanout {w} {h} {stride} 0x{fmt:08x}")
        elif method == "Update":
            x, y, w, h = (params.get_child_value(i).get_int32() for i in range(4))
            stride, fmt = (params.get_child_value(i).get_uint32() for i in (4, 5))
            self.frame.update(x, y, w, h, stride, fmt, bytes_of(params, 6))
            out(f"MSG Update {x} {y} {w} {h}")
        elif method == "ScanoutMap":
            index, w, h, stride, fmt = params.unpack()
            fds = invocation.get_message().get_unix_fd_list()
            fd = fds.get(index)
            try:
                self.frame.scanout_map(fd, w, h, stride, fmt)
            finally:
                os.close(fd)
            out(f"MSG ScanoutMap {w} {h} {stride} 0x{fmt:08x}")
        elif method == "UpdateMap":
            x, y, w, h = params.unpack()
            self.frame.update_map(x, y, w, h)
            out(f"MSG UpdateMap {x} {y} {w} {h}")
        elif method == "CursorDefine":
            w, h = params.get_child_value(0).get_int32(), params.get_child_value(1).get_int32()
            out(f"MSG CursorDefine {w} {h} {len(bytes_of(params, 4))}")
        elif method == "MouseSet":
            x, y, on = params.unpack()
            out(f"MSG MouseSet {x} {y} {on}")
        else:
            out(f"MSG {method}")
        invocation.return_value(None)

    def listener_ready(self, source, res):
        self.listener_conn = Gio.DBusConnection.new_finish(res)
        self.listener_conn.register_object(LISTENER_PATH, self.node.lookup_interface(
            "org.zuvo.Display1.Listener"), self.method_call, None, None)
        if self.map:
            self.listener_conn.register_object(LISTENER_PATH, self.node.lookup_interface(
                "org.zuvo.Display1.Listener.Unix.Map"), self.method_call, None, None)
        self.listener_conn.start_message_processing()

    def registered(self, conn, res):
        try:
            conn.call_with_unix_fd_list_finish(res)
            out("REGISTER ok")
        except GLib.Error as e:
            out(f"REGISTER ERROR {error_text(e)}")
        out("READY")

    def register(self):
        ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
        fds = Gio.UnixFDList.new()
        fds.append(theirs.fileno())
        theirs.close()
        self.emulator.call_with_unix_fd_list(
            self.bus_name, self.console, "org.zuvo.Display1.Console", "RegisterListener",
            GLib.Variant("(h)", (0,)), None, Gio.DBusCallFlags.NONE, 30000, fds, None,
            self.registered)
        if self.mode == "viewer":
            sock = Gio.Socket.new_from_fd(ours.detach())
            stream = sock.connection_factory_create_connection()
            flags = (Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT |
                     Gio.DBusConnectionFlags.DELAY_MESSAGE_PROCESSING)
            Gio.DBusConnection.new(stream, None, flags, None, None, self.listener_ready)
        else:
            self.raw = ours
            threading.Thread(target=self.raw_peer, daemon=True).start()

    # ---- A peer that stops reading, or never answers ----

    def raw_peer(self):
        if self.mode == "mute":
            return
        s = self.raw
        s.sendall(b"\0AUTH EXTERNAL %s\r\n" % str(os.getuid()).encode().hex().encode())
        reply = b""
        while not reply.endswith(b"\r\n"):
            reply += s.recv(1)
        if not reply.startswith(b"OK"):
            out(f"RAW auth {reply!r}")
            return
        s.sendall(b"BEGIN\r\n")
        # The property load: one method call, answered with an error.
        head = self.recv_all(16)
        body_len, serial, fields_len = struct.unpack("<III", head[4:16])
        self.recv_all((fields_len + 7) // 8 * 8 + body_len)
        name = b"org.freedesktop.DBus.Error.UnknownMethod"
        fields = struct.pack("<BBBBI", 5, 1, ord("u"), 0, serial)
        fields += struct.pack("<BBBBI", 4, 1, ord("s"), 0, len(name)) + name + b"\0"
        msg = struct.pack("<cBBBIII", b"l", 3, 1, 1, 0, 1, len(fields)) + fields
        msg += b"\0" * (-len(msg) % 8)
        s.sendall(msg)
        out("RAW stalled")
        # Never read again; the socket stays open until the viewer ends.

    def recv_all(self, n):
        data = b""
        while len(data) < n:
            chunk = self.raw.recv(n - len(data))
            if not chunk:
                raise EOFError("the emulator closed the connection")
            data += chunk
        return data

    # ---- Commands ----

    def command(self, line):
        words = line.split(" ", 4)
        if words[0] == "dump":
            self.frame.dump(words[1])
            out(f"DUMPED {words[1]}")
        elif words[0] == "call":
            iface, method, sig, args = words[1], words[2], words[3], json.loads(words[4])
            try:
                r = self.emulator.call_sync(self.bus_name, self.console, iface, method,
                                            GLib.Variant(sig, tuple(args)) if sig != "()" else None,
                                            None, Gio.DBusCallFlags.NONE, 10000, None)
                out(f"REPLY {r.unpack() if r else ()}")
            except GLib.Error as e:
                out(f"ERROR {error_text(e)}")
        elif words[0] == "close":
            if self.listener_conn:
                self.listener_conn.close_sync(None)
            elif getattr(self, "raw", None):
                self.raw.close()
            out("CLOSED")
        return True

    def stdin_ready(self, channel, cond):
        line = channel.readline()
        if not line:
            self.loop.quit()
            return False
        self.command(line.strip())
        return True

    def run(self, bus, fd):
        if bus:
            self.emulator = Gio.DBusConnection.new_for_address_sync(
                bus, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT |
                Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
            self.bus_name = "org.zuvo"
        else:
            sock = Gio.Socket.new_from_fd(fd)
            stream = sock.connection_factory_create_connection()
            self.emulator = Gio.DBusConnection.new_sync(
                stream, None, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT, None, None)
        self.register()
        channel = GLib.IOChannel.unix_new(sys.stdin.fileno())
        GLib.io_add_watch(channel, GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP,
                          self.stdin_ready)
        self.loop.run()


def main():
    args = sys.argv[1:]
    xml = args.pop(0)
    opts = dict(zip(args[::2], args[1::2]))
    viewer = Viewer(xml, int(opts.get("--console", "0")), opts.get("--mode", "viewer"),
                    opts.get("--map") == "yes")
    viewer.run(opts.get("--bus"), int(opts["--fd"]) if "--fd" in opts else None)


if __name__ == "__main__":
    main()
