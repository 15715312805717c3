// The "nbd" protocol driver: a remote NBD export as a block node.  Its
// options and file names (URIs and the legacy "nbd:" form), the connection
// states with reconnection and the open time-out, the limits it announces,
// and the request path: up to 16 requests in flight on one connection, each
// in its own coroutine; whichever waiting coroutine holds the receive lock
// reads the next reply header and hands it to its owner.  The server is
// untrusted: a chunk is checked against its request before a byte of it
// reaches the caller's buffer, and a read succeeds only when the reply
// covered every byte asked for.
#include "util/osdep.h"

#include <string.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "block/block-create.h"
#include "block/block-drivers.h"
#include "block/block-io.h"
#include "block/block-options.h"
#include "block/block.h"
#include "block/block_int-io.h"
#include "block/block_int.h"
#include "block/co-wrapper.h"
#include "block/nbd-client-connection.h"
#include "block/nbd.h"
#include "block/zdict.h"
#include "io/channel-socket.h"
#include "util/aio.h"
#include "util/coroutine.h"
#include "util/cutils.h"
#include "util/error.h"
#include "util/iov.h"
#include "util/lockable.h"
#include "util/module.h"
#include "util/option.h"
#include "util/sockets.h"
#include "util/thread.h"
#include "util/timer.h"
#include "util/yank.h"
#include "zapi/clone-visitor.h"
#include "zapi/visitor.h"
#include "zapi/zapi-types-yank.h"
#include "zapi/zapi-visit-sockets.h"
#include "zobject/zdict.h"
#include "zobject/zstring.h"
#include "zom/object.h"

#include "trace/trace-block.h"

namespace
{

// Sizes the requests array and caps in_flight, so a request counted in under requests_lock is sure
// to find an empty slot. Cookies run from 1 to this number.
constexpr int NBD_MAX_REQUESTS = 16;
// 32 MiB, or 33554432 bytes. nbd_refresh_limits announces no larger transfer, and the read and
// write entry points assert that the block layer kept to it.
constexpr uint32_t NBD_MAX_TRANSFER = 32 * 1024 * 1024;
// Bounds the buffer allocated for a chunk payload that is not read data, because its length comes
// from the server. Read data goes straight into the caller's vector and is bounded by the request
// instead.
constexpr uint32_t NBD_MAX_PAYLOAD = 1000;

// Cookies 1 to 16 map to slots 0 to 15. Cookie 0 means that no header is pending; passed in here
// it wraps to the largest uint64_t, which no slot check accepts.
constexpr uint64_t cookie_to_index(uint64_t cookie)
{
    return cookie - 1;
}
constexpr uint64_t index_to_cookie(uint64_t index)
{
    return index + 1;
}

} // namespace

// A connected node that fails with -EIO moves to CONNECTING_WAIT when a reconnect delay is set,
// and to CONNECTING_NOWAIT otherwise. The delay timer or a cancel turns WAIT into NOWAIT. In WAIT
// a failed request is sent again, while in NOWAIT one attempt is made and its failure goes to the
// caller. Any error other than -EIO leads to QUIT, where requests fail without a connection
// attempt.
enum NBDClientState {
    NBD_CLIENT_CONNECTING_WAIT,
    NBD_CLIENT_CONNECTING_NOWAIT,
    NBD_CLIENT_CONNECTED,
    NBD_CLIENT_QUIT,
};

// One slot of the request table, found from the cookie that the server echoes back.
struct NBDClientRequest {
    // Non-null marks the slot as taken. A header whose cookie names a slot with no coroutine here
    // is rejected as a protocol error.
    Coroutine *coroutine = nullptr;
    // Start of the request on the export. Data chunks carry absolute offsets, so this value is
    // needed to check them and to turn them into positions in the vector.
    uint64_t offset = 0;
    // True while the coroutine is parked in nbd_receive_replies. Whoever wakes it clears the flag
    // first, so two wakers cannot both resume the same coroutine.
    bool receiving = false;
};

// Three locks split the work: requests_lock for the state and the slot table, send_mutex for
// writing to the channel, and receive_mutex for reading headers. The coroutine mutexes may be held
// across a yield; requests_lock is a plain mutex and is dropped before anything that can yield.
struct BDRVNBDState {
    // Non-null from a successful connect until close or the next reconnect attempt. After an error
    // the channel is shut down but stays referenced here, because other requests may still be
    // using it.
    ZIOChannel *ioc = nullptr;
    NBDExportInfo info = {};

    ZuvoMutex requests_lock;
    NBDClientState state = NBD_CLIENT_QUIT;
    // Holds coroutines waiting in nbd_co_send_request, either for a free slot or for another
    // request to finish reconnecting.
    CoQueue free_sema = {};
    // Raised before a slot is picked, so it also counts the request that is busy reconnecting.
    // This is what holds later requests back during the attempt.
    unsigned in_flight = 0;
    NBDClientRequest requests[NBD_MAX_REQUESTS];
    ZUVOTimer *reconnect_delay_timer = nullptr;

    // Keeps a request header and its write data together on the wire, since sending can yield
    // halfway.
    CoMutex send_mutex = {};
    CoMutex receive_mutex = {};
    // The last header read. While its cookie is non-zero the channel's input belongs to that
    // request, which still has the payload to read; other coroutines must not read until the
    // cookie is back to 0.
    NBDReply reply = {};

    ZUVOTimer *open_timer = nullptr;

    // Back pointer for helpers that get this state alone. nbd_open sets it before the first
    // nbd_yank_instance call, which reads the node name through it.
    BlockDriverState *bs = nullptr;

    // In seconds, as is open_timeout. Zero means that a lost connection goes straight to
    // CONNECTING_NOWAIT.
    uint32_t reconnect_delay = 0;
    uint32_t open_timeout = 0;
    SocketAddress *saddr = nullptr;
    char *export_name = nullptr;
    char *tlscredsid = nullptr;
    ZCryptoTLSCreds *tlscreds = nullptr;
    char *tlshostname = nullptr;
    char *x_dirty_bitmap = nullptr;
    // Set when the requested context is the allocation depth, whose status value is a number and
    // not a set of flag bits. nbd_parse_blockstatus_payload then limits it to 2.
    bool alloc_depth = false;

    NBDClientConnection *conn = nullptr;
    YankInstance yank = {};
};

// The parts of a read's vector the reply has filled, as offsets into it.
// A server may send its chunks in any order, and a repeated chunk must not
// count twice.  Ranges are kept while they are few (one, usually); a reply
// of very many small chunks switches to one bit a byte, so a server cannot
// make the record grow beyond the read's size over 8.
struct NBDReadCoverage {
    static constexpr size_t MAX_RANGES = 1024;
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    std::vector<bool> bits;

    // Records the half-open range from start to start + len. The caller must have checked that it
    // lies within size, because the bit form indexes with it directly.
    void add(uint64_t start, uint64_t len, uint64_t size)
    {
        // A non-empty bit vector doubles as the mode flag: once the record has switched, it stays
        // in this form for the rest of the reply.
        if (!bits.empty()) {
            std::fill(bits.begin() + ptrdiff_t(start), bits.begin() + ptrdiff_t(start + len),
                      true);
            return;
        }
        ranges.emplace_back(start, start + len);
        // At the 1025th range the list is sorted and merged. If 512 or fewer remain, at least 512
        // more can be added before the next sort, which keeps the cost of sorting spread out. If
        // more remain, merging does not help enough and the record turns into bits, at most 4 MiB
        // of them for a 32 MiB read.
        if (ranges.size() > MAX_RANGES && compact() > MAX_RANGES / 2) {
            bits.assign(size_t(size), false);
            for (const auto &[a, b] : ranges) {
                std::fill(bits.begin() + ptrdiff_t(a), bits.begin() + ptrdiff_t(b), true);
            }
            ranges.clear();
        }
    }

    // Sorts and merges the ranges; their number.
    size_t compact()
    {
        std::sort(ranges.begin(), ranges.end());
        size_t out = 0;
        for (size_t i = 0; i < ranges.size(); i++) {
            // Ranges that only touch are joined too, because ends are exclusive: [0, 4), [4, 8)
            // and [6, 10) become [0, 10).
            if (out && ranges[i].first <= ranges[out - 1].second) {
                // The larger end must win, since a later range can lie wholly inside the earlier
                // one: after [0, 10), the range [2, 4) must not shorten it.
                ranges[out - 1].second = std::max(ranges[out - 1].second, ranges[i].second);
            } else {
                ranges[out++] = ranges[i];
            }
        }
        ranges.resize(out);
        return out;
    }

    // Counts distinct bytes. The list is merged first so that overlaps count once: [0, 512)
    // received twice gives 512, not 1024.
    uint64_t total()
    {
        if (!bits.empty()) {
            return uint64_t(std::count(bits.begin(), bits.end(), true));
        }
        compact();
        uint64_t sum = 0;
        for (const auto &[a, b] : ranges) {
            sum += b - a;
        }
        return sum;
    }
};

// Gathers the outcome of one reply over all its chunks and keeps two kinds of failure apart, since
// a broken connection may be retried while an error reported by the server is final.
struct NBDReplyChunkIter {
    // First failure of the channel or the protocol, with err as its message. It ends the loop, and
    // the request may be sent again on a new connection.
    int ret = 0;
    // First error the server reported for the command itself. The connection stays usable and the
    // remaining chunks of the reply are still read.
    int request_ret = 0;
    Error *err = nullptr;
    // The last chunk carried the DONE flag. It takes effect on the next call, so that the loop
    // body still sees that chunk.
    bool done = false;
    // Once one structured chunk has arrived, a simple reply for the same cookie is a protocol
    // error.
    bool only_structured = false;
};

