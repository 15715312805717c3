// VirtIO costs per request: a 2-descriptor 4 KiB request through pop (with
// its mapping), push and the interrupt decision, beside a 4 KiB memcpy in
// the same run; and a queue-notify write matched by the memory layer to the
// queue's host notifier and run to its handler, beside a host event write,
// poll and read round trip.
#include "util/osdep.h"
#include "device-setup.h"
#include "test-pci.h"
#include "test-virtio.h"
#include "hw/pci/msi.h"
#include "util/main-loop.h"

#include <benchmark/benchmark.h>
#include <glib.h>

#include <cstring>

namespace
{
constexpr int kDevfn = PCI_DEVFN(4, 0);
constexpr uint64_t kModern = 0xfe000000;
constexpr hwaddr kRing = 0x10000;
constexpr hwaddr kBuf = 0x40000;
constexpr unsigned kNum = 256;

void cfg_write(int reg, uint32_t v, unsigned len)
{
    uint32_t addr = 0x80000000u | (kDevfn << 8) | (reg & 0xfc);
    address_space_write(&address_space_io, 0xcf8, MEMTXATTRS_UNSPECIFIED, &addr, 4);
    address_space_write(&address_space_io, 0xcfc + (reg & 3), MEMTXATTRS_UNSPECIFIED, &v, len);
}

void mw(uint64_t addr, uint64_t v, unsigned len)
{
    address_space_write(&address_space_memory, addr, MEMTXATTRS_UNSPECIFIED, &v, len);
}

struct Setup {
    VirtIODevice *vdev = nullptr;
    VirtQueue *vq = nullptr;
    uint16_t avail_idx = 0;
};

Setup &setup()
{
    static Setup s;
    if (s.vdev) {
        return s;
    }
    bench_machine_memory_init();
    zuvo_init_main_loop(&error_abort);
    msi_nonbroken = true;
    bench_add_ram(0, 16 << 20);
    virtio_test_register_types();
    PCIHostState *host = test_pci_host_new(0);
    DeviceState *dev = zdev_new(TYPE_VIRTIO_TEST_PCI);
    object_property_set_int(OBJECT(dev), "addr", kDevfn, &error_abort);
    zdev_realize_and_unref(dev, BUS(host->bus), &error_abort);
    cfg_write(PCI_BASE_ADDRESS_0 + 16, (uint32_t)kModern | 0xc, 4);
    cfg_write(PCI_BASE_ADDRESS_0 + 20, 0, 4);
    cfg_write(PCI_COMMAND, PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER, 2);
    s.vdev = virtio_bus_get_device(&VIRTIO_PCI(dev)->bus);

    // A modern driver's start with queue 0 of 256 entries.
    mw(kModern + VIRTIO_PCI_COMMON_STATUS, 3, 1);
    mw(kModern + VIRTIO_PCI_COMMON_GFSELECT, 1, 4);
    mw(kModern + VIRTIO_PCI_COMMON_GF, 1, 4);
    mw(kModern + VIRTIO_PCI_COMMON_STATUS, 0xb, 1);
    mw(kModern + VIRTIO_PCI_COMMON_Q_SELECT, 0, 2);
    mw(kModern + VIRTIO_PCI_COMMON_Q_SIZE, kNum, 2);
    mw(kModern + VIRTIO_PCI_COMMON_Q_DESCLO, kRing, 4);
    mw(kModern + VIRTIO_PCI_COMMON_Q_AVAILLO, kRing + 16 * kNum, 4);
    mw(kModern + VIRTIO_PCI_COMMON_Q_USEDLO, kRing + 0x2000, 4);
    mw(kModern + VIRTIO_PCI_COMMON_Q_ENABLE, 1, 2);
    mw(kModern + VIRTIO_PCI_COMMON_STATUS, 0xf, 1);
    s.vq = virtio_get_queue(s.vdev, 0);

    // One request: 16 bytes out, 4080 bytes in.
    VRingDesc d[2] = {{kBuf, 16, VRING_DESC_F_NEXT, 1}, {kBuf + 16, 4080, VRING_DESC_F_WRITE, 0}};
    address_space_write(&address_space_memory, kRing, MEMTXATTRS_UNSPECIFIED, d, sizeof(d));
    return s;
}

// The driver publishes head 0 again.
void publish(Setup &s)
{
    hwaddr avail = kRing + 16 * kNum;
    mw(avail + 4 + 2 * (s.avail_idx % kNum), 0, 2);
    s.avail_idx++;
    mw(avail + 2, s.avail_idx, 2);
}

void BM_SplitRequestPopPushNotify(benchmark::State &state)
{
    Setup &s = setup();
    for (auto _ : state) {
        publish(s);
        auto *elem = static_cast<VirtQueueElement *>(virtqueue_pop(s.vq, sizeof(VirtQueueElement)));
        memset(elem->in_sg[0].iov_base, 0x5a, 64);
        virtqueue_push(s.vq, elem, 64);
        virtio_notify(s.vdev, s.vq);
        g_free(elem);
    }
    s.vdev->isr = 0;
}
BENCHMARK(BM_SplitRequestPopPushNotify);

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
        mw(kModern + 0x3000, 0, 2);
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
