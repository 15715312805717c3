// "virtio-blk-device": the paravirtual disk.  Properties, offered
// features, configuration space, realize/unrealize, reset and status, host
// notifiers, drain callbacks and the migration of held requests.  The
// request path is in virtio-blk-req.cc.
#include "util/osdep.h"
#include "hw/virtio/virtio-blk.h"
#include "hw/virtio/virtio-bus.h"
#include "hw/core/zdev-properties.h"
#include "hw/core/zdev-properties-system.h"
#include "backends/iothread.h"
#include "block/block-backend.h"
#include "block/block_int.h"
#include "block/blockdev.h"
#include "migration/vmstate.h"
#include "migration/zuvo-file.h"
#include "system/bootdevice.h"
#include "system/memory.h"
#include "system/runstate.h"
#include "util/bitops.h"
#include "util/coroutine.h"
#include "util/host-utils.h"
#include "util/error.h"
#include "util/error-report.h"
#include "util/main-loop.h"
#include "util/module.h"


// Presents a block backend to a guest as a virtio disk. Realize checks the properties, fixes the
// feature bits and from them the configuration size, then creates the queues and one AioContext
// entry per queue; unrealize undoes this. Starting ioeventfd binds the queue notifiers to those
// contexts, and the drain callbacks detach and reattach them while it is started. Reset and
// unrealize rely on ioeventfd being stopped first and assert it. Requests held on s->rq are
// guarded by rq_lock; reset drops them, while save and load carry them across a migration.
static bool virtio_has_feature(uint64_t features, unsigned bit)
{
    return (features >> bit) & 1;
}
static void virtio_add_feature(uint64_t *features, unsigned bit)
{
    *features |= 1ull << bit;
}
static void virtio_clear_feature(uint64_t *features, unsigned bit)
{
    *features &= ~(1ull << bit);
}

// ---- Byte order of configuration fields -----------------------------------------------

static void blk_st(VirtIODevice *vdev, uint8_t *p, uint64_t v, int width)
{
    // Picks the byte order once per call, because it depends on the device's state. Storing 0x1234
    // with width 2 gives 34 12 for a little-endian guest and 12 34 for a big-endian one. Bits of v
    // above the width are dropped silently.
    bool be = virtio_access_is_big_endian(vdev);
    for (int i = 0; i < width; i++) {
        int shift = be ? 8 * (width - 1 - i) : 8 * i;
        p[i] = (uint8_t)(v >> shift);
    }
}

// ---- Configuration space ----------------------------------------------------------------

static const VirtIOFeature feature_sizes[] = {
    {.flags = 1ull << VIRTIO_BLK_F_DISCARD, .end = 48},
    {.flags = 1ull << VIRTIO_BLK_F_WRITE_ZEROES, .end = 57},
    {.flags = 1ull << VIRTIO_BLK_F_ZONED, .end = VIRTIO_BLK_CONFIG_SIZE},
    {}};

// The 36-byte minimum ends just after the 2-byte queue count at offset 34. Each entry in
// feature_sizes then extends the space to the end of its own fields: discard fills offsets 36 to
// 47, write zeroes 48 to 56.
static const VirtIOConfigSizeParams cfg_size_params = {
    .min_size = 36,
    .max_size = VIRTIO_BLK_CONFIG_SIZE,
    .feature_sizes = feature_sizes,
};

