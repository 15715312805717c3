// What any node answers about itself: its length, the space it takes on
// the host, its driver's information, zero initialisation, alignment,
// media state and checks, and the debugging hooks.  Each asks the driver
// when it has the operation and otherwise applies the generic rule,
// usually by asking a filter's filtered child.
#include "util/osdep.h"
#include "block/block.h"
#include "system/bzl.h"
#include "util/error.h"
#include "trace/trace-block.h"

#include <unistd.h>

// ---- Children that answer for their parent ----

BdrvChild *bdrv_filter_child(BlockDriverState *bs)
{
    // A null node, a node without a driver and a driver that is no filter all give null, so
    // callers need not check bs first.
    if (!bs || !bs->drv || !bs->drv->is_filter) {
        return nullptr;
    }
    // A filter keeps its child in one of two links and the driver's flag says which. The link may
    // be empty, which the assertion lets pass.
    BdrvChild *c = bs->drv->filtered_child_is_backing ? bs->backing : bs->file;
    assert(!c || (c->role & BDRV_CHILD_FILTERED));
    return c;
}

// Null means either that bs is no filter or that a filter has no child attached; a caller that
// must tell these apart has to look at is_filter, as the allocated size code does.
static BlockDriverState *bdrv_filter_bs(BlockDriverState *bs)
{
    BdrvChild *c = bdrv_filter_child(bs);
    return c ? c->bs : nullptr;
}

// The scan goes on after a match, so that the assertion catches a second primary child.
BdrvChild *bdrv_primary_child(BlockDriverState *bs)
{
    BdrvChild *c, *found = nullptr;
    ZLIST_FOREACH(c, &bs->children, next)
    {
        if (c->role & BDRV_CHILD_PRIMARY) {
            assert(!found);
            found = c;
        }
    }
    return found;
}

static BlockDriverState *bdrv_primary_bs(BlockDriverState *bs)
{
    BdrvChild *c = bdrv_primary_child(bs);
    return c ? c->bs : nullptr;
}

// ---- Length ----

int coroutine_fn bdrv_co_refresh_total_sectors(BlockDriverState *bs, int64_t hint)
{
    // The driver's own length wins; the caller's hint, in sectors, counts only when the driver
    // cannot report one. Success is 0, not a length.
    BlockDriver *drv = bs->drv;
    if (!drv) {
        return -ENOMEDIUM;
    }
    // The length of a pass-through device is the device's business.
    if (bs->sg) {
        return 0;
    }
    if (drv->bdrv_co_getlength) {
        int64_t length = drv->bdrv_co_getlength(bs);
        if (length < 0) {
            return (int)length;
        }
        // Rounding up keeps a partial last sector in range: with 512-byte sectors, 1000 bytes give
        // 2 sectors.
        hint = DIV_ROUND_UP(length, BDRV_SECTOR_SIZE);
    }
    bs->total_sectors = hint;
    if (hint > BDRV_MAX_LENGTH / BDRV_SECTOR_SIZE) {
        return -EFBIG;
    }
    return 0;
}

int64_t coroutine_fn bdrv_co_nb_sectors(BlockDriverState *bs)
{
    if (!bs->drv) {
        return -ENOMEDIUM;
    }
    // A host device may change its length behind our back.
    if (bs->bl.has_variable_length) {
        // With the current count as the hint, a driver that has no length operation keeps the
        // count it had.
        int ret = bdrv_co_refresh_total_sectors(bs, bs->total_sectors);
        if (ret < 0) {
            return ret;
        }
    }
    return bs->total_sectors;
}

int64_t coroutine_fn bdrv_co_getlength(BlockDriverState *bs)
{
    int64_t ret = bdrv_co_nb_sectors(bs);
    if (ret < 0) {
        return ret;
    }
    // Tested before the multiplication, because signed overflow is undefined. With 512-byte
    // sectors the largest count let through is 2^54 - 1.
    if (ret > INT64_MAX / BDRV_SECTOR_SIZE) {
        return -EFBIG;
    }
    return ret * BDRV_SECTOR_SIZE;
}

