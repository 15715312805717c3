// The packed ring from a driver's descriptors in guest RAM: chains across
// the ring end, the element's id, batched completion, event suppression,
// drop-all, available bytes and every refusal without advancing the ring.
#include "virtio-fixture.h"

#include "hw/virtio/virtio-internal.h"
#include "util/rcu.h"

#include <atomic>
#include <functional>
#include <thread>
#include <tuple>

using namespace virtio_test;

namespace
{
constexpr hwaddr kRing = 0x10000;
constexpr hwaddr kBuf = 0x40000;
constexpr hwaddr kTable = 0x80000;
constexpr uint16_t kAvail = 1 << 7;
constexpr uint16_t kUsed = 1 << 15;
constexpr uint64_t kPacked = 1ull << VIRTIO_F_RING_PACKED;
constexpr uint64_t kIndirect = 1ull << VIRTIO_RING_F_INDIRECT_DESC;

// The driver's side of a packed ring laid out by modern_start.
struct PackedRing {
    GuestRing r;
    // The descriptors are written big-endian (a legacy device of a
    // big-endian guest) rather than little-endian.
    bool big = false;
    hwaddr desc(unsigned i) const { return r.desc + 16 * (hwaddr)i; }
    // Writes the fields of descriptor I that the driver stores, in the ring's byte order.
    void w_len(unsigned i, uint32_t len) const
    {
        GuestRing::w32(desc(i) + 8, big ? __builtin_bswap32(len) : len);
    }
    void w_flags(unsigned i, uint16_t flags) const
    {
        GuestRing::w16(desc(i) + 14, big ? __builtin_bswap16(flags) : flags);
    }
    // Offers descriptor I as the driver does on a pass with WRAP.
    void offer(unsigned i, uint64_t addr, uint32_t len, uint16_t id, uint16_t flags,
               bool wrap = true) const
    {
        uint16_t f = flags | (wrap ? kAvail : kUsed);
        if (big) {
            addr = __builtin_bswap64(addr);
            id = __builtin_bswap16(id);
        }
        GuestRing::w(desc(i), &addr, 8);
        w_len(i, len);
        GuestRing::w16(desc(i) + 12, id);
        w_flags(i, f);
    }
    uint16_t id(unsigned i) const { return GuestRing::r16(desc(i) + 12); }
    uint32_t len(unsigned i) const { return GuestRing::r32(desc(i) + 8); }
    uint16_t flags(unsigned i) const { return GuestRing::r16(desc(i) + 14); }
    void driver_event(uint16_t off_wrap, uint16_t flags) const
    {
        GuestRing::w16(r.avail, off_wrap);
        GuestRing::w16(r.avail + 2, flags);
    }
    uint16_t device_event_flags() const { return GuestRing::r16(r.used + 2); }
    uint16_t device_event_off_wrap() const { return GuestRing::r16(r.used); }
};
} // namespace

class VirtioPackedTest : public VirtioTest
{
  protected:
    void SetUp() override
    {
        VirtioTest::SetUp();
        create(TYPE_VIRTIO_TEST_PCI, {{"ioeventfd", "off"}, {"packed", "on"}, {"in_order", "on"}});
        map_bars();
    }
    PackedRing start(uint64_t extra = kIndirect, unsigned num = 256)
    {
        PackedRing p{modern_start(kRing, kVersion1 | kPacked | extra, num)};
        vq = virtio_get_queue(vdev, 0);
        EXPECT_TRUE(virtio_vdev_has_feature(vdev, VIRTIO_F_RING_PACKED));
        return p;
    }
    VirtQueueElement *pop()
    {
        return static_cast<VirtQueueElement *>(virtqueue_pop(vq, sizeof(VirtQueueElement)));
    }
    VirtQueue *vq = nullptr;
};

TEST_F(VirtioPackedTest, IndexesAfterReset)
{
    start();
    EXPECT_EQ(virtio_queue_get_last_avail_idx(vdev, 0), 0x80008000u);
    EXPECT_EQ(virtio_queue_get_avail_size(vdev, 0), 4u);
    EXPECT_EQ(virtio_queue_get_used_size(vdev, 0), 4u);
    EXPECT_TRUE(virtio_queue_empty(vq));
}

