// The "raw" format: the disk's bytes as they are, on one "file" child,
// optionally through a window (an "offset" into the child and a fixed
// "size").  It is also the fallback of format probing; a writable node
// that probing chose refuses a first sector that would probe as another
// format, so that the next open cannot be tricked into another driver.
#include "util/osdep.h"
#include "block/block.h"
#include "block/block-drivers.h"
#include "block/block-create.h"
#include "block/block-open.h"
#include "block/block-io.h"
#include "block/block-options.h"
#include "block/block_int-io.h"
#include "block/raw-format.h"
#include "util/error.h"
#include "util/host-facts.h"
#include "util/iov.h"
#include "util/module.h"
#include "util/option.h"
#include "zapi/zapi-types-block-core.h"
#include "zobject/zdict.h"

namespace
{

// Per-node window, kept in bs->opaque. raw_open and raw_reopen_commit fill it. raw_co_getlength
// and raw_co_truncate later update size, and the request paths read it through raw_adjust_offset.
// The reopen path allocates one with g_new0, which zeroes memory without running the member
// initializers, so a default other than zero would not take effect there.
typedef struct BDRVRawState {
    uint64_t offset = 0;
    uint64_t size = 0;
    // True when the user gave a "size", even 0. It turns on the bounds check for requests and
    // forbids resizing. When false, size merely mirrors what the child has after offset.
    bool has_size = false;
} BDRVRawState;

// Both window options may change on reopen, which is why raw_reopen_prepare reads them again. A
// new option has to be considered for these two lists, for raw_runtime_opts and for
// raw_read_options.
const char *const raw_mutable_opts[] = {"offset", "size", nullptr};
const char *const raw_strong_opts[] = {"offset", "size", nullptr};

// Options that raw_read_options takes when a node is opened or reopened. They are separate from
// the creation options below.
ZuvoOptsList raw_runtime_opts = {
    .name = "raw",
    .implied_opt_name = nullptr,
    .merge_lists = false,
    .head = ZTAILQ_HEAD_INITIALIZER(raw_runtime_opts.head),
    .desc =
        {
            {.name = "offset",
             .type = ZUVO_OPT_SIZE,
             .help = "offset in the disk where the image starts"},
            {.name = "size", .type = ZUVO_OPT_SIZE, .help = "virtual disk size"},
            {},
        },
};

ZuvoOptsList raw_create_opts = {
    .name = "raw-create-opts",
    .implied_opt_name = nullptr,
    .merge_lists = false,
    .head = ZTAILQ_HEAD_INITIALIZER(raw_create_opts.head),
    .desc =
        {
            {.name = "size", .type = ZUVO_OPT_SIZE, .help = "Virtual disk size"},
            {},
        },
};

// Parses the window options for both open and reopen, without looking at the child. The outputs
// are written only on success, so callers must test the result before using them. A missing offset
// reads as 0. A missing size also reads as 0, and only has_size tells it apart from an explicit
// "size=0", which is a window of no bytes.
int raw_read_options(ZDict *options, uint64_t *offset, bool *has_size, uint64_t *size, Error **errp)
{
    ZuvoOpts *opts = zuvo_opts_create(&raw_runtime_opts, nullptr, false, &error_abort);
    int ret = -EINVAL;
    if (zuvo_opts_absorb_zdict(opts, options, errp)) {
        *offset = zuvo_opt_get_size(opts, "offset", 0);
        *has_size = zuvo_opt_find(opts, "size") != nullptr;
        *size = zuvo_opt_get_size(opts, "size", 0);
        ret = 0;
    }
    // Reached on success and failure alike, as opts is a temporary of this call.
    zuvo_opts_del(opts);
    return ret;
}

// Checks the window against the child's current length and stores it.
int raw_apply_options(BlockDriverState *bs, BDRVRawState *s, uint64_t offset, bool has_size,
                      uint64_t size, Error **errp)
{
    // The length is signed, with negative values carrying an errno. It has to be tested before the
    // casts to unsigned below, where an error would look like a huge file.
    int64_t real_size = bdrv_getlength(bs->file->bs);
    if (real_size < 0) {
        error_setg_errno(errp, (int)-real_size, "Could not get image size");
        return (int)real_size;
    }
    // An offset equal to the length is accepted and leaves an empty disk. This test must come
    // first, because the subtractions below would wrap around if offset were larger.
    if (offset > (uint64_t)real_size) {
        error_setg(errp,
                   "Offset (%" PRIu64 ") cannot be greater than size of the containing file "
                   "(%" PRId64 ")",
                   offset, real_size);
        return -EINVAL;
    }
    // Comparing with the room left avoids computing offset + size, which could overflow. With a
    // child of 1048576 bytes and an offset of 65536, the room is 983040, so a size of 983040
    // passes and 983552 is refused.
    if (has_size && (uint64_t)real_size - offset < size) {
        error_setg(errp,
                   "The sum of offset (%" PRIu64 ") and size (%" PRIu64 ") has to be smaller "
                   "or equal to the  actual size of the containing file (%" PRId64 ")",
                   offset, size, real_size);
        return -EINVAL;
    }
    // Whole sectors only, so that the layer's sector counts never round.
    if (has_size && size % BDRV_SECTOR_SIZE) {
        error_setg(errp, "Specified size is not multiple of %llu",
                   (unsigned long long)BDRV_SECTOR_SIZE);
        return -EINVAL;
    }
    // Nothing is stored until every check has passed, so a failed call leaves *s as it was.
    s->offset = offset;
    s->has_size = has_size;
    s->size = has_size ? size : (uint64_t)real_size - offset;
    return 0;
}

// Reads the window first, because the role of the child depends on it, then opens the child, takes
// over its capabilities and finally checks the window against its length.
int raw_open(BlockDriverState *bs, ZDict *options, int, Error **errp)
{
    BDRVRawState *s = static_cast<BDRVRawState *>(bs->opaque);
    uint64_t offset, size;
    bool has_size;
    int ret = raw_read_options(options, &offset, &has_size, &size, errp);
    if (ret < 0) {
        return ret;
    }
    // Without a window the node passes everything through, as a filter.
    BdrvChildRole file_role = offset || has_size ? BDRV_CHILD_DATA | BDRV_CHILD_PRIMARY
                                                 : BDRV_CHILD_FILTERED | BDRV_CHILD_PRIMARY;
    bdrv_open_child(nullptr, options, "file", bs, &child_of_bds, file_role, false, errp);
    // The result is judged by bs->file, which everything after this point dereferences.
    if (!bs->file) {
        return -EINVAL;
    }
    BlockDriverState *file = bs->file->bs;
    bs->sg = bdrv_is_sg(file);
    // FUA is offered only if the child supports it, since requests are handed on with their flags.
    // WRITE_UNCHANGED is offered whatever the child says. The zero flags below follow the same
    // pattern.
    bs->supported_write_flags =
        BDRV_REQ_WRITE_UNCHANGED | (BDRV_REQ_FUA & file->supported_write_flags);
    bs->supported_zero_flags =
        BDRV_REQ_WRITE_UNCHANGED |
        ((BDRV_REQ_FUA | BDRV_REQ_MAY_UNMAP | BDRV_REQ_NO_FALLBACK) & file->supported_zero_flags);
    bs->supported_truncate_flags = file->supported_truncate_flags & BDRV_REQ_ZERO_WRITE;

    // Only a node that is both probed and writable gets the warning, as the restriction concerns
    // writes. The child's filename is refreshed first because the message prints it.
    if (bs->probed && !bdrv_is_read_only(bs)) {
        bdrv_refresh_filename(file);
        fprintf(stderr,
                "WARNING: Image format was not specified for '%s' and probing guessed raw.\n"
                "         Automatically detecting the format is dangerous for raw images, "
                "write operations on block 0 will be restricted.\n"
                "         Specify the 'raw' format explicitly to remove the restrictions.\n",
                file->filename);
    }
    ret = raw_apply_options(bs, s, offset, has_size, size, errp);
    if (ret < 0) {
        return ret;
    }
    // ioctl requests are passed to the device untranslated, so a window could not be enforced on
    // them. The test comes after raw_apply_options because it reads the stored window.
    if (bdrv_is_sg(bs) && (s->offset || s->has_size)) {
        error_setg(errp, "Cannot use offset/size with SCSI generic devices");
        return -EINVAL;
    }
    return 0;
}

// First half of a reopen: the new window is checked and built in a separate state, while the node
// keeps using the old one. Commit copies it over and abort drops it.
int raw_reopen_prepare(BDRVReopenState *reopen_state, BlockReopenQueue *, Error **errp)
{
    assert(reopen_state->bs->file);
    BDRVRawState *new_s = g_new0(BDRVRawState, 1);
    uint64_t offset, size;
    bool has_size;
    int ret = raw_read_options(reopen_state->options, &offset, &has_size, &size, errp);
    if (ret == 0) {
        // The graph lock is held because raw_apply_options follows bs->file to ask for the child's
        // length.
        bdrv_graph_rdlock_main_loop();
        ret = raw_apply_options(reopen_state->bs, new_s, offset, has_size, size, errp);
        bdrv_graph_rdunlock_main_loop();
    }
    if (ret < 0) {
        // A failed prepare is not aborted: nothing of it may stay.
        g_free(new_s);
        return ret;
    }
    // From here on the reopen state owns new_s, and either commit or abort frees it.
    reopen_state->opaque = new_s;
    return 0;
}

// Cannot fail, since raw_reopen_prepare did all the checks. The content is copied rather than the
// pointer swapped, so bs->opaque stays the same allocation.
void raw_reopen_commit(BDRVReopenState *state)
{
    BDRVRawState *new_s = static_cast<BDRVRawState *>(state->opaque);
    BDRVRawState *s = static_cast<BDRVRawState *>(state->bs->opaque);
    *s = *new_s;
    g_free(state->opaque);
    state->opaque = nullptr;
}

void raw_reopen_abort(BDRVReopenState *state)
{
    g_free(state->opaque);
    state->opaque = nullptr;
}

// Besides returning the length, this refreshes s->size, which raw_adjust_offset uses as the limit
// of a fixed window.
int64_t coroutine_fn raw_co_getlength(BlockDriverState *bs)
{
    BDRVRawState *s = static_cast<BDRVRawState *>(bs->opaque);
    int64_t len = bdrv_co_getlength(bs->file->bs);
    if (len < 0) {
        return len;
    }
    // The child may have been resized outside: the length follows it.
    if ((uint64_t)len < s->offset) {
        // The child now ends before the window starts. The disk is reported as empty, as the
        // subtractions below would wrap around.
        s->size = 0;
    } else if (s->has_size) {
        // A fixed window can shrink here but not grow back. With offset 65536 and size 1048576, a
        // child cut to 524288 bytes gives 458752, and that stays the limit even if the child grows
        // again, until a reopen sets the window anew.
        s->size = MIN(s->size, (uint64_t)len - s->offset);
    } else {
        s->size = (uint64_t)len - s->offset;
    }
    return (int64_t)s->size;
}

// Works out the space a raw image needs, either for the content of in_bs or, without a source, for
// the "size" in opts. The caller receives a newly allocated result, or null with errp set.
BlockMeasureInfo *raw_measure(ZuvoOpts *opts, BlockDriverState *in_bs, Error **errp)
{
    int64_t required;
    if (in_bs) {
        required = bdrv_getlength(in_bs);
        if (required < 0) {
            error_setg_errno(errp, (int)-required, "Unable to get image size");
            return nullptr;
        }
    } else {
        // A requested size is rounded up to whole sectors, so 1000 becomes 1024. A missing size
        // counts as 0.
        required =
            (int64_t)ROUND_UP(zuvo_opt_get_size_del(opts, "size", 0), (uint64_t)BDRV_SECTOR_SIZE);
    }
    BlockMeasureInfo *info = g_new0(BlockMeasureInfo, 1);
    info->required = required;
    // Every byte of a raw image is allocated.
    info->fully_allocated = required;
    return info;
}

// Window check and translation of a request at *OFFSET of BYTES bytes:
// refused without touching the child when it leaves a fixed window
// (-ENOSPC for what writes, -EINVAL for what reads) or overflows.
int raw_adjust_offset(BlockDriverState *bs, int64_t *offset, int64_t bytes, bool is_write)
{
    // With a window of 1048576 bytes, a request of 1024 at 1048064 has only 512 left and is
    // refused. The offset is compared first so that the subtraction cannot wrap. An empty request
    // exactly at the end passes. Without has_size the limits are left to the child.
    BDRVRawState *s = static_cast<BDRVRawState *>(bs->opaque);
    if (s->has_size &&
        ((uint64_t)*offset > s->size || (uint64_t)bytes > s->size - (uint64_t)*offset)) {
        // Nothing outside the window is read or written.
        return is_write ? -ENOSPC : -EINVAL;
    }
    // Keeps the sum below within int64_t. *offset is changed only on success, so a refused request
    // leaves the caller's value alone.
    if ((uint64_t)*offset > (uint64_t)INT64_MAX - s->offset) {
        return -EINVAL;
    }
    *offset += (int64_t)s->offset;
    return 0;
}

void coroutine_fn raw_child_event(BdrvChild *child, BlkdebugEvent event)
{
    if (child) {
        bdrv_co_debug_event(child->bs, event);
    }
}

// Translates the offset in its local copy and reads straight into the caller's vector; no data is
// buffered here.
int coroutine_fn raw_co_preadv(BlockDriverState *bs, int64_t offset, int64_t bytes,
                               ZUVOIOVector *qiov, BdrvRequestFlags flags)
{
    int ret = raw_adjust_offset(bs, &offset, bytes, false);
    if (ret) {
        return ret;
    }
    raw_child_event(bs->file, BLKDBG_READ_AIO);
    return bdrv_co_preadv(bs->file, offset, bytes, qiov, flags);
}

// On a probed node, a write to the first sector is copied, probed and sent from the copy. Other
// writes go to the child with the caller's vector. All exits after the first check pass through
// the common cleanup.
int coroutine_fn raw_co_pwritev(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                ZUVOIOVector *qiov, BdrvRequestFlags flags)
{
    void *buf = nullptr;
    ZUVOIOVector local_qiov;
    bool local = false;
    int ret;

    // Must run before raw_adjust_offset, because the sector meant is the first one of this node.
    // With a window at 1048576, the translated offset would no longer be below 512 and the check
    // would be skipped. Empty writes change nothing and need no check.
    if (bs->probed && offset < BLOCK_PROBE_BUF_SIZE && bytes) {
        // The limits of a probed node make every write of its first
        // sector start at 0 and cover it whole.
        static_assert(BLOCK_PROBE_BUF_SIZE == 512 && BDRV_SECTOR_SIZE == 512);
        assert(offset == 0 && bytes >= BLOCK_PROBE_BUF_SIZE);
        // Aligned for the child, because this buffer itself becomes part of the request sent to
        // it.
        buf = zuvo_try_blockalign(bs->file->bs, 512);
        if (!buf) {
            ret = -ENOMEM;
            goto fail;
        }
        if (zuvo_iovec_to_buf(qiov, 0, buf, 512) != 512) {
            ret = -EINVAL;
            goto fail;
        }
        // The write passes only if probing the new sector again picks this very driver. raw_probe
        // gives the lowest claim, so any format that recognizes the bytes wins and the write fails
        // with -EPERM.
        if (bdrv_probe_all(static_cast<uint8_t *>(buf), 512, nullptr) != bs->drv) {
            ret = -EPERM;
            goto fail;
        }
        // The checked copy is what goes out: the guest may be changing
        // its own buffer meanwhile.
        zuvo_iovec_init(&local_qiov, qiov->niov + 1);
        // The new vector is the checked sector followed by the rest of the caller's data. A write
        // of 4096 bytes becomes 512 from buf and 3584 from qiov starting at 512. The extra slot
        // reserved above is for buf.
        zuvo_iovec_add(&local_qiov, buf, 512);
        zuvo_iovec_concat(&local_qiov, qiov, 512, qiov->size - 512);
        qiov = &local_qiov;
        // Tells the cleanup that local_qiov has been initialized. The earlier jumps to fail leave
        // it unset, and destroying the vector then would work on garbage.
        local = true;
        // The flag described the caller's buffers. The vector now also contains buf, which was not
        // registered.
        flags &= ~BDRV_REQ_REGISTERED_BUF;
    }
    ret = raw_adjust_offset(bs, &offset, bytes, true);
    if (ret) {
        goto fail;
    }
    raw_child_event(bs->file, BLKDBG_WRITE_AIO);
    ret = bdrv_co_pwritev(bs->file, offset, bytes, qiov, flags);
// Success falls through to here as well. The vector and buf may only go once the child's write has
// returned, as it reads from them.
fail:
    if (local) {
        zuvo_iovec_destroy(&local_qiov);
    }
    zuvo_vfree(buf);
    return ret;
}

// Uses the write variant of the window check, so a request beyond a fixed window gives -ENOSPC.
int coroutine_fn raw_co_pwrite_zeroes(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                      BdrvRequestFlags flags)
{
    int ret = raw_adjust_offset(bs, &offset, bytes, true);
    if (ret) {
        return ret;
    }
    return bdrv_co_pwrite_zeroes(bs->file, offset, bytes, flags);
}

// A discard changes the child's content, so it counts as a write for the window check.
int coroutine_fn raw_co_pdiscard(BlockDriverState *bs, int64_t offset, int64_t bytes)
{
    int ret = raw_adjust_offset(bs, &offset, bytes, true);
    if (ret) {
        return ret;
    }
    return bdrv_co_pdiscard(bs->file, offset, bytes);
}

// Source side of an offloaded copy. Only src_offset is translated, and this node's child takes the
// place of src. dst_offset belongs to the other node and is passed on untouched.
int coroutine_fn raw_co_copy_range_from(BlockDriverState *bs, BdrvChild *src, int64_t src_offset,
                                        BdrvChild *dst, int64_t dst_offset, int64_t bytes,
                                        BdrvRequestFlags read_flags, BdrvRequestFlags write_flags)
{
    (void)src;
    int ret = raw_adjust_offset(bs, &src_offset, bytes, false);
    if (ret) {
        return ret;
    }
    return bdrv_co_copy_range_from(bs->file, src_offset, dst, dst_offset, bytes, read_flags,
                                   write_flags);
}

// Destination side, the mirror image: dst_offset is translated and bs->file replaces dst, while
// the source arguments pass through unchanged.
int coroutine_fn raw_co_copy_range_to(BlockDriverState *bs, BdrvChild *src, int64_t src_offset,
                                      BdrvChild *dst, int64_t dst_offset, int64_t bytes,
                                      BdrvRequestFlags read_flags, BdrvRequestFlags write_flags)
{
    (void)dst;
    int ret = raw_adjust_offset(bs, &dst_offset, bytes, true);
    if (ret) {
        return ret;
    }
    return bdrv_co_copy_range_to(src, src_offset, bs->file, dst_offset, bytes, read_flags,
                                 write_flags);
}

// The whole range maps one to one onto the child, shifted by the offset.
int coroutine_fn raw_co_block_status(BlockDriverState *bs, unsigned int, int64_t offset,
                                     int64_t bytes, int64_t *pnum, int64_t *map,
                                     BlockDriverState **file)
{
    // With a window at 65536, a query at 4096 is answered with the child and position 69632. No
    // allocation state is worked out here.
    BDRVRawState *s = static_cast<BDRVRawState *>(bs->opaque);
    *pnum = bytes;
    *file = bs->file->bs;
    *map = offset + (int64_t)s->offset;
    return BDRV_STATUS_RAW | BDRV_STATUS_OFFSET_VALID;
}

// offset is the new length of this disk, not of the child. With a window at 1 MiB, a resize to 10
// MiB makes the child 11 MiB long.
int coroutine_fn raw_co_truncate(BlockDriverState *bs, int64_t offset, bool exact,
                                 PreallocMode prealloc, BdrvRequestFlags flags, Error **errp)
{
    BDRVRawState *s = static_cast<BDRVRawState *>(bs->opaque);
    if (s->has_size) {
        error_setg(errp, "Cannot resize fixed-size raw disks");
        return -ENOTSUP;
    }
    // Tested by subtraction, because adding the window offset first could already overflow.
    if ((uint64_t)(INT64_MAX - offset) < s->offset) {
        error_setg(errp, "Disk size too large for the chosen offset");
        return -EINVAL;
    }
    // Has to be stored before offset is shifted below, since s->size excludes the window offset.
    s->size = (uint64_t)offset;
    offset += (int64_t)s->offset;
    return bdrv_co_truncate(bs->file, offset, exact, prealloc, flags, errp);
}

// The request and its buffer are opaque here and may address the whole device, so they are
// forwarded only if the node has no window.
int coroutine_fn raw_co_ioctl(BlockDriverState *bs, unsigned long int req, void *buf)
{
    BDRVRawState *s = static_cast<BDRVRawState *>(bs->opaque);
    if (s->offset || s->has_size) {
        return -ENOTSUP;
    }
    return bdrv_co_ioctl(bs->file->bs, req, buf);
}

void raw_cancel_in_flight(BlockDriverState *bs)
{
    bdrv_cancel_in_flight(bs->file->bs);
}

// Zones are the child's own; the window does not apply to them.
int coroutine_fn raw_co_zone_report(BlockDriverState *bs, int64_t offset, unsigned int *nr_zones,
                                    BlockZoneDescriptor *zones)
{
    return bdrv_co_zone_report(bs->file->bs, offset, nr_zones, zones);
}

int coroutine_fn raw_co_zone_mgmt(BlockDriverState *bs, BlockZoneOp op, int64_t offset, int64_t len)
{
    return bdrv_co_zone_mgmt(bs->file->bs, op, offset, len);
}

int coroutine_fn raw_co_zone_append(BlockDriverState *bs, int64_t *offset, ZUVOIOVector *qiov,
                                    BdrvRequestFlags flags)
{
    return bdrv_co_zone_append(bs->file->bs, offset, qiov, flags);
}

// The child's answer is returned as it is, without adjusting anything for the window.
int coroutine_fn raw_co_get_info(BlockDriverState *bs, BlockDriverInfo *bdi)
{
    return bdrv_co_get_info(bs->file->bs, bdi);
}

// raw_co_pwritev depends on the alignment set here: its assertion on first-sector writes holds
// only while a probed node accepts whole sectors. Lowering it means changing that code too.
void raw_refresh_limits(BlockDriverState *bs, Error **)
{
    bs->bl.has_variable_length = bs->file->bs->bl.has_variable_length;
    if (bs->probed) {
        // The sector-0 guard needs whole first sectors: sub-sector writes
        // of a probed node become read-modify-write.
        bs->bl.request_alignment = BDRV_SECTOR_SIZE;
    }
}

bool raw_has_zero_init(BlockDriverState *bs)
{
    return bdrv_has_zero_init(bs->file->bs);
}

void coroutine_fn raw_co_eject(BlockDriverState *bs, bool eject_flag)
{
    bdrv_co_eject(bs->file->bs, eject_flag);
}

void coroutine_fn raw_co_lock_medium(BlockDriverState *bs, bool locked)
{
    bdrv_co_lock_medium(bs->file->bs, locked);
}

// The write check in raw_co_pwritev relies on this result: for ordinary data, bdrv_probe_all has
// to come back with this driver, or the write would be refused.
int raw_probe(const uint8_t *, int, const char *)
{
    // Any content is a raw image; every other format scores higher.
    return 1;
}

// The child's block sizes are valid for this disk only if the window starts on a block boundary.
// The larger of the two sizes decides: an offset of 512 on a child with 4096-byte physical blocks
// is refused, while 8192 is fine.
int raw_probe_blocksizes(BlockDriverState *bs, BlockSizes *bsz)
{
    BDRVRawState *s = static_cast<BDRVRawState *>(bs->opaque);
    int ret = bdrv_probe_blocksizes(bs->file->bs, bsz);
    if (ret < 0) {
        return ret;
    }
    if (s->offset % MAX(bsz->log, bsz->phys)) {
        return -ENOTSUP;
    }
    return 0;
}

// The geometry describes the whole child, so it would be wrong for a disk that shows only part of
// it.
int raw_probe_geometry(BlockDriverState *bs, HDGeometry *geo)
{
    BDRVRawState *s = static_cast<BDRVRawState *>(bs->opaque);
    if (s->offset || s->has_size) {
        return -ENOTSUP;
    }
    return bdrv_probe_geometry(bs->file->bs, geo);
}

// Starts from the default permissions and then replaces just the write and resize bits with those
// in perm. A parent that only reads thus does not make this node claim write access to the child.
// The shared permissions stay as the defaults set them.
void raw_child_perm(BlockDriverState *bs, BdrvChild *c, BdrvChildRole role,
                    BlockReopenQueue *reopen_queue, uint64_t perm, uint64_t shared, uint64_t *nperm,
                    uint64_t *nshared)
{
    bdrv_default_perms(bs, c, role, reopen_queue, perm, shared, nperm, nshared);
    // The defaults may add write and resize for a data child; only what
    // the parents ask for is wanted.
    *nperm &= ~(uint64_t)(BLK_PERM_WRITE | BLK_PERM_RESIZE);
    *nperm |= perm & (BLK_PERM_WRITE | BLK_PERM_RESIZE);
}

// Only the protocol file: a raw image has no metadata of its own.
int coroutine_fn raw_co_create_opts(BlockDriver *, const char *filename, ZuvoOpts *opts,
                                    Error **errp)
{
    return bdrv_co_create_file(filename, opts, true, errp);
}

// Takes the address of bdrv_raw, the same object that raw_co_pwritev later compares with through
// bs->drv.
void bdrv_raw_init(void)
{
    bdrv_register(&bdrv_raw);
}

} // namespace

