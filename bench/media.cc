// A mount and eject cycle of a 650 MB ISO image in the drive "cdrom"
// through the overlay's media glue, against the same two block-management
// calls made directly in the same run: the glue adds only its checks.
#include "util/osdep.h"
#include "bench-tmpdir.h"
#include "device-setup.h"
#include "block/block-backend-global-state.h"
#include "block/block-drivers.h"
#include "block/zmp-medium.h"
#include "ui/ombrix-media.h"
#include "util/main-loop.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <string>

namespace
{

const std::string &iso_path()
{
    static std::string path = [] {
        std::string p = bench_tmpdir() + "/disc.iso";
        int fd = open(p.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
        if (fd < 0 || ftruncate(fd, 650LL << 20) != 0) {
            abort();
        }
        close(fd);
        return p;
    }();
    return path;
}

// An empty read-only drive "cdrom", as "-drive media=cdrom" leaves one.
void setup()
{
    static bool done;
    if (done) {
        return;
    }
    done = true;
    zuvo_init_main_loop(&error_abort);
    bench_device_machine_init();
    bdrv_init();
    BlockBackend *blk = blk_new(zuvo_get_aio_context(), 0, BLK_PERM_ALL);
    blk_get_root_state(blk)->open_flags = 0;
    monitor_add_blk(blk, "cdrom", &error_abort);
}

void BM_DirectMountEject(benchmark::State &state)
{
    setup();
    const char *iso = iso_path().c_str();
    for (auto _ : state) {
        zmp_blockdev_change_medium("cdrom", nullptr, iso, "raw", false, false, false,
                                   BLOCKDEV_CHANGE_READ_ONLY_MODE_RETAIN, &error_abort);
        zmp_eject("cdrom", nullptr, false, false, &error_abort);
    }
}
BENCHMARK(BM_DirectMountEject);

void BM_GlueMountEject(benchmark::State &state)
{
    setup();
    const char *iso = iso_path().c_str();
    for (auto _ : state) {
        char *m = nullptr;
        if (!ombrix_cdrom_mount_image(iso, &m) || !ombrix_cdrom_eject(&m)) {
            state.SkipWithError(m ? m : "no message");
            g_free(m);
            break;
        }
    }
}
BENCHMARK(BM_GlueMountEject);

} // namespace
