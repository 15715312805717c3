// The virtio network adapter on the test PCI host, driven by a simulated
// guest driver through its BARs and rings in guest RAM, with recording
// network back ends as its peers.
#include "virtio-fixture.h"
#include "net-test-util.h"
#include "hw/virtio/virtio-net.h"
#include "net/eth.h"
#include "test-util.h"
#include "stream-util.h"
#include "migration/misc.h"
#include "migration/vmstate.h"
#include "accel/dummy-cpus.h"
#include "migration/migration.h"
#include "migration/savevm.h"
#include "hw/core/hotplug.h"
#include "hw/core/sysbus.h"
#include "system/zdev-monitor.h"
#include "migration-object.h"
#include "monitor/event-seam.h"
#include "system/accel-ops.h"
#include "system/cpus.h"
#include "system/runstate.h"
#include "util/error.h"
#include "util/module.h"
#include "zapi/zapi-events-net.h"
#include "zobject/zdict.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

extern int64_t ztest_clock_counter;

namespace
{
using namespace virtio_test;

constexpr hwaddr kRxRing = 0x100000, kTxRing = 0x110000, kCtrlRing = 0x120000;
constexpr hwaddr kBufs = 0x200000;
constexpr uint8_t kMac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};

std::vector<std::string> events_seen;

uint64_t bit(unsigned b)
{
    return 1ull << b;
}

class VirtioNetTest : public VirtioTest
{
  protected:
    void SetUp() override
    {
        VirtioTest::SetUp();
        module_call_init(MODULE_INIT_ZOM);
        static bool once = [] {
            ObjectClass *oc = object_class_by_name("ztest-accel-ops");
            cpus_register_accel(OBJECT_CLASS_CHECK(AccelOpsClass, oc, TYPE_ACCEL_OPS));
            runstate_init();
            // The announce parameters of loads come from the migration object.
            zuvo_test_migration_object();
            return true;
        }();
        (void)once;
        if (!runstate_is_running()) {
            runstate_set(RUN_STATE_RUNNING);
        }
        zuvo_clock_enable(ZUVO_CLOCK_VIRTUAL, true);
        ztest_clock_counter = 1000000000;
        sent_calls.clear();
        events_seen.clear();
        zapi_event_set_watcher(
            [](ZAPIEvent, ZDict *zmp) { events_seen.push_back(zdict_get_str(zmp, "event")); });
        rx = tx = ctrl = {};
        // Rings and buffers start clean in every test.
        address_space_set(&address_space_memory, kRxRing, 0, kRamSize - kRxRing,
                          MEMTXATTRS_UNSPECIFIED);
    }
    void TearDown() override
    {
        zapi_event_set_watcher(nullptr);
        if (pdev) {
            remove(pdev);
            pdev = nullptr;
        }
        while (NetClientState *nc = ZTAILQ_LAST(&net_clients)) {
            zuvo_del_net_client(nc);
        }
        VirtioTest::TearDown();
    }

    // Back ends named NAME, QUEUES of them (a multi-queue back end).
    void backends(const char *name, int queues = 1)
    {
        for (int i = 0; i < queues; i++) {
            new_backend(&rec, name);
        }
    }

    using Props = std::vector<std::pair<const char *, const char *>>;
    // Kicks run their handlers at once unless a test asks for the notifier
    // (a later "ioeventfd" wins).
    VirtIONet *create_net(const char *type, Props props, Error **errp = &error_abort)
    {
        props.insert(props.begin(), {"ioeventfd", "off"});
        if (!create(type, props, errp)) {
            return nullptr;
        }
        n = VIRTIO_NET(vdev);
        return n;
    }
    std::string realize_error(Props props)
    {
        Error *err = nullptr;
        EXPECT_EQ(create_net(TYPE_VIRTIO_NET_PCI, std::move(props), &err), nullptr);
        std::string msg = err ? error_get_pretty(err) : "";
        error_free(err);
        return msg;
    }
    // The usual device on back end "peer" with MAC kMac, its BARs mapped.
    VirtIONet *create_default(Props extra = {})
    {
        backends("peer");
        extra.insert(extra.begin(), {{"netdev", "peer"}, {"mac", "52:54:00:12:34:56"}});
        create_net(TYPE_VIRTIO_NET_PCI, std::move(extra));
        map_bars();
        return n;
    }

    // A modern driver: FEATURES (VERSION_1 added), the three queues, DRIVER_OK.
    void modern(uint64_t features)
    {
        features |= kVersion1;
        rx = modern_start(kRxRing, features, 0, VIRTIO_NO_VECTOR, 0, true);
        tx = modern_start(kTxRing, features, 0, VIRTIO_NO_VECTOR, 1, false);
        ctrl = modern_start(kCtrlRing, features, 0, VIRTIO_NO_VECTOR, 2, false);
    }
    // A legacy driver with FEATURES and the three queues.
    void legacy(uint32_t features)
    {
        iow(VIRTIO_PCI_STATUS, 0, 1);
        iow(VIRTIO_PCI_STATUS, VIRTIO_CONFIG_S_ACKNOWLEDGE | VIRTIO_CONFIG_S_DRIVER, 1);
        iow(VIRTIO_PCI_GUEST_FEATURES, features, 4);
        GuestRing *rings[3] = {&rx, &tx, &ctrl};
        hwaddr bases[3] = {kRxRing, kTxRing, kCtrlRing};
        for (uint16_t q = 0; q < 3; q++) {
            iow(VIRTIO_PCI_QUEUE_SEL, q, 2);
            unsigned num = ior(VIRTIO_PCI_QUEUE_NUM, 2);
            iow(VIRTIO_PCI_QUEUE_PFN, (uint32_t)(bases[q] >> 12), 4);
            *rings[q] = GuestRing::legacy(bases[q], num);
        }
        iow(VIRTIO_PCI_STATUS, 7, 1);
    }

    // Receive buffers: COUNT single writable descriptors of SIZE bytes.
    void add_rx_buffers(unsigned count, uint32_t size, unsigned first = 0)
    {
        for (unsigned i = first; i < first + count; i++) {
            rx.set_desc(i, kBufs + (hwaddr)i * 0x1000, size, VRING_DESC_F_WRITE);
            rx.publish((uint16_t)i);
        }
    }
    // Transmit element I: the guest header of HDR bytes (zero) and FRAME.
    void put_tx(unsigned i, const Bytes &frame, size_t hdr)
    {
        hwaddr a = kBufs + 0x400000 + (hwaddr)i * 0x1000;
        std::vector<uint8_t> buf(hdr, 0);
        buf.insert(buf.end(), frame.begin(), frame.end());
        GuestRing::w(a, buf.data(), buf.size());
        tx.set_desc(i, a, (uint32_t)buf.size(), 0);
        tx.publish((uint16_t)i);
    }
    // A control command: class, command, payload; returns the status byte
    // (0xee when the device did not answer).
    uint8_t ctrl_cmd(uint8_t cls, uint8_t cmd, const Bytes &payload)
    {
        hwaddr out = kBufs + 0x800000, in = out + 0x1000;
        Bytes b = {cls, cmd};
        b.insert(b.end(), payload.begin(), payload.end());
        GuestRing::w(out, b.data(), b.size());
        uint8_t marker = 0xee;
        GuestRing::w(in, &marker, 1);
        uint16_t head = (uint16_t)(ctrl.avail_idx % ctrl.num * 2 % ctrl.num);
        ctrl.set_desc(head, out, (uint32_t)b.size(), VRING_DESC_F_NEXT, (uint16_t)(head + 1));
        ctrl.set_desc(head + 1, in, 1, VRING_DESC_F_WRITE);
        ctrl.publish(head);
        kick_modern(2);
        uint8_t status = 0;
        address_space_read(&address_space_memory, in, MEMTXATTRS_UNSPECIFIED, &status, 1);
        return status;
    }
    static Bytes le32(uint32_t v)
    {
        return {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)};
    }
    static Bytes le16(uint16_t v) { return {(uint8_t)v, (uint8_t)(v >> 8)}; }
    // A MAC table command payload with UNI and MULTI entries (MULTI_EXTRA more bytes).
    static Bytes mac_table(uint32_t uni, uint32_t multi, size_t multi_extra = 0)
    {
        Bytes p = le32(uni);
        for (uint32_t i = 0; i < uni; i++) {
            Bytes m = {0x02, 0, 0, 0, (uint8_t)(i >> 8), (uint8_t)i};
            p.insert(p.end(), m.begin(), m.end());
        }
        Bytes c = le32(multi);
        p.insert(p.end(), c.begin(), c.end());
        for (uint32_t i = 0; i < multi; i++) {
            Bytes m = {0x01, 0, 0x5e, 0, 0, (uint8_t)i};
            p.insert(p.end(), m.begin(), m.end());
        }
        p.insert(p.end(), multi_extra, 0);
        return p;
    }
    // An Ethernet frame of SIZE bytes to DST.
    static Bytes eth(const uint8_t *dst, size_t size = 64, uint16_t vlan = 0xffff)
    {
        Bytes f = frame_of(size, 3);
        memcpy(f.data(), dst, 6);
        if (vlan != 0xffff) {
            f[12] = 0x81;
            f[13] = 0x00;
            f[14] = (uint8_t)(0xe0 | (vlan >> 8)); // priority bits set; they do not matter
            f[15] = (uint8_t)vlan;
        } else {
            f[12] = 0x08;
            f[13] = 0x00;
        }
        return f;
    }
    NetClientState *peer() { return zuvo_get_queue(n->nic)->peer; }
    ssize_t deliver(const Bytes &f) { return zuvo_send_packet(peer(), f.data(), (int)f.size()); }

    void run_bh_once() { aio_poll(zuvo_get_aio_context(), false); }

    Recorder rec;
    VirtIONet *n = nullptr;
    GuestRing rx, tx, ctrl;
};

// ---- Realize, configuration and identity --------------------------------------------------

TEST_F(VirtioNetTest, DefaultsOnAPlainBackend)
{
    create_default();
    EXPECT_EQ(vdev->config_len, 8u);
    EXPECT_EQ(n->status, VIRTIO_NET_S_LINK_UP);
    EXPECT_EQ(n->host_hdr_len, 0u);
    EXPECT_EQ(n->guest_hdr_len, 10u);
    EXPECT_EQ(virtio_get_num_queues(vdev), 3);
    EXPECT_EQ(virtio_queue_get_num(vdev, 0), 256);
    EXPECT_EQ(virtio_queue_get_num(vdev, 1), 256);
    EXPECT_EQ(virtio_queue_get_num(vdev, 2), 64);
    // The guest reads mac and status through the modern device configuration.
    for (int i = 0; i < 6; i++) {
        EXPECT_EQ(mr(kDeviceCfg + i, 1), kMac[i]) << i;
    }
    EXPECT_EQ(mr(kDeviceCfg + 6, 2), VIRTIO_NET_S_LINK_UP);
    // The offer: exactly these device bits on a back end without headers.
    uint64_t net_bits =
        bit(VIRTIO_NET_F_MAC) | bit(VIRTIO_NET_F_GSO) | bit(VIRTIO_NET_F_CTRL_GUEST_OFFLOADS) |
        bit(VIRTIO_NET_F_MRG_RXBUF) | bit(VIRTIO_NET_F_STATUS) | bit(VIRTIO_NET_F_CTRL_VQ) |
        bit(VIRTIO_NET_F_CTRL_RX) | bit(VIRTIO_NET_F_CTRL_VLAN) | bit(VIRTIO_NET_F_CTRL_RX_EXTRA) |
        bit(VIRTIO_NET_F_GUEST_ANNOUNCE) | bit(VIRTIO_NET_F_CTRL_MAC_ADDR);
    uint64_t device_mask = 0xffffffull | (0x3ffull << 54);
    EXPECT_EQ(vdev->host_features_ex[0] & device_mask, net_bits);
    EXPECT_EQ(vdev->host_features_ex[1] & (0xfull << 1), 0u);
    EXPECT_TRUE(virtio_host_has_feature(vdev, VIRTIO_F_VERSION_1));
    // The PCI identity of the transitional function with 4 vectors.
    EXPECT_EQ(cfg_read(kDevfn, PCI_VENDOR_ID, 2), 0x1af4u);
    EXPECT_EQ(cfg_read(kDevfn, PCI_DEVICE_ID, 2), 0x1000u);
    EXPECT_EQ(cfg_read(kDevfn, PCI_REVISION_ID, 1), 0u);
    EXPECT_EQ(cfg_read(kDevfn, PCI_CLASS_DEVICE, 2), 0x0200u);
    EXPECT_EQ(cfg_read(kDevfn, PCI_SUBSYSTEM_VENDOR_ID, 2), 0x1af4u);
    EXPECT_EQ(cfg_read(kDevfn, PCI_SUBSYSTEM_ID, 2), 0x0001u);
    EXPECT_EQ(proxy->nvectors, 4u);
    // The client is named after the PCI device.
    EXPECT_STREQ(zuvo_get_queue(n->nic)->model, "virtio-net-pci");
}

TEST_F(VirtioNetTest, FunctionVariantsAndVectors)
{
    backends("mq4", 4);
    create_net(TYPE_VIRTIO_NET_PCI_NON_TRANSITIONAL, {{"netdev", "mq4"}});
    EXPECT_EQ(cfg_read(kDevfn, PCI_DEVICE_ID, 2), 0x1041u);
    EXPECT_EQ(cfg_read(kDevfn, PCI_REVISION_ID, 1), 1u);
    EXPECT_EQ(proxy->nvectors, 10u);
    EXPECT_EQ(n->max_queue_pairs, 4);
    remove(pdev);
    pdev = nullptr;
    create_net(TYPE_VIRTIO_NET_PCI, {{"vectors", "0"}, {"bootindex", "3"}});
    EXPECT_EQ(proxy->nvectors, 0u);
    EXPECT_EQ(object_property_get_int(OBJECT(vdev), "bootindex", &error_abort), 3);
}

