// SURFACE_DMA: the legacy move of pixels between a guest image (a GMR or
// the framebuffer) and a surface image. Every box is clipped and checked
// before any byte moves; the whole command is first offered to the
// Direct3D 9 runtime when its plan prefers the device, otherwise the CPU
// image is brought up to date, copied row by row straight between guest
// memory and the image, and the host copies follow (the uploaded boxes go
// into the Direct3D 11 copy, the images into the Direct3D 9 copy).
// Refusals end the command silently; guest memory is reached only through
// the GMR layer's bounds check.
#include "util/osdep.h"
#include "hw/display/svga3d/legacy/legacy.h"
#include "hw/display/svga3d/trace.h"

#include <algorithm>
#include <vector>

namespace
{
// One past the largest 32-bit value. move_row compares its 64-bit guest offset with this before
// narrowing it, so the cast cannot drop high bits.
constexpr uint64_t k4G = 0x100000000ull;

// Rounds up, so a partly covered block counts as a whole one: 10 texels over blocks of 4 give 3.
// The divisor must not be zero; callers pass block dimensions already tested for that.
uint64_t ceil_div(uint64_t a, uint64_t b)
{
    return (a + b - 1) / b;
}

// Checks (and with EXECUTE copies) LEN bytes at guest REL (relative to the
// guest image) and IMAGE byte IMAGE_OFFSET.
bool move_row(vmsvga_state_s *s, VMSVGA3DSurfaceImage *image, const SVGAGuestImage *guest,
              uint32_t transfer, uint64_t rel, uint64_t image_offset, uint64_t len,
              uint32_t maximum_offset, bool execute)
{
    // Each offset is tested before it is subtracted, so the unsigned differences cannot wrap. With
    // a maximum_offset of 100, a row at rel 90 may hold 10 bytes; 20 are refused because 20
    // exceeds 100 - 90.
    if (rel > maximum_offset || len > maximum_offset - rel || image_offset > image->data_size ||
        len > image->data_size - image_offset) {
        return false;
    }
    uint64_t at = rel + guest->offset;
    if (at >= k4G || !vmsvga_gmr_validate_range(s, guest->gmrId, (uint32_t)at, len)) {
        return false;
    }
    // The checking pass stops here, before the data pointer is looked at, so a block-format image
    // can pass the check before it has CPU storage. The handler runs the readback between the
    // check and the copy.
    if (!execute) {
        return true;
    }
    if (!image->data) {
        return false;
    }
    uint8_t *bytes = image->data + image_offset;
    switch (transfer) {
    // The transfer names are from the host's side: a write fills the image from guest memory, a
    // read fills guest memory from the image. The unused one of the two pointers is null, and the
    // last argument is true only when guest memory is written.
    case SVGA3D_WRITE_HOST_VRAM:
        return vmsvga_gmr_transfer(s, guest->gmrId, (uint32_t)at, nullptr, bytes, len, false);
    case SVGA3D_READ_HOST_VRAM:
        return vmsvga_gmr_transfer(s, guest->gmrId, (uint32_t)at, bytes, nullptr, len, true);
    default:
        return false;
    }
}

// One plane's part of a video box: its first byte and span in a row, and
// its row range.
bool video_dma_box(vmsvga_state_s *s, VMSVGA3DSurface *surface, VMSVGA3DSurfaceImage *image,
                   const SVGAGuestImage *guest, uint32_t transfer, const SVGA3dCopyBox &box,
                   uint32_t maximum_offset, bool execute)
{
    uint32_t format = surface->format;
    VMSVGA3DVideoLayout host, gl;
    // Two layouts are built from the same width and height but with separate pitches: host
    // describes the image, gl the guest memory. A guest pitch of zero means the guest rows are
    // spaced like the image's. Only flat, single-slice boxes are taken.
    if (!image->data || image->size.depth != 1 || box.z || box.srcz || box.d != 1 ||
        (transfer != SVGA3D_WRITE_HOST_VRAM && transfer != SVGA3D_READ_HOST_VRAM) ||
        !vmsvga3d_video_layout(format, image->size.width, image->size.height, image->pitch,
                               &host) ||
        !vmsvga3d_video_layout(format, image->size.width, image->size.height,
                               guest->pitch ? guest->pitch : image->pitch, &gl) ||
        image->data_size < host.size) {
        return false;
    }
    // Chroma is halved in both directions, so each corner must be even on both sides, or the
    // chroma start would fall between two samples. Width and height may be odd, since the plane
    // boxes round them up.
    if ((box.x | box.y | box.srcx | box.srcy) & 1 || !box.w || !box.h) {
        return false;
    }
    // When executing, the first pass checks every row of every plane and the second copies. A
    // chroma plane that does not fit is thus found before any luma row has moved.
    for (int pass = 0; pass < (execute ? 2 : 1); pass++) {
        for (uint32_t k = 0; k < host.planes; k++) {
            VMSVGA3DVideoPlaneBox hb =
                vmsvga3d_video_plane_box(format, k, box.x, box.y, box.w, box.h);
            VMSVGA3DVideoPlaneBox gb =
                vmsvga3d_video_plane_box(format, k, box.srcx, box.srcy, box.w, box.h);
            if (!vmsvga3d_video_plane_fits(host, k, hb) || !vmsvga3d_video_plane_fits(gl, k, gb)) {
                return false;
            }
            // Both plane boxes come from the same width and height, so hb.rows and hb.span hold
            // for the guest side too; only start and row differ.
            for (uint32_t r = 0; r < hb.rows; r++) {
                // For NV12 with a guest pitch of 64 and a height of 32, luma takes 2048 bytes. A
                // box with srcx 4 and srcy 8 has its chroma at row 4, byte 4, so its first row
                // lies at 2048 + 4 * 64 + 4 = 2308.
                uint64_t rel = gl.offset[k] + (uint64_t)(gb.row + r) * gl.pitch[k] + gb.start;
                uint64_t img = host.offset[k] + (uint64_t)(hb.row + r) * host.pitch[k] + hb.start;
                if (!move_row(s, image, guest, transfer, rel, img, hb.span, maximum_offset,
                              pass == 1)) {
                    return false;
                }
            }
        }
    }
    return true;
}

void release(vmsvga_state_s *s, void *payload)
{
    vmsvga3d_fifo_release_payload(s, payload);
}
} // namespace

