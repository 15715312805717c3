// The legacy runtime operations of the real renderer: the image converters
// between a surface's CPU images and its Direct3D 9 copy, and the
// executors the SVGA3D layer offers its surface DMA, image transfers,
// mipmap generation and multisample resolves. Each executor answers
// UNAVAILABLE when the device path cannot be taken (the caller runs its
// CPU path on the shadows), COMPLETE when the device did the work, FAILED
// when the command is bad or the device path failed. Guest-chosen levels,
// boxes and sample counts are checked before any device call.
#include "util/osdep.h"

#ifdef ZUVO_HAVE_D3D
#include "hw/display/vmware_vga.h"
#include "hw/display/svga3d/svga3d.h"
#include "hw/display/svga3d/legacy/legacy.h"
#include "hw/display/vmware_vga_d3d9_drawplan.h"
#include "hw/display/vmware_vga_dxvk.h"
#include "hw/display/vmware_vga_dxvk_runtime.h"
#include "util/perf-stat.h"

#include <glib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

namespace
{

// Scratch refuses a size of 4 GiB or more, so a byte count that got its buffer from Scratch also
// fits the 32-bit sizes passed to the device calls.
constexpr uint64_t k4G = uint64_t(1) << 32;

// How the device holds a surface of guest FORMAT.
enum class HostForm {
    plain,     // the shadow's bytes are the device's bytes
    native,    // a video format in its own four-character code
    converted, // a video or R8G8B8A8 format held as A8R8G8B8
};

bool video_format(uint32_t format)
{
    return format == SVGA3D_UYVY || format == SVGA3D_YUY2 || format == SVGA3D_NV12 ||
           format == SVGA3D_YV12;
}

HostForm host_form(uint32_t format, const VMSVGA3DDxvkSurface *host)
{
    // The form follows what the host holds now, not the guest format alone: the same YUY2 surface
    // is native while its copy has its own code and converted once it has been remade as A8R8G8B8.
    // Ask again after anything that may evict or rebuild the copy.
    if (video_format(format) && host->d3d9_format != 0 &&
        host->d3d9_format == vmsvga3d_d3d9_surface_format(format)) {
        return HostForm::native;
    }
    // R8G8B8A8 comes here as well as the video formats, because its channel order differs from
    // A8R8G8B8 and its bytes cannot be copied straight across.
    if (vmsvga3d_video_convertible(format) && host->d3d9_format == D3DFMT_A8R8G8B8) {
        return HostForm::converted;
    }
    // Anything left over is taken byte for byte, including a video surface whose host has no
    // device format yet (d3d9_format of 0).
    return HostForm::plain;
}

bool is_buffer(VMSVGA3DD3D9HostResourceType type)
{
    return type == VMSVGA3D_D3D9_HOST_RESOURCE_VERTEX_BUFFER ||
           type == VMSVGA3D_D3D9_HOST_RESOURCE_INDEX_BUFFER;
}

// The transfer description of a surface: its block geometry and flags,
// and what its host surface holds. False for an unknown format or a
// surface without a host surface.
bool describe(const VMSVGA3DSurface *surface, VMSVGA3DD3D9TransferSurface *info)
{
    // The range test comes before the table lookup below, since the format is used as an index
    // there.
    if (!surface || surface->format >= VMSVGA3D_D3D9_FORMAT_MAP_SIZE) {
        return false;
    }
    // The entry must name the very format asked for and have no zero block dimension or size.
    // Later code takes the block geometry from here without testing it for zero again.
    const svga3d_surface_desc *desc = svga3dsurface_get_desc(surface->format);
    if (!desc || desc->format != surface->format || desc->bytes_per_block == 0 ||
        desc->block_size.width == 0 || desc->block_size.height == 0 ||
        desc->block_size.depth == 0) {
        return false;
    }
    *info = {};
    info->block_width = desc->block_size.width;
    info->block_height = desc->block_size.height;
    info->block_depth = desc->block_size.depth;
    info->bytes_per_block = desc->bytes_per_block;
    info->surface_flags =
        vmsvga3d_d3d9_normalize_surface_flags(uint32_t(surface->surface_flags), surface->format);
    // The guest side of INFO is filled in first and the host side (format, usage, residency) is
    // added here. When this fails INFO is already partly written, so callers use it only after a
    // true result.
    return vmsvga3d_dxvk_surface_info(surface->dxvk_surface, info);
}

VMSVGA3DSurface *surface_of(vmsvga_state_s *s, uint32_t sid)
{
    // Null stands both for an id outside the table and for an empty slot. Callers that must tell
    // the two apart test the id themselves first.
    return s && s->svga3d && sid < SVGA3D_MAX_SURFACE_IDS ? s->svga3d->surfaces[sid] : nullptr;
}

bool ready(vmsvga_state_s *s)
{
    return s && vmsvga3d_dxvk_renderer_ready(s->dxvk);
}

// A guest rectangle as the device's: false when a corner is negative as a
// signed value or an edge, summed in 64 bits, passes INT32_MAX.
bool device_rect(uint32_t x, uint32_t y, uint32_t w, uint32_t h, VMSVGA3DD3D9Rect *out)
{
    // The 64-bit sums keep a huge width from wrapping: x = 16 with w = 0xFFFFFFFF would wrap to 15
    // in 32 bits, but here it gives 0x10000000F and is refused. A width or height of 0 passes and
    // gives an empty rectangle.
    uint64_t right = uint64_t(x) + w, bottom = uint64_t(y) + h;
    if (int32_t(x) < 0 || int32_t(y) < 0 || right > INT32_MAX || bottom > INT32_MAX) {
        return false;
    }
    *out = {int32_t(x), int32_t(y), int32_t(right), int32_t(bottom)};
    return true;
}

// Temporary pixel memory that may fail (a refusal, never an abort).
struct Scratch {
    // A size of zero, one of 4 GiB or more and a failed allocation all leave a null pointer, so
    // one test of data() covers the three. The destructor may free that null, as g_free accepts
    // it.
    explicit Scratch(uint64_t size) : bytes(size && size < k4G ? g_try_malloc(size) : nullptr) {}
    ~Scratch() { g_free(bytes); }
    // The object owns its block; a copy would free the same memory twice.
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;
    uint8_t *data() const { return static_cast<uint8_t *>(bytes); }
    void *bytes;
};

} // namespace

// ---- Image converters ----

bool vmsvga3d_dxvk_upload_image(VMSVGA3DDxvk *dxvk, VMSVGA3DDxvkSurface *host, uint32_t format,
                                uint32_t level, const VMSVGA3DSurfaceImage *image)
{
    // Sends one CPU image to LEVEL of the device copy, by the road host_form picks: the video call
    // for native, the bytes as they lie for plain, and a temporary BGRA image for converted. A
    // false result tells the caller that the device copy may not match the shadow.
    if (!image || !host) {
        return false;
    }
    switch (host_form(format, host)) {
    case HostForm::native:
        // A native copy has one flat image, so another level or a deeper image is refused before
        // the layout is checked and the planes are handed over.
        return level == 0 && image->size.depth == 1 && vmsvga3d_video_layout_valid(format, image) &&
               vmsvga3d_dxvk_surface_upload_video(dxvk, host, format, image->size.width,
                                                  image->size.height, image->data, image->pitch,
                                                  image->data_size);
    case HostForm::plain:
        // The remainder tests make the two divisions below exact. With a pitch of 256, a plane of
        // 16384 and 65536 bytes of data, the call gets 64 rows and 4 slices. For block-compressed
        // formats the rows counted this way are rows of blocks, not of pixels.
        if (!image->data || image->pitch == 0 || image->plane_size == 0 || image->data_size == 0 ||
            image->plane_size % image->pitch != 0 || image->data_size % image->plane_size != 0) {
            return false;
        }
        return vmsvga3d_dxvk_surface_upload_level(
            dxvk, host, level, image->data, image->pitch, image->plane_size / image->pitch,
            image->data_size / image->plane_size, image->plane_size);
    case HostForm::converted:
        break;
    }
    // Zero is the answer for an image that has no usable BGRA size, so it is refused here and not
    // passed on to the allocation.
    uint64_t bytes = vmsvga3d_video_bgra_bytes(image);
    if (!image->data || bytes == 0) {
        return false;
    }
    Scratch buffer(bytes);
    if (!buffer.data() || !vmsvga3d_video_to_bgra(format, image, buffer.data(), bytes)) {
        return false;
    }
    uint32_t width = image->size.width, height = image->size.height;
    // The converted image is tightly packed at four bytes a pixel: a width of 640 gives a pitch of
    // 2560. Narrowing the byte count loses nothing, as Scratch gave no buffer for 4 GiB or more.
    return vmsvga3d_dxvk_surface_upload_level(dxvk, host, level, buffer.data(), width * 4, height,
                                              1, uint32_t(bytes));
}

