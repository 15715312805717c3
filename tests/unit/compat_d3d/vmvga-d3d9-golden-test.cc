// Legacy draws through the adapter's whole path (a context, its state, a
// shader, a texture and the vertex data set up by SVGA3D commands in the
// FIFO, DRAW_PRIMITIVES, the renderer, the layer on lavapipe), the target
// read back and compared with the same scene drawn by plain OpenGL on
// llvmpipe in the same run:
// - a pre-transformed flat triangle, exactly; a pixel may differ only where
//   its sample point lies on an edge, and the count of those is printed;
// - a lit (a directional and a point light), fogged, textured triangle
//   strip drawn with a guest ps_2_0, within one step a channel;
// - the fixed-function road: the same lights and fog, texture stage 0
//   MODULATE, alpha test and back faces culled, within one step;
// - pre-transformed triangles against a depth buffer, the last one blended
//   by its alpha, within one step.
// And without a reference: depth cleared before its surface is on the
// device holds in the first draw against it, and a target replaced on the
// device (single-sampled or multisampled) keeps what was rendered into it.
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "compat/d3d/d3d9-fixed.h"
#include "gl-fixed.h"
#include "hw/display/svga3d/legacy/legacy.h"
#include "hw/display/vmware_vga_dxvk.h"
#include "hw/display/vmware_vga_dxvk_runtime.h"
#include "sm3-asm.h"
#include "vmvga-fifo-adapter.h"

