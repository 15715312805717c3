// The draw-time setup of a DX context: setting state only records it in the
// context's shadow with dirty bits; before each draw or dispatch this step
// makes the host objects the pipeline uses, then applies each dirty piece
// in one fixed order (topology, blend, depth-stencil, viewports, scissors,
// rasterizer, samplers, output merger, compute UAVs, constant buffers,
// vertex and index buffers, shader resources, stream-output targets,
// shaders, input layout). A piece the host refuses is left unset, so the
// draw runs with host defaults rather than stale state.
#include "util/osdep.h"
#include "hw/display/svga3d/dx/pipeline.h"
#include "hw/display/svga3d/dx/pipeline_host.h"
#include "hw/display/svga3d/dx/draw.h"

#include <algorithm>
#include <cstring>

namespace
{
// Both buffer checks in the ensure step compare against this, and SVGA3D_INVALID_ID, being all
// ones, fails the same comparison, so an empty slot needs no test of its own.
constexpr uint32_t kMaxSid = 0x7FFF;

// Gates the work that needs feature level 11_0 or higher: unordered-access views, constant-buffer
// windows, and the newer topologies and rasterizer descriptions.
bool vgpu11(const vmsvga_state_s *s)
{
    return s->vgpu_generation == VMSVGA_VGPU_11;
}

// Clears BIT in C's dirty bits; whether it was set.
bool take(VMSVGA3DDXContext *c, uint64_t bit)
{
    // The bit is gone before the caller applies anything, so a piece the host then refuses is not
    // tried again until something marks it dirty. With dirty bits 0x1A0 and BIT 0x80 this returns
    // true and leaves 0x120. The output merger and the stream-output targets do not come through
    // here: they clear their bit only after a successful bind.
    bool set = c->renderer_dirty & bit;
    c->renderer_dirty &= ~bit;
    return set;
}

// The guest's definition of object ID in the context's table TYPE, or null for an unset id. ENTRY
// must be the record that TYPE holds: the cast is from an untyped pointer and nothing checks the
// pairing.
template <typename Entry>
const Entry *entry_of(vmsvga_state_s *s, uint32_t cid, uint32_t type, uint32_t id)
{
    return id == SVGA3D_INVALID_ID
               ? nullptr
               : static_cast<const Entry *>(vmsvga3d_dx_cotable_entry_ptr(s, cid, type, id));
}

void apply_topology(vmsvga_state_s *s, VMSVGA3DDXContext *c)
{
    uint32_t native;
    VMSVGA3DD3D10Level level =
        vmsvga3d_d3d10_primitive_topology(c->shadow.inputAssembly.topology, &native);
    // Level 0 means the topology did not map, and then NATIVE must not be read. Levels from 11_0
    // up pass only on a vgpu11 adapter.
    if (level && (level < VMSVGA3D_D3D10_LEVEL_11_0 || vgpu11(s))) {
        vmsvga3d_dx_host_set_primitive_topology(s->dxvk, native);
    }
}

void apply_blend(vmsvga_state_s *s, VMSVGA3DDXContext *c, uint32_t cid)
{
    uint32_t id = c->shadow.renderState.blendStateId;
    const auto *entry = entry_of<SVGACOTableDXBlendStateEntry>(s, cid, SVGA_COTABLE_BLENDSTATE, id);
    float factor[4];
    memcpy(factor, c->shadow.renderState.blendFactor, sizeof(factor));
    uint32_t mask = c->shadow.renderState.sampleMask;
    // The host object is made under the guest's own id, so the set call can name it by that id
    // once this has succeeded.
    if (entry && vmsvga3d_d3d10_blend_state_realize_live(s, cid, id, entry)) {
        vmsvga3d_dx_host_call(VMSVGA3D_DX_HOST(set_blend_state), s->dxvk, cid, id,
                              (const float *)factor, mask);
    } else {
        // The sample mask does not belong to the blend object, so it is still applied when there
        // is no usable blend state.
        vmsvga3d_dx_host_call(VMSVGA3D_DX_HOST(set_blend_state), s->dxvk, cid, SVGA3D_INVALID_ID,
                              (const float *)nullptr, mask);
    }
}

void apply_depth_stencil(vmsvga_state_s *s, VMSVGA3DDXContext *c, uint32_t cid)
{
    uint32_t id = c->shadow.renderState.depthStencilStateId;
    const auto *entry =
        entry_of<SVGACOTableDXDepthStencilEntry>(s, cid, SVGA_COTABLE_DEPTHSTENCIL, id);
    VMSVGA3DD3D10DepthStencilDesc desc;
    // The order of the tests matters: DESC is filled only by a successful translation, and the id
    // may be set only after the host has accepted its definition.
    if (entry && vmsvga3d_d3d10_depth_stencil_state(entry, &desc) &&
        vmsvga3d_dx_host_call(VMSVGA3D_DX_HOST(depth_stencil_state_define), s->dxvk, cid, id,
                              (const VMSVGA3DD3D10DepthStencilDesc *)&desc)) {
        vmsvga3d_dx_host_call(VMSVGA3D_DX_HOST(set_depth_stencil_state), s->dxvk, cid, id,
                              c->shadow.renderState.stencilRef);
    } else {
        vmsvga3d_dx_host_call(VMSVGA3D_DX_HOST(set_depth_stencil_state), s->dxvk, cid,
                              SVGA3D_INVALID_ID, 0u);
    }
}

void apply_rasterizer(vmsvga_state_s *s, VMSVGA3DDXContext *c, uint32_t cid)
{
    uint32_t id = c->shadow.renderState.rasterizerStateId;
    const auto *entry =
        entry_of<SVGACOTableDXRasterizerStateEntry>(s, cid, SVGA_COTABLE_RASTERIZERSTATE, id);
    VMSVGA3DD3D10RasterizerDesc desc;
    VMSVGA3DD3D11RasterizerDesc desc1;
    // The level picks the descriptor. 10_0 and 10_1 use the one filled here; 11_1 translates the
    // entry a second time into DESC1, on a vgpu11 adapter only. Any other level leaves DEFINED
    // false.
    VMSVGA3DD3D10Level level =
        entry ? vmsvga3d_d3d10_rasterizer_state(entry, &desc) : VMSVGA3D_D3D10_LEVEL_INVALID;
    bool defined = false;
    if (level == VMSVGA3D_D3D10_LEVEL_10_0 || level == VMSVGA3D_D3D10_LEVEL_10_1) {
        defined = vmsvga3d_dx_host_call(VMSVGA3D_DX_HOST(rasterizer_state_define), s->dxvk, cid, id,
                                        (const VMSVGA3DD3D10RasterizerDesc *)&desc);
    } else if (level == VMSVGA3D_D3D10_LEVEL_11_1 && vgpu11(s) &&
               vmsvga3d_d3d11_rasterizer_state(entry, &desc1) == VMSVGA3D_D3D11_LEVEL_11_1) {
        defined = vmsvga3d_dx_host_call(VMSVGA3D_DX_HOST(rasterizer_state1_define), s->dxvk, cid,
                                        id, (const VMSVGA3DD3D11RasterizerDesc *)&desc1);
    }
    // Called in either case, so a rasterizer state left from an earlier draw is replaced even when
    // the new one could not be defined.
    vmsvga3d_dx_host_call(VMSVGA3D_DX_HOST(set_rasterizer_state), s->dxvk, cid,
                          defined ? id : SVGA3D_INVALID_ID);
}

void apply_samplers(vmsvga_state_s *s, VMSVGA3DDXContext *c, uint32_t cid, uint32_t stage)
{
    const uint32_t *ids = c->shadow.shaderState[stage].samplers;
    for (uint32_t i = 0; i < SVGA3D_DX_MAX_SAMPLERS; i++) {
        const auto *entry =
            entry_of<SVGACOTableDXSamplerEntry>(s, cid, SVGA_COTABLE_SAMPLER, ids[i]);
        VMSVGA3DD3D10SamplerDesc desc;
        // Empty slots and entries that do not translate are passed over. An id used in two slots
        // is simply defined twice.
        if (entry && vmsvga3d_d3d10_sampler_state(entry, &desc)) {
            vmsvga3d_dx_host_call(VMSVGA3D_DX_HOST(sampler_state_define), s->dxvk, cid, ids[i],
                                  (const VMSVGA3DD3D10SamplerDesc *)&desc);
        }
    }
    // The whole slot range goes in one call, so slots the guest has emptied reach the host too.
    vmsvga3d_dx_host_call(VMSVGA3D_DX_HOST(set_samplers), s->dxvk, cid, stage, 0u,
                          SVGA3D_DX_MAX_SAMPLERS, ids);
}

// Constant buffers have no bit in renderer_dirty: the start slot and count kept per stage are the
// change record, and a count of zero means nothing to do.
void apply_constant_buffers(vmsvga_state_s *s, VMSVGA3DDXContext *c, uint32_t cid, uint32_t stages)
{
    for (uint32_t stage = 0; stage < stages; stage++) {
        uint32_t start = c->constant_buffer_start_slot[stage];
        uint32_t count = c->constant_buffer_num_buffers[stage];
        if (!count) {
            continue;
        }
        if (vgpu11(s)) {
            uint32_t first[SVGA3D_DX_MAX_CONSTBUFFERS] = {}, counts[SVGA3D_DX_MAX_CONSTBUFFERS];
            // Clamps the range to the slot array. With 16 slots, start 14 and count 5 give min(5,
            // 16 - 14) = 2. The inner min keeps the subtraction from wrapping when the start is
            // past the end.
            uint32_t n = std::min(count, SVGA3D_DX_MAX_CONSTBUFFERS - std::min(start, 16u));
            for (uint32_t i = 0; i < n; i++) {
                // The window of each binding in 16-byte constants.
                const SVGA3dConstantBufferBinding &b =
                    c->shadow.shaderState[stage].constantBuffers[start + i];
                uint32_t host, copy;
                vmsvga3d_dx_constant_buffer_sizes(b.sizeInBytes, &host, &copy);
                // FIRST stays zero, so each window begins at the start of its buffer. A host size
                // of 256 bytes gives a window of 16 constants.
                counts[i] = host / 16;
            }
            // This bind step numbers the stages from 1, while the host call in the other branch
            // takes them from 0.
            vmsvga3d_d3d11_constant_buffers_bind_live(s->dxvk, cid, stage + 1, start, n, first,
                                                      counts);
        } else if (start < VMSVGA3D_DX_CB_HOST_SLOTS) {
            vmsvga3d_dx_host_call(VMSVGA3D_DX_HOST(set_constant_buffers), s->dxvk, cid, stage,
                                  start, std::min(count, VMSVGA3D_DX_CB_HOST_SLOTS - start));
        }
        // The change record is emptied whatever the bind returned, so the next draw touches this
        // stage only after a new change.
        c->constant_buffer_start_slot[stage] = c->constant_buffer_num_buffers[stage] = 0;
    }
}

// False makes the whole setup fail. The dirty bit and any pending plan then survive, so the next
// draw tries the same bind again.
bool apply_stream_output(vmsvga_state_s *s, VMSVGA3DDXContext *c, uint32_t cid)
{
    if (!(c->renderer_dirty & VMSVGA3D_DX_DIRTY_SO_TARGETS)) {
        return true;
    }
    bool pending = c->pending_so_targets_valid;
    VMSVGA3DD3D10SOTargetsPlan plan;
    // A pending plan takes precedence. Without one the targets are rebuilt from the shadow.
    if (pending) {
        plan = c->pending_so_targets;
    } else if (!vmsvga3d_d3d10_so_targets_restore_plan(c->shadow.streamOut.targets, &plan)) {
        return false;
    }
    if (!vmsvga3d_d3d10_so_targets_bind_live(s, cid, &plan)) {
        return false;
    }
    c->pending_so_targets_valid = false;
    c->renderer_dirty &= ~VMSVGA3D_DX_DIRTY_SO_TARGETS;
    vmsvga_trace_line("VMVGA-DX-SO-TARGETS-BIND cid=%u count=%u source=%s\n", cid,
                      plan.backend_remembered_count, pending ? "pending" : "restore");
    return true;
}

void apply_input_layout(vmsvga_state_s *s, VMSVGA3DDXContext *c, uint32_t cid)
{
    if (!take(c, VMSVGA3D_DX_DIRTY_INPUT_LAYOUT)) {
        return;
    }
    uint32_t layout = c->shadow.inputAssembly.layoutId;
    uint32_t vs = c->shadow.shaderState[0].shaderId;
    // Direct3D checks an input layout against the input signature of a vertex shader, so the
    // layout is realized for this pair of ids. When either id is unset there is nothing to realize
    // and both are passed on as they are.
    if (layout != SVGA3D_INVALID_ID && vs != SVGA3D_INVALID_ID &&
        !vmsvga3d_d3d10_input_layout_realize_live(s, cid, layout, vs)) {
        // Only the layout is dropped; the vertex shader's id still goes to the host.
        layout = SVGA3D_INVALID_ID;
    }
    vmsvga3d_dx_host_call(VMSVGA3D_DX_HOST(set_input_layout), s->dxvk, cid, layout, vs);
}
} // namespace