bool vmsvga3d_video_planar(uint32_t format)
{
    return format == SVGA3D_NV12 || format == SVGA3D_YV12;
}

// Places the planes one after another and leaves the output untouched on refusal. At 64x32 with a
// pitch of 64, luma is 2048 bytes and the total 3072. NV12 has one chroma plane at 2048 with the
// full pitch and 16 rows; YV12 has two, at 2048 and 2560, each with a pitch of 32 and 16 rows.
bool vmsvga3d_video_layout(uint32_t format, uint32_t width, uint32_t height, uint32_t pitch,
                           VMSVGA3DVideoLayout *out)
{
    if (!vmsvga3d_video_planar(format) || !width || !height || !pitch || (width | height) & 1 ||
        pitch & 1 || pitch < width) {
        return false;
    }
    // Height and pitch are both even here, so luma is a multiple of 4 and the divisions by 2 and 4
    // are exact. The sums are 64-bit and must fit the 32-bit layout fields.
    uint64_t luma = (uint64_t)height * pitch;
    uint64_t size = luma + luma / 2;
    if (luma > 0xFFFFFFFFu || size > 0xFFFFFFFFu || luma + luma / 4 > 0xFFFFFFFFu) {
        return false;
    }
    *out = {};
    out->pitch[0] = pitch;
    out->rows[0] = height;
    out->offset[1] = (uint32_t)luma;
    out->size = (uint32_t)size;
    if (format == SVGA3D_NV12) {
        out->planes = 2;
        out->pitch[1] = pitch;
        out->rows[1] = height / 2;
    } else {
        out->planes = 3;
        out->pitch[1] = out->pitch[2] = pitch / 2;
        out->rows[1] = out->rows[2] = height / 2;
        out->offset[2] = (uint32_t)(luma + luma / 4);
    }
    return true;
}

// Turns a pixel box into bytes and rows of one plane. For x 4, y 6, w 5, h 3, the YV12 chroma box
// starts at byte 2, spans 3 and covers rows 3 and 4. NV12 keeps x as a byte offset, since a
// two-byte chroma pair serves two pixels, and rounds the span to whole pairs: start 4, span 6, the
// same rows.
VMSVGA3DVideoPlaneBox vmsvga3d_video_plane_box(uint32_t format, uint32_t plane, uint32_t x,
                                               uint32_t y, uint32_t w, uint32_t h)
{
    if (plane == 0) {
        return {x, w, y, h};
    }
    uint32_t rows = (uint32_t)(((uint64_t)h + 1) / 2);
    if (format == SVGA3D_YV12) {
        return {x / 2, (uint32_t)(((uint64_t)w + 1) / 2), y / 2, rows};
    }
    return {x, (uint32_t)(((uint64_t)w + 1) / 2 * 2), y / 2, rows};
}

