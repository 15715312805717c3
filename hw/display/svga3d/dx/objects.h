// The DX context's views and state objects as the guest defines them in its
// object tables, their translation into Direct3D 11 descriptions with the
// level each needs, their realisation on the host device when first used,
// and the plans of the commands that bind views, samplers, viewports,
// scissors and render targets.
#pragma once

#include "hw/display/svga3d/dx/dx.h"
#include "hw/display/svga3d/dx/desc.h"

#include <cstdint>

// ---- Object-table entries and the commands that fill them ----

#pragma pack(push, 1)
typedef union SVGA3dShaderResourceViewDesc {
    // Nothing in the union tells which arm is in use; a reader has to go by the resourceDimension
    // stored beside it. The arms are four 32-bit words each, so reading the wrong one gives no
    // error: a buffer's firstElement would simply come back as mostDetailedMip.
    struct {
        uint32_t firstElement;
        uint32_t numElements;
        uint32_t pad0;
        uint32_t pad1;
    } buffer;
    // Two ranges, each a start and a length: mostDetailedMip 2 with mipLevels 3 covers mips 2, 3
    // and 4. The values come from the guest, so a 32-bit sum can wrap: 2 plus 0xFFFFFFFF gives 1
    // and would pass a limit test, which is why the fit check adds in 64 bits.
    struct {
        uint32_t mostDetailedMip;
        uint32_t firstArraySlice;
        uint32_t mipLevels;
        uint32_t arraySize;
    } tex;
    // Shares the offsets of firstElement and numElements with the plain buffer arm, but its third
    // word carries flags where that arm has padding.
    struct {
        uint32_t firstElement;
        uint32_t numElements;
        uint32_t flags;
        uint32_t pad0;
    } bufferex;
} SVGA3dShaderResourceViewDesc;

// Five words in each arm, one more than the shader-resource form, so the two unions cannot stand
// in for each other. An unordered-access view reaches a single mip, hence a mipSlice and no mip
// count.
typedef union SVGA3dUAViewDesc {
    struct {
        uint32_t firstElement;
        uint32_t numElements;
        uint32_t flags;
        uint32_t padding0;
        uint32_t padding1;
    } buffer;
    struct {
        uint32_t mipSlice;
        uint32_t firstArraySlice;
        uint32_t arraySize;
        uint32_t padding0;
        uint32_t padding1;
    } tex;
    // Selects depth slices instead of array slices: firstW 4 with wSize 2 covers slices 4 and 5.
    // The words lie where the tex arm keeps firstArraySlice and arraySize, so the dimension must
    // be known before they are checked against a surface.
    struct {
        uint32_t mipSlice;
        uint32_t firstW;
        uint32_t wSize;
        uint32_t padding0;
        uint32_t padding1;
    } tex3D;
} SVGA3dUAViewDesc;

// The entry holds no id of its own; the view's id is its place in the table. Code that is handed
// just an entry therefore cannot tell which view it belongs to, and the id has to travel beside
// it.
typedef struct SVGACOTableDXSRViewEntry {
    uint32_t sid;
    uint32_t format;
    SVGA3dResourceType resourceDimension;
    SVGA3dShaderResourceViewDesc desc;
    // Fills the entry up to 32 bytes: 12 for the three leading words, 16 for the description, 4
    // here.
    uint32_t pad;
} SVGACOTableDXSRViewEntry;

typedef struct SVGACOTableDXUAViewEntry {
    uint32_t sid;
    uint32_t format;
    SVGA3dResourceType resourceDimension;
    SVGA3dUAViewDesc desc;
    // Kept in the entry alone: the define command has no such field, so its value cannot come from
    // there. The structure-count commands name a view by its id.
    uint32_t structureCount;
    // Brings the entry to 64 bytes: 12 + 20 + 4 + 28.
    uint32_t pad[7];
} SVGACOTableDXUAViewEntry;

// Also 32 bytes, like the table entry, but laid out differently: the id comes first here and the
// entry has its padding last. A whole-record copy would compile and put every field four bytes
// off, so the fields after the id have to be moved by themselves.
typedef struct SVGA3dCmdDXDefineShaderResourceView {
    uint32_t shaderResourceViewId;
    uint32_t sid;
    uint32_t format;
    SVGA3dResourceType resourceDimension;
    SVGA3dShaderResourceViewDesc desc;
} SVGA3dCmdDXDefineShaderResourceView;

typedef struct SVGA3dCmdDXDefineRenderTargetView {
    uint32_t renderTargetViewId;
    uint32_t sid;
    uint32_t format;
    SVGA3dResourceType resourceDimension;
    SVGA3dRenderTargetViewDesc desc;
} SVGA3dCmdDXDefineRenderTargetView;

