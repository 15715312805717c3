// The NBD server side: the NBD export type of the block export registry, the
// per-connection client, the option haggling and the transmission phase.
//
// Every byte a client sends is untrusted: option lengths, names, request
// offsets and lengths are checked before they size a read or index anything.
// A request header that a drain interrupts part-way is kept in the client, so
// the next reader continues it and the stream stays aligned.
#include "block/nbd.h"

#include <errno.h>
#include <string.h>

#include <string>

#include "block/block-backend-global-state.h"
#include "block/block-backend-io.h"
#include "block/block-chain.h"
#include "block/block-io.h"
#include "block/block.h"
#include "block/block-options.h"
#include "block/block_int.h"
#include "block/dirty-bitmap.h"
#include "block/graph-lock.h"
#include "block/bitmap-zmp.h"
#include "io/channel-tls.h"
#include "trace/trace-nbd.h"
#include "util/atomic.h"
#include "util/coroutine.h"
#include "util/error-report.h"
#include "util/main-loop.h"
#include "util/thread.h"
#include "util/timer.h"

// A selection of metadata contexts for one export. The bitmaps array is owned and has one entry
// per bitmap of exp, or is null when there are none, so its indexes mean nothing for another
// export. A count of 0 stands for "nothing negotiated".
struct NBDMetaContexts {
    NBDExport *exp = nullptr;
    size_t count = 0;
    bool base_allocation = false;
    bool allocation_depth = false;
    bool *bitmaps = nullptr;
};

// One served export. The name is non-null while the export can be found by clients and turns null
// at shutdown. Attached clients sit in the clients list and hold a reference on common, so the
// record outlives them.
struct NBDExport {
    BlockExport common;
    char *name;
    char *description;
    uint64_t size;
    uint16_t nbdflags;
    ZTAILQ_HEAD(, NBDClient) clients;
    ZTAILQ_ENTRY(NBDExport) next;
    BlockBackend *eject_notifier_blk;
    Notifier eject_notifier;
    bool allocation_depth;
    BdrvDirtyBitmap **export_bitmaps;
    size_t nr_export_bitmaps;
};
// The callbacks below receive a BlockExport pointer and cast it to NBDExport. That works because
// common sits at offset 0 of a standard-layout type; a field put in front of it stops the build
// here instead of breaking the casts at run time.
static_assert(std::is_standard_layout_v<NBDExport>);
static_assert(offsetof(NBDExport, common) == 0);

// Names in this list are unique, because nbd_export_create refuses a duplicate. An export leaves
// it in nbd_export_request_shutdown, before it is deleted.
static ZTAILQ_HEAD(, NBDExport) exports = ZTAILQ_HEAD_INITIALIZER(exports);

// State of one connection, from the greeting to the last reply. The mutex named lock guards
// closing, quiescing, read_yielding, recv_coroutine and nb_requests, while send_lock is a
// coroutine lock that keeps one reply's bytes together. The object is reference-counted and is
// freed in nbd_client_put.
struct NBDClient {
    int refcount = 0;
    void (*close_fn)(NBDClient *, bool) = nullptr;
    void *owner = nullptr;
    ZuvoMutex lock = {};
    NBDExport *exp = nullptr;
    ZCryptoTLSCreds *tlscreds = nullptr;
    char *tlsauthz = nullptr;
    uint32_t handshake_max_secs = 0;
    // The raw socket. It equals ioc until STARTTLS replaces ioc with the TLS channel, and the
    // option loop compares the two to learn whether TLS is active. Traffic goes through ioc.
    ZIOChannelSocket *sioc = nullptr;
    ZIOChannel *ioc = nullptr;
    Coroutine *recv_coroutine = nullptr;
    CoMutex send_lock = {};
    Coroutine *send_coroutine = nullptr;
    bool read_yielding = false;
    bool quiescing = false;
    ZTAILQ_ENTRY(NBDClient) next = {};
    // Counts the request that is still being read as well as those being carried out, so an idle
    // connection in the transmission phase normally has 1 here, not 0.
    int nb_requests = 0;
    bool closing = false;
    // Zero turns the alignment check off. It is set by a successful GO that asked for the block
    // sizes.
    uint32_t check_align = 0;
    NBDMode mode = NBD_MODE_OLDSTYLE;
    NBDMetaContexts contexts = {};
    uint32_t opt = 0;
    // Bytes of the current option that are still unread. The nbd_opt_ readers lower it as they go,
    // and it must be 0 before the next option header is read.
    uint32_t optlen = 0;
    // The request header received so far; a reader interrupted by a drain
    // leaves it here for the next reader.
    uint8_t header[NBD_EXTENDED_REQUEST_SIZE] = {};
    size_t header_received = 0;
    ZUVOTimer *handshake_timer = nullptr;
};

// One request slot. The data buffer is block-aligned and freed in nbd_request_put. The complete
// flag says that the stream stands at a request boundary; if it is still false after the reply,
// nbd_trip ends the connection.
struct NBDRequestData {
    NBDClient *client = nullptr;
    uint8_t *data = nullptr;
    bool complete = false;
};

// ---- Export records ----

NBDExport *nbd_export_find(const char *name)
{
    NBDExport *exp;
    ZTAILQ_FOREACH(exp, &exports, next)
    {
        // The comparison is exact and case-sensitive. The name cannot be null here, because
        // shutdown frees it and unlinks the export in the same call.
        if (strcmp(name, exp->name) == 0) {
            return exp;
        }
    }
    return nullptr;
}

AioContext *nbd_export_aio_context(NBDExport *exp)
{
    return exp->common.ctx;
}

// Frees the array and returns the set to its defaults. Clearing an already empty set does nothing,
// as g_free accepts null.
static void nbd_meta_contexts_clear(NBDMetaContexts *meta)
{
    g_free(meta->bitmaps);
    *meta = NBDMetaContexts{};
}

// Starts an empty selection tied to exp. Without bitmaps the array stays null, which the loops up
// to nr_export_bitmaps tolerate because they run zero times.
static void nbd_meta_contexts_init(NBDMetaContexts *meta, NBDExport *exp)
{
    nbd_meta_contexts_clear(meta);
    meta->exp = exp;
    if (exp && exp->nr_export_bitmaps) {
        meta->bitmaps = g_new0(bool, exp->nr_export_bitmaps);
    }
}

// ---- Client lifetime ----

static void client_close(NBDClient *client, bool negotiated)
{
    {
        zuvo_mutex_lock(&client->lock);
        // Test and set happen under one lock hold, so of several callers just the first goes on
        // and close_fn runs at most once.
        bool was_closing = client->closing;
        client->closing = true;
        zuvo_mutex_unlock(&client->lock);
        if (was_closing) {
            return;
        }
    }
    // Shutting down both directions makes pending channel I/O finish, so coroutines that wait on
    // it return and drop their references. The client is not freed here; that is left to the last
    // nbd_client_put.
    zio_channel_shutdown(client->ioc, ZIO_CHANNEL_SHUTDOWN_BOTH, nullptr);
    if (client->close_fn) {
        client->close_fn(client, negotiated);
    }
}

void nbd_client_get(NBDClient *client)
{
    zatomic_inc(&client->refcount);
}

void nbd_client_put(NBDClient *client)
{
    assert(zatomic_read(&client->refcount) > 0);
    // The fetch returns the count before the decrement, so 1 means that this call removed the last
    // reference.
    if (zatomic_fetch_dec(&client->refcount) != 1) {
        return;
    }
    // The last reference may go away only after client_close has run.
    assert(client->closing);
    object_unref(OBJECT(client->sioc));
    object_unref(OBJECT(client->ioc));
    if (client->tlscreds) {
        object_unref(OBJECT(client->tlscreds));
    }
    g_free(client->tlsauthz);
    if (client->exp) {
        // Undoes nbd_client_attach; a client that chose no export has a null exp and skips this.
        // Unlinking comes first, because the unref may delete the export, and nbd_export_delete
        // asserts that its client list is empty.
        ZTAILQ_REMOVE(&client->exp->clients, client, next);
        blk_exp_unref(&client->exp->common);
    }
    nbd_meta_contexts_clear(&client->contexts);
    if (client->handshake_timer) {
        timer_free(client->handshake_timer);
    }
    zuvo_mutex_destroy(&client->lock);
    delete client;
}

// Drops a reference that is never the last one.
static bool nbd_client_put_nonzero(NBDClient *client)
{
    // When the exchange fails, it loads the current count into old, and the test for 1 is made
    // again. A count of 2 becomes 1 and gives true. A count of 1 is left alone and gives false, so
    // the caller has to arrange the final put itself.
    int old = zatomic_read(&client->refcount);
    do {
        if (old == 1) {
            return false;
        }
    } while (!__atomic_compare_exchange_n(&client->refcount, &old, old - 1, false, __ATOMIC_SEQ_CST,
                                          __ATOMIC_SEQ_CST));
    return true;
}

void *nbd_client_owner(NBDClient *client)
{
    return client->owner;
}

static void coroutine_fn nbd_trip(void *opaque);

// Takes one of the MAX_NBD_REQUESTS slots; the caller has already checked that one is free. The
// slot is counted before the header is read and given back in nbd_request_put.
static NBDRequestData *nbd_request_get(NBDClient *client)
{
    assert(client->nb_requests <= MAX_NBD_REQUESTS - 1);
    client->nb_requests++;
    auto *req = new NBDRequestData();
    req->client = client;
    return req;
}

// Starts a coroutine for the next request unless one is already reading, the slots are used up, a
// drain is on or the client is closing. Call it with client->lock held. Having one reader at a
// time keeps the headers in order while earlier requests still run. Whoever removes one of these
// obstacles must call it again, as nbd_request_put and nbd_drained_end do.
static void nbd_client_receive_next_request(NBDClient *client)
{
    if (client->recv_coroutine || client->nb_requests >= MAX_NBD_REQUESTS || client->quiescing ||
        client->closing) {
        return;
    }
    // This reference belongs to the new coroutine, which drops it at the end of nbd_trip.
    nbd_client_get(client);
    NBDRequestData *req = nbd_request_get(client);
    // Recorded before the coroutine is scheduled, because nbd_trip asserts that it is the
    // registered reader.
    client->recv_coroutine = zuvo_coroutine_create(nbd_trip, req);
    aio_co_schedule(client->exp->common.ctx, client->recv_coroutine);
}

static void nbd_request_put(NBDRequestData *req)
{
    NBDClient *client = req->client;
    zuvo_vfree(req->data);
    delete req;
    client->nb_requests--;
    // A drain waits for the count to reach zero in nbd_drained_poll. The kick makes the waiter
    // look again; without it the last request could finish unnoticed.
    if (client->quiescing && client->nb_requests == 0) {
        aio_wait_kick();
    }
    // If all slots were taken, reading had stopped, and the slot freed above lets it start again.
    nbd_client_receive_next_request(client);
}

// ---- Export type operations ----

static void nbd_drained_begin(void *opaque)
{
    auto *exp = static_cast<NBDExport *>(opaque);
    NBDClient *client;
    ZTAILQ_FOREACH(client, &exp->clients, next)
    {
        zuvo_mutex_lock(&client->lock);
        // Stops new readers from being started. Requests that are already running go on, and
        // nbd_drained_poll waits for them.
        client->quiescing = true;
        zuvo_mutex_unlock(&client->lock);
    }
}

static void nbd_drained_end(void *opaque)
{
    auto *exp = static_cast<NBDExport *>(opaque);
    NBDClient *client;
    ZTAILQ_FOREACH(client, &exp->clients, next)
    {
        zuvo_mutex_lock(&client->lock);
        // Has to be cleared before the call below, which starts nothing while the flag is set. The
        // new reader continues any partial header left in the client.
        client->quiescing = false;
        nbd_client_receive_next_request(client);
        zuvo_mutex_unlock(&client->lock);
    }
}

// Ends the reader's zio_channel_yield early. The reader then finds quiescing set and returns
// -EAGAIN from nbd_read_header.
static void nbd_wake_read_bh(void *opaque)
{
    auto *client = static_cast<NBDClient *>(opaque);
    zio_channel_wake_read(client->ioc);
}

// Returns true while some client still has a request. It stops at the first busy client, so the
// others get their turn on later polls.
static bool nbd_drained_poll(void *opaque)
{
    auto *exp = static_cast<NBDExport *>(opaque);
    NBDClient *client;
    ZTAILQ_FOREACH(client, &exp->clients, next)
    {
        zuvo_mutex_lock(&client->lock);
        if (client->nb_requests != 0) {
            // A reader that waits for the peer's next header also counts as a request, and on a
            // quiet connection it might wait for ever. It is woken through a bottom half in the
            // export's context, where the reader runs.
            if (client->recv_coroutine && client->read_yielding) {
                aio_bh_schedule_oneshot(nbd_export_aio_context(client->exp), nbd_wake_read_bh,
                                        client);
            }
            zuvo_mutex_unlock(&client->lock);
            return true;
        }
        zuvo_mutex_unlock(&client->lock);
    }
    return false;
}

static const BlockDevOps nbd_block_ops = {
    .drained_begin = nbd_drained_begin,
    .drained_end = nbd_drained_end,
    .drained_poll = nbd_drained_poll,
};

static void blk_aio_attached(AioContext *ctx, void *opaque)
{
    auto *exp = static_cast<NBDExport *>(opaque);
    trace_nbd_blk_aio_attached(exp->name, ctx);
    exp->common.ctx = ctx;
    NBDClient *client;
    ZTAILQ_FOREACH(client, &exp->clients, next)
    {
        // The context changes while the export is drained, so no coroutine may be left that
        // belongs to the old one. Later readers are scheduled on the new ctx.
        assert(client->nb_requests == 0);
        assert(client->recv_coroutine == nullptr);
        assert(client->send_coroutine == nullptr);
    }
}

static void blk_aio_detach(void *opaque)
{
    auto *exp = static_cast<NBDExport *>(opaque);
    trace_nbd_blk_aio_detach(exp->name, exp->common.ctx);
    // Between detach and the next attach there is no context, so nothing can be scheduled for this
    // export in that time.
    exp->common.ctx = nullptr;
}

