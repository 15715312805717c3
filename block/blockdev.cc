// The drive front end: a set of the "drive" option group (from "-drive",
// the shorthand options or the monitor's drive_add) becomes a block
// backend published under the drive's id, with a DriveInfo that boards and
// devices find by interface, bus and unit.  Also the orphan check, the
// automatic deletion of a drive with its device, and the block-graph
// debug query.
#include "util/osdep.h"
#include "block/blockdev.h"
#include "block/blockjob.h"
#include "block/block-backend.h"
#include "block/block-backend-lookup.h"
#include "block/block-backend-seam.h"
#include "block/block-drivers.h"
#include "block/block-options.h"
#include "block/block.h"
#include "block/graph-lock.h"
#include "block/job.h"
#include "block/zdict.h"
#include "system/bzl.h"
#include "system/runstate.h"
#include "util/config-file.h"
#include "util/cutils.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/option.h"
#include "util/throttle.h"
#include "zapi/util.h"
#include "zapi/zapi-commands-block-core.h"
#include "zobject/zlist.h"
#include "zobject/znum.h"
#include "zobject/zstring.h"

#include <limits.h>

// ---- Option lists --------------------------------------------------------------------

#define DRIVE_OPT(n, t, h)                                                                         \
    {                                                                                              \
        .name = n, .type = ZUVO_OPT_##t, .help = h                                                 \
    }

// No option is described here, because the set is split later: drive_new takes out what the legacy
// list names, blockdev_init what the common list names, and the rest goes to the block layer in
// bs_opts.
ZuvoOptsList zuvo_drive_opts = {
    .name = "drive",
    .head = ZTAILQ_HEAD_INITIALIZER(zuvo_drive_opts.head),
    .desc = {{}},
};

// The options that place a drive (bus, unit, index, if, media) and its file name end here. The
// read-only, copy-on-read, rerror and werror options are in the common list too: drive_new takes
// them out, checks them and puts them back into bs_opts for blockdev_init.
ZuvoOptsList zuvo_legacy_drive_opts = {
    .name = "drive",
    .head = ZTAILQ_HEAD_INITIALIZER(zuvo_legacy_drive_opts.head),
    .desc =
        {
            DRIVE_OPT("bus", NUMBER, "bus number"),
            DRIVE_OPT("unit", NUMBER, "unit number (i.e. lun for scsi)"),
            DRIVE_OPT("index", NUMBER, "index number"),
            DRIVE_OPT("media", STRING, "media type (disk, cdrom)"),
            DRIVE_OPT("if", STRING, "interface (ide, scsi, sd, mtd, floppy, pflash, virtio)"),
            DRIVE_OPT("file", STRING, "file name"),
            DRIVE_OPT("read-only", BOOL, "open drive file as read-only"),
            DRIVE_OPT("rerror", STRING, "read error action"),
            DRIVE_OPT("werror", STRING, "write error action"),
            DRIVE_OPT("copy-on-read", BOOL, "copy read data from backing file into image file"),
            {},
        },
};

// Options that blockdev_init handles itself. The keys cache.direct, cache.no-flush and
// stats-intervals.* are not listed, so they stay in bs_opts, where blockdev_init fills in
// defaults, splits them or passes them on.
ZuvoOptsList zuvo_common_drive_opts = {
    .name = "drive",
    .head = ZTAILQ_HEAD_INITIALIZER(zuvo_common_drive_opts.head),
    .desc =
        {
            DRIVE_OPT("snapshot", BOOL, "enable/disable snapshot mode"),
            DRIVE_OPT("aio", STRING, "host AIO implementation (threads, native, io_uring)"),
            DRIVE_OPT("cache.writeback", BOOL, "Enable writeback mode"),
            DRIVE_OPT("format", STRING, "disk format (raw, zcow2, ...)"),
            DRIVE_OPT("rerror", STRING, "read error action"),
            DRIVE_OPT("werror", STRING, "write error action"),
            DRIVE_OPT("read-only", BOOL, "open drive file as read-only"),
            DRIVE_OPT("throttling.iops-total", NUMBER, "limit total I/O operations per second"),
            DRIVE_OPT("throttling.iops-read", NUMBER, "limit read operations per second"),
            DRIVE_OPT("throttling.iops-write", NUMBER, "limit write operations per second"),
            DRIVE_OPT("throttling.bps-total", NUMBER, "limit total bytes per second"),
            DRIVE_OPT("throttling.bps-read", NUMBER, "limit read bytes per second"),
            DRIVE_OPT("throttling.bps-write", NUMBER, "limit write bytes per second"),
            DRIVE_OPT("throttling.iops-total-max", NUMBER, "I/O operations burst"),
            DRIVE_OPT("throttling.iops-read-max", NUMBER, "I/O operations read burst"),
            DRIVE_OPT("throttling.iops-write-max", NUMBER, "I/O operations write burst"),
            DRIVE_OPT("throttling.bps-total-max", NUMBER, "total bytes burst"),
            DRIVE_OPT("throttling.bps-read-max", NUMBER, "total bytes read burst"),
            DRIVE_OPT("throttling.bps-write-max", NUMBER, "total bytes write burst"),
            DRIVE_OPT("throttling.iops-total-max-length", NUMBER,
                      "length of the iops-total-max burst period, in seconds"),
            DRIVE_OPT("throttling.iops-read-max-length", NUMBER,
                      "length of the iops-read-max burst period, in seconds"),
            DRIVE_OPT("throttling.iops-write-max-length", NUMBER,
                      "length of the iops-write-max burst period, in seconds"),
            DRIVE_OPT("throttling.bps-total-max-length", NUMBER,
                      "length of the bps-total-max burst period, in seconds"),
            DRIVE_OPT("throttling.bps-read-max-length", NUMBER,
                      "length of the bps-read-max burst period, in seconds"),
            DRIVE_OPT("throttling.bps-write-max-length", NUMBER,
                      "length of the bps-write-max burst period, in seconds"),
            DRIVE_OPT("throttling.iops-size", NUMBER,
                      "when limiting by iops max size of an I/O in bytes"),
            DRIVE_OPT("throttling.group", STRING, "name of the block throttling group"),
            DRIVE_OPT("copy-on-read", BOOL, "copy read data from backing file into image file"),
            DRIVE_OPT("detect-zeroes", STRING, "try to optimize zero writes (off, on, unmap)"),
            DRIVE_OPT("stats-account-invalid", BOOL,
                      "whether to account for invalid I/O operations in the statistics"),
            DRIVE_OPT("stats-account-failed", BOOL,
                      "whether to account for failed I/O operations in the statistics"),
            {},
        },
};

