// The SCSI bus: address checks and id/LUN choice, CDB parsing into a
// command, the request lifecycle with its reference counts, unit
// attentions with their precedence, the target emulation that answers for
// LUNs without a device (REPORT LUNS, INQUIRY, REQUEST SENSE of stored
// sense), retry restart when the machine runs again, drain counting and
// the device state with the queued requests.
//
// Deliberate behaviour: REPORT LUNS always lists LUN 0, even when no device
// sits there (a target without LUN 0 would be invisible to most guests);
// the stored sense of a device is autosense, kept until the next command
// completes, so that a REQUEST SENSE right after a CHECK CONDITION sees it.
#include "hw/scsi/scsi.h"

#include "block/block-backend.h"
#include "block/block-backend-io.h"
#include "block/block-backend-global-state.h"
#include "block/blockdev.h"
#include "hw/core/hotplug.h"
#include "hw/core/zdev-properties.h"
#include "migration/zuvo-file.h"
#include "system/bootdevice.h"
#include "system/bzl.h"
#include "system/dma.h"
#include "system/runstate.h"
#include "system/system.h"
#include "util/aio.h"
#include "util/atomic.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/log.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "util/rcu.h"
#include "util/rcu_queue.h"
#include "util/bitops.h"
#include "util/option.h"
#include "zapi/visitor.h"
#include "zapi/zapi-builtin-types.h"
#include "zobject/zdict.h"

#include <array>
#include <climits>
#include <vector>

static_assert(std::is_standard_layout_v<SCSIRequest>);
static_assert(std::is_standard_layout_v<SCSIDevice>);

static int next_scsi_bus;

static void scsi_req_dequeue(SCSIRequest *req);
static void scsi_target_free_buf(SCSIRequest *req);
static void scsi_clear_reported_luns_changed(SCSIRequest *req);

// ---- Device lookup ---------------------------------------------------------------

// The first device on BUS at CHANNEL/ID with exactly LUN, or failing that
// the first at CHANNEL/ID with any LUN (when INCLUDE_UNREALIZED is false,
// the match must be realized).  Callers hold the RCU read lock.
static SCSIDevice *do_scsi_device_find(SCSIBus *bus, int channel, int id, int lun,
                                       bool include_unrealized)
{
    SCSIDevice *retval = nullptr;
    BusChild *kid;
    ZTAILQ_FOREACH_RCU(kid, &bus->zbus.children, sibling)
    {
        SCSIDevice *dev = SCSI_DEVICE(kid->child);
        if (dev->channel == (uint32_t)channel && dev->id == (uint32_t)id) {
            if (dev->lun == (uint32_t)lun) {
                retval = dev;
                break;
            }
            // A device with the same channel and id but another LUN answers
            // for the target when no exact match exists.
            if (!retval) {
                retval = dev;
            }
        }
    }
    // The retval is usable only once realized; a device being realized or
    // unrealized elsewhere is not there for requests yet.
    if (retval && !include_unrealized && !zatomic_load_acquire(&retval->zdev.realized)) {
        retval = nullptr;
    }
    return retval;
}

SCSIDevice *scsi_device_find(SCSIBus *bus, int channel, int id, int lun)
{
    RCU_READ_LOCK_GUARD();
    return do_scsi_device_find(bus, channel, id, lun, false);
}

SCSIDevice *scsi_device_get(SCSIBus *bus, int channel, int id, int lun)
{
    RCU_READ_LOCK_GUARD();
    SCSIDevice *d = do_scsi_device_find(bus, channel, id, lun, false);
    if (d) {
        object_ref(OBJECT(d));
    }
    return d;
}

// Any device, realized or not, at exactly CHANNEL/ID/LUN.
static SCSIDevice *scsi_device_at(SCSIBus *bus, int channel, int id, int lun)
{
    RCU_READ_LOCK_GUARD();
    SCSIDevice *d = do_scsi_device_find(bus, channel, id, lun, true);
    return d && d->lun == (uint32_t)lun ? d : nullptr;
}

// ---- Per-request iteration -------------------------------------------------------

typedef struct {
    SCSIDevice *s;
    AioContext *ctx;
    void (*fn)(SCSIRequest *, void *);
    void *fn_opaque;
} SCSIDeviceForEachReqAsyncData;

static void scsi_device_for_each_req_async_bh(void *opaque)
{
    auto *data = static_cast<SCSIDeviceForEachReqAsyncData *>(opaque);
    SCSIDevice *s = data->s;
    std::vector<SCSIRequest *> reqs;

    zuvo_mutex_lock(&s->requests_lock);
    SCSIRequest *req;
    ZTAILQ_FOREACH(req, &s->requests, next)
    {
        if (req->ctx == data->ctx) {
            scsi_req_ref(req);
            reqs.push_back(req);
        }
    }
    zuvo_mutex_unlock(&s->requests_lock);

    // Newest request first.
    for (auto it = reqs.rbegin(); it != reqs.rend(); ++it) {
        data->fn(*it, data->fn_opaque);
        scsi_req_unref(*it);
    }

    // Drop the reference taken by scsi_device_for_each_req_async().
    object_unref(OBJECT(s));
    if (s->conf.blk) {
        blk_dec_in_flight(s->conf.blk);
    }
    g_free(data);
}

void scsi_device_for_each_req_async(SCSIDevice *s, void (*fn)(SCSIRequest *, void *),
                                    void *opaque)
{
    assert(zuvo_in_main_thread());

    std::vector<AioContext *> ctxs;
    zuvo_mutex_lock(&s->requests_lock);
    SCSIRequest *req;
    ZTAILQ_FOREACH(req, &s->requests, next)
    {
        bool seen = false;
        for (AioContext *c : ctxs) {
            seen |= c == req->ctx;
        }
        if (!seen) {
            ctxs.push_back(req->ctx);
        }
    }
    zuvo_mutex_unlock(&s->requests_lock);

    for (AioContext *ctx : ctxs) {
        auto *data = g_new0(SCSIDeviceForEachReqAsyncData, 1);
        data->s = s;
        data->ctx = ctx;
        data->fn = fn;
        data->fn_opaque = opaque;
        // Hold a reference until the bottom half ran; the in-flight count
        // makes a drain of the backend wait for it.
        object_ref(OBJECT(s));
        if (s->conf.blk) {
            blk_inc_in_flight(s->conf.blk);
        }
        aio_bh_schedule_oneshot(ctx, scsi_device_for_each_req_async_bh, data);
    }
}

// ---- Retry restart ---------------------------------------------------------------

static void scsi_dma_restart_req(SCSIRequest *req, void *)
{
    scsi_req_ref(req);
    if (req->retry) {
        req->retry = false;
        switch (req->cmd.mode) {
        case SCSI_XFER_FROM_DEV:
        case SCSI_XFER_TO_DEV:
            scsi_req_continue(req);
            break;
        case SCSI_XFER_NONE:
            scsi_req_dequeue(req);
            scsi_req_enqueue(req);
            break;
        }
    }
    scsi_req_unref(req);
}

static void scsi_dma_restart_cb(void *opaque, bool running, RunState)
{
    SCSIDevice *s = static_cast<SCSIDevice *>(opaque);
    assert(zuvo_in_main_thread());
    if (!running) {
        return;
    }
    scsi_device_for_each_req_async(s, scsi_dma_restart_req, nullptr);
}

// ---- Address check, realize, unrealize -------------------------------------------

static bool scsi_bus_is_address_free(SCSIBus *bus, int channel, int target, int lun,
                                     SCSIDevice **p_dev)
{
    SCSIDevice *d = scsi_device_at(bus, channel, target, lun);
    if (p_dev) {
        *p_dev = d;
    }
    return d == nullptr;
}

static bool scsi_bus_check_address(BusState *zbus, DeviceState *zdev, Error **errp)
{
    SCSIDevice *dev = SCSI_DEVICE(zdev);
    SCSIBus *bus = SCSI_BUS(zbus);

    if (dev->channel > (uint32_t)bus->info->max_channel) {
        error_setg(errp, "bad scsi channel id: %d", dev->channel);
        return false;
    }
    if (dev->id != (uint32_t)-1 && dev->id > (uint32_t)bus->info->max_target) {
        error_setg(errp, "bad scsi device id: %d", dev->id);
        return false;
    }
    if (dev->lun != (uint32_t)-1 && dev->lun > (uint32_t)bus->info->max_lun) {
        error_setg(errp, "bad scsi device lun: %d", dev->lun);
        return false;
    }
    if (dev->id != (uint32_t)-1 && dev->lun != (uint32_t)-1) {
        SCSIDevice *d;
        if (!scsi_bus_is_address_free(bus, (int)dev->channel, (int)dev->id, (int)dev->lun, &d)) {
            error_setg(errp, "lun already used by '%s'", d->zdev.id);
            return false;
        }
    }
    return true;
}

