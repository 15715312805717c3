// Transfers of planar video surfaces (NV12, YV12) between a guest-backed
// surface's MOB and its CPU image, plane by plane: the chroma planes have
// half the rows of the luma plane and YV12's are half as wide, which the
// block model of the other transfers cannot express. The images lie one
// after another in the MOB with the CPU image's own layout.
#include "util/osdep.h"
#include "hw/display/svga3d/dx-seam.h"

#include <algorithm>

namespace
{
// The bytes of a texel box in one plane.
struct PlaneBox {
    // Start, span and row_width are bytes within a row of the plane, while first_row and rows
    // count that plane's own rows. row_width is the whole row without pitch padding, which
    // inverted transfers need.
    uint32_t start = 0, span = 0, first_row = 0, rows = 0, row_width = 0;
};

// Turns a texel box into bytes of one plane, and leaves *OUT alone on failure. The origin must be
// even, because one chroma sample covers a 2 x 2 block of texels; odd sizes are allowed and round
// up.
bool plane_box(uint32_t format, const VMSVGA3DVideoLayout &l, uint32_t width, const SVGA3dBox &box,
               uint32_t plane, PlaneBox *out)
{
    if (!vmsvga3d_video_planar(format) || (box.x & 1) || (box.y & 1) || plane >= l.planes) {
        return false;
    }
    PlaneBox b;
    if (plane == 0) {
        b = {box.x, box.w, box.y, box.h, width};
    } else if (format == SVGA3D_YV12) {
        // Both chroma axes are halved: a box at 4,2 of 5 x 3 texels becomes start 2, span 3, first
        // row 1 and 2 rows.
        b = {box.x / 2, (uint32_t)(((uint64_t)box.w + 1) / 2), box.y / 2,
             (uint32_t)(((uint64_t)box.h + 1) / 2), width / 2};
    } else {
        // Rounding this odd width up to even would wrap to 0.
        if (box.w == UINT32_MAX) {
            return false;
        }
        // The two chroma samples are interleaved, so a row keeps the luma byte offsets but must
        // cover whole pairs: a width of 5 spans 6 bytes.
        b = {box.x, box.w + (box.w & 1), box.y / 2, (uint32_t)(((uint64_t)box.h + 1) / 2), width};
    }
    uint64_t end = (uint64_t)b.start + b.span;
    // Rejecting zero rows first keeps rows - 1 from underflowing in the last test. That test ends
    // at the last byte used, not at a full pitch.
    if (!b.rows || l.pitch[plane] < end || l.rows[plane] < (uint64_t)b.first_row + b.rows ||
        l.offset[plane] + ((uint64_t)b.first_row + b.rows - 1) * l.pitch[plane] + end > l.size) {
        return false;
    }
    *out = b;
    return true;
}

// When this bit is set in surface1Flags, mob_offset rounds each image's start up to a multiple of
// 16.
constexpr uint32_t kMobAlign16 = 0x20000;

// Where image INDEX of SURFACE starts in a MOB of MOB_SIZE bytes.
bool mob_offset(const VMSVGA3DSurface *surface, const SVGAOTableSurfaceEntry *entry,
                uint32_t index, uint32_t mob_size, uint64_t *out)
{
    uint64_t offset = 0;
    // Sums the layouts of the images before INDEX, and includes INDEX itself so that it too is
    // checked to fit in the MOB. The caller must have checked INDEX against the mip count.
    for (uint32_t i = 0; i <= index; i++) {
        if (entry->surface1Flags & kMobAlign16) {
            // An offset of 100 becomes 112, while 112 stays as it is.
            offset = (offset + 15) & ~15ull;
        }
        const VMSVGA3DSurfaceImage &img = surface->mips[i];
        VMSVGA3DVideoLayout l;
        if (img.size.depth != 1 ||
            !vmsvga3d_video_layout(surface->format, img.size.width, img.size.height, img.pitch, &l) ||
            mob_size < offset + l.size) {
            return false;
        }
        if (i == index) {
            break;
        }
        offset += l.size;
    }
    *out = offset;
    return true;
}

// One segment of a plane's row: BEGIN and COUNT bytes.
struct Segment {
    uint32_t begin, count;
};

// Gives the 0, 1 or 2 byte runs to move in this row. Inverted, it yields everything outside the
// box: for a row_width of 16, start 4 and span 6, the runs are 0 to 4 and 10 to 16.
uint32_t row_segments(const PlaneBox &b, uint32_t row, bool invert, Segment seg[2])
{
    // Subtracting after the lower bound test avoids the overflow that first_row + rows could have.
    bool in_box = row >= b.first_row && row - b.first_row < b.rows;
    if (!invert) {
        if (!in_box) {
            return 0;
        }
        seg[0] = {b.start, b.span};
        return 1;
    }
    if (!in_box) {
        seg[0] = {0, b.row_width};
        return 1;
    }
    uint32_t n = 0;
    if (b.start > 0) {
        // A box that starts past the row's visible bytes leaves the whole row outside it, hence
        // the clamp.
        seg[n++] = {0, std::min(b.start, b.row_width)};
    }
    uint64_t end = (uint64_t)b.start + b.span;
    if (end < b.row_width) {
        seg[n++] = {(uint32_t)end, (uint32_t)(b.row_width - end)};
    }
    return n;
}
} // namespace