// The mip and slice range is spelled out flat, with no union, because a depth view has no buffer
// or 3D form to tell apart.
typedef struct SVGA3dCmdDXDefineDepthStencilView_v2 {
    uint32_t depthStencilViewId;
    uint32_t sid;
    uint32_t format;
    SVGA3dResourceType resourceDimension;
    uint32_t mipSlice;
    uint32_t firstArraySlice;
    uint32_t arraySize;
    // The byte and the padding after it make up one 32-bit word, which brings the record to 32
    // bytes; packing is 1 here, so the compiler adds no padding of its own.
    uint8_t flags;
    uint8_t pad0;
    uint16_t pad1;
} SVGA3dCmdDXDefineDepthStencilView_v2;

// The fields after uaViewId match the first 32 bytes of the UA view entry; the entry's
// structureCount and padding have no source in this command.
typedef struct SVGA3dCmdDXDefineUAView {
    uint32_t uaViewId;
    uint32_t sid;
    uint32_t format;
    SVGA3dResourceType resourceDimension;
    SVGA3dUAViewDesc desc;
} SVGA3dCmdDXDefineUAView;

typedef struct SVGA3dCmdDXDestroyUAView {
    uint32_t uaViewId;
} SVGA3dCmdDXDestroyUAView;

// One render target's share of a blend state. In Direct3D 11.1, blendEnable and logicOpEnable may
// not both be set for a target.
typedef struct SVGA3dDXBlendStatePerRT {
    uint8_t blendEnable;
    uint8_t srcBlend;
    uint8_t destBlend;
    uint8_t blendOp;
    uint8_t srcBlendAlpha;
    uint8_t destBlendAlpha;
    uint8_t blendOpAlpha;
    uint8_t renderTargetWriteMask;
    uint8_t logicOpEnable;
    uint8_t logicOp;
    uint16_t pad0;
} SVGA3dDXBlendStatePerRT;

// 4 bytes of header, eight targets of 12 bytes and 28 bytes of padding make 128. In Direct3D a
// clear independentBlendEnable means that the first target's blend settings serve for all targets,
// so the other elements of perRT then carry no meaning.
typedef struct SVGACOTableDXBlendStateEntry {
    uint8_t alphaToCoverageEnable;
    uint8_t independentBlendEnable;
    uint16_t pad0;
    SVGA3dDXBlendStatePerRT perRT[SVGA3D_DX_MAX_RENDER_TARGETS];
    uint32_t pad1[7];
} SVGACOTableDXBlendStateEntry;

typedef struct SVGA3dCmdDXDefineBlendState {
    uint32_t blendId;
    uint8_t alphaToCoverageEnable;
    uint8_t independentBlendEnable;
    uint16_t pad0;
    SVGA3dDXBlendStatePerRT perRT[SVGA3D_DX_MAX_RENDER_TARGETS];
} SVGA3dCmdDXDefineBlendState;

// Sixteen single bytes, so there is no padding and no alignment to mind. The order of the fields
// is the format: two swapped bytes would leave the size unchanged and the size assertion would
// still hold.
typedef struct SVGACOTableDXDepthStencilEntry {
    uint8_t depthEnable;
    uint8_t depthWriteMask;
    uint8_t depthFunc;
    uint8_t stencilEnable;
    uint8_t frontEnable;
    uint8_t backEnable;
    uint8_t stencilReadMask;
    uint8_t stencilWriteMask;
    uint8_t frontStencilFailOp;
    uint8_t frontStencilDepthFailOp;
    uint8_t frontStencilPassOp;
    uint8_t frontStencilFunc;
    uint8_t backStencilFailOp;
    uint8_t backStencilDepthFailOp;
    uint8_t backStencilPassOp;
    uint8_t backStencilFunc;
} SVGACOTableDXDepthStencilEntry;

// Embeds the table entry whole, unlike the other state definitions here, so a change to the
// entry's layout changes this command as well.
typedef struct SVGA3dCmdDXDefineDepthStencilState {
    uint32_t depthStencilId;
    SVGACOTableDXDepthStencilEntry state;
} SVGA3dCmdDXDefineDepthStencilState;

// Serves both define commands. It has the size of the first one, 32 bytes, but not its layout:
// that command opens with the id, while this entry ends with the sample count word.
typedef struct SVGACOTableDXRasterizerStateEntry {
    uint8_t fillMode;
    uint8_t cullMode;
    uint8_t frontCounterClockwise;
    uint8_t provokingVertexLast;
    int32_t depthBias;
    float depthBiasClamp;
    float slopeScaledDepthBias;
    uint8_t depthClipEnable;
    uint8_t scissorEnable;
    uint8_t multisampleEnable;
    uint8_t antialiasedLineEnable;
    // Direct3D 11's rasterizer description has no line width, stipple or provoking-vertex choice,
    // so these guest fields have nowhere to go in it.
    float lineWidth;
    uint8_t lineStippleEnable;
    uint8_t lineStippleFactor;
    uint16_t lineStipplePattern;
    // One byte in the table but a 32-bit word in the second define command. The value has to be
    // narrowed on the way in, and a plain conversion would turn 256 into 0.
    uint8_t forcedSampleCount;
    uint8_t mustBeZero[3];
} SVGACOTableDXRasterizerStateEntry;