#undef DRIVE_OPT

// Legacy option names, moved to their new names in this order before
// anything else is read.
static constexpr struct {
    const char *from;
    const char *to;
} opt_renames[] = {
    {"iops", "throttling.iops-total"},
    {"iops_rd", "throttling.iops-read"},
    {"iops_wr", "throttling.iops-write"},
    {"bps", "throttling.bps-total"},
    {"bps_rd", "throttling.bps-read"},
    {"bps_wr", "throttling.bps-write"},
    {"iops_max", "throttling.iops-total-max"},
    {"iops_rd_max", "throttling.iops-read-max"},
    {"iops_wr_max", "throttling.iops-write-max"},
    {"bps_max", "throttling.bps-total-max"},
    {"bps_rd_max", "throttling.bps-read-max"},
    {"bps_wr_max", "throttling.bps-write-max"},
    {"iops_size", "throttling.iops-size"},
    {"group", "throttling.group"},
    {"readonly", "read-only"},
};

// Units per bus of each interface; 0 is one bus with any number of units.
static int if_max_devs[IF_COUNT] = {
    [IF_NONE] = 0,   [IF_IDE] = 2, [IF_SCSI] = 7, [IF_FLOPPY] = 0,
    [IF_PFLASH] = 0, [IF_MTD] = 0, [IF_SD] = 0,   [IF_VIRTIO] = 0,
};

// The medium matters in three places of drive_new: a CD-ROM forces read-only, changes the
// generated id from "-hd" to "-cd", and sets media_cd.
typedef enum {
    MEDIA_DISK = 0,
    MEDIA_CDROM = 1,
} DriveMediaType;

// ---- Drive lookups -------------------------------------------------------------------

void override_max_devs(BlockInterfaceType type, int max_devs)
{
    assert(zuvo_in_main_thread());
    assert(type >= 0 && type < IF_COUNT);
    // Zero or a negative count leaves the table as it is.
    if (max_devs <= 0) {
        return;
    }
    // The value decides how an index maps to bus and unit, so it must not change once a drive of
    // this type exists. Index 3 is bus 1, unit 1 with two units per bus, but bus 3, unit 0 with
    // one.
    for (BlockBackend *blk = blk_next(nullptr); blk; blk = blk_next(blk)) {
        DriveInfo *dinfo = blk_legacy_dinfo(blk);
        if (dinfo && dinfo->type == type) {
            fprintf(stderr,
                    "Cannot override units-per-bus property of the %s interface, because a drive "
                    "of that type has already been added.\n",
                    if_name[type]);
            g_assert_not_reached();
        }
    }
    if_max_devs[type] = max_devs;
}

// Walks the backends in order and returns the first match, or null when the address is free.
// Backends without a DriveInfo are passed over. The result belongs to its backend, so it must not
// be freed or kept beyond it.
DriveInfo *drive_get(BlockInterfaceType type, int bus, int unit)
{
    assert(zuvo_in_main_thread());
    for (BlockBackend *blk = blk_next(nullptr); blk; blk = blk_next(blk)) {
        DriveInfo *dinfo = blk_legacy_dinfo(blk);
        if (dinfo && dinfo->type == type && dinfo->bus == bus && dinfo->unit == unit) {
            return dinfo;
        }
    }
    return nullptr;
}

