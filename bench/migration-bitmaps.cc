// One dirty bitmap of a 64 GiB node at 64 KiB granularity (1 Mi bits, a
// quarter of them set) through the "dirty-bitmap" section: save setup and
// completion into a buffer channel, then the load into a fresh bitmap,
// against serialising the same bitmap into a buffer and deserialising it
// into a bitmap of the same size directly, in the same run (goal: at
// least 1/2 of the direct rate).
//
// Both time their measured steps themselves: the section's run has three
// of them between its bookkeeping, and each pause of the library's timer
// costs about 0.4 us, a twentieth of the direct run.
#include "util/osdep.h"
#include "block-bench.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "block/block-drivers.h"
#include "block/block-open.h"
#include "block/block.h"
#include "block/block_int.h"
#include "block/debug-drivers.h"
#include "block/dirty-bitmap.h"
#include "io/channel-buffer.h"
#include "migration/block-dirty-bitmap.h"
#include "migration/migration.h"
#include "migration/register.h"
#include "migration/savevm.h"
#include "migration/zuvo-file.h"
#include "zom/object.h"

namespace
{

constexpr int64_t kNodeSize = INT64_C(64) << 30;
constexpr uint32_t kGranularity = 64 * 1024;
constexpr uint64_t kBitmapBytes = (kNodeSize / kGranularity) / 8;

struct Env {
    BlockDriverState *bs = nullptr;
    const SaveVMHandlers *ops = nullptr;
    void *opaque = nullptr;
};

Env &env()
{
    static Env e = [] {
        block_bench_setup();
        if (!bdrv_find_format("null-co")) {
            bdrv_register(&bdrv_null_co);
        }
        if (!migration_object_exists()) {
            migration_object_init();
        }
        migrate_get_current()->capabilities[MIGRATION_CAPABILITY_DIRTY_BITMAPS] = true;
        Env n;
        ZDict *d = zdict_new();
        zdict_put_str(d, "driver", "null-co");
        zdict_put_str(d, "size", "64G");
        zdict_put_str(d, "node-name", "disk0");
        n.bs = bdrv_open(nullptr, nullptr, d, BDRV_OPEN_READ_WRITE, &error_abort);
        SaveStateEntry *se = zuvo_savevm_find_section("dirty-bitmap", 0);
        n.ops = zuvo_savevm_entry_ops(se);
        n.opaque = zuvo_savevm_entry_opaque(se);
        return n;
    }();
    return e;
}

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// A bitmap with every fourth run of 64 granules set.
BdrvDirtyBitmap *source_bitmap(BlockDriverState *bs)
{
    BdrvDirtyBitmap *bm = bdrv_create_dirty_bitmap(bs, kGranularity, "bm", &error_abort);
    for (int64_t off = 0; off < kNodeSize; off += INT64_C(256) * kGranularity) {
        bdrv_set_dirty_bitmap(bm, off, INT64_C(64) * kGranularity);
    }
    return bm;
}

void BM_SectionSaveAndLoad(benchmark::State &state)
{
    Env &e = env();
    for (auto _ : state) {
        bdrv_release_named_dirty_bitmaps(e.bs);
        source_bitmap(e.bs);
        ZIOChannelBuffer *buf = zio_channel_buffer_new(kBitmapBytes * 2);

        Clock::time_point t0 = Clock::now();
        ZUVOFile *out = zuvo_file_new_output(ZIO_CHANNEL(buf));
        Error *err = nullptr;
        if (e.ops->save_setup(out, e.opaque, &err) < 0) {
            state.SkipWithError(error_get_pretty(err));
            error_free(err);
            zuvo_fclose(out);
            object_unref(OBJECT(buf));
            break;
        }
        e.ops->save_complete(out, e.opaque);
        zuvo_fflush(out);
        Clock::duration spent = Clock::now() - t0;

        // The destination's node: the same one, its bitmap gone; the bytes
        // on a channel of their own (closing the stream closes its channel).
        bdrv_release_named_dirty_bitmaps(e.bs);
        ZIOChannelBuffer *inbuf = zio_channel_buffer_new(buf->usage + 1);
        memcpy(inbuf->data, buf->data, buf->usage);
        inbuf->usage = buf->usage;
        zuvo_fclose(out);
        object_unref(OBJECT(buf));

        t0 = Clock::now();
        ZUVOFile *in = zuvo_file_new_input(ZIO_CHANNEL(inbuf));
        object_unref(OBJECT(inbuf));
        // As a load begins; then setup's part, then completion's.
        int ret = e.ops->load_setup(in, e.opaque, &error_abort);
        if (!ret) {
            ret = e.ops->load_state(in, e.opaque, 1);
        }
        if (!ret) {
            ret = e.ops->load_state(in, e.opaque, 1);
        }
        zuvo_fclose(in);
        spent += Clock::now() - t0;
        state.SetIterationTime(seconds(spent));
        if (ret) {
            state.SkipWithError("the load failed");
            break;
        }
        dirty_bitmap_mig_before_vm_start();
    }
    bdrv_release_named_dirty_bitmaps(e.bs);
    state.SetBytesProcessed((int64_t)(state.iterations() * kBitmapBytes));
}
BENCHMARK(BM_SectionSaveAndLoad)->Unit(benchmark::kMicrosecond)->UseManualTime();

void BM_DirectSerialiseAndDeserialise(benchmark::State &state)
{
    Env &e = env();
    std::vector<uint8_t> bytes;
    for (auto _ : state) {
        bdrv_release_named_dirty_bitmaps(e.bs);
        BdrvDirtyBitmap *src = source_bitmap(e.bs);

        Clock::time_point t0 = Clock::now();
        uint64_t size = bdrv_dirty_bitmap_serialization_size(src, 0, kNodeSize);
        bytes.assign(size, 0);
        bdrv_dirty_bitmap_serialize_part(src, bytes.data(), 0, kNodeSize);
        BdrvDirtyBitmap *dst = bdrv_create_dirty_bitmap(e.bs, kGranularity, "copy", &error_abort);
        bdrv_dirty_bitmap_deserialize_part(dst, bytes.data(), 0, kNodeSize, true);
        benchmark::DoNotOptimize(dst);
        state.SetIterationTime(seconds(Clock::now() - t0));
    }
    bdrv_release_named_dirty_bitmaps(e.bs);
    state.SetBytesProcessed((int64_t)(state.iterations() * kBitmapBytes));
}
BENCHMARK(BM_DirectSerialiseAndDeserialise)->Unit(benchmark::kMicrosecond)->UseManualTime();

} // namespace