// A bare bitmap name is searched on the node, then down its filtered or
// backing children.
static BdrvDirtyBitmap *nbd_find_bare_bitmap(BlockDriverState *bs, const char *name,
                                             BlockDriverState **found_on)
{
    for (; bs; bs = bdrv_filter_or_cow_bs(bs)) {
        // If two nodes of the chain have a bitmap of this name, the one nearer the top wins. The
        // node is reported as well, because the caller tests whether it is writable.
        BdrvDirtyBitmap *bm = bdrv_find_dirty_bitmap(bs, name);
        if (bm) {
            *found_on = bs;
            return bm;
        }
    }
    return nullptr;
}

// Counts the list, resolves the entries, and marks the bitmaps busy once every entry has passed.
// After a failure nr_export_bitmaps is therefore still 0 and no bitmap is busy, so the caller has
// just the array to free.
static int nbd_export_create_bitmaps(NBDExport *exp, BlockExportOptionsNbd *arg, bool readonly,
                                     Error **errp)
{
    size_t n = 0;
    for (BlockDirtyBitmapOrStrList *e = arg->bitmaps; e; e = e->next) {
        n++;
    }
    if (!n) {
        return 0;
    }
    exp->export_bitmaps = g_new0(BdrvDirtyBitmap *, n);
    BlockDriverState *bs = blk_bs(exp->common.blk);
    size_t i = 0;
    for (BlockDirtyBitmapOrStrList *e = arg->bitmaps; e; e = e->next, i++) {
        BlockDirtyBitmapOrStr *item = e->value;
        BdrvDirtyBitmap *bm = nullptr;
        if (item->type == ZTYPE_ZSTRING) {
            BlockDriverState *owner = nullptr;
            bm = nbd_find_bare_bitmap(bs, item->u.local, &owner);
            if (!bm) {
                error_setg(errp, "Bitmap '%s' is not found", item->u.local);
                return -ENOENT;
            }
            // An enabled bitmap on a writable node can still change while clients of the read-only
            // export query it. A disabled bitmap, or one on a node that is not writable, passes.
            if (readonly && bdrv_is_writable(owner) && bdrv_dirty_bitmap_enabled(bm)) {
                error_setg(errp, "Enabled bitmap '%s' incompatible with readonly export",
                           item->u.local);
                return -EINVAL;
            }
        } else {
            bm = block_dirty_bitmap_lookup(item->u.external.node, item->u.external.name, nullptr,
                                           errp);
            if (!bm) {
                return -ENOENT;
            }
        }
        if (bdrv_dirty_bitmap_check(bm, BDRV_BITMAP_ALLOW_RO, errp)) {
            return -EINVAL;
        }
        exp->export_bitmaps[i] = bm;
    }
    exp->nr_export_bitmaps = n;
    for (i = 0; i < n; i++) {
        // Keeps the bitmaps reserved for as long as they are exported; nbd_export_delete lifts the
        // mark.
        bdrv_dirty_bitmap_set_busy(exp->export_bitmaps[i], true);
    }
    return 0;
}

// Validates the arguments, fixes the permissions, fills in the record and publishes it last. The
// returns before the name is copied leave no strings to free. Without an explicit name the export
// takes the node name.
static int nbd_export_create(BlockExport *blk_exp, BlockExportOptions *exp_args,
                             AioContext *const *, size_t multithread_count, Error **errp)
{
    auto *exp = reinterpret_cast<NBDExport *>(blk_exp);
    BlockExportOptionsNbd *arg = &exp_args->u.nbd;
    const char *name = arg->name ? arg->name : exp_args->node_name;
    BlockBackend *blk = blk_exp->blk;
    bool readonly = !exp_args->writable;

    assert(exp_args->type == BLOCK_EXPORT_TYPE_NBD);
    ZTAILQ_INIT(&exp->clients);
    if (!nbd_server_is_running()) {
        error_setg(errp, "NBD server not running");
        return -EINVAL;
    }
    // The bound matters beyond this call: list replies add the name and description lengths, and
    // the option handlers refuse longer names, so such an export could not be selected.
    if (strlen(name) > NBD_MAX_STRING_SIZE) {
        error_setg(errp, "export name '%s' too long", name);
        return -EINVAL;
    }
    if (arg->description && strlen(arg->description) > NBD_MAX_STRING_SIZE) {
        error_setg(errp, "description '%s' too long", arg->description);
        return -EINVAL;
    }
    if (nbd_export_find(name)) {
        error_setg(errp, "NBD server already has export named '%s'", name);
        return -EEXIST;
    }
    if (multithread_count) {
        error_setg(errp, "NBD export does not support multi-threading");
        return -EINVAL;
    }
    int64_t size = blk_getlength(blk);
    if (size < 0) {
        error_setg_errno(errp, int(-size), "Failed to determine the NBD export's length");
        return int(size);
    }
    uint64_t perm, shared_perm;
    blk_get_perm(blk, &perm, &shared_perm);
    // Resize is taken out of the shared permissions, so that others cannot change the length.
    // exp->size is computed once and the bounds check on requests depends on it.
    int ret = blk_set_perm(blk, perm, shared_perm & ~uint64_t(BLK_PERM_RESIZE), errp);
    if (ret < 0) {
        return ret;
    }

    exp->name = g_strdup(name);
    exp->description = g_strdup(arg->description);
    // Rounds down to whole 512-byte units: a length of 1000 is exported as 512.
    exp->size = uint64_t(size) & ~uint64_t(511);
    exp->nbdflags =
        NBD_FLAG_HAS_FLAGS | NBD_FLAG_SEND_FLUSH | NBD_FLAG_SEND_FUA | NBD_FLAG_SEND_CACHE;
    // With a limit of exactly one connection there is no second client to share the export with,
    // so the flag is left out.
    if (nbd_server_max_connections() != 1) {
        exp->nbdflags |= NBD_FLAG_CAN_MULTI_CONN;
    }
    if (readonly) {
        exp->nbdflags |= NBD_FLAG_READ_ONLY;
    } else {
        // These commands are offered for writable exports. A client that sends them to a read-only
        // one regardless is refused in nbd_co_receive_request.
        exp->nbdflags |= NBD_FLAG_SEND_TRIM | NBD_FLAG_SEND_WRITE_ZEROES | NBD_FLAG_SEND_FAST_ZERO;
    }

    bdrv_graph_rdlock_main_loop();
    ret = nbd_export_create_bitmaps(exp, arg, readonly, errp);
    bdrv_graph_rdunlock_main_loop();
    if (ret < 0) {
        g_free(exp->export_bitmaps);
        g_free(exp->name);
        g_free(exp->description);
        // Reset to null, so that the record does not keep pointers to the freed memory.
        exp->export_bitmaps = nullptr;
        exp->name = exp->description = nullptr;
        return ret;
    }
    exp->allocation_depth = arg->has_allocation_depth && arg->allocation_depth;

    blk_set_disable_request_queuing(blk, true);
    blk_add_aio_context_notifier(blk, blk_aio_attached, blk_aio_detach, exp);
    blk_set_dev_ops(blk, &nbd_block_ops, exp);
    // Inserted last, so a client that finds the export by name sees it fully set up. The notifier
    // and the queuing setting above are undone in nbd_export_delete.
    ZTAILQ_INSERT_TAIL(&exports, exp, next);
    return 0;
}

static void nbd_export_request_shutdown(BlockExport *blk_exp)
{
    auto *exp = reinterpret_cast<NBDExport *>(blk_exp);
    // Closing the clients can drop their references on the export. This extra one keeps exp valid
    // until the end of the function.
    blk_exp_ref(&exp->common);
    NBDClient *client, *next;
    // The safe form fetches the next client beforehand, since closing one may take it off the
    // list.
    ZTAILQ_FOREACH_SAFE(client, &exp->clients, next, next)
    {
        client_close(client, true);
    }
    // The name doubles as the "still published" mark. A second shutdown request finds null and
    // skips the block, so the export is unlinked once. From then on no client can select it.
    if (exp->name) {
        g_free(exp->name);
        exp->name = nullptr;
        ZTAILQ_REMOVE(&exports, exp, next);
    }
    blk_exp_unref(&exp->common);
}

// Undoes nbd_export_create. The two assertions state what must have happened first: shutdown has
// cleared the name, and the last client has unlinked itself.
static void nbd_export_delete(BlockExport *blk_exp)
{
    auto *exp = reinterpret_cast<NBDExport *>(blk_exp);
    assert(exp->name == nullptr);
    assert(ZTAILQ_EMPTY(&exp->clients));
    g_free(exp->description);
    exp->description = nullptr;
    if (exp->eject_notifier_blk) {
        notifier_remove(&exp->eject_notifier);
        blk_unref(exp->eject_notifier_blk);
    }
    blk_remove_aio_context_notifier(exp->common.blk, blk_aio_attached, blk_aio_detach, exp);
    blk_set_disable_request_queuing(exp->common.blk, false);
    for (size_t i = 0; i < exp->nr_export_bitmaps; i++) {
        bdrv_dirty_bitmap_set_busy(exp->export_bitmaps[i], false);
    }
    g_free(exp->export_bitmaps);
}

// The instance size covers the whole NBDExport and not just its common part, which the casts in
// these callbacks rely on.
const BlockExportDriver blk_exp_nbd = {
    .type = BLOCK_EXPORT_TYPE_NBD,
    .instance_size = sizeof(NBDExport),
    .supports_inactive = true,
    .create = nbd_export_create,
    .del = nbd_export_delete,
    .request_shutdown = nbd_export_request_shutdown,
};

// Finds the export from the notifier embedded in it. It asks for a shutdown and does not delete,
// so the clients are closed first and the references run down in the usual way.
static void nbd_eject_notifier(Notifier *n, void *)
{
    NBDExport *exp = container_of(n, NBDExport, eject_notifier);
    blk_exp_request_shutdown(&exp->common);
}

// May be called once per export, and for exports of this driver, as the assertions demand. The
// reference on blk is held until nbd_export_delete, which also removes the notifier.
void nbd_export_set_on_eject_blk(BlockExport *blk_exp, BlockBackend *blk)
{
    auto *exp = reinterpret_cast<NBDExport *>(blk_exp);
    assert(exp->common.drv == &blk_exp_nbd);
    assert(!exp->eject_notifier_blk);
    blk_ref(blk);
    exp->eject_notifier_blk = blk;
    exp->eject_notifier.notify = nbd_eject_notifier;
    blk_add_remove_bs_notifier(blk, &exp->eject_notifier);
}

// ---- Option haggling ----

static int nbd_negotiate_send_rep_len(NBDClient *client, uint32_t type, uint32_t len, Error **errp)
{
    // The length promises that many payload bytes, which the caller must write next. A mismatch
    // would shift whatever the client parses after this reply.
    assert(len < NBD_MAX_BUFFER_SIZE);
    trace_nbd_negotiate_send_rep_len(client->opt, nbd_opt_lookup(client->opt), type,
                                     nbd_rep_lookup(type), len);
    uint8_t rep[NBD_OPTION_REPLY_SIZE];
    nbd_encode_option_reply(rep, client->opt, type, len);
    return zio_channel_write_all(client->ioc, reinterpret_cast<char *>(rep), sizeof(rep), errp) < 0
               ? -EIO
               : 0;
}

static int nbd_negotiate_send_rep(NBDClient *client, uint32_t type, Error **errp)
{
    return nbd_negotiate_send_rep_len(client, type, 0, errp);
}

// The formatted text goes to the client, whereas errp reports a failure to send it. A result of 0
// thus means that the client has been told and haggling can go on.
static int G_GNUC_PRINTF(4, 0)
    nbd_negotiate_send_rep_verr(NBDClient *client, uint32_t type, Error **errp, const char *fmt,
                                va_list va)
{
    g_autofree char *msg = g_strdup_vprintf(fmt, va);
    size_t len = strlen(msg);
    // Bounds the formatted text; client-supplied export names pass through nbd_sanitize_name to
    // stay below it.
    assert(len < NBD_MAX_STRING_SIZE);
    if (nbd_negotiate_send_rep_len(client, type, uint32_t(len), errp) < 0) {
        return -EIO;
    }
    if (zio_channel_write_all(client->ioc, msg, len, errp) < 0) {
        error_prepend(errp, "write failed (error message): ");
        return -EIO;
    }
    return 0;
}

static int G_GNUC_PRINTF(4, 5)
    nbd_negotiate_send_rep_err(NBDClient *client, uint32_t type, Error **errp, const char *fmt, ...)
{
    va_list va;
    va_start(va, fmt);
    int ret = nbd_negotiate_send_rep_verr(client, type, errp, fmt, va);
    va_end(va);
    return ret;
}

// Discards the rest of the option before replying, so the next header is read from the right
// place. The result is 0 once the error reply is out. The readers below hand that 0 up to the
// option loop, which then takes the next option.
static int G_GNUC_PRINTF(4, 0)
    nbd_opt_vdrop(NBDClient *client, uint32_t type, Error **errp, const char *fmt, va_list va)
{
    int ret = nbd_drop(client->ioc, client->optlen, errp);
    client->optlen = 0;
    if (!ret) {
        ret = nbd_negotiate_send_rep_verr(client, type, errp, fmt, va);
    }
    return ret;
}

static int G_GNUC_PRINTF(4, 5)
    nbd_opt_drop(NBDClient *client, uint32_t type, Error **errp, const char *fmt, ...)
{
    va_list va;
    va_start(va, fmt);
    int ret = nbd_opt_vdrop(client, type, errp, fmt, va);
    va_end(va);
    return ret;
}

static int G_GNUC_PRINTF(3, 4)
    nbd_opt_invalid(NBDClient *client, Error **errp, const char *fmt, ...)
{
    va_list va;
    va_start(va, fmt);
    int ret = nbd_opt_vdrop(client, NBD_REP_ERR_INVALID, errp, fmt, va);
    va_end(va);
    return ret;
}