TEST_F(VirtioNetTest, RealizeRefusals)
{
    struct Case {
        const char *prop, *value, *message;
    } cases[] = {
        {"rx_queue_size", "128",
         "Invalid rx_queue_size (= 128), must be a power of 2 between 256 and 1024."},
        {"rx_queue_size", "2048",
         "Invalid rx_queue_size (= 2048), must be a power of 2 between 256 and 1024."},
        {"rx_queue_size", "384",
         "Invalid rx_queue_size (= 384), must be a power of 2 between 256 and 1024."},
        {"tx_queue_size", "512",
         "Invalid tx_queue_size (= 512), must be a power of 2 between 256 and 256"},
        {"duplex", "quarter", "'duplex' must be 'half' or 'full'"},
        {"speed", "-2", "'speed' must be between 0 and INT_MAX"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(realize_error({{c.prop, c.value}}), c.message) << c.prop << "=" << c.value;
    }
    // 512 data-path peers would need 1025 queues; 511 fit.
    backends("many", 512);
    EXPECT_EQ(realize_error({{"netdev", "many"}}),
              "Invalid number of queue pairs (= 512), must be a positive integer less than 511.");
    while (NetClientState *nc = ZTAILQ_LAST(&net_clients)) {
        zuvo_del_net_client(nc);
    }
    backends("many", 511);
    create_net(TYPE_VIRTIO_NET_PCI, {{"netdev", "many"}, {"mq", "on"}});
    EXPECT_EQ(n->max_queue_pairs, 511);
    map_bars();
    modern(bit(VIRTIO_NET_F_MQ));
    EXPECT_EQ(virtio_get_num_queues(vdev), 1023);
}

TEST_F(VirtioNetTest, AnUnknownTransmitModeFallsBackToTheBottomHalf)
{
    create_default({{"tx", "fast"}});
    EXPECT_NE(n->vqs[0].tx_bh, nullptr);
    EXPECT_EQ(n->vqs[0].tx_timer, nullptr);
    modern(0);
    put_tx(0, frame_of(60), 12);
    kick_modern(1);
    run_bh_once();
    EXPECT_EQ(rec.frames.size(), 1u);
}

TEST_F(VirtioNetTest, SpeedAndDuplexConfiguration)
{
    create_default({{"duplex", "full"}, {"speed", "1000"}});
    EXPECT_EQ(vdev->config_len, 17u);
    EXPECT_EQ(mr(kDeviceCfg + 12, 4), 1000u);
    EXPECT_EQ(mr(kDeviceCfg + 16, 1), 1u);
    EXPECT_TRUE(virtio_host_has_feature(vdev, VIRTIO_NET_F_SPEED_DUPLEX));
}

TEST_F(VirtioNetTest, OnlyALegacyDriverWithoutTheCommandWritesTheMac)
{
    create_default();
    const uint8_t other[6] = {0x52, 0x54, 0, 0xaa, 0xbb, 0xcc};
    // A legacy driver without CTRL_MAC_ADDR: the write takes effect.
    legacy((uint32_t)bit(VIRTIO_NET_F_MAC));
    uint16_t cfg = 20; // MSI-X is not enabled
    for (int i = 0; i < 6; i++) {
        iow(cfg + i, other[i], 1);
    }
    EXPECT_EQ(memcmp(n->mac, other, 6), 0);
    // With the command negotiated the same write is ignored.
    legacy((uint32_t)(bit(VIRTIO_NET_F_MAC) | bit(VIRTIO_NET_F_CTRL_MAC_ADDR)));
    EXPECT_EQ(memcmp(n->mac, kMac, 6), 0); // reset restored the configured address
    for (int i = 0; i < 6; i++) {
        iow(cfg + i, other[i], 1);
    }
    EXPECT_EQ(memcmp(n->mac, kMac, 6), 0);
}

// ---- Negotiation ---------------------------------------------------------------------

TEST_F(VirtioNetTest, HeaderLengthsFollowTheAcceptedFeatures)
{
    create_default();
    struct Row {
        bool modern;
        uint64_t features;
        size_t hdr;
        uint32_t mergeable;
    } rows[] = {
        {true, bit(VIRTIO_NET_F_MRG_RXBUF), 12, 1},
        {true, 0, 12, 0},
        {false, bit(VIRTIO_NET_F_MRG_RXBUF), 12, 1},
        {false, 0, 10, 0},
    };
    for (const Row &r : rows) {
        if (r.modern) {
            modern(r.features);
        } else {
            legacy((uint32_t)r.features);
        }
        EXPECT_EQ(n->guest_hdr_len, r.hdr) << r.modern << " " << r.features;
        EXPECT_EQ(n->mergeable_rx_bufs, r.mergeable);
        EXPECT_EQ(n->host_hdr_len, 0u);
    }
}

TEST_F(VirtioNetTest, MultiQueueGrowsAndShrinksTheQueueSet)
{
    backends("mq4", 4);
    create_net(TYPE_VIRTIO_NET_PCI, {{"netdev", "mq4"}, {"mq", "on"}});
    map_bars();
    modern(bit(VIRTIO_NET_F_MQ) | bit(VIRTIO_NET_F_CTRL_VQ));
    EXPECT_EQ(virtio_get_num_queues(vdev), 9);
    EXPECT_EQ(virtio_queue_get_num(vdev, 8), 64);
    EXPECT_EQ(virtio_queue_get_num(vdev, 7), 256);
    EXPECT_EQ(mr(kDeviceCfg + 8, 2), 4u); // max_virtqueue_pairs
    // Control queue at 8: set 4 pairs, then the refusals.
    ctrl = modern_start(kCtrlRing, 0, 0, VIRTIO_NO_VECTOR, 8, false);
    auto cmd8 = [&](const Bytes &p) {
        hwaddr out = kBufs + 0x800000, in = out + 0x1000;
        Bytes b = {VIRTIO_NET_CTRL_MQ, VIRTIO_NET_CTRL_MQ_VQ_PAIRS_SET};
        b.insert(b.end(), p.begin(), p.end());
        GuestRing::w(out, b.data(), b.size());
        uint16_t head = (uint16_t)(ctrl.avail_idx * 2 % ctrl.num);
        ctrl.set_desc(head, out, (uint32_t)b.size(), VRING_DESC_F_NEXT, (uint16_t)(head + 1));
        ctrl.set_desc(head + 1, in, 1, VRING_DESC_F_WRITE);
        ctrl.publish(head);
        kick_modern(8);
        return (uint8_t)mr(in, 1);
    };
    EXPECT_EQ(cmd8(le16(4)), VIRTIO_NET_OK);
    EXPECT_EQ(n->curr_queue_pairs, 4);
    EXPECT_EQ(cmd8(le16(0)), VIRTIO_NET_ERR);
    EXPECT_EQ(cmd8(le16(5)), VIRTIO_NET_ERR);
    EXPECT_EQ(cmd8({1}), VIRTIO_NET_ERR); // short payload
    EXPECT_EQ(n->curr_queue_pairs, 4);
    // A driver without MQ: back to one pair and the control queue at 2.
    modern(bit(VIRTIO_NET_F_CTRL_VQ));
    EXPECT_EQ(virtio_get_num_queues(vdev), 3);
    EXPECT_EQ(virtio_queue_get_num(vdev, 2), 64);
    EXPECT_EQ(n->curr_queue_pairs, 1);
    EXPECT_EQ(ctrl_cmd(VIRTIO_NET_CTRL_MQ, VIRTIO_NET_CTRL_MQ_VQ_PAIRS_SET, le16(1)),
              VIRTIO_NET_ERR);
}

TEST_F(VirtioNetTest, VlanFilterFollowsTheControlVlanFeature)
{
    create_default();
    modern(bit(VIRTIO_NET_F_CTRL_VQ) | bit(VIRTIO_NET_F_CTRL_RX) | bit(VIRTIO_NET_F_CTRL_VLAN));
    for (int w = 0; w < MAX_VLAN / 32; w++) {
        ASSERT_EQ(n->vlans[w], 0u) << w;
    }
    add_rx_buffers(8, 2048);
    ASSERT_EQ(ctrl_cmd(VIRTIO_NET_CTRL_RX, VIRTIO_NET_CTRL_RX_PROMISC, {0}), VIRTIO_NET_OK);
    // Tagged frames are dropped until their id is added; priority bits do not matter.
    EXPECT_EQ(deliver(eth(kMac, 64, 5)), 64);
    EXPECT_EQ(rx.used_idx(), 0);
    EXPECT_EQ(ctrl_cmd(VIRTIO_NET_CTRL_VLAN, VIRTIO_NET_CTRL_VLAN_ADD, le16(5)), VIRTIO_NET_OK);
    EXPECT_EQ(deliver(eth(kMac, 64, 5)), 64);
    EXPECT_EQ(rx.used_idx(), 1);
    EXPECT_EQ(ctrl_cmd(VIRTIO_NET_CTRL_VLAN, VIRTIO_NET_CTRL_VLAN_ADD, le16(4095)), VIRTIO_NET_OK);
    EXPECT_EQ(ctrl_cmd(VIRTIO_NET_CTRL_VLAN, VIRTIO_NET_CTRL_VLAN_ADD, le16(4096)), VIRTIO_NET_ERR);
    EXPECT_EQ(ctrl_cmd(VIRTIO_NET_CTRL_VLAN, VIRTIO_NET_CTRL_VLAN_DEL, le16(5)), VIRTIO_NET_OK);
    EXPECT_EQ(deliver(eth(kMac, 64, 5)), 64);
    EXPECT_EQ(rx.used_idx(), 1);
    // Dropping the feature lets every VLAN pass again.
    modern(bit(VIRTIO_NET_F_CTRL_VQ));
    for (int w = 0; w < MAX_VLAN / 32; w++) {
        ASSERT_EQ(n->vlans[w], 0xffffffffu) << w;
    }
}

// ---- Transmit ---------------------------------------------------------------------------

TEST_F(VirtioNetTest, BottomHalfFlushesInBursts)
{
    create_default();
    modern(0);
    // The guest keeps refilling: 256 at first, then one more per frame sent
    // while the first burst runs, 300 in all.
    for (unsigned i = 0; i < 256; i++) {
        put_tx(i, frame_of(60, (uint8_t)i), 12);
    }
    unsigned added = 256;
    rec.on_receive = [&](NetClientState *) {
        if (added < 300 && rec.frames.size() >= 2) {
            // The element before this one has been completed; reuse its slot.
            unsigned slot = (unsigned)(rec.frames.size() - 2);
            put_tx(slot, frame_of(60, (uint8_t)added), 12);
            added++;
        }
    };
    kick_modern(1);
    EXPECT_EQ(rec.frames.size(), 0u); // the kick only schedules
    EXPECT_EQ(n->vqs[0].tx_waiting, 1u);
    run_bh_once();
    EXPECT_EQ(rec.frames.size(), 256u);
    EXPECT_EQ(n->vqs[0].tx_waiting, 1u); // rescheduled
    EXPECT_EQ(tx.used_flags() & VRING_USED_F_NO_NOTIFY, VRING_USED_F_NO_NOTIFY);
    run_bh_once();
    EXPECT_EQ(rec.frames.size(), 300u);
    EXPECT_EQ(n->vqs[0].tx_waiting, 0u);
    EXPECT_EQ(tx.used_flags() & VRING_USED_F_NO_NOTIFY, 0); // idle, listening again
    EXPECT_EQ(tx.used_idx(), 300);
    // The guest header was cut: the peer sees exactly the frames.
    EXPECT_EQ(rec.frames[0], frame_of(60, 0));
    EXPECT_EQ(rec.frames[299], frame_of(60, (uint8_t)299));
    EXPECT_EQ(tx.used_elem(0).second, 0u);
}

TEST_F(VirtioNetTest, KicksThroughTheEventNotifier)
{
    create_default({{"ioeventfd", "on"}});
    modern(0);
    add_rx_buffers(1, 2048);
    put_tx(0, frame_of(60, 4), 12);
    kick_modern(1);
    run_main_loop();
    ASSERT_EQ(rec.frames.size(), 1u);
    EXPECT_EQ(rec.frames[0], frame_of(60, 4));
    EXPECT_EQ(tx.used_idx(), 1);
    // A frame queued for lack of buffers goes in after the receive kick.
    Bytes f = eth(kMac, 80);
    add_rx_buffers(0, 0);
    EXPECT_EQ(deliver(f), 80);
    EXPECT_EQ(rx.used_idx(), 1);
}

TEST_F(VirtioNetTest, TimerModeWaitsThenASecondKickFlushes)
{
    create_default({{"tx", "timer"}});
    modern(0);
    put_tx(0, frame_of(60), 12);
    kick_modern(1);
    EXPECT_EQ(rec.frames.size(), 0u);
    EXPECT_EQ(timer_expire_time_ns(n->vqs[0].tx_timer),
              zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL) + 150000);
    // A second kick while the timer is armed sends at once.
    put_tx(1, frame_of(60, 9), 12);
    kick_modern(1);
    EXPECT_EQ(rec.frames.size(), 2u);
    EXPECT_FALSE(timer_pending(n->vqs[0].tx_timer));
    // And the timer alone flushes after its delay.
    put_tx(2, frame_of(60, 10), 12);
    kick_modern(1);
    ztest_clock_counter += 149000;
    zuvo_clock_run_timers(ZUVO_CLOCK_VIRTUAL);
    EXPECT_EQ(rec.frames.size(), 2u);
    ztest_clock_counter += 1000;
    zuvo_clock_run_timers(ZUVO_CLOCK_VIRTUAL);
    EXPECT_EQ(rec.frames.size(), 3u);
}

TEST_F(VirtioNetTest, APendingElementBlocksUntilCompletion)
{
    create_default();
    modern(0);
    rec.script = {0}; // the peer queues the first frame
    put_tx(0, frame_of(60, 1), 12);
    put_tx(1, frame_of(60, 2), 12);
    kick_modern(1);
    run_bh_once();
    EXPECT_NE(n->vqs[0].async_tx.elem, nullptr);
    EXPECT_EQ(tx.used_idx(), 0);
    EXPECT_EQ(rec.frames.size(), 0u);
    // Kicks do not send while the element is pending.
    put_tx(2, frame_of(60, 3), 12);
    kick_modern(1);
    run_bh_once();
    EXPECT_EQ(rec.frames.size(), 0u);
    // The peer takes it: completion, then the rest in order.
    zuvo_flush_queued_packets(peer());
    run_bh_once();
    EXPECT_EQ(n->vqs[0].async_tx.elem, nullptr);
    ASSERT_EQ(rec.frames.size(), 3u);
    EXPECT_EQ(rec.frames[0], frame_of(60, 1));
    EXPECT_EQ(rec.frames[2], frame_of(60, 3));
    EXPECT_EQ(tx.used_idx(), 3);
}

// The transmit queue with event-index suppression and a guest that posts
// its next frame while the device is between taking a buffer (and
// publishing how far it has read) and looking for the next one: in both
// flush paths (the bottom half, and a completion after the peer held a
// frame) every frame goes, and whenever the device goes idle the index it
// published is where it stopped, so that the guest's next frame kicks.
TEST_F(VirtioNetTest, EventIndexSuppressionLosesNoKick)
{
    for (bool peer_holds_first : {false, true}) {
        SCOPED_TRACE(peer_holds_first ? "completion path" : "bottom-half path");
        create_default();
        modern(bit(VIRTIO_RING_F_EVENT_IDX));
        ASSERT_TRUE(virtio_vdev_has_feature(vdev, VIRTIO_RING_F_EVENT_IDX));
        constexpr unsigned kFrames = 40;
        unsigned posted = 0, kicks = 0;
        bool kick_due = false;
        // The guest driver: publish, full barrier, then kick only when the
        // device asked to hear of this index (the driver's own rule).
        auto post = [&] {
            uint16_t old = tx.avail_idx;
            put_tx(posted, frame_of(60, (uint8_t)posted), 12);
            posted++;
            std::atomic_thread_fence(std::memory_order_seq_cst);
            uint16_t event = tx.avail_event(), now = tx.avail_idx;
            if ((uint16_t)(now - event - 1) < (uint16_t)(now - old)) {
                kick_due = true;
            }
        };
        rec.script.clear();
        if (peer_holds_first) {
            rec.script = {0};
        }
        rec.on_receive = [&](NetClientState *) {
            if (posted < kFrames) {
                post();
            }
        };
        post();
        post();
        ASSERT_TRUE(kick_due) << "the first frames after reset kick";
        // The kicks reach the device between its runs, as a vCPU's would.
        for (int round = 0; round < 1000; round++) {
            if (kick_due) {
                kick_due = false;
                kicks++;
                kick_modern(1);
            }
            run_bh_once();
            if (n->vqs[0].async_tx.elem) {
                zuvo_flush_queued_packets(peer());
            }
            if (!kick_due && !n->vqs[0].tx_waiting && !n->vqs[0].async_tx.elem &&
                posted == kFrames && rec.frames.size() == kFrames) {
                break;
            }
        }
        ASSERT_EQ(rec.frames.size(), (size_t)kFrames) << kicks << " kicks";
        for (unsigned i = 0; i < kFrames; i++) {
            EXPECT_EQ(rec.frames[i], frame_of(60, (uint8_t)i)) << i;
        }
        EXPECT_EQ(tx.used_idx(), kFrames);
        EXPECT_FALSE(n->vqs[0].tx_waiting);
        // Idle: the published index is where the device stopped reading.
        EXPECT_EQ(tx.avail_event(), kFrames);
        rec.on_receive = nullptr;
        post();
        EXPECT_TRUE(kick_due) << "the frame after an idle device kicks";
        kick_modern(1);
        run_bh_once();
        EXPECT_EQ(rec.frames.size(), (size_t)kFrames + 1);
        remove(pdev);
        pdev = nullptr;
        while (NetClientState *nc = ZTAILQ_LAST(&net_clients)) {
            zuvo_del_net_client(nc);
        }
        rec = Recorder();
        rx = tx = ctrl = {};
        address_space_set(&address_space_memory, kRxRing, 0, kRamSize - kRxRing,
                          MEMTXATTRS_UNSPECIFIED);
    }
}

TEST_F(VirtioNetTest, LinkDownReturnsTransmitBuffersUnsent)
{
    create_default({{"tx", "timer"}});
    modern(0);
    put_tx(0, frame_of(60), 12);
    put_tx(1, frame_of(60), 12);
    kick_modern(1);
    ASSERT_TRUE(timer_pending(n->vqs[0].tx_timer));
    NetClientState *nc = zuvo_get_queue(n->nic);
    nc->link_down = 1;
    nc->info->link_status_changed(nc);
    EXPECT_EQ(n->status & VIRTIO_NET_S_LINK_UP, 0);
    EXPECT_FALSE(timer_pending(n->vqs[0].tx_timer));
    EXPECT_EQ(n->vqs[0].tx_waiting, 0u);
    EXPECT_EQ(tx.used_idx(), 2);
    EXPECT_EQ(rec.frames.size(), 0u);
    // While down, a kick returns buffers at once.
    put_tx(2, frame_of(60), 12);
    kick_modern(1);
    EXPECT_EQ(tx.used_idx(), 3);
    EXPECT_EQ(mr(kDeviceCfg + 6, 2), 0u);
    nc->link_down = 0;
    nc->info->link_status_changed(nc);
    EXPECT_EQ(mr(kDeviceCfg + 6, 2), VIRTIO_NET_S_LINK_UP);
}

