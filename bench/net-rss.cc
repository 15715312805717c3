// Receive-side scaling and segment coalescing costs: the parser's Toeplitz
// hash of an IPv4/TCP frame (12 input bytes, the key's tables built) beside
// the CRC-32C of the same bytes, and three
// in-order 1000-byte TCP segments coalesced by a virtio-net adapter on a
// peer with VirtIO headers and delivered as one into a guest buffer, the
// coalescing of the same three alone (the one segment handed to a sink),
// beside a memcpy of their payloads.
#include "util/osdep.h"
#include "device-setup.h"
#include "virtio-bench.h"
#include "test-pci.h"
#include "hw/virtio/virtio-net.h"
#include "migration/migration.h"
#include "net/net-rx-pkt.h"
#include "util/crc32c.h"
#include "util/module.h"
#include "util/timer.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{
const uint8_t kKey[40] = {0x6d, 0x5a, 0x56, 0xda, 0x25, 0x5b, 0x0e, 0xc2, 0x41, 0x67,
                          0x25, 0x3d, 0x43, 0xa3, 0x8f, 0xb0, 0xd0, 0xca, 0x2b, 0xcb,
                          0xae, 0x7b, 0x30, 0xb4, 0x77, 0xcb, 0x2d, 0xa3, 0x80, 0x30,
                          0xf2, 0x0c, 0x6a, 0x42, 0xb7, 0x3b, 0xbe, 0xac, 0x01, 0xfa};
// 66.9.149.187:2794 -> 161.142.100.80:1766
const uint8_t kInput[12] = {66, 9, 149, 187, 161, 142, 100, 80, 0x0a, 0xea, 0x06, 0xe6};

// Parses a hand-made frame once, outside the loop, so that a round costs the hash alone and not
// the header parsing.
void BM_ToeplitzIpv4Tcp(benchmark::State &state)
{
    // The frame's hash input is the 12 bytes above.
    uint8_t frame[54] = {0x52, 0x54, 0, 0x12, 0x34, 0x56, 0x52, 0x54, 0, 0xab, 0xcd, 0xef, 0x08,
                         0x00, 0x45, 0, 0,    40,   0,    1,    0x40, 0, 64,   6,    0,    0};
    // The addresses start at 26, which is 14 bytes of Ethernet plus 12 into the IPv4 header. The
    // ports follow at 34, the first bytes of TCP.
    memcpy(frame + 26, kInput, 8);
    memcpy(frame + 34, kInput + 8, 4);
    // The TCP data offset, at 34 + 12: five 32-bit words, so the header is 20 bytes and ends at
    // 54, the frame's full length.
    frame[46] = 0x50;
    NetRxPkt *pkt;
    net_rx_pkt_init(&pkt);
    struct iovec iov = {frame, sizeof(frame)};
    net_rx_pkt_set_protocols(pkt, &iov, 1, 0);
    uint8_t key[40];
    memcpy(key, kKey, sizeof(key));
    for (auto _ : state) {
        uint32_t h = net_rx_pkt_calc_rss_hash(pkt, NetPktRssIpV4Tcp, key);
        benchmark::DoNotOptimize(h);
    }
    // Hashes once more outside the timing, so that a parser that picked other input bytes gives an
    // error instead of a plausible figure.
    if (net_rx_pkt_calc_rss_hash(pkt, NetPktRssIpV4Tcp, key) != 0x51ccc178) {
        state.SkipWithError("wrong hash");
    }
    net_rx_pkt_uninit(pkt);
}
BENCHMARK(BM_ToeplitzIpv4Tcp);

void BM_Crc32cIpv4Tcp(benchmark::State &state)
{
    const uint8_t *in = kInput;
    for (auto _ : state) {
        // Hides the constant input from the compiler, which could otherwise work the CRC out once
        // and leave the loop empty.
        benchmark::DoNotOptimize(in);
        uint32_t c = crc32c(0xffffffff, in, sizeof(kInput));
        benchmark::DoNotOptimize(c);
    }
}
BENCHMARK(BM_Crc32cIpv4Tcp);

// ---- Coalescing -----------------------------------------------------------------------------

constexpr int kDevfn = PCI_DEVFN(4, 0);
constexpr uint64_t kModern = 0xfe000000;
// Within a ring's 64 KiB, the code below finds the descriptors at +0, the available ring at
// +0x1000 (16 bytes times kNum) and the used ring at +0x2000.
constexpr hwaddr kRxRing = 0x10000, kTxRing = 0x20000, kCtrlRing = 0x30000;
constexpr hwaddr kRxBuf = 0x40000;
constexpr unsigned kNum = 256;
constexpr size_t kHdr = 12, kPayload = 1000;

