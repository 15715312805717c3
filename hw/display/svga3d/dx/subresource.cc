// The DX layer's subresource transfers between a guest-backed surface's MOB,
// the CPU image of each subresource and the host API that holds the surface:
// UPDATE_SUBRESOURCE (a box of the MOB into the image, then into the
// Direct3D 9 or Direct3D 11 copy), READBACK_SUBRESOURCE (the host's content
// into the image, then the whole image into the MOB), BUFFER_UPDATE (a byte
// range of a buffer as an update of its only image), and the whole-image
// readback of a Direct3D 11 subresource into its CPU image.
//
// Every offset is a 64-bit sum checked against 4 GiB before use; a box or
// MOB that does not fit is a refused command with its line, never a read or
// write past the image or the MOB.
#include "util/osdep.h"
#include "util/log.h"
#include "util/perf-stat.h"
#include "hw/display/svga3d/dx/misc.h"
#include "hw/display/svga3d/dx/copy.h"

namespace
{
// The largest surface id used here. It is tested before an id indexes the surfaces array, so new
// entry points must do the same.
constexpr uint32_t kMaxSid = 0x7FFF;
// The last offset a 32-bit value can hold; a start equal to it still passes.
constexpr uint64_t kMaxOffset = 0xFFFFFFFFull;

// Arguments come as surface, then subresource, while the message prints them the other way round.
void guest_error(const char *what, uint32_t sid, uint32_t sub)
{
    zuvo_log_mask(LOG_GUEST_ERROR, "vmvga: DX subresource %u of surface %u: %s\n", sub, sid, what);
}

bool whole_layout(const VMSVGA3DSurfaceImage *image)
{
    // The zero tests come first because the values are divisors. A pitch of 256, a plane of 4096
    // and 8192 bytes of data make 16 rows and 2 planes with nothing left over, which the readback
    // needs to cover the image exactly.
    return image->pitch && image->plane_size && image->data_size &&
           image->plane_size % image->pitch == 0 && image->data_size % image->plane_size == 0;
}

// What a transfer of one subresource works on.
struct Target {
    // A copy of the guest's table entry, taken once so that the whole transfer works from the same
    // values. The three pointers below are borrowed, and image points into the surface's own mips
    // array.
    SVGAOTableSurfaceEntry entry = {};
    VMSVGA3DMob *mob = nullptr;
    VMSVGA3DSurface *surface = nullptr;
    VMSVGA3DSurfaceImage *image = nullptr;
};

// Callers turn Refused into false and Nothing into true, so a command with nothing to move counts
// as done. Only Go means that every field of Target is set.
enum class Open { Refused, Nothing, Go };

// Refused without the 3D state, an entry, the surface or the subresource;
// nothing to move when the entry names no MOB that exists or the surface is
// multisampled.
Open open_target(vmsvga_state_s *s, uint32_t sid, uint32_t sub, Target *t)
{
    // The id is tested before it reaches the table read and, further down, the surfaces array.
    if (!s || !s->svga3d || sid > kMaxSid ||
        !vmsvga3d_otable_read(s, SVGA_OTABLE_SURFACE, sid, sizeof(t->entry), &t->entry,
                              sizeof(t->entry))) {
        return Open::Refused;
    }
    // Comes before the surface checks, so an entry without a MOB gives Nothing even when the
    // surface or the subresource does not exist.
    if (t->entry.mobid == SVGA3D_INVALID_ID || !(t->mob = vmsvga3d_mob_get(s, t->entry.mobid))) {
        return Open::Nothing;
    }
    t->surface = s->svga3d->surfaces[sid];
    // Tested before the subresource index, so a multisampled surface answers Nothing for any
    // index.
    if (t->surface && t->surface->multisample_count > 1) {
        return Open::Nothing;
    }
    if (!t->surface || !t->surface->mips || sub >= t->surface->mip_count) {
        return Open::Refused;
    }
    t->image = &t->surface->mips[sub];
    return Open::Go;
}

bool d3d11_resident(const VMSVGA3DSurface *surface)
{
    // A true answer also proves that dxvk_surface is not null; upload and the readback rely on
    // that before they use the pointer.
    return surface->dxvk_surface && surface->dxvk_surface->d3d11_resident;
}

// The planar video formats move through their own transfer while no
// Direct3D 11 resource holds them.
bool video_transfer(const VMSVGA3DSurface *surface)
{
    return (surface->format == SVGA3D_NV12 || surface->format == SVGA3D_YV12) &&
           !d3d11_resident(surface);
}

bool d3d9_resident(vmsvga_state_s *s, const VMSVGA3DSurface *surface)
{
    VMSVGA3DD3D9RuntimeSurfaceInfo info = {};
    // A failed query counts as not resident, so the transfer then goes on without Direct3D 9.
    return vmsvga3d_d3d9_runtime_surface_info(s, surface, &info) && info.resident;
}

bool full_extent(const SVGA3dBox &b, const VMSVGA3DSurfaceImage *image)
{
    // Compares with the size of this subresource, not of the top level, so a whole smaller mip
    // counts as full.
    return b.x == 0 && b.y == 0 && b.z == 0 && b.w == image->size.width &&
           b.h == image->size.height && b.d == image->size.depth;
}

bool d3d9_type_is(const VMSVGA3DDxvkSurface *host, VMSVGA3DD3D9HostResourceType a,
                  VMSVGA3DD3D9HostResourceType b)
{
    // A null host matches no type.
    return host && (host->d3d9_resource_type == a || host->d3d9_resource_type == b);
}

void trace_update(const char *what, uint32_t sid, uint32_t sub, const SVGA3dBox &b)
{
    vmsvga_trace_line("VMVGA-GB-UPDATE sid=%u sub=%u box=%u,%u,%u/%ux%ux%u %s\n", sid, sub, b.x,
                      b.y, b.z, b.w, b.h, b.d, what);
}

void trace_resource_update(vmsvga_state_s *s, const VMSVGA3DSurface *surface, uint32_t sub,
                           const VMSVGA3DSurfaceImage *image, const VMSVGA3DD3D10UpdateLayout &box,
                           const char *backend)
{
    const SVGA3dBox &b = box.box;
    // The cast widens the first factor, so the whole product is computed in 64 bits.
    uint64_t bytes = (uint64_t)box.row_bytes * box.row_count * box.depth_count;
    vmsvga_trace_line("VMVGA-RESOURCE-UPDATE seq=%llu kind=%s sid=%u subresource=%u format=%u "
                      "box=%u,%u,%u/%ux%ux%u row_bytes=%u rows=%u depth=%u pitch=%u plane=%u "
                      "array_elements=%u subresources=%u bytes=%llu image=%ux%ux%u backend=%s "
                      "result=CPU-SHADOW-UPDATED\n",
                      (unsigned long long)s->trace_activity_seq,
                      surface->format == SVGA3D_BUFFER ? "buffer" : "image", surface->sid, sub,
                      surface->format, b.x, b.y, b.z, b.w, b.h, b.d, box.row_bytes, box.row_count,
                      box.depth_count, image->pitch, image->plane_size, surface->array_elements,
                      surface->mip_count, (unsigned long long)bytes, image->size.width,
                      image->size.height, image->size.depth, backend);
}

// The box (laid out in the image) sent on to the host API that holds the
// surface; true when none does.
bool upload(vmsvga_state_s *s, VMSVGA3DSurface *surface, uint32_t sub,
            const VMSVGA3DSurfaceImage *image, const VMSVGA3DD3D10UpdateLayout &box, bool d3d9)
{
    // May be null: it is used only through d3d9_type_is, which tests it, or after d3d11_resident
    // has answered true.
    VMSVGA3DDxvkSurface *host = surface->dxvk_surface;
    const SVGA3dBox &b = box.box;
    if (d3d9) {
        // The Direct3D 9 upload is given one offset and one row length, not a box. For a vertex or
        // index buffer that describes a single row, so anything taller or deeper is refused.
        if (d3d9_type_is(host, VMSVGA3D_D3D9_HOST_RESOURCE_VERTEX_BUFFER,
                         VMSVGA3D_D3D9_HOST_RESOURCE_INDEX_BUFFER) &&
            (box.row_count != 1 || box.depth_count != 1)) {
            guest_error("a buffer box of more than one row", surface->sid, sub);
            return false;
        }
        if (vmsvga3d_d3d9_runtime_upload_surface_image(s, surface, image, sub, box.box_offset,
                                                       box.row_bytes) !=
            VMSVGA3D_D3D9_ACCEL_COMPLETE) {
            trace_update("backend=d3d9 stage=upload result=FAIL", surface->sid, sub, b);
            return false;
        }
        return true;
    }
    // A surface held by no host API is complete once its CPU image is written, so there is nothing
    // left to fail.
    if (!d3d11_resident(surface)) {
        return true;
    }
    // The guest box is a corner and a size, the device box two corners with the second one
    // exclusive: x 16 with width 64 becomes 16 to 80.
    VMSVGA3DD3D10Box d = {b.x, b.y, b.z, b.x + b.w, b.y + b.h, b.z + b.d};
    // The data pointer is moved to the first byte of the box, but the pitches stay those of the
    // whole image, since rows of the box lie a full image row apart.
    if (!vmsvga3d_dxvk_d3d11_update_subresource(host->renderer, host, sub, &d,
                                                image->data + box.box_offset, image->pitch,
                                                image->plane_size)) {
        trace_update("backend=d3d11 stage=upload result=FAIL", surface->sid, sub, b);
        return false;
    }
    return true;
}
} // namespace