// Builds the whole structure in a zeroed local buffer at fixed offsets, then copies out only the
// part the device exposes. Fields of features that are not offered stay zero. Multi-byte values
// must go through blk_st so that they have the guest's byte order.
static void virtio_blk_update_config(VirtIODevice *vdev, uint8_t *config)
{
    VirtIOBlock *s = VIRTIO_BLK(vdev);
    BlockConf *conf = &s->conf.conf;
    BlockDriverState *bs = blk_bs(s->blk);
    uint8_t blkcfg[VIRTIO_BLK_CONFIG_SIZE] = {};
    uint64_t capacity = 0;
    int64_t length = blk_getlength(s->blk);
    int blk_size = (int)conf->logical_block_size;

    blk_get_geometry(s->blk, &capacity);
    blk_st(vdev, blkcfg + 0, capacity, 8);
    // With the default queue size of 256 this reports 254 segments, leaving two descriptors for
    // the request header and the status byte. Realize rejects queue sizes of 2 or less, so the
    // subtraction cannot reach zero or wrap.
    blk_st(vdev, blkcfg + 12, s->conf.seg_max_adjust ? s->conf.queue_size - 2u : 126u, 4);
    blk_st(vdev, blkcfg + 16, conf->cyls, 2);
    blk_st(vdev, blkcfg + 20, (uint32_t)blk_size, 4);
    // The I/O sizes are configured in bytes but reported in logical blocks, so 65536 bytes with
    // 4096-byte blocks is stored as 16.
    blk_st(vdev, blkcfg + 26, conf->min_io_size / (uint32_t)blk_size, 2);
    blk_st(vdev, blkcfg + 28, conf->opt_io_size / (uint32_t)blk_size, 4);
    blkcfg[18] = (uint8_t)conf->heads;
    // A sector count that cannot hold whole logical blocks per track is
    // rounded down to one that does.
    if (length > 0 && conf->heads && conf->secs &&
        (uint64_t)length / conf->heads / conf->secs % (uint64_t)blk_size) {
        // sector_mask is the number of 512-byte sectors per logical block minus one. With
        // 4096-byte blocks it is 7, so 63 sectors per track become 56. A 516096-byte disk with 16
        // heads and 63 sectors takes this path: 516096 / 16 / 63 is 512, which is not a multiple
        // of 4096.
        blkcfg[19] = (uint8_t)(conf->secs & ~s->sector_mask);
    } else {
        blkcfg[19] = (uint8_t)conf->secs;
    }
    uint8_t exp = 0;
    // Counts how often the physical block size must be halved to reach the logical one. For 4096
    // over 512 the loop runs three times and exp is 3; for equal sizes it stays 0.
    for (uint32_t p = conf->physical_block_size; p > conf->logical_block_size; p >>= 1) {
        exp++;
    }
    blkcfg[24] = exp;
    blkcfg[25] = 0;
    blkcfg[32] = blk_enable_write_cache(s->blk) ? 1 : 0;
    blk_st(vdev, blkcfg + 34, s->conf.num_queues, 2);
    if (virtio_has_feature(s->host_features, VIRTIO_BLK_F_DISCARD)) {
        // A granularity of 0 or 0xffffffff, or a cleared report-discard-granularity property,
        // falls back to the logical block size. The guest gets the value in 512-byte sectors, so
        // 4096 bytes is stored as 8.
        uint32_t gran = (conf->discard_granularity && conf->discard_granularity != 0xffffffff &&
                         s->conf.report_discard_granularity)
                            ? conf->discard_granularity
                            : (uint32_t)blk_size;
        blk_st(vdev, blkcfg + 36, s->conf.max_discard_sectors, 4);
        blk_st(vdev, blkcfg + 40, 1, 4);
        blk_st(vdev, blkcfg + 44, gran >> 9, 4);
    }
    if (virtio_has_feature(s->host_features, VIRTIO_BLK_F_WRITE_ZEROES)) {
        blk_st(vdev, blkcfg + 48, s->conf.max_write_zeroes_sectors, 4);
        blk_st(vdev, blkcfg + 52, 1, 4);
        blkcfg[56] = 1;
    }
    // Depends on the backend being zoned now, not on the feature bit. A missing node (bs is null)
    // leaves the zone fields zero.
    if (bs && bs->bl.zoned != BLK_Z_NONE) {
        uint32_t zone_sectors = (uint32_t)(bs->bl.zone_size >> 9);
        blk_st(vdev, blkcfg + 72, zone_sectors, 4);
        blk_st(vdev, blkcfg + 76, bs->bl.max_open_zones, 4);
        blk_st(vdev, blkcfg + 80, bs->bl.max_active_zones, 4);
        // An append may not cross its zone, so the configured limit is capped at the zone size.
        // Both values are in 512-byte sectors.
        blk_st(vdev, blkcfg + 84, MIN(s->conf.max_append_sectors, zone_sectors), 4);
        blk_st(vdev, blkcfg + 88, MAX(conf->logical_block_size, conf->physical_block_size), 4);
        assert(bs->bl.zoned == BLK_Z_HM || bs->bl.zoned == BLK_Z_HA);
        blkcfg[92] = bs->bl.zoned == BLK_Z_HM ? 1 : 2;
    }
    // config_size was fixed at realize, so anything written beyond it in blkcfg never reaches the
    // caller's buffer.
    memcpy(config, blkcfg, s->config_size);
}

// Only the write cache byte at offset 32 has an effect; everything else the guest writes is
// ignored. The copy is limited to config_size, and the 36-byte minimum in cfg_size_params keeps
// offset 32 inside it.
static void virtio_blk_set_config(VirtIODevice *vdev, const uint8_t *config)
{
    VirtIOBlock *s = VIRTIO_BLK(vdev);
    uint8_t blkcfg[VIRTIO_BLK_CONFIG_SIZE] = {};
    memcpy(blkcfg, config, s->config_size);
    blk_set_enable_write_cache(s->blk, blkcfg[32] != 0);
}

// ---- Features --------------------------------------------------------------------------

static uint64_t virtio_blk_get_features(VirtIODevice *vdev, uint64_t features, Error **)
{
    VirtIOBlock *s = VIRTIO_BLK(vdev);

    // The bits set by properties and by realize are merged first, because the tests below look at
    // the combined set.
    features |= s->host_features;
    virtio_add_feature(&features, VIRTIO_BLK_F_SEG_MAX);
    virtio_add_feature(&features, VIRTIO_BLK_F_GEOMETRY);
    virtio_add_feature(&features, VIRTIO_BLK_F_TOPOLOGY);
    virtio_add_feature(&features, VIRTIO_BLK_F_BLK_SIZE);
    // Without VERSION_1 the device is legacy only: it then offers the SCSI bit and withdraws
    // ANY_LAYOUT, even if that came in with the caller's features.
    if (!virtio_has_feature(features, VIRTIO_F_VERSION_1)) {
        virtio_add_feature(&features, VIRTIO_BLK_F_SCSI);
        virtio_clear_feature(&features, VIRTIO_F_ANY_LAYOUT);
    }
    // Flush is offered when the cache is on now, and also when the guest could turn it on later
    // through the configuration space. Otherwise such a guest could enable the cache and have no
    // way to flush it.
    if (blk_enable_write_cache(s->blk) ||
        (s->conf.x_enable_wce_if_config_wce &&
         virtio_has_feature(features, VIRTIO_BLK_F_CONFIG_WCE))) {
        virtio_add_feature(&features, VIRTIO_BLK_F_FLUSH);
    }
    if (!blk_is_writable(s->blk) || !blk_supports_write_perm(s->blk)) {
        virtio_add_feature(&features, VIRTIO_BLK_F_RO);
    }
    if (s->conf.num_queues > 1) {
        virtio_add_feature(&features, VIRTIO_BLK_F_MQ);
    }
    // Keeps the offer consistent with virtio_blk_validate_features, which refuses a driver that
    // accepts the FUA bit without REQ_FLAGS.
    if (virtio_has_feature(features, VIRTIO_BLK_F_REQ_FLAGS_OUT_FUA)) {
        virtio_add_feature(&features, VIRTIO_BLK_F_REQ_FLAGS);
    }
    return features;
}