struct Peer {
    NetClientState nc;
};
ssize_t peer_receive(NetClientState *, const uint8_t *, size_t size)
{
    return (ssize_t)size;
}
// The device asks its peer before it uses VirtIO headers. These answers are why each segment sent
// to it starts with kHdr header bytes.
bool peer_yes(NetClientState *)
{
    return true;
}
bool peer_len_yes(NetClientState *, int)
{
    return true;
}
// A back end that exchanges VirtIO headers.
const NetClientInfo peer_info = {
    .type = NET_CLIENT_DRIVER_USER,
    .size = sizeof(Peer),
    .receive = peer_receive,
    .has_ufo = peer_yes,
    .has_vnet_hdr = peer_yes,
    .has_vnet_hdr_len = peer_len_yes,
};

// The adapter and its traffic, shared by both coalescing benchmarks. A null n means not built yet.
// rx_avail counts the buffers ever offered and must persist between runs, because the device keeps
// its own position in the ring.
struct Rsc {
    VirtIONet *n = nullptr;
    NetClientState *peer = nullptr;
    uint16_t rx_avail = 0;
    std::vector<uint8_t> segs[3];
};

void queue_start(uint16_t q, hwaddr ring)
{
    bench_virtio_queue_start(kModern, q, q == 2 ? 64 : kNum, ring);
}

// Segment I of the flow: the peer's header, Ethernet, IPv4 and TCP.
std::vector<uint8_t> segment(unsigned i)
{
    // Each segment begins where the one before it ended (1000, 2000, 3000), which is what lets the
    // device join them.
    uint32_t seq = 1000 + (uint32_t)(i * kPayload);
    uint16_t ip_len = (uint16_t)(40 + kPayload);
    std::vector<uint8_t> f(kHdr, 0);
    const uint8_t hdrs[] = {0x52,
                            0x54,
                            0x00,
                            0x12,
                            0x34,
                            0x56,
                            0x52,
                            0x54,
                            0x00,
                            0xab,
                            0xcd,
                            0xef,
                            0x08,
                            0x00,
                            0x45,
                            0,
                            (uint8_t)(ip_len >> 8),
                            (uint8_t)ip_len,
                            0,
                            1,
                            0x40,
                            0,
                            64,
                            6,
                            0,
                            0,
                            10,
                            0,
                            2,
                            2,
                            10,
                            0,
                            2,
                            15,
                            0x9c,
                            0x40,
                            0,
                            80,
                            (uint8_t)(seq >> 24),
                            (uint8_t)(seq >> 16),
                            (uint8_t)(seq >> 8),
                            (uint8_t)seq,
                            0,
                            0,
                            0x13,
                            0x88,
                            0x50,
                            0x10,
                            0x03,
                            0xe8,
                            0,
                            0,
                            0,
                            0};
    f.insert(f.end(), hdrs, hdrs + sizeof(hdrs));
    for (size_t k = 0; k < kPayload; k++) {
        // The pattern follows the sequence number, so it runs on across segments: the first ends
        // with 1999 cut to 207 and the second starts with 2000 cut to 208.
        f.push_back((uint8_t)(seq + k));
    }
    return f;
}

