"""A raw-socket NBD client that drives one table of hostile handshakes and
requests against a running server (a UNIX socket only, each row bounded in
time).  run() checks every row's reply and whether the connection closed or
continued; EXPECTED_MESSAGES are the server's printed reasons."""
import socket
import struct
import time

OPTS_MAGIC = b"IHAVEOPT"
REP_MAGIC = 0x0003E889045565A9
REQUEST_MAGIC = 0x25609513
EXT_REQUEST_MAGIC = 0x21E41C71
SIMPLE_MAGIC = 0x67446698
CHUNK_MAGIC = 0x668E33EF
EXT_CHUNK_MAGIC = 0x6E8A278C

OPT_EXPORT_NAME, OPT_ABORT, OPT_LIST, OPT_INFO, OPT_GO = 1, 2, 3, 6, 7
OPT_STRUCTURED, OPT_LIST_META, OPT_SET_META, OPT_EXTENDED = 8, 9, 10, 11
REP_ACK, REP_SERVER, REP_INFO, REP_META = 1, 2, 3, 4
ERR_UNSUP, ERR_INVALID, ERR_UNKNOWN, ERR_EXT_REQD = (0x80000001, 0x80000003, 0x80000006,
                                                    0x8000000A)
CMD_READ, CMD_WRITE, CMD_DISC, CMD_FLUSH, CMD_WRITE_ZEROES, CMD_BLOCK_STATUS = 0, 1, 2, 3, 6, 7
FLAG_FUA, FLAG_DF, FLAG_REQ_ONE, FLAG_PAYLOAD_LEN = 1, 4, 8, 0x20
TYPE_NONE, TYPE_DATA, TYPE_HOLE, TYPE_BS, TYPE_BS_EXT, TYPE_ERROR = 0, 1, 2, 5, 6, 0x8001
EINVAL = 22
MAX = 33554432

EXPECTED_MESSAGES = [
    "option negotiation failed: Bad magic received",
    "option negotiation failed: Unknown client flags 0x4 received",
    "option negotiation failed: len (33554433) is larger than max len (33554432)",
    "option negotiation failed: Unsupported option 3 (list)",
    "Disconnect client, due to: Unexpected end-of-file before all bytes were read",
]


class Closed(Exception):
    pass


class Conn:
    def __init__(self, path, flags=3, timeout=20):
        self.s = socket.socket(socket.AF_UNIX)
        self.s.settimeout(timeout)
        self.s.connect(path)
        g = self.recv(18)
        assert g[:16] == b"NBDMAGIC" + OPTS_MAGIC and g[16:] == b"\x00\x03", g
        self.extended = False
        if flags is not None:
            self.send(struct.pack(">I", flags))

    def send(self, data):
        self.s.sendall(data)

    def recv(self, n):
        out = b""
        while len(out) < n:
            d = self.s.recv(n - len(out))
            if not d:
                raise Closed("closed after %d of %d bytes" % (len(out), n))
            out += d
        return out

    def is_closed(self):
        try:
            return self.s.recv(1) == b""
        except (ConnectionResetError, BrokenPipeError):
            return True

    def close(self):
        self.s.close()

    def opt(self, option, data=b"", length=None):
        self.send(OPTS_MAGIC + struct.pack(">II", option, len(data) if length is None
                                           else length) + data)

    def reply(self):
        magic, option, rtype, length = struct.unpack(">QIII", self.recv(20))
        assert magic == REP_MAGIC, hex(magic)
        return option, rtype, self.recv(length)

    def replies_until_ack(self):
        out = []
        while True:
            r = self.reply()
            out.append(r)
            if r[1] == REP_ACK or r[1] & 0x80000000:
                return out

    def go(self, export, structured=False, extended=False):
        if structured:
            self.opt(OPT_STRUCTURED)
            assert self.reply()[1] == REP_ACK
        if extended:
            self.opt(OPT_EXTENDED)
            assert self.reply()[1] == REP_ACK
            self.extended = True
        name = export.encode()
        self.opt(OPT_GO, struct.pack(">I", len(name)) + name + struct.pack(">H", 0))
        reps = self.replies_until_ack()
        assert reps[-1][1] == REP_ACK, reps
        return reps

    def request(self, cmd, offset, length, flags=0, cookie=1, data=b"", magic=None):
        if self.extended:
            hdr = struct.pack(">IHHQQQ", magic or EXT_REQUEST_MAGIC, flags, cmd, cookie, offset,
                              length)
        else:
            hdr = struct.pack(">IHHQQI", magic or REQUEST_MAGIC, flags, cmd, cookie, offset,
                              length)
        self.send(hdr + data)

    def simple(self):
        magic, error, cookie = struct.unpack(">IIQ", self.recv(16))
        assert magic == SIMPLE_MAGIC, hex(magic)
        return error, cookie

    def chunk(self):
        magic = struct.unpack(">I", self.recv(4))[0]
        if magic == EXT_CHUNK_MAGIC:
            flags, ctype, cookie, offset, length = struct.unpack(">HHQQQ", self.recv(28))
        else:
            assert magic == CHUNK_MAGIC, hex(magic)
            flags, ctype, cookie, length = struct.unpack(">HHQI", self.recv(16))
        return flags, ctype, cookie, self.recv(length)


