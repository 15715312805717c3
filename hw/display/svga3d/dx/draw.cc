// DX draws and dispatches: the non-indexed draw (a triangle fan, which
// Direct3D 11 lacks, drawn through a generated index list), the indexed
// instanced draw, the compute dispatch, the host argument buffer of the
// indirect forms, the UA view bindings with their initial counters and
// what a draw leaves behind.
//
// A fan's generated list is made and freed per draw; the host's own index
// binding is put back afterwards, even when the draw failed, so the next
// indexed draw finds what the guest bound. A failed draw still clears the
// change masks (the setup already bound what they named) but marks no
// target written.
#include "util/osdep.h"
#include "util/log.h"
#include "hw/display/svga3d/dx/draw.h"
#include "hw/display/svga3d/dx/pipeline_host.h"

#include <glib.h>

#include <cstring>

namespace
{
// The highest id accepted, not a count, so it is compared with <=.
constexpr uint32_t kMaxSurfaceSid = 0x7FFF;
// Fewer vertices make no triangle, and for 1 vertex the index count 3 * n - 6 would wrap around.
constexpr uint32_t kMinFanVertices = 3;

// Entries of the returned table may be null, so the callers here test an operation before calling
// it. Some functions below have a parameter of the same name, which hides this one inside them.
const VMSVGA3DRendererOps *renderer()
{
    return vmsvga3d_get_renderer();
}

// The context of CID with a host renderer, or null.
VMSVGA3DDXContext *drawing_context(vmsvga_state_s *s, uint32_t cid)
{
    // The state is tested first, so a null one gives a null context and s->dxvk is not read.
    VMSVGA3DDXContext *context = s ? vmsvga3d_dx_context_get(s, cid) : nullptr;
    return context && s->dxvk ? context : nullptr;
}

// The shadow state a draw starts from and what the host context itself
// has bound, while device capture is on.
void trace_draw_state(vmsvga_state_s *s, const VMSVGA3DDXContext *c, uint32_t count, uint32_t start)
{
    // A relaxed load is enough: the flag just switches tracing and orders no other data.
    if (!vmvga_trace_debug_capture_devices.load(std::memory_order_relaxed)) {
        return;
    }
    const SVGADXContextMobFormat &sh = c->shadow;
    const SVGA3dVertexBuffer &vb0 = sh.inputAssembly.vertexBuffers[0];
    const SVGA3dConstantBufferBinding &cb0 = sh.shaderState[0].constantBuffers[0];
    // Starts zeroed, so the trace prints zeros when the context has no viewport.
    SVGA3dViewport vp0 = {};
    if (sh.numViewports) {
        vp0 = sh.viewports[0];
    }
    vmsvga_trace_line(
        "VMVGA-DX-DRAW-STATE cid=%u count=%u start=%u layout=%u topology=%u vb0=%u/%u/%u vs=%u "
        "ps=%u cb0=%u/%u/%u rtv0=%u dsv=%u blend=%u sampleMask=0x%08x depth=%u stencilRef=%u "
        "raster=%u viewports=%u vp0=%g,%g/%gx%g/%g..%g dirty=0x%016llx\n",
        c->cid, count, start, sh.inputAssembly.layoutId, sh.inputAssembly.topology, vb0.sid,
        vb0.stride, vb0.offset, sh.shaderState[0].shaderId, sh.shaderState[1].shaderId, cb0.sid,
        cb0.offsetInBytes, cb0.sizeInBytes, sh.renderState.renderTargetViewIds[0],
        sh.renderState.depthStencilViewId, sh.renderState.blendStateId, sh.renderState.sampleMask,
        sh.renderState.depthStencilStateId, sh.renderState.stencilRef,
        sh.renderState.rasterizerStateId, sh.numViewports, vp0.x, vp0.y, vp0.width, vp0.height,
        vp0.minDepth, vp0.maxDepth, (unsigned long long)c->renderer_dirty);
    const VMSVGA3DRendererOps *ops = renderer();
    // Left unset, and read only after the host has reported success in filling it.
    VMSVGA3DDxvkD3D11BoundState n;
    if (!ops->d3d11_bound_state || !ops->d3d11_bound_state(s->dxvk, &n)) {
        vmsvga_trace_line("VMVGA-DX-DRAW-NATIVE cid=%u result=UNAVAILABLE\n", c->cid);
        return;
    }
    vmsvga_trace_line("VMVGA-DX-DRAW-NATIVE cid=%u get=0x%03x vs=%u ps=%u layout=%u vb0=%u "
                      "stride=%u offset=%u cb0=%u rtv0=%u blend=%u sampleMask=0x%08x raster=%u "
                      "topology=%u viewports=%u vp0=%g,%g/%gx%g/%g..%g\n",
                      c->cid, n.get, n.vs, n.ps, n.layout, n.vb0, n.stride, n.offset, n.cb0, n.rtv0,
                      n.blend, n.sample_mask, n.raster, n.topology, n.viewports, n.vp0[0], n.vp0[1],
                      n.vp0[2], n.vp0[3], n.vp0[4], n.vp0[5]);
}

// The fan of VERTEX_COUNT vertices from START_VERTEX as a triangle list,
// of 16-bit indices while they reach every vertex and of 32-bit ones past
// that. Null (nothing drawn, masks untouched) when it cannot be made; else
// the draw's result in *DRAWN.
bool draw_fan(vmsvga_state_s *s, uint32_t vertex_count, uint32_t start_vertex, bool *drawn)
{
    // Runs before the index count is worked out, because that arithmetic relies on at least three
    // vertices. Nothing on the host has been changed at this point.
    if (vertex_count < kMinFanVertices || vertex_count > VMSVGA3D_DX_MAX_FAN_VERTICES_32) {
        zuvo_log_mask(LOG_GUEST_ERROR, "vmvga: DX triangle fan of %u vertices not drawn\n",
                      vertex_count);
        return false;
    }
    bool wide = vertex_count > VMSVGA3D_DX_MAX_FAN_VERTICES;
    uint32_t format = wide ? vmsvga_dxgi::R32_UINT : vmsvga_dxgi::R16_UINT;
    // A fan of v vertices holds v - 2 triangles of 3 indices each. Five vertices give 3 triangles
    // and 9 indices, which is 18 bytes as 16-bit indices or 36 as 32-bit ones.
    uint32_t n = 3 * vertex_count - 6, bytes = n * (wide ? 4u : 2u);
    // The size follows from a guest value, so the allocation has to be one that returns null on
    // failure; g_malloc would end the process.
    void *indices = g_try_malloc(bytes);
    uint32_t written = 0;
    if (!indices) {
        return false;
    }
    // A count other than n is treated as a failure too, since the draw below reads exactly n
    // indices from this buffer.
    if (!vmsvga3d_d3d10_triangle_fan_generate(false, vertex_count, format, nullptr, 0, indices,
                                              bytes, &written) ||
        written != n) {
        g_free(indices);
        return false;
    }
    VMSVGA3DDxvk *r = s->dxvk;
    void *list = nullptr;
    VMSVGA3DDxvkD3D11IndexBinding saved = {};
    if (!vmsvga3d_dx_host_create_immutable_index_buffer(r, indices, bytes, &list)) {
        g_free(indices);
        return false;
    }
    // The guest's binding must be read before the list replaces it. If that fails the draw is
    // given up while the host state is still untouched, and both the list and its source bytes are
    // freed.
    if (!vmsvga3d_dx_host_get_index_buffer(r, &saved)) {
        vmsvga3d_dx_host_release_index_buffer(r, list);
        g_free(indices);
        return false;
    }
    // Every step runs, so the guest's binding comes back whatever failed.
    bool ok = vmsvga3d_dx_host_set_native_index_buffer(r, list, format, 0);
    // The steps are joined with &=, which evaluates its right side even when ok is already false;
    // && would skip the restoring steps after a failure.
    ok &= vmsvga3d_dx_host_set_primitive_topology(r, VMSVGA3D_D3D11_TOPOLOGY_TRIANGLELIST);
    // The list counts from 0 and the start vertex is passed as the base vertex. With a start of
    // 100, indices 0, 1, 2 fetch vertices 100, 101, 102, so the index width depends on the vertex
    // count alone.
    ok &= vmsvga3d_dx_host_draw_indexed(r, n, 0, (int32_t)start_vertex);
    // The topology is set to a strip rather than read back; the index binding is the one piece of
    // host state saved above.
    ok &= vmsvga3d_dx_host_set_primitive_topology(r, VMSVGA3D_D3D11_TOPOLOGY_TRIANGLESTRIP);
    ok &= vmsvga3d_dx_host_set_native_index_buffer(r, saved.buffer, saved.format, saved.offset);
    // Reading the binding handed over a buffer to release, and that is done after the rebind,
    // which still uses it.
    vmsvga3d_dx_host_release_index_buffer(r, saved.buffer);
    vmsvga3d_dx_host_release_index_buffer(r, list);
    g_free(indices);
    *drawn = ok;
    // True means the draw was attempted; whether it worked is in *drawn.
    return true;
}

// The initial counters of UAV_COUNT slots (at most 64); false for an id
// past the table.
bool initial_counters(uint32_t uav_count, const uint32_t *uav_ids,
                      const SVGACOTableDXUAViewEntry *entries, uint32_t entry_count,
                      uint32_t *counters)
{
    // The count is checked first because the callers' counters arrays hold SVGA3D_DX_MAX_UAVIEWS
    // elements. A null id list is accepted when the count is zero.
    if (uav_count > SVGA3D_DX_MAX_UAVIEWS || (uav_count && !uav_ids)) {
        return false;
    }
    for (uint32_t i = 0; i < uav_count; i++) {
        uint32_t id = uav_ids[i];
        if (id == SVGA3D_INVALID_ID) {
            // An empty slot has no table entry to take a counter from, so it gets the value that
            // leaves the counter as it is.
            counters[i] = VMSVGA3D_DX_UAV_KEEP_COUNTER;
            continue;
        }
        // Valid ids run from 0 to entry_count - 1, so with 4 entries id 4 is refused. A missing
        // table matters only once a slot names a view. The counters filled so far are then of no
        // use, and the callers drop them.
        if (id >= entry_count || !entries) {
            return false;
        }
        counters[i] = entries[id].structureCount;
    }
    return true;
}
} // namespace

