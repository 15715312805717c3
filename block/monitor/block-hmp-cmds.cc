// The human monitor's block commands: thin wrappers around the management
// commands (eject, change, block_resize, zuvo-io), the drive commands
// drive_add and drive_del, and the "info" tables of drives, statistics,
// jobs and snapshots.
#include "util/osdep.h"

#include <string.h>

#include <string>
#include <vector>

#include "block/block-backend-global-state.h"
#include "block/block-backend-io.h"
#include "block/block-hmp-cmds.h"
#include "block/block.h"
#include "block/block-chain.h"
#include "block/block-commit-all.h"
#include "block/blockdev-nodes.h"
#include "block/blockdev.h"
#include "block/graph-lock.h"
#include "block/block-query.h"
#include "block/snapshot.h"
#include "block/zmp-medium.h"
#include "block/zuvo-io.h"
#include "hw/core/boards.h"
#include "monitor/hmp.h"
#include "monitor/monitor.h"
#include "system/zdev-monitor.h"
#include "util/cutils.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/option.h"
#include "zapi/util.h"
#include "zapi/zapi-commands-block-core.h"
#include "zobject/zdict.h"

void hmp_info_block_jobs(MonitorHMP *mon, const ZDict *)
{
    BlockJobInfoList *list = zmp_query_block_jobs(&error_abort);
    if (!list) {
        monitor_hmp_printf(mon, "No active jobs\n");
        return;
    }
    for (BlockJobInfoList *el = list; el; el = el->next) {
        BlockJobInfo *job = el->value;
        if (job->type == JOB_TYPE_STREAM) {
            monitor_hmp_printf(mon,
                               "Streaming device %s: Completed %lld of %lld bytes, speed limit "
                               "%lld bytes/s\n",
                               job->device, (long long)job->offset, (long long)job->len,
                               (long long)job->speed);
        } else {
            monitor_hmp_printf(mon,
                               "Type %s, device %s: Completed %lld of %lld bytes, speed limit "
                               "%lld bytes/s\n",
                               zapi_enum_lookup(&JobType_lookup, job->type), job->device,
                               (long long)job->offset, (long long)job->len, (long long)job->speed);
        }
    }
    zapi_free_BlockJobInfoList(list);
}

// ---- Media ----

void hmp_eject(MonitorHMP *mon, const ZDict *zdict)
{
    bool force = zdict_get_try_bool(zdict, "force", false);
    Error *err = nullptr;
    zmp_eject(zdict_get_str(zdict, "device"), nullptr, true, force, &err);
    hmp_handle_error(mon, err);
}

void hmp_change_medium(MonitorHMP *, const char *device, const char *target, const char *arg,
                       const char *read_only_mode, bool force, Error **errp)
{
    BlockdevChangeReadOnlyMode mode = BLOCKDEV_CHANGE_READ_ONLY_MODE_RETAIN;
    if (read_only_mode) {
        int v = zapi_enum_parse(&BlockdevChangeReadOnlyMode_lookup, read_only_mode, -1, nullptr);
        if (v < 0) {
            error_setg(errp, "invalid parameter value: %s", read_only_mode);
            return;
        }
        mode = (BlockdevChangeReadOnlyMode)v;
    }
    zmp_blockdev_change_medium(device, nullptr, target, arg, true, force, true, mode, errp);
}

// ---- Drives ----

// "drive_add -n": a node tree the monitor owns, as "blockdev-add" opens it.
static void hmp_drive_add_node(const char *optstr, Error **errp)
{
    ZuvoOpts *opts = zuvo_opts_parse_noisily(&zuvo_drive_opts, optstr, false);
    if (!opts) {
        return;
    }
    ZDict *zdict = zuvo_opts_to_zdict(opts, nullptr);
    zuvo_opts_del(opts);
    if (!zdict_get_try_str(zdict, "node-name")) {
        zobject_unref(zdict);
        error_setg(errp, "'node-name' needs to be specified");
        return;
    }
    BlockDriverState *bs = bds_tree_init(zdict, errp);
    if (bs) {
        bdrv_set_monitor_owned(bs);
    }
}

