// The virtio diagnostic commands of the management protocol: the list of
// virtio devices, one device's state with its status byte and feature
// words decoded into names, and one queue's bookkeeping and the request
// the driver laid out at one of its available-ring positions.  They only
// read: no command changes a device or queue field, and a malformed ring
// is answered through the command's error.
#include "util/osdep.h"
#include "hw/virtio/virtio-zmp.h"
#include "virtio-internal.h"
#include "util/error.h"
#include "util/rcu.h"
#include "zapi/util.h"
#include "zapi/zapi-commands-virtio.h"
#include "zom/object.h"

namespace
{

// Unlike the tables that follow, the first member of an entry here is a mask, not a bit number, so
// this table can only be walked with a test that ANDs the value directly, as zmp_decode_status
// does. The -1 entry ends the table. Entry order also matters: decode_map prepends, so the names
// come out in reverse. A status byte of 0x0f is answered as ACKNOWLEDGE, DRIVER, FEATURES_OK,
// DRIVER_OK.
constexpr zmp_virtio_feature_map_t virtio_config_status_map[] = {
    {VIRTIO_CONFIG_S_DRIVER_OK, "VIRTIO_CONFIG_S_DRIVER_OK: Driver setup and ready"},
    {VIRTIO_CONFIG_S_FEATURES_OK, "VIRTIO_CONFIG_S_FEATURES_OK: Feature negotiation complete"},
    {VIRTIO_CONFIG_S_DRIVER, "VIRTIO_CONFIG_S_DRIVER: Guest OS compatible with device"},
    {VIRTIO_CONFIG_S_NEEDS_RESET,
     "VIRTIO_CONFIG_S_NEEDS_RESET: Irrecoverable error, device needs reset"},
    {VIRTIO_CONFIG_S_FAILED, "VIRTIO_CONFIG_S_FAILED: Error in guest, device failed"},
    {VIRTIO_CONFIG_S_ACKNOWLEDGE, "VIRTIO_CONFIG_S_ACKNOWLEDGE: Valid virtio device found"},
    {-1, ""},
};

// Feature bits that belong to virtio itself rather than to one device type. The first member is a
// bit number counted across both 64-bit feature words. zmp_decode_features applies this table
// before the device's own, so a bit listed here is reported as a transport feature and is already
// cleared when the device table is tried.
constexpr zmp_virtio_feature_map_t virtio_transport_map[] = {
    {24, "VIRTIO_F_NOTIFY_ON_EMPTY: Notify when device runs out of avail. descs. on VQ"},
    {27, "VIRTIO_F_ANY_LAYOUT: Device accepts arbitrary desc. layouts"},
    {32, "VIRTIO_F_VERSION_1: Device compliant for v1 spec (legacy)"},
    {33, "VIRTIO_F_IOMMU_PLATFORM: Device can be used on IOMMU platform"},
    {34, "VIRTIO_F_RING_PACKED: Device supports packed VQ layout"},
    {35, "VIRTIO_F_IN_ORDER: Device uses buffers in same order as made available by driver"},
    {36, "VIRTIO_F_ORDER_PLATFORM: Memory accesses ordered by platform"},
    {37, "VIRTIO_F_SR_IOV: Device supports single root I/O virtualization"},
    {40, "VIRTIO_F_RING_RESET: Driver can reset a queue individually"},
    {28, "VIRTIO_RING_F_INDIRECT_DESC: Indirect descriptors supported"},
    {29, "VIRTIO_RING_F_EVENT_IDX: Used & avail. event fields enabled"},
    {-1, ""},
};

// Bit numbers in the vhost-user protocol feature word, a separate 64-bit space from the virtio
// feature bits, so bit 0 here has nothing to do with bit 0 of a device table. The numbering has
// gaps: 17, 20 and 21 have no entry, and if one of them is set zmp_decode_protocols returns it in
// unknown_protocols.
constexpr zmp_virtio_feature_map_t vhost_user_protocol_map[] = {
    {0, "VHOST_USER_PROTOCOL_F_MQ: Multiqueue protocol supported"},
    {1, "VHOST_USER_PROTOCOL_F_LOG_SHMFD: Shared log memory fd supported"},
    {2, "VHOST_USER_PROTOCOL_F_RARP: Vhost-user back-end RARP broadcasting supported"},
    {3, "VHOST_USER_PROTOCOL_F_REPLY_ACK: Requested operation status ack. supported"},
    {4, "VHOST_USER_PROTOCOL_F_NET_MTU: Expose host MTU to guest supported"},
    {5, "VHOST_USER_PROTOCOL_F_BACKEND_REQ: Socket fd for back-end initiated requests supported"},
    {6, "VHOST_USER_PROTOCOL_F_CROSS_ENDIAN: Endianness of VQs for legacy devices supported"},
    {7, "VHOST_USER_PROTOCOL_F_CRYPTO_SESSION: Session creation for crypto operations supported"},
    {8, "VHOST_USER_PROTOCOL_F_PAGEFAULT: Request servicing on userfaultfd for accessed pages "
        "supported"},
    {9, "VHOST_USER_PROTOCOL_F_CONFIG: Vhost-user messaging for virtio device configuration "
        "space supported"},
    {10, "VHOST_USER_PROTOCOL_F_BACKEND_SEND_FD: Backend fd communication channel supported"},
    {11, "VHOST_USER_PROTOCOL_F_HOST_NOTIFIER: Host notifiers for specified VQs supported"},
    {12, "VHOST_USER_PROTOCOL_F_INFLIGHT_SHMFD: Shared inflight I/O buffers supported"},
    {13, "VHOST_USER_PROTOCOL_F_RESET_DEVICE: Disabling all rings and resetting internal device "
         "state supported"},
    {14, "VHOST_USER_PROTOCOL_F_INBAND_NOTIFICATIONS: In-band messaging supported"},
    {15, "VHOST_USER_PROTOCOL_F_CONFIGURE_MEM_SLOTS: Configuration for memory slots supported"},
    {16, "VHOST_USER_PROTOCOL_F_STATUS: Querying and notifying back-end device status supported"},
    {18, "VHOST_USER_PROTOCOL_F_SHARED_OBJECT: Backend shared object supported"},
    {19, "VHOST_USER_PROTOCOL_F_DEVICE_STATE: Backend device state transfer supported"},
    {22, "VHOST_USER_PROTOCOL_F_SHMEM: Backend shared memory mapping supported"},
    {-1, ""},
};

// Texts several device tables share.
constexpr zmp_virtio_feature_map_t feature_log_all = {
    26, "VHOST_F_LOG_ALL: Logging write descriptors supported"};
// Each shared entry is a whole table row, bit number included, so a device table can place it
// anywhere before its -1 terminator.
constexpr zmp_virtio_feature_map_t feature_protocol = {
    30, "VHOST_USER_F_PROTOCOL_FEATURES: Vhost-user protocol features negotiation supported"};
constexpr zmp_virtio_feature_map_t feature_net_hdr = {
    27, "VHOST_NET_F_VIRTIO_NET_HDR: Virtio-net headers for RX and TX packets supported"};

// Entries need not be in bit order, because decode_map tests each one on its own; order only
// decides where a text lands in the answer. Bits 3, 8 and 15 have no entry, so a block device that
// has one of them set shows it in the unknown feature words.
constexpr zmp_virtio_feature_map_t virtio_blk_feature_map[] = {
    {1, "VIRTIO_BLK_F_SIZE_MAX: Max segment size is size_max"},
    {2, "VIRTIO_BLK_F_SEG_MAX: Max segments in a request is seg_max"},
    {4, "VIRTIO_BLK_F_GEOMETRY: Legacy geometry available"},
    {5, "VIRTIO_BLK_F_RO: Device is read-only"},
    {6, "VIRTIO_BLK_F_BLK_SIZE: Block size of disk available"},
    {10, "VIRTIO_BLK_F_TOPOLOGY: Topology information available"},
    {12, "VIRTIO_BLK_F_MQ: Multiqueue supported"},
    {13, "VIRTIO_BLK_F_DISCARD: Discard command supported"},
    {14, "VIRTIO_BLK_F_WRITE_ZEROES: Write zeroes command supported"},
    {16, "VIRTIO_BLK_F_SECURE_ERASE: Secure erase supported"},
    {17, "VIRTIO_BLK_F_ZONED: Zoned block devices"},
    {18, "VIRTIO_BLK_F_REQ_FLAGS: Request flags supported"},
    {19, "VIRTIO_BLK_F_REQ_FLAGS_OUT_FUA: FUA flag for OUT requests"},
    {0, "VIRTIO_BLK_F_BARRIER: Request barriers supported"},
    {7, "VIRTIO_BLK_F_SCSI: SCSI packet commands supported"},
    {9, "VIRTIO_BLK_F_FLUSH: Flush command supported"},
    {11, "VIRTIO_BLK_F_CONFIG_WCE: Cache writeback and writethrough modes supported"},
    feature_log_all,
    feature_protocol,
    {-1, ""},
};

// The one device table that reaches past bit 63: entries 65 to 68 live in the second feature word.
// Bit 65, for example, is bit 1 of word 1, which is why the device tables are decoded over two
// words and not over a single uint64_t.
constexpr zmp_virtio_feature_map_t virtio_net_feature_map[] = {
    {0, "VIRTIO_NET_F_CSUM: Device handling packets with partial checksum supported"},
    {1, "VIRTIO_NET_F_GUEST_CSUM: Driver handling packets with partial checksum supported"},
    {2, "VIRTIO_NET_F_CTRL_GUEST_OFFLOADS: Control channel offloading reconfig. supported"},
    {3, "VIRTIO_NET_F_MTU: Device max MTU reporting supported"},
    {5, "VIRTIO_NET_F_MAC: Device has given MAC address"},
    {7, "VIRTIO_NET_F_GUEST_TSO4: Driver can receive TSOv4"},
    {8, "VIRTIO_NET_F_GUEST_TSO6: Driver can receive TSOv6"},
    {9, "VIRTIO_NET_F_GUEST_ECN: Driver can receive TSO with ECN"},
    {10, "VIRTIO_NET_F_GUEST_UFO: Driver can receive UFO"},
    {11, "VIRTIO_NET_F_HOST_TSO4: Device can receive TSOv4"},
    {12, "VIRTIO_NET_F_HOST_TSO6: Device can receive TSOv6"},
    {13, "VIRTIO_NET_F_HOST_ECN: Device can receive TSO with ECN"},
    {14, "VIRTIO_NET_F_HOST_UFO: Device can receive UFO"},
    {15, "VIRTIO_NET_F_MRG_RXBUF: Driver can merge receive buffers"},
    {16, "VIRTIO_NET_F_STATUS: Configuration status field available"},
    {17, "VIRTIO_NET_F_CTRL_VQ: Control channel available"},
    {18, "VIRTIO_NET_F_CTRL_RX: Control channel RX mode supported"},
    {19, "VIRTIO_NET_F_CTRL_VLAN: Control channel VLAN filtering supported"},
    {20, "VIRTIO_NET_F_CTRL_RX_EXTRA: Extra RX mode control supported"},
    {21, "VIRTIO_NET_F_GUEST_ANNOUNCE: Driver sending gratuitous packets supported"},
    {22, "VIRTIO_NET_F_MQ: Multiqueue with automatic receive steering supported"},
    {23, "VIRTIO_NET_F_CTRL_MAC_ADDR: MAC address set through control channel"},
    {53, "VIRTIO_NET_F_NOTF_COAL: Device supports coalescing notifications"},
    {54, "VIRTIO_NET_F_GUEST_USO4: Driver can receive USOv4"},
    {55, "VIRTIO_NET_F_GUEST_USO6: Driver can receive USOv6"},
    {56, "VIRTIO_NET_F_HOST_USO: Device can receive USO"},
    {57, "VIRTIO_NET_F_HASH_REPORT: Hash reporting supported"},
    {60, "VIRTIO_NET_F_RSS: RSS RX steering supported"},
    {61, "VIRTIO_NET_F_RSC_EXT: Extended coalescing info supported"},
    {62, "VIRTIO_NET_F_STANDBY: Device acting as standby for primary device with same MAC addr. "
         "supported"},
    {63, "VIRTIO_NET_F_SPEED_DUPLEX: Device set linkspeed and duplex"},
    {6, "VIRTIO_NET_F_GSO: Handling GSO-type packets supported"},
    feature_net_hdr,
    feature_log_all,
    feature_protocol,
    {65, "VIRTIO_NET_F_GUEST_UDP_TUNNEL_GSO: Driver can receive GSO over UDP tunnel packets"},
    {66, "VIRTIO_NET_F_GUEST_UDP_TUNNEL_GSO_CSUM: Driver can receive GSO over UDP tunnel packets "
         "requiring checksum offload for the outer header"},
    {67, "VIRTIO_NET_F_HOST_UDP_TUNNEL_GSO: Device can receive GSO over UDP tunnel packets"},
    {68, "VIRTIO_NET_F_HOST_UDP_TUNNEL_GSO_CSUM: Device can receive GSO over UDP tunnel packets "
         "requiring checksum offload for the outer header"},
    {-1, ""},
};

// There are no vhost rows here, so bits 26 and 30 on a serial device would be answered as unknown
// features, whereas the GPU table below names them.
constexpr zmp_virtio_feature_map_t virtio_serial_feature_map[] = {
    {0, "VIRTIO_CONSOLE_F_SIZE: Host providing console size"},
    {1, "VIRTIO_CONSOLE_F_MULTIPORT: Multiple ports for device supported"},
    {2, "VIRTIO_CONSOLE_F_EMERG_WRITE: Emergency write supported"},
    {-1, ""},
};

constexpr zmp_virtio_feature_map_t virtio_gpu_feature_map[] = {
    {0, "VIRTIO_GPU_F_VIRGL: Virgl 3D mode supported"},
    {1, "VIRTIO_GPU_F_EDID: EDID metadata supported"},
    {2, "VIRTIO_GPU_F_RESOURCE_UUID: Resource UUID assigning supported"},
    {3, "VIRTIO_GPU_F_RESOURCE_BLOB: Size-based blob resources supported"},
    {4, "VIRTIO_GPU_F_CONTEXT_INIT: Context types and synchronization timelines supported"},
    feature_log_all,
    feature_protocol,
    {-1, ""},
};

// The entropy source, the input device and the file system.
constexpr zmp_virtio_feature_map_t virtio_vhost_only_feature_map[] = {
    feature_log_all,
    feature_protocol,
    {-1, ""},
};

constexpr zmp_virtio_feature_map_t virtio_scsi_feature_map[] = {
    {0, "VIRTIO_SCSI_F_INOUT: Requests including read and writable data buffers supported"},
    {1, "VIRTIO_SCSI_F_HOTPLUG: Reporting and handling hot-plug events supported"},
    {2, "VIRTIO_SCSI_F_CHANGE: Reporting and handling LUN changes supported"},
    {3, "VIRTIO_SCSI_F_T10_PI: T10 info included in request header"},
    feature_log_all,
    feature_protocol,
    {-1, ""},
};

constexpr zmp_virtio_feature_map_t virtio_i2c_feature_map[] = {
    {0, "VIRTIO_I2C_F_ZERO_LEGNTH_REQUEST: Zero length requests supported"},
    feature_log_all,
    feature_protocol,
    {-1, ""},
};

constexpr zmp_virtio_feature_map_t virtio_vsock_feature_map[] = {
    {1, "VIRTIO_VSOCK_F_SEQPACKET: SOCK_SEQPACKET supported"},
    feature_log_all,
    feature_protocol,
    {-1, ""},
};

constexpr zmp_virtio_feature_map_t virtio_balloon_feature_map[] = {
    {0, "VIRTIO_BALLOON_F_MUST_TELL_HOST: Tell host before reclaiming pages"},
    {1, "VIRTIO_BALLOON_F_STATS_VQ: Guest memory stats VQ available"},
    {2, "VIRTIO_BALLOON_F_DEFLATE_ON_OOM: Deflate balloon when guest OOM"},
    {3, "VIRTIO_BALLOON_F_FREE_PAGE_HINT: VQ reporting free pages enabled"},
    {4, "VIRTIO_BALLOON_F_PAGE_POISON: Guest page poisoning enabled"},
    {5, "VIRTIO_BALLOON_F_REPORTING: Page reporting VQ enabled"},
    {-1, ""},
};

constexpr zmp_virtio_feature_map_t virtio_iommu_feature_map[] = {
    {0, "VIRTIO_IOMMU_F_INPUT_RANGE: Range of available virtual addrs. available"},
    {1, "VIRTIO_IOMMU_F_DOMAIN_RANGE: Number of supported domains available"},
    {2, "VIRTIO_IOMMU_F_MAP_UNMAP: Map and unmap requests available"},
    {3, "VIRTIO_IOMMU_F_BYPASS: Endpoints not attached to domains are in bypass mode"},
    {4, "VIRTIO_IOMMU_F_PROBE: Probe requests available"},
    {5, "VIRTIO_IOMMU_F_MMIO: VIRTIO_IOMMU_MAP_F_MMIO flag available"},
    {6, "VIRTIO_IOMMU_F_BYPASS_CONFIG: Bypass field of IOMMU config available"},
    {-1, ""},
};

constexpr zmp_virtio_feature_map_t virtio_mem_feature_map[] = {
    {0, "VIRTIO_MEM_F_ACPI_PXM: node_id is an ACPI PXM and is valid"},
    {1, "VIRTIO_MEM_F_UNPLUGGED_INACCESSIBLE: Unplugged memory cannot be accessed"},
    {2, "VIRTIO_MEM_F_PERSISTENT_SUSPND: Plugged memory will remain plugged when "
        "suspending+resuming"},
    {-1, ""},
};

// Takes the protocol row but not the logging one, so bit 26 stays unnamed for this device type.
constexpr zmp_virtio_feature_map_t virtio_gpio_feature_map[] = {
    {0, "VIRTIO_GPIO_F_IRQ: Device supports interrupts on GPIO lines"},
    feature_protocol,
    {-1, ""},
};

constexpr zmp_virtio_feature_map_t virtio_crypto_feature_map[] = {
    feature_log_all,
    {-1, ""},
};

// Only the terminator: decode_map stops at once, leaves the list empty and clears nothing.
// Whatever the transport table did not claim then ends up in the unknown words.
constexpr zmp_virtio_feature_map_t virtio_no_feature_map[] = {
    {-1, ""},
};

// Puts the text of every entry of MAP whose bit TEST finds set in front of
// *LIST, clearing the bit through CLEAR.
template <typename Test, typename Clear>
void decode_map(const zmp_virtio_feature_map_t *map, strList **list, Test test, Clear clear)
{
    // The terminator is recognised by -1 alone, so each table handed in must end with that entry
    // or the walk runs off the array.
    for (; map->virtio_bit != -1; map++) {
        if (test(map->virtio_bit)) {
            // The list owns its strings, so the constant text has to be duplicated; freeing the
            // answer would otherwise hand static storage to g_free.
            zapi_list_prepend(list, g_strdup(map->feature_desc));
            // Clearing what was named is what lets the callers report the remainder: after the
            // walk, the bits still set are exactly those that no entry described. It also keeps a
            // second table walked over the same words from naming a bit twice.
            clear(map->virtio_bit);
        }
    }
}

// Runs decode_map over a pair of 64-bit words. BITS is modified in place, so callers pass a
// working copy and read the leftovers from it afterwards.
void decode_feature_bits(const zmp_virtio_feature_map_t *map, strList **list, uint64_t *bits)
{
    // A bit number splits into a word, bit / 64, and a position inside it, bit % 64. Bit 33 clears
    // position 33 of word 0, while bit 66 clears position 2 of word 1.
    decode_map(
        map, list,
        [&](int bit) {
            // The bound is the two words of 64 bits each; a table entry of 128 or more would index
            // past the array.
            assert(bit >= 0 && bit < 128);
            return virtio_features_has(bits, bit);
        },
        [&](int bit) { bits[bit / 64] &= ~(1ull << (bit % 64)); });
}

// The type test comes first so that DEVICE() is applied only to an object already known to be a
// virtio device. Objects that exist but are not yet realized are treated as absent by all the
// commands.
bool is_realized_virtio_device(Object *obj)
{
    return object_dynamic_cast(obj, TYPE_VIRTIO_DEVICE) && DEVICE(obj)->realized;
}

// Visitor for the walk in zmp_x_query_virtio; OPAQUE is the address of that function's list head.
// Since it prepends, devices are listed in the reverse of the order in which they were visited.
int collect_virtio_device(Object *obj, void *opaque)
{
    if (is_realized_virtio_device(obj)) {
        auto *info = g_new0(VirtioInfo, 1);
        info->path = object_get_canonical_path(obj);
        info->name = g_strdup(VIRTIO_DEVICE(obj)->name);
        zapi_list_prepend(static_cast<VirtioInfoList **>(opaque), info);
    }
    // Zero is returned for matches and non-matches alike, so the visitor itself does not cut the
    // walk short at the first device.
    return 0;
}

// The queue QUEUE of VDEV when it is in use, else an error.
VirtQueue *find_queue(VirtIODevice *vdev, uint16_t queue, Error **errp)
{
    // The range test has to run before the size lookup, which takes the queue number as an index.
    // A size of zero means the queue is not in use; refusing it here also matters to the element
    // query, which reduces a ring position modulo the queue size and would otherwise divide by
    // zero.
    if (queue >= VIRTIO_QUEUE_MAX || !virtio_queue_get_num(vdev, queue)) {
        error_setg(errp, "Invalid virtqueue number %d", queue);
        return nullptr;
    }
    return virtio_get_queue(vdev, queue);
}

VRingDesc read_desc(VirtIODevice *vdev, MemoryRegionCache *cache, unsigned int i)
{
    VRingDesc d;
    // The cast widens the multiplication to the address type before it happens. With 16-byte
    // descriptors, index 3 reads at offset 48.
    address_space_read_cached(cache, (hwaddr)i * sizeof(VRingDesc), &d, sizeof(d));
    d.addr = virtio_ring_swap64(vdev, d.addr);
    d.len = virtio_ring_swap32(vdev, d.len);
    d.flags = virtio_ring_swap16(vdev, d.flags);
    d.next = virtio_ring_swap16(vdev, d.next);
    return d;
}

// Turns a descriptor's flag word into a list of names. Names are prepended, so flags of 3 give
// "write" and then "next". Bits with no entry are dropped without a trace, and a word with no
// known flag gives a null list, which is a valid empty answer.
strList *desc_flag_names(uint16_t flags)
{
    // The values are masks, not bit numbers. The last two flags belong to the packed ring layout,
    // which the element query refuses before it gets as far as reading descriptors.
    static constexpr struct {
        uint16_t bit;
        const char *name;
    } names[] = {{1, "next"}, {2, "write"}, {4, "indirect"}, {0x80, "avail"}, {0x8000, "used"}};
    strList *list = nullptr;
    for (const auto &n : names) {
        if (flags & n.bit) {
            zapi_list_prepend(&list, g_strdup(n.name));
        }
    }
    return list;
}

} // namespace

