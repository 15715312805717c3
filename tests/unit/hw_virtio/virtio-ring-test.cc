// The split ring from crafted guest rings: every refusal breaks the device
// with its message and releases what was mapped; buffers split at region
// boundaries; the piece limit; event-index suppression across the 16-bit
// wrap; in-order completion; rings placed on the transport's own BAR; and
// the element blocks the freeing of elements keeps for the next pops.
#include "virtio-fixture.h"

#include "counted-owner.h"
#include "test-util.h"
#include "stream-util.h"
#include "util/thread.h"
#include "util/rcu.h"
#include "hw/virtio/virtio-internal.h"

#include <functional>
#include <set>
#include <vector>

#include <malloc.h>

using namespace virtio_test;

namespace
{
constexpr hwaddr kRing = 0x10000;
constexpr hwaddr kBuf = 0x40000;
constexpr hwaddr kTable = 0x80000;
constexpr uint64_t kIndirect = 1ull << VIRTIO_RING_F_INDIRECT_DESC;
constexpr uint64_t kEventIdx = 1ull << VIRTIO_RING_F_EVENT_IDX;
} // namespace

// Before a test frees a page it took out of the memory map: queue 0's
// caches still hold that map (or the page itself).  Rebuilt, the old ones
// go after a grace period, and the map they held after a second.
static void release_page_caches(VirtIODevice *vdev)
{
    virtio_init_region_cache(vdev, 0);
    drain_call_rcu();
    drain_call_rcu();
}

// A RAM region of SIZE bytes owned by OWNER, to lay over the guest RAM.
static MemoryRegion *overlay_ram_new(Object *owner, const char *name, uint64_t size)
{
    auto *over = g_new0(MemoryRegion, 1);
    memory_region_init_ram(over, owner, name, size, &error_abort);
    return over;
}

// Frees OVER, out of the memory map by now, and drops OWNER once queue 0's
// caches have let them go.
static void overlay_ram_free(VirtIODevice *vdev, MemoryRegion *over, Object *owner)
{
    release_page_caches(vdev);
    object_unparent(OBJECT(over));
    g_free(over);
    object_unref(owner);
}

class VirtioRingTest : public VirtioTest
{
  protected:
    void SetUp() override
    {
        VirtioTest::SetUp();
        create(TYPE_VIRTIO_TEST_PCI, {{"ioeventfd", "off"}, {"in_order", "on"}});
        map_bars();
    }
    // A modern driver with FEATURES and queue 0 of NUM entries.
    GuestRing start(uint64_t features = kVersion1 | kIndirect, unsigned num = 16)
    {
        GuestRing r = modern_start(kRing, features, num);
        vq = virtio_get_queue(vdev, 0);
        return r;
    }
    VirtQueueElement *pop()
    {
        return static_cast<VirtQueueElement *>(virtqueue_pop(vq, sizeof(VirtQueueElement)));
    }
    VirtQueue *vq = nullptr;
};