namespace
{

using namespace gl_fixed;
using namespace sm3_asm;

// The SVGA3D numbers these scenes use.
enum : uint32_t {
    RS_ZENABLE = 1,
    RS_ZWRITEENABLE = 2,
    RS_ALPHATESTENABLE = 3,
    RS_BLENDENABLE = 5,
    RS_FOGENABLE = 6,
    RS_LIGHTINGENABLE = 9,
    RS_FOGSTART = 16,
    RS_FOGEND = 17,
    RS_FOGCOLOR = 25,
    RS_AMBIENT = 26,
    RS_FOGMODE = 28,
    RS_SRCBLEND = 32,
    RS_DSTBLEND = 33,
    RS_CULLMODE = 35,
    RS_ZFUNC = 36,
    RS_ALPHAFUNC = 37,
    RS_ALPHAREF = 42,
    TS_BIND_TEXTURE = 1,
    TS_COLOROP = 2,
    TS_COLORARG1 = 3,
    TS_COLORARG2 = 4,
    TS_ALPHAOP = 5,
    TS_ALPHAARG1 = 6,
    TS_ALPHAARG2 = 7,
    TC_SELECTARG1 = 2,
    TC_MODULATE = 4,
    TA_DIFFUSE = 3,
    TA_TEXTURE = 4,
    FACE_NONE = 1,
    FACE_BACK = 3,
    FACE_FRONT_BACK = 4,
    CMP_LESSEQUAL = 4,
    CMP_GREATER = 5,
    BLEND_SRCALPHA = 5,
    BLEND_INVSRCALPHA = 6,
    LIGHT_POINT = 1,
    LIGHT_DIRECTIONAL = 4,
    TRANSFORM_PROJECTION = 3,
    SHADER_PS = 2,
    DECL_FLOAT2 = 1,
    DECL_FLOAT3 = 2,
    DECL_FLOAT4 = 3,
    DECL_COLOR = 4,
    USAGE_POSITION = 0,
    USAGE_NORMAL = 3,
    USAGE_TEXCOORD = 5,
    USAGE_POSITIONT = 9,
    USAGE_COLOR = 10,
    PRIM_TRIANGLELIST = 1,
    PRIM_TRIANGLESTRIP = 5,
    // Vertex fog, linear, from the depth.
    FOG_LINEAR_VERTEX = 3 | 1 << 16 | 1 << 24,
};
enum : uint32_t { MOV = 1, MUL = 5, DCL = 31, TEX = 66 };
constexpr uint32_t kRt = 1, kVb = 2, kTex = 3, kDepth = 4, kPs = 7;
constexpr uint32_t kHintVertexBuffer = 0x10, kHintTexture = 0x20, kHintRenderTarget = 0x40,
                   kHintDepthStencil = 0x80;
constexpr uint32_t kBlack = 0xff000000, kFogColour = 0xff8090a0, kAmbient = 0xff202830;
constexpr float kFogStart = 0.5f, kFogEnd = 6.0f;

uint32_t bits(float x)
{
    uint32_t u;
    memcpy(&u, &x, 4);
    return u;
}

template <class T> std::vector<uint32_t> words(const T &v)
{
    static_assert(sizeof(T) % 4 == 0);
    std::vector<uint32_t> w(sizeof(T) / 4);
    memcpy(w.data(), &v, sizeof(T));
    return w;
}

std::vector<uint32_t> joined(std::initializer_list<std::vector<uint32_t>> parts)
{
    std::vector<uint32_t> w;
    for (const auto &p : parts) {
        w.insert(w.end(), p.begin(), p.end());
    }
    return w;
}

// The texture: 16 colours, alpha 0xe0 and 0x20 in a checkerboard (B, G,
// R, A bytes).
std::vector<uint8_t> texels()
{
    std::vector<uint8_t> t(64);
    for (uint32_t i = 0; i < 16; i++) {
        t[4 * i] = uint8_t(40 + i * 13);
        t[4 * i + 1] = uint8_t(250 - i * 11);
        t[4 * i + 2] = uint8_t(90 + (i * 37) % 160);
        t[4 * i + 3] = ((i + i / 4) & 1) ? 0x20 : 0xe0;
    }
    return t;
}

// The lit scenes' vertices, in camera space.
struct LitVertex {
    float pos[3];
    float normal[3];
    float uv[2];
};

LitVertex lit_vertex(float x, float y, float z, float u, float v)
{
    float nx = 0.5f * x, ny = -0.3f * y, nz = -1.0f;
    float l = sqrtf(nx * nx + ny * ny + nz * nz);
    return {{x, y, z}, {nx / l, ny / l, nz / l}, {u, v}};
}

// A strip of COLUMNS quads over most of the view, deeper to the right.
std::vector<LitVertex> strip(uint32_t columns)
{
    std::vector<LitVertex> v;
    for (uint32_t i = 0; i <= columns; i++) {
        float t = float(i) / float(columns);
        float x = -0.93f + 1.81f * t, z = 0.8f + 5.0f * t;
        v.push_back(lit_vertex(x, -0.87f, z, t, 1.0f));
        v.push_back(lit_vertex(x, 0.91f, z, t, 0.0f));
    }
    return v;
}

// Two triangles facing the viewer and, over the rest, one turned away.
std::vector<LitVertex> facing_list()
{
    LitVertex a = lit_vertex(-0.95f, 0.93f, 1.1f, 0.02f, 0.03f),
              b = lit_vertex(0.2f, 0.93f, 2.6f, 0.97f, 0.03f),
              c = lit_vertex(-0.95f, -0.9f, 1.7f, 0.02f, 0.98f),
              d = lit_vertex(0.2f, -0.9f, 3.9f, 0.97f, 0.98f),
              e = lit_vertex(0.35f, 0.9f, 2.0f, 0.1f, 0.1f),
              f = lit_vertex(0.95f, 0.9f, 2.0f, 0.9f, 0.1f),
              g = lit_vertex(0.65f, -0.9f, 2.0f, 0.5f, 0.9f);
    // a b c and c b d turn clockwise on the screen, e g f the other way.
    return {a, b, c, c, b, d, e, g, f};
}

struct SceneLight {
    uint32_t type;
    float colour[3];
    float position[3];
    float direction[3];
};
const SceneLight lights[2] = {
    {LIGHT_DIRECTIONAL, {0.55f, 0.5f, 0.4f}, {0, 0, 0}, {0.3f, -0.2f, 0.93f}},
    {LIGHT_POINT, {0.2f, 0.35f, 0.5f}, {0.6f, 0.4f, 0.5f}, {0, 0, 1}},
};
const float mat_diffuse[4] = {0.8f, 0.75f, 0.7f, 1.0f}, mat_ambient[4] = {0.3f, 0.2f, 0.4f, 1.0f},
            mat_emissive[4] = {0.05f, 0.03f, 0.0f, 1.0f};

// The pre-transformed triangle: screen positions in pixels.
struct ScreenVertex {
    float x, y, z, rhw;
    uint32_t colour;
};
const ScreenVertex flat_triangle[3] = {{3.3f, 2.7f, 0.5f, 1, 0xff3366cc},
                                       {58.6f, 6.2f, 0.5f, 1, 0xff3366cc},
                                       {20.1f, 29.4f, 0.5f, 1, 0xff3366cc}};

// Three triangles at three depths, the last one half transparent: drawn
// in this order, the nearest (green) hides parts of both others.
const ScreenVertex layered[9] = {
    {4.2f, 3.1f, 0.6f, 1, 0xffd03010},  {60.3f, 5.4f, 0.6f, 1, 0xffd03010},
    {30.6f, 29.2f, 0.6f, 1, 0xffd03010}, {20.4f, 1.3f, 0.3f, 1, 0xff20c040},
    {40.7f, 1.6f, 0.3f, 1, 0xff20c040},  {30.2f, 30.6f, 0.3f, 1, 0xff20c040},
    {1.3f, 15.2f, 0.45f, 1, 0x803050f0}, {62.6f, 12.7f, 0.45f, 1, 0x803050f0},
    {33.1f, 24.4f, 0.45f, 1, 0x803050f0}};

// Whether the sample point of pixel (X, Y) (its corner in Direct3D 9's
// screen space) lies within half a pixel of an edge of the triangle.
bool on_edge(const ScreenVertex *t, uint32_t x, uint32_t y)
{
    for (int i = 0; i < 3; i++) {
        const ScreenVertex &a = t[i], &b = t[(i + 1) % 3];
        float ex = b.x - a.x, ey = b.y - a.y, px = float(x) - a.x, py = float(y) - a.y;
        float k = std::max(0.0f, std::min(1.0f, (px * ex + py * ey) / (ex * ex + ey * ey)));
        float dx = px - k * ex, dy = py - k * ey;
        if (dx * dx + dy * dy <= 0.25f) {
            return true;
        }
    }
    return false;
}

// The OpenGL entry points beyond gl-fixed.h's.
struct GlMore {
    void (*AlphaFunc)(GLenum, GLclampf) = nullptr;
    void (*CullFace)(GLenum) = nullptr;
    void (*FrontFace)(GLenum) = nullptr;
    void (*TexCoord2fv)(const GLfloat *) = nullptr;
    void (*DepthFunc)(GLenum) = nullptr;
    void (*BlendFunc)(GLenum, GLenum) = nullptr;
    void (*ClearDepth)(GLdouble) = nullptr;
    PFNGLGENRENDERBUFFERSPROC GenRenderbuffers = nullptr;
    PFNGLBINDRENDERBUFFERPROC BindRenderbuffer = nullptr;
    PFNGLRENDERBUFFERSTORAGEPROC RenderbufferStorage = nullptr;
    PFNGLFRAMEBUFFERRENDERBUFFERPROC FramebufferRenderbuffer = nullptr;
    PFNGLDELETERENDERBUFFERSPROC DeleteRenderbuffers = nullptr;
    bool ready = false;
    std::string why;
};

GlMore &gl_more()
{
    static GlMore g = [] {
        GlMore r;
        r.ready = gl_reference::load_entry(&r.AlphaFunc, "glAlphaFunc", &r.why) &&
                  gl_reference::load_entry(&r.CullFace, "glCullFace", &r.why) &&
                  gl_reference::load_entry(&r.FrontFace, "glFrontFace", &r.why) &&
                  gl_reference::load_entry(&r.TexCoord2fv, "glTexCoord2fv", &r.why) &&
                  gl_reference::load_entry(&r.DepthFunc, "glDepthFunc", &r.why) &&
                  gl_reference::load_entry(&r.BlendFunc, "glBlendFunc", &r.why) &&
                  gl_reference::load_entry(&r.ClearDepth, "glClearDepth", &r.why) &&
                  gl_reference::load_entry(&r.GenRenderbuffers, "glGenRenderbuffers", &r.why) &&
                  gl_reference::load_entry(&r.BindRenderbuffer, "glBindRenderbuffer", &r.why) &&
                  gl_reference::load_entry(&r.RenderbufferStorage, "glRenderbufferStorage",
                                           &r.why) &&
                  gl_reference::load_entry(&r.FramebufferRenderbuffer,
                                           "glFramebufferRenderbuffer", &r.why) &&
                  gl_reference::load_entry(&r.DeleteRenderbuffers, "glDeleteRenderbuffers",
                                           &r.why);
        return r;
    }();
    return g;
}

// A context with its target (cleared to black), a vertex buffer and a
// texture, set up by SVGA3D commands.
class D3D9SceneTest : public FifoRendererTest
{
  protected:
    void SetUp() override
    {
        FifoRendererTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        a.run(SVGA_3D_CMD_CONTEXT_DEFINE, {0});
        define_surface(kRt, SVGA3D_A8R8G8B8, kHintRenderTarget, W, H);
        define_surface(kVb, SVGA3D_BUFFER, kHintVertexBuffer, 4096, 1);
        define_surface(kTex, SVGA3D_A8R8G8B8, kHintTexture, 4, 4);
        a.run(SVGA_3D_CMD_SETRENDERTARGET, {0, 2, kRt, 0, 0});
        a.run(SVGA_3D_CMD_CLEAR, {0, SVGA3D_CLEAR_COLOR, kBlack, 0, 0, 0, 0, W, H});
        std::vector<uint8_t> t = texels();
        memcpy(surface(kTex)->mips[0].data, t.data(), t.size());
    }
    void render_states(std::initializer_list<std::pair<uint32_t, uint32_t>> states)
    {
        std::vector<uint32_t> w = {0};
        for (auto [state, value] : states) {
            w.push_back(state);
            w.push_back(value);
        }
        a.run(SVGA_3D_CMD_SETRENDERSTATE, w);
    }
    void stage_states(std::initializer_list<std::pair<uint32_t, uint32_t>> states)
    {
        std::vector<uint32_t> w = {0};
        for (auto [name, value] : states) {
            w.insert(w.end(), {0, name, value});
        }
        a.run(SVGA_3D_CMD_SETTEXTURESTATE, w);
    }
    // The vertex data written as a guest transfer leaves it.
    template <class V> void vertices(const std::vector<V> &v)
    {
        ASSERT_LE(v.size() * sizeof(V), surface(kVb)->mips[0].data_size);
        memcpy(surface(kVb)->mips[0].data, v.data(), v.size() * sizeof(V));
        vmsvga3d_dxvk_sync_surface_from_cpu(a.s, surface(kVb));
    }
    void draw(std::initializer_list<SVGA3dVertexDecl> decls, uint32_t type, uint32_t count)
    {
        SVGA3dPrimitiveRange range = {type, count, SVGA3D_INVALID_ID, 0, 0, 0, 0};
        std::vector<uint32_t> w = {0, uint32_t(decls.size()), 1};
        for (const SVGA3dVertexDecl &d : decls) {
            std::vector<uint32_t> dw = words(d);
            w.insert(w.end(), dw.begin(), dw.end());
        }
        std::vector<uint32_t> rw = words(range);
        w.insert(w.end(), rw.begin(), rw.end());
        std::string printed = a.run(SVGA_3D_CMD_DRAW_PRIMITIVES, w);
        EXPECT_EQ(printed.find("VMVGA-D3D9-DRAW fail"), std::string::npos) << printed;
        EXPECT_EQ(printed.find("VMVGA-D3D9-FIXED fail"), std::string::npos) << printed;
    }
    // Guest memory for SURFACE_DMA: the framebuffer, at offset 0.
    std::vector<uint8_t> &guest_memory()
    {
        fb.assign(64 * 1024, 0);
        a.s->vga.vram_ptr = fb.data();
        a.s->vga.vram_ptr_size = fb.size();
        a.s->vga.vram_size = fb.size();
        return fb;
    }
    // A write of the W x H box at the origin of SID (pitch W * 4) from
    // guest memory, or of its left half.
    std::string dma(uint32_t sid, bool left_half)
    {
        return a.run(SVGA_3D_CMD_SURFACE_DMA,
                     {VMSVGA_GMR_FRAMEBUFFER, 0, W * 4, sid, 0, 0, SVGA3D_WRITE_HOST_VRAM, 0, 0, 0,
                      left_half ? W / 2 : W, H, 1, 0, 0, 0});
    }
    void TearDown() override
    {
        a.s->vga.vram_ptr = nullptr;
        FifoRendererTest::TearDown();
    }
    // The target as B, G, R, A rows from the top.
    std::vector<uint8_t> target()
    {
        VMSVGA3DSurface *rt = surface(kRt);
        EXPECT_TRUE(vmsvga3d_surface_readback_to_shadow(a.s, rt, &rt->mips[0], 0));
        std::vector<uint8_t> out(W * H * 4);
        for (uint32_t y = 0; y < H; y++) {
            memcpy(&out[y * W * 4], rt->mips[0].data + uint64_t(y) * rt->mips[0].pitch, W * 4);
        }
        return out;
    }
    // The lights, the material, the fog and the projection of the lit
    // scenes.
    void lit_state()
    {
        D3DMATRIX p = projection(false, true);
        a.run(SVGA_3D_CMD_SETTRANSFORM, joined({{0, TRANSFORM_PROJECTION}, words(p)}));
        SVGA3dMaterial m = {};
        memcpy(m.diffuse, mat_diffuse, 16);
        memcpy(m.ambient, mat_ambient, 16);
        memcpy(m.emissive, mat_emissive, 16);
        m.specular[3] = 1;
        a.run(SVGA_3D_CMD_SETMATERIAL, joined({{0, FACE_FRONT_BACK}, words(m)}));
        for (uint32_t i = 0; i < 2; i++) {
            const SceneLight &l = lights[i];
            SVGA3dLightData d = {};
            d.type = l.type;
            for (int c = 0; c < 3; c++) {
                d.diffuse[c] = l.colour[c];
                d.ambient[c] = 0.2f * l.colour[c];
                d.position[c] = l.position[c];
                d.direction[c] = l.direction[c];
            }
            d.diffuse[3] = d.ambient[3] = d.position[3] = 1;
            d.range = 100;
            d.attenuation0 = 0.5f;
            d.attenuation1 = l.type == LIGHT_POINT ? 0.25f : 0;
            d.attenuation2 = l.type == LIGHT_POINT ? 0.125f : 0;
            a.run(SVGA_3D_CMD_SETLIGHTDATA, joined({{0, i}, words(d)}));
            a.run(SVGA_3D_CMD_SETLIGHTENABLED, {0, i, 1});
        }
        render_states({{RS_LIGHTINGENABLE, 1},
                       {RS_AMBIENT, kAmbient},
                       {RS_FOGENABLE, 1},
                       {RS_FOGMODE, FOG_LINEAR_VERTEX},
                       {RS_FOGCOLOR, kFogColour},
                       {RS_FOGSTART, bits(kFogStart)},
                       {RS_FOGEND, bits(kFogEnd)}});
        a.run(SVGA_3D_CMD_SETTEXTURESTATE, {0, 0, TS_BIND_TEXTURE, kTex});
    }
    // COUNT pre-transformed vertices as a triangle list, their colour
    // straight from the vertices.
    void screen_draw(const ScreenVertex *v, uint32_t count)
    {
        stage_states({{TS_COLOROP, TC_SELECTARG1},
                      {TS_COLORARG1, TA_DIFFUSE},
                      {TS_ALPHAOP, TC_SELECTARG1},
                      {TS_ALPHAARG1, TA_DIFFUSE}});
        render_states({{RS_LIGHTINGENABLE, 0}, {RS_CULLMODE, FACE_NONE}});
        vertices(std::vector<ScreenVertex>(v, v + count));
        draw({{DECL_FLOAT4, 0, USAGE_POSITIONT, 0, kVb, 0, sizeof(ScreenVertex), 0, 0},
              {DECL_COLOR, 0, USAGE_COLOR, 0, kVb, 16, sizeof(ScreenVertex), 0, 0}},
             PRIM_TRIANGLELIST, count / 3);
    }
    // A triangle over the whole target at depth Z, in the cover colour.
    void cover(float z)
    {
        const ScreenVertex v[3] = {{-1, -1, z, 1, 0xff3366cc},
                                   {3 * W, -1, z, 1, 0xff3366cc},
                                   {-1, 3 * H, z, 1, 0xff3366cc}};
        screen_draw(v, 3);
    }
    // SID defined as a depth surface (D24S8 unless FORMAT says) and bound,
    // colour and depth cleared (to black, 1.0), the depth test less or
    // equal and written.
    void depth_target(uint32_t sid, uint32_t format = SVGA3D_Z_D24S8)
    {
        define_surface(sid, format, kHintDepthStencil, W, H);
        a.run(SVGA_3D_CMD_SETRENDERTARGET, {0, SVGA3D_RT_DEPTH, sid, 0, 0});
        a.run(SVGA_3D_CMD_CLEAR,
              {0, SVGA3D_CLEAR_COLOR | SVGA3D_CLEAR_DEPTH, kBlack, bits(1.0f), 0, 0, 0, W, H});
        render_states({{RS_ZENABLE, 1}, {RS_ZWRITEENABLE, 1}, {RS_ZFUNC, CMP_LESSEQUAL}});
    }
    // The pixels of the target that are not the cover colour on a drawn
    // half and black on the other.
    uint32_t wrong_halves(bool left_drawn, bool right_drawn)
    {
        std::vector<uint8_t> got = target();
        uint32_t wrong = 0;
        for (uint32_t y = 0; y < H; y++) {
            for (uint32_t x = 0; x < W; x++) {
                const uint8_t *p = &got[(y * W + x) * 4];
                bool drawn = x < W / 2 ? left_drawn : right_drawn;
                const uint8_t want[3] = {uint8_t(drawn ? 0xcc : 0), uint8_t(drawn ? 0x66 : 0),
                                         uint8_t(drawn ? 0x33 : 0)};
                wrong += memcmp(p, want, 3) != 0;
            }
        }
        return wrong;
    }
    // A cover draw the device refuses (its targets do not fit), what it
    // printed.
    std::string refused_draw()
    {
        const ScreenVertex v[3] = {{-1, -1, 0.5f, 1, 0xff3366cc},
                                   {3 * W, -1, 0.5f, 1, 0xff3366cc},
                                   {-1, 3 * H, 0.5f, 1, 0xff3366cc}};
        vertices(std::vector<ScreenVertex>(v, v + 3));
        SVGA3dVertexDecl decls[2] = {
            {DECL_FLOAT4, 0, USAGE_POSITIONT, 0, kVb, 0, sizeof(ScreenVertex), 0, 0},
            {DECL_COLOR, 0, USAGE_COLOR, 0, kVb, 16, sizeof(ScreenVertex), 0, 0}};
        SVGA3dPrimitiveRange range = {PRIM_TRIANGLELIST, 1, SVGA3D_INVALID_ID, 0, 0, 0, 0};
        return a.run(SVGA_3D_CMD_DRAW_PRIMITIVES,
                     joined({{0, 2, 1}, words(decls[0]), words(decls[1]), words(range)}));
    }
    void define_multisampled(uint32_t sid, uint32_t format)
    {
        a.run(SVGA_3D_CMD_SURFACE_DEFINE_V2,
              {sid, kHintRenderTarget, format, 1, 0, 0, 0, 0, 0, 4, 0, W, H, 1});
        ASSERT_NE(surface(sid), nullptr);
        ASSERT_EQ(surface(sid)->multisample_count, 4u);
    }
    // The cover colour drawn over the whole of SID on the device.
    void render_multisampled(uint32_t sid)
    {
        a.run(SVGA_3D_CMD_SETRENDERTARGET, {0, SVGA3D_RT_COLOR0, sid, 0, 0});
        a.run(SVGA_3D_CMD_CLEAR, {0, SVGA3D_CLEAR_COLOR, kBlack, 0, 0, 0, 0, W, H});
        cover(0.25f);
        ASSERT_TRUE(surface(sid)->dxvk_surface->d3d9_resident);
        a.run(SVGA_3D_CMD_SETRENDERTARGET, {0, SVGA3D_RT_COLOR0, kRt, 0, 0});
    }
    // MS, a 4-sample X8R8G8B8 target with the cover drawn into it, turned
    // into the A8R8G8B8 of its swap-chain partner PARTNER, and RESOLVED, a
    // single-sampled X8R8G8B8 target.
    void promoted_target(uint32_t ms, uint32_t partner, uint32_t resolved)
    {
        define_multisampled(ms, SVGA3D_X8R8G8B8);
        define_multisampled(partner, SVGA3D_A8R8G8B8);
        define_surface(resolved, SVGA3D_X8R8G8B8, kHintRenderTarget, W, H);
        render_multisampled(ms);
        EXPECT_EQ(surface(ms)->dxvk_surface->d3d9_format, uint32_t(D3DFMT_X8R8G8B8));
        vmsvga3d_note_swapchain_flip_alpha(a.s, ms, partner);
        EXPECT_TRUE(surface(ms)->d3d9_swapchain_alpha_promoted);
    }
    // MS resolved into RESOLVED (which replaces MS's copy); what that
    // printed.
    VMSVGA3DD3D9AccelResult resolve(uint32_t ms, uint32_t resolved, std::string *printed)
    {
        vmvga_trace_debug_capture_devices.fetch_add(1);
        testing::internal::CaptureStderr();
        VMSVGA3DD3D9AccelResult r =
            vmsvga3d_dxvk_runtime_resolve_copy(a.s, resolved, 0, ms, 0, SVGA3D_X8R8G8B8);
        *printed = testing::internal::GetCapturedStderr();
        vmvga_trace_debug_capture_devices.fetch_sub(1);
        return r;
    }
    // The pixels of an image that are not the cover colour.
    static uint32_t not_covered(const VMSVGA3DSurfaceImage &m)
    {
        uint32_t wrong = 0;
        for (uint32_t y = 0; y < H; y++) {
            for (uint32_t x = 0; x < W; x++) {
                const uint8_t *p = m.data + uint64_t(y) * m.pitch + x * 4;
                wrong += p[0] != 0xcc || p[1] != 0x66 || p[2] != 0x33;
            }
        }
        return wrong;
    }
    void lit_draw(uint32_t type, uint32_t count)
    {
        draw({{DECL_FLOAT3, 0, USAGE_POSITION, 0, kVb, 0, sizeof(LitVertex), 0, 0},
              {DECL_FLOAT3, 0, USAGE_NORMAL, 0, kVb, 12, sizeof(LitVertex), 0, 0},
              {DECL_FLOAT2, 0, USAGE_TEXCOORD, 0, kVb, 24, sizeof(LitVertex), 0, 0}},
             type, count);
    }

