// Host resource plans of guest surfaces: the flag policies of both
// generations, the texture dimensions and their multisample rules, the
// generated-mips rule, the cube array level, the D24S8 dynamic format,
// the buffer uses, and the vgpu11 overlay with its generate-mips
// exception.
#include "fixture.h"

#include <gtest/gtest.h>

namespace
{
// The one is 64 bits wide because the tests use flag bits up to 39, which a shift of a plain int
// could not reach. The argument must stay below 64.
constexpr uint64_t B(unsigned n)
{
    return 1ull << n;
}
// These combine with each other in the tests. Bits 23 and 24 together matter most: on a texture
// with several mip levels they bring in misc flag 0x1, the generated mips.
constexpr uint64_t kSR = B(23), kRT = B(24), kDS = B(25), kCube = B(0), k1D = B(18),
                   kVolume = B(15);

// 8192 is 64 * 32 texels of 4 bytes, and it reappears as the byte width in the buffer tests.
// Initial data is always claimed, so a plan that starts without any does so by its own rule.
VMSVGA3DD3D10SurfaceInfo info(uint32_t format, uint64_t flags, uint32_t mips, uint32_t elements,
                              uint32_t samples = 0)
{
    VMSVGA3DD3D10SurfaceInfo i;
    i.surface_flags = flags;
    i.format = format;
    i.size = {64, 32, 1};
    i.mip_levels = mips;
    i.array_elements = elements;
    i.multisample_count = samples;
    i.surface_bytes = 8192;
    i.has_initial_data = true;
    return i;
}

TEST(VmvgaDXPlan, TextureDimensionsAndMultisampleRules)
{
    // Level 0 is a refusal, 2 stands for 10_1 and 3 for 11_0. Dimensions are Direct3D's: 2, 3 and
    // 4 for 1D, 2D and 3D textures. Initial data covers levels times elements, so the 1D array has
    // 2 * 4 = 8 images. A multisampled texture gets no initial data and no dynamic or staging
    // companion, and it must be a plain 2D texture of one level.
    struct Case {
        const char *what;
        VMSVGA3DD3D10SurfaceInfo info;
        uint32_t level, dim, mip_levels, array_size, samples, misc, init;
        bool companions;
    } cases[] = {
        {"SR+RT, 3 mips: generate mips", info(SVGA3D_R8G8B8A8_UNORM, kSR | kRT, 3, 1), 1, 3, 3, 1,
         1, 0x1, 3, true},
        {"SR+RT, 1 mip: none", info(SVGA3D_R8G8B8A8_UNORM, kSR | kRT, 1, 1), 1, 3, 1, 1, 1, 0, 1,
         true},
        {"SR only, 3 mips: none", info(SVGA3D_R8G8B8A8_UNORM, kSR, 3, 1), 1, 3, 3, 1, 1, 0, 3,
         true},
        {"4x MSAA, 1 mip", info(SVGA3D_R8G8B8A8_UNORM, kRT, 1, 1, 4), 1, 3, 1, 1, 4, 0, 0, false},
        {"4x MSAA, 2 mips", info(SVGA3D_R8G8B8A8_UNORM, kRT, 2, 1, 4), 0, 0, 0, 0, 0, 0, 0, false},
        {"MSAA cube", info(SVGA3D_R8G8B8A8_UNORM, kCube, 1, 6, 4), 0, 0, 0, 0, 0, 0, 0, false},
        {"MSAA 1D", info(SVGA3D_R8G8B8A8_UNORM, k1D, 1, 1, 4), 0, 0, 0, 0, 0, 0, 0, false},
        {"MSAA 3D", info(SVGA3D_R8G8B8A8_UNORM, kVolume, 1, 1, 4), 0, 0, 0, 0, 0, 0, 0, false},
        {"cube of 6", info(SVGA3D_R8G8B8A8_UNORM, kCube, 1, 6), 1, 3, 1, 6, 1, 0x4, 6, true},
        {"cube array of 12", info(SVGA3D_R8G8B8A8_UNORM, kCube, 1, 12), 2, 3, 1, 12, 1, 0x4, 12,
         true},
        {"1D array", info(SVGA3D_R8G8B8A8_UNORM, k1D, 2, 4), 1, 2, 2, 4, 0, 0, 8, true},
        {"3D", info(SVGA3D_R8G8B8A8_UNORM, kVolume, 2, 1), 1, 4, 2, 0, 0, 0, 2, true},
        {"BGRA needs 10_1", info(SVGA3D_A8R8G8B8, 0, 1, 1), 2, 3, 1, 1, 1, 0, 1, true},
        {"UA flag needs 11_0", info(SVGA3D_R8G8B8A8_UNORM, B(33), 1, 1), 3, 3, 1, 1, 1, 0, 1, true},
        {"unmapped format", info(SVGA3D_BUFFER, 0, 1, 1), 0, 0, 0, 0, 0, 0, 0, false},
        {"no mips", info(SVGA3D_R8G8B8A8_UNORM, 0, 0, 1), 0, 0, 0, 0, 0, 0, 0, false},
        {"no elements", info(SVGA3D_R8G8B8A8_UNORM, 0, 1, 0), 0, 0, 0, 0, 0, 0, 0, false},
    };
    for (const Case &c : cases) {
        VMSVGA3DD3D10ResourcePlan plan;
        uint32_t level =
            vmsvga3d_d3d10_resource_plan(&c.info, VMSVGA3D_D3D10_RESOURCE_USE_TEXTURE, &plan);
        EXPECT_EQ(level, c.level) << c.what;
        if (!c.level) {
            // The zeroes in a refused row are fillers; nothing is promised about the plan's
            // contents after a refusal.
            continue;
        }
        const VMSVGA3DD3D10CreateDesc &p = plan.primary;
        EXPECT_TRUE(p.valid) << c.what;
        EXPECT_EQ(p.resource_dimension, c.dim) << c.what;
        EXPECT_EQ(p.mip_levels, c.mip_levels) << c.what;
        EXPECT_EQ(p.array_size, c.array_size) << c.what;
        EXPECT_EQ(p.sample_count, c.samples) << c.what;
        EXPECT_EQ(p.misc_flags, c.misc) << c.what;
        EXPECT_EQ(p.initial_subresource_count, c.init) << c.what;
        EXPECT_EQ(plan.has_dynamic, c.companions) << c.what;
        EXPECT_EQ(plan.has_staging, c.companions) << c.what;
        EXPECT_EQ(p.usage, 0u) << c.what;
        // The input is 64 x 32 x 1 in all rows. A 1D texture drops the height, and the depth is
        // kept for 3D textures only.
        EXPECT_EQ(p.height, c.dim == 2 ? 0u : 32u) << c.what;
        EXPECT_EQ(p.depth, c.dim == 4 ? 1u : 0u) << c.what;
    }
}

// The formats of a plan: typeless resource, typed readback, the dynamic
// format of the depth formats.
TEST(VmvgaDXPlan, Formats)
{
    // The numbers are DXGI formats. For sRGB the view format 29 is asked for while the resource
    // and its companions use typeless 27. The two depth formats keep their own number for the
    // resource, but get a typeless staging copy and an unsigned integer format for the dynamic
    // one: 45 goes with 44 and 42.
    struct Case {
        uint32_t svga;
        uint32_t requested, resource, staging, dynamic;
    } cases[] = {
        {SVGA3D_D24_UNORM_S8_UINT, 45, 45, 44, 42},   {SVGA3D_D32_FLOAT_S8X24_UINT, 20, 20, 19, 17},
        {SVGA3D_R8G8B8A8_UNORM_SRGB, 29, 27, 27, 27}, {SVGA3D_A8R8G8B8, 87, 90, 90, 90},
        {SVGA3D_R11G11B10_FLOAT, 26, 26, 26, 26},
    };
    for (const Case &c : cases) {
        VMSVGA3DD3D10ResourcePlan plan;
        VMSVGA3DD3D10SurfaceInfo i = info(c.svga, kDS, 1, 1);
        // Any level but 0 will do, because the BGRA row needs a higher one than the others and
        // levels are not the subject here.
        ASSERT_NE(vmsvga3d_d3d10_resource_plan(&i, VMSVGA3D_D3D10_RESOURCE_USE_TEXTURE, &plan), 0)
            << c.svga;
        EXPECT_EQ(plan.requested_format, c.requested) << c.svga;
        EXPECT_EQ(plan.resource_format, c.resource) << c.svga;
        EXPECT_EQ(plan.primary.format, c.resource) << c.svga;
        // Readback is described in the format that was asked for, even when the resource itself is
        // typeless, as with 29 over 27.
        EXPECT_EQ(plan.primary.readback_format, c.requested) << c.svga;
        EXPECT_EQ(plan.staging_format, c.staging) << c.svga;
        EXPECT_EQ(plan.dynamic_format, c.dynamic) << c.svga;
        EXPECT_EQ(plan.dynamic.format, c.dynamic) << c.svga;
        // The dynamic companion is written by the CPU and read by shaders; the staging one is open
        // to CPU reads and writes and binds to nothing. These values do not depend on the row.
        EXPECT_EQ(plan.dynamic.usage, 2u);
        EXPECT_EQ(plan.dynamic.bind_flags, 0x8u);
        EXPECT_EQ(plan.dynamic.cpu_access_flags, 0x10000u);
        EXPECT_EQ(plan.staging.format, c.staging) << c.svga;
        EXPECT_EQ(plan.staging.usage, 3u);
        EXPECT_EQ(plan.staging.bind_flags, 0u);
        EXPECT_EQ(plan.staging.cpu_access_flags, 0x30000u);
    }
}

TEST(VmvgaDXPlan, BufferUses)
{
    // The use decides which flags count. Bit 2 leaves a vertex buffer at default usage but makes a
    // generic buffer dynamic with CPU writes. Bit 22 alone is refused as a vertex or index buffer,
    // and stream output needs bit 26. A generic buffer must also have the buffer format, and 4 is
    // no known use.
    struct Case {
        const char *what;
        uint64_t flags;
        uint32_t format;
        VMSVGA3DD3D10ResourceUse use;
        uint32_t level, bind, usage, cpu, init;
    } cases[] = {
        {"vertex buffer", B(20) | B(2), SVGA3D_BUFFER, VMSVGA3D_D3D10_RESOURCE_USE_BUFFER, 1, 0x1,
         0, 0, 1},
        {"index hint", B(3), SVGA3D_BUFFER, VMSVGA3D_D3D10_RESOURCE_USE_BUFFER, 1, 0x2, 0, 0, 1},
        {"constant only is no vertex/index buffer", B(22), SVGA3D_BUFFER,
         VMSVGA3D_D3D10_RESOURCE_USE_BUFFER, 0, 0, 0, 0, 0},
        // The bytes past what the output writes are the buffer's own.
        {"stream output", B(26), SVGA3D_BUFFER, VMSVGA3D_D3D10_RESOURCE_USE_STREAM_OUTPUT_BUFFER, 1,
         0x10, 0, 0, 1},
        {"stream output without its binding", B(20), SVGA3D_BUFFER,
         VMSVGA3D_D3D10_RESOURCE_USE_STREAM_OUTPUT_BUFFER, 0, 0, 0, 0, 0},
        {"generic dynamic constant", B(22) | B(2), SVGA3D_BUFFER,
         VMSVGA3D_D3D10_RESOURCE_USE_GENERIC_BUFFER, 1, 0x4, 2, 0x10000, 1},
        {"generic staging", B(27), SVGA3D_BUFFER, VMSVGA3D_D3D10_RESOURCE_USE_GENERIC_BUFFER, 1, 0,
         3, 0x30000, 1},
        {"generic needs the buffer format", B(22), SVGA3D_R8_UNORM,
         VMSVGA3D_D3D10_RESOURCE_USE_GENERIC_BUFFER, 0, 0, 0, 0, 0},
        {"unknown use", B(20), SVGA3D_BUFFER, (VMSVGA3DD3D10ResourceUse)4, 0, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        VMSVGA3DD3D10ResourcePlan plan;
        VMSVGA3DD3D10SurfaceInfo i = info(c.format, c.flags, 1, 1);
        EXPECT_EQ((uint32_t)vmsvga3d_d3d10_resource_plan(&i, c.use, &plan), c.level) << c.what;
        if (!c.level) {
            continue;
        }
        // A buffer is dimension 1 and has no format, so that field is 0. It shares the common
        // staging buffer instead of getting companions of its own as a texture does.
        EXPECT_EQ(plan.primary.resource_dimension, 1u) << c.what;
        EXPECT_EQ(plan.primary.byte_width, 8192u) << c.what;
        EXPECT_EQ(plan.primary.bind_flags, c.bind) << c.what;
        EXPECT_EQ(plan.primary.usage, c.usage) << c.what;
        EXPECT_EQ(plan.primary.cpu_access_flags, c.cpu) << c.what;
        EXPECT_EQ(plan.primary.initial_subresource_count, c.init) << c.what;
        EXPECT_EQ(plan.primary.format, 0u) << c.what;
        EXPECT_TRUE(plan.uses_common_staging_buffer) << c.what;
        EXPECT_FALSE(plan.has_dynamic) << c.what;
    }
}

TEST(VmvgaDXPlan, Policies)
{
    VMSVGA3DD3D10ResourcePolicy p10;
    VMSVGA3DD3D11ResourcePolicy p11;
    // Without a place for the policy both functions answer with their invalid level and write
    // nothing.
    EXPECT_EQ(vmsvga3d_d3d10_resource_policy(0, true, nullptr), VMSVGA3D_D3D10_LEVEL_INVALID);
    EXPECT_EQ(vmsvga3d_d3d11_resource_policy(0, true, 0, nullptr), VMSVGA3D_D3D11_LEVEL_INVALID);
    // The levels count differently: bit 33 is 3 on generation 10 and 1 on generation 11. The
    // stride of 48 passed to all rows is kept only for a buffer with bit 37, and dropped for a
    // texture. Bits 36 and 37 add up to misc 0x20 + 0x40 = 0x60. On a buffer the cube flag gives
    // misc 0x4 on generation 11 but nothing on 10. In the last row five flags give five bind bits:
    // 1 + 2 + 4 + 0x10 + 0x40 = 0x57.
    struct Case {
        uint64_t flags;
        bool texture;
        uint32_t level10, bind10, misc10, level11, bind11, misc11, stride11;
    } cases[] = {
        {kCube, true, 1, 0, 0x4, 1, 0, 0x4, 0},
        {kCube, false, 1, 0, 0, 1, 0, 0x4, 0},
        {B(16), true, 1, 0x8, 0, 1, 0x8, 0, 0},
        {B(33), false, 3, 0, 0, 1, 0x80, 0, 0},
        {B(31), false, 4, 0, 0, 2, 0x200, 0, 0},
        {B(35), false, 4, 0, 0, 2, 0, 0, 0},
        {B(36) | B(37), false, 3, 0, 0, 1, 0, 0x60, 48},
        {B(37), true, 3, 0, 0, 1, 0, 0x40, 0},
        {B(38) | B(39), false, 3, 0, 0, 1, 0, 0x90, 0},
        {B(10) | kSR | kRT, true, 1, 0x28, 0, 1, 0x28, 0x1, 0},
        {B(10) | kSR, true, 1, 0x8, 0, 1, 0x8, 0, 0},
        {B(10) | kSR | kRT, false, 1, 0x28, 0, 1, 0x28, 0, 0},
        {B(21) | B(4) | B(22) | kDS | B(26), false, 1, 0x57, 0, 1, 0x57, 0, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ((uint32_t)vmsvga3d_d3d10_resource_policy(c.flags, c.texture, &p10), c.level10)
            << std::hex << c.flags;
        EXPECT_EQ(p10.bind_flags, c.bind10) << std::hex << c.flags;
        EXPECT_EQ(p10.misc_flags, c.misc10) << std::hex << c.flags;
        EXPECT_EQ((uint32_t)vmsvga3d_d3d11_resource_policy(c.flags, c.texture, 48, &p11), c.level11)
            << std::hex << c.flags;
        EXPECT_EQ(p11.bind_flags, c.bind11) << std::hex << c.flags;
        EXPECT_EQ(p11.misc_flags, c.misc11) << std::hex << c.flags;
        EXPECT_EQ(p11.structure_byte_stride, c.stride11) << std::hex << c.flags;
    }
    // Bit 2 asks for dynamic and bit 27 for staging, so one of the two has to give way; the
    // texture call below then ignores both.
    vmsvga3d_d3d10_resource_policy(B(2) | B(27), false, &p10);
    EXPECT_EQ(p10.usage, 3u) << "staging wins over dynamic";
    vmsvga3d_d3d10_resource_policy(B(2) | B(27), true, &p10);
    EXPECT_EQ(p10.usage, 0u) << "a texture is always default";
    EXPECT_EQ(p10.cpu_access_flags, 0u);
}

// The adapter's view of a plan: levels above 10_1 refused on vgpu10; the
// vgpu11 policy laid over the primary description on vgpu11, where a
// texture without the clamp flag keeps the plan's generated mips.
class VmvgaDXPlanAdapterTest : public VmvgaTest
{
  protected:
    // The base set-up has to come first, and the device must be started before a plan can be asked
    // of it.
    void SetUp() override
    {
        VmvgaTest::SetUp();
        start_svga(4096, SVGA_FIFO_SIZE);
    }
    // The generation is set on the device before each call, so one test can switch back and forth.
    // Whoever calls the plan function without this helper gets the generation of the last call.
    bool plan_on(vmsvga_vgpu_generation_e gen, const VMSVGA3DD3D10SurfaceInfo &i,
                 VMSVGA3DD3D10ResourceUse use, VMSVGA3DD3D10ResourcePlan *plan)
    {
        s->vgpu_generation = gen;
        return vmsvga3d_dx_resource_plan_info(s, &i, use, plan);
    }
};

TEST_F(VmvgaDXPlanAdapterTest, GenerationGateAndOverlay)
{
    constexpr auto T = VMSVGA3D_D3D10_RESOURCE_USE_TEXTURE;
    constexpr auto G = VMSVGA3D_D3D10_RESOURCE_USE_GENERIC_BUFFER;
    constexpr auto V = VMSVGA3D_D3D10_RESOURCE_USE_BUFFER;
    VMSVGA3DD3D10ResourcePlan plan;
    VMSVGA3DD3D10SurfaceInfo ua = info(SVGA3D_R8G8B8A8_UNORM, B(33) | kSR, 1, 1);
    EXPECT_FALSE(plan_on(VMSVGA_VGPU_10, ua, T, &plan)) << "bit 33 needs 11_0";
    ASSERT_TRUE(plan_on(VMSVGA_VGPU_11, ua, T, &plan));
    // The shader-resource bit 0x8 and the unordered-access bit 0x80, the second of which only the
    // generation-11 policy supplies.
    EXPECT_EQ(plan.primary.bind_flags, 0x88u);
    EXPECT_TRUE(plan_on(VMSVGA_VGPU_10, info(SVGA3D_A8R8G8B8, 0, 1, 1), T, &plan)) << "10_1";
    EXPECT_FALSE(plan_on(VMSVGA_VGPU_10, info(SVGA3D_BC7_UNORM, 0, 1, 1), T, &plan));

    VMSVGA3DD3D10SurfaceInfo mips = info(SVGA3D_R8G8B8A8_UNORM, kSR | kRT, 3, 1);
    ASSERT_TRUE(plan_on(VMSVGA_VGPU_11, mips, T, &plan));
    // The generation-11 policy replaces the primary's misc flags, and generated mips would be lost
    // there if the overlay did not keep them. These three levels with bits 23 and 24 are the case
    // that needs it.
    EXPECT_EQ(plan.primary.misc_flags, 0x1u) << "kept without the clamp flag";
    mips.surface_flags |= B(39);
    ASSERT_TRUE(plan_on(VMSVGA_VGPU_11, mips, T, &plan));
    // 0x80 and not 0x81: with bit 39 set, the generated-mips flag is left out instead of being
    // combined with the policy's.
    EXPECT_EQ(plan.primary.misc_flags, 0x80u) << "the policy's alone with the clamp flag";
    // A new description is used because the one above now has bit 39, which needs 11_0 and would
    // be refused on vgpu10.
    ASSERT_TRUE(plan_on(VMSVGA_VGPU_10, info(SVGA3D_R8G8B8A8_UNORM, kSR | kRT, 3, 1), T, &plan));
    EXPECT_EQ(plan.primary.misc_flags, 0x1u);

    VMSVGA3DD3D10SurfaceInfo structured = info(SVGA3D_BUFFER, B(37) | B(2) | B(22), 1, 1);
    // The stride is no part of the flags and info() does not set it, so a structured buffer has to
    // be given one. The plan takes over this 16.
    structured.buffer_byte_stride = 16;
    EXPECT_FALSE(plan_on(VMSVGA_VGPU_10, structured, G, &plan));
    ASSERT_TRUE(plan_on(VMSVGA_VGPU_11, structured, G, &plan));
    EXPECT_EQ(plan.primary.misc_flags, 0x40u);
    EXPECT_EQ(plan.primary.structure_byte_stride, 16u);
    EXPECT_EQ(plan.primary.usage, 2u);
    EXPECT_EQ(plan.primary.cpu_access_flags, 0x10000u);
    VMSVGA3DD3D10SurfaceInfo vb = info(SVGA3D_BUFFER, B(20) | B(2) | B(36), 1, 1);
    ASSERT_TRUE(plan_on(VMSVGA_VGPU_11, vb, V, &plan));
    EXPECT_EQ(plan.primary.misc_flags, 0x20u);
    // Bit 2 would ask for dynamic, and the generic buffer above did become dynamic. The overlay
    // must not bring that into a vertex buffer, although it does add misc 0x20 for bit 36.
    EXPECT_EQ(plan.primary.usage, 0u) << "a vertex buffer stays default";
    EXPECT_FALSE(vmsvga3d_dx_resource_plan_info(nullptr, &vb, V, &plan));
}
} // namespace

namespace
{
// The description a plan starts from, read off a real surface; the plan
// of a surface runs through it.
class VmvgaDXSurfaceInfoTest : public VmvgaDXTest
{
};

TEST_F(VmvgaDXSurfaceInfoTest, DescribesTheSurface)
{
    // Three levels in each of 2 elements make 6 images, numbered 0 to 5. The checks on image 5 and
    // on the element count further down depend on that.
    VMSVGA3DSurface *sf = surface(1, kSR | kRT, SVGA3D_R8G8B8A8_UNORM, 3, 16, 8, 2);
    ASSERT_NE(sf, nullptr);
    VMSVGA3DD3D10SurfaceInfo i;
    ASSERT_TRUE(vmsvga3d_d3d10_surface_info_live(sf, &i));
    EXPECT_EQ(i.surface_flags, kSR | kRT);
    EXPECT_EQ(i.format, (uint32_t)SVGA3D_R8G8B8A8_UNORM);
    EXPECT_EQ(i.size.width, 16u);
    EXPECT_EQ(i.size.height, 8u);
    EXPECT_EQ(i.mip_levels, 3u);
    EXPECT_EQ(i.array_elements, 2u);
    // Only the top image of one element counts: 16 * 8 texels of 4 bytes are 512, without the
    // lower levels or the second element.
    EXPECT_EQ(i.surface_bytes, 16u * 8 * 4);
    EXPECT_TRUE(i.has_initial_data);

    VMSVGA3DD3D10ResourcePlan plan;
    ASSERT_TRUE(vmsvga3d_dx_resource_plan_live(s, sf, VMSVGA3D_D3D10_RESOURCE_USE_TEXTURE, &plan));
    EXPECT_EQ(plan.primary.misc_flags, 0x1u);
    EXPECT_EQ(plan.primary.initial_subresource_count, 6u);

    // With more than one sample, patterns 1 and 2 turn into Direct3D's special quality values for
    // the standard and the centre pattern, in place of the guest's quality 3. With pattern 0, or
    // with a single sample, the 3 passes through.
    struct Case {
        uint32_t samples, pattern, quality, want;
    } ms[] = {{4, 1, 3, 0xFFFFFFFF}, {4, 2, 3, 0xFFFFFFFE}, {4, 0, 3, 3}, {1, 1, 3, 3}};
    for (const Case &c : ms) {
        sf->multisample_count = c.samples;
        sf->multisample_pattern = c.pattern;
        sf->multisample_quality = c.quality;
        ASSERT_TRUE(vmsvga3d_d3d10_surface_info_live(sf, &i));
        EXPECT_EQ(i.multisample_quality, c.want) << c.samples << "/" << c.pattern;
    }
    // Back to no multisampling, so the rows above do not affect the descriptions that follow.
    sf->multisample_count = 0;

    uint8_t *data = sf->mips[5].data;
    // The last of the six images is the one emptied, so a look at the first image alone would miss
    // it. The pointer is kept and put back because the surface still owns that memory.
    sf->mips[5].data = nullptr;
    ASSERT_TRUE(vmsvga3d_d3d10_surface_info_live(sf, &i));
    EXPECT_FALSE(i.has_initial_data) << "one image without data";
    sf->mips[5].data = data;

    // 3 levels times 3 elements would be 9 images where the surface has 6. Going by such a count
    // would read past the image array, so both the description and the plan built on it are
    // refused.
    sf->array_elements = 3;
    EXPECT_FALSE(vmsvga3d_d3d10_surface_info_live(sf, &i)) << "mips x elements != images";
    EXPECT_FALSE(vmsvga3d_dx_resource_plan_live(s, sf, VMSVGA3D_D3D10_RESOURCE_USE_TEXTURE, &plan));
    sf->array_elements = 2;
    EXPECT_FALSE(vmsvga3d_d3d10_surface_info_live(nullptr, &i));
}
} // namespace
