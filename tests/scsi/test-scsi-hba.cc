// The SCSI tests' host adapter and minimal device (see the header).
#include "test-scsi-hba.h"

#include "block/block-backend.h"
#include "block/block-backend-io.h"
#include "hw/core/zdev-properties.h"
#include "hw/core/zdev-properties-system.h"
#include "migration/zuvo-file.h"
#include "util/aio.h"
#include "util/error.h"
#include "util/iov.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "util/rcu.h"

// The bus's parent is the device that test_scsi_hba_new passed to scsi_bus_init_named. The cast
// works because parent_obj is the first member of TestScsiHba, so it must stay first.
static TestScsiHba *hba_of(SCSIBus *bus)
{
    return reinterpret_cast<TestScsiHba *>(bus->zbus.parent);
}

static TestScsiReq *treq(SCSIRequest *req)
{
    return static_cast<TestScsiReq *>(req->hba_private);
}

// ---- Adapter callbacks -----------------------------------------------------------

static void hba_transfer_data(SCSIRequest *req, uint32_t len)
{
    // Called for each chunk of a transfer. Data-in is appended to data_in and data-out is copied
    // into the device's buffer, before the request is continued and the buffer can be used again.
    TestScsiReq *r = treq(req);
    uint8_t *buf = scsi_req_get_buf(req);
    r->chunks.push_back(len);
    if (req->cmd.mode == SCSI_XFER_FROM_DEV) {
        r->data_in.insert(r->data_in.end(), buf, buf + len);
    } else {
        // Data-out that runs short is padded with zeros. With 600 bytes supplied and chunks of
        // 512, the first copies 512, the second copies 88 and leaves 424 zero, and a third copies
        // nothing. The inner MIN keeps the subtraction from wrapping once out_pos has passed the
        // end.
        size_t n = MIN((size_t)len, r->data_out.size() - MIN(r->out_pos, r->data_out.size()));
        memset(buf, 0, len);
        if (n) {
            memcpy(buf, r->data_out.data() + r->out_pos, n);
        }
        // Advances by the full chunk, padding included, so out_pos can exceed data_out.size().
        r->out_pos += len;
    }
    if (r->hba->auto_continue) {
        scsi_req_continue(req);
    } else {
        // In manual mode the request stops here until the test calls scsi_req_continue itself.
        r->pending = len;
    }
}

static void hba_complete(SCSIRequest *req, size_t residual)
{
    // Copies the outcome into the record, since the record outlives the request and tests read it
    // after the request is freed.
    TestScsiReq *r = treq(req);
    r->hba->completes++;
    r->completed = true;
    r->status = req->status;
    r->host_status = req->host_status;
    r->residual = residual;
    if (r->hba->autosense) {
        uint8_t sense[SCSI_SENSE_BUF_SIZE];
        int n = scsi_req_get_sense(req, sense, sizeof(sense));
        r->sense.assign(sense, sense + n);
    } else {
        // As an adapter without autosense: the guest asks REQUEST SENSE.
        r->sense.assign(req->sense, req->sense + req->sense_len);
    }
}

static void hba_fail(SCSIRequest *req)
{
    // A failed request carries only a host status. It leaves completed false, so test_scsi_wait
    // checks failed as a separate way to end.
    TestScsiReq *r = treq(req);
    r->hba->fails++;
    r->failed = true;
    r->host_status = req->host_status;
}

static void hba_cancel(SCSIRequest *req)
{
    TestScsiReq *r = treq(req);
    // A request without an adapter record is not counted.
    if (r) {
        r->hba->cancels++;
        r->cancelled = true;
    }
}

static void hba_change(SCSIBus *bus, SCSIDevice *, SCSISense sense)
{
    hba_of(bus)->changes++;
    hba_of(bus)->changed.push_back(sense);
}

static ZUVOSGList *hba_get_sg_list(SCSIRequest *req)
{
    TestScsiReq *r = treq(req);
    if (!r || !r->use_sg) {
        // Null tells the SCSI core that this request has no guest-memory list, so its data goes
        // through hba_transfer_data instead.
        return nullptr;
    }
    return &r->sg;
}

static void hba_free_request(SCSIBus *bus, void *priv)
{
    // Runs when the last reference is dropped. The record stays in hba->reqs so that tests can
    // still read it, and clearing req stops test_scsi_release and test_scsi_run from touching the
    // freed request.
    TestScsiReq *r = static_cast<TestScsiReq *>(priv);
    hba_of(bus)->frees++;
    r->freed = true;
    r->req = nullptr;
    if (r->use_sg) {
        zuvo_sglist_destroy(&r->sg);
        r->use_sg = false;
    }
}

static void hba_save_request(ZUVOFile *f, SCSIRequest *req)
{
    TestScsiReq *r = treq(req);
    // The cookie ties the saved bytes to the request: tag 3 gives 0x5a5a0003. Only the low 16 bits
    // of the tag are kept. hba_load_request must read back exactly these four bytes, or the rest
    // of the stream shifts.
    zuvo_put_be32(f, 0x5a5a0000u | (req->tag & 0xffff));
    r->saved_cookie = 0x5a5a0000u | (req->tag & 0xffff);
}

static void *hba_load_request(ZUVOFile *f, SCSIRequest *req)
{
    TestScsiHba *hba = hba_of(req->bus);
    // A loaded request never went through test_scsi_submit, so its record is made here. The cookie
    // is stored unchecked for the test to compare.
    hba->reqs.emplace_back();
    TestScsiReq *r = &hba->reqs.back();
    r->hba = hba;
    r->req = req;
    r->saved_cookie = zuvo_get_be32(f);
    // The adapter keeps a reference of its own, as one that resumes the
    // request would.
    scsi_req_ref(req);
    return r;
}

static void hba_drained_begin(SCSIBus *bus)
{
    hba_of(bus)->drained_begins++;
}

static void hba_drained_end(SCSIBus *bus)
{
    hba_of(bus)->drained_ends++;
}

// ---- Adapter object --------------------------------------------------------------

static void test_scsi_hba_class_init(ObjectClass *, const void *) {}

TestScsiHba *test_scsi_hba_new(const char *name, const TestScsiHbaOptions &opts,
                               AddressSpace *as)
{
    DeviceState *dev = zdev_new(TYPE_TEST_SCSI_HBA);
    TestScsiHba *hba = reinterpret_cast<TestScsiHba *>(dev);
    // Constructs the containers in place because they need running constructors.
    // test_scsi_hba_finalize makes the matching destructor calls, so a new member of this kind
    // must be added in both places.
    new (&hba->reqs) std::list<TestScsiReq>();
    new (&hba->changed) std::vector<SCSISense>();
    hba->as = as;
    // The object model zeroes instances without running initialisers.
    hba->auto_continue = true;
    hba->next_tag = 1;
    hba->info.tcq = opts.tcq;
    hba->info.max_channel = opts.max_channel;
    hba->info.max_target = opts.max_target;
    hba->info.max_lun = opts.max_lun;
    hba->info.transfer_data = hba_transfer_data;
    hba->info.complete = hba_complete;
    hba->info.cancel = hba_cancel;
    hba->info.free_request = hba_free_request;
    hba->info.drained_begin = hba_drained_begin;
    hba->info.drained_end = hba_drained_end;
    // Hooks that are not chosen stay null, which is how the bus sees an adapter without them.
    if (opts.fail) {
        hba->info.fail = hba_fail;
    }
    if (opts.sg) {
        hba->info.get_sg_list = hba_get_sg_list;
    }
    if (opts.change) {
        hba->info.change = hba_change;
    }
    if (opts.save) {
        hba->info.save_request = hba_save_request;
        hba->info.load_request = hba_load_request;
    }
    // The bus gets the address of hba->info, which lives inside the adapter, so the table is
    // filled in before this call.
    scsi_bus_init_named(&hba->bus, sizeof(hba->bus), dev, &hba->info, name);
    zdev_realize_and_unref(dev, nullptr, &error_abort);
    return hba;
}

void test_scsi_hba_free(TestScsiHba *hba)
{
    object_unparent(OBJECT(hba));
}

static void test_scsi_hba_finalize(Object *obj)
{
    TestScsiHba *hba = reinterpret_cast<TestScsiHba *>(obj);
    hba->reqs.~list();
    hba->changed.~vector();
}

