// The DX layer's remaining command rows: the present blit onto a screen
// target, the resolve, query-binding and readback rows of the vgpu10
// decoder, and the vgpu11 decoder (unordered-access views, structure
// counts, dispatches, indirect draws, staging copies with their replay
// guard, the second rasterizer-state form and the shader-interface
// binding). The records are the guest's payloads as it sends them.
#pragma once

#include "hw/display/svga3d/dx/dx.h"
#include "hw/display/svga3d/dx/objects.h"
#include "hw/display/svga3d/dx/copy.h"
#include "hw/display/svga3d/dx/pipeline.h"
#include "hw/display/svga3d/dx/query.h"

#include <cstddef>
#include <cstdint>

// ---- Command records ----

#pragma pack(push, 1)
typedef struct SVGA3dCmdDXPresentBlt {
    uint32_t srcSid;
    uint32_t srcSubResource;
    uint32_t dstSid;
    uint32_t destSubResource;
    SVGA3dBox boxSrc;
    SVGA3dBox boxDest;
    uint32_t mode;
} SVGA3dCmdDXPresentBlt;











typedef struct SVGA3dCmdDXBufferUpdate {
    uint32_t sid;
    uint32_t x;
    uint32_t width;
} SVGA3dCmdDXBufferUpdate;





typedef struct SVGA3dCmdDXBindShaderIface {
    uint32_t cid;
    SVGAMobId mobid;
    uint32_t offsetInBytes;
} SVGA3dCmdDXBindShaderIface;

typedef struct SVGA3dCmdDXSetUAViews {
    uint32_t uavSpliceIndex;
} SVGA3dCmdDXSetUAViews;

typedef struct SVGA3dCmdDXSetCSUAViews {
    uint32_t startIndex;
} SVGA3dCmdDXSetCSUAViews;

typedef struct SVGA3dCmdDXSetStructureCount {
    uint32_t uaViewId;
    uint32_t structureCount;
} SVGA3dCmdDXSetStructureCount;

typedef struct SVGA3dCmdDXCopyStructureCount {
    uint32_t srcUAViewId;
    uint32_t destSid;
    uint32_t destByteOffset;
} SVGA3dCmdDXCopyStructureCount;

typedef struct SVGA3dCmdDXClearUAView {
    uint32_t uaViewId;
    uint32_t value[4];
} SVGA3dCmdDXClearUAView;

typedef struct SVGA3dCmdDXIndirectArgs {
    uint32_t argsBufferSid;
    uint32_t byteOffsetForArgs;
} SVGA3dCmdDXIndirectArgs;

typedef struct SVGA3dCmdDXDispatch {
    uint32_t threadGroupCountX;
    uint32_t threadGroupCountY;
    uint32_t threadGroupCountZ;
} SVGA3dCmdDXDispatch;

typedef struct SVGA3dCmdDXStagingCopy {
    uint32_t dstSid;
    uint32_t srcSid;
    uint8_t readback;
    uint8_t unsynchronized;
    uint8_t mustBeZero[2];
} SVGA3dCmdDXStagingCopy;

typedef struct SVGA3dCmdDXStagingCopyRegion {
    uint32_t dstSid;
    uint32_t dstSubResource;
    uint32_t srcSid;
    uint32_t srcSubResource;
    SVGA3dCopyBox box;
    uint8_t readback;
    uint8_t unsynchronized;
    uint8_t mustBeZero[2];
} SVGA3dCmdDXStagingCopyRegion;

typedef struct SVGA3dCmdDXStagingBufferCopy {
    uint32_t dest;
    uint32_t src;
    uint32_t destX;
    uint32_t srcX;
    uint32_t width;
    uint8_t readback;
    uint8_t unsynchronized;
    uint8_t mustBeZero[2];
} SVGA3dCmdDXStagingBufferCopy;
#pragma pack(pop)

