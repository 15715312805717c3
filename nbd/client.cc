// The NBD client's handshake: greetings old and new, the client flags, the
// TLS upgrade, the reply-mode ladder (extended headers, structured replies,
// simple replies), the metadata context, the export by GO, LIST or
// EXPORT_NAME; the export listing; and the two per-request primitives
// (sending a request header, reading a reply header).  The server is
// untrusted: every length it sends is bounded before anything is read or
// allocated for it.
#include "block/nbd.h"

#include <errno.h>
#include <string.h>

#include <glib.h>

#include "crypto/tlscreds.h"
#include "io/channel-tls.h"
#include "io/task.h"
#include "util/coroutine.h"
#include "util/cutils.h"
#include "zom/object.h"

#include "trace/trace-nbd.h"

namespace
{

// A field read with its name in the message of a failure.
int nbd_read(ZIOChannel *ioc, void *buffer, size_t size, const char *desc, Error **errp)
{
    // A null desc leaves the channel's message as it is, for a caller that adds its own prefix, as
    // nbd_handle_reply_err does. The channel's own result is folded into 0 or -EIO.
    int ret = zio_channel_read_all(ioc, static_cast<char *>(buffer), size, errp) < 0 ? -EIO : 0;
    if (ret < 0 && desc) {
        error_prepend(errp, "Failed to read %s: ", desc);
    }
    return ret;
}

// The three fixed-width readers decode from a byte buffer and store through the pointer only after
// the full read, so a failed read leaves the caller's variable as it was.
int nbd_read16(ZIOChannel *ioc, uint16_t *value, const char *desc, Error **errp)
{
    uint8_t buf[2];
    if (nbd_read(ioc, buf, sizeof(buf), desc, errp) < 0) {
        return -EIO;
    }
    *value = nbd_get16(buf);
    return 0;
}

int nbd_read32(ZIOChannel *ioc, uint32_t *value, const char *desc, Error **errp)
{
    uint8_t buf[4];
    if (nbd_read(ioc, buf, sizeof(buf), desc, errp) < 0) {
        return -EIO;
    }
    *value = nbd_get32(buf);
    return 0;
}

int nbd_read64(ZIOChannel *ioc, uint64_t *value, const char *desc, Error **errp)
{
    uint8_t buf[8];
    if (nbd_read(ioc, buf, sizeof(buf), desc, errp) < 0) {
        return -EIO;
    }
    *value = nbd_get64(buf);
    return 0;
}

// Returns 0 or -EIO, never a byte count; the detail of a failure is left in errp.
int nbd_write(ZIOChannel *ioc, const void *buffer, size_t size, Error **errp)
{
    return zio_channel_write_all(ioc, static_cast<const char *>(buffer), size, errp) < 0 ? -EIO
                                                                                          : 0;
}

// Reads SIZE bytes: 1 when read, 0 when the stream ended before the first
// byte, -EIO otherwise.  In a coroutine a read that would block yields.
int nbd_read_eof(ZIOChannel *ioc, void *buffer, size_t size, Error **errp)
{
    char *p = static_cast<char *>(buffer);
    // Counts what has arrived so far. It also decides what a zero-length read means below: a
    // stream closed between messages, or one cut off inside a message.
    size_t done = 0;
    while (done < size) {
        ssize_t len = zio_channel_read(ioc, p + done, size - done, errp);
        // No data is ready yet, which is not an error. A coroutine yields so that its thread can
        // serve others; outside one the call has to block until the channel is readable. Both then
        // try the same read again.
        if (len == ZIO_CHANNEL_ERR_BLOCK) {
            if (zuvo_in_coroutine()) {
                zio_channel_yield(ioc, G_IO_IN);
            } else {
                zio_channel_wait(ioc, G_IO_IN);
            }
            continue;
        }
        if (len < 0) {
            return -EIO;
        }
        if (len == 0) {
            // With SIZE 4, a close after 0 bytes returns 0 and leaves errp unset, while a close
            // after 3 bytes is an error.
            if (done == 0) {
                return 0;
            }
            error_setg(errp, "Unexpected end-of-file before all bytes were read");
            return -EIO;
        }
        done += size_t(len);
    }
    return 1;
}

// The decoded form of a reply header. On the wire the fields are packed into 8 + 4 + 4 + 4 = 20
// bytes, so they are decoded one by one and not read straight into this struct, which the compiler
// may pad. Length counts the payload that follows, which is still in the stream.
struct NBDOptionReply {
    uint64_t magic;
    uint32_t option;
    uint32_t type;
    uint32_t length;
};

// LEN -1 stands for the length of the string DATA.
int nbd_send_option_request(ZIOChannel *ioc, uint32_t opt, int32_t len, const char *data,
                            Error **errp)
{
    // Only -1 asks for strlen, so data must then be a terminated string. A length of 0 sends the
    // header alone, and data may be null.
    if (len == -1) {
        len = int32_t(strlen(data));
    }
    trace_nbd_send_option_request(opt, nbd_opt_lookup(opt), uint32_t(len));
    // Magic at 0, option at 8, payload length at 12. The terminator of a string payload is not
    // counted and so not sent.
    uint8_t header[NBD_OPTION_SIZE];
    nbd_put64(header, NBD_OPTS_MAGIC);
    nbd_put32(header + 8, opt);
    nbd_put32(header + 12, uint32_t(len));
    if (nbd_write(ioc, header, sizeof(header), errp) < 0) {
        error_prepend(errp, "Failed to send option request header: ");
        return -1;
    }
    if (len && nbd_write(ioc, data, size_t(len), errp) < 0) {
        error_prepend(errp, "Failed to send option request data: ");
        return -1;
    }
    return 0;
}

// The courtesy sent before giving up; its outcome does not matter.
void nbd_send_opt_abort(ZIOChannel *ioc)
{
    nbd_send_option_request(ioc, NBD_OPT_ABORT, 0, nullptr, nullptr);
}

// Reads one reply header and checks that it answers OPT. Any payload stays unread: the caller must
// consume exactly reply->length bytes before the next reply is read, or the next header would be
// taken from the middle of this payload. A failure has already sent the abort.
int nbd_receive_option_reply(ZIOChannel *ioc, uint32_t opt, NBDOptionReply *reply, Error **errp)
{
    uint8_t buf[NBD_OPTION_REPLY_SIZE];
    if (nbd_read(ioc, buf, sizeof(buf), "option reply", errp) < 0) {
        nbd_send_opt_abort(ioc);
        return -1;
    }
    reply->magic = nbd_get64(buf);
    reply->option = nbd_get32(buf + 8);
    reply->type = nbd_get32(buf + 12);
    reply->length = nbd_get32(buf + 16);
    trace_nbd_receive_option_reply(reply->option, nbd_opt_lookup(reply->option), reply->type,
                                   nbd_rep_lookup(reply->type), reply->length);
    if (reply->magic != NBD_REP_MAGIC) {
        error_setg(errp, "Unexpected option reply magic");
        nbd_send_opt_abort(ioc);
        return -1;
    }
    // Options are sent one at a time and their replies read before the next, so a reply to another
    // option means the two sides are out of step.
    if (reply->option != opt) {
        error_setg(errp, "Unexpected option type %u (%s), expected %u (%s)", reply->option,
                   nbd_opt_lookup(reply->option), opt, nbd_opt_lookup(opt));
        nbd_send_opt_abort(ioc);
        return -1;
    }
    return 0;
}

// 1: not an error reply; 0: an error to fall back from; -1: failure.
int nbd_handle_reply_err(ZIOChannel *ioc, NBDOptionReply *reply, bool strict, Error **errp)
{
    // The top bit of the type marks an error reply. For the other types nothing is consumed here
    // and the caller handles the payload.
    if (!(reply->type & (1u << 31))) {
        return 1;
    }
    g_autofree char *msg = nullptr;
    if (reply->length) {
        // The bound comes before the allocation: a length of 0xffffffff plus 1 for the terminator
        // would wrap to 0 in 32 bits, and the read would then run past the buffer.
        if (reply->length > NBD_MAX_BUFFER_SIZE) {
            error_setg(errp, "server error %u (%s) message is too long", reply->type,
                       nbd_rep_lookup(reply->type));
            nbd_send_opt_abort(ioc);
            return -1;
        }
        // The message is read even if the error ends up ignored, because its bytes stand in the
        // stream before the next reply.
        msg = static_cast<char *>(g_malloc(reply->length + 1));
        if (nbd_read(ioc, msg, reply->length, nullptr, errp) < 0) {
            error_prepend(errp, "Failed to read option error %u (%s) message: ", reply->type,
                          nbd_rep_lookup(reply->type));
            nbd_send_opt_abort(ioc);
            return -1;
        }
        // The server's text carries no terminator, and the trace and the hint below print it as a
        // C string.
        msg[reply->length] = '\0';
        trace_nbd_server_error_msg(reply->type, nbd_rep_lookup(reply->type), msg);
    }
    // An unsupported option is a fallback in either mode. Without strict each error reply is: a
    // policy refusal returns 0 when strict is false and -1 when it is true. Returning 0 leaves
    // errp unset, so a caller that cannot go on must set its own error.
    if (reply->type == NBD_REP_ERR_UNSUP || !strict) {
        trace_nbd_reply_err_ignored(reply->option, nbd_opt_lookup(reply->option), reply->type,
                                    nbd_rep_lookup(reply->type));
        return 0;
    }
    uint32_t opt = reply->option;
    const char *name = nbd_opt_lookup(opt);
    switch (reply->type) {
    case NBD_REP_ERR_POLICY:
        error_setg(errp, "Denied by server for option %u (%s)", opt, name);
        break;
    case NBD_REP_ERR_INVALID:
        error_setg(errp, "Invalid parameters for option %u (%s)", opt, name);
        break;
    case NBD_REP_ERR_PLATFORM:
        error_setg(errp, "Server lacks support for option %u (%s)", opt, name);
        break;
    case NBD_REP_ERR_TLS_REQD:
        error_setg(errp, "TLS negotiation required before option %u (%s)", opt, name);
        error_append_hint(errp, "Did you forget a valid tls-creds?\n");
        break;
    case NBD_REP_ERR_UNKNOWN:
        error_setg(errp, "Requested export not available");
        break;
    case NBD_REP_ERR_SHUTDOWN:
        error_setg(errp, "Server shutting down before option %u (%s)", opt, name);
        break;
    case NBD_REP_ERR_BLOCK_SIZE_REQD:
        error_setg(errp, "Server requires INFO_BLOCK_SIZE for option %u (%s)", opt, name);
        break;
    default:
        error_setg(errp, "Unknown error code when asking for option %u (%s)", opt, name);
        break;
    }
    // The server's wording goes into the hint, apart from the client's own message.
    if (msg) {
        error_append_hint(errp, "server reported: %s\n", msg);
    }
    nbd_send_opt_abort(ioc);
    return -1;
}

// For options that have no payload and expect a bare ACK: 1 when acknowledged, 0 when the caller
// may fall back, -1 on failure with errp set. STRICT is passed on and decides which error replies
// count as 0.
int nbd_request_simple_option(ZIOChannel *ioc, uint32_t opt, bool strict, Error **errp)
{
    if (nbd_send_option_request(ioc, opt, 0, nullptr, errp) < 0) {
        return -1;
    }
    NBDOptionReply reply;
    if (nbd_receive_option_reply(ioc, opt, &reply, errp) < 0) {
        return -1;
    }
    int ret = nbd_handle_reply_err(ioc, &reply, strict, errp);
    if (ret <= 0) {
        return ret;
    }
    if (reply.type != NBD_REP_ACK) {
        error_setg(errp, "Server answered option %d (%s) with unexpected reply %u (%s)", opt,
                   nbd_opt_lookup(opt), reply.type, nbd_rep_lookup(reply.type));
        nbd_send_opt_abort(ioc);
        return -1;
    }
    // An ACK with a payload would leave bytes in the stream that the next reply header would be
    // read from, so it ends the negotiation.
    if (reply.length != 0) {
        error_setg(errp, "Option %d ('%s') response length is %u (it should be zero)", opt,
                   nbd_opt_lookup(opt), reply.length);
        nbd_send_opt_abort(ioc);
        return -1;
    }
    return 1;
}

// ---- TLS ----

struct NBDTLSClientHandshakeData {
    // Shared by the waiting call and the completion callback. It lives on the waiter's stack,
    // which is sound because the waiter does not return before complete is set. Loop is null until
    // the waiter has to wait.
    bool complete = false;
    Error *error = nullptr;
    GMainLoop *loop = nullptr;
};

void nbd_client_tls_handshake(ZIOTask *task, void *opaque)
{
    auto *data = static_cast<NBDTLSClientHandshakeData *>(opaque);
    // Takes the task's error, if there is one, into data, since the callback has no errp of the
    // caller's to write to.
    zio_task_propagate_error(task, &data->error);
    data->complete = true;
    // The callback may run before the waiter has made a loop; then there is nothing to quit, and
    // the waiter sees complete and skips the loop.
    if (data->loop) {
        g_main_loop_quit(data->loop);
    }
}

// The handshake's watches live in a context of this call's own: the
// default context belongs to the main loop, and running it from the
// connection thread would race that loop.
ZIOChannel *nbd_receive_starttls(ZIOChannel *ioc, ZCryptoTLSCreds *tlscreds, const char *hostname,
                                 Error **errp)
{
    // Strict, so 0 can only mean that the option is unsupported. TLS was asked for, so there is no
    // falling back to plain text: both 0 and -1 end in a null return.
    int ret = nbd_request_simple_option(ioc, NBD_OPT_STARTTLS, true, errp);
    if (ret <= 0) {
        if (ret == 0) {
            // A return of 0 has set no error and sent no abort, unlike -1, so both are done here.
            error_setg(errp, "Server don't support STARTTLS option");
            nbd_send_opt_abort(ioc);
        }
        return nullptr;
    }
    trace_nbd_receive_starttls_new_client();
    ZIOChannelTLS *tioc = zio_channel_tls_new_client(ioc, tlscreds, hostname, errp);
    if (!tioc) {
        return nullptr;
    }
    zio_channel_set_name(ZIO_CHANNEL(tioc), "nbd-client-tls");
    trace_nbd_receive_starttls_tls_handshake();
    NBDTLSClientHandshakeData data;
    GMainContext *context = g_main_context_new();
    // The context passed here must be the one the loop below runs, or the handshake's events would
    // not be dispatched and the wait would not end.
    zio_channel_tls_handshake(tioc, nbd_client_tls_handshake, &data, nullptr, context);
    // A handshake that finished inside the call above has already run the callback. A loop started
    // then would have no one left to quit it.
    if (!data.complete) {
        data.loop = g_main_loop_new(context, FALSE);
        g_main_loop_run(data.loop);
        assert(data.complete);
        g_main_loop_unref(data.loop);
    }
    g_main_context_unref(context);
    if (data.error) {
        // The error moves to the caller, and the TLS channel made here is released, so a null
        // return leaves nothing behind for the caller to free.
        error_propagate(errp, data.error);
        object_unref(OBJECT(tioc));
        return nullptr;
    }
    return ZIO_CHANNEL(tioc);
}

// ---- Greeting ----

// The negotiated mode or -EINVAL.
int nbd_start_negotiate(ZIOChannel *ioc, ZCryptoTLSCreds *tlscreds, const char *hostname,
                        ZIOChannel **outioc, NBDMode max_mode, bool *zeroes, Error **errp)
{
    // Reads the greeting, answers with the client flags, upgrades to TLS if credentials are given,
    // then settles the reply mode. After an upgrade *outioc holds the TLS channel, which the
    // caller must use from then on and release, even if a later step here fails.
    trace_nbd_start_negotiate(tlscreds, hostname ? hostname : "<null>");
    if (zeroes) {
        *zeroes = true;
    }
    if (outioc) {
        *outioc = nullptr;
    }
    // Checked before any byte is read: without outioc the upgraded channel could not be handed
    // back, and the plain one would be useless after the upgrade.
    if (tlscreds && !outioc) {
        error_setg(errp, "Output I/O channel required for TLS");
        return -EINVAL;
    }
    uint64_t magic;
    if (nbd_read64(ioc, &magic, "initial magic", errp) < 0) {
        return -EINVAL;
    }
    trace_nbd_receive_negotiate_magic(magic);
    if (magic != NBD_INIT_MAGIC) {
        error_setg(errp, "Bad initial magic received: 0x%" PRIx64, magic);
        return -EINVAL;
    }
    // The first magic is common to both kinds of server; this second one tells new style from old.
    if (nbd_read64(ioc, &magic, "server magic", errp) < 0) {
        return -EINVAL;
    }
    trace_nbd_receive_negotiate_magic(magic);
    if (magic == NBD_OPTS_MAGIC) {
        uint16_t global_flags;
        if (nbd_read16(ioc, &global_flags, "server flags", errp) < 0) {
            return -EINVAL;
        }
        trace_nbd_receive_negotiate_server_flags(global_flags);
        // Only features that the server has offered are echoed back, so the answer depends on
        // flags that must be read first.
        uint32_t clientflags = 0;
        bool fixed = global_flags & NBD_FLAG_FIXED_NEWSTYLE;
        if (fixed) {
            clientflags |= NBD_FLAG_C_FIXED_NEWSTYLE;
        }
        if (global_flags & NBD_FLAG_NO_ZEROES) {
            if (zeroes) {
                *zeroes = false;
            }
            // Tells the server to leave out the reserved block. It must agree with *zeroes, or the
            // client would wait for bytes that do not come, or read padding as data.
            clientflags |= NBD_FLAG_C_NO_ZEROES;
        }
        uint8_t buf[4];
        nbd_put32(buf, clientflags);
        if (nbd_write(ioc, buf, sizeof(buf), errp) < 0) {
            error_prepend(errp, "Failed to send clientflags field: ");
            return -EINVAL;
        }
        if (tlscreds) {
            // STARTTLS needs option replies, and those are only defined for a fixed newstyle
            // server.
            if (!fixed) {
                error_setg(errp, "Server does not support STARTTLS");
                return -EINVAL;
            }
            *outioc = nbd_receive_starttls(ioc, tlscreds, hostname, errp);
            // The null left by a failed upgrade is the only sign of it; errp is already set.
            if (!*outioc) {
                return -EINVAL;
            }
            // The options below travel over TLS; writing them to the old channel would put plain
            // bytes into the middle of the encrypted stream.
            ioc = *outioc;
        } else if (!fixed) {
            // A server without fixed newstyle cannot refuse an unknown option in a defined way, so
            // none is tried and only EXPORT_NAME remains.
            return NBD_MODE_EXPORT_NAME;
        }
        int result = NBD_MODE_SIMPLE;
        bool extended = false;
        // The comparisons rely on the order of NBDMode: extended ranks above structured, and
        // structured above simple. A max_mode of NBD_MODE_STRUCTURED skips this request and goes
        // straight to the next.
        if (max_mode >= NBD_MODE_EXTENDED) {
            // Not strict: any error reply only means a step down to structured replies, and errp
            // stays unset.
            int ret = nbd_request_simple_option(ioc, NBD_OPT_EXTENDED_HEADERS, false, errp);
            if (ret < 0) {
                return -EINVAL;
            }
            if (ret > 0) {
                result = NBD_MODE_EXTENDED;
                extended = true;
            }
        }
        // Asked only when extended headers were not agreed, since those already bring chunked
        // replies with them.
        if (!extended && max_mode >= NBD_MODE_STRUCTURED) {
            int ret = nbd_request_simple_option(ioc, NBD_OPT_STRUCTURED_REPLY, false, errp);
            if (ret < 0) {
                return -EINVAL;
            }
            result = ret > 0 ? NBD_MODE_STRUCTURED : NBD_MODE_SIMPLE;
        }
        return result;
    }
    // An old-style server has no option phase, hence no way to start TLS. With credentials the
    // connection fails here rather than go on unencrypted.
    if (magic == NBD_CLIENT_MAGIC) {
        if (tlscreds) {
            error_setg(errp, "Server does not support STARTTLS");
            return -EINVAL;
        }
        return NBD_MODE_OLDSTYLE;
    }
    error_setg(errp, "Bad server magic received: 0x%" PRIx64, magic);
    return -EINVAL;
}

// ---- Metadata contexts ----

int nbd_send_meta_query(ZIOChannel *ioc, uint32_t opt, const char *export_name, const char *query,
                        Error **errp)
{
    uint32_t export_len = uint32_t(strlen(export_name));
    uint32_t query_len = query ? uint32_t(strlen(query)) : 0;
    // Only the listing option may go without a query, which then asks for all contexts.
    assert(query || opt == NBD_OPT_LIST_META_CONTEXT);
    // Name length, name, query count, then the one query with its own length. For the export
    // "disk" and a query of 15 characters that is 4 + 4 + 4 + 4 + 15 = 31 bytes; without a query
    // it is 12.
    size_t len = 4 + export_len + 4 + (query ? 4 + query_len : 0);
    g_autofree uint8_t *data = static_cast<uint8_t *>(g_malloc(len));
    uint8_t *p = data;
    nbd_put32(p, export_len);
    memcpy(p + 4, export_name, export_len);
    p += 4 + export_len;
    // The count is sent even when it is 0, as the server expects the field either way.
    nbd_put32(p, query ? 1 : 0);
    p += 4;
    if (query) {
        nbd_put32(p, query_len);
        memcpy(p + 4, query, query_len);
    }
    trace_nbd_opt_meta_request(nbd_opt_lookup(opt), query ? query : "(all)", export_name);
    return nbd_send_option_request(ioc, opt, int32_t(len), reinterpret_cast<char *>(data), errp);
}

// 1 with a context, 0 at the end of the list (or on an error reply), -1.
int nbd_receive_one_meta_context(ZIOChannel *ioc, uint32_t opt, char **name, uint32_t *id,
                                 Error **errp)
{
    NBDOptionReply reply;
    if (nbd_receive_option_reply(ioc, opt, &reply, errp) < 0) {
        return -1;
    }
    // Not strict, so a server that refuses the option looks the same as one with no contexts, and
    // the caller carries on without them.
    int ret = nbd_handle_reply_err(ioc, &reply, false, errp);
    if (ret <= 0) {
        return ret;
    }
    if (reply.type == NBD_REP_ACK) {
        if (reply.length != 0) {
            error_setg(errp, "Unexpected length to ACK response");
            nbd_send_opt_abort(ioc);
            return -1;
        }
        return 0;
    }
    if (reply.type != NBD_REP_META_CONTEXT) {
        error_setg(errp, "Unexpected reply type %u (%s), expected %u (%s)", reply.type,
                   nbd_rep_lookup(reply.type), NBD_REP_META_CONTEXT,
                   nbd_rep_lookup(NBD_REP_META_CONTEXT));
        nbd_send_opt_abort(ioc);
        return -1;
    }
    // The payload is a 4-byte id and a name of at least one byte. The lower bound also keeps the
    // subtraction below from wrapping: a length of 3 less 4 would come out near 4 GiB.
    if (reply.length <= sizeof(uint32_t) || reply.length > NBD_MAX_BUFFER_SIZE) {
        error_setg(errp, "Failed to negotiate meta context, server answered with unexpected "
                         "length %u",
                   reply.length);
        nbd_send_opt_abort(ioc);
        return -1;
    }
    uint32_t local_id;
    if (nbd_read32(ioc, &local_id, "context id", errp) < 0) {
        nbd_send_opt_abort(ioc);
        return -1;
    }
    uint32_t len = reply.length - 4;
    char *local_name = static_cast<char *>(g_malloc(len + 1));
    if (nbd_read(ioc, local_name, len, "context name", errp) < 0) {
        g_free(local_name);
        nbd_send_opt_abort(ioc);
        return -1;
    }
    local_name[len] = '\0';
    trace_nbd_opt_meta_reply(nbd_opt_lookup(opt), local_name, local_id);
    // With a non-null name the string passes to the caller, who must g_free it. Otherwise it is
    // dropped here, though its bytes had to be read anyway.
    if (name) {
        *name = local_name;
    } else {
        g_free(local_name);
    }
    if (id) {
        *id = local_id;
    }
    return 1;
}

// Asks for a single context and accepts one answer at most. Returns 1 when it is agreed, 0 when
// the server does not offer it, and -1 on failure. Only a return of 1 sets base_allocation and
// context_id in info.
int nbd_negotiate_simple_meta_context(ZIOChannel *ioc, NBDExportInfo *info, Error **errp)
{
    // A caller's x_dirty_bitmap takes the place of the standard context. The result is still
    // reported through base_allocation, so that flag means "the requested context was agreed".
    const char *context = info->x_dirty_bitmap ? info->x_dirty_bitmap : NBD_CONTEXT_BASE_ALLOCATION;
    if (nbd_send_meta_query(ioc, NBD_OPT_SET_META_CONTEXT, info->name, context, errp) < 0) {
        return -1;
    }
    g_autofree char *name = nullptr;
    uint32_t id = 0;
    int ret = nbd_receive_one_meta_context(ioc, NBD_OPT_SET_META_CONTEXT, &name, &id, errp);
    if (ret <= 0) {
        return ret;
    }
    // The id is only of use if it belongs to the context that was asked for; otherwise later block
    // status would be read with the wrong meaning.
    if (strcmp(context, name)) {
        error_setg(errp, "Failed to negotiate meta context '%s', server answered with different "
                         "context '%s'",
                   context, name);
        nbd_send_opt_abort(ioc);
        return -1;
    }
    // The first reply carried the context; this one should end the list. It must be read here, or
    // the reply to the next option would be mistaken for it.
    ret = nbd_receive_one_meta_context(ioc, NBD_OPT_SET_META_CONTEXT, nullptr, nullptr, errp);
    if (ret < 0) {
        return -1;
    }
    if (ret > 0) {
        error_setg(errp, "Server answered with more than one context");
        nbd_send_opt_abort(ioc);
        return -1;
    }
    info->base_allocation = true;
    info->context_id = id;
    return 1;
}

// ---- INFO and GO ----

constexpr bool is_power_of_2(uint32_t v)
{
    // Clearing the lowest set bit leaves zero only for a power of two: 4096 & 4095 is 0, while 12
    // & 11 is 8. Zero is refused by the first test.
    return v && !(v & (v - 1));
}

// Asks for the details of info->name and reads replies until the ACK. Returns 1 with info filled,
// 0 if the server does not know the option, -1 on failure. After a successful GO the handshake is
// over and requests may follow; INFO leaves the option phase open for further options.
int nbd_opt_info_or_go(ZIOChannel *ioc, uint32_t opt, NBDExportInfo *info, Error **errp)
{
    assert(opt == NBD_OPT_GO || opt == NBD_OPT_INFO);
    // Cleared so that a nonzero value at the ACK shows that NBD_INFO_EXPORT has arrived.
    info->flags = 0;
    trace_nbd_opt_info_go_start(nbd_opt_lookup(opt), info->name);
    uint32_t namelen = uint32_t(strlen(info->name));
    assert(namelen <= NBD_MAX_STRING_SIZE);
    // For the name "disk" with sizes requested: 4 + 4 + 2 + 2 = 12 bytes, the request count at
    // offset 8 and the one info type at offset 10.
    size_t len = 4 + namelen + 2 + (info->request_sizes ? 2 : 0);
    g_autofree uint8_t *data = static_cast<uint8_t *>(g_malloc(len));
    nbd_put32(data, namelen);
    memcpy(data + 4, info->name, namelen);
    nbd_put16(data + 4 + namelen, info->request_sizes ? 1 : 0);
    if (info->request_sizes) {
        nbd_put16(data + 6 + namelen, NBD_INFO_BLOCK_SIZE);
    }
    if (nbd_send_option_request(ioc, opt, int32_t(len), reinterpret_cast<char *>(data), errp) <
        0) {
        return -1;
    }
    for (;;) {
        NBDOptionReply reply;
        if (nbd_receive_option_reply(ioc, opt, &reply, errp) < 0) {
            return -1;
        }
        // Strict: a missing export or a policy refusal is final. Only an unsupported option
        // returns 0 and lets the caller try the older way.
        int ret = nbd_handle_reply_err(ioc, &reply, true, errp);
        if (ret <= 0) {
            return ret;
        }
        uint32_t rlen = reply.length;
        if (reply.type == NBD_REP_ACK) {
            if (rlen) {
                error_setg(errp, "server sent invalid NBD_REP_ACK");
                nbd_send_opt_abort(ioc);
                return -1;
            }
            if (!info->flags) {
                error_setg(errp, "broken server omitted NBD_INFO_EXPORT");
                nbd_send_opt_abort(ioc);
                return -1;
            }
            trace_nbd_opt_info_go_success(nbd_opt_lookup(opt));
            return 1;
        }
        if (reply.type != NBD_REP_INFO) {
            error_setg(errp, "unexpected reply type %u (%s), expected %u (%s)", reply.type,
                       nbd_rep_lookup(reply.type), NBD_REP_INFO, nbd_rep_lookup(NBD_REP_INFO));
            nbd_send_opt_abort(ioc);
            return -1;
        }
        // Each info payload starts with a 2-byte type. This check also keeps the subtraction of
        // those 2 bytes from wrapping.
        if (rlen < sizeof(uint16_t)) {
            error_setg(errp, "NBD_REP_INFO length %u is too short", rlen);
            nbd_send_opt_abort(ioc);
            return -1;
        }
        uint16_t type;
        if (nbd_read16(ioc, &type, "info type", errp) < 0) {
            nbd_send_opt_abort(ioc);
            return -1;
        }
        rlen -= 2;
        switch (type) {
        case NBD_INFO_EXPORT:
            // The payload has a fixed layout of an 8-byte size and 2-byte flags; with the type
            // already taken off, a full reply of 12 bytes leaves 10.
            if (rlen != 8 + 2) {
                error_setg(errp, "remaining export info len %u is unexpected size", rlen);
                nbd_send_opt_abort(ioc);
                return -1;
            }
            if (nbd_read64(ioc, &info->size, "info size", errp) < 0 ||
                nbd_read16(ioc, &info->flags, "info flags", errp) < 0) {
                nbd_send_opt_abort(ioc);
                return -1;
            }
            // A min_block of 0 skips the test and so avoids a division by zero. With 4096, a size
            // of 1048576 passes, while 1000000 leaves 576 and is refused.
            if (info->min_block && info->size % info->min_block) {
                error_setg(errp, "export size %" PRIu64 " is not multiple of minimum block size %u",
                           info->size, info->min_block);
                nbd_send_opt_abort(ioc);
                return -1;
            }
            trace_nbd_receive_negotiate_size_flags(info->size, info->flags);
            break;
        case NBD_INFO_BLOCK_SIZE:
            if (rlen != 3 * 4) {
                error_setg(errp, "remaining export info len %u is unexpected size", rlen);
                nbd_send_opt_abort(ioc);
                return -1;
            }
            if (nbd_read32(ioc, &info->min_block, "info minimum block size", errp) < 0) {
                nbd_send_opt_abort(ioc);
                return -1;
            }
            // Refuses zero too, so min_block is usable as a divisor and an alignment after this.
            if (!is_power_of_2(info->min_block)) {
                error_setg(errp, "server minimum block size %u is not a power of two",
                           info->min_block);
                nbd_send_opt_abort(ioc);
                return -1;
            }
            if (nbd_read32(ioc, &info->opt_block, "info preferred block size", errp) < 0) {
                nbd_send_opt_abort(ioc);
                return -1;
            }
            // The preferred size must be a power of two no smaller than the minimum; as both are
            // powers of two, it is then a multiple of the minimum.
            if (!is_power_of_2(info->opt_block) || info->opt_block < info->min_block) {
                error_setg(errp, "server preferred block size %u is not valid", info->opt_block);
                nbd_send_opt_abort(ioc);
                return -1;
            }
            if (nbd_read32(ioc, &info->max_block, "info maximum block size", errp) < 0) {
                nbd_send_opt_abort(ioc);
                return -1;
            }
            if (info->max_block < info->min_block) {
                error_setg(errp, "server maximum block size %u is not valid", info->max_block);
                nbd_send_opt_abort(ioc);
                return -1;
            }
            trace_nbd_opt_info_block_size(info->min_block, info->opt_block, info->max_block);
            break;
        default:
            trace_nbd_opt_info_unknown(type, nbd_info_lookup(type));
            // Info of an unknown type is allowed and skipped, but its payload has to be taken off
            // the stream to reach the next reply header.
            if (nbd_drop(ioc, rlen, errp) < 0) {
                error_prepend(errp, "Failed to read info payload: ");
                nbd_send_opt_abort(ioc);
                return -1;
            }
            break;
        }
    }
}

// ---- LIST ----

// 1 with an entry, 0 at the end, -1 on failure.
int nbd_receive_list(ZIOChannel *ioc, char **name, char **description, Error **errp)
{
    NBDOptionReply reply;
    if (nbd_receive_option_reply(ioc, NBD_OPT_LIST, &reply, errp) < 0) {
        return -1;
    }
    // Strict, so 0 stands for an unsupported LIST as well as for the final ACK. errp is unset in
    // both cases.
    int error = nbd_handle_reply_err(ioc, &reply, true, errp);
    if (error <= 0) {
        return error;
    }
    uint32_t len = reply.length;
    if (reply.type == NBD_REP_ACK) {
        if (len != 0) {
            error_setg(errp, "length too long for option end");
            nbd_send_opt_abort(ioc);
            return -1;
        }
        return 0;
    }
    if (reply.type != NBD_REP_SERVER) {
        error_setg(errp, "Unexpected reply type %u (%s), expected %u (%s)", reply.type,
                   nbd_rep_lookup(reply.type), NBD_REP_SERVER, nbd_rep_lookup(NBD_REP_SERVER));
        nbd_send_opt_abort(ioc);
        return -1;
    }
    if (len < sizeof(uint32_t) || len > NBD_MAX_BUFFER_SIZE) {
        error_setg(errp, "incorrect option length %u", len);
        nbd_send_opt_abort(ioc);
        return -1;
    }
    uint32_t namelen;
    if (nbd_read32(ioc, &namelen, "option name length", errp) < 0) {
        nbd_send_opt_abort(ioc);
        return -1;
    }
    len -= 4;
    // The name must fit in what is left of this reply. That keeps len from wrapping when namelen
    // is taken from it below.
    if (namelen > len || namelen > NBD_MAX_STRING_SIZE) {
        error_setg(errp, "incorrect name length in server's list response");
        nbd_send_opt_abort(ioc);
        return -1;
    }
    g_autofree char *local_name = static_cast<char *>(g_malloc(namelen + 1));
    if (nbd_read(ioc, local_name, namelen, "export name", errp) < 0) {
        nbd_send_opt_abort(ioc);
        return -1;
    }
    local_name[namelen] = '\0';
    // What remains is the description, which has no length field of its own. A reply of 20 bytes
    // with a 4-byte name leaves 20 - 4 - 4 = 12 for it.
    len -= namelen;
    if (len > NBD_MAX_STRING_SIZE) {
        error_setg(errp, "incorrect description length in server's list response");
        nbd_send_opt_abort(ioc);
        return -1;
    }
    // Read even when the caller passes a null description, to keep the stream in step; the buffer
    // is then freed on return. A length of 0 gives an empty string, not null.
    g_autofree char *local_desc = static_cast<char *>(g_malloc(len + 1));
    if (nbd_read(ioc, local_desc, len, "export description", errp) < 0) {
        nbd_send_opt_abort(ioc);
        return -1;
    }
    local_desc[len] = '\0';
    trace_nbd_receive_list(local_name, local_desc);
    *name = static_cast<char *>(g_steal_pointer(&local_name));
    // Name must be non-null, while description is optional. Each string handed over belongs to the
    // caller.
    if (description) {
        *description = static_cast<char *>(g_steal_pointer(&local_desc));
    }
    return 1;
}

// The export named WANTED is in the server's list, or the list is empty
// (which cannot be told from a server without LIST).
int nbd_receive_query_exports(ZIOChannel *ioc, const char *wanted, Error **errp)
{
    trace_nbd_receive_query_exports_start(wanted);
    if (nbd_send_option_request(ioc, NBD_OPT_LIST, 0, nullptr, errp) < 0) {
        return -1;
    }
    bool list_empty = true;
    bool found_export = false;
    for (;;) {
        char *name = nullptr;
        int ret = nbd_receive_list(ioc, &name, nullptr, errp);
        if (ret < 0) {
            return -1;
        }
        if (ret == 0) {
            if (list_empty) {
                // An empty list, or a refused one: try the name anyway.
                return 0;
            }
            break;
        }
        list_empty = false;
        // The loop goes on after a match, because the rest of the list is already on its way and
        // must be read before another option can be sent.
        if (!strcmp(name, wanted)) {
            found_export = true;
        }
        g_free(name);
    }
    if (!found_export) {
        error_setg(errp, "No export with name '%s' available", wanted);
        nbd_send_opt_abort(ioc);
        return -1;
    }
    trace_nbd_receive_query_exports_success(wanted);
    return 0;
}

// The old-style greeting ends with the size and 32-bit flags sent unasked. The reserved block that
// follows is left in the stream for the caller to drop.
int nbd_negotiate_finish_oldstyle(ZIOChannel *ioc, NBDExportInfo *info, Error **errp)
{
    uint32_t oldflags;
    if (nbd_read64(ioc, &info->size, "export length", errp) < 0 ||
        nbd_read32(ioc, &oldflags, "export flags", errp) < 0) {
        return -EINVAL;
    }
    // Only the low 16 bits fit info->flags. A value of 0x00010003 is refused here instead of being
    // silently cut to 0x0003.
    if (oldflags & ~0xffffu) {
        error_setg(errp, "Unexpected export flags %0x" PRIx32, oldflags);
        return -EINVAL;
    }
    info->flags = uint16_t(oldflags);
    return 0;
}

} // namespace

