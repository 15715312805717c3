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

// Produces reference pictures and counts from a software OpenGL context that has no window
// surface. The first call to gl() loads libEGL, makes the context current and fills a single table
// of entry points that the other functions share. The drawing functions then follow one path:
// check ready, build a texture and framebuffer with target, draw, read pixels or query results,
// and delete what they made. Failure comes back as false or null with a reason in why. GL state
// outlives a call and the context is current on one thread, so state is put back and calls belong
// on that thread.
struct Gl {
    // Set last during setup, so an early return leaves it false and failure holds the reason.
    bool ready = false;
    std::string failure;
    std::string renderer;
    // Members carry the GL name without its "gl" prefix, because LOAD builds the lookup string
    // from the member name. An entry that is not found stays null.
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
    decltype(&::glViewport) Viewport = nullptr;
    decltype(&::glBegin) Begin = nullptr;
    decltype(&::glVertex2f) Vertex2f = nullptr;
    decltype(&::glEnd) End = nullptr;
    PFNGLGENQUERIESPROC GenQueries = nullptr;
    PFNGLBEGINQUERYPROC BeginQuery = nullptr;
    PFNGLENDQUERYPROC EndQuery = nullptr;
    PFNGLGETQUERYOBJECTUIVPROC GetQueryObjectuiv = nullptr;
    PFNGLDELETEQUERIESPROC DeleteQueries = nullptr;
    PFNGLCREATESHADERPROC CreateShader = nullptr;
    PFNGLSHADERSOURCEPROC ShaderSource = nullptr;
    PFNGLCOMPILESHADERPROC CompileShader = nullptr;
    PFNGLCREATEPROGRAMPROC CreateProgram = nullptr;
    PFNGLATTACHSHADERPROC AttachShader = nullptr;
    PFNGLTRANSFORMFEEDBACKVARYINGSPROC TransformFeedbackVaryings = nullptr;
    PFNGLLINKPROGRAMPROC LinkProgram = nullptr;
    PFNGLGETPROGRAMIVPROC GetProgramiv = nullptr;
    PFNGLUSEPROGRAMPROC UseProgram = nullptr;
    PFNGLDELETEPROGRAMPROC DeleteProgram = nullptr;
    PFNGLDELETESHADERPROC DeleteShader = nullptr;
    PFNGLGENBUFFERSPROC GenBuffers = nullptr;
    PFNGLBINDBUFFERPROC BindBuffer = nullptr;
    PFNGLBUFFERDATAPROC BufferData = nullptr;
    PFNGLBINDBUFFERBASEPROC BindBufferBase = nullptr;
    PFNGLDELETEBUFFERSPROC DeleteBuffers = nullptr;
    PFNGLBEGINTRANSFORMFEEDBACKPROC BeginTransformFeedback = nullptr;
    PFNGLENDTRANSFORMFEEDBACKPROC EndTransformFeedback = nullptr;
    decltype(&::glDrawArrays) DrawArrays = nullptr;
    PFNGLBINDATTRIBLOCATIONPROC BindAttribLocation = nullptr;
    PFNGLENABLEVERTEXATTRIBARRAYPROC EnableVertexAttribArray = nullptr;
    PFNGLDISABLEVERTEXATTRIBARRAYPROC DisableVertexAttribArray = nullptr;
    PFNGLVERTEXATTRIBPOINTERPROC VertexAttribPointer = nullptr;
};

// The software rasterizer, whatever the machine has.  Set while the
// program starts, before any thread runs: setenv may move the environment
// while another thread reads it (the Vulkan driver's threads call getenv),
// and that reader then crashes.
[[maybe_unused]] const bool software_gl = setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1) == 0;