TEST_F(VirtioRingTest, MalformedRingsBreakTheDevice)
{
    struct Case {
        const char *message;
        std::function<void(VirtIODevice *, VirtQueue *, GuestRing &)> craft;
    } cases[] = {
        {"Guest moved used index from 0 to 17",
         [](VirtIODevice *, VirtQueue *, GuestRing &r) { r.set_avail_idx(17); }},
        {"Virtqueue size exceeded",
         [](VirtIODevice *, VirtQueue *q, GuestRing &r) {
             r.set_desc(0, kBuf, 8, 0);
             r.publish(0);
             q->inuse = 16;
         }},
        {"Guest says index 16 is available",
         [](VirtIODevice *, VirtQueue *, GuestRing &r) { r.publish(16); }},
        {"Region caches not initialized",
         [](VirtIODevice *vd, VirtQueue *q, GuestRing &) {
             // A head seen before the rings went away.
             q->shadow_avail_idx = 1;
             virtio_queue_set_rings(vd, 0, 0, q->vring.avail, q->vring.used);
             q->vring.desc = 0x10000;
         }},
        {"Cannot map descriptor ring",
         [](VirtIODevice *, VirtQueue *q, GuestRing &r) {
             r.set_desc(0, kBuf, 8, 0);
             r.publish(0);
             q->vring.num = 32; // the caches were built for 16
         }},
        {"Invalid size for indirect buffer table",
         [](VirtIODevice *, VirtQueue *, GuestRing &r) {
             r.set_desc(0, kTable, 24, VRING_DESC_F_INDIRECT);
             r.publish(0);
         }},
        {"Cannot map indirect buffer",
         [](VirtIODevice *, VirtQueue *, GuestRing &r) {
             r.set_desc(0, kRamSize - 16, 32, VRING_DESC_F_INDIRECT);
             r.publish(0);
         }},
        {"Incorrect order for descriptors",
         [](VirtIODevice *, VirtQueue *, GuestRing &r) {
             r.set_desc(0, kBuf, 8, VRING_DESC_F_WRITE | VRING_DESC_F_NEXT, 1);
             r.set_desc(1, kBuf + 8, 8, 0);
             r.publish(0);
         }},
        {"Looped descriptor",
         [](VirtIODevice *, VirtQueue *, GuestRing &r) {
             r.set_desc(0, kBuf, 8, VRING_DESC_F_NEXT, 1);
             r.set_desc(1, kBuf + 8, 8, VRING_DESC_F_NEXT, 0);
             r.publish(0);
         }},
        {"Looped descriptor",
         [](VirtIODevice *, VirtQueue *, GuestRing &r) {
             // Inside a table the limit is the table's entries.
             r.set_desc(0, kTable, 32, VRING_DESC_F_INDIRECT);
             GuestRing::set_table_desc(kTable, 0, kBuf, 8, VRING_DESC_F_NEXT, 1);
             GuestRing::set_table_desc(kTable, 1, kBuf, 8, VRING_DESC_F_NEXT, 0);
             r.publish(0);
         }},
        {"Desc next is 16",
         [](VirtIODevice *, VirtQueue *, GuestRing &r) {
             r.set_desc(0, kBuf, 8, VRING_DESC_F_NEXT, 16);
             r.publish(0);
         }},
        {"Desc next is 2",
         [](VirtIODevice *, VirtQueue *, GuestRing &r) {
             r.set_desc(0, kTable, 32, VRING_DESC_F_INDIRECT);
             GuestRing::set_table_desc(kTable, 0, kBuf, 8, VRING_DESC_F_NEXT, 2);
             r.publish(0);
         }},
        {"virtio: zero sized buffers are not allowed",
         [](VirtIODevice *, VirtQueue *, GuestRing &r) {
             r.set_desc(0, kBuf, 8, VRING_DESC_F_NEXT, 1);
             r.set_desc(1, kBuf, 0, VRING_DESC_F_WRITE);
             r.publish(0);
         }},
        {"virtio: bogus descriptor or out of resources",
         [](VirtIODevice *, VirtQueue *, GuestRing &r) {
             r.set_desc(0, kBuf, 8, VRING_DESC_F_NEXT, 1);
             r.set_desc(1, ~0ull - 0x7f, 0x100, VRING_DESC_F_WRITE);
             r.publish(0);
         }},
        {"virtio: too many write descriptors in indirect table",
         [](VirtIODevice *, VirtQueue *, GuestRing &r) {
             // 1025 one-byte pieces in one table.
             r.set_desc(0, kTable, 1025 * 16, VRING_DESC_F_INDIRECT);
             for (unsigned i = 0; i < 1025; i++) {
                 GuestRing::set_table_desc(kTable, i, kBuf + 2 * i, 1,
                                           VRING_DESC_F_WRITE | (i < 1024 ? VRING_DESC_F_NEXT : 0),
                                           (uint16_t)(i + 1));
             }
             r.publish(0);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        GuestRing r = start();
        c.craft(vdev, vq, r);
        testing::internal::CaptureStderr();
        EXPECT_EQ(pop(), nullptr);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_TRUE(vdev->broken);
        EXPECT_TRUE(vdev->status & VIRTIO_CONFIG_S_NEEDS_RESET);
        // Broken: nothing more is taken.
        EXPECT_EQ(pop(), nullptr);
        vq->inuse = 0;
        vq->vring.num = 16;
    }
    // What was mapped has been released: a request through the bounce buffer works.
    GuestRing r = start();
    r.set_desc(0, kRamEndMmio, 16, VRING_DESC_F_WRITE);
    r.publish(0);
    VirtQueueElement *e = pop();
    ASSERT_NE(e, nullptr);
    virtqueue_push(vq, e, 16);
    g_free(e);
    EXPECT_EQ(r.used_idx(), 1);
}

namespace
{
// Each piece reaches the guest memory at its address: bytes stored through
// the host pointer read back at the guest address.
void expect_pieces_reach_guest(const struct iovec *sg, const hwaddr *addr, unsigned n, int fill)
{
    for (unsigned i = 0; i < n; i++) {
        SCOPED_TRACE(testing::Message() << "piece at 0x" << std::hex << addr[i]);
        std::vector<uint8_t> want(sg[i].iov_len, (uint8_t)(fill + i)), got(sg[i].iov_len);
        memcpy(sg[i].iov_base, want.data(), want.size());
        address_space_read(&address_space_memory, addr[i], MEMTXATTRS_UNSPECIFIED, got.data(),
                           got.size());
        EXPECT_EQ(got, want);
    }
}
// E is one readable and one writable piece, neither on the page at HOST,
// each reaching the guest memory at its address.
void expect_pair_off_page(const VirtQueueElement *e, const uint8_t *host, int fill)
{
    ASSERT_EQ(e->out_num, 1u);
    ASSERT_EQ(e->in_num, 1u);
    EXPECT_FALSE(e->out_sg[0].iov_base >= host && e->out_sg[0].iov_base < host + 4096);
    expect_pieces_reach_guest(e->out_sg, e->out_addr, e->out_num, fill);
    expect_pieces_reach_guest(e->in_sg, e->in_addr, e->in_num, fill + 0x10);
}
} // namespace

// Once a request has mapped its buffers, the queue keeps a translation of
// that RAM and later chains inside it take a shorter walk.  That walk must
// map what the general one maps, chains of every length around its limit
// included, and leave every chain it does not take (a bad one, one crossing
// out of the translated RAM) to the general walk, which maps or reports it.
class VirtioWarmRingTest : public VirtioRingTest
{
  protected:
    // Queue 0 of NUM entries with its buffer translation in place: one
    // request in kBuf done.
    GuestRing warm_start(unsigned num)
    {
        GuestRing r = start(kVersion1 | kIndirect, num);
        warm(r);
        return r;
    }
    // Publishes at head 0 the chain expect_stepped_chain checks: LEN
    // descriptors, the first OUT readable.
    static void publish_stepped_chain(GuestRing &r, unsigned len, unsigned out)
    {
        for (unsigned i = 0; i < len; i++) {
            uint16_t flags =
                (i < out ? 0 : VRING_DESC_F_WRITE) | (i + 1 < len ? VRING_DESC_F_NEXT : 0);
            r.set_desc(i, kBuf + 0x100 * i, 0x10 + i, flags, (uint16_t)(i + 1));
        }
        r.publish(0);
    }
    // One request in kBuf, through descriptors 0 and 1.
    void warm(GuestRing &r)
    {
        r.set_desc(0, kBuf, 8, VRING_DESC_F_NEXT, 1);
        r.set_desc(1, kBuf + 8, 8, VRING_DESC_F_WRITE);
        r.publish(0);
        VirtQueueElement *e = pop();
        EXPECT_NE(e, nullptr);
        virtqueue_push(vq, e, 0);
        g_free(e);
    }
};

TEST_F(VirtioWarmRingTest, ChainsOfEveryLengthMapAsTheyAre)
{
    // LEN descriptors from head 0, the first OUT readable, into elements of
    // every size.
    for (size_t sz : kElementSizes) {
        for (unsigned len = 1; len <= 11; len++) {
            for (unsigned out : {0u, len / 2, len}) {
                SCOPED_TRACE(testing::Message()
                             << len << " descriptors, " << out << " readable, element of " << sz);
                GuestRing r = warm_start(16);
                publish_stepped_chain(r, len, out);
                VirtQueueElement *e = pop_sized(vq, sz);
                ASSERT_NE(e, nullptr);
                expect_stepped_chain(e, len, out, kBuf);
                EXPECT_EQ(e->index, 0u);
                virtqueue_push(vq, e, 0);
                virtqueue_element_free(e);
                EXPECT_FALSE(vdev->broken);
            }
        }
    }
}

// A driver may give a split ring any size up to the device's limit: the
// heads are read from, and the used entries written to, the slot of the
// index modulo that size, on every pass around the ring, and on across the
// wrap of the 16-bit indices (which a size that is not a power of two does
// not divide, so the slots then restart from 0 mid-pass).
TEST_F(VirtioRingTest, RingsOfAnySizeWrapAtTheirSize)
{
    for (unsigned num : {3u, 6u, 8u, 255u}) {
        for (uint16_t first : {(uint16_t)0, (uint16_t)(0x10000 - 2 * num - 1)}) {
            SCOPED_TRACE(testing::Message() << num << " entries from index " << first);
            std::vector<uint8_t> zero(0x3000);
            GuestRing::w(kRing, zero.data(), zero.size());
            GuestRing r = start(kVersion1, num);
            // Both indices start at FIRST, as after a migration.
            virtio_queue_set_last_avail_idx(vdev, 0, first);
            vq->used_idx = first;
            r.avail_idx = first;
            for (unsigned k = 0; k < 3 * num + 1; k++) {
                uint16_t idx = (uint16_t)(first + k);
                unsigned head = (5 * k + 1) % num;
                r.set_desc(head, kBuf + 0x10 * (k % 16), 0x10, VRING_DESC_F_WRITE);
                r.publish((uint16_t)head);
                VirtQueueElement *e = pop();
                ASSERT_NE(e, nullptr) << k;
                EXPECT_EQ(e->index, head) << k;
                virtqueue_push(vq, e, 4 + k);
                g_free(e);
                EXPECT_EQ(r.used_idx(), (uint16_t)(idx + 1));
                EXPECT_EQ(r.used_elem(idx), std::make_pair((uint32_t)head, 4 + k)) << k;
            }
            EXPECT_FALSE(vdev->broken);
        }
    }
}

// The translation kept for the queue is of the memory map it was made on: a
// page laid over its RAM, or taken away from under it, is seen by the next
// request.
TEST_F(VirtioWarmRingTest, ATranslationDoesNotOutliveItsMemoryMap)
{
    constexpr hwaddr kOver = 0x200000;
    Object *owner = object_new(TYPE_CONTAINER);
    MemoryRegion *over = overlay_ram_new(owner, "virtio-test-overlay", 4096);
    auto *host = static_cast<uint8_t *>(memory_region_get_ram_ptr(over));
    auto pop_at_over = [&](GuestRing &r) {
        r.set_desc(2, kOver, 16, VRING_DESC_F_NEXT, 3);
        r.set_desc(3, kOver + 16, 16, VRING_DESC_F_WRITE);
        r.publish(2);
        VirtQueueElement *e = pop();
        EXPECT_NE(e, nullptr);
        return e;
    };

    // Translated on the RAM at kBuf; then the page goes over kOver.
    GuestRing r = warm_start(16);
    memory_region_add_subregion_overlap(get_system_memory(), kOver, over, 1);
    VirtQueueElement *e = pop_at_over(r);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(e->out_num, 1u);
    ASSERT_EQ(e->in_num, 1u);
    EXPECT_EQ(e->out_sg[0].iov_base, host);
    EXPECT_EQ(e->in_sg[0].iov_base, host + 16);
    virtqueue_push(vq, e, 0);
    g_free(e);

    // Translated on the page (it was the last mapped); then the page goes.
    e = pop_at_over(r);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->out_sg[0].iov_base, host);
    virtqueue_push(vq, e, 0);
    g_free(e);
    memory_region_del_subregion(get_system_memory(), over);
    e = pop_at_over(r);
    ASSERT_NE(e, nullptr);
    expect_pair_off_page(e, host, 0x61);
    virtqueue_push(vq, e, 0);
    g_free(e);

    overlay_ram_free(vdev, over, owner);
}

// Elements popped through the short walk and through the general one, of
// a bare and of a larger caller structure: the in-flight record saved for
// each is the record of an element built by hand with the pieces the ring
// describes, and the element loaded from it holds the same pieces at the
// same host addresses.
TEST_F(VirtioWarmRingTest, PoppedElementsSaveAsTheRingDescribesThem)
{
    struct Case {
        unsigned len, out;
    } cases[] = {{2, 1}, {1, 0}, {3, 3}, {8, 3}, {9, 4}, {11, 0}};
    for (size_t sz : {sizeof(VirtQueueElement), sizeof(VirtQueueElement) + 40}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message()
                         << sz << " bytes, " << c.len << " descriptors, " << c.out << " readable");
            GuestRing r = warm_start(16);
            publish_stepped_chain(r, c.len, c.out);
            auto *e = static_cast<VirtQueueElement *>(virtqueue_pop(vq, sz));
            ASSERT_NE(e, nullptr);
            // The caller's part past the element starts zeroed.
            const uint8_t *caller = reinterpret_cast<uint8_t *>(e) + sizeof(VirtQueueElement);
            EXPECT_EQ(std::vector<uint8_t>(caller, caller + (sz - sizeof(VirtQueueElement))),
                      std::vector<uint8_t>(sz - sizeof(VirtQueueElement)));
            auto *want =
                static_cast<VirtQueueElement *>(virtqueue_alloc_element(sz, c.out, c.len - c.out));
            want->index = 0;
            want->ndescs = 1;
            for (unsigned i = 0; i < c.len; i++) {
                hwaddr *a = i < c.out ? &want->out_addr[i] : &want->in_addr[i - c.out];
                struct iovec *v = i < c.out ? &want->out_sg[i] : &want->in_sg[i - c.out];
                *a = kBuf + 0x100 * i;
                v->iov_len = 0x10 + i;
                v->iov_base = nullptr;
            }
            auto save = [&](VirtQueueElement *x) {
                return zuvo_test_save_bytes(
                    [&](ZUVOFile *f) { zuvo_put_virtqueue_element(vdev, f, x); });
            };
            std::vector<uint8_t> bytes = save(e);
            EXPECT_EQ(bytes, save(want));
            bytes.push_back(0);
            ZUVOFile *f = zuvo_test_input(bytes);
            auto *back = static_cast<VirtQueueElement *>(zuvo_get_virtqueue_element(vdev, f, sz));
            zuvo_fclose(f);
            ASSERT_NE(back, nullptr);
            ASSERT_EQ(back->out_num, e->out_num);
            ASSERT_EQ(back->in_num, e->in_num);
            for (unsigned i = 0; i < e->out_num; i++) {
                EXPECT_EQ(back->out_addr[i], e->out_addr[i]);
                EXPECT_EQ(back->out_sg[i].iov_base, e->out_sg[i].iov_base);
                EXPECT_EQ(back->out_sg[i].iov_len, e->out_sg[i].iov_len);
            }
            for (unsigned i = 0; i < e->in_num; i++) {
                EXPECT_EQ(back->in_addr[i], e->in_addr[i]);
                EXPECT_EQ(back->in_sg[i].iov_base, e->in_sg[i].iov_base);
                EXPECT_EQ(back->in_sg[i].iov_len, e->in_sg[i].iov_len);
            }
            // The loaded element stands for the same request: one completion.
            virtqueue_detach_element(vq, back, 0);
            vq->inuse++;
            virtqueue_element_free(back);
            virtqueue_element_free(want);
            virtqueue_push(vq, e, 0);
            virtqueue_element_free(e);
            EXPECT_EQ(vq->inuse, 0u);
            EXPECT_FALSE(vdev->broken);
        }
    }
}

