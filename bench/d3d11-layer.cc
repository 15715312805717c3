// The Direct3D 11 layer against plain Vulkan on lavapipe: a frame of 2,000
// draws of 100 small triangles each at 1024 x 768, the blend state
// changing every 10 draws, drawn through the layer (pipelines from its
// cache once warm) and through plain Vulkan calls with pipelines built
// beforehand, in the same run.  The ratio of their frame rates is the
// layer's goal (at least 0.7 once the cache is warm).  Also: the layer's
// cold first frame (every pipeline created in it), and the cost of
// creating a shader next to the shader compiler's own compile time and
// the SPIR-V check's share of it.
#include <benchmark/benchmark.h>
#include <vkd3d/vkd3d_shader.h>

#include <chrono>
#include <memory>
#include <vector>

#include "d3d11-scene.h"
#include "frame-bench.h"

namespace
{

using namespace d3d11_scene;

void BM_LayerFrame(benchmark::State &state)
{
    LayerScene s;
    frame_bench::warm_frames(state, s, "no Direct3D 11 device");
}
BENCHMARK(BM_LayerFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainVulkanFrame(benchmark::State &state)
{
    PlainScene s;
    frame_bench::warm_frames(state, s, "no Vulkan device");
}
BENCHMARK(BM_PlainVulkanFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

// Both in turn, warm: the ratio of the layer's frame rate to plain
// Vulkan's (the goal is 0.7 or more).
void BM_LayerToPlainVulkanRatio(benchmark::State &state)
{
    LayerScene layer;
    PlainScene plain;
    frame_bench::frame_ratio(state, layer, plain);
}
BENCHMARK(BM_LayerToPlainVulkanRatio)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The first frame of a fresh device: both pipelines created in it.
void BM_LayerColdFirstFrame(benchmark::State &state)
{
    for (auto _ : state) {
        state.PauseTiming();
        auto s = std::make_unique<LayerScene>();
        if (!s->open()) {
            state.SkipWithError("no Direct3D 11 device");
            return;
        }
        state.ResumeTiming();
        s->frame();
        state.PauseTiming();
        s.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_LayerColdFirstFrame)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Creating a shader through the layer (checked, compiled, SPIR-V made),
// per shader, against the shader compiler's compile of the same container.
void BM_LayerShaderCreation(benchmark::State &state)
{
    ID3D11Device *device = nullptr;
    ID3D11DeviceContext *context = nullptr;
    D3D_FEATURE_LEVEL want = D3D_FEATURE_LEVEL_11_0, got;
    if (D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, &want, 1,
                          D3D11_SDK_VERSION, &device, &got, &context) != S_OK) {
        state.SkipWithError("no Direct3D 11 device");
        return;
    }
    const std::vector<uint8_t> &psc = dxbc_fixture("ps_texture").dxbc;
    for (auto _ : state) {
        ID3D11PixelShader *ps = nullptr;
        if (device->CreatePixelShader(psc.data(), psc.size(), nullptr, &ps) != S_OK) {
            state.SkipWithError("shader refused");
            break;
        }
        ps->Release();
    }
    context->Release();
    device->Release();
}
BENCHMARK(BM_LayerShaderCreation)->Unit(benchmark::kMicrosecond);

void BM_Vkd3dCompile(benchmark::State &state)
{
    const std::vector<uint8_t> &psc = dxbc_fixture("ps_texture").dxbc;
    vkd3d_shader_compile_info info = {};
    info.type = VKD3D_SHADER_STRUCTURE_TYPE_COMPILE_INFO;
    info.source.code = psc.data();
    info.source.size = psc.size();
    info.source_type = VKD3D_SHADER_SOURCE_DXBC_TPF;
    info.target_type = VKD3D_SHADER_TARGET_SPIRV_BINARY;
    info.log_level = VKD3D_SHADER_LOG_NONE;
    for (auto _ : state) {
        vkd3d_shader_code out = {};
        if (vkd3d_shader_compile(&info, &out, nullptr) < 0) {
            state.SkipWithError("compile failed");
            break;
        }
        vkd3d_shader_free_shader_code(&out);
    }
}
BENCHMARK(BM_Vkd3dCompile)->Unit(benchmark::kMicrosecond);

// The part of the layer's shader creation that checks the compiler's
// SPIR-V (every build checks it).
void BM_LayerSpirvCheck(benchmark::State &state)
{
    const std::vector<uint8_t> &psc = dxbc_fixture("ps_texture").dxbc;
    zuvo_d3d::CompiledShader s;
    if (!zuvo_d3d::compile_shader(psc.data(), psc.size(), zuvo_d3d::ShaderStage::pixel, nullptr, &s)
             .ok()) {
        state.SkipWithError("shader refused");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(zuvo_d3d::spirv_valid(s.spirv, nullptr));
    }
}
BENCHMARK(BM_LayerSpirvCheck)->Unit(benchmark::kMicrosecond);

} // namespace
