// The highest OpenGL core-profile and OpenGL ES versions the EGL driver
// offers on the GBM platform of the first DRM device (its render node, else
// its primary node), one line each:
//   ZUVO-GLVERSION api=core|es version="..." renderer="..." glsl="..."
//                  tessellation=0|1 compute=0|1
// where tessellation and compute say whether the context lists
// GL_ARB_tessellation_shader / GL_ARB_compute_shader (core) or
// GL_EXT_tessellation_shader / its version's compute (es, 3.1 and later).
// "ZUVO-GLVERSION-FAIL <what>" when a step fails.  GL entry points come from
// eglGetProcAddress, so the program needs only libEGL and libgbm.
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES3/gl3.h>
#include <fcntl.h>
#include <gbm.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

typedef const GLubyte *(*get_string_fn)(GLenum);
typedef const GLubyte *(*get_stringi_fn)(GLenum, GLuint);
typedef void (*get_integerv_fn)(GLenum, GLint *);

static int fail(const char *what)
{
    printf("ZUVO-GLVERSION-FAIL %s egl=0x%x\n", what, eglGetError());
    return 1;
}

static int has_extension(get_stringi_fn get_stringi, get_integerv_fn get_integerv,
                         const char *name)
{
    GLint n = 0;
    get_integerv(GL_NUM_EXTENSIONS, &n);
    for (GLint i = 0; i < n; i++) {
        const char *e = (const char *)get_stringi(GL_EXTENSIONS, (GLuint)i);
        if (e && !strcmp(e, name)) {
            return 1;
        }
    }
    return 0;
}

static int report(EGLDisplay dpy, EGLenum api, const char *label)
{
    if (!eglBindAPI(api)) {
        return fail("eglBindAPI");
    }
    // The versions asked for, highest first; a driver below them all gets
    // its default context of the API.
    static const EGLint core[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_CONTEXT_MINOR_VERSION, 2,
                                  EGL_CONTEXT_OPENGL_PROFILE_MASK,
                                  EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT, EGL_NONE};
    static const EGLint es3[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_NONE};
    static const EGLint es2[] = {EGL_CONTEXT_MAJOR_VERSION, 2, EGL_NONE};
    const struct {
        const char *name;
        const EGLint *attribs;
    } core_asks[] = {{"3.2-core", core}, {"default", NULL}},
      es_asks[] = {{"3", es3}, {"2", es2}, {"default", NULL}}, *asks;
    asks = api == EGL_OPENGL_API ? core_asks : es_asks;
    EGLContext ctx = EGL_NO_CONTEXT;
    const char *asked = "";
    for (int i = 0; ctx == EGL_NO_CONTEXT; i++) {
        asked = asks[i].name;
        ctx = eglCreateContext(dpy, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, asks[i].attribs);
        if (ctx == EGL_NO_CONTEXT) {
            printf("ZUVO-GLVERSION-REFUSED api=%s asked=%s egl=0x%x\n", label, asked,
                   eglGetError());
        }
        if (!asks[i].attribs) {
            break;
        }
    }
    if (ctx == EGL_NO_CONTEXT) {
        return fail("eglCreateContext");
    }
    if (!eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, ctx)) {
        return fail("eglMakeCurrent");
    }
    get_string_fn get_string = (get_string_fn)eglGetProcAddress("glGetString");
    get_stringi_fn get_stringi = (get_stringi_fn)eglGetProcAddress("glGetStringi");
    get_integerv_fn get_integerv = (get_integerv_fn)eglGetProcAddress("glGetIntegerv");
    if (!get_string || !get_stringi || !get_integerv) {
        return fail("eglGetProcAddress");
    }
    const char *version = (const char *)get_string(GL_VERSION);
    int tess, compute;
    if (api == EGL_OPENGL_API) {
        tess = has_extension(get_stringi, get_integerv, "GL_ARB_tessellation_shader");
        compute = has_extension(get_stringi, get_integerv, "GL_ARB_compute_shader");
    } else {
        GLint major = 0, minor = 0;
        get_integerv(GL_MAJOR_VERSION, &major);
        get_integerv(GL_MINOR_VERSION, &minor);
        tess = has_extension(get_stringi, get_integerv, "GL_EXT_tessellation_shader") ||
               major * 10 + minor >= 32;
        compute = major * 10 + minor >= 31;
    }
    printf("ZUVO-GLVERSION api=%s asked=%s version=\"%s\" renderer=\"%s\" glsl=\"%s\" "
           "tessellation=%d compute=%d\n",
           label, asked, version ? version : "", (const char *)get_string(GL_RENDERER),
           (const char *)get_string(GL_SHADING_LANGUAGE_VERSION), tess, compute);
    eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    eglDestroyContext(dpy, ctx);
    return 0;
}

int main(void)
{
    int fd = open("/dev/dri/renderD128", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        fd = open("/dev/dri/card0", O_RDWR | O_CLOEXEC);
    }
    if (fd < 0) {
        return fail("open /dev/dri");
    }
    struct gbm_device *gbm = gbm_create_device(fd);
    if (!gbm) {
        return fail("gbm_create_device");
    }
    PFNEGLGETPLATFORMDISPLAYEXTPROC get_display =
        (PFNEGLGETPLATFORMDISPLAYEXTPROC)eglGetProcAddress("eglGetPlatformDisplayEXT");
    if (!get_display) {
        return fail("eglGetPlatformDisplayEXT");
    }
    EGLDisplay dpy = get_display(EGL_PLATFORM_GBM_MESA, gbm, NULL);
    if (dpy == EGL_NO_DISPLAY || !eglInitialize(dpy, NULL, NULL)) {
        return fail("eglInitialize");
    }
    int rc = report(dpy, EGL_OPENGL_API, "core") | report(dpy, EGL_OPENGL_ES_API, "es");
    eglTerminate(dpy);
    gbm_device_destroy(gbm);
    close(fd);
    printf("ZUVO-GLVERSION-DONE rc=%d\n", rc);
    return rc;
}
