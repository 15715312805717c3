// The draw rows of the vgpu10 decoder: each brings the host pipeline up to
// date, draws, marks the bound targets written and clears the change
// masks. The decoder has checked the payload size and the context.
//
// An indexed draw with the fan topology goes through the fan emulation;
// its result is the command's, and a fan that was not drawn marks no
// target, like the non-indexed fan.
#include "util/osdep.h"
#include "hw/display/svga3d/dx/draw.h"

#include <cstring>

namespace
{
template <class T> T record(const void *payload)
{
    T cmd;
    memcpy(&cmd, payload, sizeof(cmd));
    return cmd;
}

// The common prologue: context and renderer, then the draw-time setup.
bool prologue(vmsvga_state_s *s, uint32_t cid)
{
    return s && vmsvga3d_dx_context_get(s, cid) && s->dxvk &&
           vmsvga3d_d3d10_pipeline_setup_live(s, cid, true);
}

// The common epilogue: targets written after a drawn draw, masks cleared
// in every case.
bool epilogue(vmsvga_state_s *s, uint32_t cid, bool drawn)
{
    if (drawn) {
        vmsvga3d_dx_draw_targets_written_live(s, cid);
    }
    vmsvga3d_dx_post_draw_live(s, cid);
    return drawn;
}

const VMSVGA3DRendererOps *ops()
{
    return vmsvga3d_get_renderer();
}
} // namespace

bool vmsvga3d_dx_row_draw(vmsvga_state_s *s, uint32_t cid, const void *payload, uint32_t)
{
    auto cmd = record<SVGA3dCmdDXDraw>(payload);
    return vmsvga3d_d3d10_draw_live(s, cid, cmd.vertexCount, cmd.startVertexLocation);
}

bool vmsvga3d_dx_row_draw_indexed(vmsvga_state_s *s, uint32_t cid, const void *payload, uint32_t)
{
    auto cmd = record<SVGA3dCmdDXDrawIndexed>(payload);
    if (!prologue(s, cid)) {
        return false;
    }
    const VMSVGA3DDXContext *context = vmsvga3d_dx_context_get(s, cid);
    bool drawn;
    if (context->shadow.inputAssembly.topology == VMSVGA3D_DX_PRIMITIVE_TRIANGLEFAN) {
        drawn = vmsvga3d_d3d10_draw_indexed_triangle_fan_live(
            s, cmd.indexCount, cmd.startIndexLocation, cmd.baseVertexLocation);
    } else {
        drawn = ops()->d3d11_draw_indexed &&
                ops()->d3d11_draw_indexed(s->dxvk, cmd.indexCount, cmd.startIndexLocation,
                                          cmd.baseVertexLocation);
    }
    return epilogue(s, cid, drawn);
}

bool vmsvga3d_dx_row_draw_instanced(vmsvga_state_s *s, uint32_t cid, const void *payload, uint32_t)
{
    auto cmd = record<SVGA3dCmdDXDrawInstanced>(payload);
    if (!prologue(s, cid)) {
        return false;
    }
    bool drawn = ops()->d3d11_draw_instanced &&
                 ops()->d3d11_draw_instanced(s->dxvk, cmd.vertexCountPerInstance, cmd.instanceCount,
                                             cmd.startVertexLocation, cmd.startInstanceLocation);
    return epilogue(s, cid, drawn);
}

bool vmsvga3d_dx_row_draw_indexed_instanced(vmsvga_state_s *s, uint32_t cid, const void *payload,
                                            uint32_t)
{
    auto cmd = record<SVGA3dCmdDXDrawIndexedInstanced>(payload);
    return vmsvga3d_d3d10_draw_indexed_instanced_live(
        s, cid, cmd.indexCountPerInstance, cmd.instanceCount, cmd.startIndexLocation,
        cmd.baseVertexLocation, cmd.startInstanceLocation);
}

bool vmsvga3d_dx_row_draw_auto(vmsvga_state_s *s, uint32_t cid, const void *, uint32_t)
{
    if (!prologue(s, cid)) {
        return false;
    }
    bool drawn = ops()->d3d11_draw_auto && ops()->d3d11_draw_auto(s->dxvk);
    return epilogue(s, cid, drawn);
}