// Checks the set the driver accepted, not the one offered: a driver may take a subset, and FUA has
// no meaning without the request flags that carry it.
static int virtio_blk_validate_features(VirtIODevice *vdev)
{
    if (virtio_vdev_has_feature(vdev, VIRTIO_BLK_F_REQ_FLAGS_OUT_FUA) &&
        !virtio_vdev_has_feature(vdev, VIRTIO_BLK_F_REQ_FLAGS)) {
        return -EINVAL;
    }
    return 0;
}

// Acts only once DRIVER_OK is set, since the negotiated features decide the cache mode. With
// CONFIG_WCE negotiated the mode is left alone, as the guest sets it through
// virtio_blk_set_config.
static int virtio_blk_set_status(VirtIODevice *vdev, uint8_t status)
{
    VirtIOBlock *s = VIRTIO_BLK(vdev);
    // A status with neither bit means that no driver is active, so the queue notifiers must
    // already have been stopped.
    if (!(status & (VIRTIO_CONFIG_S_DRIVER | VIRTIO_CONFIG_S_DRIVER_OK))) {
        assert(!s->ioeventfd_started);
    }
    if (!(status & VIRTIO_CONFIG_S_DRIVER_OK)) {
        return 0;
    }
    // A driver that cannot switch the cache itself gets the mode its
    // flush support implies.
    if (!virtio_vdev_has_feature(vdev, VIRTIO_BLK_F_CONFIG_WCE)) {
        blk_set_enable_write_cache(s->blk, virtio_vdev_has_feature(vdev, VIRTIO_BLK_F_FLUSH));
    }
    return 0;
}

// ---- Reset, resize, drain -----------------------------------------------------------------

static void virtio_blk_free_request(VirtIOBlockReq *req)
{
    virtqueue_element_free(req);
}

// Returns the device to its state after realize: nothing in flight, no held requests, and the
// original cache mode.
static void virtio_blk_reset(VirtIODevice *vdev)
{
    VirtIOBlock *s = VIRTIO_BLK(vdev);
    assert(!s->ioeventfd_started);
    // Must come before the list is emptied: a request that finishes during the drain can still be
    // put on s->rq, and would otherwise survive the reset.
    blk_drain(s->blk);
    zuvo_mutex_lock(&s->rq_lock);
    while (s->rq) {
        VirtIOBlockReq *req = s->rq;
        s->rq = req->next;
        // The element is detached with length 0 rather than pushed, so the guest sees no
        // completion for the dropped request. This has to happen before the request is freed,
        // because elem is part of it.
        virtqueue_detach_element(req->vq, &req->elem, 0);
        virtio_blk_free_request(req);
    }
    zuvo_mutex_unlock(&s->rq_lock);
    // Undoes whatever virtio_blk_set_config or virtio_blk_set_status did to the cache mode, so the
    // next driver does not inherit it.
    blk_set_enable_write_cache(s->blk, s->original_wce);
}

// Second half of virtio_blk_resize, run as a bottom half in the main context.
static void virtio_resize_cb(void *opaque)
{
    virtio_notify_config(static_cast<VirtIODevice *>(opaque));
}

static void virtio_blk_resize(void *opaque)
{
    VirtIODevice *vdev = VIRTIO_DEVICE(opaque);
    // The notification touches the transport: always from the main loop.
    aio_bh_schedule_oneshot(zuvo_get_aio_context(), virtio_resize_cb, vdev);
}

// Stops new requests from entering while the backend is drained, by taking the queue notifiers out
// of their event loops. The index i pairs each queue with the context it was attached to, so
// vq_aio_context must not change while ioeventfd is started.
static void virtio_blk_drained_begin(void *opaque)
{
    VirtIOBlock *s = static_cast<VirtIOBlock *>(opaque);
    VirtIODevice *vdev = VIRTIO_DEVICE(opaque);
    if (!s->ioeventfd_started) {
        return;
    }
    for (uint16_t i = 0; i < s->conf.num_queues; i++) {
        virtio_queue_aio_detach_host_notifier(virtio_get_queue(vdev, i), s->vq_aio_context[i]);
    }
}

// Mirror of virtio_blk_drained_begin. Both test ioeventfd_started, so if that flag changes inside
// a drained section, start and stop have to account for the notifiers themselves; they do so by
// checking blk_in_drain.
static void virtio_blk_drained_end(void *opaque)
{
    VirtIOBlock *s = static_cast<VirtIOBlock *>(opaque);
    VirtIODevice *vdev = VIRTIO_DEVICE(opaque);
    if (!s->ioeventfd_started) {
        return;
    }
    for (uint16_t i = 0; i < s->conf.num_queues; i++) {
        virtio_queue_aio_attach_host_notifier(virtio_get_queue(vdev, i), s->vq_aio_context[i]);
    }
}