// Reads SIZE bytes of the current option: 1 on success, 0 when the option is
// too short (an error reply was sent), negative on a channel failure.
static int nbd_opt_read(NBDClient *client, void *buffer, size_t size, bool check_nul, Error **errp)
{
    // With 3 bytes left and 4 wanted, nothing is read here: the 3 bytes are dropped and the client
    // gets an error reply.
    if (size > client->optlen) {
        return nbd_opt_invalid(client, errp, "Inconsistent lengths in option %s",
                               nbd_opt_lookup(client->opt));
    }
    // Lowered before the NUL check, so that a rejection there drops just the bytes that follow
    // this field.
    client->optlen -= uint32_t(size);
    if (zio_channel_read_all(client->ioc, static_cast<char *>(buffer), size, errp) < 0) {
        return -EIO;
    }
    if (check_nul && memchr(buffer, 0, size)) {
        return nbd_opt_invalid(client, errp, "Unexpected embedded NUL in option %s",
                               nbd_opt_lookup(client->opt));
    }
    return 1;
}

// Uses the results of nbd_opt_read: 1 when skipped, 0 when an error reply was sent, negative when
// the channel failed.
static int nbd_opt_skip(NBDClient *client, size_t size, Error **errp)
{
    if (size > client->optlen) {
        return nbd_opt_invalid(client, errp, "Inconsistent lengths in option %s",
                               nbd_opt_lookup(client->opt));
    }
    client->optlen -= uint32_t(size);
    return nbd_drop(client->ioc, size, errp) < 0 ? -EIO : 1;
}

// The value is written when the result is 1 and left untouched otherwise, so callers must test for
// ret <= 0 before using it.
static int nbd_opt_read_u16(NBDClient *client, uint16_t *value, Error **errp)
{
    uint8_t buf[2];
    int ret = nbd_opt_read(client, buf, sizeof(buf), false, errp);
    if (ret > 0) {
        *value = nbd_get16(buf);
    }
    return ret;
}

static int nbd_opt_read_u32(NBDClient *client, uint32_t *value, Error **errp)
{
    uint8_t buf[4];
    int ret = nbd_opt_read(client, buf, sizeof(buf), false, errp);
    if (ret > 0) {
        *value = nbd_get32(buf);
    }
    return ret;
}

// Reads a 32-bit length and then that many bytes. The length is checked before the allocation,
// which therefore stays within NBD_MAX_STRING_SIZE + 1. On 1 the caller owns the NUL-terminated
// name; on other results *name is not set.
static int nbd_opt_read_name(NBDClient *client, char **name, uint32_t *length, Error **errp)
{
    uint32_t len;
    int ret = nbd_opt_read_u32(client, &len, errp);
    if (ret <= 0) {
        return ret;
    }
    if (len > NBD_MAX_STRING_SIZE) {
        return nbd_opt_invalid(client, errp, "Invalid name length: %u", len);
    }
    g_autofree char *local = static_cast<char *>(g_malloc(len + 1));
    ret = nbd_opt_read(client, local, len, true, errp);
    if (ret <= 0) {
        return ret;
    }
    local[len] = '\0';
    if (length) {
        *length = len;
    }
    *name = static_cast<char *>(g_steal_pointer(&local));
    return 1;
}

// For options with bytes left over. With fatal set, an error reply that went out well (0) is
// turned into -EINVAL, which ends the option loop; without it the client may try another option.
static int nbd_reject_length(NBDClient *client, bool fatal, Error **errp)
{
    assert(client->optlen);
    int ret = nbd_opt_invalid(client, errp, "option '%s' has unexpected length",
                              nbd_opt_lookup(client->opt));
    if (fatal && !ret) {
        error_setg(errp, "option '%s' has unexpected length", nbd_opt_lookup(client->opt));
        return -EINVAL;
    }
    return ret;
}

// Shortens a name for use in an error reply. Up to 79 bytes are copied as they are; from 80 on,
// the first 80 are kept and "..." is added. The caller frees the result.
static char *nbd_sanitize_name(const char *name)
{
    if (strnlen(name, 80) < 80) {
        return g_strdup(name);
    }
    return g_strdup_printf("%.80s...", name);
}

// Steps over a matching prefix and leaves the pointer alone otherwise. With the prefix
// "dirty-bitmap:", the query "dirty-bitmap:b0" becomes "b0".
static bool nbd_strshift(const char **str, const char *prefix)
{
    size_t len = strlen(prefix);
    if (strncmp(*str, prefix, len) == 0) {
        *str += len;
        return true;
    }
    return false;
}

static int nbd_negotiate_send_rep_list(NBDClient *client, NBDExport *exp, Error **errp)
{
    const char *name = exp->name;
    const char *desc = exp->description ? exp->description : "";
    trace_nbd_negotiate_send_rep_list(name, desc);
    size_t name_len = strlen(name), desc_len = strlen(desc);
    // The payload is a 4-byte name length, the name and the description. The description has no
    // length of its own; the client gets it by subtraction. The name "disk" with the description
    // "boot" announces 4 + 4 + 4 = 12 bytes.
    if (nbd_negotiate_send_rep_len(client, NBD_REP_SERVER, uint32_t(name_len + desc_len + 4),
                                   errp) < 0) {
        return -EIO;
    }
    uint8_t len_be[4];
    nbd_put32(len_be, uint32_t(name_len));
    if (zio_channel_write_all(client->ioc, reinterpret_cast<char *>(len_be), 4, errp) < 0) {
        error_prepend(errp, "write failed (name length): ");
        return -EIO;
    }
    if (zio_channel_write_all(client->ioc, name, name_len, errp) < 0) {
        error_prepend(errp, "write failed (name buffer): ");
        return -EIO;
    }
    if (zio_channel_write_all(client->ioc, desc, desc_len, errp) < 0) {
        error_prepend(errp, "write failed (description buffer): ");
        return -EIO;
    }
    return 0;
}

static int nbd_negotiate_handle_list(NBDClient *client, Error **errp)
{
    NBDExport *exp;
    // Sends one reply per export, and the ACK after the loop marks the end. With no exports the
    // client receives the ACK alone.
    ZTAILQ_FOREACH(exp, &exports, next)
    {
        if (nbd_negotiate_send_rep_list(client, exp, errp) < 0) {
            return -EINVAL;
        }
    }
    return nbd_negotiate_send_rep(client, NBD_REP_ACK, errp);
}

// A selection made for another export is dropped; the empty one left
// belongs to EXP, so a later block-status payload is checked against it.
static void nbd_check_meta_export(NBDClient *client, NBDExport *exp)
{
    if (exp != client->contexts.exp) {
        nbd_meta_contexts_init(&client->contexts, exp);
    }
}

// Links the client to the export and takes the reference that nbd_client_put later drops. Both
// callers do this after their last negotiation write, so a failed write leaves client->exp null.
// From here on the drain callbacks see the client.
static void nbd_client_attach(NBDClient *client, NBDExport *exp)
{
    client->exp = exp;
    ZTAILQ_INSERT_TAIL(&exp->clients, client, next);
    blk_exp_ref(&exp->common);
}

// This option has no error reply in the protocol, so each failure returns a negative value and the
// connection ends. The answer to a valid name is also sent bare, without an option reply header.
static int nbd_negotiate_handle_export_name(NBDClient *client, bool no_zeroes, Error **errp)
{
    if (client->mode >= NBD_MODE_EXTENDED) {
        error_setg(errp, "Extended headers already negotiated");
        return -EINVAL;
    }
    if (client->optlen > NBD_MAX_STRING_SIZE) {
        error_setg(errp, "Bad length received");
        return -EINVAL;
    }
    g_autofree char *name = static_cast<char *>(g_malloc(client->optlen + 1));
    if (zio_channel_read_all(client->ioc, name, client->optlen, errp) < 0) {
        error_prepend(errp, "Failed to read %s: ", "export name");
        return -EIO;
    }
    name[client->optlen] = '\0';
    client->optlen = 0;
    trace_nbd_negotiate_handle_export_name_request(name);
    NBDExport *exp = nbd_export_find(name);
    if (!exp) {
        error_setg(errp, "export not found");
        return -EINVAL;
    }
    nbd_check_meta_export(client, exp);
    uint16_t myflags = exp->nbdflags;
    if (client->mode >= NBD_MODE_STRUCTURED) {
        myflags |= NBD_FLAG_SEND_DF;
    }
    trace_nbd_negotiate_new_style_size_flags(exp->size, myflags);
    // Eight bytes of size and two of flags, followed by zero padding. A client that set the
    // no-zeroes flag gets the first 10 bytes alone.
    uint8_t buf[10 + NBD_RESERVED_BLOCK] = {};
    nbd_put64(buf, exp->size);
    nbd_put16(buf + 8, myflags);
    size_t len = no_zeroes ? 10 : sizeof(buf);
    if (zio_channel_write_all(client->ioc, reinterpret_cast<char *>(buf), len, errp) < 0) {
        error_prepend(errp, "write failed: ");
        return -EINVAL;
    }
    nbd_client_attach(client, exp);
    return 1;
}

static int nbd_negotiate_send_info(NBDClient *client, uint16_t info, uint32_t length,
                                   const void *buf, Error **errp)
{
    trace_nbd_negotiate_send_info(info, nbd_info_lookup(info), length);
    // The 16-bit info type counts as payload: the 10-byte export record is announced as 12.
    if (nbd_negotiate_send_rep_len(client, NBD_REP_INFO, length + 2, errp) < 0) {
        return -EIO;
    }
    uint8_t type_be[2];
    nbd_put16(type_be, info);
    if (zio_channel_write_all(client->ioc, reinterpret_cast<char *>(type_be), 2, errp) < 0 ||
        zio_channel_write_all(client->ioc, static_cast<const char *>(buf), length, errp) < 0) {
        return -EIO;
    }
    return 0;
}

// INFO and GO share this code and nearly the same replies. The result is 1 when GO has attached
// the client, and 0 both for a finished INFO and for an error reply that was sent, so the option
// loop carries on in those cases.
static int nbd_negotiate_handle_info(NBDClient *client, Error **errp)
{
    g_autofree char *name = nullptr;
    uint32_t namelen = 0;
    int ret = nbd_opt_read_name(client, &name, &namelen, errp);
    if (ret <= 0) {
        return ret;
    }
    trace_nbd_negotiate_handle_export_name_request(name);
    uint16_t requests;
    ret = nbd_opt_read_u16(client, &requests, errp);
    if (ret <= 0) {
        return ret;
    }
    trace_nbd_negotiate_handle_info_requests(requests);
    bool sendname = false, blocksize = false;
    // The count comes from the client, but every read is bounded by optlen, so an exaggerated
    // count ends in an error reply. Info types other than the two tested below have no effect.
    for (uint16_t i = 0; i < requests; i++) {
        uint16_t request;
        ret = nbd_opt_read_u16(client, &request, errp);
        if (ret <= 0) {
            return ret;
        }
        trace_nbd_negotiate_handle_info_request(request, nbd_info_lookup(request));
        sendname |= request == NBD_INFO_NAME;
        blocksize |= request == NBD_INFO_BLOCK_SIZE;
    }
    if (client->optlen) {
        return nbd_reject_length(client, false, errp);
    }
    NBDExport *exp = nbd_export_find(name);
    if (!exp) {
        // The whole option has been read by now, so nbd_opt_drop has nothing left to discard and
        // just sends the reply.
        g_autofree char *sane = nbd_sanitize_name(name);
        return nbd_opt_drop(client, NBD_REP_ERR_UNKNOWN, errp, "export '%s' not present", sane);
    }
    // GO commits to this export, so a context selection made for another one is dropped. INFO is a
    // query and leaves the selection alone.
    if (client->opt == NBD_OPT_GO) {
        nbd_check_meta_export(client, exp);
    }
    if (sendname && nbd_negotiate_send_info(client, NBD_INFO_NAME, namelen, name, errp) < 0) {
        return -EIO;
    }
    if (exp->description &&
        nbd_negotiate_send_info(client, NBD_INFO_DESCRIPTION, uint32_t(strlen(exp->description)),
                                exp->description, errp) < 0) {
        return -EIO;
    }
    uint32_t check_align = 0;
    uint32_t sizes[3];
    // The real alignment goes to clients that asked for it and to those that send INFO. A GO
    // without the request is told a minimum of 1, and its check_align stays 0.
    if (client->opt == NBD_OPT_INFO || blocksize) {
        check_align = sizes[0] =
            MIN(blk_get_request_alignment(exp->common.blk), NBD_MAX_BUFFER_SIZE);
    } else {
        sizes[0] = 1;
    }
    assert(sizes[0] <= NBD_MAX_BUFFER_SIZE);
    // The preferred size is at least 4096: an alignment of 512 gives 4096, one of 8192 gives 8192.
    sizes[1] = MAX(4096u, sizes[0]);
    uint32_t max_transfer = blk_get_max_transfer(exp->common.blk);
    // A max_transfer of 0 means that the backend names no limit, so NBD_MAX_BUFFER_SIZE is used,
    // which also caps larger values.
    sizes[2] = MIN(max_transfer ? max_transfer : NBD_MAX_BUFFER_SIZE, NBD_MAX_BUFFER_SIZE);
    trace_nbd_negotiate_handle_info_block_size(sizes[0], sizes[1], sizes[2]);
    uint8_t sizes_be[12];
    for (int i = 0; i < 3; i++) {
        nbd_put32(sizes_be + 4 * i, sizes[i]);
    }
    if (nbd_negotiate_send_info(client, NBD_INFO_BLOCK_SIZE, 12, sizes_be, errp) < 0) {
        return -EIO;
    }
    uint16_t myflags = exp->nbdflags;
    if (client->mode >= NBD_MODE_STRUCTURED) {
        myflags |= NBD_FLAG_SEND_DF;
    }
    // Block-status payloads select among negotiated contexts, so GO offers them when there are
    // some. INFO offers them regardless, since the client can still negotiate contexts afterwards.
    if (client->mode >= NBD_MODE_EXTENDED &&
        (client->contexts.count || client->opt == NBD_OPT_INFO)) {
        myflags |= NBD_FLAG_BLOCK_STAT_PAYLOAD;
    }
    trace_nbd_negotiate_new_style_size_flags(exp->size, myflags);
    uint8_t export_info[10];
    nbd_put64(export_info, exp->size);
    nbd_put16(export_info + 8, myflags);
    if (nbd_negotiate_send_info(client, NBD_INFO_EXPORT, 10, export_info, errp) < 0) {
        return -EIO;
    }
    // The info replies are already out at this point. An INFO that did not ask for block sizes
    // then ends with this error in place of the ACK when the export needs an alignment above 1.
    if (client->opt == NBD_OPT_INFO && !blocksize &&
        blk_get_request_alignment(exp->common.blk) > 1) {
        return nbd_negotiate_send_rep_err(client, NBD_REP_ERR_BLOCK_SIZE_REQD, errp,
                                          "request NBD_INFO_BLOCK_SIZE to use this export");
    }
    if (nbd_negotiate_send_rep(client, NBD_REP_ACK, errp) < 0) {
        return -EIO;
    }
    if (client->opt == NBD_OPT_GO) {
        // Stored after the ACK has been written, together with the attachment, so an INFO or a
        // failed GO does not change the client.
        client->check_align = check_align;
        nbd_client_attach(client, exp);
        return 1;
    }
    return 0;
}

