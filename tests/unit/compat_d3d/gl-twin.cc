// GLSL twins on plain OpenGL (see gl-twin.h).
#include "gl-twin.h"

#include <GL/gl.h>
#include <GL/glext.h>

#include <type_traits>

#include "gl-reference.h"

namespace gl_twin
{

namespace
{

// The three corners come from gl_VertexID alone, so no vertex buffer is needed: 0 gives (-1, -1),
// 1 gives (-1, 3) and 2 gives (3, -1). The long edge passes through (1, 1), so the triangle covers
// the whole viewport.
const char *const twin_vs = R"(#version 130
void main()
{
    gl_Position = vec4(gl_VertexID == 2 ? 3.0 : -1.0, gl_VertexID == 1 ? 3.0 : -1.0, 0.0, 1.0);
}
)";

// Entry points of the reference context, filled once by gl(). READY is true only when every LOAD
// there succeeded; the pointers must not be called otherwise.
struct Gl {
    bool ready = false;
    std::string why;
// The operand of decltype is not evaluated, so this takes the prototype's type from gl.h without
// making the test link against OpenGL.
#define GL_FN(name) decltype(&::gl##name) name = nullptr;
    GL_FN(GenTextures)
    GL_FN(BindTexture)
    GL_FN(TexImage2D)
    GL_FN(TexParameteri)
    GL_FN(DeleteTextures)
    GL_FN(Viewport)
    GL_FN(ClearColor)
    GL_FN(Clear)
    GL_FN(ReadPixels)
    GL_FN(PixelStorei)
    GL_FN(Finish)
    GL_FN(DrawArrays)
#undef GL_FN
    PFNGLGENFRAMEBUFFERSPROC GenFramebuffers = nullptr;
    PFNGLBINDFRAMEBUFFERPROC BindFramebuffer = nullptr;
    PFNGLFRAMEBUFFERTEXTURE2DPROC FramebufferTexture2D = nullptr;
    PFNGLDELETEFRAMEBUFFERSPROC DeleteFramebuffers = nullptr;
    PFNGLCREATESHADERPROC CreateShader = nullptr;
    PFNGLSHADERSOURCEPROC ShaderSource = nullptr;
    PFNGLCOMPILESHADERPROC CompileShader = nullptr;
    PFNGLGETSHADERIVPROC GetShaderiv = nullptr;
    PFNGLGETSHADERINFOLOGPROC GetShaderInfoLog = nullptr;
    PFNGLDELETESHADERPROC DeleteShader = nullptr;
    PFNGLCREATEPROGRAMPROC CreateProgram = nullptr;
    PFNGLATTACHSHADERPROC AttachShader = nullptr;
    PFNGLLINKPROGRAMPROC LinkProgram = nullptr;
    PFNGLGETPROGRAMIVPROC GetProgramiv = nullptr;
    PFNGLUSEPROGRAMPROC UseProgram = nullptr;
    PFNGLDELETEPROGRAMPROC DeleteProgram = nullptr;
    PFNGLGETUNIFORMLOCATIONPROC GetUniformLocation = nullptr;
    PFNGLUNIFORM4FVPROC Uniform4fv = nullptr;
    PFNGLUNIFORM4IVPROC Uniform4iv = nullptr;
    PFNGLUNIFORM1IVPROC Uniform1iv = nullptr;
    PFNGLUNIFORM1IPROC Uniform1i = nullptr;
};

// The table is built on the first call and kept for the process. A failed load is kept as well and
// not tried again.
Gl &gl()
{
    static Gl g = [] {
        Gl r;
        bool ok = true;
// load_entry stands to the left of &&, so the remaining names are still looked up after a failure,
// while ok can't turn true again.
#define LOAD(name) ok = gl_reference::load_entry(&r.name, "gl" #name, &r.why) && ok
        LOAD(GenTextures);
        LOAD(BindTexture);
        LOAD(TexImage2D);
        LOAD(TexParameteri);
        LOAD(DeleteTextures);
        LOAD(Viewport);
        LOAD(ClearColor);
        LOAD(Clear);
        LOAD(ReadPixels);
        LOAD(PixelStorei);
        LOAD(Finish);
        LOAD(DrawArrays);
        LOAD(GenFramebuffers);
        LOAD(BindFramebuffer);
        LOAD(FramebufferTexture2D);
        LOAD(DeleteFramebuffers);
        LOAD(CreateShader);
        LOAD(ShaderSource);
        LOAD(CompileShader);
        LOAD(GetShaderiv);
        LOAD(GetShaderInfoLog);
        LOAD(DeleteShader);
        LOAD(CreateProgram);
        LOAD(AttachShader);
        LOAD(LinkProgram);
        LOAD(GetProgramiv);
        LOAD(UseProgram);
        LOAD(DeleteProgram);
        LOAD(GetUniformLocation);
        LOAD(Uniform4fv);
        LOAD(Uniform4iv);
        LOAD(Uniform1iv);
        LOAD(Uniform1i);
#undef LOAD
        r.ready = ok;
        return r;
    }();
    return g;
}

// Returns a shader the caller must delete, or 0 with the compiler's log in WHY. Call it only once
// gl() is ready.
GLuint compile(GLenum kind, const std::string &text, std::string *why)
{
    Gl &g = gl();
    GLuint sh = g.CreateShader(kind);
    const char *src = text.c_str();
    g.ShaderSource(sh, 1, &src, nullptr);
    g.CompileShader(sh);
    GLint ok = 0;
    g.GetShaderiv(sh, GL_COMPILE_STATUS, &ok);
    if (!ok) {
        // A longer log is cut to 1023 characters and its terminator.
        char log[1024] = {};
        g.GetShaderInfoLog(sh, sizeof log, nullptr, log);
        *why = log;
        g.DeleteShader(sh);
        return 0;
    }
    return sh;
}

} // namespace