TEST_F(VirtioPackedTest, ChainAcrossTheRingEnd)
{
    PackedRing p = start();
    virtio_queue_set_last_avail_idx(vdev, 0, 254 | 0x8000 | (254u << 16) | 0x80000000u);
    p.offer(254, kBuf, 16, 7, VRING_DESC_F_NEXT);
    p.offer(255, kBuf + 16, 16, 8, VRING_DESC_F_NEXT);
    // Position 0 belongs to the driver's next pass.
    p.offer(0, kBuf + 32, 64, 9, VRING_DESC_F_WRITE, false);
    EXPECT_FALSE(virtio_queue_empty(vq));
    VirtQueueElement *e = pop();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->ndescs, 3u);
    EXPECT_EQ(e->index, 9u); // the last descriptor's id
    EXPECT_EQ(e->out_num, 2u);
    EXPECT_EQ(e->in_num, 1u);
    EXPECT_EQ(vq->last_avail_idx, 1);
    EXPECT_FALSE(vq->last_avail_wrap_counter);
    EXPECT_EQ(vq->inuse, 3u);
    EXPECT_EQ(virtio_queue_get_last_avail_idx(vdev, 0), 1u | (254u << 16) | 0x80000000u);

    // Completion: one used descriptor at 254 marked for the current used pass.
    virtqueue_push(vq, e, 10);
    g_free(e);
    EXPECT_EQ(p.id(254), 9);
    EXPECT_EQ(p.len(254), 10u);
    EXPECT_EQ(p.flags(254) & (kAvail | kUsed), kAvail | kUsed);
    EXPECT_EQ(vq->used_idx, 1);
    EXPECT_FALSE(vq->used_wrap_counter);
    EXPECT_EQ(vq->inuse, 0u);
}

TEST_F(VirtioPackedTest, IndirectTableIdIsTheRingDescriptors)
{
    PackedRing p = start();
    p.offer(0, kTable, 32, 42, VRING_DESC_F_INDIRECT);
    GuestRing::set_table_desc(kTable, 0, kBuf, 8, 0);
    GuestRing::set_table_desc(kTable, 1, kBuf + 8, 8, VRING_DESC_F_WRITE);
    VirtQueueElement *e = pop();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->index, 42u);
    EXPECT_EQ(e->ndescs, 1u);
    EXPECT_EQ(vq->last_avail_idx, 1);
    virtqueue_push(vq, e, 0);
    g_free(e);
}

// Each piece holds the RAM's owner from its pop to its release, on a
// packed ring's indirect tables as on the split ring's: pieces in and out of
// the queue's buffer window, the window moving between regions within one
// request, and a request given up halfway.
TEST_F(VirtioPackedTest, IndirectPiecesHoldTheirOwnerFromPopToRelease)
{
    constexpr hwaddr kOver = 0x200000;
    Object *owner = object_new(TYPE_CONTAINER);
    auto *over = g_new0(MemoryRegion, 1);
    memory_region_init_ram(over, owner, "virtio-test-packed-overlay", 4 * 4096, &error_abort);
    memory_region_add_subregion_overlap(get_system_memory(), kOver, over, 1);
    PackedRing p = start();
    auto drop_caches = [&] {
        virtio_init_region_cache(vdev, 0);
        drain_call_rcu();
        drain_call_rcu();
    };
    auto window_refs = [&] {
        VRingMemoryRegionCaches *c = vq->vring.caches;
        return c && c->buf.ptr && c->buf.mrs.mr == over ? 1u : 0u;
    };
    // 'o' a writable piece in the overlay, 'r' one in the RAM below it, 'b'
    // a readable one after writable ones (the request is given up there).
    const char *const rows[] = {"oooooooo", "rroorroo", "orrooo", "roorooro", "roroob"};
    unsigned pos = 0;
    for (const char *pieces : rows) {
        SCOPED_TRACE(pieces);
        unsigned n = strlen(pieces), in_overlay = 0;
        bool given_up = strchr(pieces, 'b');
        for (unsigned i = 0; i < n; i++) {
            VRingPackedDesc d = {};
            d.addr = pieces[i] == 'r' ? kBuf + i * 512 : kOver + i * 512;
            d.len = 512;
            d.flags = pieces[i] == 'b' ? 0 : VRING_DESC_F_WRITE;
            in_overlay += pieces[i] == 'o';
            GuestRing::w(kTable + 16 * i, &d, sizeof(d));
        }
        drop_caches();
        uint32_t base = owner->ref;
        p.offer(pos, kTable, 16 * n, (uint16_t)pos, VRING_DESC_F_INDIRECT);
        pos++;
        if (given_up) {
            testing::internal::CaptureStderr();
        }
        VirtQueueElement *e = pop();
        if (given_up) {
            std::string log = testing::internal::GetCapturedStderr();
            EXPECT_NE(log.find("Incorrect order for descriptors"), std::string::npos) << log;
            EXPECT_EQ(e, nullptr);
            EXPECT_EQ(owner->ref, base + window_refs());
        } else {
            ASSERT_NE(e, nullptr);
            ASSERT_EQ(e->in_num, n);
            EXPECT_EQ(owner->ref, base + in_overlay + window_refs());
            virtqueue_push(vq, e, 100);
            g_free(e);
            EXPECT_EQ(owner->ref, base + window_refs());
        }
        drop_caches();
        EXPECT_EQ(owner->ref, base);
    }
    memory_region_del_subregion(get_system_memory(), over);
    drop_caches();
    object_unparent(OBJECT(over));
    g_free(over);
    object_unref(owner);
}