void hmp_drive_add(MonitorHMP *mon, const ZDict *zdict)
{
    const char *optstr = zdict_get_str(zdict, "opts");
    Error *err = nullptr;
    if (zdict_get_try_bool(zdict, "node", false)) {
        hmp_drive_add_node(optstr, &err);
        hmp_handle_error(mon, err);
        return;
    }
    ZuvoOpts *opts = zuvo_opts_parse_noisily(&zuvo_drive_opts, optstr, false);
    if (!opts) {
        return;
    }
    int default_type = current_machine ? MACHINE_GET_CLASS(current_machine)->block_default_type
                                       : IF_NONE;
    DriveInfo *dinfo = drive_new(opts, (BlockInterfaceType)default_type, &err);
    if (err) {
        zuvo_opts_del(opts);
        hmp_handle_error(mon, err);
        return;
    }
    if (!dinfo) {
        return; // "format=help" printed its list
    }
    if (dinfo->type == IF_NONE) {
        monitor_hmp_printf(mon, "OK\n");
        return;
    }
    // Only a drive no device uses can be added while the machine runs.
    error_setg(&err, "Can't hot-add drive to type %d", dinfo->type);
    hmp_handle_error(mon, err);
    BlockBackend *blk = blk_by_legacy_dinfo(dinfo);
    monitor_remove_blk(blk);
    blk_unref(blk);
}

void hmp_drive_del(MonitorHMP *mon, const ZDict *zdict)
{
    const char *id = zdict_get_str(zdict, "id");
    Error *err = nullptr;
    bdrv_graph_rdlock_main_loop();
    if (bdrv_find_node(id)) {
        bdrv_graph_rdunlock_main_loop();
        zmp_blockdev_del(id, &err);
        hmp_handle_error(mon, err);
        return;
    }
    BlockBackend *blk = blk_by_name(id);
    if (!blk) {
        error_setg(&err, "Device '%s' not found", id);
    } else if (!blk_legacy_dinfo(blk)) {
        error_setg(&err, "Deleting device added with blockdev-add is not supported");
    } else if (BlockDriverState *bs = blk_bs(blk)) {
        bdrv_op_is_blocked(bs, BLOCK_OP_TYPE_DRIVE_DEL, &err);
    }
    bdrv_graph_rdunlock_main_loop();
    if (hmp_handle_error(mon, err)) {
        return;
    }
    if (blk_bs(blk)) {
        blk_remove_bs(blk);
    }
    monitor_remove_blk(blk);
    if (blk_get_attached_dev(blk)) {
        // The device keeps the empty, nameless backend; its further I/O
        // fails with an error instead of stopping the guest.
        blk_set_on_error(blk, BLOCKDEV_ON_ERROR_REPORT, BLOCKDEV_ON_ERROR_REPORT);
    } else {
        blk_unref(blk);
    }
}

void coroutine_fn hmp_block_resize(MonitorHMP *mon, const ZDict *zdict)
{
    Error *err = nullptr;
    zmp_block_resize(zdict_get_str(zdict, "device"), nullptr, zdict_get_int(zdict, "size"),
                     &err);
    hmp_handle_error(mon, err);
}

// ---- The I/O test command ----

void zmp_x_zuvo_io(const char *device, const char *zdev, const char *command, Error **errp)
{
    if (!device && !zdev) {
        error_setg(errp, "Must specify either device or zdev");
        return;
    }
    if (device && zdev) {
        error_setg(errp, "Cannot specify both zdev and device");
        return;
    }
    BlockBackend *local_blk = nullptr;
    BlockBackend *blk;
    if (zdev) {
        blk = blk_by_zdev_id(zdev, errp);
        if (!blk) {
            return;
        }
    } else if (!(blk = blk_by_name(device))) {
        BlockDriverState *bs = bdrv_lookup_bs(nullptr, device, errp);
        if (!bs) {
            return;
        }
        // A node without a drive: a backend of its own for this one line,
        // taking no permission and sharing all.
        blk = local_blk = blk_new(bdrv_get_aio_context(bs), 0, BLK_PERM_ALL);
        if (blk_insert_bs(blk, bs, errp) < 0) {
            blk_unref(local_blk);
            return;
        }
    }
    zuvoio_command(blk, command, errp);
    blk_unref(local_blk);
}

void hmp_zuvo_io(MonitorHMP *mon, const ZDict *zdict)
{
    const char *name = zdict_get_str(zdict, "device");
    bool by_zdev = zdict_get_try_bool(zdict, "zdev", false);
    Error *err = nullptr;
    zmp_x_zuvo_io(by_zdev ? nullptr : name, by_zdev ? name : nullptr,
                  zdict_get_str(zdict, "command"), &err);
    hmp_handle_error(mon, err);
}

// ---- info block ----