// Runs the whole handshake for one export. On entry info->mode is the highest mode wanted and
// base_allocation a wish; on success they hold what was agreed. Returns 0 or -EINVAL. With TLS the
// caller must go on with *outioc, and must release it after a failure too if it is set.
int nbd_receive_negotiate(ZIOChannel *ioc, ZCryptoTLSCreds *tlscreds, const char *hostname,
                          ZIOChannel **outioc, NBDExportInfo *info, Error **errp)
{
    assert(info->name && strlen(info->name) <= NBD_MAX_STRING_SIZE);
    trace_nbd_receive_negotiate_name(info->name);
    // Saved because the field changes from request to result: it is cleared below and set again
    // only by nbd_negotiate_simple_meta_context.
    bool base_allocation = info->base_allocation;
    bool zeroes;
    int result = nbd_start_negotiate(ioc, tlscreds, hostname, outioc, info->mode, &zeroes, errp);
    if (result < 0) {
        return -EINVAL;
    }
    info->mode = NBDMode(result);
    info->base_allocation = false;
    if (tlscreds && *outioc) {
        ioc = *outioc;
    }
    switch (info->mode) {
    case NBD_MODE_EXTENDED:
    case NBD_MODE_STRUCTURED:
        // The context has to be agreed before GO, since GO ends the option phase. A return of 0 is
        // fine: the connection goes on without the context.
        if (base_allocation && nbd_negotiate_simple_meta_context(ioc, info, errp) < 0) {
            return -EINVAL;
        }
        [[fallthrough]];
    case NBD_MODE_SIMPLE: {
        int ret = nbd_opt_info_or_go(ioc, NBD_OPT_GO, info, errp);
        if (ret < 0) {
            return -EINVAL;
        }
        if (ret > 0) {
            // GO replies already carried the size and flags, and no reserved block follows them,
            // so the reads and the drop further down are skipped.
            return 0;
        }
        // GO is not known to this server: check the name by listing, then
        // ask for it the old way.
        if (nbd_receive_query_exports(ioc, info->name, errp) < 0) {
            return -EINVAL;
        }
    }
        // Reached only if GO is unsupported and the listing did not rule out the name. info->mode
        // keeps its value, so the reply mode agreed earlier still holds.
        [[fallthrough]];
    case NBD_MODE_EXPORT_NAME:
        // EXPORT_NAME gets no option reply: the server sends the size and flags directly, or
        // closes the connection if it refuses the name. That is why the name is checked by listing
        // first.
        if (nbd_send_option_request(ioc, NBD_OPT_EXPORT_NAME, -1, info->name, errp) < 0) {
            return -EINVAL;
        }
        if (nbd_read64(ioc, &info->size, "export length", errp) < 0 ||
            nbd_read16(ioc, &info->flags, "export flags", errp) < 0) {
            return -EINVAL;
        }
        break;
    case NBD_MODE_OLDSTYLE:
        // Old style has no way to send a name, so only the default export, with the empty name,
        // can be meant.
        if (*info->name) {
            error_setg(errp, "Server does not support non-empty export names");
            return -EINVAL;
        }
        if (nbd_negotiate_finish_oldstyle(ioc, info, errp) < 0) {
            return -EINVAL;
        }
        break;
    default:
        g_assert_not_reached();
    }
    trace_nbd_receive_negotiate_size_flags(info->size, info->flags);
    // Padding follows the flags unless its omission was agreed. Left unread, it would be taken for
    // the first reply header.
    if (zeroes && nbd_drop(ioc, NBD_RESERVED_BLOCK, errp) < 0) {
        error_prepend(errp, "Failed to read reserved block: ");
        return -EINVAL;
    }
    return 0;
}

// Frees an array from nbd_receive_export_list with all its strings. A null info is accepted. Count
// must be the number returned with the array.
void nbd_free_export_list(NBDExportInfo *info, int count)
{
    if (!info) {
        return;
    }
    for (int i = 0; i < count; i++) {
        g_free(info[i].name);
        g_free(info[i].description);
        for (int j = 0; j < info[i].n_contexts; j++) {
            g_free(info[i].contexts[j]);
        }
        g_free(info[i].contexts);
    }
    g_free(info);
}

namespace
{

// Appends every context the server lists for the entry's export under
// QUERY (null: all); -1 on failure.
int nbd_list_meta_contexts(ZIOChannel *ioc, NBDExportInfo *info, const char *query, Error **errp)
{
    if (nbd_send_meta_query(ioc, NBD_OPT_LIST_META_CONTEXT, info->name, query, errp) < 0) {
        return -1;
    }
    for (;;) {
        char *context = nullptr;
        // Both the end of the list and a refused option return 0, so a server without contexts
        // just adds none.
        int ret = nbd_receive_one_meta_context(ioc, NBD_OPT_LIST_META_CONTEXT, &context, nullptr,
                                               errp);
        if (ret <= 0) {
            return ret;
        }
        // The array grows by one and the count goes up together with the store, so after a failure
        // halfway n_contexts still covers exactly the strings to be freed.
        info->contexts = g_renew(char *, info->contexts, info->n_contexts + 1);
        info->contexts[info->n_contexts++] = context;
    }
}

} // namespace

