// The NBD protocol's shared helpers: display names of every number, the record
// encoders, the routine that discards bytes and the error-number mappings.
#include "block/nbd.h"

#include <errno.h>
#include <string.h>

#include <glib.h>

#include "zom/object.h"

#include "trace/trace-nbd.h"

namespace
{

// One row type serves the tables below. The value is 32 bits wide so that 16-bit command, info and
// reply types fit next to the 32-bit option and option-reply numbers.
struct NameRow {
    uint32_t value;
    const char *name;
};

// The array is taken by reference, so its length is deduced and a new row needs no count kept in
// step. The scan is linear and the first match wins. A number without a row gives the fallback, so
// the result can go straight into a "%s" format.
template <size_t N>
const char *lookup(const NameRow (&table)[N], uint32_t value, const char *fallback)
{
    for (const NameRow &row : table) {
        if (row.value == value) {
            return row.name;
        }
    }
    return fallback;
}

constexpr NameRow opt_names[] = {
    {NBD_OPT_EXPORT_NAME, "export name"},
    {NBD_OPT_ABORT, "abort"},
    {NBD_OPT_LIST, "list"},
    {NBD_OPT_STARTTLS, "starttls"},
    {NBD_OPT_INFO, "info"},
    {NBD_OPT_GO, "go"},
    {NBD_OPT_STRUCTURED_REPLY, "structured reply"},
    {NBD_OPT_LIST_META_CONTEXT, "list meta context"},
    {NBD_OPT_SET_META_CONTEXT, "set meta context"},
    {NBD_OPT_EXTENDED_HEADERS, "extended headers"},
};

constexpr NameRow rep_names[] = {
    {NBD_REP_ACK, "ack"},
    {NBD_REP_SERVER, "server"},
    {NBD_REP_INFO, "info"},
    {NBD_REP_META_CONTEXT, "meta context"},
    {NBD_REP_ERR_UNSUP, "unsupported"},
    {NBD_REP_ERR_POLICY, "denied by policy"},
    {NBD_REP_ERR_INVALID, "invalid"},
    {NBD_REP_ERR_PLATFORM, "platform lacks support"},
    {NBD_REP_ERR_TLS_REQD, "TLS required"},
    {NBD_REP_ERR_UNKNOWN, "export unknown"},
    {NBD_REP_ERR_SHUTDOWN, "server shutting down"},
    {NBD_REP_ERR_BLOCK_SIZE_REQD, "block size required"},
    {NBD_REP_ERR_TOO_BIG, "option payload too big"},
    {NBD_REP_ERR_EXT_HEADER_REQD, "extended headers required"},
};

constexpr NameRow info_names[] = {
    {NBD_INFO_EXPORT, "export"},
    {NBD_INFO_NAME, "name"},
    {NBD_INFO_DESCRIPTION, "description"},
    {NBD_INFO_BLOCK_SIZE, "block size"},
};

constexpr NameRow cmd_names[] = {
    {NBD_CMD_READ, "read"},
    {NBD_CMD_WRITE, "write"},
    {NBD_CMD_DISC, "disconnect"},
    {NBD_CMD_FLUSH, "flush"},
    {NBD_CMD_TRIM, "trim"},
    {NBD_CMD_CACHE, "cache"},
    {NBD_CMD_WRITE_ZEROES, "write zeroes"},
    {NBD_CMD_BLOCK_STATUS, "block status"},
};

constexpr NameRow reply_type_names[] = {
    {NBD_REPLY_TYPE_NONE, "none"},
    {NBD_REPLY_TYPE_OFFSET_DATA, "data"},
    {NBD_REPLY_TYPE_OFFSET_HOLE, "hole"},
    {NBD_REPLY_TYPE_BLOCK_STATUS, "block status (32-bit)"},
    {NBD_REPLY_TYPE_BLOCK_STATUS_EXT, "block status (64-bit)"},
    {NBD_REPLY_TYPE_ERROR, "generic error"},
    {NBD_REPLY_TYPE_ERROR_OFFSET, "error at offset"},
};

constexpr NameRow err_names[] = {
    {NBD_SUCCESS, "success"},     {NBD_EPERM, "EPERM"},     {NBD_EIO, "EIO"},
    {NBD_ENOMEM, "ENOMEM"},       {NBD_EINVAL, "EINVAL"},   {NBD_ENOSPC, "ENOSPC"},
    {NBD_EOVERFLOW, "EOVERFLOW"}, {NBD_ENOTSUP, "ENOTSUP"}, {NBD_ESHUTDOWN, "ESHUTDOWN"},
};

constexpr NameRow mode_names[] = {
    {NBD_MODE_OLDSTYLE, "oldstyle"},         {NBD_MODE_EXPORT_NAME, "export name only"},
    {NBD_MODE_SIMPLE, "simple headers"},     {NBD_MODE_STRUCTURED, "structured replies"},
    {NBD_MODE_EXTENDED, "extended headers"},
};

} // namespace

