// The plans of the binding commands: slot and table bounds, which ids are
// kept when a sampler list is refused part-way, and the remembered
// render-target count.
#include "hw/display/svga3d/dx/objects.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{
// Each test hands raw command arguments to a planning function and checks the returned level and
// the fields of the plan it fills. No device or context is set up: the bounds that would come from
// a context, such as table sizes and the previous target count, are passed in as plain numbers. A
// result of 0 means the request was refused. Several tests reuse one plan across calls, so the
// order of their checks matters.
constexpr uint32_t kNone = SVGA3D_INVALID_ID;

TEST(VmvgaDXBindPlan, ShaderResourceBoundsAndStages)
{
    // An empty level stands for a refusal; d3d10 picks which of the two entry points gets the row.
    struct Case {
        uint32_t start, type, count;
        bool d3d10;
        VMSVGA3DD3D10Level level;
    };
    // A range must start below slot 128 and end by it, so 127 with one view fits, while start 128
    // is refused even with no views. In the last row start plus count wraps to 1 in 32 bits, so a
    // bound check on the plain sum would let it through.
    const Case cases[] = {
        {0, 1, 128, true, VMSVGA3D_D3D10_LEVEL_10_0},
        {0, 1, 129, true, {}},
        {127, 2, 1, true, VMSVGA3D_D3D10_LEVEL_10_0},
        {127, 2, 2, true, {}},
        {128, 1, 0, true, {}},
        {0, 0, 1, true, {}},
        {0, 3, 1, true, VMSVGA3D_D3D10_LEVEL_10_0},
        {0, 4, 1, true, {}},
        {0, 4, 1, false, VMSVGA3D_D3D10_LEVEL_11_0},
        {0, 6, 1, false, VMSVGA3D_D3D10_LEVEL_11_0},
        {0, 7, 1, false, {}},
        {5, 1, 0, true, VMSVGA3D_D3D10_LEVEL_10_0},
        {0xFFFFFFFF, 1, 2, true, {}},
    };
    // There are 129 entries so that the oversized count still has real memory behind it. Id 9 is
    // the highest that a table of 10 holds.
    std::vector<uint32_t> ids(129, kNone);
    ids[0] = 9;
    for (const Case &c : cases) {
        VMSVGA3DD3D10ShaderResourceSetPlan plan;
        // The first entry point takes types 1 to 3. The second is given an exclusive type limit,
        // here 7, so type 6 passes and reports level 11.0.
        VMSVGA3DD3D10Level level =
            c.d3d10 ? vmsvga3d_d3d10_shader_resources_set_plan(c.start, c.type, c.count, ids.data(),
                                                               10, &plan)
                    : vmsvga3d_dx_shader_resources_set_plan(c.start, c.type, 7, c.count, ids.data(),
                                                            10, &plan);
        EXPECT_EQ(level, c.level) << c.start << " " << c.type << " " << c.count;
        if (level) {
            EXPECT_EQ(plan.stage_index, c.type - 1);
            EXPECT_EQ(plan.start_view, c.start);
            EXPECT_EQ(plan.shadow_update_count, c.count);
            EXPECT_TRUE(plan.shadow_update_atomic && plan.ensure_views_at_draw);
            EXPECT_FALSE(plan.bind_full_table_at_draw || plan.bind_every_draw);
            EXPECT_EQ(plan.bind_timing, VMSVGA3D_D3D10_BIND_DRAW_SETUP);
            // An empty set stores no id, so slot 0 is checked only when something was supplied.
            if (c.count) {
                EXPECT_EQ(plan.ids[0], 9u);
            }
        }
    }
    VMSVGA3DD3D10ShaderResourceSetPlan plan;
    EXPECT_EQ(vmsvga3d_d3d10_shader_resources_set_plan(0, 1, 1, nullptr, 10, &plan), 0);
    EXPECT_EQ(vmsvga3d_d3d10_shader_resources_set_plan(0, 1, 0, nullptr, 10, nullptr), 0);
}