// Lists the server's exports with their details. Returns the count and gives the array to the
// caller, to be freed with nbd_free_export_list, or returns -1 with *info null. An empty list
// returns 0 and also a null *info. The channel is shut down and closed in every case, so it cannot
// be used afterwards.
int nbd_receive_export_list(ZIOChannel *ioc, ZCryptoTLSCreds *tlscreds, const char *hostname,
                            NBDExportInfo **info, Error **errp)
{
    ZIOChannel *sioc = nullptr;
    NBDExportInfo *array = nullptr;
    int count = 0;
    int result = -1;
    *info = nullptr;
    // No zeroes pointer is needed: EXPORT_NAME is not sent on this path, and the old-style branch
    // drops the reserved block itself.
    int mode =
        nbd_start_negotiate(ioc, tlscreds, hostname, &sioc, NBD_MODE_EXTENDED, nullptr, errp);
    if (tlscreds && sioc) {
        ioc = sioc;
    }
    if (mode < 0) {
        goto out;
    }
    switch (mode) {
    // This mode means a server without fixed newstyle, to which LIST cannot be sent.
    case NBD_MODE_EXPORT_NAME:
        error_setg(errp, "Server does not support export lists");
        goto out;
    case NBD_MODE_OLDSTYLE: {
        array = g_new0(NBDExportInfo, 1);
        // An old-style server has one unnamed export, so the list is made up here from the
        // greeting. The name is allocated because nbd_free_export_list will g_free it.
        array->name = g_strdup("");
        array->mode = NBD_MODE_OLDSTYLE;
        count = 1;
        if (nbd_negotiate_finish_oldstyle(ioc, array, errp) < 0) {
            goto out;
        }
        // Tell the server goodbye once its reserved block has come.
        if (nbd_drop(ioc, NBD_RESERVED_BLOCK, nullptr) == 0) {
            NBDRequest request;
            request.type = NBD_CMD_DISC;
            request.mode = NBD_MODE_OLDSTYLE;
            // The result is ignored: the size and flags are already in hand, and the channel is
            // closed next.
            nbd_send_request(ioc, &request);
        }
        break;
    }
    default:
        if (nbd_send_option_request(ioc, NBD_OPT_LIST, 0, nullptr, errp) < 0) {
            goto out;
        }
        for (;;) {
            char *name = nullptr;
            char *desc = nullptr;
            int rc = nbd_receive_list(ioc, &name, &desc, errp);
            if (rc < 0) {
                goto out;
            }
            if (rc == 0) {
                break;
            }
            // Count goes up together with the array, so the cleanup at out also covers this entry.
            // g_renew leaves the new element uninitialised, hence the value-initialisation that
            // follows; without it the cleanup would free garbage pointers.
            array = g_renew(NBDExportInfo, array, ++count);
            array[count - 1] = NBDExportInfo{};
            array[count - 1].name = name;
            array[count - 1].description = desc;
            array[count - 1].mode = NBDMode(mode);
        }
        // A second pass, since INFO may only be sent once the LIST replies have all been read.
        for (int i = 0; i < count; i++) {
            array[i].request_sizes = true;
            int rc = nbd_opt_info_or_go(ioc, NBD_OPT_INFO, &array[i], errp);
            if (rc < 0) {
                goto out;
            }
            if (rc == 0) {
                // The server has no INFO, so asking for the other exports is pointless. The list
                // still succeeds, with names and descriptions only.
                break;
            }
            // Metadata contexts need at least structured replies, so a simple-mode server is not
            // asked.
            if (mode >= NBD_MODE_STRUCTURED) {
                if (nbd_list_meta_contexts(ioc, &array[i], nullptr, errp) < 0) {
                    goto out;
                }
                bool found_own = false;
                for (int j = 0; j < array[i].n_contexts; j++) {
                    if (g_str_has_prefix(array[i].contexts[j], NBD_META_NS_ZUVO)) {
                        found_own = true;
                    }
                }
                // The general query returned contexts, but none from this namespace, so it is
                // asked for by name. As none was found before, the second answer does not repeat
                // an entry from the first.
                if (array[i].n_contexts && !found_own &&
                    nbd_list_meta_contexts(ioc, &array[i], NBD_META_NS_ZUVO, errp) < 0) {
                    goto out;
                }
            }
        }
        // Listing does not enter the transmission phase, so the option phase is closed with an
        // abort.
        nbd_send_opt_abort(ioc);
        break;
    }
    *info = g_steal_pointer(&array);
    result = count;
out:
    // After an upgrade ioc is the TLS channel, so closing goes through the TLS layer. The
    // reference held in sioc is dropped only afterwards.
    zio_channel_shutdown(ioc, ZIO_CHANNEL_SHUTDOWN_BOTH, nullptr);
    zio_channel_close(ioc, nullptr);
    if (sioc) {
        object_unref(OBJECT(sioc));
    }
    // On success the steal above has made array null and this does nothing; on failure it frees
    // whatever was collected.
    nbd_free_export_list(array, count);
    return result;
}

