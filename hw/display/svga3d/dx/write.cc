// GPU writes of guest surfaces on the DX path, reported to the SVGA3D
// object model per subresource (screen-target damage and hand-off
// coverage), and the CPU-shadow markers such a write makes stale: the
// per-subresource validity mask of a one-dimensional D24S8 surface and the
// authoritative flag of an indirect-arguments buffer's shadow.
#include "util/osdep.h"
#include "hw/display/svga3d/dx/dx.h"

namespace
{
// Turns a view id or surface id into subresource indices and reports each written image as one
// full-size box through vmsvga3d_surface_rendered_live. The render-target and depth-stencil paths
// look up the view's entry in the context's host table copy, take the surface id from it, compute
// mip + mips * slice, and meet in vmsvga3d_d3d10_surface_changed_full_live_internal. That function
// also clears the shadow markers, always for render targets and on the caller's request for
// depth-stencil views. False means that a lookup, a bound or the report failed.
constexpr uint32_t kMaxSid = SVGA3D_MAX_SURFACE_IDS - 1;

VMSVGA3DSurface *surface_with_images(vmsvga_state_s *s, uint32_t sid)
{
    if (!s || !s->svga3d || sid > kMaxSid) {
        return nullptr;
    }
    VMSVGA3DSurface *surface = s->svga3d->surfaces[sid];
    return surface && surface->mips && surface->mip_count ? surface : nullptr;
}

// TYPE indexes the cotables array before anything checks it, so pass a valid table constant; ID is
// bounded later by the entry accessor. The result points into the host copy, so it must not be
// kept across a replacement of that table.
template <typename T>
const T *view_entry(vmsvga_state_s *s, uint32_t cid, uint32_t type, uint32_t id)
{
    static_assert(sizeof(T) == 32);
    VMSVGA3DDXContext *context = vmsvga3d_dx_context_get(s, cid);
    if (!context || context->cotables[type].entry_size < sizeof(T)) {
        return nullptr;
    }
    return static_cast<const T *>(vmsvga3d_dx_cotable_entry_ptr(s, cid, type, id));
}
} // namespace

bool vmsvga3d_d3d10_is_1d_d24s8_shadow_surface(const VMSVGA3DSurface *surface)
{
    // The validity mask is 64 bits wide with one bit per subresource, hence the limit of 64
    // images. The invalidators rely on it: with subresource < mip_count the shift is at most 63.
    return surface && surface->format == SVGA3D_D24_UNORM_S8_UINT &&
           (surface->surface_flags & SVGA3D_SURFACE_1D) && surface->mips &&
           surface->mip_count >= 1 && surface->mip_count <= 64;
}

void vmsvga3d_d3d10_1d_d24s8_shadow_invalidate(VMSVGA3DSurface *surface, uint32_t subresource,
                                               const char *reason)
{
    if (!vmsvga3d_d3d10_is_1d_d24s8_shadow_surface(surface) || subresource >= surface->mip_count) {
        return;
    }
    uint64_t bit = 1ull << subresource;
    // The bit is tested first so that a trace line appears only when a valid shadow turns stale,
    // not on each repeated write.
    if (surface->d3d11_1d_d24s8_shadow_valid_mask & bit) {
        surface->d3d11_1d_d24s8_shadow_valid_mask &= ~bit;
        vmsvga_trace_line("VMVGA-DX-1D-DS-SHADOW action=invalidate sid=%u sub=%u reason=%s\n",
                          surface->sid, subresource, reason);
    }
}

void vmsvga3d_d3d10_1d_d24s8_shadow_invalidate_all(VMSVGA3DSurface *surface, const char *reason)
{
    if (!vmsvga3d_d3d10_is_1d_d24s8_shadow_surface(surface) ||
        !surface->d3d11_1d_d24s8_shadow_valid_mask) {
        return;
    }
    surface->d3d11_1d_d24s8_shadow_valid_mask = 0;
    vmsvga_trace_line("VMVGA-DX-1D-DS-SHADOW action=invalidate-all sid=%u reason=%s\n",
                      surface->sid, reason);
}