def error_chunk(payload):
    err, mlen = struct.unpack(">IH", payload[:6])
    return err, payload[6:6 + mlen].decode()


def handshake_rows(path, export, check):
    c = Conn(path)
    c.send(b"BADMAGIC" + b"\0" * 8)
    check(c.is_closed(), "bad option magic closes")

    c = Conn(path, flags=4)
    check(c.is_closed(), "client flags 0x4 close")

    c = Conn(path)
    c.opt(99, b"\0" * MAX)
    opt, rtype, msg = c.reply()
    check(rtype == ERR_UNSUP and msg == b"Unsupported option 99 (<unknown>)",
          "a 32 MiB option is drained and refused: %r" % ((rtype, msg),))
    c.opt(OPT_ABORT)
    check(c.reply()[1] == REP_ACK and c.is_closed(), "abort acknowledged, then closed")

    c = Conn(path)
    c.opt(99, length=MAX + 1)
    check(c.is_closed(), "a 32 MiB + 1 option ends the handshake")

    c = Conn(path)
    rows = [
        (struct.pack(">I", 3) + b"a\0b" + struct.pack(">H", 0), ERR_INVALID,
         "Unexpected embedded NUL in option info"),
        (struct.pack(">I", 10) + b"ab", ERR_INVALID, "Inconsistent lengths in option info"),
        (struct.pack(">I", 100) + b"q" * 100 + struct.pack(">H", 0), ERR_UNKNOWN,
         "export '%s...' not present" % ("q" * 80)),
        (struct.pack(">I", 5000), ERR_INVALID, "Invalid name length: 5000"),
    ]
    for data, want_type, want_msg in rows:
        c.opt(OPT_INFO, data)
        _, rtype, msg = c.reply()
        check(rtype == want_type and msg.decode() == want_msg,
              "info %r: %r" % (want_msg, (hex(rtype), msg)))
    c.opt(OPT_SET_META, struct.pack(">I", len(export)) + export.encode() + struct.pack(">I", 0))
    _, rtype, msg = c.reply()
    check(rtype == ERR_INVALID and msg == b"request option 'set meta context' when structured "
          b"reply is not negotiated", "set meta context in simple mode: %r" % msg)
    c.opt(42)
    _, rtype, msg = c.reply()
    check(rtype == ERR_UNSUP and msg == b"Unsupported option 42 (<unknown>)", "unknown option")
    c.opt(OPT_LIST, b"x")
    _, rtype, msg = c.reply()
    check(rtype == ERR_INVALID and msg == b"option 'list' has unexpected length", "list + data")
    c.opt(OPT_STRUCTURED)
    check(c.reply()[1] == REP_ACK, "structured reply")
    c.opt(OPT_STRUCTURED)
    _, rtype, msg = c.reply()
    check(rtype == ERR_INVALID and msg == b"structured reply already negotiated", "twice")
    # 65536 queries: one context set, with its id.
    q = b"base:allocation"
    body = struct.pack(">I", len(export)) + export.encode() + struct.pack(">I", 65536)
    body += (struct.pack(">I", len(q)) + q) * 65536
    c.opt(OPT_SET_META, body)
    reps = c.replies_until_ack()
    check([(r[1], r[2]) for r in reps] == [(REP_META, b"\0\0\0\0" + q), (REP_ACK, b"")],
          "65536 meta-context queries: %r" % reps[:3])
    c.opt(OPT_LIST_META, struct.pack(">I", len(export)) + export.encode() + struct.pack(">I", 0))
    reps = c.replies_until_ack()
    check(reps[0][1] == REP_META and reps[0][2] == b"\0\0\0\0" + q, "listing: id 0 for all")
    c.opt(OPT_EXTENDED)
    check(c.reply()[1] == REP_ACK, "extended headers")
    c.opt(OPT_STRUCTURED)
    check(c.reply()[1] == ERR_EXT_REQD, "structured after extended")
    c.opt(OPT_ABORT)
    check(c.reply()[1] == REP_ACK, "abort")
    c.close()

    # Flags 0: only export names; 134 bytes.  Flags 3: 10 bytes.
    c = Conn(path, flags=0)
    c.opt(OPT_EXPORT_NAME, export.encode())
    reply = c.recv(134)
    check(reply[10:] == bytes(124), "export name reply with 124 zero bytes")
    c.close()
    c = Conn(path, flags=0)
    c.opt(OPT_LIST)
    check(c.is_closed(), "list without fixed newstyle ends the handshake")
    c = Conn(path)
    c.opt(OPT_EXPORT_NAME, export.encode())
    size, flags = struct.unpack(">QH", c.recv(10))
    c.request(CMD_READ, 0, 512, cookie=9)
    err, cookie = c.simple()
    check(err == 0 and cookie == 9, "no zero padding: the next bytes are a reply")
    c.recv(512)
    c.close()


