// The ZED block driver: open with every header check, requests that walk
// the tables and append new clusters at the end of the file, allocating
// writes serialised through one slot, the need-check flag with the timer
// that clears it five seconds after allocation stops, grow, backing file
// change, block status and creation. The image file is untrusted: every
// header field is checked before it sizes an allocation or a read.
#include "block/zed.h"
#include "block/aio_task.h"
#include "block/block-backend-global-state.h"
#include "block/block-backend-io.h"
#include "block/block-create.h"
#include "block/block-drivers.h"
#include "block/block-io.h"
#include "block/block-open.h"
#include "block/block-options.h"
#include "block/block.h"
#include "block/graph-lock.h"
#include "block/zdict.h"
#include "system/bzl.h"
#include "util/aio.h"
#include "util/cutils.h"
#include "util/error.h"
#include "util/iov.h"
#include "util/lockable.h"
#include "util/module.h"
#include "zapi/util.h"
#include "zapi/zapi-visit-block-core.h"
#include "zobject/zdict.h"

namespace
{

// Flag bits of a request. A zero write carries both, a read neither.
constexpr int ZED_AIOCB_WRITE = 1;
constexpr int ZED_AIOCB_ZERO = 2;
// The longest backing file name accepted at open; the buffer there has one byte more for the
// terminator.
constexpr size_t BACKING_NAME_MAX = 259;

BDRVZEDState *state_of(BlockDriverState *bs)
{
    return static_cast<BDRVZEDState *>(bs->opaque);
}

// The state of one guest request, which lives in zed_co_request for as long as that runs. Its
// address also identifies the owner of the allocating slot.
struct ZEDAIOCB {
    BlockDriverState *bs;
    int flags;
    // Exclusive: the request is done when cur_pos reaches it.
    uint64_t end_pos;
    ZUVOIOVector *ziov;
    // Moves in step with cur_pos, so each piece finds its part of the guest buffer.
    size_t ziov_offset;
    uint64_t cur_pos;
    // The file offset of the cluster the current piece goes to, or 1 when the table entries are to
    // mark zero clusters.
    uint64_t cur_cluster;
    uint64_t cur_nclusters;
    // The lookup result for the current piece; the allocating path learns from it whether a new L2
    // table is needed.
    int find_cluster_ret;
    // Carries the L2 table reference from piece to piece until zed_aio_complete drops it.
    ZEDRequest request;
};

// v & (v - 1) clears the lowest set bit, which leaves zero for a power of two: 16 & 15 is 0, while
// 12 & 11 is 8. Zero passes that test as well and is kept out only by a lo above zero.
bool is_pow2_in(uint64_t v, uint64_t lo, uint64_t hi)
{
    return v >= lo && v <= hi && !(v & (v - 1));
}

// A buffer too short for a whole header scores 0 before the magic is read. The magic is copied out
// because buf need not be aligned for a 32-bit load.
int bdrv_zed_probe(const uint8_t *buf, int buf_size, const char *)
{
    if (buf_size < (int)sizeof(ZEDHeader)) {
        return 0;
    }
    uint32_t magic;
    memcpy(&magic, buf, 4);
    return magic == ZED_MAGIC ? 100 : 0;
}

void zed_call_test_hook(BDRVZEDState *s, ZedTestPoint point)
{
    // Loaded once, so that the test and the call use the same pointer even if another thread
    // changes the hook in between.
    void (*hook)(BDRVZEDState *, ZedTestPoint) = zatomic_read(&zed_test_hook);
    if (hook) {
        hook(s, point);
    }
}

// ---- Header ----

// Writes the header over the first sector of the file, keeping what
// follows it there. With the table lock held, as every rewrite of the
// header, so that none reads the sector while another rewrites it.
int coroutine_fn zed_write_header(BDRVZEDState *s)
{
    uint8_t *buf = static_cast<uint8_t *>(zuvo_try_blockalign(s->bs->file->bs, BDRV_SECTOR_SIZE));
    if (!buf) {
        return -ENOMEM;
    }
    // The sector is read first because the header does not fill it: a backing file name starts
    // right behind the header and would be lost otherwise.
    int ret = bdrv_co_pread(s->bs->file, 0, BDRV_SECTOR_SIZE, buf, 0);
    if (ret >= 0) {
        memcpy(buf, &s->header, sizeof(ZEDHeader));
        zed_call_test_hook(s, ZedTestPoint::HeaderWrite);
        ret = bdrv_co_pwrite(s->bs->file, 0, BDRV_SECTOR_SIZE, buf, 0);
    }
    zuvo_vfree(buf);
    return ret < 0 ? ret : 0;
}

} // namespace

// Zero-initialised as a global, so no hook runs until one is stored.
void (*zed_test_hook)(BDRVZEDState *s, ZedTestPoint point);

// Writes the header bytes alone and syncs them, where zed_write_header leaves the flush to its
// caller. It stands outside the anonymous namespace because zed_check uses it too.
int coroutine_fn zed_write_header_sync(BDRVZEDState *s)
{
    int ret = bdrv_co_pwrite_sync(s->bs->file, 0, sizeof(ZEDHeader), &s->header, 0);
    return ret < 0 ? ret : 0;
}

namespace
{

// ---- Need-check timer ----

// Arms the timer five seconds ahead, taking the node's in-flight count for
// it when it holds none; re-arming keeps the one count. With the node
// quiesced the drain's end arms it instead: a drain must not wait for a
// clock that may stand still.
void zed_start_need_check_timer(BDRVZEDState *s)
{
    zuvo_mutex_lock(&s->need_check_lock);
    // There is no timer after a detach or on an inactive node, and the call then does nothing. The
    // attach arms the new timer itself if the need-check bit is set.
    if (s->need_check_timer) {
        if (s->need_check_quiesced) {
            s->need_check_deferred = true;
        } else {
            if (!s->need_check_held) {
                s->need_check_held = true;
                bdrv_inc_in_flight(s->bs);
            }
            timer_mod(s->need_check_timer,
                      zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL) +
                          (int64_t)ZED_NEED_CHECK_TIMEOUT * NANOSECONDS_PER_SECOND);
        }
    }
    zuvo_mutex_unlock(&s->need_check_lock);
}

// Stops the timer. True when it held the in-flight count, which then
// passes to the caller; false when there was none or the callback has
// taken it already. Under the need-check lock.
bool zed_take_need_check_timer(BDRVZEDState *s)
{
    if (s->need_check_timer) {
        timer_del(s->need_check_timer);
    }
    // An arm waiting for the end of a drain is dropped as well, or the drain's end would start a
    // timer that was just cancelled.
    s->need_check_deferred = false;
    bool held = s->need_check_held;
    s->need_check_held = false;
    return held;
}

// Called when an allocating write finds the slot free, so that the bit is not cleared while tables
// are about to change. The end of that write arms the timer again.
void zed_cancel_need_check_timer(BDRVZEDState *s)
{
    zuvo_mutex_lock(&s->need_check_lock);
    bool held = zed_take_need_check_timer(s);
    zuvo_mutex_unlock(&s->need_check_lock);
    if (held) {
        bdrv_dec_in_flight(s->bs);
    }
}