// Picks the device-specific table by virtio device id. The returned table is static, so callers
// neither free nor modify it. The result is never null: an id without a case ends in the
// assertion, so a new device type needs a case here before its status can be queried.
const zmp_virtio_feature_map_t *zmp_virtio_device_feature_map(uint16_t device_id)
{
    switch (device_id) {
    case 1:
        return virtio_net_feature_map;
    case 2:
        return virtio_blk_feature_map;
    case 3:
        return virtio_serial_feature_map;
    // These ids have no named feature bits of their own and share the table holding just the two
    // vhost rows.
    case 4:
    case 18:
    case 26:
        return virtio_vhost_only_feature_map;
    case 5:
        return virtio_balloon_feature_map;
    case 8:
        return virtio_scsi_feature_map;
    case 16:
        return virtio_gpu_feature_map;
    case 19:
        return virtio_vsock_feature_map;
    case 20:
        return virtio_crypto_feature_map;
    case 23:
        return virtio_iommu_feature_map;
    case 24:
        return virtio_mem_feature_map;
    case 34:
        return virtio_i2c_feature_map;
    case 41:
        return virtio_gpio_feature_map;
    case 6:
    case 7:
    // Case ranges are a GNU extension and include both ends, so this covers 9, 10, 11, 12 and 13.
    // Ids 14 and 15 are in no case and reach the default.
    case 9 ... 13:
    case 17:
    case 21:
    case 22:
    case 25:
    case 27 ... 33:
    case 35 ... 40:
        return virtio_no_feature_map;
    default:
        // Reached for 0, 14, 15 and anything from 42 up.
        g_assert_not_reached();
    }
}