def transmission_rows(path, export, size, check):
    c = Conn(path)
    c.go(export)
    c.request(CMD_READ, 0, 512, cookie=5, magic=0x12345678)
    err, cookie = c.simple()
    check(err == EINVAL and cookie == 5, "bad request magic: EINVAL with the cookie")
    c.request(CMD_READ, 0, 512, cookie=6)
    check(c.simple() == (0, 6), "the stream stays aligned")
    c.recv(512)
    c.request(CMD_READ, 0, MAX + 1, cookie=7)
    check(c.simple() == (EINVAL, 7), "a read of 32 MiB + 1 is refused")
    c.request(CMD_WRITE, size - 512, 1024, cookie=8, data=b"w" * 1024)
    check(c.simple() == (EINVAL, 8), "a write past EOF is refused")
    c.request(CMD_FLUSH, 0, 0, cookie=10)
    check(c.simple() == (0, 10), "its data was consumed: the next request parses")
    c.request(99, 0, 0, cookie=11)
    check(c.simple() == (EINVAL, 11), "an unknown command")
    # 17 pipelined reads: all answered.
    for i in range(17):
        c.request(CMD_READ, i * 4096, 4096, cookie=100 + i)
    cookies = set()
    for i in range(17):
        err, cookie = c.simple()
        c.recv(4096)
        cookies.add(cookie)
    check(cookies == set(range(100, 117)), "17 pipelined requests answered")
    c.request(CMD_DISC, 0, 0)
    check(c.is_closed(), "disconnect")

    # Structured replies: messages, holes, DF, REQ_ONE.
    c = Conn(path)
    c.opt(OPT_STRUCTURED)
    c.reply()
    q = b"base:allocation"
    c.opt(OPT_SET_META, struct.pack(">I", len(export)) + export.encode() + struct.pack(">I", 1) +
          struct.pack(">I", len(q)) + q)
    c.replies_until_ack()
    c.go(export)
    rows = [
        (CMD_READ, 0, MAX + 1, 0, "len (33554433) is larger than max len (33554432)"),
        (CMD_WRITE_ZEROES, 0, 512, FLAG_DF, "unsupported flags for command write zeroes "
         "(got 0x4)"),
        (CMD_READ, size, 1, 0, "operation past EOF; From: %d, Len: 1, Size: %d" % (size, size)),
        (CMD_BLOCK_STATUS, 0, 0, 0, "need non-zero length"),
    ]
    for cmd, off, length, flags, want in rows:
        c.request(cmd, off, length, flags=flags, cookie=3)
        cflags, ctype, cookie, payload = c.chunk()
        got = error_chunk(payload) if ctype == TYPE_ERROR else payload
        check(ctype == TYPE_ERROR and cflags == 1 and got == (EINVAL, want),
              "structured %r: %r" % (want, got))
    c.request(CMD_READ, 0, 65536, cookie=4)
    flags, ctype, cookie, payload = c.chunk()
    check(ctype == TYPE_HOLE and flags == 1 and payload == struct.pack(">QI", 0, 65536),
          "a sparse read is one hole chunk: %r" % ((flags, ctype, payload[:16]),))
    c.request(CMD_READ, 0, 65536, flags=FLAG_DF, cookie=4)
    flags, ctype, cookie, payload = c.chunk()
    check(ctype == TYPE_DATA and flags == 1 and len(payload) == 8 + 65536,
          "DF: one data chunk")
    c.request(CMD_WRITE, 65536, 4096, cookie=12, data=b"d" * 4096)
    check(c.simple() == (0, 12), "a write")
    c.request(CMD_READ, 61440, 12288, cookie=13)
    chunks = []
    while True:
        flags, ctype, cookie, payload = c.chunk()
        chunks.append((ctype, struct.unpack(">Q", payload[:8])[0]))
        if flags & 1:
            break
    # The write allocated the image's 64 KiB cluster at 65536.
    check([t for t, _ in chunks] == [TYPE_HOLE, TYPE_DATA] and
          [o for _, o in chunks] == [61440, 65536], "hole, then data: %r" % chunks)
    c.request(CMD_BLOCK_STATUS, 0, 1 << 20, flags=FLAG_REQ_ONE, cookie=14)
    flags, ctype, cookie, payload = c.chunk()
    check(ctype == TYPE_BS and len(payload) == 4 + 8, "REQ_ONE: one extent")
    c.request(CMD_BLOCK_STATUS, 0, 1 << 20, cookie=15)
    flags, ctype, cookie, payload = c.chunk()
    n = (len(payload) - 4) // 8
    ext = [struct.unpack(">II", payload[4 + 8 * i:12 + 8 * i]) for i in range(n)]
    check(ext == [(65536, 3), (65536, 0), ((1 << 20) - 131072, 3)], "extents: %r" % ext)
    c.request(CMD_WRITE_ZEROES, 65536, 4096, cookie=16)
    check(c.simple() == (0, 16), "write zeroes")
    c.close()

    # Extended headers: the payload form of block status.
    c = Conn(path)
    c.opt(OPT_EXTENDED)
    c.reply()
    c.opt(OPT_SET_META, struct.pack(">I", len(export)) + export.encode() + struct.pack(">I", 1) +
          struct.pack(">I", len(q)) + q)
    c.replies_until_ack()
    c.go(export, extended=False)
    c.extended = True
    c.request(CMD_FLUSH, 0, 0, cookie=20)
    flags, ctype, cookie, payload = c.chunk()
    check(ctype == TYPE_NONE and flags == 1 and cookie == 20, "extended: a none chunk")
    c.request(CMD_BLOCK_STATUS, 0, 16, flags=FLAG_PAYLOAD_LEN, cookie=21,
              data=struct.pack(">QII", 1 << 20, 0, 0))
    flags, ctype, cookie, payload = c.chunk()
    check(ctype == TYPE_ERROR and error_chunk(payload) == (EINVAL, "CMD_BLOCK_STATUS payload "
                                                             "not valid"), "duplicate id")
    c.request(CMD_BLOCK_STATUS, 0, 12, flags=FLAG_PAYLOAD_LEN, cookie=22,
              data=struct.pack(">QI", 1 << 20, 0))
    flags, ctype, cookie, payload = c.chunk()
    check(ctype == TYPE_BS_EXT and flags == 1, "payload block status: %r" % ctype)
    c.request(CMD_READ, 0, 4096, flags=FLAG_DF, cookie=23)
    flags, ctype, cookie, payload = c.chunk()
    check(ctype == TYPE_DATA and len(payload) == 4104, "extended data chunk")
    c.close()

    # A header cut after 10 bytes; 16 writes in flight at a close; a slow
    # client.
    c = Conn(path)
    c.go(export)
    c.send(struct.pack(">IHHQQI", REQUEST_MAGIC, 0, CMD_READ, 1, 0, 512)[:10])
    c.close()
    c = Conn(path)
    c.go(export)
    for i in range(16):
        c.request(CMD_WRITE, i * 4096, 4096, cookie=i, data=b"z" * 4096)
    c.close()
    c = Conn(path)
    c.go(export)
    hdr = struct.pack(">IHHQQI", REQUEST_MAGIC, 0, CMD_READ, 77, 0, 512)
    for b in hdr:
        c.send(bytes([b]))
        time.sleep(0.1)
    check(c.simple() == (0, 77), "a header sent one byte at a time")
    c.close()


def many_writers(path, export, check, clients=100):
    conns = []
    for _ in range(clients):
        c = Conn(path)
        c.go(export)
        for i in range(16):
            c.request(CMD_WRITE, 0, MAX, cookie=i)
        conns.append(c)
    time.sleep(1)
    for c in conns:
        c.close()


def run(path, export, size, check):
    handshake_rows(path, export, check)
    transmission_rows(path, export, size, check)
    many_writers(path, export, check)