TEST_F(VirtioNetTest, MalformedTransmitElementsBreakTheDevice)
{
    struct Case {
        const char *what;
        uint32_t len;
        uint16_t flags;
    } cases[] = {
        {"no readable buffer", 64, VRING_DESC_F_WRITE},
        {"shorter than the 12-byte header", 10, 0},
    };
    create_default();
    for (const Case &c : cases) {
        modern(0);
        tx.set_desc(0, kBufs, c.len, c.flags);
        tx.publish(0);
        kick_modern(1);
        run_bh_once();
        EXPECT_TRUE(vdev->broken) << c.what;
        EXPECT_TRUE(vdev->status & VIRTIO_CONFIG_S_NEEDS_RESET) << c.what;
        EXPECT_EQ(rec.frames.size(), 0u) << c.what;
        EXPECT_EQ(tx.used_idx(), 0) << c.what;
    }
}

// ---- Receive ----------------------------------------------------------------------------

TEST_F(VirtioNetTest, ReceiveFilterTable)
{
    create_default();
    modern(bit(VIRTIO_NET_F_CTRL_VQ) | bit(VIRTIO_NET_F_CTRL_RX));
    add_rx_buffers(64, 2048);
    const uint8_t bc[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    const uint8_t other[6] = {0x52, 0x54, 0, 0, 0, 1};
    const uint8_t mc[6] = {0x01, 0, 0x5e, 0, 0, 1};
    Bytes runt = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    struct Row {
        const char *what;
        uint8_t mode_cmd; // 0xff: keep the modes
        uint8_t mode_value;
        Bytes frame;
        bool accepted;
    } rows[] = {
        {"promiscuous accepts a runt", 0xff, 0, runt, true},
        {"promiscuous accepts any unicast", 0xff, 0, eth(other), true},
        {"own address", VIRTIO_NET_CTRL_RX_PROMISC, 0, eth(kMac), true},
        {"other unicast", 0xff, 0, eth(other), false},
        {"runt without promiscuous", 0xff, 0, runt, false},
        {"broadcast", 0xff, 0, eth(bc), true},
        {"multicast not in the table", 0xff, 0, eth(mc), false},
        {"all-multicast", VIRTIO_NET_CTRL_RX_ALLMULTI, 1, eth(mc), true},
        {"no-multicast wins", VIRTIO_NET_CTRL_RX_NOMULTI, 1, eth(mc), false},
        {"all-unicast", VIRTIO_NET_CTRL_RX_ALLUNI, 1, eth(other), true},
        {"no-unicast wins", VIRTIO_NET_CTRL_RX_NOUNI, 1, eth(kMac), false},
        {"no-broadcast", VIRTIO_NET_CTRL_RX_NOBCAST, 1, eth(bc), false},
    };
    uint16_t used = 0;
    for (const Row &r : rows) {
        if (r.mode_cmd != 0xff) {
            ASSERT_EQ(ctrl_cmd(VIRTIO_NET_CTRL_RX, r.mode_cmd, {r.mode_value}), VIRTIO_NET_OK);
        }
        EXPECT_EQ(deliver(r.frame), (ssize_t)r.frame.size()) << r.what;
        used += r.accepted;
        EXPECT_EQ(rx.used_idx(), used) << r.what;
    }
    // The table: a unicast entry and a multicast entry pass.
    ASSERT_EQ(ctrl_cmd(VIRTIO_NET_CTRL_RX, VIRTIO_NET_CTRL_RX_NOUNI, {0}), VIRTIO_NET_OK);
    ASSERT_EQ(ctrl_cmd(VIRTIO_NET_CTRL_RX, VIRTIO_NET_CTRL_RX_NOMULTI, {0}), VIRTIO_NET_OK);
    ASSERT_EQ(ctrl_cmd(VIRTIO_NET_CTRL_RX, VIRTIO_NET_CTRL_RX_ALLUNI, {0}), VIRTIO_NET_OK);
    ASSERT_EQ(ctrl_cmd(VIRTIO_NET_CTRL_RX, VIRTIO_NET_CTRL_RX_ALLMULTI, {0}), VIRTIO_NET_OK);
    ASSERT_EQ(ctrl_cmd(VIRTIO_NET_CTRL_MAC, VIRTIO_NET_CTRL_MAC_TABLE_SET, mac_table(2, 2)),
              VIRTIO_NET_OK);
    const uint8_t uni1[6] = {0x02, 0, 0, 0, 0, 1};
    const uint8_t multi1[6] = {0x01, 0, 0x5e, 0, 0, 1};
    const uint8_t multi7[6] = {0x01, 0, 0x5e, 0, 0, 7};
    deliver(eth(uni1));
    deliver(eth(multi1));
    deliver(eth(multi7));
    EXPECT_EQ(rx.used_idx(), used + 2);
}

TEST_F(VirtioNetTest, MergeableBuffersCarryTheBufferCount)
{
    create_default();
    modern(bit(VIRTIO_NET_F_MRG_RXBUF));
    add_rx_buffers(4, 1024);
    Bytes f = eth(kMac, 1500);
    EXPECT_EQ(deliver(f), 1500);
    ASSERT_EQ(rx.used_idx(), 2);
    EXPECT_EQ(rx.used_elem(0), std::make_pair(0u, 1024u));
    EXPECT_EQ(rx.used_elem(1), std::make_pair(1u, 1500u + 12 - 1024));
    EXPECT_EQ(GuestRing::r16(kBufs + 10), 2); // num_buffers
    EXPECT_EQ(mr(kBufs, 8), 0u);              // header all zero otherwise
    Bytes got(1500);
    address_space_read(&address_space_memory, kBufs + 12, MEMTXATTRS_UNSPECIFIED, got.data(),
                       1024 - 12);
    address_space_read(&address_space_memory, kBufs + 0x1000, MEMTXATTRS_UNSPECIFIED,
                       got.data() + 1012, 1500 - 1012);
    EXPECT_EQ(got, f);
}

TEST_F(VirtioNetTest, ATooSmallBufferDropsTheFrameAndStaysAvailable)
{
    create_default();
    modern(0);
    add_rx_buffers(1, 1526);
    EXPECT_EQ(deliver(eth(kMac, 2000)), 2000); // consumed: dropped
    EXPECT_EQ(rx.used_idx(), 0);
    EXPECT_EQ(deliver(eth(kMac, 1000)), 1000);
    ASSERT_EQ(rx.used_idx(), 1);
    EXPECT_EQ(rx.used_elem(0), std::make_pair(0u, 1000u + 12));
}

TEST_F(VirtioNetTest, AnEmptyQueueKeepsTheFrameUntilTheKick)
{
    create_default();
    modern(0);
    Bytes f = eth(kMac, 100);
    EXPECT_EQ(deliver(f), 0); // queued in the network core
    EXPECT_EQ(rx.used_idx(), 0);
    add_rx_buffers(1, 2048);
    kick_modern(0);
    ASSERT_EQ(rx.used_idx(), 1);
    Bytes got(100);
    address_space_read(&address_space_memory, kBufs + 12, MEMTXATTRS_UNSPECIFIED, got.data(), 100);
    EXPECT_EQ(got, f);
    // An empty frame never reaches the device: nothing is used or queued.
    EXPECT_EQ(zuvo_send_packet(peer(), f.data(), 0), 0);
    add_rx_buffers(1, 2048, 1);
    kick_modern(0);
    EXPECT_EQ(rx.used_idx(), 1);
    EXPECT_EQ(deliver(f), 100);
    EXPECT_EQ(rx.used_idx(), 2);
}

TEST_F(VirtioNetTest, MalformedReceiveBuffersBreakTheDevice)
{
    create_default();
    // A buffer the device cannot write.
    modern(0);
    rx.set_desc(0, kBufs, 2048, 0);
    rx.publish(0);
    deliver(eth(kMac));
    EXPECT_TRUE(vdev->broken);
    EXPECT_EQ(rx.used_idx(), 0);
    // A mergeable chain that runs dry inside the frame.
    modern(bit(VIRTIO_NET_F_MRG_RXBUF));
    EXPECT_FALSE(vdev->broken);
    rx.set_desc(0, kBufs, 512, VRING_DESC_F_WRITE);
    rx.publish(0);
    // The room check wants 1512 bytes, so it refuses before popping.
    EXPECT_EQ(deliver(eth(kMac, 1500)), 0);
    EXPECT_FALSE(vdev->broken);
    EXPECT_EQ(rx.used_idx(), 0);
}

// ---- Control queue ------------------------------------------------------------------------

TEST_F(VirtioNetTest, ControlQueueEdgeCases)
{
    create_default();
    modern(bit(VIRTIO_NET_F_CTRL_VQ) | bit(VIRTIO_NET_F_CTRL_RX) | bit(VIRTIO_NET_F_CTRL_VLAN) |
           bit(VIRTIO_NET_F_GUEST_ANNOUNCE) | bit(VIRTIO_NET_F_CTRL_MAC_ADDR) |
           bit(VIRTIO_NET_F_CTRL_GUEST_OFFLOADS));
    // 70 unicast entries overflow; the 2 multicast ones start the table.
    EXPECT_EQ(ctrl_cmd(VIRTIO_NET_CTRL_MAC, VIRTIO_NET_CTRL_MAC_TABLE_SET, mac_table(70, 2)),
              VIRTIO_NET_OK);
    EXPECT_TRUE(n->mac_table.uni_overflow);
    EXPECT_FALSE(n->mac_table.multi_overflow);
    EXPECT_EQ(n->mac_table.in_use, 2u);
    EXPECT_EQ(n->mac_table.first_multi, 0u);
    // 60 + 10: the multicast part overflows.
    EXPECT_EQ(ctrl_cmd(VIRTIO_NET_CTRL_MAC, VIRTIO_NET_CTRL_MAC_TABLE_SET, mac_table(60, 10)),
              VIRTIO_NET_OK);
    EXPECT_FALSE(n->mac_table.uni_overflow);
    EXPECT_TRUE(n->mac_table.multi_overflow);
    EXPECT_EQ(n->mac_table.in_use, 60u);
    EXPECT_EQ(n->mac_table.first_multi, 60u);
    // A multicast part one byte long is refused and the old table kept.
    EXPECT_EQ(ctrl_cmd(VIRTIO_NET_CTRL_MAC, VIRTIO_NET_CTRL_MAC_TABLE_SET, mac_table(1, 1, 1)),
              VIRTIO_NET_ERR);
    EXPECT_EQ(n->mac_table.in_use, 60u);
    // Counts beyond the payload and a short count.
    EXPECT_EQ(ctrl_cmd(VIRTIO_NET_CTRL_MAC, VIRTIO_NET_CTRL_MAC_TABLE_SET, le32(0xffffffff)),
              VIRTIO_NET_ERR);
    EXPECT_EQ(ctrl_cmd(VIRTIO_NET_CTRL_MAC, VIRTIO_NET_CTRL_MAC_TABLE_SET, {1, 0}), VIRTIO_NET_ERR);
    // The address set takes exactly 6 bytes.
    EXPECT_EQ(ctrl_cmd(VIRTIO_NET_CTRL_MAC, VIRTIO_NET_CTRL_MAC_ADDR_SET, {2, 0, 0, 0, 0}),
              VIRTIO_NET_ERR);
    EXPECT_EQ(ctrl_cmd(VIRTIO_NET_CTRL_MAC, VIRTIO_NET_CTRL_MAC_ADDR_SET, {2, 0, 0, 0, 0, 9, 9}),
              VIRTIO_NET_ERR);
    EXPECT_EQ(ctrl_cmd(VIRTIO_NET_CTRL_MAC, VIRTIO_NET_CTRL_MAC_ADDR_SET, {2, 0, 0, 0, 0, 9}),
              VIRTIO_NET_OK);
    EXPECT_EQ(n->mac[5], 9);
    // Announce acknowledge only while the bit is set.
    EXPECT_EQ(ctrl_cmd(VIRTIO_NET_CTRL_ANNOUNCE, VIRTIO_NET_CTRL_ANNOUNCE_ACK, {}), VIRTIO_NET_ERR);
    n->status |= VIRTIO_NET_S_ANNOUNCE;
    EXPECT_EQ(ctrl_cmd(VIRTIO_NET_CTRL_ANNOUNCE, VIRTIO_NET_CTRL_ANNOUNCE_ACK, {}), VIRTIO_NET_OK);
    EXPECT_EQ(n->status & VIRTIO_NET_S_ANNOUNCE, 0);
    // No pairs without MQ; RSS and hash configuration are not negotiated.
    EXPECT_EQ(ctrl_cmd(VIRTIO_NET_CTRL_MQ, VIRTIO_NET_CTRL_MQ_VQ_PAIRS_SET, le16(1)),
              VIRTIO_NET_ERR);
    EXPECT_EQ(ctrl_cmd(VIRTIO_NET_CTRL_MQ, VIRTIO_NET_CTRL_MQ_RSS_CONFIG, Bytes(64, 0)),
              VIRTIO_NET_ERR);
    EXPECT_EQ(ctrl_cmd(VIRTIO_NET_CTRL_MQ, VIRTIO_NET_CTRL_MQ_HASH_CONFIG, Bytes(64, 0)),
              VIRTIO_NET_ERR);
    // Guest offloads need a peer that takes headers.
    EXPECT_EQ(
        ctrl_cmd(VIRTIO_NET_CTRL_GUEST_OFFLOADS, VIRTIO_NET_CTRL_GUEST_OFFLOADS_SET, Bytes(8, 0)),
        VIRTIO_NET_ERR);
    // Unknown classes and commands, short receive-mode payloads.
    EXPECT_EQ(ctrl_cmd(9, 0, {}), VIRTIO_NET_ERR);
    EXPECT_EQ(ctrl_cmd(VIRTIO_NET_CTRL_RX, 6, {1}), VIRTIO_NET_ERR);
    EXPECT_EQ(ctrl_cmd(VIRTIO_NET_CTRL_RX, VIRTIO_NET_CTRL_RX_PROMISC, {}), VIRTIO_NET_ERR);
    EXPECT_EQ(ctrl_cmd(VIRTIO_NET_CTRL_VLAN, 2, le16(1)), VIRTIO_NET_ERR);
    EXPECT_FALSE(vdev->broken);
}

TEST_F(VirtioNetTest, ControlElementWithoutHeadersBreaksTheDevice)
{
    create_default();
    modern(bit(VIRTIO_NET_F_CTRL_VQ));
    hwaddr out = kBufs + 0x800000;
    uint8_t one = 0;
    GuestRing::w(out, &one, 1);
    ctrl.set_desc(0, out, 1, 0); // one readable byte and no status byte
    ctrl.publish(0);
    kick_modern(2);
    EXPECT_TRUE(vdev->broken);
    EXPECT_EQ(ctrl.used_idx(), 0);
}

TEST_F(VirtioNetTest, FilterReportAndChangeEvent)
{
    create_default();
    modern(bit(VIRTIO_NET_F_CTRL_VQ) | bit(VIRTIO_NET_F_CTRL_RX) | bit(VIRTIO_NET_F_CTRL_VLAN));
    // Two changes, one event.
    ASSERT_EQ(ctrl_cmd(VIRTIO_NET_CTRL_RX, VIRTIO_NET_CTRL_RX_PROMISC, {0}), VIRTIO_NET_OK);
    ASSERT_EQ(ctrl_cmd(VIRTIO_NET_CTRL_RX, VIRTIO_NET_CTRL_RX_ALLMULTI, {1}), VIRTIO_NET_OK);
    EXPECT_EQ(std::count(events_seen.begin(), events_seen.end(), "NIC_RX_FILTER_CHANGED"), 1);
    ASSERT_EQ(ctrl_cmd(VIRTIO_NET_CTRL_MAC, VIRTIO_NET_CTRL_MAC_TABLE_SET, mac_table(2, 2)),
              VIRTIO_NET_OK);
    ASSERT_EQ(ctrl_cmd(VIRTIO_NET_CTRL_VLAN, VIRTIO_NET_CTRL_VLAN_ADD, le16(7)), VIRTIO_NET_OK);
    ASSERT_EQ(ctrl_cmd(VIRTIO_NET_CTRL_VLAN, VIRTIO_NET_CTRL_VLAN_ADD, le16(300)), VIRTIO_NET_OK);
    NetClientState *nc = zuvo_get_queue(n->nic);
    RxFilterInfo *info = nc->info->query_rx_filter(nc);
    EXPECT_FALSE(info->promiscuous);
    EXPECT_EQ(info->multicast, RX_STATE_ALL);
    EXPECT_EQ(info->unicast, RX_STATE_NORMAL);
    EXPECT_EQ(info->vlan, RX_STATE_NORMAL);
    EXPECT_TRUE(info->broadcast_allowed);
    EXPECT_STREQ(info->main_mac, "52:54:00:12:34:56");
    // Lists read last entry first.
    ASSERT_TRUE(info->unicast_table && info->unicast_table->next);
    EXPECT_STREQ(info->unicast_table->value, "02:00:00:00:00:01");
    EXPECT_STREQ(info->unicast_table->next->value, "02:00:00:00:00:00");
    ASSERT_TRUE(info->multicast_table);
    EXPECT_STREQ(info->multicast_table->value, "01:00:5e:00:00:01");
    ASSERT_TRUE(info->vlan_table && info->vlan_table->next);
    EXPECT_EQ(info->vlan_table->value, 300);
    EXPECT_EQ(info->vlan_table->next->value, 7);
    EXPECT_EQ(info->vlan_table->next->next, nullptr);
    zapi_free_RxFilterInfo(info);
    // The query re-arms the event.
    ASSERT_EQ(ctrl_cmd(VIRTIO_NET_CTRL_RX, VIRTIO_NET_CTRL_RX_NOBCAST, {1}), VIRTIO_NET_OK);
    EXPECT_EQ(std::count(events_seen.begin(), events_seen.end(), "NIC_RX_FILTER_CHANGED"), 2);
}

TEST_F(VirtioNetTest, ResetRestoresTheReceiveModesAndTable)
{
    create_default();
    modern(bit(VIRTIO_NET_F_CTRL_VQ) | bit(VIRTIO_NET_F_CTRL_RX) | bit(VIRTIO_NET_F_CTRL_VLAN));
    ASSERT_EQ(ctrl_cmd(VIRTIO_NET_CTRL_RX, VIRTIO_NET_CTRL_RX_PROMISC, {0}), VIRTIO_NET_OK);
    ASSERT_EQ(ctrl_cmd(VIRTIO_NET_CTRL_RX, VIRTIO_NET_CTRL_RX_NOBCAST, {1}), VIRTIO_NET_OK);
    ASSERT_EQ(ctrl_cmd(VIRTIO_NET_CTRL_VLAN, VIRTIO_NET_CTRL_VLAN_ADD, le16(9)), VIRTIO_NET_OK);
    ASSERT_EQ(ctrl_cmd(VIRTIO_NET_CTRL_MAC, VIRTIO_NET_CTRL_MAC_TABLE_SET, mac_table(3, 0)),
              VIRTIO_NET_OK);
    mw(kCommon + VIRTIO_PCI_COMMON_STATUS, 0, 1);
    EXPECT_EQ(n->promisc, 1);
    EXPECT_EQ(n->nobcast, 0);
    EXPECT_EQ(n->mac_table.in_use, 0u);
    // The device's own reset keeps the VLAN filter; the core then clears
    // the guest features, and dropping CTRL_VLAN opens the filter to all.
    EXPECT_EQ(n->vlans[0], 0xffffffffu);
    EXPECT_EQ(n->guest_hdr_len, 10u);
    EXPECT_EQ(memcmp(n->mac, kMac, 6), 0);
    EXPECT_EQ(n->curr_queue_pairs, 1);
}

// ---- Saved state ----------------------------------------------------------------------------

// A back end with VirtIO headers and UFO, recording the offloads it is given.
NetOffloads vnet_offloads;
bool vnet_yes(NetClientState *)
{
    return true;
}
bool vnet_len_yes(NetClientState *, int)
{
    return true;
}
void vnet_set_offload(NetClientState *, const NetOffloads *o)
{
    vnet_offloads = *o;
}
NetClientInfo vnet_backend_info()
{
    NetClientInfo info = test_backend_info;
    info.has_ufo = vnet_yes;
    info.has_vnet_hdr = vnet_yes;
    info.has_vnet_hdr_len = vnet_len_yes;
    info.set_offload = vnet_set_offload;
    return info;
}

Bytes be16(uint16_t v)
{
    return {(uint8_t)(v >> 8), (uint8_t)v};
}
Bytes be32(uint32_t v)
{
    return {(uint8_t)(v >> 24), (uint8_t)(v >> 16), (uint8_t)(v >> 8), (uint8_t)v};
}
Bytes be64(uint64_t v)
{
    Bytes b = be32((uint32_t)(v >> 32)), lo = be32((uint32_t)v);
    b.insert(b.end(), lo.begin(), lo.end());
    return b;
}
Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}
// A subsection of "virtio-net-device" as the stream carries it.
Bytes subsection(const std::string &name, uint32_t version, const Bytes &fields)
{
    Bytes b = {VMS_SUBSECTION_MARKER, (uint8_t)name.size()};
    b.insert(b.end(), name.begin(), name.end());
    return cat({b, be32(version), fields});
}
// The RSS record's fields: enabled, redirect, populate_hash, runtime types,
// supported types (version 2), length, default queue, key, table.
Bytes rss_fields(uint32_t version, uint16_t len, uint16_t default_queue,
                 std::vector<uint16_t> table)
{
    Bytes b = {1, 0, 0}; // redirect follows the RSS feature, not negotiated here
    b = cat({b, be32(0x3f)});
    if (version >= 2) {
        b = cat({b, be32(0x1f)});
    }
    b = cat({b, be16(len), be16(default_queue), Bytes(VIRTIO_NET_RSS_MAX_KEY_SIZE, 0x5a)});
    for (uint16_t t : table) {
        b = cat({b, be16(t)});
    }
    return b;
}

