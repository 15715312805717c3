// The adapter's section saved and loaded with an unbacked 1024x768 screen
// and 100 objects of 64x64x32, against a memcpy of the same bytes, in the
// same run; the loads report how the process's resident size moved, and a
// stream declaring a 0xFFFFFFFF-byte object shows what its refusal costs in
// address space and resident memory.
#include "util/osdep.h"
#include "vmvga-bench.h"
#include "io/channel-buffer.h"
#include "io/channel-null.h"
#include "migration/vmstate.h"
#include "migration/zuvo-file.h"

#include <benchmark/benchmark.h>
#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace
{
constexpr uint16_t kSvgaBase = 0xc000;
constexpr int kDevfn = PCI_DEVFN(3, 0);

vmsvga_state_s *chip;

void setup()
{
    if (chip) {
        return;
    }
    chip = vmvga_bench_svga_on(kSvgaBase, kDevfn);
    // What the first machine reset does to the embedded VGA core.
    vga_common_reset(&chip->vga);
    if (!vmsvga_screen_define(chip, 0, 1, 1024, 768, 0, 0, false, VMSVGA_GMR_NONE, 0, 0, 0,
                              false)) {
        abort();
    }
    memset(chip->screen_base, 0x5a, chip->screen_base_size);
    for (uint32_t id = 0; id < 100; id++) {
        vmsvga_object_s *o = vmsvga_object_create(chip, id, VMSVGA_OBJECT_PIXMAP, 64, 64, 32);
        if (!o) {
            abort();
        }
        memset(o->data, int(id), o->size);
    }
}

void *device()
{
    return vmsvga_pci_of(chip);
}

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM", "VmPeak").
double status_bytes(const char *field)
{
    std::ifstream in("/proc/self/status");
    std::string line, key = std::string(field) + ":";
    while (std::getline(in, line)) {
        if (line.compare(0, key.size(), key) == 0) {
            return double(std::stoull(line.substr(key.size()))) * 1024;
        }
    }
    return -1;
}

bool load(const std::vector<uint8_t> &bytes, benchmark::State *state)
{
    // The stream's bytes are put in place outside the measured time.
    if (state) {
        state->PauseTiming();
    }
    ZIOChannelBuffer *b = zio_channel_buffer_new(bytes.size());
    memcpy(b->data, bytes.data(), bytes.size());
    b->usage = bytes.size();
    ZUVOFile *f = zuvo_file_new_input(ZIO_CHANNEL(b));
    object_unref(OBJECT(b));
    if (state) {
        state->ResumeTiming();
    }
    Error *err = nullptr;
    bool ok = vmstate_load_state(f, &vmstate_vmvga, device(), 1, &err) == 0;
    error_free(err);
    zuvo_fclose(f);
    return ok;
}

std::vector<uint8_t> saved()
{
    setup();
    ZIOChannelBuffer *b = zio_channel_buffer_new(0);
    ZUVOFile *f = zuvo_file_new_output(ZIO_CHANNEL(b));
    if (vmstate_save_state(f, &vmstate_vmvga, device(), nullptr, &error_abort) < 0) {
        abort();
    }
    zuvo_fflush(f);
    std::vector<uint8_t> bytes(b->data, b->data + b->usage);
    bytes.push_back(0); // the section footer
    zuvo_fclose(f);
    object_unref(OBJECT(b));
    return bytes;
}

void BM_SaveAdapter(benchmark::State &state)
{
    size_t size = saved().size();
    for (auto _ : state) {
        ZIOChannelNull *ioc = zio_channel_null_new();
        ZUVOFile *f = zuvo_file_new_output(ZIO_CHANNEL(ioc));
        object_unref(OBJECT(ioc));
        if (vmstate_save_state(f, &vmstate_vmvga, device(), nullptr, &error_abort) < 0) {
            abort();
        }
        zuvo_fclose(f);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * size));
}
BENCHMARK(BM_SaveAdapter);

void BM_LoadAdapter(benchmark::State &state)
{
    std::vector<uint8_t> bytes = saved();
    // One load first, so that the counter shows what repeated loads add.
    if (!load(bytes, nullptr)) {
        abort();
    }
    double rss = status_bytes("VmRSS");
    for (auto _ : state) {
        if (!load(bytes, &state)) {
            abort();
        }
    }
    state.counters["rss_growth_bytes"] = status_bytes("VmRSS") - rss;
    state.SetBytesProcessed(int64_t(state.iterations() * bytes.size()));
}
BENCHMARK(BM_LoadAdapter);

// The saved section cut right after object 0's size field, which now
// declares 0xFFFFFFFF bytes: the load stops at the check row before it.
void BM_LoadRefusesAHugeObject(benchmark::State &state)
{
    std::vector<uint8_t> good = saved();
    std::vector<uint8_t> bytes = good;
    // Object 0's record: present, type, 64, 64, 32, stride 256, 16384 bytes.
    const uint8_t header[] = {
        1, 0, 0,    0, VMSVGA_OBJECT_PIXMAP, 0, 0, 0, 64, 0, 0, 0, 64, 0, 0, 0, 32, 0, 0, 1, 0,
        0, 0, 0x40, 0};
    auto at = std::search(bytes.begin(), bytes.end(), header, header + sizeof(header));
    if (at == bytes.end()) {
        abort();
    }
    size_t size_at = size_t(at - bytes.begin()) + sizeof(header) - 4;
    bytes.resize(size_at + 4);
    std::fill(bytes.begin() + long(size_at), bytes.end(), 0xff);
    bytes.push_back(0);
    double peak = status_bytes("VmPeak"), hwm = status_bytes("VmHWM");
    for (auto _ : state) {
        if (load(bytes, &state)) {
            abort();
        }
    }
    state.counters["vm_peak_growth_bytes"] = status_bytes("VmPeak") - peak;
    state.counters["hwm_growth_bytes"] = status_bytes("VmHWM") - hwm;
    // The refusals left the adapter empty; the other benchmarks need it
    // as it was.
    if (!load(good, nullptr)) {
        abort();
    }
}
BENCHMARK(BM_LoadRefusesAHugeObject)->Iterations(20);

// The reference: a memcpy of the section's bytes.
void BM_MemcpyOfTheSameBytes(benchmark::State &state)
{
    std::vector<uint8_t> bytes = saved();
    std::vector<uint8_t> copy(bytes.size());
    for (auto _ : state) {
        memcpy(copy.data(), bytes.data(), bytes.size());
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations() * bytes.size()));
}
BENCHMARK(BM_MemcpyOfTheSameBytes);

} // namespace