const char *nbd_opt_lookup(uint32_t opt)
{
    return lookup(opt_names, opt, "<unknown>");
}
const char *nbd_rep_lookup(uint32_t rep)
{
    return lookup(rep_names, rep, "<unknown>");
}
const char *nbd_info_lookup(uint16_t info)
{
    return lookup(info_names, info, "<unknown>");
}
const char *nbd_cmd_lookup(uint16_t cmd)
{
    return lookup(cmd_names, cmd, "<unknown>");
}

// The fallback is chosen before the search: an unlisted number that nbd_reply_type_is_error
// accepts prints as "<unknown error>", one that it rejects as "<unknown>".
const char *nbd_reply_type_lookup(uint16_t type)
{
    return lookup(reply_type_names, type,
                  nbd_reply_type_is_error(type) ? "<unknown error>" : "<unknown>");
}

const char *nbd_err_lookup(int err)
{
    return lookup(err_names, uint32_t(err), "<unknown>");
}
const char *nbd_mode_lookup(NBDMode mode)
{
    return lookup(mode_names, mode, "<unknown>");
}

// Both layouts share bytes 0 to 23 and differ in the length field: 8 bytes at offset 24 make 32 in
// total, 4 bytes make 28. The caller's buffer must hold the size that request->mode implies, and
// the result says how much to send.
size_t nbd_encode_request(uint8_t *buf, const NBDRequest *request)
{
    bool extended = request->mode >= NBD_MODE_EXTENDED;
    nbd_put32(buf, extended ? NBD_EXTENDED_REQUEST_MAGIC : NBD_REQUEST_MAGIC);
    nbd_put16(buf + 4, request->flags);
    nbd_put16(buf + 6, request->type);
    nbd_put64(buf + 8, request->cookie);
    nbd_put64(buf + 16, request->from);
    if (extended) {
        nbd_put64(buf + 24, request->len);
        return NBD_EXTENDED_REQUEST_SIZE;
    }
    // The compact header has 32 bits for the length; a length of 4294967296 would be cut to 0 by
    // the cast.
    assert(request->len <= UINT32_MAX);
    nbd_put32(buf + 24, uint32_t(request->len));
    return NBD_REQUEST_SIZE;
}

size_t nbd_encode_simple_reply(uint8_t *buf, uint32_t error, uint64_t cookie)
{
    nbd_put32(buf, NBD_SIMPLE_REPLY_MAGIC);
    nbd_put32(buf + 4, error);
    nbd_put64(buf + 8, cookie);
    return NBD_SIMPLE_REPLY_SIZE;
}

// The extended header carries the offset and a 64-bit length and ends at byte 32. The structured
// one ends at byte 20 and leaves the offset argument out. Callers use the returned size to find
// where the payload starts.
size_t nbd_encode_chunk_header(uint8_t *buf, NBDMode mode, uint16_t flags, uint16_t type,
                               uint64_t cookie, uint64_t offset, uint64_t length)
{
    if (mode >= NBD_MODE_EXTENDED) {
        nbd_put32(buf, NBD_EXTENDED_REPLY_MAGIC);
        nbd_put16(buf + 4, flags);
        nbd_put16(buf + 6, type);
        nbd_put64(buf + 8, cookie);
        nbd_put64(buf + 16, offset);
        nbd_put64(buf + 24, length);
        return NBD_EXTENDED_REPLY_SIZE;
    }
    assert(length <= UINT32_MAX);
    nbd_put32(buf, NBD_STRUCTURED_REPLY_MAGIC);
    nbd_put16(buf + 4, flags);
    nbd_put16(buf + 6, type);
    nbd_put64(buf + 8, cookie);
    nbd_put32(buf + 16, uint32_t(length));
    return NBD_STRUCTURED_REPLY_SIZE;
}

