// What carries a picture between display devices and front ends: display
// surfaces (a pixman image with ownership flags and a shareable memory
// handle), pixel-format translations, VGA-font glyphs, reference-counted
// cursor images and display-buffer handles.
#pragma once

#include "util/osdep.h"
#include "compat/win32/win32.h"

#include <pixman.h>

// These two are named only so that pointers to them can appear below; code that looks inside
// either type needs its full definition from elsewhere.
typedef struct Error Error;
typedef struct DisplayChangeListener DisplayChangeListener;

// ---- Display surfaces ----

#define ZUVO_ALLOCATED_FLAG 0x01
// The flags are separate bits, so one surface can carry both: 0x01 | 0x02 gives 0x03.
#define ZUVO_PLACEHOLDER_FLAG 0x02

// Size, stride and format are not stored here: the accessors below ask the pixman image each time.
// They pass the image on unchecked and pixman reads through it, so a surface whose image is still
// null must not reach them.
typedef struct DisplaySurface {
    pixman_image_t *image = nullptr;
    uint8_t flags = 0;
    HANDLE share_handle = nullptr;
    uint32_t share_handle_offset = 0;
} DisplaySurface;

DisplaySurface *zuvo_create_displaysurface_from(int width, int height, pixman_format_code_t format,
                                                int linesize, uint8_t *data);
DisplaySurface *zuvo_create_displaysurface(int width, int height);
DisplaySurface *zuvo_create_displaysurface_pixman(pixman_image_t *image);
DisplaySurface *zuvo_create_placeholder_surface(int w, int h, const char *msg);
void zuvo_displaysurface_set_share_handle(DisplaySurface *surface, HANDLE handle, uint32_t offset);
void zuvo_free_displaysurface(DisplaySurface *surface);

// Goes by the ownership flag alone and does not look at share_handle. Flags 0 or 0x02 give true,
// 0x01 or 0x03 give false, even when a share handle is set.
static inline bool is_buffer_shared(const DisplaySurface *surface)
{
    return !(surface->flags & ZUVO_ALLOCATED_FLAG);
}
static inline bool surface_is_placeholder(const DisplaySurface *surface)
{
    return surface->flags & ZUVO_PLACEHOLDER_FLAG;
}
// In bytes, and possibly more than width times pixel size because rows can be padded. Step from
// row to row with this value, on a byte pointer, since surface_data returns void *.
static inline int surface_stride(const DisplaySurface *s)
{
    return pixman_image_get_stride(s->image);
}
static inline void *surface_data(const DisplaySurface *s)
{
    return pixman_image_get_data(s->image);
}
static inline int surface_width(const DisplaySurface *s)
{
    return pixman_image_get_width(s->image);
}
static inline int surface_height(const DisplaySurface *s)
{
    return pixman_image_get_height(s->image);
}
static inline pixman_format_code_t surface_format(const DisplaySurface *s)
{
    return pixman_image_get_format(s->image);
}
// Counts the storage of a pixel, unused bits included: x8r8g8b8 gives 32 although only 24 bits
// carry colour.
static inline int surface_bits_per_pixel(const DisplaySurface *s)
{
    return PIXMAN_FORMAT_BPP(surface_format(s));
}
// Rounds up to whole bytes: 24 bits give (24 + 7) / 8 = 3, and a 4-bit format gives 1 rather than
// 0.
static inline int surface_bytes_per_pixel(const DisplaySurface *s)
{
    return (surface_bits_per_pixel(s) + 7) / 8;
}

// ---- Pixel formats ----

// The formats that match this host's native 32-, 24-, 16- and 15-bit layouts.
#define ZUVO_PIXMAN_FORMAT_X8R8G8B8 PIXMAN_x8r8g8b8

// Mask, shift, max and bits describe the same channel in four ways and have to agree: 8-bit red at
// bit 16 is rmask 0xff0000, rshift 16, rmax 255, rbits 8. The max fields are 8 bits wide, so they
// can describe channels of up to 8 bits.
typedef struct PixelFormat {
    uint8_t bits_per_pixel = 0;
    uint8_t bytes_per_pixel = 0;
    uint8_t depth = 0;
    uint32_t rmask = 0, gmask = 0, bmask = 0, amask = 0;
    uint8_t rshift = 0, gshift = 0, bshift = 0, ashift = 0;
    uint8_t rmax = 0, gmax = 0, bmax = 0, amax = 0;
    uint8_t rbits = 0, gbits = 0, bbits = 0, abits = 0;
} PixelFormat;

