// The WebSocket server channel against real peers over loopback: raw HTTP
// requests and hand-made frames from a python3 socket, and Debian's
// python3-websockets client; frame corner cases over a socket pair.
#include "io-test.h"

#include "crypto/hash.h"
#include "io/channel-websock.h"
#include "util/iov.h"

namespace
{

class WebsockTest : public IoTest
{
  public:
    static bool run(const std::function<bool()> &done) { return run_until(done); }
};

// A listening socket on 127.0.0.1 and the server end of one client.
struct Listener {
    ZIOChannelSocket *lioc = zio_channel_socket_new();
    SocketAddress *addr = inet_address("127.0.0.1", "0");
    Listener() { EXPECT_EQ(zio_channel_socket_listen_sync(lioc, addr, 1, &error_abort), 0); }
    ~Listener()
    {
        object_unref(OBJECT(lioc));
        zapi_free_SocketAddress(addr);
    }
    std::string port() { return local_port(lioc); }
    // The accepted client wrapped in a WebSocket channel, non-blocking.
    ZIOChannelWebsock *accept()
    {
        ZIOChannelSocket *cioc = accept_within_deadline(lioc);
        if (!cioc) {
            return nullptr;
        }
        zio_channel_set_blocking(ZIO_CHANNEL(cioc), false, &error_abort);
        ZIOChannelWebsock *ws = zio_channel_websock_new_server(ZIO_CHANNEL(cioc));
        object_unref(OBJECT(cioc));
        return ws;
    }
};

struct HandshakeResult {
    bool done = false;
    std::string err;
};

void handshake_done(ZIOTask *task, gpointer opaque)
{
    auto *r = static_cast<HandshakeResult *>(opaque);
    Error *err = nullptr;
    zio_task_propagate_error(task, &err);
    r->err = take_error(&err);
    r->done = true;
}

// Runs the handshake to its end; its error text ("" on success).
std::string run_handshake(ZIOChannelWebsock *ws)
{
    HandshakeResult r;
    zio_channel_websock_handshake(ws, handshake_done, &r, nullptr);
    EXPECT_TRUE(WebsockTest::run([&] { return r.done; }));
    return r.err;
}

const char kRequestPrefix[] = "GET / HTTP/1.1\r\n"
                              "Host: localhost:5700\r\n"
                              "Upgrade: websocket\r\n"
                              "Connection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                              "Sec-WebSocket-Version: 13\r\n";

// Sends the request given as hex (argv[2]), shutting down the sending
// side afterwards when argv[3] is "shut", and prints the hex of what comes
// back up to the end of the header block or of the stream.
const char kPyRawRequest[] = R"PY(
import socket, sys
s = socket.create_connection(('127.0.0.1', int(sys.argv[1])))
s.settimeout(30)
s.sendall(bytes.fromhex(sys.argv[2]))
if sys.argv[3] == 'shut':
    s.shutdown(socket.SHUT_WR)
data = b''
while b'\r\n\r\n' not in data:
    chunk = s.recv(65536)
    if not chunk:
        break
    data += chunk
print(data.hex())
)PY";

std::string hex_of(const std::string &s)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string unhex(const std::string &h)
{
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) {
        out += char(std::stoi(h.substr(i, 2), nullptr, 16));
    }
    return out;
}

// Whether TEXT has the form "Fri, 18 Dec 2026 10:00:00 GMT".
bool is_http_date(const std::string &text)
{
    const std::string shape = "Aaa, 00 Aaa 0000 00:00:00 GMT";
    if (text.size() != shape.size() || text.compare(text.size() - 3, 3, "GMT") != 0) {
        return false;
    }
    for (size_t i = 0; i + 3 < shape.size(); i++) {
        char c = text[i], want = shape[i];
        bool ok = want == 'A'   ? isupper(uint8_t(c))
                  : want == 'a' ? islower(uint8_t(c))
                  : want == '0' ? isdigit(uint8_t(c))
                                : c == want;
        if (!ok) {
            return false;
        }
    }
    return true;
}

