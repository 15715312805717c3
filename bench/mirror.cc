// The mirror job in-process on host files, each against a host reference
// measured in the same run:
//  - a 1 GiB fully written raw file mirrored to a new raw file (sync
//    "full", until ready, then completed) against dd bs=1M conv=fsync of
//    the same file (goal: ratio >= 0.5);
//  - a 1 GiB file with 1 MiB allocated until ready against
//    cp --sparse=always (goal: ready within twice cp's time, ratio >= 0.5);
//  - random 4 KiB guest writes through the job's filter in write-blocking
//    mode once the job is ready, against the same writes to a disk without
//    a job (goal: latency within 2.5 times, ratio >= 0.4).
// "ratio" is the reference's time over the job's, so above 1 the job is
// the faster; "goal" is the least ratio wanted.
#include "block-bench.h"
#include "bench-tmpdir.h"
#include "block/block-backend-global-state.h"
#include "block/block-backend-io.h"
#include "block/block-drivers.h"
#include "block/block-open.h"
#include "block/block.h"
#include "block/blockjob.h"
#include "block/file-win32.h"
#include "block/job.h"
#include "block/raw-format.h"
#include "zapi/zapi-commands-block-core.h"
#include "zobject/zdict.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace
{

constexpr int64_t big = 1024 * MiB;
constexpr int64_t small = 64 * MiB;
constexpr int64_t write_size = 4096;
constexpr int writes = 4096;

void setup()
{
    block_bench_setup();
    static bool registered;
    if (!registered) {
        for (BlockDriver *d : {&bdrv_file, &bdrv_raw}) {
            bdrv_register(d);
        }
        registered = true;
    }
}

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string path_of(const std::string &name)
{
    return bench_tmpdir() + "/" + name;
}

// A file of SIZE bytes: random data in [0, DATA) at offset AT, a hole
// elsewhere.
std::string make_file(const std::string &name, int64_t size, int64_t at, int64_t data)
{
    std::string path = path_of(name);
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    std::vector<uint8_t> buf(MiB);
    std::mt19937 rng(1);
    for (int64_t off = at; off < at + data; off += MiB) {
        for (auto &b : buf) {
            b = (uint8_t)rng();
        }
        if (pwrite(fd, buf.data(), buf.size(), off) != (ssize_t)buf.size()) {
            abort();
        }
    }
    if (ftruncate(fd, size) != 0) {
        abort();
    }
    close(fd);
    return path;
}

double timed_command(const std::string &cmd)
{
    double t = now();
    if (system(cmd.c_str()) != 0) {
        abort();
    }
    return now() - t;
}

void poll_until(const std::function<bool()> &cond)
{
    while (!cond()) {
        aio_poll(zuvo_get_aio_context(), true);
    }
}

// The guest's disk "src" on SRC and a job "m" mirroring it onto the raw
// node "tgt" on TGT.
struct Mirror {
    BlockBackend *guest = nullptr;
    BlockDriverState *target = nullptr;

    Mirror(const std::string &src, const std::string &tgt, MirrorCopyMode mode)
    {
        guest = blk_new_open(nullptr, nullptr, raw_options(src, "src"), BDRV_OPEN_READ_WRITE,
                             &error_abort);
        target = bdrv_open(nullptr, nullptr, raw_options(tgt, "tgt"), BDRV_OPEN_READ_WRITE,
                           &error_abort);
        zmp_blockdev_mirror("m", "src", "tgt", nullptr, MIRROR_SYNC_MODE_FULL, false, 0, false, 0,
                            false, 0, false, BLOCKDEV_ON_ERROR_REPORT, false,
                            BLOCKDEV_ON_ERROR_REPORT, nullptr, true, mode, false, false, false,
                            false, false, false, &error_abort);
    }
    void wait_ready()
    {
        poll_until([] { return job_is_ready(&block_job_get("m")->job); });
    }
    void complete()
    {
        zmp_block_job_complete("m", &error_abort);
        poll_until([] { return block_job_get("m") == nullptr; });
    }
    ~Mirror()
    {
        if (block_job_get("m")) {
            job_cancel_sync_all();
        }
        bdrv_unref(target);
        blk_unref(guest);
        while (aio_poll(zuvo_get_aio_context(), false)) {
        }
    }
};

void report(benchmark::State &state, double reference, double job, double goal)
{
    state.counters["reference_seconds"] = reference / (double)state.iterations();
    state.counters["job_seconds"] = job / (double)state.iterations();
    state.counters["ratio"] = reference / job;
    state.counters["goal"] = goal;
}

void BM_MirrorFullCopy(benchmark::State &state)
{
    setup();
    std::string src = make_file("full-src.raw", big, 0, big);
    double job = 0, reference = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::string ref = path_of("full-dd.raw");
        reference += timed_command("dd if=" + src + " of=" + ref + " bs=1M conv=fsync status=none");
        unlink(ref.c_str());
        std::string tgt = make_file("full-tgt.raw", big, 0, 0);
        state.ResumeTiming();
        double t = now();
        {
            Mirror m(src, tgt, MIRROR_COPY_MODE_BACKGROUND);
            m.wait_ready();
            m.complete();
        }
        job += now() - t;
        state.PauseTiming();
        unlink(tgt.c_str());
        state.ResumeTiming();
    }
    unlink(src.c_str());
    state.SetBytesProcessed(state.iterations() * big);
    report(state, reference, job, 0.5);
}
BENCHMARK(BM_MirrorFullCopy)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_MirrorSparseReady(benchmark::State &state)
{
    setup();
    std::string src = make_file("sparse-src.raw", big, big / 2, MiB);
    double job = 0, reference = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::string ref = path_of("sparse-cp.raw");
        reference += timed_command("cp --sparse=always " + src + " " + ref);
        unlink(ref.c_str());
        std::string tgt = make_file("sparse-tgt.raw", big, 0, 0);
        state.ResumeTiming();
        double t = now();
        {
            Mirror m(src, tgt, MIRROR_COPY_MODE_BACKGROUND);
            m.wait_ready();
            job += now() - t;
            m.complete();
        }
        state.PauseTiming();
        unlink(tgt.c_str());
        state.ResumeTiming();
    }
    unlink(src.c_str());
    report(state, reference, job, 0.5);
}
BENCHMARK(BM_MirrorSparseReady)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// The same random 4 KiB writes, in the same order, to BLK; seconds taken.
double write_all(BlockBackend *blk, const std::vector<int64_t> &offsets)
{
    std::vector<uint8_t> buf(write_size, 0x5a);
    double t = now();
    for (int64_t off : offsets) {
        if (blk_pwrite(blk, off, write_size, buf.data(), (BdrvRequestFlags)0) < 0) {
            abort();
        }
    }
    return now() - t;
}