// ---- Metadata contexts ----

static int nbd_negotiate_send_meta_context(NBDClient *client, const char *context, uint32_t id,
                                           Error **errp)
{
    // When listing, the id has no meaning to the client, so 0 is sent.
    if (client->opt == NBD_OPT_LIST_META_CONTEXT) {
        id = 0;
    }
    trace_nbd_negotiate_meta_query_reply(context, id);
    size_t len = strlen(context);
    assert(len <= NBD_MAX_STRING_SIZE);
    uint8_t header[NBD_OPTION_REPLY_SIZE + 4];
    // The announced length includes the 4-byte id: "base:allocation" has 15 characters and is sent
    // as 19.
    nbd_encode_option_reply(header, client->opt, NBD_REP_META_CONTEXT, uint32_t(len + 4));
    nbd_put32(header + NBD_OPTION_REPLY_SIZE, id);
    struct iovec iov[] = {{.iov_base = header, .iov_len = sizeof(header)},
                          {.iov_base = const_cast<char *>(context), .iov_len = len}};
    return zio_channel_writev_all(client->ioc, iov, 2, errp) < 0 ? -EIO : 0;
}

static void nbd_meta_select_all_bitmaps(NBDMetaContexts *meta)
{
    for (size_t i = 0; meta->exp && i < meta->exp->nr_export_bitmaps; i++) {
        meta->bitmaps[i] = true;
    }
}

// Matches one query (already read, NUL-terminated) against the export's
// contexts. LISTING allows the empty and namespace-only forms.
static void nbd_meta_match(NBDMetaContexts *meta, const char *query, bool listing)
{
    // A query that matches nothing is traced and ignored, not refused. Matches set flags, so a
    // context named by two queries is still selected and counted once.
    NBDExport *exp = meta->exp;
    if (nbd_strshift(&query, NBD_META_NS_BASE)) {
        trace_nbd_negotiate_meta_query_parse("base:");
        if (!*query) {
            // Or-ing keeps a selection made by an earlier query when this empty form is not a
            // listing.
            meta->base_allocation |= listing;
        } else if (strcmp(query, "allocation") == 0) {
            trace_nbd_negotiate_meta_query_parse(query);
            meta->base_allocation = true;
        } else {
            trace_nbd_negotiate_meta_query_skip("pattern not matched");
        }
        return;
    }
    if (!nbd_strshift(&query, NBD_META_NS_ZUVO)) {
        trace_nbd_negotiate_meta_query_skip("unknown namespace");
        return;
    }
    trace_nbd_negotiate_meta_query_parse("zuvo:");
    if (!*query) {
        if (listing) {
            meta->allocation_depth = exp->allocation_depth;
            nbd_meta_select_all_bitmaps(meta);
        }
        return;
    }
    if (strcmp(query, "allocation-depth") == 0) {
        trace_nbd_negotiate_meta_query_parse(query);
        // Asking is not enough: the context is selected if the export was created with allocation
        // depth enabled.
        meta->allocation_depth = exp->allocation_depth;
        return;
    }
    if (!nbd_strshift(&query, "dirty-bitmap:")) {
        trace_nbd_negotiate_meta_query_skip("unknown zuvo context");
        return;
    }
    if (!*query) {
        trace_nbd_negotiate_meta_query_parse("empty");
        if (listing) {
            nbd_meta_select_all_bitmaps(meta);
        }
        return;
    }
    for (size_t i = 0; i < exp->nr_export_bitmaps; i++) {
        if (strcmp(bdrv_dirty_bitmap_name(exp->export_bitmaps[i]), query) == 0) {
            trace_nbd_negotiate_meta_query_parse(query);
            meta->bitmaps[i] = true;
            return;
        }
    }
    trace_nbd_negotiate_meta_query_skip("no dirty-bitmap match");
}

static int nbd_negotiate_meta_query(NBDClient *client, NBDMetaContexts *meta, Error **errp)
{
    uint32_t len;
    int ret = nbd_opt_read_u32(client, &len, errp);
    if (ret <= 0) {
        return ret;
    }
    if (len > NBD_MAX_STRING_SIZE) {
        trace_nbd_negotiate_meta_query_skip("length too long");
        // A name this long cannot match, so it is skipped and counts as handled, and the remaining
        // queries are still read. If it exceeds the option itself, nbd_opt_skip sends an error
        // reply.
        return nbd_opt_skip(client, len, errp);
    }
    g_autofree char *query = static_cast<char *>(g_malloc(len + 1));
    ret = nbd_opt_read(client, query, len, true, errp);
    if (ret <= 0) {
        return ret;
    }
    query[len] = '\0';
    nbd_meta_match(meta, query, client->opt == NBD_OPT_LIST_META_CONTEXT);
    return 1;
}

// Serves LIST and SET. LIST works on a throwaway set, SET on client->contexts. The set is cleared
// before anything is parsed, so a SET that fails half-way does not leave the earlier selection in
// force.
static int nbd_negotiate_meta_queries(NBDClient *client, Error **errp)
{
    bool listing = client->opt == NBD_OPT_LIST_META_CONTEXT;
    if (!listing && client->mode < NBD_MODE_STRUCTURED) {
        return nbd_opt_invalid(client, errp,
                               "request option '%s' when structured reply is not negotiated",
                               nbd_opt_lookup(client->opt));
    }
    NBDMetaContexts local = {};
    NBDMetaContexts *meta = listing ? &local : &client->contexts;
    nbd_meta_contexts_clear(meta);
    // Frees the array of the throwaway set on each of the many returns below. For SET the local
    // set is empty and this does nothing.
    struct LocalClear {
        NBDMetaContexts *m;
        ~LocalClear() { nbd_meta_contexts_clear(m); }
    } local_clear{&local};

    g_autofree char *name = nullptr;
    int ret = nbd_opt_read_name(client, &name, nullptr, errp);
    if (ret <= 0) {
        return ret;
    }
    NBDExport *exp = nbd_export_find(name);
    if (!exp) {
        g_autofree char *sane = nbd_sanitize_name(name);
        meta->exp = nullptr;
        return nbd_opt_drop(client, NBD_REP_ERR_UNKNOWN, errp, "export '%s' not present", sane);
    }
    nbd_meta_contexts_init(meta, exp);
    uint32_t nb_queries;
    ret = nbd_opt_read_u32(client, &nb_queries, errp);
    if (ret <= 0) {
        return ret;
    }
    trace_nbd_negotiate_meta_context(nbd_opt_lookup(client->opt), name, nb_queries);
    // A listing without queries asks for everything that the export offers.
    if (listing && nb_queries == 0) {
        meta->base_allocation = true;
        meta->allocation_depth = exp->allocation_depth;
        nbd_meta_select_all_bitmaps(meta);
    }
    for (uint32_t i = 0; i < nb_queries; i++) {
        ret = nbd_negotiate_meta_query(client, meta, errp);
        if (ret <= 0) {
            return ret;
        }
    }
    size_t count = 0;
    // Replies start after the last query has been read, so a malformed query later in the option
    // cannot follow replies already sent. Their order is fixed: base allocation, allocation depth,
    // then the bitmaps by index.
    if (meta->base_allocation) {
        if (nbd_negotiate_send_meta_context(client, NBD_CONTEXT_BASE_ALLOCATION,
                                            NBD_META_ID_BASE_ALLOCATION, errp) < 0) {
            return -EIO;
        }
        count++;
    }
    if (meta->allocation_depth) {
        if (nbd_negotiate_send_meta_context(client, NBD_CONTEXT_ALLOCATION_DEPTH,
                                            NBD_META_ID_ALLOCATION_DEPTH, errp) < 0) {
            return -EIO;
        }
        count++;
    }
    for (size_t i = 0; i < exp->nr_export_bitmaps; i++) {
        if (!meta->bitmaps[i]) {
            continue;
        }
        g_autofree char *context = g_strdup_printf(NBD_CONTEXT_DIRTY_BITMAP "%s",
                                                   bdrv_dirty_bitmap_name(exp->export_bitmaps[i]));
        // Bitmap i gets the id NBD_META_ID_DIRTY_BITMAP + i, so the third one is the base plus 2.
        // nbd_co_block_status_payload_read turns ids back into indexes by subtraction.
        if (nbd_negotiate_send_meta_context(client, context, NBD_META_ID_DIRTY_BITMAP + uint32_t(i),
                                            errp) < 0) {
            return -EIO;
        }
        count++;
    }
    ret = nbd_negotiate_send_rep(client, NBD_REP_ACK, errp);
    // The count stays 0 until the ACK is out, and nbd_do_cmd_block_status refuses to work with a
    // count of 0.
    if (ret == 0) {
        meta->count = count;
    }
    return ret;
}

// ---- TLS ----

struct NBDTLSServerHandshakeData {
    bool complete = false;
    Error *error = nullptr;
    Coroutine *co = nullptr;
};

static void nbd_server_tls_handshake(ZIOTask *task, void *opaque)
{
    auto *data = static_cast<NBDTLSServerHandshakeData *>(opaque);
    zio_task_propagate_error(task, &data->error);
    data->complete = true;
    // The handshake may finish before zio_channel_tls_handshake returns, while the coroutine is
    // still running. Waking it then would be wrong; the complete flag alone tells it not to yield.
    if (!zuvo_coroutine_entered(data->co)) {
        aio_co_wake(data->co);
    }
}

// The ACK is sent in the clear and the handshake follows on the same socket. On success the caller
// owns the returned channel; on failure client->ioc is unchanged and errp is set.
static ZIOChannel *nbd_negotiate_handle_starttls(NBDClient *client, Error **errp)
{
    assert(client->opt == NBD_OPT_STARTTLS);
    trace_nbd_negotiate_handle_starttls();
    if (nbd_negotiate_send_rep(client, NBD_REP_ACK, errp) < 0) {
        return nullptr;
    }
    ZIOChannelTLS *tioc =
        zio_channel_tls_new_server(client->ioc, client->tlscreds, client->tlsauthz, errp);
    if (!tioc) {
        return nullptr;
    }
    zio_channel_set_name(ZIO_CHANNEL(tioc), "nbd-server-tls");
    trace_nbd_negotiate_handle_starttls_handshake();
    // Lives on the coroutine's stack, so the function must not return before the callback has run.
    // The yield below waits for that.
    NBDTLSServerHandshakeData data;
    data.co = zuvo_coroutine_self();
    zio_channel_tls_handshake(tioc, nbd_server_tls_handshake, &data, nullptr, nullptr);
    if (!data.complete) {
        zuvo_coroutine_yield();
        assert(data.complete);
    }
    if (data.error) {
        object_unref(OBJECT(tioc));
        error_propagate(errp, data.error);
        return nullptr;
    }
    return ZIO_CHANNEL(tioc);
}

// ---- The option loop ----