// The response with its date replaced by "<date>", after checking the
// date's form.
std::string undated(const std::string &response)
{
    size_t at = response.find("Date: ");
    if (at == std::string::npos) {
        return response;
    }
    size_t end = response.find("\r\n", at);
    std::string date = response.substr(at + 6, end - at - 6);
    EXPECT_TRUE(is_http_date(date)) << date;
    return response.substr(0, at) + "Date: <date>" + response.substr(end);
}

std::string response_400()
{
    return "HTTP/1.1 400 Bad Request\r\nServer: ZUVO VNC\r\nDate: <date>\r\n"
           "Connection: close\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

std::string response_101(bool protocol)
{
    return std::string("HTTP/1.1 101 Switching Protocols\r\nServer: ZUVO VNC\r\nDate: <date>\r\n"
                       "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n") +
           (protocol ? "Sec-WebSocket-Protocol: binary\r\n" : "") + "\r\n";
}

std::string closing(const char *status)
{
    return std::string("HTTP/1.1 ") + status +
           "\r\nServer: ZUVO VNC\r\nDate: <date>\r\nConnection: close\r\n\r\n";
}

std::string with_headers(const std::string &extra)
{
    return kRequestPrefix + extra + "\r\n";
}

// kRequestPrefix without the line naming HEADER.
std::string without(const char *header)
{
    std::string req = kRequestPrefix;
    size_t at = req.find(header);
    req.erase(at, req.find("\r\n", at) + 2 - at);
    return req + "\r\n";
}

std::string replaced(const char *from, const char *to)
{
    std::string req = kRequestPrefix;
    req.replace(req.find(from), strlen(from), to);
    return req + "\r\n";
}

std::string many_headers(int total)
{
    std::string extra;
    for (int i = 5; i < total; i++) {
        extra += "X-Filler-" + std::to_string(i) + ": " + std::to_string(i) + "\r\n";
    }
    return with_headers(extra);
}

} // namespace

