// The SVGA3D device capabilities: the built-in value of each of the 262
// indices, the surface format each format index describes, and the value
// reported to the guest, narrowed by what the host renderer supports for
// that format and switched by the virtual GPU generation. Formats the
// guest may always define report at least "supported" even where the host
// can do nothing else with them; without a renderer the built-in values
// are reported unchanged.
#include "util/osdep.h"
#include "hw/display/svga3d/svga3d.h"

#include <array>
#include <string_view>

namespace
{
// The name is only the part after the prefix. The same name, such as A8R8G8B8, can stand in both
// tables with different values, and the prefix used in the lookup decides which index it means.
struct named_value {
    const char *name;
    uint32_t value;
};

// Legacy format capabilities (SVGA3DFORMAT_OP_ bit sets), by the
// SVGA3D_DEVCAP_SURFACEFMT_ name.
constexpr named_value legacy_values[] = {
    {"X8R8G8B8", 0x18EC1F},
    {"R5G6B5", 0x18EC1F},
    {"A8R8G8B8", 0x18E11F},
    {"A2R10G10B10", 0x8601F},
    {"X1R5G5B5", 0x8601F},
    {"A1R5G5B5", 0x8611F},
    {"A4R4G4B4", 0x611F},
    {"LUMINANCE16", 0x601F},
    {"ALPHA8", 0x601F},
    {"LUMINANCE8", 0x601F},
    {"G16R16", 0x601F},
    {"A16B16G16R16", 0x601F},
    {"LUMINANCE8_ALPHA8", 0x6007},
    {"Z_D16", 0x40C5},
    {"Z_D24S8", 0x40C5},
    {"Z_D24X8", 0x40C5},
    {"Z_DF16", 0x40C5},
    {"Z_DF24", 0x40C5},
    {"Z_D24S8_INT", 0x40C5},
    {"DXT1", 0xE005},
    {"DXT2", 0xE005},
    {"DXT3", 0xE005},
    {"DXT4", 0xE005},
    {"DXT5", 0xE005},
    {"BUMPX8L8V8U8", 0x14005},
    {"Q8W8V8U8", 0x14005},
    {"A2W10V10U10", 0x14007},
    {"BUMPU8V8", 0x14007},
    {"V16U16", 0x14007},
    {"CxV8U8", 0x14001},
    {"R_S10E5", 0x80601F},
    {"R_S23E8", 0x80601F},
    {"RG_S10E5", 0x80601F},
    {"RG_S23E8", 0x80601F},
    {"ARGB_S10E5", 0x80601F},
    {"ARGB_S23E8", 0x80601F},
    {"UYVY", 0x1246000},
    {"YUY2", 0x1246000},
    {"NV12", 0x1246000},
    {"YV12", 0x1246000},
    {"ATI1", 0x6005},
    {"ATI2", 0x6005},
};
// Index 76 describes AYUV; the published headers call it DEAD10.
constexpr uint32_t kAyuvIndex = 76;
// Stored by index, because the name at that index does not lead to AYUV through the legacy prefix.
constexpr uint32_t kAyuvValue = 0x1044000;

// DX format capabilities (SVGA3D_DXFMT_ bit sets), by the
// SVGA3D_DEVCAP_DXFMT_ name. Indices not listed are 0.
constexpr named_value dx_values[] = {
    {"A8R8G8B8", 0x3F7},
    {"ARGB_S10E5", 0x3F7},
    {"ARGB_S23E8", 0x3F7},
    {"A2R10G10B10", 0x3F7},
    {"R_S10E5", 0x3F7},
    {"R_S23E8", 0x3F7},
    {"RG_S10E5", 0x3F7},
    {"RG_S23E8", 0x3F7},
    {"G16R16", 0x3F7},
    {"R16G16B16A16_SNORM", 0x3F7},
    {"R11G11B10_FLOAT", 0x3F7},
    {"R8G8B8A8_UNORM", 0x3F7},
    {"R8G8_UNORM", 0x3F7},
    {"R16_UNORM", 0x3F7},
    {"R16_SNORM", 0x3F7},
    {"R8_UNORM", 0x3F7},
    {"R8_SNORM", 0x3F7},
    {"R32G32B32A32_FLOAT", 0x3F7},
    {"R16G16B16A16_FLOAT", 0x3F7},
    {"R16G16B16A16_UNORM", 0x3F7},
    {"R32G32_FLOAT", 0x3F7},
    {"R10G10B10A2_UNORM", 0x3F7},
    {"R8G8B8A8_SNORM", 0x3F7},
    {"R16G16_FLOAT", 0x3F7},
    {"R16G16_UNORM", 0x3F7},
    {"R16G16_SNORM", 0x3F7},
    {"R32_FLOAT", 0x3F7},
    {"R8G8_SNORM", 0x3F7},
    {"R16_FLOAT", 0x3F7},
    {"B8G8R8A8_UNORM", 0x3F7},
    {"B8G8R8X8_UNORM", 0x3F7},
    {"R32G32B32A32_UINT", 0x3E7},
    {"R32G32B32A32_SINT", 0x3E7},
    {"R16G16B16A16_UINT", 0x3E7},
    {"R16G16B16A16_SINT", 0x3E7},
    {"R32G32_UINT", 0x3E7},
    {"R32G32_SINT", 0x3E7},
    {"R10G10B10A2_UINT", 0x3E7},
    {"R8G8B8A8_UINT", 0x3E7},
    {"R8G8B8A8_SINT", 0x3E7},
    {"R16G16_UINT", 0x3E7},
    {"R16G16_SINT", 0x3E7},
    {"R32_UINT", 0x3E7},
    {"R32_SINT", 0x3E7},
    {"R8G8_UINT", 0x3E7},
    {"R8G8_SINT", 0x3E7},
    {"R16_UINT", 0x3E7},
    {"R16_SINT", 0x3E7},
    {"R8_UINT", 0x3E7},
    {"R8_SINT", 0x3E7},
    {"X8R8G8B8", 0x2F7},
    {"R5G6B5", 0x2F7},
    {"R8G8B8A8_UNORM_SRGB", 0x2F7},
    {"B8G8R8A8_UNORM_SRGB", 0x2F7},
    {"B8G8R8X8_UNORM_SRGB", 0x2F7},
    {"A8_UNORM", 0x2F7},
    {"B5G6R5_UNORM", 0x2F7},
    {"B5G5R5A1_UNORM", 0x2F7},
    {"R32G32B32A32_TYPELESS", 0x2E1},
    {"R16G16B16A16_TYPELESS", 0x2E1},
    {"R32G32_TYPELESS", 0x2E1},
    {"R10G10B10A2_TYPELESS", 0x2E1},
    {"R8G8B8A8_TYPELESS", 0x2E1},
    {"R16G16_TYPELESS", 0x2E1},
    {"R32_TYPELESS", 0x2E1},
    {"R8G8_TYPELESS", 0x2E1},
    {"R16_TYPELESS", 0x2E1},
    {"R8_TYPELESS", 0x2E1},
    {"B8G8R8A8_TYPELESS", 0x2E1},
    {"B8G8R8X8_TYPELESS", 0x2E1},
    {"A16B16G16R16", 0x1F7},
    {"V16U16", 0x1E3},
    // Colour targets wherever the host draws into them (the renderer's
    // format query takes the bit away otherwise): a guest's driver that
    // keeps GL_RGB32F in sixteen-byte texels copies into these only by
    // drawing, and without the bit drops such a copy unseen.
    {"R32G32B32_FLOAT", 0x1E7},
    {"R32G32B32_UINT", 0x1E7},
    {"R32G32B32_SINT", 0x1E7},
    {"X1R5G5B5", 0xF7},
    {"A1R5G5B5", 0xF7},
    {"ALPHA8", 0xF7},
    {"BUMPU8V8", 0xE3},
    {"V8U8", 0xE3},
    {"R9G9B9E5_SHAREDEXP", 0xE3},
    {"R8G8_B8G8_UNORM", 0xE3},
    {"G8R8_G8B8_UNORM", 0xE3},
    {"BC1_UNORM_SRGB", 0xE3},
    {"BC2_UNORM_SRGB", 0xE3},
    {"BC3_UNORM_SRGB", 0xE3},
    {"BC4_SNORM", 0xE3},
    {"BC5_SNORM", 0xE3},
    {"BC1_UNORM", 0xE3},
    {"BC2_UNORM", 0xE3},
    {"BC3_UNORM", 0xE3},
    {"BC4_UNORM", 0xE3},
    {"BC5_UNORM", 0xE3},
    {"R32G32B32_TYPELESS", 0xE1},
    {"BC1_TYPELESS", 0xE1},
    {"BC2_TYPELESS", 0xE1},
    {"BC3_TYPELESS", 0xE1},
    {"BC4_TYPELESS", 0xE1},
    {"BC5_TYPELESS", 0xE1},
    {"Z_D16", 0x26B},
    {"Z_D24S8", 0x26B},
    {"Z_D24X8", 0x26B},
    {"D32_FLOAT_S8X24_UINT", 0x269},
    {"D32_FLOAT", 0x269},
    {"D24_UNORM_S8_UINT", 0x269},
    {"D16_UNORM", 0x269},
    {"R32G8X24_TYPELESS", 0x261},
    {"R24G8_TYPELESS", 0x261},
    {"Z_DF16", 0x6B},
    {"Z_DF24", 0x6B},
    {"Z_D24S8_INT", 0x6B},
    {"DXT1", 0x63},
    {"DXT2", 0x63},
    {"DXT3", 0x63},
    {"DXT4", 0x63},
    {"DXT5", 0x63},
    {"Q8W8V8U8", 0x63},
    {"R32_FLOAT_X8X24", 0x63},
    {"X32_G8X24_UINT", 0x63},
    {"R24_UNORM_X8", 0x63},
    {"X24_G8_UINT", 0x63},
    {"ATI1", 0x63},
    {"ATI2", 0x63},
    {"R10G10B10_XR_BIAS_A2_UNORM", 0x45},
    {"A4R4G4B4", 0x1},
    {"Z_D32", 0x1},
    {"Z_D15S1", 0x1},
    {"LUMINANCE8", 0x1},
    {"LUMINANCE4_ALPHA4", 0x1},
    {"LUMINANCE16", 0x1},
    {"LUMINANCE8_ALPHA8", 0x1},
    {"BUMPX8L8V8U8", 0x1},
    {"CxV8U8", 0x1},
    {"X8L8V8U8", 0x1},
    {"A2W10V10U10", 0x1},
    {"BUFFER", 0x1},
    {"UYVY", 0x1},
    {"YUY2", 0x1},
    {"NV12", 0x1},
    {"P8", 0x1},
    {"YV12", 0x1},
};

// The capabilities that describe no format.
constexpr std::pair<uint32_t, uint32_t> plain_values[] = {
    {0, 1},         {1, 8},          {2, 8},           {3, 6},           {4, 7},
    {5, 1},         {6, 13},         {7, 1},           {8, 4},           {9, 1},
    {10, 1},        {11, 4},         {12, 1},          {13, 1},          {14, 1},
    {15, 1},        {16, 1},         {17, 0x43800000}, {18, 20},         {19, 16384},
    {20, 16384},    {21, 2048},      {22, 16384},      {23, 16384},      {24, 16},
    {25, 0x1FFFFF}, {26, 0xFFFFF},   {27, 0xFFFF},     {28, 0xFFFF},     {29, 32},
    {30, 32},       {31, 0x3FFFFFF}, {63, 4},          {64, 4},          {74, 1},
    {77, 256},      {78, 32768},     {87, 1},          {89, 0x3F800000}, {90, 0x3F800000},
    {95, 1},        {96, 2048},      {97, 32},         {98, 14},         {244, 1},
    {245, 1},       {246, 1},
};

// Besides finding indices while the table is built, the two prefixes decide at run time whether an
// index goes through the Direct3D 9 or the Direct3D 11 format query.
constexpr std::string_view kLegacyPrefix = "SVGA3D_DEVCAP_SURFACEFMT_";
constexpr std::string_view kDxPrefix = "SVGA3D_DEVCAP_DXFMT_";

// Searches the names one by one and gives -1 if none fits. The table builder relies on it at
// compile time, so the linear search costs nothing when the guest asks for a capability.
constexpr int index_of(std::string_view prefix, std::string_view suffix)
{
    for (int i = 0; i < 262; i++) {
        std::string_view name = svga3d_devcap_names[i];
        // The whole name has to agree, not just its start: BC1_UNORM must not land on the index of
        // BC1_UNORM_SRGB. For DXT1 under the DX prefix the name must be 20 + 4 = 24 characters
        // long.
        if (name.size() == prefix.size() + suffix.size() &&
            name.substr(0, prefix.size()) == prefix && name.substr(prefix.size()) == suffix) {
            return i;
        }
    }
    return -1;
}

// Lets the build fail on a name that has no index. Without it a misspelt entry would reach the
// table builder as index -1.
constexpr bool all_named(std::string_view prefix, const named_value *values, size_t count)
{
    for (size_t i = 0; i < count; i++) {
        if (index_of(prefix, values[i].name) < 0) {
            return false;
        }
    }
    return true;
}
// Add a format by its exact published suffix; these two checks stop the build if the suffix is not
// among the capability names.
static_assert(all_named(kLegacyPrefix, legacy_values, std::size(legacy_values)));
static_assert(all_named(kDxPrefix, dx_values, std::size(dx_values)));

// Starts from zeros, so an index that no table mentions reports 0. The tables are applied in
// order, and a later one would win if two of them set the same index.
constexpr std::array<uint32_t, 262> build_values()
{
    std::array<uint32_t, 262> v{};
    for (const auto &[index, value] : plain_values) {
        v[index] = value;
    }
    for (const named_value &n : legacy_values) {
        // The result is used as an index without a check, since the assertions above have ruled
        // out -1.
        v[index_of(kLegacyPrefix, n.name)] = n.value;
    }
    v[kAyuvIndex] = kAyuvValue;
    for (const named_value &n : dx_values) {
        v[index_of(kDxPrefix, n.name)] = n.value;
    }
    return v;
}

// Index 76 is let in by number because its name lacks the legacy prefix. The bound comes first and
// keeps the name lookup inside the array.
constexpr bool legacy_index(uint32_t i)
{
    return i < 95 &&
           (std::string_view(svga3d_devcap_names[i]).starts_with(kLegacyPrefix) || i == kAyuvIndex);
}

constexpr bool dx_index(uint32_t i)
{
    // The bound must stay in front of the lookup: callers may pass any index, and there are only
    // 262 names.
    return i < 262 && std::string_view(svga3d_devcap_names[i]).starts_with(kDxPrefix);
}

} // namespace