void coroutine_fn zed_need_check_timer(BDRVZEDState *s)
{
    zuvo_co_mutex_lock(&s->table_lock);
    if (s->allocating_acb || s->allocating_write_reqs_plugged) {
        // An allocating request is active: it restarts the timer. Or this
        // work is under way already (its flush has not ended).
        zuvo_co_mutex_unlock(&s->table_lock);
        return;
    }
    // Plugging keeps allocating writes out while the lock is released for the flush. Otherwise one
    // could change tables between the flush and the header write that declares them consistent.
    s->allocating_write_reqs_plugged = true;
    zuvo_co_mutex_unlock(&s->table_lock);

    // Data and tables have to be stable before the header drops the bit. If the flush fails the
    // bit stays set, and the end of a later allocating write arms the timer once more.
    int ret = bdrv_co_flush(s->bs->file->bs);
    zuvo_co_mutex_lock(&s->table_lock);
    if (ret >= 0) {
        // Under the lock, as every rewrite of the header: the node's info,
        // a truncate or a backing-file change may come from other threads.
        s->header.features &= ~ZED_F_NEED_CHECK;
        (void)zed_write_header(s);
    }
    s->allocating_write_reqs_plugged = false;
    // Wakes one writer that queued up behind the plug; when that one completes, it wakes the next.
    zuvo_co_queue_next(&s->allocating_write_reqs);
    zuvo_co_mutex_unlock(&s->table_lock);
    // Done after the lock is released, so that other requests can go on while the new header
    // reaches the disk.
    if (ret >= 0) {
        (void)bdrv_co_flush(s->bs);
    }
}

void coroutine_fn zed_need_check_timer_entry(void *opaque)
{
    BDRVZEDState *s = static_cast<BDRVZEDState *>(opaque);
    bdrv_graph_co_rdlock();
    zed_need_check_timer(s);
    bdrv_graph_co_rdunlock();
    // The count came with the work from zed_claim_need_check_work. It is given back last, because
    // a drain waiting for it may finish as soon as it drops.
    bdrv_dec_in_flight(s->bs);
}

// The timer's in-flight count, when it still holds one, passes to its
// work, started now in the node's context: from the timer's callback, or
// from a drain's begin, which stops the timer first and quiesces it.
void zed_claim_need_check_work(BDRVZEDState *s, bool drain)
{
    zuvo_mutex_lock(&s->need_check_lock);
    bool held;
    if (drain) {
        // Set in the same locked section that takes the timer, so no arm can slip in between: a
        // later one sees the flag and is deferred.
        s->need_check_quiesced = true;
        held = zed_take_need_check_timer(s);
    } else {
        // An arm deferred by a drain that came in the callback's window
        // stays for that drain's end.
        held = s->need_check_held;
        s->need_check_held = false;
    }
    zuvo_mutex_unlock(&s->need_check_lock);
    // Without the count, a cancel, a drain or the callback got there first, and no work must be
    // started for it a second time.
    if (held) {
        aio_co_enter(bdrv_get_aio_context(s->bs),
                     zuvo_coroutine_create(zed_need_check_timer_entry, s));
    }
}

// The timer has left its list: its count is still held, so a drain that
// comes now waits for it, unless the drain took the count first and runs
// the work itself.
void zed_need_check_timer_cb(void *opaque)
{
    BDRVZEDState *s = static_cast<BDRVZEDState *>(opaque);
    zed_call_test_hook(s, ZedTestPoint::TimerCallback);
    zed_claim_need_check_work(s, false);
}

// The timer hangs on the timer list of the context the node is leaving, so it is freed here and
// made anew by the attach. The need-check bit is left alone, which is how the attach knows to arm
// again.
void bdrv_zed_detach_aio_context(BlockDriverState *bs)
{
    BDRVZEDState *s = state_of(bs);
    zuvo_mutex_lock(&s->need_check_lock);
    bool held = zed_take_need_check_timer(s);
    if (s->need_check_timer) {
        timer_free(s->need_check_timer);
        s->need_check_timer = nullptr;
    }
    zuvo_mutex_unlock(&s->need_check_lock);
    if (held) {
        bdrv_dec_in_flight(bs);
    }
}

void bdrv_zed_attach_aio_context(BlockDriverState *bs, AioContext *ctx)
{
    BDRVZEDState *s = state_of(bs);
    if (bs->open_flags & BDRV_OPEN_INACTIVE) {
        return;
    }
    zuvo_mutex_lock(&s->need_check_lock);
    // Created under the lock, since zed_start_need_check_timer tests this pointer under it.
    s->need_check_timer =
        timer_new_full(&ctx->tlg, ZUVO_CLOCK_VIRTUAL, SCALE_NS, 0, zed_need_check_timer_cb, s);
    zuvo_mutex_unlock(&s->need_check_lock);
    // Makes up for an arm that the detach dropped, and covers an image that was opened with the
    // bit still set.
    if (s->header.features & ZED_F_NEED_CHECK) {
        zed_start_need_check_timer(s);
    }
}

void bdrv_zed_drain_begin(BlockDriverState *bs)
{
    BDRVZEDState *s = state_of(bs);
    // Pending work runs now, so the node can become quiet; work whose
    // callback has begun holds its count until it ends.
    zed_claim_need_check_work(s, true);
}

void bdrv_zed_drain_end(BlockDriverState *bs)
{
    BDRVZEDState *s = state_of(bs);
    zuvo_mutex_lock(&s->need_check_lock);
    s->need_check_quiesced = false;
    // Fetched and cleared in one locked section. The arming waits until the lock is released,
    // because zed_start_need_check_timer takes it itself.
    bool arm = s->need_check_deferred;
    s->need_check_deferred = false;
    zuvo_mutex_unlock(&s->need_check_lock);
    if (arm) {
        zed_start_need_check_timer(s);
    }
}

// ---- Open and close ----

void zed_init_state(BlockDriverState *bs)
{
    // The whole state is overwritten, so whatever it owned has to be released before. That is why
    // the cache invalidation closes first and carries the quiesced flag over by hand.
    BDRVZEDState *s = state_of(bs);
    *s = BDRVZEDState{};
    s->bs = bs;
    zuvo_co_mutex_init(&s->table_lock);
    zuvo_co_queue_init(&s->allocating_write_reqs);
    zuvo_mutex_init(&s->need_check_lock);
}