TEST(WebsockAccept, SampleKeyOfTheRfc)
{
    // RFC 6455 section 1.3, and python3's hashlib and base64 on the same.
    std::string combined = "dGhlIHNhbXBsZSBub25jZQ==258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    char *accept = nullptr;
    ASSERT_EQ(zcrypto_hash_base64(ZCRYPTO_HASH_ALGO_SHA1, combined.data(), combined.size(), &accept,
                                  &error_abort),
              0);
    EXPECT_STREQ(accept, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    PyPeer py("import base64, hashlib, sys\n"
              "print(base64.b64encode(hashlib.sha1(sys.argv[1].encode()).digest()).decode())",
              {combined});
    EXPECT_EQ(py.line(), accept);
    g_free(accept);
}

TEST_F(WebsockTest, HandshakeRequestsFromARawPeer)
{
    struct Row {
        const char *what;
        std::string request;
        std::string response; // "" for none
        std::string error;
        bool shut = false;
    } rows[] = {
        {"plain", with_headers(""), response_101(false), ""},
        {"protocol", with_headers("Sec-WebSocket-Protocol: binary\r\n"), response_101(true), ""},
        {"protocol list", with_headers("Sec-WebSocket-Protocol: base64, binary\r\n"),
         response_101(true), ""},
        {"other protocol", with_headers("Sec-WebSocket-Protocol: base64\r\n"), response_400(),
         "No 'binary' protocol is supported by client 'base64'"},
        {"32 headers", many_headers(32), response_101(false), ""},
        {"33 headers", many_headers(33), response_400(), "Too many HTTP headers"},
        {"no end", std::string(4096, 'a'), closing("403 Request Entity Too Large"),
         "End of headers not found in first 4096 bytes"},
        {"closed early", "GET / HTTP/1.1\r\nHost: x\r\n", "",
         "End of headers not found before connection closed", true},
        {"path", replaced("GET / ", "GET /monitor "), closing("404 Not Found"),
         "Unexpected HTTP path /monitor"},
        {"method", replaced("GET / ", "POST / "), response_400(), "Unsupported HTTP method POST"},
        {"version", replaced("HTTP/1.1", "HTTP/1.0"), response_400(),
         "Unsupported HTTP version HTTP/1.0"},
        {"no path", "GET\r\nHost: x\r\n\r\n", response_400(), "Missing HTTP path delimiter"},
        {"no version", "GET /\r\nHost: x\r\n\r\n", response_400(),
         "Missing HTTP version delimiter"},
        {"no headers", "GET / HTTP/1.1\r\n\r\n", response_400(), "Missing HTTP header delimiter"},
        {"malformed", with_headers("Bogus\r\n"), response_400(), "Malformed HTTP header"},
        {"ws version", replaced("Version: 13", "Version: 8"), response_400(),
         "Version '13' is not supported by client '8'"},
        {"key length", replaced("dGhlIHNhbXBsZSBub25jZQ==", "dGhlIHNhbXBsZSBub25jZQ="),
         response_400(), "Key length '23' was not as expected '24'"},
        {"missing version", without("Sec-WebSocket-Version"), response_400(),
         "Missing websocket version header data"},
        {"missing key", without("Sec-WebSocket-Key"), response_400(),
         "Missing websocket key header data"},
        {"missing host", without("Host"), response_400(), "Missing websocket host header data"},
        {"missing connection", without("Connection"), response_400(),
         "Missing websocket connection header data"},
        {"missing upgrade", without("Upgrade: websocket"), response_400(),
         "Missing websocket upgrade header data"},
        {"connection list", replaced("Connection: Upgrade", "Connection: keep-alive,  upgrade "),
         response_101(false), ""},
        {"no upgrade token", replaced("Connection: Upgrade", "Connection: keep-alive"),
         response_400(), "No connection upgrade requested 'keep-alive'"},
        {"upgrade kind", replaced("Upgrade: websocket", "Upgrade: h2c"), response_400(),
         "Incorrect upgrade method 'h2c'"},
        {"header case", replaced("Upgrade: websocket", "UPGRADE:WebSocket"), response_101(false),
         ""},
        {"origin same host", with_headers("Origin: http://LOCALHOST:8080\r\n"), response_101(false),
         ""},
        {"origin foreign", with_headers("Origin: http://evil.example\r\n"),
         closing("403 Forbidden"),
         "Origin 'http://evil.example' not allowed for host 'localhost:5700'"},
        {"origin null", with_headers("Origin: null\r\n"), closing("403 Forbidden"),
         "Origin 'null' not allowed for host 'localhost:5700'"},
    };
    Listener l;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        PyPeer py(kPyRawRequest, {l.port(), hex_of(r.request), r.shut ? "shut" : "keep"});
        ZIOChannelWebsock *ws = l.accept();
        ASSERT_NE(ws, nullptr);
        EXPECT_EQ(run_handshake(ws), r.error);
        // A refused handshake leaves no sticky error behind.
        EXPECT_EQ(ws->io_err, nullptr);
        EXPECT_EQ(ws->hs_io_tag, 0u);
        object_unref(OBJECT(ws));
        EXPECT_EQ(undated(unhex(py.line())), r.response);
        EXPECT_EQ(py.wait(), 0);
    }
}

namespace
{

// Drives a WebSocket channel from the main loop: writes OUT, collects
// what it reads until the read fails or the stream ends.
struct Pump {
    ZIOChannelWebsock *ws = nullptr;
    std::string out;
    size_t sent = 0;
    std::string in;
    std::string err;
    bool eof = false;
    std::vector<ssize_t> write_sizes;

