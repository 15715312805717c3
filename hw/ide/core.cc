// The IDE core: task-file registers, the PIO data port and its transfer
// windows, resets, buffered reads, the error policy with restart after
// resume, the command dispatcher and the sector data paths, and the
// device state of drives and channels.
//
// Everything runs under the BZL: port handlers on the vCPU thread,
// completions and one-shot jobs in the main loop.
#include "util/osdep.h"
#include <array>
#include "hw/ide/ide-internal.h"
#include "hw/ide/atapi.h"
#include "block/block-backend.h"
#include "block/block-backend-io.h"
#include "block/block-backend-global-state.h"
#include "hw/isa/isa.h"
#include "migration/vmstate.h"
#include "replay/replay.h"
#include "system/runstate.h"
#include "util/error-report.h"
#include "util/log.h"
#include "util/main-loop.h"
#include "util/host-facts.h"
#include "util/coroutine.h"

namespace
{
const IDEDMAOps ide_dma_nop_ops = {
    .prepare_buf = [](const IDEDMA *, int32_t) -> int32_t { return 0; },
    .rw_buf = [](const IDEDMA *, bool) -> int { return 0; },
    .restart_dma = [](const IDEDMA *) -> bool { return false; },
};

// Installed by ide_bus_init_output_irq(), so that the rest of the core can follow bus->dma->ops
// without a null test from channel set-up on.
const IDEDMA ide_dma_nop = {&ide_dma_nop_ops, {}, nullptr};

// Process-wide numbering of drive slots, for the default serial numbers.
int drive_serial = 1;

// The position in this table is what device state stores as end_transfer_fn_idx, since a function
// pointer cannot travel. Existing entries must keep their places and new ones go at the end;
// ide_drive_pio_pre_save() also relies on index 2 being ide_transfer_stop.
EndTransferFunc *const transfer_end_table[] = {
    ide_sector_read,   ide_sector_write,        ide_transfer_stop,
    ide_atapi_cmd_reply_end, ide_atapi_cmd, ide_dummy_transfer_stop,
};

// Linear search, the reverse of the lookup in ide_drive_pio_post_load(). A function that is not in
// the table, or a null one, gives -1, and the caller picks the fallback.
int transfer_end_table_idx(EndTransferFunc *fn)
{
    for (size_t i = 0; i < ARRAY_SIZE(transfer_end_table); i++) {
        if (transfer_end_table[i] == fn) {
            return (int)i;
        }
    }
    return -1;
}

// The direction of a PIO window is not stored; it is derived from the function that runs when the
// window is used up. True means data flows from the device to the guest. A window that ends in
// ide_sector_write or ide_atapi_cmd waits for the guest to fill it, so those give false. Any new
// end function has to be added here, or the first data-port access reaches the abort().
bool ide_is_pio_out(IDEState *s)
{
    if (s->end_transfer_func == ide_sector_write || s->end_transfer_func == ide_atapi_cmd) {
        return false;
    } else if (s->end_transfer_func == ide_sector_read ||
               s->end_transfer_func == ide_transfer_stop ||
               s->end_transfer_func == ide_atapi_cmd_reply_end ||
               s->end_transfer_func == ide_dummy_transfer_stop) {
        return true;
    }
    abort();
}

// Whether the guest may access the data port in this direction now.
bool ide_data_access_allowed(IDEState *s, bool is_write)
{
    if (!(s->status & DRQ_STAT)) {
        return false;
    }
    if (!s->end_transfer_func) {
        return false;
    }
    // Out of the device must pair with a read and into it with a write. For a window ending in
    // ide_sector_write the left side is false, so a write (true) is allowed and a read (false) is
    // refused.
    return ide_is_pio_out(s) != is_write;
}

// Called on each task-file register write, so that later reads show the current register values
// again and not the previous ones. The bit is set through ide_ctrl_write().
void ide_clear_hob(IDEBus *bus)
{
    bus->cmd &= ~IDE_CTRL_HOB;
}

// The hook is optional. It runs at the end of a command, and more than once on some paths:
// ide_dma_error() reaches it through ide_abort_command() and again through ide_set_inactive(), so
// a provider has to bear repeated calls.
void ide_cmd_done(IDEState *s)
{
    if (s->bus->dma->ops->cmd_done) {
        s->bus->dma->ops->cmd_done(s->bus->dma);
    }
}

// Compares by subtraction, so no sum can wrap around. On a medium of 100 sectors, sector 98 with 2
// sectors passes (2 <= 2) and sector 99 with 2 fails (2 <= 1). The first test has to come first,
// since it keeps the subtraction from going below zero.
bool ide_sect_range_ok(IDEState *s, uint64_t sector, uint64_t nb_sectors)
{
    // Starts at 0, so that a backend that reports no size leaves room for nothing but an empty
    // range at sector 0.
    uint64_t total_sectors = 0;
    blk_get_geometry(s->blk, &total_sectors);
    return sector <= total_sectors && nb_sectors <= total_sectors - sector;
}

// ---- Buffered reads ----

void ide_buffered_readv_cb(void *opaque, int ret)
{
    IDEBufferedRequest *req = static_cast<IDEBufferedRequest *>(opaque);
    // An orphaned request had its callback answered in ide_cancel_dma_sync(). Calling it again
    // would complete a command twice, and the original vector may by now serve another one, so
    // what remains is to free the bounce buffer.
    if (!req->orphaned) {
        if (!ret) {
            // Holds because ide_buffered_readv() sizes the bounce buffer from this same vector; a
            // vector changed while the read was under way would break the copy below.
            g_assert(req->ziov.size == req->original_ziov->size);
            zuvo_iovec_from_buf(req->original_ziov, 0, req->ziov.local_iov.iov_base,
                                req->original_ziov->size);
        }
        req->original_cb(req->original_opaque, ret);
    }
    // Unlinked after the callback, so a read that the callback starts still counts this one
    // towards the limit in ide_buffered_request_new().
    ZLIST_REMOVE(req, list);
    zuvo_vfree(req->ziov.local_iov.iov_base);
    g_free(req);
}

// ---- PIO sector data path ----

void ide_sector_read_cb(void *opaque, int ret);
void ide_sector_write_cb(void *opaque, int ret);
void ide_flush_cb(void *opaque, int ret);

// Raises the interrupt that ide_sector_write_cb() held back. The drive state was already brought
// up to date there, so nothing else is left to do.
void ide_sector_write_timer_cb(void *opaque)
{
    IDEState *s = static_cast<IDEState *>(opaque);
    ide_bus_set_irq(s->bus);
}

// ---- Software reset ----

void ide_restart_cb(void *opaque, bool running, RunState)
{
    IDEBus *bus = static_cast<IDEBus *>(opaque);
    if (!running) {
        return;
    }
    // A non-null bh means a restart is already scheduled, and a second resume before it runs adds
    // nothing. The work is put off to a bottom half instead of being done inside the state-change
    // notification; ide_restart_bh() deletes the bh and clears the pointer, which allows the next
    // one.
    if (!bus->bh) {
        bus->bh = zuvo_bh_new(ide_restart_bh, bus);
        zuvo_bh_schedule(bus->bh);
    }
}

// Eight byte-wide registers, with the data port at offset 0 also reachable in 16-bit and 32-bit
// accesses. The wide forms carry bulk handlers that move a run of elements in one call.
const MemoryRegionPortio ide_portio_list[] = {
    {0, 8, 1, ide_ioport_read, ide_ioport_write},
    {0, 1, 2, ide_data_readw, ide_data_writew, ide_data_readw_bulk, ide_data_writew_bulk},
    {0, 1, 4, ide_data_readl, ide_data_writel, ide_data_readl_bulk, ide_data_writel_bulk},
    PORTIO_END_OF_LIST(),
};

// A single byte port: reading gives the status without acknowledging the interrupt, writing goes
// to the device control register.
const MemoryRegionPortio ide_portio2_list[] = {
    {0, 1, 1, ide_status_read, ide_ctrl_write},
    PORTIO_END_OF_LIST(),
};

// Sets up one drive slot, whether or not a drive will be attached. The buffers and the timer made
// here belong to the slot until ide_exit() frees them.
void ide_init1(IDEBus *bus, int unit)
{
    IDEState *s = &bus->ifs[unit];
    s->bus = bus;
    s->unit = (uint8_t)unit;
    // A number is used up by each slot, empty ones too: the first channel set up takes 1 and 2,
    // the next 3 and 4.
    s->drive_serial = drive_serial++;
    // Space for 256 sectors and four bytes, aligned for any backend.
    s->io_buffer_total_len = IDE_IO_BUFFER_TOTAL_LEN;
    s->io_buffer = static_cast<uint8_t *>(zuvo_memalign(2048, (size_t)s->io_buffer_total_len));
    // Cleared because the saved PIO state carries the whole buffer, not just the part that a
    // transfer filled.
    memset(s->io_buffer, 0, (size_t)s->io_buffer_total_len);
    s->smart_selftest_data = static_cast<uint8_t *>(zuvo_memalign(512, 512));
    memset(s->smart_selftest_data, 0, 512);
    s->sector_write_timer = timer_new_ns(ZUVO_CLOCK_VIRTUAL, ide_sector_write_timer_cb, s);
}
} // namespace

// ---- Addressing ----------------------------------------------------------------------

int64_t ide_get_sector(IDEState *s)
{
    // Reads the address out of the task file in whichever of three forms the guest chose. The CHS
    // result can be -1, so callers have to test for a negative value before they use it as an
    // unsigned sector.
    int64_t sector_num;
    // Bit 6 of the device register chooses linear addressing; without it the registers are
    // cylinder, head and sector.
    if (s->select & (1 << 6)) {
        if (s->lba48) {
            // The hob registers hold the upper three bytes. The casts to 64 bits come before the
            // shifts, since shifts of 32 and 40 do not fit in an int. With hob_sector 1 and the
            // other registers 0 the result is 1 << 24, sector 16777216.
            sector_num = ((int64_t)s->hob_hcyl << 40) | ((int64_t)s->hob_lcyl << 32) |
                         ((int64_t)s->hob_sector << 24) | ((int64_t)s->hcyl << 16) |
                         ((int64_t)s->lcyl << 8) | s->sector;
        } else {
            // LBA28: head bits are address bits 24-27.
            sector_num = ((s->select & 0x0f) << 24) | (s->hcyl << 16) | (s->lcyl << 8) | s->sector;
        }
    } else {
        // CHS: sector numbers start at 1, so sector 0 gives -1.
        sector_num = ((int64_t)((s->hcyl << 8) | s->lcyl) * s->heads + (s->select & 0x0f)) *
                         s->sectors +
                     (s->sector - 1);
    }
    // A worked CHS case: with 16 heads and 63 sectors per track, cylinder 1, head 2, sector 3
    // gives (1 * 16 + 2) * 63 + 2 = 1136.
    return sector_num;
}

// The inverse of ide_get_sector(), in the same address form. The task file is the drive's only
// record of its position, so the data paths use this to step from block to block and the guest
// sees the advanced address. Bits that do not fit the chosen form are dropped.
void ide_set_sector(IDEState *s, int64_t sector_num)
{
    if (s->select & (1 << 6)) {
        if (s->lba48) {
            s->sector = (uint8_t)sector_num;
            s->lcyl = (uint8_t)(sector_num >> 8);
            s->hcyl = (uint8_t)(sector_num >> 16);
            s->hob_sector = (uint8_t)(sector_num >> 24);
            s->hob_lcyl = (uint8_t)(sector_num >> 32);
            s->hob_hcyl = (uint8_t)(sector_num >> 40);
        } else {
            // The upper half of the register holds the mode and drive bits and must survive; the
            // low four bits take address bits 24 to 27.
            s->select = (uint8_t)((s->select & 0xf0) | ((sector_num >> 24) & 0x0f));
            s->hcyl = (uint8_t)(sector_num >> 16);
            s->lcyl = (uint8_t)(sector_num >> 8);
            s->sector = (uint8_t)sector_num;
        }
    } else {
        // Also keeps the divisions below from dividing by zero: a product above zero means, with
        // counts that are not negative, that both factors are.
        int64_t per_cyl = (int64_t)s->heads * s->sectors;
        if (per_cyl <= 0) {
            // A packet device or an empty slot has no geometry: its CHS
            // registers stay as the guest wrote them.
            zuvo_log_mask(LOG_GUEST_ERROR, "ide: CHS address on a device without geometry\n");
            return;
        }
        // With 16 heads and 63 sectors, 1136 / 1008 gives cylinder 1 with 128 left; 128 / 63 is
        // head 2 and 128 % 63 + 1 is sector 3, the inverse of the case in ide_get_sector().
        unsigned cyl = (unsigned)(sector_num / per_cyl);
        int64_t r = sector_num % per_cyl;
        s->hcyl = (uint8_t)(cyl >> 8);
        s->lcyl = (uint8_t)cyl;
        s->select = (uint8_t)((s->select & 0xf0) | ((r / s->sectors) & 0x0f));
        s->sector = (uint8_t)((r % s->sectors) + 1);
    }
}

// ---- Interrupt and transfer machinery ------------------------------------------------

void ide_set_irq(IDEBus *bus)
{
    ide_bus_set_irq(bus);
}

// Opens a PIO window over buf. True means the provider has moved the data already and the caller
// has to run the end function itself; false means the guest will drain or fill the window, or the
// provider stopped the transfer. Returning instead of calling end lets a caller loop over blocks
// without growing the stack.
bool ide_transfer_start_norecurse(IDEState *s, uint8_t *buf, int size, EndTransferFunc *end)
{
    s->data_ptr = buf;
    s->data_end = buf + size;
    // Done before any data moves, because a restart after an error works from the channel's retry
    // fields, and ide_handle_rw_error() asserts that retry_unit names this drive.
    ide_set_retry(s);
    // With an error in the status the window is laid out but DRQ stays off, so
    // ide_data_access_allowed() refuses the guest.
    if (!(s->status & ERR_STAT)) {
        s->status |= DRQ_STAT;
    }
    if (!s->bus->dma->ops->pio_transfer) {
        // Stored for the guest-driven case, where ide_data_advance() calls it once the window is
        // used up.
        s->end_transfer_func = end;
        return false;
    }
    // The provider moves the data itself; false stops the transfer.
    return s->bus->dma->ops->pio_transfer(s->bus->dma);
}

