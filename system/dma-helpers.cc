// DMA helpers: scatter-gather lists, synchronous copies along them and the
// asynchronous scatter-gather block request.  A request maps as much of
// the list as it can, transfers it as one block request and repeats; when
// nothing can be mapped (the bounce buffer is busy) it waits as a map client.
// A transfer is kept a multiple of the caller's alignment: an excess at the
// end of a gathered vector is unmapped untouched and the list position moved
// back over it, so the next transfer starts with exactly those guest bytes.
#include "util/osdep.h"
#include "system/dma.h"
#include "accel/tcg/icount.h"
#include "util/host-utils.h"
#include <new>
#include "zom/object.h"
#include "trace/trace-system.h"

void zuvo_sglist_init(ZUVOSGList *qsg, DeviceState *dev, int alloc_hint, AddressSpace *as)
{
    qsg->sg = alloc_hint ? g_new(ScatterGatherEntry, alloc_hint) : nullptr;
    qsg->nsg = 0;
    qsg->nalloc = alloc_hint;
    qsg->size = 0;
    qsg->as = as;
    qsg->dev = dev;
    object_ref(OBJECT(dev));
}

void zuvo_sglist_add(ZUVOSGList *qsg, dma_addr_t base, dma_addr_t len)
{
    if (qsg->nsg == qsg->nalloc) {
        qsg->nalloc = 2 * qsg->nalloc + 1;
        qsg->sg = g_renew(ScatterGatherEntry, qsg->sg, qsg->nalloc);
    }
    qsg->sg[qsg->nsg].base = base;
    qsg->sg[qsg->nsg].len = len;
    qsg->size += len;
    ++qsg->nsg;
}

void zuvo_sglist_destroy(ZUVOSGList *qsg)
{
    object_unref(OBJECT(qsg->dev));
    g_free(qsg->sg);
    *qsg = ZUVOSGList();
}

// ---- Synchronous copies ------------------------------------------------------------

static MemTxResult dma_buf_rw(void *buf, dma_addr_t len, dma_addr_t *residual, ZUVOSGList *sg,
                              DMADirection dir, MemTxAttrs attrs)
{
    uint8_t *ptr = static_cast<uint8_t *>(buf);
    dma_addr_t xresidual = sg->size;
    dma_addr_t remaining = MIN(len, sg->size);
    MemTxResult res = MEMTX_OK;
    int sg_cur_index = 0;

    while (remaining > 0) {
        ScatterGatherEntry entry = sg->sg[sg_cur_index++];
        dma_addr_t xfer = MIN(remaining, entry.len);
        // Device state written before this copy must be visible with the data.
        smp_mb();
        res |= address_space_rw(sg->as, entry.base, attrs, ptr, xfer,
                                dir == DMA_DIRECTION_FROM_DEVICE);
        ptr += xfer;
        remaining -= xfer;
        xresidual -= xfer;
    }
    if (residual) {
        *residual = xresidual;
    }
    return res;
}

MemTxResult dma_buf_read(void *ptr, dma_addr_t len, dma_addr_t *residual, ZUVOSGList *sg,
                         MemTxAttrs attrs)
{
    return dma_buf_rw(ptr, len, residual, sg, DMA_DIRECTION_FROM_DEVICE, attrs);
}

MemTxResult dma_buf_write(void *ptr, dma_addr_t len, dma_addr_t *residual, ZUVOSGList *sg,
                          MemTxAttrs attrs)
{
    return dma_buf_rw(ptr, len, residual, sg, DMA_DIRECTION_TO_DEVICE, attrs);
}

MemTxResult dma_memory_set(AddressSpace *as, dma_addr_t addr, uint8_t c, dma_addr_t len,
                           MemTxAttrs attrs)
{
    smp_mb();
    return address_space_set(as, addr, c, len, attrs);
}

// ---- Asynchronous scatter-gather requests -------------------------------------------

