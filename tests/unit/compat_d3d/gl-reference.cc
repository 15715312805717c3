// The OpenGL reference (see gl-reference.h).
#include "gl-reference.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/gl.h>
#include <GL/glext.h>
#include <dlfcn.h>
#include <stdlib.h>

namespace gl_reference
{
namespace
{

struct Gl {
    bool ready = false;
    std::string failure;
    std::string renderer;
    decltype(&::glGenTextures) GenTextures = nullptr;
    decltype(&::glBindTexture) BindTexture = nullptr;
    decltype(&::glTexImage2D) TexImage2D = nullptr;
    decltype(&::glDeleteTextures) DeleteTextures = nullptr;
    PFNGLGENFRAMEBUFFERSPROC GenFramebuffers = nullptr;
    PFNGLBINDFRAMEBUFFERPROC BindFramebuffer = nullptr;
    PFNGLFRAMEBUFFERTEXTURE2DPROC FramebufferTexture2D = nullptr;
    PFNGLCHECKFRAMEBUFFERSTATUSPROC CheckFramebufferStatus = nullptr;
    PFNGLDELETEFRAMEBUFFERSPROC DeleteFramebuffers = nullptr;
    PFNGLBLITFRAMEBUFFERPROC BlitFramebuffer = nullptr;
    decltype(&::glReadPixels) ReadPixels = nullptr;
    decltype(&::glPixelStorei) PixelStorei = nullptr;
    decltype(&::glGetString) GetString = nullptr;
    decltype(&::glFinish) Finish = nullptr;
    decltype(&::glEnable) Enable = nullptr;
    decltype(&::glDisable) Disable = nullptr;
    decltype(&::glScissor) Scissor = nullptr;
    decltype(&::glClearColor) ClearColor = nullptr;
    decltype(&::glClear) Clear = nullptr;
};

// One context for the whole run, current on the thread that made it.
Gl &gl()
{
    static Gl g = [] {
        Gl r;
        // The software rasterizer, whatever the machine has.
        setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
        void *lib = dlopen("libEGL.so.1", RTLD_NOW | RTLD_LOCAL);
        if (!lib) {
            r.failure = "libEGL.so.1 not found (libegl1 from scripts/install-deps)";
            return r;
        }
        auto proc = reinterpret_cast<PFNEGLGETPROCADDRESSPROC>(dlsym(lib, "eglGetProcAddress"));
        if (!proc) {
            r.failure = "libEGL has no eglGetProcAddress";
            return r;
        }
        auto get_display =
            reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(proc("eglGetPlatformDisplayEXT"));
        auto initialize = reinterpret_cast<PFNEGLINITIALIZEPROC>(proc("eglInitialize"));
        auto bind_api = reinterpret_cast<PFNEGLBINDAPIPROC>(proc("eglBindAPI"));
        auto create_context = reinterpret_cast<PFNEGLCREATECONTEXTPROC>(proc("eglCreateContext"));
        auto make_current = reinterpret_cast<PFNEGLMAKECURRENTPROC>(proc("eglMakeCurrent"));
        if (!get_display || !initialize || !bind_api || !create_context || !make_current) {
            r.failure = "libEGL lacks the surfaceless entry points";
            return r;
        }
        EGLDisplay display =
            get_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
        EGLint major = 0, minor = 0;
        if (display == EGL_NO_DISPLAY || !initialize(display, &major, &minor) ||
            !bind_api(EGL_OPENGL_API)) {
            r.failure = "no surfaceless EGL display";
            return r;
        }
        const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_CONTEXT_MINOR_VERSION, 0,
                                     EGL_NONE};
        EGLContext context = create_context(display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attributes);
        if (context == EGL_NO_CONTEXT ||
            !make_current(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context)) {
            r.failure = "no surfaceless OpenGL 3.0 context";
            return r;
        }
#define LOAD(name) r.name = reinterpret_cast<decltype(r.name)>(proc("gl" #name))
        LOAD(GenTextures);
        LOAD(BindTexture);
        LOAD(TexImage2D);
        LOAD(DeleteTextures);
        LOAD(GenFramebuffers);
        LOAD(BindFramebuffer);
        LOAD(FramebufferTexture2D);
        LOAD(CheckFramebufferStatus);
        LOAD(DeleteFramebuffers);
        LOAD(BlitFramebuffer);
        LOAD(ReadPixels);
        LOAD(PixelStorei);
        LOAD(GetString);
        LOAD(Finish);
        LOAD(Enable);
        LOAD(Disable);
        LOAD(Scissor);
        LOAD(ClearColor);
        LOAD(Clear);
#undef LOAD
        if (!r.GenTextures || !r.BlitFramebuffer || !r.ReadPixels || !r.GetString) {
            r.failure = "OpenGL entry points missing";
            return r;
        }
        const GLubyte *name = r.GetString(GL_RENDERER);
        r.renderer = name ? reinterpret_cast<const char *>(name) : "";
        r.ready = true;
        return r;
    }();
    return g;
}

// A texture of W x H B, G, R, A pixels (sRGB-encoded with SRGB) attached
// to a new framebuffer.
GLuint target(Gl &g, uint32_t w, uint32_t h, const uint8_t *pixels, GLuint *texture,
              bool srgb = false)
{
    g.GenTextures(1, texture);
    g.BindTexture(GL_TEXTURE_2D, *texture);
    g.TexImage2D(GL_TEXTURE_2D, 0, srgb ? GL_SRGB8_ALPHA8 : GL_RGBA8, GLsizei(w), GLsizei(h), 0,
                 GL_BGRA, GL_UNSIGNED_BYTE, pixels);
    GLuint fbo = 0;
    g.GenFramebuffers(1, &fbo);
    g.BindFramebuffer(GL_FRAMEBUFFER, fbo);
    g.FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, *texture, 0);
    return fbo;
}

} // namespace