// Splits the index by the units per bus. IDE with 2 units turns index 3 into bus 1, unit 1; an
// interface with 0 in the table keeps everything on bus 0, so index 3 is unit 3 there. The split
// must match the one in drive_address.
DriveInfo *drive_get_by_index(BlockInterfaceType type, int index)
{
    assert(type >= 0 && type < IF_COUNT);
    int max_devs = if_max_devs[type];
    return max_devs ? drive_get(type, index / max_devs, index % max_devs)
                    : drive_get(type, 0, index);
}

int drive_get_max_bus(BlockInterfaceType type)
{
    assert(zuvo_in_main_thread());
    // Stays -1 when the interface has no drive, so a loop from bus 0 up to and including the
    // result does nothing.
    int max_bus = -1;
    for (BlockBackend *blk = blk_next(nullptr); blk; blk = blk_next(blk)) {
        DriveInfo *dinfo = blk_legacy_dinfo(blk);
        if (dinfo && dinfo->type == type && dinfo->bus > max_bus) {
            max_bus = dinfo->bus;
        }
    }
    return max_bus;
}

// Must run after the machine has attached its devices, as a drive counts as orphaned when its
// backend has no device by then. Default drives are exempt.
void drive_check_orphaned(void)
{
    assert(zuvo_in_main_thread());
    bool orphans = false;
    for (BlockBackend *blk = blk_next(nullptr); blk; blk = blk_next(blk)) {
        DriveInfo *dinfo = blk_legacy_dinfo(blk);
        // if=none drives wait for "-device ...,drive=ID"; if=virtio ones
        // come with a device set of their own.
        if (!dinfo || dinfo->is_default || dinfo->type == IF_NONE || dinfo->type == IF_VIRTIO ||
            blk_get_attached_dev(blk)) {
            continue;
        }
        // The drive's saved option location makes the message point at the option that created it.
        // The push and the pop must stay paired within each round.
        Location loc;
        loc_push_none(&loc);
        zuvo_opts_loc_restore(dinfo->opts);
        error_report("machine type does not support if=%s,bus=%d,unit=%d", if_name[dinfo->type],
                     dinfo->bus, dinfo->unit);
        loc_pop(&loc);
        orphans = true;
    }
    // The exit waits until the walk is over, so one run reports every orphaned drive and not just
    // the first.
    if (orphans) {
        exit(1);
    }
}

// First half of deleting a drive along with its device: it cancels the jobs and sets the mark,
// while the backend stays in place. blockdev_auto_del does the removal later and acts only on
// marked drives.
void blockdev_mark_auto_del(BlockBackend *blk)
{
    assert(zuvo_in_main_thread());
    DriveInfo *dinfo = blk_legacy_dinfo(blk);
    // A backend without a DriveInfo did not come from drive_new, so it gets no mark and has to be
    // removed by other means.
    if (!dinfo) {
        return;
    }
    // Every job still working on the drive's root is cancelled; a cancel
    // may drop the lock and poll, so the walk starts again each time.
    job_lock();
    for (;;) {
        BlockJob *job;
        for (job = block_job_next_locked(nullptr); job; job = block_job_next_locked(job)) {
            // A cancelled job may still be in the list on the next round; without this test the
            // walk would pick it again. A job already deferred to the main loop is on its way out
            // and is left to finish.
            if (!job->job.cancelled && !job->job.deferred_to_main_loop &&
                block_job_has_bdrv(job, blk_bs(blk))) {
                break;
            }
        }
        // A full walk without a match ends the loop. The lock is held from that walk to job_unlock
        // below.
        if (!job) {
            break;
        }
        job_cancel_locked(&job->job, false);
    }
    job_unlock();
    dinfo->auto_del = 1;
}

void blockdev_auto_del(BlockBackend *blk)
{
    assert(zuvo_in_main_thread());
    DriveInfo *dinfo = blk_legacy_dinfo(blk);
    // The name is withdrawn first, then the reference is dropped. The backend deletes its
    // DriveInfo, so dinfo must not be used after the unref.
    if (dinfo && dinfo->auto_del) {
        monitor_remove_blk(blk);
        blk_unref(blk);
    }
}

// ---- Option parsing ------------------------------------------------------------------

int parse_block_error_action(const char *buf, bool is_read, Error **errp)
{
    if (!strcmp(buf, "ignore")) {
        return BLOCKDEV_ON_ERROR_IGNORE;
    }
    // Running out of space can only happen on a write, so "enospc" for reads falls through to the
    // error at the end.
    if (!is_read && !strcmp(buf, "enospc")) {
        return BLOCKDEV_ON_ERROR_ENOSPC;
    }
    if (!strcmp(buf, "stop")) {
        return BLOCKDEV_ON_ERROR_STOP;
    }
    if (!strcmp(buf, "report")) {
        return BLOCKDEV_ON_ERROR_REPORT;
    }
    error_setg(errp, "'%s' invalid %s error action", buf, is_read ? "read" : "write");
    return -1;
}