SCSIDevice *test_scsi_plug(TestScsiHba *hba, const char *type, int id, int lun,
                           BlockBackend *blk, std::string *msg, const char *dev_id,
                           const std::function<void(DeviceState *)> &setup)
{
    DeviceState *dev = zdev_new(type);
    // zdev_realize_and_unref gives up the creation reference even when it fails. This extra one
    // keeps dev valid for the cleanup below, and both ways out drop it.
    object_ref(OBJECT(dev));
    if (dev_id) {
        dev->id = g_strdup(dev_id);
    }
    // An id of -1 becomes 0xffffffff here, the property's form of "choose one".
    zdev_prop_set_uint32(dev, "scsi-id", (uint32_t)id);
    zdev_prop_set_uint32(dev, "lun", (uint32_t)lun);
    if (blk) {
        zdev_prop_set_drive_err(dev, "drive", blk, &error_abort);
    }
    // Runs after the standard properties, so it can override them, and before realize, after which
    // they are fixed.
    if (setup) {
        setup(dev);
    }
    Error *err = nullptr;
    bool ok = zdev_realize_and_unref(dev, &hba->bus.zbus, &err);
    if (!ok) {
        if (msg) {
            *msg = error_get_pretty(err);
        }
        error_free(err);
        object_unparent(OBJECT(dev));
        object_unref(OBJECT(dev));
        // The device lets go of its backend when it is finalized.
        drain_call_rcu();
        return nullptr;
    }
    object_unref(OBJECT(dev));
    return SCSI_DEVICE(dev);
}

// ---- Requests --------------------------------------------------------------------

void test_scsi_poll()
{
    // Non-blocking: it loops while the context makes progress and returns once nothing is ready,
    // even if block requests are still in flight.
    while (aio_poll(zuvo_get_aio_context(), false)) {
    }
}

TestScsiReq *test_scsi_submit(TestScsiHba *hba, SCSIDevice *d, uint32_t lun,
                              const std::vector<uint8_t> &cdb, const std::vector<uint8_t> &out,
                              hwaddr sg_addr)
{
    // A std::list keeps its elements in place as it grows. That matters because the address of the
    // record goes to the request as hba_private and to the caller as the result.
    hba->reqs.emplace_back();
    TestScsiReq *r = &hba->reqs.back();
    r->hba = hba;
    r->data_out = out;
    if (sg_addr) {
        r->use_sg = true;
        r->sg_addr = sg_addr;
        zuvo_sglist_init(&r->sg, DEVICE(hba), 1, hba->as);
    }
    r->req = scsi_req_new(d, hba->next_tag++, lun, cdb.data(), cdb.size(), r);
    if (r->use_sg) {
        size_t len = r->req->cmd.xfer;
        // The length is known only once scsi_req_new has parsed the CDB, so the list is filled in
        // here. A command without data still gets a one-byte piece, so the list is not empty.
        zuvo_sglist_add(&r->sg, sg_addr, len ? len : 1);
        // Guest memory must hold the data-out before the request is enqueued, because the device
        // may read it at once.
        if (r->req->cmd.mode == SCSI_XFER_TO_DEV && !out.empty()) {
            address_space_write(hba->as, sg_addr, MEMTXATTRS_UNSPECIFIED, out.data(),
                                out.size());
        }
    }
    SCSIRequest *req = r->req;
    if (req->cmd.mode == SCSI_XFER_FROM_DEV && !r->use_sg) {
        r->data_in.reserve(req->cmd.xfer);
    }
    // Keeps req valid across enqueue and continue, either of which may complete it. The local copy
    // is needed because hba_free_request clears r->req.
    scsi_req_ref(req);
    r->enqueue_result = scsi_req_enqueue(req);
    // A non-zero result means there is data to move. A request that was cancelled or already has a
    // status is finished and must not be continued; -1 stands for no status yet.
    if (hba->auto_continue && r->enqueue_result != 0 && !req->io_canceled &&
        req->status == -1) {
        scsi_req_continue(req);
    }
    scsi_req_unref(req);
    return r;
}

bool test_scsi_wait(TestScsiReq *r)
{
    // Block requests finish in the main context or in the thread pool,
    // whose completions arrive through the loop: spin on it briefly, then
    // poll more gently; give up after ten seconds.
    gint64 start = g_get_monotonic_time();
    while (!(r->completed || r->cancelled || r->failed)) {
        gint64 now = g_get_monotonic_time();
        if (now - start > 10 * G_USEC_PER_SEC) {
            return false;
        }
        // Times are in microseconds, so the busy spin lasts 2 ms. After that it sleeps 50 us, but
        // only when a poll found nothing to do.
        if (!aio_poll(zuvo_get_aio_context(), false) && now - start > 2000) {
            g_usleep(50);
        }
    }
    return true;
}