TEST(VmvgaDXBindPlan, ShaderResourceIdsAgainstTheTable)
{
    // Ids are the view table's entries or none; one bad id refuses all.
    const uint32_t ids[] = {3, kNone, 9, 10};
    VMSVGA3DD3D10ShaderResourceSetPlan plan;
    // The marker 77 shows whether a call wrote to the plan: it is replaced on success here and
    // must survive the refusal below.
    plan.ids[0] = 77;
    EXPECT_EQ(vmsvga3d_d3d10_shader_resources_set_plan(2, 1, 3, ids, 10, &plan),
              VMSVGA3D_D3D10_LEVEL_10_0);
    EXPECT_EQ(plan.ids[0], 3u);
    EXPECT_EQ(plan.ids[1], kNone);
    EXPECT_EQ(plan.ids[2], 9u);
    // Slots beyond the count read 0, not the none id. Since 0 is also a valid view id, a reader
    // has to stop at the count.
    EXPECT_EQ(plan.ids[3], 0u);
    VMSVGA3DD3D10ShaderResourceSetPlan refused;
    refused.ids[0] = 77;
    // The fourth id, 10, equals the table size and is therefore out of range.
    EXPECT_EQ(vmsvga3d_d3d10_shader_resources_set_plan(2, 1, 4, ids, 10, &refused), 0);
    EXPECT_EQ(refused.ids[0], 77u);
}

TEST(VmvgaDXBindPlan, SamplersKeepTheAcceptedPrefix)
{
    const uint32_t ids[] = {1, kNone, 40, 2};
    VMSVGA3DD3D10SamplerSetPlan plan;
    // With a table of 40, id 40 at index 2 is the first bad one. The call returns 0, yet the two
    // ids before it stay in the plan; the valid 2 after it is not counted.
    EXPECT_EQ(vmsvga3d_d3d10_samplers_set_plan(3, 2, 4, ids, 40, &plan), 0);
    EXPECT_EQ(plan.shadow_update_count, 2u);
    EXPECT_EQ(plan.ids[0], 1u);
    EXPECT_EQ(plan.ids[1], kNone);
    EXPECT_EQ(plan.start_sampler, 3u);
    EXPECT_EQ(plan.stage_index, 1u);
    EXPECT_TRUE(plan.partial_shadow_update_on_failure);

    // One more table entry makes id 40 valid, and the same list is taken whole.
    EXPECT_EQ(vmsvga3d_d3d10_samplers_set_plan(3, 2, 4, ids, 41, &plan), VMSVGA3D_D3D10_LEVEL_10_0);
    EXPECT_EQ(plan.shadow_update_count, 4u);
    EXPECT_EQ(plan.count, 4u);
    EXPECT_EQ(plan.ids[2], 40u);
    EXPECT_EQ(plan.bind_timing, VMSVGA3D_D3D10_BIND_IMMEDIATE);

    // Here limit is the exclusive bound on type: type 4 fails under limit 4, type 6 passes under
    // limit 7.
    struct Case {
        uint32_t start, type, limit, count;
        VMSVGA3DD3D10Level level;
    };
    const Case cases[] = {
        {15, 1, 4, 1, VMSVGA3D_D3D10_LEVEL_10_0},
        {15, 1, 4, 2, {}},
        {16, 1, 4, 0, {}},
        {0, 1, 4, 16, VMSVGA3D_D3D10_LEVEL_10_0},
        {0, 1, 4, 17, {}},
        {0, 6, 7, 1, VMSVGA3D_D3D10_LEVEL_11_0},
        {0, 4, 4, 1, {}},
    };
    // Id 0 is valid in a table of one, so only the slot range and the type decide these rows.
    uint32_t many[17] = {};
    for (const Case &c : cases) {
        EXPECT_EQ(vmsvga3d_dx_samplers_set_plan(c.start, c.type, c.limit, c.count, many, 1, &plan),
                  c.level)
            << c.start << " " << c.count;
    }
}

