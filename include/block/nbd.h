// The NBD wire protocol shared by the server and the client: greetings, option
// haggling, transmission flags, request and reply records, error numbers, the
// metadata-context names and the limits. Every multi-byte field is big-endian.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "io/channel.h"
#include "util/error.h"

// ---- Connection modes, ordered so that "at least structured" is a comparison.
enum NBDMode {
    // The order carries meaning, so a new mode must go in at its rank, not at the end by habit.
    // The lowest value is also the default in NBDRequest and NBDExportInfo, so a record nobody
    // filled in claims the least capable protocol.
    NBD_MODE_OLDSTYLE,
    NBD_MODE_EXPORT_NAME,
    NBD_MODE_SIMPLE,
    NBD_MODE_STRUCTURED,
    NBD_MODE_EXTENDED,
};

// ---- Magic numbers.
constexpr uint64_t NBD_INIT_MAGIC = 0x4E42444D41474943ULL; // "NBDMAGIC"
// Both text magics are readable on the wire because nbd_put64 sends the top byte first: 0x49 ('I')
// leaves first and 0x54 ('T') last.
constexpr uint64_t NBD_OPTS_MAGIC = 0x49484156454F5054ULL; // "IHAVEOPT"
constexpr uint64_t NBD_CLIENT_MAGIC = 0x0000420281861253ULL;
constexpr uint64_t NBD_REP_MAGIC = 0x0003E889045565A9ULL;
constexpr uint32_t NBD_REQUEST_MAGIC = 0x25609513;
constexpr uint32_t NBD_EXTENDED_REQUEST_MAGIC = 0x21E41C71;
// The three reply magics must stay distinct, since the first four bytes are what tells a receiver
// which header layout follows.
constexpr uint32_t NBD_SIMPLE_REPLY_MAGIC = 0x67446698;
constexpr uint32_t NBD_STRUCTURED_REPLY_MAGIC = 0x668E33EF;
constexpr uint32_t NBD_EXTENDED_REPLY_MAGIC = 0x6E8A278C;

// ---- Limits and defaults.
constexpr uint32_t NBD_MAX_BUFFER_SIZE = 32 * 1024 * 1024;
constexpr uint32_t NBD_MAX_STRING_SIZE = 4096;
// This is 131072 extents, which take 1 MiB at NBD_EXTENT32_SIZE and 2 MiB at NBD_EXTENT64_SIZE, so
// either form fits well within NBD_MAX_BUFFER_SIZE.
constexpr uint32_t NBD_MAX_BLOCK_STATUS_EXTENTS = 0x20000;
constexpr size_t NBD_RESERVED_BLOCK = 124;
#define NBD_DEFAULT_PORT "10809"

// ---- Handshake and client flags.
constexpr uint16_t NBD_FLAG_FIXED_NEWSTYLE = 1 << 0;
// The server offers this bit and the client accepts with its own copy below. Both ends must agree,
// because it decides whether the NBD_RESERVED_BLOCK zero bytes follow the answer to
// NBD_OPT_EXPORT_NAME; a mismatch would shift everything read afterwards.
constexpr uint16_t NBD_FLAG_NO_ZEROES = 1 << 1;
constexpr uint32_t NBD_FLAG_C_FIXED_NEWSTYLE = 1 << 0;
constexpr uint32_t NBD_FLAG_C_NO_ZEROES = 1 << 1;

// ---- Options.
enum : uint32_t {
    // These are wire numbers, so each is written out and the gap at 4 must stay; letting the
    // compiler count would renumber every option after NBD_OPT_LIST.
    NBD_OPT_EXPORT_NAME = 1,
    NBD_OPT_ABORT = 2,
    NBD_OPT_LIST = 3,
    NBD_OPT_STARTTLS = 5,
    NBD_OPT_INFO = 6,
    NBD_OPT_GO = 7,
    NBD_OPT_STRUCTURED_REPLY = 8,
    NBD_OPT_LIST_META_CONTEXT = 9,
    NBD_OPT_SET_META_CONTEXT = 10,
    NBD_OPT_EXTENDED_HEADERS = 11,
};

