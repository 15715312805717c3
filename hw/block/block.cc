// Settling a drive device's block configuration against its backend:
// block sizes and hints, permissions and run-time options, CHS geometry,
// zoned media, and loading a whole backend into memory.
#include "util/osdep.h"
#include "hw/block/block.h"
#include "block/block-backend.h"
#include "block/block-io.h"
#include "block/block_int.h"
#include "block/accounting.h"
#include "hw/core/zdev.h"
#include "migration/misc.h"
#include "util/error.h"

// The largest single request the block layer takes.
static constexpr int64_t kBdrvRequestMaxBytes = 0x7ffffe00;

// Fills buf with the backend's whole content and returns false with errp set when the size differs
// or a read fails. Ranges that the block layer reports as zero are skipped without touching buf,
// so the caller must pass a buffer that is already zero-filled.
bool blk_check_size_and_read_all(BlockBackend *blk, DeviceState *dev, void *buf, hwaddr size,
                                 Error **errp)
{
    // An incoming checkpoint-restart keeps the buffer it already has.
    if (cpr_is_incoming()) {
        return true;
    }
    int64_t blk_len = blk_getlength(blk);
    if (blk_len < 0) {
        error_setg_errno(errp, (int)-blk_len, "can't get size of %s block backend", blk_name(blk));
        return false;
    }
    // The sizes must be equal; a larger backend is refused just as a smaller one is.
    if ((uint64_t)blk_len != size) {
        g_autofree char *dev_id = zdev_get_human_name(dev);
        error_setg(errp,
                   "%s device '%s' requires %" PRIu64 " bytes, %s block backend provides %" PRIu64
                   " bytes",
                   object_get_typename(OBJECT(dev)), dev_id, (uint64_t)size, blk_name(blk),
                   (uint64_t)blk_len);
        return false;
    }
    // A larger device is a programming error and aborts here. The loop below is still needed,
    // since a status query may cover less than what was asked.
    g_assert(size <= (hwaddr)kBdrvRequestMaxBytes);

    BlockDriverState *bs = blk_bs(blk);
    int64_t offset = 0;
    while ((hwaddr)offset < size) {
        int64_t bytes = MIN((int64_t)size - offset, kBdrvRequestMaxBytes);
        int64_t pnum = 0;
        int ret = bdrv_block_status(bs, offset, bytes, &pnum, nullptr, nullptr);
        // Success with no progress would leave offset where it is and loop forever, so it becomes
        // an I/O error.
        if (ret >= 0 && pnum <= 0) {
            ret = -EIO;
        }
        if (ret >= 0 && !(ret & BDRV_STATUS_ZERO)) {
            // For 8192 bytes with data in the first half only, the first pass reads 4096 bytes at
            // offset 0 and the second finds zeros and just advances.
            ret = blk_pread(blk, offset, pnum, (uint8_t *)buf + offset, 0);
        }
        if (ret < 0) {
            g_autofree char *dev_id = zdev_get_human_name(dev);
            error_setg_errno(errp, -ret, "can't read %s block backend for %s device '%s'",
                             blk_name(blk), object_get_typename(OBJECT(dev)), dev_id);
            return false;
        }
        offset += pnum;
    }
    return true;
}

