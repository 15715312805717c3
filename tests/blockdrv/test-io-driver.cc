// The recording request-path driver over an in-memory medium.
#include "util/osdep.h"
#include "test-io-driver.h"
#include "block/block.h"
#include "block/graph-lock.h"
#include "util/aio.h"
#include "util/coroutine.h"
#include "util/cutils.h"
#include "util/error.h"
#include "util/iov.h"

#include <ostream>

std::ostream &operator<<(std::ostream &os, const TestIoCall &c)
{
    return os << c.op << "(" << c.offset << "+" << c.bytes << ", flags 0x" << std::hex << c.flags
              << std::dec << ")";
}

std::vector<TestIoCall> test_io_calls_only(const std::vector<TestIoCall> &calls,
                                           std::initializer_list<const char *> ops)
{
    std::vector<TestIoCall> out;
    for (const TestIoCall &c : calls) {
        for (const char *op : ops) {
            if (c.op == op) {
                out.push_back(c);
            }
        }
    }
    return out;
}

void test_run_co(std::function<void()> body)
{
    struct State {
        std::function<void()> *body;
        bool done;
    } s{&body, false};
    Coroutine *co = zuvo_coroutine_create(
        [](void *opaque) {
            State *s = static_cast<State *>(opaque);
            bdrv_graph_co_rdlock();
            (*s->body)();
            bdrv_graph_co_rdunlock();
            s->done = true;
            aio_wait_kick();
        },
        &s);
    zuvo_coroutine_enter(co);
    while (!s.done) {
        aio_poll(zuvo_get_aio_context(), true);
    }
}

TestIo *test_io_of(BlockDriverState *bs)
{
    return *static_cast<TestIo **>(bs->opaque);
}

