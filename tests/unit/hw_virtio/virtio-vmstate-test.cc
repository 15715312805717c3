// The common device state on the memory-backed stream: round trips on
// split and packed rings in several states, one stream checked byte for
// byte against the stored layout, the refusals of crafted streams, and the
// in-flight request record.
#include "virtio-fixture.h"
#include "migration/vmstate.h"
#include "stream-util.h"

#include <functional>

using namespace virtio_test;

namespace
{
// Saves and loads the common virtio device state through in-memory streams and compares the device
// before and after. Streams come from three places: the device's own save, bytes assembled by hand
// with the put helpers, and saved bytes that a test then alters. Multi-byte values in the stream
// are big-endian, and the transport's share is captured from the bus class instead of being
// spelled out. Tests that check a load first clear or change the live state, so that a value found
// afterwards must have come from the stream or from guest memory.
constexpr hwaddr kRing = 0x10000;
constexpr hwaddr kBuf = 0x40000;

// Appends the high byte first, whatever the host's byte order: 0x0102 becomes 01 02. The wider
// helpers split their value into halves and end up here, so they share that order.
void put16(std::vector<uint8_t> &v, uint16_t x)
{
    v.push_back((uint8_t)(x >> 8));
    v.push_back((uint8_t)x);
}
void put32(std::vector<uint8_t> &v, uint32_t x)
{
    put16(v, (uint16_t)(x >> 16));
    put16(v, (uint16_t)x);
}
void put64(std::vector<uint8_t> &v, uint64_t x)
{
    put32(v, (uint32_t)(x >> 32));
    put32(v, (uint32_t)x);
}
// One length byte, then the text without a terminator, so a name may have at most 255 characters.
void put_name(std::vector<uint8_t> &v, const char *s)
{
    v.push_back((uint8_t)strlen(s));
    v.insert(v.end(), s, s + strlen(s));
}
} // namespace

class VirtioVmstateTest : public VirtioTest
{
  protected:
    // Since this adds a byte after what virtio_save wrote, a test that compares exact stream
    // contents has to call virtio_save itself.
    std::vector<uint8_t> save()
    {
        std::vector<uint8_t> bytes =
            zuvo_test_save_bytes([&](ZUVOFile *f) { EXPECT_EQ(virtio_save(vdev, f), 0); });
        bytes.push_back(0); // what follows the field in a real stream
        return bytes;
    }
    // The stream is closed whether or not the load succeeds, so one device can be fed several
    // streams in a row and the caller needs only the return value.
    int load(const std::vector<uint8_t> &bytes)
    {
        ZUVOFile *f = zuvo_test_input(bytes);
        int ret = virtio_load(vdev, f, 1);
        zuvo_fclose(f);
        return ret;
    }
    // Runs one of the bus class's save hooks on an empty stream. Expected streams built from this
    // stay independent of the transport's own layout, but a device must have been created first
    // because proxy is used.
    std::vector<uint8_t> transport(std::function<void(VirtioBusClass *, ZUVOFile *)> fn)
    {
        VirtioBusClass *k = VIRTIO_BUS_GET_CLASS(&proxy->bus);
        return zuvo_test_save_bytes([&](ZUVOFile *f) { fn(k, f); });
    }
};

