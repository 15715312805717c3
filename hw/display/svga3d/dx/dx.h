// The DX (vgpu10/11) layer's base: the command records it reads, the
// command decoder, the feature-level gate and the mapping of SVGA3D
// surface formats to the DXGI formats of the host Direct3D 11 device.
#pragma once

#include "hw/display/svga3d/dx-seam.h"

#include <cstdint>

// ---- Command records (the guest's payloads, sizes as the guest sends) ----

#pragma pack(push, 1)
typedef struct SVGA3dCmdDXInvalidateSubResource {
    uint32_t sid;
    uint32_t subResource;
} SVGA3dCmdDXInvalidateSubResource;

typedef struct SVGA3dCmdDXMobFence64 {
    uint64_t value;
    SVGAMobId mobId;
    uint32_t mobOffset;
} SVGA3dCmdDXMobFence64;

typedef struct SVGA3dCmdDXHint {
    uint32_t hintId;
} SVGA3dCmdDXHint;

typedef uint32_t SVGA3dResourceType;
inline constexpr SVGA3dResourceType SVGA3D_RESOURCE_BUFFER = 1;
inline constexpr SVGA3dResourceType SVGA3D_RESOURCE_TEXTURE1D = 2;
inline constexpr SVGA3dResourceType SVGA3D_RESOURCE_TEXTURE2D = 3;
inline constexpr SVGA3dResourceType SVGA3D_RESOURCE_TEXTURE3D = 4;
inline constexpr SVGA3dResourceType SVGA3D_RESOURCE_TEXTURECUBE = 5;

typedef union SVGA3dRenderTargetViewDesc {
    struct {
        uint32_t firstElement;
        uint32_t numElements;
        uint32_t padding0;
    } buffer;
    struct {
        uint32_t mipSlice;
        uint32_t firstArraySlice;
        uint32_t arraySize;
    } tex;
    struct {
        uint32_t mipSlice;
        uint32_t firstW;
        uint32_t wSize;
    } tex3D;
} SVGA3dRenderTargetViewDesc;

typedef struct SVGACOTableDXRTViewEntry {
    uint32_t sid;
    uint32_t format;
    SVGA3dResourceType resourceDimension;
    SVGA3dRenderTargetViewDesc desc;
    uint32_t pad[2];
} SVGACOTableDXRTViewEntry;

typedef struct SVGACOTableDXDSViewEntry {
    uint32_t sid;
    uint32_t format;
    SVGA3dResourceType resourceDimension;
    uint32_t mipSlice;
    uint32_t firstArraySlice;
    uint32_t arraySize;
    uint8_t flags;
    uint8_t pad0;
    uint16_t pad1;
    uint32_t pad2;
} SVGACOTableDXDSViewEntry;
#pragma pack(pop)

static_assert(sizeof(SVGA3dRenderTargetViewDesc) == 12);
static_assert(sizeof(SVGACOTableDXRTViewEntry) == 32);
static_assert(sizeof(SVGACOTableDXDSViewEntry) == 32);

static_assert(sizeof(SVGA3dCmdDXInvalidateSubResource) == 8);
static_assert(sizeof(SVGA3dCmdDXMobFence64) == 16);
static_assert(sizeof(SVGA3dCmdDXHint) == 4);
static_assert(sizeof(SVGA3dCmdDXUpdateSubResource) == 32);
static_assert(sizeof(SVGA3dCmdDXReadbackSubResource) == 8);
static_assert(sizeof(SVGA3dCmdDXDefineContext) == 4);
static_assert(sizeof(SVGA3dCmdDXBindContext) == 12);
static_assert(sizeof(SVGA3dCmdDXSetCOTable) == 16);
static_assert(sizeof(SVGA3dCmdDXReadbackCOTable) == 8);

// ---- renderer_dirty bits ----

