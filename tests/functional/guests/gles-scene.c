// A fixed GLES 2 scene read back with glReadPixels: a flat red triangle
// and a quad whose corners are red, green, blue and white, drawn into a
// 64x64 texture on EGL's surfaceless platform, each row printed as hex
// ("ZUVO-SCENE-ROW y rrggbbaa..."), with the renderer's name first.  The
// same source is built for the guest (i386, against Debian's Mesa) and
// for the host, where it draws on llvmpipe.
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES2/gl2.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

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
        return fail("framebuffer");
    }

    GLuint vs =
        shader(GL_VERTEX_SHADER, "attribute vec2 pos;\n"
                                 "attribute vec4 col;\n"
                                 "varying vec4 v;\n"
                                 "void main() { v = col; gl_Position = vec4(pos, 0.0, 1.0); }\n");
    GLuint fs = shader(GL_FRAGMENT_SHADER, "precision mediump float;\n"
                                           "varying vec4 v;\n"
                                           "void main() { gl_FragColor = v; }\n");
    if (!vs || !fs) {
        return fail("shader");
    }
    GLuint prog = glCreateProgram();
    glAttachShader(prog, vs);
    glAttachShader(prog, fs);
    glBindAttribLocation(prog, 0, "pos");
    glBindAttribLocation(prog, 1, "col");
    glLinkProgram(prog);
    GLint linked = 0;
    glGetProgramiv(prog, GL_LINK_STATUS, &linked);
    if (!linked) {
        return fail("link");
    }
    glUseProgram(prog);
    glViewport(0, 0, SIZE, SIZE);
    glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);

    // The triangle in the left half, the quad (two triangles) in the right.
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

    static unsigned char pixels[SIZE * SIZE * 4];
    glReadPixels(0, 0, SIZE, SIZE, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
    if (glGetError() != GL_NO_ERROR) {
        return fail("glReadPixels");
    }
    for (int y = 0; y < SIZE; y++) {
        printf("ZUVO-SCENE-ROW %d ", y);
        for (int x = 0; x < SIZE * 4; x++) {
            printf("%02x", pixels[y * SIZE * 4 + x]);
        }
        printf("\n");
    }
    printf("ZUVO-SCENE-DONE\n");
    fflush(stdout);
    return 0;
}