// With the translation on a page laid over the RAM, buffers at its edges:
// below it, across either edge, filling it, and past it.  Each maps where
// it lies, in one piece per region, its bytes reaching the guest memory at
// its address.
TEST_F(VirtioWarmRingTest, BuffersAroundATranslatedPageMapWhereTheyLie)
{
    constexpr hwaddr kOver = 0x200000;
    Object *owner = object_new(TYPE_CONTAINER);
    MemoryRegion *over = overlay_ram_new(owner, "virtio-test-overlay", 4096);
    auto *host = static_cast<uint8_t *>(memory_region_get_ram_ptr(over));
    memory_region_add_subregion_overlap(get_system_memory(), kOver, over, 1);
    struct Case {
        hwaddr pa;
        uint32_t len;
        unsigned pieces;
        bool on_page; // the first piece
    } cases[] = {
        {kOver - 16, 16, 1, false}, {kOver - 4096, 4096, 1, false}, {kOver - 8, 16, 2, false},
        {kOver, 4096, 1, true},     {kOver + 4088, 16, 2, true},    {kOver + 4096, 16, 1, false},
        {kOver + 4095, 1, 1, true}, {kOver - 1, 1, 1, false},
    };
    GuestRing r = warm_start(16);
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.pa << " " << c.len);
        // The translation goes onto the page with a request inside it.
        r.set_desc(2, kOver + 64, 16, VRING_DESC_F_WRITE);
        r.publish(2);
        VirtQueueElement *e = pop();
        ASSERT_NE(e, nullptr);
        ASSERT_EQ(e->in_sg[0].iov_base, host + 64);
        virtqueue_push(vq, e, 0);
        g_free(e);

        r.set_desc(3, c.pa, c.len, VRING_DESC_F_WRITE);
        r.publish(3);
        e = pop();
        ASSERT_NE(e, nullptr);
        ASSERT_EQ(e->in_num, c.pieces);
        auto *first = static_cast<uint8_t *>(e->in_sg[0].iov_base);
        EXPECT_EQ(first >= host && first < host + 4096, c.on_page);
        size_t total = 0;
        for (unsigned i = 0; i < e->in_num; i++) {
            EXPECT_EQ(e->in_addr[i], c.pa + total);
            total += e->in_sg[i].iov_len;
        }
        EXPECT_EQ(total, c.len);
        expect_pieces_reach_guest(e->in_sg, e->in_addr, e->in_num, 0x31);
        virtqueue_push(vq, e, 0);
        g_free(e);
        EXPECT_FALSE(vdev->broken);
    }
    memory_region_del_subregion(get_system_memory(), over);
    overlay_ram_free(vdev, over, owner);
}

// The same while the new map is in place and the queue's caches, with the
// old translation, are not yet rebuilt: a request taken then (by another
// thread, or here by a listener that sees the map before the device's)
// still lands in the new map.
namespace
{
struct PopDuringCommit {
    MemoryListener listener = {};
    std::function<void()> pop;
};
} // namespace

TEST_F(VirtioWarmRingTest, ARequestBeforeTheCachesAreRebuiltSeesTheNewMap)
{
    constexpr hwaddr kOver = 0x200000;
    Object *owner = object_new(TYPE_CONTAINER);
    MemoryRegion *over = overlay_ram_new(owner, "virtio-test-overlay", 4096);
    auto *host = static_cast<uint8_t *>(memory_region_get_ram_ptr(over));

    GuestRing r = start();
    VirtQueueElement *e = nullptr;
    PopDuringCommit hook;
    bool armed = false; // registering a listener runs its commit too
    hook.pop = [&] {
        if (armed && !e) {
            e = pop();
        }
    };
    hook.listener.name = "virtio-test-pop";
    hook.listener.commit = [](MemoryListener *l) {
        reinterpret_cast<PopDuringCommit *>(l)->pop();
    };
    // Listeners of one priority commit in the order they came: the device's
    // goes after this one.
    memory_listener_register(&hook.listener, vdev->dma_as);
    memory_listener_unregister(&vdev->listener);
    memory_listener_register(&vdev->listener, vdev->dma_as);
    // Translated on the RAM (the registration rebuilt the caches).
    warm(r);
    r.set_desc(2, kOver, 16, VRING_DESC_F_NEXT, 3);
    r.set_desc(3, kOver + 16, 16, VRING_DESC_F_WRITE);
    r.publish(2);

    armed = true;
    memory_region_add_subregion_overlap(get_system_memory(), kOver, over, 1);
    memory_listener_unregister(&hook.listener);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(e->out_num, 1u);
    ASSERT_EQ(e->in_num, 1u);
    EXPECT_EQ(e->out_sg[0].iov_base, host);
    EXPECT_EQ(e->in_sg[0].iov_base, host + 16);
    memset(e->in_sg[0].iov_base, 0x3c, 16);
    virtqueue_push(vq, e, 16);
    g_free(e);
    EXPECT_EQ(host[16], 0x3c);
    EXPECT_EQ(r.used_idx(), 2);

    memory_region_del_subregion(get_system_memory(), over);
    overlay_ram_free(vdev, over, owner);
}

TEST_F(VirtioWarmRingTest, ChainsTheShortWalkLeavesAreMappedOrReported)
{
    struct Case {
        const char *message; // null: the chain maps, its writable buffer as IN_NUM pieces
        unsigned num;        // ring size
        std::function<void(GuestRing &)> craft;
        unsigned in_num = 0;
    } cases[] = {
        {"Incorrect order for descriptors", 16,
         [](GuestRing &r) {
             r.set_desc(0, kBuf, 8, VRING_DESC_F_WRITE | VRING_DESC_F_NEXT, 1);
             r.set_desc(1, kBuf + 8, 8, 0);
         }},
        {"Looped descriptor", 4,
         [](GuestRing &r) {
             // A ring smaller than the short walk's limit: the loop is
             // caught at the ring's size.
             r.set_desc(0, kBuf, 8, VRING_DESC_F_NEXT, 1);
             r.set_desc(1, kBuf + 8, 8, VRING_DESC_F_NEXT, 0);
         }},
        {"Looped descriptor", 16,
         [](GuestRing &r) {
             r.set_desc(0, kBuf, 8, VRING_DESC_F_NEXT, 0);
         }},
        {"Desc next is 16", 16,
         [](GuestRing &r) { r.set_desc(0, kBuf, 8, VRING_DESC_F_NEXT, 16); }},
        {"Desc next is 4", 4,
         [](GuestRing &r) {
             r.set_desc(0, kBuf, 8, VRING_DESC_F_NEXT, 1);
             r.set_desc(1, kBuf, 8, VRING_DESC_F_NEXT, 4);
         }},
        {"virtio: zero sized buffers are not allowed", 16,
         [](GuestRing &r) {
             r.set_desc(0, kBuf, 8, VRING_DESC_F_NEXT, 1);
             r.set_desc(1, kBuf, 0, VRING_DESC_F_WRITE);
         }},
        {"virtio: bogus descriptor or out of resources", 16,
         [](GuestRing &r) {
             r.set_desc(0, kBuf, 8, VRING_DESC_F_NEXT, 1);
             r.set_desc(1, ~0ull - 0x7f, 0x100, VRING_DESC_F_WRITE);
         }},
        // Up to the RAM's end: one piece; a byte further: a second one in
        // the device after the RAM; in that device alone: one, bounced.
        {nullptr, 16,
         [](GuestRing &r) {
             r.set_desc(0, kBuf, 4, VRING_DESC_F_NEXT, 1);
             r.set_desc(1, kRamSize - 16, 16, VRING_DESC_F_WRITE);
         },
         1},
        {nullptr, 16,
         [](GuestRing &r) {
             r.set_desc(0, kBuf, 4, VRING_DESC_F_NEXT, 1);
             r.set_desc(1, kRamSize - 16, 17, VRING_DESC_F_WRITE);
         },
         2},
        {nullptr, 16,
         [](GuestRing &r) {
             r.set_desc(0, kBuf, 4, VRING_DESC_F_NEXT, 1);
             r.set_desc(1, kRamEndMmio, 16, VRING_DESC_F_WRITE);
         },
         1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message ? c.message : "maps");
        GuestRing r = warm_start(c.num);
        c.craft(r);
        r.publish(0);
        testing::internal::CaptureStderr();
        VirtQueueElement *e = pop();
        std::string err = testing::internal::GetCapturedStderr();
        if (!c.message) {
            ASSERT_NE(e, nullptr) << err;
            EXPECT_EQ(e->out_num, 1u);
            EXPECT_EQ(e->out_addr[0], kBuf);
            ASSERT_EQ(e->in_num, c.in_num);
            if (c.in_num == 2) {
                EXPECT_EQ(e->in_sg[0].iov_len, 16u);
                EXPECT_EQ(e->in_addr[1], kRamEndMmio);
                EXPECT_EQ(e->in_sg[1].iov_len, 1u);
            }
            virtqueue_push(vq, e, 0);
            g_free(e);
            EXPECT_FALSE(vdev->broken);
            continue;
        }
        EXPECT_EQ(e, nullptr);
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        // Reported once: the short walk itself says nothing.
        EXPECT_EQ(err.find(c.message), err.rfind(c.message)) << err;
        EXPECT_TRUE(vdev->broken);
        vq->inuse = 0;
    }
}

