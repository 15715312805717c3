// The "preallocate" filter: a write past the end of its "file" child
// grows the file by a large step of zeroes at once, so that the appending
// writes after it find their space allocated.  The parents see only the
// data they wrote; the tail goes again when the filter loses write or
// resize permission, on a read-only reopen, and at close.  A failed
// preallocation never fails the request that caused it.
#include "util/osdep.h"
#include "block/data-filters.h"
#include "block/block.h"
#include "block/block-drivers.h"
#include "block/block-io.h"
#include "block/block-open.h"
#include "block/block_int-io.h"
#include "block/graph-lock.h"
#include "util/aio.h"
#include "util/error.h"
#include "util/error-report.h"
#include "util/module.h"
#include "util/option.h"
#include "zobject/zdict.h"

namespace
{

// Keeps three positions on the "file" child: where the parents' data ends, from where zero writes
// may be answered without I/O, and where the file really ends. Both write paths go through
// handle_write, which moves these positions and extends the file; preallocate_co_getlength reports
// the data end, so the tail stays hidden. The positions are kept only while the filter holds
// exclusive write and resize permission on the child. When the parents give that up,
// preallocate_set_perm schedules a bottom half that cuts the tail first and only then releases the
// permissions.
typedef struct PreallocateOpts {
    int64_t prealloc_size = 0;
    int64_t prealloc_align = 0;
} PreallocateOpts;

// A negative position is unknown; -EINVAL in all three: not in control.
typedef struct BDRVPreallocateState {
    PreallocateOpts opts = {};
    // The length the parents see, and the size the file is cut back to when the tail is dropped.
    int64_t data_end = -EINVAL;
    // A mergeable zero write past data_end that begins at or after this position and ends within
    // file_end is answered without touching the child. Zero writes leave it in place, so it can
    // lie below data_end.
    int64_t zero_start = -EINVAL;
    // The child's real length, tail included. It can be negative while data_end is valid, after a
    // failed preallocation or truncation; the next user then asks the child again.
    int64_t file_end = -EINVAL;
    // Created at open, deleted at close or when the open fails. It is pending only between the
    // loss of permissions and the drop of the tail.
    ZUVOBH *drop_resize_bh = nullptr;
} BDRVPreallocateState;

ZuvoOptsList runtime_opts = {
    .name = "preallocate",
    .implied_opt_name = nullptr,
    .merge_lists = false,
    .head = ZTAILQ_HEAD_INITIALIZER(runtime_opts.head),
    .desc =
        {
            {.name = "prealloc-align",
             .type = ZUVO_OPT_SIZE,
             .help = "on preallocation, align file length to this number, default 1M"},
            {.name = "prealloc-size",
             .type = ZUVO_OPT_SIZE,
             .help = "how much to preallocate, default 128M"},
            {},
        },
};

constexpr uint64_t perm_write_resize = BLK_PERM_WRITE | BLK_PERM_RESIZE;

bool preallocate_absorb_opts(PreallocateOpts *dest, ZDict *options, BdrvChild *child,
                             Error **errp)
{
    // Used for open and for reopen, so a reopen that leaves an option out gets the default back
    // and not the value in force.
    ZuvoOpts *opts = zuvo_opts_create(&runtime_opts, nullptr, false, &error_abort);
    if (!zuvo_opts_absorb_zdict(opts, options, errp)) {
        zuvo_opts_del(opts);
        return false;
    }
    dest->prealloc_align = (int64_t)zuvo_opt_get_size(opts, "prealloc-align", 1 << 20);
    dest->prealloc_size = (int64_t)zuvo_opt_get_size(opts, "prealloc-size", 128 << 20);
    zuvo_opts_del(opts);

    // 0 passes both alignment checks; handle_write then rounds to the child's request alignment,
    // because it takes the larger of the two.
    if (!IS_ALIGNED(dest->prealloc_align, BDRV_SECTOR_SIZE)) {
        error_setg(errp,
                   "prealloc-align parameter of preallocate filter is not aligned to %llu",
                   (unsigned long long)BDRV_SECTOR_SIZE);
        return false;
    }
    uint32_t file_align = child->bs->bl.request_alignment;
    // With a child that needs 4096-byte requests, a prealloc-align of 512 is refused here and 8192
    // is accepted.
    if (file_align && !IS_ALIGNED(dest->prealloc_align, file_align)) {
        error_setg(errp,
                   "prealloc-align parameter of preallocate filter is not aligned to "
                   "underlying node request alignment (%i)",
                   (int)file_align);
        return false;
    }
    return true;
}

// Looks at the permissions held on the child edge, not at what the parents ask for now. With both
// held, nobody else may write or resize the file, so the cached positions can't go stale. Without
// them the positions must all be negative, so code that sets a position has to check this first.
bool has_prealloc_perms(BlockDriverState *bs)
{
    BDRVPreallocateState *s = static_cast<BDRVPreallocateState *>(bs->opaque);
    if ((bs->file->perm & perm_write_resize) == perm_write_resize) {
        assert(!(bs->file->shared_perm & BLK_PERM_WRITE));
        assert(!(bs->file->shared_perm & BLK_PERM_RESIZE));
        return true;
    }
    assert(s->data_end < 0);
    assert(s->zero_start < 0);
    assert(s->file_end < 0);
    return false;
}

// Truncates the child back to the data the parents wrote.
int preallocate_truncate_to_real_size(BlockDriverState *bs, Error **errp)
{
    BDRVPreallocateState *s = static_cast<BDRVPreallocateState *>(bs->opaque);
    // The caller must have a valid data_end; only file_end may be unknown here.
    if (s->file_end < 0) {
        s->file_end = bdrv_getlength(bs->file->bs);
    }
    if (s->file_end < 0) {
        error_setg_errno(errp, (int)-s->file_end, "Failed to get file length");
        return (int)s->file_end;
    }
    if (s->data_end < s->file_end) {
        int ret = bdrv_truncate(bs->file, s->data_end, true, PREALLOC_MODE_OFF,
                                (BdrvRequestFlags)0, nullptr);
        if (ret < 0) {
            error_setg_errno(errp, -ret, "Failed to drop preallocation");
            // The length after a failed truncate is uncertain, so file_end turns unknown and a
            // later attempt asks the child again instead of comparing with an old value.
            s->file_end = ret;
            return ret;
        }
        s->file_end = s->data_end;
    }
    return 0;
}

// Does nothing when the filter is not in control, so a repeated call is harmless. If the truncate
// fails, the positions stay and preallocate_child_perm goes on asking for write and resize; the
// tail can still be dropped at close.
void preallocate_drop_resize(BlockDriverState *bs, Error **errp)
{
    BDRVPreallocateState *s = static_cast<BDRVPreallocateState *>(bs->opaque);
    if (s->data_end < 0) {
        return;
    }
    if (preallocate_truncate_to_real_size(bs, errp) < 0) {
        return;
    }
    // Out of control: the child's permissions are refreshed without write
    // and resize, and others may share them again.
    s->data_end = s->file_end = s->zero_start = -EINVAL;
    // The positions are reset before this refresh because preallocate_child_perm keeps demanding
    // write and resize while data_end differs from -EINVAL.
    bdrv_graph_rdlock_main_loop();
    bdrv_child_refresh_perms(bs, bs->file, nullptr);
    bdrv_graph_rdunlock_main_loop();
}

void preallocate_drop_resize_bh(void *opaque)
{
    // No caller is left to take an error here, so a failure is dropped; data_end then stays valid
    // and close tries again.
    preallocate_drop_resize(static_cast<BlockDriverState *>(opaque), nullptr);
}

int preallocate_open(BlockDriverState *bs, ZDict *options, int, Error **errp)
{
    BDRVPreallocateState *s = static_cast<BDRVPreallocateState *>(bs->opaque);
    // Set before the child is attached: preallocate_child_perm compares data_end with -EINVAL, and
    // a plain 0 would read as an empty file under the filter's control.
    s->data_end = s->file_end = s->zero_start = -EINVAL;
    s->drop_resize_bh = aio_bh_new(bdrv_get_aio_context(bs), preallocate_drop_resize_bh, bs);

    // The child has to be open before the options are read, since prealloc-align is checked
    // against its request alignment.
    int ret = bdrv_open_file_child(nullptr, options, "file", bs, errp);
    if (ret == 0 && !preallocate_absorb_opts(&s->opts, options, bs->file, errp)) {
        ret = -EINVAL;
    }
    if (ret < 0) {
        // A failed open is not closed.
        zuvo_bh_delete(s->drop_resize_bh);
        s->drop_resize_bh = nullptr;
        return ret;
    }
    bdrv_filter_pass_supported_flags(bs);
    return 0;
}

void preallocate_close(BlockDriverState *bs)
{
    BDRVPreallocateState *s = static_cast<BDRVPreallocateState *>(bs->opaque);
    // The bottom half takes bs as its argument, so it must not run once the node is closed; the
    // truncate it may have been waiting for is done below.
    zuvo_bh_cancel(s->drop_resize_bh);
    zuvo_bh_delete(s->drop_resize_bh);
    s->drop_resize_bh = nullptr;
    if (s->data_end >= 0) {
        // The file keeps its tail if this fails: say so once.
        Error *err = nullptr;
        if (preallocate_truncate_to_real_size(bs, &err) < 0) {
            error_report_err(err);
        }
    }
}

int preallocate_reopen_prepare(BDRVReopenState *reopen_state, BlockReopenQueue *, Error **errp)
{
    BlockDriverState *bs = reopen_state->bs;
    // The new options are parsed into their own allocation, so a refused reopen leaves s->opts as
    // it was. From a successful prepare on, reopen_state owns it, and commit or abort frees it.
    PreallocateOpts *opts = g_new0(PreallocateOpts, 1);
    if (!preallocate_absorb_opts(opts, reopen_state->options, bs->file, errp)) {
        g_free(opts);
        return -EINVAL;
    }
    // A later permission update would come too late if the child goes
    // read-only with us.
    if (!(reopen_state->flags & BDRV_OPEN_READ_WRITE)) {
        BDRVPreallocateState *s = static_cast<BDRVPreallocateState *>(bs->opaque);
        zuvo_bh_cancel(s->drop_resize_bh);
        Error *err = nullptr;
        // This does the work of the bottom half cancelled above at once. Success is read from err,
        // as the function returns nothing.
        preallocate_drop_resize(bs, &err);
        if (err) {
            error_propagate(errp, err);
            g_free(opts);
            return -EINVAL;
        }
    }
    reopen_state->opaque = opts;
    return 0;
}

void preallocate_reopen_commit(BDRVReopenState *state)
{
    BDRVPreallocateState *s = static_cast<BDRVPreallocateState *>(state->bs->opaque);
    s->opts = *static_cast<PreallocateOpts *>(state->opaque);
    g_free(state->opaque);
    state->opaque = nullptr;
}

void preallocate_reopen_abort(BDRVReopenState *state)
{
    g_free(state->opaque);
    state->opaque = nullptr;
}

int coroutine_fn preallocate_co_preadv_part(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                            ZUVOIOVector *qiov, size_t qiov_offset,
                                            BdrvRequestFlags flags)
{
    return bdrv_co_preadv_part(bs->file, offset, bytes, qiov, qiov_offset, flags);
}

int coroutine_fn preallocate_co_pdiscard(BlockDriverState *bs, int64_t offset, int64_t bytes)
{
    return bdrv_co_pdiscard(bs->file, offset, bytes);
}

// Returns true when the request needs no further work: it wrote zeroes
// where zeroes already are.  Preallocates when the request goes past the
// end of the file.
bool coroutine_fn handle_write(BlockDriverState *bs, int64_t offset, int64_t bytes,
                               bool want_merge_zero)
{
    BDRVPreallocateState *s = static_cast<BDRVPreallocateState *>(bs->opaque);
    int64_t end = offset + bytes;
    int64_t file_align = bs->file->bs->bl.request_alignment;
    int64_t prealloc_align = MAX(s->opts.prealloc_align, file_align);

    // Without control the positions must stay unknown, so the request simply passes through.
    if (!has_prealloc_perms(bs)) {
        return false;
    }
    // A length learnt here is the child's own, so whatever the file holds at this moment counts as
    // data.
    if (s->data_end < 0) {
        s->data_end = bdrv_co_getlength(bs->file->bs);
        if (s->data_end < 0) {
            return false;
        }
        if (s->file_end < 0) {
            s->file_end = s->data_end;
        }
    }
    // A write inside the known data needs no new space and moves no position.
    if (end <= s->data_end) {
        return false;
    }

    // Beyond the data written so far.
    s->data_end = end;
    // Data written at the end pushes the zero region behind it. With zero_start at 64K, a data
    // write of 64K to 128K moves it to 128K, while a zero write of the same range leaves it at
    // 64K.
    if (s->zero_start < 0 || !want_merge_zero) {
        s->zero_start = end;
    }
    if (s->file_end < 0) {
        s->file_end = bdrv_co_getlength(bs->file->bs);
        if (s->file_end < 0) {
            return false;
        }
    }
    if (end <= s->file_end) {
        // Inside the preallocated tail.
        return want_merge_zero && offset >= s->zero_start;
    }

    // A mergeable zero write past the file end lets the preallocation do its work, so zeroing
    // starts at the request's own offset if that lies lower. Any other request starts at the file
    // end, so that bytes already in the file are not overwritten.
    int64_t start = want_merge_zero ? MIN(offset, s->file_end) : s->file_end;
    start = ROUND_UP(start, file_align);
    // First write of 64K into an empty file with the defaults: start is 0, 64K + 128M rounds up to
    // 129M, and the child is zeroed from 0 to 129M. The caller then writes its data into that
    // range, and later appends up to 129M find the file long enough.
    int64_t prealloc_end = ROUND_UP(MAX(start, end) + s->opts.prealloc_size, prealloc_align);
    // NO_FALLBACK makes this fail where the child has no efficient way to write zeroes, instead of
    // writing buffers full of them. NO_WAIT makes it fail instead of waiting for overlapping
    // requests.
    int ret = bdrv_co_pwrite_zeroes(
        bs->file, start, prealloc_end - start,
        (BdrvRequestFlags)(BDRV_REQ_NO_FALLBACK | BDRV_REQ_SERIALISING | BDRV_REQ_NO_WAIT));
    if (ret < 0) {
        // Learnt again by a later request; this one goes on as it is.
        s->file_end = ret;
        return false;
    }
    s->file_end = prealloc_end;
    // Rounding can move start past the request: offset 1000 with an alignment of 4096 gives start
    // 4096, so the request's first bytes were not zeroed and the caller must still write them.
    return want_merge_zero && start <= offset;
}

int coroutine_fn preallocate_co_pwrite_zeroes(BlockDriverState *bs, int64_t offset,
                                              int64_t bytes, BdrvRequestFlags flags)
{
    // Any flag beyond these two, such as FUA, asks for something a skipped request would not
    // deliver, so such a request always reaches the child.
    bool want_merge_zero = !(flags & ~(BDRV_REQ_ZERO_WRITE | BDRV_REQ_NO_FALLBACK));
    if (handle_write(bs, offset, bytes, want_merge_zero)) {
        return 0;
    }
    return bdrv_co_pwrite_zeroes(bs->file, offset, bytes, flags);
}

int coroutine_fn preallocate_co_pwritev_part(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                             ZUVOIOVector *qiov, size_t qiov_offset,
                                             BdrvRequestFlags flags)
{
    // The result can be ignored: with want_merge_zero false the function returns false on every
    // path. It must come before the write, so that the space is there when the data arrives.
    handle_write(bs, offset, bytes, false);
    return bdrv_co_pwritev_part(bs->file, offset, bytes, qiov, qiov_offset, flags);
}

int coroutine_fn preallocate_co_truncate(BlockDriverState *bs, int64_t offset, bool exact,
                                         PreallocMode prealloc, BdrvRequestFlags flags,
                                         Error **errp)
{
    BDRVPreallocateState *s = static_cast<BDRVPreallocateState *>(bs->opaque);
    // Growth beyond the visible end needs care, since the tail may already cover the new size.
    // Shrinking goes straight to the child and cuts the tail along with the data.
    if (s->data_end >= 0 && offset > s->data_end) {
        if (s->file_end < 0) {
            s->file_end = bdrv_co_getlength(bs->file->bs);
            if (s->file_end < 0) {
                error_setg(errp, "failed to get file length");
                return (int)s->file_end;
            }
        }
        if (prealloc == PREALLOC_MODE_FALLOC && offset <= s->file_end) {
            // Already allocated: only the reported end moves.
            s->data_end = offset;
            return 0;
        }
        // The tail goes first, so that the child sees a real growth from data_end to offset and
        // applies the requested mode to the whole new range. Truncating directly from a 129M file
        // to 10M would be a shrink, although the parents grow from 1M.
        if (s->file_end > s->data_end) {
            int ret = bdrv_co_truncate(bs->file, s->data_end, true, PREALLOC_MODE_OFF,
                                       (BdrvRequestFlags)0, errp);
            if (ret < 0) {
                s->file_end = ret;
                error_prepend(errp, "preallocate-filter: failed to drop "
                                    "write-zero preallocation: ");
                return ret;
            }
            s->file_end = s->data_end;
        }
        s->data_end = offset;
    }

    int ret = bdrv_co_truncate(bs->file, offset, exact, prealloc, flags, errp);
    if (ret < 0) {
        // The file's length is uncertain now, so all three positions hold the error until a later
        // request learns the length again.
        s->data_end = s->zero_start = s->file_end = ret;
        return ret;
    }
    // Without the permissions the positions must stay negative, or the asserts in
    // has_prealloc_perms would fire.
    if (has_prealloc_perms(bs)) {
        s->data_end = s->zero_start = s->file_end = offset;
    }
    return 0;
}

int coroutine_fn preallocate_co_flush(BlockDriverState *bs)
{
    return bdrv_co_flush(bs->file->bs);
}

int64_t coroutine_fn preallocate_co_getlength(BlockDriverState *bs)
{
    BDRVPreallocateState *s = static_cast<BDRVPreallocateState *>(bs->opaque);
    if (s->data_end >= 0) {
        return s->data_end;
    }
    int64_t ret = bdrv_co_getlength(bs->file->bs);
    if (has_prealloc_perms(bs)) {
        // ret may be an error; stored in the positions, it just means unknown.
        s->file_end = s->zero_start = s->data_end = ret;
    }
    return ret;
}

void preallocate_set_perm(BlockDriverState *bs, uint64_t perm, uint64_t)
{
    BDRVPreallocateState *s = static_cast<BDRVPreallocateState *>(bs->opaque);
    if ((perm & perm_write_resize) == perm_write_resize) {
        // Permissions that come back before the bottom half has run keep the tail and the
        // positions; nothing needs to be learnt again.
        zuvo_bh_cancel(s->drop_resize_bh);
        if (s->data_end < 0) {
            // Uses the sector count cached in the child, so no length query is made during the
            // permission update.
            s->data_end = s->file_end = s->zero_start = bs->file->bs->total_sectors * BDRV_SECTOR_SIZE;
        }
    } else {
        // Dropping the tail truncates the file and refreshes permissions itself, so it is put off
        // until this permission update is over.
        zuvo_bh_schedule(s->drop_resize_bh);
    }
}

void preallocate_child_perm(BlockDriverState *bs, BdrvChild *c, BdrvChildRole role,
                            BlockReopenQueue *reopen_queue, uint64_t perm, uint64_t shared,
                            uint64_t *nperm, uint64_t *nshared)
{
    BDRVPreallocateState *s = static_cast<BDRVPreallocateState *>(bs->opaque);
    bdrv_default_perms(bs, c, role, reopen_queue, perm, shared, nperm, nshared);
    // The second test keeps both permissions after the parents have dropped theirs, as the tail
    // can't be cut without them. It also holds for another error in data_end, such as -EIO after a
    // failed truncate.
    if ((perm & perm_write_resize) == perm_write_resize || s->data_end != -EINVAL) {
        // Others writing or resizing the file would make our positions stale.
        *nperm |= perm_write_resize;
        *nshared &= ~perm_write_resize;
    }
}

void bdrv_preallocate_init(void)
{
    bdrv_register(&bdrv_preallocate_filter);
}

} // namespace

BlockDriver bdrv_preallocate_filter = [] {
    BlockDriver d;
    d.format_name = "preallocate";
    d.instance_size = sizeof(BDRVPreallocateState);
    d.is_filter = true;
    d.bdrv_open = preallocate_open;
    d.bdrv_close = preallocate_close;
    d.bdrv_reopen_prepare = preallocate_reopen_prepare;
    d.bdrv_reopen_commit = preallocate_reopen_commit;
    d.bdrv_reopen_abort = preallocate_reopen_abort;
    d.bdrv_set_perm = preallocate_set_perm;
    d.bdrv_child_perm = preallocate_child_perm;
    d.bdrv_co_preadv_part = preallocate_co_preadv_part;
    d.bdrv_co_pwritev_part = preallocate_co_pwritev_part;
    d.bdrv_co_pwrite_zeroes = preallocate_co_pwrite_zeroes;
    d.bdrv_co_pdiscard = preallocate_co_pdiscard;
    d.bdrv_co_flush = preallocate_co_flush;
    d.bdrv_co_truncate = preallocate_co_truncate;
    d.bdrv_co_getlength = preallocate_co_getlength;
    return d;
}();

block_init(bdrv_preallocate_init);
