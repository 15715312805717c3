// Bytes per second moved from descriptor lists in guest RAM through the AC97
// card and the mixing engine into the null driver, against memcpy of the
// same bytes.
#include <benchmark/benchmark.h>

#include "util/osdep.h"
#include "accel/dummy-cpus.h"
#include "audio/audio_int.h"
#include "device-setup.h"
#include "hw/core/zdev-properties.h"
#include "hw/core/zdev.h"
#include "hw/pci/pci.h"
#include "system/accel-ops.h"
#include "system/cpus.h"
#include "test-pci.h"
#include "zapi/visitor.h"
#include "zapi/zapi-visit-audio.h"
#include "zapi/zobject-input-visitor.h"

#include <vector>

namespace
{

constexpr uint16_t kNam = 0xc000, kNabm = 0xc400;
constexpr hwaddr kRam = 0x100000, kBdl = kRam, kBuffers = kRam + 0x1000;
constexpr int kBufferBytes = 16384;
constexpr int kFramesPerRound = 1024;

void out(uint16_t port, uint32_t v, unsigned len)
{
    address_space_write(&address_space_io, port, MEMTXATTRS_UNSPECIFIED, &v, len);
}

uint32_t in(uint16_t port, unsigned len)
{
    uint32_t v = 0;
    address_space_read(&address_space_io, port, MEMTXATTRS_UNSPECIFIED, &v, len);
    return v;
}

void cfg_write(int devfn, int reg, uint32_t v, unsigned len)
{
    out(0xcf8, 0x80000000u | (devfn << 8) | (reg & 0xfc), 4);
    out(0xcfc + (reg & 3), v, len);
}

struct Setup {
    AudioBackend *be = nullptr;
};

Setup &setup()
{
    static Setup s;
    if (s.be) {
        return s;
    }
    bench_machine_memory_init();
    bench_add_ram(kRam, 1 << 20);
    zuvo_init_clocks(nullptr);
    ObjectClass *oc = object_class_by_name("ztest-accel-ops");
    cpus_register_accel(OBJECT_CLASS_CHECK(AccelOpsClass, oc, TYPE_ACCEL_OPS));
    PCIHostState *host = test_pci_host_new(0);
    Visitor *v = zobject_input_visitor_new_str("none,id=snd0", "driver", &error_abort);
    Audiodev *dev = nullptr;
    visit_type_Audiodev(v, nullptr, &dev, &error_abort);
    visit_free(v);
    if (!audio_validate_opts(dev, &error_abort)) {
        abort();
    }
    s.be = audio_init(dev, &error_abort);
    DeviceState *card = zdev_new("AC97");
    zdev_prop_set_string(card, "audiodev", "snd0");
    object_property_set_int(OBJECT(card), "addr", PCI_DEVFN(5, 0), &error_abort);
    zdev_realize_and_unref(card, BUS(host->bus), &error_abort);
    cfg_write(PCI_DEVFN(5, 0), 0x10, kNam | 1, 4);
    cfg_write(PCI_DEVFN(5, 0), 0x14, kNabm | 1, 4);
    cfg_write(PCI_DEVFN(5, 0), 0x04, 0x5, 2);
    out(kNam + 0x2C, 44100, 2); // equal rates: the copy path
    out(kNam + 0x02, 0, 2);
    out(kNam + 0x18, 0, 2);
    std::vector<uint8_t> pcm(kBufferBytes);
    for (size_t i = 0; i < pcm.size(); i++) {
        pcm[i] = uint8_t(i * 13);
    }
    for (int i = 0; i < 32; i++) {
        hwaddr buf = kBuffers + hwaddr(i) * kBufferBytes;
        address_space_write(&address_space_memory, buf, MEMTXATTRS_UNSPECIFIED, pcm.data(),
                            pcm.size());
        uint32_t bd[2] = {uint32_t(buf), kBufferBytes / 2};
        address_space_write(&address_space_memory, kBdl + 8 * i, MEMTXATTRS_UNSPECIFIED, bd, 8);
    }
    out(kNabm + 0x10, uint32_t(kBdl), 4);
    out(kNabm + 0x15, 31, 1);
    out(kNabm + 0x1B, 0x01, 1);
    return s;
}

void BM_Ac97IntoNull(benchmark::State &state)
{
    Setup &s = setup();
    AudioMixengBackend *mix = AUDIO_MIXENG_BACKEND(s.be);
    HWVoiceOut *hw = ZLIST_FIRST(&mix->hw_head_out);
    RateCtl *rate = reinterpret_cast<RateCtl *>(hw + 1); // the null driver's pacing
    int64_t start = rate->bytes_sent;
    for (auto _ : state) {
        ztest_clock_counter += int64_t(kFramesPerRound) * NANOSECONDS_PER_SECOND / 44100;
        audio_run(mix, "bench");
        // Keep the list endless: the last valid index stays behind CIV.
        out(kNabm + 0x15, (in(kNabm + 0x14, 1) + 30) % 32, 1);
    }
    state.SetBytesProcessed(rate->bytes_sent - start);
}
BENCHMARK(BM_Ac97IntoNull);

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
