// BUFFER_COPY and TRANSFER_FROM_BUFFER: bytes moved out of a buffer
// surface through the CPU images. The source is read back from the host
// first, the bytes are copied between the images, and what the
// destination received goes back to its host resource in one update.
#include "util/osdep.h"
#include "hw/display/svga3d/dx/copy.h"

#include <algorithm>
#include <cstring>

namespace
{
constexpr uint32_t kMaxSid = SVGA3D_MAX_SURFACE_IDS - 1;

VMSVGA3DSurface *surface_at(vmsvga_state_s *s, uint32_t sid)
{
    // An id out of range gives the same null as an empty table slot, so callers need one test for
    // both.
    return sid <= kMaxSid ? s->svga3d->surfaces[sid] : nullptr;
}

// Sends box B of one image to the host resource. OFFSET is where the box's first byte lies in the
// image and must agree with B; SUBRESOURCE must already be known to be in range.
bool upload(VMSVGA3DSurface *surface, uint32_t subresource, const SVGA3dBox &b, uint32_t offset)
{
    VMSVGA3DDxvkSurface *host = surface->dxvk_surface;
    const VMSVGA3DSurfaceImage &image = surface->mips[subresource];
    // The last three members are exclusive ends: x 16 with w 64 gives 16 and 80.
    VMSVGA3DD3D10Box box = {b.x, b.y, b.z, b.x + b.w, b.y + b.h, b.z + b.d};
    // The host pointer is tested first because the call reads its renderer; a surface without a
    // host resource gives false.
    return host && vmsvga3d_dxvk_d3d11_update_subresource(host->renderer, host, subresource, &box,
                                                          image.data + offset, image.pitch,
                                                          image.plane_size);
}

bool plain_buffer(const VMSVGA3DSurface *surface)
{
    // Reads mips[0] without a test, so the caller must have checked that the surface has images.
    const VMSVGA3DSurfaceImage &image = surface->mips[0];
    return surface->format == SVGA3D_BUFFER && image.size.height == 1 && image.size.depth == 1;
}

// Whether LENGTH bytes at OFFSET lie inside SIZE.
bool inside(uint64_t offset, uint64_t length, uint64_t size)
{
    // Written as a subtraction after the first test so that neither side can wrap. A length of 0
    // at OFFSET equal to SIZE is inside.
    return offset <= size && length <= size - offset;
}
} // namespace

bool vmsvga3d_d3d10_buffer_copy_live(vmsvga_state_s *s, const SVGA3dCmdDXBufferCopy *cmd)
{
    if (!s || !s->svga3d || !cmd) {
        return false;
    }
    VMSVGA3DSurface *src = surface_at(s, cmd->src), *dst = surface_at(s, cmd->dest);
    if (!src || !dst || !src->mips || !dst->mips || !src->mip_count || !dst->mip_count ||
        !src->dxvk_surface || !dst->dxvk_surface) {
        return false;
    }
    VMSVGA3DSurfaceImage &si = src->mips[0], &di = dst->mips[0];
    // The readback comes last, after the cheap checks, and before any byte is copied, as the host
    // may hold newer contents than the source image.
    if (!si.data || !si.pitch || !di.data || !di.pitch || !di.plane_size ||
        !vmsvga3d_surface_readback_to_shadow(s, src, &si, 0)) {
        return false;
    }
    // A range that does not fit is not an early return: the copy is skipped, the steps below still
    // run, and the function reports false at the end. With a pitch of 256 and srcX 200, a width of
    // 56 fits and 57 does not.
    bool copied = plain_buffer(src) && plain_buffer(dst) && cmd->srcX < si.pitch &&
                  cmd->width <= si.pitch - cmd->srcX && cmd->destX < di.pitch &&
                  cmd->width <= di.pitch - cmd->destX &&
                  inside(cmd->srcX, cmd->width, si.data_size) &&
                  inside(cmd->destX, cmd->width, di.data_size);
    if (copied) {
        // Source and destination may be the same surface with overlapping ranges, which memcpy
        // does not allow.
        memmove(di.data + cmd->destX, si.data + cmd->srcX, cmd->width);
    }
    SVGA3dBox whole = {0, 0, 0, di.size.width, di.size.height, di.size.depth};
    if (!upload(dst, 0, whole, 0)) {
        return false;
    }
    vmsvga3d_d3d10_surface_changed_full_live_internal(s, cmd->dest, 0, true);
    return copied;
}

bool vmsvga3d_d3d10_transfer_from_buffer_live(vmsvga_state_s *s,
                                              const SVGA3dCmdDXTransferFromBuffer *cmd)
{
    if (!s || !s->svga3d || !cmd) {
        return false;
    }
    VMSVGA3DSurface *src = surface_at(s, cmd->srcSid), *dst = surface_at(s, cmd->destSid);
    if (!src || !dst || !src->mips || !dst->mips || !src->mip_count ||
        cmd->destSubResource >= dst->mip_count || src->format != SVGA3D_BUFFER) {
        return false;
    }
    VMSVGA3DSurfaceImage &si = src->mips[0], &di = dst->mips[cmd->destSubResource];
    if (!si.data || si.size.height != 1 || si.size.depth != 1 || !si.data_size || !di.data) {
        return false;
    }
    VMSVGA3DD3D10UpdateLayout layout;
    // The layout is worked out first, so a bad box costs no readback. An srcOffset equal to the
    // data size gets past this line and is caught by the row check.
    if (!vmsvga3d_d3d10_update_box_live(dst, &di, &cmd->destBox, &layout) ||
        !vmsvga3d_surface_readback_to_shadow(s, src, &si, 0) || cmd->srcOffset > si.data_size) {
        return false;
    }
    // A pitch of 0 means tightly packed rows.
    uint32_t stride = cmd->srcPitch ? cmd->srcPitch : layout.row_bytes;
    // A row never takes more than one stride of the source: with row_bytes 256 and srcPitch 128,
    // each row receives 128 bytes.
    uint32_t bytes = std::min(layout.row_bytes, stride);
    if (!bytes) {
        return false;
    }
    bool complete = true;
    // The break below leaves only the row loop, so the plane loop has to test the flag as well.
    for (uint32_t z = 0; z < layout.depth_count && complete; z++) {
        for (uint32_t y = 0; y < layout.row_count; y++) {
            // Guest values: every offset in 64 bits, checked before use.
            uint64_t from =
                (uint64_t)cmd->srcOffset + (uint64_t)z * cmd->srcSlicePitch + (uint64_t)y * stride;
            // With box_offset 16, plane_size 4096 and pitch 256, row 2 of plane 1 starts at 16 +
            // 4096 + 512 = 4624.
            uint64_t to =
                (uint64_t)layout.box_offset + (uint64_t)z * di.plane_size + (uint64_t)y * di.pitch;
            if (!inside(from, bytes, si.data_size) || !inside(to, bytes, di.data_size)) {
                complete = false;
                break;
            }
            memmove(di.data + to, si.data + from, bytes);
        }
    }
    // Runs even when the loop stopped early, since the rows before the bad one have already
    // changed the image and the host must match it.
    if (!upload(dst, cmd->destSubResource, layout.box, layout.box_offset)) {
        return false;
    }
    vmsvga3d_surface_changed_live(s, cmd->destSid, cmd->destSubResource, &layout.box);
    return complete;
}