void BM_MirrorWriteBlockingLatency(benchmark::State &state)
{
    setup();
    std::string src = make_file("wb-src.raw", small, 0, small);
    std::string plain = make_file("wb-plain.raw", small, 0, small);
    std::string tgt = make_file("wb-tgt.raw", small, 0, 0);
    BlockBackend *reference_disk = blk_new_open(nullptr, nullptr, raw_options(plain, "plain"),
                                                BDRV_OPEN_READ_WRITE, &error_abort);
    Mirror m(src, tgt, MIRROR_COPY_MODE_WRITE_BLOCKING);
    m.wait_ready();
    std::mt19937 rng(2);
    double job = 0, reference = 0;
    for (auto _ : state) {
        std::vector<int64_t> offsets;
        for (int i = 0; i < writes; i++) {
            offsets.push_back((int64_t)(rng() % (small / write_size)) * write_size);
        }
        reference += write_all(reference_disk, offsets);
        job += write_all(m.guest, offsets);
    }
    blk_unref(reference_disk);
    state.counters["job_latency_us"] = job * 1e6 / (double)(state.iterations() * writes);
    state.counters["reference_latency_us"] =
        reference * 1e6 / (double)(state.iterations() * writes);
    report(state, reference, job, 0.4);
}
BENCHMARK(BM_MirrorWriteBlockingLatency)->Unit(benchmark::kMillisecond)->Iterations(4);

} // namespace