// Registered on the backend at the end of realize with the device as opaque, so each callback can
// cast it to VirtIOBlock.
static const BlockDevOps virtio_block_ops = {
    .drained_begin = virtio_blk_drained_begin,
    .drained_end = virtio_blk_drained_end,
    .resize_cb = virtio_blk_resize,
};

// ---- Host notifiers ----------------------------------------------------------------------

int virtio_blk_start_ioeventfd(VirtIODevice *vdev)
{
    // Moves queue processing to the contexts in vq_aio_context. The order is guest notifiers, host
    // notifiers, backend context, and last the handlers; a failure in the first two steps undoes
    // what was done and returns -ENOSYS.
    VirtIOBlock *s = VIRTIO_BLK(vdev);
    BusState *qbus = BUS(zdev_get_parent_bus(DEVICE(s)));
    VirtioBusClass *k = VIRTIO_BUS_GET_CLASS(qbus);
    unsigned nvqs = s->conf.num_queues;
    Error *local_err = nullptr;
    int r;

    // Covers a repeated call as well as a nested one made while an outer start is still in
    // progress. Both count as success.
    if (s->ioeventfd_started || s->ioeventfd_starting) {
        return 0;
    }
    s->ioeventfd_starting = true;

    // A transport without the callback is treated like one whose callback failed.
    r = k->set_guest_notifiers ? k->set_guest_notifiers(qbus->parent, (int)nvqs, true) : -ENOSYS;
    if (r != 0) {
        error_report("virtio-blk failed to set guest notifier (%d)", r);
        goto fail;
    }

    // Groups the memory region changes of all queues into one update at commit, instead of
    // rebuilding the memory map for each queue.
    memory_region_transaction_begin();
    for (unsigned i = 0; i < nvqs; i++) {
        r = virtio_bus_set_host_notifier(VIRTIO_BUS(qbus), (int)i, true);
        if (r != 0) {
            fprintf(stderr, "virtio-blk failed to set host notifier (%d)\n", r);
            // Only queues 0 to i-1 were assigned, so only those are undone. If queue 2 fails, the
            // loop handles 1 and then 0.
            for (int j = (int)i - 1; j >= 0; j--) {
                virtio_bus_set_host_notifier(VIRTIO_BUS(qbus), j, false);
            }
            memory_region_transaction_commit();
            // Runs after the commit, because the commit still needs the event descriptors that the
            // cleanup closes.
            for (int j = (int)i - 1; j >= 0; j--) {
                virtio_bus_cleanup_host_notifier(VIRTIO_BUS(qbus), j);
            }
            k->set_guest_notifiers(qbus->parent, (int)nvqs, false);
            goto fail;
        }
    }
    memory_region_transaction_commit();

    // The backend follows the first queue's context even when queues map to several. Failure is
    // only a warning, and the queues still attach to their own contexts below.
    r = blk_set_aio_context(s->blk, s->vq_aio_context[0], &local_err);
    if (r < 0) {
        warn_report_err(local_err);
    }

    // Set before any handler is attached, since a handler may run in another thread at once. It
    // also comes after the context switch, so a drain callback during that switch finds the flag
    // false and leaves the notifiers alone.
    s->ioeventfd_started = true;
    s->ioeventfd_starting = false;
    // Inside a drained section attaching would let requests in too early. virtio_blk_drained_end
    // attaches them instead, because ioeventfd_started is now true.
    if (!blk_in_drain(s->blk)) {
        for (unsigned i = 0; i < nvqs; i++) {
            virtio_queue_aio_attach_host_notifier(virtio_get_queue(vdev, (int)i),
                                                  s->vq_aio_context[i]);
        }
    }
    return 0;

fail:
    s->ioeventfd_disabled = true;
    s->ioeventfd_starting = false;
    return -ENOSYS;
}

// Runs in the context of the queue it stops, so the detach cannot race with that queue's own
// handler.
static void virtio_blk_ioeventfd_stop_vq_bh(void *opaque)
{
    VirtQueue *vq = static_cast<VirtQueue *>(opaque);
    EventNotifier *host_notifier = virtio_queue_get_host_notifier(vq);
    virtio_queue_aio_detach_host_notifier(vq, zuvo_get_current_aio_context());
    // A notification that arrived before the detach is served here.
    virtio_queue_host_notifier_read(host_notifier);
}