// Writes the header only; a payload is the caller's to send. No error object is filled, so 0 or
// -EIO is all the caller learns.
int nbd_send_request(ZIOChannel *ioc, NBDRequest *request)
{
    trace_nbd_send_request(request->from, request->len, request->cookie, request->flags,
                           request->type, nbd_cmd_lookup(request->type));
    // Sized for the larger extended header. Only the length the encoder returns is written, so a
    // compact header does not carry stray bytes.
    uint8_t buf[NBD_EXTENDED_REQUEST_SIZE];
    size_t len = nbd_encode_request(buf, request);
    return nbd_write(ioc, buf, len, nullptr);
}

// Reads one reply header and leaves any payload in the stream. Returns 1 with reply filled, 0 if
// the server closed the connection between replies, and a negative errno on failure.
int coroutine_fn nbd_receive_reply(BlockDriverState *, ZIOChannel *ioc, NBDReply *reply,
                                   NBDMode mode, Error **errp)
{
    uint8_t buf[NBD_EXTENDED_REPLY_SIZE];
    // The header's size depends on its magic, so only those 4 bytes are read first. Reading more
    // could wait for bytes that a shorter header does not have.
    int ret = nbd_read_eof(ioc, buf, 4, errp);
    if (ret <= 0) {
        return ret;
    }
    uint32_t magic = nbd_get32(buf);
    switch (magic) {
    case NBD_SIMPLE_REPLY_MAGIC:
        // A header that does not match the mode is traced, and parsing goes on by the magic that
        // was received.
        if (mode >= NBD_MODE_EXTENDED) {
            trace_nbd_receive_wrong_header(magic, nbd_mode_lookup(mode));
        }
        if (nbd_read(ioc, buf + 4, NBD_SIMPLE_REPLY_SIZE - 4, "reply", errp) < 0) {
            return -EIO;
        }
        reply->simple.magic = magic;
        reply->simple.error = nbd_get32(buf + 4);
        reply->simple.cookie = nbd_get64(buf + 8);
        trace_nbd_receive_simple_reply(reply->simple.error,
                                       nbd_err_lookup(int(reply->simple.error)),
                                       reply->simple.cookie);
        return 1;
    case NBD_STRUCTURED_REPLY_MAGIC:
    case NBD_EXTENDED_REPLY_MAGIC: {
        bool wide = magic == NBD_EXTENDED_REPLY_MAGIC;
        // True when the width of the header differs from the one the mode calls for: an extended
        // header below extended mode, or a structured one in it.
        if (wide != (mode >= NBD_MODE_EXTENDED)) {
            trace_nbd_receive_wrong_header(magic, nbd_mode_lookup(mode));
        }
        size_t size = wide ? NBD_EXTENDED_REPLY_SIZE : NBD_STRUCTURED_REPLY_SIZE;
        if (nbd_read(ioc, buf + 4, size - 4, "structured chunk", errp) < 0) {
            return -EIO;
        }
        // The extended header has an 8-byte offset field at 16 before its 64-bit length at 24; the
        // structured one has a 32-bit length at 16. Magic, flags, type and cookie share the same
        // places in both.
        uint64_t length = wide ? nbd_get64(buf + 24) : nbd_get32(buf + 16);
        NBDStructuredReplyChunk *chunk = &reply->structured;
        // Both widths are stored under one magic, so the code that handles chunks has a single
        // form to deal with.
        chunk->magic = NBD_STRUCTURED_REPLY_MAGIC;
        chunk->flags = nbd_get16(buf + 4);
        chunk->type = nbd_get16(buf + 6);
        chunk->cookie = nbd_get64(buf + 8);
        // Allows a full buffer plus 8 bytes for the offset that precedes read data. The test is
        // made on the 64-bit value: narrowed first, 0x100000010 would become 16 and pass, leaving
        // the rest of the payload in the stream.
        if (length > NBD_MAX_BUFFER_SIZE + sizeof(uint64_t)) {
            error_setg(errp, "server chunk %" PRIu32 " (%s) payload is too long", chunk->type,
                       nbd_reply_type_lookup(chunk->type));
            return -EINVAL;
        }
        chunk->length = uint32_t(length);
        trace_nbd_receive_reply_chunk_header(chunk->flags, chunk->type,
                                             nbd_reply_type_lookup(chunk->type), chunk->cookie,
                                             chunk->length);
        return 1;
    }
    default:
        trace_nbd_receive_wrong_header(magic, nbd_mode_lookup(mode));
        error_setg(errp, "invalid magic (got 0x%" PRIx32 ")", magic);
        return -EINVAL;
    }
}