namespace
{

// Logs the call, checks it against the node's limits and answers an
// injected error when one matches.
int enter_call(BlockDriverState *bs, const char *op, int64_t offset, int64_t bytes, int flags,
               int niov, bool data_call)
{
    TestIo *io = test_io_of(bs);
    io->calls.push_back({op, offset, bytes, flags, niov});
    if (data_call) {
        uint32_t align = bs->bl.request_alignment;
        if (offset % align || bytes % align) {
            io->violations++;
        }
        if (bs->bl.max_transfer && bytes > bs->bl.max_transfer && strcmp(op, "zero") != 0) {
            io->violations++;
        }
    }
    for (TestIoFault &f : io->faults) {
        if (f.op != op || f.times == 0) {
            continue;
        }
        if (f.offset >= 0 && (f.offset < offset || f.offset >= offset + MAX(bytes, 1))) {
            continue;
        }
        if (f.times > 0) {
            f.times--;
        }
        return f.error;
    }
    return 0;
}

void yield_once(BlockDriverState *bs)
{
    if (test_io_of(bs)->yield_calls) {
        aio_co_schedule(bdrv_get_aio_context(bs), zuvo_coroutine_self());
        zuvo_coroutine_yield();
    }
}

void grow_to(TestIo *io, int64_t end)
{
    if ((uint64_t)end > io->data.size()) {
        io->data.resize(end);
    }
}

int do_read(BlockDriverState *bs, int64_t offset, int64_t bytes, ZUVOIOVector *ziov,
            size_t ziov_offset, int flags, const char *op = "read")
{
    int ret = enter_call(bs, op, offset, bytes, flags, ziov->niov, true);
    if (ret < 0) {
        return ret;
    }
    yield_once(bs);
    TestIo *io = test_io_of(bs);
    // Past the end of the medium reads as zero.
    size_t have =
        (uint64_t)offset < io->data.size() ? MIN(io->data.size() - offset, (size_t)bytes) : 0;
    if (have) {
        zuvo_iovec_from_buf(ziov, ziov_offset, io->data.data() + offset, have);
    }
    zuvo_iovec_memset(ziov, ziov_offset + have, 0, bytes - have);
    // What was read may be stale by the time the caller uses it.
    yield_once(bs);
    return 0;
}

int do_write(BlockDriverState *bs, int64_t offset, int64_t bytes, ZUVOIOVector *ziov,
             size_t ziov_offset, int flags, const char *op = "write")
{
    int ret = enter_call(bs, op, offset, bytes, flags, ziov ? ziov->niov : 0, true);
    if (ret < 0) {
        return ret;
    }
    yield_once(bs);
    TestIo *io = test_io_of(bs);
    BdrvTrackedRequest *self = bdrv_co_get_self_request(bs);
    io->self_request_offset = self ? self->offset : -1;
    grow_to(io, offset + bytes);
    zuvo_iovec_to_buf(ziov, ziov_offset, io->data.data() + offset, bytes);
    return 0;
}

int coroutine_fn io_preadv_part(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                ZUVOIOVector *ziov, size_t ziov_offset, BdrvRequestFlags flags)
{
    return do_read(bs, offset, bytes, ziov, ziov_offset, flags);
}

int coroutine_fn io_preadv(BlockDriverState *bs, int64_t offset, int64_t bytes, ZUVOIOVector *ziov,
                           BdrvRequestFlags flags)
{
    // Without the offset form the vector is exactly the request.
    if ((size_t)bytes != ziov->size) {
        test_io_of(bs)->violations++;
    }
    return do_read(bs, offset, bytes, ziov, 0, flags);
}

int coroutine_fn io_readv(BlockDriverState *bs, int64_t sector_num, int nb_sectors,
                          ZUVOIOVector *ziov)
{
    return do_read(bs, sector_num * 512, (int64_t)nb_sectors * 512, ziov, 0, 0, "readv");
}

int coroutine_fn io_pwritev_part(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                 ZUVOIOVector *ziov, size_t ziov_offset, BdrvRequestFlags flags)
{
    return do_write(bs, offset, bytes, ziov, ziov_offset, flags);
}

int coroutine_fn io_pwritev(BlockDriverState *bs, int64_t offset, int64_t bytes, ZUVOIOVector *ziov,
                            BdrvRequestFlags flags)
{
    if ((size_t)bytes != ziov->size) {
        test_io_of(bs)->violations++;
    }
    return do_write(bs, offset, bytes, ziov, 0, flags);
}

int coroutine_fn io_writev(BlockDriverState *bs, int64_t sector_num, int nb_sectors,
                           ZUVOIOVector *ziov, int flags)
{
    return do_write(bs, sector_num * 512, (int64_t)nb_sectors * 512, ziov, 0, flags, "writev");
}

int coroutine_fn io_pwritev_compressed(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                       ZUVOIOVector *ziov)
{
    return do_write(bs, offset, bytes, ziov, 0, 0, "compressed");
}

// ---- The asynchronous interface: completes from a bottom half ----

struct TestIoAIOCB {
    BlockAIOCB common;
    BlockDriverState *bs;
    int64_t offset;
    int64_t bytes;
    ZUVOIOVector *ziov;
    int flags;
    bool write;
    bool flush;
};

const AIOCBInfo test_io_aiocb_info = {.aiocb_size = sizeof(TestIoAIOCB)};

void io_aio_complete(void *opaque)
{
    TestIoAIOCB *acb = static_cast<TestIoAIOCB *>(opaque);
    int ret = 0;
    TestIo *io = test_io_of(acb->bs);
    if (!acb->flush) {
        // The data moves here, outside the submitting call.
        if (acb->write) {
            grow_to(io, acb->offset + acb->bytes);
            zuvo_iovec_to_buf(acb->ziov, 0, io->data.data() + acb->offset, acb->bytes);
        } else {
            std::vector<uint8_t> buf(acb->bytes);
            for (int64_t i = 0; i < acb->bytes; i++) {
                uint64_t at = acb->offset + i;
                buf[i] = at < io->data.size() ? io->data[at] : 0;
            }
            zuvo_iovec_from_buf(acb->ziov, 0, buf.data(), acb->bytes);
        }
    }
    acb->common.cb(acb->common.opaque, ret);
    zuvo_aio_unref(acb);
}

BlockAIOCB *io_aio_submit(BlockDriverState *bs, const char *op, int64_t offset, int64_t bytes,
                          ZUVOIOVector *ziov, int flags, bool write, bool flush,
                          BlockCompletionFunc *cb, void *opaque)
{
    TestIo *io = test_io_of(bs);
    int ret = enter_call(bs, op, offset, bytes, flags, ziov ? ziov->niov : 0, !flush);
    if (io->aio_no_handle) {
        return nullptr;
    }
    TestIoAIOCB *acb =
        static_cast<TestIoAIOCB *>(zuvo_aio_get(&test_io_aiocb_info, bs, cb, opaque));
    acb->bs = bs;
    acb->offset = offset;
    acb->bytes = bytes;
    acb->ziov = ziov;
    acb->flags = flags;
    acb->write = write;
    acb->flush = flush || ret < 0;
    if (ret < 0) {
        // An injected failure completes with its error, later too.
        acb->common.cb = cb;
        aio_bh_schedule_oneshot(
            bdrv_get_aio_context(bs),
            [](void *p) {
                TestIoAIOCB *a = static_cast<TestIoAIOCB *>(p);
                a->common.cb(a->common.opaque, a->flags);
                zuvo_aio_unref(a);
            },
            acb);
        acb->flags = ret;
        return &acb->common;
    }
    aio_bh_schedule_oneshot(bdrv_get_aio_context(bs), io_aio_complete, acb);
    return &acb->common;
}

BlockAIOCB *io_aio_preadv(BlockDriverState *bs, int64_t offset, int64_t bytes, ZUVOIOVector *ziov,
                          BdrvRequestFlags flags, BlockCompletionFunc *cb, void *opaque)
{
    return io_aio_submit(bs, "aio_read", offset, bytes, ziov, flags, false, false, cb, opaque);
}

BlockAIOCB *io_aio_pwritev(BlockDriverState *bs, int64_t offset, int64_t bytes, ZUVOIOVector *ziov,
                           BdrvRequestFlags flags, BlockCompletionFunc *cb, void *opaque)
{
    return io_aio_submit(bs, "aio_write", offset, bytes, ziov, flags, true, false, cb, opaque);
}

BlockAIOCB *io_aio_flush(BlockDriverState *bs, BlockCompletionFunc *cb, void *opaque)
{
    return io_aio_submit(bs, "aio_flush", 0, 0, nullptr, 0, false, true, cb, opaque);
}

// ---- Status, discard, truncation, copies, ioctls, zones, VM state ----

int coroutine_fn io_block_status(BlockDriverState *bs, unsigned int mode, int64_t offset,
                                 int64_t bytes, int64_t *pnum, int64_t *map,
                                 BlockDriverState **file)
{
    int ret = enter_call(bs, "status", offset, bytes, mode, 0, false);
    if (ret < 0) {
        return ret;
    }
    TestIo *io = test_io_of(bs);
    // Like a search for the next hole, the answer may reach beyond the
    // request, up to the end of the extent.
    int64_t end =
        MAX(ROUND_UP((int64_t)io->data.size(), (int64_t)bs->bl.request_alignment), offset + bytes);
    int status = BDRV_STATUS_DATA | BDRV_STATUS_OFFSET_VALID;
    for (const TestIo::Extent &e : io->extents) {
        if (offset >= e.offset && offset < e.offset + e.bytes) {
            end = MIN(end, e.offset + e.bytes);
            status = e.status;
            break;
        }
        if (e.offset > offset && e.offset < end) {
            end = e.offset;
        }
    }
    *pnum = end - offset;
    *map = offset;
    *file = bs;
    return status;
}

int coroutine_fn io_pdiscard(BlockDriverState *bs, int64_t offset, int64_t bytes)
{
    int ret = enter_call(bs, "discard", offset, bytes, 0, 0, false);
    if (ret < 0) {
        return ret;
    }
    TestIo *io = test_io_of(bs);
    if (io->discard_reject_unaligned &&
        (offset % io->discard_reject_unaligned || bytes % io->discard_reject_unaligned)) {
        return -EINVAL;
    }
    int64_t end = MIN(offset + bytes, (int64_t)io->data.size());
    if (end > offset) {
        memset(io->data.data() + offset, 0, end - offset);
    }
    return 0;
}

int coroutine_fn io_truncate(BlockDriverState *bs, int64_t offset, bool, PreallocMode,
                             BdrvRequestFlags flags, Error **)
{
    int ret = enter_call(bs, "truncate", offset, 0, flags, 0, false);
    if (ret < 0) {
        return ret;
    }
    test_io_of(bs)->data.resize(offset);
    return 0;
}

int coroutine_fn io_copy_range_from(BlockDriverState *bs, BdrvChild *src, int64_t src_offset,
                                    BdrvChild *dst, int64_t dst_offset, int64_t bytes,
                                    BdrvRequestFlags read_flags, BdrvRequestFlags write_flags)
{
    int ret = enter_call(bs, "copy_from", src_offset, bytes, read_flags, 0, false);
    if (ret < 0) {
        return ret;
    }
    return bdrv_co_copy_range_to(src, src_offset, dst, dst_offset, bytes, read_flags, write_flags);
}

int coroutine_fn io_copy_range_to(BlockDriverState *bs, BdrvChild *src, int64_t src_offset,
                                  BdrvChild *, int64_t dst_offset, int64_t bytes, BdrvRequestFlags,
                                  BdrvRequestFlags write_flags)
{
    int ret = enter_call(bs, "copy_to", dst_offset, bytes, write_flags, 0, false);
    if (ret < 0) {
        return ret;
    }
    TestIo *from = test_io_of(src->bs);
    TestIo *to = test_io_of(bs);
    grow_to(to, dst_offset + bytes);
    grow_to(from, src_offset + bytes);
    memcpy(to->data.data() + dst_offset, from->data.data() + src_offset, bytes);
    return 0;
}

int coroutine_fn io_ioctl(BlockDriverState *bs, unsigned long int req, void *)
{
    return enter_call(bs, "ioctl", (int64_t)req, 0, 0, 0, false);
}

BlockAIOCB *io_aio_ioctl(BlockDriverState *bs, unsigned long int req, void *,
                         BlockCompletionFunc *cb, void *opaque)
{
    return io_aio_submit(bs, "aio_ioctl", (int64_t)req, 0, nullptr, 0, false, true, cb, opaque);
}

int coroutine_fn io_zone_report(BlockDriverState *bs, int64_t offset, unsigned int *nr_zones,
                                BlockZoneDescriptor *)
{
    *nr_zones = 0;
    return enter_call(bs, "zone_report", offset, 0, 0, 0, false);
}

int coroutine_fn io_zone_mgmt(BlockDriverState *bs, BlockZoneOp op, int64_t offset, int64_t len)
{
    return enter_call(bs, "zone_mgmt", offset, len, op, 0, false);
}

int coroutine_fn io_zone_append(BlockDriverState *bs, int64_t *offset, ZUVOIOVector *ziov,
                                BdrvRequestFlags flags)
{
    return enter_call(bs, "zone_append", *offset, ziov->size, flags, ziov->niov, false);
}

int coroutine_fn io_vmstate(BlockDriverState *bs, ZUVOIOVector *ziov, int64_t pos, bool load)
{
    int ret = enter_call(bs, load ? "load_vmstate" : "save_vmstate", pos, ziov->size, 0, ziov->niov,
                         false);
    if (ret < 0) {
        return ret;
    }
    TestIo *io = test_io_of(bs);
    if (io->vmstate.size() < pos + ziov->size) {
        io->vmstate.resize(pos + ziov->size);
    }
    if (load) {
        zuvo_iovec_from_buf(ziov, 0, io->vmstate.data() + pos, ziov->size);
    } else {
        zuvo_iovec_to_buf(ziov, 0, io->vmstate.data() + pos, ziov->size);
    }
    return 0;
}

bool io_register_buf(BlockDriverState *bs, void *, size_t size, Error **errp)
{
    enter_call(bs, "register", 0, size, 0, 0, false);
    TestIo *io = test_io_of(bs);
    if (io->refuse_register || (io->refuse_register_size && size == io->refuse_register_size)) {
        error_setg(errp, "test-io node '%s' refuses the buffer", bs->node_name);
        return false;
    }
    return true;
}

void io_unregister_buf(BlockDriverState *bs, void *, size_t size)
{
    enter_call(bs, "unregister", 0, size, 0, 0, false);
}

// ---- Zero writes and flushes ----

int coroutine_fn io_pwrite_zeroes(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                  BdrvRequestFlags flags)
{
    TestIo *io = test_io_of(bs);
    int ret = enter_call(bs, "zero", offset, bytes, flags, 0, false);
    if (ret < 0) {
        return ret;
    }
    if (io->zero_enotsup) {
        return -ENOTSUP;
    }
    if (io->zero_reject_unaligned &&
        (offset % io->zero_reject_unaligned || bytes % io->zero_reject_unaligned)) {
        return -EINVAL;
    }
    if (offset % bs->bl.request_alignment || bytes % bs->bl.request_alignment) {
        io->violations++;
    }
    yield_once(bs);
    grow_to(io, offset + bytes);
    memset(io->data.data() + offset, 0, bytes);
    return 0;
}

int coroutine_fn io_flush_hook(BlockDriverState *bs, const char *op)
{
    int ret = enter_call(bs, op, 0, 0, 0, 0, false);
    if (ret < 0) {
        return ret;
    }
    TestIo *io = test_io_of(bs);
    io->active_flushes++;
    io->max_active_flushes = MAX(io->max_active_flushes, io->active_flushes);
    yield_once(bs);
    io->active_flushes--;
    return 0;
}

int64_t coroutine_fn io_getlength(BlockDriverState *bs)
{
    return test_io_of(bs)->data.size();
}

int coroutine_fn io_get_info(BlockDriverState *bs, BlockDriverInfo *bdi)
{
    TestIo *io = test_io_of(bs);
    bdi->cluster_size = io->cluster_size;
    bdi->subcluster_size = io->subcluster_size;
    return 0;
}

void io_refresh_limits(BlockDriverState *bs, Error **)
{
    TestIo *io = test_io_of(bs);
    bs->bl.request_alignment = io->request_alignment;
    bs->bl.max_transfer = io->max_transfer;
    bs->bl.pwrite_zeroes_alignment = io->pwrite_zeroes_alignment;
    bs->bl.max_pwrite_zeroes = io->max_pwrite_zeroes;
    if (io->zone_hooks) {
        bs->bl.zoned = BLK_Z_HM;
        bs->bl.zone_size = 65536;
        bs->bl.zone_size_bits = 16;
    }
}

} // namespace