// Splits a status byte into named states and a remainder. A byte of 0x1f yields the four names for
// 0x0f and unknown_statuses of 0x10. The caller owns the result.
VirtioDeviceStatus *zmp_decode_status(uint8_t bitmap)
{
    auto *status = g_new0(VirtioDeviceStatus, 1);
    // A working copy wider than the byte, from which the second lambda removes each mask as it is
    // named.
    unsigned left = bitmap;
    decode_map(
        virtio_config_status_map, &status->statuses, [&](int mask) { return (left & mask) != 0; },
        [&](int mask) { left &= ~mask; });
    // The has_ flag marks an optional member as present, so it is set only when there is something
    // to report; g_new0 has left it false otherwise.
    if (left) {
        status->has_unknown_statuses = true;
        status->unknown_statuses = left;
    }
    return status;
}

// Same scheme as the status byte, but with bit numbers. BITMAP is passed by value, so the
// parameter itself serves as the remainder. For 0x20001 the answer names bit 0 and leaves 0x20000,
// bit 17, as unknown.
VhostDeviceProtocols *zmp_decode_protocols(uint64_t bitmap)
{
    auto *protocols = g_new0(VhostDeviceProtocols, 1);
    decode_map(
        vhost_user_protocol_map, &protocols->protocols,
        [&](int bit) { return (bitmap >> bit) & 1; }, [&](int bit) { bitmap &= ~(1ull << bit); });
    if (bitmap) {
        protocols->has_unknown_protocols = true;
        protocols->unknown_protocols = bitmap;
    }
    return protocols;
}

