// Pixel formats between their descriptions (bits per pixel, DRM fourcc,
// pixman codes, channel masks), line buffers, VGA-font glyphs and images
// over shareable memory.
#include "util/osdep.h"

#include "ui/surface.h"
#include "util/error.h"
#include "util/error-report.h"
#include "util/osdep-host.h"

namespace
{
// Translates pixel formats between pixman codes, DRM codes and PixelFormat, and builds the pixman
// images that display code draws into or shares. The two DRM lookups walk one table, and a
// PixelFormat is taken apart and put together again from the bit fields inside the pixman code; a
// format without a counterpart comes back as 0. The line buffer helpers work as a pair: create one
// row in the wanted format, then fill it from successive rows of a larger image. A shareable image
// owns its mapping through a destroy function, so dropping the last reference also frees the
// memory and its handle.
struct DrmFormat {
    uint32_t drm;
    pixman_format_code_t pixman;
};
// No DRM or pixman code appears twice, so the lookups in both directions undo each other; a
// duplicate would make the first row win.
constexpr DrmFormat drm_formats[] = {
    {ZUVO_DRM_FORMAT_XRGB8888, PIXMAN_x8r8g8b8}, {ZUVO_DRM_FORMAT_ARGB8888, PIXMAN_a8r8g8b8},
    {ZUVO_DRM_FORMAT_XBGR8888, PIXMAN_x8b8g8r8}, {ZUVO_DRM_FORMAT_ABGR8888, PIXMAN_a8b8g8r8},
    {ZUVO_DRM_FORMAT_RGB888, PIXMAN_r8g8b8},
};

constexpr pixman_format_code_t pixman_converted_formats[] = {
    PIXMAN_x8r8g8b8, PIXMAN_a8r8g8b8, PIXMAN_b8g8r8x8, PIXMAN_b8g8r8a8,
    PIXMAN_r8g8b8,   PIXMAN_b8g8r8,   PIXMAN_x1r5g5b5, PIXMAN_r5g6b5,
};

// Bits 24-31 give bits per pixel, scaled like the channel counts.
uint32_t format_bpp(pixman_format_code_t format)
{
    return PIXMAN_FORMAT_BPP(format);
}

// Five bits at shift 10 give a maximum of 31 and a mask of 0x7c00. A channel of zero bits gets
// maximum 0 and mask 0, whatever its shift.
void channel(uint8_t bits, uint8_t shift, uint8_t *pbits, uint8_t *pshift, uint8_t *pmax,
             uint32_t *pmask)
{
    *pbits = bits;
    *pshift = shift;
    *pmax = uint8_t((1u << bits) - 1);
    *pmask = uint32_t((1ull << bits) - 1) << shift;
}

// pixman calls this while the image is being destroyed, when its data pointer is still readable.
// No caller is left to take an error, so a failed unmap is only reported.
void release_shareable(pixman_image_t *image, void *data)
{
    Error *err = nullptr;
    zuvo_win32_map_free(pixman_image_get_data(image), static_cast<HANDLE>(data), &err);
    if (err) {
        error_report_err(err);
    }
}
} // namespace

// Returns 0 for a depth without an entry. Depth 15 gives a format that occupies 16 bits per pixel,
// one of them unused.
pixman_format_code_t zuvo_default_pixman_format(int bpp, bool native_endian)
{
    if (native_endian) {
        switch (bpp) {
        case 15:
            return PIXMAN_x1r5g5b5;
        case 16:
            return PIXMAN_r5g6b5;
        case 24:
            return PIXMAN_r8g8b8;
        case 32:
            return PIXMAN_x8r8g8b8;
        }
    } else {
        // Swapping the bytes of a 24 or 32-bit pixel only reverses the channel order. In a swapped
        // 5-6-5 pixel green would be split in two, so 15 and 16 have no entry here.
        switch (bpp) {
        case 24:
            return PIXMAN_b8g8r8;
        case 32:
            return PIXMAN_b8g8r8x8;
        }
    }
    return pixman_format_code_t(0);
}

pixman_format_code_t zuvo_drm_format_to_pixman(uint32_t drm_format)
{
    for (const DrmFormat &f : drm_formats) {
        if (f.drm == drm_format) {
            return f.pixman;
        }
    }
    return pixman_format_code_t(0);
}

uint32_t zuvo_pixman_to_drm_format(pixman_format_code_t pixman)
{
    for (const DrmFormat &f : drm_formats) {
        if (f.pixman == pixman) {
            return f.drm;
        }
    }
    return 0;
}

