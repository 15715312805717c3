// The records "query-block", "query-blockstats" and
// "query-named-block-nodes" answer with, built from the graph under the
// read lock, and the text forms the human monitor prints of images,
// snapshots and format details.  One failing node fails the whole query.
#include "util/osdep.h"
#include "block/block-query.h"
#include "block/accounting.h"
#include "block/block-backend.h"
#include "block/block-chain.h"
#include "block/block-names.h"
#include "block/block-options.h"
#include "block/block.h"
#include "block/dirty-bitmap.h"
#include "block/graph-lock.h"
#include "block/throttle-groups.h"
#include "block/write-threshold.h"
#include "util/atomic.h"
#include "util/cutils.h"
#include "util/error-report.h"
#include "system/bzl.h"
#include "block/block-options.h"
#include "util/error.h"
#include "zapi/visitor.h"
#include "zapi/zapi-commands-block-core.h"
#include "zapi/zapi-visit-block-core.h"
#include "zapi/zobject-output-visitor.h"
#include "zobject/zbool.h"
#include "zobject/zdict.h"
#include "zobject/zlist.h"
#include "zobject/znum.h"
#include "zobject/zstring.h"

#include <string.h>
#include <time.h>

// ---- Node and image records ----

BlockDeviceInfo *bdrv_block_device_info(BlockBackend *blk, BlockDriverState *bs, bool flat,
                                        Error **errp)
{
    // Without a driver there is nothing to describe, so this is an error, not an empty record.
    // bdrv_query_info tests drv before calling and so reports an empty drive without failing,
    // while bdrv_named_nodes_list passes each node straight in and fails on such a node. On
    // success the caller owns the record and frees it with zapi_free_BlockDeviceInfo.
    if (!bs->drv) {
        error_setg(errp, "Block device %s is ejected", bs->node_name);
        return nullptr;
    }
    // The name is rebuilt from the current options first, because the copy taken below would
    // otherwise keep whatever was last stored in the node.
    bdrv_refresh_filename(bs);

    // Zero-filled allocation matters here: has_ flags stay false, optional pointers stay null, and
    // info->image is null as bdrv_query_image_info asserts.
    BlockDeviceInfo *info = g_new0(BlockDeviceInfo, 1);
    info->file = g_strdup(bs->filename);
    info->ro = bdrv_is_read_only(bs);
    info->drv = g_strdup(bs->drv->format_name);
    info->active = !bdrv_is_inactive(bs);
    info->encrypted = bs->encrypted;

    info->cache = g_new0(BlockdevCacheInfo, 1);
    // The write cache setting belongs to a backend, so a node queried on its own, with blk null,
    // is reported as writeback. The other two flags come from the node's own open flags.
    info->cache->writeback = blk ? blk_enable_write_cache(blk) : true;
    info->cache->direct = (bs->open_flags & BDRV_OPEN_NO_CACHE) != 0;
    info->cache->no_flush = (bs->open_flags & BDRV_OPEN_NO_FLUSH) != 0;

    info->node_name = g_strdup(bs->node_name);

    // tail points at the link to fill next, first the list head and then the next field of the
    // newest element. This appends in order without a special case for the first element, and the
    // lists built further down use the same scheme.
    BlockdevChildList **tail = &info->children;
    BdrvChild *child;
    ZLIST_FOREACH(child, &bs->children, next)
    {
        BlockdevChild *c = g_new0(BlockdevChild, 1);
        c->child = g_strdup(child->name);
        c->node_name = g_strdup(child->bs->node_name);
        BlockdevChildList *el = g_new0(BlockdevChildList, 1);
        el->value = c;
        *tail = el;
        tail = &el->next;
    }

    // Only a copy-on-write child counts as a backing file here. The child of a filter is left out,
    // although the image chain walked by bdrv_query_image_info does include it.
    BlockDriverState *backing = bdrv_cow_bs(bs);
    if (backing) {
        info->backing_file = g_strdup(backing->filename);
    }
    if (bdrv_has_named_bitmaps(bs)) {
        info->dirty_bitmaps = bdrv_query_dirty_bitmaps(bs);
        info->has_dirty_bitmaps = true;
    }
    info->detect_zeroes = bs->detect_zeroes;

    // Limits are reported only for a backend that has joined a throttle group. Otherwise the
    // numeric fields stay zero and group stays null.
    if (blk && blk_get_public(blk)->throttle_group_member.throttle_state) {
        ThrottleGroupMember *tgm = &blk_get_public(blk)->throttle_group_member;
        ThrottleConfig cfg;
        throttle_group_get_config(tgm, &cfg);
        // b points into the local cfg, so the values have to be copied out before this block ends.
        LeakyBucket *b = cfg.buckets;
        info->bps = (int64_t)b[THROTTLE_BPS_TOTAL].avg;
        info->bps_rd = (int64_t)b[THROTTLE_BPS_READ].avg;
        info->bps_wr = (int64_t)b[THROTTLE_BPS_WRITE].avg;
        info->iops = (int64_t)b[THROTTLE_OPS_TOTAL].avg;
        info->iops_rd = (int64_t)b[THROTTLE_OPS_READ].avg;
        info->iops_wr = (int64_t)b[THROTTLE_OPS_WRITE].avg;
        // A burst length only stands beside its maximum.
#define BURST(bucket, field)                                                                     \
    if (b[bucket].max) {                                                                         \
        info->has_##field##_max = true;                                                          \
        info->field##_max = (int64_t)b[bucket].max;                                              \
        info->has_##field##_max_length = true;                                                   \
        info->field##_max_length = (int64_t)b[bucket].burst_length;                              \
    }
        // A bucket whose max is zero sets neither flag. With max 2000 and burst_length 5, bps_max
        // becomes 2000 and bps_max_length becomes 5; with max 0 both are absent, whatever
        // burst_length holds.
        BURST(THROTTLE_BPS_TOTAL, bps)
        BURST(THROTTLE_BPS_READ, bps_rd)
        BURST(THROTTLE_BPS_WRITE, bps_wr)
        BURST(THROTTLE_OPS_TOTAL, iops)
        BURST(THROTTLE_OPS_READ, iops_rd)
        BURST(THROTTLE_OPS_WRITE, iops_wr)
#undef BURST
        info->has_iops_size = cfg.op_size != 0;
        info->iops_size = (int64_t)cfg.op_size;
        info->group = g_strdup(throttle_group_get_name(tgm));
    }
    info->write_threshold = (int64_t)bdrv_write_threshold_get(bs);

    // A local error is used because errp may be null, and the test below needs to know whether the
    // call failed.
    Error *local_err = nullptr;
    // Having a backend also decides whether implicit filters are skipped in the chain: query-block
    // hides them, while the listing of named nodes, which passes no backend, shows them.
    bdrv_query_image_info(bs, &info->image, flat, blk != nullptr, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        // This frees the whole half-built record with its children, bitmaps and strings, so
        // nothing partial reaches the caller.
        zapi_free_BlockDeviceInfo(info);
        return nullptr;
    }
    // The depth counts links, not images: a chain of three images gives 2. With flat set the chain
    // was never followed, so the depth is 0. Explicit filters in the chain are counted too.
    for (ImageInfo *image = info->image; image->backing_image; image = image->backing_image) {
        info->backing_file_depth++;
    }
    return info;
}

