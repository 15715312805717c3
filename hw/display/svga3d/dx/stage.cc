// The shader stages of the draw-time setup: the pipeline variant key (what
// shapes the host code: the bound shaders and their generations, the input
// layout's element types, the pixel shader's view kinds and the render
// targets' component types), the relink of the bound shaders' signatures
// when the key is new, and the realisation and binding of each stage. A
// stage that cannot be prepared, realised or bound is left unbound and
// retried at the next draw.
#include "util/osdep.h"
#include "hw/display/svga3d/dx/pipeline.h"
#include "hw/display/svga3d/dx/pipeline_host.h"

#include <cstring>
#include <memory>
#include <vector>

namespace
{
// These indices address shaderState and Stages::info, while the host calls and shader records use
// a type one higher, so stage 2 (geometry) is passed to the host as type 3.
constexpr uint32_t kStageVS = 0, kStagePS = 1, kStageGS = 2, kStageHS = 3, kStageDS = 4,
                   kStageCS = 5;
// The graphics stages fill indices 0 to 4, so a loop bounded by this count leaves out compute,
// which is index 5.
constexpr uint32_t kGraphicsStages = 5;
// Largest surface id accepted from a shader view; view_binding tests against it before using the
// id as an index into the surface table.
constexpr uint32_t kMaxSid = 0x7FFF;

// The token's resource dimension of each view dimension of the device
// (0 where none).

uint32_t bound_shader(const VMSVGA3DDXContext *c, uint32_t stage)
{
    return c->shadow.shaderState[stage].shaderId;
}

// The parsed shader of STAGE's bound shader, when its record is of that
// stage's type.
VMSVGA3DD3D10ShaderInfo *stage_info(vmsvga_state_s *s, const VMSVGA3DDXContext *c, uint32_t cid,
                                    uint32_t stage)
{
    uint32_t shid = bound_shader(c, stage), type = 0;
    if (shid == SVGA3D_INVALID_ID) {
        return nullptr;
    }
    VMSVGA3DD3D10ShaderInfo *info = vmsvga3d_dx_host_shader_info(s->dxvk, cid, shid, &type);
    // A record of another type is reported as null, just like a missing one. The draw setup treats
    // both the same way: it unbinds the slot and tries again at the next draw.
    return info && type == stage + 1 ? info : nullptr;
}

// The element layout bound in CID's shadow (null: none, or more than 32).
const SVGACOTableDXElementLayoutEntry *bound_layout(vmsvga_state_s *s, const VMSVGA3DDXContext *c,
                                                    uint32_t cid)
{
    uint32_t id = c->shadow.inputAssembly.layoutId;
    const auto *entry = static_cast<const SVGACOTableDXElementLayoutEntry *>(
        id == SVGA3D_INVALID_ID
            ? nullptr
            : vmsvga3d_dx_cotable_entry_ptr(s, cid, SVGA_COTABLE_ELEMENTLAYOUT, id));
    // The bound on numDescs keeps the loop in prepare within its fixed elements array. A layout
    // that is too long counts as no layout at all and is not cut short.
    return entry && entry->numDescs <= VMSVGA3D_DX_MAX_ELEMENTS ? entry : nullptr;
}

// The binding shader view VIEW_ID of CID gives the pixel shader; false when
// the view names no usable surface.
bool view_binding(vmsvga_state_s *s, uint32_t cid, uint32_t view_id,
                  VMSVGA3DD3D10ShaderResourceBinding *out)
{
    const auto *entry = static_cast<const SVGACOTableDXSRViewEntry *>(
        vmsvga3d_dx_cotable_entry_ptr(s, cid, SVGA_COTABLE_SRVIEW, view_id));
    // The order of the tests matters: the entry must exist before its sid is read, and the sid
    // must be in range before it indexes the surface table.
    if (!entry || entry->sid > kMaxSid || !s->svga3d->surfaces[entry->sid]) {
        return false;
    }
    const VMSVGA3DSurface *surface = s->svga3d->surfaces[entry->sid];
    VMSVGA3DD3D10SurfaceInfo surface_info;
    VMSVGA3DD3D10SRVDesc desc;
    // A view the device could not make binds nothing.
    return vmsvga3d_d3d10_surface_info_live(surface, &surface_info) &&
           vmsvga3d_d3d10_srv_desc(entry, surface->array_elements, surface->multisample_count,
                                   &desc) &&
           vmsvga3d_d3d10_shader_resource_binding(entry, surface->array_elements,
                                                  surface->multisample_count, out);
}

// The component type of render-target view J of CID (0: none bound).
uint32_t target_type(vmsvga_state_s *s, const VMSVGA3DDXContext *c, uint32_t j)
{
    // J is not checked here, so callers must keep it below SVGA3D_DX_MAX_RENDER_TARGETS, as the
    // two prepare and propagate callers do by testing registerIndex first.
    uint32_t id = c->shadow.renderState.renderTargetViewIds[j];
    const auto *entry = static_cast<const SVGACOTableDXRTViewEntry *>(
        id == SVGA3D_INVALID_ID
            ? nullptr
            : vmsvga3d_dx_cotable_entry_ptr(s, c->cid, SVGA_COTABLE_RTVIEW, id));
    return entry ? vmsvga3d_d3d10_shader_component_type_from_format(entry->format) : 0;
}

bool is_generic(const SVGA3dDXShaderSignatureEntry &e)
{
    // A semantic name of 0 marks a generic entry. Only such entries have their component type or
    // semantic index filled in from the pipeline state by the code below.
    return e.semanticName == 0;
}

// Whether the links of INFO could change with its neighbours.
bool links_may_change(const VMSVGA3DD3D10ShaderInfo *info, uint32_t stage)
{
    // A synthesized signature or a non-zero linked mask means that an earlier link has already
    // shaped this record, so a new neighbour may need a different result.
    if (info->input_signature_synthesized || info->output_signature_synthesized ||
        info->pipeline_linked_input_semantic_mask || info->pipeline_linked_input_component_mask ||
        info->pipeline_linked_output_component_mask || info->pipeline_linked_patch_component_mask) {
        return true;
    }
    // A generic input counts whether or not it has a type. The output and patch constant loops
    // below are narrower and count a generic entry only while its component type is still 0.
    for (uint32_t i = 0; i < info->input_signature_count && i < 32; i++) {
        if (is_generic(info->input_signature[i])) {
            return true;
        }
    }
    for (uint32_t i = 0; i < info->output_signature_count && i < 32; i++) {
        if (is_generic(info->output_signature[i]) && info->output_signature[i].componentType == 0) {
            return true;
        }
    }
    for (uint32_t i = 0; i < info->patch_signature_count && i < 32; i++) {
        if (is_generic(info->patch_signature[i]) && info->patch_signature[i].componentType == 0) {
            return true;
        }
    }
    // An empty signature has no entries for the loops above to find, so a geometry shader lacking
    // inputs or outputs is counted here separately, since relink matches it against its
    // neighbours.
    return stage == kStageGS && (!info->input_signature_count || !info->output_signature_count);
}

// One slot for each stage index, null by default. Slots beyond the device's stage count therefore
// read as unbound, and code may test the hull or domain slot without checking that count first.
struct Stages {
    VMSVGA3DD3D10ShaderInfo *info[6] = {};
};

// COUNT must not exceed 6, the size of the array. The pointers refer to the host's own records, so
// changes made through them by relink and prepare outlast the returned struct.
Stages bound_stages(vmsvga_state_s *s, const VMSVGA3DDXContext *c, uint32_t cid, uint32_t count)
{
    Stages st;
    for (uint32_t i = 0; i < count; i++) {
        st.info[i] = stage_info(s, c, cid, i);
    }
    return st;
}

// Types the producer's generic outputs from what CONSUMER reads; the
// render targets fix a pixel shader's outputs.
void propagate(vmsvga_state_s *s, const VMSVGA3DDXContext *c, VMSVGA3DD3D10ShaderInfo *producer,
               const VMSVGA3DD3D10ShaderInfo *consumer, bool consumer_is_pixel)
{
    auto state = std::make_unique<ShaderTypeInference>();
    shader_infer_state_init(consumer, state.get());
    if (consumer_is_pixel) {
        for (uint32_t k = 0; k < consumer->output_signature_count && k < 32; k++) {
            const SVGA3dDXShaderSignatureEntry &e = consumer->output_signature[k];
            if (is_generic(e) && e.registerIndex < SVGA3D_DX_MAX_RENDER_TARGETS) {
                // The output type comes from the render target bound at the entry's register: an
                // entry with registerIndex 2 takes the type of target view 2, or 0 when nothing is
                // bound there.
                state->output[k] = (uint8_t)target_type(s, c, e.registerIndex);
                state->output_fixed[k] = true;
            }
        }
    }
    // All the work is in the condition: passes repeat while one reports that another is needed,
    // and the limit of 32 ends the loop even if that never stops.
    for (int pass = 0; pass < 32 && shader_infer_run_pass(consumer, state.get()); pass++) {
    }
    // The result is written to the producer's record; the consumer is only read.
    shader_infer_propagate_output_from_consumer(producer, consumer, state.get());
}

// Relinks the bound shaders from scratch; false when the host refused to
// drop a shader's realised objects.
bool relink(vmsvga_state_s *s, VMSVGA3DDXContext *c, uint32_t cid, uint32_t stages)
{
    Stages st = bound_stages(s, c, cid, stages);
    // Every refusal by the host is met before any record is unlinked. On a false return the
    // signatures bit is still set, so the next draw starts the whole relink again. Compute takes
    // no part in the links and is not invalidated.
    for (uint32_t i = 0; i < stages && i < kGraphicsStages; i++) {
        if (st.info[i] && links_may_change(st.info[i], i) &&
            !vmsvga3d_dx_host_call(VMSVGA3D_DX_HOST(shader_invalidate), s->dxvk, cid,
                                   bound_shader(c, i))) {
            return false;
        }
    }
    // Old links are removed from all records before any new one is made, so that no stage is
    // matched against what a previous neighbour left behind.
    for (uint32_t i = 0; i < stages; i++) {
        if (st.info[i]) {
            vmsvga3d_d3d10_shader_unlink(st.info[i]);
        }
    }
    c->renderer_dirty &= ~VMSVGA3D_DX_DIRTY_SIGNATURES;
    auto *vs = st.info[kStageVS], *ps = st.info[kStagePS], *gs = st.info[kStageGS];
    auto *hs = st.info[kStageHS], *ds = st.info[kStageDS];
    // The geometry shader is matched first (type 3 is kStageGS + 1), because its record then
    // serves as producer for the pixel shader and as consumer for the stages before it.
    if (gs) {
        vmsvga3d_d3d10_shader_match_signatures(3, gs, vs, hs, ds, gs, ps);
    }
    // Types travel from the end of the pipeline to its start, so each consumer is settled before
    // its producer reads it. With vertex, geometry and pixel shaders bound, the geometry outputs
    // are typed from the pixel shader first, and then the vertex outputs from the geometry shader.
    if (gs && ps) {
        propagate(s, c, gs, ps, true);
    }
    if (ds && (gs || ps)) {
        propagate(s, c, ds, gs ? gs : ps, !gs);
    }
    if (hs && ds) {
        propagate(s, c, hs, ds, false);
    }
    // The vertex shader takes its types from the nearest later stage among hull, geometry and
    // pixel. The null test below comes before the comparison with ps, so that comparison is true
    // only for a real pixel shader.
    VMSVGA3DD3D10ShaderInfo *vs_consumer = hs ? hs : gs ? gs : ps;
    if (vs && vs_consumer) {
        propagate(s, c, vs, vs_consumer, vs_consumer == ps);
    }
    return true;
}

// Makes STAGE's record ready for its realisation.
bool prepare(vmsvga_state_s *s, const VMSVGA3DDXContext *c, uint32_t cid, uint32_t stage,
             const Stages &st)
{
    // The caller must have checked that this record is not null; every case below dereferences it.
    VMSVGA3DD3D10ShaderInfo *info = st.info[stage];
    switch (stage) {
    case kStageVS: {
        const SVGACOTableDXElementLayoutEntry *layout = bound_layout(s, c, cid);
        VMSVGA3DD3D10InputElement elements[VMSVGA3D_DX_MAX_ELEMENTS];
        // Without a usable layout the count is 0 and the uninitialised elements array is not read
        // for any entry.
        uint32_t count = layout ? layout->numDescs : 0;
        for (uint32_t i = 0; i < count; i++) {
            elements[i] = {layout->descs[i].inputRegister, layout->descs[i].format};
        }
        vmsvga3d_d3d10_shader_update_vs_input_signature(info, elements, count);
        // No earlier shader stage feeds the vertex shader, so there is no producer whose outputs
        // could fail to cover its inputs.
        info->match_masks_covered = true;
        // Generic inputs are numbered by register, so an input in register 3 gets semantic index 3
        // whatever its position in the signature.
        for (uint32_t i = 0; i < info->input_signature_count && i < 32; i++) {
            if (is_generic(info->input_signature[i])) {
                info->input_semantic[i].semantic_index = info->input_signature[i].registerIndex;
            }
        }
        return true;
    }
    case kStagePS: {
        // Zeroed at the start, so slots with no view bound reach the resource update as empty
        // bindings.
        VMSVGA3DD3D10ShaderResourceBinding bindings[SVGA3D_DX_MAX_SRVIEWS] = {};
        const uint32_t *views = c->shadow.shaderState[kStagePS].shaderResources;
        uint32_t count = std::min(c->shader_resource_max_bound[kStagePS], SVGA3D_DX_MAX_SRVIEWS);
        for (uint32_t j = 0; j < count; j++) {
            // An unbound slot is skipped, but a bound view that cannot be used fails the whole
            // stage, which the draw setup then leaves unbound and retries.
            if (views[j] != SVGA3D_INVALID_ID && !view_binding(s, cid, views[j], &bindings[j])) {
                return false;
            }
        }
        // The update works on a copy that is swapped in only on success, so a failure leaves the
        // record's bytecode as it was.
        std::vector<uint32_t> program = info->rewritten_bytecode;
        if (!vmsvga3d_d3d10_shader_update_resources(info, &program, bindings, count)) {
            return false;
        }
        info->rewritten_bytecode.swap(program);
        for (uint32_t k = 0; k < info->output_signature_count && k < 32; k++) {
            SVGA3dDXShaderSignatureEntry &e = info->output_signature[k];
            if (is_generic(e) && e.registerIndex < SVGA3D_DX_MAX_RENDER_TARGETS) {
                e.componentType = target_type(s, c, e.registerIndex);
            }
        }
        // The producer is the nearest bound stage before the pixel shader: geometry, else domain,
        // else vertex.
        const VMSVGA3DD3D10ShaderInfo *producer = st.info[kStageGS]   ? st.info[kStageGS]
                                                  : st.info[kStageDS] ? st.info[kStageDS]
                                                                      : st.info[kStageVS];
        // Incomplete coverage is recorded in the flag and does not fail the stage. With no
        // producer there is nothing to compare, and the flag is true.
        info->match_masks_covered = !producer || shader_match_input(info, producer);
        return true;
    }
    case kStageGS:
    case kStageDS:
        vmsvga3d_d3d10_shader_match_signatures(stage + 1, info, st.info[kStageVS],
                                               st.info[kStageHS], st.info[kStageDS],
                                               st.info[kStageGS], st.info[kStagePS]);
        return true;
    case kStageHS:
        info->match_masks_covered = true;
        if (st.info[kStageVS]) {
            shader_match_input(info, st.info[kStageVS]);
        }
        return true;
    // Compute arrives here; it has no neighbouring stages to match.
    default:
        info->match_masks_covered = true;
        return true;
    }
}

bool unbind_stage(vmsvga_state_s *s, uint32_t cid, uint32_t stage)
{
    // Binding the invalid id to the slot clears it; the type passed is again the index plus one.
    return vmsvga3d_dx_host_call(VMSVGA3D_DX_HOST(shader_set), s->dxvk, cid, SVGA3D_INVALID_ID,
                                 stage + 1);
}
} // namespace

