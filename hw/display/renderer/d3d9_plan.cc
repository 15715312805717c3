// The legacy SVGA3D vocabulary in Direct3D 9 terms. Pure functions over
// constant tables: no Direct3D call, no lock, no state. Direct3D 9 constants
// are written with their published values (this file is built with or
// without the Direct3D layer).
//
// Guest words are checked before they index a table; a float-to-integer
// conversion first maps NaN to 0 and clamps to its range, so a hostile
// float never reaches an undefined conversion.
#include "util/osdep.h"
#include "hw/display/vmware_vga_d3d9_plan.h"
#include "hw/display/include/svga3d_protocol_ids.h"
#include "hw/display/svga3d/svga3d.h"
#include "hw/display/svga3d/legacy/legacy.h"
#include "hw/display/vmware_vga_dxvk.h"

#include <array>
#include <cmath>
#include <cstring>
#include <utility>

namespace
{

// Packs the first character into the lowest byte, as Direct3D 9 expects of a FOURCC format:
// 'D','X','T','1' gives 0x31545844. Going through uint8_t first keeps a negative char from
// sign-extending over the higher bytes.
constexpr uint32_t fourcc(char a, char b, char c, char d)
{
    return uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16 |
           uint32_t(uint8_t(d)) << 24;
}

// Direct3D 9 formats used below.
constexpr uint32_t FMT_A8R8G8B8 = 21;
constexpr uint32_t FMT_A8B8G8R8 = 32;
constexpr uint32_t FMT_D32 = 71;
constexpr uint32_t FMT_D24S8 = 75;
constexpr uint32_t FMT_D24X8 = 77;
constexpr uint32_t FMT_D16 = 80;
constexpr uint32_t FMT_INDEX16 = 101;
constexpr uint32_t FMT_INDEX32 = 102;
constexpr uint32_t FMT_UYVY = fourcc('U', 'Y', 'V', 'Y');
constexpr uint32_t FMT_YUY2 = fourcc('Y', 'U', 'Y', '2');
constexpr uint32_t FMT_NV12 = fourcc('N', 'V', '1', '2');
constexpr uint32_t FMT_YV12 = fourcc('Y', 'V', '1', '2');
constexpr uint32_t FMT_INTZ = fourcc('I', 'N', 'T', 'Z');

// Resource types, usages and pools.
constexpr uint32_t RTYPE_SURFACE = 1;
constexpr uint32_t RTYPE_TEXTURE = 3;
constexpr uint32_t RTYPE_VOLUMETEXTURE = 4;
constexpr uint32_t RTYPE_CUBETEXTURE = 5;
constexpr uint32_t RTYPE_VERTEXBUFFER = 6;
constexpr uint32_t RTYPE_INDEXBUFFER = 7;
constexpr uint32_t USAGE_RENDERTARGET = 0x1;
constexpr uint32_t USAGE_DEPTHSTENCIL = 0x2;
constexpr uint32_t USAGE_WRITEONLY = 0x8;
constexpr uint32_t USAGE_DYNAMIC = 0x200;
constexpr uint32_t USAGE_AUTOGENMIPMAP = 0x400;
constexpr uint32_t POOL_DEFAULT = 0;
constexpr uint32_t POOL_SYSTEMMEM = 2;

// Guest surface flags.
constexpr uint32_t SURFACE_CUBEMAP = 0x1;
constexpr uint32_t HINT_DYNAMIC = 0x4;
constexpr uint32_t HINT_INDEXBUFFER = 0x8;
constexpr uint32_t HINT_VERTEXBUFFER = 0x10;
constexpr uint32_t HINT_TEXTURE = 0x20;
constexpr uint32_t HINT_RENDERTARGET = 0x40;
constexpr uint32_t HINT_DEPTHSTENCIL = 0x80;
constexpr uint32_t HINT_WRITEONLY = 0x100;
constexpr uint32_t SURFACE_AUTOGENMIPMAPS = 0x400;
constexpr uint32_t SURFACE_VOLUME = 0x8000;

// Pairs of guest format and Direct3D 9 format, in no required order. The mapping cannot be
// inverted, because several guest formats share a target: SVGA3D_BUMPU8V8 and SVGA3D_V8U8 both
// become 60, and SVGA3D_Z_D24S8 and SVGA3D_Z_D24S8_INT both become 75.
constexpr std::pair<uint32_t, uint32_t> format_rows[] = {
    {SVGA3D_X8R8G8B8, 22},
    {SVGA3D_A8R8G8B8, 21},
    {SVGA3D_R5G6B5, 23},
    {SVGA3D_X1R5G5B5, 24},
    {SVGA3D_A1R5G5B5, 25},
    {SVGA3D_A4R4G4B4, 26},
    {SVGA3D_Z_D32, 71},
    {SVGA3D_Z_D16, 80},
    {SVGA3D_Z_D24S8, 75},
    {SVGA3D_Z_D15S1, 73},
    {SVGA3D_LUMINANCE8, 50},
    {SVGA3D_LUMINANCE4_ALPHA4, 52},
    {SVGA3D_LUMINANCE16, 81},
    {SVGA3D_LUMINANCE8_ALPHA8, 51},
    {SVGA3D_DXT1, fourcc('D', 'X', 'T', '1')},
    {SVGA3D_DXT2, fourcc('D', 'X', 'T', '2')},
    {SVGA3D_DXT3, fourcc('D', 'X', 'T', '3')},
    {SVGA3D_DXT4, fourcc('D', 'X', 'T', '4')},
    {SVGA3D_DXT5, fourcc('D', 'X', 'T', '5')},
    {SVGA3D_BUMPU8V8, 60},
    {SVGA3D_BUMPL6V5U5, 61},
    {SVGA3D_BUMPX8L8V8U8, 62},
    {SVGA3D_ARGB_S10E5, 113},
    {SVGA3D_ARGB_S23E8, 116},
    {SVGA3D_A2R10G10B10, 35},
    {SVGA3D_V8U8, 60},
    {SVGA3D_Q8W8V8U8, 63},
    {SVGA3D_CxV8U8, 117},
    {SVGA3D_X8L8V8U8, 62},
    {SVGA3D_A2W10V10U10, 67},
    {SVGA3D_ALPHA8, 28},
    {SVGA3D_R_S10E5, 111},
    {SVGA3D_R_S23E8, 114},
    {SVGA3D_RG_S10E5, 112},
    {SVGA3D_RG_S23E8, 115},
    {SVGA3D_Z_D24X8, 77},
    {SVGA3D_V16U16, 64},
    {SVGA3D_G16R16, 34},
    {SVGA3D_A16B16G16R16, 36},
    {SVGA3D_UYVY, FMT_UYVY},
    {SVGA3D_YUY2, FMT_YUY2},
    {SVGA3D_NV12, FMT_NV12},
    {SVGA3D_R8G8B8A8_UNORM, FMT_A8B8G8R8},
    {SVGA3D_ATI1, fourcc('A', 'T', 'I', '1')},
    {SVGA3D_ATI2, fourcc('A', 'T', 'I', '2')},
    {SVGA3D_Z_DF16, fourcc('D', 'F', '1', '6')},
    {SVGA3D_Z_DF24, fourcc('D', 'F', '2', '4')},
    {SVGA3D_Z_D24S8_INT, 75},
    {SVGA3D_YV12, FMT_YV12},
    {SVGA3D_R8G8B8A8_SNORM, 63},
    {SVGA3D_R16G16_UNORM, 34},
};
// Adding or removing a row means changing this count too, so a row lost in an edit stops the
// build.
static_assert(std::size(format_rows) == 51);

// Expands the rows into an array indexed by guest format. Entries without a row stay 0, which is
// D3DFMT_UNKNOWN and which the planner reads as unsupported. If two rows named the same guest
// format, the later one would win.
constexpr std::array<uint32_t, VMSVGA3D_D3D9_FORMAT_MAP_SIZE> build_format_map()
{
    std::array<uint32_t, VMSVGA3D_D3D9_FORMAT_MAP_SIZE> map{};
    for (const auto &[svga, d3d] : format_rows) {
        map[svga] = d3d;
    }
    return map;
}

// Takes a Direct3D 9 format, not a guest one, so call it only after the mapping. The 73 format and
// the DF16 and DF24 codes are not in the list, so surfaces of those formats do not take the INTZ
// path in texture_plan().
bool depth_format(uint32_t format)
{
    return format == FMT_D32 || format == FMT_D24S8 || format == FMT_D24X8 || format == FMT_D16;
}

// Copies the bytes because reading a uint32_t through a float pointer would break the aliasing
// rules.
float float_from_bits(uint32_t bits)
{
    float f;
    memcpy(&f, &bits, sizeof(f));
    return f;
}

} // namespace