// Runs at each setup without looking at the dirty bits. Results are not checked here, so one view
// that cannot be made does not stop the others.
void vmsvga3d_d3d10_pipeline_resources_views_ensure_live(vmsvga_state_s *s, uint32_t cid)
{
    VMSVGA3DDXContext *c = vmsvga3d_dx_context_get(s, cid);
    if (!c) {
        return;
    }
    vmsvga3d_d3d10_dsv_realize_live(s, cid, c->shadow.renderState.depthStencilViewId);
    // The clamp keeps the loop inside the shadow's fixed array whatever the recorded count is. The
    // loops below do the same.
    uint32_t targets = std::min(c->render_target_count, SVGA3D_DX_MAX_RENDER_TARGETS);
    for (uint32_t i = 0; i < targets; i++) {
        vmsvga3d_d3d10_rtv_realize_live(s, cid, c->shadow.renderState.renderTargetViewIds[i]);
    }
    if (vgpu11(s)) {
        auto ensure_uavs = [&](const uint32_t *ids, uint32_t bound) {
            for (uint32_t i = 0; i < std::min(bound, SVGA3D_DX_MAX_UAVIEWS); i++) {
                const auto *entry =
                    entry_of<SVGACOTableDXUAViewEntry>(s, cid, SVGA_COTABLE_UAVIEW, ids[i]);
                VMSVGA3DDxvkSurface *host = nullptr;
                uint32_t arrays = 0;
                if (entry && vmsvga3d_d3d11_uav_surface_live(s, entry, &host, &arrays)) {
                    vmsvga3d_d3d11_uav_ensure_live(s->dxvk, cid, ids[i], host, entry, arrays);
                }
            }
        };
        ensure_uavs(c->shadow.uaViewIds, c->uav_max_bound);
        // Graphics and compute views are both ensured, because draws and dispatches share this
        // step.
        ensure_uavs(c->shadow.csuaViewIds, c->cs_uav_max_bound);
    }
    for (uint32_t stage = 0; stage < SVGA3D_NUM_SHADERTYPE; stage++) {
        uint32_t bound = std::min(c->shader_resource_max_bound[stage], SVGA3D_DX_MAX_SRVIEWS);
        for (uint32_t i = 0; i < bound; i++) {
            vmsvga3d_d3d10_srv_realize_live(s, cid,
                                            c->shadow.shaderState[stage].shaderResources[i]);
        }
    }
    uint32_t buffers = std::min(c->vertex_buffer_max_bound, SVGA3D_DX_MAX_VERTEXBUFFERS);
    for (uint32_t i = 0; i < buffers; i++) {
        uint32_t sid = c->shadow.inputAssembly.vertexBuffers[i].sid;
        // Slots below the highest bound one may be empty, and those are skipped here.
        if (sid <= kMaxSid) {
            vmsvga3d_dx_pipeline_buffer_materialize_live(s, vmsvga3d_dx_pipeline_surface(s, sid),
                                                         VMSVGA3D_D3D10_RESOURCE_USE_BUFFER);
        }
    }
    uint32_t ib = c->shadow.inputAssembly.indexBufferSid;
    if (ib <= kMaxSid) {
        vmsvga3d_dx_pipeline_buffer_materialize_live(s, vmsvga3d_dx_pipeline_surface(s, ib),
                                                     VMSVGA3D_D3D10_RESOURCE_USE_BUFFER);
    }
}

