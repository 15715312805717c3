// The virtio diagnostic commands: the decoding tables and their reversed
// lists, and the queue commands on rings crafted in guest RAM for the
// recording test device, including rings a hostile driver lays out; the
// commands only read, so the device serves requests as before afterwards.
#include "virtio-fixture.h"

#include "hw/virtio/virtio-zmp.h"
#include "monitor/hmp.h"
#include "zobject/zdict.h"
#include "zapi/zapi-commands-virtio.h"

#include <functional>
#include <string>
#include <vector>

using namespace virtio_test;

namespace
{
// Exercises the virtio diagnostic commands at three levels: the functions that turn bit masks into
// lists of texts, the query commands called directly, and the monitor handlers that print their
// results. The decoding tests need no device. The others create the test device, act as its driver
// through a GuestRing in guest RAM, and ask about it by its object path. Many requests are
// published without a kick, so the device has not taken them when a command looks. Results belong
// to the caller and are released with the matching zapi_free function.
constexpr hwaddr kRing = 0x10000;
constexpr hwaddr kBuf = 0x40000;
constexpr hwaddr kTable = 0x80000;

// Copies the texts, so the result stays usable after the list is freed. A null list gives an empty
// vector.
std::vector<std::string> strings(const strList *l)
{
    std::vector<std::string> v;
    for (; l; l = l->next) {
        v.push_back(l->value);
    }
    return v;
}

// The texts' names, the part before ':'.
std::vector<std::string> names(const strList *l)
{
    std::vector<std::string> v;
    for (const std::string &s : strings(l)) {
        // A text without a colon is kept whole, because find then returns npos.
        v.push_back(s.substr(0, s.find(':')));
    }
    return v;
}

// Bits 0 to 63 go in lo and bits 64 to 127 in hi; most device types use only the first. The caller
// frees the result.
VirtioDeviceFeatures *decode(uint16_t id, uint64_t lo, uint64_t hi = 0)
{
    uint64_t bits[2] = {lo, hi};
    return zmp_decode_features(id, bits);
}

// Consumes the error, so the caller's pointer is stale afterwards and must be set to null before
// it is passed to another command. No error gives an empty string.
std::string message(Error *err)
{
    std::string m = err ? error_get_pretty(err) : "";
    error_free(err);
    return m;
}
} // namespace

TEST(VirtioDecode, StatusListsComeOutReversed)
{
    VirtioDeviceStatus *s = zmp_decode_status(0x0f);
    EXPECT_EQ(names(s->statuses), (std::vector<std::string>{
                                      "VIRTIO_CONFIG_S_ACKNOWLEDGE", "VIRTIO_CONFIG_S_DRIVER",
                                      "VIRTIO_CONFIG_S_FEATURES_OK", "VIRTIO_CONFIG_S_DRIVER_OK"}));
    EXPECT_FALSE(s->has_unknown_statuses);
    zapi_free_VirtioDeviceStatus(s);

    // Without any named bit the list is null rather than missing some other way, and the rest is
    // reported as a number.
    s = zmp_decode_status(0x10);
    EXPECT_EQ(s->statuses, nullptr);
    EXPECT_TRUE(s->has_unknown_statuses);
    EXPECT_EQ(s->unknown_statuses, 16);
    zapi_free_VirtioDeviceStatus(s);

    // 0xd0 is 0x80 and 0x40, which have names, plus 0x10, which has none; only the latter may be
    // left in the unknown part.
    s = zmp_decode_status(0xd0);
    EXPECT_EQ(names(s->statuses),
              (std::vector<std::string>{"VIRTIO_CONFIG_S_FAILED", "VIRTIO_CONFIG_S_NEEDS_RESET"}));
    EXPECT_EQ(s->unknown_statuses, 0x10);
    zapi_free_VirtioDeviceStatus(s);
}

