// The vgpu11 command decoder: the commands that exist only on a
// generation-11 adapter (unordered-access views and their clears,
// structure counts, compute dispatch, indirect draws and dispatches,
// staging copies, the predicated resolve, the second rasterizer-state form
// and the shader-interface binding). The SVGA3D layer asks it after the
// vgpu10 decoder refused a command, and only on a vgpu11 adapter.
//
// A command buffer may run one packet twice (after a yield): a staging
// copy whose copy already happened skips it on the second run and only
// retries its readback. Graphics UA views share the output merger with the
// render targets, so their changes dirty the render targets.
#include "util/osdep.h"
#include "hw/display/svga3d/dx/draw.h"

#include <cstring>

namespace
{
// Largest surface id the code here uses as an index into the svga3d surfaces array. The lookups
// below test against it first, so an invalid or oversized sid is refused before the array is read.
constexpr uint32_t kMaxSurfaceSid = 0x7FFF;

const VMSVGA3DRendererOps *renderer()
{
    return vmsvga3d_get_renderer();
}

// Entry count of one of the context's cotables. The handlers pass it to the plan checks and to
// uav_entry as the exclusive upper bound for guest ids: with a capacity of 16, id 15 is accepted
// and 16 is refused.
uint32_t capacity(const VMSVGA3DDXContext *context, uint32_t type)
{
    return context->cotables[type].capacity_entries;
}

// Guest ids arrive unchecked, so the bound is tested before the entry pointer is asked for. A null
// result stands for an id outside the table or an entry that could not be reached, and callers
// have to test for it.
SVGACOTableDXUAViewEntry *uav_entry(vmsvga_state_s *s, VMSVGA3DDXContext *context, uint32_t id)
{
    if (id >= capacity(context, SVGA_COTABLE_UAVIEW)) {
        return nullptr;
    }
    return static_cast<SVGACOTableDXUAViewEntry *>(
        vmsvga3d_dx_cotable_entry_ptr(s, context->cid, SVGA_COTABLE_UAVIEW, id));
}

// Tells an untouched table entry from a defined one. realize_uav_surfaces uses it to skip zeroed
// entries, whose sid field would otherwise be read as a real surface 0.
bool all_zero(const void *p, size_t n)
{
    const uint8_t *b = static_cast<const uint8_t *>(p);
    for (size_t i = 0; i < n; i++) {
        if (b[i]) {
            return false;
        }
    }
    return true;
}

// Late realisation of the surfaces behind planned UA view IDS; false stops
// the command.
bool realize_uav_surfaces(vmsvga_state_s *s, VMSVGA3DDXContext *context, const uint32_t *ids,
                          uint32_t count, bool *displaced)
{
    *displaced = false;
    // Ids that are invalid, out of reach or still zeroed are skipped without failing the command,
    // because binding them needs no surface. The displaced flag gathers the moves of the whole
    // list with an OR, so one moved surface is enough for the caller to mark its bindings dirty
    // even when the ids did not change.
    for (uint32_t i = 0; i < count; i++) {
        if (ids[i] == SVGA3D_INVALID_ID) {
            continue;
        }
        const SVGACOTableDXUAViewEntry *entry = uav_entry(s, context, ids[i]);
        if (!entry || all_zero(entry, sizeof(*entry))) {
            continue;
        }
        bool moved = false;
        if (!vmsvga3d_d3d10_deferred_so_realize_before_sid(s, context->cid, entry->sid, &moved)) {
            return false;
        }
        *displaced |= moved;
    }
    return true;
}

// Predication off for a step that must run unpredicated, and back on.
bool predication_bound(const VMSVGA3DDXContext *context)
{
    // The shadow query id is the record of whether predication is bound. Suspending does not touch
    // it, which is why restore_predication can rebuild the renderer state from it afterwards.
    return context->shadow.predication.queryID != SVGA3D_INVALID_ID;
}

// A missing renderer or a missing operation counts as failure. A caller that needs an unpredicated
// step therefore stops instead of running that step with predication still in force.
bool set_predication(vmsvga_state_s *s, uint32_t cid, uint32_t query, bool enabled, bool value)
{
    const VMSVGA3DRendererOps *ops = renderer();
    return s->dxvk && ops->d3d11_set_predication &&
           ops->d3d11_set_predication(s->dxvk, cid, query, enabled, value);
}

// Only the renderer is changed here; the shadow keeps the query and its value. A successful call
// has to be paired with restore_predication on the later exit paths too, or the renderer and the
// shadow would disagree for the commands that follow.
bool suspend_predication(vmsvga_state_s *s, const VMSVGA3DDXContext *context)
{
    return set_predication(s, context->cid, SVGA3D_INVALID_ID, false, false);
}

bool restore_predication(vmsvga_state_s *s, const VMSVGA3DDXContext *context)
{
    return set_predication(s, context->cid, context->shadow.predication.queryID, true,
                           context->shadow.predication.value != 0);
}

// The copy step of a staging copy under the replay guard.
template <class Copy> bool guarded_copy(vmsvga_state_s *s, Copy copy)
{
    // Second run of a packet whose copy already went through: report success without calling the
    // copy, so the caller moves on to its readback. Whatever must not happen twice belongs inside
    // the callback, and whatever must be retried belongs after this function.
    if (s->cb_shadow_packet_valid && s->cb_shadow_packet_side_effect_done) {
        return true;
    }
    if (!copy()) {
        return false;
    }
    // The mark is set after a successful copy, and just when the packet can yield and its shadow
    // is valid. A failed copy leaves it clear, so a rerun tries the copy again.
    if (s->cb_shadow_yield_allowed && s->cb_shadow_packet_valid) {
        s->cb_shadow_packet_side_effect_done = true;
    }
    return true;
}

bool readback_subresource(vmsvga_state_s *s, uint32_t sid, uint32_t subresource)
{
    SVGA3dCmdDXReadbackSubResource readback = {sid, subresource};
    return vmsvga3d_d3d10_readback_subresource_live(s, &readback);
}

// What a draw or dispatch of CONTEXT leaves behind.
void targets_changed(vmsvga_state_s *s, const VMSVGA3DDXContext *context)
{
    vmsvga3d_dx_draw_targets_written_live(s, context->cid);
}

void post_draw_reset(vmsvga_state_s *s, const VMSVGA3DDXContext *context)
{
    vmsvga3d_dx_post_draw_live(s, context->cid);
}

// ---- Table A ----

bool bind_shader_iface(vmsvga_state_s *s, const void *payload, uint32_t)
{
    // Payloads are copied into a local struct before use, as in the other handlers, so the code
    // does not depend on the alignment of the command buffer. The decoder has already compared the
    // size with sizeof this struct.
    SVGA3dCmdDXBindShaderIface cmd;
    memcpy(&cmd, payload, sizeof(cmd));
    VMSVGA3DDXContext *context = vmsvga3d_dx_context_get(s, cmd.cid);
    if (!context) {
        return false;
    }
    // Unbinding stores offset 0 whatever offset the packet carries, and it needs no mob lookup.
    if (cmd.mobid == SVGA3D_INVALID_ID) {
        context->shadow.shaderIfaceMobid = SVGA3D_INVALID_ID;
        context->shadow.shaderIfaceOffset = 0;
        vmsvga_trace_line("VMVGA-DX-SHADER-IFACE-BIND cid=%u mobid=%u offset=0 result=UNBOUND\n",
                          cmd.cid, cmd.mobid);
        return true;
    }
    VMSVGA3DMob *mob = vmsvga3d_mob_get(s, cmd.mobid);
    // The offset is compared with the size before the subtraction, which would wrap otherwise.
    // With a mob of 4096 bytes, offset 5000 is refused by the first comparison; offset 4096 passes
    // it but leaves 0 bytes, too few for the interface block. The shadow is written after these
    // checks, so a refused bind keeps the previous binding.
    if (!mob || cmd.offsetInBytes > mob->gbo.size ||
        (uint64_t)mob->gbo.size - cmd.offsetInBytes < VMSVGA3D_DX_SHADER_IFACE_BYTES) {
        return false;
    }
    context->shadow.shaderIfaceMobid = cmd.mobid;
    context->shadow.shaderIfaceOffset = cmd.offsetInBytes;
    vmsvga_trace_line("VMVGA-DX-SHADER-IFACE-BIND cid=%u mobid=%u offset=%u bytes=%zu result=OK\n",
                      cmd.cid, cmd.mobid, cmd.offsetInBytes,
                      (size_t)VMSVGA3D_DX_SHADER_IFACE_BYTES);
    return true;
}

// ---- Table B ----

bool pred_resolve_copy(vmsvga_state_s *s, VMSVGA3DDXContext *context, const void *payload, uint32_t)
{
    SVGA3dCmdDXResolveCopy cmd;
    memcpy(&cmd, payload, sizeof(cmd));
    // The resolve gets the negated predication state as its last argument, so it can tell a
    // resolve that runs unconditionally from one that a bound query may suppress.
    if (!vmsvga3d_d3d10_resolve_copy_live(s, context->cid, &cmd, !predication_bound(context))) {
        return false;
    }
    vmsvga_trace_line("VMVGA-DX-PRED-RESOLVE cid=%u src=%u:%u dst=%u:%u format=%u result=OK\n",
                      context->cid, cmd.srcSid, cmd.srcSubResource, cmd.dstSid, cmd.dstSubResource,
                      cmd.copyFormat);
    return true;
}

// The table entry is cleared and then filled from the command. No host view is made at this point:
// copy_structure_count, for example, ensures the host view itself from the entry when it needs
// one.
bool define_ua_view(vmsvga_state_s *s, VMSVGA3DDXContext *context, const void *payload, uint32_t)
{
    SVGA3dCmdDXDefineUAView cmd;
    memcpy(&cmd, payload, sizeof(cmd));
    SVGACOTableDXUAViewEntry *entry = uav_entry(s, context, cmd.uaViewId);
    if (!entry) {
        return false;
    }
    *entry = {};
    return vmsvga3d_d3d11_uav_define_entry(&cmd, entry) != VMSVGA3D_D3D11_LEVEL_INVALID;
}

bool destroy_ua_view(vmsvga_state_s *s, VMSVGA3DDXContext *context, const void *payload, uint32_t)
{
    SVGA3dCmdDXDestroyUAView cmd;
    memcpy(&cmd, payload, sizeof(cmd));
    SVGACOTableDXUAViewEntry *entry = uav_entry(s, context, cmd.uaViewId);
    if (!entry) {
        return false;
    }
    // The table entry goes first and the host view second. The result depends on the host step, so
    // without a renderer the command reports failure although the entry has already been
    // destroyed.
    vmsvga3d_d3d11_uav_destroy_entry(entry);
    return s->dxvk && vmsvga3d_dxvk_d3d11_view_destroy(s->dxvk, VMSVGA3D_DXVK_VIEW_UNORDERED_ACCESS,
                                                       context->cid, cmd.uaViewId);
}

// One body serves both clear commands; the two table rows pick the instantiation. The view's
// surface must be live on the host before either form runs, since the clear takes the host surface
// and its array element count.
template <bool Float>
bool clear_ua_view(vmsvga_state_s *s, VMSVGA3DDXContext *context, const void *payload, uint32_t)
{
    SVGA3dCmdDXClearUAView cmd;
    memcpy(&cmd, payload, sizeof(cmd));
    SVGACOTableDXUAViewEntry *entry = uav_entry(s, context, cmd.uaViewId);
    VMSVGA3DDxvkSurface *host = nullptr;
    uint32_t array_elements = 0;
    if (!entry || !vmsvga3d_d3d11_uav_surface_live(s, entry, &host, &array_elements)) {
        return false;
    }
    VMSVGA3DD3D11Level level;
    if constexpr (Float) {
        // The four words are moved bit by bit, not converted. A word holding 0x3F800000 becomes
        // 1.0, while a numeric cast would give about 1.07 billion.
        float values[4];
        memcpy(values, cmd.value, sizeof(values));
        level = vmsvga3d_d3d11_uav_clear_float_live(s->dxvk, context->cid, cmd.uaViewId, host,
                                                    entry, array_elements, values);
    } else {
        level = vmsvga3d_d3d11_uav_clear_uint_live(s->dxvk, context->cid, cmd.uaViewId, host, entry,
                                                   array_elements, cmd.value);
    }
    return (level & 1) != 0;
}

bool copy_structure_count(vmsvga_state_s *s, VMSVGA3DDXContext *context, const void *payload,
                          uint32_t)
{
    SVGA3dCmdDXCopyStructureCount cmd;
    memcpy(&cmd, payload, sizeof(cmd));
    // The plan checks the command against the UA view table and yields the source view, the
    // destination surface and the byte offset. Nothing is changed on the host or in the surface
    // until it has passed.
    VMSVGA3DD3D11CopyStructureCountPlan plan;
    if (!vmsvga3d_d3d11_copy_structure_count_plan(&cmd, capacity(context, SVGA_COTABLE_UAVIEW),
                                                  &plan)) {
        return false;
    }
    VMSVGA3DDxvkSurface *destination = nullptr;
    // An invalid destination sid is not an error here: destination stays null and the call at the
    // end still receives it. A valid sid must name a surface that already has a host object and
    // can be materialised as a buffer.
    if (plan.destination_sid != SVGA3D_INVALID_ID) {
        uint32_t sid = plan.destination_sid;
        VMSVGA3DSurface *surface =
            sid <= kMaxSurfaceSid && s->svga3d ? s->svga3d->surfaces[sid] : nullptr;
        if (!surface || !surface->dxvk_surface ||
            !vmsvga3d_d3d10_copy_surface_materialize_live(s, surface,
                                                          VMSVGA3D_D3D10_CREATE_BUFFER)) {
            return false;
        }
        // The GPU copy owns the bytes from now on.
        surface->d3d11_indirect_args_shadow_authoritative = false;
        destination = surface->dxvk_surface;
    }
    // The source is the guest's view: made on the host first if no bind or
    // clear made it yet.
    SVGACOTableDXUAViewEntry *entry = uav_entry(s, context, plan.source_view_id);
    VMSVGA3DDxvkSurface *source = nullptr;
    uint32_t array_elements = 0;
    // The steps depend on one another: the entry gives the surface, the surface gives the host
    // pointer and array count, and the view is ensured from both. The count lives with the host
    // view, so the copy below cannot run before this chain succeeds.
    if (!entry || !vmsvga3d_d3d11_uav_surface_live(s, entry, &source, &array_elements) ||
        !vmsvga3d_d3d11_uav_ensure_live(s->dxvk, context->cid, plan.source_view_id, source, entry,
                                        array_elements)) {
        return false;
    }
    return vmsvga3d_d3d11_copy_structure_count_live(s->dxvk, context->cid, plan.source_view_id,
                                                    destination, plan.destination_byte_offset);
}

bool set_structure_count(vmsvga_state_s *s, VMSVGA3DDXContext *context, const void *payload,
                         uint32_t)
{
    SVGA3dCmdDXSetStructureCount cmd;
    memcpy(&cmd, payload, sizeof(cmd));
    VMSVGA3DD3D11SetStructureCountPlan plan;
    // The && order matters, because plan is read for the second call only after the first has
    // accepted the command and filled it. The count goes into the table entry; no renderer call is
    // made here.
    return vmsvga3d_d3d11_set_structure_count_plan(&cmd, capacity(context, SVGA_COTABLE_UAVIEW),
                                                   &plan) &&
           vmsvga3d_d3d11_uav_set_structure_count(uav_entry(s, context, plan.view_id),
                                                  plan.structure_count);
}

// The id list after a 4-byte header: COUNT ids, at most 64.
bool id_list(const void *payload, uint32_t size, uint32_t *count, uint32_t *ids)
{
    *count = size / 4 - 1;
    // The count comes from the packet size, so the table's minimum of 4 bytes is what keeps the
    // subtraction from wrapping. A 16-byte packet gives 16 / 4 - 1 = 3 ids, a bare header gives 0,
    // and trailing bytes short of a whole id are dropped. The limit is tested before the copy
    // because ids is a fixed array of that many elements.
    if (*count > SVGA3D_DX_MAX_UAVIEWS) {
        return false;
    }
    memcpy(ids, static_cast<const uint8_t *>(payload) + 4, (size_t)*count * 4);
    return true;
}

// Binds the graphics UA views in three stages: plan, surface realisation, then the shadow. The
// first two can fail, and they come before the first shadow write, so a refused command leaves the
// bound ids and splice index as they were.
bool set_ua_views(vmsvga_state_s *s, VMSVGA3DDXContext *context, const void *payload, uint32_t size)
{
    SVGA3dCmdDXSetUAViews cmd;
    memcpy(&cmd, payload, sizeof(cmd));
    uint32_t count, ids[SVGA3D_DX_MAX_UAVIEWS];
    VMSVGA3DD3D11UAVSetPlan plan;
    if (!id_list(payload, size, &count, ids) ||
        vmsvga3d_d3d11_uav_set_plan(&cmd, count, ids, capacity(context, SVGA_COTABLE_UAVIEW),
                                    &plan) == VMSVGA3D_D3D11_LEVEL_INVALID) {
        return false;
    }
    bool displaced;
    if (!realize_uav_surfaces(s, context, plan.ids, plan.count, &displaced)) {
        return false;
    }
    bool changed = false;
    // Slots beyond the given list keep their ids. The upper bound only grows here: ids {5,
    // invalid, 9} fill slots 0 to 2 and raise it to at least 3, and a later list of invalid ids
    // does not lower it. It is therefore a limit for scans, not a count of bound views.
    for (uint32_t i = 0; i < plan.count; i++) {
        if (context->shadow.uaViewIds[i] != plan.ids[i]) {
            context->shadow.uaViewIds[i] = plan.ids[i];
            changed = true;
        }
        if (plan.ids[i] != SVGA3D_INVALID_ID) {
            context->uav_max_bound = MAX(context->uav_max_bound, i + 1);
        }
    }
    if (context->shadow.uavSpliceIndex != plan.uav_splice_index) {
        context->shadow.uavSpliceIndex = plan.uav_splice_index;
        changed = true;
    }
    // A displaced surface matters even when the ids are equal, since the same id may then stand
    // for another host object. Without the dirty bit the next draw could keep using the old
    // binding.
    if (changed || displaced) {
        context->renderer_dirty |= VMSVGA3D_DX_DIRTY_RENDER_TARGETS;
    }
    return true;
}

// The compute counterpart of set_ua_views, with a start slot instead of a splice index and its own
// shadow array, modified mask and dirty bit. Plan and realisation again come before the first
// shadow write.
bool set_cs_ua_views(vmsvga_state_s *s, VMSVGA3DDXContext *context, const void *payload,
                     uint32_t size)
{
    SVGA3dCmdDXSetCSUAViews cmd;
    memcpy(&cmd, payload, sizeof(cmd));
    uint32_t count, ids[SVGA3D_DX_MAX_UAVIEWS];
    VMSVGA3DD3D11CSUAVSetPlan plan;
    if (!id_list(payload, size, &count, ids) ||
        vmsvga3d_d3d11_cs_uav_set_plan(&cmd, count, ids, capacity(context, SVGA_COTABLE_UAVIEW),
                                       &plan) == VMSVGA3D_D3D11_LEVEL_INVALID) {
        return false;
    }
    bool displaced;
    if (!realize_uav_surfaces(s, context, plan.ids, plan.count, &displaced)) {
        return false;
    }
    bool changed = false;
    uint32_t bound = plan.start_index;
    // With start index 4 and ids {7, invalid, 9}, slots 4, 5 and 6 are written where they differ,
    // and bound ends at 7, one past the last valid id. The plan keeps start plus count within the
    // 64 slots, so the shift stays at 63 or below and one 64-bit word covers the range.
    for (uint32_t i = 0; i < plan.count; i++) {
        uint32_t slot = plan.start_index + i;
        if (context->shadow.csuaViewIds[slot] != plan.ids[i]) {
            context->shadow.csuaViewIds[slot] = plan.ids[i];
            context->cs_uav_modified[0] |= 1ull << slot;
            changed = true;
        }
        if (plan.ids[i] != SVGA3D_INVALID_ID) {
            bound = slot + 1;
        }
    }
    context->cs_uav_max_bound = MAX(context->cs_uav_max_bound, bound);
    if (changed || displaced) {
        context->renderer_dirty |= VMSVGA3D_DX_DIRTY_CS_UAVS;
    }
    // Without a renderer there is nothing bound to undo.
    return !s->dxvk || vmsvga3d_d3d11_cs_uav_set_live(s->dxvk, &plan, context->cs_uav_modified);
}

bool dispatch(vmsvga_state_s *s, VMSVGA3DDXContext *context, const void *payload, uint32_t)
{
    SVGA3dCmdDXDispatch cmd;
    memcpy(&cmd, payload, sizeof(cmd));
    // The false argument selects the compute side of the pipeline setup, as it does for the
    // indirect dispatch. A failed setup returns at once, before there is anything for
    // post_draw_reset to clean up.
    if (!vmsvga3d_d3d10_pipeline_setup_live(s, context->cid, false)) {
        return false;
    }
    bool ok = vmsvga3d_d3d11_dispatch_live(s->dxvk, cmd.threadGroupCountX, cmd.threadGroupCountY,
                                           cmd.threadGroupCountZ);
    // Runs whether or not the dispatch succeeded, because the pipeline was already set up. The
    // result is kept in ok first so that the reset cannot hide a failure.
    post_draw_reset(s, context);
    return ok;
}

// The host argument buffer of an indirect command (none for the invalid
// sid); false when it cannot be had.
bool indirect_args(vmsvga_state_s *s, uint32_t sid, VMSVGA3DDxvkSurface **host)
{
    *host = nullptr;
    return sid == SVGA3D_INVALID_ID || vmsvga3d_d3d11_indirect_args_buffer_live(s, sid, host);
}

using IndirectCall = bool (*VMSVGA3DRendererOps::*)(VMSVGA3DDxvk *, VMSVGA3DDxvkSurface *,
                                                    uint32_t);

// Shared path of the indirect commands: get the argument buffer, set up the pipeline, make the
// renderer call, then clean up. The caller chooses the renderer operation through a pointer to
// member and says with graphics whether the draw or the compute state is prepared.
bool run_indirect(vmsvga_state_s *s, VMSVGA3DDXContext *context, const SVGA3dCmdDXIndirectArgs &cmd,
                  bool graphics, IndirectCall call)
{
    VMSVGA3DDxvkSurface *args;
    // The argument buffer is fetched before the pipeline setup, so a bad sid ends the command with
    // no state prepared. An invalid sid passes with a null buffer, which is handed on to the
    // renderer operation.
    if (!indirect_args(s, cmd.argsBufferSid, &args) ||
        !vmsvga3d_d3d10_pipeline_setup_live(s, context->cid, graphics)) {
        return false;
    }
    const VMSVGA3DRendererOps *ops = renderer();
    // The operation itself may be absent from the renderer table, so the member is tested before
    // it is called; absence is reported as failure.
    bool ok = s->dxvk && ops->*call && (ops->*call)(s->dxvk, args, cmd.byteOffsetForArgs);
    // Only a successful graphics call marks the render targets as written. A dispatch does not
    // draw to them, so it skips this step, while the reset after it applies to both kinds.
    if (ok && graphics) {
        targets_changed(s, context);
    }
    post_draw_reset(s, context);
    return ok;
}

bool dispatch_indirect(vmsvga_state_s *s, VMSVGA3DDXContext *context, const void *payload, uint32_t)
{
    SVGA3dCmdDXIndirectArgs cmd;
    memcpy(&cmd, payload, sizeof(cmd));
    return run_indirect(s, context, cmd, false, &VMSVGA3DRendererOps::d3d11_dispatch_indirect);
}

bool draw_instanced_indirect(vmsvga_state_s *s, VMSVGA3DDXContext *context, const void *payload,
                             uint32_t)
{
    SVGA3dCmdDXIndirectArgs cmd;
    memcpy(&cmd, payload, sizeof(cmd));
    return run_indirect(s, context, cmd, true, &VMSVGA3DRendererOps::d3d11_draw_instanced_indirect);
}

// Surface flags that allow the CPU copy of indirect arguments to be drawn
// from: the draw-indirect-arguments binding without render-target,
// depth-stencil, stream-output or UA view bindings.
constexpr SVGA3dSurfaceAllFlags kIndirectArgsFlag = 1ull << 38;
// The bindings through which the GPU could change the buffer. If one of them is present, the CPU
// image may be behind the host copy, so cpu_indirect_args refuses the surface.
constexpr SVGA3dSurfaceAllFlags kGpuWriteFlags =
    (1ull << 24) | (1ull << 25) | (1ull << 26) | (1ull << 33);
// Five arguments of 4 bytes: index count, instance count, start index, signed base vertex and
// start instance.
constexpr uint32_t kIndexedIndirectArgsBytes = 20;

// The five arguments from the CPU image when it is the authoritative copy.
bool cpu_indirect_args(vmsvga_state_s *s, const SVGA3dCmdDXIndirectArgs &cmd, uint32_t args[5])
{
    // An unaligned offset or a sid outside the surface array turns the CPU path down. That is not
    // an error for the command: the caller falls back to the host buffer, which also covers the
    // invalid sid.
    if (cmd.argsBufferSid > kMaxSurfaceSid || (cmd.byteOffsetForArgs & 3) || !s->svga3d) {
        return false;
    }
    const VMSVGA3DSurface *surface = s->svga3d->surfaces[cmd.argsBufferSid];
    // The flag d3d11_indirect_args_shadow_authoritative has to be set as well as the binding flags
    // being right. copy_structure_count clears it when the GPU is about to write the buffer, and
    // from then on the arguments come from the host copy.
    if (!surface || surface->format != SVGA3D_BUFFER || !surface->mips || !surface->mip_count ||
        !surface->mips[0].data || !surface->d3d11_indirect_args_shadow_authoritative ||
        !(surface->surface_flags & kIndirectArgsFlag) ||
        (surface->surface_flags & kGpuWriteFlags)) {
        return false;
    }
    const VMSVGA3DSurfaceImage &image = surface->mips[0];
    // The sum is made in 64 bits so that an offset near the 32-bit limit cannot wrap to a small
    // value. For a 64-byte image, offset 44 gives 64 and is accepted; offset 48 gives 68 and is
    // refused.
    if ((uint64_t)cmd.byteOffsetForArgs + kIndexedIndirectArgsBytes > image.data_size) {
        return false;
    }
    memcpy(args, image.data + cmd.byteOffsetForArgs, kIndexedIndirectArgsBytes);
    return true;
}

bool draw_indexed_instanced_indirect(vmsvga_state_s *s, VMSVGA3DDXContext *context,
                                     const void *payload, uint32_t)
{
    SVGA3dCmdDXIndirectArgs cmd;
    memcpy(&cmd, payload, sizeof(cmd));
    uint32_t a[5];
    // When the CPU image is authoritative the indirect draw becomes a direct one with the same
    // five values, and run_indirect with its setup and reset is not used. The fourth value is cast
    // to signed because a base vertex may be negative: 0xFFFFFFFF means -1.
    if (cpu_indirect_args(s, cmd, a)) {
        vmsvga_trace_line("VMVGA-DX-DRAW-INDEXED-INDIRECT path=cpu-direct cid=%u sid=%u "
                          "offset=%u args=%u,%u,%u,%d,%u\n",
                          context->cid, cmd.argsBufferSid, cmd.byteOffsetForArgs, a[0], a[1], a[2],
                          (int32_t)a[3], a[4]);
        return vmsvga3d_d3d10_draw_indexed_instanced_live(s, context->cid, a[0], a[1], a[2],
                                                          (int32_t)a[3], a[4]);
    }
    return run_indirect(s, context, cmd, true,
                        &VMSVGA3DRendererOps::d3d11_draw_indexed_instanced_indirect);
}

// Taking the array by reference to exactly two bytes makes a padding field of another size a
// compile error.
bool must_be_zero(const uint8_t (&bytes)[2])
{
    return bytes[0] == 0 && bytes[1] == 0;
}

// The copy obeys the bound predicate, but its readback must not. Predication is therefore
// suspended around the readback alone, after the copy, in contrast to staging_copy, which suspends
// it around both.
bool pred_staging_copy(vmsvga_state_s *s, VMSVGA3DDXContext *context, const void *payload, uint32_t)
{
    SVGA3dCmdDXStagingCopy cmd;
    memcpy(&cmd, payload, sizeof(cmd));
    if (!must_be_zero(cmd.mustBeZero)) {
        return false;
    }
    SVGA3dCmdDXPredCopy copy = {cmd.dstSid, cmd.srcSid};
    if (!guarded_copy(s, [&] {
            return vmsvga3d_d3d10_pred_copy_live(s, context->cid, &copy,
                                                 SVGA_3D_CMD_DX_PRED_STAGING_COPY, false);
        })) {
        return false;
    }
    if (cmd.readback) {
        bool suspended = predication_bound(context);
        if (!s->dxvk || (suspended && !suspend_predication(s, context))) {
            return false;
        }
        bool ok = vmsvga3d_d3d11_staging_readback_live(s, cmd.dstSid);
        // The restore stands first in the condition so that it runs even when the readback failed.
        // With the two tests swapped, a failed readback would leave the renderer without the
        // predicate that the shadow still records.
        if ((suspended && !restore_predication(s, context)) || !ok) {
            return false;
        }
        vmsvga3d_d3d10_copy_diag_trace_staging_readback(s, SVGA_3D_CMD_DX_PRED_STAGING_COPY,
                                                        cmd.srcSid, cmd.dstSid, 0);
    }
    vmsvga_trace_line("VMVGA-DX-PRED-STAGING-COPY cid=%u src=%u dst=%u readback=%u "
                      "unsynchronized=%u result=OK\n",
                      context->cid, cmd.srcSid, cmd.dstSid, cmd.readback, cmd.unsynchronized);
    return true;
}

bool staging_copy(vmsvga_state_s *s, VMSVGA3DDXContext *context, const void *payload, uint32_t)
{
    SVGA3dCmdDXStagingCopy cmd;
    memcpy(&cmd, payload, sizeof(cmd));
    if (!must_be_zero(cmd.mustBeZero) || !s->dxvk) {
        return false;
    }
    // This copy must happen whatever the predicate says, so predication is off for the copy and
    // the readback together. After the suspend there is no early return: failures collect in ok
    // until the restore has been tried.
    bool suspended = predication_bound(context);
    if (suspended && !suspend_predication(s, context)) {
        return false;
    }
    SVGA3dCmdDXPredCopy copy = {cmd.dstSid, cmd.srcSid};
    bool ok = guarded_copy(s, [&] {
        if (!vmsvga3d_d3d10_pred_copy_live(s, context->cid, &copy, SVGA_3D_CMD_DX_STAGING_COPY,
                                           suspended)) {
            return false;
        }
        // The change notice for the destination sits inside the guarded callback, so a rerun that
        // skips the copy skips the notice as well. It is sent when predication had been suspended,
        // the same state the copy was told about through its last argument.
        if (suspended) {
            vmsvga3d_d3d10_surface_changed_full_live_internal(s, cmd.dstSid, 0, true);
        }
        return true;
    });
    if (ok && cmd.readback) {
        ok = vmsvga3d_d3d11_staging_readback_live(s, cmd.dstSid);
        if (ok) {
            vmsvga3d_d3d10_copy_diag_trace_staging_readback(s, SVGA_3D_CMD_DX_STAGING_COPY,
                                                            cmd.srcSid, cmd.dstSid, 0);
        }
    }
    // Reached after success and failure alike. A failed restore turns the command into a failure
    // even if the copy and readback worked, since later commands would run with the wrong
    // predication.
    if (suspended && !restore_predication(s, context)) {
        ok = false;
    }
    if (ok) {
        vmsvga_trace_line("VMVGA-DX-STAGING-COPY cid=%u src=%u dst=%u readback=%u "
                          "unsynchronized=%u result=OK\n",
                          context->cid, cmd.srcSid, cmd.dstSid, cmd.readback, cmd.unsynchronized);
    }
    return ok;
}

// Same order as pred_staging_copy: a predicated copy under the replay guard, then an unpredicated
// readback. Just the destination subresource named in the packet is read back, not the whole
// surface.
bool pred_staging_copy_region(vmsvga_state_s *s, VMSVGA3DDXContext *context, const void *payload,
                              uint32_t)
{
    SVGA3dCmdDXStagingCopyRegion cmd;
    memcpy(&cmd, payload, sizeof(cmd));
    if (!must_be_zero(cmd.mustBeZero)) {
        return false;
    }
    SVGA3dCmdDXPredCopyRegion copy = {cmd.dstSid, cmd.dstSubResource, cmd.srcSid,
                                      cmd.srcSubResource, cmd.box};
    if (!guarded_copy(s, [&] {
            return vmsvga3d_d3d10_pred_copy_region_live(s, context->cid, &copy,
                                                        SVGA_3D_CMD_DX_PRED_STAGING_COPY_REGION);
        })) {
        return false;
    }
    if (cmd.readback) {
        bool suspended = predication_bound(context);
        if (!s->dxvk || (suspended && !suspend_predication(s, context))) {
            return false;
        }
        bool ok = readback_subresource(s, cmd.dstSid, cmd.dstSubResource);
        if ((suspended && !restore_predication(s, context)) || !ok) {
            return false;
        }
        vmsvga3d_d3d10_copy_diag_trace_staging_readback(s, SVGA_3D_CMD_DX_PRED_STAGING_COPY_REGION,
                                                        cmd.srcSid, cmd.dstSid, cmd.dstSubResource);
    }
    vmsvga_trace_line("VMVGA-DX-STAGING-COPY-REGION cid=%u src=%u:%u dst=%u:%u readback=%u "
                      "unsynchronized=%u result=OK\n",
                      context->cid, cmd.srcSid, cmd.srcSubResource, cmd.dstSid, cmd.dstSubResource,
                      cmd.readback, cmd.unsynchronized);
    return true;
}

bool staging_buffer_copy(vmsvga_state_s *s, VMSVGA3DDXContext *context, const void *payload,
                         uint32_t)
{
    SVGA3dCmdDXStagingBufferCopy cmd;
    memcpy(&cmd, payload, sizeof(cmd));
    if (!must_be_zero(cmd.mustBeZero) || !s->dxvk) {
        return false;
    }
    bool suspended = predication_bound(context);
    if (suspended && !suspend_predication(s, context)) {
        return false;
    }
    SVGA3dCmdDXBufferCopy copy = {cmd.dest, cmd.src, cmd.destX, cmd.srcX, cmd.width};
    // Predication was suspended above, so the buffer copy runs unconditionally, and the guard
    // keeps a rerun from repeating it. The readback after it uses subresource 0, the one
    // subresource of a buffer.
    bool ok = guarded_copy(s, [&] { return vmsvga3d_d3d10_buffer_copy_live(s, &copy); });
    if (ok && cmd.readback) {
        ok = readback_subresource(s, cmd.dest, 0);
    }
    if (suspended && !restore_predication(s, context)) {
        ok = false;
    }
    if (ok) {
        vmsvga_trace_line("VMVGA-DX-STAGING-BUFFER-COPY cid=%u src=%u+%u dst=%u+%u bytes=%u "
                          "readback=%u unsynchronized=%u result=OK\n",
                          context->cid, cmd.src, cmd.srcX, cmd.dest, cmd.destX, cmd.width,
                          cmd.readback, cmd.unsynchronized);
    }
    return ok;
}

// Redefining a state has to drop the host object made from the old description, or a later bind of
// the same id could still find it. The entry is rewritten after that step, so a failed destroy
// leaves the old description in place.
bool define_rasterizer_state_v2(vmsvga_state_s *s, VMSVGA3DDXContext *context, const void *payload,
                                uint32_t)
{
    SVGA3dCmdDXDefineRasterizerState_v2 cmd;
    memcpy(&cmd, payload, sizeof(cmd));
    if (cmd.rasterizerId >= capacity(context, SVGA_COTABLE_RASTERIZERSTATE)) {
        return false;
    }
    auto *entry = static_cast<SVGACOTableDXRasterizerStateEntry *>(vmsvga3d_dx_cotable_entry_ptr(
        s, context->cid, SVGA_COTABLE_RASTERIZERSTATE, cmd.rasterizerId));
    if (!entry) {
        return false;
    }
    const VMSVGA3DRendererOps *ops = renderer();
    // Without a renderer there is no host state to drop.
    if (s->dxvk &&
        (!ops->d3d11_state_destroy ||
         !ops->d3d11_state_destroy(s->dxvk, 2 /* rasterizer */, context->cid, cmd.rasterizerId))) {
        return false;
    }
    // If the redefined id is the one currently bound, its number does not change, so nothing else
    // in this handler would show that the state is new. The dirty bit makes the renderer state be
    // set again.
    if (context->shadow.renderState.rasterizerStateId == cmd.rasterizerId) {
        context->renderer_dirty |= VMSVGA3D_DX_DIRTY_RASTERIZER;
    }
    *entry = {};
    return vmsvga3d_d3d11_rasterizer_define_entry(&cmd, entry) != VMSVGA3D_D3D11_LEVEL_INVALID;
}

struct Row {
    uint32_t id;
    // Smallest payload in bytes that the handler may see. The handlers copy sizeof their command
    // struct without a check of their own, so this value must not be less than that size.
    uint32_t min;
    bool (*run)(vmsvga_state_s *s, VMSVGA3DDXContext *context, const void *payload, uint32_t size);
};

// Adding a command means adding a row with its minimum size. For the two view-binding commands the
// minimum covers the 4-byte header, and the id list after it is measured from the real packet
// size; that is why run receives size.
constexpr Row kRows[] = {
    {SVGA_3D_CMD_DX_PRED_RESOLVE_COPY, 20, pred_resolve_copy},
    {SVGA_3D_CMD_DX_DEFINE_UA_VIEW, 36, define_ua_view},
    {SVGA_3D_CMD_DX_DESTROY_UA_VIEW, 4, destroy_ua_view},
    {SVGA_3D_CMD_DX_CLEAR_UA_VIEW_UINT, 20, clear_ua_view<false>},
    {SVGA_3D_CMD_DX_CLEAR_UA_VIEW_FLOAT, 20, clear_ua_view<true>},
    {SVGA_3D_CMD_DX_COPY_STRUCTURE_COUNT, 12, copy_structure_count},
    {SVGA_3D_CMD_DX_SET_UA_VIEWS, 4, set_ua_views},
    {SVGA_3D_CMD_DX_DRAW_INDEXED_INSTANCED_INDIRECT, 8, draw_indexed_instanced_indirect},
    {SVGA_3D_CMD_DX_DRAW_INSTANCED_INDIRECT, 8, draw_instanced_indirect},
    {SVGA_3D_CMD_DX_DISPATCH, 12, dispatch},
    {SVGA_3D_CMD_DX_DISPATCH_INDIRECT, 8, dispatch_indirect},
    {SVGA_3D_CMD_DX_SET_STRUCTURE_COUNT, 8, set_structure_count},
    {SVGA_3D_CMD_DX_SET_CS_UA_VIEWS, 4, set_cs_ua_views},
    {SVGA_3D_CMD_DX_PRED_STAGING_COPY, 12, pred_staging_copy},
    {SVGA_3D_CMD_DX_STAGING_COPY, 12, staging_copy},
    {SVGA_3D_CMD_DX_PRED_STAGING_COPY_REGION, 56, pred_staging_copy_region},
    {SVGA_3D_CMD_DX_DEFINE_RASTERIZER_STATE_V2, 36, define_rasterizer_state_v2},
    {SVGA_3D_CMD_DX_STAGING_BUFFER_COPY, 24, staging_buffer_copy},
};

const Row *find_row(uint32_t cmd)
{
    for (const Row &row : kRows) {
        if (row.id == cmd) {
            return &row;
        }
    }
    return nullptr;
}
// A plan's id list: at most LIMIT ids, each below ENTRY_COUNT or the
// invalid id; the plan is reset and takes them.
template <class Plan>
bool plan_ids(uint32_t count, const uint32_t *ids, uint32_t entry_count, uint32_t limit, Plan *plan)
{
    // A null list is accepted with a count of 0. The ids are then checked in full before the plan
    // is written, so a refused list leaves the caller's plan untouched. With 16 entries, id 15 and
    // the invalid id pass and 16 fails.
    if (count > limit || (count && !ids)) {
        return false;
    }
    for (uint32_t i = 0; i < count; i++) {
        if (ids[i] != SVGA3D_INVALID_ID && ids[i] >= entry_count) {
            return false;
        }
    }
    *plan = {};
    plan->count = count;
    if (count) {
        memcpy(plan->ids, ids, (size_t)count * sizeof(*ids));
    }
    plan->shadow_update_atomic = true;
    return true;
}
} // namespace

