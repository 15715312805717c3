// Clears of render-target, depth-stencil and unordered-access views of DX
// contexts and the mip generation behind a shader-resource view. A
// depth-stencil clear of a one-dimensional D24S8 surface is applied to the
// surface's CPU images as well, so that a later guest readback of it needs
// no host readback.
#include "util/osdep.h"
#include "hw/display/svga3d/dx/copy.h"

#include <cmath>
#include <cstring>

namespace
{
// Highest surface id that may index the surface table. mirror_clear compares the sid of a view
// entry with it before the lookup, because that sid comes out of a context table and could hold
// any 32-bit value.
constexpr uint32_t kMaxSid = SVGA3D_MAX_SURFACE_IDS - 1;

// Shared gate of the host steps. The tests run left to right, so the two renderer queries are
// reached only once the state, its 3D part and the renderer pointer are known to be non-null.
bool renderer_ready(const vmsvga_state_s *s)
{
    return s && s->svga3d && s->dxvk && vmsvga3d_dxvk_ready(s->dxvk) &&
           vmsvga3d_dxvk_d3d11_ready(s->dxvk);
}

// A missing context counts as a table of zero entries. The plan functions refuse any view id at or
// above the entry count, so with 0 they refuse every id and need no context check of their own.
uint32_t capacity(const VMSVGA3DDXContext *context, uint32_t type)
{
    return context ? context->cotables[type].capacity_entries : 0;
}

// Rewrites the texels of one subresource's image of a 1D D24S8 surface.
bool mirror_image(VMSVGA3DSurfaceImage &image, uint32_t guest_flags, uint32_t depth24,
                  uint8_t stencil)
{
    // Only a one-row, one-layer image can be rewritten by the single loop below. The row must hold
    // 4 bytes per texel, so a width of 256 needs a pitch of at least 1024, and the buffer must
    // hold one full row. The product is taken in 64 bits so that a huge width cannot wrap to a
    // small number and pass.
    if (!image.data || image.size.height != 1 || image.size.depth != 1 ||
        (uint64_t)image.pitch < 4ull * image.size.width || image.data_size < image.pitch) {
        return false;
    }
    // Each texel is read, changed and written back, because a clear may name only depth or only
    // stencil and the other part has to survive. Going through memcpy puts no alignment demand on
    // the image buffer.
    for (uint32_t i = 0; i < image.size.width; i++) {
        uint32_t texel;
        memcpy(&texel, image.data + 4ull * i, sizeof(texel));
        // Depth sits in the low 24 bits and stencil in the top 8. A depth-only clear to 1.0 turns
        // 0x5A123456 into 0x5AFFFFFF, with stencil 0x5A kept.
        if (guest_flags & SVGA3D_DX_CLEAR_DEPTH) {
            texel = (texel & 0xFF000000u) | depth24;
        }
        // A stencil-only clear to 0x80 turns 0x5A123456 into 0x80123456. The shift binds tighter
        // than the OR, so the value is in the top byte before it is merged.
        if (guest_flags & SVGA3D_DX_CLEAR_STENCIL) {
            texel = (texel & 0x00FFFFFFu) | (uint32_t)stencil << 24;
        }
        memcpy(image.data + 4ull * i, &texel, sizeof(texel));
    }
    return true;
}

// Applies the clear to every slice the view covers; false (nothing more
// done) at the first that cannot take it.
bool mirror_clear(vmsvga_state_s *s, uint32_t cid, uint32_t view_id, uint32_t guest_flags,
                  float depth, uint8_t stencil, const SVGACOTableDXDSViewEntry **entry_out,
                  VMSVGA3DD3D10DSVSubresourceRange *range, bool *range_ok)
{
    *range_ok = false;
    // The entry is handed out even when a later check fails. The caller combines it with range_ok
    // to tell whether the range was filled in and may be used for a targeted invalidation.
    const auto *entry = static_cast<const SVGACOTableDXDSViewEntry *>(
        vmsvga3d_dx_cotable_entry_ptr(s, cid, SVGA_COTABLE_DSVIEW, view_id));
    *entry_out = entry;
    if (!entry || entry->sid > kMaxSid || entry->resourceDimension != SVGA3D_RESOURCE_TEXTURE1D) {
        return false;
    }
    // The sid was checked against kMaxSid above, so the index stays inside the table. The surface
    // still has to qualify for shadowing, and the view has to resolve to a subresource range,
    // before any image is touched.
    VMSVGA3DSurface *surface = s->svga3d->surfaces[entry->sid];
    if (!vmsvga3d_d3d10_is_1d_d24s8_shadow_surface(surface) ||
        !vmsvga3d_d3d10_dsv_subresource_range(entry, surface, range)) {
        return false;
    }
    *range_ok = true;
    uint32_t depth24 = vmsvga3d_d3d10_depth24(depth);
    uint32_t mips = surface->face[0].numMipLevels;
    // A clear of both parts overwrites all 32 bits of every texel, so the old contents of the
    // image no longer matter.
    bool both = (guest_flags & SVGA3D_DX_CLEAR_DEPTH) && (guest_flags & SVGA3D_DX_CLEAR_STENCIL);
    for (uint32_t i = 0; i < range->slice_count; i++) {
        // Subresources are numbered mip first, then slice. With 4 mips per slice, mip slice 1 and
        // first array slice 2, the first pass gives 1 + 2 * 4 = 9 and the next 13. The 64-bit cast
        // keeps a large slice number from wrapping back into range.
        uint64_t n = range->mip_slice + ((uint64_t)range->first_array_slice + i) * mips;
        // Slices handled before a failure keep their new texels and valid bits. The caller
        // therefore has to invalidate the whole range when this returns false.
        if (n >= surface->mip_count ||
            !mirror_image(surface->mips[n], guest_flags, depth24, stencil)) {
            return false;
        }
        uint64_t bit = 1ull << n;
        // A partial clear keeps an image valid only if it was valid already. If the image was
        // stale, the part that was not cleared is still stale after the loop, so the bit must not
        // be set. A clear of both parts makes any image valid.
        bool valid = (surface->d3d11_1d_d24s8_shadow_valid_mask & bit) || both;
        if (valid) {
            surface->d3d11_1d_d24s8_shadow_valid_mask |= bit;
        } else {
            surface->d3d11_1d_d24s8_shadow_valid_mask &= ~bit;
        }
        vmsvga_trace_line("VMVGA-DX-1D-DS-SHADOW action=clear sid=%u sub=%u flags=0x%x "
                          "depth24=0x%06x stencil=0x%02x valid=%u\n",
                          surface->sid, (uint32_t)n, guest_flags, depth24, stencil, valid);
    }
    return true;
}

// Narrow signed-integer formats whose integer clears keep W bits of the
// first N values.
struct NarrowSint {
    // The number of bits to keep in each value, and how many leading values the format has
    // components for.
    uint32_t format, bits, count;
};
constexpr NarrowSint kNarrowSint[] = {
    {SVGA3D_R16G16B16A16_SINT, 16, 4}, {SVGA3D_R8G8B8A8_SINT, 8, 4}, {SVGA3D_R16G16_SINT, 16, 2},
    {SVGA3D_R8G8_SINT, 8, 2},          {SVGA3D_R16_SINT, 16, 1},     {SVGA3D_R8_SINT, 8, 1},
};
} // namespace

