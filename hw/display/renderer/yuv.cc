// The guest video images (UYVY, YUY2, NV12, YV12) and R8G8B8A8 images
// against the B, G, R, A pixels of a device copy held as A8R8G8B8: the
// layout each guest format needs, and the conversion both ways. Every
// size is computed in 64 bits and checked against the image before a
// byte is read or written.
#include "util/osdep.h"

#ifdef ZUVO_HAVE_D3D
#include "compat/d3d/yuv.h"
#include "hw/display/svga3d/svga3d.h"
#include "hw/display/vmware_vga_dxvk_runtime.h"

using zuvo_d3d::YuvMatrix;

namespace
{

// Converts video frames between guest images and tightly packed rows of four-byte B, G, R, A
// pixels. Both directions pass the same gate first: vmsvga3d_video_bgra_bytes sizes the packed
// side, vmsvga3d_video_layout_valid the guest side, and a size of 0 means refusal. After that the
// loops index without further tests, with samples_at mapping a pixel to its luma and shared chroma
// bytes. No state is kept between calls, and a refusal comes before anything is written.
constexpr uint64_t k4G = uint64_t(1) << 32;

bool packed(uint32_t format)
{
    return format == SVGA3D_UYVY || format == SVGA3D_YUY2;
}

bool planar(uint32_t format)
{
    return format == SVGA3D_NV12 || format == SVGA3D_YV12;
}

// Both directions take their coefficients from here, so a frame read out and written back uses one
// matrix. The R8G8B8A8 paths finish before they need one.
YuvMatrix matrix_of(uint32_t format)
{
    return packed(format) ? YuvMatrix::bt601 : YuvMatrix::bt709;
}

// Byte offsets of one pixel's samples in a guest image (the layout check
// has passed): luma, and the chroma it shares.
struct Samples {
    uint64_t y, u, v;
};

// With pitch 8 and height 4 the luma plane ends at 32. Pixel (5, 3) then has its luma at 29; NV12
// puts u at 44 and v at 45, while YV12 has at = 6, so v is at 38 and u at 46.
Samples samples_at(uint32_t format, uint64_t pitch, uint64_t height, uint32_t x, uint32_t y)
{
    uint64_t row = uint64_t(y) * pitch;
    // Two neighbouring pixels share four bytes, so x is rounded down to the even one: x = 5 in row
    // 0 gives pair 8, with the luma at 11 for UYVY and at 10 for YUY2.
    uint64_t pair = row + uint64_t(x & ~1u) * 2;
    uint64_t luma_plane = height * pitch;
    switch (format) {
    case SVGA3D_UYVY:
        return {pair + 1 + (x & 1) * 2, pair, pair + 2};
    case SVGA3D_YUY2:
        return {pair + (x & 1) * 2, pair + 1, pair + 3};
    case SVGA3D_NV12: {
        uint64_t uv = luma_plane + uint64_t(y / 2) * pitch + (x & ~1u);
        return {row + x, uv, uv + 1};
    }
    default: { // YV12: V plane, then U plane, each of half pitch
        uint64_t at = uint64_t(y / 2) * (pitch / 2) + x / 2;
        return {row + x, luma_plane + luma_plane / 4 + at, luma_plane + at};
    }
    }
}

} // namespace

bool vmsvga3d_video_convertible(uint32_t format)
{
    return packed(format) || planar(format) || format == SVGA3D_R8G8B8A8_UNORM;
}

// Returns 0 for whatever it refuses, so callers must treat 0 as invalid and not as an empty image.
// A 640 x 480 NV12 image of pitch 640 needs 307200 + 153600 = 460800 bytes.
uint64_t vmsvga3d_video_bytes_needed(uint32_t format, uint32_t width, uint32_t height,
                                     uint32_t pitch)
{
    if (width == 0 || height == 0 || pitch == 0) {
        return 0;
    }
    uint64_t w = width, h = height, p = pitch;
    uint64_t plane = h * p;
    if (plane >= k4G) {
        return 0;
    }
    if (format == SVGA3D_R8G8B8A8_UNORM) {
        return p >= 4 * w ? plane : 0;
    }
    if (packed(format)) {
        return (w % 2 == 0 && p >= 2 * w) ? plane : 0;
    }
    if (planar(format)) {
        uint64_t total = plane + plane / 2;
        // Chroma is halved in both directions, so width and height must be even; an even pitch as
        // well makes the plane / 4 and pitch / 2 of samples_at exact. The limit is tested again
        // because chroma can lift a plane just under 4 GiB over it.
        if (w % 2 || h % 2 || p % 2 || p < w || total >= k4G) {
            return 0;
        }
        return total;
    }
    return 0;
}

