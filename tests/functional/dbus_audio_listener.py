#!/usr/bin/python3
"""A playback listener of the D-Bus audio back end, on Debian's Python with
Gio (python3-gi).

  dbus_audio_listener.py XML ADDRESS PCM [UID]

XML is the interface description (ui/dbus-display1.xml), ADDRESS the bus
the emulator serves.  The listener makes a socket pair, hands one end to
"/org/zuvo/Display1/Audio"'s RegisterOutListener as a descriptor and
serves "/org/zuvo/Display1/AudioOutListener" on the other, appending the
bytes of every Write to the file PCM.  It prints "REGISTER ok" (or
"REGISTER ERROR ..."), then one line per call: "INIT bits signed float
freq channels bytes-per-frame bytes-per-second big-endian", "ENABLED id
on", "VOLUME id mute levels", "FINI id".

With UID the listener's end of the pair goes to a child running as that
user (setpriv) running dbus_peer_probe.py, which only tries the peer
handshake and prints "PEER CONNECTED" or "PEER REFUSED message"; then
"DONE".  The listener ends
when its standard input closes."""
import os
import socket
import subprocess
import sys

from gi.repository import Gio, GLib

PROBE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "dbus_peer_probe.py")


def out(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def main():
    xml, address, pcm = sys.argv[1:4]
    uid = int(sys.argv[4]) if len(sys.argv) > 4 else None
    with open(xml) as fh:
        node = Gio.DBusNodeInfo.new_for_xml(fh.read())
    ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
    child = None
    if uid is not None:
        with open(PROBE) as fh:
            probe = fh.read()
        child = subprocess.Popen(["setpriv", f"--reuid={uid}", f"--regid={uid}",
                                  "--clear-groups", "/usr/bin/python3", "-c", probe,
                                  str(ours.fileno())], pass_fds=(ours.fileno(),),
                                 stdout=subprocess.PIPE, text=True, cwd="/")
        ours.close()
    bus = Gio.DBusConnection.new_for_address_sync(
        address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT |
        Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
    fds = Gio.UnixFDList.new()
    fds.append(theirs.fileno())
    theirs.close()
    loop = GLib.MainLoop()
    sink = open(pcm, "wb")

    def method_call(conn, sender, path, iface, method, params, invocation):
        if method == "Write":
            sink.write(params.get_child_value(1).get_data_as_bytes().get_data())
            sink.flush()
        elif method == "Init":
            out("INIT " + " ".join(str(int(v)) for v in params.unpack()[1:]))
        elif method == "SetEnabled":
            vid, on = params.unpack()
            out(f"ENABLED {vid} {int(on)}")
        elif method == "SetVolume":
            vid, mute, levels = params.unpack()
            out(f"VOLUME {vid} {int(mute)} {list(levels)}")
        elif method == "Fini":
            out(f"FINI {params.unpack()[0]}")
        invocation.return_value(None)

    def listener_ready(source, res):
        conn = Gio.DBusConnection.new_finish(res)
        conn.register_object("/org/zuvo/Display1/AudioOutListener",
                             node.lookup_interface("org.zuvo.Display1.AudioOutListener"),
                             method_call, None, None)
        conn.start_message_processing()
        main.conn = conn

    if child is None:
        stream = Gio.Socket.new_from_fd(ours.detach()).connection_factory_create_connection()
        Gio.DBusConnection.new(stream, None, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT |
                               Gio.DBusConnectionFlags.DELAY_MESSAGE_PROCESSING, None, None,
                               listener_ready)
    try:
        bus.call_with_unix_fd_list_sync("org.zuvo", "/org/zuvo/Display1/Audio",
                                        "org.zuvo.Display1.Audio", "RegisterOutListener",
                                        GLib.Variant("(h)", (0,)), None, Gio.DBusCallFlags.NONE,
                                        30000, fds, None)
        out("REGISTER ok")
    except GLib.Error as e:
        out(f"REGISTER ERROR {e.message}")
    if child is not None:
        out(child.stdout.read().strip())
        child.wait()
        out("DONE")
        return

    def stdin_ready(channel, cond):
        loop.quit()
        return False
    GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT,
                      GLib.IO_IN | GLib.IO_HUP, stdin_ready)
    loop.run()
    sink.close()


if __name__ == "__main__":
    main()
