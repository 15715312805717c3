// The nbd block driver in process against nbdkit's "file" export of a
// 512 MiB file over a Unix socket: reading the whole export with 16
// requests of 1 MiB in flight against nbdcopy --connections=1
// --requests=16 URI null:, and 4 KiB random reads at depth 16 against
// fio --ioengine=nbd --rw=randread --bs=4k --iodepth=16, each pair in the
// same run on the same export.  Goals (guesses): at least half of
// nbdcopy's throughput and of fio's IOPS; only the ratios count.
#include "block-bench.h"
#include "bench-tmpdir.h"
#include "block/block-backend-global-state.h"
#include "block/block-backend-io.h"
#include "block/block-drivers.h"
#include "block/block.h"
#include "block/nbd.h"
#include "util/iov.h"
#include "zobject/zdict.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

namespace
{

constexpr int64_t SIZE = 512 * MiB;
constexpr int DEPTH = 16;

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// nbdkit serving a 512 MiB file of random bytes, for the whole run.
struct Server {
    std::string file;
    std::string sock;
    pid_t pid = -1;

    Server()
    {
        file = bench_tmpdir() + "/nbd-client-served.raw";
        int fd = open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        std::vector<uint8_t> buf(MiB);
        std::mt19937 rng(183);
        for (auto &b : buf) {
            b = uint8_t(rng());
        }
        for (int64_t off = 0; off < SIZE; off += MiB) {
            if (pwrite(fd, buf.data(), buf.size(), off) != ssize_t(buf.size())) {
                abort();
            }
        }
        close(fd);
        sock = bench_tmpdir() + "/nbd-client.sock";
        unlink(sock.c_str());
        pid = fork();
        if (pid == 0) {
            execlp("nbdkit", "nbdkit", "-f", "-U", sock.c_str(), "file", file.c_str(), nullptr);
            _exit(127);
        }
        while (access(sock.c_str(), F_OK) != 0) {
            usleep(10000);
        }
    }
    ~Server()
    {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        unlink(file.c_str());
        unlink(sock.c_str());
    }
    std::string uri() const
    {
        return "nbd+unix:///?socket=" + sock;
    }
};

Server &server()
{
    static Server s;
    return s;
}

BlockBackend *open_node()
{
    static bool registered = false;
    if (!registered) {
        bdrv_register(&bdrv_nbd);
        registered = true;
    }
    ZDict *d = zdict_new();
    zdict_put_str(d, "driver", "nbd");
    zdict_put_str(d, "server.type", "unix");
    zdict_put_str(d, "server.path", server().sock.c_str());
    return blk_new_open(nullptr, nullptr, d, BDRV_OPEN_READ_WRITE, &error_abort);
}

double timed_command(const std::string &cmd)
{
    double t = now();
    if (system(cmd.c_str()) != 0) {
        abort();
    }
    return now() - t;
}

struct Slot {
    std::vector<uint8_t> buf;
    iovec iov = {};
    ZUVOIOVector ziov = {};
    bool busy = false;
};

void read_done(void *opaque, int ret)
{
    if (ret < 0) {
        abort();
    }
    static_cast<Slot *>(opaque)->busy = false;
}

// Reads COUNT requests of LEN bytes at the offsets NEXT gives, DEPTH in
// flight; seconds taken.
template <typename Next> double run_reads(BlockBackend *blk, int64_t count, size_t len, Next next)
{
    std::vector<Slot> slots(DEPTH);
    for (Slot &s : slots) {
        s.buf.resize(len);
        s.iov = {s.buf.data(), len};
        zuvo_iovec_init_external(&s.ziov, &s.iov, 1);
    }
    double t = now();
    int64_t issued = 0;
    for (;;) {
        bool any = false;
        for (Slot &s : slots) {
            if (!s.busy && issued < count) {
                s.busy = true;
                blk_aio_preadv(blk, next(issued++), &s.ziov, 0, read_done, &s);
            }
            any |= s.busy;
        }
        if (!any) {
            break;
        }
        aio_poll(zuvo_get_aio_context(), true);
    }
    return now() - t;
}

void BM_NbdSequentialRead(benchmark::State &state)
{
    block_bench_setup();
    BlockBackend *blk = open_node();
    double ours = 0, ref = 0;
    for (auto _ : state) {
        ours = run_reads(blk, SIZE / MiB, MiB, [](int64_t i) { return i * MiB; });
        ref = timed_command("nbdcopy --connections=1 --requests=16 '" + server().uri() +
                            "' null:");
        state.SetIterationTime(ours);
    }
    blk_unref(blk);
    state.counters["MiB/s"] = double(SIZE / MiB) / ours;
    state.counters["nbdcopy_MiB/s"] = double(SIZE / MiB) / ref;
    state.counters["ratio"] = ref / ours;
}
BENCHMARK(BM_NbdSequentialRead)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();

void BM_NbdRandomRead4k(benchmark::State &state)
{
    block_bench_setup();
    BlockBackend *blk = open_node();
    constexpr int64_t count = 100000;
    double ours = 0;
    double fio_iops = 0;
    for (auto _ : state) {
        std::mt19937_64 rng(1);
        ours = run_reads(blk, count, 4096,
                         [&](int64_t) { return int64_t(rng() % uint64_t(SIZE / 4096)) * 4096; });
        state.SetIterationTime(ours);
        std::string out = bench_tmpdir() + "/fio.json";
        std::string cmd = "fio --name=r --ioengine=nbd --uri='" + server().uri() +
                          "' --rw=randread --bs=4k --iodepth=16 --size=512M --runtime=3 "
                          "--time_based --output-format=terse --terse-version=3 > " + out;
        if (system(cmd.c_str()) != 0) {
            abort();
        }
        // The terse record (version 3; its field 8 is the read IOPS) follows
        // fio's own lines.
        FILE *f = fopen(out.c_str(), "r");
        char line[8192] = {};
        if (!f) {
            abort();
        }
        while (fgets(line, sizeof(line), f) && strncmp(line, "3;", 2) != 0) {
        }
        fclose(f);
        char *p = line;
        for (int field = 1; field < 8 && p; field++) {
            p = strchr(p, ';');
            p = p ? p + 1 : nullptr;
        }
        fio_iops = p ? atof(p) : 0;
    }
    blk_unref(blk);
    double iops = double(count) / ours;
    state.counters["IOPS"] = iops;
    state.counters["fio_IOPS"] = fio_iops;
    state.counters["ratio"] = fio_iops > 0 ? iops / fio_iops : 0;
}
BENCHMARK(BM_NbdRandomRead4k)->Unit(benchmark::kMillisecond)->Iterations(2)->UseManualTime();

} // namespace