// One context for the whole run, current on the thread that made it.
Gl &gl()
{
    // The initializer runs once and its result is kept, failures included: after a failed setup,
    // later calls report the same failure and do not try again.
    static Gl g = [] {
        Gl r;
        // The handle is never closed, since the function pointers taken from the library are used
        // until the program ends.
        void *lib = dlopen("libEGL.so.1", RTLD_NOW | RTLD_LOCAL);
        if (!lib) {
            r.failure = "libEGL.so.1 not found (libegl1 from scripts/install-deps)";
            return r;
        }
        // This is the one symbol looked up with dlsym here; the other EGL and GL functions come
        // through it.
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
        // The order matters: the display must be initialized before use, and eglBindAPI must
        // precede eglCreateContext, which otherwise makes an OpenGL ES context.
        if (display == EGL_NO_DISPLAY || !initialize(display, &major, &minor) ||
            !bind_api(EGL_OPENGL_API)) {
            r.failure = "no surfaceless EGL display";
            return r;
        }
        // Version 3.0 has framebuffer objects, blits and transform feedback in core and still
        // keeps glBegin, which samples_passed draws with.
        const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_CONTEXT_MINOR_VERSION, 0,
                                     EGL_NONE};
        // No config is needed because nothing is drawn to an EGL surface.
        EGLContext context = create_context(display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attributes);
        // Without a surface the default framebuffer cannot be drawn to, which is why the functions
        // below create framebuffers of their own.
        if (context == EGL_NO_CONTEXT ||
            !make_current(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context)) {
            r.failure = "no surfaceless OpenGL 3.0 context";
            return r;
        }
// LOAD(Clear) looks up "glClear" and casts the result to the type of r.Clear.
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
        LOAD(Viewport);
        LOAD(Begin);
        LOAD(Vertex2f);
        LOAD(End);
        LOAD(GenQueries);
        LOAD(BeginQuery);
        LOAD(EndQuery);
        LOAD(GetQueryObjectuiv);
        LOAD(DeleteQueries);
        LOAD(CreateShader);
        LOAD(ShaderSource);
        LOAD(CompileShader);
        LOAD(CreateProgram);
        LOAD(AttachShader);
        LOAD(TransformFeedbackVaryings);
        LOAD(LinkProgram);
        LOAD(GetProgramiv);
        LOAD(UseProgram);
        LOAD(DeleteProgram);
        LOAD(DeleteShader);
        LOAD(GenBuffers);
        LOAD(BindBuffer);
        LOAD(BufferData);
        LOAD(BindBufferBase);
        LOAD(DeleteBuffers);
        LOAD(BeginTransformFeedback);
        LOAD(EndTransformFeedback);
        LOAD(DrawArrays);
        LOAD(BindAttribLocation);
        LOAD(EnableVertexAttribArray);
        LOAD(DisableVertexAttribArray);
        LOAD(VertexAttribPointer);
#undef LOAD
        // These four decide whether the table counts as ready. samples_passed and
        // transform_feedback test further entries before they start.
        if (!r.GenTextures || !r.BlitFramebuffer || !r.ReadPixels || !r.GetString) {
            r.failure = "OpenGL entry points missing";
            return r;
        }
        const GLubyte *name = r.GetString(GL_RENDERER);
        // A std::string must not be built from a null pointer, so a missing name becomes an empty
        // string.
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
    // The caller owns both the texture and the returned framebuffer, and both are left bound.
    g.GenTextures(1, texture);
    g.BindTexture(GL_TEXTURE_2D, *texture);
    // Null pixels allocate storage with undefined contents, which suits targets that are fully
    // overwritten or never read. With srgb the colour channels are stored encoded, while alpha
    // stays linear.
    g.TexImage2D(GL_TEXTURE_2D, 0, srgb ? GL_SRGB8_ALPHA8 : GL_RGBA8, GLsizei(w), GLsizei(h), 0,
                 GL_BGRA, GL_UNSIGNED_BYTE, pixels);
    GLuint fbo = 0;
    g.GenFramebuffers(1, &fbo);
    g.BindFramebuffer(GL_FRAMEBUFFER, fbo);
    // Attaching level 0 is enough: framebuffer completeness does not ask for the mipmaps that
    // sampling with the default filter would need.
    g.FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, *texture, 0);
    return fbo;
}

} // namespace

