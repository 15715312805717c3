// What a surface brings to the creation of its Direct3D 11 resource: the
// initial data of each subresource from its shadow images, and the hand-off
// of a Direct3D 9 copy (the legacy path's) back into those images first, so
// that the two devices never both hold the surface.
#include "util/osdep.h"
#include "hw/display/svga3d/dx/objects.h"

bool vmsvga3d_d3d10_initial_subresources_live(const VMSVGA3DSurface *surface,
                                              const VMSVGA3DD3D10CreateDesc *desc,
                                              VMSVGA3DDxvkSubresourceData **out, uint32_t *count)
{
    if (!surface || !desc || !out || !count) {
        return false;
    }
    *out = nullptr;
    *count = 0;
    uint32_t n = desc->initial_subresource_count;
    if (n == 0) {
        return true;
    }
    if (!surface->mips || surface->mip_count < n) {
        return false;
    }
    VMSVGA3DDxvkSubresourceData *data = g_try_new0(VMSVGA3DDxvkSubresourceData, n);
    if (!data) {
        return false;
    }
    for (uint32_t i = 0; i < n; i++) {
        const VMSVGA3DSurfaceImage &image = surface->mips[i];
        if (!image.data) {
            g_free(data);
            return false;
        }
        data[i] = {image.data, image.pitch, image.plane_size};
    }
    *out = data;
    *count = n;
    return true;
}

bool vmsvga3d_d3d10_handoff_d3d9_to_shadow_live(vmsvga_state_s *s, VMSVGA3DSurface *surface)
{
    VMSVGA3DD3D9RuntimeSurfaceInfo info;
    if (!s || !surface || !surface->dxvk_surface ||
        !vmsvga3d_d3d9_runtime_surface_info(s, surface, &info) || !info.resident) {
        return true;
    }
    if (s->svga3d && s->svga3d->active_screen_target_sid == surface->sid &&
        !vmsvga3d_screen_target_quiesce_live(s)) {
        return false;
    }
    if (surface->dxvk_surface->d3d11_resident || !surface->mips || !surface->mip_count) {
        return false;
    }
    for (uint32_t i = 0; i < surface->mip_count; i++) {
        if (vmsvga3d_d3d9_runtime_readback_surface_image(s, surface, i) !=
            VMSVGA3D_D3D9_ACCEL_COMPLETE) {
            vmsvga_trace_line(
                "VMVGA-COHERENCE op=handoff sid=%u from=d3d9 to=d3d11 sub=%u result=FAIL\n",
                surface->sid, i);
            return false;
        }
    }
    vmsvga3d_legacy_surface_evict(s, surface);
    vmsvga_trace_line(
        "VMVGA-COHERENCE op=handoff sid=%u from=d3d9 to=d3d11 subresources=%u result=OK\n",
        surface->sid, surface->mip_count);
    return true;
}