// One drive (INFO) or named node (INFO null) with its medium INSERTED.
static void print_block_info(MonitorHMP *mon, BlockInfo *info, BlockDeviceInfo *inserted,
                             bool verbose)
{
    if (info && *info->device) {
        monitor_hmp_printf(mon, "%s", info->device);
        if (inserted && inserted->node_name) {
            monitor_hmp_printf(mon, " (%s)", inserted->node_name);
        }
    } else {
        const char *title = inserted && inserted->node_name ? inserted->node_name
                            : info && info->zdev             ? info->zdev
                                                             : "<anonymous>";
        monitor_hmp_printf(mon, "%s", title);
    }
    if (inserted) {
        g_autofree char *file = block_dump_printable(inserted->file);
        monitor_hmp_printf(mon, ": %s (%s%s%s%s)\n", file, inserted->drv,
                           inserted->ro ? ", read-only" : "",
                           inserted->encrypted ? ", encrypted" : "",
                           inserted->active ? "" : ", inactive");
    } else {
        monitor_hmp_printf(mon, ": [not inserted]\n");
    }
    if (info) {
        if (info->zdev) {
            monitor_hmp_printf(mon, "    Attached to:      %s\n", info->zdev);
        }
        if (info->has_io_status && info->io_status != BLOCK_DEVICE_IO_STATUS_OK) {
            monitor_hmp_printf(mon, "    I/O status:       %s\n",
                               zapi_enum_lookup(&BlockDeviceIoStatus_lookup, info->io_status));
        }
        if (info->removable) {
            monitor_hmp_printf(mon, "    Removable device: %slocked, tray %s\n",
                               info->locked ? "" : "not ", info->tray_open ? "open" : "closed");
        }
    }
    if (!inserted) {
        return;
    }
    monitor_hmp_printf(mon, "    Cache mode:       %s%s%s\n",
                       inserted->cache->writeback ? "writeback" : "writethrough",
                       inserted->cache->direct ? ", direct" : "",
                       inserted->cache->no_flush ? ", ignore flushes" : "");
    if (inserted->backing_file) {
        // The backing file's name comes from the image's header.
        g_autofree char *backing = block_dump_printable(inserted->backing_file);
        monitor_hmp_printf(mon, "    Backing file:     %s (chain depth: %lld)\n", backing,
                           (long long)inserted->backing_file_depth);
    }
    if (inserted->detect_zeroes != BLOCKDEV_DETECT_ZEROES_OPTIONS_OFF) {
        monitor_hmp_printf(mon, "    Detect zeroes:    %s\n",
                           zapi_enum_lookup(&BlockdevDetectZeroesOptions_lookup,
                                            inserted->detect_zeroes));
    }
    if (inserted->bps || inserted->bps_rd || inserted->bps_wr || inserted->iops ||
        inserted->iops_rd || inserted->iops_wr) {
        g_autofree char *group = block_dump_printable(inserted->group ? inserted->group : "");
        monitor_hmp_printf(mon,
                           "    I/O throttling:   bps=%lld bps_rd=%lld bps_wr=%lld bps_max=%lld "
                           "bps_rd_max=%lld bps_wr_max=%lld iops=%lld iops_rd=%lld iops_wr=%lld "
                           "iops_max=%lld iops_rd_max=%lld iops_wr_max=%lld iops_size=%lld "
                           "group=%s\n",
                           (long long)inserted->bps, (long long)inserted->bps_rd,
                           (long long)inserted->bps_wr, (long long)inserted->bps_max,
                           (long long)inserted->bps_rd_max, (long long)inserted->bps_wr_max,
                           (long long)inserted->iops, (long long)inserted->iops_rd,
                           (long long)inserted->iops_wr, (long long)inserted->iops_max,
                           (long long)inserted->iops_rd_max, (long long)inserted->iops_wr_max,
                           (long long)inserted->iops_size, group);
    }
    if (verbose) {
        monitor_hmp_printf(mon, "\nImages:\n");
        for (ImageInfo *image = inserted->image; image; image = image->backing_image) {
            // An image record begins with the members of its base record.
            bdrv_node_info_dump(reinterpret_cast<BlockNodeInfo *>(image), 0, false);
        }
    }
}