// The order of the checks matters. The cluster size is tested before the file length is rounded by
// it, the table size before zed_set_geometry takes its logarithm, and the geometry is set before
// the image size and the table offset are tested against it. Runs with the table lock held, which
// reading the L1 table releases for a while.
int coroutine_fn bdrv_zed_do_open(BlockDriverState *bs, int flags, Error **errp)
{
    BDRVZEDState *s = state_of(bs);
    ZEDHeader h;
    int ret = bdrv_co_pread(bs->file, 0, sizeof(h), &h, 0);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Failed to read ZED header");
        return ret;
    }
    // Stored before it is checked, because the geometry and offset helpers read s->header.
    s->header = h;
    if (h.magic != ZED_MAGIC) {
        error_setg(errp, "Image not in ZED format");
        return -EINVAL;
    }
    // An unknown bit here may change the layout, so the image is refused. Autoclear bits are
    // milder: unknown ones are dropped further down.
    if (h.features & ~ZED_FEATURE_MASK) {
        error_setg(errp, "Unsupported ZED features: %" PRIx64, h.features & ~ZED_FEATURE_MASK);
        return -ENOTSUP;
    }
    if (!is_pow2_in(h.cluster_size, ZED_MIN_CLUSTER_SIZE, ZED_MAX_CLUSTER_SIZE)) {
        error_setg(errp, "ZED cluster size is invalid");
        return -EINVAL;
    }
    int64_t file_length = bdrv_co_getlength(bs->file->bs);
    if (file_length < 0) {
        error_setg_errno(errp, (int)-file_length, "Failed to get file length");
        return (int)file_length;
    }
    // A partial cluster at the end does not count: a length of 200000 with 65536-byte clusters
    // gives 196608. New clusters are appended from there and so start aligned.
    s->file_size = ROUND_DOWN((uint64_t)file_length, (uint64_t)h.cluster_size);
    if (!is_pow2_in(h.table_size, ZED_MIN_TABLE_SIZE, ZED_MAX_TABLE_SIZE)) {
        error_setg(errp, "ZED table size is invalid");
        return -EINVAL;
    }
    zed_set_geometry(s);
    if (h.image_size % BDRV_SECTOR_SIZE || h.image_size > zed_max_image_size(s)) {
        error_setg(errp, "ZED image size is invalid");
        return -EINVAL;
    }
    if (!zed_check_table_offset(s, h.l1_table_offset)) {
        error_setg(errp, "ZED table offset is invalid");
        return -EINVAL;
    }
    uint64_t header_bytes = (uint64_t)h.header_size * h.cluster_size;
    if (header_bytes >= (1ULL << 32)) {
        error_setg(errp, "ZED header size is too large");
        return -EINVAL;
    }
    bs->total_sectors = (int64_t)(h.image_size / BDRV_SECTOR_SIZE);

    if (h.features & ZED_F_BACKING_FILE) {
        // Added in 64 bits, so that two large 32-bit fields cannot wrap to a small sum. The name
        // has to end inside the header area.
        if ((uint64_t)h.backing_filename_offset + h.backing_filename_size > header_bytes) {
            error_setg(errp, "ZED backing filename offset is invalid");
            return -EINVAL;
        }
        char name[BACKING_NAME_MAX + 1];
        // The size is compared before the read, since it decides how many bytes land in the buffer
        // on the stack.
        if (h.backing_filename_size > BACKING_NAME_MAX) {
            ret = -EINVAL;
        } else {
            ret = bdrv_co_pread(bs->file, h.backing_filename_offset, h.backing_filename_size,
                                name, 0);
        }
        if (ret < 0) {
            error_setg(errp, "Failed to read backing filename");
            return ret;
        }
        // The file stores the name by length, without a terminator.
        name[h.backing_filename_size] = '\0';
        if (strcmp(bs->backing_file, name)) {
            pstrcpy(bs->backing_file, sizeof(bs->backing_file), name);
            pstrcpy(bs->auto_backing_file, sizeof(bs->auto_backing_file), name);
        }
        // Naming the format keeps the backing file from being probed. The content of a raw file
        // may come from a guest and could look like another image format.
        if (h.features & ZED_F_BACKING_FORMAT_NO_PROBE) {
            pstrcpy(bs->backing_format, sizeof(bs->backing_format), "raw");
        }
    }

    // Writes made here do not maintain what an unknown autoclear bit stands for, so such bits
    // leave the header before the image is used. A read-only file or an inactive node is not
    // written, and its bits stay.
    if (s->header.autoclear_features && !bdrv_is_read_only(bs->file->bs) &&
        !(flags & BDRV_OPEN_INACTIVE)) {
        s->header.autoclear_features &= ZED_AUTOCLEAR_FEATURE_MASK;
        ret = bdrv_co_pwrite(bs->file, 0, sizeof(ZEDHeader), &s->header, 0);
        if (ret >= 0) {
            ret = bdrv_co_flush(bs->file->bs);
        }
        if (ret < 0) {
            error_setg_errno(errp, -ret, "Failed to update header");
            return ret;
        }
    }

    // The returns up to here leave no table behind. From the read of the L1 table on, errors go
    // through fail, which frees the table and the cache.
    s->l1_table = zed_alloc_table(s);
    if (!s->l1_table) {
        error_setg(errp, "Could not allocate the L1 table");
        return -ENOMEM;
    }
    zed_init_l2_cache(&s->l2_cache);
    ret = zed_read_l1_table(s);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Failed to read L1 table");
        goto fail;
    }
    // A bit still set means that the last user did not get to clear it after allocating, so the
    // tables are checked and repaired before the first request uses them. An open for checking
    // skips this and leaves the image as it is for bdrv_zed_co_check.
    if ((s->header.features & ZED_F_NEED_CHECK) && !(flags & BDRV_OPEN_CHECK) &&
        !bdrv_is_read_only(bs->file->bs) && !(flags & BDRV_OPEN_INACTIVE)) {
        BdrvCheckResult result = {};
        ret = zed_check(s, &result, true);
        if (ret) {
            error_setg_errno(errp, -ret, "Image corrupted");
            goto fail;
        }
    }
    // Last, when the tables are in place: this may arm the timer, whose work rewrites the header.
    bdrv_zed_attach_aio_context(bs, bdrv_get_aio_context(bs));
    return 0;

fail:
    zed_free_l2_cache(&s->l2_cache);
    zuvo_vfree(s->l1_table);
    s->l1_table = nullptr;
    return ret;
}

struct ZEDOpenCo {
    BlockDriverState *bs;
    int flags;
    Error **errp;
    // Stays at -EINPROGRESS until the coroutine has stored the outcome.
    int ret;
};

void coroutine_fn bdrv_zed_open_entry(void *opaque)
{
    ZEDOpenCo *oc = static_cast<ZEDOpenCo *>(opaque);
    BDRVZEDState *s = state_of(oc->bs);
    bdrv_graph_co_rdlock();
    zuvo_co_mutex_lock(&s->table_lock);
    // Storing ret ends the wait in run_open, on whose stack oc lives, so nothing below may touch
    // oc.
    oc->ret = bdrv_zed_do_open(oc->bs, oc->flags, oc->errp);
    zuvo_co_mutex_unlock(&s->table_lock);
    bdrv_graph_co_rdunlock();
    // Makes the waiting main thread test its condition again.
    aio_wait_kick();
}

int run_open(BlockDriverState *bs, int flags, Error **errp)
{
    // The wait below polls the event loop, which has to happen in the main thread and outside a
    // coroutine.
    assert(zuvo_in_main_thread() && !zuvo_in_coroutine());
    ZEDOpenCo oc = {bs, flags, errp, -EINPROGRESS};
    aio_co_enter(bdrv_get_aio_context(bs), zuvo_coroutine_create(bdrv_zed_open_entry, &oc));
    AIO_WAIT_WHILE(bdrv_get_aio_context(bs), oc.ret == -EINPROGRESS);
    return oc.ret;
}

int bdrv_zed_open(BlockDriverState *bs, ZDict *options, int flags, Error **errp)
{
    // First: opening the file child may drain the node.
    zed_init_state(bs);
    int ret = bdrv_open_file_child(nullptr, options, "file", bs, errp);
    if (ret < 0) {
        return ret;
    }
    // Opened inside a drained section: the timer waits for its end.
    state_of(bs)->need_check_quiesced = bs->quiesce_counter > 0;
    return run_open(bs, flags, errp);
}

void bdrv_zed_do_close(BlockDriverState *bs)
{
    BDRVZEDState *s = state_of(bs);
    // The timer goes first, so that it cannot start work on the state that is torn down below.
    bdrv_zed_detach_aio_context(bs);
    (void)bdrv_flush(bs->file->bs);
    // After an orderly close the next open needs no check. The flush is issued ahead of this
    // write; the other way round, the header could vouch for tables that are not on the disk yet.
    if (s->header.features & ZED_F_NEED_CHECK) {
        s->header.features &= ~ZED_F_NEED_CHECK;
        (void)bdrv_pwrite_sync(bs->file, 0, sizeof(ZEDHeader), &s->header, 0);
    }
    zed_free_l2_cache(&s->l2_cache);
    zuvo_vfree(s->l1_table);
    s->l1_table = nullptr;
}

void bdrv_zed_close(BlockDriverState *bs)
{
    bdrv_graph_rdlock_main_loop();
    bdrv_zed_do_close(bs);
    bdrv_graph_rdunlock_main_loop();
    // Destroyed last, as bdrv_zed_do_close still takes it to stop the timer.
    zuvo_mutex_destroy(&state_of(bs)->need_check_lock);
}

// Drops all cached state and reads header and tables from the file again. The quiesced flag is
// carried across, because a drained section that is open now ends later, and until then the timer
// must not be armed.
void coroutine_fn bdrv_zed_co_invalidate_cache(BlockDriverState *bs, Error **errp)
{
    BDRVZEDState *s = state_of(bs);
    zuvo_mutex_lock(&s->need_check_lock);
    bool quiesced = s->need_check_quiesced;
    zuvo_mutex_unlock(&s->need_check_lock);
    bdrv_zed_do_close(bs);
    zed_init_state(bs);
    s->need_check_quiesced = quiesced;
    zuvo_co_mutex_lock(&s->table_lock);
    int ret = bdrv_zed_do_open(bs, bs->open_flags, errp);
    zuvo_co_mutex_unlock(&s->table_lock);
    // The message from the failed open is kept and only gets a prefix.
    if (ret < 0) {
        error_prepend(errp, "Could not reopen zed layer: ");
    }
}