// Callback for bdrv_iterate_format; the leading space separates the name from the heading or the
// name before it.
void bdrv_format_print(void *, const char *name)
{
    printf(" %s", name);
}

static bool is_help_option(const char *s)
{
    return !strcmp(s, "help") || !strcmp(s, "?");
}

// Moves every occurrence of FROM to TO; both given is a conflict.
static bool zuvo_opt_rename(ZuvoOpts *opts, const char *from, const char *to, Error **errp)
{
    // An option that was not given is a success, since drive_new runs the whole rename table over
    // each set.
    if (!zuvo_opt_find(opts, from)) {
        return true;
    }
    // The conflict is reported even when both names carry the same value.
    if (zuvo_opt_find(opts, to)) {
        error_setg(errp, "'%s' and its alias '%s' can't be used at the same time", to, from);
        return false;
    }
    ZuvoOpt *opt;
    ZTAILQ_FOREACH(opt, &opts->head, next)
    {
        // The walk does not stop at the first hit, because an option may be given more than once.
        // The entry owns its name, so the old string is freed and replaced by a copy of the
        // table's.
        if (!strcmp(opt->name, from)) {
            g_free(opt->name);
            opt->name = g_strdup(to);
        }
    }
    return true;
}

// The legacy "cache" mode as the three keys it stands for; a key the user
// set stays as given.
static bool drive_translate_cache_mode(ZuvoOpts *opts, Error **errp)
{
    const char *mode = zuvo_opt_get(opts, "cache");
    if (!mode) {
        return true;
    }
    int flags = 0;
    bool writethrough = false;
    if (bdrv_parse_cache_mode(mode, &flags, &writethrough) != 0) {
        error_setg(errp, "invalid cache option");
        return false;
    }
    // The mode only fills gaps. With a mode and cache.direct=off both given, cache.direct stays
    // off while cache.writeback and cache.no-flush come from the mode.
    if (!zuvo_opt_get(opts, "cache.writeback")) {
        zuvo_opt_set_bool(opts, "cache.writeback", !writethrough, &error_abort);
    }
    if (!zuvo_opt_get(opts, "cache.direct")) {
        zuvo_opt_set_bool(opts, "cache.direct", flags & BDRV_OPEN_NO_CACHE, &error_abort);
    }
    if (!zuvo_opt_get(opts, "cache.no-flush")) {
        zuvo_opt_set_bool(opts, "cache.no-flush", flags & BDRV_OPEN_NO_FLUSH, &error_abort);
    }
    // Removed last, since mode points into the set until here. If it stayed, "cache" would be
    // copied into bs_opts and reach the block layer as an option of its own.
    zuvo_opt_unset(opts, "cache");
    return true;
}

static OnOffAuto account_get_opt(ZuvoOpts *opts, const char *name)
{
    // A missing option has to remain distinct from "off", hence the three-way result. The default
    // of true below is never used, as the option is known to exist by then.
    if (!zuvo_opt_find(opts, name)) {
        return ON_OFF_AUTO_AUTO;
    }
    return zuvo_opt_get_bool(opts, name, true) ? ON_OFF_AUTO_ON : ON_OFF_AUTO_OFF;
}

// The throttle configuration from the "throttling." options.
static void drive_throttle_config(ZuvoOpts *opts, ThrottleConfig *cfg)
{
    static constexpr struct {
        BucketType bucket;
        const char *name;
    } buckets[] = {
        {THROTTLE_BPS_TOTAL, "bps-total"}, {THROTTLE_BPS_READ, "bps-read"},
        {THROTTLE_BPS_WRITE, "bps-write"}, {THROTTLE_OPS_TOTAL, "iops-total"},
        {THROTTLE_OPS_READ, "iops-read"},  {THROTTLE_OPS_WRITE, "iops-write"},
    };
    // Must come before the loop, which overwrites only three fields of each bucket.
    throttle_config_init(cfg);
    for (const auto &b : buckets) {
        g_autofree char *avg = g_strdup_printf("throttling.%s", b.name);
        g_autofree char *max = g_strdup_printf("throttling.%s-max", b.name);
        g_autofree char *len = g_strdup_printf("throttling.%s-max-length", b.name);
        LeakyBucket *bkt = &cfg->buckets[b.bucket];
        // Missing options give no limit, no burst and a burst length of one second. With
        // iops-total=100, iops-total-max=500 and iops-total-max-length=10, the total-operations
        // bucket gets avg 100, max 500 and burst_length 10.
        bkt->avg = zuvo_opt_get_number(opts, avg, 0);
        bkt->max = zuvo_opt_get_number(opts, max, 0);
        bkt->burst_length = zuvo_opt_get_number(opts, len, 1);
    }
    cfg->op_size = zuvo_opt_get_number(opts, "throttling.iops-size", 0);
}