void ide_transfer_start(IDEState *s, uint8_t *buf, int size, EndTransferFunc *end)
{
    // With a provider that moves data itself, end runs inside this call and can start the next
    // block. Callers therefore have to bring the count and address up to date before they call.
    if (ide_transfer_start_norecurse(s, buf, size, end)) {
        end(s);
    }
}

// Leaves an empty window, with both pointers at the start of the buffer and DRQ off, so data-port
// accesses are refused. The state is settled before the provider's hook is told that the command
// is done.
static void ide_cmd_done_and_stop(IDEState *s)
{
    s->end_transfer_func = ide_transfer_stop;
    s->data_ptr = s->io_buffer;
    s->data_end = s->io_buffer;
    s->status &= ~DRQ_STAT;
    ide_cmd_done(s);
}

// Serves both as an end function for a transfer of a single block and as a direct way to halt a
// transfer. The interrupt is left to the caller.
void ide_transfer_stop(IDEState *s)
{
    ide_cmd_done_and_stop(s);
}

// End function of a drive fresh from reset. Unlike ide_transfer_stop() it leaves the status alone
// and does not call the provider's hook, because no command is ending.
void ide_dummy_transfer_stop(IDEState *s)
{
    s->data_ptr = s->io_buffer;
    s->data_end = s->io_buffer;
    s->io_buffer[0] = 0xff;
    s->io_buffer[1] = 0xff;
    s->io_buffer[2] = 0xff;
    s->io_buffer[3] = 0xff;
}

// Replaces the whole status, which also drops BUSY, DRQ and seek complete. It raises no interrupt:
// a command handler returns true and lets the dispatcher raise it, while completion paths raise it
// themselves. Status and error are set together because the dispatcher asserts that they agree.
void ide_abort_command(IDEState *s)
{
    s->status = READY_STAT | ERR_STAT;
    s->error = ABRT_ERR;
    ide_transfer_stop(s);
}

// ---- Buffered reads and cancellation -------------------------------------------------

// A request for IOV answered through CB, or null when too many are
// outstanding; its bounce buffer is the caller's to set.
static IDEBufferedRequest *ide_buffered_request_new(IDEState *s, ZUVOIOVector *iov,
                                                    BlockCompletionFunc *cb, void *opaque)
{
    // Orphaned requests are still on the list and count too, so repeated cancels cannot pile up
    // bounce buffers without limit.
    int count = 0;
    IDEBufferedRequest *req;
    ZLIST_FOREACH(req, &s->buffered_requests, list) {
        count++;
    }
    if (count > IDE_MAX_BUFFERED_REQUESTS) {
        return nullptr;
    }
    // Zeroed memory, so the request starts out as not orphaned.
    req = g_new0(IDEBufferedRequest, 1);
    req->original_ziov = iov;
    req->original_cb = cb;
    req->original_opaque = opaque;
    return req;
}

// Reads into REQ's bounce buffer from SECTOR_NUM, completing through DONE.
static BlockAIOCB *ide_buffered_request_submit(IDEState *s, IDEBufferedRequest *req,
                                               int64_t sector_num, BlockCompletionFunc *done)
{
    // Sectors become byte offsets by a shift of 9. The request joins the list after the
    // submission, which relies on DONE running later than this call, since DONE takes the request
    // off the list.
    BlockAIOCB *aioreq = blk_aio_preadv(s->blk, sector_num << 9, &req->ziov, 0, done, req);
    ZLIST_INSERT_HEAD(&s->buffered_requests, req, list);
    return aioreq;
}

// Reads through a bounce buffer of the same size as iov. A cancelled read that completes late then
// writes into memory of its own and not into the drive's I/O buffer, which the next command may be
// using.
BlockAIOCB *ide_buffered_readv(IDEState *s, int64_t sector_num, ZUVOIOVector *iov, int,
                               BlockCompletionFunc *cb, void *opaque)
{
    IDEBufferedRequest *req = ide_buffered_request_new(s, iov, cb, opaque);
    if (!req) {
        // Over the limit, the caller still gets its answer through cb, as a failed read, and needs
        // no separate error path.
        return blk_abort_aio_request(s->blk, cb, opaque, -EIO);
    }
    zuvo_iovec_init_buf(&req->ziov, blk_blockalign(s->blk, iov->size), iov->size);
    return ide_buffered_request_submit(s, req, sector_num, ide_buffered_readv_cb);
}

// Ends the channel's DMA request before returning: one in flight below
// completes (both drives' backends are drained, again while the chain goes
// on).  One waiting for guest memory to map (a region outside RAM while the
// bounce buffer is taken) has nothing in flight below it; it is cancelled
// here, its callback answered with -ECANCELED, and released as the helpers
// leave it to us.  A call made inside the drain returns at once (draining
// again there could never end); the software reset, the job that can run
// there, waits for the end instead.
static void ide_dma_request_end(IDEBus *bus)
{
    // This flag marks the stretch in which completions may call back into this function.
    if (bus->dma_ending) {
        return;
    }
    bus->dma_ending = true;
    // Each drain ends what was in flight; the chain can submit the next step
    // inside it, which the next round ends.
    for (int round = 0; bus->dma->aiocb && !dma_aio_waits_for_map(bus->dma->aiocb); round++) {
        // The number of rounds is bounded by the transfer, which moves forward with each
        // completion; the assertion turns a chain that makes no progress into a stop instead of an
        // endless loop.
        g_assert(round < 1024);
        for (int i = 0; i < 2; i++) {
            BlockBackend *blk = bus->ifs[i].blk;
            // Two units that share a backend need it drained once.
            if (blk && (i == 0 || blk != bus->ifs[0].blk)) {
                blk_drain(blk);
            }
        }
    }
    // What is left after the loop waits for guest memory. The pointer is kept in a local because
    // the cancelled callback, ide_dma_cb(), ends in ide_set_inactive(), which clears
    // bus->dma->aiocb before the reference is dropped below.
    if (BlockAIOCB *acb = bus->dma->aiocb) {
        zuvo_log_mask(LOG_GUEST_ERROR, "ide: DMA transfer ended while waiting for guest memory\n");
        blk_aio_cancel_async(acb);
        zuvo_aio_unref(acb);
        bus->dma->aiocb = nullptr;
    }
    bus->dma_ending = false;
    // A software reset that ran during the drain stepped aside and set this flag. It is scheduled
    // again now that dma_ending is clear; before that it would step aside once more.
    if (bus->srst_deferred) {
        bus->srst_deferred = false;
        replay_bh_schedule_oneshot_event(zuvo_get_aio_context(), ide_bus_perform_srst, bus);
    }
}

// Answers the outstanding buffered reads of this drive, then ends the DMA of the whole channel.
// PIO writes and flushes are not on the list; callers follow up with ide_reset(), which cancels
// whatever pio_aiocb still names.
void ide_cancel_dma_sync(IDEState *s)
{
    IDEBufferedRequest *req;
    // The requests cannot be shortened: give each caller -ECANCELED now and
    // let the late completion only free the bounce buffer.
    ZLIST_FOREACH(req, &s->buffered_requests, list) {
        // A second cancel can find a request that was answered earlier and whose late completion
        // has not come yet; each callback gets one answer.
        if (!req->orphaned) {
            req->original_cb(req->original_opaque, -ECANCELED);
        }
        req->orphaned = true;
    }
    ide_dma_request_end(s->bus);
}

// ---- DMA routines --------------------------------------------------------------------

void ide_start_dma(IDEState *s, BlockCompletionFunc *cb)
{
    // Without a start_dma hook the command goes no further here. Callers set io_buffer_size to 0
    // first, which ide_dma_cb() reads as nothing transferred yet.
    s->io_buffer_index = 0;
    ide_set_retry(s);
    if (s->bus->dma->ops->start_dma) {
        s->bus->dma->ops->start_dma(s->bus->dma, s, cb);
    }
}

// Ends the DMA phase of a command. The request pointer and the retry record are cleared before the
// hooks run, so that a hook sees a channel with nothing pending; 0xff as retry_unit means no
// drive. more tells the provider that its descriptors were longer than the command needed.
void ide_set_inactive(IDEState *s, bool more)
{
    s->bus->dma->aiocb = nullptr;
    s->bus->retry_unit = 0xff;
    s->bus->retry_sector_num = 0;
    s->bus->retry_nsector = 0;
    if (s->bus->dma->ops->set_inactive) {
        s->bus->dma->ops->set_inactive(s->bus->dma, more);
    }
    ide_cmd_done(s);
}

// Fails a DMA command towards the guest. The provider is told that no bytes were moved and the
// scatter list is released before the status changes, and the interrupt comes last, when the guest
// can read a settled state.
void ide_dma_error(IDEState *s)
{
    if (s->bus->dma->ops->commit_buf) {
        s->bus->dma->ops->commit_buf(s->bus->dma, 0);
    }
    zuvo_sglist_destroy(&s->sg);
    ide_abort_command(s);
    ide_set_inactive(s, false);
    ide_bus_set_irq(s->bus);
}

// ---- Error policy --------------------------------------------------------------------

bool ide_handle_rw_error(IDEState *s, int error, int op)
{
    // error is a positive errno, so callers negate their result. op holds the retry flags that
    // tell a restart what to issue again. A true result means the caller must stop; false, the
    // ignore policy, means it carries on as if the request had succeeded.
    bool is_read = (op & IDE_RETRY_READ) != 0;
    BlockErrorAction action = blk_get_error_action(s->blk, is_read, error);

    if (action == BLOCK_ERROR_ACTION_STOP) {
        g_assert(s->bus->retry_unit == s->unit);
        // The command is left unfinished, with no error shown to the guest. These flags are what
        // ide_restart_bh() acts on after a resume, and they travel with the device state until
        // then.
        s->bus->error_status = op;
    } else if (action == BLOCK_ERROR_ACTION_REPORT) {
        block_acct_failed(blk_get_stats(s->blk), &s->acct);
        if (IS_IDE_RETRY_DMA(op)) {
            ide_dma_error(s);
        } else if (IS_IDE_RETRY_ATAPI(op)) {
            ide_atapi_io_error(s, -error);
        } else {
            ide_abort_command(s);
            ide_bus_set_irq(s->bus);
        }
    }
    // Called after the drive state is settled, since with the stop policy this is where the
    // machine gets stopped.
    blk_error_action(s->blk, action, is_read, error);
    return action != BLOCK_ERROR_ACTION_IGNORE;
}

// Starts a failed DMA command again from the recorded address and count, which undoes any progress
// made in the task file since they were recorded.
void ide_restart_dma(IDEState *s, enum ide_dma_cmd dma_cmd)
{
    s->unit = s->bus->retry_unit;
    ide_set_sector(s, s->bus->retry_sector_num);
    s->nsector = s->bus->retry_nsector;
    // The null provider's function is left out by comparing pointers; a real provider gets the
    // chance to put its descriptor position back to match.
    if (s->bus->dma->ops->restart_dma != ide_dma_nop_ops.restart_dma &&
        s->bus->dma->ops->restart_dma) {
        s->bus->dma->ops->restart_dma(s->bus->dma);
    }
    // Zero makes the first call of ide_dma_cb() skip the accounting of finished sectors and go
    // straight to building a list.
    s->io_buffer_size = 0;
    s->dma_cmd = dma_cmd;
    ide_start_dma(s, ide_dma_cb);
}

// Issues again the request that the stop policy held back. It may run with nothing held back,
// since each resume schedules it.
void ide_restart_bh(void *opaque)
{
    IDEBus *bus = static_cast<IDEBus *>(opaque);
    if (bus->bh) {
        zuvo_bh_delete(bus->bh);
        bus->bh = nullptr;
    }

    int error_status = bus->error_status;
    if (error_status == 0) {
        return;
    }
    IDEState *s = ide_bus_active_if(bus);
    bool is_read = (error_status & IDE_RETRY_READ) != 0;

    // Cleared before anything is issued again: the request may fail again
    // and set it anew.
    bus->error_status = 0;

    // Tested before the other kinds, so a provider that keeps its own record of failed commands
    // gets the restart to itself.
    if (error_status & IDE_RETRY_HBA) {
        if (s->bus->dma->ops->restart) {
            s->bus->dma->ops->restart(s->bus->dma);
        }
    } else if (IS_IDE_RETRY_DMA(error_status)) {
        // Has to be told apart before the read/write choice: a trim carries no read flag and would
        // otherwise go out as a write.
        if (error_status & IDE_RETRY_TRIM) {
            ide_restart_dma(s, IDE_DMA_TRIM);
        } else {
            ide_restart_dma(s, is_read ? IDE_DMA_READ : IDE_DMA_WRITE);
        }
    } else if (IS_IDE_RETRY_PIO(error_status)) {
        // The task file still names the failed block, because the completion callbacks move the
        // address after a success and not on an error. Running the same step again repeats just
        // that block; for a write, its data is still in the I/O buffer.
        if (is_read) {
            ide_sector_read(s);
        } else {
            ide_sector_write(s);
        }
    } else if (error_status & IDE_RETRY_FLUSH) {
        ide_flush_cache(s);
    } else if (IS_IDE_RETRY_ATAPI(error_status)) {
        g_assert(s->end_transfer_func == ide_atapi_cmd);
        ide_atapi_dma_restart(s);
    } else {
        abort();
    }
}

// ---- PIO sector data path ------------------------------------------------------------

namespace
{
// Completes one block of a PIO read, whether it came from the disk or was copied from what was
// read ahead. It steps the address and count, then opens the window with ide_sector_read as its
// end function, so draining this block starts the next one.
void ide_sector_read_cb(void *opaque, int ret)
{
    IDEState *s = static_cast<IDEState *>(opaque);
    s->pio_aiocb = nullptr;
    s->status &= ~BUSY_STAT;

    if (ret != 0) {
        // True covers both a reported error and a stop. With the ignore policy the block is handed
        // out with whatever the buffer holds.
        if (ide_handle_rw_error(s, -ret, IDE_RETRY_PIO | IDE_RETRY_READ)) {
            return;
        }
    }
    block_acct_done(blk_get_stats(s->blk), &s->acct);

    // Worked out again in the same way as in ide_sector_read(), which gives the same size since
    // nsector has not moved. Twenty sectors with 16 per block give a block of 16 and then one of
    // 4.
    int n = s->nsector;
    if (n > s->req_nb_sectors) {
        n = s->req_nb_sectors;
    }
    ide_set_sector(s, ide_get_sector(s) + n);
    s->nsector -= n;
    // Allow the guest to read the io_buffer.
    ide_transfer_start(s, s->io_buffer, n * 512, ide_sector_read);
    // Raised after the window is open, so a guest that answers the interrupt finds DRQ set.
    ide_bus_set_irq(s->bus);
}
} // namespace