// Comparing raw bytes works because the build function zeroes the whole key first, so padding and
// unused array entries are equal in two keys built from the same state. A null key equals nothing,
// not even another null.
bool vmsvga3d_d3d10_pipeline_variant_key_equal(const VMSVGA3DD3D10PipelineVariantKey *a,
                                               const VMSVGA3DD3D10PipelineVariantKey *b)
{
    return a && b && memcmp(a, b, sizeof(*a)) == 0;
}

// On false the key may be partly filled and must not be used. This happens when the host gives no
// generation for a bound shader or when a bound pixel shader view is unusable.
bool vmsvga3d_d3d10_pipeline_variant_key_build(vmsvga_state_s *s, uint32_t cid,
                                               VMSVGA3DD3D10PipelineVariantKey *key)
{
    VMSVGA3DDXContext *c = vmsvga3d_dx_context_get(s, cid);
    if (!c || !key) {
        return false;
    }
    memset(key, 0, sizeof(*key));
    for (uint32_t i = 0; i < kGraphicsStages; i++) {
        key->shader_ids[i] = bound_shader(c, i);
        // An unbound stage keeps generation 0 from the memset; the host is asked only about real
        // ids.
        if (key->shader_ids[i] != SVGA3D_INVALID_ID &&
            !vmsvga3d_dx_host_call(VMSVGA3D_DX_HOST(shader_generation), s->dxvk, cid,
                                   key->shader_ids[i], &key->shader_generations[i])) {
            return false;
        }
    }
    if (const SVGACOTableDXElementLayoutEntry *layout = bound_layout(s, c, cid)) {
        key->vs_input_count = layout->numDescs;
        for (uint32_t i = 0; i < layout->numDescs; i++) {
            // The key holds the component type and not the format itself, so two layouts whose
            // formats differ but share registers and component types give the same entries and can
            // share a variant.
            key->vs_inputs[i] = {
                layout->descs[i].inputRegister,
                vmsvga3d_d3d10_shader_component_type_from_format(layout->descs[i].format)};
        }
    }
    const uint32_t *views = c->shadow.shaderState[kStagePS].shaderResources;
    for (uint32_t j = 0; j < SVGA3D_DX_MAX_SRVIEWS; j++) {
        if (views[j] == SVGA3D_INVALID_ID) {
            continue;
        }
        VMSVGA3DD3D10ShaderResourceBinding b;
        if (!view_binding(s, cid, views[j], &b)) {
            return false;
        }
        key->ps_resources[j] = {b.resource_dimension, b.return_type};
        // The count ends up one past the highest bound slot, and gaps stay zero: views in slots 0
        // and 3 give a count of 4, with entries 1 and 2 left empty.
        key->ps_resource_count = j + 1;
    }
    for (uint32_t j = 0; j < SVGA3D_DX_MAX_RENDER_TARGETS; j++) {
        key->ps_output_types[j] = target_type(s, c, j);
    }
    return true;
}