static void scsi_zdev_realize(DeviceState *zdev, Error **errp)
{
    SCSIDevice *dev = SCSI_DEVICE(zdev);
    SCSIBus *bus = SCSI_BUS(dev->zdev.parent_bus);
    bool is_free;

    if (dev->id == (uint32_t)-1) {
        int id = -1;
        if (dev->lun == (uint32_t)-1) {
            dev->lun = 0;
        }
        do {
            is_free = scsi_bus_is_address_free(bus, (int)dev->channel, ++id, (int)dev->lun,
                                               nullptr);
        } while (!is_free && id < bus->info->max_target);
        if (!is_free) {
            error_setg(errp, "no free target");
            return;
        }
        dev->id = (uint32_t)id;
    } else if (dev->lun == (uint32_t)-1) {
        int lun = -1;
        do {
            is_free = scsi_bus_is_address_free(bus, (int)dev->channel, (int)dev->id, ++lun,
                                               nullptr);
        } while (!is_free && lun < bus->info->max_lun);
        if (!is_free) {
            error_setg(errp, "no free lun");
            return;
        }
        dev->lun = (uint32_t)lun;
    }

    zuvo_mutex_init(&dev->requests_lock);
    ZTAILQ_INIT(&dev->requests);
    zuvo_mutex_init(&dev->pr_state.mutex);

    Error *local_err = nullptr;
    SCSIDeviceClass *sc = SCSI_DEVICE_GET_CLASS(dev);
    if (sc->realize) {
        sc->realize(dev, &local_err);
    }
    if (local_err) {
        zuvo_mutex_destroy(&dev->pr_state.mutex);
        zuvo_mutex_destroy(&dev->requests_lock);
        error_propagate(errp, local_err);
        return;
    }
    dev->vmsentry = zuvo_add_vm_change_state_handler(scsi_dma_restart_cb, dev);
}

static void scsi_zdev_unrealize(DeviceState *zdev)
{
    SCSIDevice *dev = SCSI_DEVICE(zdev);
    SCSIDeviceClass *sc = SCSI_DEVICE_GET_CLASS(dev);

    if (dev->vmsentry) {
        zuvo_del_vm_change_state_handler(dev->vmsentry);
        dev->vmsentry = nullptr;
    }
    scsi_device_purge_requests(dev, sense_code_NO_SENSE);
    zuvo_mutex_destroy(&dev->requests_lock);
    if (sc->unrealize) {
        sc->unrealize(dev);
    }
    zuvo_mutex_destroy(&dev->pr_state.mutex);
    if (dev->conf.blk) {
        blockdev_mark_auto_del(dev->conf.blk);
    }
}

// ---- Legacy drives ---------------------------------------------------------------

SCSIDevice *scsi_bus_legacy_add_drive(SCSIBus *bus, BlockBackend *blk, int unit, bool removable,
                                      BlockConf *conf, const char *serial, Error **errp)
{
    DriveInfo *dinfo = blk_legacy_dinfo(blk);
    const char *driver = dinfo && dinfo->media_cd ? "scsi-cd" : "scsi-hd";
    DeviceState *dev = zdev_new(driver);
    g_autofree char *name = g_strdup_printf("legacy[%d]", unit);
    object_property_add_child(OBJECT(bus), name, OBJECT(dev));

    SCSIDevice *sdev = SCSI_DEVICE(dev);
    BlockBackend *keep = sdev->conf.blk;
    sdev->conf = *conf;
    // The array of intervals belongs to the caller's configuration.
    sdev->conf.stats_intervals = nullptr;
    sdev->conf.num_stats_intervals = 0;
    sdev->conf.blk = keep;

    Error *local_err = nullptr;
    check_boot_index(conf->bootindex, &local_err);
    if (local_err) {
        object_unparent(OBJECT(dev));
        object_unref(OBJECT(dev));
        error_propagate(errp, local_err);
        return nullptr;
    }
    add_boot_device_path(conf->bootindex, dev, nullptr);

    zdev_prop_set_uint32(dev, "scsi-id", (uint32_t)unit);
    if (object_property_find(OBJECT(dev), "removable")) {
        zdev_prop_set_bit(dev, "removable", removable);
    }
    if (serial && object_property_find(OBJECT(dev), "serial")) {
        zdev_prop_set_string(dev, "serial", serial);
    }
    if (!zdev_prop_set_drive_err(dev, "drive", blk, errp)) {
        object_unparent(OBJECT(dev));
        object_unref(OBJECT(dev));
        return nullptr;
    }
    if (!zdev_realize_and_unref(dev, &bus->zbus, errp)) {
        object_unparent(OBJECT(dev));
        return nullptr;
    }
    return sdev;
}

void scsi_bus_legacy_handle_cmdline(SCSIBus *bus)
{
    Location loc;
    BlockConf conf = {};
    conf.bootindex = -1;
    conf.rerror = BLOCKDEV_ON_ERROR_AUTO;
    conf.werror = BLOCKDEV_ON_ERROR_AUTO;
    loc_push_none(&loc);
    for (int unit = 0; unit <= bus->info->max_target; unit++) {
        DriveInfo *dinfo = drive_get(IF_SCSI, bus->busnr, unit);
        if (dinfo == nullptr) {
            continue;
        }
        zuvo_opts_loc_restore(dinfo->opts);
        scsi_bus_legacy_add_drive(bus, blk_by_legacy_dinfo(dinfo), unit, false, &conf, nullptr,
                                  &error_fatal);
    }
    loc_pop(&loc);
}

// ---- Target emulation ------------------------------------------------------------

static int32_t scsi_invalid_field(SCSIRequest *req, uint8_t *)
{
    scsi_req_build_sense(req, sense_code_INVALID_FIELD);
    scsi_req_complete(req, CHECK_CONDITION);
    return 0;
}

const SCSIReqOps reqops_invalid_field = {
    .size = sizeof(SCSIRequest),
    .send_command = scsi_invalid_field,
};

static int32_t scsi_invalid_command(SCSIRequest *req, uint8_t *)
{
    scsi_req_build_sense(req, sense_code_INVALID_OPCODE);
    scsi_req_complete(req, CHECK_CONDITION);
    return 0;
}

const SCSIReqOps reqops_invalid_opcode = {
    .size = sizeof(SCSIRequest),
    .send_command = scsi_invalid_command,
};

// The pending unit attention of the device, else of the bus, becomes the
// request's sense and is cleared.
static void scsi_fetch_unit_attention_sense(SCSIRequest *req)
{
    SCSISense *ua = nullptr;
    if (req->dev->unit_attention.key == UNIT_ATTENTION) {
        ua = &req->dev->unit_attention;
    } else if (req->bus->unit_attention.key == UNIT_ATTENTION) {
        ua = &req->bus->unit_attention;
    }
    // Fetch the unit attention sense immediately so that another
    // scsi_req_new does not use reqops_unit_attention.
    if (ua) {
        req->sense_len = (uint32_t)scsi_build_sense(req->sense, *ua);
        *ua = SCSISense{};
    }
}

static int32_t scsi_unit_attention(SCSIRequest *req, uint8_t *)
{
    scsi_req_complete(req, CHECK_CONDITION);
    return 0;
}

const SCSIReqOps reqops_unit_attention = {
    .size = sizeof(SCSIRequest),
    .init_req = scsi_fetch_unit_attention_sense,
    .send_command = scsi_unit_attention,
};

typedef struct SCSITargetReq {
    SCSIRequest req;
    int len = 0;
    uint8_t *buf = nullptr;
    int buf_len = 0;
} SCSITargetReq;
static_assert(std::is_standard_layout_v<SCSITargetReq>);

static SCSITargetReq *target_req(SCSIRequest *req)
{
    return reinterpret_cast<SCSITargetReq *>(req);
}

static void store_lun(uint8_t *outbuf, unsigned lun)
{
    if (lun < 256) {
        // Simple logical unit addressing method.
        outbuf[0] = 0;
        outbuf[1] = (uint8_t)lun;
    } else {
        // Flat space addressing method.
        outbuf[0] = (uint8_t)(0x40 | (lun >> 8));
        outbuf[1] = (uint8_t)(lun & 255);
    }
}

static bool scsi_target_emulate_report_luns(SCSITargetReq *r)
{
    if (r->req.cmd.xfer < 16) {
        return false;
    }
    if (r->req.cmd.buf[2] > 2) {
        return false;
    }

    // Header plus the LUN 0 entry, which is always there.
    std::vector<uint8_t> buf(16, 0);
    {
        RCU_READ_LOCK_GUARD();
        BusChild *kid;
        ZTAILQ_FOREACH_RCU(kid, &r->req.bus->zbus.children, sibling)
        {
            DeviceState *zdev = kid->child;
            SCSIDevice *dev = SCSI_DEVICE(zdev);
            if (dev->channel == r->req.dev->channel && dev->id == r->req.dev->id &&
                dev->lun != 0 && zatomic_load_acquire(&zdev->realized)) {
                uint8_t entry[8] = {};
                store_lun(entry, dev->lun);
                buf.insert(buf.end(), entry, entry + 8);
            }
        }
    }
    scsi_put_be32(&buf[0], (uint32_t)(buf.size() - 8));

    r->buf_len = (int)buf.size();
    r->buf = static_cast<uint8_t *>(g_memdup2(buf.data(), buf.size()));
    r->len = (int)MIN((size_t)buf.size(), r->req.cmd.xfer & ~(size_t)7);

    scsi_clear_reported_luns_changed(&r->req);
    return true;
}

static bool scsi_target_emulate_inquiry(SCSITargetReq *r)
{
    assert(r->req.dev->lun != r->req.lun);

    scsi_target_free_buf(&r->req);
    r->buf_len = SCSI_INQUIRY_LEN;
    r->buf = static_cast<uint8_t *>(g_malloc0((size_t)r->buf_len));

    if (r->req.cmd.buf[1] & 0x2) {
        // Command support data - optional, not implemented.
        return false;
    }

    if (r->req.cmd.buf[1] & 0x1) {
        // Vital product data.
        uint8_t page_code = r->req.cmd.buf[2];
        r->buf[r->len++] = page_code; // this page
        r->buf[r->len++] = 0x00;

        switch (page_code) {
        case 0x00: { // Supported page codes, mandatory
            int pages = r->len++;
            r->buf[r->len++] = 0x00; // list of supported pages (this page)
            r->buf[pages] = (uint8_t)(r->len - pages - 1); // number of pages
            break;
        }
        default:
            return false;
        }
        // Done with EVPD.
        assert(r->len < r->buf_len);
        r->len = (int)MIN((size_t)r->req.cmd.xfer, (size_t)r->len);
        return true;
    }

    // Standard INQUIRY data.
    if (r->req.cmd.buf[2] != 0) {
        return false;
    }

    // PAGE CODE == 0.
    r->len = (int)MIN(r->req.cmd.xfer, (size_t)SCSI_INQUIRY_LEN);
    memset(r->buf, 0, (size_t)r->len);
    if (r->req.lun != 0) {
        r->buf[0] = TYPE_NO_LUN;
    } else {
        r->buf[0] = TYPE_NOT_PRESENT | TYPE_INACTIVE;
        r->buf[2] = 5; // Version
        r->buf[3] = 2 | 0x10; // HiSup, response data format
        r->buf[4] = (uint8_t)(r->len - 5); // Additional Length = (Len - 1) - 4
        r->buf[7] = 0x10 | (r->req.bus->info->tcq ? 0x02 : 0); // Sync, TCQ.
        memcpy(&r->buf[8], "ZUVO    ", 8);
        memcpy(&r->buf[16], "ZUVO TARGET     ", 16);
        memcpy(&r->buf[32], "2.5", 3);
        r->buf[35] = 0;
    }
    return true;
}

static size_t scsi_sense_len(SCSIRequest *req)
{
    if (req->dev->type == TYPE_SCANNER) {
        return SCSI_SENSE_LEN_SCANNER;
    }
    return SCSI_SENSE_LEN;
}

static int32_t scsi_target_send_command(SCSIRequest *req, uint8_t *buf)
{
    SCSITargetReq *r = target_req(req);
    int fixed_sense = (req->cmd.buf[1] & 1) == 0;

    if (req->lun != 0 && buf[0] != INQUIRY && buf[0] != REQUEST_SENSE) {
        scsi_req_build_sense(req, sense_code_LUN_NOT_SUPPORTED);
        scsi_req_complete(req, CHECK_CONDITION);
        return 0;
    }
    switch (buf[0]) {
    case REPORT_LUNS:
        if (!scsi_target_emulate_report_luns(r)) {
            goto illegal_request;
        }
        break;
    case INQUIRY:
        if (!scsi_target_emulate_inquiry(r)) {
            goto illegal_request;
        }
        break;
    case REQUEST_SENSE:
        scsi_target_free_buf(&r->req);
        r->buf_len = (int)scsi_sense_len(req);
        r->buf = static_cast<uint8_t *>(g_malloc0((size_t)r->buf_len));
        if (req->lun != 0) {
            const SCSISense sense = sense_code_LUN_NOT_SUPPORTED;
            r->len = scsi_build_sense_buf(r->buf, req->cmd.xfer, sense, fixed_sense);
        } else {
            r->len = scsi_device_get_sense(r->req.dev, r->buf,
                                           (int)MIN(req->cmd.xfer, (size_t)r->buf_len),
                                           fixed_sense);
        }
        if (r->req.dev->sense_is_ua) {
            scsi_device_unit_attention_reported(req->dev);
            r->req.dev->sense_len = 0;
            r->req.dev->sense_is_ua = false;
        }
        break;
    case TEST_UNIT_READY:
        break;
    default:
        scsi_req_build_sense(req, sense_code_INVALID_OPCODE);
        scsi_req_complete(req, CHECK_CONDITION);
        return 0;
    illegal_request:
        scsi_req_build_sense(req, sense_code_INVALID_FIELD);
        scsi_req_complete(req, CHECK_CONDITION);
        return 0;
    }

    if (!r->len) {
        scsi_req_complete(req, GOOD);
    }
    return r->len;
}

static void scsi_target_read_data(SCSIRequest *req)
{
    SCSITargetReq *r = target_req(req);
    uint32_t n = (uint32_t)r->len;
    if (n > 0) {
        r->len = 0;
        scsi_req_data(&r->req, (int)n);
    } else {
        scsi_req_complete(&r->req, GOOD);
    }
}

static uint8_t *scsi_target_get_buf(SCSIRequest *req)
{
    return target_req(req)->buf;
}

static size_t scsi_target_get_buf_len(SCSIRequest *req)
{
    return target_req(req)->buf ? (size_t)target_req(req)->buf_len : 0;
}

static void scsi_target_free_buf(SCSIRequest *req)
{
    SCSITargetReq *r = target_req(req);
    g_free(r->buf);
    r->buf = nullptr;
    r->buf_len = 0;
}

const SCSIReqOps reqops_target_command = {
    .size = sizeof(SCSITargetReq),
    .free_req = scsi_target_free_buf,
    .send_command = scsi_target_send_command,
    .read_data = scsi_target_read_data,
    .get_buf = scsi_target_get_buf,
    .get_buf_len = scsi_target_get_buf_len,
};

// ---- Request creation ------------------------------------------------------------

SCSIRequest *scsi_req_alloc(const SCSIReqOps *reqops, SCSIDevice *d, uint32_t tag, uint32_t lun,
                            void *hba_private)
{
    SCSIBus *bus = scsi_bus_from_device(d);
    BusState *zbus = BUS(bus);
    assert(reqops->size >= sizeof(SCSIRequest));
    // Zeroed as a whole: every field from sense_len on (and the kind's
    // own fields) starts as zero.
    SCSIRequest *req = static_cast<SCSIRequest *>(g_malloc0(reqops->size));
    req->refcount = 1;
    req->bus = bus;
    req->dev = d;
    req->tag = tag;
    req->lun = lun;
    req->hba_private = hba_private;
    req->status = -1;
    req->host_status = -1;
    req->ops = reqops;
    object_ref(OBJECT(d));
    object_ref(OBJECT(zbus->parent));
    notifier_list_init(&req->cancel_notifiers);
    if (reqops->init_req) {
        reqops->init_req(req);
    }
    return req;
}

static bool scsi_opcode_ignores_unit_attention(const uint8_t *buf, const SCSIDevice *d)
{
    switch (buf[0]) {
    case INQUIRY:
    case REPORT_LUNS:
    case GET_CONFIGURATION:
    case GET_EVENT_STATUS_NOTIFICATION:
        return true;
    case REQUEST_SENSE:
        // Reports the attention that an earlier command got.
        return d->sense_is_ua;
    default:
        return false;
    }
}

SCSIRequest *scsi_req_new(SCSIDevice *d, uint32_t tag, uint32_t lun, const uint8_t *buf,
                          size_t buf_len, void *hba_private)
{
    SCSIBus *bus = scsi_bus_from_device(d);
    SCSIDeviceClass *sc = reinterpret_cast<SCSIDeviceClass *>(object_get_class(OBJECT(d)));
    const SCSIReqOps *ops = nullptr;
    SCSICommand cmd = {};
    SCSIRequest *req;
    int ret = -1;
    uint8_t cdb[SCSI_CMD_BUF_SIZE] = {};

    // The CDB is copied so that the device may parse it in place.
    buf_len = MIN(buf_len, sizeof(cdb));
    if (buf_len) {
        memcpy(cdb, buf, buf_len);
    }

    if (buf_len == 0) {
        req = scsi_req_alloc(&reqops_invalid_opcode, d, tag, lun, hba_private);
        cmd.xfer = 0;
        cmd.mode = SCSI_XFER_NONE;
        goto done;
    }

    if ((d->unit_attention.key == UNIT_ATTENTION ||
         bus->unit_attention.key == UNIT_ATTENTION) &&
        !scsi_opcode_ignores_unit_attention(cdb, d)) {
        ops = &reqops_unit_attention;
    } else if (cdb[0] == 0xff) {
        req = scsi_req_alloc(&reqops_invalid_opcode, d, tag, lun, hba_private);
        cmd.xfer = 0;
        cmd.mode = SCSI_XFER_NONE;
        goto done;
    } else if (lun != d->lun || cdb[0] == REPORT_LUNS ||
               (cdb[0] == REQUEST_SENSE && d->sense_len)) {
        ops = &reqops_target_command;
    }

    if (ops != nullptr || !sc->parse_cdb) {
        ret = scsi_req_parse_cdb(d, &cmd, cdb, buf_len);
    } else {
        ret = sc->parse_cdb(d, &cmd, cdb, buf_len, hba_private);
    }

    if (ret != 0) {
        req = scsi_req_alloc(&reqops_invalid_opcode, d, tag, lun, hba_private);
        cmd.xfer = 0;
        cmd.mode = SCSI_XFER_NONE;
    } else {
        assert(cmd.len != 0);
        if (cmd.xfer > INT32_MAX) {
            req = scsi_req_alloc(&reqops_invalid_field, d, tag, lun, hba_private);
        } else if (ops) {
            req = scsi_req_alloc(ops, d, tag, lun, hba_private);
        } else {
            req = sc->alloc_req(d, tag, lun, cdb, hba_private);
        }
    }

done:
    req->ctx = zuvo_get_current_aio_context();
    req->cmd = cmd;
    req->residual = req->cmd.xfer;
    return req;
}