class VirtioNetStateTest : public VirtioNetTest
{
  protected:
    // The adapter's section and the device's own description inside it.
    const VMStateDescription *section() { return DEVICE_GET_CLASS(n)->vmsd; }
    const VMStateDescription *own() { return VIRTIO_DEVICE_GET_CLASS(vdev)->vmsd; }
    Bytes save(const VMStateDescription *vmsd)
    {
        return zuvo_test_save_bytes([&](ZUVOFile *f) {
            EXPECT_EQ(vmstate_save_state(f, vmsd, n, nullptr, &error_abort), 0);
        });
    }
    Bytes save_whole() { return save(section()); }
    Bytes save_own() { return save(own()); }
    // Loads BYTES as the adapter's section: "" when it loaded, else what
    // was reported on the way.  A whole stream goes on with the next
    // section's marker; a cut one ends where it is cut.
    std::string load_whole(const Bytes &bytes, bool cut = false)
    {
        Bytes in = bytes;
        if (!cut) {
            in.push_back(0);
        }
        ZUVOFile *f = zuvo_test_input(in);
        Error *err = nullptr;
        testing::internal::CaptureStderr();
        int ret = vmstate_load_state(f, section(), n, 11, &err);
        std::string printed = testing::internal::GetCapturedStderr();
        zuvo_fclose(f);
        if (ret == 0) {
            EXPECT_EQ(err, nullptr);
            return "";
        }
        std::string msg = printed + (err ? error_get_pretty(err) : "");
        error_free(err);
        return msg.empty() ? "(failed without a message)" : msg;
    }
    // WHOLE with the device's own record OLD_OWN replaced by NEW_OWN.
    static Bytes splice(const Bytes &whole, const Bytes &old_own, const Bytes &new_own)
    {
        auto at = std::search(whole.begin(), whole.end(), old_own.begin(), old_own.end());
        EXPECT_NE(at, whole.end());
        Bytes out(whole.begin(), at);
        out.insert(out.end(), new_own.begin(), new_own.end());
        out.insert(out.end(), at + (ptrdiff_t)old_own.size(), whole.end());
        return out;
    }
    void vnet_backend(const char *name, int queues = 1)
    {
        static const NetClientInfo info = vnet_backend_info();
        for (int i = 0; i < queues; i++) {
            new_backend(&rec, name, nullptr, &info);
        }
    }
    // Four pairs (with headers unless asked otherwise), MQ negotiated, three in use.
    void four_pairs(uint64_t features = 0, bool headers = true)
    {
        if (headers) {
            vnet_backend("mq4", 4);
        } else {
            backends("mq4", 4);
        }
        create_net(TYPE_VIRTIO_NET_PCI, {{"netdev", "mq4"}, {"mq", "on"}});
        map_bars();
        modern(bit(VIRTIO_NET_F_MQ) | bit(VIRTIO_NET_F_CTRL_VQ) | features);
        n->curr_queue_pairs = 3;
        n->vqs[1].tx_waiting = 0;
        n->vqs[2].tx_waiting = 0;
    }
    // Breaks the device's state in every field the description carries.
    void scramble()
    {
        memset(n->mac, 0xee, 6);
        n->status = 0;
        n->promisc = n->allmulti = n->alluni = n->nomulti = n->nouni = n->nobcast = 7;
        n->mac_table.in_use = 9;
        n->mac_table.multi_overflow = n->mac_table.uni_overflow = 1;
        memset(n->mac_table.macs, 0x77, MAC_TABLE_ENTRIES * 6);
        memset(n->vlans, 0x11, MAX_VLAN >> 3);
        n->mergeable_rx_bufs = 9;
    }
};

TEST_F(VirtioNetStateTest, OnePairMatchesTheFieldTableWrittenByHand)
{
    create_default();
    modern(bit(VIRTIO_NET_F_CTRL_VQ) | bit(VIRTIO_NET_F_CTRL_RX) |
           bit(VIRTIO_NET_F_CTRL_GUEST_OFFLOADS));
    ASSERT_EQ(ctrl_cmd(VIRTIO_NET_CTRL_RX, VIRTIO_NET_CTRL_RX_PROMISC, {0}), VIRTIO_NET_OK);
    ASSERT_EQ(ctrl_cmd(VIRTIO_NET_CTRL_RX, VIRTIO_NET_CTRL_RX_ALLMULTI, {1}), VIRTIO_NET_OK);
    ASSERT_EQ(ctrl_cmd(VIRTIO_NET_CTRL_RX, VIRTIO_NET_CTRL_RX_NOBCAST, {1}), VIRTIO_NET_OK);
    ASSERT_EQ(ctrl_cmd(VIRTIO_NET_CTRL_MAC, VIRTIO_NET_CTRL_MAC_TABLE_SET, mac_table(1, 1)),
              VIRTIO_NET_OK);
    Bytes macs = {0x02, 0, 0, 0, 0, 0, 0x01, 0, 0x5e, 0, 0, 0};
    Bytes expected = cat({
        Bytes(kMac, kMac + 6),
        be32(0),                    // vqs: tx_waiting of pair 0
        be32(0),                    // mergeable_rx_bufs
        be16(VIRTIO_NET_S_LINK_UP), // status
        {0, 1},                     // promisc, allmulti
        be32(2),                    // mac_table.in_use
        macs,                       // mac_table.macs
        Bytes(MAX_VLAN >> 3, 0xff), // vlans: all pass without CTRL_VLAN
        be32(0),                    // tmp: has_vnet_hdr
        {0, 0, 0, 0, 0, 1},         // overflows, alluni, nomulti, nouni, nobcast
        {0},                        // tmp: has_ufo
                                    // one pair: no pair counts, vqs_1 empty
        be64(0),                    // curr_guest_offloads
    });
    EXPECT_EQ(save_own(), expected);
    // The section holds the same record, and it loads back into a changed device.
    Bytes whole = save_whole();
    ASSERT_NE(std::search(whole.begin(), whole.end(), expected.begin(), expected.end()),
              whole.end());
    scramble();
    EXPECT_EQ(load_whole(whole), "");
    EXPECT_EQ(save_own(), expected);
    EXPECT_EQ(n->mac_table.first_multi, 1u);
    EXPECT_EQ(n->curr_queue_pairs, 1);
}

TEST_F(VirtioNetStateTest, FourPairsCarryTheirCountsAndWaitingFlags)
{
    four_pairs();
    n->vqs[2].tx_waiting = 1;
    Bytes own_bytes = save_own();
    // 545 bytes up to has_ufo, the two counts, two pairs after the first.
    ASSERT_EQ(own_bytes.size(), 545u + 4 + 2 * 4);
    EXPECT_EQ(Bytes(own_bytes.begin() + 545, own_bytes.begin() + 549), cat({be16(4), be16(3)}));
    EXPECT_EQ(Bytes(own_bytes.begin() + 549, own_bytes.begin() + 557), cat({be32(0), be32(1)}));
    Bytes whole = save_whole();
    n->curr_queue_pairs = 1;
    n->vqs[2].tx_waiting = 0;
    EXPECT_EQ(load_whole(whole), "");
    EXPECT_EQ(n->curr_queue_pairs, 3);
    EXPECT_EQ(n->vqs[2].tx_waiting, 1u);
    EXPECT_EQ(virtio_get_num_queues(vdev), 9);
    EXPECT_EQ(save_own(), own_bytes);
}