// A bit is looked up among the transport's names and the device's own; what neither names is
// returned as a mask. That mask has two 64-bit words, reported together or not at all.
TEST(VirtioDecode, FeaturesSplitIntoTransportDeviceAndUnknown)
{
    // A network card offering bits 0, 5 and 32.
    VirtioDeviceFeatures *f = decode(1, 1ull << 0 | 1ull << 5 | 1ull << 32);
    EXPECT_EQ(names(f->transports), (std::vector<std::string>{"VIRTIO_F_VERSION_1"}));
    EXPECT_TRUE(f->has_dev_features);
    // Bit 5 is listed before bit 0, so the order is not that of the bit numbers.
    EXPECT_EQ(names(f->dev_features),
              (std::vector<std::string>{"VIRTIO_NET_F_MAC", "VIRTIO_NET_F_CSUM"}));
    EXPECT_FALSE(f->has_unknown_dev_features);
    EXPECT_FALSE(f->has_unknown_dev_features2);
    zapi_free_VirtioDeviceFeatures(f);

    // Bit 4 of a network card has no name; the device list is there, empty.
    f = decode(1, 1ull << 4);
    EXPECT_TRUE(f->has_dev_features);
    EXPECT_EQ(f->dev_features, nullptr);
    EXPECT_TRUE(f->has_unknown_dev_features);
    EXPECT_EQ(f->unknown_dev_features, 1ull << 4);
    EXPECT_TRUE(f->has_unknown_dev_features2);
    EXPECT_EQ(f->unknown_dev_features2, 0u);
    zapi_free_VirtioDeviceFeatures(f);

    // Bits left over only above 63: both words reported.
    f = decode(2, 0, 1ull << 6);
    EXPECT_TRUE(f->has_unknown_dev_features);
    EXPECT_EQ(f->unknown_dev_features, 0u);
    EXPECT_EQ(f->unknown_dev_features2, 1ull << 6);
    zapi_free_VirtioDeviceFeatures(f);

    // The network card's names above 63.
    f = decode(1, 0, 1ull << 1 | 1ull << 3);
    EXPECT_EQ(names(f->dev_features),
              (std::vector<std::string>{"VIRTIO_NET_F_HOST_UDP_TUNNEL_GSO",
                                        "VIRTIO_NET_F_GUEST_UDP_TUNNEL_GSO"}));
    EXPECT_FALSE(f->has_unknown_dev_features);
    zapi_free_VirtioDeviceFeatures(f);
}

// Every bit of every device id, one at a time: it lands in exactly one
// place, the device tables name as many bits as they have rows, each under
// its device's prefix, and the ids without features name none.  The
// transport table is read first, so the network card's row for bit 27
// (shared with VIRTIO_F_ANY_LAYOUT) never shows.
TEST(VirtioDecode, EveryRowOfEveryTable)
{
    // Device ids that expect the same outcome share an entry. The field rows is the number of
    // named bits over all 128 positions, while bits picks out a few that must be among them, so
    // that a name moved to a wrong bit is noticed even when the total still fits.
    struct Table {
        std::vector<uint16_t> ids;
        unsigned rows;
        std::vector<std::string> prefixes;
        std::vector<unsigned> bits; // a few bits and where they land
    } tables[] = {
        {{1}, 38, {"VIRTIO_NET_F_", "VHOST_"}, {0, 6, 23, 26, 30, 53, 63, 65, 68}},
        {{2}, 19, {"VIRTIO_BLK_F_", "VHOST_"}, {0, 1, 7, 9, 11, 19, 26, 30}},
        {{3}, 3, {"VIRTIO_CONSOLE_F_"}, {0, 1, 2}},
        {{4, 18, 26}, 2, {"VHOST_"}, {26, 30}},
        {{5}, 6, {"VIRTIO_BALLOON_F_"}, {0, 5}},
        {{8}, 6, {"VIRTIO_SCSI_F_", "VHOST_"}, {0, 3, 26, 30}},
        {{16}, 7, {"VIRTIO_GPU_F_", "VHOST_"}, {0, 4, 26, 30}},
        {{19}, 3, {"VIRTIO_VSOCK_F_", "VHOST_"}, {1, 26, 30}},
        {{20}, 1, {"VHOST_F_LOG_ALL"}, {26}},
        {{23}, 7, {"VIRTIO_IOMMU_F_"}, {0, 6}},
        {{24}, 3, {"VIRTIO_MEM_F_"}, {0, 2}},
        {{34}, 3, {"VIRTIO_I2C_F_", "VHOST_"}, {0, 26, 30}},
        {{41}, 2, {"VIRTIO_GPIO_F_", "VHOST_USER_F_"}, {0, 30}},
        {{6,  7,  9,  10, 11, 12, 13, 17, 21, 22, 25, 27,
          28, 29, 30, 31, 32, 33, 35, 36, 37, 38, 39, 40},
         0,
         {},
         {}},
    };
    // These go to the transport list for each device id, including ids that have no features of
    // their own.
    const std::vector<unsigned> transport_bits = {24, 27, 28, 29, 32, 33, 34, 35, 36, 37, 40};
    for (const Table &t : tables) {
        for (uint16_t id : t.ids) {
            SCOPED_TRACE(id);
            unsigned named = 0;
            for (unsigned bit = 0; bit < 128; bit++) {
                // Shifting a 64-bit value by 64 or more is undefined, so the bit number selects
                // the word first. Bit 65 becomes lo 0 and hi 2.
                uint64_t lo = bit < 64 ? 1ull << bit : 0, hi = bit >= 64 ? 1ull << (bit - 64) : 0;
                VirtioDeviceFeatures *f = decode(id, lo, hi);
                bool transport = f->transports != nullptr;
                bool dev = f->dev_features != nullptr;
                bool unknown = f->has_unknown_dev_features;
                // The three flags add up as integers; a sum of 1 rules out both a lost bit and one
                // reported twice.
                EXPECT_EQ(transport + dev + unknown, 1) << bit;
                bool is_transport = std::find(transport_bits.begin(), transport_bits.end(), bit) !=
                                    transport_bits.end();
                EXPECT_EQ(transport, is_transport) << bit;
                if (dev) {
                    named++;
                    // One bit may yield one text only, so a duplicate row would be caught here.
                    ASSERT_EQ(f->dev_features->next, nullptr);
                    std::string text = f->dev_features->value;
                    bool prefixed = false;
                    for (const std::string &p : t.prefixes) {
                        // Searching backwards from position 0 can match only at the start, which
                        // makes this a prefix test.
                        prefixed |= text.rfind(p, 0) == 0;
                    }
                    EXPECT_TRUE(prefixed) << bit << " " << text;
                    EXPECT_NE(text.find(": "), std::string::npos) << text;
                }
                if (unknown) {
                    // The mask must come back in the word it was given in, with the other word
                    // zero.
                    EXPECT_EQ(f->unknown_dev_features, lo);
                    EXPECT_EQ(f->unknown_dev_features2, hi);
                }
                zapi_free_VirtioDeviceFeatures(f);
            }
            // Counts names that were actually shown. A feature added to a table needs its entry
            // above raised as well.
            EXPECT_EQ(named, t.rows);
            for (unsigned bit : t.bits) {
                VirtioDeviceFeatures *f =
                    decode(id, bit < 64 ? 1ull << bit : 0, bit >= 64 ? 1ull << (bit - 64) : 0);
                EXPECT_NE(f->dev_features, nullptr) << bit;
                zapi_free_VirtioDeviceFeatures(f);
            }
        }
    }
    // The transport texts, reversed.
    VirtioDeviceFeatures *f = decode(6, 1ull << 24 | 1ull << 28 | 1ull << 40);
    EXPECT_EQ(names(f->transports),
              (std::vector<std::string>{"VIRTIO_RING_F_INDIRECT_DESC", "VIRTIO_F_RING_RESET",
                                        "VIRTIO_F_NOTIFY_ON_EMPTY"}));
    zapi_free_VirtioDeviceFeatures(f);
}