// ---- Option reply types; errors have bit 31 set.
constexpr uint32_t NBD_REP_ERR(uint32_t value)
{
    // The shift needs an unsigned 1, as bit 31 is the sign bit of a 32-bit int. NBD_REP_ERR(1)
    // gives 0x80000001, so an error never collides with the small success types.
    return (1u << 31) | value;
}
enum : uint32_t {
    NBD_REP_ACK = 1,
    NBD_REP_SERVER = 2,
    NBD_REP_INFO = 3,
    NBD_REP_META_CONTEXT = 4,
    NBD_REP_ERR_UNSUP = NBD_REP_ERR(1),
    NBD_REP_ERR_POLICY = NBD_REP_ERR(2),
    NBD_REP_ERR_INVALID = NBD_REP_ERR(3),
    NBD_REP_ERR_PLATFORM = NBD_REP_ERR(4),
    NBD_REP_ERR_TLS_REQD = NBD_REP_ERR(5),
    NBD_REP_ERR_UNKNOWN = NBD_REP_ERR(6),
    NBD_REP_ERR_SHUTDOWN = NBD_REP_ERR(7),
    NBD_REP_ERR_BLOCK_SIZE_REQD = NBD_REP_ERR(8),
    NBD_REP_ERR_TOO_BIG = NBD_REP_ERR(9),
    NBD_REP_ERR_EXT_HEADER_REQD = NBD_REP_ERR(10),
};

// ---- Information types.
enum : uint16_t {
    NBD_INFO_EXPORT = 0,
    NBD_INFO_NAME = 1,
    NBD_INFO_DESCRIPTION = 2,
    NBD_INFO_BLOCK_SIZE = 3,
};

// ---- Transmission flags.
enum {
    NBD_FLAG_HAS_FLAGS_BIT = 0,
    NBD_FLAG_READ_ONLY_BIT = 1,
    NBD_FLAG_SEND_FLUSH_BIT = 2,
    NBD_FLAG_SEND_FUA_BIT = 3,
    NBD_FLAG_ROTATIONAL_BIT = 4,
    NBD_FLAG_SEND_TRIM_BIT = 5,
    NBD_FLAG_SEND_WRITE_ZEROES_BIT = 6,
    NBD_FLAG_SEND_DF_BIT = 7,
    NBD_FLAG_CAN_MULTI_CONN_BIT = 8,
    NBD_FLAG_SEND_RESIZE_BIT = 9,
    NBD_FLAG_SEND_CACHE_BIT = 10,
    NBD_FLAG_SEND_FAST_ZERO_BIT = 11,
    NBD_FLAG_BLOCK_STAT_PAYLOAD_BIT = 12,
};
// The masks derive from the bit numbers above, so a flag is defined in one place. Bit 11 gives
// 0x0800 for NBD_FLAG_SEND_FAST_ZERO, and the highest, bit 12, gives 0x1000, still inside the
// 16-bit field.
constexpr uint16_t NBD_FLAG_HAS_FLAGS = 1 << NBD_FLAG_HAS_FLAGS_BIT;
constexpr uint16_t NBD_FLAG_READ_ONLY = 1 << NBD_FLAG_READ_ONLY_BIT;
constexpr uint16_t NBD_FLAG_SEND_FLUSH = 1 << NBD_FLAG_SEND_FLUSH_BIT;
constexpr uint16_t NBD_FLAG_SEND_FUA = 1 << NBD_FLAG_SEND_FUA_BIT;
constexpr uint16_t NBD_FLAG_ROTATIONAL = 1 << NBD_FLAG_ROTATIONAL_BIT;
constexpr uint16_t NBD_FLAG_SEND_TRIM = 1 << NBD_FLAG_SEND_TRIM_BIT;
constexpr uint16_t NBD_FLAG_SEND_WRITE_ZEROES = 1 << NBD_FLAG_SEND_WRITE_ZEROES_BIT;
constexpr uint16_t NBD_FLAG_SEND_DF = 1 << NBD_FLAG_SEND_DF_BIT;
constexpr uint16_t NBD_FLAG_CAN_MULTI_CONN = 1 << NBD_FLAG_CAN_MULTI_CONN_BIT;
constexpr uint16_t NBD_FLAG_SEND_RESIZE = 1 << NBD_FLAG_SEND_RESIZE_BIT;
constexpr uint16_t NBD_FLAG_SEND_CACHE = 1 << NBD_FLAG_SEND_CACHE_BIT;
constexpr uint16_t NBD_FLAG_SEND_FAST_ZERO = 1 << NBD_FLAG_SEND_FAST_ZERO_BIT;
constexpr uint16_t NBD_FLAG_BLOCK_STAT_PAYLOAD = 1 << NBD_FLAG_BLOCK_STAT_PAYLOAD_BIT;