    std::vector<uint8_t> fb;
};

// The scenes above compared with OpenGL on llvmpipe.
class D3D9GoldenTest : public D3D9SceneTest
{
  protected:
    void SetUp() override
    {
        if (!gl().ready || !gl_more().ready) {
            GTEST_SKIP() << "no OpenGL reference: " << gl().why << gl_more().why;
        }
        D3D9SceneTest::SetUp();
    }
};

// OpenGL samples at pixel centres, Direct3D 9 at the corners: the same
// points when OpenGL's vertices are half a pixel further.
const D3DMATRIX pixel_projection = {{{2.0f / W, 0, 0, 0},
                                     {0, -2.0f / H, 0, 0},
                                     {0, 0, 1, 0},
                                     {-1 + 1.0f / W, 1 - 1.0f / H, 0, 1}}};

// COUNT screen-space vertices through OpenGL as triangles, with DEPTH_BLEND
// against a depth buffer (less or equal) and blended by their alpha.
std::vector<uint8_t> gl_screen(const ScreenVertex *v, uint32_t count, bool depth_blend)
{
    GlFixed &g = gl();
    GlMore &more = gl_more();
    GlTarget t(pixel_projection);
    GLuint depth = 0;
    if (depth_blend) {
        more.GenRenderbuffers(1, &depth);
        more.BindRenderbuffer(GL_RENDERBUFFER, depth);
        more.RenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT24, W, H);
        more.FramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, depth);
        more.ClearDepth(1.0);
        g.Clear(GL_DEPTH_BUFFER_BIT);
        g.Enable(GL_DEPTH_TEST);
        more.DepthFunc(GL_LEQUAL);
        g.Enable(GL_BLEND);
        more.BlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    }
    g.Begin(GL_TRIANGLES);
    for (uint32_t i = 0; i < count; i++) {
        g.Color4ub(uint8_t(v[i].colour >> 16), uint8_t(v[i].colour >> 8), uint8_t(v[i].colour),
                   uint8_t(v[i].colour >> 24));
        // Window depth (z + 1) / 2 is Direct3D's z.
        const float at[3] = {v[i].x, v[i].y, 2 * v[i].z - 1};
        g.Vertex3fv(at);
    }
    g.End();
    std::vector<uint8_t> out = t.read();
    if (depth_blend) {
        g.Disable(GL_DEPTH_TEST);
        g.Disable(GL_BLEND);
        more.DeleteRenderbuffers(1, &depth);
    }
    return out;
}