// ---- PIO read-ahead ------------------------------------------------------------------
//
// A PIO read command reads up to IDE_PIO_AHEAD_SECTORS of its sectors in
// one request; its later DRQ blocks are then copied from what was read
// instead of each waiting for a request of its own.  Each block keeps its
// own range check, statistics entry and status/interrupt sequence, and
// the I/O buffer holds exactly what a read of the block alone puts there.
// What is held belongs to the command: a new command, a reset or a loaded
// state drops it.  A read-ahead that fails is not an error of the command:
// the block is read again alone, which gives the error (or the data) of
// the sectors the guest asked for, and the command reads its other blocks
// alone too.

void ide_pio_ahead_drop(IDEState *s)
{
    // A count of 0 is what marks nothing as held. The buffer itself is kept for the next
    // read-ahead.
    s->pio_ahead_count = 0;
    s->pio_ahead_failed = false;
}

namespace
{
// Copies the block of N sectors at SECTOR into the I/O buffer when it is
// held.
bool ide_pio_ahead_take(IDEState *s, int64_t sector, int n)
{
    // A miss also drops what is held: it is a run in ascending order, and a command whose next
    // block does not start it will not come back to it. A run shorter than the block counts as a
    // miss too, so with 3 sectors held a block of 4 is read as a whole.
    if (!s->pio_ahead_count || s->pio_ahead_sector != sector || s->pio_ahead_count < (uint32_t)n) {
        s->pio_ahead_count = 0;
        return false;
    }
    // The block is copied from the front of the run, and the three fields below move together so
    // that they keep describing the rest of it.
    memcpy(s->io_buffer, s->pio_ahead_buf + s->pio_ahead_offset, (size_t)n * 512);
    s->pio_ahead_offset += (uint32_t)n * 512;
    s->pio_ahead_sector += n;
    s->pio_ahead_count -= (uint32_t)n;
    return true;
}

// Completes a read-ahead. On success the first block goes to the drive and the rest is kept, on a
// cancel the answer is passed on, and on another error the first block is read again by itself.
void ide_pio_ahead_cb(void *opaque, int ret)
{
    IDEBufferedRequest *req = static_cast<IDEBufferedRequest *>(opaque);
    uint8_t *buf = static_cast<uint8_t *>(req->ziov.local_iov.iov_base);
    ZLIST_REMOVE(req, list);
    if (req->orphaned) {
        // Cancelled: the caller has had its answer.
        zuvo_vfree(buf);
        g_free(req);
        return;
    }
    // Everything needed from the request is copied out before it is freed, since both the block
    // completion and the second read come after that.
    IDEState *s = req->ahead_for;
    // Submitting moved the drive's buffer into the request; this hands it back, in place of any
    // other that the drive has got since.
    zuvo_vfree(s->pio_ahead_buf);
    s->pio_ahead_buf = buf;
    ZUVOIOVector *block = req->original_ziov;
    size_t first = block->size;
    int64_t sector = req->ahead_sector;
    uint32_t count = req->ahead_count;
    g_free(req);
    if (ret == 0) {
        // The guest's block goes where a read of that block alone would put it. With a block of 1
        // sector and 8 read from sector 100, first is 512: sector 100 is copied now, and 7 sectors
        // from 101 stay held at offset 512.
        zuvo_iovec_from_buf(block, 0, s->pio_ahead_buf, first);
        s->pio_ahead_sector = sector + (int64_t)(first / 512);
        s->pio_ahead_count = count - (uint32_t)(first / 512);
        s->pio_ahead_offset = (uint32_t)first;
        ide_sector_read_cb(s, 0);
    } else if (ret == -ECANCELED) {
        // A cancel must not lead to another read, or the cancel loop in ide_reset() would find new
        // work for no reason.
        ide_sector_read_cb(s, ret);
    } else {
        // Set before the second read starts, so the following blocks of this command are not read
        // ahead either. ide_pio_ahead_drop() clears it with the next command.
        s->pio_ahead_failed = true;
        s->pio_aiocb =
            ide_buffered_readv(s, sector, &s->ziov, (int)(first / 512), ide_sector_read_cb, s);
    }
}

// The sectors one request reads for the block of N at SECTOR: the rest of
// the command up to IDE_PIO_AHEAD_SECTORS, within the medium, or just N.
uint32_t ide_pio_ahead_len(IDEState *s, int64_t sector, int n)
{
    // Reading ahead is pointless when this block is the last of the command, and it is not tried
    // when the provider moves PIO data itself.
    if (s->pio_ahead_failed || s->bus->dma->ops->pio_transfer || s->nsector <= (uint32_t)n) {
        return (uint32_t)n;
    }
    uint64_t total = 0;
    blk_get_geometry(s->blk, &total);
    // The subtraction cannot go below zero, since ide_sector_read() has checked the block against
    // the medium. With 10 sectors left on the medium at most 10 are read, even if the command asks
    // for more: the block that runs past the end is refused when its turn comes, not now.
    uint64_t len =
        MIN((uint64_t)MIN(s->nsector, (uint32_t)IDE_PIO_AHEAD_SECTORS), total - (uint64_t)sector);
    // Keeps the result from falling below the block itself when IDE_PIO_AHEAD_SECTORS is the
    // smaller of the two.
    return (uint32_t)MAX(len, (uint64_t)n);
}

BlockAIOCB *ide_pio_read_ahead(IDEState *s, int64_t sector, uint32_t count)
{
    // Carries the same callback as a plain read of the block, so that ide_cancel_dma_sync() can
    // answer it without knowing which kind it is.
    IDEBufferedRequest *req = ide_buffered_request_new(s, &s->ziov, ide_sector_read_cb, s);
    if (!req) {
        return blk_abort_aio_request(s->blk, ide_sector_read_cb, s, -EIO);
    }
    // The buffer goes with the request, so that a cancelled one that
    // completes late writes into nothing the drive uses.
    uint8_t *buf = s->pio_ahead_buf;
    s->pio_ahead_buf = nullptr;
    if (!buf) {
        // Allocated at full size whatever this request needs, so that it can be used again for a
        // later request of any length.
        buf = static_cast<uint8_t *>(blk_blockalign(s->blk, (size_t)IDE_PIO_AHEAD_SECTORS * 512));
    }
    // The sectors that were held lived in the buffer that has just left the drive.
    s->pio_ahead_count = 0;
    req->ahead_for = s;
    req->ahead_sector = sector;
    req->ahead_count = count;
    zuvo_iovec_init_buf(&req->ziov, buf, (size_t)count * 512);
    return ide_buffered_request_submit(s, req, sector, ide_pio_ahead_cb);
}
} // namespace

// Starts the next block of a PIO read. It is the first step of a read command, the end function of
// each block's window and the restart after an error, so it takes its position from the task file
// alone.
void ide_sector_read(IDEState *s)
{
    s->status = READY_STAT | SEEK_STAT;
    s->error = 0;
    int64_t sector_num = ide_get_sector(s);
    int n = s->nsector;

    // Reached when the guest has drained the last block. The interrupt for that block was raised
    // with its data, so the command ends without another one.
    if (n == 0) {
        ide_transfer_stop(s);
        return;
    }
    s->status |= BUSY_STAT;
    if (n > s->req_nb_sectors) {
        n = s->req_nb_sectors;
    }
    // The negative case is a CHS address with sector number 0. It is tested before the cast, which
    // would turn -1 into a huge sector.
    if (sector_num < 0 || !ide_sect_range_ok(s, (uint64_t)sector_num, (uint64_t)n)) {
        ide_abort_command(s);
        ide_bus_set_irq(s->bus);
        block_acct_invalid(blk_get_stats(s->blk), BLOCK_ACCT_READ);
        return;
    }
    // Points at the I/O buffer for all paths below: the bounce buffer and the read-ahead both copy
    // into this vector when they complete.
    zuvo_iovec_init_buf(&s->ziov, s->io_buffer, (size_t)n * 512);
    // One entry per block; each ends as done or failed in ide_sector_read_cb() or
    // ide_handle_rw_error(), also when no disk read is needed.
    block_acct_start(blk_get_stats(s->blk), &s->acct, (int64_t)n * 512, BLOCK_ACCT_READ);
    if (ide_pio_ahead_take(s, sector_num, n)) {
        // Completes within this call, so the next window is open before the guest's data-port
        // access that drained the last one returns.
        ide_sector_read_cb(s, 0);
        return;
    }
    uint32_t len = ide_pio_ahead_len(s, sector_num, n);
    if (len > (uint32_t)n) {
        s->pio_aiocb = ide_pio_read_ahead(s, sector_num, len);
    } else {
        s->pio_aiocb = ide_buffered_readv(s, sector_num, &s->ziov, n, ide_sector_read_cb, s);
    }
}

namespace
{
// Completes one block of a PIO write. It steps the task file past the block, then either ends the
// command or opens a window for the next block, and in both cases the guest gets an interrupt.
void ide_sector_write_cb(void *opaque, int ret)
{
    IDEState *s = static_cast<IDEState *>(opaque);
    s->pio_aiocb = nullptr;
    s->status &= ~BUSY_STAT;

    if (ret != 0) {
        if (ide_handle_rw_error(s, -ret, IDE_RETRY_PIO)) {
            return;
        }
    }
    block_acct_done(blk_get_stats(s->blk), &s->acct);

    int n = s->nsector;
    if (n > s->req_nb_sectors) {
        n = s->req_nb_sectors;
    }
    // Count and address move before the next window opens, because a provider that moves data
    // itself can run ide_sector_write() again from inside ide_transfer_start().
    s->nsector -= n;
    ide_set_sector(s, ide_get_sector(s) + n);
    if (s->nsector == 0) {
        // No more sectors to write.
        ide_transfer_stop(s);
    } else {
        // The last block may be shorter than the others: 20 sectors at 16 per block leave a second
        // window of 4 * 512 = 2048 bytes.
        int n1 = s->nsector;
        if (n1 > s->req_nb_sectors) {
            n1 = s->req_nb_sectors;
        }
        ide_transfer_start(s, s->io_buffer, n1 * 512, ide_sector_write);
    }

    // The counter moves while the hack is on and not otherwise, since && stops before the
    // increment.
    if (s->win2k_install_hack && ((++s->irq_count % 16) == 0)) {
        // Some installers miss an interrupt that comes too soon after the
        // write; every 16th one is delivered a millisecond later.
        timer_mod(s->sector_write_timer,
                  zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL) + (NANOSECONDS_PER_SECOND / 1000));
    } else {
        ide_bus_set_irq(s->bus);
    }
}
} // namespace

// Runs when the guest has filled the window, so the block is complete in the I/O buffer. Unlike a
// read it goes to the backend straight from that buffer: DRQ was cleared when the window ended and
// BUSY is set here, so the guest cannot change the data during the write.
void ide_sector_write(IDEState *s)
{
    s->status = READY_STAT | SEEK_STAT | BUSY_STAT;
    int64_t sector_num = ide_get_sector(s);
    int n = s->nsector;
    if (n > s->req_nb_sectors) {
        n = s->req_nb_sectors;
    }
    // The guest has already sent the data by now; a block outside the medium is dropped here and
    // reported as an aborted command.
    if (sector_num < 0 || !ide_sect_range_ok(s, (uint64_t)sector_num, (uint64_t)n)) {
        ide_abort_command(s);
        ide_bus_set_irq(s->bus);
        block_acct_invalid(blk_get_stats(s->blk), BLOCK_ACCT_WRITE);
        return;
    }
    zuvo_iovec_init_buf(&s->ziov, s->io_buffer, (size_t)n * 512);
    block_acct_start(blk_get_stats(s->blk), &s->acct, (int64_t)n * 512, BLOCK_ACCT_WRITE);
    s->pio_aiocb = blk_aio_pwritev(s->blk, sector_num << 9, &s->ziov, 0, ide_sector_write_cb, s);
}

namespace
{
// Ends the flush command itself, status, hook and interrupt included, because the command handler
// returned false and the dispatcher does nothing more.
void ide_flush_cb(void *opaque, int ret)
{
    IDEState *s = static_cast<IDEState *>(opaque);
    s->pio_aiocb = nullptr;
    if (ret < 0) {
        if (ide_handle_rw_error(s, -ret, IDE_RETRY_FLUSH)) {
            return;
        }
    }
    // An empty slot comes here directly from ide_flush_cache() with no accounting entry started.
    if (s->blk) {
        block_acct_done(blk_get_stats(s->blk), &s->acct);
    }
    s->status = READY_STAT | SEEK_STAT;
    ide_cmd_done(s);
    ide_bus_set_irq(s->bus);
}
} // namespace

// A slot without a backend has nothing to flush and completes with success inside the call.
// Otherwise the drive stays busy until ide_flush_cb().
void ide_flush_cache(IDEState *s)
{
    if (s->blk == nullptr) {
        ide_flush_cb(s, 0);
        return;
    }
    s->status |= BUSY_STAT;
    ide_set_retry(s);
    block_acct_start(blk_get_stats(s->blk), &s->acct, 0, BLOCK_ACCT_FLUSH);
    s->pio_aiocb = blk_aio_flush(s->blk, ide_flush_cb, s);
}

// ---- TRIM ----------------------------------------------------------------------------

