// The legacy resolve of a 4-sample target on the real renderer against
// plain OpenGL on llvmpipe in the same run: one flat triangle drawn into a
// 4-sample target on each, resolved by the adapter's resolve executor
// (StretchRect) and by glBlitFramebuffer; every byte must agree.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "compat/win32/d3d9.h"
#include "gl-reference.h"
#include "vmvga-dxvk-runtime-fixture.h"
#include "hw/display/vmware_vga_dxvk_runtime.h"

namespace
{

constexpr uint32_t kW = 32, kH = 16;
constexpr uint32_t kBackground = 0xFF102030u, kInk = 0xFFE0C0A0u;

// Corners in Direct3D 9 screen units (pixel centres at integers), on the
// 1/256 grid both rasterizers snap to and off the sample positions.
struct Corner {
    float x, y;
};
constexpr Corner kTriangle[3] = {{1 + 3 / 256.0f, 1 + 5 / 256.0f},
                                 {29 + 201 / 256.0f, 4 + 77 / 256.0f},
                                 {7 + 131 / 256.0f, 14 + 19 / 256.0f}};

typedef unsigned GLenum;
typedef unsigned GLuint;
typedef int GLint;
typedef int GLsizei;
constexpr GLenum GL_FRAMEBUFFER = 0x8D40, GL_READ_FRAMEBUFFER = 0x8CA8,
                 GL_DRAW_FRAMEBUFFER = 0x8CA9, GL_RENDERBUFFER = 0x8D41,
                 GL_COLOR_ATTACHMENT0 = 0x8CE0, GL_RGBA8 = 0x8058, GL_COLOR_BUFFER_BIT = 0x4000,
                 GL_NEAREST = 0x2600, GL_TRIANGLES = 4, GL_BGRA = 0x80E1, GL_UNSIGNED_BYTE = 0x1401,
                 GL_FRAMEBUFFER_COMPLETE = 0x8CD5, GL_RENDERBUFFER_SAMPLES = 0x8CAB,
                 GL_MULTISAMPLE = 0x809D;

struct Gl {
    void (*GenFramebuffers)(GLsizei, GLuint *);
    void (*DeleteFramebuffers)(GLsizei, const GLuint *);
    void (*BindFramebuffer)(GLenum, GLuint);
    void (*GenRenderbuffers)(GLsizei, GLuint *);
    void (*DeleteRenderbuffers)(GLsizei, const GLuint *);
    void (*BindRenderbuffer)(GLenum, GLuint);
    void (*RenderbufferStorageMultisample)(GLenum, GLsizei, GLenum, GLsizei, GLsizei);
    void (*GetRenderbufferParameteriv)(GLenum, GLenum, GLint *);
    void (*FramebufferRenderbuffer)(GLenum, GLenum, GLenum, GLuint);
    GLenum (*CheckFramebufferStatus)(GLenum);
    void (*Viewport)(GLint, GLint, GLsizei, GLsizei);
    void (*Enable)(GLenum);
    void (*Disable)(GLenum);
    void (*MatrixMode)(GLenum);
    void (*LoadIdentity)();
    void (*UseProgram)(GLuint);
    void (*ClearColor)(float, float, float, float);
    void (*Clear)(GLenum);
    void (*Begin)(GLenum);
    void (*Color4ub)(uint8_t, uint8_t, uint8_t, uint8_t);
    void (*Vertex2f)(float, float);
    void (*End)();
    void (*BlitFramebuffer)(GLint, GLint, GLint, GLint, GLint, GLint, GLint, GLint, GLenum, GLenum);
    void (*ReadPixels)(GLint, GLint, GLsizei, GLsizei, GLenum, GLenum, void *);
    void (*Finish)();