// A guest that keeps offering bad descriptors: its device breaks at the
// first and stays broken, and the log is told once, only when guest errors
// are logged at all; nothing reaches standard error otherwise.
TEST_F(VirtioRingTest, BadDescriptorsWithoutEndLogOneLineAndTheDeviceStaysBroken)
{
    for (bool logged : {false, true}) {
        SCOPED_TRACE(logged ? "guest errors logged" : "guest errors not logged");
        zuvo_set_log(logged ? LOG_GUEST_ERROR : 0, &error_abort);
        GuestRing r = start();
        testing::internal::CaptureStderr();
        for (unsigned i = 0; i < 100000; i++) {
            // A head past the ring, offered again and again.
            r.publish(16);
            unsigned in = 0, out = 0;
            if (i % 2) {
                EXPECT_EQ(pop(), nullptr);
            } else {
                virtqueue_get_avail_bytes(vq, &in, &out, UINT32_MAX, UINT32_MAX);
            }
            EXPECT_EQ(in + out, 0u);
            if (!vdev->broken || !(vdev->status & VIRTIO_CONFIG_S_NEEDS_RESET)) {
                ADD_FAILURE() << "not broken after bad descriptor " << i;
                break;
            }
        }
        std::string err = testing::internal::GetCapturedStderr();
        if (logged) {
            EXPECT_EQ(err, "Guest says index 16 is available\n");
        } else {
            EXPECT_EQ(err, "");
        }
        EXPECT_TRUE(vdev->broken);
    }
}

TEST_F(VirtioRingTest, IndirectWithoutNegotiationWorksAndLogs)
{
    zuvo_set_log(LOG_GUEST_ERROR, &error_abort);
    GuestRing r = start(kVersion1);
    r.set_desc(0, kTable, 32, VRING_DESC_F_INDIRECT);
    GuestRing::set_table_desc(kTable, 0, kBuf, 8, VRING_DESC_F_NEXT, 1);
    GuestRing::set_table_desc(kTable, 1, kBuf + 8, 8, VRING_DESC_F_WRITE);
    r.publish(0);
    testing::internal::CaptureStderr();
    VirtQueueElement *e = pop();
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_NE(e, nullptr);
    EXPECT_NE(log.find("Device virtio-rng: indirect_desc was not negotiated!"), std::string::npos)
        << log;
    EXPECT_EQ(e->out_num, 1u);
    EXPECT_EQ(e->in_num, 1u);
    EXPECT_FALSE(vdev->broken);
    virtqueue_push(vq, e, 8);
    g_free(e);
}

TEST_F(VirtioRingTest, BufferCrossingIntoMmioBecomesTwoPieces)
{
    GuestRing r = start();
    r.set_desc(0, kBuf, 4, VRING_DESC_F_NEXT, 1);
    r.set_desc(1, kRamSize - 2048, 4096, VRING_DESC_F_WRITE);
    r.publish(0);
    VirtQueueElement *e = pop();
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(e->in_num, 2u);
    EXPECT_EQ(e->in_addr[0], kRamSize - 2048);
    EXPECT_EQ(e->in_sg[0].iov_len, 2048u);
    EXPECT_EQ(e->in_addr[1], kRamSize);
    EXPECT_EQ(e->in_sg[1].iov_len, 2048u);
    memset(e->in_sg[1].iov_base, 0x77, 16);
    // Completing with 2064 bytes writes 16 bytes back into the device.
    virtqueue_push(vq, e, 2048 + 16);
    g_free(e);
    EXPECT_FALSE(mmio_after_ram_writes.empty());
    EXPECT_EQ(r.used_elem(0), (std::pair<uint32_t, uint32_t>{0, 2064}));
}

// Buffers are mapped through a translation kept for the queue: it must follow
// the memory map (a RAM page laid over the guest RAM and taken away again),
// split where regions meet, hold a reference on the RAM's owner for each
// piece until completion, and mark written bytes dirty.
// The used ring's writes mark the pages they wrote, and only those: the
// entry and the index on one page, on neighbouring pages, and on pages with
// an untouched one between them.
class VirtioUsedDirtyTest : public VirtioTest
{
  protected:
    void SetUp() override
    {
        VirtioTest::SetUp();
        create(TYPE_VIRTIO_TEST_PCI, {{"ioeventfd", "off"}, {"queue-size", "1024"}});
        map_bars();
    }
    VirtQueueElement *pop()
    {
        return static_cast<VirtQueueElement *>(virtqueue_pop(vq, sizeof(VirtQueueElement)));
    }
    VirtQueue *vq = nullptr;
};

TEST_F(VirtioUsedDirtyTest, UsedRingWritesMarkTheirPagesDirty)
{
    constexpr hwaddr kOver = 0x200000;
    constexpr unsigned kPages = 4;
    Object *owner = object_new(TYPE_CONTAINER);
    MemoryRegion *over = overlay_ram_new(owner, "virtio-test-used", kPages * 4096);
    memory_region_add_subregion_overlap(get_system_memory(), kOver, over, 1);
    memory_region_set_log(over, true, DIRTY_MEMORY_VGA);
    auto dirty_pages = [&] {
        DirtyBitmapSnapshot *snap =
            memory_region_snapshot_and_clear_dirty(over, 0, kPages * 4096, DIRTY_MEMORY_VGA);
        unsigned pages = 0;
        for (unsigned i = 0; i < kPages; i++) {
            pages |= memory_region_snapshot_get_dirty(over, snap, i * 4096, 4096) << i;
        }
        g_free(snap);
        return pages;
    };
    auto push_one = [&](GuestRing &r) {
        r.publish(0);
        VirtQueueElement *e = pop();
        ASSERT_NE(e, nullptr);
        (void)dirty_pages();
        virtqueue_push(vq, e, 0);
        g_free(e);
    };

    // The index at the end of page 0, the entries from page 1 on: entry 512
    // is on page 2, past the whole of page 1.  (The pushes complete with 0
    // bytes: the buffers are outside the pages watched.)
    GuestRing r =
        modern_start(kRing, kVersion1, 1024, VIRTIO_NO_VECTOR, 0, true, kOver + 4096 - 4);
    vq = virtio_get_queue(vdev, 0);
    r.set_desc(0, kBuf, 16, VRING_DESC_F_NEXT, 1);
    r.set_desc(1, kBuf + 16, 16, VRING_DESC_F_WRITE);
    for (unsigned i = 0; i <= 512; i++) {
        SCOPED_TRACE(i);
        push_one(r);
        if (HasFatalFailure()) {
            break;
        }
        unsigned pages = dirty_pages();
        if (i == 0 || i == 511) {
            EXPECT_EQ(pages, 0b0011u);
        } else if (i == 512) {
            EXPECT_EQ(pages, 0b0101u);
        }
    }
    EXPECT_EQ(r.used_idx(), 513);

    // Index and entry on page 3 alone.
    r = modern_start(kRing, kVersion1, 16, VIRTIO_NO_VECTOR, 0, true, kOver + 3 * 4096);
    vq = virtio_get_queue(vdev, 0);
    r.set_desc(0, kBuf, 16, VRING_DESC_F_NEXT, 1);
    r.set_desc(1, kBuf + 16, 16, VRING_DESC_F_WRITE);
    push_one(r);
    EXPECT_EQ(dirty_pages(), 0b1000u);
    EXPECT_EQ(r.used_idx(), 1);

    memory_region_del_subregion(get_system_memory(), over);
    overlay_ram_free(vdev, over, owner);
}

// A packed ring's used descriptor marks the pages of the bytes it wrote
// (length, id and flags), and only those, wherever a page boundary cuts
// the descriptor: a ring need not be aligned.
class VirtioPackedUsedDirtyTest : public VirtioTest
{
  protected:
    void SetUp() override
    {
        VirtioTest::SetUp();
        create(TYPE_VIRTIO_TEST_PCI, {{"ioeventfd", "off"}, {"packed", "on"}});
        map_bars();
    }
};

