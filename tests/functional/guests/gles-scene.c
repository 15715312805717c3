// Fixed GLES 2 scenes read back with glReadPixels, each row printed as
// hex ("ZUVO-SCENE-<NAME> y rrggbbaa..."), with the renderer's name first,
// all drawn into 64x64 textures on EGL's surfaceless platform:
// - ROW: a flat red triangle and a quad whose corners are red, green, blue
//   and white;
// - TEX: a 4x4 texture of 16 colours drawn with nearest sampling over the
//   whole target;
// - COPY: 16x16 pixels of TEX copied into a texture by glCopyTexImage2D,
//   drawn over the whole target;
// - SUB: TEX's texels in a new texture drawn over the left half, one texel
//   changed by glTexSubImage2D straight after, then drawn over the right
//   half: the left half keeps the texel as it was, the right shows it new;
// - SUBF: the same with glFinish() before the change.
// The same source is built for the guest (i386, against Debian's Mesa)
// and for the host, where it draws on llvmpipe.
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES2/gl2.h>
#include <stdio.h>

#define SIZE 64

static int fail(const char *what)
{
    printf("ZUVO-SCENE-FAIL %s egl=0x%x gl=0x%x\n", what, eglGetError(), glGetError());
    return 1;
}

static GLuint shader(GLenum type, const char *src)
{
    GLuint s = glCreateShader(type);
    glShaderSource(s, 1, &src, NULL);
    glCompileShader(s);
    GLint ok = 0;
    glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
    return ok ? s : 0;
}

static GLuint program(const char *vs_src, const char *fs_src, const char *attr1)
{
    GLuint vs = shader(GL_VERTEX_SHADER, vs_src), fs = shader(GL_FRAGMENT_SHADER, fs_src);
    if (!vs || !fs) {
        return 0;
    }
    GLuint prog = glCreateProgram();
    glAttachShader(prog, vs);
    glAttachShader(prog, fs);
    glBindAttribLocation(prog, 0, "pos");
    glBindAttribLocation(prog, 1, attr1);
    glLinkProgram(prog);
    GLint linked = 0;
    glGetProgramiv(prog, GL_LINK_STATUS, &linked);
    return linked ? prog : 0;
}

// A 64x64 texture as the framebuffer's colour, cleared to opaque black.
static int target(void)
{
    GLuint tex, fbo;
    glGenTextures(1, &tex);
    glBindTexture(GL_TEXTURE_2D, tex);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, SIZE, SIZE, 0, GL_RGBA, GL_UNSIGNED_BYTE, NULL);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glGenFramebuffers(1, &fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex, 0);
    if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
        return 0;
    }
    glViewport(0, 0, SIZE, SIZE);
    glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    return 1;
}

static int dump(const char *name)
{
    static unsigned char pixels[SIZE * SIZE * 4];
    glReadPixels(0, 0, SIZE, SIZE, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
    if (glGetError() != GL_NO_ERROR) {
        return 0;
    }
    for (int y = 0; y < SIZE; y++) {
        printf("ZUVO-SCENE-%s %d ", name, y);
        for (int x = 0; x < SIZE * 4; x++) {
            printf("%02x", pixels[y * SIZE * 4 + x]);
        }
        printf("\n");
    }
    return 1;
}

static void nearest(void)
{
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
}

// A textured rectangle from (X0, Y0) to (X1, Y1) in clip coordinates.
static void textured(GLfloat x0, GLfloat y0, GLfloat x1, GLfloat y1)
{
    const GLfloat pos[] = {x0, y0, x1, y0, x0, y1, x1, y0, x1, y1, x0, y1};
    static const GLfloat uv[] = {0, 0, 1, 0, 0, 1, 1, 0, 1, 1, 0, 1};
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, pos);
    glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 0, uv);
    glEnableVertexAttribArray(0);
    glEnableVertexAttribArray(1);
    glDrawArrays(GL_TRIANGLES, 0, 6);
}

// A new 4x4 texture of TEXELS, bound, with nearest sampling.
static void texture4x4(const unsigned char *texels)
{
    GLuint tex;
    glGenTextures(1, &tex);
    glBindTexture(GL_TEXTURE_2D, tex);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 4, 4, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels);
    nearest();
}

// A new 4x4 texture of TEXELS drawn over the left half of a fresh target,
// texel (1, 2) made white (after glFinish() with FINISH), the texture drawn
// over the right half, and the target dumped as NAME.
static int changed_texel(const char *name, const unsigned char *texels, int finish)
{
    if (!target()) {
        return 0;
    }
    texture4x4(texels);
    textured(-1, -1, 0, 1);
    if (finish) {
        glFinish();
    }
    static const unsigned char white[4] = {255, 255, 255, 255};
    glTexSubImage2D(GL_TEXTURE_2D, 0, 1, 2, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, white);
    textured(0, -1, 1, 1);
    return dump(name);
}