// Each row goes through the same steps on a fresh device: start it, leave one request in flight,
// note the state, save, wipe, load and compare. Differences between rows are confined to the
// properties, the accepted features, the start method and the extra hook.
TEST_F(VirtioVmstateTest, RoundTrips)
{
    struct Row {
        const char *what;
        std::initializer_list<std::pair<const char *, const char *>> props;
        // Feature bits 0 to 63 and 64 to 127. A features_hi of 0x4 is therefore bit 66, one of the
        // two bits, 65 and 66, that the property value 0x6 offers.
        uint64_t features_lo, features_hi;
        bool legacy;
        std::function<void(VirtIODevice *)> extra;
    } rows[] = {
        {"modern split", {}, kVersion1 | (1ull << VIRTIO_RING_F_EVENT_IDX), 0, false, nullptr},
        {"legacy split", {}, 1ull << VIRTIO_RING_F_INDIRECT_DESC, 0, true, nullptr},
        {"features above bit 63", {{"x-features-hi", "0x6"}}, kVersion1, 0x4, false, nullptr},
        {"packed",
         {{"packed", "on"}},
         kVersion1 | (1ull << VIRTIO_F_RING_PACKED),
         0,
         false,
         nullptr},
        {"broken and disabled",
         {},
         kVersion1,
         0,
         false,
         [](VirtIODevice *d) {
             d->broken = true;
             d->disabled = true;
         }},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        create(TYPE_VIRTIO_TEST_PCI, row.props);
        map_bars();
        bool packed = row.features_lo & (1ull << VIRTIO_F_RING_PACKED);
        VirtQueue *vq = virtio_get_queue(vdev, 0);
        if (row.legacy) {
            legacy_start(kRing, (uint32_t)row.features_lo);
        } else {
            modern_start(kRing, row.features_lo, 64, VIRTIO_NO_VECTOR, 0, true);
            if (row.features_hi) {
                // Features are reached through 32-bit windows: selector 2 covers bits 64 to 95, so
                // writing 0x4 there accepts bit 66.
                mw(kCommon + VIRTIO_PCI_COMMON_GFSELECT, 2, 4);
                mw(kCommon + VIRTIO_PCI_COMMON_GF, (uint32_t)row.features_hi, 4);
            }
        }
        // A recognisable value in the configuration; it is zeroed before the load, so finding it
        // again proves the bytes were restored.
        static_cast<uint8_t *>(vdev->config)[3] = 0x77;
        // Two requests taken, one completed: one stays in flight.
        unsigned num = vq->vring.num;
        if (packed) {
            for (uint16_t i = 0; i < 2; i++) {
                // A packed descriptor takes 16 bytes: address at 0, length at 8, buffer id at 12
                // and flags at 14.
                GuestRing::w(kRing + 16 * i, &kBuf, 8);
                GuestRing::w32(kRing + 16 * i + 8, 8);
                GuestRing::w16(kRing + 16 * i + 12, i);
                // Bit 7 is the available flag and bit 15 the used flag. On the first lap of the
                // ring, available set with used clear marks a descriptor the device may take.
                GuestRing::w16(kRing + 16 * i + 14, 0x80);
            }
        } else {
            GuestRing r =
                row.legacy ? GuestRing::legacy(kRing, num) : GuestRing::modern(kRing, num);
            r.set_desc(0, kBuf, 8, 0);
            r.set_desc(1, kBuf, 8, 0);
            r.publish(0);
            r.publish(1);
        }
        auto *a = static_cast<VirtQueueElement *>(virtqueue_pop(vq, sizeof(VirtQueueElement)));
        auto *b = static_cast<VirtQueueElement *>(virtqueue_pop(vq, sizeof(VirtQueueElement)));
        ASSERT_NE(b, nullptr);
        virtqueue_push(vq, a, 0);
        g_free(a);
        // Runs after the ring work, so that broken and disabled are set on a device that already
        // holds an outstanding request.
        if (row.extra) {
            row.extra(vdev);
        }
        // Copies taken before the save; the live fields are wiped below and cannot serve as the
        // reference.
        const uint64_t features[2] = {vdev->guest_features_ex[0], vdev->guest_features_ex[1]};
        const uint16_t last = vq->last_avail_idx, used = vq->used_idx;
        const unsigned inuse = vq->inuse;
        const hwaddr desc = vq->vring.desc, avail = vq->vring.avail, usedr = vq->vring.used;
        const bool broken = vdev->broken, disabled = vdev->disabled, started = vdev->started;
        const uint8_t status = vdev->status;
        std::vector<uint8_t> bytes = save();

        // Forget it all, then load.
        virtqueue_detach_element(vq, b, 0);
        g_free(b);
        virtio_reset(vdev);
        vdev->status = 0;
        static_cast<uint8_t *>(vdev->config)[3] = 0;
        testing::internal::CaptureStderr();
        EXPECT_EQ(load(bytes), 0);
        std::string err = testing::internal::GetCapturedStderr();
        // A load can succeed and still print a complaint, so the captured output is checked for
        // one about features.
        EXPECT_EQ(err.find("unsupported"), std::string::npos) << err;
        EXPECT_EQ(vdev->guest_features_ex[0], features[0]);
        EXPECT_EQ(vdev->guest_features_ex[1], features[1]);
        EXPECT_EQ(vdev->status, status);
        EXPECT_EQ(static_cast<uint8_t *>(vdev->config)[3], 0x77);
        EXPECT_EQ(vq->vring.num, num);
        EXPECT_EQ(vq->vring.desc, desc);
        EXPECT_EQ(vq->vring.avail, avail);
        EXPECT_EQ(vq->vring.used, usedr);
        EXPECT_EQ(vq->last_avail_idx, last);
        EXPECT_EQ(vq->used_idx, used);
        EXPECT_EQ(vq->inuse, inuse);
        EXPECT_EQ(vdev->broken, broken);
        EXPECT_EQ(vdev->disabled, disabled);
        EXPECT_EQ(vdev->started, started);
        // The addresses alone are not enough to use the queue; the load must also have set up the
        // ring's memory caches again.
        EXPECT_NE(vq->vring.caches, nullptr);
        if (packed) {
            EXPECT_EQ(vq->shadow_avail_idx, last);
        }
        // The next row creates its own device, so this one goes first, and the pointer is cleared
        // so that it does not keep naming a removed device.
        remove(pdev);
        pdev = nullptr;
    }
}