    bool step()
    {
        ZIOChannel *ioc = ZIO_CHANNEL(ws);
        Error *e = nullptr;
        while (sent < out.size()) {
            ssize_t n = zio_channel_write(ioc, out.data() + sent, out.size() - sent, &e);
            if (n == ZIO_CHANNEL_ERR_BLOCK) {
                break;
            }
            if (n < 0) {
                err = take_error(&e);
                return true;
            }
            write_sizes.push_back(n);
            sent += size_t(n);
        }
        char buf[16384];
        while (true) {
            ssize_t n = zio_channel_read(ioc, buf, sizeof buf, &e);
            if (n == ZIO_CHANNEL_ERR_BLOCK) {
                return false;
            }
            if (n < 0) {
                err = take_error(&e);
                return true;
            }
            if (n == 0) {
                eof = true;
                return true;
            }
            in.append(buf, size_t(n));
        }
    }
};

// A user watch keeps the background watch armed while the pump waits.
gboolean ignore_ready(ZIOChannel *, GIOCondition, gpointer)
{
    return G_SOURCE_CONTINUE;
}

bool pump_until_end(Pump &p)
{
    guint tag = zio_channel_add_watch(ZIO_CHANNEL(p.ws), G_IO_IN, ignore_ready, nullptr, nullptr);
    bool ok = WebsockTest::run([&] { return p.step(); });
    g_source_remove(tag);
    return ok;
}

const char kPyClient[] = R"PY(
import asyncio, hashlib, sys, websockets
port, binary, size = sys.argv[1], sys.argv[2] == 'binary', int(sys.argv[3])
def pattern(n, seed):
    x = (seed * 2654435761 + 12345) & 0xffffffff
    out = bytearray(n)
    for i in range(n):
        x = (x * 1103515245 + 12345) & 0xffffffff
        out[i] = (x >> 16) & 0xff
    return bytes(out)
async def main():
    kw = {'subprotocols': ['binary']} if binary else {}
    async with websockets.connect('ws://127.0.0.1:%s/' % port, max_size=None,
                                  compression=None, open_timeout=30, **kw) as ws:
        print('subprotocol', ws.subprotocol)
        await ws.send(pattern(size, 7))
        got = b''
        while len(got) < size:
            got += await ws.recv()
        print('received', len(got), hashlib.sha256(got).hexdigest())
        pong = await ws.ping(b'are you there')
        await asyncio.wait_for(pong, 30)
        print('pong')
        await ws.close()
        print('close', ws.close_code, ws.close_reason)
asyncio.run(main())
)PY";

} // namespace

TEST_F(WebsockTest, WebsocketsClientOneMiBEachWay)
{
    constexpr size_t kSize = 1 << 20;
    std::vector<uint8_t> ours = pattern_bytes(kSize, 3), theirs = pattern_bytes(kSize, 7);
    Listener l;
    for (const char *mode : {"binary", "plain"}) {
        SCOPED_TRACE(mode);
        PyPeer py(kPyClient, {l.port(), mode, std::to_string(kSize)});
        ZIOChannelWebsock *ws = l.accept();
        ASSERT_NE(ws, nullptr);
        ASSERT_EQ(run_handshake(ws), "");

        Pump p;
        p.ws = ws;
        p.out.assign(ours.begin(), ours.end());
        EXPECT_TRUE(pump_until_end(p));
        EXPECT_EQ(p.err, "websocket closed by peer");
        EXPECT_EQ(p.sent, kSize);
        for (ssize_t n : p.write_sizes) {
            EXPECT_LE(n, 8192);
        }
        EXPECT_EQ(sha256_hex(p.in.data(), p.in.size()), sha256_hex(theirs.data(), kSize));
        object_unref(OBJECT(ws));

        EXPECT_EQ(py.line(),
                  std::string("subprotocol ") + (strcmp(mode, "binary") ? "None" : "binary"));
        EXPECT_EQ(py.line(), "received 1048576 " + sha256_hex(ours.data(), kSize));
        EXPECT_EQ(py.line(), "pong");
        EXPECT_EQ(py.line(), "close 1000 peer requested close");
        EXPECT_EQ(py.wait(), 0);
    }
}