// The initializer is a constant expression, so the table is filled before any dynamic initializer
// runs and can be read from one.
const std::array<uint32_t, VMSVGA3D_D3D9_FORMAT_MAP_SIZE> vmsvga3d_d3d9_format_map_table =
    build_format_map();

// A result of 0 covers both a format past the end of the table and one inside it that has no row;
// callers need only the one test.
uint32_t vmsvga3d_d3d9_surface_format(uint32_t format)
{
    return format < VMSVGA3D_D3D9_FORMAT_MAP_SIZE ? vmsvga3d_d3d9_format_map_table[format] : 0;
}

// Adds the hint that the format itself implies, since a guest may leave it out. Bits are only
// added, so applying it twice changes nothing. The texture hint matters later: a single-sampled
// colour target that has it is planned as a texture, and one without it as a plain surface.
// Formats in the default branch, such as SVGA3D_A2R10G10B10, depend on the hint the guest gave.
uint32_t vmsvga3d_d3d9_normalize_surface_flags(uint32_t flags, uint32_t format)
{
    switch (format) {
    case SVGA3D_X8R8G8B8:
    case SVGA3D_A8R8G8B8:
    case SVGA3D_R5G6B5:
    case SVGA3D_X1R5G5B5:
    case SVGA3D_A1R5G5B5:
    case SVGA3D_A4R4G4B4:
    case SVGA3D_DXT1:
    case SVGA3D_DXT2:
    case SVGA3D_DXT3:
    case SVGA3D_DXT4:
    case SVGA3D_DXT5:
    case SVGA3D_BUMPU8V8:
    case SVGA3D_BUMPL6V5U5:
    case SVGA3D_BUMPX8L8V8U8:
    case SVGA3D_V8U8:
    case SVGA3D_Q8W8V8U8:
    case SVGA3D_CxV8U8:
    case SVGA3D_X8L8V8U8:
    case SVGA3D_A2W10V10U10:
    case SVGA3D_V16U16:
    case SVGA3D_UYVY:
    case SVGA3D_YUY2:
    case SVGA3D_NV12:
    case SVGA3D_YV12:
        return flags | HINT_TEXTURE;
    case SVGA3D_Z_D32:
    case SVGA3D_Z_D16:
    case SVGA3D_Z_D24S8:
    case SVGA3D_Z_D15S1:
    case SVGA3D_Z_D24X8:
    case SVGA3D_Z_DF16:
    case SVGA3D_Z_DF24:
    case SVGA3D_Z_D24S8_INT:
        return flags | HINT_DEPTHSTENCIL;
    default:
        return flags;
    }
}

// Guest flag bits and Direct3D usage bits sit at different positions, so each is moved on its own:
// flags 0x44 (dynamic and render target) become usage 0x201. Flags without a usage counterpart,
// such as the texture and buffer hints, are dropped.
uint32_t vmsvga3d_d3d9_surface_usage(uint32_t flags)
{
    uint32_t usage = 0;
    usage |= flags & HINT_DYNAMIC ? USAGE_DYNAMIC : 0;
    usage |= flags & HINT_RENDERTARGET ? USAGE_RENDERTARGET : 0;
    usage |= flags & HINT_DEPTHSTENCIL ? USAGE_DEPTHSTENCIL : 0;
    usage |= flags & HINT_WRITEONLY ? USAGE_WRITEONLY : 0;
    usage |= flags & SURFACE_AUTOGENMIPMAPS ? USAGE_AUTOGENMIPMAP : 0;
    return usage;
}

// Chooses the format that will really be created. A result different from the request is how
// texture_plan() later learns that the pixels need conversion. Without caps nothing is replaced,
// and an unmapped format of 0 passes through unchanged.
uint32_t vmsvga3d_d3d9_actual_format(uint32_t requested_format,
                                     const VMSVGA3DD3D9ResourceCaps *caps)
{
    if (!caps) {
        return requested_format;
    }
    switch (requested_format) {
    // These two are replaced whatever the caps say, unlike the packed YUV formats below, which are
    // kept when the device supports them.
    case FMT_NV12:
    case FMT_YV12:
        return FMT_A8R8G8B8;
    case FMT_UYVY:
        return caps->supports_uyvy ? requested_format : FMT_A8R8G8B8;
    case FMT_YUY2:
        return caps->supports_yuy2 ? requested_format : FMT_A8R8G8B8;
    case FMT_A8B8G8R8:
        return caps->supports_a8b8g8r8 ? requested_format : FMT_A8R8G8B8;
    default:
        return requested_format;
    }
}