// Expects at least one row, because the end is taken from the last row; video_dma_box turns empty
// boxes away first. The pitch test keeps a span from running into the next row, and the row test
// keeps it out of the next plane.
bool vmsvga3d_video_plane_fits(const VMSVGA3DVideoLayout &layout, uint32_t plane,
                               const VMSVGA3DVideoPlaneBox &b)
{
    uint64_t last = (uint64_t)layout.offset[plane] +
                    (uint64_t)(b.row + b.rows - 1) * layout.pitch[plane] + b.start + b.span;
    return (uint64_t)b.start + b.span <= layout.pitch[plane] &&
           (uint64_t)b.row + b.rows <= layout.rows[plane] && last <= layout.size;
}

// Clips against the destination image only. Just the far edges are cut, so the source corner still
// matches and is kept as it is. At x 60 with w 10 in an image 64 wide, w becomes 4. The sums are
// 64-bit, so a huge w cannot wrap round and look small. An empty box, or one starting outside the
// image, gives false.
bool vmsvga3d_clip_dma_box(const SVGA3dCopyBox *box, const SVGA3dSize *size, SVGA3dCopyBox *out)
{
    if (!box || !size || !out || !box->w || !box->h || !box->d || box->x >= size->width ||
        box->y >= size->height || box->z >= size->depth) {
        return false;
    }
    *out = *box;
    out->w = (uint32_t)(std::min<uint64_t>(size->width, (uint64_t)box->x + box->w) - box->x);
    out->h = (uint32_t)(std::min<uint64_t>(size->height, (uint64_t)box->y + box->h) - box->y);
    out->d = (uint32_t)(std::min<uint64_t>(size->depth, (uint64_t)box->z + box->d) - box->z);
    return true;
}

bool vmsvga3d_surface_dma_box(vmsvga_state_s *s, VMSVGA3DSurface *surface,
                              VMSVGA3DSurfaceImage *image, const SVGAGuestImage *guest,
                              uint32_t transfer, const SVGA3dCopyBox *box, uint32_t maximum_offset,
                              bool execute)
{
    if (!s || !surface || !image || !guest || !box) {
        return false;
    }
    SVGA3dCopyBox c;
    // A box that is empty or wholly outside the image is a success with nothing to move, so it
    // does not make the handler refuse the other boxes.
    if (!vmsvga3d_clip_dma_box(box, &image->size, &c)) {
        return true;
    }
    if (surface->multisample_count > 1) {
        return false;
    }
    if (vmsvga3d_video_planar(surface->format)) {
        return video_dma_box(s, surface, image, guest, transfer, c, maximum_offset, execute);
    }
    // The format is bounded before the table lookup, and the entry must name the same format. The
    // block sizes tested next are divisors below.
    const svga3d_surface_desc *desc =
        surface->format < 154 ? svga3dsurface_get_desc(surface->format) : nullptr;
    if (!desc || desc->format != surface->format || !desc->bytes_per_block ||
        !desc->block_size.width || !desc->block_size.height || !desc->block_size.depth) {
        return false;
    }
    const uint32_t bw = desc->block_size.width, bh = desc->block_size.height,
                   bd = desc->block_size.depth;
    // Only the corners must sit on block boundaries. The extent may end inside a block, as at the
    // edge of a small mip level, and is rounded up to whole blocks.
    if (c.x % bw || c.y % bh || c.z % bd || c.srcx % bw || c.srcy % bh || c.srcz % bd) {
        return false;
    }
    const uint64_t bpb = desc->bytes_per_block;
    const uint64_t x = c.x / bw, y = c.y / bh, z = c.z / bd;
    const uint64_t sx = c.srcx / bw, sy = c.srcy / bh, sz = c.srcz / bd;
    const uint64_t row_bytes = bpb * ceil_div(c.w, bw);
    const uint64_t rows = ceil_div(c.h, bh), slices = ceil_div(c.d, bd);
    if (!row_bytes || row_bytes > 0xFFFFFFFFu) {
        return false;
    }
    const uint64_t pitch = guest->pitch ? guest->pitch : image->pitch;
    // A guest row must hold the skipped blocks as well as the copied ones. With 4 bytes per block,
    // sx 10 and 16 blocks to copy, the pitch must be at least 40 + 64 = 104.
    if (!pitch || pitch < bpb * sx + row_bytes) {
        return false;
    }
    // Offsets are computed in 128 bits and refused past 64 (the checks in
    // move_row then bound them far lower).
    using wide = unsigned __int128;
    const wide slice_stride = (wide)pitch * image->size.height;
    for (uint64_t i = 0; i < slices; i++) {
        for (uint64_t r = 0; r < rows; r++) {
            wide rel = bpb * sx + (wide)(sy + r) * pitch + (wide)(sz + i) * slice_stride;
            wide img = bpb * x + (wide)(y + r) * image->pitch + (wide)(z + i) * image->plane_size;
            if (rel > UINT64_MAX || img > UINT64_MAX ||
                !move_row(s, image, guest, transfer, (uint64_t)rel, (uint64_t)img, row_bytes,
                          maximum_offset, execute)) {
                return false;
            }
        }
    }
    return true;
}

