"""A scripted NBD server on a Unix socket for the client's bad-input table.
It negotiates fixed newstyle with structured replies and base:allocation
(context id 1), answers GO with the export's size and optional block sizes,
and in the transmission phase hands each request to the row's function,
which writes whatever reply it likes.  Every socket has a time-out, so a
row that goes wrong ends instead of hanging."""
import os
import socket
import struct
import threading

INIT_MAGIC = b"NBDMAGIC"
OPTS_MAGIC = 0x49484156454F5054
REP_MAGIC = 0x0003E889045565A9
REQUEST_MAGIC = 0x25609513
SIMPLE_MAGIC = 0x67446698
STRUCTURED_MAGIC = 0x668E33EF

OPT_GO = 7
OPT_STRUCTURED_REPLY = 8
OPT_SET_META_CONTEXT = 10
OPT_ABORT = 2
REP_ACK = 1
REP_INFO = 3
REP_META_CONTEXT = 4
REP_ERR_UNSUP = (1 << 31) | 1

CMD_READ = 0
CMD_WRITE = 1
CMD_DISC = 2
CMD_BLOCK_STATUS = 7

FLAG_DONE = 1
TYPE_NONE = 0
TYPE_OFFSET_DATA = 1
TYPE_OFFSET_HOLE = 2
TYPE_BLOCK_STATUS = 5
TYPE_ERROR = (1 << 15) | 1

CONTEXT_ID = 1
FLAGS = 1 | (1 << 2) | (1 << 3)  # has flags, flush, FUA


def recv_exact(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def option_reply(opt, rtype, data=b""):
    return struct.pack(">QIII", REP_MAGIC, opt, rtype, len(data)) + data


def chunk(flags, ctype, cookie, payload):
    return struct.pack(">IHHQI", STRUCTURED_MAGIC, flags, ctype, cookie, len(payload)) + payload


def simple(error, cookie):
    return struct.pack(">IIQ", SIMPLE_MAGIC, error, cookie)


class Request:
    def __init__(self, header, payload):
        _, self.flags, self.type, self.cookie, self.offset, self.length = struct.unpack(
            ">IHHQQI", header)
        self.payload = payload


class EvilServer:
    """Serves one connection after another until closed.  HANDSHAKE, when
    given, replaces the whole handshake (it gets the socket); ON_REQUEST gets
    the socket and a Request and writes its reply."""

    def __init__(self, path, size=1 << 20, on_request=None, handshake=None, block_sizes=None,
                 timeout=10):
        self.path = path
        self.size = size
        self.on_request = on_request
        self.handshake = handshake
        self.block_sizes = block_sizes
        self.timeout = timeout
        self.requests = []
        self.connections = 0
        if os.path.exists(path):
            os.unlink(path)
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(path)
        self.listener.listen(4)
        self.listener.settimeout(0.2)
        self.stopping = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def close(self):
        self.stopping = True
        self.thread.join(timeout=self.timeout + 5)
        self.listener.close()
        if os.path.exists(self.path):
            os.unlink(self.path)

    def _serve(self):
        while not self.stopping:
            try:
                conn, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            self.connections += 1
            conn.settimeout(self.timeout)
            try:
                if self.handshake:
                    self.handshake(conn)
                else:
                    self._negotiate(conn)
                    self._transmit(conn)
            except (EOFError, OSError):
                pass
            finally:
                conn.close()

    def _negotiate(self, s):
        s.sendall(INIT_MAGIC + struct.pack(">QH", OPTS_MAGIC, 1 | 2))
        recv_exact(s, 4)
        while True:
            magic, opt, length = struct.unpack(">QII", recv_exact(s, 16))
            data = recv_exact(s, length)
            if opt == OPT_STRUCTURED_REPLY:
                s.sendall(option_reply(opt, REP_ACK))
            elif opt == OPT_SET_META_CONTEXT:
                name = b"base:allocation"
                s.sendall(option_reply(opt, REP_META_CONTEXT, struct.pack(">I", CONTEXT_ID) + name))
                s.sendall(option_reply(opt, REP_ACK))
            elif opt == OPT_GO:
                if self.block_sizes:
                    s.sendall(option_reply(opt, REP_INFO,
                                           struct.pack(">HIII", 3, *self.block_sizes)))
                s.sendall(option_reply(opt, REP_INFO, struct.pack(">HQH", 0, self.size, FLAGS)))
                s.sendall(option_reply(opt, REP_ACK))
                return
            elif opt == OPT_ABORT:
                raise EOFError
            else:
                s.sendall(option_reply(opt, REP_ERR_UNSUP))

    def _transmit(self, s):
        while True:
            header = recv_exact(s, 28)
            req = Request(header, b"")
            if req.type == CMD_WRITE:
                req.payload = recv_exact(s, req.length)
            if req.type == CMD_DISC:
                return
            self.requests.append(req)
            self.on_request(s, req)