static_assert(sizeof(SVGA3dCmdDXPresentBlt) == 68);
static_assert(sizeof(SVGA3dCmdDXBindShaderIface) == 12);
static_assert(sizeof(SVGA3dCmdDXSetCSUAViews) == 4);
static_assert(sizeof(SVGA3dCmdDXCopyStructureCount) == 12);
static_assert(sizeof(SVGA3dCmdDXClearUAView) == 20);
static_assert(sizeof(SVGA3dCmdDXDispatch) == 12);
static_assert(sizeof(SVGA3dCmdDXStagingCopy) == 12);
static_assert(sizeof(SVGA3dCmdDXStagingCopyRegion) == 56);
static_assert(sizeof(SVGA3dCmdDXStagingBufferCopy) == 24);

// Bytes of a shader-interface binding that must follow its offset.
inline constexpr uint32_t VMSVGA3D_DX_SHADER_IFACE_BYTES = 0x4000;
// What the present blit adds to the active context's renderer_dirty.
inline constexpr uint64_t VMSVGA3D_DX_PRESENT_BLT_DIRTY = 0x470214b1;
inline constexpr uint64_t VMSVGA3D_DX_PRESENT_BLT_DIRTY_VGPU11 = 0x7f0214b3;

// ---- The rows ----

// SVGA_3D_CMD_DX_PRESENTBLT in context CID (0xFFFFFFFF: none).
bool vmsvga3d_d3d10_present_blt_live(vmsvga_state_s *s, uint32_t cid,
                                     const SVGA3dCmdDXPresentBlt *cmd);
// BOX clipped to an image of SIZE: x, y, w and h (z and d are copied).
void vmsvga3d_d3d10_present_blt_clip_box(const SVGA3dBox *box, const SVGA3dSize *size,
                                         SVGA3dBox *out);
// The active DX context re-applies what the present blit changed on the
// shared Direct3D 11 context.
void vmsvga3d_d3d10_present_blt_dirty_active_context(vmsvga_state_s *s);

// The vgpu10 rows (hw/display/svga3d/dx/cmd_misc.cc), with the
// decoder's row shape.
bool vmsvga3d_dx_row_present_blt(vmsvga_state_s *s, uint32_t cid, const void *payload,
                                 uint32_t size);
bool vmsvga3d_dx_row_resolve_copy(vmsvga_state_s *s, uint32_t cid, const void *payload,
                                  uint32_t size);
bool vmsvga3d_dx_row_update_subresource(vmsvga_state_s *s, uint32_t cid, const void *payload,
                                        uint32_t size);
bool vmsvga3d_dx_row_readback_subresource(vmsvga_state_s *s, uint32_t cid, const void *payload,
                                          uint32_t size);
bool vmsvga3d_dx_row_transfer_from_buffer(vmsvga_state_s *s, uint32_t cid, const void *payload,
                                          uint32_t size);
bool vmsvga3d_dx_row_clear_rtv(vmsvga_state_s *s, uint32_t cid, const void *payload, uint32_t size);
bool vmsvga3d_dx_row_clear_dsv(vmsvga_state_s *s, uint32_t cid, const void *payload, uint32_t size);
bool vmsvga3d_dx_row_genmips(vmsvga_state_s *s, uint32_t cid, const void *payload, uint32_t size);
bool vmsvga3d_dx_row_pred_copy_region(vmsvga_state_s *s, uint32_t cid, const void *payload,
                                      uint32_t size);
bool vmsvga3d_dx_row_pred_copy(vmsvga_state_s *s, uint32_t cid, const void *payload, uint32_t size);
bool vmsvga3d_dx_row_pred_convert_region(vmsvga_state_s *s, uint32_t cid, const void *payload,
                                         uint32_t size);
bool vmsvga3d_dx_row_pred_convert(vmsvga_state_s *s, uint32_t cid, const void *payload,
                                  uint32_t size);
bool vmsvga3d_dx_row_whole_surface_copy(vmsvga_state_s *s, uint32_t cid, const void *payload,
                                        uint32_t size);