// ---- Commands and command flags.
enum : uint16_t {
    NBD_CMD_READ = 0,
    NBD_CMD_WRITE = 1,
    NBD_CMD_DISC = 2,
    NBD_CMD_FLUSH = 3,
    NBD_CMD_TRIM = 4,
    NBD_CMD_CACHE = 5,
    NBD_CMD_WRITE_ZEROES = 6,
    NBD_CMD_BLOCK_STATUS = 7,
};
// Command flags are numbered apart from the transmission flags, though both are uint16_t and the
// compiler won't catch a mix-up: NBD_FLAG_SEND_DF, the server's offer, is bit 7, while
// NBD_CMD_FLAG_DF, the request's use of it, is bit 2.
constexpr uint16_t NBD_CMD_FLAG_FUA = 1 << 0;
constexpr uint16_t NBD_CMD_FLAG_NO_HOLE = 1 << 1;
constexpr uint16_t NBD_CMD_FLAG_DF = 1 << 2;
constexpr uint16_t NBD_CMD_FLAG_REQ_ONE = 1 << 3;
constexpr uint16_t NBD_CMD_FLAG_FAST_ZERO = 1 << 4;
constexpr uint16_t NBD_CMD_FLAG_PAYLOAD_LEN = 1 << 5;

// ---- Reply chunks.
constexpr uint16_t NBD_REPLY_FLAG_DONE = 1 << 0;
constexpr uint16_t NBD_REPLY_ERR(uint16_t value)
{
    return (1 << 15) | value;
}
enum : uint16_t {
    NBD_REPLY_TYPE_NONE = 0,
    NBD_REPLY_TYPE_OFFSET_DATA = 1,
    NBD_REPLY_TYPE_OFFSET_HOLE = 2,
    NBD_REPLY_TYPE_BLOCK_STATUS = 5,
    NBD_REPLY_TYPE_BLOCK_STATUS_EXT = 6,
    NBD_REPLY_TYPE_ERROR = NBD_REPLY_ERR(1),
    NBD_REPLY_TYPE_ERROR_OFFSET = NBD_REPLY_ERR(2),
};
constexpr bool nbd_reply_type_is_error(int type)
{
    // Testing the bit rather than known values means an error type this header doesn't name is
    // still recognised: 0x8002 and 0x8009 both give true, while 5 (block status) gives false.
    return type & (1 << 15);
}

// ---- NBD error numbers.
enum : uint32_t {
    // These values are fixed by the protocol and may differ from the host's errno numbers, so
    // convert with the two errno functions below at the wire boundary instead of mixing them.
    NBD_SUCCESS = 0,
    NBD_EPERM = 1,
    NBD_EIO = 5,
    NBD_ENOMEM = 12,
    NBD_EINVAL = 22,
    NBD_ENOSPC = 28,
    NBD_EOVERFLOW = 75,
    NBD_ENOTSUP = 95,
    NBD_ESHUTDOWN = 108,
};

// ---- Metadata contexts.
constexpr uint32_t NBD_META_ID_BASE_ALLOCATION = 0;
constexpr uint32_t NBD_META_ID_ALLOCATION_DEPTH = 1;
constexpr uint32_t NBD_META_ID_DIRTY_BITMAP = 2;
constexpr uint32_t NBD_STATE_HOLE = 1 << 0;
constexpr uint32_t NBD_STATE_ZERO = 1 << 1;
// This has the same value as NBD_STATE_HOLE. Extent flags can therefore be read only together with
// the metadata context they belong to.
constexpr uint32_t NBD_STATE_DIRTY = 1 << 0;
#define NBD_META_NS_BASE "base:"
#define NBD_META_NS_ZUVO "zuvo:"
#define NBD_CONTEXT_BASE_ALLOCATION "base:allocation"
#define NBD_CONTEXT_ALLOCATION_DEPTH "zuvo:allocation-depth"
// Unlike the two complete names above, this one ends in a colon and is a prefix: the bitmap's name
// follows it.
#define NBD_CONTEXT_DIRTY_BITMAP "zuvo:dirty-bitmap:"