// Decodes a feature set in two passes over one remainder: first the transport table, then the
// table for DEVICE_ID. BITMAP must point to at least two words. For a block device with bits 3, 6
// and 32 set, bit 32 becomes a transport name, bit 6 a device name, and the unknown words are 8
// and 0.
VirtioDeviceFeatures *zmp_decode_features(uint16_t device_id, const uint64_t *bitmap)
{
    auto *features = g_new0(VirtioDeviceFeatures, 1);
    // The caller passes the device's live feature words, and decoding clears bits, so it has to
    // work on a copy.
    uint64_t left[VIRTIO_FEATURES_NU64S] = {bitmap[0], bitmap[1]};
    decode_feature_bits(virtio_transport_map, &features->transports, left);
    // Set whatever the table yields, so a device type without named features answers with an empty
    // list rather than with no list.
    features->has_dev_features = true;
    decode_feature_bits(zmp_virtio_device_feature_map(device_id), &features->dev_features, left);
    // Both words are reported as soon as either has a bit left, so a client may see one of them as
    // zero.
    if (left[0] || left[1]) {
        features->has_unknown_dev_features = true;
        features->unknown_dev_features = left[0];
        features->has_unknown_dev_features2 = true;
        features->unknown_dev_features2 = left[1];
    }
    return features;
}

