// A DMA READ of one 18-sector track of a 1.44 MB image through the floppy
// controller's ports and the DMA controller into guest RAM, against the
// host's pread of those 9216 bytes from the same file in the same run.
#include "util/osdep.h"
#include "bench-tmpdir.h"
#include "device-setup.h"
#include "block/block-backend.h"
#include "block/block-backend-global-state.h"
#include "block/block-drivers.h"
#include "hw/block/fdc-internal.h"
#include "hw/core/zdev-properties.h"
#include "hw/core/zdev-properties-system.h"
#include "hw/dma/i8257.h"
#include "hw/isa/isa.h"
#include "system/ioport.h"
#include "util/main-loop.h"
#include "zobject/zdict.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <string>
#include <vector>

namespace
{

constexpr hwaddr kRam = 0x100000;
constexpr uint64_t kImage = 1474560;
constexpr uint32_t kTrack = 9216;

const std::string &image_path()
{
    static std::string path = [] {
        std::string p = bench_tmpdir() + "/floppy.img";
        std::vector<uint8_t> data(kImage);
        for (size_t i = 0; i < data.size(); i++) {
            data[i] = (uint8_t)(i * 31 + 7);
        }
        int fd = open(p.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
        if (fd < 0 || write(fd, data.data(), data.size()) != (ssize_t)data.size()) {
            abort();
        }
        close(fd);
        return p;
    }();
    return path;
}

void fdc_setup()
{
    static bool done;
    if (done) {
        return;
    }
    done = true;
    zuvo_init_main_loop(&error_abort);
    bench_device_machine_init();
    bdrv_init();
    bench_add_ram(kRam, 1 << 20);
    ISABus *isa = isa_bus_new(nullptr, get_system_memory(), get_system_io(), &error_abort);
    isa_bus_register_input_irqs(isa, zuvo_allocate_irqs([](void *, int, int) {}, nullptr, 16));
    i8257_dma_init(object_get_root(), isa, false);
    ISADevice *fdc = isa_new(TYPE_ISA_FDC);
    isa_realize_and_unref(fdc, isa, &error_abort);
    ZDict *opts = zdict_new();
    zdict_put_str(opts, "driver", "raw");
    BlockBackend *blk = blk_new_open(image_path().c_str(), nullptr, opts, BDRV_OPEN_READ_WRITE,
                                     &error_abort);
    monitor_add_blk(blk, "bench-fd0", &error_abort);
    DeviceState *drive = zdev_new(TYPE_FLOPPY_DRIVE);
    zdev_prop_set_drive(drive, "drive", blk);
    zdev_realize_and_unref(drive, &ISA_FDC(fdc)->state.bus.bus, &error_abort);
    device_cold_reset(DEVICE(fdc));
    // Out of reset with the four owed answers taken.
    cpu_outb(0x3f2, 0x00);
    cpu_outb(0x3f2, 0x1c);
    for (int i = 0; i < 4; i++) {
        cpu_outb(0x3f5, 0x08);
        cpu_inb(0x3f5);
        cpu_inb(0x3f5);
    }
}

void BM_HostPreadTrack(benchmark::State &state)
{
    int fd = open(image_path().c_str(), O_RDONLY);
    std::vector<uint8_t> buf(kTrack);
    for (auto _ : state) {
        if (pread(fd, buf.data(), kTrack, 36 * 512) != kTrack) {
            abort();
        }
        benchmark::DoNotOptimize(buf.data());
    }
    close(fd);
    state.SetBytesProcessed((int64_t)state.iterations() * kTrack);
}
BENCHMARK(BM_HostPreadTrack);

void BM_FloppyDmaReadTrack(benchmark::State &state)
{
    fdc_setup();
    AioContext *ctx = zuvo_get_aio_context();
    for (auto _ : state) {
        // Channel 2, device to memory, one track.
        cpu_outb(0x0a, 0x06);
        cpu_outb(0x0b, 0x46);
        cpu_outb(0x0c, 0);
        cpu_outb(0x04, kRam & 0xff);
        cpu_outb(0x04, (kRam >> 8) & 0xff);
        cpu_outb(0x81, (kRam >> 16) & 0xff);
        cpu_outb(0x0c, 0);
        cpu_outb(0x05, (kTrack - 1) & 0xff);
        cpu_outb(0x05, ((kTrack - 1) >> 8) & 0xff);
        cpu_outb(0x0a, 0x02);
        for (uint8_t b : {0x46, 0x00, 0x01, 0x00, 0x01, 0x02, 0x12, 0x1b, 0xff}) {
            cpu_outb(0x3f5, b);
        }
        while (!(cpu_inb(0x3f4) & 0x80)) {
            aio_poll(ctx, false);
        }
        for (int i = 0; i < 7; i++) {
            cpu_inb(0x3f5);
        }
    }
    state.SetBytesProcessed((int64_t)state.iterations() * kTrack);
}
BENCHMARK(BM_FloppyDmaReadTrack);

} // namespace