// ---- Record sizes (the records are built and parsed field by field).
constexpr size_t NBD_NEWSTYLE_GREETING_SIZE = 18;
// Two 8-byte magics, an 8-byte size, 4 bytes of flags and the 124 reserved bytes make 152.
constexpr size_t NBD_OLDSTYLE_GREETING_SIZE = 152;
constexpr size_t NBD_OPTION_SIZE = 16;
constexpr size_t NBD_OPTION_REPLY_SIZE = 20;
// Magic 4, flags 2, type 2, cookie 8, offset 8 and length 4 make 28. The extended form widens the
// length to 8 bytes, hence 32.
constexpr size_t NBD_REQUEST_SIZE = 28;
constexpr size_t NBD_EXTENDED_REQUEST_SIZE = 32;
constexpr size_t NBD_SIMPLE_REPLY_SIZE = 16;
// Don't replace this with sizeof(NBDStructuredReplyChunk): where 64-bit fields are 8-byte aligned,
// the compiler pads that struct to 24 bytes, while the wire header has 20.
constexpr size_t NBD_STRUCTURED_REPLY_SIZE = 20;
constexpr size_t NBD_EXTENDED_REPLY_SIZE = 32;
constexpr size_t NBD_STRUCTURED_READ_HOLE_SIZE = 12;
constexpr size_t NBD_STRUCTURED_ERROR_SIZE = 6;
constexpr size_t NBD_EXTENT32_SIZE = 8;
constexpr size_t NBD_EXTENT64_SIZE = 16;
constexpr size_t NBD_STRUCTURED_META_SIZE = 4;
constexpr size_t NBD_EXTENDED_META_SIZE = 8;