// From 2 to 16 the Direct3D 9 type equals the sample count. A count of 1 has to become 0, because
// type 1 is D3DMULTISAMPLE_NONMASKABLE and not "one sample".
uint32_t vmsvga3d_d3d9_multisample_type(uint32_t sample_count)
{
    return sample_count >= 2 && sample_count <= 16 ? sample_count : 0;
}

namespace
{

// The fallback usage of textures: no render target, dynamic.
uint32_t fallback_usage(const VMSVGA3DD3D9ResourcePlan *plan)
{
    // Direct3D 9 does not allow dynamic and render-target usage on the same resource, so one bit
    // goes as the other comes in. It starts from base_usage, not from the usage of the primary,
    // which may have had a render-target bit added.
    return (plan->base_usage & ~USAGE_RENDERTARGET) | USAGE_DYNAMIC;
}

// Derives both twins by copying the primary, so the primary must be complete before the call, its
// shared_handle included. The bounce twin moves to system memory and gives up sharing; the
// fallback stays in the default pool and keeps the primary's sharing.
void bounce_and_fallback(VMSVGA3DD3D9ResourcePlan *plan)
{
    plan->bounce = plan->primary;
    plan->bounce.usage = fallback_usage(plan);
    plan->bounce.pool = POOL_SYSTEMMEM;
    plan->bounce.shared_handle = false;
    plan->fallback = plan->primary;
    plan->fallback.usage = fallback_usage(plan);
    plan->has_bounce = true;
    plan->has_fallback = true;
}

// A creation in the default pool.
VMSVGA3DD3D9CreateDesc create_desc(uint32_t type, uint32_t width, uint32_t height, uint32_t depth,
                                   uint32_t levels, uint32_t usage, uint32_t format)
{
    // Value initialization leaves the multisample fields, length, lockable and shared_handle at
    // zero or false; callers that need them set them afterwards.
    VMSVGA3DD3D9CreateDesc d = {};
    d.valid = true;
    d.resource_type = type;
    d.width = width;
    d.height = height;
    d.depth = depth;
    d.levels = levels;
    d.usage = usage;
    d.format = format;
    d.pool = POOL_DEFAULT;
    return d;
}

// Fills plan->primary and its twins for the texture, colour-target and depth-target uses. It reads
// the normalized flags, both usages and the actual format from the plan, so those must be set
// first. The order of the tests matters: a cube map wins over a depth format, and a depth format
// wins over the volume flag.
void texture_plan(const VMSVGA3DD3D9SurfaceInfo *surface, VMSVGA3DD3D9ResourcePlan *plan)
{
    VMSVGA3DD3D9CreateDesc &p = plan->primary;
    const uint32_t w = surface->width, h = surface->height, levels = surface->mip_levels;
    if (plan->normalized_surface_flags & SURFACE_CUBEMAP) {
        // Cube faces are square, so the width serves for both sides and the surface height is not
        // read. post_usage is passed here because it already holds the render-target bit when the
        // caller plans a colour target; the 2D branch adds that bit itself.
        p = create_desc(RTYPE_CUBETEXTURE, w, w, 1, levels, plan->post_usage, plan->actual_format);
    } else if (depth_format(plan->actual_format)) {
        // A depth texture the shaders can sample, without CPU twins.
        p = create_desc(RTYPE_TEXTURE, w, h, 1, 1, USAGE_DEPTHSTENCIL, FMT_INTZ);
        p.shared_handle = true;
        // This flag also switches off the twins and the format conversion below, so the depth
        // texture has a primary only.
        plan->stencil_as_texture = true;
    } else if (!(plan->normalized_surface_flags & SURFACE_VOLUME) && surface->depth <= 1) {
        // Direct3D 9 cannot render to block-compressed textures, so DXT formats do not get the
        // render-target usage that other 2D textures receive. The range test relies on the five
        // DXT identifiers being consecutive.
        bool compressed = surface->format >= SVGA3D_DXT1 && surface->format <= SVGA3D_DXT5;
        p = create_desc(RTYPE_TEXTURE, w, h, 1, levels,
                        plan->base_usage | (compressed ? 0 : USAGE_RENDERTARGET),
                        plan->actual_format);
    } else {
        p = create_desc(RTYPE_VOLUMETEXTURE, w, h, surface->depth, levels, plan->base_usage,
                        plan->actual_format);
    }
    // Sharing is set before bounce_and_fallback() because that function copies the primary as it
    // stands.
    if (!plan->stencil_as_texture) {
        p.shared_handle = true;
        bounce_and_fallback(plan);
    }
    // A 2D texture whose format was replaced gets one more twin in the replacement format for the
    // converted pixels. For example, SVGA3D_NV12 requests the NV12 code, the actual format becomes
    // A8R8G8B8, and the two differ. The twin is copied from a primary that is already shared, so
    // its own sharing has to be cleared.
    if (p.resource_type == RTYPE_TEXTURE && !plan->stencil_as_texture &&
        plan->actual_format != plan->requested_format) {
        plan->emulated = p;
        plan->emulated.shared_handle = false;
        plan->has_emulated = true;
        plan->needs_format_conversion = true;
    }
    // An autogen filter of 0 means none was chosen, and the plan then leaves the filter alone.
    if (surface->autogen_filter) {
        plan->set_autogen_filter = true;
        plan->autogen_filter = surface->autogen_filter;
    }
}

// A plain render-target or depth surface of the given usage.
VMSVGA3DD3D9CreateDesc target_surface(const VMSVGA3DD3D9SurfaceInfo *surface,
                                      const VMSVGA3DD3D9ResourcePlan *plan, uint32_t usage,
                                      bool lockable)
{
    VMSVGA3DD3D9CreateDesc d = create_desc(RTYPE_SURFACE, surface->width, surface->height, 1, 1,
                                           usage, plan->actual_format);
    d.multisample_type = vmsvga3d_d3d9_multisample_type(surface->multisample_count);
    // The surface stores how many quality levels exist, while Direct3D 9 takes an index from 0 to
    // that count minus one: 4 samples with 3 levels give type 4 and quality 2. Testing for zero
    // first keeps the subtraction from wrapping round.
    d.multisample_quality = d.multisample_type && surface->multisample_quality_levels
                                ? surface->multisample_quality_levels - 1
                                : 0;
    d.lockable = lockable;
    return d;
}

} // namespace