static int nbd_negotiate_options(NBDClient *client, Error **errp)
{
    uint8_t flags_be[4];
    if (zio_channel_read_all(client->ioc, reinterpret_cast<char *>(flags_be), 4, errp) < 0) {
        error_prepend(errp, "Failed to read %s: ", "flags");
        return -EIO;
    }
    uint32_t flags = nbd_get32(flags_be);
    trace_nbd_negotiate_options_flags(flags);
    // The mode climbs from here: simple headers with the fixed-newstyle flag, then structured or
    // extended through options. Later tests use >=, so the order of the enum values matters.
    client->mode = NBD_MODE_EXPORT_NAME;
    bool fixedNewstyle = false, no_zeroes = false;
    if (flags & NBD_FLAG_C_FIXED_NEWSTYLE) {
        fixedNewstyle = true;
        flags &= ~NBD_FLAG_C_FIXED_NEWSTYLE;
        client->mode = NBD_MODE_SIMPLE;
    }
    if (flags & NBD_FLAG_C_NO_ZEROES) {
        no_zeroes = true;
        flags &= ~NBD_FLAG_C_NO_ZEROES;
    }
    // The known bits were cleared above, so what remains is unknown. Flags of 0x7 leave 0x4 and
    // are refused.
    if (flags) {
        error_setg(errp, "Unknown client flags 0x%x received", flags);
        return -EINVAL;
    }

    // One option per pass: 8 bytes of magic, 4 of option number, 4 of length, then the payload. A
    // handler must consume the payload completely, or the next pass would read the rest of it as a
    // magic.
    for (;;) {
        uint8_t header[NBD_OPTION_SIZE];
        if (zio_channel_read_all(client->ioc, reinterpret_cast<char *>(header), 8, errp) < 0) {
            error_prepend(errp, "Failed to read %s: ", "opts magic");
            return -EINVAL;
        }
        uint64_t magic = nbd_get64(header);
        trace_nbd_negotiate_options_check_magic(magic);
        if (magic != NBD_OPTS_MAGIC) {
            error_setg(errp, "Bad magic received");
            return -EINVAL;
        }
        if (zio_channel_read_all(client->ioc, reinterpret_cast<char *>(header + 8), 4, errp) < 0) {
            error_prepend(errp, "Failed to read %s: ", "option");
            return -EINVAL;
        }
        client->opt = nbd_get32(header + 8);
        if (zio_channel_read_all(client->ioc, reinterpret_cast<char *>(header + 12), 4, errp) < 0) {
            error_prepend(errp, "Failed to read %s: ", "option length");
            return -EINVAL;
        }
        uint32_t length = nbd_get32(header + 12);
        // This bound also limits how much an option can make the handlers read or discard.
        if (length > NBD_MAX_BUFFER_SIZE) {
            error_setg(errp, "len (%u) is larger than max len (%u)", length, NBD_MAX_BUFFER_SIZE);
            return -EINVAL;
        }
        client->optlen = length;
        uint32_t option = client->opt;
        trace_nbd_negotiate_options_check_option(option, nbd_opt_lookup(option));

        int ret;
        // Credentials are set but the channel is still the raw socket, so TLS is required and not
        // yet active. Until it is, STARTTLS is the one option that gets anywhere.
        if (client->tlscreds && client->ioc == ZIO_CHANNEL(client->sioc)) {
            if (!fixedNewstyle) {
                error_setg(errp, "Unsupported option 0x%x", option);
                return -EINVAL;
            }
            switch (option) {
            case NBD_OPT_STARTTLS: {
                if (length) {
                    return nbd_reject_length(client, true, errp);
                }
                ZIOChannel *tioc = nbd_negotiate_handle_starttls(client, errp);
                if (!tioc) {
                    return -EIO;
                }
                ret = 0;
                // Drops the client's reference on the plain channel and takes over the one that
                // comes with the TLS channel. As ioc now differs from sioc, later passes go to the
                // normal option handling.
                object_unref(OBJECT(client->ioc));
                client->ioc = tioc;
                break;
            }
            case NBD_OPT_EXPORT_NAME:
                // This option cannot be answered with an error reply, so the connection has to
                // end.
                error_setg(errp, "Option 0x%x not permitted before TLS", option);
                return -EINVAL;
            default:
                if (option == NBD_OPT_ABORT) {
                    // The reply is a courtesy; the connection ends either way.
                    nbd_opt_drop(client, NBD_REP_ERR_TLS_REQD, nullptr,
                                 "Option 0x%x not permitted before TLS", option);
                    return 1;
                }
                ret = nbd_opt_drop(client, NBD_REP_ERR_TLS_REQD, errp,
                                   "Option 0x%x not permitted before TLS", option);
                break;
            }
        } else if (!fixedNewstyle) {
            // Such a client has not agreed to option error replies, so anything else ends the
            // connection.
            if (option != NBD_OPT_EXPORT_NAME) {
                error_setg(errp, "Unsupported option %u (%s)", option, nbd_opt_lookup(option));
                return -EINVAL;
            }
            // The handler gives 1 for success, while 0 means "export chosen" here and 1 means
            // "client quit"; hence the conversion.
            return nbd_negotiate_handle_export_name(client, no_zeroes, errp) < 0 ? -EINVAL : 0;
        } else {
            switch (option) {
            case NBD_OPT_EXPORT_NAME:
                return nbd_negotiate_handle_export_name(client, no_zeroes, errp) < 0 ? -EINVAL : 0;
            case NBD_OPT_ABORT:
                // The client is leaving, so a failure to send this reply does not matter.
                nbd_negotiate_send_rep(client, NBD_REP_ACK, nullptr);
                return 1;
            case NBD_OPT_LIST:
                ret = length ? nbd_reject_length(client, false, errp)
                             : nbd_negotiate_handle_list(client, errp);
                break;
            case NBD_OPT_STARTTLS:
                if (length) {
                    ret = nbd_reject_length(client, false, errp);
                } else if (client->tlscreds) {
                    // Credentials at this point imply that TLS is already running, since the
                    // branch at the top catches the other case.
                    ret = nbd_negotiate_send_rep_err(client, NBD_REP_ERR_INVALID, errp,
                                                     "TLS already enabled");
                } else {
                    ret = nbd_negotiate_send_rep_err(client, NBD_REP_ERR_POLICY, errp,
                                                     "TLS not configured");
                }
                break;
            case NBD_OPT_INFO:
            case NBD_OPT_GO:
                ret = nbd_negotiate_handle_info(client, errp);
                // A result of 1 says that GO has attached the client and haggling is over. With 0
                // the client may send further options.
                if (ret == 1) {
                    assert(option == NBD_OPT_GO);
                    return 0;
                }
                break;
            case NBD_OPT_STRUCTURED_REPLY:
                if (length) {
                    ret = nbd_reject_length(client, false, errp);
                } else if (client->mode >= NBD_MODE_EXTENDED) {
                    // The modes go one way: after extended headers a client cannot fall back to
                    // structured replies.
                    ret = nbd_negotiate_send_rep_err(client, NBD_REP_ERR_EXT_HEADER_REQD, errp,
                                                     "extended headers already negotiated");
                } else if (client->mode >= NBD_MODE_STRUCTURED) {
                    ret = nbd_negotiate_send_rep_err(client, NBD_REP_ERR_INVALID, errp,
                                                     "structured reply already negotiated");
                } else {
                    // The mode also changes when the ACK fails, which does no harm because the
                    // negative result ends the loop below.
                    ret = nbd_negotiate_send_rep(client, NBD_REP_ACK, errp);
                    client->mode = NBD_MODE_STRUCTURED;
                }
                break;
            case NBD_OPT_LIST_META_CONTEXT:
            case NBD_OPT_SET_META_CONTEXT:
                ret = nbd_negotiate_meta_queries(client, errp);
                break;
            case NBD_OPT_EXTENDED_HEADERS:
                if (length) {
                    ret = nbd_reject_length(client, false, errp);
                } else if (client->mode >= NBD_MODE_EXTENDED) {
                    ret = nbd_negotiate_send_rep_err(client, NBD_REP_ERR_INVALID, errp,
                                                     "extended headers already negotiated");
                } else {
                    ret = nbd_negotiate_send_rep(client, NBD_REP_ACK, errp);
                    client->mode = NBD_MODE_EXTENDED;
                }
                break;
            default:
                ret = nbd_opt_drop(client, NBD_REP_ERR_UNSUP, errp, "Unsupported option %u (%s)",
                                   option, nbd_opt_lookup(option));
                break;
            }
        }
        // A result of 0 covers options that were refused with an error reply too; the client may
        // continue after those.
        if (ret < 0) {
            return ret;
        }
    }
}

// 0: an export was chosen; 1: the client quit; negative: failure.
static int nbd_negotiate(NBDClient *client, Error **errp)
{
    // Non-blocking mode lets the coroutine yield while it waits for the peer, so a slow client
    // does not hold up the thread that runs it.
    zio_channel_set_blocking(client->ioc, false, nullptr);
    zio_channel_set_follow_coroutine_ctx(client->ioc, true);
    trace_nbd_negotiate_begin();
    uint8_t greeting[NBD_NEWSTYLE_GREETING_SIZE];
    nbd_put64(greeting, NBD_INIT_MAGIC);
    nbd_put64(greeting + 8, NBD_OPTS_MAGIC);
    // The greeting is 18 bytes: two 8-byte magics and these 16-bit flags.
    nbd_put16(greeting + 16, NBD_FLAG_FIXED_NEWSTYLE | NBD_FLAG_NO_ZEROES);
    if (zio_channel_write_all(client->ioc, reinterpret_cast<char *>(greeting), sizeof(greeting),
                              nullptr) < 0) {
        return -EINVAL;
    }
    int ret = nbd_negotiate_options(client, errp);
    if (ret != 0) {
        // A result of 1 means that the client quit, which is no failure and leaves errp unset.
        if (ret < 0) {
            error_prepend(errp, "option negotiation failed: ");
        }
        return ret;
    }
    // Unread option bytes would be taken for the first request header.
    assert(client->optlen == 0);
    trace_nbd_negotiate_success();
    return 0;
}

// Shutting down the raw socket makes the pending read or write of the negotiation fail, with or
// without TLS on top. nbd_co_client_start then closes the client as after any other failure, so
// nothing is freed here.
static void nbd_handshake_timer_cb(void *opaque)
{
    auto *sioc = static_cast<ZIOChannel *>(opaque);
    trace_nbd_handshake_timer_cb();
    zio_channel_shutdown(sioc, ZIO_CHANNEL_SHUTDOWN_BOTH, nullptr);
}

// Runs the negotiation under an optional time limit and then starts the first request reader. A
// failure and a client that quits both end in client_close with negotiated false.
static void coroutine_fn nbd_co_client_start(void *opaque)
{
    auto *client = static_cast<NBDClient *>(opaque);
    Error *local_err = nullptr;
    zuvo_co_mutex_init(&client->send_lock);
    if (client->handshake_max_secs > 0) {
        client->handshake_timer =
            timer_new_ns(ZUVO_CLOCK_REALTIME, nbd_handshake_timer_cb, client->sioc);
        // Seconds to nanoseconds: a limit of 10 becomes 10000000000, hence the 64-bit arithmetic.
        timer_mod(client->handshake_timer, zuvo_clock_get_ns(ZUVO_CLOCK_REALTIME) +
                                               int64_t(client->handshake_max_secs) * 1000000000LL);
    }
    int ret = nbd_negotiate(client, &local_err);
    if (client->handshake_timer) {
        // Stopped as soon as negotiation ends, or it would cut off a working connection later. The
        // timer is freed in nbd_client_put.
        timer_del(client->handshake_timer);
    }
    if (ret) {
        // No error is set when the client quit by itself, so nothing is reported then.
        if (local_err) {
            error_report_err(local_err);
        }
        client_close(client, false);
        return;
    }
    zuvo_mutex_lock(&client->lock);
    nbd_client_receive_next_request(client);
    zuvo_mutex_unlock(&client->lock);
}

// Takes its own references on the socket and the credentials and copies tlsauthz, so the caller
// keeps what it passed in. The client starts with one reference, which client_close does not drop.
void nbd_client_new(ZIOChannelSocket *sioc, uint32_t handshake_max_secs, ZCryptoTLSCreds *tlscreds,
                    const char *tlsauthz, void (*close_fn)(NBDClient *, bool), void *owner)
{
    auto *client = new NBDClient();
    client->refcount = 1;
    zuvo_mutex_init(&client->lock);
    client->tlscreds = tlscreds;
    if (tlscreds) {
        object_ref(OBJECT(client->tlscreds));
    }
    client->tlsauthz = g_strdup(tlsauthz);
    client->handshake_max_secs = handshake_max_secs;
    client->sioc = sioc;
    object_ref(OBJECT(sioc));
    client->ioc = ZIO_CHANNEL(sioc);
    // A second reference on the same object, because sioc and ioc are released separately and
    // STARTTLS replaces just ioc.
    object_ref(OBJECT(client->ioc));
    zio_channel_set_delay(client->ioc, false);
    client->close_fn = close_fn;
    client->owner = owner;
    nbd_set_socket_send_buffer(client->ioc);
    Coroutine *co = zuvo_coroutine_create(nbd_co_client_start, client);
    // The coroutine starts running inside this call, so every field that it uses must be set
    // before.
    zuvo_coroutine_enter(co);
}

// ---- Replies ----

static int coroutine_fn nbd_co_send_iov(NBDClient *client, struct iovec *iov, unsigned niov,
                                        Error **errp)
{
    // Several requests may finish at about the same time. The lock keeps the header and payload of
    // one reply together on the wire while other senders wait their turn.
    zuvo_co_mutex_lock(&client->send_lock);
    client->send_coroutine = zuvo_coroutine_self();
    int ret = zio_channel_writev_all(client->ioc, iov, niov, errp) < 0 ? -EIO : 0;
    client->send_coroutine = nullptr;
    zuvo_co_mutex_unlock(&client->send_lock);
    return ret;
}

static int coroutine_fn nbd_co_send_simple_reply(NBDClient *client, NBDRequest *request,
                                                 uint32_t error, void *data, uint64_t len,
                                                 Error **errp)
{
    int nbd_err = system_errno_to_nbd_errno(int(error));
    // Extended mode has no simple replies, and structured mode does not allow them for reads.
    assert(client->mode < NBD_MODE_STRUCTURED ||
           (client->mode == NBD_MODE_STRUCTURED && request->type != NBD_CMD_READ));
    assert(len <= NBD_MAX_BUFFER_SIZE);
    trace_nbd_co_send_simple_reply(request->cookie, nbd_err, nbd_err_lookup(nbd_err), len);
    uint8_t reply[NBD_SIMPLE_REPLY_SIZE];
    nbd_encode_simple_reply(reply, uint32_t(nbd_err), request->cookie);
    struct iovec iov[] = {{.iov_base = reply, .iov_len = sizeof(reply)},
                          {.iov_base = data, .iov_len = size_t(len)}};
    // With a length of 0 the header goes alone, so data may be null.
    return nbd_co_send_iov(client, iov, len ? 2 : 1, errp);
}

// One chunk: header in HEADER (sized for the mode), then PAYLOAD_LEN bytes.
static size_t nbd_set_reply_header(uint8_t *header, NBDClient *client, NBDRequest *request,
                                   uint16_t flags, uint16_t type, uint64_t payload_len)
{
    // The extra 8 bytes are the offset that precedes the data in the largest read chunk.
    assert(payload_len <= uint64_t(NBD_MAX_BUFFER_SIZE) + 8);
    return nbd_encode_chunk_header(header, client->mode, flags, type, request->cookie,
                                   request->from, payload_len);
}