bool vmsvga3d_surface_dma_d3d11_upload_box(vmsvga_state_s *s, VMSVGA3DSurface *surface,
                                           VMSVGA3DSurfaceImage *image, uint32_t subresource,
                                           const SVGA3dCopyBox *box)
{
    if (!s || !surface || !image || !surface->dxvk_surface || !image->data) {
        return false;
    }
    VMSVGA3DDxvkSurface *host = surface->dxvk_surface;
    // With no resident Direct3D 11 copy there is nothing to refresh, which counts as success.
    if (!host->d3d11_resident) {
        return true;
    }
    SVGA3dCopyBox c;
    const svga3d_surface_desc *desc =
        surface->format < 154 ? svga3dsurface_get_desc(surface->format) : nullptr;
    if (surface->format == SVGA3D_BUFFER || !vmsvga3d_clip_dma_box(box, &image->size, &c) ||
        !desc || desc->format != surface->format || !desc->bytes_per_block ||
        !desc->block_size.width || !desc->block_size.height || !desc->block_size.depth ||
        c.x % desc->block_size.width || c.y % desc->block_size.height ||
        c.z % desc->block_size.depth) {
        return false;
    }
    // The source pointer must address the box's first block, not the start of the image, and the
    // image's own pitch and plane size then step through it.
    uint64_t offset = (uint64_t)desc->bytes_per_block * (c.x / desc->block_size.width) +
                      (uint64_t)image->pitch * (c.y / desc->block_size.height) +
                      (uint64_t)image->plane_size * (c.z / desc->block_size.depth);
    if (offset >= image->data_size) {
        return false;
    }
    // The right, bottom and back edges are exclusive: x 8 with w 4 gives 8 to 12. The clipped box
    // is used, so the edges stay within the image.
    VMSVGA3DD3D10Box b = {c.x, c.y, c.z, c.x + c.w, c.y + c.h, c.z + c.d};
    return vmsvga3d_dxvk_d3d11_update_subresource(host->renderer, host, subresource, &b,
                                                  image->data + offset, image->pitch,
                                                  image->plane_size);
}