// Clears change masks and leaves the shadow state alone, so what the guest bound still stands for
// the next draw. An unknown context is ignored.
void vmsvga3d_dx_post_draw_live(vmsvga_state_s *s, uint32_t cid)
{
    VMSVGA3DDXContext *context = s ? vmsvga3d_dx_context_get(s, cid) : nullptr;
    if (!context) {
        return;
    }
    context->vertex_buffer_modified = 0;
    context->cs_uav_modified[0] = 0;
    memset(context->shader_resource_modified, 0, sizeof(context->shader_resource_modified));
}

// Takes the views from the shadow state, passes over empty slots and reports each remaining one as
// changed. It must follow a draw that succeeded, since it cannot tell by itself whether anything
// was written.
void vmsvga3d_dx_draw_targets_written_live(vmsvga_state_s *s, uint32_t cid)
{
    VMSVGA3DDXContext *context = s ? vmsvga3d_dx_context_get(s, cid) : nullptr;
    if (!context) {
        return;
    }
    for (uint32_t rtv : context->shadow.renderState.renderTargetViewIds) {
        if (rtv != SVGA3D_INVALID_ID) {
            vmsvga3d_d3d10_rtv_changed_live(s, cid, rtv);
        }
    }
    uint32_t dsv = context->shadow.renderState.depthStencilViewId;
    if (dsv != SVGA3D_INVALID_ID) {
        vmsvga3d_d3d10_dsv_changed_live(s, cid, dsv, true);
    }
}

