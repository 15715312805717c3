// "filter-dump" of 1514-byte frames sent by a back end to a NIC, against
// writing the same bytes (a 16-byte record header and the frame) in
// 1530-byte write(2) calls to a file in the same folder, in the same run.
// Goal: the dump at least half the speed of the plain writes.
#include "util/osdep.h"
#include "bench-tmpdir.h"
#include "net/net.h"
#include "system/accel-ops.h"
#include "system/cpus.h"
#include "system/runstate.h"
#include "util/error.h"
#include "util/module.h"
#include "util/timer.h"
#include "zom/object.h"
#include "zom/object_interfaces.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <vector>

namespace
{

constexpr size_t FRAME = 1514;
// Enough rounds to measure, few enough to keep the files small.
constexpr int ROUNDS = 100000;

ssize_t nic_receive(NetClientState *, const uint8_t *buf, size_t size)
{
    benchmark::DoNotOptimize(buf[size - 1]);
    return (ssize_t)size;
}

const NetClientInfo bench_nic_info = {
    .type = NET_CLIENT_DRIVER_NIC,
    .size = sizeof(NICState),
    .receive = nic_receive,
};

typedef struct BenchBackend {
    NetClientState nc;
} BenchBackend;

const NetClientInfo bench_backend_info = {
    .type = NET_CLIENT_DRIVER_USER,
    .size = sizeof(BenchBackend),
};

void start_once()
{
    static bool ready = [] {
        module_call_init(MODULE_INIT_ZOM);
        runstate_init();
        runstate_set(RUN_STATE_RUNNING);
        // The virtual clock the dump stamps its records with.
        cpus_register_accel(
            reinterpret_cast<AccelOpsClass *>(object_class_by_name("ztest-accel-ops")));
        zuvo_clock_enable(ZUVO_CLOCK_VIRTUAL, true);
        return true;
    }();
    (void)ready;
}

void BM_Write1530(benchmark::State &state)
{
    std::string path = bench_tmpdir() + "/plain";
    int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
    std::vector<uint8_t> rec(FRAME + 16, 0x5A);
    for (auto _ : state) {
        benchmark::DoNotOptimize(write(fd, rec.data(), rec.size()));
    }
    close(fd);
    unlink(path.c_str());
    state.SetBytesProcessed(state.iterations() * FRAME);
}
BENCHMARK(BM_Write1530)->Iterations(ROUNDS);

void BM_FilterDump1514(benchmark::State &state)
{
    start_once();
    NICConf conf;
    MemReentrancyGuard guard;
    NetClientState *backend = zuvo_new_net_client(&bench_backend_info, nullptr, "user", "bench");
    conf.peers.ncs[0] = backend;
    conf.peers.queues = 1;
    NICState *nic = zuvo_new_nic(&bench_nic_info, &conf, "bench-nic", nullptr, &guard, nullptr);
    std::string path = bench_tmpdir() + "/dump.pcap";
    user_creatable_add_from_str(("filter-dump,id=d0,netdev=bench,file=" + path).c_str(),
                                &error_abort);
    std::vector<uint8_t> frame(FRAME, 0x5A);
    for (auto _ : state) {
        benchmark::DoNotOptimize(zuvo_send_packet(backend, frame.data(), (int)FRAME));
    }
    user_creatable_del("d0", &error_abort);
    zuvo_del_nic(nic);
    zuvo_del_net_client(backend);
    unlink(path.c_str());
    state.SetBytesProcessed(state.iterations() * FRAME);
}
BENCHMARK(BM_FilterDump1514)->Iterations(ROUNDS);

} // namespace