VMSVGA3DD3D11Level vmsvga3d_d3d11_uav_set_plan(const SVGA3dCmdDXSetUAViews *cmd, uint32_t count,
                                               const uint32_t *ids, uint32_t entry_count,
                                               VMSVGA3DD3D11UAVSetPlan *plan)
{
    constexpr uint32_t kMaxSpliceIndex = 8;
    // plan_ids stands last in the condition because it resets the plan. The splice index is stored
    // after it for the same reason; set earlier, it would be wiped.
    if (!cmd || !plan || cmd->uavSpliceIndex > kMaxSpliceIndex ||
        !plan_ids(count, ids, entry_count, SVGA3D_DX_MAX_UAVIEWS, plan)) {
        return VMSVGA3D_D3D11_LEVEL_INVALID;
    }
    plan->uav_splice_index = cmd->uavSpliceIndex;
    return VMSVGA3D_D3D11_LEVEL_11_0;
}

VMSVGA3DD3D11Level vmsvga3d_d3d11_cs_uav_set_plan(const SVGA3dCmdDXSetCSUAViews *cmd,
                                                  uint32_t count, const uint32_t *ids,
                                                  uint32_t entry_count,
                                                  VMSVGA3DD3D11CSUAVSetPlan *plan)
{
    // The start index is tested before it is subtracted, so the remaining limit is at least 1 and
    // cannot wrap. With 64 slots, a start of 60 leaves room for 4 ids, in slots 60 to 63; a fifth
    // is refused.
    if (!cmd || !plan || cmd->startIndex >= SVGA3D_DX_MAX_UAVIEWS ||
        !plan_ids(count, ids, entry_count, SVGA3D_DX_MAX_UAVIEWS - cmd->startIndex, plan)) {
        return VMSVGA3D_D3D11_LEVEL_INVALID;
    }
    plan->start_index = cmd->startIndex;
    return VMSVGA3D_D3D11_LEVEL_11_0;
}