bool vmsvga3d_d3d10_surface_changed_full_live_internal(vmsvga_state_s *s, uint32_t sid,
                                                       uint32_t subresource, bool invalidate_shadow)
{
    VMSVGA3DSurface *surface = surface_with_images(s, sid);
    if (!surface || subresource >= surface->mip_count) {
        return false;
    }
    // The markers are cleared before the size test below, so an image with a zero dimension still
    // loses them. The indirect-arguments flag belongs to the buffer as a whole and follows
    // subresource 0, the index the buffer case of the render-target path uses.
    if (invalidate_shadow) {
        vmsvga3d_d3d10_1d_d24s8_shadow_invalidate(surface, subresource, "gpu-write");
        if (subresource == 0) {
            surface->d3d11_indirect_args_shadow_authoritative = false;
        }
    }
    const SVGA3dSize &size = surface->mips[subresource].size;
    // An empty image has no box to report, which counts as success rather than failure.
    if (!size.width || !size.height || !size.depth) {
        return true;
    }
    SVGA3dBox box = {0, 0, 0, size.width, size.height, size.depth};
    return vmsvga3d_surface_rendered_live(s, sid, subresource, &box);
}

bool vmsvga3d_d3d10_rtv_changed_live(vmsvga_state_s *s, uint32_t cid, uint32_t rtv_id)
{
    // No view is false here, while vmsvga3d_d3d10_dsv_changed_live returns true for the same id;
    // callers cannot treat the two results alike.
    if (rtv_id == SVGA3D_INVALID_ID) {
        return false;
    }
    const auto *entry = view_entry<SVGACOTableDXRTViewEntry>(s, cid, SVGA_COTABLE_RTVIEW, rtv_id);
    if (!entry) {
        return false;
    }
    VMSVGA3DSurface *surface = surface_with_images(s, entry->sid);
    if (!surface) {
        return false;
    }
    uint32_t mips = surface->face[0].numMipLevels;
    uint32_t mip = entry->desc.tex.mipSlice;
    uint32_t subresource;
    switch (entry->resourceDimension) {
    case SVGA3D_RESOURCE_BUFFER:
        subresource = 0;
        break;
    case SVGA3D_RESOURCE_TEXTURE3D:
        // A volume has one image per mip, and its depth slices are covered by the box depth, so
        // the slice plays no part in the index.
        subresource = mip;
        break;
    case SVGA3D_RESOURCE_TEXTURE1D:
    case SVGA3D_RESOURCE_TEXTURE2D:
    case SVGA3D_RESOURCE_TEXTURECUBE: {
        if (mips == 0) {
            return false;
        }
        // A cube always goes through the slice formula, even when array_elements is below 2,
        // because its faces are slices.
        if (entry->resourceDimension != SVGA3D_RESOURCE_TEXTURECUBE &&
            surface->array_elements < 2) {
            subresource = mip;
            break;
        }
        uint32_t slice = entry->desc.tex.firstArraySlice;
        // Rearranged so that mip + mips * slice cannot wrap in 32 bits. With 4 mips, mip 1 and
        // slice 2 the index is 1 + 4 * 2 = 9; whether the surface has that image is checked
        // against mip_count in the shared function.
        if (slice > (0xFFFFFFFFu - mip) / mips) {
            return false;
        }
        subresource = mip + mips * slice;
        break;
    }
    default:
        return false;
    }
    return vmsvga3d_d3d10_surface_changed_full_live_internal(s, entry->sid, subresource, true);
}