TEST_F(VirtioPackedTest, BatchWritesTheFirstDescriptorLast)
{
    PackedRing p = start(0);
    vdev->guest_features_ex[0] &= ~(1ull << VIRTIO_F_IN_ORDER);
    p.offer(0, kBuf, 8, 1, VRING_DESC_F_NEXT);
    p.offer(1, kBuf + 8, 8, 2, VRING_DESC_F_WRITE);
    p.offer(2, kBuf + 16, 8, 3, VRING_DESC_F_WRITE);
    VirtQueueElement *a = pop(), *b = pop();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->ndescs, 2u);
    EXPECT_EQ(b->ndescs, 1u);
    virtqueue_fill(vq, a, 5, 0);
    virtqueue_fill(vq, b, 6, 1);
    // Nothing reaches the ring before the flush.
    EXPECT_EQ(p.flags(0) & kUsed, 0);
    virtqueue_flush(vq, 2);
    EXPECT_EQ(p.id(0), 2);
    EXPECT_EQ(p.len(0), 5u);
    EXPECT_EQ(p.id(2), 3);
    EXPECT_EQ(p.len(2), 6u);
    EXPECT_EQ(p.flags(2) & (kAvail | kUsed), kAvail | kUsed);
    EXPECT_EQ(vq->used_idx, 3);
    EXPECT_EQ(vq->inuse, 0u);
    g_free(a);
    g_free(b);
}

TEST_F(VirtioPackedTest, InOrderCompletion)
{
    PackedRing p = start(1ull << VIRTIO_F_IN_ORDER);
    p.offer(0, kBuf, 8, 10, VRING_DESC_F_WRITE);
    p.offer(1, kBuf + 8, 8, 11, VRING_DESC_F_WRITE);
    VirtQueueElement *a = pop(), *b = pop();
    ASSERT_NE(b, nullptr);
    virtqueue_push(vq, b, 2);
    EXPECT_EQ(vq->used_idx, 0);
    virtqueue_push(vq, a, 1);
    EXPECT_EQ(vq->used_idx, 2);
    EXPECT_EQ(p.id(0), 10);
    EXPECT_EQ(p.id(1), 11);
    EXPECT_EQ(p.len(1), 2u);
    g_free(a);
    g_free(b);
}

TEST_F(VirtioPackedTest, DescSuppression)
{
    PackedRing p = start();
    struct Case {
        uint16_t off_wrap, flags;
        bool notify;
    } cases[] = {
        {5 | 0x8000, 2, true},
        {7 | 0x8000, 2, false},
        {5 | 0x8000, 1, false},
        {7, 0, true},
        // The offset belongs to the other pass: num is taken off.
        {5, 2, false},
    };
    // In both byte orders: a legacy device reads both fields in the guest's.
    for (bool big : {false, true}) {
        if (big) {
            vdev->guest_features &= ~(1ull << VIRTIO_F_VERSION_1);
            vdev->device_endian = VIRTIO_DEVICE_ENDIAN_BIG;
        }
        for (const auto &c : cases) {
            SCOPED_TRACE(testing::Message()
                         << c.off_wrap << " " << c.flags << (big ? ", big-endian" : ""));
            vq->signalled_used_valid = true;
            vq->signalled_used = 5;
            vq->used_idx = 6;
            vq->used_wrap_counter = true;
            if (big) {
                p.driver_event(__builtin_bswap16(c.off_wrap), __builtin_bswap16(c.flags));
            } else {
                p.driver_event(c.off_wrap, c.flags);
            }
            vdev->isr = 0;
            virtio_notify(vdev, vq);
            EXPECT_EQ(vdev->isr & 1, c.notify ? 1 : 0);
        }
    }
    vdev->guest_features |= 1ull << VIRTIO_F_VERSION_1;
    vq->used_idx = 0;
    // The device side: DESC with the shadow position, DISABLE, ENABLE.
    vdev->guest_features_ex[0] |= 1ull << VIRTIO_RING_F_EVENT_IDX;
    vq->shadow_avail_idx = 3;
    vq->shadow_avail_wrap_counter = false;
    virtio_queue_set_notification(vq, 1);
    EXPECT_EQ(p.device_event_flags(), 2);
    EXPECT_EQ(p.device_event_off_wrap(), 3);
    virtio_queue_set_notification(vq, 0);
    EXPECT_EQ(p.device_event_flags(), 1);
    vdev->guest_features_ex[0] &= ~(1ull << VIRTIO_RING_F_EVENT_IDX);
    virtio_queue_set_notification(vq, 1);
    EXPECT_EQ(p.device_event_flags(), 0);
}