typedef struct SVGA3dCmdDXDefineRasterizerState {
    uint32_t rasterizerId;
    uint8_t fillMode;
    uint8_t cullMode;
    uint8_t frontCounterClockwise;
    uint8_t provokingVertexLast;
    int32_t depthBias;
    float depthBiasClamp;
    float slopeScaledDepthBias;
    uint8_t depthClipEnable;
    uint8_t scissorEnable;
    uint8_t multisampleEnable;
    uint8_t antialiasedLineEnable;
    float lineWidth;
    uint8_t lineStippleEnable;
    uint8_t lineStippleFactor;
    uint16_t lineStipplePattern;
} SVGA3dCmdDXDefineRasterizerState;

// Equal to the first form up to lineStipplePattern, with forcedSampleCount added at the end: 32 +
// 4 = 36 bytes. Both can therefore be read through the same offsets for the shared part.
typedef struct SVGA3dCmdDXDefineRasterizerState_v2 {
    uint32_t rasterizerId;
    uint8_t fillMode;
    uint8_t cullMode;
    uint8_t frontCounterClockwise;
    uint8_t provokingVertexLast;
    int32_t depthBias;
    float depthBiasClamp;
    float slopeScaledDepthBias;
    uint8_t depthClipEnable;
    uint8_t scissorEnable;
    uint8_t multisampleEnable;
    uint8_t antialiasedLineEnable;
    float lineWidth;
    uint8_t lineStippleEnable;
    uint8_t lineStippleFactor;
    uint16_t lineStipplePattern;
    uint32_t forcedSampleCount;
} SVGA3dCmdDXDefineRasterizerState_v2;

// 40 bytes of state and 24 of padding. The define command carries the same 40 bytes after its id,
// at offsets four higher.
typedef struct SVGACOTableDXSamplerEntry {
    uint32_t filter;
    uint8_t addressU;
    uint8_t addressV;
    uint8_t addressW;
    uint8_t pad0;
    float mipLODBias;
    uint8_t maxAnisotropy;
    uint8_t comparisonFunc;
    uint16_t pad1;
    float borderColor[4];
    float minLOD;
    float maxLOD;
    uint32_t pad2[6];
} SVGACOTableDXSamplerEntry;

typedef struct SVGA3dCmdDXDefineSamplerState {
    uint32_t samplerId;
    uint32_t filter;
    uint8_t addressU;
    uint8_t addressV;
    uint8_t addressW;
    uint8_t pad0;
    float mipLODBias;
    uint8_t maxAnisotropy;
    uint8_t comparisonFunc;
    uint16_t pad1;
    float borderColor[4];
    float minLOD;
    float maxLOD;
} SVGA3dCmdDXDefineSamplerState;

// The blend factor and sample mask come with the binding and not with the state object, as in
// Direct3D 11's OMSetBlendState. Binding the same blendId again with other values is thus a real
// change and must not be skipped as a repeat.
typedef struct SVGA3dCmdDXSetBlendState {
    uint32_t blendId;
    float blendFactor[4];
    uint32_t sampleMask;
} SVGA3dCmdDXSetBlendState;

// The stencil reference likewise belongs to the binding: one state object can be bound with a
// different reference each time.
typedef struct SVGA3dCmdDXSetDepthStencilState {
    uint32_t depthStencilId;
    uint32_t stencilRef;
} SVGA3dCmdDXSetDepthStencilState;
#pragma pack(pop)

// These layouts are shared with the guest, so a size that drifts would misplace every later table
// entry or command field. The assertions check totals only: exchanging two fields of equal width
// still compiles.
static_assert(sizeof(SVGA3dShaderResourceViewDesc) == 16);
static_assert(sizeof(SVGA3dUAViewDesc) == 20);
static_assert(sizeof(SVGACOTableDXSRViewEntry) == 32);
static_assert(sizeof(SVGACOTableDXUAViewEntry) == 64);
static_assert(sizeof(SVGA3dCmdDXDefineShaderResourceView) == 32);
static_assert(sizeof(SVGA3dCmdDXDefineRenderTargetView) == 28);
static_assert(sizeof(SVGA3dCmdDXDefineDepthStencilView_v2) == 32);
static_assert(sizeof(SVGA3dCmdDXDefineUAView) == 36);
static_assert(sizeof(SVGA3dCmdDXDestroyUAView) == 4);
static_assert(sizeof(SVGA3dDXBlendStatePerRT) == 12);
static_assert(sizeof(SVGACOTableDXBlendStateEntry) == 128);
static_assert(sizeof(SVGA3dCmdDXDefineBlendState) == 104);
static_assert(sizeof(SVGACOTableDXDepthStencilEntry) == 16);
static_assert(sizeof(SVGA3dCmdDXDefineDepthStencilState) == 20);
static_assert(sizeof(SVGACOTableDXRasterizerStateEntry) == 32);
static_assert(sizeof(SVGA3dCmdDXDefineRasterizerState) == 32);
static_assert(sizeof(SVGA3dCmdDXDefineRasterizerState_v2) == 36);
static_assert(sizeof(SVGACOTableDXSamplerEntry) == 64);
static_assert(sizeof(SVGA3dCmdDXDefineSamplerState) == 44);
static_assert(sizeof(SVGA3dCmdDXSetBlendState) == 24);
static_assert(sizeof(SVGA3dCmdDXSetDepthStencilState) == 8);

