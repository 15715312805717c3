// One OpenGL 3.3 core program whose read-back values are compared between
// the guest's driver and the host's llvmpipe.  Each check prints one line,
// "ZUVO-PROBE <CHECK> key=value ...", the renderer's name first and
// "ZUVO-PROBE-DONE" last; images are printed as rows of hex RGBA bytes,
// "ZUVO-PROBE-IMAGE <name> y rrggbbaa...".  Everything is drawn into
// off-screen framebuffer objects: the context has no surface.
//
// Arguments: a DRM device to open through GBM (the guest), or
// "surfaceless" (the host, which has no DRM device).  A second argument
// in the guest, a DRM card, adds the present step: a frame rendered off
// screen, blitted at a place and scale into a window surface of the
// card's mode and put on the screen by a mode set and a page flip; the
// program then prints "ZUVO-PROBE-PRESENTED" and waits for a line on its
// input (while the screen is dumped).  "surfaceless W H" on the host
// draws only that frame into a W x H framebuffer and prints the region
// around the blit, the reference.
#define GL_GLEXT_PROTOTYPES 1
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/glcorearb.h>
#include <fcntl.h>
#include <gbm.h>
#include <poll.h>
#include <xf86drm.h>
#include <xf86drmMode.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define SIZE 32

static int fail(const char *what)
{
    printf("ZUVO-PROBE-FAIL %s egl=0x%x gl=0x%x\n", what, eglGetError(), glGetError());
    fflush(stdout);
    return 1;
}

// Notes a GL error left by a check, so that a check whose calls were
// refused never reads as one that ran.
static void gl_errors(const char *check)
{
    GLenum e = glGetError();
    if (e != GL_NO_ERROR) {
        printf("ZUVO-PROBE-GLERROR %s 0x%x\n", check, e);
    }
    while (glGetError() != GL_NO_ERROR) {
    }
}

static GLuint shader(GLenum type, const char *src)
{
    GLuint s = glCreateShader(type);
    glShaderSource(s, 1, &src, NULL);
    glCompileShader(s);
    GLint ok = 0;
    glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
    if (!ok) {
        char log[1024] = "";
        glGetShaderInfoLog(s, sizeof log, NULL, log);
        printf("ZUVO-PROBE-SHADER-LOG %s\n", log);
        return 0;
    }
    return s;
}

// A program of a vertex and (unless FS_SRC is NULL) a fragment shader;
// VARYINGS, when given, are captured interleaved by transform feedback.
static GLuint program(const char *vs_src, const char *fs_src, const char *const *varyings,
                      int nvaryings)
{
    GLuint prog = glCreateProgram();
    GLuint vs = shader(GL_VERTEX_SHADER, vs_src);
    if (!vs) {
        return 0;
    }
    glAttachShader(prog, vs);
    if (fs_src) {
        GLuint fs = shader(GL_FRAGMENT_SHADER, fs_src);
        if (!fs) {
            return 0;
        }
        glAttachShader(prog, fs);
    }
    if (varyings) {
        glTransformFeedbackVaryings(prog, nvaryings, varyings, GL_INTERLEAVED_ATTRIBS);
    }
    glLinkProgram(prog);
    GLint linked = 0;
    glGetProgramiv(prog, GL_LINK_STATUS, &linked);
    return linked ? prog : 0;
}

// A framebuffer bound whose colour is a new W x H texture of INTERNAL
// (data FORMAT/TYPE), the texture left bound; 0 when it is incomplete.
static GLuint colour_target(GLenum internal, GLenum format, GLenum type, int w, int h)
{
    GLuint tex, fbo;
    glGenTextures(1, &tex);
    glBindTexture(GL_TEXTURE_2D, tex);
    glTexImage2D(GL_TEXTURE_2D, 0, (GLint)internal, w, h, 0, format, type, NULL);
    glGenFramebuffers(1, &fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex, 0);
    return glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE ? fbo : 0;
}

// A SIZE x SIZE RGBA8 texture as colour, with a depth/stencil
// renderbuffer when DEPTH, bound for drawing and reading and cleared.
static GLuint target(int depth)
{
    GLuint fbo = colour_target(GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, SIZE, SIZE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    if (depth) {
        GLuint rb;
        glGenRenderbuffers(1, &rb);
        glBindRenderbuffer(GL_RENDERBUFFER, rb);
        glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, SIZE, SIZE);
        glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, rb);
    }
    if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
        return 0;
    }
    glViewport(0, 0, SIZE, SIZE);
    glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
    glClearDepth(1.0);
    glClear(GL_COLOR_BUFFER_BIT | (depth ? GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT : 0));
    return fbo;
}

// The read framebuffer's W x H pixels from (X, Y) (at most 256 x 256)
// printed as image NAME on lines starting with PREFIX.
static void dump_region(const char *prefix, const char *name, int x0, int y0, int w, int h)
{
    static unsigned char pixels[256 * 256 * 4];
    memset(pixels, 0xcd, sizeof pixels);
    glReadPixels(x0, y0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
    for (int y = 0; y < h; y++) {
        printf("%s %s %d ", prefix, name, y);
        for (int x = 0; x < w * 4; x++) {
            printf("%02x", pixels[y * w * 4 + x]);
        }
        printf("\n");
    }
}

// The read framebuffer's W x H pixels printed as image NAME.
static void dump(const char *name, int w, int h)
{
    dump_region("ZUVO-PROBE-IMAGE", name, 0, 0, w, h);
}

// FNV-1a of N bytes, for read-backs too large to print.
static uint32_t fnv(const unsigned char *p, size_t n)
{
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; i++) {
        h = (h ^ p[i]) * 16777619u;
    }
    return h;
}

static GLuint vertex_array(void)
{
    GLuint vao;
    glGenVertexArrays(1, &vao);
    glBindVertexArray(vao);
    return vao;
}

// A buffer of SIZE bytes from DATA bound to TARGET.
static GLuint buffer(GLenum bind, const void *data, GLsizeiptr size)
{
    GLuint b;
    glGenBuffers(1, &b);
    glBindBuffer(bind, b);
    glBufferData(bind, size, data, GL_STATIC_DRAW);
    return b;
}

static const char *const FLAT_VS = "#version 330 core\n"
                                   "layout(location = 0) in vec2 pos;\n"
                                   "layout(location = 1) in vec4 col;\n"
                                   "out vec4 v;\n"
                                   "void main() { v = col; gl_Position = vec4(pos, 0.0, 1.0); }\n";
static const char *const FLAT_FS = "#version 330 core\n"
                                   "in vec4 v;\n"
                                   "out vec4 o;\n"
                                   "void main() { o = v; }\n";
