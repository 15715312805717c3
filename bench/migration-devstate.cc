// Save and load of every device section of the default PC board (no RAM),
// beside writing the same number of bytes with one zuvo_put_buffer in the
// same run (the save also without its JSON description).  Goal: a save or
// a load of the device state costs at most 30 times that write, so that
// device state never weighs in a downtime.
#include "util/osdep.h"

#include <benchmark/benchmark.h>

#include <vector>

#include "io/channel-buffer.h"
#include "io/channel-null.h"
#include "migration/board-build.h"
#include "migration/global_state.h"
#include "migration/migration.h"
#include "migration/register.h"
#include "migration/savevm.h"
#include "migration/zuvo-file.h"

namespace
{

void board_once()
{
    static bool built = [] {
        build_board();
        // The save and load read the migration object's parameters; RAM,
        // which it registers, is not device state and is left out.
        if (!migration_object_exists()) {
            migration_object_init();
        }
        if (SaveStateEntry *ram = zuvo_savevm_find_section("ram", 0)) {
            unregister_savevm(nullptr, "ram", zuvo_savevm_entry_opaque(ram));
        }
        global_state_store();
        return true;
    }();
    (void)built;
}

ZUVOFile *discarding_stream()
{
    ZIOChannelNull *ioc = zio_channel_null_new();
    ZUVOFile *f = zuvo_file_new_output(ZIO_CHANNEL(ioc));
    object_unref(OBJECT(ioc));
    return f;
}

void save_devices(ZUVOFile *f, bool vmdesc = true)
{
    SaveVMOptions opts;
    opts.vmdesc = vmdesc;
    if (!zuvo_savevm_state_header(f, &opts, &error_abort) ||
        zuvo_savevm_state_do_setup(f, &error_abort) < 0 ||
        !zuvo_savevm_state_complete_precopy(f, &error_abort)) {
        abort();
    }
    zuvo_savevm_state_cleanup();
}

std::vector<uint8_t> saved_stream()
{
    board_once();
    ZIOChannelBuffer *b = zio_channel_buffer_new(0);
    ZUVOFile *f = zuvo_file_new_output(ZIO_CHANNEL(b));
    save_devices(f);
    zuvo_fflush(f);
    std::vector<uint8_t> bytes(b->data, b->data + b->usage);
    zuvo_fclose(f);
    object_unref(OBJECT(b));
    return bytes;
}

void BM_SaveDeviceState(benchmark::State &state)
{
    size_t size = saved_stream().size();
    for (auto _ : state) {
        ZUVOFile *f = discarding_stream();
        save_devices(f);
        zuvo_fclose(f);
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * size));
}
BENCHMARK(BM_SaveDeviceState);

// The same without the JSON description (a machine with "suppress-vmdesc").
void BM_SaveDeviceStateWithoutDescription(benchmark::State &state)
{
    board_once();
    for (auto _ : state) {
        ZUVOFile *f = discarding_stream();
        save_devices(f, false);
        zuvo_fclose(f);
    }
}
BENCHMARK(BM_SaveDeviceStateWithoutDescription);

void BM_LoadDeviceState(benchmark::State &state)
{
    std::vector<uint8_t> bytes = saved_stream();
    MigrationIncomingState *mis = migration_incoming_get_current();
    for (auto _ : state) {
        ZIOChannelBuffer *b = zio_channel_buffer_new(bytes.size());
        memcpy(b->data, bytes.data(), bytes.size());
        b->usage = bytes.size();
        ZUVOFile *f = zuvo_file_new_input(ZIO_CHANNEL(b));
        object_unref(OBJECT(b));
        if (zuvo_loadvm_state(f, &error_abort) < 0) {
            abort();
        }
        zuvo_loadvm_state_cleanup(mis);
        zuvo_fclose(f);
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * bytes.size()));
}
BENCHMARK(BM_LoadDeviceState);

// The reference: the same number of bytes in one put.
void BM_OneBufferOfTheSameSize(benchmark::State &state)
{
    std::vector<uint8_t> bytes = saved_stream();
    for (auto _ : state) {
        ZUVOFile *f = discarding_stream();
        zuvo_put_buffer(f, bytes.data(), bytes.size());
        zuvo_fclose(f);
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * bytes.size()));
}
BENCHMARK(BM_OneBufferOfTheSameSize);

} // namespace