// The extended-buffer resource dimension (a raw or structured buffer view).
inline constexpr SVGA3dResourceType SVGA3D_RESOURCE_BUFFEREX = 6;

// ---- View dimension numbers of the device ----

namespace vmsvga_d3d11_view
{
// The numbers are those of Direct3D 11's shader-resource view dimensions, not the guest's resource
// dimensions: an extended buffer is 6 to the guest and 11 here, where 6 means a multisampled 2D
// texture. A guest value must be translated, never cast.
enum Srv : uint32_t {
    SRV_BUFFER = 1,
    SRV_TEXTURE1D = 2,
    SRV_TEXTURE1DARRAY = 3,
    SRV_TEXTURE2D = 4,
    SRV_TEXTURE2DARRAY = 5,
    SRV_TEXTURE2DMS = 6,
    SRV_TEXTURE2DMSARRAY = 7,
    SRV_TEXTURE3D = 8,
    SRV_TEXTURECUBE = 9,
    SRV_TEXTURECUBEARRAY = 10,
    SRV_BUFFEREX = 11,
};
// Runs in step with the shader-resource numbers from 1 to 8, then stops: a cube has no dimension
// of its own here and is rendered to as a 2D array.
enum Rtv : uint32_t {
    RTV_BUFFER = 1,
    RTV_TEXTURE1D = 2,
    RTV_TEXTURE1DARRAY = 3,
    RTV_TEXTURE2D = 4,
    RTV_TEXTURE2DARRAY = 5,
    RTV_TEXTURE2DMS = 6,
    RTV_TEXTURE2DMSARRAY = 7,
    RTV_TEXTURE3D = 8,
};
// Shifted by one against the other enums, since depth views have no buffer dimension: a 2D texture
// is 3 here and 4 elsewhere, and 4 here is a 2D array. The enums convert to uint32_t silently, so
// the compiler will not catch a mix-up.
enum Dsv : uint32_t {
    DSV_TEXTURE1D = 1,
    DSV_TEXTURE1DARRAY = 2,
    DSV_TEXTURE2D = 3,
    DSV_TEXTURE2DARRAY = 4,
    DSV_TEXTURE2DMS = 5,
    DSV_TEXTURE2DMSARRAY = 6,
};
// Jumps from 5 to 8 because 6 and 7 are the multisampled dimensions in the neighbouring enums, and
// Direct3D 11 has no such unordered-access views in this set.
enum Uav : uint32_t {
    UAV_BUFFER = 1,
    UAV_TEXTURE1D = 2,
    UAV_TEXTURE1DARRAY = 3,
    UAV_TEXTURE2D = 4,
    UAV_TEXTURE2DARRAY = 5,
    UAV_TEXTURE3D = 8,
};
} // namespace vmsvga_d3d11_view

// ---- Views ----

typedef struct VMSVGA3DD3D11UAVDefinePlan {
    // Travels with the entry because the entry has no id field; the two together say what to write
    // and where.
    uint32_t view_id = 0;
    SVGACOTableDXUAViewEntry entry = {};
} VMSVGA3DD3D11UAVDefinePlan;

// The id is all a destroy needs, so no entry is carried.
typedef struct VMSVGA3DD3D11UAVDestroyPlan {
    uint32_t view_id = 0;
} VMSVGA3DD3D11UAVDestroyPlan;

// Entry operations: the command's fields copied into the entry; 0 when a
// pointer is absent.
VMSVGA3DD3D10Level vmsvga3d_d3d10_rtv_define_entry(const SVGA3dCmdDXDefineRenderTargetView *cmd,
                                                   SVGACOTableDXRTViewEntry *entry);
// The command's shaderResourceViewId has no place in the entry, so the caller uses it to choose
// ENTRY before the call.
VMSVGA3DD3D10Level vmsvga3d_d3d10_srv_define_entry(const SVGA3dCmdDXDefineShaderResourceView *cmd,
                                                   SVGACOTableDXSRViewEntry *entry);
VMSVGA3DD3D10Level vmsvga3d_d3d10_dsv_define_entry(const SVGA3dCmdDXDefineDepthStencilView_v2 *cmd,
                                                   SVGACOTableDXDSViewEntry *entry);
// The command brings no structureCount, so what that field holds afterwards does not come from the
// guest's definition.
VMSVGA3DD3D11Level vmsvga3d_d3d11_uav_define_entry(const SVGA3dCmdDXDefineUAView *cmd,
                                                   SVGACOTableDXUAViewEntry *entry);