TEST_F(VirtioPackedTest, DropAllAndAvailableBytes)
{
    PackedRing p = start(0);
    vdev->guest_features_ex[0] &= ~(1ull << VIRTIO_F_IN_ORDER);
    p.offer(0, kBuf, 100, 1, VRING_DESC_F_NEXT);
    p.offer(1, kBuf, 200, 2, VRING_DESC_F_WRITE);
    p.offer(2, kBuf, 50, 3, 0);
    unsigned in = 0, out = 0;
    EXPECT_EQ(virtqueue_get_avail_bytes(vq, &in, &out, UINT32_MAX, UINT32_MAX), 3);
    EXPECT_EQ(in, 200u);
    EXPECT_EQ(out, 150u);
    EXPECT_TRUE(vq->shadow_avail_wrap_counter);
    EXPECT_TRUE(virtio_queue_enable_notification_and_check(vq, 2));
    EXPECT_FALSE(virtio_queue_enable_notification_and_check(vq, 3));

    VirtQueueElement *held = pop();
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(vq->inuse, 2u);
    EXPECT_EQ(virtqueue_drop_all(vq), 1u);
    EXPECT_EQ(vq->inuse, 2u);
    EXPECT_EQ(vq->last_avail_idx, 3);
    EXPECT_EQ(p.id(0), 3);
    EXPECT_EQ(p.device_event_flags(), 1);
    EXPECT_FALSE(vq->notification);
    virtqueue_detach_element(vq, held, 0);
    g_free(held);
}

TEST_F(VirtioPackedTest, UnpopAndRewindAcrossTheRingEnd)
{
    PackedRing p = start();
    virtio_queue_set_last_avail_idx(vdev, 0, 255 | 0x8000 | (255u << 16) | 0x80000000u);
    p.offer(255, kBuf, 8, 1, VRING_DESC_F_NEXT);
    p.offer(0, kBuf, 8, 2, 0, false);
    VirtQueueElement *e = pop();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(vq->last_avail_idx, 1);
    virtqueue_unpop(vq, e, 0);
    g_free(e);
    EXPECT_EQ(vq->last_avail_idx, 255);
    EXPECT_TRUE(vq->last_avail_wrap_counter);
    EXPECT_EQ(vq->inuse, 0u);
    e = pop();
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(virtqueue_rewind(vq, 2));
    EXPECT_EQ(vq->last_avail_idx, 255);
    EXPECT_TRUE(vq->last_avail_wrap_counter);
    EXPECT_EQ(vq->inuse, 0u);
    virtqueue_detach_element(vq, e, 0);
    vq->inuse = 0;
    g_free(e);
}