// ---- Plans ----

VMSVGA3DD3D10Level vmsvga3d_d3d10_clear_rtv_plan(uint32_t view_id, const float color[4],
                                                 uint32_t entry_count,
                                                 VMSVGA3DD3D10ClearRTVPlan *plan)
{
    // Valid ids run from 0 to entry_count - 1, so an empty table accepts none. On refusal the plan
    // is left unwritten and must not be read.
    if (!color || !plan || view_id >= entry_count) {
        return VMSVGA3D_D3D10_LEVEL_INVALID;
    }
    *plan = {};
    plan->view_id = view_id;
    // The size is taken from the plan's array because the color parameter is really a pointer,
    // whose sizeof would not be that of four floats.
    memcpy(plan->color, color, sizeof(plan->color));
    plan->ensure_view_on_clear = true;
    plan->immediate_clear = true;
    return VMSVGA3D_D3D10_LEVEL_10_0;
}

// Turns a guest depth-stencil clear into host terms. Both flag sets are kept: the host set drives
// the host call, while the guest set later decides what the CPU mirror rewrites.
VMSVGA3DD3D10Level vmsvga3d_d3d10_clear_dsv_plan(uint32_t guest_flags, uint32_t view_id,
                                                 float depth, uint32_t stencil,
                                                 uint32_t entry_count,
                                                 VMSVGA3DD3D10ClearDSVPlan *plan)
{
    if (!plan || view_id >= entry_count) {
        return VMSVGA3D_D3D10_LEVEL_INVALID;
    }
    *plan = {};
    plan->view_id = view_id;
    plan->guest_flags = guest_flags;
    plan->depth = depth;
    // Stencil is 8 bits wide, so the cast keeps the low byte and 0x1FF becomes 0xFF. The host
    // clear and the CPU mirror both use this narrowed value and so agree.
    plan->stencil = (uint8_t)stencil;
    // Each guest bit is translated on its own. Guest bits other than these two do not reach the
    // host, and if neither is set the host flags are 0.
    plan->d3d_clear_flags =
        (guest_flags & SVGA3D_DX_CLEAR_DEPTH ? VMSVGA3D_D3D11_CLEAR_DEPTH : 0) |
        (guest_flags & SVGA3D_DX_CLEAR_STENCIL ? VMSVGA3D_D3D11_CLEAR_STENCIL : 0);
    plan->ensure_view_on_clear = true;
    plan->immediate_clear = true;
    return VMSVGA3D_D3D10_LEVEL_10_0;
}