TEST_F(VirtioNetStateTest, FiltersModesAndOffloadsSurviveAGuestReset)
{
    vnet_backend("peer");
    create_net(TYPE_VIRTIO_NET_PCI, {{"netdev", "peer"}, {"mac", "52:54:00:12:34:56"}});
    map_bars();
    uint64_t features = bit(VIRTIO_NET_F_CTRL_VQ) | bit(VIRTIO_NET_F_CTRL_RX) |
                        bit(VIRTIO_NET_F_CTRL_RX_EXTRA) | bit(VIRTIO_NET_F_CTRL_VLAN) |
                        bit(VIRTIO_NET_F_CTRL_GUEST_OFFLOADS) | bit(VIRTIO_NET_F_GUEST_CSUM) |
                        bit(VIRTIO_NET_F_GUEST_TSO4) | bit(VIRTIO_NET_F_GUEST_UFO) |
                        bit(VIRTIO_NET_F_MRG_RXBUF);
    modern(features);
    ASSERT_EQ(ctrl_cmd(VIRTIO_NET_CTRL_RX, VIRTIO_NET_CTRL_RX_PROMISC, {0}), VIRTIO_NET_OK);
    ASSERT_EQ(ctrl_cmd(VIRTIO_NET_CTRL_RX, VIRTIO_NET_CTRL_RX_NOMULTI, {1}), VIRTIO_NET_OK);
    ASSERT_EQ(ctrl_cmd(VIRTIO_NET_CTRL_RX, VIRTIO_NET_CTRL_RX_ALLUNI, {1}), VIRTIO_NET_OK);
    ASSERT_EQ(ctrl_cmd(VIRTIO_NET_CTRL_VLAN, VIRTIO_NET_CTRL_VLAN_ADD, le16(9)), VIRTIO_NET_OK);
    ASSERT_EQ(ctrl_cmd(VIRTIO_NET_CTRL_VLAN, VIRTIO_NET_CTRL_VLAN_ADD, le16(4000)), VIRTIO_NET_OK);
    ASSERT_EQ(ctrl_cmd(VIRTIO_NET_CTRL_MAC, VIRTIO_NET_CTRL_MAC_TABLE_SET, mac_table(2, 3)),
              VIRTIO_NET_OK);
    uint64_t csum_only = bit(VIRTIO_NET_F_GUEST_CSUM);
    Bytes off = {(uint8_t)csum_only, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(ctrl_cmd(VIRTIO_NET_CTRL_GUEST_OFFLOADS, VIRTIO_NET_CTRL_GUEST_OFFLOADS_SET, off),
              VIRTIO_NET_OK);
    ASSERT_EQ(n->curr_guest_offloads, csum_only);
    Bytes own_bytes = save_own();
    Bytes whole = save_whole();
    EXPECT_EQ(Bytes(own_bytes.end() - 8, own_bytes.end()), be64(csum_only));
    scramble();
    n->curr_guest_offloads = 0;
    ASSERT_NE(save_own(), own_bytes);
    vnet_offloads = {};
    EXPECT_EQ(load_whole(whole), "");
    EXPECT_EQ(save_own(), own_bytes);
    EXPECT_EQ(n->promisc, 0);
    EXPECT_EQ(n->nomulti, 1);
    EXPECT_EQ(n->alluni, 1);
    EXPECT_EQ(n->mac_table.in_use, 5u);
    EXPECT_EQ(n->mac_table.first_multi, 2u);
    EXPECT_EQ(n->vlans[9 >> 5] & (1u << (9 & 31)), 1u << 9);
    EXPECT_NE(n->vlans[4000 >> 5] & (1u << (4000 & 31)), 0u);
    EXPECT_EQ(n->vlans[0] & ~(1u << 9), 0u);
    EXPECT_EQ(n->guest_hdr_len, 12u);
    // The core's post-load put the saved offloads back and gave them to the peer.
    EXPECT_EQ(n->curr_guest_offloads, csum_only);
    EXPECT_TRUE(vnet_offloads.csum);
    EXPECT_FALSE(vnet_offloads.tso4);
    // Tagged frames (after the peer's header) still pass by the loaded filter.
    add_rx_buffers(4, 2048);
    EXPECT_EQ(deliver(cat({Bytes(12, 0), eth(kMac, 64, 9)})), 76);
    EXPECT_EQ(deliver(cat({Bytes(12, 0), eth(kMac, 64, 10)})), 76);
    EXPECT_EQ(rx.used_idx(), 1);
}

TEST_F(VirtioNetStateTest, ATableOfSeventyEntriesTravelsAsSkippedBytes)
{
    create_default();
    modern(bit(VIRTIO_NET_F_CTRL_VQ) | bit(VIRTIO_NET_F_CTRL_RX));
    n->mac_table.in_use = 70;
    Bytes own_bytes = save_own();
    ASSERT_EQ(own_bytes.size(), 545u + 420);
    EXPECT_EQ(Bytes(own_bytes.begin() + 18, own_bytes.begin() + 22), be32(70));
    EXPECT_EQ(Bytes(own_bytes.begin() + 22, own_bytes.begin() + 442), Bytes(420, 0));
    Bytes whole = save_whole();
    n->mac_table.in_use = 3;
    EXPECT_EQ(load_whole(whole), "");
    EXPECT_EQ(n->mac_table.in_use, 0u);
    EXPECT_EQ(n->mac_table.first_multi, 0u);
}

TEST_F(VirtioNetStateTest, RssStateTravelsInItsSubsection)
{
    four_pairs();
    Bytes without = save_own();
    n->rss_data.enabled = true;
    n->rss_data.runtime_hash_types = 0x3f;
    n->rss_data.supported_hash_types = 0x1f;
    n->rss_data.indirections_len = 4;
    n->rss_data.default_queue = 2;
    memset(n->rss_data.key, 0x5a, sizeof(n->rss_data.key));
    n->rss_data.indirections_table = g_new0(uint16_t, 4);
    for (uint16_t i = 0; i < 4; i++) {
        n->rss_data.indirections_table[i] = (uint16_t)(3 - i);
    }
    Bytes with = save_own();
    ASSERT_EQ(with, cat({without, subsection("virtio-net-device/rss", 2,
                                             rss_fields(2, 4, 2, {3, 2, 1, 0}))}));
    Bytes whole = save_whole();
    n->rss_data.enabled = false;
    n->rss_data.indirections_table[0] = 0;
    EXPECT_EQ(load_whole(whole), "");
    EXPECT_TRUE(n->rss_data.enabled);
    EXPECT_EQ(save_own(), with);
    // A device without RSS writes no subsection, and loading that stream
    // leaves RSS disabled.
    n->rss_data.enabled = false;
    Bytes plain = save_whole();
    EXPECT_EQ(save_own(), without);
    EXPECT_EQ(load_whole(plain), "");
    EXPECT_FALSE(n->rss_data.enabled);
}

// The RSS subsection repeated in one stream: each replaces the one before
// it, and no table is lost on the way (the leak check of the sanitizer
// tree sees the one allocated for the first); when the repeated one is
// refused, the device keeps the table it had before the load.
TEST_F(VirtioNetStateTest, RssSubsectionsSentTwiceReplaceCleanly)
{
    four_pairs();
    const Bytes own_bytes = save_own();
    const Bytes whole = save_whole();
    Bytes twice =
        cat({own_bytes, subsection("virtio-net-device/rss", 2, rss_fields(2, 2, 1, {1, 0})),
             subsection("virtio-net-device/rss", 2, rss_fields(2, 4, 3, {3, 2, 1, 0}))});
    EXPECT_EQ(load_whole(splice(whole, own_bytes, twice)), "");
    EXPECT_TRUE(n->rss_data.enabled);
    ASSERT_EQ(n->rss_data.indirections_len, 4);
    EXPECT_EQ(n->rss_data.default_queue, 3);
    EXPECT_EQ(
        std::vector<uint16_t>(n->rss_data.indirections_table, n->rss_data.indirections_table + 4),
        (std::vector<uint16_t>{3, 2, 1, 0}));
    // Three times, over a device that has a table of its own.
    Bytes thrice = cat({twice, subsection("virtio-net-device/rss", 2, rss_fields(2, 1, 0, {2}))});
    EXPECT_EQ(load_whole(splice(whole, own_bytes, thrice)), "");
    ASSERT_EQ(n->rss_data.indirections_len, 1);
    EXPECT_EQ(n->rss_data.indirections_table[0], 2);
    // The second one refused: the table of before the load stays.
    Bytes refused =
        cat({own_bytes, subsection("virtio-net-device/rss", 2, rss_fields(2, 2, 1, {1, 0})),
             subsection("virtio-net-device/rss", 2, rss_fields(2, 2, 0, {0, 7}))});
    std::string msg = load_whole(splice(whole, own_bytes, refused));
    EXPECT_NE(msg.find("virtio-net: saved image has invalid RSS indirection 1: 7"),
              std::string::npos)
        << msg;
    ASSERT_EQ(n->rss_data.indirections_len, 1);
    EXPECT_EQ(n->rss_data.indirections_table[0], 2);
}

TEST_F(VirtioNetStateTest, AnnounceRoundsStartAfterALoad)
{
    create_default();
    modern(bit(VIRTIO_NET_F_CTRL_VQ) | bit(VIRTIO_NET_F_GUEST_ANNOUNCE));
    Bytes whole = save_whole();
    int rounds = (int)migrate_announce_params()->rounds;
    ASSERT_GT(rounds, 1);
    EXPECT_EQ(load_whole(whole), "");
    // The first round is due at once.
    ASSERT_TRUE(timer_pending(n->announce_timer.tm));
    EXPECT_LE(timer_expire_time_ns(n->announce_timer.tm), zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL));
    zuvo_clock_run_timers(ZUVO_CLOCK_VIRTUAL);
    EXPECT_EQ(n->status & VIRTIO_NET_S_ANNOUNCE, VIRTIO_NET_S_ANNOUNCE);
    EXPECT_EQ(mr(kDeviceCfg + 6, 2) & VIRTIO_NET_S_ANNOUNCE, (unsigned)VIRTIO_NET_S_ANNOUNCE);
    EXPECT_EQ(n->announce_timer.round, rounds - 1);
    // The driver acknowledges: the bit clears and the next round is armed.
    EXPECT_EQ(ctrl_cmd(VIRTIO_NET_CTRL_ANNOUNCE, VIRTIO_NET_CTRL_ANNOUNCE_ACK, {}), VIRTIO_NET_OK);
    EXPECT_EQ(n->status & VIRTIO_NET_S_ANNOUNCE, 0);
    EXPECT_TRUE(timer_pending(n->announce_timer.tm));
    EXPECT_GT(timer_expire_time_ns(n->announce_timer.tm), zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL));
    // While rounds are pending the network core's hook adds nothing.
    NetClientState *nc = zuvo_get_queue(n->nic);
    nc->info->announce(nc);
    EXPECT_EQ(n->status & VIRTIO_NET_S_ANNOUNCE, 0);
}

TEST_F(VirtioNetStateTest, WithoutGuestAnnounceALoadStartsNoRounds)
{
    create_default();
    modern(bit(VIRTIO_NET_F_CTRL_VQ));
    EXPECT_EQ(load_whole(save_whole()), "");
    EXPECT_EQ(n->announce_timer.round, 0);
    EXPECT_FALSE(n->announce_timer.tm && timer_pending(n->announce_timer.tm));
    EXPECT_EQ(n->status & VIRTIO_NET_S_ANNOUNCE, 0);
}

TEST_F(VirtioNetStateTest, TheAnnounceHookNeedsBothFeaturesAndNoPendingRound)
{
    create_default();
    struct Row {
        uint64_t features;
        int round;
        bool notified;
    } rows[] = {
        {bit(VIRTIO_NET_F_CTRL_VQ) | bit(VIRTIO_NET_F_GUEST_ANNOUNCE), 0, true},
        {bit(VIRTIO_NET_F_CTRL_VQ) | bit(VIRTIO_NET_F_GUEST_ANNOUNCE), 2, false},
        {bit(VIRTIO_NET_F_CTRL_VQ), 0, false},
        {0, 0, false},
    };
    for (const Row &r : rows) {
        modern(r.features);
        n->announce_timer.round = r.round;
        NetClientState *nc = zuvo_get_queue(n->nic);
        ASSERT_NE(nc->info->announce, nullptr);
        nc->info->announce(nc);
        EXPECT_EQ((n->status & VIRTIO_NET_S_ANNOUNCE) != 0, r.notified) << r.features;
        EXPECT_EQ(n->announce_timer.round, r.round);
        if (r.notified) {
            EXPECT_EQ(ctrl_cmd(VIRTIO_NET_CTRL_ANNOUNCE, VIRTIO_NET_CTRL_ANNOUNCE_ACK, {}),
                      VIRTIO_NET_OK);
            EXPECT_EQ(n->status & VIRTIO_NET_S_ANNOUNCE, 0);
        }
    }
}

// Streams that must not load: each leaves the device as it was, whole or
// cut short at any byte.
TEST_F(VirtioNetStateTest, RefusedStreamsLeaveTheDeviceAsItWas)
{
    four_pairs(bit(VIRTIO_NET_F_CTRL_RX) | bit(VIRTIO_NET_F_CTRL_GUEST_OFFLOADS), false);
    n->nobcast = 1;
    const Bytes own_bytes = save_own();
    const Bytes whole = save_whole();
    auto patched = [&](size_t at, const Bytes &b) {
        Bytes o = own_bytes;
        std::copy(b.begin(), b.end(), o.begin() + (ptrdiff_t)at);
        return o;
    };
    auto with_sub = [&](const Bytes &sub) { return cat({own_bytes, sub}); };
    g_autofree char *path = object_get_canonical_path(OBJECT(vdev));
    struct Row {
        const char *what;
        Bytes own;
        std::string message;
    } rows[] = {
        {"vnet header", patched(534, be32(1)), "virtio-net: saved image requires vnet_hdr=on"},
        {"curr above max", patched(547, be16(5)),
         "virtio-net: curr_queue_pairs 5 > max_queue_pairs 4"},
        {"curr zero", patched(547, be16(0)), "virtio-net: curr_queue_pairs 0 < 1"},
        {"max differs", patched(545, be16(2)), "4 != 2"},
        {"table ends early", patched(18, be32(0x10000)),
         "virtio-net: saved image ends inside the MAC table"},
        {"huge table", patched(18, be32(0xffffffff)),
         "virtio-net: saved image ends inside the MAC table"},
        {"offloads not negotiated", patched(own_bytes.size() - 8, be64(2)),
         "virtio-net: saved image has guest offloads 0x2 beyond the negotiated 0x0"},
        {"rss length 3",
         with_sub(subsection("virtio-net-device/rss", 2, rss_fields(2, 3, 0, {0, 1, 2}))),
         "virtio-net: saved image has invalid RSS indirections_len: 3"},
        {"rss length 0", with_sub(subsection("virtio-net-device/rss", 2, rss_fields(2, 0, 0, {}))),
         "virtio-net: saved image has invalid RSS indirections_len: 0"},
        {"rss length 256",
         with_sub(subsection("virtio-net-device/rss", 2,
                             rss_fields(2, 256, 0, std::vector<uint16_t>(256, 0)))),
         "virtio-net: saved image has invalid RSS indirections_len: 256"},
        {"rss default queue",
         with_sub(subsection("virtio-net-device/rss", 2, rss_fields(2, 2, 4, {0, 1}))),
         "virtio-net: saved image has invalid RSS default_queue: 4"},
        {"rss table entry",
         with_sub(subsection("virtio-net-device/rss", 2, rss_fields(2, 2, 0, {0, 7}))),
         "virtio-net: saved image has invalid RSS indirection 1: 7"},
        {"back end", with_sub(subsection("virtio-net-device/backend", 0, {})),
         std::string("Error getting vhost back-end of virtio-net device ") + path + ": "},
    };
    // The device differs from every stream in every field, so that a field
    // the failed load wrote shows.  A failed load ends by loading the
    // device's own image back, and every load lays the receive buffers out
    // as the negotiated features say: the device's layout differs from the
    // stream's by a feature.
    auto unlike_the_stream = [&] {
        uint64_t features[VIRTIO_FEATURES_NU64S];
        memcpy(features, vdev->guest_features_ex, sizeof(features));
        features[0] |= bit(VIRTIO_NET_F_MRG_RXBUF);
        EXPECT_EQ(virtio_set_features_nocheck(vdev, features), 0);
        scramble();
        n->mergeable_rx_bufs = 1;
        n->curr_queue_pairs = 2;
    };
    unlike_the_stream();
    const Bytes before = save_own();
    for (const Row &r : rows) {
        std::string msg = load_whole(splice(whole, own_bytes, r.own));
        EXPECT_NE(msg.find(r.message), std::string::npos) << r.what << ": " << msg;
        EXPECT_EQ(save_own(), before) << r.what;
        EXPECT_EQ(n->curr_queue_pairs, 2) << r.what;
        EXPECT_FALSE(n->rss_data.enabled) << r.what;
        // Cut short anywhere in the device's part, it fails the same way.
        Bytes bad = splice(whole, own_bytes, r.own);
        size_t from =
            (size_t)(std::search(bad.begin(), bad.end(), r.own.begin(), r.own.end()) - bad.begin());
        for (size_t cut = from; cut < from + r.own.size(); cut++) {
            if (r.own.size() > own_bytes.size() && cut == from + own_bytes.size()) {
                // Cut where the added subsection begins: what is left is a
                // whole stream (a device state may end after its fields).
                continue;
            }
            ASSERT_NE(load_whole(Bytes(bad.begin(), bad.begin() + (ptrdiff_t)cut), true), "")
                << r.what << " cut at " << cut;
            ASSERT_EQ(save_own(), before) << r.what << " cut at " << cut;
        }
    }
    EXPECT_EQ(load_whole(whole), "");
    EXPECT_EQ(save_own(), own_bytes);
    unlike_the_stream();
    ASSERT_EQ(save_own(), before);
    // The good stream cut at every byte: refused, the device's own state
    // never half loaded.  Cut where one of the device's or the core's
    // subsections begins, what is left is a whole state (a state may end
    // after its fields), which may load; so is one cut where the
    // transport's extra record begins.
    auto subsection_at = [&](size_t at) {
        if (at + 2 > whole.size() || whole[at] != 0x05 || at + 2 + whole[at + 1] > whole.size()) {
            return false;
        }
        std::string name(whole.begin() + (ptrdiff_t)at + 2,
                         whole.begin() + (ptrdiff_t)(at + 2 + whole[at + 1]));
        return name.rfind("virtio-net-device/", 0) == 0 || name.rfind("virtio/", 0) == 0;
    };
    // The transport's extra state is itself a state of subsections only: it
    // may end where its record begins.
    const std::string extra = "virtio/extra_state";
    auto extra_state_record_at = [&](size_t at) {
        size_t header = 2 + extra.size() + 4;
        return at >= header && subsection_at(at - header) &&
               std::equal(extra.begin(), extra.end(), whole.begin() + (ptrdiff_t)(at - header + 2));
    };
    size_t whole_cuts = 0;
    for (size_t cut = 0; cut < whole.size(); cut++) {
        std::string msg = load_whole(Bytes(whole.begin(), whole.begin() + (ptrdiff_t)cut), true);
        if (msg.empty()) {
            ASSERT_TRUE(subsection_at(cut) || extra_state_record_at(cut)) << "cut at " << cut;
            whole_cuts++;
            unlike_the_stream();
        }
        ASSERT_EQ(save_own(), before) << "cut at " << cut;
    }
    EXPECT_GT(whole_cuts, 0u);
}

// The device core's record names how many queues follow: a count that no
// layout of pairs and control queue has, or more than the device has, is
// refused before the queues change; a count the device can have that does
// not fit the record fails further on.  Either way the device keeps its
// queues and its state, and the whole stream still loads.
TEST_F(VirtioNetStateTest, QueueCountsTheDeviceCannotHaveAreRefused)
{
    four_pairs();
    const Bytes whole = save_whole();
    const Bytes own_bytes = save_own();
    const auto *config = static_cast<const uint8_t *>(vdev->config);
    const Bytes config_then_count =
        cat({be32((uint32_t)vdev->config_len), Bytes(config, config + vdev->config_len), be32(9)});
    auto at =
        std::search(whole.begin(), whole.end(), config_then_count.begin(), config_then_count.end());
    ASSERT_NE(at, whole.end());
    const size_t count_at = (size_t)(at - whole.begin()) + config_then_count.size() - 4;
    auto with_count = [&](uint32_t count) {
        Bytes b = whole;
        const Bytes v = be32(count);
        std::copy(v.begin(), v.end(), b.begin() + (ptrdiff_t)count_at);
        return b;
    };
    for (uint32_t count : {0u, 1u, 2u, 4u, 10u, 11u, 1023u}) {
        std::string msg = load_whole(with_count(count));
        EXPECT_NE(msg.find("virtio-net: saved image has invalid number of queues: " +
                           std::to_string(count)),
                  std::string::npos)
            << msg;
        EXPECT_EQ(virtio_get_num_queues(vdev), 9) << count;
        EXPECT_EQ(save_own(), own_bytes) << count;
    }
    EXPECT_NE(load_whole(with_count(5)), "");
    EXPECT_EQ(virtio_get_num_queues(vdev), 9);
    EXPECT_EQ(save_own(), own_bytes);
    EXPECT_EQ(load_whole(whole), "");
    EXPECT_EQ(save_own(), own_bytes);
}