BlockDriverState *test_io_node_new(TestIo *io, int flags)
{
    BlockDriver &drv = io->drv;
    drv = {};
    drv.format_name = "test-io";
    drv.protocol_name = "test-io";
    drv.instance_size = sizeof(TestIo *);
    drv.bdrv_co_getlength = io_getlength;
    drv.bdrv_co_get_info = io_get_info;
    drv.bdrv_refresh_limits = io_refresh_limits;

    switch (io->read_iface) {
    case TestIoIface::part:
        drv.bdrv_co_preadv_part = io_preadv_part;
        break;
    case TestIoIface::vec:
        drv.bdrv_co_preadv = io_preadv;
        break;
    case TestIoIface::aio:
        drv.bdrv_aio_preadv = io_aio_preadv;
        break;
    case TestIoIface::sectors:
        drv.bdrv_co_readv = io_readv;
        break;
    case TestIoIface::none:
        break;
    }
    switch (io->write_iface) {
    case TestIoIface::part:
        drv.bdrv_co_pwritev_part = io_pwritev_part;
        break;
    case TestIoIface::vec:
        drv.bdrv_co_pwritev = io_pwritev;
        break;
    case TestIoIface::aio:
        drv.bdrv_aio_pwritev = io_aio_pwritev;
        break;
    case TestIoIface::sectors:
        drv.bdrv_co_writev = io_writev;
        break;
    case TestIoIface::none:
        break;
    }
    if (io->zero_hook) {
        drv.bdrv_co_pwrite_zeroes = io_pwrite_zeroes;
    }
    if (io->compressed_hook) {
        drv.bdrv_co_pwritev_compressed = io_pwritev_compressed;
    }
    if (io->status_hook) {
        drv.bdrv_co_block_status = io_block_status;
    }
    if (io->discard_hook) {
        drv.bdrv_co_pdiscard = io_pdiscard;
    }
    if (io->truncate_hook) {
        drv.bdrv_co_truncate = io_truncate;
    }
    if (io->copy_range_hooks) {
        drv.bdrv_co_copy_range_from = io_copy_range_from;
        drv.bdrv_co_copy_range_to = io_copy_range_to;
    }
    if (io->ioctl_hook) {
        drv.bdrv_co_ioctl = io_ioctl;
    }
    if (io->aio_ioctl_hook) {
        drv.bdrv_aio_ioctl = io_aio_ioctl;
    }
    if (io->zone_hooks) {
        drv.bdrv_co_zone_report = io_zone_report;
        drv.bdrv_co_zone_mgmt = io_zone_mgmt;
        drv.bdrv_co_zone_append = io_zone_append;
    }
    if (io->vmstate_hooks) {
        drv.bdrv_co_load_vmstate = [](BlockDriverState *bs, ZUVOIOVector *ziov, int64_t pos) {
            return io_vmstate(bs, ziov, pos, true);
        };
        drv.bdrv_co_save_vmstate = [](BlockDriverState *bs, ZUVOIOVector *ziov, int64_t pos) {
            return io_vmstate(bs, ziov, pos, false);
        };
    }
    if (io->register_hooks) {
        drv.bdrv_register_buf = io_register_buf;
        drv.bdrv_unregister_buf = io_unregister_buf;
    }
    switch (io->flush) {
    case TestIoFlush::to_disk:
        drv.bdrv_co_flush_to_disk = [](BlockDriverState *bs) {
            return io_flush_hook(bs, "flush_disk");
        };
        break;
    case TestIoFlush::to_os_and_disk:
        drv.bdrv_co_flush_to_os = [](BlockDriverState *bs) {
            return io_flush_hook(bs, "flush_os");
        };
        drv.bdrv_co_flush_to_disk = [](BlockDriverState *bs) {
            return io_flush_hook(bs, "flush_disk");
        };
        break;
    case TestIoFlush::all_layers:
        drv.bdrv_co_flush = [](BlockDriverState *bs) { return io_flush_hook(bs, "flush"); };
        break;
    case TestIoFlush::aio:
        drv.bdrv_aio_flush = io_aio_flush;
        break;
    case TestIoFlush::none:
        break;
    }

    BlockDriverState *bs = bdrv_new();
    bs->drv = &drv;
    bs->opaque = g_malloc0(drv.instance_size);
    *static_cast<TestIo **>(bs->opaque) = io;
    io->bs = bs;
    bs->open_flags = flags;
    bs->total_sectors = DIV_ROUND_UP(io->data.size(), BDRV_SECTOR_SIZE);
    bs->supported_read_flags = io->supported_read_flags;
    bs->supported_write_flags = io->supported_write_flags;
    bs->supported_zero_flags = io->supported_zero_flags;
    pstrcpy(bs->node_name, sizeof(bs->node_name), io->name.c_str());
    ZTAILQ_INSERT_TAIL(&graph_bdrv_states, bs, node_list);
    bdrv_refresh_limits(bs, nullptr, &error_abort);
    return bs;
}