int bdrv_zed_reopen_prepare(BDRVReopenState *, BlockReopenQueue *, Error **)
{
    // No state is built for the new flags, so there is nothing to undo or finish later.
    return 0;
}

void bdrv_zed_refresh_limits(BlockDriverState *bs, Error **)
{
    BDRVZEDState *s = state_of(bs);
    // Zero writes become table entries, and an entry describes a whole cluster.
    bs->bl.pwrite_zeroes_alignment = s->header.cluster_size;
    // bdrv_zed_co_pwrite_zeroes refuses more than 0x7FFFFFFF bytes. Rounding down keeps a largest
    // piece aligned as well: 2147418112 bytes with 65536-byte clusters.
    bs->bl.max_pwrite_zeroes = (int64_t)ROUND_DOWN(0x7FFFFFFFULL, (uint64_t)s->header.cluster_size);
}

// ---- Requests ----

uint64_t zed_alloc_clusters(BDRVZEDState *s, uint64_t n)
{
    // Allocation just moves the end of the file in memory; nothing is written, and clusters are
    // not given back. From a file_size of 327680 with 65536-byte clusters, taking 2 and then 4
    // clusters yields 327680 and 458752. The table lock must be held, or two callers could get the
    // same place.
    uint64_t at = s->file_size;
    s->file_size += n * s->header.cluster_size;
    return at;
}

// Fills LEN bytes at file offset TARGET with guest bytes from POS of the
// backing file (zeroes without one or past its end).
int coroutine_fn zed_copy_from_backing_file(BDRVZEDState *s, uint64_t pos, uint64_t len,
                                            uint64_t target)
{
    // Empty when a write starts or ends on a cluster boundary.
    if (!len) {
        return 0;
    }
    BlockDriverState *bs = s->bs;
    // The zeroed buffer supplies what the backing file lacks: of 8192 bytes at 61440 in a backing
    // file of 65536 bytes, 4096 are read and the rest stays zero.
    uint8_t *buf = static_cast<uint8_t *>(zuvo_try_blockalign0(bs->file->bs, len));
    if (!buf) {
        return -ENOMEM;
    }
    int ret = 0;
    if (bs->backing) {
        int64_t backing_len = bdrv_co_getlength(bs->backing->bs);
        if (backing_len < 0) {
            ret = (int)backing_len;
        } else if ((int64_t)pos < backing_len) {
            int64_t n = MIN((int64_t)len, backing_len - (int64_t)pos);
            bdrv_co_debug_event(bs->file->bs, BLKDBG_READ_BACKING_AIO);
            ret = bdrv_co_pread(bs->backing, (int64_t)pos, n, buf, 0);
        }
    }
    // The full length is written even when nothing was read, so the part of the new cluster around
    // the guest's data has defined content.
    if (ret >= 0) {
        bdrv_co_debug_event(bs->file->bs, BLKDBG_COW_WRITE);
        ret = bdrv_co_pwrite(bs->file, (int64_t)target, (int64_t)len, buf, 0);
    }
    zuvo_vfree(buf);
    return ret < 0 ? ret : 0;
}

// Serves both writes in place and writes to new clusters, as cur_cluster names the target in
// either case. The zero branch is reached for writes in place only, because newly allocated zero
// clusters exist as table entries alone. Called with the table lock released.
int coroutine_fn zed_aio_write_main(ZEDAIOCB *acb, size_t len)
{
    BDRVZEDState *s = state_of(acb->bs);
    uint64_t at = acb->cur_cluster + zed_offset_into_cluster(s, acb->cur_pos);
    bdrv_co_debug_event(acb->bs->file->bs, BLKDBG_WRITE_AIO);
    if (acb->flags & ZED_AIOCB_ZERO) {
        return bdrv_co_pwrite_zeroes(acb->bs->file, (int64_t)at, (int64_t)len, (BdrvRequestFlags)0);
    }
    return bdrv_co_pwritev_part(acb->bs->file, (int64_t)at, (int64_t)len, acb->ziov,
                                acb->ziov_offset, (BdrvRequestFlags)0);
}

int coroutine_fn zed_aio_read_data(ZEDAIOCB *acb, int ret, uint64_t offset, size_t len)
{
    BDRVZEDState *s = state_of(acb->bs);
    BlockDriverState *bs = acb->bs;
    // The lock is not held during the data I/O, so reads can overlap. The offset stays good
    // meanwhile, since requests do not move or free a data cluster once an entry names it.
    zuvo_co_mutex_unlock(&s->table_lock);
    if (ret == ZED_CLUSTER_ZERO) {
        zuvo_iovec_memset(acb->ziov, acb->ziov_offset, 0, len);
        ret = 0;
    } else if (ret != ZED_CLUSTER_FOUND) {
        // An unallocated range shows the backing file, and zeroes when there is none.
        if (bs->backing) {
            bdrv_co_debug_event(bs->file->bs, BLKDBG_READ_BACKING_AIO);
            ret = bdrv_co_preadv_part(bs->backing, (int64_t)acb->cur_pos, (int64_t)len, acb->ziov,
                                      acb->ziov_offset, (BdrvRequestFlags)0);
        } else {
            zuvo_iovec_memset(acb->ziov, acb->ziov_offset, 0, len);
            ret = 0;
        }
    } else {
        bdrv_co_debug_event(bs->file->bs, BLKDBG_READ_AIO);
        ret = bdrv_co_preadv_part(bs->file,
                                  (int64_t)(offset + zed_offset_into_cluster(s, acb->cur_pos)),
                                  (int64_t)len, acb->ziov, acb->ziov_offset, (BdrvRequestFlags)0);
    }
    zuvo_co_mutex_lock(&s->table_lock);
    return ret < 0 ? ret : 0;
}

// Makes the tables name the clusters of the current piece, starting at offset, or marks them as
// zero clusters. Called with the lock held and the allocating slot owned, so no other write
// allocates a table for the same L1 entry at the same time.
int coroutine_fn zed_aio_write_l2_update(ZEDAIOCB *acb, uint64_t offset)
{
    BDRVZEDState *s = state_of(acb->bs);
    bool new_table = acb->find_cluster_ret == ZED_CLUSTER_L1;
    if (new_table) {
        CachedL2Table *entry = zed_alloc_l2_cache_entry(&s->l2_cache);
        entry->table = zed_alloc_table(s);
        if (!entry->table) {
            zed_unref_l2_cache_entry(entry);
            return -ENOMEM;
        }
        // Entries outside this write have to read as unallocated.
        memset(entry->table, 0, zed_table_bytes(s));
        // The data clusters were taken before, so the table follows them: with one 65536-byte data
        // cluster at 327680 the table starts at 393216.
        entry->offset = zed_alloc_clusters(s, s->header.table_size);
        zed_unref_l2_cache_entry(acb->request.l2_table);
        acb->request.l2_table = entry;
    }
    // The entries stay inside the table because zed_find_cluster cut the length at the end of the
    // range that one L2 table maps.
    uint32_t index = (uint32_t)zed_l2_index(s, acb->cur_pos);
    for (uint64_t i = 0; i < acb->cur_nclusters; i++) {
        acb->request.l2_table->table[index + i] = offset;
        // Data entries advance cluster by cluster, the zero mark repeats. Three 0x10000-byte
        // clusters at 0x50000 become 0x50000, 0x60000, 0x70000; three zero clusters become 1, 1,
        // 1.
        if (!zed_offset_is_zero_cluster(offset)) {
            offset += s->header.cluster_size;
        }
    }
    // The L1 table already names this L2 table, so writing the sectors that hold the changed
    // entries is enough.
    if (!new_table) {
        return zed_write_l2_table(s, &acb->request, index, (uint32_t)acb->cur_nclusters, false);
    }
    // A new table is written whole and flushed before the L1 entry goes out. Otherwise a crash
    // could leave an L1 entry that leads to a table never stored.
    int ret = zed_write_l2_table(s, &acb->request, 0, s->table_nelems, true);
    if (ret < 0) {
        return ret;
    }
    uint64_t l1_index = zed_l1_index(s, acb->cur_pos);
    s->l1_table[l1_index] = acb->request.l2_table->offset;
    ret = zed_write_l1_table(s, (uint32_t)l1_index, 1);
    // The cache takes the request's reference; the request looks it up
    // again for one of its own.
    CachedL2Table *t = acb->request.l2_table;
    acb->request.l2_table = nullptr;
    // Saved before the commit, which may free t if the cache already holds a table for this
    // offset.
    uint64_t table_offset = t->offset;
    zed_commit_l2_cache_entry(&s->l2_cache, t);
    acb->request.l2_table = zed_find_l2_cache_entry(&s->l2_cache, table_offset);
    return ret;
}