// Finds where a box begins in the MOB. The box offset is split into plane, row and byte within the
// row using the image's pitches, and the parts are put together again with the MOB's. The image's
// pitch and plane size must be nonzero, and the plane a whole number of rows; the update command
// checks this before it calls.
bool vmsvga3d_dx_mob_box_start(const VMSVGA3DSurface *surface, uint32_t sub,
                               const VMSVGA3DSurfaceImage *image,
                               const VMSVGA3DD3D10UpdateLayout &box,
                               const VMSVGA3DD3D10MobLayout &place, const char *stage,
                               uint64_t *start)
{
    uint32_t guest_x = box.box_offset % image->pitch;
    // Written as a subtraction after a comparison so that nothing can wrap. With a MOB row of 256
    // bytes, a box starting at byte 200 has 56 left, so 64 bytes per row are refused; otherwise
    // the copy would run into the next row.
    if (place.row_pitch < guest_x || place.row_pitch - guest_x < box.row_bytes) {
        vmsvga_trace_line("VMVGA-GB-MOB-LAYOUT sid=%u sub=%u stage=%s guest_x=%u row_bytes=%u "
                          "mob_row_pitch=%u host_pitch=%u rows=%u depth=%u result=REJECT\n",
                          surface->sid, sub, stage, guest_x, box.row_bytes, place.row_pitch,
                          image->pitch, box.row_count, box.depth_count);
        return false;
    }
    *start = place.subresource_offset + (uint64_t)guest_x +
             (uint64_t)(box.box_offset / image->plane_size) * place.plane_size +
             (uint64_t)((box.box_offset % image->plane_size) / image->pitch) * place.row_pitch;
    // Example: image pitch 256, plane 4096 and box offset 4624 mean plane 1, row 2, byte 16. With
    // a MOB offset of 1000, row pitch 128 and plane 2048, the start is 1000 + 16 + 2048 + 256 =
    // 3320.
    return *start <= kMaxOffset;
}