// Byte orders as `zuvo_pixman_get_type` and `zuvo_pixman_get_format` take them.
#define ZUVO_LITTLE_ENDIAN 1234
// These are not booleans: an endian argument of 0 or 1 equals neither constant.
#define ZUVO_BIG_ENDIAN 4321

pixman_format_code_t zuvo_default_pixman_format(int bpp, bool native_endian);
pixman_format_code_t zuvo_drm_format_to_pixman(uint32_t drm_format);
uint32_t zuvo_pixman_to_drm_format(pixman_format_code_t pixman);
PixelFormat zuvo_pixelformat_from_pixman(pixman_format_code_t format);
int zuvo_pixman_get_type(int rshift, int gshift, int bshift, int endian);
pixman_format_code_t zuvo_pixman_get_format(PixelFormat *pf, int endian);
bool zuvo_pixman_check_format(DisplayChangeListener *dcl, pixman_format_code_t format);
pixman_image_t *zuvo_pixman_linebuf_create(pixman_format_code_t format, int width);
void zuvo_pixman_linebuf_fill(pixman_image_t *linebuf, pixman_image_t *fb, int width, int x, int y);
pixman_image_t *zuvo_pixman_mirror_create(pixman_format_code_t format, pixman_image_t *image);
void zuvo_pixman_image_unref(pixman_image_t *image);
// No font size is passed, so CH must stay below the font's glyph count. With vgafont16, HEIGHT is
// 16 and glyph 65 takes bytes 1040 to 1055.
pixman_image_t *zuvo_pixman_glyph_from_vgafont(int height, const uint8_t *font, unsigned int ch);
void zuvo_pixman_glyph_render(pixman_image_t *glyph, pixman_image_t *surface, pixman_color_t *fgcol,
                              pixman_color_t *bgcol, int x, int y, int cw, int ch);
[[nodiscard]] bool zuvo_pixman_image_new_shareable(pixman_image_t **image, HANDLE *handle,
                                                   const char *name, pixman_format_code_t format,
                                                   int width, int height, int rowstride_bytes,
                                                   Error **errp);

// The 8x16 code page 437 VGA font: 256 glyphs of 16 rows, bit 7 leftmost.
extern const uint8_t vgafont16[256 * 16];

// DRM fourcc codes (four ASCII letters, little-endian).
#define zuvo_fourcc_code(a, b, c, d)                                                               \
    ((uint32_t)(a) | ((uint32_t)(b) << 8) | ((uint32_t)(c) << 16) | ((uint32_t)(d) << 24))
// The name reads from the high bits of a little-endian word down, so in memory the bytes run B, G,
// R, X. The code itself works out to 0x34325258.
#define ZUVO_DRM_FORMAT_XRGB8888 zuvo_fourcc_code('X', 'R', '2', '4')
#define ZUVO_DRM_FORMAT_ARGB8888 zuvo_fourcc_code('A', 'R', '2', '4')
// Red and blue trade places against XRGB8888: in memory the bytes run R, G, B, X.
#define ZUVO_DRM_FORMAT_XBGR8888 zuvo_fourcc_code('X', 'B', '2', '4')
#define ZUVO_DRM_FORMAT_ABGR8888 zuvo_fourcc_code('A', 'B', '2', '4')
// Three bytes a pixel with no filler, in memory B, G, R.
#define ZUVO_DRM_FORMAT_RGB888 zuvo_fourcc_code('R', 'G', '2', '4')

// ---- Cursor images ----

#define ZUVO_CURSOR_MAX_SIZE 512

// The pixels follow the header in the same allocation, so a cursor needs its own block sized for
// width * height 32-bit values (32 x 32 takes 4096 bytes beyond the header). Copying the struct by
// value would leave the pixels behind.
typedef struct ZUVOCursor {
    uint16_t width = 0, height = 0;
    // Signed and not tied to width and height by the type; sdl2_cursor_hot_spot moves the spot
    // onto the image for SDL.
    int hot_x = 0, hot_y = 0;
    int refcount = 0;
    uint32_t data[];
} ZUVOCursor;