// A data write that runs beside the write of the table entries naming it.
struct ZedDataWrite {
    // Has to stay the first member, because zed_data_write_task casts the task pointer back to the
    // whole struct.
    AioTask task;
    ZEDAIOCB *acb;
    size_t len;
};

int coroutine_fn zed_data_write_task(AioTask *task)
{
    ZedDataWrite *w = reinterpret_cast<ZedDataWrite *>(task);
    int ret = zed_aio_write_main(w->acb, w->len);
    return ret < 0 ? ret : 0;
}

// The allocating write of whole new clusters into an existing table of an
// image without a backing file: the data and the sectors of the table that
// hold the new entries are written at the same time (nothing is flushed
// between them on such an image, so the disk sees no other order), and the
// cached table takes the entries once both are done, as it would after
// the data alone. 1 when done so (or failed: *RET), 0 when the table sits
// over the new clusters and the writes take the usual order. Called and
// returns with the table lock held.
int coroutine_fn zed_aio_write_beside(ZEDAIOCB *acb, size_t len, int *ret)
{
    BDRVZEDState *s = state_of(acb->bs);
    BlockDriverState *bs = acb->bs;
    CachedL2Table *t = acb->request.l2_table;
    constexpr uint32_t per_sector = BDRV_SECTOR_SIZE / 8;
    const uint32_t index = (uint32_t)zed_l2_index(s, acb->cur_pos);
    const uint32_t n = (uint32_t)acb->cur_nclusters;
    const uint32_t first = index / per_sector * per_sector;
    const uint32_t end = MIN((uint64_t)s->table_nelems, ROUND_UP((uint64_t)index + n, per_sector));
    // With index 70, n 2 and 512-byte sectors, the entries 64 to 127 are written: 512 bytes at the
    // table's offset + 512. The new entries sit at 6 and 7 of the copy.
    const uint64_t at = t->offset + (uint64_t)first * 8;
    const uint64_t bytes = (uint64_t)(end - first) * 8;
    const uint64_t data_end = acb->cur_cluster + (uint64_t)n * s->header.cluster_size;
    // Two half-open ranges overlap when each starts before the other ends.
    if (at < data_end && acb->cur_cluster < at + bytes) {
        return 0;
    }
    uint64_t *copy = static_cast<uint64_t *>(zuvo_try_blockalign(bs->file->bs, bytes));
    if (!copy) {
        *ret = -ENOMEM;
        return 1;
    }
    // The new entries go into the copy and not into the cached table. Readers run while the lock
    // is released and would otherwise follow an entry to data that is not written yet.
    memcpy(copy, t->table + first, bytes);
    for (uint32_t i = 0; i < n; i++) {
        copy[index - first + i] = acb->cur_cluster + (uint64_t)i * s->header.cluster_size;
    }
    zuvo_co_mutex_unlock(&s->table_lock);
    ZedDataWrite *w = g_new0(ZedDataWrite, 1);
    w->task.func = zed_data_write_task;
    w->acb = acb;
    w->len = len;
    // One slot is enough: the data write is the single task, and the table write runs in this
    // coroutine.
    AioTaskPool *pool = aio_task_pool_new(1);
    aio_task_pool_start_task(pool, &w->task);
    bdrv_co_debug_event(bs->file->bs, BLKDBG_L2_UPDATE);
    int table_ret = bdrv_co_pwrite(bs->file, (int64_t)at, (int64_t)bytes, copy, 0);
    // Waits even if the table write has failed, since the task still uses acb and the guest
    // buffer.
    aio_task_pool_wait_all(pool);
    int data_ret = aio_task_pool_status(pool);
    aio_task_pool_free(pool);
    if (data_ret < 0 && table_ret >= 0) {
        // The entries must not name data that is not there: the sectors
        // go back to what the cache holds (the need-check bit covers a
        // failure here).
        memcpy(copy, t->table + first, bytes);
        (void)bdrv_co_pwrite(bs->file, (int64_t)at, (int64_t)bytes, copy, 0);
    }
    zuvo_vfree(copy);
    zuvo_co_mutex_lock(&s->table_lock);
    *ret = data_ret < 0 ? data_ret : table_ret < 0 ? table_ret : 0;
    // After a failure the cached table still shows the clusters as unallocated, so reads keep
    // returning the former content.
    if (*ret == 0) {
        for (uint32_t i = 0; i < n; i++) {
            t->table[index + i] = acb->cur_cluster + (uint64_t)i * s->header.cluster_size;
        }
    }
    return 1;
}