namespace
{

// After the handshake, runs one scenario of hand-made frames and prints
// every frame the server sends back ("frame <byte 0> <length code>
// <payload hex>") until the stream ends, then "eof".
const char kPyFrames[] = R"PY(
import os, socket, struct, sys, hashlib
s = socket.create_connection(('127.0.0.1', int(sys.argv[1])))
s.settimeout(30)
s.sendall(bytes.fromhex(sys.argv[2]))
data = b''
while b'\r\n\r\n' not in data:
    data += s.recv(4096)
rest = data.split(b'\r\n\r\n', 1)[1]
def frame(op, payload, fin=True, mask=True, code=None):
    n = len(payload)
    if code is None:
        code = n if n < 126 else (126 if n < 65536 else 127)
    hdr = bytes([(0x80 if fin else 0) | op, (0x80 if mask else 0) | code])
    if code == 126:
        hdr += struct.pack('>H', n)
    elif code == 127:
        hdr += struct.pack('>Q', n)
    if mask:
        key = os.urandom(4)
        hdr += key
        payload = bytes(c ^ key[i % 4] for i, c in enumerate(payload))
    return hdr + payload
def exact(n):
    global rest
    while len(rest) < n:
        chunk = s.recv(65536)
        if not chunk:
            return None
        rest += chunk
    out, rest = rest[:n], rest[n:]
    return out
def read_frame():
    h = exact(2)
    if h is None:
        return False
    code = h[1] & 0x7f
    n = code
    if code == 126:
        n = struct.unpack('>H', exact(2))[0]
    elif code == 127:
        n = struct.unpack('>Q', exact(8))[0]
    p = exact(n)
    shown = p.hex() if n <= 64 else '%d:%s' % (n, hashlib.sha256(p).hexdigest())
    print('frame %02x %d %s' % (h[0], code, shown))
    return True
close = frame(8, struct.pack('>H', 1000))
what = sys.argv[3]
if what == 'unmasked':
    s.sendall(frame(2, b'hello', mask=False))
elif what == 'text':
    s.sendall(frame(1, b'hello'))
elif what == 'fragmented-ping':
    s.sendall(frame(9, b'x', fin=False))
elif what == 'big-ping':
    s.sendall(frame(9, b'p' * 126))
elif what == 'pings':
    s.sendall(frame(9, b'abc') + frame(9, b'def') + frame(2, b'data'))
    read_frame()
    s.sendall(frame(9, b'ghi'))
    read_frame()
    s.sendall(frame(2, b'more', fin=False) + frame(0, b'!'))
    s.sendall(close)
elif what == 'big-frame':
    s.sendall(frame(2, bytes(range(256)) * 273 + b'\x01' * 112) + close)
elif what == 'server-writes':
    while True:
        h = exact(2)
        n = struct.unpack('>H', exact(2))[0] if h[1] & 0x7f == 126 else h[1] & 0x7f
        print('frame %02x %d %d' % (h[0], h[1], n))
        total = int(sys.argv[4]) - n
        sys.argv[4] = str(total)
        exact(n)
        if total <= 0:
            break
    s.sendall(close)
elif what == 'hangup':
    s.shutdown(socket.SHUT_WR)
while read_frame():
    pass
print('eof')
)PY";

std::string close_frame(uint16_t code, const std::string &reason)
{
    std::string payload = {char(code >> 8), char(code & 0xff)};
    payload += reason;
    return std::string("frame 88 ") + std::to_string(payload.size()) + " " + hex_of(payload);
}

struct FrameRun {
    Pump pump;
    std::vector<std::string> lines;
};

FrameRun run_frames(Listener &l, const char *what, const std::string &write = "",
                    const std::string &arg = "0")
{
    FrameRun r;
    r.pump.out = write;
    PyPeer py(kPyFrames, {l.port(), hex_of(with_headers("")), what, arg});
    ZIOChannelWebsock *ws = l.accept();
    if (!ws) {
        return r;
    }
    EXPECT_EQ(run_handshake(ws), "");
    r.pump.ws = ws;
    EXPECT_TRUE(pump_until_end(r.pump));
    object_unref(OBJECT(ws));
    r.pump.ws = nullptr;
    for (std::string line = py.line(); !line.empty(); line = py.line()) {
        r.lines.push_back(line);
    }
    EXPECT_EQ(py.wait(), 0);
    return r;
}

} // namespace

