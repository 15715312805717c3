// Blend, depth-stencil, rasterizer and sampler entries into the device's
// descriptions: the factor tables, where each render target's fields come
// from, the levels, the sampler clamps and filter forms, unknown
// enumerations refused, and the entry and set-plan operations.
#include "hw/display/svga3d/dx/objects.h"
#include "compat/win32/d3d11.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>

namespace
{
// The device's published blend factor and filter numbers.
namespace pub
{
// Values 12 and 13 are skipped because the device's blend enumeration has a gap there. These are
// plain literals, so the expected numbers in the tables below do not depend on the conversion code
// being tested.
enum : uint32_t {
    ZERO = 1,
    ONE = 2,
    SRC_COLOR = 3,
    INV_SRC_COLOR = 4,
    SRC_ALPHA = 5,
    INV_SRC_ALPHA = 6,
    DEST_ALPHA = 7,
    INV_DEST_ALPHA = 8,
    DEST_COLOR = 9,
    INV_DEST_COLOR = 10,
    SRC_ALPHA_SAT = 11,
    BLEND_FACTOR = 14,
    INV_BLEND_FACTOR = 15,
    SRC1_COLOR = 16,
    INV_SRC1_COLOR = 17,
    SRC1_ALPHA = 18,
    INV_SRC1_ALPHA = 19,
    FILTER_COMPARISON_ANISOTROPIC = 213,
};
} // namespace pub

// The descriptions go to the device as its own records.
#define SAME_FIELD(ours, theirs, a, b) static_assert(offsetof(ours, a) == offsetof(theirs, b))
// Equal sizes catch a missing or extra field but not two fields of the same size that changed
// places. The offset checks that follow pin chosen fields as well, mostly ones late in each
// record, where an earlier shift in layout would show.
static_assert(sizeof(VMSVGA3DD3D10BlendDesc) == sizeof(D3D11_BLEND_DESC));
static_assert(sizeof(VMSVGA3DD3D11BlendDesc) == sizeof(D3D11_BLEND_DESC1));
static_assert(sizeof(VMSVGA3DD3D10DepthStencilDesc) == sizeof(D3D11_DEPTH_STENCIL_DESC));
static_assert(sizeof(VMSVGA3DD3D10RasterizerDesc) == sizeof(D3D11_RASTERIZER_DESC));
static_assert(sizeof(VMSVGA3DD3D11RasterizerDesc) == sizeof(D3D11_RASTERIZER_DESC1));
static_assert(sizeof(VMSVGA3DD3D10SamplerDesc) == sizeof(D3D11_SAMPLER_DESC));
SAME_FIELD(VMSVGA3DD3D11RTBlend, D3D11_RENDER_TARGET_BLEND_DESC1, logic_op, LogicOp);
SAME_FIELD(VMSVGA3DD3D11RTBlend, D3D11_RENDER_TARGET_BLEND_DESC1, write_mask,
           RenderTargetWriteMask);
// The stencil masks are single bytes between 32-bit fields, so this offset and that of the back
// face also prove that the padding after the masks agrees.
SAME_FIELD(VMSVGA3DD3D10DepthStencilDesc, D3D11_DEPTH_STENCIL_DESC, stencil_write_mask,
           StencilWriteMask);
SAME_FIELD(VMSVGA3DD3D10DepthStencilDesc, D3D11_DEPTH_STENCIL_DESC, back_face, BackFace);
SAME_FIELD(VMSVGA3DD3D11RasterizerDesc, D3D11_RASTERIZER_DESC1, forced_sample_count,
           ForcedSampleCount);
SAME_FIELD(VMSVGA3DD3D10SamplerDesc, D3D11_SAMPLER_DESC, border_color, BorderColor);
SAME_FIELD(VMSVGA3DD3D10SamplerDesc, D3D11_SAMPLER_DESC, max_lod, MaxLOD);

// A baseline the blend builders accept: each of the eight targets blends with factors 2 and 2 (ONE
// and ONE), operation 1 and write mask 0xF, with logic operations off and the independent flag
// clear. A test then changes a few fields, and a refusal can be put down to those.
SVGACOTableDXBlendStateEntry blend_entry()
{
    SVGACOTableDXBlendStateEntry e = {};
    for (uint32_t i = 0; i < 8; i++) {
        e.perRT[i] = {1, 2, 2, 1, 2, 2, 1, 0xF, 0, 0, 0};
    }
    return e;
}

// Each row puts one value into all four factor slots of target 0, so the colour and alpha tables
// are checked for source and destination alike.
TEST(VmvgaDXStates, BlendFactorTables)
{
    // By SVGA3D value: the colour and alpha factors of the device.
    struct Row {
        uint8_t value;
        uint32_t colour, alpha;
    };
    // Values 1 to 11 keep their number in the colour slots, while 12 to 17 move up by two over the
    // device's gap: 12 becomes 14 and 17 becomes 19. In the alpha slots a colour factor turns into
    // its alpha counterpart, so 9 gives DEST_COLOR for colour but DEST_ALPHA for alpha. Values 18
    // and 19 give the same results as 12 and 13. The unknown 0, 20 and 255 become ZERO and do not
    // cause a refusal.
    const Row rows[] = {
        {0, pub::ZERO, pub::ZERO},
        {1, pub::ZERO, pub::ZERO},
        {2, pub::ONE, pub::ONE},
        {3, pub::SRC_COLOR, pub::SRC_ALPHA},
        {4, pub::INV_SRC_COLOR, pub::INV_SRC_ALPHA},
        {5, pub::SRC_ALPHA, pub::SRC_ALPHA},
        {6, pub::INV_SRC_ALPHA, pub::INV_SRC_ALPHA},
        {7, pub::DEST_ALPHA, pub::DEST_ALPHA},
        {8, pub::INV_DEST_ALPHA, pub::INV_DEST_ALPHA},
        {9, pub::DEST_COLOR, pub::DEST_ALPHA},
        {10, pub::INV_DEST_COLOR, pub::INV_DEST_ALPHA},
        {11, pub::SRC_ALPHA_SAT, pub::SRC_ALPHA_SAT},
        {12, pub::BLEND_FACTOR, pub::BLEND_FACTOR},
        {13, pub::INV_BLEND_FACTOR, pub::INV_BLEND_FACTOR},
        {14, pub::SRC1_COLOR, pub::SRC1_ALPHA},
        {15, pub::INV_SRC1_COLOR, pub::INV_SRC1_ALPHA},
        {16, pub::SRC1_ALPHA, pub::SRC1_ALPHA},
        {17, pub::INV_SRC1_ALPHA, pub::INV_SRC1_ALPHA},
        {18, pub::BLEND_FACTOR, pub::BLEND_FACTOR},
        {19, pub::INV_BLEND_FACTOR, pub::INV_BLEND_FACTOR},
        {20, pub::ZERO, pub::ZERO},
        {255, pub::ZERO, pub::ZERO},
    };
    for (const Row &r : rows) {
        SVGACOTableDXBlendStateEntry e = blend_entry();
        e.perRT[0].srcBlend = e.perRT[0].srcBlendAlpha = r.value;
        e.perRT[0].destBlend = e.perRT[0].destBlendAlpha = r.value;
        VMSVGA3DD3D10BlendDesc d;
        ASSERT_EQ(vmsvga3d_d3d10_blend_state(&e, &d), VMSVGA3D_D3D10_LEVEL_10_0);
        // The cast makes a failure print the value as a number; a uint8_t would be streamed as a
        // character.
        EXPECT_EQ(d.render_target[0].src_blend, r.colour) << unsigned(r.value);
        EXPECT_EQ(d.render_target[0].dest_blend, r.colour) << unsigned(r.value);
        EXPECT_EQ(d.render_target[0].src_blend_alpha, r.alpha) << unsigned(r.value);
        EXPECT_EQ(d.render_target[0].dest_blend_alpha, r.alpha) << unsigned(r.value);
    }
}

// Targets 0 and 3 are given different values in every blend field, so each expected value shows
// which target it was taken from. The same entry is then changed step by step, and later checks
// rely on the earlier changes.
TEST(VmvgaDXStates, BlendPerTargetSources)
{
    SVGACOTableDXBlendStateEntry e = blend_entry();
    // Any nonzero flag has to arrive as exactly 1, so 7 is used here instead of 1.
    e.alphaToCoverageEnable = 7;
    e.perRT[0] = {1, 5, 6, 2, 7, 8, 3, 0x3, 0, 0, 0};
    e.perRT[3] = {0, 9, 10, 4, 11, 12, 5, 0x9, 0, 0, 0};
    VMSVGA3DD3D10BlendDesc d;
    ASSERT_EQ(vmsvga3d_d3d10_blend_state(&e, &d), VMSVGA3D_D3D10_LEVEL_10_0);
    EXPECT_EQ(d.alpha_to_coverage_enable, 1u);
    // The entry's own independent flag is still 0. The description needs 1 all the same, because
    // with 0 the device would apply target 0's enable and mask to every target and lose target 3's
    // 0 and 0x9.
    EXPECT_EQ(d.independent_blend_enable, 1u);
    // Shared factors and operations, own enable and mask.
    const VMSVGA3DD3D10RTBlend &rt3 = d.render_target[3];
    EXPECT_EQ(rt3.blend_enable, 0u);
    EXPECT_EQ(rt3.write_mask, 0x9);
    EXPECT_EQ(rt3.src_blend, (uint32_t)pub::SRC_ALPHA);
    EXPECT_EQ(rt3.dest_blend, (uint32_t)pub::INV_SRC_ALPHA);
    EXPECT_EQ(rt3.blend_op, 2u);
    EXPECT_EQ(rt3.src_blend_alpha, (uint32_t)pub::DEST_ALPHA);
    EXPECT_EQ(rt3.dest_blend_alpha, (uint32_t)pub::INV_DEST_ALPHA);
    EXPECT_EQ(rt3.blend_op_alpha, 3u);

    // With the flag set, target 3 uses its own factors: its source value 9 now gives DEST_COLOR,
    // where target 0's value 5 gave SRC_ALPHA before. Separate factors per target also raise the
    // required level from 10_0 to 10_1.
    e.independentBlendEnable = 1;
    ASSERT_EQ(vmsvga3d_d3d10_blend_state(&e, &d), VMSVGA3D_D3D10_LEVEL_10_1);
    EXPECT_EQ(d.render_target[3].src_blend, (uint32_t)pub::DEST_COLOR);
    EXPECT_EQ(d.render_target[3].blend_op, 4u);
    EXPECT_EQ(d.render_target[0].src_blend, (uint32_t)pub::SRC_ALPHA);

    VMSVGA3DD3D11BlendDesc d1;
    e.perRT[5].logicOpEnable = 1;
    e.perRT[5].logicOp = 12;
    // The older description has no room for a logic operation, so its builder reports the need
    // through the level alone, 11_1. The newer description carries the operation itself.
    ASSERT_EQ(vmsvga3d_d3d10_blend_state(&e, &d), VMSVGA3D_D3D10_LEVEL_11_1);
    ASSERT_EQ(vmsvga3d_d3d11_blend_state(&e, &d1), VMSVGA3D_D3D11_LEVEL_11_1);
    EXPECT_EQ(d1.independent_blend_enable, 1u);
    EXPECT_EQ(d1.render_target[5].logic_op_enable, 1u);
    EXPECT_EQ(d1.render_target[5].logic_op, 12u);
    EXPECT_EQ(d1.render_target[3].src_blend, (uint32_t)pub::DEST_COLOR);
    EXPECT_EQ(d1.render_target[4].logic_op_enable, 0u);
    // With the flag clear again, the newer description holds 0, whereas the older one held 1 for a
    // clear flag at the start of this test. The two builders cannot be assumed to treat the flag
    // alike.
    e.independentBlendEnable = 0;
    ASSERT_EQ(vmsvga3d_d3d11_blend_state(&e, &d1), VMSVGA3D_D3D11_LEVEL_11_1);
    EXPECT_EQ(d1.independent_blend_enable, 0u);
}

TEST(VmvgaDXStates, BlendUnknownOperations)
{
    struct Case {
        uint8_t enable, op, op_alpha, logic_enable, logic_op;
        bool accepted;
    };
    // Operations are checked when blending is enabled: 0 and 6 are refused and 5 passes, but 0 and
    // 9 pass on a target with blending off. Logic operations work the same way: 15 passes and 16
    // is refused when enabled, while 99 passes when disabled.
    const Case cases[] = {
        {1, 0, 1, 0, 0, false}, {1, 1, 6, 0, 0, false}, {1, 5, 5, 0, 0, true},
        {0, 0, 9, 0, 0, true},  {0, 1, 1, 1, 15, true}, {0, 1, 1, 1, 16, false},
        {0, 1, 1, 0, 99, true},
    };
    for (const Case &c : cases) {
        SVGACOTableDXBlendStateEntry e = blend_entry();
        // Without this flag the operations would come from target 0, and the bad values placed in
        // target 6 would go unnoticed.
        e.independentBlendEnable = 1;
        e.perRT[6].blendEnable = c.enable;
        e.perRT[6].blendOp = c.op;
        e.perRT[6].blendOpAlpha = c.op_alpha;
        e.perRT[6].logicOpEnable = c.logic_enable;
        e.perRT[6].logicOp = c.logic_op;
        VMSVGA3DD3D11BlendDesc d1;
        // A nonzero marker, so that reading 0 after a refusal proves the builder wrote to the
        // output and did not leave it as it was.
        d1.alpha_to_coverage_enable = 5;
        EXPECT_EQ(vmsvga3d_d3d11_blend_state(&e, &d1) != 0, c.accepted)
            << unsigned(c.op) << " " << unsigned(c.logic_op);
        if (!c.accepted) {
            EXPECT_EQ(d1.alpha_to_coverage_enable, 0u);
        }
    }
}

TEST(VmvgaDXStates, Rasterizer)
{
    struct Case {
        uint8_t fill, cull, multisample, forced;
        uint32_t fill_mode, multisample_enable;
        VMSVGA3DD3D10Level level;
    };
    // Fill modes 1 and 2 both become 2, and 3 stays 3. Multisample value 2 turns the flag off but
    // asks for level 10_1, while 3 turns it off at 10_0. A forced sample count of 4 outranks that
    // and asks for 11_1. An empty level means refusal, here for fill or cull values of 0 and 4.
    const Case cases[] = {
        {1, 1, 0, 0, 2, 0, VMSVGA3D_D3D10_LEVEL_10_0},
        {2, 2, 1, 0, 2, 1, VMSVGA3D_D3D10_LEVEL_10_0},
        {3, 3, 2, 0, 3, 0, VMSVGA3D_D3D10_LEVEL_10_1},
        {3, 3, 3, 0, 3, 0, VMSVGA3D_D3D10_LEVEL_10_0},
        {3, 1, 2, 4, 3, 0, VMSVGA3D_D3D10_LEVEL_11_1},
        {0, 1, 0, 0, 0, 0, {}},
        {4, 1, 0, 0, 0, 0, {}},
        {3, 0, 0, 0, 0, 0, {}},
        {3, 4, 0, 0, 0, 0, {}},
    };
    for (const Case &c : cases) {
        SVGACOTableDXRasterizerStateEntry e = {};
        e.fillMode = c.fill;
        e.cullMode = c.cull;
        e.multisampleEnable = c.multisample;
        e.forcedSampleCount = c.forced;
        e.frontCounterClockwise = 1;
        e.depthBias = -7;
        e.depthBiasClamp = 0.5f;
        e.slopeScaledDepthBias = -2.25f;
        e.depthClipEnable = 1;
        e.scissorEnable = 1;
        e.antialiasedLineEnable = 1;
        // The device's description has no line width, so a width other than 1 must neither cause a
        // refusal nor change the level.
        e.lineWidth = 3.0f;
        VMSVGA3DD3D10RasterizerDesc d;
        ASSERT_EQ(vmsvga3d_d3d10_rasterizer_state(&e, &d), c.level) << unsigned(c.fill);
        VMSVGA3DD3D11RasterizerDesc d1;
        // The newer builder reports 11_1 for each accepted entry, even one without a forced sample
        // count, and must refuse exactly the entries the older one refuses.
        EXPECT_EQ(vmsvga3d_d3d11_rasterizer_state(&e, &d1),
                  c.level ? VMSVGA3D_D3D11_LEVEL_11_1 : VMSVGA3D_D3D11_LEVEL_INVALID);
        if (!c.level) {
            continue;
        }
        EXPECT_EQ(d.fill_mode, c.fill_mode);
        EXPECT_EQ(d.cull_mode, c.cull);
        EXPECT_EQ(d.multisample_enable, c.multisample_enable);
        EXPECT_EQ(d.front_counter_clockwise, 1u);
        EXPECT_EQ(d.depth_bias, -7);
        EXPECT_EQ(d.depth_bias_clamp, 0.5f);
        EXPECT_EQ(d.slope_scaled_depth_bias, -2.25f);
        EXPECT_EQ(d.depth_clip_enable + d.scissor_enable + d.antialiased_line_enable, 3u);
        EXPECT_EQ(d1.forced_sample_count, c.forced);
        EXPECT_EQ(d1.depth_bias_clamp, 0.5f);
        EXPECT_EQ(d1.fill_mode, c.fill_mode);
    }
}

TEST(VmvgaDXStates, RasterizerEntries)
{
    SVGA3dCmdDXDefineRasterizerState cmd = {};
    cmd.rasterizerId = 4;
    cmd.fillMode = 3;
    cmd.cullMode = 2;
    cmd.depthBias = 9;
    cmd.lineWidth = 2.5f;
    cmd.lineStippleEnable = 1;
    cmd.lineStippleFactor = 3;
    cmd.lineStipplePattern = 0xF0F0;
    SVGACOTableDXRasterizerStateEntry e;
    // Filled with 0xAA first, so the zeros expected in the forced sample count and the mustBeZero
    // bytes can only come from the define operation writing them.
    memset(&e, 0xAA, sizeof(e));
    ASSERT_EQ(vmsvga3d_d3d10_rasterizer_define_entry(&cmd, &e), VMSVGA3D_D3D10_LEVEL_10_0);
    EXPECT_EQ(e.fillMode, 3);
    EXPECT_EQ(e.depthBias, 9);
    EXPECT_EQ(e.lineWidth, 2.5f);
    EXPECT_EQ(e.lineStipplePattern, 0xF0F0);
    EXPECT_EQ(e.forcedSampleCount, 0);
    EXPECT_EQ(e.mustBeZero[0] | e.mustBeZero[1] | e.mustBeZero[2], 0);

    // The cull mode is left at 0, which the description builder refuses, yet the define succeeds:
    // defining an entry records the guest's values and does not judge them.
    SVGA3dCmdDXDefineRasterizerState_v2 v2 = {};
    v2.fillMode = 2;
    v2.forcedSampleCount = 4;
    ASSERT_EQ(vmsvga3d_d3d11_rasterizer_define_entry(&v2, &e), VMSVGA3D_D3D11_LEVEL_11_1);
    EXPECT_EQ(e.forcedSampleCount, 4);
    // A count the entry cannot hold stays a count, never becomes 0.
    v2.forcedSampleCount = 0x100;
    ASSERT_EQ(vmsvga3d_d3d11_rasterizer_define_entry(&v2, &e), VMSVGA3D_D3D11_LEVEL_11_1);
    // 0x100 cut down to a byte would be 0, which reads as no forced count and would lower the
    // level the entry needs. The count is held at 255 instead.
    EXPECT_EQ(e.forcedSampleCount, 0xFF);
    EXPECT_EQ(vmsvga3d_d3d10_rasterizer_define_entry(nullptr, &e), 0);
    EXPECT_EQ(vmsvga3d_d3d11_rasterizer_define_entry(&v2, nullptr), 0);
    ASSERT_EQ(vmsvga3d_d3d10_rasterizer_destroy_entry(&e), VMSVGA3D_D3D10_LEVEL_10_0);
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(&e);
    EXPECT_TRUE(std::all_of(bytes, bytes + 32, [](uint8_t b) { return b == 0; }));
}

TEST(VmvgaDXStates, Sampler)
{
    struct Case {
        uint32_t filter;
        uint8_t anisotropy, compare;
        uint32_t out_filter, out_anisotropy;
        bool accepted;
    };
    // Bit 0x40 selects anisotropic filtering whatever the low bits say, so 0x40 becomes the full
    // anisotropic filter and 0xC5 its comparison form. Anisotropy is clamped to 1 through 16: 0
    // gives 1, and 17 and 255 give 16. With bit 0x80 the comparison function must be known, so 0
    // and 9 are refused, though 0 passes without that bit. Filters 0x200 and 0x02 are refused.
    const Case cases[] = {
        {0xC5, 0, 4, pub::FILTER_COMPARISON_ANISOTROPIC, 1, true},
        {0x55, 17, 0, D3D11_FILTER_ANISOTROPIC, 16, true},
        {0x40, 255, 0, D3D11_FILTER_ANISOTROPIC, 16, true},
        {0x15, 5, 0, 0x15, 5, true},
        {0x94, 16, 8, 0x94, 16, true},
        {0x80, 1, 0, 0, 0, false},
        {0x80, 1, 9, 0, 0, false},
        {0x200, 1, 0, 0, 0, false},
        {0x02, 1, 0, 0, 0, false},
    };
    for (const Case &c : cases) {
        SVGACOTableDXSamplerEntry e = {};
        e.filter = c.filter;
        e.addressU = 1;
        e.addressV = 3;
        e.addressW = 5;
        e.maxAnisotropy = c.anisotropy;
        e.comparisonFunc = c.compare;
        e.mipLODBias = -1.5f;
        e.borderColor[0] = 0.25f;
        // An infinite border colour has to pass through unchanged, without clamping.
        e.borderColor[3] = -INFINITY;
        e.minLOD = 1.0f;
        e.maxLOD = 3.5f;
        VMSVGA3DD3D10SamplerDesc d;
        VMSVGA3DD3D10Level level = vmsvga3d_d3d10_sampler_state(&e, &d);
        ASSERT_EQ(level != 0, c.accepted) << std::hex << c.filter;
        // This call fills the same description again, so the field checks below read the newer
        // builder's result, while the level checked is the older builder's.
        EXPECT_EQ(vmsvga3d_d3d11_sampler_state(&e, &d) != 0, c.accepted);
        if (!c.accepted) {
            continue;
        }
        EXPECT_EQ(level, VMSVGA3D_D3D10_LEVEL_10_0);
        EXPECT_EQ(d.filter, c.out_filter) << std::hex << c.filter;
        EXPECT_EQ(d.max_anisotropy, c.out_anisotropy);
        // Each address mode gets its own decimal digit: 1 + 3 * 10 + 5 * 100 = 531, so swapped
        // axes would give a different sum.
        EXPECT_EQ(d.address_u + d.address_v * 10 + d.address_w * 100, 531u);
        EXPECT_EQ(d.comparison_func, c.compare);
        EXPECT_EQ(d.mip_lod_bias, -1.5f);
        EXPECT_EQ(d.border_color[0], 0.25f);
        EXPECT_EQ(d.border_color[3], -INFINITY);
        EXPECT_EQ(d.min_lod, 1.0f);
        EXPECT_EQ(d.max_lod, 3.5f);
    }
    for (uint8_t address : {0, 6, 255}) {
        SVGACOTableDXSamplerEntry e = {};
        e.addressU = e.addressV = e.addressW = 1;
        // U and W stay valid, so a refusal comes from V alone. The values tried lie just below the
        // accepted modes, just above them, and at the byte's maximum.
        e.addressV = address;
        VMSVGA3DD3D10SamplerDesc d;
        EXPECT_EQ(vmsvga3d_d3d10_sampler_state(&e, &d), 0) << unsigned(address);
    }
}

TEST(VmvgaDXStates, DepthStencil)
{
    // The two faces hold 1 to 4 and 5 to 8, so each value checked below names its own slot. The
    // face enables, fifth and sixth, are 0, yet the face operations still reach the description.
    SVGACOTableDXDepthStencilEntry e = {1, 1, 4, 1, 0, 0, 0x0F, 0xF0, 1, 2, 3, 4, 5, 6, 7, 8};
    VMSVGA3DD3D10DepthStencilDesc d;
    ASSERT_EQ(vmsvga3d_d3d10_depth_stencil_state(&e, &d), VMSVGA3D_D3D10_LEVEL_10_0);
    EXPECT_EQ(vmsvga3d_d3d11_depth_stencil_state(&e, &d), VMSVGA3D_D3D11_LEVEL_11_0);
    EXPECT_EQ(d.depth_enable, 1u);
    EXPECT_EQ(d.depth_func, 4u);
    EXPECT_EQ(d.stencil_read_mask, 0x0F);
    EXPECT_EQ(d.stencil_write_mask, 0xF0);
    EXPECT_EQ(d.front_face.fail_op, 1u);
    EXPECT_EQ(d.front_face.func, 4u);
    EXPECT_EQ(d.back_face.depth_fail_op, 6u);
    EXPECT_EQ(d.back_face.func, 8u);

    struct Case {
        uint8_t depth_enable, write_mask, func, stencil_enable, back_op;
        bool accepted;
    };
    // The depth function matters when depth is on: 0 is refused with it and passes without it.
    // Stencil operations follow the stencil enable, so 9 is refused with it and passes without it,
    // while 8 is the highest accepted value. A depth write mask of 2 is refused.
    const Case cases[] = {
        {1, 2, 1, 0, 1, false}, {1, 1, 0, 0, 1, false}, {0, 1, 0, 0, 1, true},
        {0, 0, 9, 1, 9, false}, {0, 0, 9, 0, 9, true},  {1, 0, 8, 1, 8, true},
    };
    for (const Case &c : cases) {
        SVGACOTableDXDepthStencilEntry k = {c.depth_enable,
                                            c.write_mask,
                                            c.func,
                                            c.stencil_enable,
                                            1,
                                            1,
                                            0,
                                            0,
                                            1,
                                            1,
                                            1,
                                            1,
                                            c.back_op,
                                            1,
                                            1,
                                            1};
        EXPECT_EQ(vmsvga3d_d3d10_depth_stencil_state(&k, &d) != 0, c.accepted)
            << unsigned(c.write_mask) << " " << unsigned(c.func) << " " << unsigned(c.back_op);
    }
}

// The entry operations copy a command into a table entry or clear the entry; the set plans check
// an id against the table's size and gather what a bind needs.
TEST(VmvgaDXStates, EntriesAndSetPlans)
{
    SVGA3dCmdDXDefineBlendState blend = {};
    blend.alphaToCoverageEnable = 1;
    blend.perRT[7].logicOp = 9;
    SVGACOTableDXBlendStateEntry be;
    // The pattern shows which bytes each operation touches: define leaves the padding at 0x5A,
    // whereas destroy clears it along with the fields.
    memset(&be, 0x5A, sizeof(be));
    ASSERT_EQ(vmsvga3d_d3d10_blend_define_entry(&blend, &be), VMSVGA3D_D3D10_LEVEL_10_0);
    EXPECT_EQ(be.perRT[7].logicOp, 9);
    EXPECT_EQ(be.independentBlendEnable, 0);
    EXPECT_EQ(be.pad1[6], 0x5A5A5A5Au);
    ASSERT_EQ(vmsvga3d_d3d10_blend_destroy_entry(&be), VMSVGA3D_D3D10_LEVEL_10_0);
    EXPECT_EQ(be.pad1[6], 0u);

    SVGA3dCmdDXDefineSamplerState sampler = {};
    sampler.filter = 0x55;
    sampler.borderColor[2] = 0.5f;
    sampler.maxLOD = 12.0f;
    SVGACOTableDXSamplerEntry se;
    memset(&se, 0x11, sizeof(se));
    ASSERT_EQ(vmsvga3d_d3d10_sampler_define_entry(&sampler, &se), VMSVGA3D_D3D10_LEVEL_10_0);
    EXPECT_EQ(se.filter, 0x55u);
    EXPECT_EQ(se.borderColor[2], 0.5f);
    EXPECT_EQ(se.maxLOD, 12.0f);
    EXPECT_EQ(se.pad2[0], 0x11111111u);
    EXPECT_EQ(vmsvga3d_d3d10_sampler_define_entry(nullptr, &se), 0);
    ASSERT_EQ(vmsvga3d_d3d10_sampler_destroy_entry(&se), VMSVGA3D_D3D10_LEVEL_10_0);
    EXPECT_EQ(se.filter, 0u);

    SVGA3dCmdDXDefineDepthStencilState ds = {7, {1, 1, 2, 0, 1, 1, 3, 4, 1, 1, 1, 1, 1, 1, 1, 1}};
    SVGACOTableDXDepthStencilEntry de = {};
    ASSERT_EQ(vmsvga3d_d3d10_depth_stencil_define_entry(&ds, &de), VMSVGA3D_D3D10_LEVEL_10_0);
    EXPECT_EQ(de.stencilWriteMask, 4);
    EXPECT_EQ(vmsvga3d_d3d10_depth_stencil_destroy_entry(nullptr), 0);

    SVGA3dCmdDXSetBlendState set = {5, {0.1f, 0.2f, 0.3f, 0.4f}, 0xFF00FF00};
    VMSVGA3DD3D10BlendStateSetPlan bp;
    // Ids count from 0, so id 5 lies outside a table of 5 entries and inside one of 6.
    EXPECT_EQ(vmsvga3d_d3d10_blend_state_set_plan(&set, 5, &bp), 0);
    ASSERT_EQ(vmsvga3d_d3d10_blend_state_set_plan(&set, 6, &bp), VMSVGA3D_D3D10_LEVEL_10_0);
    EXPECT_EQ(bp.blend_factor[3], 0.4f);
    EXPECT_EQ(bp.sample_mask, 0xFF00FF00u);
    EXPECT_TRUE(bp.shadow_update && bp.immediate_bind);
    // The invalid id is exempt from the range check and is accepted even with an empty table, so a
    // guest can unbind its state.
    set.blendId = SVGA3D_INVALID_ID;
    EXPECT_EQ(vmsvga3d_d3d10_blend_state_set_plan(&set, 0, &bp), VMSVGA3D_D3D10_LEVEL_10_0);

    SVGA3dCmdDXSetDepthStencilState dss = {3, 0x80};
    VMSVGA3DD3D10DepthStencilStateSetPlan dp;
    EXPECT_EQ(vmsvga3d_d3d10_depth_stencil_state_set_plan(&dss, 3, &dp), 0);
    ASSERT_EQ(vmsvga3d_d3d10_depth_stencil_state_set_plan(&dss, 4, &dp), VMSVGA3D_D3D10_LEVEL_10_0);
    EXPECT_EQ(dp.stencil_ref, 0x80u);

    VMSVGA3DD3D10RasterizerStateSetPlan rp;
    EXPECT_EQ(vmsvga3d_d3d10_rasterizer_state_set_plan(2, 2, &rp), 0);
    EXPECT_EQ(vmsvga3d_d3d10_rasterizer_state_set_plan(1, 2, &rp), VMSVGA3D_D3D10_LEVEL_10_0);
    EXPECT_EQ(vmsvga3d_d3d10_rasterizer_state_set_plan(SVGA3D_INVALID_ID, 0, &rp),
              VMSVGA3D_D3D10_LEVEL_10_0);
    // The invalid id stays in the plan unchanged, which lets whoever carries out the plan tell an
    // unbind from a bind.
    EXPECT_EQ(rp.rasterizer_id, SVGA3D_INVALID_ID);
    EXPECT_EQ(vmsvga3d_d3d10_rasterizer_state_set_plan(1, 2, nullptr), 0);
}
} // namespace