// Reverses the start in stages: stop the handlers, release the host notifiers, drain, bring the
// backend back to the main context, then release the guest notifiers.
void virtio_blk_stop_ioeventfd(VirtIODevice *vdev)
{
    VirtIOBlock *s = VIRTIO_BLK(vdev);
    BusState *qbus = BUS(zdev_get_parent_bus(DEVICE(s)));
    VirtioBusClass *k = VIRTIO_BUS_GET_CLASS(qbus);
    unsigned nvqs = s->conf.num_queues;

    // A nested call during a stop returns at once, as does a stop without a completed start.
    if (!s->ioeventfd_started || s->ioeventfd_stopping) {
        return;
    }
    if (s->ioeventfd_disabled) {
        s->ioeventfd_disabled = false;
        s->ioeventfd_started = false;
        return;
    }
    s->ioeventfd_stopping = true;

    // During a drain virtio_blk_drained_begin has already detached the notifiers. Otherwise each
    // bottom half is waited for, so after the loop no queue handler is running in its context.
    if (!blk_in_drain(s->blk)) {
        for (unsigned i = 0; i < nvqs; i++) {
            VirtQueue *vq = virtio_get_queue(vdev, (int)i);
            aio_wait_bh_oneshot(s->vq_aio_context[i], virtio_blk_ioeventfd_stop_vq_bh, vq);
        }
    }

    // As in the start path, the cleanup loop waits until after the commit, which still uses the
    // descriptors.
    memory_region_transaction_begin();
    for (unsigned i = 0; i < nvqs; i++) {
        virtio_bus_set_host_notifier(VIRTIO_BUS(qbus), (int)i, false);
    }
    memory_region_transaction_commit();
    for (unsigned i = 0; i < nvqs; i++) {
        virtio_bus_cleanup_host_notifier(VIRTIO_BUS(qbus), (int)i);
    }

    // Cleared before the drain, so that the drain callbacks it triggers do not attach the
    // notifiers again after they have been given up.
    s->ioeventfd_started = false;
    blk_drain(s->blk);
    blk_set_aio_context(s->blk, zuvo_get_aio_context(), nullptr);
    // Guest notifiers go last, because requests that finish during the drain may still need to
    // signal the guest.
    if (k->set_guest_notifiers) {
        k->set_guest_notifiers(qbus->parent, (int)nvqs, false);
    }
    s->ioeventfd_stopping = false;
}

// ---- Held requests in the device state -------------------------------------------------

static void virtio_blk_save_device(VirtIODevice *vdev, ZUVOFile *f)
{
    VirtIOBlock *s = VIRTIO_BLK(vdev);
    zuvo_mutex_lock(&s->rq_lock);
    // Each request is preceded by a byte 1, and a byte 0 ends the list, so an empty list is a
    // single 0. The queue index is written only with more than one queue, so both sides need the
    // same num-queues to parse the stream.
    for (VirtIOBlockReq *req = s->rq; req; req = req->next) {
        zuvo_put_byte(f, 1);
        if (s->conf.num_queues > 1) {
            zuvo_put_be32(f, (uint32_t)virtio_get_queue_index(req->vq));
        }
        zuvo_put_virtqueue_element(vdev, f, &req->elem);
    }
    zuvo_mutex_unlock(&s->rq_lock);
    zuvo_put_byte(f, 0);
}

// Reads the format of virtio_blk_save_device. It only queues the requests and submits nothing. On
// an error the requests already read stay on s->rq.
static int virtio_blk_load_device(VirtIODevice *vdev, ZUVOFile *f, int)
{
    VirtIOBlock *s = VIRTIO_BLK(vdev);
    while (zuvo_get_byte(f)) {
        unsigned nvqs = s->conf.num_queues;
        unsigned vq_idx = 0;
        if (nvqs > 1) {
            vq_idx = zuvo_get_be32(f);
            // The index comes from the stream and selects a queue below, so it must be in range.
            // With 4 queues only 0 to 3 pass.
            if (vq_idx >= nvqs) {
                error_report("Invalid virtqueue index in request list: %#x", vq_idx);
                return -EINVAL;
            }
        }
        // The size passed is that of the whole request, not just the element: the element is the
        // head of a VirtIOBlockReq and the returned memory is used as one.
        auto *req = static_cast<VirtIOBlockReq *>(
            zuvo_get_virtqueue_element(vdev, f, sizeof(VirtIOBlockReq)));
        if (!req) {
            error_report("Failed to restore virtio-blk request");
            return -EINVAL;
        }
        // These fields are not in the stream and have to be set here before the request becomes
        // reachable through s->rq.
        req->dev = s;
        req->vq = virtio_get_queue(vdev, (int)vq_idx);
        req->ziov.size = 0;
        req->in_len = 0;
        req->mr_next = nullptr;
        zuvo_mutex_lock(&s->rq_lock);
        // Pushing at the head reverses the order: requests saved as A, B, C end up as C, B, A.
        req->next = s->rq;
        s->rq = req;
        zuvo_mutex_unlock(&s->rq_lock);
    }
    return 0;
}

// ---- Realize and unrealize ----------------------------------------------------------------

