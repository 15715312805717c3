// The block descriptor of every surface format: row i describes format i.
//
// A format is laid out in blocks of block_size texels (1 x 1 x 1 for the
// plain formats, 4 x 4 x 1 for the compressed ones, 2 x 1 for packed video
// and 2 x 2 for NV12's shared chroma); bytes_per_block is what one block
// takes in the image, pitch_bytes_per_block what it adds to one row's pitch
// (the two differ only for the planar video formats, whose row pitch counts
// the luma plane alone). bitDepth and bitOffset give each channel's width
// and lowest bit in the order blue, green, red, alpha; a depth format keeps
// its depth in the red place and its stencil in the green one, a bump or
// video format its channels in the places its block description names. The
// rows are the protocol's published ones; the display tests compare them
// with the guest driver's table and its size arithmetic.
#pragma once

#include "hw/display/include/svga3d_types.h"

// A row: the format and its block description (without their prefixes),
// the block's width, height and depth in texels, bytes per block, pitch
// bytes per block, then the four channel depths and the four channel offsets
// (blue, green, red, alpha).
#define ROW(format, desc, w, h, d, bytes, pitch, db, dg, dr, da, ob, og, orr, oa)                  \
    {                                                                                              \
        SVGA3D_##format, SVGA3DBLOCKDESC_##desc, {w, h, d}, bytes, pitch, {db, dg, dr, da},        \
        {                                                                                          \
            ob, og, orr, oa                                                                        \
        }                                                                                          \
    }