// Returns nullptr for a path that does not resolve, for an object of another type and for a device
// that is not realized, without telling them apart. It sets no error; each caller words its own.
VirtIODevice *zmp_find_virtio_device(const char *path)
{
    Object *obj = object_resolve_path(path, nullptr);
    return obj && is_realized_virtio_device(obj) ? VIRTIO_DEVICE(obj) : nullptr;
}

// An empty machine is an error and not an empty answer, because a null list is also how failure is
// returned.
VirtioInfoList *zmp_x_query_virtio(Error **errp)
{
    VirtioInfoList *list = nullptr;
    object_child_foreach_recursive(object_get_root(), collect_virtio_device, &list);
    if (!list) {
        error_setg(errp, "No virtio devices found");
    }
    return list;
}

// Takes a snapshot of the device's fields. Strings are duplicated, so the answer can outlive the
// device and be freed on its own.
VirtioStatus *zmp_x_query_virtio_status(const char *path, Error **errp)
{
    VirtIODevice *vdev = zmp_find_virtio_device(path);
    if (!vdev) {
        error_setg(errp, "Path %s is not a realized VirtIODevice", path);
        return nullptr;
    }
    auto *status = g_new0(VirtioStatus, 1);
    status->name = g_strdup(vdev->name);
    status->device_id = vdev->device_id;
    status->vhost_started = vdev->vhost_started;
    // The three feature sets go through the same decoder with the same device id, so a bit carries
    // the same name in each and the sets can be compared entry by entry.
    status->guest_features = zmp_decode_features(vdev->device_id, vdev->guest_features_ex);
    status->host_features = zmp_decode_features(vdev->device_id, vdev->host_features_ex);
    status->backend_features = zmp_decode_features(vdev->device_id, vdev->backend_features_ex);
    // Any value other than little or big, such as an endianness not settled yet, is answered as
    // "unknown" instead of being treated as a failure.
    switch (vdev->device_endian) {
    case VIRTIO_DEVICE_ENDIAN_LITTLE:
        status->device_endian = g_strdup("little");
        break;
    case VIRTIO_DEVICE_ENDIAN_BIG:
        status->device_endian = g_strdup("big");
        break;
    default:
        status->device_endian = g_strdup("unknown");
        break;
    }
    status->num_vqs = virtio_get_num_queues(vdev);
    status->status = zmp_decode_status(vdev->status);
    status->isr = vdev->isr;
    status->queue_sel = vdev->queue_sel;
    status->vm_running = vdev->vm_running;
    status->broken = vdev->broken;
    status->disabled = vdev->disabled;
    status->use_started = vdev->use_started;
    status->started = vdev->started;
    status->start_on_kick = vdev->start_on_kick;
    status->disable_legacy_check = vdev->disable_legacy_check;
    status->bus_name = g_strdup(vdev->bus_name);
    status->use_guest_notifier_mask = vdev->use_guest_notifier_mask;
    // No vhost back end runs a device's queues here, so vhost-dev stays out.
    return status;
}