// Computed entirely at compile time. These are starting values; what the guest sees goes through
// vmsvga3d_layer_get_devcap, which may lower or replace them.
constexpr std::array<uint32_t, 262> vmsvga3d_devcap = build_values();

namespace
{

// The indices whose lowest capability bit is reported whatever the host answers. If the host
// leaves nothing for index 110, for example, the guest still reads 1. The numbers are tied to the
// order of the capability names.
constexpr bool definable_only(uint32_t i)
{
    return i == 105 || i == 106 || (i >= 109 && i <= 113) || i == 121 || (i >= 128 && i <= 130) ||
           (i >= 141 && i <= 143) || i == 196 || i == 212 || i == 220;
}

// The capability set the renderer is asked about, by generation: BC6H and
// BC7 are offered only on vgpu 11, and there the packed video formats lose
// everything but sampling.
uint32_t dx_base_caps(vmsvga_state_s *s, uint32_t index, uint32_t value)
{
    // Other generations ask the renderer about the built-in value as it stands.
    if (s->vgpu_generation != VMSVGA_VGPU_11) {
        return value;
    }
    switch (index) {
    // These cases replace the built-in value instead of masking it, so a bit may appear that the
    // table does not have. The renderer still has the last word on the bits returned here.
    case 251:
    case 254:
        return 0xE1;
    case 252:
    case 253:
    case 255:
    case 256:
        return 0xE3;
    // Both indices are also in definable_only, so bit 0 survives even if the renderer takes
    // everything away.
    case 142:
    case 143:
        return 0x41;
    default:
        return value;
    }
}

// Goes from capability index to SVGA3D format, then to a DXGI format through the DX layer in
// force, and lets the renderer qualify the base bits for it.
uint32_t dx_format_caps(vmsvga_state_s *s, uint32_t index, uint32_t value)
{
    bool vgpu11 = s->vgpu_generation == VMSVGA_VGPU_11;
    VMSVGA3DD3D10Format f = vmsvga3d_d3d10_surface_format(vmsvga3d_dx_devcap_format(index));
    // The highest feature level the guest can reach in its generation: 11_0 on vgpu 11, otherwise
    // 10_1.
    VMSVGA3DD3D10Level highest = vgpu11 ? VMSVGA3D_D3D10_LEVEL_11_0 : VMSVGA3D_D3D10_LEVEL_10_1;
    uint32_t caps = 0;
    // A format that needs more than that level keeps 0 bits and the renderer is not asked. A
    // format with a minimum of 11_0 therefore has nothing to offer a guest of an earlier
    // generation, apart from the bit added below.
    if (f.min_level <= highest) {
        caps = vmsvga3d_dxvk_d3d11_qualify_format_caps(s->dxvk, f.dxgi_format, vgpu11,
                                                       dx_base_caps(s, index, value));
    }
    // Added last, so that neither the level test nor the renderer's answer can remove it.
    if (definable_only(index)) {
        caps |= 1;
    }
    return caps;
}
} // namespace