bool vmsvga3d_dxvk_renderer_readback_image(VMSVGA3DDxvk *dxvk, VMSVGA3DDxvkSurface *host,
                                           uint32_t format, uint32_t level,
                                           VMSVGA3DSurfaceImage *image)
{
    // The reverse of the upload, from one device level into IMAGE. It is stricter than the upload
    // for plain images, as it reads a single slice only.
    if (!image || !host) {
        return false;
    }
    switch (host_form(format, host)) {
    // No bytes move in this case; a true result only confirms that the shadow can be used as it
    // is. That holds for a resident copy with a usage of 0, so a copy made with any usage flag is
    // refused.
    case HostForm::native:
        // The device never writes a native video copy: the shadow is current.
        return host->d3d9_resident && level == 0 && image->data && image->size.depth == 1 &&
               host->d3d9_usage == 0 && vmsvga3d_video_layout_valid(format, image);
    case HostForm::plain:
        // The whole plane is written into the shadow, so it must fit in data_size as well as being
        // a whole number of rows. Volume images, with a depth above 1, are refused.
        if (!image->data || image->pitch == 0 || image->plane_size == 0 || image->size.depth != 1 ||
            image->plane_size % image->pitch != 0 || image->plane_size > image->data_size) {
            return false;
        }
        return vmsvga3d_dxvk_surface_readback_level(dxvk, host, level, image->data, image->pitch,
                                                    image->plane_size / image->pitch);
    case HostForm::converted:
        break;
    }
    uint64_t bytes = vmsvga3d_video_bgra_bytes(image);
    if (!image->data || bytes == 0) {
        return false;
    }
    Scratch buffer(bytes);
    uint32_t width = image->size.width, height = image->size.height;
    // The order of the chain matters: the device fills the temporary buffer first, and only a
    // complete read is converted into IMAGE. If the allocation or the device read fails, the
    // shadow keeps its old bytes.
    return buffer.data() &&
           vmsvga3d_dxvk_surface_readback_level(dxvk, host, level, buffer.data(), width * 4,
                                                height) &&
           vmsvga3d_video_from_bgra(format, buffer.data(), bytes, image);
}

// ---- Materialisation ----

namespace
{

// Writes every CPU image of SURFACE into its resident Direct3D 9 copy;
// the copy is evicted when that is not possible, but for a depth copy,
// which keeps the device's contents then.
bool upload_shadow(VMSVGA3DDxvk *dxvk, VMSVGA3DSurface *surface)
{
    VMSVGA3DDxvkSurface *host = surface->dxvk_surface;
    const VMSVGA3DSurfaceImage &first = surface->mips[0];
    // This stays true on the depth and multisample branches, so neither leads to the eviction at
    // the end.
    bool ok = true;
    if (is_buffer(host->d3d9_resource_type)) {
        ok = first.data && vmsvga3d_dxvk_surface_upload_buffer_impl(dxvk, host, first.data,
                                                                    first.data_size, true);
    } else if (host->d3d9_usage & D3DUSAGE_DEPTHSTENCIL) {
        vmsvga3d_dxvk_upload_depth_shadow(dxvk, surface, "depth-upload", VMSVGA3D_DXVK_ALL_LEVELS);
    } else if (surface->multisample_count < 2) {
        // Multisampled targets are never locked; their device copies start
        // from the device's own contents.
        for (uint32_t i = 0; ok && i < surface->mip_count; i++) {
            // The first level that fails ends the loop, and the whole copy is then evicted.
            // Otherwise the device would hold new bytes in some levels and old ones in the rest.
            ok = vmsvga3d_dxvk_upload_image(dxvk, host, surface->format, i, &surface->mips[i]);
        }
    }
    if (!ok) {
        vmsvga3d_dxvk_surface_evict_d3d9(host);
    }
    return ok;
}

} // namespace

bool vmsvga3d_dxvk_runtime_describe_surface(const VMSVGA3DSurface *surface,
                                            VMSVGA3DD3D9TransferSurface *info)
{
    return describe(surface, info);
}

void vmsvga3d_dxvk_runtime_sync_surface_from_cpu(vmsvga_state_s *s, VMSVGA3DSurface *surface)
{
    // Without a resident copy there is nothing to bring up to date; the shadow already holds the
    // bytes that a later materialisation can upload.
    if (!surface || !surface->dxvk_surface || !surface->dxvk_surface->d3d9_resident) {
        return;
    }
    VMSVGA3DDxvkSurface *host = surface->dxvk_surface;
    // A buffer is read only by draws, which flush it through the
    // vertex-buffer ring first (and never read back: the shadow stays
    // current), so its new bytes wait for the next draw.
    if (ready(s) && is_buffer(host->d3d9_resource_type) && surface->mip_count == 1 &&
        surface->mips && surface->mips[0].data && surface->mips[0].data_size >= host->d3d9_length &&
        vmsvga3d_dxvk_surface_defer_buffer_range(host, 0, host->d3d9_length)) {
        // Deferring needs the shadow to cover the full device length, since the whole buffer, from
        // 0 to d3d9_length, is marked. A shorter shadow takes the immediate road below.
        return;
    }
    // When the renderer is not ready upload_shadow is not reached, so the eviction here is what
    // keeps a stale copy from being used later.
    if (!ready(s) || !upload_shadow(s->dxvk, surface)) {
        vmsvga3d_dxvk_surface_evict_d3d9(host);
    }
}

// ---- Executors ----

bool vmsvga3d_dxvk_runtime_surface_info(vmsvga_state_s *, const VMSVGA3DSurface *surface,
                                        VMSVGA3DD3D9RuntimeSurfaceInfo *info)
{
    VMSVGA3DD3D9TransferSurface described;
    // INFO is written only after the description succeeds, so a caller that gets false finds its
    // structure unchanged.
    if (!info || !describe(surface, &described)) {
        return false;
    }
    info->d3d9_format = described.format;
    info->resident = described.resident;
    info->bounce = described.has_bounce;
    return true;
}

bool vmsvga3d_dxvk_runtime_dma_plan(vmsvga_state_s *, const VMSVGA3DSurface *surface,
                                    uint32_t transfer, bool first_box, bool *gpu_preferred)
{
    // The result and the flag say different things: false means that no plan could be made, while
    // true with the flag clear means a valid plan that prefers another path. The flag is cleared
    // first, so it has a value on either return.
    VMSVGA3DD3D9TransferSurface described;
    VMSVGA3DD3D9DmaPlan plan;
    *gpu_preferred = false;
    // This is the same planner, with the same two conditions on its plan, that the surface DMA
    // executor consults before it touches the device, so a change to one must be made in the
    // other.
    if (!describe(surface, &described) ||
        !vmsvga3d_d3d9_dma_plan(&described, transfer, first_box, &plan)) {
        return false;
    }
    *gpu_preferred = plan.execution == VMSVGA3D_D3D9_EXECUTION_PREFER_HOST &&
                     plan.path == VMSVGA3D_D3D9_DMA_PATH_GPU_SURFACE;
    return true;
}

VMSVGA3DD3D9AccelResult vmsvga3d_dxvk_runtime_readback_surface_image(vmsvga_state_s *s,
                                                                     VMSVGA3DSurface *surface,
                                                                     uint32_t index)
{
    VMSVGA3DD3D9TransferSurface info;
    // These tests come before the index test, so a bad index on a surface that is not resident
    // answers UNAVAILABLE, and FAILED is kept for surfaces the device really holds.
    if (!surface || !ready(s) || !describe(surface, &info) || !info.resident) {
        return VMSVGA3D_D3D9_ACCEL_UNAVAILABLE;
    }
    if (!surface->mips || index >= surface->mip_count || !surface->mips[index].data) {
        return VMSVGA3D_D3D9_ACCEL_FAILED;
    }
    if (is_buffer(info.resource_type)) {
        // The device buffer is never read back: the shadow is current.
        return index == 0 ? VMSVGA3D_D3D9_ACCEL_COMPLETE : VMSVGA3D_D3D9_ACCEL_FAILED;
    }
    // The index picks both the device level and the shadow image that receives it, and the two
    // must stay in step.
    return vmsvga3d_dxvk_renderer_readback_image(s->dxvk, surface->dxvk_surface, surface->format,
                                                 index, &surface->mips[index])
               ? VMSVGA3D_D3D9_ACCEL_COMPLETE
               : VMSVGA3D_D3D9_ACCEL_FAILED;
}