TestScsiReq *test_scsi_run(TestScsiHba *hba, SCSIDevice *d, uint32_t lun,
                           const std::vector<uint8_t> &cdb, const std::vector<uint8_t> &out,
                           hwaddr sg_addr)
{
    TestScsiReq *r = test_scsi_submit(hba, d, lun, cdb, out, sg_addr);
    // The result of the wait is not passed on; a caller tells a timeout by completed, cancelled
    // and failed all being false.
    test_scsi_wait(r);
    // With a list the data went straight to guest memory and not through hba_transfer_data, so it
    // is fetched from there. Only the bytes moved are read: 4096 requested with a residual of 3584
    // gives 512.
    if (r->completed && r->use_sg && r->req && r->req->cmd.mode == SCSI_XFER_FROM_DEV) {
        size_t n = r->req->cmd.xfer - r->residual;
        r->data_in.resize(n);
        address_space_read(hba->as, r->sg_addr, MEMTXATTRS_UNSPECIFIED, r->data_in.data(), n);
    }
    return r;
}

void test_scsi_release(TestScsiReq *r)
{
    // Does nothing once the request is freed. While others still hold the request, r->req stays
    // set, so call this once for the one reference the adapter owns.
    if (r->req) {
        scsi_req_unref(r->req);
    }
}

SCSISense test_scsi_sense(const TestScsiReq *r)
{
    if (r->sense.empty()) {
        return {};
    }
    return scsi_parse_sense_buf(r->sense.data(), (int)r->sense.size());
}

// ---- The test device -------------------------------------------------------------

struct TestDevReq {
    // Must come first: the device callbacks cast between SCSIRequest and TestDevReq by address.
    SCSIRequest req;
    uint8_t *buf = nullptr;
    size_t len = 0;
    bool done = false;
    ZUVOIOVector qiov = {};
    struct iovec iov = {};
};

// A const at namespace scope is local to its file by default; the extern declaration in the header
// is what makes it visible to the tests.
const size_t test_scsi_dev_req_size = sizeof(TestDevReq);

static TestScsiDev *tdev(SCSIDevice *d)
{
    return reinterpret_cast<TestScsiDev *>(d);
}

static void test_dev_free_req(SCSIRequest *req)
{
    TestDevReq *r = reinterpret_cast<TestDevReq *>(req);
    // Commands other than a READ(10) with data leave buf null, which g_free accepts.
    g_free(r->buf);
}

static void test_dev_read_cb(void *opaque, int ret)
{
    TestDevReq *r = static_cast<TestDevReq *>(opaque);
    // The block request is over, so the pointer is cleared before anything below can look at it or
    // end the request.
    r->req.aiocb = nullptr;
    if (r->req.io_canceled) {
        scsi_req_cancel_complete(&r->req);
    } else if (ret < 0) {
        scsi_req_build_sense(&r->req, sense_code_IO_ERROR);
        scsi_req_complete(&r->req, CHECK_CONDITION);
    } else {
        // Set before scsi_req_data, because an adapter that continues at once re-enters
        // test_dev_read_data from inside that call and would issue the same read again.
        r->done = true;
        scsi_req_data(&r->req, (int)r->len);
    }
    // The reference the block request held.
    scsi_req_unref(&r->req);
}

static int32_t test_dev_send_command(SCSIRequest *req, uint8_t *buf)
{
    TestDevReq *r = reinterpret_cast<TestDevReq *>(req);
    TestScsiDev *d = tdev(req->dev);
    switch (buf[0]) {
    case TEST_UNIT_READY:
        // With retries = 2 the command is marked for retry twice and completes with GOOD the third
        // time it is sent.
        if (d->retries > 0) {
            d->retries--;
            scsi_req_retry(req);
            return 0;
        }
        scsi_req_complete(req, GOOD);
        return 0;
    case READ_10:
        if (!req->dev->conf.blk) {
            scsi_req_build_sense(req, sense_code_NO_MEDIUM);
            scsi_req_complete(req, CHECK_CONDITION);
            return 0;
        }
        // Completes here so that an empty transfer never reaches the block layer.
        if (req->cmd.xfer == 0) {
            scsi_req_complete(req, GOOD);
            return 0;
        }
        r->len = req->cmd.xfer;
        r->buf = static_cast<uint8_t *>(g_malloc0(r->len));
        // A positive result is the number of bytes the device will send; 0 means there is no data
        // phase. A read of two blocks returns 1024.
        return (int32_t)r->len;
    default:
        scsi_req_build_sense(req, sense_code_INVALID_OPCODE);
        scsi_req_complete(req, CHECK_CONDITION);
        return 0;
    }
}