// The same lit scene through OpenGL: VERTICES as MODE, texture MODULATE,
// with the alpha test and the culling when FIXED_ROAD.
std::vector<uint8_t> gl_lit(const std::vector<LitVertex> &vertices, GLenum mode, bool fixed_road)
{
    GlFixed &g = gl();
    GlMore &more = gl_more();
    GlTarget target(projection(true, true));
    g.ShadeModel(GL_SMOOTH);
    g.Enable(GL_LIGHTING);
    float ga[4];
    zuvo_d3d::d3d9_colour(kAmbient, ga);
    g.LightModelfv(GL_LIGHT_MODEL_AMBIENT, ga);
    g.LightModeli(GL_LIGHT_MODEL_LOCAL_VIEWER, 1);
    g.LightModeli(GL_LIGHT_MODEL_COLOR_CONTROL, GL_SINGLE_COLOR);
    const float none[4] = {0, 0, 0, 1};
    g.Materialfv(GL_FRONT_AND_BACK, GL_DIFFUSE, mat_diffuse);
    g.Materialfv(GL_FRONT_AND_BACK, GL_AMBIENT, mat_ambient);
    g.Materialfv(GL_FRONT_AND_BACK, GL_SPECULAR, none);
    g.Materialfv(GL_FRONT_AND_BACK, GL_EMISSION, mat_emissive);
    // The shared context may hold what other references left enabled.
    for (uint32_t i = 0; i < 8; i++) {
        g.Disable(GL_LIGHT0 + i);
    }
    for (uint32_t i = 0; i < 6; i++) {
        g.Disable(GL_CLIP_PLANE0 + i);
    }
    for (uint32_t i = 0; i < 2; i++) {
        const SceneLight &l = lights[i];
        const GLenum n = GLenum(GL_LIGHT0 + i);
        const float c[4] = {l.colour[0], l.colour[1], l.colour[2], 1};
        const float amb[4] = {0.2f * l.colour[0], 0.2f * l.colour[1], 0.2f * l.colour[2], 1};
        g.Lightfv(n, GL_DIFFUSE, c);
        g.Lightfv(n, GL_SPECULAR, none);
        g.Lightfv(n, GL_AMBIENT, amb);
        bool point = l.type == LIGHT_POINT;
        const float at[4] = {point ? l.position[0] : -l.direction[0],
                             point ? l.position[1] : -l.direction[1],
                             point ? l.position[2] : -l.direction[2], point ? 1.0f : 0.0f};
        g.Lightfv(n, GL_POSITION, at);
        g.Lightf(n, GL_CONSTANT_ATTENUATION, 0.5f);
        g.Lightf(n, GL_LINEAR_ATTENUATION, point ? 0.25f : 0.0f);
        g.Lightf(n, GL_QUADRATIC_ATTENUATION, point ? 0.125f : 0.0f);
        g.Lightf(n, GL_SPOT_CUTOFF, 180.0f);
        g.Enable(n);
    }
    g.Enable(GL_FOG);
    g.Hint(GL_FOG_HINT, GL_NICEST);
    g.Fogi(GL_FOG_MODE, GL_LINEAR);
    g.Fogf(GL_FOG_START, kFogStart);
    g.Fogf(GL_FOG_END, kFogEnd);
    float fc[4];
    zuvo_d3d::d3d9_colour(kFogColour, fc);
    g.Fogfv(GL_FOG_COLOR, fc);
    GLuint tex;
    g.GenTextures(1, &tex);
    g.BindTexture(GL_TEXTURE_2D, tex);
    std::vector<uint8_t> t = texels();
    g.TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 4, 4, 0, GL_BGRA, GL_UNSIGNED_BYTE, t.data());
    g.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    g.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    g.Enable(GL_TEXTURE_2D);
    g.TexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE);
    if (fixed_road) {
        g.Enable(GL_ALPHA_TEST);
        more.AlphaFunc(GL_GREATER, 0.5f);
        // Direct3D 9's counter-clockwise culling: the faces that turn
        // that way on the screen.
        g.Enable(GL_CULL_FACE);
        more.FrontFace(GL_CW);
        more.CullFace(GL_BACK);
    }
    g.Begin(mode);
    for (const LitVertex &v : vertices) {
        g.Normal3fv(v.normal);
        more.TexCoord2fv(v.uv);
        g.Vertex3fv(v.pos);
    }
    g.End();
    std::vector<uint8_t> out = target.read();
    g.Disable(GL_ALPHA_TEST);
    g.Disable(GL_CULL_FACE);
    more.FrontFace(GL_CCW);
    g.Disable(GL_TEXTURE_2D);
    g.DeleteTextures(1, &tex);
    g.Disable(GL_FOG);
    for (uint32_t i = 0; i < 2; i++) {
        g.Disable(GL_LIGHT0 + i);
    }
    g.Disable(GL_LIGHTING);
    return out;
}

