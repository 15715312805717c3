// The execution end of the DX pipeline: draws, dispatches and the binding
// of unordered-access views with their initial structure counters, and
// what every draw leaves behind (written targets, cleared change masks).
#pragma once

#include "hw/display/svga3d/dx/misc.h"

#include <cstdint>

// ---- Draw command records (the guest's payloads) ----

#pragma pack(push, 1)
typedef struct SVGA3dCmdDXDraw {
    uint32_t vertexCount;
    uint32_t startVertexLocation;
} SVGA3dCmdDXDraw;

typedef struct SVGA3dCmdDXDrawIndexed {
    uint32_t indexCount;
    uint32_t startIndexLocation;
    int32_t baseVertexLocation;
} SVGA3dCmdDXDrawIndexed;

typedef struct SVGA3dCmdDXDrawInstanced {
    uint32_t vertexCountPerInstance;
    uint32_t instanceCount;
    uint32_t startVertexLocation;
    uint32_t startInstanceLocation;
} SVGA3dCmdDXDrawInstanced;

typedef struct SVGA3dCmdDXDrawIndexedInstanced {
    uint32_t indexCountPerInstance;
    uint32_t instanceCount;
    uint32_t startIndexLocation;
    int32_t baseVertexLocation;
    uint32_t startInstanceLocation;
} SVGA3dCmdDXDrawIndexedInstanced;

typedef struct SVGA3dCmdDXDrawAuto {
    uint32_t pad0;
} SVGA3dCmdDXDrawAuto;
#pragma pack(pop)

static_assert(sizeof(SVGA3dCmdDXDraw) == 8);
static_assert(sizeof(SVGA3dCmdDXDrawIndexed) == 12);
static_assert(sizeof(SVGA3dCmdDXDrawInstanced) == 16);
static_assert(sizeof(SVGA3dCmdDXDrawIndexedInstanced) == 20);
static_assert(sizeof(SVGA3dCmdDXDrawAuto) == 4);

// The draw rows of the vgpu10 decoder (hw/display/svga3d/dx/cmd_draw.cc):
// context CID, the payload of SIZE bytes (at least its record).
bool vmsvga3d_dx_row_draw(vmsvga_state_s *s, uint32_t cid, const void *payload, uint32_t size);
bool vmsvga3d_dx_row_draw_indexed(vmsvga_state_s *s, uint32_t cid, const void *payload,
                                  uint32_t size);
bool vmsvga3d_dx_row_draw_instanced(vmsvga_state_s *s, uint32_t cid, const void *payload,
                                    uint32_t size);
bool vmsvga3d_dx_row_draw_indexed_instanced(vmsvga_state_s *s, uint32_t cid, const void *payload,
                                            uint32_t size);
bool vmsvga3d_dx_row_draw_auto(vmsvga_state_s *s, uint32_t cid, const void *payload, uint32_t size);

// The initial counter of a UA view slot that keeps the host's counter.
inline constexpr uint32_t VMSVGA3D_DX_UAV_KEEP_COUNTER = 0xFFFFFFFF;

// After any draw or dispatch of context CID: the vertex-buffer, compute UA
// and shader-resource change masks are cleared (nothing without the
// context).
void vmsvga3d_dx_post_draw_live(vmsvga_state_s *s, uint32_t cid);
// After a successful draw: every bound render-target view and the bound
// depth-stencil view of CID have new contents.
void vmsvga3d_dx_draw_targets_written_live(vmsvga_state_s *s, uint32_t cid);

// The non-indexed draw of CID with its shadow topology; a triangle fan is
// drawn as a generated 16-bit triangle list (3 to 65535 vertices, else
// false with the change masks untouched).
bool vmsvga3d_d3d10_draw_live(vmsvga_state_s *s, uint32_t cid, uint32_t vertex_count,
                              uint32_t start_vertex_location);

// Binds the output merger's render targets, depth-stencil view and the UA
// views from UAV_START with each view's initial counter (the entry's
// structureCount; VMSVGA3D_DX_UAV_KEEP_COUNTER for an empty slot). ENTRIES
// holds ENTRY_COUNT UA view entries; an id at or past it refuses.
bool vmsvga3d_d3d11_graphics_uav_bind_live(VMSVGA3DDxvk *renderer, uint32_t cid, uint32_t rt_count,
                                           const uint32_t *rtvs, uint32_t dsv, uint32_t uav_start,
                                           uint32_t uav_count, const uint32_t *uav_ids,
                                           const SVGACOTableDXUAViewEntry *entries,
                                           uint32_t entry_count);
// The compute form: the views from slot 0.
bool vmsvga3d_d3d11_cs_uav_bind_live(VMSVGA3DDxvk *renderer, uint32_t cid, uint32_t uav_count,
                                     const uint32_t *uav_ids,
                                     const SVGACOTableDXUAViewEntry *entries, uint32_t entry_count);