namespace
{

// Scales the whole source onto the whole destination. The first row of source is also the first
// row of out, since upload, blit and readback all count rows from 0. If setup fails, out is left
// as it was.
bool blit_into(const std::vector<uint8_t> &source, uint32_t src_w, uint32_t src_h, uint32_t dst_w,
               uint32_t dst_h, bool linear, bool srgb, std::vector<uint8_t> *out, std::string *why)
{
    Gl &g = gl();
    if (!g.ready) {
        *why = g.failure;
        return false;
    }
    // Pixel store settings belong to the shared context, which users of entry_point can change
    // too, so they are set on every call.
    g.PixelStorei(GL_UNPACK_ALIGNMENT, 1);
    g.PixelStorei(GL_PACK_ALIGNMENT, 1);
    GLuint src_tex = 0, dst_tex = 0;
    GLuint src = target(g, src_w, src_h, source.data(), &src_tex);
    GLuint dst = target(g, dst_w, dst_h, nullptr, &dst_tex, srgb);
    // target binds its framebuffer for both reading and drawing, so after the second call dst
    // holds both roles. The two must be separated here.
    g.BindFramebuffer(GL_READ_FRAMEBUFFER, src);
    g.BindFramebuffer(GL_DRAW_FRAMEBUFFER, dst);
    bool complete = g.CheckFramebufferStatus(GL_READ_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE &&
                    g.CheckFramebufferStatus(GL_DRAW_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
    if (complete) {
        // An sRGB texture alone is not enough: the blit encodes its output only while this switch
        // is on.
        if (srgb) {
            g.Enable(GL_FRAMEBUFFER_SRGB);
        }
        // Going from 2 to 4 pixels wide, destination centres fall at 0.25, 0.75, 1.25 and 1.75 in
        // the source. Nearest takes texels 0, 0, 1, 1; linear makes the second pixel 3/4 of texel
        // 0 and 1/4 of texel 1.
        g.BlitFramebuffer(0, 0, GLint(src_w), GLint(src_h), 0, 0, GLint(dst_w), GLint(dst_h),
                          GL_COLOR_BUFFER_BIT, linear ? GL_LINEAR : GL_NEAREST);
        // The encoded bytes as stored.
        g.Disable(GL_FRAMEBUFFER_SRGB);
        // Reading still points at the source, so it has to move to the destination before
        // glReadPixels.
        g.BindFramebuffer(GL_READ_FRAMEBUFFER, dst);
        out->assign(size_t(dst_w) * dst_h * 4, 0);
        g.ReadPixels(0, 0, GLsizei(dst_w), GLsizei(dst_h), GL_BGRA, GL_UNSIGNED_BYTE, out->data());
        g.Finish();
    }
    // Cleanup runs for an incomplete framebuffer as well. Binding 0 to GL_FRAMEBUFFER resets the
    // read and draw bindings together.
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

// Source bytes are taken as linear values and come back sRGB-encoded, alpha excepted. At equal
// sizes a colour byte of 128 is 0.502 linear, encodes to about 0.737 and returns as 188.
bool blit_srgb(const std::vector<uint8_t> &source, uint32_t src_w, uint32_t src_h, uint32_t dst_w,
               uint32_t dst_h, bool linear, std::vector<uint8_t> *out, std::string *why)
{
    return blit_into(source, src_w, src_h, dst_w, dst_h, linear, true, out, why);
}

// Pixels outside the boxes keep their initial value, and an empty list returns the initial
// picture. Overlaps do no harm because all boxes get the same colour. A box's y counts from the
// first row of initial.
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
        // The colour is packed as 0xAARRGGBB: 0x80FF4000 gives red 255, green 64, blue 0 and alpha
        // 128, read back as the bytes 00 40 FF 80.
        auto unorm = [](uint32_t v) { return float(v & 0xFF) / 255.0f; };
        g.ClearColor(unorm(color >> 16), unorm(color >> 8), unorm(color), unorm(color >> 24));
        // glClear ignores the viewport but obeys the scissor box, which is what confines it to a
        // rectangle.
        g.Enable(GL_SCISSOR_TEST);
        for (const Box &b : boxes) {
            g.Scissor(b.x, b.y, b.width, b.height);
            g.Clear(GL_COLOR_BUFFER_BIT);
        }
        // The scissor test would also clip later blits on this context.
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

// Counts the pixels covered by a rectangle with corners in clip space, provided the context's
// matrices are identity and no program is in use. On a 4 x 4 target, (-1, -1) to (1, 1) gives 16
// and (-1, -1) to (0, 0) gives 4.
bool samples_passed(uint32_t w, uint32_t h, float x0, float y0, float x1, float y1, uint64_t *count,
                    std::string *why)
{
    Gl &g = gl();
    if (!g.ready || !g.Begin || !g.GenQueries || !g.GetQueryObjectuiv) {
        *why = g.ready ? "OpenGL query entry points missing" : g.failure;
        return false;
    }
    GLuint tex = 0;
    GLuint fbo = target(g, w, h, nullptr, &tex);
    bool complete = g.CheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
    if (complete) {
        // Maps -1 to 1 onto the full target; the viewport may still hold another target's size.
        g.Viewport(0, 0, GLsizei(w), GLsizei(h));
        GLuint query = 0;
        g.GenQueries(1, &query);
        g.BeginQuery(GL_SAMPLES_PASSED, query);
        // Two triangles share the diagonal from (x0, y1) to (x1, y0). The fill rule gives a pixel
        // centre on that edge to just one of them, so it is not counted twice.
        g.Begin(GL_TRIANGLES);
        g.Vertex2f(x0, y0);
        g.Vertex2f(x0, y1);
        g.Vertex2f(x1, y0);
        g.Vertex2f(x1, y0);
        g.Vertex2f(x0, y1);
        g.Vertex2f(x1, y1);
        g.End();
        g.EndQuery(GL_SAMPLES_PASSED);
        GLuint samples = 0;
        // GL_QUERY_RESULT waits until the count is available, so no polling or glFinish is needed.
        g.GetQueryObjectuiv(query, GL_QUERY_RESULT, &samples);
        g.DeleteQueries(1, &query);
        *count = samples;
    } else {
        *why = "framebuffer incomplete";
    }
    g.BindFramebuffer(GL_FRAMEBUFFER, 0);
    g.DeleteFramebuffers(1, &fbo);
    g.DeleteTextures(1, &tex);
    return complete;
}

// Draws the given number of triangles with capture on and reports how many were generated and how
// many were written to the buffer.
bool transform_feedback(uint32_t triangles, uint64_t *generated, uint64_t *written,
                        std::string *why)
{
    Gl &g = gl();
    if (!g.ready || !g.CreateShader || !g.TransformFeedbackVaryings || !g.BeginTransformFeedback ||
        !g.GenQueries) {
        *why = g.ready ? "OpenGL transform feedback entry points missing" : g.failure;
        return false;
    }
    // A context of this version draws only with attribute 0 from an array.
    const char *source = "#version 130\n"
                         "in float seed;\n"
                         "out vec4 captured;\n"
                         "void main() {\n"
                         "    captured = vec4(seed);\n"
                         "    gl_Position = captured;\n"
                         "}\n";
    GLuint shader = g.CreateShader(GL_VERTEX_SHADER);
    g.ShaderSource(shader, 1, &source, nullptr);
    // Compile status is not queried: a shader that fails to compile makes the link fail, and that
    // is tested below.
    g.CompileShader(shader);
    GLuint program = g.CreateProgram();
    g.AttachShader(program, shader);
    const char *varyings[] = {"captured"};
    // Captured varyings and attribute locations take effect at link time, so both calls must come
    // before glLinkProgram.
    g.TransformFeedbackVaryings(program, 1, varyings, GL_INTERLEAVED_ATTRIBS);
    g.BindAttribLocation(program, 0, "seed");
    g.LinkProgram(program);
    GLint linked = 0;
    g.GetProgramiv(program, GL_LINK_STATUS, &linked);
    bool ok = linked == GL_TRUE;
    // Without a surface, draws need a complete framebuffer of their own.
    GLuint tex = 0;
    GLuint fbo = target(g, 4, 4, nullptr, &tex);
    if (ok) {
        GLuint seeds = 0, buffer = 0, queries[2] = {};
        std::vector<float> seed(size_t(triangles) * 3);
        for (size_t i = 0; i < seed.size(); i++) {
            seed[i] = float(i);
        }
        g.GenBuffers(1, &seeds);
        g.BindBuffer(GL_ARRAY_BUFFER, seeds);
        g.BufferData(GL_ARRAY_BUFFER, GLsizeiptr(seed.size() * sizeof(float)), seed.data(),
                     GL_STATIC_DRAW);
        // The null pointer means offset 0 in the buffer bound to GL_ARRAY_BUFFER, so seeds must be
        // bound first.
        g.VertexAttribPointer(0, 1, GL_FLOAT, GL_FALSE, 0, nullptr);
        g.EnableVertexAttribArray(0);
        g.GenBuffers(1, &buffer);
        g.BindBuffer(GL_TRANSFORM_FEEDBACK_BUFFER, buffer);
        // Room for exactly the vertices drawn, at 3 per triangle and 16 bytes per vec4: 5
        // triangles need 240 bytes. With less room, written would fall below generated.
        g.BufferData(GL_TRANSFORM_FEEDBACK_BUFFER, GLsizeiptr(triangles) * 3 * 16, nullptr,
                     GL_STATIC_READ);
        // Interleaved capture writes to indexed binding point 0, which must have its buffer before
        // feedback begins.
        g.BindBufferBase(GL_TRANSFORM_FEEDBACK_BUFFER, 0, buffer);
        g.GenQueries(2, queries);
        g.UseProgram(program);
        // Rasterization is dropped after the capture stage, so both counters still advance while
        // the 4 x 4 target stays untouched.
        g.Enable(GL_RASTERIZER_DISCARD);
        g.BeginQuery(GL_PRIMITIVES_GENERATED, queries[0]);
        g.BeginQuery(GL_TRANSFORM_FEEDBACK_PRIMITIVES_WRITTEN, queries[1]);
        // The primitive mode given here must match the one in glDrawArrays.
        g.BeginTransformFeedback(GL_TRIANGLES);
        g.DrawArrays(GL_TRIANGLES, 0, GLsizei(triangles * 3));
        g.EndTransformFeedback();
        g.EndQuery(GL_TRANSFORM_FEEDBACK_PRIMITIVES_WRITTEN);
        g.EndQuery(GL_PRIMITIVES_GENERATED);
        g.Disable(GL_RASTERIZER_DISCARD);
        GLuint counts[2] = {};
        g.GetQueryObjectuiv(queries[0], GL_QUERY_RESULT, &counts[0]);
        g.GetQueryObjectuiv(queries[1], GL_QUERY_RESULT, &counts[1]);
        *generated = counts[0];
        *written = counts[1];
        // With the program left in use, the glBegin drawing in samples_passed would run this
        // shader in place of the fixed-function pipeline.
        g.UseProgram(0);
        g.DeleteQueries(2, queries);
        g.BindBuffer(GL_TRANSFORM_FEEDBACK_BUFFER, 0);
        g.DeleteBuffers(1, &buffer);
        g.DisableVertexAttribArray(0);
        g.BindBuffer(GL_ARRAY_BUFFER, 0);
        g.DeleteBuffers(1, &seeds);
    } else {
        *why = "the transform feedback program did not link";
    }
    g.BindFramebuffer(GL_FRAMEBUFFER, 0);
    g.DeleteFramebuffers(1, &fbo);
    g.DeleteTextures(1, &tex);
    g.DeleteProgram(program);
    g.DeleteShader(shader);
    return ok;
}

// Starts the context if nothing has yet; the result is empty when setup failed.
std::string renderer()
{
    return gl().renderer;
}

// Looks up a GL function for callers that draw on this same context. Setup happens first, so a
// returned function has a current context on the thread that made it.
void *entry_point(const char *name, std::string *why)
{
    Gl &g = gl();
    if (!g.ready) {
        *why = g.failure;
        return nullptr;
    }
    // The library is already loaded once gl() has succeeded, so this dlopen just yields another
    // handle to it. The lookup runs once.
    static auto proc = reinterpret_cast<PFNEGLGETPROCADDRESSPROC>(
        dlsym(dlopen("libEGL.so.1", RTLD_NOW | RTLD_LOCAL), "eglGetProcAddress"));
    // A non-null result does not prove that the driver supports the function, since
    // eglGetProcAddress may return a pointer for names it does not implement.
    void *p = proc ? reinterpret_cast<void *>(proc(name)) : nullptr;
    if (!p) {
        *why = std::string("no ") + name;
    }
    return p;
}

} // namespace gl_reference
