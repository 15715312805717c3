// Plain OpenGL's fixed-function pipeline (Mesa's llvmpipe, legacy calls,
// through the reference context of gl-reference.h) for the pictures the
// Direct3D 9 tests compare with it: the entry points, a target of W x H
// read back as B, G, R, A rows from the top, the projection both sides
// use and the largest difference of two pictures.
#pragma once

#include <GL/gl.h>
#include <GL/glext.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "compat/win32/d3d9.h"
#include "gl-reference.h"

namespace gl_fixed
{

constexpr uint32_t W = 64, H = 32;

// Clip = (x, y, (z - 1) / 2, 1), as a Direct3D row-vector matrix; the
// array read column by column is the same matrix for OpenGL.
inline D3DMATRIX projection(bool gl_offset, bool deep = false)
{
    D3DMATRIX m = {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 0.5f, 0}, {0, 0, -0.5f, 1}}};
    if (deep) { // z in [0, 8] to [0, 1]
        m.m[2][2] = 0.125f;
        m.m[3][2] = 0;
    }
    if (gl_offset) {
        m.m[3][0] += 1.0f / W;
        m.m[3][1] -= 1.0f / H;
    }
    return m;
}

struct GlFixed {
    bool ready = false;
    std::string why;
#define GL_FN(name) decltype(&::gl##name) name = nullptr;
    GL_FN(GenTextures)
    GL_FN(BindTexture)
    GL_FN(TexImage2D)
    GL_FN(DeleteTextures)
    GL_FN(Viewport)
    GL_FN(ClearColor)
    GL_FN(Clear)
    GL_FN(Enable)
    GL_FN(Disable)
    GL_FN(MatrixMode)
    GL_FN(LoadMatrixf)
    GL_FN(LoadIdentity)
    GL_FN(Lightfv)
    GL_FN(Lightf)
    GL_FN(LightModelfv)
    GL_FN(LightModeli)
    GL_FN(Materialfv)
    GL_FN(Materialf)
    GL_FN(ShadeModel)
    GL_FN(Begin)
    GL_FN(End)
    GL_FN(Normal3fv)
    GL_FN(Vertex3fv)
    GL_FN(ReadPixels)
    GL_FN(PixelStorei)
    GL_FN(Finish)
    GL_FN(Fogi)
    GL_FN(Fogf)
    GL_FN(Fogfv)
    GL_FN(Hint)
    GL_FN(Color4ub)
    GL_FN(ClipPlane)
    GL_FN(TexEnvi)
    GL_FN(TexEnvfv)
    GL_FN(TexParameteri)
#undef GL_FN
    PFNGLACTIVETEXTUREPROC ActiveTexture = nullptr;
    void (*MultiTexCoord2f)(GLenum, GLfloat, GLfloat) = nullptr;
    PFNGLGENFRAMEBUFFERSPROC GenFramebuffers = nullptr;
    PFNGLBINDFRAMEBUFFERPROC BindFramebuffer = nullptr;
    PFNGLFRAMEBUFFERTEXTURE2DPROC FramebufferTexture2D = nullptr;
    PFNGLDELETEFRAMEBUFFERSPROC DeleteFramebuffers = nullptr;
};

inline GlFixed &gl()
{
    static GlFixed g = [] {
        GlFixed r;
        bool ok = true;
#define LOAD(name) ok = gl_reference::load_entry(&r.name, "gl" #name, &r.why) && ok
        LOAD(GenTextures);
        LOAD(BindTexture);
        LOAD(TexImage2D);
        LOAD(DeleteTextures);
        LOAD(Viewport);
        LOAD(ClearColor);
        LOAD(Clear);
        LOAD(Enable);
        LOAD(Disable);
        LOAD(MatrixMode);
        LOAD(LoadMatrixf);
        LOAD(LoadIdentity);
        LOAD(Lightfv);
        LOAD(Lightf);
        LOAD(LightModelfv);
        LOAD(LightModeli);
        LOAD(Materialfv);
        LOAD(Materialf);
        LOAD(ShadeModel);
        LOAD(Begin);
        LOAD(End);
        LOAD(Normal3fv);
        LOAD(Vertex3fv);
        LOAD(ReadPixels);
        LOAD(PixelStorei);
        LOAD(Finish);
        LOAD(Fogi);
        LOAD(Fogf);
        LOAD(Fogfv);
        LOAD(Hint);
        LOAD(Color4ub);
        LOAD(ClipPlane);
        LOAD(TexEnvi);
        LOAD(TexEnvfv);
        LOAD(TexParameteri);
        LOAD(ActiveTexture);
        LOAD(MultiTexCoord2f);
        LOAD(GenFramebuffers);
        LOAD(BindFramebuffer);
        LOAD(FramebufferTexture2D);
        LOAD(DeleteFramebuffers);
#undef LOAD
        r.ready = ok;
        return r;
    }();
    return g;
}

// An OpenGL target of W x H, cleared to black, with PROJECTION and an
// identity modelview.
struct GlTarget {
    GLuint tex = 0, fbo = 0;
    explicit GlTarget(const D3DMATRIX &p)
    {
        GlFixed &g = gl();
        g.GenTextures(1, &tex);
        g.BindTexture(GL_TEXTURE_2D, tex);
        g.TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, W, H, 0, GL_BGRA, GL_UNSIGNED_BYTE, nullptr);
        g.GenFramebuffers(1, &fbo);
        g.BindFramebuffer(GL_FRAMEBUFFER, fbo);
        g.FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex, 0);
        g.Viewport(0, 0, W, H);
        g.ClearColor(0, 0, 0, 1);
        g.Clear(GL_COLOR_BUFFER_BIT);
        g.MatrixMode(GL_PROJECTION);
        g.LoadMatrixf(&p.m[0][0]);
        g.MatrixMode(GL_MODELVIEW);
        g.LoadIdentity();
    }
    // B, G, R, A rows from the top.
    std::vector<uint8_t> read()
    {
        GlFixed &g = gl();
        g.PixelStorei(GL_PACK_ALIGNMENT, 1);
        std::vector<uint8_t> up(W * H * 4), out(W * H * 4);
        g.ReadPixels(0, 0, W, H, GL_BGRA, GL_UNSIGNED_BYTE, up.data());
        g.Finish();
        for (uint32_t y = 0; y < H; y++) {
            memcpy(out.data() + y * W * 4, up.data() + (H - 1 - y) * W * 4, W * 4);
        }
        return out;
    }
    // The shared context is left as other references expect it: identity
    // matrices, the default framebuffer.
    ~GlTarget()
    {
        GlFixed &g = gl();
        g.MatrixMode(GL_PROJECTION);
        g.LoadIdentity();
        g.MatrixMode(GL_MODELVIEW);
        g.BindFramebuffer(GL_FRAMEBUFFER, 0);
        g.DeleteFramebuffers(1, &fbo);
        g.DeleteTextures(1, &tex);
    }
};

// The largest per-channel difference of two B, G, R, A pictures (alpha
// left out), and where.
inline int difference(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b, int *wx, int *wy)
{
    int worst = 0;
    *wx = *wy = 0;
    for (uint32_t y = 0; y < H; y++) {
        for (uint32_t x = 0; x < W; x++) {
            for (int c = 0; c < 3; c++) {
                int d = abs(int(a[(y * W + x) * 4 + c]) - int(b[(y * W + x) * 4 + c]));
                if (d > worst) {
                    worst = d;
                    *wx = int(x);
                    *wy = int(y);
                }
            }
        }
    }
    return worst;
}

} // namespace gl_fixed