// Builds the machine, the adapter and the three segments on the first call, then plays the guest
// driver up to the point where the device may receive. Later calls return the same state.
Rsc &rsc()
{
    static Rsc s;
    if (s.n) {
        return s;
    }
    bench_virtio_machine_init();
    // The drain timer runs on the virtual clock.
    cpu_timers_init();
    cpu_enable_ticks();
    zuvo_clock_enable(ZUVO_CLOCK_VIRTUAL, true);
    module_call_init(MODULE_INIT_ZOM);
    if (!migration_object_exists()) {
        migration_object_init();
    }
    PCIHostState *host = test_pci_host_new(0);
    // The peer has to exist before the adapter's "netdev" property is set, because that property
    // finds it by the name "vnet".
    s.peer = zuvo_new_net_client(&peer_info, nullptr, "user", "vnet");
    DeviceState *dev = zdev_new(TYPE_VIRTIO_NET_PCI);
    object_property_set_int(OBJECT(dev), "addr", kDevfn, &error_abort);
    object_property_set_str(OBJECT(dev), "netdev", "vnet", &error_abort);
    object_property_set_bool(OBJECT(dev), "ioeventfd", false, &error_abort);
    object_property_set_bool(OBJECT(dev), "guest_rsc_ext", true, &error_abort);
    // Properties are set before this point, as realizing fixes the configuration. It also gives up
    // the caller's reference; the bus keeps the device alive for the uses of dev below.
    zdev_realize_and_unref(dev, BUS(host->bus), &error_abort);
    bench_virtio_map_modern_bar(kDevfn, kModern);
    s.n = VIRTIO_NET(virtio_bus_get_device(&VIRTIO_PCI(dev)->bus));
    // A modern driver with mergeable buffers taking TSO4 and coalescing.
    bench_mw(kModern + VIRTIO_PCI_COMMON_STATUS, 3, 1);
    // The feature register shows 32 bits at a time, and the select register picks which. Half 0
    // takes bits 0 to 31; half 1 takes the rest, where value 1 is bit 32 and the coalescing bit is
    // moved down by 32.
    bench_mw(kModern + VIRTIO_PCI_COMMON_GFSELECT, 0, 4);
    bench_mw(kModern + VIRTIO_PCI_COMMON_GF,
             (1u << VIRTIO_NET_F_MRG_RXBUF) | (1u << VIRTIO_NET_F_GUEST_TSO4), 4);
    bench_mw(kModern + VIRTIO_PCI_COMMON_GFSELECT, 1, 4);
    bench_mw(kModern + VIRTIO_PCI_COMMON_GF, 1 | 1u << (VIRTIO_NET_F_RSC_EXT - 32), 4);
    // Adds FEATURES_OK (8) to ACKNOWLEDGE and DRIVER (3). The queues are set up only after this,
    // and the final 0xf adds DRIVER_OK (4), which lets the device use them.
    bench_mw(kModern + VIRTIO_PCI_COMMON_STATUS, 0xb, 1);
    queue_start(0, kRxRing);
    queue_start(1, kTxRing);
    queue_start(2, kCtrlRing);
    bench_mw(kModern + VIRTIO_PCI_COMMON_STATUS, 0xf, 1);
    // The one receive buffer, used again in every round through descriptor 0. Its 4096 bytes hold
    // the joined segment of 12 + 14 + 40 + 3000 = 3066 bytes.
    VRingDesc rx = {kRxBuf, 4096, VRING_DESC_F_WRITE, 0};
    address_space_write(&address_space_memory, kRxRing, MEMTXATTRS_UNSPECIFIED, &rx, sizeof(rx));
    for (unsigned i = 0; i < 3; i++) {
        s.segs[i] = segment(i);
    }
    return s;
}

// Times a full round: offer the buffer, send three segments, force the drain. The used ring is
// read before and after the loop to prove that each round delivered one joined segment.
void BM_CoalesceThreeSegments(benchmark::State &state)
{
    Rsc &s = rsc();
    if (!s.n->rsc4_enabled || s.n->host_hdr_len != kHdr) {
        state.SkipWithError("coalescing is off");
        return;
    }
    uint16_t before = 0;
    // Reads the used ring's index, 2 bytes in after the flags. The ring outlives a run, so only
    // the difference from this value counts.
    address_space_read(&address_space_memory, kRxRing + 0x2000 + 2, MEMTXATTRS_UNSPECIFIED, &before,
                       2);
    for (auto _ : state) {
        hwaddr avail = kRxRing + 16 * kNum;
        // Names descriptor 0 in the next available slot: with rx_avail at 257, slot 1 at offset 6.
        // The index is stored after the entry, so the device never sees a slot that is not filled
        // in.
        bench_mw(avail + 4 + 2 * (s.rx_avail % kNum), 0, 2);
        s.rx_avail++;
        bench_mw(avail + 2, s.rx_avail, 2);
        for (const std::vector<uint8_t> &f : s.segs) {
            zuvo_send_packet(s.peer, f.data(), (int)f.size());
        }
        // The drain timer's expiry, now.
        VirtioNetRscChain *chain = ZTAILQ_FIRST(&s.n->rsc_chains);
        timer_mod(chain->drain_timer, zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL));
        zuvo_clock_run_timers(ZUVO_CLOCK_VIRTUAL);
    }
    uint16_t after = 0;
    address_space_read(&address_space_memory, kRxRing + 0x2000 + 2, MEMTXATTRS_UNSPECIFIED, &after,
                       2);
    // The last used entry's length: header, Ethernet, IP, TCP and the payloads.
    uint32_t len = 0;
    // Used entries are 8 bytes, with the length in the second half. With after = 5 the last is
    // slot 4, so its length is at 0x12000 + 4 + 32 + 4 = 0x12028. The cast makes an index of 0
    // step back to slot 255.
    hwaddr last = kRxRing + 0x2000 + 4 + 8 * ((uint16_t)(after - 1) % kNum) + 4;
    address_space_read(&address_space_memory, last, MEMTXATTRS_UNSPECIFIED, &len, 4);
    // The index has 16 bits, so the iteration count is cut the same way: after 70000 rounds both
    // sides are 4464.
    if ((uint16_t)(after - before) != (uint16_t)state.iterations() ||
        len != kHdr + 14 + 40 + 3 * kPayload) {
        static std::string msg;
        msg = "the segments were not delivered as one: " +
              std::to_string((uint16_t)(after - before)) + " used entries, the last " +
              std::to_string(len) + " bytes";
        state.SkipWithError(msg.c_str());
    }
    // Nothing here reads the interrupt status register as a guest's handler would, so the pending
    // bits are cleared directly.
    VIRTIO_DEVICE(s.n)->isr = 0;
    // Counts payload bytes only, as the memcpy benchmark does, so that the rates can be compared.
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)(3 * kPayload));
}
BENCHMARK(BM_CoalesceThreeSegments);