VMSVGA3DD3D9AccelResult
vmsvga3d_dxvk_runtime_readback_surface_rects(vmsvga_state_s *s, VMSVGA3DSurface *surface,
                                             const VMSVGA3DD3D9Rect *rects, uint32_t rect_count,
                                             const VMSVGA3DScreenReadbackTarget *target)
{
    VMSVGA3DD3D9TransferSurface info;
    // Copies only RECTS of the top level from the device. A null TARGET is allowed: the pixel size
    // then comes from the surface's own format and no second destination is passed on.
    if (!surface || !surface->mips || surface->mip_count == 0 || !rects || rect_count == 0 ||
        !ready(s) || !describe(surface, &info) || !info.resident) {
        return VMSVGA3D_D3D9_ACCEL_UNAVAILABLE;
    }
    VMSVGA3DSurfaceImage &image = surface->mips[0];
    uint32_t bpp = target ? target->bytes_per_pixel : info.bytes_per_block;
    // Blocks must be one by one by one, so that bytes per block are also bytes per pixel and a
    // rectangle in pixels can be turned into byte offsets. A target must use that same pixel size,
    // and its length must fit 32 bits because it is narrowed in the call below.
    if (surface->multisample_count >= 2 || !image.data || image.pitch == 0 ||
        image.data_size == 0 || image.size.depth != 1 || info.block_width != 1 ||
        info.block_height != 1 || info.block_depth != 1 || bpp != info.bytes_per_block ||
        (target && (!target->data || target->data_size > 0xFFFFFFFFu))) {
        return VMSVGA3D_D3D9_ACCEL_FAILED;
    }
    VMSVGA3DDxvkSurface *host = surface->dxvk_surface;
    // The rectangle path copies device bytes as they are.
    if (surface->format == SVGA3D_R8G8B8A8_UNORM &&
        host_form(surface->format, host) == HostForm::converted) {
        // The red and blue channels would arrive exchanged in this case. UNAVAILABLE rather than
        // FAILED leaves the caller free to read the whole level, which goes through the converter.
        return VMSVGA3D_D3D9_ACCEL_UNAVAILABLE;
    }
    // All the rectangles are checked before the first pixel is copied, so a bad one at the end of
    // the list changes nothing. Right and bottom are exclusive: on an image 64 wide a right edge
    // of 64 passes and 65 fails. Empty rectangles are refused.
    for (uint32_t i = 0; i < rect_count; i++) {
        const VMSVGA3DD3D9Rect &r = rects[i];
        // The sign tests come first, so the casts to unsigned that follow see only positive edges.
        if (r.left < 0 || r.top < 0 || r.right <= r.left || r.bottom <= r.top ||
            uint32_t(r.right) > image.size.width || uint32_t(r.bottom) > image.size.height) {
            return VMSVGA3D_D3D9_ACCEL_FAILED;
        }
    }
    return vmsvga3d_dxvk_surface_readback_rects(
               s->dxvk, host, 0, rects, rect_count, image.size.width, image.size.height, image.data,
               bpp, image.pitch, image.data_size, target ? target->data : nullptr,
               target ? target->row_pitch : 0, target ? uint32_t(target->data_size) : 0)
               ? VMSVGA3D_D3D9_ACCEL_COMPLETE
               : VMSVGA3D_D3D9_ACCEL_FAILED;
}

VMSVGA3DD3D9AccelResult
vmsvga3d_dxvk_runtime_upload_surface_image(vmsvga_state_s *s, VMSVGA3DSurface *surface,
                                           const VMSVGA3DSurfaceImage *image, uint32_t index,
                                           uint32_t offset, uint32_t size)
{
    VMSVGA3DD3D9TransferSurface info;
    if (!surface || !image || !ready(s) || !describe(surface, &info) || !info.resident) {
        return VMSVGA3D_D3D9_ACCEL_UNAVAILABLE;
    }
    // Testing the offset first keeps the subtraction from wrapping. With 100 bytes of data, an
    // offset of 90 and a size of 20, the size is compared with the 10 bytes left and refused.
    if (index >= surface->mip_count || !image->data || offset > image->data_size ||
        size > image->data_size - offset) {
        return VMSVGA3D_D3D9_ACCEL_FAILED;
    }
    VMSVGA3DDxvkSurface *host = surface->dxvk_surface;
    if (is_buffer(info.resource_type)) {
        // A buffer has a single image, so another index is an error, and so is an empty range.
        if (index != 0 || size == 0) {
            return VMSVGA3D_D3D9_ACCEL_FAILED;
        }
        // The written range and everything before it, from the image.
        uint32_t end = offset + size;
        // An offset of 64 with a size of 32 sends bytes 0 to 95. An end past the device buffer's
        // length is refused and not cut short.
        return end <= host->d3d9_length && vmsvga3d_dxvk_surface_upload_buffer_impl(
                                               s->dxvk, host, image->data, end, false)
                   ? VMSVGA3D_D3D9_ACCEL_COMPLETE
                   : VMSVGA3D_D3D9_ACCEL_FAILED;
    }
    // For anything but a buffer the offset and size have only been checked; the whole image goes
    // to the device, even when a small part of it changed.
    return vmsvga3d_dxvk_upload_image(s->dxvk, host, surface->format, index, image)
               ? VMSVGA3D_D3D9_ACCEL_COMPLETE
               : VMSVGA3D_D3D9_ACCEL_FAILED;
}

namespace
{

// A read of a few pixels of a render target's top level: only the pixels
// of BOXES (clipped as the copy clips them) come from the device into the
// shadow, when they are at most half the level. False when the whole
// level is to be read instead.
bool read_boxes_only(vmsvga_state_s *s, VMSVGA3DSurface *surface, uint32_t level,
                     const SVGA3dCopyBox *boxes, uint32_t box_count)
{
    // The limit is the size of the array of rectangles on the stack. A longer list is turned away
    // below before anything is stored in it.
    constexpr uint32_t kMaxRects = 16;
    VMSVGA3DDxvkSurface *host = surface->dxvk_surface;
    // The caller must have made sure that the surface has images, as the first one is read without
    // a test. The DMA executor does so when it finds the image that the command names.
    const VMSVGA3DSurfaceImage &image = surface->mips[0];
    if (level != 0 || box_count == 0 || box_count > kMaxRects || !host ||
        !(host->d3d9_usage & D3DUSAGE_RENDERTARGET) || image.size.depth != 1) {
        return false;
    }
    VMSVGA3DD3D9Rect rects[kMaxRects];
    uint32_t count = 0;
    uint64_t pixels = 0;
    for (uint32_t i = 0; i < box_count; i++) {
        SVGA3dCopyBox c;
        if (!vmsvga3d_clip_dma_box(&boxes[i], &image.size, &c)) {
            continue;
        }
        // The box has been clipped to the image by now, so its edges lie within the image's size.
        // Boxes that fall wholly outside take no entry, which is why the count may end below
        // box_count.
        rects[count++] = {int32_t(c.x), int32_t(c.y), int32_t(c.x + c.w), int32_t(c.y + c.h)};
        pixels += uint64_t(c.w) * c.h;
    }
    if (count == 0) {
        // True is right here although no pixel was fetched: the copy loop in the caller clips the
        // same boxes to nothing.
        return true; // nothing of the level is read
    }
    // On a 64 by 64 level, two boxes of 32 by 32 make 2048 pixels; twice that equals the 4096 of
    // the level, so they are read as rectangles. A third box brings it to 6144 and the whole level
    // is read. Overlapping boxes are counted twice, which only tips the choice towards the whole
    // level.
    if (2 * pixels > uint64_t(image.size.width) * image.size.height) {
        return false;
    }
    // UNAVAILABLE and FAILED both become false, so the caller goes on to the full read before it
    // gives up.
    return vmsvga3d_dxvk_runtime_readback_surface_rects(s, surface, rects, count, nullptr) ==
           VMSVGA3D_D3D9_ACCEL_COMPLETE;
}

// Before BOXES are written into the shadow of SURFACE's resident image
// LEVEL and the whole image goes to the device: the device's contents come
// back into the shadow first when the device may have written them (a
// render or depth target) and the boxes do not cover the image, so what
// was rendered outside the boxes stays. A copy that cannot be read keeps
// the old road, traced.
void shadow_from_device_before_write(vmsvga_state_s *s, VMSVGA3DSurface *surface, uint32_t level,
                                     VMSVGA3DSurfaceImage *image, const SVGA3dCopyBox *boxes,
                                     uint32_t box_count)
{
    VMSVGA3DDxvkSurface *host = surface->dxvk_surface;
    // A copy with neither usage flag is not treated as written by the device, so its shadow is
    // taken as current and the cost of a readback is spared.
    if (!(host->d3d9_usage & (D3DUSAGE_RENDERTARGET | D3DUSAGE_DEPTHSTENCIL)) ||
        host_form(surface->format, host) == HostForm::native) {
        return;
    }
    for (uint32_t i = 0; i < box_count; i++) {
        SVGA3dCopyBox c;
        // One box must cover the image by itself, in all three dimensions. Two boxes that cover
        // half each do not count, and the image is then read back although every pixel is about to
        // be replaced.
        if (vmsvga3d_clip_dma_box(&boxes[i], &image->size, &c) && c.x == 0 && c.y == 0 &&
            c.z == 0 && c.w == image->size.width && c.h == image->size.height &&
            c.d == image->size.depth) {
            return;
        }
    }
    // The result goes only to the trace. The caller is not told of a failure and writes its boxes
    // over whatever the shadow holds.
    bool ok = vmsvga3d_dxvk_renderer_readback_image(s->dxvk, host, surface->format, level, image);
    if (vmsvga_trace_enabled()) {
        vmsvga_trace_line("VMVGA-COHERENCE op=readback-before-write sid=%u sub=%u result=%s\n",
                          surface->sid, level, ok ? "OK" : "UNSUPPORTED");
    }
}

} // namespace