static BlockLimitsInfo *block_limits_info(const BlockLimits *bl)
{
    // The request alignment, the iovec count and the two memory alignments are always filled in.
    // The remaining limits are optional.
    BlockLimitsInfo *li = g_new0(BlockLimitsInfo, 1);
    li->request_alignment = bl->request_alignment;
// A limit of zero means none was set, so the field is left absent instead of being shown as a
// limit of 0. The macro relies on the record field and its has_ flag sharing one name.
#define OPTIONAL_LIMIT(field, value)                                                             \
    if (value) {                                                                                 \
        li->has_##field = true;                                                                  \
        li->field = value;                                                                       \
    }
    OPTIONAL_LIMIT(max_discard, (uint64_t)bl->max_pdiscard)
    OPTIONAL_LIMIT(discard_alignment, bl->pdiscard_alignment)
    OPTIONAL_LIMIT(max_write_zeroes, (uint64_t)bl->max_pwrite_zeroes)
    OPTIONAL_LIMIT(write_zeroes_alignment, bl->pwrite_zeroes_alignment)
    OPTIONAL_LIMIT(opt_transfer, bl->opt_transfer)
    OPTIONAL_LIMIT(max_transfer, bl->max_transfer)
    OPTIONAL_LIMIT(max_hw_transfer, (uint32_t)bl->max_hw_transfer)
    OPTIONAL_LIMIT(max_hw_iov, bl->max_hw_iov)
#undef OPTIONAL_LIMIT
    li->max_iov = bl->max_iov;
    li->min_mem_alignment = bl->min_mem_alignment;
    li->opt_mem_alignment = bl->opt_mem_alignment;
    return li;
}

static void bdrv_do_query_node_info(BlockDriverState *bs, BlockNodeInfo *info, bool limits,
                                    Error **errp)
{
    // Fills a record that the caller allocated zeroed. On failure it returns with some fields
    // already set and frees none of them, so a caller must check the error and free the whole
    // record. The length comes first, as a node whose size can't be read fails before anything is
    // allocated.
    int64_t size = bdrv_getlength(bs);
    if (size < 0) {
        error_setg_errno(errp, (int)-size, "Can't get image size '%s'", bs->exact_filename);
        return;
    }
    bdrv_refresh_filename(bs);
    info->filename = g_strdup(bs->filename);
    info->format = g_strdup(bdrv_get_format_name(bs));
    info->virtual_size = size;
    // A negative result means the allocated size is unknown. It is still stored, so readers have
    // to check has_actual_size first; bdrv_node_info_dump prints "unavailable" in that case.
    info->actual_size = bdrv_get_allocated_file_size(bs);
    info->has_actual_size = info->actual_size >= 0;
    if (bs->encrypted) {
        info->encrypted = true;
        info->has_encrypted = true;
    }
    BlockDriverInfo bdi;
    // A driver that can't give this information is no error: the cluster size and dirty flag just
    // stay absent. bdi is not initialised, so it may be read only after success.
    if (bdrv_get_info(bs, &bdi) >= 0) {
        if (bdi.cluster_size != 0) {
            info->cluster_size = bdi.cluster_size;
            info->has_cluster_size = true;
        }
        info->dirty_flag = bdi.is_dirty;
        info->has_dirty_flag = true;
    }
    if (limits) {
        info->limits = block_limits_info(&bs->bl);
    }
    // Two outcomes must be told apart here: a null result without an error means the format has no
    // details to give, while a set error fails the node.
    Error *err = nullptr;
    info->format_specific = bdrv_get_specific_info(bs, &err);
    if (err) {
        error_propagate(errp, err);
        return;
    }
    // This is the name recorded in the image, not the node actually attached, so it can be present
    // even when no backing node is open.
    const char *backing_filename = bs->backing_file;
    if (backing_filename[0] != '\0') {
        info->backing_filename = g_strdup(backing_filename);
        // The error is dropped on purpose by passing null. If the full path can't be worked out,
        // the field stays null and the text dump says so, but the query goes on.
        char *full = bdrv_get_full_backing_filename(bs, nullptr);
        if (full) {
            // Ownership of the string passes to the record, so it is not freed here.
            info->full_backing_filename = full;
        }
        if (bs->backing_format[0]) {
            info->backing_filename_format = g_strdup(bs->backing_format);
        }
    }

    SnapshotInfoList *snapshots = nullptr;
    int ret = bdrv_query_snapshot_info_list(bs, &snapshots, &err);
    switch (ret) {
    case 0:
        // An image that supports snapshots but has none gives success with a null list.
        // has_snapshots then stays false, and the text dump leaves out the snapshot heading.
        if (snapshots) {
            info->snapshots = snapshots;
            info->has_snapshots = true;
        }
        break;
    // No medium or no internal snapshots: nothing to list.
    case -ENOMEDIUM:
    case -ENOTSUP:
        // bdrv_query_snapshot_info_list sets an error for these codes as well, so it has to be
        // freed here or it would leak.
        error_free(err);
        break;
    default:
        error_propagate(errp, err);
        return;
    }
}

