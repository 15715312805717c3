// The guest-backed commands only an adapter without 3D runs: a MOB's page
// tables re-read in place (UPDATE_GB_MOB_MAPPING), a partial invalidation
// that has nothing to drop on the CPU (INVALIDATE_GB_IMAGE_PARTIAL), and a
// copy within one surface image (INTRA_SURFACE_COPY) in the MOB, the
// direct scan-out or the CPU shadow, whichever holds the current contents.
#include "util/osdep.h"
#include "hw/display/svga3d/svga3d.h"
#include "util/log.h"

#include <vector>

namespace
{
// MOB reads and writes take 32-bit offsets. Row offsets are summed in 64 bits and held against
// this bound before the cast, so a sum past 4 GiB is refused instead of wrapping to a low offset.
constexpr uint64_t k4G = 1ull << 32;

// Reads the payload of the command at FIFO_START; false (with its line)
// when it cannot be read. *OK tells whether it held a whole T for OUT.
template <typename T>
bool read_payload(vmsvga_state_s *s, int32_t *len, uint32_t fifo_start, T *out, const char *head,
                  uint32_t *size, bool *ok)
{
    void *data = nullptr;
    *size = 0;
    if (!vmsvga3d_fifo_read_payload(s, len, fifo_start, &data, size)) {
        vmsvga_trace_line("%s fifo=0x%08x result=REJECT reason=PAYLOAD_READ\n", head, fifo_start);
        return false;
    }
    *ok = vmsvga3d_payload_as(data, *size, out);
    // OUT has been filled by now, so DATA is not touched after the release. A payload of the wrong
    // size is released here too; only *OK tells the caller about it.
    vmsvga3d_fifo_release_payload(s, data);
    return true;
}

// Where row R of a layout lies in the image's CPU layout.
uint64_t image_row(const VMSVGA3DSurfaceImage *image, const VMSVGA3DD3D10UpdateLayout &l,
                   uint32_t r)
{
    // Rows are numbered through the slices of the box. With a row_count of 4, row 6 is row 2 of
    // the second slice: box_offset + 1 * plane_size + 2 * pitch. row_count must not be zero, which
    // the copy ensures by refusing a zero row total.
    return l.box_offset + (uint64_t)(r / l.row_count) * image->plane_size +
           (uint64_t)(r % l.row_count) * image->pitch;
}

// Where row R of a box starting at START lies in the MOB.
uint64_t mob_row(const VMSVGA3DD3D10MobLayout &place, uint64_t start,
                 const VMSVGA3DD3D10UpdateLayout &l, uint32_t r)
{
    // Same numbering as image_row, but with the pitches of the MOB, which may differ from those of
    // the CPU image. START already includes the offset of the box.
    return start + (uint64_t)(r / l.row_count) * place.plane_size +
           (uint64_t)(r % l.row_count) * place.row_pitch;
}

bool inside(uint32_t at, uint32_t n, uint32_t limit)
{
    // The sum is made in 64 bits: 0xFFFFFFFF + 2 would wrap to 1 in 32 bits and pass.
    return (uint64_t)at + n <= limit;
}

// Moves the rows of one copy in a plain buffer of SIZE bytes.
bool move_rows(uint8_t *base, size_t size, const VMSVGA3DSurfaceImage *image,
               const VMSVGA3DD3D10UpdateLayout &src, const VMSVGA3DD3D10UpdateLayout &dst,
               uint32_t rows, bool backwards)
{
    for (uint32_t i = 0; i < rows; i++) {
        // With 4 rows, backwards visits 3, 2, 1, 0, so a source row is read before an overlapping
        // destination row lands on it.
        uint32_t r = backwards ? rows - 1 - i : i;
        uint64_t from = image_row(image, src, r), to = image_row(image, dst, r);
        // Checked per row, just before the move. On failure the rows already moved stay moved.
        if (from + src.row_bytes > size || to + dst.row_bytes > size) {
            return false;
        }
        // Source and destination may overlap within a row, for instance when a box shifts a few
        // texels sideways. The row order cannot help there, so this must be memmove.
        memmove(base + to, base + from, src.row_bytes);
    }
    return true;
}

// The MOB path: each row through a buffer, into the MOB and the shadow.
bool copy_in_mob(vmsvga_state_s *s, VMSVGA3DSurface *surface, uint32_t index,
                 VMSVGA3DSurfaceImage *image, VMSVGA3DMob *mob, const VMSVGA3DD3D10MobLayout &place,
                 const VMSVGA3DD3D10UpdateLayout &src, const VMSVGA3DD3D10UpdateLayout &dst,
                 uint32_t rows, bool backwards)
{
    // The CPU layout must consist of whole rows per plane, with neither pitch zero, before any row
    // offset is worked out from it.
    if (!image->pitch || !image->plane_size || image->plane_size % image->pitch) {
        return false;
    }
    uint64_t src_start, dst_start;
    if (!vmsvga2d_mob_box_start(surface, index, image, src, place, "intra-copy-src", &src_start) ||
        !vmsvga2d_mob_box_start(surface, index, image, dst, place, "intra-copy-dst", &dst_start)) {
        return false;
    }
    // One row is read completely before it is written, which gives the effect of memmove when the
    // two ranges overlap in the MOB. The caller has checked that both boxes have the same
    // row_bytes, so this size serves both.
    std::vector<uint8_t> row(src.row_bytes);
    for (uint32_t i = 0; i < rows; i++) {
        uint32_t r = backwards ? rows - 1 - i : i;
        uint64_t from = mob_row(place, src_start, src, r), to = mob_row(place, dst_start, dst, r);
        uint64_t shadow = image_row(image, dst, r);
        // The order matters: the bounds come first because the casts below them would cut off high
        // bits, and the read fills the buffer that the write sends out.
        if (from + src.row_bytes > k4G || to + dst.row_bytes > k4G ||
            shadow + dst.row_bytes > image->data_size ||
            !vmsvga3d_mob_read(s, mob, (uint32_t)from, row.data(), src.row_bytes) ||
            !vmsvga3d_mob_write(s, mob, (uint32_t)to, row.data(), dst.row_bytes)) {
            return false;
        }
        // The shadow follows only after the MOB has taken the row, so a refused write does not
        // leave the shadow ahead of it.
        memcpy(image->data + shadow, row.data(), dst.row_bytes);
    }
    return true;
}
} // namespace