// Moves the box from the MOB to the CPU image, from there to the host copy, and then tells
// dependants about it. That order matters because the upload reads from the CPU image. A failure
// in a late step returns false with the image already changed.
bool vmsvga3d_dx_update_subresource_live(vmsvga_state_s *s, const SVGA3dCmdDXUpdateSubResource *cmd)
{
    if (!cmd) {
        return false;
    }
    uint32_t sid = cmd->sid, sub = cmd->subResource;
    Target t;
    Open open;
    {
        // The braces around the timed steps end each scope where its step ends, so that the
        // timings do not overlap.
        ZuvoPerfScope timed(ZUVO_PERF_VMVGA_GB_UPDATE_LOOKUP);
        open = open_target(s, sid, sub, &t);
    }
    if (open != Open::Go) {
        return open == Open::Nothing;
    }
    VMSVGA3DSurface *surface = t.surface;
    VMSVGA3DSurfaceImage *image = t.image;
    // Planar formats leave here, before the layout code below, which works with one pitch and one
    // plane size. The first flag is the direction: false here, true in the readback.
    if (video_transfer(surface)) {
        return vmsvga3d_video_mob_transfer_live(s, &t.entry, t.mob, surface, image, sub, &cmd->box,
                                                false, false);
    }
    VMSVGA3DD3D10UpdateLayout box;
    VMSVGA3DD3D10MobLayout place;
    bool laid_out;
    {
        ZuvoPerfScope timed(ZUVO_PERF_VMVGA_GB_UPDATE_LAYOUT);
        // Left to right, later tests rely on earlier ones. The pitch and plane tests at the end
        // guard the divisions in vmsvga3d_dx_mob_box_start.
        laid_out = image->data && vmsvga3d_d3d10_update_box_live(surface, image, &cmd->box, &box) &&
                   vmsvga3d_d3d10_mob_subresource_layout_live(&t.entry, surface, sub, &place) &&
                   image->pitch && image->plane_size && image->plane_size % image->pitch == 0;
    }
    if (!laid_out) {
        guest_error("update box or MOB layout refused", sid, sub);
        return false;
    }
    const SVGA3dBox &b = box.box;
    bool d3d9;
    {
        ZuvoPerfScope timed(ZUVO_PERF_VMVGA_GB_UPDATE_BACKEND);
        d3d9 = d3d9_resident(s, surface);
    }
    bool d3d11 = d3d11_resident(surface);
    // With two host copies there is no telling which one is current, so the update stops before
    // anything is written.
    if (d3d9 && d3d11) {
        trace_update("backend=conflict result=REJECT", sid, sub, b);
        return false;
    }
    bool full = full_extent(b, image);
    bool buffer0 = surface->format == SVGA3D_BUFFER && sub == 0;
    // Cleared before the first step that can fail and set again only at the end, after a full
    // update of the buffer. A partial or failed update therefore leaves it false.
    if (buffer0) {
        surface->d3d11_indirect_args_shadow_authoritative = false;
    }
    // The upload below sends the whole level to Direct3D 9: the bytes
    // around a partial box have to come from there first.
    if (!full && d3d9 &&
        d3d9_type_is(surface->dxvk_surface, VMSVGA3D_D3D9_HOST_RESOURCE_SURFACE,
                     VMSVGA3D_D3D9_HOST_RESOURCE_TEXTURE)) {
        VMSVGA3DD3D9AccelResult r;
        {
            ZuvoPerfScope timed(ZUVO_PERF_VMVGA_GB_UPDATE_PRESERVE);
            // Writes the host's content into the CPU image, so it has to come before the MOB read;
            // the other way round it would overwrite the bytes the guest has just sent.
            r = vmsvga3d_d3d9_runtime_readback_surface_image(s, surface, sub);
        }
        if (r != VMSVGA3D_D3D9_ACCEL_COMPLETE) {
            trace_update("backend=d3d9 stage=preserve result=FAIL", sid, sub, b);
            return false;
        }
    }
    uint64_t start;
    if (!vmsvga3d_dx_mob_box_start(surface, sub, image, box, place, "update-box-row", &start)) {
        guest_error("update box outside the MOB row", sid, sub);
        return false;
    }
    bool read;
    {
        ZuvoPerfScope timed(ZUVO_PERF_VMVGA_GB_UPDATE_MOB_READ);
        // The last argument gives the direction: false copies from the MOB into the image, true
        // from the image into the MOB. Each side steps by its own pitches, which may differ.
        read = vmsvga2d_mob_copy_rows(s, t.mob, start, place.row_pitch, place.plane_size, image,
                                      box.box_offset, box.row_bytes, box.row_count, box.depth_count,
                                      false);
    }
    if (!read) {
        guest_error("MOB read failed", sid, sub);
        return false;
    }
    // Counted only after a successful read: a box of 256 bytes, 16 rows and 1 plane adds 4096.
    zuvo_perf_stats_add_work(ZUVO_PERF_VMVGA_GB_UPDATE_MOB_READ,
                             (uint64_t)box.row_bytes * box.row_count * box.depth_count);
    if (vmsvga_trace_detail_enabled(s)) {
        trace_resource_update(s, surface, sub, image, box, d3d9 ? "d3d9" : d3d11 ? "d3d11" : "cpu");
    }
    bool uploaded;
    {
        ZuvoPerfScope timed(ZUVO_PERF_VMVGA_GB_UPDATE_NATIVE_UPLOAD);
        uploaded = upload(s, surface, sub, image, box, d3d9);
    }
    if (!uploaded) {
        return false;
    }
    // Constant buffers take their data from a buffer's image, which is subresource 0; other
    // subresources need no refresh.
    if (sub == 0) {
        bool refreshed;
        {
            ZuvoPerfScope timed(ZUVO_PERF_VMVGA_GB_UPDATE_CB_REFRESH);
            refreshed = vmsvga3d_d3d10_constant_buffers_refresh_sid_live(s, sid);
        }
        if (!refreshed) {
            vmsvga_trace_line("VMVGA-GB-UPDATE sid=%u sub=%u stage=constant-buffer-refresh "
                              "result=FAIL\n",
                              sid, sub);
            return false;
        }
        // Only a full update makes the whole CPU copy known to match what the guest sent; after a
        // partial one the other bytes may be older than the host's.
        if (buffer0 && full) {
            surface->d3d11_indirect_args_shadow_authoritative = true;
        }
    }
    ZuvoPerfScope timed(ZUVO_PERF_VMVGA_GB_UPDATE_SURFACE_CHANGED);
    // Comes last, so that a change is announced only when the image and the host copy both hold
    // it. It gets the box as laid out, not the one in the command.
    vmsvga3d_surface_changed_live(s, sid, sub, &b);
    return true;
}

// The reverse path: host copy into the CPU image, then the whole image into the MOB. There is no
// box, so the guest's copy of the subresource is replaced in full.
bool vmsvga3d_dx_readback_subresource_live(vmsvga_state_s *s,
                                           const SVGA3dCmdDXReadbackSubResource *cmd)
{
    if (!cmd) {
        return false;
    }
    uint32_t sid = cmd->sid, sub = cmd->subResource;
    Target t;
    if (Open open = open_target(s, sid, sub, &t); open != Open::Go) {
        return open == Open::Nothing;
    }
    VMSVGA3DSurface *surface = t.surface;
    VMSVGA3DSurfaceImage *image = t.image;
    // The null box stands for the whole image, and the first flag turns the direction round to
    // write the MOB.
    if (video_transfer(surface)) {
        return vmsvga3d_video_mob_transfer_live(s, &t.entry, t.mob, surface, image, sub, nullptr,
                                                true, false);
    }
    VMSVGA3DD3D10MobLayout place;
    // Stricter than the update: the data size must be whole planes too, since the row and plane
    // counts for the copy come from these divisions.
    if (!image->data || !whole_layout(image) ||
        !vmsvga3d_d3d10_mob_subresource_layout_live(&t.entry, surface, sub, &place)) {
        guest_error("readback image or MOB layout refused", sid, sub);
        return false;
    }
    bool d3d11 = d3d11_resident(surface);
    vmsvga_trace_line("VMVGA-GB-READBACK-FORMAT sid=%u sub=%u guest=%u resident=%u native=%u\n",
                      sid, sub, surface->format, d3d11,
                      d3d11 ? surface->dxvk_surface->d3d11_desc.format : 0);
    // A set bit for the subresource means that its CPU image is already valid, so the host
    // readback is skipped and the image goes straight to the MOB. The shift binds tighter than the
    // mask, so this tests bit sub.
    if (vmsvga3d_d3d10_is_1d_d24s8_shadow_surface(surface) &&
        (surface->d3d11_1d_d24s8_shadow_valid_mask >> sub & 1)) {
        vmsvga_trace_line("VMVGA-DX-1D-DS-READBACK path=cpu-shadow sid=%u sub=%u\n", sid, sub);
    } else if (!vmsvga3d_surface_readback_to_shadow(s, surface, image, sub)) {
        // With a shadow yield pending the command buffer runs it again.
        vmsvga_trace_line("VMVGA-GB-READBACK sid=%u sub=%u result=FAIL\n", sid, sub);
        // The MOB has not been written at this point, so running the command again starts from
        // unchanged guest data.
        return false;
    }
    // Copies full rows of image->pitch bytes from image offset 0. With pitch 256, plane 4096 and
    // data 8192 that is 16 rows in each of 2 planes.
    if (!vmsvga2d_mob_copy_rows(s, t.mob, place.subresource_offset, place.row_pitch,
                                place.plane_size, image, 0, image->pitch,
                                image->plane_size / image->pitch,
                                image->data_size / image->plane_size, true)) {
        guest_error("MOB write failed", sid, sub);
        return false;
    }
    vmsvga_trace_line("VMVGA-GB-READBACK sid=%u sub=%u result=OK\n", sid, sub);
    return true;
}