// The code holds channel widths and an order but no shifts, so the shifts are summed from the
// widths. For r5g6b5 blue starts at 0, green at 5 and red at 11, with masks 0x001f, 0x07e0 and
// 0xf800.
PixelFormat zuvo_pixelformat_from_pixman(pixman_format_code_t format)
{
    PixelFormat pf = {};
    uint8_t bpp = uint8_t(format_bpp(format));
    uint8_t a = uint8_t(PIXMAN_FORMAT_A(format)), r = uint8_t(PIXMAN_FORMAT_R(format));
    uint8_t g = uint8_t(PIXMAN_FORMAT_G(format)), b = uint8_t(PIXMAN_FORMAT_B(format));
    pf.bits_per_pixel = bpp;
    pf.bytes_per_pixel = bpp / 8;
    // Padding is left out: x1r5g5b5 has 16 bits per pixel but depth 15.
    pf.depth = uint8_t(a + r + g + b);
    uint8_t rs, gs, bs, as;
    switch (PIXMAN_FORMAT_TYPE(format)) {
    case PIXMAN_TYPE_ARGB:
        bs = 0, gs = b, rs = uint8_t(b + g), as = uint8_t(b + g + r);
        break;
    case PIXMAN_TYPE_ABGR:
        rs = 0, gs = r, bs = uint8_t(r + g), as = uint8_t(r + g + b);
        break;
    case PIXMAN_TYPE_BGRA:
        // In this order and the next the colours are packed against the top bit and alpha or
        // padding lies at the bottom. For b8g8r8x8 blue is at 32 - 8 = 24, green at 16 and red at
        // 8.
        bs = uint8_t(bpp - b), gs = uint8_t(bs - g), rs = uint8_t(gs - r), as = 0;
        break;
    case PIXMAN_TYPE_RGBA:
        rs = uint8_t(bpp - r), gs = uint8_t(rs - g), bs = uint8_t(gs - b), as = 0;
        break;
    default:
        // g_error ends the program, so the shifts are set whenever the lines below run.
        g_error("%s: unknown pixman format type of 0x%x", __func__, unsigned(format));
    }
    channel(r, rs, &pf.rbits, &pf.rshift, &pf.rmax, &pf.rmask);
    channel(g, gs, &pf.gbits, &pf.gshift, &pf.gmax, &pf.gmask);
    channel(b, bs, &pf.bbits, &pf.bshift, &pf.bmax, &pf.bmask);
    channel(a, as, &pf.abits, &pf.ashift, &pf.amax, &pf.amask);
    return pf;
}

// Works only from the order of the shifts. For an endianness other than little the mirrored type
// is returned, because swapping the bytes reverses the channels: 16, 8, 0 is ARGB natively and
// BGRA swapped.
int zuvo_pixman_get_type(int rshift, int gshift, int bshift, int endian)
{
    bool native = endian == ZUVO_LITTLE_ENDIAN;
    if (rshift > gshift && gshift > bshift) {
        if (bshift == 0) {
            return native ? PIXMAN_TYPE_ARGB : PIXMAN_TYPE_BGRA;
        }
        // A lowest channel that does not start at bit 0, as with shifts 24, 16, 8, means that
        // alpha or padding sits below the colours.
        return native ? PIXMAN_TYPE_RGBA : PIXMAN_TYPE_ABGR;
    }
    if (rshift < gshift && gshift < bshift) {
        if (rshift == 0) {
            return native ? PIXMAN_TYPE_ABGR : PIXMAN_TYPE_RGBA;
        }
        return native ? PIXMAN_TYPE_BGRA : PIXMAN_TYPE_ARGB;
    }
    // Equal shifts, or green outside the other two, match no order.
    return PIXMAN_TYPE_OTHER;
}

pixman_format_code_t zuvo_pixman_get_format(PixelFormat *pf, int endian)
{
    int type = zuvo_pixman_get_type(pf->rshift, pf->gshift, pf->bshift, endian);
    // Packs the fields the way pixman lays out its codes: 32 bits, type ARGB (2) and widths 0, 8,
    // 8, 8 give 0x20020888, which is x8r8g8b8. Each width must fit in four bits or it would spill
    // into its neighbour.
    uint32_t code = uint32_t(pf->bits_per_pixel) << 24 | uint32_t(type) << 16 |
                    uint32_t(pf->abits) << 12 | uint32_t(pf->rbits) << 8 |
                    uint32_t(pf->gbits) << 4 | pf->bbits;
    auto format = pixman_format_code_t(code);
    // The code is assembled from arbitrary input, so one that pixman cannot read as a source
    // becomes 0.
    return pixman_format_supported_source(format) ? format : pixman_format_code_t(0);
}

bool zuvo_pixman_check_format(DisplayChangeListener *, pixman_format_code_t format)
{
    for (pixman_format_code_t f : pixman_converted_formats) {
        if (f == format) {
            return true;
        }
    }
    return false;
}

pixman_image_t *zuvo_pixman_linebuf_create(pixman_format_code_t format, int width)
{
    // With null bits pixman allocates the row itself and frees it with the image, which the caller
    // must unref.
    pixman_image_t *image = pixman_image_create_bits(format, width, 1, nullptr, 0);
    g_assert(image);
    return image;
}

void zuvo_pixman_linebuf_fill(pixman_image_t *linebuf, pixman_image_t *fb, int width, int x, int y)
{
    // The SRC operator copies without blending and converts to the line buffer's format on the
    // way. The coordinates are narrowed to 16 bits, so x, y and width must fit.
    pixman_image_composite(PIXMAN_OP_SRC, fb, nullptr, linebuf, int16_t(x), int16_t(y), 0, 0, 0, 0,
                           uint16_t(width), 1);
}