// The largest difference, printed with where and the two pixels; the
// picture must not be all black.
int compared(const char *name, const std::vector<uint8_t> &got, const std::vector<uint8_t> &want)
{
    int wx = 0, wy = 0;
    int worst = difference(got, want, &wx, &wy);
    const uint8_t *g_px = &got[(wy * W + wx) * 4], *w_px = &want[(wy * W + wx) * 4];
    printf("golden %-14s largest difference %d at %d,%d (%02x%02x%02x, OpenGL %02x%02x%02x)\n",
           name, worst, wx, wy, g_px[2], g_px[1], g_px[0], w_px[2], w_px[1], w_px[0]);
    uint32_t lit = 0;
    for (uint32_t i = 0; i < W * H; i++) {
        lit += (want[4 * i] | want[4 * i + 1] | want[4 * i + 2]) != 0;
    }
    EXPECT_GT(lit, W * H / 8) << name << ": the reference drew almost nothing";
    return worst;
}

TEST_F(D3D9GoldenTest, PreTransformedFlatTriangleMatchesExactly)
{
    screen_draw(flat_triangle, 3);
    std::vector<uint8_t> got = target();

    std::vector<uint8_t> want = gl_screen(flat_triangle, 3, false);
    uint32_t inside = 0, edge = 0, interior = 0;
    for (uint32_t y = 0; y < H; y++) {
        for (uint32_t x = 0; x < W; x++) {
            const uint8_t *p = &got[(y * W + x) * 4], *q = &want[(y * W + x) * 4];
            inside += q[0] != 0;
            if (memcmp(p, q, 3) == 0) {
                continue;
            }
            if (on_edge(flat_triangle, x, y)) {
                edge++;
            } else {
                interior++;
                ADD_FAILURE() << "pixel " << x << "," << y << " differs off the edges";
            }
        }
    }
    printf("golden flat triangle: %u pixels covered, %u edge pixels differ by the half-pixel "
           "rule, %u others\n",
           inside, edge, interior);
    EXPECT_GT(inside, W * H / 4);
    EXPECT_EQ(interior, 0u);
}