namespace
{
// State of one trim request while it walks the guest's range list. common must stay the first
// member: the AIO layer hands out a pointer to it and trim_aio_cancel() casts that back to the
// whole structure.
struct TrimAIOCB {
    BlockAIOCB common;
    IDEState *s;
    ZUVOIOVector *ziov;
    // Carries the result from the coroutine to the bottom half that answers the caller.
    int ret;
    // A request to stop, looked at between ranges. A discard already under way runs to its end.
    bool cancelled;
};

void trim_aio_cancel(BlockAIOCB *acb)
{
    reinterpret_cast<TrimAIOCB *>(acb)->cancelled = true;
}

const AIOCBInfo trim_aiocb_info = {
    .cancel_async = trim_aio_cancel,
    .aiocb_size = sizeof(TrimAIOCB),
};

// The callback runs while the in-flight count is still held, so a drain of the backend waits until
// the caller has had its answer. The backend is read out first and the reference dropped last,
// because the request must outlive the callback.
void ide_trim_bh_cb(void *opaque)
{
    TrimAIOCB *iocb = static_cast<TrimAIOCB *>(opaque);
    BlockBackend *blk = iocb->s->blk;
    iocb->common.cb(iocb->common.opaque, iocb->ret);
    // Paired with an increment in ide_issue_trim().
    blk_dec_in_flight(blk);
    zuvo_aio_unref(iocb);
}

// Walks the range list: 8-byte entries, the sector in bits 0-47 and the
// count in bits 48-63; a count of 0 is no range.
void coroutine_fn ide_trim_co(void *opaque)
{
    TrimAIOCB *iocb = static_cast<TrimAIOCB *>(opaque);
    IDEState *s = iocb->s;
    ZUVOIOVector *ziov = iocb->ziov;
    iocb->ret = 0;

    for (int j = 0; j < ziov->niov && iocb->ret == 0; j++) {
        // A tail shorter than 8 bytes in a segment is left out.
        size_t n = ziov->iov[j].iov_len / 8;
        const uint8_t *base = static_cast<const uint8_t *>(ziov->iov[j].iov_base);
        for (size_t i = 0; i < n; i++) {
            uint64_t entry;
            // Copied byte by byte, since guest memory gives no promise about alignment.
            memcpy(&entry, base + i * 8, 8);
            // An entry of 0x0008000000001000 is sector 0x1000 = 4096 with a count of 8.
            uint64_t sector = entry & 0x0000ffffffffffffULL;
            uint32_t count = (uint32_t)(entry >> 48);
            if (count == 0) {
                continue;
            }
            if (iocb->cancelled) {
                iocb->ret = -ECANCELED;
                break;
            }
            // Ranges before the bad one stay discarded. -EINVAL makes ide_dma_cb() fail the
            // command to the guest at once and skip the error policy, since no retry could help.
            if (!ide_sect_range_ok(s, sector, count)) {
                block_acct_invalid(blk_get_stats(s->blk), BLOCK_ACCT_UNMAP);
                iocb->ret = -EINVAL;
                break;
            }
            // Each range has an entry of its own. The drive's acct is not used, which is why the
            // DMA path leaves it alone for trims.
            BlockAcctCookie acct = {};
            block_acct_start(blk_get_stats(s->blk), &acct, (int64_t)count << 9, BLOCK_ACCT_UNMAP);
            int ret = blk_co_pdiscard(s->blk, (int64_t)(sector << 9), (int64_t)count << 9, 0);
            if (ret < 0) {
                block_acct_failed(blk_get_stats(s->blk), &acct);
                iocb->ret = ret;
                break;
            }
            block_acct_done(blk_get_stats(s->blk), &acct);
        }
    }
    // The answer goes through a scheduled event because the coroutine can finish without ever
    // waiting, for example when each entry has a count of 0. Called directly, the callback would
    // then run before ide_issue_trim() had returned the request to its caller.
    replay_bh_schedule_oneshot_event(blk_get_aio_context(s->blk), ide_trim_bh_cb, iocb);
}
} // namespace

// The position argument has no name because a trim takes its sectors from the list in ziov. The
// signature is the one dma_blk_io() expects of an I/O function, with the drive passed as opaque.
BlockAIOCB *ide_issue_trim(int64_t, ZUVOIOVector *ziov, BlockCompletionFunc *cb, void *cb_opaque,
                           void *opaque)
{
    IDEState *s = static_cast<IDEState *>(opaque);
    // Paired with a decrement in ide_trim_bh_cb().
    blk_inc_in_flight(s->blk);
    TrimAIOCB *iocb =
        static_cast<TrimAIOCB *>(blk_aio_get(&trim_aiocb_info, s->blk, cb, cb_opaque));
    iocb->s = s;
    iocb->ziov = ziov;
    iocb->ret = 0;
    iocb->cancelled = false;
    // Runs until the first discard that has to wait, then returns here; the remaining ranges go on
    // in the main loop.
    Coroutine *co = zuvo_coroutine_create(ide_trim_co, iocb);
    zuvo_coroutine_enter(co);
    return &iocb->common;
}

// ---- DMA data path -------------------------------------------------------------------

void ide_dma_cb(void *opaque, int ret)
{
    // One step of a DMA command. It is both the function the engine first calls and the completion
    // of each request: it books what the last request moved, then prepares and submits the next
    // one, until nsector reaches 0 or the descriptors run out.
    IDEState *s = static_cast<IDEState *>(opaque);
    bool stay_active = false;
    int32_t prep_size = 0;

    // -ECANCELED: a transfer ended while it waited for guest memory.
    if (ret == -EINVAL || ret == -ECANCELED) {
        // These two codes skip the error policy: neither a bad request nor a cancelled one should
        // stop the machine or be tried again.
        ide_dma_error(s);
        block_acct_failed(blk_get_stats(s->blk), &s->acct);
        return;
    }
    if (ret < 0) {
        // Indexed by the DMA kind: read, write, trim, ATAPI.
        static const int retry_kind[] = {
            IDE_RETRY_DMA | IDE_RETRY_READ,
            IDE_RETRY_DMA,
            IDE_RETRY_DMA | IDE_RETRY_TRIM,
            IDE_RETRY_READ,
        };
        // retry_kind is indexed by dma_cmd, so its order has to match the enum. False, the ignore
        // policy, falls through and books the sectors as moved.
        if (ide_handle_rw_error(s, -ret, retry_kind[s->dma_cmd])) {
            s->bus->dma->aiocb = nullptr;
            if (s->bus->dma->ops->commit_buf) {
                // No bytes are booked and the list is dropped, since a restart builds a new one.
                // After a reported error ide_dma_error() has done the same already, so both steps
                // have to bear being repeated.
                s->bus->dma->ops->commit_buf(s->bus->dma, 0);
            }
            zuvo_sglist_destroy(&s->sg);
            return;
        }
    }

    // What the last request moved, in sectors. On the first call it is 0, because the command set
    // io_buffer_size to 0, and the bookkeeping below is skipped.
    uint32_t n = (uint32_t)(s->io_buffer_size >> 9);
    if (n > s->nsector) {
        // The PRDs were longer than needed: the engine stays active.
        n = s->nsector;
        stay_active = true;
    }

    int64_t sector_num = ide_get_sector(s);
    // Guards the bookkeeping: the sectors about to be counted must be the bytes that the list
    // really covered. Eight sectors, for example, need a list of 4096 bytes.
    if (n > 0 && n * 512 != s->sg.size) {
        // The list no longer matches what the engine counted for it.
        zuvo_log_mask(LOG_GUEST_ERROR, "ide: DMA of %u sectors over a %" PRIu64 "-byte list\n", n,
                      (uint64_t)s->sg.size);
        ide_dma_error(s);
        // A trim has no entry open in the drive's acct.
        if (s->dma_cmd == IDE_DMA_READ || s->dma_cmd == IDE_DMA_WRITE) {
            block_acct_failed(blk_get_stats(s->blk), &s->acct);
        }
        return;
    }
    if (n > 0) {
        if (s->bus->dma->ops->commit_buf) {
            // Tells the provider how far the guest's descriptors were used, before the list that
            // holds the size is destroyed.
            s->bus->dma->ops->commit_buf(s->bus->dma, (uint32_t)s->sg.size);
        }
        s->io_buffer_offset += s->sg.size;
        zuvo_sglist_destroy(&s->sg);
        sector_num += n;
        ide_set_sector(s, sector_num);
        s->nsector -= n;
    }

    // End of transfer?
    if (s->nsector == 0) {
        s->status = READY_STAT | SEEK_STAT;
        ide_bus_set_irq(s->bus);
        goto eot;
    }

    // Launch next transfer.
    n = s->nsector;
    s->io_buffer_index = 0;
    // Fits in 32 bits: the largest count, 65536 sectors, is 32 MiB.
    s->io_buffer_size = (int32_t)(n * 512);
    // Builds the scatter list from the guest's descriptors and returns how many bytes of it can be
    // used, at most what was asked for; a negative result means the descriptors could not be read.
    prep_size = s->bus->dma->ops->prepare_buf(s->bus->dma, (int32_t)(n * 512));
    if (prep_size < 0) {
        ide_dma_error(s);
        return;
    }
    // The engine counts every PRD byte in io_buffer_size; the list holds
    // at most what was asked for.
    if (prep_size < (int32_t)(n * 512)) {
        // The PRDs were too short: stop without an interrupt.
        s->status = READY_STAT | SEEK_STAT;
        if (s->bus->dma->ops->commit_buf) {
            s->bus->dma->ops->commit_buf(s->bus->dma, 0);
        }
        zuvo_sglist_destroy(&s->sg);
        goto eot;
    }

    // A trim is left out because the task file holds no medium address for it; ide_trim_co()
    // checks each range on its own.
    if (s->dma_cmd != IDE_DMA_TRIM && sector_num >= 0 &&
        !ide_sect_range_ok(s, (uint64_t)sector_num, n)) {
        ide_dma_error(s);
        block_acct_invalid(blk_get_stats(s->blk), s->acct.type);
        return;
    }
    if (s->dma_cmd != IDE_DMA_TRIM && sector_num < 0) {
        ide_dma_error(s);
        block_acct_invalid(blk_get_stats(s->blk), s->acct.type);
        return;
    }

    switch (s->dma_cmd) {
    case IDE_DMA_READ:
        // The request is kept where ide_dma_request_end() looks for it, so that a reset can wait
        // for it or cancel it.
        s->bus->dma->aiocb =
            dma_blk_read(s->blk, &s->sg, (uint64_t)sector_num << 9, 512, ide_dma_cb, s);
        break;
    case IDE_DMA_WRITE:
        s->bus->dma->aiocb =
            dma_blk_write(s->blk, &s->sg, (uint64_t)sector_num << 9, 512, ide_dma_cb, s);
        break;
    case IDE_DMA_TRIM:
        // The guest's memory is the source here, as with a write: it holds the range list.
        // ide_issue_trim() ignores the offset.
        s->bus->dma->aiocb = dma_blk_io(&s->sg, (uint64_t)sector_num << 9, 512, ide_issue_trim,
                                        s, ide_dma_cb, s, DMA_DIRECTION_TO_DEVICE);
        break;
    case IDE_DMA_ATAPI:
        // Packet transfers move through the packet layer.
        ide_dma_error(s);
        break;
    }
    return;

eot:
    // The same two kinds for which ide_sector_start_dma() opened an entry.
    if (s->dma_cmd == IDE_DMA_READ || s->dma_cmd == IDE_DMA_WRITE) {
        block_acct_done(blk_get_stats(s->blk), &s->acct);
    }
    ide_set_inactive(s, stay_active);
}

// ---- Resets --------------------------------------------------------------------------

void ide_reset(IDEState *s, IDEResetKind kind)
{
    // A failed read-ahead completes by reading its block again.
    while (s->pio_aiocb) {
        // The cancel waits for the request to finish, and its callback may store a new request in
        // pio_aiocb. The pointer is cleared below if it still names the old one; otherwise the
        // loop goes round again for the new one.
        BlockAIOCB *acb = s->pio_aiocb;
        blk_aio_cancel(acb);
        if (s->pio_aiocb == acb) {
            s->pio_aiocb = nullptr;
        }
    }
    // After the loop, since a completion inside it can still leave sectors behind.
    ide_pio_ahead_drop(s);

    // A software reset keeps the translation that the guest set with command 0x91, unless it asked
    // for the defaults through set features. The identify words that show the translation have to
    // change along with it.
    if (kind == IDE_RESET_HARDWARE || s->reset_reverts) {
        s->reset_reverts = false;
        s->heads = s->drive_heads;
        s->sectors = s->drive_sectors;
        if (s->identify_set && s->drive_kind != IDE_CD) {
            ide_identify_set_words_54_58(s);
        }
    }

    s->lba48 = 0;
    s->feature = 0;
    s->error = 0;
    // The default is the largest block that cmd_set_multiple_mode() accepts. A CompactFlash drive
    // starts with multiple mode off, and READ and WRITE MULTIPLE abort until the guest sets a
    // count.
    s->mult_sectors = s->drive_kind == IDE_CFATA ? 0 : IDE_DMA_BUF_SECTORS / 16;
    s->select = 0xa0;
    s->status = READY_STAT | SEEK_STAT;
    // ATAPI specific
    s->sense_key = 0;
    s->asc = 0;
    s->ascq = 0;
    s->sense_info = 0;
    s->sense_info_valid = false;
    s->tray_open = false;
    s->tray_locked = false;
    s->cdrom_changed = 0;
    s->packet_transfer_size = 0;
    s->elementary_transfer_size = 0;
    s->io_buffer_index = 0;
    s->cd_sector_size = 0;
    s->atapi_dma = 0;
    s->cd_cur_lba = 0;
    s->cd_read_flags = 0;
    s->cd_read_subch = 0;
    // ATA DMA state
    s->io_buffer_size = 0;
    s->req_nb_sectors = 0;

    s->nsector = 1;
    s->sector = 1;
    s->hob_feature = 0;
    s->hob_sector = 0;
    s->hob_nsector = 0;
    s->hob_lcyl = 0;
    s->hob_hcyl = 0;

    // The cylinder registers carry the signature by which a guest tells device types apart: 0x14
    // and 0xeb for a packet device, zeros for a disk and 0xff for an empty slot.
    if (s->drive_kind == IDE_CD) {
        s->lcyl = 0x14;
        s->hcyl = 0xeb;
    } else if (s->blk) {
        s->lcyl = 0;
        s->hcyl = 0;
    } else {
        s->lcyl = 0xff;
        s->hcyl = 0xff;
    }

    // Set with an empty window, so that device state always finds an end function from
    // transfer_end_table and valid pointers to save.
    s->end_transfer_func = ide_dummy_transfer_stop;
    ide_dummy_transfer_stop(s);
    s->media_changed = 0;
}

// Resets both drives and then the provider. Drive state changes after the DMA has ended, and the
// provider comes last, when no request refers to it any more.
void ide_bus_reset_kind(IDEBus *bus, IDEResetKind kind)
{
    // Pending DMA goes first: it may complete into the drive state.
    ide_dma_request_end(bus);
    bus->unit = 0;
    bus->cmd = 0;
    ide_reset(&bus->ifs[0], kind);
    ide_reset(&bus->ifs[1], kind);
    ide_clear_hob(bus);
    if (bus->dma->ops->reset) {
        bus->dma->ops->reset(bus->dma);
    }
}