// Builds the expected stream field by field in stored order and compares it with what virtio_save
// writes. Only the common part is pinned down here; the transport's two contributions are taken
// from the transport itself. Adding, dropping or reordering a stored field makes this test fail,
// which is the warning that existing streams would no longer match.
TEST_F(VirtioVmstateTest, StreamMatchesTheStoredLayout)
{
    create(TYPE_VIRTIO_TEST_PCI, {{"disable-modern", "on"}});
    map_bars();
    legacy_start(kRing, 1u << VIRTIO_RING_F_INDIRECT_DESC, false);
    // Values other than zero, so that a skipped or swapped field shows up as a difference.
    vdev->isr = 1;
    static_cast<uint8_t *>(vdev->config)[0] = 0xa5;
    VirtQueue *vq = virtio_get_queue(vdev, 0);
    vq->last_avail_idx = 0;

    std::vector<uint8_t> expect =
        transport([&](VirtioBusClass *k, ZUVOFile *f) { k->save_config(DEVICE(proxy), f); });
    // Acknowledge (1) plus driver (2); driver-ok (4) has not been set at this point.
    expect.push_back(3); // status
    expect.push_back(1); // isr
    put16(expect, 0);    // queue_sel
    // The fixed part has room for the low 32 feature bits only; the full 64 follow in a
    // subsection.
    put32(expect, 1u << VIRTIO_RING_F_INDIRECT_DESC);
    put32(expect, 16); // configuration length
    for (int i = 0; i < 16; i++) {
        expect.push_back(static_cast<uint8_t *>(vdev->config)[i]);
    }
    put32(expect, 1);                // queues
    put32(expect, 256);              // size
    // Only the descriptor address is stored per queue in this part. There is no field for the
    // available or used ring.
    put64(expect, kRing);            // descriptors
    put16(expect, 0);                // last_avail_idx
    put16(expect, VIRTIO_NO_VECTOR); // the transport's queue vector (MSI-X present)
    // "queue_reset" (bit 40) is offered: the accepted 64 bits travel again.
    ASSERT_TRUE(virtio_host_has_feature(vdev, VIRTIO_F_RING_RESET));
    // A subsection starts with the marker byte 0x05, followed by its length-prefixed name, a
    // 32-bit version and then its own fields.
    expect.push_back(0x05);
    put_name(expect, "virtio/64bit_features");
    put32(expect, 1);
    put64(expect, 1u << VIRTIO_RING_F_INDIRECT_DESC);
    expect.push_back(0x05); // subsection "virtio/extra_state"
    put_name(expect, "virtio/extra_state");
    put32(expect, 1);
    std::vector<uint8_t> extra =
        transport([&](VirtioBusClass *k, ZUVOFile *f) { k->save_extra_state(DEVICE(proxy), f); });
    expect.insert(expect.end(), extra.begin(), extra.end());

    // Calls virtio_save directly because the helper's trailing byte would count as a difference.
    std::vector<uint8_t> got =
        zuvo_test_save_bytes([&](ZUVOFile *f) { EXPECT_EQ(virtio_save(vdev, f), 0); });
    size_t first = 0;
    // Stops at the first unequal byte or at the end of the shorter stream. If the output merely
    // has extra bytes at the end, first still reaches expect.size(), and it is the size comparison
    // that fails.
    while (first < got.size() && first < expect.size() && got[first] == expect[first]) {
        first++;
    }
    EXPECT_EQ(got.size(), expect.size());
    EXPECT_EQ(first, expect.size())
        << "first difference at byte " << first << " of " << expect.size();
}

