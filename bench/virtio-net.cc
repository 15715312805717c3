// virtio-net costs per frame: a 1514-byte frame from a back end through the
// network core into a guest receive buffer (filter, header, copy, used
// entry, interrupt decision), and the same frame from a guest transmit
// buffer through the flush to the back end; beside a 1514-byte memcpy.
#include "util/osdep.h"
#include "device-setup.h"
#include "virtio-bench.h"
#include "test-pci.h"
#include "hw/pci/msi.h"
#include "hw/virtio/virtio-net.h"
#include "system/runstate.h"
#include "util/main-loop.h"

#include <benchmark/benchmark.h>

#include <cstring>

namespace
{
constexpr int kDevfn = PCI_DEVFN(4, 0);
constexpr uint64_t kModern = 0xfe000000;
constexpr hwaddr kRxRing = 0x10000, kTxRing = 0x20000, kCtrlRing = 0x30000;
constexpr hwaddr kRxBuf = 0x40000, kTxBuf = 0x48000;
constexpr unsigned kNum = 256;
constexpr size_t kFrame = 1514;

// The back end: takes every frame.
struct Sink {
    NetClientState nc;
    uint64_t frames;
};
ssize_t sink_receive(NetClientState *nc, const uint8_t *, size_t size)
{
    reinterpret_cast<Sink *>(nc)->frames++;
    return (ssize_t)size;
}
const NetClientInfo sink_info = {
    .type = NET_CLIENT_DRIVER_USER,
    .size = sizeof(Sink),
    .receive = sink_receive,
};

struct Setup {
    VirtIONet *n = nullptr;
    NetClientState *peer = nullptr;
    uint16_t rx_avail = 0, tx_avail = 0;
    uint8_t frame[kFrame] = {};
};

void queue_start(uint16_t q, hwaddr ring)
{
    bench_mw(kModern + VIRTIO_PCI_COMMON_Q_SELECT, q, 2);
    bench_mw(kModern + VIRTIO_PCI_COMMON_Q_SIZE, q == 2 ? 64 : kNum, 2);
    bench_mw(kModern + VIRTIO_PCI_COMMON_Q_DESCLO, ring, 4);
    bench_mw(kModern + VIRTIO_PCI_COMMON_Q_AVAILLO, ring + 16 * kNum, 4);
    bench_mw(kModern + VIRTIO_PCI_COMMON_Q_USEDLO, ring + 0x2000, 4);
    bench_mw(kModern + VIRTIO_PCI_COMMON_Q_ENABLE, 1, 2);
}

Setup &setup()
{
    static Setup s;
    if (s.n) {
        return s;
    }
    bench_virtio_machine_init();
    PCIHostState *host = test_pci_host_new(0);
    s.peer = zuvo_new_net_client(&sink_info, nullptr, "user", "sink");
    DeviceState *dev = zdev_new(TYPE_VIRTIO_NET_PCI);
    object_property_set_int(OBJECT(dev), "addr", kDevfn, &error_abort);
    object_property_set_str(OBJECT(dev), "netdev", "sink", &error_abort);
    object_property_set_bool(OBJECT(dev), "ioeventfd", false, &error_abort);
    zdev_realize_and_unref(dev, BUS(host->bus), &error_abort);
    bench_virtio_map_modern_bar(kDevfn, kModern);
    s.n = VIRTIO_NET(virtio_bus_get_device(&VIRTIO_PCI(dev)->bus));

    // A modern driver with mergeable buffers, as Linux sets it up.
    bench_mw(kModern + VIRTIO_PCI_COMMON_STATUS, 3, 1);
    bench_mw(kModern + VIRTIO_PCI_COMMON_GFSELECT, 0, 4);
    bench_mw(kModern + VIRTIO_PCI_COMMON_GF, 1u << VIRTIO_NET_F_MRG_RXBUF, 4);
    bench_mw(kModern + VIRTIO_PCI_COMMON_GFSELECT, 1, 4);
    bench_mw(kModern + VIRTIO_PCI_COMMON_GF, 1, 4);
    bench_mw(kModern + VIRTIO_PCI_COMMON_STATUS, 0xb, 1);
    queue_start(0, kRxRing);
    queue_start(1, kTxRing);
    queue_start(2, kCtrlRing);
    bench_mw(kModern + VIRTIO_PCI_COMMON_STATUS, 0xf, 1);

    VRingDesc rx = {kRxBuf, 2048, VRING_DESC_F_WRITE, 0};
    address_space_write(&address_space_memory, kRxRing, MEMTXATTRS_UNSPECIFIED, &rx, sizeof(rx));
    VRingDesc tx = {kTxBuf, 12 + kFrame, 0, 0};
    address_space_write(&address_space_memory, kTxRing, MEMTXATTRS_UNSPECIFIED, &tx, sizeof(tx));
    for (size_t i = 0; i < kFrame; i++) {
        s.frame[i] = (uint8_t)(i * 7);
    }
    memcpy(s.frame, s.n->mac, 6);
    return s;
}

void publish(hwaddr ring, uint16_t &idx)
{
    hwaddr avail = ring + 16 * kNum;
    bench_mw(avail + 4 + 2 * (idx % kNum), 0, 2);
    idx++;
    bench_mw(avail + 2, idx, 2);
}

void BM_ReceiveFrame(benchmark::State &state)
{
    Setup &s = setup();
    for (auto _ : state) {
        publish(kRxRing, s.rx_avail);
        if (zuvo_send_packet(s.peer, s.frame, (int)kFrame) != (ssize_t)kFrame) {
            state.SkipWithError("the device did not take the frame");
            break;
        }
    }
    VIRTIO_DEVICE(s.n)->isr = 0;
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kFrame);
}
BENCHMARK(BM_ReceiveFrame);

void BM_TransmitFrame(benchmark::State &state)
{
    Setup &s = setup();
    VirtIONetQueue *q = &s.n->vqs[0];
    uint64_t before = reinterpret_cast<Sink *>(s.peer)->frames;
    for (auto _ : state) {
        publish(kTxRing, s.tx_avail);
        if (virtio_net_flush_tx(q) != 1) {
            state.SkipWithError("the flush sent nothing");
            break;
        }
    }
    if (reinterpret_cast<Sink *>(s.peer)->frames - before != (uint64_t)state.iterations()) {
        state.SkipWithError("the back end missed frames");
    }
    VIRTIO_DEVICE(s.n)->isr = 0;
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kFrame);
}
BENCHMARK(BM_TransmitFrame);

void BM_Memcpy1514(benchmark::State &state)
{
    static char src[kFrame], dst[kFrame];
    char *from = src, *to = dst;
    for (auto _ : state) {
        benchmark::DoNotOptimize(from);
        benchmark::DoNotOptimize(to);
        memcpy(to, from, sizeof(dst));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kFrame);
}
BENCHMARK(BM_Memcpy1514);
} // namespace