TEST_F(WebsockTest, BadFramesCloseTheConnection)
{
    struct Row {
        const char *what, *err;
        uint16_t code;
        const char *reason;
    } rows[] = {
        {"unmasked", "client websocket frames must be masked", 1002,
         "client frames must be masked"},
        {"text",
         "unsupported opcode: 0x0001; only binary, close, ping, and pong websocket frames are "
         "supported",
         1003, "only binary, close, ping, and pong frames are supported"},
        {"fragmented-ping", "only binary websocket frames may be fragmented", 1008,
         "only binary frames may be fragmented"},
        {"big-ping", "websocket control frame is too large", 1002, "control frame is too large"},
    };
    Listener l;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        FrameRun run = run_frames(l, r.what);
        EXPECT_EQ(run.pump.err, r.err);
        EXPECT_EQ(run.pump.in, "");
        EXPECT_EQ(run.lines, (std::vector<std::string>{close_frame(r.code, r.reason), "eof"}));
    }
}

TEST_F(WebsockTest, PingsFragmentsAndClose)
{
    Listener l;
    FrameRun run = run_frames(l, "pings");
    // The second ping came while the first pong was still queued.
    EXPECT_EQ(run.lines,
              (std::vector<std::string>{"frame 8a 3 616263", "frame 8a 3 676869",
                                        close_frame(1000, "peer requested close"), "eof"}));
    EXPECT_EQ(run.pump.in, "datamore!");
    EXPECT_EQ(run.pump.err, "websocket closed by peer");
}

TEST_F(WebsockTest, LargeFramesBothWays)
{
    Listener l;
    // A client frame in the 64-bit length form arrives whole.
    FrameRun in = run_frames(l, "big-frame");
    std::string want;
    for (int i = 0; i < 273; i++) {
        for (int b = 0; b < 256; b++) {
            want += char(b);
        }
    }
    want += std::string(112, '\x01');
    ASSERT_EQ(want.size(), 70000u);
    EXPECT_EQ(in.pump.in.size(), want.size());
    EXPECT_TRUE(in.pump.in == want);
    EXPECT_EQ(in.pump.err, "websocket closed by peer");

    // A 70000-byte write leaves in frames of at most 8192 bytes, each with
    // the 16-bit length form.
    std::vector<uint8_t> data = pattern_bytes(70000, 5);
    FrameRun out = run_frames(l, "server-writes", std::string(data.begin(), data.end()), "70000");
    EXPECT_EQ(out.pump.sent, 70000u);
    size_t total = 0;
    for (const std::string &line : out.lines) {
        unsigned b0, code;
        size_t n;
        if (sscanf(line.c_str(), "frame %x %u %zu", &b0, &code, &n) == 3 && b0 == 0x82) {
            EXPECT_EQ(code, 126u) << line;
            EXPECT_LE(n, 8192u);
            total += n;
        }
    }
    EXPECT_EQ(total, 70000u);
    for (ssize_t n : out.pump.write_sizes) {
        EXPECT_LE(n, 8192);
    }
}

TEST_F(WebsockTest, EndOfStreamFromThePeer)
{
    Listener l;
    FrameRun run = run_frames(l, "hangup");
    EXPECT_TRUE(run.pump.eof);
    EXPECT_EQ(run.pump.err, "");
}

namespace
{

// Frames written by hand into one end of a socket pair, the WebSocket
// channel on the other: no handshake, fully deterministic.
std::string masked(uint8_t b0, const std::string &payload)
{
    const uint8_t key[4] = {0x11, 0x22, 0x33, 0x44};
    std::string f = {char(b0)};
    if (payload.size() < 126) {
        f += char(0x80 | payload.size());
    } else {
        f += {char(0x80 | 126), char(payload.size() >> 8), char(payload.size() & 0xff)};
    }
    f.append(reinterpret_cast<const char *>(key), 4);
    for (size_t i = 0; i < payload.size(); i++) {
        f += char(payload[i] ^ key[i % 4]);
    }
    return f;
}

std::string drain(ZIOChannel *ioc)
{
    std::string got;
    char buf[256];
    while (true) {
        ssize_t n = zio_channel_read(ioc, buf, sizeof buf, nullptr);
        if (n <= 0) {
            return got;
        }
        got.append(buf, size_t(n));
    }
}

} // namespace