// The lit, fogged, textured strip through a guest ps_2_0 that modulates
// the sample by the vertex colour; fog is applied after it.
TEST_F(D3D9GoldenTest, LitFoggedTexturedStripWithAPixelShaderMatchesWithinOne)
{
    Tokens ps_t = cat({{ps(2, 0)},
                       op(true, DCL, {0x80000000u, dst(T, 0)}),
                       op(true, DCL, {0x80000000u, dst(V, 0)}),
                       op(true, DCL, {sampler_kind(2), dst(S, 0)}),
                       op(true, TEX, {dst(R, 0), src(T, 0), src(S, 0)}),
                       op(true, MUL, {dst(R, 0), src(R, 0), src(V, 0)}),
                       op(true, MOV, {dst(OC, 0), src(R, 0)}),
                       {end_token}});
    a.run(SVGA_3D_CMD_SHADER_DEFINE, joined({{0, kPs, SHADER_PS}, ps_t}));
    a.run(SVGA_3D_CMD_SET_SHADER, {0, SHADER_PS, kPs});
    lit_state();
    render_states({{RS_CULLMODE, FACE_NONE}});
    const uint32_t columns = 7;
    vertices(strip(columns));
    lit_draw(PRIM_TRIANGLESTRIP, 2 * columns);
    std::vector<uint8_t> got = target();
    EXPECT_LE(compared("shader strip", got, gl_lit(strip(columns), GL_TRIANGLE_STRIP, false)), 1);
}

// The fixed-function road: stage 0 MODULATE of the texture and the lit
// colour (alpha too), texels of alpha 0x20 failing the alpha test, and the
// triangle that turns counter-clockwise culled.
TEST_F(D3D9GoldenTest, FixedFunctionLitFoggedAlphaTestedCulledMatchesWithinOne)
{
    lit_state();
    stage_states({{TS_COLOROP, TC_MODULATE},
                  {TS_COLORARG1, TA_TEXTURE},
                  {TS_COLORARG2, TA_DIFFUSE},
                  {TS_ALPHAOP, TC_MODULATE},
                  {TS_ALPHAARG1, TA_TEXTURE},
                  {TS_ALPHAARG2, TA_DIFFUSE}});
    render_states({{RS_CULLMODE, FACE_BACK},
                   {RS_ALPHATESTENABLE, 1},
                   {RS_ALPHAFUNC, CMP_GREATER},
                   {RS_ALPHAREF, bits(0.5f)}});
    std::vector<LitVertex> v = facing_list();
    vertices(v);
    lit_draw(PRIM_TRIANGLELIST, 3);
    std::vector<uint8_t> got = target();
    EXPECT_LE(compared("fixed function", got, gl_lit(v, GL_TRIANGLES, true)), 1);
}

// Depth test (less or equal, written) and alpha blending (source alpha
// over its inverse) on the pre-transformed road, the depth buffer cleared
// before it is on the device, as in a guest's first frame.
TEST_F(D3D9GoldenTest, DepthTestedBlendedTrianglesMatchWithinOne)
{
    define_surface(kDepth, SVGA3D_Z_D24S8, kHintDepthStencil, W, H);
    a.run(SVGA_3D_CMD_SETRENDERTARGET, {0, SVGA3D_RT_DEPTH, kDepth, 0, 0});
    a.run(SVGA_3D_CMD_CLEAR,
          {0, SVGA3D_CLEAR_COLOR | SVGA3D_CLEAR_DEPTH, kBlack, bits(1.0f), 0, 0, 0, W, H});
    render_states({{RS_ZENABLE, 1},
                   {RS_ZWRITEENABLE, 1},
                   {RS_ZFUNC, CMP_LESSEQUAL},
                   {RS_BLENDENABLE, 1},
                   {RS_SRCBLEND, BLEND_SRCALPHA},
                   {RS_DSTBLEND, BLEND_INVSRCALPHA}});
    screen_draw(layered, 9);
    std::vector<uint8_t> got = target();
    EXPECT_LE(compared("depth and blend", got, gl_screen(layered, 9, true)), 1);
}