uint8_t *scsi_req_get_buf(SCSIRequest *req)
{
    return req->ops->get_buf(req);
}

size_t scsi_req_get_buf_len(SCSIRequest *req)
{
    return req->ops->get_buf_len ? req->ops->get_buf_len(req) : 0;
}

static void scsi_clear_reported_luns_changed(SCSIRequest *req)
{
    SCSISense *ua;
    if (req->dev->unit_attention.key == UNIT_ATTENTION) {
        ua = &req->dev->unit_attention;
    } else if (req->bus->unit_attention.key == UNIT_ATTENTION) {
        ua = &req->bus->unit_attention;
    } else {
        return;
    }
    if (ua->asc == sense_code_REPORTED_LUNS_CHANGED.asc &&
        ua->ascq == sense_code_REPORTED_LUNS_CHANGED.ascq) {
        *ua = SCSISense{};
    }
}

int scsi_req_get_sense(SCSIRequest *req, uint8_t *buf, int len)
{
    assert(len >= 14);
    if (!req->sense_len) {
        return 0;
    }
    int ret = scsi_convert_sense(req->sense, (int)req->sense_len, buf, len, true);

    // FIXME: clearing unit attention conditions upon autosense should be
    // done only if the UA_INTLCK_CTRL field in the Control mode page is set
    // to 00b (SAM-5, 5.14).
    //
    // We assume UA_INTLCK_CTRL to be 00b for HBAs that support autosense,
    // and 10b for HBAs that do not support it (do not call
    // scsi_req_get_sense).  Here we handle unit attention clearing for
    // UA_INTLCK_CTRL == 00b.
    if (req->dev->sense_is_ua) {
        scsi_device_unit_attention_reported(req->dev);
        req->dev->sense_len = 0;
        req->dev->sense_is_ua = false;
    }
    return ret;
}

int scsi_device_get_sense(SCSIDevice *dev, uint8_t *buf, int len, bool fixed)
{
    return scsi_convert_sense(dev->sense, (int)dev->sense_len, buf, len, fixed);
}

void scsi_req_build_sense(SCSIRequest *req, SCSISense sense)
{
    memset(req->sense, 0, SCSI_SENSE_BUF_SIZE);
    req->sense_len = (uint32_t)scsi_build_sense(req->sense, sense);
}

// ---- Queue -----------------------------------------------------------------------

static void scsi_req_enqueue_internal(SCSIRequest *req)
{
    assert(!req->enqueued);
    scsi_req_ref(req);
    if (req->bus->info->get_sg_list) {
        req->sg = req->bus->info->get_sg_list(req);
    } else {
        req->sg = nullptr;
    }
    req->enqueued = true;

    zuvo_mutex_lock(&req->dev->requests_lock);
    ZTAILQ_INSERT_TAIL(&req->dev->requests, req, next);
    zuvo_mutex_unlock(&req->dev->requests_lock);
}

int32_t scsi_req_enqueue(SCSIRequest *req)
{
    assert(!req->retry);
    scsi_req_enqueue_internal(req);
    scsi_req_ref(req);
    int32_t rc = req->ops->send_command(req, req->cmd.buf);
    scsi_req_unref(req);
    return rc;
}

static void scsi_req_dequeue(SCSIRequest *req)
{
    req->retry = false;
    if (req->enqueued) {
        zuvo_mutex_lock(&req->dev->requests_lock);
        ZTAILQ_REMOVE(&req->dev->requests, req, next);
        zuvo_mutex_unlock(&req->dev->requests_lock);
        req->enqueued = false;
        scsi_req_unref(req);
    }
}

// ---- CDB parsing -----------------------------------------------------------------

namespace
{
// How a command's transfer length follows from its CDB.
enum class Xfer : uint8_t {
    field,            // the transfer-length field as it is
    zero,             // no data
    format_unit,      // FORMAT UNIT's parameter list
    read_block_limits, // 6 bytes
    data6_blocks,     // 6-byte field, 0 meaning 256, in blocks
    be16_at3,         // big-endian 16 bits at bytes 3-4
    read_capacity10,  // 8 bytes
    field_blocks,     // the field in blocks
    verify,           // VERIFY's BYTCHK rules
    be24_at6,         // 24 bits at bytes 6-8
    write_same,       // none with NDOB, else one block
    be32_at5,         // big-endian 32 bits at bytes 5-8
    ata16,            // ATA PASS-THROUGH (16)
    a1,               // BLANK or ATA PASS-THROUGH (12)
    cd_be16_at8,      // CD-ROM: 16 bits at bytes 8-9, else the field
    get_performance,  // CD-ROM GET PERFORMANCE, else the field
    set_streaming,    // CD-ROM: 16 bits at bytes 9-10, else at 8-9
    // Rules of the type-specific tables.
    none,             // not named: use the generic rule
    tape_be24_at2,    // 24 bits at bytes 2-4, in blocks with FIXED
    tape_be24_at12,   // 24 bits at bytes 12-14, in blocks with FIXED
    tape_be16_at3,
    tape_be16_at12,
    tape_read_position,
    be24_at7,         // 24 bits at bytes 7-9
    byte4,            // byte 4
};

struct XferRow {
    uint8_t op;
    Xfer rule;
};

constexpr XferRow generic_xfer_rows[] = {
    {TEST_UNIT_READY, Xfer::zero}, {REWIND, Xfer::zero}, {SET_CAPACITY, Xfer::zero},
    {WRITE_FILEMARKS, Xfer::zero}, {SPACE, Xfer::zero}, {RESERVE, Xfer::zero},
    {RELEASE, Xfer::zero}, {ERASE, Xfer::zero}, {START_STOP, Xfer::zero},
    {ALLOW_MEDIUM_REMOVAL, Xfer::zero}, {SEEK_10, Xfer::zero}, {SET_LIMITS, Xfer::zero},
    {PRE_FETCH, Xfer::zero}, {SYNCHRONIZE_CACHE, Xfer::zero}, {LOCK_UNLOCK_CACHE, Xfer::zero},
    {UPDATE_BLOCK, Xfer::zero}, {WRITE_LONG_10, Xfer::zero}, {RESERVE_TRACK, Xfer::zero},
    {WRITE_FILEMARKS_16, Xfer::zero}, {ALLOW_OVERWRITE, Xfer::zero}, {PRE_FETCH_16, Xfer::zero},
    {SYNCHRONIZE_CACHE_16, Xfer::zero}, {LOCATE_16, Xfer::zero}, {SET_READ_AHEAD, Xfer::zero},
    {SET_CD_SPEED, Xfer::zero},
    {FORMAT_UNIT, Xfer::format_unit},
    {READ_BLOCK_LIMITS, Xfer::read_block_limits},
    {READ_6, Xfer::data6_blocks}, {WRITE_6, Xfer::data6_blocks}, {READ_REVERSE, Xfer::data6_blocks},
    {INQUIRY, Xfer::be16_at3}, {RECEIVE_DIAGNOSTIC, Xfer::be16_at3},
    {SEND_DIAGNOSTIC, Xfer::be16_at3},
    {READ_CAPACITY_10, Xfer::read_capacity10},
    {READ_10, Xfer::field_blocks}, {WRITE_10, Xfer::field_blocks},
    {WRITE_VERIFY_10, Xfer::field_blocks}, {READ_16, Xfer::field_blocks},
    {WRITE_16, Xfer::field_blocks}, {WRITE_VERIFY_16, Xfer::field_blocks},
    {READ_12, Xfer::field_blocks}, {WRITE_12, Xfer::field_blocks},
    {WRITE_VERIFY_12, Xfer::field_blocks},
    {VERIFY_10, Xfer::verify}, {VERIFY_16, Xfer::verify}, {VERIFY_12, Xfer::verify},
    {WRITE_BUFFER, Xfer::be24_at6}, {READ_BUFFER, Xfer::be24_at6},
    {SEND_CUE_SHEET, Xfer::be24_at6}, {READ_CD, Xfer::be24_at6},
    {WRITE_SAME_10, Xfer::write_same}, {WRITE_SAME_16, Xfer::write_same},
    {PERSISTENT_RESERVE_OUT, Xfer::be32_at5},
    {ATA_PASSTHROUGH_16, Xfer::ata16},
    {ATA_PASSTHROUGH_12, Xfer::a1},
    {MAINTENANCE_IN, Xfer::cd_be16_at8}, {MAINTENANCE_OUT, Xfer::cd_be16_at8},
    {READ_DVD_STRUCTURE, Xfer::cd_be16_at8}, {MECHANISM_STATUS, Xfer::cd_be16_at8},
    {SEND_DVD_STRUCTURE, Xfer::cd_be16_at8},
    {GET_PERFORMANCE, Xfer::get_performance},
    {SET_STREAMING, Xfer::set_streaming},
};

constexpr XferRow tape_xfer_rows[] = {
    {READ_6, Xfer::tape_be24_at2}, {WRITE_6, Xfer::tape_be24_at2},
    {READ_REVERSE, Xfer::tape_be24_at2}, {RECOVER_BUFFERED_DATA, Xfer::tape_be24_at2},
    {READ_REVERSE_16, Xfer::tape_be24_at12}, {READ_16, Xfer::tape_be24_at12},
    {WRITE_16, Xfer::tape_be24_at12}, {VERIFY_16, Xfer::tape_be24_at12},
    {REWIND, Xfer::zero}, {LOAD_UNLOAD, Xfer::zero}, {ERASE_16, Xfer::zero},
    {ERASE_12, Xfer::zero},
    {FORMAT_UNIT, Xfer::tape_be16_at3},
    {SPACE_16, Xfer::tape_be16_at12},
    {READ_POSITION, Xfer::tape_read_position},
};

constexpr XferRow changer_xfer_rows[] = {
    {INITIALIZE_ELEMENT_STATUS, Xfer::zero}, {POSITION_TO_ELEMENT, Xfer::zero},
    {INITIALIZE_ELEMENT_STATUS_WITH_RANGE, Xfer::zero}, {MOVE_MEDIUM, Xfer::zero},
    {EXCHANGE_MEDIUM, Xfer::zero},
    {READ_ELEMENT_STATUS, Xfer::be24_at7},
};

constexpr XferRow scanner_xfer_rows[] = {
    {SCAN, Xfer::byte4},
    {SET_WINDOW, Xfer::be24_at6}, {GET_WINDOW, Xfer::be24_at6}, {READ_10, Xfer::be24_at6},
    {SEND, Xfer::be24_at6},
    {OBJECT_POSITION, Xfer::zero},
};

template <size_t N>
constexpr std::array<Xfer, 256> xfer_table(const XferRow (&rows)[N], Xfer fallback)
{
    std::array<Xfer, 256> t{};
    t.fill(fallback);
    for (const XferRow &r : rows) {
        t[r.op] = r.rule;
    }
    return t;
}

constexpr auto generic_xfer = xfer_table(generic_xfer_rows, Xfer::field);
constexpr auto tape_xfer = xfer_table(tape_xfer_rows, Xfer::none);
constexpr auto changer_xfer = xfer_table(changer_xfer_rows, Xfer::none);
constexpr auto scanner_xfer = xfer_table(scanner_xfer_rows, Xfer::none);

// Opcodes whose data go from the adapter to the device.
constexpr uint8_t to_dev_opcodes[] = {
    FORMAT_UNIT, REASSIGN_BLOCKS, WRITE_6, MODE_SELECT, COPY, START_STOP, SEND_DIAGNOSTIC,
    SET_WINDOW, WRITE_10, WRITE_VERIFY_10, VERIFY_10, SEARCH_HIGH, SEARCH_EQUAL, SEARCH_LOW,
    MEDIUM_SCAN, COMPARE, COPY_VERIFY, WRITE_BUFFER, UPDATE_BLOCK, WRITE_LONG_10,
    CHANGE_DEFINITION, WRITE_SAME_10, UNMAP, LOG_SELECT, MODE_SELECT_10, SEND_CUE_SHEET,
    PERSISTENT_RESERVE_OUT, WRITE_16, WRITE_VERIFY_16, VERIFY_16, WRITE_SAME_16,
    MAINTENANCE_OUT, WRITE_12, WRITE_VERIFY_12, VERIFY_12, SEARCH_HIGH_12, SEARCH_EQUAL_12,
    SEARCH_LOW_12, SEND_VOLUME_TAG, SEND_DVD_STRUCTURE,
};
static_assert(ARRAY_SIZE(to_dev_opcodes) == 40);

constexpr std::array<bool, 256> to_dev = [] {
    std::array<bool, 256> t{};
    for (uint8_t op : to_dev_opcodes) {
        t[op] = true;
    }
    return t;
}();
} // namespace