// Sets up the pipeline, draws, marks the targets on success and then clears the change masks. A
// failed setup returns before any of that.
bool vmsvga3d_d3d10_draw_live(vmsvga_state_s *s, uint32_t cid, uint32_t vertex_count,
                              uint32_t start_vertex_location)
{
    VMSVGA3DDXContext *context = drawing_context(s, cid);
    if (!context || !vmsvga3d_d3d10_pipeline_setup_live(s, cid, true)) {
        return false;
    }
    trace_draw_state(s, context, vertex_count, start_vertex_location);
    // Has no value yet: draw_fan sets it only when it returns true, and the other branch always
    // does.
    bool ok;
    if (context->shadow.inputAssembly.topology == VMSVGA3D_DX_PRIMITIVE_TRIANGLEFAN) {
        // A fan that could not be built returns here, before the masks are cleared, so the pending
        // changes remain marked. A fan that was built but failed to draw goes on to the common
        // ending.
        if (!draw_fan(s, vertex_count, start_vertex_location, &ok)) {
            return false;
        }
    } else {
        const VMSVGA3DRendererOps *ops = renderer();
        // A renderer without this operation counts as a failed draw, not as a success with nothing
        // drawn.
        ok = ops->d3d11_draw && ops->d3d11_draw(s->dxvk, vertex_count, start_vertex_location);
    }
    if (ok) {
        vmsvga3d_dx_draw_targets_written_live(s, cid);
    }
    vmsvga3d_dx_post_draw_live(s, cid);
    return ok;
}

