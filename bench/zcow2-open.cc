// Opening and closing a zcow2 image whose L1 table covers 1 TiB and whose
// refcount table is 8 MiB, against pread of the same bytes (header
// cluster, L1 table, refcount table) from a host file in the page cache.
#include "util/osdep.h"
#include "bench-tmpdir.h"
#include "zcow2-bench.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

namespace
{

Zcow2Layout layout;

void make_image()
{
    static bool done;
    if (done) {
        return;
    }
    zcow2_bench_setup();
    Zcow2ImageSpec spec;
    spec.size = 1ULL << 40;
    std::vector<uint8_t> img = zcow2_build_image(spec, &layout);
    // An 8 MiB refcount table: 128 clusters behind the built file.
    uint64_t reftable = img.size();
    img.resize(reftable + (8 << 20), 0);
    zcow2_put_be64(img, reftable, layout.refcount_block_offset);
    zcow2_put_be64(img, ZF_REFTABLE_OFFSET, reftable);
    zcow2_put_be32(img, ZF_REFTABLE_CLUSTERS, 128);
    layout.refcount_table_offset = reftable;
    zcow2_mem().files["open.img"] = img;
    std::string path = bench_tmpdir() + "/open.img";
    int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    if (fd < 0 || write(fd, img.data(), img.size()) != (ssize_t)img.size()) {
        abort();
    }
    close(fd);
    done = true;
}

void BM_Zcow2OpenClose(benchmark::State &state)
{
    make_image();
    for (auto _ : state) {
        BlockDriverState *bs = zcow2_bench_open("open.img", 0);
        bdrv_unref(bs);
        zcow2_mem().ops.clear();
    }
}
BENCHMARK(BM_Zcow2OpenClose);

void BM_PreadSameBytes(benchmark::State &state)
{
    make_image();
    std::string path = bench_tmpdir() + "/open.img";
    int fd = open(path.c_str(), O_RDONLY);
    std::vector<uint8_t> buf(8 << 20);
    for (auto _ : state) {
        ssize_t n = pread(fd, buf.data(), layout.cluster_size, 0);
        n += pread(fd, buf.data(), (size_t)layout.l1_size * 8, layout.l1_table_offset);
        n += pread(fd, buf.data(), 8 << 20, layout.refcount_table_offset);
        benchmark::DoNotOptimize(n);
    }
    close(fd);
}
BENCHMARK(BM_PreadSameBytes);

} // namespace