// The 20-byte record repeats the option being answered. The length covers just the payload, which
// the caller has to write straight after it.
size_t nbd_encode_option_reply(uint8_t *buf, uint32_t option, uint32_t type, uint32_t length)
{
    nbd_put64(buf, NBD_REP_MAGIC);
    nbd_put32(buf + 8, option);
    nbd_put32(buf + 12, type);
    nbd_put32(buf + 16, length);
    return NBD_OPTION_REPLY_SIZE;
}

// Reads and throws away exactly size bytes, so the next read starts on a record boundary. Up to
// 1024 bytes pass through the stack; beyond that one heap piece of at most 65536 bytes is reused,
// so a large length does not become a large allocation. For 150000 bytes the reads are 65536,
// 65536 and 18928.
int nbd_drop(ZIOChannel *ioc, size_t size, Error **errp)
{
    if (size == 0) {
        return 0;
    }
    char small[1024];
    g_autofree char *heap = nullptr;
    char *buffer = small;
    size_t piece = sizeof(small);
    if (size > sizeof(small)) {
        piece = MIN(size, size_t(65536));
        heap = static_cast<char *>(g_malloc(piece));
        buffer = heap;
    }
    while (size > 0) {
        size_t count = MIN(piece, size);
        if (zio_channel_read_all(ioc, buffer, count, errp) < 0) {
            // A failure part-way leaves an unknown number of bytes unread, so the caller cannot go
            // on parsing this channel.
            return -EIO;
        }
        size -= count;
    }
    return 0;
}

void nbd_set_socket_send_buffer(ZIOChannel *) {}

// Takes a protocol number and gives a positive host errno. An unknown number becomes EINVAL too,
// and the trace is what tells it from a real NBD_EINVAL.
int nbd_errno_to_system_errno(int err)
{
    switch (uint32_t(err)) {
    case NBD_SUCCESS:
        return 0;
    case NBD_EPERM:
        return EPERM;
    case NBD_EIO:
        return EIO;
    case NBD_ENOMEM:
        return ENOMEM;
    case NBD_ENOSPC:
        return ENOSPC;
    case NBD_EOVERFLOW:
        return EOVERFLOW;
    case NBD_ENOTSUP:
        return ENOTSUP;
    case NBD_ESHUTDOWN:
        return ESHUTDOWN;
    case NBD_EINVAL:
        return EINVAL;
    default:
        trace_nbd_unknown_error(err);
        return EINVAL;
    }
}

// Expects a positive errno: -EIO would fall to the default and become NBD_EINVAL. The mapping
// loses detail, since EROFS joins EPERM and EFBIG joins ENOSPC, so a round trip need not return
// the same value.
int system_errno_to_nbd_errno(int err)
{
    switch (err) {
    case 0:
        return NBD_SUCCESS;
    case EPERM:
    case EROFS:
        return NBD_EPERM;
    case EIO:
        return NBD_EIO;
    case ENOMEM:
        return NBD_ENOMEM;
    case EFBIG:
    case ENOSPC:
        return NBD_ENOSPC;
    case EOVERFLOW:
        return NBD_EOVERFLOW;
    case ENOTSUP:
#if ENOTSUP != EOPNOTSUPP
    // Where both names have the same value, a second case label would not compile.
    case EOPNOTSUPP:
#endif
        return NBD_ENOTSUP;
    case ESHUTDOWN:
        return NBD_ESHUTDOWN;
    default:
        return NBD_EINVAL;
    }
}

// The object must exist, be of the credentials type and suit the endpoint, tested in that order. A
// failed test returns null with errp describing it.
ZCryptoTLSCreds *nbd_get_tls_creds(const char *id, ZCryptoTLSCredsEndpoint endpoint, Error **errp)
{
    Object *obj = object_resolve_path_component(object_get_objects_root(), id);
    if (!obj) {
        error_setg(errp, "No TLS credentials with id '%s'", id);
        return nullptr;
    }
    auto *creds =
        reinterpret_cast<ZCryptoTLSCreds *>(object_dynamic_cast(obj, TYPE_ZCRYPTO_TLS_CREDS));
    if (!creds) {
        error_setg(errp, "Object with id '%s' is not TLS credentials", id);
        return nullptr;
    }
    if (!zcrypto_tls_creds_check_endpoint(creds, endpoint, errp)) {
        return nullptr;
    }
    // Taken last, so the error returns above have nothing to release. The caller owns this
    // reference.
    object_ref(obj);
    return creds;
}