typedef struct DMAAIOCB {
    BlockAIOCB common = {};
    AioContext *ctx = nullptr;
    BlockAIOCB *acb = nullptr;
    ZUVOSGList *sg = nullptr;
    uint32_t align = 0;
    uint64_t offset = 0;
    DMADirection dir = DMA_DIRECTION_TO_DEVICE;
    int sg_cur_index = 0;
    dma_addr_t sg_cur_byte = 0;
    ZUVOIOVector iov;
    ZUVOBH *bh = nullptr;
    DMAIOFunc *io_func = nullptr;
    void *io_func_opaque = nullptr;
} DMAAIOCB;
static_assert(std::is_standard_layout_v<DMAAIOCB>);

static void dma_blk_cb(void *opaque, int ret);
static void dma_aio_cancel(BlockAIOCB *acb);

static const AIOCBInfo dma_aiocb_info = {
    .cancel_async = dma_aio_cancel,
    .aiocb_size = sizeof(DMAAIOCB),
};

static void reschedule_dma(void *opaque)
{
    DMAAIOCB *dbs = static_cast<DMAAIOCB *>(opaque);
    assert(!dbs->acb && dbs->bh);
    zuvo_bh_delete(dbs->bh);
    dbs->bh = nullptr;
    dma_blk_cb(dbs, 0);
}

static void dma_blk_unmap(DMAAIOCB *dbs)
{
    address_space_unmap_pieces(dbs->sg->as, dbs->iov.iov, dbs->iov.niov,
                               dbs->dir != DMA_DIRECTION_TO_DEVICE);
    zuvo_iovec_reset(&dbs->iov);
}

static void dma_complete(DMAAIOCB *dbs, int ret)
{
    trace_dma_complete(dbs, ret, (void *)dbs->common.cb);
    assert(!dbs->acb && !dbs->bh);
    dma_blk_unmap(dbs);
    if (dbs->common.cb) {
        dbs->common.cb(dbs->common.opaque, ret);
    }
    zuvo_iovec_destroy(&dbs->iov);
    zuvo_aio_unref(dbs);
}

// Moves the list position back by BYTES, over entry boundaries.
static void dma_rewind_sg(DMAAIOCB *dbs, dma_addr_t bytes)
{
    while (bytes > 0) {
        if (dbs->sg_cur_byte == 0) {
            assert(dbs->sg_cur_index > 0);
            dbs->sg_cur_index--;
            dbs->sg_cur_byte = dbs->sg->sg[dbs->sg_cur_index].len;
        }
        dma_addr_t step = MIN(bytes, dbs->sg_cur_byte);
        dbs->sg_cur_byte -= step;
        bytes -= step;
    }
}

// Cuts the gathered vector down to a multiple of the alignment.  Pieces that
// fall wholly into the excess are unmapped with nothing accessed; a piece cut
// inside stays mapped and is later unmapped with its shortened length, so a
// bounce buffer writes back only what the transfer filled.  The list position
// moves back over the excess so that those bytes start the next transfer.
static void dma_trim_to_align(DMAAIOCB *dbs)
{
    size_t excess = dbs->iov.size % dbs->align;
    if (!excess) {
        return;
    }
    size_t left = excess;
    for (int i = dbs->iov.niov - 1; i >= 0 && left >= dbs->iov.iov[i].iov_len; --i) {
        left -= dbs->iov.iov[i].iov_len;
        address_space_unmap(dbs->sg->as, dbs->iov.iov[i].iov_base, dbs->iov.iov[i].iov_len,
                            dbs->dir != DMA_DIRECTION_TO_DEVICE, 0);
    }
    zuvo_iovec_discard_back(&dbs->iov, excess);
    dma_rewind_sg(dbs, excess);
}

static bool dma_overlaps_gathered(DMAAIOCB *dbs, const void *mem, dma_addr_t len)
{
    const uint8_t *p = static_cast<const uint8_t *>(mem);
    for (int i = 0; i < dbs->iov.niov; ++i) {
        const uint8_t *b = static_cast<const uint8_t *>(dbs->iov.iov[i].iov_base);
        if (p < b + dbs->iov.iov[i].iov_len && b < p + len) {
            return true;
        }
    }
    return false;
}