// Checks only the view id against the table size. Whether the view can really be made is found out
// in vmsvga3d_d3d10_gen_mips_live, when it realizes the shader-resource view.
VMSVGA3DD3D10Level vmsvga3d_d3d10_gen_mips_plan(uint32_t view_id, uint32_t entry_count,
                                                VMSVGA3DD3D10GenMipsPlan *plan)
{
    if (!plan || view_id >= entry_count) {
        return VMSVGA3D_D3D10_LEVEL_INVALID;
    }
    *plan = {};
    plan->view_id = view_id;
    plan->require_view_entry = true;
    plan->require_surface = true;
    plan->immediate_generate_mips = true;
    plan->mark_surface_drawing_context = true;
    return VMSVGA3D_D3D10_LEVEL_10_0;
}

// Copies the four integers as the guest gave them. Masking for narrow formats happens later, in
// vmsvga3d_d3d11_uav_clear_uint_live, since it needs the format from the view's entry.
VMSVGA3DD3D11Level vmsvga3d_d3d11_uav_clear_uint_plan(const SVGA3dCmdDXClearUAViewUint *cmd,
                                                      uint32_t entry_count,
                                                      VMSVGA3DD3D11UAVClearUintPlan *plan)
{
    if (!cmd || !plan || cmd->uaViewId >= entry_count) {
        return VMSVGA3D_D3D11_LEVEL_INVALID;
    }
    plan->view_id = cmd->uaViewId;
    memcpy(plan->values, cmd->value, sizeof(plan->values));
    return VMSVGA3D_D3D11_LEVEL_11_0;
}

// Float counterpart of the integer plan. The values are carried unchanged and no per-format step
// follows for them.
VMSVGA3DD3D11Level vmsvga3d_d3d11_uav_clear_float_plan(const SVGA3dCmdDXClearUAViewFloat *cmd,
                                                       uint32_t entry_count,
                                                       VMSVGA3DD3D11UAVClearFloatPlan *plan)
{
    if (!cmd || !plan || cmd->uaViewId >= entry_count) {
        return VMSVGA3D_D3D11_LEVEL_INVALID;
    }
    plan->view_id = cmd->uaViewId;
    memcpy(plan->values, cmd->value, sizeof(plan->values));
    return VMSVGA3D_D3D11_LEVEL_11_0;
}

