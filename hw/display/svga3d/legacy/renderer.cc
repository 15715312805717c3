// The calls the legacy clears, copies, stretch blits and occlusion queries
// make into the renderer and the DX layer, through the tables in use. A
// renderer table that leaves an entry null answers as no renderer: the
// executors are unavailable, the queries refused, the syncs do nothing.
#include "util/osdep.h"
#include "hw/display/svga3d/svga3d.h"
#include "hw/display/vmware_vga_renderer.h"

namespace
{
// The table is looked up again for each use and never cached here, so a change of renderer takes
// effect with the next call. The table itself must exist; it is its entries that may be null.
const VMSVGA3DRendererOps &ops()
{
    return *vmsvga3d_get_renderer();
}
} // namespace

// Apart from the missing entry, the executor's own answer is passed on as it is, so UNAVAILABLE
// can also come from the renderer itself.
VMSVGA3DD3D9AccelResult vmsvga3d_d3d9_runtime_clear(vmsvga_state_s *s, const void *command,
                                                    const SVGA3dRect *rects, uint32_t rect_count,
                                                    const VMSVGA3DD3D9ClearPlan *plan)
{
    return ops().d3d9_runtime_clear ? ops().d3d9_runtime_clear(s, command, rects, rect_count, plan)
                                    : VMSVGA3D_D3D9_ACCEL_UNAVAILABLE;
}

VMSVGA3DD3D9AccelResult vmsvga3d_d3d9_runtime_surface_copy(
    vmsvga_state_s *s, const SVGA3dSurfaceImageId *source, const SVGA3dSurfaceImageId *destination,
    const SVGA3dCopyBox *boxes, uint32_t box_count, const VMSVGA3DD3D9SurfaceCopyPlan *plan)
{
    return ops().d3d9_runtime_surface_copy
               ? ops().d3d9_runtime_surface_copy(s, source, destination, boxes, box_count, plan)
               : VMSVGA3D_D3D9_ACCEL_UNAVAILABLE;
}

VMSVGA3DD3D9AccelResult vmsvga3d_d3d9_runtime_stretch_blt(vmsvga_state_s *s, const void *command,
                                                          const VMSVGA3DD3D9StretchBltPlan *plan)
{
    return ops().d3d9_runtime_stretch_blt ? ops().d3d9_runtime_stretch_blt(s, command, plan)
                                          : VMSVGA3D_D3D9_ACCEL_UNAVAILABLE;
}

// There is no return value, so a caller cannot tell a finished sync from a table without this
// entry.
void vmsvga3d_dxvk_sync_clear_targets_from_cpu(vmsvga_state_s *s, uint32_t cid, uint32_t flags)
{
    if (ops().sync_clear_targets_from_cpu) {
        ops().sync_clear_targets_from_cpu(s, cid, flags);
    }
}

// The null tests run from left to right, so the entry is not called without a renderer. False
// covers a missing renderer, a missing entry and a refusal alike; the BEGIN handler answers all
// three by making the query undefined.
bool vmsvga3d_dxvk_d3d9_query_begin(VMSVGA3DDxvk *renderer, uint32_t cid, uint32_t type,
                                    uint32_t flags)
{
    return renderer && ops().d3d9_query_begin && ops().d3d9_query_begin(renderer, cid, type, flags);
}

bool vmsvga3d_dxvk_d3d9_query_end(VMSVGA3DDxvk *renderer, uint32_t cid, uint32_t flags)
{
    return renderer && ops().d3d9_query_end && ops().d3d9_query_end(renderer, cid, flags);
}

bool vmsvga3d_dxvk_d3d9_query_get_data(VMSVGA3DDxvk *renderer, uint32_t cid, uint32_t size,
                                       uint32_t flags, uint32_t *value)
{
    *value = 0;
    // VALUE must not be null: it is set to 0 first, so a call that is refused here leaves a
    // defined count behind.
    return renderer && ops().d3d9_query_get_data &&
           ops().d3d9_query_get_data(renderer, cid, size, flags, value);
}