// ATA PASS-THROUGH: the unit of its count (1 byte, a block or 512 bytes).
static int ata_passthrough_xfer_unit(SCSIDevice *dev, const uint8_t *buf)
{
    int length = buf[2] & 0x3;
    int xfer_unit;
    int byte_block = buf[2] & 0x4;
    (void)length;
    if (!byte_block) {
        // Transfer length in bytes.
        xfer_unit = 1;
    } else if (buf[2] & 0x10) {
        // Transfer length in blocks of the logical block size.
        xfer_unit = dev->blocksize;
    } else {
        xfer_unit = 512;
    }
    return xfer_unit;
}

static int ata_passthrough_12_xfer(SCSIDevice *dev, const uint8_t *buf)
{
    int length = buf[2] & 0x3;
    int xfer;
    int unit = ata_passthrough_xfer_unit(dev, buf);
    switch (length) {
    case 1:
        xfer = buf[3];
        break;
    case 2:
        xfer = buf[4];
        break;
    default:
        xfer = 0;
        break;
    }
    return xfer * unit;
}

static int ata_passthrough_16_xfer(SCSIDevice *dev, const uint8_t *buf)
{
    int extend = buf[1] & 0x1;
    int length = buf[2] & 0x3;
    int xfer;
    int unit = ata_passthrough_xfer_unit(dev, buf);
    switch (length) {
    case 1:
        xfer = buf[4];
        xfer |= (extend ? buf[3] << 8 : 0);
        break;
    case 2:
        xfer = buf[6];
        xfer |= (extend ? buf[5] << 8 : 0);
        break;
    default:
        xfer = 0;
        break;
    }
    return xfer * unit;
}

// Applies RULE to CMD; false when the CDB has no valid transfer length.
static bool scsi_apply_xfer_rule(Xfer rule, SCSIDevice *dev, SCSICommand *cmd,
                                 const uint8_t *buf)
{
    const size_t bs = (size_t)dev->blocksize;
    const bool cd = dev->type == TYPE_ROM;
    switch (rule) {
    case Xfer::none:
    case Xfer::field:
        break;
    case Xfer::zero:
        cmd->xfer = 0;
        break;
    case Xfer::format_unit:
        // MMC mandates the parameter list to be 12 bytes long.  Parameters
        // for other device types are variable and not covered here.
        if (cd && (buf[1] & 16)) {
            cmd->xfer = 12;
        } else if (!cd && (buf[1] & 16)) {
            cmd->xfer = (buf[1] & 32) ? 8 : 4;
        } else {
            cmd->xfer = 0;
        }
        break;
    case Xfer::read_block_limits:
        cmd->xfer = 6;
        break;
    case Xfer::data6_blocks:
        cmd->xfer = (size_t)scsi_data_cdb_xfer(buf) * bs;
        break;
    case Xfer::be16_at3:
        cmd->xfer = scsi_be16(&buf[3]);
        break;
    case Xfer::read_capacity10:
        cmd->xfer = 8;
        break;
    case Xfer::field_blocks:
        cmd->xfer *= bs;
        break;
    case Xfer::verify:
        // Without BYTCHK there is no data; with it a BYTCHK of 2 (byte 1
        // bit 2) compares a single block against the range.
        if ((buf[1] & 2) == 0) {
            cmd->xfer = 0;
        } else if (buf[1] & 4) {
            cmd->xfer = 1;
        }
        cmd->xfer *= bs;
        break;
    case Xfer::be24_at6:
        cmd->xfer = scsi_be24(&buf[6]);
        break;
    case Xfer::write_same:
        // Without NDOB the command carries one block of data.
        cmd->xfer = (buf[1] & 1) ? 0 : bs;
        break;
    case Xfer::be32_at5:
        cmd->xfer = scsi_be32(&buf[5]);
        break;
    case Xfer::ata16:
        cmd->xfer = (size_t)ata_passthrough_16_xfer(dev, buf);
        break;
    case Xfer::a1:
        // BLANK on CD-ROMs, ATA PASS-THROUGH (12) on others.
        cmd->xfer = cd ? 0 : (size_t)ata_passthrough_12_xfer(dev, buf);
        break;
    case Xfer::cd_be16_at8:
        if (cd) {
            cmd->xfer = scsi_be16(&buf[8]);
        }
        break;
    case Xfer::get_performance:
        if (cd) {
            size_t n = scsi_be16(&buf[8]);
            switch (buf[10]) {
            case 0:
                cmd->xfer = 8 + ((buf[1] & 3) ? 6 * n : 16 * n);
                break;
            case 2:
                cmd->xfer = 8 + 2048 * n;
                break;
            case 3:
                cmd->xfer = 8 + 16 * n;
                break;
            case 1:
            case 4:
            case 5:
                cmd->xfer = 8 + 8 * n;
                break;
            default:
                cmd->xfer = 8;
                break;
            }
        }
        break;
    case Xfer::set_streaming:
        cmd->xfer = cd ? scsi_be16(&buf[9]) : scsi_be16(&buf[8]);
        break;
    case Xfer::tape_be24_at2:
        cmd->xfer = scsi_be24(&buf[2]);
        if (buf[1] & 0x01) { // fixed
            cmd->xfer *= bs;
        }
        break;
    case Xfer::tape_be24_at12:
        cmd->xfer = scsi_be24(&buf[12]);
        if (buf[1] & 0x01) { // fixed
            cmd->xfer *= bs;
        }
        break;
    case Xfer::tape_be16_at3:
        cmd->xfer = scsi_be16(&buf[3]);
        break;
    case Xfer::tape_be16_at12:
        cmd->xfer = scsi_be16(&buf[12]);
        break;
    case Xfer::tape_read_position:
        switch (buf[1] & 0x1f) { // operation code
        case 0: // short form
        case 1: // short form
            cmd->xfer = 20;
            break;
        case 6: // long form
            cmd->xfer = 32;
            break;
        case 8: // extended form
            cmd->xfer = scsi_be16(&buf[7]);
            break;
        default:
            return false;
        }
        break;
    case Xfer::be24_at7:
        cmd->xfer = scsi_be24(&buf[7]);
        break;
    case Xfer::byte4:
        cmd->xfer = buf[4];
        break;
    }
    return true;
}

