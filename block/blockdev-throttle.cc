// Run-time I/O limits and latency histograms of a drive: the management
// commands that change the throttling a drive's "throttling." options set
// at start, and the histograms its accounting keeps per request kind.
// Main thread, BZL held.
#include "util/osdep.h"

#include "block/accounting.h"
#include "block/block-backend-global-state.h"
#include "block/block-backend-io.h"
#include "block/throttle-groups.h"
#include "block/zmp-medium.h"
#include "util/error.h"
#include "util/throttle.h"
#include "zapi/zapi-commands-block.h"

void zmp_block_set_io_throttle(BlockIOThrottle *arg, Error **errp)
{
    BlockBackend *blk = zmp_get_blk(arg->device, arg->id, errp);
    if (!blk) {
        return;
    }
    if (!blk_bs(blk)) {
        error_setg(errp, "Device has no medium");
        return;
    }

    ThrottleConfig cfg;
    throttle_config_init(&cfg);
    LeakyBucket *b = cfg.buckets;
    b[THROTTLE_BPS_TOTAL].avg = (uint64_t)arg->bps;
    b[THROTTLE_BPS_READ].avg = (uint64_t)arg->bps_rd;
    b[THROTTLE_BPS_WRITE].avg = (uint64_t)arg->bps_wr;
    b[THROTTLE_OPS_TOTAL].avg = (uint64_t)arg->iops;
    b[THROTTLE_OPS_READ].avg = (uint64_t)arg->iops_rd;
    b[THROTTLE_OPS_WRITE].avg = (uint64_t)arg->iops_wr;

    // The optional members in bucket order: burst maximum and length.
    const struct {
        bool has_max;
        int64_t max;
        bool has_length;
        int64_t length;
    } bursts[BUCKETS_COUNT] = {
        {arg->has_bps_max, arg->bps_max, arg->has_bps_max_length, arg->bps_max_length},
        {arg->has_bps_rd_max, arg->bps_rd_max, arg->has_bps_rd_max_length,
         arg->bps_rd_max_length},
        {arg->has_bps_wr_max, arg->bps_wr_max, arg->has_bps_wr_max_length,
         arg->bps_wr_max_length},
        {arg->has_iops_max, arg->iops_max, arg->has_iops_max_length, arg->iops_max_length},
        {arg->has_iops_rd_max, arg->iops_rd_max, arg->has_iops_rd_max_length,
         arg->iops_rd_max_length},
        {arg->has_iops_wr_max, arg->iops_wr_max, arg->has_iops_wr_max_length,
         arg->iops_wr_max_length},
    };
    for (int i = 0; i < BUCKETS_COUNT; i++) {
        if (bursts[i].has_max) {
            b[i].max = (uint64_t)bursts[i].max;
        }
        if (bursts[i].has_length) {
            b[i].burst_length = (uint64_t)bursts[i].length;
        }
    }
    if (arg->has_iops_size) {
        cfg.op_size = (uint64_t)arg->iops_size;
    }
    if (!throttle_is_valid(&cfg, errp)) {
        return;
    }

    ThrottleGroupMember *tgm = &blk_get_public(blk)->throttle_group_member;
    if (throttle_enabled(&cfg)) {
        if (!tgm->throttle_state) {
            blk_io_limits_enable(blk, arg->group ? arg->group : arg->device ? arg->device
                                                                             : arg->id);
        } else if (arg->group) {
            blk_io_limits_update_group(blk, arg->group);
        }
        blk_set_io_limits(blk, &cfg);
    } else if (tgm->throttle_state) {
        blk_io_limits_disable(blk);
    }
}

void zmp_block_latency_histogram_set(const char *id, bool has_boundaries,
                                     uint64List *boundaries, bool has_boundaries_read,
                                     uint64List *boundaries_read, bool has_boundaries_write,
                                     uint64List *boundaries_write, bool has_boundaries_zap,
                                     uint64List *boundaries_zap, bool has_boundaries_flush,
                                     uint64List *boundaries_flush, Error **errp)
{
    BlockBackend *blk = zmp_get_blk(nullptr, id, errp);
    if (!blk) {
        return;
    }
    BlockAcctStats *stats = blk_get_stats(blk);
    if (!has_boundaries && !has_boundaries_read && !has_boundaries_write && !has_boundaries_zap &&
        !has_boundaries_flush) {
        block_latency_histograms_clear(stats);
        return;
    }

    // In this order; a kind without its own list takes the common one, a
    // failure keeps the kinds set before it.
    const struct {
        BlockAcctType type;
        bool has_own;
        uint64List *own;
        const char *what;
    } kinds[] = {
        {BLOCK_ACCT_READ, has_boundaries_read, boundaries_read, "read"},
        {BLOCK_ACCT_WRITE, has_boundaries_write, boundaries_write, "write"},
        {BLOCK_ACCT_ZONE_APPEND, has_boundaries_zap, boundaries_zap, "append write"},
        {BLOCK_ACCT_FLUSH, has_boundaries_flush, boundaries_flush, "flush"},
    };
    for (const auto &k : kinds) {
        if (!k.has_own && !has_boundaries) {
            continue;
        }
        if (block_latency_histogram_set(stats, k.type, k.has_own ? k.own : boundaries) < 0) {
            error_setg(errp, "Device '%s' set %s boundaries fail", id, k.what);
            return;
        }
    }
}