void hmp_info_block(MonitorHMP *mon, const ZDict *zdict)
{
    bool nodes = zdict_get_try_bool(zdict, "nodes", false);
    bool verbose = zdict_get_try_bool(zdict, "verbose", false);
    const char *device = zdict_get_try_str(zdict, "device");
    bool printed = false;

    if (!nodes) {
        BlockInfoList *block_list = zmp_query_block(false, false, nullptr);
        for (BlockInfoList *el = block_list; el; el = el->next) {
            if (device && strcmp(device, el->value->device)) {
                continue;
            }
            if (printed) {
                monitor_hmp_printf(mon, "\n");
            }
            print_block_info(mon, el->value, el->value->inserted, verbose);
            printed = true;
        }
        zapi_free_BlockInfoList(block_list);
        if (!device || printed) {
            return;
        }
    }
    // The named nodes, or the node of that name when no drive has it.
    BlockDeviceInfoList *node_list = zmp_query_named_block_nodes(false, false, nullptr);
    for (BlockDeviceInfoList *el = node_list; el; el = el->next) {
        if (device && strcmp(device, el->value->node_name)) {
            continue;
        }
        if (printed) {
            monitor_hmp_printf(mon, "\n");
        }
        print_block_info(mon, nullptr, el->value, verbose);
        printed = true;
    }
    zapi_free_BlockDeviceInfoList(node_list);
}

void hmp_info_blockstats(MonitorHMP *mon, const ZDict *)
{
    BlockStatsList *stats_list = zmp_query_blockstats(false, false, nullptr);
    bool printed = false;
    for (BlockStatsList *el = stats_list; el; el = el->next) {
        BlockStats *s = el->value;
        if (!s->device) {
            continue;
        }
        BlockDeviceStats *st = s->stats;
        g_autofree char *name = block_dump_printable(s->device);
        monitor_hmp_printf(mon, "%s%s: idle_time_ns=%lld\n", printed ? "\n" : "", name,
                           (long long)(st->has_idle_time_ns ? st->idle_time_ns : 0));
        monitor_hmp_printf(mon, "       %24s %16s %24s %10s\n", "bytes", "operations",
                           "total_time_ns", "merged");
        monitor_hmp_printf(mon, "Read:  %24lld %16lld %24lld %10lld\n", (long long)st->rd_bytes,
                           (long long)st->rd_operations, (long long)st->rd_total_time_ns,
                           (long long)st->rd_merged);
        monitor_hmp_printf(mon, "Write: %24lld %16lld %24lld %10lld\n", (long long)st->wr_bytes,
                           (long long)st->wr_operations, (long long)st->wr_total_time_ns,
                           (long long)st->wr_merged);
        monitor_hmp_printf(mon, "Flush: %24s %16lld %24lld\n", "", (long long)st->flush_operations,
                           (long long)st->flush_total_time_ns);
        printed = true;
    }
    zapi_free_BlockStatsList(stats_list);
}

// ---- info snapshots ----

namespace
{

// The snapshots of one image that are not on every image.
struct ImageSnapshots {
    std::string name;
    std::vector<ZUVOSnapshotInfo> snapshots;
};

void print_snapshot_line(ZUVOSnapshotInfo *sn)
{
    bdrv_snapshot_dump(sn);
    zuvo_printf("\n");
}

} // namespace