namespace
{

bool blit_into(const std::vector<uint8_t> &source, uint32_t src_w, uint32_t src_h, uint32_t dst_w,
               uint32_t dst_h, bool linear, bool srgb, std::vector<uint8_t> *out, std::string *why)
{
    Gl &g = gl();
    if (!g.ready) {
        *why = g.failure;
        return false;
    }
    g.PixelStorei(GL_UNPACK_ALIGNMENT, 1);
    g.PixelStorei(GL_PACK_ALIGNMENT, 1);
    GLuint src_tex = 0, dst_tex = 0;
    GLuint src = target(g, src_w, src_h, source.data(), &src_tex);
    GLuint dst = target(g, dst_w, dst_h, nullptr, &dst_tex, srgb);
    g.BindFramebuffer(GL_READ_FRAMEBUFFER, src);
    g.BindFramebuffer(GL_DRAW_FRAMEBUFFER, dst);
    bool complete = g.CheckFramebufferStatus(GL_READ_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE &&
                    g.CheckFramebufferStatus(GL_DRAW_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
    if (complete) {
        if (srgb) {
            g.Enable(GL_FRAMEBUFFER_SRGB);
        }
        g.BlitFramebuffer(0, 0, GLint(src_w), GLint(src_h), 0, 0, GLint(dst_w), GLint(dst_h),
                          GL_COLOR_BUFFER_BIT, linear ? GL_LINEAR : GL_NEAREST);
        // The encoded bytes as stored.
        g.Disable(GL_FRAMEBUFFER_SRGB);
        g.BindFramebuffer(GL_READ_FRAMEBUFFER, dst);
        out->assign(size_t(dst_w) * dst_h * 4, 0);
        g.ReadPixels(0, 0, GLsizei(dst_w), GLsizei(dst_h), GL_BGRA, GL_UNSIGNED_BYTE, out->data());
        g.Finish();
    }
    g.BindFramebuffer(GL_FRAMEBUFFER, 0);
    g.DeleteFramebuffers(1, &src);
    g.DeleteFramebuffers(1, &dst);
    g.DeleteTextures(1, &src_tex);
    g.DeleteTextures(1, &dst_tex);
    if (!complete) {
        *why = "framebuffer incomplete";
    }
    return complete;
}

} // namespace

bool blit(const std::vector<uint8_t> &source, uint32_t src_w, uint32_t src_h, uint32_t dst_w,
          uint32_t dst_h, bool linear, std::vector<uint8_t> *out, std::string *why)
{
    return blit_into(source, src_w, src_h, dst_w, dst_h, linear, false, out, why);
}

bool blit_srgb(const std::vector<uint8_t> &source, uint32_t src_w, uint32_t src_h, uint32_t dst_w,
               uint32_t dst_h, bool linear, std::vector<uint8_t> *out, std::string *why)
{
    return blit_into(source, src_w, src_h, dst_w, dst_h, linear, true, out, why);
}

bool clear_boxes(const std::vector<uint8_t> &initial, uint32_t w, uint32_t h,
                 const std::vector<Box> &boxes, uint32_t color, std::vector<uint8_t> *out,
                 std::string *why)
{
    Gl &g = gl();
    if (!g.ready) {
        *why = g.failure;
        return false;
    }
    g.PixelStorei(GL_UNPACK_ALIGNMENT, 1);
    g.PixelStorei(GL_PACK_ALIGNMENT, 1);
    GLuint tex = 0;
    GLuint fbo = target(g, w, h, initial.data(), &tex);
    bool complete = g.CheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
    if (complete) {
        auto unorm = [](uint32_t v) { return float(v & 0xFF) / 255.0f; };
        g.ClearColor(unorm(color >> 16), unorm(color >> 8), unorm(color), unorm(color >> 24));
        g.Enable(GL_SCISSOR_TEST);
        for (const Box &b : boxes) {
            g.Scissor(b.x, b.y, b.width, b.height);
            g.Clear(GL_COLOR_BUFFER_BIT);
        }
        g.Disable(GL_SCISSOR_TEST);
        out->assign(size_t(w) * h * 4, 0);
        g.ReadPixels(0, 0, GLsizei(w), GLsizei(h), GL_BGRA, GL_UNSIGNED_BYTE, out->data());
        g.Finish();
    } else {
        *why = "framebuffer incomplete";
    }
    g.BindFramebuffer(GL_FRAMEBUFFER, 0);
    g.DeleteFramebuffers(1, &fbo);
    g.DeleteTextures(1, &tex);
    return complete;
}

std::string renderer()
{
    return gl().renderer;
}

} // namespace gl_reference