// Follows the same order as the non-indexed draw. The base vertex is signed because Direct3D adds
// it to each index and allows it to be negative.
bool vmsvga3d_d3d10_draw_indexed_instanced_live(
    vmsvga_state_s *s, uint32_t cid, uint32_t index_count_per_instance, uint32_t instance_count,
    uint32_t start_index_location, int32_t base_vertex_location, uint32_t start_instance_location)
{
    if (!drawing_context(s, cid) || !vmsvga3d_d3d10_pipeline_setup_live(s, cid, true)) {
        return false;
    }
    const VMSVGA3DRendererOps *ops = renderer();
    bool ok = ops->d3d11_draw_indexed_instanced &&
              ops->d3d11_draw_indexed_instanced(s->dxvk, index_count_per_instance, instance_count,
                                                start_index_location, base_vertex_location,
                                                start_instance_location);
    // The targets are marked before the masks are cleared, and on success alone; the clearing
    // follows either way.
    if (ok) {
        vmsvga3d_dx_draw_targets_written_live(s, cid);
    }
    vmsvga3d_dx_post_draw_live(s, cid);
    return ok;
}

// Works on the renderer alone and has no context at hand, so pipeline setup and change masks are
// left to the caller. The null test comes first, ahead of the readiness check.
bool vmsvga3d_d3d11_dispatch_live(VMSVGA3DDxvk *dxvk, uint32_t x, uint32_t y, uint32_t z)
{
    const VMSVGA3DRendererOps *ops = renderer();
    return dxvk && vmsvga3d_dxvk_d3d11_ready(dxvk) && ops->d3d11_dispatch &&
           ops->d3d11_dispatch(dxvk, x, y, z);
}

// Finds the host buffer an indirect draw or dispatch reads its arguments from. The out pointer is
// cleared first, so it is null on every failure. The id is bounded before it indexes the surface
// array.
bool vmsvga3d_d3d11_indirect_args_buffer_live(vmsvga_state_s *s, uint32_t sid,
                                              VMSVGA3DDxvkSurface **host)
{
    *host = nullptr;
    VMSVGA3DSurface *surface =
        s && s->svga3d && sid <= kMaxSurfaceSid ? s->svga3d->surfaces[sid] : nullptr;
    // The surface needs a host object already and is then materialized as a buffer. The pointer is
    // handed out after that step, once it has succeeded.
    if (!surface || !surface->dxvk_surface ||
        !vmsvga3d_d3d10_copy_surface_materialize_live(s, surface, VMSVGA3D_D3D10_CREATE_BUFFER)) {
        return false;
    }
    *host = surface->dxvk_surface;
    return true;
}

// Returns a pointer into the context's own table, not a copy, with the number of entries that may
// be read through it. Failure gives null and a count of zero, which makes the bind functions below
// refuse any id except the empty one.
const SVGACOTableDXUAViewEntry *vmsvga3d_dx_uav_entries(vmsvga_state_s *s, uint32_t cid,
                                                        uint32_t *entry_count)
{
    *entry_count = 0;
    VMSVGA3DDXContext *context = s ? vmsvga3d_dx_context_get(s, cid) : nullptr;
    if (!context) {
        return nullptr;
    }
    const VMSVGA3DDXCOTable &table = context->cotables[SVGA_COTABLE_UAVIEW];
    // With another entry size the cast below would read entries at the wrong offsets.
    if (!table.host || table.entry_size != sizeof(SVGACOTableDXUAViewEntry)) {
        return nullptr;
    }
    *entry_count = (uint32_t)MIN((uint64_t)table.capacity_entries,
                                 table.host_size / sizeof(SVGACOTableDXUAViewEntry));
    // The count is the smaller of the table's capacity and the whole entries its host bytes hold.
    // A capacity of 64 with bytes for 10 gives 10, and a partial last entry is not counted.
    return reinterpret_cast<const SVGACOTableDXUAViewEntry *>(table.host);
}