void bdrv_query_image_info(BlockDriverState *bs, ImageInfo **p_info, bool flat,
                           bool skip_implicit_filters, Error **errp)
{
    // The result slot must be null on entry. It is written only on success, so after an error the
    // caller still holds null and has nothing to free.
    assert(!*p_info);
    ImageInfo *info = g_new0(ImageInfo, 1);
    Error *err = nullptr;
    // The cast relies on ImageInfo beginning with the same members as BlockNodeInfo. That layout
    // lets this function and bdrv_query_block_graph_info share one filler.
    bdrv_do_query_node_info(bs, (BlockNodeInfo *)info, true, &err);
    if (err) {
        error_propagate(errp, err);
        zapi_free_ImageInfo(info);
        return;
    }
    // With flat set only this one image is described. Otherwise the function calls itself down the
    // chain, one level for each image, until there is no filtered or copy-on-write child.
    if (!flat) {
        BlockDriverState *backing = bdrv_filter_or_cow_bs(bs);
        if (backing && skip_implicit_filters) {
            backing = bdrv_skip_implicit_filters(backing);
        }
        if (backing) {
            // The nested record goes directly into info->backing_image, which is still null from
            // the zeroed allocation. If a deeper image fails, the error travels up and each level
            // frees its own record.
            bdrv_query_image_info(backing, &info->backing_image, false, skip_implicit_filters,
                                  &err);
            if (err) {
                error_propagate(errp, err);
                zapi_free_ImageInfo(info);
                return;
            }
        }
    }
    *p_info = info;
}

void bdrv_query_block_graph_info(BlockDriverState *bs, BlockGraphInfo **p_info, Error **errp)
{
    // Unlike bdrv_query_image_info, this follows every child and not just the backing chain, and
    // it leaves out the block limits. A node reachable by two paths is described once for each
    // path.
    BlockGraphInfo *info = g_new0(BlockGraphInfo, 1);
    Error *err = nullptr;
    bdrv_do_query_node_info(bs, (BlockNodeInfo *)info, false, &err);
    if (err) {
        error_propagate(errp, err);
        zapi_free_BlockGraphInfo(info);
        return;
    }
    BlockChildInfoList **tail = &info->children;
    BdrvChild *c;
    ZLIST_FOREACH(c, &bs->children, next)
    {
        BlockChildInfo *ci = g_new0(BlockChildInfo, 1);
        ci->name = g_strdup(c->name);
        BlockChildInfoList *el = g_new0(BlockChildInfoList, 1);
        el->value = ci;
        *tail = el;
        // The element is linked before the recursive call, so if that call fails, freeing info
        // also frees this child and those before it.
        tail = &el->next;
        bdrv_query_block_graph_info(c->bs, &ci->info, &err);
        if (err) {
            error_propagate(errp, err);
            zapi_free_BlockGraphInfo(info);
            return;
        }
    }
    *p_info = info;
}

SnapshotInfo *bdrv_snapshot_info_new(const ZUVOSnapshotInfo *sn)
{
    // Makes a deep copy: both strings are duplicated, so the record outlives the table entry it
    // was built from.
    SnapshotInfo *s = g_new0(SnapshotInfo, 1);
    s->id = g_strdup(sn->id_str);
    s->name = g_strdup(sn->name);
    s->vm_state_size = (int64_t)sn->vm_state_size;
    s->date_sec = sn->date_sec;
    s->date_nsec = sn->date_nsec;
    // The single nanosecond count is split into seconds and a remainder: 5250000000 becomes 5 and
    // 250000000. bdrv_node_info_dump joins the two again before printing.
    s->vm_clock_sec = (int64_t)(sn->vm_clock_nsec / 1000000000);
    s->vm_clock_nsec = (int64_t)(sn->vm_clock_nsec % 1000000000);
    // UINT64_MAX marks a snapshot without an instruction count. Zero is a valid count and is
    // reported.
    if (sn->icount != UINT64_MAX) {
        s->has_icount = true;
        s->icount = (int64_t)sn->icount;
    }
    return s;
}

int bdrv_query_snapshot_info_list(BlockDriverState *bs, SnapshotInfoList **p_list, Error **errp)
{
    ZUVOSnapshotInfo *sn_tab = nullptr;
    // The count doubles as the error code. A count of zero falls through to the end and gives a
    // null list with return value 0.
    int count = bdrv_snapshot_list(bs, &sn_tab);
    if (count < 0) {
        const char *dev = bdrv_get_device_name(bs);
        switch (count) {
        case -ENOMEDIUM:
            error_setg(errp, "Device '%s' is not inserted", dev);
            break;
        case -ENOTSUP:
            error_setg(errp, "Device '%s' does not support internal snapshots", dev);
            break;
        default:
            error_setg_errno(errp, -count, "Can't list snapshots of device '%s'", dev);
            break;
        }
        // The caller gets both the error object and the code, which lets bdrv_do_query_node_info
        // treat a missing medium or missing snapshot support as harmless. p_list is left untouched
        // on this path.
        return count;
    }
    SnapshotInfoList *head = nullptr, **tail = &head;
    for (int i = 0; i < count; i++) {
        SnapshotInfoList *el = g_new0(SnapshotInfoList, 1);
        el->value = bdrv_snapshot_info_new(&sn_tab[i]);
        *tail = el;
        tail = &el->next;
    }
    // The records hold their own copies of the strings, so the table can go.
    g_free(sn_tab);
    *p_list = head;
    return 0;
}

