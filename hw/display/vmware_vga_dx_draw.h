// The execution end of the DX pipeline: draws, dispatches and the binding
// of unordered-access views with their initial structure counters, and
// what every draw leaves behind (written targets, cleared change masks).
#pragma once

#include "hw/display/vmware_vga_dx_misc.h"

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

// The draw rows of the vgpu10 decoder (hw/display/vmware_vga_dx_cmd_draw.cc):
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