static bool virtio_blk_vq_aio_context_init(VirtIOBlock *s, Error **errp)
{
    VirtIODevice *vdev = VIRTIO_DEVICE(s);
    VirtIOBlkConf *conf = &s->conf;
    BusState *qbus = BUS(zdev_get_parent_bus(DEVICE(vdev)));
    VirtioBusClass *k = VIRTIO_BUS_GET_CLASS(qbus);

    // The two properties both decide the queue contexts, so setting both would be ambiguous.
    if (conf->iothread && conf->iothread_vq_mapping_list) {
        error_setg(errp, "iothread and iothread-vq-mapping properties cannot be set at the same "
                         "time");
        return false;
    }
    // Another thread can only serve the queues through notifiers, so the transport must support
    // them and ioeventfd must be enabled. These checks come before the allocation and need no
    // cleanup.
    if (conf->iothread || conf->iothread_vq_mapping_list) {
        if (!k->set_guest_notifiers || !k->ioeventfd_assign) {
            error_setg(errp, "device is incompatible with iothread (transport does not support "
                             "notifiers)");
            return false;
        }
        if (!virtio_device_ioeventfd_enabled(vdev)) {
            error_setg(errp, "ioeventfd is required for iothread");
            return false;
        }
    }
    s->vq_aio_context = g_new(AioContext *, conf->num_queues);
    if (conf->iothread_vq_mapping_list) {
        if (!iothread_vq_mapping_apply(conf->iothread_vq_mapping_list, s->vq_aio_context,
                                       conf->num_queues, errp)) {
            // The caller does not run virtio_blk_vq_aio_context_cleanup after a failure, so the
            // array is released here.
            g_free(s->vq_aio_context);
            s->vq_aio_context = nullptr;
            return false;
        }
    } else if (conf->iothread) {
        AioContext *ctx = iothread_get_aio_context(conf->iothread);
        for (unsigned i = 0; i < conf->num_queues; i++) {
            s->vq_aio_context[i] = ctx;
        }
        // Keeps the iothread alive as long as its context is in the array. The reference is
        // dropped in virtio_blk_vq_aio_context_cleanup.
        object_ref(OBJECT(conf->iothread));
    } else {
        AioContext *ctx = zuvo_get_aio_context();
        for (unsigned i = 0; i < conf->num_queues; i++) {
            s->vq_aio_context[i] = ctx;
        }
    }
    return true;
}

static void virtio_blk_vq_aio_context_cleanup(VirtIOBlock *s)
{
    VirtIOBlkConf *conf = &s->conf;
    // Both the notifiers and the drain callbacks use vq_aio_context while ioeventfd is started, so
    // freeing it then would leave them with a dangling array.
    assert(!s->ioeventfd_started);
    if (conf->iothread_vq_mapping_list) {
        iothread_vq_mapping_cleanup(conf->iothread_vq_mapping_list);
    }
    if (conf->iothread) {
        object_unref(OBJECT(conf->iothread));
    }
    g_free(s->vq_aio_context);
    s->vq_aio_context = nullptr;
}

