// Bytes per second moved from guest RAM through the ES1370's DAC2 channel
// and through the Sound Blaster 16's 16-bit ISA DMA, each by the mixing
// engine into the null driver, against memcpy of the same bytes.
#include <benchmark/benchmark.h>

#include "util/osdep.h"
#include "accel/dummy-cpus.h"
#include "audio/audio_int.h"
#include "device-setup.h"
#include "hw/core/irq.h"
#include "hw/core/zdev-properties.h"
#include "hw/core/zdev.h"
#include "hw/dma/i8257.h"
#include "hw/isa/isa.h"
#include "hw/pci/pci.h"
#include "system/accel-ops.h"
#include "system/cpus.h"
#include "test-pci.h"
#include "util/main-loop.h"
#include "zapi/visitor.h"
#include "zapi/zapi-visit-audio.h"
#include "zapi/zobject-input-visitor.h"

#include <vector>

namespace
{

constexpr uint16_t kEsIo = 0xd000, kSb = 0x220;
constexpr hwaddr kRam = 0x100000, kRamSize = 1 << 20;
constexpr uint32_t kEsBuffer = 1 << 18; // 64 Ki longwords
constexpr uint32_t kSbBuffer = 1 << 17; // one 16-bit DMA page
constexpr int kFramesPerRound = 1024;

void out(uint16_t port, uint32_t v, unsigned len)
{
    address_space_write(&address_space_io, port, MEMTXATTRS_UNSPECIFIED, &v, len);
}

void cfg_write(int devfn, int reg, uint32_t v, unsigned len)
{
    out(0xcf8, 0x80000000u | (devfn << 8) | (reg & 0xfc), 4);
    out(0xcfc + (reg & 3), v, len);
}

void no_line(void *, int, int) {}

// One back end per card, so that each is measured alone.
AudioBackend *null_backend(const char *id)
{
    g_autofree char *text = g_strdup_printf("none,id=%s", id);
    Visitor *v = zobject_input_visitor_new_str(text, "driver", &error_abort);
    Audiodev *dev = nullptr;
    visit_type_Audiodev(v, nullptr, &dev, &error_abort);
    visit_free(v);
    if (!audio_validate_opts(dev, &error_abort)) {
        abort();
    }
    return audio_init(dev, &error_abort);
}

struct Setup {
    AudioBackend *es = nullptr;
    AudioBackend *sb = nullptr;
};

Setup &setup()
{
    static Setup s;
    if (s.es) {
        return s;
    }
    bench_machine_memory_init();
    bench_add_ram(kRam, kRamSize);
    // The clocks, and the main loop for the DMA controllers' bottom half.
    zuvo_init_main_loop(&error_abort);
    ObjectClass *oc = object_class_by_name("ztest-accel-ops");
    cpus_register_accel(OBJECT_CLASS_CHECK(AccelOpsClass, oc, TYPE_ACCEL_OPS));
    std::vector<uint8_t> pcm(kEsBuffer);
    for (size_t i = 0; i < pcm.size(); i++) {
        pcm[i] = uint8_t(i * 13);
    }
    address_space_write(&address_space_memory, kRam, MEMTXATTRS_UNSPECIFIED, pcm.data(),
                        pcm.size());

    // The ES1370: DAC2 at 44100 Hz, 16-bit stereo, over the whole buffer.
    s.es = null_backend("es");
    PCIHostState *host = test_pci_host_new(0);
    DeviceState *es = zdev_new("ES1370");
    zdev_prop_set_string(es, "audiodev", "es");
    object_property_set_int(OBJECT(es), "addr", PCI_DEVFN(6, 0), &error_abort);
    zdev_realize_and_unref(es, BUS(host->bus), &error_abort);
    cfg_write(PCI_DEVFN(6, 0), 0x10, kEsIo | 1, 4);
    cfg_write(PCI_DEVFN(6, 0), 0x04, 0x5, 2);
    out(kEsIo + 0x0C, 0xC, 4);
    out(kEsIo + 0x38, uint32_t(kRam), 4);
    out(kEsIo + 0x3C, kEsBuffer / 4 - 1, 4);
    out(kEsIo + 0x28, 0xFFFF, 4);
    out(kEsIo + 0x00, 30 << 16 | 1, 4);
    out(kEsIo + 0x20, 0xC, 4);
    out(kEsIo + 0x00, 30 << 16 | 0x20 | 1, 4);

    // The SB16: 16-bit stereo auto-initialise DMA on channel 5 at 44100 Hz.
    s.sb = null_backend("sb");
    ISABus *bus = isa_bus_new(nullptr, get_system_memory(), get_system_io(), &error_abort);
    isa_bus_register_input_irqs(bus, zuvo_allocate_irqs(no_line, nullptr, ISA_NUM_IRQS));
    i8257_dma_init(object_get_root(), bus, false);
    ISADevice *sb = isa_new("sb16");
    object_property_set_str(OBJECT(sb), "audiodev", "sb", &error_abort);
    isa_realize_and_unref(sb, bus, &error_abort);
    uint32_t words = kSbBuffer / 2 - 1;
    out(0xD8, 0, 1);
    out(0xC4, 0, 1);
    out(0xC4, 0, 1);
    out(0xC6, words & 0xFF, 1);
    out(0xC6, words >> 8, 1);
    out(0x8B, kRam >> 16, 1);
    out(0xD6, 0x59, 1);
    out(0xD4, 1, 1);
    for (uint8_t b : {0x41, 0xAC, 0x44, 0xB4, 0x30, 0xFF, 0x3F}) {
        out(kSb + 0xC, b, 1);
    }
    return s;
}

// Runs the mixing engine of BE for a round of frames; RUN_DMA lets the
// ISA DMA controller move what the card's voice asked for.
void run_rounds(benchmark::State &state, AudioBackend *be, bool run_dma)
{
    AudioMixengBackend *mix = AUDIO_MIXENG_BACKEND(be);
    HWVoiceOut *hw = ZLIST_FIRST(&mix->hw_head_out);
    RateCtl *rate = reinterpret_cast<RateCtl *>(hw + 1); // the null driver's pacing
    IsaDma *dma = run_dma ? isa_bus_get_dma(isabus, 5) : nullptr;
    int64_t start = rate->bytes_sent;
    for (auto _ : state) {
        ztest_clock_counter += int64_t(kFramesPerRound) * NANOSECONDS_PER_SECOND / 44100;
        audio_run(mix, "bench");
        if (dma) {
            ISADMA_GET_CLASS(dma)->hold_DREQ(dma, 5);
        }
    }
    state.SetBytesProcessed(rate->bytes_sent - start);
}

void BM_Es1370IntoNull(benchmark::State &state)
{
    run_rounds(state, setup().es, false);
}
BENCHMARK(BM_Es1370IntoNull);

void BM_Sb16IntoNull(benchmark::State &state)
{
    run_rounds(state, setup().sb, true);
}
BENCHMARK(BM_Sb16IntoNull);

void BM_Memcpy(benchmark::State &state)
{
    std::vector<uint8_t> src(kFramesPerRound * 4, 1), dst(kFramesPerRound * 4);
    for (auto _ : state) {
        memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(src.size()));
}
BENCHMARK(BM_Memcpy);

} // namespace
