// The CPU conversions of the format table against the published formulas,
// evaluated here: the bump formats with a luminance channel, and the
// depth-stencil packings of Direct3D 9 and DXGI both ways.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <algorithm>

#include "compat/d3d/formats.h"
#include "compat/win32/d3d9.h"
#include "compat/win32/dxgiformat.h"

namespace
{

using zuvo_d3d::format_d3d9;
using zuvo_d3d::format_dxgi;
using zuvo_d3d::format_from_vk;
using zuvo_d3d::format_to_vk;

int16_t snorm16(double v)
{
    return int16_t(lrint(v * 32767.0));
}

TEST(FormatConversions, BumpFormatsWithLuminanceBecomeSignedComponents)
{
    // L6V5U5: U in bits 0-4 and V in 5-9 signed, L in 10-15 unsigned.
    const struct {
        uint16_t word;
        int u, v, l;
    } l6v5u5[] = {{0x0000, 0, 0, 0},
                  {0xfc0f, 15, 0, 63},
                  {0x0210, -16, 16 - 32, 0},
                  {0x7e1f, -1, 16 - 32, 31}};
    const auto *f = format_d3d9(D3DFMT_L6V5U5);
    ASSERT_NE(f, nullptr);
    for (const auto &c : l6v5u5) {
        int16_t out[4];
        format_to_vk(f, reinterpret_cast<const uint8_t *>(&c.word), 2, 1, 1,
                     reinterpret_cast<uint8_t *>(out));
        EXPECT_EQ(out[0], snorm16(std::max(c.u, -15) / 15.0)) << std::hex << c.word;
        EXPECT_EQ(out[1], snorm16(std::max(c.v, -15) / 15.0)) << std::hex << c.word;
        EXPECT_EQ(out[2], snorm16(c.l / 63.0)) << std::hex << c.word;
        EXPECT_EQ(out[3], 32767);
    }
    // X8L8V8U8: U, V signed bytes, L an unsigned byte.
    const uint8_t x8l8v8u8[4] = {0x81, 0x7f, 0xff, 0x00};
    int16_t out[4];
    format_to_vk(format_d3d9(D3DFMT_X8L8V8U8), x8l8v8u8, 4, 1, 1, reinterpret_cast<uint8_t *>(out));
    EXPECT_EQ(out[0], snorm16(-127 / 127.0));
    EXPECT_EQ(out[1], 32767);
    EXPECT_EQ(out[2], 32767);
    // CxV8U8: C = sqrt(1 - U^2 - V^2).
    const int8_t cx[2] = {64, -32};
    format_to_vk(format_d3d9(D3DFMT_CxV8U8), reinterpret_cast<const uint8_t *>(cx), 2, 1, 1,
                 reinterpret_cast<uint8_t *>(out));
    double u = 64 / 127.0, v = -32 / 127.0;
    EXPECT_EQ(out[0], snorm16(u));
    EXPECT_EQ(out[1], snorm16(v));
    EXPECT_EQ(out[2], snorm16(sqrt(1 - u * u - v * v)));
}

// Direct3D 9 keeps depth in the high 24 bits and stencil in the low 8;
// DXGI the other way round. Each row's planes and its way back.
TEST(FormatConversions, DepthStencilWordsSplitIntoTheirPlanes)
{
    const struct {
        const char *name;
        const zuvo_d3d::FormatInfo *f;
        uint32_t depth[2];
        uint8_t stencil[2];
    } rows[] = {
        {"D24S8", format_d3d9(D3DFMT_D24S8), {0xabcdefu, 0x000001u}, {0x12, 0x80}},
        {"D24X8", format_d3d9(D3DFMT_D24X8), {0xabcdefu, 0x000001u}, {0x12, 0x80}},
        {"D24_UNORM_S8_UINT",
         format_dxgi(DXGI_FORMAT_D24_UNORM_S8_UINT),
         {0xcdef12u, 0x000180u},
         {0xab, 0x00}},
        {"R24_UNORM_X8_TYPELESS",
         format_dxgi(DXGI_FORMAT_R24_UNORM_X8_TYPELESS),
         {0xcdef12u, 0x000180u},
         {0xab, 0x00}},
    };
    const uint32_t d3d[2] = {0xabcdef12u, 0x00000180u};
    for (const auto &row : rows) {
        ASSERT_NE(row.f, nullptr) << row.name;
        uint8_t vk[10];
        format_to_vk(row.f, reinterpret_cast<const uint8_t *>(d3d), 8, 2, 1, vk);
        uint32_t depth[2];
        memcpy(depth, vk, 8);
        EXPECT_EQ(depth[0], row.depth[0]) << row.name;
        EXPECT_EQ(depth[1], row.depth[1]) << row.name;
        EXPECT_EQ(vk[8], row.stencil[0]) << row.name;
        EXPECT_EQ(vk[9], row.stencil[1]) << row.name;
        uint32_t back[2];
        format_from_vk(row.f, vk, 2, 1, reinterpret_cast<uint8_t *>(back), 8);
        EXPECT_EQ(back[0], d3d[0]) << row.name;
        EXPECT_EQ(back[1], d3d[1]) << row.name;
    }
    // 64-bit texels: float depth, the stencil byte, 24 unused bits that read
    // back as zeros.
    for (DXGI_FORMAT format :
         {DXGI_FORMAT_D32_FLOAT_S8X24_UINT, DXGI_FORMAT_R32_FLOAT_X8X24_TYPELESS}) {
        const auto *f = format_dxgi(format);
        ASSERT_NE(f, nullptr) << format;
        const uint8_t texels[16] = {0x00, 0x00, 0x80, 0x3e, 0x5a, 1, 2, 3,
                                    0x00, 0x00, 0x80, 0x3f, 0xc3, 4, 5, 6};
        uint8_t vk[10];
        format_to_vk(f, texels, 16, 2, 1, vk);
        const uint8_t planes[10] = {0x00, 0x00, 0x80, 0x3e, 0x00, 0x00, 0x80, 0x3f, 0x5a, 0xc3};
        EXPECT_EQ(memcmp(vk, planes, 10), 0) << format;
        uint8_t back[16];
        format_from_vk(f, vk, 2, 1, back, 16);
        const uint8_t want[16] = {0x00, 0x00, 0x80, 0x3e, 0x5a, 0, 0, 0,
                                  0x00, 0x00, 0x80, 0x3f, 0xc3, 0, 0, 0};
        EXPECT_EQ(memcmp(back, want, 16), 0) << format;
    }
    // The Direct3D 9 format names no DXGI one: each takes its own row.
    EXPECT_NE(format_d3d9(D3DFMT_D24S8), format_dxgi(DXGI_FORMAT_D24_UNORM_S8_UINT));
}

// Which formats a multisampled texture resolves as: a colour format that
// averages, of the texture itself or of a typeless texture of its size.
TEST(FormatResolves, AveragingColourFormatsOfTheTextureOrOfItsTypelessSize)
{
    const struct {
        DXGI_FORMAT texture, as;
        bool want;
    } rows[] = {
        {DXGI_FORMAT_R8G8B8A8_UNORM, DXGI_FORMAT_R8G8B8A8_UNORM, true},
        {DXGI_FORMAT_R8G8B8A8_TYPELESS, DXGI_FORMAT_R8G8B8A8_UNORM, true},
        {DXGI_FORMAT_R8G8B8A8_TYPELESS, DXGI_FORMAT_R8G8B8A8_UNORM_SRGB, true},
        {DXGI_FORMAT_R16G16B16A16_TYPELESS, DXGI_FORMAT_R16G16B16A16_FLOAT, true},
        {DXGI_FORMAT_B8G8R8A8_UNORM, DXGI_FORMAT_B8G8R8A8_UNORM, true},
        {DXGI_FORMAT_R8G8B8A8_UNORM, DXGI_FORMAT_R8G8B8A8_UNORM_SRGB, false},
        {DXGI_FORMAT_R8G8B8A8_TYPELESS, DXGI_FORMAT_R8G8B8A8_UINT, false},
        {DXGI_FORMAT_R8G8B8A8_TYPELESS, DXGI_FORMAT_R8G8B8A8_TYPELESS, false},
        {DXGI_FORMAT_R8G8B8A8_TYPELESS, DXGI_FORMAT_R16G16B16A16_FLOAT, false},
        {DXGI_FORMAT_R32G32B32A32_UINT, DXGI_FORMAT_R32G32B32A32_UINT, false},
        {DXGI_FORMAT_D32_FLOAT, DXGI_FORMAT_D32_FLOAT, false},
        {DXGI_FORMAT_BC1_TYPELESS, DXGI_FORMAT_BC1_UNORM, false},
        {DXGI_FORMAT_R8G8B8A8_UNORM, DXGI_FORMAT_UNKNOWN, false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(testing::Message() << r.texture << " as " << r.as);
        EXPECT_EQ(zuvo_d3d::format_resolves_as(format_dxgi(r.texture), format_dxgi(r.as)), r.want);
    }
}

} // namespace