// Checks the byte range against the buffer, then hands it on as a box one row high and one plane
// deep.
bool vmsvga3d_d3d10_buffer_update_live(vmsvga_state_s *s, const SVGA3dCmdDXBufferUpdate *cmd)
{
    if (!s || !s->svga3d || !cmd || cmd->sid > kMaxSid) {
        return false;
    }
    VMSVGA3DSurface *surface = s->svga3d->surfaces[cmd->sid];
    if (!surface || surface->format != SVGA3D_BUFFER || !surface->mips || !surface->mip_count) {
        return false;
    }
    // An empty range succeeds before x is looked at, so x may then lie outside the buffer.
    if (cmd->width == 0) {
        return true;
    }
    uint32_t size = surface->mips[0].size.width;
    // The sum x + width could wrap in 32 bits. For size 256, x 16 and width 0xFFFFFFF8 it would be
    // 8 and look valid; here the width is compared with 240 and refused.
    if (cmd->x >= size || cmd->width > size - cmd->x) {
        guest_error("buffer range outside the buffer", cmd->sid, 0);
        return false;
    }
    SVGAOTableSurfaceEntry entry;
    bool have_entry = vmsvga3d_otable_read(s, SVGA_OTABLE_SURFACE, cmd->sid, sizeof(entry), &entry,
                                           sizeof(entry));
    uint32_t mobid = have_entry ? entry.mobid : SVGA3D_INVALID_ID;
    // The MOB is tested here because the update below answers true when there is none, and this
    // command has to report that as a failure.
    if (mobid == SVGA3D_INVALID_ID || !vmsvga3d_mob_get(s, mobid)) {
        vmsvga_trace_line("VMVGA-DX-BUFFER-UPDATE sid=%u mobid=%u x=%u width=%u result=FAIL "
                          "reason=missing-mob\n",
                          cmd->sid, mobid, cmd->x, cmd->width);
        return false;
    }
    SVGA3dCmdDXUpdateSubResource update = {cmd->sid, 0, {cmd->x, 0, 0, cmd->width, 1, 1}};
    bool ok;
    {
        // Covers the whole update, so the timings of the single steps inside it are part of this
        // one.
        ZuvoPerfScope timed(ZUVO_PERF_VMVGA_GB_UPDATE_TOTAL);
        ok = vmsvga3d_dx_update_subresource_live(s, &update);
    }
    if (!ok) {
        vmsvga_trace_line("VMVGA-DX-BUFFER-UPDATE sid=%u mobid=%u x=%u width=%u result=%s dump=%u "
                          "words=%08x,%08x,%08x,%08x,%08x,%08x,%08x,%08x\n",
                          cmd->sid, mobid, cmd->x, cmd->width, "FAIL", 0u, 0u, 0u, 0u, 0u, 0u, 0u,
                          0u, 0u);
    }
    return ok;
}