// Converts a depth to its 24-bit integer form, rounding to nearest. 0.5 gives 8388607.5 + 0.5 =
// 8388608, which is 0x800000, and 1.0 or more gives 0xFFFFFF.
uint32_t vmsvga3d_d3d10_depth24(float depth)
{
    // NaN fails both comparisons and is taken as 0, like a negative depth;
    // the clamp keeps the conversion inside the integer's range.
    if (!(depth > 0.0f)) {
        return 0;
    }
    // The product is formed in double because a float has too few significant bits to hold
    // 16777215 plus a half exactly, so the rounding at the top of the range would go wrong.
    double d = depth < 1.0f ? (double)depth : 1.0;
    return (uint32_t)std::trunc(d * 16777215.0 + 0.5) & 0xFFFFFFu;
}

// Fits integer clear values to the view's format. For SVGA3D_R8G8_SINT four values of 0xFFFFFFFF
// become 0xFF, 0xFF, 0xFFFFFFFF, 0xFFFFFFFF, since only two components are masked. A format not in
// the table gets its values unchanged. The two arrays must not overlap.
void vmsvga3d_d3d11_uav_clear_uint_values(uint32_t format, const uint32_t in[4], uint32_t out[4])
{
    memcpy(out, in, 4 * sizeof(uint32_t));
    for (const NarrowSint &n : kNarrowSint) {
        if (n.format == format) {
            for (uint32_t i = 0; i < n.count; i++) {
                // The table's widths are 8 and 16. A width of 32 could not be added as it stands,
                // because shifting a 32-bit one by 32 is undefined.
                out[i] &= (1u << n.bits) - 1;
            }
        }
    }
}

// ---- Host steps ----

bool vmsvga3d_d3d10_clear_rtv_live(vmsvga_state_s *s, uint32_t cid,
                                   const SVGA3dCmdDXClearRenderTargetView *cmd)
{
    if (!cmd || !renderer_ready(s)) {
        return false;
    }
    VMSVGA3DDXContext *context = vmsvga3d_dx_context_get(s, cid);
    VMSVGA3DD3D10ClearRTVPlan plan;
    VMSVGA3DD3D10Level level = vmsvga3d_d3d10_clear_rtv_plan(
        cmd->renderTargetViewId, cmd->rgba, capacity(context, SVGA_COTABLE_RTVIEW), &plan);
    // The order matters: the view has to exist on the host before the clear can name it by context
    // and view id. The first step that fails stops the chain, so nothing is reported as changed.
    if (!vmsvga3d_dx_level_supported(s, level) ||
        !vmsvga3d_d3d10_rtv_realize_live(s, cid, plan.view_id) ||
        !vmsvga3d_dxvk_d3d11_clear_render_target_view(s->dxvk, cid, plan.view_id, plan.color)) {
        return false;
    }
    // Reported only after the host clear has succeeded, so a failed clear leaves the bookkeeping
    // for the target as it was.
    vmsvga3d_d3d10_rtv_changed_live(s, cid, plan.view_id);
    return true;
}

bool vmsvga3d_d3d10_gen_mips_live(vmsvga_state_s *s, uint32_t cid, const SVGA3dCmdDXGenMips *cmd)
{
    if (!cmd || !renderer_ready(s)) {
        return false;
    }
    VMSVGA3DDXContext *context = vmsvga3d_dx_context_get(s, cid);
    VMSVGA3DD3D10GenMipsPlan plan;
    VMSVGA3DD3D10Level level = vmsvga3d_d3d10_gen_mips_plan(
        cmd->shaderResourceViewId, capacity(context, SVGA_COTABLE_SRVIEW), &plan);
    // The chain stops at the first failure, so mips are generated only for a supported level and a
    // view that has been realized.
    return vmsvga3d_dx_level_supported(s, level) &&
           vmsvga3d_d3d10_srv_realize_live(s, cid, plan.view_id) &&
           vmsvga3d_dxvk_d3d11_generate_mips(s->dxvk, cid, plan.view_id);
}