VMSVGA3DD3D9AccelResult vmsvga3d_dxvk_runtime_surface_dma(vmsvga_state_s *s, const void *command,
                                                          const SVGA3dCopyBox *boxes,
                                                          uint32_t box_count,
                                                          uint32_t maximum_offset)
{
    // A list of no boxes may come with a null pointer; a null pointer with a count may not.
    if (!command || !ready(s) || (box_count && !boxes)) {
        return VMSVGA3D_D3D9_ACCEL_UNAVAILABLE;
    }
    SVGA3dCmdSurfaceDMA cmd;
    // The command is copied into a local structure, so its fields can be read whatever the
    // alignment of the pointer passed in.
    memcpy(&cmd, command, sizeof(cmd));
    if (!s->svga3d || cmd.host.sid >= SVGA3D_MAX_SURFACE_IDS) {
        return VMSVGA3D_D3D9_ACCEL_FAILED;
    }
    VMSVGA3DSurface *surface = surface_of(s, cmd.host.sid);
    VMSVGA3DD3D9TransferSurface info;
    VMSVGA3DSurfaceImage *image = nullptr;
    // The image must lie inside the surface's own array, because the level is worked out below as
    // its distance from the first element.
    if (!surface || !describe(surface, &info) ||
        !vmsvga3d_surface_image(surface, &cmd.host, &image) || !image || !surface->mips ||
        image < surface->mips || image >= surface->mips + surface->mip_count) {
        return VMSVGA3D_D3D9_ACCEL_FAILED;
    }
    VMSVGA3DD3D9DmaPlan plan;
    if (!vmsvga3d_d3d9_dma_plan(&info, cmd.transfer, true, &plan) ||
        plan.execution != VMSVGA3D_D3D9_EXECUTION_PREFER_HOST ||
        plan.path != VMSVGA3D_D3D9_DMA_PATH_GPU_SURFACE) {
        // The transfer decides the answer when the plan is not for the device. A proper read or
        // write can still be done by the CPU path, while any other value is a bad command.
        return cmd.transfer == SVGA3D_WRITE_HOST_VRAM || cmd.transfer == SVGA3D_READ_HOST_VRAM
                   ? VMSVGA3D_D3D9_ACCEL_UNAVAILABLE
                   : VMSVGA3D_D3D9_ACCEL_FAILED;
    }
    uint32_t level = uint32_t(image - surface->mips);
    VMSVGA3DDxvkSurface *host = surface->dxvk_surface;
    if (cmd.transfer == SVGA3D_WRITE_HOST_VRAM) {
        // This must run before the boxes are written. A readback afterwards would put the device's
        // old pixels over the guest's new ones.
        if (info.resident) {
            shadow_from_device_before_write(s, surface, level, image, boxes, box_count);
        }
        // The guest's bytes go into the shadow first, and the device copy is then refreshed from
        // it. A box that fails stops the transfer, and the boxes before it stay written in the
        // shadow.
        for (uint32_t i = 0; i < box_count; i++) {
            if (!vmsvga3d_surface_dma_box(s, surface, image, &cmd.guest, cmd.transfer, &boxes[i],
                                          maximum_offset, true)) {
                return VMSVGA3D_D3D9_ACCEL_FAILED;
            }
        }
        // The shadow is complete at this point, so making the copy also uploads the new bytes. If
        // no copy can be made, the answer sends the caller to its CPU path, which can write the
        // same boxes again with the same result.
        if (!info.resident) {
            return vmsvga3d_dxvk_materialize_surface_ex(
                       s, surface, VMSVGA3D_D3D9_RESOURCE_USE_TEXTURE, true, true)
                       ? VMSVGA3D_D3D9_ACCEL_COMPLETE
                       : VMSVGA3D_D3D9_ACCEL_UNAVAILABLE;
        }
        if (host->d3d9_usage & D3DUSAGE_DEPTHSTENCIL) {
            // A depth copy that cannot take the bytes keeps what it has.
            vmsvga3d_dxvk_upload_depth_shadow(s->dxvk, surface, "depth-upload", level);
            return VMSVGA3D_D3D9_ACCEL_COMPLETE;
        }
        if (vmsvga3d_dxvk_upload_image(s->dxvk, host, surface->format, level, image)) {
            return VMSVGA3D_D3D9_ACCEL_COMPLETE;
        }
        // Asked before the eviction, since the answer depends on the format of the copy that is
        // about to go.
        bool native = host_form(surface->format, host) == HostForm::native;
        vmsvga3d_dxvk_surface_evict_d3d9(host);
        // The last argument is false here to have the copy rebuilt as A8R8G8B8 and not in the
        // video format the device has just refused. Other formats get no second try and leave the
        // surface without a device copy.
        if (native && vmsvga3d_dxvk_materialize_surface_ex(
                          s, surface, VMSVGA3D_D3D9_RESOURCE_USE_TEXTURE, true, false)) {
            return VMSVGA3D_D3D9_ACCEL_COMPLETE;
        }
        return VMSVGA3D_D3D9_ACCEL_UNAVAILABLE;
    }
    if (cmd.transfer != SVGA3D_READ_HOST_VRAM) {
        return VMSVGA3D_D3D9_ACCEL_FAILED;
    }
    if (!info.resident) {
        return VMSVGA3D_D3D9_ACCEL_UNAVAILABLE;
    }
    // The cheap read of a few rectangles is tried first. The full read runs when that one
    // declines, whether because of the number or area of the boxes, the kind of surface or a
    // device error.
    if (!read_boxes_only(s, surface, level, boxes, box_count) &&
        !vmsvga3d_dxvk_renderer_readback_image(s->dxvk, host, surface->format, level, image)) {
        return VMSVGA3D_D3D9_ACCEL_FAILED;
    }
    // Only now does the shadow hold the device's pixels, so the copy out to the guest has to come
    // after the read above.
    for (uint32_t i = 0; i < box_count; i++) {
        if (!vmsvga3d_surface_dma_box(s, surface, image, &cmd.guest, cmd.transfer, &boxes[i],
                                      maximum_offset, true)) {
            return VMSVGA3D_D3D9_ACCEL_FAILED;
        }
    }
    return VMSVGA3D_D3D9_ACCEL_COMPLETE;
}

