// The network core's packet paths against a 1514-byte memcpy in the same
// run: a frame delivered from a back end to a NIC (no copy on the way), a
// frame queued and then flushed (one copy), and the Internet checksum over
// 1500 bytes.
#include "util/osdep.h"
#include "net/checksum.h"
#include "net/net.h"
#include "net/queue.h"
#include "system/runstate.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace
{

constexpr size_t FRAME = 1514;

typedef struct BenchBackend {
    NetClientState nc;
} BenchBackend;

// Makes nic_receive refuse frames while set. BM_QueueThenFlush raises it for each send and leaves
// it false, which the plain delivery benchmark relies on.
bool nic_full;

ssize_t nic_receive(NetClientState *, const uint8_t *buf, size_t size)
{
    if (nic_full) {
        // Taking 0 bytes tells the network core that the NIC has no room now, so the frame is
        // queued and offered again at a flush.
        return 0;
    }
    benchmark::DoNotOptimize(buf[size - 1]);
    return (ssize_t)size;
}

const NetClientInfo bench_nic_info = {
    .type = NET_CLIENT_DRIVER_NIC,
    .size = sizeof(NICState),
    .receive = nic_receive,
};

const NetClientInfo bench_backend_info = {
    .type = NET_CLIENT_DRIVER_USER,
    .size = sizeof(BenchBackend),
};

struct Link {
    NICConf conf;
    MemReentrancyGuard guard;
    NetClientState *backend = nullptr;
    NICState *nic = nullptr;
    Link()
    {
        // The static's initializer runs this set-up once per process, although a new Link is built
        // on each call of the benchmarks that use one.
        static bool ready = [] {
            runstate_init();
            runstate_set(RUN_STATE_RUNNING);
            return true;
        }();
        (void)ready;
        backend = zuvo_new_net_client(&bench_backend_info, nullptr, "user", "bench");
        // The peer has to be in conf before zuvo_new_nic is called, since that is where the NIC
        // learns which client its one queue is joined to.
        conf.peers.ncs[0] = backend;
        conf.peers.queues = 1;
        nic = zuvo_new_nic(&bench_nic_info, &conf, "bench-nic", nullptr, &guard, nullptr);
    }
    ~Link()
    {
        zuvo_del_nic(nic);
        zuvo_del_net_client(backend);
    }
};

void BM_Memcpy1514(benchmark::State &state)
{
    std::vector<uint8_t> src(FRAME, 0x5A), dst(FRAME);
    for (auto _ : state) {
        memcpy(dst.data(), src.data(), FRAME);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Memcpy1514);

void BM_DeliverBackendToNic(benchmark::State &state)
{
    Link link;
    std::vector<uint8_t> frame(FRAME, 0x5A);
    for (auto _ : state) {
        benchmark::DoNotOptimize(zuvo_send_packet(link.backend, frame.data(), (int)FRAME));
    }
}
BENCHMARK(BM_DeliverBackendToNic);

void BM_QueueThenFlush(benchmark::State &state)
{
    Link link;
    std::vector<uint8_t> frame(FRAME, 0x5A);
    NetClientState *nic_nc = zuvo_get_queue(link.nic);
    for (auto _ : state) {
        // The frame must be refused at the send and accepted at the flush; with the flag still set
        // there, it would not be delivered.
        nic_full = true;
        zuvo_send_packet(link.backend, frame.data(), (int)FRAME);
        nic_full = false;
        zuvo_flush_queued_packets(nic_nc);
    }
}
BENCHMARK(BM_QueueThenFlush);

void BM_ChecksumAdd1500(benchmark::State &state)
{
    std::vector<uint8_t> data(1500);
    for (size_t i = 0; i < data.size(); i++) {
        // 13 is odd, so the low byte takes all 256 values before the pattern repeats; at i = 20,
        // 260 is cut to 4.
        data[i] = (uint8_t)(i * 13);
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(net_checksum_add_cont(1500, data.data(), 0));
    }
}
BENCHMARK(BM_ChecksumAdd1500);

} // namespace
