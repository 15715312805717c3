// Clears, mip generation and surface copies of DX contexts: the command
// records, their plans, the copy routes chosen by format compatibility
// (native Direct3D 11 copies or the byte route through the CPU images),
// buffer copies and transfers, and the partial readback of guest-backed
// images into their MOBs.
#pragma once

#include "hw/display/svga3d/dx/dx.h"
#include "hw/display/svga3d/dx/objects.h"
#include "hw/display/include/svga3d_types.h"

#include <cstdint>

// ---- Command records ----

#pragma pack(push, 1)
typedef struct SVGA3dCmdDXClearRenderTargetView {
    // Byte layout as the guest sends it: the view id at 0, then four floats from 4 to 19.
    // Reordering or widening a field would make the same command bytes read as something else.
    uint32_t renderTargetViewId;
    float rgba[4];
} SVGA3dCmdDXClearRenderTargetView;

// The two 16-bit fields share the first dword: flags at byte 0, stencil at 2, the view id at 4 and
// depth at 8, which gives the 12 bytes asserted below.
typedef struct SVGA3dCmdDXClearDepthStencilView {
    // Holds the guest's flag bits (SVGA3D_DX_CLEAR_*), whose values differ from the device's.
    uint16_t flags;
    // Sixteen bits wide here but eight in the plan, so only 0 to 255 survives the way there
    // unchanged.
    uint16_t stencil;
    uint32_t depthStencilViewId;
    float depth;
} SVGA3dCmdDXClearDepthStencilView;

// Same layout as the float record that follows; only the reading of the 16 value bytes differs.
// The bits 0x3F800000 are the integer 1065353216 here and 1.0 there, so the two records can't be
// exchanged.
typedef struct SVGA3dCmdDXClearUAViewUint {
    uint32_t uaViewId;
    uint32_t value[4];
} SVGA3dCmdDXClearUAViewUint;

typedef struct SVGA3dCmdDXClearUAViewFloat {
    uint32_t uaViewId;
    float value[4];
} SVGA3dCmdDXClearUAViewFloat;

// Names a view and not a surface, so the surface whose mips are generated has to be reached
// through the view's entry.
typedef struct SVGA3dCmdDXGenMips {
    uint32_t shaderResourceViewId;
} SVGA3dCmdDXGenMips;

// Destination first. SVGA3dCmdWholeSurfaceCopy has the same size with the source first, so casting
// one to the other compiles and copies the wrong way round.
typedef struct SVGA3dCmdDXPredCopy {
    uint32_t dstSid;
    uint32_t srcSid;
} SVGA3dCmdDXPredCopy;

// Each surface id is followed by its own subresource index, the destination pair first. The copy
// box takes the remaining 36 bytes and holds one extent with two origins, so both sides of the
// copy have the same size and no scaling can be expressed.
typedef struct SVGA3dCmdDXPredCopyRegion {
    uint32_t dstSid;
    uint32_t dstSubResource;
    uint32_t srcSid;
    uint32_t srcSubResource;
    SVGA3dCopyBox box;
} SVGA3dCmdDXPredCopyRegion;

// Source first, the reverse of the predicated copy records.
typedef struct SVGA3dCmdWholeSurfaceCopy {
    uint32_t srcSid;
    uint32_t destSid;
} SVGA3dCmdWholeSurfaceCopy;

typedef struct SVGA3dCmdDXPredConvert {
    uint32_t dstSid;
    uint32_t srcSid;
} SVGA3dCmdDXPredConvert;

// Unlike the copy region, this carries a full 24-byte box for each side, so the two extents are
// stated separately. The source half starts at byte 32, after two ids and the destination box: 4 +
// 4 + 24.
typedef struct SVGA3dCmdDXPredConvertRegion {
    uint32_t dstSid;
    uint32_t dstSubResource;
    SVGA3dBox destBox;
    uint32_t srcSid;
    uint32_t srcSubResource;
    SVGA3dBox srcBox;
} SVGA3dCmdDXPredConvertRegion;

typedef struct SVGA3dCmdDXResolveCopy {
    uint32_t dstSid;
    uint32_t dstSubResource;
    uint32_t srcSid;
    uint32_t srcSubResource;
    // Given by the command in addition to the formats of the two surfaces, just as a Direct3D 11
    // resolve takes an explicit format argument.
    uint32_t copyFormat;
} SVGA3dCmdDXResolveCopy;