void ide_bus_reset(IDEBus *bus)
{
    ide_bus_reset_kind(bus, IDE_RESET_HARDWARE);
}

// The software reset itself, run as a one-shot job after the guest sets the reset bit. It stops
// each drive, resets it with its translation kept, and leaves the device signature for the guest
// to read.
void ide_bus_perform_srst(void *opaque)
{
    IDEBus *bus = static_cast<IDEBus *>(opaque);
    if (bus->dma_ending) {
        // Run inside the drain of the channel's DMA request: the reset comes
        // once that request has ended.
        bus->srst_deferred = true;
        return;
    }
    for (int i = 0; i < 2; i++) {
        IDEState *s = &bus->ifs[i];
        // Stop any PIO transfer and anything in flight.
        ide_transfer_stop(s);
        s->status = (uint8_t)((s->status & ~DRQ_STAT) | BUSY_STAT);
        // DMA belongs to the channel, so the first pass ends it for both drives; the second pass
        // has just its own buffered reads to answer.
        ide_cancel_dma_sync(s);
        ide_reset(s, IDE_RESET_SOFTWARE);

        // The device signature.
        s->select = 0xa0;
        s->nsector = 1;
        s->sector = 1;
        // In the error register after a reset this is a diagnostic code, not an error: 0x01 means
        // that the device passed. The error bit in the status stays off.
        s->error = 0x01;
        if (s->drive_kind == IDE_CD) {
            s->lcyl = 0x14;
            s->hcyl = 0xeb;
            // A packet device shows status 0 after a reset and raises no interrupt; the other
            // kinds report ready and raise one.
            s->status = 0x00;
        } else {
            s->status = READY_STAT | SEEK_STAT;
            if (s->blk) {
                s->lcyl = 0;
                s->hcyl = 0;
            } else {
                s->lcyl = 0xff;
                s->hcyl = 0xff;
            }
            ide_bus_set_irq(s->bus);
        }
    }
    // ide_ctrl_write() reacts to the bit going from 0 to 1, so clearing it here lets the next
    // write with the bit set start a new reset. srst_pending then allows a new job to be
    // scheduled.
    bus->cmd &= ~IDE_CTRL_RESET;
    bus->srst_pending = false;
}

// ---- ATA command set and dispatcher -------------------------------------------------

typedef bool ide_cmd_handler(IDEState *s, uint8_t cmd);

// A handler returns true when the command is finished and the dispatcher should clear BUSY, call
// the hook and raise the interrupt. False means that the handler or a later completion does all of
// this. flags holds one bit per drive kind that may run the command, so an entry with flags 0 is
// an opcode that does not exist.
struct IdeCmdEntry {
    ide_cmd_handler *handler = nullptr;
    int flags = 0;
};

// The bit number is the drive_kind value itself, which is what ide_cmd_permitted() shifts by.
#define HD_OK (1u << IDE_HD)
#define CD_OK (1u << IDE_CD)
#define CFA_OK (1u << IDE_CFATA)
#define HD_CFA_OK (HD_OK | CFA_OK)
#define ALL_OK (HD_OK | CD_OK | CFA_OK)
// Lies above the drive kind bits, so both share one flags word.
#define SET_DSC (1u << 8)

namespace
{
// The EXT forms use 48-bit addresses and counts.
void ide_cmd_lba48_transform(IDEState *s, int lba48)
{
    // Must run once per command. For an EXT command with both count bytes 0 it stores 65536; a
    // second run would see a non-zero nsector, mask it with 0xff and end up with 0.
    s->lba48 = (uint8_t)lba48;
    // Handle the 'magic' 0 nsector count conversion here; to avoid
    // fiddling with the rest of the read logic, we just store the full
    // sector count in nsector and ignore the HOB copy.
    if (!s->lba48) {
        if (!s->nsector) {
            s->nsector = 256;
        }
    } else {
        if (!s->nsector && !s->hob_nsector) {
            s->nsector = 65536;
        } else {
            // A high byte of 0x01 and a low byte of 0x00 give 256 sectors.
            s->nsector = (s->hob_nsector << 8) | (s->nsector & 0xff);
        }
    }
}

// Puts the device signature in the task file without a reset; status and error stay as they are.
void ide_set_signature(IDEState *s)
{
    s->select &= 0xf0; // clear head
    // put signature
    s->nsector = 1;
    s->sector = 1;
    if (s->drive_kind == IDE_CD) {
        s->lcyl = 0x14;
        s->hcyl = 0xeb;
    } else if (s->blk) {
        s->lcyl = 0;
        s->hcyl = 0;
    } else {
        s->lcyl = 0xff;
        s->hcyl = 0xff;
    }
}

bool cmd_nop(IDEState *, uint8_t)
{
    return true;
}

// Unlike most commands this one is accepted while the drive is busy, so it first has to end
// whatever is running: the PIO window, then buffered reads and DMA, and then the state they would
// complete into.
bool cmd_device_reset(IDEState *s, uint8_t)
{
    // Halt PIO (in the DRQ phase), then DMA.
    ide_transfer_stop(s);
    ide_cancel_dma_sync(s);
    // Reset any PIO commands, reset signature, etc.  Because this command
    // is a software reset, the drive keeps its translation unless told.
    ide_reset(s, IDE_RESET_SOFTWARE);
    // DEVICE RESET leaves status 0 and raises no interrupt.
    s->status = 0x00;
    return false;
}

bool cmd_data_set_management(IDEState *s, uint8_t)
{
    switch (s->feature) {
    case 0x01: // TRIM
        if (s->blk) {
            // BUSY gives way to DRQ while the engine fetches the range list from guest memory. No
            // accounting entry is opened, since each range gets its own.
            s->status = READY_STAT | SEEK_STAT | DRQ_STAT;
            s->io_buffer_size = 0;
            s->dma_cmd = IDE_DMA_TRIM;
            ide_start_dma(s, ide_dma_cb);
            return false;
        }
        break;
    }
    // Reached for other functions and for a slot without a backend.
    ide_abort_command(s);
    return true;
}

// Reads nothing from the disk and checks no range: it just leaves the address of the last sector
// in the task file, as a drive that verified them all would. Starting at 100 with 8 sectors, the
// registers end at 107.
bool cmd_verify(IDEState *s, uint8_t cmd)
{
    ide_cmd_lba48_transform(s, cmd == 0x42);
    // Without a geometry ide_set_sector() would leave the registers as they are and the command
    // would seem to succeed, so it is refused first.
    if (!(s->select & (1 << 6)) && (int64_t)s->heads * s->sectors <= 0) {
        zuvo_log_mask(LOG_GUEST_ERROR, "ide: CHS READ VERIFY on a device without geometry\n");
        ide_abort_command(s);
        return true;
    }
    // Do sector number check?
    ide_set_sector(s, ide_get_sector(s) + s->nsector - 1);
    return true;
}

bool cmd_set_multiple_mode(IDEState *s, uint8_t)
{
    // 0 turns multiple mode off; blocks of 1 to 16 sectors, powers of two.
    unsigned n = s->nsector & 0xff;
    // n & (n - 1) is 0 for powers of two: 8 & 7 is 0, while 6 & 5 is 4 and aborts. For 0 the left
    // side is 0 as well, which lets the value that turns the mode off through.
    if (n > IDE_DMA_BUF_SECTORS / 16 || (n & (n - 1)) != 0) {
        ide_abort_command(s);
    } else {
        s->mult_sectors = (int)n;
    }
    return true;
}

bool cmd_read_multiple(IDEState *s, uint8_t cmd)
{
    if (!s->blk || !s->mult_sectors) {
        ide_abort_command(s);
        return true;
    }
    // 0x29 is the EXT form; 0xc4 shares this handler with 28-bit counts.
    ide_cmd_lba48_transform(s, cmd == 0x29);
    s->req_nb_sectors = s->mult_sectors;
    ide_sector_read(s);
    return false;
}

bool cmd_write_multiple(IDEState *s, uint8_t cmd)
{
    if (!s->blk || !s->mult_sectors) {
        ide_abort_command(s);
        return true;
    }
    ide_cmd_lba48_transform(s, cmd == 0x39);
    s->req_nb_sectors = s->mult_sectors;
    // The first window is the smaller of the whole command and one block; ide_sector_write_cb()
    // sizes the later ones in the same way.
    int n = MIN((int)s->nsector, s->req_nb_sectors);
    // BUSY is cleared because the guest has to send data first. Nothing reaches the disk until the
    // window is full and ide_sector_write() runs.
    s->status = SEEK_STAT | READY_STAT;
    ide_transfer_start(s, s->io_buffer, 512 * n, ide_sector_write);
    s->media_changed = 1;
    return false;
}

bool cmd_read_pio(IDEState *s, uint8_t cmd)
{
    if (s->drive_kind == IDE_CD) {
        // A packet device answers READ SECTORS with its signature.
        ide_set_signature(s);
        ide_abort_command(s);
        return true;
    }
    if (!s->blk) {
        ide_abort_command(s);
        return true;
    }
    ide_cmd_lba48_transform(s, cmd == 0x24);
    // One sector per window and per interrupt, whatever multiple count is set.
    s->req_nb_sectors = 1;
    ide_sector_read(s);
    return false;
}

bool cmd_write_pio(IDEState *s, uint8_t cmd)
{
    if (!s->blk) {
        ide_abort_command(s);
        return true;
    }
    ide_cmd_lba48_transform(s, cmd == 0x34);
    s->req_nb_sectors = 1;
    s->status = SEEK_STAT | READY_STAT;
    ide_transfer_start(s, s->io_buffer, 512, ide_sector_write);
    s->media_changed = 1;
    return false;
}

// Opens one accounting entry for the whole command, in contrast to PIO, where each block has its
// own. ide_dma_cb() closes it when the last sector has moved.
void ide_sector_start_dma(IDEState *s, enum ide_dma_cmd dma_cmd)
{
    s->status = READY_STAT | SEEK_STAT | DRQ_STAT;
    s->io_buffer_size = 0;
    s->dma_cmd = dma_cmd;
    switch (dma_cmd) {
    case IDE_DMA_READ:
        block_acct_start(blk_get_stats(s->blk), &s->acct, (int64_t)s->nsector * 512,
                         BLOCK_ACCT_READ);
        break;
    case IDE_DMA_WRITE:
        block_acct_start(blk_get_stats(s->blk), &s->acct, (int64_t)s->nsector * 512,
                         BLOCK_ACCT_WRITE);
        break;
    default:
        break;
    }
    ide_start_dma(s, ide_dma_cb);
}

bool cmd_read_dma(IDEState *s, uint8_t cmd)
{
    if (!s->blk) {
        ide_abort_command(s);
        return true;
    }
    ide_cmd_lba48_transform(s, cmd == 0x25);
    ide_sector_start_dma(s, IDE_DMA_READ);
    return false;
}

bool cmd_write_dma(IDEState *s, uint8_t cmd)
{
    if (!s->blk) {
        ide_abort_command(s);
        return true;
    }
    ide_cmd_lba48_transform(s, cmd == 0x35);
    ide_sector_start_dma(s, IDE_DMA_WRITE);
    s->media_changed = 1;
    return false;
}

bool cmd_flush_cache(IDEState *s, uint8_t)
{
    // No test for a backend is needed: ide_flush_cache() completes at once for an empty slot.
    ide_flush_cache(s);
    return false;
}

bool cmd_seek(IDEState *, uint8_t)
{
    return true;
}

bool cmd_read_native_max(IDEState *s, uint8_t cmd)
{
    // Refuse if no sectors are addressable (e.g. medium not inserted).
    if (s->nb_sectors == 0) {
        ide_abort_command(s);
        return true;
    }
    ide_cmd_lba48_transform(s, cmd == 0x27);
    // The native geometry, then the current translation back.
    int heads = s->heads, sectors = s->sectors;
    // The swap matters for CHS addressing, where ide_set_sector() converts with the current heads
    // and sectors. The last sector is to be shown in the drive's own geometry, even while the
    // guest runs with a translation.
    s->heads = s->drive_heads;
    s->sectors = s->drive_sectors;
    ide_set_sector(s, s->nb_sectors - 1);
    s->heads = heads;
    s->sectors = sectors;
    return true;
}

bool cmd_check_power_mode(IDEState *s, uint8_t)
{
    s->nsector = 0xff; // device active or idle
    return true;
}

bool cmd_specify(IDEState *s, uint8_t)
{
    if (s->blk && s->drive_kind != IDE_CD) {
        // Keeps the sectors per track within a byte, the range that ide_drive_post_load() also
        // demands of a loaded state. The sector count register supplies it.
        if (s->nsector < 1 || s->nsector > 255) {
            ide_abort_command(s);
            return true;
        }
        s->sectors = (int)s->nsector;
        // The head field holds the highest head number, so 0xaf means 15 + 1 = 16 heads and the
        // result lies between 1 and 16.
        s->heads = (s->select & 0x0f) + 1;
        if (s->identify_set) {
            ide_identify_set_words_54_58(s);
        }
        return true;
    }
    ide_abort_command(s);
    return true;
}

bool cmd_exec_dev_diagnostic(IDEState *s, uint8_t)
{
    ide_set_signature(s);
    s->select = 0xa0;
    // A diagnostic code with the error bit off. The handler must therefore return false: the
    // dispatcher asserts that error and status agree, and this pair would fail that.
    s->error = 0x01;
    if (s->drive_kind == IDE_CD) {
        s->status = 0; // a packet device reports status 0 after the diagnostic
    } else {
        s->status = READY_STAT | SEEK_STAT;
        // Completed here, outside the dispatcher.
        ide_bus_set_irq(s->bus);
    }
    return false;
}

bool cmd_packet(IDEState *s, uint8_t)
{
    // overlapping commands not supported
    if (s->feature & 0x02) {
        ide_abort_command(s);
        return true;
    }
    s->status = READY_STAT | SEEK_STAT;
    // Bit 0 of the feature register asks for DMA in the data phase. ide_drive_pio_post_load()
    // derives the field in the same way, so it is not saved.
    s->atapi_dma = s->feature & 1;
    if (s->atapi_dma) {
        s->dma_cmd = IDE_DMA_ATAPI;
    }
    // For a packet command this register tells the guest the reason for the transfer; 1 means that
    // the device waits for the command packet. The 12-byte window then ends in ide_atapi_cmd().
    s->nsector = 1;
    ide_transfer_start(s, s->io_buffer, 12, ide_atapi_cmd);
    return false;
}

bool cmd_set_features(IDEState *s, uint8_t)
{
    uint16_t *identify_data;

    if (!s->blk) {
        ide_abort_command(s);
        return true;
    }
    identify_data = reinterpret_cast<uint16_t *>(s->identify_data);
    switch (s->feature) {
    case 0x01: // 8-bit I/O enable (CompactFlash)
    case 0x81: // 8-bit I/O disable (CompactFlash)
        if (s->drive_kind != IDE_CFATA) {
            goto abort_cmd;
        }
        // Bit 7 separates the pair: 0x01 turns 8-bit transfers on and 0x81 turns them off. The
        // data-port handlers look at io8 on each 16-bit access.
        s->io8 = !(s->feature & 0x80);
        return true;
    case 0x02: // write cache enable
        blk_set_enable_write_cache(s->blk, true);
        // Bit 5 of identify word 85 shows the write cache as enabled. It is also what
        // ide_drive_post_load() reads to set the backend again, so it has to follow the backend's
        // setting.
        identify_data[85] = (uint16_t)((1 << 14) | (1 << 5) | 1);
        return true;
    case 0x82: // write cache disable
        blk_set_enable_write_cache(s->blk, false);
        identify_data[85] = (uint16_t)((1 << 14) | 1);
        // Turning the cache off must also push out what it holds. The flush completes the command
        // later, hence the false.
        ide_flush_cache(s);
        return false;
    case 0xcc: // reverting to power-on defaults enable
        s->reset_reverts = true;
        return true;
    case 0x66: // reverting to power-on defaults disable
        s->reset_reverts = false;
        return true;
    case 0xaa: // read look-ahead enable
    case 0x55: // read look-ahead disable
    case 0x05: // set advanced power management mode
    case 0x85: // disable advanced power management mode
    case 0x69: // NOP
    case 0x67: // NOP
    case 0x96: // NOP
    case 0x9a: // NOP
    case 0x42: // enable Automatic Acoustic Mode
    case 0xc2: // disable Automatic Acoustic Mode
        // Accepted so that a guest sees success, with no effect on the drive.
        return true;
    case 0x03: { // set transfer mode
        // The low three bits are the mode number and the rest the kind of transfer. A count of
        // 0x45 gives kind 0x08 and mode 5, so word 88 becomes 0x3f | 1 << 13 = 0x203f: the low
        // byte lists the modes on offer, the high byte the chosen one. The other two words go back
        // to none chosen.
        uint8_t val = s->nsector & 0x07;
        switch (s->nsector >> 3) {
        case 0x00: // pio default
        case 0x01: // pio mode
            identify_data[62] = 0x07;
            identify_data[63] = 0x07;
            identify_data[88] = 0x3f;
            break;
        case 0x02: // sigle word dma mode
            identify_data[62] = (uint16_t)(0x07 | (1 << (val + 8)));
            identify_data[63] = 0x07;
            identify_data[88] = 0x3f;
            break;
        case 0x04: // mdma mode
            identify_data[62] = 0x07;
            identify_data[63] = (uint16_t)(0x07 | (1 << (val + 8)));
            identify_data[88] = 0x3f;
            break;
        case 0x08: // udma mode
            identify_data[62] = 0x07;
            identify_data[63] = 0x07;
            identify_data[88] = (uint16_t)(0x3f | (1 << (val + 8)));
            break;
        default:
            goto abort_cmd;
        }
        return true;
    }
    }

abort_cmd:
    ide_abort_command(s);
    return true;
}

// ---- CompactFlash commands ----

bool cmd_cfa_req_ext_error_code(IDEState *s, uint8_t)
{
    // Delivers a code in the error register without setting the error bit, so the handler
    // completes by itself and returns false to stay clear of the dispatcher's assertion.
    s->error = 0x09; // miscellaneous error
    s->status = READY_STAT | SEEK_STAT;
    ide_bus_set_irq(s->bus);
    return false;
}

// Erases nothing; the command just completes with success.
bool cmd_cfa_erase_sectors(IDEState *s, uint8_t cmd)
{
    // WIN_SECURITY_FREEZE_LOCK has the same ID as CFA_WEAR_LEVEL
    if (cmd == 0xf5) {
        s->nsector = 0;
    }
    if (cmd == 0xc0) {
        s->media_changed = 1;
    }
    return true;
}

bool cmd_cfa_translate_sector(IDEState *s, uint8_t)
{
    s->status = READY_STAT | SEEK_STAT;
    memset(s->io_buffer, 0, 0x200);
    s->io_buffer[0x00] = s->hcyl;                 // Cyl MSB
    s->io_buffer[0x01] = s->lcyl;                 // Cyl LSB
    s->io_buffer[0x02] = s->select;               // Head
    s->io_buffer[0x03] = s->sector;               // Sector
    int64_t sector = ide_get_sector(s);
    s->io_buffer[0x04] = (uint8_t)(sector >> 16); // LBA MSB
    s->io_buffer[0x05] = (uint8_t)(sector >> 8);  // LBA
    s->io_buffer[0x06] = (uint8_t)(sector >> 0);  // LBA LSB
    s->io_buffer[0x13] = 0x00;                    // Erase flag
    s->io_buffer[0x18] = 0x00;                    // Hot count
    s->io_buffer[0x19] = 0x00;                    // Hot count
    s->io_buffer[0x1a] = 0x01;                    // Hot count
    // A window of one block: once it is drained ide_transfer_stop() ends the command.
    ide_transfer_start(s, s->io_buffer, 0x200, ide_transfer_stop);
    ide_bus_set_irq(s->bus);
    return false;
}

// The metadata store has SIZE bytes at STORAGE (none here): what a read
// or write of the guest's block moves is bounded by what is there.
int64_t cfa_mdata_len(IDEState *s, int64_t offset)
{
    // The transfer block has 512 bytes, and its first two hold the media status, which leaves 510
    // for data.
    int64_t want = MIN((int64_t)s->nsector * 512, (int64_t)510);
    int64_t avail = (int64_t)s->mdata_size - offset;
    // An offset past the end of the store makes avail negative, and the result is then 0. With
    // 1024 bytes in the store and offset 512, want is 510 and avail 512, so 510 bytes move.
    return MAX((int64_t)0, MIN(avail, want));
}

bool cmd_cfa_access_metadata_storage(IDEState *s, uint8_t)
{
    uint16_t *p = reinterpret_cast<uint16_t *>(s->io_buffer);
    // The cylinder registers count 512-byte units: a value of 1 is byte offset 512.
    int64_t offset = (int64_t)((s->hcyl << 8) | s->lcyl) << 9;

    switch (s->feature) {
    case 0x02: // Inquiry Metadata Storage
        memset(s->io_buffer, 0, 0x200);
        p[0] = 0x0001;                                 // Data format revision
        p[1] = 0x0000;                                 // Media property: silicon
        p[2] = (uint16_t)s->media_changed;             // Media status
        p[3] = (uint16_t)(s->mdata_size & 0xffff);     // Capacity in bytes (low)
        p[4] = (uint16_t)((s->mdata_size >> 16) & 0xffff); // Capacity in bytes (high)
        {
            // Rounds up to whole sectors: 1025 bytes give 1024 / 512 + 1 = 3.
            uint32_t sectors = (uint32_t)((s->mdata_size - 1) / 512 + 1);
            p[5] = (uint16_t)(sectors & 0xffff); // Sectors (low)
            p[6] = (uint16_t)(sectors >> 16);    // Sectors (high)
        }
        break;
    case 0x03: // Read Metadata Storage
        if (offset > (int64_t)s->mdata_size + 2) {
            s->error = ABRT_ERR;
            break;
        }
        p[0] = (uint16_t)s->media_changed;
        if (s->nsector) {
            int64_t n = cfa_mdata_len(s, offset);
            if (n > 0) {
                memcpy(s->io_buffer + 2, s->mdata_storage + offset, (size_t)n);
            }
        }
        break;
    case 0x04: // Write Metadata Storage
        if (offset > (int64_t)s->mdata_size + 2) {
            s->error = ABRT_ERR;
            break;
        }
        s->media_changed = 0;
        if (s->nsector) {
            int64_t n = cfa_mdata_len(s, offset);
            if (n > 0) {
                memcpy(s->mdata_storage + offset, s->io_buffer + 2, (size_t)n);
            }
        }
        break;
    default:
        ide_abort_command(s);
        return true;
    }

    ide_transfer_start(s, s->io_buffer, 0x200, ide_transfer_stop);
    s->status = 0x00; // NOTE: READY is _not_ set
    ide_bus_set_irq(s->bus);
    return false;
}

bool cmd_ibm_sense_condition(IDEState *s, uint8_t)
{
    switch (s->feature) {
    case 0x01: // sense temperature in device
        s->nsector = 0x50; // +20 C
        break;
    default:
        ide_abort_command(s);
        return true;
    }
    return true;
}

} // namespace