// Depth cleared on the CPU before the depth surface is on the device (the
// clear cannot go to the device then): the surface the draw creates starts
// from those values, whole-surface and rectangle clears alike, and a
// triangle at depth 0.5 tested less or equal shows exactly where the
// cleared depth lies behind it.
TEST_F(D3D9SceneTest, DepthClearedBeforeTheSurfaceIsOnTheDeviceReachesIt)
{
    struct DepthClear {
        float depth;
        bool left_half;
    };
    struct Case {
        const char *name;
        std::vector<DepthClear> clears;
        bool left_drawn, right_drawn;
    } cases[] = {
        {"far", {{1.0f, false}}, true, true},
        {"near", {{0.25f, false}}, false, false},
        {"far on the left", {{0.25f, false}, {1.0f, true}}, true, false},
        {"near on the left", {{1.0f, false}, {0.0f, true}}, false, true},
    };
    for (uint32_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.name);
        uint32_t depth_sid = kDepth + 10 * i;
        define_surface(depth_sid, SVGA3D_Z_D24S8, kHintDepthStencil, W, H);
        a.run(SVGA_3D_CMD_SETRENDERTARGET, {0, SVGA3D_RT_DEPTH, depth_sid, 0, 0});
        a.run(SVGA_3D_CMD_CLEAR, {0, SVGA3D_CLEAR_COLOR, kBlack, 0, 0, 0, 0, W, H});
        for (const DepthClear &d : c.clears) {
            a.run(SVGA_3D_CMD_CLEAR,
                  {0, SVGA3D_CLEAR_DEPTH, 0, bits(d.depth), 0, 0, 0, d.left_half ? W / 2 : W, H});
        }
        ASSERT_TRUE(surface(depth_sid)->dxvk_surface);
        ASSERT_FALSE(surface(depth_sid)->dxvk_surface->d3d9_resident)
            << "the clears went to the device: this case no longer shows the CPU road";
        render_states({{RS_ZENABLE, 1}, {RS_ZWRITEENABLE, 1}, {RS_ZFUNC, CMP_LESSEQUAL}});
        cover(0.5f);
        EXPECT_EQ(wrong_halves(c.left_drawn, c.right_drawn), 0u)
            << "pixels not as the cleared depth says";
    }
}

// Depth the guest writes into a depth surface already on the device (made
// by a draw against it), by SURFACE_DMA or by SURFACE_COPY from a depth
// surface it filled that is not on the device: the next depth-tested draw,
// a triangle at 0.5 tested less or equal, sees the written depth, and
// beside a write of part of the surface the depth the first draw wrote. A
// plain depth surface (DF24 here) cannot take the bytes: it stays on the
// device with what the first draw wrote, and the trace says so.
TEST_F(D3D9SceneTest, DepthWrittenWhileTheSurfaceIsOnTheDeviceReachesTheNextDraw)
{
    enum Write { dma_whole, dma_left, copy_whole };
    struct Case {
        const char *name;
        Write write;
        float rendered;    // by the first draw, over the cleared 1.0
        float left, right; // in guest memory
        bool left_drawn, right_drawn;
        uint32_t format = SVGA3D_Z_D24S8;
    } cases[] = {
        {"SURFACE_DMA of the whole surface", dma_whole, 1.0f, 0.25f, 1.0f, false, true},
        {"SURFACE_COPY from a surface not on the device", copy_whole, 1.0f, 0.25f, 1.0f, false,
         true},
        {"SURFACE_DMA of the left half over rendered depth", dma_left, 0.25f, 1.0f, 1.0f, true,
         false},
        {"SURFACE_DMA into a plain depth surface", dma_whole, 0.25f, 1.0f, 1.0f, false, false,
         SVGA3D_Z_DF24},
    };
    std::vector<uint8_t> &memory = guest_memory();
    for (uint32_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.name);
        // D24S8: the depth in the top 24 bits of each little-endian word.
        for (uint32_t y = 0; y < H; y++) {
            for (uint32_t x = 0; x < W; x++) {
                uint32_t word = uint32_t(double(x < W / 2 ? c.left : c.right) * 0xffffff) << 8;
                memcpy(&memory[(y * W + x) * 4], &word, 4);
            }
        }
        uint32_t depth_sid = kDepth + 10 * i, source_sid = depth_sid + 1;
        depth_target(depth_sid, c.format);
        cover(c.rendered);
        ASSERT_TRUE(surface(depth_sid)->dxvk_surface->d3d9_resident)
            << "the draw left the depth surface off the device: this case no longer shows it";
        std::string printed;
        if (c.write == copy_whole) {
            define_surface(source_sid, SVGA3D_Z_D24S8, kHintDepthStencil, W, H);
            printed = dma(source_sid, false);
            ASSERT_FALSE(surface(source_sid)->dxvk_surface->d3d9_resident);
            printed += a.run(SVGA_3D_CMD_SURFACE_COPY,
                             {source_sid, 0, 0, depth_sid, 0, 0, 0, 0, 0, W, H, 1, 0, 0, 0});
        } else {
            printed = dma(depth_sid, c.write == dma_left);
        }
        bool plain = c.format != SVGA3D_Z_D24S8;
        EXPECT_EQ(printed.find("op=depth-upload sid=" + std::to_string(depth_sid) +
                               " levels=1 result=UNSUPPORTED") != std::string::npos,
                  plain)
            << printed;
        EXPECT_TRUE(surface(depth_sid)->dxvk_surface->d3d9_resident);
        a.run(SVGA_3D_CMD_CLEAR, {0, SVGA3D_CLEAR_COLOR, kBlack, 0, 0, 0, 0, W, H});
        cover(0.5f);
        EXPECT_EQ(wrong_halves(c.left_drawn, c.right_drawn), 0u) << "pixels not as the depth says\n"
                                                                 << printed;
    }
}

// A SURFACE_DMA write of a few pixels of a colour target a draw has
// rendered into: the written pixels land, and every other one keeps what
// the draw left.
TEST_F(D3D9SceneTest, ColourWrittenIntoPartOfARenderedTargetKeepsTheRestOfTheRendering)
{
    std::vector<uint8_t> &memory = guest_memory();
    for (uint32_t i = 0; i < W * H * 4; i++) {
        memory[i] = uint8_t(i * 7 + 1);
    }
    cover(0.5f);
    ASSERT_TRUE(surface(kRt)->dxvk_surface->d3d9_resident);
    std::string printed =
        a.run(SVGA_3D_CMD_SURFACE_DMA, {VMSVGA_GMR_FRAMEBUFFER, 0, W * 4, kRt, 0, 0,
                                        SVGA3D_WRITE_HOST_VRAM, 3, 2, 0, 5, 4, 1, 3, 2, 0});
    std::vector<uint8_t> got = target();
    uint32_t wrong = 0;
    for (uint32_t y = 0; y < H; y++) {
        for (uint32_t x = 0; x < W; x++) {
            const uint8_t *p = &got[(y * W + x) * 4];
            const uint8_t *guest = &memory[(y * W + x) * 4];
            bool written = x >= 3 && x < 8 && y >= 2 && y < 6;
            const uint8_t drawn[4] = {0xcc, 0x66, 0x33, 0xff};
            wrong += memcmp(p, written ? guest : drawn, written ? 4 : 3) != 0;
        }
    }
    EXPECT_EQ(wrong, 0u) << printed;
}