// The allocating part of a write, entered with the lock held. Until the request owns the slot it
// returns -EAGAIN and zed_co_request calls again. Then it takes clusters, sets the need-check bit
// if needed, writes the data and updates the tables. The slot stays with the request through its
// further pieces until zed_aio_complete.
int coroutine_fn zed_aio_write_alloc(ZEDAIOCB *acb, size_t len)
{
    BDRVZEDState *s = state_of(acb->bs);
    BlockDriverState *bs = acb->bs;
    // The bit itself stays set, so a burst of allocating writes rewrites the header just once.
    if (!s->allocating_acb) {
        zed_cancel_need_check_timer(s);
    }
    if (s->allocating_acb != acb || s->allocating_write_reqs_plugged) {
        // FIFO of allocating writes; a request woken while another took the
        // slot meanwhile waits again at the front.
        ZuvoLockable lock = zuvo_make_lockable(&s->table_lock);
        CoQueueWaitFlags flags = (CoQueueWaitFlags)0;
        // The owner also waits while the timer's work has the queue plugged. A request that finds
        // the slot free but plugged takes the slot at once, goes round through -EAGAIN and waits
        // here on its second pass.
        while (s->allocating_acb &&
               (s->allocating_acb != acb || s->allocating_write_reqs_plugged)) {
            zuvo_co_queue_wait_impl(&s->allocating_write_reqs, &lock, flags);
            flags = CO_QUEUE_WAIT_FRONT;
        }
        s->allocating_acb = acb;
        // The lock may have been released while waiting, and another write may have allocated this
        // very cluster. The old lookup result is no longer to be used, so the caller repeats it.
        return -EAGAIN;
    }

    uint64_t in_cluster = zed_offset_into_cluster(s, acb->cur_pos);
    // The partly covered clusters at either end count as whole ones.
    acb->cur_nclusters = zed_bytes_to_clusters(s, in_cluster + len);
    if (acb->flags & ZED_AIOCB_ZERO) {
        if (acb->find_cluster_ret == ZED_CLUSTER_ZERO) {
            // The piece covers a single kind of entry, so all of it is zero already.
            return 0;
        }
        // This value goes into the table as the zero mark; no space in the file is taken for the
        // data.
        acb->cur_cluster = 1;
    } else {
        uint64_t need = acb->cur_nclusters * s->header.cluster_size;
        if (acb->find_cluster_ret == ZED_CLUSTER_L1) {
            need += zed_table_bytes(s);
        }
        // Tested before file_size moves, and with the limit reduced rather than the size
        // increased, so that the sum cannot wrap. The L2 table that zed_aio_write_l2_update will
        // allocate is included.
        if (s->file_size > (uint64_t)INT64_MAX - need) {
            return -ENOSPC;
        }
        acb->cur_cluster = zed_alloc_clusters(s, acb->cur_nclusters);
    }

    // Without a backing file nothing is flushed between data and table entries, so a crash can
    // leave them out of step; the bit makes the next open check the tables. With a backing file
    // the data is flushed before the entries instead, and no bit is needed.
    if (!bs->backing && !(s->header.features & ZED_F_NEED_CHECK)) {
        s->header.features |= ZED_F_NEED_CHECK;
        int ret = zed_write_header(s);
        if (ret < 0) {
            return ret;
        }
    }

    // Only whole clusters qualify: they need no copy from around the guest's data, so the data is
    // a single write. A missing L2 table rules it out too, as that has to be stored before the L1
    // entry.
    if (!(acb->flags & ZED_AIOCB_ZERO) && !bs->backing && acb->find_cluster_ret == ZED_CLUSTER_L2 &&
        in_cluster == 0 && len == acb->cur_nclusters * s->header.cluster_size) {
        int ret;
        if (zed_aio_write_beside(acb, len, &ret)) {
            return ret;
        }
    }

    if (!(acb->flags & ZED_AIOCB_ZERO)) {
        zuvo_co_mutex_unlock(&s->table_lock);
        // The new clusters must be complete, so what the guest does not write is filled in. For
        // 4096 bytes at 73728 with 65536-byte clusters, the head is 8192 bytes from 65536, and the
        // tail 53248 bytes from 77824, written 12288 bytes into the new cluster.
        uint64_t start = zed_start_of_cluster(s, acb->cur_pos);
        int ret = zed_copy_from_backing_file(s, start, acb->cur_pos - start, acb->cur_cluster);
        if (ret == 0) {
            uint64_t end = acb->cur_pos + len;
            uint64_t tail = acb->cur_nclusters * s->header.cluster_size - in_cluster - len;
            ret = zed_copy_from_backing_file(s, end, tail,
                                             acb->cur_cluster + in_cluster + len);
        }
        if (ret == 0) {
            ret = zed_aio_write_main(acb, len);
        }
        if (ret >= 0 && bs->backing) {
            // The data is stable before any table names it.
            ret = bdrv_co_flush(bs->file->bs);
        }
        zuvo_co_mutex_lock(&s->table_lock);
        if (ret < 0) {
            return ret;
        }
    }
    // Last, so that no table names the clusters before their data has been written. For a zero
    // write, cur_cluster is the mark and not an offset.
    return zed_aio_write_l2_update(acb, acb->cur_cluster);
}

int coroutine_fn zed_aio_write_data(ZEDAIOCB *acb, int ret, uint64_t offset, size_t len)
{
    BDRVZEDState *s = state_of(acb->bs);
    acb->find_cluster_ret = ret;
    // Only pieces without a data cluster need the slot. A cluster that is already mapped is
    // overwritten in place with no change to the tables, so such writes run beside each other and
    // beside an allocating one.
    if (ret != ZED_CLUSTER_FOUND) {
        return zed_aio_write_alloc(acb, len);
    }
    zuvo_co_mutex_unlock(&s->table_lock);
    acb->cur_cluster = offset;
    ret = zed_aio_write_main(acb, len);
    zuvo_co_mutex_lock(&s->table_lock);
    return ret < 0 ? ret : 0;
}

void zed_aio_complete(ZEDAIOCB *acb)
{
    BDRVZEDState *s = state_of(acb->bs);
    zed_unref_l2_cache_entry(acb->request.l2_table);
    acb->request.l2_table = nullptr;
    if (s->allocating_acb == acb) {
        // Cleared before the wake-up, since a waiter tests this pointer in its loop and would go
        // back to sleep.
        s->allocating_acb = nullptr;
        if (!zuvo_co_queue_empty(&s->allocating_write_reqs)) {
            zuvo_co_queue_next(&s->allocating_write_reqs);
        } else if (s->header.features & ZED_F_NEED_CHECK) {
            zed_start_need_check_timer(s);
        }
    }
}

// The common loop of reads and writes. Each round looks up the longest stretch of one kind and
// handles it: a request over a mapped, an unmapped and another mapped cluster takes three rounds.
// The lock is held between the steps and released inside them around file I/O.
int coroutine_fn zed_co_request(BlockDriverState *bs, uint64_t offset, uint64_t bytes,
                                ZUVOIOVector *ziov, int flags)
{
    BDRVZEDState *s = state_of(bs);
    ZEDAIOCB acb = {};
    acb.bs = bs;
    acb.flags = flags;
    acb.cur_pos = offset;
    acb.end_pos = offset + bytes;
    acb.ziov = ziov;
    int ret = 0;
    zuvo_co_mutex_lock(&s->table_lock);
    while (acb.cur_pos < acb.end_pos) {
        // Goes in as all that is left and comes back cut to the piece that can be handled in one
        // go.
        size_t len = (size_t)(acb.end_pos - acb.cur_pos);
        uint64_t img_offset = 0;
        ret = zed_find_cluster(s, &acb.request, acb.cur_pos, &len, &img_offset);
        if (ret < 0) {
            break;
        }
        if (flags & ZED_AIOCB_WRITE) {
            ret = zed_aio_write_data(&acb, ret, img_offset, len);
        } else {
            ret = zed_aio_read_data(&acb, ret, img_offset, len);
        }
        // The piece has only been through the wait for the slot. The position does not move, and
        // the lookup runs again.
        if (ret == -EAGAIN) {
            ret = 0;
            continue;
        }
        if (ret < 0) {
            break;
        }
        acb.cur_pos += len;
        acb.ziov_offset += len;
    }
    // Reached after success and failure alike, still under the lock, so the slot and the table
    // reference are not left behind.
    zed_aio_complete(&acb);
    zuvo_co_mutex_unlock(&s->table_lock);
    return ret < 0 ? ret : 0;
}

int coroutine_fn bdrv_zed_co_preadv(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                    ZUVOIOVector *ziov, BdrvRequestFlags)
{
    return zed_co_request(bs, (uint64_t)offset, (uint64_t)bytes, ziov, 0);
}

int coroutine_fn bdrv_zed_co_pwritev(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                     ZUVOIOVector *ziov, BdrvRequestFlags)
{
    return zed_co_request(bs, (uint64_t)offset, (uint64_t)bytes, ziov, ZED_AIOCB_WRITE);
}

int coroutine_fn bdrv_zed_co_pwrite_zeroes(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                           BdrvRequestFlags)
{
    BDRVZEDState *s = state_of(bs);
    if (bytes > 0x7FFFFFFF) {
        return -EINVAL;
    }
    // The OR has low bits set if either value has: 65536 | 4096 fails for 65536-byte clusters.
    // Table entries cannot express part of a cluster.
    if (!IS_ALIGNED((uint64_t)offset | (uint64_t)bytes, (uint64_t)s->header.cluster_size)) {
        return -ENOTSUP;
    }
    // The pieces carry no buffer: in place they become zero writes of the
    // file node, elsewhere zero-cluster entries.
    ZUVOIOVector ziov;
    zuvo_iovec_init_buf(&ziov, nullptr, (size_t)bytes);
    return zed_co_request(bs, (uint64_t)offset, (uint64_t)bytes, &ziov,
                          ZED_AIOCB_WRITE | ZED_AIOCB_ZERO);
}