TEST_F(VirtioNetStateTest, MorePairsThanOneNeedMultiqueue)
{
    backends("mq4", 4);
    create_net(TYPE_VIRTIO_NET_PCI, {{"netdev", "mq4"}, {"mq", "on"}});
    map_bars();
    modern(bit(VIRTIO_NET_F_CTRL_VQ));
    ASSERT_EQ(virtio_get_num_queues(vdev), 3);
    const Bytes own_bytes = save_own();
    const Bytes whole = save_whole();
    ASSERT_EQ(Bytes(own_bytes.begin() + 545, own_bytes.begin() + 549), cat({be16(4), be16(1)}));
    // Two pairs, the second one's waiting flag: the second pair has no queues.
    Bytes two = cat({Bytes(own_bytes.begin(), own_bytes.begin() + 547), be16(2), be32(0),
                     Bytes(own_bytes.begin() + 549, own_bytes.end())});
    std::string msg = load_whole(splice(whole, own_bytes, two));
    EXPECT_NE(msg.find("virtio-net: curr_queue_pairs 2 > 1 without multiqueue"), std::string::npos)
        << msg;
    EXPECT_EQ(n->curr_queue_pairs, 1);
    EXPECT_EQ(save_own(), own_bytes);
    EXPECT_EQ(load_whole(whole), "");
}

TEST_F(VirtioNetStateTest, UfoAndVersionOneRssStreams)
{
    // A saved UFO flag needs a peer with UFO.
    create_default();
    modern(bit(VIRTIO_NET_F_CTRL_VQ));
    Bytes own_bytes = save_own();
    Bytes whole = save_whole();
    EXPECT_NE(load_whole(splice(whole, own_bytes,
                                [&] {
                                    Bytes o = own_bytes;
                                    o[544] = 1;
                                    return o;
                                }()))
                  .find("virtio-net: saved image requires TUN_F_UFO support"),
              std::string::npos);
    remove(pdev);
    pdev = nullptr;
    // With one, the flag loads; an RSS record of version 1 assumes every hash type.
    vnet_backend("ufo");
    create_net(TYPE_VIRTIO_NET_PCI, {{"netdev", "ufo"}});
    map_bars();
    modern(bit(VIRTIO_NET_F_CTRL_VQ));
    own_bytes = save_own();
    whole = save_whole();
    ASSERT_EQ(own_bytes[544], 1);
    n->has_ufo = 0;
    Bytes v1 = cat({own_bytes, subsection("virtio-net-device/rss", 1, rss_fields(1, 1, 0, {0}))});
    EXPECT_EQ(load_whole(splice(whole, own_bytes, v1)), "");
    EXPECT_EQ(n->has_ufo, 1);
    EXPECT_TRUE(n->rss_data.enabled);
    EXPECT_EQ(n->rss_data.supported_hash_types, (uint32_t)VIRTIO_NET_RSS_SUPPORTED_HASHES);
    EXPECT_EQ(n->rss_data.indirections_len, 1);
}

// ---- Failover ---------------------------------------------------------------------------------

// A hot-plug handler for the root bus that records what it was asked and
// marks an unplug request pending, as the board's handler does.
std::vector<std::string> hotplug_calls;
void record_hotplug(const char *what, DeviceState *dev)
{
    hotplug_calls.push_back(std::string(what) + " " + (dev->id ? dev->id : "?"));
}
void test_pre_plug(HotplugHandler *, DeviceState *dev, Error **)
{
    record_hotplug("pre_plug", dev);
}
void test_plug(HotplugHandler *, DeviceState *dev, Error **)
{
    record_hotplug("plug", dev);
}
void test_unplug_request(HotplugHandler *, DeviceState *dev, Error **)
{
    record_hotplug("unplug_request", dev);
    dev->pending_deleted_event = true;
}
void test_hotplug_class_init(ObjectClass *oc, const void *)
{
    HotplugHandlerClass *hc = HOTPLUG_HANDLER_CLASS(oc);
    hc->pre_plug = test_pre_plug;
    hc->plug = test_plug;
    hc->unplug_request = test_unplug_request;
}
const char *test_hotplug_type()
{
    static const InterfaceInfo ifaces[] = {{TYPE_HOTPLUG_HANDLER}, {}};
    static const TypeInfo info = {
        .name = "test-failover-hotplug",
        .parent = TYPE_OBJECT,
        .instance_size = sizeof(Object),
        .class_init = test_hotplug_class_init,
        .interfaces = ifaces,
    };
    static bool once = [] {
        type_register_static(&info);
        return true;
    }();
    (void)once;
    return info.name;
}

ZDict *device_opts(std::initializer_list<std::pair<const char *, const char *>> kv)
{
    ZDict *d = zdict_new();
    for (const auto &p : kv) {
        zdict_put_str(d, p.first, p.second);
    }
    return d;
}

class VirtioNetFailoverTest : public VirtioNetTest
{
  protected:
    const char *root_bus_type() override { return TYPE_PCIE_BUS; }
    void SetUp() override
    {
        VirtioNetTest::SetUp();
        // Devices created from options are named in the machine's containers.
        Object *machine = object_resolve_path_component(object_get_root(), "machine");
        if (!machine) {
            machine = object_property_add_new_container(object_get_root(), "machine");
        }
        for (const char *c : {"unattached", "peripheral", "peripheral-anon"}) {
            if (!object_resolve_path_component(machine, c)) {
                object_property_add_new_container(machine, c);
            }
        }
        hotplug_calls.clear();
        // A link names its target by path: the handler lives in the tree.
        handler = object_new(test_hotplug_type());
        object_property_add_child(machine_get_container("peripheral"), "failover-hotplug", handler);
        object_unref(handler);
        zbus_set_hotplug_handler(BUS(host->bus), handler);
    }
    void TearDown() override
    {
        if (DeviceState *p = primary()) {
            object_unparent(OBJECT(p));
        }
        VirtioNetTest::TearDown();
        object_unparent(handler);
    }
    // The standby "v0" with failover on.
    void standby(const char *id = "v0")
    {
        backends("peer");
        DeviceState *dev = zdev_new(TYPE_VIRTIO_NET_PCI);
        zdev_set_id(dev, g_strdup(id), &error_abort);
        object_property_set_int(OBJECT(dev), "addr", virtio_test::kDevfn, &error_abort);
        for (auto [k, v] :
             {std::pair{"ioeventfd", "off"}, {"netdev", "peer"}, {"failover", "on"}}) {
            EXPECT_TRUE(object_property_parse(OBJECT(dev), k, v, &error_abort));
        }
        ASSERT_TRUE(zdev_realize_and_unref(dev, BUS(host->bus), &error_abort));
        pdev = PCI_DEVICE(dev);
        proxy = VIRTIO_PCI(dev);
        vdev = virtio_bus_get_device(&proxy->bus);
        n = VIRTIO_NET(vdev);
        map_bars();
    }
    // Asks the device listeners about OPTS: hidden or not, and the error.
    std::pair<bool, std::string> hide(ZDict *opts)
    {
        Error *err = nullptr;
        bool hidden = zdev_should_hide_device(opts, false, &err);
        std::string msg = err ? error_get_pretty(err) : "";
        error_free(err);
        zobject_unref(opts);
        return {hidden, msg};
    }
    DeviceState *primary() { return zdev_find_recursive(sysbus_get_default(), "p0"); }
    ZDict *primary_opts(const char *id = "p0")
    {
        return device_opts({{"driver", TYPE_TEST_PCIE_NIC},
                            {"id", id},
                            {"failover_pair_id", "v0"},
                            {"addr", "5.0"}});
    }
    Object *handler = nullptr;
};

TEST_F(VirtioNetFailoverTest, ThePrimaryStaysHiddenUntilTheDriverTakesStandby)
{
    standby();
    EXPECT_TRUE(virtio_host_has_feature(vdev, VIRTIO_NET_F_STANDBY));
    struct Row {
        const char *what;
        ZDict *opts;
        bool hidden;
        std::string message;
    } rows[] = {
        {"no pair id", device_opts({{"driver", TYPE_TEST_PCIE_NIC}, {"id", "x"}}), false, ""},
        {"no id", device_opts({{"driver", TYPE_TEST_PCIE_NIC}, {"failover_pair_id", "v0"}}), false,
         "Device with failover_pair_id needs to have id"},
        {"another standby",
         device_opts({{"driver", TYPE_TEST_PCIE_NIC}, {"id", "x"}, {"failover_pair_id", "v9"}}),
         false, ""},
        {"the primary", primary_opts(), true, ""},
        {"the primary again", primary_opts(), true, ""},
        {"a second primary", primary_opts("p1"), false,
         "Cannot attach more than one primary device to 'v0': 'p0' and 'p1'"},
    };
    for (Row &r : rows) {
        auto [hidden, msg] = hide(r.opts);
        EXPECT_EQ(hidden, r.hidden) << r.what;
        EXPECT_EQ(msg, r.message) << r.what;
    }
    EXPECT_EQ(primary(), nullptr);
    // Through device_add the primary is hidden, not created.
    Error *err = nullptr;
    ZDict *opts = primary_opts();
    EXPECT_EQ(zdev_device_add_from_zdict(opts, false, &err), nullptr);
    EXPECT_EQ(err, nullptr) << error_get_pretty(err);
    zobject_unref(opts);
    EXPECT_EQ(primary(), nullptr);
    // A driver without STANDBY leaves it hidden.
    modern(bit(VIRTIO_NET_F_CTRL_VQ));
    EXPECT_EQ(primary(), nullptr);
    EXPECT_EQ(std::count(events_seen.begin(), events_seen.end(), "FAILOVER_NEGOTIATED"), 0);
    // STANDBY acknowledged: the event, and the primary made from its options.
    modern(bit(VIRTIO_NET_F_STANDBY));
    EXPECT_EQ(std::count(events_seen.begin(), events_seen.end(), "FAILOVER_NEGOTIATED"), 1);
    ASSERT_NE(primary(), nullptr);
    EXPECT_EQ(host->bus->devices[PCI_DEVFN(5, 0)], PCI_DEVICE(primary()));
    EXPECT_FALSE(n->failover_primary_hidden);
    // Negotiating again finds it and makes no second one.
    modern(bit(VIRTIO_NET_F_STANDBY));
    EXPECT_EQ(std::count(events_seen.begin(), events_seen.end(), "FAILOVER_NEGOTIATED"), 2);
    EXPECT_EQ(host->bus->devices[PCI_DEVFN(5, 0)], PCI_DEVICE(primary()));
}

TEST_F(VirtioNetFailoverTest, AMigrationUnplugsThePrimaryAndAFailureBringsItBack)
{
    standby();
    hide(primary_opts());
    modern(bit(VIRTIO_NET_F_STANDBY));
    DeviceState *p = primary();
    ASSERT_NE(p, nullptr);
    VirtioDeviceClass *vdc = VIRTIO_DEVICE_GET_CLASS(vdev);
    EXPECT_FALSE(vdc->primary_unplug_pending(n));
    events_seen.clear();
    hotplug_calls.clear();
    EXPECT_EQ(migration_call_notifiers(MIG_EVENT_SETUP, &error_abort), 0);
    EXPECT_EQ(hotplug_calls, std::vector<std::string>{"unplug_request p0"});
    EXPECT_TRUE(PCI_DEVICE(p)->partially_hotplugged);
    EXPECT_TRUE(n->failover_primary_hidden);
    EXPECT_EQ(std::count(events_seen.begin(), events_seen.end(), "UNPLUG_PRIMARY"), 1);
    // The migration waits while the guest holds the primary.
    EXPECT_TRUE(vdc->primary_unplug_pending(n));
    EXPECT_TRUE(zuvo_savevm_state_guest_unplug_pending());
    // A second setup while hidden asks nothing more.
    EXPECT_EQ(migration_call_notifiers(MIG_EVENT_SETUP, &error_abort), 0);
    EXPECT_EQ(hotplug_calls.size(), 1u);
    // The migration fails: the primary is plugged again.
    p->pending_deleted_event = false;
    EXPECT_EQ(migration_call_notifiers(MIG_EVENT_FAILED, &error_abort), 0);
    EXPECT_EQ(hotplug_calls,
              (std::vector<std::string>{"unplug_request p0", "pre_plug p0", "plug p0"}));
    EXPECT_FALSE(PCI_DEVICE(p)->partially_hotplugged);
    EXPECT_FALSE(n->failover_primary_hidden);
    EXPECT_FALSE(vdc->primary_unplug_pending(n));
    // Without STANDBY negotiated nothing is pending whatever the primary does.
    p->pending_deleted_event = true;
    modern(bit(VIRTIO_NET_F_CTRL_VQ));
    EXPECT_FALSE(vdc->primary_unplug_pending(n));
    p->pending_deleted_event = false;
}

TEST_F(VirtioNetFailoverTest, StandbyWithoutAPrimaryWarns)
{
    standby();
    testing::internal::CaptureStderr();
    modern(bit(VIRTIO_NET_F_STANDBY));
    std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_NE(printed.find("Primary device not found"), std::string::npos) << printed;
    EXPECT_NE(printed.find("Virtio-net failover will not work. Make sure primary device has "
                           "parameter failover_pair_id=v0"),
              std::string::npos)
        << printed;
    EXPECT_EQ(std::count(events_seen.begin(), events_seen.end(), "FAILOVER_NEGOTIATED"), 1);
    // Migration events without a primary do nothing.
    hotplug_calls.clear();
    EXPECT_EQ(migration_call_notifiers(MIG_EVENT_SETUP, &error_abort), 0);
    EXPECT_TRUE(hotplug_calls.empty());
}
} // namespace

// ---- Receive-side scaling and segment coalescing ------------------------------------------

namespace
{
using Fields = std::map<std::string, std::string>;

Bytes unhex(const std::string &hex)
{
    Bytes b;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        b.push_back((uint8_t)std::stoul(hex.substr(i, 2), nullptr, 16));
    }
    return b;
}

// The rows of KIND of the parser's fixture (built by scapy, hashed by an
// independent Toeplitz implementation under the verification key).
std::vector<Fields> fixture_rows(const std::string &kind)
{
    std::ifstream in(zuvo_test_source_path("tests/unit/hw_net/net-rx-pkt-frames.txt"));
    EXPECT_TRUE(in.good());
    std::vector<Fields> rows;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string word;
        words >> word;
        if (word != kind) {
            continue;
        }
        Fields f;
        while (words >> word) {
            size_t eq = word.find('=');
            f[word.substr(0, eq)] = word.substr(eq + 1);
        }
        rows.push_back(f);
    }
    return rows;
}

// The steering frames.
std::vector<Fields> steer_frames()
{
    std::vector<Fields> rows = fixture_rows("steer");
    EXPECT_EQ(rows.size(), 21u);
    return rows;
}

const Bytes kRssKey = {0x6d, 0x5a, 0x56, 0xda, 0x25, 0x5b, 0x0e, 0xc2, 0x41, 0x67,
                       0x25, 0x3d, 0x43, 0xa3, 0x8f, 0xb0, 0xd0, 0xca, 0x2b, 0xcb,
                       0xae, 0x7b, 0x30, 0xb4, 0x77, 0xcb, 0x2d, 0xa3, 0x80, 0x30,
                       0xf2, 0x0c, 0x6a, 0x42, 0xb7, 0x3b, 0xbe, 0xac, 0x01, 0xfa};

Bytes lsb16(uint16_t v)
{
    return {(uint8_t)v, (uint8_t)(v >> 8)};
}

// An RSS configuration command's payload (little-endian, a modern driver).
struct RssCmd {
    uint32_t types = VIRTIO_NET_RSS_SUPPORTED_HASHES;
    uint16_t mask = 0;
    uint16_t unclassified = 0;
    std::vector<uint16_t> table = {0};
    uint16_t max_tx_vq = 4;
    Bytes key = kRssKey;
    int key_len = -1; // the length field, when it differs from the key
    Bytes bytes() const
    {
        Bytes b = cat({lsb16((uint16_t)types), lsb16((uint16_t)(types >> 16))});
        Bytes m = lsb16(mask), u = lsb16(unclassified);
        b.insert(b.end(), m.begin(), m.end());
        b.insert(b.end(), u.begin(), u.end());
        for (uint16_t e : table) {
            Bytes x = lsb16(e);
            b.insert(b.end(), x.begin(), x.end());
        }
        Bytes t = lsb16(max_tx_vq);
        b.insert(b.end(), t.begin(), t.end());
        b.push_back((uint8_t)(key_len < 0 ? key.size() : (size_t)key_len));
        b.insert(b.end(), key.begin(), key.end());
        return b;
    }
};