// Turns a guest surface and its intended use into descriptions of what to create; nothing is
// created here. The plan is cleared once the pointers have been checked, so after a later failure
// it holds partial data and must not be used. The base fields describe the surface as the guest
// declared it, and the post fields add what this use requires.
bool vmsvga3d_d3d9_resource_plan(const VMSVGA3DD3D9SurfaceInfo *surface,
                                 VMSVGA3DD3D9ResourceUse use, const VMSVGA3DD3D9ResourceCaps *caps,
                                 VMSVGA3DD3D9ResourcePlan *plan)
{
    if (!surface || !caps || !plan) {
        return false;
    }
    *plan = {};
    plan->use = use;
    plan->normalized_surface_flags =
        vmsvga3d_d3d9_normalize_surface_flags(surface->surface_flags, surface->format);
    // Both post fields start equal to the normalized ones and gain bits below, according to the
    // use.
    plan->post_surface_flags = plan->normalized_surface_flags;
    plan->base_usage = plan->post_usage =
        vmsvga3d_d3d9_surface_usage(plan->normalized_surface_flags);
    plan->requested_format = vmsvga3d_d3d9_surface_format(surface->format);
    plan->actual_format = vmsvga3d_d3d9_actual_format(plan->requested_format, caps);
    const uint32_t ms = surface->multisample_count;
    // Buffers are handled before the format check because they do not depend on a pixel format: a
    // surface whose format has no Direct3D 9 counterpart can still serve as a vertex or index
    // buffer.
    if (use == VMSVGA3D_D3D9_RESOURCE_USE_VERTEX_BUFFER ||
        use == VMSVGA3D_D3D9_RESOURCE_USE_INDEX_BUFFER) {
        if (ms > 1) {
            return false;
        }
        bool index = use == VMSVGA3D_D3D9_RESOURCE_USE_INDEX_BUFFER;
        // Buffers are sized by length, so the dimensions stay 0. An index width of 2 selects
        // 16-bit indices and every other width 32-bit ones; a vertex buffer has format 0.
        plan->primary =
            create_desc(index ? RTYPE_INDEXBUFFER : RTYPE_VERTEXBUFFER, 0, 0, 0, 1,
                        USAGE_DYNAMIC | USAGE_WRITEONLY,
                        index ? (surface->index_width == 2 ? FMT_INDEX16 : FMT_INDEX32) : 0);
        plan->primary.length = surface->surface_bytes;
        plan->post_surface_flags |= index ? HINT_INDEXBUFFER : HINT_VERTEXBUFFER;
        return true;
    }
    if (!plan->requested_format) {
        return false;
    }
    // Only colour and depth targets can be multisampled, and with at most 16 samples. Counts of 0
    // and 1 both mean single-sampled and pass for every use.
    if (ms >= 2 && (ms > 16 || (use != VMSVGA3D_D3D9_RESOURCE_USE_COLOR_TARGET &&
                                use != VMSVGA3D_D3D9_RESOURCE_USE_DEPTH_TARGET))) {
        return false;
    }
    switch (use) {
    case VMSVGA3D_D3D9_RESOURCE_USE_TEXTURE:
        texture_plan(surface, plan);
        return true;
    case VMSVGA3D_D3D9_RESOURCE_USE_COLOR_TARGET:
        // Both post fields must be updated before texture_plan() runs, since its cube branch
        // creates the texture with post_usage.
        plan->post_usage |= USAGE_RENDERTARGET;
        plan->post_surface_flags |= HINT_RENDERTARGET;
        // Direct3D 9 textures cannot be multisampled, so a multisampled target becomes a plain
        // surface even when it has the texture hint. Only a single-sampled plain target is made
        // lockable.
        if (ms < 2 && (plan->normalized_surface_flags & HINT_TEXTURE)) {
            texture_plan(surface, plan);
        } else {
            plan->primary = target_surface(surface, plan, USAGE_RENDERTARGET, ms < 2);
        }
        return true;
    case VMSVGA3D_D3D9_RESOURCE_USE_DEPTH_TARGET: {
        plan->post_usage |= USAGE_DEPTHSTENCIL;
        plan->post_surface_flags |= HINT_DEPTHSTENCIL;
        // Built up front because it is needed either way: as the primary, or as the surface to
        // fall back on when the primary is a depth texture. A single-sampled D16 surface on a
        // device with INTZ thus gets an INTZ texture as primary and a D16 surface as
        // surface_fallback.
        VMSVGA3DD3D9CreateDesc depth = target_surface(surface, plan, USAGE_DEPTHSTENCIL, false);
        if (caps->supports_intz && ms < 2 && depth_format(plan->actual_format)) {
            texture_plan(surface, plan);
            plan->has_surface_fallback = true;
            plan->surface_fallback = depth;
        } else {
            plan->primary = depth;
        }
        return true;
    }
    default:
        return false;
    }
}

// Finds an image by its guest identifier and returns its position in the surface's mips array. The
// position comes from pointer subtraction, which is only defined inside one array, hence the
// bounds test before it. The outputs are written on success only.
bool vmsvga3d_dxvk_surface_level_index(VMSVGA3DSurface *surface,
                                       const SVGA3dSurfaceImageId *image_id,
                                       VMSVGA3DSurfaceImage **image, uint32_t *level)
{
    VMSVGA3DSurfaceImage *found = nullptr;
    if (!surface || !image_id || !image || !level ||
        !vmsvga3d_surface_image(surface, image_id, &found) || !found || found < surface->mips ||
        found >= surface->mips + surface->mip_count) {
        return false;
    }
    *image = found;
    *level = uint32_t(found - surface->mips);
    return true;
}

// ---- Fixed-function state ----