int coroutine_fn bdrv_zed_co_block_status(BlockDriverState *bs, unsigned int, int64_t pos,
                                          int64_t bytes, int64_t *pnum, int64_t *map,
                                          BlockDriverState **file)
{
    BDRVZEDState *s = state_of(bs);
    ZEDRequest request = {};
    size_t len = (size_t)bytes;
    uint64_t offset = 0;
    zuvo_co_mutex_lock(&s->table_lock);
    int ret = zed_find_cluster(s, &request, (uint64_t)pos, &len, &offset);
    *pnum = (int64_t)len;
    // Only a mapped range gets a file and an offset. For an unallocated one the status is 0, which
    // leaves the answer to the backing file. A negative error passes through the default case
    // unchanged.
    switch (ret) {
    case ZED_CLUSTER_FOUND:
        *map = (int64_t)(offset + zed_offset_into_cluster(s, (uint64_t)pos));
        *file = bs->file->bs;
        ret = BDRV_STATUS_DATA | BDRV_STATUS_OFFSET_VALID;
        break;
    case ZED_CLUSTER_ZERO:
        ret = BDRV_STATUS_ZERO;
        break;
    case ZED_CLUSTER_L2:
    case ZED_CLUSTER_L1:
        ret = 0;
        break;
    default:
        break;
    }
    // Needed for errors as well, because the lookup may have taken a table before it failed.
    zed_unref_l2_cache_entry(request.l2_table);
    zuvo_co_mutex_unlock(&s->table_lock);
    return ret;
}

int coroutine_fn bdrv_zed_co_check(BlockDriverState *bs, BdrvCheckResult *result,
                                   BdrvCheckMode fix)
{
    BDRVZEDState *s = state_of(bs);
    zuvo_co_mutex_lock(&s->table_lock);
    // Any repair mode counts as a plain yes, so the modes are not told apart.
    int ret = zed_check(s, result, fix != 0);
    zuvo_co_mutex_unlock(&s->table_lock);
    return ret;
}

int coroutine_fn bdrv_zed_co_get_info(BlockDriverState *bs, BlockDriverInfo *bdi)
{
    BDRVZEDState *s = state_of(bs);
    bdi->cluster_size = (int)s->header.cluster_size;
    // The callers' thread need not be the node's, where the need-check
    // timer and allocating writes change the flag under the lock.
    zuvo_co_mutex_lock(&s->table_lock);
    bdi->is_dirty = (s->header.features & ZED_F_NEED_CHECK) != 0;
    zuvo_co_mutex_unlock(&s->table_lock);
    return 0;
}

int64_t coroutine_fn bdrv_zed_co_getlength(BlockDriverState *bs)
{
    return (int64_t)state_of(bs)->header.image_size;
}

// Growing rewrites just the size in the header. The L1 table has its full size from creation on,
// so the new range already has entries and reads as unallocated. The size is held to whole sectors
// and to what the two table levels can map.
int coroutine_fn bdrv_zed_co_truncate(BlockDriverState *bs, int64_t offset, bool,
                                      PreallocMode prealloc, BdrvRequestFlags, Error **errp)
{
    BDRVZEDState *s = state_of(bs);
    if (prealloc != PREALLOC_MODE_OFF) {
        error_setg(errp, "Unsupported preallocation mode '%s'",
                   zapi_enum_lookup(&PreallocMode_lookup, prealloc));
        return -ENOTSUP;
    }
    if (offset < 0 || (uint64_t)offset % BDRV_SECTOR_SIZE ||
        (uint64_t)offset > zed_max_image_size(s)) {
        error_setg(errp, "Invalid image size specified");
        return -EINVAL;
    }
    // The need-check timer's work rewrites the header in the node's
    // thread, and allocating writes in any: every rewrite under the lock.
    zuvo_co_mutex_lock(&s->table_lock);
    int ret = 0;
    if ((uint64_t)offset < s->header.image_size) {
        error_setg(errp, "Shrinking images is currently not supported");
        ret = -ENOTSUP;
    } else {
        uint64_t old = s->header.image_size;
        s->header.image_size = (uint64_t)offset;
        ret = bdrv_co_pwrite_sync(bs->file, 0, sizeof(ZEDHeader), &s->header, 0);
        if (ret < 0) {
            // Puts the old size back, so that the state in memory does not promise room the header
            // never recorded.
            s->header.image_size = old;
            error_setg_errno(errp, -ret, "Failed to update the image size");
        }
    }
    zuvo_co_mutex_unlock(&s->table_lock);
    return ret < 0 ? ret : 0;
}

// The backing-file change with the table lock held.
int coroutine_fn zed_change_backing_file_locked(BDRVZEDState *s, const char *backing_file,
                                                const char *backing_fmt)
{
    // Setting a name is refused while the header has compat bits outside the known mask; dropping
    // the backing file is still allowed.
    if (backing_file && (s->header.compat_features & ~ZED_COMPAT_FEATURE_MASK)) {
        return -ENOTSUP;
    }
    // Worked out on a copy, so that an error return leaves the state as it was.
    ZEDHeader h = s->header;
    // Both bits start cleared, or the raw mark of the former backing file would stick to the new
    // one.
    h.features &= ~(ZED_F_BACKING_FILE | ZED_F_BACKING_FORMAT_NO_PROBE);
    size_t name_len = 0;
    if (backing_file) {
        h.features |= ZED_F_BACKING_FILE;
        if (backing_fmt && !strcmp(backing_fmt, "raw")) {
            h.features |= ZED_F_BACKING_FORMAT_NO_PROBE;
        }
        name_len = strlen(backing_file);
    }
    h.backing_filename_offset = backing_file ? sizeof(ZEDHeader) : 0;
    h.backing_filename_size = (uint32_t)name_len;
    uint64_t room = (uint64_t)h.header_size * h.cluster_size;
    // The name follows the header directly and must end inside the header area, or it would run
    // into the clusters behind it.
    if (sizeof(ZEDHeader) + name_len > room) {
        return -ENOSPC;
    }
    g_autofree uint8_t *buf = static_cast<uint8_t *>(g_malloc(sizeof(ZEDHeader) + name_len));
    memcpy(buf, &h, sizeof(h));
    if (name_len) {
        memcpy(buf + sizeof(h), backing_file, name_len);
    }
    // Header and name go out in one request, so the new length and offset are not sent ahead of
    // the name they describe.
    int ret = bdrv_co_pwrite_sync(s->bs->file, 0, (int64_t)(sizeof(h) + name_len), buf, 0);
    if (ret < 0) {
        return ret;
    }
    // The fields it changed only: the geometry is read without the lock.
    s->header.features = h.features;
    s->header.backing_filename_offset = h.backing_filename_offset;
    s->header.backing_filename_size = h.backing_filename_size;
    return 0;
}

int coroutine_fn bdrv_zed_co_change_backing_file(BlockDriverState *bs, const char *backing_file,
                                                 const char *backing_fmt)
{
    BDRVZEDState *s = state_of(bs);
    // Under the lock, as every rewrite of the header (see the truncate).
    zuvo_co_mutex_lock(&s->table_lock);
    int ret = zed_change_backing_file_locked(s, backing_file, backing_fmt);
    zuvo_co_mutex_unlock(&s->table_lock);
    return ret;
}

// The left names are those of zed_create_opts, the right ones the keys the create options are
// parsed from. The null pair ends the list.
const ZDictRenames zed_renames[] = {
    {"backing_file", "backing-file"},
    {"backing_fmt", "backing-fmt"},
    {"cluster_size", "cluster-size"},
    {"table_size", "table-size"},
    {nullptr, nullptr},
};

int coroutine_fn bdrv_zed_co_create_opts(BlockDriver *, const char *filename, ZuvoOpts *opts,
                                         Error **errp)
{
    ZDict *zdict = zuvo_opts_to_zdict_filtered(opts, nullptr, &zed_create_opts, true);
    if (!zdict_rename_keys(zdict, zed_renames, errp)) {
        zobject_unref(zdict);
        return -EINVAL;
    }
    return bdrv_co_create_from_zdict(
        "zed", filename, opts, zdict,
        [](BlockdevCreateOptions *o, Error **) {
            // bdrv_zed_co_create refuses a size that is not a whole number of sectors, so it is
            // rounded up here: 1000 bytes become 1024.
            o->u.zed.size = ROUND_UP(o->u.zed.size, BDRV_SECTOR_SIZE);
            return 0;
        },
        bdrv_zed_co_create, errp);
}