// Bits 0 and 22 have names and bit 17 does not, so one call covers both the list and the leftover
// mask. The loop then tries the 64 bits singly and counts the named ones.
TEST(VirtioDecode, Protocols)
{
    VhostDeviceProtocols *p = zmp_decode_protocols(1ull << 0 | 1ull << 22 | 1ull << 17);
    EXPECT_EQ(names(p->protocols), (std::vector<std::string>{"VHOST_USER_PROTOCOL_F_SHMEM",
                                                             "VHOST_USER_PROTOCOL_F_MQ"}));
    EXPECT_TRUE(p->has_unknown_protocols);
    EXPECT_EQ(p->unknown_protocols, 1ull << 17);
    zapi_free_VhostDeviceProtocols(p);
    unsigned named = 0;
    for (unsigned bit = 0; bit < 64; bit++) {
        p = zmp_decode_protocols(1ull << bit);
        named += p->protocols != nullptr;
        zapi_free_VhostDeviceProtocols(p);
    }
    // Changes whenever a protocol feature gains or loses a name.
    EXPECT_EQ(named, 20u);
}

class VirtioZmpTest : public VirtioTest
{
  protected:
    // Two queues are requested so that queue 1 exists without being set up by the driver. The
    // commands find a device by its canonical object path, so that is looked up once for the tests
    // to use.
    void SetUp() override
    {
        VirtioTest::SetUp();
        create(TYPE_VIRTIO_TEST_PCI, {{"ioeventfd", "off"}, {"num-queues", "2"}});
        map_bars();
        char *p = object_get_canonical_path(OBJECT(vdev));
        ASSERT_NE(p, nullptr);
        path = p;
        g_free(p);
    }
    // A modern driver with queue 0 of NUM entries.
    GuestRing start(unsigned num = 256, uint64_t features = 1ull << VIRTIO_F_VERSION_1)
    {
        GuestRing r = modern_start(kRing, features, num);
        // The queue pointer belongs to the current device, so it is fetched again on each start. A
        // test that replaces the device must call this, or leave vq alone.
        vq = virtio_get_queue(vdev, 0);
        return r;
    }
    // The command takes the queue before the index; here the queue comes last because nearly every
    // test means queue 0. With has_index false the index argument is not used and the device's
    // next position is reported.
    VirtioQueueElement *element(Error **errp, bool has_index = false, uint16_t index = 0,
                                uint16_t queue = 0)
    {
        return zmp_x_query_virtio_queue_element(path.c_str(), queue, has_index, index, errp);
    }
    // For calls that must fail: checks that no element came back and returns the error text. The
    // element is freed all the same, so an unexpected success does not leak.
    std::string element_error(bool has_index = false, uint16_t index = 0, uint16_t queue = 0)
    {
        Error *err = nullptr;
        VirtioQueueElement *e = element(&err, has_index, index, queue);
        EXPECT_EQ(e, nullptr);
        zapi_free_VirtioQueueElement(e);
        return message(err);
    }
    // Queue 0 still serves: a two-buffer echo request published after
    // what is there, every request answered.
    void expect_serving(GuestRing &r)
    {
        // Takes descriptors 10 and 11, so the ring needs at least 12 entries and the caller's own
        // chains must stay clear of these two.
        r.set_desc(10, kBuf, 4, 0, 11);
        r.set_desc(11, kBuf + 0x100, 4, VRING_DESC_F_WRITE);
        r.set_desc(10, kBuf, 4, VRING_DESC_F_NEXT, 11);
        r.publish(10);
        kick_modern(0);
        run_main_loop();
        EXPECT_FALSE(vdev->broken);
        // Both the index the driver sees in guest memory and the device's own copy must have
        // caught up with everything published.
        EXPECT_EQ(r.used_idx(), r.avail_idx);
        EXPECT_EQ(vq->used_idx, r.avail_idx);
    }
    // Canonical path of the current device. It has to be read again after the device is replaced.
    std::string path;
    // Null until start() has run.
    VirtQueue *vq = nullptr;
};