const VMSVGA3DD3D9DirectRenderState vmsvga3d_d3d9_render_map[VMSVGA3D_D3D9_RENDER_MAP_SIZE] = {
    {1, 7},    {2, 14},   {3, 15},   {4, 26},   {5, 27},   {6, 28},   {7, 29},   {8, 52},
    {9, 137},  {10, 143}, {11, 156}, {12, 157}, {13, 57},  {14, 58},  {15, 59},  {16, 36},
    {17, 37},  {18, 38},  {19, 154}, {20, 155}, {21, 166}, {22, 158}, {23, 159}, {24, 160},
    {25, 34},  {26, 139}, {27, 152}, {30, 9},   {34, 171}, {36, 23},  {37, 25},  {38, 56},
    {39, 53},  {40, 54},  {41, 55},  {46, 48},  {47, 168}, {48, 141}, {49, 145}, {50, 146},
    {51, 147}, {52, 148}, {53, 60},  {54, 142}, {55, 174}, {56, 193}, {57, 185}, {58, 189},
    {59, 186}, {60, 187}, {61, 188}, {62, 151}, {63, 175}, {64, 195}, {67, 16},  {68, 136},
    {85, 161}, {86, 162}, {87, 167}, {88, 170}, {89, 176}, {90, 190}, {91, 191}, {92, 192},
    {93, 206}, {96, 209},
};

namespace
{

// SVGA3D render states that need a conversion.
constexpr uint32_t RS_FOGMODE = 28;
constexpr uint32_t RS_FILLMODE = 29;
constexpr uint32_t RS_SRCBLEND = 32;
constexpr uint32_t RS_DSTBLEND = 33;
constexpr uint32_t RS_CULLMODE = 35;
constexpr uint32_t RS_ALPHAREF = 42;
constexpr uint32_t RS_SRCBLENDALPHA = 94;
constexpr uint32_t RS_DSTBLENDALPHA = 95;
constexpr uint32_t RS_MAX = 98;

// Direct3D 9 render states they become.
constexpr uint32_t D3DRS_FILLMODE = 8;
constexpr uint32_t D3DRS_SRCBLEND = 19;
constexpr uint32_t D3DRS_DESTBLEND = 20;
constexpr uint32_t D3DRS_CULLMODE = 22;
constexpr uint32_t D3DRS_ALPHAREF = 24;
constexpr uint32_t D3DRS_FOGTABLEMODE = 35;
constexpr uint32_t D3DRS_RANGEFOGENABLE = 48;
constexpr uint32_t D3DRS_FOGVERTEXMODE = 140;
constexpr uint32_t D3DRS_SRCBLENDALPHA = 207;
constexpr uint32_t D3DRS_DESTBLENDALPHA = 208;
constexpr uint32_t BLEND_ZERO = 1;
constexpr uint32_t BLEND_ONE = 2;

// Appends one operation and returns EMIT, so callers can end with it in a single statement. The
// count must start at zero, which the clearing of the plan in vmsvga3d_d3d9_render_state()
// provides. fog_mode() is the longest user, with up to three operations.
VMSVGA3DD3D9TranslateResult emit(VMSVGA3DD3D9RenderStatePlan *plan, uint32_t state, uint32_t value)
{
    plan->ops[plan->count++] = {state, value};
    return VMSVGA3D_D3D9_TRANSLATE_EMIT;
}

// Unpacks three fields from one word: the function in the low 16 bits, the type in the next byte
// and the base in the top byte. All checks come before the first emit, so an invalid word leaves
// the plan empty. For example, 0x02010003 has function 3, type 1 and base 2: it turns range fog
// on, sets the vertex mode to 3 and the table mode to 0.
VMSVGA3DD3D9TranslateResult fog_mode(uint32_t word, VMSVGA3DD3D9RenderStatePlan *plan)
{
    uint32_t function = word & 0xFFFF;
    uint32_t type = (word >> 16) & 0xFF;
    uint32_t base = word >> 24;
    uint32_t fog = function;
    // Function 4 is accepted only with type 1 and becomes mode 0, so Direct3D computes no fog of
    // its own.
    if (function == 4) {
        if (type != 1) {
            return VMSVGA3D_D3D9_TRANSLATE_INVALID;
        }
        fog = 0;
    } else if (function > 4) {
        return VMSVGA3D_D3D9_TRANSLATE_INVALID;
    }
    if (type != 1 && type != 2) {
        return VMSVGA3D_D3D9_TRANSLATE_INVALID;
    }
    // Other base values leave the range-fog state as it was.
    if (base == 1 || base == 2) {
        emit(plan, D3DRS_RANGEFOGENABLE, base == 2);
    }
    // Both modes are written each time, with 0 for the one not in use. Otherwise a switch from
    // vertex to table fog, or back, would leave the earlier mode active.
    emit(plan, D3DRS_FOGVERTEXMODE, type == 1 ? fog : 0);
    return emit(plan, D3DRS_FOGTABLEMODE, type == 2 ? fog : 0);
}

} // namespace

// Scales a float in 0..1 to an integer in 0..scale, rounding down: 0.5 with scale 255 gives 127.
// The ends are settled before the conversion, so only values strictly between 0 and 1 reach it.
// The product is taken in double because a float cannot hold every 32-bit scale exactly.
uint32_t vmsvga3d_d3d9_unorm_from_float_bits(uint32_t bits, uint32_t scale)
{
    float f = float_from_bits(bits);
    if (std::isnan(f) || f <= 0.0f) {
        return 0;
    }
    if (f >= 1.0f) {
        return scale;
    }
    return uint32_t(double(scale) * double(f));
}

// Values 1 to 11 are the same in both interfaces. The next two must move, because 12 and 13 are
// the BOTHSRCALPHA modes in Direct3D 9, while the blend-factor modes are 14 and 15. Anything else
// gives the fallback, for which callers pass the Direct3D default: ONE for a source and ZERO for a
// destination.
uint32_t vmsvga3d_d3d9_blend(uint32_t value, uint32_t fallback)
{
    if (value >= 1 && value <= 11) {
        return value;
    }
    if (value == 12) {
        return 14;
    }
    if (value == 13) {
        return 15;
    }
    return fallback;
}