// Buffers have one dimension, so two offsets and a width describe the whole copy: destX 16, srcX
// 64 and width 32 take 64 to 95 of the source to 16 to 47 of the destination.
typedef struct SVGA3dCmdDXBufferCopy {
    uint32_t dest;
    uint32_t src;
    uint32_t destX;
    uint32_t srcX;
    uint32_t width;
} SVGA3dCmdDXBufferCopy;

// Reads a linear buffer as an image. Row y of slice z starts at srcOffset + z * srcSlicePitch + y
// * srcPitch: with offset 256, pitch 64 and slice pitch 1024, row 2 of slice 1 starts at 256 +
// 1024 + 128 = 1408. For block-compressed formats a row is a row of blocks.
typedef struct SVGA3dCmdDXTransferFromBuffer {
    uint32_t srcSid;
    uint32_t srcOffset;
    uint32_t srcPitch;
    uint32_t srcSlicePitch;
    uint32_t destSid;
    uint32_t destSubResource;
    SVGA3dBox destBox;
} SVGA3dCmdDXTransferFromBuffer;
#pragma pack(pop)

// These sizes are the guest's, so a change of a field, of the packing or of an embedded box type
// stops the build here instead of shifting the fields of later reads. The copy region, for
// example, is four dwords plus a 36-byte box: 16 + 36 = 52.
static_assert(sizeof(SVGA3dCmdDXClearRenderTargetView) == 20);
static_assert(sizeof(SVGA3dCmdDXClearDepthStencilView) == 12);
static_assert(sizeof(SVGA3dCmdDXClearUAViewUint) == 20);
static_assert(sizeof(SVGA3dCmdDXClearUAViewFloat) == 20);
static_assert(sizeof(SVGA3dCmdDXGenMips) == 4);
static_assert(sizeof(SVGA3dCmdDXPredCopy) == 8);
static_assert(sizeof(SVGA3dCmdDXPredCopyRegion) == 52);
static_assert(sizeof(SVGA3dCmdWholeSurfaceCopy) == 8);
static_assert(sizeof(SVGA3dCmdDXPredConvert) == 8);
static_assert(sizeof(SVGA3dCmdDXPredConvertRegion) == 64);
static_assert(sizeof(SVGA3dCmdDXResolveCopy) == 20);
static_assert(sizeof(SVGA3dCmdDXBufferCopy) == 20);
static_assert(sizeof(SVGA3dCmdDXTransferFromBuffer) == 48);

// ---- Clears and mip generation ----

typedef struct VMSVGA3DD3D10ClearRTVPlan {
    // As in the other plans, the defaults are zero and false, so a plan that has not been filled
    // in requests no step.
    uint32_t view_id = 0;
    float color[4] = {};
    bool ensure_view_on_clear = false;
    bool immediate_clear = false;
} VMSVGA3DD3D10ClearRTVPlan;

// Guest clear flags and the device's.
inline constexpr uint32_t SVGA3D_DX_CLEAR_DEPTH = 2;
inline constexpr uint32_t SVGA3D_DX_CLEAR_STENCIL = 4;
// The device's bits are the guest's shifted right by one: guest 2 | 4 = 6 corresponds to 1 | 2 =
// 3. Passing guest flags on untranslated would go wrong without an error, since the guest's depth
// bit (2) is the device's stencil bit.
inline constexpr uint32_t VMSVGA3D_D3D11_CLEAR_DEPTH = 1;
inline constexpr uint32_t VMSVGA3D_D3D11_CLEAR_STENCIL = 2;

typedef struct VMSVGA3DD3D10ClearDSVPlan {
    uint32_t view_id = 0;
    // Both encodings are kept side by side; only d3d_clear_flags is in the form a Direct3D clear
    // accepts.
    uint32_t guest_flags = 0;
    uint32_t d3d_clear_flags = 0;
    float depth = 0;
    uint8_t stencil = 0;
    bool ensure_view_on_clear = false;
    bool immediate_clear = false;
} VMSVGA3DD3D10ClearDSVPlan;