static void test_dev_read_data(SCSIRequest *req)
{
    TestDevReq *r = reinterpret_cast<TestDevReq *>(req);
    // The second call, after the adapter has taken the data, finishes the command. The whole
    // transfer is therefore a single chunk.
    if (r->done) {
        scsi_req_complete(req, GOOD);
        return;
    }
    if (req->retry) {
        return;
    }
    TestScsiDev *d = tdev(req->dev);
    d->reads++;
    // The vector lives in the request, not on the stack, because the read goes on after this
    // function returns.
    r->iov.iov_base = r->buf;
    r->iov.iov_len = r->len;
    zuvo_iovec_init_external(&r->qiov, &r->iov, 1);
    // Held by the block request until its completion.
    scsi_req_ref(req);
    // The byte offset assumes the 512-byte blocks set in test_dev_realize: LBA 8 reads from 4096.
    req->aiocb = blk_aio_preadv(req->dev->conf.blk, (int64_t)req->cmd.lba * 512, &r->qiov, 0,
                                test_dev_read_cb, r);
}

static uint8_t *test_dev_get_buf(SCSIRequest *req)
{
    return reinterpret_cast<TestDevReq *>(req)->buf;
}

static void test_dev_save_request(ZUVOFile *f, SCSIRequest *req)
{
    zuvo_put_be32(f, 0xc0de0000u | req->cmd.buf[0]);
}

static void test_dev_load_request(ZUVOFile *f, SCSIRequest *req)
{
    uint32_t v = zuvo_get_be32(f);
    // The saved word carries the opcode, 0xc0de0028 for READ(10). A mismatch means the stream is
    // out of step or belongs to another command, and the load fails.
    if (v != (0xc0de0000u | req->cmd.buf[0])) {
        zuvo_file_set_error(f, -EINVAL);
    }
}

static const SCSIReqOps test_dev_reqops = {
    .size = sizeof(TestDevReq),
    .free_req = test_dev_free_req,
    .send_command = test_dev_send_command,
    .read_data = test_dev_read_data,
    .get_buf = test_dev_get_buf,
    .save_request = test_dev_save_request,
    .load_request = test_dev_load_request,
};

static SCSIRequest *test_dev_alloc_req(SCSIDevice *d, uint32_t tag, uint32_t lun, uint8_t *,
                                       void *hba_private)
{
    return scsi_req_alloc(&test_dev_reqops, d, tag, lun, hba_private);
}

static void test_dev_realize(SCSIDevice *d, Error **)
{
    d->blocksize = 512;
    d->type = TYPE_DISK;
}

static const Property test_dev_props[] = {
    DEFINE_PROP_DRIVE("drive", SCSIDevice, conf.blk),
};

static void test_dev_class_init(ObjectClass *klass, const void *)
{
    SCSIDeviceClass *sc = SCSI_DEVICE_CLASS(klass);
    sc->realize = test_dev_realize;
    sc->alloc_req = test_dev_alloc_req;
    device_class_set_props(DEVICE_CLASS(klass), test_dev_props);
}

static void test_scsi_register_types(void)
{
    // Only the adapter needs a finalizer, for its C++ containers. The device adds two plain
    // counters, which start at zero with the instance.
    static const TypeInfo infos[] = {
        {.name = TYPE_TEST_SCSI_HBA,
         .parent = TYPE_DEVICE,
         .instance_size = sizeof(TestScsiHba),
         .instance_finalize = test_scsi_hba_finalize,
         .class_init = test_scsi_hba_class_init},
        {.name = TYPE_TEST_SCSI_DEV,
         .parent = TYPE_SCSI_DEVICE,
         .instance_size = sizeof(TestScsiDev),
         .class_init = test_dev_class_init},
    };
    type_register_static_array(infos, ARRAY_SIZE(infos));
}

type_init(test_scsi_register_types)