    bool load(std::string *why)
    {
        using gl_reference::load_entry;
        return load_entry(&GenFramebuffers, "glGenFramebuffers", why) &&
               load_entry(&DeleteFramebuffers, "glDeleteFramebuffers", why) &&
               load_entry(&BindFramebuffer, "glBindFramebuffer", why) &&
               load_entry(&GenRenderbuffers, "glGenRenderbuffers", why) &&
               load_entry(&DeleteRenderbuffers, "glDeleteRenderbuffers", why) &&
               load_entry(&BindRenderbuffer, "glBindRenderbuffer", why) &&
               load_entry(&RenderbufferStorageMultisample, "glRenderbufferStorageMultisample",
                          why) &&
               load_entry(&GetRenderbufferParameteriv, "glGetRenderbufferParameteriv", why) &&
               load_entry(&FramebufferRenderbuffer, "glFramebufferRenderbuffer", why) &&
               load_entry(&CheckFramebufferStatus, "glCheckFramebufferStatus", why) &&
               load_entry(&Viewport, "glViewport", why) && load_entry(&Enable, "glEnable", why) &&
               load_entry(&Disable, "glDisable", why) &&
               load_entry(&MatrixMode, "glMatrixMode", why) &&
               load_entry(&LoadIdentity, "glLoadIdentity", why) &&
               load_entry(&UseProgram, "glUseProgram", why) &&
               load_entry(&ClearColor, "glClearColor", why) && load_entry(&Clear, "glClear", why) &&
               load_entry(&Begin, "glBegin", why) && load_entry(&Color4ub, "glColor4ub", why) &&
               load_entry(&Vertex2f, "glVertex2f", why) && load_entry(&End, "glEnd", why) &&
               load_entry(&BlitFramebuffer, "glBlitFramebuffer", why) &&
               load_entry(&ReadPixels, "glReadPixels", why) && load_entry(&Finish, "glFinish", why);
    }
};

float unorm(uint32_t color, int shift)
{
    return float((color >> shift) & 0xFF) / 255.0f;
}

// The triangle in a 4-sample renderbuffer resolved into a single-sampled
// one by glBlitFramebuffer; B, G, R, A rows from the top of the image.
bool gl_resolved_triangle(std::vector<uint8_t> *out, std::string *why)
{
    Gl g;
    if (!g.load(why)) {
        return false;
    }
    GLuint rb[2] = {}, fb[2] = {};
    g.GenRenderbuffers(2, rb);
    g.GenFramebuffers(2, fb);
    GLint samples = 0;
    bool ok = true;
    for (int i = 0; i < 2; i++) {
        g.BindRenderbuffer(GL_RENDERBUFFER, rb[i]);
        g.RenderbufferStorageMultisample(GL_RENDERBUFFER, i == 0 ? 4 : 0, GL_RGBA8, kW, kH);
        if (i == 0) {
            g.GetRenderbufferParameteriv(GL_RENDERBUFFER, GL_RENDERBUFFER_SAMPLES, &samples);
        }
        g.BindFramebuffer(GL_FRAMEBUFFER, fb[i]);
        g.FramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, rb[i]);
        ok = ok && g.CheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
    }
    if (!ok || samples != 4) {
        *why = "no complete 4-sample framebuffer (samples " + std::to_string(samples) + ")";
    } else {
        g.BindFramebuffer(GL_FRAMEBUFFER, fb[0]);
        g.Viewport(0, 0, kW, kH);
        // The context is shared with the other references: the state this
        // drawing takes for granted is set here, whatever they left.
        constexpr GLenum GL_PROJECTION = 0x1701, GL_MODELVIEW = 0x1700;
        for (GLenum mode : {GL_PROJECTION, GL_MODELVIEW}) {
            g.MatrixMode(mode);
            g.LoadIdentity();
        }
        g.UseProgram(0);
        for (GLenum cap : {0x0B50u /* lighting */, 0x0B60u /* fog */, 0x0DE1u /* 2D texture */,
                           0x0B71u /* depth test */, 0x0BE2u /* blend */, 0x0B44u /* cull */,
                           0x0C11u /* scissor */, 0x0B90u /* stencil */, 0x0BC0u /* alpha test */,
                           0x3000u, 0x3001u, 0x3002u, 0x3003u, 0x3004u, 0x3005u /* clip planes */}) {
            g.Disable(cap);
        }
        g.Enable(GL_MULTISAMPLE);
        g.ClearColor(unorm(kBackground, 16), unorm(kBackground, 8), unorm(kBackground, 0),
                     unorm(kBackground, 24));
        g.Clear(GL_COLOR_BUFFER_BIT);
        g.Begin(GL_TRIANGLES);
        g.Color4ub(uint8_t(kInk >> 16), uint8_t(kInk >> 8), uint8_t(kInk), uint8_t(kInk >> 24));
        // Pixel centres at half-integers here. The image is drawn with its
        // top row in the framebuffer's row 0, so that OpenGL's sample
        // positions, measured up from a pixel's lower edge, fall where
        // Direct3D's standard pattern puts them, measured down from the
        // upper edge.
        for (const Corner &c : kTriangle) {
            g.Vertex2f(2 * (c.x + 0.5f) / kW - 1, 2 * (c.y + 0.5f) / kH - 1);
        }
        g.End();
        g.BindFramebuffer(GL_READ_FRAMEBUFFER, fb[0]);
        g.BindFramebuffer(GL_DRAW_FRAMEBUFFER, fb[1]);
        g.BlitFramebuffer(0, 0, kW, kH, 0, 0, kW, kH, GL_COLOR_BUFFER_BIT, GL_NEAREST);
        g.BindFramebuffer(GL_READ_FRAMEBUFFER, fb[1]);
        std::vector<uint8_t> rows(size_t(kW) * kH * 4);
        g.ReadPixels(0, 0, kW, kH, GL_BGRA, GL_UNSIGNED_BYTE, rows.data());
        g.Finish();
        out->resize(rows.size());
        *out = rows;
    }
    g.BindFramebuffer(GL_FRAMEBUFFER, 0);
    g.DeleteFramebuffers(2, fb);
    g.DeleteRenderbuffers(2, rb);
    return ok && samples == 4;
}

