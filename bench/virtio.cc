// VirtIO costs per request: a 2-descriptor 4 KiB request through pop (with
// its mapping), push and the interrupt decision (in the one call devices
// complete a request with) on a split and on a packed ring, a disk read's
// indirect request of many pages on owned RAM, beside a 4 KiB memcpy in
// the same run; and a queue-notify write matched by the memory
// layer to the queue's host notifier and run to its handler, beside a host
// event write, poll and read round trip.
#include "util/osdep.h"
#include "device-setup.h"
#include "virtio-bench.h"
#include "test-pci.h"
#include "test-virtio.h"
#include "hw/pci/msi.h"
#include "util/main-loop.h"

#include <benchmark/benchmark.h>
#include <glib.h>

#include <atomic>
#include <cstring>
#include <vector>

namespace
{
constexpr int kDevfn = PCI_DEVFN(4, 0);
constexpr int kPackedDevfn = PCI_DEVFN(5, 0);
constexpr uint64_t kModern = 0xfe000000;
constexpr uint64_t kPackedModern = 0xfd000000;
constexpr hwaddr kPackedRing = 0x20000;
constexpr hwaddr kRing = 0x10000;
constexpr hwaddr kBuf = 0x40000;
constexpr unsigned kNum = 256;

struct Setup {
    uint8_t *ram = nullptr;
    VirtIODevice *vdev = nullptr;
    VirtQueue *vq = nullptr;
    uint16_t avail_idx = 0;
    VirtIODevice *packed = nullptr;
    VirtQueue *packed_vq = nullptr;
    unsigned packed_pos = 0;
    bool packed_wrap = true;
};

// A modern driver's start with queue 0 of 256 entries and the given rings.
void driver_start(uint64_t bar, uint32_t features_hi, hwaddr desc, hwaddr avail, hwaddr used)
{
    bench_mw(bar + VIRTIO_PCI_COMMON_STATUS, 3, 1);
    bench_mw(bar + VIRTIO_PCI_COMMON_GFSELECT, 1, 4);
    bench_mw(bar + VIRTIO_PCI_COMMON_GF, features_hi, 4);
    bench_mw(bar + VIRTIO_PCI_COMMON_STATUS, 0xb, 1);
    bench_mw(bar + VIRTIO_PCI_COMMON_Q_SELECT, 0, 2);
    bench_mw(bar + VIRTIO_PCI_COMMON_Q_SIZE, kNum, 2);
    bench_mw(bar + VIRTIO_PCI_COMMON_Q_DESCLO, desc, 4);
    bench_mw(bar + VIRTIO_PCI_COMMON_Q_AVAILLO, avail, 4);
    bench_mw(bar + VIRTIO_PCI_COMMON_Q_USEDLO, used, 4);
    bench_mw(bar + VIRTIO_PCI_COMMON_Q_ENABLE, 1, 2);
    bench_mw(bar + VIRTIO_PCI_COMMON_STATUS, 0xf, 1);
}

VirtIODevice *add_device(PCIHostState *host, int devfn, uint64_t bar, bool packed)
{
    DeviceState *dev = zdev_new(TYPE_VIRTIO_TEST_PCI);
    object_property_set_int(OBJECT(dev), "addr", devfn, &error_abort);
    object_property_set_bool(OBJECT(dev), "packed", packed, &error_abort);
    zdev_realize_and_unref(dev, BUS(host->bus), &error_abort);
    bench_virtio_map_modern_bar(devfn, bar);
    return virtio_bus_get_device(&VIRTIO_PCI(dev)->bus);
}

Setup &setup()
{
    static Setup s;
    if (s.vdev) {
        return s;
    }
    bench_machine_memory_init();
    zuvo_init_main_loop(&error_abort);
    msi_nonbroken = true;
    s.ram = static_cast<uint8_t *>(memory_region_get_ram_ptr(bench_add_ram(0, 16 << 20)));
    virtio_test_register_types();
    PCIHostState *host = test_pci_host_new(0);
    s.vdev = add_device(host, kDevfn, kModern, false);
    driver_start(kModern, 1, kRing, kRing + 16 * kNum, kRing + 0x2000);
    s.vq = virtio_get_queue(s.vdev, 0);
    s.packed = add_device(host, kPackedDevfn, kPackedModern, true);
    driver_start(kPackedModern, 1 | (1u << (VIRTIO_F_RING_PACKED - 32)), kPackedRing,
                 kPackedRing + 16 * kNum, kPackedRing + 16 * kNum + 0x100);
    s.packed_vq = virtio_get_queue(s.packed, 0);

    // One request: 16 bytes out, 4080 bytes in.
    VRingDesc d[2] = {{kBuf, 16, VRING_DESC_F_NEXT, 1}, {kBuf + 16, 4080, VRING_DESC_F_WRITE, 0}};
    address_space_write(&address_space_memory, kRing, MEMTXATTRS_UNSPECIFIED, d, sizeof(d));
    return s;
}

// A driver's store of a little-endian ring field (the host is little-endian).
template <typename T> void ring_store(uint8_t *p, T v)
{
    memcpy(p, &v, sizeof(v));
}

// The driver publishes head 0 again.  It stores to its RAM as a guest CPU
// does, with the write barrier a driver puts before its index: the memory
// layer's dispatch of a device's write is not part of the request's cost.
void publish(Setup &s, uint16_t head = 0)
{
    uint8_t *avail = s.ram + kRing + 16 * kNum;
    ring_store<uint16_t>(avail + 4 + 2 * (s.avail_idx % kNum), head);
    s.avail_idx++;
    std::atomic_thread_fence(std::memory_order_release);
    ring_store<uint16_t>(avail + 2, s.avail_idx);
}

void BM_SplitRequestPopPushNotify(benchmark::State &state)
{
    Setup &s = setup();
    for (auto _ : state) {
        publish(s);
        auto *elem = static_cast<VirtQueueElement *>(virtqueue_pop(s.vq, sizeof(VirtQueueElement)));
        memset(elem->in_sg[0].iov_base, 0x5a, 64);
        virtqueue_push_notify(s.vq, elem, 64);
        virtqueue_element_free(elem);
    }
    s.vdev->isr = 0;
}
BENCHMARK(BM_SplitRequestPopPushNotify);

// The driver offers the same 2-descriptor request at its next ring
// position, storing to its RAM: the second descriptor, then the first one
// with its flags last, after a write barrier.
void offer_packed(Setup &s)
{
    uint16_t avail = s.packed_wrap ? 0x80 : 0x8000;
    uint8_t *d = s.ram + kPackedRing + 16 * s.packed_pos;
    ring_store<uint64_t>(d + 16, kBuf + 16);
    ring_store<uint32_t>(d + 24, 4080);
    ring_store<uint16_t>(d + 28, 1);
    ring_store<uint16_t>(d + 30, VRING_DESC_F_WRITE | avail);
    ring_store<uint64_t>(d, kBuf);
    ring_store<uint32_t>(d + 8, 16);
    ring_store<uint16_t>(d + 12, 0);
    std::atomic_thread_fence(std::memory_order_release);
    ring_store<uint16_t>(d + 14, VRING_DESC_F_NEXT | avail);
    s.packed_pos += 2;
    if (s.packed_pos >= kNum) {
        s.packed_pos = 0;
        s.packed_wrap = !s.packed_wrap;
    }
}

void BM_PackedRequestPopPushNotify(benchmark::State &state)
{
    Setup &s = setup();
    for (auto _ : state) {
        offer_packed(s);
        auto *elem =
            static_cast<VirtQueueElement *>(virtqueue_pop(s.packed_vq, sizeof(VirtQueueElement)));
        if (!elem) {
            state.SkipWithError("the packed ring offered nothing");
            break;
        }
        memset(elem->in_sg[0].iov_base, 0x5a, 64);
        virtqueue_push_notify(s.packed_vq, elem, 64);
        virtqueue_element_free(elem);
    }
    s.packed->isr = 0;
}
BENCHMARK(BM_PackedRequestPopPushNotify);

// A disk read's request as a guest driver gives it: an indirect table of a
// 16-byte header, PAGES 4 KiB pages and a status byte, the pages in RAM
// that has an owner (a memory backend's RAM has), popped and pushed.
constexpr hwaddr kOwnedRam = 16 << 20;
constexpr hwaddr kTable = 0x80000;
constexpr unsigned kIndirectHead = 2;

void BM_SplitIndirectPagesPopPushNotify(benchmark::State &state)
{
    Setup &s = setup();
    static MemoryRegion *owned;
    if (!owned) {
        Object *owner = object_new(TYPE_CONTAINER);
        owned = g_new0(MemoryRegion, 1);
        memory_region_init_ram(owned, owner, "bench-owned-ram", 2 << 20, &error_abort);
        memory_region_add_subregion(get_system_memory(), kOwnedRam, owned);
    }
    unsigned pages = state.range(0);
    std::vector<VRingDesc> table;
    table.push_back({kBuf, 16, VRING_DESC_F_NEXT, 1});
    for (unsigned i = 0; i < pages; i++) {
        table.push_back({kOwnedRam + 4096 * (hwaddr)i, 4096, VRING_DESC_F_WRITE | VRING_DESC_F_NEXT,
                         (uint16_t)(i + 2)});
    }
    table.push_back({kBuf + 16, 1, VRING_DESC_F_WRITE, 0});
    address_space_write(&address_space_memory, kTable, MEMTXATTRS_UNSPECIFIED, table.data(),
                        table.size() * sizeof(VRingDesc));
    VRingDesc head = {kTable, (uint32_t)(table.size() * sizeof(VRingDesc)), VRING_DESC_F_INDIRECT,
                      0};
    address_space_write(&address_space_memory, kRing + 16 * kIndirectHead, MEMTXATTRS_UNSPECIFIED,
                        &head, sizeof(head));
    for (auto _ : state) {
        publish(s, kIndirectHead);
        auto *elem = static_cast<VirtQueueElement *>(virtqueue_pop(s.vq, sizeof(VirtQueueElement)));
        if (!elem || elem->in_num != pages + 1) {
            state.SkipWithError("the request did not map as its table gives it");
            break;
        }
        virtqueue_push_notify(s.vq, elem, 4096 * pages + 1);
        virtqueue_element_free(elem);
    }
    s.vdev->isr = 0;
    state.counters["ns/page"] = benchmark::Counter(
        state.iterations() * pages, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SplitIndirectPagesPopPushNotify)->Arg(16)->Arg(256);

void BM_Memcpy4K(benchmark::State &state)
{
    static char src[4096], dst[4096];
    char *from = src, *to = dst;
    for (auto _ : state) {
        benchmark::DoNotOptimize(from);
        benchmark::DoNotOptimize(to);
        memcpy(to, from, sizeof(dst));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Memcpy4K);

void BM_NotifyWriteToHandler(benchmark::State &state)
{
    Setup &s = setup();
    unsigned before = VIRTIO_TEST_DEVICE(s.vdev)->handler_runs;
    for (auto _ : state) {
        bench_mw(kModern + 0x3000, 0, 2);
        aio_poll(iohandler_get_aio_context(), false);
    }
    if (VIRTIO_TEST_DEVICE(s.vdev)->handler_runs == before) {
        state.SkipWithError("the handler never ran");
    }
}
BENCHMARK(BM_NotifyWriteToHandler);

void BM_HostEventRoundTrip(benchmark::State &state)
{
    EventNotifier e;
    event_notifier_init(&e, 0);
    GPollFD pfd = {event_notifier_get_fd(&e), G_IO_IN, 0};
    for (auto _ : state) {
        event_notifier_set(&e);
        g_poll(&pfd, 1, 0);
        benchmark::DoNotOptimize(event_notifier_test_and_clear(&e));
    }
    event_notifier_cleanup(&e);
}
BENCHMARK(BM_HostEventRoundTrip);
} // namespace
