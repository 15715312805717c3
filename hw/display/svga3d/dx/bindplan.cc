// The plans of the commands that bind shader-resource views, samplers,
// viewports, scissor rectangles and render targets: each checks the guest's
// command against the slot counts and object-table sizes and copies what the
// context's shadow is to hold. Nothing here touches device state.
#include "util/osdep.h"
#include "hw/display/svga3d/dx/objects.h"

namespace
{
// COUNT elements from SRC; an empty list may come without its array.
template <typename T> void copy_list(T *dst, const T *src, uint32_t count)
{
    // The test guards the pointer as well as the copy: memcpy must not be given a null SRC even
    // for zero bytes, and the callers accept a null array when COUNT is 0. COUNT has to be bounded
    // by the caller, since nothing here knows the size of DST.
    if (count) {
        memcpy(dst, src, count * sizeof(*src));
    }
}

// An id names a table entry or unbinds.
bool id_usable(uint32_t id, uint32_t entry_count)
{
    // The invalid id passes even when the table is empty. With 8 entries, id 7 passes and id 8 is
    // refused.
    return id == SVGA3D_INVALID_ID || id < entry_count;
}

// The stage's slot range: START..START+COUNT within SLOTS, and a shader type
// of 1 up to below TYPE_LIMIT.
bool slots_usable(uint32_t start, uint32_t count, uint32_t slots, const uint32_t *ids,
                  uint32_t shader_type, uint32_t type_limit)
{
    // The order matters: START is known to be below SLOTS before the subtraction, so SLOTS - START
    // cannot wrap, and START + COUNT, which could wrap for guest values, is never formed. With 16
    // slots and START 14, a COUNT of 2 passes and 3 is refused. START equal to SLOTS is refused
    // even for an empty list.
    return start < slots && count <= slots - start && (count == 0 || ids) && shader_type != 0 &&
           shader_type < type_limit;
}

// Vertex, pixel and geometry stages are 10_0; hull, domain and compute 11_0.
VMSVGA3DD3D10Level stage_level(uint32_t shader_type)
{
    // Type 0 would land in the 10_0 branch, so slots_usable has to have refused it first. The
    // level follows the type alone: pixel shaders give 10_0 even when the caller's TYPE_LIMIT
    // admits compute.
    return shader_type <= 3 ? VMSVGA3D_D3D10_LEVEL_10_0 : VMSVGA3D_D3D10_LEVEL_11_0;
}

// The limit is exclusive: types 1 to 3 pass, so the two wrappers that use it never report 11_0.
constexpr uint32_t kD3D10TypeLimit = 4;
} // namespace

VMSVGA3DD3D10Level vmsvga3d_dx_shader_resources_set_plan(uint32_t start_view, uint32_t shader_type,
                                                         uint32_t type_limit, uint32_t count,
                                                         const uint32_t *ids, uint32_t entry_count,
                                                         VMSVGA3DD3D10ShaderResourceSetPlan *plan)
{
    // PLAN is tested before anything else, and a refusal here or in the id loop leaves *PLAN as
    // the caller had it.
    if (!plan ||
        !slots_usable(start_view, count, SVGA3D_DX_MAX_SRVIEWS, ids, shader_type, type_limit)) {
        return VMSVGA3D_D3D10_LEVEL_INVALID;
    }
    // All ids are checked before the plan is reset, so one bad id refuses the whole command. The
    // sampler plan below differs: it keeps the ids ahead of the bad one.
    for (uint32_t i = 0; i < count; i++) {
        if (!id_usable(ids[i], entry_count)) {
            return VMSVGA3D_D3D10_LEVEL_INVALID;
        }
    }
    *plan = {};
    // Shader types count from 1 and stages from 0, so type 3 becomes stage 2. Type 0 was refused
    // above, so this cannot wrap.
    plan->stage_index = shader_type - 1;
    plan->start_view = start_view;
    plan->count = count;
    // The list is stored from index 0, not from START_VIEW: ids[i] belongs to slot START_VIEW + i.
    copy_list(plan->ids, ids, count);
    // The update count equals COUNT because an accepted command is stored as a whole or not at
    // all.
    plan->shadow_update_count = count;
    plan->shadow_update_atomic = true;
    plan->ensure_views_at_draw = true;
    plan->bind_timing = VMSVGA3D_D3D10_BIND_DRAW_SETUP;
    return stage_level(shader_type);
}

VMSVGA3DD3D10Level
vmsvga3d_d3d10_shader_resources_set_plan(uint32_t start_view, uint32_t shader_type, uint32_t count,
                                         const uint32_t *ids, uint32_t entry_count,
                                         VMSVGA3DD3D10ShaderResourceSetPlan *plan)
{
    return vmsvga3d_dx_shader_resources_set_plan(start_view, shader_type, kD3D10TypeLimit, count,
                                                 ids, entry_count, plan);
}

VMSVGA3DD3D10Level vmsvga3d_dx_samplers_set_plan(uint32_t start_sampler, uint32_t shader_type,
                                                 uint32_t type_limit, uint32_t count,
                                                 const uint32_t *ids, uint32_t entry_count,
                                                 VMSVGA3DD3D10SamplerSetPlan *plan)
{
    // A refusal at this point leaves *PLAN untouched, while a bad id further down returns the same
    // level with the plan filled. A caller that reads shadow_update_count after a failure must
    // therefore have cleared the plan beforehand.
    if (!plan ||
        !slots_usable(start_sampler, count, SVGA3D_DX_MAX_SAMPLERS, ids, shader_type, type_limit)) {
        return VMSVGA3D_D3D10_LEVEL_INVALID;
    }
    *plan = {};
    plan->stage_index = shader_type - 1;
    plan->start_sampler = start_sampler;
    plan->count = count;
    plan->partial_shadow_update_on_failure = true;
    plan->bind_timing = VMSVGA3D_D3D10_BIND_IMMEDIATE;
    // The ids before a bad one may still be stored by the caller.
    for (uint32_t i = 0; i < count; i++) {
        // With four ids of which the third is bad, the result is INVALID, ids[0] and ids[1] are
        // filled, shadow_update_count is 2 and count is still 4.
        if (!id_usable(ids[i], entry_count)) {
            return VMSVGA3D_D3D10_LEVEL_INVALID;
        }
        plan->ids[i] = ids[i];
        // Raised only after the id is stored, so it is at each moment the number of good leading
        // ids. After a failure this, not count, says how much may go to the shadow.
        plan->shadow_update_count = i + 1;
    }
    return stage_level(shader_type);
}