// A fragment shader of one colour, for draws whose pixels are counted.
static const char *const SOLID_VS = "#version 330 core\n"
                                    "layout(location = 0) in vec3 pos;\n"
                                    "void main() { gl_Position = vec4(pos, 1.0); }\n";
static const char *const SOLID_FS = "#version 330 core\n"
                                    "uniform vec4 c;\n"
                                    "out vec4 o;\n"
                                    "void main() { o = c; }\n";

// The clears: colour by glClearBufferfv, an integer target by
// glClearBufferiv and depth/stencil by glClearBufferfi, each read back.
static int check_clear(void)
{
    if (!target(1)) {
        return fail("clear framebuffer");
    }
    static const GLfloat colour[] = {0.25f, 0.5f, 0.75f, 1.0f};
    glClearBufferfv(GL_COLOR, 0, colour);
    glClearBufferfi(GL_DEPTH_STENCIL, 0, 0.5f, 0x5a);
    static unsigned char rgba[SIZE * SIZE * 4];
    static GLuint ds[SIZE * SIZE];
    static GLfloat depth[SIZE * SIZE];
    static unsigned char stencil[SIZE * SIZE];
    glReadPixels(0, 0, SIZE, SIZE, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
    glReadPixels(0, 0, SIZE, SIZE, GL_DEPTH_STENCIL, GL_UNSIGNED_INT_24_8, ds);
    glReadPixels(0, 0, SIZE, SIZE, GL_DEPTH_COMPONENT, GL_FLOAT, depth);
    glReadPixels(0, 0, SIZE, SIZE, GL_STENCIL_INDEX, GL_UNSIGNED_BYTE, stencil);
    int odd = 0;
    for (int i = 0; i < SIZE * SIZE; i++) {
        odd += memcmp(rgba + 4 * i, rgba, 4) != 0 || ds[i] != ds[0] || depth[i] != depth[0] ||
               stencil[i] != stencil[0];
    }
    printf("ZUVO-PROBE CLEAR rgba=%02x%02x%02x%02x ds=%08x depth=%.6f stencil=%u uneven=%d\n",
           rgba[0], rgba[1], rgba[2], rgba[3], ds[0], depth[0], stencil[0], odd);

    GLuint fbo = colour_target(GL_RGBA32I, GL_RGBA_INTEGER, GL_INT, SIZE, SIZE);
    if (!fbo) {
        return fail("integer framebuffer");
    }
    static const GLint ints[] = {-7, 300, 65536, 2147483647};
    glClearBufferiv(GL_COLOR, 0, ints);
    static GLint back[SIZE * SIZE * 4];
    glReadPixels(0, 0, SIZE, SIZE, GL_RGBA_INTEGER, GL_INT, back);
    odd = 0;
    for (int i = 0; i < SIZE * SIZE; i++) {
        odd += memcmp(back + 4 * i, back, 16) != 0;
    }
    printf("ZUVO-PROBE CLEAR-INT rgba=%d,%d,%d,%d uneven=%d\n", back[0], back[1], back[2], back[3],
           odd);
    gl_errors("CLEAR");
    return 0;
}

// A fan drawn directly, then the same disc drawn as an indexed fan over
// 70,002 vertices with 32-bit indices (the rim's vertices past 65,535),
// then a small fan with 16-bit indices.
static int check_fan(GLuint flat)
{
    if (!target(0)) {
        return fail("fan framebuffer");
    }
    glUseProgram(flat);
    vertex_array();
    static const GLfloat hexagon[] = {
        0.0f,  0.0f, 0.9f,   0.0f,  0.45f, 0.8f,  -0.45f, 0.8f,
        -0.9f, 0.0f, -0.45f, -0.8f, 0.45f, -0.8f, 0.9f,   0.0f,
    };
    buffer(GL_ARRAY_BUFFER, hexagon, sizeof hexagon);
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, 0);
    glEnableVertexAttribArray(0);
    glVertexAttrib4f(1, 0.0f, 1.0f, 0.0f, 1.0f);
    glDrawArrays(GL_TRIANGLE_FAN, 0, 8);
    dump("FAN", SIZE, SIZE);

    // The disc: a centre and a rim of 70,001 vertices, of which only the
    // ones from 65,536 on are referenced (and the centre); the earlier
    // ones lie far off screen, so indices cut to 16 bits draw elsewhere.
    enum { RIM = 70001, FIRST = 65536 };
    GLfloat *disc = malloc(sizeof(GLfloat) * 2 * (RIM + 1));
    GLuint *index = malloc(sizeof(GLuint) * (RIM - FIRST + 2));
    if (!disc || !index) {
        return fail("fan memory");
    }
    disc[0] = -0.1f;
    disc[1] = 0.05f;
    for (int i = 1; i <= RIM; i++) {
        disc[2 * i] = 5.0f;
        disc[2 * i + 1] = 5.0f;
    }
    int n = 0;
    index[n++] = 0;
    // 13 rim points (the last closing the rim), spread over the high
    // indices.
    static const GLfloat rim[][2] = {
        {0.8f, 0.1f},   {0.7f, 0.5f},  {0.4f, 0.75f},   {0.0f, 0.85f},   {-0.4f, 0.75f},
        {-0.7f, 0.5f},  {-0.8f, 0.1f}, {-0.75f, -0.3f}, {-0.5f, -0.65f}, {-0.1f, -0.8f},
        {0.3f, -0.75f}, {0.6f, -0.5f}, {0.8f, 0.1f},
    };
    int corners = (int)(sizeof rim / sizeof rim[0]);
    for (int k = 0; k < corners; k++) {
        int v = FIRST + k * ((RIM - FIRST) / corners);
        disc[2 * v] = rim[k][0];
        disc[2 * v + 1] = rim[k][1];
        index[n++] = (GLuint)v;
    }
    if (!target(0)) {
        return fail("fan framebuffer");
    }
    vertex_array();
    buffer(GL_ARRAY_BUFFER, disc, sizeof(GLfloat) * 2 * (RIM + 1));
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, 0);
    glEnableVertexAttribArray(0);
    glVertexAttrib4f(1, 1.0f, 0.5f, 0.0f, 1.0f);
    buffer(GL_ELEMENT_ARRAY_BUFFER, index, sizeof(GLuint) * n);
    glDrawElements(GL_TRIANGLE_FAN, n, GL_UNSIGNED_INT, 0);
    dump("FAN-INDEXED32", SIZE, SIZE);
    free(disc);
    free(index);

    if (!target(0)) {
        return fail("fan framebuffer");
    }
    vertex_array();
    buffer(GL_ARRAY_BUFFER, hexagon, sizeof hexagon);
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, 0);
    glEnableVertexAttribArray(0);
    glVertexAttrib4f(1, 0.0f, 0.0f, 1.0f, 1.0f);
    // A fan of four triangles from the centre over rim vertices 1, 2, 4,
    // 5 and 7.
    static const GLushort short_index[] = {0, 1, 2, 4, 5, 7};
    buffer(GL_ELEMENT_ARRAY_BUFFER, short_index, sizeof short_index);
    glDrawElements(GL_TRIANGLE_FAN, 6, GL_UNSIGNED_SHORT, 0);
    dump("FAN-INDEXED16", SIZE, SIZE);
    printf("ZUVO-PROBE FAN images=FAN,FAN-INDEXED32,FAN-INDEXED16 rim=%d\n", n - 1);
    gl_errors("FAN");
    return 0;
}

