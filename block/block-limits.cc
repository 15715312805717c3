// The request limits of a node: merged from the children that carry its
// data, defaulted when none does, then adjusted by the driver.  A refresh
// inside a transaction is undone byte for byte by its abort.
#include "util/osdep.h"
#include "block/block.h"
#include "system/bzl.h"
#include "util/error.h"
#include "util/host-utils.h"
#include "util/transactions.h"

#include <type_traits>
#include <unistd.h>

namespace
{

struct BdrvRefreshLimitsState {
    BlockDriverState *bs = nullptr;
    BlockLimits old_bl = {};
};

constexpr uint32_t max_request_alignment = 0x40000000;
static_assert(std::is_trivially_copyable_v<BlockLimits>);

// The smaller of two limits where 0 means none.
template <typename T> T min_non_zero(T a, T b)
{
    if (a == 0) {
        return b;
    }
    if (b == 0) {
        return a;
    }
    return MIN(a, b);
}

void bdrv_merge_limits(BlockLimits *dst, const BlockLimits *src)
{
    dst->pdiscard_alignment = MAX(dst->pdiscard_alignment, src->pdiscard_alignment);
    dst->opt_transfer = MAX(dst->opt_transfer, src->opt_transfer);
    dst->max_transfer = min_non_zero(dst->max_transfer, src->max_transfer);
    dst->max_hw_transfer = min_non_zero(dst->max_hw_transfer, src->max_hw_transfer);
    dst->opt_mem_alignment = MAX(dst->opt_mem_alignment, src->opt_mem_alignment);
    dst->min_mem_alignment = MAX(dst->min_mem_alignment, src->min_mem_alignment);
    dst->max_iov = min_non_zero(dst->max_iov, src->max_iov);
    dst->max_hw_iov = min_non_zero(dst->max_hw_iov, src->max_hw_iov);
}

} // namespace

static void bdrv_refresh_limits_abort(void *opaque)
{
    BdrvRefreshLimitsState *s = static_cast<BdrvRefreshLimitsState *>(opaque);
    // Byte for byte, padding included.
    memcpy(&s->bs->bl, &s->old_bl, sizeof(s->bs->bl));
}

static TransactionActionDrv bdrv_refresh_limits_drv = {
    .abort = bdrv_refresh_limits_abort,
    .commit = nullptr,
    .clean = g_free,
};

void bdrv_refresh_limits(BlockDriverState *bs, Transaction *tran, Error **errp)
{
    assert(zuvo_in_main_thread());
    BlockDriver *drv = bs->drv;

    if (tran) {
        BdrvRefreshLimitsState *s = g_new0(BdrvRefreshLimitsState, 1);
        s->bs = bs;
        memcpy(&s->old_bl, &bs->bl, sizeof(bs->bl));
        tran_add(tran, &bdrv_refresh_limits_drv, s);
    }

    // Every byte, so that an abort leaves the record exactly as it was.
    memset(static_cast<void *>(&bs->bl), 0, sizeof(bs->bl));
    if (!drv) {
        return;
    }

    // Drivers with a byte interface take any offset.
    bool byte_interface = drv->bdrv_co_preadv || drv->bdrv_aio_preadv || drv->bdrv_co_preadv_part;
    bs->bl.request_alignment = byte_interface ? 1 : 512;

    bool have_limits = false;
    BdrvChild *c;
    ZLIST_FOREACH(c, &bs->children, next)
    {
        if (c->role & (BDRV_CHILD_DATA | BDRV_CHILD_FILTERED | BDRV_CHILD_COW)) {
            bdrv_merge_limits(&bs->bl, &c->bs->bl);
            have_limits = true;
        }
        if (c->role & BDRV_CHILD_FILTERED) {
            bs->bl.has_variable_length |= c->bs->bl.has_variable_length;
        }
    }

    if (!have_limits) {
        bs->bl.min_mem_alignment = 512;
        bs->bl.opt_mem_alignment = (size_t)getpagesize();
        // What one host vector call takes.
        bs->bl.max_iov = 1024;
    }

    if (drv->bdrv_refresh_limits) {
        Error *local_err = nullptr;
        drv->bdrv_refresh_limits(bs, &local_err);
        if (local_err) {
            error_propagate(errp, local_err);
            return;
        }
    }

    if (bs->bl.zone_size) {
        assert(is_power_of_2(bs->bl.zone_size));
        bs->bl.zone_size_bits = ctz64(bs->bl.zone_size);
    }

    if (bs->bl.request_alignment > max_request_alignment) {
        error_setg(errp, "Driver requires too large request alignment");
    }
}