TEST_F(VirtioPackedUsedDirtyTest, UsedDescriptorWritesMarkTheirPagesDirty)
{
    constexpr hwaddr kOver = 0x200000;
    constexpr uint16_t kAvail = 1 << 7, kUsed = 1 << 15;
    Object *owner = object_new(TYPE_CONTAINER);
    MemoryRegion *over = overlay_ram_new(owner, "virtio-test-packed-used", 2 * 4096);
    memory_region_add_subregion_overlap(get_system_memory(), kOver, over, 1);
    memory_region_set_log(over, true, DIRTY_MEMORY_VGA);
    auto dirty_pages = [&] {
        DirtyBitmapSnapshot *snap =
            memory_region_snapshot_and_clear_dirty(over, 0, 2 * 4096, DIRTY_MEMORY_VGA);
        unsigned pages = 0;
        for (unsigned i = 0; i < 2; i++) {
            pages |= memory_region_snapshot_get_dirty(over, snap, i * 4096, 4096) << i;
        }
        g_free(snap);
        return pages;
    };
    struct Case {
        hwaddr ring; // descriptor 0, from the overlay's start
        unsigned pages;
    } cases[] = {
        {4096 - 16, 0b01}, // wholly on page 0
        {4096 - 14, 0b11}, // the flags alone on page 1
        {4096 - 12, 0b11}, // the length alone on page 0
        {4096 - 10, 0b11}, // the length across the boundary
        {4096 - 8, 0b10},  // only the address on page 0
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ring);
        GuestRing r = modern_start(kOver + c.ring, kVersion1 | (1ull << VIRTIO_F_RING_PACKED), 16);
        VirtQueue *vq = virtio_get_queue(vdev, 0);
        uint64_t addr = kBuf;
        GuestRing::w(r.desc, &addr, 8);
        GuestRing::w32(r.desc + 8, 16);
        GuestRing::w16(r.desc + 12, 7);
        GuestRing::w16(r.desc + 14, VRING_DESC_F_WRITE | kAvail);
        auto *e = static_cast<VirtQueueElement *>(virtqueue_pop(vq, sizeof(VirtQueueElement)));
        ASSERT_NE(e, nullptr);
        (void)dirty_pages();
        virtqueue_push(vq, e, 4);
        g_free(e);
        EXPECT_EQ(dirty_pages(), c.pages);
        EXPECT_EQ(GuestRing::r32(r.desc + 8), 4u);
        EXPECT_EQ(GuestRing::r16(r.desc + 12), 7);
        EXPECT_EQ(GuestRing::r16(r.desc + 14), kAvail | kUsed);
    }
    memory_region_del_subregion(get_system_memory(), over);
    overlay_ram_free(vdev, over, owner);
}

TEST_F(VirtioRingTest, BuffersFollowTheMemoryMap)
{
    constexpr hwaddr kOver = 0x200000;
    Object *owner = object_new(TYPE_CONTAINER);
    MemoryRegion *over = overlay_ram_new(owner, "virtio-test-overlay", 4096);
    memory_region_add_subregion_overlap(get_system_memory(), kOver, over, 1);
    memory_region_set_log(over, true, DIRTY_MEMORY_VGA);
    auto *host = static_cast<uint8_t *>(memory_region_get_ram_ptr(over));
    auto dirty = [&] {
        DirtyBitmapSnapshot *snap =
            memory_region_snapshot_and_clear_dirty(over, 0, 4096, DIRTY_MEMORY_VGA);
        bool d = memory_region_snapshot_get_dirty(over, snap, 0, 4096);
        g_free(snap);
        return d;
    };
    (void)dirty();
    GuestRing r = start();
    // The owner's references once the queue's caches were rebuilt (the
    // translation they kept released): what the mapped pieces hold.
    auto refs_held = [&] {
        virtio_init_region_cache(vdev, 0);
        drain_call_rcu();
        return owner->ref;
    };

    // Both buffers inside the overlay page; completions with 0 and 4 bytes.
    r.set_desc(0, kOver, 16, VRING_DESC_F_NEXT, 1);
    r.set_desc(1, kOver + 16, 16, VRING_DESC_F_WRITE);
    for (unsigned written : {0u, 4u}) {
        SCOPED_TRACE(written);
        r.publish(0);
        VirtQueueElement *e = pop();
        ASSERT_NE(e, nullptr);
        ASSERT_EQ(e->out_num, 1u);
        ASSERT_EQ(e->in_num, 1u);
        EXPECT_EQ(e->out_sg[0].iov_base, host);
        EXPECT_EQ(e->in_sg[0].iov_base, host + 16);
        (void)dirty();
        virtqueue_push(vq, e, written);
        g_free(e);
        EXPECT_EQ(dirty(), written != 0);
    }
    // Released right after the pop, and after the translation was dropped.
    uint32_t refs = refs_held();
    r.publish(0);
    VirtQueueElement *e = pop();
    ASSERT_NE(e, nullptr);
    virtqueue_push(vq, e, 0);
    g_free(e);
    EXPECT_EQ(refs_held(), refs);
    r.publish(0);
    e = pop();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(refs_held(), refs + 2);
    virtqueue_push(vq, e, 0);
    g_free(e);
    EXPECT_EQ(refs_held(), refs);

    // Buffers across the page's edges split there, into the right memory.
    r.set_desc(0, kOver - 16, 32, VRING_DESC_F_NEXT, 1);
    r.set_desc(1, kOver + 4096 - 8, 16, VRING_DESC_F_WRITE);
    r.publish(0);
    refs = refs_held();
    e = pop();
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(e->out_num, 2u);
    ASSERT_EQ(e->in_num, 2u);
    EXPECT_EQ(e->out_addr[1], kOver);
    EXPECT_EQ(e->out_sg[1].iov_base, host);
    EXPECT_EQ(e->in_addr[1], kOver + 4096);
    EXPECT_EQ(e->in_sg[0].iov_base, host + 4096 - 8);
    EXPECT_EQ(refs_held(), refs + 2);
    expect_pieces_reach_guest(e->out_sg, e->out_addr, e->out_num, 0x10);
    expect_pieces_reach_guest(e->in_sg, e->in_addr, e->in_num, 0x20);
    virtqueue_push(vq, e, 16);
    g_free(e);
    EXPECT_EQ(refs_held(), refs);

    // Without the page the same request is one piece per buffer in the RAM.
    memory_region_del_subregion(get_system_memory(), over);
    r.publish(0);
    e = pop();
    ASSERT_NE(e, nullptr);
    expect_pair_off_page(e, host, 0x30);
    virtqueue_push(vq, e, 16);
    g_free(e);
    EXPECT_EQ(r.used_idx(), 6);
    EXPECT_FALSE(vdev->broken);

    overlay_ram_free(vdev, over, owner);
}

// Each piece holds the RAM's owner from its pop to its release, however the
// walk and the release count them: pieces in and out of the queue's buffer
// window, the window moving between regions within one request, through
// the short walk, the ring's general walk and an indirect table, and a
// request given up halfway.
TEST_F(VirtioRingTest, PiecesHoldTheirOwnerFromPopToRelease)
{
    constexpr hwaddr kOver = 0x200000;
    constexpr unsigned kPages = 4;
    int finalized = 0;
    Object *owner = zuvo_test_counted_owner_new(&finalized);
    MemoryRegion *over = overlay_ram_new(owner, "virtio-test-overlay", kPages * 4096);
    memory_region_add_subregion_overlap(get_system_memory(), kOver, over, 1);
    GuestRing r = start(kVersion1 | kIndirect, 32);
    // The references the window of the queue's caches holds on the owner.
    auto window_refs = [&] {
        VRingMemoryRegionCaches *c = vq->vring.caches;
        return c && c->buf.ptr && c->buf.mrs.mr == over ? 1u : 0u;
    };

    // 'o' a piece in the overlay, 'r' one in the RAM below it; the first
    // is the readable header, the others writable.
    struct Case {
        const char *name;
        const char *pieces;
        bool indirect;
    };
    const Case cases[] = {
        {"indirect, all in the overlay", "oooooooooooo", true},
        {"indirect, the window moving there and back", "rroorrooro", true},
        {"indirect, starting in the overlay", "orrooo", true},
        {"short walk", "oooo", false},
        {"short walk, both regions", "roor", false},
        {"general walk of the ring", "oooooooooooooooooooo", false},
        {"general walk, both regions", "ooorrrrrroooooooooro", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        unsigned n = strlen(c.pieces), in_overlay = 0;
        for (unsigned i = 0; i < n; i++) {
            hwaddr pa = c.pieces[i] == 'o' ? kOver + i * 512 : kBuf + i * 512;
            in_overlay += c.pieces[i] == 'o';
            uint16_t flags = (i ? VRING_DESC_F_WRITE : 0) | (i + 1 < n ? VRING_DESC_F_NEXT : 0);
            if (c.indirect) {
                GuestRing::set_table_desc(kTable, i, pa, 512, flags, i + 1);
            } else {
                r.set_desc(i, pa, 512, flags, i + 1);
            }
        }
        if (c.indirect) {
            r.set_desc(0, kTable, 16 * n, VRING_DESC_F_INDIRECT);
        }
        release_page_caches(vdev);
        uint32_t base = owner->ref;
        r.publish(0);
        VirtQueueElement *e = pop();
        ASSERT_NE(e, nullptr);
        ASSERT_EQ(e->out_num + e->in_num, n);
        EXPECT_EQ(owner->ref, base + in_overlay + window_refs());
        virtqueue_push(vq, e, 100);
        g_free(e);
        EXPECT_EQ(owner->ref, base + window_refs());
        release_page_caches(vdev);
        EXPECT_EQ(owner->ref, base);
    }

    // Given up at its last descriptor: whatever was mapped goes back,
    // counted or not.  'w' a writable piece in the overlay, 'r' one in the
    // RAM, 'z' one of no length, 'b' a readable one after writable ones.
    struct GivenUp {
        const char *name;
        const char *pieces;
        const char *message;
    };
    const GivenUp given_up[] = {
        {"a piece of no length", "wrwwrwz", "zero sized buffers are not allowed"},
        {"a readable piece after writable ones", "wwwwb", "Incorrect order for descriptors"},
        {"the same after the window moved", "rwwrwwb", "Incorrect order for descriptors"},
    };
    for (const GivenUp &c : given_up) {
        for (bool indirect : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (indirect ? ", indirect" : ", ring"));
            unsigned n = strlen(c.pieces);
            for (unsigned i = 0; i < n; i++) {
                char k = c.pieces[i];
                hwaddr pa = k == 'r' ? kBuf + i * 512 : kOver + i * 512;
                uint32_t len = k == 'z' ? 0 : 512;
                uint16_t flags =
                    (k == 'b' ? 0 : VRING_DESC_F_WRITE) | (i + 1 < n ? VRING_DESC_F_NEXT : 0);
                if (indirect) {
                    GuestRing::set_table_desc(kTable, i, pa, len, flags, i + 1);
                } else {
                    r.set_desc(i, pa, len, flags, i + 1);
                }
            }
            if (indirect) {
                r.set_desc(0, kTable, 16 * n, VRING_DESC_F_INDIRECT);
            }
            release_page_caches(vdev);
            uint32_t base = owner->ref;
            r.publish(0);
            testing::internal::CaptureStderr();
            EXPECT_EQ(pop(), nullptr);
            std::string log = testing::internal::GetCapturedStderr();
            EXPECT_NE(log.find(c.message), std::string::npos) << log;
            EXPECT_TRUE(vdev->broken);
            EXPECT_EQ(owner->ref, base + window_refs());
            release_page_caches(vdev);
            EXPECT_EQ(owner->ref, base);
            r = start(kVersion1 | kIndirect, 32);
        }
    }
    EXPECT_EQ(finalized, 0);
    memory_region_del_subregion(get_system_memory(), over);
    overlay_ram_free(vdev, over, owner);
    EXPECT_EQ(finalized, 1);
}