// Binds render targets, depth-stencil view and graphics unordered-access views as one unit. On
// failure the dirty bit stays set, so the next setup tries again.
bool vmsvga3d_d3d10_pipeline_output_targets_live(vmsvga_state_s *s, uint32_t cid)
{
    VMSVGA3DDXContext *c = vmsvga3d_dx_context_get(s, cid);
    if (!c) {
        return false;
    }
    if (!(c->renderer_dirty & VMSVGA3D_DX_DIRTY_RENDER_TARGETS)) {
        return true;
    }
    uint32_t targets = std::min(c->render_target_count, SVGA3D_DX_MAX_RENDER_TARGETS);
    const uint32_t *rtvs = c->shadow.renderState.renderTargetViewIds;
    uint32_t dsv = c->shadow.renderState.depthStencilViewId;
    // The highest slot ever recorded decides, not whether a view is set now, so views the guest
    // has since removed are also cleared through the combined call.
    bool uav_slots = vgpu11(s) && c->uav_max_bound > 0;
    bool ok;
    if (uav_slots) {
        uint32_t count = 0;
        // COUNT becomes the last used slot plus one, with holes kept. Ids {5, unset, 7, unset}
        // give 3.
        for (uint32_t i = 0; i < std::min(c->uav_max_bound, SVGA3D_DX_MAX_UAVIEWS); i++) {
            if (c->shadow.uaViewIds[i] != SVGA3D_INVALID_ID) {
                count = i + 1;
            }
        }
        uint32_t splice = c->shadow.uavSpliceIndex;
        // Direct3D 11 numbers render targets and unordered-access views in one slot space, so the
        // views must start at or after the last target. With 3 targets a start of 2 is refused and
        // a start of 3 is accepted.
        if (count && splice < targets) {
            vmsvga_trace_line("VMVGA-DX-OM-REJECT cid=%u rt-count=%u uav-start=%u uav-count=%u "
                              "reason=uav-overlaps-rtv\n",
                              cid, targets, splice, count);
            ok = false;
        } else {
            uint32_t entry_count;
            const SVGACOTableDXUAViewEntry *entries = vmsvga3d_dx_uav_entries(s, cid, &entry_count);
            // The start is tested first so that the subtraction after it cannot wrap.
            ok = splice <= SVGA3D_DX_MAX_UAVIEWS && count <= SVGA3D_DX_MAX_UAVIEWS - splice &&
                 vmsvga3d_d3d11_graphics_uav_bind_live(s->dxvk, cid, targets, rtvs, dsv, splice,
                                                       count, (const uint32_t *)c->shadow.uaViewIds,
                                                       entries, entry_count);
        }
    } else {
        ok = vmsvga3d_dx_host_call(VMSVGA3D_DX_HOST(set_render_targets), s->dxvk, cid, targets,
                                   rtvs, dsv, targets);
    }
    if (ok) {
        c->renderer_dirty &= ~VMSVGA3D_DX_DIRTY_RENDER_TARGETS;
        return true;
    }
    // Nothing stays bound that the guest did not ask for together.
    bool unbound;
    // The unbind takes the same route as the failed bind, so that the unordered-access slots are
    // emptied along with the targets.
    if (uav_slots) {
        uint32_t none[SVGA3D_DX_MAX_UAVIEWS], initial[SVGA3D_DX_MAX_UAVIEWS];
        // All ones is SVGA3D_INVALID_ID for the view ids and VMSVGA3D_DX_UAV_KEEP_COUNTER for the
        // initial counters.
        memset(none, 0xFF, sizeof(none));
        memset(initial, 0xFF, sizeof(initial));
        unbound = vmsvga3d_dx_host_call(VMSVGA3D_DX_HOST(set_render_targets_and_uavs), s->dxvk, cid,
                                        0u, (const uint32_t *)nullptr, SVGA3D_INVALID_ID, 0u,
                                        SVGA3D_DX_MAX_UAVIEWS, (const uint32_t *)none,
                                        (const uint32_t *)initial);
    } else {
        unbound = vmsvga3d_dx_host_call(VMSVGA3D_DX_HOST(set_render_targets), s->dxvk, cid, 0u,
                                        (const uint32_t *)nullptr, SVGA3D_INVALID_ID, 0u);
    }
    vmsvga_trace_line("VMVGA-DX-OM-BIND cid=%u result=FAIL safe-unbind=%s\n", cid,
                      unbound ? "OK" : "FAIL");
    return false;
}