bool vmsvga3d_video_layout_valid(uint32_t format, const VMSVGA3DSurfaceImage *image)
{
    if (!image) {
        return false;
    }
    uint64_t needed =
        vmsvga3d_video_bytes_needed(format, image->size.width, image->size.height, image->pitch);
    return needed != 0 && needed <= image->data_size;
}

uint64_t vmsvga3d_video_bgra_bytes(const VMSVGA3DSurfaceImage *image)
{
    if (!image || image->size.depth != 1) {
        return 0;
    }
    uint64_t row = uint64_t(image->size.width) * 4;
    // This product fits in 64 bits once the row is below 4 GiB. A wider row could wrap it, but the
    // return refuses such a row whatever the total says.
    uint64_t total = row * image->size.height;
    return (row == 0 || row >= k4G || total == 0 || total >= k4G) ? 0 : total;
}

bool vmsvga3d_video_to_bgra(uint32_t format, const VMSVGA3DSurfaceImage *image, uint8_t *bgra,
                            uint64_t bgra_size)
{
    uint64_t needed = vmsvga3d_video_bgra_bytes(image);
    if (!bgra || !image || !image->data || needed == 0 || bgra_size < needed ||
        !vmsvga3d_video_convertible(format) || !vmsvga3d_video_layout_valid(format, image)) {
        return false;
    }
    uint32_t width = image->size.width, height = image->size.height;
    const uint8_t *src = image->data;
    for (uint32_t y = 0; y < height; y++) {
        uint8_t *out = bgra + uint64_t(y) * width * 4;
        for (uint32_t x = 0; x < width; x++, out += 4) {
            if (format == SVGA3D_R8G8B8A8_UNORM) {
                const uint8_t *p = src + uint64_t(y) * image->pitch + uint64_t(x) * 4;
                out[0] = p[2];
                out[1] = p[1];
                out[2] = p[0];
                out[3] = p[3];
                continue;
            }
            Samples at = samples_at(format, image->pitch, height, x, y);
            zuvo_d3d::yuv_to_bgra(matrix_of(format), src[at.y], src[at.u], src[at.v], out);
        }
    }
    return true;
}

bool vmsvga3d_video_from_bgra(uint32_t format, const uint8_t *bgra, uint64_t bgra_size,
                              VMSVGA3DSurfaceImage *image)
{
    uint64_t needed = vmsvga3d_video_bgra_bytes(image);
    if (!bgra || !image || !image->data || needed == 0 || bgra_size < needed ||
        !vmsvga3d_video_convertible(format) || !vmsvga3d_video_layout_valid(format, image)) {
        return false;
    }
    uint32_t width = image->size.width, height = image->size.height;
    uint8_t *dst = image->data;
    auto pixel = [&](uint32_t x, uint32_t y) { return bgra + (uint64_t(y) * width + x) * 4; };
    if (format == SVGA3D_R8G8B8A8_UNORM) {
        for (uint32_t y = 0; y < height; y++) {
            for (uint32_t x = 0; x < width; x++) {
                const uint8_t *p = pixel(x, y);
                uint8_t *o = dst + uint64_t(y) * image->pitch + uint64_t(x) * 4;
                o[0] = p[2];
                o[1] = p[1];
                o[2] = p[0];
                o[3] = p[3];
            }
        }
        return true;
    }
    YuvMatrix matrix = matrix_of(format);
    for (uint32_t y = 0; y < height; y++) {
        // Alpha is not used for the video formats, and padding between the width and the pitch
        // keeps its old bytes.
        for (uint32_t x = 0; x < width; x++) {
            const uint8_t *p = pixel(x, y);
            dst[samples_at(format, image->pitch, height, x, y).y] =
                zuvo_d3d::yuv_luma(matrix, p[2], p[1], p[0]);
        }
    }
    // One chroma sample per pair (packed) or 2 x 2 block (planar).
    uint32_t rows_per_sample = planar(format) ? 2 : 1;
    for (uint32_t y = 0; y < height; y += rows_per_sample) {
        for (uint32_t x = 0; x < width; x += 2) {
            int r = 0, g = 0, b = 0;
            for (uint32_t dy = 0; dy < rows_per_sample; dy++) {
                for (uint32_t dx = 0; dx < 2; dx++) {
                    // The layout check has required an even width, and an even height for planar
                    // formats, so x + 1 and y + 1 stay inside the frame.
                    const uint8_t *p = pixel(x + dx, y + dy);
                    b += p[0];
                    g += p[1];
                    r += p[2];
                }
            }
            Samples at = samples_at(format, image->pitch, height, x, y);
            // Sums are passed with their count instead of averages: reds of 10, 11, 11 and 11
            // arrive as 43 over 4, so no fraction is lost before the matrix is applied.
            zuvo_d3d::yuv_chroma(matrix, r, g, b, int(2 * rows_per_sample), &dst[at.u], &dst[at.v]);
        }
    }
    return true;
}

#endif