static void dma_wait_for_map(DMAAIOCB *dbs)
{
    trace_dma_map_wait(dbs);
    dbs->bh = aio_bh_new(dbs->ctx, reschedule_dma, dbs);
    address_space_register_map_client(dbs->sg->as, dbs->bh);
}

static void dma_blk_cb(void *opaque, int ret)
{
    DMAAIOCB *dbs = static_cast<DMAAIOCB *>(opaque);

    trace_dma_blk_cb(dbs, ret);
    assert(dbs->ctx == zuvo_get_current_aio_context());

    dbs->offset += dbs->iov.size;
    dbs->acb = nullptr;

    if (dbs->sg_cur_index == dbs->sg->nsg || ret < 0) {
        dma_complete(dbs, ret);
        return;
    }
    dma_blk_unmap(dbs);

    bool is_write = dbs->dir != DMA_DIRECTION_TO_DEVICE;
    {
        // One RCU section for the whole gathering: the pages' region
        // references are taken per run of one region (a PRD table's pages
        // are mostly of the one RAM region), all before the section ends.
        RCU_READ_LOCK_GUARD();
        AddressSpaceMapRun run;
        while (dbs->sg_cur_index < dbs->sg->nsg) {
            ScatterGatherEntry *entry = &dbs->sg->sg[dbs->sg_cur_index];
            dma_addr_t cur_addr = entry->base + dbs->sg_cur_byte;
            dma_addr_t cur_len = entry->len - dbs->sg_cur_byte;
            hwaddr plen = cur_len;
            void *mem = address_space_map_in_run(dbs->sg->as, cur_addr, &plen, is_write,
                                                 MEMTXATTRS_UNSPECIFIED, &run);
            if (!mem) {
                break;
            }
            // Writing guest memory in instruction-counting mode: pieces that
            // share host memory must not be filled by one request, whose order
            // of filling is not deterministic.  The overlapping piece goes to
            // a later step.
            if (use_icount && is_write && dma_overlaps_gathered(dbs, mem, plen)) {
                address_space_map_run_end(&run);
                address_space_unmap(dbs->sg->as, mem, plen, is_write, 0);
                break;
            }
            zuvo_iovec_add(&dbs->iov, mem, plen);
            dbs->sg_cur_byte += plen;
            if (dbs->sg_cur_byte == entry->len) {
                dbs->sg_cur_byte = 0;
                ++dbs->sg_cur_index;
            }
        }
        address_space_map_run_end(&run);
    }

    if (dbs->iov.size == 0) {
        dma_wait_for_map(dbs);
        return;
    }

    if (dbs->align > 1) {
        dma_trim_to_align(dbs);
        if (dbs->iov.size == 0) {
            // Less than one aligned unit could be mapped.  The rest of a list
            // that is no multiple of the unit, or a bounce limit below the
            // unit with no other mapping holding space, can never form a
            // whole unit; otherwise the request waits for bounce space.
            if (dbs->sg->size % dbs->align ||
                zatomic_read(&dbs->sg->as->bounce_buffer_size) == 0) {
                dma_complete(dbs, -EINVAL);
            } else {
                dma_wait_for_map(dbs);
            }
            return;
        }
    }

    dbs->acb = dbs->io_func(dbs->offset, &dbs->iov, dma_blk_cb, dbs, dbs->io_func_opaque);
    assert(dbs->acb);
}

static void dma_aio_cancel(BlockAIOCB *acb)
{
    DMAAIOCB *dbs = container_of(acb, DMAAIOCB, common);

    trace_dma_aio_cancel(dbs);
    assert(!(dbs->acb && dbs->bh));
    if (dbs->acb) {
        // The block request's completion comes back through dma_blk_cb.
        blk_aio_cancel_async(dbs->acb);
        return;
    }
    if (dbs->bh) {
        address_space_unregister_map_client(dbs->sg->as, dbs->bh);
        zuvo_bh_delete(dbs->bh);
        dbs->bh = nullptr;
    }
    if (dbs->common.cb) {
        dbs->common.cb(dbs->common.opaque, -ECANCELED);
    }
    // Nothing is mapped while the request waits; the caller releases it.
    zuvo_iovec_destroy(&dbs->iov);
}

