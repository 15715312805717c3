// The cost of dirty bitmaps on the write path: a 4 KiB write on a node
// that never had a bitmap against the same write on nodes whose bitmaps
// were all released again, with one enabled bitmap and with eight.
#include "util/osdep.h"
#include "block-bench.h"
#include "block/block.h"
#include "block/block_int-io.h"
#include "block/dirty-bitmap.h"
#include "test-blockdrv.h"
#include "test-io-driver.h"
#include "util/coroutine.h"

#include <benchmark/benchmark.h>

namespace
{

constexpr size_t mem_size = 4 * MiB;

// An in-memory node at alignment 512 with the given number of enabled
// bitmaps; RELEASED creates eight and releases them again.
struct BitmapNode {
    TestIo io;
    TestRootParent root;
    BdrvChild *child = nullptr;

    BitmapNode(const char *name, int bitmaps, bool released)
    {
        block_bench_setup();
        io.name = name;
        io.data.resize(mem_size);
        BlockDriverState *bs = test_io_node_new(&io);
        root.name = name;
        child = test_root_attach(&root, bs, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE, BLK_PERM_ALL,
                                 &error_abort);
        BdrvDirtyBitmap *made[8] = {};
        for (int i = 0; i < bitmaps; i++) {
            std::string n = "b" + std::to_string(i);
            made[i] = bdrv_create_dirty_bitmap(bs, 65536, n.c_str(), &error_abort);
        }
        if (released) {
            for (int i = 0; i < bitmaps; i++) {
                bdrv_release_dirty_bitmap(made[i]);
            }
        }
    }
};

void write_bench(benchmark::State &state, BitmapNode &n)
{
    void *buf = zuvo_blockalign0(n.child->bs, 4096);
    int64_t offset = 0;
    test_run_co([&] {
        for (auto _ : state) {
            ZUVOIOVector ziov;
            zuvo_iovec_init_buf(&ziov, buf, 4096);
            int ret = bdrv_co_pwritev(n.child, offset, 4096, &ziov, 0);
            benchmark::DoNotOptimize(ret);
            n.io.calls.clear();
            // Spread over the node so that the bitmaps see new granules.
            offset = (offset + 69632) % (mem_size - 4096);
        }
    });
    zuvo_vfree(buf);
    state.SetBytesProcessed(state.iterations() * 4096);
}

void BM_Write4KNoBitmapEver(benchmark::State &state)
{
    static BitmapNode *n = new BitmapNode("never", 0, false);
    write_bench(state, *n);
}
BENCHMARK(BM_Write4KNoBitmapEver);

void BM_Write4KBitmapsReleased(benchmark::State &state)
{
    static BitmapNode *n = new BitmapNode("released", 8, true);
    write_bench(state, *n);
}
BENCHMARK(BM_Write4KBitmapsReleased);

void BM_Write4KOneBitmap(benchmark::State &state)
{
    static BitmapNode *n = new BitmapNode("one", 1, false);
    write_bench(state, *n);
}
BENCHMARK(BM_Write4KOneBitmap);

void BM_Write4KEightBitmaps(benchmark::State &state)
{
    static BitmapNode *n = new BitmapNode("eight", 8, false);
    write_bench(state, *n);
}
BENCHMARK(BM_Write4KEightBitmaps);

} // namespace