// A header without payload and with the DONE flag: it reports success where there is nothing else
// to return.
static int coroutine_fn nbd_co_send_chunk_done(NBDClient *client, NBDRequest *request, Error **errp)
{
    trace_nbd_co_send_chunk_done(request->cookie);
    uint8_t header[NBD_EXTENDED_REPLY_SIZE];
    struct iovec iov = {.iov_base = header,
                        .iov_len = nbd_set_reply_header(
                            header, client, request, NBD_REPLY_FLAG_DONE, NBD_REPLY_TYPE_NONE, 0)};
    return nbd_co_send_iov(client, &iov, 1, errp);
}

static int coroutine_fn nbd_co_send_chunk_read(NBDClient *client, NBDRequest *request,
                                               uint64_t offset, void *data, uint64_t size,
                                               bool final, Error **errp)
{
    // An empty data chunk is not allowed; nbd_do_cmd_read answers a zero-length read in another
    // way.
    assert(size && size <= NBD_MAX_BUFFER_SIZE);
    trace_nbd_co_send_chunk_read(request->cookie, offset, data, size);
    uint8_t header[NBD_EXTENDED_REPLY_SIZE + 8];
    size_t hlen = nbd_set_reply_header(header, client, request, final ? NBD_REPLY_FLAG_DONE : 0,
                                       NBD_REPLY_TYPE_OFFSET_DATA, size + 8);
    // The offset follows directly after the header, whose size depends on the mode: at byte 20 for
    // structured replies, at byte 32 for extended ones.
    nbd_put64(header + hlen, offset);
    struct iovec iov[] = {{.iov_base = header, .iov_len = hlen + 8},
                          {.iov_base = data, .iov_len = size_t(size)}};
    return nbd_co_send_iov(client, iov, 2, errp);
}

// Takes a positive errno. The chunk carries the DONE flag and so ends the reply. The result tells
// whether it could be sent, not the error it reports, so a failed disk operation does not by
// itself end the connection.
static int coroutine_fn nbd_co_send_chunk_error(NBDClient *client, NBDRequest *request,
                                                uint32_t error, const char *msg, Error **errp)
{
    int nbd_err = system_errno_to_nbd_errno(int(error));
    size_t len = msg ? strlen(msg) : 0;
    // The length goes into a 16-bit field, so a longer message is cut to 65535 bytes.
    len = MIN(len, size_t(UINT16_MAX));
    assert(nbd_err);
    trace_nbd_co_send_chunk_error(request->cookie, nbd_err, nbd_err_lookup(nbd_err),
                                  msg ? msg : "");
    uint8_t header[NBD_EXTENDED_REPLY_SIZE + NBD_STRUCTURED_ERROR_SIZE];
    size_t hlen = nbd_set_reply_header(header, client, request, NBD_REPLY_FLAG_DONE,
                                       NBD_REPLY_TYPE_ERROR, NBD_STRUCTURED_ERROR_SIZE + len);
    nbd_put32(header + hlen, uint32_t(nbd_err));
    nbd_put16(header + hlen + 4, uint16_t(len));
    struct iovec iov[] = {{.iov_base = header, .iov_len = hlen + NBD_STRUCTURED_ERROR_SIZE},
                          {.iov_base = const_cast<char *>(msg), .iov_len = len}};
    return nbd_co_send_iov(client, iov, len ? 2 : 1, errp);
}

// Chooses the reply form for a result without data. Errors become error chunks from structured
// mode on, success becomes a bare DONE chunk in extended mode, and the rest are simple replies,
// which drop the message text. Here ret is a negative errno, or 0 and above for success.
static int coroutine_fn nbd_send_generic_reply(NBDClient *client, NBDRequest *request, int ret,
                                               const char *error_msg, Error **errp)
{
    if (client->mode >= NBD_MODE_STRUCTURED && ret < 0) {
        return nbd_co_send_chunk_error(client, request, uint32_t(-ret), error_msg, errp);
    }
    if (client->mode >= NBD_MODE_EXTENDED) {
        return nbd_co_send_chunk_done(client, request, errp);
    }
    return nbd_co_send_simple_reply(client, request, ret < 0 ? uint32_t(-ret) : 0, nullptr, 0,
                                    errp);
}

// Splits a read into hole and data chunks along the block status, so zero ranges cost a few bytes.
// For 131072 bytes whose first half reads as zeroes, a hole chunk of 65536 goes first, then a data
// chunk of 65536 with the DONE flag.
static int coroutine_fn nbd_co_send_sparse_read(NBDClient *client, NBDRequest *request,
                                                uint64_t offset, uint8_t *data, uint64_t size,
                                                Error **errp)
{
    BlockBackend *blk = client->exp->common.blk;
    uint64_t progress = 0;
    while (progress < size) {
        int64_t pnum;
        int status = blk_co_block_status_above(blk, nullptr, int64_t(offset + progress),
                                               int64_t(size - progress), &pnum, nullptr, nullptr);
        bool final;
        if (status < 0) {
            g_autofree char *msg =
                g_strdup_printf("unable to check for holes: %s", strerror(-status));
            // This chunk ends the reply, so the function returns at once and the connection stays
            // usable if the send worked.
            return nbd_co_send_chunk_error(client, request, uint32_t(-status), msg, errp);
        }
        if (pnum <= 0 || uint64_t(pnum) > size - progress) {
            // No usable answer: the rest is sent as data.
            status = 0;
            pnum = int64_t(size - progress);
        }
        // The chunk that reaches the end of the range carries the DONE flag; the client waits for
        // more until it sees one.
        final = progress + uint64_t(pnum) == size;
        int ret;
        if (status & BDRV_STATUS_ZERO) {
            trace_nbd_co_send_chunk_read_hole(request->cookie, offset + progress, pnum);
            uint8_t header[NBD_EXTENDED_REPLY_SIZE + NBD_STRUCTURED_READ_HOLE_SIZE];
            size_t hlen =
                nbd_set_reply_header(header, client, request, final ? NBD_REPLY_FLAG_DONE : 0,
                                     NBD_REPLY_TYPE_OFFSET_HOLE, NBD_STRUCTURED_READ_HOLE_SIZE);
            nbd_put64(header + hlen, offset + progress);
            nbd_put32(header + hlen + 8, uint32_t(pnum));
            struct iovec iov = {.iov_base = header,
                                .iov_len = hlen + NBD_STRUCTURED_READ_HOLE_SIZE};
            ret = nbd_co_send_iov(client, &iov, 1, errp);
        } else {
            ret = blk_co_pread(blk, int64_t(offset + progress), pnum, data + progress,
                               BdrvRequestFlags(0));
            if (ret < 0) {
                error_setg_errno(errp, -ret, "reading from file failed");
                break;
            }
            ret = nbd_co_send_chunk_read(client, request, offset + progress, data + progress,
                                         uint64_t(pnum), final, errp);
        }
        if (ret < 0) {
            break;
        }
        progress += uint64_t(pnum);
    }
    // A break leaves progress short of size. The -EIO makes nbd_trip disconnect, as the client
    // would otherwise wait for the missing chunks.
    return progress < size ? -EIO : 0;
}

// ---- Block status ----

struct NBDExtentArray {
    uint8_t *extents = nullptr; // NBDExtent64 records, host order until sent
    unsigned nb_alloc = 0;
    unsigned count = 0;
    uint64_t total_length = 0;
    bool extended = false;
    // Turns false when an extent was refused for lack of room or the array has been sent; adding
    // after that trips an assertion.
    bool can_add = true;
};

// Held in 64 bits for both reply forms and narrowed in nbd_co_send_extents when the client uses
// the 32-bit one.
struct NBDExtent64 {
    uint64_t length;
    uint64_t flags;
};

// The mode is fixed at creation, as it decides whether lengths above 32 bits are allowed. Release
// the result with nbd_extent_array_free.
static NBDExtentArray *nbd_extent_array_new(unsigned nb_alloc, NBDMode mode)
{
    assert(mode >= NBD_MODE_STRUCTURED);
    auto *ea = new NBDExtentArray();
    ea->nb_alloc = nb_alloc;
    ea->extents = reinterpret_cast<uint8_t *>(g_new0(NBDExtent64, nb_alloc));
    ea->extended = mode >= NBD_MODE_EXTENDED;
    return ea;
}

static void nbd_extent_array_free(NBDExtentArray *ea)
{
    g_free(ea->extents);
    delete ea;
}

static NBDExtent64 *nbd_extent_at(NBDExtentArray *ea, unsigned i)
{
    return reinterpret_cast<NBDExtent64 *>(ea->extents) + i;
}

// Adds an extent, merging with the last one when the flags agree; -1 when full.
static int nbd_extent_array_add(NBDExtentArray *ea, uint64_t length, uint32_t flags)
{
    assert(ea->can_add);
    // Empty ranges are ignored, so bitmap_to_extents can pass the gap before a dirty area without
    // testing it.
    if (!length) {
        return 0;
    }
    if (!ea->extended) {
        assert(length <= UINT32_MAX);
    }
    if (ea->count > 0) {
        NBDExtent64 *last = nbd_extent_at(ea, ea->count - 1);
        uint64_t sum = last->length + length;
        // In the 32-bit form a merge must not overflow the field: 4294966784 plus 1024 exceeds
        // UINT32_MAX, so a second record with the same flags is started.
        if (last->flags == flags && (ea->extended || sum <= UINT32_MAX)) {
            last->length = sum;
            ea->total_length += length;
            return 0;
        }
    }
    // Tested after the merge, so a full array can still extend its last record.
    if (ea->count >= ea->nb_alloc) {
        ea->can_add = false;
        return -1;
    }
    *nbd_extent_at(ea, ea->count++) = NBDExtent64{length, flags};
    ea->total_length += length;
    return 0;
}

static int coroutine_fn blockstatus_to_extents(BlockBackend *blk, uint64_t offset, uint64_t bytes,
                                               NBDExtentArray *ea)
{
    while (bytes) {
        int64_t num;
        int ret = blk_co_block_status_above(blk, nullptr, int64_t(offset), int64_t(bytes), &num,
                                            nullptr, nullptr);
        if (ret < 0) {
            return ret;
        }
        if (num <= 0) {
            // Nothing more to report on: never loop without progress.
            return 0;
        }
        // The first flag is inverted: a range without BDRV_STATUS_DATA is a hole. Data that is not
        // known to be zero gives 0, and a range with neither bit gives a hole without the zero
        // flag.
        uint32_t flags = (ret & BDRV_STATUS_DATA ? 0 : NBD_STATE_HOLE) |
                         (ret & BDRV_STATUS_ZERO ? NBD_STATE_ZERO : 0);
        if (nbd_extent_array_add(ea, uint64_t(num), flags) < 0) {
            // A full array is not an error. The reply then describes the start of the range, and
            // the client can ask again for the rest.
            return 0;
        }
        offset += uint64_t(num);
        bytes -= uint64_t(num);
    }
    return 0;
}

static int coroutine_fn blockalloc_to_extents(BlockBackend *blk, uint64_t offset, uint64_t bytes,
                                              NBDExtentArray *ea)
{
    while (bytes) {
        int64_t num;
        int ret =
            blk_co_is_allocated_above(blk, nullptr, false, int64_t(offset), int64_t(bytes), &num);
        if (ret < 0) {
            return ret;
        }
        if (num <= 0) {
            return 0;
        }
        // The non-negative result of the query serves directly as the flags of the extent.
        if (nbd_extent_array_add(ea, uint64_t(num), uint32_t(ret)) < 0) {
            return 0;
        }
        offset += uint64_t(num);
        bytes -= uint64_t(num);
    }
    return 0;
}

static int coroutine_fn nbd_co_send_extents(NBDClient *client, NBDRequest *request,
                                            NBDExtentArray *ea, bool last, uint32_t context_id,
                                            Error **errp)
{
    // The records are about to be converted, so nothing may be added from here on.
    ea->can_add = false;
    trace_nbd_co_send_extents(request->cookie, ea->count, context_id, ea->total_length, last);
    // Sizes follow the reply form. Three extents take 4 + 3 * 8 = 28 payload bytes in the 32-bit
    // form and 8 + 3 * 16 = 56 in the extended one, where the extent count follows the context id.
    size_t record = ea->extended ? NBD_EXTENT64_SIZE : NBD_EXTENT32_SIZE;
    size_t meta = ea->extended ? NBD_EXTENDED_META_SIZE : NBD_STRUCTURED_META_SIZE;
    g_autofree uint8_t *wire = static_cast<uint8_t *>(g_malloc(record * ea->count));
    for (unsigned i = 0; i < ea->count; i++) {
        NBDExtent64 *e = nbd_extent_at(ea, i);
        if (ea->extended) {
            nbd_put64(wire + i * record, e->length);
            nbd_put64(wire + i * record + 8, e->flags);
        } else {
            assert(e->length <= UINT32_MAX && e->flags <= UINT32_MAX);
            nbd_put32(wire + i * record, uint32_t(e->length));
            nbd_put32(wire + i * record + 4, uint32_t(e->flags));
        }
    }
    uint8_t header[NBD_EXTENDED_REPLY_SIZE + NBD_EXTENDED_META_SIZE];
    size_t hlen = nbd_set_reply_header(header, client, request, last ? NBD_REPLY_FLAG_DONE : 0,
                                       ea->extended ? NBD_REPLY_TYPE_BLOCK_STATUS_EXT
                                                    : NBD_REPLY_TYPE_BLOCK_STATUS,
                                       meta + record * ea->count);
    nbd_put32(header + hlen, context_id);
    if (ea->extended) {
        nbd_put32(header + hlen + 4, ea->count);
    }
    struct iovec iov[] = {{.iov_base = header, .iov_len = hlen + meta},
                          {.iov_base = wire, .iov_len = record * ea->count}};
    return nbd_co_send_iov(client, iov, 2, errp);
}