// Returns true on every path, refusals included. The payload must be released exactly once, so
// each early exit before the boxes are copied out does it itself.
bool vmsvga3d_handle_surface_dma(vmsvga_state_s *s, uint32_t, int32_t *len, uint32_t fifo_start)
{
    void *payload = nullptr;
    uint32_t size = 0;
    if (!vmsvga3d_fifo_read_payload(s, len, fifo_start, &payload, &size)) {
        return true;
    }
    // Step 1: the shape, the suffix, the image and the plan.
    SVGA3dCmdSurfaceDMA cmd;
    if (!vmsvga3d_payload_as(payload, size, &cmd)) {
        release(s, payload);
        return true;
    }
    const uint8_t *bytes = static_cast<const uint8_t *>(payload);
    uint32_t rest = size - sizeof(cmd), count, maximum_offset = 0xFFFFFFFFu;
    // The remainder tells whether a suffix follows the boxes. A box is 36 bytes and the suffix 12,
    // so 72 bytes are two boxes and 84 are two boxes and a suffix. Without a suffix maximum_offset
    // stays at its all-ones default.
    if (rest % sizeof(SVGA3dCopyBox) == 0) {
        count = rest / sizeof(SVGA3dCopyBox);
    } else if (rest % sizeof(SVGA3dCopyBox) == sizeof(SVGA3dCmdSurfaceDMASuffix)) {
        count = rest / sizeof(SVGA3dCopyBox);
        SVGA3dCmdSurfaceDMASuffix suffix;
        // Copied out rather than cast, since the payload is a plain byte buffer with no promised
        // alignment for the struct.
        memcpy(&suffix, bytes + size - sizeof(suffix), sizeof(suffix));
        if (suffix.suffixSize != sizeof(suffix) || suffix.flags & ~SVGA3D_SURFACE_DMA_FLAGS_KNOWN) {
            release(s, payload);
            return true;
        }
        maximum_offset = suffix.maximumOffset;
    } else {
        release(s, payload);
        return true;
    }
    vmsvga3d_state_s *state = s->svga3d;
    VMSVGA3DSurface *surface =
        state && cmd.host.sid < SVGA3D_MAX_SURFACE_IDS ? state->surfaces[cmd.host.sid] : nullptr;
    VMSVGA3DSurfaceImage *image = nullptr;
    VMSVGA3DD3D9RuntimeSurfaceInfo info;
    bool gpu_preferred = false;
    // The order matters: surface is tested for null before the calls that take it, and image is
    // set by vmsvga3d_surface_image before anything below uses it.
    if ((cmd.transfer != SVGA3D_WRITE_HOST_VRAM && cmd.transfer != SVGA3D_READ_HOST_VRAM) ||
        !surface || !vmsvga3d_surface_image(surface, &cmd.host, &image) ||
        !vmsvga3d_d3d9_runtime_surface_info(s, surface, &info) ||
        !vmsvga3d_dxvk_d3d9_dma_plan(s, surface, cmd.transfer, true, &gpu_preferred)) {
        release(s, payload);
        return true;
    }
    // Subresources run through all mip levels of one face before the next: with 10 levels, face 2
    // and mipmap 3 give 23.
    uint32_t index = cmd.host.face * surface->face[0].numMipLevels + cmd.host.mipmap;
    // The boxes are copied because the payload is released just below, while they are needed until
    // the end of the command.
    std::vector<SVGA3dCopyBox> boxes(count);
    if (count) {
        memcpy(boxes.data(), bytes + sizeof(cmd), (size_t)count * sizeof(SVGA3dCopyBox));
    }
    release(s, payload);
    const bool upload = cmd.transfer == SVGA3D_WRITE_HOST_VRAM;
    // Step 2: nothing moves unless every box passes.
    for (const SVGA3dCopyBox &box : boxes) {
        if (!vmsvga3d_surface_dma_box(s, surface, image, &cmd.guest, cmd.transfer, &box,
                                      maximum_offset, false)) {
            return true;
        }
    }
    // Step 3: the Direct3D 9 runtime first when its plan prefers it.
    bool moved = false;
    if (gpu_preferred) {
        // A failure ends the command without trying the CPU path. Completion skips that path but
        // still reaches the notifications below; any other result falls through to the CPU copy.
        switch (vmsvga3d_d3d9_runtime_surface_dma(s, &cmd, boxes.data(), count, maximum_offset)) {
        case VMSVGA3D_D3D9_ACCEL_FAILED:
            return true;
        case VMSVGA3D_D3D9_ACCEL_COMPLETE:
            if (!count) {
                return true;
            }
            moved = true;
            break;
        default:
            break;
        }
    }
    if (!moved) {
        // Steps 4 to 6: the CPU image, then the host copies.
        if (!count || !vmsvga3d_surface_readback_to_shadow(s, surface, image, index)) {
            return true;
        }
        for (const SVGA3dCopyBox &box : boxes) {
            if (!vmsvga3d_surface_dma_box(s, surface, image, &cmd.guest, cmd.transfer, &box,
                                          maximum_offset, true) ||
                (upload &&
                 !vmsvga3d_surface_dma_d3d11_upload_box(s, surface, image, index, &box))) {
                return true;
            }
        }
        // Runs once after all boxes, as it takes the whole surface, whereas the Direct3D 11 copy
        // was updated box by box in the loop.
        if (upload) {
            vmsvga3d_dxvk_sync_surface_from_cpu(s, surface);
        }
    }
    // Step 7: what the screen side learns of an upload.
    if (upload) {
        // Only the top level of the first face is reported as changed, using the destination side
        // of each box.
        if (cmd.host.face == 0 && cmd.host.mipmap == 0) {
            for (const SVGA3dCopyBox &box : boxes) {
                SVGA3dBox changed = {box.x, box.y, box.z, box.w, box.h, box.d};
                vmsvga3d_surface_changed_live(s, cmd.host.sid, 0, &changed);
            }
        }
        // State cannot be null here, since the surface was found through it.
        if (cmd.host.sid == state->active_screen_target_sid) {
            vmsvga3d_screen_target_write_tracking_reset_live(s, false);
        }
        if (vmvga_trace_debug_capture_devices.load(std::memory_order_relaxed)) {
            vmsvga3d_trace_vgpu9_surface_write(s, cmd.host.sid, VMSVGA3D_TRACE_VGPU9_WRITE_DMA,
                                               SVGA3D_INVALID_ID, false);
        }
    }
    return true;
}
