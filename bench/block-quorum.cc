// The quorum driver over three raw host files in the page cache, each
// against a reference doing the work without it, interleaved in the same
// run (one of each per iteration, taking turns at going first):
//  - voted 64 KiB reads against the same reads of one raw child (goal:
//    ratio >= 0.4, three reads and a compare);
//  - first-come (FIFO) reads against reads of one child (goal >= 0.9);
//  - 64 KiB writes to the three children against writes to one (>= 0.6);
//  - reads where the third child differs everywhere, so that every read
//    hashes the three copies with SHA-256, against the library hashing the
//    same bytes (goal >= 0.8), in bytes per second (per MiB read).
// "ratio" is the reference's time over the quorum's, so above 1 quorum is
// the faster; "goal" is the least ratio wanted.
#include "block-bench.h"
#include "bench-tmpdir.h"
#include "block/block-backend-global-state.h"
#include "block/block-backend-io.h"
#include "block/block-drivers.h"
#include "block/quorum.h"
#include "block/raw-format.h"
#include "crypto/hash.h"
#include "block/file-win32.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace
{

constexpr int64_t chunk = 64 << 10;
constexpr int64_t disk_size = 16 << 20;

void setup()
{
    block_bench_setup();
    static bool registered;
    if (!registered) {
        for (BlockDriver *d : {&bdrv_file, &bdrv_raw, &bdrv_quorum}) {
            bdrv_register(d);
        }
        registered = true;
    }
}

std::string child_path(int i)
{
    return bench_tmpdir() + "/quorum-child" + std::to_string(i) + ".raw";
}

// Three children of the disk's size; the third one's bytes differ from the
// others' everywhere with ODD_THIRD.
void make_children(bool odd_third)
{
    std::vector<uint8_t> bytes((size_t)disk_size);
    for (size_t i = 0; i < bytes.size(); i++) {
        bytes[i] = (uint8_t)(i * 131 + (i >> 12));
    }
    for (int c = 0; c < 3; c++) {
        if (c == 2 && odd_third) {
            for (uint8_t &b : bytes) {
                b ^= 0x5a;
            }
        }
        int fd = open(child_path(c).c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        if (fd < 0 || write(fd, bytes.data(), bytes.size()) != (ssize_t)bytes.size()) {
            abort();
        }
        close(fd);
    }
}

void remove_children()
{
    for (int c = 0; c < 3; c++) {
        unlink(child_path(c).c_str());
    }
}

BlockBackend *open_dict(ZDict *d)
{
    return blk_new_open(nullptr, nullptr, d, BDRV_OPEN_READ_WRITE, &error_abort);
}

BlockBackend *open_quorum(const char *pattern)
{
    ZDict *d = zdict_new();
    zdict_put_str(d, "driver", "quorum");
    zdict_put_str(d, "vote-threshold", "2");
    zdict_put_str(d, "read-pattern", pattern);
    for (int c = 0; c < 3; c++) {
        std::string k = "children." + std::to_string(c) + ".";
        zdict_put_str(d, (k + "driver").c_str(), "raw");
        zdict_put_str(d, (k + "file.driver").c_str(), "file");
        zdict_put_str(d, (k + "file.filename").c_str(), child_path(c).c_str());
    }
    return open_dict(d);
}

// A fourth file like the children, opened alone: the reference of reads
// and writes of one child (the children themselves are locked by quorum).
BlockBackend *open_single()
{
    std::string path = bench_tmpdir() + "/quorum-single.raw";
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (fd < 0 || ftruncate(fd, disk_size) < 0) {
        abort();
    }
    close(fd);
    BlockBackend *blk = open_dict(raw_options(path, "single"));
    // Written once so that its pages are in the cache as the children's are.
    std::vector<uint8_t> buf((size_t)chunk, 0x11);
    for (int64_t off = 0; off < disk_size; off += chunk) {
        blk_pwrite(blk, off, chunk, buf.data(), (BdrvRequestFlags)0);
    }
    return blk;
}

void remove_single()
{
    unlink((bench_tmpdir() + "/quorum-single.raw").c_str());
}

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A pass of chunk-sized requests over the whole disk, or the first error.
int pass(const std::function<int(int64_t)> &op)
{
    for (int64_t off = 0; off < disk_size; off += chunk) {
        int ret = op(off);
        if (ret < 0) {
            return ret;
        }
    }
    return 0;
}

// Times quorum's pass and the reference's, each iteration, the first of
// them taking turns; reports the ratio against GOAL.
void compare(benchmark::State &state, const std::function<int()> &quorum,
             const std::function<int()> &reference, double goal)
{
    double tq = 0, tr = 0;
    int errors = 0;
    unsigned turn = 0;
    auto timed = [&](const std::function<int()> &f, double &sum) {
        double t = now();
        errors += f() < 0;
        sum += now() - t;
    };
    for (auto _ : state) {
        if (turn++ % 2) {
            timed(quorum, tq);
            state.PauseTiming();
            timed(reference, tr);
            state.ResumeTiming();
        } else {
            state.PauseTiming();
            timed(reference, tr);
            state.ResumeTiming();
            timed(quorum, tq);
        }
    }
    if (errors) {
        state.SkipWithError("requests failed");
        return;
    }
    state.SetBytesProcessed(state.iterations() * disk_size);
    state.counters["reference_bytes_per_second"] = (double)(state.iterations() * disk_size) / tr;
    state.counters["ratio"] = tr / tq;
    state.counters["goal"] = goal;
}

void reads_against_one_child(benchmark::State &state, const char *pattern, double goal)
{
    setup();
    make_children(false);
    BlockBackend *q = open_quorum(pattern);
    BlockBackend *one = open_single();
    std::vector<uint8_t> buf((size_t)chunk);
    auto reader = [&](BlockBackend *blk) {
        return [&buf, blk] {
            return pass([&](int64_t off) {
                return blk_pread(blk, off, chunk, buf.data(), (BdrvRequestFlags)0);
            });
        };
    };
    compare(state, reader(q), reader(one), goal);
    blk_unref(q);
    blk_unref(one);
    remove_children();
    remove_single();
}

void BM_QuorumVotedRead(benchmark::State &state)
{
    reads_against_one_child(state, "quorum", 0.4);
}
BENCHMARK(BM_QuorumVotedRead)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_QuorumFifoRead(benchmark::State &state)
{
    reads_against_one_child(state, "fifo", 0.9);
}
BENCHMARK(BM_QuorumFifoRead)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_QuorumWrite(benchmark::State &state)
{
    setup();
    make_children(false);
    BlockBackend *q = open_quorum("quorum");
    BlockBackend *one = open_single();
    std::vector<uint8_t> buf((size_t)chunk, 0x3c);
    auto writer = [&](BlockBackend *blk) {
        return [&buf, blk] {
            return pass([&](int64_t off) {
                return blk_pwrite(blk, off, chunk, buf.data(), (BdrvRequestFlags)0);
            });
        };
    };
    compare(state, writer(q), writer(one), 0.6);
    blk_unref(q);
    blk_unref(one);
    remove_children();
    remove_single();
}
BENCHMARK(BM_QuorumWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_QuorumMismatchRead(benchmark::State &state)
{
    setup();
    make_children(true);
    BlockBackend *q = open_quorum("quorum");
    std::vector<uint8_t> buf((size_t)chunk);
    std::vector<uint8_t> copy((size_t)chunk, 0x77);
    auto quorum = [&] {
        return pass(
            [&](int64_t off) { return blk_pread(q, off, chunk, buf.data(), (BdrvRequestFlags)0); });
    };
    // The three copies' digests, as the vote takes them.
    auto library = [&] {
        return pass([&](int64_t) {
            for (int c = 0; c < 3; c++) {
                uint8_t *digest = nullptr;
                size_t len = 0;
                if (zcrypto_hash_bytes(ZCRYPTO_HASH_ALGO_SHA256, (const char *)copy.data(),
                                       copy.size(), &digest, &len, nullptr) < 0) {
                    return -1;
                }
                g_free(digest);
            }
            return 0;
        });
    };
    compare(state, quorum, library, 0.8);
    blk_unref(q);
    remove_children();
}
BENCHMARK(BM_QuorumMismatchRead)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