BlockDeviceInfoList *bdrv_named_nodes_list(bool flat, Error **errp)
{
    // The node list is walked without taking the graph lock here, so the caller has to be holding
    // it already.
    assert(zuvo_in_main_thread());
    BlockDeviceInfoList *list = nullptr;
    for (BlockDriverState *bs = bdrv_next_node(nullptr); bs; bs = bdrv_next_node(bs)) {
        BlockDeviceInfo *info = bdrv_block_device_info(nullptr, bs, flat, errp);
        if (!info) {
            // The nodes gathered so far are dropped, and the error is already in errp.
            zapi_free_BlockDeviceInfoList(list);
            return nullptr;
        }
        BlockDeviceInfoList *el = g_new0(BlockDeviceInfoList, 1);
        el->value = info;
        // Each record is put in front, so the answer runs in reverse: nodes visited as A, B, C
        // come back as C, B, A.
        el->next = list;
        list = el;
    }
    return list;
}

// ---- query-block ----

static void bdrv_query_info(BlockBackend *blk, BlockInfo **p_info, bool flat, Error **errp)
{
    BlockInfo *info = g_new0(BlockInfo, 1);
    // This is null for an empty drive. The record is still built, just without the inserted part.
    BlockDriverState *bs = blk_bs(blk);
    info->device = g_strdup(blk_name(blk));
    info->type = g_strdup("unknown");
    info->locked = blk_dev_is_medium_locked(blk);
    info->removable = blk_dev_has_removable_media(blk);

    char *zdev = blk_get_attached_dev_id(blk);
    // The string is either handed to the record or freed. An empty id is treated like none, so
    // zdev is absent and not an empty string.
    if (zdev && *zdev) {
        info->zdev = zdev;
    } else {
        g_free(zdev);
    }
    if (blk_dev_has_tray(blk)) {
        info->has_tray_open = true;
        info->tray_open = blk_dev_is_tray_open(blk);
    }
    if (blk_iostatus_is_enabled(blk)) {
        info->has_io_status = true;
        info->io_status = blk_iostatus(blk);
    }
    // The user is shown the first node that isn't an implicit filter. bdrv_query_bds_stats does
    // the same at backend level, so both queries name the same node for a drive.
    bs = bs ? bdrv_skip_implicit_filters(bs) : nullptr;
    if (bs && bs->drv) {
        Error *err = nullptr;
        info->inserted = bdrv_block_device_info(blk, bs, flat, &err);
        if (err) {
            error_propagate(errp, err);
            // p_info is written only at the very end, so the caller's pointer is still null after
            // this.
            zapi_free_BlockInfo(info);
            return;
        }
    }
    *p_info = info;
}

BlockInfoList *zmp_query_block(bool has_flat, bool flat, Error **errp)
{
    // The value of flat means something only when has_flat is set; an omitted argument gives the
    // full backing chain.
    bool return_flat = has_flat && flat;
    BlockInfoList *head = nullptr, **tail = &head;
    // The lock is held across the whole walk so that the nodes and their links stay put while
    // records are built from them. Each way out below has to release it.
    bdrv_graph_rdlock_main_loop();
    for (BlockBackend *blk = blk_all_next(nullptr); blk; blk = blk_all_next(blk)) {
        // A job's or a command's private backend is nobody's business.
        if (!*blk_name(blk) && !blk_get_attached_dev(blk)) {
            continue;
        }
        BlockInfo *info = nullptr;
        Error *err = nullptr;
        bdrv_query_info(blk, &info, return_flat, &err);
        if (err) {
            error_propagate(errp, err);
            // The record that failed was already freed by bdrv_query_info and never linked, so
            // only the finished ones are left to free.
            zapi_free_BlockInfoList(head);
            bdrv_graph_rdunlock_main_loop();
            return nullptr;
        }
        BlockInfoList *el = g_new0(BlockInfoList, 1);
        el->value = info;
        *tail = el;
        tail = &el->next;
    }
    bdrv_graph_rdunlock_main_loop();
    return head;
}

// ---- query-blockstats ----

static BlockLatencyHistogramInfo *histogram_info(const BlockLatencyHistogram *hist)
{
    // Without bins no histogram is set up, and null leaves the field out of the answer.
    if (hist->nbins <= 0) {
        return nullptr;
    }
    BlockLatencyHistogramInfo *info = g_new0(BlockLatencyHistogramInfo, 1);
    uint64List **bt = &info->boundaries;
    // Boundaries separate neighbouring bins, so there is one fewer of them: 4 bins have 3
    // boundaries. A single bin gives an empty boundary list.
    for (int i = 0; i < hist->nbins - 1; i++) {
        uint64List *el = g_new0(uint64List, 1);
        el->value = hist->boundaries[i];
        *bt = el;
        bt = &el->next;
    }
    uint64List **bins = &info->bins;
    for (int i = 0; i < hist->nbins; i++) {
        uint64List *el = g_new0(uint64List, 1);
        el->value = hist->bins[i];
        *bins = el;
        bins = &el->next;
    }
    return info;
}

