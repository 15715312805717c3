// The virtio network adapter's saved state: "virtio-net" around the device
// core's record, the device's own "virtio-net-device" with its temporary
// records and subsections, the steps after a load, and the network core's
// announce hook.
//
// A stream is untrusted: every count read from it is bounded before it
// sizes a copy or indexes a table, and a refused load leaves the device's
// own state as it was before the load.
#include "util/osdep.h"
#include "virtio-net-internal.h"
#include "migration/misc.h"
#include "migration/vmstate.h"
#include "migration/zuvo-file.h"
#include "util/error.h"
#include "util/error-report.h"
#include "trace/trace-hw_net.h"

#include <memory>
#include <vector>

namespace
{

// ---- Temporary records -----------------------------------------------------------------

struct VirtIONetMigTmp {
    // The hooks below reach the device only through this pointer, so it must be set before any of
    // them runs.
    VirtIONet *parent;
    // Points into the device's own queue array, at the second pair. The first pair's tx_waiting
    // travels in the main field list.
    VirtIONetQueue *vqs_1;
    // Number of pairs after the first, which is the length of the array at vqs_1.
    uint16_t curr_queue_pairs_1;
    uint8_t has_ufo;
    uint32_t has_vnet_hdr;
};

int virtio_net_tx_waiting_pre_save(void *opaque)
{
    auto *tmp = static_cast<VirtIONetMigTmp *>(opaque);
    tmp->vqs_1 = tmp->parent->vqs + 1;
    // Four active pairs give a count of 3. The test for 0 keeps the subtraction from wrapping to
    // 65535 in the 16-bit field.
    tmp->curr_queue_pairs_1 = tmp->parent->curr_queue_pairs ? tmp->parent->curr_queue_pairs - 1 : 0;
    return 0;
}

// Relies on curr_queue_pairs standing before this record in the device's field list, so that the
// count checked here is the loaded one. When the device has a single pair the stream carries no
// count, and the device's own value is checked.
bool virtio_net_tx_waiting_pre_load(void *opaque, Error **errp)
{
    auto *tmp = static_cast<VirtIONetMigTmp *>(opaque);
    VirtIONet *n = tmp->parent;
    // Pairs past the loaded count would be read into queues that do not
    // exist, and a count of 0 is later a divisor.
    if (n->curr_queue_pairs > n->max_queue_pairs) {
        error_setg(errp, "virtio-net: curr_queue_pairs %x > max_queue_pairs %x",
                   n->curr_queue_pairs, n->max_queue_pairs);
        return false;
    }
    if (n->curr_queue_pairs == 0) {
        error_setg(errp, "virtio-net: curr_queue_pairs %x < 1", n->curr_queue_pairs);
        return false;
    }
    // Loading needs the same pointer and count as saving, and they are computed only after the
    // count has been checked.
    virtio_net_tx_waiting_pre_save(opaque);
    return true;
}

const VMStateField vmstate_virtio_net_queue_tx_waiting_fields[] = {
    VMSTATE_UINT32(tx_waiting, VirtIONetQueue),
    VMSTATE_END_OF_LIST(),
};
// Serves both the first pair, through vqs, and the remaining pairs, through vqs_1.
const VMStateDescription vmstate_virtio_net_queue_tx_waiting = {
    .name = "virtio-net-queue-tx_waiting",
    .fields = vmstate_virtio_net_queue_tx_waiting_fields,
};

// Since vqs_1 points at the live queues, a load writes straight into them and no copying step
// follows.
const VMStateField vmstate_virtio_net_tx_waiting_fields[] = {
    VMSTATE_STRUCT_VARRAY_POINTER(vqs_1, VirtIONetMigTmp, curr_queue_pairs_1, 0,
                                  vmstate_virtio_net_queue_tx_waiting, VirtIONetQueue),
    VMSTATE_END_OF_LIST(),
};
const VMStateDescription vmstate_virtio_net_tx_waiting = {
    .name = "virtio-net-tx_waiting",
    .pre_load_errp = virtio_net_tx_waiting_pre_load,
    .pre_save = virtio_net_tx_waiting_pre_save,
    .fields = vmstate_virtio_net_tx_waiting_fields,
};

int virtio_net_ufo_pre_save(void *opaque)
{
    auto *tmp = static_cast<VirtIONetMigTmp *>(opaque);
    tmp->has_ufo = tmp->parent->has_ufo;
    return 0;
}

bool virtio_net_ufo_post_load(void *opaque, int, Error **errp)
{
    auto *tmp = static_cast<VirtIONetMigTmp *>(opaque);
    VirtIONet *n = tmp->parent;
    // Only a saved device that used UFO makes a demand. A stream without it leaves the flag here
    // unchanged.
    if (tmp->has_ufo && !n->has_ufo) {
        if (!n->has_vnet_hdr || !zuvo_has_ufo(zuvo_get_queue(n->nic)->peer)) {
            error_setg(errp, "virtio-net: saved image requires TUN_F_UFO support");
            return false;
        }
        // The peer can do it, so the flag is switched on to match the saved device.
        n->has_ufo = 1;
    }
    return true;
}

const VMStateField vmstate_virtio_net_ufo_fields[] = {
    VMSTATE_UINT8(has_ufo, VirtIONetMigTmp),
    VMSTATE_END_OF_LIST(),
};
const VMStateDescription vmstate_virtio_net_has_ufo = {
    .name = "virtio-net-ufo",
    .post_load_errp = virtio_net_ufo_post_load,
    .pre_save = virtio_net_ufo_pre_save,
    .fields = vmstate_virtio_net_ufo_fields,
};

int virtio_net_vnet_pre_save(void *opaque)
{
    auto *tmp = static_cast<VirtIONetMigTmp *>(opaque);
    tmp->has_vnet_hdr = tmp->parent->has_vnet_hdr;
    return 0;
}

// The check goes one way: a saved device without the header loads into one that has it. The
// device's own flag is never changed here.
bool virtio_net_vnet_post_load(void *opaque, int, Error **errp)
{
    auto *tmp = static_cast<VirtIONetMigTmp *>(opaque);
    if (tmp->has_vnet_hdr && !tmp->parent->has_vnet_hdr) {
        error_setg(errp, "virtio-net: saved image requires vnet_hdr=on");
        return false;
    }
    return true;
}

const VMStateField vmstate_virtio_net_vnet_fields[] = {
    VMSTATE_UINT32(has_vnet_hdr, VirtIONetMigTmp),
    VMSTATE_END_OF_LIST(),
};
const VMStateDescription vmstate_virtio_net_has_vnet = {
    .name = "virtio-net-vnet",
    .post_load_errp = virtio_net_vnet_post_load,
    .pre_save = virtio_net_vnet_pre_save,
    .fields = vmstate_virtio_net_vnet_fields,
};

// ---- Field conditions ------------------------------------------------------------------

bool mac_table_fits(void *opaque, int)
{
    // Decides, with its negation below, which of two fields stands for the MAC table. It reads
    // in_use, so that field must come earlier in the stream. Exactly MAC_TABLE_ENTRIES entries
    // still fit.
    return static_cast<VirtIONet *>(opaque)->mac_table.in_use <= MAC_TABLE_ENTRIES;
}

bool mac_table_doesnt_fit(void *opaque, int version_id)
{
    return !mac_table_fits(opaque, version_id);
}

// Guards both pair counts in the stream, so a single-pair device neither sends nor expects them.
bool max_queue_pairs_gt_1(void *opaque, int)
{
    return static_cast<VirtIONet *>(opaque)->max_queue_pairs > 1;
}

// Without this feature the offloads are not in the stream, and the post-load step derives them
// instead.
bool has_ctrl_guest_offloads(void *opaque, int)
{
    return virtio_vdev_has_feature(VIRTIO_DEVICE(opaque), VIRTIO_NET_F_CTRL_GUEST_OFFLOADS);
}

// The table of more than 64 entries travels as zeros that are skipped; the
// skip stops at the first stream error rather than reading on.
bool load_unused_macs(ZUVOFile *f, void *, size_t size, const VMStateField *, Error **errp)
{
    uint8_t buf[1024];
    // The bytes are read in pieces and thrown away. A table of 200 entries is 1200 bytes, read as
    // 1024 and then 176.
    while (size) {
        size_t block = MIN(size, sizeof(buf));
        if (zuvo_get_buffer(f, buf, block) != block || zuvo_file_get_error(f)) {
            error_setg(errp, "virtio-net: saved image ends inside the MAC table");
            return false;
        }
        size -= block;
    }
    return true;
}

bool save_unused_macs(ZUVOFile *f, void *pv, size_t size, const VMStateField *field,
                      JSONWriter *vmdesc, Error **errp)
{
    // Only loading needs its own version, so saving goes to the stock handler.
    return vmstate_info_unused_buffer.save(f, pv, size, field, vmdesc, errp);
}

const VMStateInfo vmstate_info_unused_macs = {
    .name = "unused_buffer", .load = load_unused_macs, .save = save_unused_macs};

// ---- Receive-side scaling --------------------------------------------------------------

bool virtio_net_rss_needed(void *opaque)
{
    return static_cast<VirtIONet *>(opaque)->rss_data.enabled;
}

// A stream may carry the subsection more than once: each replaces the
// table the one before it allocated, which would otherwise be lost.
static int virtio_net_rss_pre_load(void *opaque)
{
    VirtIONet *n = static_cast<VirtIONet *>(opaque);
    VirtioNetRssData *rss = &n->rss_data;
    // The table from before the load must survive, because a failed load puts it back. Only a
    // table allocated since then is freed, and the pointer returns to the old one before the next
    // allocation overwrites it.
    if (n->rss_loading && rss->indirections_table != n->rss_table_before_load) {
        g_free(rss->indirections_table);
        rss->indirections_table = n->rss_table_before_load;
    }
    return 0;
}

// Runs after the table has been allocated and read. On a refusal nothing is freed here:
// virtio_net_get releases the loaded table and restores the previous one.
bool virtio_net_rss_post_load(void *opaque, int version_id, Error **errp)
{
    VirtIONet *n = static_cast<VirtIONet *>(opaque);
    VirtioNetRssData *rss = &n->rss_data;
    // Version 1 streams do not carry supported_hash_types, so the full supported set is filled in.
    if (version_id == 1) {
        rss->supported_hash_types = VIRTIO_NET_RSS_SUPPORTED_HASHES;
    }
    unsigned len = rss->indirections_len;
    // The length must be a power of two because the receive path picks an entry with hash & (len -
    // 1). For 6, 6 & 5 is 4 and the table is refused; for 128, 128 & 127 is 0. Zero would pass
    // that test, so it is checked separately.
    if (len == 0 || len > VIRTIO_NET_RSS_MAX_TABLE_LEN || (len & (len - 1))) {
        error_setg(errp, "virtio-net: saved image has invalid RSS indirections_len: %u", len);
        return false;
    }
    // Queues named by the table and the default are indexes into the pairs.
    if (rss->default_queue >= n->max_queue_pairs) {
        error_setg(errp, "virtio-net: saved image has invalid RSS default_queue: %u",
                   rss->default_queue);
        return false;
    }
    for (unsigned i = 0; i < len; i++) {
        if (rss->indirections_table[i] >= n->max_queue_pairs) {
            error_setg(errp, "virtio-net: saved image has invalid RSS indirection %u: %u", i,
                       rss->indirections_table[i]);
            return false;
        }
    }
    return true;
}

// The order of these entries is the order in the stream. The indirections_len field has to come
// before the table, because it sets how many entries are allocated and read.
const VMStateField vmstate_virtio_net_rss_fields[] = {
    VMSTATE_BOOL(rss_data.enabled, VirtIONet),
    VMSTATE_BOOL(rss_data.redirect, VirtIONet),
    VMSTATE_BOOL(rss_data.populate_hash, VirtIONet),
    VMSTATE_UINT32(rss_data.runtime_hash_types, VirtIONet),
    VMSTATE_UINT32_V(rss_data.supported_hash_types, VirtIONet, 2),
    VMSTATE_UINT16(rss_data.indirections_len, VirtIONet),
    VMSTATE_UINT16(rss_data.default_queue, VirtIONet),
    VMSTATE_UINT8_ARRAY(rss_data.key, VirtIONet, VIRTIO_NET_RSS_MAX_KEY_SIZE),
    VMStateField{
        .name = "rss_data.indirections_table",
        .offset = offsetof(VirtIONet, rss_data.indirections_table),
        .size = sizeof(uint16_t),
        .num_indirect = {.offset = offsetof(VirtIONet, rss_data.indirections_len),
                         .size = sizeof(uint16_t)},
        .info = &vmstate_info_uint16,
        .flags = VMS_VARRAY | VMS_POINTER | VMS_ALLOC,
    },
    VMSTATE_END_OF_LIST(),
};
const VMStateDescription vmstate_virtio_net_rss = {
    .name = "virtio-net-device/rss",
    .version_id = 2,
    .minimum_version_id = 1,
    .pre_load = virtio_net_rss_pre_load,
    .post_load_errp = virtio_net_rss_post_load,
    .needed = virtio_net_rss_needed,
    .fields = vmstate_virtio_net_rss_fields,
};

// ---- Accelerator back-end state ----------------------------------------------------------

// No peer of this system keeps device state of its own: the subsection is
// never sent, and a stream that carries it cannot be loaded.
bool virtio_net_backend_needed(void *)
{
    return false;
}

// Shared by load and save, so both directions fail with the same message. The path string is
// released automatically on return.
bool no_backend_state(void *pv, Error **errp)
{
    VirtIODevice *vdev = VIRTIO_DEVICE(pv);
    g_autofree char *path = object_get_canonical_path(OBJECT(vdev));
    error_setg(errp, "Error getting vhost back-end of %s device %s: ", vdev->name, path);
    return false;
}

bool load_backend_state(ZUVOFile *, void *pv, size_t, const VMStateField *, Error **errp)
{
    return no_backend_state(pv, errp);
}

bool save_backend_state(ZUVOFile *, void *pv, size_t, const VMStateField *, JSONWriter *,
                        Error **errp)
{
    return no_backend_state(pv, errp);
}

const VMStateInfo vhost_user_net_backend_state = {
    .name = "virtio-net vhost-user backend state",
    .load = load_backend_state,
    .save = save_backend_state,
};

const VMStateField vmstate_virtio_net_backend_fields[] = {
    VMStateField{.name = "backend", .info = &vhost_user_net_backend_state, .flags = VMS_SINGLE},
    VMSTATE_END_OF_LIST(),
};
// Describing the subsection lets a stream that contains it be recognised and refused with a
// message naming the device.
const VMStateDescription vmstate_virtio_net_backend = {
    .name = "virtio-net-device/backend",
    .needed = virtio_net_backend_needed,
    .fields = vmstate_virtio_net_backend_fields,
};

// ---- Before and after a load -------------------------------------------------------------

bool virtio_net_pre_load_device(void *opaque, Error **errp)
{
    VirtIONet *n = static_cast<VirtIONet *>(opaque);
    VirtIODevice *vdev = VIRTIO_DEVICE(n);
    // Set when the device still has to take its features from its peers at the start of an
    // incoming load. Clearing it below makes this happen once.
    if (!n->peers_wait_incoming) {
        return true;
    }
    n->peers_wait_incoming = false;
    NetClientState *nc = zuvo_get_queue(n->nic);
    if (nc->peer) {
        n->has_vnet_hdr = zuvo_has_vnet_hdr(nc->peer);
    }
    uint64_t features[VIRTIO_FEATURES_NU64S];
    // The features are worked out on a copy, so an error leaves the device's host features as they
    // were.
    memcpy(features, vdev->host_features_ex, sizeof(features));
    Error *local = nullptr;
    virtio_net_get_features(vdev, features, &local);
    if (local) {
        error_propagate(errp, local);
        return false;
    }
    memcpy(vdev->host_features_ex, features, sizeof(features));
    return true;
}

// Runs after the fields have been read and rebuilds what the stream does not carry: header
// lengths, first_multi, the link state of each queue and the announcements. The offloads are
// finished later, in virtio_net_post_load_virtio.
int virtio_net_post_load_device(void *opaque, int)
{
    VirtIONet *n = static_cast<VirtIONet *>(opaque);
    VirtIODevice *vdev = VIRTIO_DEVICE(n);
    trace_virtio_net_post_load_device();
    // The header lengths are not saved. They follow from mergeable buffers and the negotiated
    // features.
    virtio_net_set_mrg_rx_bufs(n, (int)n->mergeable_rx_bufs,
                               virtio_vdev_has_feature(vdev, VIRTIO_F_VERSION_1),
                               virtio_vdev_has_feature(vdev, VIRTIO_NET_F_HASH_REPORT),
                               virtio_vdev_has_feature(vdev, VIRTIO_NET_F_GUEST_UDP_TUNNEL_GSO) ||
                                   virtio_vdev_has_feature(vdev, VIRTIO_NET_F_HOST_UDP_TUNNEL_GSO));
    // A table too large to be kept loads as an empty one.
    if (n->mac_table.in_use > MAC_TABLE_ENTRIES) {
        n->mac_table.in_use = 0;
    }
    if (!virtio_vdev_has_feature(vdev, VIRTIO_NET_F_CTRL_GUEST_OFFLOADS)) {
        n->curr_guest_offloads = virtio_net_supported_guest_offloads(n);
    }
    // The device core's own load overwrites the offloads; its post-load
    // puts these back.
    n->saved_guest_offloads = n->curr_guest_offloads;
    // Brings the queues into line with the pair count just loaded.
    virtio_net_set_queue_pairs(n);
    uint32_t i;
    // Finds the boundary between unicast and multicast entries, relying on the unicast ones coming
    // first. With first bytes 0x52, 0x33 and 0x01 the scan stops at index 1. With no multicast
    // entry it ends at in_use, and the multicast part is empty.
    for (i = 0; i < n->mac_table.in_use; i++) {
        if (n->mac_table.macs[i * 6] & 1) {
            break;
        }
    }
    n->mac_table.first_multi = i;
    bool link_down = !(n->status & VIRTIO_NET_S_LINK_UP);
    // Covers every possible pair, not just the active ones, so a pair enabled later already has
    // the right link state.
    for (int q = 0; q < n->max_queue_pairs; q++) {
        zuvo_get_subqueue(n->nic, q)->link_down = link_down;
    }
    // The guest can only be asked to announce itself if it negotiated both the feature and the
    // control queue through which it acknowledges.
    if (virtio_vdev_has_feature(vdev, VIRTIO_NET_F_GUEST_ANNOUNCE) &&
        virtio_vdev_has_feature(vdev, VIRTIO_NET_F_CTRL_VQ)) {
        zuvo_announce_timer_reset(&n->announce_timer, migrate_announce_params(), ZUVO_CLOCK_VIRTUAL,
                                  virtio_net_announce_timer, n);
        // With rounds to run, the timer is set to the present time and the first announcement is
        // due at once. With none, the timer is not needed.
        if (n->announce_timer.round) {
            timer_mod(n->announce_timer.tm, zuvo_clock_get_ms(n->announce_timer.type));
        } else {
            zuvo_announce_timer_del(&n->announce_timer, false);
        }
    }
    // Software steering is what a device without a steering program uses.
    n->rss_data.enabled_software_rss = n->rss_data.enabled;
    return 0;
}

int virtio_net_pre_save(void *opaque)
{
    VirtIONet *n = static_cast<VirtIONet *>(opaque);
    // An accelerator's rings cannot be saved from here.
    assert(!n->vhost_started);
    return 0;
}

// The order here is the stream format, and some entries depend on earlier ones: in_use gives the
// size of the MAC table (6 bytes per entry), and curr_queue_pairs gives the number of tx_waiting
// values. Just one of the two MAC table entries applies in any stream. The max_queue_pairs entry
// is compared with the device's value, not loaded.
const VMStateField vmstate_virtio_net_device_fields[] = {
    VMSTATE_BUFFER(mac, VirtIONet),
    VMSTATE_STRUCT_POINTER(vqs, VirtIONet, 0, vmstate_virtio_net_queue_tx_waiting, VirtIONetQueue),
    VMSTATE_UINT32(mergeable_rx_bufs, VirtIONet),
    VMSTATE_UINT16(status, VirtIONet),
    VMSTATE_UINT8(promisc, VirtIONet),
    VMSTATE_UINT8(allmulti, VirtIONet),
    VMSTATE_UINT32(mac_table.in_use, VirtIONet),
    VMStateField{
        .name = "mac_table.macs",
        .offset = offsetof(VirtIONet, mac_table.macs),
        .size = 6,
        .size_indirect = {.offset = offsetof(VirtIONet, mac_table.in_use), .size = 4},
        .info = &vmstate_info_buffer,
        .flags = VMS_VBUFFER | VMS_POINTER | VMS_MULTIPLY,
        .field_exists = mac_table_fits,
    },
    VMStateField{
        .name = "unused",
        .size = 6,
        .size_indirect = {.offset = offsetof(VirtIONet, mac_table.in_use), .size = 4},
        .info = &vmstate_info_unused_macs,
        .flags = VMS_VBUFFER | VMS_MULTIPLY,
        .field_exists = mac_table_doesnt_fit,
    },
    VMSTATE_BUFFER_POINTER_UNSAFE(vlans, VirtIONet, 0, MAX_VLAN >> 3),
    VMSTATE_WITH_TMP(VirtIONet, VirtIONetMigTmp, vmstate_virtio_net_has_vnet),
    VMSTATE_UINT8(mac_table.multi_overflow, VirtIONet),
    VMSTATE_UINT8(mac_table.uni_overflow, VirtIONet),
    VMSTATE_UINT8(alluni, VirtIONet),
    VMSTATE_UINT8(nomulti, VirtIONet),
    VMSTATE_UINT8(nouni, VirtIONet),
    VMSTATE_UINT8(nobcast, VirtIONet),
    VMSTATE_WITH_TMP(VirtIONet, VirtIONetMigTmp, vmstate_virtio_net_has_ufo),
    VMSTATE_SINGLE_TEST(max_queue_pairs, VirtIONet, max_queue_pairs_gt_1, 0,
                        vmstate_info_uint16_equal, uint16_t),
    VMSTATE_UINT16_TEST(curr_queue_pairs, VirtIONet, max_queue_pairs_gt_1),
    VMSTATE_WITH_TMP(VirtIONet, VirtIONetMigTmp, vmstate_virtio_net_tx_waiting),
    VMSTATE_SINGLE_TEST(curr_guest_offloads, VirtIONet, has_ctrl_guest_offloads, 0,
                        vmstate_info_uint64, uint64_t),
    VMSTATE_END_OF_LIST(),
};

// Optional records sent after the main fields. The null pointer ends the list.
const VMStateDescription *const vmstate_virtio_net_device_subsections[] = {
    &vmstate_virtio_net_rss,
    &vmstate_virtio_net_backend,
    nullptr,
};

// ---- The device's own state, kept across a load that fails ----------------------------------

// What the loading steps of "virtio-net-device" and its post-load write.
struct VirtIONetSaved {
    uint8_t mac[6];
    uint16_t status;
    uint32_t mergeable_rx_bufs;
    // Not in the stream, but recomputed by the post-load step, so they have to be kept as well.
    size_t host_hdr_len, guest_hdr_len;
    uint8_t promisc, allmulti, alluni, nomulti, nouni, nobcast, has_ufo;
    uint32_t in_use, first_multi;
    uint8_t multi_overflow, uni_overflow;
    uint8_t macs[MAC_TABLE_ENTRIES * 6];
    uint8_t vlans[MAX_VLAN >> 3];
    uint16_t curr_queue_pairs;
    uint64_t curr_guest_offloads, saved_guest_offloads;
    // A plain copy of the structure: the table pointer is kept, not the entries behind it. The old
    // table must therefore stay allocated until the outcome of the load is known.
    VirtioNetRssData rss;
    int announce_round;
    // This and link_down hold one element per possible pair, in pair order.
    std::vector<uint32_t> tx_waiting;
    std::vector<int> link_down;
};

// Must list every field that a load can change. A field added to the device's stream or to its
// post-load step needs a line here, one in virtio_net_restore and a member in VirtIONetSaved.
void virtio_net_keep(VirtIONet *n, VirtIONetSaved *s)
{
    memcpy(s->mac, n->mac, 6);
    s->status = n->status;
    s->mergeable_rx_bufs = n->mergeable_rx_bufs;
    s->host_hdr_len = n->host_hdr_len;
    s->guest_hdr_len = n->guest_hdr_len;
    s->promisc = n->promisc;
    s->allmulti = n->allmulti;
    s->alluni = n->alluni;
    s->nomulti = n->nomulti;
    s->nouni = n->nouni;
    s->nobcast = n->nobcast;
    s->has_ufo = n->has_ufo;
    s->in_use = n->mac_table.in_use;
    s->first_multi = n->mac_table.first_multi;
    s->multi_overflow = n->mac_table.multi_overflow;
    s->uni_overflow = n->mac_table.uni_overflow;
    // The whole table is copied whatever in_use says, since a load may overwrite any part of it.
    // The size is taken from the array in the saved copy.
    memcpy(s->macs, n->mac_table.macs, sizeof(s->macs));
    memcpy(s->vlans, n->vlans, sizeof(s->vlans));
    s->curr_queue_pairs = n->curr_queue_pairs;
    s->curr_guest_offloads = n->curr_guest_offloads;
    s->saved_guest_offloads = n->saved_guest_offloads;
    s->rss = n->rss_data;
    s->announce_round = n->announce_timer.round;
    // Counts to max_queue_pairs, as the post-load step sets the link state of every pair.
    for (int i = 0; i < n->max_queue_pairs; i++) {
        s->tx_waiting.push_back(n->vqs[i].tx_waiting);
        s->link_down.push_back(zuvo_get_subqueue(n->nic, i)->link_down);
    }
}

void virtio_net_restore(VirtIONet *n, const VirtIONetSaved *s)
{
    memcpy(n->mac, s->mac, 6);
    n->status = s->status;
    n->mergeable_rx_bufs = s->mergeable_rx_bufs;
    n->host_hdr_len = s->host_hdr_len;
    n->guest_hdr_len = s->guest_hdr_len;
    n->promisc = s->promisc;
    n->allmulti = s->allmulti;
    n->alluni = s->alluni;
    n->nomulti = s->nomulti;
    n->nouni = s->nouni;
    n->nobcast = s->nobcast;
    n->has_ufo = s->has_ufo;
    n->mac_table.in_use = s->in_use;
    n->mac_table.first_multi = s->first_multi;
    n->mac_table.multi_overflow = s->multi_overflow;
    n->mac_table.uni_overflow = s->uni_overflow;
    memcpy(n->mac_table.macs, s->macs, sizeof(s->macs));
    memcpy(n->vlans, s->vlans, sizeof(s->vlans));
    n->curr_queue_pairs = s->curr_queue_pairs;
    n->curr_guest_offloads = s->curr_guest_offloads;
    n->saved_guest_offloads = s->saved_guest_offloads;
    // Overwrites the table pointer too. A table allocated by the failed load has to be freed
    // before this, or its address is lost.
    n->rss_data = s->rss;
    n->announce_timer.round = s->announce_round;
    // Uses the same bound as virtio_net_keep, so both vectors have an element for each index.
    for (int i = 0; i < n->max_queue_pairs; i++) {
        n->vqs[i].tx_waiting = s->tx_waiting[i];
        zuvo_get_subqueue(n->nic, i)->link_down = s->link_down[i];
    }
}

// The device core's record, with the device's state put back when any
// part of the load fails.
int virtio_net_get(ZUVOFile *f, void *pv, size_t size, const VMStateField *field)
{
    VirtIONet *n = static_cast<VirtIONet *>(pv);
    // Released by its destructor on return. That frees the copy itself but not the RSS table it
    // points to, which is handled by hand below.
    auto saved = std::make_unique<VirtIONetSaved>();
    virtio_net_keep(n, saved.get());
    // The core's load starts by forgetting the byte order; a failed one
    // must not leave the device unable to answer its driver.
    VirtIODevice *vdev = VIRTIO_DEVICE(n);
    uint8_t device_endian = vdev->device_endian;
    // From here until the flag is cleared, virtio_net_rss_pre_load may free tables that came from
    // the stream. The address noted next tells it which table is the device's own.
    n->rss_loading = true;
    n->rss_table_before_load = saved->rss.indirections_table;
    int ret = virtio_vmstate_info.get(f, pv, size, field);
    // Cleared whether or not the load succeeded, so that the saved address is not used after this
    // load.
    n->rss_loading = false;
    n->rss_table_before_load = nullptr;
    // A stream that ended while the core only peeked (for a subsection)
    // fails the load after this returns.
    if (!ret && zuvo_file_get_error(f)) {
        ret = zuvo_file_get_error(f);
    }
    // Read before any restore, which would replace the pointer.
    uint16_t *loaded_table = n->rss_data.indirections_table;
    if (ret) {
        // A table allocated by the failed load is not the device's.
        if (loaded_table != saved->rss.indirections_table) {
            g_free(loaded_table);
        }
        virtio_net_restore(n, saved.get());
        // The kept byte order is put back only if the core left it unknown. A value that the load
        // did set stays.
        if (vdev->device_endian == VIRTIO_DEVICE_ENDIAN_UNKNOWN) {
            vdev->device_endian = device_endian;
        }
    } else if (loaded_table != saved->rss.indirections_table) {
        // The load succeeded and brought a table of its own, so the old one has no user left. If
        // the stream had no RSS record the two pointers are equal and nothing is freed.
        g_free(saved->rss.indirections_table);
    }
    return ret;
}

int virtio_net_put(ZUVOFile *f, void *pv, size_t size, const VMStateField *field,
                   JSONWriter *vmdesc)
{
    // Saving changes nothing that would have to be put back, so the core's routine is used as it
    // is.
    return virtio_vmstate_info.put(f, pv, size, field, vmdesc);
}

// Stands in for the core's own handler, so that each load of this device passes through the keep
// and restore steps.
const VMStateInfo virtio_net_vmstate_info = {
    .name = "virtio",
    .get = virtio_net_get,
    .put = virtio_net_put,
};

bool virtio_net_dev_unplug_pending(void *opaque)
{
    VirtioDeviceClass *vdc = VIRTIO_DEVICE_GET_CLASS(opaque);
    // The class hook is optional. Without one, no unplug is pending.
    return vdc->primary_unplug_pending && vdc->primary_unplug_pending(opaque);
}

// The outer record has this one field. The device core's record, and the adapter's own within it,
// are read and written through it.
const VMStateField vmstate_virtio_net_fields[] = {
    VMStateField{.name = "virtio", .info = &virtio_net_vmstate_info, .flags = VMS_SINGLE},
    VMSTATE_END_OF_LIST(),
};

} // namespace