// Tries the cheap cases first: states with no effect, then the direct table, then the two wrap
// ranges, and last the states whose value needs converting. IGNORE tells the caller to carry on
// without a Direct3D call, while INVALID rejects the state or its value; in both cases the plan
// holds no operations.
VMSVGA3DD3D9TranslateResult vmsvga3d_d3d9_render_state(uint32_t state, uint32_t value,
                                                       VMSVGA3DD3D9RenderStatePlan *plan)
{
    if (!plan || state > RS_MAX) {
        return VMSVGA3D_D3D9_TRANSLATE_INVALID;
    }
    *plan = {};
    switch (state) {
    case 0:
    case 31:
    case 43:
    case 44:
    case 45:
    case 65:
    case 66:
    case 97:
    case 98:
        return VMSVGA3D_D3D9_TRANSLATE_IGNORE;
    default:
        break;
    }
    for (const auto &row : vmsvga3d_d3d9_render_map) {
        if (row.state == state) {
            return emit(plan, row.d3d_state, value);
        }
    }
    // The sixteen texture-wrap states are split because Direct3D 9 numbers them in two separate
    // runs: 69..76 become 128..135, and 77..84 become 198..205.
    if (state >= 69 && state <= 76) {
        return emit(plan, state + 59, value);
    }
    if (state >= 77 && state <= 84) {
        return emit(plan, state + 121, value);
    }
    switch (state) {
    case RS_FILLMODE: {
        // Only the low 16 bits hold the fill mode; the upper half is ignored.
        uint32_t mode = value & 0xFFFF;
        if (mode < 1 || mode > 3) {
            return VMSVGA3D_D3D9_TRANSLATE_INVALID;
        }
        return emit(plan, D3DRS_FILLMODE, mode);
    }
    case RS_SRCBLEND:
        return emit(plan, D3DRS_SRCBLEND, vmsvga3d_d3d9_blend(value, BLEND_ONE));
    case RS_DSTBLEND:
        return emit(plan, D3DRS_DESTBLEND, vmsvga3d_d3d9_blend(value, BLEND_ZERO));
    case RS_SRCBLENDALPHA:
        return emit(plan, D3DRS_SRCBLENDALPHA, vmsvga3d_d3d9_blend(value, BLEND_ONE));
    case RS_DSTBLENDALPHA:
        return emit(plan, D3DRS_DESTBLENDALPHA, vmsvga3d_d3d9_blend(value, BLEND_ZERO));
    case RS_CULLMODE: {
        // None, front (clockwise), back (counter-clockwise); both faces
        // cannot be culled in Direct3D 9 and cull the front faces.
        static const uint32_t cull[] = {0, 1, 2, 3, 2};
        if (value < 1 || value > 4) {
            return VMSVGA3D_D3D9_TRANSLATE_INVALID;
        }
        return emit(plan, D3DRS_CULLMODE, cull[value]);
    }
    case RS_ALPHAREF:
        return emit(plan, D3DRS_ALPHAREF, vmsvga3d_d3d9_unorm_from_float_bits(value, 255) & 0xFF);
    case RS_FOGMODE:
        return fog_mode(value, plan);
    default:
        // Every state up to the last is one of the kinds above.
        return VMSVGA3D_D3D9_TRANSLATE_INVALID;
    }
}

// Type 0 is depth, 1 is stencil, and 2 to 9 are colour targets 0 to 7, so type 4 gives color_index
// 2. A surface id of all ones means unbind.
VMSVGA3DD3D9TranslateResult vmsvga3d_d3d9_render_target(uint32_t type, uint32_t sid,
                                                        VMSVGA3DD3D9RenderTargetPlan *plan)
{
    if (!plan || type > 9) {
        return VMSVGA3D_D3D9_TRANSLATE_INVALID;
    }
    *plan = {};
    plan->unbind = sid == 0xFFFFFFFFu;
    if (type == 0) {
        plan->action = VMSVGA3D_D3D9_RT_ACTION_DEPTH_STENCIL;
        return VMSVGA3D_D3D9_TRANSLATE_EMIT;
    }
    if (type == 1) {
        // Direct3D 9 has a single depth-stencil binding for both. Unbinding only the stencil would
        // take the depth buffer away with it, so the request is ignored and the unbind of type 0
        // does the work.
        if (plan->unbind) {
            return VMSVGA3D_D3D9_TRANSLATE_IGNORE;
        }
        plan->action = VMSVGA3D_D3D9_RT_ACTION_DEPTH_STENCIL;
        return VMSVGA3D_D3D9_TRANSLATE_EMIT;
    }
    plan->action = VMSVGA3D_D3D9_RT_ACTION_COLOR;
    plan->color_index = type - 2;
    // Setting a render target in Direct3D 9 resets the viewport and the scissor rectangle to the
    // full target, so the guest's values have to be applied again after a bind.
    plan->restore_viewport_zrange_scissor = !plan->unbind;
    return VMSVGA3D_D3D9_TRANSLATE_EMIT;
}

// Stages from 16 up land on the special Direct3D 9 samplers, which start at 256: stage 16 becomes
// 256, the displacement-map sampler, and 17 to 20 become the vertex samplers 257 to 260.
uint32_t vmsvga3d_d3d9_sampler_index(uint32_t stage)
{
    return stage < 16 ? stage : stage + 240;
}

// Values without an entry become 1, D3DTOP_DISABLE, as do 0 and 1.
uint32_t vmsvga3d_d3d9_texture_combiner(uint32_t value)
{
    static const uint8_t ops[27] = {1,  1,  2,  3, 4,  7,  8,  10, 13, 12, 16, 14, 5, 6,
                                    22, 24, 15, 9, 11, 17, 18, 19, 20, 21, 23, 25, 26};
    return value < std::size(ops) ? ops[value] : 1;
}

// The low four bits select the argument, and two modifier bits trade places: 0x10 becomes 0x20
// (alpha replicate) and 0x20 becomes 0x10 (complement). For example, 0x14 selects args[3], which
// is 2 (texture), and gives 0x22. An unknown selector gives 0, the diffuse colour.
uint32_t vmsvga3d_d3d9_texture_arg(uint32_t value)
{
    static const uint8_t args[6] = {3, 1, 0, 2, 4, 6};
    uint32_t low = value & 0xF;
    uint32_t arg = low >= 1 && low <= 6 ? args[low - 1] : 0;
    arg |= value & 0x10 ? 0x20 : 0;
    arg |= value & 0x20 ? 0x10 : 0;
    return arg;
}

// Values 2 to 5 match Direct3D 9; 6 is treated as clamp (3), and the rest, 0 included, as wrap
// (1).
uint32_t vmsvga3d_d3d9_texture_address(uint32_t value)
{
    if (value >= 2 && value <= 5) {
        return value;
    }
    return value == 6 ? 3 : 1;
}

// Entries 4 and 5 have no direct match and become linear (2). Values past the table become point
// sampling (1), not 0, which would mean no filter.
uint32_t vmsvga3d_d3d9_sampler_filter(uint32_t value)
{
    static const uint8_t filters[8] = {0, 1, 2, 3, 2, 2, 6, 7};
    return value < std::size(filters) ? filters[value] : 1;
}