// Binds render targets, depth-stencil view and UA views in one host call. The counters are worked
// out first, so one bad view id refuses the whole bind before the host is touched.
bool vmsvga3d_d3d11_graphics_uav_bind_live(VMSVGA3DDxvk *renderer, uint32_t cid, uint32_t rt_count,
                                           const uint32_t *rtvs, uint32_t dsv, uint32_t uav_start,
                                           uint32_t uav_count, const uint32_t *uav_ids,
                                           const SVGACOTableDXUAViewEntry *entries,
                                           uint32_t entry_count)
{
    // The first uav_count elements get filled, and the same count goes to the host, so the unset
    // rest is not meant to be read.
    uint32_t counters[SVGA3D_DX_MAX_UAVIEWS];
    if (!renderer || !initial_counters(uav_count, uav_ids, entries, entry_count, counters)) {
        return false;
    }
    return vmsvga3d_dx_host_call(VMSVGA3D_DX_HOST(set_render_targets_and_uavs), renderer, cid,
                                 rt_count, rtvs, dsv, uav_start, uav_count, uav_ids,
                                 (const uint32_t *)counters);
}

// The compute form of the bind above, with the same checks on the ids. Slots start at 0, so the id
// list must begin with the first slot.
bool vmsvga3d_d3d11_cs_uav_bind_live(VMSVGA3DDxvk *renderer, uint32_t cid, uint32_t uav_count,
                                     const uint32_t *uav_ids,
                                     const SVGACOTableDXUAViewEntry *entries, uint32_t entry_count)
{
    uint32_t counters[SVGA3D_DX_MAX_UAVIEWS];
    if (!renderer || !initial_counters(uav_count, uav_ids, entries, entry_count, counters)) {
        return false;
    }
    return vmsvga3d_dx_host_call(VMSVGA3D_DX_HOST(set_cs_unordered_access_views), renderer, cid, 0u,
                                 uav_count, uav_ids, (const uint32_t *)counters);
}

namespace
{
// Shared by the three indirect plan functions, which pass their own plan pointers straight in;
// their types must therefore stay convertible to this one. Returns 1 when the plan was filled and
// 0 when a pointer was null.
uint32_t indirect_plan(const SVGA3dCmdDXIndirectArgs *cmd, VMSVGA3DD3D11IndirectPlan *plan)
{
    if (!cmd || !plan) {
        return 0;
    }
    *plan = {cmd->argsBufferSid, cmd->byteOffsetForArgs};
    return 1;
}

using IndirectEntry = bool (*VMSVGA3DRendererOps::*)(VMSVGA3DDxvk *, VMSVGA3DDxvkSurface *,
                                                     uint32_t);

// The entry is a pointer to a member of the renderer's operation table, so one function serves the
// three indirect calls and the argument names which operation to run.
bool indirect_live(IndirectEntry entry, VMSVGA3DDxvk *renderer, VMSVGA3DDxvkSurface *args,
                   uint32_t offset)
{
    return vmsvga3d_dx_host_call(entry, renderer, args, offset);
}
} // namespace

// Carries the buffer's id and byte offset over unchanged. The id's range is tested when
// vmsvga3d_d3d11_indirect_args_buffer_live looks the surface up.
uint32_t vmsvga3d_d3d11_draw_indexed_instanced_indirect_plan(
    const SVGA3dCmdDXIndirectArgs *cmd, VMSVGA3DD3D11DrawIndexedInstancedIndirectPlan *plan)
{
    return indirect_plan(cmd, plan);
}

uint32_t vmsvga3d_d3d11_draw_instanced_indirect_plan(const SVGA3dCmdDXIndirectArgs *cmd,
                                                     VMSVGA3DD3D11DrawInstancedIndirectPlan *plan)
{
    return indirect_plan(cmd, plan);
}

uint32_t vmsvga3d_d3d11_dispatch_indirect_plan(const SVGA3dCmdDXIndirectArgs *cmd,
                                               VMSVGA3DD3D11DispatchIndirectPlan *plan)
{
    return indirect_plan(cmd, plan);
}

// The group counts are copied as given, so a zero passes through; Direct3D runs no thread groups
// for it.
uint32_t vmsvga3d_d3d11_dispatch_plan(const SVGA3dCmdDXDispatch *cmd,
                                      VMSVGA3DD3D11DispatchPlan *plan)
{
    if (!cmd || !plan) {
        return 0;
    }
    *plan = {cmd->threadGroupCountX, cmd->threadGroupCountY, cmd->threadGroupCountZ};
    return 1;
}

