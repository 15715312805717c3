// A full 1920x1080 present into a 32-bit scan-out: from an A8R8G8B8
// surface (rows copied as they are) and from an R5G6B5 one (expanded eight
// pixels at a time), against memcpy of the destination bytes in the same
// run.
// Goals: the 32-bit copy at least 1/2 of the memcpy, the R5G6B5 expansion
// at least 1/4.
#include "util/osdep.h"
#include "hw/display/svga3d/svga3d.h"
#include "hw/display/include/svga3d_surfacedefs.h"

#include <benchmark/benchmark.h>
#include <vector>

namespace
{
constexpr uint32_t kW = 1920, kH = 1080;
constexpr size_t kDstBytes = (size_t)kW * kH * 4;

void present(benchmark::State &state, uint32_t format)
{
    const svga3d_surface_desc *desc = &svga3d_surface_descs[format];
    std::vector<uint8_t> pixels((size_t)kW * kH * desc->bytes_per_block, 0x5a);
    std::vector<uint8_t> dst(kDstBytes);
    VMSVGA3DSurfaceImage image = {};
    image.size = {kW, kH, 1};
    image.pitch = kW * desc->bytes_per_block;
    image.plane_size = image.data_size = image.pitch * kH;
    image.data = pixels.data();
    VMSVGA3DSurface surface = {};
    surface.format = (SVGA3dSurfaceFormat)format;
    surface.mip_count = 1;
    surface.mips = &image;
    SVGA3dCopyRect rect = {0, 0, kW, kH, 0, 0};
    for (auto _ : state) {
        if (!vmsvga3d_present_rect_to_buffer_internal(nullptr, &surface, &image, desc, &rect,
                                                      dst.data(), dst.size(), kW, kH, 32, kW * 4, 0,
                                                      false, false, true)) {
            state.SkipWithError("the present was refused");
            return;
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kDstBytes);
}

void BM_PresentA8R8G8B8To32(benchmark::State &state)
{
    present(state, SVGA3D_A8R8G8B8);
}
BENCHMARK(BM_PresentA8R8G8B8To32);

void BM_PresentR5G6B5To32(benchmark::State &state)
{
    present(state, SVGA3D_R5G6B5);
}
BENCHMARK(BM_PresentR5G6B5To32);

void BM_HostMemcpyOfTheDestination(benchmark::State &state)
{
    std::vector<uint8_t> a(kDstBytes, 1), b(kDstBytes);
    for (auto _ : state) {
        memcpy(b.data(), a.data(), kDstBytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kDstBytes);
}
BENCHMARK(BM_HostMemcpyOfTheDestination);
} // namespace
