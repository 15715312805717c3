// DX occlusion queries on lavapipe, from END to the result in the guest's
// MOB: the SVGA adapter with its host renderer's Direct3D 11 device, the
// DX layer's query commands and its sweeps (polled back to back, as a
// busy display refresh would), 1000 queries each around one draw of the
// Direct3D 11 scene's 100 small triangles; the reference, in the same run,
// is the same draw through plain Vulkan inside an occlusion query, timed
// from the submit to the count after the fence wait. Goal: the median
// END-to-MOB time at most twice the reference's.
//
// Then a timestamp pair inside a disjoint query around 20 frames of the
// scene: the pair converted with the disjoint query's frequency, over the
// wall-clock time from the first timestamp's END to both results in the
// MOB (goal: within 20 %).
//
// Then 200 predicate resolves of an occlusion predicate around the same
// draw: their time, any that reach the resolve's timeout (goal: none) and
// the longest stretch a resolve ran between its pauses, which is the
// longest it held the big lock.
//
// Everything runs on the renderer's own query entries; the benchmark only
// wraps the GetData entry to note when each call of a resolve starts and
// ends.
#include "d3d11-scene.h"

#include "util/osdep.h"
#include "vmvga-bench.h"
#include "hw/display/svga3d/dx/query.h"
#include "compat/win32/d3d11.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace
{
using namespace d3d11_scene;
using Clock = std::chrono::steady_clock;

ID3D11Device *device_of(VMSVGA3DDxvk *r)
{
    return static_cast<ID3D11Device *>(r->d3d11_device);
}
ID3D11DeviceContext *context_of(VMSVGA3DDxvk *r)
{
    return static_cast<ID3D11DeviceContext *>(r->d3d11_context);
}

// The renderer's GetData entry, and the calls a resolve made of it: when
// each started and ended.
decltype(VMSVGA3DRendererOps::d3d11_query_get_data) real_get_data;
std::vector<std::pair<Clock::time_point, Clock::time_point>> getdata_calls;
bool record_calls;

bool timed_get_data(VMSVGA3DDxvk *r, uint32_t cid, uint32_t qid, void *data, uint32_t size,
                    uint32_t flags, bool *ready)
{
    Clock::time_point t0 = Clock::now();
    bool ok = real_get_data(r, cid, qid, data, size, flags, ready);
    if (record_calls) {
        getdata_calls.emplace_back(t0, Clock::now());
    }
    return ok;
}

constexpr uint16_t kSvgaBase = 0xc000;
constexpr int kDevfn = PCI_DEVFN(3, 0);
constexpr uint32_t kMin = 4096;
constexpr hwaddr kRam = 0x1000000;
constexpr uint64_t kPpn = kRam / 4096;
// Pages: MOB table, DX context table, query table MOB, result MOB.
constexpr uint32_t kQueryTableMob = 1, kResultMob = 2, kCid = 1;
constexpr uint32_t kQueries = 1000, kResolves = 200;

double seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// ---- The adapter ----

vmsvga_state_s *chip;
uint8_t *ram;
LayerScene *scene;

bool run(const std::vector<uint32_t> &words)
{
    return vmvga_bench_fifo_run(chip, kMin, words);
}

bool command(uint32_t id, std::vector<uint32_t> words)
{
    return vmsvga3d_d3d10_command(chip, kCid, id, words.data(), (uint32_t)words.size() * 4);
}

uint32_t state_word(uint32_t offset)
{
    uint32_t v;
    memcpy(&v, ram + 3 * 4096 + offset, 4);
    return v;
}

bool setup()
{
    if (chip) {
        return true;
    }
    static VMSVGA3DRendererOps ops = *vmsvga3d_get_renderer();
    real_get_data = ops.d3d11_query_get_data;
    ops.d3d11_query_get_data = timed_get_data;
    vmsvga3d_set_renderer(&ops);
    vmsvga3d_set_dx_layer(&vmsvga3d_dx_layer);
    setenv("OMBRIX_3D_HEADLESS", "1", 1);
    chip = vmvga_bench_svga_on(kSvgaBase, kDevfn);
    vmvga_bench_out(0xcf8, 0x80000000u | (kDevfn << 8) | 0x04);
    vmvga_bench_out(0xcfc, PCI_COMMAND_IO | PCI_COMMAND_MASTER);
    MemoryRegion *mr = bench_add_ram(kRam, 4 * 4096);
    ram = static_cast<uint8_t *>(memory_region_get_ram_ptr(mr));
    memset(ram, 0, 4 * 4096);
    if (!chip->svga3d_capable || !vmsvga3d_dxvk_d3d11_ready(chip->dxvk) ||
        !run({SVGA_3D_CMD_SET_OTABLE_BASE64, 24, SVGA_OTABLE_MOB, (uint32_t)kPpn, 0, 4096, 0,
              SVGA3D_MOBFMT_RANGE}) ||
        !run({SVGA_3D_CMD_SET_OTABLE_BASE64, 24, SVGA_OTABLE_DXCONTEXT, (uint32_t)kPpn + 1, 0, 4096,
              0, SVGA3D_MOBFMT_RANGE}) ||
        !run({SVGA_3D_CMD_DEFINE_GB_MOB64, 20, kQueryTableMob, SVGA3D_MOBFMT_RANGE,
              (uint32_t)kPpn + 2, 0, 4096}) ||
        !run({SVGA_3D_CMD_DEFINE_GB_MOB64, 20, kResultMob, SVGA3D_MOBFMT_RANGE, (uint32_t)kPpn + 3,
              0, 4096}) ||
        !run({SVGA_3D_CMD_DX_DEFINE_CONTEXT, 4, kCid}) ||
        !run({SVGA_3D_CMD_DX_SET_COTABLE, 16, kCid, kQueryTableMob, SVGA_COTABLE_DXQUERY, 0})) {
        return false;
    }
    scene = new LayerScene(1);
    return scene->open(device_of(chip->dxvk), context_of(chip->dxvk)) &&
           command(SVGA_3D_CMD_DX_DEFINE_QUERY, {0, SVGA3D_QUERYTYPE_OCCLUSION64, 0}) &&
           command(SVGA_3D_CMD_DX_BIND_QUERY, {0, kResultMob}) &&
           command(SVGA_3D_CMD_DX_SET_QUERY_OFFSET, {0, 0}) &&
           command(SVGA_3D_CMD_DX_DEFINE_QUERY, {1, SVGA3D_QUERYTYPE_OCCLUSIONPREDICATE, 1}) &&
           command(SVGA_3D_CMD_DX_BIND_QUERY, {1, kResultMob}) &&
           command(SVGA_3D_CMD_DX_SET_QUERY_OFFSET, {1, 64}) &&
           command(SVGA_3D_CMD_DX_DEFINE_QUERY, {2, SVGA3D_QUERYTYPE_TIMESTAMPDISJOINT, 0}) &&
           command(SVGA_3D_CMD_DX_DEFINE_QUERY, {3, SVGA3D_QUERYTYPE_TIMESTAMP, 0}) &&
           command(SVGA_3D_CMD_DX_DEFINE_QUERY, {4, SVGA3D_QUERYTYPE_TIMESTAMP, 0}) &&
           command(SVGA_3D_CMD_DX_BIND_ALL_QUERY, {kCid, kResultMob}) &&
           command(SVGA_3D_CMD_DX_SET_QUERY_OFFSET, {2, 128}) &&
           command(SVGA_3D_CMD_DX_SET_QUERY_OFFSET, {3, 192}) &&
           command(SVGA_3D_CMD_DX_SET_QUERY_OFFSET, {4, 256});
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void BM_DxOcclusionEndToMob(benchmark::State &state)
{
    if (!setup()) {
        state.SkipWithError("no adapter with a Direct3D 11 renderer and the DX layer");
        return;
    }
    PlainScene plain(1);
    if (!plain.open()) {
        state.SkipWithError("no plain Vulkan device");
        return;
    }
    std::vector<double> layer, reference;
    uint64_t layer_samples = 0, plain_samples = 0;
    for (auto _ : state) {
        layer.clear();
        reference.clear();
        for (uint32_t i = 0; i < kQueries; i++) {
            if (!command(SVGA_3D_CMD_DX_BEGIN_QUERY, {0})) {
                state.SkipWithError("BEGIN refused");
                return;
            }
            scene->frame(false);
            Clock::time_point t0 = Clock::now();
            if (!command(SVGA_3D_CMD_DX_END_QUERY, {0})) {
                state.SkipWithError("END refused");
                return;
            }
            while (state_word(0) == SVGA3D_QUERYSTATE_PENDING) {
                vmsvga3d_d3d10_process_pending_queries(chip, "DISPLAY");
            }
            layer.push_back(seconds(Clock::now() - t0));
            if (state_word(0) != SVGA3D_QUERYSTATE_SUCCEEDED) {
                state.SkipWithError("the query failed");
                return;
            }
            memcpy(&layer_samples, ram + 3 * 4096 + 4, 8);
            double s = 0;
            plain.frame(nullptr, &plain_samples, &s);
            reference.push_back(s);
        }
    }
    state.counters["layer_median_us"] = median(layer) * 1e6;
    state.counters["layer_max_us"] = *std::max_element(layer.begin(), layer.end()) * 1e6;
    state.counters["vulkan_median_us"] = median(reference) * 1e6;
    state.counters["ratio"] = median(layer) / median(reference);
    state.counters["layer_samples"] = double(layer_samples);
    state.counters["vulkan_samples"] = double(plain_samples);
}
BENCHMARK(BM_DxOcclusionEndToMob)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_DxTimestampsAgainstWallClock(benchmark::State &state)
{
    if (!setup()) {
        state.SkipWithError("no adapter with a Direct3D 11 renderer and the DX layer");
        return;
    }
    double ratio = 0, wall = 0;
    for (auto _ : state) {
        command(SVGA_3D_CMD_DX_BEGIN_QUERY, {2});
        Clock::time_point t0 = Clock::now();
        command(SVGA_3D_CMD_DX_END_QUERY, {3});
        for (int i = 0; i < 20; i++) {
            scene->frame(false);
        }
        command(SVGA_3D_CMD_DX_END_QUERY, {4});
        command(SVGA_3D_CMD_DX_END_QUERY, {2});
        for (uint32_t offset : {128u, 192u, 256u}) {
            while (state_word(offset) == SVGA3D_QUERYSTATE_PENDING) {
                vmsvga3d_d3d10_process_pending_queries(chip, "DISPLAY");
            }
        }
        wall = seconds(Clock::now() - t0);
        uint64_t first = 0, second = 0, frequency = 0;
        memcpy(&frequency, ram + 3 * 4096 + 132, 8);
        memcpy(&first, ram + 3 * 4096 + 196, 8);
        memcpy(&second, ram + 3 * 4096 + 260, 8);
        if (!frequency || second < first) {
            state.SkipWithError("timestamps out of order or no frequency");
            return;
        }
        ratio = double(second - first) / double(frequency) / wall;
    }
    state.counters["wall_ms"] = wall * 1e3;
    state.counters["timestamps_over_wall"] = ratio;
}
BENCHMARK(BM_DxTimestampsAgainstWallClock)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

void BM_DxPredicateResolve(benchmark::State &state)
{
    if (!setup()) {
        state.SkipWithError("no adapter with a Direct3D 11 renderer and the DX layer");
        return;
    }
    VMSVGA3DDXContext *context = vmsvga3d_dx_context_get(chip, kCid);
    // The context's predicate as SET_PREDICATION records it, without
    // predicating the scene's own draws on the device.
    context->shadow.predication.queryID = 1;
    context->shadow.predication.value = 0;
    std::vector<double> times;
    double longest_held = 0;
    uint32_t failures = 0, skipped = 0;
    for (auto _ : state) {
        for (uint32_t i = 0; i < kResolves; i++) {
            command(SVGA_3D_CMD_DX_BEGIN_QUERY, {1});
            scene->frame(false);
            command(SVGA_3D_CMD_DX_END_QUERY, {1});
            getdata_calls.clear();
            record_calls = true;
            bool executed = false;
            Clock::time_point t0 = Clock::now();
            bool ok = vmsvga3d_d3d10_predicate_write_executed_live(chip, kCid, context, &executed);
            Clock::time_point t1 = Clock::now();
            record_calls = false;
            times.push_back(seconds(t1 - t0));
            failures += !ok;
            skipped += ok && !executed;
            // Held: from the start to the end of the first GetData, through
            // each later GetData, and from the last one to the return.
            for (size_t c = 0; c < getdata_calls.size(); c++) {
                Clock::time_point from = c ? getdata_calls[c].first : t0;
                Clock::time_point to = c + 1 == getdata_calls.size()
                                           ? t1
                                           : getdata_calls[c].second;
                longest_held = std::max(longest_held, seconds(to - from));
            }
        }
    }
    context->shadow.predication.queryID = SVGA3D_INVALID_ID;
    state.counters["resolve_median_us"] = median(times) * 1e6;
    state.counters["resolve_max_us"] = *std::max_element(times.begin(), times.end()) * 1e6;
    state.counters["longest_held_us"] = longest_held * 1e6;
    state.counters["failed_resolves"] = failures;
    // The scene draws: a predicate value of 0 runs the write.
    state.counters["not_executed"] = skipped;
}
BENCHMARK(BM_DxPredicateResolve)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
} // namespace
