// SVGA3D surface formats as DXGI formats: every one of the 256 values
// against a table written from the published DXGI numbers (so a wrong
// number in the layer's own list shows here), the vgpu11 levels, the
// typeless families, the host resource format and the index formats.
#include "hw/display/svga3d/dx/dx.h"

#include <gtest/gtest.h>

#include <map>

namespace
{
// The level numbers are compared directly with the numeric values of the D3D10 level enum, so the
// two must stay in step. The same number also decides the expected D3D11 level, where only 4
// differs from the rest.
struct Row {
    uint32_t dxgi;
    uint32_t level; // 1 10_0, 2 10_1, 3 11_0, 4 11_1
};

// SVGA3D format value -> {DXGI number, level}; every value not listed is
// unmapped.
const std::map<uint32_t, Row> kMapped = {
    {1, {87, 2}},   {2, {87, 2}},   {3, {85, 2}},   {4, {86, 2}},   {5, {86, 2}},   {6, {115, 4}},
    {8, {55, 1}},   {9, {45, 1}},   {15, {71, 1}},  {16, {74, 1}},  {17, {74, 1}},  {18, {77, 1}},
    {19, {77, 1}},  {20, {51, 1}},  {24, {10, 1}},  {25, {2, 1}},   {26, {24, 1}},  {27, {51, 1}},
    {28, {31, 1}},  {32, {65, 1}},  {33, {54, 1}},  {34, {41, 1}},  {35, {34, 1}},  {36, {16, 1}},
    {38, {45, 1}},  {39, {37, 1}},  {40, {35, 1}},  {41, {11, 1}},  {43, {107, 3}}, {44, {103, 3}},
    {46, {1, 1}},   {47, {3, 1}},   {48, {4, 1}},   {49, {5, 1}},   {50, {6, 1}},   {51, {7, 1}},
    {52, {8, 1}},   {53, {9, 1}},   {54, {12, 1}},  {55, {13, 1}},  {56, {14, 1}},  {57, {15, 1}},
    {58, {17, 1}},  {59, {18, 1}},  {60, {19, 1}},  {61, {20, 1}},  {62, {21, 1}},  {63, {22, 1}},
    {64, {23, 1}},  {65, {25, 1}},  {66, {26, 1}},  {67, {27, 1}},  {68, {28, 1}},  {69, {29, 1}},
    {70, {30, 1}},  {71, {32, 1}},  {72, {33, 1}},  {73, {36, 1}},  {74, {38, 1}},  {75, {39, 1}},
    {76, {40, 1}},  {77, {42, 1}},  {78, {43, 1}},  {79, {44, 1}},  {80, {45, 1}},  {81, {46, 1}},
    {82, {47, 1}},  {83, {48, 1}},  {84, {49, 1}},  {85, {50, 1}},  {86, {52, 1}},  {87, {53, 1}},
    {88, {56, 1}},  {89, {57, 1}},  {90, {58, 1}},  {91, {59, 1}},  {92, {60, 1}},  {93, {61, 1}},
    {94, {62, 1}},  {95, {63, 1}},  {96, {64, 1}},  {98, {67, 1}},  {99, {68, 1}},  {100, {69, 1}},
    {101, {70, 1}}, {102, {72, 1}}, {103, {73, 1}}, {104, {75, 1}}, {105, {76, 1}}, {106, {78, 1}},
    {107, {79, 1}}, {108, {80, 1}}, {109, {81, 1}}, {110, {82, 1}}, {111, {83, 1}}, {112, {84, 1}},
    {113, {89, 2}}, {114, {90, 2}}, {115, {91, 2}}, {116, {92, 2}}, {117, {93, 2}}, {118, {55, 1}},
    {119, {45, 1}}, {120, {45, 1}}, {122, {2, 1}},  {123, {10, 1}}, {124, {11, 1}}, {125, {16, 1}},
    {126, {24, 1}}, {127, {31, 1}}, {128, {34, 1}}, {129, {35, 1}}, {130, {37, 1}}, {131, {41, 1}},
    {132, {51, 1}}, {133, {54, 1}}, {134, {55, 1}}, {135, {65, 1}}, {136, {71, 1}}, {137, {74, 1}},
    {138, {77, 1}}, {139, {85, 2}}, {140, {86, 2}}, {141, {87, 2}}, {142, {88, 2}}, {143, {80, 1}},
    {144, {83, 1}}, {146, {94, 3}}, {147, {95, 3}}, {148, {96, 3}}, {149, {97, 3}}, {150, {98, 3}},
    {151, {99, 3}},
};

// Walks the whole 0 to 255 range instead of just the map's keys, so a value that gains a mapping
// without a row in kMapped fails as surely as one whose mapping is lost.
TEST(VmvgaDXFormat, EveryValueMapsAsPublished)
{
    // The terms add up to 133 rows, which leaves 123 of the 256 values unmapped. A std::map
    // silently drops a repeated key from its initializer list, so this count catches a row entered
    // twice or left out.
    EXPECT_EQ(kMapped.size(), 79u + 9 + 8 + 37);
    for (uint32_t v = 0; v < 256; v++) {
        VMSVGA3DD3D10Format f = vmsvga3d_d3d10_surface_format_map(v);
        VMSVGA3DD3D11Format f11 = vmsvga3d_d3d11_surface_format(v);
        auto it = kMapped.find(v);
        // An unmapped value must give DXGI number 0 and the invalid level from the D3D10 lookup,
        // and the invalid level from the D3D11 one as well.
        if (it == kMapped.end()) {
            EXPECT_EQ(f.dxgi_format, 0u) << v;
            EXPECT_EQ(f.min_level, VMSVGA3D_D3D10_LEVEL_INVALID) << v;
            EXPECT_EQ(f11.min_level, VMSVGA3D_D3D11_LEVEL_INVALID) << v;
            continue;
        }
        EXPECT_EQ(f.dxgi_format, it->second.dxgi) << v;
        EXPECT_EQ((uint32_t)f.min_level, it->second.level) << v;
        EXPECT_EQ(f11.dxgi_format, it->second.dxgi) << v;
        // Levels 1 to 3 all become 11_0, and 4 alone becomes 11_1. Value 6 (115, level 4)
        // therefore expects 11_1, while value 1 (87, level 2) expects 11_0.
        EXPECT_EQ(f11.min_level,
                  it->second.level == 4 ? VMSVGA3D_D3D11_LEVEL_11_1 : VMSVGA3D_D3D11_LEVEL_11_0)
            << v;
    }
    // The lookup takes a full 32-bit number, so values beyond the loop must be answered with the
    // invalid level too: the first one past the end, a larger one and the maximum.
    for (uint32_t v : {256u, 0x10000u, 0xFFFFFFFFu}) {
        EXPECT_EQ(vmsvga3d_d3d10_surface_format_map(v).min_level, VMSVGA3D_D3D10_LEVEL_INVALID);
    }
}

// Each DXGI number below 100 against its family (written out from the
// published enumeration); every other number is its own family.
TEST(VmvgaDXFormat, TypelessFamilies)
{
    // The family is not always the lowest number of its group: 87 goes up to 90 and 88 up to 92. A
    // typeless format has no entry, so 90 is expected to return itself.
    const std::map<uint32_t, uint32_t> family = {
        {2, 1},   {3, 1},   {4, 1},   {6, 5},   {7, 5},   {8, 5},   {10, 9},  {11, 9},  {12, 9},
        {13, 9},  {14, 9},  {16, 15}, {17, 15}, {18, 15}, {20, 19}, {21, 19}, {22, 19}, {24, 23},
        {25, 23}, {28, 27}, {29, 27}, {30, 27}, {31, 27}, {32, 27}, {34, 33}, {35, 33}, {36, 33},
        {37, 33}, {38, 33}, {40, 39}, {41, 39}, {42, 39}, {43, 39}, {45, 44}, {46, 44}, {47, 44},
        {49, 48}, {50, 48}, {51, 48}, {52, 48}, {54, 53}, {55, 53}, {56, 53}, {57, 53}, {58, 53},
        {59, 53}, {61, 60}, {62, 60}, {63, 60}, {64, 60}, {71, 70}, {72, 70}, {74, 73}, {75, 73},
        {77, 76}, {78, 76}, {80, 79}, {81, 79}, {83, 82}, {84, 82}, {87, 90}, {91, 90}, {88, 92},
        {93, 92}, {95, 94}, {96, 94}, {98, 97}, {99, 97},
    };
    // Running to 299 also covers 0 and the numbers above the last family, which must come back
    // unchanged.
    for (uint32_t f = 0; f < 300; f++) {
        auto it = family.find(f);
        EXPECT_EQ(vmsvga3d_d3d10_typeless_format(f), it == family.end() ? f : it->second) << f;
    }
}

// Both sets are narrower than the names suggest. The block-compressed sRGB formats 72, 75, 78 and
// 99 must answer false, and so must the typeless parents of the depth formats: 19, 39, 44 and 53.
TEST(VmvgaDXFormat, SrgbAndDepthStencilSets)
{
    for (uint32_t f = 0; f < 300; f++) {
        EXPECT_EQ(vmsvga3d_d3d10_is_srgb_format(f), f == 29 || f == 91 || f == 93) << f;
        EXPECT_EQ(vmsvga3d_d3d10_is_depth_stencil_format(f),
                  f == 20 || f == 40 || f == 45 || f == 55)
            << f;
    }
}

// The host resource keeps a depth-stencil format and takes every other
// format's typeless family; the flags change nothing.
TEST(VmvgaDXFormat, ResourceFormat)
{
    // The expected number joins the two lookups tested above. SVGA3D_R16_UNORM maps to 56 and then
    // to its family 53, whereas SVGA3D_Z_D16 maps to 55 and stays there because it is a depth
    // format. A format with no mapping gives 0, as does 300, which is out of range.
    struct Case {
        uint32_t svga, want;
    } cases[] = {
        {SVGA3D_Z_D24S8, 45},   {SVGA3D_R8G8B8A8_UNORM_SRGB, 27}, {SVGA3D_A8R8G8B8, 90},
        {SVGA3D_D32_FLOAT, 40}, {SVGA3D_R32_FLOAT, 39},           {SVGA3D_R11G11B10_FLOAT, 26},
        {SVGA3D_BUFFER, 0},     {SVGA3D_B4G4R4A4_UNORM, 0},       {SVGA3D_BC7_UNORM_SRGB, 97},
        {SVGA3D_Z_D16, 55},     {SVGA3D_R16_UNORM, 53},           {300, 0},
    };
    for (const Case &c : cases) {
        // No flags, every flag, and one flag above the low 32 bits.
        for (SVGA3dSurfaceAllFlags flags : {0ull, ~0ull, 1ull << 33}) {
            EXPECT_EQ(vmsvga3d_d3d10_resource_format(c.svga, flags), c.want) << c.svga;
        }
    }
}

// Only the unsigned 16-bit and 32-bit formats are index formats; their signed counterparts and the
// 8-bit one are refused.
TEST(VmvgaDXFormat, IndexFormats)
{
    struct Case {
        uint32_t svga;
        uint32_t level, dxgi, bytes;
    } cases[] = {
        {SVGA3D_R16_UINT, 1, 57, 2},
        {SVGA3D_R32_UINT, 1, 42, 4},
        {SVGA3D_R16_SINT, 0, 0, 0},
        {SVGA3D_R32_SINT, 0, 0, 0},
        {SVGA3D_BUFFER, 0, 0, 0},
        {SVGA3D_R8_UINT, 0, 0, 0},
        {999, 0, 0, 0},
    };
    for (const Case &c : cases) {
        // The marker 0xABCD shows whether the outputs were written. A refused format must leave
        // both untouched, so a caller's earlier values survive.
        uint32_t dxgi = 0xABCD, bytes = 0xABCD;
        EXPECT_EQ((uint32_t)vmsvga3d_d3d10_index_format(c.svga, &dxgi, &bytes), c.level) << c.svga;
        EXPECT_EQ(dxgi, c.level ? c.dxgi : 0xABCDu) << c.svga;
        EXPECT_EQ(bytes, c.level ? c.bytes : 0xABCDu) << c.svga;
    }
    // Both calls pass a supported format, so the null output pointer is the only reason left for
    // the invalid level.
    uint32_t out = 0;
    EXPECT_EQ(vmsvga3d_d3d10_index_format(SVGA3D_R16_UINT, nullptr, &out),
              VMSVGA3D_D3D10_LEVEL_INVALID);
    EXPECT_EQ(vmsvga3d_d3d10_index_format(SVGA3D_R16_UINT, &out, nullptr),
              VMSVGA3D_D3D10_LEVEL_INVALID);
}
} // namespace