static int scsi_req_xfer(SCSICommand *cmd, SCSIDevice *dev, const uint8_t *buf)
{
    cmd->xfer = scsi_cdb_xfer(buf);
    const std::array<Xfer, 256> *own = nullptr;
    switch (dev->type) {
    case TYPE_TAPE:
        own = &tape_xfer;
        break;
    case TYPE_MEDIUM_CHANGER:
        own = &changer_xfer;
        break;
    case TYPE_SCANNER:
        own = &scanner_xfer;
        break;
    default:
        break;
    }
    if (own && (*own)[buf[0]] != Xfer::none) {
        return scsi_apply_xfer_rule((*own)[buf[0]], dev, cmd, buf) ? 0 : -1;
    }
    return scsi_apply_xfer_rule(generic_xfer[buf[0]], dev, cmd, buf) ? 0 : -1;
}

static void scsi_cmd_xfer_mode(SCSICommand *cmd)
{
    if (!cmd->xfer) {
        cmd->mode = SCSI_XFER_NONE;
        return;
    }
    if (cmd->buf[0] == ATA_PASSTHROUGH_12 || cmd->buf[0] == ATA_PASSTHROUGH_16) {
        // T_DIR
        cmd->mode = (cmd->buf[2] & 0x8) ? SCSI_XFER_FROM_DEV : SCSI_XFER_TO_DEV;
        return;
    }
    cmd->mode = to_dev[cmd->buf[0]] ? SCSI_XFER_TO_DEV : SCSI_XFER_FROM_DEV;
}

int scsi_req_parse_cdb(SCSIDevice *dev, SCSICommand *cmd, const uint8_t *buf, size_t buf_len)
{
    cmd->lba = (uint64_t)-1;
    int len = scsi_cdb_length(buf);
    if (len < 0 || (size_t)len > buf_len) {
        return -1;
    }
    cmd->len = len;
    if (scsi_req_xfer(cmd, dev, buf) != 0) {
        return -1;
    }
    memcpy(cmd->buf, buf, (size_t)cmd->len);
    scsi_cmd_xfer_mode(cmd);
    cmd->lba = scsi_cmd_lba(cmd);
    return 0;
}

int scsi_bus_parse_cdb(SCSIDevice *dev, SCSICommand *cmd, uint8_t *buf, size_t buf_len,
                       void *hba_private)
{
    SCSIBus *bus = SCSI_BUS(dev->zdev.parent_bus);
    assert(cmd->len == 0);
    int rc = scsi_req_parse_cdb(dev, cmd, buf, buf_len);
    if (bus->info->parse_cdb) {
        rc = bus->info->parse_cdb(dev, cmd, buf, buf_len, hba_private);
    }
    return rc;
}

// ---- Unit attention --------------------------------------------------------------

int scsi_ua_precedence(SCSISense sense)
{
    if (sense.key != UNIT_ATTENTION) {
        return INT_MAX;
    }
    if (sense.asc == 0x29 && sense.ascq == 0x04) {
        // DEVICE INTERNAL RESET goes with POWER ON OCCURRED
        return 1;
    } else if (sense.asc == 0x3F && sense.ascq == 0x01) {
        // MICROCODE HAS BEEN CHANGED goes with SCSI BUS RESET OCCURRED
        return 2;
    } else if (sense.asc == 0x29 && (sense.ascq == 0x05 || sense.ascq == 0x06)) {
        // These two go with "all others".
    } else if (sense.asc == 0x29 && sense.ascq <= 0x07) {
        // POWER ON, RESET OR BUS DEVICE RESET OCCURRED = 0
        // POWER ON OCCURRED = 1
        // SCSI BUS RESET OCCURRED = 2
        // BUS DEVICE RESET FUNCTION OCCURRED = 3
        // I_T NEXUS LOSS OCCURRED = 7
        return sense.ascq;
    } else if (sense.asc == 0x2F && sense.ascq == 0x01) {
        // COMMANDS CLEARED BY POWER LOSS NOTIFICATION
        return 8;
    }
    return (sense.asc << 8) | sense.ascq;
}

static void scsi_set_ua_if_higher(SCSISense *pending, SCSISense sense)
{
    if (sense.key != UNIT_ATTENTION) {
        return;
    }
    // Override a pre-existing unit attention condition, except for a more
    // important reset condition.
    int prec1 = scsi_ua_precedence(*pending);
    int prec2 = scsi_ua_precedence(sense);
    if (prec2 < prec1) {
        *pending = sense;
    }
}

void scsi_bus_set_ua(SCSIBus *bus, SCSISense sense)
{
    scsi_set_ua_if_higher(&bus->unit_attention, sense);
}

void scsi_device_set_ua(SCSIDevice *sdev, SCSISense sense)
{
    scsi_set_ua_if_higher(&sdev->unit_attention, sense);
}

void scsi_device_report_change(SCSIDevice *dev, SCSISense sense)
{
    SCSIBus *bus = SCSI_BUS(dev->zdev.parent_bus);
    scsi_device_set_ua(dev, sense);
    if (bus->info->change) {
        bus->info->change(bus, dev, sense);
    }
}

void scsi_device_unit_attention_reported(SCSIDevice *s)
{
    SCSIDeviceClass *sc = SCSI_DEVICE_GET_CLASS(s);
    if (sc->unit_attention_reported) {
        sc->unit_attention_reported(s);
    }
}

// ---- References ------------------------------------------------------------------

SCSIRequest *scsi_req_ref(SCSIRequest *req)
{
    uint32_t old = zatomic_fetch_inc(&req->refcount);
    if (old == 0) {
        fprintf(stderr, "%s: request %p with no reference left\n", __func__, (void *)req);
        abort();
    }
    return req;
}

void scsi_req_unref(SCSIRequest *req)
{
    uint32_t old = zatomic_fetch_dec(&req->refcount);
    if (old == 0) {
        fprintf(stderr, "%s: request %p with no reference left\n", __func__, (void *)req);
        abort();
    }
    if (old != 1) {
        return;
    }
    SCSIBus *bus = req->bus;
    DeviceState *host = bus->zbus.parent;
    SCSIDevice *dev = req->dev;

    if (bus->info->free_request && req->hba_private) {
        bus->info->free_request(bus, req->hba_private);
    }
    if (req->ops->free_req) {
        req->ops->free_req(req);
    }
    object_unref(OBJECT(dev));
    object_unref(OBJECT(host));
    g_free(req);
}

void scsi_req_unref_detach_hba(SCSIRequest *req)
{
    req->hba_private = nullptr;
    scsi_req_unref(req);
}

// ---- Lifecycle -------------------------------------------------------------------

// Tell the device that we finished processing this chunk of I/O.  It will
// start the next chunk or complete the command.
void scsi_req_continue(SCSIRequest *req)
{
    if (req->io_canceled) {
        return;
    }
    if (req->cmd.mode == SCSI_XFER_TO_DEV) {
        req->ops->write_data(req);
    } else {
        req->ops->read_data(req);
    }
}

// Called by the devices when data is ready for the HBA.  The HBA should
// start a DMA operation to read or fill the device's data buffer.  Once it
// completes, calling scsi_req_continue will restart I/O.
void scsi_req_data(SCSIRequest *req, int len)
{
    if (req->io_canceled) {
        return;
    }
    if (req->cmd.mode == SCSI_XFER_NONE) {
        fprintf(stderr, "%s: data on a request without a transfer (opcode 0x%02x)\n", __func__,
                req->cmd.buf[0]);
        abort();
    }
    if (!req->sg) {
        req->residual -= (uint64_t)len;
        req->bus->info->transfer_data(req, (uint32_t)len);
        return;
    }

    // If the device calls scsi_req_data and the HBA specified a
    // scatter/gather list, the transfer has to happen in a single step.
    assert(!req->dma_started);
    req->dma_started = true;

    uint8_t *buf = scsi_req_get_buf(req);
    if (req->cmd.mode == SCSI_XFER_FROM_DEV) {
        dma_buf_read(buf, (dma_addr_t)len, &req->residual, req->sg, MEMTXATTRS_UNSPECIFIED);
    } else {
        dma_buf_write(buf, (dma_addr_t)len, &req->residual, req->sg, MEMTXATTRS_UNSPECIFIED);
    }
    scsi_req_continue(req);
}