pixman_image_t *zuvo_pixman_mirror_create(pixman_format_code_t format, pixman_image_t *image)
{
    // Takes over the size of the image but not its pixels: the new image has memory of its own.
    return pixman_image_create_bits(format, pixman_image_get_width(image),
                                    pixman_image_get_height(image), nullptr,
                                    pixman_image_get_stride(image));
}

void zuvo_pixman_image_unref(pixman_image_t *image)
{
    if (image) {
        pixman_image_unref(image);
    }
}

pixman_image_t *zuvo_pixman_glyph_from_vgafont(int height, const uint8_t *font, unsigned int ch)
{
    pixman_image_t *glyph = pixman_image_create_bits(PIXMAN_a8, 8, height, nullptr, 0);
    g_assert(glyph);
    auto *data = reinterpret_cast<uint8_t *>(pixman_image_get_data(glyph));
    int stride = pixman_image_get_stride(glyph);
    // Each character takes one byte per row, so with height 16 character 65 starts at byte 1040.
    font += height * ch;
    for (int y = 0; y < height; y++, font++) {
        for (int x = 0; x < 8; x++) {
            // The top bit is the leftmost pixel: 0x18 sets pixels 3 and 4. The result is an alpha
            // mask, so colours are chosen only when it is rendered.
            data[y * stride + x] = (*font & (0x80 >> x)) ? 0xff : 0x00;
        }
    }
    return glyph;
}

// x and y count character cells, not pixels. The background must be painted first: the foreground
// then goes over it through the glyph mask and leaves it visible where the mask is 0.
void zuvo_pixman_glyph_render(pixman_image_t *glyph, pixman_image_t *surface, pixman_color_t *fgcol,
                              pixman_color_t *bgcol, int x, int y, int cw, int ch)
{
    pixman_image_t *ifg = pixman_image_create_solid_fill(fgcol);
    pixman_image_t *ibg = pixman_image_create_solid_fill(bgcol);
    // The image library takes 16-bit cell coordinates.
    auto px = int16_t(cw * x), py = int16_t(ch * y);
    auto w = uint16_t(cw), h = uint16_t(ch);
    pixman_image_composite(PIXMAN_OP_SRC, ibg, nullptr, surface, 0, 0, 0, 0, px, py, w, h);
    pixman_image_composite(PIXMAN_OP_OVER, ifg, glyph, surface, 0, 0, 0, 0, px, py, w, h);
    pixman_image_unref(ifg);
    pixman_image_unref(ibg);
}

bool zuvo_pixman_image_new_shareable(pixman_image_t **image, HANDLE *handle, const char *,
                                     pixman_format_code_t format, int width, int height,
                                     int rowstride_bytes, Error **errp)
{
    // This failure only warns and leaves errp unset, unlike the later ones.
    if (!image || !handle) {
        warn_report("%s: the image and handle outputs are required", __func__);
        return false;
    }
    uint64_t bpp = format_bpp(format);
    if (rowstride_bytes == 0) {
        uint64_t bits = uint64_t(int64_t(width)) * bpp;
        // 0x7fffffe0 plus the 31 added for rounding is 0x7fffffff, so the rounded sum stays within
        // 31 bits.
        if (width < 0 || bits > 0x7fffffe0) {
            error_setg(errp, "Image dimensions overflow");
            return false;
        }
        // Rounds a row up to whole 32-bit words: 5 pixels of 24 bits are 120 bits, hence 4 words
        // or 16 bytes.
        uint64_t words = (bits + 31) / 32;
        if (words & (1u << 26)) {
            error_setg(errp, "Image dimensions overflow");
            return false;
        }
        rowstride_bytes = int(words * 4);
    }
    // The mapping takes a 32-bit size: a larger image would outgrow it.
    uint64_t size;
    // The signs are tested before the conversion to unsigned, which would turn a negative value
    // into a huge one. 65536 rows of 65536 bytes make 2^32 and are refused.
    if (height < 0 || rowstride_bytes < 0 ||
        __builtin_mul_overflow(uint64_t(height), uint64_t(rowstride_bytes), &size) ||
        size > UINT32_MAX) {
        error_setg(errp, "Image dimensions overflow");
        return false;
    }
    // The image library takes whole-word rows only (and says so loudly).
    if (rowstride_bytes % 4 != 0) {
        error_setg(errp, "Failed to allocate image");
        return false;
    }
    void *bits = zuvo_win32_map_alloc(size, handle, errp);
    if (!bits) {
        return false;
    }
    *image = pixman_image_create_bits(format, width, height, static_cast<uint32_t *>(bits),
                                      rowstride_bytes);
    if (!*image) {
        error_setg(errp, "Failed to allocate image");
        Error *err = nullptr;
        // The image does not exist, so no destroy function will free the mapping. A separate error
        // is used because errp already holds the failure to be returned.
        zuvo_win32_map_free(bits, *handle, &err);
        if (err) {
            error_report_err(err);
        }
        *handle = nullptr;
        return false;
    }
    // From here the image owns both mapping and handle: the caller must not free the handle while
    // the image lives.
    pixman_image_set_destroy_function(*image, release_shareable, *handle);
    return true;
}