VMSVGA3DD3D9AccelResult
vmsvga3d_dxvk_runtime_generate_mipmaps(vmsvga_state_s *s, VMSVGA3DSurface *surface, uint32_t filter)
{
    constexpr uint32_t kFilterMax = 8;
    // Everything that rules the device out gives the same answer, including a filter of 8 or more
    // and a surface that is resident in Direct3D 11. The copy is made, with its shadow uploaded,
    // as the last test, so a declined call has not created one.
    if (filter >= kFilterMax || !surface || !ready(s) ||
        (surface->dxvk_surface && surface->dxvk_surface->d3d11_resident) ||
        !vmsvga3d_dxvk_materialize_surface_ex(s, surface, VMSVGA3D_D3D9_RESOURCE_USE_TEXTURE, true,
                                              true)) {
        return VMSVGA3D_D3D9_ACCEL_UNAVAILABLE;
    }
    // Only the generation itself can answer FAILED, as the surface is known to have a device copy
    // by now.
    return vmsvga3d_dxvk_surface_generate_mipmaps(s->dxvk, surface->dxvk_surface, filter)
               ? VMSVGA3D_D3D9_ACCEL_COMPLETE
               : VMSVGA3D_D3D9_ACCEL_FAILED;
}

VMSVGA3DD3D9AccelResult
vmsvga3d_dxvk_runtime_resolve_copy(vmsvga_state_s *s, uint32_t destination_sid,
                                   uint32_t destination_subresource, uint32_t source_sid,
                                   uint32_t source_subresource, uint32_t copy_format)
{
    if (!ready(s)) {
        return VMSVGA3D_D3D9_ACCEL_UNAVAILABLE;
    }
    // Bad ids are errors in the command, while an empty slot or an unsuitable pair of surfaces
    // below is only something this path does not handle.
    if (destination_sid >= SVGA3D_MAX_SURFACE_IDS || source_sid >= SVGA3D_MAX_SURFACE_IDS ||
        !s->svga3d) {
        return VMSVGA3D_D3D9_ACCEL_FAILED;
    }
    VMSVGA3DSurface *source = surface_of(s, source_sid);
    VMSVGA3DSurface *destination = surface_of(s, destination_sid);
    // The source has to be truly multisampled, with a count of 2 or more, and the destination must
    // not be: its count may be 0 or 1. Only subresource 0 of the source is taken, while the
    // destination may name any image it has.
    if (!source || !destination || source == destination || source->array_elements != 1 ||
        destination->array_elements != 1 || !source->mips || !destination->mips ||
        source_subresource != 0 || source_subresource >= source->mip_count ||
        destination_subresource >= destination->mip_count || source->multisample_count <= 1 ||
        destination->multisample_count >= 2) {
        return VMSVGA3D_D3D9_ACCEL_UNAVAILABLE;
    }
    const VMSVGA3DSurfaceImage &from = source->mips[0];
    const VMSVGA3DSurfaceImage &to = destination->mips[destination_subresource];
    uint32_t format = vmsvga3d_d3d9_surface_format(source->format);
    // Formats are compared by what they map to in Direct3D 9, so two guest formats with the same
    // device format can be resolved into one another. A mapping of 0 means there is none. The
    // sizes must be equal, as the resolve does no scaling.
    if (from.size.depth != 1 || to.size.depth != 1 || to.size.width != from.size.width ||
        to.size.height != from.size.height || format == 0 ||
        vmsvga3d_d3d9_surface_format(destination->format) != format ||
        vmsvga3d_d3d9_surface_format(copy_format) != format) {
        return VMSVGA3D_D3D9_ACCEL_UNAVAILABLE;
    }
    // The source asks for its shadow to be uploaded and the destination does not, because the
    // resolve overwrites the whole destination image.
    if (!vmsvga3d_dxvk_materialize_surface_ex(s, source, VMSVGA3D_D3D9_RESOURCE_USE_COLOR_TARGET,
                                              true, true) ||
        !vmsvga3d_dxvk_materialize_surface_ex(
            s, destination, VMSVGA3D_D3D9_RESOURCE_USE_COLOR_TARGET, false, true)) {
        return VMSVGA3D_D3D9_ACCEL_UNAVAILABLE;
    }
    VMSVGA3DDxvkSurface *src = source->dxvk_surface, *dst = destination->dxvk_surface;
    // A successful materialisation does not by itself prove the kind of copy. The resolve needs a
    // plain surface as its source and render targets on both sides, so that is checked on the
    // hosts themselves.
    if (!src->d3d9_resident || !dst->d3d9_resident ||
        src->d3d9_resource_type != VMSVGA3D_D3D9_HOST_RESOURCE_SURFACE ||
        !(src->d3d9_usage & D3DUSAGE_RENDERTARGET) || !(dst->d3d9_usage & D3DUSAGE_RENDERTARGET)) {
        return VMSVGA3D_D3D9_ACCEL_UNAVAILABLE;
    }
    // No rectangles are given, so the whole image is resolved. With equal sizes no filter is
    // needed.
    bool ok = vmsvga3d_dxvk_surface_stretch_rect(s->dxvk, src, 0, nullptr, dst,
                                                 destination_subresource, nullptr, D3DTEXF_NONE);
    if (vmsvga_trace_enabled()) {
        vmsvga_trace_line("VMVGA-RESOLVE src=%u:%u samples=%u dst=%u:%u samples=%u format=%u "
                          "backend=d3d9 result=%s\n",
                          source_sid, 0u, source->multisample_count, destination_sid,
                          destination_subresource, destination->multisample_count, copy_format,
                          ok ? "OK" : "FAIL");
    }
    return ok ? VMSVGA3D_D3D9_ACCEL_COMPLETE : VMSVGA3D_D3D9_ACCEL_FAILED;
}

// ---- Copies and stretch blits ----

namespace
{

// A surface and its image named by a guest image id, with the image's
// index for the device, and the surface's transfer description. FAILED
// when the id is past the table, names no image or no description can be
// made; COMPLETE otherwise.
struct Named {
    VMSVGA3DSurface *surface = nullptr;
    VMSVGA3DSurfaceImage *image = nullptr;
    uint32_t level = 0;
    VMSVGA3DD3D9TransferSurface info = {};

    // The description is a snapshot of the host at this moment. Code that creates or rebuilds the
    // copy afterwards has to call redescribe before it relies on info again.
    bool resolve(vmsvga_state_s *s, const SVGA3dSurfaceImageId &id)
    {
        surface = id.sid < SVGA3D_MAX_SURFACE_IDS ? surface_of(s, id.sid) : nullptr;
        return surface && vmsvga3d_dxvk_surface_level_index(surface, &id, &image, &level) &&
               image && describe(surface, &info);
    }
    // Stricter than resolve: the surface must also be resident, so a true result means that the
    // device can be used at once.
    bool redescribe() { return describe(surface, &info) && info.resident; }
    bool native() const
    {
        // Worked out from the host on each call, so it follows a copy that has been remade in
        // another form.
        return host_form(surface->format, surface->dxvk_surface) == HostForm::native;
    }
};

bool flat(const VMSVGA3DSurfaceImage *image)
{
    return image->size.depth == 1;
}

} // namespace

VMSVGA3DD3D9AccelResult vmsvga3d_dxvk_runtime_surface_copy(
    vmsvga_state_s *s, const SVGA3dSurfaceImageId *source, const SVGA3dSurfaceImageId *destination,
    const SVGA3dCopyBox *boxes, uint32_t box_count, const VMSVGA3DD3D9SurfaceCopyPlan *plan)
{
    if (!source || !destination || !plan || (box_count && !boxes) ||
        plan->execution != VMSVGA3D_D3D9_EXECUTION_PREFER_HOST || !ready(s)) {
        return VMSVGA3D_D3D9_ACCEL_UNAVAILABLE;
    }
    Named src, dst;
    if (!s->svga3d || !src.resolve(s, *source) || !dst.resolve(s, *destination)) {
        return VMSVGA3D_D3D9_ACCEL_FAILED;
    }
    // Overlapping boxes within one surface and the video layouts are the
    // CPU road's.
    if (video_format(src.surface->format) || video_format(dst.surface->format) ||
        src.surface == dst.surface) {
        // This answer comes before anything is created or copied, so the CPU path starts from
        // unchanged surfaces.
        return VMSVGA3D_D3D9_ACCEL_UNAVAILABLE;
    }
    // The new copy is filled from the shadow, so the destination's pixels outside the boxes are
    // right on the device too.
    if (plan->create_destination_texture && !dst.info.resident &&
        !vmsvga3d_dxvk_materialize_surface_ex(s, dst.surface, VMSVGA3D_D3D9_RESOURCE_USE_TEXTURE,
                                              true, true)) {
        return VMSVGA3D_D3D9_ACCEL_UNAVAILABLE;
    }
    // The source is not created on this road. If it is not resident already, the copy is left to
    // the CPU path.
    if (!src.redescribe() || !dst.redescribe()) {
        return VMSVGA3D_D3D9_ACCEL_UNAVAILABLE;
    }
    // A trial run of all the boxes that copies nothing. A box that is refused, or that would need
    // temporary memory (a nonzero need), is found before the device copy has changed.
    for (uint32_t i = 0; i < box_count; i++) {
        size_t need = 0;
        if (!vmsvga3d_surface_copy_box(src.surface, src.image, dst.surface, dst.image, &boxes[i],
                                       nullptr, 0, false, &need) ||
            need != 0) {
            return VMSVGA3D_D3D9_ACCEL_UNAVAILABLE;
        }
    }
    for (uint32_t i = 0; i < box_count; i++) {
        SVGA3dCopyBox b;
        vmsvga3d_clip_surface_copy_box(&boxes[i], &src.image->size, &dst.image->size, &b);
        if (!b.w || !b.h || !b.d) {
            // Clipping against both images can leave nothing of a box, and that counts as done.
            continue;
        }
        VMSVGA3DD3D9Rect from, to;
        // The device path copies between flat images only, so a box with a slice offset or more
        // than one slice goes to the CPU path. When this happens after some boxes have been done
        // on the device, the caller still repeats the full list on the shadows.
        if (b.z || b.srcz || b.d != 1 || !flat(src.image) || !flat(dst.image) ||
            !device_rect(b.srcx, b.srcy, b.w, b.h, &from) ||
            !device_rect(b.x, b.y, b.w, b.h, &to) ||
            !vmsvga3d_dxvk_surface_stretch_rect(s->dxvk, src.surface->dxvk_surface, src.level,
                                                &from, dst.surface->dxvk_surface, dst.level, &to,
                                                plan->stretch_filter)) {
            return VMSVGA3D_D3D9_ACCEL_UNAVAILABLE;
        }
    }
    // The shadows repeat the copy; where one cannot, the destination's
    // device image comes back instead.
    for (uint32_t i = 0; i < box_count; i++) {
        // The device already holds the result of every box, so a single readback of the
        // destination image stands in for this box and for those after it, and the loop can end
        // there.
        if (!vmsvga3d_surface_copy_box(src.surface, src.image, dst.surface, dst.image, &boxes[i],
                                       nullptr, 0, true, nullptr)) {
            return vmsvga3d_dxvk_renderer_readback_image(s->dxvk, dst.surface->dxvk_surface,
                                                         dst.surface->format, dst.level, dst.image)
                       ? VMSVGA3D_D3D9_ACCEL_COMPLETE
                       : VMSVGA3D_D3D9_ACCEL_FAILED;
        }
    }
    return VMSVGA3D_D3D9_ACCEL_COMPLETE;
}

VMSVGA3DD3D9AccelResult vmsvga3d_dxvk_runtime_stretch_blt(vmsvga_state_s *s, const void *command,
                                                          const VMSVGA3DD3D9StretchBltPlan *plan)
{
    if (!command || !plan || plan->execution != VMSVGA3D_D3D9_EXECUTION_PREFER_HOST || !ready(s)) {
        return VMSVGA3D_D3D9_ACCEL_UNAVAILABLE;
    }
    SVGA3dCmdSurfaceStretchBlt cmd;
    memcpy(&cmd, command, sizeof(cmd));
    if (!s->svga3d || cmd.src.sid >= SVGA3D_MAX_SURFACE_IDS ||
        cmd.dest.sid >= SVGA3D_MAX_SURFACE_IDS) {
        return VMSVGA3D_D3D9_ACCEL_FAILED;
    }
    // The plan may ask that at least one context exists. Any occupied slot in the table will do,
    // as the command itself names none.
    if (plan->require_existing_context) {
        bool any = false;
        for (uint32_t cid = 0; !any && cid < SVGA3D_MAX_CONTEXT_IDS; cid++) {
            any = s->svga3d->contexts[cid] != nullptr;
        }
        if (!any) {
            return VMSVGA3D_D3D9_ACCEL_UNAVAILABLE;
        }
    }
    Named src, dst;
    if (!src.resolve(s, cmd.src) || !dst.resolve(s, cmd.dest)) {
        return VMSVGA3D_D3D9_ACCEL_FAILED;
    }
    // The source may be created here, unlike in the surface copy, but only when the plan allows
    // it. Its shadow supplies the pixels.
    if (plan->create_source_texture && !src.info.resident &&
        !vmsvga3d_dxvk_materialize_surface_ex(s, src.surface, VMSVGA3D_D3D9_RESOURCE_USE_TEXTURE,
                                              true, true)) {
        return VMSVGA3D_D3D9_ACCEL_UNAVAILABLE;
    }
    // A video destination is drawn into, so it is always a target.
    bool video_target = video_format(dst.surface->format);
    // A video destination goes through materialisation even when it is resident, since its present
    // copy may not be one that can be drawn into. Other destinations are only created when the
    // plan asks for it. The shadow is uploaded in both cases, as the blit may cover just part of
    // the image.
    if ((video_target || (plan->create_destination_texture && !dst.info.resident)) &&
        !vmsvga3d_dxvk_materialize_surface_ex(s, dst.surface,
                                              video_target ? VMSVGA3D_D3D9_RESOURCE_USE_COLOR_TARGET
                                                           : VMSVGA3D_D3D9_RESOURCE_USE_TEXTURE,
                                              true, true)) {
        return VMSVGA3D_D3D9_ACCEL_UNAVAILABLE;
    }
    if (!src.redescribe() || !dst.redescribe()) {
        return VMSVGA3D_D3D9_ACCEL_UNAVAILABLE;
    }
    SVGA3dBox sb, db;
    vmsvga3d_clip_surface_box(&cmd.boxSrc, &src.image->size, &sb);
    vmsvga3d_clip_surface_box(&cmd.boxDest, &dst.image->size, &db);
    // A box that is clipped to nothing leaves no work, which is success and not an error.
    if (!sb.w || !sb.h || !sb.d || !db.w || !db.h || !db.d) {
        return VMSVGA3D_D3D9_ACCEL_COMPLETE;
    }
    if (sb.z || sb.d != 1 || db.z || db.d != 1 || !flat(src.image) || !flat(dst.image)) {
        return VMSVGA3D_D3D9_ACCEL_UNAVAILABLE;
    }
    // Copying an image onto itself at the same place changes nothing, so the device call and the
    // readback are skipped. A different place or size within one image still goes on.
    if (src.image == dst.image && sb.x == db.x && sb.y == db.y && sb.w == db.w && sb.h == db.h) {
        return VMSVGA3D_D3D9_ACCEL_COMPLETE;
    }
    VMSVGA3DD3D9Rect from, to;
    if (!device_rect(sb.x, sb.y, sb.w, sb.h, &from) || !device_rect(db.x, db.y, db.w, db.h, &to)) {
        return VMSVGA3D_D3D9_ACCEL_UNAVAILABLE;
    }
    // The captures are by reference, so a second call after the source has been rebuilt picks up
    // its new device copy and not the old one.
    auto stretch = [&] {
        return vmsvga3d_dxvk_surface_stretch_rect(s->dxvk, src.surface->dxvk_surface, src.level,
                                                  &from, dst.surface->dxvk_surface, dst.level, &to,
                                                  plan->filter);
    };
    if (!stretch()) {
        // A native video source the device will not stretch from is held
        // as A8R8G8B8 instead, once.
        if (!src.native() ||
            !vmsvga3d_dxvk_materialize_surface_ex(
                s, src.surface, VMSVGA3D_D3D9_RESOURCE_USE_TEXTURE, true, false) ||
            !src.redescribe() || !stretch()) {
            // A source that was not native ends here after one failed try; a native one gets
            // exactly one more after it has been rebuilt.
            return VMSVGA3D_D3D9_ACCEL_UNAVAILABLE;
        }
    }
    // The stretch was done by the device alone, so the whole destination image is read back to
    // bring the shadow level with it. If that read fails the answer is FAILED, although the device
    // copy already has the new pixels.
    return vmsvga3d_dxvk_renderer_readback_image(s->dxvk, dst.surface->dxvk_surface,
                                                 dst.surface->format, dst.level, dst.image)
               ? VMSVGA3D_D3D9_ACCEL_COMPLETE
               : VMSVGA3D_D3D9_ACCEL_FAILED;
}