void scsi_req_print(SCSIRequest *req)
{
    FILE *fp = stderr;
    fprintf(fp, "[%s id=%d] %s", req->dev->zdev.parent_bus->name, req->dev->id,
            scsi_command_name(req->cmd.buf[0]));
    for (int i = 1; i < req->cmd.len; i++) {
        fprintf(fp, " 0x%02x", req->cmd.buf[i]);
    }
    switch (req->cmd.mode) {
    case SCSI_XFER_NONE:
        fprintf(fp, " - none\n");
        break;
    case SCSI_XFER_FROM_DEV:
        fprintf(fp, " - from-dev len=%zd\n", (ssize_t)req->cmd.xfer);
        break;
    case SCSI_XFER_TO_DEV:
        fprintf(fp, " - to-dev len=%zd\n", (ssize_t)req->cmd.xfer);
        break;
    default:
        fprintf(fp, " - Oops\n");
        break;
    }
}

void scsi_req_complete_failed(SCSIRequest *req, int host_status)
{
    SCSISense sense;
    assert(req->status == -1 && req->host_status == -1);
    assert(req->ops != &reqops_unit_attention);

    if (!req->bus->info->fail) {
        int status = scsi_sense_from_host_status((uint8_t)host_status, &sense);
        if (status == CHECK_CONDITION) {
            scsi_req_build_sense(req, sense);
        }
        scsi_req_complete(req, status);
        return;
    }

    req->host_status = (int16_t)host_status;
    scsi_req_ref(req);
    scsi_req_dequeue(req);
    req->bus->info->fail(req);

    // Cancelled requests might end up being completed instead of cancelled.
    notifier_list_notify(&req->cancel_notifiers, req);
    scsi_req_unref(req);
}

void scsi_req_complete(SCSIRequest *req, int status)
{
    if (req->status != -1 || req->host_status != -1) {
        fprintf(stderr, "%s: request completed twice (opcode 0x%02x)\n", __func__,
                req->cmd.buf[0]);
        abort();
    }
    req->status = (int16_t)status;
    req->host_status = SCSI_HOST_OK;

    assert(req->sense_len <= sizeof(req->sense));
    if (status == GOOD) {
        req->sense_len = 0;
    }

    if (req->sense_len) {
        memcpy(req->dev->sense, req->sense, req->sense_len);
        req->dev->sense_len = req->sense_len;
        req->dev->sense_is_ua = (req->ops == &reqops_unit_attention);
    } else {
        req->dev->sense_len = 0;
        req->dev->sense_is_ua = false;
    }

    scsi_req_ref(req);
    scsi_req_dequeue(req);
    req->bus->info->complete(req, req->residual);

    // Cancelled requests might end up being completed instead of cancelled.
    notifier_list_notify(&req->cancel_notifiers, req);
    scsi_req_unref(req);
}

// Called by the devices when the request is cancelled.
void scsi_req_cancel_complete(SCSIRequest *req)
{
    assert(req->io_canceled);
    if (req->bus->info->cancel) {
        req->bus->info->cancel(req);
    }
    notifier_list_notify(&req->cancel_notifiers, req);
    scsi_req_unref(req);
}

// Cancel REQ, which may be in flight in the block layer: the adapter's
// cancel callback follows when that finishes.  NOTIFIER (may be null) is
// called when the request is cancelled or completes.
void scsi_req_cancel_async(SCSIRequest *req, Notifier *notifier)
{
    if (notifier) {
        notifier_list_add(&req->cancel_notifiers, notifier);
    }
    if (req->io_canceled) {
        // A blk_aio_cancel_async is pending; when it finishes,
        // scsi_req_cancel_complete will be called and will call the
        // notifier we just added.  Just wait for that.
        assert(req->aiocb);
        return;
    }
    // Dropped in scsi_req_cancel_complete.
    scsi_req_ref(req);
    scsi_req_dequeue(req);
    req->io_canceled = true;
    if (req->aiocb) {
        blk_aio_cancel_async(req->aiocb);
    } else {
        scsi_req_cancel_complete(req);
    }
}

void scsi_req_cancel(SCSIRequest *req)
{
    if (!req->enqueued) {
        return;
    }
    assert(!req->io_canceled);
    // Dropped in scsi_req_cancel_complete.
    scsi_req_ref(req);
    scsi_req_dequeue(req);
    req->io_canceled = true;
    if (req->aiocb) {
        blk_aio_cancel(req->aiocb);
    } else {
        scsi_req_cancel_complete(req);
    }
}

void scsi_req_retry(SCSIRequest *req)
{
    // No need to save a reference, because scsi_dma_restart_req does so.
    req->retry = true;
}

// ---- Purge and drain -------------------------------------------------------------

static void scsi_device_purge_one_req(SCSIRequest *req, void *)
{
    scsi_req_cancel_async(req, nullptr);
}

void scsi_device_purge_requests(SCSIDevice *sdev, SCSISense sense)
{
    scsi_device_for_each_req_async(sdev, scsi_device_purge_one_req, nullptr);
    if (sdev->conf.blk) {
        // Also waits for the bottom halves of the iteration, which hold an
        // in-flight count.
        blk_drain(sdev->conf.blk);
    } else {
        // Without a backend nothing counts the bottom halves in flight:
        // run the main context until they are done.
        while (aio_poll(zuvo_get_aio_context(), false)) {
        }
    }
    scsi_device_set_ua(sdev, sense);
}

void scsi_device_drained_begin(SCSIDevice *sdev)
{
    if (!sdev->zdev.parent_bus) {
        return;
    }
    SCSIBus *bus = SCSI_BUS(sdev->zdev.parent_bus);
    assert(zuvo_get_current_aio_context() == zuvo_get_aio_context());
    assert(bus->drain_count < INT_MAX);

    // Multiple BlockBackends can be on a SCSIBus and each may begin/end
    // draining at any time.  Keep a counter so HBAs only see begin/end
    // once.
    if (bus->drain_count++ == 0) {
        if (bus->info->drained_begin) {
            bus->info->drained_begin(bus);
        }
    }
}

void scsi_device_drained_end(SCSIDevice *sdev)
{
    if (!sdev->zdev.parent_bus) {
        return;
    }
    SCSIBus *bus = SCSI_BUS(sdev->zdev.parent_bus);
    assert(zuvo_get_current_aio_context() == zuvo_get_aio_context());
    assert(bus->drain_count > 0);
    if (bus->drain_count-- == 1) {
        if (bus->info->drained_end) {
            bus->info->drained_end(bus);
        }
    }
}

// ---- Bus paths -------------------------------------------------------------------

static char *scsibus_get_dev_path(DeviceState *dev)
{
    SCSIDevice *d = SCSI_DEVICE(dev);
    DeviceState *hba = dev->parent_bus->parent;
    char *id = nullptr;
    char *path;

    if (hba) {
        id = zdev_get_dev_path(hba);
    }
    if (id) {
        path = g_strdup_printf("%s/%d:%d:%d", id, d->channel, d->id, d->lun);
    } else {
        path = g_strdup_printf("%d:%d:%d", d->channel, d->id, d->lun);
    }
    g_free(id);
    return path;
}

static char *scsibus_get_fw_dev_path(DeviceState *dev)
{
    SCSIDevice *d = SCSI_DEVICE(dev);
    return g_strdup_printf("channel@%x/%s@%x,%x", d->channel, zdev_fw_name(dev), d->id, d->lun);
}

void scsi_bus_init_named(SCSIBus *bus, size_t bus_size, DeviceState *host,
                         const SCSIBusInfo *info, const char *bus_name)
{
    zbus_init(bus, bus_size, TYPE_SCSI_BUS, host, bus_name);
    bus->busnr = next_scsi_bus++;
    bus->info = info;
    zbus_set_bus_hotplug_handler(BUS(bus));
}

// ---- Request state ---------------------------------------------------------------

static bool put_scsi_req(ZUVOFile *f, SCSIRequest *req)
{
    assert(!req->io_canceled);
    assert(req->status == -1 && req->host_status == -1);
    assert(req->enqueued);

    zuvo_put_byte(f, req->retry ? 1 : 2);
    zuvo_put_buffer(f, req->cmd.buf, sizeof(req->cmd.buf));
    zuvo_put_be32(f, req->tag);
    zuvo_put_be32(f, req->lun);
    if (req->bus->info->save_request) {
        req->bus->info->save_request(f, req);
    }
    if (req->ops->save_request) {
        req->ops->save_request(f, req);
    }
    return true;
}

static int put_scsi_requests(ZUVOFile *f, void *pv, size_t, const VMStateField *, JSONWriter *)
{
    SCSIDevice *s = static_cast<SCSIDevice *>(pv);
    SCSIRequest *req;

    // Requests only stand still with the machine stopped.
    if (runstate_is_running()) {
        fprintf(stderr, "%s: saving SCSI requests of a running machine\n", __func__);
        abort();
    }
    assert(zuvo_in_main_thread());
    ZTAILQ_FOREACH(req, &s->requests, next)
    {
        put_scsi_req(f, req);
    }
    zuvo_put_byte(f, 0);
    return 0;
}