// Separates what must already exist (the require_ flags) from what is then done. Unlike the clear
// plans it has no ensure_view_on_clear; it carries do_not_create_view_on_call instead.
typedef struct VMSVGA3DD3D10GenMipsPlan {
    uint32_t view_id = 0;
    bool require_existing_backend_view = false;
    bool do_not_create_view_on_call = false;
    bool require_view_entry = false;
    bool require_surface = false;
    bool require_backend_surface = false;
    bool immediate_generate_mips = false;
    bool mark_surface_drawing_context = false;
} VMSVGA3DD3D10GenMipsPlan;

// Carries only the id and the four values, without step flags. The integer and float clears have
// separate types so that the values are not converted from one to the other on the way.
typedef struct VMSVGA3DD3D11UAVClearUintPlan {
    uint32_t view_id = 0;
    uint32_t values[4] = {};
} VMSVGA3DD3D11UAVClearUintPlan;

typedef struct VMSVGA3DD3D11UAVClearFloatPlan {
    uint32_t view_id = 0;
    float values[4] = {};
} VMSVGA3DD3D11UAVClearFloatPlan;

// Receives the number of table entries but not the table, so it can judge the range of the id and
// not what the entry holds. With 8 entries the ids run from 0 to 7.
VMSVGA3DD3D10Level vmsvga3d_d3d10_clear_rtv_plan(uint32_t view_id, const float color[4],
                                                 uint32_t entry_count,
                                                 VMSVGA3DD3D10ClearRTVPlan *plan);
// The flags go in as the guest's; the plan has room for these and for the device's translation.
VMSVGA3DD3D10Level vmsvga3d_d3d10_clear_dsv_plan(uint32_t guest_flags, uint32_t view_id,
                                                 float depth, uint32_t stencil,
                                                 uint32_t entry_count,
                                                 VMSVGA3DD3D10ClearDSVPlan *plan);
VMSVGA3DD3D10Level vmsvga3d_d3d10_gen_mips_plan(uint32_t view_id, uint32_t entry_count,
                                                VMSVGA3DD3D10GenMipsPlan *plan);
// Takes the whole record where the D3D10 planners take its fields one by one, and returns a D3D11
// level instead of a D3D10 one.
VMSVGA3DD3D11Level vmsvga3d_d3d11_uav_clear_uint_plan(const SVGA3dCmdDXClearUAViewUint *cmd,
                                                      uint32_t entry_count,
                                                      VMSVGA3DD3D11UAVClearUintPlan *plan);
VMSVGA3DD3D11Level vmsvga3d_d3d11_uav_clear_float_plan(const SVGA3dCmdDXClearUAViewFloat *cmd,
                                                       uint32_t entry_count,
                                                       VMSVGA3DD3D11UAVClearFloatPlan *plan);

// The 24-bit depth a clear to DEPTH leaves in a D24S8 texel (clamped to
// [0, 1]; NaN and negative values give 0).
uint32_t vmsvga3d_d3d10_depth24(float depth);
// VALUES as an integer clear of a view of FORMAT writes them: narrow
// signed formats keep the low bits of their channels only.
void vmsvga3d_d3d11_uav_clear_uint_values(uint32_t format, const uint32_t in[4], uint32_t out[4]);

// The commands' host steps. The render-target clear and the mip generation
// report through their result only.
bool vmsvga3d_d3d10_clear_rtv_live(vmsvga_state_s *s, uint32_t cid,
                                   const SVGA3dCmdDXClearRenderTargetView *cmd);
bool vmsvga3d_d3d10_gen_mips_live(vmsvga_state_s *s, uint32_t cid, const SVGA3dCmdDXGenMips *cmd);
bool vmsvga3d_d3d10_clear_dsv_live(vmsvga_state_s *s, uint32_t cid,
                                   const SVGA3dCmdDXClearDepthStencilView *cmd);
// Works on the renderer and not on the device state, so the caller must already have the host
// surface and the view entry at hand.
VMSVGA3DD3D11Level vmsvga3d_d3d11_uav_clear_uint_live(VMSVGA3DDxvk *renderer, uint32_t cid,
                                                      uint32_t view_id, VMSVGA3DDxvkSurface *host,
                                                      const SVGACOTableDXUAViewEntry *entry,
                                                      uint32_t array_elements,
                                                      const uint32_t values[4]);