// The destroy functions of this group receive the entry alone, without context or renderer. Slots
// that still name the view and the host's view object are handled by separate calls, which take
// the view's id.
VMSVGA3DD3D10Level vmsvga3d_d3d10_rtv_destroy_entry(SVGACOTableDXRTViewEntry *entry);
VMSVGA3DD3D10Level vmsvga3d_d3d10_srv_destroy_entry(SVGACOTableDXSRViewEntry *entry);
VMSVGA3DD3D10Level vmsvga3d_d3d10_dsv_destroy_entry(SVGACOTableDXDSViewEntry *entry);
VMSVGA3DD3D11Level vmsvga3d_d3d11_uav_destroy_entry(SVGACOTableDXUAViewEntry *entry);
// Every one of the 8 render-target slots SLOTS holding VIEW_ID unbinds.
VMSVGA3DD3D10Level vmsvga3d_d3d10_rtv_destroy_shadow_refs(uint32_t view_id, uint32_t *slots);
// Receives the table's size and not the table, so an id can be judged before an entry is looked
// up. With an ENTRY_COUNT of 64 the last entry is 63.
VMSVGA3DD3D11Level vmsvga3d_d3d11_uav_define_plan(const SVGA3dCmdDXDefineUAView *cmd,
                                                  uint32_t entry_count,
                                                  VMSVGA3DD3D11UAVDefinePlan *plan);
VMSVGA3DD3D11Level vmsvga3d_d3d11_uav_destroy_plan(const SVGA3dCmdDXDestroyUAView *cmd,
                                                   uint32_t entry_count,
                                                   VMSVGA3DD3D11UAVDestroyPlan *plan);
// Acts on the renderer under the pair of CID and VIEW_ID: view ids are numbered per context, and
// the same id in two contexts means two views.
VMSVGA3DD3D11Level vmsvga3d_d3d11_uav_define_live(VMSVGA3DDxvk *renderer, uint32_t cid,
                                                  uint32_t view_id,
                                                  const SVGACOTableDXUAViewEntry *entry);
VMSVGA3DD3D11Level vmsvga3d_d3d11_uav_destroy_live(VMSVGA3DDxvk *renderer, uint32_t cid,
                                                   uint32_t view_id);

// Descriptions from an entry, the surface's array element count and sample
// count; the level they need, 0 when refused (the output is written in
// full, zeroed first, either way).
VMSVGA3DD3D10Level vmsvga3d_d3d10_srv_desc(const SVGACOTableDXSRViewEntry *entry,
                                           uint32_t array_elements, uint32_t sample_count,
                                           VMSVGA3DD3D10SRVDesc *out);
// The array and sample counts are passed in because the entry records neither for the surface as a
// whole; they decide between the plain, array and multisampled dimensions of the same guest type.
VMSVGA3DD3D10Level vmsvga3d_d3d10_rtv_desc(const SVGACOTableDXRTViewEntry *entry,
                                           uint32_t array_elements, uint32_t sample_count,
                                           VMSVGA3DD3D10RTVDesc *out);
VMSVGA3DD3D10Level vmsvga3d_d3d10_dsv_desc(const SVGACOTableDXDSViewEntry *entry,
                                           uint32_t array_elements, uint32_t sample_count,
                                           VMSVGA3DD3D10DSVDesc *out);
VMSVGA3DD3D11Level vmsvga3d_d3d11_srv_desc(const SVGACOTableDXSRViewEntry *entry,
                                           uint32_t array_elements, uint32_t sample_count,
                                           VMSVGA3DD3D11SRVDesc *out);
// Fills the same description type as the Direct3D 10 form; what differs is the scale on which the
// level is returned. The two level types should not be compared with each other.
VMSVGA3DD3D11Level vmsvga3d_d3d11_rtv_desc(const SVGACOTableDXRTViewEntry *entry,
                                           uint32_t array_elements, uint32_t sample_count,
                                           VMSVGA3DD3D10RTVDesc *out);
// Needs a type of its own because Direct3D 11's depth view description has a flags word for
// read-only depth or stencil, which the Direct3D 10 one lacks.
VMSVGA3DD3D11Level vmsvga3d_d3d11_dsv_desc(const SVGACOTableDXDSViewEntry *entry,
                                           uint32_t array_elements, uint32_t sample_count,
                                           VMSVGA3DD3D11DSVDesc *out);
// Takes no sample count, in line with the UA view dimensions, none of which is multisampled.
VMSVGA3DD3D11Level vmsvga3d_d3d11_uav_desc(const SVGACOTableDXUAViewEntry *entry,
                                           uint32_t array_elements, VMSVGA3DD3D11UAVDesc *out);

// Whether the mips, slices and elements a view entry of KIND names lie
// inside SURFACE (all sums in 64 bits).
bool vmsvga3d_dx_view_fits_surface(VMSVGA3DDxvkViewKind kind, const void *entry,
                                   const VMSVGA3DSurface *surface);

