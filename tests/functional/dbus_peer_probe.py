"""The client side of a D-Bus peer handshake on the inherited socket FD
(the first argument), on Debian's Python with Gio: prints "PEER CONNECTED"
or "PEER REFUSED message".  The tests run it as another user (setpriv),
passing this text with -c so that user need not read the tree."""
import sys

from gi.repository import Gio

sock = Gio.Socket.new_from_fd(int(sys.argv[1]))
try:
    Gio.DBusConnection.new_sync(sock.connection_factory_create_connection(), None,
                                Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT, None, None)
    print("PEER CONNECTED", flush=True)
except Exception as e:
    print("PEER REFUSED", e, flush=True)