static int coroutine_fn nbd_co_send_block_status(NBDClient *client, NBDRequest *request,
                                                 BlockBackend *blk, uint64_t offset,
                                                 uint64_t length, bool dont_fragment, bool last,
                                                 uint32_t context_id, Error **errp)
{
    // A client that asked for one extent gets an array of one. It can still grow, because
    // neighbouring ranges with equal flags are merged.
    unsigned nb_extents = dont_fragment ? 1 : NBD_MAX_BLOCK_STATUS_EXTENTS;
    NBDExtentArray *ea = nbd_extent_array_new(nb_extents, client->mode);
    int ret = context_id == NBD_META_ID_BASE_ALLOCATION
                  ? blockstatus_to_extents(blk, offset, length, ea)
                  : blockalloc_to_extents(blk, offset, length, ea);
    if (ret < 0) {
        nbd_extent_array_free(ea);
        // The error text goes to the client, and the result is that of sending it.
        return nbd_co_send_chunk_error(client, request, uint32_t(-ret), "can't get block status",
                                       errp);
    }
    ret = nbd_co_send_extents(client, request, ea, last, context_id, errp);
    nbd_extent_array_free(ea);
    return ret;
}

static void bitmap_to_extents(BdrvDirtyBitmap *bitmap, uint64_t offset, uint64_t length,
                              NBDExtentArray *es)
{
    int64_t start, dirty_start, dirty_count;
    int64_t end = int64_t(offset + length);
    bool full = false;
    // Limits a single dirty run to what the 32-bit form can hold.
    int64_t bound = es->extended ? INT64_MAX : INT32_MAX;

    // Held over the whole walk, so the extents describe one state of the bitmap.
    bdrv_dirty_bitmap_lock(bitmap);
    // Each round adds the clean gap and then the dirty run. For offset 0 and length 100 with 40 to
    // 59 dirty, the loop adds 40 clean and 20 dirty, and the code after it adds the 40 clean bytes
    // at the end.
    for (start = int64_t(offset);
         bdrv_dirty_bitmap_next_dirty_area(bitmap, start, end, bound, &dirty_start, &dirty_count);
         start = dirty_start + dirty_count) {
        if (nbd_extent_array_add(es, uint64_t(dirty_start - start), 0) < 0 ||
            nbd_extent_array_add(es, uint64_t(dirty_count), NBD_STATE_DIRTY) < 0) {
            full = true;
            break;
        }
    }
    if (!full) {
        // The clean rest; a full array simply ends the chunk early.
        (void)nbd_extent_array_add(es, uint64_t(end - start), 0);
    }
    bdrv_dirty_bitmap_unlock(bitmap);
}

static int coroutine_fn nbd_co_send_bitmap(NBDClient *client, NBDRequest *request,
                                           BdrvDirtyBitmap *bitmap, uint64_t offset,
                                           uint64_t length, bool dont_fragment, bool last,
                                           uint32_t context_id, Error **errp)
{
    unsigned nb_extents = dont_fragment ? 1 : NBD_MAX_BLOCK_STATUS_EXTENTS;
    NBDExtentArray *ea = nbd_extent_array_new(nb_extents, client->mode);
    bitmap_to_extents(bitmap, offset, length, ea);
    int ret = nbd_co_send_extents(client, request, ea, last, context_id, errp);
    nbd_extent_array_free(ea);
    return ret;
}

// ---- Receiving requests ----

// Reads the rest of the request header into the client. -EAGAIN when a drain
// interrupted the wait (the bytes so far stay in the client); -EIO at end of
// file or on a read error (ERRP set unless the stream ended cleanly before
// the first byte).
static int coroutine_fn nbd_read_header(NBDClient *client, size_t size, Error **errp)
{
    while (client->header_received < size) {
        struct iovec iov = {.iov_base = client->header + client->header_received,
                            .iov_len = size - client->header_received};
        ssize_t len = zio_channel_readv(client->ioc, &iov, 1, errp);
        if (len == ZIO_CHANNEL_ERR_BLOCK) {
            // Set under the lock before yielding, so that nbd_drained_poll can tell a waiting
            // reader, which it may wake, from one that is at work.
            zuvo_mutex_lock(&client->lock);
            client->read_yielding = true;
            zuvo_mutex_unlock(&client->lock);
            // A drain may have polled just before the flag was set. The kick makes it poll again
            // and see the waiting reader.
            aio_wait_kick();
            zio_channel_yield(client->ioc, G_IO_IN);
            zuvo_mutex_lock(&client->lock);
            client->read_yielding = false;
            bool quiescing = client->quiescing;
            zuvo_mutex_unlock(&client->lock);
            // Without a drain the wake-up means that data may have arrived, and the read is tried
            // again.
            if (quiescing) {
                return -EAGAIN;
            }
            continue;
        }
        if (len < 0) {
            return -EIO;
        }
        if (len == 0) {
            if (client->header_received) {
                error_setg(errp, "Unexpected end-of-file before all bytes were read");
            }
            return -EIO;
        }
        client->header_received += size_t(len);
    }
    // Reset for the next request, while the header bytes stay in place. nbd_trip starts the next
    // reader after this header has been decoded, so they are not overwritten too early.
    client->header_received = 0;
    return 0;
}

// Waits for a whole header and decodes it at the offsets that nbd_encode_request uses. The length
// is 32 bits wide in the compact form and 64 in the extended one. A wrong magic gives -EINVAL;
// other failures come from nbd_read_header.
static int coroutine_fn nbd_receive_request(NBDClient *client, NBDRequest *request, Error **errp)
{
    bool extended = client->mode >= NBD_MODE_EXTENDED;
    size_t size = extended ? NBD_EXTENDED_REQUEST_SIZE : NBD_REQUEST_SIZE;
    int ret = nbd_read_header(client, size, errp);
    if (ret < 0) {
        return ret;
    }
    const uint8_t *buf = client->header;
    uint32_t magic = nbd_get32(buf);
    request->flags = nbd_get16(buf + 4);
    request->type = nbd_get16(buf + 6);
    request->cookie = nbd_get64(buf + 8);
    request->from = nbd_get64(buf + 16);
    request->len = extended ? nbd_get64(buf + 24) : nbd_get32(buf + 24);
    request->mode = client->mode;
    trace_nbd_receive_request(magic, request->flags, request->type, request->from, request->len);
    uint32_t expect = extended ? NBD_EXTENDED_REQUEST_MAGIC : NBD_REQUEST_MAGIC;
    if (magic != expect) {
        error_setg(errp, "invalid magic (got 0x%x, expected 0x%x)", magic, expect);
        return -EINVAL;
    }
    return 0;
}

// A block-status payload: the effect length, then the context ids.
static int coroutine_fn nbd_co_block_status_payload_read(NBDClient *client, NBDRequest *request,
                                                         Error **errp)
{
    uint64_t payload_len = request->len;
    if (payload_len > NBD_MAX_BUFFER_SIZE) {
        error_setg(errp, "len (%" PRIu64 ") is larger than max len (%u)", request->len,
                   NBD_MAX_BUFFER_SIZE);
        return -EINVAL;
    }
    assert(client->contexts.exp == client->exp);
    // Attached to the request at once, so that nbd_trip frees it however this function ends. It
    // knows the selection as the request's own because it differs from &client->contexts.
    auto *sel = g_new0(NBDMetaContexts, 1);
    nbd_meta_contexts_init(sel, client->exp);
    request->contexts = sel;
    // Eight bytes of effect length plus 4 per id, and no more ids than were negotiated. With two
    // contexts the lengths 8, 12 and 16 pass, while 10 and 20 do not.
    if (payload_len % 4 || payload_len < 8 || payload_len > 8 + 4 * client->contexts.count) {
        trace_nbd_co_receive_block_status_payload_compliance(request->from, request->len);
        if (nbd_drop(client->ioc, size_t(payload_len), errp) < 0) {
            return -EIO;
        }
        // The payload has been discarded, so the stream is still aligned. With the selection left
        // at count 0, nbd_do_cmd_block_status answers with an error and the connection goes on.
        request->len = 0;
        return 0;
    }
    g_autofree uint8_t *buf = static_cast<uint8_t *>(g_malloc(payload_len));
    if (zio_channel_read_all(client->ioc, reinterpret_cast<char *>(buf), payload_len, errp) < 0) {
        error_prepend(errp, "Failed to read %s: ", "CMD_BLOCK_STATUS data");
        return -EIO;
    }
    trace_nbd_co_receive_request_payload_received(request->cookie, payload_len);
    size_t count = (payload_len - 8) / 4;
    for (size_t i = 0; i < count; i++) {
        uint32_t id = nbd_get32(buf + 8 + 4 * i);
        bool usable;
        if (id == NBD_META_ID_BASE_ALLOCATION) {
            // An id counts if it was negotiated and has not appeared before in this payload.
            usable = client->contexts.base_allocation && !sel->base_allocation;
            sel->base_allocation = true;
        } else if (id == NBD_META_ID_ALLOCATION_DEPTH) {
            usable = client->contexts.allocation_depth && !sel->allocation_depth;
            sel->allocation_depth = true;
        } else {
            size_t idx = id - NBD_META_ID_DIRTY_BITMAP;
            // The order of the tests matters: an id below the bitmap base makes idx wrap to a huge
            // number, and the first two tests stop before it is used as an index.
            usable = id >= NBD_META_ID_DIRTY_BITMAP && idx < client->exp->nr_export_bitmaps &&
                     client->contexts.bitmaps[idx] && !sel->bitmaps[idx];
            if (usable) {
                sel->bitmaps[idx] = true;
            }
        }
        if (!usable) {
            trace_nbd_co_receive_block_status_payload_compliance(request->from, request->len);
            // One unusable id spoils the whole request; the count of 0 leads to an error reply.
            request->len = 0;
            sel->count = 0;
            return 0;
        }
    }
    // The effect length takes the place of the payload length, so the later bounds check and the
    // handler see an ordinary range.
    request->len = nbd_get64(buf);
    sel->count = count;
    return 0;
}

// Consumes the header and its payload first, then sets complete, then makes the checks that leave
// the stream intact. -EINVAL is answered with an error reply, and the connection goes on if
// complete is set. -EIO means disconnect without a reply, and -EAGAIN comes from a drain.
static int coroutine_fn nbd_co_receive_request(NBDRequestData *req, NBDRequest *request,
                                               Error **errp)
{
    NBDClient *client = req->client;
    int ret = nbd_receive_request(client, request, errp);
    if (ret < 0) {
        // A header with a bad magic was read whole: the stream is still aligned.
        req->complete = ret == -EINVAL;
        return ret;
    }
    trace_nbd_co_receive_request_decode_type(request->cookie, request->type,
                                             nbd_cmd_lookup(request->type));
    bool extended_with_payload =
        client->mode >= NBD_MODE_EXTENDED && (request->flags & NBD_CMD_FLAG_PAYLOAD_LEN);
    uint64_t payload_len = 0;
    bool check_length = false, check_rofs = false;
    int valid_flags = NBD_CMD_FLAG_FUA;

    if (extended_with_payload) {
        // With this flag the length field counts payload bytes that follow the header, whatever
        // the command is.
        payload_len = request->len;
        check_length = true;
    }
    switch (request->type) {
    case NBD_CMD_DISC:
        req->complete = true;
        // A disconnect request is no error, so errp stays unset and nbd_trip closes the client
        // without a report.
        return -EIO;
    case NBD_CMD_READ:
        if (client->mode >= NBD_MODE_STRUCTURED) {
            valid_flags |= NBD_CMD_FLAG_DF;
        }
        check_length = true;
        break;
    case NBD_CMD_WRITE:
        if (client->mode >= NBD_MODE_EXTENDED) {
            if (!extended_with_payload) {
                // A write without the payload flag breaks the extended protocol but is still
                // clear, so it is traced and carried out.
                trace_nbd_co_receive_ext_payload_compliance(request->from, request->len);
            }
            valid_flags |= NBD_CMD_FLAG_PAYLOAD_LEN;
        }
        // The data of a write follows its header in each mode, flag or not.
        payload_len = request->len;
        check_length = true;
        check_rofs = true;
        break;
    case NBD_CMD_FLUSH:
    case NBD_CMD_CACHE:
        break;
    case NBD_CMD_TRIM:
        check_rofs = true;
        break;
    case NBD_CMD_WRITE_ZEROES:
        valid_flags |= NBD_CMD_FLAG_NO_HOLE | NBD_CMD_FLAG_FAST_ZERO;
        check_rofs = true;
        break;
    case NBD_CMD_BLOCK_STATUS:
        if (extended_with_payload) {
            ret = nbd_co_block_status_payload_read(client, request, errp);
            if (ret < 0) {
                return ret;
            }
            // The payload is consumed; its effect length is checked below.
            check_length = false;
            payload_len = 0;
            valid_flags |= NBD_CMD_FLAG_PAYLOAD_LEN;
        } else {
            // Without a payload the query covers the whole negotiated selection. It is borrowed
            // from the client and must not be freed with the request.
            request->contexts = &client->contexts;
        }
        valid_flags |= NBD_CMD_FLAG_REQ_ONE;
        break;
    default:
        // Unknown commands are answered with an error after the checks.
        break;
    }

    if (check_length && request->len > NBD_MAX_BUFFER_SIZE) {
        // The payload of a too-long write cannot be consumed: the stream is lost.
        error_setg(errp, "len (%" PRIu64 ") is larger than max len (%u)", request->len,
                   NBD_MAX_BUFFER_SIZE);
        req->complete = payload_len == 0;
        return -EINVAL;
    }
    if (payload_len && request->type != NBD_CMD_WRITE) {
        // A payload on a command that takes none is read and discarded.
        if (nbd_drop(client->ioc, size_t(payload_len), errp) < 0) {
            return -EIO;
        }
        request->len = 0;
        payload_len = 0;
    }
    if (request->type == NBD_CMD_READ || request->type == NBD_CMD_WRITE) {
        if (request->len) {
            // Reads need the buffer for the reply, writes for the payload. The "try" form returns
            // null when memory is short, so the client can be given an error.
            req->data = static_cast<uint8_t *>(
                blk_try_blockalign(client->exp->common.blk, size_t(request->len)));
            if (!req->data) {
                error_setg(errp, "No memory");
                // The unread payload of a write leaves the stream unaligned.
                req->complete = payload_len == 0;
                return -EINVAL;
            }
        }
    }
    if (payload_len) {
        if (zio_channel_read_all(client->ioc, reinterpret_cast<char *>(req->data),
                                 size_t(payload_len), errp) < 0) {
            error_prepend(errp, "Failed to read %s: ", "CMD_WRITE data");
            return -EIO;
        }
        trace_nbd_co_receive_request_payload_received(request->cookie, payload_len);
    }
    // The stream now stands at the next header. The checks below can therefore fail with a reply
    // and without losing the connection.
    req->complete = true;

    if (check_rofs && (client->exp->nbdflags & NBD_FLAG_READ_ONLY)) {
        error_setg(errp, "Export is read-only");
        return -EINVAL;
    }
    // Comparing with size - from avoids an overflowing sum. With size 1024, from 512 and a length
    // of 2^64 - 1, the sum would wrap to 511 and pass; here the length is compared with 512 and
    // refused.
    if (request->from > client->exp->size || request->len > client->exp->size - request->from) {
        error_setg(errp, "operation past EOF; From: %" PRIu64 ", Len: %" PRIu64 ", Size: %" PRIu64,
                   request->from, request->len, client->exp->size);
        return -EINVAL;
    }
    // Misaligned requests are traced and carried out all the same.
    if (client->check_align && ((request->from | request->len) % client->check_align) != 0) {
        trace_nbd_co_receive_align_compliance(nbd_cmd_lookup(request->type), request->from,
                                              request->len, client->check_align);
    }
    // Tested against the flags gathered for this command above, so a flag meant for another
    // command is refused.
    if (request->flags & ~valid_flags) {
        error_setg(errp, "unsupported flags for command %s (got 0x%x)",
                   nbd_cmd_lookup(request->type), request->flags);
        return -EINVAL;
    }
    return 0;
}

