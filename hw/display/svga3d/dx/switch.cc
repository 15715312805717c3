// The DX context switch a command buffer makes before its commands run:
// the context CID becomes the one the host renderer's device context
// holds. Its whole state is marked for re-application, the device
// context's pipeline state is cleared, its constant-buffer ranges and
// vertex buffers are armed again and its predication is restored.
#include "util/osdep.h"
#include "hw/display/svga3d/dx/dx.h"
#include "hw/display/svga3d/dx/pipeline.h"
#include "hw/display/svga3d/dx/pipeline_host.h"
#include "hw/display/svga3d/dx-seam.h"

bool vmsvga3d_dx_context_switch_live(vmsvga_state_s *s, uint32_t cid)
{
    if (!s || !s->svga3d) {
        return false;
    }
    if (cid == s->svga3d->active_dx_context_id) {
        return true;
    }
    VMSVGA3DDXContext *c = cid < SVGA3D_MAX_CONTEXT_IDS ? vmsvga3d_dx_context_get(s, cid) : nullptr;
    if (!c) {
        return false;
    }
    c->renderer_dirty |= VMSVGA3D_DX_DIRTY_INITIAL;
    s->svga3d->active_dx_context_id = SVGA3D_INVALID_ID;
    if (!vmsvga3d_dx_host_call(VMSVGA3D_DX_HOST(clear_state), s->dxvk)) {
        return false;
    }
    uint32_t stages = vmsvga3d_dx_pipeline_stage_count(s);
    for (uint32_t stage = 0; stage < stages; stage++) {
        for (uint32_t slot = 0; slot < SVGA3D_DX_MAX_CONSTBUFFERS; slot++) {
            uint32_t host_size, copy_size;
            vmsvga3d_dx_constant_buffer_sizes(
                c->shadow.shaderState[stage].constantBuffers[slot].sizeInBytes, &host_size,
                &copy_size);
            if (!vmsvga3d_dx_host_call(VMSVGA3D_DX_HOST(constant_buffer_range_set), s->dxvk, stage,
                                       slot, 0u, host_size / 16)) {
                return false;
            }
        }
    }
    c->vertex_buffer_modified |= (1ull << SVGA3D_DX_MAX_VERTEXBUFFERS) - 1;
    c->renderer_dirty |= VMSVGA3D_DX_DIRTY_VERTEX_BUFFERS;
    uint32_t query = c->shadow.predication.queryID;
    if (!vmsvga3d_dx_host_call(VMSVGA3D_DX_HOST(set_predication), s->dxvk, cid, query,
                               query != SVGA3D_INVALID_ID, c->shadow.predication.value != 0)) {
        return false;
    }
    s->svga3d->active_dx_context_id = cid;
    return true;
}