bool vmsvga3d_d3d10_clear_dsv_live(vmsvga_state_s *s, uint32_t cid,
                                   const SVGA3dCmdDXClearDepthStencilView *cmd)
{
    // Context ids above 255 are refused here, before the id is used for any lookup.
    if (!cmd || !renderer_ready(s) || cid > 255) {
        return false;
    }
    VMSVGA3DDXContext *context = vmsvga3d_dx_context_get(s, cid);
    VMSVGA3DD3D10ClearDSVPlan plan;
    // The plan's level is used directly as a truth value, which relies on the invalid level being
    // the zero enumerator.
    if (!context || !vmsvga3d_d3d10_clear_dsv_plan(cmd->flags, cmd->depthStencilViewId, cmd->depth,
                                                   cmd->stencil,
                                                   capacity(context, SVGA_COTABLE_DSVIEW), &plan)) {
        return false;
    }
    // From here on the host surface has been cleared, so later trouble with the CPU copy no longer
    // fails the command. It only costs the shortcut for readbacks.
    if (!vmsvga3d_d3d10_dsv_realize_live(s, cid, plan.view_id) ||
        !vmsvga3d_dxvk_d3d11_clear_depth_stencil_view(
            s->dxvk, cid, plan.view_id, plan.d3d_clear_flags, plan.depth, plan.stencil)) {
        return false;
    }
    // With neither part named the clear changed no texel, so there is nothing to report or to
    // mirror.
    if (!(plan.guest_flags & (SVGA3D_DX_CLEAR_DEPTH | SVGA3D_DX_CLEAR_STENCIL))) {
        return true;
    }
    // The write is reported whatever the surface; the shadow markers are
    // the mirror's business below.
    bool shadowed = vmsvga3d_d3d10_dsv_shadow_surface_live(s, cid, plan.view_id) != nullptr;
    bool reported = vmsvga3d_d3d10_dsv_changed_live(s, cid, plan.view_id, false);
    if (!shadowed) {
        return true;
    }
    const SVGACOTableDXDSViewEntry *entry = nullptr;
    VMSVGA3DD3D10DSVSubresourceRange range;
    bool range_ok = false;
    // The mirror runs first whatever the report returned. If the mirror worked but the report
    // failed, control still falls through and the freshly set valid bits are dropped again.
    if (mirror_clear(s, cid, plan.view_id, plan.guest_flags, plan.depth, plan.stencil, &entry,
                     &range, &range_ok) &&
        reported) {
        return true;
    }
    // The mirror could not be applied: no valid bit may stay behind.
    VMSVGA3DSurface *surface = vmsvga3d_d3d10_dsv_shadow_surface_live(s, cid, plan.view_id);
    // The surface is looked up again, and if it no longer counts as shadowed there are no valid
    // bits to drop.
    if (!surface) {
        return true;
    }
    // The range was filled in only when range_ok is set. Then just the slices of this view lose
    // their valid bits, using the same numbering as mirror_clear, and other subresources keep
    // theirs.
    if (entry && range_ok) {
        uint32_t mips = surface->face[0].numMipLevels;
        for (uint32_t i = 0; i < range.slice_count; i++) {
            uint64_t n = range.mip_slice + ((uint64_t)range.first_array_slice + i) * mips;
            if (n < surface->mip_count) {
                vmsvga3d_d3d10_1d_d24s8_shadow_invalidate(surface, (uint32_t)n,
                                                          "clear-mirror-failed");
            }
        }
        return true;
    }
    // Without a usable range it is unknown which subresources the host clear reached, so every one
    // is invalidated.
    vmsvga3d_d3d10_1d_d24s8_shadow_invalidate_all(surface, "clear-mirror-failed");
    return true;
}