// ---- Carrying out requests ----

static int coroutine_fn nbd_do_cmd_read(NBDClient *client, NBDRequest *request, uint8_t *data,
                                        Error **errp)
{
    BlockBackend *blk = client->exp->common.blk;
    assert(request->len <= NBD_MAX_BUFFER_SIZE);
    // On a read, this flag asks that the returned data be on stable storage, so pending writes are
    // flushed first.
    if (request->flags & NBD_CMD_FLAG_FUA) {
        int ret = blk_co_flush(blk);
        if (ret < 0) {
            return nbd_send_generic_reply(client, request, ret, "flush failed", errp);
        }
    }
    // The DF flag asks for one unfragmented chunk, so such reads bypass the splitting into holes
    // and data. Zero-length reads are left to the code below.
    if (client->mode >= NBD_MODE_STRUCTURED && !(request->flags & NBD_CMD_FLAG_DF) &&
        request->len) {
        return nbd_co_send_sparse_read(client, request, request->from, data, request->len, errp);
    }
    int ret = request->len ? blk_co_pread(blk, int64_t(request->from), int64_t(request->len), data,
                                          BdrvRequestFlags(0))
                           : 0;
    if (ret < 0) {
        return nbd_send_generic_reply(client, request, ret, "reading from file failed", errp);
    }
    if (client->mode >= NBD_MODE_STRUCTURED) {
        if (request->len) {
            return nbd_co_send_chunk_read(client, request, request->from, data, request->len, true,
                                          errp);
        }
        // A zero-length read has no data chunk to carry the DONE flag, so a bare one is sent.
        return nbd_co_send_chunk_done(client, request, errp);
    }
    return nbd_co_send_simple_reply(client, request, 0, data, request->len, errp);
}

static int coroutine_fn nbd_do_cmd_cache(NBDClient *client, NBDRequest *request, Error **errp)
{
    // A cache request may be longer than a read: it carries no data.
    BlockBackend *blk = client->exp->common.blk;
    // No buffer is passed: the prefetch flag brings the data in without returning it.
    int ret = blk_co_preadv(blk, int64_t(request->from), int64_t(request->len), nullptr,
                            BdrvRequestFlags(BDRV_REQ_COPY_ON_READ | BDRV_REQ_PREFETCH));
    return nbd_send_generic_reply(client, request, ret, "caching data failed", errp);
}

static int coroutine_fn nbd_do_cmd_block_status(NBDClient *client, NBDRequest *request,
                                                Error **errp)
{
    NBDExport *exp = client->exp;
    NBDMetaContexts *contexts = request->contexts;
    assert(contexts);
    assert(client->mode >= NBD_MODE_EXTENDED || request->len <= UINT32_MAX);
    // Both causes end here. If the client has negotiated contexts, its payload must have been
    // rejected; otherwise it has negotiated none.
    if (contexts->count == 0) {
        return nbd_send_generic_reply(client, request, -EINVAL,
                                      client->contexts.count ? "CMD_BLOCK_STATUS payload not valid"
                                                             : "CMD_BLOCK_STATUS not negotiated",
                                      errp);
    }
    if (request->len == 0) {
        return nbd_send_generic_reply(client, request, -EINVAL, "need non-zero length", errp);
    }
    bool dont_fragment = request->flags & NBD_CMD_FLAG_REQ_ONE;
    // Counts the contexts still to be sent. Each call passes !--left as its last argument: with
    // two contexts the first call gives 1, so false, and the second 0, so true, which puts the
    // DONE flag on the last chunk.
    size_t left = contexts->count;
    int ret = 0;
    if (contexts->base_allocation) {
        ret =
            nbd_co_send_block_status(client, request, exp->common.blk, request->from, request->len,
                                     dont_fragment, !--left, NBD_META_ID_BASE_ALLOCATION, errp);
        if (ret < 0) {
            return ret;
        }
    }
    if (contexts->allocation_depth) {
        ret =
            nbd_co_send_block_status(client, request, exp->common.blk, request->from, request->len,
                                     dont_fragment, !--left, NBD_META_ID_ALLOCATION_DEPTH, errp);
        if (ret < 0) {
            return ret;
        }
    }
    for (size_t i = 0; i < exp->nr_export_bitmaps; i++) {
        if (!contexts->bitmaps[i]) {
            continue;
        }
        ret = nbd_co_send_bitmap(client, request, exp->export_bitmaps[i], request->from,
                                 request->len, dont_fragment, !--left,
                                 NBD_META_ID_DIRTY_BITMAP + uint32_t(i), errp);
        if (ret < 0) {
            return ret;
        }
    }
    return ret;
}

// Carries out one validated request and sends its reply. The result is about the reply: errors of
// the block layer go to the client and normally leave the connection open, while a negative value
// makes nbd_trip disconnect.
static int coroutine_fn nbd_handle_request(NBDClient *client, NBDRequest *request, uint8_t *data,
                                           Error **errp)
{
    NBDExport *exp = client->exp;
    BlockBackend *blk = exp->common.blk;
    bool inactive;
    // Looking at the backend's node needs the graph read lock, which is released again before any
    // I/O starts.
    bdrv_graph_co_rdlock();
    inactive = bdrv_is_inactive(blk_bs(blk));
    bdrv_graph_co_rdunlock();
    // An inactive export still serves reads; other commands get a permission error.
    if (inactive && request->type != NBD_CMD_READ) {
        return nbd_send_generic_reply(client, request, -EPERM, "export is inactive", errp);
    }
    int flags = 0;
    int ret;
    switch (request->type) {
    case NBD_CMD_CACHE:
        return nbd_do_cmd_cache(client, request, errp);
    case NBD_CMD_READ:
        return nbd_do_cmd_read(client, request, data, errp);
    case NBD_CMD_WRITE:
        if (request->flags & NBD_CMD_FLAG_FUA) {
            flags |= BDRV_REQ_FUA;
        }
        ret = blk_co_pwrite(blk, int64_t(request->from), int64_t(request->len), data,
                            BdrvRequestFlags(flags));
        return nbd_send_generic_reply(client, request, ret, "writing to file failed", errp);
    case NBD_CMD_WRITE_ZEROES:
        if (request->flags & NBD_CMD_FLAG_FUA) {
            flags |= BDRV_REQ_FUA;
        }
        if (!(request->flags & NBD_CMD_FLAG_NO_HOLE)) {
            // Unmapping is allowed unless the client asks for no holes.
            flags |= BDRV_REQ_MAY_UNMAP;
        }
        if (request->flags & NBD_CMD_FLAG_FAST_ZERO) {
            // A fast-zero request should fail rather than be done by slowly writing zeroes.
            flags |= BDRV_REQ_NO_FALLBACK;
        }
        ret = blk_co_pwrite_zeroes(blk, int64_t(request->from), int64_t(request->len),
                                   BdrvRequestFlags(flags));
        return nbd_send_generic_reply(client, request, ret, "writing to file failed", errp);
    case NBD_CMD_DISC:
        // Handled while receiving.
        abort();
    case NBD_CMD_FLUSH:
        ret = blk_co_flush(blk);
        return nbd_send_generic_reply(client, request, ret, "flush failed", errp);
    case NBD_CMD_TRIM:
        ret = blk_co_pdiscard(blk, int64_t(request->from), int64_t(request->len),
                              BdrvRequestFlags(0));
        // The discard call gets no flags, so durability is provided by a flush, and just when the
        // discard has succeeded.
        if (ret >= 0 && (request->flags & NBD_CMD_FLAG_FUA)) {
            ret = blk_co_flush(blk);
        }
        return nbd_send_generic_reply(client, request, ret, "discard failed", errp);
    case NBD_CMD_BLOCK_STATUS:
        return nbd_do_cmd_block_status(client, request, errp);
    default: {
        // An unknown command gets an error reply and the connection stays open.
        g_autofree char *msg = g_strdup_printf("invalid request type (%u) received", request->type);
        return nbd_send_generic_reply(client, request, -EINVAL, msg, errp);
    }
    }
}

// Drops the request coroutine's reference; the last one is dropped in the
// main loop.
static void coroutine_fn nbd_trip_put_client(NBDClient *client)
{
    if (!nbd_client_put_nonzero(client)) {
        // The final put unlinks the client from its export and may drop the last reference on it,
        // so the coroutine moves to the main context first.
        aio_co_reschedule_self(zuvo_get_aio_context());
        nbd_client_put(client);
    }
}

// The life of one request: read it as the single reader, pass the reader's role on, carry it out,
// reply, and give the slot back. Both labels at the end are reached with client->lock held, and
// both release the slot and the reference taken in nbd_client_receive_next_request.
static void coroutine_fn nbd_trip(void *opaque)
{
    auto *req = static_cast<NBDRequestData *>(opaque);
    NBDClient *client = req->client;
    NBDRequest request = {};
    Error *local_err = nullptr;
    int ret;

    trace_nbd_trip();
    zuvo_mutex_lock(&client->lock);
    if (client->closing) {
        goto done;
    }
    // A drain began after this coroutine was scheduled. It gives up the reader's role without
    // touching the stream, and nbd_drained_end starts a new reader.
    if (client->quiescing) {
        client->recv_coroutine = nullptr;
        aio_wait_kick();
        goto done;
    }
    // A drain that has already ended by the time the reader wakes still yields -EAGAIN. The same
    // coroutine then goes on reading, since nobody else would take over while it is the registered
    // reader.
    do {
        assert(client->recv_coroutine == zuvo_coroutine_self());
        zuvo_mutex_unlock(&client->lock);
        error_free(local_err);
        local_err = nullptr;
        ret = nbd_co_receive_request(req, &request, &local_err);
        zuvo_mutex_lock(&client->lock);
    } while (ret == -EAGAIN && !client->quiescing);
    // Must precede the call below, which does nothing while a reader is registered.
    client->recv_coroutine = nullptr;
    if (client->closing || ret == -EAGAIN) {
        error_free(local_err);
        goto done;
    }
    // The next request can be read while this one is carried out, which is how several run at
    // once. It has to wait until here because the header buffer in the client is shared.
    nbd_client_receive_next_request(client);
    if (ret == -EIO) {
        goto disconnect;
    }
    zuvo_mutex_unlock(&client->lock);
    // Corking lets the pieces of a reply leave together; it is lifted again once the request is
    // done.
    zio_channel_set_cork(client->ioc, true);
    if (ret < 0) {
        // The receive error becomes the text of the reply, and local_err is emptied so that it can
        // take a failure to send that reply.
        Error *export_err = local_err;
        local_err = nullptr;
        ret = nbd_send_generic_reply(client, &request, -EINVAL, error_get_pretty(export_err),
                                     &local_err);
        error_free(export_err);
    } else {
        ret = nbd_handle_request(client, &request, req->data, &local_err);
    }
    // Frees a selection that came with this request's payload; the client's negotiated one stays.
    if (request.contexts && request.contexts != &client->contexts) {
        nbd_meta_contexts_clear(request.contexts);
        g_free(request.contexts);
    }
    // Cleared so that the disconnect path below does not free it a second time.
    request.contexts = nullptr;
    zio_channel_set_cork(client->ioc, false);
    zuvo_mutex_lock(&client->lock);
    if (ret < 0) {
        error_prepend(&local_err, "Failed to send reply: ");
        goto disconnect;
    }
    // The reply has been sent, but part of the request's payload was not read. The next header
    // would be taken from the middle of it, so the connection ends.
    if (!req->complete) {
        error_setg(&local_err, "Request handling failed in intermediate state");
        goto disconnect;
    }

done:
    nbd_request_put(req);
    zuvo_mutex_unlock(&client->lock);
    nbd_trip_put_client(client);
    return;

disconnect:
    // Needed when receiving failed with -EIO after the payload's selection had been allocated,
    // since that path jumps over the cleanup above.
    if (request.contexts && request.contexts != &client->contexts) {
        nbd_meta_contexts_clear(request.contexts);
        g_free(request.contexts);
        request.contexts = nullptr;
    }
    if (local_err) {
        error_reportf_err(local_err, "Disconnect client, due to: ");
    }
    nbd_request_put(req);
    zuvo_mutex_unlock(&client->lock);
    // Closing and the last put belong in the main context: close_fn runs from there, and the put
    // may free the client.
    aio_co_reschedule_self(zuvo_get_aio_context());
    client_close(client, true);
    nbd_client_put(client);
}