// The highest of the four low bits decides the coordinate count, and bit 15 becomes the projected
// flag: 0x8002 gives 2 | 0x100 = 0x102.
uint32_t vmsvga3d_d3d9_texture_transform(uint32_t value)
{
    uint32_t count = value & 0x8 ? 4 : value & 0x4 ? 3 : value & 0x2 ? 2 : value & 0x1 ? 1 : 0;
    return count | (value & 0x8000 ? 0x100 : 0);
}

namespace
{

// Says which Direct3D call a row leads to, and with it which stage limit applies in
// vmsvga3d_d3d9_texture_state().
enum class TexKind { NONE, BIND, STAGE, SAMPLER, IGNORE };
// Says which conversion texture_value() applies; RAW passes the guest word on unchanged.
enum class TexValue { RAW, COMBINER, ARG, ADDRESS, FILTER, TRANSFORM, GAMMA };
struct TexRow {
    TexKind kind;
    uint32_t state;
    TexValue value;
};

// Indexed by the SVGA3D texture-state name, 0..32.
const TexRow texture_rows[33] = {
    {TexKind::NONE, 0, TexValue::RAW},        {TexKind::BIND, 0, TexValue::RAW},
    {TexKind::STAGE, 1, TexValue::COMBINER},  {TexKind::STAGE, 2, TexValue::ARG},
    {TexKind::STAGE, 3, TexValue::ARG},       {TexKind::STAGE, 4, TexValue::COMBINER},
    {TexKind::STAGE, 5, TexValue::ARG},       {TexKind::STAGE, 6, TexValue::ARG},
    {TexKind::SAMPLER, 1, TexValue::ADDRESS}, {TexKind::SAMPLER, 2, TexValue::ADDRESS},
    {TexKind::SAMPLER, 7, TexValue::FILTER},  {TexKind::SAMPLER, 5, TexValue::FILTER},
    {TexKind::SAMPLER, 6, TexValue::FILTER},  {TexKind::SAMPLER, 4, TexValue::RAW},
    {TexKind::STAGE, 11, TexValue::RAW},      {TexKind::STAGE, 24, TexValue::TRANSFORM},
    {TexKind::IGNORE, 0, TexValue::RAW},      {TexKind::STAGE, 7, TexValue::RAW},
    {TexKind::STAGE, 8, TexValue::RAW},       {TexKind::STAGE, 9, TexValue::RAW},
    {TexKind::STAGE, 10, TexValue::RAW},      {TexKind::SAMPLER, 9, TexValue::RAW},
    {TexKind::SAMPLER, 8, TexValue::RAW},     {TexKind::SAMPLER, 10, TexValue::RAW},
    {TexKind::SAMPLER, 3, TexValue::ADDRESS}, {TexKind::SAMPLER, 11, TexValue::GAMMA},
    {TexKind::STAGE, 22, TexValue::RAW},      {TexKind::STAGE, 23, TexValue::RAW},
    {TexKind::STAGE, 26, TexValue::ARG},      {TexKind::STAGE, 27, TexValue::ARG},
    {TexKind::STAGE, 32, TexValue::RAW},      {TexKind::IGNORE, 0, TexValue::RAW},
    {TexKind::IGNORE, 0, TexValue::RAW},
};

uint32_t texture_value(TexValue kind, uint32_t value)
{
    switch (kind) {
    case TexValue::COMBINER:
        return vmsvga3d_d3d9_texture_combiner(value);
    case TexValue::ARG:
        return vmsvga3d_d3d9_texture_arg(value);
    case TexValue::ADDRESS:
        return vmsvga3d_d3d9_texture_address(value);
    case TexValue::FILTER:
        return vmsvga3d_d3d9_sampler_filter(value);
    case TexValue::TRANSFORM:
        return vmsvga3d_d3d9_texture_transform(value);
    case TexValue::GAMMA:
        // Direct3D 9 has just an on/off sRGB switch for a sampler, so a gamma of exactly 1.0 turns
        // it off and every other value turns it on.
        return float_from_bits(value) == 1.0f ? 0 : 1;
    default:
        return value;
    }
}

} // namespace

// Looks up the row for the name, checks the stage against the limit for its kind and converts the
// value. A name outside the table is INVALID, but a known name on a stage Direct3D 9 does not have
// is only IGNOREd, leaving a cleared plan. For a bind, state is 0 and value holds the guest word
// unchanged.
VMSVGA3DD3D9TranslateResult vmsvga3d_d3d9_texture_state(uint32_t stage, uint32_t name,
                                                        uint32_t value,
                                                        VMSVGA3DD3D9TextureStatePlan *plan)
{
    if (!plan || name == 0 || name >= std::size(texture_rows)) {
        return VMSVGA3D_D3D9_TRANSLATE_INVALID;
    }
    *plan = {};
    const TexRow &row = texture_rows[name];
    switch (row.kind) {
    case TexKind::BIND:
    case TexKind::SAMPLER:
        // Texture binds and sampler states accept stages 0 to 20, which
        // vmsvga3d_d3d9_sampler_index() spreads over two ranges; fixed-function stage states stop
        // at 7 and keep their number.
        if (stage > 20) {
            return VMSVGA3D_D3D9_TRANSLATE_IGNORE;
        }
        plan->action = row.kind == TexKind::BIND ? VMSVGA3D_D3D9_TEXTURE_ACTION_BIND
                                                 : VMSVGA3D_D3D9_TEXTURE_ACTION_SAMPLER_STATE;
        plan->stage = vmsvga3d_d3d9_sampler_index(stage);
        break;
    case TexKind::STAGE:
        if (stage > 7) {
            return VMSVGA3D_D3D9_TRANSLATE_IGNORE;
        }
        plan->action = VMSVGA3D_D3D9_TEXTURE_ACTION_STAGE_STATE;
        plan->stage = stage;
        break;
    default:
        return VMSVGA3D_D3D9_TRANSLATE_IGNORE;
    }
    plan->state = row.state;
    plan->value = texture_value(row.value, value);
    return VMSVGA3D_D3D9_TRANSLATE_EMIT;
}

// Guest types 1 and 2 keep their numbers and 4 becomes 3, the directional light. A 0 marks a type
// with no counterpart, guest type 3 among them, and makes vmsvga3d_d3d9_light() fail.
uint32_t vmsvga3d_d3d9_light_type(uint32_t type)
{
    return type == 1 || type == 2 ? type : type == 4 ? 3 : 0;
}

