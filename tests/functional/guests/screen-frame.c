// One still frame on the screen through KMS: a GBM scan-out surface on the
// first connected connector (in the mode WxH given, else its first mode),
// cleared and drawn with one flat triangle by OpenGL ES 2, read back with
// glReadPixels, then swapped and shown on the connector's CRTC.  The read
// back frame is printed run-length coded, top row first, one line a row:
//
//   ZUVO-FRAME-ROW y rrggbb*n rrggbb*n ...
//
// then "ZUVO-FRAME-SHOWN w=W h=H", and the frame stays on the screen until
// a line arrives on standard input.  Failures print ZUVO-FRAME-FAIL.
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES2/gl2.h>
#include <fcntl.h>
#include <gbm.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <xf86drm.h>
#include <xf86drmMode.h>

static int fail(const char *what)
{
    printf("ZUVO-FRAME-FAIL %s egl=0x%x gl=0x%x\n", what, eglGetError(), glGetError());
    fflush(stdout);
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

// The first connected connector, its mode (WxH when it lists one, else its
// first) and a CRTC its encoders can drive.
static int pick_output(int fd, int want_w, int want_h, uint32_t *connector_id, uint32_t *crtc_id,
                       drmModeModeInfo *mode)
{
    drmModeRes *res = drmModeGetResources(fd);
    if (!res) {
        return 0;
    }
    int found = 0;
    for (int i = 0; i < res->count_connectors && !found; i++) {
        drmModeConnector *c = drmModeGetConnector(fd, res->connectors[i]);
        if (!c) {
            continue;
        }
        if (c->connection == DRM_MODE_CONNECTED && c->count_modes > 0) {
            *mode = c->modes[0];
            for (int m = 0; m < c->count_modes; m++) {
                if (c->modes[m].hdisplay == want_w && c->modes[m].vdisplay == want_h) {
                    *mode = c->modes[m];
                    break;
                }
            }
            for (int e = 0; e < c->count_encoders && !found; e++) {
                drmModeEncoder *enc = drmModeGetEncoder(fd, c->encoders[e]);
                if (!enc) {
                    continue;
                }
                for (int k = 0; k < res->count_crtcs; k++) {
                    if (enc->possible_crtcs & (1u << k)) {
                        *crtc_id = res->crtcs[k];
                        *connector_id = c->connector_id;
                        found = 1;
                        break;
                    }
                }
                drmModeFreeEncoder(enc);
            }
        }
        drmModeFreeConnector(c);
    }
    drmModeFreeResources(res);
    return found;
}

// The frame read back (RGBA, bottom row first) printed top row first.
static void print_frame(const unsigned char *px, int w, int h)
{
    for (int y = 0; y < h; y++) {
        const unsigned char *row = px + (size_t)(h - 1 - y) * w * 4;
        printf("ZUVO-FRAME-ROW %d", y);
        int x = 0;
        while (x < w) {
            int n = 1;
            while (x + n < w && !memcmp(row + 4 * x, row + 4 * (x + n), 3)) {
                n++;
            }
            printf(" %02x%02x%02x*%d", row[4 * x], row[4 * x + 1], row[4 * x + 2], n);
            x += n;
        }
        printf("\n");
    }
}

int main(int argc, char **argv)
{
    int want_w = 0, want_h = 0;
    if (argc > 2 || (argc == 2 && sscanf(argv[1], "%dx%d", &want_w, &want_h) != 2)) {
        fprintf(stderr, "usage: screen-frame [WxH]\n");
        return 2;
    }
    int fd = open("/dev/dri/card0", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return fail("open /dev/dri/card0");
    }
    uint32_t connector_id = 0, crtc_id = 0;
    drmModeModeInfo mode;
    if (!pick_output(fd, want_w, want_h, &connector_id, &crtc_id, &mode)) {
        return fail("no connected connector");
    }
    int w = mode.hdisplay, h = mode.vdisplay;
    struct gbm_device *gbm = gbm_create_device(fd);
    struct gbm_surface *gs =
        gbm ? gbm_surface_create(gbm, w, h, GBM_FORMAT_XRGB8888,
                                 GBM_BO_USE_SCANOUT | GBM_BO_USE_RENDERING)
            : NULL;
    if (!gs) {
        return fail("gbm_surface_create");
    }
    PFNEGLGETPLATFORMDISPLAYEXTPROC get_display =
        (PFNEGLGETPLATFORMDISPLAYEXTPROC)eglGetProcAddress("eglGetPlatformDisplayEXT");
    EGLDisplay dpy = get_display ? get_display(EGL_PLATFORM_GBM_KHR, gbm, NULL) : EGL_NO_DISPLAY;
    EGLint major, minor;
    if (dpy == EGL_NO_DISPLAY || !eglInitialize(dpy, &major, &minor) ||
        !eglBindAPI(EGL_OPENGL_ES_API)) {
        return fail("eglInitialize");
    }
    static const EGLint config_attribs[] = {EGL_SURFACE_TYPE, EGL_WINDOW_BIT, EGL_RED_SIZE, 8,
                                            EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE, 8, EGL_ALPHA_SIZE,
                                            0, EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT, EGL_NONE};
    EGLConfig configs[64], config = NULL;
    EGLint count = 0;
    if (!eglChooseConfig(dpy, config_attribs, configs, 64, &count)) {
        return fail("eglChooseConfig");
    }
    for (int i = 0; i < count; i++) {
        EGLint id = 0;
        if (eglGetConfigAttrib(dpy, configs[i], EGL_NATIVE_VISUAL_ID, &id) &&
            id == GBM_FORMAT_XRGB8888) {
            config = configs[i];
            break;
        }
    }
    if (!config) {
        return fail("no XRGB8888 config");
    }
    static const EGLint context_attribs[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
    EGLContext ctx = eglCreateContext(dpy, config, EGL_NO_CONTEXT, context_attribs);
    EGLSurface surf = eglCreateWindowSurface(dpy, config, (EGLNativeWindowType)gs, NULL);
    if (ctx == EGL_NO_CONTEXT || surf == EGL_NO_SURFACE ||
        !eglMakeCurrent(dpy, surf, surf, ctx)) {
        return fail("eglMakeCurrent");
    }
    printf("ZUVO-FRAME-RENDERER %s\n", (const char *)glGetString(GL_RENDERER));

    GLuint vs = shader(GL_VERTEX_SHADER, "attribute vec2 pos;\n"
                                         "void main() { gl_Position = vec4(pos, 0.0, 1.0); }\n");
    GLuint fs = shader(GL_FRAGMENT_SHADER, "precision mediump float;\n"
                                           "void main() { gl_FragColor = vec4("
                                           "240.0 / 255.0, 200.0 / 255.0, 16.0 / 255.0, 1.0); }\n");
    if (!vs || !fs) {
        return fail("shader");
    }
    GLuint prog = glCreateProgram();
    glAttachShader(prog, vs);
    glAttachShader(prog, fs);
    glBindAttribLocation(prog, 0, "pos");
    glLinkProgram(prog);
    GLint linked = 0;
    glGetProgramiv(prog, GL_LINK_STATUS, &linked);
    if (!linked) {
        return fail("link");
    }
    // The clear and one triangle, not symmetric: a frame shown upside down
    // or mirrored differs from the one read back.
    glViewport(0, 0, w, h);
    glClearColor(32.0f / 255.0f, 64.0f / 255.0f, 160.0f / 255.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    static const GLfloat pos[] = {-0.8f, -0.7f, 0.6f, -0.4f, -0.3f, 0.8f};
    glUseProgram(prog);
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, pos);
    glEnableVertexAttribArray(0);
    glDrawArrays(GL_TRIANGLES, 0, 3);
    unsigned char *px = malloc((size_t)w * h * 4);
    if (!px) {
        return fail("malloc");
    }
    glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, px);
    if (glGetError() != GL_NO_ERROR) {
        return fail("glReadPixels");
    }
    print_frame(px, w, h);
    fflush(stdout);

    if (!eglSwapBuffers(dpy, surf)) {
        return fail("eglSwapBuffers");
    }
    struct gbm_bo *bo = gbm_surface_lock_front_buffer(gs);
    if (!bo) {
        return fail("gbm_surface_lock_front_buffer");
    }
    uint32_t fb = 0;
    if (drmModeAddFB(fd, w, h, 24, 32, gbm_bo_get_stride(bo), gbm_bo_get_handle(bo).u32, &fb)) {
        return fail("drmModeAddFB");
    }
    if (drmModeSetCrtc(fd, crtc_id, fb, 0, 0, &connector_id, 1, &mode)) {
        return fail("drmModeSetCrtc");
    }
    // The whole frame marked dirty as well (a driver that copies on dirty
    // only): an error here means the driver needs none.
    drmModeDirtyFB(fd, fb, NULL, 0);
    printf("ZUVO-FRAME-SHOWN w=%d h=%d\n", w, h);
    fflush(stdout);
    char line[16];
    if (!fgets(line, sizeof line, stdin)) {
        return fail("stdin");
    }
    printf("ZUVO-FRAME-DONE\n");
    fflush(stdout);
    return 0;
}
