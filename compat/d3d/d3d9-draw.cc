/*
 * Turns one Direct3D 9 draw into a DrawCall for the Vulkan pipelines. draw() checks the device
 * state, picks the guest's or generated fixed-function programs, and takes the pixel variant
 * before the vertex variant, since the vertex outputs are linked to the pixel inputs. It then
 * fills vertex layout, constants, textures, targets and fixed states, and hands the call to
 * pipelines_. The helpers above it translate render and sampler states, move clip planes and edit
 * SPIR-V for point lists. Programs, checked states and uploaded constants are kept between draws,
 * so repeated state costs a lookup or a comparison.
 */
#include "compat/d3d/d3d9-draw.h"

#include <math.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <atomic>

#include "compat/d3d/d3d9-fixed.h"
#include "compat/d3d/d3d9-state-ids.h"
#include "compat/d3d/spirv-edit.h"

namespace zuvo_d3d
{

namespace
{

// The kinds that bind_textures in draw() matches with volume and cube textures; a sampler of any
// other kind expects a 2D texture.
constexpr uint8_t dxbc_dimension_texture3d = 5, dxbc_dimension_texturecube = 6;

// Float-valued states are stored as the bits of the float in a DWORD, so 0x3f800000 reads as 1.0.
// Copying the bytes avoids both a numeric conversion and an aliasing cast.
float as_float(DWORD v)
{
    float f;
    memcpy(&f, &v, 4);
    return f;
}

// The inverse of as_float, used to put sizes into the integer keys and arguments of point_program.
uint32_t as_bits(float f)
{
    uint32_t v;
    memcpy(&v, &f, 4);
    return v;
}

// Gives the error code back so that a caller can log and leave in one statement.
HRESULT refuse(const char *why)
{
    fprintf(stderr, "d3d9: draw refused: %s\n", why);
    return D3DERR_INVALIDCALL;
}

// BOTHSRCALPHA and BOTHINVSRCALPHA set both factors; the other values are
// numbered as Direct3D 11's.
void blend_factors(DWORD src, DWORD dst, D3D11_BLEND *s, D3D11_BLEND *d)
{
    // With 12 the pair is source alpha (5) and its inverse (6), with 13 the reverse; DST is
    // ignored in both cases.
    if (src == 12 || src == 13) {
        *s = D3D11_BLEND(src == 12 ? 5 : 6);
        *d = D3D11_BLEND(src == 12 ? 6 : 5);
        return;
    }
    *s = D3D11_BLEND(src);
    *d = D3D11_BLEND(dst);
}

// DEPTH is needed only to learn the step size of the depth format for the bias.
D3D11_RASTERIZER_DESC1 raster_of(const DeviceState9 &s, const DrawTarget &depth)
{
    D3D11_RASTERIZER_DESC1 r = rasterizer_desc_of(nullptr);
    const DWORD *rs = s.render_states;
    // Wireframe is 2 and solid 3 in both APIs. Point fill (1) has no Direct3D 11 mode and is drawn
    // solid.
    r.FillMode = D3D11_FILL_MODE(rs[rs_fillmode] == 2 ? 2 : 3);
    // Direct3D 9 culls by winding on the target, clockwise being the
    // front: CW culls the front, CCW the back, as Direct3D 11 numbers them.
    r.CullMode = D3D11_CULL_MODE(rs[rs_cullmode]);
    // This choice also decides which triangles take depth_of's FrontFace and which its BackFace,
    // so the ccw stencil states depend on it.
    r.FrontCounterClockwise = FALSE;
    // The bias is a fraction of the depth range: in units of the depth
    // format's smallest step.
    float bias = as_float(rs[rs_depthbias]);
    // A 2-byte format has 65535 steps; any other format, or no depth texture at all, counts as 24
    // bits. A bias of 0.0001 becomes 6.55, cut to 6, on the first, and 1677.7, cut to 1677, on the
    // second.
    float steps =
        depth.texture && depth.texture->format()->block_bytes == 2 ? 65535.0f : 16777215.0f;
    float units = bias * steps;
    // The clamp comes before the cast because converting a float outside INT's range is undefined.
    r.DepthBias = INT(std::clamp(units, -1.0e9f, 1.0e9f));
    r.SlopeScaledDepthBias = as_float(rs[rs_slopescaledepthbias]);
    r.DepthBiasClamp = 0;
    r.ScissorEnable = rs[rs_scissortestenable] != 0;
    r.DepthClipEnable = TRUE;
    return r;
}

// Comparison functions and stencil operations are cast straight across, as both APIs number them
// alike.
D3D11_DEPTH_STENCIL_DESC depth_of(const DeviceState9 &s)
{
    D3D11_DEPTH_STENCIL_DESC d = depth_stencil_desc_of(nullptr);
    const DWORD *rs = s.render_states;
    d.DepthEnable = rs[rs_zenable] != 0;
    d.DepthWriteMask = D3D11_DEPTH_WRITE_MASK(rs[rs_zwriteenable] ? 1 : 0);
    d.DepthFunc = D3D11_COMPARISON_FUNC(rs[rs_zfunc]);
    d.StencilEnable = rs[rs_stencilenable] != 0;
    // The states are 32 bits wide and only the low 8 are kept: a mask of 0xffffffff becomes 0xff.
    d.StencilReadMask = UINT8(rs[rs_stencilmask]);
    d.StencilWriteMask = UINT8(rs[rs_stencilwritemask]);
    d.FrontFace = {D3D11_STENCIL_OP(rs[rs_stencilfail]), D3D11_STENCIL_OP(rs[rs_stencilzfail]),
                   D3D11_STENCIL_OP(rs[rs_stencilpass]), D3D11_COMPARISON_FUNC(rs[rs_stencilfunc])};
    // One-sided stencil treats both windings alike, so the back face starts as a copy and is
    // replaced only in two-sided mode.
    d.BackFace = d.FrontFace;
    if (rs[rs_twosidedstencilmode]) {
        d.BackFace = {D3D11_STENCIL_OP(rs[rs_ccw_stencilfail]),
                      D3D11_STENCIL_OP(rs[rs_ccw_stencilzfail]),
                      D3D11_STENCIL_OP(rs[rs_ccw_stencilpass]),
                      D3D11_COMPARISON_FUNC(rs[rs_ccw_stencilfunc])};
    }
    return d;
}

D3D11_BLEND_DESC1 blend_of(const DeviceState9 &s)
{
    D3D11_BLEND_DESC1 b = blend_desc_of(nullptr);
    const DWORD *rs = s.render_states;
    // Factors and operations are the same for the four targets, but each has its own write mask.
    // Without independent blending Direct3D 11 would apply the description of target 0 to them
    // all.
    b.IndependentBlendEnable = TRUE;
    for (uint32_t i = 0; i < 4; i++) {
        D3D11_RENDER_TARGET_BLEND_DESC1 &t = b.RenderTarget[i];
        t.BlendEnable = rs[rs_alphablendenable] != 0;
        blend_factors(rs[rs_srcblend], rs[rs_destblend], &t.SrcBlend, &t.DestBlend);
        t.BlendOp = D3D11_BLEND_OP(rs[rs_blendop]);
        if (rs[rs_separatealphablendenable]) {
            blend_factors(rs[rs_srcblendalpha], rs[rs_destblendalpha], &t.SrcBlendAlpha,
                          &t.DestBlendAlpha);
            t.BlendOpAlpha = D3D11_BLEND_OP(rs[rs_blendopalpha]);
        } else {
            // Without separate alpha blending the translated colour factors are copied, so the
            // both-alpha values 12 and 13 have already been resolved into a pair here.
            t.SrcBlendAlpha = t.SrcBlend;
            t.DestBlendAlpha = t.DestBlend;
            t.BlendOpAlpha = t.BlendOp;
        }
        // The mask of target 0 is a state of its own; those of targets 1 to 3 lie side by side, so
        // target 3 reads rs_colorwriteenable1 + 2. Only the four channel bits are kept.
        t.RenderTargetWriteMask =
            UINT8((i == 0 ? rs[rs_colorwriteenable] : rs[rs_colorwriteenable1 + i - 1]) & 0xf);
    }
    return b;
}

// Direct3D 9 filters: NONE 0, POINT 1, LINEAR 2, ANISOTROPIC 3, and the
// two quad filters (6, 7) that filter as linear.
D3D11_SAMPLER_DESC sampler_of(const DWORD *ss)
{
    D3D11_SAMPLER_DESC d = {};
    auto linear = [](DWORD f) { return f == 2 || f == 6 || f == 7 || f == 3; };
    bool aniso = ss[ss_minfilter] == 3 || ss[ss_magfilter] == 3;
    // Direct3D 11 builds its filter from bits: 0x10 for linear minification, 4 for linear
    // magnification and 1 for linear mips. Linear min and mag with point mips give 0x14.
    // Anisotropy in either min or mag replaces the whole value with 0x55.
    uint32_t filter = (linear(ss[ss_minfilter]) ? 0x10 : 0) | (linear(ss[ss_magfilter]) ? 4 : 0) |
                      (linear(ss[ss_mipfilter]) ? 1 : 0);
    d.Filter = D3D11_FILTER(aniso ? 0x55 : filter);
    d.AddressU = D3D11_TEXTURE_ADDRESS_MODE(ss[ss_addressu]);
    d.AddressV = D3D11_TEXTURE_ADDRESS_MODE(ss[ss_addressv]);
    d.AddressW = D3D11_TEXTURE_ADDRESS_MODE(ss[ss_addressw]);
    // Keeps the bias within the range Direct3D 11 accepts for a sampler.
    d.MipLODBias = std::clamp(as_float(ss[ss_mipmaplodbias]), -16.0f, 15.99f);
    d.MaxAnisotropy = std::clamp<UINT>(ss[ss_maxanisotropy], 1, 16);
    // Comparison function 1 is NEVER; it has no effect, as the filters chosen above are not
    // comparison filters.
    d.ComparisonFunc = D3D11_COMPARISON_FUNC(1);
    d3d9_colour(ss[ss_bordercolor], d.BorderColor);
    // MAXMIPLEVEL is the most detailed level sampled; without a mip
    // filter only that level is.
    d.MinLOD = float(std::min<DWORD>(ss[ss_maxmiplevel], 15));
    // Equal limits pin sampling to one level, which is how a mip filter of NONE is expressed,
    // since the filter bits above treat it as point. Otherwise the largest float leaves the upper
    // end open.
    d.MaxLOD = ss[ss_mipfilter] == 0 ? d.MinLOD : 3.402823466e+38f;
    return d;
}

// World-space planes as clip-space ones: a point's clip position is its
// world position times VIEW * PROJECTION (M), so a plane P (a column)
// becomes M^-1 P.  Planes of a singular M are left as they are.
void world_planes_to_clip(const DeviceState9 &s, float (*planes)[4])
{
    // Transform states 2 and 3 are VIEW and PROJECTION.
    const D3DMATRIX &view = s.transforms[d3d9_transform_slot(2)];
    const D3DMATRIX &proj = s.transforms[d3d9_transform_slot(3)];
    // The left half holds M and the right half the identity. Gauss-Jordan elimination turns the
    // left half into the identity, which leaves M^-1 in the right half. Doubles limit the rounding
    // error of the elimination.
    double m[4][8];
    for (int i = 0; i < 4; i++) {
        for (int j = 0; j < 4; j++) {
            double v = 0;
            for (int k = 0; k < 4; k++) {
                v += double(view.m[i][k]) * proj.m[k][j];
            }
            m[i][j] = v;
            m[i][4 + j] = i == j;
        }
    }
    // Takes the row with the largest entry in this column as the pivot, so that the division below
    // is by the largest number available.
    for (int c = 0; c < 4; c++) {
        int pivot = c;
        for (int r = c + 1; r < 4; r++) {
            if (fabs(m[r][c]) > fabs(m[pivot][c])) {
                pivot = r;
            }
        }
        // Written as a negated comparison so that a NaN pivot also counts as singular. Returning
        // here leaves the planes untouched, as they are written only after the whole elimination.
        if (!(fabs(m[pivot][c]) > 1e-30)) {
            return;
        }
        for (int j = 0; j < 8; j++) {
            std::swap(m[c][j], m[pivot][j]);
        }
        const double k = 1.0 / m[c][c];
        for (int j = 0; j < 8; j++) {
            m[c][j] *= k;
        }
        // Clears column c in the other rows, above and below the pivot, so no back substitution is
        // needed afterwards.
        for (int r = 0; r < 4; r++) {
            if (r != c) {
                const double f = m[r][c];
                for (int j = 0; j < 8; j++) {
                    m[r][j] -= f * m[c][j];
                }
            }
        }
    }
    // Example: if M doubles x, the plane (1, 0, 0, -1), which is x = 1 in the world, becomes (0.5,
    // 0, 0, -1). The point's clip x is 2, and 0.5 * 2 - 1 is again 0.
    for (uint32_t p = 0; p < d3d9_clip_planes; p++) {
        // Collected apart, because each component of the result reads all four of the old plane.
        float out[4];
        for (int i = 0; i < 4; i++) {
            double v = 0;
            for (int j = 0; j < 4; j++) {
                v += m[i][4 + j] * planes[p][j];
            }
            out[i] = float(v);
        }
        memcpy(planes[p], out, sizeof out);
    }
}

// A vertex program's SPIR-V with a PointSize output of SIZE written at
// the start of its entry point, as Vulkan wants of a program drawing
// point lists (the shader compiler writes none).  False when the module
// is not of the shape the compiler gives.
bool add_point_size(std::vector<uint32_t> *spirv, float size)
{
    std::vector<uint32_t> &w = *spirv;
    // A SPIR-V module opens with five header words, the first of them the magic number. Every
    // return of false comes before the first insertion, so a refused module is unchanged.
    if (w.size() < 5 || w[0] != 0x07230203) {
        return false;
    }
    // Header word 3 is the id bound, above every id in use, so new ids can be counted up from it.
    uint32_t bound = w[3];
    size_t entry = 0, first_annotation_end = 0, first_type = 0, first_function = 0, body = 0;
    uint32_t entry_id = 0, float_type = 0;
    // The first word of an instruction holds its length in words in the high half and its opcode
    // in the low half. One pass records the positions where the new instructions must go.
    for (size_t i = 5; i < w.size();) {
        const uint32_t n = w[i] >> 16, op = w[i] & 0xffff;
        // A length of zero would never advance the walk, and one past the end would read outside
        // the module.
        if (n == 0 || i + n > w.size()) {
            return false;
        }
        if (op == 15 && n >= 4 && w[i + 1] == 0 && !entry) { // OpEntryPoint Vertex
            entry = i;
            entry_id = w[i + 2];
        } else if (op >= 71 && op <= 75) { // decorations
            // Overwritten by each decoration met, so it ends up just behind the last one.
            first_annotation_end = i + n;
        } else if (op >= 19 && op <= 39 && !first_type) {
            first_type = i;
        }
        if (op == 22 && n == 3 && w[i + 2] == 32) { // OpTypeFloat 32
            float_type = w[i + 1];
        }
        if (op == 54 && !first_function) {
            first_function = i;
        }
        // SPIR-V places entry points ahead of functions, so entry_id is already known when its
        // function is reached.
        if (op == 54 && n >= 3 && w[i + 2] == entry_id && entry_id) {
            // The first block's variables come first; the store after them.
            size_t j = i + n;
            while (j < w.size() && (w[j] & 0xffff) != 248) { // OpLabel
                // Steps at least one word, so that a zero length cannot stall the search.
                j += w[j] >> 16 ? w[j] >> 16 : 1;
            }
            // Skips OpLabel, which is two words long. SPIR-V wants a function's variables at the
            // head of its first block, so the store may only follow them.
            j += 2;
            while (j < w.size() && (w[j] & 0xffff) == 59) { // OpVariable
                j += w[j] >> 16;
            }
            body = j;
        }
        i += n;
    }
    // The edit needs each of these places and the 32-bit float type. A body position beyond the
    // end means that the search for the label ran off the module.
    if (!entry || !float_type || !first_type || !first_function || !body || body > w.size()) {
        return false;
    }
    // Three fresh ids: the pointer type, the output variable and the constant holding the size.
    const uint32_t ptr = bound++, var = bound++, value = bound++;
    uint32_t bits;
    memcpy(&bits, &size, 4);
    // Later positions first, so that the earlier ones stay put.
    const uint32_t store[] = {3u << 16 | 62, var, value};
    // An OpStore of the constant into the output. Function bodies come last in a module, so this
    // insertion moves none of the positions still to be used.
    w.insert(w.begin() + long(body), std::begin(store), std::end(store));
    // In order: a pointer-to-Output float type, the float constant with the bits of SIZE, and the
    // variable. The type must precede the variable that uses it, and all three must precede the
    // first function.
    const uint32_t decls[] = {4u << 16 | 32, ptr,   3 /* Output */, float_type,    4u << 16 | 43,
                              float_type,    value, bits,           4u << 16 | 59, ptr,
                              var,           3};
    w.insert(w.begin() + long(first_function), std::begin(decls), std::end(decls));
    const uint32_t decorate[] = {4u << 16 | 71, var, 11 /* BuiltIn */, 1 /* PointSize */};
    // Annotations stand before types in a module, so without an existing decoration the new one
    // goes right in front of the first type.
    const size_t at = first_annotation_end ? first_annotation_end : first_type;
    w.insert(w.begin() + long(at), std::begin(decorate), std::end(decorate));
    // The entry point's interface names the new output.
    const size_t e = entry + (entry >= at ? 4 : 0);
    const uint32_t n = w[e] >> 16;
    // The interface ids are the last operands of OpEntryPoint, so a new one is appended at the
    // instruction's end.
    w.insert(w.begin() + long(e + n), var);
    // The length must grow by the added word, or a reader would take the new id for the start of
    // the next instruction.
    w[e] = (n + 1) << 16 | (w[e] & 0xffff);
    // Stores the raised bound; ids at or above the bound make a module invalid.
    w[3] = bound;
    return true;
}

// The sRGB view of T (SRGBTEXTURE, SRGBWRITEENABLE): its format's twin
// when it has one and was made to be seen through it, else null (the
// texture's own format).
const FormatInfo *srgb_view(const Texture *t)
{
    // Vulkan allows a view of another format only on an image created for it, so other textures
    // keep their own format.
    if (!t->views_other_formats()) {
        return nullptr;
    }
    // One Vulkan format serves both the A8 and the X8 layout; an alpha swizzle of ONE marks X8,
    // which must keep reading alpha as one in its sRGB twin.
    const VkComponentMapping &m = t->format()->swizzle;
    if (t->vk_format() == VK_FORMAT_B8G8R8A8_UNORM) {
        return format_dxgi(m.a == VK_COMPONENT_SWIZZLE_ONE ? 93 /* B8G8R8X8_UNORM_SRGB */
                                                           : 91 /* B8G8R8A8_UNORM_SRGB */);
    }
    return t->vk_format() == VK_FORMAT_R8G8B8A8_UNORM ? format_dxgi(29 /* R8G8B8A8_UNORM_SRGB */)
                                                      : nullptr;
}

// The pixel program's inputs, for the vertex program's outputs.
std::vector<Sm4LinkedInput> link_of(const CompiledShader *ps)
{
    std::vector<Sm4LinkedInput> link;
    for (const DxbcSignatureElement &e : ps->program.inputs) {
        // System values such as the position are not matched by name between the stages, so they
        // stay out of the link.
        if (e.system_value == 0 && e.register_index < 32) {
            link.push_back({e.name, e.semantic_index, e.register_index});
        }
    }
    return link;
}

} // namespace

// Returns the program converted and compiled for this set of options, from variants_ when it was
// asked for before. The cache owns the result, so the pointer lasts only until a later call finds
// the cache full and clears it. Null means that conversion or compilation failed.
const CompiledShader *D3D9Program::variant(const std::vector<Sm4LinkedInput> *link,
                                           uint32_t alpha_func, uint32_t clip_planes, uint32_t fog,
                                           bool flat_colours, uint32_t unit_w_inputs,
                                           uint32_t sampler_kinds, uint32_t projected)
{
    // Each option that changes the generated code must be part of the key, or one variant would be
    // served for another. The small options take a byte each: draw() passes six plane bits, and
    // four 2-bit fields in projected, which just fill one.
    std::string key{char(alpha_func), char(clip_planes), char(fog), char(flat_colours)};
    key.append(reinterpret_cast<const char *>(&unit_w_inputs), 4);
    key.append(reinterpret_cast<const char *>(&sampler_kinds), 4);
    key += char(projected);
    if (link) {
        // The same vertex program needs another variant when the pixel program reads its inputs
        // from other registers, so names, indices and registers all enter the key.
        for (const Sm4LinkedInput &l : *link) {
            key += l.name;
            key += char(l.index);
            key += char(l.reg);
            key += ';';
        }
    }
    auto it = variants_.find(key);
    if (it != variants_.end()) {
        return it->second.get();
    }
    // Drops every variant at once rather than ageing them; pointers handed out earlier by this
    // program end here.
    if (variants_.size() >= d3d9_program_variant_cap) {
        variants_.clear();
    }
    Sm4Conversion c;
    std::unique_ptr<CompiledShader> cs;
    if (!sm3_to_sm4(tokens_, program_, &c, link, alpha_func, clip_planes, fog, flat_colours,
                    unit_w_inputs, sampler_kinds, projected)) {
        fprintf(stderr, "d3d9: shader not converted: %s at token %u\n", c.unsupported,
                unsigned(c.offset));
    } else {
        cs = std::make_unique<CompiledShader>();
        if (!compile_shader(c.container.data(), c.container.size(),
                            program_.pixel ? ShaderStage::pixel : ShaderStage::vertex, nullptr,
                            cs.get())
                 .ok()) {
            cs.reset();
        }
    }
    // A failure is stored as null too, so a program that cannot be converted is not tried and
    // logged again on each draw.
    return (variants_[key] = std::move(cs)).get();
}

// Leaves *vertices alone when it returns false, for an unknown type or a count beyond 32 bits.
bool d3d9_vertex_count(D3DPRIMITIVETYPE type, uint32_t primitives, uint32_t *vertices)
{
    // Counted in 64 bits so that overflow can be seen: 0x60000000 triangles need 0x120000000
    // vertices, which 32 bits would wrap to 0x20000000.
    uint64_t n;
    switch (type) {
    case 1: // point list
        n = primitives;
        break;
    case 2: // line list
        n = uint64_t(primitives) * 2;
        break;
    case 3: // line strip
        // A strip shares vertices, so two lines need three. Zero primitives must give zero
        // vertices, not the one that the sum alone would give.
        n = primitives ? uint64_t(primitives) + 1 : 0;
        break;
    case 4: // triangle list
        n = uint64_t(primitives) * 3;
        break;
    case 5: // triangle strip
    case 6: // triangle fan
        n = primitives ? uint64_t(primitives) + 2 : 0;
        break;
    default:
        return false;
    }
    if (n > UINT32_MAX) {
        return false;
    }
    *vertices = uint32_t(n);
    return true;
}

// Spells out an FVF code as a vertex declaration on stream 0, with elements in the fixed order of
// the FVF layout. Example: 0x112 gives a position at offset 0, a normal at 12 and two texture
// coordinates at 24.
bool d3d9_fvf_declaration(DWORD fvf, std::vector<D3DVERTEXELEMENT9> *out, const char **reason)
{
    out->clear();
    uint16_t offset = 0;
    // Appends an element at the running offset and moves the offset on by the size of its type, so
    // the calls must follow the memory order of the vertex. The arguments are declaration type,
    // usage and usage index.
    auto add = [&](uint8_t type, uint8_t usage, uint8_t index) {
        out->push_back({0, offset, type, 0, usage, index});
        offset = uint16_t(offset + d3d9_decl_type(type)->size);
    };
    // Bits 1 to 3 and bit 14 hold the position type as one value, not as separate flags.
    const uint32_t position = fvf & 0x400e;
    uint32_t betas = 0;
    switch (position) {
    case 0:
        break;
    case 0x2: // XYZ
        add(2, 0, 0);
        break;
    case 0x4: // XYZRHW
        // Usage 9 is the pre-transformed position, which draw() looks for when it decides on clip
        // planes.
        add(3, 9, 0);
        break;
    case 0x4002: // XYZW
        add(3, 0, 0);
        break;
    case 0x6:
    case 0x8:
    case 0xa:
    case 0xc:
    case 0xe: // XYZB1..5
        add(2, 0, 0);
        // Each step of 2 above 0x4 adds one beta: 0x6 has one, 0xc has four.
        betas = (position - 0x4) / 2;
        break;
    default:
        *reason = "position type";
        return false;
    }
    if (betas) {
        // The last beta may hold the blend indices.
        bool indices = fvf & (0x1000 | 0x8000);
        // With four betas and indices, three are weights, stored as type 2 (three floats), and the
        // fourth holds the indices. With one beta and indices no weight is left, and no weight
        // element is added.
        uint32_t weights = betas - (indices ? 1 : 0);
        if (weights) {
            add(uint8_t(weights - 1), 1, 0);
        }
        if (indices) {
            // Flag 0x1000 means four unsigned bytes (type 5), flag 0x8000 a packed colour (type
            // 4). Both take 4 bytes, the room of the float they replace.
            add(fvf & 0x1000 ? 5 : 4, 2, 0);
        }
    }
    if (fvf & 0x10) {
        add(2, 3, 0); // normal
    }
    if (fvf & 0x20) {
        add(0, 4, 0); // point size
    }
    if (fvf & 0x40) {
        add(4, 10, 0); // diffuse
    }
    if (fvf & 0x80) {
        add(4, 10, 1); // specular
    }
    uint32_t texcoords = (fvf >> 8) & 0xf;
    // The field has four bits but Direct3D 9 has only eight sets. By now *out may already hold
    // elements, so a caller must not use it after false.
    if (texcoords > 8) {
        *reason = "texture coordinate count";
        return false;
    }
    static const uint8_t size_type[4] = {1, 2, 3, 0}; // 2, 3, 4, 1 floats
    for (uint32_t i = 0; i < texcoords; i++) {
        // Each set has two bits from bit 16 up: set 1 is read from bits 18 and 19. A code of zero
        // means two floats.
        add(size_type[(fvf >> (16 + 2 * i)) & 3], 5, uint8_t(i));
    }
    return true;
}

D3D9Renderer::D3D9Renderer(VkCore *core) : core_(core), pipelines_(core) {}

D3D9Renderer::~D3D9Renderer() = default;

// The size of the ring, 4 MiB, and so also the limit of a single reservation.
constexpr uint64_t ring_size = 4u << 20;

// Hands out room for SIZE bytes in the ring buffer, for the caller to write. ring_storage_ counts
// the storages used, so that draw() can tell whether an offset it remembers still belongs to the
// current one. Null means that the request is too large or that no memory could be had.
uint8_t *D3D9Renderer::reserve(uint64_t size, Buffer **buffer, uint32_t *offset)
{
    // Constants are bound at these offsets, and Vulkan wants uniform buffer offsets to be
    // multiples of a limit of the device; 16 is the least used here.
    const uint64_t align =
        std::max<uint64_t>(core_->properties.limits.minUniformBufferOffsetAlignment, 16);
    if (size > ring_size) {
        return nullptr;
    }
    if (!ring_) {
        ring_ = std::make_unique<Buffer>(core_);
        if (!ring_->create(ring_size)) {
            ring_.reset();
            return nullptr;
        }
        ring_used_ = 0;
        ring_storage_++;
    }
    // Rounds up to the alignment: with 100 bytes used and an alignment of 64, the next block
    // starts at 128.
    uint64_t at = (ring_used_ + align - 1) / align * align;
    uint8_t *base;
    if (at + size > ring_size) {
        // Full: fresh storage, the old one retired once its draws are done.
        base = ring_->lock(true, false);
        at = 0;
        ring_storage_++;
    } else {
        // Only bytes beyond ring_used_ are handed out, so what earlier draws were given in this
        // storage is not written again.
        base = ring_->lock(false, true);
    }
    if (!base) {
        return nullptr;
    }
    // Moved on only after a lock that worked; a failed one returns above without claiming room.
    ring_used_ = at + size;
    *buffer = ring_.get();
    *offset = uint32_t(at);
    return base + at;
}

Buffer *D3D9Renderer::upload(const void *data, uint64_t size, uint32_t *offset)
{
    Buffer *b = nullptr;
    uint8_t *p = reserve(size, &b, offset);
    if (!p) {
        return nullptr;
    }
    memcpy(p, data, size);
    return b;
}

// Runs the full state check only when the states differ from the last set that passed it. On
// false, *error holds the reason.
bool D3D9Renderer::states_drawable(const DeviceState9 &s, std::string *error)
{
    uint32_t enabled = 0;
    for (const D3D9Light &l : s.lights) {
        enabled += l.enabled;
    }
    // The lights are not part of the kept copy, so their number is tested apart: too many enabled
    // lights always lead to the full check.
    if (checked_ && enabled <= d3d9_active_lights &&
        !memcmp(checked_->render, s.render_states, sizeof checked_->render) &&
        !memcmp(checked_->sampler, s.sampler_states, sizeof checked_->sampler) &&
        !memcmp(checked_->stage, s.stage_states, sizeof checked_->stage)) {
        return true;
    }
    *error = d3d9_draw_state_error(s);
    if (!error->empty()) {
        return false;
    }
    if (!checked_) {
        checked_ = std::make_unique<CheckedStates>();
    }
    // Copied only after a check without error, so a match with this copy means that the same
    // states passed before.
    memcpy(checked_->render, s.render_states, sizeof checked_->render);
    memcpy(checked_->sampler, s.sampler_states, sizeof checked_->sampler);
    memcpy(checked_->stage, s.stage_states, sizeof checked_->stage);
    return true;
}

// Finds or makes a copy of BASE whose SPIR-V was changed by EDIT. KEY must cover the base's id and
// everything in ARGS, since a hit returns the stored program without looking at them. A failed
// edit returns null and is not remembered, so the next draw tries it again.
const CompiledShader *
D3D9Renderer::point_program(const PointKey &key, const CompiledShader *base, ShaderStage stage,
                            bool (*edit)(std::vector<uint32_t> *, const uint32_t *),
                            const uint32_t *args)
{
    auto it = point_programs_.find(key);
    if (it != point_programs_.end()) {
        return it->second.get();
    }
    auto p = std::make_unique<CompiledShader>(*base);
    std::string why;
    // The edited module is checked as a whole, because the edits insert raw words.
    if (!edit(&p->spirv, args) || !spirv_valid(p->spirv, &why)) {
        return nullptr;
    }
    static std::atomic<uint64_t> next{uint64_t(1) << 62};
    // The copy still carries the base's id, and ids tell programs apart, as in the keys of
    // point_programs_. The counter is static and atomic, so renderers on several threads share it
    // without handing out an id twice.
    p->id = next++;
    // The program's view points into its own copy of the container.
    uint32_t bytes = 0;
    // Byte 24 of a DXBC header holds the total size of the container.
    memcpy(&bytes, reinterpret_cast<const uint8_t *>(p->container.data()) + 24, 4);
    if (!dxbc_validate(p->container.data(), bytes, stage, &p->program).ok()) {
        return nullptr;
    }
    return point_programs_.emplace(key, std::move(p)).first->second.get();
}

// Returns the one DrawCall reused for each draw, cleared of what the last draw may have left in
// it.
DrawCall &D3D9Renderer::blank_call()
{
    if (!call_) {
        call_ = std::make_unique<DrawCall>();
        return *call_;
    }
    // What draw() sets only in some draws; the rest it sets in each, or
    // never (the other stages, stream output, targets 4 to 7).
    DrawCall &c = *call_;
    // A declaration with fewer streams than the last would otherwise still carry the old buffers.
    for (VertexBinding &v : c.vertex) {
        v = {};
    }
    // bind_textures skips the samplers that a program does not declare, so their slots must be
    // emptied here.
    for (StageBindings *b : {&c.vs_bind, &c.ps_bind}) {
        for (uint32_t i = 0; i < 16; i++) {
            b->resources[i] = {};
            b->samplers[i] = nullptr;
        }
    }
    c.indexed = false;
    c.index_buffer = nullptr;
    c.index_bytes = c.index_offset = c.first_index = 0;
    c.base_vertex = 0;
    c.first_vertex = 0;
    c.instance_count = 1;
    return c;
}

// Nothing reaches pipelines_ before the last step, so a refused draw issues nothing, though caches
// and the ring may have changed.
HRESULT D3D9Renderer::draw(const D3D9DrawInputs &in, const D3D9DrawRange &range)
{
    const DeviceState9 &s = *in.state;
    {
        std::string state_error;
        if (!states_drawable(s, &state_error)) {
            return refuse(state_error.c_str());
        }
    }
    uint32_t vertices = 0;
    if (!d3d9_vertex_count(range.type, range.primitives, &vertices)) {
        return refuse("primitive type or count");
    }
    // Drawing no primitives succeeds without work, but only after the states and the primitive
    // type were accepted.
    if (vertices == 0) {
        return D3D_OK;
    }
    // The programs: the guest's, or the fixed-function ones for the state.
    D3D9FixedPrograms ff;
    if (!in.vs || !in.ps) {
        std::string why;
        if (!d3d9_fixed_function(s, in.declaration, in.textures, !in.vs, !in.ps, &ff, &why)) {
            return refuse(why.c_str());
        }
    }
    // Finds the generated program by its tokens, so different states that lead to the same code
    // share one entry. The constants of ff are not in the key; they are uploaded with each draw's
    // other constants.
    auto fixed = [&](bool pixel) -> D3D9Program * {
        const std::vector<uint32_t> &tokens = pixel ? ff.ps : ff.vs;
        std::string key(reinterpret_cast<const char *>(tokens.data()), tokens.size() * 4);
        auto it = ff_cache_.find(key);
        if (it != ff_cache_.end()) {
            // Moves the entry to the front as the most recently used. splice keeps list iterators
            // valid, so the stored age still points at it.
            ff_ages_.splice(ff_ages_.begin(), ff_ages_, it->second.age);
            return it->second.program.get();
        }
        ff_misses_++;
        Sm3Program p;
        Sm3Verdict v = sm3_validate(tokens, &p);
        if (!v.ok()) {
            fprintf(stderr, "d3d9: fixed-function program refused: %s at token %u\n",
                    sm3_reason_name(v.reason), unsigned(v.offset));
            return nullptr;
        }
        // Evicts the entry used longest ago. The vertex program is fetched first and stands at the
        // front, so making room for the pixel program does not evict it as long as the cap is
        // above one.
        if (ff_cache_.size() >= d3d9_fixed_function_cap) {
            ff_cache_.erase(ff_ages_.back());
            ff_ages_.pop_back();
        }
        ff_ages_.push_front(key);
        FixedEntry &e = ff_cache_[key];
        e.program = std::make_unique<D3D9Program>(tokens, p);
        e.age = ff_ages_.begin();
        return e.program.get();
    };
    D3D9Program *vs_program = in.vs ? in.vs : fixed(false);
    D3D9Program *ps_program = in.ps ? in.ps : fixed(true);
    if (!vs_program || !ps_program) {
        return refuse("no fixed-function program");
    }
    // The alpha test of a guest program is a variant of it; the
    // fixed-function program has its own.
    const DWORD alpha_func =
        in.ps && s.render_states[rs_alphatestenable] ? s.render_states[rs_alphafunc] : 8;
    // User clip planes: in clip space for a guest program, in world space
    // for the fixed-function one (moved to clip space here); none for
    // pre-transformed vertices.
    bool pretransformed = false;
    // Usage 9 is a position already on the target, which the planes of the fixed-function path do
    // not apply to.
    for (const D3DVERTEXELEMENT9 &e : in.declaration) {
        pretransformed = pretransformed || (e.Usage == 9 && e.UsageIndex == 0);
    }
    // A guest vertex program keeps its planes whatever the declaration says. Only six planes
    // exist, hence the mask.
    const uint32_t clip_planes =
        in.vs || !pretransformed ? s.render_states[rs_clipplaneenable] & 0x3f : 0;
    float planes[d3d9_clip_planes][4] = {};
    memcpy(planes, s.clip_planes, sizeof planes);
    if (clip_planes && !in.vs) {
        world_planes_to_clip(s, planes);
    }
    // Fog after a guest pixel program below 3.0: the vertex stage's FOG
    // output is the factor, or with table fog the pixel's depth.
    const DWORD *rs = s.render_states;
    uint32_t fog = 0;
    if (in.ps && in.ps->program().major < 3 && rs[rs_fogenable]) {
        fog = rs[rs_fogtablemode] ? sm4_fog_table | rs[rs_fogtablemode] : sm4_fog_vertex;
    }
    // SHADEMODE FLAT: the colours of the first vertex, for the whole
    // primitive.
    const bool flat = rs[rs_shademode] == 1;
    // ps_1_x declares no sampler, nor need ps_2_x: each sampler without a
    // declaration takes the kind of its texture.
    uint32_t sampler_kinds = 0;
    if (in.ps && in.ps->program().major < 3 &&
        (in.ps->program().major == 1 || !in.ps->program().declares_samplers)) {
        for (uint32_t i = 0; i < 16; i++) {
            const D3D9BoundTexture &t = in.textures[i];
            if (t.texture) {
                // Two bits per sampler: a cube texture on sampler 3 adds 1 << 6. Zero stands for a
                // 2D texture and for an empty slot alike.
                sampler_kinds |= (t.type == D3DRTYPE_CUBETEXTURE     ? 1u
                                  : t.type == D3DRTYPE_VOLUMETEXTURE ? 2u
                                                                     : 0u)
                                 << (2 * i);
            }
        }
    }
    // ps_1_1-1_3's tex divides the coordinates of a stage whose
    // TEXTURETRANSFORMFLAGS has PROJECTED by their COUNTn-th component
    // (w without a count of 2 to 4).
    uint32_t projected = 0;
    if (in.ps && in.ps->program().major == 1 && in.ps->program().minor <= 3) {
        for (uint32_t n = 0; n < 4; n++) {
            const DWORD flags = s.stage_states[n][ts_texturetransformflags];
            if (flags & ttff_projected) {
                const DWORD count = flags & 0xff;
                // Two bits per stage hold the index of the dividing component. A count of 3 on
                // stage 1 gives 2 << 2, dividing by the third; a count of 0 falls to 3, which is
                // w. Zero means no division.
                projected |= (count >= 2 && count <= 4 ? count - 1 : 3) << (2 * n);
            }
        }
    }
    const CompiledShader *ps = ps_program->variant(nullptr, alpha_func, clip_planes, fog, flat, 0,
                                                   sampler_kinds, projected);
    if (!ps) {
        return refuse("the pixel shader does not convert");
    }
    // Taken from the converted pixel program, because the vertex variant must write its outputs to
    // the registers read there.
    const std::vector<Sm4LinkedInput> link = link_of(ps);
    const CompiledShader *vs = vs_program->variant(&link, 8, clip_planes);
    if (!vs) {
        return refuse("the vertex shader does not convert");
    }
    // UDEC3 and DEC3N expand to (x, y, z, 1): the format's 2-bit field is
    // not read, and the inputs they feed take w from a variant.
    uint32_t unit_w = 0;
    // Runs after the first vertex variant, since only its input signature tells which register an
    // element feeds. When such an element is found, a second variant replaces the first.
    for (const D3DVERTEXELEMENT9 &e : in.declaration) {
        const char *name = sm3_usage_name(e.Usage);
        if ((e.Type != d3d9_decltype_udec3 && e.Type != d3d9_decltype_dec3n) || !name) {
            continue;
        }
        for (const DxbcSignatureElement &i : vs->program.inputs) {
            if (!strcasecmp(i.name, name) && i.semantic_index == e.UsageIndex &&
                i.register_index < 16) {
                unit_w |= 1u << i.register_index;
            }
        }
    }
    if (unit_w) {
        vs = vs_program->variant(&link, 8, clip_planes, 0, false, unit_w);
        if (!vs) {
            return refuse("the vertex shader does not convert");
        }
    }

    DrawCall &c = blank_call();
    // Point lists: the vertex program writes the point size, its own
    // (PSIZE) or else the POINTSIZE state, within POINTSIZE_MIN and _MAX
    // and the device's range; with POINTSPRITEENABLE the pixel program's
    // texture coordinates run across the point.
    if (range.type == 1) {
        // Made room for both programs of this draw at once.
        if (point_programs_.size() >= 62) {
            // Clearing between the two lookups below would free the vertex program just found. At
            // most 61 entries remain here, so the map holds no more than 63 afterwards.
            point_programs_.clear();
        }
        const float *r = core_->properties.limits.pointSizeRange;
        // Within [A, B], a NaN taking A.
        auto bounded = [](float v, float a, float b) { return !(v >= a) ? a : !(v <= b) ? b : v; };
        // A minimum above the maximum (the guest's to set) gives the maximum.
        const float hi = bounded(as_float(rs[rs_pointsize_max]), r[0], r[1]);
        // Example: a minimum of 10 with a maximum of 4, on a device that allows 1 to 64, gives 4
        // for both.
        const float lo = std::min(bounded(as_float(rs[rs_pointsize_min]), r[0], r[1]), hi);
        uint32_t psize = UINT32_MAX;
        for (const DxbcSignatureElement &o : vs->program.outputs) {
            if (!strcasecmp(o.name, "PSIZE") && o.semantic_index == 0 && o.register_index < 32) {
                psize = o.register_index;
            }
        }
        if (psize != UINT32_MAX) {
            // The limits become constants in the edited program, so their bits belong in the key.
            // The second key field is at least 256 here, 0 for a fixed size and 2 for sprites,
            // which keeps the three edits apart.
            const uint32_t args[3] = {psize, as_bits(lo), as_bits(hi)};
            vs = point_program(
                {vs->id, 1u << 8 | psize, args[1], args[2]}, vs, ShaderStage::vertex,
                [](std::vector<uint32_t> *spirv, const uint32_t *a) {
                    return spirv_point_size_from_output(spirv, a[0], as_float(a[1]),
                                                        as_float(a[2]));
                },
                args);
        } else {
            // The size is written into the program itself, so each distinct POINTSIZE gets an
            // entry of its own.
            const uint32_t size = as_bits(bounded(as_float(rs[rs_pointsize]), lo, hi));
            vs = point_program(
                {vs->id, 0, size, 0}, vs, ShaderStage::vertex,
                [](std::vector<uint32_t> *spirv, const uint32_t *a) {
                    return add_point_size(spirv, as_float(a[0]));
                },
                &size);
        }
        if (!vs) {
            return refuse("a point list without a point size");
        }
        // One bit for each input register that carries a texture coordinate; without such a
        // register the sprite edit is skipped.
        uint32_t coordinates = 0;
        for (const DxbcSignatureElement &i : ps->program.inputs) {
            if (!strcasecmp(i.name, "TEXCOORD") && i.register_index < 32) {
                coordinates |= 1u << i.register_index;
            }
        }
        if (rs[rs_pointspriteenable] && coordinates) {
            ps = point_program(
                {ps->id, 2, coordinates, 0}, ps, ShaderStage::pixel,
                [](std::vector<uint32_t> *spirv, const uint32_t *a) {
                    return spirv_point_coordinates(spirv, a[0]);
                },
                &coordinates);
            if (!ps) {
                return refuse("point sprite coordinates");
            }
        }
    }
    c.vs = vs;
    c.ps = ps;

    // Vertex input: each element the vertex program reads, at its input
    // register; inputs no element feeds read zeros from a buffer of its own.
    std::vector<InputElement> layout;
    auto element = [](const char *name, uint32_t index, uint32_t slot, uint32_t offset,
                      uint32_t location, VkFormat format) {
        InputElement el;
        el.semantic = name;
        el.semantic_index = index;
        el.format = DXGI_FORMAT(0);
        el.slot = slot;
        el.offset = offset;
        el.per_instance = false;
        el.step_rate = 0;
        el.location = location;
        el.vk_format = format;
        return el;
    };
    // fed has a bit for each input register with a source, slots one for each stream in use. Both
    // guide the zero buffer below.
    uint64_t fed = 0;
    uint32_t slots = 0;
    for (const D3DVERTEXELEMENT9 &e : in.declaration) {
        const D3D9DeclTypeInfo *t = d3d9_decl_type(e.Type);
        const char *name = sm3_usage_name(e.Usage);
        if (!t || !name) {
            return refuse("declaration element");
        }
        uint32_t location = UINT32_MAX;
        // A register already fed is passed over, so the first element with a given semantic wins.
        for (const DxbcSignatureElement &i : vs->program.inputs) {
            if (!strcasecmp(i.name, name) && i.semantic_index == e.UsageIndex &&
                !(fed >> i.register_index & 1)) {
                location = i.register_index;
            }
        }
        // Elements that the program does not read are skipped before the stream is checked, so an
        // unbound stream matters only when it is needed.
        if (location == UINT32_MAX) {
            continue;
        }
        if (e.Stream >= d3d9_streams || !in.streams[e.Stream]) {
            return refuse("an element of a stream without a buffer");
        }
        fed |= uint64_t(1) << location;
        slots |= 1u << e.Stream;
        const D3D9Stream &st = s.streams[e.Stream];
        InputElement el =
            element(name, e.UsageIndex, e.Stream, e.Offset, location, VkFormat(t->vk_format));
        // Instancing draws the indexed data of stream 0's count; the
        // streams marked as instance data advance per instance.
        if (range.indexed && (s.streams[0].frequency & D3D9_STREAMSOURCE_INDEXEDDATA) &&
            (st.frequency & D3D9_STREAMSOURCE_INSTANCEDATA)) {
            el.per_instance = true;
            // The top two bits of the frequency are flags; the low 30 are the number of instances
            // drawn per step.
            el.step_rate = st.frequency & 0x3fffffff;
        }
        layout.push_back(el);
        c.vertex[e.Stream] = {in.streams[e.Stream], st.stride, st.offset};
    }
    // The first unfed input chooses a free slot, the inner loop points all unfed inputs at it, and
    // the break ends the search.
    for (const DxbcSignatureElement &i : vs->program.inputs) {
        if (i.system_value || (fed >> i.register_index & 1)) {
            continue;
        }
        if (!zeros_) {
            zeros_ = std::make_unique<Buffer>(core_);
            if (!zeros_->create(64)) {
                zeros_.reset();
                return refuse("no memory for unfed inputs");
            }
            memset(zeros_->storage().data, 0, 64);
        }
        uint32_t slot = 0;
        while (slot < d3d9_streams && (slots >> slot & 1)) {
            slot++;
        }
        if (slot == d3d9_streams) {
            return refuse("no stream left for unfed inputs");
        }
        // One zero slot serves every unfed input.
        c.vertex[slot] = {zeros_.get(), 0, 0};
        // The stride of zero makes each vertex read the same 16 bytes, so the small buffer serves
        // any vertex count.
        for (const DxbcSignatureElement &j : vs->program.inputs) {
            if (!j.system_value && !(fed >> j.register_index & 1)) {
                layout.push_back(element(j.name, j.semantic_index, slot, 0, j.register_index,
                                         VK_FORMAT_R32G32B32A32_SFLOAT));
                fed |= uint64_t(1) << j.register_index;
            }
        }
        break;
    }
    c.layout = &layout;

    // Constants: float registers in cb0, the half-pixel offset of the
    // viewport in the vertex stage's cb1, integers and booleans in cb2.
    const D3DVIEWPORT9 &vp = s.viewport;
    // Must precede the offset below, which divides by both sides.
    if (vp.Width == 0 || vp.Height == 0) {
        return refuse("an empty viewport");
    }
    struct Block {
        const void *data;
        uint32_t size;
        ConstantBinding *to;
    };
    // Clip space is 2 units wide, so half a pixel is 1 / Width: 0.0015625 for 640. Y points up in
    // clip space, hence the minus. The rows after the first hold the clip planes.
    float offset[1 + d3d9_clip_planes][4] = {{1.0f / float(vp.Width), -1.0f / float(vp.Height)}};
    memcpy(offset[1], planes, sizeof planes);
    // Integers fill the rows from 0 and booleans those from 16, one per row.
    uint32_t vs_ints[32][4] = {}, ps_ints[32][4] = {};
    memcpy(vs_ints, s.vs_int, sizeof s.vs_int);
    memcpy(ps_ints, s.ps_int, sizeof s.ps_int);
    for (uint32_t i = 0; i < d3d9_bool_constants; i++) {
        // Shader model 4 code treats a true value as all bits set, not as 1.
        vs_ints[16 + i][0] = s.vs_bool[i] ? ~0u : 0;
        ps_ints[16 + i][0] = s.ps_bool[i] ? ~0u : 0;
    }
    // The pixel stage's cb3: the alpha reference, the fog colour and
    // range, then each stage's bump matrix and luminance scale and offset.
    float alpha_ref[3 + 2 * d3d9_stages][4] = {{float(rs[rs_alpharef] & 0xff)}};
    for (uint32_t i = 0; i < d3d9_stages; i++) {
        const DWORD *ts = s.stage_states[i];
        // The four matrix entries are consecutive stage states, so one row is filled by counting
        // up from the first.
        for (uint32_t k = 0; k < 4; k++) {
            alpha_ref[3 + i][k] = as_float(ts[ts_bumpenvmat00 + k]);
        }
        alpha_ref[3 + d3d9_stages + i][0] = as_float(ts[ts_bumpenvlscale]);
        alpha_ref[3 + d3d9_stages + i][1] = as_float(ts[ts_bumpenvloffset]);
    }
    d3d9_colour(rs[rs_fogcolor], alpha_ref[1]);
    {
        const float start = as_float(rs[rs_fogstart]), end = as_float(rs[rs_fogend]);
        alpha_ref[2][0] = start;
        alpha_ref[2][1] = end;
        // Stored as a reciprocal so that the pixel program multiplies: a range from 10 to 50 gives
        // 0.025. An empty range gives 0 instead of a division by zero.
        alpha_ref[2][2] = end != start ? 1.0f / (end - start) : 0.0f;
        alpha_ref[2][3] = as_float(rs[rs_fogdensity]);
    }
    const Block blocks[] = {
        {in.vs ? &s.vs_float[0][0] : &ff.vs_constants[0][0], 256 * 16, &c.vs_bind.constants[0]},
        {offset, sizeof offset, &c.vs_bind.constants[1]},
        {vs_ints, sizeof vs_ints, &c.vs_bind.constants[2]},
        {in.ps ? &s.ps_float[0][0] : &ff.ps_constants[0][0], 224 * 16, &c.ps_bind.constants[0]},
        {ps_ints, sizeof ps_ints, &c.ps_bind.constants[2]},
        {alpha_ref, sizeof alpha_ref, &c.ps_bind.constants[3]},
    };
    // blocks_ remembers the last upload by position, so both arrays need the same length and
    // blocks must keep its order from draw to draw.
    static_assert(std::size(blocks) == sizeof(blocks_) / sizeof(blocks_[0]));
    for (uint32_t i = 0; i < std::size(blocks); i++) {
        const Block &b = blocks[i];
        UploadedBlock &last = blocks_[i];
        // Bytes equal to the last upload are bound again at their old offset, provided that
        // ring_storage_ has not moved on; in a newer storage that offset would hold other data.
        if (last.valid && ring_ && last.storage == ring_storage_ && last.bytes.size() == b.size &&
            !memcmp(last.bytes.data(), b.data, b.size)) {
            *b.to = {ring_.get(), last.offset, b.size};
            continue;
        }
        uint32_t at = 0;
        Buffer *buffer = upload(b.data, b.size, &at);
        if (!buffer) {
            last.valid = false;
            return refuse("no memory for constants");
        }
        *b.to = {buffer, at, b.size};
        const uint8_t *bytes = static_cast<const uint8_t *>(b.data);
        last.bytes.assign(bytes, bytes + b.size);
        last.storage = ring_storage_;
        last.offset = at;
        last.valid = true;
    }

    // Textures and samplers: the pixel stage's s0..s15, the vertex stage's
    // s0..s3 (the device's vertex samplers 257..260).  A texture of
    // another kind than the program declares reads as none.
    D3D11_SAMPLER_DESC samplers[2][16];
    // FIRST is where the stage's samplers start in the device's shared array, so the program's
    // register i uses state and texture FIRST + i. DESCS must outlive the call, as the binding
    // keeps pointers into it.
    auto bind_textures = [&](const CompiledShader *shader, StageBindings *b, uint32_t first,
                             D3D11_SAMPLER_DESC *descs) {
        for (uint32_t i = 0; i < 16; i++) {
            if (!(shader->program.samplers >> i & 1) || first + i >= d3d9_samplers) {
                continue;
            }
            descs[i] = sampler_of(s.sampler_states[first + i]);
            b->samplers[i] = &descs[i];
            const D3D9BoundTexture &t = in.textures[first + i];
            const uint8_t kind = shader->program.resource_kinds[i];
            const D3DRESOURCETYPE type = kind == dxbc_dimension_texturecube ? D3DRTYPE_CUBETEXTURE
                                         : kind == dxbc_dimension_texture3d ? D3DRTYPE_VOLUMETEXTURE
                                                                            : D3DRTYPE_TEXTURE;
            // When the kinds differ the sampler stays bound but the resource stays empty, as
            // blank_call left it.
            if (t.texture && t.type == type && !t.texture->desc().host) {
                ViewBinding &v = b->resources[i];
                v.texture = t.texture;
                v.kind = kind;
                v.level = 0;
                v.levels = t.levels;
                v.layer = 0;
                // The six faces of a cube are layers of one image.
                v.layers = type == D3DRTYPE_CUBETEXTURE ? 6 : 1;
                if (s.sampler_states[first + i][ss_srgbtexture]) {
                    v.view = srgb_view(t.texture);
                }
            }
        }
    };
    bind_textures(ps, &c.ps_bind, 0, samplers[0]);
    bind_textures(vs, &c.vs_bind, uint32_t(d3d9_sampler_slot(257)), samplers[1]);

    // Targets of the X formats read alpha as one: drawn as they are, with
    // the target's alpha as one in blending.
    bool alpha_filled[4] = {};
    for (uint32_t i = 0; i < 4; i++) {
        c.targets[i] = in.targets[i];
        if (Texture *t = c.targets[i].texture) {
            const VkComponentMapping &m = t->format()->swizzle;
            auto same = [](VkComponentSwizzle x, VkComponentSwizzle self) {
                return x == VK_COMPONENT_SWIZZLE_IDENTITY || x == self;
            };
            // True only when colour passes straight through and alpha alone is replaced by one; a
            // format that also reorders its colours does not qualify.
            alpha_filled[i] = same(m.r, VK_COMPONENT_SWIZZLE_R) &&
                              same(m.g, VK_COMPONENT_SWIZZLE_G) &&
                              same(m.b, VK_COMPONENT_SWIZZLE_B) && m.a == VK_COMPONENT_SWIZZLE_ONE;
            c.targets[i].write_unswizzled = alpha_filled[i];
            if (rs[rs_srgbwriteenable]) {
                c.targets[i].view = srgb_view(t);
            }
        }
    }
    c.depth = in.depth;
    c.raster = raster_of(s, in.depth);
    c.depth_stencil = depth_of(s);
    c.stencil_ref = s.render_states[rs_stencilref];
    c.blend = blend_of(s);
    // Must follow blend_of, whose factors it rewrites. The alpha stored in such a target is not
    // what the guest would read, so factors using it become constants: DESTALPHA with INVDESTALPHA
    // turns into ONE with ZERO.
    for (uint32_t i = 0; i < 4; i++) {
        if (alpha_filled[i]) {
            D3D11_RENDER_TARGET_BLEND_DESC1 &t = c.blend.RenderTarget[i];
            for (D3D11_BLEND *f :
                 {&t.SrcBlend, &t.DestBlend, &t.SrcBlendAlpha, &t.DestBlendAlpha}) {
                if (*f == D3D11_BLEND(7)) { // DESTALPHA
                    *f = D3D11_BLEND(2);
                } else if (*f == D3D11_BLEND(8)) { // INVDESTALPHA
                    *f = D3D11_BLEND(1);
                }
            }
        }
    }
    d3d9_colour(s.render_states[rs_blendfactor], c.blend_factor);
    D3D11_VIEWPORT viewport = {float(vp.X),      float(vp.Y), float(vp.Width),
                               float(vp.Height), vp.MinZ,     vp.MaxZ};
    // The negated test also refuses a NaN depth.
    if (!(vp.MinZ >= 0 && vp.MinZ <= 1 && vp.MaxZ >= 0 && vp.MaxZ <= 1)) {
        return refuse("viewport depth range");
    }
    c.viewports = &viewport;
    c.viewport_count = 1;
    D3D11_RECT scissor = {s.scissor.left, s.scissor.top, s.scissor.right, s.scissor.bottom};
    c.scissors = &scissor;
    c.scissor_count = 1;
    // Types 1 to 5 have the same numbers as Direct3D topologies; the fan has no counterpart there
    // and takes a value of its own.
    c.topology = range.type == 6 ? draw_topology_triangle_fan : range.type;
    c.vertex_count = vertices;
    c.instance_count = 1;
    if (range.indexed) {
        if (!in.indices || (in.index_bytes != 2 && in.index_bytes != 4)) {
            return refuse("no index buffer");
        }
        c.indexed = true;
        c.index_buffer = in.indices;
        c.index_bytes = in.index_bytes;
        c.index_offset = in.index_offset;
        c.first_index = range.start;
        c.base_vertex = range.base_vertex;
        // Stream 0 carries the instance count in its low 30 bits: 0x40000000 | 100 draws 100
        // instances. Draws without indices keep a count of one.
        if (s.streams[0].frequency & D3D9_STREAMSOURCE_INDEXEDDATA) {
            c.instance_count = s.streams[0].frequency & 0x3fffffff;
        }
    } else {
        c.first_vertex = range.start;
    }
    // The call points at locals of this function: the layout, sampler descriptions, viewport and
    // scissor. call_ outlives them, so those pointers are good only until the return, and the next
    // draw sets or clears them before use.
    if (!pipelines_.draw(c)) {
        return D3DERR_INVALIDCALL;
    }
    return D3D_OK;
}

} // namespace zuvo_d3d
