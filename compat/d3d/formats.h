// One table for every Direct3D 9 and DXGI format the renderer names: the
// Vulkan format behind it, the component swizzle that makes it read as the
// Direct3D format does, the block shape on each side, and where Vulkan has
// no matching layout, the CPU conversion applied at upload and readback.
#pragma once

#include <vulkan/vulkan.h>

#include <stddef.h>
#include <stdint.h>

namespace zuvo_d3d
{

enum class Conversion : uint8_t {
    none,
    // Depth and stencil: Direct3D packs them in one word, Vulkan copies each
    // aspect on its own.
    d24s8,
    // The same planes from DXGI's word: depth in the low 24 bits, stencil in
    // the high 8.
    d24s8_dxgi,
    // 32-bit float depth, then stencil in the next byte and 24 unused bits.
    d32s8x24,
    d32_unorm,
    // Converted on the CPU; the Direct3D bytes stay the authoritative copy
    // (the device never writes these images).
    a4l4,
    l6v5u5,
    x8l8v8u8,
    cxv8u8,
    r8g8b8,
    yuy2,
    uyvy,
    nv12,
    yv12,
};

enum FormatFlags : uint16_t {
    FORMAT_DEPTH = 1 << 0,
    FORMAT_STENCIL = 1 << 1,
    FORMAT_COMPRESSED = 1 << 2,
    FORMAT_YUV = 1 << 3,
    // Planar: the lock covers a first plane of HEIGHT rows and then
    // HEIGHT / 2 rows of chroma.
    FORMAT_PLANAR = 1 << 4,
    FORMAT_TYPELESS = 1 << 5,
    FORMAT_SRGB = 1 << 6,
    FORMAT_INTEGER = 1 << 7,
};

struct FormatInfo {
    const char *name;
    uint32_t d3d9; // D3DFORMAT, 0 for DXGI-only rows
    uint32_t dxgi; // DXGI_FORMAT, 0 for D3D9-only rows
    VkFormat vk;
    VkComponentMapping swizzle;
    uint8_t block_width;
    uint8_t block_height;
    uint8_t block_bytes; // Direct3D layout, per block
    uint8_t vk_bytes;    // Vulkan layout, per block (per texel for YUV)
    Conversion conversion;
    uint16_t flags;
    // The format a depth typeless DXGI format takes with a depth binding.
    VkFormat depth_vk;
};

const FormatInfo *format_d3d9(uint32_t format);
const FormatInfo *format_dxgi(uint32_t format);
// Every row, for zuvo-d3dinfo and the tests.
const FormatInfo *format_table(size_t *count);

// Depth and stencil packed in one word on the Direct3D side, one plane each
// on the Vulkan side.
inline bool format_depth_stencil_pair(const FormatInfo *f)
{
    return f->conversion == Conversion::d24s8 || f->conversion == Conversion::d24s8_dxgi ||
           f->conversion == Conversion::d32s8x24;
}

inline bool format_cpu_authoritative(const FormatInfo *f)
{
    return f->conversion >= Conversion::a4l4;
}

VkImageAspectFlags format_aspects(const FormatInfo *f, VkFormat vk);

// Whether a multisampled texture of format TEXTURE resolves as AS (and a
// destination of that format takes the result): AS is a colour format a
// resolve averages (not typeless, integer, depth, block-compressed, video
// or kept on the CPU), and TEXTURE is AS itself or a typeless format of
// its texel size.
bool format_resolves_as(const FormatInfo *texture, const FormatInfo *as);

// Whether a copy moves the bytes of a texture of format A into one of
// format B unchanged: one block shape and size and no CPU conversion on
// either side (texel-size classes, and the block-compressed formats of one
// block size), or a typeless depth family and its depth-stencil members.
bool format_copy_compatible(const FormatInfo *a, const FormatInfo *b);

// Row pitch and size of a WIDTH x HEIGHT image in the Direct3D layout,
// computed in 64 bits.
uint64_t format_pitch(const FormatInfo *f, uint32_t width);
uint64_t format_rows(const FormatInfo *f, uint32_t height);
uint64_t format_size(const FormatInfo *f, uint32_t width, uint32_t height);
// Same, tightly packed, in the Vulkan layout the layer copies through.
uint64_t format_vk_pitch(const FormatInfo *f, uint32_t width);
uint64_t format_vk_size(const FormatInfo *f, uint32_t width, uint32_t height);

// Converts WIDTH x HEIGHT texels from the Direct3D layout (SRC, pitch
// SRC_PITCH) into the Vulkan layout at DST, tightly packed.  For depth and
// stencil DST holds the depth plane then the stencil plane.
void format_to_vk(const FormatInfo *f, const uint8_t *src, uint64_t src_pitch, uint32_t width,
                  uint32_t height, uint8_t *dst);
// The reverse, for formats that are not CPU-authoritative.
void format_from_vk(const FormatInfo *f, const uint8_t *src, uint32_t width, uint32_t height,
                    uint8_t *dst, uint64_t dst_pitch);

} // namespace zuvo_d3d