class VirtioNetRssTest : public VirtioNetStateTest
{
  protected:
    static constexpr hwaddr kRing0 = 0x100000, kRings = 0x10000, kCtrl = 0x180000;
    static hwaddr buf_of(unsigned q, unsigned i) { return kBufs + q * 0x40000 + i * 0x1000; }
    // Four pairs (on peers with VirtIO headers unless asked otherwise), the
    // driver taking FEATURES with MQ, the control queue and mergeable buffers.
    void start(uint64_t features, bool headers = true, Props extra = {})
    {
        if (headers) {
            vnet_backend("mq4", 4);
        } else {
            backends("mq4", 4);
        }
        Props p = {{"netdev", "mq4"}, {"mq", "on"}, {"rss", "on"}, {"hash", "on"}};
        p.insert(p.end(), extra.begin(), extra.end());
        create_net(TYPE_VIRTIO_NET_PCI, p);
        map_bars();
        features |= kVersion1 | bit(VIRTIO_NET_F_CTRL_VQ) | bit(VIRTIO_NET_F_MRG_RXBUF);
        rxq[0] = modern_start(kRing0, features, 0, VIRTIO_NO_VECTOR, 0, true);
        // Four pairs once MQ or RSS is taken, else one.
        pairs = (unsigned)(virtio_get_num_queues(vdev) - 1) / 2;
        for (uint16_t q = 1; q < pairs; q++) {
            rxq[q] = modern_start(kRing0 + q * kRings, features, 0, VIRTIO_NO_VECTOR,
                                  (uint16_t)(2 * q), false);
        }
        uint16_t ctrl_index = (uint16_t)(virtio_get_num_queues(vdev) - 1);
        ctrl = modern_start(kCtrl, features, 0, VIRTIO_NO_VECTOR, ctrl_index, false);
        for (unsigned q = 0; q < pairs; q++) {
            for (unsigned i = 0; i < 32; i++) {
                rxq[q].set_desc(i, buf_of(q, i), 4096, VRING_DESC_F_WRITE);
                rxq[q].publish((uint16_t)i);
            }
        }
    }
    uint8_t mq_cmd(uint8_t cmd, const Bytes &payload)
    {
        hwaddr out = kBufs + 0x800000, in = out + 0x1000;
        Bytes b = {VIRTIO_NET_CTRL_MQ, cmd};
        b.insert(b.end(), payload.begin(), payload.end());
        GuestRing::w(out, b.data(), b.size());
        uint8_t marker = 0xee;
        GuestRing::w(in, &marker, 1);
        uint16_t head = (uint16_t)(ctrl.avail_idx * 2 % ctrl.num);
        ctrl.set_desc(head, out, (uint32_t)b.size(), VRING_DESC_F_NEXT, (uint16_t)(head + 1));
        ctrl.set_desc(head + 1, in, 1, VRING_DESC_F_WRITE);
        ctrl.publish(head);
        kick_modern((uint16_t)(virtio_get_num_queues(vdev) - 1));
        return (uint8_t)mr(in, 1);
    }
    // The command with the warnings it printed.
    uint8_t rss(const RssCmd &c, std::string *printed = nullptr, uint8_t cmd = 1)
    {
        testing::internal::CaptureStderr();
        uint8_t status = mq_cmd(cmd, c.bytes());
        std::string out = testing::internal::GetCapturedStderr();
        if (printed) {
            *printed = out;
        }
        return status;
    }
    // Sends FRAME from the first peer with the peer's header in front.
    ssize_t from_peer(const Bytes &frame)
    {
        Bytes b(n->host_hdr_len, 0);
        b.insert(b.end(), frame.begin(), frame.end());
        return deliver(b);
    }
    // Used entries on each pair's receive ring.
    std::vector<unsigned> used() const
    {
        std::vector<unsigned> u;
        for (unsigned q = 0; q < pairs; q++) {
            u.push_back(rxq[q].used_idx());
        }
        return u;
    }
    GuestRing rxq[4];
    unsigned pairs = 0;
};

TEST_F(VirtioNetRssTest, TheOfferAndTheConfigurationSpace)
{
    start(bit(VIRTIO_NET_F_MQ) | bit(VIRTIO_NET_F_RSS) | bit(VIRTIO_NET_F_HASH_REPORT));
    EXPECT_TRUE(virtio_host_has_feature(vdev, VIRTIO_NET_F_RSS));
    EXPECT_TRUE(virtio_host_has_feature(vdev, VIRTIO_NET_F_HASH_REPORT));
    EXPECT_EQ(vdev->config_len, 24u);
    EXPECT_EQ(mr(kDeviceCfg + 18, 2), 128u); // rss_max_indirection_table_length
    EXPECT_EQ(mr(kDeviceCfg + 20, 4), 511u); // supported_hash_types
    EXPECT_EQ(n->guest_hdr_len, 20u);
    EXPECT_EQ(n->host_hdr_len, 20u);
    EXPECT_TRUE(n->rss_data.populate_hash);
    EXPECT_TRUE(n->rss_data.redirect);
    // A hash type above the nine takes both away.
    remove(pdev);
    pdev = nullptr;
    while (NetClientState *nc = ZTAILQ_LAST(&net_clients)) {
        zuvo_del_net_client(nc);
    }
    backends("peer");
    create_net(TYPE_VIRTIO_NET_PCI, {{"netdev", "peer"}, {"rss", "on"}, {"hash", "on"}});
    n->rss_data.supported_hash_types |= 1u << 9;
    uint64_t f[2] = {};
    virtio_net_get_features(vdev, f, &error_abort);
    EXPECT_FALSE(f[0] & bit(VIRTIO_NET_F_RSS));
    n->rss_data.supported_hash_types = 511;
    f[0] = f[1] = 0;
    virtio_net_get_features(vdev, f, &error_abort);
    EXPECT_TRUE(f[0] & bit(VIRTIO_NET_F_RSS));
    // A plain back end takes no headers, so it gets no hash reports.
    EXPECT_FALSE(f[0] & bit(VIRTIO_NET_F_HASH_REPORT));
}

TEST_F(VirtioNetRssTest, TheTableSteersByTheHashAndReportsIt)
{
    start(bit(VIRTIO_NET_F_MQ) | bit(VIRTIO_NET_F_RSS) | bit(VIRTIO_NET_F_HASH_REPORT));
    RssCmd c;
    c.types = VIRTIO_NET_RSS_HASH_TYPE_TCPv4 | VIRTIO_NET_RSS_HASH_TYPE_UDPv6;
    c.mask = 1;
    c.table = {0, 1};
    c.unclassified = 3;
    ASSERT_EQ(rss(c), VIRTIO_NET_OK);
    EXPECT_TRUE(n->rss_data.enabled);
    EXPECT_TRUE(n->rss_data.enabled_software_rss);
    EXPECT_EQ(n->curr_queue_pairs, 4);
    std::vector<unsigned> fill(4, 0);
    for (Fields &f : steer_frames()) {
        SCOPED_TRACE(f["name"]);
        Bytes frame = unhex(f["frame"]);
        uint32_t hash = (uint32_t)std::stoul(f["hash"], nullptr, 16);
        unsigned q;
        uint16_t report;
        if (f["kind"] == "tcp4") {
            q = hash & 1;
            report = VIRTIO_NET_HASH_REPORT_TCPv4;
        } else if (f["kind"] == "udp6") {
            q = hash & 1;
            report = VIRTIO_NET_HASH_REPORT_UDPv6;
        } else {
            q = 3; // no usable type: the unclassified queue
            report = VIRTIO_NET_HASH_REPORT_NONE;
        }
        std::vector<unsigned> want = used();
        want[q]++;
        ASSERT_EQ(from_peer(frame), (ssize_t)(frame.size() + n->host_hdr_len));
        ASSERT_EQ(used(), want);
        hwaddr b = buf_of(q, fill[q]++);
        EXPECT_EQ(GuestRing::r32(b + 12), hash);
        EXPECT_EQ(GuestRing::r16(b + 16), report);
        Bytes got(frame.size());
        address_space_read(&address_space_memory, b + 20, MEMTXATTRS_UNSPECIFIED, got.data(),
                           got.size());
        EXPECT_EQ(got, frame);
    }
    // Both table entries were used.
    EXPECT_GT(fill[0], 0u);
    EXPECT_GT(fill[1], 0u);
    EXPECT_EQ(fill[2], 0u);
    // IPv4/TCP without its type falls back to IPv4, which is off too: the
    // frame is unclassified.
    c.types = VIRTIO_NET_RSS_HASH_TYPE_UDPv6;
    ASSERT_EQ(rss(c), VIRTIO_NET_OK);
    Bytes tcp = unhex(steer_frames()[0]["frame"]);
    unsigned before = rxq[3].used_idx();
    from_peer(tcp);
    EXPECT_EQ(rxq[3].used_idx(), before + 1);
    EXPECT_EQ(GuestRing::r16(buf_of(3, fill[3]) + 16), VIRTIO_NET_HASH_REPORT_NONE);
}

TEST_F(VirtioNetRssTest, WithoutRedirectionTheHashIsOnlyReported)
{
    // Hash reports without RSS: the hash configuration command.
    start(bit(VIRTIO_NET_F_MQ) | bit(VIRTIO_NET_F_HASH_REPORT));
    EXPECT_FALSE(n->rss_data.redirect);
    Bytes p = cat({le32(VIRTIO_NET_RSS_HASH_TYPE_TCPv4), Bytes(8, 0), {40}, kRssKey});
    ASSERT_EQ(mq_cmd(VIRTIO_NET_CTRL_MQ_HASH_CONFIG, p), VIRTIO_NET_OK);
    EXPECT_TRUE(n->rss_data.enabled);
    EXPECT_EQ(n->rss_data.indirections_len, 1);
    EXPECT_EQ(n->curr_queue_pairs, 1); // the pair count is not touched
    for (Fields &f : steer_frames()) {
        if (f["kind"] != "tcp4") {
            continue;
        }
        unsigned before = rxq[0].used_idx();
        from_peer(unhex(f["frame"]));
        ASSERT_EQ(rxq[0].used_idx(), before + 1);
        EXPECT_EQ(GuestRing::r32(buf_of(0, before) + 12),
                  (uint32_t)std::stoul(f["hash"], nullptr, 16));
        EXPECT_EQ(GuestRing::r16(buf_of(0, before) + 16), VIRTIO_NET_HASH_REPORT_TCPv4);
    }
}

// Every frame of the parser's fixture (plain, tagged, fragmented, SCTP,
// IPv6 with extension headers, short) under each hash type alone: the
// report and value the guest reads are the reference's for that type, or
// none.
TEST_F(VirtioNetRssTest, EveryFrameUnderEachTypeReportsTheReferenceHash)
{
    start(bit(VIRTIO_NET_F_MQ) | bit(VIRTIO_NET_F_RSS) | bit(VIRTIO_NET_F_HASH_REPORT));
    // Each type, the reference's column for it and the report.
    const struct {
        uint32_t type;
        const char *column;
        uint16_t report;
    } types[] = {
        {VIRTIO_NET_RSS_HASH_TYPE_IPv4, "h0", VIRTIO_NET_HASH_REPORT_IPv4},
        {VIRTIO_NET_RSS_HASH_TYPE_TCPv4, "h1", VIRTIO_NET_HASH_REPORT_TCPv4},
        {VIRTIO_NET_RSS_HASH_TYPE_UDPv4, "h6", VIRTIO_NET_HASH_REPORT_UDPv4},
        {VIRTIO_NET_RSS_HASH_TYPE_IPv6, "h3", VIRTIO_NET_HASH_REPORT_IPv6},
        {VIRTIO_NET_RSS_HASH_TYPE_TCPv6, "h2", VIRTIO_NET_HASH_REPORT_TCPv6},
        {VIRTIO_NET_RSS_HASH_TYPE_UDPv6, "h7", VIRTIO_NET_HASH_REPORT_UDPv6},
        {VIRTIO_NET_RSS_HASH_TYPE_IP_EX, "h4", VIRTIO_NET_HASH_REPORT_IPv6_EX},
        {VIRTIO_NET_RSS_HASH_TYPE_TCP_EX, "h5", VIRTIO_NET_HASH_REPORT_TCPv6_EX},
        {VIRTIO_NET_RSS_HASH_TYPE_UDP_EX, "h8", VIRTIO_NET_HASH_REPORT_UDPv6_EX},
    };
    std::vector<Fields> frames = fixture_rows("frame");
    ASSERT_EQ(frames.size(), 16u);
    unsigned hashed = 0;
    for (const auto &t : types) {
        RssCmd c;
        c.types = t.type;
        ASSERT_EQ(rss(c), VIRTIO_NET_OK);
        for (Fields &f : frames) {
            SCOPED_TRACE(f["name"] + " " + t.column);
            unsigned before = rxq[0].used_idx();
            ASSERT_EQ(from_peer(unhex(f["frame"])), (ssize_t)(unhex(f["frame"]).size() +
                                                              n->host_hdr_len));
            ASSERT_EQ(rxq[0].used_idx(), before + 1);
            hwaddr b = buf_of(0, before % 32);
            // The buffer goes back to the ring for a later frame.
            rxq[0].publish((uint16_t)(before % 32));
            const std::string &want = f[t.column];
            if (want == "-") {
                EXPECT_EQ(GuestRing::r16(b + 16), VIRTIO_NET_HASH_REPORT_NONE);
                EXPECT_EQ(GuestRing::r32(b + 12), 0u);
            } else {
                hashed++;
                EXPECT_EQ(GuestRing::r16(b + 16), t.report);
                EXPECT_EQ(GuestRing::r32(b + 12), (uint32_t)std::stoul(want, nullptr, 16));
            }
        }
    }
    EXPECT_GT(hashed, 30u);
}

TEST_F(VirtioNetRssTest, ConfigurationEdgesAndRefusals)
{
    // No hash reports: the commit falls back to software with its warning.
    start(bit(VIRTIO_NET_F_MQ) | bit(VIRTIO_NET_F_RSS), false);
    EXPECT_FALSE(n->rss_data.populate_hash);
    RssCmd full;
    full.mask = 127;
    full.table.assign(128, 0);
    for (unsigned i = 0; i < 128; i++) {
        full.table[i] = (uint16_t)(i % 4);
    }
    std::string printed;
    ASSERT_EQ(rss(full, &printed), VIRTIO_NET_OK);
    EXPECT_TRUE(n->rss_data.enabled);
    EXPECT_TRUE(n->rss_data.enabled_software_rss);
    EXPECT_EQ(n->rss_data.indirections_len, 128);
    EXPECT_EQ(n->rss_data.indirections_table[127], 3);
    EXPECT_EQ(printed, "warning: Can't load eBPF RSS - fallback to software RSS\n");
    // Each commit warns again.
    ASSERT_EQ(rss(full, &printed), VIRTIO_NET_OK);
    EXPECT_NE(printed.find("fallback to software RSS"), std::string::npos);

    // Refusals: each leaves RSS disabled and the pair count as it was.
    auto with = [&](auto change) {
        RssCmd c = full;
        change(c);
        return c;
    };
    struct Case {
        const char *what;
        RssCmd cmd;
        size_t cut; // bytes dropped from the end of the payload
    } cases[] = {
        {"length 3", with([](RssCmd &c) {
             c.mask = 2;
             c.table.resize(3);
         }),
         0},
        {"length 256", with([](RssCmd &c) {
             c.mask = 255;
             c.table.assign(256, 0);
         }),
         0},
        {"mask 0xffff", with([](RssCmd &c) {
             c.mask = 0xffff;
             c.table.clear();
         }),
         0},
        {"default queue 4", with([](RssCmd &c) { c.unclassified = 4; }), 0},
        {"entry 4", with([](RssCmd &c) { c.table[77] = 4; }), 0},
        {"no pairs", with([](RssCmd &c) { c.max_tx_vq = 0; }), 0},
        {"five pairs", with([](RssCmd &c) { c.max_tx_vq = 5; }), 0},
        {"key of 41", with([](RssCmd &c) { c.key.push_back(0); }), 0},
        {"types without a key", with([](RssCmd &c) { c.key.clear(); }), 0},
        {"short key", full, 1},
        {"no key length", full, 41},
        {"short table", full, 44},
        {"fixed part cut", with([](RssCmd &c) { c.table.clear(); }), 0},
    };
    // The fixed part cut: 7 bytes in all.
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(rss(full), VIRTIO_NET_OK);
        ASSERT_TRUE(n->rss_data.enabled);
        Bytes payload = c.cmd.bytes();
        if (std::string(c.what) == "fixed part cut") {
            payload.resize(7);
        }
        payload.resize(payload.size() - c.cut);
        testing::internal::CaptureStderr();
        EXPECT_EQ(mq_cmd(VIRTIO_NET_CTRL_MQ_RSS_CONFIG, payload), VIRTIO_NET_ERR);
        testing::internal::GetCapturedStderr();
        EXPECT_FALSE(n->rss_data.enabled);
        EXPECT_EQ(n->curr_queue_pairs, 4);
        EXPECT_FALSE(vdev->broken);
    }
    // An error after the fixed part keeps the new hash types (as the
    // device always did).
    RssCmd bad = full;
    bad.types = VIRTIO_NET_RSS_HASH_TYPE_IPv6;
    bad.unclassified = 9;
    EXPECT_EQ(rss(bad), VIRTIO_NET_ERR);
    EXPECT_EQ(n->rss_data.runtime_hash_types, VIRTIO_NET_RSS_HASH_TYPE_IPv6);

    // A shorter key replaces only its own bytes.
    ASSERT_EQ(rss(full), VIRTIO_NET_OK);
    RssCmd shortkey = full;
    shortkey.key = Bytes(8, 0x11);
    ASSERT_EQ(rss(shortkey), VIRTIO_NET_OK);
    EXPECT_EQ(Bytes(n->rss_data.key, n->rss_data.key + 40),
              cat({Bytes(8, 0x11), Bytes(kRssKey.begin() + 8, kRssKey.end())}));

    // No hash types and no key: RSS off, the pairs taken.
    RssCmd off = full;
    off.types = 0;
    off.key.clear();
    off.max_tx_vq = 2;
    EXPECT_EQ(rss(off), VIRTIO_NET_OK);
    EXPECT_FALSE(n->rss_data.enabled);
    EXPECT_EQ(n->curr_queue_pairs, 2);

    // The hash configuration needs hash reports.
    Bytes p = cat({le32(1), Bytes(8, 0), {40}, kRssKey});
    EXPECT_EQ(mq_cmd(VIRTIO_NET_CTRL_MQ_HASH_CONFIG, p), VIRTIO_NET_ERR);
    EXPECT_FALSE(n->rss_data.enabled);
}