// The order of the cases matters: the driver's own figure comes first, a protocol driver without
// one gives up, a filter hands the question to its child, and what remains adds up its children.
int64_t coroutine_fn bdrv_co_get_allocated_file_size(BlockDriverState *bs)
{
    BlockDriver *drv = bs->drv;
    if (!drv) {
        return -ENOMEDIUM;
    }
    if (drv->bdrv_co_get_allocated_file_size) {
        return drv->bdrv_co_get_allocated_file_size(bs);
    }
    if (drv->protocol_name) {
        // Only the protocol driver knows its storage.
        return -ENOTSUP;
    }
    if (drv->is_filter) {
        BlockDriverState *filtered = bdrv_filter_bs(bs);
        return filtered ? bdrv_co_get_allocated_file_size(filtered) : 0;
    }

    int64_t child_size_sum = 0;
    BdrvChild *child;
    ZLIST_FOREACH(child, &bs->children, next)
    {
        // A child whose only role is COW is left out, so the space of a backing image is not
        // charged to the node above it. One failing child fails the whole sum, rather than giving
        // a figure that is too low.
        if (child->role & (BDRV_CHILD_DATA | BDRV_CHILD_METADATA | BDRV_CHILD_FILTERED)) {
            int64_t child_size = bdrv_co_get_allocated_file_size(child->bs);
            if (child_size < 0) {
                return child_size;
            }
            child_size_sum += child_size;
        }
    }
    return child_size_sum;
}

// ---- Driver information ----

int coroutine_fn bdrv_co_get_info(BlockDriverState *bs, BlockDriverInfo *bdi)
{
    BlockDriver *drv = bs->drv;
    if (!drv) {
        return -ENOMEDIUM;
    }
    if (!drv->bdrv_co_get_info) {
        // Only a filter may pass the question down, since its child's layout is its own. On
        // -ENOTSUP bdi is left untouched.
        BlockDriverState *filtered = bdrv_filter_bs(bs);
        if (filtered) {
            return bdrv_co_get_info(filtered, bdi);
        }
        return -ENOTSUP;
    }
    *bdi = {};
    // Because bdi was cleared just before, a subcluster size of 0 after this call reliably means
    // that the driver did not set one.
    int ret = drv->bdrv_co_get_info(bs, bdi);
    if (bdi->subcluster_size == 0) {
        // A format without subclusters allocates whole clusters.
        bdi->subcluster_size = bdi->cluster_size;
    }
    if (ret < 0) {
        return ret;
    }
    // Exactly 1 GiB still passes.
    if (bdi->cluster_size > (1 << 30)) {
        return -EINVAL;
    }
    return 0;
}

// Null with errp untouched means there is nothing to report, so callers must look at errp, not at
// the result, to detect a failure.
ImageInfoSpecific *bdrv_get_specific_info(BlockDriverState *bs, Error **errp)
{
    BlockDriver *drv = bs->drv;
    if (drv && drv->bdrv_get_specific_info) {
        return drv->bdrv_get_specific_info(bs, errp);
    }
    return nullptr;
}

BlockStatsSpecific *bdrv_get_specific_stats(BlockDriverState *bs)
{
    BlockDriver *drv = bs->drv;
    if (!drv || !drv->bdrv_get_specific_stats) {
        return nullptr;
    }
    return drv->bdrv_get_specific_stats(bs);
}

// Has the signature of the driver operation, so a driver whose new images read as zeros can use it
// directly.
int bdrv_has_zero_init_1(BlockDriverState *)
{
    return 1;
}

// The answer 0 means "not known to be zero" and is the fallback in every doubtful case. The
// backing test stands before the driver's operation, so a driver that answers 1 cannot hide data
// that shows through from below.
int bdrv_has_zero_init(BlockDriverState *bs)
{
    if (!bs->drv) {
        return 0;
    }
    // What a backing file shows through is not zero.
    if (bs->backing && (bs->backing->role & BDRV_CHILD_COW)) {
        return 0;
    }
    if (bs->drv->bdrv_has_zero_init) {
        return bs->drv->bdrv_has_zero_init(bs);
    }
    BlockDriverState *filtered = bdrv_filter_bs(bs);
    if (filtered) {
        return bdrv_has_zero_init(filtered);
    }
    return 0;
}