void vmsvga3d_d3d10_pipeline_shaders_setup_live(vmsvga_state_s *s, uint32_t cid)
{
    VMSVGA3DDXContext *c = vmsvga3d_dx_context_get(s, cid);
    if (!c || !(c->renderer_dirty & VMSVGA3D_DX_DIRTY_SHADERS)) {
        return;
    }
    uint32_t stages = vmsvga3d_dx_pipeline_stage_count(s);
    uint32_t soid = c->shadow.streamOut.soid;
    VMSVGA3DD3D10PipelineVariantKey key;
    bool have_key = false, activated = false;
    // The key is built only when the signatures are dirty. If just the shaders bit is set, the
    // stages below are prepared and realised with a null key and without a relink.
    if (c->renderer_dirty & VMSVGA3D_DX_DIRTY_SIGNATURES) {
        have_key = vmsvga3d_d3d10_pipeline_variant_key_build(s, cid, &key);
        activated = have_key &&
                    vmsvga3d_dx_host_call(VMSVGA3D_DX_HOST(pipeline_variant_activate), s->dxvk, cid,
                                          (const VMSVGA3DD3D10PipelineVariantKey *)&key, soid);
        // There are two ways to settle the signatures: an activated variant clears the bit here,
        // while relink clears it itself once the host has dropped the old objects. If the host
        // refuses, both bits stay set and no stage is bound in this call.
        if (activated) {
            c->renderer_dirty &= ~VMSVGA3D_DX_DIRTY_SIGNATURES;
        } else if (!relink(s, c, cid, stages)) {
            return;
        }
    }
    // Cleared before the loop and set again at the end if any stage failed, so one failing stage
    // does not stop the others from being bound now.
    c->renderer_dirty &= ~VMSVGA3D_DX_DIRTY_SHADERS;
    Stages st = bound_stages(s, c, cid, stages);
    bool retry = false;
    for (uint32_t stage = 0; stage < stages; stage++) {
        uint32_t shid = bound_shader(c, stage);
        if (shid == SVGA3D_INVALID_ID) {
            if (stage == kStageGS && soid != SVGA3D_INVALID_ID) {
                // The last stage before the geometry slot streams: the
                // domain shader of a tessellated pipeline, else the vertex
                // shader.
                const uint32_t from =
                    stages > kStageDS && bound_shader(c, kStageDS) != SVGA3D_INVALID_ID ? kStageDS
                                                                                        : kStageVS;
                uint32_t vs = bound_shader(c, from), proxy_soid = SVGA3D_INVALID_ID;
                auto plan = std::make_unique<VMSVGA3DD3D10StreamOutputPlan>();
                // Each step needs the one before it: a source record, a prepared plan, a valid
                // proxy id, and then the host call. When one fails, the geometry slot is cleared
                // so that no earlier proxy or shader stays bound there.
                if (!st.info[from] ||
                    !vmsvga3d_d3d10_stream_output_prepare_live(s, soid, cid, st.info[from],
                                                               &proxy_soid, plan.get()) ||
                    proxy_soid == SVGA3D_INVALID_ID ||
                    !vmsvga3d_dx_host_call(VMSVGA3D_DX_HOST(stream_output_proxy_set), s->dxvk, cid,
                                           vs, proxy_soid)) {
                    unbind_stage(s, cid, stage);
                    retry = true;
                    vmsvga_trace_line("VMVGA-DX-SO-PROXY-PIPELINE cid=%u source-shid=%u soid=%u "
                                      "bound=0\n",
                                      cid, vs, soid);
                }
            } else if (!unbind_stage(s, cid, stage)) {
                retry = true;
            }
            continue;
        }
        if (!st.info[stage]) {
            unbind_stage(s, cid, stage);
            retry = true;
            vmsvga_trace_line("VMVGA-DX-SHADER-PIPELINE cid=%u shid=%u type=%u prepared=0 "
                              "realized=0 bound=0 reason=object\n",
                              cid, shid, stage + 1);
            continue;
        }
        // An activated variant already holds this pipeline's host shaders:
        // they are only bound.
        if (activated && stage != kStageCS) {
            if (!vmsvga3d_dx_host_call(VMSVGA3D_DX_HOST(shader_set), s->dxvk, cid, shid,
                                       stage + 1)) {
                unbind_stage(s, cid, stage);
                retry = true;
                vmsvga_trace_line("VMVGA-DX-SHADER-PIPELINE cid=%u shid=%u type=%u prepared=1 "
                                  "realized=1 bound=0\n",
                                  cid, shid, stage + 1);
            }
            continue;
        }
        bool prepared = prepare(s, c, cid, stage, st);
        uint32_t stage_soid = SVGA3D_INVALID_ID;
        std::unique_ptr<VMSVGA3DD3D10StreamOutputPlan> plan;
        // Only the geometry stage asks for a plan here. For other stages stage_soid stays invalid,
        // so with_plan is false and the host gets a null plan.
        if (prepared && stage == kStageGS) {
            plan = std::make_unique<VMSVGA3DD3D10StreamOutputPlan>();
            prepared = vmsvga3d_d3d10_stream_output_prepare_live(s, soid, cid, st.info[stage],
                                                                 &stage_soid, plan.get());
        }
        bool with_plan = stage_soid != SVGA3D_INVALID_ID;
        // The host is not called for a stage that failed to prepare. The key goes along only if it
        // was built in this call and the stage is a graphics one, since the key does not describe
        // compute.
        bool realized =
            prepared &&
            vmsvga3d_dx_host_call(
                VMSVGA3D_DX_HOST(shader_realize), s->dxvk, cid, shid, stage_soid,
                (const VMSVGA3DD3D10StreamOutputPlan *)(with_plan ? plan.get() : nullptr),
                (const VMSVGA3DD3D10PipelineVariantKey *)(have_key && stage != kStageCS ? &key
                                                                                        : nullptr));
        if (!realized) {
            unbind_stage(s, cid, stage);
            retry = true;
            vmsvga_trace_line("VMVGA-DX-SHADER-PIPELINE cid=%u shid=%u type=%u prepared=%u "
                              "realized=0 bound=0\n",
                              cid, shid, stage + 1, prepared ? 1u : 0u);
        } else if (!vmsvga3d_dx_host_call(VMSVGA3D_DX_HOST(shader_set), s->dxvk, cid, shid,
                                          stage + 1)) {
            unbind_stage(s, cid, stage);
            retry = true;
            vmsvga_trace_line("VMVGA-DX-SHADER-PIPELINE cid=%u shid=%u type=%u prepared=1 "
                              "realized=1 bound=0\n",
                              cid, shid, stage + 1);
        }
    }
    if (retry) {
        // Only the shaders bit is set again. With the signatures bit clear, the next draw skips
        // the key and the relink and goes straight to the stages.
        c->renderer_dirty |= VMSVGA3D_DX_DIRTY_SHADERS;
    }
}

