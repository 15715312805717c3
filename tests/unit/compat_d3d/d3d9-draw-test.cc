// Direct3D 9 draws on lavapipe: guest shader pairs linked by semantic, the
// fixed-function programs, the primitive types and the UP forms, Direct3D
// 9's pixel centres, and draws the state refuses.  Every case reads the
// back buffer back.
#include <math.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "compat/d3d/test-hooks.h"
#include "d3d-test-util.h"
#include "sm3-asm.h"

namespace
{

using namespace sm3_asm;

constexpr uint32_t W = 64, H = 32;

// Opcodes and usages the fixtures use.
enum : uint32_t { MOV = 1, ADD = 2, MUL = 5, DCL = 31, TEX = 66 };
enum : uint32_t { POSITION = 0, PSIZE = 4, TEXCOORD = 5, COLOR = 10 };

class D3D9LayerDrawTest : public D3D9Test
{
  protected:
    void SetUp() override
    {
        D3D9Test::SetUp();
        ASSERT_EQ(device->GetRenderTarget(0, &back), D3D_OK);
        clear(0xff000000);
    }
    void TearDown() override
    {
        if (device) {
            device->SetVertexShader(nullptr);
            device->SetPixelShader(nullptr);
            device->SetVertexDeclaration(nullptr);
            device->SetStreamSource(0, nullptr, 0, 0);
        }
        for (IUnknown *u : {static_cast<IUnknown *>(guest_decl), static_cast<IUnknown *>(guest_vb),
                            static_cast<IUnknown *>(guest_vs), static_cast<IUnknown *>(guest_ps),
                            static_cast<IUnknown *>(back)}) {
            if (u) {
                u->Release();
            }
        }
        D3D9Test::TearDown();
    }
    void clear(D3DCOLOR c)
    {
        ASSERT_EQ(device->Clear(0, nullptr, D3DCLEAR_TARGET, c, 1, 0), D3D_OK);
    }
    // The back buffer as X8R8G8B8 words, the unused byte masked off.
    std::vector<uint32_t> pixels()
    {
        std::vector<uint8_t> b = read_target(back, D3DFMT_X8R8G8B8, W, H);
        std::vector<uint32_t> p(W * H);
        for (uint32_t y = 0; y < H && b.size() >= W * H * 4; y++) {
            memcpy(&p[y * W], &b[y * W * 4], W * 4);
        }
        for (uint32_t &x : p) {
            x &= 0xffffff;
        }
        return p;
    }
    IDirect3DVertexShader9 *vertex_shader(const Tokens &t)
    {
        IDirect3DVertexShader9 *s = nullptr;
        EXPECT_EQ(device->CreateVertexShader(t.data(), &s), D3D_OK);
        return s;
    }
    IDirect3DPixelShader9 *pixel_shader(const Tokens &t)
    {
        IDirect3DPixelShader9 *s = nullptr;
        EXPECT_EQ(device->CreatePixelShader(t.data(), &s), D3D_OK);
        return s;
    }
    IDirect3DVertexBuffer9 *vertex_buffer(const void *data, UINT size)
    {
        IDirect3DVertexBuffer9 *vb = nullptr;
        EXPECT_EQ(device->CreateVertexBuffer(size, 0, 0, D3DPOOL_DEFAULT, &vb, nullptr), D3D_OK);
        void *p = nullptr;
        EXPECT_EQ(vb->Lock(0, 0, &p, 0), D3D_OK);
        memcpy(p, data, size);
        vb->Unlock();
        return vb;
    }
    // An index buffer of 16-bit indices holding SIZE bytes of DATA.
    IDirect3DIndexBuffer9 *index_buffer(const uint16_t *data, UINT size)
    {
        IDirect3DIndexBuffer9 *ib = nullptr;
        EXPECT_EQ(device->CreateIndexBuffer(size, 0, D3DFMT_INDEX16, D3DPOOL_DEFAULT, &ib, nullptr),
                  D3D_OK);
        if (!ib) {
            return nullptr;
        }
        void *p = nullptr;
        EXPECT_EQ(ib->Lock(0, 0, &p, 0), D3D_OK);
        memcpy(p, data, size);
        ib->Unlock();
        return ib;
    }
    IDirect3DVertexDeclaration9 *declaration(std::initializer_list<D3DVERTEXELEMENT9> els)
    {
        std::vector<D3DVERTEXELEMENT9> v(els);
        v.push_back({0xff, 0, 17, 0, 0, 0});
        IDirect3DVertexDeclaration9 *d = nullptr;
        EXPECT_EQ(device->CreateVertexDeclaration(v.data(), &d), D3D_OK);
        return d;
    }

    // Binds guest programs of VS_T and PS_T over the covering triangle of
    // stream 0, read through ELEMENTS; all of it is unbound and released
    // at the end of the test.
    bool bind_guest(const Tokens &vs_t, const Tokens &ps_t,
                    std::initializer_list<D3DVERTEXELEMENT9> elements)
    {
        guest_vs = vertex_shader(vs_t);
        guest_ps = pixel_shader(ps_t);
        guest_vb = vertex_buffer(cover_vertices(), cover_size());
        guest_decl = declaration(elements);
        if (!guest_vs || !guest_ps || !guest_vb || !guest_decl) {
            return false;
        }
        device->SetVertexShader(guest_vs);
        device->SetPixelShader(guest_ps);
        device->SetVertexDeclaration(guest_decl);
        device->SetStreamSource(0, guest_vb, 0, cover_stride());
        device->SetRenderState(22, 1); // CULLMODE NONE
        return true;
    }
    static const void *cover_vertices();
    static UINT cover_size();
    static UINT cover_stride();

