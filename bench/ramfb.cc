// A refresh of a 1024x768x32 RAM framebuffer console against a memcpy of
// the frame measured in the same run (goal: at most 0.05 times): the
// console shows guest RAM in place, so a refresh copies nothing; the front
// end's listener here does nothing, as the copy is its own business.
#include "util/osdep.h"
#include "device-setup.h"
#include "hw/core/sysbus.h"
#include "hw/core/zdev.h"
#include "hw/display/ramfb.h"
#include "hw/nvram/fw_cfg.h"
#include "system/ioport.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace
{

constexpr int W = 1024, H = 768;
// 1024 * 768 * 4 = 3145728 bytes, or 3 MiB.
constexpr size_t kFrameBytes = size_t(W) * H * 4;
// Guest addresses inside the 64 MiB of RAM that setup() adds, chosen not to overlap: the frame
// runs from 0x100000 up to 0x400000.
constexpr hwaddr kFrame = 0x100000, kRecord = 0x2000, kDesc = 0x1000;

ZuvoConsole *con;
DisplayChangeListener dcl;
DisplayChangeListenerOps ops;

void setup()
{
    static bool done = false;
    if (done) {
        return;
    }
    done = true;
    bench_machine_memory_init();
    bench_add_ram(0, 64 << 20);
    FWCfgState *fw = fw_cfg_init_io_dma(0x510, &address_space_memory);
    DeviceState *d = zdev_new(TYPE_RAMFB_DEVICE);
    sysbus_realize_and_unref(SYS_BUS_DEVICE(d), &error_abort);
    con = zuvo_console_lookup_by_device(d, 0);
    // The selector is looked up by file name in the directory, whose fields are big-endian.
    uint16_t key = 0;
    for (uint32_t i = 0; i < GUINT32_FROM_BE(fw->files->count); i++) {
        if (!strcmp(fw->files->f[i].name, "etc/ramfb")) {
            key = GUINT16_FROM_BE(fw->files->f[i].select);
        }
    }
    RAMFBCfg cfg = {GUINT64_TO_BE(kFrame), GUINT32_TO_BE(0x34325258), 0, GUINT32_TO_BE(W),
                    GUINT32_TO_BE(H), 0};
    address_space_write(&address_space_memory, kRecord, MEMTXATTRS_UNSPECIFIED, &cfg,
                        sizeof(cfg));
    // The control word carries the selector in its upper 16 bits and the command flags below: key
    // 0x21 gives 0x210000 plus the flags.
    FWCfgDmaAccess a = {
        GUINT32_TO_BE(uint32_t(key) << 16 | FW_CFG_DMA_CTL_SELECT | FW_CFG_DMA_CTL_WRITE),
        GUINT32_TO_BE(uint32_t(sizeof(cfg))), GUINT64_TO_BE(kRecord)};
    address_space_write(&address_space_memory, kDesc, MEMTXATTRS_UNSPECIFIED, &a, sizeof(a));
    // The descriptor's address goes in as two big-endian halves, high then low. Writing the low
    // half starts the transfer, so the record and the descriptor must already be in RAM.
    cpu_outl(0x514, 0);
    cpu_outl(0x518, GUINT32_TO_BE(uint32_t(kDesc)));
    ops.dpy_name = "bench";
    ops.dpy_gfx_update = [](DisplayChangeListener *, int, int, int, int) {};
    zuvo_console_register_listener(con, &dcl, &ops);
    zuvo_console_hw_update(con);
    // Checks that the refresh took up the record, as otherwise the benchmark would time some other
    // surface.
    if (surface_width(zuvo_console_surface(con)) != W) {
        fprintf(stderr, "the record was not accepted\n");
        abort();
    }
}

void BM_RamfbRefresh(benchmark::State &state)
{
    setup();
    for (auto _ : state) {
        zuvo_console_hw_update(con);
    }
}
BENCHMARK(BM_RamfbRefresh);

void BM_FrameMemcpy(benchmark::State &state)
{
    // Filling both buffers touches their pages before timing starts.
    std::vector<uint8_t> src(kFrameBytes, 0x5a), dst(kFrameBytes);
    for (auto _ : state) {
        memcpy(dst.data(), src.data(), kFrameBytes);
        // These two keep the compiler from dropping a copy whose result is never read.
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kFrameBytes);
}
BENCHMARK(BM_FrameMemcpy);

} // namespace