static void bdrv_query_blk_stats(BlockDeviceStats *ds, BlockBackend *blk)
{
    BlockAcctStats *stats = blk_get_stats(blk);
    // Held until the histograms have been copied, so that the counters, intervals and histograms
    // in one answer belong together.
    zuvo_mutex_lock(&stats->lock);
    ds->rd_bytes = (int64_t)stats->nr_bytes[BLOCK_ACCT_READ];
    ds->wr_bytes = (int64_t)stats->nr_bytes[BLOCK_ACCT_WRITE];
    ds->zone_append_bytes = (int64_t)stats->nr_bytes[BLOCK_ACCT_ZONE_APPEND];
    ds->unmap_bytes = (int64_t)stats->nr_bytes[BLOCK_ACCT_UNMAP];
    ds->rd_operations = (int64_t)stats->nr_ops[BLOCK_ACCT_READ];
    ds->wr_operations = (int64_t)stats->nr_ops[BLOCK_ACCT_WRITE];
    ds->zone_append_operations = (int64_t)stats->nr_ops[BLOCK_ACCT_ZONE_APPEND];
    ds->flush_operations = (int64_t)stats->nr_ops[BLOCK_ACCT_FLUSH];
    ds->unmap_operations = (int64_t)stats->nr_ops[BLOCK_ACCT_UNMAP];
    ds->failed_rd_operations = (int64_t)stats->failed_ops[BLOCK_ACCT_READ];
    ds->failed_wr_operations = (int64_t)stats->failed_ops[BLOCK_ACCT_WRITE];
    ds->failed_zone_append_operations = (int64_t)stats->failed_ops[BLOCK_ACCT_ZONE_APPEND];
    ds->failed_flush_operations = (int64_t)stats->failed_ops[BLOCK_ACCT_FLUSH];
    ds->failed_unmap_operations = (int64_t)stats->failed_ops[BLOCK_ACCT_UNMAP];
    ds->invalid_rd_operations = (int64_t)stats->invalid_ops[BLOCK_ACCT_READ];
    ds->invalid_wr_operations = (int64_t)stats->invalid_ops[BLOCK_ACCT_WRITE];
    ds->invalid_zone_append_operations = (int64_t)stats->invalid_ops[BLOCK_ACCT_ZONE_APPEND];
    ds->invalid_flush_operations = (int64_t)stats->invalid_ops[BLOCK_ACCT_FLUSH];
    ds->invalid_unmap_operations = (int64_t)stats->invalid_ops[BLOCK_ACCT_UNMAP];
    ds->rd_merged = (int64_t)stats->merged[BLOCK_ACCT_READ];
    ds->wr_merged = (int64_t)stats->merged[BLOCK_ACCT_WRITE];
    ds->zone_append_merged = (int64_t)stats->merged[BLOCK_ACCT_ZONE_APPEND];
    ds->unmap_merged = (int64_t)stats->merged[BLOCK_ACCT_UNMAP];
    ds->rd_total_time_ns = (int64_t)stats->total_time_ns[BLOCK_ACCT_READ];
    ds->wr_total_time_ns = (int64_t)stats->total_time_ns[BLOCK_ACCT_WRITE];
    ds->zone_append_total_time_ns = (int64_t)stats->total_time_ns[BLOCK_ACCT_ZONE_APPEND];
    ds->flush_total_time_ns = (int64_t)stats->total_time_ns[BLOCK_ACCT_FLUSH];
    ds->unmap_total_time_ns = (int64_t)stats->total_time_ns[BLOCK_ACCT_UNMAP];
    // Zero means no access has been recorded yet. There is no starting point for an idle time
    // then, so the field is left out.
    ds->has_idle_time_ns = stats->last_access_time_ns > 0;
    if (ds->has_idle_time_ns) {
        ds->idle_time_ns = block_acct_idle_time_ns(stats);
    }
    ds->account_invalid = stats->account_invalid;
    ds->account_failed = stats->account_failed;

    // The accounting keeps its intervals newest first, and so does the
    // answer: the interval added last comes first.
    BlockDeviceTimedStatsList **ts_tail = &ds->timed_stats;
    for (BlockAcctTimedStats *ts = block_acct_interval_next(stats, nullptr); ts;
         ts = block_acct_interval_next(stats, ts)) {
        BlockDeviceTimedStats *dev_stats = g_new0(BlockDeviceTimedStats, 1);
        TimedAverage *rd = &ts->latency[BLOCK_ACCT_READ];
        TimedAverage *wr = &ts->latency[BLOCK_ACCT_WRITE];
        TimedAverage *za = &ts->latency[BLOCK_ACCT_ZONE_APPEND];
        TimedAverage *fl = &ts->latency[BLOCK_ACCT_FLUSH];
        dev_stats->interval_length = ts->interval_length;
        dev_stats->min_rd_latency_ns = (int64_t)timed_average_min(rd);
        dev_stats->max_rd_latency_ns = (int64_t)timed_average_max(rd);
        dev_stats->avg_rd_latency_ns = (int64_t)timed_average_avg(rd);
        dev_stats->min_wr_latency_ns = (int64_t)timed_average_min(wr);
        dev_stats->max_wr_latency_ns = (int64_t)timed_average_max(wr);
        dev_stats->avg_wr_latency_ns = (int64_t)timed_average_avg(wr);
        dev_stats->min_zone_append_latency_ns = (int64_t)timed_average_min(za);
        dev_stats->max_zone_append_latency_ns = (int64_t)timed_average_max(za);
        dev_stats->avg_zone_append_latency_ns = (int64_t)timed_average_avg(za);
        dev_stats->min_flush_latency_ns = (int64_t)timed_average_min(fl);
        dev_stats->max_flush_latency_ns = (int64_t)timed_average_max(fl);
        dev_stats->avg_flush_latency_ns = (int64_t)timed_average_avg(fl);
        dev_stats->avg_rd_queue_depth = block_acct_queue_depth(ts, BLOCK_ACCT_READ);
        dev_stats->avg_wr_queue_depth = block_acct_queue_depth(ts, BLOCK_ACCT_WRITE);
        dev_stats->avg_zone_append_queue_depth =
            block_acct_queue_depth(ts, BLOCK_ACCT_ZONE_APPEND);
        BlockDeviceTimedStatsList *el = g_new0(BlockDeviceTimedStatsList, 1);
        el->value = dev_stats;
        *ts_tail = el;
        ts_tail = &el->next;
    }
    ds->rd_latency_histogram = histogram_info(&stats->latency_histogram[BLOCK_ACCT_READ]);
    ds->wr_latency_histogram = histogram_info(&stats->latency_histogram[BLOCK_ACCT_WRITE]);
    ds->zone_append_latency_histogram =
        histogram_info(&stats->latency_histogram[BLOCK_ACCT_ZONE_APPEND]);
    ds->flush_latency_histogram = histogram_info(&stats->latency_histogram[BLOCK_ACCT_FLUSH]);
    zuvo_mutex_unlock(&stats->lock);
}