// ---- Big-endian field access.
static inline void nbd_put16(uint8_t *p, uint16_t v)
{
    // Writing single bytes makes the result independent of host byte order and lets P have any
    // alignment, as fields inside a packed record often need.
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
static inline void nbd_put32(uint8_t *p, uint32_t v)
{
    nbd_put16(p, uint16_t(v >> 16));
    nbd_put16(p + 2, uint16_t(v));
}
static inline void nbd_put64(uint8_t *p, uint64_t v)
{
    nbd_put32(p, uint32_t(v >> 32));
    nbd_put32(p + 4, uint32_t(v));
}
static inline uint16_t nbd_get16(const uint8_t *p)
{
    return uint16_t((p[0] << 8) | p[1]);
}
static inline uint32_t nbd_get32(const uint8_t *p)
{
    // The cast must come before the shift. A bare uint16_t is promoted to int, and a high half of
    // 0x8000 or more would run into the sign bit.
    return (uint32_t(nbd_get16(p)) << 16) | nbd_get16(p + 2);
}
static inline uint64_t nbd_get64(const uint8_t *p)
{
    // Widening first is essential here too, because shifting a 32-bit value by 32 is undefined.
    return (uint64_t(nbd_get32(p)) << 32) | nbd_get32(p + 4);
}

// The decoded request (host order).
struct NBDMetaContexts;
struct NBDRequest {
    uint64_t cookie = 0;
    uint64_t from = 0;
    // Kept at 64 bits for extended requests; the compact request header has room for only 32 bits
    // of length.
    uint64_t len = 0;
    uint16_t flags = 0;
    uint16_t type = 0;
    NBDMode mode = NBD_MODE_OLDSTYLE;
    NBDMetaContexts *contexts = nullptr;
};

// Encoders of the records both sides exchange; each returns the record size.
size_t nbd_encode_request(uint8_t *buf, const NBDRequest *request);
size_t nbd_encode_simple_reply(uint8_t *buf, uint32_t error, uint64_t cookie);
// Only the extended header has an offset field and a 64-bit length. A buffer of
// NBD_EXTENDED_REPLY_SIZE holds the header in either mode.
size_t nbd_encode_chunk_header(uint8_t *buf, NBDMode mode, uint16_t flags, uint16_t type,
                               uint64_t cookie, uint64_t offset, uint64_t length);
size_t nbd_encode_option_reply(uint8_t *buf, uint32_t option, uint32_t type, uint32_t length);

const char *nbd_opt_lookup(uint32_t opt);
const char *nbd_rep_lookup(uint32_t rep);
const char *nbd_info_lookup(uint16_t info);
const char *nbd_cmd_lookup(uint16_t cmd);
const char *nbd_reply_type_lookup(uint16_t type);
const char *nbd_err_lookup(int err);
const char *nbd_mode_lookup(NBDMode mode);

// The result must be checked: after a failed skip the stream position is unknown, and leftover
// payload would be parsed as the next header.
[[nodiscard]] int nbd_drop(ZIOChannel *ioc, size_t size, Error **errp);
void nbd_set_socket_send_buffer(ZIOChannel *sioc);
int nbd_errno_to_system_errno(int err);
int system_errno_to_nbd_errno(int err);

// The host C library has no ESHUTDOWN on every host; this one does.
#ifndef ESHUTDOWN
#define ESHUTDOWN 4099
#endif

// ---- The client: negotiation and the per-request primitives.
struct ZCryptoTLSCreds;

// The in/out record of a negotiation (see nbd_receive_negotiate).
struct NBDExportInfo {
    // In.
    bool request_sizes = false;
    char *x_dirty_bitmap = nullptr;
    char *name = nullptr;
    // In and out.
    NBDMode mode = NBD_MODE_OLDSTYLE;
    bool base_allocation = false;
    // Out.
    uint64_t size = 0;
    uint16_t flags = 0;
    uint32_t min_block = 0;
    uint32_t opt_block = 0;
    uint32_t max_block = 0;
    // Zero is a usable id, equal to NBD_META_ID_BASE_ALLOCATION, so it can't serve as a sign that
    // no context was agreed.
    uint32_t context_id = 0;
    // Out, listing only.
    char *description = nullptr;
    int n_contexts = 0;
    char **contexts = nullptr;
};

// A reply header in host order.  An extended header is stored as a
// structured one (its length checked to fit 32 bits).
struct NBDSimpleReply {
    uint32_t magic;
    uint32_t error;
    uint64_t cookie;
};
struct NBDStructuredReplyChunk {
    uint32_t magic;
    uint16_t flags;
    uint16_t type;
    uint64_t cookie;
    uint32_t length;
};
// All three views put the magic at offset 0 and the cookie at offset 8, so a reply can be
// identified and matched to its request before its kind is known. Keep those offsets when changing
// any member.
union NBDReply {
    NBDSimpleReply simple;
    NBDStructuredReplyChunk structured;
    struct {
        uint32_t magic;
        // Covers the error of a simple reply, or the flags and type of a structured one.
        uint32_t _skip;
        uint64_t cookie;
    };
};

static inline bool nbd_reply_is_simple(const NBDReply *reply)
{
    return reply->magic == NBD_SIMPLE_REPLY_MAGIC;
}
static inline bool nbd_reply_is_structured(const NBDReply *reply)
{
    // Only the structured magic counts, so a record still holding NBD_EXTENDED_REPLY_MAGIC answers
    // false here.
    return reply->magic == NBD_STRUCTURED_REPLY_MAGIC;
}

int nbd_receive_negotiate(ZIOChannel *ioc, ZCryptoTLSCreds *tlscreds, const char *hostname,
                          ZIOChannel **outioc, NBDExportInfo *info, Error **errp);
int nbd_receive_export_list(ZIOChannel *ioc, ZCryptoTLSCreds *tlscreds, const char *hostname,
                            NBDExportInfo **info, Error **errp);
void nbd_free_export_list(NBDExportInfo *info, int count);
int nbd_send_request(ZIOChannel *ioc, NBDRequest *request);
struct BlockDriverState;
int coroutine_fn nbd_receive_reply(BlockDriverState *bs, ZIOChannel *ioc, NBDReply *reply,
                                   NBDMode mode, Error **errp);

// The driver tables (block/nbd.cc).
struct BlockDriver;
extern BlockDriver bdrv_nbd, bdrv_nbd_tcp, bdrv_nbd_unix;

// ---- The server: NBD exports (a block export type) and their clients.
#include "block/export.h"
#include "io/channel-socket.h"
#include "crypto/tlscreds.h"

typedef struct NBDExport NBDExport;
typedef struct NBDClient NBDClient;

// Sixteen buffers of NBD_MAX_BUFFER_SIZE would come to 512 MiB, worth weighing before raising
// either limit.
constexpr int MAX_NBD_REQUESTS = 16;

extern const BlockExportDriver blk_exp_nbd;

void nbd_export_set_on_eject_blk(BlockExport *exp, BlockBackend *blk);
NBDExport *nbd_export_find(const char *name);
AioContext *nbd_export_aio_context(NBDExport *exp);

// OWNER is untyped, so whoever reads it back through nbd_client_owner, such as CLOSE_FN, must cast
// to the type passed here.
void nbd_client_new(ZIOChannelSocket *sioc, uint32_t handshake_max_secs, ZCryptoTLSCreds *tlscreds,
                    const char *tlsauthz, void (*close_fn)(NBDClient *, bool), void *owner);
void nbd_client_get(NBDClient *client);
void nbd_client_put(NBDClient *client);
void *nbd_client_owner(NBDClient *client);

// The built-in server (nbd/blockdev-nbd.cc).
bool nbd_server_is_running(void);
int nbd_server_max_connections(void);
// Despite its name this is no query: it returns nothing and takes a connection limit.
void nbd_server_is_zuvo_nbd(int max_connections);
// With no return value, failure shows only through ERRP.
void nbd_server_start_options(NbdServerOptions *arg, Error **errp);

// The TLS credentials object named ID, made for ENDPOINT, referenced.
ZCryptoTLSCreds *nbd_get_tls_creds(const char *id, ZCryptoTLSCredsEndpoint endpoint, Error **errp);