// The ATA command table: which opcodes exist, which drive kinds may run
// them, and whether success sets seek complete.
static constexpr auto ide_cmd_table = [] {
    // Built at compile time. Opcodes not listed keep a null handler and flags 0, so
    // ide_cmd_permitted() has to be asked before a handler is called.
    std::array<IdeCmdEntry, 256> t{};
    t[0x03] = {cmd_cfa_req_ext_error_code, CFA_OK};
    t[0x06] = {cmd_data_set_management, HD_CFA_OK};
    t[0x08] = {cmd_device_reset, CD_OK};
    t[0x10] = {cmd_nop, HD_CFA_OK | SET_DSC};
    t[0x20] = {cmd_read_pio, ALL_OK};
    t[0x21] = {cmd_read_pio, HD_CFA_OK};
    t[0x24] = {cmd_read_pio, HD_CFA_OK};
    t[0x25] = {cmd_read_dma, HD_CFA_OK};
    t[0x27] = {cmd_read_native_max, HD_CFA_OK | SET_DSC};
    t[0x29] = {cmd_read_multiple, HD_CFA_OK};
    t[0x30] = {cmd_write_pio, HD_CFA_OK};
    t[0x31] = {cmd_write_pio, HD_CFA_OK};
    t[0x34] = {cmd_write_pio, HD_CFA_OK};
    t[0x35] = {cmd_write_dma, HD_CFA_OK};
    t[0x38] = {cmd_write_pio, CFA_OK};
    t[0x39] = {cmd_write_multiple, HD_CFA_OK};
    t[0x3c] = {cmd_write_pio, HD_CFA_OK};
    t[0x40] = {cmd_verify, HD_CFA_OK | SET_DSC};
    t[0x41] = {cmd_verify, HD_CFA_OK | SET_DSC};
    t[0x42] = {cmd_verify, HD_CFA_OK | SET_DSC};
    t[0x70] = {cmd_seek, HD_CFA_OK | SET_DSC};
    t[0x87] = {cmd_cfa_translate_sector, CFA_OK};
    t[0x90] = {cmd_exec_dev_diagnostic, ALL_OK};
    t[0x91] = {cmd_specify, HD_CFA_OK | SET_DSC};
    t[0x94] = {cmd_nop, HD_CFA_OK};
    t[0x95] = {cmd_nop, HD_CFA_OK};
    t[0x96] = {cmd_nop, HD_CFA_OK};
    t[0x97] = {cmd_nop, HD_CFA_OK};
    t[0x98] = {cmd_check_power_mode, HD_CFA_OK | SET_DSC};
    t[0x99] = {cmd_nop, HD_CFA_OK};
    t[0xa0] = {cmd_packet, CD_OK};
    t[0xa1] = {cmd_identify_packet, CD_OK};
    t[0xb0] = {cmd_smart, HD_CFA_OK | SET_DSC};
    t[0xb8] = {cmd_cfa_access_metadata_storage, CFA_OK};
    t[0xc0] = {cmd_cfa_erase_sectors, CFA_OK | SET_DSC};
    t[0xc4] = {cmd_read_multiple, HD_CFA_OK};
    t[0xc5] = {cmd_write_multiple, HD_CFA_OK};
    t[0xc6] = {cmd_set_multiple_mode, HD_CFA_OK | SET_DSC};
    t[0xc8] = {cmd_read_dma, HD_CFA_OK};
    t[0xc9] = {cmd_read_dma, HD_CFA_OK};
    t[0xca] = {cmd_write_dma, HD_CFA_OK};
    t[0xcb] = {cmd_write_dma, HD_CFA_OK};
    t[0xcd] = {cmd_write_multiple, CFA_OK};
    t[0xe0] = {cmd_nop, HD_CFA_OK};
    t[0xe1] = {cmd_nop, HD_CFA_OK};
    t[0xe2] = {cmd_nop, HD_CFA_OK};
    t[0xe3] = {cmd_nop, HD_CFA_OK};
    t[0xe5] = {cmd_check_power_mode, HD_CFA_OK | SET_DSC};
    t[0xe6] = {cmd_nop, HD_CFA_OK};
    t[0xe7] = {cmd_flush_cache, ALL_OK};
    t[0xea] = {cmd_flush_cache, HD_CFA_OK};
    t[0xec] = {cmd_identify, ALL_OK};
    t[0xef] = {cmd_set_features, ALL_OK | SET_DSC};
    t[0xf0] = {cmd_ibm_sense_condition, CFA_OK | SET_DSC};
    t[0xf5] = {cmd_cfa_erase_sectors, HD_CFA_OK | SET_DSC};
    t[0xf8] = {cmd_read_native_max, HD_CFA_OK | SET_DSC};
    return t;
}();
// Counts the opcodes that some drive kind accepts. Adding or removing an entry means changing the
// number below; one added or lost by accident stops the build.
static_assert([] {
    int n = 0;
    for (const IdeCmdEntry &e : ide_cmd_table) {
        n += e.flags != 0;
    }
    return n;
}() == 56);

static bool ide_cmd_permitted(IDEState *s, uint32_t cmd)
{
    // The size is tested first, since val comes from a port write and is 32 bits wide here.
    return cmd < ide_cmd_table.size() && (ide_cmd_table[cmd].flags & (1u << s->drive_kind));
}