    IDirect3DSurface9 *back = nullptr;
    IDirect3DVertexShader9 *guest_vs = nullptr;
    IDirect3DPixelShader9 *guest_ps = nullptr;
    IDirect3DVertexBuffer9 *guest_vb = nullptr;
    IDirect3DVertexDeclaration9 *guest_decl = nullptr;
};

// A vertex of the shader fixtures: a clip-space position and a colour.
struct ClipVertex {
    float pos[4];
    float colour[4];
};
// Pre-transformed fixed-function vertices.
struct ScreenVertex {
    float x, y, z, rhw;
    D3DCOLOR diffuse;
};
constexpr DWORD fvf_xyzrhw_diffuse = 0x004 | 0x040;
constexpr DWORD fvf_xyz_diffuse = 0x002 | 0x040;

// A triangle over the whole target.
const ClipVertex cover[3] = {{{-1, -1, 0, 1}, {0.25f, 0.5f, 0.75f, 1}},
                             {{-1, 3, 0, 1}, {0.25f, 0.5f, 0.75f, 1}},
                             {{3, -1, 0, 1}, {0.25f, 0.5f, 0.75f, 1}}};

const void *D3D9LayerDrawTest::cover_vertices()
{
    return cover;
}
UINT D3D9LayerDrawTest::cover_size()
{
    return sizeof cover;
}
UINT D3D9LayerDrawTest::cover_stride()
{
    return sizeof(ClipVertex);
}

uint32_t rgb(float r, float g, float b)
{
    auto q = [](float x) { return uint32_t(lrintf(x * 255.0f)); };
    return q(r) << 16 | q(g) << 8 | q(b);
}

// Largest per-channel difference between two X8R8G8B8 words.
int channel_difference(uint32_t a, uint32_t b)
{
    int worst = 0;
    for (int s = 0; s < 24; s += 8) {
        worst = std::max(worst, abs(int((a >> s) & 0xff) - int((b >> s) & 0xff)));
    }
    return worst;
}

// vs_2_0: dcl_position v0 / dcl_color v1 / mov oPos, v0 / mov oD0, v1
Tokens colour_vs()
{
    return cat({{vs(2, 0)},
                op(true, DCL, {usage(POSITION), dst(V, 0)}),
                op(true, DCL, {usage(COLOR), dst(V, 1)}),
                op(true, MOV, {dst(RASTOUT, 0), src(V, 0)}),
                op(true, MOV, {dst(ATTROUT, 0), src(V, 1)}),
                {end_token}});
}

// ps_2_0: dcl v0 / mov oC0, v0
Tokens colour_ps()
{
    return cat({{ps(2, 0)},
                op(true, DCL, {0x80000000u, dst(V, 0)}),
                op(true, MOV, {dst(OC, 0), src(V, 0)}),
                {end_token}});
}

TEST_F(D3D9LayerDrawTest, GuestShaderPairDrawsItsColour)
{
    ASSERT_TRUE(
        bind_guest(colour_vs(), colour_ps(), {{0, 0, 3, 0, POSITION, 0}, {0, 16, 3, 0, COLOR, 0}}));
    ASSERT_EQ(device->DrawPrimitive(4, 0, 1), D3D_OK);
    std::vector<uint32_t> p = pixels();
    const uint32_t want = rgb(0.25f, 0.5f, 0.75f);
    int worst = 0;
    for (uint32_t x : p) {
        worst = std::max(worst, channel_difference(x, want));
    }
    EXPECT_LE(worst, 1) << std::hex << p[0] << " want " << want;
}

// vs_3_0 writes its outputs in an order of its own (TEXCOORD3 in o1,
// COLOR0 in o2, an unread TEXCOORD0 in o3) and ps_3_0 reads COLOR0 in v0
// and TEXCOORD3 in v4: the stages link by semantic, never by register.
TEST_F(D3D9LayerDrawTest, StagesLinkBySemantic)
{
    const uint32_t half = f(0.5f);
    Tokens vs_t = cat({{vs(3, 0)},
                       op(true, 81, {dst(C, 0), f(0.25f), half, f(1), f(1)}),
                       op(true, 81, {dst(C, 1), f(1), f(0), half, f(0)}),
                       op(true, DCL, {usage(POSITION), dst(V, 0)}),
                       op(true, DCL, {usage(POSITION), dst(OUT, 0)}),
                       op(true, DCL, {usage(TEXCOORD, 3), dst(OUT, 1)}),
                       op(true, DCL, {usage(COLOR, 0), dst(OUT, 2)}),
                       op(true, DCL, {usage(TEXCOORD, 0), dst(OUT, 3)}),
                       op(true, MOV, {dst(OUT, 0), src(V, 0)}),
                       op(true, MOV, {dst(OUT, 1), src(C, 0)}),
                       op(true, MOV, {dst(OUT, 2), src(C, 1)}),
                       op(true, MOV, {dst(OUT, 3), src(C, 1)}),
                       {end_token}});
    // oC0 = v0 (colour) * 1 + v4 (coordinate) ... as r, g, b = c.r, t.g, c.b + t.r
    Tokens ps_t = cat({{ps(3, 0)},
                       op(true, DCL, {usage(COLOR, 0), dst(V, 0)}),
                       op(true, DCL, {usage(TEXCOORD, 3), dst(V, 4)}),
                       op(true, MOV, {dst(R, 0), src(V, 0)}),
                       op(true, MOV, {dst(R, 0, 0x2), src(V, 4)}),
                       op(true, ADD, {dst(R, 0, 0x4), src(V, 0), src(V, 4, 0x00)}),
                       op(true, MOV, {dst(OC, 0), src(R, 0)}),
                       {end_token}});
    ASSERT_TRUE(bind_guest(vs_t, ps_t, {{0, 0, 3, 0, POSITION, 0}}));
    ASSERT_EQ(device->DrawPrimitive(4, 0, 1), D3D_OK);
    // r = colour.r 1, g = coordinate.g 0.5, b = colour.b 0.5 + coordinate.r 0.25
    const uint32_t want = rgb(1, 0.5f, 0.75f);
    std::vector<uint32_t> p = pixels();
    EXPECT_LE(channel_difference(p[5 * W + 7], want), 1)
        << std::hex << p[5 * W + 7] << " want " << want;
}

// Pre-transformed vertices at pixel corners (1,1), (5,1), (1,5) cover the
// pixels whose integer point the triangle holds by the top-left rule:
// Direct3D 9 puts pixel centres at integer coordinates.  A render with
// centres at half-integers (the later rule) would cover six, not ten.
TEST_F(D3D9LayerDrawTest, PretransformedTriangleKeepsDirect3D9PixelCentres)
{
    const ScreenVertex tri[3] = {
        {1, 1, 0, 1, 0xffffffff}, {5, 1, 0, 1, 0xffffffff}, {1, 5, 0, 1, 0xffffffff}};
    device->SetFVF(fvf_xyzrhw_diffuse);
    device->SetRenderState(137, 0); // LIGHTING off
    device->SetRenderState(22, 1);
    ASSERT_EQ(device->DrawPrimitiveUP(4, 1, tri, sizeof(ScreenVertex)), D3D_OK);
    std::vector<uint32_t> p = pixels();
    int lit = 0;
    for (int y = 0; y < 8; y++) {
        std::string row;
        for (int x = 0; x < 8; x++) {
            bool on = p[y * W + x] == 0xffffff;
            bool want = x >= 1 && y >= 1 && x + y < 6;
            lit += on;
            row += on ? '#' : '.';
            EXPECT_EQ(on, want) << "pixel " << x << "," << y;
        }
        printf("%s\n", row.c_str());
    }
    EXPECT_EQ(lit, 10);
}

// The primitive types, drawn as pre-transformed vertices from a buffer and
// through the UP forms, each over its own pixels; a fan and a strip cover
// their quads, the lists their triangles.
TEST_F(D3D9LayerDrawTest, PrimitiveTypesDrawTheirShapes)
{
    device->SetFVF(fvf_xyzrhw_diffuse);
    device->SetRenderState(137, 0);
    device->SetRenderState(22, 1);
    const D3DCOLOR red = 0xffff0000, green = 0xff00ff00;
    // A quad of 8x8 pixels at (8,8) as a strip and at (24,8) as a fan.
    const ScreenVertex strip[4] = {
        {8, 8, 0, 1, red}, {16, 8, 0, 1, red}, {8, 16, 0, 1, red}, {16, 16, 0, 1, red}};
    const ScreenVertex fan[4] = {
        {24, 8, 0, 1, green}, {32, 8, 0, 1, green}, {32, 16, 0, 1, green}, {24, 16, 0, 1, green}};
    IDirect3DVertexBuffer9 *vb = vertex_buffer(strip, sizeof strip);
    device->SetStreamSource(0, vb, 0, sizeof(ScreenVertex));
    ASSERT_EQ(device->DrawPrimitive(5, 0, 2), D3D_OK);
    ASSERT_EQ(device->DrawPrimitiveUP(6, 2, fan, sizeof(ScreenVertex)), D3D_OK);
    // The UP draw unset stream 0.
    IDirect3DVertexBuffer9 *bound = nullptr;
    UINT offset = 1, stride = 1;
    ASSERT_EQ(device->GetStreamSource(0, &bound, &offset, &stride), D3D_OK);
    EXPECT_EQ(bound, nullptr);
    // An indexed list of 16-bit indices with a base vertex: the quad at
    // (40,8) from vertices 4..7 of a buffer of eight.
    const ScreenVertex eight[8] = {{0, 0, 0, 1, 0},
                                   {0, 0, 0, 1, 0},
                                   {0, 0, 0, 1, 0},
                                   {0, 0, 0, 1, 0},
                                   {40, 8, 0, 1, 0xff0000ff},
                                   {48, 8, 0, 1, 0xff0000ff},
                                   {40, 16, 0, 1, 0xff0000ff},
                                   {48, 16, 0, 1, 0xff0000ff}};
    IDirect3DVertexBuffer9 *vb8 = vertex_buffer(eight, sizeof eight);
    const uint16_t idx[6] = {0, 1, 2, 2, 1, 3};
    IDirect3DIndexBuffer9 *ib = index_buffer(idx, sizeof idx);
    ASSERT_NE(ib, nullptr);
    device->SetStreamSource(0, vb8, 0, sizeof(ScreenVertex));
    device->SetIndices(ib);
    ASSERT_EQ(device->DrawIndexedPrimitive(4, 4, 0, 4, 0, 2), D3D_OK);
    // The same quad from caller memory with 32-bit indices, at (48,16).
    const ScreenVertex four[4] = {{48, 16, 0, 1, 0xffffff00},
                                  {56, 16, 0, 1, 0xffffff00},
                                  {48, 24, 0, 1, 0xffffff00},
                                  {56, 24, 0, 1, 0xffffff00}};
    const uint32_t idx32[6] = {0, 1, 2, 2, 1, 3};
    ASSERT_EQ(device->DrawIndexedPrimitiveUP(4, 0, 4, 2, idx32, D3DFMT_INDEX32, four,
                                             sizeof(ScreenVertex)),
              D3D_OK);
    // Points and lines: a point at (60, 2), a line along row 28.
    const ScreenVertex point[1] = {{60, 2, 0, 1, 0xffffffff}};
    ASSERT_EQ(device->DrawPrimitiveUP(1, 1, point, sizeof(ScreenVertex)), D3D_OK);
    const ScreenVertex line[2] = {{2, 28, 0, 1, 0xff00ffff}, {30, 28, 0, 1, 0xff00ffff}};
    ASSERT_EQ(device->DrawPrimitiveUP(2, 1, line, sizeof(ScreenVertex)), D3D_OK);
    // POINTSIZE 4: a square of 4x4 pixels about (40, 22).
    const float size = 4;
    DWORD bits;
    memcpy(&bits, &size, 4);
    device->SetRenderState(154, bits);
    const ScreenVertex big[1] = {{40, 22, 0, 1, 0xffff00ff}};
    ASSERT_EQ(device->DrawPrimitiveUP(1, 1, big, sizeof(ScreenVertex)), D3D_OK);
    std::vector<uint32_t> px = pixels();
    EXPECT_EQ(px[2 * W + 60], 0xffffffu);
    EXPECT_EQ(px[28 * W + 10], 0x00ffffu);
    for (int y = 18; y < 26; y++) {
        for (int x = 36; x < 44; x++) {
            const bool in = x >= 38 && x < 42 && y >= 20 && y < 24;
            EXPECT_EQ(px[y * W + x], in ? 0xff00ffu : 0u) << "point pixel " << x << "," << y;
            px[y * W + x] = 0;
        }
    }
    px[2 * W + 60] = 0;
    for (uint32_t x = 0; x < W; x++) {
        px[28 * W + x] = 0;
    }
    struct Box {
        int x0, y0, x1, y1;
        uint32_t colour;
    } boxes[] = {{8, 8, 16, 16, 0xff0000},
                 {24, 8, 32, 16, 0x00ff00},
                 {40, 8, 48, 16, 0x0000ff},
                 {48, 16, 56, 24, 0xffff00}};
    for (int y = 0; y < int(H); y++) {
        for (int x = 0; x < int(W); x++) {
            uint32_t want = 0;
            for (const Box &b : boxes) {
                if (x >= b.x0 && x < b.x1 && y >= b.y0 && y < b.y1) {
                    want = b.colour;
                }
            }
            ASSERT_EQ(px[y * W + x], want) << "pixel " << x << "," << y;
        }
    }
    device->SetStreamSource(0, nullptr, 0, 0);
    device->SetIndices(nullptr);
    ib->Release();
    vb8->Release();
    vb->Release();
}

// Transformed fixed-function vertices: WORLD, VIEW and PROJECTION place a
// triangle given in object space, and stage 0 modulates the vertex colour
// with TFACTOR.
TEST_F(D3D9LayerDrawTest, FixedFunctionTransformsAndStageModulate)
{
    struct V {
        float x, y, z;
        D3DCOLOR diffuse;
    };
    // Object space [0,1]^2, moved by WORLD to [-1,0] x [0,1] on the left
    // half, then VIEW and PROJECTION identity.
    const V tri[6] = {{0, 0, 0.5f, 0xffffffff}, {0, 1, 0.5f, 0xffffffff}, {1, 0, 0.5f, 0xffffffff},
                      {1, 0, 0.5f, 0xffffffff}, {0, 1, 0.5f, 0xffffffff}, {1, 1, 0.5f, 0xffffffff}};
    D3DMATRIX world = {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {-1, 0, 0, 1}}};
    ASSERT_EQ(device->SetTransform(256, &world), D3D_OK);
    device->SetFVF(fvf_xyz_diffuse);
    device->SetRenderState(137, 0);
    device->SetRenderState(22, 1);
    device->SetRenderState(60, 0xff408020); // TEXTUREFACTOR
    device->SetTextureStageState(0, 1, 4);  // COLOROP MODULATE
    device->SetTextureStageState(0, 2, 3);  // COLORARG1 TFACTOR
    device->SetTextureStageState(0, 3, 0);  // COLORARG2 DIFFUSE
    device->SetTextureStageState(0, 4, 2);  // ALPHAOP SELECTARG1
    device->SetTextureStageState(0, 5, 3);  // ALPHAARG1 TFACTOR
    ASSERT_EQ(device->DrawPrimitiveUP(4, 2, tri, sizeof(V)), D3D_OK);
    std::vector<uint32_t> p = pixels();
    // The top-left quarter (y up: object [0,1] is the upper half).
    EXPECT_EQ(p[4 * W + 4], 0x408020u);
    EXPECT_EQ(p[4 * W + 40], 0u);
    EXPECT_EQ(p[20 * W + 4], 0u);
    // COMPLEMENT of the factor: 1 - 0x40/255 in red.
    device->SetTextureStageState(0, 2, 3 | 0x10);
    ASSERT_EQ(device->DrawPrimitiveUP(4, 2, tri, sizeof(V)), D3D_OK);
    p = pixels();
    EXPECT_EQ(p[4 * W + 4], 0xbf7fdfu);
}