// The coalescing alone: the three segments straight into the device's
// coalescing entry and the drain timer's handler run at once, the one
// coalesced segment it produces going to a sink instead of the receive
// path (no guest ring, no network core, no clock run).
struct ChainSink {
    uint64_t drained = 0;
    size_t last_size = 0;
    uint16_t last_packets = 0;
};
// Global because the drain callback is handed no pointer of the benchmark's own.
ChainSink chain_sink;
ssize_t chain_sink_receive(NetClientState *, const uint8_t *buf, size_t size)
{
    chain_sink.drained++;
    chain_sink.last_size = size;
    // With the coalescing extension, a joined segment's header carries the number of segments in
    // the place of csum_start.
    memcpy(&chain_sink.last_packets, buf + offsetof(virtio_net_hdr, csum_start), 2);
    return (ssize_t)size;
}

void BM_CoalesceThreeSegmentsChain(benchmark::State &state)
{
    Rsc &s = rsc();
    if (!s.n->rsc4_enabled || s.n->host_hdr_len != kHdr) {
        state.SkipWithError("coalescing is off");
        return;
    }
    NetClientState *nc = zuvo_get_queue(s.n->nic);
    // One round through the receive path makes the chain.
    virtio_net_receive(nc, s.segs[0].data(), s.segs[0].size());
    VirtioNetRscChain *chain = ZTAILQ_FIRST(&s.n->rsc_chains);
    if (!chain) {
        state.SkipWithError("no chain");
        return;
    }
    auto *drain = chain->drain;
    // The sink is put in before the timer handler runs, so the segment that made the chain ends
    // there and not in the guest's ring. The counters are cleared afterwards to leave that segment
    // out.
    chain->drain = chain_sink_receive;
    chain->drain_timer->cb(chain->drain_timer->opaque);
    chain_sink = {};
    for (auto _ : state) {
        for (const std::vector<uint8_t> &f : s.segs) {
            virtio_net_receive(nc, f.data(), f.size());
        }
        // Empties the chain in every round, so that the next round's first segment starts afresh
        // and is not compared with held data.
        chain->drain_timer->cb(chain->drain_timer->opaque);
    }
    // The chain belongs to the shared device: without its own drain function back,
    // BM_CoalesceThreeSegments would deliver nothing to the ring if run later. The timer is
    // removed as well, since receiving segments can arm it.
    chain->drain = drain;
    timer_del(chain->drain_timer);
    // All three must hold: one drain per round, 3066 bytes in the last, and a segment count of 3
    // in its header.
    if (chain_sink.drained != (uint64_t)state.iterations() ||
        chain_sink.last_size != kHdr + 14 + 40 + 3 * kPayload || chain_sink.last_packets != 3) {
        static std::string msg;
        msg = "the segments were not coalesced as one: " + std::to_string(chain_sink.drained) +
              " drained, the last " + std::to_string(chain_sink.last_size) + " bytes of " +
              std::to_string(chain_sink.last_packets) + " segments";
        state.SkipWithError(msg.c_str());
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)(3 * kPayload));
}
BENCHMARK(BM_CoalesceThreeSegmentsChain);

void BM_MemcpyThreePayloads(benchmark::State &state)
{
    static uint8_t src[3][kPayload], dst[3 * kPayload];
    for (auto _ : state) {
        for (unsigned i = 0; i < 3; i++) {
            // The source is never written, so the compiler could treat it as known zeros and
            // replace the copy with a fill; this keeps the load real.
            benchmark::DoNotOptimize(src[i]);
            memcpy(dst + i * kPayload, src[i], kPayload);
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)(3 * kPayload));
}
BENCHMARK(BM_MemcpyThreePayloads);

} // namespace