// Checks whether the selected drive takes the command, then runs its handler. Commands that cannot
// be accepted while a drive is busy or absent are dropped without a trace; an opcode unknown to
// this drive kind is aborted with an interrupt.
void ide_bus_exec_cmd(IDEBus *bus, uint32_t val)
{
    IDEState *s = ide_bus_active_if(bus);

    // An absent unit 1 ignores every command.
    if (s != bus->ifs && !s->blk) {
        return;
    }
    // Only DEVICE RESET is allowed while busy or with DRQ, and only on a CD.
    if ((s->status & (BUSY_STAT | DRQ_STAT)) && !(val == 0x08 && s->drive_kind == IDE_CD)) {
        return;
    }
    if (!ide_cmd_permitted(s, val)) {
        ide_abort_command(s);
        ide_bus_set_irq(s->bus);
        return;
    }

    // The drive is busy while the handler runs, and error starts at 0, so a handler that succeeds
    // need not touch either.
    s->status = READY_STAT | BUSY_STAT;
    s->error = 0;
    s->io_buffer_offset = 0;
    ide_pio_ahead_drop(s);

    bool complete = ide_cmd_table[val].handler(s, (uint8_t)val);
    if (complete) {
        s->status &= ~BUSY_STAT;
        // A handler that returns true must set error and the error bit together, as
        // ide_abort_command() does, or neither.
        g_assert(!!s->error == !!(s->status & ERR_STAT));
        // Seek complete is granted on success alone; an aborted command keeps the status that the
        // abort gave it.
        if ((ide_cmd_table[val].flags & SET_DSC) && !s->error) {
            s->status |= SEEK_STAT;
        }
        ide_cmd_done(s);
        ide_bus_set_irq(s->bus);
    }
}

// ---- Registers -----------------------------------------------------------------------

void ide_ioport_write(void *opaque, uint32_t addr, uint32_t val)
{
    IDEBus *bus = static_cast<IDEBus *>(opaque);
    IDEState *s = ide_bus_active_if(bus);
    int reg_num = (int)(addr & 7);

    // The command register is always taken, busy or not.
    if (reg_num != 7 && (s->status & (BUSY_STAT | DRQ_STAT))) {
        return;
    }

    switch (reg_num) {
    case 0:
        break;
    case 1:
        ide_clear_hob(bus);
        // Both drives of the channel take each write, whichever is selected. The old value moves
        // to the hob copy first, so two writes in a row give a 16-bit value: writing 0x01 and then
        // 0x00 to the count leaves hob_nsector 1 and nsector 0, which an EXT command takes as 256
        // sectors.
        bus->ifs[0].hob_feature = bus->ifs[0].feature;
        bus->ifs[1].hob_feature = bus->ifs[1].feature;
        bus->ifs[0].feature = (uint8_t)val;
        bus->ifs[1].feature = (uint8_t)val;
        break;
    case 2:
        ide_clear_hob(bus);
        bus->ifs[0].hob_nsector = (uint8_t)bus->ifs[0].nsector;
        bus->ifs[1].hob_nsector = (uint8_t)bus->ifs[1].nsector;
        bus->ifs[0].nsector = val & 0xff;
        bus->ifs[1].nsector = val & 0xff;
        break;
    case 3:
        ide_clear_hob(bus);
        bus->ifs[0].hob_sector = bus->ifs[0].sector;
        bus->ifs[1].hob_sector = bus->ifs[1].sector;
        bus->ifs[0].sector = (uint8_t)val;
        bus->ifs[1].sector = (uint8_t)val;
        break;
    case 4:
        ide_clear_hob(bus);
        bus->ifs[0].hob_lcyl = bus->ifs[0].lcyl;
        bus->ifs[1].hob_lcyl = bus->ifs[1].lcyl;
        bus->ifs[0].lcyl = (uint8_t)val;
        bus->ifs[1].lcyl = (uint8_t)val;
        break;
    case 5:
        ide_clear_hob(bus);
        bus->ifs[0].hob_hcyl = bus->ifs[0].hcyl;
        bus->ifs[1].hob_hcyl = bus->ifs[1].hcyl;
        bus->ifs[0].hcyl = (uint8_t)val;
        bus->ifs[1].hcyl = (uint8_t)val;
        break;
    case 6:
        ide_clear_hob(bus);
        // Bits 5 and 7 always read back as set. This register has no hob copy.
        bus->ifs[0].select = (uint8_t)(val | 0xa0);
        bus->ifs[1].select = (uint8_t)(val | 0xa0);
        // Bit 4 picks the drive for the accesses that follow; both drives have just stored the
        // same value.
        bus->unit = (val >> 4) & 1;
        break;
    default:
    case 7:
        ide_clear_hob(bus);
        // Lowered before the command runs, because a command can complete inside the call and
        // raise the interrupt anew.
        zuvo_irq_lower(bus->irq);
        ide_bus_exec_cmd(bus, val);
        break;
    }
}

uint32_t ide_ioport_read(void *opaque, uint32_t addr)
{
    IDEBus *bus = static_cast<IDEBus *>(opaque);
    IDEState *s = ide_bus_active_if(bus);
    uint32_t reg_num = addr & 7;
    // Chooses between the current and the previous register values, the way a guest reads back the
    // upper half of a 48-bit address.
    bool hob = (bus->cmd & IDE_CTRL_HOB) != 0;
    bool no_drives = !bus->ifs[0].blk && !bus->ifs[1].blk;
    int ret;

    switch (reg_num) {
    case 0:
        // A byte read of the data register is the low byte of a word read.
        ret = (int)(ide_data_readw(opaque, addr) & 0xff);
        break;
    case 1:
        // An absent unit 1 reads as 0 in the error and status registers, but its stored count and
        // address registers stay readable as long as the channel has a drive.
        if (no_drives || (s != bus->ifs && !s->blk)) {
            ret = 0;
        } else if (!hob) {
            ret = s->error;
        } else {
            ret = s->hob_feature;
        }
        break;
    case 2:
        if (no_drives) {
            ret = 0;
        } else if (!hob) {
            ret = s->nsector & 0xff;
        } else {
            ret = s->hob_nsector;
        }
        break;
    case 3:
        if (no_drives) {
            ret = 0;
        } else if (!hob) {
            ret = s->sector;
        } else {
            ret = s->hob_sector;
        }
        break;
    case 4:
        if (no_drives) {
            ret = 0;
        } else if (!hob) {
            ret = s->lcyl;
        } else {
            ret = s->hob_lcyl;
        }
        break;
    case 5:
        if (no_drives) {
            ret = 0;
        } else if (!hob) {
            ret = s->hcyl;
        } else {
            ret = s->hob_hcyl;
        }
        break;
    case 6:
        ret = no_drives ? 0 : s->select;
        break;
    default:
    case 7:
        if (no_drives || (s != bus->ifs && !s->blk)) {
            ret = 0;
        } else {
            ret = s->status;
        }
        // Reading the status acknowledges the interrupt, even when the selected drive is absent.
        zuvo_irq_lower(bus->irq);
        break;
    }
    return (uint32_t)ret;
}

// Gives the same value as register 7 but leaves the interrupt line alone, so a guest can poll
// without acknowledging.
uint32_t ide_status_read(void *opaque, uint32_t)
{
    IDEBus *bus = static_cast<IDEBus *>(opaque);
    IDEState *s = ide_bus_active_if(bus);
    if ((!bus->ifs[0].blk && !bus->ifs[1].blk) || (s != bus->ifs && !s->blk)) {
        return 0;
    }
    return s->status;
}

void ide_ctrl_write(void *opaque, uint32_t, uint32_t val)
{
    IDEBus *bus = static_cast<IDEBus *>(opaque);
    // Going into reset: the drives stay busy until the scheduled job ran.
    if (!(bus->cmd & IDE_CTRL_RESET) && (val & IDE_CTRL_RESET)) {
        for (int i = 0; i < 2; i++) {
            bus->ifs[i].status |= BUSY_STAT;
        }
        // One job covers any number of writes made before it runs.
        if (!bus->srst_pending) {
            bus->srst_pending = true;
            replay_bh_schedule_oneshot_event(zuvo_get_aio_context(), ide_bus_perform_srst, bus);
        }
    }
    // Stored last, since the test above needs the old value. It also takes in the bit that selects
    // the hob registers.
    bus->cmd = (uint8_t)val;
}

// Ends the window when it is used up.
static inline void ide_data_advance(IDEState *s, uint8_t *p)
{
    // Position and DRQ are settled before the end function runs, because that function can open
    // the next window and set both again. Nothing may be written to the window state after the
    // call.
    s->data_ptr = p;
    if (p >= s->data_end) {
        s->status &= ~DRQ_STAT;
        s->end_transfer_func(s);
    }
}

void ide_data_writew(void *opaque, uint32_t, uint32_t val)
{
    IDEBus *bus = static_cast<IDEBus *>(opaque);
    IDEState *s = ide_bus_active_if(bus);
    if (!ide_data_access_allowed(s, true)) {
        return;
    }
    uint8_t *p = s->data_ptr;
    // In 8-bit mode just the low byte of the value is stored and the window moves by 1, so a
    // sector takes 512 accesses.
    if (s->io8) {
        if (p + 1 > s->data_end) {
            return;
        }
        *p++ = (uint8_t)val;
    } else {
        // An element that does not fit is ignored as a whole and does not end the window.
        if (p + 2 > s->data_end) {
            return;
        }
        ide_stw_le(p, (uint16_t)val);
        p += 2;
    }
    ide_data_advance(s, p);
}

uint32_t ide_data_readw(void *opaque, uint32_t)
{
    IDEBus *bus = static_cast<IDEBus *>(opaque);
    IDEState *s = ide_bus_active_if(bus);
    if (!ide_data_access_allowed(s, false)) {
        return 0;
    }
    uint8_t *p = s->data_ptr;
    uint32_t ret;
    if (s->io8) {
        if (p + 1 > s->data_end) {
            return 0;
        }
        ret = *p++;
    } else {
        if (p + 2 > s->data_end) {
            return 0;
        }
        // Fetched before the window advances: ending the window can copy the next block over this
        // same buffer.
        ret = ide_lduw_le(p);
        p += 2;
    }
    ide_data_advance(s, p);
    return ret;
}

// 32-bit accesses move four bytes whether or not 8-bit mode is on.
void ide_data_writel(void *opaque, uint32_t, uint32_t val)
{
    IDEBus *bus = static_cast<IDEBus *>(opaque);
    IDEState *s = ide_bus_active_if(bus);
    if (!ide_data_access_allowed(s, true)) {
        return;
    }
    uint8_t *p = s->data_ptr;
    if (p + 4 > s->data_end) {
        return;
    }
    ide_stl_le(p, val);
    ide_data_advance(s, p + 4);
}

uint32_t ide_data_readl(void *opaque, uint32_t)
{
    IDEBus *bus = static_cast<IDEBus *>(opaque);
    IDEState *s = ide_bus_active_if(bus);
    if (!ide_data_access_allowed(s, false)) {
        return 0;
    }
    uint8_t *p = s->data_ptr;
    if (p + 4 > s->data_end) {
        return 0;
    }
    // As with the 16-bit read, the value has to be taken before the end function can refill the
    // buffer.
    uint32_t ret = ide_ldl_le(p);
    ide_data_advance(s, p + 4);
    return ret;
}

// Runs of data-port accesses: as many whole elements as the window holds,
// at most COUNT, copied at once; the element that uses the window up ends
// it as the single access does.  8-bit transfers and a window not open in
// this direction take only single accesses.
static uint32_t ide_data_run(IDEBus *bus, bool is_write, unsigned size, uint8_t *buf,
                             const uint8_t *from, uint32_t count, bool *ended)
{
    IDEState *s = ide_bus_active_if(bus);
    // Returning 0 tells the caller to fall back to single accesses; ended is not written in that
    // case.
    if (!ide_data_access_allowed(s, is_write) || (size == 2 && s->io8)) {
        return 0;
    }
    uint8_t *p = s->data_ptr;
    // Rounds down to whole elements: with 6 bytes left and a size of 4 one element moves, and 2
    // bytes stay in the window.
    uint32_t n = MIN(count, (uint32_t)((s->data_end - p) / size));
    if (!n) {
        return 0;
    }
    if (is_write) {
        memcpy(p, from, (size_t)n * size);
    } else {
        memcpy(buf, p, (size_t)n * size);
    }
    p += (size_t)n * size;
    *ended = p >= s->data_end;
    // Whether the window ended is noted before this call, because the end function may install new
    // pointers and the comparison would then describe the next window.
    ide_data_advance(s, p);
    return n;
}

// The bulk forms differ in element size and direction alone. A read passes no source and a write
// no destination; ide_data_run() touches the one that fits the direction.
uint32_t ide_data_readw_bulk(void *opaque, uint32_t, uint8_t *buf, uint32_t count, bool *ended)
{
    return ide_data_run(static_cast<IDEBus *>(opaque), false, 2, buf, nullptr, count, ended);
}

uint32_t ide_data_readl_bulk(void *opaque, uint32_t, uint8_t *buf, uint32_t count, bool *ended)
{
    return ide_data_run(static_cast<IDEBus *>(opaque), false, 4, buf, nullptr, count, ended);
}

uint32_t ide_data_writew_bulk(void *opaque, uint32_t, const uint8_t *buf, uint32_t count,
                              bool *ended)
{
    return ide_data_run(static_cast<IDEBus *>(opaque), true, 2, nullptr, buf, count, ended);
}

uint32_t ide_data_writel_bulk(void *opaque, uint32_t, const uint8_t *buf, uint32_t count,
                              bool *ended)
{
    return ide_data_run(static_cast<IDEBus *>(opaque), true, 4, nullptr, buf, count, ended);
}

// ---- Channel set-up ------------------------------------------------------------------

void ide_bus_init_output_irq(IDEBus *bus, zuvo_irq irq_out)
{
    // Both slots are set up, so an empty one still answers register reads. ide_reset() is called
    // per drive and not through ide_bus_reset(), which needs bus->dma, and that is set at the end
    // here.
    for (int i = 0; i < 2; i++) {
        ide_init1(bus, i);
        ide_reset(&bus->ifs[i], IDE_RESET_HARDWARE);
    }
    bus->irq = irq_out;
    bus->dma = const_cast<IDEDMA *>(&ide_dma_nop);
}