TEST_F(VirtioZmpTest, ListAndStatus)
{
    Error *err = nullptr;
    VirtioInfoList *list = zmp_x_query_virtio(&err);
    ASSERT_EQ(err, nullptr);
    // Searched by path, since the list may hold other virtio devices too.
    bool found = false;
    for (VirtioInfoList *n = list; n; n = n->next) {
        if (n->value->path == path) {
            EXPECT_STREQ(n->value->name, vdev->name);
            found = true;
        }
    }
    EXPECT_TRUE(found);
    zapi_free_VirtioInfoList(list);

    // The start brings the status to 0x0f, which gives the four names expected below.
    start();
    VirtioStatus *s = zmp_x_query_virtio_status(path.c_str(), &error_abort);
    EXPECT_EQ(s->device_id, VIRTIO_ID_TEST);
    EXPECT_FALSE(s->vhost_started);
    EXPECT_EQ(s->vhost_dev, nullptr);
    EXPECT_STREQ(s->device_endian, "little");
    EXPECT_EQ(s->num_vqs, 2);
    EXPECT_EQ(
        names(s->status->statuses),
        (std::vector<std::string>{"VIRTIO_CONFIG_S_ACKNOWLEDGE", "VIRTIO_CONFIG_S_DRIVER",
                                  "VIRTIO_CONFIG_S_FEATURES_OK", "VIRTIO_CONFIG_S_DRIVER_OK"}));
    EXPECT_EQ(names(s->guest_features->transports),
              (std::vector<std::string>{"VIRTIO_F_VERSION_1"}));
    EXPECT_TRUE(s->guest_features->has_dev_features);
    EXPECT_STREQ(s->bus_name, vdev->bus_name);
    zapi_free_VirtioStatus(s);

    // Paths that do not name a realized virtio device.
    char *pci = object_get_canonical_path(OBJECT(pdev));
    // The proxy is an existing object of another type, the second path names nothing and the third
    // is empty. Each must be refused with the command's own wording, and those wordings differ.
    for (const char *p : std::vector<const char *>{pci, "/no/such/object", ""}) {
        SCOPED_TRACE(p);
        zapi_free_VirtioStatus(zmp_x_query_virtio_status(p, &err));
        EXPECT_EQ(message(err), std::string("Path ") + p + " is not a realized VirtIODevice");
        // The error has just been freed, and the next command needs an empty pointer to fill in.
        err = nullptr;
        zapi_free_VirtQueueStatus(zmp_x_query_virtio_queue_status(p, 0, &err));
        EXPECT_EQ(message(err), std::string("Path ") + p + " is not a VirtIODevice");
        err = nullptr;
        zapi_free_VirtVhostQueueStatus(zmp_x_query_virtio_vhost_queue_status(p, 0, &err));
        EXPECT_EQ(message(err), std::string("Path ") + p + " is not a VirtIODevice");
        err = nullptr;
        zapi_free_VirtioQueueElement(zmp_x_query_virtio_queue_element(p, 0, false, 0, &err));
        EXPECT_EQ(message(err), std::string("Path ") + p + " is not a VirtIO device");
        err = nullptr;
    }
    g_free(pci);

    // A virtio device not realized is neither found nor listed.
    Object *idle = object_new(TYPE_VIRTIO_TEST_DEVICE);
    object_property_add_child(object_get_root(), "idle-virtio", idle);
    // The root now holds its own reference through the child property, so the object outlives this
    // call and goes away with the unparent at the end.
    object_unref(idle);
    zapi_free_VirtioStatus(zmp_x_query_virtio_status("/idle-virtio", &err));
    EXPECT_EQ(message(err), "Path /idle-virtio is not a realized VirtIODevice");
    err = nullptr;
    list = zmp_x_query_virtio(&error_abort);
    for (VirtioInfoList *n = list; n; n = n->next) {
        EXPECT_STRNE(n->value->path, "/idle-virtio");
    }
    zapi_free_VirtioInfoList(list);
    object_unparent(idle);

    // Here the path is right and the queue exists; the refusal is about vhost not running.
    zapi_free_VirtVhostQueueStatus(zmp_x_query_virtio_vhost_queue_status(path.c_str(), 0, &err));
    EXPECT_EQ(message(err), "Error: vhost device has not started yet");
}