void vmsvga3d_d3d10_pipeline_shader_resources_live(vmsvga_state_s *s, uint32_t cid)
{
    VMSVGA3DDXContext *c = vmsvga3d_dx_context_get(s, cid);
    if (!c) {
        return;
    }
    uint32_t stages = vmsvga3d_dx_pipeline_stage_count(s);
    for (uint32_t stage = 0; stage < stages; stage++) {
        // Each stage has its own bit: stage 0 is 0x1000000 and stage 5 is 0x20000000, just below
        // VMSVGA3D_DX_DIRTY_SHADERS. A seventh stage would run into that bit.
        if (take(c, VMSVGA3D_DX_DIRTY_SHADER_RESOURCES << stage)) {
            vmsvga3d_dx_host_call(
                VMSVGA3D_DX_HOST(set_shader_resources), s->dxvk, cid, stage, 0u,
                std::min(c->shader_resource_max_bound[stage], SVGA3D_DX_MAX_SRVIEWS),
                (const uint32_t *)c->shadow.shaderState[stage].shaderResources);
        }
    }
}

void vmsvga3d_d3d11_pipeline_cs_uavs_live(vmsvga_state_s *s, uint32_t cid)
{
    VMSVGA3DDXContext *c = vmsvga3d_dx_context_get(s, cid);
    // The adapter is tested before the bit is taken, so a vgpu10 adapter leaves the bit as it was.
    if (!c || !vgpu11(s) || !take(c, VMSVGA3D_DX_DIRTY_CS_UAVS)) {
        return;
    }
    uint32_t entry_count;
    const SVGACOTableDXUAViewEntry *entries = vmsvga3d_dx_uav_entries(s, cid, &entry_count);
    vmsvga3d_d3d11_cs_uav_bind_live(s->dxvk, cid,
                                    std::min(c->cs_uav_max_bound, SVGA3D_DX_MAX_UAVIEWS),
                                    (const uint32_t *)c->shadow.csuaViewIds, entries, entry_count);
}