// Whether a host view of KIND exists for (CID, VIEW_ID) (no view is made).
bool vmsvga3d_dx_view_reuse(VMSVGA3DDxvk *renderer, VMSVGA3DDxvkViewKind kind, uint32_t cid,
                            uint32_t view_id, VMSVGA3DDxvkSurface *host);
// The host view of view VIEW_ID of context CID exists afterwards (its
// resource created first); the invalid id succeeds with nothing bound.
bool vmsvga3d_d3d10_rtv_realize_live(vmsvga_state_s *s, uint32_t cid, uint32_t view_id);
bool vmsvga3d_d3d10_dsv_realize_live(vmsvga_state_s *s, uint32_t cid, uint32_t view_id);
bool vmsvga3d_d3d10_srv_realize_live(vmsvga_state_s *s, uint32_t cid, uint32_t view_id);
// Produces the host surface and the array element count that vmsvga3d_d3d11_uav_ensure_live takes
// as inputs, so it has to succeed first.
bool vmsvga3d_d3d11_uav_surface_live(vmsvga_state_s *s, const SVGACOTableDXUAViewEntry *entry,
                                     VMSVGA3DDxvkSurface **host, uint32_t *array_elements);
// Works from what it is handed, without the device state: the caller supplies the entry and the
// surface it names, and keeps the two matched.
VMSVGA3DD3D11Level vmsvga3d_d3d11_uav_ensure_live(VMSVGA3DDxvk *renderer, uint32_t cid,
                                                  uint32_t view_id, VMSVGA3DDxvkSurface *host,
                                                  const SVGACOTableDXUAViewEntry *entry,
                                                  uint32_t array_elements);

// ---- Subresource data for a resource's creation ----

// The initial data of DESC's subresources from SURFACE's shadow images
// (none when DESC wants none); the caller frees *OUT with g_free.
bool vmsvga3d_d3d10_initial_subresources_live(const VMSVGA3DSurface *surface,
                                              const VMSVGA3DD3D10CreateDesc *desc,
                                              VMSVGA3DDxvkSubresourceData **out, uint32_t *count);
// Creates SURFACE's Direct3D 11 resource from PLAN's primary description
// and its shadow images.
bool vmsvga3d_d3d10_resource_create_live(vmsvga_state_s *s, VMSVGA3DSurface *surface,
                                         const VMSVGA3DD3D10ResourcePlan *plan);
// Hands a Direct3D 9 copy of SURFACE back to its shadow images, so that a
// Direct3D 11 resource can be made from them.
bool vmsvga3d_d3d10_handoff_d3d9_to_shadow_live(vmsvga_state_s *s, VMSVGA3DSurface *surface);

// ---- State objects ----

typedef struct VMSVGA3DD3D10BlendStateSetPlan {
    // Starts as the invalid id with both flags clear, so a plan nobody filled in asks for nothing.
    uint32_t blend_id = SVGA3D_INVALID_ID;
    float blend_factor[4] = {};
    // A zero mask in Direct3D lets no sample be written, so this default is an empty value and not
    // a usable setting; the guest's mask must replace it before a bind.
    uint32_t sample_mask = 0;
    // Recording the state and binding it on the host are separate requests, so a plan can change
    // what the context remembers and leave the host for later.
    bool shadow_update = false;
    bool immediate_bind = false;
} VMSVGA3DD3D10BlendStateSetPlan;

typedef struct VMSVGA3DD3D10DepthStencilStateSetPlan {
    uint32_t depth_stencil_id = SVGA3D_INVALID_ID;
    uint32_t stencil_ref = 0;
    bool shadow_update = false;
    bool immediate_bind = false;
} VMSVGA3DD3D10DepthStencilStateSetPlan;

typedef struct VMSVGA3DD3D10RasterizerStateSetPlan {
    uint32_t rasterizer_id = SVGA3D_INVALID_ID;
    bool shadow_update = false;
    bool immediate_bind = false;
} VMSVGA3DD3D10RasterizerStateSetPlan;

VMSVGA3DD3D10Level vmsvga3d_d3d10_blend_define_entry(const SVGA3dCmdDXDefineBlendState *cmd,
                                                     SVGACOTableDXBlendStateEntry *entry);
VMSVGA3DD3D10Level
vmsvga3d_d3d10_depth_stencil_define_entry(const SVGA3dCmdDXDefineDepthStencilState *cmd,
                                          SVGACOTableDXDepthStencilEntry *entry);
VMSVGA3DD3D10Level
vmsvga3d_d3d10_rasterizer_define_entry(const SVGA3dCmdDXDefineRasterizerState *cmd,
                                       SVGACOTableDXRasterizerStateEntry *entry);
// Writes the same entry type as the first form, so code that later reads the table need not know
// which command defined the state.
VMSVGA3DD3D11Level
vmsvga3d_d3d11_rasterizer_define_entry(const SVGA3dCmdDXDefineRasterizerState_v2 *cmd,
                                       SVGACOTableDXRasterizerStateEntry *entry);
VMSVGA3DD3D10Level vmsvga3d_d3d10_sampler_define_entry(const SVGA3dCmdDXDefineSamplerState *cmd,
                                                       SVGACOTableDXSamplerEntry *entry);