TEST_F(VirtioZmpTest, QueueStatusAndRefusedQueues)
{
    // A size other than the default of 256 lets vring_num and vring_num_default be told apart.
    GuestRing r = start(64);
    r.set_desc(0, kBuf, 4, 0);
    r.publish(0);
    kick_modern(0);
    run_main_loop();
    VirtQueueStatus *s = zmp_x_query_virtio_queue_status(path.c_str(), 0, &error_abort);
    EXPECT_EQ(s->queue_index, 0);
    EXPECT_EQ(s->vring_num, 64u);
    EXPECT_EQ(s->vring_num_default, 256u);
    EXPECT_EQ(s->vring_desc, r.desc);
    EXPECT_EQ(s->vring_avail, r.avail);
    EXPECT_EQ(s->vring_used, r.used);
    EXPECT_TRUE(s->has_last_avail_idx);
    // One request was published, taken and completed, so the three indexes stand at 1 and nothing
    // is in flight.
    EXPECT_EQ(s->last_avail_idx, 1);
    EXPECT_TRUE(s->has_shadow_avail_idx);
    EXPECT_EQ(s->shadow_avail_idx, 1);
    EXPECT_EQ(s->used_idx, 1);
    EXPECT_EQ(s->inuse, 0u);
    zapi_free_VirtQueueStatus(s);

    // Queue 1 exists (size 256) though the driver left it alone; 2 is an
    // unused slot, 1024 beyond the table.
    for (uint16_t q : {2, 1023, 1024, 65535}) {
        SCOPED_TRACE(q);
        Error *err = nullptr;
        zapi_free_VirtQueueStatus(zmp_x_query_virtio_queue_status(path.c_str(), q, &err));
        // Both queue commands must give the same text for the same bad number.
        EXPECT_EQ(message(err), "Invalid virtqueue number " + std::to_string(q));
        EXPECT_EQ(element_error(false, 0, q), "Invalid virtqueue number " + std::to_string(q));
    }
}

TEST_F(VirtioZmpTest, ElementListsTheChainLastFirst)
{
    GuestRing r = start();
    r.set_desc(5, kBuf, 0x10, VRING_DESC_F_NEXT, 7);
    r.set_desc(7, kBuf + 0x100, 0x20, VRING_DESC_F_NEXT | VRING_DESC_F_WRITE, 2);
    r.set_desc(2, kBuf + 0x200, 0x30, VRING_DESC_F_WRITE);
    // Not followed by a kick: the device has not taken the request, so its next position is still
    // 0 and that is the one reported.
    r.publish(5);
    r.set_avail_flags(VRING_AVAIL_F_NO_INTERRUPT);
    // Noted before the query, because looking up the available index could easily update the
    // device's cached copy.
    uint16_t shadow = vq->shadow_avail_idx;

    VirtioQueueElement *e = element(&error_abort);
    EXPECT_STREQ(e->name, vdev->name);
    // This is the number of the chain's first descriptor, not a position in the available ring.
    EXPECT_EQ(e->index, 5u);
    EXPECT_EQ(e->avail->flags, VRING_AVAIL_F_NO_INTERRUPT);
    EXPECT_EQ(e->avail->idx, 1);
    EXPECT_EQ(e->avail->ring, 5);
    EXPECT_EQ(e->used->idx, 0);
    std::vector<std::tuple<uint64_t, uint32_t, std::vector<std::string>>> got;
    for (VirtioRingDescList *n = e->descs; n; n = n->next) {
        got.emplace_back(n->value->addr, n->value->len, strings(n->value->flags));
    }
    using F = std::vector<std::string>;
    // The chain runs 5, 7, 2 and is listed as 2, 7, 5. The flag names within a descriptor are
    // reversed in the same way, so write precedes next.
    EXPECT_EQ(got, (std::vector<std::tuple<uint64_t, uint32_t, F>>{
                       {kBuf + 0x200, 0x30, F{"write"}},
                       {kBuf + 0x100, 0x20, F{"write", "next"}},
                       {kBuf, 0x10, F{"next"}},
                   }));
    zapi_free_VirtioQueueElement(e);
    // Reading changed nothing the device keeps.
    EXPECT_EQ(vq->shadow_avail_idx, shadow);
    EXPECT_EQ(vq->last_avail_idx, 0);

    // Every named flag, the unnamed bits left out.
    r.set_desc(5, kBuf, 0x10, 0x8000 | 0x80 | 0x7f08 | VRING_DESC_F_WRITE);
    e = element(&error_abort);
    ASSERT_NE(e->descs, nullptr);
    // 0x8000 is used and 0x80 is avail. The mask 0x7f08 covers bits 3 and 8 to 14, which have no
    // names and must not appear. The next flag is absent too, so the chain ends here.
    EXPECT_EQ(strings(e->descs->value->flags), (F{"used", "avail", "write"}));
    zapi_free_VirtioQueueElement(e);
}

