// A disk controller's scatter-gather request through the DMA helpers: its
// pages of guest RAM (RAM that has an owner, as a memory backend's has)
// mapped, handed to a block request that completes in a bottom half without
// copying, and unmapped; per request of PAGES pages.
#include "util/osdep.h"
#include "device-setup.h"
#include "util/aio.h"
#include "system/dma.h"
#include "util/main-loop.h"

#include <benchmark/benchmark.h>

namespace
{
constexpr hwaddr kOwnedRam = 16 << 20;

struct BenchAIOCB {
    BlockAIOCB common;
};

const AIOCBInfo bench_aiocb_info = {.aiocb_size = sizeof(BenchAIOCB)};

void bench_complete(void *opaque)
{
    auto *acb = static_cast<BenchAIOCB *>(opaque);
    acb->common.cb(acb->common.opaque, 0);
    zuvo_aio_unref(acb);
}

BlockAIOCB *bench_io(int64_t, ZUVOIOVector *, BlockCompletionFunc *cb, void *cb_opaque, void *)
{
    auto *acb = static_cast<BenchAIOCB *>(zuvo_aio_get(&bench_aiocb_info, nullptr, cb, cb_opaque));
    aio_bh_schedule_oneshot(zuvo_get_current_aio_context(), bench_complete, acb);
    return &acb->common;
}

void done(void *opaque, int ret)
{
    *static_cast<int *>(opaque) = ret;
}

AddressSpace *setup()
{
    static AddressSpace *as;
    if (as) {
        return as;
    }
    bench_machine_memory_init();
    zuvo_init_main_loop(&error_abort);
    Object *owner = object_new(TYPE_CONTAINER);
    auto *ram = g_new0(MemoryRegion, 1);
    memory_region_init_ram(ram, owner, "bench-owned-ram", 2 << 20, &error_abort);
    memory_region_add_subregion(get_system_memory(), kOwnedRam, ram);
    as = g_new0(AddressSpace, 1);
    address_space_init(as, get_system_memory(), "bench-dma");
    return as;
}

void BM_DmaPagesReadRequest(benchmark::State &state)
{
    AddressSpace *as = setup();
    unsigned pages = state.range(0);
    ZUVOSGList sg;
    zuvo_sglist_init(&sg, nullptr, pages, as);
    // Every other page, as a guest's scattered buffer pages are.
    for (unsigned i = 0; i < pages; i++) {
        zuvo_sglist_add(&sg, kOwnedRam + 8192 * (hwaddr)i, 4096);
    }
    AioContext *ctx = zuvo_get_aio_context();
    for (auto _ : state) {
        int ret = 1;
        dma_blk_io(&sg, 0, 512, bench_io, nullptr, done, &ret, DMA_DIRECTION_FROM_DEVICE);
        while (ret == 1) {
            aio_poll(ctx, true);
        }
        if (ret) {
            state.SkipWithError("the request failed");
            break;
        }
    }
    zuvo_sglist_destroy(&sg);
    state.counters["ns/page"] = benchmark::Counter(
        state.iterations() * pages, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DmaPagesReadRequest)->Arg(128)->Arg(256);
} // namespace