// A target a draw has rendered into, then asked of the device in the other
// role (a colour surface as depth, a depth surface as colour: the draw is
// refused, and the copy it had goes): what was rendered reaches the shadow
// before the copy goes, so the next draw against the surface in its own
// role still has it. Colour: the rendered triangle is read back. Depth: the
// 0.25 the first draw wrote still hides a triangle at 0.5.
TEST_F(D3D9SceneTest, ARenderedTargetReplacedOnTheDeviceKeepsWhatWasRendered)
{
    {
        SCOPED_TRACE("colour target asked for as depth");
        cover(0.25f);
        ASSERT_TRUE(surface(kRt)->dxvk_surface->d3d9_resident);
        a.run(SVGA_3D_CMD_SETRENDERTARGET, {0, SVGA3D_RT_DEPTH, kRt, 0, 0});
        render_states({{RS_ZENABLE, 1}});
        refused_draw();
        a.run(SVGA_3D_CMD_SETRENDERTARGET, {0, SVGA3D_RT_DEPTH, SVGA3D_INVALID_ID, 0, 0});
        render_states({{RS_ZENABLE, 0}});
        EXPECT_EQ(wrong_halves(true, true), 0u) << "the rendered triangle was lost";
    }
    {
        SCOPED_TRACE("depth target asked for as colour");
        depth_target(kDepth);
        cover(0.25f);
        ASSERT_TRUE(surface(kDepth)->dxvk_surface->d3d9_resident);
        a.run(SVGA_3D_CMD_SETRENDERTARGET, {0, SVGA3D_RT_DEPTH, SVGA3D_INVALID_ID, 0, 0});
        a.run(SVGA_3D_CMD_SETRENDERTARGET, {0, SVGA3D_RT_COLOR0, kDepth, 0, 0});
        refused_draw();
        a.run(SVGA_3D_CMD_SETRENDERTARGET, {0, SVGA3D_RT_COLOR0, kRt, 0, 0});
        a.run(SVGA_3D_CMD_SETRENDERTARGET, {0, SVGA3D_RT_DEPTH, kDepth, 0, 0});
        a.run(SVGA_3D_CMD_CLEAR, {0, SVGA3D_CLEAR_COLOR, kBlack, 0, 0, 0, 0, W, H});
        cover(0.5f);
        EXPECT_EQ(wrong_halves(false, false), 0u) << "the rendered depth was lost";
    }
}

// A 4-sample target rendered on the device, then replaced there: turned
// from X8R8G8B8 into the A8R8G8B8 of its swap-chain partner (as many
// samples: the new copy holds the rendering, which a later resolve
// shows), or asked for as depth (the rendering resolved into the shadow).
TEST_F(D3D9SceneTest, AMultisampledTargetReplacedOnTheDeviceKeepsWhatWasRendered)
{
    constexpr uint32_t kMs = 8, kPartner = 9, kResolved = 10, kMsDepth = 11;
    {
        SCOPED_TRACE("X8R8G8B8 promoted to A8R8G8B8");
        std::string printed;
        promoted_target(kMs, kPartner, kResolved);
        VMSVGA3DD3D9AccelResult r = resolve(kMs, kResolved, &printed);
        ASSERT_EQ(r, VMSVGA3D_D3D9_ACCEL_COMPLETE) << printed;
        EXPECT_EQ(surface(kMs)->dxvk_surface->d3d9_format, uint32_t(D3DFMT_A8R8G8B8))
            << "the copy was not replaced\n"
            << printed;
        VMSVGA3DSurface *resolved = surface(kResolved);
        ASSERT_TRUE(vmsvga3d_surface_readback_to_shadow(a.s, resolved, &resolved->mips[0], 0));
        EXPECT_EQ(not_covered(resolved->mips[0]), 0u) << "the rendered triangle was lost\n"
                                                      << printed;
        EXPECT_NE(printed.find("VMVGA-COHERENCE op=recreate-copy sid=8 samples=4 format=22->21 "
                               "result=OK"),
                  std::string::npos)
            << printed;
    }
    {
        SCOPED_TRACE("colour target asked for as depth");
        define_multisampled(kMsDepth, SVGA3D_A8R8G8B8);
        render_multisampled(kMsDepth);
        a.run(SVGA_3D_CMD_SETRENDERTARGET, {0, SVGA3D_RT_DEPTH, kMsDepth, 0, 0});
        render_states({{RS_ZENABLE, 1}});
        std::string printed = refused_draw();
        a.run(SVGA_3D_CMD_SETRENDERTARGET, {0, SVGA3D_RT_DEPTH, SVGA3D_INVALID_ID, 0, 0});
        render_states({{RS_ZENABLE, 0}});
        EXPECT_EQ(not_covered(surface(kMsDepth)->mips[0]), 0u)
            << "the rendered triangle is not in the shadow\n"
            << printed;
    }
}

// The promotion above with the device refusing a step: the copy between
// the two multisampled resources (the rendering resolved into the shadow
// from the old one), or the new resource (resolved from the kept copy).
TEST_F(D3D9SceneTest, AMultisampledTargetTheDeviceCannotCopyKeepsItsRenderingInTheShadow)
{
    struct Case {
        const char *name, *method;
        unsigned nth;
        const char *line;
    } cases[] = {
        {"copy refused", "StretchRect", 1,
         "VMVGA-COHERENCE op=recreate-resolve sid=8 samples=4 from=colour result=OK"},
        {"new copy not made", "CreateRenderTarget", 2,
         "VMVGA-COHERENCE op=recreate-resolve sid=11 samples=4 from=copy result=OK"},
    };
    uint32_t ms = 8;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        promoted_target(ms, ms + 1, ms + 2);
        zuvo_d3d_test::fail_call("IDirect3DDevice9", c.method, c.nth, D3DERR_INVALIDCALL);
        std::string printed;
        resolve(ms, ms + 2, &printed);
        EXPECT_NE(printed.find(c.line), std::string::npos) << printed;
        EXPECT_EQ(not_covered(surface(ms)->mips[0]), 0u)
            << "the rendered triangle is not in the shadow\n"
            << printed;
        zuvo_d3d_test::reset();
        ms += 3;
    }
}

} // namespace