bool ready(std::string *why)
{
    Gl &g = gl();
    *why = g.why;
    return g.ready;
}

bool draw(const std::string &fragment, const std::vector<Uniform> &uniforms,
          const uint32_t texels[16], const float clear[4], uint32_t w, uint32_t h, float out[4],
          std::string *why)
{
    Gl &g = gl();
    if (!g.ready) {
        *why = g.why;
        return false;
    }
    const GLuint vs = compile(GL_VERTEX_SHADER, twin_vs, why);
    // With no vertex shader the fragment is not compiled, so a zero fs stands for either failure
    // and only vs can be left to delete.
    const GLuint fs = vs ? compile(GL_FRAGMENT_SHADER, fragment, why) : 0;
    if (!fs) {
        if (vs) {
            g.DeleteShader(vs);
        }
        return false;
    }
    const GLuint prog = g.CreateProgram();
    g.AttachShader(prog, vs);
    g.AttachShader(prog, fs);
    g.LinkProgram(prog);
    GLint linked = 0;
    g.GetProgramiv(prog, GL_LINK_STATUS, &linked);
    // Deleting an attached shader only marks it; it lives until the program is deleted, so both
    // paths below need to free just the program.
    g.DeleteShader(vs);
    g.DeleteShader(fs);
    if (!linked) {
        *why = "the twin does not link";
        g.DeleteProgram(prog);
        return false;
    }
    GLuint target = 0, texture = 0, fbo = 0;
    g.GenTextures(1, &target);
    g.BindTexture(GL_TEXTURE_2D, target);
    // The null pointer allocates storage without contents; the float format keeps results outside
    // 0..1 unclamped.
    g.TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA32F, GLsizei(w), GLsizei(h), 0, GL_RGBA, GL_FLOAT,
                 nullptr);
    g.GenFramebuffers(1, &fbo);
    g.BindFramebuffer(GL_FRAMEBUFFER, fbo);
    g.FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, target, 0);
    g.GenTextures(1, &texture);
    // This takes the place of the target on texture unit 0, so the shader samples TEXELS and not
    // the picture it is drawing into.
    g.BindTexture(GL_TEXTURE_2D, texture);
    // On a little-endian machine each word reads as 0xAARRGGBB: 0xffff0000 is opaque red.
    g.TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 4, 4, 0, GL_BGRA, GL_UNSIGNED_BYTE, texels);
    // The default minifying filter wants mipmaps; with level 0 alone the texture would be
    // incomplete.
    g.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    g.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    g.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    g.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    g.UseProgram(prog);
    // glUniform* writes to the program in use, hence UseProgram first. A name the linker dropped
    // gives location -1, which GL ignores silently.
    for (const Uniform &u : uniforms) {
        const GLint at = g.GetUniformLocation(prog, u.name);
        if (u.kind == Uniform::vec4) {
            g.Uniform4fv(at, u.count, static_cast<const float *>(u.values));
        } else if (u.kind == Uniform::ivec4) {
            g.Uniform4iv(at, u.count, static_cast<const GLint *>(u.values));
        } else {
            g.Uniform1iv(at, u.count, static_cast<const GLint *>(u.values));
        }
    }
    g.Uniform1i(g.GetUniformLocation(prog, "s"), 0);
    g.Viewport(0, 0, GLsizei(w), GLsizei(h));
    g.ClearColor(clear[0], clear[1], clear[2], clear[3]);
    g.Clear(GL_COLOR_BUFFER_BIT);
    g.DrawArrays(GL_TRIANGLES, 0, 3);
    g.PixelStorei(GL_PACK_ALIGNMENT, 4);
    // The division rounds down: a width of 5 reads column 2, and so does a width of 4. One RGBA
    // float pixel fills the four elements of OUT.
    g.ReadPixels(GLint(w / 2), GLint(h / 2), 1, 1, GL_RGBA, GL_FLOAT, out);
    g.Finish();
    // Unbinding comes before deletion, as GL would put off deleting a program still in use.
    g.UseProgram(0);
    g.BindFramebuffer(GL_FRAMEBUFFER, 0);
    g.DeleteFramebuffers(1, &fbo);
    g.DeleteTextures(1, &target);
    g.DeleteTextures(1, &texture);
    g.DeleteProgram(prog);
    return true;
}

} // namespace gl_twin
