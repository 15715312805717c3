// READBACK_GB_IMAGE_PARTIAL on a 3D adapter: one box of a guest-backed
// image (or everything of the image but the box) brought up to date in the
// CPU image from whichever host API holds the surface, then written into
// the surface's MOB with the MOB layout its updates use.
#include "util/osdep.h"
#include "hw/display/svga3d/dx/copy.h"
#include "hw/display/include/svga3d_surfacedefs.h"

namespace
{
// Bounds the format number before it is used to index svga3d_surface_descs.
constexpr uint32_t kDescCount = sizeof(svga3d_surface_descs) / sizeof(svga3d_surface_descs[0]);

// True when the CPU image is whole planes of whole rows. A pitch of 256, a plane of 1024 and 4096
// bytes of data pass as 4 rows by 4 planes. The zero tests come first because both remainders
// divide by those fields.
bool whole_layout(const VMSVGA3DSurfaceImage *image)
{
    return image->data && image->pitch && image->plane_size && image->data_size &&
           image->plane_size % image->pitch == 0 && image->data_size % image->plane_size == 0;
}

// Turns origin and size into two corners with the far one exclusive: x 4 with w 8 gives 4 and 12.
VMSVGA3DD3D10Box d3d_box(const SVGA3dBox &b)
{
    return {b.x, b.y, b.z, b.x + b.w, b.y + b.h, b.z + b.d};
}

// Brings the regions of IMAGE (subresource INDEX) into its CPU image.
bool regions_to_shadow(vmsvga_state_s *s, VMSVGA3DSurface *surface, VMSVGA3DSurfaceImage *image,
                       uint32_t index, const SVGA3dBox *regions, uint32_t count,
                       const svga3d_surface_desc *desc, const char **backend, const char **gpu)
{
    VMSVGA3DD3D9RuntimeSurfaceInfo info = {};
    bool d3d9 = vmsvga3d_d3d9_runtime_surface_info(s, surface, &info) && info.resident;
    VMSVGA3DDxvkSurface *host = surface->dxvk_surface;
    bool d3d11 = host && host->d3d11_resident;
    *backend = "cpu";
    *gpu = "shadow";
    // With the surface resident in both APIs nothing here tells which copy is current, so neither
    // is read.
    if (d3d9 && d3d11) {
        vmsvga_trace_line("VMVGA-COHERENCE op=readback-partial sid=%u sub=%u backend=conflict "
                          "result=REJECT\n",
                          surface->sid, index);
        return false;
    }
    if (d3d11) {
        *backend = "d3d11";
        *gpu = "partial";
        bool ok = true;
        for (uint32_t i = 0; i < count && ok; i++) {
            VMSVGA3DD3D10UpdateLayout l;
            ok = vmsvga3d_d3d10_update_box_live(surface, image, &regions[i], &l);
            VMSVGA3DD3D10Box box = d3d_box(l.box);
            // The destination starts at the region's own offset but steps by the image's full
            // pitch and plane size, so the rows land in place and the bytes around them stay as
            // they were.
            ok =
                ok && vmsvga3d_dxvk_d3d11_readback_subresource_box(
                          host->renderer, host, index, &box, image->data + l.box_offset,
                          l.row_bytes, image->pitch, l.row_count, image->plane_size, l.depth_count);
        }
        // One failed region drops the partial path. The whole subresource is read instead, which
        // also covers regions already copied.
        if (!ok) {
            *gpu = "full-shadow";
            return vmsvga3d_d3d10_readback_image_live(s, surface, index);
        }
        return true;
    }
    // Resident in neither API, the surface has no host copy to fetch and the CPU image is used as
    // it stands.
    if (!d3d9) {
        return true;
    }
    *backend = "d3d9";
    // The rectangle read works on the surface's first image only.
    bool flat = index == 0 && image->size.depth == 1 && desc->block_size.width == 1 &&
                desc->block_size.height == 1 && desc->block_size.depth == 1;
    // Sized like the caller's regions array, so count must not exceed 6.
    VMSVGA3DD3D9Rect rects[6];
    for (uint32_t i = 0; i < count && flat; i++) {
        const SVGA3dBox &r = regions[i];
        // A region outside the first slice clears flat, which ends the loop and leads to the full
        // read below.
        flat = r.z == 0 && r.d == 1;
        rects[i] = {(int32_t)r.x, (int32_t)r.y, (int32_t)(r.x + r.w), (int32_t)(r.y + r.h)};
    }
    // Any result but COMPLETE, like a surface that is not flat, falls through to reading the whole
    // image.
    if (flat && vmsvga3d_d3d9_runtime_readback_surface_rects(s, surface, rects, count, nullptr) ==
                    VMSVGA3D_D3D9_ACCEL_COMPLETE) {
        *gpu = "partial";
        return true;
    }
    *gpu = "full-shadow";
    return vmsvga3d_d3d9_runtime_readback_surface_image(s, surface, index) ==
           VMSVGA3D_D3D9_ACCEL_COMPLETE;
}

// Writes one region of IMAGE into the MOB as an update of it would read it.
bool region_to_mob(vmsvga_state_s *s, VMSVGA3DMob *mob, VMSVGA3DSurface *surface,
                   VMSVGA3DSurfaceImage *image, uint32_t index, const SVGA3dBox &region,
                   const VMSVGA3DD3D10MobLayout &place)
{
    VMSVGA3DD3D10UpdateLayout l;
    if (!vmsvga3d_d3d10_update_box_live(surface, image, &region, &l)) {
        return false;
    }
    uint64_t start;
    if (!vmsvga3d_dx_mob_box_start(surface, index, image, l, place, "readback-box-row", &start)) {
        return false;
    }
    // The two sides step differently: the MOB by the pitches in place, the image by its own. Only
    // the row bytes, row count and depth count are common to both.
    return vmsvga2d_mob_copy_rows(s, mob, start, place.row_pitch, place.plane_size, image,
                                  l.box_offset, l.row_bytes, l.row_count, l.depth_count, true);
}
} // namespace