// Builds the new mapping beside the old one and swaps only once nothing can refuse any more. On
// each failure path the MOB keeps the mapping it had.
bool vmsvga2d_mob_update_mapping_live(vmsvga_state_s *s, uint32_t mobid)
{
    VMSVGA3DMob *mob = vmsvga3d_mob_get(s, mobid);
    if (!mob) {
        vmsvga_trace_line("VMVGA-2D-MOB-MAPPING mobid=%u result=REJECT reason=MISSING-MOB\n",
                          mobid);
        zuvo_log_mask(LOG_GUEST_ERROR, "vmvga: mapping update of MOB %u, not defined\n", mobid);
        return false;
    }
    const VMSVGA3DGBO &old = mob->gbo;
    VMSVGA3DGBO fresh = {};
    // Format, base and size stay as the MOB was defined; only the page tables behind them are
    // walked again.
    if (old.size > SVGA3D_MOB_MAX_SIZE ||
        !vmsvga3d_gbo_create(s, old.format, old.base, old.size, &fresh)) {
        vmsvga_trace_line("VMVGA-2D-MOB-MAPPING mobid=%u format=%u base=0x%016llx size=%u "
                          "result=REJECT reason=gbo-create\n",
                          mobid, old.format, (unsigned long long)old.base, old.size);
        zuvo_log_mask(LOG_GUEST_ERROR, "vmvga: page tables of MOB %u no longer usable\n", mobid);
        return false;
    }
    // Whatever relies on the old runs has to let go of them before the swap. If that is refused,
    // the new mapping is destroyed here because nothing else owns it.
    if (!vmsvga2d_mob_mapping_invalidate_live(s, mobid, mob, "2d-mob-update-mapping")) {
        vmsvga3d_gbo_destroy(&fresh);
        return false;
    }
    uint32_t refreshed, invalidated;
    // The swap hands back the old mapping, and this function must destroy it. That waits until the
    // trace has used its run count.
    VMSVGA3DGBO previous = vmsvga3d_mob_swap_gbo(s, mob, fresh, &refreshed, &invalidated);
    vmsvga_trace_line("VMVGA-2D-MOB-MAPPING mobid=%u format=%u base=0x%016llx size=%u "
                      "old-runs=%u new-runs=%u cached-runs=%u direct-runs=%u gart-refreshed=%u "
                      "gart-invalidated=%u result=OK\n",
                      mobid, fresh.format, (unsigned long long)fresh.base, fresh.size,
                      previous.run_count, fresh.run_count, fresh.cached_run_count,
                      fresh.direct_run_count, refreshed, invalidated);
    vmsvga3d_gbo_destroy(&previous);
    return true;
}