// A request still in flight when its RAM leaves the memory map and its
// owner's other holders let go (a hot-unplug): its pieces keep the owner
// until the request completes, and the owner goes once, at the last
// release, whether that is the request's or the old caches' (whose window
// the pop used).
TEST_F(VirtioRingTest, ARequestOutlivingItsRamKeepsTheOwnerTillItsEnd)
{
    constexpr hwaddr kOver = 0x200000;
    for (bool drained : {false, true}) {
        SCOPED_TRACE(drained ? "the old caches gone before the completion"
                             : "the old caches still there at the completion");
        int finalized = 0;
        Object *owner = zuvo_test_counted_owner_new(&finalized);
        MemoryRegion *over = overlay_ram_new(owner, "virtio-test-overlay", 17 * 4096);
        memory_region_add_subregion_overlap(get_system_memory(), kOver, over, 1);
        GuestRing r = start(kVersion1 | kIndirect, 16);
        // A disk read's shape, all in the RAM that goes: a header, 16
        // pages, a status byte.
        constexpr hwaddr kHeader = kOver + 16 * 4096;
        GuestRing::set_table_desc(kTable, 0, kHeader, 16, VRING_DESC_F_NEXT, 1);
        for (unsigned i = 0; i < 16; i++) {
            GuestRing::set_table_desc(kTable, 1 + i, kOver + i * 4096, 4096,
                                      VRING_DESC_F_WRITE | VRING_DESC_F_NEXT, 2 + i);
        }
        GuestRing::set_table_desc(kTable, 17, kHeader + 16, 1, VRING_DESC_F_WRITE);
        r.set_desc(0, kTable, 16 * 18, VRING_DESC_F_INDIRECT);
        r.publish(0);
        VirtQueueElement *e = pop();
        ASSERT_NE(e, nullptr);
        ASSERT_EQ(e->in_num, 17u);
        auto *host = static_cast<uint8_t *>(memory_region_get_ram_ptr(over));
        EXPECT_EQ(e->in_sg[1].iov_base, host + 4096);

        // The map's change rebuilds the queue's caches: the old ones, window
        // and all, hold the owner until their grace period ends.
        memory_region_del_subregion(get_system_memory(), over);
        if (drained) {
            release_page_caches(vdev);
        }
        object_unref(owner);
        EXPECT_EQ(finalized, 0);
        // Drained, the pieces alone hold it.
        if (drained) {
            EXPECT_EQ(owner->ref, 18u);
        }
        uint32_t before = owner->ref;
        memset(e->in_sg[15].iov_base, 0x5a, 4096);
        virtqueue_push(vq, e, 16 * 4096 + 1);
        g_free(e);
        if (!drained) {
            EXPECT_EQ(finalized, 0);
            EXPECT_EQ(before - owner->ref, 18u);
            release_page_caches(vdev);
        }
        EXPECT_EQ(finalized, 1);
        EXPECT_EQ(r.used_elem(0), (std::pair<uint32_t, uint32_t>{0, 16 * 4096 + 1}));
        // The region went with its owner; its memory is the test's.
        drain_call_rcu();
        drain_call_rcu();
        g_free(over);
    }
}

TEST_F(VirtioRingTest, AvailableBytes)
{
    GuestRing r = start();
    r.set_desc(0, kBuf, 100, VRING_DESC_F_NEXT, 1);
    r.set_desc(1, kBuf + 100, 200, VRING_DESC_F_WRITE);
    r.publish(0);
    r.set_desc(2, kTable, 32, VRING_DESC_F_INDIRECT);
    GuestRing::set_table_desc(kTable, 0, kBuf, 10, VRING_DESC_F_NEXT, 1);
    GuestRing::set_table_desc(kTable, 1, kBuf, 20, VRING_DESC_F_WRITE);
    r.publish(2);
    unsigned in = 0, out = 0;
    EXPECT_EQ(virtqueue_get_avail_bytes(vq, &in, &out, UINT32_MAX, UINT32_MAX), 2);
    EXPECT_EQ(in, 220u);
    EXPECT_EQ(out, 110u);
    EXPECT_TRUE(virtqueue_avail_bytes(vq, 200, 100));
    EXPECT_FALSE(virtqueue_avail_bytes(vq, 221, 0));
    // Nothing was consumed.
    EXPECT_EQ(vq->last_avail_idx, 0);
    // A bad head zeroes both totals and breaks the device.
    r.publish(20);
    testing::internal::CaptureStderr();
    virtqueue_get_avail_bytes(vq, &in, &out, UINT32_MAX, UINT32_MAX);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Guest says index 20 is available"), std::string::npos) << err;
    EXPECT_EQ(in, 0u);
    EXPECT_EQ(out, 0u);
}

TEST_F(VirtioRingTest, UnpopRewindDetachAndDropAll)
{
    GuestRing r = start();
    for (unsigned i = 0; i < 3; i++) {
        r.set_desc(i, kBuf + 64 * i, 8, 0);
        r.publish((uint16_t)i);
    }
    VirtQueueElement *a = pop();
    ASSERT_NE(a, nullptr);
    virtqueue_unpop(vq, a, 0);
    EXPECT_EQ(vq->inuse, 0u);
    g_free(a);
    a = pop();
    EXPECT_EQ(a->index, 0u);
    VirtQueueElement *b = pop();
    EXPECT_EQ(vq->inuse, 2u);
    EXPECT_FALSE(virtqueue_rewind(vq, 3));
    EXPECT_EQ(vq->inuse, 2u);
    EXPECT_EQ(vq->last_avail_idx, 2);
    virtqueue_detach_element(vq, a, 0);
    virtqueue_detach_element(vq, b, 0);
    g_free(a);
    g_free(b);
    EXPECT_EQ(vq->inuse, 0u);
    // In-order bookkeeping is not used by drop-all: turn it off.
    vdev->guest_features &= ~(1ull << VIRTIO_F_IN_ORDER);
    EXPECT_EQ(virtqueue_drop_all(vq), 1u);
    EXPECT_EQ(r.used_idx(), 1);
    EXPECT_EQ(r.used_elem(0).first, 2u);
    EXPECT_EQ(vq->inuse, 0u);
}

TEST_F(VirtioRingTest, EventIndexAcrossTheWrap)
{
    GuestRing r = start(kVersion1 | kEventIdx);
    struct Case {
        bool valid;
        uint16_t signalled, used, event;
        bool notify;
    } cases[] = {
        {false, 0, 0, 0x1234, true}, // first decision after reset
        {true, 10, 11, 10, true},
        {true, 10, 11, 9, false},
        {true, 0xfffe, 0x0001, 0xffff, true},
        {true, 0xfffe, 0x0001, 0x0000, true},
        {true, 0xfffe, 0x0001, 0x0001, false},
        {true, 0xfffe, 0x0001, 0xfffd, false},
        {true, 0xffff, 0xffff, 0xfffe, false}, // nothing new since the last interrupt
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.signalled << " " << c.used << " " << c.event);
        vq->signalled_used_valid = c.valid;
        vq->signalled_used = c.signalled;
        vq->used_idx = c.used;
        vq->inuse = 1; // not empty-notify
        r.set_used_event(c.event);
        vdev->isr = 0;
        virtio_notify(vdev, vq);
        EXPECT_EQ(vdev->isr & 1, c.notify ? 1 : 0);
        EXPECT_TRUE(vq->signalled_used_valid);
        EXPECT_EQ(vq->signalled_used, c.used);
    }
    vq->inuse = 0;
    // Without event indexes the driver's NO_INTERRUPT flag decides.
    GuestRing plain = start(kVersion1);
    vq->inuse = 1;
    plain.set_avail_flags(VRING_AVAIL_F_NO_INTERRUPT);
    vdev->isr = 0;
    virtio_notify(vdev, vq);
    EXPECT_EQ(vdev->isr, 0);
    plain.set_avail_flags(0);
    virtio_notify(vdev, vq);
    EXPECT_EQ(vdev->isr, 1);
    vq->inuse = 0;
}