TEST(VmvgaDXBindPlan, ViewportsAndScissors)
{
    SVGA3dViewport vp[17] = {};
    vp[15] = {1, 2, 3, 4, 0.25f, 0.75f};
    VMSVGA3DD3D10ViewportsSetPlan plan;
    EXPECT_EQ(vmsvga3d_d3d10_viewports_set_plan(16, vp, &plan), VMSVGA3D_D3D10_LEVEL_10_0);
    EXPECT_EQ(plan.viewports[15].maxDepth, 0.75f);
    EXPECT_TRUE(plan.shadow_update && plan.preserve_unspecified_slots && plan.immediate_bind);
    EXPECT_EQ(vmsvga3d_d3d10_viewports_set_plan(17, vp, &plan), 0);
    EXPECT_EQ(vmsvga3d_d3d10_viewports_set_plan(1, nullptr, &plan), 0);
    // A null list is fine when nothing is to be read from it. The plan still held 0.75 in slot 15
    // from the first call, so the 0 below shows that old entries do not carry over.
    EXPECT_EQ(vmsvga3d_d3d10_viewports_set_plan(0, nullptr, &plan), VMSVGA3D_D3D10_LEVEL_10_0);
    EXPECT_EQ(plan.count, 0u);
    EXPECT_EQ(plan.viewports[15].maxDepth, 0.0f);

    SVGA3dViewport out[16] = {};
    EXPECT_EQ(vmsvga3d_d3d10_viewports(vp, 16, out), VMSVGA3D_D3D10_LEVEL_10_0);
    EXPECT_EQ(out[15].width, 3.0f);
    EXPECT_EQ(vmsvga3d_d3d10_viewports(vp, 17, out), 0);

    SVGASignedRect rects[17] = {};
    // Negative edges must come through unchanged, as scissor coordinates are signed.
    rects[2] = {-5, -6, 7, 8};
    VMSVGA3DD3D10ScissorPlan scissor;
    EXPECT_EQ(vmsvga3d_d3d10_scissor_plan(3, rects, &scissor), VMSVGA3D_D3D10_LEVEL_10_0);
    EXPECT_EQ(scissor.rects[2].left, -5);
    EXPECT_TRUE(scissor.shadow_update && scissor.native_layout_identical && scissor.immediate_bind);
    EXPECT_EQ(vmsvga3d_d3d10_scissor_plan(17, rects, &scissor), 0);
    EXPECT_EQ(vmsvga3d_d3d10_scissor_plan(2, nullptr, &scissor), 0);
    EXPECT_EQ(vmsvga3d_d3d10_scissor_plan(0, nullptr, &scissor), VMSVGA3D_D3D10_LEVEL_10_0);
    EXPECT_EQ(scissor.count, 0u);
}

TEST(VmvgaDXBindPlan, RenderTargets)
{
    const uint32_t ids[] = {5, kNone, 7, kNone};
    VMSVGA3DD3D10RenderTargetsSetPlan plan;
    // The arguments after the list are the depth-stencil table size, the render-target table size
    // and the previous count. The last bound target sits at index 2, so 3 is remembered although 4
    // were supplied; the gap at index 1 still counts.
    EXPECT_EQ(vmsvga3d_d3d10_render_targets_set_plan(2, 4, ids, 3, 8, 6, &plan),
              VMSVGA3D_D3D10_LEVEL_10_0);
    EXPECT_EQ(plan.remembered_count, 3u);
    EXPECT_EQ(plan.supplied_count, 4u);
    EXPECT_EQ(plan.shadow_update_count, 4u);
    EXPECT_EQ(plan.previous_remembered_count, 6u);
    EXPECT_EQ(plan.depth_stencil_view_id, 2u);
    EXPECT_EQ(plan.ids[2], 7u);
    EXPECT_EQ(plan.ids[4], 0u);
    EXPECT_TRUE(plan.shadow_update_atomic && plan.backend_set_is_noop && plan.ensure_dsv_at_draw &&
                plan.ensure_all_rtv_slots_at_draw && plan.bind_at_draw_setup);
    EXPECT_FALSE(plan.preserve_unspecified_slots);

    const uint32_t none[] = {kNone, kNone};
    // The none id is exempt from the table check, so it passes even with both tables empty.
    EXPECT_EQ(vmsvga3d_d3d10_render_targets_set_plan(kNone, 2, none, 0, 0, 0, &plan),
              VMSVGA3D_D3D10_LEVEL_10_0);
    EXPECT_EQ(plan.remembered_count, 0u);

    uint32_t nine[9] = {};
    EXPECT_EQ(vmsvga3d_d3d10_render_targets_set_plan(kNone, 9, nine, 1, 1, 0, &plan), 0);
    // The ids are valid here; the previous count of 9 alone, above the eight slots, causes the
    // refusal.
    EXPECT_EQ(vmsvga3d_d3d10_render_targets_set_plan(kNone, 8, nine, 1, 1, 9, &plan), 0);
    EXPECT_EQ(vmsvga3d_d3d10_render_targets_set_plan(kNone, 1, nullptr, 1, 1, 0, &plan), 0);
    // The depth-stencil id against its own table, the others against theirs.
    EXPECT_EQ(vmsvga3d_d3d10_render_targets_set_plan(3, 4, ids, 3, 8, 0, &plan), 0);
    EXPECT_EQ(vmsvga3d_d3d10_render_targets_set_plan(2, 4, ids, 3, 7, 0, &plan), 0);
    // Eight is the limit for both the supplied and the previous count, and both are accepted at
    // it.
    EXPECT_EQ(vmsvga3d_d3d10_render_targets_set_plan(kNone, 8, nine, 0, 1, 8, &plan),
              VMSVGA3D_D3D10_LEVEL_10_0);
    EXPECT_EQ(plan.remembered_count, 8u);
}
} // namespace