namespace
{

BDRVNBDState *nbd_state(BlockDriverState *bs)
{
    return static_cast<BDRVNBDState *>(bs->opaque);
}

// Fills in the identity again on each call and returns a pointer into the state, so the result
// lives no longer than the node does. The node name is borrowed, not copied.
const YankInstance *nbd_yank_instance(BDRVNBDState *s)
{
    s->yank.type = YANK_INSTANCE_TYPE_BLOCK_NODE;
    s->yank.u.block_node.node_name = s->bs->node_name;
    return &s->yank;
}

void nbd_yank(void *opaque);

// Last step of both a failed open and a close. Fields that the options never reached are still
// null here, and pointers are cleared after release so that the state holds no stale ones.
void nbd_clear_bdrvstate(BlockDriverState *bs)
{
    BDRVNBDState *s = nbd_state(bs);
    nbd_client_connection_release(s->conn);
    s->conn = nullptr;
    yank_unregister_instance(nbd_yank_instance(s));
    // Neither timer may outlive the node.
    assert(!s->reconnect_delay_timer);
    assert(!s->open_timer);
    if (s->tlscreds) {
        object_unref(OBJECT(s->tlscreds));
        s->tlscreds = nullptr;
    }
    zapi_free_SocketAddress(s->saddr);
    s->saddr = nullptr;
    g_free(s->export_name);
    g_free(s->tlscredsid);
    g_free(s->tlshostname);
    g_free(s->x_dirty_bitmap);
    s->export_name = s->tlscredsid = s->tlshostname = s->x_dirty_bitmap = nullptr;
}

// The caller holds requests_lock. Returns whether a coroutine was parked; if it was not, it will
// look at the pending header by itself before it would park.
bool nbd_recv_coroutine_wake_one(NBDClientRequest *req)
{
    if (req->receiving) {
        req->receiving = false;
        aio_co_wake(req->coroutine);
        return true;
    }
    return false;
}

// Waking one coroutine is enough. It becomes the next reader, and if the header it finds belongs
// to someone else, it wakes that owner.
void nbd_recv_coroutines_wake(BDRVNBDState *s)
{
    ZUVO_LOCK_GUARD(&s->requests_lock);
    for (NBDClientRequest &req : s->requests) {
        if (nbd_recv_coroutine_wake_one(&req)) {
            return;
        }
    }
}

// Under requests_lock.
void nbd_channel_error_locked(BDRVNBDState *s, int ret)
{
    // Shutting down both directions makes coroutines blocked on the channel fail now instead of
    // waiting for a server that may never answer. The channel is released later, once no request
    // uses it.
    if (s->state == NBD_CLIENT_CONNECTED) {
        zio_channel_shutdown(s->ioc, ZIO_CHANNEL_SHUTDOWN_BOTH, nullptr);
    }
    // Only -EIO counts as a lost connection worth restoring. Other codes, such as -EINVAL for a
    // protocol violation, end the use of this node's connection for good.
    if (ret == -EIO) {
        // Several requests usually fail over the same lost connection. Only the first may choose
        // the new state; otherwise a late one could put CONNECTING_WAIT back after the delay has
        // already run out.
        if (s->state == NBD_CLIENT_CONNECTED) {
            s->state =
                s->reconnect_delay ? NBD_CLIENT_CONNECTING_WAIT : NBD_CLIENT_CONNECTING_NOWAIT;
        }
    } else {
        s->state = NBD_CLIENT_QUIT;
    }
}

void nbd_channel_error(BDRVNBDState *s, int ret)
{
    ZUVO_LOCK_GUARD(&s->requests_lock);
    nbd_channel_error_locked(s, ret);
}

void reconnect_delay_timer_del(BDRVNBDState *s)
{
    if (s->reconnect_delay_timer) {
        timer_free(s->reconnect_delay_timer);
        s->reconnect_delay_timer = nullptr;
    }
}

// Ends the grace period: requests that were held back for a reconnect now fail.
void reconnect_delay_timer_cb(void *opaque)
{
    BDRVNBDState *s = static_cast<BDRVNBDState *>(opaque);
    reconnect_delay_timer_del(s);
    WITH_ZUVO_LOCK_GUARD(&s->requests_lock)
    {
        // The connection may have been restored or given up for good just before the timer fired,
        // and then there is nothing left to cancel.
        if (s->state != NBD_CLIENT_CONNECTING_WAIT) {
            return;
        }
        s->state = NBD_CLIENT_CONNECTING_NOWAIT;
    }
    // Called after the state has changed, so the coroutine released by the cancel finds
    // CONNECTING_NOWAIT and reports its error instead of trying again.
    nbd_co_establish_connection_cancel(s->conn);
}

// The expiry is an absolute real-time clock value in nanoseconds, not a duration. The timer
// belongs to the node's current context, so it must be gone before the node moves to another one.
void reconnect_delay_timer_init(BDRVNBDState *s, uint64_t expire_time_ns)
{
    assert(!s->reconnect_delay_timer);
    s->reconnect_delay_timer = timer_new_full(&bdrv_get_aio_context(s->bs)->tlg,
                                              ZUVO_CLOCK_REALTIME, SCALE_NS, 0,
                                              reconnect_delay_timer_cb, s);
    timer_mod(s->reconnect_delay_timer, int64_t(expire_time_ns));
}

void open_timer_del(BDRVNBDState *s)
{
    if (s->open_timer) {
        timer_free(s->open_timer);
        s->open_timer = nullptr;
    }
}

// Breaks off the connection attempt that nbd_open is waiting for. The open then fails through its
// normal error path, where deleting the timer a second time does nothing.
void open_timer_cb(void *opaque)
{
    BDRVNBDState *s = static_cast<BDRVNBDState *>(opaque);
    nbd_co_establish_connection_cancel(s->conn);
    open_timer_del(s);
}

void open_timer_init(BDRVNBDState *s, uint64_t expire_time_ns)
{
    assert(!s->open_timer);
    s->open_timer = timer_new_full(&bdrv_get_aio_context(s->bs)->tlg, ZUVO_CLOCK_REALTIME,
                                   SCALE_NS, 0, open_timer_cb, s);
    timer_mod(s->open_timer, int64_t(expire_time_ns));
}

// Decides in the request loops whether a failed request is sent again. In any other state the
// failure is returned to the block layer.
bool nbd_client_will_reconnect(BDRVNBDState *s)
{
    return zatomic_read(&s->state) == NBD_CLIENT_CONNECTING_WAIT;
}

// Checks the export the connection just negotiated against the node.
int nbd_handle_updated_info(BlockDriverState *bs, Error **errp)
{
    BDRVNBDState *s = nbd_state(bs);
    // For a requested bitmap, info.base_allocation tells whether the server agreed to that
    // context. Without it, block status queries could not give what the user asked for, so the
    // connection is refused.
    if (s->x_dirty_bitmap) {
        if (!s->info.base_allocation) {
            error_setg(errp, "requested x-dirty-bitmap %s not found", s->x_dirty_bitmap);
            return -EINVAL;
        }
        if (!strcmp(s->x_dirty_bitmap, NBD_CONTEXT_ALLOCATION_DEPTH)) {
            s->alloc_depth = true;
        }
    }
    // Fails if the node may not fall back to read-only. The write paths assert that the export is
    // writable, so this has to be settled before any request is sent.
    if (s->info.flags & NBD_FLAG_READ_ONLY) {
        int ret = bdrv_apply_auto_read_only(bs, "NBD export is read-only", errp);
        if (ret < 0) {
            return ret;
        }
    }
    // The block layer passes only flags advertised here. nbd_client_co_pwritev and
    // nbd_client_co_pwrite_zeroes assert the server's matching flag when they see one.
    if (s->info.flags & NBD_FLAG_SEND_FUA) {
        bs->supported_write_flags = BDRV_REQ_FUA;
        bs->supported_zero_flags |= BDRV_REQ_FUA;
    }
    if (s->info.flags & NBD_FLAG_SEND_WRITE_ZEROES) {
        bs->supported_zero_flags |= BDRV_REQ_MAY_UNMAP;
        if (s->info.flags & NBD_FLAG_SEND_FAST_ZERO) {
            bs->supported_zero_flags |= BDRV_REQ_NO_FALLBACK;
        }
    }
    trace_nbd_client_handshake_success(s->export_name ? s->export_name : "");
    return 0;
}

// Takes one connection from s->conn, checks the export and marks the node connected. Each failure
// after the connect unregisters the yank function and drops the channel, so s->ioc is null again
// and the assertion holds on the next attempt.
int coroutine_fn nbd_co_do_establish_connection(BlockDriverState *bs, bool blocking, Error **errp)
{
    BDRVNBDState *s = nbd_state(bs);
    assert(!s->ioc);
    s->ioc = nbd_co_establish_connection(s->conn, &s->info, blocking, errp);
    if (!s->ioc) {
        return -ECONNREFUSED;
    }
    // Registered while s->ioc is set and unregistered before it is cleared, because nbd_yank uses
    // the channel without a null check.
    yank_register_function(nbd_yank_instance(s), nbd_yank, bs);
    int ret = nbd_handle_updated_info(bs, errp);
    if (ret < 0) {
        // The courtesy of a farewell before dropping the channel.
        NBDRequest request;
        request.type = NBD_CMD_DISC;
        request.mode = s->info.mode;
        nbd_send_request(s->ioc, &request);
        yank_unregister_function(nbd_yank_instance(s), nbd_yank, bs);
        object_unref(OBJECT(s->ioc));
        s->ioc = nullptr;
        return ret;
    }
    // Requests run in coroutines that must yield when the socket is not ready; a blocking channel
    // would stall the whole event loop.
    if (!zio_channel_set_blocking(s->ioc, false, errp)) {
        yank_unregister_function(nbd_yank_instance(s), nbd_yank, bs);
        object_unref(OBJECT(s->ioc));
        s->ioc = nullptr;
        return -EINVAL;
    }
    // Waiting then happens in the context the calling coroutine runs in, so requests from
    // different contexts can share the channel.
    zio_channel_set_follow_coroutine_ctx(s->ioc, true);
    // Comes last, because a sender that sees CONNECTED goes on to use the channel and the export
    // data without further checks.
    WITH_ZUVO_LOCK_GUARD(&s->requests_lock)
    {
        s->state = NBD_CLIENT_CONNECTED;
    }
    return 0;
}

// Carries arguments and result between nbd_do_establish_connection and its coroutine. It lives on
// the caller's stack, which is valid because the caller polls until the coroutine has finished.
struct NBDEstablishCo {
    BdrvPollCo poll;
    BlockDriverState *bs;
    bool blocking;
    Error **errp;
    int ret;
};

void coroutine_fn nbd_establish_entry(void *opaque)
{
    auto *d = static_cast<NBDEstablishCo *>(opaque);
    d->ret = nbd_co_do_establish_connection(d->bs, d->blocking, d->errp);
    aio_wait_kick();
    d->poll.in_progress = false;
}

// The synchronous form used while opening.
int nbd_do_establish_connection(BlockDriverState *bs, bool blocking, Error **errp)
{
    // A caller that already runs in a coroutine can yield by itself, so no second coroutine and no
    // polling are needed.
    if (zuvo_in_coroutine()) {
        return nbd_co_do_establish_connection(bs, blocking, errp);
    }
    NBDEstablishCo d = {};
    d.bs = bs;
    d.blocking = blocking;
    d.errp = errp;
    d.poll.ctx = bdrv_get_aio_context(bs);
    d.poll.in_progress = true;
    d.poll.co = zuvo_coroutine_create(nbd_establish_entry, &d);
    bdrv_poll_co(&d.poll);
    return d.ret;
}

// Run by the one request in flight that finds the node unconnected, with
// requests_lock held.
void coroutine_fn nbd_reconnect_attempt(BDRVNBDState *s)
{
    // Read before the lock is dropped. In the waiting state the attempt may block until the timer
    // cancels it; otherwise it takes what is available at once.
    bool blocking = s->state == NBD_CLIENT_CONNECTING_WAIT;
    trace_nbd_reconnect_attempt(s->in_flight);
    // The deadline is counted from this attempt. With a delay of 5, the timer fires 5 *
    // NANOSECONDS_PER_SECOND after the current time.
    if (blocking && !s->reconnect_delay_timer) {
        // Armed only in the waiting state, which needs a delay.
        assert(s->reconnect_delay);
        reconnect_delay_timer_init(s, uint64_t(zuvo_clock_get_ns(ZUVO_CLOCK_REALTIME)) +
                                          uint64_t(s->reconnect_delay) * NANOSECONDS_PER_SECOND);
    }
    // The old channel can be released here because nbd_co_send_request lets nobody else in while
    // the node is unconnected: this request is the only one in flight, so none is still reading or
    // writing.
    if (s->ioc) {
        yank_unregister_function(nbd_yank_instance(s), nbd_yank, s->bs);
        object_unref(OBJECT(s->ioc));
        s->ioc = nullptr;
    }
    // Connecting yields, and on success takes this same lock to set the state, so it must not be
    // held here. Requests that arrive meanwhile queue up, since in_flight is not zero.
    zuvo_mutex_unlock(&s->requests_lock);
    int ret = nbd_co_do_establish_connection(s->bs, blocking, nullptr);
    trace_nbd_reconnect_attempt_result(ret, s->in_flight);
    zuvo_mutex_lock(&s->requests_lock);
    // The timer covers a single attempt, whether it succeeded or not. Left armed, it would outlive
    // the request and trip the assertions in nbd_detach_aio_context and nbd_clear_bdrvstate.
    reconnect_delay_timer_del(s);
}

// Waits under receive_mutex until the pending header is this request's.
int coroutine_fn nbd_receive_replies(BDRVNBDState *s, uint64_t cookie, Error **errp)
{
    uint64_t ind = cookie_to_index(cookie);
    ZUVO_LOCK_GUARD(&s->receive_mutex);
    for (;;) {
        // Checked first on every round, as another reader may have fetched this header while the
        // coroutine was parked or waiting for the mutex. The mutex is released on return, but the
        // cookie keeps other readers away from the payload.
        if (s->reply.cookie == cookie) {
            return 0;
        }
        if (s->reply.cookie != 0) {
            // Another request's header is pending: park until woken.
            WITH_ZUVO_LOCK_GUARD(&s->requests_lock)
            {
                assert(!s->requests[ind].receiving);
                s->requests[ind].receiving = true;
            }
            // Released before the yield so that the owner of the pending header can clear the
            // cookie once it is done. The receiving flag is already set, so a wake-up that comes
            // in between is not lost.
            zuvo_co_mutex_unlock(&s->receive_mutex);
            zuvo_coroutine_yield();
            // Woken by a reader that found the header, or because the
            // pending one was consumed.
            zuvo_co_mutex_lock(&s->receive_mutex);
            continue;
        }
        // Reached with the mutex held and no header pending, so this coroutine reads for
        // everybody. Zero means end of file, which is turned into -EIO so that it counts as a lost
        // connection.
        int ret = nbd_receive_reply(s->bs, s->ioc, &s->reply, s->info.mode, errp);
        if (ret == 0) {
            ret = -EIO;
            error_setg(errp, "server dropped connection");
        }
        if (ret < 0) {
            // A header that failed halfway may have left a cookie behind. Cleared, it cannot make
            // other coroutines wait for an owner that will not come.
            s->reply.cookie = 0;
            nbd_channel_error(s, ret);
            return ret;
        }
        if (nbd_reply_is_structured(&s->reply) && s->info.mode < NBD_MODE_STRUCTURED) {
            s->reply.cookie = 0;
            nbd_channel_error(s, -EINVAL);
            error_setg(errp, "unexpected structured reply");
            return -EINVAL;
        }
        uint64_t ind2 = cookie_to_index(s->reply.cookie);
        // Rejects a cookie no request is using before it serves as an index. Cookies 0 and 17 both
        // fail the range test: 0 wraps to a huge index and 17 gives 16.
        if (s->reply.cookie == 0 || ind2 >= NBD_MAX_REQUESTS || !s->requests[ind2].coroutine) {
            s->reply.cookie = 0;
            nbd_channel_error(s, -EINVAL);
            error_setg(errp, "unexpected cookie value");
            return -EINVAL;
        }
        if (s->reply.cookie == cookie) {
            return 0;
        }
        // The header belongs to another request. Its owner is woken if parked, and on the next
        // round this coroutine finds a foreign cookie and parks itself.
        WITH_ZUVO_LOCK_GUARD(&s->requests_lock)
        {
            nbd_recv_coroutine_wake_one(&s->requests[ind2]);
        }
    }
}

// Reserves a slot, reconnects if needed, and sends the header with any write data. On success the
// slot stays taken until nbd_reply_chunk_iter_receive ends the reply; on failure it is freed here
// and the caller must not wait for a reply.
int coroutine_fn nbd_co_send_request(BlockDriverState *bs, NBDRequest *request,
                                     ZUVOIOVector *ziov)
{
    BDRVNBDState *s = nbd_state(bs);
    int i;
    int rc;
    ZuvoLockable lock = zuvo_make_lockable(&s->requests_lock);

    zuvo_mutex_lock(&s->requests_lock);
    // Two reasons to wait: the table is full, or the node is unconnected and others are still in
    // flight. The second lets the failed requests drain, so that exactly one request performs the
    // reconnect.
    while (s->in_flight == NBD_MAX_REQUESTS ||
           (s->state != NBD_CLIENT_CONNECTED && s->in_flight > 0)) {
        zuvo_co_queue_wait_impl(&s->free_sema, &lock, CoQueueWaitFlags(0));
    }
    s->in_flight++;
    if (s->state != NBD_CLIENT_CONNECTED) {
        if (s->state == NBD_CLIENT_CONNECTING_WAIT || s->state == NBD_CLIENT_CONNECTING_NOWAIT) {
            nbd_reconnect_attempt(s);
            // The attempt is over either way. All waiters check the state again: after a success
            // many can go ahead together, and after a failure one of them goes next.
            zuvo_co_enter_all_impl(&s->free_sema, &lock);
        }
        // The error leaves no slot to clear. When the state is still CONNECTING_WAIT, the caller's
        // loop comes back here for another attempt.
        if (s->state != NBD_CLIENT_CONNECTED) {
            rc = -EIO;
            goto err;
        }
    }
    for (i = 0; i < NBD_MAX_REQUESTS; i++) {
        if (s->requests[i].coroutine == nullptr) {
            break;
        }
    }
    assert(i < NBD_MAX_REQUESTS);
    s->requests[i].coroutine = zuvo_coroutine_self();
    s->requests[i].offset = request->from;
    s->requests[i].receiving = false;
    // The slot is claimed, so the lock can go before sending, which may yield. Replies to other
    // requests are processed in the meantime.
    zuvo_mutex_unlock(&s->requests_lock);

    zuvo_co_mutex_lock(&s->send_mutex);
    // Set on each send, as a request repeated after a reconnect may get another slot and the new
    // connection may have negotiated another header mode.
    request->cookie = index_to_cookie(uint64_t(i));
    request->mode = s->info.mode;
    assert(s->ioc);
    if (ziov) {
        // Corking lets the header and the data leave together instead of the small header going
        // out as a packet of its own.
        zio_channel_set_cork(s->ioc, true);
        rc = nbd_send_request(s->ioc, request);
        if (rc >= 0 && zio_channel_writev_all(s->ioc, ziov->iov, size_t(ziov->niov), nullptr) < 0) {
            rc = -EIO;
        }
        zio_channel_set_cork(s->ioc, false);
    } else {
        rc = nbd_send_request(s->ioc, request);
    }
    zuvo_co_mutex_unlock(&s->send_mutex);

    if (rc < 0) {
        // After a partial send the server can no longer tell where the next header starts, so the
        // whole channel is given up and not just this request.
        zuvo_mutex_lock(&s->requests_lock);
        nbd_channel_error_locked(s, rc);
        s->requests[i].coroutine = nullptr;
        goto err;
    }
    return 0;

err:
    // Reached with requests_lock held from both places. Passing the place on matters, as a queued
    // request would otherwise sleep on although there is room for it.
    s->in_flight--;
    zuvo_co_enter_next_impl(&s->free_sema, &lock);
    zuvo_mutex_unlock(&s->requests_lock);
    return rc;
}

// Zeroes the part of the vector that the server described as a hole and counts it as covered. The
// payload is a 64-bit offset followed by a 32-bit size.
int nbd_parse_offset_hole_payload(BDRVNBDState *s, NBDStructuredReplyChunk *chunk,
                                  const uint8_t *payload, uint64_t orig_offset, ZUVOIOVector *ziov,
                                  NBDReadCoverage *covered, Error **errp)
{
    // Must come before the payload is read: an empty chunk has no buffer at all and is stopped
    // here.
    if (chunk->length != NBD_STRUCTURED_READ_HOLE_SIZE) {
        error_setg(errp, "Protocol error: invalid payload for NBD_REPLY_TYPE_OFFSET_HOLE");
        return -EINVAL;
    }
    uint64_t offset = nbd_get64(payload);
    uint32_t hole_size = nbd_get32(payload + 8);
    // The size is compared first so that the subtraction cannot wrap. For a read of 8192 bytes at
    // 4096, a hole of 4096 may start at 8192 at the latest.
    if (!hole_size || offset < orig_offset || hole_size > ziov->size ||
        offset > orig_offset + ziov->size - hole_size) {
        error_setg(errp, "Protocol error: server sent chunk exceeding requested region");
        return -EINVAL;
    }
    // A misaligned chunk breaks the protocol but does no harm here, since the range is checked by
    // bytes. It is traced and accepted.
    if (s->info.min_block && (offset % s->info.min_block || hole_size % s->info.min_block)) {
        trace_nbd_structured_read_compliance("hole");
    }
    zuvo_iovec_memset(ziov, size_t(offset - orig_offset), 0, hole_size);
    covered->add(offset - orig_offset, hole_size, ziov->size);
    return 0;
}

// Extracts the server's error from an error chunk. A return below zero means that the chunk itself
// is malformed; the error it reports goes into request_ret as a negative errno.
int nbd_parse_error_payload(NBDStructuredReplyChunk *chunk, const uint8_t *payload,
                            int *request_ret, Error **errp)
{
    assert(chunk->type & (1 << 15));
    if (chunk->length < NBD_STRUCTURED_ERROR_SIZE) {
        error_setg(errp, "Protocol error: invalid payload for structured error");
        return -EINVAL;
    }
    uint32_t error = nbd_errno_to_system_errno(int(nbd_get32(payload)));
    // An error chunk that reports success would let the command pass as completed, so it is
    // treated as a protocol violation.
    if (error == 0) {
        error_setg(errp, "Protocol error: server sent structured error chunk with error = 0");
        return -EINVAL;
    }
    *request_ret = -int(error);
    uint16_t message_size = nbd_get16(payload + 4);
    // The text is not used, but a length that runs past the chunk shows that the server's framing
    // cannot be relied on.
    if (message_size > chunk->length - NBD_STRUCTURED_ERROR_SIZE) {
        error_setg(errp, "Protocol error: server sent structured error chunk with incorrect "
                         "message size");
        return -EINVAL;
    }
    return 0;
}

int coroutine_fn nbd_co_receive_offset_data_payload(BDRVNBDState *s, uint64_t orig_offset,
                                                    ZUVOIOVector *ziov,
                                                    NBDReadCoverage *covered, Error **errp)
{
    NBDStructuredReplyChunk *chunk = &s->reply.structured;
    assert(nbd_reply_is_structured(&s->reply));
    // The payload is an 8-byte offset and then at least one byte of data: a length of 520 carries
    // 512 bytes, while a length of 8 is refused.
    if (chunk->length <= sizeof(uint64_t)) {
        error_setg(errp, "Protocol error: invalid payload for NBD_REPLY_TYPE_OFFSET_DATA");
        return -EINVAL;
    }
    uint8_t buf[8];
    if (zio_channel_read_all(s->ioc, reinterpret_cast<char *>(buf), sizeof(buf), errp) < 0) {
        error_prepend(errp, "Failed to read OFFSET_DATA offset: ");
        return -EIO;
    }
    uint64_t offset = nbd_get64(buf);
    uint64_t data_size = chunk->length - sizeof(uint64_t);
    assert(data_size);
    // Tested before any data is read, since this bound keeps a server from writing outside the
    // caller's buffer. With the size known to fit, the subtraction cannot wrap.
    if (offset < orig_offset || data_size > ziov->size ||
        offset > orig_offset + ziov->size - data_size) {
        error_setg(errp, "Protocol error: server sent chunk exceeding requested region");
        return -EINVAL;
    }
    if (s->info.min_block && (offset % s->info.min_block || data_size % s->info.min_block)) {
        trace_nbd_structured_read_compliance("data");
    }
    ZUVOIOVector sub_ziov;
    // A view of the caller's buffers that covers just this chunk, so the data is read in place
    // without a copy. It can need no more elements than the full vector has.
    zuvo_iovec_init(&sub_ziov, ziov->niov);
    zuvo_iovec_concat(&sub_ziov, ziov, size_t(offset - orig_offset), size_t(data_size));
    int ret = zio_channel_readv_all(s->ioc, sub_ziov.iov, size_t(sub_ziov.niov), errp);
    zuvo_iovec_destroy(&sub_ziov);
    if (ret < 0) {
        return -EIO;
    }
    // Counted only after the bytes have arrived; a chunk cut short must not pass as covered.
    covered->add(offset - orig_offset, data_size, ziov->size);
    return 0;
}

// Reads a whole payload into a new buffer that the caller must free. An empty payload leaves the
// pointer as it was, which is null with the callers here, so parsers have to check the length
// before they read.
int coroutine_fn nbd_co_receive_structured_payload(BDRVNBDState *s, uint8_t **payload,
                                                   Error **errp)
{
    assert(nbd_reply_is_structured(&s->reply));
    uint32_t len = s->reply.structured.length;
    if (len == 0) {
        return 0;
    }
    // The command expects no payload. Skipping it is not an option, because the next header could
    // only be found after reading past it.
    if (payload == nullptr) {
        error_setg(errp, "Unexpected structured payload");
        return -EINVAL;
    }
    if (len > NBD_MAX_PAYLOAD) {
        error_setg(errp, "Payload too large");
        return -EINVAL;
    }
    *payload = static_cast<uint8_t *>(g_malloc(len));
    if (zio_channel_read_all(s->ioc, reinterpret_cast<char *>(*payload), len, errp) < 0) {
        g_free(*payload);
        *payload = nullptr;
        error_prepend(errp, "Failed to read structured payload: ");
        return -EIO;
    }
    return 0;
}

// One chunk of the reply to COOKIE.  ZIOV is the read's vector (data
// chunks land in it and COVERED counts their bytes), PAYLOAD takes any
// other chunk's payload.
int coroutine_fn nbd_co_do_receive_one_chunk(BDRVNBDState *s, uint64_t cookie,
                                             bool only_structured, int *request_ret,
                                             ZUVOIOVector *ziov, NBDReadCoverage *covered,
                                             uint8_t **payload, Error **errp)
{
    // The slot still holds the start of the request, which data chunks are checked against.
    uint64_t i = cookie_to_index(cookie);
    if (payload) {
        *payload = nullptr;
    }
    *request_ret = 0;

    // Every failure becomes -EIO here. This does not soften a protocol error: nbd_receive_replies
    // has already set the state to QUIT, and -EIO leaves that state alone.
    int ret = nbd_receive_replies(s, cookie, errp);
    if (ret < 0) {
        error_prepend(errp, "Connection closed: ");
        return -EIO;
    }
    assert(s->ioc);
    assert(s->reply.cookie == cookie);

    if (nbd_reply_is_simple(&s->reply)) {
        if (only_structured) {
            error_setg(errp, "Protocol error: simple reply when structured reply chunk was "
                             "expected");
            return -EINVAL;
        }
        *request_ret = -nbd_errno_to_system_errno(int(s->reply.simple.error));
        // After an error a simple reply carries no data, and reading on would swallow the next
        // header. Without a vector there is nothing to read either.
        if (*request_ret < 0 || !ziov) {
            return 0;
        }
        if (zio_channel_readv_all(s->ioc, ziov->iov, size_t(ziov->niov), errp) < 0) {
            return -EIO;
        }
        // A simple reply has no offsets and fills the whole vector in order, so one range covers
        // it.
        covered->add(0, ziov->size, ziov->size);
        return 0;
    }

    // A structured chunk.
    assert(s->info.mode >= NBD_MODE_STRUCTURED);
    NBDStructuredReplyChunk *chunk = &s->reply.structured;
    if (chunk->type == NBD_REPLY_TYPE_NONE) {
        if (!(chunk->flags & NBD_REPLY_FLAG_DONE)) {
            error_setg(errp, "Protocol error: NBD_REPLY_TYPE_NONE chunk without "
                             "NBD_REPLY_FLAG_DONE flag set");
            return -EINVAL;
        }
        if (chunk->length) {
            error_setg(errp, "Protocol error: NBD_REPLY_TYPE_NONE chunk with nonzero length");
            return -EINVAL;
        }
        return 0;
    }
    if (chunk->type == NBD_REPLY_TYPE_OFFSET_DATA) {
        if (!ziov) {
            error_setg(errp, "Unexpected NBD_REPLY_TYPE_OFFSET_DATA chunk");
            return -EINVAL;
        }
        return nbd_co_receive_offset_data_payload(s, s->requests[i].offset, ziov, covered, errp);
    }
    uint8_t *local_payload = nullptr;
    // Error chunks may answer any command, even one that expects no payload. A local buffer takes
    // them, so the caller's pointer stays null.
    if (nbd_reply_type_is_error(chunk->type)) {
        payload = &local_payload;
    }
    ret = nbd_co_receive_structured_payload(s, payload, errp);
    if (ret < 0) {
        return ret;
    }
    if (nbd_reply_type_is_error(chunk->type)) {
        ret = nbd_parse_error_payload(chunk, local_payload, request_ret, errp);
        g_free(local_payload);
        return ret;
    }
    return 0;
}

// Wraps the chunk receiver: REPLY receives the header (cleared on
// failure), and the next parked request is woken.
int coroutine_fn nbd_co_receive_one_chunk(BDRVNBDState *s, uint64_t cookie, bool only_structured,
                                          int *request_ret, ZUVOIOVector *ziov,
                                          NBDReadCoverage *covered, NBDReply *reply,
                                          uint8_t **payload,
                                          Error **errp)
{
    int ret = nbd_co_do_receive_one_chunk(s, cookie, only_structured, request_ret, ziov, covered,
                                          payload, errp);
    if (ret < 0) {
        memset(reply, 0, sizeof(*reply));
        nbd_channel_error(s, ret);
    } else {
        *reply = s->reply;
    }
    zuvo_co_mutex_lock(&s->receive_mutex);
    // Hands the channel's input to the next reader. It must precede the wake-up: a coroutine woken
    // while the cookie is still set would park again, with nobody left to wake it.
    s->reply.cookie = 0;
    zuvo_co_mutex_unlock(&s->receive_mutex);
    nbd_recv_coroutines_wake(s);
    return ret;
}

// Keeps the first error and frees later ones, which mostly follow from it. Either way local_err is
// consumed and null afterwards, ready for the next chunk.
void nbd_iter_channel_error(NBDReplyChunkIter *iter, int ret, Error **local_err)
{
    assert(ret < 0);
    if (!iter->ret) {
        iter->ret = ret;
        error_propagate(&iter->err, *local_err);
    } else {
        error_free(*local_err);
    }
    *local_err = nullptr;
}

// The first error reported by the server wins. No message is kept, as the command's result is just
// the code.
void nbd_iter_request_error(NBDReplyChunkIter *iter, int ret)
{
    assert(ret < 0);
    if (!iter->request_ret) {
        iter->request_ret = ret;
    }
}

// A chunk type the command has no use for: a protocol violation unless it
// is an error chunk (handled by the loop).
void nbd_iter_unexpected_chunk(BDRVNBDState *s, NBDReplyChunkIter *iter,
                               const NBDStructuredReplyChunk *chunk, const char *command)
{
    // The receiver has already stored the server's error in request_ret, so the chunk needs no
    // further handling.
    if (nbd_reply_type_is_error(chunk->type)) {
        return;
    }
    Error *local_err = nullptr;
    nbd_channel_error(s, -EINVAL);
    error_setg(&local_err, "Unexpected reply type: %d (%s) for %s", chunk->type,
               nbd_reply_type_lookup(chunk->type), command);
    nbd_iter_channel_error(iter, -EINVAL, &local_err);
}

// One round of the chunk loop: false when the reply is over (the slot is
// then freed).
bool coroutine_fn nbd_reply_chunk_iter_receive(BDRVNBDState *s, NBDReplyChunkIter *iter,
                                               uint64_t cookie, ZUVOIOVector *ziov,
                                               NBDReadCoverage *covered, NBDReply *reply,
                                               uint8_t **payload)
{
    int request_ret;
    int ret;
    NBDReply local_reply;
    Error *local_err = nullptr;

    if (iter->done) {
        goto break_loop;
    }
    // Callers interested in errors alone pass no reply, but the header is still needed below to
    // tell when the reply ends.
    if (reply == nullptr) {
        reply = &local_reply;
    }
    ret = nbd_co_receive_one_chunk(s, cookie, iter->only_structured, &request_ret, ziov, covered,
                                   reply, payload, &local_err);
    if (ret < 0) {
        nbd_iter_channel_error(iter, ret, &local_err);
    } else if (request_ret < 0) {
        nbd_iter_request_error(iter, request_ret);
    }
    // A simple reply is complete in itself. After a channel error nothing more can arrive,
    // including an error that the loop body recorded in the previous round.
    if (nbd_reply_is_simple(reply) || iter->ret < 0) {
        goto break_loop;
    }
    iter->only_structured = true;
    // This type carries no content and its DONE flag has been checked, so the reply ends without
    // another round of the loop body.
    if (reply->structured.type == NBD_REPLY_TYPE_NONE) {
        goto break_loop;
    }
    if (reply->structured.flags & NBD_REPLY_FLAG_DONE) {
        iter->done = true;
    }
    return true;

break_loop:
    // The release that matches the reservation in nbd_co_send_request. One waiter gets the place;
    // while the node is unconnected, this is also how the last failed request lets the reconnect
    // begin.
    zuvo_mutex_lock(&s->requests_lock);
    s->requests[cookie_to_index(cookie)].coroutine = nullptr;
    s->in_flight--;
    {
        ZuvoLockable lock = zuvo_make_lockable(&s->requests_lock);
        zuvo_co_enter_next_impl(&s->free_sema, &lock);
    }
    zuvo_mutex_unlock(&s->requests_lock);
    return false;
}

// Used for commands whose replies carry no content. With no vector and no payload pointer passed,
// a data chunk or any non-error payload counts as a protocol error.
int coroutine_fn nbd_co_receive_return_code(BDRVNBDState *s, uint64_t cookie, int *request_ret,
                                            Error **errp)
{
    NBDReplyChunkIter iter;
    while (nbd_reply_chunk_iter_receive(s, &iter, cookie, nullptr, nullptr, nullptr, nullptr)) {
        // Only the errors matter here.
    }
    error_propagate(errp, iter.err);
    *request_ret = iter.request_ret;
    return iter.ret;
}

int coroutine_fn nbd_co_receive_cmdread_reply(BDRVNBDState *s, uint64_t cookie, uint64_t offset,
                                              ZUVOIOVector *ziov, int *request_ret, Error **errp)
{
    NBDReplyChunkIter iter;
    NBDReply reply;
    uint8_t *payload = nullptr;
    Error *local_err = nullptr;
    NBDReadCoverage covered;

    // With structured replies negotiated, a read must be answered in chunks, so a simple reply is
    // refused from the start and not just after the first chunk.
    iter.only_structured = s->info.mode >= NBD_MODE_STRUCTURED;
    while (
        nbd_reply_chunk_iter_receive(s, &iter, cookie, ziov, &covered, &reply, &payload)) {
        int ret;
        NBDStructuredReplyChunk *chunk = &reply.structured;
        assert(nbd_reply_is_structured(&reply));
        switch (chunk->type) {
        case NBD_REPLY_TYPE_OFFSET_DATA:
            // Already read into the vector.
            break;
        case NBD_REPLY_TYPE_OFFSET_HOLE:
            ret = nbd_parse_offset_hole_payload(s, &reply.structured, payload, offset, ziov,
                                                &covered, &local_err);
            // The chunk was malformed, so the channel is shut down. The loop is not left here: the
            // next call sees the error in iter and frees the slot.
            if (ret < 0) {
                nbd_channel_error(s, ret);
                nbd_iter_channel_error(&iter, ret, &local_err);
            }
            break;
        default:
            // Error chunks end up here as well and are passed over; other types shut the channel
            // down.
            nbd_iter_unexpected_chunk(s, &iter, chunk, "CMD_READ");
        }
        g_free(payload);
        payload = nullptr;
    }
    // A reply that ended without covering the whole request would leave
    // part of the caller's buffer as it was (perhaps a bounce buffer on
    // its way to the guest): fail the read instead.
    if (!iter.ret && !iter.request_ret) {
        uint64_t total = covered.total();
        if (total < ziov->size) {
            error_setg(&iter.err, "Server reply left %" PRIu64 " bytes of the read uncovered",
                       uint64_t(ziov->size - total));
            iter.ret = -EIO;
        }
    }
    error_propagate(errp, iter.err);
    *request_ret = iter.request_ret;
    return iter.ret;
}

// Extracts the first extent of a block status chunk. The narrow form is context id, 32-bit length
// and flags; the wide one has a count after the id and 64-bit fields. Small deviations are traced
// and corrected, while a result that cannot be used is an error.
int nbd_parse_blockstatus_payload(BDRVNBDState *s, NBDStructuredReplyChunk *chunk,
                                  const uint8_t *payload, bool wide, uint64_t orig_length,
                                  uint64_t *ext_length, uint32_t *ext_flags, Error **errp)
{
    size_t pay_len = chunk->length;
    size_t ext_len = wide ? NBD_EXTENT64_SIZE : NBD_EXTENT32_SIZE;
    size_t hdr_len = wide ? NBD_EXTENDED_META_SIZE : NBD_STRUCTURED_META_SIZE;
    // One extent is the least a successful reply must hold. The check also stops an empty chunk,
    // which has no buffer to read from.
    if (pay_len < hdr_len + ext_len) {
        error_setg(errp, "Protocol error: invalid payload for NBD_REPLY_TYPE_BLOCK_STATUS");
        return -EINVAL;
    }
    uint32_t context_id = nbd_get32(payload);
    if (s->info.context_id != context_id) {
        error_setg(errp, "Protocol error: unexpected context id %d for "
                         "NBD_REPLY_TYPE_BLOCK_STATUS, when negotiated context id is %d",
                   int(context_id), int(s->info.context_id));
        return -EINVAL;
    }
    uint32_t count = 0;
    uint64_t length;
    uint32_t flags;
    if (wide) {
        count = nbd_get32(payload + 4);
        length = nbd_get64(payload + 8);
        flags = uint32_t(nbd_get64(payload + 16));
    } else {
        length = nbd_get32(payload + 4);
        flags = nbd_get32(payload + 8);
    }
    // A zero length would give the block layer no progress, and nbd_client_co_block_status asserts
    // that it is not zero.
    if (!length) {
        error_setg(errp, "Protocol error: server sent status chunk with zero length");
        return -EINVAL;
    }
    // The block layer needs aligned answers. With a minimum of 512, a length of 1000 is cut to
    // 512, which is still true for that part. A length of 100 is raised to 512, and as nothing is
    // known about the rest, the flags become 0, meaning plain data.
    if (s->info.min_block && length % s->info.min_block) {
        trace_nbd_parse_blockstatus_compliance("extent length is unaligned");
        if (length > s->info.min_block) {
            length = length / s->info.min_block * s->info.min_block;
        } else {
            length = s->info.min_block;
            flags = 0;
        }
    }
    // The request asked for one extent, so extra ones are ignored. In the narrow form count stays
    // 0, which is what wide converts to there.
    if (count != uint32_t(wide) || pay_len > hdr_len + ext_len) {
        trace_nbd_parse_blockstatus_compliance("unexpected extent count");
    }
    // The status beyond the request is dropped, so the caller is never told about more bytes than
    // it asked for.
    if (length > orig_length) {
        trace_nbd_parse_blockstatus_compliance("extent length too large");
        length = orig_length;
    }
    // nbd_client_co_block_status reads the value as flag bits. Depths above 2 are therefore folded
    // into 2, since a depth of 3 would set both low bits.
    if (s->alloc_depth && flags > 2) {
        flags = 2;
    }
    *ext_length = length;
    *ext_flags = flags;
    return 0;
}

int coroutine_fn nbd_co_receive_blockstatus_reply(BDRVNBDState *s, uint64_t cookie,
                                                  uint64_t length, uint64_t *ext_length,
                                                  uint32_t *ext_flags, int *request_ret,
                                                  Error **errp)
{
    NBDReplyChunkIter iter;
    NBDReply reply;
    uint8_t *payload = nullptr;
    Error *local_err = nullptr;
    bool received = false;

    // Zero serves below as the sign that no extent came, so the caller has to reset it before
    // every attempt.
    assert(!*ext_length);
    while (nbd_reply_chunk_iter_receive(s, &iter, cookie, nullptr, nullptr, &reply, &payload)) {
        int ret;
        NBDStructuredReplyChunk *chunk = &reply.structured;
        bool wide;
        assert(nbd_reply_is_structured(&reply));
        switch (chunk->type) {
        case NBD_REPLY_TYPE_BLOCK_STATUS_EXT:
        case NBD_REPLY_TYPE_BLOCK_STATUS:
            wide = chunk->type == NBD_REPLY_TYPE_BLOCK_STATUS_EXT;
            // The form of the chunk does not match the negotiated mode. Both forms can be parsed,
            // so this is traced and not refused.
            if ((s->info.mode >= NBD_MODE_EXTENDED) != wide) {
                trace_nbd_extended_headers_compliance("block_status");
            }
            // The request asked for a single extent in a single context, so a second status chunk
            // contradicts the first and ends the connection.
            if (received) {
                nbd_channel_error(s, -EINVAL);
                error_setg(&local_err, "Several BLOCK_STATUS chunks in reply");
                nbd_iter_channel_error(&iter, -EINVAL, &local_err);
            }
            received = true;
            ret = nbd_parse_blockstatus_payload(s, &reply.structured, payload, wide, length,
                                                ext_length, ext_flags, &local_err);
            if (ret < 0) {
                nbd_channel_error(s, ret);
                nbd_iter_channel_error(&iter, ret, &local_err);
            }
            break;
        default:
            nbd_iter_unexpected_chunk(s, &iter, chunk, "CMD_BLOCK_STATUS");
        }
        g_free(payload);
        payload = nullptr;
    }
    // A server that reports an error need not send an extent. If the loop had already recorded a
    // channel error, that one is kept and this message is freed.
    if (!*ext_length && !iter.request_ret) {
        error_setg(&local_err, "Server did not reply with any status extents");
        nbd_iter_channel_error(&iter, -EIO, &local_err);
    }
    error_propagate(errp, iter.err);
    *request_ret = iter.request_ret;
    return iter.ret;
}

// Traces the failure and frees its message, since the block layer gets just the code. The error
// must be null again before the caller's loop makes another attempt.
void nbd_request_failed(NBDRequest *request, int ret, Error **local_err)
{
    if (*local_err) {
        trace_nbd_co_request_fail(request->from, request->len, request->cookie, request->flags,
                                  request->type, nbd_cmd_lookup(request->type), ret,
                                  error_get_pretty(*local_err));
        error_free(*local_err);
        *local_err = nullptr;
    }
}

// Sends a command that returns no data and waits for its result, repeating it while the node waits
// for a reconnect. The caller's vector must stay valid throughout, because a repeated write sends
// all its data again.
int coroutine_fn nbd_co_request(BlockDriverState *bs, NBDRequest *request,
                                ZUVOIOVector *write_ziov)
{
    BDRVNBDState *s = nbd_state(bs);
    int ret;
    int request_ret;
    Error *local_err = nullptr;

    assert(request->type != NBD_CMD_READ);
    if (write_ziov) {
        assert(request->type == NBD_CMD_WRITE);
        assert(request->len == write_ziov->size);
    } else {
        assert(request->type != NBD_CMD_WRITE);
    }
    do {
        ret = nbd_co_send_request(bs, request, write_ziov);
        if (ret < 0) {
            // In a do-while loop this jumps to the condition, not to the top: a failed send is
            // tried again just when the node is still waiting to reconnect.
            continue;
        }
        ret = nbd_co_receive_return_code(s, request->cookie, &request_ret, &local_err);
        nbd_request_failed(request, ret, &local_err);
    } while (ret < 0 && nbd_client_will_reconnect(s));
    // ret describes the connection and takes precedence. request_ret has been set whenever ret is
    // 0, because a reply was then received to the end.
    return ret ? ret : request_ret;
}

int coroutine_fn nbd_client_co_preadv(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                      ZUVOIOVector *ziov, BdrvRequestFlags)
{
    BDRVNBDState *s = nbd_state(bs);
    int ret;
    int request_ret;
    Error *local_err = nullptr;
    NBDRequest request;
    request.type = NBD_CMD_READ;
    request.from = uint64_t(offset);
    request.len = uint64_t(bytes);

    assert(bytes <= NBD_MAX_TRANSFER);
    if (!bytes) {
        return 0;
    }
    // The block layer rounds sizes up to sectors: the part past the
    // export's end reads as zeros and is not asked for.
    if (request.from >= s->info.size) {
        assert(bytes < BDRV_SECTOR_SIZE);
        zuvo_iovec_memset(ziov, 0, 0, size_t(bytes));
        return 0;
    }
    ZUVOIOVector inside;
    bool shortened = false;
    // Example: with an export of 1000 bytes, a read of 1024 at 0 has a slop of 24. The request
    // shrinks to 1000 bytes and positions 1000 to 1023 are zeroed here.
    if (request.from + request.len > s->info.size) {
        uint64_t slop = request.from + request.len - s->info.size;
        assert(slop < BDRV_SECTOR_SIZE);
        request.len -= slop;
        zuvo_iovec_memset(ziov, size_t(request.len), 0, size_t(slop));
        // The reply has to be received into a vector of exactly the requested length. With the
        // full one, a simple reply would wait for bytes the server does not send, and the coverage
        // check would find the tail missing.
        zuvo_iovec_init(&inside, ziov->niov);
        zuvo_iovec_concat(&inside, ziov, 0, size_t(request.len));
        shortened = true;
    }
    ZUVOIOVector *target = shortened ? &inside : ziov;
    do {
        ret = nbd_co_send_request(bs, &request, nullptr);
        if (ret < 0) {
            continue;
        }
        // A repeated read starts with a fresh coverage record, so chunks received before the
        // connection was lost do not count for the new reply.
        ret = nbd_co_receive_cmdread_reply(s, request.cookie, request.from, target, &request_ret,
                                           &local_err);
        nbd_request_failed(&request, ret, &local_err);
    } while (ret < 0 && nbd_client_will_reconnect(s));
    if (shortened) {
        zuvo_iovec_destroy(&inside);
    }
    return ret ? ret : request_ret;
}

int coroutine_fn nbd_client_co_pwritev(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                       ZUVOIOVector *ziov, BdrvRequestFlags flags)
{
    BDRVNBDState *s = nbd_state(bs);
    NBDRequest request;
    request.type = NBD_CMD_WRITE;
    request.from = uint64_t(offset);
    request.len = uint64_t(bytes);

    assert(!(s->info.flags & NBD_FLAG_READ_ONLY));
    // The flag asks for this write to be on stable storage before the reply.
    // nbd_handle_updated_info offers it to the block layer if the server supports it.
    if (flags & BDRV_REQ_FUA) {
        assert(s->info.flags & NBD_FLAG_SEND_FUA);
        request.flags |= NBD_CMD_FLAG_FUA;
    }
    assert(bytes <= NBD_MAX_TRANSFER);
    if (!bytes) {
        return 0;
    }
    return nbd_co_request(bs, &request, ziov);
}

int coroutine_fn nbd_client_co_pwrite_zeroes(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                             BdrvRequestFlags flags)
{
    BDRVNBDState *s = nbd_state(bs);
    NBDRequest request;
    request.type = NBD_CMD_WRITE_ZEROES;
    request.from = uint64_t(offset);
    request.len = uint64_t(bytes);

    // Compact and structured headers have a 32-bit length field; a larger length needs the
    // extended mode.
    assert(s->info.mode >= NBD_MODE_EXTENDED || bytes <= UINT32_MAX);
    assert(!(s->info.flags & NBD_FLAG_READ_ONLY));
    // Lets the block layer fall back to another way of writing zeroes, in contrast to discard,
    // which may simply be left out.
    if (!(s->info.flags & NBD_FLAG_SEND_WRITE_ZEROES)) {
        return -ENOTSUP;
    }
    if (flags & BDRV_REQ_FUA) {
        assert(s->info.flags & NBD_FLAG_SEND_FUA);
        request.flags |= NBD_CMD_FLAG_FUA;
    }
    // The meaning is inverted on the wire: the block layer says when unmapping is allowed, the
    // protocol when it is forbidden.
    if (!(flags & BDRV_REQ_MAY_UNMAP)) {
        request.flags |= NBD_CMD_FLAG_NO_HOLE;
    }
    if (flags & BDRV_REQ_NO_FALLBACK) {
        assert(s->info.flags & NBD_FLAG_SEND_FAST_ZERO);
        request.flags |= NBD_CMD_FLAG_FAST_ZERO;
    }
    if (!bytes) {
        return 0;
    }
    return nbd_co_request(bs, &request, nullptr);
}

// Without server support there is no command to send, so the flush reports success.
int coroutine_fn nbd_client_co_flush(BlockDriverState *bs)
{
    BDRVNBDState *s = nbd_state(bs);
    if (!(s->info.flags & NBD_FLAG_SEND_FLUSH)) {
        return 0;
    }
    NBDRequest request;
    request.type = NBD_CMD_FLUSH;
    return nbd_co_request(bs, &request, nullptr);
}

// A discard is only a hint, so a server without trim support gives success with nothing done, not
// an error.
int coroutine_fn nbd_client_co_pdiscard(BlockDriverState *bs, int64_t offset, int64_t bytes)
{
    BDRVNBDState *s = nbd_state(bs);
    assert(s->info.mode >= NBD_MODE_EXTENDED || bytes <= UINT32_MAX);
    if (!(s->info.flags & NBD_FLAG_SEND_TRIM) || !bytes) {
        return 0;
    }
    NBDRequest request;
    request.type = NBD_CMD_TRIM;
    request.from = uint64_t(offset);
    request.len = uint64_t(bytes);
    return nbd_co_request(bs, &request, nullptr);
}

// Asks for the status of the range's start. The answer may cover less than the range, and the
// length in pnum tells the block layer where to ask next.
int coroutine_fn nbd_client_co_block_status(BlockDriverState *bs, unsigned int, int64_t offset,
                                            int64_t bytes, int64_t *pnum, int64_t *map,
                                            BlockDriverState **file)
{
    BDRVNBDState *s = nbd_state(bs);
    int ret;
    int request_ret;
    uint64_t ext_length = 0;
    uint32_t ext_flags = 0;
    Error *local_err = nullptr;

    // With no status context negotiated, the whole range is reported as data. That can cost extra
    // reads but does not pass data off as a hole.
    if (!s->info.base_allocation) {
        *pnum = bytes;
        *map = offset;
        *file = bs;
        return BDRV_STATUS_DATA | BDRV_STATUS_OFFSET_VALID;
    }
    NBDRequest request;
    request.type = NBD_CMD_BLOCK_STATUS;
    request.from = uint64_t(offset);
    // The inner MIN keeps the subtraction from wrapping for an offset past the end: with a size of
    // 1000 and an offset of 1024 it gives 1000 - 1000, so the length is 0.
    request.len = MIN(uint64_t(bytes), s->info.size - MIN(s->info.size, uint64_t(offset)));
    request.flags = NBD_CMD_FLAG_REQ_ONE;
    if (s->info.mode < NBD_MODE_EXTENDED) {
        // Without extended headers the length must fit in 32 bits, and rounding down keeps it
        // aligned. An alignment of 512 gives 2147483136.
        request.len =
            MIN(request.len, uint64_t(ROUND_DOWN(INT_MAX, int64_t(bs->bl.request_alignment))));
    }
    // Past the export's end (by less than a sector) reads as zeros.
    if (uint64_t(offset) >= s->info.size) {
        *pnum = bytes;
        assert(bytes < BDRV_SECTOR_SIZE);
        // No offset is reported as valid here, since these bytes do not exist on the export.
        return BDRV_STATUS_ZERO;
    }
    if (s->info.min_block) {
        assert(IS_ALIGNED(request.len, s->info.min_block));
    }
    do {
        ret = nbd_co_send_request(bs, &request, nullptr);
        if (ret < 0) {
            continue;
        }
        // An earlier attempt may have stored an extent before its connection failed, and the
        // receiver asserts that it starts from zero.
        ext_length = 0;
        ret = nbd_co_receive_blockstatus_reply(s, request.cookie, request.len, &ext_length,
                                               &ext_flags, &request_ret, &local_err);
        nbd_request_failed(&request, ret, &local_err);
    } while (ret < 0 && nbd_client_will_reconnect(s));
    if (ret < 0 || request_ret < 0) {
        return ret ? ret : request_ret;
    }
    assert(ext_length);
    *pnum = int64_t(ext_length);
    *map = offset;
    *file = bs;
    // HOLE and ZERO are independent bits. A hole that is not known to read as zeros yields neither
    // the data nor the zero status.
    return (ext_flags & NBD_STATE_HOLE ? 0 : BDRV_STATUS_DATA) |
           (ext_flags & NBD_STATE_ZERO ? BDRV_STATUS_ZERO : 0) | BDRV_STATUS_OFFSET_VALID;
}

// ---- Options and file names ----

ZuvoOptsList nbd_runtime_opts = {
    .name = "nbd",
    .implied_opt_name = nullptr,
    .merge_lists = false,
    .head = ZTAILQ_HEAD_INITIALIZER(nbd_runtime_opts.head),
    .desc =
        {
            {.name = "host", .type = ZUVO_OPT_STRING, .help = "TCP host to connect to"},
            {.name = "port", .type = ZUVO_OPT_STRING, .help = "TCP port to connect to"},
            {.name = "path", .type = ZUVO_OPT_STRING, .help = "Unix socket path to connect to"},
            {.name = "export", .type = ZUVO_OPT_STRING, .help = "Name of the NBD export to open"},
            {.name = "tls-creds", .type = ZUVO_OPT_STRING, .help = "ID of the TLS credentials to use"},
            {.name = "tls-hostname",
             .type = ZUVO_OPT_STRING,
             .help = "Override hostname for validating TLS x509 certificate"},
            {.name = "x-dirty-bitmap",
             .type = ZUVO_OPT_STRING,
             .help = "experimental: expose named dirty bitmap in place of block status"},
            {.name = "reconnect-delay",
             .type = ZUVO_OPT_NUMBER,
             .help = "On an unexpected disconnect, the nbd client tries to connect again until "
                     "succeeding or encountering a serious error.  During the first "
                     "@reconnect-delay seconds, all requests are paused and will be rerun on a "
                     "successful reconnect. After that time, any delayed requests and all "
                     "future requests before a successful reconnect will immediately fail. "
                     "Default 0"},
            {.name = "open-timeout",
             .type = ZUVO_OPT_NUMBER,
             .help = "In seconds. If zero, the nbd driver tries the connection only once, and "
                     "fails to open if the connection fails. If non-zero, the nbd driver will "
                     "repeat connection attempts until successful or until @open-timeout "
                     "seconds have elapsed. Default 0"},
            {},
        },
};

// The entry "server." is a key prefix, the one under which nbd_config looks for the flattened
// address. The null pointer ends the list.
const char *const nbd_strong_runtime_opts[] = {
    "path", "host", "port", "export", "tls-creds", "tls-hostname", "server.", nullptr,
};

// A file name supplies the address and the export itself, so the same options given separately
// would be ambiguous. TLS and timing options are not affected.
bool nbd_has_filename_options_conflict(ZDict *options, Error **errp)
{
    for (const ZDictEntry *e = zdict_first(options); e; e = zdict_next(options, e)) {
        const char *key = zdict_entry_key(e);
        if (!strcmp(key, "host") || !strcmp(key, "port") || !strcmp(key, "path") ||
            !strcmp(key, "export") || g_str_has_prefix(key, "server.")) {
            error_setg(errp, "Option '%s' cannot be used with a file name", key);
            return true;
        }
    }
    return false;
}

// 0 or -EINVAL (the caller reports "No valid URL specified").
int nbd_parse_uri(const char *filename, ZDict *options)
{
    g_autoptr(GUri) uri = g_uri_parse(filename, G_URI_FLAGS_NON_DNS, nullptr);
    if (!uri) {
        return -EINVAL;
    }
    const char *scheme = g_uri_get_scheme(uri);
    bool is_unix;
    if (!g_strcmp0(scheme, "nbd") || !g_strcmp0(scheme, "nbd+tcp")) {
        is_unix = false;
    } else if (!g_strcmp0(scheme, "nbd+unix")) {
        is_unix = true;
    } else {
        return -EINVAL;
    }
    const char *path = g_uri_get_path(uri);
    // Just one slash is dropped, the one that separates host and path. The path "//disk" therefore
    // names the export "/disk".
    if (path[0] == '/') {
        path++;
    }
    if (path[0]) {
        zdict_put_str(options, "export", path);
    }
    const char *query = g_uri_get_query(uri);
    g_auto(GStrv) params = query ? g_strsplit(query, "&", -1) : nullptr;
    guint n_params = params ? g_strv_length(params) : 0;
    const char *host = g_uri_get_host(uri);
    int port = g_uri_get_port(uri);
    if (is_unix) {
        // nbd+unix:///export?socket=path
        if ((host && host[0]) || port > 0 || n_params != 1 ||
            !g_str_has_prefix(params[0], "socket=")) {
            return -EINVAL;
        }
        zdict_put_str(options, "server.type", "unix");
        zdict_put_str(options, "server.path", params[0] + strlen("socket="));
    } else {
        // The TCP form takes no query parameters and must name a host.
        if (n_params || !host || !host[0]) {
            return -EINVAL;
        }
        zdict_put_str(options, "server.type", "inet");
        zdict_put_str(options, "server.host", host);
        // g_uri_get_port returns -1 if the URI has no port, and 10809 is the port registered for
        // NBD. The options hold strings, hence the formatting.
        g_autofree char *port_str = g_strdup_printf("%d", port > 0 ? port : 10809);
        zdict_put_str(options, "server.port", port_str);
    }
    return 0;
}

// Translates a file name into the "export" and "server." options that nbd_process_options reads
// later. Names with "://" are URIs and the rest use the older form, such as
// "nbd:localhost:10809:exportname=disk" or "nbd:unix:/tmp/sock".
void nbd_parse_filename(const char *filename, ZDict *options, Error **errp)
{
    if (nbd_has_filename_options_conflict(options, errp)) {
        return;
    }
    if (strstr(filename, "://")) {
        if (nbd_parse_uri(filename, options) < 0) {
            error_setg(errp, "No valid URL specified");
        }
        return;
    }
    g_autofree char *file = g_strdup(filename);
    char *export_name = strstr(file, ":exportname=");
    if (export_name) {
        if (export_name[strlen(":exportname=")] == '\0') {
            return;
        }
        // Cuts the copy in two at the marker: "nbd:localhost:10809:exportname=disk" leaves
        // "nbd:localhost:10809" in file and "disk" as the export. The name is taken off first
        // because it may contain colons itself.
        export_name[0] = '\0';
        export_name += strlen(":exportname=");
        zdict_put_str(options, "export", export_name);
    }
    const char *host_spec;
    if (!strstart(file, "nbd:", &host_spec)) {
        error_setg(errp, "File name string for NBD must start with 'nbd:'");
        return;
    }
    // Only "nbd:" was given. This is no error yet, as it is nbd_config that reports a missing
    // address.
    if (!*host_spec) {
        return;
    }
    const char *unixpath;
    if (strstart(host_spec, "unix:", &unixpath)) {
        zdict_put_str(options, "server.type", "unix");
        zdict_put_str(options, "server.path", unixpath);
    } else {
        InetSocketAddress *addr = g_new0(InetSocketAddress, 1);
        if (inet_parse(addr, host_spec, errp) == 0) {
            zdict_put_str(options, "server.type", "inet");
            zdict_put_str(options, "server.host", addr->host);
            zdict_put_str(options, "server.port", addr->port);
        }
        zapi_free_InetSocketAddress(addr);
    }
}

// Converts the flat path, host and port options into "server." keys, so nbd_config has a single
// form to read. A port on its own passes through here unconverted, and the missing address is then
// reported by nbd_config.
bool nbd_process_legacy_socket_options(ZDict *output_options, ZuvoOpts *legacy_opts,
                                       Error **errp)
{
    const char *path = zuvo_opt_get(legacy_opts, "path");
    const char *host = zuvo_opt_get(legacy_opts, "host");
    const char *port = zuvo_opt_get(legacy_opts, "port");
    if (!path && !host && !port) {
        return true;
    }
    // Both forms at once would merge into one address made of two sources, so the mixture is
    // refused.
    for (const ZDictEntry *e = zdict_first(output_options); e; e = zdict_next(output_options, e)) {
        if (g_str_has_prefix(zdict_entry_key(e), "server.")) {
            error_setg(errp, "Cannot use 'server' and path/host/port at the same time");
            return false;
        }
    }
    if (path && host) {
        error_setg(errp, "path and host may not be used at the same time");
        return false;
    } else if (path) {
        if (port) {
            error_setg(errp, "port may not be used without host");
            return false;
        }
        zdict_put_str(output_options, "server.type", "unix");
        zdict_put_str(output_options, "server.path", path);
    } else if (host) {
        zdict_put_str(output_options, "server.type", "inet");
        zdict_put_str(output_options, "server.host", host);
        zdict_put_str(output_options, "server.port", port ? port : NBD_DEFAULT_PORT);
    }
    return true;
}

// Moves the "server." keys out of the options and turns them into a socket address that the caller
// owns. Null means failure with errp set.
SocketAddress *nbd_config(ZDict *options, Error **errp)
{
    ZDict *addr = nullptr;
    zdict_extract_subzdict(options, &addr, "server.");
    if (!zdict_size(addr)) {
        error_setg(errp, "NBD server address missing");
        zobject_unref(addr);
        return nullptr;
    }
    SocketAddress *saddr = nullptr;
    // This visitor takes flattened keys and accepts scalars as strings or in their own type, since
    // the options can come from a command line or from JSON.
    Visitor *iv = zobject_input_visitor_new_flat_confused(addr, errp);
    if (iv) {
        if (!visit_type_SocketAddress(iv, nullptr, &saddr, errp)) {
            saddr = nullptr;
        }
        visit_free(iv);
    }
    zobject_unref(addr);
    if (saddr && socket_address_parse_named_fd(saddr, errp) < 0) {
        zapi_free_SocketAddress(saddr);
        return nullptr;
    }
    return saddr;
}

// Fills the state from the options. On failure the fields set so far stay in place, and nbd_open
// releases them through nbd_clear_bdrvstate.
int nbd_process_options(BlockDriverState *bs, ZDict *options, Error **errp)
{
    BDRVNBDState *s = nbd_state(bs);
    ZuvoOpts *opts = zuvo_opts_create(&nbd_runtime_opts, nullptr, false, &error_abort);
    int ret = -EINVAL;

    if (!zuvo_opts_absorb_zdict(opts, options, errp)) {
        goto error;
    }
    // Must run before nbd_config, which sees only the "server." keys this step may add.
    if (!nbd_process_legacy_socket_options(options, opts, errp)) {
        goto error;
    }
    s->saddr = nbd_config(options, errp);
    if (!s->saddr) {
        goto error;
    }
    s->export_name = g_strdup(zuvo_opt_get(opts, "export"));
    // The protocol limits string lengths, so an oversized name is reported here and not in the
    // middle of a handshake.
    if (s->export_name && strlen(s->export_name) > NBD_MAX_STRING_SIZE) {
        error_setg(errp, "export name too long to send to server");
        goto error;
    }
    s->tlscredsid = g_strdup(zuvo_opt_get(opts, "tls-creds"));
    if (s->tlscredsid) {
        s->tlscreds =
            nbd_get_tls_creds(s->tlscredsid, ZCRYPTO_TLS_CREDS_ENDPOINT_CLIENT, errp);
        if (!s->tlscreds) {
            goto error;
        }
        s->tlshostname = g_strdup(zuvo_opt_get(opts, "tls-hostname"));
        // The server's certificate is checked against the host being connected to unless the user
        // named another. A Unix socket has no host name to fall back on.
        if (!s->tlshostname && s->saddr->type == SOCKET_ADDRESS_TYPE_INET) {
            s->tlshostname = g_strdup(s->saddr->u.inet.host);
        }
    }
    s->x_dirty_bitmap = g_strdup(zuvo_opt_get(opts, "x-dirty-bitmap"));
    if (s->x_dirty_bitmap && strlen(s->x_dirty_bitmap) > NBD_MAX_STRING_SIZE) {
        error_setg(errp, "x-dirty-bitmap query too long to send to server");
        goto error;
    }
    {
        uint64_t delay = zuvo_opt_get_number(opts, "reconnect-delay", 0);
        uint64_t timeout = zuvo_opt_get_number(opts, "open-timeout", 0);
        // Checked before narrowing, because a value such as 4294967296 would otherwise turn into 0
        // and switch the feature off without notice.
        if (delay > UINT32_MAX || timeout > UINT32_MAX) {
            error_setg(errp, "%s is too large", delay > UINT32_MAX ? "reconnect-delay"
                                                                   : "open-timeout");
            goto error;
        }
        s->reconnect_delay = uint32_t(delay);
        s->open_timeout = uint32_t(timeout);
    }
    ret = 0;
error:
    zuvo_opts_del(opts);
    return ret;
}

// Sets up the locks, the options and the connection object, then connects synchronously. Each
// failure after the yank instance is registered goes through the fail label, which undoes
// everything; a failed registration only has the mutex to undo.
int nbd_open(BlockDriverState *bs, ZDict *options, int, Error **errp)
{
    BDRVNBDState *s = nbd_state(bs);
    s->bs = bs;
    zuvo_mutex_init(&s->requests_lock);
    zuvo_co_queue_init(&s->free_sema);
    zuvo_co_mutex_init(&s->send_mutex);
    zuvo_co_mutex_init(&s->receive_mutex);

    if (!yank_register_instance(nbd_yank_instance(s), errp)) {
        zuvo_mutex_destroy(&s->requests_lock);
        return -EEXIST;
    }
    int ret = nbd_process_options(bs, options, errp);
    if (ret < 0) {
        goto fail;
    }
    s->conn = nbd_client_connection_new(s->saddr, true, s->export_name, s->x_dirty_bitmap,
                                        s->tlscreds, s->tlshostname);
    // With a time-out the connection object keeps trying until the timer cancels it. Without one a
    // single attempt decides the open.
    if (s->open_timeout) {
        nbd_client_connection_enable_retry(s->conn);
        open_timer_init(s, uint64_t(zuvo_clock_get_ns(ZUVO_CLOCK_REALTIME)) +
                               uint64_t(s->open_timeout) * NANOSECONDS_PER_SECOND);
    }
    // Set by hand for the first connect. nbd_do_establish_connection replaces it with CONNECTED on
    // success.
    s->state = NBD_CLIENT_CONNECTING_WAIT;
    ret = nbd_do_establish_connection(bs, true, errp);
    if (ret < 0) {
        goto fail;
    }
    // Once open, a lost connection is retried in the background.
    open_timer_del(s);
    nbd_client_connection_enable_retry(s->conn);
    return 0;

fail:
    // Has to precede nbd_clear_bdrvstate, which asserts that no timer is left.
    open_timer_del(s);
    nbd_clear_bdrvstate(bs);
    zuvo_mutex_destroy(&s->requests_lock);
    return ret;
}

// Forces a stuck connection down on request. QUIT rather than a connecting state makes the pending
// requests fail at once, with no reconnect.
void nbd_yank(void *opaque)
{
    BlockDriverState *bs = static_cast<BlockDriverState *>(opaque);
    BDRVNBDState *s = nbd_state(bs);
    ZUVO_LOCK_GUARD(&s->requests_lock);
    zio_channel_shutdown(s->ioc, ZIO_CHANNEL_SHUTDOWN_BOTH, nullptr);
    s->state = NBD_CLIENT_QUIT;
}

// Says goodbye to the server and drops the channel. The result of the send is ignored, because the
// connection ends either way.
void nbd_client_close(BlockDriverState *bs)
{
    BDRVNBDState *s = nbd_state(bs);
    if (s->ioc) {
        NBDRequest request;
        request.type = NBD_CMD_DISC;
        request.mode = s->info.mode;
        nbd_send_request(s->ioc, &request);
        // No request may still be in flight.
        assert(!s->in_flight);
        zio_channel_shutdown(s->ioc, ZIO_CHANNEL_SHUTDOWN_BOTH, nullptr);
        // Unregistered before the channel is released, so that a yank cannot reach a channel that
        // is gone.
        yank_unregister_function(nbd_yank_instance(s), nbd_yank, bs);
        object_unref(OBJECT(s->ioc));
        s->ioc = nullptr;
    }
    s->state = NBD_CLIENT_QUIT;
}

void nbd_close(BlockDriverState *bs)
{
    BDRVNBDState *s = nbd_state(bs);
    nbd_client_close(bs);
    nbd_clear_bdrvstate(bs);
    zuvo_mutex_destroy(&s->requests_lock);
}

// Turns the negotiated block sizes into limits for the block layer. The assertions in the request
// functions rely on them.
void nbd_refresh_limits(BlockDriverState *bs, Error **)
{
    BDRVNBDState *s = nbd_state(bs);
    uint32_t min = s->info.min_block;
    // A server maximum of 0 means that none was given. The driver's own limit applies in that case
    // and also caps larger values.
    uint32_t max = MIN(s->info.max_block ? s->info.max_block : NBD_MAX_TRANSFER, NBD_MAX_TRANSFER);
    // Without a server minimum, the block layer's 512-byte sectors fit an
    // export whose size is a multiple of them and which reports no holes.
    if (!min) {
        // An export of 1000 bytes gets an alignment of 1, so its tail can be reached. Block status
        // also needs 1, since the server may report extents smaller than a sector.
        min = (!IS_ALIGNED(s->info.size, BDRV_SECTOR_SIZE) || s->info.base_allocation)
                  ? 1
                  : BDRV_SECTOR_SIZE;
    }
    bs->bl.request_alignment = min;
    // Discards carry no data, so the limit is the largest aligned int and not the transfer size.
    bs->bl.max_pdiscard = ROUND_DOWN(INT_MAX, int64_t(min));
    bs->bl.max_pwrite_zeroes = max;
    bs->bl.max_transfer = max;
    // Extended headers have 64-bit lengths, so zeroing and discarding need no cap; 0 stands for no
    // limit. Transfers with data keep theirs.
    if (s->info.mode >= NBD_MODE_EXTENDED) {
        bs->bl.max_pdiscard = bs->bl.max_pwrite_zeroes = 0;
    }
    if (s->info.opt_block && s->info.opt_block > bs->bl.opt_transfer) {
        bs->bl.opt_transfer = s->info.opt_block;
    }
}

// An export cannot be resized from the client. A request for exactly the current size succeeds,
// and so does a smaller size that need not be exact, with the export left as it is.
int coroutine_fn nbd_co_truncate(BlockDriverState *bs, int64_t offset, bool exact, PreallocMode,
                                 BdrvRequestFlags, Error **errp)
{
    BDRVNBDState *s = nbd_state(bs);
    if (uint64_t(offset) != s->info.size && exact) {
        error_setg(errp, "Cannot resize NBD nodes");
        return -ENOTSUP;
    }
    if (uint64_t(offset) > s->info.size) {
        error_setg(errp, "Cannot grow NBD nodes");
        return -EINVAL;
    }
    return 0;
}

int64_t coroutine_fn nbd_co_getlength(BlockDriverState *bs)
{
    return int64_t(nbd_state(bs)->info.size);
}

// Read-only is a property of the export, so switching to read/write is refused before any state
// changes.
int nbd_client_reopen_prepare(BDRVReopenState *state, BlockReopenQueue *, Error **errp)
{
    BDRVNBDState *s = nbd_state(state->bs);
    if ((state->flags & BDRV_OPEN_READ_WRITE) && (s->info.flags & NBD_FLAG_READ_ONLY)) {
        error_setg(errp, "Can't reopen read-only NBD mount as read/write");
        return -EACCES;
    }
    return 0;
}

// Builds a URI that would open the same node again. If the address cannot be written that way, no
// branch matches and the file name is left untouched.
void nbd_refresh_filename(BlockDriverState *bs)
{
    BDRVNBDState *s = nbd_state(bs);
    const char *host = nullptr;
    const char *port = nullptr;
    const char *path = nullptr;
    int len = 0;
    if (s->saddr->type == SOCKET_ADDRESS_TYPE_INET) {
        const InetSocketAddress *inet = &s->saddr->u.inet;
        // Address family restrictions and port ranges have no place in the URI, and a name without
        // them would describe another configuration.
        if (!inet->has_ipv4 && !inet->has_ipv6 && !inet->has_to) {
            host = inet->host;
            port = inet->port;
        }
    } else if (s->saddr->type == SOCKET_ADDRESS_TYPE_UNIX) {
        path = s->saddr->u.z_unix.path;
    }
    if (path && s->export_name) {
        len = snprintf(bs->exact_filename, sizeof(bs->exact_filename),
                       "nbd+unix:///%s?socket=%s", s->export_name, path);
    } else if (path && !s->export_name) {
        len = snprintf(bs->exact_filename, sizeof(bs->exact_filename), "nbd+unix://?socket=%s",
                       path);
    } else if (host && s->export_name) {
        len = snprintf(bs->exact_filename, sizeof(bs->exact_filename), "nbd://%s:%s/%s", host,
                       port, s->export_name);
    } else if (host && !s->export_name) {
        len = snprintf(bs->exact_filename, sizeof(bs->exact_filename), "nbd://%s:%s", host,
                       port);
    }
    // snprintf returns the length it needed. A truncated name would point to another export or
    // socket, so none is given.
    if (len >= int(sizeof(bs->exact_filename))) {
        bs->exact_filename[0] = '\0';
    }
}

char *nbd_dirname(BlockDriverState *, Error **errp)
{
    error_setg(errp, "Cannot generate a base directory for NBD nodes");
    return nullptr;
}

// Both timers sit in the timer list of the context being left. They exist only while a connection
// attempt runs, so a node that is idle has none.
void nbd_detach_aio_context(BlockDriverState *bs)
{
    BDRVNBDState *s = nbd_state(bs);
    assert(!s->open_timer);
    assert(!s->reconnect_delay_timer);
}

void nbd_attach_aio_context(BlockDriverState *bs, AioContext *)
{
    nbd_detach_aio_context(bs);
}

// Makes requests that wait for a reconnect fail soon, without waiting for the rest of the delay. A
// live connection is not touched.
void nbd_cancel_in_flight(BlockDriverState *bs)
{
    BDRVNBDState *s = nbd_state(bs);
    reconnect_delay_timer_del(s);
    zuvo_mutex_lock(&s->requests_lock);
    // Changed before the cancel, so the request that wakes up sees that it must not try again.
    if (s->state == NBD_CLIENT_CONNECTING_WAIT) {
        s->state = NBD_CLIENT_CONNECTING_NOWAIT;
    }
    zuvo_mutex_unlock(&s->requests_lock);
    nbd_co_establish_connection_cancel(s->conn);
}

// Builds the table shared by the three drivers, which differ only in the protocol name that
// selects them.
BlockDriver nbd_driver_table(const char *protocol_name)
{
    BlockDriver d;
    d.format_name = "nbd";
    d.protocol_name = protocol_name;
    d.instance_size = sizeof(BDRVNBDState);
    d.create_opts = &bdrv_create_opts_simple;
    d.bdrv_co_create_opts = bdrv_co_create_opts_simple;
    d.strong_runtime_opts = nbd_strong_runtime_opts;
    d.bdrv_parse_filename = nbd_parse_filename;
    d.bdrv_open = nbd_open;
    d.bdrv_close = nbd_close;
    d.bdrv_reopen_prepare = nbd_client_reopen_prepare;
    d.bdrv_refresh_filename = nbd_refresh_filename;
    d.bdrv_dirname = nbd_dirname;
    d.bdrv_refresh_limits = nbd_refresh_limits;
    d.bdrv_cancel_in_flight = nbd_cancel_in_flight;
    d.bdrv_attach_aio_context = nbd_attach_aio_context;
    d.bdrv_detach_aio_context = nbd_detach_aio_context;
    d.bdrv_co_truncate = nbd_co_truncate;
    d.bdrv_co_getlength = nbd_co_getlength;
    d.bdrv_co_preadv = nbd_client_co_preadv;
    d.bdrv_co_pwritev = nbd_client_co_pwritev;
    d.bdrv_co_pwrite_zeroes = nbd_client_co_pwrite_zeroes;
    d.bdrv_co_pdiscard = nbd_client_co_pdiscard;
    d.bdrv_co_flush_to_os = nbd_client_co_flush;
    d.bdrv_co_block_status = nbd_client_co_block_status;
    return d;
}

} // namespace

BlockDriver bdrv_nbd = nbd_driver_table("nbd");
BlockDriver bdrv_nbd_tcp = nbd_driver_table("nbd+tcp");
BlockDriver bdrv_nbd_unix = nbd_driver_table("nbd+unix");

namespace
{

// Registers one driver per URI scheme that nbd_parse_uri accepts; the older "nbd:" form falls
// under the first.
void bdrv_nbd_init(void)
{
    bdrv_register(&bdrv_nbd);
    bdrv_register(&bdrv_nbd_tcp);
    bdrv_register(&bdrv_nbd_unix);
}

} // namespace

block_init(bdrv_nbd_init);