inline constexpr uint64_t VMSVGA3D_DX_DIRTY_RENDER_TARGETS = 0x1;
inline constexpr uint64_t VMSVGA3D_DX_DIRTY_CS_UAVS = 0x2;
inline constexpr uint64_t VMSVGA3D_DX_DIRTY_INPUT_LAYOUT = 0x10;
inline constexpr uint64_t VMSVGA3D_DX_DIRTY_TOPOLOGY = 0x20;
inline constexpr uint64_t VMSVGA3D_DX_DIRTY_BLEND = 0x80;
inline constexpr uint64_t VMSVGA3D_DX_DIRTY_DEPTH_STENCIL = 0x100;
inline constexpr uint64_t VMSVGA3D_DX_DIRTY_VIEWPORTS = 0x400;
inline constexpr uint64_t VMSVGA3D_DX_DIRTY_SCISSORS = 0x800;
inline constexpr uint64_t VMSVGA3D_DX_DIRTY_RASTERIZER = 0x1000;
inline constexpr uint64_t VMSVGA3D_DX_DIRTY_SAMPLERS = 0x10000;           // << stage
inline constexpr uint64_t VMSVGA3D_DX_DIRTY_SHADER_RESOURCES = 0x1000000; // << stage
inline constexpr uint64_t VMSVGA3D_DX_DIRTY_SHADERS = 0x40000000;
inline constexpr uint64_t VMSVGA3D_DX_DIRTY_SO_TARGETS = 0x80000000;
inline constexpr uint64_t VMSVGA3D_DX_DIRTY_SIGNATURES = 0x100000000ull;
static_assert(sizeof(VMSVGA3DDXContext::renderer_dirty) == 8);

// ---- Feature levels ----

typedef enum VMSVGA3DD3D11Level {
    VMSVGA3D_D3D11_LEVEL_INVALID = 0,
    VMSVGA3D_D3D11_LEVEL_11_0 = 1,
    VMSVGA3D_D3D11_LEVEL_11_1 = 2,
} VMSVGA3DD3D11Level;

typedef struct VMSVGA3DD3D11Format {
    uint32_t dxgi_format = 0;
    VMSVGA3DD3D11Level min_level = VMSVGA3D_D3D11_LEVEL_INVALID;
} VMSVGA3DD3D11Format;

// 10_0 and 10_1 on every adapter; 11_0 and 11_1 only on a vgpu11 one.
bool vmsvga3d_dx_level_supported(const vmsvga_state_s *s, uint32_t level);

// ---- DXGI format numbers (the published enumeration) ----

namespace vmsvga_dxgi
{
enum : uint32_t {
    UNKNOWN = 0,
    R32G32B32A32_TYPELESS = 1,
    R32G32B32A32_FLOAT = 2,
    R32G32B32A32_UINT = 3,
    R32G32B32A32_SINT = 4,
    R32G32B32_TYPELESS = 5,
    R32G32B32_FLOAT = 6,
    R32G32B32_UINT = 7,
    R32G32B32_SINT = 8,
    R16G16B16A16_TYPELESS = 9,
    R16G16B16A16_FLOAT = 10,
    R16G16B16A16_UNORM = 11,
    R16G16B16A16_UINT = 12,
    R16G16B16A16_SNORM = 13,
    R16G16B16A16_SINT = 14,
    R32G32_TYPELESS = 15,
    R32G32_FLOAT = 16,
    R32G32_UINT = 17,
    R32G32_SINT = 18,
    R32G8X24_TYPELESS = 19,
    D32_FLOAT_S8X24_UINT = 20,
    R32_FLOAT_X8X24_TYPELESS = 21,
    X32_TYPELESS_G8X24_UINT = 22,
    R10G10B10A2_TYPELESS = 23,
    R10G10B10A2_UNORM = 24,
    R10G10B10A2_UINT = 25,
    R11G11B10_FLOAT = 26,
    R8G8B8A8_TYPELESS = 27,
    R8G8B8A8_UNORM = 28,
    R8G8B8A8_UNORM_SRGB = 29,
    R8G8B8A8_UINT = 30,
    R8G8B8A8_SNORM = 31,
    R8G8B8A8_SINT = 32,
    R16G16_TYPELESS = 33,
    R16G16_FLOAT = 34,
    R16G16_UNORM = 35,
    R16G16_UINT = 36,
    R16G16_SNORM = 37,
    R16G16_SINT = 38,
    R32_TYPELESS = 39,
    D32_FLOAT = 40,
    R32_FLOAT = 41,
    R32_UINT = 42,
    R32_SINT = 43,
    R24G8_TYPELESS = 44,
    D24_UNORM_S8_UINT = 45,
    R24_UNORM_X8_TYPELESS = 46,
    X24_TYPELESS_G8_UINT = 47,
    R8G8_TYPELESS = 48,
    R8G8_UNORM = 49,
    R8G8_UINT = 50,
    R8G8_SNORM = 51,
    R8G8_SINT = 52,
    R16_TYPELESS = 53,
    R16_FLOAT = 54,
    D16_UNORM = 55,
    R16_UNORM = 56,
    R16_UINT = 57,
    R16_SNORM = 58,
    R16_SINT = 59,
    R8_TYPELESS = 60,
    R8_UNORM = 61,
    R8_UINT = 62,
    R8_SNORM = 63,
    R8_SINT = 64,
    A8_UNORM = 65,
    R1_UNORM = 66,
    R9G9B9E5_SHAREDEXP = 67,
    R8G8_B8G8_UNORM = 68,
    G8R8_G8B8_UNORM = 69,
    BC1_TYPELESS = 70,
    BC1_UNORM = 71,
    BC1_UNORM_SRGB = 72,
    BC2_TYPELESS = 73,
    BC2_UNORM = 74,
    BC2_UNORM_SRGB = 75,
    BC3_TYPELESS = 76,
    BC3_UNORM = 77,
    BC3_UNORM_SRGB = 78,
    BC4_TYPELESS = 79,
    BC4_UNORM = 80,
    BC4_SNORM = 81,
    BC5_TYPELESS = 82,
    BC5_UNORM = 83,
    BC5_SNORM = 84,
    B5G6R5_UNORM = 85,
    B5G5R5A1_UNORM = 86,
    B8G8R8A8_UNORM = 87,
    B8G8R8X8_UNORM = 88,
    R10G10B10_XR_BIAS_A2_UNORM = 89,
    B8G8R8A8_TYPELESS = 90,
    B8G8R8A8_UNORM_SRGB = 91,
    B8G8R8X8_TYPELESS = 92,
    B8G8R8X8_UNORM_SRGB = 93,
    BC6H_TYPELESS = 94,
    BC6H_UF16 = 95,
    BC6H_SF16 = 96,
    BC7_TYPELESS = 97,
    BC7_UNORM = 98,
    BC7_UNORM_SRGB = 99,
    NV12 = 103,
    YUY2 = 107,
    B4G4R4A4_UNORM = 115,
};
} // namespace vmsvga_dxgi