// The queue number is left unnamed because no answer depends on it: a bad path gets one error, and
// any virtio device gets the other. The result is nullptr in both cases.
VirtVhostQueueStatus *zmp_x_query_virtio_vhost_queue_status(const char *path, uint16_t,
                                                            Error **errp)
{
    VirtIODevice *vdev = zmp_find_virtio_device(path);
    if (!vdev) {
        error_setg(errp, "Path %s is not a VirtIODevice", path);
        return nullptr;
    }
    // Without vhost back ends no device ever has one started.
    error_setg(errp, "Error: vhost device has not started yet");
    return nullptr;
}

// Reports the bookkeeping kept in the VirtQueue itself. Ring memory is not touched, so vring_desc,
// vring_avail and vring_used are the recorded addresses, and the indices may differ from what the
// guest has since written to its ring.
VirtQueueStatus *zmp_x_query_virtio_queue_status(const char *path, uint16_t queue, Error **errp)
{
    VirtIODevice *vdev = zmp_find_virtio_device(path);
    if (!vdev) {
        error_setg(errp, "Path %s is not a VirtIODevice", path);
        return nullptr;
    }
    // find_queue has already filled in ERRP when it returns null, so setting another error here
    // would be wrong.
    VirtQueue *vq = find_queue(vdev, queue, errp);
    if (!vq) {
        return nullptr;
    }
    auto *status = g_new0(VirtQueueStatus, 1);
    status->name = g_strdup(vdev->name);
    status->queue_index = vq->queue_index;
    status->inuse = vq->inuse;
    status->vring_num = vq->vring.num;
    status->vring_num_default = vq->vring.num_default;
    status->vring_align = vq->vring.align;
    status->vring_desc = vq->vring.desc;
    status->vring_avail = vq->vring.avail;
    status->vring_used = vq->vring.used;
    // The two avail indices are optional members of the answer and would be left out of it without
    // their has_ flags.
    status->has_last_avail_idx = true;
    status->last_avail_idx = vq->last_avail_idx;
    status->has_shadow_avail_idx = true;
    status->shadow_avail_idx = vq->shadow_avail_idx;
    status->used_idx = vq->used_idx;
    status->signalled_used = vq->signalled_used;
    status->signalled_used_valid = vq->signalled_used_valid;
    return status;
}

