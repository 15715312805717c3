// Legacy (SVGA3D) draws on lavapipe, fed through the FIFO of the SVGA
// adapter on the test host bridge: a frame of 1,000 DRAW_PRIMITIVES at
// 1024 x 768, each a strip of 64 vertices that a SURFACE_DMA from guest
// memory rewrites just before the draw (the guest's dynamic vertex
// buffer), ended by a one-pixel read-back of the target that waits for
// the frame. The same geometry through plain Vulkan in the same run: the
// unit tests' fixture shaders, the pipeline built beforehand, the frame's
// vertices in one upload, 1,000 draws. Reported: the ratio of the two
// frame rates (goal: at least 0.5) and the vertex-buffer ring's DISCARD
// locks per frame once warm (goal: 0 or 1).
#include "d3d11-scene.h"

#include "util/osdep.h"
#include "vmvga-bench.h"
#include "frame-bench.h"
#include "hw/display/svga3d/legacy/legacy.h"
#include "hw/display/vmware_vga_dxvk.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace
{
using plain_vulkan::vk;

constexpr uint32_t W = d3d11_scene::W, H = d3d11_scene::H;
constexpr uint32_t kDraws = 1000, kVertices = 64;
constexpr uint16_t kSvgaBase = 0xc000;
constexpr int kDevfn = PCI_DEVFN(3, 0);
constexpr uint32_t kMin = 4096;
constexpr uint32_t kCid = 0, kRt = 1, kVb = 2, kVbBytes = 64 * 1024;
// Where the guest keeps the vertices it sends and the pixel it reads.
constexpr uint32_t kVertexOffset = 8u << 20, kPixelOffset = 9u << 20;
// SVGA3D numbers.
constexpr uint32_t kHintDynamic = 1 << 2, kHintVertexBuffer = 1 << 4, kHintRenderTarget = 1 << 6;
constexpr uint32_t kRsLighting = 9, kRsCull = 35, kFaceNone = 1;
constexpr uint32_t kTsColorOp = 2, kTsColorArg1 = 3, kTsAlphaOp = 5, kTsAlphaArg1 = 6;
constexpr uint32_t kSelectArg1 = 2, kArgDiffuse = 3;
constexpr uint32_t kDeclFloat3 = 2, kDeclColor = 4, kUsagePosition = 0, kUsageColor = 10;
constexpr uint32_t kStrip = 5;

// 16 bytes: a position of three floats and a Direct3D colour.
struct Vertex {
    float pos[3];
    uint32_t colour;
};

// Strip D of the frame: a ribbon of 31 quads, 40 x 40 pixels, at its place
// on a 40 x 25 grid of the target.
std::vector<Vertex> strip(uint32_t d)
{
    std::vector<Vertex> v(kVertices);
    float x0 = -0.98f + 1.96f * float(d % 40) / 40, y0 = -0.98f + 1.96f * float(d / 40) / 25;
    uint32_t c = d * 255 / kDraws;
    for (uint32_t i = 0; i < kVertices; i++) {
        float x = x0 + (80.0f / W) * float(i / 2) / float(kVertices / 2);
        float y = y0 + (i & 1 ? 80.0f / H : 0.0f);
        v[i] = {{x, y, 0.5f}, 0xff000000u | c << 16 | (i * 4) << 8 | (255 - c)};
    }
    return v;
}

const std::vector<std::vector<Vertex>> &strips()
{
    static const std::vector<std::vector<Vertex>> all = [] {
        std::vector<std::vector<Vertex>> s;
        for (uint32_t d = 0; d < kDraws; d++) {
            s.push_back(strip(d));
        }
        return s;
    }();
    return all;
}

// ---- The adapter ----

vmsvga_state_s *chip;

bool run(const std::vector<uint32_t> &words)
{
    return vmvga_bench_fifo_run(chip, kMin, words);
}

// CMD with its payload, as the FIFO carries it.
void put(std::vector<uint32_t> *fifo, uint32_t cmd, std::initializer_list<uint32_t> payload)
{
    fifo->push_back(cmd);
    fifo->push_back(uint32_t(4 * payload.size()));
    fifo->insert(fifo->end(), payload);
}

class LegacyScene
{
  public:
    bool open()
    {
        if (chip) {
            return ready_;
        }
        setenv("OMBRIX_3D_HEADLESS", "1", 1);
        chip = vmvga_bench_svga_on(kSvgaBase, kDevfn);
        vmvga_bench_out(0xcf8, 0x80000000u | (kDevfn << 8) | 0x04);
        vmvga_bench_out(0xcfc, PCI_COMMAND_IO | PCI_COMMAND_MASTER);
        if (!chip->svga3d_capable || !vmsvga3d_dxvk_renderer_ready(chip->dxvk) ||
            chip->vga.vram_size < kPixelOffset + 4096) {
            return false;
        }
        std::vector<uint32_t> f;
        put(&f, SVGA_3D_CMD_CONTEXT_DEFINE, {kCid});
        put(&f, SVGA_3D_CMD_SURFACE_DEFINE,
            {kRt, kHintRenderTarget, SVGA3D_A8R8G8B8, 1, 0, 0, 0, 0, 0, W, H, 1});
        put(&f, SVGA_3D_CMD_SURFACE_DEFINE,
            {kVb, kHintVertexBuffer | kHintDynamic, SVGA3D_BUFFER, 1, 0, 0, 0, 0, 0, kVbBytes, 1,
             1});
        put(&f, SVGA_3D_CMD_SETRENDERTARGET, {kCid, 2, kRt, 0, 0});
        put(&f, SVGA_3D_CMD_SETRENDERSTATE, {kCid, kRsLighting, 0, kRsCull, kFaceNone});
        put(&f, SVGA_3D_CMD_SETTEXTURESTATE,
            {kCid, 0, kTsColorOp, kSelectArg1, 0, kTsColorArg1, kArgDiffuse, 0, kTsAlphaOp,
             kSelectArg1, 0, kTsAlphaArg1, kArgDiffuse});
        ready_ = run(f);
        return ready_;
    }
    // One frame, ended by a read-back that waits for it.
    void frame()
    {
        run({SVGA_3D_CMD_CLEAR, 36, kCid, SVGA3D_CLEAR_COLOR, 0xff000000, 0, 0, 0, 0, W, H});
        uint8_t *guest = chip->vga.vram_ptr + kVertexOffset;
        const uint32_t bytes = kVertices * sizeof(Vertex);
        for (const std::vector<Vertex> &s : strips()) {
            memcpy(guest, s.data(), bytes);
            std::vector<uint32_t> f;
            f.reserve(64);
            put(&f, SVGA_3D_CMD_SURFACE_DMA,
                {VMSVGA_GMR_FRAMEBUFFER, kVertexOffset, bytes, kVb, 0, 0, SVGA3D_WRITE_HOST_VRAM,
                 0, 0, 0, bytes, 1, 1, 0, 0, 0});
            put(&f, SVGA_3D_CMD_DRAW_PRIMITIVES,
                {kCid, 2, 1,
                 // the position and the colour
                 kDeclFloat3, 0, kUsagePosition, 0, kVb, 0, sizeof(Vertex), 0, 0,
                 kDeclColor, 0, kUsageColor, 0, kVb, 12, sizeof(Vertex), 0, 0,
                 // one strip of 62 triangles
                 kStrip, kVertices - 2, SVGA3D_INVALID_ID, 0, 0, 0, 0});
            run(f);
        }
        run({SVGA_3D_CMD_SURFACE_DMA, 64, VMSVGA_GMR_FRAMEBUFFER, kPixelOffset, 4, kRt, 0, 0,
             SVGA3D_READ_HOST_VRAM, 0, 0, 0, 1, 1, 1, 0, 0, 0});
    }
    // The ring's DISCARD locks of the vertex buffer so far (counted from
    // the first call on).
    uint64_t discards()
    {
        VMSVGA3DSurface *vb = chip->svga3d->surfaces[kVb];
        VMSVGA3DDxvkSurface *host = vb ? vb->dxvk_surface : nullptr;
        if (!counting_) {
            vmsvga3d_dxvk_renderer_vb_ring_profile_capture(chip->dxvk, true, false);
            counting_ = true;
        }
        return host ? host->vb_ring_profile_discard_count : 0;
    }

  private:
    bool ready_ = false, counting_ = false;
};

// ---- The same geometry through plain Vulkan ----

class PlainStrips
{
  public:
    bool open()
    {
        std::vector<uint32_t> code[2];
        if (!dxbc_fixture_spirv("vs_passthrough", zuvo_d3d::ShaderStage::vertex, &code[0]) ||
            !dxbc_fixture_spirv("ps_colour", zuvo_d3d::ShaderStage::pixel, &code[1]) ||
            !gpu_.open() || !target_.create(gpu_, VK_FORMAT_B8G8R8A8_UNORM, W, H)) {
            return false;
        }
        device_ = gpu_.device;
        VkBufferCreateInfo bc = vk<VkBufferCreateInfo>(VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO);
        bc.size = VkDeviceSize(kDraws) * kVertices * sizeof(Vertex);
        bc.usage = VK_BUFFER_USAGE_VERTEX_BUFFER_BIT;
        vkCreateBuffer(device_, &bc, nullptr, &vb_);
        VkMemoryRequirements req;
        vkGetBufferMemoryRequirements(device_, vb_, &req);
        vb_memory_ = gpu_.allocate(
            req, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
        vkBindBufferMemory(device_, vb_, vb_memory_, 0);
        vkMapMemory(device_, vb_memory_, 0, VK_WHOLE_SIZE, 0, &mapped_);
        VkShaderModule modules[2];
        VkPipelineShaderStageCreateInfo si[2];
        plain_vulkan::shader_stages(device_, code, modules, si);
        VkPipelineLayoutCreateInfo pli =
            vk<VkPipelineLayoutCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO);
        vkCreatePipelineLayout(device_, &pli, nullptr, &layout_);
        VkVertexInputBindingDescription binding = {0, sizeof(Vertex), VK_VERTEX_INPUT_RATE_VERTEX};
        VkVertexInputAttributeDescription attrs[2] = {{0, 0, VK_FORMAT_R32G32B32_SFLOAT, 0},
                                                      {1, 0, VK_FORMAT_B8G8R8A8_UNORM, 12}};
        VkPipelineVertexInputStateCreateInfo vis = vk<VkPipelineVertexInputStateCreateInfo>(
            VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO);
        vis.vertexBindingDescriptionCount = 1;
        vis.pVertexBindingDescriptions = &binding;
        vis.vertexAttributeDescriptionCount = 2;
        vis.pVertexAttributeDescriptions = attrs;
        const bool ok =
            plain_vulkan::blend_pair(device_, si, vis, layout_, VK_FORMAT_B8G8R8A8_UNORM, W, H,
                                     pipelines_, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP);
        for (VkShaderModule m : modules) {
            vkDestroyShaderModule(device_, m, nullptr);
        }
        return ok;
    }
    ~PlainStrips()
    {
        if (!device_) {
            return;
        }
        vkDeviceWaitIdle(device_);
        for (VkPipeline p : pipelines_) {
            vkDestroyPipeline(device_, p, nullptr);
        }
        vkDestroyPipelineLayout(device_, layout_, nullptr);
        vkDestroyBuffer(device_, vb_, nullptr);
        vkFreeMemory(device_, vb_memory_, nullptr);
        target_.destroy(device_);
    }
    // One frame: the vertices uploaded, the draws recorded and submitted,
    // waited for.
    void frame()
    {
        auto *to = static_cast<uint8_t *>(mapped_);
        for (const std::vector<Vertex> &s : strips()) {
            memcpy(to, s.data(), s.size() * sizeof(Vertex));
            to += s.size() * sizeof(Vertex);
        }
        VkCommandBuffer cb = gpu_.cb;
        plain_vulkan::begin_frame(cb, target_, W, H);
        VkDeviceSize offset = 0;
        vkCmdBindVertexBuffers(cb, 0, 1, &vb_, &offset);
        vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipelines_[0]);
        for (uint32_t d = 0; d < kDraws; d++) {
            vkCmdDraw(cb, kVertices, 1, d * kVertices, 0);
        }
        plain_vulkan::end_frame(gpu_);
    }

  private:
    plain_vulkan::Device gpu_; // destroyed after everything made on it
    VkDevice device_ = VK_NULL_HANDLE;
    plain_vulkan::Target target_;
    VkBuffer vb_ = VK_NULL_HANDLE;
    VkDeviceMemory vb_memory_ = VK_NULL_HANDLE;
    void *mapped_ = nullptr;
    VkPipelineLayout layout_ = VK_NULL_HANDLE;
    VkPipeline pipelines_[2] = {};
};

LegacyScene legacy;

void BM_LegacyDrawFrame(benchmark::State &state)
{
    frame_bench::warm_frames(state, legacy, "no adapter with a Direct3D 9 renderer");
}
BENCHMARK(BM_LegacyDrawFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainVulkanStripsFrame(benchmark::State &state)
{
    PlainStrips plain;
    frame_bench::warm_frames(state, plain, "no plain Vulkan device");
}
BENCHMARK(BM_PlainVulkanStripsFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

// Both in turn, warm: the ratio of the legacy road's frame rate to plain
// Vulkan's, and the ring's DISCARD locks per legacy frame meanwhile.
void BM_LegacyToPlainVulkanRatio(benchmark::State &state)
{
    PlainStrips plain;
    if (!legacy.open()) {
        state.SkipWithError("no adapter with a Direct3D 9 renderer");
        return;
    }
    legacy.frame();
    const uint64_t before = legacy.discards();
    frame_bench::frame_ratio(state, legacy, plain);
    const uint64_t frames = 1 + 3 * state.iterations();
    state.counters["discards_per_frame"] = double(legacy.discards() - before) / double(frames);
}
BENCHMARK(BM_LegacyToPlainVulkanRatio)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace
