// Guest RAM through the "ram" section, each beside a baseline in the same
// run: 128 MiB of non-zero RAM saved into a UNIX socketpair whose far end
// loads it on another thread, against the same socketpair moving the same
// bytes in 32 KiB writes (goal: at least 70%); 128 MiB of zero RAM saved
// as ZERO records against memcmp over the same memory (goal: at least
// 1/2); one dirty sync of 512 MiB with 1% of the pages dirty (goal: under
// 2 ms).  The sending half alone into a discarding channel is shown too.
// In one process the far end loads into the very block being sent.
#include "util/osdep.h"

#include <benchmark/benchmark.h>

#include <sys/socket.h>

#include <chrono>
#include <thread>
#include <vector>

#include "exec/cpu-common.h"
#include "io/channel-null.h"
#include "io/channel-socket.h"
#include "migration/migration-stats.h"
#include "migration/migration.h"
#include "migration/ram.h"
#include "migration/register.h"
#include "migration/savevm.h"
#include "migration/zuvo-file.h"
#include "system/address-spaces.h"
#include "system/bzl.h"
#include "system/memory-access.h"
#include "system/memory.h"
#include "system/ram_addr.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "zom/object.h"

namespace
{

constexpr size_t kRam = 128u << 20;
constexpr size_t kChunk = 32 << 10;

struct Ram {
    MemoryRegion *mr;
    const SaveVMHandlers *ops;
    void *opaque;
};

MemoryRegion *ram_block(const char *name, size_t size)
{
    auto *mr = g_new0(MemoryRegion, 1);
    memory_region_init_ram(mr, nullptr, name, size, &error_abort);
    return mr;
}

Ram &env()
{
    static Ram r = [] {
        module_call_init(MODULE_INIT_ZOM);
        zuvo_init_main_loop(&error_abort);
        bzl_lock();
        Object *machine = object_property_add_new_container(object_get_root(), "machine");
        object_property_add_new_container(machine, "unattached");
        machine_memory_init();
        if (!migration_object_exists()) {
            migration_object_init();
        }
        Ram n;
        n.mr = ram_block("bench-ram", kRam);
        SaveStateEntry *se = zuvo_savevm_find_section("ram", 0);
        n.ops = zuvo_savevm_entry_ops(se);
        n.opaque = zuvo_savevm_entry_opaque(se);
        return n;
    }();
    return r;
}

// Saves all of RAM into F (setup, iterations until clean, completion).
void save_all(ZUVOFile *f)
{
    Ram &r = env();
    MigrationState *s = migrate_get_current();
    migrate_init(s, &error_abort);
    migration_rate_set(0);
    r.ops->save_setup(f, r.opaque, &error_abort);
    while (r.ops->save_live_iterate(f, r.opaque) == 0) {
    }
    r.ops->save_complete(f, r.opaque);
    zuvo_fflush(f);
    r.ops->save_cleanup(r.opaque);
    s->state = MIGRATION_STATUS_NONE;
}

void BM_RamThroughSocketpair(benchmark::State &state)
{
    Ram &r = env();
    uint8_t *host = r.mr->ram_block->host;
    for (size_t i = 0; i < kRam; i += 8) {
        uint64_t v = i * 0x9e3779b97f4a7c15ull + 1;
        memcpy(host + i, &v, 8);
    }
    for (auto _ : state) {
        int sv[2];
        socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
        ZIOChannelSocket *out = zio_channel_socket_new_fd(sv[0], &error_abort);
        ZIOChannelSocket *in = zio_channel_socket_new_fd(sv[1], &error_abort);
        ZUVOFile *fo = zuvo_file_new_output(ZIO_CHANNEL(out));
        ZUVOFile *fi = zuvo_file_new_input(ZIO_CHANNEL(in));
        std::thread loader([&] {
            r.ops->load_setup(fi, r.opaque, &error_abort);
            // Setup, one or more iterations, completion: each part ends
            // with EOS; the sender's close ends the loop.
            while (r.ops->load_state(fi, r.opaque, 4) == 0) {
            }
            r.ops->load_cleanup(r.opaque);
        });
        save_all(fo);
        zuvo_fclose(fo);
        loader.join();
        zuvo_fclose(fi);
        object_unref(OBJECT(out));
        object_unref(OBJECT(in));
    }
    state.SetBytesProcessed(int64_t(state.iterations() * kRam));
}

void BM_RawSocketpair(benchmark::State &state)
{
    Ram &r = env();
    uint8_t *host = r.mr->ram_block->host;
    for (auto _ : state) {
        int sv[2];
        socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
        std::thread reader([&] {
            std::vector<uint8_t> buf(kChunk);
            size_t got = 0;
            while (got < kRam) {
                ssize_t n = read(sv[1], buf.data(), buf.size());
                if (n <= 0) {
                    break;
                }
                got += size_t(n);
            }
        });
        for (size_t at = 0; at < kRam;) {
            ssize_t n = write(sv[0], host + at, kChunk);
            if (n <= 0) {
                break;
            }
            at += size_t(n);
        }
        reader.join();
        close(sv[0]);
        close(sv[1]);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * kRam));
}