int main(void)
{
    PFNEGLGETPLATFORMDISPLAYEXTPROC get_display =
        (PFNEGLGETPLATFORMDISPLAYEXTPROC)eglGetProcAddress("eglGetPlatformDisplayEXT");
    if (!get_display) {
        return fail("eglGetPlatformDisplayEXT");
    }
    EGLDisplay dpy = get_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, NULL);
    EGLint major, minor;
    if (dpy == EGL_NO_DISPLAY || !eglInitialize(dpy, &major, &minor) ||
        !eglBindAPI(EGL_OPENGL_ES_API)) {
        return fail("eglInitialize");
    }
    static const EGLint context_attribs[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
    EGLContext ctx = eglCreateContext(dpy, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, context_attribs);
    if (ctx == EGL_NO_CONTEXT || !eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, ctx)) {
        return fail("eglCreateContext");
    }
    printf("ZUVO-SCENE-RENDERER %s\n", (const char *)glGetString(GL_RENDERER));

    GLuint colored = program("attribute vec2 pos;\n"
                             "attribute vec4 col;\n"
                             "varying vec4 v;\n"
                             "void main() { v = col; gl_Position = vec4(pos, 0.0, 1.0); }\n",
                             "precision mediump float;\n"
                             "varying vec4 v;\n"
                             "void main() { gl_FragColor = v; }\n",
                             "col");
    GLuint sampled = program("attribute vec2 pos;\n"
                             "attribute vec2 uv;\n"
                             "varying vec2 v;\n"
                             "void main() { v = uv; gl_Position = vec4(pos, 0.0, 1.0); }\n",
                             "precision mediump float;\n"
                             "varying vec2 v;\n"
                             "uniform sampler2D t;\n"
                             "void main() { gl_FragColor = texture2D(t, v); }\n",
                             "uv");
    if (!colored || !sampled) {
        return fail("program");
    }

    // ROW: the triangle in the left half, the quad (two triangles) in the right.
    if (!target()) {
        return fail("framebuffer");
    }
    glUseProgram(colored);
    static const GLfloat pos[] = {
        -0.9f, -0.8f, -0.1f, -0.6f, -0.7f, 0.85f, 0.1f, -0.9f, 0.9f,
        -0.9f, 0.1f,  0.9f,  0.9f,  -0.9f, 0.9f,  0.9f, 0.1f,  0.9f,
    };
    static const GLfloat col[] = {
        1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1, 0, 1,
        0, 1, 0, 0, 1, 1, 0, 1, 0, 1, 1, 1, 1, 1, 0, 0, 1, 1,
    };
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, pos);
    glVertexAttribPointer(1, 4, GL_FLOAT, GL_FALSE, 0, col);
    glEnableVertexAttribArray(0);
    glEnableVertexAttribArray(1);
    glDrawArrays(GL_TRIANGLES, 0, 9);
    if (!dump("ROW")) {
        return fail("glReadPixels");
    }

    // TEX: 16 colours.
    if (!target()) {
        return fail("framebuffer");
    }
    glUseProgram(sampled);
    unsigned char texels[4 * 4 * 4];
    for (int i = 0; i < 16; i++) {
        texels[4 * i] = (unsigned char)(i * 16);
        texels[4 * i + 1] = (unsigned char)(255 - i * 16);
        texels[4 * i + 2] = (unsigned char)(i * 57);
        texels[4 * i + 3] = 255;
    }
    texture4x4(texels);
    textured(-1, -1, 1, 1);
    if (!dump("TEX")) {
        return fail("glReadPixels");
    }

    // COPY: the middle 16x16 pixels of TEX, stretched over the whole target.
    GLuint copy;
    glGenTextures(1, &copy);
    glBindTexture(GL_TEXTURE_2D, copy);
    glCopyTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 24, 24, 16, 16, 0);
    nearest();
    if (!target()) {
        return fail("framebuffer");
    }
    glBindTexture(GL_TEXTURE_2D, copy);
    textured(-1, -1, 1, 1);
    if (!dump("COPY")) {
        return fail("glReadPixels");
    }

    // SUB and SUBF: the change applies after the draw before it.
    if (!changed_texel("SUB", texels, 0) || !changed_texel("SUBF", texels, 1)) {
        return fail("glReadPixels");
    }
    printf("ZUVO-SCENE-DONE\n");
    fflush(stdout);
    return 0;
}