// The adapter's own record. With both versions at 11, older streams are refused; later additions
// to the data travel in subsections.
const VMStateDescription vmstate_virtio_net_device = {
    .name = "virtio-net-device",
    .version_id = 11,
    .minimum_version_id = 11,
    .pre_load_errp = virtio_net_pre_load_device,
    .post_load = virtio_net_post_load_device,
    .fields = vmstate_virtio_net_device_fields,
    .subsections = vmstate_virtio_net_device_subsections,
};

// The outer record, which wraps the device core's. Its pre-save check runs before anything is
// written.
const VMStateDescription vmstate_virtio_net = {
    .name = "virtio-net",
    .version_id = 11,
    .minimum_version_id = 11,
    .pre_save = virtio_net_pre_save,
    .dev_unplug_pending = virtio_net_dev_unplug_pending,
    .fields = vmstate_virtio_net_fields,
};

// The last step of a load, run once the core's features are in place. It depends on
// virtio_net_post_load_device having stored the offloads in saved_guest_offloads. A negative
// result refuses the load.
int virtio_net_post_load_virtio(VirtIODevice *vdev)
{
    VirtIONet *n = VIRTIO_NET(vdev);
    // The core has now loaded every feature word.  Pairs past the first
    // have queues only with multiqueue; the offloads must be ones the
    // guest negotiated.
    if (!n->multiqueue && n->curr_queue_pairs > 1) {
        error_report("virtio-net: curr_queue_pairs %x > 1 without multiqueue", n->curr_queue_pairs);
        return -EINVAL;
    }
    uint64_t supported = virtio_net_supported_guest_offloads(n);
    // Any bit outside the supported set is refused. With supported bits 0x3 and saved bits 0x5,
    // 0x4 remains and the load fails.
    if (n->saved_guest_offloads & ~supported) {
        error_report("virtio-net: saved image has guest offloads 0x%" PRIx64
                     " beyond the negotiated 0x%" PRIx64,
                     n->saved_guest_offloads, supported);
        return -EINVAL;
    }
    // Puts back the value set aside earlier, now that it has been checked against the negotiated
    // features.
    n->curr_guest_offloads = n->saved_guest_offloads;
    // Offloads are described in the packet header, so a peer without one has nothing to be told.
    if (n->has_vnet_hdr) {
        virtio_net_apply_guest_offloads(n);
    }
    return 0;
}