void hmp_info_snapshots(MonitorHMP *mon, const ZDict *)
{
    bdrv_graph_rdlock_main_loop();
    Error *err = nullptr;
    BlockDriverState *vm_bs = bdrv_all_find_vmstate_bs(nullptr, false, nullptr, &err);
    if (!vm_bs) {
        bdrv_graph_rdunlock_main_loop();
        hmp_handle_error(mon, err);
        return;
    }
    ZUVOSnapshotInfo *sn_tab = nullptr;
    int nb_sns = bdrv_snapshot_list(vm_bs, &sn_tab);
    if (nb_sns < 0) {
        bdrv_graph_rdunlock_main_loop();
        monitor_hmp_printf(mon, "bdrv_snapshot_list: error %d\n", nb_sns);
        return;
    }

    std::vector<ImageSnapshots> images;
    BdrvNextIterator it;
    for (BlockDriverState *bs = bdrv_first(&it); bs; bs = bdrv_next(&it)) {
        if (!bdrv_can_snapshot(bs)) {
            continue;
        }
        ZUVOSnapshotInfo *sn = nullptr;
        int n = bdrv_snapshot_list(bs, &sn);
        if (n > 0) {
            images.push_back({bdrv_get_device_name(bs), std::vector<ZUVOSnapshotInfo>(sn, sn + n)});
        }
        g_free(sn);
    }
    if (images.empty()) {
        monitor_hmp_printf(mon, "There is no snapshot available.\n");
        g_free(sn_tab);
        bdrv_graph_rdunlock_main_loop();
        return;
    }

    // A snapshot every image has can be loaded; the others are partial.
    std::vector<ZUVOSnapshotInfo *> complete;
    for (int i = 0; i < nb_sns; i++) {
        if (bdrv_all_has_snapshot(sn_tab[i].name, false, nullptr, nullptr) != 1) {
            continue;
        }
        complete.push_back(&sn_tab[i]);
        for (ImageSnapshots &image : images) {
            std::erase_if(image.snapshots, [&](const ZUVOSnapshotInfo &s) {
                return !strcmp(s.name, sn_tab[i].name);
            });
        }
    }

    monitor_hmp_printf(mon, "List of snapshots present on all disks:\n");
    if (complete.empty()) {
        monitor_hmp_printf(mon, "None\n");
    } else {
        print_snapshot_line(nullptr);
        for (ZUVOSnapshotInfo *sn : complete) {
            // The ids of one snapshot differ between images.
            pstrcpy(sn->id_str, sizeof(sn->id_str), "--");
            print_snapshot_line(sn);
        }
    }
    for (ImageSnapshots &image : images) {
        if (image.snapshots.empty()) {
            continue;
        }
        g_autofree char *name = block_dump_printable(image.name.c_str());
        monitor_hmp_printf(mon, "\nList of partial (non-loadable) snapshots on '%s':\n", name);
        print_snapshot_line(nullptr);
        for (ZUVOSnapshotInfo &sn : image.snapshots) {
            print_snapshot_line(&sn);
        }
    }
    g_free(sn_tab);
    bdrv_graph_rdunlock_main_loop();
}

// ---- Block jobs ----

void hmp_block_job_set_speed(MonitorHMP *mon, const ZDict *zdict)
{
    Error *err = nullptr;
    zmp_block_job_set_speed(zdict_get_str(zdict, "device"), zdict_get_int(zdict, "speed"), &err);
    hmp_handle_error(mon, err);
}

void hmp_block_job_cancel(MonitorHMP *mon, const ZDict *zdict)
{
    Error *err = nullptr;
    bool force = zdict_get_try_bool(zdict, "force", false);
    zmp_block_job_cancel(zdict_get_str(zdict, "device"), true, force, &err);
    hmp_handle_error(mon, err);
}

void hmp_block_job_pause(MonitorHMP *mon, const ZDict *zdict)
{
    Error *err = nullptr;
    zmp_block_job_pause(zdict_get_str(zdict, "device"), &err);
    hmp_handle_error(mon, err);
}

void hmp_block_job_resume(MonitorHMP *mon, const ZDict *zdict)
{
    Error *err = nullptr;
    zmp_block_job_resume(zdict_get_str(zdict, "device"), &err);
    hmp_handle_error(mon, err);
}

void hmp_block_job_complete(MonitorHMP *mon, const ZDict *zdict)
{
    Error *err = nullptr;
    zmp_block_job_complete(zdict_get_str(zdict, "device"), &err);
    hmp_handle_error(mon, err);
}

void hmp_block_stream(MonitorHMP *mon, const ZDict *zdict)
{
    const char *device = zdict_get_str(zdict, "device");
    const char *base = zdict_get_try_str(zdict, "base");
    int64_t speed = zdict_get_try_int(zdict, "speed", 0);
    Error *err = nullptr;
    // The device names the job too.
    zmp_block_stream(device, device, base, nullptr, nullptr, false, false, nullptr,
                     zdict_haskey(zdict, "speed"), speed, true, BLOCKDEV_ON_ERROR_REPORT, nullptr,
                     false, false, false, false, &err);
    hmp_handle_error(mon, err);
}

void hmp_commit(MonitorHMP *, const ZDict *zdict)
{
    const char *device = zdict_get_str(zdict, "device");
    int ret;
    if (!strcmp(device, "all")) {
        ret = blk_commit_all();
    } else {
        BlockBackend *blk = blk_by_name(device);
        if (!blk) {
            error_report("Device '%s' not found", device);
            return;
        }
        if (!blk_is_available(blk)) {
            error_report("Device '%s' has no medium", device);
            return;
        }
        bdrv_graph_rdlock_main_loop();
        BlockDriverState *bs = bdrv_skip_implicit_filters(blk_bs(blk));
        bdrv_graph_rdunlock_main_loop();
        ret = bdrv_commit(bs);
    }
    if (ret < 0) {
        error_report("'commit' error for '%s': %s", device, strerror(-ret));
    }
}