BlockDriver zed_driver()
{
    BlockDriver drv;
    drv.format_name = "zed";
    // The size of the per-node state that state_of finds behind bs->opaque.
    drv.instance_size = sizeof(BDRVZEDState);
    drv.is_format = true;
    drv.supports_backing = true;
    drv.create_opts = &zed_create_opts;
    drv.bdrv_probe = bdrv_zed_probe;
    drv.bdrv_open = bdrv_zed_open;
    drv.bdrv_close = bdrv_zed_close;
    drv.bdrv_reopen_prepare = bdrv_zed_reopen_prepare;
    drv.bdrv_co_create = bdrv_zed_co_create;
    drv.bdrv_co_create_opts = bdrv_zed_co_create_opts;
    drv.bdrv_co_change_backing_file = bdrv_zed_co_change_backing_file;
    drv.bdrv_refresh_limits = bdrv_zed_refresh_limits;
    drv.bdrv_has_zero_init = [](BlockDriverState *bs) -> bool { return bdrv_has_zero_init_1(bs); };
    drv.bdrv_attach_aio_context = bdrv_zed_attach_aio_context;
    drv.bdrv_detach_aio_context = bdrv_zed_detach_aio_context;
    drv.bdrv_drain_begin = bdrv_zed_drain_begin;
    drv.bdrv_drain_end = bdrv_zed_drain_end;
    drv.bdrv_child_perm = bdrv_default_perms;
    drv.bdrv_co_preadv = bdrv_zed_co_preadv;
    drv.bdrv_co_pwritev = bdrv_zed_co_pwritev;
    drv.bdrv_co_pwrite_zeroes = bdrv_zed_co_pwrite_zeroes;
    drv.bdrv_co_block_status = bdrv_zed_co_block_status;
    drv.bdrv_co_invalidate_cache = bdrv_zed_co_invalidate_cache;
    drv.bdrv_co_truncate = bdrv_zed_co_truncate;
    drv.bdrv_co_getlength = bdrv_zed_co_getlength;
    drv.bdrv_co_get_info = bdrv_zed_co_get_info;
    drv.bdrv_co_check = bdrv_zed_co_check;
    return drv;
}

} // namespace

// Built during static initialisation. zed_create_opts is defined further down, which is fine
// because only its address is used.
BlockDriver bdrv_zed = zed_driver();

ZuvoOptsList zed_create_opts = {
    .name = "zed-create-opts",
    .implied_opt_name = nullptr,
    .merge_lists = false,
    .head = ZTAILQ_HEAD_INITIALIZER(zed_create_opts.head),
    .desc =
        {
            {.name = "size", .type = ZUVO_OPT_SIZE, .help = "Virtual disk size"},
            {.name = "backing_file", .type = ZUVO_OPT_STRING, .help = "File name of a base image"},
            {.name = "backing_fmt",
             .type = ZUVO_OPT_STRING,
             .help = "Image format of the base image"},
            {.name = "cluster_size",
             .type = ZUVO_OPT_SIZE,
             .help = "Cluster size (in bytes)",
             .def_value_str = "65536"},
            {.name = "table_size", .type = ZUVO_OPT_SIZE, .help = "L1/L2 table size (in clusters)"},
            {},
        },
};

int coroutine_fn bdrv_zed_co_create(BlockdevCreateOptions *opts, Error **errp)
{
    assert(opts->driver == BLOCKDEV_DRIVER_ZED);
    BlockdevCreateOptionsZed *z = &opts->u.zed;
    uint64_t cluster_size = z->has_cluster_size ? z->cluster_size : ZED_DEFAULT_CLUSTER_SIZE;
    uint64_t table_size = z->has_table_size ? z->table_size : ZED_DEFAULT_TABLE_SIZE;
    // The same limits as at open, so that an image made here is not refused there.
    if (!is_pow2_in(cluster_size, ZED_MIN_CLUSTER_SIZE, ZED_MAX_CLUSTER_SIZE)) {
        error_setg(errp, "ZED cluster size must be within range [%u, %u] and power of 2",
                   ZED_MIN_CLUSTER_SIZE, ZED_MAX_CLUSTER_SIZE);
        return -EINVAL;
    }
    if (!is_pow2_in(table_size, ZED_MIN_TABLE_SIZE, ZED_MAX_TABLE_SIZE)) {
        error_setg(errp, "ZED table size must be within range [%u, %u] and power of 2",
                   ZED_MIN_TABLE_SIZE, ZED_MAX_TABLE_SIZE);
        return -EINVAL;
    }
    uint64_t nelems = cluster_size * table_size / 8;
    // Each L1 entry leads to a table of nelems entries, and each of those maps one cluster. With
    // 65536-byte clusters and four-cluster tables, nelems is 32768 and the limit 64 TiB.
    uint64_t max = nelems * nelems * cluster_size;
    if (z->size % BDRV_SECTOR_SIZE || z->size > max) {
        error_setg(errp,
                   "ZED image size must be a non-zero multiple of cluster size and less than "
                   "%" PRIu64 " bytes",
                   max);
        return -EINVAL;
    }
    size_t name_len = z->backing_file ? strlen(z->backing_file) : 0;
    if (sizeof(ZEDHeader) + name_len > cluster_size) {
        // The name lives in the one-cluster header area.
        error_setg(errp, "Backing file name too long");
        return -EINVAL;
    }

    int ret = 0;
    BlockBackend *blk = bdrv_co_create_backend(z->file, &ret, errp);
    if (!blk) {
        return ret;
    }
    // Cuts off former content, so that stale data behind the new tables does not count towards the
    // file's length.
    ret = blk_co_truncate(blk, 0, true, PREALLOC_MODE_OFF, (BdrvRequestFlags)0, errp);
    if (ret >= 0) {
        ZEDHeader h = {};
        h.magic = ZED_MAGIC;
        h.cluster_size = (uint32_t)cluster_size;
        h.table_size = (uint32_t)table_size;
        h.header_size = 1;
        if (z->backing_file) {
            h.features = ZED_F_BACKING_FILE;
            if (z->has_backing_fmt && z->backing_fmt == BLOCKDEV_DRIVER_RAW) {
                h.features |= ZED_F_BACKING_FORMAT_NO_PROBE;
            }
            h.backing_filename_offset = sizeof(ZEDHeader);
            h.backing_filename_size = (uint32_t)name_len;
        }
        // The L1 table follows the one-cluster header. With 65536-byte clusters and four-cluster
        // tables it covers 65536 to 327679, and the first cluster to be allocated is the one at
        // 327680.
        h.l1_table_offset = cluster_size;
        h.image_size = z->size;
        ret = blk_co_pwrite(blk, 0, sizeof(h), &h, 0);
        if (ret >= 0 && name_len) {
            ret = blk_co_pwrite(blk, sizeof(h), (int64_t)name_len, z->backing_file, 0);
        }
        if (ret >= 0) {
            // Zero entries mean that nothing is allocated. The table is written out in full
            // because an open rejects an L1 table that does not lie inside the file.
            size_t bytes = (size_t)(cluster_size * table_size);
            uint8_t *zero = static_cast<uint8_t *>(g_try_malloc0(bytes));
            ret = zero ? blk_co_pwrite(blk, (int64_t)cluster_size, (int64_t)bytes, zero, 0)
                       : -ENOMEM;
            g_free(zero);
        }
        if (ret < 0) {
            error_setg_errno(errp, -ret, "Could not write the ZED image");
        }
    }
    // Reached on success and on failure, so the backend is released either way.
    blk_co_unref(blk);
    return ret < 0 ? ret : 0;
}

static void bdrv_zed_init(void)
{
    bdrv_register(&bdrv_zed);
}

block_init(bdrv_zed_init);
