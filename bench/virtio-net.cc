// virtio-net costs per frame: a 1514-byte frame from a back end through the
// network core into a guest receive buffer (filter, header, copy, used
// entry, interrupt decision), an IPv4/TCP one with software RSS off and on
// (the parse and hash added), and the same frame from a guest transmit
// buffer through the flush to the back end; beside a 1514-byte memcpy.  And
// the saved state of a four-pair adapter written and read back through the
// memory-backed stream, beside the same number of bytes written and read
// there as one buffer.
#include "util/osdep.h"
#include "device-setup.h"
#include "virtio-bench.h"
#include "test-pci.h"
#include "hw/pci/msi.h"
#include "hw/virtio/virtio-net.h"
#include "io/channel-buffer.h"
#include "migration/migration.h"
#include "migration/vmstate.h"
#include "migration/zuvo-file.h"
#include "system/runstate.h"
#include "util/main-loop.h"
#include "util/module.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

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
    PCIHostState *host = nullptr;
    VirtIONet *n = nullptr;
    NetClientState *peer = nullptr;
    uint16_t rx_avail = 0, tx_avail = 0;
    uint8_t *ram = nullptr; // guest RAM from 0, as the guest's own stores reach it
    uint8_t frame[kFrame] = {};
};

void queue_start(uint16_t q, hwaddr ring)
{
    bench_virtio_queue_start(kModern, q, q == 2 ? 64 : kNum, ring);
}

Setup &setup()
{
    static Setup s;
    if (s.n) {
        return s;
    }
    s.ram = static_cast<uint8_t *>(memory_region_get_ram_ptr(bench_virtio_machine_init()));
    // Realize reads the announce parameters from the migration object.
    module_call_init(MODULE_INIT_ZOM);
    if (!migration_object_exists()) {
        migration_object_init();
    }
    PCIHostState *host = s.host = test_pci_host_new(0);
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

// The driver makes descriptor 0 available again: two stores of its own
// (plain stores, as the guest's translated code makes them), so the
// figures are the device's work per frame.
void publish(Setup &s, hwaddr ring, uint16_t &idx)
{
    uint8_t *avail = s.ram + ring + 16 * kNum;
    uint16_t head = 0;
    memcpy(avail + 4 + 2 * (idx % kNum), &head, 2);
    idx++;
    smp_wmb();
    memcpy(avail + 2, &idx, 2);
}

void BM_ReceiveFrame(benchmark::State &state)
{
    Setup &s = setup();
    for (auto _ : state) {
        publish(s, kRxRing, s.rx_avail);
        if (zuvo_send_packet(s.peer, s.frame, (int)kFrame) != (ssize_t)kFrame) {
            state.SkipWithError("the device did not take the frame");
            break;
        }
    }
    VIRTIO_DEVICE(s.n)->isr = 0;
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kFrame);
}
BENCHMARK(BM_ReceiveFrame);

// The same receive with an IPv4/TCP frame, with software RSS off (0) and on
// (1: every type, hash reports off, a one-entry table).
void BM_ReceiveTcpFrame(benchmark::State &state)
{
    Setup &s = setup();
    uint8_t frame[kFrame];
    memcpy(frame, s.frame, kFrame);
    static const uint8_t hdrs[] = {0x08, 0x00, 0x45, 0,    0x05, 0xdc, 0, 1,  0x40, 0, 64,
                                   6,    0,    0,    10,   0,    2,    2, 10, 0,    2, 15,
                                   0x9c, 0x40, 0,    80,   0,    0,    0, 1,  0,    0, 0,
                                   1,    0x50, 0x10, 0xff, 0xff, 0,    0, 0,  0};
    memcpy(frame + 12, hdrs, sizeof(hdrs));
    VirtioNetRssData *rss = &s.n->rss_data;
    static uint16_t table[1] = {0};
    bool on = state.range(0);
    rss->enabled = rss->enabled_software_rss = rss->redirect = on;
    rss->runtime_hash_types = VIRTIO_NET_RSS_SUPPORTED_HASHES;
    rss->indirections_len = 1;
    uint16_t *saved = rss->indirections_table;
    rss->indirections_table = table;
    for (size_t i = 0; i < sizeof(rss->key); i++) {
        rss->key[i] = (uint8_t)(i * 37 + 11);
    }
    for (auto _ : state) {
        publish(s, kRxRing, s.rx_avail);
        if (zuvo_send_packet(s.peer, frame, (int)kFrame) != (ssize_t)kFrame) {
            state.SkipWithError("the device did not take the frame");
            break;
        }
    }
    rss->enabled = rss->enabled_software_rss = rss->redirect = false;
    rss->indirections_table = saved;
    VIRTIO_DEVICE(s.n)->isr = 0;
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kFrame);
}
BENCHMARK(BM_ReceiveTcpFrame)->ArgName("rss")->Arg(0)->Arg(1);