// Draws to the same target go on in one rendering across the state
// changes between them (blending, the texture factor, a guest program
// for the fixed-function one), from a vertex buffer and from caller
// memory alike; a clear begins another.
TEST_F(D3D9LayerDrawTest, DrawsToTheSameTargetShareOneRendering)
{
    struct V {
        float x, y, z;
        D3DCOLOR diffuse;
    };
    const V tri[3] = {
        {-1, -1, 0.5f, 0xff102030}, {-1, 3, 0.5f, 0xff102030}, {3, -1, 0.5f, 0xff102030}};
    IDirect3DVertexBuffer9 *vb = vertex_buffer(tri, sizeof tri);
    ASSERT_NE(vb, nullptr);
    IDirect3DPixelShader9 *ps_ = pixel_shader(colour_ps());
    ASSERT_NE(ps_, nullptr);
    device->SetFVF(fvf_xyz_diffuse);
    device->SetRenderState(137, 0); // LIGHTING off
    device->SetRenderState(22, 1);
    device->SetRenderState(19, 2); // SRCBLEND ONE
    device->SetRenderState(20, 2); // DESTBLEND ONE
    device->SetStreamSource(0, vb, 0, sizeof(V));
    clear(0);
    const uint64_t start = zuvo_d3d_test::renderings_begun();
    auto begun = [&] { return zuvo_d3d_test::renderings_begun() - start; };
    for (uint32_t d = 0; d < 8; d++) {
        device->SetRenderState(27, d & 1);                     // ALPHABLENDENABLE
        device->SetRenderState(60, 0xff000000u | d * 0x10203); // TEXTUREFACTOR
        device->SetPixelShader(d == 5 ? ps_ : nullptr);
        // (a draw from caller memory unbinds stream 0)
        device->SetStreamSource(0, vb, 0, sizeof(V));
        ASSERT_EQ(d % 3 ? device->DrawPrimitive(4, 0, 1)
                        : device->DrawPrimitiveUP(4, 1, tri, sizeof(V)),
                  D3D_OK)
            << d;
    }
    EXPECT_EQ(begun(), 1u);
    clear(0);
    device->SetStreamSource(0, vb, 0, sizeof(V));
    ASSERT_EQ(device->DrawPrimitive(4, 0, 1), D3D_OK);
    EXPECT_EQ(begun(), 2u);
    // The last draw: the vertex colour alone, blended onto the clear.
    EXPECT_EQ(pixels()[5 * W + 5], 0x102030u);
    device->SetPixelShader(nullptr);
    device->SetStreamSource(0, nullptr, 0, 0);
    ps_->Release();
    vb->Release();
}

// A guest pixel program drawing its c0: each draw shows the constants set
// for it, when they change back to what an earlier draw had and when the
// draws from caller memory have filled the renderer's ring (4 MiB) so that
// it starts afresh, while the constants stay as they were.
TEST_F(D3D9LayerDrawTest, EachDrawReadsTheConstantsSetForIt)
{
    Tokens vs_t = cat({{vs(2, 0)},
                       op(true, DCL, {usage(POSITION), dst(V, 0)}),
                       op(true, MOV, {dst(RASTOUT, 0), src(V, 0)}),
                       {end_token}});
    Tokens ps_t = cat({{ps(2, 0)}, op(true, MOV, {dst(OC, 0), src(C, 0)}), {end_token}});
    ASSERT_TRUE(bind_guest(vs_t, ps_t, {{0, 0, 3, 0, POSITION, 0}}));
    const float colours[3][4] = {
        {0.25f, 0.5f, 0.75f, 1}, {1, 0.125f, 0.5f, 1}, {0.0625f, 0.875f, 0.375f, 1}};
    auto drawn = [&] { return pixels()[9 * W + 17]; };
    auto want = [&](uint32_t i) { return rgb(colours[i][0], colours[i][1], colours[i][2]); };
    for (uint32_t i : {0u, 1u, 0u, 0u, 2u}) {
        ASSERT_EQ(device->SetPixelShaderConstantF(0, colours[i], 1), D3D_OK);
        ASSERT_EQ(device->DrawPrimitive(4, 0, 1), D3D_OK);
        EXPECT_LE(channel_difference(drawn(), want(i)), 1) << i;
    }
    // Draws in one rendering, each in a stripe of its own by the scissor:
    // the constants and the scissor of each, also where only one changes.
    device->SetRenderState(174, 1); // SCISSORTESTENABLE
    const uint32_t stripes[4] = {0, 1, 1, 2};
    clear(0xff000000);
    for (uint32_t k = 0; k < 4; k++) {
        const RECT r = {LONG(16 * k), 0, LONG(16 * k + 16), LONG(H)};
        ASSERT_EQ(device->SetScissorRect(&r), D3D_OK);
        ASSERT_EQ(device->SetPixelShaderConstantF(0, colours[stripes[k]], 1), D3D_OK);
        ASSERT_EQ(device->DrawPrimitive(4, 0, 1), D3D_OK);
    }
    std::vector<uint32_t> p = pixels();
    for (uint32_t k = 0; k < 4; k++) {
        EXPECT_LE(channel_difference(p[9 * W + 16 * k + 8], want(stripes[k])), 1) << k;
    }
    device->SetRenderState(174, 0);
    // 1 MiB of caller vertices a draw: the covering triangle, the rest at
    // one point.
    std::vector<float> up((1u << 20) / 4, 0.0f);
    for (size_t v = 0; v < up.size() / 4; v++) {
        up[4 * v + 3] = 1;
    }
    const float corners[3][2] = {{-1, -1}, {-1, 3}, {3, -1}};
    for (uint32_t v = 0; v < 3; v++) {
        up[4 * v] = corners[v][0];
        up[4 * v + 1] = corners[v][1];
    }
    const UINT triangles = UINT(up.size() / 4 / 3);
    for (uint32_t round = 0; round < 6; round++) {
        clear(0xff000000);
        ASSERT_EQ(device->DrawPrimitiveUP(4, triangles, up.data(), 16), D3D_OK) << round;
        EXPECT_LE(channel_difference(drawn(), want(2)), 1) << round;
        device->SetStreamSource(0, guest_vb, 0, cover_stride());
        clear(0xff000000);
        ASSERT_EQ(device->DrawPrimitive(4, 0, 1), D3D_OK);
        EXPECT_LE(channel_difference(drawn(), want(2)), 1) << round;
    }
}

// Draw-time refusals: the state is checked when a draw reads it, and a
// refused draw leaves the target as it was.
TEST_F(D3D9LayerDrawTest, DrawsWithIllegalStateAreRefused)
{
    const ScreenVertex quad[4] = {{0, 0, 0, 1, 0xffffffff},
                                  {64, 0, 0, 1, 0xffffffff},
                                  {0, 32, 0, 1, 0xffffffff},
                                  {64, 32, 0, 1, 0xffffffff}};
    device->SetFVF(fvf_xyzrhw_diffuse);
    device->SetRenderState(137, 0);
    // A draw the state allows first: each refusal below follows state
    // already found drawable.
    ASSERT_EQ(device->DrawPrimitiveUP(5, 2, quad, sizeof(ScreenVertex)), D3D_OK);
    clear(0xff000000);
    struct Case {
        const char *what;
        uint32_t state, value;
    } cases[] = {{"cull mode 7", 22, 7}, {"blend op 9", 171, 9}, {"z func 0", 23, 0}};
    for (const Case &c : cases) {
        DWORD old = 0;
        device->GetRenderState(c.state, &old);
        ASSERT_EQ(device->SetRenderState(c.state, c.value), D3D_OK) << c.what;
        EXPECT_EQ(device->DrawPrimitiveUP(5, 2, quad, sizeof(ScreenVertex)), D3DERR_INVALIDCALL)
            << c.what;
        device->SetRenderState(c.state, old);
    }
    ASSERT_EQ(device->SetSamplerState(0, 6, 12), D3D_OK); // MINFILTER 12
    EXPECT_EQ(device->DrawPrimitiveUP(5, 2, quad, sizeof(ScreenVertex)), D3DERR_INVALIDCALL);
    device->SetSamplerState(0, 6, 1);
    ASSERT_EQ(device->SetTextureStageState(1, 1, 99), D3D_OK); // COLOROP 99
    EXPECT_EQ(device->DrawPrimitiveUP(5, 2, quad, sizeof(ScreenVertex)), D3DERR_INVALIDCALL);
    device->SetTextureStageState(1, 1, 1);
    // An unknown primitive type, and an indexed draw without indices.
    EXPECT_EQ(device->DrawPrimitiveUP(7, 2, quad, sizeof(ScreenVertex)), D3DERR_INVALIDCALL);
    EXPECT_EQ(device->DrawIndexedPrimitive(4, 0, 0, 4, 0, 2), D3DERR_INVALIDCALL);
    std::vector<uint32_t> p = pixels();
    EXPECT_EQ(p[3 * W + 3], 0u);
    // The same state otherwise draws.
    device->SetRenderState(22, 1);
    ASSERT_EQ(device->DrawPrimitiveUP(5, 2, quad, sizeof(ScreenVertex)), D3D_OK);
    p = pixels();
    EXPECT_EQ(p[3 * W + 3], 0xffffffu);
}

} // namespace