static int get_scsi_requests(ZUVOFile *f, void *pv, size_t, const VMStateField *)
{
    SCSIDevice *s = static_cast<SCSIDevice *>(pv);
    SCSIBus *bus = SCSI_BUS(s->zdev.parent_bus);
    int8_t sbyte;

    // The requests follow sense_len in the stream: refuse a bad length
    // before any request is rebuilt.
    if (s->sense_len > SCSI_SENSE_BUF_SIZE) {
        error_report("SCSI device: stored sense length %u exceeds %d", s->sense_len,
                     SCSI_SENSE_BUF_SIZE);
        return -EINVAL;
    }
    // A queued request was never a unit-attention request (those complete
    // when sent): rebuild each under the kind it had, with the attention
    // just loaded (and the bus's) kept out of the way, so that neither is
    // consumed and each kind reads back exactly its own part of the stream.
    SCSISense dev_ua = s->unit_attention;
    SCSISense bus_ua = bus->unit_attention;
    s->unit_attention = SCSISense{};
    bus->unit_attention = SCSISense{};
    int ret = 0;
    while ((sbyte = (int8_t)zuvo_get_byte(f)) > 0) {
        uint8_t buf[SCSI_CMD_BUF_SIZE];
        zuvo_get_buffer(f, buf, sizeof(buf));
        uint32_t tag = zuvo_get_be32(f);
        uint32_t lun = zuvo_get_be32(f);
        if (zuvo_file_get_error(f)) {
            ret = -EINVAL;
            break;
        }
        // A CDB that does not parse becomes an invalid-opcode request, as it
        // would when the guest sent it.
        SCSIRequest *req = scsi_req_new(s, tag, lun, buf, sizeof(buf), nullptr);
        req->retry = (sbyte == 1);
        if (bus->info->load_request) {
            req->hba_private = bus->info->load_request(f, req);
        }
        if (req->ops->load_request) {
            req->ops->load_request(f, req);
        }
        // Just restart it later.
        scsi_req_enqueue_internal(req);

        // At this point, the request will be kept alive by the reference
        // added by scsi_req_enqueue_internal, so we can release our
        // reference.  The HBA of course will add its own reference in the
        // load_request callback if it needs to hold on the SCSIRequest.
        scsi_req_unref(req);
        if (zuvo_file_get_error(f)) {
            ret = -EINVAL;
            break;
        }
    }
    s->unit_attention = dev_ua;
    bus->unit_attention = bus_ua;
    return ret;
}

static const VMStateInfo vmstate_info_scsi_requests = {
    .name = "scsi-requests",
    .get = get_scsi_requests,
    .put = put_scsi_requests,
};

static bool scsi_sense_state_needed(void *opaque)
{
    SCSIDevice *s = static_cast<SCSIDevice *>(opaque);
    return s->sense_len > SCSI_SENSE_BUF_SIZE_OLD;
}

// A stored sense longer than the buffer, or longer than the stream
// carried, would make a later REQUEST SENSE copy bytes that were never
// loaded (or lie past the buffer): such a state is refused.
static bool scsi_device_post_load(void *opaque, int, Error **errp)
{
    SCSIDevice *s = static_cast<SCSIDevice *>(opaque);
    if (s->sense_len > SCSI_SENSE_BUF_SIZE) {
        error_setg(errp, "SCSI device: stored sense length %u exceeds %d", s->sense_len,
                   SCSI_SENSE_BUF_SIZE);
        return false;
    }
    if (s->sense_len > SCSI_SENSE_BUF_SIZE_OLD && !s->sense_long_loaded) {
        error_setg(errp, "SCSI device: stored sense length %u without its long part",
                   s->sense_len);
        return false;
    }
    return true;
}

static int scsi_device_pre_load(void *opaque)
{
    SCSIDevice *s = static_cast<SCSIDevice *>(opaque);
    s->sense_long_loaded = false;
    return 0;
}

static int scsi_sense_state_post_load(void *opaque, int)
{
    static_cast<SCSIDevice *>(opaque)->sense_long_loaded = true;
    return 0;
}

static const VMStateField vmstate_scsi_sense_state_fields[] = {
    {.name = "sense",
     .offset = offsetof(SCSIDevice, sense) + SCSI_SENSE_BUF_SIZE_OLD,
     .size = SCSI_SENSE_BUF_SIZE - SCSI_SENSE_BUF_SIZE_OLD,
     .info = &vmstate_info_buffer,
     .flags = VMS_BUFFER},
    VMSTATE_END_OF_LIST(),
};

static const VMStateDescription vmstate_scsi_sense_state = {
    .name = "SCSIDevice/sense",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = scsi_sense_state_post_load,
    .needed = scsi_sense_state_needed,
    .fields = vmstate_scsi_sense_state_fields,
};

static const VMStateField vmstate_scsi_device_fields[] = {
    VMSTATE_UINT8(unit_attention.key, SCSIDevice),
    VMSTATE_UINT8(unit_attention.asc, SCSIDevice),
    VMSTATE_UINT8(unit_attention.ascq, SCSIDevice),
    VMSTATE_BOOL(sense_is_ua, SCSIDevice),
    {.name = "sense",
     .offset = offsetof(SCSIDevice, sense),
     .size = SCSI_SENSE_BUF_SIZE_OLD,
     .info = &vmstate_info_buffer,
     .flags = VMS_BUFFER},
    VMSTATE_UINT32(sense_len, SCSIDevice),
    {.name = "requests",
     .offset = 0,
     .size = 0, // ouch
     .info = &vmstate_info_scsi_requests,
     .flags = VMS_SINGLE},
    VMSTATE_END_OF_LIST(),
};

static const VMStateDescription *const vmstate_scsi_device_subsections[] = {
    &vmstate_scsi_sense_state,
    nullptr,
};

const VMStateDescription vmstate_scsi_device = {
    .name = "SCSIDevice",
    .version_id = 1,
    .minimum_version_id = 1,
    .pre_load = scsi_device_pre_load,
    .post_load_errp = scsi_device_post_load,
    .fields = vmstate_scsi_device_fields,
    .subsections = vmstate_scsi_device_subsections,
};

// ---- Types -----------------------------------------------------------------------

static const Property scsi_props[] = {
    DEFINE_PROP_UINT32("channel", SCSIDevice, channel, 0),
    DEFINE_PROP_UINT32("scsi-id", SCSIDevice, id, (uint32_t)-1),
    DEFINE_PROP_UINT32("lun", SCSIDevice, lun, (uint32_t)-1),
};

static void scsi_device_class_init(ObjectClass *klass, const void *)
{
    DeviceClass *k = DEVICE_CLASS(klass);
    set_bit(DEVICE_CATEGORY_STORAGE, k->categories);
    k->bus_type = TYPE_SCSI_BUS;
    k->realize = scsi_zdev_realize;
    k->unrealize = scsi_zdev_unrealize;
    device_class_set_props(k, scsi_props);
}

static void scsi_dev_set_bootindex(Object *obj, Visitor *v, const char *name, void *,
                                   Error **errp)
{
    SCSIDevice *d = SCSI_DEVICE(obj);
    if (visit_boot_index(v, name, &d->conf.bootindex, errp)) {
        add_boot_device_path(d->conf.bootindex, &d->zdev, nullptr);
    }
}

static void scsi_dev_get_bootindex(Object *obj, Visitor *v, const char *name, void *,
                                   Error **errp)
{
    visit_type_int32(v, name, &SCSI_DEVICE(obj)->conf.bootindex, errp);
}

static void scsi_dev_instance_init(Object *obj)
{
    SCSIDevice *s = SCSI_DEVICE(obj);
    s->conf.bootindex = -1;
    object_property_add(obj, "bootindex", "int32", &int32_type_info, scsi_dev_get_bootindex,
                        scsi_dev_set_bootindex, nullptr, nullptr);
}

static void scsi_bus_class_init(ObjectClass *klass, const void *)
{
    BusClass *k = BUS_CLASS(klass);
    HotplugHandlerClass *hc = HOTPLUG_HANDLER_CLASS(klass);
    k->get_dev_path = scsibus_get_dev_path;
    k->get_fw_dev_path = scsibus_get_fw_dev_path;
    k->check_address = scsi_bus_check_address;
    hc->unplug = zdev_simple_device_unplug_cb;
}

static void scsi_register_types(void)
{
    static const InterfaceInfo bus_interfaces[] = {{TYPE_HOTPLUG_HANDLER}, {}};
    static const TypeInfo infos[] = {
        {.name = TYPE_SCSI_BUS,
         .parent = TYPE_BUS,
         .instance_size = sizeof(SCSIBus),
         .class_init = scsi_bus_class_init,
         .interfaces = bus_interfaces},
        {.name = TYPE_SCSI_DEVICE,
         .parent = TYPE_DEVICE,
         .instance_size = sizeof(SCSIDevice),
         .instance_init = scsi_dev_instance_init,
         .abstract = true,
         .class_size = sizeof(SCSIDeviceClass),
         .class_init = scsi_device_class_init},
    };
    type_register_static_array(infos, ARRAY_SIZE(infos));
}

type_init(scsi_register_types)