static bool extract_common_blockdev_options(ZuvoOpts *opts, int *bdrv_flags, ThrottleConfig *cfg,
                                            BlockdevDetectZeroesOptions *detect_zeroes,
                                            Error **errp)
{
    // Flags are added to what the caller passes in, so bdrv_flags must be initialised before the
    // call.
    if (zuvo_opt_get_bool(opts, "copy-on-read", false)) {
        *bdrv_flags |= BDRV_OPEN_COPY_ON_READ;
    }
    if (const char *aio = zuvo_opt_get(opts, "aio")) {
        if (bdrv_parse_aio(aio, bdrv_flags) < 0) {
            error_setg(errp, "invalid aio option");
            return false;
        }
    }
    drive_throttle_config(opts, cfg);
    // Checks the limits as a set, which is possible only once all buckets are filled in.
    if (!throttle_is_valid(cfg, errp)) {
        return false;
    }
    // The parse result is an ordinary enum value and cannot signal failure, so a local error is
    // needed to detect it. When detect-zeroes is not given, the result is "off".
    Error *local_err = nullptr;
    *detect_zeroes = (BlockdevDetectZeroesOptions)zapi_enum_parse(
        &BlockdevDetectZeroesOptions_lookup, zuvo_opt_get(opts, "detect-zeroes"),
        BLOCKDEV_DETECT_ZEROES_OPTIONS_OFF, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return false;
    }
    return true;
}

// Stops at the first bad entry, with the earlier ones already added to the statistics; the caller
// then drops the whole backend.
static bool parse_stats_intervals(BlockAcctStats *stats, ZList *intervals, Error **errp)
{
    for (const ZListEntry *entry = zlist_first(intervals); entry; entry = zlist_next(entry)) {
        ZObject *value = zlist_entry_obj(entry);
        switch (zobject_type(value)) {
        case ZTYPE_ZSTRING: {
            const char *str = zstring_get_str(zobject_to(ZString, value));
            uint64_t length;
            // The upper bound protects the cast below: with a 32-bit unsigned, 4294967297 would
            // otherwise turn into an interval of 1. An interval of zero is refused as well.
            if (parse_uint_full(str, 10, &length) != 0 || length == 0 || length > UINT_MAX) {
                error_setg(errp, "Invalid interval length: %s", str);
                return false;
            }
            block_acct_add_interval(stats, (unsigned)length);
            break;
        }
        // Numbers come in beside strings because option values may already be typed; the same
        // range, from 1 to UINT_MAX, applies to both.
        case ZTYPE_ZNUM: {
            int64_t length;
            if (!znum_get_try_int(zobject_to(ZNum, value), &length) || length <= 0 ||
                length > UINT_MAX) {
                error_setg(errp, "Invalid interval length: %lld", (long long)length);
                return false;
            }
            block_acct_add_interval(stats, (unsigned)length);
            break;
        }
        default:
            error_setg(errp, "The specification of stats-intervals is invalid");
            return false;
        }
    }
    return true;
}

static void print_supported_formats(void)
{
    printf("Supported formats:");
    // The last argument selects the list, false for the general one and true for the read-only
    // one.
    bdrv_iterate_format(bdrv_format_print, nullptr, false);
    printf("\nSupported formats (read-only):");
    bdrv_iterate_format(bdrv_format_print, nullptr, true);
    printf("\n");
}

// ---- Creating the backend ------------------------------------------------------------