TEST_F(VirtioZmpTest, IndexIsTakenModuloTheRingSize)
{
    GuestRing r = start(256);
    // Head 9 at position 44, head 3 at position 0.
    GuestRing::w16(r.avail + 4 + 2 * 44, 9);
    // The available ring's entries start at offset 4, after the flags and the index, and take two
    // bytes each. The index itself is not advanced, so the command must accept positions that were
    // never published.
    GuestRing::w16(r.avail + 4, 3);
    r.set_desc(9, kBuf, 0x44, 0);
    r.set_desc(3, kBuf, 0x33, 0);
    // In a ring of 256, position 300 wraps to 44 and finds head 9, while 256 wraps to 0 and finds
    // head 3.
    for (auto [has, index, head] : {std::tuple{true, 300, 9}, std::tuple{true, 44, 9},
                                    std::tuple{true, 256, 3}, std::tuple{false, 0, 3}}) {
        VirtioQueueElement *e = element(&error_abort, has, (uint16_t)index);
        EXPECT_EQ(e->index, (uint32_t)head) << index;
        zapi_free_VirtioQueueElement(e);
    }
    // Without an index: the position the device takes next.
    vq->last_avail_idx = 300;
    VirtioQueueElement *e = element(&error_abort);
    EXPECT_EQ(e->index, 9u);
    zapi_free_VirtioQueueElement(e);
    // Puts the device's position back to where the ring really stands.
    vq->last_avail_idx = 0;

    // A ring whose size is no power of two wraps at its size too.
    vq = nullptr;
    r = start(100);
    GuestRing::w16(r.avail + 4 + 2 * 5, 7);
    r.set_desc(7, kBuf, 0x77, 0);
    // 205 modulo 100 is 5, where head 7 was written. Masking with the size less one would give 65
    // instead.
    e = element(&error_abort, true, 205);
    EXPECT_EQ(e->index, 7u);
    zapi_free_VirtioQueueElement(e);
}

TEST_F(VirtioZmpTest, IndirectTable)
{
    GuestRing r = start(16, 1ull << VIRTIO_F_VERSION_1 | 1ull << VIRTIO_RING_F_INDIRECT_DESC);
    // 32 bytes hold two descriptors of 16 bytes each.
    r.set_desc(0, kTable, 32, VRING_DESC_F_INDIRECT);
    GuestRing::set_table_desc(kTable, 0, kBuf, 8, VRING_DESC_F_NEXT, 1);
    GuestRing::set_table_desc(kTable, 1, kBuf + 8, 8, VRING_DESC_F_WRITE);
    r.publish(0);
    VirtioQueueElement *e = element(&error_abort);
    ASSERT_NE(e->descs, nullptr);
    EXPECT_EQ(e->descs->value->addr, kBuf + 8);
    ASSERT_NE(e->descs->next, nullptr);
    EXPECT_EQ(e->descs->next->value->addr, kBuf);
    // Only the table's two entries are listed; descriptor 0, which points to the table, is not one
    // of them.
    EXPECT_EQ(e->descs->next->next, nullptr);
    zapi_free_VirtioQueueElement(e);
    // The indirect request is still pending, so the device now has to serve it together with the
    // echo request.
    expect_serving(r);
}