VMSVGA3DD3D11Level vmsvga3d_d3d11_uav_clear_float_live(VMSVGA3DDxvk *renderer, uint32_t cid,
                                                       uint32_t view_id, VMSVGA3DDxvkSurface *host,
                                                       const SVGACOTableDXUAViewEntry *entry,
                                                       uint32_t array_elements,
                                                       const float values[4]);
// The UAV clear commands of context CID: the entry looked up and its host
// resource found or made, then the clears above.
bool vmsvga3d_d3d11_uav_clear_uint_command_live(vmsvga_state_s *s, uint32_t cid,
                                                const SVGA3dCmdDXClearUAViewUint *cmd);
bool vmsvga3d_d3d11_uav_clear_float_command_live(vmsvga_state_s *s, uint32_t cid,
                                                 const SVGA3dCmdDXClearUAViewFloat *cmd);

// ---- Copy planning ----

// VMSVGA3DD3D10Box: hw/display/vmware_vga_renderer.h.

typedef enum VMSVGA3DD3D10ResourceCreateKind : uint32_t {
    // Zero is the texture, which is also the default of both create kinds in the plans below; a
    // buffer has to be set explicitly.
    VMSVGA3D_D3D10_CREATE_TEXTURE = 0,
    VMSVGA3D_D3D10_CREATE_BUFFER = 1,
} VMSVGA3DD3D10ResourceCreateKind;

// Holds the region in two forms: the clipped guest box, and the destination point with source box
// that a Direct3D region copy takes. A box with x 8, srcx 4 and width 16 becomes destination x 8
// and a source range from 4 up to, but not including, 20.
typedef struct VMSVGA3DD3D10CopyRegionPlan {
    SVGA3dCopyBox clipped_box = {};
    uint32_t destination_x = 0, destination_y = 0, destination_z = 0;
    VMSVGA3DD3D10Box source_box = {};
} VMSVGA3DD3D10CopyRegionPlan;

// Has no region or subresource index, because a Direct3D whole-resource copy takes none.
typedef struct VMSVGA3DD3D10CopyResourcePlan {
    bool ensure_source_resource = false;
    bool ensure_destination_resource = false;
    // Of interest only when the resource on this side has to be made; an existing one already has
    // its kind.
    VMSVGA3DD3D10ResourceCreateKind source_create_kind = VMSVGA3D_D3D10_CREATE_TEXTURE;
    VMSVGA3DD3D10ResourceCreateKind destination_create_kind = VMSVGA3D_D3D10_CREATE_TEXTURE;
    bool issue_copy_resource = false;
    // Only the destination has such a mark, since a copy leaves the contents of its source as they
    // were.
    bool mark_destination_drawing_context = false;
} VMSVGA3DD3D10CopyResourcePlan;

typedef struct VMSVGA3DD3D10CopySubresourcePlan {
    bool ensure_source_resource = false;
    bool ensure_destination_resource = false;
    VMSVGA3DD3D10ResourceCreateKind source_create_kind = VMSVGA3D_D3D10_CREATE_TEXTURE;
    VMSVGA3DD3D10ResourceCreateKind destination_create_kind = VMSVGA3D_D3D10_CREATE_TEXTURE;
    // Direct3D numbers subresources as mip + slice * mip count: mip 2 of slice 3 in a texture with
    // 5 mips is 2 + 3 * 5 = 17. The two surfaces may have different mip counts, so the same image
    // can have a different index on each side.
    uint32_t destination_subresource = 0;
    uint32_t source_subresource = 0;
    VMSVGA3DD3D10CopyRegionPlan region = {};
    bool issue_copy_subresource_region = false;
    bool mark_destination_drawing_context = false;
} VMSVGA3DD3D10CopySubresourcePlan;

// Route ids of the copy diagnostics.
inline constexpr uint32_t VMSVGA3D_COPY_ROUTE_PRED_COPY_REGION = 1178;
inline constexpr uint32_t VMSVGA3D_COPY_ROUTE_PRED_COPY = 1179;
// The ids have gaps (1179 is followed by 1242), so they don't work as indexes into a compact
// table.
inline constexpr uint32_t VMSVGA3D_COPY_ROUTE_PRED_CONVERT_REGION = 1242;
inline constexpr uint32_t VMSVGA3D_COPY_ROUTE_PRED_CONVERT = 1243;
inline constexpr uint32_t VMSVGA3D_COPY_ROUTE_WHOLE_SURFACE_COPY = 1244;
// The staging routes have no record type of their own here. The predicated copy functions take the
// route as an argument, which lets one function serve several commands and still be told apart in
// the diagnostics.
inline constexpr uint32_t VMSVGA3D_COPY_ROUTE_PRED_STAGING_COPY = 1281;
inline constexpr uint32_t VMSVGA3D_COPY_ROUTE_STAGING_COPY = 1282;
inline constexpr uint32_t VMSVGA3D_COPY_ROUTE_PRED_STAGING_COPY_REGION = 1283;