// The sending half alone: non-zero RAM into a discarding channel.
void BM_RamSavedToNull(benchmark::State &state)
{
    Ram &r = env();
    uint8_t *host = r.mr->ram_block->host;
    for (size_t i = 0; i < kRam; i += 8) {
        uint64_t v = i * 0x9e3779b97f4a7c15ull + 1;
        memcpy(host + i, &v, 8);
    }
    for (auto _ : state) {
        ZIOChannelNull *ioc = zio_channel_null_new();
        ZUVOFile *f = zuvo_file_new_output(ZIO_CHANNEL(ioc));
        save_all(f);
        zuvo_fclose(f);
        object_unref(OBJECT(ioc));
    }
    state.SetBytesProcessed(int64_t(state.iterations() * kRam));
}

void BM_ZeroRamSaved(benchmark::State &state)
{
    Ram &r = env();
    memset(r.mr->ram_block->host, 0, kRam);
    for (auto _ : state) {
        ZIOChannelNull *ioc = zio_channel_null_new();
        ZUVOFile *f = zuvo_file_new_output(ZIO_CHANNEL(ioc));
        save_all(f);
        zuvo_fclose(f);
        object_unref(OBJECT(ioc));
    }
    state.SetBytesProcessed(int64_t(state.iterations() * kRam));
}

void BM_ZeroRamMemcmp(benchmark::State &state)
{
    Ram &r = env();
    static std::vector<uint8_t> zero(4096);
    for (auto _ : state) {
        const uint8_t *host = r.mr->ram_block->host;
        int acc = 0;
        for (size_t at = 0; at < kRam; at += 4096) {
            acc |= memcmp(host + at, zero.data(), 4096);
        }
        benchmark::DoNotOptimize(acc);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * kRam));
}

void BM_DirtySync512MiB1Percent(benchmark::State &state)
{
    Ram &r = env();
    static MemoryRegion *big = ram_block("bench-512m", 512u << 20);
    RAMBlock *rb = big->ram_block;
    MigrationState *s = migrate_get_current();
    migrate_init(s, &error_abort);
    ZIOChannelNull *ioc = zio_channel_null_new();
    ZUVOFile *f = zuvo_file_new_output(ZIO_CHANNEL(ioc));
    r.ops->save_setup(f, r.opaque, &error_abort);
    uint64_t pages = rb->used_length >> TARGET_PAGE_BITS;
    for (auto _ : state) {
        state.PauseTiming();
        for (uint64_t p = 0; p < pages; p += 100) {
            physical_memory_set_dirty_range(rb->offset + (p << TARGET_PAGE_BITS),
                                            TARGET_PAGE_SIZE, DIRTY_CLIENTS_ALL);
        }
        state.ResumeTiming();
        migration_bitmap_sync_precopy(false);
    }
    r.ops->save_cleanup(r.opaque);
    zuvo_fclose(f);
    object_unref(OBJECT(ioc));
    s->state = MIGRATION_STATUS_NONE;
}

} // namespace

BENCHMARK(BM_RamThroughSocketpair)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_RawSocketpair)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_RamSavedToNull)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ZeroRamSaved)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ZeroRamMemcmp)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DirtySync512MiB1Percent)->Unit(benchmark::kMicrosecond);