TEST_F(WebsockTest, ControlFramesAloneAreNotEndOfStream)
{
    ChannelPair pair;
    zio_channel_set_blocking(ZIO_CHANNEL(pair.a), false, &error_abort);
    zio_channel_set_blocking(ZIO_CHANNEL(pair.b), false, &error_abort);
    ZIOChannelWebsock *ws = zio_channel_websock_new_server(ZIO_CHANNEL(pair.a));
    ZIOChannel *ioc = ZIO_CHANNEL(ws);
    char buf[64];
    Error *err = nullptr;

    EXPECT_EQ(zio_channel_read(ioc, buf, sizeof buf, &err), ZIO_CHANNEL_ERR_BLOCK);
    std::string ping = masked(0x89, "abc");
    ASSERT_EQ(zio_channel_write_all(ZIO_CHANNEL(pair.b), ping.data(), ping.size(), &error_abort),
              0);
    // Only a ping came: nothing to read, but the stream goes on.
    EXPECT_EQ(zio_channel_read(ioc, buf, sizeof buf, &err), ZIO_CHANNEL_ERR_BLOCK);
    EXPECT_EQ(err, nullptr);
    EXPECT_TRUE(run_until([&] { return ws->encoutput.offset == 0; }));
    EXPECT_EQ(hex_of(drain(ZIO_CHANNEL(pair.b))), "8a03616263");

    // Half a frame and then the end of the stream: the read ends instead
    // of waiting for the rest forever.
    std::string data = masked(0x82, "0123456789");
    ASSERT_EQ(zio_channel_write_all(ZIO_CHANNEL(pair.b), data.data(), 9, &error_abort), 0);
    zio_channel_shutdown(ZIO_CHANNEL(pair.b), ZIO_CHANNEL_SHUTDOWN_WRITE, &error_abort);
    ssize_t n;
    std::string got;
    EXPECT_TRUE(run_until([&] {
        n = zio_channel_read(ioc, buf, sizeof buf, &err);
        if (n > 0) {
            got.append(buf, size_t(n));
        }
        return n == 0 || n == -1;
    }));
    EXPECT_EQ(n, 0);
    EXPECT_EQ(got, "");
    EXPECT_TRUE(ws->io_eof);
    EXPECT_EQ(zio_channel_write(ioc, "x", 1, &err), -1);
    EXPECT_EQ(take_error(&err), "Broken pipe");

    GSource *src = zio_channel_create_watch(ioc, GIOCondition(G_IO_HUP | G_IO_IN));
    const GSourceFuncs *funcs = src->source_funcs;
    gint timeout = 0;
    EXPECT_TRUE(funcs->prepare(src, &timeout));
    g_source_unref(src);
    object_unref(OBJECT(ws));
}