namespace
{

// A 4x4 texture of distinct texels, drawn over the target by the
// fixed-function stage 0 (MODULATE with white) and by a guest ps_2_0 that
// samples it: each pixel at a texel's centre shows that texel.
// ps_2_0 / dcl t0 / dcl_2d s0 / texld r0, t0, s0 / mov oC0, r0
Tokens texture_ps()
{
    return cat({{ps(2, 0)},
                op(true, DCL, {0x80000000u, dst(T, 0)}),
                op(true, DCL, {sampler_kind(2), dst(S, 0)}),
                op(true, TEX, {dst(R, 0), src(T, 0), src(S, 0)}),
                op(true, MOV, {dst(OC, 0), src(R, 0)}),
                {end_token}});
}

TEST_F(D3D9LayerDrawTest, TexturesAreSampledByStagesAndShaders)
{
    IDirect3DTexture9 *tex = nullptr;
    ASSERT_EQ(device->CreateTexture(4, 4, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &tex, nullptr),
              D3D_OK);
    D3DLOCKED_RECT lr = {};
    ASSERT_EQ(tex->LockRect(0, &lr, nullptr, 0), D3D_OK);
    auto texel = [](uint32_t x, uint32_t y) {
        return 0xff000000u | (x * 60) << 16 | (y * 70) << 8 | 0x30;
    };
    for (uint32_t y = 0; y < 4; y++) {
        for (uint32_t x = 0; x < 4; x++) {
            reinterpret_cast<uint32_t *>(static_cast<uint8_t *>(lr.pBits) + y * lr.Pitch)[x] =
                texel(x, y);
        }
    }
    tex->UnlockRect(0);
    struct V {
        float x, y, z, rhw;
        D3DCOLOR diffuse;
        float u, v;
    };
    const V quad[4] = {{0, 0, 0, 1, 0xffffffff, 0, 0},
                       {64, 0, 0, 1, 0xffffffff, 1, 0},
                       {0, 32, 0, 1, 0xffffffff, 0, 1},
                       {64, 32, 0, 1, 0xffffffff, 1, 1}};
    device->SetFVF(0x004 | 0x040 | 0x100); // XYZRHW, DIFFUSE, TEX1
    device->SetRenderState(137, 0);
    device->SetRenderState(22, 1);
    device->SetTexture(0, tex);
    IDirect3DPixelShader9 *ps_ = pixel_shader(texture_ps());
    ASSERT_NE(ps_, nullptr);
    // The same without dcl_2d s0: the sampler is of the bound texture's kind.
    Tokens undeclared_t = cat({{ps(2, 0)},
                               op(true, DCL, {0x80000000u, dst(T, 0)}),
                               op(true, TEX, {dst(R, 0), src(T, 0), src(S, 0)}),
                               op(true, MOV, {dst(OC, 0), src(R, 0)}),
                               {end_token}});
    IDirect3DPixelShader9 *undeclared = pixel_shader(undeclared_t);
    ASSERT_NE(undeclared, nullptr);
    for (int shader : {0, 1, 2}) {
        SCOPED_TRACE(shader == 2 ? "ps_2_0 without dcl" : shader ? "ps_2_0" : "stage 0");
        clear(0xff000000);
        device->SetPixelShader(shader == 2 ? undeclared : shader ? ps_ : nullptr);
        ASSERT_EQ(device->DrawPrimitiveUP(5, 2, quad, sizeof(V)), D3D_OK);
        std::vector<uint32_t> p = pixels();
        for (uint32_t ty = 0; ty < 4; ty++) {
            for (uint32_t tx = 0; tx < 4; tx++) {
                EXPECT_EQ(p[(4 + 8 * ty) * W + 8 + 16 * tx], texel(tx, ty) & 0xffffff)
                    << "texel " << tx << "," << ty;
            }
        }
    }
    device->SetPixelShader(nullptr);
    device->SetTexture(0, nullptr);
    ps_->Release();
    undeclared->Release();
    tex->Release();
}

} // namespace

namespace
{

// The alpha test, of the fixed-function program and as a variant of a
// guest ps_2_0: four quads of alpha 0x40, 0x80, 0x81 and 0xc0 against a
// reference of 0x80 under each comparison function.
TEST_F(D3D9LayerDrawTest, AlphaTestKeepsWhatTheFunctionPasses)
{
    const uint8_t alphas[4] = {0x40, 0x80, 0x81, 0xc0};
    std::vector<ScreenVertex> v;
    for (uint32_t q = 0; q < 4; q++) {
        const float x0 = float(16 * q), x1 = x0 + 16;
        const D3DCOLOR c = uint32_t(alphas[q]) << 24 | 0xffffff;
        for (const ScreenVertex &p :
             {ScreenVertex{x0, 0, 0, 1, c}, ScreenVertex{x1, 0, 0, 1, c},
              ScreenVertex{x0, 32, 0, 1, c}, ScreenVertex{x0, 32, 0, 1, c},
              ScreenVertex{x1, 0, 0, 1, c}, ScreenVertex{x1, 32, 0, 1, c}}) {
            v.push_back(p);
        }
    }
    IDirect3DPixelShader9 *ps_ = pixel_shader(colour_ps());
    ASSERT_NE(ps_, nullptr);
    device->SetFVF(fvf_xyzrhw_diffuse);
    device->SetRenderState(137, 0);
    device->SetRenderState(22, 1);
    device->SetTextureStageState(0, 4, 2); // ALPHAOP SELECTARG1
    device->SetTextureStageState(0, 5, 0); // ALPHAARG1 DIFFUSE
    device->SetRenderState(15, 1);         // ALPHATESTENABLE
    device->SetRenderState(24, 0x80);      // ALPHAREF
    auto passes = [&](uint32_t func, uint8_t a) {
        switch (func) {
        case 1:
            return false;
        case 2:
            return a < 0x80;
        case 3:
            return a == 0x80;
        case 4:
            return a <= 0x80;
        case 5:
            return a > 0x80;
        case 6:
            return a != 0x80;
        case 7:
            return a >= 0x80;
        }
        return true;
    };
    for (bool shader : {false, true}) {
        device->SetPixelShader(shader ? ps_ : nullptr);
        for (uint32_t func = 1; func <= 8; func++) {
            SCOPED_TRACE(std::string(shader ? "ps_2_0" : "fixed function") + " func " +
                         std::to_string(func));
            clear(0xff000000);
            device->SetRenderState(25, func); // ALPHAFUNC
            ASSERT_EQ(device->DrawPrimitiveUP(4, 8, v.data(), sizeof(ScreenVertex)), D3D_OK);
            std::vector<uint32_t> p = pixels();
            for (uint32_t q = 0; q < 4; q++) {
                EXPECT_EQ(p[16 * W + 16 * q + 8], passes(func, alphas[q]) ? 0xffffffu : 0u)
                    << "alpha " << int(alphas[q]);
            }
        }
    }
    device->SetPixelShader(nullptr);
    device->SetRenderState(15, 0);
    ps_->Release();
}

} // namespace

namespace
{

// A guest program's clip planes are in clip space: with plane 2 set to
// keep x >= -0.2137 (and plane 0 set but not enabled), the pixels whose
// centre lies left of it are clipped.
TEST_F(D3D9LayerDrawTest, GuestClipPlanesClipInClipSpace)
{
    ASSERT_TRUE(
        bind_guest(colour_vs(), colour_ps(), {{0, 0, 3, 0, POSITION, 0}, {0, 16, 3, 0, COLOR, 0}}));
    const float keep_right[4] = {1, 0, 0, 0.2137f}, nothing[4] = {0, 0, 0, -1};
    ASSERT_EQ(device->SetClipPlane(2, keep_right), D3D_OK);
    ASSERT_EQ(device->SetClipPlane(0, nothing), D3D_OK);
    device->SetRenderState(152, 1u << 2);
    ASSERT_EQ(device->DrawPrimitive(4, 0, 1), D3D_OK);
    device->SetRenderState(152, 0);
    std::vector<uint32_t> p = pixels();
    const uint32_t colour = rgb(0.25f, 0.5f, 0.75f);
    for (uint32_t x = 0; x < W; x++) {
        const bool kept = 2.0f * float(x) / W - 1 >= -0.2137f;
        EXPECT_LE(channel_difference(p[10 * W + x], kept ? colour : 0), 1) << "pixel " << x;
    }
}

} // namespace