// The UA view entries of CID's table as the bind steps take them (null
// and 0 without a table).
const SVGACOTableDXUAViewEntry *vmsvga3d_dx_uav_entries(vmsvga_state_s *s, uint32_t cid,
                                                        uint32_t *entry_count);

// ---- Plans of the vgpu11 draw, dispatch and structure-count commands ----

typedef struct VMSVGA3DD3D11IndirectPlan {
    uint32_t args_buffer_sid = SVGA3D_INVALID_ID;
    uint32_t aligned_byte_offset = 0;
} VMSVGA3DD3D11IndirectPlan;
typedef VMSVGA3DD3D11IndirectPlan VMSVGA3DD3D11DrawIndexedInstancedIndirectPlan;
typedef VMSVGA3DD3D11IndirectPlan VMSVGA3DD3D11DrawInstancedIndirectPlan;
typedef VMSVGA3DD3D11IndirectPlan VMSVGA3DD3D11DispatchIndirectPlan;

typedef struct VMSVGA3DD3D11DispatchPlan {
    uint32_t thread_group_count_x = 0;
    uint32_t thread_group_count_y = 0;
    uint32_t thread_group_count_z = 0;
} VMSVGA3DD3D11DispatchPlan;

typedef struct VMSVGA3DD3D11SetStructureCountPlan {
    uint32_t view_id = SVGA3D_INVALID_ID;
    uint32_t structure_count = 0;
} VMSVGA3DD3D11SetStructureCountPlan;

typedef struct VMSVGA3DD3D11CopyStructureCountPlan {
    uint32_t source_view_id = SVGA3D_INVALID_ID;
    uint32_t destination_sid = SVGA3D_INVALID_ID;
    uint32_t destination_byte_offset = 0;
} VMSVGA3DD3D11CopyStructureCountPlan;

// The plans copy the command's fields; 1, or 0 without a command or plan.
uint32_t vmsvga3d_d3d11_draw_indexed_instanced_indirect_plan(
    const SVGA3dCmdDXIndirectArgs *cmd, VMSVGA3DD3D11DrawIndexedInstancedIndirectPlan *plan);
uint32_t vmsvga3d_d3d11_draw_instanced_indirect_plan(const SVGA3dCmdDXIndirectArgs *cmd,
                                                     VMSVGA3DD3D11DrawInstancedIndirectPlan *plan);
uint32_t vmsvga3d_d3d11_dispatch_indirect_plan(const SVGA3dCmdDXIndirectArgs *cmd,
                                               VMSVGA3DD3D11DispatchIndirectPlan *plan);
uint32_t vmsvga3d_d3d11_dispatch_plan(const SVGA3dCmdDXDispatch *cmd,
                                      VMSVGA3DD3D11DispatchPlan *plan);
// The host's indirect draws and dispatch from ARGS at ALIGNED_BYTE_OFFSET
// (the renderer checks the range).
bool vmsvga3d_d3d11_draw_indexed_instanced_indirect_live(VMSVGA3DDxvk *renderer,
                                                         VMSVGA3DDxvkSurface *args,
                                                         uint32_t aligned_byte_offset);
bool vmsvga3d_d3d11_draw_instanced_indirect_live(VMSVGA3DDxvk *renderer, VMSVGA3DDxvkSurface *args,
                                                 uint32_t aligned_byte_offset);
bool vmsvga3d_d3d11_dispatch_indirect_live(VMSVGA3DDxvk *renderer, VMSVGA3DDxvkSurface *args,
                                           uint32_t aligned_byte_offset);
// A view id at or past ENTRY_COUNT is refused (0).
uint32_t vmsvga3d_d3d11_set_structure_count_plan(const SVGA3dCmdDXSetStructureCount *cmd,
                                                 uint32_t entry_count,
                                                 VMSVGA3DD3D11SetStructureCountPlan *plan);
uint32_t vmsvga3d_d3d11_uav_set_structure_count(SVGACOTableDXUAViewEntry *entry, uint32_t count);
uint32_t vmsvga3d_d3d11_copy_structure_count_plan(const SVGA3dCmdDXCopyStructureCount *cmd,
                                                  uint32_t entry_count,
                                                  VMSVGA3DD3D11CopyStructureCountPlan *plan);
bool vmsvga3d_d3d11_copy_structure_count_live(VMSVGA3DDxvk *renderer, uint32_t cid,
                                              uint32_t source_view_id,
                                              VMSVGA3DDxvkSurface *destination,
                                              uint32_t destination_byte_offset);
// The graphics UA views are bound with the render targets at the next
// draw: nothing to do now (1). The compute ones are unbound on the host
// for the plan's range (MODIFIED: the context's compute change mask).
uint32_t vmsvga3d_d3d11_uav_set_live(void);
bool vmsvga3d_d3d11_cs_uav_set_live(VMSVGA3DDxvk *renderer, const VMSVGA3DD3D11CSUAVSetPlan *plan,
                                    const uint64_t *modified);