bool vmsvga3d_d3d10_dsv_subresource_range(const SVGACOTableDXDSViewEntry *entry,
                                          const VMSVGA3DSurface *surface,
                                          VMSVGA3DD3D10DSVSubresourceRange *out)
{
    if (!entry || !surface || !out || !surface->mips || !surface->mip_count ||
        !surface->array_elements || !surface->face[0].numMipLevels) {
        return false;
    }
    *out = {};
    uint32_t mips = surface->face[0].numMipLevels;
    if (entry->resourceDimension != SVGA3D_RESOURCE_TEXTURE1D &&
        entry->resourceDimension != SVGA3D_RESOURCE_TEXTURE2D) {
        return false;
    }
    bool multisampled =
        entry->resourceDimension == SVGA3D_RESOURCE_TEXTURE2D && surface->multisample_count > 1;
    // A multisampled 2D view ignores the entry's mipSlice and keeps the 0 set by the reset above.
    if (!multisampled) {
        if (entry->mipSlice >= mips) {
            return false;
        }
        out->mip_slice = entry->mipSlice;
    }
    if (surface->array_elements < 2) {
        out->slice_count = 1;
        return out->mip_slice < surface->mip_count;
    }
    if (entry->firstArraySlice >= surface->array_elements) {
        return false;
    }
    out->first_array_slice = entry->firstArraySlice;
    // An arraySize of 0 counts as one slice. The sum below is taken in 64 bits, since a first
    // slice of 1 plus a count of 0xFFFFFFFF would wrap to 0 and pass.
    out->slice_count = entry->arraySize ? entry->arraySize : 1;
    if ((uint64_t)entry->firstArraySlice + out->slice_count > surface->array_elements) {
        return false;
    }
    // Checking the last image covers the whole range: 4 mips, first slice 2, 3 slices and mip 1
    // give 4 * 4 + 1 = 17, so mip_count must be at least 18. It also keeps the caller's 32-bit
    // index arithmetic from wrapping.
    uint64_t last =
        (uint64_t)mips * (entry->firstArraySlice + out->slice_count - 1) + out->mip_slice;
    return last < surface->mip_count;
}

bool vmsvga3d_d3d10_dsv_changed_live(vmsvga_state_s *s, uint32_t cid, uint32_t dsv_id,
                                     bool invalidate_shadow)
{
    if (dsv_id == SVGA3D_INVALID_ID) {
        return true;
    }
    if (!s || !s->svga3d) {
        return false;
    }
    const auto *entry = view_entry<SVGACOTableDXDSViewEntry>(s, cid, SVGA_COTABLE_DSVIEW, dsv_id);
    if (!entry) {
        return false;
    }
    VMSVGA3DSurface *surface = surface_with_images(s, entry->sid);
    VMSVGA3DD3D10DSVSubresourceRange range;
    if (!surface || !vmsvga3d_d3d10_dsv_subresource_range(entry, surface, &range)) {
        return false;
    }
    uint32_t mips = surface->face[0].numMipLevels;
    uint32_t sid = entry->sid;
    bool ok = true;
    // The loop stops at the first slice that fails; slices already reported stay reported.
    for (uint32_t i = 0; i < range.slice_count && ok; i++) {
        uint32_t subresource = mips * (range.first_array_slice + i) + range.mip_slice;
        ok = vmsvga3d_d3d10_surface_changed_full_live_internal(s, sid, subresource,
                                                               invalidate_shadow);
    }
    return ok;
}

VMSVGA3DSurface *vmsvga3d_d3d10_dsv_shadow_surface_live(vmsvga_state_s *s, uint32_t cid,
                                                        uint32_t dsv_id)
{
    if (dsv_id == SVGA3D_INVALID_ID || !s || !s->svga3d) {
        return nullptr;
    }
    const auto *entry = view_entry<SVGACOTableDXDSViewEntry>(s, cid, SVGA_COTABLE_DSVIEW, dsv_id);
    if (!entry || entry->sid > kMaxSid || entry->resourceDimension != SVGA3D_RESOURCE_TEXTURE1D ||
        entry->format != SVGA3D_D24_UNORM_S8_UINT) {
        return nullptr;
    }
    VMSVGA3DSurface *surface = s->svga3d->surfaces[entry->sid];
    // View and surface must both be D24S8 and one-dimensional. The images are not checked here, so
    // the result may have none; the invalidators above test that themselves.
    if (!surface || surface->format != SVGA3D_D24_UNORM_S8_UINT ||
        !(surface->surface_flags & SVGA3D_SURFACE_1D)) {
        return nullptr;
    }
    return surface;
}