// Rings a hostile driver lays out: each answered through the command's
// error, nothing read beyond what is mapped, the walk bounded, and the
// device left as it was, serving the next request.
TEST_F(VirtioZmpTest, BadRingsAnswerWithAnError)
{
    // The message is compared in full, not searched for. Each craft function gets a newly started
    // ring of 16 entries and leaves its bad request published but not kicked.
    struct Case {
        std::string message;
        std::function<void(GuestRing &)> craft;
    } cases[] = {
        {"Desc next is 16",
         [](GuestRing &r) {
             // Descriptors are numbered 0 to 15, so 16 is the first number outside.
             r.set_desc(0, kBuf, 8, VRING_DESC_F_NEXT, 16);
             r.publish(0);
         }},
        {"Desc next is 2",
         [](GuestRing &r) {
             r.set_desc(0, kTable, 32, VRING_DESC_F_INDIRECT);
             // Inside a table the limit is the table's own size: 32 bytes hold entries 0 and 1, so
             // 2 is out of range although the ring itself has 16.
             GuestRing::set_table_desc(kTable, 0, kBuf, 8, VRING_DESC_F_NEXT, 2);
             r.publish(0);
         }},
        {"Looped descriptor",
         [](GuestRing &r) {
             // Two descriptors that point at each other. The walk must end by its own bound, since
             // no descriptor ends the chain.
             r.set_desc(0, kBuf, 8, VRING_DESC_F_NEXT, 1);
             r.set_desc(1, kBuf, 8, VRING_DESC_F_NEXT, 0);
             r.publish(0);
         }},
        {"Looped descriptor",
         [](GuestRing &r) {
             r.set_desc(0, kTable, 32, VRING_DESC_F_INDIRECT);
             GuestRing::set_table_desc(kTable, 0, kBuf, 8, VRING_DESC_F_NEXT, 1);
             // The second entry names itself as its successor, the shortest possible loop.
             GuestRing::set_table_desc(kTable, 1, kBuf, 8, VRING_DESC_F_NEXT, 1);
             r.publish(0);
         }},
        {"Guest says index 16 is available", [](GuestRing &r) { r.publish(16); }},
        {"Cannot map indirect buffer",
         [](GuestRing &r) {
             // The table begins 16 bytes before the end of RAM and claims 32, so only its first
             // entry is backed.
             r.set_desc(0, kRamSize - 16, 32, VRING_DESC_F_INDIRECT);
             r.publish(0);
         }},
        {"Cannot map indirect buffer",
         [](GuestRing &r) {
             // This address is 16 below the 64-bit limit, so adding 32 wraps around to 16; a plain
             // comparison of the end address would accept it.
             r.set_desc(0, ~0ull - 15, 32, VRING_DESC_F_INDIRECT);
             r.publish(0);
         }},
        {"Invalid size for indirect buffer table",
         [](GuestRing &r) {
             // 24 is not a multiple of the 16-byte descriptor size.
             r.set_desc(0, kTable, 24, VRING_DESC_F_INDIRECT);
             r.publish(0);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        GuestRing r = start(16, 1ull << VIRTIO_F_VERSION_1 | 1ull << VIRTIO_RING_F_INDIRECT_DESC);
        c.craft(r);
        // Taken after the ring is crafted and before the query, so that a change can only be the
        // command's doing.
        uint16_t shadow = vq->shadow_avail_idx, last = vq->last_avail_idx;
        uint8_t status = vdev->status;
        EXPECT_EQ(element_error(), c.message);
        EXPECT_FALSE(vdev->broken);
        EXPECT_EQ(vdev->status, status);
        EXPECT_EQ(vq->shadow_avail_idx, shadow);
        EXPECT_EQ(vq->last_avail_idx, last);
        // The bad request left where the device would meet it: the driver
        // replaces it and the queue serves on.
        r.set_avail_idx(0);
        expect_serving(r);
    }

    // Rings the device's caches no longer cover.
    GuestRing r = start(16);
    r.set_desc(0, kBuf, 8, 0);
    r.publish(0);
    vq->vring.num = 32; // the caches were built for 16
    // 32 descriptors need 512 bytes, but the cached mapping covers the 256 bytes of 16.
    EXPECT_EQ(element_error(), "Cannot map descriptor ring");
    // Restored so that the size agrees with the caches again for whatever uses the queue next.
    vq->vring.num = 16;
    EXPECT_FALSE(vdev->broken);
}

TEST_F(VirtioZmpTest, PackedRingRefused)
{
    // The device made by SetUp has split rings and the ring format is chosen by a property at
    // creation, so it is replaced and its path read anew.
    remove(pdev);
    pdev = nullptr;
    create(TYPE_VIRTIO_TEST_PCI, {{"ioeventfd", "off"}, {"packed", "on"}});
    map_bars();
    char *p = object_get_canonical_path(OBJECT(vdev));
    path = p;
    g_free(p);
    modern_start(kRing, 1ull << VIRTIO_F_VERSION_1 | 1ull << VIRTIO_F_RING_PACKED, 16);
    // Without the feature accepted, the refusal below would not be about packed rings at all.
    ASSERT_TRUE(virtio_vdev_has_feature(vdev, VIRTIO_F_RING_PACKED));
    EXPECT_EQ(element_error(), "Packed ring not supported");
    // The status command reads any ring.
    VirtQueueStatus *s = zmp_x_query_virtio_queue_status(path.c_str(), 0, &error_abort);
    EXPECT_EQ(s->vring_num, 16u);
    zapi_free_VirtQueueStatus(s);
}

// What an "info" item's handler prints for PATH and the integer ARGS.
static std::string hmp_output(HMPHandler *handler, const std::string &path,
                              std::initializer_list<std::pair<const char *, int64_t>> args = {})
{
    // A monitor with no terminal attached; it gathers what the handler prints until the text is
    // taken. The dictionary holds the arguments under the names the handler looks up.
    MonitorHMP *mon = monitor_hmp_new_detached();
    ZDict *zdict = zdict_new();
    zdict_put_str(zdict, "path", path.c_str());
    for (const auto &a : args) {
        zdict_put_int(zdict, a.first, a.second);
    }
    handler(mon, zdict);
    zobject_unref(zdict);
    // Taken before the monitor is released. The buffer is ours to free and may be null when
    // nothing was printed.
    g_autofree char *out = monitor_hmp_take_output(mon);
    object_unref(OBJECT(mon));
    std::string text = out ? out : "";
    // The monitor writes its line ends for a terminal.
    for (size_t at; (at = text.find("\r\n")) != std::string::npos;) {
        // Removes the carriage return only. Each pass shortens the text by one, so the loop ends.
        text.erase(at, 1);
    }
    return text;
}

TEST_F(VirtioZmpTest, MonitorItems)
{
    remove(pdev);
    pdev = nullptr;
    // Bit 4 and bit 67 have no name for this device id; bit 26 has.
    create(TYPE_VIRTIO_TEST_PCI,
           {{"ioeventfd", "off"},
            {"x-features-extra", std::to_string(1ull << 4 | 1ull << 26).c_str()},
            {"x-features-hi", "8"}});
    map_bars();
    char *p = object_get_canonical_path(OBJECT(vdev));
    path = p;
    g_free(p);
    GuestRing r = start(16);
    // The comparison with position 0 that follows requires the output to begin with this heading,
    // not merely to contain it.
    std::string out = hmp_output(hmp_virtio_status, path);
    EXPECT_EQ(out.rfind(path + ":\n  device_name:             " + vdev->name +
                            " \n  device_id:               4\n",
                        0),
              0u)
        << out;
    // Each piece spans several lines, so the order of the sections and the commas between entries
    // are checked along with the words. Unknown features are printed with the high word first: bit
    // 67 gives the 8 on the left and bit 4 the 10 on the right.
    for (const char *want :
         {"  status:\n\tVIRTIO_CONFIG_S_ACKNOWLEDGE: Valid virtio device found,\n"
          "\tVIRTIO_CONFIG_S_DRIVER: Guest OS compatible with device,\n"
          "\tVIRTIO_CONFIG_S_FEATURES_OK: Feature negotiation complete,\n"
          "\tVIRTIO_CONFIG_S_DRIVER_OK: Driver setup and ready\n  Guest features:\n"
          "\tVIRTIO_F_VERSION_1: Device compliant for v1 spec (legacy)\n  Host features:\n",
          "\tVHOST_F_LOG_ALL: Logging write descriptors supported\n"
          "  unknown-features(0x00000000000000080000000000000010)\n  Backend features:\n",
          "  num_vqs:                 1\n", "  endianness:              little\n"}) {
        EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
    }

    r.set_desc(5, kBuf, 0x10, VRING_DESC_F_NEXT, 7);
    r.set_desc(7, kBuf + 0x100, 0x20, VRING_DESC_F_NEXT | VRING_DESC_F_WRITE, 2);
    r.set_desc(2, kBuf + 0x200, 0x30, 0);
    r.publish(5);
    // Index 16 in a ring of 16 wraps to position 0, whose head is 5. Descriptor 2 has no flags, so
    // its line ends without parentheses.
    EXPECT_EQ(hmp_output(hmp_virtio_queue_element, path, {{"queue", 0}, {"index", 16}}),
              path + ":\n  device_name: " + vdev->name +
                  "\n  index:   5\n  desc:\n    descs:\n"
                  "        addr 0x40200 len 48,\n"
                  "        addr 0x40100 len 32 (write, next),\n"
                  "        addr 0x40000 len 16 (next)\n"
                  "  avail:\n    flags: 0\n    idx:   1\n    ring:  5\n"
                  "  used:\n    flags: 0\n    idx:   0\n");
    out = hmp_output(hmp_virtio_queue_status, path, {{"queue", 0}});
    // The request was published but never kicked, so the device's own indexes are still 0 although
    // the ring's index reads 1 above.
    EXPECT_NE(out.find("  signalled_used_valid: false\n  last_avail_idx:       0\n"
                       "  shadow_avail_idx:     0\n  VRing:\n    num:          16\n"
                       "    num_default:  256\n"),
              std::string::npos)
        << out;
}