VMSVGA3DD3D10Level vmsvga3d_d3d10_samplers_set_plan(uint32_t start_sampler, uint32_t shader_type,
                                                    uint32_t count, const uint32_t *ids,
                                                    uint32_t entry_count,
                                                    VMSVGA3DD3D10SamplerSetPlan *plan)
{
    return vmsvga3d_dx_samplers_set_plan(start_sampler, shader_type, kD3D10TypeLimit, count, ids,
                                         entry_count, plan);
}

VMSVGA3DD3D10Level vmsvga3d_d3d10_viewports_set_plan(uint32_t count,
                                                     const SVGA3dViewport *viewports,
                                                     VMSVGA3DD3D10ViewportsSetPlan *plan)
{
    // An empty list is a valid command and may come with a null array; the plan then has count 0.
    if (!plan || count > SVGA3D_DX_MAX_VIEWPORTS || (count && !viewports)) {
        return VMSVGA3D_D3D10_LEVEL_INVALID;
    }
    *plan = {};
    plan->count = count;
    copy_list(plan->viewports, viewports, count);
    plan->shadow_update = true;
    // Slots from COUNT upward are not part of the plan and are to keep what they held.
    plan->preserve_unspecified_slots = true;
    plan->immediate_bind = true;
    return VMSVGA3D_D3D10_LEVEL_10_0;
}

VMSVGA3DD3D10Level vmsvga3d_d3d10_viewports(const SVGA3dViewport *viewports, uint32_t count,
                                            SVGA3dViewport *out)
{
    // OUT may be null only when COUNT is 0. On success exactly COUNT elements are written and the
    // rest of OUT is left alone; on refusal nothing is written.
    if (count > SVGA3D_DX_MAX_VIEWPORTS || (count && (!viewports || !out))) {
        return VMSVGA3D_D3D10_LEVEL_INVALID;
    }
    copy_list(out, viewports, count);
    return VMSVGA3D_D3D10_LEVEL_10_0;
}

VMSVGA3DD3D10Level vmsvga3d_d3d10_scissor_plan(uint32_t count, const SVGASignedRect *rects,
                                               VMSVGA3DD3D10ScissorPlan *plan)
{
    // Scissor rectangles share the viewports' slot limit.
    if (!plan || count > SVGA3D_DX_MAX_VIEWPORTS || (count && !rects)) {
        return VMSVGA3D_D3D10_LEVEL_INVALID;
    }
    *plan = {};
    plan->count = count;
    copy_list(plan->rects, rects, count);
    plan->shadow_update = true;
    plan->native_layout_identical = true;
    plan->immediate_bind = true;
    return VMSVGA3D_D3D10_LEVEL_10_0;
}

VMSVGA3DD3D10Level vmsvga3d_d3d10_render_targets_set_plan(uint32_t depth_stencil_view_id,
                                                          uint32_t count, const uint32_t *ids,
                                                          uint32_t dsv_entry_count,
                                                          uint32_t rtv_entry_count,
                                                          uint32_t previous_remembered_count,
                                                          VMSVGA3DD3D10RenderTargetsSetPlan *plan)
{
    // The depth view is checked against its own table, apart from the colour views, and the
    // invalid id is accepted as "no depth view". The previous count is bounded too, because it is
    // handed on in the plan.
    if (!plan || count > SVGA3D_DX_MAX_RENDER_TARGETS ||
        previous_remembered_count > SVGA3D_DX_MAX_RENDER_TARGETS || (count && !ids) ||
        !id_usable(depth_stencil_view_id, dsv_entry_count)) {
        return VMSVGA3D_D3D10_LEVEL_INVALID;
    }
    // A separate pass before the reset, so that a bad id leaves *PLAN unchanged.
    for (uint32_t i = 0; i < count; i++) {
        if (!id_usable(ids[i], rtv_entry_count)) {
            return VMSVGA3D_D3D10_LEVEL_INVALID;
        }
    }
    *plan = {};
    plan->depth_stencil_view_id = depth_stencil_view_id;
    plan->supplied_count = count;
    plan->previous_remembered_count = previous_remembered_count;
    for (uint32_t i = 0; i < count; i++) {
        plan->ids[i] = ids[i];
        if (ids[i] != SVGA3D_INVALID_ID) {
            // Ends as one past the last slot that names a view; gaps before it are counted. The
            // ids {5, invalid, 7, invalid} give 3, and a list of invalid ids leaves the 0 set by
            // the reset.
            plan->remembered_count = i + 1;
        }
    }
    plan->shadow_update_count = count;
    plan->shadow_update_atomic = true;
    // Setting targets asks nothing of the host: the flags below leave making the views and binding
    // them to draw time.
    plan->backend_set_is_noop = true;
    plan->ensure_dsv_at_draw = true;
    plan->ensure_all_rtv_slots_at_draw = true;
    plan->bind_at_draw_setup = true;
    return VMSVGA3D_D3D10_LEVEL_10_0;
}