// ---- Format mapping (pure) ----

// {UNKNOWN, INVALID} for a format the DX layer does not accept.
VMSVGA3DD3D10Format vmsvga3d_d3d10_surface_format_map(uint32_t format);
VMSVGA3DD3D11Format vmsvga3d_d3d11_surface_format(uint32_t format);
// The typeless family of a DXGI format, or the format itself.
uint32_t vmsvga3d_d3d10_typeless_format(uint32_t dxgi_format);
bool vmsvga3d_d3d10_is_srgb_format(uint32_t dxgi_format);
bool vmsvga3d_d3d10_is_depth_stencil_format(uint32_t dxgi_format);
// The DXGI format a host resource of FORMAT is made with (0: unmapped).
uint32_t vmsvga3d_d3d10_resource_format(uint32_t format, SVGA3dSurfaceAllFlags flags);
// The level of FORMAT as an index-buffer format, with its DXGI format and
// bytes per index (0, nothing written: not one).
VMSVGA3DD3D10Level vmsvga3d_d3d10_index_format(uint32_t format, uint32_t *dxgi_format,
                                               uint32_t *bytes_per_index);

// ---- Surface write tracking ----

// The subresources a depth-stencil view covers.
typedef struct VMSVGA3DD3D10DSVSubresourceRange {
    uint32_t mip_slice = 0;
    uint32_t first_array_slice = 0;
    uint32_t slice_count = 0;
} VMSVGA3DD3D10DSVSubresourceRange;

// Reports a GPU write of all of subresource SUBRESOURCE of SID; with
// INVALIDATE_SHADOW the CPU shadow markers of that subresource are dropped.
bool vmsvga3d_d3d10_surface_changed_full_live_internal(vmsvga_state_s *s, uint32_t sid,
                                                       uint32_t subresource,
                                                       bool invalidate_shadow);
// Reports a write through render-target view RTV_ID (its first slice) or
// depth-stencil view DSV_ID (every slice it covers) of context CID.
bool vmsvga3d_d3d10_rtv_changed_live(vmsvga_state_s *s, uint32_t cid, uint32_t rtv_id);
bool vmsvga3d_d3d10_dsv_changed_live(vmsvga_state_s *s, uint32_t cid, uint32_t dsv_id,
                                     bool invalidate_shadow);