TEST_F(VirtioNetRssTest, RssNeedsTheFeature)
{
    start(bit(VIRTIO_NET_F_MQ));
    EXPECT_EQ(rss(RssCmd()), VIRTIO_NET_ERR);
    EXPECT_FALSE(n->rss_data.enabled);
    // Steering stays off: every frame lands on the first pair.
    for (Fields &f : steer_frames()) {
        from_peer(unhex(f["frame"]));
    }
    EXPECT_EQ(used(), (std::vector<unsigned>{21, 0, 0, 0}));
}

// ---- Coalescing -------------------------------------------------------------------------------

// An IPv4/TCP segment between two fixed endpoints.
struct Seg {
    uint32_t seq = 1000, ack = 5000;
    uint16_t win = 1000;
    uint16_t flags = 0x10; // ACK
    size_t payload = 1000;
    bool df = true;
    uint8_t tos = 0;
    unsigned options = 0; // 32-bit words of TCP options
    uint16_t sport = 40000;
    size_t pad = 0; // Ethernet padding after the datagram
    bool v6 = false;
    uint8_t tclass = 0; // IPv6 traffic class
    Bytes frame() const
    {
        size_t tcp_len = 20 + 4 * options;
        size_t ip_len = 20 + tcp_len + payload;
        Bytes f = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56, 0x52,
                   0x54, 0x00, 0xab, 0xcd, 0xef, 0x08, 0x00};
        // 10.0.2.2 -> 10.0.2.15
        Bytes ip = {0x45,
                    tos,
                    (uint8_t)(ip_len >> 8),
                    (uint8_t)ip_len,
                    0,
                    1,
                    (uint8_t)(df ? 0x40 : 0),
                    0,
                    64,
                    6,
                    0,
                    0};
        ip = cat({ip, {10, 0, 2, 2, 10, 0, 2, 15}});
        if (v6) {
            // fd00::2 -> fd00::15, the payload length without the IP header
            f[12] = 0x86;
            f[13] = 0xdd;
            size_t plen = tcp_len + payload;
            ip = {(uint8_t)(0x60 | tclass >> 4), (uint8_t)(tclass << 4), 0, 0,
                  (uint8_t)(plen >> 8),          (uint8_t)plen,          6, 64};
            Bytes src(16, 0), dst(16, 0);
            src[0] = dst[0] = 0xfd;
            src[15] = 2;
            dst[15] = 0x15;
            ip = cat({ip, src, dst});
        }
        f.insert(f.end(), ip.begin(), ip.end());
        Bytes tcp = cat({be16(sport),
                         be16(80),
                         be32(seq),
                         be32(ack),
                         {(uint8_t)((tcp_len / 4) << 4), (uint8_t)flags},
                         be16(win),
                         {0, 0, 0, 0}});
        tcp.insert(tcp.end(), 4 * options, 1);
        f.insert(f.end(), tcp.begin(), tcp.end());
        for (size_t i = 0; i < payload; i++) {
            f.push_back((uint8_t)(seq + i));
        }
        f.insert(f.end(), pad, 0);
        return f;
    }
    Seg next(size_t len = 1000) const
    {
        Seg s = *this;
        s.seq = seq + (uint32_t)payload;
        s.payload = len;
        return s;
    }
};

class VirtioNetRscTest : public VirtioNetRssTest
{
  protected:
    void start_rsc(bool headers = true)
    {
        start(bit(VIRTIO_NET_F_GUEST_TSO4) | bit(VIRTIO_NET_F_GUEST_TSO6) |
                  bit(VIRTIO_NET_F_RSC_EXT),
              headers, {{"guest_rsc_ext", "on"}});
    }
    // What reached the guest: each delivered frame after the 12-byte header
    // with the header's flags, gso_type and the two count words.
    struct Got {
        uint8_t flags, gso;
        uint16_t packets, dup_acks;
        Bytes frame;
    };
    std::vector<Got> delivered()
    {
        std::vector<Got> out;
        unsigned used = rxq[0].used_idx();
        unsigned i = 0;
        for (unsigned e = 0; e < used; e++) {
            auto [id, len] = rxq[0].used_elem(e);
            (void)id;
            // Each packet fills buffers in order; num_buffers says how many.
            hwaddr b = buf_of(0, i);
            unsigned nbufs = GuestRing::r16(b + 10);
            Got g{(uint8_t)mr(b, 1),
                  (uint8_t)mr(b + 1, 1),
                  GuestRing::r16(b + 6),
                  GuestRing::r16(b + 8),
                  {}};
            size_t total = len - n->guest_hdr_len;
            for (unsigned k = 1; k < nbufs; k++) {
                total += rxq[0].used_elem(e + k).second;
            }
            g.frame.resize(total);
            size_t off = 0;
            for (unsigned k = 0; k < nbufs; k++) {
                hwaddr from = buf_of(0, i + k) + (k ? 0 : n->guest_hdr_len);
                size_t chunk = std::min(total - off, (size_t)(k ? 4096 : 4096 - n->guest_hdr_len));
                address_space_read(&address_space_memory, from, MEMTXATTRS_UNSPECIFIED,
                                   g.frame.data() + off, chunk);
                off += chunk;
            }
            i += nbufs;
            e += nbufs - 1;
            out.push_back(g);
        }
        return out;
    }
    void purge()
    {
        ztest_clock_counter += n->rsc_timeout;
        zuvo_clock_run_timers(ZUVO_CLOCK_VIRTUAL);
    }
    VirtioNetRscStat &stat4()
    {
        VirtioNetRscChain *c = ZTAILQ_FIRST(&n->rsc_chains);
        EXPECT_NE(c, nullptr);
        return c->stat;
    }
};

TEST_F(VirtioNetRscTest, ThreeInOrderSegmentsBecomeOne)
{
    start_rsc();
    ASSERT_TRUE(n->rsc4_enabled);
    ASSERT_EQ(n->host_hdr_len, n->guest_hdr_len);
    Seg a;
    a.pad = 0;
    Seg b = a.next(), c = b.next();
    c.flags = 0x18; // PSH does not end coalescing
    c.win = 1200;
    c.ack = 5100;
    for (const Seg &s : {a, b, c}) {
        ASSERT_EQ(from_peer(s.frame()), (ssize_t)(s.frame().size() + n->host_hdr_len));
    }
    EXPECT_EQ(rxq[0].used_idx(), 0u); // held back
    purge();
    std::vector<Got> got = delivered();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].flags, 4);
    EXPECT_EQ(got[0].gso, VIRTIO_NET_HDR_GSO_TCPV4);
    EXPECT_EQ(got[0].packets, 3);
    EXPECT_EQ(got[0].dup_acks, 0);
    // One segment of 3000 payload bytes: the first's headers with the last's
    // flags, acknowledgement and window, and the IP length updated.
    Seg whole = a;
    whole.payload = 3000;
    whole.flags = 0x18;
    whole.win = 1200;
    whole.ack = 5100;
    EXPECT_EQ(got[0].frame, whole.frame());
    EXPECT_EQ(eth_be16(&got[0].frame[16]), 3040);
    EXPECT_EQ(stat4().coalesced, 2u);
    EXPECT_EQ(stat4().timer, 1);
}

TEST_F(VirtioNetRscTest, FlowEndingAndBypassingSegments)
{
    struct Case {
        const char *what;
        std::function<Seg(Seg)> second; // the packet after one cached segment
        // What the guest sees, in order: the cached segment first ("c"),
        // the packet ("p"), or the packet merged into it ("m"), before the timer.
        const char *order;
    } cases[] = {
        {"in order", [](Seg s) { return s.next(); }, ""},
        {"FIN drains first",
         [](Seg s) {
             Seg n = s.next();
             n.flags = 0x11;
             return n;
         },
         "cp"},
        {"RST",
         [](Seg s) {
             Seg n = s.next();
             n.flags = 0x14;
             return n;
         },
         "cp"},
        {"URG",
         [](Seg s) {
             Seg n = s.next();
             n.flags = 0x30;
             return n;
         },
         "cp"},
        {"options",
         [](Seg s) {
             Seg n = s.next();
             n.options = 3;
             return n;
         },
         "cp"},
        {"SYN bypasses",
         [](Seg s) {
             Seg n = s.next();
             n.flags = 0x12;
             return n;
         },
         "p"},
        {"duplicate ACK",
         [](Seg s) {
             Seg n = s;
             n.payload = 0;
             return n;
         },
         "cp"},
        {"pure ACK forward",
         [](Seg s) {
             Seg n = s;
             n.payload = 0;
             n.ack += 10;
             return n;
         },
         "cp"},
        {"window update",
         [](Seg s) {
             Seg n = s;
             n.payload = 0;
             n.win = 900;
             return n;
         },
         ""},
        {"out of order",
         [](Seg s) {
             Seg n = s.next();
             n.seq += 1;
             return n;
         },
         "cp"},
        {"out of window",
         [](Seg s) {
             Seg n = s.next();
             n.seq += 70000;
             return n;
         },
         "cp"},
        {"ack out of window",
         [](Seg s) {
             Seg n = s;
             n.payload = 0;
             n.ack += 70000;
             return n;
         },
         "cp"},
        {"DF clear",
         [](Seg s) {
             Seg n = s.next();
             n.df = false;
             return n;
         },
         "p"},
        {"ECN",
         [](Seg s) {
             Seg n = s.next();
             n.tos = 2;
             return n;
         },
         "p"},
        {"short TCP header",
         [](Seg s) {
             Seg n = s.next();
             n.options = 0;
             n.flags = 0x10;
             return n;
         },
         ""},
        {"other flow",
         [](Seg s) {
             Seg n = s.next();
             n.sport = 40001;
             return n;
         },
         ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        start_rsc();
        Seg first;
        ASSERT_EQ(from_peer(first.frame()), (ssize_t)(first.frame().size() + n->host_hdr_len));
        Seg second = c.second(first);
        Bytes f2 = second.frame();
        if (std::string(c.what) == "short TCP header") {
            f2[14 + 20 + 12] = 0x40; // data offset 4: the payload would start inside the header
        }
        from_peer(f2);
        std::vector<Got> got = delivered();
        std::string order;
        for (const Got &g : got) {
            order += g.frame == first.frame() ? "c" : g.frame == f2 ? "p" : "?";
        }
        if (std::string(c.what) == "short TCP header") {
            EXPECT_EQ(order, "p");
        } else {
            EXPECT_EQ(order, c.order);
        }
        // Nothing stays behind after the timer, and nothing is lost.
        purge();
        got = delivered();
        size_t bytes = 0;
        for (const Got &g : got) {
            bytes += g.frame.size();
        }
        if (std::string(c.what) == "in order") {
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].packets, 2);
            EXPECT_EQ(bytes, first.frame().size() + 1000);
        } else if (std::string(c.what) == "window update") {
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].flags, 4); // marked coalesced
            EXPECT_EQ(got[0].packets, 1);
            EXPECT_EQ(eth_be16(&got[0].frame[14 + 20 + 14]), 900);
        } else if (std::string(c.what) == "other flow" ||
                   std::string(c.what) == "short TCP header") {
            EXPECT_EQ(got.size(), 2u);
        } else {
            EXPECT_EQ(got.size(), 2u);
            EXPECT_EQ(bytes, first.frame().size() + f2.size());
        }
        remove(pdev);
        pdev = nullptr;
        while (NetClientState *nc = ZTAILQ_LAST(&net_clients)) {
            zuvo_del_net_client(nc);
        }
        rx = tx = ctrl = {};
        address_space_set(&address_space_memory, kRxRing, 0, kRamSize - kRxRing,
                          MEMTXATTRS_UNSPECIFIED);
    }
}

TEST_F(VirtioNetRscTest, IPv6SegmentsCoalesceLikewise)
{
    start_rsc();
    ASSERT_TRUE(n->rsc6_enabled);
    Seg a;
    a.v6 = true;
    Seg b = a.next(), c = b.next();
    for (const Seg &s : {a, b, c}) {
        from_peer(s.frame());
    }
    // Traffic class bits (byte 1 above 0x3f) bypass; so does a SYN.
    Seg ecn = c.next();
    ecn.tclass = 0x05;
    Seg syn = c.next();
    syn.flags = 0x02;
    from_peer(ecn.frame());
    from_peer(syn.frame());
    std::vector<Got> got = delivered();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].frame, ecn.frame());
    EXPECT_EQ(got[1].frame, syn.frame());
    purge();
    got = delivered();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[2].flags, 4);
    EXPECT_EQ(got[2].gso, VIRTIO_NET_HDR_GSO_TCPV6);
    EXPECT_EQ(got[2].packets, 3);
    Seg whole = a;
    whole.payload = 3000;
    EXPECT_EQ(got[2].frame, whole.frame());
    EXPECT_EQ(eth_be16(&got[2].frame[18]), 3020);
}

TEST_F(VirtioNetRscTest, PaddingStaysBehindAndTheSizeLimitDrains)
{
    start_rsc();
    // A small segment with Ethernet padding: the padding is not merged.
    Seg a;
    a.payload = 2;
    a.pad = 4;
    Seg b = a.next(2);
    from_peer(a.frame());
    from_peer(b.frame());
    purge();
    std::vector<Got> got = delivered();
    ASSERT_EQ(got.size(), 1u);
    Seg whole = a;
    whole.payload = 4;
    whole.pad = 0;
    EXPECT_EQ(got[0].frame, whole.frame());

    // 30000 + 30000 + 5475 payload bytes make an IP length of exactly 65515;
    // one byte more drains the cached segment and follows it.
    Seg s1;
    s1.seq = 100000;
    s1.payload = 30000;
    Seg s2 = s1.next(30000), s3 = s2.next(5475), s4 = s3.next(1);
    unsigned before = (unsigned)got.size();
    for (const Seg &s : {s1, s2, s3}) {
        from_peer(s.frame());
    }
    EXPECT_EQ(delivered().size(), before);
    from_peer(s4.frame());
    got = delivered();
    ASSERT_EQ(got.size(), before + 2u);
    EXPECT_EQ(got[before].packets, 3);
    EXPECT_EQ(eth_be16(&got[before].frame[16]), 65515);
    EXPECT_EQ(got[before].frame.size(), 14u + 65515);
    EXPECT_EQ(got[before + 1].frame, s4.frame());
    EXPECT_EQ(stat4().over_size, 1u);
}

TEST_F(VirtioNetRscTest, APeerWithoutHeadersGetsTheWarningOnce)
{
    // In a child: the warning is given once in a process, so an earlier
    // case (or run) in this one would have taken it.
    auto receive_two = [this] {
        start_rsc(false);
        // The driver enabled coalescing, but the plain peer takes no headers.
        n->rsc4_enabled = 1;
        Seg a;
        from_peer(a.frame());
        from_peer(a.next().frame());
        fprintf(stderr, "header lengths %s, used %u, chains %s\n",
                n->host_hdr_len != n->guest_hdr_len ? "differ" : "agree", rxq[0].used_idx(),
                ZTAILQ_EMPTY(&n->rsc_chains) ? "none" : "some");
        exit(0);
    };
    EXPECT_EXIT(receive_two(), testing::ExitedWithCode(0),
                "^warning: virtio-net: host_hdr_len 0 != guest_hdr_len 12, skipping RSC\n"
                "header lengths differ, used 2, chains none\n$");
}
} // namespace