TEST_F(VirtioPackedTest, MalformedChainsDoNotAdvance)
{
    struct Case {
        const char *message;
        std::function<void(const PackedRing &)> craft;
    } cases[] = {
        {"Invalid size for indirect buffer table",
         [](const PackedRing &p) { p.offer(0, kTable, 24, 1, VRING_DESC_F_INDIRECT); }},
        {"Cannot map indirect buffer",
         [](const PackedRing &p) { p.offer(0, kRamSize - 16, 32, 1, VRING_DESC_F_INDIRECT); }},
        {"Incorrect order for descriptors",
         [](const PackedRing &p) {
             p.offer(0, kBuf, 8, 1, VRING_DESC_F_WRITE | VRING_DESC_F_NEXT);
             p.offer(1, kBuf, 8, 2, 0);
         }},
        {"Looped descriptor",
         [](const PackedRing &p) {
             for (unsigned i = 0; i < 16; i++) {
                 p.offer(i, kBuf, 8, (uint16_t)i, VRING_DESC_F_NEXT);
             }
         }},
        {"virtio: zero sized buffers are not allowed",
         [](const PackedRing &p) { p.offer(0, kBuf, 0, 1, 0); }},
        {"virtio: too many write descriptors in indirect table",
         [](const PackedRing &p) {
             p.offer(0, kTable, 1025 * 16, 1, VRING_DESC_F_INDIRECT);
             for (unsigned i = 0; i < 1025; i++) {
                 GuestRing::set_table_desc(kTable, i, kBuf + 2 * i, 1, VRING_DESC_F_WRITE);
             }
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        PackedRing p = start(kIndirect, 16);
        c.craft(p);
        testing::internal::CaptureStderr();
        EXPECT_EQ(pop(), nullptr);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_TRUE(vdev->broken);
        EXPECT_EQ(vq->last_avail_idx, 0);
        EXPECT_TRUE(vq->last_avail_wrap_counter);
        EXPECT_EQ(vq->inuse, 0u);
    }
}

// What the pop refuses before it walks a chain: too many requests in use, or
// a descriptor ring its cache does not cover (the queue grew after the
// caches were built).  An offered request is refused with the device broken
// and the ring where it was; on a ring that does not cover its size but
// offers nothing the pop finds nothing, quietly.
TEST_F(VirtioPackedTest, RefusalsBeforeTheWalk)
{
    struct Case {
        const char *message; // null: nothing is reported
        bool offered;
        std::function<void(VirtQueue *)> craft;
    } cases[] = {
        {"Virtqueue size exceeded", true, [](VirtQueue *q) { q->inuse = 16; }},
        {"Cannot map descriptor ring", true, [](VirtQueue *q) { q->vring.num = 32; }},
        {nullptr, false, [](VirtQueue *q) { q->vring.num = 32; }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message ? c.message : "nothing offered");
        PackedRing p = start(kIndirect, 16);
        if (c.offered) {
            p.offer(0, kBuf, 8, 1, 0);
        } else {
            p.w_flags(0, 0); // what an earlier case offered there
        }
        unsigned inuse_before = vq->inuse;
        c.craft(vq);
        unsigned inuse = vq->inuse;
        testing::internal::CaptureStderr();
        EXPECT_EQ(pop(), nullptr);
        std::string err = testing::internal::GetCapturedStderr();
        if (c.message) {
            EXPECT_NE(err.find(c.message), std::string::npos) << err;
        } else {
            EXPECT_EQ(err, "");
        }
        EXPECT_EQ(vdev->broken, c.message != nullptr);
        EXPECT_EQ(vq->last_avail_idx, 0);
        EXPECT_TRUE(vq->last_avail_wrap_counter);
        EXPECT_EQ(vq->inuse, inuse);
        vq->inuse = inuse_before;
        vq->vring.num = 16;
    }
}

// Once a request has mapped its buffers, later chains inside that RAM take a
// shorter walk: it must map what the general walk maps, for chains of every
// length around its limit and across the ring's end, and leave bad chains to
// the general walk, which reports each once and takes nothing.
class VirtioPackedWarmTest : public VirtioPackedTest
{
  protected:
    // Queue 0 of NUM entries, one request at position 0 done; the next
    // request starts at position 1.
    PackedRing warm_start(unsigned num)
    {
        PackedRing p = start(kIndirect, num);
        p.offer(0, kBuf, 8, 0, 0);
        VirtQueueElement *e = pop();
        EXPECT_NE(e, nullptr);
        virtqueue_push(vq, e, 0);
        g_free(e);
        return p;
    }
};

TEST_F(VirtioPackedWarmTest, ChainsOfEveryLengthMapAsTheyAre)
{
    // LEN descriptors from position FIRST, the first OUT readable; buffer I
    // at kBuf + 0x100 * I, 0x10 + I bytes long, with id 0x40 + I.  In both
    // byte orders (each descriptor of either walk is read in the ring's),
    // into elements of every size.
    for (size_t sz : kElementSizes) {
        for (bool big : {false, true}) {
            for (unsigned first : {1u, 12u}) {
                for (unsigned len = 1; len <= 11; len++) {
                    for (unsigned out : {0u, len / 2, len}) {
                        SCOPED_TRACE(testing::Message()
                                     << len << " descriptors from " << first << ", " << out
                                     << " readable" << (big ? ", big-endian" : "")
                                     << ", element of " << sz);
                        PackedRing p = warm_start(16);
                        if (big) {
                            // A legacy device's rings are in the guest's byte order.
                            vdev->guest_features &= ~(1ull << VIRTIO_F_VERSION_1);
                            vdev->device_endian = VIRTIO_DEVICE_ENDIAN_BIG;
                            p.big = true;
                        }
                        // Past the last descriptor, the driver area's zeroed event
                        // fields and then bytes that read as a writable buffer at
                        // address 0: a walk running over the ring's end takes it.
                        p.w_len(16, 0x77);
                        p.w_flags(16, VRING_DESC_F_WRITE | kAvail);
                        if (first != 1) {
                            // Straight to position FIRST of the first pass.
                            virtio_queue_set_last_avail_idx(
                                vdev, 0, first | 0x8000 | (first << 16) | 0x80000000u);
                        }
                        for (unsigned i = 0; i < len; i++) {
                            unsigned at = (first + i) % 16;
                            uint16_t flags = (i < out ? 0 : VRING_DESC_F_WRITE) |
                                             (i + 1 < len ? VRING_DESC_F_NEXT : 0);
                            p.offer(at, kBuf + 0x100 * i, 0x10 + i, (uint16_t)(0x40 + i), flags,
                                    first + i < 16);
                        }
                        VirtQueueElement *e = pop_sized(vq, sz);
                        ASSERT_NE(e, nullptr);
                        EXPECT_EQ(e->ndescs, len);
                        EXPECT_EQ(e->index, 0x40 + len - 1);
                        expect_stepped_chain(e, len, out, kBuf);
                        EXPECT_EQ(vq->last_avail_idx, (first + len) % 16);
                        EXPECT_EQ(vq->last_avail_wrap_counter, first + len < 16);
                        virtqueue_push(vq, e, 0);
                        virtqueue_element_free(e);
                        EXPECT_FALSE(vdev->broken);
                    }
                }
            }
        }
    }
}

TEST_F(VirtioPackedWarmTest, BadChainsAreLeftToTheGeneralWalk)
{
    struct Case {
        const char *message;
        unsigned num; // ring size
        std::function<void(const PackedRing &)> craft;
    } cases[] = {
        {"Incorrect order for descriptors", 16,
         [](const PackedRing &p) {
             p.offer(1, kBuf, 8, 1, VRING_DESC_F_WRITE | VRING_DESC_F_NEXT);
             p.offer(2, kBuf, 8, 2, 0);
         }},
        {"Looped descriptor", 4,
         [](const PackedRing &p) {
             // A ring smaller than the short walk's limit, every position
             // linked on (the first one for the driver's next pass).
             p.offer(0, kBuf, 8, 0, VRING_DESC_F_NEXT, false);
             for (unsigned i = 1; i < 4; i++) {
                 p.offer(i, kBuf, 8, (uint16_t)i, VRING_DESC_F_NEXT);
             }
         }},
        {"Looped descriptor", 16,
         [](const PackedRing &p) {
             p.offer(0, kBuf, 8, 0, VRING_DESC_F_NEXT, false);
             for (unsigned i = 1; i < 16; i++) {
                 p.offer(i, kBuf, 8, (uint16_t)i, VRING_DESC_F_NEXT);
             }
         }},
        {"virtio: zero sized buffers are not allowed", 16,
         [](const PackedRing &p) {
             p.offer(1, kBuf, 8, 1, VRING_DESC_F_NEXT);
             p.offer(2, kBuf, 0, 2, VRING_DESC_F_WRITE);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        PackedRing p = warm_start(c.num);
        c.craft(p);
        testing::internal::CaptureStderr();
        EXPECT_EQ(pop(), nullptr);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_EQ(err.find(c.message), err.rfind(c.message)) << err;
        EXPECT_TRUE(vdev->broken);
        EXPECT_EQ(vq->last_avail_idx, 1);
        EXPECT_EQ(vq->inuse, 0u);
    }
}

TEST_F(VirtioPackedTest, DropAllStopsOnARingOfLinks)
{
    PackedRing p = start(0, 16);
    for (unsigned i = 0; i < 16; i++) {
        p.offer(i, kBuf, 8, (uint16_t)i, VRING_DESC_F_NEXT);
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(virtqueue_drop_all(vq), 0u);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Looped descriptor"), std::string::npos) << err;
    EXPECT_TRUE(vdev->broken);
}

// A second thread plays the driver reading completions in ring order while
// the device completes batches of two: once it sees a batch's first
// descriptor used, the whole batch is there, ids and lengths included.
TEST_F(VirtioPackedTest, CompletionPublicationOrder)
{
    constexpr unsigned kRounds = 3000;
    PackedRing p = start(0, 8);
    vdev->guest_features_ex[0] &= ~(1ull << VIRTIO_F_IN_ORDER);
    hwaddr len = 16 * 8;
    auto *ring = static_cast<uint8_t *>(
        address_space_map(&address_space_memory, kRing, &len, false, MEMTXATTRS_UNSPECIFIED));
    ASSERT_EQ(len, 16u * 8);
    std::atomic<unsigned> consumed = 0, torn = 0;
    std::atomic<bool> gave_up = false;
    std::thread observer([&] {
        unsigned next = 0;
        bool wrap = true;
        for (unsigned n = 0; n < 2 * kRounds && !gave_up; n++) {
            auto *flags = reinterpret_cast<uint16_t *>(ring + 16 * next + 14);
            uint16_t want = wrap ? (kAvail | kUsed) : 0;
            // The batch's first descriptor is waited for; once it shows, the
            // rest of the batch must already be there.
            for (;;) {
                uint16_t f = __atomic_load_n(flags, __ATOMIC_ACQUIRE);
                if ((f & (kAvail | kUsed)) == want) {
                    break;
                }
                if (n % 2) {
                    torn++;
                    break;
                }
                if (gave_up) {
                    return;
                }
            }
            uint16_t id = __atomic_load_n(reinterpret_cast<uint16_t *>(ring + 16 * next + 12),
                                          __ATOMIC_RELAXED);
            uint32_t l = __atomic_load_n(reinterpret_cast<uint32_t *>(ring + 16 * next + 8),
                                         __ATOMIC_RELAXED);
            if (l != (uint32_t)id * 3 + 1 || id != (uint16_t)n) {
                torn++;
            }
            if (++next == 8) {
                next = 0;
                wrap = !wrap;
            }
            consumed.fetch_add(1, std::memory_order_release);
        }
    });
    bool wrap = true;
    unsigned pos = 0;
    for (unsigned round = 0; round < kRounds && !HasFatalFailure(); round++) {
        // Offered as a driver does, the flags last: the observer reads them
        // meanwhile.
        for (unsigned k = 0; k < 2; k++) {
            hwaddr d = p.desc(pos + k);
            uint64_t addr = kBuf;
            GuestRing::w(d, &addr, 8);
            GuestRing::w32(d + 8, 8);
            GuestRing::w16(d + 12, (uint16_t)(round * 2 + k));
            __atomic_store_n(reinterpret_cast<uint16_t *>(ring + 16 * (pos + k) + 14),
                             (uint16_t)(VRING_DESC_F_WRITE | (wrap ? kAvail : kUsed)),
                             __ATOMIC_RELEASE);
        }
        VirtQueueElement *a = pop(), *b = pop();
        ASSERT_NE(b, nullptr);
        virtqueue_fill(vq, a, a->index * 3 + 1, 0);
        virtqueue_fill(vq, b, b->index * 3 + 1, 1);
        virtqueue_flush(vq, 2);
        g_free(a);
        g_free(b);
        pos += 2;
        if (pos == 8) {
            pos = 0;
            wrap = !wrap;
        }
        // The driver offers a slot again only once it has read its completion.
        while (consumed.load(std::memory_order_acquire) < 2 * (round + 1)) {
            std::this_thread::yield();
        }
    }
    gave_up = true;
    observer.join();
    address_space_unmap(&address_space_memory, ring, len, false, 0);
    EXPECT_EQ(torn, 0u);
    EXPECT_EQ(consumed, 2 * kRounds);
}

// A driver that enables its queue before choosing the packed layout: the
// rings are mapped again for it, so completions can be written back.
TEST_F(VirtioPackedTest, PackedChosenAfterTheQueueWasEnabled)
{
    mw(kCommon + VIRTIO_PCI_COMMON_STATUS, 0, 1);
    mw(kCommon + VIRTIO_PCI_COMMON_STATUS, 3, 1);
    PackedRing p{GuestRing::modern(kRing, 16)};
    mw(kCommon + VIRTIO_PCI_COMMON_Q_SELECT, 0, 2);
    mw(kCommon + VIRTIO_PCI_COMMON_Q_SIZE, 16, 2);
    mw(kCommon + VIRTIO_PCI_COMMON_Q_DESCLO, (uint32_t)p.r.desc, 4);
    mw(kCommon + VIRTIO_PCI_COMMON_Q_AVAILLO, (uint32_t)p.r.avail, 4);
    mw(kCommon + VIRTIO_PCI_COMMON_Q_USEDLO, (uint32_t)p.r.used, 4);
    mw(kCommon + VIRTIO_PCI_COMMON_Q_ENABLE, 1, 2);
    vq = virtio_get_queue(vdev, 0);
    ASSERT_NE(vq->vring.caches, nullptr);
    ASSERT_FALSE(vq->vring.caches->desc.is_write);
    mw(kCommon + VIRTIO_PCI_COMMON_GFSELECT, 1, 4);
    mw(kCommon + VIRTIO_PCI_COMMON_GF, (kVersion1 | kPacked) >> 32, 4);
    EXPECT_TRUE(vq->vring.caches->desc.is_write);
    p.offer(0, kBuf, 8, 5, VRING_DESC_F_WRITE);
    kick_modern(0);
    EXPECT_EQ(p.flags(0) & (kAvail | kUsed), kAvail | kUsed);
    EXPECT_EQ(p.id(0), 5);
}

// virtqueue_push_notify against virtqueue_push then virtio_notify on the
// packed ring: each completion leaves the same used descriptor, position,
// interrupt and notification state.  The driver's event offset is set so
// that a decision taken before the used position moved comes out
// differently.
TEST_F(VirtioPackedTest, PushNotifyWritesAndDecidesAsPushThenNotify)
{
    // The driver's event flags.
    constexpr uint16_t kEnable = 0, kDisable = 1, kDesc = 2;
    struct Step {
        uint16_t flags;
        int16_t off; // from the used position before the completion
    };
    const Step steps[] = {{kDesc, 0}, {kDesc, 1},  {kEnable, 0}, {kDisable, 0},
                          {kDesc, 0}, {kDesc, -1}, {kDesc, 0}};
    for (bool in_order : {false, true}) {
        SCOPED_TRACE(in_order ? "in order" : "any order");
        using View = std::tuple<unsigned, bool, uint16_t, uint32_t, uint16_t, uint8_t, int,
                                uint16_t, bool, unsigned>;
        std::vector<View> views[2];
        for (bool combined : {false, true}) {
            std::vector<uint8_t> zero(16 * 4 + 0x200);
            GuestRing::w(kRing, zero.data(), zero.size());
            PackedRing p = start(in_order ? 1ull << VIRTIO_F_IN_ORDER : 0, 4);
            ASSERT_EQ(virtio_vdev_has_feature(vdev, VIRTIO_F_IN_ORDER), in_order);
            unsigned pos = 0;
            bool wrap = true;
            for (unsigned k = 0; k < std::size(steps); k++) {
                const Step &s = steps[k];
                // A 2-descriptor request, so that a completion moves the
                // used position by two and wraps the 4-entry ring.
                p.offer((pos + 1) % 4, kBuf + 0x100, 0x10, (uint16_t)k, VRING_DESC_F_WRITE,
                        pos + 1 < 4 ? wrap : !wrap);
                p.offer(pos, kBuf, 0x10, 0, VRING_DESC_F_NEXT, wrap);
                pos += 2;
                if (pos >= 4) {
                    pos -= 4;
                    wrap = !wrap;
                }
                VirtQueueElement *e = pop();
                ASSERT_NE(e, nullptr);
                unsigned before = vq->used_idx;
                uint16_t off = (uint16_t)((int)before + s.off);
                p.driver_event((uint16_t)(off | (vq->used_wrap_counter ? 0x8000 : 0)), s.flags);
                vdev->isr = 0;
                int drives = intx_drives;
                if (combined) {
                    virtqueue_push_notify(vq, e, 5 + k);
                } else {
                    virtqueue_push(vq, e, 5 + k);
                    virtio_notify(vdev, vq);
                }
                virtqueue_element_free(e);
                views[combined].push_back({vq->used_idx, vq->used_wrap_counter, p.id(before),
                                           p.len(before), p.flags(before), vdev->isr,
                                           intx_drives - drives, vq->signalled_used,
                                           vq->signalled_used_valid, vq->inuse});
                mr(kIsr, 1);
            }
        }
        EXPECT_EQ(views[1], views[0]);
        bool some = false, none = false;
        for (const View &v : views[0]) {
            (std::get<5>(v) ? some : none) = true;
        }
        EXPECT_TRUE(some && none);
    }
}