// Four instances of one quad, each moved and coloured by a per-instance
// attribute (divisor 1), drawn directly and indexed.
static int check_instancing(void)
{
    GLuint prog = program("#version 330 core\n"
                          "layout(location = 0) in vec2 pos;\n"
                          "layout(location = 1) in vec4 col;\n"
                          "layout(location = 2) in vec2 off;\n"
                          "out vec4 v;\n"
                          "void main() { v = col; gl_Position = vec4(pos + off, 0.0, 1.0); }\n",
                          FLAT_FS, NULL, 0);
    if (!prog) {
        return fail("instancing program");
    }
    static const GLfloat quad[] = {-0.35f, -0.3f, 0.3f, -0.35f, -0.3f, 0.3f, 0.35f, 0.35f};
    static const GLfloat inst[] = {
        1, 0, 0, 1, -0.5f, -0.5f, 0, 1, 0, 1, 0.5f, -0.5f,
        0, 0, 1, 1, -0.5f, 0.5f,  1, 1, 0, 1, 0.5f, 0.5f,
    };
    static const GLubyte order[] = {0, 1, 2, 2, 1, 3};
    for (int indexed = 0; indexed < 2; indexed++) {
        if (!target(0)) {
            return fail("instancing framebuffer");
        }
        glUseProgram(prog);
        vertex_array();
        buffer(GL_ARRAY_BUFFER, quad, sizeof quad);
        glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, 0);
        glEnableVertexAttribArray(0);
        buffer(GL_ARRAY_BUFFER, inst, sizeof inst);
        glVertexAttribPointer(1, 4, GL_FLOAT, GL_FALSE, 6 * sizeof(GLfloat), 0);
        glVertexAttribPointer(2, 2, GL_FLOAT, GL_FALSE, 6 * sizeof(GLfloat),
                              (const void *)(4 * sizeof(GLfloat)));
        glEnableVertexAttribArray(1);
        glEnableVertexAttribArray(2);
        glVertexAttribDivisor(1, 1);
        glVertexAttribDivisor(2, 1);
        if (indexed) {
            buffer(GL_ELEMENT_ARRAY_BUFFER, order, sizeof order);
            // Instances 1 to 3 only: the base instance is 0 in GL 3.3, so
            // the first instance is left out by drawing three.
            glDrawElementsInstanced(GL_TRIANGLES, 6, GL_UNSIGNED_BYTE, 0, 3);
            dump("INSTANCED-INDEXED", SIZE, SIZE);
        } else {
            glDrawArraysInstanced(GL_TRIANGLE_STRIP, 0, 4, 4);
            dump("INSTANCED", SIZE, SIZE);
        }
    }
    printf("ZUVO-PROBE INSTANCING images=INSTANCED,INSTANCED-INDEXED\n");
    gl_errors("INSTANCING");
    return 0;
}

// A geometry shader making a square of each of three points, coloured by
// the primitive's number.
static int check_geometry(void)
{
    GLuint vs = shader(GL_VERTEX_SHADER, "#version 330 core\n"
                                         "layout(location = 0) in vec2 pos;\n"
                                         "void main() { gl_Position = vec4(pos, 0.0, 1.0); }\n");
    GLuint gs = shader(GL_GEOMETRY_SHADER,
                       "#version 330 core\n"
                       "layout(points) in;\n"
                       "layout(triangle_strip, max_vertices = 4) out;\n"
                       "out vec4 v;\n"
                       "void main() {\n"
                       "  vec4 c = vec4(gl_PrimitiveIDIn == 0, gl_PrimitiveIDIn == 1,\n"
                       "                gl_PrimitiveIDIn == 2, 1.0);\n"
                       "  for (int i = 0; i < 4; i++) {\n"
                       "    vec2 d = vec2(i & 1, i >> 1) * 0.25 - 0.125;\n"
                       "    v = c; gl_Position = gl_in[0].gl_Position + vec4(d, 0.0, 0.0);\n"
                       "    EmitVertex();\n"
                       "  }\n"
                       "  EndPrimitive();\n"
                       "}\n");
    GLuint fs = shader(GL_FRAGMENT_SHADER, FLAT_FS);
    if (!vs || !gs || !fs) {
        return fail("geometry shaders");
    }
    GLuint prog = glCreateProgram();
    glAttachShader(prog, vs);
    glAttachShader(prog, gs);
    glAttachShader(prog, fs);
    glLinkProgram(prog);
    GLint linked = 0;
    glGetProgramiv(prog, GL_LINK_STATUS, &linked);
    if (!linked || !target(0)) {
        return fail("geometry program");
    }
    glUseProgram(prog);
    vertex_array();
    static const GLfloat points[] = {-0.5f, -0.5f, 0.5f, -0.5f, 0.0f, 0.5f};
    buffer(GL_ARRAY_BUFFER, points, sizeof points);
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, 0);
    glEnableVertexAttribArray(0);
    glDrawArrays(GL_POINTS, 0, 3);
    dump("GEOMETRY", SIZE, SIZE);
    printf("ZUVO-PROBE GEOMETRY images=GEOMETRY\n");
    gl_errors("GEOMETRY");
    return 0;
}

