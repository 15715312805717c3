// The fixed-function programs against plain OpenGL's fixed-function
// pipeline (Mesa's llvmpipe, legacy calls): the same lit scenes drawn by
// both in the same run agree within one step per channel, and the largest
// difference is printed.
//
// Both scenes are given in camera space (WORLD and VIEW, and OpenGL's
// modelview, are the identity), so both lighting equations see the same
// numbers; OpenGL's projection carries Direct3D 9's half-pixel offset, so
// that both sample the same points of the geometry.
#include <GL/gl.h>
#include <GL/glext.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <type_traits>
#include <vector>

#include "compat/d3d/d3d9-fixed.h"
#include "d3d-test-util.h"
#include "gl-fixed.h"

namespace
{

using namespace gl_fixed;

// One description feeds both renderers: type goes unchanged into D3DLIGHT9's Type, while gl_render
// turns it into a choice of position, attenuation and cutoff. The direction points away from the
// light, and scenes() makes it unit length.
struct Light {
    uint32_t type; // 1 point, 2 spot, 3 directional
    float colour[3];
    float position[3];
    float direction[3];
};

// At most eight lights, as both renderers clear exactly lights 0 to 7 before setting the scene's
// own, and eight is all that OpenGL guarantees.
struct Scene {
    std::string name;
    std::vector<Light> lights;
    bool specular;
};

// N x N quads as triangle pairs, from the grid points AT(i, j) gives.
template <class V, class F> std::vector<V> quads(int n, F at)
{
    // Gives 6 * n * n vertices, so n = 12 yields 864 vertices or 288 triangles. The grid function
    // is called with indices from 0 to n inclusive. Neighbouring quads ask it for the same corner
    // again and must get the same numbers, or cracks would open between them.
    std::vector<V> v;
    for (int i = 0; i < n; i++) {
        for (int j = 0; j < n; j++) {
            const V a = at(i, j), b = at(i + 1, j), c = at(i, j + 1), d = at(i + 1, j + 1);
            // Both triangles share the diagonal b to c and wind the same way. The split matters
            // because values are interpolated within each triangle, so both APIs have to be handed
            // this same vertex order.
            for (const V &x : {a, b, c, c, b, d}) {
                v.push_back(x);
            }
        }
    }
    return v;
}

// A grid of quads in camera space at z = 2, larger than the view, with
// normals turning across it.
struct Vertex {
    float pos[3];
    float normal[3];
};
std::vector<Vertex> grid()
{
    const int n = 12;
    auto at = [&](int i, int j) {
        float x = -1.2f + 2.4f * float(i) / n, y = -1.2f + 2.4f * float(j) / n;
        // The negative z turns the normals back towards the camera at the origin, since the plane
        // lies at z = 2. They are normalised here because neither renderer asks its API to
        // renormalise them.
        float nx = 0.6f * x, ny = -0.4f * y, nz = -1.0f;
        float l = sqrtf(nx * nx + ny * ny + nz * nz);
        return Vertex{{x, y, 2.0f}, {nx / l, ny / l, nz / l}};
    };
    return quads<Vertex>(n, at);
}


const float mat_diffuse[4] = {0.8f, 0.7f, 0.6f, 1.0f}, mat_ambient[4] = {0.3f, 0.2f, 0.4f, 1.0f},
            mat_specular[4] = {0.5f, 0.5f, 0.4f, 1.0f},
            mat_emissive[4] = {0.05f, 0.02f, 0.0f, 1.0f};
const float power = 12.0f;
const uint32_t global_ambient = 0xff202830; // D3DCOLOR


// The scene through OpenGL: B, G, R, A rows from the top.
bool gl_render(const Scene &s, std::vector<uint8_t> *out, std::string *why)
{
    // The context behind gl() outlives this call, so each state that a scene depends on is written
    // again below, and lighting is switched off at the end.
    GlFixed &g = gl();
    if (!g.ready) {
        *why = g.why;
        return false;
    }
    GlTarget target(projection(true));
    g.ShadeModel(GL_SMOOTH);
    g.Enable(GL_LIGHTING);
    float ga[4];
    zuvo_d3d::d3d9_colour(global_ambient, ga);
    g.LightModelfv(GL_LIGHT_MODEL_AMBIENT, ga);
    // The viewer setting must match render state 142 on the Direct3D side: a viewer at infinity
    // gives other half vectors, and so other highlights.
    g.LightModeli(GL_LIGHT_MODEL_LOCAL_VIEWER, 1);
    g.LightModeli(GL_LIGHT_MODEL_COLOR_CONTROL,
                  s.specular ? GL_SEPARATE_SPECULAR_COLOR : GL_SINGLE_COLOR);
    g.Materialfv(GL_FRONT_AND_BACK, GL_DIFFUSE, mat_diffuse);
    g.Materialfv(GL_FRONT_AND_BACK, GL_AMBIENT, mat_ambient);
    // A black specular material removes the highlight here. The Direct3D side gets the same result
    // differently: it keeps the material's specular colour and turns render state 29 off.
    const float none[4] = {0, 0, 0, 1};
    g.Materialfv(GL_FRONT_AND_BACK, GL_SPECULAR, s.specular ? mat_specular : none);
    g.Materialfv(GL_FRONT_AND_BACK, GL_EMISSION, mat_emissive);
    g.Materialf(GL_FRONT_AND_BACK, GL_SHININESS, power);
    // Lights left on by the scene before would add to this one: a scene with one light can follow
    // one with eight, and would otherwise keep lights 1 to 7.
    for (uint32_t i = 0; i < 8; i++) {
        g.Disable(GL_LIGHT0 + i);
    }
    for (size_t i = 0; i < s.lights.size(); i++) {
        const Light &l = s.lights[i];
        const GLenum n = GLenum(GL_LIGHT0 + i);
        const float c[4] = {l.colour[0], l.colour[1], l.colour[2], 1};
        // The ambient part is a fifth of the diffuse colour, so a channel of 0.6 gives 0.12. The
        // factor is repeated in render() and has to stay equal there.
        const float amb[4] = {l.colour[0] * 0.2f, l.colour[1] * 0.2f, l.colour[2] * 0.2f, 1};
        g.Lightfv(n, GL_DIFFUSE, c);
        g.Lightfv(n, GL_SPECULAR, c);
        g.Lightfv(n, GL_AMBIENT, amb);
        // With w = 0 OpenGL reads the position as a vector towards the light, hence the negated
        // direction. With w = 1 it is a point.
        if (l.type == 3) {
            const float to[4] = {-l.direction[0], -l.direction[1], -l.direction[2], 0};
            g.Lightfv(n, GL_POSITION, to);
        } else {
            const float at[4] = {l.position[0], l.position[1], l.position[2], 1};
            g.Lightfv(n, GL_POSITION, at);
        }
        // The light is divided by 0.5 + 0.25 d + 0.125 d * d: at distance 2 that is 1.5, leaving
        // two thirds. Neither API attenuates a directional light, so its values have no effect on
        // the picture.
        g.Lightf(n, GL_CONSTANT_ATTENUATION, 0.5f);
        g.Lightf(n, GL_LINEAR_ATTENUATION, l.type == 3 ? 0.0f : 0.25f);
        g.Lightf(n, GL_QUADRATIC_ATTENUATION, l.type == 3 ? 0.0f : 0.125f);
        if (l.type == 2) {
            g.Lightfv(n, GL_SPOT_DIRECTION, l.direction);
            // Exponent 0 keeps the intensity even across the cone, so only the cutoff shapes the
            // light. OpenGL measures that cutoff from the axis to the edge, where Direct3D takes
            // the angle across the whole cone.
            g.Lightf(n, GL_SPOT_EXPONENT, 0);
            g.Lightf(n, GL_SPOT_CUTOFF, 30.0f);
        } else {
            // 180 is the special value that makes a light shine in all directions. It has to be
            // written because a light keeps the cutoff it was last given.
            g.Lightf(n, GL_SPOT_CUTOFF, 180.0f);
        }
        g.Enable(n);
    }
    g.Begin(GL_TRIANGLES);
    for (const Vertex &v : grid()) {
        // The normal has to come before the position, as Vertex3fv emits the vertex with whatever
        // normal is current.
        g.Normal3fv(v.normal);
        g.Vertex3fv(v.pos);
    }
    g.End();
    *out = target.read();
    // The other tests draw through gl() as well and never turn lighting off on the OpenGL side, so
    // leaving it on would replace their vertex colours with lit ones.
    g.Disable(GL_LIGHTING);
    return true;
}

D3DCOLORVALUE value(const float *c)
{
    return {c[0], c[1], c[2], c[3]};
}

class D3D9FixedReferenceTest : public D3D9Test
{
  protected:
    // Draws the scene with Direct3D, using the same grid, material and light numbers as gl_render,
    // and returns the pixels read back from the render target. The checks in here are EXPECT
    // because googletest's ASSERT can only be used in functions that return void.
    std::vector<uint8_t> render(const Scene &s)
    {
        IDirect3DSurface9 *back = nullptr;
        EXPECT_EQ(device->GetRenderTarget(0, &back), D3D_OK);
        EXPECT_EQ(device->Clear(0, nullptr, D3DCLEAR_TARGET, 0xff000000, 1, 0), D3D_OK);
        // Transform 3 is the projection. It is built without the half-pixel offset, because
        // Direct3D 9's own rasterisation already has it.
        D3DMATRIX p = projection(false);
        device->SetTransform(3, &p);
        device->SetFVF(0x002 | 0x010);  // XYZ, NORMAL
        device->SetRenderState(22, 1);  // CULLMODE NONE
        device->SetRenderState(137, 1); // LIGHTING
        // State 139 is the global ambient colour. It takes the packed D3DCOLOR directly, while
        // gl_render has to unpack it into floats first.
        device->SetRenderState(139, global_ambient);
        device->SetRenderState(142, 1); // LOCALVIEWER
        device->SetRenderState(29, s.specular);
        // The members are filled by position: diffuse, ambient, specular, emissive, power. A
        // changed order would still compile and would swap the colours.
        D3DMATERIAL9 m = {value(mat_diffuse), value(mat_ambient), value(mat_specular),
                          value(mat_emissive), power};
        device->SetMaterial(&m);
        for (uint32_t i = 0; i < 8; i++) {
            device->LightEnable(i, FALSE);
        }
        for (size_t i = 0; i < s.lights.size(); i++) {
            const Light &l = s.lights[i];
            D3DLIGHT9 d = {};
            d.Type = l.type;
            d.Diffuse = d.Specular = {l.colour[0], l.colour[1], l.colour[2], 1};
            d.Ambient = {l.colour[0] * 0.2f, l.colour[1] * 0.2f, l.colour[2] * 0.2f, 1};
            d.Position = {l.position[0], l.position[1], l.position[2]};
            d.Direction = {l.direction[0], l.direction[1], l.direction[2]};
            // OpenGL lights have no range. The farthest vertex is only about 3 units from a light,
            // so 100 never cuts anything off.
            d.Range = 100;
            d.Attenuation0 = 0.5f;
            d.Attenuation1 = l.type == 3 ? 0.0f : 0.25f;
            d.Attenuation2 = l.type == 3 ? 0.0f : 0.125f;
            // A hard cone of 30 degrees each side, as OpenGL's cutoff.
            d.Theta = d.Phi = 2 * 30.0f * float(M_PI) / 180.0f;
            // Falloff shapes the light between the inner and the outer cone. Both have the same
            // angle here, so there is nothing in between for it to act on.
            d.Falloff = 1;
            EXPECT_EQ(device->SetLight(DWORD(i), &d), D3D_OK);
            EXPECT_EQ(device->LightEnable(DWORD(i), TRUE), D3D_OK);
        }
        std::vector<Vertex> v = grid();
        // Primitive type 4 is a triangle list, so the count is a third of the vertices. The stride
        // has to agree with the FVF set above: position, then normal, 24 bytes in all.
        EXPECT_EQ(device->DrawPrimitiveUP(4, UINT(v.size() / 3), v.data(), sizeof(Vertex)), D3D_OK)
            << s.name;
        std::vector<uint8_t> out = read_target(back, D3DFMT_X8R8G8B8, W, H);
        // GetRenderTarget added a reference to the surface, which must be given back once the
        // pixels are read.
        back->Release();
        return out;
    }
};

// Builds twelve scenes: three light types, each with one and with eight lights, and each of those
// without and with specular. The names come out like "8 spot specular".
std::vector<Scene> scenes()
{
    std::vector<Scene> out;
    const float colours[8][3] = {{1, 1, 1},          {0.9f, 0.2f, 0.1f}, {0.1f, 0.8f, 0.2f},
                                 {0.2f, 0.3f, 1},    {0.7f, 0.7f, 0.1f}, {0.6f, 0.1f, 0.7f},
                                 {0.1f, 0.6f, 0.6f}, {0.4f, 0.4f, 0.4f}};
    for (uint32_t type : {3u, 1u, 2u}) {
        const char *kind = type == 3 ? "directional" : type == 1 ? "point" : "spot";
        for (uint32_t count : {1u, 8u}) {
            for (bool specular : {false, true}) {
                Scene s;
                s.name = std::to_string(count) + " " + kind + (specular ? " specular" : "");
                s.specular = specular;
                for (uint32_t i = 0; i < count; i++) {
                    // The lights are spread round an ellipse in steps of 0.7 radians, so no two of
                    // the eight share a place or a direction. Light 0 is at (0.8, 0, 0.5) and
                    // light 7 at an angle of 4.9.
                    float a = float(i) * 0.7f;
                    // Eight lights share what one gives, so that the sum
                    // stays below white.
                    const float k = count == 1 ? 0.6f : 0.15f;
                    Light l = {type,
                               {colours[i][0] * k, colours[i][1] * k, colours[i][2] * k},
                               {0.8f * cosf(a), 0.6f * sinf(a), 0.5f},
                               {0.3f * cosf(a), 0.2f * sinf(a), 1.0f}};
                    // Both APIs are handed the same unit vector, so neither one's own normalising
                    // can add a difference. Light 0 starts as (0.3, 0, 1), of length 1.044, and
                    // becomes about (0.287, 0, 0.958).
                    float n =
                        sqrtf(l.direction[0] * l.direction[0] + l.direction[1] * l.direction[1] +
                              l.direction[2] * l.direction[2]);
                    for (float &d : l.direction) {
                        d /= n;
                    }
                    s.lights.push_back(l);
                }
                out.push_back(s);
            }
        }
    }
    return out;
}

TEST_F(D3D9FixedReferenceTest, LitScenesMatchOpenGL)
{
    int worst_all = 0;
    for (const Scene &s : scenes()) {
        std::vector<uint8_t> want;
        std::string why;
        // Without a usable OpenGL context there is nothing to compare with, so the whole test is
        // skipped instead of failed.
        if (!gl_render(s, &want, &why)) {
            GTEST_SKIP() << "no OpenGL reference: " << why;
        }
        std::vector<uint8_t> got = render(s);
        // This check is fatal because the code below indexes the pixels of both images.
        ASSERT_GE(got.size(), want.size()) << s.name;
        int wx = 0, wy = 0;
        const int worst = difference(got, want, &wx, &wy);
        // The scene is lit: a blank render on both sides proves nothing.
        uint64_t sum = 0;
        // Every fourth byte is alpha and is left out. Only the OpenGL image is summed: if that one
        // is lit and the Direct3D one is blank, the difference check fails anyway.
        for (size_t i = 0; i < want.size(); i++) {
            sum += i % 4 == 3 ? 0 : want[i];
        }
        // Pixels are stored B, G, R, A, so the bytes are printed in the order 2, 1, 0 to read as
        // RGB.
        const uint8_t *mid = &got[(H / 2 * W + W / 2) * 4];
        printf("%-24s largest difference %d at %d,%d (centre %02x%02x%02x, mean %.1f)\n",
               s.name.c_str(), worst, wx, wy, mid[2], mid[1], mid[0],
               double(sum) / double(W * H * 3));
        // Asks for a mean above 20 out of 255 over the three colour channels.
        EXPECT_GT(sum, uint64_t(W * H * 3 * 20)) << s.name;
        EXPECT_LE(worst, 1) << s.name << " at " << wx << "," << wy;
        worst_all = std::max(worst_all, worst);
    }
    printf("lit scenes: largest difference %d\n", worst_all);
}

// A plane tilted away from the camera (z from 1 to 5 across it) in vertex
// colours, unlit, fogged.
struct FogVertex {
    float pos[3];
    D3DCOLOR colour;
};
std::vector<FogVertex> fog_plane()
{
    const int n = 8;
    auto at = [&](int i, int j) {
        // At the left edge x = -1.2 gives z = 1.08, at the right edge x = 1.2 gives z = 4.92. With
        // i and j running to 8, red stays within 40 to 200, green within 80 to 200 and blue within
        // 90 to 240, so no channel wraps.
        float x = -1.2f + 2.4f * float(i) / n, y = -1.2f + 2.4f * float(j) / n;
        uint8_t r = uint8_t(40 + 20 * i), g = uint8_t(200 - 15 * j), b = uint8_t(90 + 10 * (i ^ j));
        return FogVertex{{x, y, 3.0f + 1.6f * x}, 0xff000000u | r << 16 | g << 8 | b};
    };
    return quads<FogVertex>(n, at);
}

// Linear fog is the mode that can be compared per vertex: it changes evenly with z, so
// interpolating the vertex values gives what OpenGL computes per pixel. The exponential curves
// would bend between the vertices.
struct FogCase {
    const char *name;
    bool table;    // per pixel (else per vertex)
    uint32_t mode; // 1 exp, 2 exp2, 3 linear
};

TEST_F(D3D9FixedReferenceTest, FogMatchesOpenGL)
{
    // The plane's z of 1.08 to 4.92 lies inside start and end, so linear fog is never clamped. At
    // z = 3 the colour keeps (6 - 3) / 5.5 = 0.545 of itself with linear fog, exp(-1.05) = 0.35
    // with exp and exp(-1.1025) = 0.33 with exp2.
    const float start = 0.5f, end = 6.0f, density = 0.35f;
    const D3DCOLOR fog_colour = 0xff8090a0;
    int worst_all = 0;
    for (const FogCase &c : {FogCase{"table linear", true, 3}, FogCase{"table exp", true, 1},
                             FogCase{"table exp2", true, 2}, FogCase{"vertex linear", false, 3}}) {
        GlFixed &g = gl();
        if (!g.ready) {
            GTEST_SKIP() << "no OpenGL reference: " << g.why;
        }
        std::vector<uint8_t> want;
        {
            // Both projections must be built with the same second argument, here and in the call
            // for Direct3D below.
            GlTarget target(projection(true, true));
            g.Enable(GL_FOG);
            g.Hint(GL_FOG_HINT, GL_NICEST);
            g.Fogi(GL_FOG_MODE, c.mode == 3 ? GL_LINEAR : c.mode == 1 ? GL_EXP : GL_EXP2);
            g.Fogf(GL_FOG_START, start);
            g.Fogf(GL_FOG_END, end);
            g.Fogf(GL_FOG_DENSITY, density);
            float fc[4];
            zuvo_d3d::d3d9_colour(fog_colour, fc);
            g.Fogfv(GL_FOG_COLOR, fc);
            g.Begin(GL_TRIANGLES);
            for (const FogVertex &v : fog_plane()) {
                // D3DCOLOR holds ARGB from the top byte down, while Color4ub takes R, G, B, A. The
                // casts drop the higher bits after each shift.
                g.Color4ub(uint8_t(v.colour >> 16), uint8_t(v.colour >> 8), uint8_t(v.colour),
                           0xff);
                g.Vertex3fv(v.pos);
            }
            g.End();
            want = target.read();
            // Fog is switched off again because the later cases and tests share this context.
            g.Disable(GL_FOG);
        }
        IDirect3DSurface9 *back = nullptr;
        ASSERT_EQ(device->GetRenderTarget(0, &back), D3D_OK);
        device->Clear(0, nullptr, D3DCLEAR_TARGET, 0xff000000, 1, 0);
        D3DMATRIX p = projection(false, true);
        device->SetTransform(3, &p);
        // XYZ and DIFFUSE, which is the layout of FogVertex.
        device->SetFVF(0x002 | 0x040);
        device->SetRenderState(22, 1);
        device->SetRenderState(137, 0);
        device->SetRenderState(28, 1); // FOGENABLE
        device->SetRenderState(34, fog_colour);
        // State 35 is the table (per pixel) fog mode and 140 the vertex one; 0 means none. Both
        // are written each time because the device is kept from case to case: "vertex linear" runs
        // after three table cases and would otherwise still have table fog on.
        device->SetRenderState(35, c.table ? c.mode : 0);
        device->SetRenderState(140, c.table ? 0 : c.mode);
        // States 36 to 38 (fog start, end and density) take floats as raw bits in a DWORD. A plain
        // conversion would turn the start of 0.5 into 0.
        DWORD bits;
        memcpy(&bits, &start, 4);
        device->SetRenderState(36, bits);
        memcpy(&bits, &end, 4);
        device->SetRenderState(37, bits);
        memcpy(&bits, &density, 4);
        device->SetRenderState(38, bits);
        std::vector<FogVertex> v = fog_plane();
        ASSERT_EQ(device->DrawPrimitiveUP(4, UINT(v.size() / 3), v.data(), sizeof(FogVertex)),
                  D3D_OK)
            << c.name;
        std::vector<uint8_t> got = read_target(back, D3DFMT_X8R8G8B8, W, H);
        back->Release();
        int wx = 0, wy = 0;
        const int worst = difference(got, want, &wx, &wy);
        printf("fog %-14s largest difference %d at %d,%d\n", c.name, worst, wx, wy);
        EXPECT_LE(worst, 1) << c.name;
        worst_all = std::max(worst_all, worst);
    }
    printf("fog: largest difference %d\n", worst_all);
}

// User clip planes in world space (the camera's space here) against
// glClipPlane's in eye space: one plane, then two.
TEST_F(D3D9FixedReferenceTest, ClipPlanesMatchOpenGL)
{
    // No pixel centre lies on either plane (a tie may fall either way).
    const float planes[2][4] = {{-1, 0.1093f, 0, 0.3137f}, {0.2531f, 1, 0, 0.1171f}};
    int worst_all = 0;
    for (uint32_t count : {1u, 2u}) {
        GlFixed &g = gl();
        if (!g.ready) {
            GTEST_SKIP() << "no OpenGL reference: " << g.why;
        }
        std::vector<uint8_t> want;
        {
            GlTarget target(projection(true, true));
            for (uint32_t i = 0; i < count; i++) {
                // glClipPlane takes doubles. Widening a float is exact, so both sides use equal
                // equations.
                const double eq[4] = {planes[i][0], planes[i][1], planes[i][2], planes[i][3]};
                g.ClipPlane(GL_CLIP_PLANE0 + i, eq);
                g.Enable(GL_CLIP_PLANE0 + i);
            }
            g.Begin(GL_TRIANGLES);
            for (const FogVertex &v : fog_plane()) {
                g.Color4ub(uint8_t(v.colour >> 16), uint8_t(v.colour >> 8), uint8_t(v.colour),
                           0xff);
                g.Vertex3fv(v.pos);
            }
            g.End();
            want = target.read();
            for (uint32_t i = 0; i < count; i++) {
                g.Disable(GL_CLIP_PLANE0 + i);
            }
        }
        IDirect3DSurface9 *back = nullptr;
        ASSERT_EQ(device->GetRenderTarget(0, &back), D3D_OK);
        device->Clear(0, nullptr, D3DCLEAR_TARGET, 0xff000000, 1, 0);
        D3DMATRIX p = projection(false, true);
        device->SetTransform(3, &p);
        device->SetFVF(0x002 | 0x040);
        device->SetRenderState(22, 1);
        device->SetRenderState(137, 0);
        for (uint32_t i = 0; i < count; i++) {
            ASSERT_EQ(device->SetClipPlane(i, planes[i]), D3D_OK);
        }
        // One bit enables each plane: 1 for the first alone, 3 for both.
        device->SetRenderState(152, (1u << count) - 1); // CLIPPLANEENABLE
        std::vector<FogVertex> v = fog_plane();
        ASSERT_EQ(device->DrawPrimitiveUP(4, UINT(v.size() / 3), v.data(), sizeof(FogVertex)),
                  D3D_OK);
        device->SetRenderState(152, 0);
        std::vector<uint8_t> got = read_target(back, D3DFMT_X8R8G8B8, W, H);
        back->Release();
        int wx = 0, wy = 0, black = 0;
        const int worst = difference(got, want, &wx, &wy);
        for (uint32_t i = 0; i < W * H; i++) {
            // The plane's red is never below 40, so a wholly black pixel in the OpenGL image is
            // one that no triangle covered.
            black += !want[i * 4] && !want[i * 4 + 1] && !want[i * 4 + 2];
        }
        printf("%u clip plane(s): largest difference %d at %d,%d, %d pixels clipped\n", count,
               worst, wx, wy, black);
        // More than an eighth of the picture has to be gone. Otherwise planes ignored by both
        // sides would still compare as equal.
        EXPECT_GT(black, int(W * H / 8));
        EXPECT_LE(worst, 1);
        worst_all = std::max(worst_all, worst);
    }
    printf("clip planes: largest difference %d\n", worst_all);
}

// Texture stages against glTexEnv's combiner (with the combine3
// extension for MULTIPLYADD): each case one or two stages over two
// textures and the vertex colours; colour operations only, alpha taken
// from the diffuse colour.
struct Stage {
    // Raw Direct3D values, passed straight to SetTextureStageState. arg0 is the third operand,
    // which only MULTIPLYADD (25) and LERP (26) read; elsewhere it is a filler 0.
    uint32_t op, arg1, arg2, arg0;
};
struct GlStage {
    GLenum mode;
    // operand[a] belongs to source[a]. A source of 0 marks an unused slot, which the setup loop
    // skips.
    GLenum source[3], operand[3];
    float scale;
};
// Stage k of one list has to mean the same as stage k of the other, and there may be two at most,
// as there are two textures.
struct CombineCase {
    const char *name;
    std::vector<Stage> d3d;
    std::vector<GlStage> gl;
};

// The first four name a source; ta_comp and ta_alpha are flags ORed onto it, to take one minus the
// value or to spread its alpha over the colour.
constexpr uint32_t ta_diffuse = 0, ta_current = 1, ta_texture = 2, ta_tfactor = 3, ta_comp = 0x10,
                   ta_alpha = 0x20;
constexpr GLenum src_c = GL_SRC_COLOR, one_minus = GL_ONE_MINUS_SRC_COLOR, src_a = GL_SRC_ALPHA;
constexpr GLenum modulate_add = 0x8744; // GL_MODULATE_ADD_ATI

std::vector<CombineCase> combine_cases()
{
    const GLenum T = GL_TEXTURE, D = GL_PRIMARY_COLOR, P = GL_PREVIOUS, K = GL_CONSTANT;
    // OpenGL has no 2x and 4x modes, so those use the scale. GL_INTERPOLATE gives s0 * s2 + s1 *
    // (1 - s2), which puts the blend weight last, where Direct3D's LERP has it in arg0. The ATI
    // mode gives s0 * s2 + s1, so in "multiplyadd" the added constant stands in the middle. Stage
    // two reads P where Direct3D reads ta_current.
    return {
        {"modulate",
         {{4, ta_texture, ta_diffuse, 0}},
         {{GL_MODULATE, {T, D, 0}, {src_c, src_c}, 1}}},
        {"modulate2x",
         {{5, ta_texture, ta_diffuse, 0}},
         {{GL_MODULATE, {T, D, 0}, {src_c, src_c}, 2}}},
        {"modulate4x",
         {{6, ta_texture, ta_diffuse, 0}},
         {{GL_MODULATE, {T, D, 0}, {src_c, src_c}, 4}}},
        {"add", {{7, ta_texture, ta_diffuse, 0}}, {{GL_ADD, {T, D, 0}, {src_c, src_c}, 1}}},
        {"addsigned",
         {{8, ta_texture, ta_diffuse, 0}},
         {{GL_ADD_SIGNED, {T, D, 0}, {src_c, src_c}, 1}}},
        {"addsigned2x",
         {{9, ta_texture, ta_diffuse, 0}},
         {{GL_ADD_SIGNED, {T, D, 0}, {src_c, src_c}, 2}}},
        {"subtract",
         {{10, ta_texture, ta_diffuse, 0}},
         {{GL_SUBTRACT, {T, D, 0}, {src_c, src_c}, 1}}},
        {"selectarg2 tfactor",
         {{3, ta_texture, ta_tfactor, 0}},
         {{GL_REPLACE, {K, 0, 0}, {src_c}, 1}}},
        {"complement and alpha replicate",
         {{4, ta_texture | ta_comp, ta_diffuse | ta_alpha, 0}},
         {{GL_MODULATE, {T, D, 0}, {one_minus, src_a}, 1}}},
        {"blendtexturealpha",
         {{13, ta_texture, ta_diffuse, 0}},
         {{GL_INTERPOLATE, {T, D, T}, {src_c, src_c, src_a}, 1}}},
        {"blendfactoralpha",
         {{14, ta_texture, ta_diffuse, 0}},
         {{GL_INTERPOLATE, {T, D, K}, {src_c, src_c, src_a}, 1}}},
        {"lerp",
         {{26, ta_texture, ta_diffuse, ta_tfactor}},
         {{GL_INTERPOLATE, {T, D, K}, {src_c, src_c, src_c}, 1}}},
        {"dotproduct3",
         {{24, ta_texture, ta_diffuse, 0}},
         {{GL_DOT3_RGB, {T, D, 0}, {src_c, src_c}, 1}}},
        {"multiplyadd",
         {{25, ta_texture, ta_diffuse, ta_tfactor}},
         {{modulate_add, {T, K, D}, {src_c, src_c, src_c}, 1}}},
        {"two stages",
         {{4, ta_texture, ta_diffuse, 0}, {7, ta_texture, ta_current, 0}},
         {{GL_MODULATE, {T, D, 0}, {src_c, src_c}, 1}, {GL_ADD, {T, P, 0}, {src_c, src_c}, 1}}},
    };
}

// The order and sizes have to follow the FVF used below: position, diffuse colour, then two pairs
// of texture coordinates, 32 bytes in all.
struct TexVertex {
    float pos[3];
    D3DCOLOR colour;
    float uv[2][2];
};

std::vector<TexVertex> textured_quad()
{
    const int n = 4;
    auto at = [&](int i, int j) {
        // Past the view's edges, so that no edge meets a pixel centre.
        float x = -1.1f + 2.2f * float(i) / n, y = 1.1f - 2.2f * float(j) / n;
        uint8_t r = uint8_t(30 + 50 * i), g = uint8_t(220 - 45 * j), b = uint8_t(60 + 25 * (i + j)),
                a = uint8_t(40 + 40 * j);
        // Off the texel edges at every pixel centre (a tie may fall either way).
        float u = float(i) / n + 0.0137f, t = float(j) / n + 0.0213f;
        // The second coordinate pair is the first one turned by a quarter, so the two stages read
        // different texels at a pixel. Coordinates can pass slightly beyond 0 to 1, where both
        // APIs repeat the texture by default.
        return TexVertex{{x, y, 2.0f},
                         uint32_t(a) << 24 | uint32_t(r) << 16 | uint32_t(g) << 8 | b,
                         {{u, t}, {1 - t, u}}};
    };
    return quads<TexVertex>(n, at);
}

// Two 4x4 textures of B, G, R, A texels.
std::vector<uint8_t> texels(uint32_t which)
{
    // 16 texels of 4 bytes. The factors keep each channel within a byte for i up to 15: 17 * 15 =
    // 255 and 255 - 15 * 15 = 30, for example.
    std::vector<uint8_t> t(64);
    for (uint32_t i = 0; i < 16; i++) {
        t[i * 4 + 0] = uint8_t(which ? 200 - 11 * i : 17 * i);
        t[i * 4 + 1] = uint8_t(which ? 13 * i : 240 - 9 * i);
        t[i * 4 + 2] = uint8_t(which ? 90 + 7 * i : 255 - 15 * i);
        t[i * 4 + 3] = uint8_t(which ? 255 - 12 * i : 20 + 14 * i);
    }
    return t;
}

TEST_F(D3D9FixedReferenceTest, TextureStagesMatchOpenGLCombine)
{
    GlFixed &g = gl();
    if (!g.ready) {
        GTEST_SKIP() << "no OpenGL reference: " << g.why;
    }
    const D3DCOLOR tfactor = 0x9a5c83e1;
    IDirect3DTexture9 *tex[2] = {};
    for (uint32_t k = 0; k < 2; k++) {
        ASSERT_EQ(
            device->CreateTexture(4, 4, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &tex[k], nullptr),
            D3D_OK);
        D3DLOCKED_RECT lr = {};
        ASSERT_EQ(tex[k]->LockRect(0, &lr, nullptr, 0), D3D_OK);
        std::vector<uint8_t> t = texels(k);
        for (uint32_t y = 0; y < 4; y++) {
            // Copied row by row because the locked pitch may be larger than the 16 bytes that a
            // row of texels takes.
            memcpy(static_cast<uint8_t *>(lr.pBits) + y * lr.Pitch, &t[y * 16], 16);
        }
        tex[k]->UnlockRect(0);
    }
    int worst_all = 0;
    for (const CombineCase &c : combine_cases()) {
        std::vector<uint8_t> want;
        {
            GlTarget target(projection(true));
            GLuint names[2];
            g.GenTextures(2, names);
            for (uint32_t k = 0; k < c.gl.size(); k++) {
                const GlStage &st = c.gl[k];
                // Binding, enabling and glTexEnv all act on the active unit, so it has to be
                // chosen before the rest of the stage.
                g.ActiveTexture(GL_TEXTURE0 + k);
                g.BindTexture(GL_TEXTURE_2D, names[k]);
                std::vector<uint8_t> t = texels(k);
                g.TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 4, 4, 0, GL_BGRA, GL_UNSIGNED_BYTE,
                             t.data());
                // OpenGL's default minification filter needs mipmaps. With level 0 alone the
                // texture would be incomplete, and the unit would act as if texturing were off.
                g.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
                g.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
                g.Enable(GL_TEXTURE_2D);
                g.TexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_COMBINE);
                g.TexEnvi(GL_TEXTURE_ENV, GL_COMBINE_RGB, GLint(st.mode));
                const GLenum sources[3] = {GL_SRC0_RGB, GL_SRC1_RGB, GL_SRC2_RGB};
                const GLenum operands[3] = {GL_OPERAND0_RGB, GL_OPERAND1_RGB, GL_OPERAND2_RGB};
                for (int a = 0; a < 3; a++) {
                    if (st.source[a]) {
                        g.TexEnvi(GL_TEXTURE_ENV, sources[a], GLint(st.source[a]));
                        g.TexEnvi(GL_TEXTURE_ENV, operands[a], GLint(st.operand[a]));
                    }
                }
                // Alpha passes through from the vertex colour in each stage, as ALPHAOP and its
                // argument do on the Direct3D side.
                g.TexEnvi(GL_TEXTURE_ENV, GL_COMBINE_ALPHA, GL_REPLACE);
                g.TexEnvi(GL_TEXTURE_ENV, GL_SRC0_ALPHA, GL_PRIMARY_COLOR);
                g.TexEnvi(GL_TEXTURE_ENV, GL_OPERAND0_ALPHA, GL_SRC_ALPHA);
                float k_colour[4];
                zuvo_d3d::d3d9_colour(tfactor, k_colour);
                g.TexEnvfv(GL_TEXTURE_ENV, GL_TEXTURE_ENV_COLOR, k_colour);
                g.TexEnvi(GL_TEXTURE_ENV, GL_RGB_SCALE, GLint(st.scale));
            }
            g.Begin(GL_TRIANGLES);
            for (const TexVertex &v : textured_quad()) {
                // Colour and both coordinate pairs must be set before Vertex3fv, which takes the
                // current values. Cases with one stage send the second pair too, and it goes
                // unused.
                g.Color4ub(uint8_t(v.colour >> 16), uint8_t(v.colour >> 8), uint8_t(v.colour),
                           uint8_t(v.colour >> 24));
                g.MultiTexCoord2f(GL_TEXTURE0, v.uv[0][0], v.uv[0][1]);
                g.MultiTexCoord2f(GL_TEXTURE1, v.uv[1][0], v.uv[1][1]);
                g.Vertex3fv(v.pos);
            }
            g.End();
            want = target.read();
            // Both units are reset, whether or not the case used the second. A scale of 4 or an
            // enabled second unit would otherwise carry over into the next case.
            for (uint32_t k = 0; k < 2; k++) {
                g.ActiveTexture(GL_TEXTURE0 + k);
                g.TexEnvi(GL_TEXTURE_ENV, GL_RGB_SCALE, 1);
                g.TexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE);
                g.Disable(GL_TEXTURE_2D);
            }
            g.ActiveTexture(GL_TEXTURE0);
            g.DeleteTextures(2, names);
        }
        IDirect3DSurface9 *back = nullptr;
        ASSERT_EQ(device->GetRenderTarget(0, &back), D3D_OK);
        device->Clear(0, nullptr, D3DCLEAR_TARGET, 0xff000000, 1, 0);
        D3DMATRIX p = projection(false);
        device->SetTransform(3, &p);
        device->SetFVF(0x002 | 0x040 | 0x200); // XYZ, DIFFUSE, TEX2
        device->SetRenderState(22, 1);
        device->SetRenderState(137, 0);
        device->SetRenderState(60, tfactor);
        // Runs one past the two possible stages, so that the stage after the last used one is
        // always disabled. Direct3D stops at the first disabled stage.
        for (uint32_t k = 0; k < 3; k++) {
            if (k < c.d3d.size()) {
                const Stage &st = c.d3d[k];
                device->SetTexture(k, tex[k]);
                // Stage states 1, 2, 3 and 26 are the colour operation, its first and second
                // arguments, and its third argument.
                device->SetTextureStageState(k, 1, st.op);
                device->SetTextureStageState(k, 2, st.arg1);
                device->SetTextureStageState(k, 3, st.arg2);
                device->SetTextureStageState(k, 26, st.arg0);
                device->SetTextureStageState(k, 4, 2); // ALPHAOP SELECTARG1
                device->SetTextureStageState(k, 5, ta_diffuse);
            } else {
                device->SetTextureStageState(k, 1, 1); // DISABLE
            }
        }
        std::vector<TexVertex> v = textured_quad();
        ASSERT_EQ(device->DrawPrimitiveUP(4, UINT(v.size() / 3), v.data(), sizeof(TexVertex)),
                  D3D_OK)
            << c.name;
        std::vector<uint8_t> got = read_target(back, D3DFMT_X8R8G8B8, W, H);
        back->Release();
        int wx = 0, wy = 0;
        const int worst = difference(got, want, &wx, &wy);
        // Looks up the worst pixel in both images, so that a failure shows the two colours side by
        // side. With no difference at all, wx and wy may keep their starting 0, which is still a
        // valid pixel.
        const uint8_t *g_px = &got[(wy * W + wx) * 4], *w_px = &want[(wy * W + wx) * 4];
        printf("stages %-32s largest difference %d at %d,%d (%02x%02x%02x, OpenGL %02x%02x%02x)\n",
               c.name, worst, wx, wy, g_px[2], g_px[1], g_px[0], w_px[2], w_px[1], w_px[0]);
        EXPECT_LE(worst, 1) << c.name;
        worst_all = std::max(worst_all, worst);
    }
    printf("texture stages: largest difference %d\n", worst_all);
    for (uint32_t k = 0; k < 2; k++) {
        // The device holds its own reference to a bound texture, so each one is unbound before the
        // test drops its own.
        device->SetTexture(k, nullptr);
        tex[k]->Release();
    }
}

} // namespace