// As with views, only the entry is passed: the function cannot see whether a context still has the
// state bound.
VMSVGA3DD3D10Level vmsvga3d_d3d10_blend_destroy_entry(SVGACOTableDXBlendStateEntry *entry);
VMSVGA3DD3D10Level
vmsvga3d_d3d10_depth_stencil_destroy_entry(SVGACOTableDXDepthStencilEntry *entry);
VMSVGA3DD3D10Level
vmsvga3d_d3d10_rasterizer_destroy_entry(SVGACOTableDXRasterizerStateEntry *entry);
VMSVGA3DD3D10Level vmsvga3d_d3d10_sampler_destroy_entry(SVGACOTableDXSamplerEntry *entry);

VMSVGA3DD3D10Level vmsvga3d_d3d10_blend_state_set_plan(const SVGA3dCmdDXSetBlendState *cmd,
                                                       uint32_t entry_count,
                                                       VMSVGA3DD3D10BlendStateSetPlan *plan);
VMSVGA3DD3D10Level
vmsvga3d_d3d10_depth_stencil_state_set_plan(const SVGA3dCmdDXSetDepthStencilState *cmd,
                                            uint32_t entry_count,
                                            VMSVGA3DD3D10DepthStencilStateSetPlan *plan);
// Takes the bare id, since this binding has no second value to carry, unlike the blend and
// depth-stencil ones.
VMSVGA3DD3D10Level
vmsvga3d_d3d10_rasterizer_state_set_plan(uint32_t rasterizer_id, uint32_t entry_count,
                                         VMSVGA3DD3D10RasterizerStateSetPlan *plan);

VMSVGA3DD3D10Level vmsvga3d_d3d10_blend_state(const SVGACOTableDXBlendStateEntry *entry,
                                              VMSVGA3DD3D10BlendDesc *out);
VMSVGA3DD3D10Level vmsvga3d_d3d10_depth_stencil_state(const SVGACOTableDXDepthStencilEntry *entry,
                                                      VMSVGA3DD3D10DepthStencilDesc *out);
VMSVGA3DD3D10Level vmsvga3d_d3d10_rasterizer_state(const SVGACOTableDXRasterizerStateEntry *entry,
                                                   VMSVGA3DD3D10RasterizerDesc *out);
VMSVGA3DD3D10Level vmsvga3d_d3d10_sampler_state(const SVGACOTableDXSamplerEntry *entry,
                                                VMSVGA3DD3D10SamplerDesc *out);
// Has its own output type because Direct3D 11 blend descriptions can hold per-target logic
// operations, for which the Direct3D 10 type has no room.
VMSVGA3DD3D11Level vmsvga3d_d3d11_blend_state(const SVGACOTableDXBlendStateEntry *entry,
                                              VMSVGA3DD3D11BlendDesc *out);
// Shares its output type with the Direct3D 10 form, as the sampler translation does: these
// descriptions have the same content in both versions.
VMSVGA3DD3D11Level vmsvga3d_d3d11_depth_stencil_state(const SVGACOTableDXDepthStencilEntry *entry,
                                                      VMSVGA3DD3D10DepthStencilDesc *out);
// The separate output type leaves room for the forced sample count, which arrived with Direct3D
// 11.1.
VMSVGA3DD3D11Level vmsvga3d_d3d11_rasterizer_state(const SVGACOTableDXRasterizerStateEntry *entry,
                                                   VMSVGA3DD3D11RasterizerDesc *out);
VMSVGA3DD3D11Level vmsvga3d_d3d11_sampler_state(const SVGACOTableDXSamplerEntry *entry,
                                                VMSVGA3DD3D10SamplerDesc *out);
// The host blend state of STATE_ID of context CID from ENTRY.
bool vmsvga3d_d3d10_blend_state_realize_live(vmsvga_state_s *s, uint32_t cid, uint32_t state_id,
                                             const SVGACOTableDXBlendStateEntry *entry);

// ---- Binding plans ----

typedef struct VMSVGA3DD3D10ShaderResourceSetPlan {
    uint32_t stage_index = 0;
    uint32_t start_view = 0;
    uint32_t count = 0;
    // Sized for the largest table, so COUNT must be checked against it before guest ids are copied
    // in.
    uint32_t ids[SVGA3D_DX_MAX_SRVIEWS] = {};
    uint32_t shadow_update_count = 0;
    bool shadow_update_atomic = false;
    bool ensure_views_at_draw = false;
    bool bind_full_table_at_draw = false;
    bool bind_every_draw = false;
    // Defaults to immediate, while the flags above speak of draw-time work. A plan meant for the
    // draw has to set this field too, or it contradicts its own flags.
    VMSVGA3DD3D10BindTiming bind_timing = VMSVGA3D_D3D10_BIND_IMMEDIATE;
} VMSVGA3DD3D10ShaderResourceSetPlan;