TEST_F(VirtioVmstateTest, CraftedStreamsAreRefused)
{
    create(TYPE_VIRTIO_TEST_PCI);
    map_bars();
    modern_start(kRing, kVersion1, 64);
    const std::vector<uint8_t> config =
        transport([&](VirtioBusClass *k, ZUVOFile *f) { k->save_config(DEVICE(proxy), f); });
    // The fixed items with the given configuration and queue data.
    auto stream = [&](uint32_t cfg_len, uint32_t nq, uint32_t size, uint64_t desc, uint16_t last,
                      uint64_t features) {
        std::vector<uint8_t> v = config;
        v.push_back(0xf);
        v.push_back(0);
        put16(v, 0);
        put32(v, (uint32_t)features);
        put32(v, cfg_len);
        v.insert(v.end(), cfg_len, 0x11);
        put32(v, nq);
        for (uint32_t i = 0; i < nq && i < 2; i++) {
            put32(v, size);
            put64(v, desc);
            put16(v, last);
            put16(v, VIRTIO_NO_VECTOR);
        }
        return v;
    };
    // Takes the stream by value and returns the extended copy, so the marker, name, version and
    // value are appended without touching the caller's stream.
    auto sub64 = [](std::vector<uint8_t> v, uint64_t features) {
        v.push_back(0x05);
        put_name(v, "virtio/64bit_features");
        put32(v, 1);
        put64(v, features);
        return v;
    };
    // An otherwise valid stream followed by a subsection with a 4096-byte body. It is expected to
    // load without error.
    std::vector<uint8_t> ringsize = stream(16, 1, 64, 0, 0, 0);
    ringsize.push_back(0x05);
    put_name(ringsize, "virtio/ringsize");
    put32(ringsize, 1);
    ringsize.insert(ringsize.end(), 4096, 0xee);

    // A null message means the stream must load. In the feature case, 1ull << 50 is printed as the
    // low half of a 128-bit number, 0004000000000000, behind sixteen zeros for the high half.
    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
        int ret;
        const char *message;
    } cases[] = {
        {"1025 queues", stream(16, 1025, 64, 0, 0, 0), -1, "Invalid number of virtqueues: 0x401"},
        {"size above the maximum", stream(16, 1, 257, 0, 0, 0), -1,
         "VQ 0 vring.num 257 exceeds allocated max 256"},
        {"no descriptors but an index", stream(16, 1, 64, 0, 5, 0), -1,
         "VQ 0 address 0x0 inconsistent with Host index 0x5"},
        {"descriptors without a size", stream(16, 1, 0, kRing, 0, 0), -1,
         "VQ 0 address 0x10000 without a ring size"},
        {"unoffered features", sub64(stream(16, 1, 64, 0, 0, 0), 1ull << 50), -1,
         "Features 0x00000000000000000004000000000000 unsupported. Allowed features: "
         "0x0000000000000000"},
        {"configuration 8 bytes longer", stream(24, 1, 64, 0, 0, 0), 0, nullptr},
        {"a ringsize subsection", ringsize, 0, nullptr},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        c.bytes.push_back(0);
        testing::internal::CaptureStderr();
        EXPECT_EQ(load(c.bytes), c.ret);
        std::string err = testing::internal::GetCapturedStderr();
        if (c.message) {
            EXPECT_NE(err.find(c.message), std::string::npos) << err;
        } else {
            // Byte 15 is the last of the 16 the device has. For the 24-byte configuration the load
            // must also step over the 8 surplus bytes, or the queue count would be read from the
            // middle of them.
            EXPECT_EQ(static_cast<uint8_t *>(vdev->config)[15], 0x11);
        }
    }
}