// ---- The cluster format ----

namespace
{

TestCow *cow_of(BlockDriverState *bs)
{
    return *static_cast<TestCow **>(bs->opaque);
}

// The state of the cluster at OFFSET and the end of its run within END.
uint8_t cow_run(TestCow *cow, int64_t offset, int64_t end, int64_t *run_end)
{
    int64_t c = offset / cow->cluster_size;
    uint8_t state = cow->clusters[c];
    int64_t at = (c + 1) * cow->cluster_size;
    while (at < end && cow->clusters[at / cow->cluster_size] == state) {
        at += cow->cluster_size;
    }
    *run_end = MIN(at, end);
    return state;
}

int coroutine_fn cow_preadv_part(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                 ZUVOIOVector *ziov, size_t ziov_offset, BdrvRequestFlags flags)
{
    TestCow *cow = cow_of(bs);
    cow->calls.push_back({"read", offset, bytes, flags, ziov->niov});
    for (int64_t at = offset; at < offset + bytes;) {
        int64_t end;
        uint8_t state = cow_run(cow, at, offset + bytes, &end);
        size_t pos = ziov_offset + (at - offset);
        int ret = 0;
        if (state == TestCow::DATA) {
            ret = bdrv_co_preadv_part(bs->file, at, end - at, ziov, pos, 0);
        } else if (state == TestCow::UNALLOCATED && bs->backing) {
            ret = bdrv_co_preadv_part(bs->backing, at, end - at, ziov, pos, 0);
        } else {
            zuvo_iovec_memset(ziov, pos, 0, end - at);
        }
        if (ret < 0) {
            return ret;
        }
        at = end;
    }
    return 0;
}

void cow_mark(TestCow *cow, int64_t offset, int64_t bytes, uint8_t state)
{
    for (int64_t c = offset / cow->cluster_size; c * cow->cluster_size < offset + bytes; c++) {
        cow->clusters[c] = state;
    }
}

int coroutine_fn cow_pwritev_part(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                  ZUVOIOVector *ziov, size_t ziov_offset, BdrvRequestFlags flags)
{
    TestCow *cow = cow_of(bs);
    cow->calls.push_back({"write", offset, bytes, flags, ziov->niov});
    int ret = bdrv_co_pwritev_part(bs->file, offset, bytes, ziov, ziov_offset, 0);
    if (ret == 0) {
        cow_mark(cow, offset, bytes, TestCow::DATA);
    }
    return ret;
}

int coroutine_fn cow_pwrite_zeroes(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                   BdrvRequestFlags flags)
{
    TestCow *cow = cow_of(bs);
    cow->calls.push_back({"zero", offset, bytes, flags, 0});
    if (offset % cow->cluster_size || bytes % cow->cluster_size) {
        return -ENOTSUP;
    }
    cow_mark(cow, offset, bytes, TestCow::ZERO);
    return 0;
}

int coroutine_fn cow_block_status(BlockDriverState *bs, unsigned int mode, int64_t offset,
                                  int64_t bytes, int64_t *pnum, int64_t *map,
                                  BlockDriverState **file)
{
    TestCow *cow = cow_of(bs);
    cow->calls.push_back({"status", offset, bytes, (int)mode, 0});
    if (cow->status_fail_after >= 0 && cow->status_calls++ >= cow->status_fail_after) {
        return -EIO;
    }
    int64_t end;
    uint8_t state = cow_run(cow, offset, offset + bytes, &end);
    *pnum = end - offset;
    switch (state) {
    case TestCow::DATA:
        *map = offset;
        *file = bs->file->bs;
        return BDRV_STATUS_DATA | BDRV_STATUS_OFFSET_VALID;
    case TestCow::ZERO:
        return BDRV_STATUS_ZERO;
    default:
        return 0;
    }
}

int coroutine_fn cow_truncate(BlockDriverState *bs, int64_t offset, bool, PreallocMode,
                              BdrvRequestFlags flags, Error **)
{
    TestCow *cow = cow_of(bs);
    cow->calls.push_back({"truncate", offset, 0, flags, 0});
    cow->length = offset;
    cow->clusters.resize(DIV_ROUND_UP(offset, cow->cluster_size) + 1, TestCow::UNALLOCATED);
    return 0;
}

int64_t coroutine_fn cow_getlength(BlockDriverState *bs)
{
    return cow_of(bs)->length;
}

int coroutine_fn cow_get_info(BlockDriverState *bs, BlockDriverInfo *bdi)
{
    bdi->cluster_size = cow_of(bs)->cluster_size;
    return 0;
}

void cow_refresh_limits(BlockDriverState *bs, Error **)
{
    bs->bl.request_alignment = cow_of(bs)->cluster_size;
}

} // namespace