// The handlers above are local to this file and are reached through this table. It is filled by a
// lambda that runs once during static initialization.
BlockDriver bdrv_raw = [] {
    BlockDriver d;
    d.format_name = "raw";
    // Size of the per-node state. The handlers cast bs->opaque to BDRVRawState, so the two must
    // stay in step.
    d.instance_size = sizeof(BDRVRawState);
    d.is_format = true;
    d.supports_zoned_children = true;
    d.mutable_opts = raw_mutable_opts;
    d.strong_runtime_opts = raw_strong_opts;
    d.create_opts = &raw_create_opts;
    d.bdrv_co_create_opts = raw_co_create_opts;
    d.bdrv_probe = raw_probe;
    d.bdrv_open = raw_open;
    // These three belong together: prepare allocates the state that commit or abort releases.
    d.bdrv_reopen_prepare = raw_reopen_prepare;
    d.bdrv_reopen_commit = raw_reopen_commit;
    d.bdrv_reopen_abort = raw_reopen_abort;
    d.bdrv_child_perm = raw_child_perm;
    d.bdrv_refresh_limits = raw_refresh_limits;
    d.bdrv_co_getlength = raw_co_getlength;
    d.bdrv_co_preadv = raw_co_preadv;
    d.bdrv_co_pwritev = raw_co_pwritev;
    d.bdrv_co_pwrite_zeroes = raw_co_pwrite_zeroes;
    d.bdrv_co_pdiscard = raw_co_pdiscard;
    d.bdrv_co_copy_range_from = raw_co_copy_range_from;
    d.bdrv_co_copy_range_to = raw_co_copy_range_to;
    d.bdrv_co_block_status = raw_co_block_status;
    d.bdrv_co_truncate = raw_co_truncate;
    d.bdrv_co_ioctl = raw_co_ioctl;
    d.bdrv_cancel_in_flight = raw_cancel_in_flight;
    d.bdrv_co_zone_report = raw_co_zone_report;
    d.bdrv_co_zone_mgmt = raw_co_zone_mgmt;
    d.bdrv_co_zone_append = raw_co_zone_append;
    d.bdrv_measure = raw_measure;
    d.bdrv_co_get_info = raw_co_get_info;
    d.bdrv_has_zero_init = raw_has_zero_init;
    d.bdrv_co_eject = raw_co_eject;
    d.bdrv_co_lock_medium = raw_co_lock_medium;
    d.bdrv_probe_blocksizes = raw_probe_blocksizes;
    d.bdrv_probe_geometry = raw_probe_geometry;
    return d;
}();

// Hooks the registration into module start-up, as nothing else in this file calls bdrv_raw_init.
block_init(bdrv_raw_init);
