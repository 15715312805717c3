// The format table and the CPU conversions of the Direct3D layer.
#include "compat/d3d/formats.h"
#include "compat/d3d/yuv.h"

#include <math.h>
#include <string.h>

#include <iterator>

#include "compat/win32/d3d9.h"
#include "compat/win32/dxgiformat.h"

namespace zuvo_d3d
{

namespace
{

// Maps Direct3D 9 and DXGI format numbers to Vulkan formats through one constant table, and
// converts pixels on the CPU between the Direct3D memory layout and a tightly packed layout for
// Vulkan copies. A caller looks up a row by number, takes pitches and sizes from it, and passes
// the same row to the copy functions, whose buffers must have those sizes. The row's conversion
// picks the copy loop, while its flags and block sizes steer the size and compatibility answers.
// Nothing here changes at run time, so row pointers stay valid and can be compared for identity.
constexpr VkComponentSwizzle I = VK_COMPONENT_SWIZZLE_IDENTITY;
constexpr VkComponentSwizzle R = VK_COMPONENT_SWIZZLE_R;
constexpr VkComponentSwizzle G = VK_COMPONENT_SWIZZLE_G;
constexpr VkComponentSwizzle B = VK_COMPONENT_SWIZZLE_B;
constexpr VkComponentSwizzle ONE = VK_COMPONENT_SWIZZLE_ONE;
constexpr VkComponentSwizzle ZERO = VK_COMPONENT_SWIZZLE_ZERO;
constexpr VkComponentMapping ID = {I, I, I, I};
constexpr VkComponentMapping XA = {I, I, I, ONE};  // X formats read alpha 1
constexpr VkComponentMapping LUM = {R, R, R, ONE}; // L8, L16
// Expects luminance in the first byte and alpha in the second, which is also the order that the
// a4l4 conversion writes.
constexpr VkComponentMapping LUMA = {R, R, R, G};  // A8L8, A4L4
// A8 is held in a one-channel red image, so red is routed to alpha and the colour channels read 0.
constexpr VkComponentMapping ALPHA = {ZERO, ZERO, ZERO, R};

constexpr uint16_t D = FORMAT_DEPTH, S = FORMAT_STENCIL, C = FORMAT_COMPRESSED, Y = FORMAT_YUV,
                   P = FORMAT_PLANAR, T = FORMAT_TYPELESS, SR = FORMAT_SRGB, IN = FORMAT_INTEGER;
constexpr Conversion N = Conversion::none;

// bb counts the bytes of a block in Direct3D memory and vb the bytes of a block or pixel in the
// packed Vulkan copy. They differ only in rows that name a conversion: R8G8B8 has 3 and 4, and
// D24S8 has 4 and 5, the 5 being a 4-byte depth word plus one stencil byte kept in a second plane.
#define ROW(name, d9, dx, vk, sw, bw, bh, bb, vb, conv, flags)                                     \
    FormatInfo                                                                                     \
    {                                                                                              \
        name, d9, dx, vk, sw, bw, bh, bb, vb, conv, flags, VK_FORMAT_UNDEFINED                     \
    }
// The Direct3D 9 number is 0, which format_d3d9 refuses to look up. depth is the Vulkan format for
// use as a depth buffer, or VK_FORMAT_UNDEFINED where the family has no depth member.
#define TROW(name, dx, vk, bb, depth)                                                              \
    FormatInfo                                                                                     \
    {                                                                                              \
        name, 0, dx, vk, ID, 1, 1, bb, bb, N, T, depth                                             \
    }

// A 0 in the second or third column means the row can't be found through that API. A nonzero
// number must stay unique in its column, because the lookups return the first match. Vulkan
// formats do repeat, as with DXT2 and DXT3, so a row can't be recovered from its Vulkan format.
// Packed names run in opposite directions: DXGI lists components from the lowest bit and Vulkan's
// PACK formats from the highest, so R10G10B10A2 pairs with A2B10G10R10.
const FormatInfo table[] = {
    // Direct3D 9 colour formats.
    ROW("A8R8G8B8", D3DFMT_A8R8G8B8, DXGI_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_B8G8R8A8_UNORM, ID, 1, 1,
        4, 4, N, 0),
    ROW("X8R8G8B8", D3DFMT_X8R8G8B8, DXGI_FORMAT_B8G8R8X8_UNORM, VK_FORMAT_B8G8R8A8_UNORM, XA, 1, 1,
        4, 4, N, 0),
    ROW("R5G6B5", D3DFMT_R5G6B5, DXGI_FORMAT_B5G6R5_UNORM, VK_FORMAT_R5G6B5_UNORM_PACK16, ID, 1, 1,
        2, 2, N, 0),
    ROW("X1R5G5B5", D3DFMT_X1R5G5B5, 0, VK_FORMAT_A1R5G5B5_UNORM_PACK16, XA, 1, 1, 2, 2, N, 0),
    ROW("A1R5G5B5", D3DFMT_A1R5G5B5, DXGI_FORMAT_B5G5R5A1_UNORM, VK_FORMAT_A1R5G5B5_UNORM_PACK16,
        ID, 1, 1, 2, 2, N, 0),
    ROW("A4R4G4B4", D3DFMT_A4R4G4B4, DXGI_FORMAT_B4G4R4A4_UNORM, VK_FORMAT_A4R4G4B4_UNORM_PACK16,
        ID, 1, 1, 2, 2, N, 0),
    ROW("X4R4G4B4", D3DFMT_X4R4G4B4, 0, VK_FORMAT_A4R4G4B4_UNORM_PACK16, XA, 1, 1, 2, 2, N, 0),
    ROW("R8G8B8", D3DFMT_R8G8B8, 0, VK_FORMAT_B8G8R8A8_UNORM, XA, 1, 1, 3, 4, Conversion::r8g8b8,
        0),
    ROW("A8", D3DFMT_A8, DXGI_FORMAT_A8_UNORM, VK_FORMAT_R8_UNORM, ALPHA, 1, 1, 1, 1, N, 0),
    ROW("A2B10G10R10", D3DFMT_A2B10G10R10, DXGI_FORMAT_R10G10B10A2_UNORM,
        VK_FORMAT_A2B10G10R10_UNORM_PACK32, ID, 1, 1, 4, 4, N, 0),
    ROW("A8B8G8R8", D3DFMT_A8B8G8R8, DXGI_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM, ID, 1, 1,
        4, 4, N, 0),
    ROW("X8B8G8R8", D3DFMT_X8B8G8R8, 0, VK_FORMAT_R8G8B8A8_UNORM, XA, 1, 1, 4, 4, N, 0),
    ROW("G16R16", D3DFMT_G16R16, DXGI_FORMAT_R16G16_UNORM, VK_FORMAT_R16G16_UNORM, ID, 1, 1, 4, 4,
        N, 0),
    ROW("A2R10G10B10", D3DFMT_A2R10G10B10, 0, VK_FORMAT_A2R10G10B10_UNORM_PACK32, ID, 1, 1, 4, 4, N,
        0),
    ROW("A16B16G16R16", D3DFMT_A16B16G16R16, DXGI_FORMAT_R16G16B16A16_UNORM,
        VK_FORMAT_R16G16B16A16_UNORM, ID, 1, 1, 8, 8, N, 0),
    ROW("L8", D3DFMT_L8, 0, VK_FORMAT_R8_UNORM, LUM, 1, 1, 1, 1, N, 0),
    ROW("A8L8", D3DFMT_A8L8, 0, VK_FORMAT_R8G8_UNORM, LUMA, 1, 1, 2, 2, N, 0),
    ROW("A4L4", D3DFMT_A4L4, 0, VK_FORMAT_R8G8_UNORM, LUMA, 1, 1, 1, 2, Conversion::a4l4, 0),
    ROW("L16", D3DFMT_L16, 0, VK_FORMAT_R16_UNORM, LUM, 1, 1, 2, 2, N, 0),
    // Bump formats: signed components.
    ROW("V8U8", D3DFMT_V8U8, 0, VK_FORMAT_R8G8_SNORM, XA, 1, 1, 2, 2, N, 0),
    ROW("Q8W8V8U8", D3DFMT_Q8W8V8U8, DXGI_FORMAT_R8G8B8A8_SNORM, VK_FORMAT_R8G8B8A8_SNORM, ID, 1, 1,
        4, 4, N, 0),
    ROW("V16U16", D3DFMT_V16U16, DXGI_FORMAT_R16G16_SNORM, VK_FORMAT_R16G16_SNORM, XA, 1, 1, 4, 4,
        N, 0),
    ROW("A2W10V10U10", D3DFMT_A2W10V10U10, 0, VK_FORMAT_A2B10G10R10_SNORM_PACK32, ID, 1, 1, 4, 4, N,
        0),
    ROW("L6V5U5", D3DFMT_L6V5U5, 0, VK_FORMAT_R16G16B16A16_SNORM, ID, 1, 1, 2, 8,
        Conversion::l6v5u5, 0),
    ROW("X8L8V8U8", D3DFMT_X8L8V8U8, 0, VK_FORMAT_R16G16B16A16_SNORM, ID, 1, 1, 4, 8,
        Conversion::x8l8v8u8, 0),
    ROW("CxV8U8", D3DFMT_CxV8U8, 0, VK_FORMAT_R16G16B16A16_SNORM, ID, 1, 1, 2, 8,
        Conversion::cxv8u8, 0),
    // Floating point.
    ROW("R16F", D3DFMT_R16F, DXGI_FORMAT_R16_FLOAT, VK_FORMAT_R16_SFLOAT, ID, 1, 1, 2, 2, N, 0),
    ROW("G16R16F", D3DFMT_G16R16F, DXGI_FORMAT_R16G16_FLOAT, VK_FORMAT_R16G16_SFLOAT, ID, 1, 1, 4,
        4, N, 0),
    ROW("A16B16G16R16F", D3DFMT_A16B16G16R16F, DXGI_FORMAT_R16G16B16A16_FLOAT,
        VK_FORMAT_R16G16B16A16_SFLOAT, ID, 1, 1, 8, 8, N, 0),
    ROW("R32F", D3DFMT_R32F, DXGI_FORMAT_R32_FLOAT, VK_FORMAT_R32_SFLOAT, ID, 1, 1, 4, 4, N, 0),
    ROW("G32R32F", D3DFMT_G32R32F, DXGI_FORMAT_R32G32_FLOAT, VK_FORMAT_R32G32_SFLOAT, ID, 1, 1, 8,
        8, N, 0),
    ROW("A32B32G32R32F", D3DFMT_A32B32G32R32F, DXGI_FORMAT_R32G32B32A32_FLOAT,
        VK_FORMAT_R32G32B32A32_SFLOAT, ID, 1, 1, 16, 16, N, 0),
    // Block compression.
    ROW("DXT1", D3DFMT_DXT1, DXGI_FORMAT_BC1_UNORM, VK_FORMAT_BC1_RGBA_UNORM_BLOCK, ID, 4, 4, 8, 8,
        N, C),
    ROW("DXT2", D3DFMT_DXT2, 0, VK_FORMAT_BC2_UNORM_BLOCK, ID, 4, 4, 16, 16, N, C),
    ROW("DXT3", D3DFMT_DXT3, DXGI_FORMAT_BC2_UNORM, VK_FORMAT_BC2_UNORM_BLOCK, ID, 4, 4, 16, 16, N,
        C),
    ROW("DXT4", D3DFMT_DXT4, 0, VK_FORMAT_BC3_UNORM_BLOCK, ID, 4, 4, 16, 16, N, C),
    ROW("DXT5", D3DFMT_DXT5, DXGI_FORMAT_BC3_UNORM, VK_FORMAT_BC3_UNORM_BLOCK, ID, 4, 4, 16, 16, N,
        C),
    ROW("ATI1", D3DFMT_ATI1, DXGI_FORMAT_BC4_UNORM, VK_FORMAT_BC4_UNORM_BLOCK, ID, 4, 4, 8, 8, N,
        C),
    ROW("ATI2", D3DFMT_ATI2, DXGI_FORMAT_BC5_UNORM, VK_FORMAT_BC5_UNORM_BLOCK, ID, 4, 4, 16, 16, N,
        C),
    // Depth and stencil; INTZ, DF16 and DF24 are the samplable ones.
    ROW("D16", D3DFMT_D16, DXGI_FORMAT_D16_UNORM, VK_FORMAT_D16_UNORM, ID, 1, 1, 2, 2, N, D),
    ROW("D16_LOCKABLE", D3DFMT_D16_LOCKABLE, 0, VK_FORMAT_D16_UNORM, ID, 1, 1, 2, 2, N, D),
    ROW("DF16", D3DFMT_DF16, 0, VK_FORMAT_D16_UNORM, ID, 1, 1, 2, 2, N, D),
    ROW("D32", D3DFMT_D32, 0, VK_FORMAT_D32_SFLOAT, ID, 1, 1, 4, 4, Conversion::d32_unorm, D),
    ROW("D32F_LOCKABLE", D3DFMT_D32F_LOCKABLE, DXGI_FORMAT_D32_FLOAT, VK_FORMAT_D32_SFLOAT, ID, 1,
        1, 4, 4, N, D),
    ROW("D24S8", D3DFMT_D24S8, 0, VK_FORMAT_D24_UNORM_S8_UINT, ID, 1, 1, 4, 5, Conversion::d24s8,
        D | S),
    ROW("D24X8", D3DFMT_D24X8, 0, VK_FORMAT_D24_UNORM_S8_UINT, ID, 1, 1, 4, 5, Conversion::d24s8,
        D | S),
    ROW("D24X4S4", D3DFMT_D24X4S4, 0, VK_FORMAT_D24_UNORM_S8_UINT, ID, 1, 1, 4, 5,
        Conversion::d24s8, D | S),
    ROW("INTZ", D3DFMT_INTZ, 0, VK_FORMAT_D24_UNORM_S8_UINT, ID, 1, 1, 4, 5, Conversion::d24s8,
        D | S),
    ROW("DF24", D3DFMT_DF24, 0, VK_FORMAT_D24_UNORM_S8_UINT, ID, 1, 1, 4, 5, Conversion::d24s8,
        D | S),
    // Video formats, converted to RGB on the CPU.
    ROW("YUY2", D3DFMT_YUY2, DXGI_FORMAT_YUY2, VK_FORMAT_B8G8R8A8_UNORM, XA, 2, 1, 4, 4,
        Conversion::yuy2, Y),
    ROW("UYVY", D3DFMT_UYVY, 0, VK_FORMAT_B8G8R8A8_UNORM, XA, 2, 1, 4, 4, Conversion::uyvy, Y),
    ROW("NV12", D3DFMT_NV12, DXGI_FORMAT_NV12, VK_FORMAT_B8G8R8A8_UNORM, XA, 1, 1, 1, 4,
        Conversion::nv12, Y | P),
    ROW("YV12", D3DFMT_YV12, 0, VK_FORMAT_B8G8R8A8_UNORM, XA, 1, 1, 1, 4, Conversion::yv12, Y | P),

    // DXGI-only formats.
    ROW("R32G32B32A32_UINT", 0, DXGI_FORMAT_R32G32B32A32_UINT, VK_FORMAT_R32G32B32A32_UINT, ID, 1,
        1, 16, 16, N, IN),
    ROW("R32G32B32A32_SINT", 0, DXGI_FORMAT_R32G32B32A32_SINT, VK_FORMAT_R32G32B32A32_SINT, ID, 1,
        1, 16, 16, N, IN),
    ROW("R32G32B32_FLOAT", 0, DXGI_FORMAT_R32G32B32_FLOAT, VK_FORMAT_R32G32B32_SFLOAT, ID, 1, 1, 12,
        12, N, 0),
    ROW("R32G32B32_UINT", 0, DXGI_FORMAT_R32G32B32_UINT, VK_FORMAT_R32G32B32_UINT, ID, 1, 1, 12, 12,
        N, IN),
    ROW("R32G32B32_SINT", 0, DXGI_FORMAT_R32G32B32_SINT, VK_FORMAT_R32G32B32_SINT, ID, 1, 1, 12, 12,
        N, IN),
    ROW("R16G16B16A16_UINT", 0, DXGI_FORMAT_R16G16B16A16_UINT, VK_FORMAT_R16G16B16A16_UINT, ID, 1,
        1, 8, 8, N, IN),
    ROW("R16G16B16A16_SNORM", 0, DXGI_FORMAT_R16G16B16A16_SNORM, VK_FORMAT_R16G16B16A16_SNORM, ID,
        1, 1, 8, 8, N, 0),
    ROW("R16G16B16A16_SINT", 0, DXGI_FORMAT_R16G16B16A16_SINT, VK_FORMAT_R16G16B16A16_SINT, ID, 1,
        1, 8, 8, N, IN),
    ROW("R32G32_UINT", 0, DXGI_FORMAT_R32G32_UINT, VK_FORMAT_R32G32_UINT, ID, 1, 1, 8, 8, N, IN),
    ROW("R32G32_SINT", 0, DXGI_FORMAT_R32G32_SINT, VK_FORMAT_R32G32_SINT, ID, 1, 1, 8, 8, N, IN),
    ROW("D24_UNORM_S8_UINT", 0, DXGI_FORMAT_D24_UNORM_S8_UINT, VK_FORMAT_D24_UNORM_S8_UINT, ID, 1,
        1, 4, 5, Conversion::d24s8_dxgi, D | S),
    ROW("D32_FLOAT_S8X24_UINT", 0, DXGI_FORMAT_D32_FLOAT_S8X24_UINT, VK_FORMAT_D32_SFLOAT_S8_UINT,
        ID, 1, 1, 8, 5, Conversion::d32s8x24, D | S),
    ROW("R10G10B10A2_UINT", 0, DXGI_FORMAT_R10G10B10A2_UINT, VK_FORMAT_A2B10G10R10_UINT_PACK32, ID,
        1, 1, 4, 4, N, IN),
    ROW("R11G11B10_FLOAT", 0, DXGI_FORMAT_R11G11B10_FLOAT, VK_FORMAT_B10G11R11_UFLOAT_PACK32, ID, 1,
        1, 4, 4, N, 0),
    ROW("R8G8B8A8_UNORM_SRGB", 0, DXGI_FORMAT_R8G8B8A8_UNORM_SRGB, VK_FORMAT_R8G8B8A8_SRGB, ID, 1,
        1, 4, 4, N, SR),
    ROW("R8G8B8A8_UINT", 0, DXGI_FORMAT_R8G8B8A8_UINT, VK_FORMAT_R8G8B8A8_UINT, ID, 1, 1, 4, 4, N,
        IN),
    ROW("R8G8B8A8_SINT", 0, DXGI_FORMAT_R8G8B8A8_SINT, VK_FORMAT_R8G8B8A8_SINT, ID, 1, 1, 4, 4, N,
        IN),
    ROW("R16G16_UINT", 0, DXGI_FORMAT_R16G16_UINT, VK_FORMAT_R16G16_UINT, ID, 1, 1, 4, 4, N, IN),
    ROW("R16G16_SINT", 0, DXGI_FORMAT_R16G16_SINT, VK_FORMAT_R16G16_SINT, ID, 1, 1, 4, 4, N, IN),
    ROW("R32_UINT", 0, DXGI_FORMAT_R32_UINT, VK_FORMAT_R32_UINT, ID, 1, 1, 4, 4, N, IN),
    ROW("R32_SINT", 0, DXGI_FORMAT_R32_SINT, VK_FORMAT_R32_SINT, ID, 1, 1, 4, 4, N, IN),
    ROW("R8G8_UNORM", 0, DXGI_FORMAT_R8G8_UNORM, VK_FORMAT_R8G8_UNORM, ID, 1, 1, 2, 2, N, 0),
    ROW("R8G8_UINT", 0, DXGI_FORMAT_R8G8_UINT, VK_FORMAT_R8G8_UINT, ID, 1, 1, 2, 2, N, IN),
    ROW("R8G8_SNORM", 0, DXGI_FORMAT_R8G8_SNORM, VK_FORMAT_R8G8_SNORM, ID, 1, 1, 2, 2, N, 0),
    ROW("R8G8_SINT", 0, DXGI_FORMAT_R8G8_SINT, VK_FORMAT_R8G8_SINT, ID, 1, 1, 2, 2, N, IN),
    ROW("R16_UNORM", 0, DXGI_FORMAT_R16_UNORM, VK_FORMAT_R16_UNORM, ID, 1, 1, 2, 2, N, 0),
    ROW("R16_UINT", 0, DXGI_FORMAT_R16_UINT, VK_FORMAT_R16_UINT, ID, 1, 1, 2, 2, N, IN),
    ROW("R16_SNORM", 0, DXGI_FORMAT_R16_SNORM, VK_FORMAT_R16_SNORM, ID, 1, 1, 2, 2, N, 0),
    ROW("R16_SINT", 0, DXGI_FORMAT_R16_SINT, VK_FORMAT_R16_SINT, ID, 1, 1, 2, 2, N, IN),
    ROW("R8_UNORM", 0, DXGI_FORMAT_R8_UNORM, VK_FORMAT_R8_UNORM, ID, 1, 1, 1, 1, N, 0),
    ROW("R8_UINT", 0, DXGI_FORMAT_R8_UINT, VK_FORMAT_R8_UINT, ID, 1, 1, 1, 1, N, IN),
    ROW("R8_SNORM", 0, DXGI_FORMAT_R8_SNORM, VK_FORMAT_R8_SNORM, ID, 1, 1, 1, 1, N, 0),
    ROW("R8_SINT", 0, DXGI_FORMAT_R8_SINT, VK_FORMAT_R8_SINT, ID, 1, 1, 1, 1, N, IN),
    ROW("R9G9B9E5_SHAREDEXP", 0, DXGI_FORMAT_R9G9B9E5_SHAREDEXP, VK_FORMAT_E5B9G9R9_UFLOAT_PACK32,
        ID, 1, 1, 4, 4, N, 0),
    ROW("BC1_UNORM_SRGB", 0, DXGI_FORMAT_BC1_UNORM_SRGB, VK_FORMAT_BC1_RGBA_SRGB_BLOCK, ID, 4, 4, 8,
        8, N, C | SR),
    ROW("BC2_UNORM_SRGB", 0, DXGI_FORMAT_BC2_UNORM_SRGB, VK_FORMAT_BC2_SRGB_BLOCK, ID, 4, 4, 16, 16,
        N, C | SR),
    ROW("BC3_UNORM_SRGB", 0, DXGI_FORMAT_BC3_UNORM_SRGB, VK_FORMAT_BC3_SRGB_BLOCK, ID, 4, 4, 16, 16,
        N, C | SR),
    ROW("BC4_SNORM", 0, DXGI_FORMAT_BC4_SNORM, VK_FORMAT_BC4_SNORM_BLOCK, ID, 4, 4, 8, 8, N, C),
    ROW("BC5_SNORM", 0, DXGI_FORMAT_BC5_SNORM, VK_FORMAT_BC5_SNORM_BLOCK, ID, 4, 4, 16, 16, N, C),
    ROW("BC6H_UF16", 0, DXGI_FORMAT_BC6H_UF16, VK_FORMAT_BC6H_UFLOAT_BLOCK, ID, 4, 4, 16, 16, N, C),
    ROW("BC6H_SF16", 0, DXGI_FORMAT_BC6H_SF16, VK_FORMAT_BC6H_SFLOAT_BLOCK, ID, 4, 4, 16, 16, N, C),
    ROW("BC7_UNORM", 0, DXGI_FORMAT_BC7_UNORM, VK_FORMAT_BC7_UNORM_BLOCK, ID, 4, 4, 16, 16, N, C),
    ROW("BC7_UNORM_SRGB", 0, DXGI_FORMAT_BC7_UNORM_SRGB, VK_FORMAT_BC7_SRGB_BLOCK, ID, 4, 4, 16, 16,
        N, C | SR),
    ROW("B8G8R8A8_UNORM_SRGB", 0, DXGI_FORMAT_B8G8R8A8_UNORM_SRGB, VK_FORMAT_B8G8R8A8_SRGB, ID, 1,
        1, 4, 4, N, SR),
    ROW("B8G8R8X8_UNORM_SRGB", 0, DXGI_FORMAT_B8G8R8X8_UNORM_SRGB, VK_FORMAT_B8G8R8A8_SRGB, XA, 1,
        1, 4, 4, N, SR),
    // Typeless formats: the image takes the unsigned or depth format and
    // allows views of the others.
    TROW("R32G32B32A32_TYPELESS", DXGI_FORMAT_R32G32B32A32_TYPELESS, VK_FORMAT_R32G32B32A32_UINT,
         16, VK_FORMAT_UNDEFINED),
    TROW("R32G32B32_TYPELESS", DXGI_FORMAT_R32G32B32_TYPELESS, VK_FORMAT_R32G32B32_UINT, 12,
         VK_FORMAT_UNDEFINED),
    TROW("R16G16B16A16_TYPELESS", DXGI_FORMAT_R16G16B16A16_TYPELESS, VK_FORMAT_R16G16B16A16_UINT, 8,
         VK_FORMAT_UNDEFINED),
    TROW("R32G32_TYPELESS", DXGI_FORMAT_R32G32_TYPELESS, VK_FORMAT_R32G32_UINT, 8,
         VK_FORMAT_UNDEFINED),
    TROW("R32G8X24_TYPELESS", DXGI_FORMAT_R32G8X24_TYPELESS, VK_FORMAT_R32G32_UINT, 8,
         VK_FORMAT_D32_SFLOAT_S8_UINT),
    TROW("R10G10B10A2_TYPELESS", DXGI_FORMAT_R10G10B10A2_TYPELESS,
         VK_FORMAT_A2B10G10R10_UINT_PACK32, 4, VK_FORMAT_UNDEFINED),
    TROW("R8G8B8A8_TYPELESS", DXGI_FORMAT_R8G8B8A8_TYPELESS, VK_FORMAT_R8G8B8A8_UINT, 4,
         VK_FORMAT_UNDEFINED),
    TROW("R16G16_TYPELESS", DXGI_FORMAT_R16G16_TYPELESS, VK_FORMAT_R16G16_UINT, 4,
         VK_FORMAT_UNDEFINED),
    TROW("R32_TYPELESS", DXGI_FORMAT_R32_TYPELESS, VK_FORMAT_R32_UINT, 4, VK_FORMAT_D32_SFLOAT),
    TROW("R24G8_TYPELESS", DXGI_FORMAT_R24G8_TYPELESS, VK_FORMAT_R32_UINT, 4,
         VK_FORMAT_D24_UNORM_S8_UINT),
    TROW("R8G8_TYPELESS", DXGI_FORMAT_R8G8_TYPELESS, VK_FORMAT_R8G8_UINT, 2, VK_FORMAT_UNDEFINED),
    TROW("R16_TYPELESS", DXGI_FORMAT_R16_TYPELESS, VK_FORMAT_R16_UINT, 2, VK_FORMAT_D16_UNORM),
    TROW("R8_TYPELESS", DXGI_FORMAT_R8_TYPELESS, VK_FORMAT_R8_UINT, 1, VK_FORMAT_UNDEFINED),
    TROW("B8G8R8A8_TYPELESS", DXGI_FORMAT_B8G8R8A8_TYPELESS, VK_FORMAT_B8G8R8A8_UNORM, 4,
         VK_FORMAT_UNDEFINED),
    TROW("B8G8R8X8_TYPELESS", DXGI_FORMAT_B8G8R8X8_TYPELESS, VK_FORMAT_B8G8R8A8_UNORM, 4,
         VK_FORMAT_UNDEFINED),
    FormatInfo{"BC1_TYPELESS", 0, DXGI_FORMAT_BC1_TYPELESS, VK_FORMAT_BC1_RGBA_UNORM_BLOCK, ID, 4,
               4, 8, 8, N, uint16_t(C | T), VK_FORMAT_UNDEFINED},
    FormatInfo{"BC2_TYPELESS", 0, DXGI_FORMAT_BC2_TYPELESS, VK_FORMAT_BC2_UNORM_BLOCK, ID, 4, 4, 16,
               16, N, uint16_t(C | T), VK_FORMAT_UNDEFINED},
    FormatInfo{"BC3_TYPELESS", 0, DXGI_FORMAT_BC3_TYPELESS, VK_FORMAT_BC3_UNORM_BLOCK, ID, 4, 4, 16,
               16, N, uint16_t(C | T), VK_FORMAT_UNDEFINED},
    FormatInfo{"BC4_TYPELESS", 0, DXGI_FORMAT_BC4_TYPELESS, VK_FORMAT_BC4_UNORM_BLOCK, ID, 4, 4, 8,
               8, N, uint16_t(C | T), VK_FORMAT_UNDEFINED},
    FormatInfo{"BC5_TYPELESS", 0, DXGI_FORMAT_BC5_TYPELESS, VK_FORMAT_BC5_UNORM_BLOCK, ID, 4, 4, 16,
               16, N, uint16_t(C | T), VK_FORMAT_UNDEFINED},
    FormatInfo{"BC6H_TYPELESS", 0, DXGI_FORMAT_BC6H_TYPELESS, VK_FORMAT_BC6H_UFLOAT_BLOCK, ID, 4, 4,
               16, 16, N, uint16_t(C | T), VK_FORMAT_UNDEFINED},
    FormatInfo{"BC7_TYPELESS", 0, DXGI_FORMAT_BC7_TYPELESS, VK_FORMAT_BC7_UNORM_BLOCK, ID, 4, 4, 16,
               16, N, uint16_t(C | T), VK_FORMAT_UNDEFINED},
    // Depth views of typeless depth images.
    ROW("R32_FLOAT_X8X24_TYPELESS", 0, DXGI_FORMAT_R32_FLOAT_X8X24_TYPELESS,
        VK_FORMAT_D32_SFLOAT_S8_UINT, ID, 1, 1, 8, 5, Conversion::d32s8x24, D | S),
    ROW("R24_UNORM_X8_TYPELESS", 0, DXGI_FORMAT_R24_UNORM_X8_TYPELESS, VK_FORMAT_D24_UNORM_S8_UINT,
        ID, 1, 1, 4, 5, Conversion::d24s8_dxgi, D | S),
};

#undef ROW
#undef TROW

// Scales a signed value so that max becomes 32767, rounding to nearest. With max 15, an input of 7
// gives 7 * 32767 / 15 = 15291. The caller must keep value at or below max, since only the low end
// is clamped.
int16_t snorm16_from_signed(int value, int max)
{
    // Two's complement has one more negative value than positive ones. A 5-bit -16 would scale to
    // about -34951, which doesn't fit in 16 bits, so it is treated as -15 and gives -32767.
    if (value < -max) {
        value = -max;
    }
    return int16_t(lrint(double(value) * 32767.0 / max));
}

// Writes 8 bytes, the vk_bytes of the bump formats that use it.
void put_snorm4(uint8_t *dst, int16_t r, int16_t g, int16_t b, int16_t a)
{
    // Goes through a local array and memcpy because dst is a byte pointer with no promise of
    // 16-bit alignment.
    int16_t v[4] = {r, g, b, a};
    memcpy(dst, v, sizeof(v));
}

// Widens a two's complement field of the given number of bits. The bits above the field must
// already be zero, so callers mask first.
int sign_extend(uint32_t value, int bits)
{
    // Flipping the sign bit and subtracting it again leaves positive values alone and wraps
    // negative ones. For 5 bits, 0x1f becomes 0x0f - 0x10 = -1, while 0x0f becomes 0x1f - 0x10 =
    // 15.
    uint32_t m = 1u << (bits - 1);
    return int((value ^ m) - m);
}

} // namespace

// Exposes the whole table for iteration. count must point to writable storage, and the array is
// static, so the caller doesn't free it.
const FormatInfo *format_table(size_t *count)
{
    *count = std::size(table);
    return table;
}

// Scans the table in order and returns the static row, or null for a number that no row carries.
const FormatInfo *format_d3d9(uint32_t format)
{
    // Rows that exist only in DXGI store 0 here, so without this test a lookup of 0 would return
    // R32G32B32A32_UINT.
    if (format == 0) {
        return nullptr;
    }
    for (const auto &f : table) {
        if (f.d3d9 == format) {
            return &f;
        }
    }
    return nullptr;
}

// Works like format_d3d9 but on the DXGI column, so rows such as YUY2 that carry both numbers are
// found by either function.
const FormatInfo *format_dxgi(uint32_t format)
{
    // Many Direct3D 9 rows have no DXGI number, and 0 would otherwise match the first of them,
    // X1R5G5B5.
    if (format == 0) {
        return nullptr;
    }
    for (const auto &f : table) {
        if (f.dxgi == format) {
            return &f;
        }
    }
    return nullptr;
}

// Decides by the Vulkan format alone, because one typeless row can stand for two kinds of image.
// For R32_TYPELESS, its vk of R32_UINT gives colour and its depth_vk of D32_SFLOAT gives depth.
VkImageAspectFlags format_aspects(const FormatInfo *f, VkFormat vk)
{
    switch (vk) {
    case VK_FORMAT_D16_UNORM:
    case VK_FORMAT_D32_SFLOAT:
    case VK_FORMAT_X8_D24_UNORM_PACK32:
        return VK_IMAGE_ASPECT_DEPTH_BIT;
    case VK_FORMAT_D24_UNORM_S8_UINT:
    case VK_FORMAT_D32_SFLOAT_S8_UINT:
    case VK_FORMAT_D16_UNORM_S8_UINT:
        return VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;
    // Everything else counts as colour, including VK_FORMAT_UNDEFINED. The cast only marks the
    // parameter as deliberately unused.
    default:
        (void)f;
        return VK_IMAGE_ASPECT_COLOR_BIT;
    }
}

// Tells whether a resolve from texture may be carried out in the format as. The target has to be
// an ordinary colour format, and a null on either side gives false.
bool format_resolves_as(const FormatInfo *texture, const FormatInfo *as)
{
    // The null tests come first because the later terms read through both pointers.
    if (!texture || !as || as->vk == VK_FORMAT_UNDEFINED || format_cpu_authoritative(as) ||
        (as->flags &
         (FORMAT_TYPELESS | FORMAT_INTEGER | FORMAT_DEPTH | FORMAT_COMPRESSED | FORMAT_YUV))) {
        return false;
    }
    // Equal Vulkan formats are enough, so X8R8G8B8 and A8R8G8B8 match. A typeless texture also
    // accepts a target of the same pixel size, as R8G8B8A8_TYPELESS does for R8G8B8A8_UNORM. The
    // block width test keeps out compressed families: BC1_TYPELESS has 8 bytes per block, the same
    // count as one R16G16B16A16_FLOAT pixel.
    return texture->vk == as->vk ||
           ((texture->flags & FORMAT_TYPELESS) && !(texture->flags & FORMAT_DEPTH) &&
            texture->vk_bytes == as->vk_bytes && texture->block_width == 1);
}

// A typeless depth family's colour member and its depth-stencil members.
static bool depth_family(const FormatInfo *typeless, const FormatInfo *depth)
{
    // The arguments are not interchangeable: the typeless row comes first. R24G8_TYPELESS and
    // D24_UNORM_S8_UINT agree in depth format and in their 4 bytes. The Direct3D 9 D24S8 row
    // agrees in both too, but has no DXGI number and packs its bits in another order, so the dxgi
    // test turns it away.
    return (typeless->flags & FORMAT_TYPELESS) && typeless->depth_vk != VK_FORMAT_UNDEFINED &&
           typeless->depth_vk == depth->vk && depth->dxgi && format_depth_stencil_pair(depth) &&
           typeless->block_bytes == depth->block_bytes;
}

// Tells whether bytes in the Direct3D layout of one format can be copied as the other without
// conversion. The answer is the same whichever way round the two are given.
bool format_copy_compatible(const FormatInfo *a, const FormatInfo *b)
{
    if (!a || !b) {
        return false;
    }
    // The block shape and size must match, and so must the conversion, since that names the bit
    // layout: D24S8 and D24_UNORM_S8_UINT both take 4 bytes but place stencil at opposite ends.
    // The exclusive or finds a depth or stencil flag that only one side has, which refuses R32F
    // against D32_FLOAT. Typeless depth rows carry neither flag nor conversion, so depth_family
    // admits them separately, tried in both orders.
    return a == b ||
           (a->block_bytes == b->block_bytes && a->block_width == b->block_width &&
            a->block_height == b->block_height && a->conversion == b->conversion &&
            !((a->flags ^ b->flags) & (FORMAT_DEPTH | FORMAT_STENCIL))) ||
           depth_family(a, b) || depth_family(b, a);
}

// Gives the bytes in one row of blocks in Direct3D memory, with no padding for alignment.
uint64_t format_pitch(const FormatInfo *f, uint32_t width)
{
    // Rounds up to whole blocks, in 64 bits so that a width near the 32-bit limit can't wrap. DXT1
    // at width 5 takes (5 + 3) / 4 = 2 blocks, or 16 bytes; YUY2 at width 3 takes 2 pairs, or 8
    // bytes.
    uint64_t blocks = (uint64_t(width) + f->block_width - 1) / f->block_width;
    return blocks * f->block_bytes;
}

// Counts rows of format_pitch bytes, which are rows of blocks for compressed formats.
uint64_t format_rows(const FormatInfo *f, uint32_t height)
{
    uint64_t rows = (uint64_t(height) + f->block_height - 1) / f->block_height;
    // Both planar formats append half-height chroma, rounded up. NV12 at height 5 has 5 + 3 = 8
    // rows. YV12 has two chroma planes at half the pitch, which together fill the same number of
    // full rows.
    if (f->flags & FORMAT_PLANAR) {
        rows += (uint64_t(height) + 1) / 2;
    }
    return rows;
}

// Holds for rows that follow each other without padding; NV12 at 4 x 4 gives 4 * 6 = 24 bytes. A
// surface with a larger pitch needs that pitch times format_rows instead.
uint64_t format_size(const FormatInfo *f, uint32_t width, uint32_t height)
{
    return format_pitch(f, width) * format_rows(f, height);
}

// Gives the distance between rows on the packed Vulkan side, which both copy functions use.
uint64_t format_vk_pitch(const FormatInfo *f, uint32_t width)
{
    // The literal 4 relies on the rows flagged as compressed having 4 x 4 blocks.
    if (f->flags & FORMAT_COMPRESSED) {
        return (uint64_t(width) + 3) / 4 * f->vk_bytes;
    }
    // Covers the depth plane alone. vk_bytes is 5 for these formats, but the stencil bytes sit in
    // their own plane behind the depth words, so D24S8 at width 10 has a pitch of 40, not 50.
    if (format_depth_stencil_pair(f)) {
        return uint64_t(width) * 4;
    }
    return uint64_t(width) * f->vk_bytes;
}

// Gives the size to allocate for the packed copy.
uint64_t format_vk_size(const FormatInfo *f, uint32_t width, uint32_t height)
{
    if (f->flags & FORMAT_COMPRESSED) {
        return format_vk_pitch(f, width) * ((uint64_t(height) + 3) / 4);
    }
    // For a depth and stencil pair this includes both planes: 10 x 10 gives 400 bytes of depth and
    // 100 of stencil. Multiplying format_vk_pitch by the height would miss the stencil.
    return uint64_t(width) * height * f->vk_bytes;
}

// Converts a Direct3D surface into the packed layout. dst must hold format_vk_size bytes and must
// not overlap src. src_pitch may exceed format_pitch, since source rows are found by that distance
// alone.
void format_to_vk(const FormatInfo *f, const uint8_t *src, uint64_t src_pitch, uint32_t width,
                  uint32_t height, uint8_t *dst)
{
    uint64_t dst_pitch = format_vk_pitch(f, width);
    // For compressed data one step moves a row of blocks, so height 5 makes two steps.
    uint64_t rows = (f->flags & FORMAT_COMPRESSED) ? (uint64_t(height) + 3) / 4 : height;
    switch (f->conversion) {
    case Conversion::none: {
        for (uint64_t y = 0; y < rows; y++) {
            // Copies only the packed row length, so padding at the end of a source row is neither
            // read nor carried over.
            memcpy(dst + y * dst_pitch, src + y * src_pitch, dst_pitch);
        }
        return;
    }
    case Conversion::d24s8:
    case Conversion::d24s8_dxgi: {
        // Direct3D 9 keeps depth above stencil, DXGI below it.
        const bool dxgi = f->conversion == Conversion::d24s8_dxgi;
        // The stencil plane starts right after width * height depth words, the place that
        // format_vk_size reserves for it.
        uint8_t *stencil = dst + uint64_t(width) * height * 4;
        for (uint32_t y = 0; y < height; y++) {
            for (uint32_t x = 0; x < width; x++) {
                uint32_t v;
                memcpy(&v, src + y * src_pitch + x * 4, 4);
                // Vulkan copies 24-bit depth in the low bits of a 32-bit word. The word 0xABCDEF12
                // splits into depth 0xABCDEF and stencil 0x12 in the Direct3D 9 order, but into
                // depth 0xCDEF12 and stencil 0xAB in the DXGI order.
                uint32_t depth = dxgi ? v & 0xffffff : v >> 8;
                memcpy(dst + (uint64_t(y) * width + x) * 4, &depth, 4);
                stencil[uint64_t(y) * width + x] = uint8_t(dxgi ? v >> 24 : v);
            }
        }
        return;
    }
    case Conversion::d32s8x24: {
        uint8_t *stencil = dst + uint64_t(width) * height * 4;
        for (uint32_t y = 0; y < height; y++) {
            for (uint32_t x = 0; x < width; x++) {
                // A source texel is 8 bytes: the float depth, the stencil byte, then three bytes
                // that are skipped.
                const uint8_t *texel = src + y * src_pitch + x * 8;
                memcpy(dst + (uint64_t(y) * width + x) * 4, texel, 4);
                stencil[uint64_t(y) * width + x] = texel[4];
            }
        }
        return;
    }
    case Conversion::d32_unorm: {
        for (uint32_t y = 0; y < height; y++) {
            for (uint32_t x = 0; x < width; x++) {
                uint32_t v;
                memcpy(&v, src + y * src_pitch + x * 4, 4);
                // Vulkan has no 32-bit normalised depth, so the integer becomes a float from 0 to
                // 1, with 0xffffffff giving 1. The division is done in double, which holds any
                // 32-bit integer exactly; the float then keeps about 24 significant bits, so a
                // round trip may change the low ones.
                float d = float(double(v) / 4294967295.0);
                memcpy(dst + (uint64_t(y) * width + x) * 4, &d, 4);
            }
        }
        return;
    }
    // The remaining conversions write a whole pixel at a time and share the loop below.
    default:
        break;
    }
    for (uint32_t y = 0; y < height; y++) {
        const uint8_t *s = src + y * src_pitch;
        uint8_t *d = dst + y * dst_pitch;
        for (uint32_t x = 0; x < width; x++) {
            uint8_t *o = d + uint64_t(x) * f->vk_bytes;
            switch (f->conversion) {
            case Conversion::a4l4: {
                uint8_t v = s[x];
                // Luminance is the low nibble and alpha the high one. Multiplying by 17 repeats
                // the nibble, so 0xA becomes 0xAA and 0xF becomes 255.
                o[0] = uint8_t((v & 0xf) * 17);
                o[1] = uint8_t((v >> 4) * 17);
                break;
            }
            case Conversion::r8g8b8:
                // Direct3D stores R8G8B8 as blue, green, red in memory, which is already the order
                // of the target, so the bytes need no swap.
                o[0] = s[x * 3];
                o[1] = s[x * 3 + 1];
                o[2] = s[x * 3 + 2];
                o[3] = 255;
                break;
            case Conversion::l6v5u5: {
                // Builds the little-endian word from bytes, so neither alignment nor host byte
                // order matters.
                uint16_t v = uint16_t(s[x * 2] | s[x * 2 + 1] << 8);
                int u5 = sign_extend(v & 0x1f, 5), v5 = sign_extend((v >> 5) & 0x1f, 5);
                int l6 = v >> 10;
                // U and V are signed and go through the clamping helper. Luminance is unsigned and
                // fills just the positive half: 63 becomes 32767 and 32 becomes 16644. Alpha is
                // fixed at 1.
                put_snorm4(o, snorm16_from_signed(u5, 15), snorm16_from_signed(v5, 15),
                           int16_t(lrint(l6 * 32767.0 / 63)), 32767);
                break;
            }
            case Conversion::x8l8v8u8: {
                const uint8_t *p = s + x * 4;
                // The casts to int8_t make the first two bytes signed, so 0x80 is -128 and ends as
                // -32767. The third byte is unsigned luminance from 0 to 32767, and the fourth is
                // ignored.
                put_snorm4(o, snorm16_from_signed(int8_t(p[0]), 127),
                           snorm16_from_signed(int8_t(p[1]), 127),
                           int16_t(lrint(p[2] * 32767.0 / 255)), 32767);
                break;
            }
            case Conversion::cxv8u8: {
                double u = int8_t(s[x * 2]) / 127.0, v = int8_t(s[x * 2 + 1]) / 127.0;
                // The byte -128 gives about -1.008, which would scale to -33025 and not fit in 16
                // bits.
                u = u < -1 ? -1 : u;
                v = v < -1 ? -1 : v;
                // The third component is derived as the one that completes a unit vector. U and V
                // of 0 give 1. With both at 127 the difference is -1, so the test gives 0 rather
                // than the square root of a negative number.
                double c2 = 1 - u * u - v * v;
                double c = c2 > 0 ? sqrt(c2) : 0;
                put_snorm4(o, int16_t(lrint(u * 32767)), int16_t(lrint(v * 32767)),
                           int16_t(lrint(c * 32767)), 32767);
                break;
            }
            case Conversion::yuy2: {
                // Four bytes hold Y0, U, Y1, V for two neighbouring pixels, which share the
                // chroma. Pixel 3 uses the group at byte 4 and takes its luma from p[2].
                const uint8_t *p = s + (x / 2) * 4;
                yuv_to_bgra(YuvMatrix::bt601, p[(x & 1) * 2], p[1], p[3], o);
                break;
            }
            case Conversion::uyvy: {
                // The same pairing as yuy2 with chroma first: U, Y0, V, Y1, so luma is at byte 1
                // or 3 of the group.
                const uint8_t *p = s + (x / 2) * 4;
                yuv_to_bgra(YuvMatrix::bt601, p[1 + (x & 1) * 2], p[0], p[2], o);
                break;
            }
            case Conversion::nv12: {
                // Interleaved U and V follow the luma rows at the same pitch, one pair for 2 x 2
                // pixels. Pixel x 5, y 3 reads bytes 4 and 5 of chroma row 1. The plane is found
                // from height, so height has to be that of the full surface, not of a part of it.
                // The planar formats use the BT.709 matrix where the packed ones use BT.601.
                const uint8_t *uv = src + uint64_t(height) * src_pitch + (y / 2) * src_pitch;
                yuv_to_bgra(YuvMatrix::bt709, s[x], uv[(x / 2) * 2], uv[(x / 2) * 2 + 1], o);
                break;
            }
            case Conversion::yv12: {
                // The V plane comes first, then U, at half the luma pitch. With pitch 8 and height
                // 4, V starts at byte 32 and U at 32 + 2 * 4 = 40, and the data ends at 48,
                // matching format_size for width 8.
                uint64_t chroma_pitch = src_pitch / 2;
                const uint8_t *vplane = src + uint64_t(height) * src_pitch;
                const uint8_t *uplane = vplane + uint64_t((height + 1) / 2) * chroma_pitch;
                uint64_t at = (y / 2) * chroma_pitch + x / 2;
                yuv_to_bgra(YuvMatrix::bt709, s[x], uplane[at], vplane[at], o);
                break;
            }
            default:
                break;
            }
        }
    }
}

// Does the reverse of format_to_vk for the formats that can be read back. src is in the packed
// layout, and dst rows lie dst_pitch bytes apart, which must be no less than the row being
// written.
void format_from_vk(const FormatInfo *f, const uint8_t *src, uint32_t width, uint32_t height,
                    uint8_t *dst, uint64_t dst_pitch)
{
    uint64_t src_pitch = format_vk_pitch(f, width);
    uint64_t rows = (f->flags & FORMAT_COMPRESSED) ? (uint64_t(height) + 3) / 4 : height;
    switch (f->conversion) {
    case Conversion::none:
        for (uint64_t y = 0; y < rows; y++) {
            // Writes the packed row length, leaving any padding between destination rows as it
            // was.
            memcpy(dst + y * dst_pitch, src + y * src_pitch, src_pitch);
        }
        return;
    case Conversion::d24s8:
    case Conversion::d24s8_dxgi: {
        const bool dxgi = f->conversion == Conversion::d24s8_dxgi;
        const uint8_t *stencil = src + uint64_t(width) * height * 4;
        for (uint32_t y = 0; y < height; y++) {
            for (uint32_t x = 0; x < width; x++) {
                uint32_t depth;
                memcpy(&depth, src + (uint64_t(y) * width + x) * 4, 4);
                // Widened to 32 bits before the shift by 24, which could overflow a signed int if
                // the byte were promoted instead.
                uint32_t s8 = stencil[uint64_t(y) * width + x];
                // The mask drops the top byte of the depth word, which Vulkan leaves undefined
                // after a copy and which would otherwise spill into the stencil bits of the DXGI
                // order. Depth 0xABCDEF with stencil 0x12 gives 0xABCDEF12 for Direct3D 9 and
                // 0x12ABCDEF for DXGI.
                uint32_t v = dxgi ? (depth & 0xffffff) | s8 << 24 : (depth & 0xffffff) << 8 | s8;
                memcpy(dst + y * dst_pitch + x * 4, &v, 4);
            }
        }
        return;
    }
    case Conversion::d32s8x24: {
        const uint8_t *stencil = src + uint64_t(width) * height * 4;
        for (uint32_t y = 0; y < height; y++) {
            for (uint32_t x = 0; x < width; x++) {
                uint8_t *texel = dst + y * dst_pitch + x * 8;
                memcpy(texel, src + (uint64_t(y) * width + x) * 4, 4);
                texel[4] = stencil[uint64_t(y) * width + x];
                // Clears the three unused bytes so that the caller doesn't see stale memory in
                // them.
                memset(texel + 5, 0, 3);
            }
        }
        return;
    }
    case Conversion::d32_unorm:
        for (uint32_t y = 0; y < height; y++) {
            for (uint32_t x = 0; x < width; x++) {
                float d;
                memcpy(&d, src + (uint64_t(y) * width + x) * 4, 4);
                // A float depth buffer can hold values outside 0 to 1, which would not fit the
                // unsigned result.
                double c = d < 0 ? 0 : d > 1 ? 1 : d;
                // llrint is needed because long is 32 bits on some platforms and can't hold
                // 4294967295, the result for a depth of 1.
                uint32_t v = uint32_t(llrint(c * 4294967295.0));
                memcpy(dst + y * dst_pitch + x * 4, &v, 4);
            }
        }
        return;
    // Returns with dst unchanged, so a caller must not take its content as converted pixels.
    default:
        // CPU-authoritative formats are never read back from the device.
        return;
    }
}

} // namespace zuvo_d3d