// The backend of a drive from FILE and BS_OPTS (consumed); null with an
// error, or null without one when "format=help" printed the formats.
static BlockBackend *blockdev_init(const char *file, ZDict *bs_opts, Error **errp)
{
    const char *id = zdict_get_try_str(bs_opts, "id");
    // The set is created under the drive's id with duplicates refused, so a second set with the
    // same id fails here. Even then bs_opts is released, because the caller has given it up.
    ZuvoOpts *opts = zuvo_opts_create(&zuvo_common_drive_opts, id, true, errp);
    if (!opts) {
        zobject_unref(bs_opts);
        return nullptr;
    }
    // What the fail label releases is declared ahead of the gotos: C++ does not allow a jump past
    // an initialised variable into its scope.
    BlockBackend *blk = nullptr;
    ZDict *interval_dict = nullptr;
    ZList *interval_list = nullptr;
    ThrottleConfig cfg;
    BlockdevDetectZeroesOptions detect_zeroes = BLOCKDEV_DETECT_ZEROES_OPTIONS_OFF;
    int bdrv_flags = 0;
    // Defaults when rerror and werror are absent: read errors are reported to the guest, write
    // errors follow the enospc policy.
    int on_read_error = BLOCKDEV_ON_ERROR_REPORT;
    int on_write_error = BLOCKDEV_ON_ERROR_ENOSPC;
    bool writethrough, read_only;
    OnOffAuto account_invalid, account_failed;
    const char *buf;

    if (!zuvo_opts_absorb_zdict(opts, bs_opts, errp)) {
        goto fail;
    }
    // The id is not a described option, so it is taken out by hand. Left in, it would make bs_opts
    // look non-empty below and a drive without medium would be opened as an image.
    if (id) {
        zdict_del(bs_opts, "id");
    }

    account_invalid = account_get_opt(opts, "stats-account-invalid");
    account_failed = account_get_opt(opts, "stats-account-failed");
    writethrough = !zuvo_opt_get_bool(opts, "cache.writeback", true);
    // The earlier id pointed into bs_opts, where the entry is now gone; from here on it is the
    // copy held by opts.
    id = zuvo_opts_id(opts);

    // stats-intervals.0=60 and stats-intervals.1=3600 become the list 60, 3600. A key that does
    // not fit the array form, such as stats-intervals.foo, is left in the dictionary and reported.
    zdict_extract_subzdict(bs_opts, &interval_dict, "stats-intervals.");
    zdict_array_split(interval_dict, &interval_list);
    if (zdict_size(interval_dict) != 0) {
        error_setg(errp, "Invalid option stats-intervals.%s",
                   zdict_entry_key(zdict_first(interval_dict)));
        goto fail;
    }

    if (!extract_common_blockdev_options(opts, &bdrv_flags, &cfg, &detect_zeroes, errp)) {
        goto fail;
    }

    if ((buf = zuvo_opt_get(opts, "format")) != nullptr) {
        if (is_help_option(buf)) {
            print_supported_formats();
            // No error is set on this path, so a caller that gets null must check errp before
            // treating it as a failure.
            goto fail;
        }
        // Here "format" is another spelling of "driver", so giving both would leave it open which
        // one wins.
        if (zdict_haskey(bs_opts, "driver")) {
            error_setg(errp, "Cannot specify both 'driver' and 'format'");
            goto fail;
        }
        zdict_put_str(bs_opts, "driver", buf);
    }
    if ((buf = zuvo_opt_get(opts, "werror")) != nullptr) {
        on_write_error = parse_block_error_action(buf, false, errp);
        if (on_write_error < 0) {
            goto fail;
        }
    }
    if ((buf = zuvo_opt_get(opts, "rerror")) != nullptr) {
        on_read_error = parse_block_error_action(buf, true, errp);
        if (on_read_error < 0) {
            goto fail;
        }
    }
    if (zuvo_opt_get_bool(opts, "snapshot", false)) {
        bdrv_flags |= BDRV_OPEN_SNAPSHOT;
    }
    read_only = zuvo_opt_get_bool(opts, "read-only", false);

    // Without a file name and without leftover options there is nothing to open. Any remaining
    // key, such as a driver or node name, leads to the open below.
    if ((!file || !*file) && !zdict_size(bs_opts)) {
        // A drive without medium: what a later medium opens with.
        blk = blk_new(zuvo_get_aio_context(), 0, BLK_PERM_ALL);
        BlockBackendRootState *blk_rs = blk_get_root_state(blk);
        blk_rs->open_flags = bdrv_flags | (read_only ? 0 : BDRV_OPEN_READ_WRITE);
        blk_rs->detect_zeroes = detect_zeroes;
        zobject_unref(bs_opts);
        bs_opts = nullptr;
    } else {
        // An empty file name beside other options means that the options alone describe the image.
        if (file && !*file) {
            file = nullptr;
        }
        // These only fill in missing keys, so a value from the user or from the translated cache
        // mode is kept.
        zdict_set_default_str(bs_opts, "cache.direct", "off");
        zdict_set_default_str(bs_opts, "cache.no-flush", "off");
        zdict_set_default_str(bs_opts, "read-only", read_only ? "on" : "off");
        zdict_set_default_str(bs_opts, "auto-read-only", "on");
        // Cache settings travel as options in bs_opts; no flag collected so far may touch those
        // bits.
        assert((bdrv_flags & BDRV_OPEN_CACHE_MASK) == 0);
        // During incoming migration the source still owns the image, so it is opened inactive
        // until the handover.
        if (runstate_check(RUN_STATE_INMIGRATE)) {
            bdrv_flags |= BDRV_OPEN_INACTIVE;
        }
        blk = blk_new_open(file, nullptr, bs_opts, bdrv_flags, errp);
        // The open consumed bs_opts whether or not it worked. Clearing the pointer keeps the fail
        // label from releasing it twice.
        bs_opts = nullptr;
        if (!blk) {
            goto fail;
        }
        blk_bs(blk)->detect_zeroes = detect_zeroes;
        block_acct_setup(blk_get_stats(blk), account_invalid, account_failed, nullptr, 0,
                         &error_abort);
        if (!parse_stats_intervals(blk_get_stats(blk), interval_list, errp)) {
            goto fail;
        }
    }

    if (throttle_enabled(&cfg)) {
        const char *group = zuvo_opt_get(opts, "throttling.group");
        // Without a group name the drive's own id serves as the group, so by default its limits
        // are not shared.
        blk_io_limits_enable(blk, group ? group : id);
        blk_set_io_limits(blk, &cfg);
    }
    blk_set_enable_write_cache(blk, !writethrough);
    blk_set_on_error(blk, (BlockdevOnError)on_read_error, (BlockdevOnError)on_write_error);
    // Publishing comes last, when the backend is fully set up and nothing after it can fail. A
    // refused name drops the backend again.
    if (!monitor_add_blk(blk, id, errp)) {
        goto fail;
    }
    // Both id and the group name belong to opts, so the set must live until their last use above.
    zuvo_opts_del(opts);
    zobject_unref(interval_dict);
    zobject_unref(interval_list);
    return blk;

// Shared by all failures after opts exists; blk, the interval objects and bs_opts may each still
// be null here.
fail:
    blk_unref(blk);
    zuvo_opts_del(opts);
    zobject_unref(interval_dict);
    zobject_unref(interval_list);
    zobject_unref(bs_opts);
    return nullptr;
}