static BlockStats *bdrv_query_bds_stats(BlockDriverState *bs, bool blk_level)
{
    BlockStats *s = g_new0(BlockStats, 1);
    // The inner record is always allocated, even for an empty drive, because zmp_query_blockstats
    // passes it to bdrv_query_blk_stats without a check. For a null node the result is this zeroed
    // pair.
    s->stats = g_new0(BlockDeviceStats, 1);
    if (!bs) {
        return s;
    }
    // At backend level, what the user sees is the node below implicit
    // filters.
    if (blk_level) {
        bs = bdrv_skip_implicit_filters(bs);
    }
    if (bs->node_name[0]) {
        s->node_name = g_strdup(bs->node_name);
    }
    // The atomic read gives a whole value even if a write moves the offset on at the same moment.
    s->stats->wr_highest_offset = (int64_t)zatomic_read(&bs->wr_highest_offset);
    s->driver_specific = bdrv_get_specific_stats(bs);

    // The parent field describes the node below this one that holds its data. The primary child is
    // preferred, but only if its role says it carries data or is filtered.
    BdrvChild *parent_child = bdrv_primary_child(bs);
    if (!parent_child || !(parent_child->role & (BDRV_CHILD_DATA | BDRV_CHILD_FILTERED))) {
        // The only child holding data, if there is exactly one.
        parent_child = nullptr;
        BdrvChild *c;
        ZLIST_FOREACH(c, &bs->children, next)
        {
            if (c->role & (BDRV_CHILD_DATA | BDRV_CHILD_FILTERED)) {
                // A second match makes the choice ambiguous, so none is reported. With roles data,
                // metadata, data the first child is picked, the second passed over, and the third
                // resets the choice to null and ends the loop.
                if (parent_child) {
                    parent_child = nullptr;
                    break;
                }
                parent_child = c;
            }
        }
    }
    if (parent_child) {
        // Passing false means that implicit filters are not skipped from here down and that no
        // backing entries are added below.
        s->parent = bdrv_query_bds_stats(parent_child->bs, false);
    }
    BlockDriverState *filter_or_cow = bdrv_filter_or_cow_bs(bs);
    // Only the backend view follows the backing chain. In the node view each node has its own
    // top-level entry, so nesting would repeat them.
    if (blk_level && filter_or_cow) {
        s->backing = bdrv_query_bds_stats(filter_or_cow, blk_level);
    }
    return s;
}

BlockStatsList *zmp_query_blockstats(bool has_query_nodes, bool query_nodes, Error **)
{
    BlockStatsList *head = nullptr, **tail = &head;
    bdrv_graph_rdlock_main_loop();
    // Node mode lists the nodes themselves, including those no backend uses. Those entries carry
    // no device name and their request counters stay zero, as the counters are kept by the
    // backend.
    if (has_query_nodes && query_nodes) {
        for (BlockDriverState *bs = bdrv_next_node(nullptr); bs; bs = bdrv_next_node(bs)) {
            BlockStatsList *el = g_new0(BlockStatsList, 1);
            el->value = bdrv_query_bds_stats(bs, false);
            *tail = el;
            tail = &el->next;
        }
    } else {
        for (BlockBackend *blk = blk_all_next(nullptr); blk; blk = blk_all_next(blk)) {
            // This is the same test as in zmp_query_block; the two have to stay alike for both
            // commands to list the same set of backends.
            if (!*blk_name(blk) && !blk_get_attached_dev(blk)) {
                continue;
            }
            // The node may be null for an empty drive, which still gets an entry, since its
            // backend has counters of its own.
            BlockStats *s = bdrv_query_bds_stats(blk_bs(blk), true);
            s->device = g_strdup(blk_name(blk));
            char *zdev = blk_get_attached_dev_id(blk);
            if (zdev && *zdev) {
                s->zdev = zdev;
            } else {
                g_free(zdev);
            }
            bdrv_query_blk_stats(s->stats, blk);
            BlockStatsList *el = g_new0(BlockStatsList, 1);
            el->value = s;
            *tail = el;
            tail = &el->next;
        }
    }
    bdrv_graph_rdunlock_main_loop();
    return head;
}

// ---- Text dumps ----

char *block_dump_printable(const char *s)
{
    GString *out = g_string_new(nullptr);
    // The bytes must be read as unsigned. With a signed char, values from 0x80 up would be
    // negative and the tests below would go wrong.
    for (const unsigned char *p = (const unsigned char *)s; *p; p++) {
        // Tab and newline are replaced too, so a name can't break out of its line or column. The
        // caller frees the returned string with g_free.
        if (*p < 0x20 || *p == 0x7f) {
            g_string_append_c(out, '?');
        } else if (*p == 0xc2 && p[1] >= 0x80 && p[1] <= 0x9f) {
            // A C1 control in UTF-8.
            g_string_append_c(out, '?');
            // The second byte is skipped so that the pair gives one mark: c2 85 becomes a single
            // "?", while c2 a9, a printable character, is copied unchanged. Looking at p[1] never
            // runs past the string, as at worst it is the terminating zero.
            p++;
        } else {
            g_string_append_c(out, (char)*p);
        }
    }
    return g_string_free(out, false);
}