bool bdrv_supports_compressed_writes(BlockDriverState *bs)
{
    BlockDriver *drv = bs->drv;
    if (!drv || !(drv->bdrv_co_pwritev_compressed || drv->bdrv_co_pwritev_compressed_part)) {
        return false;
    }
    // A filter needs the operation itself and also a child that supports it, so one link without
    // it makes a whole chain of filters answer false.
    BlockDriverState *filtered = bdrv_filter_bs(bs);
    if (filtered) {
        return bdrv_supports_compressed_writes(filtered);
    }
    return true;
}

// Stands in where no node limits can be consulted. With 4 KiB pages it gives 4096, with 64 KiB
// pages 65536.
static size_t bdrv_host_mem_align(void)
{
    size_t page = (size_t)getpagesize();
    return MAX((size_t)4096, page);
}

size_t bdrv_opt_mem_align(BlockDriverState *bs)
{
    if (!bs || !bs->drv) {
        return bdrv_host_mem_align();
    }
    // Read from the merged limits, so it is only as current as the last bdrv_refresh_limits(),
    // which zeroes the record when the node has no driver.
    return bs->bl.opt_mem_alignment;
}

size_t bdrv_min_mem_align(BlockDriverState *bs)
{
    if (!bs || !bs->drv) {
        return bdrv_host_mem_align();
    }
    return bs->bl.min_mem_alignment;
}

int bdrv_probe_blocksizes(BlockDriverState *bs, BlockSizes *bsz)
{
    BlockDriver *drv = bs->drv;
    if (drv && drv->bdrv_probe_blocksizes) {
        return drv->bdrv_probe_blocksizes(bs, bsz);
    }
    BlockDriverState *filtered = bdrv_filter_bs(bs);
    if (filtered) {
        return bdrv_probe_blocksizes(filtered, bsz);
    }
    return -ENOTSUP;
}

int bdrv_probe_geometry(BlockDriverState *bs, HDGeometry *geo)
{
    // All branches set ret and leave through the one unlock below. The filter case recurses with
    // the lock held, so each level takes and releases it once more.
    bdrv_graph_rdlock_main_loop();
    int ret;
    BlockDriver *drv = bs->drv;
    BlockDriverState *filtered = bdrv_filter_bs(bs);
    if (drv && drv->bdrv_probe_geometry) {
        ret = drv->bdrv_probe_geometry(bs, geo);
    } else if (filtered) {
        ret = bdrv_probe_geometry(filtered, geo);
    } else {
        ret = -ENOTSUP;
    }
    bdrv_graph_rdunlock_main_loop();
    return ret;
}

// ---- Media ----

bool coroutine_fn bdrv_co_is_inserted(BlockDriverState *bs)
{
    BlockDriver *drv = bs->drv;
    if (!drv) {
        return false;
    }
    if (drv->bdrv_co_is_inserted) {
        return drv->bdrv_co_is_inserted(bs);
    }
    // Without an operation of its own, a node has a medium only if all its children do; a node
    // with no children counts as inserted.
    BdrvChild *child;
    ZLIST_FOREACH(child, &bs->children, next)
    {
        if (!bdrv_co_is_inserted(child->bs)) {
            return false;
        }
    }
    return true;
}

void coroutine_fn bdrv_co_eject(BlockDriverState *bs, bool eject_flag)
{
    BlockDriver *drv = bs->drv;
    if (drv && drv->bdrv_co_eject) {
        drv->bdrv_co_eject(bs, eject_flag);
    }
}

void coroutine_fn bdrv_co_lock_medium(BlockDriverState *bs, bool locked)
{
    BlockDriver *drv = bs->drv;
    // Traced before the driver is looked at, so requests that no driver handles show up too.
    trace_bdrv_lock_medium(bs, locked);
    if (drv && drv->bdrv_co_lock_medium) {
        drv->bdrv_co_lock_medium(bs, locked);
    }
}

int coroutine_fn bdrv_co_check(BlockDriverState *bs, BdrvCheckResult *res, BdrvCheckMode fix)
{
    // Both refusals come before res is cleared, so on -ENOMEDIUM or -ENOTSUP the caller's old
    // contents remain.
    if (!bs->drv) {
        return -ENOMEDIUM;
    }
    if (!bs->drv->bdrv_co_check) {
        return -ENOTSUP;
    }
    *res = {};
    return bs->drv->bdrv_co_check(bs, res, fix);
}

