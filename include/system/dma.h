// DMA helpers: scatter-gather lists of guest-physical pieces, synchronous
// copies along them, and asynchronous block requests that map guest memory
// piece by piece into an I/O vector, waiting for bounce space when needed.
#pragma once

#include "util/osdep.h"
#include "util/aio.h"
#include "util/iov.h"
#include "system/memory-access.h"
#include "block/block-backend-seam.h"

typedef struct DeviceState DeviceState;
typedef uint64_t dma_addr_t;

typedef enum DMADirection {
    DMA_DIRECTION_TO_DEVICE = 0,    // guest memory is read
    DMA_DIRECTION_FROM_DEVICE = 1,  // guest memory is written
} DMADirection;

typedef struct ScatterGatherEntry {
    dma_addr_t base = 0;
    dma_addr_t len = 0;
} ScatterGatherEntry;

typedef struct ZUVOSGList {
    ScatterGatherEntry *sg = nullptr;
    int nsg = 0;
    int nalloc = 0;
    dma_addr_t size = 0;
    DeviceState *dev = nullptr;  // referenced while the list exists
    AddressSpace *as = nullptr;
} ZUVOSGList;

typedef BlockAIOCB *DMAIOFunc(int64_t offset, ZUVOIOVector *iov, BlockCompletionFunc *cb,
                              void *cb_opaque, void *opaque);

void zuvo_sglist_init(ZUVOSGList *qsg, DeviceState *dev, int alloc_hint, AddressSpace *as);
void zuvo_sglist_add(ZUVOSGList *qsg, dma_addr_t base, dma_addr_t len);
void zuvo_sglist_destroy(ZUVOSGList *qsg);

// Host buffer into guest memory along the list (device to memory).
MemTxResult dma_buf_read(void *ptr, dma_addr_t len, dma_addr_t *residual, ZUVOSGList *sg,
                         MemTxAttrs attrs);
// Guest memory along the list into the host buffer (memory to device).
MemTxResult dma_buf_write(void *ptr, dma_addr_t len, dma_addr_t *residual, ZUVOSGList *sg,
                          MemTxAttrs attrs);

BlockAIOCB *dma_blk_io(ZUVOSGList *sg, uint64_t offset, uint32_t align, DMAIOFunc *io_func,
                       void *io_func_opaque, BlockCompletionFunc *cb, void *opaque,
                       DMADirection dir);
// Whether ACB, a request of dma_blk_io, waits for guest memory to map (the
// bounce buffer taken) with no block request in flight below it.  Such a
// request ends only by cancelling it, which the caller then releases.
bool dma_aio_waits_for_map(BlockAIOCB *acb);
BlockAIOCB *dma_blk_read(BlockBackend *blk, ZUVOSGList *sg, uint64_t offset, uint32_t align,
                         BlockCompletionFunc *cb, void *opaque);
BlockAIOCB *dma_blk_write(BlockBackend *blk, ZUVOSGList *sg, uint64_t offset, uint32_t align,
                          BlockCompletionFunc *cb, void *opaque);
void dma_acct_start(BlockBackend *blk, BlockAcctCookie *cookie, ZUVOSGList *sg,
                    enum BlockAcctType type);

MemTxResult dma_memory_set(AddressSpace *as, dma_addr_t addr, uint8_t c, dma_addr_t len,
                           MemTxAttrs attrs);
uint64_t dma_aligned_pow2_mask(uint64_t start, uint64_t end, int max_addr_bits);