// Transform feedback of known vertex outputs, read back with
// glGetBufferSubData against the values computed here, counted by a
// primitives-written query, then the captured positions drawn.
static int check_transform_feedback(GLuint flat)
{
    static const char *const varyings[] = {"gl_Position", "w"};
    GLuint prog = program("#version 330 core\n"
                          "layout(location = 0) in vec2 pos;\n"
                          "out float w;\n"
                          "void main() {\n"
                          "  w = float(gl_VertexID) * 3.0 + pos.x * 4.0;\n"
                          "  gl_Position = vec4(pos * 0.5 + vec2(0.25, -0.125), 0.0, 1.0);\n"
                          "}\n",
                          NULL, varyings, 2);
    if (!prog) {
        return fail("transform-feedback program");
    }
    enum { N = 6, STRIDE = 5 };
    static const GLfloat in[] = {-1.5f, -1.0f, 1.0f,   -1.5f, -0.5f, 1.25f,
                                 0.5f,  0.75f, -0.25f, 0.5f,  1.0f,  -1.0f};
    GLfloat want[N * STRIDE];
    for (int i = 0; i < N; i++) {
        want[i * STRIDE + 0] = in[2 * i] * 0.5f + 0.25f;
        want[i * STRIDE + 1] = in[2 * i + 1] * 0.5f - 0.125f;
        want[i * STRIDE + 2] = 0.0f;
        want[i * STRIDE + 3] = 1.0f;
        want[i * STRIDE + 4] = (float)i * 3.0f + in[2 * i] * 4.0f;
    }
    glUseProgram(prog);
    vertex_array();
    buffer(GL_ARRAY_BUFFER, in, sizeof in);
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, 0);
    glEnableVertexAttribArray(0);
    GLfloat got[N * STRIDE + 4];
    for (int i = 0; i < N * STRIDE + 4; i++) {
        got[i] = -99.0f;
    }
    GLuint out = buffer(GL_TRANSFORM_FEEDBACK_BUFFER, got, sizeof got);
    glBindBufferBase(GL_TRANSFORM_FEEDBACK_BUFFER, 0, out);
    GLuint query;
    glGenQueries(1, &query);
    glEnable(GL_RASTERIZER_DISCARD);
    glBeginQuery(GL_TRANSFORM_FEEDBACK_PRIMITIVES_WRITTEN, query);
    glBeginTransformFeedback(GL_TRIANGLES);
    glDrawArrays(GL_TRIANGLES, 0, N);
    glEndTransformFeedback();
    glEndQuery(GL_TRANSFORM_FEEDBACK_PRIMITIVES_WRITTEN);
    glDisable(GL_RASTERIZER_DISCARD);
    GLuint written = 0;
    glGetQueryObjectuiv(query, GL_QUERY_RESULT, &written);
    glGetBufferSubData(GL_TRANSFORM_FEEDBACK_BUFFER, 0, sizeof got, got);
    int wrong = 0;
    for (int i = 0; i < N * STRIDE; i++) {
        wrong += got[i] != want[i];
    }
    printf("ZUVO-PROBE XFB primitives=%u wrong=%d values=", written, wrong);
    for (int i = 0; i < N * STRIDE; i++) {
        printf("%s%g", i ? "," : "", got[i]);
    }
    // What the buffer held past the captured vertices stays.
    printf("\nZUVO-PROBE XFB-TAIL values=");
    for (int i = N * STRIDE; i < N * STRIDE + 4; i++) {
        printf("%s%g", i > N * STRIDE ? "," : "", got[i]);
    }
    printf("\n");

    // The captured positions (a stride of 5 floats, the first 4 a
    // position) drawn as two flat triangles.
    if (!target(0)) {
        return fail("transform-feedback framebuffer");
    }
    glUseProgram(flat);
    vertex_array();
    glBindBuffer(GL_ARRAY_BUFFER, out);
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, STRIDE * sizeof(GLfloat), 0);
    glEnableVertexAttribArray(0);
    glVertexAttrib4f(1, 1.0f, 0.0f, 1.0f, 1.0f);
    glDrawArrays(GL_TRIANGLES, 0, N);
    dump("XFB-DRAW", SIZE, SIZE);
    gl_errors("XFB");
    return 0;
}

// Occlusion: GL_SAMPLES_PASSED around a rectangle of 16 x 8 pixels whose
// edges lie on pixel edges, around one that the depth test half hides,
// and around one entirely behind; then conditional renders on the
// visible and the hidden one.
static int check_occlusion(GLuint solid)
{
    if (!target(1)) {
        return fail("occlusion framebuffer");
    }
    glUseProgram(solid);
    vertex_array();
    // Rectangles by their pixel edges, as triangle strips.
    static const struct {
        int x0, y0, x1, y1;
        GLfloat z;
    } boxes[] = {
        {4, 8, 20, 16, 0.0f},      // 16 x 8, in front
        {16, 8, 24, 16, 0.5f},     // 8 x 8 farther: 4 columns behind the first
        {8, 10, 12, 14, 0.5f},     // 4 x 4 entirely behind the first
        {0, 0, SIZE, SIZE, -0.5f}, // the whole target, in front
    };
    GLfloat rects[4 * 12];
    for (int i = 0; i < 4; i++) {
        const int xs[] = {boxes[i].x0, boxes[i].x1, boxes[i].x0, boxes[i].x1};
        const int ys[] = {boxes[i].y0, boxes[i].y0, boxes[i].y1, boxes[i].y1};
        for (int k = 0; k < 4; k++) {
            rects[i * 12 + k * 3] = (GLfloat)xs[k] * 2.0f / SIZE - 1.0f;
            rects[i * 12 + k * 3 + 1] = (GLfloat)ys[k] * 2.0f / SIZE - 1.0f;
            rects[i * 12 + k * 3 + 2] = boxes[i].z;
        }
    }
    buffer(GL_ARRAY_BUFFER, rects, sizeof rects);
    glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 0, 0);
    glEnableVertexAttribArray(0);
    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_LESS);
    GLint colour = glGetUniformLocation(solid, "c");
    GLuint q[3];
    glGenQueries(3, q);
    for (int i = 0; i < 3; i++) {
        glUniform4f(colour, 0.25f * (float)(i + 1), 0.5f, 0.0f, 1.0f);
        glBeginQuery(GL_SAMPLES_PASSED, q[i]);
        glDrawArrays(GL_TRIANGLE_STRIP, 4 * i, 4);
        glEndQuery(GL_SAMPLES_PASSED);
    }
    GLuint count[3];
    for (int i = 0; i < 3; i++) {
        glGetQueryObjectuiv(q[i], GL_QUERY_RESULT, &count[i]);
    }
    // Conditional renders of the whole target: on the visible draw (it
    // draws) and on the hidden one (it does not), with the depth test off.
    glDisable(GL_DEPTH_TEST);
    glUniform4f(colour, 0.0f, 0.0f, 1.0f, 1.0f);
    glBeginConditionalRender(q[0], GL_QUERY_WAIT);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    glEndConditionalRender();
    glUniform4f(colour, 1.0f, 1.0f, 1.0f, 1.0f);
    glBeginConditionalRender(q[2], GL_QUERY_WAIT);
    glDrawArrays(GL_TRIANGLE_STRIP, 12, 4);
    glEndConditionalRender();
    unsigned char inside[4], outside[4];
    glReadPixels(10, 12, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, inside);
    glReadPixels(28, 28, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, outside);
    printf("ZUVO-PROBE OCCLUSION visible=%u partly=%u hidden=%u "
           "cond-drawn=%02x%02x%02x%02x cond-skipped=%02x%02x%02x%02x\n",
           count[0], count[1], count[2], inside[0], inside[1], inside[2], inside[3], outside[0],
           outside[1], outside[2], outside[3]);
    dump("OCCLUSION", SIZE, SIZE);
    gl_errors("OCCLUSION");
    return 0;
}

