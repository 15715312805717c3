// The hand-assembled vertex and pixel fixtures of every shader model drawn
// through the layer, each against a GLSL twin of what it computes drawn by
// plain OpenGL (Mesa's llvmpipe) in the same run.  A fixture runs with a
// small program of the other stage that hands it fixed values (or shows
// what it wrote); one point at the centre of a float target is drawn, and
// that pixel is compared with the twin's.
#include <math.h>
#include <stdio.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "d3d-test-util.h"
#include "gl-twin.h"
#include "sm3-asm.h"
#include "sm3-fixtures.h"

namespace
{

using namespace sm3_asm;
using V4 = std::array<float, 4>;

constexpr uint32_t W = 8, H = 8;
constexpr uint32_t XYZW = 0xe4;

// Texel (x, y) as B, G, R, A bytes: every one differs from the others.
uint32_t texel_word(int x, int y)
{
    const uint32_t k = uint32_t(y * 4 + x);
    return (0x30 + 8 * k) | (0xf0 - 12 * k) << 8 | (0x10 + 14 * k) << 16 | (0xff - 5 * k) << 24;
}

// The vertex every draw uses: a position at the target's centre, a colour
// and a set of coordinates.
struct Vertex {
    float pos[4], colour[4], coord[4];
};

// vs_2_0: dcl_position v0 / mov oPos, v0 / mov oD0, c0 / mov oT0, c1
Tokens vs2_helper()
{
    return cat({{vs(2, 0)},
                op(true, 31, {usage(0), dst(V, 0)}),
                op(true, 1, {dst(RASTOUT, 0), src(V, 0)}),
                op(true, 1, {dst(ATTROUT, 0), src(C, 0)}),
                op(true, 1, {dst(OUT, 0), src(C, 1)}),
                {end_token}});
}

// vs_3_0: dcl_position v0 / dcl_position o0 / dcl_texcoord0 o1 /
// mov o0, v0 / mov o1, c1
Tokens vs3_helper()
{
    return cat({{vs(3, 0)},
                op(true, 31, {usage(0), dst(V, 0)}),
                op(true, 31, {usage(0), dst(OUT, 0)}),
                op(true, 31, {usage(5), dst(OUT, 1)}),
                op(true, 1, {dst(OUT, 0), src(V, 0)}),
                op(true, 1, {dst(OUT, 1), src(C, 1)}),
                {end_token}});
}

// ps_2_0: dcl v0 / dcl t0 / add r0, v0, t0 / mov oC0, r0
Tokens ps2_helper()
{
    return cat({{ps(2, 0)},
                op(true, 31, {0x80000000u, dst(V, 0)}),
                op(true, 31, {0x80000000u, dst(T, 0)}),
                op(true, 2, {dst(R, 0), src(V, 0), src(T, 0)}),
                op(true, 1, {dst(OC, 0), src(R, 0)}),
                {end_token}});
}

// ps_3_0: dcl_texcoord0 v0 / mov oC0, v0
Tokens ps3_helper()
{
    return cat({{ps(3, 0)},
                op(true, 31, {usage(5), dst(V, 0)}),
                op(true, 1, {dst(OC, 0), src(V, 0)}),
                {end_token}});
}

// vs_3_0: dcl_position v0 / dcl_position o0 / dcl_texcoord0 o1 /
// dcl_texcoord1 o2 / mov o0, v0 / mov o1, c1 / mov o2, c2
Tokens vs3_two_sets()
{
    return cat({{vs(3, 0)},
                op(true, 31, {usage(0), dst(V, 0)}),
                op(true, 31, {usage(0), dst(OUT, 0)}),
                op(true, 31, {usage(5), dst(OUT, 1)}),
                op(true, 31, {usage(5, 1), dst(OUT, 2)}),
                op(true, 1, {dst(OUT, 0), src(V, 0)}),
                op(true, 1, {dst(OUT, 1), src(C, 1)}),
                op(true, 1, {dst(OUT, 2), src(C, 2)}),
                {end_token}});
}

// ps_3_0: dcl_texcoord0 v0 / dcl_texcoord1 v1 / defi i0, 3, 0, 1, 0 /
// mov r0, c0 / loop aL, i0 / add r0, r0, v[aL] / mad r0, v[aL + 1], c1, r0 /
// endloop / mov oC0, r0
// aL runs over 0, 1, 2: v2 and v3 are not declared and read as zeros.
Tokens ps3_inputs_by_loop()
{
    return cat(
        {{ps(3, 0)},
         op(true, 31, {usage(5), dst(V, 0)}),
         op(true, 31, {usage(5, 1), dst(V, 1)}),
         op(true, 48, {dst(I, 0), 3, 0, 1, 0}),
         op(true, 1, {dst(R, 0), src(C, 0)}),
         op(true, 27, {src(AL, 0), src(I, 0)}),
         op(true, 2, {dst(R, 0), src(R, 0), src(V, 0) | 0x2000, src(AL, 0, 0x00)}),
         op(true, 4, {dst(R, 0), src(V, 1) | 0x2000, src(AL, 0, 0x00), src(C, 1), src(R, 0)}),
         op(true, 29, {}),
         op(true, 1, {dst(OC, 0), src(R, 0)}),
         {end_token}});
}

const Tokens &fixture(const char *name)
{
    for (const Sm3Fixture &f : sm3_hand_fixtures()) {
        if (f.name == name) {
            return f.tokens;
        }
    }
    static const Tokens none;
    ADD_FAILURE() << "no fixture " << name;
    return none;
}

// One draw: the programs, the vertex's colour and coordinates, the
// constants of each stage (c0..c15), b0, and the twin: the statements of
// main() computing r0 from the uniforms c[] (the fixture's stage's
// constants), V and T (the colour and coordinates as the pixel stage gets
// them), b (b0) and the texture s.
struct Draw {
    const char *name;
    Tokens vs, ps;
    V4 colour, coord;
    std::vector<V4> vc, pc;
    bool b0;
    bool twin_reads_pixel_constants;
    std::string twin;
};

const V4 identity[4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};

std::vector<Draw> draws()
{
    const V4 colour = {0.2f, 0.4f, 0.6f, 0.8f};
    std::vector<Draw> out;
    // c8.x = 9.3 reads c[9 + 1], which the program defines; the c10 given
    // here must not show.  oPts is c10.x = 1.
    std::vector<V4> vc(16, V4{});
    std::copy(identity, identity + 4, vc.begin());
    vc[8] = {9.3f, 0, 0, 0};
    vc[9] = {0.9f, 0.8f, 0.7f, 0.6f};
    vc[10] = {7, 7, 7, 7};
    out.push_back({"vs_1_1 transform",
                   fixture("vs_1_1 transform"),
                   ps2_helper(),
                   colour,
                   {0.1f, 0.1f, 0.1f, 0.1f},
                   vc,
                   {},
                   false,
                   false,
                   "int a = int(floor(c[8].x)); "
                   "vec4 k = a + 1 == 10 ? vec4(1.0, 0.5, 0.0, -2.0) : c[a + 1]; "
                   "r0 = clamp(V, 0.0, 1.0) + k;"});
    // oD0 = c0 + c1 + c2 + c3 (the loop) + 3 c2 (the rep); oPos = c[c4.x + 5].
    vc.assign(16, V4{});
    vc[0] = {0.05f, 0.1f, 0.15f, 0.2f};
    vc[1] = {0.01f, 0.02f, 0.03f, 0.04f};
    vc[2] = {0.02f, 0.01f, 0.03f, 0.02f};
    vc[3] = {0.1f, 0.1f, 0.1f, 0.1f};
    vc[4] = {0, 0, 0, 0};
    vc[5] = {0, 0, 0, 1};
    out.push_back({"vs_2_0 loop call",
                   fixture("vs_2_0 loop call"),
                   ps2_helper(),
                   colour,
                   {},
                   vc,
                   {},
                   false,
                   false,
                   "r0 = c[0]; for (int l = 0; l < 3; l++) r0 += c[l + 1]; "
                   "for (int n = 0; n < 3; n++) r0 += c[2]; r0 = clamp(r0, 0.0, 1.0);"});
    // oT0 = b0 ? the texel at v1 (level 0) : v1; the position -|v0| + c2.
    vc.assign(16, V4{});
    vc[0] = {0.5f, 0, 0, 0};
    vc[1] = {0.25f, 0.5f, 0.75f, 1};
    vc[2] = {0, 0, 0, 2};
    for (bool b0 : {true, false}) {
        out.push_back(
            {b0 ? "vs_3_0 sample predicate, b0 true" : "vs_3_0 sample predicate, b0 false",
             fixture("vs_3_0 sample predicate"),
             ps3_helper(),
             colour,
             {0.6f, 0.35f, 0, 0},
             vc,
             {},
             b0,
             false,
             "r0 = b ? textureLod(s, T.xy, 0.0) : T;"});
    }
    // sat(texel at t0 * v0); the depth it writes has no depth buffer.
    std::vector<V4> pc(16, V4{});
    pc[0] = {0.3f, 0.2f, 0.1f, 0};
    vc.assign(16, V4{});
    vc[0] = {0.9f, 0.5f, 2.0f, 0.7f};
    vc[1] = {0.4f, 0.85f, 0, 1};
    out.push_back({"ps_2_0 texture", vs2_helper(), fixture("ps_2_0 texture"), vc[0], vc[1], vc, pc,
                   false, true, "r0 = clamp(texture(s, T.xy) * V, 0.0, 1.0);"});
    // r0 = c0 + v0 once or twice (breakc_gt on x), less |texel at v0|.
    pc[0] = {0.1f, 0.2f, 0.3f, 0.4f};
    for (float u : {0.3f, -0.2f}) {
        vc[1] = {u, 0.6f, 0.2f, 0.1f};
        out.push_back({u > 0 ? "ps_3_0 gradients, one pass" : "ps_3_0 gradients, two passes",
                       vs3_helper(), fixture("ps_3_0 gradients"), colour, vc[1], vc, pc, false,
                       true,
                       "r0 = c[0]; for (int l = 0; l < 2; l++) { r0 += T; if (r0.x > c[0].x) "
                       "break; } vec4 r2 = textureGrad(s, T.xy, dFdx(T.xy), dFdx(T.xy)); "
                       "if (any(lessThan(r2, vec4(0.0)))) discard; r0 = r0 - abs(r2);"});
    }
    // The twin reads the vertex constants: the pixel's c0 and c1 are
    // copied to c3 and c4.
    vc.assign(16, V4{});
    vc[1] = {0.1f, 0.2f, -0.3f, 0.05f};
    vc[2] = {0.01f, 0.03f, 0.05f, -0.07f};
    vc[3] = pc[0] = {0.5f, 0.25f, 0.125f, 0.0625f};
    vc[4] = pc[1] = {2, 2, 2, 2};
    out.push_back({"ps_3_0 v[aL] and v[aL + 1] over two inputs", vs3_two_sets(),
                   ps3_inputs_by_loop(), colour, vc[1], vc, pc, false, false,
                   "vec4 v[4] = vec4[4](c[1], c[2], vec4(0.0), vec4(0.0)); r0 = c[3]; "
                   "for (int l = 0; l < 3; l++) { r0 += v[l]; r0 = v[l + 1] * c[4] + r0; }"});
    return out;
}

// The twin of D over a target cleared to CLEAR; false with WHY.
bool draw_twin(const Draw &d, const float clear[4], float out[4], std::string *why)
{
    uint32_t texels[16];
    for (int y = 0; y < 4; y++) {
        for (int x = 0; x < 4; x++) {
            texels[y * 4 + x] = texel_word(x, y);
        }
    }
    const std::vector<V4> &c = d.twin_reads_pixel_constants ? d.pc : d.vc;
    std::vector<V4> k(16, V4{});
    std::copy(c.begin(), c.end(), k.begin());
    const int32_t b = d.b0;
    const std::vector<gl_twin::Uniform> uniforms = {
        {gl_twin::Uniform::vec4, "c", k[0].data(), 16},
        {gl_twin::Uniform::vec4, "V", d.colour.data(), 1},
        {gl_twin::Uniform::vec4, "T", d.coord.data(), 1},
        {gl_twin::Uniform::boolean, "b", &b, 1},
    };
    const std::string fragment = "#version 130\n"
                                 "uniform vec4 c[16];\n"
                                 "uniform vec4 V, T;\n"
                                 "uniform bool b;\n"
                                 "uniform sampler2D s;\n"
                                 "void main()\n"
                                 "{\n"
                                 "    vec4 r0 = vec4(0.0);\n    " +
                                 d.twin + "\n    gl_FragColor = r0;\n}\n";
    return gl_twin::draw(fragment, uniforms, texels, clear, W, H, out, why);
}

class D3D9FixtureTwinTest : public D3D9Test
{
};

TEST_F(D3D9FixtureTwinTest, HandFixturesMatchTheirGlslTwins)
{
    std::string gl_why;
    if (!gl_twin::ready(&gl_why)) {
        GTEST_SKIP() << "no OpenGL reference for the twins: " << gl_why;
    }
    IDirect3DSurface9 *rt = nullptr;
    ASSERT_EQ(device->CreateRenderTarget(W, H, D3DFMT_A32B32G32R32F, D3DMULTISAMPLE_NONE, 0, FALSE,
                                         &rt, nullptr),
              D3D_OK);
    ASSERT_EQ(device->SetRenderTarget(0, rt), D3D_OK);
    // Pixel sampler 0 and vertex sampler 0.
    IDirect3DTexture9 *tex = pattern_texture(texel_word, {0, 257});
    ASSERT_NE(tex, nullptr);
    const D3DVERTEXELEMENT9 elements[] = {
        {0, 0, 3, 0, 0, 0}, {0, 16, 3, 0, 10, 0}, {0, 32, 3, 0, 5, 0}, {0xff, 0, 17, 0, 0, 0}};
    IDirect3DVertexDeclaration9 *decl = nullptr;
    ASSERT_EQ(device->CreateVertexDeclaration(elements, &decl), D3D_OK);
    device->SetVertexDeclaration(decl);
    device->SetRenderState(D3DRENDERSTATETYPE(22), 1); // CULLMODE NONE
    float worst = 0;
    for (const Draw &d : draws()) {
        SCOPED_TRACE(d.name);
        IDirect3DVertexShader9 *vs = nullptr;
        IDirect3DPixelShader9 *ps = nullptr;
        ASSERT_EQ(device->CreateVertexShader(d.vs.data(), &vs), D3D_OK);
        ASSERT_EQ(device->CreatePixelShader(d.ps.data(), &ps), D3D_OK);
        device->SetVertexShader(vs);
        device->SetPixelShader(ps);
        std::vector<V4> vc(16, V4{}), pc(16, V4{});
        std::copy(d.vc.begin(), d.vc.end(), vc.begin());
        std::copy(d.pc.begin(), d.pc.end(), pc.begin());
        device->SetVertexShaderConstantF(0, vc[0].data(), 16);
        device->SetPixelShaderConstantF(0, pc[0].data(), 16);
        const BOOL b0 = d.b0;
        device->SetVertexShaderConstantB(0, &b0, 1);
        ASSERT_EQ(device->Clear(0, nullptr, D3DCLEAR_TARGET, 0x20804060, 1, 0), D3D_OK);
        // The layer's clear colour is 8 bits a channel; the twin's the same.
        const float bg[4] = {0x80 / 255.0f, 0x40 / 255.0f, 0x60 / 255.0f, 0x20 / 255.0f};
        Vertex v = {{0, 0, 0, 1}, {}, {}};
        memcpy(v.colour, d.colour.data(), 16);
        memcpy(v.coord, d.coord.data(), 16);
        ASSERT_EQ(device->DrawPrimitiveUP(D3DPRIMITIVETYPE(1), 1, &v, sizeof v), D3D_OK);
        const std::vector<uint8_t> px = read_target(rt, D3DFMT_A32B32G32R32F, W, H);
        ASSERT_GE(px.size(), size_t(W * H * 16));
        float got[4], want[4];
        memcpy(got, &px[(4 * W + 4) * 16], 16);
        std::string why;
        ASSERT_TRUE(draw_twin(d, bg, want, &why)) << why;
        for (int i = 0; i < 4; i++) {
            const float diff = fabsf(got[i] - want[i]);
            worst = std::max(worst, diff);
            // Within one step of an 8-bit channel.
            EXPECT_LE(diff, 1.0f / 255)
                << "component " << i << ": " << got[i] << ", OpenGL " << want[i];
        }
        device->SetVertexShader(nullptr);
        device->SetPixelShader(nullptr);
        vs->Release();
        ps->Release();
    }
    printf("hand fixtures: largest difference %g (%g of an 8-bit step) from the GLSL twins\n",
           double(worst), double(worst * 255));
    device->SetVertexDeclaration(nullptr);
    decl->Release();
    for (DWORD s : {0u, 257u}) {
        device->SetTexture(s, nullptr);
    }
    tex->Release();
    rt->Release();
}

} // namespace