// ---- Clears ----

namespace
{

constexpr uint32_t kMaxSid = 0x7FFF;

// The image a bound target slot names: false (the clear fails) for a sid
// past the table or an image the surface does not have.
bool slot_image(vmsvga_state_s *s, const SVGA3dSurfaceImageId &id, VMSVGA3DSurface **surface,
                uint32_t *level)
{
    // The lookup needs somewhere to put the image, but only the level is handed back to the
    // caller.
    VMSVGA3DSurfaceImage *image = nullptr;
    *surface = id.sid <= kMaxSid ? surface_of(s, id.sid) : nullptr;
    return *surface && vmsvga3d_dxvk_surface_level_index(*surface, &id, &image, level);
}

const svga3d_surface_desc *format_desc(uint32_t format)
{
    // The bound is tested before the lookup, and an entry that describes another format counts as
    // no description at all.
    const svga3d_surface_desc *d = format < 154 ? svga3dsurface_get_desc(format) : nullptr;
    return d && d->format == format ? d : nullptr;
}

// The guest's rectangles as the device's: false when one has a negative
// corner or an edge past INT32_MAX.
bool device_rects(const SVGA3dRect *rects, uint32_t count, std::vector<VMSVGA3DD3D9Rect> *out)
{
    // A count of 0 gives an empty list and does not look at RECTS, which may then be null. On a
    // false result the list is only partly filled and must not be used.
    out->resize(count);
    for (uint32_t i = 0; i < count; i++) {
        const SVGA3dRect &r = rects[i];
        if (!device_rect(r.x, r.y, r.w, r.h, &(*out)[i])) {
            return false;
        }
    }
    return true;
}

// F's result, its time counted under STAT.
template <class F> bool timed(ZuvoPerfStat stat, F f)
{
    // The count is closed for a failed call as well as a good one, because F reports failure
    // through its result.
    uint64_t start = zuvo_perf_stats_begin(stat);
    bool ok = f();
    zuvo_perf_stats_end(stat, start);
    return ok;
}

// The CPU clear of one slot; multisampled targets are left alone and
// reported.
bool clear_shadow_target(vmsvga_state_s *s, const VMSVGA3DContext *c, uint32_t type,
                         const SVGA3dCmdClear &cmd, const SVGA3dRect *rects, uint32_t rect_count,
                         bool execute, bool *skipped_multisample)
{
    const SVGA3dSurfaceImageId &id = c->render_targets[type];
    // An empty slot is nothing to clear and counts as success, whereas a slot that names a surface
    // which does not exist fails the clear.
    if (id.sid == SVGA3D_INVALID_ID) {
        return true;
    }
    VMSVGA3DSurface *surface = id.sid <= kMaxSid ? surface_of(s, id.sid) : nullptr;
    if (!surface) {
        return false;
    }
    if (surface->multisample_count >= 2) {
        *skipped_multisample = true;
        return true;
    }
    return vmsvga3d_clear_target(s, c, type, cmd.color, cmd.depth, cmd.stencil, rects, rect_count,
                                 execute);
}

} // namespace

// Meant to run twice: first with EXECUTE false, to check each slot and learn whether one is
// multisampled, and then with it true to write the pixels. In this way a bad slot is found before
// any shadow has changed.
bool vmsvga3d_d3d9_clear_shadow_non_msaa(vmsvga_state_s *s, const SVGA3dCmdClear &cmd,
                                         const SVGA3dRect *rects, uint32_t rect_count, bool execute,
                                         bool *skipped_multisample)
{
    if (rect_count && !rects) {
        return false;
    }
    // Only the checking pass resets the flag. The writing pass can set it but does not clear it,
    // so the caller must give it a value first.
    if (!execute) {
        *skipped_multisample = false;
    }
    const VMSVGA3DContext *c = s && s->svga3d ? vmsvga3d_legacy_context(s, cmd.cid) : nullptr;
    if (!c) {
        return false;
    }
    std::vector<uint32_t> slots;
    if (cmd.clearFlag & SVGA3D_CLEAR_COLOR) {
        // All eight colour slots are listed whether bound or not, as clear_shadow_target passes
        // over the empty ones.
        for (uint32_t i = 0; i < 8; i++) {
            slots.push_back(SVGA3D_RT_COLOR0 + i);
        }
    }
    if (cmd.clearFlag & SVGA3D_CLEAR_DEPTH) {
        slots.push_back(SVGA3D_RT_DEPTH);
    }
    if (cmd.clearFlag & SVGA3D_CLEAR_STENCIL) {
        slots.push_back(SVGA3D_RT_STENCIL);
    }
    for (uint32_t type : slots) {
        if (!clear_shadow_target(s, c, type, cmd, rects, rect_count, execute,
                                 skipped_multisample)) {
            return false;
        }
    }
    return true;
}