// ---- drive_new -----------------------------------------------------------------------

// The drive's interface, bus and unit; false with an error when the
// address is bad or taken.
static bool drive_address(ZuvoOpts *legacy_opts, BlockInterfaceType type, int *bus_out,
                          int *unit_out, Error **errp)
{
    // The defaults double as "not given": 0 for the bus, -1 for unit and index. That is how the
    // test below tells whether an index is combined with an address.
    int bus_id = zuvo_opt_get_number(legacy_opts, "bus", 0);
    int unit_id = zuvo_opt_get_number(legacy_opts, "unit", -1);
    int index = zuvo_opt_get_number(legacy_opts, "index", -1);
    int max_devs = if_max_devs[type];

    if (index != -1) {
        if (bus_id != 0 || unit_id != -1) {
            error_setg(errp, "index cannot be used with bus and unit");
            return false;
        }
        // With 7 units per bus, index 9 becomes bus 1, unit 2; with 0 in the table it becomes bus
        // 0, unit 9.
        bus_id = max_devs ? index / max_devs : 0;
        unit_id = max_devs ? index % max_devs : index;
    }
    // Takes the first free unit from the given bus on. On IDE with units 0 and 1 of bus 0 taken,
    // unit 2 wraps to unit 0 of bus 1. Without a unit limit the search stays on the bus and counts
    // up.
    if (unit_id == -1) {
        unit_id = 0;
        while (drive_get(type, bus_id, unit_id)) {
            unit_id++;
            if (max_devs && unit_id >= max_devs) {
                unit_id -= max_devs;
                bus_id++;
            }
        }
    }
    // Only a unit the user gave can fail here, for example unit=2 on IDE, where the highest is 1.
    if (max_devs && unit_id >= max_devs) {
        error_setg(errp, "unit %d too big (max is %d)", unit_id, max_devs - 1);
        return false;
    }
    if (drive_get(type, bus_id, unit_id)) {
        error_setg(errp, "drive with bus=%d, unit=%d (index=%d) exists", bus_id, unit_id, index);
        return false;
    }
    *bus_out = bus_id;
    *unit_out = unit_id;
    return true;
}