namespace
{

// A cube texture of six coloured faces sampled by ps_2_0's dcl_cube with
// a direction per quad, and a vs_3_0 that reads its colour from a texture
// with texldl: each quad shows the face or texel it names.
TEST_F(D3D9LayerDrawTest, CubeAndVertexSamplersReadTheirTextures)
{
    IDirect3DCubeTexture9 *cube = nullptr;
    ASSERT_EQ(device->CreateCubeTexture(2, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &cube, nullptr),
              D3D_OK);
    const uint32_t faces[6] = {0xff0000, 0x00ff00, 0x0000ff, 0xffff00, 0x00ffff, 0xff00ff};
    for (uint32_t f = 0; f < 6; f++) {
        D3DLOCKED_RECT lr = {};
        ASSERT_EQ(cube->LockRect(D3DCUBEMAP_FACES(f), 0, &lr, nullptr, 0), D3D_OK);
        for (uint32_t y = 0; y < 2; y++) {
            for (uint32_t x = 0; x < 2; x++) {
                reinterpret_cast<uint32_t *>(static_cast<uint8_t *>(lr.pBits) + y * lr.Pitch)[x] =
                    0xff000000u | faces[f];
            }
        }
        cube->UnlockRect(D3DCUBEMAP_FACES(f), 0);
    }
    // Six quads of 8x8 at (8k + 4, 4), each with the direction of face k
    // in its first texture coordinate set.
    struct CubeVertex {
        float x, y, z, rhw;
        float dir[3];
    };
    const float dirs[6][3] = {{1, 0.1f, 0.2f},  {-1, 0.2f, 0.1f}, {0.1f, 1, 0.2f},
                              {0.2f, -1, 0.1f}, {0.1f, 0.2f, 1},  {0.2f, 0.1f, -1}};
    std::vector<CubeVertex> v;
    for (uint32_t k = 0; k < 6; k++) {
        const float x0 = float(8 * k + 4), x1 = x0 + 8;
        const float *d = dirs[k];
        const float corners[6][2] = {{x0, 4}, {x1, 4}, {x0, 12}, {x0, 12}, {x1, 4}, {x1, 12}};
        for (const auto &c : corners) {
            v.push_back({c[0], c[1], 0, 1, {d[0], d[1], d[2]}});
        }
    }
    // ps_2_0 / dcl t0.xyz / dcl_cube s0 / texld r0, t0, s0 / mov oC0, r0
    Tokens ps_t = cat({{ps(2, 0)},
                       op(true, DCL, {0x80000000u, dst(T, 0, 0x7)}),
                       op(true, DCL, {sampler_kind(3), dst(S, 0)}),
                       op(true, TEX, {dst(R, 0), src(T, 0), src(S, 0)}),
                       op(true, MOV, {dst(OC, 0), src(R, 0)}),
                       {end_token}});
    // Programs that declare no sampler read it as the bound cube: ps_2_0
    // without dcl_cube s0, and ps_1_1 / tex t0 / mov r0, t0.
    Tokens undeclared_t = cat({{ps(2, 0)},
                               op(true, DCL, {0x80000000u, dst(T, 0, 0x7)}),
                               op(true, TEX, {dst(R, 0), src(T, 0), src(S, 0)}),
                               op(true, MOV, {dst(OC, 0), src(R, 0)}),
                               {end_token}});
    Tokens ps11_t = cat({{ps(1, 1)},
                         op(false, TEX, {dst(T, 0)}),
                         op(false, MOV, {dst(R, 0), src(T, 0)}),
                         {end_token}});
    device->SetFVF(0x004 | 0x100 | (1u << 16)); // XYZRHW, TEX1 of three
    device->SetRenderState(137, 0);
    device->SetRenderState(22, 1);
    device->SetTexture(0, cube);
    for (const Tokens *t : {&ps_t, &undeclared_t, &ps11_t}) {
        SCOPED_TRACE(t == &ps_t ? "dcl_cube" : t == &ps11_t ? "ps_1_1" : "no dcl");
        IDirect3DPixelShader9 *ps_ = pixel_shader(*t);
        ASSERT_NE(ps_, nullptr);
        clear(0);
        device->SetPixelShader(ps_);
        ASSERT_EQ(device->DrawPrimitiveUP(4, 12, v.data(), sizeof(CubeVertex)), D3D_OK);
        std::vector<uint32_t> p = pixels();
        for (uint32_t k = 0; k < 6; k++) {
            EXPECT_EQ(p[8 * W + 8 * k + 8], faces[k]) << "face " << k;
        }
        device->SetPixelShader(nullptr);
        ps_->Release();
    }
    device->SetTexture(0, nullptr);
    cube->Release();

    // vs_3_0 / def c0, 0.75, 0.25, 0, 0 / dcl_position v0 / dcl_2d s1 /
    // dcl_position o0 / dcl_color o1 / mov o0, v0 / texldl o1, c0, s1
    IDirect3DTexture9 *tex = nullptr;
    ASSERT_EQ(device->CreateTexture(2, 2, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &tex, nullptr),
              D3D_OK);
    D3DLOCKED_RECT lr = {};
    ASSERT_EQ(tex->LockRect(0, &lr, nullptr, 0), D3D_OK);
    const uint32_t texels[4] = {0xff102030, 0xff405060, 0xff708090, 0xffa0b0c0};
    for (uint32_t y = 0; y < 2; y++) {
        memcpy(static_cast<uint8_t *>(lr.pBits) + y * lr.Pitch, &texels[2 * y], 8);
    }
    tex->UnlockRect(0);
    Tokens vs_t = cat({{vs(3, 0)},
                       op(true, 81, {dst(C, 0), f(0.75f), f(0.25f), f(0), f(0)}),
                       op(true, DCL, {usage(POSITION), dst(V, 0)}),
                       op(true, DCL, {sampler_kind(2), dst(S, 1)}),
                       op(true, DCL, {usage(POSITION), dst(OUT, 0)}),
                       op(true, DCL, {usage(COLOR), dst(OUT, 1)}),
                       op(true, MOV, {dst(OUT, 0), src(V, 0)}),
                       op(true, 95, {dst(OUT, 1), src(C, 0), src(S, 1)}),
                       {end_token}});
    IDirect3DVertexShader9 *vs_ = vertex_shader(vs_t);
    IDirect3DPixelShader9 *colour = pixel_shader(colour_ps());
    IDirect3DVertexBuffer9 *vb = vertex_buffer(cover, sizeof cover);
    IDirect3DVertexDeclaration9 *decl = declaration({{0, 0, 3, 0, POSITION, 0}});
    ASSERT_TRUE(vs_ && colour && vb && decl);
    device->SetTexture(257 + 1, tex); // vertex sampler 1
    device->SetVertexShader(vs_);
    device->SetPixelShader(colour);
    device->SetVertexDeclaration(decl);
    device->SetStreamSource(0, vb, 0, sizeof(ClipVertex));
    clear(0xff000000);
    ASSERT_EQ(device->DrawPrimitive(4, 0, 1), D3D_OK);
    std::vector<uint32_t> p = pixels();
    // (0.75, 0.25) is the texel at column 1, row 0.
    EXPECT_EQ(p[10 * W + 10], texels[1] & 0xffffff);
    device->SetVertexShader(nullptr);
    device->SetPixelShader(nullptr);
    device->SetVertexDeclaration(nullptr);
    device->SetStreamSource(0, nullptr, 0, 0);
    device->SetTexture(258, nullptr);
    decl->Release();
    vb->Release();
    colour->Release();
    vs_->Release();
    tex->Release();
}

} // namespace

namespace
{

// ps_3_0's vPos holds the pixel's integer coordinates and vFace its
// facing: red and green show x / 64 and y / 32, blue is full on the
// clockwise (front) triangle and off on the counter-clockwise one.
TEST_F(D3D9LayerDrawTest, VposAndVfaceReadThePixel)
{
    constexpr uint32_t MISC_ = 17;
    Tokens ps_t = cat({{ps(3, 0)},
                       op(true, 81, {dst(C, 0), f(1.0f / 64), f(1.0f / 32), f(0), f(1)}),
                       op(true, 81, {dst(C, 1), f(1), f(0.5f), f(0), f(0)}),
                       op(true, DCL, {0x80000000u, dst(MISC_, 0, 0x3)}),
                       op(true, DCL, {0x80000000u, dst(MISC_, 1, 0x1)}),
                       op(true, MUL, {dst(R, 0, 0x3), src(MISC_, 0), src(C, 0)}),
                       op(true, ADD, {dst(R, 1, 0x1), src(MISC_, 1, 0x00), src(C, 1, 0x00)}),
                       op(true, MUL, {dst(R, 0, 0x4), src(R, 1, 0x00), src(C, 1, 0x55)}),
                       op(true, MOV, {dst(R, 0, 0x8), src(C, 0, 0xff)}),
                       op(true, MOV, {dst(OC, 0), src(R, 0)}),
                       {end_token}});
    IDirect3DPixelShader9 *ps_ = pixel_shader(ps_t);
    ASSERT_NE(ps_, nullptr);
    const ScreenVertex tris[6] = {{0, 0, 0, 1, 0},  {32, 0, 0, 1, 0},  {0, 32, 0, 1, 0},
                                  {32, 0, 0, 1, 0}, {32, 32, 0, 1, 0}, {64, 0, 0, 1, 0}};
    device->SetFVF(fvf_xyzrhw_diffuse);
    device->SetRenderState(137, 0);
    device->SetRenderState(22, 1);
    device->SetPixelShader(ps_);
    ASSERT_EQ(device->DrawPrimitiveUP(4, 2, tris, sizeof(ScreenVertex)), D3D_OK);
    std::vector<uint32_t> p = pixels();
    auto want = [](uint32_t x, uint32_t y, bool front) {
        return uint32_t(lrintf(float(x) * 255 / 64)) << 16 |
               uint32_t(lrintf(float(y) * 255 / 32)) << 8 | (front ? 0xffu : 0u);
    };
    const uint32_t front[3][2] = {{3, 5}, {10, 12}, {20, 2}},
                   back[3][2] = {{40, 2}, {50, 5}, {60, 1}};
    for (const auto &q : front) {
        EXPECT_LE(channel_difference(p[q[1] * W + q[0]], want(q[0], q[1], true)), 1)
            << std::hex << p[q[1] * W + q[0]] << " at " << std::dec << q[0] << "," << q[1];
    }
    for (const auto &q : back) {
        EXPECT_LE(channel_difference(p[q[1] * W + q[0]], want(q[0], q[1], false)), 1)
            << std::hex << p[q[1] * W + q[0]] << " at " << std::dec << q[0] << "," << q[1];
    }
    device->SetPixelShader(nullptr);
    ps_->Release();
}

} // namespace

namespace
{

// Fog after a guest ps_2_0: with vertex fog the vertex program's oFog is
// the factor; with table fog the pixel's depth goes through the formula.
// White drawn through blue fog at a factor of 0.25 (oFog) and 0.5 (linear
// fog from 0 to 1 at depth 0.5).
TEST_F(D3D9LayerDrawTest, FogFollowsGuestPixelPrograms)
{
    // vs_2_0 / def c0, 0.25, 0.5, 0, 0 / dcl_position v0 / mov oPos.xyw, v0 /
    // mov oPos.z, c0.y / mov oFog, c0.x
    Tokens vs_t = cat({{vs(2, 0)},
                       op(true, 81, {dst(C, 0), f(0.25f), f(0.5f), f(0), f(0)}),
                       op(true, DCL, {usage(POSITION), dst(V, 0)}),
                       op(true, MOV, {dst(RASTOUT, 0, 0xb), src(V, 0)}),
                       op(true, MOV, {dst(RASTOUT, 0, 0x4), src(C, 0, 0x55)}),
                       op(true, MOV, {dst(RASTOUT, 1, 0x1), src(C, 0, 0x00)}),
                       {end_token}});
    // ps_2_0 / def c0, 1, 1, 1, 1 / mov oC0, c0
    Tokens ps_t = cat({{ps(2, 0)},
                       op(true, 81, {dst(C, 0), f(1), f(1), f(1), f(1)}),
                       op(true, MOV, {dst(OC, 0), src(C, 0)}),
                       {end_token}});
    ASSERT_TRUE(bind_guest(vs_t, ps_t, {{0, 0, 3, 0, POSITION, 0}}));
    device->SetRenderState(28, 1);          // FOGENABLE
    device->SetRenderState(34, 0xff0000ff); // FOGCOLOR
    const float zero = 0, one = 1;
    DWORD bits;
    memcpy(&bits, &zero, 4);
    device->SetRenderState(36, bits); // FOGSTART
    memcpy(&bits, &one, 4);
    device->SetRenderState(37, bits); // FOGEND
    struct Case {
        const char *name;
        DWORD table;
        float factor;
    } cases[] = {{"vertex fog", 0, 0.25f}, {"table linear", 3, 0.5f}};
    for (const Case &c : cases) {
        clear(0xff000000);
        device->SetRenderState(35, c.table); // FOGTABLEMODE
        ASSERT_EQ(device->DrawPrimitive(4, 0, 1), D3D_OK) << c.name;
        const uint32_t want = rgb(c.factor, c.factor, c.factor + (1 - c.factor));
        std::vector<uint32_t> p = pixels();
        EXPECT_LE(channel_difference(p[9 * W + 17], want), 1)
            << c.name << ": " << std::hex << p[9 * W + 17] << " want " << want;
    }
    // Fixed-function vertices give the guest program their vertex fog:
    // linear from 0 to 1 at a camera-space depth of 0.5.
    struct V {
        float x, y, z;
        D3DCOLOR diffuse;
    };
    const V tri[3] = {
        {-1, -1, 0.5f, 0xffffffff}, {-1, 3, 0.5f, 0xffffffff}, {3, -1, 0.5f, 0xffffffff}};
    device->SetVertexShader(nullptr);
    device->SetFVF(fvf_xyz_diffuse);
    device->SetRenderState(137, 0);
    device->SetRenderState(35, 0);  // FOGTABLEMODE NONE
    device->SetRenderState(140, 3); // FOGVERTEXMODE LINEAR
    clear(0xff000000);
    ASSERT_EQ(device->DrawPrimitiveUP(4, 1, tri, sizeof(V)), D3D_OK);
    std::vector<uint32_t> p = pixels();
    EXPECT_LE(channel_difference(p[9 * W + 17], rgb(0.5f, 0.5f, 1)), 1)
        << std::hex << p[9 * W + 17];
    device->SetRenderState(140, 0);
    device->SetRenderState(28, 0);
}

} // namespace