// Gives 0 for an index that describes no legacy format, including one out of range.
uint32_t vmsvga3d_legacy_devcap_format(uint32_t index)
{
    if (!legacy_index(index)) {
        return 0;
    }
    // AYUV is returned directly, since the table of formats by name is not consulted for that
    // index.
    return index == kAyuvIndex ? SVGA3D_AYUV : svga3d_devcap_named_format[index];
}

uint32_t vmsvga3d_dx_devcap_format(uint32_t index)
{
    // As in the legacy lookup, 0 stands for no format, so the caller must have checked the index
    // if it needs to tell the two apart.
    return dx_index(index) ? svga3d_devcap_named_format[index] : 0;
}

// Settles the capabilities that depend on generation or sample support first, then sends format
// indices to the renderer and returns the rest as built in.
uint32_t vmsvga3d_layer_get_devcap(vmsvga_state_s *s, uint32_t index)
{
    // An unknown index reads as 0, the same as a capability that is absent.
    if (index >= 262) {
        return 0;
    }
    uint32_t value = vmsvga3d_devcap[index];
    // S may be null. It then counts as an older generation without a renderer.
    bool vgpu11 = s && s->vgpu_generation == VMSVGA_VGPU_11;
    VMSVGA3DDxvk *renderer = s ? s->dxvk : nullptr;
    switch (index) {
    case SVGA3D_DEVCAP_SM5:
        // A renderer that cannot run every shader model 5 stage keeps the
        // guest below it rather than failing its draws.
        if (!vgpu11) {
            return 0;
        }
        if (renderer) {
            const VMSVGA3DRendererOps *ops = vmsvga3d_get_renderer();
            // The hook is optional, and a renderer that lacks it counts as unable to run shader
            // model 5.
            return ops->d3d11_shader_model_5 && ops->d3d11_shader_model_5(renderer) ? 1 : 0;
        }
        // On vgpu 11 without a renderer the guest is still offered shader model 5, as there is no
        // host answer to narrow it.
        return 1;
    case SVGA3D_DEVCAP_MAX_FORCED_SAMPLE_COUNT:
        // Needs both vgpu 11 and a renderer; the built-in value plays no part.
        return vgpu11 && renderer ? vmsvga3d_dxvk_d3d11_max_forced_sample_count(renderer) : 0;
    case SVGA3D_DEVCAP_MULTISAMPLE_2X:
    case SVGA3D_DEVCAP_MULTISAMPLE_4X:
        // Sample counts are never promised without a host that confirms them, so the built-in
        // value is not used here.
        if (!renderer) {
            return 0;
        }
        return vmsvga3d_dxvk_d3d11_supports_multisample(
                   renderer, index == SVGA3D_DEVCAP_MULTISAMPLE_2X ? 2 : 4)
                   ? value
                   : 0;
    case SVGA3D_DEVCAP_MULTISAMPLE_8X:
        // Eight samples have the extra condition of vgpu 11, and a yes is reported as 1 and not as
        // the table value.
        return vgpu11 && renderer && vmsvga3d_dxvk_d3d11_supports_multisample(renderer, 8) ? 1 : 0;
    default:
        break;
    }
    // From here on S is not null whenever the renderer is set, which dx_format_caps depends on.
    if (!renderer) {
        return value;
    }
    if (legacy_index(index)) {
        uint32_t format = vmsvga3d_legacy_devcap_format(index);
        // Formats above 153 are not given to the Direct3D 9 map. They are qualified as format 0
        // instead.
        uint32_t d3d9 = format <= 153 ? vmsvga3d_d3d9_format_map(format) : 0;
        return vmsvga3d_dxvk_d3d9_qualify_format_caps(renderer, d3d9, value);
    }
    if (dx_index(index)) {
        return dx_format_caps(s, index, value);
    }
    // Limits and switches that describe no format are not narrowed by the host.
    return value;
}

const char *vmsvga3d_layer_devcap_name(uint32_t index)
{
    // Null marks an index out of range, so a caller must test for it before printing.
    return index < 262 ? svga3d_devcap_names[index] : nullptr;
}