// REQUIRE_GRAPHICS_OUTPUTS tells whether a failed output-merger bind stops the setup; without it
// the remaining pieces are still applied. A missing context or a failed stream-output bind returns
// false either way.
bool vmsvga3d_d3d10_pipeline_setup_live(vmsvga_state_s *s, uint32_t cid,
                                        bool require_graphics_outputs)
{
    VMSVGA3DDXContext *c = vmsvga3d_dx_context_get(s, cid);
    if (!c) {
        return false;
    }
    // Must come first: the binding steps below name views by id and expect the host objects to
    // exist.
    vmsvga3d_d3d10_pipeline_resources_views_ensure_live(s, cid);
    if (take(c, VMSVGA3D_DX_DIRTY_TOPOLOGY)) {
        apply_topology(s, c);
    }
    if (take(c, VMSVGA3D_DX_DIRTY_BLEND)) {
        apply_blend(s, c, cid);
    }
    if (take(c, VMSVGA3D_DX_DIRTY_DEPTH_STENCIL)) {
        apply_depth_stencil(s, c, cid);
    }
    if (take(c, VMSVGA3D_DX_DIRTY_VIEWPORTS)) {
        vmsvga3d_dx_host_call(VMSVGA3D_DX_HOST(set_viewports), s->dxvk,
                              std::min<uint32_t>(c->shadow.numViewports, SVGA3D_DX_MAX_VIEWPORTS),
                              (const void *)c->shadow.viewports);
    }
    if (take(c, VMSVGA3D_DX_DIRTY_SCISSORS)) {
        vmsvga3d_dx_host_call(
            VMSVGA3D_DX_HOST(set_scissor_rects), s->dxvk,
            std::min<uint32_t>(c->shadow.numScissorRects, SVGA3D_DX_MAX_VIEWPORTS),
            (const void *)c->shadow.scissorRects);
    }
    if (take(c, VMSVGA3D_DX_DIRTY_RASTERIZER)) {
        apply_rasterizer(s, c, cid);
    }
    uint32_t stages = vmsvga3d_dx_pipeline_stage_count(s);
    for (uint32_t stage = 0; stage < stages; stage++) {
        if (take(c, VMSVGA3D_DX_DIRTY_SAMPLERS << stage)) {
            apply_samplers(s, c, cid, stage);
        }
    }
    // The bind is the left operand, so it is attempted even when its failure is tolerated.
    // Returning here leaves the pieces above applied and their bits cleared, while the later ones
    // keep theirs for the next setup.
    if (!vmsvga3d_d3d10_pipeline_output_targets_live(s, cid) && require_graphics_outputs) {
        return false;
    }
    vmsvga3d_d3d11_pipeline_cs_uavs_live(s, cid);
    apply_constant_buffers(s, c, cid, stages);
    vmsvga3d_d3d10_pipeline_vertex_buffers_live(s, cid);
    vmsvga3d_d3d10_pipeline_index_buffer_live(s, cid);
    // Has to follow the output merger. Direct3D 11 puts null in a shader-resource slot whose
    // resource is still bound for output, so a texture drawn to earlier and read now must leave
    // the targets first.
    vmsvga3d_d3d10_pipeline_shader_resources_live(s, cid);
    if (!apply_stream_output(s, c, cid)) {
        return false;
    }
    vmsvga3d_d3d10_pipeline_shaders_setup_live(s, cid);
    // Comes after the shaders because the layout is realized against the current vertex shader.
    apply_input_layout(s, c, cid);
    return true;
}

// The form for callers that need the render targets: a failed output-merger bind is a failed
// setup.
bool vmsvga3d_dx_pipeline_setup_live(vmsvga_state_s *s, uint32_t cid)
{
    return vmsvga3d_d3d10_pipeline_setup_live(s, cid, true);
}