TEST_F(WebsockTest, FramesRightBehindTheRequest)
{
    ChannelPair pair;
    zio_channel_set_blocking(ZIO_CHANNEL(pair.a), false, &error_abort);
    zio_channel_set_blocking(ZIO_CHANNEL(pair.b), false, &error_abort);
    ZIOChannelWebsock *ws = zio_channel_websock_new_server(ZIO_CHANNEL(pair.a));

    // One write: the request and the first frame; the frame must survive
    // the end of the header block.
    std::string wire = with_headers("") + masked(0x82, "early bytes");
    ASSERT_EQ(zio_channel_write_all(ZIO_CHANNEL(pair.b), wire.data(), wire.size(), &error_abort),
              0);
    EXPECT_EQ(run_handshake(ws), "");
    EXPECT_EQ(undated(drain(ZIO_CHANNEL(pair.b))), response_101(false));

    // A reader that waits on the channel's watch hears of the frame without
    // the client sending anything more.
    bool readable = false;
    guint tag = zio_channel_add_watch(
        ZIO_CHANNEL(ws), G_IO_IN,
        [](ZIOChannel *, GIOCondition, gpointer p) {
            *static_cast<bool *>(p) = true;
            return G_SOURCE_REMOVE;
        },
        &readable, nullptr);
    EXPECT_TRUE(run_until([&] { return readable; }));
    if (!readable) {
        g_source_remove(tag);
    }

    char buf[64];
    ssize_t n = 0;
    EXPECT_TRUE(run_until([&] {
        n = zio_channel_read(ZIO_CHANNEL(ws), buf, sizeof buf, nullptr);
        return n != ZIO_CHANNEL_ERR_BLOCK;
    }));
    ASSERT_EQ(n, 11);
    EXPECT_EQ(std::string(buf, 11), "early bytes");
    object_unref(OBJECT(ws));
}

TEST_F(WebsockTest, ControlFramesBetweenFragments)
{
    // A binary message in three fragments with a ping and a pong between
    // them, the last one in the 16-bit length form, then a whole message.
    const std::string tail(200, 'z');
    const std::vector<std::string> frames = {
        masked(0x02, "frag"), masked(0x89, "p1"),          masked(0x00, "men"),
        masked(0x8a, "q"),    masked(0x80, "ted " + tail), masked(0x82, "next"),
    };
    for (bool one_write : {true, false}) {
        SCOPED_TRACE(one_write ? "all in one write" : "frame by frame");
        ChannelPair pair;
        zio_channel_set_blocking(ZIO_CHANNEL(pair.a), false, &error_abort);
        zio_channel_set_blocking(ZIO_CHANNEL(pair.b), false, &error_abort);
        ZIOChannelWebsock *ws = zio_channel_websock_new_server(ZIO_CHANNEL(pair.a));
        std::string got;
        auto send = [&](const std::string &wire) {
            ASSERT_EQ(
                zio_channel_write_all(ZIO_CHANNEL(pair.b), wire.data(), wire.size(), &error_abort),
                0);
            got += drain(ZIO_CHANNEL(ws));
        };
        if (one_write) {
            std::string wire;
            for (const std::string &f : frames) {
                wire += f;
            }
            send(wire);
        } else {
            for (const std::string &f : frames) {
                send(f);
            }
        }
        EXPECT_EQ(got, "fragmented " + tail + "next");
        EXPECT_EQ(ws->io_err, nullptr);
        EXPECT_TRUE(run_until([&] { return ws->encoutput.offset == 0; }));
        // The ping is answered; nothing closes the connection.
        EXPECT_EQ(hex_of(drain(ZIO_CHANNEL(pair.b))), "8a027031");
        object_unref(OBJECT(ws));
    }

    // Text is not carried, fragmented or not: the first fragment closes the
    // connection before the ping behind it is answered.
    ChannelPair pair;
    zio_channel_set_blocking(ZIO_CHANNEL(pair.a), false, &error_abort);
    zio_channel_set_blocking(ZIO_CHANNEL(pair.b), false, &error_abort);
    ZIOChannelWebsock *ws = zio_channel_websock_new_server(ZIO_CHANNEL(pair.a));
    std::string wire = masked(0x01, "te") + masked(0x89, "p1") + masked(0x80, "xt");
    ASSERT_EQ(zio_channel_write_all(ZIO_CHANNEL(pair.b), wire.data(), wire.size(), &error_abort),
              0);
    char buf[64];
    Error *err = nullptr;
    EXPECT_EQ(zio_channel_read(ZIO_CHANNEL(ws), buf, sizeof buf, &err), -1);
    EXPECT_EQ(take_error(&err), "only binary websocket frames may be fragmented");
    std::string close = "\x03\xf0only binary frames may be fragmented";
    EXPECT_EQ(drain(ZIO_CHANNEL(pair.b)), "\x88" + std::string(1, char(close.size())) + close);
    object_unref(OBJECT(ws));
}