namespace
{

// vs_2_0 / dcl_position v0 / dcl_color v1 / mov oPos, v0 / mul oD0, v1, c0
Tokens scaled_colour_vs()
{
    return cat({{vs(2, 0)},
                op(true, DCL, {usage(POSITION), dst(V, 0)}),
                op(true, DCL, {usage(COLOR), dst(V, 1)}),
                op(true, MOV, {dst(RASTOUT, 0), src(V, 0)}),
                op(true, MUL, {dst(ATTROUT, 0), src(V, 1), src(C, 0)}),
                {end_token}});
}

// The same with the colour's w in every channel, scaled by c1.
Tokens scaled_w_vs()
{
    return cat({{vs(2, 0)},
                op(true, DCL, {usage(POSITION), dst(V, 0)}),
                op(true, DCL, {usage(COLOR), dst(V, 1)}),
                op(true, MOV, {dst(RASTOUT, 0), src(V, 0)}),
                op(true, MUL, {dst(ATTROUT, 0), src(V, 1, 0xff), src(C, 1)}),
                {end_token}});
}

uint16_t half_of(float x)
{
    // Exact for the values used: powers of two times small integers.
    uint32_t b;
    memcpy(&b, &x, 4);
    return uint16_t(((b >> 16) & 0x8000) | ((((b >> 23) & 0xff) - 112) << 10) |
                    ((b >> 13) & 0x3ff));
}

// Every declaration type read as the vertex colour: raw bytes of the type
// scaled back into [0, 1] by c0, against the value the type stands for.
TEST_F(D3D9LayerDrawTest, EveryDeclarationTypeReadsItsValue)
{
    struct Case {
        uint8_t type;
        std::vector<uint8_t> bytes;
        float scale;
        float want[4];  // before the scale; missing components are 0, 0, 0, 1
        uint32_t check; // components compared
    };
    auto raw = [](std::initializer_list<float> f) {
        std::vector<uint8_t> b(f.size() * 4);
        memcpy(b.data(), f.begin(), b.size());
        return b;
    };
    auto shorts = [](std::initializer_list<int> v) {
        std::vector<uint8_t> b;
        for (int x : v) {
            b.push_back(uint8_t(x));
            b.push_back(uint8_t(x >> 8));
        }
        return b;
    };
    auto word = [](uint32_t w) {
        return std::vector<uint8_t>{uint8_t(w), uint8_t(w >> 8), uint8_t(w >> 16),
                                    uint8_t(w >> 24)};
    };
    const Case cases[] = {
        {0, raw({0.25f}), 1, {0.25f, 0, 0, 1}, 0xf},
        {1, raw({0.25f, 0.5f}), 1, {0.25f, 0.5f, 0, 1}, 0xf},
        {2, raw({0.25f, 0.5f, 0.75f}), 1, {0.25f, 0.5f, 0.75f, 1}, 0xf},
        {3, raw({0.25f, 0.5f, 0.75f, 0.125f}), 1, {0.25f, 0.5f, 0.75f, 0.125f}, 0xf},
        {4, word(0x80402010), 1, {0x40 / 255.0f, 0x20 / 255.0f, 0x10 / 255.0f, 0x80 / 255.0f}, 0xf},
        {5, {10, 20, 30, 40}, 1 / 255.0f, {10, 20, 30, 40}, 0xf},
        {6, shorts({100, 200}), 1 / 1000.0f, {100, 200, 0, 1}, 0xf},
        {7, shorts({100, 200, 300, 400}), 1 / 1000.0f, {100, 200, 300, 400}, 0xf},
        {8, {64, 128, 192, 255}, 1, {64 / 255.0f, 128 / 255.0f, 192 / 255.0f, 1}, 0xf},
        {9, shorts({16384, 8192}), 1, {16384 / 32767.0f, 8192 / 32767.0f, 0, 1}, 0xf},
        {10,
         shorts({16384, 8192, 4096, 32767}),
         1,
         {16384 / 32767.0f, 8192 / 32767.0f, 4096 / 32767.0f, 1},
         0xf},
        {11, shorts({32768, 16384}), 1, {32768 / 65535.0f, 16384 / 65535.0f, 0, 1}, 0xf},
        {12,
         shorts({32768, 16384, 8192, 65535}),
         1,
         {32768 / 65535.0f, 16384 / 65535.0f, 8192 / 65535.0f, 1},
         0xf},
        // The 10-bit types expand to (x, y, z, 1): the top two bits (3,
        // which would read as 3 and -1) are not w.
        {13, word(100 | 200 << 10 | 300 << 20 | 3u << 30), 1 / 1000.0f, {100, 200, 300, 1}, 0xf},
        {14, word(256 | 128 << 10 | 511 << 20 | 3u << 30), 1, {256 / 511.0f, 128 / 511.0f, 1, 1},
         0xf},
        {15, shorts({half_of(0.25f), half_of(0.5f)}), 1, {0.25f, 0.5f, 0, 1}, 0xf},
        {16,
         shorts({half_of(0.25f), half_of(0.5f), half_of(0.75f), half_of(0.125f)}),
         1,
         {0.25f, 0.5f, 0.75f, 0.125f},
         0xf},
    };
    IDirect3DVertexShader9 *vs_ = vertex_shader(scaled_colour_vs());
    IDirect3DVertexShader9 *w_vs = vertex_shader(scaled_w_vs());
    IDirect3DPixelShader9 *ps_ = pixel_shader(colour_ps());
    ASSERT_TRUE(vs_ && w_vs && ps_);
    device->SetVertexShader(vs_);
    device->SetPixelShader(ps_);
    device->SetRenderState(22, 1);
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.type));
        struct V {
            float pos[4];
            uint8_t attribute[16];
        } v[3] = {{{-1, -1, 0, 1}, {}}, {{-1, 3, 0, 1}, {}}, {{3, -1, 0, 1}, {}}};
        for (V &x : v) {
            memcpy(x.attribute, c.bytes.data(), c.bytes.size());
        }
        IDirect3DVertexDeclaration9 *decl =
            declaration({{0, 0, 3, 0, POSITION, 0}, {0, 16, c.type, 0, COLOR, 0}});
        ASSERT_NE(decl, nullptr);
        device->SetVertexDeclaration(decl);
        // A w of 1 is scaled by a quarter, so that it stands apart from 0
        // and from what the 10-bit types' 2-bit fields hold.
        const float w_scale = c.want[3] == 1 ? 0.25f : c.scale;
        const float scale[8] = {c.scale, c.scale, c.scale, c.scale,
                                w_scale, w_scale, w_scale, w_scale};
        device->SetVertexShaderConstantF(0, scale, 2);
        // The oD0 of a colour write holds [0, 1]: red, green, blue shown,
        // alpha through a second draw into every channel.
        device->SetVertexShader(vs_);
        clear(0);
        ASSERT_EQ(device->DrawPrimitiveUP(4, 1, v, sizeof(V)), D3D_OK);
        std::vector<uint32_t> p = pixels();
        const uint32_t got = p[5 * W + 5];
        for (int k = 0; k < 3; k++) {
            if (c.check >> k & 1) {
                const int want = int(lrintf(std::min(1.0f, c.want[k] * c.scale) * 255));
                const int have = int((got >> (16 - 8 * k)) & 0xff);
                EXPECT_LE(abs(have - want), 1) << "component " << k;
            }
        }
        if (c.check >> 3 & 1) {
            device->SetVertexShader(w_vs);
            clear(0);
            ASSERT_EQ(device->DrawPrimitiveUP(4, 1, v, sizeof(V)), D3D_OK);
            const int want = int(lrintf(std::clamp(c.want[3] * w_scale, 0.0f, 1.0f) * 255));
            const int have = int((pixels()[5 * W + 5] >> 16) & 0xff);
            EXPECT_LE(abs(have - want), 1) << "component 3";
        }
        decl->Release();
    }
    device->SetVertexDeclaration(nullptr);
    device->SetVertexShader(nullptr);
    device->SetPixelShader(nullptr);
    vs_->Release();
    w_vs->Release();
    ps_->Release();
}