void bdrv_snapshot_dump(ZUVOSnapshotInfo *sn)
{
    // Null asks for the heading. It uses the same column widths as the rows, so the two formats
    // must be changed together. Neither form ends the line; the caller adds the newline.
    if (!sn) {
        zuvo_printf("%-7s %-16s %8s %19s %15s %10s", "ID", "TAG", "VM_SIZE", "DATE", "VM_CLOCK",
                    "ICOUNT");
        return;
    }
    char date_buf[128], clock_buf[128], icount_buf[128] = {0};
    time_t ti = sn->date_sec;
    struct tm tm;
    // The date is shown in the host's local time zone, so the same snapshot can print differently
    // on another host.
    localtime_r(&ti, &tm);
    strftime(date_buf, sizeof(date_buf), "%Y-%m-%d %H:%M:%S", &tm);
    // Hours are not wrapped into days. A clock of 3723004000000 ns gives 3723 seconds and prints
    // as 0001:02:03.004; digits below a millisecond are cut off, not rounded.
    uint64_t secs = sn->vm_clock_nsec / 1000000000;
    snprintf(clock_buf, sizeof(clock_buf), "%04d:%02d:%02d.%03d", (int)(secs / 3600),
             (int)((secs / 60) % 60), (int)(secs % 60),
             (int)((sn->vm_clock_nsec / 1000000) % 1000));
    char *sizing = size_to_str(sn->vm_state_size);
    if (sn->icount != UINT64_MAX) {
        snprintf(icount_buf, sizeof(icount_buf), "%lld", (long long)sn->icount);
    } else {
        snprintf(icount_buf, sizeof(icount_buf), "--");
    }
    // Cleaned copies are printed, since both strings come from the image. The widths only pad, so
    // a longer name pushes the later columns to the right.
    char *id = block_dump_printable(sn->id_str);
    char *name = block_dump_printable(sn->name);
    zuvo_printf("%-7s %-16s %8s %19s %15s %10s", id, name, sizing, date_buf, clock_buf,
                icount_buf);
    g_free(id);
    g_free(name);
    g_free(sizing);
}

// Declared ahead because the dumpers call each other: dump_zobject hands lists and dicts to these
// two, and they call it again for each element.
static void dump_zlist(int indentation, ZList *list);
static void dump_zdict(int indentation, ZDict *dict);

void dump_zobject(int indentation, ZObject *obj)
{
    // Scalars are printed without indentation or newline, as the caller has already written the
    // label and ends the line itself. Lists and dicts write whole lines at the given indentation.
    switch (zobject_type(obj)) {
    case ZTYPE_ZNUM: {
        char *value = znum_to_string(zobject_to(ZNum, obj));
        zuvo_printf("%s", value);
        g_free(value);
        break;
    }
    case ZTYPE_ZSTRING: {
        char *value = block_dump_printable(zstring_get_str(zobject_to(ZString, obj)));
        zuvo_printf("%s", value);
        g_free(value);
        break;
    }
    case ZTYPE_ZDICT:
        dump_zdict(indentation, zobject_to(ZDict, obj));
        break;
    case ZTYPE_ZLIST:
        dump_zlist(indentation, zobject_to(ZList, obj));
        break;
    case ZTYPE_ZBOOL:
        zuvo_printf("%s", zbool_get_bool(zobject_to(ZBool, obj)) ? "true" : "false");
        break;
    default:
        // Any other type, a null object included, ends the process, so callers may pass only trees
        // made of the types above.
        abort();
    }
}

static bool is_composite(ZObject *obj)
{
    return zobject_type(obj) == ZTYPE_ZDICT || zobject_type(obj) == ZTYPE_ZLIST;
}

static void dump_zlist(int indentation, ZList *list)
{
    int i = 0;
    for (const ZListEntry *entry = zlist_first(list); entry; entry = zlist_next(entry), i++) {
        ZObject *value = zlist_entry_obj(entry);
        bool composite = is_composite(value);
        // Each level is four spaces wide. A scalar follows its index on the same line, as in "[0]:
        // 5", while a nested list or dict starts on a new line one level deeper.
        zuvo_printf("%*s[%i]:%c", indentation * 4, "", i, composite ? '\n' : ' ');
        dump_zobject(indentation + 1, value);
        // A nested value has already ended its last line; another newline here would leave a blank
        // one.
        if (!composite) {
            zuvo_printf("\n");
        }
    }
}

static void dump_zdict(int indentation, ZDict *dict)
{
    for (const ZDictEntry *entry = zdict_first(dict); entry; entry = zdict_next(dict, entry)) {
        ZObject *value = zdict_entry_value(entry);
        bool composite = is_composite(value);
        char *key = block_dump_printable(zdict_entry_key(entry));
        // The key is a private copy, so it can be edited in place. Dashes become spaces for
        // reading: "data-file" prints as "data file".
        for (char *p = key; *p; p++) {
            if (*p == '-') {
                *p = ' ';
            }
        }
        zuvo_printf("%*s%s:%c", indentation * 4, "", key, composite ? '\n' : ' ');
        g_free(key);
        dump_zobject(indentation + 1, value);
        if (!composite) {
            zuvo_printf("\n");
        }
    }
}

bool zobject_is_empty_dump(const ZObject *obj)
{
    // Only the outermost level is checked: a dict whose one member is an empty list is not empty.
    // A scalar never counts as empty, even an empty string.
    switch (zobject_type(obj)) {
    case ZTYPE_ZDICT:
        return zdict_size(zobject_to(ZDict, obj)) == 0;
    case ZTYPE_ZLIST:
        return zlist_empty(zobject_to(ZList, obj));
    default:
        return false;
    }
}

