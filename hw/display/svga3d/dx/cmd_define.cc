// The vgpu10 rows that define and destroy the objects of a DX context's
// object tables: views, element layouts, state objects, shaders and
// stream-output declarations. Each writes the guest-visible entry, drops
// the host object an older definition left (host objects are made again
// when first needed) and marks what a bound object's change means for the
// next draw.
//
// Every view row drops its host view, so a redefined depth-stencil view
// never draws into the surface it named before; a destroyed render-target
// or depth-stencil view that is bound leaves the output merger dirty, so
// the next draw unbinds it on the host too.
#include "util/osdep.h"
#include "util/log.h"
#include "hw/display/svga3d/dx/rows.h"
#include "hw/display/svga3d/dx/pipeline_host.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace
{
// Marks an empty binding slot. Unbinding writes this value and not 0, since 0 is an ordinary
// object id.
constexpr uint32_t kNone = SVGA3D_INVALID_ID;
// The two shader types with a meaning of their own here. The vertex type is the lowest accepted
// and the one input layouts depend on; the compute type is the highest accepted on the newer
// generation.
constexpr uint32_t kVertexShader = 1;
constexpr uint32_t kComputeShader = 6;

// Copies a command out of the payload, so the payload needs no particular alignment. It reads
// sizeof(T) bytes without looking at the size, so the payload must be at least that long.
template <class T> T record(const void *payload)
{
    T cmd;
    memcpy(&cmd, payload, sizeof(cmd));
    return cmd;
}

// Finds the guest-visible entry of an object. The cast is unchecked, so Entry has to be the type
// that belongs to the table named by type. The handlers treat a null result as a failed command.
template <class Entry> Entry *entry_of(vmsvga_state_s *s, uint32_t cid, uint32_t type, uint32_t id)
{
    return static_cast<Entry *>(vmsvga3d_dx_cotable_entry_ptr(s, cid, type, id));
}

VMSVGA3DDXContext *ctx(vmsvga_state_s *s, uint32_t cid)
{
    return vmsvga3d_dx_context_get(s, cid);
}

// Drops only the host side of a view; the table entry is left to the caller. The kind has to match
// the table the id came from, because the same number can name a view in each of them.
bool destroy_view(vmsvga_state_s *s, VMSVGA3DDxvkViewKind kind, uint32_t cid, uint32_t id)
{
    return vmsvga3d_dx_host_call(VMSVGA3D_DX_HOST(view_destroy), s->dxvk, kind, cid, id);
}

// State-object counterpart of destroy_view, shared by blend, depth-stencil, rasterizer and sampler
// objects.
bool destroy_state(vmsvga_state_s *s, VMSVGA3DDxvkStateKind kind, uint32_t cid, uint32_t id)
{
    return vmsvga3d_dx_host_call(VMSVGA3D_DX_HOST(state_destroy), s->dxvk, (uint32_t)kind, cid, id);
}

// Every bound slot of ID among the first MAX_BOUND of each stage: marks
// the stage's shader resources dirty and, with UNBIND, empties the slot.
void shader_resource_slots(VMSVGA3DDXContext *c, uint32_t id, bool unbind)
{
    // Every stage and slot is visited with no early exit, because one view may be bound in several
    // places at once.
    for (uint32_t stage = 0; stage < SVGA3D_NUM_SHADERTYPE; stage++) {
        uint32_t *slots = c->shadow.shaderState[stage].shaderResources;
        // The recorded count limits the search to slots that have been in use, and the minimum
        // keeps it inside the slot array.
        uint32_t bound = std::min(c->shader_resource_max_bound[stage], SVGA3D_DX_MAX_SRVIEWS);
        for (uint32_t i = 0; i < bound; i++) {
            if (slots[i] == id) {
                // Each stage has its own dirty bit, found by shifting the base bit: stage 0 uses
                // the base bit itself and stage 2 the bit two places higher. Only stages that
                // really use the view are bound again.
                c->renderer_dirty |= VMSVGA3D_DX_DIRTY_SHADER_RESOURCES << stage;
                if (unbind) {
                    slots[i] = kNone;
                }
            }
        }
    }
}

// Does for samplers what shader_resource_slots does for views, but walks each stage's whole array,
// so it needs no bound count. The slot is taken by reference so that emptying it changes the
// context's shadow state.
void sampler_slots(VMSVGA3DDXContext *c, uint32_t id, bool unbind)
{
    for (uint32_t stage = 0; stage < SVGA3D_NUM_SHADERTYPE; stage++) {
        for (uint32_t &slot : c->shadow.shaderState[stage].samplers) {
            if (slot == id) {
                c->renderer_dirty |= VMSVGA3D_DX_DIRTY_SAMPLERS << stage;
                if (unbind) {
                    slot = kNone;
                }
            }
        }
    }
}

// A bound state id: dirty, and with UNBIND no longer bound.
void bound_state(VMSVGA3DDXContext *c, uint32_t *bound, uint32_t id, uint64_t dirty, bool unbind)
{
    // Define handlers pass unbind as false: the id stays bound, but the host object behind it is
    // gone, so the dirty bit is what makes the next draw pick up the new definition. Destroy
    // handlers pass true, so the context no longer names a dead object.
    if (*bound == id) {
        c->renderer_dirty |= dirty;
        if (unbind) {
            *bound = kNone;
        }
    }
}

// ---- Views ----

bool define_srv(vmsvga_state_s *s, uint32_t cid, const void *payload, uint32_t)
{
    auto cmd = record<SVGA3dCmdDXDefineShaderResourceView>(payload);
    auto *entry =
        entry_of<SVGACOTableDXSRViewEntry>(s, cid, SVGA_COTABLE_SRVIEW, cmd.shaderResourceViewId);
    // The old host view goes before the entry is rewritten. If it cannot be dropped the command
    // fails with the old entry intact, so entry and host view do not drift apart.
    if (!entry ||
        !destroy_view(s, VMSVGA3D_DXVK_VIEW_SHADER_RESOURCE, cid, cmd.shaderResourceViewId)) {
        return false;
    }
    // The slots keep the id, which is valid again once the entry is written. They are only marked
    // dirty, so the new view replaces the dropped one at the next draw.
    shader_resource_slots(ctx(s, cid), cmd.shaderResourceViewId, false);
    return vmsvga3d_d3d10_srv_define_entry(&cmd, entry) != VMSVGA3D_D3D10_LEVEL_INVALID;
}

bool destroy_srv(vmsvga_state_s *s, uint32_t cid, const void *payload, uint32_t)
{
    uint32_t id = record<SVGA3dCmdDXDestroyObject>(payload).id;
    auto *entry = entry_of<SVGACOTableDXSRViewEntry>(s, cid, SVGA_COTABLE_SRVIEW, id);
    // Both checks come before any change, so on failure the entry and the bound slots stay as they
    // were.
    if (!entry || !destroy_view(s, VMSVGA3D_DXVK_VIEW_SHADER_RESOURCE, cid, id)) {
        return false;
    }
    *entry = {};
    // Unlike a redefinition, this empties the slots, since the id no longer stands for a view.
    shader_resource_slots(ctx(s, cid), id, true);
    return true;
}

// Searches all render-target slots and not only the first render_target_count, so an id in a slot
// beyond the count is found too.
bool render_target_bound(const VMSVGA3DDXContext *c, uint32_t id)
{
    const uint32_t *ids = c->shadow.renderState.renderTargetViewIds;
    return std::find(ids, ids + SVGA3D_DX_MAX_RENDER_TARGETS, id) !=
           ids + SVGA3D_DX_MAX_RENDER_TARGETS;
}

// Replaces the description of a render-target view. The binding itself is kept; a bound view only
// marks the render targets dirty so that they are set again with the new view.
bool define_rtv(vmsvga_state_s *s, uint32_t cid, const void *payload, uint32_t)
{
    auto cmd = record<SVGA3dCmdDXDefineRenderTargetView>(payload);
    auto *entry =
        entry_of<SVGACOTableDXRTViewEntry>(s, cid, SVGA_COTABLE_RTVIEW, cmd.renderTargetViewId);
    if (!entry || !destroy_view(s, VMSVGA3D_DXVK_VIEW_RENDER_TARGET, cid, cmd.renderTargetViewId)) {
        return false;
    }
    VMSVGA3DDXContext *c = ctx(s, cid);
    if (render_target_bound(c, cmd.renderTargetViewId)) {
        c->renderer_dirty |= VMSVGA3D_DX_DIRTY_RENDER_TARGETS;
    }
    return vmsvga3d_d3d10_rtv_define_entry(&cmd, entry) != VMSVGA3D_D3D10_LEVEL_INVALID;
}

// Clears the entry, takes the view out of every slot that holds it and shrinks the target count to
// match, then drops the host view. Once the entry is found the guest-side changes stand even if
// the host step fails, and the result reports only that step.
bool destroy_rtv(vmsvga_state_s *s, uint32_t cid, const void *payload, uint32_t)
{
    uint32_t id = record<SVGA3dCmdDXDestroyObject>(payload).id;
    auto *entry = entry_of<SVGACOTableDXRTViewEntry>(s, cid, SVGA_COTABLE_RTVIEW, id);
    if (!entry) {
        return false;
    }
    *entry = {};
    VMSVGA3DDXContext *c = ctx(s, cid);
    // One past the last slot still bound after the removal. With slots 5, 7, 5 and a count of 3,
    // destroying view 5 leaves none, 7, none; highest ends as 2, so the count drops to 2.
    uint32_t highest = 0;
    for (uint32_t i = 0; i < SVGA3D_DX_MAX_RENDER_TARGETS; i++) {
        uint32_t &slot = c->shadow.renderState.renderTargetViewIds[i];
        if (slot == id) {
            slot = kNone;
            c->renderer_dirty |= VMSVGA3D_DX_DIRTY_RENDER_TARGETS;
        }
        // Tested after the slot may have been emptied, so a slot that held the destroyed view does
        // not count as bound. Empty slots below a bound one stay inside the count.
        if (slot != kNone) {
            highest = i + 1;
        }
    }
    // The draw binds this many targets: none past the last one still bound.
    c->render_target_count = std::min(c->render_target_count, highest);
    return destroy_view(s, VMSVGA3D_DXVK_VIEW_RENDER_TARGET, cid, id);
}

// Common path of both depth-stencil define commands, which reach it in the v2 layout. It follows
// the same order as the other view defines: drop the host view, mark a bound view dirty, then
// write the entry.
bool define_dsv_common(vmsvga_state_s *s, uint32_t cid,
                       const SVGA3dCmdDXDefineDepthStencilView_v2 &cmd)
{
    auto *entry =
        entry_of<SVGACOTableDXDSViewEntry>(s, cid, SVGA_COTABLE_DSVIEW, cmd.depthStencilViewId);
    if (!entry || !destroy_view(s, VMSVGA3D_DXVK_VIEW_DEPTH_STENCIL, cid, cmd.depthStencilViewId)) {
        return false;
    }
    VMSVGA3DDXContext *c = ctx(s, cid);
    // The depth-stencil view is bound together with the color targets, so it shares their dirty
    // bit and has none of its own.
    if (c->shadow.renderState.depthStencilViewId == cmd.depthStencilViewId) {
        c->renderer_dirty |= VMSVGA3D_DX_DIRTY_RENDER_TARGETS;
    }
    return vmsvga3d_d3d10_dsv_define_entry(&cmd, entry) != VMSVGA3D_D3D10_LEVEL_INVALID;
}

bool define_dsv(vmsvga_state_s *s, uint32_t cid, const void *payload, uint32_t)
{
    auto v1 = record<SVGA3dCmdDXDefineDepthStencilView>(payload);
    // The older command is rewritten in the v2 layout so that one path serves both. The structure
    // starts zeroed, so any member not assigned below reaches the entry code as 0.
    SVGA3dCmdDXDefineDepthStencilView_v2 cmd = {};
    cmd.depthStencilViewId = v1.depthStencilViewId;
    cmd.sid = v1.sid;
    cmd.format = v1.format;
    cmd.resourceDimension = v1.resourceDimension;
    cmd.mipSlice = v1.mipSlice;
    cmd.firstArraySlice = v1.firstArraySlice;
    cmd.arraySize = v1.arraySize;
    return define_dsv_common(s, cid, cmd);
}

bool define_dsv_v2(vmsvga_state_s *s, uint32_t cid, const void *payload, uint32_t)
{
    return define_dsv_common(s, cid, record<SVGA3dCmdDXDefineDepthStencilView_v2>(payload));
}

// The entry is cleared and the view unbound before the host view is dropped, so a failure of that
// last step is returned but the guest-side changes stay.
bool destroy_dsv(vmsvga_state_s *s, uint32_t cid, const void *payload, uint32_t)
{
    uint32_t id = record<SVGA3dCmdDXDestroyObject>(payload).id;
    auto *entry = entry_of<SVGACOTableDXDSViewEntry>(s, cid, SVGA_COTABLE_DSVIEW, id);
    if (!entry) {
        return false;
    }
    *entry = {};
    VMSVGA3DDXContext *c = ctx(s, cid);
    bound_state(c, &c->shadow.renderState.depthStencilViewId, id, VMSVGA3D_DX_DIRTY_RENDER_TARGETS,
                true);
    return destroy_view(s, VMSVGA3D_DXVK_VIEW_DEPTH_STENCIL, cid, id);
}

// ---- Element layouts ----

constexpr uint32_t kElementDescBytes = sizeof(SVGA3dInputElementDesc);

bool define_element_layout(vmsvga_state_s *s, uint32_t cid, const void *payload, uint32_t size)
{
    // The payload starts with the layout id, followed by the element descriptors. The one-id
    // destroy record is reused here just to read that leading id.
    uint32_t id = record<SVGA3dCmdDXDestroyObject>(payload).id;
    auto *entry = entry_of<SVGACOTableDXElementLayoutEntry>(s, cid, SVGA_COTABLE_ELEMENTLAYOUT, id);
    // A host input layout is built from the element list, so the old one has to go before the list
    // changes.
    if (!entry ||
        !vmsvga3d_dx_host_call(VMSVGA3D_DX_HOST(input_layout_destroy), s->dxvk, cid, id)) {
        return false;
    }
    VMSVGA3DDXContext *c = ctx(s, cid);
    if (c->shadow.inputAssembly.layoutId == id) {
        c->renderer_dirty |= VMSVGA3D_DX_DIRTY_INPUT_LAYOUT;
    }
    // The element count is not sent but worked out from the payload size: the 4 bytes of the id
    // come off and the rest is divided by the descriptor size, dropping a partial descriptor at
    // the end. The size must be at least 4, or the unsigned subtraction would wrap.
    uint32_t given = (size - 4) / kElementDescBytes;
    // Descriptors beyond the limit are dropped silently and the command still goes on. The limit
    // also sizes the array below, so the copy cannot run past it.
    uint32_t count = std::min(given, VMSVGA3D_DX_MAX_ELEMENTS);
    SVGA3dInputElementDesc descs[VMSVGA3D_DX_MAX_ELEMENTS];
    // Only the first count descriptors are filled. The rest of the array stays uninitialized,
    // which is why the count travels with it into the entry code.
    memcpy(descs, static_cast<const uint8_t *>(payload) + 4, (size_t)count * kElementDescBytes);
    return vmsvga3d_d3d10_element_layout_define_entry(id, count, descs, entry) !=
           VMSVGA3D_D3D10_LEVEL_INVALID;
}

bool destroy_element_layout(vmsvga_state_s *s, uint32_t cid, const void *payload, uint32_t)
{
    uint32_t id = record<SVGA3dCmdDXDestroyObject>(payload).id;
    auto *entry = entry_of<SVGACOTableDXElementLayoutEntry>(s, cid, SVGA_COTABLE_ELEMENTLAYOUT, id);
    if (!entry ||
        !vmsvga3d_dx_host_call(VMSVGA3D_DX_HOST(input_layout_destroy), s->dxvk, cid, id)) {
        return false;
    }
    memset(entry, 0, sizeof(*entry));
    // A zeroed entry would still name layout 0, so the id is set to the empty value explicitly.
    entry->elid = kNone;
    VMSVGA3DDXContext *c = ctx(s, cid);
    // Unbinds the layout if it is the current one. This comes last, after the host object is gone
    // and the entry is blank.
    bound_state(c, &c->shadow.inputAssembly.layoutId, id, VMSVGA3D_DX_DIRTY_INPUT_LAYOUT, true);
    return true;
}

// ---- State objects ----

bool define_blend(vmsvga_state_s *s, uint32_t cid, const void *payload, uint32_t)
{
    auto cmd = record<SVGA3dCmdDXDefineBlendState>(payload);
    // The trace comes before the entry lookup, so definitions that are refused below show up in
    // the log as well.
    vmsvga_trace_line("VMVGA-DX-BLEND-DEFINE cid=%u id=%u atc=%u independent=%u\n", cid,
                      cmd.blendId, cmd.alphaToCoverageEnable, cmd.independentBlendEnable);
    // Logs the settings of every render target, whether or not independent blending is on, so the
    // log shows the command just as it was sent.
    for (uint32_t i = 0; i < SVGA3D_DX_MAX_RENDER_TARGETS; i++) {
        const SVGA3dDXBlendStatePerRT &rt = cmd.perRT[i];
        vmsvga_trace_line("VMVGA-DX-BLEND-DEFINE-RT cid=%u id=%u slot=%u enable=%u src=%u dst=%u "
                          "op=%u asrc=%u adst=%u aop=%u mask=0x%02x logic=%u/%u\n",
                          cid, cmd.blendId, i, rt.blendEnable, rt.srcBlend, rt.destBlend,
                          rt.blendOp, rt.srcBlendAlpha, rt.destBlendAlpha, rt.blendOpAlpha,
                          rt.renderTargetWriteMask, rt.logicOpEnable, rt.logicOp);
    }
    auto *entry =
        entry_of<SVGACOTableDXBlendStateEntry>(s, cid, SVGA_COTABLE_BLENDSTATE, cmd.blendId);
    // The host object is dropped first and the entry written last. A failure here leaves the
    // previous definition and its binding untouched.
    if (!entry || !destroy_state(s, VMSVGA3D_DXVK_STATE_BLEND, cid, cmd.blendId)) {
        return false;
    }
    VMSVGA3DDXContext *c = ctx(s, cid);
    bound_state(c, &c->shadow.renderState.blendStateId, cmd.blendId, VMSVGA3D_DX_DIRTY_BLEND,
                false);
    return vmsvga3d_d3d10_blend_define_entry(&cmd, entry) != VMSVGA3D_D3D10_LEVEL_INVALID;
}

bool destroy_blend(vmsvga_state_s *s, uint32_t cid, const void *payload, uint32_t)
{
    uint32_t id = record<SVGA3dCmdDXDestroyObject>(payload).id;
    auto *entry = entry_of<SVGACOTableDXBlendStateEntry>(s, cid, SVGA_COTABLE_BLENDSTATE, id);
    if (!entry || !destroy_state(s, VMSVGA3D_DXVK_STATE_BLEND, cid, id)) {
        return false;
    }
    // The entry is blanked only after the host object is gone; the id is then taken out of the
    // render state so that no draw asks for it.
    vmsvga3d_d3d10_blend_destroy_entry(entry);
    VMSVGA3DDXContext *c = ctx(s, cid);
    bound_state(c, &c->shadow.renderState.blendStateId, id, VMSVGA3D_DX_DIRTY_BLEND, true);
    return true;
}

bool define_depth_stencil(vmsvga_state_s *s, uint32_t cid, const void *payload, uint32_t)
{
    auto cmd = record<SVGA3dCmdDXDefineDepthStencilState>(payload);
    // The command carries the state in the same structure as the table entry, so the trace can
    // read it through the entry type.
    const SVGACOTableDXDepthStencilEntry &d = cmd.state;
    vmsvga_trace_line("VMVGA-DX-DEPTH-DEFINE cid=%u id=%u enable=%u write=%u func=%u stencil=%u "
                      "front=%u back=%u readMask=0x%02x writeMask=0x%02x frontOps=%u/%u/%u "
                      "backOps=%u/%u/%u\n",
                      cid, cmd.depthStencilId, d.depthEnable, d.depthWriteMask, d.depthFunc,
                      d.stencilEnable, d.frontStencilFunc, d.backStencilFunc, d.stencilReadMask,
                      d.stencilWriteMask, d.frontStencilFailOp, d.frontStencilDepthFailOp,
                      d.frontStencilPassOp, d.backStencilFailOp, d.backStencilDepthFailOp,
                      d.backStencilPassOp);
    auto *entry = entry_of<SVGACOTableDXDepthStencilEntry>(s, cid, SVGA_COTABLE_DEPTHSTENCIL,
                                                           cmd.depthStencilId);
    if (!entry || !destroy_state(s, VMSVGA3D_DXVK_STATE_DEPTH_STENCIL, cid, cmd.depthStencilId)) {
        return false;
    }
    VMSVGA3DDXContext *c = ctx(s, cid);
    // Redefining the state that is in use keeps its id bound. The dirty bit is needed because the
    // id alone does not change and so would not show that the contents did.
    bound_state(c, &c->shadow.renderState.depthStencilStateId, cmd.depthStencilId,
                VMSVGA3D_DX_DIRTY_DEPTH_STENCIL, false);
    return vmsvga3d_d3d10_depth_stencil_define_entry(&cmd, entry) != VMSVGA3D_D3D10_LEVEL_INVALID;
}

bool destroy_depth_stencil(vmsvga_state_s *s, uint32_t cid, const void *payload, uint32_t)
{
    uint32_t id = record<SVGA3dCmdDXDestroyObject>(payload).id;
    auto *entry = entry_of<SVGACOTableDXDepthStencilEntry>(s, cid, SVGA_COTABLE_DEPTHSTENCIL, id);
    if (!entry || !destroy_state(s, VMSVGA3D_DXVK_STATE_DEPTH_STENCIL, cid, id)) {
        return false;
    }
    vmsvga3d_d3d10_depth_stencil_destroy_entry(entry);
    VMSVGA3DDXContext *c = ctx(s, cid);
    // A context has a single depth-stencil state binding, so one comparison is enough, in contrast
    // to the per-stage searches for samplers and shader resources.
    bound_state(c, &c->shadow.renderState.depthStencilStateId, id, VMSVGA3D_DX_DIRTY_DEPTH_STENCIL,
                true);
    return true;
}

bool define_rasterizer(vmsvga_state_s *s, uint32_t cid, const void *payload, uint32_t)
{
    auto cmd = record<SVGA3dCmdDXDefineRasterizerState>(payload);
    vmsvga_trace_line("VMVGA-DX-RASTER-DEFINE cid=%u id=%u fill=%u cull=%u frontCCW=%u\n", cid,
                      cmd.rasterizerId, cmd.fillMode, cmd.cullMode, cmd.frontCounterClockwise);
    auto *entry = entry_of<SVGACOTableDXRasterizerStateEntry>(s, cid, SVGA_COTABLE_RASTERIZERSTATE,
                                                              cmd.rasterizerId);
    if (!entry || !destroy_state(s, VMSVGA3D_DXVK_STATE_RASTERIZER, cid, cmd.rasterizerId)) {
        return false;
    }
    VMSVGA3DDXContext *c = ctx(s, cid);
    // Marks the rasterizer state for rebinding when the redefined id is the bound one; any other
    // id needs no action until it is bound.
    bound_state(c, &c->shadow.renderState.rasterizerStateId, cmd.rasterizerId,
                VMSVGA3D_DX_DIRTY_RASTERIZER, false);
    return vmsvga3d_d3d10_rasterizer_define_entry(&cmd, entry) != VMSVGA3D_D3D10_LEVEL_INVALID;
}

bool destroy_rasterizer(vmsvga_state_s *s, uint32_t cid, const void *payload, uint32_t)
{
    uint32_t id = record<SVGA3dCmdDXDestroyObject>(payload).id;
    auto *entry =
        entry_of<SVGACOTableDXRasterizerStateEntry>(s, cid, SVGA_COTABLE_RASTERIZERSTATE, id);
    if (!entry || !destroy_state(s, VMSVGA3D_DXVK_STATE_RASTERIZER, cid, id)) {
        return false;
    }
    // Host object first, then entry, then binding: the same order as for the other state objects,
    // so a failed host call leaves all guest-side state as it was.
    vmsvga3d_d3d10_rasterizer_destroy_entry(entry);
    VMSVGA3DDXContext *c = ctx(s, cid);
    bound_state(c, &c->shadow.renderState.rasterizerStateId, id, VMSVGA3D_DX_DIRTY_RASTERIZER,
                true);
    return true;
}

bool define_sampler(vmsvga_state_s *s, uint32_t cid, const void *payload, uint32_t)
{
    auto cmd = record<SVGA3dCmdDXDefineSamplerState>(payload);
    auto *entry = entry_of<SVGACOTableDXSamplerEntry>(s, cid, SVGA_COTABLE_SAMPLER, cmd.samplerId);
    if (!entry || !destroy_state(s, VMSVGA3D_DXVK_STATE_SAMPLER, cid, cmd.samplerId)) {
        return false;
    }
    // A sampler can sit in many slots across the stages, so the per-stage search is used here and
    // not bound_state.
    sampler_slots(ctx(s, cid), cmd.samplerId, false);
    return vmsvga3d_d3d10_sampler_define_entry(&cmd, entry) != VMSVGA3D_D3D10_LEVEL_INVALID;
}

bool destroy_sampler(vmsvga_state_s *s, uint32_t cid, const void *payload, uint32_t)
{
    uint32_t id = record<SVGA3dCmdDXDestroyObject>(payload).id;
    auto *entry = entry_of<SVGACOTableDXSamplerEntry>(s, cid, SVGA_COTABLE_SAMPLER, id);
    if (!entry || !destroy_state(s, VMSVGA3D_DXVK_STATE_SAMPLER, cid, id)) {
        return false;
    }
    vmsvga3d_d3d10_sampler_destroy_entry(entry);
    // Empties every slot that held the sampler, in all stages, and marks just those stages dirty.
    sampler_slots(ctx(s, cid), id, true);
    return true;
}

// ---- Shaders ----

bool shader_type_allowed(const vmsvga_state_s *s, uint32_t type)
{
    // The upper bound depends on the device generation: VMSVGA_VGPU_11 accepts types 1 to 6,
    // others only 1 to 3. Type 0 is refused on both.
    uint32_t last = s->vgpu_generation == VMSVGA_VGPU_11 ? kComputeShader : 3;
    return type >= kVertexShader && type <= last;
}

bool define_shader(vmsvga_state_s *s, uint32_t cid, const void *payload, uint32_t)
{
    auto cmd = record<SVGA3dCmdDXDefineShader>(payload);
    auto *entry = entry_of<SVGACOTableDXShaderEntry>(s, cid, SVGA_COTABLE_DXSHADER, cmd.shaderId);
    constexpr uint32_t kMinShaderBytes = 8;
    // All checks on the command come before the first change, so a refused definition leaves the
    // old shader in place on both the guest and the host side.
    if (!entry || cmd.sizeInBytes < kMinShaderBytes || !shader_type_allowed(s, cmd.type)) {
        return false;
    }
    // Has to be read before the entry is rewritten below, which replaces the type.
    uint32_t old_type = entry->type;
    // The old host shader is dropped, the entry rewritten and the new host object announced, in
    // that order. If a later step fails the earlier ones are not undone, so the old shader is gone
    // even though the command returns false.
    if (!vmsvga3d_dx_host_call(VMSVGA3D_DX_HOST(shader_destroy), s->dxvk, cid, cmd.shaderId) ||
        vmsvga3d_d3d10_shader_define_entry(&cmd, entry) == VMSVGA3D_D3D10_LEVEL_INVALID ||
        !vmsvga3d_dx_host_call(VMSVGA3D_DX_HOST(shader_object_define), s->dxvk, cid, cmd.shaderId,
                               cmd.type)) {
        return false;
    }
    vmsvga3d_d3d10_bound_shader_dirty_live(s, cid, cmd.shaderId);
    // A D3D11 input layout is matched against a vertex shader's input signature, so layouts are
    // affected when a vertex shader appears or disappears under this id. Turning a vertex shader
    // into a pixel shader therefore counts just as much as the reverse.
    if (cmd.type == kVertexShader || old_type == kVertexShader) {
        vmsvga3d_d3d10_input_layout_dependency_invalidate_live(s, cid);
    }
    return true;
}

bool destroy_shader(vmsvga_state_s *s, uint32_t cid, const void *payload, uint32_t)
{
    uint32_t id = record<SVGA3dCmdDXDestroyObject>(payload).id;
    auto *entry = entry_of<SVGACOTableDXShaderEntry>(s, cid, SVGA_COTABLE_DXSHADER, id);
    if (!entry) {
        return false;
    }
    // Kept for the test at the end, because the entry is blanked in between.
    uint32_t old_type = entry->type;
    if (!vmsvga3d_dx_host_call(VMSVGA3D_DX_HOST(shader_destroy), s->dxvk, cid, id)) {
        return false;
    }
    vmsvga3d_d3d10_shader_destroy_entry(entry);
    vmsvga3d_d3d10_bound_shader_dirty_live(s, cid, id);
    // Only a vertex shader has input layouts depending on it; destroying any other type leaves
    // them alone.
    if (old_type == kVertexShader) {
        vmsvga3d_d3d10_input_layout_dependency_invalidate_live(s, cid);
    }
    return true;
}

// ---- Stream output ----

bool destroy_so_host(vmsvga_state_s *s, uint32_t cid, uint32_t soid)
{
    // Drops the host form of a stream-output declaration. The shader dirty bit is set only on
    // success and without checking whether the declaration is current, so at worst shaders are set
    // up once more than needed.
    if (!vmsvga3d_dx_host_call(VMSVGA3D_DX_HOST(stream_output_destroy), s->dxvk, cid, soid)) {
        return false;
    }
    ctx(s, cid)->renderer_dirty |= VMSVGA3D_DX_DIRTY_SHADERS;
    return true;
}

bool define_so(vmsvga_state_s *s, uint32_t cid, const void *payload, uint32_t)
{
    auto cmd = record<SVGA3dCmdDXDefineStreamOutput>(payload);
    const uint32_t *st = cmd.streamOutputStrideInBytes;
    vmsvga_trace_line("VMVGA-DX-SO-DEFINE cid=%u kind=legacy soid=%u decls=%u strides=%u,%u,%u,%u "
                      "rasterized=%u\n",
                      cid, cmd.soid, cmd.numOutputStreamEntries, st[0], st[1], st[2], st[3],
                      cmd.rasterizedStream);
    // The declaration count comes from the guest and may exceed the array in the command, so the
    // trace loop is capped at the array's length.
    uint32_t traced = std::min<uint32_t>(cmd.numOutputStreamEntries, std::size(cmd.decl));
    for (uint32_t i = 0; i < traced; i++) {
        const SVGA3dStreamOutputDeclarationEntry &d = cmd.decl[i];
        vmsvga_trace_line("VMVGA-DX-SO-DEFINE-DECL cid=%u soid=%u index=%u stream=%u slot=%u "
                          "reg=%u mask=0x%x\n",
                          cid, cmd.soid, i, d.stream, d.outputSlot, d.registerIndex,
                          d.registerMask);
    }
    auto *entry =
        entry_of<SVGACOTableDXStreamOutputEntry>(s, cid, SVGA_COTABLE_STREAMOUTPUT, cmd.soid);
    // The entry is written first and the host object dropped second, the reverse of the view rows.
    // A declaration that the entry code refuses therefore leaves the host object alone.
    return entry && vmsvga3d_d3d10_stream_output_legacy_entry(&cmd, entry) &&
           destroy_so_host(s, cid, cmd.soid);
}

bool define_so_with_mob(vmsvga_state_s *s, uint32_t cid, const void *payload, uint32_t)
{
    // In this form the command carries only counts and strides. Where the declarations lie is
    // given separately by bind_so, as a mob id, an offset and a size.
    auto cmd = record<SVGA3dCmdDXDefineStreamOutputWithMob>(payload);
    const uint32_t *st = cmd.streamOutputStrideInBytes;
    vmsvga_trace_line("VMVGA-DX-SO-DEFINE cid=%u kind=mob soid=%u decls=%u stride-count=%u "
                      "strides=%u,%u,%u,%u rasterized=%u\n",
                      cid, cmd.soid, cmd.numOutputStreamEntries, cmd.numOutputStreamStrides, st[0],
                      st[1], st[2], st[3], cmd.rasterizedStream);
    auto *entry =
        entry_of<SVGACOTableDXStreamOutputEntry>(s, cid, SVGA_COTABLE_STREAMOUTPUT, cmd.soid);
    return entry && vmsvga3d_d3d10_stream_output_mob_entry(&cmd, entry) &&
           destroy_so_host(s, cid, cmd.soid);
}

bool bind_so(vmsvga_state_s *s, uint32_t cid, const void *payload, uint32_t)
{
    auto cmd = record<SVGA3dCmdDXBindStreamOutput>(payload);
    vmsvga_trace_line("VMVGA-DX-SO-BIND cid=%u soid=%u mobid=%u offset=%u size=%u\n", cid, cmd.soid,
                      cmd.mobid, cmd.offsetInBytes, cmd.sizeInBytes);
    auto *entry =
        entry_of<SVGACOTableDXStreamOutputEntry>(s, cid, SVGA_COTABLE_STREAMOUTPUT, cmd.soid);
    // Binding a mob changes where the declarations are read from, so a host object made from the
    // earlier place is dropped just as after a redefinition.
    return entry &&
           vmsvga3d_d3d10_stream_output_bind_entry(entry, cmd.mobid, cmd.offsetInBytes,
                                                   cmd.sizeInBytes) &&
           destroy_so_host(s, cid, cmd.soid);
}

bool destroy_so(vmsvga_state_s *s, uint32_t cid, const void *payload, uint32_t)
{
    uint32_t soid = record<SVGA3dCmdDXDestroyObject>(payload).id;
    auto *entry = entry_of<SVGACOTableDXStreamOutputEntry>(s, cid, SVGA_COTABLE_STREAMOUTPUT, soid);
    // The host object goes first here, so a failed host call leaves the entry usable. The dirty
    // bit is then set directly and not through destroy_so_host, because the entry is blanked in
    // between.
    if (!entry ||
        !vmsvga3d_dx_host_call(VMSVGA3D_DX_HOST(stream_output_destroy), s->dxvk, cid, soid)) {
        return false;
    }
    vmsvga3d_d3d10_stream_output_destroy_entry(entry);
    ctx(s, cid)->renderer_dirty |= VMSVGA3D_DX_DIRTY_SHADERS;
    return true;
}

bool set_so(vmsvga_state_s *s, uint32_t cid, const void *payload, uint32_t)
{
    uint32_t soid = record<SVGA3dCmdDXDestroyObject>(payload).id;
    vmsvga_trace_line("VMVGA-DX-SO-SET cid=%u soid=%u\n", cid, soid);
    VMSVGA3DDXContext *c = ctx(s, cid);
    VMSVGA3DD3D10StreamOutputSetPlan plan;
    // The plan is used as a check of the id against the table's capacity; the assignment below
    // takes the id from the command itself.
    if (!vmsvga3d_d3d10_stream_output_set_plan(
            soid, c->cotables[SVGA_COTABLE_STREAMOUTPUT].capacity_entries, &plan)) {
        return false;
    }
    // Setting the same declaration again costs nothing: shaders are marked dirty only when the id
    // really changes. Changes to the contents under an unchanged id are covered by
    // destroy_so_host.
    if (c->shadow.streamOut.soid != soid) {
        c->shadow.streamOut.soid = soid;
        c->renderer_dirty |= VMSVGA3D_DX_DIRTY_SHADERS;
    }
    return true;
}

// Ties each command to its payload size in bytes and its handler. For the element layout the 4
// covers just the leading id, since a variable number of descriptors follows. The other handlers
// ignore the size they are passed, so these numbers have to agree with the structures that record
// copies.
constexpr VMSVGA3DDXCidRow kRows[] = {
    {SVGA_3D_CMD_DX_DEFINE_SHADERRESOURCE_VIEW, 32, define_srv},
    {SVGA_3D_CMD_DX_DESTROY_SHADERRESOURCE_VIEW, 4, destroy_srv},
    {SVGA_3D_CMD_DX_DEFINE_RENDERTARGET_VIEW, 28, define_rtv},
    {SVGA_3D_CMD_DX_DESTROY_RENDERTARGET_VIEW, 4, destroy_rtv},
    {SVGA_3D_CMD_DX_DEFINE_DEPTHSTENCIL_VIEW, 32, define_dsv},
    {SVGA_3D_CMD_DX_DEFINE_DEPTHSTENCIL_VIEW_V2, 32, define_dsv_v2},
    {SVGA_3D_CMD_DX_DESTROY_DEPTHSTENCIL_VIEW, 4, destroy_dsv},
    {SVGA_3D_CMD_DX_DEFINE_ELEMENTLAYOUT, 4, define_element_layout},
    {SVGA_3D_CMD_DX_DESTROY_ELEMENTLAYOUT, 4, destroy_element_layout},
    {SVGA_3D_CMD_DX_DEFINE_BLEND_STATE, 104, define_blend},
    {SVGA_3D_CMD_DX_DESTROY_BLEND_STATE, 4, destroy_blend},
    {SVGA_3D_CMD_DX_DEFINE_DEPTHSTENCIL_STATE, 20, define_depth_stencil},
    {SVGA_3D_CMD_DX_DESTROY_DEPTHSTENCIL_STATE, 4, destroy_depth_stencil},
    {SVGA_3D_CMD_DX_DEFINE_RASTERIZER_STATE, 32, define_rasterizer},
    {SVGA_3D_CMD_DX_DESTROY_RASTERIZER_STATE, 4, destroy_rasterizer},
    {SVGA_3D_CMD_DX_DEFINE_SAMPLER_STATE, 44, define_sampler},
    {SVGA_3D_CMD_DX_DESTROY_SAMPLER_STATE, 4, destroy_sampler},
    {SVGA_3D_CMD_DX_DEFINE_SHADER, 12, define_shader},
    {SVGA_3D_CMD_DX_DESTROY_SHADER, 4, destroy_shader},
    {SVGA_3D_CMD_DX_DEFINE_STREAMOUTPUT, 1052, define_so},
    {SVGA_3D_CMD_DX_DEFINE_STREAMOUTPUT_WITH_MOB, 32, define_so_with_mob},
    {SVGA_3D_CMD_DX_BIND_STREAMOUTPUT, 16, bind_so},
    {SVGA_3D_CMD_DX_DESTROY_STREAMOUTPUT, 4, destroy_so},
    {SVGA_3D_CMD_DX_SET_STREAMOUTPUT, 4, set_so},
};
} // namespace

// Hands out the table together with its length, which is taken from the array itself, so a new row
// needs no second edit. The table is static and constant; the caller only reads it and must not
// free it. The count pointer must not be null.
const VMSVGA3DDXCidRow *vmsvga3d_dx_define_rows(uint32_t *count)
{
    *count = (uint32_t)std::size(kRows);
    return kRows;
}