// Turns origin and extent into the edges Direct3D uses, where the end is exclusive: x 4 with width
// 8 gives 4 and 12.
VMSVGA3DD3D10Level vmsvga3d_d3d10_box(const SVGA3dBox *box, VMSVGA3DD3D10Box *out);
// Needs both sizes because the box has to fit on both sides. A box 16 wide at srcx 56 of a source
// 64 wide has only 8 texels to read, however large the destination is.
VMSVGA3DD3D10Level vmsvga3d_d3d10_copy_region_plan(const SVGA3dSize *source_size,
                                                   const SVGA3dSize *destination_size,
                                                   const SVGA3dCopyBox *box,
                                                   VMSVGA3DD3D10CopyRegionPlan *plan);
// Sees formats and existence only, no sizes, so whether the dimensions of the two surfaces match
// has to be settled apart from this plan.
VMSVGA3DD3D10Level vmsvga3d_d3d10_copy_resource_plan(uint32_t source_format,
                                                     uint32_t destination_format,
                                                     bool source_exists, bool destination_exists,
                                                     VMSVGA3DD3D10CopyResourcePlan *plan);
// Combines the resource plan's inputs with those of the region plan; the sizes are those of the
// two subresources being copied, not of the top mips.
VMSVGA3DD3D10Level vmsvga3d_d3d10_copy_subresource_plan(
    uint32_t source_format, uint32_t destination_format, bool source_exists,
    bool destination_exists, uint32_t destination_subresource, uint32_t source_subresource,
    const SVGA3dSize *source_size, const SVGA3dSize *destination_size, const SVGA3dCopyBox *box,
    VMSVGA3DD3D10CopySubresourcePlan *plan);

// The compatibility tests; the descriptor rows of both formats are given
// back when the answer is yes (any out pointer may be null). REASON names
// the first rule a block-compressed pair fails ("compatible" otherwise).
bool vmsvga3d_d3d10_bc_copy_compatible(const VMSVGA3DSurface *source,
                                       const VMSVGA3DSurface *destination,
                                       const svga3d_surface_desc **source_desc,
                                       const svga3d_surface_desc **destination_desc,
                                       const char **reason);
// Gives neither descriptor rows nor a reason, so a caller that needs them has to use the full test
// above.
bool vmsvga3d_d3d10_bc_copy_candidate(const VMSVGA3DSurface *source,
                                      const VMSVGA3DSurface *destination);
// The answer may depend on whole_resource, so it holds only for the kind of copy it was asked for.
bool vmsvga3d_d3d10_raw_copy_compatible(const VMSVGA3DSurface *source,
                                        const VMSVGA3DSurface *destination, bool whole_resource,
                                        const svga3d_surface_desc **source_desc,
                                        const svga3d_surface_desc **destination_desc);
bool vmsvga3d_d3d10_convert_copy_compatible(const VMSVGA3DSurface *source,
                                            const VMSVGA3DSurface *destination, bool whole_resource,
                                            const svga3d_surface_desc **source_desc,
                                            const svga3d_surface_desc **destination_desc);
// Compares the surfaces as a whole for the byte route; convert_copy has to match the value later
// given to the copy itself.
bool vmsvga3d_d3d10_raw_copy_resource_geometry_compatible(const VMSVGA3DSurface *source,
                                                          const VMSVGA3DSurface *destination,
                                                          bool convert_copy);

const char *vmsvga3d_d3d10_copy_diag_route_name(uint32_t route);
// raw_compatible and raw_selected are separate because a pair that qualifies for the byte route
// need not be sent down it.
void vmsvga3d_d3d10_copy_diag_trace_route(uint32_t route, uint32_t cid,
                                          const VMSVGA3DDXContext *context,
                                          const VMSVGA3DSurface *source,
                                          const VMSVGA3DSurface *destination, bool whole_resource,
                                          bool raw_compatible, bool raw_selected,
                                          bool native_predicate_was_suspended);