bool vmsvga3d_dx_row_buffer_copy(vmsvga_state_s *s, uint32_t cid, const void *payload,
                                 uint32_t size);
bool vmsvga3d_dx_row_buffer_update(vmsvga_state_s *s, uint32_t cid, const void *payload,
                                   uint32_t size);
bool vmsvga3d_dx_row_bind_shader(vmsvga_state_s *s, uint32_t cid, const void *payload,
                                 uint32_t size);

// The vgpu11 decoder: carries out CMD (PAYLOAD of SIZE bytes) in context
// CID; false when CMD is none of its rows or was refused.
bool vmsvga3d_d3d11_command_decode(vmsvga_state_s *s, uint32_t cid, uint32_t cmd,
                                   const void *payload, uint32_t size);

// The graphics and compute UA view plans: the ids checked against the
// UAVIEW table's ENTRY_COUNT; 0 when refused.
typedef struct VMSVGA3DD3D11UAVSetPlan {
    uint32_t uav_splice_index = 0;
    uint32_t count = 0;
    uint32_t ids[SVGA3D_DX_MAX_UAVIEWS] = {};
    bool shadow_update_atomic = false;
} VMSVGA3DD3D11UAVSetPlan;

typedef struct VMSVGA3DD3D11CSUAVSetPlan {
    uint32_t start_index = 0;
    uint32_t count = 0;
    uint32_t ids[SVGA3D_DX_MAX_UAVIEWS] = {};
    bool shadow_update_atomic = false;
} VMSVGA3DD3D11CSUAVSetPlan;

VMSVGA3DD3D11Level vmsvga3d_d3d11_uav_set_plan(const SVGA3dCmdDXSetUAViews *cmd, uint32_t count,
                                               const uint32_t *ids, uint32_t entry_count,
                                               VMSVGA3DD3D11UAVSetPlan *plan);
VMSVGA3DD3D11Level vmsvga3d_d3d11_cs_uav_set_plan(const SVGA3dCmdDXSetCSUAViews *cmd,
                                                  uint32_t count, const uint32_t *ids,
                                                  uint32_t entry_count,
                                                  VMSVGA3DD3D11CSUAVSetPlan *plan);

// The host buffer of indirect-argument surface SID, created when missing.
bool vmsvga3d_d3d11_indirect_args_buffer_live(vmsvga_state_s *s, uint32_t sid,
                                              VMSVGA3DDxvkSurface **host);
// The indexed instanced draw of context CID after its draw-time setup:
// the bound targets then have new contents; the change masks are cleared
// whether the host drew or not.
bool vmsvga3d_d3d10_draw_indexed_instanced_live(
    vmsvga_state_s *s, uint32_t cid, uint32_t index_count_per_instance, uint32_t instance_count,
    uint32_t start_index_location, int32_t base_vertex_location, uint32_t start_instance_location);
// A compute dispatch on the host (its setup done by the caller).
bool vmsvga3d_d3d11_dispatch_live(VMSVGA3DDxvk *dxvk, uint32_t x, uint32_t y, uint32_t z);
// Every subresource of surface SID read back into its MOB, in order,
// stopping at the first failure.
bool vmsvga3d_d3d11_staging_readback_live(vmsvga_state_s *s, uint32_t sid);

// ---- Steps of other DX pieces these rows call ----

// BUFFER_UPDATE: bytes X to X + WIDTH of a buffer surface updated from its
// MOB (hw/display/svga3d/dx/subresource.cc); a width of 0 is true.
bool vmsvga3d_d3d10_buffer_update_live(vmsvga_state_s *s, const SVGA3dCmdDXBufferUpdate *cmd);
// The clears and mipmap generation of a DX context.
// Draw-time pipeline setup (GRAPHICS: with the output merger).
// A surface still waiting for deferred stream-output work is realised
// before SID is bound; *DISPLACED says its content moved.
// The name of query TYPE in trace lines.
// UA view clears; the level reached, 0 when refused.