// All property checks come first and simply return, as nothing has been set up yet. From
// virtio_init on, a failure must release everything acquired.
static void virtio_blk_device_realize(DeviceState *dev, Error **errp)
{
    VirtIODevice *vdev = VIRTIO_DEVICE(dev);
    VirtIOBlock *s = VIRTIO_BLK(dev);
    VirtIOBlkConf *conf = &s->conf;
    BlockDriverState *bs;
    Error *err = nullptr;
    unsigned i;

    if (!conf->conf.blk) {
        error_setg(errp, "drive property not set");
        return;
    }
    if (!blk_is_inserted(conf->conf.blk)) {
        error_setg(errp, "Device needs media, but drive is empty");
        return;
    }
    // Resolved before the check below and before anything is sized by it, so later code sees a
    // real count.
    if (conf->num_queues == VIRTIO_BLK_AUTO_NUM_QUEUES) {
        conf->num_queues = 1;
    }
    if (!conf->num_queues) {
        error_setg(errp, "num-queues property must be larger than 0");
        return;
    }
    if (conf->queue_size <= 2) {
        error_setg(errp, "invalid queue-size property (%" PRIu16 "), must be > 2",
                   conf->queue_size);
        return;
    }
    // Together with the check above this makes 4 the smallest valid queue size. A size of 6 passes
    // the first test and fails here.
    if (!is_power_of_2(conf->queue_size) || conf->queue_size > VIRTIO_BLK_MAX_QUEUE_SIZE) {
        error_setg(errp, "invalid queue-size property (%" PRIu16 "), must be a power of 2 (max %d)",
                   conf->queue_size, VIRTIO_BLK_MAX_QUEUE_SIZE);
        return;
    }
    if (conf->serial && strlen(conf->serial) > VIRTIO_BLK_ID_BYTES) {
        warn_report("serial is longer than %d characters and will be truncated for the guest. "
                    "This configuration is deprecated.",
                    VIRTIO_BLK_ID_BYTES);
    }
    if (!blkconf_apply_backend_options(&conf->conf, !blk_supports_write_perm(conf->conf.blk),
                                       true, errp)) {
        return;
    }
    // Taken after the backend options are applied, so that virtio_blk_reset restores the
    // configured mode and not an earlier one.
    s->original_wce = blk_enable_write_cache(conf->conf.blk);
    if (!blkconf_geometry(&conf->conf, nullptr, 65535, 255, 255, errp)) {
        return;
    }
    if (!blkconf_blocksizes(&conf->conf, errp)) {
        return;
    }
    if (!blkconf_check_zoned_geometry(&conf->conf, errp)) {
        return;
    }

    bs = blk_bs(conf->conf.blk);
    if (bs && bs->bl.zoned != BLK_Z_NONE) {
        virtio_add_feature(&s->host_features, VIRTIO_BLK_F_ZONED);
        // A host-managed device must be written sequentially within its zones, so discard is
        // withdrawn even if the property enabled it. This happens before the discard limit is
        // checked and the configuration is sized.
        if (bs->bl.zoned == BLK_Z_HM) {
            virtio_clear_feature(&s->host_features, VIRTIO_BLK_F_DISCARD);
        }
    }
    if (virtio_has_feature(s->host_features, VIRTIO_BLK_F_ZONED)) {
        uint32_t gran = blkconf_zone_write_granularity(&conf->conf);
        if (conf->max_append_sectors > VIRTIO_BLK_MAX_APPEND_SECTORS) {
            error_setg(errp, "invalid max-append-sectors property (%" PRIu32 "), must not exceed %d",
                       conf->max_append_sectors, VIRTIO_BLK_MAX_APPEND_SECTORS);
            return;
        }
        // The product is taken in 64 bits to avoid wrapping. With a granularity of 4096 bytes, 7
        // sectors (3584 bytes) are refused and 8 are accepted; zero is allowed.
        if (conf->max_append_sectors && (uint64_t)conf->max_append_sectors * 512 < gran) {
            error_setg(errp,
                       "invalid max-append-sectors property (%" PRIu32 "), must be zero or at "
                       "least the zone write granularity (%" PRIu32 " bytes)",
                       conf->max_append_sectors, gran);
            return;
        }
    }
    // The limit is checked only while the feature is on, so turning discard off makes any value
    // acceptable. Write zeroes below works the same way.
    if (virtio_has_feature(s->host_features, VIRTIO_BLK_F_DISCARD) &&
        (!conf->max_discard_sectors ||
         conf->max_discard_sectors > VIRTIO_BLK_MAX_DISCARD_SECTORS)) {
        error_setg(errp, "invalid max-discard-sectors property (%" PRIu32 "), must be between 1 "
                         "and %d",
                   conf->max_discard_sectors, (int)VIRTIO_BLK_MAX_DISCARD_SECTORS);
        return;
    }
    if (virtio_has_feature(s->host_features, VIRTIO_BLK_F_WRITE_ZEROES) &&
        (!conf->max_write_zeroes_sectors ||
         conf->max_write_zeroes_sectors > VIRTIO_BLK_MAX_WRITE_ZEROES_SECTORS)) {
        error_setg(errp, "invalid max-write-zeroes-sectors property (%" PRIu32 "), must be "
                         "between 1 and %d",
                   conf->max_write_zeroes_sectors, (int)VIRTIO_BLK_MAX_WRITE_ZEROES_SECTORS);
        return;
    }

    // Needs the final host_features: a bit changed after this point would not be matched by the
    // size of the configuration space.
    s->config_size = virtio_get_config_size(&cfg_size_params, s->host_features);
    virtio_init(vdev, VIRTIO_ID_BLOCK, s->config_size);

    zuvo_mutex_init(&s->rq_lock);
    s->rq = nullptr;
    s->blk = conf->conf.blk;
    // 512-byte blocks give 0 and 4096-byte blocks give 7. It works as a mask only because block
    // sizes are powers of two.
    s->sector_mask = (uint16_t)((conf->conf.logical_block_size / BDRV_SECTOR_SIZE) - 1);

    for (i = 0; i < conf->num_queues; i++) {
        virtio_add_queue(vdev, conf->queue_size, virtio_blk_handle_output);
    }
    // Reserves coroutines for half of all descriptors: 4 queues of 256 add 512. The failure path
    // and unrealize subtract the same expression, so neither property may change in between.
    zuvo_coroutine_inc_pool_size(conf->num_queues * conf->queue_size / 2u);

    if (!virtio_device_ioeventfd_enabled(vdev)) {
        s->ioeventfd_disabled = true;
    }

    if (!virtio_blk_vq_aio_context_init(s, &err)) {
        error_propagate(errp, err);
        // Undoes the steps since virtio_init in this function. The handler and backend callbacks
        // are registered further down, so they need no undoing here.
        for (i = 0; i < conf->num_queues; i++) {
            virtio_del_queue(vdev, (int)i);
        }
        zuvo_coroutine_dec_pool_size(conf->num_queues * conf->queue_size / 2u);
        zuvo_mutex_destroy(&s->rq_lock);
        virtio_cleanup(vdev);
        return;
    }

    // Registered only after the last step that can fail, so no callback can reach a half-built
    // device.
    s->change = zuvo_add_vm_change_state_handler(virtio_blk_dma_restart_cb, s);
    blk_set_dev_ops(s->blk, &virtio_block_ops, s);
    blk_iostatus_enable(s->blk);
    add_boot_device_lchs(dev, "/disk@0,0", conf->conf.lcyls, conf->conf.lheads,
                         conf->conf.lsecs);
}

static void virtio_blk_device_unrealize(DeviceState *dev)
{
    VirtIODevice *vdev = VIRTIO_DEVICE(dev);
    VirtIOBlock *s = VIRTIO_BLK(dev);
    VirtIOBlkConf *conf = &s->conf;

    // Lets requests in flight finish while the queues, the lock and the contexts they use still
    // exist.
    blk_drain(s->blk);
    del_boot_device_lchs(dev, "/disk@0,0");
    virtio_blk_vq_aio_context_cleanup(s);
    for (unsigned i = 0; i < conf->num_queues; i++) {
        virtio_del_queue(vdev, (int)i);
    }
    zuvo_coroutine_dec_pool_size(conf->num_queues * conf->queue_size / 2u);
    zuvo_mutex_destroy(&s->rq_lock);
    zuvo_del_vm_change_state_handler(s->change);
    blockdev_mark_auto_del(s->blk);
    virtio_cleanup(vdev);
}