void vmsvga3d_d3d10_copy_diag_trace_image(uint32_t route, const char *stage,
                                          const VMSVGA3DSurface *surface, uint32_t subresource);

// ---- Copy execution ----

// The host resource of SURFACE for copying as KIND, made from its CPU
// images when it has none.
bool vmsvga3d_d3d10_copy_surface_materialize_live(vmsvga_state_s *s, VMSVGA3DSurface *surface,
                                                  VMSVGA3DD3D10ResourceCreateKind kind);
// The byte route: one subresource (BOX null: all of it; WRITTEN, when
// given, receives the destination box), or every subresource.
bool vmsvga3d_d3d10_raw_copy_subresource_live(vmsvga_state_s *s, VMSVGA3DSurface *source,
                                              uint32_t source_subresource,
                                              VMSVGA3DSurface *destination,
                                              uint32_t destination_subresource,
                                              const SVGA3dCopyBox *box, SVGA3dBox *written,
                                              uint32_t route, bool convert_copy);
// Has neither a box nor a written region to report, as it covers every subresource in full. Both
// surfaces must therefore correspond subresource by subresource, not just in format.
bool vmsvga3d_d3d10_raw_copy_resource_live(vmsvga_state_s *s, VMSVGA3DSurface *source,
                                           VMSVGA3DSurface *destination, uint32_t route,
                                           bool convert_copy);
bool vmsvga3d_d3d10_pred_copy_live(vmsvga_state_s *s, uint32_t cid, const SVGA3dCmdDXPredCopy *cmd,
                                   uint32_t route, bool native_predicate_was_suspended);
bool vmsvga3d_d3d10_pred_copy_region_live(vmsvga_state_s *s, uint32_t cid,
                                          const SVGA3dCmdDXPredCopyRegion *cmd, uint32_t route);
// Takes no route, as a single command leads here. Its record has the source first, unlike those of
// the predicated copies.
bool vmsvga3d_d3d10_whole_surface_copy_live(vmsvga_state_s *s, uint32_t cid,
                                            const SVGA3dCmdWholeSurfaceCopy *cmd);
bool vmsvga3d_d3d10_pred_convert_live(vmsvga_state_s *s, uint32_t cid,
                                      const SVGA3dCmdDXPredConvert *cmd);
// The record holds two separate boxes, while the byte route above takes one copy box with a shared
// extent.
bool vmsvga3d_d3d10_pred_convert_region_live(vmsvga_state_s *s, uint32_t cid,
                                             const SVGA3dCmdDXPredConvertRegion *cmd);
// write_proven must be settled before the call. A caller that derives it from the predicate
// question below has to compare the answer with 1, because the failure value -1 would also convert
// to true.
bool vmsvga3d_d3d10_resolve_copy_live(vmsvga_state_s *s, uint32_t cid,
                                      const SVGA3dCmdDXResolveCopy *cmd, bool write_proven);

// Whether the predicated write of context CID happened: 1 yes, 0 no, -1
// the question failed (no predicate, or one that cannot be resolved), as
// the predication code resolves it.
int vmsvga3d_d3d10_predicate_write_executed_live(vmsvga_state_s *s, uint32_t cid);
// Installs the answer of the question above (null: none).
void vmsvga3d_d3d10_predicate_write_executed_set_hook(int (*hook)(vmsvga_state_s *, uint32_t));

// ---- Buffer copies ----

bool vmsvga3d_d3d10_buffer_copy_live(vmsvga_state_s *s, const SVGA3dCmdDXBufferCopy *cmd);
// Like the buffer copy above, this takes no context id, so no context's predicate can be named to
// it.
bool vmsvga3d_d3d10_transfer_from_buffer_live(vmsvga_state_s *s,
                                              const SVGA3dCmdDXTransferFromBuffer *cmd);

// ---- Partial readback of guest-backed images ----

// Writes box BOX of image ID (INVERT: all of the image but the box) from
// the host's current copy into the surface's MOB.
bool vmsvga3d_dx_gb_readback_image_partial_live(vmsvga_state_s *s, const SVGA3dSurfaceImageId *id,
                                                const SVGA3dBox *box, bool invert);