// Fills the fields that are still unset and then checks the whole set, so values given by the user
// win over the backend's but go through the same checks.
bool blkconf_blocksizes(BlockConf *conf, Error **errp)
{
    BlockBackend *blk = conf->blk;
    BlockSizes blocksizes = {};
    BlockDriverState *bs;
    bool use_blocksizes;
    bool use_bs;

    switch (conf->backend_defaults) {
    case ON_OFF_AUTO_AUTO:
        // The probe returns 0 on success, so the negation is true when blocksizes holds valid
        // numbers.
        use_blocksizes = !blk_probe_blocksizes(blk, &blocksizes);
        use_bs = false;
        break;
    case ON_OFF_AUTO_ON:
        use_blocksizes = !blk_probe_blocksizes(blk, &blocksizes);
        bs = blk_bs(blk);
        // Only this mode also copies the driver's transfer and discard limits, and it needs a
        // driver state to read them from.
        use_bs = bs != nullptr;
        break;
    case ON_OFF_AUTO_OFF:
        use_blocksizes = false;
        use_bs = false;
        break;
    default:
        abort();
    }

    // Take what the backend reports, else the classic 512 bytes.
    if (!conf->physical_block_size) {
        conf->physical_block_size = use_blocksizes ? blocksizes.phys : 512;
    }
    if (!conf->logical_block_size) {
        conf->logical_block_size = use_blocksizes ? blocksizes.log : 512;
    }
    if (use_bs) {
        bs = blk_bs(blk);
        if (!conf->opt_io_size) {
            conf->opt_io_size = bs->bl.opt_transfer;
        }
        // All ones marks an unset granularity. The discard alignment is preferred; a request
        // alignment of 1 says nothing useful, so the marker then stays.
        if (conf->discard_granularity == (uint32_t)-1) {
            if (bs->bl.pdiscard_alignment) {
                conf->discard_granularity = bs->bl.pdiscard_alignment;
            } else if (bs->bl.request_alignment != 1) {
                conf->discard_granularity = bs->bl.request_alignment;
            }
        }
    }

    if (conf->logical_block_size > conf->physical_block_size) {
        error_setg(errp, "logical_block_size > physical_block_size not supported");
        return false;
    }
    // A hint of 0 means unset and passes, since 0 is a multiple of any block size.
    if ((conf->min_io_size) % (conf->logical_block_size)) {
        error_setg(errp, "min_io_size must be a multiple of logical_block_size");
        return false;
    }
    // The hint is reported in 16-bit units of logical blocks.
    if (conf->min_io_size / conf->logical_block_size > UINT16_MAX) {
        error_setg(errp, "min_io_size must not exceed %u logical blocks", UINT16_MAX);
        return false;
    }
    if ((conf->opt_io_size) % (conf->logical_block_size)) {
        error_setg(errp, "opt_io_size must be a multiple of logical_block_size");
        return false;
    }
    // The unset marker must be let through by hand: 0xffffffff is not a multiple of 512.
    if (conf->discard_granularity != (uint32_t)-1 &&
        (conf->discard_granularity) % (conf->logical_block_size)) {
        error_setg(errp, "discard_granularity must be a multiple of logical_block_size");
        return false;
    }
    return true;
}

// Takes the permissions first, so that a refusal leaves the cache and error settings untouched,
// then resolves each AUTO option to the backend's current value and writes the results back. The
// accounting setup comes last and decides the return value.
bool blkconf_apply_backend_options(BlockConf *conf, bool readonly, bool resizable, Error **errp)
{
    BlockBackend *blk = conf->blk;
    uint64_t perm = BLK_PERM_CONSISTENT_READ;
    if (!readonly) {
        perm |= BLK_PERM_WRITE;
    }
    // What other users of the image may still do while this device holds it. Foreign writes and
    // resizes are shared only on request.
    uint64_t shared_perm = BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE_UNCHANGED;
    if (resizable) {
        shared_perm |= BLK_PERM_RESIZE;
    }
    if (conf->share_rw) {
        shared_perm |= BLK_PERM_WRITE;
    }
    if (blk_set_perm(blk, perm, shared_perm, errp) < 0) {
        return false;
    }

    bool wce;
    switch (conf->wce) {
    case ON_OFF_AUTO_ON:
        wce = true;
        break;
    case ON_OFF_AUTO_OFF:
        wce = false;
        break;
    case ON_OFF_AUTO_AUTO:
        wce = blk_enable_write_cache(blk);
        break;
    default:
        abort();
    }

    BlockdevOnError rerror = conf->rerror;
    if (rerror == BLOCKDEV_ON_ERROR_AUTO) {
        // The flag selects the policy: true asks for the one on reads, false for the one on
        // writes.
        rerror = blk_get_on_error(blk, true);
    }
    BlockdevOnError werror = conf->werror;
    if (werror == BLOCKDEV_ON_ERROR_AUTO) {
        werror = blk_get_on_error(blk, false);
    }
    blk_set_enable_write_cache(blk, wce);
    blk_set_on_error(blk, rerror, werror);

    return block_acct_setup(blk_get_stats(blk), conf->account_invalid, conf->account_failed,
                            conf->stats_intervals, conf->num_stats_intervals, errp);
}