void vmsvga3d_d3d10_bound_shader_dirty_live(vmsvga_state_s *s, uint32_t cid, uint32_t shader_id)
{
    VMSVGA3DDXContext *c = vmsvga3d_dx_context_get(s, cid);
    if (!c || shader_id == SVGA3D_INVALID_ID) {
        return;
    }
    uint32_t stages = vmsvga3d_dx_pipeline_stage_count(s);
    for (uint32_t stage = 0; stage < stages; stage++) {
        if (bound_shader(c, stage) != shader_id) {
            continue;
        }
        // The result is not used: even if the host refuses to drop a dependent shader, the bits
        // below are set and the next draw goes through the stages again.
        vmsvga3d_d3d10_pipeline_signature_dependency_invalidate_live(s, c, cid, stage + 1);
        c->renderer_dirty |= VMSVGA3D_DX_DIRTY_SHADERS;
        // A compute change leaves the signatures alone, because compute is neither in the key nor
        // linked to another stage.
        if (stage != kStageCS) {
            c->renderer_dirty |= VMSVGA3D_DX_DIRTY_SIGNATURES;
        }
        // The search ends at the first stage that holds the id.
        return;
    }
}

// Drops the host objects of stages whose links depend on the shader that changed. CHANGED_TYPE is
// the stage index plus one. The result is false when a context is lacking or the host refuses a
// drop, and true when nothing needed dropping.
bool vmsvga3d_d3d10_pipeline_signature_dependency_invalidate_live(vmsvga_state_s *s,
                                                                  VMSVGA3DDXContext *c,
                                                                  uint32_t cid,
                                                                  uint32_t changed_type)
{
    if (!s || !c) {
        return false;
    }
    auto drop = [&](uint32_t stage) {
        return vmsvga3d_dx_host_call(VMSVGA3D_DX_HOST(shader_invalidate), s->dxvk, cid,
                                     bound_shader(c, stage));
    };
    bool ds_bound = bound_shader(c, kStageDS) != SVGA3D_INVALID_ID;
    // A bound domain shader reads what the hull shader produces, so it is dropped whenever the
    // hull shader changes. The code then goes on, since the geometry shader may depend on the
    // domain shader in turn.
    if (changed_type == kStageHS + 1) {
        if (ds_bound && !drop(kStageDS)) {
            return false;
        }
    }
    // What remains concerns only the geometry shader's dependence on its neighbours, so a change
    // to the geometry shader itself or to compute ends here.
    if (changed_type == kStageGS + 1 || changed_type == kStageCS + 1) {
        return true;
    }
    const VMSVGA3DD3D10ShaderInfo *gs =
        bound_shader(c, kStageGS) != SVGA3D_INVALID_ID ? stage_info(s, c, cid, kStageGS) : nullptr;
    if (!gs) {
        return true;
    }
    // With UNTYPED set, a generic entry counts only while its component type is 0; otherwise any
    // generic entry counts.
    auto has_generic = [](const SVGA3dDXShaderSignatureEntry *e, uint32_t n, bool untyped) {
        for (uint32_t i = 0; i < n && i < 32; i++) {
            if (is_generic(e[i]) && (!untyped || e[i].componentType == 0)) {
                return true;
            }
        }
        return false;
    };
    // A pixel shader change affects only the geometry outputs: those synthesized or linked
    // earlier, or those still untyped that the bound pixel shader could now give a type.
    if (changed_type == kStagePS + 1) {
        bool ps_bound = bound_shader(c, kStagePS) != SVGA3D_INVALID_ID;
        if (gs->output_signature_synthesized || gs->pipeline_linked_output_component_mask ||
            (ps_bound && has_generic(gs->output_signature, gs->output_signature_count, true))) {
            return drop(kStageGS);
        }
        return true;
    }
    // Vertex, hull or domain: the geometry shader reads the domain shader
    // when one is bound, else the vertex shader.
    if ((changed_type == kStageVS + 1 && ds_bound) || (changed_type == kStageHS + 1 && !ds_bound)) {
        return true;
    }
    uint32_t producer = ds_bound ? kStageDS : kStageVS;
    bool producer_bound = bound_shader(c, producer) != SVGA3D_INVALID_ID;
    // Inputs that were synthesized or linked depend on the old producer even if none is bound now.
    // Plain generic inputs matter only when there is a producer to match them against.
    if (gs->input_signature_synthesized || gs->pipeline_linked_input_semantic_mask ||
        gs->pipeline_linked_input_component_mask ||
        (producer_bound && has_generic(gs->input_signature, gs->input_signature_count, false))) {
        return drop(kStageGS);
    }
    return true;
}