VMSVGA3DD3D9AccelResult vmsvga3d_dxvk_runtime_clear(vmsvga_state_s *s, const void *command,
                                                    const SVGA3dRect *rects, uint32_t rect_count,
                                                    const VMSVGA3DD3D9ClearPlan *plan)
{
    // Tries the device first and falls back to the shadows, with a checking pass before both.
    // Earlier returns change no cleared pixels, but may already have created device copies for the
    // targets.
    if (!command || !plan || (rect_count && !rects) ||
        plan->execution != VMSVGA3D_D3D9_EXECUTION_PREFER_HOST || !ready(s)) {
        return VMSVGA3D_D3D9_ACCEL_UNAVAILABLE;
    }
    SVGA3dCmdClear cmd;
    memcpy(&cmd, command, sizeof(cmd));
    VMSVGA3DContext *c = s->svga3d ? vmsvga3d_legacy_context(s, cmd.cid) : nullptr;
    if (!c) {
        return VMSVGA3D_D3D9_ACCEL_FAILED;
    }
    // Colour targets: a copy made for a clear that replaces its image
    // needs no upload; anything less keeps what the shadow holds, and so
    // do the other images of a surface that has several.
    VMSVGA3DDxvkSurface *targets[8] = {};
    // The slot number indexes both arrays, so an unbound slot leaves a null target and a level of
    // 0 at its own place and the later targets do not move up.
    uint32_t levels[8] = {};
    for (uint32_t i = 0; i < 8; i++) {
        const SVGA3dSurfaceImageId &id = c->render_targets[SVGA3D_RT_COLOR0 + i];
        if (id.sid == SVGA3D_INVALID_ID) {
            continue;
        }
        VMSVGA3DSurface *t = nullptr;
        if (!slot_image(s, id, &t, &levels[i])) {
            return VMSVGA3D_D3D9_ACCEL_FAILED;
        }
        // A full colour clear of a surface with one image needs no upload. With a rectangle, with
        // a second mip level or when only depth is cleared, this is false and the shadow is
        // uploaded. Bound colour targets are prepared even for a depth-only clear, since the
        // device call receives them all.
        bool replaced = (cmd.clearFlag & SVGA3D_CLEAR_COLOR) && !rect_count && t->mip_count == 1;
        if (!timed(ZUVO_PERF_VMVGA_CLEAR_MATERIALIZE, [&] {
                return vmsvga3d_dxvk_materialize_surface_ex(
                    s, t, VMSVGA3D_D3D9_RESOURCE_USE_COLOR_TARGET, !replaced, true);
            })) {
            return VMSVGA3D_D3D9_ACCEL_UNAVAILABLE;
        }
        targets[i] = t->dxvk_surface;
    }
    // The device clear needs a target in the first colour slot. Targets in the other slots alone
    // are left to the CPU path.
    if (!targets[0]) {
        return VMSVGA3D_D3D9_ACCEL_UNAVAILABLE;
    }
    // Depth and stencil are one device image; a flag whose slot is empty
    // drops out.
    const SVGA3dSurfaceImageId &depth_id = c->render_targets[SVGA3D_RT_DEPTH];
    const SVGA3dSurfaceImageId &stencil_id = c->render_targets[SVGA3D_RT_STENCIL];
    bool depth = (cmd.clearFlag & SVGA3D_CLEAR_DEPTH) && depth_id.sid != SVGA3D_INVALID_ID;
    bool stencil = (cmd.clearFlag & SVGA3D_CLEAR_STENCIL) && stencil_id.sid != SVGA3D_INVALID_ID;
    // The device call takes one depth-stencil surface and one level, so when both aspects are
    // cleared the two slots must name the same surface, face and mip level.
    if (depth && stencil &&
        (depth_id.sid != stencil_id.sid || depth_id.face != stencil_id.face ||
         depth_id.mipmap != stencil_id.mipmap)) {
        return VMSVGA3D_D3D9_ACCEL_UNAVAILABLE;
    }
    VMSVGA3DSurface *ds = nullptr;
    uint32_t ds_level = 0;
    if (depth || stencil) {
        VMSVGA3DD3D9TransferSurface info;
        if (!slot_image(s, depth ? depth_id : stencil_id, &ds, &ds_level) || !describe(ds, &info)) {
            return VMSVGA3D_D3D9_ACCEL_FAILED;
        }
        // The device copy is usable when the clear replaces every aspect
        // of the image, or when it already holds it; a shadow cannot be
        // uploaded into it.
        const svga3d_surface_desc *d = format_desc(ds->format);
        // For a format with both depth and stencil, clearing depth alone is not whole, because the
        // stencil values would be lost in a new copy; such a clear needs a copy that is held
        // already. For a depth-only format the same clear is whole, unless it has rectangles.
        bool whole = d && !rect_count && (depth || !(d->block_desc & SVGA3DBLOCKDESC_DEPTH)) &&
                     (stencil || !(d->block_desc & SVGA3DBLOCKDESC_STENCIL));
        bool held = info.resident && (info.usage & D3DUSAGE_DEPTHSTENCIL);
        // The shadow is not uploaded here, which is why one of the two conditions above has to
        // hold before the copy is made.
        if (!d || !(whole || held) || !timed(ZUVO_PERF_VMVGA_CLEAR_MATERIALIZE, [&] {
                return vmsvga3d_dxvk_materialize_surface_ex(
                    s, ds, VMSVGA3D_D3D9_RESOURCE_USE_DEPTH_TARGET, false, true);
            })) {
            return VMSVGA3D_D3D9_ACCEL_UNAVAILABLE;
        }
    }
    // From here on this local list hides the function of the same name that converts a single
    // rectangle.
    std::vector<VMSVGA3DD3D9Rect> device_rect;
    if (!device_rects(rects, rect_count, &device_rect)) {
        return VMSVGA3D_D3D9_ACCEL_UNAVAILABLE;
    }
    bool skipped_multisample = false;
    // The checking pass over the slots. It comes before the device clear, so a bad slot fails the
    // command while all pixels are still as they were, and it records whether the shadow path
    // would have to skip a target.
    if (!vmsvga3d_d3d9_clear_shadow_non_msaa(s, cmd, rects, rect_count, false,
                                             &skipped_multisample)) {
        return VMSVGA3D_D3D9_ACCEL_FAILED;
    }
    // Depth and stencil use the reduced values from above, so an empty slot does not reach the
    // device as a clear of something that is not bound. With no flags left the device call is
    // skipped.
    uint32_t flags = ((cmd.clearFlag & SVGA3D_CLEAR_COLOR) ? D3DCLEAR_TARGET : 0) |
                     (depth ? D3DCLEAR_ZBUFFER : 0) | (stencil ? D3DCLEAR_STENCIL : 0);
    if (flags) {
        if (timed(ZUVO_PERF_VMVGA_CLEAR_BACKEND, [&] {
                return vmsvga3d_dxvk_clear(s->dxvk, targets, levels,
                                           ds ? ds->dxvk_surface : nullptr, ds_level,
                                           device_rect.data(), rect_count, &plan->clear_scissor,
                                           flags, plan->color, plan->depth, plan->stencil);
            })) {
            return VMSVGA3D_D3D9_ACCEL_COMPLETE;
        }
        // After a failed device clear the context is marked for a full replay and no context is
        // left recorded as active, so the state sent before is not relied on.
        c->legacy_full_replay = true;
        s->svga3d->active_legacy_context_id = 0xFFFFFFFFu;
    }
    // The shadow path. The device copies hold the newer pixels: each
    // target comes back into its shadow first, so that what a rectangle
    // leaves uncleared survives the push back.
    if (skipped_multisample) {
        // The CPU clear leaves multisampled targets alone, so going on would report a clear that
        // was only partly done.
        return VMSVGA3D_D3D9_ACCEL_FAILED;
    }
    for (uint32_t type = 0; type < VMSVGA3D_RENDER_TARGETS; type++) {
        // Depth and stencil are read back only when they are cleared and bound, while the colour
        // flag asks for every remaining slot.
        bool requested = type == SVGA3D_RT_DEPTH     ? depth
                         : type == SVGA3D_RT_STENCIL ? stencil
                                                     : (cmd.clearFlag & SVGA3D_CLEAR_COLOR);
        if (requested && !vmsvga3d_clear_readback_image(s, &c->render_targets[type])) {
            return VMSVGA3D_D3D9_ACCEL_FAILED;
        }
    }
    // The same routine as the check above, now writing. It must follow the readbacks, which would
    // otherwise put the old pixels back over the cleared ones.
    if (!timed(ZUVO_PERF_VMVGA_CLEAR_SHADOW, [&] {
            return vmsvga3d_d3d9_clear_shadow_non_msaa(s, cmd, rects, rect_count, true,
                                                       &skipped_multisample);
        })) {
        return VMSVGA3D_D3D9_ACCEL_FAILED;
    }
    // The cleared shadows now go back towards the device copies. The constant true only satisfies
    // timed, and its result is not used.
    timed(ZUVO_PERF_VMVGA_CLEAR_CPU_SYNC, [&] {
        vmsvga3d_dxvk_sync_clear_targets_from_cpu(s, cmd.cid, cmd.clearFlag);
        return true;
    });
    return VMSVGA3D_D3D9_ACCEL_COMPLETE;
}

void vmsvga3d_dxvk_runtime_sync_clear_targets_from_cpu(vmsvga_state_s *s, uint32_t cid,
                                                       uint32_t flags)
{
    const VMSVGA3DContext *c = s && s->svga3d ? vmsvga3d_legacy_context(s, cid) : nullptr;
    if (!c) {
        return;
    }
    auto sync = [&](uint32_t type) {
        uint32_t sid = c->render_targets[type].sid;
        // An empty slot has an id above the limit, so it ends as a null surface and the target is
        // passed over.
        VMSVGA3DSurface *surface = sid <= kMaxSid ? surface_of(s, sid) : nullptr;
        VMSVGA3DDxvkSurface *host = surface ? surface->dxvk_surface : nullptr;
        if (!host || !host->d3d9_resident) {
            return;
        }
        // A depth copy takes no CPU bytes: it goes, and the next use makes
        // it anew, rather than keep the pixels from before the clear.
        if (host->d3d9_usage & D3DUSAGE_DEPTHSTENCIL) {
            // Eviction acts on the whole surface, so the depth and stencil slots must not both
            // bring the same surface here; the tests at the end of the function see to that.
            vmsvga3d_dxvk_runtime_legacy_surface_evict(s, surface);
        } else {
            vmsvga3d_dxvk_runtime_sync_surface_from_cpu(s, surface);
        }
    };
    if (flags & SVGA3D_CLEAR_COLOR) {
        for (uint32_t i = 0; i < 8; i++) {
            sync(SVGA3D_RT_COLOR0 + i);
        }
    }
    uint32_t depth = c->render_targets[SVGA3D_RT_DEPTH].sid;
    uint32_t stencil = c->render_targets[SVGA3D_RT_STENCIL].sid;
    // Counts depth as handled only when its flag is set and its slot holds a usable id. A stencil
    // clear alone therefore still syncs its surface, even when the depth slot names the same one.
    bool depth_valid = (flags & SVGA3D_CLEAR_DEPTH) && depth <= kMaxSid;
    if (depth_valid) {
        sync(SVGA3D_RT_DEPTH);
    }
    // With surface 7 in both slots and both flags set, the surface is synced once, through the
    // depth slot. With 7 and 9 each is synced. Comparing the ids is enough, as the sync works on
    // whole surfaces and not on single images.
    if ((flags & SVGA3D_CLEAR_STENCIL) && (!depth_valid || stencil != depth)) {
        sync(SVGA3D_RT_STENCIL);
    }
}

#endif