bool vmsvga3d_d3d9_transform_type(uint32_t type, uint32_t *d3d_transform)
{
    // SVGA3D transform types: 0 invalid, 1 world, 2 view, 3 projection,
    // 4..11 texture 0..7, 12..14 world 1..3.
    if (!d3d_transform) {
        return false;
    }
    // Direct3D 9 numbers world matrices from 256 and texture matrices from 16, so type 6 becomes
    // 18 and type 13 becomes 258. View and projection keep their numbers. An unknown type returns
    // false without touching the output.
    if (type == 1) {
        *d3d_transform = 256;
    } else if (type == 2 || type == 3) {
        *d3d_transform = type;
    } else if (type >= 4 && type <= 11) {
        *d3d_transform = 16 + (type - 4);
    } else if (type >= 12 && type <= 14) {
        *d3d_transform = 257 + (type - 12);
    } else {
        return false;
    }
    return true;
}

// The face is only checked for range and does not alter the result: Direct3D 9 has one material
// for both sides.
bool vmsvga3d_d3d9_material(uint32_t face, const SVGA3dMaterial *material,
                            VMSVGA3DD3D9Material *d3d_material)
{
    constexpr uint32_t SVGA3D_FACE_FRONT_BACK = 4;
    if (!material || !d3d_material || face > SVGA3D_FACE_FRONT_BACK) {
        return false;
    }
    // Compares total sizes only, so it would not notice two swapped fields; the copies below go
    // field by field and do not rely on the order.
    static_assert(sizeof(VMSVGA3DD3D9Material) == sizeof(SVGA3dMaterial),
                  "seventeen floats in the same order");
    memcpy(d3d_material->diffuse, material->diffuse, sizeof(d3d_material->diffuse));
    memcpy(d3d_material->ambient, material->ambient, sizeof(d3d_material->ambient));
    memcpy(d3d_material->specular, material->specular, sizeof(d3d_material->specular));
    memcpy(d3d_material->emissive, material->emissive, sizeof(d3d_material->emissive));
    d3d_material->power = material->shininess;
    return true;
}

bool vmsvga3d_d3d9_light(const SVGA3dLightData *light, VMSVGA3DD3D9Light *d3d_light)
{
    if (!light || !d3d_light) {
        return false;
    }
    // The type is checked before the output is cleared, so a rejected light leaves the caller's
    // structure as it was.
    uint32_t type = vmsvga3d_d3d9_light_type(light->type);
    if (!type) {
        return false;
    }
    *d3d_light = {};
    d3d_light->type = type;
    // Each copy is sized by the destination array, so the guest array must be at least as long.
    memcpy(d3d_light->diffuse, light->diffuse, sizeof(d3d_light->diffuse));
    memcpy(d3d_light->specular, light->specular, sizeof(d3d_light->specular));
    memcpy(d3d_light->ambient, light->ambient, sizeof(d3d_light->ambient));
    memcpy(d3d_light->position, light->position, sizeof(d3d_light->position));
    memcpy(d3d_light->direction, light->direction, sizeof(d3d_light->direction));
    d3d_light->range = light->range;
    d3d_light->falloff = light->falloff;
    d3d_light->attenuation0 = light->attenuation0;
    d3d_light->attenuation1 = light->attenuation1;
    d3d_light->attenuation2 = light->attenuation2;
    d3d_light->theta = light->theta;
    d3d_light->phi = light->phi;
    return true;
}

// Changes origin and size into edges, with right and bottom exclusive: x 10 and w 20 give left 10
// and right 30. With a null argument the output stays untouched.
void vmsvga3d_d3d9_rect(const SVGA3dRect *rect, VMSVGA3DD3D9Rect *d3d_rect)
{
    if (!rect || !d3d_rect) {
        return;
    }
    d3d_rect->left = int32_t(rect->x);
    d3d_rect->top = int32_t(rect->y);
    d3d_rect->right = int32_t(rect->x + rect->w);
    d3d_rect->bottom = int32_t(rect->y + rect->h);
}

// Sets the rectangle and leaves min_z and max_z alone, just as vmsvga3d_d3d9_apply_z_range()
// leaves the rectangle alone. The two can therefore update one viewport in either order without
// losing each other's values.
void vmsvga3d_d3d9_apply_viewport(VMSVGA3DD3D9Viewport *viewport, uint32_t x, uint32_t y,
                                  uint32_t w, uint32_t h)
{
    if (!viewport) {
        return;
    }
    viewport->x = x;
    viewport->y = y;
    viewport->width = w;
    viewport->height = h;
}

void vmsvga3d_d3d9_apply_z_range(VMSVGA3DD3D9Viewport *viewport, uint32_t min_bits,
                                 uint32_t max_bits)
{
    if (!viewport) {
        return;
    }
    float min = float_from_bits(min_bits);
    float max = float_from_bits(max_bits);
    // The near end is raised to 0 and the far end lowered to 1, so a range of -0.5 to 2.0 becomes
    // 0 to 1.
    viewport->min_z = min < 0.0f ? 0.0f : min;
    viewport->max_z = max > 1.0f ? 1.0f : max;
}

VMSVGA3DD3D9ShaderStage vmsvga3d_d3d9_shader_stage(uint32_t type)
{
    switch (type) {
    case 1:
        return VMSVGA3D_D3D9_SHADER_STAGE_VERTEX;
    case 2:
        return VMSVGA3D_D3D9_SHADER_STAGE_PIXEL;
    default:
        return VMSVGA3D_D3D9_SHADER_STAGE_INVALID;
    }
}

// Adds the constant type to the first target of the stage, so the three targets of each stage must
// stay consecutive in the enum and in the order of ctype. Type 2 with ctype 1 gives the target
// just after VMSVGA3D_D3D9_CONST_TARGET_PS_FLOAT. The check on ctype comes first because a larger
// value would run into targets beyond that stage.
VMSVGA3DD3D9ShaderConstTarget vmsvga3d_d3d9_shader_const_target(uint32_t type, uint32_t ctype)
{
    if (ctype > 2) {
        return VMSVGA3D_D3D9_CONST_TARGET_INVALID;
    }
    switch (vmsvga3d_d3d9_shader_stage(type)) {
    case VMSVGA3D_D3D9_SHADER_STAGE_VERTEX:
        return VMSVGA3DD3D9ShaderConstTarget(VMSVGA3D_D3D9_CONST_TARGET_VS_FLOAT + ctype);
    case VMSVGA3D_D3D9_SHADER_STAGE_PIXEL:
        return VMSVGA3DD3D9ShaderConstTarget(VMSVGA3D_D3D9_CONST_TARGET_PS_FLOAT + ctype);
    default:
        return VMSVGA3D_D3D9_CONST_TARGET_INVALID;
    }
}