// glGenerateMipmap on a 256 x 256 texture of two colours: the left half
// a checkerboard of single texels of A and B, the right half A, so that
// every level's box filter is exact.  Each level is read back through a
// framebuffer and printed as its hash and sampled texels.
static int check_mipmap(void)
{
    enum { MIP = 256 };
    static const unsigned char a[4] = {200, 0, 96, 255}, b[4] = {0, 200, 32, 255};
    static unsigned char texels[MIP * MIP * 4];
    for (int y = 0; y < MIP; y++) {
        for (int x = 0; x < MIP; x++) {
            const unsigned char *c = x < MIP / 2 && (x + y) % 2 ? b : a;
            memcpy(texels + 4 * (y * MIP + x), c, 4);
        }
    }
    GLuint tex, fbo;
    glGenTextures(1, &tex);
    glBindTexture(GL_TEXTURE_2D, tex);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, MIP, MIP, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels);
    glGenerateMipmap(GL_TEXTURE_2D);
    glGenFramebuffers(1, &fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    for (int level = 0, w = MIP; w >= 1; level++, w /= 2) {
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex, level);
        memset(texels, 0xcd, sizeof texels);
        glReadPixels(0, 0, w, w, GL_RGBA, GL_UNSIGNED_BYTE, texels);
        const unsigned char *left = texels + 4 * ((w / 2) * w);
        const unsigned char *right = texels + 4 * ((w / 2) * w + w - 1);
        printf("ZUVO-PROBE MIP level=%d size=%d hash=%08x left=%02x%02x%02x%02x "
               "right=%02x%02x%02x%02x\n",
               level, w, fnv(texels, (size_t)w * w * 4), left[0], left[1], left[2], left[3],
               right[0], right[1], right[2], right[3]);
    }
    gl_errors("MIP");
    return 0;
}

// A 32 x 32 texture of 16 colour blocks drawn into the bound framebuffer.
static void blocks(void)
{
    static unsigned char texels[SIZE * SIZE * 4];
    for (int y = 0; y < SIZE; y++) {
        for (int x = 0; x < SIZE; x++) {
            int i = (y / 8) * 4 + x / 8;
            unsigned char *p = texels + 4 * (y * SIZE + x);
            p[0] = (unsigned char)(i * 16);
            p[1] = (unsigned char)(255 - i * 16);
            p[2] = (unsigned char)(i * 57 + x);
            p[3] = 255;
        }
    }
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, SIZE, SIZE, GL_RGBA, GL_UNSIGNED_BYTE, texels);
}

// A framebuffer whose 32 x 32 texture (its name in *TEX) holds the
// blocks; 0 when it cannot be made.
static GLuint blocks_target(GLint *tex)
{
    GLuint fbo = target(0);
    if (!fbo) {
        return 0;
    }
    glGetFramebufferAttachmentParameteriv(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0,
                                          GL_FRAMEBUFFER_ATTACHMENT_OBJECT_NAME, tex);
    glBindTexture(GL_TEXTURE_2D, (GLuint)*tex);
    blocks();
    return fbo;
}

// glCopyBufferSubData between two buffers, read back; glBlitFramebuffer
// of a sub-rectangle (same size and stretched 2x, nearest), and, where
// the context offers it, glCopyImageSubData between textures.
static int check_copy(int copy_image)
{
    unsigned char src[64], dst[64];
    for (int i = 0; i < 64; i++) {
        src[i] = (unsigned char)(i * 7 + 3);
        dst[i] = 0xee;
    }
    // Made as vertex buffers, as programs mostly do: the guest's svga
    // driver copies nothing between buffers first bound for copying only.
    GLuint from = buffer(GL_ARRAY_BUFFER, src, sizeof src);
    GLuint to = buffer(GL_ARRAY_BUFFER, dst, sizeof dst);
    glBindBuffer(GL_COPY_READ_BUFFER, from);
    glBindBuffer(GL_COPY_WRITE_BUFFER, to);
    glCopyBufferSubData(GL_COPY_READ_BUFFER, GL_COPY_WRITE_BUFFER, 8, 20, 24);
    memset(dst, 0, sizeof dst);
    glGetBufferSubData(GL_COPY_WRITE_BUFFER, 0, sizeof dst, dst);
    printf("ZUVO-PROBE BUFFER-COPY bytes=");
    for (int i = 0; i < 64; i++) {
        printf("%02x", dst[i]);
    }
    printf("\n");

    GLint source_tex = 0;
    GLuint source = blocks_target(&source_tex);
    if (!source) {
        return fail("copy framebuffer");
    }
    GLuint dest = target(0);
    if (!dest) {
        return fail("copy framebuffer");
    }
    glBindFramebuffer(GL_READ_FRAMEBUFFER, source);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, dest);
    glBlitFramebuffer(4, 6, 20, 18, 0, 0, 16, 12, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    glBlitFramebuffer(8, 8, 16, 16, 16, 16, 32, 32, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    glBindFramebuffer(GL_FRAMEBUFFER, dest);
    dump("BLIT", SIZE, SIZE);
    if (copy_image) {
        GLuint image = target(0);
        if (!image) {
            return fail("copy framebuffer");
        }
        GLint image_tex = 0;
        glGetFramebufferAttachmentParameteriv(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0,
                                              GL_FRAMEBUFFER_ATTACHMENT_OBJECT_NAME, &image_tex);
        glCopyImageSubData((GLuint)source_tex, GL_TEXTURE_2D, 0, 2, 3, 0, (GLuint)image_tex,
                           GL_TEXTURE_2D, 0, 10, 12, 0, 17, 9, 1);
        dump("COPY-IMAGE", SIZE, SIZE);
        printf("ZUVO-PROBE COPY images=BLIT,COPY-IMAGE\n");
    } else {
        printf("ZUVO-PROBE COPY images=BLIT copy-image=absent\n");
    }
    gl_errors("COPY");
    return 0;
}

// A flat triangle and a quad of red, green, blue and white corners,
// read back pixel by pixel with glReadPixels at chosen points.
static int check_read_pixels(GLuint flat)
{
    if (!target(0)) {
        return fail("read-pixels framebuffer");
    }
    glUseProgram(flat);
    vertex_array();
    static const GLfloat scene[] = {
        // pos x, y, colour r, g, b, a
        -0.9f, -0.8f, 1, 0, 0, 1, -0.1f, -0.6f, 1, 0, 0, 1, -0.7f, 0.85f, 1, 0, 0, 1,
        0.1f,  -0.9f, 1, 0, 0, 1, 0.9f,  -0.9f, 0, 1, 0, 1, 0.1f,  0.9f,  0, 0, 1, 1,
        0.9f,  -0.9f, 0, 1, 0, 1, 0.9f,  0.9f,  1, 1, 1, 1, 0.1f,  0.9f,  0, 0, 1, 1,
    };
    buffer(GL_ARRAY_BUFFER, scene, sizeof scene);
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 6 * sizeof(GLfloat), 0);
    glVertexAttribPointer(1, 4, GL_FLOAT, GL_FALSE, 6 * sizeof(GLfloat),
                          (const void *)(2 * sizeof(GLfloat)));
    glEnableVertexAttribArray(0);
    glEnableVertexAttribArray(1);
    glDrawArrays(GL_TRIANGLES, 0, 9);
    // Flat points (inside the triangle, and the background), then
    // interpolated ones in the quad.
    static const int flat_at[][2] = {{6, 10}, {8, 16}, {4, 4}, {14, 28}, {2, 30}};
    static const int smooth_at[][2] = {{18, 2}, {29, 3}, {24, 16}, {19, 29}, {29, 29}, {22, 8}};
    printf("ZUVO-PROBE READ-PIXELS");
    for (int k = 0; k < 2; k++) {
        const int(*at)[2] = k ? smooth_at : flat_at;
        int n = k ? 6 : 5;
        for (int i = 0; i < n; i++) {
            unsigned char p[4];
            glReadPixels(at[i][0], at[i][1], 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, p);
            printf(" %s%d,%d=%02x%02x%02x%02x", k ? "smooth:" : "flat:", at[i][0], at[i][1], p[0],
                   p[1], p[2], p[3]);
        }
    }
    printf("\n");
    dump("READ-PIXELS", SIZE, SIZE);
    gl_errors("READ-PIXELS");
    return 0;
}