bool vmsvga3d_dxvk_d3d9_gb_query_begin(VMSVGA3DDxvk *renderer, uint32_t cid, uint32_t type,
                                       uint32_t flags)
{
    return renderer && ops().d3d9_gb_query_begin &&
           ops().d3d9_gb_query_begin(renderer, cid, type, flags);
}

bool vmsvga3d_dxvk_d3d9_gb_query_end(VMSVGA3DDxvk *renderer, uint32_t cid, uint32_t type,
                                     uint32_t flags, uint64_t *token)
{
    *token = 0;
    // TOKEN is cleared first, so a refusal here leaves 0. The pending walk reads 0 as any query,
    // so callers must test the return value before they use the token as a filter.
    return renderer && ops().d3d9_gb_query_end &&
           ops().d3d9_gb_query_end(renderer, cid, type, flags, token);
}

VMSVGA3DD3D9GBQueryPollResult vmsvga3d_dxvk_d3d9_gb_query_poll(VMSVGA3DDxvk *renderer,
                                                               uint64_t token, uint32_t size,
                                                               uint32_t flags, bool wait,
                                                               uint32_t *value)
{
    *value = 0;
    // FAILED rather than PENDING: a query that nobody can answer would otherwise stay in the list
    // from one poll to the next, and its record would never reach a final state.
    if (!renderer || !ops().d3d9_gb_query_poll) {
        return VMSVGA3D_D3D9_GB_QUERY_POLL_FAILED;
    }
    return ops().d3d9_gb_query_poll(renderer, token, size, flags, wait, value);
}

void vmsvga3d_dxvk_d3d9_gb_query_cancel(VMSVGA3DDxvk *renderer, uint64_t token)
{
    // Token 0 stands for no query, as left by an end that was refused, and is ignored.
    if (renderer && token && ops().d3d9_gb_query_cancel) {
        ops().d3d9_gb_query_cancel(renderer, token);
    }
}

// Takes the context id alone, so the caller need not know which queries the context had.
void vmsvga3d_dxvk_d3d9_query_context_destroy(VMSVGA3DDxvk *renderer, uint32_t cid)
{
    if (renderer && ops().d3d9_query_context_destroy) {
        ops().d3d9_query_context_destroy(renderer, cid);
    }
}

bool vmsvga3d_d3d10_constant_buffers_refresh_sid_live(vmsvga_state_s *s, uint32_t sid)
{
    const VMSVGA3DDXLayerOps *dx = vmsvga3d_get_dx_layer();
    // Here a missing entry counts as success, unlike in the query calls: without that part of the
    // DX layer there is nothing to refresh, and the caller should not see a failure.
    return !dx->d3d10_constant_buffers_refresh_sid_live ||
           dx->d3d10_constant_buffers_refresh_sid_live(s, sid);
}

bool vmsvga3d_dxvk_d3d9_legacy_present_copy(VMSVGA3DDxvk *renderer, VMSVGA3DDxvkSurface *source,
                                            uint32_t level, uint32_t width, uint32_t height,
                                            uint32_t format, const VMSVGA3DD3D9Rect *source_rect,
                                            const VMSVGA3DD3D9Rect *destination_rect)
{
    // The surface, level, size, format and both rectangles are handed on unchecked, so any
    // validation has to happen in the caller or the renderer.
    return renderer && ops().d3d9_legacy_present_copy &&
           ops().d3d9_legacy_present_copy(renderer, source, level, width, height, format,
                                          source_rect, destination_rect);
}

bool vmsvga3d_dxvk_d3d9_legacy_present_readback(VMSVGA3DDxvk *renderer, void *data,
                                                uint32_t row_bytes, uint32_t rows)
{
    // Nothing is cleared first, unlike in the query calls: when the renderer or the entry is
    // missing, DATA keeps its old contents, and the caller has to look at the return value.
    return renderer && ops().d3d9_legacy_present_readback &&
           ops().d3d9_legacy_present_readback(renderer, data, row_bytes, rows);
}