VMSVGA3DD3D11Level vmsvga3d_d3d11_uav_clear_uint_live(VMSVGA3DDxvk *renderer, uint32_t cid,
                                                      uint32_t view_id, VMSVGA3DDxvkSurface *host,
                                                      const SVGACOTableDXUAViewEntry *entry,
                                                      uint32_t array_elements,
                                                      const uint32_t values[4])
{
    if (!entry || !values) {
        return VMSVGA3D_D3D11_LEVEL_INVALID;
    }
    uint32_t clear[4];
    vmsvga3d_d3d11_uav_clear_uint_values(entry->format, values, clear);
    // The view is brought into being before the clear names it, and the clear receives the masked
    // copy, so the caller's values stay untouched.
    if (!vmsvga3d_d3d11_uav_ensure_live(renderer, cid, view_id, host, entry, array_elements) ||
        !vmsvga3d_dxvk_d3d11_clear_unordered_access_view_uint(renderer, cid, view_id, clear)) {
        return VMSVGA3D_D3D11_LEVEL_INVALID;
    }
    return VMSVGA3D_D3D11_LEVEL_11_0;
}

VMSVGA3DD3D11Level vmsvga3d_d3d11_uav_clear_float_live(VMSVGA3DDxvk *renderer, uint32_t cid,
                                                       uint32_t view_id, VMSVGA3DDxvkSurface *host,
                                                       const SVGACOTableDXUAViewEntry *entry,
                                                       uint32_t array_elements,
                                                       const float values[4])
{
    if (!values || !renderer || !host || !entry ||
        !vmsvga3d_d3d11_uav_ensure_live(renderer, cid, view_id, host, entry, array_elements) ||
        !vmsvga3d_dxvk_d3d11_clear_unordered_access_view_float(renderer, cid, view_id, values)) {
        return VMSVGA3D_D3D11_LEVEL_INVALID;
    }
    return VMSVGA3D_D3D11_LEVEL_11_0;
}

namespace
{
// The entry of UAV VIEW_ID of context CID with its host resource.
const SVGACOTableDXUAViewEntry *uav_target(vmsvga_state_s *s, uint32_t cid, uint32_t view_id,
                                           VMSVGA3DDxvkSurface **host, uint32_t *elements)
{
    // Gives both UAV clear commands the same checks: context, renderer, view id below the table's
    // capacity, table entry and host surface. A non-null result means that the host surface lookup
    // succeeded as well.
    VMSVGA3DDXContext *context = vmsvga3d_dx_context_get(s, cid);
    if (!context || !renderer_ready(s) || view_id >= capacity(context, SVGA_COTABLE_UAVIEW)) {
        return nullptr;
    }
    const auto *entry = static_cast<const SVGACOTableDXUAViewEntry *>(
        vmsvga3d_dx_cotable_entry_ptr(s, cid, SVGA_COTABLE_UAVIEW, view_id));
    return entry && vmsvga3d_d3d11_uav_surface_live(s, entry, host, elements) ? entry : nullptr;
}
} // namespace

bool vmsvga3d_d3d11_uav_clear_uint_command_live(vmsvga_state_s *s, uint32_t cid,
                                                const SVGA3dCmdDXClearUAViewUint *cmd)
{
    VMSVGA3DDxvkSurface *host = nullptr;
    uint32_t elements = 0;
    const SVGACOTableDXUAViewEntry *entry =
        cmd ? uav_target(s, cid, cmd->uaViewId, &host, &elements) : nullptr;
    // The returned level becomes a bool through the && operator, so the invalid level has to be
    // zero for a failed clear to read as false.
    return entry && vmsvga3d_d3d11_uav_clear_uint_live(s->dxvk, cid, cmd->uaViewId, host, entry,
                                                       elements, cmd->value);
}

bool vmsvga3d_d3d11_uav_clear_float_command_live(vmsvga_state_s *s, uint32_t cid,
                                                 const SVGA3dCmdDXClearUAViewFloat *cmd)
{
    VMSVGA3DDxvkSurface *host = nullptr;
    uint32_t elements = 0;
    // A null command skips the lookup and leaves the entry null, so the command pointer is not
    // dereferenced in the return below either.
    const SVGACOTableDXUAViewEntry *entry =
        cmd ? uav_target(s, cid, cmd->uaViewId, &host, &elements) : nullptr;
    return entry && vmsvga3d_d3d11_uav_clear_float_live(s->dxvk, cid, cmd->uaViewId, host, entry,
                                                        elements, cmd->value);
}