// Direct3D expects the offset to be a multiple of 4, and it is handed on here as received.
bool vmsvga3d_d3d11_draw_indexed_instanced_indirect_live(VMSVGA3DDxvk *renderer,
                                                         VMSVGA3DDxvkSurface *args,
                                                         uint32_t aligned_byte_offset)
{
    return indirect_live(VMSVGA3D_DX_HOST(draw_indexed_instanced_indirect), renderer, args,
                         aligned_byte_offset);
}

bool vmsvga3d_d3d11_draw_instanced_indirect_live(VMSVGA3DDxvk *renderer, VMSVGA3DDxvkSurface *args,
                                                 uint32_t aligned_byte_offset)
{
    return indirect_live(VMSVGA3D_DX_HOST(draw_instanced_indirect), renderer, args,
                         aligned_byte_offset);
}

bool vmsvga3d_d3d11_dispatch_indirect_live(VMSVGA3DDxvk *renderer, VMSVGA3DDxvkSurface *args,
                                           uint32_t aligned_byte_offset)
{
    return indirect_live(VMSVGA3D_DX_HOST(dispatch_indirect), renderer, args, aligned_byte_offset);
}

// Refuses a view id outside the table, so the caller may index with the planned id. With an
// entry_count of 0 every id is refused.
uint32_t vmsvga3d_d3d11_set_structure_count_plan(const SVGA3dCmdDXSetStructureCount *cmd,
                                                 uint32_t entry_count,
                                                 VMSVGA3DD3D11SetStructureCountPlan *plan)
{
    if (!cmd || !plan || cmd->uaViewId >= entry_count) {
        return 0;
    }
    *plan = {cmd->uaViewId, cmd->structureCount};
    return 1;
}

// Stores the count in the table entry, not on the host. It takes effect when the view is next
// bound, since initial_counters reads the initial counter from this field.
uint32_t vmsvga3d_d3d11_uav_set_structure_count(SVGACOTableDXUAViewEntry *entry, uint32_t count)
{
    if (!entry) {
        return 0;
    }
    entry->structureCount = count;
    return 1;
}

// Checks the source view against the table. The destination stays a surface id in the plan and has
// to be turned into a host surface before the live call.
uint32_t vmsvga3d_d3d11_copy_structure_count_plan(const SVGA3dCmdDXCopyStructureCount *cmd,
                                                  uint32_t entry_count,
                                                  VMSVGA3DD3D11CopyStructureCountPlan *plan)
{
    if (!cmd || !plan || cmd->srcUAViewId >= entry_count) {
        return 0;
    }
    *plan = {cmd->srcUAViewId, cmd->destSid, cmd->destByteOffset};
    return 1;
}

// The host operation takes the destination first and the source view last, the reverse of this
// function's parameters.
bool vmsvga3d_d3d11_copy_structure_count_live(VMSVGA3DDxvk *renderer, uint32_t cid,
                                              uint32_t source_view_id,
                                              VMSVGA3DDxvkSurface *destination,
                                              uint32_t destination_byte_offset)
{
    return vmsvga3d_dx_host_call(VMSVGA3D_DX_HOST(copy_structure_count), renderer, destination,
                                 destination_byte_offset, cid, source_view_id);
}

// Reports success without any host work, in the 1 or 0 form the plan functions use.
uint32_t vmsvga3d_d3d11_uav_set_live(void)
{
    return 1;
}

// Without a plan, or with one not marked atomic, there is nothing to undo on the host and the
// answer is true. Otherwise the planned slot range is unbound, with the modified mask passed
// along; binding views is the task of vmsvga3d_d3d11_cs_uav_bind_live.
bool vmsvga3d_d3d11_cs_uav_set_live(VMSVGA3DDxvk *renderer, const VMSVGA3DD3D11CSUAVSetPlan *plan,
                                    const uint64_t *modified)
{
    if (!plan || !plan->shadow_update_atomic) {
        return true;
    }
    return vmsvga3d_dx_host_call(VMSVGA3D_DX_HOST(unbind_cs_unordered_access_views), renderer,
                                 plan->start_index, plan->count, modified);
}