// The stream holds last_avail_idx, while the used and available indexes are read from guest memory
// on load. The test saves with one value and then changes memory, so that the two disagree by a
// chosen amount.
TEST_F(VirtioVmstateTest, GuestIndexesCheckedOnLoad)
{
    create(TYPE_VIRTIO_TEST_PCI);
    map_bars();
    GuestRing r = modern_start(kRing, kVersion1, 64);
    VirtQueue *vq = virtio_get_queue(vdev, 0);
    // With 64 entries, 10 - 8 gives 2 in flight. An available index of 100 is 90 ahead of 10, more
    // than the ring holds, so the load succeeds but marks the device broken. 200 - 8 is 192, also
    // more than 64, and there the load itself fails.
    struct Case {
        uint16_t last, used_in_memory, avail_in_memory;
        int ret;
        unsigned inuse;
        bool broken;
        const char *message;
    } cases[] = {
        {10, 8, 12, 0, 2, false, nullptr},
        {10, 8, 100, 0, 0, true,
         "VQ 0 size 0x40 Guest index 0x64 inconsistent with Host index 0xa"},
        {200, 8, 200, -1, 0, false, "VQ 0 size 0x40 < last_avail_idx 0xc8 - used_idx 0x8"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.last);
        // An earlier case can leave the device broken, and that state would be saved into the next
        // stream.
        vdev->broken = false;
        vq->last_avail_idx = c.last;
        std::vector<uint8_t> bytes = save();
        // The used ring begins with 16-bit flags, so its index is at offset 2.
        GuestRing::w16(r.used + 2, c.used_in_memory);
        r.set_avail_idx(c.avail_in_memory);
        testing::internal::CaptureStderr();
        EXPECT_EQ(load(bytes), c.ret);
        std::string err = testing::internal::GetCapturedStderr();
        if (c.message) {
            EXPECT_NE(err.find(c.message), std::string::npos) << err;
        }
        // After a refused load the queue's state is not specified here, so inuse and broken are
        // compared only on success.
        if (!c.ret) {
            EXPECT_EQ(vq->inuse, c.inuse);
            EXPECT_EQ(vdev->broken, c.broken);
        }
    }
}

TEST_F(VirtioVmstateTest, PackedPositionsOutsideTheRingAreRefused)
{
    create(TYPE_VIRTIO_TEST_PCI, {{"packed", "on"}});
    map_bars();
    modern_start(kRing, kVersion1 | (1ull << VIRTIO_F_RING_PACKED), 64);
    VirtQueue *vq = virtio_get_queue(vdev, 0);
    // Positions in a ring of 64 run from 0 to 63, so 64 is the first one outside, and 65
    // descriptors in flight are more than the ring has.
    struct Case {
        uint16_t last, used;
        unsigned inuse;
        int ret;
    } cases[] = {{3, 2, 1, 0}, {64, 0, 0, -EINVAL}, {0, 64, 0, -EINVAL}, {0, 0, 65, -EINVAL}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.last << " " << c.used << " " << c.inuse);
        vq->last_avail_idx = c.last;
        vq->used_idx = c.used;
        vq->inuse = c.inuse;
        std::vector<uint8_t> bytes = save();
        // Cleared after saving so that the count checked below can only come from the stream.
        vq->last_avail_idx = vq->used_idx = 0;
        vq->inuse = 0;
        testing::internal::CaptureStderr();
        EXPECT_EQ(load(bytes), c.ret);
        std::string err = testing::internal::GetCapturedStderr();
        if (c.ret) {
            EXPECT_NE(err.find("VQ 0 size 0x40: packed"), std::string::npos) << err;
        } else {
            EXPECT_EQ(vq->inuse, 1u);
        }
        // No element stands behind the loaded count, so it is taken back by hand.
        vq->inuse = 0;
    }
}