// On success the DriveInfo keeps all_opts, so the caller must not delete the set. On failure the
// set is not freed here and stays with the caller, possibly with options already renamed. Null
// without an error means the format help was printed.
DriveInfo *drive_new(ZuvoOpts *all_opts, BlockInterfaceType block_default_type, Error **errp)
{
    assert(zuvo_in_main_thread());
    for (const auto &r : opt_renames) {
        if (!zuvo_opt_rename(all_opts, r.from, r.to, errp)) {
            return nullptr;
        }
    }
    // Has to run before the set is copied into bs_opts, as the translated keys reach blockdev_init
    // through that copy.
    if (!drive_translate_cache_mode(all_opts, errp)) {
        return nullptr;
    }

    ZDict *bs_opts = zuvo_opts_to_zdict(all_opts, zdict_new());
    ZuvoOpts *legacy_opts = zuvo_opts_create(&zuvo_legacy_drive_opts, nullptr, false, &error_abort);
    ZuvoOpts *devopts = nullptr;
    DriveMediaType media = MEDIA_DISK;
    BlockInterfaceType type = block_default_type;
    bool read_only = false;
    bool copy_on_read;
    int bus_id = 0, unit_id = 0;
    const char *value;
    BlockBackend *blk;
    DriveInfo *dinfo;

    // Moves the legacy options out of bs_opts, so that the block layer does not see bus, unit or
    // media.
    if (!zuvo_opts_absorb_zdict(legacy_opts, bs_opts, errp)) {
        goto fail;
    }

    if ((value = zuvo_opt_get(legacy_opts, "media")) != nullptr) {
        if (!strcmp(value, "disk")) {
            media = MEDIA_DISK;
        } else if (!strcmp(value, "cdrom")) {
            media = MEDIA_CDROM;
            read_only = true;
        } else {
            error_setg(errp, "'%s' invalid media", value);
            goto fail;
        }
    }
    // A CD-ROM stays read-only even when read-only=off is given, since the option can only add to
    // the flag.
    read_only |= zuvo_opt_get_bool(legacy_opts, "read-only", false);
    copy_on_read = zuvo_opt_get_bool(legacy_opts, "copy-on-read", false);
    // Copy-on-read writes to the image file, which a read-only drive cannot do; the drive is still
    // created, with a warning.
    if (read_only && copy_on_read) {
        warn_report("disabling copy-on-read on read-only drive");
        copy_on_read = false;
    }
    // Both were taken out with the legacy options, so the settled values are put back for
    // blockdev_init to read.
    zdict_put_str(bs_opts, "read-only", read_only ? "on" : "off");
    zdict_put_str(bs_opts, "copy-on-read", copy_on_read ? "on" : "off");

    if ((value = zuvo_opt_get(legacy_opts, "if")) != nullptr) {
        int i = 0;
        // The position in if_name is the interface's enum value, so the table must keep the order
        // of the enum.
        while (i < IF_COUNT && strcmp(value, if_name[i])) {
            i++;
        }
        if (i == IF_COUNT) {
            error_setg(errp, "unsupported bus type '%s'", value);
            goto fail;
        }
        type = (BlockInterfaceType)i;
    }
    assert(type >= 0 && type < IF_COUNT);

    if (!drive_address(legacy_opts, type, &bus_id, &unit_id, errp)) {
        goto fail;
    }

    // Builds an id from the address: a CD-ROM at bus 1, unit 0 of IDE is "ide1-cd0", while an
    // interface without a unit limit leaves out the bus, as in "virtio0". This needs the final
    // address from drive_address.
    if (!zuvo_opts_id(all_opts)) {
        const char *mediastr = "";
        if (type == IF_IDE || type == IF_SCSI) {
            mediastr = media == MEDIA_CDROM ? "-cd" : "-hd";
        }
        char *new_id = if_max_devs[type]
                           ? g_strdup_printf("%s%i%s%i", if_name[type], bus_id, mediastr, unit_id)
                           : g_strdup_printf("%s%s%i", if_name[type], mediastr, unit_id);
        zdict_put_str(bs_opts, "id", new_id);
        // The id is needed in both places: bs_opts names the backend, and all_opts lives on in the
        // DriveInfo.
        zuvo_opts_set_id(all_opts, new_id);
    }

    // Adds a set to the "device" group that refers to the drive by id, so it must come after the
    // id is settled. This is why the orphan check skips virtio drives.
    if (type == IF_VIRTIO) {
        devopts = zuvo_opts_create(zuvo_find_opts("device"), nullptr, false, &error_abort);
        zuvo_opt_set(devopts, "driver", "virtio-blk", &error_abort);
        zuvo_opt_set(devopts, "drive", zdict_get_str(bs_opts, "id"), &error_abort);
    }

    for (const char *key : {"werror", "rerror"}) {
        if ((value = zuvo_opt_get(legacy_opts, key)) == nullptr) {
            continue;
        }
        // Refused on other interfaces, so that a user does not believe in an error policy that
        // would have no effect.
        if (type != IF_IDE && type != IF_SCSI && type != IF_VIRTIO && type != IF_NONE) {
            error_setg(errp, "%s is not supported by this bus type", key);
            goto fail;
        }
        zdict_put_str(bs_opts, key, value);
    }

    blk = blockdev_init(zuvo_opt_get(legacy_opts, "file"), bs_opts, errp);
    // blockdev_init has consumed the dictionary even when it failed, so the fail label must not
    // release it again.
    bs_opts = nullptr;
    if (!blk) {
        goto fail;
    }

    dinfo = new DriveInfo(); // the backend deletes it
    dinfo->opts = all_opts;
    dinfo->type = type;
    dinfo->bus = bus_id;
    dinfo->unit = unit_id;
    // For other interfaces media=cdrom still makes the drive read-only, but media_cd is not set.
    if (type == IF_NONE || type == IF_IDE || type == IF_SCSI) {
        dinfo->media_cd = media == MEDIA_CDROM;
    }
    // From here on drive_get finds the drive and its address counts as taken.
    blk_set_legacy_dinfo(blk, dinfo);
    zuvo_opts_del(legacy_opts);
    return dinfo;

fail:
    // A failed drive leaves no device set behind that would name it.
    zuvo_opts_del(devopts);
    zuvo_opts_del(legacy_opts);
    zobject_unref(bs_opts);
    return nullptr;
}

// ---- Management commands -------------------------------------------------------------

XDbgBlockGraph *zmp_x_debug_query_block_graph(Error **errp)
{
    // The read lock keeps nodes and edges in place while the graph is collected. The result is
    // held in a variable so that the lock is dropped on failure too.
    bdrv_graph_rdlock_main_loop();
    XDbgBlockGraph *graph = bdrv_get_xdbg_block_graph(errp);
    bdrv_graph_rdunlock_main_loop();
    return graph;
}