void bdrv_image_info_specific_dump(ImageInfoSpecific *info_spec, const char *prefix,
                                   int indentation)
{
    ZObject *obj = nullptr;
    // The record is turned into a generic object tree, so one dumper serves all formats without
    // knowing their fields.
    Visitor *v = zobject_output_visitor_new(&obj);
    visit_type_ImageInfoSpecific(v, nullptr, &info_spec, &error_abort);
    // obj is not valid until this call has handed over the finished tree.
    visit_complete(v, &obj);
    // The details sit under "data", beside the member that names the format. The pointer is
    // borrowed from obj, so obj may be released only after the dump.
    ZObject *data = zdict_get(zobject_to(ZDict, obj), "data");
    // The heading is held back until it is known that something will follow it, so a format
    // without details prints nothing at all.
    if (data && !zobject_is_empty_dump(data)) {
        if (prefix) {
            zuvo_printf("%*s%s", indentation * 4, "", prefix);
        }
        dump_zobject(indentation + 1, data);
    }
    zobject_unref(obj);
    visit_free(v);
}

void bdrv_node_info_dump(BlockNodeInfo *info, int indentation, bool protocol)
{
    char *size_buf = size_to_str((uint64_t)info->virtual_size);
    char *dsize_buf =
        info->has_actual_size ? size_to_str((uint64_t)info->actual_size) : g_strdup("unavailable");
    // Padding an empty string to the wanted width yields the indentation as a string; at level 0
    // it is empty.
    char *ind = g_strdup_printf("%*s", indentation * 4, "");
    char *filename = block_dump_printable(info->filename);
    char *format = block_dump_printable(info->format);
    // The protocol wording is used only for a nested node. At level 0 the normal image wording is
    // printed even when protocol is set.
    if (indentation && protocol) {
        zuvo_printf("%s%s: %s\n%s%s: %s\n%s%s: %s (%lld bytes)\n%sdisk size: %s\n", ind,
                    "filename", filename, ind, "protocol type", format, ind, "file length",
                    size_buf, (long long)info->virtual_size, ind, dsize_buf);
    } else {
        zuvo_printf("%s%s: %s\n%s%s: %s\n%s%s: %s (%lld bytes)\n%sdisk size: %s\n", ind, "image",
                    filename, ind, "file format", format, ind, "virtual size", size_buf,
                    (long long)info->virtual_size, ind, dsize_buf);
    }
    g_free(filename);
    g_free(format);
    g_free(size_buf);
    g_free(dsize_buf);

    if (info->has_encrypted && info->encrypted) {
        zuvo_printf("%sencrypted: yes\n", ind);
    }
    if (info->has_cluster_size) {
        zuvo_printf("%scluster_size: %lld\n", ind, (long long)info->cluster_size);
    }
    if (info->has_dirty_flag && info->dirty_flag) {
        zuvo_printf("%scleanly shut down: no\n", ind);
    }
    if (info->backing_filename) {
        char *backing = block_dump_printable(info->backing_filename);
        zuvo_printf("%sbacking file: %s", ind, backing);
        // Three cases: no full path is known and this is said, the full path differs and is shown,
        // or both are equal and the name stands alone. The comparison uses the raw strings,
        // because the cleaned ones could look equal when they are not.
        if (!info->full_backing_filename) {
            zuvo_printf(" (cannot determine actual path)");
        } else if (strcmp(info->backing_filename, info->full_backing_filename) != 0) {
            char *full = block_dump_printable(info->full_backing_filename);
            zuvo_printf(" (actual path: %s)", full);
            g_free(full);
        }
        zuvo_printf("\n");
        g_free(backing);
        if (info->backing_filename_format) {
            char *fmt = block_dump_printable(info->backing_filename_format);
            zuvo_printf("%sbacking file format: %s\n", ind, fmt);
            g_free(fmt);
        }
    }
    // Limits are present in records from bdrv_query_image_info but not in those from
    // bdrv_query_block_graph_info, so the graph view skips this part.
    if (info->limits) {
        ZObject *obj = nullptr;
        Visitor *v = zobject_output_visitor_new(&obj);
        visit_type_BlockLimitsInfo(v, nullptr, &info->limits, &error_abort);
        visit_complete(v, &obj);
        if (!zobject_is_empty_dump(obj)) {
            zuvo_printf("%sBlock limits:\n", ind);
            dump_zobject(indentation + 1, obj);
        }
        zobject_unref(obj);
        visit_free(v);
    }
    if (info->has_snapshots) {
        zuvo_printf("%sSnapshot list:\n", ind);
        zuvo_printf("%s", ind);
        bdrv_snapshot_dump(nullptr);
        zuvo_printf("\n");
        for (SnapshotInfoList *el = info->snapshots; el; el = el->next) {
            SnapshotInfo *elem = el->value;
            // The record is turned back into the form bdrv_snapshot_dump takes. sn is not
            // initialised, so each field that function reads has to be set here.
            ZUVOSnapshotInfo sn;
            // The copy is cut to the size of the fixed array and is always terminated, so an
            // overlong id is shortened in the output.
            pstrcpy(sn.id_str, sizeof(sn.id_str), elem->id);
            pstrcpy(sn.name, sizeof(sn.name), elem->name);
            sn.vm_state_size = (uint64_t)elem->vm_state_size;
            sn.date_sec = (uint32_t)elem->date_sec;
            sn.date_nsec = (uint32_t)elem->date_nsec;
            // This undoes the split made in bdrv_snapshot_info_new: 5 and 250000000 give
            // 5250000000 again. The cast comes before the multiplication so that it is done in
            // unsigned 64-bit arithmetic.
            sn.vm_clock_nsec = (uint64_t)elem->vm_clock_sec * 1000000000ULL +
                               (uint64_t)elem->vm_clock_nsec;
            // An absent count goes back to the marker value, which the dump prints as "--".
            sn.icount = elem->has_icount ? (uint64_t)elem->icount : UINT64_MAX;
            zuvo_printf("%s", ind);
            bdrv_snapshot_dump(&sn);
            zuvo_printf("\n");
        }
    }
    if (info->format_specific) {
        bdrv_image_info_specific_dump(info->format_specific, "Format specific information:\n",
                                      indentation);
    }
    g_free(ind);
}