ZUVOCursor *cursor_alloc(uint16_t width, uint16_t height);
// Balance each reference with one cursor_unref. Whatever wraps the data array must hold a
// reference for as long as it uses the pixels, as guest_sprite_cursor does for
// guest_sprite_surface.
ZUVOCursor *cursor_ref(ZUVOCursor *c);
void cursor_unref(ZUVOCursor *c);
ZUVOCursor *cursor_builtin_hidden(void);
ZUVOCursor *cursor_builtin_left_ptr(void);
void cursor_print_ascii_art(ZUVOCursor *c, const char *prefix);
int cursor_get_mono_bpl(ZUVOCursor *c);
// Neither buffer comes with a length, so the caller must size IMAGE and MASK to suit the cursor's
// dimensions.
void cursor_set_mono(ZUVOCursor *c, uint32_t foreground, uint32_t background, uint8_t *image,
                     int transparent, uint8_t *mask);
void cursor_get_mono_mask(ZUVOCursor *c, int transparent, uint8_t *mask);

// ---- Display buffers ----

#define DMABUF_MAX_PLANES 4

// The fd, offset and stride arrays run in parallel, one entry per plane. Use num_planes to tell
// which entries count: unused fd slots default to 0, which is itself a valid descriptor number.
typedef struct ZuvoDmaBuf {
    int fd[DMABUF_MAX_PLANES] = {};
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t offset[DMABUF_MAX_PLANES] = {};
    uint32_t stride[DMABUF_MAX_PLANES] = {};
    uint32_t num_planes = 0;
    uint32_t fourcc = 0;
    // In DRM's numbering the default 0 means the linear layout.
    uint64_t modifier = 0;
    uint32_t texture = 0;
    uint32_t x = 0;
    uint32_t y = 0;
    uint32_t backing_width = 0;
    uint32_t backing_height = 0;
    bool y0_top = false;
    bool allow_fences = false;
} ZuvoDmaBuf;

// OFFSET, STRIDE and DMABUF_FD are indexed by plane, and NUM_PLANES may not exceed
// DMABUF_MAX_PLANES, the size of the arrays in the struct. Check the argument order with care, as
// swapped integers still compile; allow_fences comes before y0_top here, the reverse of the field
// order.
ZuvoDmaBuf *zuvo_dmabuf_new(uint32_t width, uint32_t height, const uint32_t *offset,
                            const uint32_t *stride, uint32_t x, uint32_t y, uint32_t backing_width,
                            uint32_t backing_height, uint32_t fourcc, uint64_t modifier,
                            const int *dmabuf_fd, uint32_t num_planes, bool allow_fences,
                            bool y0_top);
void zuvo_dmabuf_free(ZuvoDmaBuf *dmabuf);
const int *zuvo_dmabuf_get_fds(ZuvoDmaBuf *dmabuf, int *nfds);
// FDS is the caller's own array and needs room for NFDS entries, unlike zuvo_dmabuf_get_fds, which
// returns a pointer and reports the count through NFDS.
void zuvo_dmabuf_dup_fds(ZuvoDmaBuf *dmabuf, int *fds, int nfds);
uint32_t zuvo_dmabuf_get_width(ZuvoDmaBuf *dmabuf);
uint32_t zuvo_dmabuf_get_height(ZuvoDmaBuf *dmabuf);
const uint32_t *zuvo_dmabuf_get_offsets(ZuvoDmaBuf *dmabuf, int *noffsets);
const uint32_t *zuvo_dmabuf_get_strides(ZuvoDmaBuf *dmabuf, int *nstrides);
uint32_t zuvo_dmabuf_get_num_planes(ZuvoDmaBuf *dmabuf);
uint32_t zuvo_dmabuf_get_fourcc(ZuvoDmaBuf *dmabuf);
uint64_t zuvo_dmabuf_get_modifier(ZuvoDmaBuf *dmabuf);
uint32_t zuvo_dmabuf_get_texture(ZuvoDmaBuf *dmabuf);
uint32_t zuvo_dmabuf_get_x(ZuvoDmaBuf *dmabuf);
uint32_t zuvo_dmabuf_get_y(ZuvoDmaBuf *dmabuf);
uint32_t zuvo_dmabuf_get_backing_width(ZuvoDmaBuf *dmabuf);
uint32_t zuvo_dmabuf_get_backing_height(ZuvoDmaBuf *dmabuf);
bool zuvo_dmabuf_get_y0_top(ZuvoDmaBuf *dmabuf);
bool zuvo_dmabuf_get_allow_fences(ZuvoDmaBuf *dmabuf);
// The texture is not among the arguments of zuvo_dmabuf_new, so it is attached afterwards through
// this call.
void zuvo_dmabuf_set_texture(ZuvoDmaBuf *dmabuf, uint32_t texture);