// Reads back the whole surface, one subresource for each of its mip_count images. The first
// failure ends the loop, and a later call starts again from subresource 0, so images already read
// are simply read once more.
bool vmsvga3d_d3d11_staging_readback_live(vmsvga_state_s *s, uint32_t sid)
{
    if (!s || !s->svga3d || sid > kMaxSurfaceSid) {
        return false;
    }
    const VMSVGA3DSurface *surface = s->svga3d->surfaces[sid];
    if (!surface || !surface->mips || !surface->mip_count) {
        return false;
    }
    uint32_t count = surface->mip_count;
    for (uint32_t i = 0; i < count; i++) {
        if (!readback_subresource(s, sid, i)) {
            return false;
        }
    }
    return true;
}

bool vmsvga3d_d3d11_command_decode(vmsvga_state_s *s, uint32_t cid, uint32_t cmd,
                                   const void *payload, uint32_t size)
{
    if (!s || !payload) {
        return false;
    }
    // This command is handled before the context lookup because its packet carries its own context
    // id; the cid argument is not used for it. It checks its size here, as it has no row in the
    // table.
    if (cmd == SVGA_3D_CMD_DX_BIND_SHADER_IFACE) {
        return size >= sizeof(SVGA3dCmdDXBindShaderIface) && bind_shader_iface(s, payload, size);
    }
    VMSVGA3DDXContext *context = vmsvga3d_dx_context_get(s, cid);
    const Row *row = find_row(cmd);
    // An unknown command, a missing context and a short payload all give false, as does a handler
    // that failed, so the caller cannot tell these cases apart by the result. The size test must
    // precede run, since the handlers rely on it.
    if (!context || !row || size < row->min) {
        return false;
    }
    return row->run(s, context, payload, size);
}