// Adds bootindex when the object is created, so that it can be set before realize.
static void virtio_blk_instance_init(Object *obj)
{
    VirtIOBlock *s = VIRTIO_BLK(obj);
    device_add_bootindex_property(obj, &s->conf.conf.bootindex, "bootindex", "/disk@0,0",
                                  DEVICE(obj));
}

static const VMStateField vmstate_virtio_blk_fields[] = {
    VMStateField{.name = "virtio", .info = &virtio_vmstate_info, .flags = VMS_SINGLE},
    VMSTATE_END_OF_LIST(),
};
// Current and minimum version are both 2, so a stream of version 1 is refused.
static const VMStateDescription vmstate_virtio_blk = {
    .name = "virtio-blk",
    .version_id = 2,
    .minimum_version_id = 2,
    .fields = vmstate_virtio_blk_fields,
};

// The config-wce, discard, write-zeroes and fua switches are bits set directly in host_features,
// so they reach the feature offer and the configuration size without further code. The other
// values are stored in conf and, where they have limits, checked by realize.
static const Property virtio_blk_properties[] = {
    DEFINE_BLOCK_PROPERTIES(VirtIOBlock, conf.conf),
    DEFINE_BLOCK_CHS_PROPERTIES(VirtIOBlock, conf.conf),
    DEFINE_PROP_STRING("serial", VirtIOBlock, conf.serial),
    DEFINE_PROP_BIT64("config-wce", VirtIOBlock, host_features, VIRTIO_BLK_F_CONFIG_WCE, true),
    DEFINE_PROP_BIT("request-merging", VirtIOBlock, conf.request_merging, 0, true),
    DEFINE_PROP_UINT16("num-queues", VirtIOBlock, conf.num_queues, VIRTIO_BLK_AUTO_NUM_QUEUES),
    DEFINE_PROP_UINT16("queue-size", VirtIOBlock, conf.queue_size, 256),
    DEFINE_PROP_BOOL("seg-max-adjust", VirtIOBlock, conf.seg_max_adjust, true),
    DEFINE_PROP_LINK("iothread", VirtIOBlock, conf.iothread, TYPE_IOTHREAD, IOThread *),
    DEFINE_PROP("iothread-vq-mapping", VirtIOBlock, conf.iothread_vq_mapping_list,
                zdev_prop_iothread_vq_mapping_list, IOThreadVirtQueueMappingList *),
    DEFINE_PROP_BIT64("discard", VirtIOBlock, host_features, VIRTIO_BLK_F_DISCARD, true),
    DEFINE_PROP_BOOL("report-discard-granularity", VirtIOBlock, conf.report_discard_granularity,
                     true),
    DEFINE_PROP_BIT64("write-zeroes", VirtIOBlock, host_features, VIRTIO_BLK_F_WRITE_ZEROES, true),
    DEFINE_PROP_UINT32("max-discard-sectors", VirtIOBlock, conf.max_discard_sectors,
                       VIRTIO_BLK_MAX_DISCARD_SECTORS),
    DEFINE_PROP_UINT32("max-write-zeroes-sectors", VirtIOBlock, conf.max_write_zeroes_sectors,
                       VIRTIO_BLK_MAX_WRITE_ZEROES_SECTORS),
    DEFINE_PROP_BIT64("fua", VirtIOBlock, host_features, VIRTIO_BLK_F_REQ_FLAGS_OUT_FUA, true),
    DEFINE_PROP_UINT32("max-append-sectors", VirtIOBlock, conf.max_append_sectors,
                       VIRTIO_BLK_MAX_APPEND_SECTORS),
    DEFINE_PROP_BOOL("x-enable-wce-if-config-wce", VirtIOBlock, conf.x_enable_wce_if_config_wce,
                     true),
};

static void virtio_blk_class_init(ObjectClass *klass, const void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    VirtioDeviceClass *vdc = VIRTIO_DEVICE_CLASS(klass);

    device_class_set_props(dc, virtio_blk_properties);
    dc->vmsd = &vmstate_virtio_blk;
    set_bit(DEVICE_CATEGORY_STORAGE, dc->categories);
    vdc->realize = virtio_blk_device_realize;
    vdc->unrealize = virtio_blk_device_unrealize;
    vdc->get_config = virtio_blk_update_config;
    vdc->set_config = virtio_blk_set_config;
    vdc->get_features = virtio_blk_get_features;
    vdc->set_status = virtio_blk_set_status;
    vdc->reset = virtio_blk_reset;
    vdc->save = virtio_blk_save_device;
    vdc->load = virtio_blk_load_device;
    vdc->start_ioeventfd = virtio_blk_start_ioeventfd;
    vdc->stop_ioeventfd = virtio_blk_stop_ioeventfd;
    vdc->validate_features = virtio_blk_validate_features;
}

static const TypeInfo virtio_blk_info = {
    .name = TYPE_VIRTIO_BLK,
    .parent = TYPE_VIRTIO_DEVICE,
    .instance_size = sizeof(VirtIOBlock),
    .instance_init = virtio_blk_instance_init,
    .class_size = sizeof(VirtIOBlkClass),
    .class_init = virtio_blk_class_init,
};

static void virtio_blk_register_types(void)
{
    type_register_static(&virtio_blk_info);
}

// Has the registration function run during module initialisation, so the type is known before a
// device is created.
type_init(virtio_blk_register_types)