// Instancing: stream 0 holds a quad's corners (indexed, three instances),
// stream 1 one offset and colour per instance; and a draw reading past
// its buffer's end draws zeros, never other memory.
TEST_F(D3D9LayerDrawTest, InstancedStreamsAndDrawsPastTheBuffer)
{
    // vs_2_0 / dcl_position v0 / dcl_texcoord v1 / dcl_color v2 /
    // add oPos, v0, v1 / mov oD0, v2
    Tokens vs_t = cat({{vs(2, 0)},
                       op(true, DCL, {usage(POSITION), dst(V, 0)}),
                       op(true, DCL, {usage(TEXCOORD), dst(V, 1)}),
                       op(true, DCL, {usage(COLOR), dst(V, 2)}),
                       op(true, ADD, {dst(RASTOUT, 0), src(V, 0), src(V, 1)}),
                       op(true, MOV, {dst(ATTROUT, 0), src(V, 2)}),
                       {end_token}});
    IDirect3DVertexShader9 *vs_ = vertex_shader(vs_t);
    IDirect3DPixelShader9 *ps_ = pixel_shader(colour_ps());
    // A quad of 8x8 pixels at the top-left corner, in clip space.
    const float corners[4][4] = {{-1, 1, 0, 1},
                                 {-1 + 16.0f / W, 1, 0, 1},
                                 {-1, 1 - 16.0f / H, 0, 1},
                                 {-1 + 16.0f / W, 1 - 16.0f / H, 0, 1}};
    struct Instance {
        float offset[4];
        D3DCOLOR colour;
    } instances[3] = {{{0, 0, 0, 0}, 0xffff0000},
                      {{32.0f / W, 0, 0, 0}, 0xff00ff00},
                      {{64.0f / W, -32.0f / H, 0, 0}, 0xff0000ff}};
    IDirect3DVertexBuffer9 *vb0 = vertex_buffer(corners, sizeof corners);
    IDirect3DVertexBuffer9 *vb1 = vertex_buffer(instances, sizeof instances);
    const uint16_t idx[6] = {0, 1, 2, 2, 1, 3};
    IDirect3DIndexBuffer9 *ib = index_buffer(idx, sizeof idx);
    ASSERT_NE(ib, nullptr);
    IDirect3DVertexDeclaration9 *decl = declaration(
        {{0, 0, 3, 0, POSITION, 0}, {1, 0, 3, 0, TEXCOORD, 0}, {1, 16, 4, 0, COLOR, 0}});
    ASSERT_TRUE(vs_ && ps_ && vb0 && vb1 && decl);
    device->SetVertexShader(vs_);
    device->SetPixelShader(ps_);
    device->SetVertexDeclaration(decl);
    device->SetStreamSource(0, vb0, 0, 16);
    device->SetStreamSource(1, vb1, 0, sizeof(Instance));
    device->SetIndices(ib);
    device->SetRenderState(22, 1);
    ASSERT_EQ(device->SetStreamSourceFreq(0, (1u << 30) | 3), D3D_OK); // INDEXEDDATA, 3
    ASSERT_EQ(device->SetStreamSourceFreq(1, (2u << 30) | 1), D3D_OK); // INSTANCEDATA, 1
    ASSERT_EQ(device->DrawIndexedPrimitive(4, 0, 0, 4, 0, 2), D3D_OK);
    std::vector<uint32_t> px = pixels();
    EXPECT_EQ(px[4 * W + 4], 0xff0000u);
    EXPECT_EQ(px[4 * W + 20], 0x00ff00u);
    EXPECT_EQ(px[20 * W + 36], 0x0000ffu);
    EXPECT_EQ(px[4 * W + 36], 0u);
    device->SetStreamSourceFreq(0, 1);
    device->SetStreamSourceFreq(1, 1);
    // 300 triangles from a buffer of four vertices: what lies past the
    // end reads as zeros.
    ASSERT_EQ(device->DrawPrimitive(4, 0, 300), D3D_OK);
    ASSERT_EQ(device->DrawIndexedPrimitive(4, 1000, 0, 4, 0, 2), D3D_OK);
    px = pixels();
    EXPECT_EQ(px[4 * W + 4], 0xff0000u);
    device->SetVertexShader(nullptr);
    device->SetPixelShader(nullptr);
    device->SetVertexDeclaration(nullptr);
    device->SetStreamSource(0, nullptr, 0, 0);
    device->SetStreamSource(1, nullptr, 0, 0);
    device->SetIndices(nullptr);
    decl->Release();
    ib->Release();
    vb1->Release();
    vb0->Release();
    vs_->Release();
    ps_->Release();
}

} // namespace

namespace
{

float srgb_encode(float x)
{
    return x <= 0.0031308f ? 12.92f * x : 1.055f * powf(x, 1 / 2.4f) - 0.055f;
}
float srgb_decode(float x)
{
    return x <= 0.04045f ? x / 12.92f : powf((x + 0.055f) / 1.055f, 2.4f);
}

// SRGBWRITEENABLE encodes what is written to the target, SRGBTEXTURE
// decodes what a stage samples.
TEST_F(D3D9LayerDrawTest, SrgbWriteAndTextureConvert)
{
    const ScreenVertex quad[4] = {{0, 0, 0, 1, 0xff808080},
                                  {64, 0, 0, 1, 0xff808080},
                                  {0, 32, 0, 1, 0xff808080},
                                  {64, 32, 0, 1, 0xff808080}};
    device->SetFVF(fvf_xyzrhw_diffuse);
    device->SetRenderState(137, 0);
    device->SetRenderState(22, 1);
    device->SetRenderState(194, 1); // SRGBWRITEENABLE
    ASSERT_EQ(device->DrawPrimitiveUP(5, 2, quad, sizeof(ScreenVertex)), D3D_OK);
    device->SetRenderState(194, 0);
    const int encoded = int(lrintf(srgb_encode(128 / 255.0f) * 255));
    std::vector<uint32_t> p = pixels();
    EXPECT_LE(channel_difference(p[5 * W + 5], uint32_t(encoded) * 0x010101), 1)
        << std::hex << p[5 * W + 5];

    IDirect3DTexture9 *tex = nullptr;
    ASSERT_EQ(device->CreateTexture(1, 1, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &tex, nullptr),
              D3D_OK);
    D3DLOCKED_RECT lr = {};
    ASSERT_EQ(tex->LockRect(0, &lr, nullptr, 0), D3D_OK);
    *static_cast<uint32_t *>(lr.pBits) = 0xffbcbcbc;
    tex->UnlockRect(0);
    struct V {
        float x, y, z, rhw;
        D3DCOLOR diffuse;
        float u, v;
    };
    const V tq[4] = {{0, 0, 0, 1, 0xffffffff, 0.5f, 0.5f},
                     {64, 0, 0, 1, 0xffffffff, 0.5f, 0.5f},
                     {0, 32, 0, 1, 0xffffffff, 0.5f, 0.5f},
                     {64, 32, 0, 1, 0xffffffff, 0.5f, 0.5f}};
    device->SetFVF(0x004 | 0x040 | 0x100);
    device->SetTexture(0, tex);
    device->SetTextureStageState(0, 1, 2); // SELECTARG1
    device->SetSamplerState(0, 11, 1);     // SRGBTEXTURE
    ASSERT_EQ(device->DrawPrimitiveUP(5, 2, tq, sizeof(V)), D3D_OK);
    const int decoded = int(lrintf(srgb_decode(0xbc / 255.0f) * 255));
    p = pixels();
    EXPECT_LE(channel_difference(p[5 * W + 5], uint32_t(decoded) * 0x010101), 1)
        << std::hex << p[5 * W + 5];
    device->SetSamplerState(0, 11, 0);
    device->SetTexture(0, nullptr);
    tex->Release();
}

} // namespace

namespace
{

// Depth and stencil state at draw time: a far quad then a near one with
// LESS keeps the near one's colour where they overlap, GREATER the far
// one's, unless ZWRITEENABLE was off for the far one (no depth left); a
// stencil written by one quad masks the next with EQUAL.
TEST_F(D3D9LayerDrawTest, DepthAndStencilStateDecideWhatIsKept)
{
    IDirect3DSurface9 *ds = nullptr;
    ASSERT_EQ(device->CreateDepthStencilSurface(W, H, D3DFMT_D24S8, D3DMULTISAMPLE_NONE, 0, FALSE,
                                                &ds, nullptr),
              D3D_OK);
    ASSERT_EQ(device->SetDepthStencilSurface(ds), D3D_OK);
    auto quad = [](float x0, float x1, float z, D3DCOLOR c) {
        return std::vector<ScreenVertex>{
            {x0, 0, z, 1, c}, {x1, 0, z, 1, c}, {x0, 32, z, 1, c}, {x1, 32, z, 1, c}};
    };
    const std::vector<ScreenVertex> far_q = quad(0, 40, 0.75f, 0xffff0000),
                                    near_q = quad(24, 64, 0.25f, 0xff00ff00);
    device->SetFVF(fvf_xyzrhw_diffuse);
    device->SetRenderState(137, 0);
    device->SetRenderState(22, 1);
    device->SetRenderState(7, 1); // ZENABLE
    struct Case {
        const char *name;
        DWORD func, write_first;
        uint32_t overlap;
    } cases[] = {{"less", 2, 1, 0x00ff00},
                 {"greater", 5, 1, 0xff0000},
                 {"greater, far quad not written", 5, 0, 0x00ff00}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // GREATER passes against a cleared depth of 0.
        ASSERT_EQ(device->Clear(0, nullptr, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER, 0xff000000,
                                c.func == 5 ? 0.0f : 1.0f, 0),
                  D3D_OK);
        device->SetRenderState(23, c.func); // ZFUNC
        device->SetRenderState(14, c.write_first);
        ASSERT_EQ(device->DrawPrimitiveUP(5, 2, far_q.data(), sizeof(ScreenVertex)), D3D_OK);
        device->SetRenderState(14, 1);
        ASSERT_EQ(device->DrawPrimitiveUP(5, 2, near_q.data(), sizeof(ScreenVertex)), D3D_OK);
        std::vector<uint32_t> p = pixels();
        EXPECT_EQ(p[16 * W + 10], 0xff0000u);
        EXPECT_EQ(p[16 * W + 30], c.overlap);
        EXPECT_EQ(p[16 * W + 50], 0x00ff00u);
    }
    // Stencil: the far quad writes 1 (REPLACE, always), the near one draws
    // only where the stencil equals 1.
    device->SetRenderState(7, 0);
    ASSERT_EQ(device->Clear(0, nullptr, D3DCLEAR_TARGET | D3DCLEAR_STENCIL, 0xff000000, 1, 0),
              D3D_OK);
    device->SetRenderState(52, 1); // STENCILENABLE
    device->SetRenderState(57, 1); // STENCILREF
    device->SetRenderState(56, 8); // STENCILFUNC ALWAYS
    device->SetRenderState(55, 3); // STENCILPASS REPLACE
    ASSERT_EQ(device->DrawPrimitiveUP(5, 2, far_q.data(), sizeof(ScreenVertex)), D3D_OK);
    device->SetRenderState(56, 3); // EQUAL
    device->SetRenderState(55, 1); // KEEP
    ASSERT_EQ(device->DrawPrimitiveUP(5, 2, near_q.data(), sizeof(ScreenVertex)), D3D_OK);
    std::vector<uint32_t> p = pixels();
    EXPECT_EQ(p[16 * W + 10], 0xff0000u);
    EXPECT_EQ(p[16 * W + 30], 0x00ff00u);
    EXPECT_EQ(p[16 * W + 50], 0u);
    device->SetRenderState(52, 0);
    device->SetDepthStencilSurface(nullptr);
    ds->Release();
}

} // namespace