TEST_F(VirtioRingTest, NotificationSuppressionWritesTheRing)
{
    GuestRing r = start(kVersion1 | kEventIdx);
    r.set_avail_idx(5);
    virtio_queue_set_notification(vq, 1);
    EXPECT_EQ(r.avail_event(), 5);
    EXPECT_TRUE(virtio_queue_enable_notification_and_check(vq, 4));
    EXPECT_FALSE(virtio_queue_enable_notification_and_check(vq, 5));
    EXPECT_FALSE(virtio_queue_enable_notification_and_check(vq, -1));
    GuestRing plain = start(kVersion1);
    virtio_queue_set_notification(vq, 0);
    EXPECT_EQ(plain.used_flags() & VRING_USED_F_NO_NOTIFY, VRING_USED_F_NO_NOTIFY);
    virtio_queue_set_notification(vq, 1);
    EXPECT_EQ(plain.used_flags() & VRING_USED_F_NO_NOTIFY, 0);
}

TEST_F(VirtioRingTest, InOrderCompletionsOutOfOrder)
{
    GuestRing r = start(kVersion1 | (1ull << VIRTIO_F_IN_ORDER));
    ASSERT_TRUE(virtio_vdev_has_feature(vdev, VIRTIO_F_IN_ORDER));
    VirtQueueElement *e[3];
    for (unsigned i = 0; i < 3; i++) {
        r.set_desc(i, kBuf + 64 * i, 8, VRING_DESC_F_WRITE);
        r.publish((uint16_t)i);
    }
    for (auto &p : e) {
        p = pop();
        ASSERT_NE(p, nullptr);
    }
    // The later ones complete first: nothing is published yet.
    virtqueue_push(vq, e[2], 3);
    virtqueue_push(vq, e[1], 2);
    EXPECT_EQ(r.used_idx(), 0);
    EXPECT_EQ(vq->inuse, 3u);
    virtqueue_push(vq, e[0], 1);
    EXPECT_EQ(r.used_idx(), 3);
    EXPECT_EQ(vq->inuse, 0u);
    for (unsigned i = 0; i < 3; i++) {
        EXPECT_EQ(r.used_elem(i), (std::pair<uint32_t, uint32_t>{i, i + 1}));
        g_free(e[i]);
    }
    // An element the ring does not hold is logged and changes nothing.
    zuvo_set_log(LOG_GUEST_ERROR, &error_abort);
    VirtQueueElement stray = {};
    stray.index = 9;
    testing::internal::CaptureStderr();
    virtqueue_fill(vq, &stray, 0, 0);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("virtqueue_ordered_fill: virtio-rng cannot fill buffer id 9"),
              std::string::npos)
        << log;
    EXPECT_FALSE(vdev->broken);
}

TEST_F(VirtioRingTest, VirtqueueMapReportsMmioAndSplits)
{
    start();
    struct Case {
        const char *message;
        hwaddr addr0, addr1;
        size_t len;
    } cases[] = {
        {"virtio: unexpected memory split", kRamSize - 8, 0, 16},
        // The second piece needs the bounce buffer the first one holds.
        {"virtio: error trying to map MMIO memory", kRamEndMmio, kRamEndMmio + 0x1000, 4096},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        auto *e = static_cast<VirtQueueElement *>(
            virtqueue_alloc_element(sizeof(VirtQueueElement), 0, 2));
        e->in_addr[0] = c.addr0;
        e->in_sg[0].iov_len = c.len;
        e->in_addr[1] = c.addr1 ? c.addr1 : kBuf;
        e->in_sg[1].iov_len = c.len;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(virtqueue_map(vdev, e));
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_FALSE(vdev->broken);
        g_free(e);
    }
    // Everything was released: the bounce buffer maps again.
    auto *e =
        static_cast<VirtQueueElement *>(virtqueue_alloc_element(sizeof(VirtQueueElement), 1, 1));
    e->in_addr[0] = kRamEndMmio;
    e->in_sg[0].iov_len = 16;
    e->out_addr[0] = kBuf;
    e->out_sg[0].iov_len = 16;
    EXPECT_TRUE(virtqueue_map(vdev, e));
    virtqueue_detach_element(vq, e, 0);
    vq->inuse = 0;
    g_free(e);
}

TEST_F(VirtioRingTest, AlignmentIsFixedForModernDrivers)
{
    start();
    testing::internal::CaptureStderr();
    virtio_queue_set_align(vdev, 0, 8192);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("tried to modify queue alignment for virtio-1 device"), std::string::npos);
    EXPECT_EQ(vq->vring.align, 4096u);
}

TEST_F(VirtioRingTest, RingsOnTheTransportsOwnBarMeetTheGuard)
{
    // The used ring on the notify window: its index write would kick queue 0 again.
    GuestRing r = start();
    r.used = kNotify;
    virtio_queue_set_rings(vdev, 0, r.desc, r.avail, r.used);
    r.set_desc(0, kBuf, 8, 0);
    r.publish(0);
    testing::internal::CaptureStderr();
    kick_modern(0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(tdev->handler_runs, 1u);
    EXPECT_EQ(tdev->requests, 1u);
}

// ---- Element blocks ----------------------------------------------------------------------

namespace
{
// The block an element of SZ bytes with OUT and IN pieces needs.
size_t element_bytes(size_t sz, unsigned out, unsigned in)
{
    return ROUND_UP(sz, 8) + (out + in) * (sizeof(hwaddr) + sizeof(struct iovec));
}
} // namespace

TEST_F(VirtioRingTest, FreedElementsComeBackZeroedDistinctAndWhole)
{
    // Requests popped after their predecessors were freed through
    // virtqueue_element_free: each one a block of its own, the caller's
    // structure zeroed again, every piece where the ring says.
    GuestRing r = start(kVersion1, 16);
    constexpr unsigned kBatch = 8;
    for (unsigned i = 0; i < kBatch; i++) {
        r.set_desc(2 * i, kBuf + 0x1000 * i, 16, VRING_DESC_F_NEXT, (uint16_t)(2 * i + 1));
        r.set_desc(2 * i + 1, kBuf + 0x1000 * i + 16, 4080, VRING_DESC_F_WRITE);
    }
    struct Request {
        VirtQueueElement elem;
        uint64_t cookie;
        char tail[40];
    };
    std::set<void *> first_round;
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        std::vector<Request *> reqs;
        for (unsigned i = 0; i < kBatch; i++) {
            r.publish((uint16_t)(2 * i));
        }
        for (unsigned i = 0; i < kBatch; i++) {
            auto *req = static_cast<Request *>(virtqueue_pop(vq, sizeof(Request)));
            ASSERT_NE(req, nullptr);
            EXPECT_EQ(req->elem.index, 2 * i);
            EXPECT_EQ(req->elem.len, 0u);
            EXPECT_FALSE(req->elem.in_order_filled);
            EXPECT_EQ(req->cookie, 0u);
            EXPECT_EQ(std::string(req->tail, sizeof(req->tail)), std::string(sizeof(req->tail), 0));
            ASSERT_EQ(req->elem.out_num, 1u);
            ASSERT_EQ(req->elem.in_num, 1u);
            EXPECT_EQ(req->elem.out_addr[0], kBuf + 0x1000 * i);
            EXPECT_EQ(req->elem.in_addr[0], kBuf + 0x1000 * i + 16);
            EXPECT_EQ(req->elem.in_sg[0].iov_len, 4080u);
            EXPECT_GE(malloc_usable_size(req), element_bytes(sizeof(Request), 1, 1));
            // The caller's whole structure is its own: scribbled over before it goes back.
            req->elem.len = 0xdead;
            req->elem.in_order_filled = true;
            req->cookie = ~0ull;
            memset(req->tail, 0x77, sizeof(req->tail));
            reqs.push_back(req);
        }
        std::set<void *> distinct(reqs.begin(), reqs.end());
        EXPECT_EQ(distinct.size(), reqs.size());
        if (round == 0) {
            first_round = distinct;
        } else {
            // The second round ran on recycled blocks, or it proved nothing.
            unsigned reused = 0;
            for (void *p : distinct) {
                reused += first_round.count(p);
            }
            EXPECT_GT(reused, 0u);
        }
        for (Request *req : reqs) {
            virtqueue_push(vq, &req->elem, 0);
            virtqueue_element_free(req);
        }
    }
    virtio_notify(vdev, vq);
}