// A triangle drawn into a 4-sample renderbuffer and resolved by
// glBlitFramebuffer into a single-sample texture, read back; skipped
// with its reason where the context has fewer samples.
static int check_resolve(GLuint solid)
{
    GLint max_samples = 0;
    glGetIntegerv(GL_MAX_SAMPLES, &max_samples);
    if (max_samples < 4) {
        printf("ZUVO-PROBE RESOLVE absent max-samples=%d\n", max_samples);
        return 0;
    }
    GLuint rb, msfbo;
    glGenRenderbuffers(1, &rb);
    glBindRenderbuffer(GL_RENDERBUFFER, rb);
    glRenderbufferStorageMultisample(GL_RENDERBUFFER, 4, GL_RGBA8, SIZE, SIZE);
    glGenFramebuffers(1, &msfbo);
    glBindFramebuffer(GL_FRAMEBUFFER, msfbo);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, rb);
    if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
        return fail("multisample framebuffer");
    }
    GLint samples = 0;
    glGetRenderbufferParameteriv(GL_RENDERBUFFER, GL_RENDERBUFFER_SAMPLES, &samples);
    glViewport(0, 0, SIZE, SIZE);
    static const GLfloat blue[] = {0.0f, 0.0f, 1.0f, 1.0f};
    glClearBufferfv(GL_COLOR, 0, blue);
    glUseProgram(solid);
    vertex_array();
    static const GLfloat tri[] = {-0.8f, -0.7f, 0.0f, 0.9f, -0.3f, 0.0f, -0.2f, 0.8f, 0.0f};
    buffer(GL_ARRAY_BUFFER, tri, sizeof tri);
    glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 0, 0);
    glEnableVertexAttribArray(0);
    glUniform4f(glGetUniformLocation(solid, "c"), 1.0f, 1.0f, 0.0f, 1.0f);
    glDrawArrays(GL_TRIANGLES, 0, 3);
    GLuint resolved = target(0);
    if (!resolved) {
        return fail("resolve framebuffer");
    }
    glBindFramebuffer(GL_READ_FRAMEBUFFER, msfbo);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, resolved);
    glBlitFramebuffer(0, 0, SIZE, SIZE, 0, 0, SIZE, SIZE, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    glBindFramebuffer(GL_FRAMEBUFFER, resolved);
    printf("ZUVO-PROBE RESOLVE samples=%d image=RESOLVE\n", samples);
    dump("RESOLVE", SIZE, SIZE);
    gl_errors("RESOLVE");
    return 0;
}

// A compute shader writing an SSBO, read back, where the context offers
// compute shaders; reported absent (with the version) where it does not.
static int check_compute(int available)
{
    if (!available) {
        printf("ZUVO-PROBE COMPUTE absent version=%s\n", (const char *)glGetString(GL_VERSION));
        return 0;
    }
    GLuint cs = shader(GL_COMPUTE_SHADER, "#version 430 core\n"
                                          "layout(local_size_x = 8) in;\n"
                                          "layout(std430, binding = 0) buffer B { uint v[]; };\n"
                                          "void main() {\n"
                                          "  uint i = gl_GlobalInvocationID.x;\n"
                                          "  v[i] = i * i + 7u * gl_WorkGroupID.x;\n"
                                          "}\n");
    if (!cs) {
        return fail("compute shader");
    }
    GLuint prog = glCreateProgram();
    glAttachShader(prog, cs);
    glLinkProgram(prog);
    GLuint out[32];
    memset(out, 0xff, sizeof out);
    GLuint ssbo = buffer(GL_SHADER_STORAGE_BUFFER, out, sizeof out);
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, ssbo);
    glUseProgram(prog);
    glDispatchCompute(4, 1, 1);
    glMemoryBarrier(GL_BUFFER_UPDATE_BARRIER_BIT);
    glGetBufferSubData(GL_SHADER_STORAGE_BUFFER, 0, sizeof out, out);
    printf("ZUVO-PROBE COMPUTE values=");
    for (int i = 0; i < 32; i++) {
        printf("%s%u", i ? "," : "", out[i]);
    }
    printf("\n");
    gl_errors("COMPUTE");
    return 0;
}