namespace
{

// SHADEMODE FLAT gives the whole triangle its first vertex's colour, for
// the fixed-function program and a guest ps_2_0 alike; GOURAUD blends.
TEST_F(D3D9LayerDrawTest, FlatShadingTakesTheFirstVertexColour)
{
    const ScreenVertex tri[3] = {
        {0, 0, 0, 1, 0xffff0000}, {128, 0, 0, 1, 0xff00ff00}, {0, 64, 0, 1, 0xff0000ff}};
    IDirect3DPixelShader9 *ps_ = pixel_shader(colour_ps());
    ASSERT_NE(ps_, nullptr);
    device->SetFVF(fvf_xyzrhw_diffuse);
    device->SetRenderState(137, 0);
    device->SetRenderState(22, 1);
    for (bool shader : {false, true}) {
        SCOPED_TRACE(shader ? "ps_2_0" : "fixed function");
        device->SetPixelShader(shader ? ps_ : nullptr);
        for (DWORD mode : {1u, 2u}) {
            clear(0xff000000);
            device->SetRenderState(9, mode); // SHADEMODE
            ASSERT_EQ(device->DrawPrimitiveUP(4, 1, tri, sizeof(ScreenVertex)), D3D_OK);
            std::vector<uint32_t> p = pixels();
            if (mode == 1) {
                EXPECT_EQ(p[10 * W + 30], 0xff0000u);
                EXPECT_EQ(p[20 * W + 5], 0xff0000u);
            } else {
                EXPECT_NE(p[10 * W + 30], 0xff0000u);
                EXPECT_GT(p[10 * W + 30] & 0xff00, 0u);
            }
        }
    }
    device->SetRenderState(9, 2);
    device->SetPixelShader(nullptr);
    ps_->Release();
}

} // namespace

namespace
{

DWORD bits_of(float x)
{
    DWORD b;
    memcpy(&b, &x, 4);
    return b;
}

// A white point of SIZE (even) about (CX, CY) in P, along its row and
// column through the centre: lit inside, dark a pixel past its edge; the
// pixels at the edge are left out (it lies on their centres).
void expect_square(const std::vector<uint32_t> &p, int cx, int cy, int size)
{
    const int half = size / 2;
    for (int d = -half - 2; d <= half + 1; d++) {
        const bool lit = d >= -half + 1 && d <= half - 2;
        const bool dark = d <= -half - 2 || d >= half + 1;
        for (uint32_t v : {p[cy * int(W) + cx + d], p[(cy + d) * int(W) + cx]}) {
            if (lit) {
                EXPECT_EQ(v, 0xffffffu) << "offset " << d;
            } else if (dark) {
                EXPECT_EQ(v, 0u) << "offset " << d;
            }
        }
    }
}

// A point sprite of POINTSIZE 8 at (20, 12) takes its texture coordinates
// across the point, (0, 0) at its upper left to (1, 1) at its lower right,
// so that each of its 8x8 pixels shows the texel of its place in an 8x8
// texture; the vertex's own coordinates (texel 7,7) stay without
// POINTSPRITEENABLE. For the fixed function's stage 0 and a ps_2_0.
TEST_F(D3D9LayerDrawTest, PointSpritesTakeTheirCoordinatesAcrossThePoint)
{
    auto texel = [](int x, int y) {
        return 0xff000000u | uint32_t(x * 32 + 16) << 16 | uint32_t(y * 32 + 16) << 8 | 0x40;
    };
    IDirect3DTexture9 *tex = pattern_texture(texel, {0}, 8);
    ASSERT_NE(tex, nullptr);
    struct V {
        float x, y, z, rhw;
        D3DCOLOR diffuse;
        float u, v;
    };
    const V point[1] = {{20, 12, 0, 1, 0xffffffff, 0.99f, 0.99f}};
    device->SetFVF(0x004 | 0x040 | 0x100); // XYZRHW, DIFFUSE, TEX1
    device->SetRenderState(137, 0);
    device->SetRenderState(154, bits_of(8));
    IDirect3DPixelShader9 *ps_ = pixel_shader(texture_ps());
    ASSERT_NE(ps_, nullptr);
    for (DWORD sprite : {1u, 0u}) {
        for (bool shader : {false, true}) {
            SCOPED_TRACE(testing::Message()
                         << (shader ? "ps_2_0" : "stage 0") << " sprite " << sprite);
            clear(0xff000000);
            device->SetPixelShader(shader ? ps_ : nullptr);
            device->SetRenderState(156, sprite);
            ASSERT_EQ(device->DrawPrimitiveUP(1, 1, point, sizeof(V)), D3D_OK);
            std::vector<uint32_t> p = pixels();
            for (uint32_t y = 6; y < 18; y++) {
                for (uint32_t x = 14; x < 26; x++) {
                    bool in = x >= 16 && x < 24 && y >= 8 && y < 16;
                    uint32_t want = !in ? 0 : sprite ? texel(x - 16, y - 8) : texel(7, 7);
                    ASSERT_EQ(p[y * W + x], want & 0xffffff) << "pixel " << x << "," << y;
                }
            }
        }
    }
    device->SetRenderState(156, 0);
    device->SetRenderState(154, bits_of(1));
    device->SetPixelShader(nullptr);
    device->SetTexture(0, nullptr);
    ps_->Release();
    tex->Release();
}

// A vertex program's point size (oPts) sizes its point, within
// POINTSIZE_MIN (4) and POINTSIZE_MAX (10), whatever POINTSIZE says: 6
// stays 6, 20 draws 10 and 0.5 draws 4. The pixels next to a point's edge
// are left out.
TEST_F(D3D9LayerDrawTest, AVertexProgramsPointSizeSizesItsPoint)
{
    // vs_2_0: dcl_position v0 / dcl_psize v1 / dcl_color v2 / mov oPos, v0 /
    // mov oPts.x, v1.x / mov oD0, v2
    const Tokens vs_t = cat({{vs(2, 0)},
                             op(true, DCL, {usage(POSITION), dst(V, 0)}),
                             op(true, DCL, {usage(PSIZE), dst(V, 1)}),
                             op(true, DCL, {usage(COLOR), dst(V, 2)}),
                             op(true, MOV, {dst(RASTOUT, 0), src(V, 0)}),
                             op(true, MOV, {dst(RASTOUT, 2, 0x1), src(V, 1, 0x00)}),
                             op(true, MOV, {dst(ATTROUT, 0), src(V, 2)}),
                             {end_token}});
    struct P {
        float pos[4];
        float size;
        D3DCOLOR colour;
    };
    struct Case {
        uint32_t cx, cy; // the centre in pixels
        float size;
        uint32_t drawn;
    } cases[] = {{12, 16, 6, 6}, {32, 16, 20, 10}, {52, 16, 0.5f, 4}};
    std::vector<P> points;
    for (const Case &c : cases) {
        points.push_back(
            {{float(c.cx) * 2 / W - 1, 1 - float(c.cy) * 2 / H, 0, 1}, c.size, 0xffffffff});
    }
    guest_vs = vertex_shader(vs_t);
    guest_ps = pixel_shader(colour_ps());
    guest_decl =
        declaration({{0, 0, 3, 0, POSITION, 0}, {0, 16, 0, 0, PSIZE, 0}, {0, 20, 4, 0, COLOR, 0}});
    ASSERT_TRUE(guest_vs && guest_ps && guest_decl);
    device->SetVertexShader(guest_vs);
    device->SetPixelShader(guest_ps);
    device->SetVertexDeclaration(guest_decl);
    device->SetRenderState(154, bits_of(1));
    device->SetRenderState(155, bits_of(4));
    device->SetRenderState(166, bits_of(10));
    ASSERT_EQ(device->DrawPrimitiveUP(1, 3, points.data(), sizeof(P)), D3D_OK);
    std::vector<uint32_t> p = pixels();
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "size " << c.size);
        expect_square(p, int(c.cx), int(c.cy), int(c.drawn));
    }
    device->SetRenderState(155, bits_of(1));
    device->SetRenderState(166, bits_of(64));
}

// The fixed function's point sizes: a vertex's own (PSIZE) for
// pre-transformed points, and with POINTSCALEENABLE the size scaled by the
// viewport's height (32) and 1 / sqrt(A + B d + C d^2) for the eye
// distance d: POINTSIZE 0.5 with C = 1 gives 8 at d = 2 and 4 at d = 4;
// with A = 1 and B = C = 0, 0.25 gives 8 at any distance.
TEST_F(D3D9LayerDrawTest, FixedFunctionPointsTakeTheVertexSizeOrTheScaledOne)
{
    device->SetRenderState(137, 0);
    device->SetRenderState(154, bits_of(1));
    struct Sized {
        float x, y, z, rhw, size;
        D3DCOLOR diffuse;
    };
    const Sized sized[2] = {{12, 16, 0, 1, 6, 0xffffffff}, {44, 16, 0, 1, 10, 0xffffffff}};
    device->SetFVF(0x004 | 0x020 | 0x040); // XYZRHW, PSIZE, DIFFUSE
    ASSERT_EQ(device->DrawPrimitiveUP(1, 2, sized, sizeof(Sized)), D3D_OK);
    std::vector<uint32_t> p = pixels();
    {
        SCOPED_TRACE("vertex size 6");
        expect_square(p, 12, 16, 6);
    }
    {
        SCOPED_TRACE("vertex size 10");
        expect_square(p, 44, 16, 10);
    }

    struct Plain {
        float x, y, z;
        D3DCOLOR diffuse;
    };
    D3DMATRIX identity = {}, proj = {};
    for (int i = 0; i < 4; i++) {
        identity.m[i][i] = proj.m[i][i] = 1;
    }
    proj.m[2][2] = 0.1f; // z within the depth range
    device->SetTransform(D3DTRANSFORMSTATETYPE(256), &identity);
    device->SetTransform(D3DTRANSFORMSTATETYPE(2), &identity);
    device->SetTransform(D3DTRANSFORMSTATETYPE(3), &proj);
    device->SetFVF(fvf_xyz_diffuse);
    device->SetRenderState(157, 1);
    const struct {
        float size, a, c, z;
        int drawn;
    } cases[] = {{0.5f, 0, 1, 2, 8}, {0.5f, 0, 1, 4, 4}, {0.25f, 1, 0, 4, 8}};
    for (const auto &k : cases) {
        SCOPED_TRACE(testing::Message() << "scaled " << k.size << " at " << k.z);
        clear(0xff000000);
        device->SetRenderState(154, bits_of(k.size));
        device->SetRenderState(158, bits_of(k.a));
        device->SetRenderState(159, bits_of(0));
        device->SetRenderState(160, bits_of(k.c));
        const Plain point[1] = {{0, 0, k.z, 0xffffffff}};
        ASSERT_EQ(device->DrawPrimitiveUP(1, 1, point, sizeof(Plain)), D3D_OK);
        expect_square(pixels(), 32, 16, k.drawn);
    }
    device->SetRenderState(157, 0);
    device->SetRenderState(154, bits_of(1));
    device->SetRenderState(158, bits_of(1));
    device->SetRenderState(160, bits_of(0));
}

} // namespace