TEST_F(VmvgaDxvkRuntimeTest, FourSampleTriangleResolveMatchesOpenGl)
{
    std::vector<uint8_t> theirs;
    std::string why;
    ASSERT_TRUE(gl_resolved_triangle(&theirs, &why)) << why;
    // The triangle's edges hold pixels between the two colours: the
    // resolve averaged samples.
    size_t partial = 0;
    for (size_t i = 0; i < theirs.size(); i += 4) {
        uint32_t p;
        memcpy(&p, &theirs[i], 4);
        partial += p != kBackground && p != kInk;
    }
    EXPECT_GT(partial, 10u);
    VMSVGA3DSurface *src = define_sized(1, SVGA3D_A8R8G8B8, kHintRenderTarget, {{kW, kH, 1}});
    VMSVGA3DSurface *dst =
        define_sized(2, SVGA3D_A8R8G8B8, kHintRenderTarget | kHintTexture, {{kW, kH, 1}});
    ASSERT_TRUE(src && dst);
    src->multisample_count = 4;
    ASSERT_TRUE(vmsvga3d_dxvk_materialize_surface_ex(
        a.s, src, VMSVGA3D_D3D9_RESOURCE_USE_COLOR_TARGET, true, true));
    ASSERT_TRUE(vmsvga3d_dxvk_set_render_target(dxvk(), 0, src->dxvk_surface, 0));
    auto *device = static_cast<IDirect3DDevice9 *>(dxvk()->d3d9_device);
    struct Vertex {
        float x, y, z, rhw;
        D3DCOLOR diffuse;
    } tri[3];
    for (int i = 0; i < 3; i++) {
        tri[i] = {kTriangle[i].x, kTriangle[i].y, 0, 1, kInk};
    }
    constexpr DWORD kXyzRhwDiffuse = 0x004 | 0x040;
    ASSERT_EQ(device->Clear(0, nullptr, D3DCLEAR_TARGET, kBackground, 1.0f, 0), D3D_OK);
    ASSERT_EQ(device->BeginScene(), D3D_OK);
    device->SetFVF(kXyzRhwDiffuse);
    // Lighting off, no culling, no depth test, multisampling on.
    device->SetRenderState(D3DRENDERSTATETYPE(137), 0);
    device->SetRenderState(D3DRENDERSTATETYPE(22), 1);
    device->SetRenderState(D3DRENDERSTATETYPE(7), 0);
    device->SetRenderState(D3DRENDERSTATETYPE(161), 1);
    HRESULT drawn = device->DrawPrimitiveUP(D3DPRIMITIVETYPE(4), 1, tri, sizeof(Vertex));
    ASSERT_EQ(device->EndScene(), D3D_OK);
    if (drawn != D3D_OK) {
        // The layer's draw refuses multisampled targets for now; the
        // comparison runs as soon as it takes them.
        GTEST_SKIP() << "the Direct3D layer does not draw into 4-sample targets yet (0x" << std::hex
                     << uint32_t(drawn) << ")";
    }
    // The legacy state the draw left is the renderer's to rebuild.
    vmsvga3d_dxvk_d3d9_target_cache_invalidate(dxvk());

    ASSERT_EQ(vmsvga3d_d3d9_runtime_resolve_copy(a.s, 2, 0, 1, 0, SVGA3D_A8R8G8B8),
              VMSVGA3D_D3D9_ACCEL_COMPLETE);
    std::vector<uint8_t> ours = device_bytes(dst->dxvk_surface, 0, kW * 4, kH);
    ASSERT_EQ(ours.size(), theirs.size());
    size_t differ = 0;
    for (size_t i = 0; i < ours.size(); i += 4) {
        differ += memcmp(&ours[i], &theirs[i], 4) != 0;
    }
    fprintf(stderr, "4-sample resolve against OpenGL (%s): %zu edge pixels, %zu differ\n",
            gl_reference::renderer().c_str(), partial, differ);
    EXPECT_EQ(ours, theirs);
}

} // namespace