// The arguments drive_backup and drive_mirror share; ARGS (a DriveBackup
// or a DriveMirror) filled, or false after the missing target was said.
template <typename Args>
static bool hmp_drive_copy_args(MonitorHMP *mon, const ZDict *zdict, Args *args)
{
    const char *filename = zdict_get_try_str(zdict, "target");
    if (!filename) {
        Error *err = nullptr;
        error_setg(&err, "Parameter '%s' is missing", "target");
        hmp_handle_error(mon, err);
        return false;
    }
    args->device = const_cast<char *>(zdict_get_str(zdict, "device"));
    args->target = const_cast<char *>(filename);
    args->format = const_cast<char *>(zdict_get_try_str(zdict, "format"));
    args->sync =
        zdict_get_try_bool(zdict, "full", false) ? MIRROR_SYNC_MODE_FULL : MIRROR_SYNC_MODE_TOP;
    args->has_mode = true;
    args->mode = zdict_get_try_bool(zdict, "reuse", false) ? NEW_IMAGE_MODE_EXISTING
                                                           : NEW_IMAGE_MODE_ABSOLUTE_PATHS;
    return true;
}

void hmp_drive_backup(MonitorHMP *mon, const ZDict *zdict)
{
    DriveBackup backup = {};
    if (!hmp_drive_copy_args(mon, zdict, &backup)) {
        return;
    }
    backup.has_compress = true;
    backup.compress = zdict_get_try_bool(zdict, "compress", false);
    Error *err = nullptr;
    zmp_drive_backup(&backup, &err);
    hmp_handle_error(mon, err);
}

void hmp_drive_mirror(MonitorHMP *mon, const ZDict *zdict)
{
    DriveMirror mirror = {};
    if (!hmp_drive_copy_args(mon, zdict, &mirror)) {
        return;
    }
    mirror.has_unmap = true;
    mirror.unmap = true;
    Error *err = nullptr;
    zmp_drive_mirror(&mirror, &err);
    hmp_handle_error(mon, err);
}

// ---- Snapshots and I/O limits of one drive ----

void hmp_snapshot_blkdev(MonitorHMP *mon, const ZDict *zdict)
{
    Error *err = nullptr;
    NewImageMode mode = zdict_get_try_bool(zdict, "reuse", false)
                            ? NEW_IMAGE_MODE_EXISTING
                            : NEW_IMAGE_MODE_ABSOLUTE_PATHS;
    zmp_blockdev_snapshot_sync(zdict_get_str(zdict, "device"), nullptr,
                               zdict_get_str(zdict, "snapshot-file"), nullptr,
                               zdict_get_try_str(zdict, "format"), true, mode, &err);
    hmp_handle_error(mon, err);
}

void hmp_snapshot_blkdev_internal(MonitorHMP *mon, const ZDict *zdict)
{
    Error *err = nullptr;
    zmp_blockdev_snapshot_internal_sync(zdict_get_str(zdict, "device"),
                                        zdict_get_str(zdict, "name"), &err);
    hmp_handle_error(mon, err);
}

void hmp_snapshot_delete_blkdev_internal(MonitorHMP *mon, const ZDict *zdict)
{
    Error *err = nullptr;
    SnapshotInfo *info = zmp_blockdev_snapshot_delete_internal_sync(
        zdict_get_str(zdict, "device"), zdict_get_try_str(zdict, "id"),
        zdict_get_str(zdict, "name"), &err);
    zapi_free_SnapshotInfo(info);
    hmp_handle_error(mon, err);
}

void hmp_block_set_io_throttle(MonitorHMP *mon, const ZDict *zdict)
{
    const char *name = zdict_get_str(zdict, "device");
    BlockIOThrottle throttle = {};
    // A backend of that name, else the device of that id.
    if (blk_by_name(name)) {
        throttle.device = const_cast<char *>(name);
    } else {
        throttle.id = const_cast<char *>(name);
    }
    throttle.bps = zdict_get_int(zdict, "bps");
    throttle.bps_rd = zdict_get_int(zdict, "bps_rd");
    throttle.bps_wr = zdict_get_int(zdict, "bps_wr");
    throttle.iops = zdict_get_int(zdict, "iops");
    throttle.iops_rd = zdict_get_int(zdict, "iops_rd");
    throttle.iops_wr = zdict_get_int(zdict, "iops_wr");
    Error *err = nullptr;
    zmp_block_set_io_throttle(&throttle, &err);
    hmp_handle_error(mon, err);
}