// Follows one request from an available-ring slot to its descriptors: the slot gives the head, the
// head gives the chain, either in the main table or in an indirect one. Nothing is popped, so
// repeating the query does not disturb the device. The caller owns the returned element.
VirtioQueueElement *zmp_x_query_virtio_queue_element(const char *path, uint16_t queue,
                                                     bool has_index, uint16_t index, Error **errp)
{
    VirtIODevice *vdev = zmp_find_virtio_device(path);
    if (!vdev) {
        error_setg(errp, "Path %s is not a VirtIO device", path);
        return nullptr;
    }
    VirtQueue *vq = find_queue(vdev, queue, errp);
    if (!vq) {
        return nullptr;
    }
    // Everything below assumes the split layout, with separate descriptor, available and used
    // areas. A packed ring read that way would give meaningless values.
    if (virtio_vdev_has_feature(vdev, VIRTIO_F_RING_PACKED)) {
        error_setg(errp, "Packed ring not supported");
        return nullptr;
    }

    // Held until the function returns, on each path. The region caches are reached through RCU,
    // and leaving the read section earlier would let them be freed while the walk still reads
    // through them.
    RCU_READ_LOCK_GUARD();
    // The ring is the guest's: every field is read through the caches the
    // ring was mapped into, each read bounded by what is mapped, and nothing
    // of the queue is written.
    unsigned int num = vq->vring.num;
    VRingMemoryRegionCaches *caches = vring_get_region_caches(vq);
    if (!caches) {
        error_setg(errp, "Region caches not initialized");
        return nullptr;
    }
    // Checks once that each fixed offset used later is mapped. The available ring has two 16-bit
    // header fields and one 16-bit slot per entry: a queue of 256 needs 4096 bytes of descriptors
    // and 516 bytes of available ring. For the used ring just the 4 header bytes are required,
    // because its entries are not read.
    if (caches->desc.len < (hwaddr)num * sizeof(VRingDesc) ||
        caches->avail.len < 4 + 2 * (hwaddr)num || caches->used.len < 4) {
        error_setg(errp, "Cannot map descriptor ring");
        return nullptr;
    }
    // Ring indices count up freely and wrap at 16 bits, so they are reduced to a slot here: with
    // 256 entries, index 300 means slot 44. Without an explicit index the device's own position,
    // last_avail_idx, is used.
    unsigned int pos = (has_index ? index : vq->last_avail_idx) % num;
    // Skips the flags and idx header; slot 44 is at offset 4 + 88 = 92.
    uint16_t head = virtio_cache_lduw(vdev, &caches->avail, 4 + 2 * (hwaddr)pos);
    // The head comes from guest memory and is about to index the descriptor table, whose mapped
    // size was checked for NUM entries only.
    if (head >= num) {
        error_setg(errp, "Guest says index %u is available", head);
        return nullptr;
    }
    MemoryRegionCache *desc_cache = &caches->desc;
    // Starts out as an invalid cache so that the one destroy call after the walk serves direct
    // chains as well as indirect ones.
    MemoryRegionCache indirect = MEMORY_REGION_CACHE_INVALID;
    // LIMIT is the entry count of whichever table DESC_CACHE points to. The two must change
    // together, since the walk uses LIMIT as its index bound.
    unsigned int limit = num;
    unsigned int i = head;
    VRingDesc desc = read_desc(vdev, desc_cache, i);
    // An indirect head describes no data buffer; its address and length locate a separate table
    // that holds the real chain.
    if (desc.flags & VRING_DESC_F_INDIRECT) {
        // The table must consist of whole descriptors and have at least one, because entry 0 is
        // read unconditionally below. A length of 48 gives three entries, while 40 or 0 is
        // refused.
        if (!desc.len || desc.len % sizeof(VRingDesc)) {
            error_setg(errp, "Invalid size for indirect buffer table");
            return nullptr;
        }
        // A mapping shorter than asked for is a failure, since LIMIT is computed from the full
        // length and later reads would pass the mapped end. The partial mapping is released here
        // because this return skips the common cleanup.
        if (virtio_cache_map(vdev, &indirect, desc.addr, desc.len, false) < desc.len) {
            address_space_cache_destroy(&indirect);
            error_setg(errp, "Cannot map indirect buffer");
            return nullptr;
        }
        desc_cache = &indirect;
        limit = desc.len / sizeof(VRingDesc);
        // A chain in an indirect table starts at its first entry, whatever the head index was.
        // HEAD itself is kept, as it is still what the answer reports.
        i = 0;
        desc = read_desc(vdev, desc_cache, i);
    }

    // Allocated only after the checks that return directly, so none of them has an element to
    // free. From here on, failure is collected in ERR and handled after the walk.
    auto *element = g_new0(VirtioQueueElement, 1);
    element->name = g_strdup(vdev->name);
    // This is the descriptor index found in the slot, not the slot number or the index the caller
    // passed.
    element->index = head;
    element->avail = g_new0(VirtioRingAvail, 1);
    element->avail->flags = virtio_cache_lduw(vdev, &caches->avail, 0);
    element->avail->idx = virtio_cache_lduw(vdev, &caches->avail, 2);
    element->avail->ring = head;
    element->used = g_new0(VirtioRingUsed, 1);
    element->used->flags = virtio_cache_lduw(vdev, &caches->used, 0);
    element->used->idx = virtio_cache_lduw(vdev, &caches->used, 2);

    // At most LIMIT descriptors: a looped chain ends there.
    Error *err = nullptr;
    // Each round records the descriptor in hand, then decides whether there is a next one. The
    // checks run before the next read, so no entry outside the current table is fetched.
    // Prepending puts the tail first: a chain 3, 4, 5 is answered as 5, 4, 3.
    for (unsigned int n = 0; n < limit; n++) {
        auto *d = g_new0(VirtioRingDesc, 1);
        d->addr = desc.addr;
        d->len = desc.len;
        d->flags = desc_flag_names(desc.flags);
        zapi_list_prepend(&element->descs, d);
        if (!(desc.flags & VRING_DESC_F_NEXT)) {
            break;
        }
        // NEXT is an index into the table being walked, so for an indirect chain it is held
        // against that table's size, not the queue's.
        if (desc.next >= limit) {
            error_setg(&err, "Desc next is %u", desc.next);
            break;
        }
        // LIMIT descriptors have been seen and the last one still links on, so some entry must
        // repeat. In a table of 4, a chain 0, 1, 0, 1 stops here in its fourth round, while a
        // proper chain of 4 has already left through the missing NEXT flag.
        if (n + 1 == limit) {
            error_setg(&err, "Looped descriptor");
            break;
        }
        desc = read_desc(vdev, desc_cache, desc.next);
    }
    // Placed before the error test so that success and failure both release the indirect mapping.
    address_space_cache_destroy(&indirect);
    if (err) {
        error_propagate(errp, err);
        // The element is already partly filled, so the generated free function is used to release
        // its strings, ring headers and descriptor list along with it.
        zapi_free_VirtioQueueElement(element);
        return nullptr;
    }
    return element;
}