// The context both displays make: OpenGL 3.3, core profile.
static const EGLint CORE_33[] = {EGL_CONTEXT_MAJOR_VERSION,
                                 3,
                                 EGL_CONTEXT_MINOR_VERSION,
                                 3,
                                 EGL_CONTEXT_OPENGL_PROFILE_MASK,
                                 EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT,
                                 EGL_NONE};

// Where the present step puts its frame in the window (window coordinates,
// origin at the bottom left): the 32 x 32 blocks stretched to 96 x 64,
// filtered linearly, over the window's grey; the region printed for the
// comparison reaches PRESENT_MARGIN pixels around it.
#define PRESENT_X 200
#define PRESENT_Y 120
#define PRESENT_W 96
#define PRESENT_H 64
#define PRESENT_MARGIN 4

// The present step's frame drawn into the framebuffer DRAW: the blocks
// rendered off screen, DRAW cleared, the blocks blitted at their place.
static int present_frame(GLuint draw)
{
    GLint tex = 0;
    GLuint source = blocks_target(&tex);
    if (!source) {
        return fail("present framebuffer");
    }
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, draw);
    glClearColor(0.125f, 0.25f, 0.375f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, source);
    glBlitFramebuffer(0, 0, SIZE, SIZE, PRESENT_X, PRESENT_Y, PRESENT_X + PRESENT_W,
                      PRESENT_Y + PRESENT_H, GL_COLOR_BUFFER_BIT, GL_LINEAR);
    glFinish();
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &source);
    glDeleteTextures(1, (GLuint *)&tex);
    return 0;
}

// The region around the present step's blit in the read framebuffer,
// printed as "ZUVO-PROBE-PRESENT-IMAGE <name> y rrggbbaa..." rows from the
// bottom, with the line "ZUVO-PROBE PRESENT-REGION ..." that places it.
static void dump_present(const char *name)
{
    enum { W = PRESENT_W + 2 * PRESENT_MARGIN, H = PRESENT_H + 2 * PRESENT_MARGIN };
    printf("ZUVO-PROBE PRESENT-REGION x=%d y=%d w=%d h=%d blit=%d,%d,%dx%d\n",
           PRESENT_X - PRESENT_MARGIN, PRESENT_Y - PRESENT_MARGIN, W, H, PRESENT_X, PRESENT_Y,
           PRESENT_W, PRESENT_H);
    dump_region("ZUVO-PROBE-PRESENT-IMAGE", name, PRESENT_X - PRESENT_MARGIN,
                PRESENT_Y - PRESENT_MARGIN, W, H);
}

// The host's reference: the present frame in a W x H framebuffer.
static int present_reference(int w, int h)
{
    GLuint fbo = colour_target(GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, w, h);
    if (!fbo || present_frame(fbo)) {
        return fail("present reference");
    }
    glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
    dump_present("REFERENCE");
    gl_errors("PRESENT");
    return 0;
}

static void page_flipped(int fd, unsigned int frame, unsigned int sec, unsigned int usec,
                         void *data)
{
    (void)fd, (void)frame, (void)sec, (void)usec;
    *(int *)data = 1;
}

// The framebuffer of the window surface's front buffer BO, made once.
static uint32_t scanout_fb(int fd, struct gbm_bo *bo)
{
    uint32_t fb = 0;
    if (drmModeAddFB(fd, gbm_bo_get_width(bo), gbm_bo_get_height(bo), 24, 32,
                     gbm_bo_get_stride(bo), gbm_bo_get_handle(bo).u32, &fb)) {
        return 0;
    }
    return fb;
}

// The present step on the DRM card CARD: the first connected connector's
// first mode, a GBM window surface of its size, the frame drawn into the
// window's back buffer and put on the screen by a mode set, then drawn
// again and put there by a page flip.
static int present_on_screen(const char *card)
{
    int fd = open(card, O_RDWR | O_CLOEXEC);
    drmModeRes *res = fd < 0 ? NULL : drmModeGetResources(fd);
    if (!res) {
        return fail("present: drmModeGetResources");
    }
    drmModeConnector *conn = NULL;
    for (int i = 0; i < res->count_connectors && !conn; i++) {
        conn = drmModeGetConnector(fd, res->connectors[i]);
        if (conn && (conn->connection != DRM_MODE_CONNECTED || conn->count_modes == 0)) {
            drmModeFreeConnector(conn);
            conn = NULL;
        }
    }
    if (!conn || res->count_crtcs == 0) {
        return fail("present: no connected connector");
    }
    drmModeModeInfo mode = conn->modes[0];
    for (int i = 0; i < conn->count_modes; i++) {
        if (conn->modes[i].type & DRM_MODE_TYPE_PREFERRED) {
            mode = conn->modes[i];
            break;
        }
    }
    drmModeEncoder *enc = conn->encoder_id ? drmModeGetEncoder(fd, conn->encoder_id) : NULL;
    uint32_t crtc = enc && enc->crtc_id ? enc->crtc_id : res->crtcs[0];
    struct gbm_device *gbm = gbm_create_device(fd);
    struct gbm_surface *gs =
        gbm ? gbm_surface_create(gbm, mode.hdisplay, mode.vdisplay, GBM_FORMAT_XRGB8888,
                                 GBM_BO_USE_SCANOUT | GBM_BO_USE_RENDERING)
            : NULL;
    if (!gs) {
        return fail("present: gbm_surface_create");
    }
    PFNEGLGETPLATFORMDISPLAYEXTPROC get_display =
        (PFNEGLGETPLATFORMDISPLAYEXTPROC)eglGetProcAddress("eglGetPlatformDisplayEXT");
    EGLDisplay dpy = get_display(EGL_PLATFORM_GBM_KHR, gbm, NULL);
    EGLint major, minor;
    if (dpy == EGL_NO_DISPLAY || !eglInitialize(dpy, &major, &minor) ||
        !eglBindAPI(EGL_OPENGL_API)) {
        return fail("present: eglInitialize");
    }
    static const EGLint want[] = {EGL_SURFACE_TYPE, EGL_WINDOW_BIT, EGL_RENDERABLE_TYPE,
                                  EGL_OPENGL_BIT,   EGL_RED_SIZE,   8,
                                  EGL_GREEN_SIZE,   8,              EGL_BLUE_SIZE,
                                  8,                EGL_NONE};
    EGLConfig configs[64], config = NULL;
    EGLint n = 0;
    eglChooseConfig(dpy, want, configs, 64, &n);
    for (int i = 0; i < n && !config; i++) {
        EGLint id = 0;
        if (eglGetConfigAttrib(dpy, configs[i], EGL_NATIVE_VISUAL_ID, &id) &&
            id == GBM_FORMAT_XRGB8888) {
            config = configs[i];
        }
    }
    EGLContext ctx = config ? eglCreateContext(dpy, config, EGL_NO_CONTEXT, CORE_33)
                            : EGL_NO_CONTEXT;
    EGLSurface surface = ctx != EGL_NO_CONTEXT
                             ? eglCreateWindowSurface(dpy, config, (EGLNativeWindowType)gs, NULL)
                             : EGL_NO_SURFACE;
    if (surface == EGL_NO_SURFACE || !eglMakeCurrent(dpy, surface, surface, ctx)) {
        return fail("present: window surface");
    }
    printf("ZUVO-PROBE PRESENT mode=%dx%d\n", mode.hdisplay, mode.vdisplay);
    // The mode set shows the first frame, the page flip the second.
    struct gbm_bo *shown = NULL;
    for (int frame = 0; frame < 2; frame++) {
        if (present_frame(0)) {
            return 1;
        }
        glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
        if (frame == 1) {
            dump_present("GUEST");
        }
        if (!eglSwapBuffers(dpy, surface)) {
            return fail("present: eglSwapBuffers");
        }
        struct gbm_bo *bo = gbm_surface_lock_front_buffer(gs);
        uint32_t fb = bo ? scanout_fb(fd, bo) : 0;
        if (!fb) {
            return fail("present: drmModeAddFB");
        }
        if (frame == 0) {
            if (drmModeSetCrtc(fd, crtc, fb, 0, 0, &conn->connector_id, 1, &mode)) {
                return fail("present: drmModeSetCrtc");
            }
        } else {
            int flipped = 0;
            if (drmModePageFlip(fd, crtc, fb, DRM_MODE_PAGE_FLIP_EVENT, &flipped)) {
                return fail("present: drmModePageFlip");
            }
            drmEventContext ev = {0};
            ev.version = 2;
            ev.page_flip_handler = page_flipped;
            for (int waited = 0; !flipped && waited < 100; waited++) {
                struct pollfd p = {fd, POLLIN, 0};
                if (poll(&p, 1, 100) > 0) {
                    drmHandleEvent(fd, &ev);
                }
            }
            if (!flipped) {
                return fail("present: no page flip event");
            }
        }
        if (shown) {
            gbm_surface_release_buffer(gs, shown);
        }
        shown = bo;
    }
    gl_errors("PRESENT");
    printf("ZUVO-PROBE-PRESENTED\n");
    fflush(stdout);
    char line[16];
    if (!fgets(line, sizeof line, stdin)) {
        sleep(60);
    }
    return 0;
}