bool dma_aio_waits_for_map(BlockAIOCB *acb)
{
    if (!acb || acb->aiocb_info != &dma_aiocb_info) {
        return false;
    }
    const DMAAIOCB *dbs = container_of(acb, DMAAIOCB, common);
    return dbs->bh && !dbs->acb;
}

BlockAIOCB *dma_blk_io(ZUVOSGList *sg, uint64_t offset, uint32_t align, DMAIOFunc *io_func,
                       void *io_func_opaque, BlockCompletionFunc *cb, void *opaque,
                       DMADirection dir)
{
    DMAAIOCB *dbs = static_cast<DMAAIOCB *>(zuvo_aio_get(&dma_aiocb_info, nullptr, cb, opaque));

    trace_dma_blk_io(dbs, io_func_opaque, offset, dir == DMA_DIRECTION_TO_DEVICE);

    dbs->acb = nullptr;
    dbs->sg = sg;
    dbs->ctx = zuvo_get_current_aio_context();
    dbs->offset = offset;
    dbs->align = align;
    dbs->sg_cur_index = 0;
    dbs->sg_cur_byte = 0;
    dbs->dir = dir;
    dbs->io_func = io_func;
    dbs->io_func_opaque = io_func_opaque;
    dbs->bh = nullptr;
    new (&dbs->iov) ZUVOIOVector();
    zuvo_iovec_init(&dbs->iov, sg->nsg);
    dma_blk_cb(dbs, 0);
    return &dbs->common;
}

static BlockAIOCB *dma_blk_read_io_func(int64_t offset, ZUVOIOVector *iov,
                                        BlockCompletionFunc *cb, void *cb_opaque,
                                        void *opaque)
{
    return blk_aio_preadv(static_cast<BlockBackend *>(opaque), offset, iov, 0, cb, cb_opaque);
}

static BlockAIOCB *dma_blk_write_io_func(int64_t offset, ZUVOIOVector *iov,
                                         BlockCompletionFunc *cb, void *cb_opaque,
                                         void *opaque)
{
    return blk_aio_pwritev(static_cast<BlockBackend *>(opaque), offset, iov, 0, cb, cb_opaque);
}

BlockAIOCB *dma_blk_read(BlockBackend *blk, ZUVOSGList *sg, uint64_t offset, uint32_t align,
                         BlockCompletionFunc *cb, void *opaque)
{
    return dma_blk_io(sg, offset, align, dma_blk_read_io_func, blk, cb, opaque,
                      DMA_DIRECTION_FROM_DEVICE);
}

BlockAIOCB *dma_blk_write(BlockBackend *blk, ZUVOSGList *sg, uint64_t offset, uint32_t align,
                          BlockCompletionFunc *cb, void *opaque)
{
    return dma_blk_io(sg, offset, align, dma_blk_write_io_func, blk, cb, opaque,
                      DMA_DIRECTION_TO_DEVICE);
}

void dma_acct_start(BlockBackend *blk, BlockAcctCookie *cookie, ZUVOSGList *sg,
                    enum BlockAcctType type)
{
    block_acct_start(blk_get_stats(blk), cookie, sg->size, type);
}

uint64_t dma_aligned_pow2_mask(uint64_t start, uint64_t end, int max_addr_bits)
{
    uint64_t max_mask = UINT64_MAX;
    if (max_addr_bits != 64) {
        max_mask = (1ULL << max_addr_bits) - 1;
    }
    uint64_t alignment_mask = start ? (start & -start) - 1 : max_mask;
    alignment_mask = MIN(alignment_mask, max_mask);
    uint64_t size_mask = MIN(end - start, max_mask);

    if (alignment_mask <= size_mask) {
        // Increment is aligned to the start.
        return alignment_mask;
    }
    // The range is smaller than the start's alignment: largest power of two
    // that fits.
    if (end - start == UINT64_MAX) {
        return UINT64_MAX;
    }
    return (1ULL << (63 - clz64(end - start + 1))) - 1;
}