// Returns true even for a rejected command; the outcome shows only in the trace.
bool vmsvga2d_handle_update_gb_mob_mapping(vmsvga_state_s *s, uint32_t, int32_t *len,
                                           uint32_t fifo_start)
{
    SVGA3dCmdUpdateGBMobMapping c;
    uint32_t size = 0;
    bool whole = false;
    if (!read_payload(s, len, fifo_start, &c, "VMVGA-2D-MOB-MAPPING", &size, &whole)) {
        return true;
    }
    // The checks run left to right: the fields of C mean nothing until the payload is known to be
    // whole. An adapter that is 3D capable, or has no 3D state, is turned away before the MOB is
    // looked up.
    if (!whole || s->svga3d_capable || !s->svga3d || c.mobid == SVGA3D_INVALID_ID ||
        !vmsvga2d_mob_update_mapping_live(s, c.mobid)) {
        vmsvga_trace_line("VMVGA-2D-MOB-MAPPING fifo=0x%08x size=%u result=REJECT\n", fifo_start,
                          size);
    }
    return true;
}

// Validates and traces, and changes no contents. A bad image or box is still refused, while
// invertBox has no effect beyond the trace.
bool vmsvga2d_gb_image_invalidate_partial_live(vmsvga_state_s *s,
                                               const SVGA3dCmdInvalidateGBImagePartial *c)
{
    VMSVGA3DSurface *surface;
    VMSVGA3DSurfaceImage *image;
    uint32_t index;
    VMSVGA3DD3D10UpdateLayout layout;
    if (!vmsvga3d_gb_surface_image_live(s, &c->image, &surface, &image, &index) ||
        !vmsvga3d_d3d10_update_box_live(surface, image, &c->box, &layout)) {
        return false;
    }
    // The MOB or the shadow already holds the current contents: nothing
    // to drop.
    const SVGA3dBox &b = layout.box;
    vmsvga_trace_line("VMVGA-2D-GB-INVALIDATE-PARTIAL sid=%u sub=%u box=%u,%u,%u/%ux%ux%u "
                      "invert=%u result=OK\n",
                      c->image.sid, index, b.x, b.y, b.z, b.w, b.h, b.d, c->invertBox);
    return true;
}

bool vmsvga2d_handle_invalidate_gb_image_partial(vmsvga_state_s *s, uint32_t, int32_t *len,
                                                 uint32_t fifo_start)
{
    SVGA3dCmdInvalidateGBImagePartial c;
    uint32_t size = 0;
    bool whole = false;
    if (!read_payload(s, len, fifo_start, &c, "VMVGA-2D-GB-INVALIDATE-PARTIAL", &size, &whole)) {
        return true;
    }
    // C is passed on only when the payload was whole.
    if (!whole || !vmsvga2d_gb_image_invalidate_partial_live(s, &c)) {
        vmsvga_trace_line("VMVGA-2D-GB-INVALIDATE-PARTIAL fifo=0x%08x size=%u result=REJECT\n",
                          fifo_start, size);
    }
    return true;
}