typedef struct VMSVGA3DD3D10ViewportsSetPlan {
    uint32_t count = 0;
    SVGA3dViewport viewports[SVGA3D_DX_MAX_VIEWPORTS] = {};
    bool shadow_update = false;
    // Matters because Direct3D 11's RSSetViewports disables the slots a call leaves out: keeping
    // slots 2 and 3 while changing 0 and 1 means passing all four again.
    bool preserve_unspecified_slots = false;
    bool immediate_bind = false;
} VMSVGA3DD3D10ViewportsSetPlan;

typedef struct VMSVGA3DD3D10ScissorPlan {
    uint32_t count = 0;
    SVGASignedRect rects[SVGA3D_DX_MAX_VIEWPORTS] = {};
    bool shadow_update = false;
    // Direct3D 11 rects are four signed 32-bit edges; the flag says whether the guest's array can
    // be handed over in that form without converting each rect.
    bool native_layout_identical = false;
    bool immediate_bind = false;
} VMSVGA3DD3D10ScissorPlan;

typedef struct VMSVGA3DD3D10RenderTargetsSetPlan {
    uint32_t depth_stencil_view_id = SVGA3D_INVALID_ID;
    uint32_t supplied_count = 0;
    // Three counts are kept apart: what this command named, what was remembered before it and what
    // is remembered after it. Taking one for another would drop or revive targets in the upper
    // slots.
    uint32_t previous_remembered_count = 0;
    uint32_t remembered_count = 0;
    uint32_t ids[SVGA3D_DX_MAX_RENDER_TARGETS] = {};
    uint32_t shadow_update_count = 0;
    bool shadow_update_atomic = false;
    // OMSetRenderTargets unbinds the slots a call does not name, so preserved slots have to be
    // passed again when the targets reach the host.
    bool preserve_unspecified_slots = false;
    bool backend_set_is_noop = false;
    bool ensure_dsv_at_draw = false;
    bool ensure_all_rtv_slots_at_draw = false;
    bool bind_at_draw_setup = false;
} VMSVGA3DD3D10RenderTargetsSetPlan;

// START_VIEW and COUNT form a range: 4 and 3 cover slots 4, 5 and 6. Both are guest values, so
// their sum can wrap and must not be trusted in 32 bits. TYPE_LIMIT lets callers with different
// numbers of shader stages share the one planner.
VMSVGA3DD3D10Level vmsvga3d_dx_shader_resources_set_plan(uint32_t start_view, uint32_t shader_type,
                                                         uint32_t type_limit, uint32_t count,
                                                         const uint32_t *ids, uint32_t entry_count,
                                                         VMSVGA3DD3D10ShaderResourceSetPlan *plan);
// Has no limit parameter, so its callers cannot widen the range of shader stages; the general form
// above is for that.
VMSVGA3DD3D10Level
vmsvga3d_d3d10_shader_resources_set_plan(uint32_t start_view, uint32_t shader_type, uint32_t count,
                                         const uint32_t *ids, uint32_t entry_count,
                                         VMSVGA3DD3D10ShaderResourceSetPlan *plan);
VMSVGA3DD3D10Level vmsvga3d_dx_samplers_set_plan(uint32_t start_sampler, uint32_t shader_type,
                                                 uint32_t type_limit, uint32_t count,
                                                 const uint32_t *ids, uint32_t entry_count,
                                                 VMSVGA3DD3D10SamplerSetPlan *plan);
VMSVGA3DD3D10Level vmsvga3d_d3d10_samplers_set_plan(uint32_t start_sampler, uint32_t shader_type,
                                                    uint32_t count, const uint32_t *ids,
                                                    uint32_t entry_count,
                                                    VMSVGA3DD3D10SamplerSetPlan *plan);
VMSVGA3DD3D10Level vmsvga3d_d3d10_viewports_set_plan(uint32_t count,
                                                     const SVGA3dViewport *viewports,
                                                     VMSVGA3DD3D10ViewportsSetPlan *plan);
// COUNT applies to both arrays, so OUT needs room for at least that many viewports.
VMSVGA3DD3D10Level vmsvga3d_d3d10_viewports(const SVGA3dViewport *viewports, uint32_t count,
                                            SVGA3dViewport *out);
VMSVGA3DD3D10Level vmsvga3d_d3d10_scissor_plan(uint32_t count, const SVGASignedRect *rects,
                                               VMSVGA3DD3D10ScissorPlan *plan);
// Depth and colour ids index different tables, hence two entry counts; both are plain integers,
// and exchanging them would compile while checking each id against the wrong table. The earlier
// remembered count is passed in because the planner is given no context to read it from.
VMSVGA3DD3D10Level vmsvga3d_d3d10_render_targets_set_plan(uint32_t depth_stencil_view_id,
                                                          uint32_t count, const uint32_t *ids,
                                                          uint32_t dsv_entry_count,
                                                          uint32_t rtv_entry_count,
                                                          uint32_t previous_remembered_count,
                                                          VMSVGA3DD3D10RenderTargetsSetPlan *plan);