// ---- Announcements -------------------------------------------------------------------------

void virtio_net_announce_notify(VirtIONet *n)
{
    trace_virtio_net_announce_notify();
    // The bit is set before the configuration interrupt, so the guest finds it when it reads the
    // status in response.
    n->status |= VIRTIO_NET_S_ANNOUNCE;
    virtio_notify_config(VIRTIO_DEVICE(n));
}

void virtio_net_announce_timer(void *opaque)
{
    VirtIONet *n = static_cast<VirtIONet *>(opaque);
    trace_virtio_net_announce_timer(n->announce_timer.round);
    // Each expiry uses up one round. This handler does not set the timer again itself.
    n->announce_timer.round--;
    virtio_net_announce_notify(n);
}

// The network core's request for an announcement. It sends a single notification and leaves the
// round count and the timer alone.
void virtio_net_announce(NetClientState *nc)
{
    VirtIONet *n = static_cast<VirtIONet *>(zuvo_get_nic_opaque(nc));
    VirtIODevice *vdev = VIRTIO_DEVICE(n);
    // Rounds already pending announce anyway; the guest must be able to.
    if (n->announce_timer.round) {
        return;
    }
    // The same two features as after a load: a guest without them would neither understand the
    // status bit nor be able to acknowledge it.
    if (virtio_vdev_has_feature(vdev, VIRTIO_NET_F_GUEST_ANNOUNCE) &&
        virtio_vdev_has_feature(vdev, VIRTIO_NET_F_CTRL_VQ)) {
        virtio_net_announce_notify(n);
    }
}