bool vmsvga2d_intra_surface_copy_live(vmsvga_state_s *s, const SVGA3dCmdIntraSurfaceCopy *c,
                                      const char **path, uint32_t *subresource)
{
    uint32_t sid = c->surface.sid;
    // The id comes from the guest, so it is bounded before it indexes the surface table.
    VMSVGA3DSurface *surface =
        s->svga3d && sid < SVGA3D_MAX_SURFACE_IDS ? s->svga3d->surfaces[sid] : nullptr;
    VMSVGA3DSurfaceImage *image = nullptr;
    if (!surface || !vmsvga3d_surface_image(surface, &c->surface, &image) || !image->data) {
        return false;
    }
    const SVGA3dCopyBox &b = c->box;
    const SVGA3dSize &size = image->size;
    // With a width of 64 and a box 16 wide, x may be at most 48.
    auto fits = [&](uint32_t x, uint32_t y, uint32_t z) {
        return inside(x, b.w, size.width) && inside(y, b.h, size.height) &&
               inside(z, b.d, size.depth);
    };
    if (!b.w || !b.h || !b.d || !fits(b.srcx, b.srcy, b.srcz) || !fits(b.x, b.y, b.z)) {
        return false;
    }
    // The subresource number is the position of the image in the mips array of the surface.
    uint32_t index = (uint32_t)(image - surface->mips);
    *subresource = index;
    SVGA3dBox src_box = {b.srcx, b.srcy, b.srcz, b.w, b.h, b.d};
    SVGA3dBox dst_box = {b.x, b.y, b.z, b.w, b.h, b.d};
    VMSVGA3DD3D10UpdateLayout src, dst;
    // Both boxes have the same size, yet their layouts are compared as well: the row loops use one
    // row count and one row length for both sides.
    if (!vmsvga3d_d3d10_update_box_live(surface, image, &src_box, &src) ||
        !vmsvga3d_d3d10_update_box_live(surface, image, &dst_box, &dst) ||
        src.row_bytes != dst.row_bytes || src.row_count != dst.row_count ||
        src.depth_count != dst.depth_count) {
        return false;
    }
    uint64_t rows64 = (uint64_t)src.row_count * src.depth_count;
    // The loops count in 32 bits. Refusing zero also keeps the divisions by row_count defined.
    if (!rows64 || rows64 > UINT32_MAX) {
        return false;
    }
    uint32_t rows = (uint32_t)rows64;
    // Suppose a box at offset 0 moves down one row of 256 bytes. Going forwards, row 0 would
    // overwrite row 1 before it was read, so the last row goes first. Both boxes lie in one image,
    // so the distance is the same for each row and one comparison settles the direction.
    bool backwards = dst.box_offset > src.box_offset;
    bool ok;
    if (surface->vmsvga2d_mob_authoritative) {
        SVGAOTableSurfaceEntry entry;
        // The surface may have been bound to another MOB since the flag was set. The copy goes on
        // only if the guest's table still names the MOB recorded as holding the contents.
        if (!vmsvga3d_otable_read(s, SVGA_OTABLE_SURFACE, sid, sizeof(entry), &entry,
                                  sizeof(entry)) ||
            entry.mobid != surface->vmsvga2d_mobid) {
            return false;
        }
        VMSVGA3DMob *mob = vmsvga3d_mob_get(s, entry.mobid);
        VMSVGA3DD3D10MobLayout place;
        if (!mob || !vmsvga3d_d3d10_mob_subresource_layout_live(&entry, surface, index, &place)) {
            return false;
        }
        // Direct scan-out is considered only for subresource 0; other images go through the MOB.
        if (index == 0 && vmsvga2d_screen_direct_matches_mob_live(s, surface)) {
            *path = "DIRECT-MOB";
            ok = move_rows(s->screen_direct_base, s->screen_direct_size, image, src, dst, rows,
                           backwards);
        } else {
            *path = "MOB";
            ok = copy_in_mob(s, surface, index, image, mob, place, src, dst, rows, backwards);
        }
    } else {
        *path = "CPU-SHADOW";
        // If this surface is being scanned out from memory other than its shadow, the shadow has
        // to be brought up to date first, or the copy would move stale rows.
        if (s->screen_direct_active && s->screen_direct_sid == sid &&
            s->screen_direct_base != image->data &&
            !vmsvga2d_screen_direct_materialize_mob_shadow_live_mode(s, "2d-intra-copy-shadow",
                                                                     true)) {
            return false;
        }
        ok = move_rows(image->data, image->data_size, image, src, dst, rows, backwards);
        // The result is in the shadow, so the MOB must not be taken for the current copy.
        surface->vmsvga2d_mob_authoritative = false;
    }
    // Only the destination box has changed, and it is announced only when the whole copy
    // succeeded.
    if (ok) {
        vmsvga3d_surface_changed_live(s, sid, index, &dst.box);
    }
    return ok;
}

bool vmsvga2d_handle_intra_surface_copy(vmsvga_state_s *s, uint32_t, int32_t *len,
                                        uint32_t fifo_start)
{
    SVGA3dCmdIntraSurfaceCopy c;
    uint32_t size = 0;
    // Stays null until the copy picks a path, and is printed only after success, when it has been
    // set.
    const char *path = nullptr;
    uint32_t sub = 0;
    bool whole = false;
    if (!read_payload(s, len, fifo_start, &c, "VMVGA-2D-INTRA-SURFACE-COPY", &size, &whole)) {
        return true;
    }
    if (!whole || !vmsvga2d_intra_surface_copy_live(s, &c, &path, &sub)) {
        zuvo_log_mask(LOG_GUEST_ERROR, "vmvga: INTRA_SURFACE_COPY refused\n");
        vmsvga_trace_line("VMVGA-2D-INTRA-SURFACE-COPY fifo=0x%08x bytes=%u result=REJECT\n",
                          fifo_start, size);
        return true;
    }
    const SVGA3dCopyBox &b = c.box;
    vmsvga_trace_line("VMVGA-2D-INTRA-SURFACE-COPY sid=%u sub=%u src=%u,%u,%u dst=%u,%u,%u "
                      "size=%ux%ux%u path=%s result=OK\n",
                      c.surface.sid, sub, b.srcx, b.srcy, b.srcz, b.x, b.y, b.z, b.w, b.h, b.d,
                      path);
    return true;
}