int ide_init_ioport(IDEBus *bus, ISADevice *dev, int iobase, int iobase2)
{
    int ret = isa_register_portio_list(dev, &bus->portio_list, (uint16_t)iobase, ide_portio_list,
                                       bus, "ide");
    // A second base of 0 means that the channel has no control port. A failure of the first
    // registration is returned without trying the second.
    if (ret == 0 && iobase2) {
        ret = isa_register_portio_list(dev, &bus->portio2_list, (uint16_t)iobase2,
                                       ide_portio2_list, bus, "ide");
    }
    return ret;
}

// Looks at the provider, so bus->dma has to be in place before this is called. A provider without
// restart_dma gets no restart after a resume.
void ide_bus_register_restart_cb(IDEBus *bus)
{
    if (bus->dma->ops->restart_dma) {
        bus->vmstate = zuvo_add_vm_change_state_handler(ide_restart_cb, bus);
    }
}

// Frees what ide_init1() allocated and what was added in use. It cancels no requests, so I/O has
// to have ended before: a late completion would work on buffers that are gone.
void ide_exit(IDEState *s)
{
    if (s->cue) {
        cdrom_cue_close(s->cue);
        s->cue = nullptr;
    }
    timer_free(s->sector_write_timer);
    s->sector_write_timer = nullptr;
    zuvo_vfree(s->smart_selftest_data);
    s->smart_selftest_data = nullptr;
    zuvo_vfree(s->io_buffer);
    s->io_buffer = nullptr;
    zuvo_vfree(s->pio_ahead_buf);
    s->pio_ahead_buf = nullptr;
    s->pio_ahead_count = 0;
}

// ---- Device state --------------------------------------------------------------------

namespace
{
// The identify block travels just when it has been built.
bool is_identify_set(void *opaque, int)
{
    return static_cast<IDEState *>(opaque)->identify_set != 0;
}

int ide_drive_post_load(void *opaque, int)
{
    IDEState *s = static_cast<IDEState *>(opaque);
    if (s->blk && s->drive_kind != IDE_CD) {
        // The values come from outside and are used as divisors in ide_set_sector(). The head
        // limit matches the four-bit head field. Packet devices and empty slots are not checked,
        // as they may have no geometry.
        if (s->heads < 1 || s->heads > 16 || s->sectors < 1 || s->sectors > 255) {
            return -EINVAL;
        }
    }
    if (s->blk && s->identify_set) {
        // The cache setting lives in the backend, which does not travel with the drive, so it is
        // taken from bit 5 of identify word 85.
        uint16_t w85 = ide_lduw_le(s->identify_data + 85 * 2);
        blk_set_enable_write_cache(s->blk, !!(w85 & (1 << 5)));
    }
    return 0;
}

int ide_drive_pre_load(void *opaque)
{
    IDEState *s = static_cast<IDEState *>(opaque);
    // Translation and the revert flag are sent when they differ from the defaults. Setting the
    // defaults before the load makes a missing subsection mean just that.
    s->heads = s->drive_heads;
    s->sectors = s->drive_sectors;
    s->reset_reverts = false;
    return 0;
}

// The values a PIO window can be resumed with: a multiple count and a
// block size that fit the I/O buffer, and transfer sizes that are sizes.
bool ide_pio_counts_valid(const IDEState *s)
{
    switch (s->mult_sectors) {
    case 0:
    case 1:
    case 2:
    case 4:
    case 8:
    case 16:
        break;
    default:
        return false;
    }
    // 16 is the largest multiple count, and so the largest number of sectors in one window: 8192
    // bytes.
    return s->req_nb_sectors >= 0 && s->req_nb_sectors <= 16 &&
           s->elementary_transfer_size >= 0 && s->packet_transfer_size >= 0;
}

int ide_drive_pio_post_load(void *opaque, int)
{
    IDEState *s = static_cast<IDEState *>(opaque);
    if (s->end_transfer_fn_idx >= ARRAY_SIZE(transfer_end_table)) {
        return -EINVAL;
    }
    // Offset and length are compared by subtraction, so a large pair cannot overflow and pass. The
    // offset is checked first, which keeps the difference from being negative.
    if (s->cur_io_buffer_offset < 0 || s->cur_io_buffer_len < 0 ||
        s->cur_io_buffer_offset > s->io_buffer_total_len ||
        s->cur_io_buffer_len > s->io_buffer_total_len - s->cur_io_buffer_offset) {
        return -EINVAL;
    }
    if (!ide_pio_counts_valid(s)) {
        return -EINVAL;
    }
    // Pointers do not travel; they are built again from the index, offset and length that
    // ide_drive_pio_pre_save() stored, after all of them passed the checks.
    s->end_transfer_func = transfer_end_table[s->end_transfer_fn_idx];
    s->data_ptr = s->io_buffer + s->cur_io_buffer_offset;
    s->data_end = s->data_ptr + s->cur_io_buffer_len;
    s->atapi_dma = s->feature & 1; // as per cmd_packet
    return 0;
}

// Turns the window's pointers into numbers that still mean something in another process: where it
// starts in the I/O buffer, how much is left, and which function ends it.
int ide_drive_pio_pre_save(void *opaque)
{
    IDEState *s = static_cast<IDEState *>(opaque);
    s->cur_io_buffer_offset = (int32_t)(s->data_ptr - s->io_buffer);
    s->cur_io_buffer_len = (int32_t)(s->data_end - s->data_ptr);
    int idx = transfer_end_table_idx(s->end_transfer_func);
    if (idx == -1) {
        fprintf(stderr, "%s: invalid end_transfer_func for DRQ_STAT\n", "ide_drive_pio_pre_save");
        // Index 2 is ide_transfer_stop, so a drive with an unknown end function ends its transfer
        // after the load.
        s->end_transfer_fn_idx = 2;
    } else {
        s->end_transfer_fn_idx = (uint8_t)idx;
    }
    return 0;
}

// Checked whether or not the PIO state travels: the multiple count sizes
// the next PIO block.
int ide_drive_post_load_checked(void *opaque, int version_id)
{
    IDEState *s = static_cast<IDEState *>(opaque);
    if (!ide_pio_counts_valid(s)) {
        return -EINVAL;
    }
    // What was read ahead may predate the disk contents that go with the
    // loaded state.
    ide_pio_ahead_drop(s);
    return ide_drive_post_load(opaque, version_id);
}

bool ide_drive_pio_state_needed(void *opaque)
{
    IDEState *s = static_cast<IDEState *>(opaque);
    // The buffer matters in two cases: a window is open, or a failed PIO request waits for the
    // resume. A write in that second state has its data nowhere but in the I/O buffer.
    return (s->status & DRQ_STAT) || (s->bus->error_status & IDE_RETRY_PIO);
}

bool ide_tray_state_needed(void *opaque)
{
    IDEState *s = static_cast<IDEState *>(opaque);
    return s->tray_open || s->tray_locked;
}

bool ide_atapi_gesn_needed(void *opaque)
{
    IDEState *s = static_cast<IDEState *>(opaque);
    return s->events.new_media || s->events.eject_request;
}

bool ide_error_needed(void *opaque)
{
    IDEBus *bus = static_cast<IDEBus *>(opaque);
    return bus->error_status != 0;
}

bool ide_chs_translation_needed(void *opaque)
{
    IDEState *s = static_cast<IDEState *>(opaque);
    return s->heads != s->drive_heads || s->sectors != s->drive_sectors;
}

bool ide_reset_reverts_needed(void *opaque)
{
    IDEState *s = static_cast<IDEState *>(opaque);
    // With the default translation a reset gives the same geometry whether or not the flag is set,
    // so it is sent just along with a changed one.
    return s->reset_reverts && ide_chs_translation_needed(opaque);
}

// The retry record names a drive of this channel, or none (0xff), and
// holds only retry flags.
int ide_bus_error_post_load(void *opaque, int)
{
    IDEBus *bus = static_cast<IDEBus *>(opaque);
    // 0xff is the value that ide_set_inactive() leaves behind.
    if (bus->retry_unit != 0 && bus->retry_unit != 1 && bus->retry_unit != 0xff) {
        return -EINVAL;
    }
    // Accepts bits 3 to 8. Other bits would take ide_restart_bh() into a branch that no request of
    // this channel asked for, or into its abort().
    if (bus->error_status & ~0x1f8) {
        return -EINVAL;
    }
    return 0;
}

int ide_bus_post_load(void *opaque, int)
{
    IDEBus *bus = static_cast<IDEBus *>(opaque);
    // The unit selects an element of a two-entry array, so a larger value must fail the load.
    return bus->unit > 1 ? -EINVAL : 0;
}

const VMStateDescription vmstate_ide_atapi_gesn_state = {
    .name = "ide_drive/atapi/gesn_state",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = ide_atapi_gesn_needed,
    .fields =
        (const VMStateField[]){
            VMSTATE_BOOL(events.new_media, IDEState),
            VMSTATE_BOOL(events.eject_request, IDEState),
            VMSTATE_END_OF_LIST(),
        },
};

const VMStateDescription vmstate_ide_tray_state = {
    .name = "ide_drive/tray_state",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = ide_tray_state_needed,
    .fields =
        (const VMStateField[]){
            VMSTATE_BOOL(tray_open, IDEState),
            VMSTATE_BOOL(tray_locked, IDEState),
            VMSTATE_END_OF_LIST(),
        },
};

const VMStateDescription vmstate_ide_drive_pio_state = {
    .name = "ide_drive/pio_state",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = ide_drive_pio_post_load,
    .pre_save = ide_drive_pio_pre_save,
    .needed = ide_drive_pio_state_needed,
    .fields =
        (const VMStateField[]){
            // The whole buffer travels, at its full length, and not just the open window. Offset
            // and length then place the window inside it, and post_load checks them against that
            // same length.
            VMSTATE_INT32(req_nb_sectors, IDEState),
            VMSTATE_VBUFFER_UINT32(io_buffer, IDEState, 1, io_buffer_total_len),
            VMSTATE_INT32(cur_io_buffer_offset, IDEState),
            VMSTATE_INT32(cur_io_buffer_len, IDEState),
            VMSTATE_UINT8(end_transfer_fn_idx, IDEState),
            VMSTATE_INT32(elementary_transfer_size, IDEState),
            VMSTATE_INT32(packet_transfer_size, IDEState),
            VMSTATE_END_OF_LIST(),
        },
};

const VMStateDescription vmstate_ide_drive_chs_translation = {
    .name = "ide_drive/chs_translation",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = ide_chs_translation_needed,
    .fields =
        (const VMStateField[]){
            VMSTATE_INT32(heads, IDEState),
            VMSTATE_INT32(sectors, IDEState),
            VMSTATE_END_OF_LIST(),
        },
};

const VMStateDescription vmstate_ide_drive_reset_reverts = {
    .name = "ide_drive/reset_reverts",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = ide_reset_reverts_needed,
    .fields =
        (const VMStateField[]){
            VMSTATE_BOOL(reset_reverts, IDEState),
            VMSTATE_END_OF_LIST(),
        },
};

const VMStateDescription vmstate_ide_error_status = {
    .name = "ide_bus/error",
    .version_id = 2,
    .minimum_version_id = 1,
    .post_load = ide_bus_error_post_load,
    .needed = ide_error_needed,
    .fields =
        (const VMStateField[]){
            // The flags have been part of the section since version 1 and the retry position since
            // version 2. A version 1 stream is still accepted and leaves the three retry fields as
            // they are.
            VMSTATE_INT32(error_status, IDEBus),
            VMSTATE_INT64_V(retry_sector_num, IDEBus, 2),
            VMSTATE_UINT32_V(retry_nsector, IDEBus, 2),
            VMSTATE_UINT8_V(retry_unit, IDEBus, 2),
            VMSTATE_END_OF_LIST(),
        },
};
} // namespace

const VMStateDescription vmstate_ide_drive = {
    .name = "ide_drive",
    .version_id = 3,
    .minimum_version_id = 0,
    .pre_load = ide_drive_pre_load,
    .post_load = ide_drive_post_load_checked,
    .fields =
        (const VMStateField[]){
            // The order of the fields is the stream format. identify_data is described by hand
            // because it needs both a fixed buffer and a condition: identify_set stands before it,
            // so its value is known by the time the condition is asked. cdrom_changed is read from
            // version 3 on.
            VMSTATE_INT32(mult_sectors, IDEState),
            VMSTATE_INT32(identify_set, IDEState),
            VMStateField{.name = "identify_data",
                         .offset = offsetof(IDEState, identify_data),
                         .size = sizeof(((IDEState *)nullptr)->identify_data),
                         .info = &vmstate_info_buffer,
                         .flags = VMS_BUFFER,
                         .field_exists = is_identify_set},
            VMSTATE_UINT8(feature, IDEState),
            VMSTATE_UINT8(error, IDEState),
            VMSTATE_UINT32(nsector, IDEState),
            VMSTATE_UINT8(sector, IDEState),
            VMSTATE_UINT8(lcyl, IDEState),
            VMSTATE_UINT8(hcyl, IDEState),
            VMSTATE_UINT8(hob_feature, IDEState),
            VMSTATE_UINT8(hob_sector, IDEState),
            VMSTATE_UINT8(hob_nsector, IDEState),
            VMSTATE_UINT8(hob_lcyl, IDEState),
            VMSTATE_UINT8(hob_hcyl, IDEState),
            VMSTATE_UINT8(select, IDEState),
            VMSTATE_UINT8(status, IDEState),
            VMSTATE_UINT8(lba48, IDEState),
            VMSTATE_UINT8(sense_key, IDEState),
            VMSTATE_UINT8(asc, IDEState),
            VMSTATE_UINT8_V(cdrom_changed, IDEState, 3),
            VMSTATE_END_OF_LIST(),
        },
    .subsections =
        (const VMStateDescription *const[]){
            &vmstate_ide_drive_pio_state,
            &vmstate_ide_tray_state,
            &vmstate_ide_atapi_gesn_state,
            &vmstate_ide_drive_chs_translation,
            &vmstate_ide_drive_reset_reverts,
            &vmstate_ide_atapi_transfer_state,
            nullptr,
        },
};

const VMStateDescription vmstate_ide_bus = {
    .name = "ide_bus",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = ide_bus_post_load,
    .fields =
        (const VMStateField[]){
            // The retry record hangs off the channel and not off a drive, because the two drives
            // share one DMA request and one error status.
            VMSTATE_UINT8(cmd, IDEBus),
            VMSTATE_UINT8(unit, IDEBus),
            VMSTATE_END_OF_LIST(),
        },
    .subsections =
        (const VMStateDescription *const[]){
            &vmstate_ide_error_status,
            nullptr,
        },
};