bool vmsvga3d_dx_gb_readback_image_partial_live(vmsvga_state_s *s, const SVGA3dSurfaceImageId *id,
                                                const SVGA3dBox *box, bool invert)
{
    if (!s || !s->svga3d || !id || !box || id->sid >= 0x8000) {
        return false;
    }
    SVGAOTableSurfaceEntry entry;
    if (!vmsvga3d_otable_read(s, SVGA_OTABLE_SURFACE, id->sid, sizeof(entry), &entry,
                              sizeof(entry))) {
        return false;
    }
    VMSVGA3DMob *mob =
        entry.mobid != SVGA3D_INVALID_ID ? vmsvga3d_mob_get(s, entry.mobid) : nullptr;
    VMSVGA3DSurface *surface = s->svga3d->surfaces[id->sid];
    // Without a MOB there is nowhere to write, and multisampled surfaces are not copied. Both
    // count as success, unlike the malformed requests refused below.
    if (!mob || (surface && surface->multisample_count > 1)) {
        return true;
    }
    VMSVGA3DSurfaceImage *image = nullptr;
    if (!surface || !surface->mips || !surface->mip_count ||
        !vmsvga3d_surface_image(surface, id, &image)) {
        return false;
    }
    // Subresources run through all mips of a face before the next face: face 2, mip 3 with 10 mips
    // per face is 23. The 64-bit product keeps a large face number from wrapping into range.
    uint64_t index = (uint64_t)id->face * surface->face[0].numMipLevels + id->mipmap;
    // The index and the looked-up image must name the same subresource, since later calls take
    // both.
    if (index >= surface->mip_count || image != &surface->mips[index]) {
        return false;
    }
    uint32_t sub = (uint32_t)index;
    VMSVGA3DDxvkSurface *host = surface->dxvk_surface;
    // These two formats take the video path unless D3D11 holds the surface, in which case they
    // continue through the general path.
    if ((surface->format == SVGA3D_NV12 || surface->format == SVGA3D_YV12) &&
        !(host && host->d3d11_resident)) {
        return vmsvga3d_video_mob_transfer_live(s, &entry, mob, surface, image, sub, box, true,
                                                invert);
    }
    VMSVGA3DD3D10UpdateLayout clamped;
    VMSVGA3DD3D10MobLayout place;
    if (!whole_layout(image) || !vmsvga3d_d3d10_update_box_live(surface, image, box, &clamped) ||
        !vmsvga3d_d3d10_mob_subresource_layout_live(&entry, surface, sub, &place) ||
        (uint32_t)surface->format >= kDescCount) {
        return false;
    }
    const svga3d_surface_desc *desc = &svga3d_surface_descs[surface->format];
    if (!desc->pitch_bytes_per_block || !desc->block_size.width || !desc->block_size.height ||
        !desc->block_size.depth) {
        return false;
    }
    // Cutting a box out of a volume leaves at most six boxes, one per side.
    SVGA3dBox regions[6];
    // Works from the clamped box, not the guest's. A count of 0 skips both the read and the write
    // and still succeeds.
    uint32_t count = vmsvga3d_gb_readback_regions(image->size, clamped.box, invert, regions);
    const char *backend = "cpu", *gpu = "shadow";
    if (count) {
        // Every region reaches the CPU image before the first one is written out, so a failed host
        // read leaves the MOB untouched.
        if (!regions_to_shadow(s, surface, image, sub, regions, count, desc, &backend, &gpu)) {
            return false;
        }
        for (uint32_t i = 0; i < count; i++) {
            // A failure here stops the loop, but regions written earlier stay in the MOB.
            if (!region_to_mob(s, mob, surface, image, sub, regions[i], place)) {
                return false;
            }
        }
    }
    // Logs the box as the guest sent it, before clamping.
    vmsvga_trace_line("VMVGA-GB-READBACK-PARTIAL sid=%u face=%u mip=%u box=%u,%u,%u/%ux%ux%u "
                      "invert=%u regions=%u backend=%s gpu=%s result=OK\n",
                      id->sid, id->face, id->mipmap, box->x, box->y, box->z, box->w, box->h, box->d,
                      invert, count, backend, gpu);
    return true;
}