TEST_F(VirtioVmstateTest, InFlightElementRecord)
{
    for (bool packed : {false, true}) {
        SCOPED_TRACE(packed);
        create(TYPE_VIRTIO_TEST_PCI, {{"packed", packed ? "on" : "off"}});
        // One device-readable and two device-writable pieces. The differing counts make swapped in
        // and out fields visible.
        auto *e = static_cast<VirtQueueElement *>(virtqueue_alloc_element(64, 1, 2));
        e->index = 9;
        e->ndescs = 3;
        e->out_addr[0] = kBuf;
        e->out_sg[0].iov_len = 16;
        e->in_addr[0] = kBuf + 0x100;
        e->in_sg[0].iov_len = 32;
        e->in_addr[1] = kBuf + 0x200;
        e->in_sg[1].iov_len = 8;
        std::vector<uint8_t> bytes =
            zuvo_test_save_bytes([&](ZUVOFile *f) { zuvo_put_virtqueue_element(vdev, f, e); });
        // The size does not depend on the pieces in use: 16 bytes of header, two arrays of 1024
        // addresses (8192 each) and two of 1024 scatter entries (16384 each) make 49168. The
        // writable addresses start at 16, the readable ones at 8208 and the writable scatter
        // entries at 16400. On a packed ring a 4-byte descriptor count comes first.
        ASSERT_EQ(bytes.size(), 49168u + (packed ? 4 : 0));
        const uint8_t *rec = bytes.data() + (packed ? 4 : 0);
        EXPECT_EQ(rec[0], 9);
        EXPECT_EQ(rec[4], 1);                   // out_num
        EXPECT_EQ(rec[8], 2);                   // in_num
        EXPECT_EQ(rec[16 + 8 * 1 + 1], 0x02);   // in_addr[1] = 0x40200
        EXPECT_EQ(rec[16400 + 16 * 0 + 8], 32); // in_sg[0].len
        EXPECT_EQ(rec[8208 + 1], 0x00);         // out_addr[0] = 0x40000
        EXPECT_EQ(rec[8208 + 2], 0x04);
        for (int i = 0; i < 8; i++) {
            EXPECT_EQ(rec[16400 + i], 0) << i; // host pointers are not stored
        }
        bytes.push_back(0);
        ZUVOFile *f = zuvo_test_input(bytes);
        auto *back = static_cast<VirtQueueElement *>(zuvo_get_virtqueue_element(vdev, f, 64));
        zuvo_fclose(f);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->index, 9u);
        // The split record has no descriptor count, so one is expected back even though 3 was set
        // on the element.
        EXPECT_EQ(back->ndescs, packed ? 3u : 1u);
        EXPECT_EQ(back->in_num, 2u);
        EXPECT_EQ(back->in_addr[1], kBuf + 0x200);
        EXPECT_EQ(back->in_sg[0].iov_len, 32u);
        // The host pointers were stored as zero, so a non-null one shows that the buffer was
        // mapped again from its guest address.
        EXPECT_NE(back->in_sg[0].iov_base, nullptr);
        VirtQueue *vq = virtio_get_queue(vdev, 0);
        // This element was never popped from the queue, so its descriptors are counted as in use
        // first, giving the detach something to take back.
        vq->inuse = back->ndescs;
        virtqueue_detach_element(vq, back, 0);
        g_free(back);

        // A record that claims 1025 pieces, and (packed) no descriptors.
        std::vector<uint8_t> bad = bytes;
        // Offset 8 is in_num. The record is little-endian here, so the bytes 01 04 make 0x0401,
        // which is 1025, one more than the arrays hold.
        bad[(packed ? 4 : 0) + 8] = 0x01;
        bad[(packed ? 4 : 0) + 9] = 0x04;
        f = zuvo_test_input(bad);
        EXPECT_EQ(zuvo_get_virtqueue_element(vdev, f, 64), nullptr);
        zuvo_fclose(f);
        if (packed) {
            std::vector<uint8_t> zero = bytes;
            // The count prefix is big-endian, so its last byte holds the 3; clearing it leaves a
            // count of zero.
            zero[3] = 0;
            f = zuvo_test_input(zero);
            testing::internal::CaptureStderr();
            EXPECT_EQ(zuvo_get_virtqueue_element(vdev, f, 64), nullptr);
            testing::internal::GetCapturedStderr();
            zuvo_fclose(f);
        }
        g_free(e);
        remove(pdev);
        pdev = nullptr;
    }
}

// The field kind inside a device's own description, as concrete devices use it.
TEST_F(VirtioVmstateTest, FieldKindInADeviceDescription)
{
    // Stands in for a concrete device's description, with the common state as its single field, so
    // that the field kind is reached through the general save and load code.
    static const VMStateDescription device_desc = {
        .name = "virtio-test",
        .version_id = 1,
        .minimum_version_id = 1,
        .fields =
            (const VMStateField[]){
                // No offset is given, so it is zero and the handlers receive the device pointer
                // itself.
                VMStateField{.name = "virtio", .info = &virtio_vmstate_info, .flags = VMS_SINGLE},
                VMSTATE_END_OF_LIST(),
            },
    };
    create(TYPE_VIRTIO_TEST_PCI);
    map_bars();
    modern_start(kRing, kVersion1, 32);
    EXPECT_STREQ(virtio_vmstate_info.name, "virtio");
    std::vector<uint8_t> bytes = zuvo_test_save_bytes([&](ZUVOFile *f) {
        EXPECT_EQ(vmstate_save_state(f, &device_desc, vdev, nullptr, &error_abort), 0);
    });
    bytes.push_back(0);
    virtio_reset(vdev);
    ZUVOFile *f = zuvo_test_input(bytes);
    EXPECT_EQ(vmstate_load_state(f, &device_desc, vdev, 1, &error_abort), 0);
    zuvo_fclose(f);
    // The reset above dropped the driver's setup, so the status, the size of 32 and the ring
    // address must all come from the stream.
    EXPECT_EQ(vdev->status, 0xf);
    EXPECT_EQ(virtio_queue_get_num(vdev, 0), 32);
    EXPECT_EQ(virtio_queue_get_desc_addr(vdev, 0), kRing);
}