// Checks the image, the MOB range and every plane's box before the first byte moves. A failure
// inside the copy loop still returns false with the earlier segments already transferred.
bool vmsvga3d_video_mob_transfer_live(vmsvga_state_s *s, const SVGAOTableSurfaceEntry *entry,
                                      VMSVGA3DMob *mob, VMSVGA3DSurface *surface,
                                      VMSVGA3DSurfaceImage *image, uint32_t subresource,
                                      const SVGA3dBox *requested, bool readback, bool invert_box)
{
    // IMAGE must be the very mip entry SUBRESOURCE names, because the MOB offset is derived from
    // that index. Surfaces resident in D3D11 or multisampled are refused.
    if (!s || !entry || !mob || !surface || !image || entry->numMipLevels == 0 ||
        subresource >= surface->mip_count || image != &surface->mips[subresource] ||
        !image->data || image->size.depth != 1 || surface->multisample_count > 1 ||
        (surface->dxvk_surface && surface->dxvk_surface->d3d11_resident)) {
        return false;
    }
    VMSVGA3DVideoLayout l;
    if (!vmsvga3d_video_layout(surface->format, image->size.width, image->size.height, image->pitch, &l) ||
        image->data_size < l.size) {
        return false;
    }
    uint64_t base = 0;
    if (!mob_offset(surface, entry, subresource, mob->gbo.size, &base)) {
        return false;
    }
    SVGA3dBox box = {0, 0, 0, image->size.width, image->size.height, 1};
    if (requested) {
        SVGA3dBox r = *requested;
        // The box is clipped to the image with 64-bit sums: x 60 and w 10 in a width of 64 leave w
        // 4. An empty box, or one wholly outside, fails rather than counting as an empty success.
        bool inside = r.w && r.h && r.d && r.x < image->size.width && r.y < image->size.height &&
                      r.z < image->size.depth;
        box = r;
        box.w = inside ? (uint32_t)(std::min<uint64_t>((uint64_t)r.x + r.w, image->size.width) -
                                    r.x)
                       : 0;
        box.h = inside ? (uint32_t)(std::min<uint64_t>((uint64_t)r.y + r.h, image->size.height) -
                                    r.y)
                       : 0;
        box.d = inside ? 1 : 0;
        if (!box.w || !box.h || box.d != 1 || box.z != 0) {
            return false;
        }
    }
    bool full = !requested || (box.x == 0 && box.y == 0 && box.w == image->size.width &&
                               box.h == image->size.height);
    PlaneBox planes[3];
    for (uint32_t k = 0; k < l.planes; k++) {
        // The guest copy has the image's layout at BASE, which the MOB was
        // checked to hold whole.
        if (!plane_box(surface->format, l, image->size.width, box, k, &planes[k])) {
            return false;
        }
    }
    // A readback needs the current contents in the CPU image before copying them out. A partial
    // write needs them too, since the upload below sends the whole image, including bytes this
    // transfer does not touch.
    if ((readback || !full) && !vmsvga3d_surface_readback_to_shadow(s, surface, image, subresource)) {
        return false;
    }
    for (uint32_t k = 0; k < l.planes; k++) {
        for (uint32_t row = 0; row < l.rows[k]; row++) {
            Segment seg[2];
            uint32_t n = row_segments(planes[k], row, invert_box, seg);
            for (uint32_t i = 0; i < n; i++) {
                // One offset serves both sides, as the layouts match; BASE only shifts it to this
                // image's place in the MOB.
                uint64_t at = (uint64_t)l.offset[k] + (uint64_t)row * l.pitch[k] + seg[i].begin;
                uint64_t guest = base + at;
                // The transfer call takes a 32-bit MOB offset, so a larger one must be stopped
                // before the cast truncates it.
                if (guest > UINT32_MAX || at + seg[i].count > image->data_size) {
                    return false;
                }
                uint8_t *bytes = image->data + at;
                bool ok = readback ? vmsvga3d_gbo_transfer_cursor(s, &mob->gbo, nullptr,
                                                                  (uint32_t)guest, bytes, nullptr,
                                                                  seg[i].count, true)
                                   : vmsvga3d_gbo_transfer_cursor(s, &mob->gbo, nullptr,
                                                                  (uint32_t)guest, nullptr, bytes,
                                                                  seg[i].count, false);
                if (!ok) {
                    return false;
                }
            }
        }
    }
    // A readback does not alter the surface, so it needs neither an upload nor a change notice.
    if (readback) {
        return true;
    }
    // If the upload fails, the legacy copy is evicted so that it does not linger with old
    // contents; the CPU image already holds the new bytes, and the transfer still succeeds.
    if (vmsvga3d_d3d9_runtime_upload_surface_image(s, surface, image, subresource, 0,
                                                   image->data_size) ==
        VMSVGA3D_D3D9_ACCEL_FAILED) {
        vmsvga3d_legacy_surface_evict(s, surface);
    }
    SVGA3dBox changed = {box.x, box.y, 0, box.w, box.h, 1};
    vmsvga3d_surface_changed_live(s, surface->sid, subresource, &changed);
    return true;
}
