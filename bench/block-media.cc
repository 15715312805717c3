// Removable media: a change-medium and eject cycle of an ISO in a CD-like
// drive (tray, no lock) against opening the image file, one 2 KiB pread at
// 32 KiB and closing it (aim: at most 20 times as long: two nodes and a
// backend attach); "info block" of the launcher's drives through
// human-monitor-command against query-status (aim: at most 2 times).
#include "util/osdep.h"
#include "bench-tmpdir.h"
#include "block-bench.h"
#include "file-bench.h"
#include "zmp-dispatch-bench.h"
#include "block/block-backend-global-state.h"
#include "block/block-backend-io.h"
#include "block/zmp-medium.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace
{

std::string image(const char *name, off_t size)
{
    std::string path = bench_tmpdir() + "/" + name;
    int fd = open(path.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0644);
    if (fd < 0 || ftruncate(fd, size) != 0) {
        abort();
    }
    close(fd);
    return path;
}

// A CD-like device: a tray that unloading opens and loading closes.
bool tray_open;
const BlockDevOps cd_ops = {
    .change_media_cb = [](void *, bool load, Error **) { tray_open = !load; },
    .is_tray_open = [](void *) { return tray_open; },
};
// A floppy-like one: media callbacks only.
const BlockDevOps floppy_ops = {.change_media_cb = [](void *, bool, Error **) {}};

// The launcher's drives "cdrom" (read-only) and "floppy", each with a medium.
void drives()
{
    static bool done;
    if (done) {
        return;
    }
    done = true;
    block_bench_setup();
    bench_register_raw_over_file();
    BlockBackend *cd = blk_new(zuvo_get_aio_context(), 0, BLK_PERM_ALL);
    blk_get_root_state(cd)->open_flags = 0;
    monitor_add_blk(cd, "cdrom", &error_abort);
    blk_set_dev_ops(cd, &cd_ops, nullptr);
    BlockBackend *fd = blk_new(zuvo_get_aio_context(), 0, BLK_PERM_ALL);
    blk_get_root_state(fd)->open_flags = BDRV_OPEN_READ_WRITE;
    monitor_add_blk(fd, "floppy", &error_abort);
    blk_set_dev_ops(fd, &floppy_ops, nullptr);
    zmp_blockdev_change_medium("cdrom", nullptr, image("launch.iso", 16 << 20).c_str(), "raw",
                               false, false, false, BLOCKDEV_CHANGE_READ_ONLY_MODE_RETAIN,
                               &error_abort);
    zmp_blockdev_change_medium("floppy", nullptr, image("launch.img", 1474560).c_str(), "raw",
                               false, false, false, BLOCKDEV_CHANGE_READ_ONLY_MODE_RETAIN,
                               &error_abort);
}

void BM_ChangeMediumAndEject(benchmark::State &state)
{
    drives();
    std::string iso = image("cycle.iso", 64 << 20);
    for (auto _ : state) {
        zmp_blockdev_change_medium("cdrom", nullptr, iso.c_str(), "raw", false, false, false,
                                   BLOCKDEV_CHANGE_READ_ONLY_MODE_RETAIN, &error_abort);
        zmp_eject("cdrom", nullptr, false, false, &error_abort);
    }
}
BENCHMARK(BM_ChangeMediumAndEject);

void BM_OpenPreadClose(benchmark::State &state)
{
    std::string iso = image("plain.iso", 64 << 20);
    char buf[2048];
    for (auto _ : state) {
        int fd = open(iso.c_str(), O_RDONLY | O_CLOEXEC);
        benchmark::DoNotOptimize(pread(fd, buf, sizeof(buf), 32 << 10));
        close(fd);
    }
}
BENCHMARK(BM_OpenPreadClose);

void BM_InfoBlockThroughHmc(benchmark::State &state)
{
    drives();
    ZObject *req = zobject_from_json(
        R"({"execute": "human-monitor-command", "arguments": {"command-line": "info block"}})",
        &error_abort);
    for (auto _ : state) {
        bench_zmp_dispatch(req, state);
    }
    zobject_unref(req);
}
BENCHMARK(BM_InfoBlockThroughHmc);

void BM_QueryStatus(benchmark::State &state)
{
    drives();
    ZObject *req = zobject_from_json(R"({"execute": "query-status"})", &error_abort);
    for (auto _ : state) {
        bench_zmp_dispatch(req, state);
    }
    zobject_unref(req);
}
BENCHMARK(BM_QueryStatus);

} // namespace
