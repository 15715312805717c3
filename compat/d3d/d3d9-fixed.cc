/*
 * Turns Direct3D 9 fixed-function state into shader model 3 token streams and the constants they
 * read. d3d9_fixed_function first settles which texture stages count, then hands that one answer
 * to vertex_program and pixel_program, so that the coordinates one writes are those the other
 * declares. Both assemble their tokens with Asm and fill their constant arrays along the way:
 * choices of operation become instructions, while colours, matrices and ranges become constants.
 * Fog and projected coordinates are split between the two programs, so a change to either has to
 * be made on both sides. State that cannot be expressed ends in false, with the reason in WHY.
 */
#include "compat/d3d/d3d9-fixed.h"

#include <math.h>
#include <string.h>

#include <initializer_list>

#include "compat/d3d/d3d9-draw.h"
#include "compat/d3d/d3d9-state-ids.h"

namespace zuvo_d3d
{

namespace
{

// Fog modes.
enum : uint32_t { fog_none = 0, fog_exp, fog_exp2, fog_linear };

// Stage operations.
enum : uint32_t {
    // The values are those of D3DTEXTUREOP, so a raw stage state compares directly with these
    // names. They count up from 1, and a name inserted in the middle would shift those after it.
    top_disable = 1,
    top_selectarg1,
    top_selectarg2,
    top_modulate,
    top_modulate2x,
    top_modulate4x,
    top_add,
    top_addsigned,
    top_addsigned2x,
    top_subtract,
    top_addsmooth,
    top_blenddiffusealpha,
    top_blendtexturealpha,
    top_blendfactoralpha,
    top_blendtexturealphapm,
    top_blendcurrentalpha,
    top_premodulate,
    top_modulatealpha_addcolor,
    top_modulatecolor_addalpha,
    top_modulateinvalpha_addcolor,
    top_modulateinvcolor_addalpha,
    top_bumpenvmap,
    top_bumpenvmapluminance,
    top_dotproduct3,
    top_multiplyadd,
    top_lerp,
};

// Stage arguments and their modifiers.
enum : uint32_t {
    // Same numbers as the D3DTA constants: the low four bits select the source and the two flags
    // combine with it. 0x32, for example, is the texture's alpha replicated and then complemented,
    // 1 - a in every channel.
    ta_diffuse = 0,
    ta_current,
    ta_texture,
    ta_tfactor,
    ta_specular,
    ta_temp,
    ta_constant,
    ta_complement = 0x10,
    ta_alphareplicate = 0x20,
};

// Shader token pieces.
enum : uint32_t { R = 0, V = 1, C = 2, OUT = 6, OC = 8, S = 10 };
// Opcode numbers of the Direct3D 9 shader token format, written out one by one, so their order
// here carries no meaning.
enum : uint32_t {
    op_mov = 1,
    op_add = 2,
    op_mad = 4,
    op_mul = 5,
    op_rcp = 6,
    op_rsq = 7,
    op_dp3 = 8,
    op_max = 11,
    op_min = 10,
    op_slt = 12,
    op_sge = 13,
    op_frc = 19,
    op_lrp = 18,
    op_m4x4 = 20,
    op_m3x3 = 23,
    op_exp = 14,
    op_dcl = 31,
    op_pow = 32,
    op_nrm = 36,
    op_texkill = 65,
    op_tex = 66,
};
// Two bits per destination component, x in the lowest pair: 0xe4 is 3, 2, 1, 0 from the top down,
// the identity.
constexpr uint32_t xyzw = 0xe4, xxxx = 0x00, yyyy = 0x55, zzzz = 0xaa, wwww = 0xff;
// D3DDECLUSAGE numbers. Vertex elements and dcl tokens share them, so inputs_of compares them with
// a declaration and usage_token writes them into a program.
constexpr uint32_t usage_position = 0, usage_normal = 3, usage_psize = 4, usage_texcoord = 5,
                   usage_positiont = 9, usage_color = 10, usage_fog = 11;

// The register type has five bits, split in the token: the low three go to bits 28-30, the high
// two to bits 11-12. OC, which is 8, has no low bits and puts its bit 3 at bit 11, so oC0 is
// 0x80000800.
uint32_t reg(uint32_t type, uint32_t index)
{
    return 0x80000000u | (type & 7) << 28 | (type & 0x18) << 8 | (index & 0x7ff);
}
// MASK has a bit per written component, x lowest, so 0x7 is xyz and 0x8 is w. SAT clamps the
// written result to [0, 1].
uint32_t dst(uint32_t type, uint32_t index, uint32_t mask = 0xf, bool sat = false)
{
    return reg(type, index) | mask << 16 | (sat ? 1u : 0u) << 20;
}
uint32_t src(uint32_t type, uint32_t index, uint32_t swz = xyzw, bool neg = false)
{
    return reg(type, index) | swz << 16 | (neg ? 1u : 0u) << 24;
}
// Toggles the negate modifier, so negating twice gives the plain source back. It holds for sources
// whose modifier is none or negate, the two that src makes.
uint32_t neg(uint32_t s)
{
    return s ^ (1u << 24);
}
// Replaces the swizzle outright and keeps the register and modifier; a swizzle already in S is not
// composed with the new one.
uint32_t swizzled(uint32_t s, uint32_t swz)
{
    return (s & ~(0xffu << 16)) | swz << 16;
}
// The swizzle that replicates component I.
uint32_t replicate(uint32_t i)
{
    // 0x55 is 01 in each of the four pairs, so component 2 gives 0xaa, zzzz.
    return i * 0x55;
}

// A token stream under construction. The version token at the start and the end token are pushed
// by the callers, not here.
struct Asm {
    std::vector<uint32_t> t;
    void op(uint32_t opcode, std::initializer_list<uint32_t> p)
    {
        // Bits 24 and up hold the number of parameter tokens that follow, by which a reader steps
        // to the next instruction: a mad with four of them starts with 0x04000004.
        t.push_back(opcode | uint32_t(p.size()) << 24);
        t.insert(t.end(), p);
    }
    void dcl(uint32_t usage_token, uint32_t reg_token) { op(op_dcl, {usage_token, reg_token}); }
};

// The usage index sits at bit 16, so texture coordinate set 3 is 0x80030005.
uint32_t usage_token(uint32_t usage, uint32_t index)
{
    return 0x80000000u | usage | index << 16;
}

void set4(float *c, float x, float y, float z, float w)
{
    c[0] = x;
    c[1] = y;
    c[2] = z;
    c[3] = w;
}

void colour4(float *c, const D3DCOLORVALUE &v)
{
    set4(c, v.r, v.g, v.b, v.a);
}

void argb4(float *c, DWORD argb)
{
    d3d9_colour(argb, c);
}

// Direct3D multiplies row vectors from the left, so multiply(world, view) applies the world matrix
// first. Swapping the operands changes the result.
D3DMATRIX multiply(const D3DMATRIX &a, const D3DMATRIX &b)
{
    D3DMATRIX r = {};
    for (int i = 0; i < 4; i++) {
        for (int j = 0; j < 4; j++) {
            float s = 0;
            for (int k = 0; k < 4; k++) {
                s += a.m[i][k] * b.m[k][j];
            }
            r.m[i][j] = s;
        }
    }
    return r;
}

// Rows of the transpose of M: m4x4 takes the matrix's columns.
void columns(float (*c)[4], const D3DMATRIX &m)
{
    for (int j = 0; j < 4; j++) {
        for (int i = 0; i < 4; i++) {
            // With row vectors the translation is in M's fourth row, so it ends up in the w of the
            // first three registers, where a position's w of 1 picks it up.
            c[j][i] = m.m[i][j];
        }
    }
}

// The inverse of M's upper 3x3 (identity when it has none).
void inverse3(const D3DMATRIX &m, float out[3][3])
{
    const float(*a)[4] = m.m;
    float det = a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
                a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
                a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
    // Written as a negated comparison so that a NaN determinant also takes this path. The identity
    // keeps infinities out of the normal constants when, say, a world matrix flattens an axis to
    // zero.
    if (!(fabsf(det) > 1e-30f) || !isfinite(det)) {
        for (int i = 0; i < 3; i++) {
            for (int j = 0; j < 3; j++) {
                out[i][j] = i == j;
            }
        }
        return;
    }
    // The rest is the adjugate, the transposed cofactors, divided by the determinant.
    float k = 1.0f / det;
    out[0][0] = (a[1][1] * a[2][2] - a[1][2] * a[2][1]) * k;
    out[0][1] = (a[0][2] * a[2][1] - a[0][1] * a[2][2]) * k;
    out[0][2] = (a[0][1] * a[1][2] - a[0][2] * a[1][1]) * k;
    out[1][0] = (a[1][2] * a[2][0] - a[1][0] * a[2][2]) * k;
    out[1][1] = (a[0][0] * a[2][2] - a[0][2] * a[2][0]) * k;
    out[1][2] = (a[0][2] * a[1][0] - a[0][0] * a[1][2]) * k;
    out[2][0] = (a[1][0] * a[2][1] - a[1][1] * a[2][0]) * k;
    out[2][1] = (a[0][1] * a[2][0] - a[0][0] * a[2][1]) * k;
    out[2][2] = (a[0][0] * a[1][1] - a[0][1] * a[1][0]) * k;
}

// The vertex program's constants.
constexpr uint32_t vc_wvp = 0, vc_wv = 4, vc_normal = 8, vc_screen = 11, vc_diffuse = 12,
                   vc_ambient = 13, vc_specular = 14, vc_emissive = 15, vc_global_ambient = 16,
                   vc_power = 17, vc_numbers = 18, vc_tiny = 19, vc_lights = 20, vc_light_size = 8,
                   vc_texture = 84, vc_fog = 116, vc_point = 118;
// The pixel program's.
constexpr uint32_t pc_tfactor = 0, pc_stage = 1, pc_alpha_ref = 9, pc_numbers = 10, pc_four = 11,
                   pc_fog_colour = 12, pc_fog = 13;

// Float-valued render states are stored as the bits of a float in a DWORD, so they are
// reinterpreted and not converted.
float as_float(DWORD v)
{
    float f;
    memcpy(&f, &v, 4);
    return f;
}

// Fog: where the factor comes from.  Table fog evaluates the formula per
// pixel from the camera-space depth; vertex fog per vertex from the depth
// (or the distance, with range fog); with neither, the vertices' specular
// alpha is the factor.
struct Fog {
    bool on = false;
    // At most one of the two differs from fog_none, since fog_of drops the vertex mode when a
    // table mode is set. With both none and ON set, the factor is taken from the vertices.
    uint32_t table = fog_none, vertex = fog_none;
};

Fog fog_of(const DeviceState9 &s)
{
    Fog f;
    f.on = s.render_states[rs_fogenable] != 0;
    f.table = s.render_states[rs_fogtablemode];
    // Table fog takes precedence: fog computed at the vertex as well would apply a formula twice.
    f.vertex = f.table == fog_none ? s.render_states[rs_fogvertexmode] : fog_none;
    return f;
}

// (start, end, 1 / (end - start), density) and (1 / ln 2, ...): what the
// formulas read, in two registers.
void fog_constants(const DeviceState9 &s, float (*c)[4])
{
    const DWORD *rs = s.render_states;
    float start = as_float(rs[rs_fogstart]), end = as_float(rs[rs_fogend]);
    float span = end - start;
    // For start 10 and end 50 the third value is 1/40. An empty range gives 0 instead of a
    // division by zero, and linear fog then has the factor 0, the full fog colour.
    set4(c[0], start, end, span != 0 ? 1.0f / span : 0.0f, as_float(rs[rs_fogdensity]));
    // The exp instruction raises 2, not e, to a power, and e^-v equals 2^(-v / ln 2); this is 1 /
    // ln 2.
    set4(c[1], 1.44269504f, 0, 0, 0);
}

// The fog factor of MODE from the depth in D.x, into D.x; C is the first
// constant register of fog_constants, T a scratch temp.
void fog_formula(Asm &a, uint32_t mode, uint32_t d, uint32_t c, uint32_t t)
{
    // X names the register, not a fixed value: after each write to D.x the same token reads the
    // new value, which is how the steps below chain. T is overwritten in the exponential modes, so
    // it must not hold something still needed. The result is not clamped here; pixel_program does
    // that.
    const uint32_t x = src(R, d, xxxx);
    // With start 10, end 50 and a depth of 20 this gives (50 - 20) / 40 = 0.75, the share of the
    // unfogged colour that remains.
    if (mode == fog_linear) { // (end - d) / (end - start)
        a.op(op_add, {dst(R, d, 0x1), neg(x), src(C, c, yyyy)});
        a.op(op_mul, {dst(R, d, 0x1), x, src(C, c, zzzz)});
        return;
    }
    // e^-(d density), squared in the exponent for EXP2, as a power of 2.
    a.op(op_mul, {dst(R, d, 0x1), x, src(C, c, wwww)});
    // Squaring comes after the density has been multiplied in, so the exponent is (d density)^2.
    if (mode == fog_exp2) {
        a.op(op_mul, {dst(R, d, 0x1), x, x});
    }
    a.op(op_mul, {dst(R, d, 0x1), x, src(C, c + 1, xxxx)});
    a.op(op_exp, {dst(R, t, 0x1), neg(x)});
    a.op(op_mov, {dst(R, d, 0x1), src(R, t, xxxx)});
}

// Vertex inputs and temps.
constexpr uint32_t vin_position = 0, vin_normal = 1, vin_color0 = 2, vin_color1 = 3,
                   vin_texcoord = 4, vin_psize = 12;
// The eye position and normal stay live until the texture coordinates are written. vr_tmp, vr_tc
// and vr_mask are scratch shared by successive steps, so a value kept in one of them across steps
// would be lost.
constexpr uint32_t vr_eye = 0, vr_normal = 1, vr_ambient = 2, vr_diffuse = 3, vr_specular = 4,
                   vr_view = 5, vr_l = 6, vr_d = 7, vr_att = 8, vr_ndl = 9, vr_h = 10, vr_mask = 11,
                   vr_tc = 12, vr_tmp = 13;

// What the vertex declaration supplies. It decides the dcl instructions and which defaults stand
// in for absent elements, so two declarations that differ here may need different programs.
struct Inputs {
    bool position = false, positiont = false, normal = false, psize = false, color[2] = {};
    uint32_t texcoords = 0;         // bit per set
    uint32_t texcoord_size[8] = {}; // components
};

// Elements with a usage or index the fixed function does not read are ignored. If two elements
// name the same coordinate set, the later one's component count stays.
Inputs inputs_of(std::span<const D3DVERTEXELEMENT9> decl)
{
    Inputs in;
    for (const D3DVERTEXELEMENT9 &e : decl) {
        const D3D9DeclTypeInfo *t = d3d9_decl_type(e.Type);
        uint32_t components = t ? std::min<uint32_t>(4, t->size / 4) : 4;
        // Types 0 to 3 are FLOAT1 to FLOAT4, so the count is the type plus one.
        if (e.Type <= 3) {
            components = e.Type + 1;
        } else if (e.Type == 6 || e.Type == 9 || e.Type == 11 || e.Type == 15) {
            // Two-component types packed into four bytes, for which the size divided by four would
            // give one.
            components = 2;
        }
        if (e.Usage == usage_position && e.UsageIndex == 0) {
            in.position = true;
        } else if (e.Usage == usage_positiont && e.UsageIndex == 0) {
            in.positiont = true;
        } else if (e.Usage == usage_normal && e.UsageIndex == 0) {
            in.normal = true;
        } else if (e.Usage == usage_psize && e.UsageIndex == 0) {
            in.psize = true;
        } else if (e.Usage == usage_color && e.UsageIndex < 2) {
            in.color[e.UsageIndex] = true;
        } else if (e.Usage == usage_texcoord && e.UsageIndex < 8) {
            in.texcoords |= 1u << e.UsageIndex;
            in.texcoord_size[e.UsageIndex] = components;
        }
    }
    return in;
}

// The stages that run (up to the first disabled colour operation) and the
// textures they read.
struct Stages {
    // COUNT is one past the last running stage; TEXTURED may have gaps, for stages that combine
    // without a texture.
    uint32_t count = 0;
    uint32_t textured = 0; // bit per stage reading its texture
};

// Errs towards true: the second argument counts even when the operation selects the first. The
// effect is at most a coordinate and a sample that go unused, whereas a missed reader would use a
// texture register the stage never wrote.
bool reads_texture(const DWORD *ts)
{
    auto arg = [](DWORD a) { return (a & 0xf) == ta_texture; };
    uint32_t cop = ts[ts_colorop], aop = ts[ts_alphaop];
    // Argument 0 matters to the three-operand operations alone, so a texture left there by other
    // settings does not make the stage a reader.
    bool colour3 = cop == top_multiplyadd || cop == top_lerp;
    bool alpha3 = aop == top_multiplyadd || aop == top_lerp;
    return arg(ts[ts_colorarg1]) || arg(ts[ts_colorarg2]) || (colour3 && arg(ts[ts_colorarg0])) ||
           (aop != top_disable && (arg(ts[ts_alphaarg1]) || arg(ts[ts_alphaarg2]) ||
                                   (alpha3 && arg(ts[ts_alphaarg0])))) ||
           cop == top_blendtexturealpha || cop == top_blendtexturealphapm ||
           aop == top_blendtexturealpha || aop == top_blendtexturealphapm;
}

Stages stages_of(const DeviceState9 &s)
{
    Stages st;
    for (uint32_t i = 0; i < d3d9_stages; i++) {
        // A disabled colour operation ends the whole chain: stages after it do not run even if
        // their own operations are set.
        if (s.stage_states[i][ts_colorop] == top_disable) {
            break;
        }
        st.count = i + 1;
        if (reads_texture(s.stage_states[i])) {
            st.textured |= 1u << i;
        }
    }
    return st;
}

// Emits the vs_3_0 program and its constants in one pass. The tokens are moved to OUT at the very
// end, but constants are written on the way, so after a failure OUT's constants may be partly
// filled and must not be used.
bool vertex_program(const DeviceState9 &s, std::span<const D3DVERTEXELEMENT9> decl,
                    const Stages &stages, D3D9FixedPrograms *out, std::string *why)
{
    const DWORD *rs = s.render_states;
    const Inputs in = inputs_of(decl);
    if (!in.position && !in.positiont) {
        *why = "fixed-function vertices without a position";
        return false;
    }
    if (rs[rs_vertexblend] != 0 || rs[rs_indexedvertexblendenable]) {
        *why = "fixed-function vertex blending is not built";
        return false;
    }
    float(*c)[4] = out->vs_constants;
    // Transform states are looked up by their Direct3D numbers: 256 is the first world matrix, 2
    // the view, 3 the projection, and 16 + i the texture matrix of stage i.
    const D3DMATRIX &world = s.transforms[d3d9_transform_slot(256)];
    const D3DMATRIX &view = s.transforms[d3d9_transform_slot(2)];
    const D3DMATRIX &proj = s.transforms[d3d9_transform_slot(3)];
    const D3DMATRIX wv = multiply(world, view);
    columns(&c[vc_wvp], multiply(wv, proj));
    columns(&c[vc_wv], wv);
    float inv[3][3];
    inverse3(wv, inv);
    // Normals need the inverse transpose, so that they stay perpendicular to surfaces under uneven
    // scaling. m3x3 takes the columns of its matrix, and the columns of the transposed inverse are
    // the rows of the inverse, hence no further transpose here.
    for (int j = 0; j < 3; j++) {
        set4(c[vc_normal + j], inv[j][0], inv[j][1], inv[j][2], 0);
    }
    const D3DVIEWPORT9 &vp = s.viewport;
    // An empty viewport counts as one pixel, which keeps the divisions below finite.
    const float w = float(vp.Width ? vp.Width : 1), h = float(vp.Height ? vp.Height : 1);
    // Scale in xy and offset in zw, from pixels to clip space with y turned over. For a 640 by 480
    // viewport at the origin, x = 320 gives 320 * 2 / 640 - 1 = 0 and y = 480 gives -1, the bottom
    // edge.
    set4(c[vc_screen], 2.0f / w, -2.0f / h, -1.0f - 2.0f * float(vp.X) / w,
         1.0f + 2.0f * float(vp.Y) / h);
    colour4(c[vc_diffuse], s.material.Diffuse);
    colour4(c[vc_ambient], s.material.Ambient);
    colour4(c[vc_specular], s.material.Specular);
    colour4(c[vc_emissive], s.material.Emissive);
    argb4(c[vc_global_ambient], rs[rs_ambient]);
    set4(c[vc_power], s.material.Power, 0, 0, 0);
    set4(c[vc_numbers], 0, 1, 0.5f, 2);
    // A floor for the bases of pow, which works through a logarithm and so must not be given zero.
    set4(c[vc_tiny], 1e-30f, 0, 0, 0);

    Asm a;
    a.t.push_back(0xfffe0300u); // vs_3_0
    a.dcl(usage_token(in.positiont ? usage_positiont : usage_position, 0), dst(V, vin_position));
    if (in.normal) {
        a.dcl(usage_token(usage_normal, 0), dst(V, vin_normal));
    }
    for (uint32_t i = 0; i < 2; i++) {
        if (in.color[i]) {
            a.dcl(usage_token(usage_color, i), dst(V, vin_color0 + i));
        }
    }
    for (uint32_t i = 0; i < 8; i++) {
        if (in.texcoords >> i & 1) {
            a.dcl(usage_token(usage_texcoord, i), dst(V, vin_texcoord + i));
        }
    }
    if (in.psize) {
        a.dcl(usage_token(usage_psize, 0), dst(V, vin_psize));
    }
    // Fixed places among the twelve outputs of vs_3_0, o0 to o11: coordinates of stage i go to o3
    // + i, which fills o3 to o10 when eight stages sample.
    constexpr uint32_t o_pos = 0, o_diffuse = 1, o_specular = 2, o_texcoord = 3;
    a.dcl(usage_token(usage_position, 0), dst(OUT, o_pos));
    a.dcl(usage_token(usage_color, 0), dst(OUT, o_diffuse));
    a.dcl(usage_token(usage_color, 1), dst(OUT, o_specular));
    for (uint32_t i = 0; i < stages.count; i++) {
        if (stages.textured >> i & 1) {
            a.dcl(usage_token(usage_texcoord, i), dst(OUT, o_texcoord + i));
        }
    }
    // The fog value travels in the specular colour's alpha, which nothing
    // else reads (the pixel stage has no input register left for it).
    // A guest pixel program reads it from a FOG output as well.
    const Fog fog = fog_of(s);
    constexpr uint32_t o_fog = 11;
    if (fog.on) {
        fog_constants(s, &c[vc_fog]);
        a.dcl(usage_token(usage_fog, 0), dst(OUT, o_fog, 0x1));
    }
    // The point size: the vertex's, or POINTSIZE; with POINTSCALEENABLE
    // (vertices the program transforms) scaled by the viewport's height
    // and 1 / sqrt(A + B d + C d^2) for the point's distance d from the
    // eye.  In the first output register nothing else takes; the draw
    // keeps it within POINTSIZE_MIN and _MAX for point lists.
    const bool point_scale = rs[rs_pointscaleenable] && !in.positiont;
    // Zero can mean not found, because o0 is the position and is never free.
    uint32_t o_psize = 0;
    if (in.psize || point_scale) {
        // With stages 0 and 1 textured and nothing in stage 2, o3 and o4 are taken and the point
        // size goes to o5. Eight textured stages together with fog leave no register, and the
        // state is refused.
        for (uint32_t r = o_texcoord; r <= o_fog && !o_psize; r++) {
            const uint32_t stage = r - o_texcoord;
            const bool texcoord = stage < stages.count && (stages.textured >> stage & 1);
            if (!texcoord && !(r == o_fog && fog.on)) {
                o_psize = r;
            }
        }
        if (!o_psize) {
            *why = "a point size with every output register taken";
            return false;
        }
        // x is the size used when the vertices carry none; y, z and w are the factors A, B and C
        // of the distance formula.
        set4(c[vc_point], as_float(rs[rs_pointsize]), as_float(rs[rs_pointscale_a]),
             as_float(rs[rs_pointscale_b]), as_float(rs[rs_pointscale_c]));
        set4(c[vc_point + 1], float(vp.Height), 0, 0, 0);
        a.dcl(usage_token(usage_psize, 0), dst(OUT, o_psize, 0x1));
    }
    const uint32_t zero = src(C, vc_numbers, xxxx), one = src(C, vc_numbers, yyyy);
    bool lighting = rs[rs_lighting] && !in.positiont;
    // Says whether vr_eye and vr_normal get written at all. Code added below that reads either of
    // them has to be covered by this condition, or it would read a register nothing has set.
    bool needs_eye =
        lighting || point_scale || (fog.on && !in.positiont && fog.vertex + fog.table != 0);
    for (uint32_t i = 0; i < stages.count; i++) {
        // A nonzero upper half of TEXCOORDINDEX asks for generated coordinates, and those come
        // from the camera-space normal or position.
        needs_eye = needs_eye || ((stages.textured >> i & 1) &&
                                  (s.stage_states[i][ts_texcoordindex] >> 16) != 0);
    }
    if (in.positiont) {
        // Pre-transformed: screen coordinates back to clip space, scaled
        // by w (1 / rhw) for perspective-correct interpolation.
        a.op(op_rcp, {dst(R, vr_tmp, 0x8), src(V, vin_position, wwww)});
        a.op(op_mad, {dst(R, vr_tmp, 0x3), src(V, vin_position), src(C, vc_screen),
                      src(C, vc_screen, 0xee /* zwzw */)});
        a.op(op_mov, {dst(R, vr_tmp, 0x4), src(V, vin_position)});
        a.op(op_mul, {dst(R, vr_tmp, 0x7), src(R, vr_tmp), src(R, vr_tmp, wwww)});
        a.op(op_mov, {dst(OUT, o_pos), src(R, vr_tmp)});
    } else {
        a.op(op_m4x4, {dst(OUT, o_pos), src(V, vin_position), src(C, vc_wvp)});
    }
    if (needs_eye) {
        a.op(op_m4x4, {dst(R, vr_eye), src(V, vin_position), src(C, vc_wv)});
        if (in.normal) {
            a.op(op_m3x3, {dst(R, vr_normal, 0x7), src(V, vin_normal), src(C, vc_normal)});
            if (rs[rs_normalizenormals]) {
                a.op(op_nrm, {dst(R, vr_normal, 0x7), src(R, vr_normal)});
            }
        } else {
            // Without a normal, N.L is 0 for each light, so lit vertices keep just their ambient
            // and emissive parts.
            a.op(op_mov, {dst(R, vr_normal, 0x7), zero});
        }
        // The normal can be passed on whole as a texture coordinate, which needs 1 in w.
        a.op(op_mov, {dst(R, vr_normal, 0x8), one});
    }
    // Where each material colour comes from: the vertex's colours when
    // COLORVERTEX is on and the vertex has the one named, else the material.
    auto material = [&](uint32_t source_state, uint32_t constant) {
        // 1 names the first vertex colour and 2 the second; 0 is the material. The range test
        // comes before the array lookup, as FROM - 1 is its index.
        DWORD from = rs[source_state];
        if (rs[rs_colorvertex] && (from == 1 || from == 2) && in.color[from - 1]) {
            return src(V, vin_color0 + from - 1);
        }
        return src(C, constant);
    };
    if (lighting) {
        const uint32_t diffuse = material(rs_diffusematerialsource, vc_diffuse),
                       ambient = material(rs_ambientmaterialsource, vc_ambient),
                       specular = material(rs_specularmaterialsource, vc_specular),
                       emissive = material(rs_emissivematerialsource, vc_emissive);
        // The three sums build up over the lights and are read after the loop even when no light
        // is enabled, so they have to start from zero here.
        a.op(op_mov, {dst(R, vr_ambient), zero});
        a.op(op_mov, {dst(R, vr_diffuse), zero});
        a.op(op_mov, {dst(R, vr_specular), zero});
        if (rs[rs_localviewer]) {
            a.op(op_nrm, {dst(R, vr_view, 0x7), neg(src(R, vr_eye))});
        } else {
            a.op(op_mov, {dst(R, vr_view, 0x7), swizzled(neg(one), 0x40 /* -0,-0,-0,-1 */)});
            // The vector ends as (0, 0, -1), one direction for all vertices, as if the viewer were
            // infinitely far away along the camera's axis.
            a.op(op_mov, {dst(R, vr_view, 0x3), zero});
            a.op(op_mov, {dst(R, vr_view, 0x4), neg(one)});
        }
        const D3DMATRIX &vm = view;
        // Counts enabled lights, not slots, so the constants are packed without gaps however the
        // light indices are spread.
        uint32_t k = 0;
        for (const D3D9Light &l : s.lights) {
            if (!l.enabled) {
                continue;
            }
            const D3DLIGHT9 &L = l.light;
            if (L.Type < 1 || L.Type > 3) {
                *why = "a light of an unknown type";
                return false;
            }
            // Eight registers per light from c20 on. The texture matrices begin at c84, which
            // leaves room for (84 - 20) / 8 = 8 lights; the caller must not let more than that be
            // enabled.
            const uint32_t base = vc_lights + vc_light_size * k++;
            colour4(c[base + 0], L.Diffuse);
            colour4(c[base + 1], L.Specular);
            colour4(c[base + 2], L.Ambient);
            // Position and direction in camera space.
            const float *p = &L.Position.x, *d = &L.Direction.x;
            // The view matrix is applied here on the CPU, once per draw instead of once per
            // vertex. A direction has no place, so the translation row enters the position alone.
            float ep[3], ed[3];
            for (int j = 0; j < 3; j++) {
                ep[j] = p[0] * vm.m[0][j] + p[1] * vm.m[1][j] + p[2] * vm.m[2][j] + vm.m[3][j];
                ed[j] = d[0] * vm.m[0][j] + d[1] * vm.m[1][j] + d[2] * vm.m[2][j];
            }
            float len = sqrtf(ed[0] * ed[0] + ed[1] * ed[1] + ed[2] * ed[2]);
            // A zero direction stays zero instead of dividing by its length.
            float il = len > 0 ? 1.0f / len : 0;
            set4(c[base + 3], ep[0], ep[1], ep[2], 1);
            // Negated, so that it points towards the light like the vector computed for point
            // lights, and the same N.L and spot code serves both.
            set4(c[base + 4], -ed[0] * il, -ed[1] * il, -ed[2] * il, 0);
            set4(c[base + 5], L.Attenuation0, L.Attenuation1, L.Attenuation2, L.Range);
            float ct = cosf(L.Theta / 2), cp = cosf(L.Phi / 2);
            float span = ct - cp;
            // Angles are full cone angles, hence the halves. When the inner and outer cone
            // coincide, the huge factor makes a hard edge: whatever lies inside is clamped to 1.
            // For 60 and 90 degrees the cosines are 0.866 and 0.707 and the factor is about 6.29,
            // so rho = 0.8 gives about 0.58.
            set4(c[base + 6], cp, span > 1e-6f ? 1.0f / span : 1e30f, L.Falloff, 0);
            // Type 3 is a directional light, with one constant direction; point (1) and spot (2)
            // lights use the vector that the instructions below leave in vr_l.
            const uint32_t lsrc = L.Type == 3 ? src(C, base + 4) : src(R, vr_l);
            if (L.Type == 3) {
                a.op(op_mov, {dst(R, vr_att, 0x1), one});
            } else {
                // L = normalize(position - vertex); d = |position - vertex|.
                a.op(op_add, {dst(R, vr_l, 0x7), src(C, base + 3), neg(src(R, vr_eye))});
                // The squared distance must be taken before the vector is normalised two steps
                // later. It is kept in vr_l.w for the quadratic attenuation term.
                a.op(op_dp3, {dst(R, vr_l, 0x8), src(R, vr_l), src(R, vr_l)});
                a.op(op_rsq, {dst(R, vr_d, 0x8), src(R, vr_l, wwww)});
                a.op(op_mul, {dst(R, vr_l, 0x7), src(R, vr_l), src(R, vr_d, wwww)});
                // d^2 times 1/d gives d without another root.
                a.op(op_mul, {dst(R, vr_d, 0x1), src(R, vr_l, wwww), src(R, vr_d, wwww)});
                // 1 / (a0 + a1 d + a2 d^2), zero past the range.
                a.op(op_mad, {dst(R, vr_att, 0x1), src(C, base + 5, zzzz), src(R, vr_l, wwww),
                              src(C, base + 5, xxxx)});
                a.op(op_mad, {dst(R, vr_att, 0x1), src(C, base + 5, yyyy), src(R, vr_d, xxxx),
                              src(R, vr_att, xxxx)});
                a.op(op_rcp, {dst(R, vr_att, 0x1), src(R, vr_att, xxxx)});
                // 1 when the range is at least d, else 0, as a factor. With factors 1, 0 and 0.25
                // and d = 2, a vertex in range gets 1 / (1 + 0.25 * 4) = 0.5.
                a.op(op_sge, {dst(R, vr_att, 0x2), src(C, base + 5, wwww), src(R, vr_d, xxxx)});
                a.op(op_mul, {dst(R, vr_att, 0x1), src(R, vr_att, xxxx), src(R, vr_att, yyyy)});
                if (L.Type == 2) {
                    // Spot: (rho - cos(phi/2)) / (cos(theta/2) - cos(phi/2))
                    // in [0, 1], to the falloff's power.
                    a.op(op_dp3, {dst(R, vr_att, 0x4), src(R, vr_l), src(C, base + 4)});
                    a.op(op_add,
                         {dst(R, vr_att, 0x4), src(R, vr_att, zzzz), neg(src(C, base + 6, xxxx))});
                    a.op(op_mul,
                         {dst(R, vr_att, 0x4), src(R, vr_att, zzzz), src(C, base + 6, yyyy)});
                    a.op(op_max, {dst(R, vr_att, 0x4), src(R, vr_att, zzzz), zero});
                    a.op(op_min, {dst(R, vr_att, 0x4), src(R, vr_att, zzzz), one});
                    // A falloff of 1 leaves out the power, so this value changes the instructions
                    // and not just a constant.
                    if (L.Falloff != 1.0f) {
                        // Raising the tiny floor to a small falloff would give light outside the
                        // cone, so the comparison below multiplies by 0 there. It may reuse y,
                        // because the range test was already folded into x.
                        a.op(op_max,
                             {dst(R, vr_att, 0x8), src(R, vr_att, zzzz), src(C, vc_tiny, xxxx)});
                        a.op(op_pow,
                             {dst(R, vr_att, 0x8), src(R, vr_att, wwww), src(C, base + 6, zzzz)});
                        a.op(op_slt, {dst(R, vr_att, 0x2), zero, src(R, vr_att, zzzz)});
                        a.op(op_mul,
                             {dst(R, vr_att, 0x4), src(R, vr_att, wwww), src(R, vr_att, yyyy)});
                    }
                    a.op(op_mul, {dst(R, vr_att, 0x1), src(R, vr_att, xxxx), src(R, vr_att, zzzz)});
                }
            }
            a.op(op_dp3, {dst(R, vr_ndl, 0x1), src(R, vr_normal), lsrc});
            // x keeps plain N.L, which the specular part tests for a lit side; y takes the product
            // with the attenuation.
            a.op(op_max, {dst(R, vr_ndl, 0x1), src(R, vr_ndl, xxxx), zero});
            a.op(op_mul, {dst(R, vr_ndl, 0x2), src(R, vr_ndl, xxxx), src(R, vr_att, xxxx)});
            a.op(op_mad,
                 {dst(R, vr_diffuse), src(C, base + 0), src(R, vr_ndl, yyyy), src(R, vr_diffuse)});
            // Ambient light takes the attenuation, with range and cone, but not N.L, so it reaches
            // sides turned away from the light.
            a.op(op_mad,
                 {dst(R, vr_ambient), src(C, base + 2), src(R, vr_att, xxxx), src(R, vr_ambient)});
            // Blinn's half-vector highlight. When it is left out, vr_specular stays zero and so
            // does the specular output.
            if (rs[rs_specularenable]) {
                a.op(op_add, {dst(R, vr_h, 0x7), lsrc, src(R, vr_view)});
                a.op(op_nrm, {dst(R, vr_h, 0x7), src(R, vr_h)});
                a.op(op_dp3, {dst(R, vr_h, 0x8), src(R, vr_normal), src(R, vr_h)});
                // Keeps the base of pow above zero for vertices whose half vector points away from
                // the normal.
                a.op(op_max, {dst(R, vr_h, 0x8), src(R, vr_h, wwww), src(C, vc_tiny, xxxx)});
                a.op(op_pow, {dst(R, vr_h, 0x8), src(R, vr_h, wwww), src(C, vc_power, xxxx)});
                // No highlight where the surface faces away from the light, even if the half
                // vector still lies close to the normal.
                a.op(op_slt, {dst(R, vr_mask, 0x1), zero, src(R, vr_ndl, xxxx)});
                a.op(op_mul, {dst(R, vr_h, 0x8), src(R, vr_h, wwww), src(R, vr_mask, xxxx)});
                a.op(op_mul, {dst(R, vr_h, 0x8), src(R, vr_h, wwww), src(R, vr_att, xxxx)});
                a.op(op_mad, {dst(R, vr_specular), src(C, base + 1), src(R, vr_h, wwww),
                              src(R, vr_specular)});
            }
        }
        // emissive + ambient * (global ambient + lights) + diffuse * lights,
        // with the diffuse colour's alpha.
        a.op(op_add, {dst(R, vr_ambient), src(R, vr_ambient), src(C, vc_global_ambient)});
        a.op(op_mul, {dst(R, vr_ambient), src(R, vr_ambient), ambient});
        a.op(op_mad, {dst(R, vr_ambient), src(R, vr_diffuse), diffuse, src(R, vr_ambient)});
        a.op(op_add, {dst(R, vr_ambient), src(R, vr_ambient), emissive});
        // The sums above also ran over alpha, which has no meaning there, so it is replaced by the
        // alpha of the diffuse source.
        a.op(op_mov, {dst(R, vr_ambient, 0x8), swizzled(diffuse, wwww)});
        a.op(op_mov, {dst(OUT, o_diffuse, 0xf, true), src(R, vr_ambient)});
        a.op(op_mul, {dst(OUT, o_specular, 0x7, true), src(R, vr_specular), specular});
        // A default that the fog step below overwrites, which is why fog has to come after
        // lighting.
        a.op(op_mov, {dst(OUT, o_specular, 0x8), zero});
    } else {
        // Unlit vertices pass their colours through; a missing diffuse colour is opaque white and
        // a missing specular one is zero, so neither changes what it is combined with.
        a.op(op_mov, {dst(OUT, o_diffuse), in.color[0] ? src(V, vin_color0) : one});
        a.op(op_mov, {dst(OUT, o_specular), in.color[1] ? src(V, vin_color1) : zero});
    }
    if (fog.on) {
        if (fog.table == fog_none && fog.vertex == fog_none) {
            // Without a second colour the factor is 1, which means no fog.
            const uint32_t from = in.color[1] ? src(V, vin_color1, wwww) : one;
            a.op(op_mov, {dst(OUT, o_specular, 0x8), from});
            a.op(op_mov, {dst(OUT, o_fog, 0x1), from});
        } else {
            // The depth: camera-space z, its distance with range fog, or w
            // (1 / rhw) for pre-transformed vertices.
            if (in.positiont) {
                a.op(op_rcp, {dst(R, vr_tmp, 0x1), src(V, vin_position, wwww)});
            } else if (fog.vertex != fog_none && rs[rs_rangefogenable]) {
                // The length of the eye vector: the dot product with itself, then the reciprocal
                // of the reciprocal root.
                a.op(op_dp3, {dst(R, vr_tmp, 0x1), src(R, vr_eye), src(R, vr_eye)});
                a.op(op_rsq, {dst(R, vr_tmp, 0x1), src(R, vr_tmp, xxxx)});
                a.op(op_rcp, {dst(R, vr_tmp, 0x1), src(R, vr_tmp, xxxx)});
            } else {
                a.op(op_mov, {dst(R, vr_tmp, 0x1), src(R, vr_eye, zzzz)});
            }
            if (fog.vertex != fog_none) {
                // vr_mask is free as scratch here, as its last use was in the light loop.
                fog_formula(a, fog.vertex, vr_tmp, vc_fog, vr_mask);
            }
            // Two meanings share this channel: the finished factor with vertex fog, the raw depth
            // with table fog. pixel_program tells them apart by the same fog_of result and applies
            // the formula in the second case.
            a.op(op_mov, {dst(OUT, o_specular, 0x8), src(R, vr_tmp, xxxx)});
            a.op(op_mov, {dst(OUT, o_fog, 0x1), src(R, vr_tmp, xxxx)});
        }
    }
    if (o_psize) {
        const uint32_t from = in.psize ? src(V, vin_psize, xxxx) : src(C, vc_point, xxxx);
        if (point_scale) {
            // Leaves d^2 in x and d in y, then sums A + C d^2 and B d in z. With A = B = 0, C = 1,
            // a height of 480, size 2 and d = 4, the point is 2 * 480 / 4 = 240 pixels.
            a.op(op_dp3, {dst(R, vr_tmp, 0x1), src(R, vr_eye), src(R, vr_eye)});
            a.op(op_rsq, {dst(R, vr_tmp, 0x2), src(R, vr_tmp, xxxx)});
            a.op(op_rcp, {dst(R, vr_tmp, 0x2), src(R, vr_tmp, yyyy)});
            a.op(op_mad, {dst(R, vr_tmp, 0x4), src(C, vc_point, wwww), src(R, vr_tmp, xxxx),
                          src(C, vc_point, yyyy)});
            a.op(op_mad, {dst(R, vr_tmp, 0x4), src(C, vc_point, zzzz), src(R, vr_tmp, yyyy),
                          src(R, vr_tmp, zzzz)});
            a.op(op_rsq, {dst(R, vr_tmp, 0x4), src(R, vr_tmp, zzzz)});
            a.op(op_mul, {dst(R, vr_tmp, 0x4), src(R, vr_tmp, zzzz), src(C, vc_point + 1, xxxx)});
            a.op(op_mul, {dst(OUT, o_psize, 0x1), from, src(R, vr_tmp, zzzz)});
        } else {
            a.op(op_mov, {dst(OUT, o_psize, 0x1), from});
        }
    }
    // Texture coordinates, one set per stage that samples.
    for (uint32_t i = 0; i < stages.count; i++) {
        if (!(stages.textured >> i & 1)) {
            continue;
        }
        const DWORD index = s.stage_states[i][ts_texcoordindex];
        // The low bits choose the vertex's coordinate set, the upper half a generated source. The
        // output register goes by the stage and not by the set, so two stages can read one set.
        const uint32_t set = index & 7, gen = index >> 16;
        uint32_t size = 4;
        uint32_t from;
        switch (gen) {
        case 0:
            if (in.texcoords >> set & 1) {
                from = src(V, vin_texcoord + set);
                size = in.texcoord_size[set];
            } else {
                from = swizzled(zero, 0x40); // 0, 0, 0, 1
                // A set the vertices lack reads as (0, 0, 0, 1); its size stays 4, so a texture
                // matrix sees that whole vector.
                a.op(op_mov, {dst(R, vr_tc), zero});
                a.op(op_mov, {dst(R, vr_tc, 0x8), one});
                from = src(R, vr_tc);
            }
            break;
        case 1: // camera-space normal
            from = src(R, vr_normal);
            size = 3;
            break;
        case 2: // camera-space position
            from = src(R, vr_eye);
            size = 3;
            break;
        case 3: // camera-space reflection vector: I - 2 (N.I) N
            a.op(op_nrm, {dst(R, vr_tc, 0x7), src(R, vr_eye)});
            a.op(op_dp3, {dst(R, vr_tc, 0x8), src(R, vr_normal), src(R, vr_tc)});
            // Doubles N.I in place by adding it to itself, which gives the factor 2 of the
            // formula.
            a.op(op_add, {dst(R, vr_tc, 0x8), src(R, vr_tc, wwww), src(R, vr_tc, wwww)});
            a.op(op_mad,
                 {dst(R, vr_tc, 0x7), neg(src(R, vr_normal)), src(R, vr_tc, wwww), src(R, vr_tc)});
            // w held the dot product until now and has to become 1 for a coordinate used without a
            // matrix.
            a.op(op_mov, {dst(R, vr_tc, 0x8), one});
            from = src(R, vr_tc);
            size = 3;
            break;
        default:
            *why = "sphere-map texture coordinates are not built";
            return false;
        }
        const DWORD flags = s.stage_states[i][ts_texturetransformflags];
        const uint32_t count = flags & 0xff;
        // No component count means that transformation is off for this stage, and the matrix is
        // not uploaded.
        if (count == 0) {
            a.op(op_mov, {dst(OUT, o_texcoord + i), from});
            continue;
        }
        // The matrix takes the coordinates with a 1 after the last one
        // given (u, v, 1, 0 for two), so that a 2D coordinate's
        // translation is in its third row.
        columns(&c[vc_texture + 4 * i], s.transforms[d3d9_transform_slot(16 + i)]);
        a.op(op_mov, {dst(R, vr_tmp), zero});
        if (size < 4) {
            // For two components the mask is 1 << 2, so z gets the 1, and the next move's mask of
            // 3 fills x and y.
            a.op(op_mov, {dst(R, vr_tmp, 1u << size), one});
        }
        // Copied before the multiplication, because FROM may be vr_tc itself, which the result
        // overwrites.
        a.op(op_mov, {dst(R, vr_tmp, (1u << size) - 1), from});
        a.op(op_m4x4, {dst(R, vr_tc), src(R, vr_tmp), src(C, vc_texture + 4 * i)});
        if (flags & 0x100) {
            // Projected: the last of the COUNT components divides the
            // others, as the pixel side's projected sample does with w.
            a.op(op_mov, {dst(R, vr_tc, 0x8), src(R, vr_tc, replicate(count - 1))});
        }
        a.op(op_mov, {dst(OUT, o_texcoord + i), src(R, vr_tc)});
    }
    // The end token that closes the stream.
    a.t.push_back(0x0000ffffu);
    out->vs = std::move(a.t);
    return true;
}

// Alpha test as a discard: the current colour's alpha (r0) in 8 bits
// against ALPHAREF, as the comparison function says; r6 and r7 are free.
bool alpha_test(Asm &a, const DeviceState9 &s, std::string *why)
{
    // Emits nothing when the test is off or passes everything, so such a program has no discard.
    // Otherwise the comparison is rewritten so that a kept pixel gives a value of at least zero,
    // which is what texkill looks at.
    const DWORD *rs = s.render_states;
    const DWORD func = rs[rs_alphafunc];
    if (!rs[rs_alphatestenable] || func == 8 /* ALWAYS */) {
        return true;
    }
    if (func < 1 || func > 8) {
        *why = "ALPHAFUNC outside its enumeration";
        return false;
    }
    constexpr uint32_t r_diff = 6, r_frac = 7;
    const uint32_t x = src(R, r_diff, xxxx), minus_one = src(C, pc_four, wwww);
    // diff = round(alpha * 255) - ref, an integer.
    a.op(op_mad,
         {dst(R, r_diff, 0x1), src(R, 0, wwww), src(C, pc_four, yyyy), src(C, pc_four, zzzz)});
    a.op(op_frc, {dst(R, r_frac, 0x1), x});
    a.op(op_add, {dst(R, r_diff, 0x1), x, neg(src(R, r_frac, xxxx))});
    a.op(op_add, {dst(R, r_diff, 0x1), x, neg(src(C, pc_alpha_ref, xxxx))});
    // What is kept is where the operand is not negative.
    switch (func) {
    case 1: // never
        a.op(op_mov, {dst(R, r_diff, 0x1), minus_one});
        break;
    case 2: // less: -diff - 1 >= 0
        a.op(op_add, {dst(R, r_diff, 0x1), neg(x), minus_one});
        break;
    case 3: // equal: -diff^2 >= 0
        // Equal is 0, which is kept; a difference of 3 gives -9 and is dropped.
        a.op(op_mul, {dst(R, r_diff, 0x1), x, neg(x)});
        break;
    case 4: // less or equal
        a.op(op_mov, {dst(R, r_diff, 0x1), neg(x)});
        break;
    case 5: // greater: diff - 1 >= 0
        a.op(op_add, {dst(R, r_diff, 0x1), x, minus_one});
        break;
    case 6: // not equal: |diff| - 1 >= 0
        // Modifier 11 is the absolute value. The old modifier bits are cleared first, as it is a
        // number and not a flag that can be added.
        a.op(op_add, {dst(R, r_diff, 0x1), (x & ~(0xfu << 24)) | 11u << 24, minus_one});
        break;
    case 7: // greater or equal
        break;
    }
    // texkill drops the pixel when x, y or z is negative, and the other components still hold
    // leftovers, so the value is copied into all of them.
    a.op(op_mov, {dst(R, r_diff), x});
    a.op(op_texkill, {dst(R, r_diff)});
    return true;
}

// The sampler kind a stage's texture is read as (2D 2, cube 3, volume 4),
// 0 for none.
uint32_t sampler_kind(const D3D9BoundTexture &t)
{
    if (!t.texture) {
        return 0;
    }
    return t.type == D3DRTYPE_TEXTURE         ? 2
           : t.type == D3DRTYPE_CUBETEXTURE   ? 3
           : t.type == D3DRTYPE_VOLUMETEXTURE ? 4
                                              : 0;
}

// Emits the ps_3_0 program: sample and combine stage by stage into the current colour, then
// specular, fog, alpha test and output, in that order. TEXTURES must have an entry for each stage.
bool pixel_program(const DeviceState9 &s, const D3D9BoundTexture *textures, const Stages &stages,
                   D3D9FixedPrograms *out, std::string *why)
{
    const DWORD *rs = s.render_states;
    float(*c)[4] = out->ps_constants;
    argb4(c[pc_tfactor], rs[rs_textureFactor]);
    for (uint32_t i = 0; i < d3d9_stages; i++) {
        // The constants of the eight stages fill c1 to c8, whether or not a stage runs or reads
        // its own.
        argb4(c[pc_stage + i], s.stage_states[i][ts_constant]);
    }
    // The reference is compared in 8 bits, so the higher bits of the state are dropped.
    set4(c[pc_alpha_ref], float(rs[rs_alpharef] & 0xff), 0, 0, 0);
    set4(c[pc_numbers], 0, 1, 0.5f, 2);
    set4(c[pc_four], 4, 255, 0.5f, -1);

    constexpr uint32_t pin_diffuse = 0, pin_specular = 1, pin_texcoord = 2;
    // alpha_test reads the current colour as r0 and takes r6 and r7 as scratch, so these numbers
    // cannot be moved without changing it as well. The arguments have r3 to r5, one for each slot.
    constexpr uint32_t pr_current = 0, pr_temp = 1, pr_texture = 2, pr_arg = 3, pr_s0 = 6,
                       pr_s1 = 7, pr_result = 8;
    const uint32_t zero = src(C, pc_numbers, xxxx), one = src(C, pc_numbers, yyyy),
                   half = src(C, pc_numbers, zzzz);
    Asm a;
    a.t.push_back(0xffff0300u); // ps_3_0
    a.dcl(usage_token(usage_color, 0), dst(V, pin_diffuse));
    a.dcl(usage_token(usage_color, 1), dst(V, pin_specular));
    for (uint32_t i = 0; i < stages.count; i++) {
        if (stages.textured >> i & 1) {
            a.dcl(usage_token(usage_texcoord, i), dst(V, pin_texcoord + i));
            // Without a texture there is no sampler to declare, and the stage uses white further
            // down.
            if (uint32_t kind = sampler_kind(textures[i])) {
                a.dcl(0x80000000u | kind << 27, dst(S, i));
            }
        }
    }
    const Fog fog = fog_of(s);
    if (fog.on) {
        argb4(c[pc_fog_colour], rs[rs_fogcolor]);
        fog_constants(s, &c[pc_fog]);
    }
    // The first stage sees the diffuse colour as CURRENT, and TEMP starts as zero, since a stage
    // may read it before one has written it.
    a.op(op_mov, {dst(R, pr_current), src(V, pin_diffuse)});
    a.op(op_mov, {dst(R, pr_temp), zero});
    for (uint32_t i = 0; i < stages.count; i++) {
        const DWORD *ts = s.stage_states[i];
        if (stages.textured >> i & 1) {
            if (sampler_kind(textures[i])) {
                bool projected = ts[ts_texturetransformflags] & 0x100;
                // Bit 16 makes the sample divide by the coordinate's w, which vertex_program fills
                // from the last transformed component under the same 0x100 flag.
                a.t.push_back(op_tex | 3u << 24 | (projected ? 1u : 0u) << 16);
                a.t.insert(a.t.end(), {dst(R, pr_texture), src(V, pin_texcoord + i), src(S, i)});
            } else {
                // A stage without a texture reads white: its colour
                // passes unchanged.
                a.op(op_mov, {dst(R, pr_texture), one});
            }
        }
        // An argument as a source, complemented into a temp of its own.
        auto arg = [&](DWORD v, uint32_t slot, uint32_t *out_src) {
            uint32_t base;
            switch (v & 0xf) {
            case ta_diffuse:
                base = src(V, pin_diffuse);
                break;
            case ta_current:
                base = src(R, pr_current);
                break;
            case ta_texture:
                base = src(R, pr_texture);
                break;
            case ta_tfactor:
                base = src(C, pc_tfactor);
                break;
            case ta_specular:
                base = src(V, pin_specular);
                break;
            case ta_temp:
                base = src(R, pr_temp);
                break;
            case ta_constant:
                base = src(C, pc_stage + i);
                break;
            default:
                return false;
            }
            // Only the selector and the two modifier flags are understood; other bits are refused
            // instead of ignored.
            if (v & ~uint32_t(0x3f)) {
                return false;
            }
            // Replication comes before the complement, so that both together give 1 - alpha in
            // every channel.
            if (v & ta_alphareplicate) {
                base = swizzled(base, wwww);
            }
            if (v & ta_complement) {
                // Writes all four components even for a colour operation, because several
                // operations read the argument's alpha. A register per slot keeps two complemented
                // arguments from overwriting each other.
                a.op(op_add, {dst(R, pr_arg + slot), neg(base), one});
                base = src(R, pr_arg + slot);
            }
            *out_src = base;
            return true;
        };
        // One operation into the result's MASK.
        auto operation = [&](DWORD op, uint32_t mask, DWORD a0v, DWORD a1v, DWORD a2v) {
            uint32_t a0 = 0, a1 = 0, a2 = 0;
            // The three arguments are resolved whichever the operation uses, so an invalid value
            // refuses the draw even in an unused one.
            if (!arg(a1v, 1, &a1) || !arg(a2v, 2, &a2) || !arg(a0v, 0, &a0)) {
                *why = "a stage argument outside its enumeration";
                return false;
            }
            // The result goes to its own register and not to the current colour, because the alpha
            // operation runs after the colour one and must still see the previous stage's values.
            // The scratch T is not clamped, so a sum above 1 survives until the final, saturated
            // write.
            const uint32_t d = dst(R, pr_result, mask, true), t = dst(R, pr_s0, mask);
            const uint32_t ts0 = src(R, pr_s0);
            auto blend = [&](uint32_t alpha) { a.op(op_lrp, {d, alpha, a1, a2}); };
            switch (op) {
            case top_selectarg1:
                a.op(op_mov, {d, a1});
                break;
            case top_selectarg2:
                a.op(op_mov, {d, a2});
                break;
            case top_modulate:
                a.op(op_mul, {d, a1, a2});
                break;
            case top_modulate2x:
                // Doubling by addition: 0.5 * 0.75 = 0.375 becomes 0.75. The clamp applies to the
                // doubled value.
                a.op(op_mul, {t, a1, a2});
                a.op(op_add, {d, ts0, ts0});
                break;
            case top_modulate4x:
                a.op(op_mul, {t, a1, a2});
                a.op(op_mul, {d, ts0, src(C, pc_four, xxxx)});
                break;
            case top_add:
                a.op(op_add, {d, a1, a2});
                break;
            case top_addsigned:
                // With 0.75 and 0.5 the sum is 1.25 and the result 0.75; clamping the sum first
                // would give 0.5.
                a.op(op_add, {t, a1, a2});
                a.op(op_add, {d, ts0, neg(half)});
                break;
            case top_addsigned2x:
                a.op(op_add, {t, a1, a2});
                a.op(op_add, {t, ts0, neg(half)});
                a.op(op_add, {d, ts0, ts0});
                break;
            case top_subtract:
                a.op(op_add, {d, a1, neg(a2)});
                break;
            case top_addsmooth: // a1 + a2 (1 - a1)
                // Equal to a1 + a2 - a1 a2: two halves give 0.75, and the result does not pass 1
                // for inputs in [0, 1].
                a.op(op_add, {t, neg(a1), one});
                a.op(op_mad, {d, a2, ts0, a1});
                break;
            case top_blenddiffusealpha:
                blend(src(V, pin_diffuse, wwww));
                break;
            case top_blendtexturealpha:
                blend(src(R, pr_texture, wwww));
                break;
            case top_blendfactoralpha:
                blend(src(C, pc_tfactor, wwww));
                break;
            case top_blendcurrentalpha:
                blend(src(R, pr_current, wwww));
                break;
            case top_blendtexturealphapm: // a1 + a2 (1 - texture alpha)
                a.op(op_add, {t, neg(src(R, pr_texture, wwww)), one});
                a.op(op_mad, {d, a2, ts0, a1});
                break;
            case top_modulatealpha_addcolor: // a1.rgb + a1.a a2.rgb
                a.op(op_mad, {d, swizzled(a1, wwww), a2, a1});
                break;
            case top_modulatecolor_addalpha: // a1.rgb a2.rgb + a1.a
                a.op(op_mad, {d, a1, a2, swizzled(a1, wwww)});
                break;
            case top_modulateinvalpha_addcolor: // (1 - a1.a) a2.rgb + a1.rgb
                a.op(op_add, {t, neg(swizzled(a1, wwww)), one});
                a.op(op_mad, {d, ts0, a2, a1});
                break;
            case top_modulateinvcolor_addalpha: // (1 - a1.rgb) a2.rgb + a1.a
                a.op(op_add, {t, neg(a1), one});
                a.op(op_mad, {d, ts0, a2, swizzled(a1, wwww)});
                break;
            case top_dotproduct3: // 4 (a1 - 0.5).(a2 - 0.5) in every channel
                // Colours in [0, 1] stand for signed vectors, hence the shift by a half. (0.5,
                // 0.5, 1) with itself gives 4 * 0.25 = 1.
                a.op(op_add, {dst(R, pr_s0), a1, neg(half)});
                a.op(op_add, {dst(R, pr_s1), a2, neg(half)});
                a.op(op_dp3, {dst(R, pr_s0), ts0, src(R, pr_s1)});
                a.op(op_mul, {dst(R, pr_result, 0xf, true), ts0, src(C, pc_four, xxxx)});
                break;
            case top_multiplyadd: // a0 + a1 a2
                a.op(op_mad, {d, a1, a2, a0});
                break;
            case top_lerp: // a0 a1 + (1 - a0) a2
                // lrp blends its second source by the first and its third by the rest, so argument
                // 0 is the weight of argument 1.
                a.op(op_lrp, {d, a0, a1, a2});
                break;
            default:
                *why = "a stage operation that is not built (premodulate, bump mapping)";
                return false;
            }
            return true;
        };
        const DWORD cop = ts[ts_colorop], aop = ts[ts_alphaop];
        if (!operation(cop, 0x7, ts[ts_colorarg0], ts[ts_colorarg1], ts[ts_colorarg2])) {
            return false;
        }
        // The dot product has already filled the alpha channel too, so the stage's alpha operation
        // is passed over.
        if (cop != top_dotproduct3) {
            if (aop == top_disable) {
                // A disabled alpha operation leaves the running alpha as it was; the result
                // register needs it because it is copied whole below.
                a.op(op_mov, {dst(R, pr_result, 0x8), src(R, pr_current, wwww)});
            } else if (aop == top_dotproduct3) {
                if (!operation(aop, 0x8, ts[ts_alphaarg0], ts[ts_alphaarg1], ts[ts_alphaarg2])) {
                    return false;
                }
            } else if (!operation(aop, 0x8, ts[ts_alphaarg0], ts[ts_alphaarg1], ts[ts_alphaarg2])) {
                return false;
            }
        }
        const DWORD result = ts[ts_resultarg];
        if (result != ta_current && result != ta_temp) {
            *why = "a stage result other than CURRENT or TEMP";
            return false;
        }
        // A stage that writes TEMP leaves CURRENT alone, so the next stage still sees the colour
        // from before.
        a.op(op_mov, {dst(R, result == ta_temp ? pr_temp : pr_current), src(R, pr_result)});
    }
    if (rs[rs_specularenable]) {
        // Added after the last stage and before fog, so highlights fade with distance too. Alpha
        // is left for the test and the output.
        a.op(op_add, {dst(R, pr_current, 0x7, true), src(R, pr_current), src(V, pin_specular)});
    }
    if (fog.on) {
        // colour = f colour + (1 - f) fog colour, f in [0, 1].
        a.op(op_mov, {dst(R, pr_s0, 0x1), src(V, pin_specular, wwww)});
        // With vertex fog or the vertices' own factor the value is ready to use; with table fog it
        // is still a depth.
        if (fog.table != fog_none) {
            fog_formula(a, fog.table, pr_s0, pc_fog, pr_s1);
        }
        // Linear fog goes below 0 past its end and above 1 before its start, so the factor is
        // clamped before the blend.
        a.op(op_mov, {dst(R, pr_s0, 0x1, true), src(R, pr_s0, xxxx)});
        a.op(op_lrp, {dst(R, pr_current, 0x7), src(R, pr_s0, xxxx), src(R, pr_current),
                      src(C, pc_fog_colour)});
    }
    if (!alpha_test(a, s, why)) {
        return false;
    }
    a.op(op_mov, {dst(OC, 0), src(R, pr_current)});
    a.t.push_back(0x0000ffffu);
    out->ps = std::move(a.t);
    return true;
}

} // namespace

void d3d9_colour(DWORD argb, float out[4])
{
    // The bytes are alpha, red, green and blue from the top: 0x80ff0000 becomes (1, 0, 0, 0.502).
    out[0] = float((argb >> 16) & 0xff) / 255.0f;
    out[1] = float((argb >> 8) & 0xff) / 255.0f;
    out[2] = float(argb & 0xff) / 255.0f;
    out[3] = float(argb >> 24) / 255.0f;
}

// VERTEX and PIXEL say which halves to make; the other one comes from a guest program. On false
// OUT is not to be used, as it may already hold the vertex program when the pixel half fails.
bool d3d9_fixed_function(const DeviceState9 &state, std::span<const D3DVERTEXELEMENT9> declaration,
                         const D3D9BoundTexture *textures, bool vertex, bool pixel,
                         D3D9FixedPrograms *out, std::string *why)
{
    Stages stages = stages_of(state);
    if (vertex && !pixel) {
        // A pixel shader reads the coordinates of every stage the vertices
        // give a set to.
        const Inputs in = inputs_of(declaration);
        // The stages' colour operations say nothing about what a guest pixel program reads, so the
        // result taken from them is discarded.
        stages = {};
        for (uint32_t i = 0; i < d3d9_stages; i++) {
            const DWORD index = state.stage_states[i][ts_texcoordindex];
            // Stage 2 with TEXCOORDINDEX 0 gets an output as soon as the vertices have set 0.
            // Stages with neither a set nor generated coordinates get none, which keeps output
            // registers free for a point size.
            if ((index >> 16) != 0 || (in.texcoords >> (index & 7) & 1)) {
                stages.count = i + 1;
                stages.textured |= 1u << i;
            }
        }
    }
    if (vertex && !vertex_program(state, declaration, stages, out, why)) {
        return false;
    }
    if (pixel && !pixel_program(state, textures, stages, out, why)) {
        return false;
    }
    return true;
}

} // namespace zuvo_d3d
