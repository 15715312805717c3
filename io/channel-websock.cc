// The WebSocket server channel: the HTTP upgrade handshake, frame decoding
// and encoding, and the background watch that moves bytes between the
// three buffers and the master.
//
// Deliberate behaviour: only binary frames carry data (text frames close
// the connection with 1003); writes are never fragmented; a ping that
// arrives while an earlier pong is still queued gets no answer; partial
// data frames are unmasked in multiples of 4 bytes so the key never
// changes phase. Beyond the RFC's checks, a browser's Origin must name the
// host the request was sent to, so that a web page cannot drive the
// channel from another site.
#include "util/osdep.h"

#include "crypto/hash.h"
#include "io/channel-websock.h"
#include "trace/trace-io.h"
#include "util/error.h"
#include "util/iov.h"
#include "util/module.h"

#include <string>
#include <string_view>
#include <vector>

static_assert(std::is_standard_layout_v<ZIOChannelWebsock>);

namespace
{

constexpr size_t kHandshakeMaxLen = 4096;
constexpr size_t kMaxHeaders = 32;
constexpr size_t kBufferLimit = 8192;
constexpr size_t kKeyLen = 24;
constexpr char kSupportedVersion[] = "13";
constexpr char kSupportedProtocol[] = "binary";
constexpr char kKeyGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

constexpr char kResponseCommon[] = "Server: ZUVO VNC\r\n"
                                   "Date: %s\r\n";
constexpr char kResponseOk[] = "HTTP/1.1 101 Switching Protocols\r\n"
                               "%s"
                               "Upgrade: websocket\r\n"
                               "Connection: Upgrade\r\n"
                               "Sec-WebSocket-Accept: %s\r\n"
                               "%s"
                               "\r\n";
constexpr char kProtocolLine[] = "Sec-WebSocket-Protocol: binary\r\n";
// The request header block ends with an empty line, and so must the
// answer, or the client waits for more headers.
constexpr char kResponseBadRequest[] = "HTTP/1.1 400 Bad Request\r\n"
                                       "%s"
                                       "Connection: close\r\n"
                                       "Sec-WebSocket-Version: 13\r\n"
                                       "\r\n";
constexpr char kResponseForbidden[] = "HTTP/1.1 403 Forbidden\r\n"
                                      "%s"
                                      "Connection: close\r\n"
                                      "\r\n";
constexpr char kResponseNotFound[] = "HTTP/1.1 404 Not Found\r\n"
                                     "%s"
                                     "Connection: close\r\n"
                                     "\r\n";
constexpr char kResponseServerErr[] = "HTTP/1.1 500 Internal Server Error\r\n"
                                      "%s"
                                      "Connection: close\r\n"
                                      "\r\n";
constexpr char kResponseTooLarge[] = "HTTP/1.1 403 Request Entity Too Large\r\n"
                                     "%s"
                                     "Connection: close\r\n"
                                     "\r\n";

enum : uint8_t {
    OPCODE_CONTINUATION = 0x0,
    OPCODE_TEXT_FRAME = 0x1,
    OPCODE_BINARY_FRAME = 0x2,
    OPCODE_CLOSE = 0x8,
    OPCODE_PING = 0x9,
    OPCODE_PONG = 0xA,
};

enum : uint16_t {
    CLOSE_NORMAL = 1000,
    CLOSE_PROTOCOL_ERROR = 1002,
    CLOSE_INVALID_DATA = 1003,
    CLOSE_POLICY = 1008,
};

constexpr uint8_t kOpcodeBitControl = 0x8; // close, ping and pong
constexpr uint8_t kHeaderBitFin = 0x80;
constexpr uint8_t kHeaderFieldOpcode = 0x0f;
constexpr uint8_t kHeaderBitHasMask = 0x80;
constexpr uint8_t kHeaderFieldPayloadLen = 0x7f;
constexpr size_t kThresholdSmall = 126;
constexpr size_t kThresholdMedium = 65536;
constexpr uint8_t kPayloadLenMagicMedium = 126;
constexpr uint8_t kPayloadLenMagicLarge = 127;

// Big-endian fields of the frame header.
void put_be(uint8_t *p, uint64_t v, size_t n)
{
    for (size_t i = n; i-- > 0; v >>= 8) {
        p[i] = uint8_t(v);
    }
}

uint64_t get_be(const uint8_t *p, size_t n)
{
    uint64_t v = 0;
    for (size_t i = 0; i < n; i++) {
        v = v << 8 | p[i];
    }
    return v;
}

// ---- Handshake ----

struct HTTPHeader {
    std::string_view name; // lower-cased in place
    std::string_view value;
};

// "Fri, 18 Dec 2026 10:00:00 GMT", always in English as HTTP wants it.
std::string http_date()
{
    static const char *const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    time_t now = time(nullptr);
    struct tm tm;
    gmtime_r(&now, &tm);
    char buf[64];
    snprintf(buf, sizeof(buf), "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
             months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

void queue_text(ZIOChannelWebsock *ioc, const char *text)
{
    size_t len = strlen(text);
    buffer_reserve(&ioc->encoutput, len);
    buffer_append(&ioc->encoutput, text, len);
}

// Queues a response whose first "%s" is the common header lines; the
// rest of ARGS fill the others.
template <typename... Args>
void queue_response(ZIOChannelWebsock *ioc, const char *fmt, const Args &...args)
{
    std::string date = http_date();
    g_autofree char *common = g_strdup_printf(kResponseCommon, date.c_str());
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    g_autofree char *text = g_strdup_printf(fmt, common, args...);
#pragma GCC diagnostic pop
    queue_text(ioc, text);
}

std::string lower(std::string_view s)
{
    std::string r(s);
    for (char &c : r) {
        c = g_ascii_tolower(c);
    }
    return r;
}

bool ascii_equal_nocase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && g_ascii_strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view trim(std::string_view s)
{
    while (!s.empty() && g_ascii_isspace(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && g_ascii_isspace(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

// Splits the header lines; false with the error set when one is bad or
// there are too many.
bool parse_headers(std::string_view text, std::vector<std::pair<std::string, std::string>> *out,
                   Error **errp)
{
    while (true) {
        size_t end = text.find("\r\n");
        std::string_view line = text.substr(0, end);
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            error_setg(errp, "Malformed HTTP header");
            return false;
        }
        if (out->size() == kMaxHeaders) {
            error_setg(errp, "Too many HTTP headers");
            return false;
        }
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
            value.remove_prefix(1);
        }
        out->emplace_back(lower(line.substr(0, colon)), std::string(value));
        if (end == std::string_view::npos) {
            return true;
        }
        text.remove_prefix(end + 2);
    }
}

const char *find_header(const std::vector<std::pair<std::string, std::string>> &headers,
                        const char *name)
{
    for (const auto &h : headers) {
        if (h.first == name) {
            return h.second.c_str();
        }
    }
    return nullptr;
}

bool connection_has_upgrade(std::string_view value)
{
    while (true) {
        size_t comma = value.find(',');
        if (ascii_equal_nocase(trim(value.substr(0, comma)), "Upgrade")) {
            return true;
        }
        if (comma == std::string_view::npos) {
            return false;
        }
        value.remove_prefix(comma + 1);
    }
}

// The host part of a Host header value or of an Origin: any scheme, path
// and port removed; an IPv6 literal keeps its brackets.
std::string_view host_part(std::string_view s)
{
    size_t scheme = s.find("://");
    if (scheme != std::string_view::npos) {
        s.remove_prefix(scheme + 3);
    }
    s = s.substr(0, s.find('/'));
    if (!s.empty() && s.front() == '[') {
        size_t close = s.find(']');
        return close == std::string_view::npos ? s : s.substr(0, close + 1);
    }
    return s.substr(0, s.find(':'));
}

bool origin_allowed(const char *origin, const char *host)
{
    return ascii_equal_nocase(trim(host_part(origin)), trim(host_part(host)));
}

// Checks the request (cut at its empty line) and queues the response. A
// refused request fails with ERRP set after its response was queued.
void process_handshake(ZIOChannelWebsock *ioc, char *request, Error **errp)
{
    std::string_view text = request;
    size_t eol = text.find("\r\n");
    if (eol == std::string_view::npos) {
        error_setg(errp, "Missing HTTP header delimiter");
        queue_response(ioc, kResponseBadRequest);
        return;
    }
    std::string greeting(text.substr(0, eol));
    trace_zio_channel_websock_http_greeting(ioc, greeting.c_str());

    std::string_view line = greeting;
    size_t sp = line.find(' ');
    if (sp == std::string_view::npos) {
        error_setg(errp, "Missing HTTP path delimiter");
        queue_response(ioc, kResponseBadRequest);
        return;
    }
    std::string method(line.substr(0, sp));
    line.remove_prefix(sp + 1);
    if (method != "GET") {
        error_setg(errp, "Unsupported HTTP method %s", method.c_str());
        queue_response(ioc, kResponseBadRequest);
        return;
    }
    sp = line.find(' ');
    if (sp == std::string_view::npos) {
        error_setg(errp, "Missing HTTP version delimiter");
        queue_response(ioc, kResponseBadRequest);
        return;
    }
    std::string path(line.substr(0, sp));
    line.remove_prefix(sp + 1);
    if (path != "/") {
        error_setg(errp, "Unexpected HTTP path %s", path.c_str());
        queue_response(ioc, kResponseNotFound);
        return;
    }
    if (line != "HTTP/1.1") {
        error_setg(errp, "Unsupported HTTP version %s", std::string(line).c_str());
        queue_response(ioc, kResponseBadRequest);
        return;
    }

    std::vector<std::pair<std::string, std::string>> headers;
    if (!parse_headers(text.substr(eol + 2), &headers, errp)) {
        queue_response(ioc, kResponseBadRequest);
        return;
    }

    const char *protocols = find_header(headers, "sec-websocket-protocol");
    struct Required {
        const char *name, *what;
        const char *value;
    } required[] = {
        {"sec-websocket-version", "version", nullptr},
        {"sec-websocket-key", "key", nullptr},
        {"host", "host", nullptr},
        {"connection", "connection", nullptr},
        {"upgrade", "upgrade", nullptr},
    };
    for (Required &r : required) {
        r.value = find_header(headers, r.name);
        if (!r.value) {
            error_setg(errp, "Missing websocket %s header data", r.what);
            queue_response(ioc, kResponseBadRequest);
            return;
        }
    }
    const char *version = required[0].value, *key = required[1].value, *host = required[2].value,
               *connection = required[3].value, *upgrade = required[4].value;
    trace_zio_channel_websock_http_request(ioc, protocols ? protocols : "", version, host,
                                           connection, upgrade, key);

    if (protocols && !strstr(protocols, kSupportedProtocol)) {
        error_setg(errp, "No '%s' protocol is supported by client '%s'", kSupportedProtocol,
                   protocols);
    } else if (strcmp(version, kSupportedVersion) != 0) {
        error_setg(errp, "Version '%s' is not supported by client '%s'", kSupportedVersion,
                   version);
    } else if (strlen(key) != kKeyLen) {
        error_setg(errp, "Key length '%zu' was not as expected '%d'", strlen(key), int(kKeyLen));
    } else if (!connection_has_upgrade(connection)) {
        error_setg(errp, "No connection upgrade requested '%s'", connection);
    } else if (g_ascii_strcasecmp(upgrade, "websocket") != 0) {
        error_setg(errp, "Incorrect upgrade method '%s'", upgrade);
    }
    if (*errp) {
        queue_response(ioc, kResponseBadRequest);
        return;
    }

    const char *origin = find_header(headers, "origin");
    if (origin && !origin_allowed(origin, host)) {
        error_setg(errp, "Origin '%s' not allowed for host '%s'", origin, host);
        queue_response(ioc, kResponseForbidden);
        return;
    }

    std::string combined = std::string(key) + kKeyGuid;
    g_autofree char *accept = nullptr;
    if (zcrypto_hash_base64(ZCRYPTO_HASH_ALGO_SHA1, combined.data(), combined.size(), &accept,
                            errp) < 0) {
        queue_response(ioc, kResponseServerErr);
        return;
    }
    queue_response(ioc, kResponseOk, accept, protocols ? kProtocolLine : "");
}

// Reads more of the request: -1 with ERRP set on failure, 0 to keep
// waiting, 1 when a response is queued (a refusal then in io_err).
int handshake_read(ZIOChannelWebsock *ioc, Error **errp)
{
    Buffer *in = &ioc->encinput;
    size_t want = kHandshakeMaxLen - in->offset;
    buffer_reserve(in, want + 1); // room for the terminator below
    ssize_t ret =
        zio_channel_read(ioc->master, reinterpret_cast<char *>(buffer_end(in)), want, errp);
    if (ret == ZIO_CHANNEL_ERR_BLOCK) {
        return 0;
    }
    if (ret < 0) {
        return -1;
    }
    in->offset += size_t(ret);

    char *start = reinterpret_cast<char *>(in->buffer);
    char *end = static_cast<char *>(memmem(start, in->offset, "\r\n\r\n", 4));
    if (!end) {
        if (in->offset >= kHandshakeMaxLen) {
            queue_response(ioc, kResponseTooLarge);
            error_setg(&ioc->io_err, "End of headers not found in first %zu bytes",
                       kHandshakeMaxLen);
            return 1;
        }
        if (ret == 0) {
            error_setg(errp, "End of headers not found before connection closed");
            return -1;
        }
        return 0;
    }
    *end = '\0';
    process_handshake(ioc, start, &ioc->io_err);
    // What follows the empty line is already the frame stream.
    buffer_advance(in, size_t(end - start) + 4);
    return 1;
}

// The handshake's task, owned by whichever watch is pending.
struct HandshakeData {
    ZIOTask *task;
};

void handshake_data_free(gpointer opaque)
{
    auto *data = static_cast<HandshakeData *>(opaque);
    if (data->task) {
        zio_task_free(data->task);
    }
    g_free(data);
}

ssize_t decode_held(ZIOChannelWebsock *ioc, Error **errp);

void handshake_finish(ZIOChannelWebsock *ioc, HandshakeData *data, Error *err)
{
    if (err) {
        trace_zio_channel_websock_handshake_fail(ioc, error_get_pretty(err));
        zio_task_set_error(data->task, err);
    } else {
        trace_zio_channel_websock_handshake_complete(ioc);
        // Frames the client sent right behind its request came in with it
        // and the master will not report them again: decode them now, so a
        // reader waiting on the channel's watch sees them.
        // An incomplete frame waits for the rest from the master.
        if (ioc->encinput.offset) {
            (void)decode_held(ioc, &ioc->io_err);
        }
    }
    zio_task_complete(data->task);
    ioc->hs_io_tag = 0; // the watch goes, and the task with its data
}

gboolean handshake_send(ZIOChannel *, GIOCondition, gpointer opaque)
{
    auto *data = static_cast<HandshakeData *>(opaque);
    auto *ioc = ZIO_CHANNEL_WEBSOCK(zio_task_get_source(data->task));
    Error *err = nullptr;

    ssize_t ret = zio_channel_write(ioc->master, reinterpret_cast<char *>(ioc->encoutput.buffer),
                                    ioc->encoutput.offset, &err);
    if (ret == ZIO_CHANNEL_ERR_BLOCK) {
        return G_SOURCE_CONTINUE;
    }
    if (ret < 0) {
        // The write error is the one the caller hears of; a refusal that
        // could not be sent goes with it.
        error_free(ioc->io_err);
        ioc->io_err = nullptr;
        handshake_finish(ioc, data, err);
        return G_SOURCE_REMOVE;
    }
    buffer_advance(&ioc->encoutput, size_t(ret));
    if (ioc->encoutput.offset) {
        trace_zio_channel_websock_handshake_pending(ioc, G_IO_OUT);
        return G_SOURCE_CONTINUE;
    }
    err = ioc->io_err;
    ioc->io_err = nullptr;
    handshake_finish(ioc, data, err);
    return G_SOURCE_REMOVE;
}

gboolean handshake_io(ZIOChannel *, GIOCondition, gpointer opaque)
{
    auto *data = static_cast<HandshakeData *>(opaque);
    auto *ioc = ZIO_CHANNEL_WEBSOCK(zio_task_get_source(data->task));
    Error *err = nullptr;

    int ret = handshake_read(ioc, &err);
    if (ret < 0) {
        handshake_finish(ioc, data, err);
        return G_SOURCE_REMOVE;
    }
    if (ret == 0) {
        trace_zio_channel_websock_handshake_pending(ioc, G_IO_IN);
        return G_SOURCE_CONTINUE;
    }
    trace_zio_channel_websock_handshake_reply(ioc);
    auto *send = g_new0(HandshakeData, 1);
    send->task = data->task;
    data->task = nullptr;
    ioc->hs_io_tag =
        zio_channel_add_watch(ioc->master, G_IO_OUT, handshake_send, send, handshake_data_free);
    return G_SOURCE_REMOVE;
}

// ---- Frames ----

void encode_frame(ZIOChannelWebsock *ioc, uint8_t opcode, const struct iovec *iov, size_t niov,
                  size_t size)
{
    uint8_t header[10];
    size_t header_size;

    assert(size <= iov_size(iov, unsigned(niov)));
    header[0] = kHeaderBitFin | (opcode & kHeaderFieldOpcode);
    if (size < kThresholdSmall) {
        header[1] = uint8_t(size);
        header_size = 2;
    } else if (size < kThresholdMedium) {
        header[1] = kPayloadLenMagicMedium;
        put_be(header + 2, size, 2);
        header_size = 4;
    } else {
        header[1] = kPayloadLenMagicLarge;
        put_be(header + 2, size, 8);
        header_size = 10;
    }
    buffer_reserve(&ioc->encoutput, header_size + size);
    buffer_append(&ioc->encoutput, header, header_size);
    ioc->encoutput.offset +=
        iov_to_buf(iov, unsigned(niov), 0, buffer_end(&ioc->encoutput), size);
    trace_zio_channel_websock_encode(ioc, opcode, header_size, size);
}

ssize_t write_wire(ZIOChannelWebsock *ioc, Error **errp)
{
    ssize_t done = 0;
    while (ioc->encoutput.offset) {
        ssize_t ret =
            zio_channel_write(ioc->master, reinterpret_cast<char *>(ioc->encoutput.buffer),
                              ioc->encoutput.offset, errp);
        if (ret < 0) {
            return ret == ZIO_CHANNEL_ERR_BLOCK && done ? done : ret;
        }
        buffer_advance(&ioc->encoutput, size_t(ret));
        ioc->pong_remain = ioc->pong_remain > size_t(ret) ? ioc->pong_remain - size_t(ret) : 0;
        done += ret;
    }
    return done;
}

void send_close(ZIOChannelWebsock *ioc, uint16_t code, const char *reason)
{
    std::string payload(2, '\0');
    put_be(reinterpret_cast<uint8_t *>(payload.data()), code, 2);
    payload += reason;
    struct iovec iov = {payload.data(), payload.size()};
    encode_frame(ioc, OPCODE_CLOSE, &iov, 1, payload.size());
    write_wire(ioc, nullptr);
    zio_channel_shutdown(ioc->master, ZIO_CHANNEL_SHUTDOWN_BOTH, nullptr);
}

// A protocol violation: the read fails with MSG and the peer gets a close
// frame with CODE and REASON.
int violation(ZIOChannelWebsock *ioc, Error **errp, const char *msg, uint16_t code,
              const char *reason)
{
    error_setg(errp, "%s", msg);
    send_close(ioc, code, reason);
    return -1;
}

int decode_header(ZIOChannelWebsock *ioc, Error **errp)
{
    const uint8_t *h = ioc->encinput.buffer;
    size_t held = ioc->encinput.offset;

    if (held < 6) {
        return ZIO_CHANNEL_ERR_BLOCK;
    }
    bool fin = h[0] & kHeaderBitFin;
    uint8_t opcode = h[0] & kHeaderFieldOpcode;
    bool has_mask = h[1] & kHeaderBitHasMask;
    size_t payload_len = h[1] & kHeaderFieldPayloadLen;

    // Control frames may come between the fragments of a message: a
    // continuation takes the opcode of the message it continues, never
    // that of a ping or pong in between.
    if (opcode == OPCODE_CONTINUATION) {
        opcode = ioc->msg_opcode;
    } else if (!(opcode & kOpcodeBitControl)) {
        ioc->msg_opcode = opcode;
    }
    ioc->opcode = opcode;
    trace_zio_channel_websock_header_partial_decode(ioc, payload_len, fin ? 0x80 : 0, opcode,
                                                    has_mask ? 0x80 : 0);
    if (opcode == OPCODE_CLOSE) {
        return 0; // the payload step answers it
    }
    if (!fin) {
        if (opcode != OPCODE_BINARY_FRAME) {
            return violation(ioc, errp, "only binary websocket frames may be fragmented",
                             CLOSE_POLICY, "only binary frames may be fragmented");
        }
    } else if (opcode != OPCODE_BINARY_FRAME && opcode != OPCODE_PING && opcode != OPCODE_PONG) {
        g_autofree char *msg =
            g_strdup_printf("unsupported opcode: 0x%04x; only binary, close, ping, and pong "
                            "websocket frames are supported",
                            opcode);
        return violation(ioc, errp, msg, CLOSE_INVALID_DATA,
                         "only binary, close, ping, and pong frames are supported");
    }
    if (!has_mask) {
        return violation(ioc, errp, "client websocket frames must be masked", CLOSE_PROTOCOL_ERROR,
                         "client frames must be masked");
    }

    size_t header_size;
    if (payload_len < kPayloadLenMagicMedium) {
        ioc->payload_remain = payload_len;
        header_size = 6;
    } else if (opcode & kOpcodeBitControl) {
        return violation(ioc, errp, "websocket control frame is too large", CLOSE_PROTOCOL_ERROR,
                         "control frame is too large");
    } else if (payload_len == kPayloadLenMagicMedium) {
        if (held < 8) {
            return ZIO_CHANNEL_ERR_BLOCK;
        }
        ioc->payload_remain = size_t(get_be(h + 2, 2));
        header_size = 8;
    } else {
        if (held < 14) {
            return ZIO_CHANNEL_ERR_BLOCK;
        }
        ioc->payload_remain = size_t(get_be(h + 2, 8));
        header_size = 14;
    }
    memcpy(ioc->mask.c, h + header_size - 4, 4);
    trace_zio_channel_websock_header_full_decode(ioc, header_size, ioc->payload_remain,
                                                 ioc->mask.u);
    buffer_advance(&ioc->encinput, header_size);
    return 0;
}

void unmask(uint8_t *p, size_t len, ZIOChannelWebsockMask mask)
{
    size_t words = len / 4;
    for (size_t i = 0; i < words; i++) {
        uint32_t w;
        memcpy(&w, p + 4 * i, 4);
        w ^= mask.u;
        memcpy(p + 4 * i, &w, 4);
    }
    for (size_t i = words * 4; i < len; i++) {
        p[i] ^= uint8_t(mask.c[i % 4]);
    }
}

int decode_payload(ZIOChannelWebsock *ioc, Error **errp)
{
    size_t payload_len = 0;
    uint8_t *payload = ioc->encinput.buffer;

    if (ioc->payload_remain) {
        if (ioc->encinput.offset < ioc->payload_remain) {
            // Control frames are answered whole; data is taken in whole
            // words so that the key keeps its phase.
            if (ioc->opcode & kOpcodeBitControl) {
                return ZIO_CHANNEL_ERR_BLOCK;
            }
            payload_len = ioc->encinput.offset - (ioc->encinput.offset % 4);
            if (!payload_len) {
                return ZIO_CHANNEL_ERR_BLOCK;
            }
        } else {
            payload_len = ioc->payload_remain;
        }
        ioc->payload_remain -= payload_len;
        unmask(payload, payload_len, ioc->mask);
        trace_zio_channel_websock_payload_decode(ioc, ioc->opcode, ioc->payload_remain);
    }

    switch (ioc->opcode) {
    case OPCODE_BINARY_FRAME:
        buffer_reserve(&ioc->rawinput, payload_len);
        buffer_append(&ioc->rawinput, payload, payload_len);
        break;
    case OPCODE_CLOSE:
        return violation(ioc, errp, "websocket closed by peer", CLOSE_NORMAL,
                         "peer requested close");
    case OPCODE_PING:
        if (!ioc->pong_remain) {
            struct iovec iov = {payload, payload_len};
            encode_frame(ioc, OPCODE_PONG, &iov, 1, payload_len);
            ioc->pong_remain = ioc->encoutput.offset;
        }
        break;
    default: // pong
        break;
    }
    buffer_advance(&ioc->encinput, payload_len);
    return 0;
}

// Decodes the frames held in the input buffer: 1 when all are decoded, 0
// at end of stream, -2 while a frame is incomplete, -1 with ERRP set.
ssize_t decode_held(ZIOChannelWebsock *ioc, Error **errp)
{
    while (ioc->encinput.offset) {
        int ret = 0;
        if (!ioc->payload_remain) {
            ret = decode_header(ioc, errp);
        }
        if (ret == 0) {
            ret = decode_payload(ioc, errp);
        }
        if (ret == ZIO_CHANNEL_ERR_BLOCK && ioc->io_eof) {
            return 0;
        }
        if (ret < 0) {
            return ret;
        }
    }
    return 1;
}

// Reads from the master and decodes what is held: 1 after decoding, 0 at
// end of stream, -2 would block, -1 with ERRP set.
ssize_t read_wire(ZIOChannelWebsock *ioc, Error **errp)
{
    if (ioc->encinput.offset < kHandshakeMaxLen && ioc->rawinput.offset < kBufferLimit &&
        !ioc->io_eof) {
        size_t want = kHandshakeMaxLen - ioc->encinput.offset;
        buffer_reserve(&ioc->encinput, want);
        ssize_t ret = zio_channel_read(
            ioc->master, reinterpret_cast<char *>(buffer_end(&ioc->encinput)), want, errp);
        if (ret == ZIO_CHANNEL_ERR_BLOCK && ioc->encinput.offset) {
            // Nothing new, but frames that came with the handshake (or
            // behind a full buffer) are still to be decoded.
            ret = 0;
        } else if (ret < 0) {
            return ret;
        } else if (ret == 0) {
            // Nothing more will come: a frame cut short by the end of the
            // stream is never completed, so stop reading rather than
            // waking up for it again and again.
            ioc->io_eof = true;
            if (!ioc->encinput.offset) {
                return 0;
            }
        }
        ioc->encinput.offset += size_t(ret);
    }
    return decode_held(ioc, errp);
}

// ---- Background watch ----

gboolean background_flush(ZIOChannel *, GIOCondition condition, gpointer opaque);

void set_watch(ZIOChannelWebsock *ioc)
{
    int cond = 0;
    if (!ioc->io_err) {
        if (ioc->encoutput.offset) {
            cond |= G_IO_OUT;
        }
        if (ioc->encinput.offset < kBufferLimit && ioc->rawinput.offset < kBufferLimit &&
            !ioc->io_eof) {
            cond |= G_IO_IN;
        }
    }
    // A watch that already waits for the same is as good as a new one, and
    // replacing it on every read and write would cost more than the I/O.
    if (ioc->io_tag && unsigned(cond) == ioc->io_cond) {
        return;
    }
    if (ioc->io_tag) {
        g_source_remove(ioc->io_tag);
        ioc->io_tag = 0;
    }
    if (!cond) {
        return;
    }
    object_ref(OBJECT(ioc));
    ioc->io_cond = unsigned(cond);
    ioc->io_tag = zio_channel_add_watch(ioc->master, GIOCondition(cond), background_flush, ioc,
                                        [](gpointer p) { object_unref(OBJECT(p)); });
}

gboolean background_flush(ZIOChannel *, GIOCondition condition, gpointer opaque)
{
    auto *ioc = ZIO_CHANNEL_WEBSOCK(opaque);
    ssize_t ret = 0;

    if (condition & G_IO_OUT) {
        ret = write_wire(ioc, &ioc->io_err);
    }
    if (ret >= 0 && (condition & G_IO_IN)) {
        ret = read_wire(ioc, &ioc->io_err);
    }
    // This watch ends with its dispatch; the next one is made anew.
    ioc->io_tag = 0;
    set_watch(ioc);
    return G_SOURCE_REMOVE;
}

void remove_watches(ZIOChannelWebsock *ioc)
{
    if (ioc->hs_io_tag) {
        g_source_remove(ioc->hs_io_tag);
        ioc->hs_io_tag = 0;
    }
    if (ioc->io_tag) {
        g_source_remove(ioc->io_tag);
        ioc->io_tag = 0;
    }
}

// ---- Class operations ----

// Decoded data goes to the reader before any error met after it: a peer's
// close or protocol violation is met again by the next read, as the frame
// that caused it stays at the head of the input.
ssize_t websock_readv(ZIOChannel *ioc, const struct iovec *iov, size_t niov, int **, size_t *, int,
                      Error **errp)
{
    ZIOChannelWebsock *wioc = ZIO_CHANNEL_WEBSOCK(ioc);

    if (!wioc->rawinput.offset) {
        if (wioc->io_err) {
            error_propagate(errp, error_copy(wioc->io_err));
            return -1;
        }
        Error *err = nullptr;
        ssize_t ret = read_wire(wioc, &err);
        if (ret < 0 && !wioc->rawinput.offset) {
            error_propagate(errp, err);
            return ret;
        }
        error_free(err);
        // Control frames alone carry nothing for the reader, which must
        // not take that for the end of the stream.
        if (!wioc->rawinput.offset && !wioc->io_eof) {
            set_watch(wioc);
            return ZIO_CHANNEL_ERR_BLOCK;
        }
    }

    size_t done =
        iov_from_buf(iov, unsigned(niov), 0, wioc->rawinput.buffer, wioc->rawinput.offset);
    buffer_advance(&wioc->rawinput, done);
    set_watch(wioc);
    return ssize_t(done);
}

ssize_t websock_writev(ZIOChannel *ioc, const struct iovec *iov, size_t niov, int *, size_t, int,
                       Error **errp)
{
    ZIOChannelWebsock *wioc = ZIO_CHANNEL_WEBSOCK(ioc);

    if (wioc->io_err) {
        error_propagate(errp, error_copy(wioc->io_err));
        return -1;
    }
    if (wioc->io_eof) {
        error_setg(errp, "%s", strerror(EPIPE));
        return -1;
    }
    size_t want = iov_size(iov, unsigned(niov));
    if (!want) {
        return 0;
    }
    size_t room = wioc->encoutput.offset < kBufferLimit ? kBufferLimit - wioc->encoutput.offset : 0;
    want = MIN(want, room);
    if (want) {
        encode_frame(wioc, OPCODE_BINARY_FRAME, iov, niov, want);
    }
    ssize_t ret = write_wire(wioc, errp);
    if (ret < 0 && ret != ZIO_CHANNEL_ERR_BLOCK) {
        if (wioc->io_tag) {
            g_source_remove(wioc->io_tag);
            wioc->io_tag = 0;
        }
        return -1;
    }
    set_watch(wioc);
    return want ? ssize_t(want) : ZIO_CHANNEL_ERR_BLOCK;
}

int websock_set_blocking(ZIOChannel *ioc, bool enabled, Error **errp)
{
    return zio_channel_set_blocking(ZIO_CHANNEL_WEBSOCK(ioc)->master, enabled, errp) ? 0 : -1;
}

void websock_set_delay(ZIOChannel *ioc, bool enabled)
{
    zio_channel_set_delay(ZIO_CHANNEL_WEBSOCK(ioc)->master, enabled);
}

void websock_set_cork(ZIOChannel *ioc, bool enabled)
{
    zio_channel_set_cork(ZIO_CHANNEL_WEBSOCK(ioc)->master, enabled);
}

int websock_shutdown(ZIOChannel *ioc, ZIOChannelShutdown how, Error **errp)
{
    return zio_channel_shutdown(ZIO_CHANNEL_WEBSOCK(ioc)->master, how, errp);
}

void free_buffers(ZIOChannelWebsock *ioc)
{
    buffer_free(&ioc->encinput);
    buffer_free(&ioc->encoutput);
    buffer_free(&ioc->rawinput);
}

int websock_close(ZIOChannel *ioc, Error **errp)
{
    ZIOChannelWebsock *wioc = ZIO_CHANNEL_WEBSOCK(ioc);

    trace_zio_channel_websock_close(ioc);
    free_buffers(wioc);
    remove_watches(wioc);
    error_free(wioc->io_err);
    wioc->io_err = nullptr;
    return zio_channel_close(wioc->master, errp);
}

// The user's watch: ready from the channel's own state, which the
// background watch keeps moving.
struct WebsockSource {
    GSource parent;
    ZIOChannelWebsock *wioc;
    GIOCondition condition;
};

GIOCondition websock_ready(ZIOChannelWebsock *ioc)
{
    int cond = 0;
    if (ioc->rawinput.offset) {
        cond |= G_IO_IN;
    }
    if (ioc->encoutput.offset < kBufferLimit) {
        cond |= G_IO_OUT;
    }
    if (ioc->io_eof) {
        cond |= G_IO_HUP;
    }
    if (ioc->io_err) {
        cond |= G_IO_ERR;
    }
    return GIOCondition(cond);
}

gboolean websock_source_check(GSource *source)
{
    auto *s = reinterpret_cast<WebsockSource *>(source);
    return (websock_ready(s->wioc) & s->condition) != 0;
}

gboolean websock_source_prepare(GSource *source, gint *timeout)
{
    *timeout = -1;
    return websock_source_check(source);
}

gboolean websock_source_dispatch(GSource *source, GSourceFunc callback, gpointer user_data)
{
    auto *s = reinterpret_cast<WebsockSource *>(source);
    auto func = reinterpret_cast<ZIOChannelFunc>(reinterpret_cast<void (*)(void)>(callback));
    return func(ZIO_CHANNEL(s->wioc), GIOCondition(websock_ready(s->wioc) & s->condition),
                user_data);
}

void websock_source_finalize(GSource *source)
{
    object_unref(OBJECT(reinterpret_cast<WebsockSource *>(source)->wioc));
}

GSourceFuncs websock_source_funcs = {
    .prepare = websock_source_prepare,
    .check = websock_source_check,
    .dispatch = websock_source_dispatch,
    .finalize = websock_source_finalize,
    .closure_callback = nullptr,
    .closure_marshal = nullptr,
};

GSource *websock_create_watch(ZIOChannel *ioc, GIOCondition condition)
{
    ZIOChannelWebsock *wioc = ZIO_CHANNEL_WEBSOCK(ioc);
    GSource *source = g_source_new(&websock_source_funcs, sizeof(WebsockSource));
    auto *s = reinterpret_cast<WebsockSource *>(source);

    s->wioc = wioc;
    object_ref(OBJECT(wioc));
    s->condition = condition;
    set_watch(wioc);
    return source;
}

void websock_finalize(Object *obj)
{
    ZIOChannelWebsock *wioc = ZIO_CHANNEL_WEBSOCK(obj);

    free_buffers(wioc);
    remove_watches(wioc);
    error_free(wioc->io_err);
    object_unref(OBJECT(wioc->master));
}

void websock_class_init(ObjectClass *klass, const void *)
{
    ZIOChannelClass *ioc_klass = ZIO_CHANNEL_CLASS(klass);

    ioc_klass->io_writev = websock_writev;
    ioc_klass->io_readv = websock_readv;
    ioc_klass->io_set_blocking = websock_set_blocking;
    ioc_klass->io_set_cork = websock_set_cork;
    ioc_klass->io_set_delay = websock_set_delay;
    ioc_klass->io_close = websock_close;
    ioc_klass->io_shutdown = websock_shutdown;
    ioc_klass->io_create_watch = websock_create_watch;
}

void websock_register_types(void)
{
    static const TypeInfo info = {
        .name = TYPE_ZIO_CHANNEL_WEBSOCK,
        .parent = TYPE_ZIO_CHANNEL,
        .instance_size = sizeof(ZIOChannelWebsock),
        .instance_finalize = websock_finalize,
        .class_init = websock_class_init,
    };
    type_register_static(&info);
}

} // namespace

type_init(websock_register_types)

    ZIOChannelWebsock *zio_channel_websock_new_server(ZIOChannel *master)
{
    ZIOChannelWebsock *wioc = ZIO_CHANNEL_WEBSOCK(object_new(TYPE_ZIO_CHANNEL_WEBSOCK));
    ZIOChannel *ioc = ZIO_CHANNEL(wioc);

    wioc->master = master;
    ioc->follow_coroutine_ctx = master->follow_coroutine_ctx;
    if (zio_channel_has_feature(master, ZIO_CHANNEL_FEATURE_SHUTDOWN)) {
        zio_channel_set_feature(ioc, ZIO_CHANNEL_FEATURE_SHUTDOWN);
    }
    object_ref(OBJECT(master));
    trace_zio_channel_websock_new_server(wioc, master);
    return wioc;
}

void zio_channel_websock_handshake(ZIOChannelWebsock *ioc, ZIOTaskFunc func, gpointer opaque,
                                   GDestroyNotify destroy)
{
    auto *data = g_new0(HandshakeData, 1);
    data->task = zio_task_new(OBJECT(ioc), func, opaque, destroy);

    trace_zio_channel_websock_handshake_start(ioc);
    trace_zio_channel_websock_handshake_pending(ioc, G_IO_IN);
    ioc->hs_io_tag =
        zio_channel_add_watch(ioc->master, G_IO_IN, handshake_io, data, handshake_data_free);
}
