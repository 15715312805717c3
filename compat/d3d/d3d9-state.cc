// The Direct3D 9 state tables: every render, sampler and texture-stage
// state with its default (the value a new device starts with) and its
// legal values, and the vertex declaration element types.
#include "compat/d3d/d3d9-state.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

#include <vulkan/vulkan.h>

namespace zuvo_d3d
{

namespace
{

using K = D3D9StateKind;
// Bit patterns of 1.0f and 64.0f. The tables keep each default as a 32-bit integer, so float
// states need their defaults in this form; writing 1 instead would store a tiny denormal.
constexpr uint32_t one_f = 0x3f800000, sixty_four_f = 0x42800000;

// Enumerations, as Direct3D 9 numbers them.
constexpr uint32_t zbuffer_lo = 0, zbuffer_hi = 2;                 // FALSE, TRUE, USEW
constexpr uint32_t fill_lo = 1, fill_hi = 3;                       // POINT, WIREFRAME, SOLID
constexpr uint32_t shade_lo = 1, shade_hi = 3;                     // FLAT, GOURAUD, PHONG
constexpr uint32_t blend_lo = 1, blend_hi = 17;                    // ZERO .. INVSRCCOLOR2
constexpr uint32_t cull_lo = 1, cull_hi = 3;                       // NONE, CW, CCW
constexpr uint32_t cmp_lo = 1, cmp_hi = 8;                         // NEVER .. ALWAYS
constexpr uint32_t fog_lo = 0, fog_hi = 3;                         // NONE, EXP, EXP2, LINEAR
constexpr uint32_t stencil_lo = 1, stencil_hi = 8;                 // KEEP .. DECR
constexpr uint32_t source_lo = 0, source_hi = 2;                   // MATERIAL, COLOR1, COLOR2
constexpr uint32_t blendop_lo = 1, blendop_hi = 5;                 // ADD .. MAX
constexpr uint32_t edge_lo = 0, edge_hi = 1;                       // DISCRETE, CONTINUOUS
// The legal values have a gap between 3 and 255, so a lo/hi pair would let 4 to 254 through; hence
// a list.
constexpr uint32_t vertex_blend_values[] = {0, 1, 2, 3, 255, 256}; // .. TWEENING, 0WEIGHTS
constexpr uint32_t degree_values[] = {1, 2, 3, 5};                 // LINEAR .. QUINTIC
// 4 and 5 are not accepted filters, which is why this is a list and not a range.
constexpr uint32_t filter_values[] = {0, 1, 2, 3, 6, 7, 8};        // NONE .. CONVOLUTIONMONO

// K::any accepts every DWORD, so a boolean state may hold a value such as 2. Code that reads one
// must test for nonzero and not compare with 1.
#define BOOLEAN(n, name, d)                                                                        \
    {                                                                                              \
        n, name, K::any, 0, 0, d                                                                   \
    }
// Expands to the same row as BOOLEAN; the separate name only tells the reader that the whole value
// matters, as for a colour or a mask.
#define DWORD_STATE(n, name, d)                                                                    \
    {                                                                                              \
        n, name, K::any, 0, 0, d                                                                   \
    }
// Both bounds are inclusive, as d3d9_state_value_ok compares them.
#define RANGE(n, name, lo, hi, d)                                                                  \
    {                                                                                              \
        n, name, K::range, lo, hi, d                                                               \
    }
// The row refers to the array by its VALUES member and leaves lo and hi at 0, since the set check
// doesn't read them. The arrays passed here have static storage and so live as long as the tables.
#define SET(n, name, values, d)                                                                    \
    {                                                                                              \
        n, name, K::set, 0, 0, d, values                                                           \
    }
// The default D is given as float bits. Plain 0 works because all-zero bits are 0.0f.
#define REAL(n, name, d)                                                                           \
    {                                                                                              \
        n, name, K::real, 0, 0, d                                                                  \
    }
// The permitted bits go in the lo field. The zero in hi switches off the extra bound on the low
// three bits that texture arguments use.
#define MASK(n, name, bits, d)                                                                     \
    {                                                                                              \
        n, name, K::mask, bits, 0, d                                                               \
    }

// One row per render state, and the single source for lookup, device defaults and the check before
// a draw. A new row therefore takes part in all three at once. Its number is used as an index into
// DeviceState9::render_states, so it must lie inside that array, and it must not repeat, because
// find stops at the first match.
const D3D9StateInfo render_states[] = {
    RANGE(7, "ZENABLE", zbuffer_lo, zbuffer_hi, 1),
    RANGE(8, "FILLMODE", fill_lo, fill_hi, 3),
    RANGE(9, "SHADEMODE", shade_lo, shade_hi, 2),
    BOOLEAN(14, "ZWRITEENABLE", 1),
    BOOLEAN(15, "ALPHATESTENABLE", 0),
    BOOLEAN(16, "LASTPIXEL", 1),
    RANGE(19, "SRCBLEND", blend_lo, blend_hi, 2),
    RANGE(20, "DESTBLEND", blend_lo, blend_hi, 1),
    RANGE(22, "CULLMODE", cull_lo, cull_hi, 3),
    RANGE(23, "ZFUNC", cmp_lo, cmp_hi, 4),
    DWORD_STATE(24, "ALPHAREF", 0),
    RANGE(25, "ALPHAFUNC", cmp_lo, cmp_hi, 8),
    BOOLEAN(26, "DITHERENABLE", 0),
    BOOLEAN(27, "ALPHABLENDENABLE", 0),
    BOOLEAN(28, "FOGENABLE", 0),
    BOOLEAN(29, "SPECULARENABLE", 0),
    DWORD_STATE(34, "FOGCOLOR", 0),
    RANGE(35, "FOGTABLEMODE", fog_lo, fog_hi, 0),
    REAL(36, "FOGSTART", 0),
    REAL(37, "FOGEND", one_f),
    REAL(38, "FOGDENSITY", one_f),
    BOOLEAN(48, "RANGEFOGENABLE", 0),
    BOOLEAN(52, "STENCILENABLE", 0),
    RANGE(53, "STENCILFAIL", stencil_lo, stencil_hi, 1),
    RANGE(54, "STENCILZFAIL", stencil_lo, stencil_hi, 1),
    RANGE(55, "STENCILPASS", stencil_lo, stencil_hi, 1),
    RANGE(56, "STENCILFUNC", cmp_lo, cmp_hi, 8),
    DWORD_STATE(57, "STENCILREF", 0),
    DWORD_STATE(58, "STENCILMASK", 0xffffffff),
    DWORD_STATE(59, "STENCILWRITEMASK", 0xffffffff),
    DWORD_STATE(60, "TEXTUREFACTOR", 0xffffffff),
    MASK(128, "WRAP0", 0xf, 0),
    MASK(129, "WRAP1", 0xf, 0),
    MASK(130, "WRAP2", 0xf, 0),
    MASK(131, "WRAP3", 0xf, 0),
    MASK(132, "WRAP4", 0xf, 0),
    MASK(133, "WRAP5", 0xf, 0),
    MASK(134, "WRAP6", 0xf, 0),
    MASK(135, "WRAP7", 0xf, 0),
    BOOLEAN(136, "CLIPPING", 1),
    BOOLEAN(137, "LIGHTING", 1),
    DWORD_STATE(139, "AMBIENT", 0),
    RANGE(140, "FOGVERTEXMODE", fog_lo, fog_hi, 0),
    BOOLEAN(141, "COLORVERTEX", 1),
    BOOLEAN(142, "LOCALVIEWER", 1),
    BOOLEAN(143, "NORMALIZENORMALS", 0),
    RANGE(145, "DIFFUSEMATERIALSOURCE", source_lo, source_hi, 1),
    RANGE(146, "SPECULARMATERIALSOURCE", source_lo, source_hi, 2),
    RANGE(147, "AMBIENTMATERIALSOURCE", source_lo, source_hi, 0),
    RANGE(148, "EMISSIVEMATERIALSOURCE", source_lo, source_hi, 0),
    SET(151, "VERTEXBLEND", vertex_blend_values, 0),
    MASK(152, "CLIPPLANEENABLE", 0x3f, 0),
    REAL(154, "POINTSIZE", one_f),
    REAL(155, "POINTSIZE_MIN", one_f),
    BOOLEAN(156, "POINTSPRITEENABLE", 0),
    BOOLEAN(157, "POINTSCALEENABLE", 0),
    REAL(158, "POINTSCALE_A", one_f),
    REAL(159, "POINTSCALE_B", 0),
    REAL(160, "POINTSCALE_C", 0),
    BOOLEAN(161, "MULTISAMPLEANTIALIAS", 1),
    DWORD_STATE(162, "MULTISAMPLEMASK", 0xffffffff),
    RANGE(163, "PATCHEDGESTYLE", edge_lo, edge_hi, 0),
    DWORD_STATE(165, "DEBUGMONITORTOKEN", 0),
    REAL(166, "POINTSIZE_MAX", sixty_four_f),
    BOOLEAN(167, "INDEXEDVERTEXBLENDENABLE", 0),
    MASK(168, "COLORWRITEENABLE", 0xf, 0xf),
    REAL(170, "TWEENFACTOR", 0),
    RANGE(171, "BLENDOP", blendop_lo, blendop_hi, 1),
    SET(172, "POSITIONDEGREE", degree_values, 3),
    SET(173, "NORMALDEGREE", degree_values, 1),
    BOOLEAN(174, "SCISSORTESTENABLE", 0),
    REAL(175, "SLOPESCALEDEPTHBIAS", 0),
    BOOLEAN(176, "ANTIALIASEDLINEENABLE", 0),
    REAL(178, "MINTESSELLATIONLEVEL", one_f),
    REAL(179, "MAXTESSELLATIONLEVEL", one_f),
    REAL(180, "ADAPTIVETESS_X", 0),
    REAL(181, "ADAPTIVETESS_Y", 0),
    REAL(182, "ADAPTIVETESS_Z", one_f),
    REAL(183, "ADAPTIVETESS_W", 0),
    BOOLEAN(184, "ENABLEADAPTIVETESSELLATION", 0),
    BOOLEAN(185, "TWOSIDEDSTENCILMODE", 0),
    RANGE(186, "CCW_STENCILFAIL", stencil_lo, stencil_hi, 1),
    RANGE(187, "CCW_STENCILZFAIL", stencil_lo, stencil_hi, 1),
    RANGE(188, "CCW_STENCILPASS", stencil_lo, stencil_hi, 1),
    RANGE(189, "CCW_STENCILFUNC", cmp_lo, cmp_hi, 8),
    MASK(190, "COLORWRITEENABLE1", 0xf, 0xf),
    MASK(191, "COLORWRITEENABLE2", 0xf, 0xf),
    MASK(192, "COLORWRITEENABLE3", 0xf, 0xf),
    DWORD_STATE(193, "BLENDFACTOR", 0xffffffff),
    BOOLEAN(194, "SRGBWRITEENABLE", 0),
    REAL(195, "DEPTHBIAS", 0),
    MASK(198, "WRAP8", 0xf, 0),
    MASK(199, "WRAP9", 0xf, 0),
    MASK(200, "WRAP10", 0xf, 0),
    MASK(201, "WRAP11", 0xf, 0),
    MASK(202, "WRAP12", 0xf, 0),
    MASK(203, "WRAP13", 0xf, 0),
    MASK(204, "WRAP14", 0xf, 0),
    MASK(205, "WRAP15", 0xf, 0),
    BOOLEAN(206, "SEPARATEALPHABLENDENABLE", 0),
    RANGE(207, "SRCBLENDALPHA", blend_lo, blend_hi, 2),
    RANGE(208, "DESTBLENDALPHA", blend_lo, blend_hi, 1),
    RANGE(209, "BLENDOPALPHA", blendop_lo, blendop_hi, 1),
};

constexpr uint32_t address_lo = 1, address_hi = 5; // WRAP .. MIRRORONCE
constexpr uint32_t mip_lo = 0, mip_hi = 2;         // NONE, POINT, LINEAR

// One table serves every sampler slot; defaults and checks are applied per slot by looping over
// it.
const D3D9StateInfo sampler_states[] = {
    RANGE(1, "ADDRESSU", address_lo, address_hi, 1),
    RANGE(2, "ADDRESSV", address_lo, address_hi, 1),
    RANGE(3, "ADDRESSW", address_lo, address_hi, 1),
    DWORD_STATE(4, "BORDERCOLOR", 0),
    SET(5, "MAGFILTER", filter_values, 1),
    SET(6, "MINFILTER", filter_values, 1),
    RANGE(7, "MIPFILTER", mip_lo, mip_hi, 0),
    REAL(8, "MIPMAPLODBIAS", 0),
    DWORD_STATE(9, "MAXMIPLEVEL", 0),
    DWORD_STATE(10, "MAXANISOTROPY", 1),
    BOOLEAN(11, "SRGBTEXTURE", 0),
    DWORD_STATE(12, "ELEMENTINDEX", 0),
    DWORD_STATE(13, "DMAPOFFSET", 0),
};

// The same bounds serve COLOROP and ALPHAOP.
constexpr uint32_t op_lo = 1, op_hi = 26;         // DISABLE .. LERP
constexpr uint32_t result_values[] = {1, 5};      // CURRENT, TEMP
// Not a usable value: d3d9_default_state has to overwrite it in each row that carries it. If one
// were left in place, the draw check would refuse it, since 0xffffffff is above op_hi and its low
// half is no coordinate set below 8.
constexpr uint32_t stage_default_per_stage = ~0u; // filled in per stage

// An argument: a register (DIFFUSE 0 .. CONSTANT 6) with the COMPLEMENT
// (0x10) and ALPHAREPLICATE (0x20) modifiers.
#define ARG(n, name, d)                                                                            \
    {                                                                                              \
        n, name, K::mask, 0x37, 6, d                                                               \
    }

// TEXCOORDINDEX and TEXTURETRANSFORMFLAGS are listed as K::any because no kind describes their
// packed fields. d3d9_state_value_ok thus accepts any value for them, and d3d9_draw_state_error
// applies the real rules through its own two predicates.
const D3D9StateInfo stage_states[] = {
    RANGE(1, "COLOROP", op_lo, op_hi, stage_default_per_stage),
    ARG(2, "COLORARG1", 2),
    ARG(3, "COLORARG2", 1),
    RANGE(4, "ALPHAOP", op_lo, op_hi, stage_default_per_stage),
    ARG(5, "ALPHAARG1", 2),
    ARG(6, "ALPHAARG2", 1),
    REAL(7, "BUMPENVMAT00", 0),
    REAL(8, "BUMPENVMAT01", 0),
    REAL(9, "BUMPENVMAT10", 0),
    REAL(10, "BUMPENVMAT11", 0),
    DWORD_STATE(11, "TEXCOORDINDEX", stage_default_per_stage),
    REAL(22, "BUMPENVLSCALE", 0),
    REAL(23, "BUMPENVLOFFSET", 0),
    DWORD_STATE(24, "TEXTURETRANSFORMFLAGS", 0),
    ARG(26, "COLORARG0", 1),
    ARG(27, "ALPHAARG0", 1),
    SET(28, "RESULTARG", result_values, 1),
    DWORD_STATE(32, "CONSTANT", 0),
};

#undef BOOLEAN
#undef DWORD_STATE
#undef RANGE
#undef SET
#undef REAL
#undef MASK
#undef ARG

// Scans from the front, because state numbers have gaps and can't index the table directly. The
// result points into a static table, so it stays valid and isn't the caller's to free; null means
// the number is not listed.
const D3D9StateInfo *find(std::span<const D3D9StateInfo> table, uint32_t state)
{
    for (const D3D9StateInfo &i : table) {
        if (i.state == state) {
            return &i;
        }
    }
    return nullptr;
}

// The position in the array is the element type number, so the order must not change: type 4 is
// D3DCOLOR. D3DCOLOR maps to a BGRA format because a little-endian ARGB DWORD lies in memory as
// blue, green, red, alpha. The SCALED formats deliver integers as floats without normalising, so a
// UBYTE4 byte of 255 reads as 255.0, while UBYTE4N gives 1.0.
const D3D9DeclTypeInfo decl_types[] = {
    {"FLOAT1", 4, VK_FORMAT_R32_SFLOAT},
    {"FLOAT2", 8, VK_FORMAT_R32G32_SFLOAT},
    {"FLOAT3", 12, VK_FORMAT_R32G32B32_SFLOAT},
    {"FLOAT4", 16, VK_FORMAT_R32G32B32A32_SFLOAT},
    {"D3DCOLOR", 4, VK_FORMAT_B8G8R8A8_UNORM},
    {"UBYTE4", 4, VK_FORMAT_R8G8B8A8_USCALED},
    {"SHORT2", 4, VK_FORMAT_R16G16_SSCALED},
    {"SHORT4", 8, VK_FORMAT_R16G16B16A16_SSCALED},
    {"UBYTE4N", 4, VK_FORMAT_R8G8B8A8_UNORM},
    {"SHORT2N", 4, VK_FORMAT_R16G16_SNORM},
    {"SHORT4N", 8, VK_FORMAT_R16G16B16A16_SNORM},
    {"USHORT2N", 4, VK_FORMAT_R16G16_UNORM},
    {"USHORT4N", 8, VK_FORMAT_R16G16B16A16_UNORM},
    {"UDEC3", 4, VK_FORMAT_A2B10G10R10_USCALED_PACK32},
    {"DEC3N", 4, VK_FORMAT_A2B10G10R10_SNORM_PACK32},
    {"FLOAT16_2", 4, VK_FORMAT_R16G16_SFLOAT},
    {"FLOAT16_4", 8, VK_FORMAT_R16G16B16A16_SFLOAT},
};

// The end marker is recognised by stream 0xff and must carry type 17, the number just past the
// last entry of decl_types, so d3d9_decl_type returns null for it.
constexpr uint8_t decl_end_stream = 0xff, decl_type_unused = 17;
constexpr uint8_t decl_usage_max = 13, decl_method_default = 0;

} // namespace

// The spans returned here and below view static tables, so callers may keep them.
std::span<const D3D9StateInfo> d3d9_render_states()
{
    return render_states;
}
std::span<const D3D9StateInfo> d3d9_sampler_states()
{
    return sampler_states;
}
std::span<const D3D9StateInfo> d3d9_stage_states()
{
    return stage_states;
}

// Null tells the caller that the number is no listed render state; the sampler and stage lookups
// below behave alike.
const D3D9StateInfo *d3d9_render_state_info(uint32_t state)
{
    return find(render_states, state);
}
const D3D9StateInfo *d3d9_sampler_state_info(uint32_t state)
{
    return find(sampler_states, state);
}
const D3D9StateInfo *d3d9_stage_state_info(uint32_t state)
{
    return find(stage_states, state);
}

// Tests a raw 32-bit value against the rule of its row. Which of lo, hi and values count depends
// on the kind, so a row filled in for one kind can't be switched to another by changing the kind
// alone.
bool d3d9_state_value_ok(const D3D9StateInfo &info, uint32_t value)
{
    switch (info.kind) {
    case K::any:
        return true;
    case K::range:
        return value >= info.lo && value <= info.hi;
    case K::set:
        return std::find(info.values.begin(), info.values.end(), value) != info.values.end();
    // The sign bit is left out of the test, so negative numbers pass and both infinities fail:
    // 0x7f7fffff, the largest finite float, is accepted, 0x7f800000 and 0xff800000 are not.
    case K::real:
        // Exponent all ones: an infinity or a NaN.
        return (value & 0x7f800000) != 0x7f800000;
    // For a texture argument lo is 0x37 and hi is 6. 0x12 passes, as its bits lie in the mask and
    // its register is 2; 0x08 has a bit outside the mask; 0x17 stays inside the mask but names
    // register 7 and fails.
    case K::mask:
        // HI, when set, bounds the low three bits (texture arguments).
        return !(value & ~info.lo) && (!info.hi || (value & 7) <= info.hi);
    }
    // Reached only when kind holds none of the enumerators handled above; such a row accepts
    // nothing.
    return false;
}

// Maps the API's sparse sampler numbers to dense array slots: 0 to 15 stay as they are, and the
// vertex samplers 257 to 260 become 16 to 19. Anything else, 256 included, gives -1, which the
// caller must test before indexing. d3d9_draw_state_error reverses this mapping for its messages,
// so the two must change together.
int d3d9_sampler_slot(uint32_t index)
{
    if (index < 16) {
        return int(index);
    }
    if (index >= 257 && index <= 260) {
        return int(index - 257 + 16);
    }
    return -1;
}

// Packs the sparse transform types into consecutive slots: view and projection take 0 and 1, the
// texture matrices 2 to 9, and the world matrices 10 to 265. For example, type 17 becomes slot 3
// and type 256 becomes slot 10. Types between the groups give -1.
int d3d9_transform_slot(uint32_t type)
{
    if (type == 2 || type == 3) { // VIEW, PROJECTION
        return int(type - 2);
    }
    if (type >= 16 && type <= 23) { // TEXTURE0..7
        return int(type - 16 + 2);
    }
    if (type >= 256 && type < 512) { // WORLDMATRIX(n)
        return int(type - 256 + 10);
    }
    return -1;
}

// The bound comes from the table itself, so adding an entry widens the accepted range. Type 17,
// used by the end marker, is the first to give null.
const D3D9DeclTypeInfo *d3d9_decl_type(uint32_t type)
{
    return type < std::size(decl_types) ? &decl_types[type] : nullptr;
}

// Returns null when the declaration is good and a static message otherwise. COUNT is written only
// on success and leaves out the end marker, so an immediate marker gives 0. ELEMENTS must be
// readable up to its end marker, or through index d3d9_max_declaration_elements if there is none.
const char *d3d9_check_declaration(const D3DVERTEXELEMENT9 *elements, uint32_t *count)
{
    // One 16-bit set per usage, one bit per usage index, to catch a repeated pair.
    uint16_t used[decl_usage_max + 1] = {};
    // The loop runs one step past the maximum so that a full declaration can still have its end
    // marker at that last index.
    for (uint32_t i = 0; i <= d3d9_max_declaration_elements; i++) {
        const D3DVERTEXELEMENT9 &e = elements[i];
        // Must precede the other checks: the marker's stream and type would both fail them as an
        // ordinary element.
        if (e.Stream == decl_end_stream) {
            if (e.Type != decl_type_unused) {
                return "end marker of another type";
            }
            *count = i;
            return nullptr;
        }
        // A real element at this index is one too many, so the only thing accepted here is the end
        // marker handled above.
        if (i == d3d9_max_declaration_elements) {
            break;
        }
        const D3D9DeclTypeInfo *t = d3d9_decl_type(e.Type);
        if (!t) {
            return "unknown element type";
        }
        if (e.Stream >= d3d9_streams) {
            return "stream out of range";
        }
        if (e.Method != decl_method_default) {
            return "tessellation method";
        }
        // Also guards what follows: usage indexes the used array, and an index up to 15 keeps the
        // shifted bit within 16 bits.
        if (e.Usage > decl_usage_max || e.UsageIndex > 15) {
            return "unknown usage";
        }
        // Usage 5 with index 2 tests bit 0x4 of used[5]; the same usage with index 3 is a
        // different input and passes.
        if (used[e.Usage] & (1u << e.UsageIndex)) {
            return "usage given twice";
        }
        used[e.Usage] |= uint16_t(1u << e.UsageIndex);
        // The message covers two cases, an offset that is no multiple of 4 and an element ending
        // beyond 65535. A 4-byte element at 65528 ends at 65532 and passes; at 65532 it would end
        // at 65536 and is refused.
        if (e.Offset % 4 || uint32_t(e.Offset) + t->size > 0xffff) {
            return "misaligned offset";
        }
    }
    return "no end marker";
}

// Overwrites the whole state, so nothing set earlier survives. The table defaults go in first and
// the values that depend on the device or the stage afterwards, since the table loops would
// otherwise replace them.
void d3d9_default_state(DeviceState9 *state, bool depth_buffer)
{
    *state = DeviceState9{};
    for (const D3D9StateInfo &i : render_states) {
        state->render_states[i.state] = i.default_value;
    }
    // Depth testing starts on only if there is a depth buffer, which the table's fixed default of
    // 1 can't express.
    state->render_states[D3D9_RS_ZENABLE] = depth_buffer ? 1 : 0;
    // Covers every slot, pixel and vertex samplers alike, with the same defaults.
    for (auto &sampler : state->sampler_states) {
        for (const D3D9StateInfo &i : sampler_states) {
            sampler[i.state] = i.default_value;
        }
    }
    for (uint32_t stage = 0; stage < d3d9_stages; stage++) {
        for (const D3D9StateInfo &i : stage_states) {
            state->stage_states[stage][i.state] = i.default_value;
        }
        // Stage 0 modulates the texture with the diffuse colour; the
        // others are off.  Each stage reads its own coordinate set.
        state->stage_states[stage][1] = stage == 0 ? 4 : 1; // COLOROP
        // Operation 2 selects the first argument, whose default 2 is the texture, so stage 0 takes
        // alpha from the texture alone; 1 disables the stage.
        state->stage_states[stage][4] = stage == 0 ? 2 : 1; // ALPHAOP
        // Replaces the placeholder with the stage number; the upper half stays 0, meaning
        // coordinates come from the vertex and are not generated.
        state->stage_states[stage][11] = stage;             // TEXCOORDINDEX
    }
    // Writes just the diagonal; the reset at the top supplies the rest of each identity matrix.
    for (D3DMATRIX &m : state->transforms) {
        for (int i = 0; i < 4; i++) {
            m.m[i][i] = 1.0f;
        }
    }
    for (D3D9Stream &s : state->streams) {
        // The API's default stream frequency is 1, so the zero of a cleared stream would not do.
        s.frequency = 1;
    }
}

namespace
{

// Builds text such as "sampler 3 MAGFILTER=0x4". The value is shown as raw hex, so a float state
// appears as its bits.
std::string state_error(const char *prefix, const D3D9StateInfo &info, uint32_t value)
{
    // The callers' prefixes have at most 31 characters and the longest state name 26, so with
    // "=0x" and eight digits the text fits; snprintf would cut anything longer.
    char text[96];
    snprintf(text, sizeof text, "%s%s=0x%x", prefix, info.name, unsigned(value));
    return text;
}

// TEXCOORDINDEX: a coordinate set 0..7 and a generation mode 0..4.
bool texcoord_index_ok(uint32_t v)
{
    // 0x00010002 passes as set 2 with mode 1; 0x00000008 fails on the set and 0x00050000 on the
    // mode.
    return (v & 0xffff) < 8 && (v >> 16) <= 4;
}
// TEXTURETRANSFORMFLAGS: COUNT1..4 (or DISABLE) and PROJECTED (256).
bool transform_flags_ok(uint32_t v)
{
    // Clearing the projected bit leaves the count, and any other stray bit makes the result exceed
    // 4: 0x103 gives 3 and passes, 0x105 gives 5 and 0x200 stays 512, so both fail.
    return (v & ~0x100u) <= 4;
}

} // namespace

// Returns an empty string when the state can be drawn with, or else a message for the first
// offending value. Render states are checked first, then samplers, stages and the light count, so
// a state with several bad values reports one of them.
std::string d3d9_draw_state_error(const DeviceState9 &state)
{
    for (const D3D9StateInfo &i : render_states) {
        if (!d3d9_state_value_ok(i, state.render_states[i.state])) {
            return state_error("", i, state.render_states[i.state]);
        }
    }
    for (uint32_t s = 0; s < d3d9_samplers; s++) {
        for (const D3D9StateInfo &i : sampler_states) {
            if (!d3d9_state_value_ok(i, state.sampler_states[s][i.state])) {
                char prefix[32];
                // Turns the slot back into the API's number so the message matches what the
                // program set: slot 17 is reported as sampler 258.
                snprintf(prefix, sizeof prefix, "sampler %u ", unsigned(s < 16 ? s : s - 16 + 257));
                return state_error(prefix, i, state.sampler_states[s][i.state]);
            }
        }
    }
    for (uint32_t stage = 0; stage < d3d9_stages; stage++) {
        for (const D3D9StateInfo &i : stage_states) {
            uint32_t v = state.stage_states[stage][i.state];
            // 11 and 24 are TEXCOORDINDEX and TEXTURETRANSFORMFLAGS, whose rows would accept
            // anything; without this choice their values would go unchecked.
            bool ok = i.state == 11   ? texcoord_index_ok(v)
                      : i.state == 24 ? transform_flags_ok(v)
                                      : d3d9_state_value_ok(i, v);
            if (!ok) {
                char prefix[32];
                snprintf(prefix, sizeof prefix, "stage %u ", unsigned(stage));
                return state_error(prefix, i, v);
            }
        }
    }
    uint32_t enabled = 0;
    for (const D3D9Light &l : state.lights) {
        // Summing the flags counts the lights provided that each flag is 0 or 1.
        enabled += l.enabled;
    }
    // The limit applies to lights enabled at once, not to lights defined. The message spells out 8
    // separately from the constant, so both need changing together.
    if (enabled > d3d9_active_lights) {
        return "more than 8 lights enabled";
    }
    return {};
}

} // namespace zuvo_d3d