// Asks a driver rather than a node, so no image of that format has to be open; in_bs is passed on
// without being looked at here.
BlockMeasureInfo *bdrv_measure(BlockDriver *drv, ZuvoOpts *opts, BlockDriverState *in_bs,
                               Error **errp)
{
    if (!drv->bdrv_measure) {
        error_setg(errp, "Block driver '%s' does not support size measurement", drv->format_name);
        return nullptr;
    }
    return drv->bdrv_measure(opts, in_bs, errp);
}

// ---- Names ----

const char *bdrv_get_format_name(BlockDriverState *bs)
{
    return bs->drv ? bs->drv->format_name : nullptr;
}

// Gives an empty string instead of null when no parent has a name, so the result can be printed
// directly.
const char *bdrv_get_device_name(const BlockDriverState *bs)
{
    const char *name = bdrv_get_parent_name(bs);
    return name ? name : "";
}

const char *bdrv_get_device_or_node_name(const BlockDriverState *bs)
{
    const char *name = bdrv_get_parent_name(bs);
    return name ? name : bs->node_name;
}

bool bdrv_is_sg(BlockDriverState *bs)
{
    return bs->sg;
}

// ---- Debugging hooks ----

void coroutine_fn bdrv_co_debug_event(BlockDriverState *bs, BlkdebugEvent event)
{
    // The event goes to this node's driver only; unlike the breakpoint calls below, it does not
    // search further down.
    if (!bs || !bs->drv || !bs->drv->bdrv_co_debug_event) {
        return;
    }
    bs->drv->bdrv_co_debug_event(bs, event);
}

BlockDriverState *bdrv_find_debug_node(BlockDriverState *bs)
{
    assert(zuvo_in_main_thread());
    // Follows primary children to the first driver with breakpoints. The walk also ends at a node
    // without a driver, which the test below turns into null.
    while (bs && bs->drv && !bs->drv->bdrv_debug_breakpoint) {
        bs = bdrv_primary_bs(bs);
    }
    if (bs && bs->drv && bs->drv->bdrv_debug_breakpoint) {
        // bdrv_debug_remove_breakpoint() calls this operation without a check, so a driver must
        // offer both or neither.
        assert(bs->drv->bdrv_debug_remove_breakpoint);
        return bs;
    }
    return nullptr;
}

int bdrv_debug_breakpoint(BlockDriverState *bs, const char *event, const char *tag)
{
    // Held over the search and the driver call, so the graph cannot change between finding the
    // node and using it.
    bdrv_graph_rdlock_main_loop();
    BlockDriverState *debug = bdrv_find_debug_node(bs);
    int ret = debug ? debug->drv->bdrv_debug_breakpoint(debug, event, tag) : -ENOTSUP;
    bdrv_graph_rdunlock_main_loop();
    return ret;
}

int bdrv_debug_remove_breakpoint(BlockDriverState *bs, const char *tag)
{
    bdrv_graph_rdlock_main_loop();
    BlockDriverState *debug = bdrv_find_debug_node(bs);
    int ret = debug ? debug->drv->bdrv_debug_remove_breakpoint(debug, tag) : -ENOTSUP;
    bdrv_graph_rdunlock_main_loop();
    return ret;
}

int bdrv_debug_resume(BlockDriverState *bs, const char *tag)
{
    // A node without a driver is stepped over here as well, and the search ends only at a match or
    // when there is no primary child left.
    while (bs && (!bs->drv || !bs->drv->bdrv_debug_resume)) {
        bs = bdrv_primary_bs(bs);
    }
    if (bs && bs->drv && bs->drv->bdrv_debug_resume) {
        return bs->drv->bdrv_debug_resume(bs, tag);
    }
    return -ENOTSUP;
}

bool bdrv_debug_is_suspended(BlockDriverState *bs, const char *tag)
{
    // False covers both a tag that is not suspended and a chain in which no driver can tell.
    while (bs && bs->drv && !bs->drv->bdrv_debug_is_suspended) {
        bs = bdrv_primary_bs(bs);
    }
    if (bs && bs->drv && bs->drv->bdrv_debug_is_suspended) {
        return bs->drv->bdrv_debug_is_suspended(bs, tag);
    }
    return false;
}