TEST_F(VirtioRingTest, ElementFreeTakesAnyHeapBlockAndGFreeAnyElement)
{
    // Blocks of every size go through virtqueue_element_free, elements of
    // every size through g_free; the elements allocated meanwhile still
    // get blocks that hold them (the address sanitizer sees every byte
    // written).
    virtqueue_element_free(nullptr);
    for (size_t size : {1, 16, 100, 511, 512, 700, 1023, 1024, 4096, 100000}) {
        virtqueue_element_free(g_malloc(size));
    }
    struct Shape {
        size_t sz;
        unsigned out, in;
    } shapes[] = {
        {sizeof(VirtQueueElement), 0, 1},
        {sizeof(VirtQueueElement), 1, 1},
        {sizeof(VirtQueueElement), 2, 16},
        {sizeof(VirtQueueElement) + 300, 1, 2},
        {400, 1, 4},
        {sizeof(VirtQueueElement), 1, VIRTIO_QUEUE_MAX - 1},
    };
    std::vector<void *> live;
    for (int pass = 0; pass < 40; pass++) {
        const Shape &sh = shapes[pass % std::size(shapes)];
        SCOPED_TRACE(pass);
        auto *e = static_cast<VirtQueueElement *>(virtqueue_alloc_element(sh.sz, sh.out, sh.in));
        size_t need = element_bytes(sh.sz, sh.out, sh.in);
        ASSERT_GE(malloc_usable_size(e), need);
        EXPECT_EQ(e->out_num, sh.out);
        EXPECT_EQ(e->in_num, sh.in);
        EXPECT_EQ(reinterpret_cast<uint8_t *>(e->out_sg + sh.out) - reinterpret_cast<uint8_t *>(e),
                  (ptrdiff_t)need);
        memset(e->in_addr, 0x5a, need - ROUND_UP(sh.sz, 8));
        live.push_back(e);
        if (pass % 3 == 2) {
            // Alternately through g_free and back to the cache.
            for (size_t i = 0; i < live.size(); i++) {
                if (i % 2) {
                    g_free(live[i]);
                } else {
                    virtqueue_element_free(live[i]);
                }
            }
            live.clear();
        }
    }
    for (void *e : live) {
        virtqueue_element_free(e);
    }
}

TEST_F(VirtioRingTest, AThreadsKeptElementBlocksGoWhenItExits)
{
    // A thread that frees more elements than it would keep, some of them
    // allocated by another thread, returns them all to the heap by its end.
    constexpr int kElements = 200;
    std::vector<void *> from_main;
    for (int i = 0; i < kElements / 2; i++) {
        from_main.push_back(virtqueue_alloc_element(sizeof(VirtQueueElement), 1, 1));
    }
    // Frees deferred by the device's set-up are done, so that none of them
    // lands in the figures below.
    drain_call_rcu();
    size_t before = zuvo_test_live_heap_bytes();
    struct Work {
        std::vector<void *> *from_main;
        unsigned kept; // blocks the thread's cache held as its function ended
    } work = {&from_main, 0};
    ZuvoThread t;
    zuvo_thread_create(
        &t, "element-free",
        [](void *opaque) -> void * {
            auto *w = static_cast<Work *>(opaque);
            for (void *e : *w->from_main) {
                virtqueue_element_free(e);
            }
            std::vector<void *> own;
            for (int i = 0; i < kElements / 2; i++) {
                own.push_back(virtqueue_alloc_element(sizeof(VirtQueueElement), 2, 3));
            }
            for (void *e : own) {
                virtqueue_element_free(e);
            }
            w->kept = virtqueue_element_cache.count;
            return nullptr;
        },
        &work, ZUVO_THREAD_JOINABLE);
    uint32_t tid = t.tid;
    zuvo_thread_join(&t);
    // The figures are read once the thread is quite gone: the join returns
    // before the C library's and the sanitizer's own clean-up of the thread
    // (under the address sanitizer the thread's allocation figures are
    // counted nowhere for a moment in between).
    ASSERT_TRUE(zuvo_test_wait_thread_gone(tid));
    drain_call_rcu();
    size_t after = zuvo_test_live_heap_bytes();
    // The thread ended holding a full cache, or the case proves nothing.
    ASSERT_EQ(work.kept, VIRTQUEUE_ELEMENT_CACHE_MAX);
    // Every block the main thread handed over went back to the heap, the
    // thread's own kept ones included; a cache left undrained would hold
    // VIRTQUEUE_ELEMENT_CACHE_MAX of them (the margin is half that, for
    // what the thread's start and end leave behind).
    size_t freed = before > after ? before - after : 0;
    EXPECT_GE(freed, (kElements / 2 - VIRTQUEUE_ELEMENT_CACHE_MAX / 2) * VIRTQUEUE_ELEMENT_BLOCK)
        << "before " << before << " after " << after;
}

#if defined(__SANITIZE_ADDRESS__)
TEST_F(VirtioRingTest, AKeptElementBlockIsOutOfBoundsUntilHandedOutAgain)
{
    auto *e = static_cast<VirtQueueElement *>(
        virtqueue_alloc_element(sizeof(VirtQueueElement), 1, 1));
    virtqueue_element_free(e);
    EXPECT_DEATH(
        {
            volatile unsigned *p = &e->in_num;
            *p = 1;
        },
        "use-after-poison");
    void *again = virtqueue_alloc_element(sizeof(VirtQueueElement), 1, 1);
    memset(again, 0, sizeof(VirtQueueElement));
    virtqueue_element_free(again);
}
#endif

// What the driver sees after each completion of a scripted run: the used
// ring, the interrupt and the device's own notification state.
struct CompletionView {
    uint16_t used_idx;
    std::pair<uint32_t, uint32_t> entry;
    uint8_t isr;
    int intx_drives;
    uint16_t signalled_used;
    bool signalled_used_valid;
    unsigned inuse;
    bool operator==(const CompletionView &) const = default;
};
static std::ostream &operator<<(std::ostream &o, const CompletionView &v)
{
    return o << "used " << v.used_idx << " entry " << v.entry.first << "/" << v.entry.second
             << " isr " << (int)v.isr << " drives " << v.intx_drives << " signalled "
             << v.signalled_used << (v.signalled_used_valid ? "" : "(invalid)") << " inuse "
             << v.inuse;
}

// virtqueue_push_notify against virtqueue_push then virtio_notify, on every
// kind of interrupt decision: each completion must leave the same used ring
// and index, the same interrupt and the same notification state.  The
// driver's fields are set so that a decision taken before the used index
// moved (or before inuse dropped) comes out differently.
TEST_F(VirtioRingTest, PushNotifyWritesAndDecidesAsPushThenNotify)
{
    constexpr uint64_t kNotifyOnEmpty = 1ull << VIRTIO_F_NOTIFY_ON_EMPTY;
    constexpr uint64_t kInOrder = 1ull << VIRTIO_F_IN_ORDER;
    // Per completion: the driver's NO_INTERRUPT flag, and its used event
    // as an offset from the used index before the completion.
    struct Step {
        uint16_t avail_flags;
        int16_t event;
        bool second_in_flight; // another request is popped before this one completes
    };
    const Step steps[] = {{0, 0, false},  {VRING_AVAIL_F_NO_INTERRUPT, 0, false},
                          {0, -1, false}, {VRING_AVAIL_F_NO_INTERRUPT, 1, true},
                          {0, 0, true},   {VRING_AVAIL_F_NO_INTERRUPT, 0, false}};
    const uint64_t feature_sets[] = {kVersion1, kVersion1 | kEventIdx,
                                     kVersion1 | kEventIdx | kInOrder, kVersion1 | kNotifyOnEmpty,
                                     kVersion1 | kInOrder};
    for (uint64_t features : feature_sets) {
        SCOPED_TRACE(testing::Message() << "features " << std::hex << features);
        std::vector<CompletionView> views[2];
        for (bool combined : {false, true}) {
            // Each run starts on a ring the driver has just laid out.
            std::vector<uint8_t> zero(0x3000);
            GuestRing::w(kRing, zero.data(), zero.size());
            GuestRing r = start(features, 8);
            ASSERT_EQ(virtio_vdev_has_feature(vdev, VIRTIO_F_NOTIFY_ON_EMPTY),
                      (features & kNotifyOnEmpty) != 0);
            VirtQueueElement *held = nullptr;
            unsigned k = 0;
            for (const Step &s : steps) {
                r.set_desc(k % 8, kBuf + 0x100 * (k % 8), 0x10, VRING_DESC_F_WRITE);
                r.publish(k % 8);
                k++;
                VirtQueueElement *e = held ? held : pop();
                held = nullptr;
                ASSERT_NE(e, nullptr);
                if (s.second_in_flight) {
                    r.set_desc(k % 8, kBuf + 0x100 * (k % 8), 0x10, VRING_DESC_F_WRITE);
                    r.publish(k % 8);
                    k++;
                    held = pop();
                    ASSERT_NE(held, nullptr);
                }
                uint16_t before = r.used_idx();
                r.set_avail_flags(s.avail_flags);
                r.set_used_event((uint16_t)(before + s.event));
                vdev->isr = 0;
                int drives = intx_drives;
                unsigned len = 4 + e->index;
                if (combined) {
                    virtqueue_push_notify(vq, e, len);
                } else {
                    virtqueue_push(vq, e, len);
                    virtio_notify(vdev, vq);
                }
                virtqueue_element_free(e);
                views[combined].push_back({r.used_idx(), r.used_elem(before), vdev->isr,
                                           intx_drives - drives, vq->signalled_used,
                                           vq->signalled_used_valid, vq->inuse});
                // The interrupt line is lowered by the driver's read of the status.
                mr(kIsr, 1);
            }
            if (held) {
                virtqueue_push(vq, held, 0);
                virtqueue_element_free(held);
            }
        }
        EXPECT_EQ(views[1], views[0]);
        // The script reaches both decisions.
        bool some = false, none = false;
        for (const CompletionView &v : views[0]) {
            (v.isr ? some : none) = true;
        }
        EXPECT_TRUE(some && none);
    }
}