// Completes or checks a CHS geometry. The maxima are inclusive, and ptrans may be null when the
// caller has no use for a translation.
bool blkconf_geometry(BlockConf *conf, int *ptrans, unsigned cyls_max, unsigned heads_max,
                      unsigned secs_max, Error **errp)
{
    // The guess needs all three values to be 0. A partial geometry such as cyls 100 with heads 0
    // is not completed; it fails the range check below.
    if (!conf->cyls && !conf->heads && !conf->secs) {
        hd_geometry_guess(conf->blk, &conf->cyls, &conf->heads, &conf->secs, ptrans);
    } else if (ptrans && *ptrans == BIOS_ATA_TRANSLATION_AUTO) {
        *ptrans = hd_bios_chs_auto_trans(conf->cyls, conf->heads, conf->secs);
    }
    // If all three are still 0 after the guess, there is no geometry to check and the call
    // succeeds.
    if (conf->cyls || conf->heads || conf->secs) {
        if (conf->cyls < 1 || conf->cyls > cyls_max) {
            error_setg(errp, "cyls must be between 1 and %u", cyls_max);
            return false;
        }
        if (conf->heads < 1 || conf->heads > heads_max) {
            error_setg(errp, "heads must be between 1 and %u", heads_max);
            return false;
        }
        if (conf->secs < 1 || conf->secs > secs_max) {
            error_setg(errp, "secs must be between 1 and %u", secs_max);
            return false;
        }
    }
    return true;
}

// The coarser of the two sizes counts: 512 logical on 4096 physical gives 4096.
uint32_t blkconf_zone_write_granularity(BlockConf *conf)
{
    return MAX(conf->logical_block_size, conf->physical_block_size);
}

// Checks that the granularity the device would report fits the backend's zones. The block sizes
// must be settled by blkconf_blocksizes first, because the granularity is derived from them. A
// backend that is missing or not zoned passes.
bool blkconf_check_zoned_geometry(BlockConf *conf, Error **errp)
{
    BlockDriverState *bs = blk_bs(conf->blk);
    if (!bs || bs->bl.zoned == BLK_Z_NONE) {
        return true;
    }
    uint32_t g = blkconf_zone_write_granularity(conf);
    // Reporting a coarser granularity than the backend needs is fine, while a finer one would let
    // the guest send writes that the backend refuses.
    if (g < bs->bl.write_granularity) {
        error_setg(errp,
                   "the backend requires writes to sequential zones to be a multiple of %u "
                   "bytes, which is coarser than the zone write granularity %u that would be "
                   "reported",
                   bs->bl.write_granularity, g);
        error_append_hint(errp, "Set physical_block_size=%u.\n", bs->bl.write_granularity);
        return false;
    }
    if (bs->bl.zone_size % g) {
        error_setg(errp, "zone size %llu is not a multiple of the zone write granularity %u",
                   (unsigned long long)bs->bl.zone_size, g);
        return false;
    }
    // Without a write pointer table the loop does not run. Conventional zones are passed over, as
    // they have no sequential write position.
    for (uint32_t i = 0; bs->wps && i < bs->bl.nr_zones; i++) {
        if (bdrv_zone_is_conv(bs, i)) {
            continue;
        }
        uint64_t wp = bs->wps->wp[i];
        // A pointer of 0x3000 fits a granularity of 4096, but with 8192 it leaves 0x1000 over and
        // the device is refused.
        if (wp % g) {
            error_setg(errp,
                       "write pointer 0x%llx of zone %u is not a multiple of the zone write "
                       "granularity %u",
                       (unsigned long long)wp, i, g);
            error_append_hint(errp, "The zones were written with a finer zone write "
                                    "granularity. Reset them, or attach the device with the "
                                    "block sizes that they were written with.\n");
            return false;
        }
    }
    return true;
}