bool vmsvga3d_d3d10_dsv_subresource_range(const SVGACOTableDXDSViewEntry *entry,
                                          const VMSVGA3DSurface *surface,
                                          VMSVGA3DD3D10DSVSubresourceRange *out);
// The one-dimensional D24S8 surface whose CPU shadow stands behind
// depth-stencil view DSV_ID of context CID, or null.
VMSVGA3DSurface *vmsvga3d_d3d10_dsv_shadow_surface_live(vmsvga_state_s *s, uint32_t cid,
                                                        uint32_t dsv_id);
// Whether SURFACE keeps a CPU shadow with a validity bit per subresource.
bool vmsvga3d_d3d10_is_1d_d24s8_shadow_surface(const VMSVGA3DSurface *surface);
void vmsvga3d_d3d10_1d_d24s8_shadow_invalidate(VMSVGA3DSurface *surface, uint32_t subresource,
                                               const char *reason);
void vmsvga3d_d3d10_1d_d24s8_shadow_invalidate_all(VMSVGA3DSurface *surface, const char *reason);

// ---- Host resource planning ----

typedef struct VMSVGA3DD3D10SurfaceInfo {
    SVGA3dSurfaceAllFlags surface_flags = 0;
    uint32_t format = 0;
    SVGA3dSize size = {};
    uint32_t mip_levels = 0;
    uint32_t array_elements = 0;
    uint32_t multisample_count = 0;
    uint32_t multisample_quality = 0;
    uint32_t autogen_filter = 0;
    uint32_t surface_bytes = 0;
    uint32_t buffer_byte_stride = 0;
    bool has_initial_data = false;
} VMSVGA3DD3D10SurfaceInfo;

typedef enum VMSVGA3DD3D10ResourceUse : uint32_t {
    VMSVGA3D_D3D10_RESOURCE_USE_TEXTURE = 0,
    VMSVGA3D_D3D10_RESOURCE_USE_BUFFER = 1,
    VMSVGA3D_D3D10_RESOURCE_USE_STREAM_OUTPUT_BUFFER = 2,
    VMSVGA3D_D3D10_RESOURCE_USE_GENERIC_BUFFER = 3,
} VMSVGA3DD3D10ResourceUse;

typedef struct VMSVGA3DD3D10ResourcePolicy {
    uint32_t usage = 0;
    uint32_t bind_flags = 0;
    uint32_t cpu_access_flags = 0;
    uint32_t misc_flags = 0;
} VMSVGA3DD3D10ResourcePolicy;

typedef struct VMSVGA3DD3D11ResourcePolicy {
    uint32_t usage = 0;
    uint32_t bind_flags = 0;
    uint32_t cpu_access_flags = 0;
    uint32_t misc_flags = 0;
    uint32_t structure_byte_stride = 0;
} VMSVGA3DD3D11ResourcePolicy;

// VMSVGA3DD3D10CreateDesc: hw/display/vmware_vga_renderer.h (the host
// surface keeps a copy of the one its Direct3D 11 resource was made from).


typedef struct VMSVGA3DD3D10ResourcePlan {
    VMSVGA3DD3D10ResourceUse use = VMSVGA3D_D3D10_RESOURCE_USE_TEXTURE;
    uint32_t requested_format = 0;
    uint32_t resource_format = 0;
    uint32_t dynamic_format = 0;
    uint32_t staging_format = 0;
    VMSVGA3DD3D10CreateDesc primary = {};
    VMSVGA3DD3D10CreateDesc dynamic = {};
    VMSVGA3DD3D10CreateDesc staging = {};
    bool has_dynamic = false;
    bool has_staging = false;
    bool uses_common_staging_buffer = false;
} VMSVGA3DD3D10ResourcePlan;

// The description of SURFACE that plans start from; false when the
// surface's images do not make up its mips times its elements.
bool vmsvga3d_d3d10_surface_info_live(const VMSVGA3DSurface *surface,
                                      VMSVGA3DD3D10SurfaceInfo *out);