void BM_TransmitFrame(benchmark::State &state)
{
    Setup &s = setup();
    VirtIONetQueue *q = &s.n->vqs[0];
    uint64_t before = reinterpret_cast<Sink *>(s.peer)->frames;
    for (auto _ : state) {
        publish(s, kTxRing, s.tx_avail);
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

// ---- Saved state ------------------------------------------------------------------------

constexpr int kMqDevfn = PCI_DEVFN(5, 0);
constexpr uint64_t kMqModern = 0xfd000000;

// A second adapter on four back ends, its driver with MQ and all four pairs.
VirtIONet *four_pairs()
{
    static VirtIONet *n;
    if (n) {
        return n;
    }
    Setup &s = setup();
    for (int i = 0; i < 4; i++) {
        zuvo_new_net_client(&sink_info, nullptr, "user", "sink4");
    }
    DeviceState *dev = zdev_new(TYPE_VIRTIO_NET_PCI);
    object_property_set_int(OBJECT(dev), "addr", kMqDevfn, &error_abort);
    object_property_set_str(OBJECT(dev), "netdev", "sink4", &error_abort);
    object_property_set_bool(OBJECT(dev), "mq", true, &error_abort);
    object_property_set_bool(OBJECT(dev), "ioeventfd", false, &error_abort);
    zdev_realize_and_unref(dev, BUS(s.host->bus), &error_abort);
    bench_virtio_map_modern_bar(kMqDevfn, kMqModern);
    bench_mw(kMqModern + VIRTIO_PCI_COMMON_STATUS, 3, 1);
    bench_mw(kMqModern + VIRTIO_PCI_COMMON_GFSELECT, 0, 4);
    bench_mw(kMqModern + VIRTIO_PCI_COMMON_GF,
             (1u << VIRTIO_NET_F_MRG_RXBUF) | (1u << VIRTIO_NET_F_CTRL_VQ) |
                 (1u << VIRTIO_NET_F_MQ) | (1u << VIRTIO_NET_F_CTRL_RX),
             4);
    bench_mw(kMqModern + VIRTIO_PCI_COMMON_GFSELECT, 1, 4);
    bench_mw(kMqModern + VIRTIO_PCI_COMMON_GF, 1, 4);
    bench_mw(kMqModern + VIRTIO_PCI_COMMON_STATUS, 0xb, 1);
    bench_mw(kMqModern + VIRTIO_PCI_COMMON_STATUS, 0xf, 1);
    n = VIRTIO_NET(virtio_bus_get_device(&VIRTIO_PCI(dev)->bus));
    n->curr_queue_pairs = 4;
    return n;
}

// The stream's round trip: WRITE on an output stream over a buffer
// channel, then READ on an input stream over a channel holding its bytes.
template <typename W, typename R> bool stream_round_trip(W write, R read)
{
    ZIOChannelBuffer *out = zio_channel_buffer_new(8192);
    ZUVOFile *f = zuvo_file_new_output(ZIO_CHANNEL(out));
    write(f);
    zuvo_put_byte(f, 0); // the next section's marker
    zuvo_fflush(f);
    ZIOChannelBuffer *in = zio_channel_buffer_new(out->usage + 1);
    memcpy(in->data, out->data, out->usage);
    in->usage = out->usage;
    zuvo_fclose(f);
    object_unref(OBJECT(out));
    ZUVOFile *g = zuvo_file_new_input(ZIO_CHANNEL(in));
    object_unref(OBJECT(in));
    bool ok = read(g);
    zuvo_fclose(g);
    return ok;
}

size_t four_pair_state_size()
{
    VirtIONet *n = four_pairs();
    const VMStateDescription *vmsd = DEVICE_GET_CLASS(n)->vmsd;
    ZIOChannelBuffer *out = zio_channel_buffer_new(8192);
    ZUVOFile *f = zuvo_file_new_output(ZIO_CHANNEL(out));
    vmstate_save_state(f, vmsd, n, nullptr, &error_abort);
    zuvo_fflush(f);
    size_t size = out->usage;
    zuvo_fclose(f);
    object_unref(OBJECT(out));
    return size;
}

void BM_SaveLoadFourPairState(benchmark::State &state)
{
    VirtIONet *n = four_pairs();
    if (virtio_get_num_queues(VIRTIO_DEVICE(n)) != 9) {
        state.SkipWithError("the driver did not get four pairs");
        return;
    }
    const VMStateDescription *vmsd = DEVICE_GET_CLASS(n)->vmsd;
    for (auto _ : state) {
        bool ok = stream_round_trip(
            [&](ZUVOFile *f) { vmstate_save_state(f, vmsd, n, nullptr, &error_abort); },
            [&](ZUVOFile *f) {
                return vmstate_load_state(f, vmsd, n, vmsd->version_id, &error_abort) == 0;
            });
        if (!ok) {
            state.SkipWithError("the state did not load");
            break;
        }
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)four_pair_state_size());
}
BENCHMARK(BM_SaveLoadFourPairState);

void BM_StreamBufferOfTheStateSize(benchmark::State &state)
{
    size_t size = four_pair_state_size();
    std::vector<uint8_t> src(size, 0x5a), dst(size);
    for (auto _ : state) {
        bool ok = stream_round_trip(
            [&](ZUVOFile *f) { zuvo_put_buffer(f, src.data(), size); },
            [&](ZUVOFile *f) { return zuvo_get_buffer(f, dst.data(), size) == size; });
        if (!ok) {
            state.SkipWithError("the buffer did not come back");
            break;
        }
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)size);
}
BENCHMARK(BM_StreamBufferOfTheStateSize);
} // namespace