// clang-format off
inline constexpr svga3d_surface_desc svga3d_surface_descs[SVGA3D_FORMAT_MAX] = {
    ROW(FORMAT_INVALID,        NONE,           1, 1, 1,  0,  0,   0,  0,   0,  0,   0,  0,  0,  0),
    ROW(X8R8G8B8,              RGB_UNORM,      1, 1, 1,  4,  4,   8,  8,   8,  0,   0,  8, 16, 24),
    ROW(A8R8G8B8,              RGBA_UNORM,     1, 1, 1,  4,  4,   8,  8,   8,  8,   0,  8, 16, 24),
    ROW(R5G6B5,                RGB_UNORM,      1, 1, 1,  2,  2,   5,  6,   5,  0,   0,  5, 11,  0),
    ROW(X1R5G5B5,              RGB_UNORM,      1, 1, 1,  2,  2,   5,  5,   5,  0,   0,  5, 10,  0),
    ROW(A1R5G5B5,              RGBA_UNORM,     1, 1, 1,  2,  2,   5,  5,   5,  1,   0,  5, 10, 15),
    ROW(A4R4G4B4,              RGBA_UNORM,     1, 1, 1,  2,  2,   4,  4,   4,  4,   0,  4,  8, 12),
    ROW(Z_D32,                 DEPTH_UNORM,    1, 1, 1,  4,  4,   0,  0,  32,  0,   0,  0,  0,  0),
    ROW(Z_D16,                 DEPTH_UNORM,    1, 1, 1,  2,  2,   0,  0,  16,  0,   0,  0,  0,  0),
    ROW(Z_D24S8,               DS_UNORM,       1, 1, 1,  4,  4,   0,  8,  24,  0,   0,  0,  8,  0),
    ROW(Z_D15S1,               DS_UNORM,       1, 1, 1,  2,  2,   0,  1,  15,  0,   0,  0,  1,  0),
    ROW(LUMINANCE8,            L_UNORM,        1, 1, 1,  1,  1,   0,  0,   8,  0,   0,  0,  0,  0),
    ROW(LUMINANCE4_ALPHA4,     LA_UNORM,       1, 1, 1,  1,  1,   0,  0,   4,  4,   0,  0,  0,  4),
    ROW(LUMINANCE16,           L_UNORM,        1, 1, 1,  2,  2,   0,  0,  16,  0,   0,  0,  0,  0),
    ROW(LUMINANCE8_ALPHA8,     LA_UNORM,       1, 1, 1,  2,  2,   0,  0,   8,  8,   0,  0,  0,  8),
    ROW(DXT1,                  BC1_COMP_UNORM, 4, 4, 1,  8,  8,   0,  0,  64,  0,   0,  0,  0,  0),
    ROW(DXT2,                  BC2_COMP_UNORM, 4, 4, 1, 16, 16,   0,  0, 128,  0,   0,  0,  0,  0),
    ROW(DXT3,                  BC2_COMP_UNORM, 4, 4, 1, 16, 16,   0,  0, 128,  0,   0,  0,  0,  0),
    ROW(DXT4,                  BC3_COMP_UNORM, 4, 4, 1, 16, 16,   0,  0, 128,  0,   0,  0,  0,  0),
    ROW(DXT5,                  BC3_COMP_UNORM, 4, 4, 1, 16, 16,   0,  0, 128,  0,   0,  0,  0,  0),
    ROW(BUMPU8V8,              UV_SNORM,       1, 1, 1,  2,  2,   0,  8,   8,  0,   0,  8,  0,  0),
    ROW(BUMPL6V5U5,            UVL,            1, 1, 1,  2,  2,   6,  5,   5,  0,  10,  5,  0,  0),
    ROW(BUMPX8L8V8U8,          UVL,            1, 1, 1,  4,  4,   8,  8,   8,  0,  16,  8,  0,  0),
    ROW(FORMAT_DEAD1,          NONE,           1, 1, 1,  3,  3,   8,  8,   8,  0,  16,  8,  0,  0),
    ROW(ARGB_S10E5,            RGBA_FP,        1, 1, 1,  8,  8,  16, 16,  16, 16,  32, 16,  0, 48),
    ROW(ARGB_S23E8,            RGBA_FP,        1, 1, 1, 16, 16,  32, 32,  32, 32,  64, 32,  0, 96),
    ROW(A2R10G10B10,           RGBA_UNORM,     1, 1, 1,  4,  4,  10, 10,  10,  2,   0, 10, 20, 30),
    ROW(V8U8,                  UV_SNORM,       1, 1, 1,  2,  2,   0,  8,   8,  0,   0,  8,  0,  0),
    ROW(Q8W8V8U8,              UVWQ_SNORM,     1, 1, 1,  4,  4,   8,  8,   8,  8,  16,  8,  0, 24),
    ROW(CxV8U8,                UVCX_SNORM,     1, 1, 1,  2,  2,   0,  8,   8,  0,   0,  8,  0,  0),
    ROW(X8L8V8U8,              UVL,            1, 1, 1,  4,  4,   8,  8,   8,  0,  16,  8,  0,  0),
    ROW(A2W10V10U10,           UVWA,           1, 1, 1,  4,  4,  10, 10,  10,  2,  20, 10,  0, 30),
    ROW(ALPHA8,                A_UNORM,        1, 1, 1,  1,  1,   0,  0,   0,  8,   0,  0,  0,  0),
    ROW(R_S10E5,               R_FP,           1, 1, 1,  2,  2,   0,  0,  16,  0,   0,  0,  0,  0),
    ROW(R_S23E8,               R_FP,           1, 1, 1,  4,  4,   0,  0,  32,  0,   0,  0,  0,  0),
    ROW(RG_S10E5,              RG_FP,          1, 1, 1,  4,  4,   0, 16,  16,  0,   0, 16,  0,  0),
    ROW(RG_S23E8,              RG_FP,          1, 1, 1,  8,  8,   0, 32,  32,  0,   0, 32,  0,  0),
    ROW(BUFFER,                BUFFER,         1, 1, 1,  1,  1,   0,  0,   8,  0,   0,  0,  0,  0),
    ROW(Z_D24X8,               DEPTH_UNORM,    1, 1, 1,  4,  4,   0,  0,  24,  0,   0,  0,  8,  0),
    ROW(V16U16,                UV_SNORM,       1, 1, 1,  4,  4,   0, 16,  16,  0,   0, 16,  0,  0),
    ROW(G16R16,                RG_UNORM,       1, 1, 1,  4,  4,   0, 16,  16,  0,   0, 16,  0,  0),
    ROW(A16B16G16R16,          RGBA_UNORM,     1, 1, 1,  8,  8,  16, 16,  16, 16,  32, 16,  0, 48),
    ROW(UYVY,                  YUV,            2, 1, 1,  4,  4,   8,  0,   8,  0,   0,  0,  8,  0),
    ROW(YUY2,                  YUV,            2, 1, 1,  4,  4,   8,  0,   8,  0,   8,  0,  0,  0),
    ROW(NV12,                  NV12,           2, 2, 1,  6,  2,   0,  0,  48,  0,   0,  0,  0,  0),
    ROW(FORMAT_DEAD2,          NONE,           1, 1, 1,  4,  4,   8,  8,   8,  8,   0,  8, 16, 24),
    ROW(R32G32B32A32_TYPELESS, TYPELESS,       1, 1, 1, 16, 16,  32, 32,  32, 32,  64, 32,  0, 96),
    ROW(R32G32B32A32_UINT,     RGBA_UINT,      1, 1, 1, 16, 16,  32, 32,  32, 32,  64, 32,  0, 96),
    ROW(R32G32B32A32_SINT,     RGBA_SINT,      1, 1, 1, 16, 16,  32, 32,  32, 32,  64, 32,  0, 96),
    ROW(R32G32B32_TYPELESS,    TYPELESS,       1, 1, 1, 12, 12,  32, 32,  32,  0,  64, 32,  0,  0),
    ROW(R32G32B32_FLOAT,       RGB_FP,         1, 1, 1, 12, 12,  32, 32,  32,  0,  64, 32,  0,  0),
    ROW(R32G32B32_UINT,        RGB_UINT,       1, 1, 1, 12, 12,  32, 32,  32,  0,  64, 32,  0,  0),
    ROW(R32G32B32_SINT,        RGB_SINT,       1, 1, 1, 12, 12,  32, 32,  32,  0,  64, 32,  0,  0),
    ROW(R16G16B16A16_TYPELESS, TYPELESS,       1, 1, 1,  8,  8,  16, 16,  16, 16,  32, 16,  0, 48),
    ROW(R16G16B16A16_UINT,     RGBA_UINT,      1, 1, 1,  8,  8,  16, 16,  16, 16,  32, 16,  0, 48),
    ROW(R16G16B16A16_SNORM,    RGBA_SNORM,     1, 1, 1,  8,  8,  16, 16,  16, 16,  32, 16,  0, 48),
    ROW(R16G16B16A16_SINT,     RGBA_SINT,      1, 1, 1,  8,  8,  16, 16,  16, 16,  32, 16,  0, 48),
    ROW(R32G32_TYPELESS,       TYPELESS,       1, 1, 1,  8,  8,   0, 32,  32,  0,   0, 32,  0,  0),
    ROW(R32G32_UINT,           RG_UINT,        1, 1, 1,  8,  8,   0, 32,  32,  0,   0, 32,  0,  0),
    ROW(R32G32_SINT,           RG_SINT,        1, 1, 1,  8,  8,   0, 32,  32,  0,   0, 32,  0,  0),
    ROW(R32G8X24_TYPELESS,     TYPELESS,       1, 1, 1,  8,  8,   0,  8,  32,  0,   0, 32,  0,  0),
    ROW(D32_FLOAT_S8X24_UINT,  DS,             1, 1, 1,  8,  8,   0,  8,  32,  0,   0, 32,  0,  0),
    ROW(R32_FLOAT_X8X24,       R_FP,           1, 1, 1,  8,  8,   0,  0,  32,  0,   0,  0,  0,  0),
    ROW(X32_G8X24_UINT,        G_UINT,         1, 1, 1,  8,  8,   0,  8,   0,  0,   0, 32,  0,  0),
    ROW(R10G10B10A2_TYPELESS,  TYPELESS,       1, 1, 1,  4,  4,  10, 10,  10,  2,  20, 10,  0, 30),
    ROW(R10G10B10A2_UINT,      RGBA_UINT,      1, 1, 1,  4,  4,  10, 10,  10,  2,  20, 10,  0, 30),
    ROW(R11G11B10_FLOAT,       RGB_FP,         1, 1, 1,  4,  4,  10, 11,  11,  0,  22, 11,  0,  0),
    ROW(R8G8B8A8_TYPELESS,     TYPELESS,       1, 1, 1,  4,  4,   8,  8,   8,  8,  16,  8,  0, 24),
    ROW(R8G8B8A8_UNORM,        RGBA_UNORM,     1, 1, 1,  4,  4,   8,  8,   8,  8,  16,  8,  0, 24),
    ROW(R8G8B8A8_UNORM_SRGB,   RGBA_UNORM_SRGB, 1, 1, 1,  4,  4,   8,  8,   8,  8,  16,  8,  0, 24),
    ROW(R8G8B8A8_UINT,         RGBA_UINT,      1, 1, 1,  4,  4,   8,  8,   8,  8,  16,  8,  0, 24),
    ROW(R8G8B8A8_SINT,         RGBA_SINT,      1, 1, 1,  4,  4,   8,  8,   8,  8,  16,  8,  0, 24),
    ROW(R16G16_TYPELESS,       TYPELESS,       1, 1, 1,  4,  4,   0, 16,  16,  0,   0, 16,  0,  0),
    ROW(R16G16_UINT,           RG_UINT,        1, 1, 1,  4,  4,   0, 16,  16,  0,   0, 16,  0,  0),
    ROW(R16G16_SINT,           RG_SINT,        1, 1, 1,  4,  4,   0, 16,  16,  0,   0, 16,  0,  0),
    ROW(R32_TYPELESS,          TYPELESS,       1, 1, 1,  4,  4,   0,  0,  32,  0,   0,  0,  0,  0),
    ROW(D32_FLOAT,             DEPTH_FP,       1, 1, 1,  4,  4,   0,  0,  32,  0,   0,  0,  0,  0),
    ROW(R32_UINT,              R_UINT,         1, 1, 1,  4,  4,   0,  0,  32,  0,   0,  0,  0,  0),
    ROW(R32_SINT,              R_SINT,         1, 1, 1,  4,  4,   0,  0,  32,  0,   0,  0,  0,  0),
    ROW(R24G8_TYPELESS,        TYPELESS,       1, 1, 1,  4,  4,   0,  8,  24,  0,   0, 24,  0,  0),
    ROW(D24_UNORM_S8_UINT,     DS_UNORM,       1, 1, 1,  4,  4,   0,  8,  24,  0,   0, 24,  0,  0),
    ROW(R24_UNORM_X8,          R_UNORM,        1, 1, 1,  4,  4,   0,  0,  24,  0,   0,  0,  0,  0),
    ROW(X24_G8_UINT,           G_UINT,         1, 1, 1,  4,  4,   0,  8,   0,  0,   0, 24,  0,  0),
    ROW(R8G8_TYPELESS,         TYPELESS,       1, 1, 1,  2,  2,   0,  8,   8,  0,   0,  8,  0,  0),
    ROW(R8G8_UNORM,            RG_UNORM,       1, 1, 1,  2,  2,   0,  8,   8,  0,   0,  8,  0,  0),
    ROW(R8G8_UINT,             RG_UINT,        1, 1, 1,  2,  2,   0,  8,   8,  0,   0,  8,  0,  0),
    ROW(R8G8_SINT,             RG_SINT,        1, 1, 1,  2,  2,   0,  8,   8,  0,   0,  8,  0,  0),
    ROW(R16_TYPELESS,          TYPELESS,       1, 1, 1,  2,  2,   0,  0,  16,  0,   0,  0,  0,  0),
    ROW(R16_UNORM,             R_UNORM,        1, 1, 1,  2,  2,   0,  0,  16,  0,   0,  0,  0,  0),
    ROW(R16_UINT,              R_UINT,         1, 1, 1,  2,  2,   0,  0,  16,  0,   0,  0,  0,  0),
    ROW(R16_SNORM,             R_SNORM,        1, 1, 1,  2,  2,   0,  0,  16,  0,   0,  0,  0,  0),
    ROW(R16_SINT,              R_SINT,         1, 1, 1,  2,  2,   0,  0,  16,  0,   0,  0,  0,  0),
    ROW(R8_TYPELESS,           TYPELESS,       1, 1, 1,  1,  1,   0,  0,   8,  0,   0,  0,  0,  0),
    ROW(R8_UNORM,              R_UNORM,        1, 1, 1,  1,  1,   0,  0,   8,  0,   0,  0,  0,  0),
    ROW(R8_UINT,               R_UINT,         1, 1, 1,  1,  1,   0,  0,   8,  0,   0,  0,  0,  0),
    ROW(R8_SNORM,              R_SNORM,        1, 1, 1,  1,  1,   0,  0,   8,  0,   0,  0,  0,  0),
    ROW(R8_SINT,               R_SINT,         1, 1, 1,  1,  1,   0,  0,   8,  0,   0,  0,  0,  0),
    ROW(P8,                    NONE,           1, 1, 1,  1,  1,   0,  0,   8,  0,   0,  0,  0,  0),
    ROW(R9G9B9E5_SHAREDEXP,    RGB_EXP,        1, 1, 1,  4,  4,   9,  9,   9,  5,  18,  9,  0, 27),
    ROW(R8G8_B8G8_UNORM,       NONE,           2, 1, 1,  4,  4,   0,  8,   8,  0,   0,  0,  8,  0),
    ROW(G8R8_G8B8_UNORM,       NONE,           2, 1, 1,  4,  4,   0,  8,   8,  0,   0,  8,  0,  0),
    ROW(BC1_TYPELESS, BC1_COMP_TYPELESS, 4, 4, 1,  8,  8,   0,  0,  64,  0,   0,  0,  0,  0),
    ROW(BC1_UNORM_SRGB, BC1_COMP_UNORM_SRGB, 4, 4, 1,  8,  8,   0,  0,  64,  0,   0,  0,  0,  0),
    ROW(BC2_TYPELESS, BC2_COMP_TYPELESS, 4, 4, 1, 16, 16,   0,  0, 128,  0,   0,  0,  0,  0),
    ROW(BC2_UNORM_SRGB, BC2_COMP_UNORM_SRGB, 4, 4, 1, 16, 16,   0,  0, 128,  0,   0,  0,  0,  0),
    ROW(BC3_TYPELESS, BC3_COMP_TYPELESS, 4, 4, 1, 16, 16,   0,  0, 128,  0,   0,  0,  0,  0),
    ROW(BC3_UNORM_SRGB, BC3_COMP_UNORM_SRGB, 4, 4, 1, 16, 16,   0,  0, 128,  0,   0,  0,  0,  0),
    ROW(BC4_TYPELESS, BC4_COMP_TYPELESS, 4, 4, 1,  8,  8,   0,  0,  64,  0,   0,  0,  0,  0),
    ROW(ATI1,                  BC4_COMP_UNORM, 4, 4, 1,  8,  8,   0,  0,  64,  0,   0,  0,  0,  0),
    ROW(BC4_SNORM,             BC4_COMP_SNORM, 4, 4, 1,  8,  8,   0,  0,  64,  0,   0,  0,  0,  0),
    ROW(BC5_TYPELESS, BC5_COMP_TYPELESS, 4, 4, 1, 16, 16,   0,  0, 128,  0,   0,  0,  0,  0),
    ROW(ATI2,                  BC5_COMP_UNORM, 4, 4, 1, 16, 16,   0,  0, 128,  0,   0,  0,  0,  0),
    ROW(BC5_SNORM,             BC5_COMP_SNORM, 4, 4, 1, 16, 16,   0,  0, 128,  0,   0,  0,  0,  0),
    ROW(R10G10B10_XR_BIAS_A2_UNORM, RGBA_UNORM, 1, 1, 1,  4,  4,  10, 10,  10,  2,  20, 10,  0, 30),
    ROW(B8G8R8A8_TYPELESS,     TYPELESS,       1, 1, 1,  4,  4,   8,  8,   8,  8,   0,  8, 16, 24),
    ROW(B8G8R8A8_UNORM_SRGB,   RGBA_UNORM_SRGB, 1, 1, 1,  4,  4,   8,  8,   8,  8,   0,  8, 16, 24),
    ROW(B8G8R8X8_TYPELESS,     TYPELESS,       1, 1, 1,  4,  4,   8,  8,   8,  0,   0,  8, 16, 24),
    ROW(B8G8R8X8_UNORM_SRGB,   RGB_UNORM_SRGB, 1, 1, 1,  4,  4,   8,  8,   8,  0,   0,  8, 16, 24),
    ROW(Z_DF16,                DEPTH_UNORM,    1, 1, 1,  2,  2,   0,  0,  16,  0,   0,  0,  0,  0),
    ROW(Z_DF24,                DEPTH_UNORM,    1, 1, 1,  4,  4,   0,  0,  24,  0,   0,  0,  8,  0),
    ROW(Z_D24S8_INT,           DS_UNORM,       1, 1, 1,  4,  4,   0,  8,  24,  0,   0,  0,  8,  0),
    ROW(YV12,                  YV12,           2, 2, 1,  6,  2,   0,  0,  48,  0,   0,  0,  0,  0),
    ROW(R32G32B32A32_FLOAT,    RGBA_FP,        1, 1, 1, 16, 16,  32, 32,  32, 32,  64, 32,  0, 96),
    ROW(R16G16B16A16_FLOAT,    RGBA_FP,        1, 1, 1,  8,  8,  16, 16,  16, 16,  32, 16,  0, 48),
    ROW(R16G16B16A16_UNORM,    RGBA_UNORM,     1, 1, 1,  8,  8,  16, 16,  16, 16,  32, 16,  0, 48),
    ROW(R32G32_FLOAT,          RG_FP,          1, 1, 1,  8,  8,   0, 32,  32,  0,   0, 32,  0,  0),
    ROW(R10G10B10A2_UNORM,     RGBA_UNORM,     1, 1, 1,  4,  4,  10, 10,  10,  2,  20, 10,  0, 30),
    ROW(R8G8B8A8_SNORM,        RGBA_SNORM,     1, 1, 1,  4,  4,   8,  8,   8,  8,  16,  8,  0, 24),
    ROW(R16G16_FLOAT,          RG_FP,          1, 1, 1,  4,  4,   0, 16,  16,  0,   0, 16,  0,  0),
    ROW(R16G16_UNORM,          RG_UNORM,       1, 1, 1,  4,  4,   0, 16,  16,  0,   0, 16,  0,  0),
    ROW(R16G16_SNORM,          RG_SNORM,       1, 1, 1,  4,  4,   0, 16,  16,  0,   0, 16,  0,  0),
    ROW(R32_FLOAT,             R_FP,           1, 1, 1,  4,  4,   0,  0,  32,  0,   0,  0,  0,  0),
    ROW(R8G8_SNORM,            RG_SNORM,       1, 1, 1,  2,  2,   0,  8,   8,  0,   0,  8,  0,  0),
    ROW(R16_FLOAT,             R_FP,           1, 1, 1,  2,  2,   0,  0,  16,  0,   0,  0,  0,  0),
    ROW(D16_UNORM,             DEPTH_UNORM,    1, 1, 1,  2,  2,   0,  0,  16,  0,   0,  0,  0,  0),
    ROW(A8_UNORM,              A_UNORM,        1, 1, 1,  1,  1,   0,  0,   0,  8,   0,  0,  0,  0),
    ROW(BC1_UNORM,             BC1_COMP_UNORM, 4, 4, 1,  8,  8,   0,  0,  64,  0,   0,  0,  0,  0),
    ROW(BC2_UNORM,             BC2_COMP_UNORM, 4, 4, 1, 16, 16,   0,  0, 128,  0,   0,  0,  0,  0),
    ROW(BC3_UNORM,             BC3_COMP_UNORM, 4, 4, 1, 16, 16,   0,  0, 128,  0,   0,  0,  0,  0),
    ROW(B5G6R5_UNORM,          RGB_UNORM,      1, 1, 1,  2,  2,   5,  6,   5,  0,   0,  5, 11,  0),
    ROW(B5G5R5A1_UNORM,        RGBA_UNORM,     1, 1, 1,  2,  2,   5,  5,   5,  1,   0,  5, 10, 15),
    ROW(B8G8R8A8_UNORM,        RGBA_UNORM,     1, 1, 1,  4,  4,   8,  8,   8,  8,   0,  8, 16, 24),
    ROW(B8G8R8X8_UNORM,        RGB_UNORM,      1, 1, 1,  4,  4,   8,  8,   8,  0,   0,  8, 16, 24),
    ROW(BC4_UNORM,             BC4_COMP_UNORM, 4, 4, 1,  8,  8,   0,  0,  64,  0,   0,  0,  0,  0),
    ROW(BC5_UNORM,             BC5_COMP_UNORM, 4, 4, 1, 16, 16,   0,  0, 128,  0,   0,  0,  0,  0),
    ROW(B4G4R4A4_UNORM,        RGBA_UNORM,     1, 1, 1,  2,  2,   4,  4,   4,  4,   0,  4,  8, 12),
    ROW(BC6H_TYPELESS, BC6H_COMP_TYPELESS, 4, 4, 1, 16, 16,   0,  0, 128,  0,   0,  0,  0,  0),
    ROW(BC6H_UF16,             BC6H_COMP_UF16, 4, 4, 1, 16, 16,   0,  0, 128,  0,   0,  0,  0,  0),
    ROW(BC6H_SF16,             BC6H_COMP_SF16, 4, 4, 1, 16, 16,   0,  0, 128,  0,   0,  0,  0,  0),
    ROW(BC7_TYPELESS, BC7_COMP_TYPELESS, 4, 4, 1, 16, 16,   0,  0, 128,  0,   0,  0,  0,  0),
    ROW(BC7_UNORM,             BC7_COMP_UNORM, 4, 4, 1, 16, 16,   0,  0, 128,  0,   0,  0,  0,  0),
    ROW(BC7_UNORM_SRGB, BC7_COMP_UNORM_SRGB, 4, 4, 1, 16, 16,   0,  0, 128,  0,   0,  0,  0,  0),
    ROW(AYUV,                  AYUV,           1, 1, 1,  4,  4,   8,  8,   8,  8,   0,  8, 16, 24),
    ROW(R11G11B10_TYPELESS,    TYPELESS,       1, 1, 1,  4,  4,  10, 11,  11,  0,  22, 11,  0,  0),
};
// clang-format on
#undef ROW

static_assert([] {
    for (uint32_t f = 0; f < SVGA3D_FORMAT_MAX; f++) {
        if (svga3d_surface_descs[f].format != f) {
            return false;
        }
    }
    return true;
}());