// Usage, bind, CPU access and misc flags of a host resource from the
// surface's flags; the level the flags need (0 without OUT).
VMSVGA3DD3D10Level vmsvga3d_d3d10_resource_policy(SVGA3dSurfaceAllFlags flags,
                                                  bool texture_resource,
                                                  VMSVGA3DD3D10ResourcePolicy *out);
VMSVGA3DD3D11Level vmsvga3d_d3d11_resource_policy(SVGA3dSurfaceAllFlags flags,
                                                  bool texture_resource,
                                                  uint32_t buffer_byte_stride,
                                                  VMSVGA3DD3D11ResourcePolicy *out);
// The host resource of a surface for USE; the level it needs, 0 when no
// resource of that kind fits the surface.
VMSVGA3DD3D10Level vmsvga3d_d3d10_resource_plan(const VMSVGA3DD3D10SurfaceInfo *info,
                                                VMSVGA3DD3D10ResourceUse use,
                                                VMSVGA3DD3D10ResourcePlan *plan);
// The plan of INFO for USE as adapter S accepts it: on a vgpu10 adapter at
// levels 10_0 and 10_1 only; on a vgpu11 one with the vgpu11 policy laid
// over the primary description.
bool vmsvga3d_dx_resource_plan_info(const vmsvga_state_s *s, const VMSVGA3DD3D10SurfaceInfo *info,
                                    VMSVGA3DD3D10ResourceUse use, VMSVGA3DD3D10ResourcePlan *plan);

// The same for SURFACE.
bool vmsvga3d_dx_resource_plan_live(const vmsvga_state_s *s, const VMSVGA3DSurface *surface,
                                    VMSVGA3DD3D10ResourceUse use, VMSVGA3DD3D10ResourcePlan *plan);

// ---- The decoder ----

// Carries out DX command CMD (PAYLOAD of SIZE bytes) in context CID
// (0xFFFFFFFF: none); false when it is not one of this decoder's or was
// refused.
bool vmsvga3d_d3d10_command_decode(vmsvga_state_s *s, uint32_t cid, uint32_t cmd,
                                   const void *payload, uint32_t size);
// Whether CMD runs without a context lookup.
bool vmsvga3d_d3d10_command_allows_invalid_context(uint32_t cmd);

// The DX layer's table, vmsvga3d_dx_layer, is declared in
// hw/display/vmware_vga.h (the adapter installs it).

// ---- Subresource transfers (hw/display/svga3d/dx/subresource.cc) ----

// UPDATE_SUBRESOURCE and READBACK_SUBRESOURCE as the DX layer's table
// gives them to the SVGA3D layer: true (nothing moved) when the surface's
// entry names no MOB that exists or the surface is multisampled.
bool vmsvga3d_dx_update_subresource_live(vmsvga_state_s *s,
                                         const SVGA3dCmdDXUpdateSubResource *cmd);
bool vmsvga3d_dx_readback_subresource_live(vmsvga_state_s *s,
                                           const SVGA3dCmdDXReadbackSubResource *cmd);
// Where BOX of IMAGE (subresource SUB) starts in a MOB laid out as PLACE;
// false (with STAGE's line) when the MOB row cannot hold the box's row or
// the start passes 4 GiB.
bool vmsvga3d_dx_mob_box_start(const VMSVGA3DSurface *surface, uint32_t sub,
                               const VMSVGA3DSurfaceImage *image,
                               const VMSVGA3DD3D10UpdateLayout &box,
                               const VMSVGA3DD3D10MobLayout &place, const char *stage,
                               uint64_t *start);
// Subresource SUBRESOURCE of SURFACE read whole from its Direct3D 11
// resource into its CPU image; true without work for a multisampled one.
bool vmsvga3d_d3d10_readback_image_live(vmsvga_state_s *s, VMSVGA3DSurface *surface,
                                        uint32_t subresource);
// After the staging copy ROUTE from SOURCE_SID into DESTINATION_SID read
// the destination back: a block-compressed pair's destination image is
// traced (diagnostics only).
void vmsvga3d_d3d10_copy_diag_trace_staging_readback(vmsvga_state_s *s, uint32_t route,
                                                     uint32_t source_sid,
                                                     uint32_t destination_sid,
                                                     uint32_t destination_subresource);

// Makes the defined DX context CID current on the host renderer (the
// command-buffer executor's switch); false when a step fails.
bool vmsvga3d_dx_context_switch_live(vmsvga_state_s *s, uint32_t cid);
