// The cost of the node request path: aligned reads through
// bdrv_co_preadv on a "test-mem" node against calling the driver's read
// directly in the same coroutine, and an unaligned 512-byte write (read-
// modify-write at alignment 4096) against an aligned 4 KiB write.
#include "util/osdep.h"
#include "block-bench.h"
#include "block/block-drivers.h"
#include "block/block-open.h"
#include "block/block.h"
#include "block/block_int-io.h"
#include "test-blockdrv.h"
#include "test-io-driver.h"
#include "test-open-drivers.h"
#include "util/coroutine.h"

#include <benchmark/benchmark.h>

#include <functional>

namespace
{

constexpr size_t mem_size = 4 * MiB;

// The constructor's order matters: block setup and driver registration come first, and the 4 MiB
// "bench.img" entry is stored before bdrv_open names it.
struct MemNode {
    TestRootParent root;
    BdrvChild *child = nullptr;

    MemNode()
    {
        block_bench_setup();
        test_open_drivers_register();
        test_mem_files()["bench.img"] = std::vector<uint8_t>(mem_size, 0x5A);
        BlockDriverState *bs =
            bdrv_open("json:{\"driver\":\"test-mem\",\"filename\":\"bench.img\"}", nullptr, nullptr,
                      0, &error_abort);
        root.name = "bench";
        child = test_root_attach(&root, bs, BLK_PERM_CONSISTENT_READ, BLK_PERM_ALL, &error_abort);
    }
};

MemNode &mem_node()
{
    // Built on first use and never deleted, so both read benchmarks, at both sizes, share one open
    // node and its setup stays outside the timed loops.
    static MemNode *node = new MemNode();
    return *node;
}

// Both variants share buffer, offset 0 and coroutine, and differ only in the call made. The length
// comes from the benchmark's argument and must stay within mem_size; the larger one, 1 MiB, does.
void read_bench(benchmark::State &state, bool through_path)
{
    BdrvChild *child = mem_node().child;
    BlockDriverState *bs = child->bs;
    size_t len = state.range(0);
    void *buf = zuvo_blockalign(bs, len);
    // The timed loop runs inside the coroutine, so entering it is not counted per read. The lambda
    // captures locals by reference and buf is freed right after, so the body must have finished
    // when this returns.
    test_run_co([&] {
        for (auto _ : state) {
            ZUVOIOVector ziov;
            zuvo_iovec_init_buf(&ziov, buf, len);
            int ret = through_path ? bdrv_co_preadv(child, 0, len, &ziov, 0)
                                   : bs->drv->bdrv_co_preadv(bs, 0, len, &ziov, 0);
            benchmark::DoNotOptimize(ret);
            // The driver logs every read; keep the log from growing.
            test_blockdrv_log().clear();
        }
    });
    zuvo_vfree(buf);
    state.SetBytesProcessed(state.iterations() * len);
}

void BM_ReadThroughPath(benchmark::State &state)
{
    read_bench(state, true);
}
BENCHMARK(BM_ReadThroughPath)->Arg(4096)->Arg(1 << 20);

void BM_ReadDriverDirectly(benchmark::State &state)
{
    read_bench(state, false);
}
BENCHMARK(BM_ReadDriverDirectly)->Arg(4096)->Arg(1 << 20);

// Writes on the recording in-memory driver at alignment 4096.
struct IoNode {
    TestIo io;
    TestRootParent root;
    BdrvChild *child = nullptr;

    IoNode()
    {
        block_bench_setup();
        // Alignment and backing size are set before the node is created from io. As a member of a
        // node that is never deleted, io stays valid for the driver.
        io.request_alignment = 4096;
        io.data.resize(mem_size);
        BlockDriverState *bs = test_io_node_new(&io);
        root.name = "bench-io";
        // Unlike the read node's child, this one also asks for write permission, because
        // write_bench writes through it.
        child = test_root_attach(&root, bs, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE, BLK_PERM_ALL,
                                 &error_abort);
    }
};

IoNode &io_node()
{
    static IoNode *node = new IoNode();
    return *node;
}

void write_bench(benchmark::State &state, int64_t offset, size_t len)
{
    IoNode &n = io_node();
    void *buf = zuvo_blockalign0(n.child->bs, len);
    test_run_co([&] {
        for (auto _ : state) {
            ZUVOIOVector ziov;
            zuvo_iovec_init_buf(&ziov, buf, len);
            int ret = bdrv_co_pwritev(n.child, offset, len, &ziov, 0);
            benchmark::DoNotOptimize(ret);
            // Emptied on every pass so the record of calls does not grow with the iteration count.
            n.io.calls.clear();
        }
    });
    zuvo_vfree(buf);
}

void BM_Write512AtAlignment4096(benchmark::State &state)
{
    // Bytes 512 to 1023 lie inside the first 4096-byte block, leaving 512 bytes before and 3072
    // after that must be preserved.
    write_bench(state, 512, 512);
}
BENCHMARK(BM_Write512AtAlignment4096);

void BM_WriteAligned4096(benchmark::State &state)
{
    write_bench(state, 0, 4096);
}
BENCHMARK(BM_WriteAligned4096);

} // namespace