// Refreshes only the CPU image; the MOB is neither looked up nor written.
bool vmsvga3d_d3d10_readback_image_live(vmsvga_state_s *s, VMSVGA3DSurface *surface,
                                        uint32_t subresource)
{
    if (!s || !surface || !surface->mips || subresource >= surface->mip_count) {
        return false;
    }
    // Answers true with the image untouched, so success does not mean that fresh content is there.
    if (surface->multisample_count > 1) {
        return true;
    }
    // Goes straight to the Direct3D 11 readback, so the caller has to know that this API holds the
    // surface.
    return vmsvga3d_d3d11_readback_shadow_image(s, surface, &surface->mips[subresource],
                                                subresource);
}

void vmsvga3d_d3d10_copy_diag_trace_staging_readback(vmsvga_state_s *s, uint32_t route,
                                                     uint32_t source_sid, uint32_t destination_sid,
                                                     uint32_t destination_subresource)
{
    // A diagnostic with no result: missing state, ids out of range or missing surfaces just end
    // it, and the copy is not affected.
    if (!s || !s->svga3d || source_sid > kMaxSid || destination_sid > kMaxSid) {
        return;
    }
    const VMSVGA3DSurface *source = s->svga3d->surfaces[source_sid];
    const VMSVGA3DSurface *destination = s->svga3d->surfaces[destination_sid];
    // Limits the trace to pairs that qualify as block-compressed copies. The text passed on says
    // that the destination's image is shown as the readback left it, so the call belongs after
    // that readback.
    if (source && destination && vmsvga3d_d3d10_bc_copy_candidate(source, destination)) {
        vmsvga3d_d3d10_copy_diag_trace_image(route, "destination-post-existing-readback",
                                             destination, destination_subresource);
    }
}