BlockDriverState *test_cow_node_new(TestCow *cow, BlockDriverState *file, BlockDriverState *backing)
{
    BlockDriver &drv = cow->drv;
    drv = {};
    drv.format_name = "test-cow";
    drv.instance_size = sizeof(TestCow *);
    drv.is_format = true;
    drv.supports_backing = true;
    drv.bdrv_child_perm = bdrv_default_perms;
    drv.bdrv_co_preadv_part = cow_preadv_part;
    drv.bdrv_co_pwritev_part = cow_pwritev_part;
    if (cow->zero_hook) {
        drv.bdrv_co_pwrite_zeroes = cow_pwrite_zeroes;
    }
    drv.bdrv_co_block_status = cow_block_status;
    drv.bdrv_co_truncate = cow_truncate;
    drv.bdrv_co_getlength = cow_getlength;
    drv.bdrv_co_get_info = cow_get_info;
    drv.bdrv_refresh_limits = cow_refresh_limits;
    cow->clusters.assign(DIV_ROUND_UP(cow->length, cow->cluster_size) + 1, TestCow::UNALLOCATED);

    BlockDriverState *bs = bdrv_new();
    bs->drv = &drv;
    bs->opaque = g_malloc0(drv.instance_size);
    *static_cast<TestCow **>(bs->opaque) = cow;
    cow->bs = bs;
    bs->open_flags = BDRV_OPEN_READ_WRITE;
    bs->total_sectors = DIV_ROUND_UP(cow->length, BDRV_SECTOR_SIZE);
    bs->supported_write_flags = BDRV_REQ_WRITE_UNCHANGED;
    bs->supported_truncate_flags = BDRV_REQ_ZERO_WRITE;
    pstrcpy(bs->node_name, sizeof(bs->node_name), cow->name.c_str());
    ZTAILQ_INSERT_TAIL(&graph_bdrv_states, bs, node_list);

    bdrv_graph_wrlock_drained();
    bdrv_attach_child(bs, file, "file", &child_of_bds, BDRV_CHILD_IMAGE, &error_abort);
    if (backing) {
        bdrv_attach_child(bs, backing, "backing", &child_of_bds, BDRV_CHILD_COW, &error_abort);
    }
    bdrv_graph_wrunlock();
    bdrv_refresh_limits(bs, nullptr, &error_abort);
    return bs;
}