static int has_extension(const char *name)
{
    GLint n = 0;
    glGetIntegerv(GL_NUM_EXTENSIONS, &n);
    for (GLint i = 0; i < n; i++) {
        if (!strcmp((const char *)glGetStringi(GL_EXTENSIONS, (GLuint)i), name)) {
            return 1;
        }
    }
    return 0;
}

int main(int argc, char **argv)
{
    if (argc != 2 && argc != 3 && !(argc == 4 && !strcmp(argv[1], "surfaceless"))) {
        fprintf(stderr, "usage: %s DRM-DEVICE [DRM-CARD] | surfaceless [W H]\n", argv[0]);
        return 2;
    }
    PFNEGLGETPLATFORMDISPLAYEXTPROC get_display =
        (PFNEGLGETPLATFORMDISPLAYEXTPROC)eglGetProcAddress("eglGetPlatformDisplayEXT");
    if (!get_display) {
        return fail("eglGetPlatformDisplayEXT");
    }
    EGLDisplay dpy;
    if (!strcmp(argv[1], "surfaceless")) {
        dpy = get_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, NULL);
    } else {
        int fd = open(argv[1], O_RDWR | O_CLOEXEC);
        struct gbm_device *gbm = fd < 0 ? NULL : gbm_create_device(fd);
        if (!gbm) {
            return fail("gbm_create_device");
        }
        dpy = get_display(EGL_PLATFORM_GBM_KHR, gbm, NULL);
    }
    EGLint major, minor;
    if (dpy == EGL_NO_DISPLAY || !eglInitialize(dpy, &major, &minor) ||
        !eglBindAPI(EGL_OPENGL_API)) {
        return fail("eglInitialize");
    }
    EGLContext ctx = eglCreateContext(dpy, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, CORE_33);
    if (ctx == EGL_NO_CONTEXT) {
        // What the driver offers instead, for the failure's line.
        EGLint error = eglGetError();
        ctx = eglCreateContext(dpy, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, NULL);
        if (ctx != EGL_NO_CONTEXT && eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, ctx)) {
            printf("ZUVO-PROBE-FAIL core-3.3 egl=0x%x offered=%s renderer=%s glsl=%s\n", error,
                   (const char *)glGetString(GL_VERSION), (const char *)glGetString(GL_RENDERER),
                   (const char *)glGetString(GL_SHADING_LANGUAGE_VERSION));
            fflush(stdout);
            return 1;
        }
        return fail("eglCreateContext");
    }
    if (!eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, ctx)) {
        return fail("eglMakeCurrent");
    }
    GLint gl_major = 0, gl_minor = 0;
    glGetIntegerv(GL_MAJOR_VERSION, &gl_major);
    glGetIntegerv(GL_MINOR_VERSION, &gl_minor);
    printf("ZUVO-PROBE-RENDERER %s\n", (const char *)glGetString(GL_RENDERER));
    printf("ZUVO-PROBE-VERSION %s\n", (const char *)glGetString(GL_VERSION));
    if (argc == 4) {
        int failed = present_reference(atoi(argv[2]), atoi(argv[3]));
        fflush(stdout);
        return failed;
    }
    int version = gl_major * 10 + gl_minor;
    int compute = version >= 43 || has_extension("GL_ARB_compute_shader");
    int copy_image = version >= 43 || has_extension("GL_ARB_copy_image");

    GLuint flat = program(FLAT_VS, FLAT_FS, NULL, 0);
    GLuint solid = program(SOLID_VS, SOLID_FS, NULL, 0);
    if (!flat || !solid) {
        return fail("program");
    }
    if (check_clear() || check_fan(flat) || check_instancing() || check_geometry() ||
        check_transform_feedback(flat) ||
        check_occlusion(solid) || check_mipmap() || check_copy(copy_image) ||
        check_read_pixels(flat) || check_resolve(solid) || check_compute(compute)) {
        return 1;
    }
    fflush(stdout);
    if (argc == 3 && present_on_screen(argv[2])) {
        return 1;
    }
    printf("ZUVO-PROBE-DONE\n");
    fflush(stdout);
    return 0;
}
